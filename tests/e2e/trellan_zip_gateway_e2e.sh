#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: the gateway's
# own interfaces as a browser drives them: the unsolicited destination with
# our own address and port, the operating mode with its portal peer, the
# lock, and the portal configuration with the status of its set. Values
# beyond their fields are refused with the family's error document and
# change nothing. Every XML answer must pass xmllint.
# Usage: trellan_zip_gateway_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
# A network namespace of our own: the socket name and the gateway address
# are fixed, and discovery needs an interface address of its own.
web_netns_enter required "$0" "$@"
sim_test_begin "$build" zip-gateway $(sim_hosts_upto 5)
sim_system_start "$src" "$build" "$work"

gw_ifd=$(ifd_of 0x5F 1)
portal_ifd=$(ifd_of 0x61 1)
T='[1-9][0-9]*' # a report time

ask() { web_ask "$1" "$@"; } # name path form
set_answers() { # what name path form
  web_get "$2" "$3" "${cookie[@]}" --data-binary "$4"
  check "$1: 200 without a document" "$(set_ok)"
}
ask_refused() { # what name path form error-text
  ask "$2" "$3" "$4"
  check "$1" "$(refused "$5")"
}
both() { # what ifd element
  check "$1" "$(forms "$2" "$3" "$3")"
}

# --- The unsolicited destination: the daemon pointed the gateway at itself,
# and the answer gives our own address (IPv4, as the gateway is) and port.
ask unsol_get "$net/zwif_gw" "cmd=5&ifd=$gw_ifd"
own='unsol_dest_addr="([0-9.]+)" unsol_dest_port="([1-9][0-9]*)" local_addr="\1" local_port="\2"'
both "unsolicited destination get: our own address and port, in both forms" "$gw_ifd" \
  "<gw_unsol_dest utime=\"$T\" $own />"
local_addr=$(printf '%s' "$body" | sed -nE 's/.*local_addr="([^"]*)".*/\1/p' | head -n 1)
local_port=$(printf '%s' "$body" | sed -nE 's/.*local_port="([^"]*)".*/\1/p' | head -n 1)
set_answers "unsolicited destination set elsewhere" unsol_set "$net/zwif_gw" \
  "cmd=7&ifd=$gw_ifd&unsol_dest_addr=fd00%3A%3A5&unsol_dest_port=4999"
ask unsol_get2 "$net/zwif_gw" "cmd=5&ifd=$gw_ifd"
both "the get reads it back, our own address beside it" "$gw_ifd" \
  "<gw_unsol_dest utime=\"$T\" unsol_dest_addr=\"fd00::5\" unsol_dest_port=\"4999\" local_addr=\"$local_addr\" local_port=\"$local_port\" />"
set_answers "unsolicited destination set back to us" unsol_back "$net/zwif_gw" \
  "cmd=7&ifd=$gw_ifd&unsol_dest_addr=$local_addr&unsol_dest_port=$local_port"

# --- Mode and lock
set_answers "mode set portal with its peer" mode_set "$net/zwif_gw" \
  "cmd=3&ifd=$gw_ifd&mode=2&peer_addr=fd00%3A%3A7&peer_name=a%20b&peer_port=4123"
ask mode_get "$net/zwif_gw" "cmd=1&ifd=$gw_ifd"
both "mode get: portal, the peer's name encoded, in both forms" "$gw_ifd" \
  "<gw_mode utime=\"$T\" status=\"0\" mode=\"2\" profile_present=\"1\" peer_addr=\"fd00::7\" peer_name=\"a%20b\" peer_port=\"4123\" />"
set_answers "mode set stand-alone" mode_alone "$net/zwif_gw" "cmd=3&ifd=$gw_ifd&mode=1"
ask mode_get2 "$net/zwif_gw" "cmd=1&ifd=$gw_ifd"
both "mode get: stand-alone, no peer" "$gw_ifd" \
  "<gw_mode utime=\"$T\" status=\"0\" mode=\"1\" profile_present=\"0\" peer_addr=\"::\" peer_name=\"\" peer_port=\"0\" />"
ask mode_passive "$net/zwif_gw" "cmd=2&ifd=$gw_ifd"
both "the passive mode get answers the stored mode" "$gw_ifd" \
  "<gw_mode utime=\"$T\" status=\"0\" mode=\"1\" profile_present=\"0\" peer_addr=\"::\" peer_name=\"\" peer_port=\"0\" />"
set_answers "lock set" lock_set "$net/zwif_gw" "cmd=4&ifd=$gw_ifd&lock=0&show=1"

# --- Portal configuration and its status
ask sts_none "$net/zwif_gw_cfg" "cmd=4&ifd=$portal_ifd"
both "status before any set: at once, zeros" "$portal_ifd" "<gw_cfg_sts set_time=\"0\" status_utime=\"0\" status=\"0\" />"
cfg="lan_addr=fd00%3A%3A1&lan_prefix_len=64&portal_prefix=fd01%3A2%3A%3A&portal_prefix_len=48&pan_prefix=fd02%3A%3A&default_gw_addr=fd00%3A%3Afe"
set_answers "configuration set" cfg_set "$net/zwif_gw_cfg" "cmd=3&ifd=$portal_ifd&$cfg"
ask sts "$net/zwif_gw_cfg" "cmd=4&ifd=$portal_ifd"
both "status after the set: the gateway's 255" "$portal_ifd" "<gw_cfg_sts set_time=\"$T\" status_utime=\"$T\" status=\"255\" />"
cfg_xml="<gw_cfg utime=\"$T\" lan_addr=\"fd00::1\" lan_prefix_len=\"64\" portal_prefix=\"fd01:2::\" portal_prefix_len=\"48\" pan_prefix=\"fd02::\" default_gw_addr=\"fd00::fe\" />"
ask cfg_get "$net/zwif_gw_cfg" "cmd=1&ifd=$portal_ifd"
both "configuration get reads the set back, in both forms" "$portal_ifd" "$cfg_xml"

# --- Refused, and nothing changes
ask_refused "mode 300 is refused" mode_300 "$net/zwif_gw" "cmd=3&ifd=$gw_ifd&mode=300" tServGateway
ask_refused "peer port 70000 is refused" port_70000 "$net/zwif_gw" \
  "cmd=3&ifd=$gw_ifd&mode=2&peer_addr=fd00%3A%3A7&peer_name=p&peer_port=70000" tServGateway
ask_refused "lock 256 is refused" lock_256 "$net/zwif_gw" "cmd=4&ifd=$gw_ifd&lock=256&show=0" tServGateway
ask_refused "unsolicited port 70000 is refused" unsol_70000 "$net/zwif_gw" \
  "cmd=7&ifd=$gw_ifd&unsol_dest_addr=fd00%3A%3A5&unsol_dest_port=70000" tServGateway
ask_refused "prefix length 300 is refused" prefix_300 "$net/zwif_gw_cfg" \
  "cmd=3&ifd=$portal_ifd&${cfg/lan_prefix_len=64/lan_prefix_len=300}" tServPortal
ask_refused "a configuration without its default gateway is refused" no_gw "$net/zwif_gw_cfg" \
  "cmd=3&ifd=$portal_ifd&${cfg%&default_gw_addr=*}" tServPortal
ask mode_after "$net/zwif_gw" "cmd=1&ifd=$gw_ifd"
check "the mode is still stand-alone" "$(has "$body" "<gw_mode utime=\"$T\" status=\"0\" mode=\"1\" ")"
ask cfg_after "$net/zwif_gw_cfg" "cmd=1&ifd=$portal_ifd"
both "the configuration is still the one set" "$portal_ifd" "$cfg_xml"
ask unsol_after "$net/zwif_gw" "cmd=5&ifd=$gw_ifd"
both "the unsolicited destination is still ours" "$gw_ifd" "<gw_unsol_dest utime=\"$T\" $own />"

web_test_finish "$work"
