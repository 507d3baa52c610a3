#!/usr/bin/python3
"""The scene messages of the real kestrund, spoken by python3-avro on its
socket, against the gateway simulator's full set of nodes: a scene that
switches the switch (2) off and the dimmer (5) to 0 is saved, listed, read
back, run and found again after a restart of the daemon; and a client that
saves one scene over and over while the daemon is killed (SIGKILL) at varied
moments finds, after each restart, the last save it was answered for or the
one in flight, whole, and no file that a cut save left behind.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: scene_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import signal
import subprocess
import sys
import threading
import time

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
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


# The crash rounds: after how many answered saves of the round, and how long
# after that, the daemon is killed. A save takes a few milliseconds (its
# fsyncs), so the delays land the kill at different points of one.
KILLS = ((1, 0.0), (2, 0.004), (4, 0.009), (3, 0.015), (6, 0.002), (5, 0.027))


def crash_scene(seq):
    """The scene of save number `seq`: its name carries the number and grows,
    its action list grows, so that a mixed or cut file cannot read back as
    some save's scene."""
    return (f"save {seq:05d} " + "+" * (seq % 120),
            [action(SWITCH, 0x25, str(value)) for value in range(1 + seq % 32)])


def crash_scene_check(got, acked, in_flight):
    """Whether scene_get's reply is save number acked..in_flight, field for field."""
    try:
        seq = int(got["report"]["name"].split()[1])
    except (TypeError, KeyError, IndexError, ValueError):
        return False
    name, actions = crash_scene(seq)
    return (acked <= seq <= in_flight and got["report"]["name"] == name
            and [(a["ifd"], a["cmd"], a["param_list"]) for a in got["scene_action_list"]]
            == [(a["ifd"], a["cmd"], a["param_list"]) for a in actions])


class Saver(threading.Thread):
    """Saves scene `scened` over and over, numbering the saves on from
    `seq`, until a save finds the daemon gone: `acked` is the last save it
    was answered for, `in_flight` the last it sent."""

    def __init__(self, scened, seq):
        super().__init__()
        self.scened = scened
        self.acked = self.in_flight = seq

    def run(self):
        while True:
            seq = self.in_flight + 1
            name, actions = crash_scene(seq)
            self.in_flight = seq
            try:
                saved = save(name, actions, self.scened)
            except OSError:
                return
            if saved != {"desc": self.scened}:
                return
            self.acked = seq


def crash_rounds(install, daemon, good_night_id):
    """Kills the daemon during repeated saves and starts it again; returns
    the daemon that runs at the end."""
    # Discovery probes from every interface address for 2 s each; the saves
    # reach no node, so the gateway's address alone lets a restart take
    # seconds instead of twenty.
    for host in range(2, 12):
        subprocess.run(["ip", "addr", "del", f"10.77.0.{host}/24", "dev", "zwd0"], check=True)
    name, actions = crash_scene(0)
    saved = save(name, actions)
    if not check(saved is not None and saved["desc"] > 0, f"a scene to save over and over ({saved})"):
        return daemon
    scened, seq = saved["desc"], 0
    files = sorted(f for f in os.listdir(install.networks) if f.startswith("scenes_"))
    if not check(len(files) == 1 and files[0].endswith(".dat"), f"the network's scenes are in one file ({files})"):
        return daemon
    stored = files[0]
    for round_no, (acks, delay) in enumerate(KILLS):
        saver = Saver(scened, seq)
        saver.start()
        deadline = time.monotonic() + support.DEADLINE
        while saver.acked < seq + acks and saver.is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        saving = saver.is_alive()
        pid = daemon.proc.pid
        rc, _ = daemon.stop(signal.SIGKILL)
        saver.join()
        seq = saver.in_flight
        check(saving and rc == -signal.SIGKILL and saver.acked >= seq - 1 > 0,
              f"round {round_no}: killed during saves ({saving}, {rc}; saves answered up to {saver.acked}, "
              f"{seq} in flight; beside the file: {sorted(os.listdir(install.networks))})")
        if round_no == 0:
            # What a save cut between its write and its rename leaves, made
            # sure of once; the kills leave one only when they land there.
            path = os.path.join(install.networks, stored)
            with open(path, "rb") as whole, open(f"{path}.tmp.{pid}.7", "wb") as cut:
                cut.write(whole.read()[:40])
        daemon = install.daemon()
        if not check(net.wait_initialised(daemon, timeout=120) is not None, f"round {round_no}: the network starts"):
            return daemon
        listed = send("scene_list")
        check(listed is not None and [s["scened"] for s in listed["SceneList"]] == [good_night_id, scened],
              f"  scene_list lists both scenes ({listed})")
        got = send("scene_get", {"scened": scened})
        check(got is not None and crash_scene_check(got, saver.acked, seq),
              f"  scene_get reads back save {saver.acked} or {seq} whole "
              f"({got and got['report']['name']!r}, {got and len(got['scene_action_list'])} actions)")
        left = sorted(f for f in os.listdir(install.networks) if f.startswith(stored))
        check(left == [stored], f"  no cut or refused file is left beside it ({left})")
        refused = [line for line in daemon.stderr() if "Scene file" in line]
        check(refused == [], f"  the scene file loads ({refused})")
    return daemon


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
                    daemon = crash_rounds(install, daemon, scened)
    finally:
        net.stop_checks(daemon, "scenes")
        gateway.stop()
        install.remove()
    print(f"{net.checks.failures} failure(s)")
    return 1 if net.checks.failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
