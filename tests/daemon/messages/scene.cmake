# The scene messages through the daemon's own request path, with real scene
# files in the test's data directory and actions reaching simulated nodes.
zw_daemon_sim_test(daemon_scene_msg_tests ${CMAKE_CURRENT_LIST_DIR}/scene_msg_test.cpp)
# The same messages of the real kestrund, python3-avro on its socket, in a
# network namespace of its own; the scenes survive a restart.
zw_kestrund_sim_test(kestrund_scene_test scene_kestrund_test.py 300)
# Large scene saves spread over the RPC workers leave the real kestrund's
# resident memory where everyday requests had it.
zw_kestrund_sim_test(kestrund_scene_memory_test scene_memory_kestrund_test.py 300)
