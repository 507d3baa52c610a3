// Door locks, user codes, barrier operators and wake up: every message is a
// row. Written by hand are the user code (a text that travels as a fixed
// field and its length, both ways) and the wake-up set, whose node to notify
// is a record of its own.
#include "messages/zws_avi_if_lock.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Door lock
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_door_lock_operation_set_args[] = {
    {"mode", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "mode"}};
// All five pairs are required and are written to the record fields named in the last column.
constexpr zws_avi_arg_spec_t k_door_lock_configuration_set_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "operation_type"},
    {"out_sta", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "outside_door_handles_state"},
    {"in_sta", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "inside_door_handles_state"},
    {"tmout_min", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "lock_timeout_minutes"},
    {"tmout_sec", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "lock_timeout_seconds"}};

// One attribute list yields both forms, which differ only in the element name and the name of the
// time attribute.
#define ZWS_DOOR_LOCK_OPERATION(name, time)                                                                           \
    "<" name " " time "=\"{utime:u64}\" mode=\"{mode:u8}\" out_mode=\"{outside_door_handles_mode:u8}\""                \
    " in_mode=\"{inside_door_handles_mode:u8}\" cond=\"{door_condition:u8}\""                                         \
    " tmout_min=\"{lock_timeout_minutes:u8}\" tmout_sec=\"{lock_timeout_seconds:u8}\" />"
// The first form is `op_dlock` with `update`, the second is `dlck_op` with `utime`.
// `zws_avi_form_level_result` chooses between them.
constexpr zws_avi_form_t k_door_lock_operation = {ZWS_DOOR_LOCK_OPERATION("op_dlock", "update"),
                                                  ZWS_DOOR_LOCK_OPERATION("dlck_op", "utime")};
#undef ZWS_DOOR_LOCK_OPERATION

// As with the operation macro, the two configuration forms differ only in the element name and the
// time attribute name.
#define ZWS_DOOR_LOCK_CONFIGURATION(name, time)                                                                       \
    "<" name " " time "=\"{utime:u64}\" type=\"{operation_type:u8}\" out_sta=\"{outside_door_handles_state:u8}\""      \
    " in_sta=\"{inside_door_handles_state:u8}\" tmout_min=\"{lock_timeout_minutes:u8}\""                              \
    " tmout_sec=\"{lock_timeout_seconds:u8}\" />"
constexpr zws_avi_form_t k_door_lock_configuration = {ZWS_DOOR_LOCK_CONFIGURATION("cfg_dlock", "update"),
                                                      ZWS_DOOR_LOCK_CONFIGURATION("dlck_cfg", "utime")};
#undef ZWS_DOOR_LOCK_CONFIGURATION

// ---------------------------------------------------------------------------
// User code
// ---------------------------------------------------------------------------

// A device keeps at most ten code bytes per user.
constexpr size_t k_user_code_size = 10;

// The get takes only the user id. The reply is built by `user_code_get_result`.
constexpr zws_avi_arg_spec_t k_user_code_get_args[] = {
    {"id", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "user_identifier"}};
// Only the id and status go through the spec table. The `code` pair is read by hand after them.
constexpr zws_avi_arg_spec_t k_user_code_set_head[] = {
    {"id", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "user_identifier"},
    {"status", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "user_id_status"}};

// The code travels as ten bytes, its text first and zeros after it, and its
// length beside them. A longer code is refused: cut, it would open the door
// to another code than the one the user typed.
int user_code_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // `head.consumed` is the index just past `status`, and the `code` pair must sit exactly there.
    zws_avi_args_result_t head{};
    const int status = zws_avi_args_read(k_user_code_set_head, static_cast<int>(std::size(k_user_code_set_head)),
                                         args, args_count, parameter, &head);
    if (status != 0)
        return status;
    if (!zws_avi_pair_is(args, args_count, head.consumed, "code")) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", "code");
        return 22;
    }
    // A `code` pair with no value counts as an empty code: length 0 and ten zero bytes.
    const char *code = args[head.consumed].value ? args[head.consumed].value : "";
    const size_t length = std::strlen(code);
    // Example: "12345678901" (11 characters) is refused. "1234" is accepted.
    if (length > k_user_code_size) {
        ZWS_LOG_ERROR("User code of %zu characters, at most %zu", length, k_user_code_size);
        return 22;
    }
    // Zero-initialised, so the bytes past `length` are 0. Example: "1234" becomes '1','2','3','4'
    // followed by six zeros, with length 4.
    uint8_t bytes[k_user_code_size] = {};
    std::memcpy(bytes, code, length);
    // The fixed field always receives all ten bytes; `user_code_length` tells how many of them are
    // the code.
    if (zw_avro_field_set_fixed(parameter, "user_code", bytes, sizeof bytes) != 0 ||
        zw_avro_field_set_int(parameter, "user_code_length", static_cast<int32_t>(length)) != 0)
        return 22;
    return 0;
}

// `code` is not a record field; `user_code_get_result` supplies it as an extra. The two forms
// differ in element name and time attribute.
constexpr zws_avi_form_t k_user_code = {
    "<user_code update=\"{utime:u64}\" id=\"{user_identifier:u8}\" status=\"{user_id_status:u8}\""
    " code=\"{code:text}\" />",
    "<usrcod utime=\"{utime:u64}\" id=\"{user_identifier:u8}\" status=\"{user_id_status:u8}\" code=\"{code:text}\" />"};

// One element per stored code, the code written as the text of its first
// `user_code_length` bytes. A reply whose code does not fit its field fails
// rather than showing bytes that were never part of the code.
int user_code_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t list;
    size_t count = 0;
    if (zws_avi_get_array(parameter, "user_code_list", "Failed to get the field 'user_code_list': %s",
                          "Failed to get user code list size", &list, &count) != 0)
        return 22;
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        avro_value_t field;
        const void *bytes = nullptr;
        size_t size = 0;
        int32_t length = 0;
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0 ||
            zw_avro_field_get_int(&entry, "user_code_length", &length) != 0)
            return 22;
        // Logged before any check, so invalid lengths are logged too.
        ZWS_LOG_DEBUGGING("User Code Length: %d", length);
        // The field must be of Avro fixed type; a field of any other type fails the reply.
        if (avro_value_get_by_name(&entry, "user_code", &field, nullptr) != 0 ||
            avro_value_get_type(&field) != AVRO_FIXED || avro_value_get_fixed(&field, &bytes, &size) != 0) {
            ZWS_LOG_ERROR("Failed to get the field 'user_code': %s", avro_strerror());
            return 22;
        }
        // Example: a length of 12, or -1, fails even when the fixed field has the right ten bytes.
        if (size != k_user_code_size || length < 0 || static_cast<size_t>(length) > k_user_code_size) {
            ZWS_LOG_ERROR("Invalid user code of %zu bytes with length %d", size, length);
            return 22;
        }
        // The text is cut by length, not at the first zero byte. With length 4, "1234" followed by
        // zeros gives "1234", and a zero byte inside the first `length` bytes is kept.
        const std::string code(static_cast<const char *>(bytes), static_cast<size_t>(length));
        const zws_xml_field_t extra[] = {{"code", zws_xml_text(code.c_str())}};
        const int extra_count = static_cast<int>(std::size(extra));
        // The entry record supplies `utime`, `user_identifier` and `user_id_status`.
        if (zws_avi_render_form(out, web_api_version, k_user_code, &entry, extra, extra_count) != 0)
            return 22;
    }
    return 0;
}

// Read straight from the reply record by `zws_avi_form_level_result`, with no handler written by
// hand.
constexpr zws_avi_form_t k_users_number = {
    "<users_user_code update=\"{utime:u64}\" user_cnt=\"{supported_users:u8}\" />",
    "<usrcod_sup utime=\"{utime:u64}\" user_cnt=\"{supported_users:u8}\" />"};

// ---------------------------------------------------------------------------
// Barrier operator
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_barrier_set_args[] = {
    {"state", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "target_state"}};
// `type` may be left out; it then travels as -1.
constexpr zws_avi_arg_spec_t k_barrier_subsystem_get_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "type", -1}};
constexpr zws_avi_arg_spec_t k_barrier_subsystem_set_args[] = {
    {"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "type"},
    {"state", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "state"}};

constexpr zws_avi_form_t k_barrier = {"<barrier_op update=\"{utime:u64}\" state=\"{state:u8}\" />",
                                      "<barrier_op utime=\"{utime:u64}\" state=\"{state:u8}\" />"};
// Unlike the other forms here, this one names a third value: a list field of the reply record.
constexpr zws_avi_form_t k_barrier_subsystem = {
    "<barrier_op_subsys update=\"{utime:u64}\" type=\"{type:u8}\" state=\"{state:u8}\" />",
    "<barrier_op_subsys utime=\"{utime:u64}\" type=\"{type:u8}\" state=\"{state:u8}\" />",
    "barrier_operator_subsystem_config_value_list"};
// `supported_types` is rendered with the `list` kind.
constexpr zws_avi_form_t k_barrier_subsystem_supported = {
    "<barrier_op_subsys_sup update=\"{utime:u64}\" list=\"{supported_types:list}\" />",
    "<barrier_op_subsys_sup utime=\"{utime:u64}\" list=\"{supported_types:list}\" />"};

// ---------------------------------------------------------------------------
// Wake up
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_wake_up_interval[] = {
    {"intvl", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "interval_seconds"}};
// The node the device is to notify when it wakes, 0 for none. A node id
// is refused rather than cut to its low byte, which would name another
// node.
constexpr zws_avi_arg_spec_t k_wake_up_node[] = {{"noded", ZWS_AVI_ARG_NODE_OR_ALL, ZWS_AVI_ARG_REQUIRED, "id"}};

// The interval goes into `parameter` through the spec table. The node id is read into the nested
// `node` record from the pairs after the interval. Then the node's network id is set to an empty
// string.
int wake_up_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    zws_avi_args_result_t interval{};
    int status = zws_avi_args_read(k_wake_up_interval, static_cast<int>(std::size(k_wake_up_interval)), args,
                                   args_count, parameter, &interval);
    if (status != 0)
        return status;
    ZWS_LOG_ERROR("Got the interval");
    avro_value_t node;
    // Fetched before any node pair is read, so a record without `node` fails here.
    if (avro_value_get_by_name(parameter, "node", &node, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'node': %s", avro_strerror());
        return 22;
    }
    avro_value_t node_id;
    // Only checked for presence. The spec read below writes `id` through the `node` record.
    if (avro_value_get_by_name(&node, "id", &node_id, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'id': %s", avro_strerror());
        return 22;
    }
    // `args + interval.consumed` means `noded` must come right after `intvl`. The target record is
    // `node`, not `parameter`.
    status = zws_avi_args_read(k_wake_up_node, static_cast<int>(std::size(k_wake_up_node)), args + interval.consumed,
                               args_count - interval.consumed, &node, nullptr);
    if (status != 0)
        return status;
    ZWS_LOG_ERROR("Got the node id");
    // The node is named by its id alone: the daemon looks it up in the
    // network the request is for.
    avro_value_t network;
    if (avro_value_get_by_name(&node, "network", &network, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'network': %s", avro_strerror());
        return 22;
    }
    // The network id is always set, even though the node spec is read with no network pair.
    if (zw_avro_field_set_string(&network, "id", "") != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'network id string': %s", avro_strerror());
        return 22;
    }
    return 0;
}

// Each form is two elements: the interval settings, then the node notified on wake-up.
#define ZWS_WAKE_UP(name, time)                                                                                       \
    "<" name " " time "=\"{utime:u64}\" intvl=\"{current_wake_up_interval:u32}\" node_id=\"{nodeid:u8}\""              \
    " min=\"{min_wake_up_interval:u32}\" max=\"{max_wake_up_interval:u32}\" def=\"{default_wake_up_interval:u32}\""    \
    " step=\"{wake_up_interval_step:u32}\" />"                                                                        \
    "<" name "_notif " time "=\"{notification_utime:u64}\" node_id=\"{notification_nodeid:u8}\" />"
constexpr zws_avi_form_t k_wake_up = {ZWS_WAKE_UP("wkup", "update"), ZWS_WAKE_UP("wakeup", "utime")};
#undef ZWS_WAKE_UP

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_if_class_t k_door_lock_class = {{"zwif_dlck", "dlock"}, "tServDLock"};
// Only the two gets have result handlers; each set only fills the request from its spec table.
constexpr auto k_door_lock_messages = zws_avi_if_family(k_door_lock_class, {
    {.sub_command = 2, .name = "interface_door_lock_operation_get",
     .result = zws_avi_form_level_result<k_door_lock_operation>, .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_door_lock_operation_set",
     .argument = zws_avi_args_handler<k_door_lock_operation_set_args>, .setup = true},
    {.sub_command = 5, .name = "interface_door_lock_configuration_get",
     .result = zws_avi_form_level_result<k_door_lock_configuration>, .passive = true, .setup = true},
    {.sub_command = 7, .name = "interface_door_lock_configuration_set",
     .argument = zws_avi_args_handler<k_door_lock_configuration_set_args>, .setup = true},
});

constexpr zws_avi_if_class_t k_user_code_class = {{"zwif_usrcod", "user_code"}, "tServUserCode"};
// The get has both a spec-table argument handler and a hand-written result. The set fills the
// request only.
constexpr auto k_user_code_messages = zws_avi_if_family(k_user_code_class, {
    {.sub_command = 1, .name = "interface_user_code_get", .argument = zws_avi_args_handler<k_user_code_get_args>,
     .result = user_code_get_result, .passive = true},
    {.sub_command = 3, .name = "interface_user_code_set", .argument = user_code_set_argument},
    {.sub_command = 4, .name = "interface_user_code_users_number_get",
     .result = zws_avi_form_level_result<k_users_number>, .passive = true},
});

// The second class name is `nullptr` here, where the other families give a string.
constexpr zws_avi_if_class_t k_barrier_class = {{"zwif_barrier_op", nullptr}, "tServBarrierOp"};
// Sub-command 5 is listed last, so it registers after 9.
constexpr auto k_barrier_messages = zws_avi_if_family(k_barrier_class, {
    {.sub_command = 2, .name = "interface_barrier_operator_get", .result = zws_avi_form_level_result<k_barrier>,
     .passive = true, .setup = true},
    {.sub_command = 4, .name = "interface_barrier_operator_set", .argument = zws_avi_args_handler<k_barrier_set_args>,
     .setup = true},
    {.sub_command = 7, .name = "interface_barrier_operator_subsystem_config_get",
     .argument = zws_avi_args_handler<k_barrier_subsystem_get_args>,
     .result = zws_avi_form_level_result<k_barrier_subsystem>, .passive = true, .setup = true},
    {.sub_command = 9, .name = "interface_barrier_operator_subsystem_config_set",
     .argument = zws_avi_args_handler<k_barrier_subsystem_set_args>, .setup = true},
    {.sub_command = 5, .name = "interface_barrier_operator_subsystem_supported_get",
     .result = zws_avi_form_level_result<k_barrier_subsystem_supported>, .passive = true, .setup = true},
});

constexpr zws_avi_if_class_t k_wake_up_class = {{"zwif_wakeup", "wkup"}, "tServWkup"};
// The wake-up set has an argument handler only, with no result handler.
constexpr auto k_wake_up_messages = zws_avi_if_family(k_wake_up_class, {
    {.sub_command = 2, .name = "interface_wake_up_get", .result = zws_avi_form_level_result<k_wake_up>, .passive = true,
     .setup = true},
    {.sub_command = 4, .name = "interface_wake_up_set", .argument = wake_up_set_argument},
});

} // namespace

// Returns whatever `zws_avi_message_list_add_table` returns for the door lock table.
int zws_avi_interfaces_door_lock_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_door_lock_messages);
}
// Returns whatever `zws_avi_message_list_add_table` returns for the user code table.
int zws_avi_interfaces_user_code_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_user_code_messages);
}
// Returns whatever `zws_avi_message_list_add_table` returns for the barrier table.
int zws_avi_interfaces_barrier_operator_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_barrier_messages);
}
// Returns whatever `zws_avi_message_list_add_table` returns for the wake-up table.
int zws_avi_interfaces_wake_up_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_wake_up_messages);
}
