// Thermostats: fan mode, fan state, mode, operating state and setpoints.
// Every message is a row; the setpoint readings and ranges are "scaled"
// placeholders. Written by hand is only the setpoint set, which turns the
// whole number the web interface sends into the bytes a device reads.
#include "messages/zws_avi_if_thermostat.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"
#include "util/zwu_number.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// ---------------------------------------------------------------------------
// Fan mode, fan state, mode, operating state
// ---------------------------------------------------------------------------

// A fan mode set with "mode" alone leaves `off` as a new record has it.
constexpr zws_avi_arg_spec_t k_fan_mode_set_args[] = {
    {"mode", ZWS_AVI_ARG_LEADING, ZWS_AVI_ARG_REQUIRED, "mode"},
    {"off", ZWS_AVI_ARG_LEADING, ZWS_AVI_ARG_OPTIONAL, "off"}};
// The mode is the only argument, and it is required.
constexpr zws_avi_arg_spec_t k_mode_set_args[] = {{"mode", ZWS_AVI_ARG_LEADING, ZWS_AVI_ARG_REQUIRED, "mode"}};

// The two blanks after the fan mode and mode element names are what the
// web interface has always been sent.
constexpr zws_avi_form_t k_fan_mode = {
    "<thrmo_fan_mode  update=\"{utime:u64}\" mode=\"{mode:u8}\" off=\"{off:u8}\" />",
    "<thrmo_fan_md  utime=\"{utime:u64}\" mode=\"{mode:u8}\" off=\"{off:u8}\" />"};
// Both mode lists are logged by the name their count once had.
constexpr zws_avi_field_text_t k_mode_list_texts[] = {{"sup_mode_list", "Failed to get the field 'mode_count': %s"}};
// Supported lists are written whole through the {sup_mode_list:list} placeholder, and its read
// failure is logged with the text above.
constexpr zws_avi_form_t k_fan_mode_supported = {
    .older = "<sup_thrmo_fan_mode  update=\"{utime:u64}\" list=\"{sup_mode_list:list}\" />",
    .current = "<thrmo_fan_md_sup  utime=\"{utime:u64}\" list=\"{sup_mode_list:list}\" />",
    .field_texts = k_mode_list_texts};
// No list is walked: one element comes from the top-level fields.
constexpr zws_avi_form_t k_fan_state = {
    "<thrmo_fan_state update=\"{utime:u64}\" state=\"{fan_operating_state:u8}\" />",
    "<thrmo_fan_sta utime=\"{utime:u64}\" state=\"{fan_operating_state:u8}\" />"};
// Keeps the same two blanks after the element name as the fan mode element.
constexpr zws_avi_form_t k_mode = {"<thrmo_mode  update=\"{utime:u64}\" mode=\"{mode:u8}\" />",
                                   "<thrmo_md  utime=\"{utime:u64}\" mode=\"{mode:u8}\" />"};
// Shares the list texts with the fan mode form.
constexpr zws_avi_form_t k_mode_supported = {
    .older = "<sup_thrmo_mode  update=\"{utime:u64}\" list=\"{sup_mode_list:list}\" />",
    .current = "<thrmo_md_sup  utime=\"{utime:u64}\" list=\"{sup_mode_list:list}\" />",
    .field_texts = k_mode_list_texts};
// The older and current forms differ only in the element name and the time attribute.
constexpr zws_avi_form_t k_operating_state = {
    "<thrmo_op_state update=\"{utime:u64}\" state=\"{operating_state:u8}\" />",
    "<thrmo_op_sta utime=\"{utime:u64}\" state=\"{operating_state:u8}\" />"};

// ---------------------------------------------------------------------------
// Setpoint
// ---------------------------------------------------------------------------

// Without a type the daemon answers a passive read with every stored type.
constexpr zws_avi_arg_spec_t k_setpoint_type_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "setpoint_type", -1}};

// The type must come first; "value" has to be the pair right after it.
constexpr zws_avi_arg_spec_t k_setpoint_set_head[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "setpoint_type"}};
// Size 0 (or none) asks for the smallest size that holds the value.
constexpr zws_avi_arg_spec_t k_setpoint_set_tail[] = {
    {"precision", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "precision"},
    {"unit", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scale"},
    {"size", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "size", 0}};

// The fewest bytes that hold `value` as a signed big-endian number.
int32_t setpoint_minimum_size(int32_t value)
{
    // Example: 100 fits one byte; 200 and -129 need two; 40000 needs four.
    if (value >= INT8_MIN && value <= INT8_MAX)
        return 1;
    if (value >= INT16_MIN && value <= INT16_MAX)
        return 2;
    return 4;
}

// The value travels as the whole number of tenths (or hundredths...) that
// "precision" says, in the first `size` bytes of a 4-byte field, so that a
// device reads it exactly as it would read its own report.
int setpoint_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // `head.consumed` tells where "value" must sit.
    zws_avi_args_result_t head{};
    int status = zws_avi_args_read(k_setpoint_set_head, static_cast<int>(std::size(k_setpoint_set_head)), args,
                                   args_count, parameter, &head);
    if (status != 0)
        return status;
    // Normally 1, the single type pair.
    const int at = head.consumed;
    // "value" is matched only at this position. The same name given later, or missing entirely,
    // fails with 22.
    if (!args || at >= args_count || !args[at].key || std::strcmp(args[at].key, "value") != 0) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", "value");
        return 22;
    }
    int32_t value = 0;
    // Parsed as signed, so negative setpoints such as -50 are accepted.
    if (zwu_parse_int32(args[at].value ? args[at].value : "", &value) != 0) {
        ZWS_LOG_ERROR("Failed to parse the value of '%s'", "value");
        return 22;
    }
    // Precision and unit are required after "value"; size falls back to 0.
    status = zws_avi_args_read(k_setpoint_set_tail, static_cast<int>(std::size(k_setpoint_set_tail)), args + at + 1,
                               args_count - at - 1, parameter, nullptr);
    if (status != 0)
        return status;
    int32_t size = 0;
    if (zw_avro_field_get_int(parameter, "size", &size) != 0)
        return 22;
    // The smallest width is worked out before the size is checked, so an explicit size can be
    // refused as too small.
    const int32_t minimum = setpoint_minimum_size(value);
    // Example: 215 with size 0 becomes size 2. Size 1 for 215 fails the minimum check, and size 3
    // for 5 fails the width check.
    if (size == 0) {
        size = minimum;
    } else if (size < minimum) {
        ZWS_LOG_DEBUGGING("Size too small. Minimum size required: %d", minimum);
        return 22;
    } else if (size != 1 && size != 2 && size != 4) {
        ZWS_LOG_ERROR("Invalid setpoint size %d", size);
        return 22;
    }
    // The field is always 4 bytes long. Bytes past `size` stay zero, so the device must read only
    // the first `size` of them.
    uint8_t bytes[4] = {};
    const auto bits = static_cast<uint32_t>(value);
    // Big-endian in the leading bytes. Example: -300 at size 2 has bits 0xFFFFFED4 and stores
    // 0xFE, 0xD4, 0, 0.
    for (int32_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * (size - 1 - i)));
    // The size written back is the resolved one, so a request with size 0 reaches the device with
    // the width actually used.
    if (zw_avro_field_set_int(parameter, "size", size) != 0 ||
        zw_avro_field_set_fixed(parameter, "value", bytes, sizeof bytes) != 0)
        return 22;
    return 0;
}

// Builds one setpoint element from an element name and a time attribute name.
#define ZWS_SETPOINT_ELEMENT(name, time)                                                                              \
    "<" name " " time "=\"{utime:u64}\" type=\"{setpoint_type:u8}\" value=\"{value:scaled}\""                          \
    " precision=\"{precision:u8}\" unit=\"{scale:u8}\" size=\"{size:u8}\" />"
// One element is written for each entry of 'thermostat_setpoint_value_list'; without a type that
// can be several.
constexpr zws_avi_form_t k_setpoint = {ZWS_SETPOINT_ELEMENT("thrmo_setpt", "update"),
                                       ZWS_SETPOINT_ELEMENT("thrmo_setp", "utime"), "thermostat_setpoint_value_list"};
#undef ZWS_SETPOINT_ELEMENT

// Only the text for a failed item read is given; the other message slots are null.
constexpr zws_avi_field_text_t k_setpoint_type_texts[] = {
    {"supported_types", nullptr, nullptr, "Failed to get setpoint type: %s"}};
// The whole list of supported types goes into one attribute.
constexpr zws_avi_form_t k_setpoint_supported = {
    .older = "<sup_thrmo_setpt update=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .current = "<thrmo_setp_sup utime=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .field_texts = k_setpoint_type_texts};

// `#end` turns min into "min", so min_value reads range_min.value; the same holds for precision,
// scale and size.
#define ZWS_SETPOINT_LIMIT(end)                                                                                       \
    " " #end "_value=\"{range_" #end ".value:scaled}\" " #end "_precision=\"{range_" #end ".precision:u8}\""           \
    " " #end "_unit=\"{range_" #end ".scale:u8}\" " #end "_size=\"{range_" #end ".size:u8}\""
// The range element writes the min group and then the max group.
#define ZWS_SETPOINT_RANGE                                                                                            \
    "<thrmo_setp_range utime=\"{utime:u64}\" type=\"{setpoint_type:u8}\"" ZWS_SETPOINT_LIMIT(min)                    \
        ZWS_SETPOINT_LIMIT(max) " />"
// One row per nested range record, each with the text logged if the record or its fields cannot be
// read.
constexpr zws_avi_field_text_t k_setpoint_range_texts[] = {
    {"range_min", "Failed to get the field 'range_min': %s", nullptr,
     "Failed to get the field values in 'range_min': %s"},
    {"range_max", "Failed to get the field 'range_max': %s", nullptr,
     "Failed to get the field values in 'range_max': %s"}};
// One range element is written for each entry of the range list. A type of -1, the default, can
// give several elements.
constexpr zws_avi_form_t k_setpoint_range = {.older = ZWS_SETPOINT_RANGE,
                                             .current = ZWS_SETPOINT_RANGE,
                                             .each = "thermostat_setpoint_range_list",
                                             .field_texts = k_setpoint_range_texts};
#undef ZWS_SETPOINT_RANGE
#undef ZWS_SETPOINT_LIMIT

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_if_class_t k_fan_mode_class = {{"zwif_thrmo_fan_md", "thrmo_fan_mode"}, "tServThrmoFanMode"};
// Here only the get carries `.setup`; the set and the supported get leave it out.
constexpr auto k_fan_mode_messages = zws_avi_if_family(k_fan_mode_class, {
    {.sub_command = 2, .name = "interface_thermostat_fan_mode_get", .result = zws_avi_form_level_result<k_fan_mode>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_thermostat_fan_mode_set",
     .argument = zws_avi_args_handler<k_fan_mode_set_args>},
    {.sub_command = 5, .name = "interface_thermostat_fan_mode_supported_get",
     .result = zws_avi_form_level_result<k_fan_mode_supported>, .passive = true},
});

constexpr zws_avi_if_class_t k_fan_state_class = {{"zwif_thrmo_fan_sta", "thrmo_fan_state"}, "tServThrmoFanState"};
constexpr auto k_fan_state_messages = zws_avi_if_family(k_fan_state_class, {
    {.sub_command = 2, .name = "interface_thermostat_fan_state_get", .result = zws_avi_form_level_result<k_fan_state>,
     .passive = true, .setup = true},
});

// As with fan mode, only the mode get carries `.setup`.
constexpr zws_avi_if_class_t k_mode_class = {{"zwif_thrmo_md", "thrmo_mode"}, "tServThrmoMode"};
constexpr auto k_mode_messages = zws_avi_if_family(k_mode_class, {
    {.sub_command = 2, .name = "interface_thermostat_mode_get", .result = zws_avi_form_level_result<k_mode>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_thermostat_mode_set", .argument = zws_avi_args_handler<k_mode_set_args>},
    {.sub_command = 5, .name = "interface_thermostat_mode_supported_get",
     .result = zws_avi_form_level_result<k_mode_supported>, .passive = true},
});

constexpr zws_avi_if_class_t k_operating_state_class = {{"zwif_thrmo_op_sta", "thrmo_op_state"}, "tServThrmoOpState"};
constexpr auto k_operating_state_messages = zws_avi_if_family(k_operating_state_class, {
    {.sub_command = 2, .name = "interface_thermostat_operating_state_get",
     .result = zws_avi_form_level_result<k_operating_state>, .passive = true, .setup = true},
});

constexpr zws_avi_if_class_t k_setpoint_class = {{"zwif_thrmo_setp", "thrmo_setpt"}, "tServThrmoSetpt"};
// Get and range get share the optional type table; set uses the hand-written parser above.
constexpr auto k_setpoint_messages = zws_avi_if_family(k_setpoint_class, {
    {.sub_command = 2, .name = "interface_thermostat_setpoint_get",
     .argument = zws_avi_args_handler<k_setpoint_type_args>, .result = zws_avi_form_level_result<k_setpoint>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_thermostat_setpoint_set", .argument = setpoint_set_argument, .setup = true},
    {.sub_command = 5, .name = "interface_thermostat_setpoint_supported_get",
     .result = zws_avi_form_level_result<k_setpoint_supported>, .passive = true, .setup = true},
    {.sub_command = 7, .name = "interface_thermostat_setpoint_range_get",
     .argument = zws_avi_args_handler<k_setpoint_type_args>, .result = zws_avi_form_level_result<k_setpoint_range>,
     .passive = true, .setup = true},
});

} // namespace

// Each init below adds one family's rows and returns the adder's status unchanged.
int zws_avi_interfaces_thermostat_fan_mode_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_fan_mode_messages);
}
int zws_avi_interfaces_thermostat_fan_state_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_fan_state_messages);
}
int zws_avi_interfaces_thermostat_mode_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_mode_messages);
}
int zws_avi_interfaces_thermostat_operating_state_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_operating_state_messages);
}
// Adds the four setpoint rows.
int zws_avi_interfaces_thermostat_setpoint_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_setpoint_messages);
}
