#!/usr/bin/python3
"""The thermostat, door lock, user code, barrier operator and wake up
messages of the real kestrund, spoken by python3-avro on its socket, against
the gateway simulator's full set of nodes: the thermostat (9), the door lock
(10), the garage door (11) and the sleeping sensor (3), which wakes up every
few seconds so that what is queued for it goes out.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: iface_home_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import io
import os
import signal
import sys

import avro.io

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import (PEER, Case, bare, check, command, exchange, node_commands, poll, received,
                                    refused, reported, round_trip)

SENSOR, THERMOSTAT, LOCK, GARAGE = 3, 9, 10, 11
MODE, OPERATING, SETPOINT, FAN_MODE, FAN_STATE = 0x40, 0x42, 0x43, 0x44, 0x45
DOOR_LOCK, USER_CODE, BARRIER, WAKE_UP = 0x62, 0x63, 0x66, 0x84
# The sensor wakes this often; what is queued for it waits at most that long.
WAKE_EVERY = 4


def setpoint(type_, value, precision=1, scale=0, size=2):
    return {"setpoint_type": type_, "precision": precision, "scale": scale, "size": size, "value": value}


def setpoints(type_, value, precision=1, size=2):
    """An expectation: the stored setpoint of `type_` alone, in degrees Celsius."""
    return lambda p: [(e["setpoint_type"], e["precision"], e["scale"], e["size"], e["value"])
                      for e in p["thermostat_setpoint_value_list"]] == [(type_, precision, 0, size, value)] \
        and p["thermostat_setpoint_value_list"][0]["utime"] != 0


def limits(type_, low, high):
    """An expectation: the range of `type_` alone, both ends with one decimal in two bytes."""
    def bound(value):
        return {"precision": 1, "scale": 0, "size": 2, "value": value}
    return lambda p: [(e["setpoint_type"], e["range_min"], e["range_max"])
                      for e in p["thermostat_setpoint_range_list"]] == [(type_, bound(low), bound(high))] \
        and p["thermostat_setpoint_range_list"][0]["utime"] != 0


def door_configuration(type_, minutes, seconds, outside=0, inside=0):
    return {"operation_type": type_, "outside_door_handles_state": outside, "inside_door_handles_state": inside,
            "lock_timeout_minutes": minutes, "lock_timeout_seconds": seconds}


def code_set(user, code, status=1, length=None):
    return {"user_identifier": user, "user_id_status": status,
            "user_code_length": len(code.rstrip(b"\0")) if length is None else length,
            "user_code": code.ljust(10, b"\0")}


def codes(user, code, status=1):
    """An expectation: the stored code of `user` alone."""
    return lambda p: [(e["user_identifier"], e["user_id_status"], e["user_code_length"], e["user_code"])
                      for e in p["user_code_list"]] == [(user, status, len(code), code.ljust(10, b"\0"))] \
        and p["user_code_list"][0]["utime"] != 0


def subsystems(type_, state):
    """An expectation: the stored state of signalling subsystem `type_` alone."""
    return lambda p: [(e["type"], e["state"]) for e in p["barrier_operator_subsystem_config_value_list"]] == \
        [(type_, state)] and p["barrier_operator_subsystem_config_value_list"][0]["utime"] != 0


def wake_up_set(interval, node):
    return {"interval_seconds": interval, "node": {"network": {"id": ""}, "id": node}}


def types(field, *want):
    return lambda p: p["utime"] != 0 and sorted(p[field]) == list(want)


# In order: a set comes before the get that reads it back. `frame`: the
# command the node must have received.
ROUND_TRIPS = [
    # The supported lists, the setpoint ranges and the number of users come
    # from what the library learnt when it interviewed the device: those
    # gets ask it nothing.
    # The thermostat (node 9): heating, of off, heat, cool and auto.
    Case("interface_thermostat_mode_supported_get", THERMOSTAT, MODE, None, "off, heat, cool and auto",
         types("sup_mode_list", 0, 1, 2, 3)),
    Case("interface_thermostat_mode_set", THERMOSTAT, MODE, {"mode": 2}, "cool", bare, "40 01 02"),
    Case("interface_thermostat_mode_get", THERMOSTAT, MODE, None, "cool", reported(mode=2), "40 02"),
    Case("interface_thermostat_mode_set", THERMOSTAT, MODE, {"mode": 1}, "heat", bare, "40 01 01"),
    Case("interface_thermostat_mode_get", THERMOSTAT, MODE, None, "heat", reported(mode=1), "40 02"),
    Case("interface_thermostat_operating_state_get", THERMOSTAT, OPERATING, None, "heating",
         reported(operating_state=1), "42 02"),
    Case("interface_thermostat_fan_mode_supported_get", THERMOSTAT, FAN_MODE, None, "four modes",
         types("sup_mode_list", 0, 1, 2, 3)),
    Case("interface_thermostat_fan_mode_set", THERMOSTAT, FAN_MODE, {"mode": 1, "off": 0}, "low", bare, "44 01 01"),
    Case("interface_thermostat_fan_mode_get", THERMOSTAT, FAN_MODE, None, "low, not off", reported(mode=1, off=0),
         "44 02"),
    # The off flag and the mode, each in its own field though the device
    # sends them in one byte.
    Case("interface_thermostat_fan_mode_set", THERMOSTAT, FAN_MODE, {"mode": 3, "off": 1}, "off, high", bare,
         "44 01 83"),
    Case("interface_thermostat_fan_mode_get", THERMOSTAT, FAN_MODE, None, "off, high", reported(mode=3, off=1)),
    Case("interface_thermostat_fan_state_get", THERMOSTAT, FAN_STATE, None, "running low",
         reported(fan_operating_state=1), "45 02"),
    Case("interface_thermostat_setpoint_supported_get", THERMOSTAT, SETPOINT, None, "heating and cooling",
         types("supported_types", 1, 2)),
    # 21.5 degrees Celsius: one decimal, two bytes.
    Case("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(1, b"\x00\xd7\x00\x00"),
         "heating at 21.5 C", bare, "43 01 01 22 00 D7"),
    Case("interface_thermostat_setpoint_get", THERMOSTAT, SETPOINT, {"setpoint_type": 1}, "21.5 C",
         setpoints(1, b"\x00\xd7\x00\x00"), "43 02 01"),
    # -5 degrees in one byte, whole degrees.
    Case("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(2, b"\xfb\0\0\0", precision=0, size=1),
         "cooling at -5 C", bare, "43 01 02 01 FB"),
    Case("interface_thermostat_setpoint_get", THERMOSTAT, SETPOINT, {"setpoint_type": 2}, "-5 C, and not the heating",
         setpoints(2, b"\xfb\0\0\0", precision=0, size=1), "43 02 02"),
    Case("interface_thermostat_setpoint_get", THERMOSTAT, SETPOINT, {"setpoint_type": -1},
         "every stored type, read passively",
         lambda p: sorted(e["setpoint_type"] for e in p["thermostat_setpoint_value_list"]) == [1, 2], None, True),
    Case("interface_thermostat_setpoint_range_get", THERMOSTAT, SETPOINT, {"setpoint_type": 1}, "5.0 to 30.0",
         limits(1, b"\x00\x32\0\0", b"\x01\x2c\0\0")),
    # The lock (node 10): secured at first.
    Case("interface_door_lock_operation_set", LOCK, DOOR_LOCK, {"mode": 0}, "unsecured", bare, "62 01 00"),
    Case("interface_door_lock_operation_get", LOCK, DOOR_LOCK, None, "unsecured", reported(mode=0), "62 02"),
    Case("interface_door_lock_operation_set", LOCK, DOOR_LOCK, {"mode": 0xFF}, "secured", bare, "62 01 FF"),
    Case("interface_door_lock_operation_get", LOCK, DOOR_LOCK, None, "secured, handles and no time-out left",
         reported(mode=0xFF, outside_door_handles_mode=0x0F, inside_door_handles_mode=0x0F, door_condition=0,
                  lock_timeout_minutes=0xFE, lock_timeout_seconds=0xFE), "62 02"),
    Case("interface_door_lock_configuration_get", LOCK, DOOR_LOCK, None, "a constant lock",
         reported(operation_type=1, lock_timeout_minutes=0xFE, lock_timeout_seconds=0xFE), "62 05"),
    Case("interface_door_lock_configuration_set", LOCK, DOOR_LOCK, door_configuration(2, 1, 30, outside=1, inside=2),
         "timed, 1 min 30 s", bare, "62 04 02 12 01 1E"),
    Case("interface_door_lock_configuration_get", LOCK, DOOR_LOCK, None, "timed, 1 min 30 s",
         reported(operation_type=2, outside_door_handles_state=1, inside_door_handles_state=2,
                  lock_timeout_minutes=1, lock_timeout_seconds=30), "62 05"),
    # A constant lock has no time-out: the device is told none.
    Case("interface_door_lock_configuration_set", LOCK, DOOR_LOCK, door_configuration(1, 5, 30), "constant", bare,
         "62 04 01 00 FE FE"),
    Case("interface_user_code_users_number_get", LOCK, USER_CODE, None, "ten users", reported(supported_users=10)),
    Case("interface_user_code_get", LOCK, USER_CODE, {"user_identifier": 1}, "user 1's 1234", codes(1, b"1234"),
         "63 02 01"),
    Case("interface_user_code_set", LOCK, USER_CODE, code_set(5, b"5678"), "user 5's 5678", bare,
         "63 01 05 01 35 36 37 38"),
    Case("interface_user_code_get", LOCK, USER_CODE, {"user_identifier": 5}, "user 5's 5678 alone",
         codes(5, b"5678"), "63 02 05"),
    # The code ends at its first zero byte, whatever its length says.
    Case("interface_user_code_set", LOCK, USER_CODE, code_set(6, b"2468\x00999", length=4), "user 6's 2468", bare,
         "63 01 06 01 32 34 36 38"),
    Case("interface_user_code_get", LOCK, USER_CODE, {"user_identifier": 6}, "user 6's 2468", codes(6, b"2468"),
         "63 02 06"),
    Case("interface_user_code_get", LOCK, USER_CODE, {"user_identifier": 0}, "users 1, 5 and 6, read passively",
         lambda p: sorted(e["user_identifier"] for e in p["user_code_list"]) == [1, 5, 6], None, True),
    # The garage door (node 11): closed; signals with subsystems 1 and 3.
    Case("interface_barrier_operator_subsystem_supported_get", GARAGE, BARRIER, None, "subsystems 1 and 3",
         types("supported_types", 1, 3)),
    Case("interface_barrier_operator_set", GARAGE, BARRIER, {"target_state": 0xFF}, "open", bare, "66 01 FF"),
    Case("interface_barrier_operator_get", GARAGE, BARRIER, None, "open", reported(state=0xFF), "66 02"),
    Case("interface_barrier_operator_subsystem_config_set", GARAGE, BARRIER, {"type": 3, "state": 0xFF},
         "subsystem 3 on", bare, "66 06 03 FF"),
    Case("interface_barrier_operator_subsystem_config_get", GARAGE, BARRIER, {"type": 3}, "subsystem 3 on",
         subsystems(3, 0xFF), "66 07 03"),
    Case("interface_barrier_operator_subsystem_config_get", GARAGE, BARRIER, {"type": 1}, "subsystem 1 off alone",
         subsystems(1, 0), "66 07 01"),
    # The sleeping sensor (node 3): the set waits in the queue for the next
    # wake-up, and so does the get after it; once the device has answered
    # it, a get answers what it said.
    Case("interface_wake_up_set", SENSOR, WAKE_UP, wake_up_set(600, 1), "600 s, node 1 told", bare,
         "84 04 00 02 58 01"),
    Case("interface_wake_up_get", SENSOR, WAKE_UP, None, "what is stored, the device asleep", lambda p: True,
         "84 05"),
    Case("interface_wake_up_get", SENSOR, WAKE_UP, None, "600 s, node 1",
         reported(current_wake_up_interval=600, nodeid=1)),
]

# A get of each interface that the device answers; the first command it
# sends to the node marks that what was asked before has been dealt with.
MARKERS = {
    (THERMOSTAT, MODE): ("interface_thermostat_mode_get", None, "40 02"),
    (THERMOSTAT, FAN_MODE): ("interface_thermostat_fan_mode_get", None, "44 02"),
    (THERMOSTAT, SETPOINT): ("interface_thermostat_setpoint_get", {"setpoint_type": 1}, "43 02 01"),
    (THERMOSTAT, OPERATING): ("interface_thermostat_operating_state_get", None, "42 02"),
    (LOCK, DOOR_LOCK): ("interface_door_lock_operation_get", None, "62 02"),
    (LOCK, USER_CODE): ("interface_user_code_get", {"user_identifier": 1}, "63 02 01"),
    (GARAGE, BARRIER): ("interface_barrier_operator_get", None, "66 02"),
}

# (message, node, interface class, parameter, why it is refused): no reply,
# and nothing reaches the node.
REFUSED = [
    ("interface_thermostat_mode_get", LOCK, DOOR_LOCK, None, "a thermostat message at a door lock"),
    ("interface_door_lock_operation_set", THERMOSTAT, MODE, {"mode": 0}, "a door lock message at a thermostat"),
    ("interface_barrier_operator_set", LOCK, USER_CODE, {"target_state": 0}, "a barrier message at user codes"),
    ("interface_thermostat_mode_set", THERMOSTAT, MODE, {"mode": 300}, "mode 300"),
    ("interface_thermostat_mode_set", THERMOSTAT, MODE, {"mode": 32}, "mode 32, beyond five bits"),
    ("interface_thermostat_fan_mode_set", THERMOSTAT, FAN_MODE, {"mode": 256, "off": 0}, "fan mode 256"),
    ("interface_thermostat_fan_mode_set", THERMOSTAT, FAN_MODE, {"mode": 1, "off": 256}, "fan off flag 256"),
    ("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(1, b"\x00\xd7\0\0", precision=256),
     "setpoint precision 256"),
    ("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(1, b"\x00\xd7\0\0", scale=256),
     "setpoint scale 256"),
    ("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(1, b"\x00\xd7\0\0", size=258),
     "setpoint size 258"),
    ("interface_thermostat_setpoint_set", THERMOSTAT, SETPOINT, setpoint(17, b"\x00\xd7\0\0"),
     "setpoint type 17, beyond four bits"),
    ("interface_thermostat_setpoint_get", THERMOSTAT, SETPOINT, {"setpoint_type": 256}, "setpoint get of type 256"),
    ("interface_thermostat_setpoint_get", THERMOSTAT, SETPOINT, {"setpoint_type": -1},
     "a setpoint get of every type that is not passive"),
    ("interface_thermostat_setpoint_range_get", THERMOSTAT, SETPOINT, {"setpoint_type": 16},
     "range get of type 16"),
    ("interface_door_lock_operation_set", LOCK, DOOR_LOCK, {"mode": 256}, "door lock mode 256"),
    ("interface_door_lock_operation_set", LOCK, DOOR_LOCK, {"mode": 2}, "door lock mode 2, which the lock lacks"),
    ("interface_door_lock_configuration_set", LOCK, DOOR_LOCK, door_configuration(2, 256, 30),
     "lock time-out of 256 minutes"),
    ("interface_door_lock_configuration_set", LOCK, DOOR_LOCK, door_configuration(2, 1, 256),
     "lock time-out of 256 seconds"),
    ("interface_door_lock_configuration_set", LOCK, DOOR_LOCK, door_configuration(2, 1, 60),
     "a timed lock with 60 seconds"),
    ("interface_user_code_get", LOCK, USER_CODE, {"user_identifier": 256}, "user code get of user 256"),
    ("interface_user_code_set", LOCK, USER_CODE, code_set(256, b"1111"), "user 256"),
    ("interface_user_code_set", LOCK, USER_CODE, code_set(5, b"1111", length=256), "user code length 256"),
    ("interface_user_code_set", LOCK, USER_CODE, code_set(5, b"1111", status=256), "user id status 256"),
    ("interface_user_code_set", LOCK, USER_CODE, code_set(5, b"12a4"), "a code that is not digits"),
    ("interface_barrier_operator_set", GARAGE, BARRIER, {"target_state": 256}, "barrier state 256"),
    ("interface_barrier_operator_subsystem_config_set", GARAGE, BARRIER, {"type": 3, "state": 256},
     "subsystem state 256"),
    ("interface_barrier_operator_subsystem_config_set", GARAGE, BARRIER, {"type": 256, "state": 0},
     "subsystem type 256"),
    ("interface_barrier_operator_subsystem_config_get", GARAGE, BARRIER, {"type": 256}, "subsystem get of type 256"),
]

# Wake up sets the sleeping sensor must never see: the interval beyond 24
# bits, a node id beyond a byte, and a node the network does not have.
WAKE_UP_REFUSED = [
    (wake_up_set(0x1000000, 1), "an interval above 24 bits"),
    (wake_up_set(-1, 1), "a negative interval"),
    (wake_up_set(600, 257), "node 257"),
    (wake_up_set(600, 20), "node 20, not in the network"),
]


def short_code_request():
    """A user code set whose code is 8 bytes, not the 10 of the protocol: a
    peer of another protocol file. The daemon reads 10 bytes, which run past
    the frame's end."""
    index, schema = PEER.branches[PEER.request_type("interface_user_code_set")]
    out = io.BytesIO()
    encoder = avro.io.BinaryEncoder(out)
    avro.io.DatumWriter(PEER.branches["Cookies"][1]).write({"user": "test"}, encoder)
    encoder.write_utf8("interface_user_code_set")
    encoder.write_long(index)
    # The request record: its command, then the parameter's fields in order.
    command_schema = next(field.type for field in schema.fields if field.name == "command")
    avro.io.DatumWriter(command_schema).write(command(LOCK, USER_CODE), encoder)
    for field in next(field.type for field in schema.fields if field.name == "parameter").fields:
        if field.name == "user_code":
            encoder.write(b"12345678")
        else:
            encoder.write_int({"user_identifier": 5, "user_id_status": 1, "user_code_length": 8}[field.name])
    return out.getvalue()


def short_code_refused(gateway):
    start = len(gateway.lines)
    raw = exchange(short_code_request(), timeout=support.CLOSE_WAIT)
    check(raw == b"", f"an 8-byte user code closes without a reply ({raw!r})")
    marker, marker_parameter, marker_frame = MARKERS[(LOCK, USER_CODE)]
    check(support.send(marker, LOCK, USER_CODE, marker_parameter) not in (None, b""),
          f"  and {marker} answers afterwards")
    seen = poll(lambda: received(gateway, LOCK, marker_frame, start))
    check(seen is not None and not any(cmd.startswith("63 01") for _, cmd in node_commands(gateway, LOCK, start)),
          "  and the lock received no user code set")


def wake_up_refused(gateway):
    """Each refused set closes without a reply; a get queued after them reaches
    the sleeping sensor at its next wake-up with no interval set before it."""
    start = len(gateway.lines)
    for parameter, why in WAKE_UP_REFUSED:
        raw = support.send("interface_wake_up_set", SENSOR, WAKE_UP, parameter)
        check(raw == b"", f"{why}: interface_wake_up_set({parameter}) closes without a reply ({raw!r})")
    reply = PEER.decode(support.send("interface_wake_up_get", SENSOR, WAKE_UP))
    check(reply is not None and reply[1]["parameter"]["current_wake_up_interval"] == 600,
          f"  and a get answers the interval set before ({reply})")
    check(poll(lambda: received(gateway, SENSOR, "84 05", start)) is not None,
          "  whose command reaches the sensor at its next wake-up")
    sets = [cmd for _, cmd in node_commands(gateway, SENSOR, start) if cmd.startswith("84 04")]
    check(sets == [], f"  and no interval set reached it ({sets})")


def run(gateway):
    for case in ROUND_TRIPS:
        round_trip(gateway, case)
    for refusal in REFUSED:
        refused(gateway, MARKERS, *refusal)
    short_code_refused(gateway)
    wake_up_refused(gateway)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(support.run_family("the full set", range(1, 12), ["full"], run,
                                extra_args=("--wake-every", str(WAKE_EVERY))))
