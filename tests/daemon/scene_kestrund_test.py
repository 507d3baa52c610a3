#!/usr/bin/python3
"""The scene messages of the real kestrund, spoken by python3-avro on its
socket, against the gateway simulator's full set of nodes: a scene that
switches the switch (2) off and the dimmer (5) to 0 is saved, listed, read
back, run and found again after a restart of the daemon.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: scene_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import signal
import sys

import iface_kestrund_support as support
from iface_kestrund_support import PEER, check, exchange, node_commands, poll, received

net = support.net
SWITCH, DIMMER = 2, 5


def ifd(node, cls, ep=0):
    return cls << 16 | (ep + 1) << 8 | node


def send(name, parameter=None):
    """The decoded reply's parameter (None when the daemon closed without one)."""
    record = {"command": {"network": {"id": net.FIXED_ID}, "utime": 0}}
    if parameter is not None:
        record["parameter"] = parameter
    reply = PEER.decode(exchange(PEER.payload("test", name, PEER.request_type(name), record),
                                 timeout=support.CLOSE_WAIT))
    return reply[1].get("parameter", {}) if reply else None


def action(node, cls, value):
    return {"action": 1, "cmd": 4, "ifd": ifd(node, cls), "uri": "", "param_list": [{"key": "value", "value": value}]}


def save(name, actions, scened=0):
    return send("scene_save", {"scened": scened, "name": name, "active": 1, "scene_action_list": actions,
                               "scene_schedule_list": [], "scene_event_list": []})


def good_night(gateway):
    saved = save("Good night", [action(SWITCH, 0x25, "0"), action(DIMMER, 0x26, "0")])
    if not check(saved is not None and saved["desc"] > 0, f"scene_save answers the new id ({saved})"):
        return None
    scened = saved["desc"]
    listed = send("scene_list")
    check(listed is not None and [(s["scened"], s["name"]) for s in listed["SceneList"]] == [(scened, "Good night")],
          f"scene_list lists it ({listed})")
    got = send("scene_get", {"scened": scened})
    check(got is not None and got["report"]["name"] == "Good night"
          and [(a["uri"], a["ifd"], a["cmd"], a["param_list"]) for a in got["scene_action_list"]]
          == [("zwif_switch", ifd(SWITCH, 0x25), 4, [{"key": "value", "value": "0"}]),
              ("zwif_level", ifd(DIMMER, 0x26), 4, [{"key": "value", "value": "0"}])],
          f"scene_get reads it back field for field ({got})")
    start = len(gateway.lines)
    ran = send("scene_exec", {"scened": scened})
    check(ran == {"desc": scened}, f"scene_exec answers the id ({ran})")
    check(poll(lambda: received(gateway, DIMMER, "26 01 00", start)) is not None, "  the dimmer receives 26 01 00")
    switch_at = [i for i, cmd in node_commands(gateway, SWITCH, start) if cmd.startswith("25 01 00")]
    dimmer_at = [i for i, cmd in node_commands(gateway, DIMMER, start) if cmd.startswith("26 01 00")]
    check(switch_at and dimmer_at and switch_at[0] < dimmer_at[0],
          f"  after the switch received 25 01 00 ({switch_at}, {dimmer_at})")
    log = poll(lambda: (lambda p: p if p and p["scene_state_log_list"][0]["last_op_scened"] == scened else None)(
        send("scene_get_state_log", {"type": 1})))
    check(log is not None and log["scene_state_log_list"][0]["last_op_trigger"] == 1,
          f"  and the manual log names the scene and its trigger ({log})")
    return scened


def the_others(scened):
    long_name = "\u00e9" * 400
    saved = save(long_name, [action(SWITCH, 0x25, "255")])
    got = send("scene_get", {"scened": saved["desc"]}) if saved else None
    check(got is not None and got["report"]["name"] == "\u00e9" * 150,
          f"a 400-character name reads back as its first whole characters ({got and got['report']['name']!r})")
    sup = send("scene_get_sup")
    check(sup is not None and sup["max_scenes"] > 0 and sup["timezone"] != "", f"scene_get_sup answers ({sup})")
    check(send("scene_updt", {"all": 1, "scened": 0}) == {"desc": 0}, "scene_updt of all answers 0")
    log = send("scene_get_state_log", {"type": 0x0102})
    check(log is not None and [e["type"] for e in log["scene_state_log_list"]] == [2]
          and [e["type"] for e in log["security_scene_state_log_list"]] == [256],
          f"scene_get_state_log 0x0102 answers one entry of each log ({log})")
    check(send("scene_del", {"scened": saved["desc"]}) == {"desc": saved["desc"]}, "scene_del answers the id")
    check(send("scene_get", {"scened": saved["desc"]}) is None, "  and a get of it then closes without a reply")
    check(send("scene_get", {"scened": scened}) is not None, "  the other scene stays")


def main():
    net.net_setup(range(1, 12))
    gateway = net.Gateway(["full"])
    install = net.Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{net.GATEWAY}|41231\n")
    daemon = install.daemon()
    try:
        if check(net.wait_initialised(daemon, timeout=120) is not None, "the network initialises"):
            scened = good_night(gateway)
            if scened is not None:
                the_others(scened)
                net.stop_checks(daemon, "scenes")
                daemon = install.daemon()
                if check(net.wait_initialised(daemon, timeout=120) is not None, "the network starts again"):
                    listed = send("scene_list")
                    check(listed is not None and [s["name"] for s in listed["SceneList"]] == ["Good night"],
                          f"the scene survives a restart ({listed})")
    finally:
        net.stop_checks(daemon, "scenes")
        gateway.stop()
        install.remove()
    print(f"{net.checks.failures} failure(s)")
    return 1 if net.checks.failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
