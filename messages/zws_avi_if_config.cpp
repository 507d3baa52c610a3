// Central scenes and configuration. Written by hand are the supported
// scenes (an element that wraps one element per scene, with the key
// attributes of each as a list), the configuration set (one number sent as
// its bytes) and the configuration get (its bytes read back as one signed
// number).
#include "messages/zws_avi_if_config.h"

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

// ---------------------------------------------------------------------------
// Central scene
// ---------------------------------------------------------------------------

constexpr zws_avi_form_t k_central_scene = {
    "<centr_scene utime=\"{utime:u64}\" sequence_number=\"{sequence_number:u8}\""
    " key_attribute=\"{key_attribute:u8}\" scene_number=\"{scene_number:u8}\" />",
    "<centr_scene utime=\"{utime:u64}\" sequence_number=\"{sequence_number:u8}\""
    " key_attribute=\"{key_attribute:u8}\" scene_number=\"{scene_number:u8}\" />"};

// The opening tag only: `central_scene_supported_result` appends one `k_supported_scene` per scene
// and then writes the closing tag itself, so this string must stay unclosed.
constexpr const char *k_supported_open =
    "<centr_scene_sup utime=\"{utime:u64}\" scene_count=\"{scene_count:i32}\""
    " same_key_attribute=\"{same_key_attribute:i32}\">";
// Rendered with a null record, so every placeholder here must match a name in the `extra` array
// built in `central_scene_supported_result`.
constexpr const char *k_supported_scene = "<key_attribute_sup scene_number=\"{scene_number:i32}\" list=\"{list:text}\" />";

// The key attributes of one scene, each followed by a comma.
int key_attributes_text(avro_value_t *entry, std::string *text_p)
{
    // If the field is missing or its size cannot be read, the whole reply gets 22.
    avro_value_t list;
    size_t count = 0;
    if (zws_avi_get_array(entry, "supported_key_attributes", "Failed to get the field 'supported_key_attributes': %s",
                          "Failed to get supported_key_attributes value list size", &list, &count) != 0)
        return 22;
    // The text is built locally and moved out only after every element has been read, so a failure
    // partway through leaves `*text_p` as it was.
    std::string text;
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        int32_t value = 0;
        if (avro_value_get_by_index(&list, i, &element, nullptr) != 0 || avro_value_get_int(&element, &value) != 0) {
            ZWS_LOG_ERROR("Failed to get sup_ka_value: %s", avro_strerror());
            return 22;
        }
        // The value is cast to unsigned before it is appended. Example: attributes 0, 1 and 2 give
        // "0,1,2,", and -1 would be written as 4294967295.
        zws_avi_list_append(&text, static_cast<uint32_t>(value));
    }
    *text_p = std::move(text);
    return 0;
}

// The same element in both forms. A version 1 device tells no key
// attributes: without the list the element is written empty.
int central_scene_supported_result(int, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The opening tag goes into `out` before the list is looked at, so it is already written when
    // a later step returns 22.
    if (zws_avi_render(out, k_supported_open, parameter) != 0)
        return 22;
    avro_value_t list;
    size_t count = 0;
    // A missing field is not an error: `count` stays 0, the loop is skipped, and the closing tag
    // follows the opening tag directly. A field that is present but whose size cannot be read
    // fails instead.
    if (avro_value_get_by_name(parameter, "scene_ka_list", &list, nullptr) != 0) {
        ZWS_LOG_INFORMATION("No 'scene_ka_list' field. Could be v1 COMMAND_CLASS_CENTRAL_SCENE");
    } else if (avro_value_get_size(&list, &count) != 0) {
        ZWS_LOG_ERROR("Failed to get scene_ka_list value list size");
        return 22;
    }
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        int32_t scene = 0;
        std::string keys;
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0 ||
            zw_avro_field_get_int(&entry, "scene_number", &scene) != 0 || key_attributes_text(&entry, &keys) != 0)
            return 22;
        // `keys.c_str()` points into `keys`, which lives until the end of this iteration, so the
        // render call below must stay inside the loop body.
        const zws_xml_field_t extra[] = {{"scene_number", zws_xml_int(scene)}, {"list", zws_xml_text(keys.c_str())}};
        if (zws_avi_render(out, k_supported_scene, nullptr, extra, static_cast<int>(std::size(extra))) != 0)
            return 22;
    }
    // The closing tag. A nonzero status from the append becomes 22, and zero stays 0.
    return zwu_string_buffer_append_string(out, "</centr_scene_sup>") == 0 ? 0 : 22;
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_configuration_get_args[] = {
    {"param_num", ZWS_AVI_ARG_SIGNED, ZWS_AVI_ARG_REQUIRED, "parameternumber"}};

// Numbers are parsed whole; their ranges (a parameter number is one byte,
// `default` 0 or 1) are kestrund's to check.
constexpr zws_avi_arg_spec_t k_configuration_set_head[] = {
    {"param_num", ZWS_AVI_ARG_SIGNED, ZWS_AVI_ARG_REQUIRED, "parameternumber"},
    {"use_def", ZWS_AVI_ARG_SIGNED, ZWS_AVI_ARG_REQUIRED, "default"}};

// The signed number of the pair at `position` named `name`.
int pair_number(const zws_key_value_t *args, int args_count, int position, const char *name, int32_t *value_p)
{
    // The pair must sit exactly at `position`, carry this name and have a non-null value. A pair
    // with this name at another index, or one with no value, counts as missing.
    if (!zws_avi_pair_is(args, args_count, position, name) || !args[position].value) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", name);
        return 22;
    }
    // Text that `zwu_parse_int32` rejects gives 22, with no log line of its own here.
    return zwu_parse_int32(args[position].value, value_p) == 0 ? 0 : 22;
}

// Whether `value` can be sent in `size` bytes, read back either as a
// signed or as an unsigned number of that size.
bool value_fits(int32_t value, int32_t size)
{
    // Every int32 fits in four bytes, so no range check is needed. For smaller sizes the check
    // below applies.
    if (size == 4)
        return true;
    // Worked: size 1 gives a span of 256 and accepts -128..255; size 2 gives 65536 and accepts
    // -32768..65535. Using int64 keeps the shift and the negated half exact.
    const int64_t span = int64_t{1} << (8 * size);
    return value >= -(span / 2) && value < span;
}

// The head pairs (`param_num`, `default`) go through the spec table. Then `param_val` and
// `param_size` are read by position, and the record's `size` and `configvalue_array` are filled
// from them.
int configuration_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    zws_avi_args_result_t head{};
    int status = zws_avi_args_read(k_configuration_set_head, static_cast<int>(std::size(k_configuration_set_head)),
                                   args, args_count, parameter, &head);
    if (status != 0)
        return status;
    // The device's default: no value is sent.
    if (head.last_int != 0)
        return 0;
    // Reached only when `default` parsed as 0. `last_int` is the last spec's value, so any nonzero
    // value (not only 1) returns before `param_val` is looked for, and `size` and the array are
    // left unset.
    int32_t value = 0;
    int32_t size = 0;
    // `head.consumed` is the count of pairs the head took, so `param_val` must come right after
    // `default`, and `param_size` right after `param_val`.
    if (pair_number(args, args_count, head.consumed, "param_val", &value) != 0 ||
        pair_number(args, args_count, head.consumed + 1, "param_size", &size) != 0)
        return 22;
    // Size 0 picks the smallest signed size. Example: 100 gives 1, 200 gives 2 (it is outside
    // -128..127), and 70000 gives 4. So this automatic choice never relies on the unsigned reading
    // that `value_fits` also allows.
    if (size == 0)
        size = value >= -128 && value <= 127 ? 1 : value >= -32768 && value <= 32767 ? 2 : 4;
    // Any other size is refused here, including negatives and 3.
    if (size != 1 && size != 2 && size != 4) {
        ZWS_LOG_ERROR("Invalid parameter size: %d", size);
        return 22;
    }
    // A value is never cut to its low bytes: that would write another value.
    if (!value_fits(value, size)) {
        // Example: 300 with size 1 fails, since size 1 accepts at most 255.
        ZWS_LOG_ERROR("Value %d does not fit in %d bytes", value, size);
        return 22;
    }
    if (zw_avro_field_set_int(parameter, "size", size) != 0)
        return 22;
    avro_value_t array;
    // Bytes are appended to this array, so it must arrive empty in `parameter` for it to hold
    // exactly `size` bytes.
    if (avro_value_get_by_name(parameter, "configvalue_array", &array, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'configvalue_array': %s", avro_strerror());
        return 22;
    }
    // The cast keeps the two's-complement bits. Example: -2 becomes 0xFFFFFFFE.
    const auto bits = static_cast<uint32_t>(value);
    for (int32_t j = 0; j < size; j++) {
        // Big-endian: `j` = 0 takes the highest of the `size` bytes. Example: -2 with size 2 gives
        // 0xFF then 0xFE; 300 with size 2 gives 0x01 then 0x2C.
        const auto byte = static_cast<int32_t>((bits >> ((size - j - 1) * 8)) & 0xFFu);
        avro_value_t element;
        if (avro_value_append(&array, &element, nullptr) != 0 || avro_value_set_int(&element, byte) != 0) {
            ZWS_LOG_ERROR("Failed to set value '%d' to the field configvalue : %s", byte, avro_strerror());
            return 22;
        }
    }
    return 0;
}

// `val` is not a record field; `configuration_get_result` supplies it as an extra. Which of the
// two forms is used depends on `web_api_version` inside `zws_avi_render_form`.
constexpr zws_avi_form_t k_configuration = {
    "<config update=\"{utime:u64}\" num=\"{parameternumber:u8}\" val=\"{val:i32}\" />",
    "<config utime=\"{utime:u64}\" num=\"{parameternumber:u8}\" val=\"{val:i32}\" />"};

// One element per parameter, its bytes read back as the big-endian two's
// complement number of its size.
int configuration_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // Each list entry is handled in turn. Elements rendered for earlier entries stay in `out` when
    // a later entry fails.
    avro_value_t list;
    size_t count = 0;
    if (zws_avi_get_array(parameter, "configuration_param_value_list",
                          "Failed to get the field 'configuration_param_value_list': %s",
                          "Failed to get configuration value list size", &list, &count) != 0)
        return 22;
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        int32_t size = 0;
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0 ||
            zw_avro_field_get_int(&entry, "size", &size) != 0)
            return 22;
        // Any other size fails the whole reply without a log line. This check also keeps the shift
        // below within 24, 16 or 0.
        if (size != 1 && size != 2 && size != 4)
            return 22;
        avro_value_t bytes;
        size_t byte_count = 0;
        if (zws_avi_get_array(&entry, "configvalue_array", "Failed to get the field 'configvalue_array': %s",
                              "Failed to get configuration value list size", &bytes, &byte_count) != 0)
            return 22;
        // Extra bytes beyond `size` are allowed; only the first `size` are read.
        if (byte_count < static_cast<size_t>(size)) {
            ZWS_LOG_ERROR("Failed to get the field 'configvalue_array': %s", "fewer bytes than its size");
            return 22;
        }
        uint32_t bits = 0;
        for (int32_t j = 0; j < size; j++) {
            avro_value_t element;
            int32_t byte = 0;
            if (avro_value_get_by_index(&bytes, static_cast<size_t>(j), &element, nullptr) != 0 ||
                avro_value_get_int(&element, &byte) != 0) {
                ZWS_LOG_ERROR("Failed to get the field 'configvalue_array': %s", avro_strerror());
                return 22;
            }
            // The mask keeps one stored int from spilling into the neighbouring bytes. Example: a
            // stored -1 adds only 0xFF.
            bits = (bits << 8) | (static_cast<uint32_t>(byte) & 0xFFu);
        }
        // The first byte carries the sign.
        const int shift = 32 - 8 * size;
        // Worked: size 2 with bytes 0xFF, 0xFE gives `bits` = 0xFFFE and shift 16. Shifting left
        // gives 0xFFFE0000, which as int32 is negative, and the right shift brings it back to -2.
        // Size 4 has shift 0 and passes the bits through unchanged.
        const int32_t value = static_cast<int32_t>(bits << shift) >> shift;
        const zws_xml_field_t extra[] = {{"val", zws_xml_int(value)}};
        // The entry record supplies `utime` and `parameternumber`; the extra supplies `val`.
        if (zws_avi_render_form(out, web_api_version, k_configuration, &entry, extra,
                                static_cast<int>(std::size(extra))) != 0)
            return 22;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_if_class_t k_central_scene_class = {{"zwif_centr_scene", "centr_scene"}, "tServCentrScene"};
// Both forms of `k_central_scene` are identical, so the get reply does not depend on the API
// version. The supported get has no argument handler.
constexpr auto k_central_scene_messages = zws_avi_if_family(k_central_scene_class, {
    {.sub_command = 2, .name = "interface_central_scene_get", .result = zws_avi_form_level_result<k_central_scene>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_central_scene_supported_get", .result = central_scene_supported_result,
     .passive = true, .setup = true},
});

constexpr zws_avi_if_class_t k_configuration_class = {{"zwif_config", "config"}, "tServConfig"};
// The get parses `param_num` through the spec table and renders with `configuration_get_result`.
// The set has an argument handler only, with no result handler.
constexpr auto k_configuration_messages = zws_avi_if_family(k_configuration_class, {
    {.sub_command = 2, .name = "interface_configuration_get",
     .argument = zws_avi_args_handler<k_configuration_get_args>, .result = configuration_get_result, .passive = true,
     .setup = true},
    {.sub_command = 4, .name = "interface_configuration_set", .argument = configuration_set_argument, .setup = true},
});

} // namespace

// Returns whatever `zws_avi_message_list_add_table` returns for this family's table.
int zws_avi_interfaces_central_scene_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_central_scene_messages);
}
// Returns whatever `zws_avi_message_list_add_table` returns for the configuration table.
int zws_avi_interfaces_configuration_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_configuration_messages);
}
