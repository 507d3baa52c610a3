# The list's tail and count, and its bounded add.
zw_test(NAME zip_util_bound_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_list_bound_test.cpp
  LIBS zw_hcapi_zip LABELS unit threaded TIMEOUT 60)
