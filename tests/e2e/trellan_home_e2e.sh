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
sim_test_begin "$build" home $(sim_hosts_upto 11)
# The sensor (node 3) sleeps and wakes every 4 s: what is queued for it goes
# out at its next wake-up.
sim_system_start "$src" "$build" "$work" --profile full --control "$ctl" --wake-every 4

mode_ifd=$(ifd_of 0x40 9)
op_ifd=$(ifd_of 0x42 9)
setp_ifd=$(ifd_of 0x43 9)
fan_ifd=$(ifd_of 0x44 9)
dlck_ifd=$(ifd_of 0x62 10)
usrcod_ifd=$(ifd_of 0x63 10)
barrier_ifd=$(ifd_of 0x66 11)
wakeup_ifd=$(ifd_of 0x84 3)
T='[1-9][0-9]*' # a report time

# --- Thermostat (node 9): mode, fan, operating state, setpoints
check "the thermostat is switched off at the device" "$(sim_control_ok "$ctl" "set 9 40 00 0F 00 00 00")"
set_reaches "mode set heat" mode_set "$net/zwif_thrmo_md" "cmd=4&ifd=$mode_ifd&mode=1" 9 '40 01 01' \
  "the thermostat received Mode Set heat"
reads "a following mode get answers heat" mode_get "$net/zwif_thrmo_md" "<thrmo_md  utime=\"$T\" mode=\"1\" />" \
  "cmd=2&ifd=$mode_ifd"
both_forms "mode get: both forms" "mode get" \
  "$mode_ifd" "<thrmo_mode  update=\"$T\" mode=\"1\" />" "<thrmo_md  utime=\"$T\" mode=\"1\" />"
web_get mode_sup "$net/zwif_thrmo_md" "${cookie[@]}" --data-binary "cmd=5&ifd=$mode_ifd"
both_forms "supported modes: off, heat, cool and auto, in both forms" "supported modes" \
  "$mode_ifd" "<sup_thrmo_mode  update=\"$T\" list=\"0,1,2,3,\" />" \
    "<thrmo_md_sup  utime=\"$T\" list=\"0,1,2,3,\" />"

set_reaches "fan mode set low" fan_set "$net/zwif_thrmo_fan_md" "cmd=4&ifd=$fan_ifd&mode=1" 9 '44 01 01' \
  "the thermostat received Fan Mode Set low"
reads "a following fan mode get answers low, not off" fan_get "$net/zwif_thrmo_fan_md" \
  "<thrmo_fan_md  utime=\"$T\" mode=\"1\" off=\"0\" />" "cmd=2&ifd=$fan_ifd"
both_forms "fan mode get: both forms" "fan mode get" \
  "$fan_ifd" "<thrmo_fan_mode  update=\"$T\" mode=\"1\" off=\"0\" />" \
    "<thrmo_fan_md  utime=\"$T\" mode=\"1\" off=\"0\" />"

reads "the operating state reads heating" op_get "$net/zwif_thrmo_op_sta" \
  "<thrmo_op_sta utime=\"$T\" state=\"1\" />" "cmd=2&ifd=$op_ifd"
both_forms "operating state: both forms" "operating state" \
  "$op_ifd" "<thrmo_op_state update=\"$T\" state=\"1\" />" "<thrmo_op_sta utime=\"$T\" state=\"1\" />"

# 21.5 degrees Celsius: 215 tenths in two bytes.
set_reaches "heating setpoint set 21.5" setp_set "$net/zwif_thrmo_setp" \
  "cmd=4&ifd=$setp_ifd&type=1&value=215&precision=1&unit=0" 9 '43 01 01 22 00 D7' \
  "the thermostat received it with precision 1, scale 0, size 2"
setp_v1="<thrmo_setpt update=\"$T\" type=\"1\" value=\"21\.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
setp_v2="<thrmo_setp utime=\"$T\" type=\"1\" value=\"21\.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
reads "a following setpoint get of type 1 answers 21.5" setp_get "$net/zwif_thrmo_setp" "$setp_v2" \
  "cmd=2&ifd=$setp_ifd&type=1"
both_forms "setpoint get: that setpoint alone, in both forms" "setpoint get" "$setp_ifd" "$setp_v1" "$setp_v2"
web_get setp_sup "$net/zwif_thrmo_setp" "${cookie[@]}" --data-binary "cmd=5&ifd=$setp_ifd"
both_forms "supported setpoint types: heating and cooling, in both forms" "supported setpoint types" \
  "$setp_ifd" "<sup_thrmo_setpt update=\"$T\" list=\"1,2,\" />" "<thrmo_setp_sup utime=\"$T\" list=\"1,2,\" />"
range="<thrmo_setp_range utime=\"$T\" type=\"1\" +min_value=\"5\.0000000\" min_precision=\"1\" min_unit=\"0\" min_size=\"2\" +max_value=\"30\.0000000\" max_precision=\"1\" max_unit=\"0\" max_size=\"2\" />"
reads "the range of type 1: 5.0 to 30.0" setp_range "$net/zwif_thrmo_setp" "$range" "cmd=7&ifd=$setp_ifd&type=1"
both_forms "setpoint range: the same element in both forms" "setpoint range" "$setp_ifd" "$range" "$range"

# Cooling reports (-5 degrees, whole degrees in one byte) keep coming while
# a get of the heating setpoint waits for its own type.
cooling='43 03 02 01 FB'
mark=$(log_mark)
# One connection to the control channel, the line again every 0.1 s, for
# at most a minute (in $web_bg, which the cleanup stops).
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
web_bg=$!
check "the thermostat sends cooling reports" "$(node_sent "$mark" 9 "$cooling")"
web_get setp_busy "$net/zwif_thrmo_setp" "${cookie[@]}" --data-binary "cmd=2&ifd=$setp_ifd&type=1"
both_forms "a setpoint get of type 1 among cooling reports answers heating 21.5 alone" "setpoint among reports" \
  "$setp_ifd" "$setp_v1" "$setp_v2"
# The Get of type 1 reached the thermostat between its cooling reports.
check "the thermostat was asked for type 1" "$(node_got "$mark" 9 '43 02 01')"
get_line=$(rx_lines "$mark" 9 '43 02 01' | head -n 1)
check "while it was sending them" "$(node_sent "$(( mark + ${get_line:-0} ))" 9 "$cooling")"
kill "$web_bg" 2>/dev/null || true
wait "$web_bg" 2>/dev/null || true
web_bg=
ok_if poll_until 30 setp_cool "$net/zwif_thrmo_setp" '<thrmo_setp utime="[1-9][0-9]*" type="2" value="-5" ' \
  "${cookie[@]}" --data-binary "cmd=3&ifd=$setp_ifd&type=2"
check "and the cooling reports were taken: type 2 reads -5" "$(result)"
check "cooling setpoint: well-formed" "$(xml_ok "$body")"

# --- Door lock (node 10): secured at first
set_reaches "door lock operation set unsecured" dlck_open "$net/zwif_dlck" \
  "cmd=4&ifd=$dlck_ifd&mode=0" 10 '62 01 00' \
  "the lock received Operation Set unsecured"
reads "the lock reads unsecured" dlck_get "$net/zwif_dlck" "<dlck_op utime=\"$T\" mode=\"0\" " "cmd=2&ifd=$dlck_ifd"
set_reaches "door lock operation set secured" dlck_close "$net/zwif_dlck" \
  "cmd=4&ifd=$dlck_ifd&mode=255" 10 '62 01 FF' \
  "the lock received Operation Set secured"
op_v1="<op_dlock update=\"$T\" mode=\"255\" out_mode=\"15\" in_mode=\"15\" cond=\"0\" tmout_min=\"254\" tmout_sec=\"254\" />"
op_v2="<dlck_op utime=\"$T\" mode=\"255\" out_mode=\"15\" in_mode=\"15\" cond=\"0\" tmout_min=\"254\" tmout_sec=\"254\" />"
reads "a following operation get answers secured" dlck_get "$net/zwif_dlck" "$op_v2" "cmd=2&ifd=$dlck_ifd"
both_forms "operation get: both forms" "operation get" "$dlck_ifd" "$op_v1" "$op_v2"

set_reaches "door lock configuration set timed, 1 min 30 s" cfg_set "$net/zwif_dlck" \
  "cmd=7&ifd=$dlck_ifd&type=2&out_sta=1&in_sta=2&tmout_min=1&tmout_sec=30" 10 '62 04 02 12 01 1E' \
  "the lock received it"
cfg_v1="<cfg_dlock update=\"$T\" type=\"2\" out_sta=\"1\" in_sta=\"2\" tmout_min=\"1\" tmout_sec=\"30\" />"
cfg_v2="<dlck_cfg utime=\"$T\" type=\"2\" out_sta=\"1\" in_sta=\"2\" tmout_min=\"1\" tmout_sec=\"30\" />"
reads "a following configuration get answers it" cfg_get "$net/zwif_dlck" "$cfg_v2" "cmd=5&ifd=$dlck_ifd"
both_forms "configuration get: both forms" "configuration get" "$dlck_ifd" "$cfg_v1" "$cfg_v2"

# An operation get and a configuration get at once: each answers with its
# own report, neither with the other's.
web_get_bg dlck_both_op "$net/zwif_dlck" "cmd=2&ifd=$dlck_ifd"
op_pid=$web_bg
web_get_bg dlck_both_cfg "$net/zwif_dlck" "cmd=5&ifd=$dlck_ifd"
wait "$op_pid" "$web_bg" || true
web_bg=
body=$(cat "$work/dlck_both_op.body")
both_forms "an operation get beside a configuration get answers the operation" "operation beside configuration" \
  "$dlck_ifd" "$op_v1" "$op_v2"
body=$(cat "$work/dlck_both_cfg.body")
both_forms "and the configuration get the configuration" "configuration beside operation" \
  "$dlck_ifd" "$cfg_v1" "$cfg_v2"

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
set_reaches "user code 5 set" code_set "$net/zwif_usrcod" \
  "cmd=3&ifd=$usrcod_ifd&id=5&status=1&code=5678" 10 '63 01 05 01 35 36 37 38' \
  "the lock received User Code Set of user 5, occupied, 5678"
reads "a following get of user 5 answers 5678" code_get "$net/zwif_usrcod" \
  "<usrcod utime=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />" "cmd=1&ifd=$usrcod_ifd&id=5"
both_forms "user code get: user 5 alone, in both forms" "user code get" \
  "$usrcod_ifd" "<user_code update=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />" \
    "<usrcod utime=\"$T\" id=\"5\" status=\"1\" code=\"5678\" />"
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
both_forms "users-number get: ten users, in both forms" "users number" \
  "$usrcod_ifd" "<users_user_code update=\"$T\" user_cnt=\"10\" />" "<usrcod_sup utime=\"$T\" user_cnt=\"10\" />"

# --- Garage door (node 11): closed; signals with subsystems 1 and 3 (mask 0x05)
set_reaches "barrier set open" barrier_set "$net/zwif_barrier_op" "cmd=4&ifd=$barrier_ifd&state=255" 11 '66 01 FF' \
  "the garage door received Barrier Operator Set open"
reads "a following barrier get answers open" barrier_get "$net/zwif_barrier_op" \
  "<barrier_op utime=\"$T\" state=\"255\" />" "cmd=2&ifd=$barrier_ifd"
both_forms "barrier get: both forms" "barrier get" \
  "$barrier_ifd" "<barrier_op update=\"$T\" state=\"255\" />" "<barrier_op utime=\"$T\" state=\"255\" />"
web_get subsys_sup "$net/zwif_barrier_op" "${cookie[@]}" --data-binary "cmd=5&ifd=$barrier_ifd"
both_forms "subsystems supported: mask 0x05 lists types 1 and 3, in both forms" "subsystems supported" \
  "$barrier_ifd" "<barrier_op_subsys_sup update=\"$T\" list=\"1,3,\" />" \
    "<barrier_op_subsys_sup utime=\"$T\" list=\"1,3,\" />"
set_reaches "subsystem 3 set on" subsys_set "$net/zwif_barrier_op" \
  "cmd=9&ifd=$barrier_ifd&type=3&state=255" 11 '66 06 03 FF' \
  "the garage door received Signal Set of subsystem 3 on"
reads "a following subsystem get of type 3 answers on" subsys_get "$net/zwif_barrier_op" \
  "<barrier_op_subsys utime=\"$T\" type=\"3\" state=\"255\" />" "cmd=7&ifd=$barrier_ifd&type=3"
both_forms "subsystem get: type 3 alone, in both forms" "subsystem get" \
  "$barrier_ifd" "<barrier_op_subsys update=\"$T\" type=\"3\" state=\"255\" />" \
    "<barrier_op_subsys utime=\"$T\" type=\"3\" state=\"255\" />"

# --- Wake up (node 3, asleep but every 4 s): the set waits in the queue for
# the next wake-up, as a sleeping node's commands do.
set_reaches "wake up interval set 600, node 1" wkup_set "$net/zwif_wakeup" \
  "cmd=4&ifd=$wakeup_ifd&intvl=600&noded=1" 3 '84 04 00 02 58 01' \
  "the sensor received it at its next wake-up"
mark=$(log_mark)
web_get wkup_first "$net/zwif_wakeup" "${cookie[@]}" --data-binary "cmd=2&ifd=$wakeup_ifd"
check "a wake up get answers at once, from what is stored" "$([ "$code" = 200 ] && xml_ok "$body")"
check "its Get reaches the sensor at a wake-up" "$(node_got "$mark" 3 '84 05')"
# The sensor does not tell its class versions, so the library takes its Wake
# Up for the first version, which has no interval limits.
limits='min="[0-9]+" max="[0-9]+" def="[0-9]+" step="[0-9]+"'
wkup_v2="<wakeup utime=\"$T\" intvl=\"600\" node_id=\"1\" $limits /><wakeup_notif utime=\"[0-9]+\" node_id=\"[0-9]+\" />"
reads "the get after that wake-up answers 600 s, node 1" wkup_get "$net/zwif_wakeup" "$wkup_v2" \
  "cmd=2&ifd=$wakeup_ifd"
both_forms "wake up get: both forms" "wake up get" \
  "$wakeup_ifd" "<wkup update=\"$T\" intvl=\"600\" node_id=\"1\" $limits /><wkup_notif update=\"[0-9]+\" node_id=\"[0-9]+\" />" "$wkup_v2"

web_test_finish "$work"
