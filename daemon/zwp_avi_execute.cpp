/*
 * Runs a parsed AVI request and returns 0 on success or 22 on any failure. Root requests get the
 * whole network list. Leveled requests, and IFTTT requests at network or interface level, go
 * through network_path_execute. It pins the id to the one fixed network, gets a reference to it,
 * runs the level handler and then drops the reference. Node, endpoint and interface handlers hold
 * the descriptor lock through desc_lock_guard while they look up and use descriptors. They find
 * the interface again after any step that may give the lock up. Interface requests may send a
 * host-controller call, wait for its transmit status, and then wait for a device report before
 * reading the result.
 */
#include "daemon/zwp_avi_execute.h"

#include "daemon/zwp_avi_request.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net_list.h"
#include "daemon/zwp_net_ops.h"
#include "daemon/zwp_text.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

// Messages that answer also while no network runs.
constexpr const char *served_without_network[] = {"network_summary_get", "network_version_get"};

// The name must match an entry exactly with strcmp. A longer name, a prefix or another case does
// not count.
bool is_served_without_network(const char *name)
{
    for (const char *served : served_without_network) {
        if (std::strcmp(name, served) == 0)
            return true;
    }
    return false;
}

// network_exit is handled apart in two places: it runs without the descriptor lock, and the caller
// does not drop its network reference.
bool is_network_exit(const char *name) { return std::strcmp(name, "network_exit") == 0; }

// Holds the network's descriptor lock for a scope.
class desc_lock_guard {
public:
    // With need_tree the lock is taken only while the network has a tree.
    desc_lock_guard(zwp_net_t *net, bool need_tree)
    {
        // The guard records net_ only when the chosen lock call returned 0, so the destructor
        // unlocks only what was really locked. A null net, a missing lock or unlock op, or a
        // failed lock all leave held() false.
        const zwp_net_ops_t *ops = zwp_net_ops_get();
        int (*lock)(zwp_net_t *) = need_tree ? ops->desc_lock : ops->desc_lock_any;
        if (net && lock && ops->desc_unlock && lock(net) == 0)
            net_ = net;
    }
    ~desc_lock_guard()
    {
        if (net_)
            zwp_net_ops_get()->desc_unlock(net_);
    }
    desc_lock_guard(const desc_lock_guard &) = delete;
    desc_lock_guard &operator=(const desc_lock_guard &) = delete;
    bool held() const { return net_ != nullptr; }

private:
    // Null means the lock is not held, and the destructor then does nothing.
    zwp_net_t *net_ = nullptr;
};

// Root messages receive the network list instead of one network. result_free is set before the
// call, so it is in place whatever the call returns. A message without a root call succeeds with
// no results.
int root_execute(zwp_net_list_t *net_list, zwp_avi_request_t *request)
{
    const zwp_avi_message *message = request->root;
    request->result_free = message->result_free;
    if (message->call.root &&
        message->call.root(net_list, request->user, request->arguments, &request->results, message) != 0)
        return 22;
    return 0;
}

int network_level_execute(zwp_avi_request_t *request, zwp_net_t *net)
{
    const zwp_avi_message_networks *message = request->network;
    request->result_free = message->result_free;
    // Reset first, so every early or failing return reports a tree time of 0.
    request->utime = 0;
    // network_exit, or a missing network, skips the lock and gives the call net as it is, which
    // may be null. Only summary and version reach here without a network. A message with no call
    // succeeds.
    if (is_network_exit(request->name) || !net)
        return !message->call || message->call(net, request->arguments, &request->results) == 0 ? 0 : 22;
    // A message with flag 1 needs a descriptor tree, so it takes desc_lock. Any other flag takes
    // desc_lock_any.
    desc_lock_guard guard(net, message->flag == 1);
    if (!guard.held())
        return 22;
    if (message->call && message->call(net, request->arguments, &request->results) != 0)
        return 22;
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    // The guard still holds the lock here, so the tree time belongs to the same tree the call just
    // read.
    request->utime = ops->tree_utime ? ops->tree_utime(net) : 0;
    return 0;
}

int node_level_execute(zwp_avi_request_t *request, zwp_net_t *net)
{
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    desc_lock_guard guard(net, true);
    const zwnode_desc_t *node = nullptr;
    // The node is looked up under the lock. The descriptor pointer it yields is used only while
    // the guard lives.
    if (!guard.held() || !ops->node_find || ops->node_find(net, request->ids[ZWP_AVI_LEVEL_NODE], &node) != 0)
        return 22;
    // result_free is set only after the node was found. An earlier failure leaves it as it was.
    request->result_free = request->node->result_free;
    if (request->node->call.node && request->node->call.node(node, request->arguments, &request->results) != 0)
        return 22;
    return 0;
}

int endpoint_level_execute(zwp_avi_request_t *request, zwp_net_t *net)
{
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    desc_lock_guard guard(net, true);
    const zwep_desc_t *ep = nullptr;
    // An endpoint is found by the pair of the node id and the endpoint id from the request's id
    // array.
    if (!guard.held() || !ops->ep_find ||
        ops->ep_find(net, request->ids[ZWP_AVI_LEVEL_NODE], request->ids[ZWP_AVI_LEVEL_ENDPOINT], &ep) != 0)
        return 22;
    request->result_free = request->endpoint->result_free;
    if (request->endpoint->call && request->endpoint->call(ep, request->arguments, &request->results) != 0)
        return 22;
    return 0;
}

// Returns 0 only when if_find exists and finds the interface by node, endpoint and interface id.
// The caller must hold the lock, and intf stays usable only while the lock is held.
int interface_find(const zwp_avi_request_t *request, zwp_net_t *net, const zwif_desc_t **intf)
{
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    return ops->if_find && ops->if_find(net, request->ids[ZWP_AVI_LEVEL_NODE], request->ids[ZWP_AVI_LEVEL_ENDPOINT],
                                        request->ids[ZWP_AVI_LEVEL_INTERFACE], intf) == 0
               ? 0
               : 22;
}

// The wait for the device's report after a get. The budget is one deadline
// on the monotonic clock: however often the condition variable is
// signalled before the awaited report is there, the wait as a whole never
// outlasts the configured time-out.
int report_wait(zwp_avi_request_t *request, zwp_net_t *net, uint32_t timeout_seconds, const zwif_desc_t **intf)
{
    const zwp_avi_message_interfaces *message = request->interface;
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    // Seconds become microseconds in 64 bits. For example, a 10 s time-out gives 10,000,000 µs.
    // The widening cast keeps large uint32 values from overflowing.
    const auto budget_total = std::chrono::microseconds(static_cast<int64_t>(timeout_seconds) * 1000000);
    const steady::time_point deadline = steady::now() + budget_total;
    // budget is the time passed to each single wait. The deadline bounds their sum.
    int64_t budget = budget_total.count();
    for (;;) {
        // A missing tree ends the wait with a failure, for instance after the network lost its
        // tree during the last wait.
        if (!ops->desc_tree_present || ops->desc_tree_present(net) != 0)
            return 22;
        // The tree may have changed while the lock was given up.
        if (interface_find(request, net, intf) != 0)
            return 22;
        if (!ops->report_seq || !ops->report_wait)
            return 22;
        // Taken before the check: a report stored after it moves the
        // sequence, and the wait below then ends at once.
        const uint64_t seq = ops->report_seq(net);
        // The message's own check returns 0 once the awaited report is in the state.
        if (message->report_wait(*intf, request->arguments) == 0)
            return 0;
        // Blocks until the report sequence moves past seq or the budget runs out. The lock is
        // given up meanwhile.
        const int waited = ops->report_wait(net, seq, budget);
        if (waited == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now());
            // Woken without the awaited report: the budget is recomputed from the fixed deadline
            // and clamped at 0. Example: a 10 s time-out, woken at 3.2 s, gives 6,800,000 µs for
            // the next wait.
            budget = left.count() > 0 ? left.count() : 0;
            continue;
        }
        // A time-out is no failure. The request is answered from whatever state is there. The
        // logged figure is the last wait's budget, not the total.
        if (waited == ZWU_COND_TIMEDOUT) {
            ZWS_LOG_INFORMATION("Timed out on waiting for report after %ld microseconds", static_cast<long>(budget));
            return 0;
        }
        return 22;
    }
}

// The host-controller call and the waits after it, under the descriptor
// lock (which the waits give up while they wait).
int interface_call(zwp_net_list_t *net_list, zwp_avi_request_t *request, zwp_net_t *net)
{
    const zwp_avi_message_interfaces *message = request->interface;
    const zwp_net_ops_t *ops = zwp_net_ops_get();
    const zwif_desc_t *intf = nullptr;
    // One guard spans the whole call, so the lock is held except while the ops themselves give it
    // up.
    desc_lock_guard guard(net, true);
    if (!guard.held() || interface_find(request, net, &intf) != 0)
        return 22;
    // Starts the transmit status for this call. Its turn to send may release the lock, as the
    // comment below says.
    if (!ops->tx_status_reset || ops->tx_status_reset(net) != 0)
        return 22;
    // Waiting for the turn to send gave up the lock, and a rebuild of the
    // tree meanwhile freed what was found: find the interface again.
    if (interface_find(request, net, &intf) != 0) {
        // Ends the transmit status started above, because no call follows.
        if (ops->tx_status_end)
            ops->tx_status_end(net);
        return 22;
    }
    uint32_t status = 0;
    // The call returns its own result and also sets status. Both are checked separately below.
    const int called = message->hcapi_call(intf, request->arguments, &status);
    // Only a successful call with status 0 goes on to tx_status_wait. Every other outcome ends the
    // transmit status here.
    if ((called != 0 || status != 0) && ops->tx_status_end)
        ops->tx_status_end(net);
    if (called != 0)
        return 22;
    // Status values above 2 are library errors and are turned into text by zwp_err_str. Values 1
    // and 2 pass on.
    if (status > 2)
        return ZWP_AVI_FAIL("HCAPI call for '%s' failed with '%s'", request->name_logged.c_str(),
                            zwp_err_str(static_cast<int>(status)));
    // Only status 0 waits for the transmit result. A nonzero transmit status fails the request
    // with its number in the text.
    if (status == 0) {
        uint8_t tx_status = 0;
        if (!ops->tx_status_wait || ops->tx_status_wait(net, &tx_status) != 0)
            return 22;
        if (tx_status != 0)
            return ZWP_AVI_FAIL("Transmit for '%s' failed with status %u", request->name_logged.c_str(),
                                static_cast<unsigned>(tx_status));
    }
    // Queued for a sleeping or busy node: answered at once from the state.
    if (status == 1 || !message->report_wait)
        return 0;
    // The time-out in seconds comes from the network list.
    return report_wait(request, net, zwp_net_list_report_wait_timeout_get(net_list), &intf);
}

int interface_level_execute(zwp_net_list_t *net_list, zwp_avi_request_t *request, zwp_net_t *net)
{
    const zwp_avi_message_interfaces *message = request->interface;
    request->result_free = message->result_free;
    if (!net)
        return 22;
    // Passive requests skip the host-controller call and only read the result from the current
    // state.
    if (!request->passive && message->hcapi_call && interface_call(net_list, request, net) != 0)
        return 22;
    if (!message->result_get)
        return 0;
    // The lock is taken anew after interface_call released it. The interface is found again
    // because the tree may have been rebuilt in between.
    desc_lock_guard guard(net, true);
    const zwif_desc_t *intf = nullptr;
    if (!guard.held() || interface_find(request, net, &intf) != 0)
        return 22;
    return message->result_get(intf, request->arguments, &request->results) == 0 ? 0 : 22;
}

// Node and endpoint handlers need a network. The network and interface handlers deal with a null
// network themselves.
int levels_execute(zwp_net_list_t *net_list, zwp_avi_request_t *request, zwp_net_t *net)
{
    switch (request->level) {
    case ZWP_AVI_LEVEL_NETWORK:
        return network_level_execute(request, net);
    case ZWP_AVI_LEVEL_NODE:
        return net ? node_level_execute(request, net) : 22;
    case ZWP_AVI_LEVEL_ENDPOINT:
        return net ? endpoint_level_execute(request, net) : 22;
    case ZWP_AVI_LEVEL_INTERFACE:
        return interface_level_execute(net_list, request, net);
    default:
        return 22;
    }
}

int network_path_execute(zwp_net_list_t *net_list, zwp_avi_request_t *request)
{
    // One network serves every request, whatever id the client named.
    char *fixed = static_cast<char *>(std::malloc(sizeof ZWP_NET_LIST_FIXED_ID_TEXT));
    if (!fixed)
        return ZWP_AVI_FAIL("Failed to allocate memory");
    std::memcpy(fixed, ZWP_NET_LIST_FIXED_ID_TEXT, sizeof ZWP_NET_LIST_FIXED_ID_TEXT);
    // The request owns network_id. The old id is freed and replaced with the malloc'd copy, so one
    // free releases either.
    std::free(request->network_id);
    request->network_id = fixed;

    zwp_net_t *net = nullptr;
    // When no network is connected, only network-level summary and version continue, with net
    // null.
    if (zwp_net_list_net_get(net_list, &net) != 0) {
        net = nullptr;
        ZWS_LOG_INFORMATION("Unable to find '%s' in the list of connected networks", request->network_id);
        if (!(request->level == ZWP_AVI_LEVEL_NETWORK && is_served_without_network(request->name)))
            return 22;
    }
    const int result = levels_execute(net_list, request, net);
    // network_exit hands its reference to the stop it starts.
    if (net && !is_network_exit(request->name)) {
        const zwp_net_ops_t *ops = zwp_net_ops_get();
        if (ops->unref)
            ops->unref(net);
    }
    return result;
}

} // namespace

// A null request or name fails at once. After that, dispatch goes by the request's kind.
int zwp_net_list_request_execute(zwp_net_list_t *net_list, zwp_avi_request_t *request)
{
    if (!request || !request->name)
        return 22;
    switch (request->kind) {
    case ZWP_AVI_KIND_ROOT:
        return request->root ? root_execute(net_list, request) : 22;
    case ZWP_AVI_KIND_LEVELED:
        return network_path_execute(net_list, request);
    // IFTTT requests at node or endpoint level succeed without any work.
    case ZWP_AVI_KIND_IFTTT:
        if (request->level == ZWP_AVI_LEVEL_NETWORK || request->level == ZWP_AVI_LEVEL_INTERFACE)
            return network_path_execute(net_list, request);
        return 0;
    default:
        return 22;
    }
}
