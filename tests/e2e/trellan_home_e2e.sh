#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: the thermostat,
# the door lock with its user codes, the garage door and the sleeping
# sensor's wake-up interval of the simulator's full network, read and driven
# as a browser does, with the simulator's control channel setting what the
# devices hold and making them report. What a device receives is read from
# the simulator's log; every XML answer must pass xmllint.
# Usage: trellan_home_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
# A network namespace of our own: the socket name and the gateway address
# are fixed, and discovery needs an interface address of its own. The full
# network has nodes up to .11.
web_netns_enter required "$0" "$@"
sim_net_setup 10.77.0.5/24 10.77.0.6/24 10.77.0.7/24 10.77.0.8/24 10.77.0.9/24 10.77.0.10/24 10.77.0.11/24
gateway=$sim_gateway
work=$(mktemp -d "$build/e2e-home.XXXXXX")
pusher=
trap '[ -z "$pusher" ] || kill "$pusher" 2>/dev/null || true; web_test_cleanup "$work"' EXIT

ctl=$work/sim.ctl
# The sensor (node 3) sleeps and wakes every 4 s: what is queued for it goes
# out at its next wake-up.
sim_start "$work" "$build/sim/zipgw-sim" "$src" --profile full --control "$ctl" --wake-every 4
control() { sim_control "$ctl" "$1" > "$work/control.out" && echo ok || { cat "$work/control.out" >&2; echo bad; }; }
web_system_start "$src" "$build" "$work" "$gateway"

net=/zwave/networks/01-02-03-04-05-06-07-08
cookie=(-b "PHPSESSID=$session")
doc='<\?xml version="1\.0"\?><zwave>'
ifd_of() { echo $(( $1 << 16 | 1 << 8 | $2 )); } # class, node: endpoint 0
mode_ifd=$(ifd_of 0x40 9)
op_ifd=$(ifd_of 0x42 9)
setp_ifd=$(ifd_of 0x43 9)
fan_ifd=$(ifd_of 0x44 9)
dlck_ifd=$(ifd_of 0x62 10)
usrcod_ifd=$(ifd_of 0x63 10)
barrier_ifd=$(ifd_of 0x66 11)
wakeup_ifd=$(ifd_of 0x84 3)
T='[1-9][0-9]*' # a report time

# The log's length before a request; node_got looks only at what follows.
log_mark() { wc -l < "$work/sim.log"; }
node_frames() { # mark node command-hex: the node's received frames with that command
  tail -n +"$(( $1 + 1 ))" "$work/sim.log" | grep -E " rx 10\.77\.0\.$2:" | grep -E " cmd $3( |\$)" || true
}
node_got() { # mark node command-hex: waits up to 60 s for the node to receive it
  local until=$(( $(date +%s) + 60 ))
  while [ -z "$(node_frames "$@")" ]; do
    [ "$(date +%s)" -lt "$until" ] || { echo "  node $2 did not receive $3" >&2; echo bad; return; }
    sleep 0.2
  done
  echo ok
}
node_sent() { # mark node command-hex: waits up to 60 s for the node to send it
  local until=$(( $(date +%s) + 60 ))
  until tail -n +"$(( $1 + 1 ))" "$work/sim.log" | grep -E " tx 10\.77\.0\.$2:" | grep -E " cmd $3( |\$)" > /dev/null; do
    [ "$(date +%s)" -lt "$until" ] || { echo "  node $2 did not send $3" >&2; echo bad; return; }
    sleep 0.1
  done
  echo ok
}
node_not_got() { # mark node command-hex: the node received none of it (so far)
  [ -z "$(node_frames "$@")" ] && echo ok || { echo "  node $2 received $3" >&2; echo bad; }
}
set_ok() { [ "$code" = 200 ] && [ -z "$body" ] && echo ok || { echo "  got $code: $body" >&2; echo bad; }; }
# The whole answer of an interface get: the older form, then the current one.
forms() { # ifd older current
  matches "$body" "$doc<intf desc=\"$1\" deprecated=\"1\">$2</intf><zwif desc=\"$1\">$3</zwif></zwave>"
}
refused() { matches "$body" "$doc<error>$1(\[[0-9]+\])?</error></zwave>"; } # the message's error text

ok_if poll_until 60 info "$net/zw_info" ' init="1"' "${cookie[@]}"
check "the network initialises" "$(result)"

# --- Thermostat (node 9): mode, fan, operating state, setpoints
check "the thermostat is switched off at the device" "$(control "set 9 40 00 0F 00 00 00")"
mark=$(log_mark)
web_get mode_set "$net/zwif_thrmo_md" "${cookie[@]}" --data-binary "cmd=4&ifd=$mode_ifd&mode=1"
check "mode set heat: 200 without a document" "$(set_ok)"
check "the thermostat received Mode Set heat" "$(node_got "$mark" 9 '40 01 01')"
ok_if poll_until 60 mode_get "$net/zwif_thrmo_md" "<thrmo_md  utime=\"$T\" mode=\"1\" />" "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$mode_ifd"
check "a following mode get answers heat" "$(result)"
check "mode get: both forms" \
  "$(forms "$mode_ifd" "<thrmo_mode  update=\"$T\" mode=\"1\" />" "<thrmo_md  utime=\"$T\" mode=\"1\" />")"
check "mode get: well-formed" "$(xml_ok "$body")"
web_get mode_sup "$net/zwif_thrmo_md" "${cookie[@]}" --data-binary "cmd=5&ifd=$mode_ifd"
check "supported modes: off, heat, cool and auto, in both forms" \
  "$(forms "$mode_ifd" "<sup_thrmo_mode  update=\"$T\" list=\"0,1,2,3,\" />" \
    "<thrmo_md_sup  utime=\"$T\" list=\"0,1,2,3,\" />")"
check "supported modes: well-formed" "$(xml_ok "$body")"

mark=$(log_mark)
web_get fan_set "$net/zwif_thrmo_fan_md" "${cookie[@]}" --data-binary "cmd=4&ifd=$fan_ifd&mode=1"
check "fan mode set low: 200 without a document" "$(set_ok)"
check "the thermostat received Fan Mode Set low" "$(node_got "$mark" 9 '44 01 01')"
ok_if poll_until 60 fan_get "$net/zwif_thrmo_fan_md" "<thrmo_fan_md  utime=\"$T\" mode=\"1\" off=\"0\" />" \
  "${cookie[@]}" --data-binary "cmd=2&ifd=$fan_ifd"
check "a following fan mode get answers low, not off" "$(result)"
check "fan mode get: both forms" \
  "$(forms "$fan_ifd" "<thrmo_fan_mode  update=\"$T\" mode=\"1\" off=\"0\" />" \
    "<thrmo_fan_md  utime=\"$T\" mode=\"1\" off=\"0\" />")"
check "fan mode get: well-formed" "$(xml_ok "$body")"

ok_if poll_until 60 op_get "$net/zwif_thrmo_op_sta" "<thrmo_op_sta utime=\"$T\" state=\"1\" />" "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$op_ifd"
check "the operating state reads heating" "$(result)"
check "operating state: both forms" \
  "$(forms "$op_ifd" "<thrmo_op_state update=\"$T\" state=\"1\" />" "<thrmo_op_sta utime=\"$T\" state=\"1\" />")"
check "operating state: well-formed" "$(xml_ok "$body")"

# 21.5 degrees Celsius: 215 tenths in two bytes.
mark=$(log_mark)
web_get setp_set "$net/zwif_thrmo_setp" "${cookie[@]}" \
  --data-binary "cmd=4&ifd=$setp_ifd&type=1&value=215&precision=1&unit=0"
check "heating setpoint set 21.5: 200 without a document" "$(set_ok)"
check "the thermostat received it with precision 1, scale 0, size 2" "$(node_got "$mark" 9 '43 01 01 22 00 D7')"
setp_v1="<thrmo_setpt update=\"$T\" type=\"1\" value=\"21\.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
setp_v2="<thrmo_setp utime=\"$T\" type=\"1\" value=\"21\.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
ok_if poll_until 60 setp_get "$net/zwif_thrmo_setp" "$setp_v2" "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$setp_ifd&type=1"
check "a following setpoint get of type 1 answers 21.5" "$(result)"
check "setpoint get: that setpoint alone, in both forms" "$(forms "$setp_ifd" "$setp_v1" "$setp_v2")"
check "setpoint get: well-formed" "$(xml_ok "$body")"
web_get setp_sup "$net/zwif_thrmo_setp" "${cookie[@]}" --data-binary "cmd=5&ifd=$setp_ifd"
check "supported setpoint types: heating and cooling, in both forms" \
  "$(forms "$setp_ifd" "<sup_thrmo_setpt update=\"$T\" list=\"1,2,\" />" "<thrmo_setp_sup utime=\"$T\" list=\"1,2,\" />")"
check "supported setpoint types: well-formed" "$(xml_ok "$body")"
range="<thrmo_setp_range utime=\"$T\" type=\"1\" +min_value=\"5\.0000000\" min_precision=\"1\" min_unit=\"0\" min_size=\"2\" +max_value=\"30\.0000000\" max_precision=\"1\" max_unit=\"0\" max_size=\"2\" />"
ok_if poll_until 60 setp_range "$net/zwif_thrmo_setp" "$range" "${cookie[@]}" \
  --data-binary "cmd=7&ifd=$setp_ifd&type=1"
check "the range of type 1: 5.0 to 30.0" "$(result)"
check "setpoint range: the same element in both forms" "$(forms "$setp_ifd" "$range" "$range")"
check "setpoint range: well-formed" "$(xml_ok "$body")"

# Cooling reports (-5 degrees, whole degrees in one byte) keep coming while
# a get of the heating setpoint waits for its own type.
cooling='43 03 02 01 FB'
mark=$(log_mark)
# One connection to the control channel, the line again every 0.1 s, for
# at most a minute.
/usr/bin/python3 - "$ctl" "send 9 $cooling" <<'PY' > "$work/pusher.out" 2>&1 &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(30)
for _ in range(600):
    s.sendall(sys.argv[2].encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("the control channel closed")
        answer += chunk
    time.sleep(0.1)
PY
pusher=$!
check "the thermostat sends cooling reports" "$(node_sent "$mark" 9 "$cooling")"
web_get setp_busy "$net/zwif_thrmo_setp" "${cookie[@]}" --data-binary "cmd=2&ifd=$setp_ifd&type=1"
check "a setpoint get of type 1 among cooling reports answers heating 21.5 alone" \
  "$(forms "$setp_ifd" "$setp_v1" "$setp_v2")"
check "setpoint among reports: well-formed" "$(xml_ok "$body")"
# The Get of type 1 reached the thermostat between its cooling reports.
check "the thermostat was asked for type 1" "$(node_got "$mark" 9 '43 02 01')"
get_line=$(tail -n +"$(( mark + 1 ))" "$work/sim.log" | grep -nE " rx 10\.77\.0\.9:.* cmd 43 02 01( |\$)" |
  sed -n '1s/:.*//p' || true)
check "while it was sending them" "$(node_sent "$(( mark + ${get_line:-0} ))" 9 "$cooling")"
kill "$pusher" 2>/dev/null || true
wait "$pusher" 2>/dev/null || true
pusher=
ok_if poll_until 30 setp_cool "$net/zwif_thrmo_setp" '<thrmo_setp utime="[1-9][0-9]*" type="2" value="-5" ' \
  "${cookie[@]}" --data-binary "cmd=3&ifd=$setp_ifd&type=2"
check "and the cooling reports were taken: type 2 reads -5" "$(result)"
check "cooling setpoint: well-formed" "$(xml_ok "$body")"

# --- Door lock (node 10): secured at first
mark=$(log_mark)
web_get dlck_open "$net/zwif_dlck" "${cookie[@]}" --data-binary "cmd=4&ifd=$dlck_ifd&mode=0"
check "door lock operation set unsecured: 200 without a document" "$(set_ok)"
check "the lock received Operation Set unsecured" "$(node_got "$mark" 10 '62 01 00')"
ok_if poll_until 60 dlck_get "$net/zwif_dlck" "<dlck_op utime=\"$T\" mode=\"0\" " "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$dlck_ifd"
check "the lock reads unsecured" "$(result)"
mark=$(log_mark)
web_get dlck_close "$net/zwif_dlck" "${cookie[@]}" --data-binary "cmd=4&ifd=$dlck_ifd&mode=255"
check "door lock operation set secured: 200 without a document" "$(set_ok)"
check "the lock received Operation Set secured" "$(node_got "$mark" 10 '62 01 FF')"
op_v1="<op_dlock update=\"$T\" mode=\"255\" out_mode=\"15\" in_mode=\"15\" cond=\"0\" tmout_min=\"254\" tmout_sec=\"254\" />"
op_v2="<dlck_op utime=\"$T\" mode=\"255\" out_mode=\"15\" in_mode=\"15\" cond=\"0\" tmout_min=\"254\" tmout_sec=\"254\" />"
ok_if poll_until 60 dlck_get "$net/zwif_dlck" "$op_v2" "${cookie[@]}" --data-binary "cmd=2&ifd=$dlck_ifd"
check "a following operation get answers secured" "$(result)"
check "operation get: both forms" "$(forms "$dlck_ifd" "$op_v1" "$op_v2")"
check "operation get: well-formed" "$(xml_ok "$body")"

mark=$(log_mark)
web_get cfg_set "$net/zwif_dlck" "${cookie[@]}" \
  --data-binary "cmd=7&ifd=$dlck_ifd&type=2&out_sta=1&in_sta=2&tmout_min=1&tmout_sec=30"
check "door lock configuration set timed, 1 min 30 s: 200 without a document" "$(set_ok)"
check "the lock received it" "$(node_got "$mark" 10 '62 04 02 12 01 1E')"
cfg_v1="<cfg_dlock update=\"$T\" type=\"2\" out_sta=\"1\" in_sta=\"2\" tmout_min=\"1\" tmout_sec=\"30\" />"
cfg_v2="<dlck_cfg utime=\"$T\" type=\"2\" out_sta=\"1\" in_sta=\"2\" tmout_min=\"1\" tmout_sec=\"30\" />"
ok_if poll_until 60 cfg_get "$net/zwif_dlck" "$cfg_v2" "${cookie[@]}" --data-binary "cmd=5&ifd=$dlck_ifd"
check "a following configuration get answers it" "$(result)"
check "configuration get: both forms" "$(forms "$dlck_ifd" "$cfg_v1" "$cfg_v2")"
check "configuration get: well-formed" "$(xml_ok "$body")"

# An operation get and a configuration get at once: each answers with its
# own report, neither with the other's.
web_get_bg() { # name path form: curl in the background, its answer in <name>.body
  curl -s -m 30 -o "$work/$1.body" "${cookie[@]}" --data-binary "$3" "http://127.0.0.1:$web_port$2" &
}
web_get_bg dlck_both_op "$net/zwif_dlck" "cmd=2&ifd=$dlck_ifd"
op_pid=$!
web_get_bg dlck_both_cfg "$net/zwif_dlck" "cmd=5&ifd=$dlck_ifd"
cfg_pid=$!
wait "$op_pid" "$cfg_pid" || true
body=$(cat "$work/dlck_both_op.body")
check "an operation get beside a configuration get answers the operation" "$(forms "$dlck_ifd" "$op_v1" "$op_v2")"
check "operation beside configuration: well-formed" "$(xml_ok "$body")"
body=$(cat "$work/dlck_both_cfg.body")
check "and the configuration get the configuration" "$(forms "$dlck_ifd" "$cfg_v1" "$cfg_v2")"
check "configuration beside operation: well-formed" "$(xml_ok "$body")"

mark=$(log_mark)
web_get cfg_60 "$net/zwif_dlck" "${cookie[@]}" \
  --data-binary "cmd=7&ifd=$dlck_ifd&type=2&out_sta=0&in_sta=0&tmout_min=1&tmout_sec=60"
check "a timed configuration with 60 seconds gets the error document" "$(refused tServDLock)"
check "error document: well-formed" "$(xml_ok "$body")"
web_get cfg_after "$net/zwif_dlck" "${cookie[@]}" --data-binary "cmd=5&ifd=$dlck_ifd"
check "a configuration get after it reaches the lock" "$(node_got "$mark" 10 '62 05')"
check "and no configuration set reached it in between" "$(node_not_got "$mark" 10 '62 04')"
check "the configuration still reads 1 min 30 s" "$(forms "$dlck_ifd" "$cfg_v1" "$cfg_v2")"

# --- User codes (node 10): ten users, user 1 with 1234
mark=$(log_mark)
web_get code_set "$net/zwif_usrcod" "${cookie[@]}" --data-binary "cmd=3&ifd=$usrcod_ifd&id=5&status=1&code=5678"
check "user code 5 set: 200 without a document" "$(set_ok)"
check "the lock received User Code Set of user 5, occupied, 5678" "$(node_got "$mark" 10 '63 01 05 01 35 36 37 38')"
ok_if poll_until 60 code_get "$net/zwif_usrcod" "<usrcod utime=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />" \
  "${cookie[@]}" --data-binary "cmd=1&ifd=$usrcod_ifd&id=5"
check "a following get of user 5 answers 5678" "$(result)"
check "user code get: user 5 alone, in both forms" \
  "$(forms "$usrcod_ifd" "<user_code update=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />" \
    "<usrcod utime=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />")"
check "user code get: well-formed" "$(xml_ok "$body")"
mark=$(log_mark)
web_get code_long "$net/zwif_usrcod" "${cookie[@]}" --data-binary "cmd=3&ifd=$usrcod_ifd&id=5&status=1&code=12345678901"
check "a code of 11 digits gets the error document" "$(refused tServUserCode)"
check "long code: well-formed" "$(xml_ok "$body")"
web_get code_after "$net/zwif_usrcod" "${cookie[@]}" --data-binary "cmd=1&ifd=$usrcod_ifd&id=5"
check "a get of user 5 after it reaches the lock" "$(node_got "$mark" 10 '63 02 05')"
check "and no user code set before it" "$(node_not_got "$mark" 10 '63 01')"
check "user 5 still reads 5678" "$(has "$body" "<usrcod utime=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />")"
# The number of users is what the library learnt when it interviewed the
# lock: the get asks the lock nothing.
web_get users "$net/zwif_usrcod" "${cookie[@]}" --data-binary "cmd=4&ifd=$usrcod_ifd"
check "users-number get: ten users, in both forms" \
  "$(forms "$usrcod_ifd" "<users_user_code update=\"$T\" user_cnt=\"10\" />" "<usrcod_sup utime=\"$T\" user_cnt=\"10\" />")"
check "users number: well-formed" "$(xml_ok "$body")"

# --- Garage door (node 11): closed; signals with subsystems 1 and 3 (mask 0x05)
mark=$(log_mark)
web_get barrier_set "$net/zwif_barrier_op" "${cookie[@]}" --data-binary "cmd=4&ifd=$barrier_ifd&state=255"
check "barrier set open: 200 without a document" "$(set_ok)"
check "the garage door received Barrier Operator Set open" "$(node_got "$mark" 11 '66 01 FF')"
ok_if poll_until 60 barrier_get "$net/zwif_barrier_op" "<barrier_op utime=\"$T\" state=\"255\" />" "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$barrier_ifd"
check "a following barrier get answers open" "$(result)"
check "barrier get: both forms" \
  "$(forms "$barrier_ifd" "<barrier_op update=\"$T\" state=\"255\" />" "<barrier_op utime=\"$T\" state=\"255\" />")"
check "barrier get: well-formed" "$(xml_ok "$body")"
web_get subsys_sup "$net/zwif_barrier_op" "${cookie[@]}" --data-binary "cmd=5&ifd=$barrier_ifd"
check "subsystems supported: mask 0x05 lists types 1 and 3, in both forms" \
  "$(forms "$barrier_ifd" "<barrier_op_subsys_sup update=\"$T\" list=\"1,3,\" />" \
    "<barrier_op_subsys_sup utime=\"$T\" list=\"1,3,\" />")"
check "subsystems supported: well-formed" "$(xml_ok "$body")"
mark=$(log_mark)
web_get subsys_set "$net/zwif_barrier_op" "${cookie[@]}" --data-binary "cmd=9&ifd=$barrier_ifd&type=3&state=255"
check "subsystem 3 set on: 200 without a document" "$(set_ok)"
check "the garage door received Signal Set of subsystem 3 on" "$(node_got "$mark" 11 '66 06 03 FF')"
ok_if poll_until 60 subsys_get "$net/zwif_barrier_op" "<barrier_op_subsys utime=\"$T\" type=\"3\" state=\"255\" />" \
  "${cookie[@]}" --data-binary "cmd=7&ifd=$barrier_ifd&type=3"
check "a following subsystem get of type 3 answers on" "$(result)"
check "subsystem get: type 3 alone, in both forms" \
  "$(forms "$barrier_ifd" "<barrier_op_subsys update=\"$T\" type=\"3\" state=\"255\" />" \
    "<barrier_op_subsys utime=\"$T\" type=\"3\" state=\"255\" />")"
check "subsystem get: well-formed" "$(xml_ok "$body")"

# --- Wake up (node 3, asleep but every 4 s): the set waits in the queue for
# the next wake-up, as a sleeping node's commands do.
mark=$(log_mark)
web_get wkup_set "$net/zwif_wakeup" "${cookie[@]}" --data-binary "cmd=4&ifd=$wakeup_ifd&intvl=600&noded=1"
check "wake up interval set 600, node 1: 200 without a document" "$(set_ok)"
check "the sensor received it at its next wake-up" "$(node_got "$mark" 3 '84 04 00 02 58 01')"
mark=$(log_mark)
web_get wkup_first "$net/zwif_wakeup" "${cookie[@]}" --data-binary "cmd=2&ifd=$wakeup_ifd"
check "a wake up get answers at once, from what is stored" "$([ "$code" = 200 ] && xml_ok "$body")"
check "its Get reaches the sensor at a wake-up" "$(node_got "$mark" 3 '84 05')"
# The sensor does not tell its class versions, so the library takes its Wake
# Up for the first version, which has no interval limits.
limits='min="[0-9]+" max="[0-9]+" def="[0-9]+" step="[0-9]+"'
wkup_v2="<wakeup utime=\"$T\" intvl=\"600\" node_id=\"1\" $limits /><wakeup_notif utime=\"[0-9]+\" node_id=\"[0-9]+\" />"
ok_if poll_until 60 wkup_get "$net/zwif_wakeup" "$wkup_v2" "${cookie[@]}" --data-binary "cmd=2&ifd=$wakeup_ifd"
check "the get after that wake-up answers 600 s, node 1" "$(result)"
check "wake up get: both forms" \
  "$(forms "$wakeup_ifd" "<wkup update=\"$T\" intvl=\"600\" node_id=\"1\" $limits /><wkup_notif update=\"[0-9]+\" node_id=\"[0-9]+\" />" "$wkup_v2")"
check "wake up get: well-formed" "$(xml_ok "$body")"

web_test_finish "$work"
