#!/usr/bin/python3
"""The security-scene messages of the real kestrund, spoken by python3-avro on
its socket: a security scene whose alarm is the door sensor's access-control
notification (type 6, event 22) and whose alarm scene switches the siren on
is saved, read back, armed; the simulator's control channel makes the door
report, and the siren receives 25 01 FF. The armed state and the last alarm
survive a restart of the daemon.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`).

Usage: security_scene_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import signal
import sys

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import check, ifd, node_commands, poll

SIREN, DOOR = 2, 6
CONTROL = support.control_path("security")
send = support.network_send
DOOR_OPEN = [{"key": "va_type", "value": "0"}, {"key": "va_level", "value": "0"},
             {"key": "za_type", "value": "6"}, {"key": "za_event", "value": "22"}]


def door_reports(event, level):
    """An access-control notification of the door; `level` tells pushes apart."""
    return support.control(CONTROL, [f"send {DOOR} 71 05 00 {level:02X} 00 FF 06 {event:02X} 00"]) == ["ok"]


def security_save(name, scened, alarm_scene):
    return send("security_scene_save", {
        "scened": scened, "name": name, "active": 1, "is_armed": -1, "scene_id_at_arm": -1,
        "scene_id_at_disarm": -1, "scene_id_at_alarm": alarm_scene, "is_notification_on": -1,
        "is_notification_by_sms_on": 1, "is_notification_by_email_on": -1,
        "notification_sms_number": "+49 \u00e9" * 50, "notification_email": "",
        "security_scene_event_list_arm": [], "security_scene_event_list_disarm": [],
        "security_scene_event_list_alarm": [{"event_alarm": 1, "cmd": 2, "ifd": ifd(DOOR, 0x71),
                                             "param_list": DOOR_OPEN, "uri": ""}]})


def alarm_status(scened):
    got = send("security_scene_get", {"scened": scened})
    events = got["security_scene_event_list_alarm"] if got else []
    return events[0]["status"] if events else None


def siren_sets(gateway, start):
    return [cmd for _, cmd in node_commands(gateway, SIREN, start) if cmd.startswith("25 01")]


def alarm_raised(gateway):
    siren = send("scene_save", {"scened": 0, "name": "Siren", "active": 1, "scene_schedule_list": [],
                                "scene_event_list": [],
                                "scene_action_list": [{"action": 1, "cmd": 4, "ifd": ifd(SIREN, 0x25), "uri": "",
                                                       "param_list": [{"key": "value", "value": "255"}]}]})
    if not check(siren is not None and siren["desc"] > 0, f"the siren scene is saved ({siren})"):
        return None
    saved = security_save("Home \u00e9", 0, siren["desc"])
    if not check(saved is not None and saved["desc"] > 0, f"security_scene_save answers the new id ({saved})"):
        return None
    scened = saved["desc"]
    got = send("security_scene_get", {"scened": scened})
    check(got is not None and got["report"]["name"] == "Home \u00e9" and got["report"]["is_notification_on"] == 1
          # 193 bytes: 32 times the 6 bytes, then the "+" that still fits
          and got["report"]["notification_sms_number"] == "+49 \u00e9" * 32 + "+"
          and got["security_scene_event_list_alarm"][0]["param_list"] == DOOR_OPEN
          and got["security_scene_event_list_alarm"][0]["uri"] == "zwif_alrm",
          f"security_scene_get reads it back, the SMS number cut between characters ({got})")
    listed = send("security_scene_list")
    check(listed is not None and [(s["scened"], s["lt_alarm_on"]["type"]) for s in listed["SecuritySceneList"]]
          == [(scened, 0)], f"security_scene_list lists it ({listed})")
    sup = send("security_scene_get_sup")
    check(sup is not None and sup["max_security_scenes"] > 0 and sup["timezone"] != "",
          f"security_scene_get_sup answers ({sup})")

    start = len(gateway.lines)
    check(door_reports(22, 1), "the door opens while the scene is disarmed")
    check(poll(lambda: alarm_status(scened) == 1 or None) is not None, "  the library sees it match")
    check(door_reports(23, 2), "the door reports another event")
    check(poll(lambda: alarm_status(scened) == 2 or None) is not None, "  the library sees it not match")
    check(send("security_scene_set_state", {"scened": scened, "arm": 2, "alarm": -1}) is None,
          "arm 2 closes without a reply")
    check(send("security_scene_set_state", {"scened": scened, "arm": -1, "alarm": 1}) is None,
          "alarm 1 closes without a reply")
    got = send("security_scene_get", {"scened": scened})
    check(got is not None and got["report"]["is_armed"] == 0 and got["report"]["lt_arm"]["time"] == 0,
          f"  and neither changed anything ({got and got['report']})")
    check(send("security_scene_set_state", {"scened": scened, "arm": 1, "alarm": -1}) == {"desc": scened},
          "arm 1 answers the id")
    check(door_reports(22, 3), "the door opens while the scene is armed")
    check(poll(lambda: siren_sets(gateway, start) or None) is not None, "  the siren is switched")
    check(siren_sets(gateway, start) == ["25 01 FF"], f"  with 25 01 FF, once ({siren_sets(gateway, start)})")
    got = send("security_scene_get", {"scened": scened})
    on = got["report"]["lt_alarm_on"] if got else {}
    check(got is not None and got["report"]["is_alarmed"] == 1 and on["type"] == 3 and on["time"] > 0
          and on["event"]["uri"] == "zwif_alrm" and on["event"]["ifd"] == ifd(DOOR, 0x71)
          and {"key": "za_event", "value": "22"} in on["event"]["param_list"],
          f"  the get shows the alarm in lt_alarm_on with type 3 and the event ({on})")
    return scened, on["time"]


def after_restart(scened, alarm_time):
    got = send("security_scene_get", {"scened": scened})
    check(got is not None and got["report"]["is_armed"] == 1 and got["report"]["is_alarmed"] == 1
          and got["report"]["lt_alarm_on"]["type"] == 3 and got["report"]["lt_alarm_on"]["time"] == alarm_time
          and {"key": "za_event", "value": "22"} in got["report"]["lt_alarm_on"]["event"]["param_list"],
          f"the armed state and the last alarm survive a restart ({got and got['report']})")
    check(send("security_scene_set_state", {"scened": scened, "arm": 0, "alarm": 0}) == {"desc": scened},
          "disarming and clearing answer the id")
    check(send("security_scene_del", {"scened": scened}) == {"desc": scened}, "security_scene_del answers the id")
    check(send("security_scene_get", {"scened": scened}) is None, "  and a get of it then closes without a reply")


def run(gateway, restart):
    raised = alarm_raised(gateway)
    if raised is not None and restart():
        after_restart(*raised)


def main():
    return support.run_family("the siren and the door", range(1, 7), [f"{SIREN}=switch", f"{DOOR}=alarm_sensor"],
                              run, extra_args=("--control", CONTROL), restarts=True, stopping="security scenes")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
