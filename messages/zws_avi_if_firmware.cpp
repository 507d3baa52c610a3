/*
 * Firmware information and firmware update request messages of one interface family. The update
 * request's arguments are read in two passes. First the three ids go through the spec table. Then,
 * starting where that walk stopped, the file name and hardware version are read, with the file
 * name checked in between for being empty and for percent escapes that decode to NUL. Information
 * replies write a head element from the record and one `fw_id` per further target. Update replies
 * write one `fw_update` per listed update, or one all-zero element when the list is empty.
 */
#include "messages/zws_avi_if_firmware.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"
#include "util/zwu_number.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Every pair may be left out: the ids then travel as -1 ("absent"), which
// the daemon takes as "any" when it lists updates and refuses when it is to
// start one.
// The ids before the file name, and the file name with what follows it: a
// file name counts only where the walk takes it.
constexpr zws_avi_arg_spec_t k_update_ids[] = {
    {"vid", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "manufacturer_id", -1},
    {"fw_target", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "firmware_target", -1},
    {"fw_id", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "firmware_id", -1},
};
// This table is read against `args` offset by the pairs the ids consumed, so `file_name` is
// recognised only right after the ids. `hw_ver` falls back to -1 like the ids.
constexpr zws_avi_arg_spec_t k_update_file[] = {
    {"file_name", ZWS_AVI_ARG_DECODED, ZWS_AVI_ARG_OPTIONAL, "firmware_file_name"},
    {"hw_ver", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "hardware_version", -1},
};

// 1 when percent-decoding `text` gives a NUL byte ("%00", "%0" before a
// non-digit): the name would end there and name another file.
bool decodes_to_nul(const char *text)
{
    // The decoder takes one or two hex digits after the "%".
    for (const char *p = std::strchr(text, '%'); p; p = std::strchr(p + 1, '%')) {
        // Worked: "%00" has `p[1]` = '0' giving 0 and `p[2]` = '0' giving 0, so it returns true.
        // "%41" stops at `p[1]` = '4'. The second digit counts as missing whenever `zwu_hex_digit`
        // gives 0 or less.
        if (zwu_hex_digit(p[1]) == 0 && zwu_hex_digit(p[2]) <= 0)
            return true;
    }
    return false;
}

int update_request_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // Set before anything is read, so the field holds a string even when no `file_name` pair is
    // given.
    if (zw_avro_field_set_string(parameter, "firmware_file_name", "") != 0)
        return 22;
    zws_avi_args_result_t ids{};
    int status = zws_avi_args_read(k_update_ids, static_cast<int>(std::size(k_update_ids)), args, args_count,
                                   parameter, &ids);
    if (status != 0)
        return status;
    // `at` is the number of pairs the ids took. The file name is checked only when its pair sits
    // at exactly this index.
    const int at = ids.consumed;
    if (zws_avi_pair_is(args, args_count, at, "file_name")) {
        const char *value = args[at].value ? args[at].value : "";
        // A `file_name` pair with no value, or an empty one, is refused. The name stays optional
        // only by leaving the pair out.
        if (*value == '\0') {
            ZWS_LOG_DEBUGGING("Firmware file name is empty");
            return 22;
        }
        if (decodes_to_nul(value)) {
            ZWS_LOG_ERROR("Firmware file name '%s' holds a NUL byte", value);
            return 22;
        }
    }
    // The second read starts at `args + at` with the count reduced by `at`. Null `args` is passed
    // on as null. No result is kept because nothing is read after this.
    return zws_avi_args_read(k_update_file, static_cast<int>(std::size(k_update_file)), args ? args + at : nullptr,
                             args_count - at, parameter, nullptr);
}

// The information element: one `fw_id` per further firmware target, the
// targets counted from 1.
constexpr const char k_info_head[] =
    "<fw_info utime=\"{utime:u64}\" vid=\"{manufacturer_id:u16}\" zw_fw_id=\"{firmware_0_id:u16}\""
    " chksum=\"{firmware_0_checksum:u16}\" max_frag_sz=\"{max_fragment_size:u16}\""
    " fixed_frag_sz=\"{is_fixed_frgament_size:u8}\" upgrade_flg=\"{is_firmware_upgradable:u8}\""
    " hw_ver_valid=\"{hardware_version_valid:u8}\" hw_ver=\"{hardware_version:u8}\""
    " app_data_dir=\"{firmware_directory_location:text}\">";
// Rendered with a null record, so `target` and `id` come only from the extra fields.
constexpr const char k_info_id[] = "<fw_id target=\"{target:u32}\" id=\"{id:i32}\" />";

int info_get_result(int, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t list;
    size_t count = 0;
    // The list is fetched before the head is rendered, so a missing list writes nothing to `out`.
    if (zws_avi_get_array(parameter, "firmware_n_id_list", "Failed to get the field 'firmware_n_id_list': %s",
                          "Failed to get firmware value list size", &list, &count) != 0)
        return 22;
    if (zws_avi_render(out, k_info_head, parameter) != 0)
        return 22;
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        int32_t id = 0;
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0 || avro_value_get_int(&entry, &id) != 0) {
            ZWS_LOG_ERROR("Failed to get firmware id: %s", avro_strerror());
            return 22;
        }
        // Target 0's id is in the head's `zw_fw_id`, so the list's first entry is written as
        // target 1, its second as target 2.
        const zws_xml_field_t extra[] = {{"target", zws_xml_uint(i + 1)}, {"id", zws_xml_int(id)}};
        if (zws_avi_render(out, k_info_id, nullptr, extra, static_cast<int>(std::size(extra))) != 0)
            return 22;
    }
    // The closing tag has no placeholders. Its render status is returned as is, not mapped to 22.
    return zws_avi_render(out, "</fw_info>", nullptr);
}

// Builds one `fw_update` element from twelve attribute values in a fixed order, so `k_update_item`
// (placeholders) and `k_update_none` (zeros) always share the same attribute order.
#define ZWS_FW_UPDATE(vid, tgt, id, req, req_utime, req_sts, cmplt_utime, cmplt_sts, wait, wait_valid, rst_utime,    \
                      rst_sts)                                                                                        \
    "<fw_update vid=\"" vid "\" fw_tgt=\"" tgt "\" fw_id=\"" id "\" req_time=\"" req "\" req_status_utime=\""         \
    req_utime "\" req_status=\"" req_sts "\" cmplt_status_utime=\"" cmplt_utime "\" cmplt_status=\"" cmplt_sts        \
    "\" wait_time=\"" wait "\" wait_time_valid=\"" wait_valid "\" restart_status_utime=\"" rst_utime                  \
    "\" restart_status=\"" rst_sts "\" />"
constexpr const char k_update_item[] =
    ZWS_FW_UPDATE("{manufacturer_id:u16}", "{firmware_target:u8}", "{firmware_id:u16}", "{update_request_time:u64}",
                  "{update_request_status_utime:u64}", "{update_request_status:u8}",
                  "{update_completion_status_utime:u64}", "{update_completion_status:u8}", "{wait_time:u16}",
                  "{wait_time_is_valid:i32}", "{target_restart_status_utime:u64}", "{target_restart_status:u8}");
// Has no placeholders, so it renders with a null record.
constexpr const char k_update_none[] = ZWS_FW_UPDATE("0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0");
#undef ZWS_FW_UPDATE

// One `fw_update` per update; none yet is one all-zero element.
int update_get_result(int, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t list;
    size_t count = 0;
    if (zws_avi_get_array(parameter, "update_status_list", "Failed to get the field 'update_status_list': %s",
                          "Failed to get firmware value list size", &list, &count) != 0)
        return 22;
    // An empty list still writes one element, so a reply always holds at least one `fw_update`.
    if (count == 0)
        return zws_avi_render(out, k_update_none, nullptr);
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to get the field 'update_status_list': %s", avro_strerror());
            return 22;
        }
        // Each entry record must supply every placeholder of `k_update_item`, or that render fails
        // and so does the whole reply.
        if (zws_avi_render(out, k_update_item, &entry) != 0)
            return 22;
    }
    return 0;
}

constexpr zws_avi_if_class_t k_firmware_class = {{"zwif_fw", "firmware"}, "tServFirmware"};
// The info get has no argument handler. The update request has both an argument handler and a
// result handler. Neither message sets `.setup`.
constexpr auto k_messages = zws_avi_if_family(k_firmware_class, {
    {.sub_command = 1, .name = "interface_firmware_info_get", .result = info_get_result, .passive = true},
    {.sub_command = 3, .name = "interface_firmware_update_request_get", .argument = update_request_argument,
     .result = update_get_result, .passive = true},
});

} // namespace

// Returns whatever `zws_avi_message_list_add_table` returns for the firmware table.
int zws_avi_interfaces_firmware_update_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_messages);
}
