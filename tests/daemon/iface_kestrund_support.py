"""What the interface-family tests of the real kestrund share: requests by
python3-avro on its socket, expectations on the replies, the commands that
the simulated nodes received, and one whole-system run per family test.

A family test imports it before anything else: it takes the programs from
the command line (KESTRUND ZIPGW_SIM ZWAVE_AVSC), as the network tests'
set-up does. Each test runs in a network namespace of its own (the caller
starts it under `unshare -n`).
"""
import collections
import os
import re
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
KESTRUND, SIM, AVSC = sys.argv[1:4]
# The network tests' set-up, imported: they read their arguments at import.
sys.argv = [sys.argv[0], KESTRUND, SIM, AVSC, "nodes"]
import net_kestrund_test as net  # noqa: E402
from core_kestrund import exchange  # noqa: E402

check = net.check
PEER = net.PEER
# The daemon closes at once on a refused request and within its report wait
# (11 s) on a get; sanitizer builds under load take longer.
CLOSE_WAIT = 40
DEADLINE = 60.0


def ifd(node, cls, ep=0):
    """The interface descriptor the web side names an interface by."""
    return cls << 16 | (ep + 1) << 8 | node


def network_send(name, parameter=None):
    """A network-level request (scenes, security scenes); the decoded reply's
    parameter (None when the daemon closed without one)."""
    record = {"command": {"network": {"id": net.FIXED_ID}, "utime": 0}}
    if parameter is not None:
        record["parameter"] = parameter
    reply = PEER.decode(exchange(PEER.payload("test", name, PEER.request_type(name), record), timeout=CLOSE_WAIT))
    return reply[1].get("parameter", {}) if reply else None


def control_path(what):
    """Where the simulator's control channel of a test of `what` listens."""
    return os.path.join(tempfile.mkdtemp(prefix=f"kestrund_{what}_"), "sim.ctl")


def control(path, lines):
    """Each line on the simulator's control channel at `path`, in one
    connection; the answers. The channel may not listen yet right after the
    simulator starts: connects are retried for a while."""
    deadline = time.monotonic() + 30
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            break
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    answers = []
    with s:
        s.settimeout(30)
        reader = s.makefile("rb")
        for line in lines:
            s.sendall(line.encode() + b"\n")
            answers.append(reader.readline().decode().strip())
    return answers


def response_type(name):
    entry = next(field.type for field in PEER.messages.fields if field.name == name)
    return next(field.type.name for field in entry.fields if field.name == "response")


def command(node, cls, passive=False):
    return {"interface": {"endpoint": {"node": {"network": {"id": net.FIXED_ID}, "id": node}, "id": 0}, "id": cls},
            "passive": passive}


def send(name, node, cls, parameter=None, passive=False):
    """What the daemon sent back before it closed (None: it did not close in time)."""
    record = {"command": command(node, cls, passive)}
    if parameter is not None:
        record["parameter"] = parameter
    return exchange(PEER.payload("test", name, PEER.request_type(name), record), timeout=CLOSE_WAIT)


def poll(fn, timeout=DEADLINE):
    """The first true result of fn(), or None at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = fn()
        if got:
            return got
        time.sleep(0.3)
    return None


def conforms(schema, value):
    """Whether value is what python3-avro makes of a datum of the schema: a
    dict of exactly the record's fields, lists for arrays, bytes of the
    fixed size."""
    kind = schema.type
    if kind in ("record", "error"):
        return (isinstance(value, dict) and set(value) == {field.name for field in schema.fields}
                and all(conforms(field.type, value[field.name]) for field in schema.fields))
    if kind == "array":
        return isinstance(value, list) and all(conforms(schema.items, item) for item in value)
    if kind == "fixed":
        return isinstance(value, bytes) and len(value) == schema.size
    if kind == "union":
        return any(conforms(branch, value) for branch in schema.schemas)
    if kind in ("int", "long"):
        return isinstance(value, int) and not isinstance(value, bool)
    simple = {"boolean": bool, "string": str, "bytes": bytes, "null": type(None)}
    return kind not in simple or isinstance(value, simple[kind])


# The node's own commands as the simulator logs them: "rx <node address> <-
# ... cmd 26 02 [ack]".
NODE_RX = re.compile(r" rx 10\.77\.0\.(\d+):\d+ <- .* cmd ((?:[0-9A-F]{2} ?)+)")


def node_commands(gateway, host, start=0):
    """(line index, command hex) of each command that reached node `host` from line `start` on."""
    got = []
    for index, line in enumerate(list(gateway.lines)[start:], start):
        match = NODE_RX.search(line)
        if match and int(match.group(1)) == host:
            got.append((index, match.group(2).strip()))
    return got


def received(gateway, host, hex_text, start=0):
    return any(cmd.startswith(hex_text) for _, cmd in node_commands(gateway, host, start))


def readings(field, **want):
    """An expectation: a non-empty list in `field` whose every item has utime != 0 and the wanted values."""
    return lambda p: p[field] != [] and all(item["utime"] != 0 and all(item[k] == v for k, v in want.items())
                                            for item in p[field])


def reported(**want):
    """An expectation: a report time and the wanted values."""
    return lambda p: p["utime"] != 0 and all(p[k] == v for k, v in want.items())


def bare(p):
    """An expectation: the reply has no parameter."""
    return p is None


# A message, where it goes, what it carries and what its reply must hold.
# `frame`: the command the node must have received; `passive`: read the
# daemon's stored state only.
Case = collections.namedtuple("Case", "name node cls parameter what expect frame passive", defaults=(None, False))


def round_trip(gateway, case):
    expected = response_type(case.name)
    schema = PEER.branches[expected][1]
    start = len(gateway.lines)
    last = []

    def attempt():
        reply = PEER.decode(send(case.name, case.node, case.cls, case.parameter, case.passive))
        last[:] = [reply]
        # The reply names the interface asked; `passive` it leaves at its default.
        return (reply is not None and reply[0] == expected and conforms(schema, reply[1])
                and reply[1]["command"]["interface"] == command(case.node, case.cls)["interface"]
                and case.expect(reply[1].get("parameter")))

    ok = poll(attempt)
    shown = f"({case.parameter})" if case.parameter is not None else ""
    check(ok is not None, f"{case.name}{shown} at {case.node}/{case.cls:#04x} answers {expected}, its fields as "
          f"the record reads, with {case.what} ({last and last[0]})")
    if case.frame:
        check(poll(lambda: received(gateway, case.node, case.frame, start)) is not None,
              f"  and node {case.node} received {case.frame}")


def refused(gateway, markers, name, node, cls, parameter, why):
    """The request closes without a reply and sends nothing: `markers` maps
    (node, class) to a get (message, parameter, its command) that the node
    answers, whose command must be the first one the node receives."""
    start = len(gateway.lines)
    raw = send(name, node, cls, parameter)
    check(raw == b"", f"{why}: {name}({parameter if len(str(parameter)) < 60 else '...'}) at {node}/{cls:#04x} "
          f"closes without a reply ({raw!r})")
    marker, marker_parameter, marker_frame = markers[(node, cls)]
    again = PEER.decode(send(marker, node, cls, marker_parameter))
    check(again is not None and again[0] == response_type(marker), f"  and {marker} answers afterwards ({again})")
    # The marker's command reaches the node after anything the refused
    # request might have sent: nothing may come before it.
    seen = poll(lambda: (lambda got: got if any(cmd.startswith(marker_frame) for _, cmd in got) else None)(
        node_commands(gateway, node, start)))
    check(seen is not None and seen[0][1].startswith(marker_frame),
          f"  and node {node} received nothing before {marker_frame} ({seen})")


def run_family(what, hosts, profiles, body, extra_args=(), restarts=False, stopping="devices"):
    """Starts the simulator with `profiles` on the addresses of `hosts`, and
    kestrund on it; once the network is initialised, body(gateway) runs, or
    with `restarts` body(gateway, restart): restart() stops kestrund (its
    stop checked as `stopping`'s) and starts it again on the same install,
    and answers whether the network initialises again. Answers the
    process's exit status."""
    net.net_setup(hosts)
    gateway = net.Gateway(profiles, extra_args)
    install = net.Install()
    with open(install.zip_server, "w") as out:
        out.write(f"{net.GATEWAY}|41231\n")
    daemon = install.daemon()

    def restart():
        nonlocal daemon
        net.stop_checks(daemon, stopping)
        daemon = install.daemon()
        return check(net.wait_initialised(daemon, timeout=120) is not None, "the network starts again")

    try:
        if check(net.wait_initialised(daemon, timeout=120) is not None, f"the network of {what} initialises"):
            if restarts:
                body(gateway, restart)
            else:
                body(gateway)
    finally:
        net.stop_checks(daemon, stopping)
        gateway.stop()
        install.remove()
    print(f"{net.checks.failures} failure(s)")
    return 1 if net.checks.failures else 0
