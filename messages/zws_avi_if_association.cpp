// Association group information and association. Written by hand are the
// member list of a set (pairs that repeat per member), the members of a
// group written as one text, and the nested group information list.
#include "messages/zws_avi_if_association.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"
#include "util/zwu_number.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Association
// ---------------------------------------------------------------------------

// Without a group, a passive get lists every group the daemon stored.
constexpr zws_avi_arg_spec_t k_association_get_args[] = {
    {"group_id", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "grouping_identifier", -1}};

// The two leading pairs, read by zws_avi_args_read before the member pairs are read by hand.
constexpr zws_avi_arg_spec_t k_association_set_head[] = {
    {"add_del", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "action"},
    {"group_id", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "grouping_identifier"}};

// The value of the pair at `position` named `name`, as a number 0..255.
int member_byte(const zws_key_value_t *args, int args_count, int position, const char *name, int32_t *value_p)
{
    // The pair must sit at exactly this position and carry a value; a pair with another name or
    // out of order counts as missing.
    if (!zws_avi_pair_is(args, args_count, position, name) || !args[position].value) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", name);
        return 22;
    }
    int32_t value = 0;
    // A value that fails to parse as a non-negative int32, or that zwu_number_is_uint8 rejects,
    // returns 22 with no line logged here.
    if (zwu_parse_int32_non_negative(args[position].value, &value) != 0 || zwu_number_is_uint8(value) != 0)
        return 22;
    *value_p = value;
    return 0;
}

// Fills endpoints_list from the pairs that follow the head: "member_cnt", then node_id/ep_id
// pairs. For example, member_cnt=2, node_id=5, ep_id=0, node_id=7, ep_id=1 appends the members
// (5,0) and (7,1).
int association_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    avro_value_t list;
    // The list is fetched first, so a parameter without it fails before any head field is set.
    if (avro_value_get_by_name(parameter, "endpoints_list", &list, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'endpoints_list': %s", avro_strerror());
        return 22;
    }
    zws_avi_args_result_t head{};
    const int status = zws_avi_args_read(k_association_set_head, static_cast<int>(std::size(k_association_set_head)),
                                         args, args_count, parameter, &head);
    if (status != 0)
        return status;
    // head.consumed is the index of the first pair after add_del and group_id.
    int position = head.consumed;
    int32_t count = 0;
    if (!zws_avi_pair_is(args, args_count, position, "member_cnt") || !args[position].value) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", "member_cnt");
        return 22;
    }
    if (zwu_parse_int32_non_negative(args[position].value, &count) != 0)
        return 22;
    position++;
    // Members until the count is reached or the pairs run out.
    for (int32_t m = 0; m < count && position < args_count; m++, position += 2) {
        int32_t node_id = 0;
        int32_t ep_id = 0;
        // Both bytes are parsed before the append, so a bad pair adds no entry for that member.
        // Members appended earlier stay in the list.
        if (member_byte(args, args_count, position, "node_id", &node_id) != 0 ||
            member_byte(args, args_count, position + 1, "ep_id", &ep_id) != 0)
            return 22;
        avro_value_t entry;
        avro_value_t node;
        if (avro_value_append(&list, &entry, nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to append to 'endpoints_list': %s", avro_strerror());
            return 22;
        }
        if (avro_value_get_by_name(&entry, "node", &node, nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to get the field 'node': %s", avro_strerror());
            return 22;
        }
        // The member's network is the addressed interface's: kestrund does
        // not read the field.
        avro_value_t network;
        // The member's network id is written as an empty string, node.id gets the node, and the
        // entry's own id gets the endpoint.
        if (avro_value_get_by_name(&node, "network", &network, nullptr) != 0 ||
            zw_avro_field_set_string(&network, "id", "") != 0 || zw_avro_field_set_int(&node, "id", node_id) != 0 ||
            zw_avro_field_set_int(&entry, "id", ep_id) != 0)
            return 22;
    }
    return 0;
}

// ep_cnt and ep_list come as extras from association_get_result; the other placeholders are read
// from each group entry.
constexpr zws_avi_form_t k_association_group = {
    "<assoc update=\"{utime:u64}\" group=\"{grouping_identifier:u8}\" max_cnt=\"{max_nodes_supported:u8}\""
    " ep_cnt=\"{ep_cnt:u8}\" ep_list=\"{ep_list:text}\" />",
    "<group utime=\"{utime:u64}\" group=\"{grouping_identifier:u8}\" max_cnt=\"{max_nodes_supported:u8}\""
    " ep_cnt=\"{ep_cnt:u8}\" ep_list=\"{ep_list:text}\" />"};

// One element per group, its members written "node|endpoint," each.
int association_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // Each entry of association_value_list is rendered with k_association_group as its record.
    avro_value_t groups;
    size_t group_count = 0;
    if (zws_avi_get_array(parameter, "association_value_list", "Failed to get the field 'association_value_list': %s",
                          "Failed to get association value list size", &groups, &group_count) != 0)
        return 22;
    // Groups are rendered one after another; when a later group fails, earlier groups' output
    // stays in out.
    for (size_t g = 0; g < group_count; g++) {
        avro_value_t entry;
        avro_value_t members;
        size_t member_count = 0;
        if (avro_value_get_by_index(&groups, g, &entry, nullptr) != 0 ||
            zws_avi_get_array(&entry, "endpoints_list", "Failed to get the field 'endpoints_list': %s",
                              "Failed to get endpoints list size", &members, &member_count) != 0)
            return 22;
        std::string list;
        for (size_t m = 0; m < member_count; m++) {
            avro_value_t member;
            avro_value_t node;
            int32_t ep_id = 0;
            int32_t node_id = 0;
            if (avro_value_get_by_index(&members, m, &member, nullptr) != 0 ||
                zw_avro_field_get_int(&member, "id", &ep_id) != 0) {
                ZWS_LOG_ERROR("Failed to get endpoint: %s", avro_strerror());
                return 22;
            }
            if (avro_value_get_by_name(&member, "node", &node, nullptr) != 0) {
                ZWS_LOG_ERROR("Failed to get the field 'node': %s", avro_strerror());
                return 22;
            }
            if (zw_avro_field_get_int(&node, "id", &node_id) != 0)
                return 22;
            // Each member is written "node|endpoint,", so node 5, endpoint 0 gives "5|0,". The
            // uint32 casts print a negative id as a large unsigned number.
            list += std::to_string(static_cast<uint32_t>(node_id)) + "|" +
                    std::to_string(static_cast<uint32_t>(ep_id)) + ",";
        }
        // ep_list points into list, which outlives the render call that reads it in this
        // iteration.
        const zws_xml_field_t extra[] = {{"ep_cnt", zws_xml_uint(member_count)},
                                         {"ep_list", zws_xml_text(list.c_str())}};
        if (zws_avi_render_form(out, web_api_version, k_association_group, &entry, extra,
                                static_cast<int>(std::size(extra))) != 0)
            return 22;
    }
    return 0;
}

// Rendered through zws_avi_form_level_result, whose combo_id extra these templates do not use.
constexpr zws_avi_form_t k_groupings = {
    "<grp_sup_assoc update=\"{utime:u64}\" grp_cnt=\"{supported_groupings:u8}\" />",
    "<group_sup utime=\"{utime:u64}\" grp_cnt=\"{supported_groupings:u8}\" />"};
constexpr zws_avi_form_t k_specific_group = {"<grp_spec_assoc update=\"{utime:u64}\" grp_actv=\"{group:u8}\" />",
                                             "<group_actv utime=\"{utime:u64}\" grp_actv=\"{group:u8}\" />"};

// ---------------------------------------------------------------------------
// Association group information
// ---------------------------------------------------------------------------

constexpr const char *k_group_info_list_open =
    "<group_info_list dynamic=\"{dynamic_info:u8}\" group_cnt=\"{group_count:u16}\" valid_grp_cnt=\"{valid:u16}\" >";
// Opens one group and is followed by its commands. The closing tag is a separate render after
// them, so the opening tag lacks a slash.
constexpr const char *k_group_info_open = "<group_info group=\"{grouping_identifier:u8}\" profile=\"{profile:u16}\""
                                          " evt_code=\"{event_code:u16}\" name=\"{name:uri}\" >";
constexpr const char *k_group_cmd = "<group_cmd intf_name=\"{command_class_name:text}\""
                                    " intf_cmd_name=\"{command_name:text}\" />";

// Both forms are the same.
int group_info_result(int, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t groups;
    size_t group_count = 0;
    if (zws_avi_get_array(parameter, "association_grp_info_list",
                          "Failed to get the field 'association_grp_info_list': %s",
                          "Failed to get association grp info list size", &groups, &group_count) != 0)
        return 22;
    // valid_grp_cnt is the list's actual size, given as an extra; dynamic_info and group_count are
    // read from parameter.
    const zws_xml_field_t valid[] = {{"valid", zws_xml_uint(group_count)}};
    // Output is built piece by piece: the list open tag, then per group its open tag, its commands
    // and its close tag, then the list close tag.
    if (zws_avi_render(out, k_group_info_list_open, parameter, valid, 1) != 0)
        return 22;
    for (size_t g = 0; g < group_count; g++) {
        avro_value_t entry;
        avro_value_t commands;
        size_t command_count = 0;
        // The group's open tag is rendered before command_list is read, so it is written even if
        // that read then fails.
        if (avro_value_get_by_index(&groups, g, &entry, nullptr) != 0 ||
            zws_avi_render(out, k_group_info_open, &entry) != 0 ||
            zws_avi_get_array(&entry, "command_list", "Failed to get the field 'command_list': %s",
                              "Failed to get commands list size", &commands, &command_count) != 0)
            return 22;
        for (size_t c = 0; c < command_count; c++) {
            avro_value_t command;
            if (avro_value_get_by_index(&commands, c, &command, nullptr) != 0 ||
                zws_avi_render(out, k_group_cmd, &command) != 0)
                return 22;
        }
        // Templates without placeholders need no record, so null is passed.
        if (zws_avi_render(out, "</group_info>", nullptr) != 0)
            return 22;
    }
    return zws_avi_render(out, "</group_info_list>", nullptr);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_if_class_t k_group_info_class = {{"zwif_group_info", nullptr}, "tServAssocGrpInfo"};
// Each row maps a sub-command number to its message name and handlers.
constexpr auto k_group_info_messages = zws_avi_if_family(k_group_info_class, {
    {.sub_command = 1, .name = "interface_association_grp_info_get", .result = group_info_result},
});

constexpr zws_avi_if_class_t k_association_class = {{"zwif_group", "assoc"}, "tServAssoc"};
// The get messages are passive; set has an argument builder and no result handler.
constexpr auto k_association_messages = zws_avi_if_family(k_association_class, {
    {.sub_command = 1, .name = "interface_association_get", .argument = zws_avi_args_handler<k_association_get_args>,
     .result = association_get_result, .passive = true},
    {.sub_command = 3, .name = "interface_association_set", .argument = association_set_argument},
    {.sub_command = 4, .name = "interface_association_groupings_get", .result = zws_avi_form_level_result<k_groupings>,
     .passive = true},
    {.sub_command = 6, .name = "interface_association_specific_group_get",
     .result = zws_avi_form_level_result<k_specific_group>, .passive = true},
});

} // namespace

// Returns the status of adding the table to list.
int zws_avi_interfaces_association_grp_info_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_group_info_messages);
}
int zws_avi_interfaces_association_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_association_messages);
}
