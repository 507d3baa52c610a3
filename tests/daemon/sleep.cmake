# Sleeping nodes through the real kestrund: an interview at a wake-up shows
# in the node, endpoint and interface lists at once, and survives a clean
# stop and kill -9. The simulator is the gateway, in a network namespace.
if(TARGET kestrund AND TARGET zipgw-sim)
  zw_script_test(NAME kestrund_sleep_test
    COMMAND /usr/bin/unshare -n /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/sleep_kestrund_test.py
            $<TARGET_FILE:kestrund> $<TARGET_FILE:zipgw-sim> ${CMAKE_SOURCE_DIR}/avi/zwave.avsc
    LABELS e2e threaded TIMEOUT 300)
endif()
