#!/usr/bin/python3
"""The firmware update messages of the real kestrund, spoken by python3-avro
on its socket, against a simulated switch whose firmware can be updated
(node 2: manufacturer 0x0086, firmware 1, fragments of 40 bytes, a restart
of 2 s after a good image). The information get tells where firmware files
are kept; an Intel HEX file placed there updates the switch, and the update
list follows it to the restart. Refused requests close without a reply and
send the switch nothing.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`), set up as the network tests set theirs up.

Usage: iface_firmware_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import os
import re
import signal
import sys

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import PEER, Case, check, conforms, poll, received, refused, response_type, round_trip

SWITCH, FIRMWARE, BINARY_SWITCH = 2, 0x7A, 0x25
NAME = "switch.hex"
# The image the file holds, 90 bytes: three fragments of 40 bytes or less.
IMAGE = bytes((i * 29 + 5) & 0xFF for i in range(90))


def intel_hex(image):
    """An Intel HEX text of `image` from address 0: 16-byte records, then the end record."""
    def record(kind, address, data):
        raw = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
        return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"
    return "".join(record(0, at, image[at:at + 16]) for at in range(0, len(image), 16)) + record(1, 0, b"")


def update(vid=0x86, target=0, fw_id=1, hw=0, name=NAME):
    return {"manufacturer_id": vid, "firmware_target": target, "firmware_id": fw_id, "hardware_version": hw,
            "firmware_file_name": name}


def meta_data(p):
    """An expectation: the switch's meta data, and a directory that exists."""
    return (p["utime"] != 0 and p["manufacturer_id"] == 0x86 and p["firmware_0_id"] == 1
            and p["firmware_0_checksum"] == 0 and p["is_firmware_upgradable"] == 0xFF
            and p["max_fragment_size"] == 40 and p["is_fixed_frgament_size"] == 0
            and p["hardware_version_valid"] == 0 and p["firmware_n_id_list"] == []
            and os.path.isabs(p["firmware_directory_location"]) and os.path.isdir(p["firmware_directory_location"]))


def entries(*want):
    """An expectation: the update list holds these (vid, target, id) in this order, each with its request time."""
    return lambda p: [(e["manufacturer_id"], e["firmware_target"], e["firmware_id"])
                      for e in p["update_status_list"]] == list(want) \
        and all(e["update_request_time"] != 0 for e in p["update_status_list"])


def accepted(p):
    """An expectation: the one update, which the switch took."""
    return entries((0x86, 0, 1))(p) and p["update_status_list"][0]["update_request_status"] == 0xFF \
        and p["update_status_list"][0]["update_request_status_utime"] != 0


def restarted(p):
    """An expectation: the one update done, the switch back after the 2 s it announced."""
    if not entries((0x86, 0, 1))(p):
        return False
    e = p["update_status_list"][0]
    return (e["update_completion_status"] == 0xFF and e["wait_time"] == 2 and e["wait_time_is_valid"] == 1
            and e["target_restart_status"] == 0
            and 0 < e["update_request_status_utime"] <= e["update_completion_status_utime"]
            <= e["target_restart_status_utime"])


FRAGMENT_RX = re.compile(rf" rx 10\.77\.0\.{SWITCH}:\d+ <- .* cmd 7A 06 ")
# Every update on the interface, read passively: ids of -1 are "any", and
# nothing is started.
LISTED = update(-1, -1, -1, -1, "")
MARKERS = {(SWITCH, FIRMWARE): ("interface_firmware_info_get", None, "7A 01")}
UPDATE = "interface_firmware_update_request_get"
REFUSED = [
    (UPDATE, SWITCH, FIRMWARE, update(name="../x"), "the name ../x"),
    (UPDATE, SWITCH, FIRMWARE, update(name="a/../../x"), "a name that climbs back out"),
    (UPDATE, SWITCH, FIRMWARE, update(name=".."), "the name .."),
    # Cut at its NUL, the name would be the file that is there.
    (UPDATE, SWITCH, FIRMWARE, update(name=NAME + "\0"), "a name that ends in a NUL"),
    (UPDATE, SWITCH, FIRMWARE, update(name=NAME + "\0/../../x"), "a name with a NUL before a way out"),
    (UPDATE, SWITCH, FIRMWARE, update(name=""), "an empty name"),
    (UPDATE, SWITCH, FIRMWARE, update(name="missing.hex"), "a file the folder lacks"),
    (UPDATE, SWITCH, FIRMWARE, update(vid=65536), "manufacturer id 65536"),
    (UPDATE, SWITCH, FIRMWARE, update(vid=-1), "an update of any manufacturer"),
    (UPDATE, SWITCH, FIRMWARE, update(target=256), "firmware target 256"),
    (UPDATE, SWITCH, FIRMWARE, update(fw_id=65536), "firmware id 65536"),
    (UPDATE, SWITCH, FIRMWARE, update(hw=256), "hardware version 256"),
    (UPDATE, SWITCH, FIRMWARE, update(hw=-2), "hardware version -2"),
]


def wrong_interface(gateway):
    """Both messages at the switch's Binary Switch interface: no reply, and
    the next information get is the first firmware command the switch sees."""
    start = len(gateway.lines)
    for name, parameter in (("interface_firmware_info_get", None), (UPDATE, update())):
        raw = support.send(name, SWITCH, BINARY_SWITCH, parameter)
        check(raw == b"", f"{name} at the binary switch interface closes without a reply ({raw!r})")
    reply = PEER.decode(support.send("interface_firmware_info_get", SWITCH, FIRMWARE))
    check(reply is not None and reply[0] == response_type("interface_firmware_info_get"),
          f"  and the information get answers afterwards ({reply})")
    firmware = poll(lambda: [cmd for _, cmd in support.node_commands(gateway, SWITCH, start) if cmd.startswith("7A")]
                    or None)
    check(firmware is not None and firmware[0].startswith("7A 01"),
          f"  and the switch received no firmware command before it ({firmware})")


def run(gateway):
    reply = PEER.decode(support.send("interface_firmware_info_get", SWITCH, FIRMWARE))
    schema = PEER.branches[response_type("interface_firmware_info_get")][1]
    ok = reply is not None and conforms(schema, reply[1]) and meta_data(reply[1]["parameter"])
    check(ok, f"the information get answers the meta data and the data directory ({reply})")
    check(received(gateway, SWITCH, "7A 01"), "  and the switch was asked for it")
    if not ok:
        return
    # Where the daemon says its data lies, resolved: the file goes into its
    # firmwares folder, and a file beside the folder makes ../x a name that
    # would otherwise be found.
    var = reply[1]["parameter"]["firmware_directory_location"]
    check(var == os.path.realpath(var), f"  the directory is given resolved ({var})")
    os.makedirs(os.path.join(var, "firmwares"), exist_ok=True)
    for path in (os.path.join(var, "firmwares", NAME), os.path.join(var, "x")):
        with open(path, "w") as out:
            out.write(intel_hex(IMAGE))

    round_trip(gateway, Case(UPDATE, SWITCH, FIRMWARE, LISTED, "no update yet, read passively",
                             lambda p: p["update_status_list"] == [], None, True))
    round_trip(gateway, Case(UPDATE, SWITCH, FIRMWARE, update(), "the switch's acceptance", accepted,
                             "7A 03 00 86 00 01"))
    round_trip(gateway, Case(UPDATE, SWITCH, FIRMWARE, LISTED, "its completion and the restart", restarted,
                             None, True))
    # The image as the switch took it, fragment by fragment (a fragment sent
    # again counts once), without the CRC of each.
    fragments = {}
    for line in list(gateway.lines):
        if not FRAGMENT_RX.search(line):
            continue
        # The log shows the start of a command only: the whole Z/IP packet
        # stands between the first two bars, the command after its header
        # and the header extension the flags announce.
        packet = bytes.fromhex(line.split("|")[1].replace(" ", ""))
        raw = packet[7 + (packet[7] if packet[3] & 0x80 else 0):]
        if raw[:2] == b"\x7a\x06" and len(raw) >= 6:
            fragments[(raw[2] << 8 | raw[3]) & 0x7FFF] = raw[4:-2]
    took = b"".join(fragments[n] for n in sorted(fragments))
    check(took == IMAGE, f"the switch received the file's image ({took.hex()})")

    for refusal in REFUSED:
        refused(gateway, MARKERS, *refusal)
    wrong_interface(gateway)
    round_trip(gateway, Case(UPDATE, SWITCH, FIRMWARE, LISTED, "still the one update after the refusals",
                             restarted, None, True))


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(support.run_family("the updatable switch", range(1, 3), [f"{SWITCH}=fw_switch"], run))
