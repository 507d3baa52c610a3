/*
 * Runs one gateway network. zwp_net_start_async spawns a start thread that retries net_start after
 * growing pauses. Each attempt starts a status thread, initialises the library through the hooks,
 * waits for the status thread to end operation 1, binds the scene library and builds the
 * descriptor tree. The library's callbacks feed a bounded queue, which the status thread drains
 * into the operation fields and into tree rebuilds or node re-adds; node callbacks edit the tree
 * directly. Locks go init-state, then descriptor, then the op, report and transmit leaves;
 * zwp_net_stop ends the start thread, the library and the status thread, and zwp_net_free waits
 * for the last reference.
 */
#include "daemon/zwp_net.h"

#include "daemon/zwp_alloc.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net_ops.h"
#include "daemon/zwp_scene_hook.h"
#include "daemon/zwp_text.h"
#include "hcapi/include/zwif_call.h"
#include "hcapi/include/zwif.h"
#include "util/zwu_inet.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// One operation-status item, made by the pusher and freed by the thread.
struct op_item {
    uint8_t op;
    // When its high byte is not zero it carries a progress count, which the status thread reads;
    // otherwise it is an operation status.
    uint16_t status;
    // True when the library gave an info record and it was copied into info; info is read only
    // then.
    bool has_info;
    zwnet_op_info_t info;
};

// Capacity of the status queue: once 20 items wait, the library's callback blocks in
// zwu_queue_push until the status thread pops one.
constexpr unsigned op_queue_slots = 20;

// Guards the time-zone file path, so that zwp_net_time_zone_path_set can run while a start on
// another thread reads it.
std::mutex g_tz_path_lock;
std::string g_tz_path = "/etc/timezone";

// Returned by value, so the caller's c_str() stays valid after the lock is released.
std::string tz_path()
{
    std::lock_guard<std::mutex> guard(g_tz_path_lock);
    return g_tz_path;
}

} // namespace

// The network record. Its pool holds the queue, locks and condition made with the zwu_ calls, and
// they go when zwp_net_free destroys it; the C++ members go with the delete.
struct zwp_net_t {
    apr_pool_t *pool = nullptr;
    // Eight bytes, all zero unless zwp_net_create is given an id; they lead the persistent context
    // string.
    uint8_t id[8] = {};
    const zwp_net_config_t *config = nullptr;
    zwu_array_list_t if_messages = nullptr;
    zwp_desc_if_setup_fn if_setup = nullptr;

    zwu_mutex_t *init_lock = nullptr;
    zwu_cond_t *init_cond = nullptr;
    // Moves STOPPED -> INITIALISING (net_start) -> INITIALISED or STOPPED (status thread at the
    // end of operation 1) -> STOPPING -> STOPPED (status thread on the null item); read and
    // written under init_lock.
    uint32_t init_state = ZWP_NET_STOPPED;
    bool stop_requested = false; // under init_lock: the start gives up its wait

    apr_thread_t *start_thread = nullptr;
    // -1 while an attempt runs or after a stop, 0 after a start that ran, 22 after one that
    // failed; zwp_net_stop stops the library only when it is 0.
    std::atomic<int> start_result{-1};
    // Attempt counters for zwp_net_start_attempts_get; atomic so they can be read while the start
    // thread runs.
    std::atomic<unsigned> starts_begun{0};
    std::atomic<unsigned> starts_failed{0};
    // The pause between start attempts; the stop ends it.
    std::mutex pause_lock;
    std::condition_variable pause_cond;
    // Set by zwp_net_stop and never cleared here; start_pause and start_stopping report it.
    bool pause_end = false;
    zwp_retry_pause_t first_pause; // read at creation, with its test seam
    apr_queue_t *op_queue = nullptr;
    // The status thread of one start attempt, in a pool of its own that goes
    // with the thread, so that attempts that fail leave nothing behind.
    apr_pool_t *op_pool = nullptr;
    apr_thread_t *op_thread = nullptr;

    // Leaf lock: operation fields, Security 2 data, DSK copies, node slots.
    std::mutex op_lock;
    // The fields that zwp_net_op_state_get hands out.
    zwp_net_op_state_t op{};
    // While the call that zwp_net_op_begin made `begun_op` current for may
    // yet be refused: the fields as they would be without that begin.
    uint32_t begun_op = 0;
    zwp_net_op_state_t unbegun{};
    // The last node descriptors left by the node callback or by zwp_net_updated_node_set;
    // op_finished takes the matching one when its operation ends.
    zwnode_desc_t added{};
    zwnode_desc_t replaced{};
    zwnode_desc_t updated{};
    // -1 until an inclusion step arrives, then 0 after a key request and 1 after a DSK request;
    // the getters answer only for the kind kept last.
    int32_t s2_kind = -1;
    uint8_t s2_req_keys = 0;
    uint8_t s2_req_csa = 0;
    char s2_csa_pin[12] = {};
    uint8_t s2_pin_required = 0;
    std::string s2_dsk;
    std::string local_dsk;
    // Becomes 0 once a DSK came with an add-node status; zwp_net_prekit_dsk_get answers only then.
    int32_t prekit_kind = -1;
    char prekit_dsk[48] = {};

    zwp_net_wl_t *wl = nullptr;

    // The tree and every request.
    zwu_mutex_t *desc_lock = nullptr;
    // Null before the first build and between a clear and the next build; zwp_net_desc_lock
    // refuses while it is null.
    zwp_desc_root_t *tree = nullptr;

    // Leaf lock of the report sequence: report callbacks post it without
    // the descriptor lock, and waiting workers wait for it to move.
    std::mutex report_lock;
    std::condition_variable report_cond;
    // Only grows; a waiter compares it with the value it read before it released the descriptor
    // lock.
    uint64_t report_seq = 0;

    // Leaf lock of the transmit status: the library's callback writes it
    // without the descriptor lock, which a worker may hold while the
    // library waits for that very callback's thread.
    std::mutex tx_lock;
    std::condition_variable tx_cond;
    uint64_t tx_ticket = 0; // 0: no request waits
    // Numbers the tickets, so every ticket taken is non-zero and differs from the one before.
    uint64_t tx_next = 0;
    // -1 until the callback fills it for the current ticket.
    int32_t tx_status = -1;
    uint64_t tree_gen = 0;  // counts clears, so that a waiter sees one

    zwnet_init_t params{};
    zwp_gw_t gw{};
    // Library handle: set once zwnet_init succeeds and nulled by library_exit; atomic because
    // readers load it without the init-state lock.
    std::atomic<zwnet_p> hc{nullptr};
    std::string stor_dir;
    // Handed to zwp_hook_scene_init at each start and returned by zwp_net_time_zone_get; empty
    // before.
    char time_zone[256] = {};

    std::mutex ref_lock;
    std::condition_variable ref_zero;
    // Count of zwp_net_ref holders; zwp_net_free waits until it falls below 1.
    int32_t refs = 0;

    zwp_hook_table_t hooks;

    // The owner's stop call and its context, which zwp_net_owner_stop forwards to.
    zwp_net_owner_stop_t owner_stop = nullptr;
    void *owner_ctx = nullptr;
};

namespace {

// ---------------------------------------------------------------------------
// Operation fields (under op_lock)
// ---------------------------------------------------------------------------

// Every change of the operation fields goes through here: it is made to the
// fields, and to what they would be without an open begin, so that a refusal
// can put back exactly that.
template <typename Change>
void op_change_locked(zwp_net_t *net, Change change)
{
    change(net->op);
    // With no open begin only the live fields change; with one, the same change also reaches the
    // snapshot that zwp_net_op_restore would put back.
    if (net->begun_op)
        change(net->unbegun);
}

template <typename Change>
void op_change(zwp_net_t *net, Change change)
{
    std::lock_guard<std::mutex> guard(net->op_lock);
    op_change_locked(net, change);
}

// Makes `op` current with the old current kept as previous, and zeroes the status and node counts.
void op_state_current(zwp_net_op_state_t &s, uint32_t op)
{
    s.previous = s.current;
    s.current = op;
    s.status = 0;
    s.total_nodes = 0;
    s.completed_nodes = 0;
}

// Ends whatever is current: it moves to previous, with the given status and zeroed counts.
void op_end(zwp_net_t *net, int32_t status)
{
    op_change(net, [status](zwp_net_op_state_t &s) {
        s.previous = s.current;
        s.current = 0;
        s.status = status;
        s.total_nodes = 0;
        s.completed_nodes = 0;
    });
}

// The start's own end of operation 1: the status thread may have ended it
// already, and then only the final status is the start's to tell.
void init_op_end(zwp_net_t *net, int32_t status)
{
    op_change(net, [status](zwp_net_op_state_t &s) {
        // Left as it is when another operation has become current, so that only the final status
        // is written over it.
        if (s.current == ZWNET_OP_INITIALIZE) {
            s.previous = s.current;
            s.current = 0;
        }
        s.status = status;
        s.total_nodes = 0;
        s.completed_nodes = 0;
    });
}

// A start attempt makes operation 1 current.
void init_op_begin(zwp_net_t *net)
{
    // Unlike op_state_current, this keeps the node counts.
    op_change(net, [](zwp_net_op_state_t &s) {
        s.previous = s.current;
        s.current = ZWNET_OP_INITIALIZE;
        s.status = 0;
    });
}

uint32_t init_state_locked_get(zwp_net_t *net)
{
    zwu_mutex_guard guard(net->init_lock);
    return net->init_state;
}

// Pushes without holding a lock: a full queue blocks until the status
// thread, which takes the init-state lock, makes room.
int op_push(zwp_net_t *net, op_item *item) { return zwu_queue_push(net->op_queue, item); }

// Bumps the tree generation under the transmit lock, so that every transmit waiter, which compares
// generations, wakes and gives up.
void tx_tree_gone(zwp_net_t *net)
{
    {
        std::lock_guard<std::mutex> guard(net->tx_lock);
        net->tree_gen++;
    }
    net->tx_cond.notify_all();
}

void tree_clear_locked(zwp_net_t *net)
{
    // The report post wakes report waiters; transmit waiters are woken by tx_tree_gone once the
    // descriptor lock is released.
    zwp_desc_tree_free(net->tree);
    net->tree = nullptr;
    zwp_net_report_post(net);
}

// The new tree is built before the old one is touched: with no handle or a failed build the old
// tree stays and 22 is returned. The owner record passes this network as the interface context,
// along with its message descriptors and setup call.
int tree_build_locked(zwp_net_t *net)
{
    zwnet_p hc = net->hc.load();
    zwp_desc_owner_t owner{net, net->if_messages, net->if_setup, net->pool};
    zwp_desc_root_t *root = nullptr;
    if (!hc || zwp_desc_tree_build(&root, hc, &owner) != 0)
        return 22;
    zwp_desc_tree_free(net->tree);
    net->tree = root;
    zwp_net_report_post(net);
    return 0;
}

// Clears and builds again, with the init-state lock, only while the network
// is initialised.
void tree_rebuild(zwp_net_t *net)
{
    // The init-state lock is held over both steps, so a stop, which clears the tree under that
    // lock, cannot fall between the clear and the build.
    zwu_mutex_guard init(net->init_lock);
    if (!init.held() || net->init_state != ZWP_NET_INITIALISED)
        return;
    // Each call takes the descriptor lock on its own, so a reader may find no tree between the
    // two.
    zwp_net_desc_tree_clear(net);
    if (zwp_net_desc_tree_build_locked(net) != 0)
        ZWS_LOG_ERROR("Failed to rebuild descriptor container tree: %s", "Failed");
}

// Adds (or replaces) a node taken from a node slot, while initialised.
void tree_node_add(zwp_net_t *net, const zwnode_desc_t &node)
{
    // Lock order is init-state, then descriptor, the same as in the node callback.
    zwu_mutex_guard init(net->init_lock);
    if (!init.held() || net->init_state != ZWP_NET_INITIALISED)
        return;
    zwu_mutex_guard desc(net->desc_lock);
    if (!desc.held() || !net->tree)
        return;
    if (zwp_desc_tree_node_add(net->tree, &node) != 0)
        ZWS_LOG_ERROR("Failed to add node to descriptor container tree: %s", "Failed");
    // The node's entry was made again and the states of its interfaces that
    // are gone were freed: a worker waiting on one looks again at once.
    zwp_net_report_post(net);
}

// What follows the end (done or failed) of an operation.
void op_finished(zwp_net_t *net, uint8_t op, bool done)
{
    switch (op) {
    case ZWNET_OP_INITIALIZE: {
        zwu_mutex_guard init(net->init_lock);
        // Only while a start still waits for operation 1; an end that arrives in any other state
        // changes nothing.
        if (init.held() && net->init_state == ZWP_NET_INITIALISING) {
            if (!done)
                ZWS_LOG_ERROR("Failed to initialize network: %s", zwp_net_op_sts_str(ZWNET_OP_STS_FAILED));
            // The broadcast wakes net_start's wait.
            net->init_state = done ? ZWP_NET_INITIALISED : ZWP_NET_STOPPED;
            zwu_cond_broadcast(net->init_cond);
        }
        return;
    }
    case ZWNET_OP_ADD_NODE:
    case ZWNET_OP_RP_NODE: {
        if (!done)
            return;
        // Copied under the leaf op lock and used after it is released, because tree_node_add then
        // takes the init-state and descriptor locks, which must come first.
        zwnode_desc_t node;
        {
            std::lock_guard<std::mutex> guard(net->op_lock);
            node = op == ZWNET_OP_ADD_NODE ? net->added : net->replaced;
        }
        tree_node_add(net, node);
        return;
    }
    case ZWNET_OP_NODE_UPDATE: {
        // Taken whether the update ended done or failed.
        zwnode_desc_t node;
        {
            std::lock_guard<std::mutex> guard(net->op_lock);
            node = net->updated;
        }
        tree_node_add(net, node);
        return;
    }
    case ZWNET_OP_INITIATE:
    case ZWNET_OP_UPDATE:
    case ZWNET_OP_RESET:
    case ZWNET_OP_MIGRATE:
    // These may change the node set as a whole, so the tree is built again rather than edited.
    case ZWNET_OP_NW_CHANGED:
        tree_rebuild(net);
        return;
    default:
        return;
    }
}

// Status thread of one start attempt: it pops queue items in order until the null item, so
// statuses are applied in the order the library gave them.
void *APR_THREAD_FUNC op_status_handler(apr_thread_t *, void *data)
{
    auto *net = static_cast<zwp_net_t *>(data);
    zwu_thread_name_set("ANetOpStatusHdlr", nullptr);
    for (;;) {
        void *popped = nullptr;
        // A failing pop ends the thread with result 22 and leaves the init state as it is.
        if (zwu_queue_pop(net->op_queue, &popped) != 0) {
            ZWS_LOG_CRITICAL("Network operation status handler: Failed abruptly");
            return reinterpret_cast<void *>(static_cast<intptr_t>(22));
        }
        // Only op_thread_end pushes the null item, after setting STOPPING; STOPPED then lets it
        // join.
        if (!popped) {
            zwu_mutex_guard init(net->init_lock);
            if (net->init_state == ZWP_NET_STOPPING) {
                net->init_state = ZWP_NET_STOPPED;
                zwu_cond_broadcast(net->init_cond);
            }
            return nullptr;
        }
        // Copied before the delete, so the heap item is gone before any lock is taken.
        const op_item item = *static_cast<op_item *>(popped);
        delete static_cast<op_item *>(popped);

        // A non-zero high byte is progress: status 0x0503 gives total_nodes 5 and completed_nodes
        // 3, and the operation's current status is not touched.
        if (item.status >> 8) {
            op_change(net, [&item](zwp_net_op_state_t &s) {
                s.total_nodes = item.status >> 8;
                s.completed_nodes = item.status & 0xFF;
            });
            continue;
        }
        // A failure ends the operation, then runs its follow-up as not done.
        if (item.status == ZWNET_OP_STS_FAILED) {
            ZWS_LOG_ERROR("Network operation '%s' failed", zwp_net_op_str(item.op));
            op_end(net, ZWP_NET_OP_FAILED);
            op_finished(net, item.op, false);
            continue;
        }
        if (item.status != ZWNET_OP_STS_DONE) {
            {
                std::lock_guard<std::mutex> guard(net->op_lock);
                // An add-node status 3 with info of type 0 brings a DSK, kept for
                // zwp_net_prekit_dsk_get and cut to 47 bytes plus a NUL.
                if (item.has_info && item.op == ZWNET_OP_ADD_NODE && item.status == 3 && item.info.type == 0) {
                    net->prekit_kind = 0;
                    std::memcpy(net->prekit_dsk, item.info.dsk, sizeof net->prekit_dsk);
                    net->prekit_dsk[sizeof net->prekit_dsk - 1] = '\0';
                }
                op_change_locked(net, [&item](zwp_net_op_state_t &s) {
                    // A status of another operation makes that operation current with zeroed
                    // counts; the status is written in either case.
                    if (item.op != s.current) {
                        s.previous = s.current;
                        s.current = item.op;
                        s.total_nodes = 0;
                        s.completed_nodes = 0;
                    }
                    s.status = item.status;
                });
            }
            ZWS_LOG_INFORMATION("Network operation '%s' in progress with intermediate status '%s'",
                                zwp_net_op_str(item.op), zwp_net_op_sub_sts_str(item.op, item.status));
            continue;
        }
        ZWS_LOG_INFORMATION("Network operation '%s' completed", zwp_net_op_str(item.op));
        // A completed network change only rebuilds the tree; the operation fields stay as they
        // were.
        if (item.op == ZWNET_OP_NW_CHANGED) {
            tree_rebuild(net);
            continue;
        }
        op_end(net, ZWP_NET_OP_DONE);
        op_finished(net, item.op, true);
    }
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

void params_fill(zwp_net_t *net)
{
    // Rebuilt from the stored gateway record at every attempt. user is this record, so the
    // callbacks and zwnet_get_user lead back here.
    zwnet_init_t &p = net->params;
    p = {};
    p.user = net;
    const zwp_gw_t &gw = net->gw;
    p.addr_type = gw.addr_type == 1 ? ZWNET_ADDR_IPV4 : ZWNET_ADDR_IPV6;
    // The library takes IPv4 mapped into IPv6.
    if (p.addr_type == ZWNET_ADDR_IPV4) {
        p.gw_addr[10] = p.gw_addr[11] = 0xFF;
        std::memcpy(p.gw_addr + 12, gw.addr, 4);
    } else {
        std::memcpy(p.gw_addr, gw.addr, sizeof p.gw_addr);
    }
    // The stored port is where the gateway sends what it reports unasked:
    // our own port. The gateway listens on its Z/IP port (DTLS on its own).
    p.host_port = gw.port ? gw.port : ZWNET_HOST_PORT_DEFAULT;
    // A non-zero PSK length picks the DTLS port.
    p.port = gw.psk_len ? 41230 : 4123;
    std::memcpy(p.psk, gw.psk, sizeof p.psk);
    p.psk_len = gw.psk_len;
    p.notify = zwp_net_op_notify_cb;
    p.node = zwp_net_node_cb;
    p.tx_sts = zwp_net_tx_status_cb;
    p.sec2 = zwp_net_add_node_sec2_unsolicited_notification;
    // Both point into stor_dir, which is not changed after creation, so the strings stay valid for
    // the library.
    p.stor_dir = net->stor_dir.c_str();
    p.data_dir = net->stor_dir.c_str();
    p.dev_cfg_file = net->config && net->config->dev_cfg_file ? net->config->dev_cfg_file : "";
}

void dev_cfg_error_log(const zwnet_init_t &p)
{
    // The number of leading non-zero entries picks the message: {4, 0, 0} names device 4, {4, 2,
    // 7} names device 4, endpoint 2, interface 7, and a zero first entry logs nothing.
    const uint32_t *at = p.err_loc;
    if (at[0] == 0)
        return;
    if (at[1] == 0)
        ZWS_LOG_ERROR("Failed to parse device specific configuration file: Entry numbers (Device): (%u)", at[0]);
    else if (at[2] == 0)
        ZWS_LOG_ERROR("Failed to parse device specific configuration file: Entry numbers (Device, Endpoint): (%u, %u)",
                      at[0], at[1]);
    else
        ZWS_LOG_ERROR("Failed to parse device specific configuration file: Entry numbers (Device, Endpoint, "
                      "Interface): (%u, %u, %u)",
                      at[0], at[1], at[2]);
}

// The library refreshes one descriptor per network at each call; copying it
// out under one lock keeps readers on several threads off each other's
// refresh.
std::mutex g_net_desc_lock;

// Copies the library's network descriptor by value under the process-wide lock; false with no
// handle or no descriptor.
bool net_desc_copy(zwnet_p hc, zwnet_desc_t *out)
{
    if (!hc)
        return false;
    std::lock_guard<std::mutex> guard(g_net_desc_lock);
    const zwnet_desc_t *desc = zwnet_get_desc(hc);
    if (!desc)
        return false;
    *out = *desc;
    return true;
}

// Unsolicited Destination Set of the Z/IP Gateway class: the library sends
// none of its own after initialisation, so the frame goes through the
// interface's send path.
// Points the gateway's unsolicited destination at this host; failures are
// logged only.
void unsolicited_ip_set_local(zwp_net_t *net)
{
    zwnet_p hc = net->hc.load();
    zwnet_desc_t desc{};
    if (!net_desc_copy(hc, &desc)) {
        ZWS_LOG_ERROR("Getting controller node id failed.");
        return;
    }
    // The interface is copied out so that the send below runs without the descriptor lock held.
    zwif_desc_t intf{};
    {
        zwu_mutex_guard guard(net->desc_lock);
        const zwif_desc_t *found = nullptr;
        // Class 0x5F on endpoint 0 of the controller node; with no tree or no such interface,
        // nothing is sent.
        if (!guard.held() || !net->tree || zwp_desc_if_find(net->tree, desc.ctl_id, 0, 0x5F, &found) != 0) {
            ZWS_LOG_ERROR("Setting unsolicited IP failed.");
            return;
        }
        intf = *found;
    }
    // addr_type 1 means IPv4, as in params_fill; the library picks the local address it uses
    // toward the gateway.
    const int ipv4 = net->gw.addr_type == 1;
    uint8_t local[16] = {};
    char text[ZWU_INET_ADDRSTRLEN] = {};
    uint8_t addr[16] = {};
    if (zwnet_local_addr_for_peer(hc, net->gw.addr, local, ipv4) != 0 ||
        zwu_inet_ntop_iptype(local, text, ipv4 ? 1 : 0, sizeof text) != 0) {
        ZWS_LOG_ERROR("Setting unsolicited IP failed.");
        return;
    }
    // The text form is parsed back into the 16-byte address that the set call takes.
    if (zwu_inet_pton(text, addr) != 0) {
        ZWS_LOG_ERROR("IPv6 pton conversion failed");
        return;
    }
    // The port sent is the library's own host port, which params_fill set from the stored gateway
    // port.
    if (zwif_gw_unsolic_set(&intf, addr, zwnet_host_port_get(hc)) < 0)
        ZWS_LOG_ERROR("Setting unsolicited IP failed.");
}

// Hook-owner callbacks: the hooks reach this record only through them, with the record as user.
uint8_t owner_replaced_node_id(void *user)
{
    auto *net = static_cast<zwp_net_t *>(user);
    std::lock_guard<std::mutex> guard(net->op_lock);
    return net->replaced.nodeid;
}

int owner_ctx_persistent(void *user, char *buffer, size_t size)
{
    return zwp_net_get_ctx_persistent(static_cast<zwp_net_t *>(user), buffer, size);
}

void owner_ref(void *user) { zwp_net_ref(static_cast<zwp_net_t *>(user)); }
void owner_unref(void *user) { zwp_net_unref(static_cast<zwp_net_t *>(user)); }

constexpr zwp_hook_owner_t hook_owner{owner_ref, owner_unref, owner_replaced_node_id, owner_ctx_persistent};

// Stops the library without the init-state lock: zwnet_exit waits for the
// library's callback thread, which may be waiting for that lock or for room
// in the status queue.
// The caller holds the init-state lock once and has left state 1, so that
// nothing moves the state on meanwhile.
void library_exit(zwp_net_t *net)
{
    zwnet_p hc = net->hc.load();
    if (!hc)
        return;
    zwu_mutex_unlock(net->init_lock);
    zwp_hook_zwnet_exit(&net->hooks, hc);
    net->hc = nullptr;
    // Taken again, so the caller leaves holding the lock it came with.
    zwu_mutex_lock(net->init_lock);
}

// Ends the status thread: the null item, then the wait for it to be taken.
void op_thread_end(zwp_net_t *net)
{
    {
        // STOPPING is the state the status thread checks when it pops the null item.
        zwu_mutex_guard init(net->init_lock);
        net->init_state = ZWP_NET_STOPPING;
    }
    // Pushed with no lock held: the push may wait for room that only the status thread makes.
    if (op_push(net, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to push stop handler notification into network operation status queue");
        return;
    }
    {
        zwu_mutex_guard init(net->init_lock);
        // Waits until the status thread has taken the null item and set STOPPED.
        while (init.held() && net->init_state != ZWP_NET_STOPPED)
            if (zwu_cond_wait(net->init_cond, net->init_lock) != 0)
                return;
    }
    apr_status_t status = 0;
    if (zwu_thread_join(&status, net->op_thread) != 0) {
        ZWS_LOG_ERROR("Failed to join the handler for network operation status");
        return;
    }
    net->op_thread = nullptr;
    // The pool goes only after the join, as it holds the thread.
    zwu_pool_destroy(net->op_pool);
    net->op_pool = nullptr;
    if (status != 0)
        ZWS_LOG_ERROR("Network operation status handler returned with failure");
}

void scene_unbind(zwp_net_t *net)
{
    // Called under the init-state lock while the library handle still exists.
    zwscn_exit_network(net);
    // The scene library has let go of the network: nothing more is
    // forwarded to it.
    net->hooks.scn_op_notify = nullptr;
    net->hooks.scn_node_change = nullptr;
    net->hooks.scn_report = nullptr;
}

// One start attempt: 0 with the network initialised and the tree built, or 22 with the library
// released and the status thread ended.
int net_start(zwp_net_t *net)
{
    // The warning names stor_dir, the networks directory below var_dir.
    if (net->config && net->config->var_dir && zwp_net_storage_dir_make(net->config->var_dir) != 0)
        ZWS_LOG_WARN("Failed to create the directory '%s'", net->stor_dir.c_str());
    // The status thread must run before zwnet_init: its callbacks push into the queue, and
    // operation 1 ends only through that thread.
    if (zwu_pool_create(&net->op_pool, net->pool) != 0 ||
        zwu_thread_create(&net->op_thread, net->op_pool, false, op_status_handler, net) != 0) {
        zwu_pool_destroy(net->op_pool);
        net->op_pool = nullptr;
        init_op_end(net, ZWP_NET_OP_FAILED);
        return 22;
    }
    params_fill(net);
    bool started = false;
    {
        zwu_mutex_guard init(net->init_lock);
        // With a stop already requested the init is skipped, and the attempt fails after ending
        // the status thread.
        if (init.held() && !net->stop_requested) {
            ZWS_LOG_INFORMATION("zwnet_init() Intialization paramters");
            net->init_state = ZWP_NET_INITIALISING;
            char saved[ZWU_THREAD_NAME_SIZE] = {};
            // The thread carries the name during zwnet_init and gets its saved name back only when
            // the rename worked.
            const bool named = zwu_thread_name_set("HCAPINet", saved) == 0;
            zwnet_p hc = nullptr;
            const int result = zwp_hook_zwnet_init(&net->hooks, net, &hook_owner, &net->params, &hc);
            if (named)
                zwu_thread_name_set(saved, nullptr);
            if (result != 0) {
                ZWS_LOG_ERROR("zwnet_init() failed with '%s'", zwp_err_str(result));
                init_op_end(net, ZWP_NET_OP_FAILED);
                dev_cfg_error_log(net->params);
            } else {
                net->hc = hc;
                // The status thread moves the state on when operation 1 ends;
                // a stop while it runs gives up the wait.
                while (net->init_state == ZWP_NET_INITIALISING && !net->stop_requested)
                    if (zwu_cond_wait(net->init_cond, net->init_lock) != 0)
                        break;
                // The scene library is bound before the descriptor tree is
                // published: a client that sees the network initialised may
                // send a scene message at once. Its calls reach the devices
                // through the library handle, which is already there.
                if (net->init_state != ZWP_NET_INITIALISED) {
                    ZWS_LOG_ERROR("Failed to initialize network");
                } else if (zwp_hook_scene_init(&net->hooks, net->stor_dir.c_str(), nullptr, tz_path().c_str(),
                                               net->time_zone) != 0) {
                    init_op_end(net, ZWP_NET_OP_FAILED);
                } else if (zwp_net_desc_tree_build_locked(net) != 0) {
                    scene_unbind(net);
                    init_op_end(net, ZWP_NET_OP_FAILED);
                } else {
                    if (net->config && net->config->gw_auto_set_to_local)
                        unsolicited_ip_set_local(net);
                    // Done is told only after the tree exists, so whoever reads done from the
                    // operation status finds a tree.
                    init_op_end(net, ZWP_NET_OP_DONE);
                    started = true;
                }
                if (!started) {
                    // STOPPING is set before library_exit, so a late end of operation 1, which
                    // op_finished handles only in INITIALISING, leaves it alone.
                    net->init_state = ZWP_NET_STOPPING;
                    library_exit(net);
                }
            }
        }
    }
    if (started)
        return 0;
    // Outside the init-state lock, because op_thread_end takes it itself.
    op_thread_end(net);
    return 22;
}

int start_attempt(zwp_net_t *net)
{
    // -1 marks the attempt in progress for zwp_net_start_result_get.
    net->start_result = -1;
    net->starts_begun++;
    const int result = net_start(net);
    if (result != 0)
        net->starts_failed++;
    net->start_result = result;
    return result;
}

bool start_stopping(zwp_net_t *net)
{
    std::lock_guard<std::mutex> guard(net->pause_lock);
    return net->pause_end;
}

// Waits out the pause before the next start on the monotonic clock: false
// when the stop ended it.
bool start_pause(zwp_net_t *net, std::chrono::milliseconds pause)
{
    // The deadline is fixed before the wait, so spurious wake-ups do not lengthen the pause.
    const auto until = std::chrono::steady_clock::now() + pause;
    std::unique_lock<std::mutex> guard(net->pause_lock);
    // wait_until returns the predicate, true when pause_end was set, so a stop yields false.
    return !net->pause_cond.wait_until(guard, until, [net]() { return net->pause_end; });
}

// A start that fails is made again after a pause, until one runs or the
// network is stopped: a gateway that is late or a link that loses a few
// packets must not leave the home without its network until someone comes.
void *APR_THREAD_FUNC start_handler(apr_thread_t *, void *data)
{
    auto *net = static_cast<zwp_net_t *>(data);
    zwu_thread_name_set("ANetStartHdlr", nullptr);
    zwp_retry_pause_t pause = net->first_pause;
    bool grown = true;
    // The first attempt runs at once; each failure then waits, doubles the pause up to the cap,
    // makes operation 1 current again and tries anew.
    int result = start_attempt(net);
    while (result != 0 && !start_stopping(net)) {
        // The warning is logged only while the last grow changed the pause, so once the cap holds,
        // retries go on without it.
        if (grown)
            ZWS_LOG_WARN("Starting the network again in %u s", pause.seconds);
        if (!start_pause(net, pause.length()))
            break;
        grown = pause.grow();
        init_op_begin(net);
        result = start_attempt(net);
    }
    // The last attempt's result becomes the thread's exit status.
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

void stop_library(zwp_net_t *net)
{
    {
        zwu_mutex_guard init(net->init_lock);
        if (!init.held())
            return;
        // Tree cleared first so waiting workers give up, scene library released while the handle
        // still exists, then the library stopped.
        net->init_state = ZWP_NET_STOPPING;
        zwp_net_desc_tree_clear(net);
        scene_unbind(net);
        library_exit(net);
    }
    // The operation fields say stopped before the status thread is ended.
    op_end(net, ZWP_NET_OP_STOPPED);
    op_thread_end(net);
}

} // namespace

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

bool zwp_retry_pause_t::grow()
{
    // Doubling stops at the cap C: 8 becomes 16 when 16 < C, any value from C/2 up becomes C, and
    // C stays C with false returned.
    const unsigned next = seconds * 2 < ZWP_RETRY_PAUSE_MAX_S ? seconds * 2 : ZWP_RETRY_PAUSE_MAX_S;
    const bool grew = next > seconds;
    seconds = next;
    return grew;
}

zwp_retry_pause_t zwp_retry_pause_make(unsigned first_seconds)
{
    zwp_retry_pause_t pause;
    // The first pause is clamped to the cap.
    pause.seconds = first_seconds < ZWP_RETRY_PAUSE_MAX_S ? first_seconds : ZWP_RETRY_PAUSE_MAX_S;
    // Accepted only as a whole decimal from 1 to 1000: "50ms", "0" or "2000" leave second_ms as it
    // was.
    if (const char *text = std::getenv("ZW_TEST_PAUSE_MS")) {
        char *end = nullptr;
        errno = 0;
        const unsigned long ms = std::strtoul(text, &end, 10);
        if (errno == 0 && end != text && *end == '\0' && ms >= 1 && ms <= 1000)
            pause.second_ms = static_cast<unsigned>(ms);
    }
    return pause;
}

// Makes var_dir, then var_dir/networks, each with mode 0755; one that exists counts as made. 22 on
// null or on any other mkdir failure.
int zwp_net_storage_dir_make(const char *var_dir)
{
    if (!var_dir)
        return 22;
    const std::string var = var_dir;
    for (const std::string &dir : {var, var + "/networks"})
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return 22;
    return 0;
}

int zwp_net_create(zwp_net_t **out, const uint8_t id[8], const zwp_net_config_t *config, apr_pool_t *parent,
                   zwu_array_list_t if_messages, zwp_desc_if_setup_fn if_setup)
{
    if (!out)
        return 22;
    // nothrow new, so nothing throws out of this call; the string building below is caught on its
    // own.
    auto *net = new (std::nothrow) zwp_net_t;
    if (!net) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    net->config = config;
    net->first_pause = zwp_retry_pause_make(ZWP_NET_START_PAUSE_FIRST_S);
    net->if_messages = if_messages;
    net->if_setup = if_setup;
    if (id)
        std::memcpy(net->id, id, sizeof net->id);
    try {
        const char *var_dir = config && config->var_dir ? config->var_dir : ".";
        // Ends in a slash; the library gets it as both storage and data directory.
        net->stor_dir = std::string(var_dir) + "/networks/";
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        delete net;
        return 22;
    }
    const char *failure = nullptr;
    // Each step runs only when the one before worked. The descriptor lock is nested because
    // zwp_net_op_abort_finish's caller holds it while the clear and build take it again.
    if (zwu_pool_create(&net->pool, parent) != 0)
        failure = "Failed to create pool for network level";
    else if (zwu_queue_create(&net->op_queue, op_queue_slots, net->pool) != 0)
        failure = "Failed to create queue for network operation status notification";
    else if (zwu_mutex_create(&net->init_lock, ZWU_MUTEX_DEFAULT, net->pool) != 0)
        failure = "Failed to create lock for network initialize state";
    else if (zwu_cond_create(&net->init_cond, net->pool) != 0)
        failure = "Failed to create condvar for network initialized state";
    else if (zwu_mutex_create(&net->desc_lock, ZWU_MUTEX_NESTED, net->pool) != 0)
        failure = "Failed to create lock for network descriptors";
    else if (zwp_net_wl_create(&net->wl) != 0)
        failure = "Failed to create lock for whitelist";
    if (failure) {
        ZWS_LOG_ERROR("%s", failure);
        if (net->pool)
            zwu_pool_destroy(net->pool);
        delete net;
        return 22;
    }
    *out = net;
    return 0;
}

void zwp_net_free(zwp_net_t *net)
{
    if (!net)
        return;
    {
        std::unique_lock<std::mutex> guard(net->ref_lock);
        // Blocks until every reference taken with zwp_net_ref is dropped.
        net->ref_zero.wait(guard, [net]() { return net->refs < 1; });
    }
    // Items still queued (a start that never ran its status thread).
    void *left = nullptr;
    while (apr_queue_trypop(net->op_queue, &left) == APR_SUCCESS)
        delete static_cast<op_item *>(left);
    zwp_desc_tree_free(net->tree);
    zwp_net_wl_free(net->wl);
    // Destroying the pool releases the queue, locks and condition made in zwp_net_create.
    zwu_pool_destroy(net->pool);
    delete net;
}

void zwp_net_ref(zwp_net_t *net)
{
    if (!net)
        return;
    std::lock_guard<std::mutex> guard(net->ref_lock);
    net->refs++;
}

void zwp_net_unref(zwp_net_t *net)
{
    if (!net)
        return;
    std::lock_guard<std::mutex> guard(net->ref_lock);
    // Never goes below zero: an extra unref leaves 0.
    if (net->refs > 0)
        net->refs--;
    // At zero this wakes zwp_net_free.
    if (net->refs < 1)
        net->ref_zero.notify_all();
}

void zwp_net_gw_params_set(zwp_net_t *net, const zwp_gw_t *gw)
{
    // params_fill reads it at the next start attempt; the unsolicited set and the summary read it
    // directly.
    if (net && gw)
        net->gw = *gw;
}

void zwp_net_gw_params_get(const zwp_net_t *net, zwp_gw_t *gw)
{
    if (net && gw)
        *gw = net->gw;
}

const uint8_t *zwp_net_id_get(const zwp_net_t *net) { return net ? net->id : nullptr; }

void zwp_net_owner_set(zwp_net_t *net, zwp_net_owner_stop_t stop, void *ctx)
{
    if (!net)
        return;
    net->owner_stop = stop;
    net->owner_ctx = ctx;
}

int zwp_net_owner_stop(zwp_net_t *net, const char *id)
{
    if (!net || !net->owner_stop)
        return 22;
    // 22 when no owner stop is set; otherwise the owner's result is returned.
    const zwp_net_owner_stop_t stop = net->owner_stop;
    void *ctx = net->owner_ctx;
    return stop(ctx, id);
}

int zwp_net_start_async(zwp_net_t *net)
{
    // One start thread at a time: 22 while one exists, until zwp_net_stop joins it.
    if (!net || net->start_thread)
        return 22;
    // Operation 1 is current before the thread runs, so a status read right after this call shows
    // the start.
    init_op_begin(net);
    return zwu_thread_create(&net->start_thread, net->pool, false, start_handler, net) == 0 ? 0 : 22;
}

int zwp_net_stop(zwp_net_t *net)
{
    if (!net)
        return 22;
    // stop_requested ends net_start's wait for operation 1 and pause_end ends a retry pause, so
    // the join waits out at most the running attempt.
    if (net->start_thread) {
        {
            zwu_mutex_guard init(net->init_lock);
            net->stop_requested = true;
            zwu_cond_broadcast(net->init_cond);
        }
        {
            std::lock_guard<std::mutex> guard(net->pause_lock);
            net->pause_end = true;
        }
        net->pause_cond.notify_all();
        apr_status_t status = 0;
        if (zwu_thread_join(&status, net->start_thread) != 0) {
            ZWS_LOG_ERROR("Failed to join network start handler");
            return 22;
        }
        net->start_thread = nullptr;
    }
    // Nothing more to stop unless the last attempt started the network.
    if (net->start_result.load() != 0)
        return 0;
    stop_library(net);
    // Reset so that a second stop does nothing more.
    net->start_result = -1;
    return 0;
}

int zwp_net_start_result_get(zwp_net_t *net) { return net ? net->start_result.load() : -1; }

void zwp_net_start_attempts_get(zwp_net_t *net, unsigned *begun, unsigned *failed)
{
    if (begun)
        *begun = net ? net->starts_begun.load() : 0;
    if (failed)
        *failed = net ? net->starts_failed.load() : 0;
}

uint32_t zwp_net_init_state_get(zwp_net_t *net) { return net ? init_state_locked_get(net) : ZWP_NET_STOPPED; }

void zwp_net_op_set(zwp_net_t *net, uint8_t op)
{
    if (!net)
        return;
    op_change(net, [op](zwp_net_op_state_t &s) { op_state_current(s, op); });
}

// Makes op current and returns the fields as they were, keeping the same copy as the snapshot that
// zwp_net_op_restore puts back; every change after this goes to both. op 0 returns a zeroed state
// and changes nothing.
zwp_net_op_state_t zwp_net_op_begin(zwp_net_t *net, uint8_t op)
{
    zwp_net_op_state_t saved{};
    if (!net || op == 0)
        return saved;
    std::lock_guard<std::mutex> guard(net->op_lock);
    saved = net->op;
    net->unbegun = net->op;
    net->begun_op = op;
    op_state_current(net->op, op);
    return saved;
}

void zwp_net_op_restore(zwp_net_t *net, uint8_t op, const zwp_net_op_state_t *saved)
{
    if (!net || !saved)
        return;
    std::lock_guard<std::mutex> guard(net->op_lock);
    // The library refuses while another operation runs, and that one's
    // notifications may reach the status thread between the begin and the
    // refusal. Each change went to the fields without the begin as well:
    // they are the fields as if the refused operation had never been current.
    if (net->begun_op != op)
        return;
    net->op = net->unbegun;
    // The snapshot is closed, and later changes go only to the live fields.
    net->begun_op = 0;
}

void zwp_net_op_state_get(zwp_net_t *net, zwp_net_op_state_t *state)
{
    if (!net || !state)
        return;
    std::lock_guard<std::mutex> guard(net->op_lock);
    *state = net->op;
}

int zwp_net_prekit_dsk_get(zwp_net_t *net, char *dsk, size_t size)
{
    if (!net || !dsk || size == 0)
        return 22;
    std::lock_guard<std::mutex> guard(net->op_lock);
    if (net->prekit_kind != 0)
        return 22;
    // snprintf cuts the DSK to size - 1 bytes plus a NUL.
    std::snprintf(dsk, size, "%s", net->prekit_dsk);
    return 0;
}

zwnet_p zwp_net_hc_get(const zwp_net_t *net) { return net ? net->hc.load() : nullptr; }

namespace {

// True at an inclusion step: add or replace current, the status at the step's solicited or
// unsolicited code, and the request kept last of the asked kind. Called under op_lock.
bool op_at_add_step(const zwp_net_t *net, int32_t own_status, int32_t unsolicited_status, int32_t kind)
{
    const zwp_net_op_state_t &s = net->op;
    return (s.current == ZWNET_OP_ADD_NODE || s.current == ZWNET_OP_RP_NODE) &&
           (s.status == own_status || s.status == unsolicited_status) && net->s2_kind == kind;
}

} // namespace

int zwp_net_s2_req_keys_get(zwp_net_t *net, zwp_net_s2_keys_t *keys)
{
    if (!net || !keys)
        return 22;
    std::lock_guard<std::mutex> guard(net->op_lock);
    // Key request: status 11 from zwp_net_add_node_sec2_cb or 21 from the unsolicited path, with
    // kind 0.
    if (!op_at_add_step(net, 11, 21, 0))
        return 22;
    keys->req_keys = net->s2_req_keys;
    keys->req_csa = net->s2_req_csa;
    std::memcpy(keys->csa_pin, net->s2_csa_pin, sizeof keys->csa_pin);
    return 0;
}

int zwp_net_s2_dsk_get(zwp_net_t *net, uint8_t *pin_required, std::string *dsk)
{
    if (!net || !pin_required || !dsk)
        return 22;
    std::lock_guard<std::mutex> guard(net->op_lock);
    // DSK request: status 12 or 22, with kind 1.
    if (!op_at_add_step(net, 12, 22, 1))
        return 22;
    if (zwp_assign(*dsk, net->s2_dsk) != 0)
        return 22;
    *pin_required = net->s2_pin_required;
    return 0;
}

int zwp_net_local_dsk_get(zwp_net_t *net, std::string *dsk)
{
    if (!net || !dsk)
        return 22;
    std::lock_guard<std::mutex> guard(net->op_lock);
    // Only while INITIATE is current with status 11, which zwp_net_local_dsk_cb pushes after
    // storing the DSK.
    if (net->op.current != ZWNET_OP_INITIATE || net->op.status != 11)
        return 22;
    return zwp_assign(*dsk, net->local_dsk);
}

void zwp_net_updated_node_set(zwp_net_t *net, const zwnode_desc_t *node)
{
    if (!net || !node)
        return;
    std::lock_guard<std::mutex> guard(net->op_lock);
    // Kept for op_finished, which re-adds this node when a node update ends.
    net->updated = *node;
}

int zwp_net_op_abort_finish(zwp_net_t *net, bool aborted)
{
    if (!net)
        return 22;
    // An abort moves current to previous with status ABORTED; otherwise the status stays and only
    // current and the counts are reset.
    op_change(net, [aborted](zwp_net_op_state_t &s) {
        if (aborted) {
            s.previous = s.current;
            s.status = ZWP_NET_OP_ABORTED;
        }
        s.current = 0;
        s.total_nodes = 0;
        s.completed_nodes = 0;
    });
    // The caller holds the descriptor lock; the clear wakes every worker
    // that waits with pointers into the old tree.
    if (zwp_net_desc_tree_clear(net) != 0 || zwp_net_desc_tree_build_locked(net) != 0) {
        ZWS_LOG_ERROR("Failed to rebuild descriptor container tree: %s", "Failed");
        return 22;
    }
    return 0;
}

zwp_net_wl_t *zwp_net_wl_get(zwp_net_t *net) { return net ? net->wl : nullptr; }


int zwp_net_get_ctx_persistent(zwp_net_t *net, char *buffer, size_t size)
{
    zwnet_desc_t desc{};
    // 25 bytes are needed: 16 hex digits of the id and 8 of the home id, plus the NUL. It returns
    // 1 on success and 0 otherwise, not the 0 or 22 of other calls.
    if (!net || !buffer || size < 25 || !net_desc_copy(net->hc.load(), &desc))
        return 0;
    const uint8_t *id = net->id;
    std::snprintf(buffer, size, "%02X%02X%02X%02X%02X%02X%02X%02X%08X", id[0], id[1], id[2], id[3], id[4], id[5],
                  id[6], id[7], desc.id);
    return 1;
}

const char *zwp_net_time_zone_get(const zwp_net_t *net) { return net ? net->time_zone : ""; }

const char *zwp_net_var_dir_get(const zwp_net_t *net)
{
    return net && net->config ? net->config->var_dir : nullptr;
}

// ---------------------------------------------------------------------------
// Descriptor lock and tree
// ---------------------------------------------------------------------------

int zwp_net_desc_lock(zwp_net_t *net)
{
    // 0 returns with the lock held; with no tree the lock is released again and 22 returned, so a
    // holder can count on a tree.
    if (!net || zwu_mutex_lock(net->desc_lock) != 0)
        return 22;
    if (!net->tree) {
        zwu_mutex_unlock(net->desc_lock);
        return 22;
    }
    return 0;
}

// Held even while there is no tree.
int zwp_net_desc_lock_any(zwp_net_t *net) { return net && zwu_mutex_lock(net->desc_lock) == 0 ? 0 : 22; }

int zwp_net_desc_unlock(zwp_net_t *net) { return net && zwu_mutex_unlock(net->desc_lock) == 0 ? 0 : 22; }

zwp_desc_root_t *zwp_net_desc_tree_get(zwp_net_t *net) { return net ? net->tree : nullptr; }

int zwp_net_desc_tree_present(zwp_net_t *net) { return net && net->tree ? 0 : 22; }

zwu_time_t zwp_net_tree_utime_get(zwp_net_t *net)
{
    // 0 when there is no handle or no tree.
    return net && net->hc.load() && net->tree ? zwp_desc_tree_utime_get(net->tree) : 0;
}

int zwp_net_desc_tree_build_locked(zwp_net_t *net)
{
    if (!net)
        return 22;
    zwu_mutex_guard guard(net->desc_lock);
    return guard.held() ? tree_build_locked(net) : 22;
}

int zwp_net_desc_tree_clear(zwp_net_t *net)
{
    if (!net)
        return 22;
    {
        zwu_mutex_guard guard(net->desc_lock);
        if (!guard.held())
            return 22;
        tree_clear_locked(net);
    }
    // Transmit waiters are told after the descriptor lock is released; they take it again on
    // waking.
    tx_tree_gone(net);
    return 0;
}

int zwp_net_if_lock_find(const zwif_desc_t *intf, const zwif_desc_t **found)
{
    if (!intf || !intf->net || !found)
        return 22;
    // Found through the library's user pointer, which params_fill set to this record. On 0 the
    // descriptor lock stays held and *found is valid until zwp_net_if_unlock; on 22 no lock is
    // held.
    auto *net = static_cast<zwp_net_t *>(zwnet_get_user(intf->net));
    if (!net || zwp_net_desc_lock(net) != 0)
        return 22;
    if (zwp_desc_if_find(net->tree, intf->nodeid, intf->epid, intf->cls, found) != 0) {
        zwp_net_desc_unlock(net);
        return 22;
    }
    return 0;
}

void zwp_net_if_unlock(const zwif_desc_t *intf)
{
    if (intf && intf->net)
        zwp_net_desc_unlock(static_cast<zwp_net_t *>(zwnet_get_user(intf->net)));
}

int zwp_net_node_lock_find(zwnet_p hc, uint8_t node_id, const zwnode_desc_t **found)
{
    // Same contract as zwp_net_if_lock_find: on 0 the lock stays held until zwp_net_node_unlock.
    auto *net = hc ? static_cast<zwp_net_t *>(zwnet_get_user(hc)) : nullptr;
    if (!net || !found || zwp_net_desc_lock(net) != 0)
        return 22;
    if (zwp_desc_node_find(net->tree, node_id, found) != 0) {
        zwp_net_desc_unlock(net);
        return 22;
    }
    return 0;
}

void zwp_net_node_unlock(zwnet_p hc)
{
    if (hc)
        zwp_net_desc_unlock(static_cast<zwp_net_t *>(zwnet_get_user(hc)));
}

// ---------------------------------------------------------------------------
// Transmit status and report waits
// ---------------------------------------------------------------------------

int zwp_net_tx_status_reset(zwp_net_t *net)
{
    if (!net || !net->tree)
        return 22;
    // Called with the descriptor lock held, which is released for the wait and held again on
    // return. The deadline is fixed first, so the whole wait for the slot stays within
    // ZWP_NET_TX_WAIT_USEC.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(ZWP_NET_TX_WAIT_USEC);
    bool got = false;
    zwu_mutex_unlock(net->desc_lock);
    {
        std::unique_lock<std::mutex> guard(net->tx_lock);
        const uint64_t gen = net->tree_gen;
        // Success needs the slot free and the tree unchanged: a clear during the wait fails it
        // even if the slot was freed too.
        got = net->tx_cond.wait_until(guard, deadline,
                                      [net, gen]() { return net->tx_ticket == 0 || net->tree_gen != gen; }) &&
              net->tx_ticket == 0 && net->tree_gen == gen;
        if (got) {
            // A fresh ticket and a blank status, so only the callback for this request can fill
            // it.
            net->tx_ticket = ++net->tx_next;
            net->tx_status = -1;
        }
    }
    zwu_mutex_lock(net->desc_lock);
    if (!got) {
        ZWS_LOG_ERROR("Timed out on waiting for the transmit status of another request");
        return 22;
    }
    // The tree may have gone while the descriptor lock was released; the ticket is then given
    // back.
    if (!net->tree) {
        zwp_net_tx_status_end(net);
        return 22;
    }
    return 0;
}

int zwp_net_tx_status_wait(zwp_net_t *net, uint8_t *status)
{
    if (!net || !status)
        return 22;
    // Needs the ticket from zwp_net_tx_status_reset and the descriptor lock held. Whatever the
    // outcome the ticket is released and the waiters told, so the next request can take the slot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(ZWP_NET_TX_WAIT_USEC);
    int result = 22;
    zwu_mutex_unlock(net->desc_lock);
    {
        std::unique_lock<std::mutex> guard(net->tx_lock);
        const uint64_t gen = net->tree_gen;
        const bool ended = net->tx_cond.wait_until(
            guard, deadline, [net, gen]() { return net->tx_status != -1 || net->tree_gen != gen; });
        // A tree clear ends the wait without a status: the result stays 22 and *status is left as
        // it was.
        if (ended && net->tree_gen == gen) {
            *status = static_cast<uint8_t>(net->tx_status);
            result = 0;
        } else if (!ended) {
            ZWS_LOG_ERROR("Timed out on waiting for transmit status");
        }
        net->tx_ticket = 0;
        net->tx_status = -1;
    }
    net->tx_cond.notify_all();
    zwu_mutex_lock(net->desc_lock);
    // Even a status received fails when the tree went while the lock was released.
    if (result == 0 && !net->tree)
        result = 22;
    return result;
}

void zwp_net_tx_status_end(zwp_net_t *net)
{
    if (!net)
        return;
    {
        std::lock_guard<std::mutex> guard(net->tx_lock);
        net->tx_ticket = 0;
        net->tx_status = -1;
    }
    net->tx_cond.notify_all();
}

uint64_t zwp_net_report_seq_get(zwp_net_t *net)
{
    if (!net)
        return 0;
    // Callers read this before they release the descriptor lock to wait, so a post in between
    // still counts.
    std::lock_guard<std::mutex> guard(net->report_lock);
    return net->report_seq;
}

void zwp_net_report_post(zwp_net_t *net)
{
    if (!net)
        return;
    {
        std::lock_guard<std::mutex> guard(net->report_lock);
        net->report_seq++;
    }
    net->report_cond.notify_all();
}

int zwp_net_report_wait(zwp_net_t *net, uint64_t seq, int64_t usec)
{
    if (!net)
        return 22;
    // A non-positive wait checks the sequence once and times out unless it has already moved.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(usec > 0 ? usec : 0);
    bool posted = false;
    zwu_mutex_unlock(net->desc_lock);
    {
        std::unique_lock<std::mutex> guard(net->report_lock);
        posted = net->report_cond.wait_until(guard, deadline, [net, seq]() { return net->report_seq != seq; });
    }
    zwu_mutex_lock(net->desc_lock);
    // The descriptor lock is held again on either result; the tree may have changed meanwhile.
    return posted ? 0 : ZWU_COND_TIMEDOUT;
}

int zwp_net_info_get(zwp_net_t *net, zwp_net_info_t *info)
{
    zwnet_desc_t desc{};
    if (!net || !info || !net_desc_copy(net->hc.load(), &desc))
        return 22;
    *info = {desc.id, desc.ctl_id, desc.ctl_role, desc.ctl_cap, desc.zw_role};
    return 0;
}

// Maps any non-zero library status to 22.
int zwp_hcapi_result_check(int status) { return status == 0 ? 0 : 22; }

// ---------------------------------------------------------------------------
// Callbacks of the library
// ---------------------------------------------------------------------------

void zwp_net_op_notify_cb(void *user, uint8_t op, uint16_t status, const zwnet_op_info_t *info)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net)
        return;
    // Runs on a library thread and copies the status and info into a heap item, which the status
    // thread deletes; a full queue blocks here.
    auto *item = new (std::nothrow) op_item{op, status, info != nullptr, {}};
    if (!item) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return;
    }
    if (info)
        item->info = *info;
    // When the push fails the item is freed here and its status is not applied.
    if (op_push(net, item) != 0) {
        ZWS_LOG_ERROR("Failed to push network operation status notification into the queue");
        delete item;
    }
}

void zwp_net_node_cb(void *user, const zwnode_desc_t *node, uint32_t mode)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net || !node)
        return;
    // Ignored unless initialised with a tree; the init-state lock held throughout keeps a stop
    // from clearing the tree under the edit.
    zwu_mutex_guard init(net->init_lock);
    if (!init.held() || net->init_state != ZWP_NET_INITIALISED)
        return;
    zwu_mutex_guard desc(net->desc_lock);
    if (!desc.held() || !net->tree)
        return;
    switch (mode) {
    case ZWNET_NODE_ADDED: {
        std::lock_guard<std::mutex> guard(net->op_lock);
        // Only recorded: the tree takes the node when the add operation ends, in op_finished.
        net->added = *node;
        break;
    }
    case ZWNET_NODE_REMOVED:
        zwp_desc_tree_node_remove(net->tree, node->nodeid);
        // Workers waiting on the node's interfaces find them gone at once
        // rather than at the end of their wait.
        zwp_net_report_post(net);
        break;
    case ZWNET_NODE_UPDATED: {
        {
            std::lock_guard<std::mutex> guard(net->op_lock);
            net->replaced = *node;
        }
        // An interview has ended (a sleeping node's at its wake-up among
        // them): the node's entry is made again from the library, so that
        // every node and endpoint message answers what it learnt.
        if (zwp_desc_tree_node_add(net->tree, node) != 0)
            ZWS_LOG_ERROR("Failed to add node to descriptor container tree: %s", "Failed");
        zwp_net_report_post(net);
        break;
    }
    case ZWNET_NODE_STATUS_ALIVE:
    case ZWNET_NODE_STATUS_DOWN:
    case ZWNET_NODE_STATUS_SLEEP:
        // Refreshes the alive state only, with no report post.
        zwp_desc_tree_node_alive_refresh(net->tree, node->nodeid);
        break;
    default:
        break;
    }
}

void zwp_net_tx_status_cb(void *user, uint8_t status)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net)
        return;
    {
        std::lock_guard<std::mutex> guard(net->tx_lock);
        // A status that no request waits for (or that its request already
        // gave up on) belongs to nobody.
        if (net->tx_ticket == 0 || net->tx_status != -1)
            return;
        // The first status for a ticket wins; later ones are dropped until a new ticket is taken.
        net->tx_status = status;
    }
    net->tx_cond.notify_all();
}

namespace {

// Keeps what the library asks for at an inclusion step; the status that
// stands for that step (key request, DSK request), or 0 for another kind.
uint16_t sec2_data_keep(zwp_net_t *net, const zwnet_sec2_cb_data_t *data, uint16_t key_status, uint16_t dsk_status)
{
    // Called under op_lock. The DSK text is cleared at every step, so a key request never leaves
    // an older DSK readable.
    net->s2_dsk.clear();
    if (data->cb_type == ZWNET_SEC2_CB_KEY_REQ) {
        net->s2_kind = 0;
        net->s2_req_keys = data->key_req.req_keys;
        net->s2_req_csa = data->key_req.req_csa;
        std::memcpy(net->s2_csa_pin, data->key_req.csa_pin, sizeof net->s2_csa_pin);
        // The PIN is cut to 11 bytes and a NUL.
        net->s2_csa_pin[sizeof net->s2_csa_pin - 1] = '\0';
        return key_status;
    }
    if (data->cb_type == ZWNET_SEC2_CB_DSK_REQ) {
        net->s2_kind = 1;
        net->s2_pin_required = data->dsk_req.pin_required;
        zwp_assign(net->s2_dsk, data->dsk_req.dsk ? data->dsk_req.dsk : "");
        return dsk_status;
    }
    // Any other callback type keeps nothing more and yields status 0.
    return 0;
}

} // namespace

void zwp_net_add_node_sec2_unsolicited_notification(void *user, zwnet_sec2_cb_data_t *data)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net || !data)
        return;
    uint16_t status = 0;
    {
        std::lock_guard<std::mutex> guard(net->op_lock);
        status = sec2_data_keep(net, data, 21, 22);
        // Add-node is made current with its status zeroed before status 21 or 22 goes through the
        // queue; the status thread then writes that status, and the getters find the step.
        op_change_locked(net, [](zwp_net_op_state_t &s) { op_state_current(s, ZWNET_OP_ADD_NODE); });
    }
    zwp_net_op_notify_cb(net, ZWNET_OP_ADD_NODE, status, nullptr);
}

void zwp_net_add_node_sec2_cb(void *user, zwnet_sec2_cb_data_t *data)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net || !data)
        return;
    uint16_t status = 0;
    {
        std::lock_guard<std::mutex> guard(net->op_lock);
        // Here the operation is not made current; the status thread makes add-node current when
        // another one is.
        status = sec2_data_keep(net, data, 11, 12);
    }
    zwp_net_op_notify_cb(net, ZWNET_OP_ADD_NODE, status, nullptr);
}

void zwp_net_local_dsk_cb(void *user, char *dsk)
{
    auto *net = static_cast<zwp_net_t *>(user);
    if (!net || !dsk)
        return;
    {
        std::lock_guard<std::mutex> guard(net->op_lock);
        // When the copy fails, nothing is pushed.
        if (zwp_assign(net->local_dsk, dsk) != 0)
            return;
    }
    zwp_net_op_notify_cb(net, ZWNET_OP_INITIATE, 11, nullptr);
}

// ---------------------------------------------------------------------------
// Seams
// ---------------------------------------------------------------------------

namespace {

int ops_node_find(zwp_net_t *net, uint32_t node_id, const zwnode_desc_t **node)
{
    // Table entries for the record; the finders expect the caller to hold the descriptor lock with
    // a tree present.
    return zwp_desc_node_find(net->tree, node_id, node);
}
int ops_ep_find(zwp_net_t *net, uint32_t node_id, uint32_t ep_id, const zwep_desc_t **ep)
{
    return zwp_desc_ep_find(net->tree, node_id, ep_id, ep);
}
int ops_if_find(zwp_net_t *net, uint32_t node_id, uint32_t ep_id, uint32_t cls, const zwif_desc_t **intf)
{
    return zwp_desc_if_find(net->tree, node_id, ep_id, cls, intf);
}
int ops_summary_get(zwp_net_t *net, zwp_net_summary_t *summary)
{
    // Home id and controller id come from the library, network id and gateway address from this
    // record; 22 when the library has no descriptor.
    zwp_net_info_t info{};
    if (zwp_net_info_get(net, &info) != 0)
        return 22;
    *summary = {};
    summary->home_id = info.home_id;
    summary->controller_node_id = info.ctl_id;
    std::memcpy(summary->network_id, net->id, sizeof summary->network_id);
    std::memcpy(summary->gateway_address, net->gw.addr, sizeof summary->gateway_address);
    summary->address_type = net->gw.addr_type;
    return 0;
}
void ops_free(zwp_net_t *net) { zwp_net_free(net); }

// Positional: the entries must follow the member order of zwp_net_ops_t.
constexpr zwp_net_ops_t record_ops{
    zwp_net_ref,
    zwp_net_unref,
    zwp_net_stop,
    ops_free,
    zwp_net_desc_lock,
    zwp_net_desc_lock_any,
    zwp_net_desc_unlock,
    zwp_net_desc_tree_present,
    zwp_net_tree_utime_get,
    ops_node_find,
    ops_ep_find,
    ops_if_find,
    zwp_net_tx_status_reset,
    zwp_net_tx_status_wait,
    zwp_net_report_seq_get,
    zwp_net_report_wait,
    ops_summary_get,
    zwp_net_tx_status_end,
};

} // namespace

void zwp_net_ops_install() { zwp_net_ops_set(&record_ops); }

void zwp_net_time_zone_path_set(const char *path)
{
    std::lock_guard<std::mutex> guard(g_tz_path_lock);
    // Null restores the default; the path is read at the next start's scene initialisation.
    g_tz_path = path ? path : "/etc/timezone";
}
