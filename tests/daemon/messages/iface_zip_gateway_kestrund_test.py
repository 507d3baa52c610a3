#!/usr/bin/python3
"""The gateway's own interfaces (Z/IP Gateway 0x5F, Z/IP Portal 0x61) of the
real kestrund, spoken by python3-avro on its socket, against the gateway
simulator: all eight messages round-trip, the unsolicited destination comes
with our own address (IPv4-mapped: the gateway is IPv4) and port, and
values beyond their fields' widths close without a reply.

Runs in a network namespace of its own (the caller starts it under
`unshare -n`).

Usage: iface_zip_gateway_kestrund_test.py KESTRUND ZIPGW_SIM ZWAVE_AVSC
"""
import ipaddress
import os
import signal
import sys

# The family tests' set-up sits with the daemon's tests, a folder up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import iface_kestrund_support as support  # noqa: E402
from iface_kestrund_support import PEER, Case, bare, check, reported, round_trip

CONTROLLER = 1
GATEWAY, PORTAL = 0x5F, 0x61
MAPPED = bytes(10) + b"\xff\xff"


def addr(text):
    return ipaddress.ip_address(text).packed if ":" in text else MAPPED + ipaddress.ip_address(text).packed


PEER_ADDR = addr("fd00::7")
CONFIG = {"lan_ipv6_addr": addr("fd00::1"), "lan_ipv6_prefix_len": 64, "portal_ipv6_prefix": addr("fd01:2::"),
          "portal_ipv6_prefix_len": 48, "default_gw_ipv6_addr": addr("fd00::fe"), "pan_ipv6_prefix": addr("fd02::")}


def mode_set(mode, port=0, name=b"", length=None, address=bytes(16), name_size=63):
    return {"mode": mode, "port": port, "peer_name_length": len(name) if length is None else length,
            "ipv6_address": address, "peer_name": name.ljust(name_size, b"\0")}


def own_destination(p):
    """Our own address towards the IPv4 gateway, mapped, and a port; the daemon pointed the gateway at them."""
    return (p["utime"] != 0 and p["local_ipv6_address"][:12] == MAPPED and p["local_destination_port"] > 0
            and p["unsolicited_ipv6_destination"] == p["local_ipv6_address"]
            and p["unsolicited_destination_port"] == p["local_destination_port"])


ROUND_TRIPS = [
    Case("interface_zip_gateway_unsolicited_destination_get", CONTROLLER, GATEWAY, None,
         "our own address and port", own_destination),
    Case("interface_zip_portal_configuration_status", CONTROLLER, PORTAL, None, "zeros before any set",
         lambda p: (p["utime"], p["set_time"], p["status"]) == (0, 0, 0)),
    Case("interface_zip_gateway_mode_set", CONTROLLER, GATEWAY, mode_set(2, 4123, b"a b", address=PEER_ADDR),
         "no parameter", bare),
    Case("interface_zip_gateway_mode_get", CONTROLLER, GATEWAY, None, "portal mode and its peer",
         reported(status=0, mode=2, profile_present=1, port=4123, peer_name_length=3, ipv6_address=PEER_ADDR,
                  peer_name=b"a b".ljust(63, b"\0"))),
    Case("interface_zip_gateway_mode_set", CONTROLLER, GATEWAY, mode_set(1), "no parameter", bare),
    Case("interface_zip_gateway_mode_get", CONTROLLER, GATEWAY, None, "stand-alone mode",
         reported(status=0, mode=1, profile_present=0)),
    Case("interface_zip_gateway_lock_set", CONTROLLER, GATEWAY, {"lock": 0, "show": 1}, "no parameter", bare),
    Case("interface_zip_portal_configuration_set", CONTROLLER, PORTAL, CONFIG, "no parameter", bare),
    Case("interface_zip_portal_configuration_status", CONTROLLER, PORTAL, None, "the set's status",
         lambda p: p["status"] == 0xFF and p["set_time"] != 0 and p["utime"] >= p["set_time"]),
    Case("interface_zip_portal_configuration_get", CONTROLLER, PORTAL, None, "the configuration set",
         reported(**CONFIG)),
    Case("interface_zip_portal_configuration_get", CONTROLLER, PORTAL, None, "the stored configuration",
         reported(**CONFIG), passive=True),
]

REFUSED = [
    ("interface_zip_gateway_mode_set", GATEWAY, mode_set(300), "mode 300"),
    ("interface_zip_gateway_mode_set", GATEWAY, mode_set(2, 70000, b"p", address=PEER_ADDR), "peer port 70000"),
    ("interface_zip_gateway_mode_set", GATEWAY, mode_set(2, 1, b"p", length=64, address=PEER_ADDR),
     "peer name length 64"),
    ("interface_zip_gateway_lock_set", GATEWAY, {"lock": 256, "show": 0}, "lock 256"),
    ("interface_zip_gateway_unsolicited_destination_set", GATEWAY,
     {"unsolicited_destination_port": 70000, "unsolicited_ipv6_destination": addr("fd00::5")}, "port 70000"),
    ("interface_zip_portal_configuration_set", PORTAL, dict(CONFIG, lan_ipv6_prefix_len=300), "prefix length 300"),
]


def run(gateway):
    for case in ROUND_TRIPS:
        round_trip(gateway, case)
    # The destination set back to where it was: our own address and port.
    reply = PEER.decode(support.send("interface_zip_gateway_unsolicited_destination_get", CONTROLLER, GATEWAY))
    if check(reply is not None and reply[1].get("parameter"), f"the destination reads ({reply})"):
        own = reply[1]["parameter"]
        round_trip(gateway, Case("interface_zip_gateway_unsolicited_destination_set", CONTROLLER, GATEWAY,
                                 {"unsolicited_destination_port": own["local_destination_port"],
                                  "unsolicited_ipv6_destination": own["local_ipv6_address"]}, "no parameter", bare))
    for name, cls, parameter, why in REFUSED:
        raw = support.send(name, CONTROLLER, cls, parameter)
        check(raw == b"", f"{why}: {name} closes without a reply ({raw!r})")
    # Nothing refused reached the gateway: what it holds is what was set.
    round_trip(gateway, Case("interface_zip_gateway_mode_get", CONTROLLER, GATEWAY, None, "still stand-alone",
                             reported(mode=1)))
    round_trip(gateway, Case("interface_zip_portal_configuration_get", CONTROLLER, PORTAL, None,
                             "still the configuration set", reported(**CONFIG)))


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(support.run_family("the gateway", range(1, 12), ["full"], run))
