#!/usr/bin/python3
"""kestrund starts its network against the gateway simulator.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`): a veth pair carries the addresses, so that discovery, which
probes only from usable interface addresses, finds the simulated gateway.
The simulator plays the gateway at 10.77.0.1; a small responder answers the
discovery probe for it. python3-avro talks to the daemon's socket.

Usage: net_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC PART
PART: stored, discover, stop, nodes, restart, late, takeover, signal
"""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from core_kestrund import (AvroPeer, Checks, NetInstall, SimGateway, exchange, network_request,  # noqa: E402
                           stop_checks as daemon_stop_checks, veth_setup, wait_gateway as wait_gateway_of)

KESTRUND, SIM, AVSC, PART = sys.argv[1:5]
os.environ["KESTRUND"] = KESTRUND
GATEWAY = "10.77.0.1"
FIXED_ID = "01-02-03-04-05-06-07-08"
SIM_HOME_ID = 0xC0FFEE01
SKIP = 77
checks = Checks()
check = checks.check
PEER = AvroPeer(AVSC)
# Thread names keep 15 characters.
STATUS_THREAD = "ANetOpStatusHdlr"[:15]


def net_setup(hosts):
    veth_setup([f"10.77.0.{host}/24" for host in hosts])


def Gateway(profiles=(), extra_args=()):
    """The simulator at GATEWAY and the discovery responder."""
    return SimGateway(SIM, GATEWAY, profiles, extra_args)


def Install(stored=None):
    return NetInstall(AVSC, "kestrund_net_", stored)


def ask(name):
    reply = PEER.decode(exchange(PEER.payload("test", name, "NetworkRequest", network_request()), timeout=10))
    return reply[1] if reply else None


def wait_initialised(daemon, timeout=60.0):
    """The summary once the network is initialised; None when it is not in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and daemon.proc.poll() is None:
        try:
            reply = ask("network_summary_get")
        except OSError:
            reply = None
        if reply and reply["parameter"]["is_initialized"] == 1:
            return reply
        time.sleep(0.2)
    return None


def started_checks(daemon, summary):
    initialized = summary["parameter"]["summary_initialized"]
    check(initialized["network_id"] == FIXED_ID and initialized["address_type"] == 1,
          f"the summary names the network and an IPv4 gateway ({initialized})")
    check(initialized["gateway_address"] == bytes([10, 77, 0, 1]) + bytes(12),
          "the gateway address stands in the first 4 bytes, the rest 0")
    names = [name for _, name in daemon.threads()]
    check(names.count(STATUS_THREAD) == 1, "the operation-status thread carries its name")
    check("HCAPINet" in names, "the library's threads carry the name set around its start")
    check("ANetStartHdlr" not in names, "the start thread has ended")
    state = ask("network_operation_state_get")
    check(state and state["parameter"] == {"current_operation": 0, "current_operation_status": 0,
                                           "current_operation_total_nodes": 0,
                                           "current_operation_completed_nodes": 0, "previous_operation": 1},
          f"no operation runs after initialise ({state and state['parameter']})")
    info = ask("network_info_get")
    check(info is not None and info["parameter"]["utime"] == info["command"]["utime"] > 0,
          f"network_info_get answers with the tree's change time ({info})")
    for name, field in (("network_node_list_get", "node_list"),
                        ("network_node_endpoint_list_get", "node_endpoint_list")):
        reply = ask(name)
        check(reply is not None and isinstance(reply["parameter"][field], list), f"{name} answers a list")


def stop_checks(daemon, what):
    daemon_stop_checks(check, daemon, what)


def part_stored():
    net_setup([1])
    gateway = Gateway()
    install = Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{GATEWAY}|41231\n")
    daemon = install.daemon()
    summary = wait_initialised(daemon)
    if check(summary is not None, "with zip_server.txt naming the simulator the network initialises"):
        started_checks(daemon, summary)
    check(daemon.wait_lines(daemon.stdout, "[information] Found cached gateway entry through discovery ip v4.\n"),
          "the stored gateway was confirmed by discovery")

    # network_exit stops and frees the network; the daemon runs on without.
    reply = PEER.decode(exchange(PEER.payload("test", "network_exit", "NetworkRequest", network_request()),
                                 timeout=30))
    check(reply is not None and reply[0] == "Void", f"network_exit answers with the empty record ({reply})")
    summary = ask("network_summary_get")
    check(summary is not None and summary["parameter"]["is_initialized"] == 0
          and summary["parameter"]["summary_initialized"] is None, "the summary then shows no network")
    check(ask("network_operation_state_get") is None, "and network requests are refused")
    check(not any(name == STATUS_THREAD for _, name in daemon.threads()), "the status thread has ended")
    stop_checks(daemon, "stored")
    gateway.stop()
    install.remove()


def part_discover():
    net_setup([1])
    gateway = Gateway()
    install = Install()
    # A file whose first line is no gateway is as good as none; it is kept
    # aside before the daemon writes its own.
    unreadable = "the-gateway|41231|00112233445566778899aabbccddeeff\n10.0.0.9|5\n"
    with open(install.zip_server, "w") as out:
        out.write(unreadable)
    daemon = install.daemon()
    summary = wait_initialised(daemon)
    check(summary is not None, "without a usable zip_server.txt discovery finds the simulator and the network "
          "initialises")
    stop_checks(daemon, "discovered")
    with open(install.zip_server) as written:
        text = written.read()
    check(text == f"{GATEWAY}|41231\n", f"the daemon stored the gateway it found ({text!r})")
    with open(install.zip_server + ".bad") as kept:
        check(kept.read() == unreadable, "and kept the unreadable file aside")
    check(not any("00112233445566778899aabbccddeeff" in line for line in daemon.stdout() + daemon.stderr()),
          "no key reaches the log")

    daemon = install.daemon()
    summary = wait_initialised(daemon)
    check(summary is not None, "a restart initialises again")
    check(daemon.wait_lines(daemon.stdout, "[information] Found cached gateway entry through discovery ip v4.\n")
          and not any("zwave_client: Starting discovery\n" in line for line in daemon.stdout()),
          "and uses the stored gateway")
    stop_checks(daemon, "restarted")
    gateway.stop()
    install.remove()


def part_stop():
    net_setup([1])
    gateway = Gateway()
    install = Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{GATEWAY}|41231\n")
    # SIGTERM while the network starts: start-up ends first, then the stop
    # finds the network initialising or just initialised.
    for round in range(3):
        daemon = install.daemon()
        daemon.wait_lines(daemon.stdout, "[information] zwnet_init() Intialization paramters\n", timeout=60)
        stop_checks(daemon, f"stopped while starting ({round})")
    # SIGTERM with workers waiting for the descriptor lock.
    daemon = install.daemon()
    check(wait_initialised(daemon) is not None, "initialises")
    results = []

    def hammer():
        for _ in range(20):
            try:
                results.append(ask("network_node_list_get"))
            except OSError:
                results.append("refused")

    workers = [threading.Thread(target=hammer) for _ in range(8)]
    for worker in workers:
        worker.start()
    time.sleep(0.2)
    stop_checks(daemon, "stopped with workers")
    for worker in workers:
        worker.join()
    check(len(results) == 160, "every request was answered or refused")
    gateway.stop()
    install.remove()


# The simulator's profiles: the demo set (a switch, a sleeping sensor, a
# basic node) and a node that tells its class versions and identity, which
# the interview asks it for. Node id and its endpoints.
SIM_PROFILES = ["demo", "5=plus_switch"]
PROFILES = {2: [0], 3: [0], 4: [0], 5: [0]}
NODE_HOSTS = [1] + list(PROFILES)


def profile_checks(daemon):
    summary = wait_initialised(daemon)
    if not check(summary is not None, "the network of the demo profiles initialises"):
        return
    initialized = summary["parameter"]["summary_initialized"]
    check(initialized["home_id"] == SIM_HOME_ID, f"with the simulator's home id ({initialized['home_id']:#x})")
    nodes = {node["id"]: node for node in ask("network_node_list_get")["parameter"]["node_list"]}
    check(set(PROFILES) <= set(nodes), f"the node list holds every simulated node ({sorted(nodes)})")
    endpoints = {(ep["node"]["id"], ep["id"]) for ep in ask("network_node_endpoint_list_get")["parameter"]
                 ["node_endpoint_list"]}
    for node_id, eps in PROFILES.items():
        check({(node_id, ep) for ep in eps} <= endpoints, f"node {node_id} has its endpoints {eps}")
    check(nodes.get(3, {}).get("sleep_capable") == 1, "the sensor sleeps")


def part_nodes():
    net_setup(NODE_HOSTS)
    gateway = Gateway(SIM_PROFILES)
    install = Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{GATEWAY}|41231\n")
    daemon = install.daemon()
    profile_checks(daemon)
    stop_checks(daemon, "nodes")
    gateway.stop()
    install.remove()


def interview_queries(lines):
    """Frames of the node interview that reached a node's own address."""
    return [line for line in lines if " rx " in line and any(f"10.77.0.{host}:" in line for host in PROFILES)
            and any(query in line.upper() for query in ("86 13", "86 11", "72 04"))]


def part_restart():
    net_setup(NODE_HOSTS)
    gateway = Gateway(SIM_PROFILES)
    install = Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{GATEWAY}|41231\n")
    daemon = install.daemon()
    profile_checks(daemon)
    stop_checks(daemon, "first run")
    saved = [name for name in os.listdir(install.networks) if name.startswith("nif") and name.endswith(".dat")]
    check(saved == [f"nif{SIM_HOME_ID:08X}.dat"], f"the stop saved the node-information file ({saved})")
    first = interview_queries(gateway.lines)
    check(first != [], "the first run interviewed the nodes at their own addresses")
    before = len(gateway.lines)
    daemon = install.daemon()
    profile_checks(daemon)
    again = interview_queries(gateway.lines[before:])
    check(again == [], f"a restart does not interview the nodes it knows ({again[:3]})")
    stop_checks(daemon, "restarted")
    gateway.stop()
    install.remove()


# ---------------------------------------------------------------------------
# A gateway that is late or gone: the stored one checked again, a failed
# start made again, a gateway set meanwhile taking over.
# ---------------------------------------------------------------------------

GATEWAY_B = "10.77.1.1"
ABSENT = "10.77.0.9"
NOT_FOUND = "[error] Cannot find Z/IP Gateway cache entry from discovery. Z/IP Gateway not initialize.\n"
CHECK_AGAIN = "[warning] Checking the stored Z/IP gateway again in "
START_AGAIN = "[warning] Starting the network again in "
START_FAILED = "[error] Failed to initialize network\n"
CHECK_THREAD = "ANetGwCheckHdlr"


def told(lines, prefix):
    """The seconds of each "again in N s" line, in order."""
    return [int(line[len(prefix):].split()[0]) for line in lines if line.startswith(prefix)]


def summary():
    try:
        reply = ask("network_summary_get")
    except OSError:
        return None
    return reply["parameter"] if reply else None


def wait_gateway(daemon, address, timeout):
    """True once the network runs initialised on the gateway at `address`."""
    return wait_gateway_of(daemon, summary, address, timeout)


def wait_no_thread(daemon, name, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(thread == name for _, thread in daemon.threads()):
            return True
        time.sleep(0.05)
    return False


def wait_count(which, line, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if which().count(line) >= count:
            return True
        time.sleep(0.1)
    return False


def gateway_set(address):
    value = {"command": {}, "parameter": {"gateway_address": bytes(int(part) for part in address.split(".")) + bytes(12),
                                          "address_type": 1, "unsolicited_port_number": 41231,
                                          "preshared_key": None}}
    return PEER.decode(exchange(PEER.payload("test", "root_gateway_set", PEER.request_type("root_gateway_set"),
                                             value), timeout=60))


def sim_control(path, line, timeout=10.0):
    """The simulator's answer to one control line."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(path)
                sock.sendall(line.encode() + b"\n")
                return sock.makefile().readline().strip()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def part_late():
    """After a power cut the host boots first: the gateway comes 20 s after the daemon, and its network
    initialises within 40 s after that, with no request to set it."""
    net_setup([1])
    install = Install(f"{GATEWAY}|41231\n")
    began = time.monotonic()
    daemon = install.daemon()
    # Errors go to standard error, the rest to standard output.
    check(daemon.wait_lines(daemon.stderr, NOT_FOUND, timeout=30), "the stored gateway does not answer at start-up")
    answered = []
    while time.monotonic() < began + 20:
        answered.append(summary())
        time.sleep(1)
    check(all(s is not None and s["is_initialized"] == 0 for s in answered),
          "meanwhile the daemon answers, with no network")
    gateway = Gateway()
    up = time.monotonic()
    summary_reply = wait_initialised(daemon, timeout=40)
    if check(summary_reply is not None, "the network initialises within 40 s of the gateway's boot"):
        check(time.monotonic() - up < 40, f"({time.monotonic() - up:.1f} s)")
        started_checks(daemon, summary_reply)
    lines = daemon.stdout()
    check(daemon.stderr().count(NOT_FOUND) == 1, "the first failure is told once")
    pauses = told(lines, CHECK_AGAIN)
    check(pauses[:3] == [2, 4, 8] and pauses == [2, 4, 8, 16, 30][:len(pauses)],
          f"each pause that grows is told, doubling from 2 s ({pauses})")
    check("[information] Found cached gateway entry through discovery ip v4.\n" in lines,
          "the stored gateway was found by a later check")
    check(wait_no_thread(daemon, CHECK_THREAD), "and the checks have ended")
    stop_checks(daemon, "late gateway")
    gateway.stop()
    install.remove()


def part_takeover():
    """A gateway set takes over from the checks of a stored gateway and from the pause between two starts;
    a gateway that drops everything has its network once it stops dropping, with no request."""
    veth_setup([f"{GATEWAY}/24", f"{GATEWAY_B}/24"])
    install = Install(f"{ABSENT}|41231\n")
    control = os.path.join(install.root, "b.ctl")
    gateway_a = Gateway()
    gateway_b = SimGateway(SIM, GATEWAY_B, extra_args=["--loss", "100", "--control", control], discoverable=False)
    daemon = install.daemon()
    check(daemon.wait_lines(daemon.stdout, CHECK_AGAIN + "2 s\n", timeout=30), "the stored gateway is checked again")

    reply = gateway_set(GATEWAY_B)
    check(reply is not None and reply[0] == "RootResponse", f"root_gateway_set to B answers ({reply})")
    check(wait_no_thread(daemon, CHECK_THREAD), "the set ends the checks of the stored gateway at once")
    check(daemon.wait_lines(daemon.stderr, START_FAILED, timeout=60)
          and daemon.wait_lines(daemon.stdout, START_AGAIN + "5 s\n", timeout=10),
          "the start on B, which drops everything, fails and is made again after a pause")
    s = summary()
    check(s is not None and s["is_initialized"] == 0, "meanwhile no network runs")

    reply = gateway_set(GATEWAY)
    check(reply is not None and reply[0] == "RootResponse", f"root_gateway_set to A answers ({reply})")
    check(wait_gateway(daemon, GATEWAY, timeout=30), "and A takes over from B's failed starts")

    failed = daemon.stderr().count(START_FAILED)
    reply = gateway_set(GATEWAY_B)
    check(reply is not None and wait_count(daemon.stderr, START_FAILED, failed + 1, timeout=60),
          "back on B the start fails again")
    check(sim_control(control, "loss 0") == "ok", "B stops dropping")
    check(wait_gateway(daemon, GATEWAY_B, timeout=40), "and its network initialises within 40 s, with no request")
    check("[information] Found cached gateway entry through discovery ip v4.\n" not in daemon.stdout(),
          "the stored gateway was never taken")
    stop_checks(daemon, "takeover")
    gateway_a.stop()
    gateway_b.stop()
    install.remove()


def signal_checks(daemon, what):
    rc, took = daemon.stop(signal.SIGTERM, timeout=30)
    check(rc == 0 and took < 3, f"{what}: SIGTERM ends it at once with status 0 ({rc}, {took:.1f} s)")
    check(not any(line.startswith(("==", "WARNING: ThreadSanitizer")) or "runtime error:" in line
                  for line in daemon.stderr()), f"{what}: no sanitizer report")


def part_signal():
    """SIGTERM during the pause before a check of the stored gateway, and during the pause before a start
    made again, ends the daemon at once."""
    net_setup([1])
    install = Install(f"{ABSENT}|41231\n")
    daemon = install.daemon()
    check(daemon.wait_lines(daemon.stdout, CHECK_AGAIN + "8 s\n", timeout=60), "the checks' pause grows to 8 s")
    signal_checks(daemon, "during the 8 s pause of the checks")

    gateway = Gateway(extra_args=["--loss", "100"])
    with open(install.zip_server, "w") as out:
        out.write(f"{GATEWAY}|41231\n")
    daemon = install.daemon()
    check(daemon.wait_lines(daemon.stdout, START_AGAIN + "5 s\n", timeout=60),
          "a start on a gateway that drops everything fails and waits to be made again")
    signal_checks(daemon, "during the pause between two starts")
    gateway.stop()
    install.remove()


def main():
    part = {"stored": part_stored, "discover": part_discover, "stop": part_stop,
            "nodes": part_nodes, "restart": part_restart, "late": part_late, "takeover": part_takeover,
            "signal": part_signal}[PART]
    result = part()
    if result == SKIP:
        return SKIP
    print(f"{checks.failures} failure(s)")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
