# The security-scene messages through the daemon's own request path: a door
# sensor's notification raises the alarm of an armed security scene, whose
# scene switches a simulated siren on.
if(TARGET zw_sim)
  zw_test(NAME daemon_security_scene_msg_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_scene_msg_test.cpp
    LIBS zw_daemon_messages zw_sim LABELS integration threaded TIMEOUT 300)
  if(TARGET daemon_security_scene_msg_tests)
    target_compile_definitions(daemon_security_scene_msg_tests PRIVATE ZW_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()
# The same messages of the real kestrund, python3-avro on its socket, in a
# network namespace of its own; the armed state and the last alarm survive a
# restart.
if(TARGET kestrund AND TARGET zipgw-sim)
  zw_script_test(NAME kestrund_security_scene_test
    COMMAND /usr/bin/unshare -n /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/security_scene_kestrund_test.py
            $<TARGET_FILE:kestrund> $<TARGET_FILE:zipgw-sim> ${CMAKE_SOURCE_DIR}/avi/zwave.avsc
    LABELS e2e threaded TIMEOUT 300)
endif()
