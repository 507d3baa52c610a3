// The contract between trellan's registry, kestrund's registry and the shared
// protocol file: every message that trellan can send is in zwave.avsc with a
// request and a response type, kestrund serves it at the level trellan sends
// it from, and every message kestrund serves answers with a type of the
// protocol. Messages whose daemon side is still to come are listed once,
// below, so that the list must shrink as soon as the daemon serves them.
#include "messages/zws_avi.h"

#include "avi/zw_avro.h"

#include "avro_fixture.h"

#include <gtest/gtest.h>

#ifdef ZW_CONTRACT_WITH_DAEMON
#include "daemon/messages/zwp_avi_interfaces.h"
#include "daemon/zwp_avi.h"
#endif

#include <algorithm>
#include <iterator>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// kestrund's catalogue of message names by level, in its registration order.
const std::vector<std::string> k_daemon_root = {"root_gateway_set", "root_gateway_get", "root_gateway_list"};
const std::vector<std::string> k_daemon_networks = {
    "network_exit", "network_info_get", "network_node_list_get", "network_node_endpoint_list_get",
    "network_node_prekit_dsk_get", "network_node_add", "network_node_add_on_behalf",
    "network_node_add_req_key_get", "network_node_add_grant_key_set", "network_node_add_dsk_get",
    "network_node_add_accept", "network_node_remove", "network_failed_node_remove", "network_failed_node_replace",
    "network_failed_node_replace_on_behalf", "network_node_update", "network_update", "network_send_NIF",
    "network_initiate", "network_initiate_local_dsk_get", "network_migrate_primary", "network_reset",
    "network_operation_abort", "network_operation_state_get", "network_summary_get", "network_version_get",
    "network_whitelist_list_get", "network_whitelist_list_report", "network_whitelist_device_info",
    "network_whitelist_add", "network_whitelist_remove",
    "scene_save", "scene_get", "scene_del", "scene_exec", "scene_updt", "scene_get_state_log", "scene_list",
    "scene_get_sup",
    "security_scene_list", "security_scene_save", "security_scene_get", "security_scene_del",
    "security_scene_set_state", "security_scene_get_sup"};
const std::vector<std::string> k_daemon_nodes = {"node_endpoint_list_get", "node_commandqueue_enable_get",
                                                 "node_commandqueue_enable_set", "node_commandqueue_get",
                                                 "node_commandqueue_cancel"};
const std::vector<std::string> k_daemon_endpoints = {"endpoint_interface_list_get",
                                                     "endpoint_node_naming_name_location_set"};
const std::vector<std::string> k_daemon_interfaces = {
    "interface_alarm_get", "interface_alarm_set", "interface_alarm_type_supported_get",
    "interface_alarm_event_supported_get", "interface_association_grp_info_get", "interface_association_get",
    "interface_association_set", "interface_association_groupings_get", "interface_association_specific_group_get",
    "interface_basic_get", "interface_basic_set", "interface_battery_get", "interface_central_scene_get",
    "interface_central_scene_supported_get", "interface_configuration_get", "interface_configuration_set",
    "interface_door_lock_operation_get", "interface_door_lock_operation_set", "interface_door_lock_configuration_get",
    "interface_door_lock_configuration_set", "interface_firmware_info_get", "interface_firmware_update_request_get",
    "interface_meter_get", "interface_meter_supported_get", "interface_meter_reset", "interface_sensor_binary_get",
    "interface_sensor_binary_supported_get", "interface_sensor_multilevel_get",
    "interface_sensor_multilevel_supported_get", "interface_sensor_multilevel_scale_supported_get",
    "interface_switch_binary_get", "interface_switch_binary_set", "interface_switch_multilevel_get",
    "interface_switch_multilevel_set", "interface_switch_multilevel_level_change_get",
    "interface_switch_multilevel_level_change_set", "interface_switch_multilevel_supported_get",
    "interface_switch_color_get", "interface_switch_color_set", "interface_switch_color_level_change_get",
    "interface_switch_color_level_change_set", "interface_switch_color_supported_get",
    "interface_thermostat_fan_mode_get", "interface_thermostat_fan_mode_supported_get",
    "interface_thermostat_fan_mode_set", "interface_thermostat_fan_state_get", "interface_thermostat_mode_get",
    "interface_thermostat_mode_supported_get", "interface_thermostat_mode_set",
    "interface_thermostat_operating_state_get", "interface_thermostat_setpoint_get",
    "interface_thermostat_setpoint_set", "interface_thermostat_setpoint_supported_get",
    "interface_thermostat_setpoint_range_get", "interface_user_code_get", "interface_user_code_set",
    "interface_user_code_users_number_get", "interface_barrier_operator_get", "interface_barrier_operator_set",
    "interface_barrier_operator_subsystem_config_get", "interface_barrier_operator_subsystem_config_set",
    "interface_barrier_operator_subsystem_supported_get", "interface_wake_up_get", "interface_wake_up_set",
    "interface_zip_gateway_mode_get", "interface_zip_gateway_mode_set", "interface_zip_gateway_lock_set",
    "interface_zip_gateway_unsolicited_destination_get", "interface_zip_gateway_unsolicited_destination_set",
    "interface_zip_portal_configuration_get", "interface_zip_portal_configuration_set",
    "interface_zip_portal_configuration_status"};


// Messages trellan sends whose daemon side is not built yet. `in_protocol`
// false: their records come with the daemon's side too, and the records the
// web side was written against are in the test protocol. A row that the
// daemon serves, or whose records zwave.avsc holds, fails the test: update
// the row when the other side lands.
struct web_side_only {
    const char *name;
    bool in_protocol;
};
const std::vector<web_side_only> k_web_side_only = {};

const web_side_only *web_side_only_row(const std::string &name)
{
    for (const web_side_only &row : k_web_side_only) {
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

// The daemon picks a message's level from its name's prefix, in this order.
int daemon_level_of(const std::string &name)
{
    auto starts = [&](const char *prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("root_"))
        return 0;
    if (starts("network_") || starts("scene_") || starts("security_scene_"))
        return 1;
    if (starts("node_"))
        return 2;
    if (starts("endpoint_"))
        return 3;
    if (starts("interface_"))
        return 4;
    return -1;
}

struct registered {
    std::string name;
    int level;
};

template <typename Message> void collect(zwu_array_list_t list, int level, std::vector<registered> *out)
{
    for (int i = 0; i < zwu_array_list_size(list); i++) {
        const auto *message = static_cast<const Message *>(zwu_array_list_get(list, i));
        if (message->avro_message_name)
            out->push_back({message->avro_message_name, level});
    }
}

void collect_all(zws_avi_t avi, std::vector<registered> *names)
{
    collect<zws_avi_message_t>(zws_avi_get_message_list_root(avi), 0, names);
    collect<zws_avi_message_networks_t>(zws_avi_get_message_list_networks(avi), 1, names);
    collect<zws_avi_message_nodes_t>(zws_avi_get_message_list_nodes(avi), 2, names);
    collect<zws_avi_message_endpoints_t>(zws_avi_get_message_list_endpoints(avi), 3, names);
    collect<zws_avi_message_interfaces_t>(zws_avi_get_message_list_interfaces(avi), 4, names);
}

std::vector<registered> trellan_messages(const std::string &protocol_path)
{
    zws_test::stage_install("contract", protocol_path);
    zws_avi_t avi = nullptr;
    std::vector<registered> names;
    EXPECT_EQ(zws_avi_init(&avi), 0);
    if (!avi)
        return names;
    collect_all(avi, &names);
    EXPECT_EQ(zwu_array_list_size(zws_avi_get_message_list_ifttt(avi)), 0);
    zws_avi_exit(avi);
    return names;
}

// The message `name` of the protocol with its request and response types in
// "types"; an empty text when all is well, else what is wrong.
std::string protocol_problem(const zws_test::avro_schema_file &protocol, const std::string &name)
{
    avro_schema_t messages = zw_avro_schema_record_field_get(protocol.schema(), "messages");
    avro_schema_t message = messages ? zw_avro_schema_record_field_get(messages, name.c_str()) : nullptr;
    if (!message)
        return name + " is missing from the protocol";
    for (const char *part : {"request", "response"}) {
        avro_schema_t type = zw_avro_schema_record_field_get(message, part);
        const char *type_name = type ? avro_schema_type_name(type) : nullptr;
        int index = -1;
        if (!type_name)
            return name + " has no " + part;
        if (!avro_schema_union_branch_by_name(protocol.types(), &index, type_name))
            return name + ": its " + part + " type " + type_name + " is not in \"types\"";
    }
    return "";
}

bool in_protocol(const zws_test::avro_schema_file &protocol, const std::string &name)
{
    avro_schema_t messages = zw_avro_schema_record_field_get(protocol.schema(), "messages");
    return messages && zw_avro_schema_record_field_get(messages, name.c_str());
}

void check_levels(const std::vector<registered> &names)
{
    const std::vector<std::string> *catalogue[] = {&k_daemon_root, &k_daemon_networks, &k_daemon_nodes,
                                                   &k_daemon_endpoints, &k_daemon_interfaces};
    for (const registered &r : names) {
        EXPECT_EQ(daemon_level_of(r.name), r.level) << r.name << ": the daemon would look for it at another level";
        const auto &level_names = *catalogue[r.level];
        EXPECT_NE(std::find(level_names.begin(), level_names.end(), r.name), level_names.end())
            << r.name << " is not in the daemon's catalogue at level " << r.level;
    }
}

TEST(MessageContract, EveryRegisteredMessageIsInTheProtocolAndTheDaemon)
{
    const std::string path = zws_test::source_dir() + "/avi/zwave.avsc";
    const std::vector<registered> names = trellan_messages(path);
    ASSERT_FALSE(names.empty());
    check_levels(names);
    zws_test::avro_schema_file protocol(path);
    for (const registered &r : names) {
        const web_side_only *row = web_side_only_row(r.name);
        if (row && !row->in_protocol) {
            EXPECT_FALSE(in_protocol(protocol, r.name))
                << r.name << " is in zwave.avsc now: mark it in_protocol in the web-side-only table";
            continue;
        }
        EXPECT_EQ(protocol_problem(protocol, r.name), "");
    }
}

TEST(MessageContract, TheWebSideOnlyTableNamesRegisteredMessages)
{
    const std::vector<registered> names = trellan_messages(zws_test::source_dir() + "/avi/zwave.avsc");
    std::set<std::string> registered_names;
    for (const registered &r : names)
        registered_names.insert(r.name);
    std::set<std::string> seen;
    for (const web_side_only &row : k_web_side_only) {
        EXPECT_TRUE(registered_names.count(row.name)) << row.name << " is not sent by trellan";
        EXPECT_TRUE(seen.insert(row.name).second) << row.name << " is listed twice";
    }
}

// The records the web side was written against, for the messages whose
// records zwave.avsc does not hold yet and for the network information it
// was first written for, pass the same check.
TEST(MessageContract, TheTestProtocolHoldsTheRecordsStillToCome)
{
    const std::string path = zws_test::source_dir() + "/tests/messages/fixtures/network_info.avsc";
    const std::vector<registered> names = trellan_messages(path);
    ASSERT_FALSE(names.empty());
    zws_test::avro_schema_file protocol(path);
    int checked = 0;
    for (const registered &r : names) {
        const web_side_only *row = web_side_only_row(r.name);
        if ((row && !row->in_protocol) || r.name == "network_summary_get" || r.name == "network_version_get") {
            EXPECT_EQ(protocol_problem(protocol, r.name), "");
            checked++;
        }
    }
    EXPECT_GE(checked, 2);
}

#ifdef ZW_CONTRACT_WITH_DAEMON
template <typename Message> std::vector<std::string> daemon_names(zwu_array_list_t list)
{
    std::vector<std::string> names;
    for (int i = 0; i < zwu_array_list_size(list); i++)
        names.push_back(static_cast<const Message *>(zwu_array_list_get(list, i))->avro_message_name);
    return names;
}

// The daemon's own registry, built from the shared protocol file, finds every
// message trellan sends, in the list of the level it is sent at, except the
// ones still web side only; and every message it serves is in the protocol.
TEST(MessageContract, TheDaemonsRegistryServesEveryRegisteredMessage)
{
    const std::string path = zws_test::source_dir() + "/avi/zwave.avsc";
    const std::vector<registered> names = trellan_messages(path);
    ASSERT_FALSE(names.empty());
    zwp_avi_registry_t *registry = nullptr;
    ASSERT_EQ(zwp_avi_init(&registry, (zws_test::source_dir() + "/avi").c_str(), zwp_avi_messages_layer()), 0);
    const std::vector<std::string> served[] = {
        daemon_names<zwp_avi_message>(zwp_avi_root_list_get(registry)),
        daemon_names<zwp_avi_message_networks>(zwp_avi_network_list_get(registry)),
        daemon_names<zwp_avi_message>(zwp_avi_node_list_get(registry)),
        daemon_names<zwp_avi_message_endpoints>(zwp_avi_endpoint_list_get(registry)),
        daemon_names<zwp_avi_message_interfaces>(zwp_avi_interface_list_get(registry)),
    };
    zwp_avi_exit(registry);
    for (const registered &r : names) {
        const auto &level = served[r.level];
        const bool found = std::find(level.begin(), level.end(), r.name) != level.end();
        if (web_side_only_row(r.name))
            EXPECT_FALSE(found) << r.name << " is served by kestrund now: remove it from the web-side-only table";
        else
            EXPECT_TRUE(found) << r.name << " is not served by kestrund at level " << r.level;
    }
    zws_test::avro_schema_file protocol(path);
    for (const auto &level : served) {
        for (const std::string &name : level)
            EXPECT_EQ(protocol_problem(protocol, name), "") << "served by kestrund";
    }
    // The daemon registers each level's messages in its catalogue's order
    // (the first registered of a name is the one found), and nothing else.
    // A name registered again for a second command class (association)
    // follows its first registration.
    const std::vector<std::string> *catalogue[] = {&k_daemon_root, &k_daemon_networks, &k_daemon_nodes,
                                                   &k_daemon_endpoints, &k_daemon_interfaces};
    for (size_t level = 0; level < std::size(served); level++) {
        auto at = catalogue[level]->begin();
        std::set<std::string> seen;
        for (const std::string &name : served[level]) {
            if (!seen.insert(name).second)
                continue;
            const auto found = std::find(at, catalogue[level]->end(), name);
            EXPECT_NE(found, catalogue[level]->end())
                << name << " is registered at level " << level << " out of the catalogue's order, or not in it";
            if (found != catalogue[level]->end())
                at = found + 1;
        }
    }
}
#endif

} // namespace
