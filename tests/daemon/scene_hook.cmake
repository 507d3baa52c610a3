# The daemon's scene hooks with the library, a running network and the
# gateway simulator on loopback UDP.
if(TARGET zw_daemon_messages AND TARGET zw_sim)
  zw_test(NAME scene_hook_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene_hook_test.cpp
    LIBS zw_daemon_messages zw_sim LABELS integration threaded TIMEOUT 300)
  if(TARGET scene_hook_tests)
    target_compile_definitions(scene_hook_tests PRIVATE ZW_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endif()
