// The node and endpoint commands: the command queue the library keeps for a
// sleeping node, the endpoints of a node, the interfaces of an endpoint and
// an endpoint's name and location.
#include "messages/zws_avi_nodes.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "util/zws_log.h"

namespace {

// The set's only pair, `value`, must be present and fit a byte; it is stored in the record's
// `state` field, the same field the enable form below writes back.
constexpr zws_avi_arg_spec_t k_commandqueue_enable_args[] = {{"value", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_REQUIRED, "state"}};
// Both pairs are required and each is stored decoded, `name` in the `name` field and `loc` in
// `location`; a request missing either fails before anything is sent.
constexpr zws_avi_arg_spec_t k_naming[] = {{"name", ZWS_AVI_ARG_DECODED, ZWS_AVI_ARG_REQUIRED, "name"},
                                           {"loc", ZWS_AVI_ARG_DECODED, ZWS_AVI_ARG_REQUIRED, "location"}};

// The older and current forms differ only in the element name, so the state attribute reads the
// same under both web API versions.
constexpr zws_avi_form_t k_commandqueue_enable = {"<ena_cmd_q state=\"{state:u8}\" />",
                                                  "<cmd_q_ena state=\"{state:u8}\" />"};
// The two log lines for the `commandqueue_list` field: the first, with the Avro error, when the
// field cannot be fetched, the second when its size cannot be read.
constexpr zws_avi_field_text_t k_commandqueue_texts[] = {
    {"commandqueue_list", "Failed to get the field 'commandq_list': %s", "Failed to get mode_count value list size"}};
// Both forms are the same text; the designated initializers are what attach the field texts.
constexpr zws_avi_form_t k_commandqueue = {.older = "<cmd_q list=\"{commandqueue_list:list}\" />",
                                           .current = "<cmd_q list=\"{commandqueue_list:list}\" />",
                                           .field_texts = k_commandqueue_texts};

// One attribute list shared by the older `<ep` and current `<zwep` forms, so the two cannot drift
// apart; `desc` is not a field of the reply entry but the extra field that `render_list` computes.
#define ZWS_EP_ATTRIBUTES                                                                                             \
    " desc=\"{desc:u64}\" id=\"{id:u8}\" generic=\"{generic_device_class:u8}\""                                       \
    " specific=\"{specific_device_class:u8}\" name=\"{name:uri}\" loc=\"{location:uri}\""                             \
    " zwplus_ver=\"{zwave_plus_version:u8}\" role_type=\"{zwave_plus_role_type:u8}\""                                 \
    " node_type=\"{zwave_plus_node_type:u8}\" instr_icon=\"{zwave_plus_installer_icon_type:u16}\""                    \
    " usr_icon=\"{zwave_plus_user_icon_type:u16}\" aggregated_ep_list=\"{aggregated_ep_list:list}\" />"
constexpr zws_avi_field_text_t k_endpoint_texts[] = {
    {"aggregated_ep_list", "Failed to get the field 'aggregated_ep_list_value': %s",
     "Failed to get aggregated_ep_cnt value list size"}};
constexpr zws_avi_form_t k_endpoint = {.older = "<ep" ZWS_EP_ATTRIBUTES,
                                       .current = "<zwep" ZWS_EP_ATTRIBUTES,
                                       .field_texts = k_endpoint_texts};
#undef ZWS_EP_ATTRIBUTES

// As for endpoints, the shared attributes keep `<intf` and `<zwif` identical after the element
// name, and `desc` again comes from `render_list`.
#define ZWS_IF_ATTRIBUTES                                                                                             \
    " desc=\"{desc:u64}\" id=\"{id:u8}\" name=\"{name:text}\" ver=\"{version:u8}\""                                   \
    " real_ver=\"{real_version:u8}\" sec=\"{secure_access:u8}\" unsec=\"{unsecure_access:u8}\" />"
constexpr zws_avi_form_t k_interface = {"<intf" ZWS_IF_ATTRIBUTES, "<zwif" ZWS_IF_ATTRIBUTES};
#undef ZWS_IF_ATTRIBUTES

// One form per entry of an array of the reply, each with its combined id:
// `desc_of` makes it from the entry's `id` and the addressed combined id.
int render_list(zwu_string_buffer_t out, int web_api_version, const zws_avi_form_t &form, avro_value_t *parameter,
                const char *array_field, const char *missing_text, const char *size_text, unsigned long combo_id,
                uint64_t (*desc_of)(uint32_t id, unsigned long combo_id))
{
    // The version is checked before anything is written, so an unknown version leaves `out`
    // untouched.
    if (web_api_version != 1 && web_api_version != 2) {
        ZWS_LOG_ERROR("Unknown web API version %d", web_api_version);
        return 22;
    }
    avro_value_t list;
    size_t count = 0;
    // A missing array or an unreadable size is logged with the caller's two texts and fails the
    // whole answer.
    if (zws_avi_get_array(parameter, array_field, missing_text, size_text, &list, &count) != 0)
        return 22;
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        int32_t id = 0;
        // Each entry must hold an int `id`; an entry without one stops the answer with 22, and the
        // entries before it stay in `out`.
        if (avro_value_get_by_index(&list, i, &entry, nullptr) != 0 || zw_avro_field_get_int(&entry, "id", &id) != 0)
            return 22;
        // The entry holds only its own small id, so `desc` is the one extra field, built by
        // `desc_of` from that id and the addressed combined id.
        const zws_xml_field_t extra[] = {{"desc", zws_xml_uint(desc_of(static_cast<uint32_t>(id), combo_id))}};
        if (zws_avi_render_form(out, web_api_version, form, &entry, extra, 1) != 0)
            return 22;
    }
    return 0;
}

// An endpoint's combined id holds its id one above its value in the second
// byte, so that endpoint 0 differs from the node itself.
uint64_t endpoint_desc(uint32_t id, unsigned long node_combo_id)
{
    // Example: endpoint 2 of the node with combined id 5 gives (3 × 256) & 0xFFFF = 0x300, OR 5 =
    // 0x305; endpoint 0 gives 0x105, distinct from the node's own 5.
    return (((static_cast<uint64_t>(id) + 1) * 256) & 0xFFFF) | node_combo_id;
}

uint64_t interface_desc(uint32_t id, unsigned long endpoint_combo_id)
{
    // The interface id goes above the endpoint's 16 bits: interface 0x25 of endpoint 0x305 gives
    // 0x250305.
    return (static_cast<uint64_t>(id) << 16) | endpoint_combo_id;
}

// The endpoint list reads no arguments (null handler) and writes each endpoint through
// `zws_avi_nodes_endpoint_list_result`.
constexpr zws_avi_message_nodes_t k_endpoint_list_messages[] = {
    {{"zwnode_get_ep_list", "get_ep_list"}, -1, "node_endpoint_list_get", nullptr,
     zws_avi_nodes_endpoint_list_result, "tServEpListFailed"},
};
// Four rows share the command name pair and differ in the number after it, 1 to 4; only the enable
// set reads arguments, and the cancel has neither an argument handler nor a result handler.
constexpr zws_avi_message_nodes_t k_commandqueue_messages[] = {
    {{"zwnode_cmd_q", "cmd_q"}, 1, "node_commandqueue_enable_get", nullptr,
     zws_avi_nodes_commandqueue_enable_get_result, "tServCmdQ"},
    // The set answers with the state its reply carries, as the get does.
    {{"zwnode_cmd_q", "cmd_q"}, 2, "node_commandqueue_enable_set", zws_avi_nodes_commandqueue_enable_set_argument,
     zws_avi_nodes_commandqueue_enable_get_result, "tServCmdQ"},
    {{"zwnode_cmd_q", "cmd_q"}, 3, "node_commandqueue_get", nullptr, zws_avi_nodes_commandqueue_get_result,
     "tServCmdQ"},
    {{"zwnode_cmd_q", "cmd_q"}, 4, "node_commandqueue_cancel", nullptr, nullptr, "tServCmdQ"},
};
constexpr zws_avi_message_endpoints_t k_interface_list_messages[] = {
    {{"zwep_get_if_list", "get_intf_list"}, -1, "endpoint_interface_list_get", nullptr,
     zws_avi_endpoints_interface_list_result, "tServIntfListFailed"},
};
constexpr zws_avi_message_endpoints_t k_naming_messages[] = {
    {{"zwep_nameloc", "naming"}, 1, "endpoint_node_naming_name_location_set",
     zws_avi_endpoints_node_naming_name_location_set_argument, nullptr, "tServNaming"},
};

} // namespace

// Each init adds its table's rows in order and returns 22 at the first row the list refuses.
int zws_avi_nodes_endpoint_list_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_endpoint_list_messages);
}
int zws_avi_nodes_commandqueue_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_commandqueue_messages);
}
int zws_avi_endpoints_interface_list_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_interface_list_messages);
}
int zws_avi_endpoints_node_naming_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_naming_messages);
}

int zws_avi_nodes_commandqueue_enable_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // Parses the one `value` pair by the spec above into `parameter`.
    return zws_avi_args_handler<k_commandqueue_enable_args>(args, args_count, parameter);
}

int zws_avi_endpoints_node_naming_name_location_set_argument(zws_key_value_t *args, int args_count,
                                                             avro_value_t *parameter)
{
    return zws_avi_args_handler<k_naming>(args, args_count, parameter);
}

int zws_avi_nodes_commandqueue_enable_get_result(int web_api_version, unsigned long combo_id,
                                                 avro_value_t *parameter, zwu_string_buffer_t out)
{
    // Renders the enable form for the caller's version from the reply's `state`.
    return zws_avi_form_level_result<k_commandqueue_enable>(web_api_version, combo_id, parameter, out);
}

int zws_avi_nodes_commandqueue_get_result(int web_api_version, unsigned long combo_id, avro_value_t *parameter,
                                          zwu_string_buffer_t out)
{
    return zws_avi_form_level_result<k_commandqueue>(web_api_version, combo_id, parameter, out);
}

int zws_avi_nodes_endpoint_list_result(int web_api_version, unsigned long combo_id, avro_value_t *parameter,
                                       zwu_string_buffer_t out)
{
    // One `<ep` or `<zwep` element per entry of `endpoint_list`, each `desc` from `endpoint_desc`
    // and the node's combined id.
    return render_list(out, web_api_version, k_endpoint, parameter, "endpoint_list",
                       "Failed to get the field 'endpoint_list': %s", "Failed to get endpoint list size", combo_id,
                       endpoint_desc);
}

int zws_avi_endpoints_interface_list_result(int web_api_version, unsigned long combo_id, avro_value_t *parameter,
                                            zwu_string_buffer_t out)
{
    // One interface element per entry of `interface_list`, each `desc` from `interface_desc` and
    // the endpoint's combined id.
    return render_list(out, web_api_version, k_interface, parameter, "interface_list",
                       "Failed to get the field 'interface_list': %s", "Failed to get interface list size", combo_id,
                       interface_desc);
}
