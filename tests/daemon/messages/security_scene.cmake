# The security-scene messages through the daemon's own request path: a door
# sensor's notification raises the alarm of an armed security scene, whose
# scene switches a simulated siren on.
zw_daemon_sim_test(daemon_security_scene_msg_tests ${CMAKE_CURRENT_LIST_DIR}/security_scene_msg_test.cpp)
# The same messages of the real kestrund, python3-avro on its socket, in a
# network namespace of its own; the armed state and the last alarm survive a
# restart.
zw_kestrund_sim_test(kestrund_security_scene_test security_scene_kestrund_test.py 300)
