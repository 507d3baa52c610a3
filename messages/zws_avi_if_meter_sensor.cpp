// Meters, binary sensors and multilevel sensors: every message is a row. The
// readings are "scaled" placeholders: the reply carries each value as the
// bytes the device sent, and the form turns them into a number.
#include "messages/zws_avi_if_meter_sensor.h"

#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"

namespace {

// ---------------------------------------------------------------------------
// Meter
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_meter_get_args[] = {{"unit", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "scale", -1}};

// Each scaled placeholder that the meter element reads gets a row here, paired with the text
// logged when that field's size is refused. Both the current reading and the previous one are
// listed because both are written as scaled values.
constexpr zws_avi_value_field_t k_meter_values[] = {
    {"meter_value", "Invalid meter value field size"},
    {"previous_meter_value", "Invalid previous meter value field size"},
};
// Expands to one meter element in which only the name of the time attribute changes. The older
// form writes "update" and the current form writes "utime". Every other attribute is the same in
// both forms.
#define ZWS_METER_ELEMENT(time)                                                                                    \
    "<meter " time "=\"{utime:u64}\" type=\"{meter_type:u8}\" value=\"{meter_value:scaled}\""                         \
    " precision=\"{precision:u8}\" unit=\"{scale:u8}\" rtype=\"{rate_type:u8}\" delta=\"{delta_time:u16}\""           \
    " prev=\"{previous_meter_value:scaled}\" />"
// Only the text logged when the size of 'meter_value_list' cannot be read is given. The other
// message slots of this row are left null.
constexpr zws_avi_field_text_t k_meter_texts[] = {{"meter_value_list", nullptr, "Failed to get meter value list size"}};
// The form is built from the macro twice, once for each time attribute. It names
// 'meter_value_list' as the list it walks, so a reply with several readings gives several meter
// elements, and each element's placeholders come from its own entry.
constexpr zws_avi_form_t k_meter = {ZWS_METER_ELEMENT("update"), ZWS_METER_ELEMENT("utime"), "meter_value_list",
                                    k_meter_values, k_meter_texts};
#undef ZWS_METER_ELEMENT

// The supported scales are a bit mask: written whole.
constexpr zws_avi_form_t k_meter_supported = {
    "<sup_meter update=\"{utime:u64}\" type=\"{meter_type:u32}\" units=\"{scale_supported:u32}\""
    " reset=\"{meter_reset:u32}\" />",
    "<meter_sup utime=\"{utime:u64}\" type=\"{meter_type:u32}\" units=\"{scale_supported:u32}\""
    " reset=\"{meter_reset:u32}\" />"};

// The class that ties these three meter rows into one family.
constexpr zws_avi_if_class_t k_meter_class = {{"zwif_meter", "meter"}, "tServMeter"};
// Rows are keyed by sub-command. The reset (6) has no argument handler and no result, so it sends
// only the interface. Get and supported get are the rows that carry a result form.
constexpr auto k_meter_messages = zws_avi_if_family(k_meter_class, {
    {.sub_command = 2, .name = "interface_meter_get", .argument = zws_avi_args_handler<k_meter_get_args>,
     .result = zws_avi_form_level_result<k_meter>, .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_meter_supported_get", .result = zws_avi_form_level_result<k_meter_supported>,
     .passive = true, .setup = true},
    {.sub_command = 6, .name = "interface_meter_reset", .setup = true},
});

// ---------------------------------------------------------------------------
// Binary sensor
// ---------------------------------------------------------------------------

// Without a type the device is asked for its default sensor (type 0).
constexpr zws_avi_arg_spec_t k_sensor_binary_get_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "sensor_type", 0}};

constexpr zws_avi_form_t k_sensor_binary = {
    "<bin_snsr idle=\"{idle_utime:u64}\" event=\"{event_utime:u64}\" state=\"{sensor_value:u8}\""
    " type=\"{sensor_type:u8}\" />",
    "<bsensor idle_utime=\"{idle_utime:u64}\" event_utime=\"{event_utime:u64}\" state=\"{sensor_value:u8}\""
    " type=\"{sensor_type:u8}\" />"};
// Both sensor families list their supported types alike.
constexpr zws_avi_field_text_t k_sensor_type_texts[] = {
    {"supported_types", nullptr, "Failed to get sensor type count value list size", "Failed to get sensor type: %s"}};
constexpr zws_avi_form_t k_sensor_binary_supported = {
    .older = "<bsensor utime=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .current = "<bsensor utime=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .field_texts = k_sensor_type_texts};

constexpr zws_avi_if_class_t k_sensor_binary_class = {{"zwif_bsensor", "bin_snsr"}, "tServBinSnsr"};
constexpr auto k_sensor_binary_messages = zws_avi_if_family(k_sensor_binary_class, {
    {.sub_command = 2, .name = "interface_sensor_binary_get",
     .argument = zws_avi_args_handler<k_sensor_binary_get_args>, .result = zws_avi_form_level_result<k_sensor_binary>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_sensor_binary_supported_get",
     .result = zws_avi_form_level_result<k_sensor_binary_supported>, .passive = true, .setup = true},
});

// ---------------------------------------------------------------------------
// Multilevel sensor
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_sensor_multilevel_get_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "sensor_type", -1},
    {"unit", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "scale", -1}};
constexpr zws_avi_arg_spec_t k_sensor_multilevel_scale_supported_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "sensor_type", -1}};

constexpr zws_avi_value_field_t k_sensor_values[] = {{"sensor_value", "Invalid Sensor value field size"}};
constexpr zws_avi_field_text_t k_sensor_value_texts[] = {
    {"sensor_value_list", nullptr, "Failed to get sensor value list size"}};
constexpr zws_avi_form_t k_sensor_multilevel = {
    "<multi_lvl_snsr update=\"{utime:u64}\" s_type=\"{sensor_type:u8}\" s_value=\"{sensor_value:scaled}\""
    " s_precision=\"{precision:u8}\" s_unit=\"{scale:u8}\" />",
    "<sensor utime=\"{utime:u64}\" type=\"{sensor_type:u8}\" value=\"{sensor_value:scaled}\""
    " precision=\"{precision:u8}\" unit=\"{scale:u8}\" />",
    "sensor_value_list", k_sensor_values, k_sensor_value_texts};
constexpr zws_avi_form_t k_sensor_multilevel_supported = {
    .older = "<sensor utime=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .current = "<sensor utime=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    .field_texts = k_sensor_type_texts};
constexpr zws_avi_field_text_t k_sensor_scale_texts[] = {
    {"supported_scales", nullptr, "Failed to get sensor_multilevel scale value list size",
     "Failed to get sensor_multilevel scale: %s"}};
constexpr zws_avi_form_t k_sensor_multilevel_scale_supported = {
    .older = "<sensor utime=\"{utime:u64}\" type=\"{sensor_type:u8}\" list=\"{supported_scales:list}\" />",
    .current = "<sensor utime=\"{utime:u64}\" type=\"{sensor_type:u8}\" list=\"{supported_scales:list}\" />",
    .field_texts = k_sensor_scale_texts};

constexpr zws_avi_if_class_t k_sensor_multilevel_class = {{"zwif_sensor", "multi_lvl_snsr"}, "tServMultiLvlSnsr"};
constexpr auto k_sensor_multilevel_messages = zws_avi_if_family(k_sensor_multilevel_class, {
    {.sub_command = 2, .name = "interface_sensor_multilevel_get",
     .argument = zws_avi_args_handler<k_sensor_multilevel_get_args>,
     .result = zws_avi_form_level_result<k_sensor_multilevel>, .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_sensor_multilevel_supported_get",
     .result = zws_avi_form_level_result<k_sensor_multilevel_supported>, .passive = true, .setup = true},
    {.sub_command = 6, .name = "interface_sensor_multilevel_scale_supported_get",
     .argument = zws_avi_args_handler<k_sensor_multilevel_scale_supported_args>,
     .result = zws_avi_form_level_result<k_sensor_multilevel_scale_supported>, .passive = true, .setup = true},
});

} // namespace

// Hands the meter rows to the shared table adder and returns its status unchanged.
int zws_avi_interfaces_meter_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_meter_messages);
}
// The same for the binary sensor rows.
int zws_avi_interfaces_sensor_binary_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_sensor_binary_messages);
}
// The same for the three multilevel sensor rows.
int zws_avi_interfaces_sensor_multilevel_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_sensor_multilevel_messages);
}
