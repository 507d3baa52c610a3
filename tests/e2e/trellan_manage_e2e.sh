#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: an alarm
# sensor's notifications and a switch's association groups, read and changed
# as a browser does, with the simulator's control channel making the sensor
# report. The nodes: a switch (2), a switch with three groups of up to five
# members, nodes or endpoints (4: the lifeline, which sends Device Reset
# Locally, then two groups that send Basic), a switch with two endpoints (5)
# and an alarm sensor of access control (6). What a device receives is read
# from the simulator's log; every XML answer must pass xmllint.
# Usage: trellan_manage_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
web_netns_enter required "$0" "$@"
sim_test_begin "$build" manage $(sim_hosts_upto 6)
sim_system_start "$src" "$build" "$work" --profile 2=switch --profile 4=group_switch \
  --profile 5=multi_channel --profile 6=alarm_sensor --control "$ctl"

alarm_ifd=$(ifd_of 0x71 6)
assoc_ifd=$(ifd_of 0x85 4)
mca_ifd=$(ifd_of 0x8E 4)
agi_ifd=$(ifd_of 0x59 4)
T='[1-9][0-9]*' # a report time
# Group 2 sends Basic, which the switch and the endpoints have; group 1 is
# the lifeline.
group=2

# An alarm report the sensor sends: alarm type, level, notification type, event.
notification() { printf 'send 6 71 05 %02X %02X 00 FF %02X %02X 00' "$@"; }
alarm() { # alarm type, level, status, notification type, event: the current form
  echo "<alrm utime=\"$T\" vtype=\"$1\" level=\"$2\" ext=\"1\" zensor_nodeid=\"0\" status=\"$3\" ztype=\"$4\" event=\"$5\" eparam_len=\"0\" eparam_type=\"0\" eparam=\"\" />"
}
passive_alarms() { web_get "$1" "$net/zwif_alrm" "${cookie[@]}" --data-binary "cmd=3&ifd=$alarm_ifd"; }

# The interview ends with the group information of node 4.
reads "the group information of node 4 is in the library's cache" agi "$net/zwif_group_info" \
  '<group_info_list ' "cmd=1&ifd=$agi_ifd"

# --- Alarm (node 6): a get for alarm type 5 waits through a type-3 report.
# The sensor holds no notification of type 5, so it leaves the Get
# unanswered; the reports come when the script says. The web server runs one
# trellan, so nothing else is asked while the get waits.
mark=$(log_mark)
web_get_bg alarm5 "$net/zwif_alrm" "cmd=2&ifd=$alarm_ifd&vtype=5"
check "the sensor is asked for alarm type 5" "$(node_got "$mark" 6 '71 04 05')"
check "the sensor reports alarm type 3" "$(sim_control_ok "$ctl" "$(notification 3 1 6 2)")"
check "  and sends it" "$(node_sent "$mark" 6 '71 05 03')"
# Time for the report to reach the daemon; a get that ended on it would
# have answered without any report (only type 5 is listed).
sleep 0.5
check "while the get for type 5 still waits" "$(kill -0 "$web_bg" 2>/dev/null && echo ok || echo bad)"
check "the sensor reports alarm type 5" "$(sim_control_ok "$ctl" "$(notification 5 9 6 3)")"
web_bg_answer alarm5
older="<alarm update=\"$T\" vtype=\"5\" level=\"9\" ext=\"1\" zensor_nodeid=\"0\" status=\"255\" ztype=\"6\" event=\"3\" eparam_len=\"0\" eparam_type=\"0\" eparam=\"\" />"
check "the get answers the type-5 report alone, in both forms" \
  "$(forms "$alarm_ifd" "$older" "$(alarm 5 9 255 6 3)")"
well_formed "alarm get of type 5"
web_get alarm5_passive "$net/zwif_alrm" "${cookie[@]}" --data-binary "cmd=3&ifd=$alarm_ifd&vtype=5"
check "a passive get of type 5: that report" "$(forms "$alarm_ifd" "$older" "$(alarm 5 9 255 6 3)")"
well_formed "passive get of type 5"
web_get alarm_passive "$net/zwif_alrm" "${cookie[@]}" --data-binary "cmd=3&ifd=$alarm_ifd"
check "a passive get of every type: type 5, then type 3" \
  "$(has "$body" "<zwif desc=\"$alarm_ifd\">$(alarm 5 9 255 6 3)$(alarm 3 1 255 6 2)</zwif>")"
well_formed "passive get of every type"

# 300 reports of different alarms: the newest 256 stay. They go in batches,
# each once the daemon holds the one before: all at once they overflow the
# daemon's socket on a loaded machine, and a report lost there is never
# stored.
batch=50
pushed=ok
for first in $(seq 0 $batch 299); do
  if ! /usr/bin/python3 - "$ctl" "$first" "$batch" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(30)
reader = s.makefile("rb")
first, count = int(sys.argv[2]), int(sys.argv[3])
for k in range(first, first + count):
    s.sendall(b"send 6 71 05 00 00 00 FF %02X %02X 00\n" % (1 + k // 150, 1 + k % 150))
    if reader.readline().strip() != b"ok":
        sys.exit("the control channel refused a report")
PY
  then pushed=bad; break; fi
  last=$(( first + batch - 1 ))
  held="<zwif desc=\"$alarm_ifd\">$(alarm 0 0 255 $(( 1 + last / 150 )) $(( 1 + last % 150 )))"
  ok_if poll_until 60 alarms "$net/zwif_alrm" "$held" "${cookie[@]}" --data-binary "cmd=3&ifd=$alarm_ifd"
  [ "$(result)" = ok ] || { pushed=bad; break; }
done
check "the sensor sends 300 different alarm reports" "$pushed"
newest="<zwif desc=\"$alarm_ifd\">$(alarm 0 0 255 2 150)"
ok_if poll_until 60 alarms "$net/zwif_alrm" "$newest" "${cookie[@]}" --data-binary "cmd=3&ifd=$alarm_ifd"
check "a passive get lists the newest report first" "$(result)"
well_formed "passive get of every report"
stored=$(printf '%s' "$body" | grep -o '<alrm ' | wc -l)
check "and no more than 256 reports ($stored)" "$([ "$stored" -eq 256 ] && echo ok || echo bad)"
check "the oldest dropped" "$(! printf '%s' "$body" | grep -q 'ztype="1" event="1" ' && echo ok || echo bad)"

# A value out of range is refused before anything reaches the sensor:
# status 256 never becomes 0.
mark=$(log_mark)
web_get alarm_set_bad "$net/zwif_alrm" "${cookie[@]}" --data-binary "cmd=4&ifd=$alarm_ifd&ztype=6&status=256"
check "an alarm set with status 256 gets the error document" "$(refused tServAlarm)"
well_formed "alarm set refused"
refused_mark=$mark
set_reaches "alarm set of access control on" alarm_set "$net/zwif_alrm" "cmd=4&ifd=$alarm_ifd&ztype=6&status=255" \
  6 '71 06 06 FF' "the sensor received Notification Set on"
sets=$(node_frames "$refused_mark" 6 '71 06' | wc -l)
check "and no set before it ($sets in all)" "$([ "$sets" -eq 1 ] && echo ok || echo bad)"

# --- Association (node 4): node 2 itself and endpoint 2 of node 5 join group 2.
set_reaches "association add of node 2" assoc_add2 "$net/zwif_group" \
  "cmd=3&ifd=$assoc_ifd&add_del=0&group_id=$group&member_cnt=1&node_id=2&ep_id=0" 4 "8E 01 02 02" \
  "node 4 received it in the multi channel form"
set_reaches "association add of endpoint 2 of node 5" assoc_add5 "$net/zwif_group" \
  "cmd=3&ifd=$assoc_ifd&add_del=0&group_id=$group&member_cnt=1&node_id=5&ep_id=2" 4 "8E 01 02 00 05 02" \
  "node 4 received it as a multi channel member (8E 01)"
both_v2="<group utime=\"$T\" group=\"2\" max_cnt=\"5\" ep_cnt=\"2\" ep_list=\"2\|0,5\|2,\" />"
reads "a get of group 2 reads both back" assoc_get "$net/zwif_group" "$both_v2" "cmd=1&ifd=$mca_ifd&group_id=$group"
check "group get: both forms" "$(forms "$mca_ifd" \
  "<assoc update=\"$T\" group=\"2\" max_cnt=\"5\" ep_cnt=\"2\" ep_list=\"2\|0,5\|2,\" />" "$both_v2")"
check "and the device was asked" "$(node_got "$mark" 4 '8E 02 02')"

# Refused before any command is sent: a member missing from the tree, and a
# remove of 256 members (a count of 0 would empty the group).
mark=$(log_mark)
web_get assoc_absent "$net/zwif_group" "${cookie[@]}" \
  --data-binary "cmd=3&ifd=$assoc_ifd&add_del=0&group_id=$group&member_cnt=1&node_id=9&ep_id=0"
check "adding node 9, which the network lacks, gets the error document" "$(refused tServAssoc)"
well_formed "missing member refused"
web_get assoc_no_ep "$net/zwif_group" "${cookie[@]}" \
  --data-binary "cmd=3&ifd=$assoc_ifd&add_del=0&group_id=$group&member_cnt=1&node_id=5&ep_id=4"
check "adding endpoint 4 of node 5, which it lacks, gets the error document" "$(refused tServAssoc)"
well_formed "missing endpoint refused"
many="cmd=3&ifd=$assoc_ifd&add_del=1&group_id=$group&member_cnt=256"
for k in $(seq 0 255); do many="$many&node_id=$(( 1 + k % 200 ))&ep_id=0"; done
web_get assoc_many "$net/zwif_group" "${cookie[@]}" --data-binary "$many"
check "a remove of 256 members gets the error document" "$(refused tServAssoc)"
well_formed "256 members refused"
# Groups beyond the node's three, with no groupings get before: the count
# comes from the interview.
for beyond in "$assoc_ifd 0 4" "$mca_ifd 1 255"; do
  read -r ifd action grp <<<"$beyond"
  web_get assoc_beyond "$net/zwif_group" "${cookie[@]}" \
    --data-binary "cmd=3&ifd=$ifd&add_del=$action&group_id=$grp&member_cnt=1&node_id=2&ep_id=0"
  check "group $grp of three (add_del=$action) gets the error document" "$(refused tServAssoc)"
  well_formed "group $grp refused"
done
web_get assoc_after "$net/zwif_group" "${cookie[@]}" --data-binary "cmd=1&ifd=$mca_ifd&group_id=$group"
check "a get after them reaches node 4" "$(node_got "$mark" 4 '8E 02 02')"
check "and no association set or remove before it" "$(node_not_got "$mark" 4 '8E 0[14]')"
check "in either class" "$(node_not_got "$mark" 4 '85 0[14]')"
check "the group still holds both" "$(has "$body" "$both_v2")"
well_formed "group after the refusals"

set_reaches "association remove of endpoint 2 of node 5" assoc_del "$net/zwif_group" \
  "cmd=3&ifd=$assoc_ifd&add_del=1&group_id=$group&member_cnt=1&node_id=5&ep_id=2" 4 "8E 04 02 00 05 02" \
  "node 4 received the multi channel remove"
reads "group 2 then holds node 2 alone" assoc_one "$net/zwif_group" \
  "<group utime=\"$T\" group=\"2\" max_cnt=\"5\" ep_cnt=\"1\" ep_list=\"2\|0,\" />" "cmd=1&ifd=$mca_ifd&group_id=$group"
web_get groupings "$net/zwif_group" "${cookie[@]}" --data-binary "cmd=4&ifd=$mca_ifd"
check "groupings: three, in both forms" "$(forms "$mca_ifd" \
  "<grp_sup_assoc update=\"$T\" grp_cnt=\"3\" />" "<group_sup utime=\"$T\" grp_cnt=\"3\" />")"
well_formed "groupings"

# --- Group information: names and commands from the library's cache.
mark=$(log_mark)
web_get agi "$net/zwif_group_info" "${cookie[@]}" --data-binary "cmd=1&ifd=$agi_ifd"
info='<group_info_list dynamic="0" group_cnt="3" valid_grp_cnt="3" >'
info+='<group_info group="1" profile="1" evt_code="0" name="Lifeline" >'
info+='<group_cmd intf_name="COMMAND_CLASS_DEVICE_RESET_LOCALLY" intf_cmd_name="DEVICE_RESET_LOCALLY_NOTIFICATION" /></group_info>'
info+='<group_info group="2" profile="8193" evt_code="0" name="Group%202" >'
info+='<group_cmd intf_name="COMMAND_CLASS_BASIC" intf_cmd_name="BASIC_SET" /></group_info>'
info+='<group_info group="3" profile="8193" evt_code="0" name="Group%203" >'
info+='<group_cmd intf_name="COMMAND_CLASS_BASIC" intf_cmd_name="BASIC_SET" /></group_info></group_info_list>'
check "the group information names the groups and what they send" "$(forms "$agi_ifd" "$info" "$info")"
well_formed "group information"
check "without asking node 4" "$(node_not_got "$mark" 4 '59')"

web_test_finish "$work"
