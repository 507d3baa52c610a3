/*
 * Defines the network-level information messages and the Avro rows that write their results. Each
 * call allocates a result record and fills it from the network, or from the library alone for
 * summary and version. It returns the record through results. The message table pairs each call
 * with zwp_avi_rows_writer over its row table and with zwp_record_free for that record type. Row
 * tables map result struct fields to named Avro fields, with nested tables for sub-records,
 * optional unions and arrays. The table is registered in two slices so that the operation messages
 * can sit between them in the list.
 */
#include "daemon/zwp_avi_network_info.h"

#include "avi/zw_avro.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_avi_rows.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net.h"
#include "daemon/zwp_net_ops.h"
#include "hcapi/include/zwnet.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace {

// The host-controller library version, filled by zwnet_version. It is written as a nested record
// in both summary and version.
struct api_version {
    uint8_t major = 0;
    uint8_t minor = 0;
};

constexpr zw_avro_row<api_version> api_version_rows[] = {
    zw_avro_field<&api_version::major>("major"),
    zw_avro_field<&api_version::minor>("minor"),
};

// Constant vendor, product and platform texts, plus the library version and an optional network
// summary. is_initialized is 1 exactly when the summary is set.
struct summary_results {
    const char *vendor = "Tessaly";
    const char *product = "Vantor and Vantor Apps";
    const char *platform = "linux";
    int32_t is_initialized = 0;
    api_version version;
    // Written through the nested row's branch texts: a present summary becomes the record branch,
    // an empty one the null branch.
    std::optional<zwp_net_summary_t> summary;
};

struct version_results {
    const char *platform = "linux";
    api_version version;
};

using summary_t = zwp_net_summary_t;

constexpr zw_avro_row<summary_t> summary_initialized_rows[] = {
    zw_avro_value<summary_t, [](const summary_t &s) { return int64_t{s.home_id}; }>("home_id"),
    zw_avro_field<&summary_t::controller_node_id>("controller_node_id"),
    zw_avro_value<summary_t, [](const summary_t &s) {
        // Eight id bytes as two hex digits each, joined by seven dashes: 16 + 7 = 23 characters
        // plus the null fill the 24-byte array exactly.
        const uint8_t *id = s.network_id;
        std::array<char, 24> text{};
        std::snprintf(text.data(), text.size(), "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2],
                      id[3], id[4], id[5], id[6], id[7]);
        return text;
    }>("network_id"),
    zw_avro_field<&summary_t::gateway_address>("gateway_address"),
    zw_avro_field<&summary_t::address_type>("address_type"),
};

// Field order here is the order the writer sets the Summary record's fields. The error texts name
// each nested field.
constexpr zw_avro_row<summary_results> summary_rows[] = {
    zw_avro_field<&summary_results::vendor>("vendor_name"),
    zw_avro_field<&summary_results::product>("product_name"),
    zw_avro_field<&summary_results::platform>("server_platform"),
    zw_avro_field<&summary_results::is_initialized>("is_initialized"),
    zw_avro_nested<&summary_results::version, api_version_rows>(
        "host_controller_api_version",
        {.field = "Failed to get 'host_controller_api_version' field from 'Summary' record: %s"}),
    zw_avro_nested<&summary_results::summary, summary_initialized_rows>(
        "summary_initialized",
        {.field = "Failed to get 'summary_initialized' field from 'Summary' record: %s",
         .branch = "Failed to set 'summary_initialized' field to branch '0': %s",
         .null_branch = "Failed to set 'summary_initialized' field to branch '1': %s",
         .null_value = "Failed to set 'summary_initialized' field to branch '1': %s"}),
};

// The version message has only the platform and the library version, both known without a network.
constexpr zw_avro_row<version_results> version_rows[] = {
    zw_avro_field<&version_results::platform>("server_platform"),
    zw_avro_nested<&version_results::version, api_version_rows>(
        "host_controller_api_version",
        {.field = "Failed to get 'host_controller_api_version' field from 'Version' record: %s"}),
};

// Runs also without a network: the library version and the platform are
// always known, the network part only once it has a descriptor tree.
int summary_call(zwp_net_t *net, void *, void **results)
{
    // A null record means allocation failed, and the message fails with no results.
    auto *made = zwp_record_new<summary_results>();
    if (!made)
        return 22;
    zwnet_version(&made->version.major, &made->version.minor);
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    // desc_tree_present returns 0 when a tree exists. Without a network or tree, the record goes
    // out with is_initialized 0 and no summary.
    if (net && ops->desc_tree_present && ops->desc_tree_present(net) == 0) {
        zwp_net_summary_t summary{};
        // Once a tree is there, a failed summary read fails the whole message, and the partly
        // filled record is deleted.
        if (!ops->summary_get || ops->summary_get(net, &summary) != 0) {
            ZWS_LOG_ERROR("zwnet_get_desc() failed");
            delete made;
            return 22;
        }
        made->summary = summary;
        made->is_initialized = 1;
    }
    *results = made;
    return 0;
}

// Ignores the network and arguments, so it answers also while no network runs.
int version_call(zwp_net_t *, void *, void **results)
{
    auto *made = zwp_record_new<version_results>();
    if (!made)
        return 22;
    zwnet_version(&made->version.major, &made->version.minor);
    *results = made;
    return 0;
}

// ---------------------------------------------------------------------------
// network_exit: the network list stops and frees the network.
// ---------------------------------------------------------------------------

int exit_call(zwp_net_t *net, void *, void **)
{
    // Turns the network's 8-byte id into the same dashed hex text as the summary, 24 bytes with
    // the null.
    if (!net)
        return 22;
    const uint8_t *id = zwp_net_id_get(net);
    char id_text[24];
    std::snprintf(id_text, sizeof id_text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3],
                  id[4], id[5], id[6], id[7]);
    // The stop waits for every reference, this request's own included.
    zwp_net_unref(net);
    // The message's result is the stop's result.
    return zwp_net_owner_stop(net, id_text);
}

// ---------------------------------------------------------------------------
// network_info_get
// ---------------------------------------------------------------------------

struct info_results {
    // The descriptor tree's update time, read just after the info so the pair belongs together.
    zwu_time_t utime = 0;
    zwp_net_info_t info{};
};

int info_call(zwp_net_t *net, void *, void **results)
{
    // A failed allocation is logged and fails the message before the network is touched.
    auto *made = new (std::nothrow) info_results{};
    if (!made) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    // On failure the record is deleted here, so the caller gets no results to free.
    if (zwp_net_info_get(net, &made->info) != 0) {
        ZWS_LOG_ERROR("zwnet_get_desc() failed");
        delete made;
        return 22;
    }
    made->utime = zwp_net_tree_utime_get(net);
    *results = made;
    return 0;
}

// utime and home_id are widened to int64_t. The controller fields are written as the info struct
// holds them.
constexpr zw_avro_row<info_results> info_rows[] = {
    zw_avro_value<info_results, [](const info_results &r) { return int64_t(r.utime); }>("utime"),
    zw_avro_value<info_results, [](const info_results &r) { return int64_t{r.info.home_id}; }>("home_id"),
    zw_avro_value<info_results, [](const info_results &r) { return r.info.ctl_id; }>("controller_node_id"),
    zw_avro_value<info_results, [](const info_results &r) { return r.info.ctl_role; }>("controller_role"),
    zw_avro_value<info_results, [](const info_results &r) { return r.info.ctl_cap; }>("controller_capability"),
    zw_avro_value<info_results, [](const info_results &r) { return r.info.zw_role; }>("controller_zwave_role"),
};

// ---------------------------------------------------------------------------
// network_node_list_get
// ---------------------------------------------------------------------------

struct node_list_results {
    std::vector<zwp_desc_node_item_t> nodes;
    // Releases the node items through zwp_desc_node_list_release whenever the record is deleted,
    // including on the failure path below.
    ~node_list_results() { zwp_desc_node_list_release(&nodes); }
};

int node_list_call(zwp_net_t *net, void *, void **results)
{
    auto *made = new (std::nothrow) node_list_results{};
    if (!made) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    // The node list is taken from the current descriptor tree. The caller holds the descriptor
    // lock with a tree, since the message has flag 1.
    if (zwp_desc_node_list_get(zwp_net_desc_tree_get(net), &made->nodes) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

using node_item = zwp_desc_node_item_t;

// A plain field of the node's descriptor.
template <auto Member> constexpr zw_avro_row<node_item> node_field(const char *name)
{
    // Reads one member of the item's node descriptor through a pointer-to-member, so each row
    // names only the member and the Avro field.
    return zw_avro_value<node_item, [](const node_item &i) { return i.node.*Member; }>(name);
}

// The two fields of a firmware target's version, or of the hardware's,
// with the line that names the pair when one of them cannot be set.
int int_pair_write(avro_value_t *record, const char *first, int32_t a, const char *second, int32_t b,
                   const char *text)
{
    // The second field is tried only when the first was set. Either failure makes the pair fail
    // under the one error text.
    const bool set = zw_avro_field_set_int(record, first, a) == 0 && zw_avro_field_set_int(record, second, b) == 0;
    return zw_avro_rows_check(set ? 0 : -1, text);
}

int ext_ver_write(avro_value_t *node, const node_item &item, const zw_avro_row<node_item> &)
{
    // A null ext_ver means the node has no external version data. The record then says only
    // is_external_supported 0.
    const ext_ver_t *ext = item.state.ext_ver;
    avro_value_t record;
    if (zw_avro_rows_field(node, "external_version_info", nullptr, &record) != 0)
        return 22;
    if (!ext)
        return zw_avro_field_set_int(&record, "is_external_supported", 0) == 0 ? 0 : 22;
    if (int_pair_write(&record, "is_external_supported", 1, "hardware_version", ext->hw_ver,
                       "Failed to set the field 'number_of_targets': %s") != 0)
        return 22;
    // With no firmware targets the array field is left untouched.
    if (ext->fw_cnt == 0)
        return 0;
    avro_value_t array;
    if (zw_avro_rows_field(&record, "target_version_info_array", nullptr, &array) != 0)
        return 22;
    // i and fw_cnt are both uint8_t, and i < fw_cnt keeps i at most 254, so the counter never
    // wraps.
    for (uint8_t i = 0; i < ext->fw_cnt; i++) {
        avro_value_t element;
        // Each 16-bit firmware version is split into its high byte and low byte. For example,
        // 0x0312 writes version 3 and sub_version 18.
        if (zw_avro_rows_append(&array, "Failed to append firmware_target_element : %s", &element) != 0 ||
            int_pair_write(&element, "version", ext->fw_ver[i] >> 8, "sub_version", ext->fw_ver[i] & 0xFF,
                           "Failed to set version and subversion fields:  %s") != 0)
            return 22;
    }
    return 0;
}

constexpr zw_avro_row<node_item> node_rows[] = {
    node_field<&zwnode_desc_t::nodeid>("id"),
    node_field<&zwnode_desc_t::propty>("property"),
    node_field<&zwnode_desc_t::vid>("vendor_id"),
    node_field<&zwnode_desc_t::pid>("product_id"),
    node_field<&zwnode_desc_t::type>("product_type"),
    node_field<&zwnode_desc_t::category>("category"),
    zw_avro_value<node_item, [](const node_item &i) { return i.state.alive; }>("alive"),
    zw_avro_value<node_item, [](const node_item &i) { return i.state.secure; }>("secure"),
    node_field<&zwnode_desc_t::lib_type>("zwave_library_type"),
    node_field<&zwnode_desc_t::proto_ver>("zwave_protocol_version"),
    node_field<&zwnode_desc_t::app_ver>("application_version"),
    node_field<&zwnode_desc_t::sensor>("FLiRS"),
    node_field<&zwnode_desc_t::sleep_cap>("sleep_capable"),
    zw_avro_value<node_item, [](const node_item &i) { return int64_t{i.node.wkup_intv}; }>("wake_up_interval"),
    node_field<&zwnode_desc_t::s2_keys_valid>("s2_keys_valid"),
    node_field<&zwnode_desc_t::s2_grnt_keys>("s2_grant_key"),
    // The descriptor's text may fill its array: the last byte is never text.
    zw_avro_value<node_item, [](const node_item &i) {
        // The array is zero-filled and gets all but the last descriptor byte. For a 17-byte field,
        // at most 16 text bytes go in and the last stays the terminator.
        std::array<char, sizeof i.node.s2_dsk> dsk{};
        std::memcpy(dsk.data(), i.node.s2_dsk, dsk.size() - 1);
        return dsk;
    }>("s2_dsk"),
    zw_avro_custom<node_item>("external_version_info", ext_ver_write),
};

// Each list element is written with node_rows, in list order.
constexpr zw_avro_row<node_list_results> node_list_rows[] = {
    zw_avro_nested<&node_list_results::nodes, node_rows>("node_list",
                                                         {.field = "Failed to get the field 'node_list': %s",
                                                          .element = "Failed to get the field 'node_list': %s"}),
};

// ---------------------------------------------------------------------------
// network_node_endpoint_list_get
// ---------------------------------------------------------------------------

struct ep_list_results {
    // Copies of every endpoint descriptor in the tree, taken by zwp_desc_all_ep_list_get.
    std::vector<zwep_desc_t> eps;
};

int ep_list_call(zwp_net_t *net, void *, void **results)
{
    auto *made = new (std::nothrow) ep_list_results{};
    if (!made) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    if (zwp_desc_all_ep_list_get(zwp_net_desc_tree_get(net), &made->eps) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

// The endpoint's node id goes into an inner record called node, written from the same endpoint
// descriptor.
constexpr zw_avro_row<zwep_desc_t> ep_node_rows[] = {
    zw_avro_field<&zwep_desc_t::nodeid>("id"),
};

constexpr zw_avro_row<zwep_desc_t> ep_rows[] = {
    zw_avro_field<&zwep_desc_t::epid>("id"),
    zw_avro_inner<zwep_desc_t, ep_node_rows>("node", {.field = "Failed to get the field 'node': %s"}),
};

constexpr zw_avro_row<ep_list_results> ep_list_rows[] = {
    zw_avro_nested<&ep_list_results::eps, ep_rows>("node_endpoint_list",
                                                   {.field = "Failed to get the field 'endpoint_list': %s",
                                                    .element = "Failed to append to 'endpoints_list': %s"}),
};

// ---------------------------------------------------------------------------
// network_operation_state_get
// ---------------------------------------------------------------------------

int op_state_call(zwp_net_t *net, void *, void **results)
{
    // After allocation the call does not fail. The operation state is copied as it is at this
    // moment.
    auto *made = new (std::nothrow) zwp_net_op_state_t{};
    if (!made) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    zwp_net_op_state_get(net, made);
    *results = made;
    return 0;
}

using op_state = zwp_net_op_state_t;

// Current and previous operation, with status and node progress, written as the state struct holds
// them.
constexpr zw_avro_row<op_state> op_state_rows[] = {
    zw_avro_field<&op_state::current>("current_operation"),
    zw_avro_field<&op_state::status>("current_operation_status"),
    zw_avro_field<&op_state::total_nodes>("current_operation_total_nodes"),
    zw_avro_field<&op_state::completed_nodes>("current_operation_completed_nodes"),
    zw_avro_field<&op_state::previous>("previous_operation"),
};

// Columns: name, argument reader, argument free, call, flag, result writer, result free. Flag 1
// requires a descriptor tree. Exit, operation state, summary and version use 0, and the last two
// also run without a network.
constexpr zwp_avi_message_networks info_messages[] = {
    {"network_exit", nullptr, nullptr, exit_call, 0, nullptr, nullptr},
    {"network_info_get", nullptr, nullptr, info_call, 1, zwp_avi_rows_writer<info_results, info_rows>, zwp_record_free<info_results>},
    {"network_node_list_get", nullptr, nullptr, node_list_call, 1, zwp_avi_rows_writer<node_list_results, node_list_rows>, zwp_record_free<node_list_results>},
    {"network_node_endpoint_list_get", nullptr, nullptr, ep_list_call, 1, zwp_avi_rows_writer<ep_list_results, ep_list_rows>,
     zwp_record_free<ep_list_results>},
    {"network_operation_state_get", nullptr, nullptr, op_state_call, 0, zwp_avi_rows_writer<zwp_net_op_state_t, op_state_rows>,
     zwp_record_free<zwp_net_op_state_t>},
    {"network_summary_get", nullptr, nullptr, summary_call, 0, zwp_avi_rows_writer<summary_results, summary_rows>, zwp_record_free<summary_results>},
    {"network_version_get", nullptr, nullptr, version_call, 0, zwp_avi_rows_writer<version_results, version_rows>, zwp_record_free<version_results>},
};

// The operation messages stand between the first four and the last three in
// the network list, so the table registers in two parts.
constexpr size_t info_head = 4;

// Registers entries first up to end, excluding end. It stops at the first failure, leaving the
// earlier entries registered.
int info_messages_register(zwu_array_list_t list, size_t first, size_t end)
{
    for (size_t i = first; i < end; i++) {
        if (zwp_avi_network_message_register(list, &info_messages[i]) != 0)
            return 22;
    }
    return 0;
}

} // namespace

int zwp_avi_networks_info_register(zwu_array_list_t list)
{
    // The first four: exit, info, node list and endpoint list.
    return info_messages_register(list, 0, info_head);
}

int zwp_avi_networks_state_register(zwu_array_list_t list)
{
    // The last three: operation state, summary and version.
    return info_messages_register(list, info_head, std::size(info_messages));
}
