#!/usr/bin/python3
"""Restart of kestrund from its node-information file: the time from the
daemon's start until the network summary says it is initialised, on the
simulator's 4-node network (the gateway and the "demo" set) and on its
232-node one ("large"), in rounds that take turns. Each network is first
started once, which interviews every node and leaves the node-information
file that the restarts load. Not part of the test suite.

Usage: bench_restart.py KESTRUND ZIPGW_SIM ZWAVE_AVSC [ROUNDS]

Needs a network namespace of its own (scripts/bench runs it under
`unshare -n`): a veth pair carries the gateway's and the nodes' addresses.
"""
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "daemon"))
from core_kestrund import AvroPeer, NetInstall, SimGateway, exchange, network_request, veth_setup  # noqa: E402

KESTRUND, SIM, AVSC = sys.argv[1:4]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
os.environ["KESTRUND"] = KESTRUND
GATEWAY = "10.77.0.1"
PEER = AvroPeer(AVSC)
# The goal: the largest network restarts within this many times the small one's time.
GOAL_X = 1.5
# (name, simulator set, its node ids): the nodes live on loopback addresses,
# where the daemon's discovery, which probes from every address of a link,
# does not look; the gateway and the host keep the veth link.
NETWORKS = [("4 nodes", "demo", range(2, 5)), ("232 nodes", "large", range(2, 233))]


def initialised():
    try:
        reply = PEER.decode(exchange(PEER.payload("bench", "network_summary_get", "NetworkRequest",
                                                  network_request()), timeout=10))
    except OSError:
        return False
    return bool(reply) and reply[1]["parameter"]["is_initialized"] == 1


def start(install, timeout):
    """The daemon and its seconds until initialised (None: not in time)."""
    began = time.monotonic()
    daemon = install.daemon()
    while time.monotonic() - began < timeout and daemon.proc.poll() is None:
        if initialised():
            return daemon, time.monotonic() - began
        time.sleep(0.02)
    for line in (daemon.stdout() + daemon.stderr())[-20:]:
        print("kestrund: " + line.rstrip(), flush=True)
    return daemon, None


def run(install, profile, nodes, timeout):
    gateway = SimGateway(SIM, GATEWAY, [profile], [arg for node in nodes for arg in ("--node", f"{node}=127.0.0.{node}")])
    try:
        daemon, took = start(install, timeout)
        # SIGTERM saves the node-information file.
        rc, _ = daemon.stop(timeout=60)
        if rc != 0:
            print(f"kestrund ended with status {rc}", flush=True)
            return None
        return took
    finally:
        gateway.stop()


def main():
    veth_setup([f"10.77.0.{host}/24" for host in range(1, 5)])
    installs = {}
    for name, profile, nodes in NETWORKS:
        installs[name] = NetInstall(AVSC, "kestrund_restart_bench_", f"{GATEWAY}|41231\n")
        took = run(installs[name], profile, nodes, float(os.environ.get("ZW_BENCH_FIRST_START_S", "900")))
        if took is None:
            print(f"{name}: the first start did not initialise the network", flush=True)
            return 1
        print(f"{name}: first start (every node interviewed) {took:.2f} s", flush=True)
    times = {name: [] for name, _, _ in NETWORKS}
    print(f"{'round':>7} | " + " | ".join(f"{name:>10}" for name, _, _ in NETWORKS) + " | ratio", flush=True)
    for round_no in range(1, ROUNDS + 1):
        for name, profile, nodes in NETWORKS:
            took = run(installs[name], profile, nodes, 120)
            if took is None:
                print(f"{name}: a restart did not initialise the network", flush=True)
                return 1
            times[name].append(took)
        small, large = (times[name][-1] for name, _, _ in NETWORKS)
        print(f"{round_no:>7} | {small:9.2f}s | {large:9.2f}s | {large / small:.2f}", flush=True)
    small, large = (statistics.median(times[name]) for name, _, _ in NETWORKS)
    ratio = large / small
    print(f"{'median':>7} | {small:9.2f}s | {large:9.2f}s | {ratio:.2f}")
    print(f"goal: the 232-node restart within {GOAL_X}x the 4-node restart's time: {ratio:.2f}x "
          f"({'met' if ratio <= GOAL_X else 'missed'})", flush=True)
    for install in installs.values():
        install.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
