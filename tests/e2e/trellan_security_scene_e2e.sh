#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: a home alarm
# built as a browser builds it. A security scene whose alarm is the door
# sensor's access-control notification (type 6, event 22) runs a scene that
# switches the siren on; it is armed from the web, the simulator's control
# channel makes the door report, and the siren receives 25 01 FF. Disarmed,
# or for another event, nothing is sent. The armed state and the last alarm
# survive a restart of kestrund. Nodes: the siren, a binary switch (2), and
# the door sensor, an alarm sensor of access control (6). Every XML answer
# must pass xmllint.
# Usage: trellan_security_scene_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
web_netns_enter required "$0" "$@"
sim_test_begin "$build" security-scene $(sim_hosts_upto 6)
sim_system_start "$src" "$build" "$work" --profile 2=switch --profile 6=alarm_sensor --control "$ctl"

scene=$net/zw_scene
siren_ifd=$(ifd_of 0x25 2)
door_ifd=$(ifd_of 0x71 6)
T='[1-9][0-9]*' # a time that was set

ask() { web_ask "$1" "$2" "$scene" "$3"; } # what name form
# An access-control notification of the door: its event, and a level that
# tells one push from the next.
door() { printf 'send 6 71 05 00 %02X 00 FF 06 %02X 00' "$2" "$1"; }
# Waits until the library has taken the door's last report: the alarm event's
# status says whether it matched (1) or not (2).
door_seen() { # status name
  ok_if poll_until 60 "$2" "$scene" "<alarm exec_scened=\"[0-9]+\" ><event evtype=\"1\" status=\"$1\"" \
    "${cookie[@]}" --data-binary "cmd=102&scened=$ss"
  check "  the library takes the report" "$(result)"
}
siren_sets() { node_frames "$start" 2 '25 01' | wc -l; }

# --- The siren scene, then the security scene that runs it on an alarm.
ask "the siren scene" save_siren "cmd=3&scened=0&name=Siren&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$siren_ifd&value=255"
siren=$(desc_of_body)
check "the siren scene is saved" "$([ "$siren" -gt 0 ] && echo ok)"
ask "the security scene" save_ss "cmd=103&scened=0&name=Home%20%3Calarm%3E&active=1&scene_id_at_alarm=$siren&notification_email=me%40home&event_alarm=1&uri=zwif_alrm&cmd=2&ifd=$door_ifd&va_type=0&va_level=0&za_type=6&za_event=22"
check "saving it answers its new id" "$(answers '<security_scene desc="[1-9][0-9]*" />')"
ss=$(desc_of_body)

event="<event evtype=\"1\" status=\"[0-9]\" sutime=\"[0-9]+\" uri=\"zwif_alrm\" cmd=\"2\" ifd=\"$door_ifd\" va_type=\"0\" va_level=\"0\" za_type=\"6\" za_event=\"22\" />"
ask "the list" list "cmd=101"
check "the list holds it, disarmed, with one empty last alarm" "$(answers "<security_scene desc=\"$ss\" name=\"Home%20%3Calarm%3E\" active=\"1\" armed=\"0\" alarmed=\"0\" utime=\"$T\" ><lt_alarm_on type=\"0\" time=\"0\" ></lt_alarm_on></security_scene>")"
ask "a get" get "cmd=102&scened=$ss"
check "the get gives it back, the alarm event with its parameters" "$(answers "<security_scene desc=\"$ss\" name=\"Home%20%3Calarm%3E\" active=\"1\" armed=\"0\" alarmed=\"0\" utime=\"$T\" ><arm exec_scened=\"0\" ><lt type=\"0\" time=\"0\" ></lt></arm><disarm exec_scened=\"0\" ><lt type=\"0\" time=\"0\" ></lt></disarm><alarm exec_scened=\"$siren\" >$event<lt_on type=\"0\" time=\"0\" ></lt_on><lt_off type=\"0\" time=\"0\" ></lt_off></alarm><notification on=\"1\" ><sms on=\"0\" number=\"\" /><email on=\"0\" address=\"me%40home\" /></notification></security_scene>")"
ask "the limits" sup "cmd=109"
check "the limits answer" "$(answers '<security_scene max_security_scenes="8" max_arm_events="16" max_disarm_events="16" max_alarm_events="16" timezone="[^"]+" />')"

# --- Disarmed, and for another event, the door switches nothing.
start=$(log_mark)
check "the door opens while disarmed" "$(sim_control_ok "$ctl" "$(door 22 1)")"
door_seen 1 seen_open
check "the door reports another event" "$(sim_control_ok "$ctl" "$(door 23 2)")"
door_seen 2 seen_other

# --- Refusals change nothing.
ask "arm 2" arm2 "cmd=106&scened=$ss&arm=2"
check "arm 2 is refused" "$(refused)"
ask "alarm 1" alarm1 "cmd=106&scened=$ss&alarm=1"
check "alarm 1 is refused" "$(refused)"
grep -q "Wrong value alarm=1. Only alarm=0 value is allowed" "$work/nginx/logs/error.log" && r=ok || r=bad
check "  with its line" "$r"
ask "the get after the refusals" get_refused "cmd=102&scened=$ss"
check "  and it is still disarmed" "$(has "$body" 'armed="0" alarmed="0"')"

# --- Armed from the web, the door opening sounds the siren.
ask "arming" arm "cmd=106&scened=$ss&arm=1"
check "arming answers the id" "$(answers "<security_scene desc=\"$ss\" />")"
check "the door reports another event while armed" "$(sim_control_ok "$ctl" "$(door 23 3)")"
door_seen 2 seen_other_armed
check "the door opens while armed" "$(sim_control_ok "$ctl" "$(door 22 4)")"
check "the siren receives 25 01 FF" "$(node_got "$start" 2 '25 01 FF')"
check "  and nothing else was switched" "$([ "$(siren_sets)" = 1 ] && echo ok)"
ask "the get after the alarm" get_alarm "cmd=102&scened=$ss"
check "the get shows the alarm in lt_on with type 3 and the event" "$(has "$body" "armed=\"1\" alarmed=\"1\" .*<lt_on type=\"3\" time=\"$T\" >$event</lt_on>")"
ask "the list after the alarm" list_alarm "cmd=101"
check "the list shows it too" "$(has "$body" "<lt_alarm_on type=\"3\" time=\"$T\" >$event</lt_alarm_on>")"

# --- kestrund restarts: the armed state and the last alarm are kept.
kestrund_restart "$src" "$build" "$work"
ask "the get after the restart" get_restart "cmd=102&scened=$ss"
check "it is still armed, with its last alarm" "$(has "$body" "armed=\"1\" alarmed=\"1\" .*<lt_on type=\"3\" time=\"$T\" ><event evtype=\"1\" [^>]*za_event=\"22\" /></lt_on>")"

# --- Disarmed and cleared: the door switches nothing any more.
ask "disarming and clearing" disarm "cmd=106&scened=$ss&arm=0&alarm=0"
check "disarming answers the id" "$(answers "<security_scene desc=\"$ss\" />")"
start=$(log_mark)
check "the door reports another event after disarming" "$(sim_control_ok "$ctl" "$(door 23 5)")"
door_seen 2 seen_other_disarmed
check "the door opens after disarming" "$(sim_control_ok "$ctl" "$(door 22 6)")"
door_seen 1 seen_open_disarmed
check "  the siren receives nothing" "$(node_not_got "$start" 2 '25 01')"
ask "deleting" del "cmd=104&scened=$ss"
check "deleting answers the id" "$(answers "<security_scene desc=\"$ss\" />")"
ask "the list after deleting" list_empty "cmd=101"
check "  and the list is empty" "$(answers '')"

web_test_finish "$work"
