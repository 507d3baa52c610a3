# The scene messages through the daemon's own request path, with real scene
# files in the test's data directory and actions reaching simulated nodes.
if(TARGET zw_sim)
  zw_test(NAME daemon_scene_msg_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_msg_test.cpp
    LIBS zw_daemon_messages zw_sim LABELS integration threaded TIMEOUT 300)
  if(TARGET daemon_scene_msg_tests)
    target_compile_definitions(daemon_scene_msg_tests PRIVATE ZW_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()
# The same messages of the real kestrund, python3-avro on its socket, in a
# network namespace of its own; the scenes survive a restart.
if(TARGET kestrund AND TARGET zipgw-sim)
  zw_script_test(NAME kestrund_scene_test
    COMMAND /usr/bin/unshare -n /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scene_kestrund_test.py
            $<TARGET_FILE:kestrund> $<TARGET_FILE:zipgw-sim> ${CMAKE_SOURCE_DIR}/avi/zwave.avsc
    LABELS e2e threaded TIMEOUT 300)
endif()
