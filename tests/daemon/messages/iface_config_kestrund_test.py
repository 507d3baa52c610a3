#!/usr/bin/python3
"""The central scene and configuration messages of the real kestrund, spoken
by python3-avro on its socket, against the gateway simulator's wall remote
(node 2: three scene buttons with key attributes of their own, configuration
parameter 3 of two bytes). The simulator's control channel makes the remote
press a key, report another parameter and hold its answers.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: iface_config_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import signal
import sys
import threading
import time

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import PEER, Case, bare, check, node_commands, poll, received, refused, round_trip

REMOTE = 2
CENTRAL_SCENE, CONFIGURATION = 0x5B, 0x70
CONTROL = support.control_path("config")


def config_set(number, value=(), size=None, default=0):
    return {"parameternumber": number, "default": default, "size": len(value) if size is None else size,
            "configvalue_array": list(value)}


def parameters(*want):
    """An expectation: exactly these (number, size, value bytes), each with a report time."""
    return lambda p: [(e["parameternumber"], e["size"], e["configvalue_array"])
                      for e in p["configuration_param_value_list"]] == list(want) \
        and all(e["utime"] != 0 for e in p["configuration_param_value_list"])


def scenes(count, same, *want):
    return lambda p: p["utime"] != 0 and p["scene_count"] == count and p["same_key_attribute"] == same and \
        [(e["scene_number"], e["supported_key_attributes"]) for e in p["scene_ka_list"]] == list(want)


def notified(utime, sequence, key, scene):
    return lambda p: (p["utime"] != 0) == utime and (p["sequence_number"], p["key_attribute"],
                                                     p["scene_number"]) == (sequence, key, scene)


ROUND_TRIPS = [
    Case("interface_central_scene_supported_get", REMOTE, CENTRAL_SCENE, None,
         "three scenes, each with its key attributes",
         scenes(3, 0, (1, [0, 1, 2]), (2, [0]), (3, [0, 3, 4]))),
    Case("interface_central_scene_get", REMOTE, CENTRAL_SCENE, None, "nothing pressed yet",
         notified(False, 0, 0, 0)),
    # 1000 in two bytes.
    Case("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (0x03, 0xE8)), "1000 in 2 bytes", bare,
         "70 04 03 02 03 E8"),
    Case("interface_configuration_get", REMOTE, CONFIGURATION, {"parameternumber": 3}, "1000",
         parameters((3, 2, [0x03, 0xE8])), "70 05 03"),
    Case("interface_configuration_get", REMOTE, CONFIGURATION, {"parameternumber": 3}, "the same, read passively",
         parameters((3, 2, [0x03, 0xE8])), None, True),
    # A value longer than its size: its first `size` bytes are sent.
    Case("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (0x07, 0xE8, 1000), size=1),
         "the first byte of a longer value", bare, "70 04 03 01 07"),
    # The device's default: the flag with size 4, whatever the request's size and value.
    Case("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (1, 2, 3), default=1),
         "the device's default", bare, "70 04 03 84 00 00 00 00"),
]

# Each closes without a reply, and nothing reaches the remote before the
# marker's Get.
MARKERS = {(REMOTE, CONFIGURATION): ("interface_configuration_get", {"parameternumber": 3}, "70 05 03")}
REFUSED = [
    ("interface_configuration_get", REMOTE, CONFIGURATION, {"parameternumber": 300}, "a get of parameter 300"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(300, (5,)), "a set of parameter 300"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (5,), default=2), "default 2"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (1, 2, 3, 4), size=-252), "size -252"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (0xE8,), size=2),
     "a value shorter than its size"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (1000,)), "a value byte of 1000"),
    ("interface_configuration_set", REMOTE, CONFIGURATION, config_set(3, (1, 2, 3)),
     "size 3, which the library refuses"),
]


def control(lines):
    return support.control(CONTROL, lines)


def stored(number):
    reply = PEER.decode(support.send("interface_configuration_get", REMOTE, CONFIGURATION,
                                     {"parameternumber": number}, passive=True))
    return reply[1]["parameter"]["configuration_param_value_list"] if reply else None


def get_waits_for_its_parameter(gateway):
    """A get of parameter 3 waits through a pushed report of parameter 4 and
    ends with the remote's answer for 3."""
    start = len(gateway.lines)
    check(control([f"hold {REMOTE}"]) == ["ok"], "the remote holds its answers")
    result = []
    asking = threading.Thread(target=lambda: result.append(
        PEER.decode(support.send("interface_configuration_get", REMOTE, CONFIGURATION, {"parameternumber": 3}))))
    asking.start()
    check(poll(lambda: received(gateway, REMOTE, "70 05 03", start)) is not None, "  the remote is asked for 3")
    check(control([f"send {REMOTE} 70 06 04 01 07"]) == ["ok"], "  the remote reports parameter 4")
    check(poll(lambda: (stored(4) or [{}])[0].get("configvalue_array") == [7]) is not None,
          "  which the daemon stores")
    check(asking.is_alive(), "  and the get of 3 still waits")
    check(control([f"release {REMOTE}"]) == ["ok"], "  the remote answers")
    asking.join(support.CLOSE_WAIT + 10)
    reply = result[0] if result else None
    listed = reply and reply[1]["parameter"]["configuration_param_value_list"]
    check(bool(listed) and [(e["parameternumber"], e["size"]) for e in listed] == [(3, 4)],
          f"  and the get answers parameter 3 alone, at its default of 4 bytes ({reply})")


def scene_get_answers_the_last_press(gateway):
    start = len(gateway.lines)
    # Scene 3 pressed twice (key attribute 3), then scene 1 held (2).
    check(control([f"send {REMOTE} 5B 03 21 03 03"]) == ["ok"], "the remote's scene 3 is pressed twice")
    got = poll(lambda: (lambda r: r if r and r[1]["parameter"]["sequence_number"] == 0x21 else None)(
        PEER.decode(support.send("interface_central_scene_get", REMOTE, CENTRAL_SCENE))))
    check(got is not None and notified(True, 0x21, 3, 3)(got[1]["parameter"]), f"  a scene get answers it ({got})")
    check(control([f"send {REMOTE} 5B 03 22 02 01"]) == ["ok"], "the remote's scene 1 is held")
    got = poll(lambda: (lambda r: r if r and r[1]["parameter"]["sequence_number"] == 0x22 else None)(
        PEER.decode(support.send("interface_central_scene_get", REMOTE, CENTRAL_SCENE))))
    check(got is not None and notified(True, 0x22, 2, 1)(got[1]["parameter"]), f"  a scene get answers it ({got})")
    asked = [cmd for _, cmd in node_commands(gateway, REMOTE, start)]
    check(asked == [], f"  and the scene gets asked the remote nothing ({asked})")


def run(gateway):
    for case in ROUND_TRIPS:
        round_trip(gateway, case)
    scene_get_answers_the_last_press(gateway)
    for refusal in REFUSED:
        refused(gateway, MARKERS, *refusal)
    get_waits_for_its_parameter(gateway)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(support.run_family("the wall remote", range(1, 3), [f"{REMOTE}=scene_remote"], run,
                                extra_args=("--control", CONTROL)))
