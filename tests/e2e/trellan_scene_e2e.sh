#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: scenes as a
# browser keeps them. "Good night" (the switch off, the dimmer to 0) is saved,
# listed, read back and run, and the state log names it; a scene that runs
# when the multisensor reports a temperature above 25.0 runs for such a report
# and not for a cooler one; refresh, delete, the limits, what the save
# stores as it came and what it refuses; and the scenes are there again after kestrund restarts. What a
# device receives is read from the simulator's log; every XML answer must
# pass xmllint.
# Usage: trellan_scene_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
# A network namespace of our own: the socket name and the gateway address
# are fixed, and discovery needs an interface address of its own. The full
# network has nodes up to .11.
web_netns_enter required "$0" "$@"
sim_test_begin "$build" scene $(sim_hosts_upto 11)
sim_system_start "$src" "$build" "$work" --profile full --control "$ctl"

scene=$net/zw_scene
switch_ifd=$(ifd_of 0x25 2)
dimmer_ifd=$(ifd_of 0x26 5)
sensor_ifd=$(ifd_of 0x31 8)
T='[0-9]+' # a time, 0 before the first one

# One scene request; its answer in $body, which must be well-formed.
ask() { web_ask "$1" "$2" "$scene" "$3"; } # what name form
# A request that trellan refuses itself, before it asks kestrund: the error
# document, and one more line of its own in the error log.
arg_failures() { grep -c "Failed to set arguments for type" "$work/nginx/logs/error.log" || true; }
refused_here() { # what name form
  local before until
  before=$(arg_failures)
  ask "$1" "$2" "$3"
  check "$1: refused" "$(refused)"
  until=$(( $(date +%s) + 10 ))
  while [ "$(arg_failures)" -le "$before" ] && [ "$(date +%s)" -lt "$until" ]; do sleep 0.1; done
  check "$1: by trellan, kestrund is not asked" "$([ "$(arg_failures)" -gt "$before" ] && echo ok)"
}
ids() { printf '%s' "$body" | grep -oE '<scene desc="[0-9]+"' | grep -oE '[0-9]+' | tr '\n' ' '; }

# --- Good night: save, list, get, run
ask "a save" save_gn "cmd=3&scened=0&name=Good%20night&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$switch_ifd&value=0&action=1&uri=zwif_level&cmd=4&ifd=$dimmer_ifd&value=0"
check "saving Good night answers its new id" "$(answers '<scene desc="[1-9][0-9]*" />')"
gn=$(desc_of_body)

ask "the list" list "cmd=1"
check "the list holds Good night alone, never run" "$(answers "<scene desc=\"$gn\" name=\"Good%20night\" active=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" letrigger=\"0\" letime=\"0\" triggers=\"0\" />")"

gn_actions="<action actype=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" uri=\"zwif_switch\" cmd=\"4\" ifd=\"$switch_ifd\" value=\"0\" />"
gn_actions+="<action actype=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" uri=\"zwif_level\" cmd=\"4\" ifd=\"$dimmer_ifd\" value=\"0\" />"
ask "a get" get_gn "cmd=2&scened=$gn"
check "the get gives back both actions field for field, in order" "$(answers "<scene desc=\"$gn\" name=\"Good%20night\" active=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" triggers=\"0\" letrigger=\"0\" letime=\"0\" >$gn_actions</scene>")"

mark=$(log_mark)
ask "a run" exec_gn "cmd=6&scened=$gn"
check "running it answers its id" "$(answers "<scene desc=\"$gn\" />")"
check "the switch receives Binary Switch Set off" "$(node_got "$mark" 2 '25 01 00')"
check "the dimmer receives Multilevel Switch Set 0" "$(node_got "$mark" 5 '26 01 00')"
switch_at=$(rx_lines "$mark" 2 '25 01 00' | head -n 1)
dimmer_at=$(rx_lines "$mark" 5 '26 01 00' | head -n 1)
check "the switch before the dimmer" "$([ "${switch_at:-0}" -gt 0 ] && [ "${dimmer_at:-0}" -gt "${switch_at:-0}" ] && echo ok)"
ok_if poll_until 60 log_manual "$scene" "<statelog type=\"1\" curr_op=\"0\" cur_op_scened=\"0\" cur_op_trigger=\"0\" last_op_scened=\"$gn\" last_op_time=\"[1-9][0-9]*\" last_op_trigger=\"1\" />" \
  "${cookie[@]}" --data-binary "cmd=8&type=1"
check "the manual log names Good night and the manual trigger" "$(result)"
check "state log: well-formed" "$(xml_ok "$body")"
ask "the list after the run" list_run "cmd=1"
check "the list counts the run and its trigger" "$(has "$body" "<scene desc=\"$gn\" name=\"Good%20night\" active=\"1\" status=\"1\" sutime=\"[1-9][0-9]*\" lkstatus=\"[0-9]+\" lksutime=\"$T\" letrigger=\"1\" letime=\"[1-9][0-9]*\" triggers=\"1\" />")"

# --- An event scene: the switch on when the temperature is 25.0 or above
# (to 100). The multisensor reports air temperature in tenths of degrees
# Celsius, two bytes.
ask "an event scene's save" save_warm "cmd=3&scened=0&name=Too%20warm&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$switch_ifd&value=255&event=1&uri=zwif_sensor&cmd=2&ifd=$sensor_ifd&type=1&precision_vl=1&unit=0&value_low=250&precision_vh=0&value_high=100"
check "saving it answers a new id" "$(answers '<scene desc="[1-9][0-9]*" />')"
warm=$(desc_of_body)
ask "the event scene's get" get_warm "cmd=2&scened=$warm"
# A saved event starts from the sensor's state the daemon's cache holds, if
# it holds one: its status and time are that state's, or still none.
check "its event reads back with its six parameters" "$(has "$body" "<event evtype=\"1\" status=\"[0-2]\" sutime=\"[0-9]+\" uri=\"zwif_sensor\" cmd=\"2\" ifd=\"$sensor_ifd\" type=\"1\" unit=\"0\" value_low=\"250\" precision_vl=\"1\" value_high=\"100\" precision_vh=\"0\" />")"

mark=$(log_mark)
check "the sensor reports 20.0" "$(sim_control_ok "$ctl" 'send 8 31 05 01 22 00 C8')"
check "  it went out" "$(node_sent "$mark" 8 '31 05 01 22 00 C8')"
ok_if poll_until 60 cool "$scene" '<event evtype="1" status="2" sutime="[1-9][0-9]*" ' "${cookie[@]}" --data-binary "cmd=2&scened=$warm"
check "the event saw the cooler report and it did not match" "$(result)"
# Good night run again behind it: the library's thread takes its work in
# order, so once the dimmer hears this run the report has been dealt with.
ask "a run behind the cool report" exec_mark "cmd=6&scened=$gn"
check "the dimmer receives the run behind it" "$(node_got "$mark" 5 '26 01 00')"
check "and the switch was not switched on" "$(node_not_got "$mark" 2 '25 01 FF')"

mark=$(log_mark)
check "the sensor reports 26.0" "$(sim_control_ok "$ctl" 'send 8 31 05 01 22 01 04')"
check "the switch is switched on by the event scene" "$(node_got "$mark" 2 '25 01 FF')"
ok_if poll_until 60 log_event "$scene" "<statelog type=\"4\" curr_op=\"0\" cur_op_scened=\"0\" cur_op_trigger=\"0\" last_op_scened=\"$warm\" last_op_time=\"[1-9][0-9]*\" last_op_trigger=\"3\" />" \
  "${cookie[@]}" --data-binary "cmd=8&type=4"
check "the event log names the scene and the event trigger" "$(result)"
ask "the event scene's get after it ran" get_warm_ran "cmd=2&scened=$warm"
check "it ran once, by its event" "$(has "$body" "<scene desc=\"$warm\" name=\"Too%20warm\" active=\"1\" status=\"1\" sutime=\"[1-9][0-9]*\" lkstatus=\"[0-9]+\" lksutime=\"$T\" triggers=\"1\" letrigger=\"3\" letime=\"[1-9][0-9]*\" >")"
check "  its event matched" "$(has "$body" '<event evtype="1" status="1" sutime="[1-9][0-9]*" ')"

# --- Refresh, delete, limits
mark=$(log_mark)
ask "a refresh of all" updt_all "cmd=7&scened=0&all=1"
check "a refresh of all scenes answers 0" "$(answers '<scene desc="0" />')"
check "  the switch is asked its state" "$(node_got "$mark" 2 '25 02')"
check "  the dimmer is asked its level" "$(node_got "$mark" 5 '26 02')"
# The switch is on (the event scene), the dimmer at 0: Good night's first
# action differs from what the device holds, its second matches.
ok_if poll_until 60 get_refreshed "$scene" "lkstatus=\"2\" lksutime=\"[1-9][0-9]*\" uri=\"zwif_switch\" cmd=\"4\" ifd=\"$switch_ifd\" value=\"0\" />.*lkstatus=\"1\" lksutime=\"[1-9][0-9]*\" uri=\"zwif_level\"" \
  "${cookie[@]}" --data-binary "cmd=2&scened=$gn"
check "  and Good night's actions then know what the devices hold" "$(result)"
check "  and so does the scene: one action differs" "$(has "$body" "<scene desc=\"$gn\" name=\"Good%20night\" active=\"1\" status=\"1\" sutime=\"[1-9][0-9]*\" lkstatus=\"2\" lksutime=\"[1-9][0-9]*\" ")"
ask "a refresh of one" updt_one "cmd=7&scened=$gn&all=0"
check "a refresh of one scene answers its id" "$(answers "<scene desc=\"$gn\" />")"
refused_here "a refresh without all" updt_no_all "cmd=7&scened=$gn"
ask "a refresh of no such scene" updt_missing "cmd=7&scened=999&all=0"
check "a refresh of a scene that is not there is refused" "$(refused)"
ask "the limits" sup "cmd=9"
check "the limits and the network's time zone" "$(answers '<scene max_scenes="64" max_actions="32" max_schedules="8" max_events="8" timezone="[^"<&]+" />')"

# A name is kept as the browser sent it, percent-encoded, and answered so.
# Parameters are stored as they came: a repeated key keeps its last value,
# and a key the class does not know ("uri" among the parameters) is not
# kept; the answers stay well-formed.
ask "a save with a repeated parameter" save_kept "cmd=3&scened=0&name=K%C3%BCche%25&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$switch_ifd&value=5&value=6&uri=x"
check "a scene with a repeated parameter is saved" "$(answers '<scene desc="[1-9][0-9]*" />')"
kept_id=$(desc_of_body)
ask "its get" get_kept "cmd=2&scened=$kept_id"
check "its name and its parameter read back as saved" "$(answers "<scene desc=\"$kept_id\" name=\"K%C3%BCche%25\" active=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" triggers=\"0\" letrigger=\"0\" letime=\"0\" ><action actype=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" uri=\"zwif_switch\" cmd=\"4\" ifd=\"$switch_ifd\" value=\"6\" /></scene>")"
ask "the list with it" list_kept "cmd=1"
check "  the list names it the same" "$(has "$body" "<scene desc=\"$kept_id\" name=\"K%C3%BCche%25\" active=")"
ask "its delete" del_kept "cmd=4&scened=$kept_id"
check "deleting it answers its id" "$(answers "<scene desc=\"$kept_id\" />")"

# A name of 400 two-byte characters, each sent as two escapes, keeps the
# first 50 whole (301 bytes at most), and the answers stay well-formed.
long=$(printf '%%C3%%A9%.0s' $(seq 400))
kept=$(printf '%%C3%%A9%.0s' $(seq 50))
ask "a save of a long name" save_long "cmd=3&scened=0&name=$long&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$switch_ifd&value=0"
check "a scene with a 400-character name is saved" "$(answers '<scene desc="[1-9][0-9]*" />')"
long_id=$(desc_of_body)
ask "the long name's get" get_long "cmd=2&scened=$long_id"
check "its name reads back as its first 50 characters" "$(has "$body" "<scene desc=\"$long_id\" name=\"$kept\" active=")"
ask "the list with the long name" list_long "cmd=1"
check "  in the list too" "$(has "$body" "<scene desc=\"$long_id\" name=\"$kept\" active=")"

ask "a delete" del "cmd=4&scened=$long_id"
check "deleting it answers its id" "$(answers "<scene desc=\"$long_id\" />")"
ask "a get of the deleted scene" get_deleted "cmd=2&scened=$long_id"
check "a get of it is then refused" "$(refused)"
ask "a delete of it again" del_again "cmd=4&scened=$long_id"
check "deleting it again is refused" "$(refused)"

# What the numbers refuse.
# Not a number is no scene 0.
for form in "cmd=2&scened=abc" "cmd=6&scened=abc" "cmd=4&scened=1x" \
    "cmd=3&scened=abc&name=Bad&active=1&action=1&uri=zwif_switch&cmd=4&ifd=$switch_ifd&value=0"; do
  refused_here "$form" not_a_number "$form"
done
ask "the list after the refusals" list_after "cmd=1"
check "nothing was saved by them: Good night and Too warm remain" "$([ "$(ids)" = "$gn $warm " ] && echo ok)"

# --- kestrund restarts: the scenes are read back from its storage.
kestrund_restart "$src" "$build" "$work"
ask "the list after the restart" list_restart "cmd=1"
check "after a restart both scenes are listed" "$([ "$(ids)" = "$gn $warm " ] && echo ok)"
ask "a get after the restart" get_restart "cmd=2&scened=$gn"
check "and Good night reads back as it was saved" "$(answers "<scene desc=\"$gn\" name=\"Good%20night\" active=\"1\" status=\"0\" sutime=\"0\" lkstatus=\"[0-9]+\" lksutime=\"$T\" triggers=\"0\" letrigger=\"0\" letime=\"0\" >$gn_actions</scene>")"
mark=$(log_mark)
ask "a run after the restart" exec_restart "cmd=6&scened=$gn"
check "it runs: the dimmer receives 26 01 00" "$(node_got "$mark" 5 '26 01 00')"

web_test_finish "$work"
