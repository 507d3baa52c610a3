#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: a wall remote's
# scene buttons and one of its configuration parameters, read and changed as
# a browser does, with the simulator's control channel making the remote
# press keys, report another parameter and hold its answers. The remote
# (node 2) has three scenes with key attributes of their own and parameter 3
# of two bytes. What it receives is read from the simulator's log; every XML
# answer must pass xmllint.
# Usage: trellan_config_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
web_netns_enter required "$0" "$@"
sim_test_begin "$build" config
sim_system_start "$src" "$build" "$work" --profile 2=scene_remote --control "$ctl"

csc_ifd=$(ifd_of 0x5B 2)
cfg_ifd=$(ifd_of 0x70 2)
T='[1-9][0-9]*' # a report time

config_forms() { # what short number value: the one parameter, in both forms
  both_forms "$1" "$2" "$cfg_ifd" "<config update=\"$T\" num=\"$3\" val=\"$4\" />" \
    "<config utime=\"$T\" num=\"$3\" val=\"$4\" />"
}

# --- Central scene: the scenes and their key attributes
sup="<centr_scene_sup utime=\"$T\" scene_count=\"3\" same_key_attribute=\"0\">"
sup+='<key_attribute_sup scene_number="1" list="0,1,2," /><key_attribute_sup scene_number="2" list="0," />'
sup+='<key_attribute_sup scene_number="3" list="0,3,4," /></centr_scene_sup>'
ok_if poll_until 60 csc_sup "$net/zwif_centr_scene" "scene_count=\"3\"" "${cookie[@]}" \
  --data-binary "cmd=4&ifd=$csc_ifd"
check "the supported scenes are read" "$(result)"
both_forms "three scenes, each with its key attributes, in both forms" "supported scenes" "$csc_ifd" "$sup" "$sup"

web_get csc_none "$net/zwif_centr_scene" "${cookie[@]}" --data-binary "cmd=2&ifd=$csc_ifd"
none='<centr_scene utime="0" sequence_number="0" key_attribute="0" scene_number="0" />'
both_forms "before any key press the scene get answers zeros" "no key press" "$csc_ifd" "$none" "$none"

# Scene 3 pressed twice: key attribute 3.
mark=$(log_mark)
check "the remote's scene 3 is pressed twice" "$(sim_control_ok "$ctl" 'send 2 5B 03 21 03 03')"
press="<centr_scene utime=\"$T\" sequence_number=\"33\" key_attribute=\"3\" scene_number=\"3\" />"
ok_if poll_until 60 csc_get "$net/zwif_centr_scene" 'sequence_number="33"' "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$csc_ifd"
check "a scene get answers the key press" "$(result)"
both_forms "the last key press, in both forms" "key press" "$csc_ifd" "$press" "$press"
check "and the scene gets asked the remote nothing" "$(node_not_got "$mark" 2 '5B')"

# --- Configuration: parameter 3 set to 1000 and read back
mark=$(log_mark)
web_get cfg_set "$net/zwif_config" "${cookie[@]}" \
  --data-binary "cmd=4&ifd=$cfg_ifd&param_num=3&use_def=0&param_val=1000&param_size=2"
check "a set of parameter 3 to 1000: 200 without a document" "$(set_ok)"
check "the remote received it in two bytes" "$(node_got "$mark" 2 '70 04 03 02 03 E8')"
ok_if poll_until 60 cfg_get "$net/zwif_config" 'val="1000"' "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$cfg_ifd&param_num=3"
check "a following get of parameter 3 answers 1000" "$(result)"
config_forms "parameter 3 alone, in both forms" "parameter get" 3 1000

# A negative value in the smallest size that holds it.
mark=$(log_mark)
web_get cfg_neg "$net/zwif_config" "${cookie[@]}" \
  --data-binary "cmd=4&ifd=$cfg_ifd&param_num=3&use_def=0&param_val=-200&param_size=0"
check "a set of -200 with size 0" "$(set_ok)"
check "reaches the remote in two bytes" "$(node_got "$mark" 2 '70 04 03 02 FF 38')"
ok_if poll_until 60 cfg_get "$net/zwif_config" 'val="-200"' "${cookie[@]}" \
  --data-binary "cmd=2&ifd=$cfg_ifd&param_num=3"
config_forms "and reads back as -200" "negative parameter" 3 -200

# A get of parameter 3 waits through a report of parameter 4.
check "the remote holds its answers" "$(sim_control_ok "$ctl" 'hold 2')"
mark=$(log_mark)
web_get_bg cfg3 "$net/zwif_config" "cmd=2&ifd=$cfg_ifd&param_num=3"
check "the remote is asked for parameter 3" "$(node_got "$mark" 2 '70 05 03')"
check "the remote reports parameter 4" "$(sim_control_ok "$ctl" 'send 2 70 06 04 01 07')"
check "  and sends it" "$(node_sent "$mark" 2 '70 06 04 01 07')"
# trellan serves one request at a time: the browser's other requests wait
# for this one, so only the simulator is asked meanwhile.
check "while the get of parameter 3 still waits" "$(kill -0 "$web_bg" 2>/dev/null && echo ok || echo bad)"
check "the remote answers" "$(sim_control_ok "$ctl" 'release 2')"
web_bg_answer cfg3
config_forms "the get answers parameter 3 alone" "waiting get" 3 -200
web_get cfg4 "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=3&ifd=$cfg_ifd&param_num=4"
config_forms "and a passive get of parameter 4 shows its report" "passive get" 4 7

# Out of range: the error document, and nothing reaches the remote (the
# daemon refuses parameter 300 and default 2; trellan a value that does not
# fit its size and a size of 3).
for form in "param_num=300&use_def=0&param_val=5&param_size=1" \
            "param_num=3&use_def=2" \
            "param_num=3&use_def=0&param_val=300&param_size=1" \
            "param_num=3&use_def=0&param_val=5&param_size=3" \
            "param_num=3x&use_def=0&param_val=5&param_size=1"; do
  mark=$(log_mark)
  web_get cfg_bad "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=4&ifd=$cfg_ifd&$form"
  check "$form gets the error document" "$(refused tServConfig)"
  check "  well-formed" "$(xml_ok "$body")"
  web_get cfg_after "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=2&ifd=$cfg_ifd&param_num=3"
  check "  a get after it reaches the remote" "$(node_got "$mark" 2 '70 05 03')"
  check "  and no set reached it in between" "$(node_not_got "$mark" 2 '70 04')"
done
mark=$(log_mark)
web_get cfg_get300 "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=2&ifd=$cfg_ifd&param_num=300"
check "a get of parameter 300 gets the error document" "$(refused tServConfig)"
check "  well-formed" "$(xml_ok "$body")"
web_get cfg_after "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=2&ifd=$cfg_ifd&param_num=3"
check "  a get after it reaches the remote" "$(node_got "$mark" 2 '70 05 03')"
check "  and no get of parameter 44 went out" "$(node_not_got "$mark" 2 '70 05 2C')"

# The device's default: the flag, no value of ours.
mark=$(log_mark)
web_get cfg_def "$net/zwif_config" "${cookie[@]}" --data-binary "cmd=4&ifd=$cfg_ifd&param_num=3&use_def=1"
check "a set of the default" "$(set_ok)"
check "reaches the remote with the default flag" "$(node_got "$mark" 2 '70 04 03 84 00 00 00 00')"

web_test_finish "$work"
