#!/usr/bin/env bash
# curl -> nginx -> trellan -> kestrund -> gateway simulator: a switch whose
# firmware can be updated (node 2: manufacturer 0x0086, firmware 1, fragments
# of 40 bytes, a restart of 2 s after a good image), updated from a real Intel
# HEX file placed in the daemon's firmwares folder, as a browser does. The
# update status list follows the update from the device's answer to the
# request up to its restart; names that leave the folder or hold a NUL are
# refused before anything reaches the device. What the device received is
# read from the simulator's log; every XML answer must pass xmllint.
# Usage: trellan_firmware_e2e.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2

. "$src/tests/e2e/web_stack.sh"
. "$src/tests/e2e/sim_net.sh"
web_netns_enter required "$0" "$@"
sim_test_begin "$build" firmware
sim_system_start "$src" "$build" "$work" --profile 2=fw_switch

fw_ifd=$(ifd_of 0x7A 2)
T='[1-9][0-9]*' # a report time
# The daemon's variable-data directory as the file system resolves it: the
# var folder beside its configuration folder.
var=$(realpath "$work/kestrund/var")
firmwares=$var/firmwares

fw_ask() { web_get "$1" "$net/zwif_fw" "${cookie[@]}" --data-binary "$2"; }
# The list of every update on the interface, asked passively (starts none).
updates() { poll_until "$1" "$2" "$net/zwif_fw" "$3" "${cookie[@]}" --data-binary "cmd=4&ifd=$fw_ifd"; }
# One number attribute of the first element named <element> in $body.
attr() { printf '%s' "$body" | grep -oE "<$1 [^>]*" | head -n 1 | grep -oE " $2=\"[0-9]+\"" | grep -oE '[0-9]+'; }

# --- Information: the device's meta data and where firmware files are kept
info_xml="<fw_info utime=\"$T\" vid=\"134\" zw_fw_id=\"1\" chksum=\"0\" max_frag_sz=\"40\" fixed_frag_sz=\"0\" upgrade_flg=\"255\" hw_ver_valid=\"0\" hw_ver=\"0\" app_data_dir=\"$var\"></fw_info>"
ok_if poll_until 60 fw_info "$net/zwif_fw" "<zwif desc=\"$fw_ifd\"><fw_info " "${cookie[@]}" \
  --data-binary "cmd=1&ifd=$fw_ifd"
check "the information get answers" "$(result)"
check "information: the meta data and the resolved data directory, in both forms" \
  "$(forms "$fw_ifd" "$info_xml" "$info_xml")"
well_formed "information"
web_get fw_info_passive "$net/zwif_fw" "${cookie[@]}" --data-binary "cmd=2&ifd=$fw_ifd"
check "a passive information get answers the same from what is stored" "$(forms "$fw_ifd" "$info_xml" "$info_xml")"
well_formed "passive information"

# --- No update yet: one all-zero element
zero='<fw_update vid="0" fw_tgt="0" fw_id="0" req_time="0" req_status_utime="0" req_status="0" cmplt_status_utime="0" cmplt_status="0" wait_time="0" wait_time_valid="0" restart_status_utime="0" restart_status="0" />'
fw_ask none "cmd=4&ifd=$fw_ifd"
check "before any update the list is one all-zero element" "$(forms "$fw_ifd" "$zero" "$zero")"
well_formed "empty list"

# --- A real Intel HEX file: an extended linear address record, lines of 16
# bytes ending in CR LF, a hole of 12 bytes that the image fills with 0xFF,
# and the end record. The expected image beside it, as hex.
mkdir -p "$firmwares"
/usr/bin/python3 - "$firmwares/switch_v2.hex" "$work/image.hex" <<'PY'
import sys
image = bytes((i * 37 + 11) & 0xFF for i in range(150))
hole = range(64, 76)
def record(kind, address, data):
    raw = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\r\n"
lines = [record(4, 0, b"\x00\x00")]
for at in range(0, len(image), 16):
    chunk = bytes(b for i, b in enumerate(image[at:at + 16], at) if i not in hole)
    start = at if at not in hole else max(hole) + 1
    if chunk:
        lines.append(record(0, start, chunk))
lines.append(record(1, 0, b""))
open(sys.argv[1], "w", newline="").write("".join(lines))
expected = bytes(0xFF if i in hole else b for i, b in enumerate(image))
open(sys.argv[2], "w").write(expected.hex().upper())
PY

mark=$(log_mark)
# The pairs go in their fixed order: vid, fw_target, fw_id, file_name, hw_ver.
fw_ask update "cmd=3&ifd=$fw_ifd&vid=134&fw_target=0&fw_id=1&file_name=switch_v2.hex&hw_ver=0"
check "the update request answers with the device's acceptance" \
  "$(has "$body" "<zwif desc=\"$fw_ifd\"><fw_update vid=\"134\" fw_tgt=\"0\" fw_id=\"1\" req_time=\"$T\" req_status_utime=\"$T\" req_status=\"255\" ")"
well_formed "update request"
check "the device received Firmware Update Request Get for manufacturer 0x0086, firmware 1" \
  "$(node_got "$mark" 2 '7A 03 00 86 00 01')"
# The status report names the 2 s restart.
check "the device reports a good image, restarting in 2 s" "$(node_sent "$mark" 2 '7A 07 FF 00 02')"

# The list shows the completion, then the restart once the device answers
# again; each later step is stamped no earlier than the one before.
ok_if updates 60 completed "<fw_update vid=\"134\" fw_tgt=\"0\" fw_id=\"1\" req_time=\"$T\" req_status_utime=\"$T\" req_status=\"255\" cmplt_status_utime=\"$T\" cmplt_status=\"255\" wait_time=\"2\" wait_time_valid=\"1\" "
check "the update status list shows the completion with its wait time" "$(result)"
well_formed "completion"
final="<fw_update vid=\"134\" fw_tgt=\"0\" fw_id=\"1\" req_time=\"$T\" req_status_utime=\"$T\" req_status=\"255\" cmplt_status_utime=\"$T\" cmplt_status=\"255\" wait_time=\"2\" wait_time_valid=\"1\" restart_status_utime=\"$T\" restart_status=\"0\" />"
ok_if updates 90 restarted "$final"
check "and then the restart: the device answered again" "$(result)"
check "the final list: that update alone, in both forms" "$(forms "$fw_ifd" "$final" "$final")"
well_formed "restart"
times=("$(attr fw_update req_time)" "$(attr fw_update req_status_utime)" "$(attr fw_update cmplt_status_utime)"
       "$(attr fw_update restart_status_utime)")
check "request, request status, completion and restart in that order (${times[*]})" \
  "$([ "${times[0]:-0}" -gt 0 ] && [ "${times[0]}" -le "${times[1]}" ] && [ "${times[1]}" -le "${times[2]}" ] && [ "${times[2]}" -le "${times[3]}" ] && echo ok)"

# The image as the device took it: the data of each fragment it received, by
# fragment number (a fragment sent again counts once), without the CRC.
node_frames "$mark" 2 '7A 06' > "$work/fragments.txt"
received=$(/usr/bin/python3 - "$work/fragments.txt" <<'PY'
import sys
parts = {}
for line in open(sys.argv[1]):
    # The whole Z/IP packet stands between the first two bars; the command
    # follows its header and the header extension the flags announce.
    packet = bytes.fromhex(line.split("|")[1].replace(" ", ""))
    b = packet[7 + (packet[7] if packet[3] & 0x80 else 0):]
    if b[:2] == b"\x7a\x06" and len(b) >= 6:
        parts[(b[2] << 8 | b[3]) & 0x7FFF] = b[4:-2]
print(b"".join(parts[n] for n in sorted(parts)).hex().upper())
PY
)
check "the device received the image as the file holds it, the hole filled with 0xFF" \
  "$([ "$received" = "$(cat "$work/image.hex")" ] && echo ok || { echo "  got $received" >&2; echo bad; })"

# --- Refused before any call: names that leave the folder or hold a NUL,
# and ids beyond their widths. A file beside the folder makes "../x" a name
# that would otherwise be found.
cp "$firmwares/switch_v2.hex" "$var/x"
mark=$(log_mark)
while IFS='|' read -r what form; do
  fw_ask refused "cmd=3&ifd=$fw_ifd&$form"
  check "$what gets the error document" "$(refused tServFirmware)"
  well_formed "$what"
done <<'CASES'
the name "../x"|vid=134&fw_target=0&fw_id=1&file_name=..%2Fx&hw_ver=0
the name "../x" unencoded|vid=134&fw_target=0&fw_id=1&file_name=../x&hw_ver=0
a name that climbs back out|vid=134&fw_target=0&fw_id=1&file_name=a%2F..%2F..%2Fx&hw_ver=0
a name with a NUL|vid=134&fw_target=0&fw_id=1&file_name=switch_v2.hex%00&hw_ver=0
a name with a NUL before a way out|vid=134&fw_target=0&fw_id=1&file_name=switch_v2.hex%00%2F..%2F..%2Fx&hw_ver=0
manufacturer id 65536|vid=65536&fw_target=0&fw_id=1&file_name=switch_v2.hex&hw_ver=0
CASES
# A following information get reaches the device: nothing was sent before it.
fw_ask after_refusals "cmd=1&ifd=$fw_ifd"
check "a following information get reaches the device" "$(node_got "$mark" 2 '7A 01')"
check "and no update request reached it before" "$(node_not_got "$mark" 2 '7A 03')"
fw_ask after_list "cmd=4&ifd=$fw_ifd"
check "the list still holds the one update" "$(forms "$fw_ifd" "$final" "$final")"

web_test_finish "$work"
