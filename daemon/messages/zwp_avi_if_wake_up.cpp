/*
 * Serves the Wake Up messages: a get that asks the device for its wake-up settings and replies
 * with the one stored record, and a set that sends an interval and the node to notify. The report
 * callback is the only writer of that record, through report_store, and it touches the record's
 * kind on each call. A report fills the interval fields, while a call without one stamps only the
 * notification fields, so each half keeps its last values when the other is written.
 */
#include "daemon/messages/zwp_avi_if_wake_up.h"

#include "avi/zw_avro_rows.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_net.h"
#include "hcapi/include/zwif_mgmt.h"
#include "util/zwu_time.h"

#include <new>

namespace {

using namespace zwp_if;

// utime and the interval fields change only with a report; notification_utime and
// notification_node_id change only with a call that carries no report.
struct wake_up_record {
    uint64_t utime;
    uint32_t node_id;
    uint32_t current;
    uint32_t min;
    uint32_t max;
    uint32_t def;
    uint32_t step;
    uint64_t notification_utime;
    uint32_t notification_node_id;
};

struct wake_up_state : module_state<wake_up_state> {
    single<wake_up_record> wake_up;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

// The interval goes to the device in 3 bytes and the node in one: a value
// beyond either is refused, never cut down to another interval or another
// node.
constexpr check k_interval_range{0, 0xFFFFFF};
// 0 is k_no_node and names no node; any other accepted id must still be found in the network's
// tree by the set.
constexpr check k_node_range{0, 232};
constexpr uint32_t k_no_node = 0;

struct set_args {
    int32_t interval;
    int32_t node_id;
};

constexpr out_field<wake_up_record> k_reply[] = {
    {"utime", &wake_up_record::utime},
    {"nodeid", &wake_up_record::node_id},
    {"current_wake_up_interval", &wake_up_record::current},
    {"min_wake_up_interval", &wake_up_record::min},
    {"max_wake_up_interval", &wake_up_record::max},
    {"default_wake_up_interval", &wake_up_record::def},
    {"wake_up_interval_step", &wake_up_record::step},
    {"notification_utime", &wake_up_record::notification_utime},
    {"notification_nodeid", &wake_up_record::notification_node_id},
};

// `interval_seconds`, and the node to notify as the `id` of the record
// `node`.
int set_argument(avro_value_t *parameter, void **arguments)
{
    int32_t interval = 0, node_id = 0;
    avro_value_t node;
    // Every read and check passes before anything is allocated, so a failure here has nothing to
    // free. An interval of 0x1000000 or a node id of 233 is refused with 22.
    if (arg_int(parameter, "interval_seconds", &interval) != 0 ||
        zw_avro_rows_field(parameter, "node", nullptr, &node) != 0 || arg_int(&node, "id", &node_id) != 0 ||
        arg_check(interval, k_interval_range, "Invalid interval: %d") != 0 ||
        arg_check(node_id, k_node_range, "Invalid node id: %d") != 0)
        return 22;
    auto *args = new (std::nothrow) set_args{interval, node_id};
    if (!args) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *arguments = args;
    return 0;
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int wake_up_get(const zwif_desc_t *intf, void *) { return zwif_wakeup_get(intf, zwp_avi_interfaces_wake_up_report_cb); }

// The node to notify must be one the network has (or none). The call slot
// runs under the descriptor lock, so the tree can be read.
int wake_up_set(const zwif_desc_t *intf, void *a, uint32_t *status)
{
    const set_args &args = args_of<set_args>(a);
    uint8_t node_id = k_no_node;
    // A named node is looked up rather than passed through: no network context, or no node with
    // that id, fails the request before anything is sent.
    if (args.node_id != static_cast<int32_t>(k_no_node)) {
        auto *net = static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf));
        const zwnode_desc_t *node = nullptr;
        if (!net || zwp_desc_node_find(zwp_net_desc_tree_get(net), static_cast<uint32_t>(args.node_id), &node) != 0)
            return 22;
        node_id = node->nodeid;
    }
    *status = static_cast<uint32_t>(zwif_wakeup_set(intf, static_cast<uint32_t>(args.interval), node_id));
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// No setup: each get hands the library its callback.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<wake_up_state>(
        single_get<wake_up_state, &wake_up_state::wake_up, wake_up_get, k_reply>("interface_wake_up_get", 0x84), true),
    descriptor<wake_up_state>({.name = "interface_wake_up_set",
                               .command_class = 0x84,
                               .arguments = reader<set_argument, args_free<set_args>>,
                               .hcapi_call = wake_up_set},
                              false),
};

} // namespace

int zwp_avi_interfaces_wake_up_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_wake_up_report_cb(zwif_desc_t *intf, const zwif_wakeup_t *wkup)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    // A call without a report records this node as the one whose notification came.
    const uint8_t own_node = intf->nodeid;
    report_store<wake_up_state>(intf, [&](wake_up_state &state) {
        wake_up_record &r = state.wake_up.record;
        // Touched before the branch, so a bare notification marks the record as written just as a
        // report does.
        state.wake_up.kind.touch();
        if (!wkup) {
            r.notification_utime = now;
            r.notification_node_id = own_node;
            return;
        }
        // This utime dates only the interval fields; the notification fields keep what the last
        // notification left.
        r.utime = now;
        r.node_id = wkup->node_id;
        r.current = wkup->cur;
        r.min = wkup->min;
        r.max = wkup->max;
        r.def = wkup->def;
        r.step = wkup->interval_step;
    });
}
