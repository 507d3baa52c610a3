#!/usr/bin/python3
"""The alarm, association and group information messages of the real
kestrund, spoken by python3-avro on its socket, against the gateway
simulator: a switch (node 2), a switch with three groups of up to five
members, nodes or endpoints (node 4: the lifeline, then two groups that send
Basic), a switch with two endpoints (node 5) and an alarm sensor of access
control (node 6). The simulator's control channel makes the sensor report.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: iface_manage_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import signal
import sys
import threading

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import PEER, Case, bare, check, node_commands, poll, received, refused, round_trip

MEMBER, GROUPS, CHANNELS, SENSOR = 2, 4, 5, 6
ABSENT = 9
ALARM, ASSOCIATION, MULTI_CHANNEL_ASSOCIATION, GROUP_INFO = 0x71, 0x85, 0x8E, 0x59
BASIC_GROUP = 2
ACCESS_CONTROL = 6
# Alarm reports the daemon keeps per interface.
REPORTS_MAX = 256
CONTROL = support.control_path("manage")


def alarm_get(alarm_type, ztype=-1, event=-1):
    return {"alarm_type": alarm_type, "zwave_alarm_type": ztype, "zwave_alarm_event": event}


def endpoint(node, ep):
    return {"node": {"network": {"id": ""}, "id": node}, "id": ep}


def association_set(action, group, *members):
    return {"action": action, "grouping_identifier": group,
            "endpoints_list": [endpoint(node, ep) for node, ep in members]}


def members_of(p, group):
    return [[(m["node"]["id"], m["id"]) for m in e["endpoints_list"]]
            for e in p["association_value_list"] if e["grouping_identifier"] == group]


def group_holds(group, *members):
    """An expectation: the group alone, read from the device, with these members in order."""
    return lambda p: len(p["association_value_list"]) == 1 and members_of(p, group) == [list(members)] \
        and p["association_value_list"][0]["utime"] != 0 and p["association_value_list"][0]["max_nodes_supported"] == 5


def alarms(*want):
    """An expectation: the alarm reports listed, newest first, as (alarm type,
    level, (status, Z-Wave type, event) or None without extended information)."""
    def shown(e):
        x = e["extended_alarm_info"]
        return (e["alarm_type"], e["alarm_level"],
                None if x is None else (x["zwave_alarm_status"], x["zwave_alarm_type"], x["zwave_alarm_event"]))
    return lambda p: [shown(e) for e in p["alarm_value_list"]] == list(want) \
        and all(e["utime"] != 0 for e in p["alarm_value_list"])


def group_info(p):
    names = [(g["grouping_identifier"], g["profile"], g["name"],
              [(c["command_class_name"], c["command_name"]) for c in g["command_list"]])
             for g in p["association_grp_info_list"]]
    return p["group_count"] == 3 and p["dynamic_info"] == 0 and names == [
        (1, 0x0001, "Lifeline", [("COMMAND_CLASS_DEVICE_RESET_LOCALLY", "DEVICE_RESET_LOCALLY_NOTIFICATION")]),
        (2, 0x2001, "Group 2", [("COMMAND_CLASS_BASIC", "BASIC_SET")]),
        (3, 0x2001, "Group 3", [("COMMAND_CLASS_BASIC", "BASIC_SET")])]


# In order: a set comes before the get that reads it back. `frame`: the
# command the node must have received.
ROUND_TRIPS = [
    # The sensor (node 6): access control, manual lock and unlock; nothing
    # held until the set below switches the type off.
    Case("interface_alarm_type_supported_get", SENSOR, ALARM, None, "access control",
         lambda p: p["utime"] != 0 and p["have_vendor_type"] == 0 and p["supported_types"] == [ACCESS_CONTROL]),
    Case("interface_alarm_event_supported_get", SENSOR, ALARM, {"zwave_alarm_type": ACCESS_CONTROL},
         "manual lock and unlock",
         lambda p: p["utime"] != 0 and p["zwave_alarm_type"] == ACCESS_CONTROL and p["supported_events"] == [2, 3]),
    Case("interface_alarm_set", SENSOR, ALARM, {"zwave_alarm_type": ACCESS_CONTROL, "zwave_alarm_status": 0},
         "access control off", bare, "71 06 06 00"),
    Case("interface_alarm_get", SENSOR, ALARM, alarm_get(0, ACCESS_CONTROL), "access control off, nothing pending",
         alarms((0, 0, (0, ACCESS_CONTROL, 0))), "71 04 00 06"),
    Case("interface_alarm_set", SENSOR, ALARM, {"zwave_alarm_type": ACCESS_CONTROL, "zwave_alarm_status": 0xFF},
         "access control on", bare, "71 06 06 FF"),
    Case("interface_alarm_get", SENSOR, ALARM, alarm_get(0, ACCESS_CONTROL), "access control on, the newer report",
         alarms((0, 0, (0xFF, ACCESS_CONTROL, 0))), "71 04 00 06"),
    # The group switch (node 4): sets go to its Association interface and
    # leave in the multi channel form, as the device has that class too.
    Case("interface_association_groupings_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, None, "three groups",
         lambda p: p["utime"] != 0 and p["supported_groupings"] == 3),
    Case("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (MEMBER, 0)),
         "node 2 itself added", bare, "8E 01 02 02"),
    Case("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (CHANNELS, 2)),
         "endpoint 2 of node 5 added", bare, "8E 01 02 00 05 02"),
    Case("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": BASIC_GROUP},
         "node 2 and endpoint 2 of node 5", group_holds(BASIC_GROUP, (MEMBER, 0), (CHANNELS, 2)), "8E 02 02"),
    Case("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": 3},
         "group 3 empty", group_holds(3), "8E 02 03"),
    Case("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": -1},
         "groups 2 and 3, read passively",
         lambda p: [e["grouping_identifier"] for e in p["association_value_list"]] == [BASIC_GROUP, 3], None, True),
    Case("interface_association_set", GROUPS, ASSOCIATION, association_set(1, BASIC_GROUP, (CHANNELS, 2)),
         "endpoint 2 of node 5 removed", bare, "8E 04 02 00 05 02"),
    Case("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": BASIC_GROUP},
         "node 2 alone", group_holds(BASIC_GROUP, (MEMBER, 0)), "8E 02 02"),
    Case("interface_association_specific_group_get", GROUPS, ASSOCIATION, None, "no group active",
         lambda p: p["utime"] != 0 and p["group"] == 0, "85 0B"),
    # Names and commands from the library's cache: nothing is asked.
    Case("interface_association_grp_info_get", GROUPS, GROUP_INFO, None, "the three groups' names and commands",
         group_info),
]

# A get of each interface that the device answers; the first command it
# sends to the node marks that what was asked before has been dealt with.
MARKERS = {
    (SENSOR, ALARM): ("interface_alarm_get", alarm_get(0, ACCESS_CONTROL), "71 04 00 06"),
    (GROUPS, ASSOCIATION): ("interface_association_get", {"grouping_identifier": 3}, "85 02 03"),
    (GROUPS, MULTI_CHANNEL_ASSOCIATION): ("interface_association_get", {"grouping_identifier": 3}, "8E 02 03"),
}

TOO_MANY = [(1 + k % 200, 0) for k in range(256)]

# (message, node, interface class, parameter, why it is refused): no reply,
# and nothing reaches the node.
REFUSED = [
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(256), "alarm type 256"),
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(5, 256), "Z-Wave alarm type 256"),
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(5, ACCESS_CONTROL, 256), "Z-Wave alarm event 256"),
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(-3), "alarm type -3"),
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(-1), "an alarm get without an alarm type, not passive"),
    ("interface_alarm_get", SENSOR, ALARM, alarm_get(-2), "the newest report asked of the device"),
    ("interface_alarm_set", SENSOR, ALARM, {"zwave_alarm_type": 256, "zwave_alarm_status": 0}, "alarm set type 256"),
    ("interface_alarm_set", SENSOR, ALARM, {"zwave_alarm_type": 6, "zwave_alarm_status": 256}, "status 256"),
    ("interface_alarm_set", SENSOR, ALARM, {"zwave_alarm_type": -1, "zwave_alarm_status": 0}, "alarm set type -1"),
    ("interface_alarm_event_supported_get", SENSOR, ALARM, {"zwave_alarm_type": 256}, "events of type 256"),
    ("interface_alarm_event_supported_get", SENSOR, ALARM, {"zwave_alarm_type": -1}, "events of no type"),
    ("interface_association_get", SENSOR, ALARM, {"grouping_identifier": 1}, "an association get at an alarm"),
    ("interface_alarm_set", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"zwave_alarm_type": 6, "zwave_alarm_status": 0},
     "an alarm set at an association"),
    ("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": 256}, "group 256"),
    ("interface_association_get", GROUPS, MULTI_CHANNEL_ASSOCIATION, {"grouping_identifier": -1},
     "every group asked of the device"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(2, BASIC_GROUP, (MEMBER, 0)), "action 2"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, 256, (MEMBER, 0)), "set of group 256"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (300, 0)), "node 300"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (MEMBER, -1)), "endpoint -1"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (MEMBER, 256)),
     "endpoint 256"),
    # 256 would reach the device as a count of 0, which empties the group.
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(1, BASIC_GROUP, *TOO_MANY),
     "a remove of 256 members"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, *TOO_MANY),
     "an add of 256 members"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (MEMBER, 0), (ABSENT, 0)),
     "a member the network lacks"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP, (CHANNELS, 4)),
     "an endpoint its node lacks"),
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, BASIC_GROUP), "an add of no member"),
    # The lifeline sends Device Reset Locally, which the switch lacks.
    ("interface_association_set", GROUPS, ASSOCIATION, association_set(0, 1, (MEMBER, 0)),
     "a lifeline member without the class the group sends"),
]

# Groups beyond the three the interview found, asked before any groupings
# get: refused all the same, with nothing sent. Their markers read the group
# that the round trips read first, which keeps the order of the stored groups.
BEYOND_MARKERS = {
    (GROUPS, ASSOCIATION): ("interface_association_get", {"grouping_identifier": BASIC_GROUP}, "85 02 02"),
    (GROUPS, MULTI_CHANNEL_ASSOCIATION): ("interface_association_get", {"grouping_identifier": BASIC_GROUP},
                                          "8E 02 02"),
}
BEYOND_COUNT = [
    ("interface_association_set", GROUPS, cls, association_set(action, group, (MEMBER, 0)),
     f"{'an add to' if action == 0 else 'a remove from'} group {group} of three")
    for cls in (ASSOCIATION, MULTI_CHANNEL_ASSOCIATION) for action, group in ((0, 4), (1, 255))
]


def control(lines):
    return support.control(CONTROL, lines)


def notification(alarm_type, level, ztype, event):
    return f"send {SENSOR} 71 05 {alarm_type:02X} {level:02X} 00 FF {ztype:02X} {event:02X} 00"


def passive_alarms():
    reply = PEER.decode(support.send("interface_alarm_get", SENSOR, ALARM, alarm_get(-1), passive=True))
    return reply[1]["parameter"]["alarm_value_list"] if reply else None


def get_waits_for_its_type(gateway):
    """A get for alarm type 5 (which the sensor does not hold, so it does not
    answer) waits through a pushed type-3 report and ends with the type-5 one."""
    start = len(gateway.lines)
    result = []
    asking = threading.Thread(target=lambda: result.append(
        PEER.decode(support.send("interface_alarm_get", SENSOR, ALARM, alarm_get(5)))))
    asking.start()
    check(poll(lambda: received(gateway, SENSOR, "71 04 05", start)) is not None, "the sensor is asked for type 5")
    check(control([notification(3, 1, ACCESS_CONTROL, 2)]) == ["ok"], "  the sensor reports alarm type 3")
    check(poll(lambda: any(e["alarm_type"] == 3 for e in passive_alarms() or [])) is not None,
          "  which the daemon stores")
    check(asking.is_alive(), "  and the get for type 5 still waits")
    check(control([notification(5, 9, ACCESS_CONTROL, 3)]) == ["ok"], "  the sensor reports alarm type 5")
    asking.join(support.CLOSE_WAIT + 10)
    reply = result[0] if result else None
    listed = reply and reply[1]["parameter"]["alarm_value_list"]
    check(bool(listed) and [(e["alarm_type"], e["alarm_level"]) for e in listed] == [(5, 9)],
          f"  and the get answers the type-5 report alone ({reply})")


def stored_reports_capped(gateway):
    """300 reports of different alarms leave the newest 256 stored."""
    pushes = [notification(0, 0, 1 + k // 150, 1 + k % 150) for k in range(300)]
    check(control(pushes) == ["ok"] * len(pushes), "the sensor sends 300 different alarm reports")
    newest = (1 + 299 // 150, 1 + 299 % 150)

    def settled():
        got = passive_alarms()
        if got and got[0]["extended_alarm_info"] and (got[0]["extended_alarm_info"]["zwave_alarm_type"],
                                                      got[0]["extended_alarm_info"]["zwave_alarm_event"]) == newest:
            return got
        return None
    got = poll(settled)
    check(got is not None and len(got) == REPORTS_MAX,
          f"  a passive get lists the newest {REPORTS_MAX} ({got and len(got)})")
    keys = {(e["extended_alarm_info"]["zwave_alarm_type"], e["extended_alarm_info"]["zwave_alarm_event"])
            for e in got or [] if e["extended_alarm_info"]}
    check((1, 1) not in keys and (2, 150) in keys, "  the oldest dropped")


def group_info_from_cache(gateway):
    start = len(gateway.lines)
    reply = PEER.decode(support.send("interface_association_grp_info_get", GROUPS, GROUP_INFO))
    check(reply is not None and group_info(reply[1]["parameter"]), f"a group info get answers again ({reply})")
    asked = [cmd for _, cmd in node_commands(gateway, GROUPS, start) if cmd.startswith("59")]
    check(asked == [], f"  without asking the device ({asked})")


def run(gateway):
    # The interview ends with the group information; the cache holds it then.
    check(poll(lambda: PEER.decode(support.send("interface_association_grp_info_get", GROUPS, GROUP_INFO)),
               timeout=120) is not None, "the group information is in the cache")
    for refusal in BEYOND_COUNT:
        refused(gateway, BEYOND_MARKERS, *refusal)
    for case in ROUND_TRIPS:
        round_trip(gateway, case)
    group_info_from_cache(gateway)
    for refusal in REFUSED:
        refused(gateway, MARKERS, *refusal)
    get_waits_for_its_type(gateway)
    stored_reports_capped(gateway)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(support.run_family("the managed devices", range(1, 7),
                                [f"{MEMBER}=switch", f"{GROUPS}=group_switch", f"{CHANNELS}=multi_channel",
                                 f"{SENSOR}=alarm_sensor"], run, extra_args=("--control", CONTROL)))
