# The interface message families, through the daemon's own request path
# (decode, execute, reply) against the gateway simulator on loopback UDP:
# one test program per family file (iface_<family>_test.cpp), so that the
# families run side by side.
file(GLOB zw_iface_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/iface_*_test.cpp)
foreach(source IN LISTS zw_iface_tests)
  get_filename_component(family ${source} NAME_WE)
  string(REGEX REPLACE "^iface_(.*)_test$" "\\1" family ${family})
  zw_daemon_sim_test(daemon_iface_${family}_tests ${source})
endforeach()
# The same messages of the real kestrund, python3-avro on its socket.
zw_kestrund_sim_test(kestrund_iface_test iface_kestrund_test.py 240)
# The meter, sensor and light families, against the simulator's full set.
zw_kestrund_sim_test(kestrund_iface_devices_test iface_devices_kestrund_test.py 300)
# The thermostat, the lock, the garage door and the sleeping sensor's
# wake-up, against the same set.
zw_kestrund_sim_test(kestrund_iface_home_test iface_home_kestrund_test.py 300)
# The gateway's own interfaces: mode, lock, unsolicited destination and
# the portal configuration.
zw_kestrund_sim_test(kestrund_iface_zip_gateway_test iface_zip_gateway_kestrund_test.py 300)
# The alarm, association and group information families, against a
# switch with groups, a switch with endpoints and an alarm sensor.
zw_kestrund_sim_test(kestrund_iface_manage_test iface_manage_kestrund_test.py 300)
# The central scene and configuration families, against a wall remote.
zw_kestrund_sim_test(kestrund_iface_config_test iface_config_kestrund_test.py 300)
# The firmware update, from a file of the daemon's firmwares folder to the
# device's restart, against an updatable switch.
zw_kestrund_sim_test(kestrund_iface_firmware_test iface_firmware_kestrund_test.py 300)
