#!/usr/bin/python3
"""kestrund and sleeping nodes: what an interview learns at a wake-up shows in
the node, endpoint and interface lists at once, what the node reported during
that interview stays with its interfaces, and across restarts (a clean stop,
then kill -9 during a wake-up interview) every sleeping node is interviewed at
its first wake-up after the start.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`). The simulator plays the gateway at 10.77.0.1 with two sleeping
sensors, 3 and 4, that wake when the test says so on its control socket.

Usage: sleep_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import glob
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from core_kestrund import (AvroPeer, Checks, NetInstall, SimGateway, exchange, network_request,  # noqa: E402
                           stop_checks, veth_setup)

KESTRUND, SIM, AVSC = sys.argv[1:4]
os.environ["KESTRUND"] = KESTRUND
GATEWAY = "10.77.0.1"
FIXED_ID = "01-02-03-04-05-06-07-08"
UNKNOWN_INTERVAL = 4294967295
checks = Checks()
check = checks.check
PEER = AvroPeer(AVSC)


def ask(name, value=None, timeout=10):
    try:
        reply = PEER.decode(exchange(PEER.payload("test", name, PEER.request_type(name),
                                                  value if value is not None else {"command": {}}),
                                     timeout=timeout))
    except OSError:
        return None
    return reply[1] if reply else None


def node_command(node_id):
    return {"node": {"network": {"id": FIXED_ID}, "id": node_id}}


def node_entry(node_id):
    reply = ask("network_node_list_get", network_request())
    for node in (reply["parameter"]["node_list"] if reply else []):
        if node["id"] == node_id:
            return node
    return None


def root_endpoint(node_id):
    reply = ask("node_endpoint_list_get", {"command": node_command(node_id)})
    eps = reply["parameter"]["endpoint_list"] if reply else []
    return eps[0] if eps else None


def root_interfaces(node_id):
    command = {"endpoint": {"node": node_command(node_id)["node"], "id": 0}}
    reply = ask("endpoint_interface_list_get", {"command": command})
    return {i["id"]: i for i in (reply["parameter"]["interface_list"] if reply else [])}


def interviewed(node_id):
    node = node_entry(node_id)
    return node is not None and node["product_id"] == node_id and node["wake_up_interval"] == 300


def wait_for(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return False


def wait_initialised(daemon, timeout=90.0):
    def ready():
        if daemon.proc.poll() is not None:
            return False
        reply = ask("network_summary_get", network_request())
        return bool(reply) and reply["parameter"]["is_initialized"] == 1 and node_entry(3) is not None
    return wait_for(ready, timeout)


def battery(node_id):
    """The battery level the daemon holds for the node, and its report time."""
    command = {"interface": {"endpoint": {"node": node_command(node_id)["node"], "id": 0}, "id": 0x80},
               "passive": True}
    reply = ask("interface_battery_get", {"command": command})
    return (reply["parameter"]["level"], reply["parameter"]["utime"]) if reply else None


# Classes whose Gets only an interview sends.
INTERVIEW_CLASSES = ("5E", "86", "72")


def questions(gateway, node_id, mark):
    """The questions of the node's interview that reached it, after line
    `mark` of the simulator's log."""
    found = []
    for line in gateway.lines[mark:]:
        if " rx " in line and f"10.77.0.{node_id}:" in line and " ack-req" in line:
            cmd = line.split(" cmd ", 1)
            if len(cmd) == 2 and cmd[1][:2] in INTERVIEW_CLASSES:
                found.append(cmd[1].strip())
    return found


def question_reached(gateway, node_id, mark, timeout=30):
    """Waits, closely, for the first question of the node's interview."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if questions(gateway, node_id, mark):
            return True
        time.sleep(0.002)
    return False


def control(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    return answer.decode().strip()


def run():
    veth_setup([f"10.77.0.{host}/24" for host in (1, 3, 4)])
    ctl = os.path.join(tempfile.mkdtemp(prefix="kestrund_sleep_"), "sim.ctl")
    gateway = SimGateway(SIM, GATEWAY, ["3=plus_sensor", "4=plus_sensor"], extra_args=["--control", ctl])
    install = NetInstall(AVSC, "kestrund_sleep_", f"{GATEWAY}|41231\n")
    daemon = install.daemon()
    try:
        if not check(wait_initialised(daemon) and wait_for(lambda: os.path.exists(ctl), 10),
                     "the network initialises"):
            checks.failures += 1
            return
        before = node_entry(3)
        check(before["product_id"] == 0 and before["wake_up_interval"] == UNKNOWN_INTERVAL,
              f"a sleeping node that has not woken is not known yet ({before})")

        # Its wake-up interview shows at once, without a restart; a battery
        # report that it sends while it is being interviewed is still there
        # once the interview has refreshed its entry.
        check(control(ctl, "set 3 80 4D") == "ok", "node 3's battery is at 77 %")
        mark = len(gateway.lines)
        check(control(ctl, "wake 3") == "ok", "node 3 wakes")
        check(question_reached(gateway, 3, mark), "its interview begins")
        check(control(ctl, "report 3 80") == "ok", "node 3 reports its battery level")
        check(wait_for(lambda: interviewed(3), 30), f"the node list answers what the interview learnt "
                                                     f"({node_entry(3)})")
        level = battery(3)
        check(level is not None and level[0] == 77 and level[1] != 0,
              f"after the interview a passive battery get answers the level reported during it ({level})")
        node = node_entry(3)
        check(node["product_type"] == 1 and node["application_version"] == 0x0100
              and node["zwave_protocol_version"] == 0x070F and node["sleep_capable"] == 1,
              f"with its versions ({node})")
        ep = root_endpoint(3)
        check(ep is not None and ep["zwave_plus_version"] == 2 and ep["zwave_plus_role_type"] == 6,
              f"the endpoint answers its Z-Wave Plus information ({ep})")
        ifs = root_interfaces(3)
        check(all(ifs.get(cls, {}).get("real_version") == 2 for cls in (0x86, 0x84, 0x5E)),
              f"the interfaces answer the versions the node reported ({ifs})")
        stop_checks(check, daemon, "first run")

        # A clean start with the saved file: node 3 as it was, node 4 waits.
        daemon = install.daemon()
        if not check(wait_initialised(daemon), "the network initialises again"):
            return
        check(interviewed(3), f"node 3 comes back from the file ({node_entry(3)})")
        # Node 4 wakes, and the daemon dies during its interview: once the
        # interview's first question has reached the node, so that the
        # restart below meets a node whose interview was cut, not one that
        # never woke. The node keeps its answers until the kill: a daemon
        # that answered before the signal landed would finish the interview
        # and save it.
        mark = len(gateway.lines)
        check(control(ctl, "hold 4") == "ok", "node 4 keeps its answers")
        check(control(ctl, "wake 4") == "ok", "node 4 wakes")
        began = question_reached(gateway, 4, mark)
        daemon.proc.send_signal(signal.SIGKILL)
        check(began, "node 4's interview began before the kill")
        daemon.finish()
        # What it kept goes to the dead daemon's closed port, before the
        # next one starts.
        check(control(ctl, "release 4") == "ok", "node 4 answers again")
        files = glob.glob(os.path.join(install.networks, "nif*.dat"))
        check(len(files) == 1, f"one node-information file ({files})")
        leftover = (files[0] if files else os.path.join(install.networks, "nif")) + ".tmp.77.0"
        with open(leftover, "w") as out:
            out.write("cut short")
        check(control(ctl, "sleep 4") == "ok", "node 4 sleeps again")

        daemon = install.daemon()
        if not check(wait_initialised(daemon), "the network initialises after kill -9"):
            return
        check(not os.path.exists(leftover), "the temporary file of a cut save is gone")
        check(not interviewed(4), f"node 4's interview was cut: it is not known yet ({node_entry(4)}; "
                                  f"questions before the kill: {questions(gateway, 4, mark)})")
        check(control(ctl, "wake 4") == "ok", "node 4 wakes after the restart")
        check(wait_for(lambda: interviewed(4), 30), f"and is interviewed then ({node_entry(4)})")
        stop_checks(check, daemon, "after kill -9")
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
            daemon.finish()
        gateway.stop()
        install.remove()
        shutil.rmtree(os.path.dirname(ctl), ignore_errors=True)


def main():
    run()
    print(f"{checks.failures} failure(s)")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
