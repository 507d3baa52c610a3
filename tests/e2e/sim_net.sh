# Shell functions (sourced) that give kestrund a simulated gateway it can
# confirm by discovery, for a test or the demo. Discovery does not probe from
# 127.0.0.1, so this runs inside a network namespace of the caller's own
# (unshare -n) and gives it a veth link with addresses of its own.
#
#   sim_net_setup [address/prefix...]   sets sim_gateway (10.77.0.1); the
#                                       addresses are added beside .1 to .4
#   sim_start <work dir> <zipgw-sim> <src> [sim args...]   sets sim_pid
#   sim_stop
#   sim_control <socket> <line>         one command on the simulator's control
#                                       channel (started with --control
#                                       <socket>; see sim/sim_control.h): prints
#                                       the answer line, fails unless it is "ok"
#   sim_control_ok <socket> <line>      the same for check: "ok" or "bad"
#
# and, for the tests, what the nodes received and sent by the simulator's
# log (sim_log, set by sim_start):
#
#   log_mark                            the log's length before a request
#   node_frames <mark> <node> <hex>     the node's received frames with that
#                                       command after the mark
#   node_got, node_sent <mark> <node> <hex>   "ok" once the node received
#                                       (sent) it, "bad" after 60 s
#   node_not_got <mark> <node> <hex>    "ok" while it received none of it
#   rx_lines <mark> <node> <hex>        the log's line numbers after the mark
#                                       where the node received it
#   set_reaches <what> <name> <path> <form> <node> <hex> <what the node got>
#                                       a set that answers 200 without a
#                                       document and reaches the node
#
# and the start the whole-system tests share (see below): sim_hosts_upto,
# sim_test_begin, sim_system_start.
#
# The simulator plays the gateway at sim_gateway and its nodes at .2, .3, ...
# of the same /24; a small responder answers the discovery broadcast for it.
# Source web_stack.sh first (stop_pid).

sim_gateway=
sim_pid=
sim_log=
sim_responder_pid=

sim_net_setup() {
  ip link set lo up
  ip link add zwd0 type veth peer name zwd1
  ip link set zwd1 up
  local host
  for host in 1 2 3 4; do ip addr add "10.77.0.$host/24" dev zwd0; done
  for host in "$@"; do ip addr add "$host" dev zwd0; done
  ip link set zwd0 up
  sim_gateway=10.77.0.1
}

sim_start() {
  local work=$1 sim=$2 src=$3; shift 3
  sim_log=$work/sim.log
  "$sim" --address "$sim_gateway" "$@" > "$sim_log" 2>&1 < /dev/null &
  sim_pid=$!
  rm -f "$work/responder.in"
  mkfifo "$work/responder.in"
  python3 "$src/tests/daemon/net_gateway_responder.py" "$sim_gateway" \
    < "$work/responder.in" > "$work/responder.out" &
  sim_responder_pid=$!
  # The responder ends at the end of its standard input: fd 8 holds it open.
  exec 8> "$work/responder.in"
  local _
  for _ in $(seq 100); do
    grep -q ready "$work/responder.out" 2>/dev/null && return 0
    kill -0 "$sim_responder_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the discovery responder did not come up" >&2
  return 1
}

sim_stop() {
  exec 8>&- || true
  [ -z "$sim_responder_pid" ] || wait "$sim_responder_pid" 2>/dev/null || true
  sim_responder_pid=
  stop_pid "$sim_pid"
  sim_pid=
}

sim_control() {
  # The channel may not listen yet right after sim_start: connects are
  # retried for a while.
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
path, line = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 30
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        break
    except OSError:
        s.close()
        if time.monotonic() > deadline:
            sys.exit("no control channel at " + path)
        time.sleep(0.1)
s.settimeout(30)
s.sendall(line.encode() + b"\n")
answer = b""
while b"\n" not in answer:
    chunk = s.recv(4096)
    if not chunk:
        break
    answer += chunk
text = answer.split(b"\n")[0].decode(errors="replace")
print(text)
sys.exit(0 if text == "ok" or text.startswith("ok ") else 1)
PY
}

sim_control_ok() {
  local answer
  if answer=$(sim_control "$1" "$2"); then echo ok; else echo "$answer" >&2; echo bad; fi
}

log_mark() { wc -l < "$sim_log"; }
node_frames() {
  tail -n +"$(( $1 + 1 ))" "$sim_log" | grep -E " rx 10\.77\.0\.$2:" | grep -E " cmd $3( |\$)" || true
}
node_got() {
  local until=$(( $(date +%s) + 60 ))
  while [ -z "$(node_frames "$@")" ]; do
    [ "$(date +%s)" -lt "$until" ] || { echo "  node $2 did not receive $3" >&2; echo bad; return; }
    sleep 0.2
  done
  echo ok
}
node_sent() {
  local until=$(( $(date +%s) + 60 ))
  until tail -n +"$(( $1 + 1 ))" "$sim_log" | grep -E " tx 10\.77\.0\.$2:" | grep -E " cmd $3( |\$)" > /dev/null; do
    [ "$(date +%s)" -lt "$until" ] || { echo "  node $2 did not send $3" >&2; echo bad; return; }
    sleep 0.1
  done
  echo ok
}
node_not_got() {
  [ -z "$(node_frames "$@")" ] && echo ok || { echo "  node $2 received $3" >&2; echo bad; }
}
rx_lines() { # mark node hex
  tail -n +"$(( $1 + 1 ))" "$sim_log" | grep -nE " rx 10\.77\.0\.$2:.* cmd $3( |\$)" | sed 's/:.*//' || true
}
# Leaves the log's mark from before the set in $mark; asks with $cookie.
set_reaches() { # what name path form node hex what-the-node-received
  mark=$(log_mark)
  web_get "$2" "$3" "${cookie[@]}" --data-binary "$4"
  check "$1: 200 without a document" "$(set_ok)"
  check "$7" "$(node_got "$mark" "$5" "$6")"
}

# The addresses beside .1 to .4 of nodes .5 up to .<last> (the full network
# has nodes up to .11), for sim_net_setup.
sim_hosts_upto() { # last
  local host
  for host in $(seq 5 "$1"); do echo "10.77.0.$host/24"; done
}
# The start every whole-system test against the simulator shares, once in
# its namespace (web_netns_enter): sim_net_setup with the addresses given,
# the work folder <build>/e2e-<name>.XXXXXX in $work, which web_test_cleanup
# removes at exit, and the path of the simulator's control channel in $ctl.
sim_test_begin() { # build name [address/prefix...]
  local build=$1 name=$2; shift 2
  sim_net_setup "$@"
  gateway=$sim_gateway
  work=$(mktemp -d "$build/e2e-$name.XXXXXX")
  ctl=$work/sim.ctl
  trap 'web_test_cleanup "$work"' EXIT
}
# The simulator started with [sim args...], kestrund on it and trellan behind
# nginx; then the network's path in $net, the session's cookie (curl
# arguments) in $cookie, and the check that the network initialises.
sim_system_start() { # src build work [sim args...]
  local src=$1 build=$2 work=$3; shift 3
  sim_start "$work" "$build/sim/zipgw-sim" "$src" "$@"
  web_system_start "$src" "$build" "$work" "$sim_gateway"
  net=/zwave/networks/01-02-03-04-05-06-07-08
  cookie=(-b "PHPSESSID=$session")
  ok_if poll_until 60 info "$net/zw_info" ' init="1"' "${cookie[@]}"
  check "the network initialises" "$(result)"
}
