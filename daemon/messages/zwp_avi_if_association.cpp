/*
 * Serves the Association and Multi Channel Association messages from one per-interface state, and
 * Association Group Info from a separate one. Group, groupings and active-group answers come back
 * through library callbacks that store them under the state's lock. A group get and a set first
 * check the group against the count the library or a stored groupings report gives, then call the
 * library. A set builds its member entries, removes them as they are, or adds them only after each
 * one is found in the network's endpoint tree. Group info is never sent for: info_call copies the
 * library's cache into its state and info_take turns it into a reply with class and command names.
 */
#include "daemon/messages/zwp_avi_if_association.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_net.h"
#include "daemon/zwp_text.h"
#include "hcapi/include/zwif_call.h"
#include "util/zwu_time.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

using member_list = std::vector<zwif_assoc_ent_t>;

// One per grouping identifier, replaced whole by each report of that group.
struct group_entry {
    uint64_t utime;
    uint8_t group;
    uint8_t max_nodes;
    member_list members;
};

struct groupings_record {
    uint64_t utime;
    uint8_t groupings;
};

struct specific_record {
    uint64_t utime;
    uint8_t group;
};

// One entry per grouping identifier, and a device has at most 255 groups.
constexpr size_t k_groups_max = 256;

struct assoc_state : module_state<assoc_state> {
    // Keyed by grouping identifier; group_matches chooses the entries a passive get lists.
    keyed<uint8_t, group_entry, k_groups_max> groups;
    single<groupings_record> groupings;
    single<specific_record> specific;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

// -1: every group, which only a passive get may ask for.
constexpr int32_t k_any_group = -1;

// group holds -1 when the request names no group.
struct get_args {
    int32_t group;
};
constexpr arg_field<get_args> k_get_fields[] = {
    {"grouping_identifier", &get_args::group, check::u8_absent, "Invalid grouping identifier: %d"}};

// The action range is 0 to 1; any value other than 1 is handled as an add.
constexpr int32_t k_action_remove = 1;

// What a set may name: groups from 1, nodes of a network (1 to 232) and
// endpoints the frame's 7 bits hold. Anything else would reach the device
// as some other group or member. The member list is refused for its size
// before any member is read.
struct member_node {
    uint8_t id;
};
struct member_arg {
    member_node node;
    uint8_t ep;
};
constexpr zw_avro_row<member_node> k_member_node_rows[] = {
    zw_avro_checked<&member_node::id>("id", {.min = 1, .max = 232, .range = "Invalid node id: %d"})};
constexpr zw_avro_row<member_arg> k_member_rows[] = {
    zw_avro_nested<&member_arg::node, k_member_node_rows>("node"),
    zw_avro_checked<&member_arg::ep>("id", {.min = 0, .max = 127, .range = "Invalid endpoint id: %d"}),
};

struct set_args {
    int32_t action;
    int32_t group;
    std::vector<member_arg> members;
};
constexpr zw_avro_row<set_args> k_set_rows[] = {
    zw_avro_checked<&set_args::action>(
        "action", {.min = 0, .max = k_action_remove, .range = "Invalid association set action: Add or Remove"}),
    zw_avro_checked<&set_args::group>("grouping_identifier",
                                      {.min = 1, .max = 255, .range = "Invalid grouping identifier: %d"}),
    zw_avro_capped<&set_args::members, k_member_rows>("endpoints_list",
                                                      {.max = static_cast<int32_t>(zwp_avi_association_members_max),
                                                       .range = "Too many endpoints in the list: %zu",
                                                       .field = "Failed to get endpoints list size"}),
};

// A member's network is the interface's own, which the request already
// names; the field is left empty.
const char *no_network(const zwif_assoc_ent_t &) { return ""; }
constexpr zw_avro_row<zwif_assoc_ent_t> k_network_rows[] = {zw_avro_value<zwif_assoc_ent_t, no_network>("id")};
constexpr zw_avro_row<zwif_assoc_ent_t> k_node_rows[] = {
    zw_avro_inner<zwif_assoc_ent_t, k_network_rows>("network"),
    zw_avro_field<&zwif_assoc_ent_t::node_id>("id"),
};
constexpr zw_avro_row<zwif_assoc_ent_t> k_endpoint_rows[] = {
    zw_avro_inner<zwif_assoc_ent_t, k_node_rows>("node"),
    zw_avro_field<&zwif_assoc_ent_t::ep_id>("id"),
};
constexpr zw_avro_row<group_entry> k_group_rows[] = {
    zw_avro_field<&group_entry::utime>("utime"),
    zw_avro_field<&group_entry::group>("grouping_identifier"),
    zw_avro_field<&group_entry::max_nodes>("max_nodes_supported"),
    zw_avro_nested<&group_entry::members, k_endpoint_rows>("endpoints_list",
                                                          {.element = "Failed to append to 'endpoints_list': %s"}),
};
using group_list = entry_list<group_entry>;
constexpr zw_avro_row<group_list> k_group_list[] = {
    zw_avro_nested<&group_list::items, k_group_rows>("association_value_list", {.element = k_append_error})};

constexpr zw_avro_row<groupings_record> k_groupings_reply[] = {
    zw_avro_field<&groupings_record::utime>("utime"),
    zw_avro_field<&groupings_record::groupings>("supported_groupings")};
constexpr zw_avro_row<specific_record> k_specific_reply[] = {zw_avro_field<&specific_record::utime>("utime"),
                                                             zw_avro_field<&specific_record::group>("group")};

bool any_group(const get_args &args) { return args.group == k_any_group; }
// Example: group -1 matches every key; group 3 matches only key 3.
bool group_matches(const get_args &args, uint8_t key) { return any_group(args) || key == args.group; }

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

// The members are copied before the state's lock is taken, so that a failed
// allocation drops the report without touching the state.
void group_cb(zwif_desc_t *intf, uint8_t grp, uint8_t max_node, uint16_t cnt, const zwif_assoc_ent_t *ents)
{
    // A null ents array leaves the list empty whatever cnt says.
    member_list members;
    if (ents) {
        try {
            members.assign(ents, ents + cnt);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return;
        }
    }
    report_store<assoc_state>(intf, [&](assoc_state &state) {
        // When reported() gives no entry, nothing is stored.
        if (group_entry *entry = state.groups.reported(grp))
            *entry = {zwu_time_now(), grp, max_node, std::move(members)};
    });
}

void groupings_cb(zwif_desc_t *intf, uint8_t max_grp, int valid)
{
    report_store<assoc_state>(intf, [&](assoc_state &state) {
        // The kind is touched even for an invalid report; the record changes only when it is
        // valid.
        state.groupings.kind.touch();
        if (valid)
            state.groupings.record = {zwu_time_now(), max_grp};
    });
}

void specific_cb(zwif_desc_t *intf, uint8_t grp)
{
    report_store<assoc_state>(intf, [&](assoc_state &state) {
        state.specific.kind.touch();
        // This report carries no valid flag, so each one replaces the record.
        state.specific.record = {zwu_time_now(), grp};
    });
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

uint8_t group_of(void *arguments) { return static_cast<uint8_t>(args_of<get_args>(arguments).group); }

// group_call has refused -1 before this runs, so the cast always gets a real group.
int group_get(const zwif_desc_t *intf, void *a) { return zwif_group_get(intf, group_of(a), group_cb); }
int groupings_get(const zwif_desc_t *intf, void *) { return zwif_group_sup_get(intf, groupings_cb, 0); }
int specific_get(const zwif_desc_t *intf, void *) { return zwif_group_actv_get(intf, specific_cb); }

// A group beyond the count the node reported does not exist there: the
// library knows the count from the interview (or its saved network), a
// groupings get through here may have told it since. 0, or 22 refused.
int group_known_chk(const zwif_desc_t *intf, int32_t group)
{
    // The library's cached count is read before the lock is taken, so the lock is not held around
    // the library call.
    uint8_t known = 0;
    const bool library_knows = zwif_group_sup_cache_get(intf, &known) == 0;
    locked<assoc_state> state(intf, assoc_state::state_error);
    if (!state)
        return 22;
    // With no library count, a stored groupings report decides (utime is nonzero once one is
    // stored); with neither, 255 lets every group through.
    if (!library_knows)
        known = state->groupings.record.utime != 0 ? state->groupings.record.groupings : UINT8_MAX;
    // Example: a known count of 4 refuses group 5 and lets groups 1 to 4 through.
    if (group > known) {
        ZWS_LOG_ERROR("Invalid grouping identifier: %d", group);
        return 22;
    }
    return 0;
}

// A get names the one group it asks the device for, one the node has.
int group_call(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    const get_args &args = args_of<get_args>(arguments);
    // -1 is for passive gets only; a live get must name one group.
    if (any_group(args)) {
        ZWS_LOG_ERROR("Missing one or more required arguments");
        return 22;
    }
    if (const int rc = group_known_chk(intf, args.group); rc != 0)
        return rc;
    return get_call<assoc_state, group_get>(intf, arguments, status);
}

// Members to add must be endpoints the network has: the library needs their
// descriptors (their classes decide the frame), and a member it does not
// know is refused here before anything is sent. The call slot runs under
// the descriptor lock, so the tree can be read.
int set_call_members(const zwif_desc_t *intf, void *a, uint32_t *status)
{
    // The members are turned into library entries first, so a failed allocation refuses the
    // request before anything is checked or sent.
    auto &args = *args_at<set_args>(a);
    const auto group = static_cast<uint8_t>(args.group);
    // The library takes the count as a uint8_t.
    const auto count = static_cast<uint8_t>(args.members.size());
    std::vector<zwif_assoc_ent_t> entries;
    try {
        for (const member_arg &m : args.members)
            entries.push_back({m.node.id, m.ep});
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    // The group is checked against the known count for both add and remove.
    if (const int rc = group_known_chk(intf, args.group); rc != 0)
        return rc;
    // A remove sends the entries as they are, without looking them up; an empty list goes out with
    // a count of 0.
    if (args.action == k_action_remove) {
        *status = static_cast<uint32_t>(zwif_group_del(intf, group, entries.data(), count));
        return 0;
    }
    // An add with no members is answered with ZW_ERR_VALUE as its status and never sent; returning
    // 0 hands that status on as the result.
    if (args.members.empty()) {
        *status = static_cast<uint32_t>(ZW_ERR_VALUE);
        return 0;
    }
    // Without a network context the root stays null, and every member is refused below.
    auto *net = static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf));
    const zwp_desc_root_t *root = net ? zwp_net_desc_tree_get(net) : nullptr;
    std::vector<zwep_desc_t> members;
    try {
        members.reserve(args.members.size());
        for (const zwif_assoc_ent_t &m : entries) {
            const zwep_desc_t *ep = nullptr;
            // One unknown member refuses the whole set, and nothing is sent.
            if (!root || zwp_desc_ep_find(root, m.node_id, m.ep_id, &ep) != 0 || !ep) {
                ZWS_LOG_ERROR("Failed to find endpoint %u of node %u", m.ep_id, m.node_id);
                return 22;
            }
            // The descriptor is copied, so the list that goes to the library is held here.
            members.push_back(*ep);
        }
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *status = static_cast<uint32_t>(zwif_group_add(intf, group, members.data(), count));
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------


// Both classes take the same messages on the same state: the second row set
// makes the tree give Multi Channel Association interfaces their state too.
template <uint64_t Class> constexpr std::array<zwp_avi_message_interfaces, 4> association_rows()
{
    // Class sets the command class of all four rows, so the Association and Multi Channel
    // Association rows differ only in it.
    return {
        descriptor<assoc_state>(keyed_list_get<assoc_state, &assoc_state::groups, get_args, k_get_fields,
                                               no_key<get_args>, group_matches, group_call, k_group_list>(
                                    "interface_association_get", Class),
                                true),
        descriptor<assoc_state>({.name = "interface_association_set",
                                 .command_class = Class,
                                 .arguments = args_slots<set_args, k_set_rows>(),
                                 .hcapi_call = set_call_members},
                                false),
        descriptor<assoc_state>(
            single_get<assoc_state, &assoc_state::groupings, groupings_get, k_groupings_reply>(
                "interface_association_groupings_get", Class),
            false),
        descriptor<assoc_state>(single_get<assoc_state, &assoc_state::specific, specific_get, k_specific_reply>(
                                    "interface_association_specific_group_get", Class),
                                false),
    };
}

// Association (0x85) and Multi Channel Association (0x8E) rows, registered in that order by
// zwp_avi_interfaces_association_init.
constexpr auto k_association = association_rows<0x85>();
constexpr auto k_multi_channel = association_rows<0x8E>();

// ---------------------------------------------------------------------------
// Association group info
// ---------------------------------------------------------------------------

struct info_free {
    // Lets info_ptr release group info through the library's own free function.
    void operator()(zwif_grp_info_t *info) const { zwif_group_info_free(info); }
};
using info_ptr = std::unique_ptr<zwif_grp_info_t, info_free>;

struct agi_state : module_state<agi_state> {
    // Holds the last copy info_call got; each new copy frees the one before it.
    info_ptr info;
};

struct command_names {
    std::string cls;
    std::string cmd;
};
struct group_info {
    int32_t group;
    int32_t profile;
    int32_t event_code;
    std::string name;
    std::vector<command_names> commands;
};
struct info_record {
    int32_t dynamic;
    int32_t group_count;
    std::vector<group_info> groups;
};

constexpr zw_avro_row<command_names> k_command_rows[] = {zw_avro_field<&command_names::cls>("command_class_name"),
                                                         zw_avro_field<&command_names::cmd>("command_name")};
constexpr zw_avro_row<group_info> k_group_info_rows[] = {
    zw_avro_field<&group_info::group>("grouping_identifier"),
    zw_avro_field<&group_info::profile>("profile"),
    zw_avro_field<&group_info::event_code>("event_code"),
    zw_avro_field<&group_info::name>("name"),
    zw_avro_nested<&group_info::commands, k_command_rows>("command_list",
                                                         {.element = "Failed to append to 'command_list': %s"}),
};
constexpr zw_avro_row<info_record> k_info_reply[] = {
    zw_avro_field<&info_record::dynamic>("dynamic_info"),
    zw_avro_field<&info_record::group_count>("group_count"),
    zw_avro_nested<&info_record::groups, k_group_info_rows>("association_grp_info_list", {.element = k_append_error}),
};

// Nothing is sent: the copy of the library's cache is the answer, and the
// status 1 tells the dispatcher not to wait for a transmission or a report.
int info_call(const zwif_desc_t *intf, void *, uint32_t *status)
{
    // The state is checked before the library is asked, so a missing state makes no copy that
    // would need freeing.
    if (!state_of<agi_state>(intf, agi_state::state_error))
        return 22;
    zwif_grp_info_t *copy = nullptr;
    const int got = zwif_group_info_get(intf, &copy);
    // On failure the copy, which may still be null, is freed and the library's code goes on as the
    // status with a return of 0.
    if (got != 0) {
        zwif_group_info_free(copy);
        *status = static_cast<uint32_t>(got);
        return 0;
    }
    // The lock is taken only after the library call; if the state is then lost, the copy is freed
    // here.
    locked<agi_state> state(intf, agi_state::state_error);
    if (!state) {
        zwif_group_info_free(copy);
        return 22;
    }
    state->info.reset(copy);
    *status = 1;
    return 0;
}

// Group commands are named as the classes are named today (version 2 on).
constexpr uint8_t k_names_version = 2;

info_record info_take(const agi_state &state, void *)
{
    info_record out{};
    const zwif_grp_info_t *info = state.info.get();
    // Before any info_call has succeeded the reply is all zeros with no groups.
    if (!info)
        return out;
    out.dynamic = static_cast<int32_t>(info->dynamic);
    out.group_count = info->grp_cnt;
    // A null group array is skipped, and so are null group records.
    for (uint16_t k = 0; info->grps && k < info->grp_cnt; k++) {
        const zwif_grp_rec_t *g = info->grps[k];
        if (!g)
            continue;
        // strnlen bounds the name by its array, so a name that fills the array without a
        // terminator is still read safely.
        group_info entry{g->grp_num, g->profile, g->evt_code, std::string(g->name, strnlen(g->name, sizeof g->name)),
                         {}};
        // Each command gets its class name, using the version 2 names, and its command name.
        for (uint8_t c = 0; g->cmds && c < g->cmd_cnt; c++)
            entry.commands.push_back(
                {zwp_cc_name_get(g->cmds[c].cls, k_names_version), zwp_cmd_name_get(g->cmds[c].cls, g->cmds[c].cmd)});
        out.groups.push_back(std::move(entry));
    }
    return out;
}

// A single row under class 0x59, with no argument reader and no report wait.
constexpr zwp_avi_message_interfaces k_info_messages[] = {
    descriptor<agi_state>({.name = "interface_association_grp_info_get",
                           .command_class = 0x59,
                           .hcapi_call = info_call,
                           .result_get = result_get<agi_state, info_record, info_take>,
                           .result_handler = result_handler<info_record, k_info_reply>,
                           .result_free = result_free<info_record>},
                          true),
};

} // namespace

int zwp_avi_interfaces_association_init(zwu_array_list_t list)
{
    // The Multi Channel rows are registered only if the Association rows went in; either failure
    // gives 22.
    if (messages_register(list, k_association) != 0)
        return 22;
    return messages_register(list, k_multi_channel);
}

int zwp_avi_interfaces_association_grp_info_init(zwu_array_list_t list)
{
    // Registers the one group info message on its own.
    return messages_register(list, k_info_messages);
}
