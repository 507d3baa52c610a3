#!/usr/bin/python3
"""What large requests leave behind in the real kestrund: twenty scene saves
of nearly the largest frame the daemon takes (each scene deleted again),
spread over the RPC workers, must leave its resident memory within a few MB
of where everyday requests had it. The bound holds for the C library's own
allocator; under a sanitizer, whose allocator holds freed memory back on
purpose, the saves and deletes are still checked but the bound is not.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: scene_memory_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import signal
import sys

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from core_kestrund import FRAME_MAX  # noqa: E402
from iface_kestrund_support import PEER, check, network_send  # noqa: E402

net = support.net
SWITCH = 2
LARGE_SAVES = 20
# Resident growth allowed after the large saves: a few MB, well under what
# one worker held on to after a single such save.
RSS_SLACK_KB = 4 * 1024


def action(params, uri=""):
    return {"action": 1, "cmd": 4, "ifd": 0x25 << 16 | 1 << 8 | SWITCH, "uri": uri, "param_list": params}


def scene(name, actions):
    return {"scened": 0, "name": name, "active": 1, "scene_action_list": actions, "scene_schedule_list": [],
            "scene_event_list": []}


def large_scene(seq):
    """A scene whose save request is nearly the largest frame: every action
    holds the most parameters one may, most of them notes the daemon passes
    over, each a few small Avro values of its own."""
    note = "n" * 80
    params = [{"key": f"note{i:03d}", "value": note} for i in range(319)] + [{"key": "value", "value": "0"}]
    return scene(f"large {seq}", [action(params, uri="u" * 2000) for _ in range(32)])


def payload_size(value):
    return len(PEER.payload("test", "scene_save", PEER.request_type("scene_save"),
                            {"command": {"network": {"id": net.FIXED_ID}, "utime": 0}, "parameter": value}))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sanitized():
    """Whether kestrund was built with a sanitizer (its runtime is among the
    libraries the program needs)."""
    with open(support.KESTRUND, "rb") as program:
        image = program.read()
    return any(lib in image for lib in (b"libasan.so", b"libtsan.so"))


def everyday(rounds):
    """Small saves, reads and deletes, enough for every worker to serve a few."""
    ok = True
    for seq in range(rounds):
        saved = network_send("scene_save", scene(f"small {seq}", [action([{"key": "value", "value": "255"}])]))
        ok = ok and saved is not None and saved["desc"] > 0
        ok = ok and network_send("scene_list") is not None
        ok = ok and saved is not None and network_send("scene_del", {"scened": saved["desc"]}) == saved
    return ok


def body(daemon):
    pid = daemon.proc.pid
    size = payload_size(large_scene(LARGE_SAVES))
    check(FRAME_MAX * 9 // 10 < size <= FRAME_MAX, f"a large save's request is nearly a whole frame ({size} bytes)")
    check(everyday(40), "everyday saves, lists and deletes are answered")
    before = rss_kb(pid)
    saved_all = True
    for seq in range(LARGE_SAVES):
        saved = network_send("scene_save", large_scene(seq))
        saved_all = saved_all and saved is not None and saved["desc"] > 0
        saved_all = saved_all and saved is not None and network_send("scene_del", {"scened": saved["desc"]}) == saved
    check(saved_all, f"{LARGE_SAVES} large saves are answered, and each delete")
    check(everyday(40), "everyday requests after them are answered")
    listed = network_send("scene_list")
    check(listed is not None and listed["SceneList"] == [], f"no scene is left ({listed})")
    after = rss_kb(pid)
    grown = after - before
    if sanitized():
        print(f"skip the resident bound under a sanitizer's allocator ({before} kB, then {after} kB)")
        return
    check(grown <= RSS_SLACK_KB, f"resident memory comes back within {RSS_SLACK_KB} kB "
                                 f"({before} kB before, {after} kB after: {grown:+d} kB)")


def main():
    net.net_setup(range(1, 12))
    gateway = net.Gateway(["full"])
    install = net.Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{net.GATEWAY}|41231\n")
    daemon = install.daemon()
    try:
        if check(net.wait_initialised(daemon, timeout=120) is not None, "the network initialises"):
            body(daemon)
    finally:
        net.stop_checks(daemon, "large saves")
        gateway.stop()
        install.remove()
    print(f"{net.checks.failures} failure(s)")
    return 1 if net.checks.failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
