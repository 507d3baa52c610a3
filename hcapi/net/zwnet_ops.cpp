// Network operations: the one-operation rule, abort, the operation data and
// the shared step timer, the network descriptor and the thin public
// wrappers. The calls that start operations are in zwnet_op_calls.cpp.
#include "hcapi/net/zwnet_ops.h"

#include "hcapi/fac/zwfac.h"
#include "hcapi/net/zwnet_cb.h"
#include "hcapi/zip/zip_addr.h"
#include "hcapi/zip/zip_discvr.h"
#include "hcapi/zip/zip_mdns.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace {

// A view over the machine table that zwnet_init placed in the record. When mach_cnt is 0 the view
// is empty and the walks below do nothing.
std::span<const zwnet_mach_t> machs_of(zwnet_p net) { return {net->mach, net->mach_cnt}; }

// What an abort of `op` does to the machine that runs it, beyond the clear.
void mach_stop(zwnet_p net, uint8_t op)
{
    // Every table entry whose operation matches gets its stop hook, in table order. Entries with a
    // null hook are skipped.
    for (const zwnet_mach_t &m : machs_of(net))
        if (m.op == op && m.stop != nullptr)
            m.stop(net);
}

void mach_clear(zwnet_p net, uint8_t op)
{
    // Unlike zwnet_op_clr, which clears every machine, this clears only the machines of one
    // operation.
    for (const zwnet_mach_t &m : machs_of(net))
        if (m.op == op && m.clear != nullptr)
            m.clear(net);
}

// The node cache update is the only operation that zwnet_op_begin cancels instead of refusing.
constexpr uint8_t op_low_priority = ZWNET_OP_NODE_CACHE_UPT;
constexpr uint8_t stop_mode = 0x05;       // node add, replace and controller change: stop
constexpr uint8_t tx_opt_explore = 0x20;  // explore frames

// The gateway request that stops an operation, if it has one.
enum class stop_req : uint8_t { none, add, remove, replace, learn, ctlr_change };

// The default {none, 0} means the abort sends nothing to the gateway.
struct stop_t {
    stop_req req{stop_req::none};
    uint8_t node_id{0};
};

// The local part of an abort (network mutex held): what the operation
// leaves behind, and which stop request the gateway must get.
stop_t abort_local(zwnet_p net, uint8_t op)
{
    stop_t stop;
    switch (op) {
    case ZWNET_OP_INITIALIZE:
        // Stopped half-way, the database is not the network's: it must not
        // overwrite the node-information file at exit.
        net->no_save = 1;
        zwnet_op_clr(net);
        break;
    // The network-change machine gets its stop hook after the common clear, which already returned
    // it to idle. The firmware-update case below does the same.
    case ZWNET_OP_NW_CHANGED:
        zwnet_op_clr(net);
        mach_stop(net, op);
        break;
    case ZWNET_OP_NODE_UPDATE:
    case ZWNET_OP_SLEEP_NODE_UPT:
    case ZWNET_OP_RESET:
        zwnet_op_clr(net);
        break;
    case ZWNET_OP_FW_UPDT:
        zwnet_op_clr(net);
        mach_stop(net, op);
        break;
    // The gateway is told to stop adding only when this side started the add. An inclusion run on
    // the gateway's behalf, where the request thread sets on_behalf to 1, gets no stop request.
    case ZWNET_OP_ADD_NODE:
        zwnet_op_clr(net);
        if (net->on_behalf == 0)
            stop.req = stop_req::add;
        break;
    case ZWNET_OP_RM_NODE:
        // Removal gets no local clear here, only the gateway stop request.
        stop.req = stop_req::remove;
        break;
    case ZWNET_OP_RP_NODE:
        zwnet_op_clr(net);
        if (net->on_behalf == 0) {
            stop.req = stop_req::replace;
            // Replace is the only stop request that needs a node id, taken from the operation's
            // node.
            stop.node_id = net->op_node_id;
        }
        break;
    case ZWNET_OP_INITIATE:
        zwnet_op_clr(net);
        stop.req = stop_req::learn;
        break;
    case ZWNET_OP_UPDATE:
        zwnet_op_clr(net);
        break;
    case ZWNET_OP_MIGRATE:
        zwnet_op_clr(net);
        stop.req = stop_req::ctlr_change;
        break;
    // This is the only case that sets the current operation to 0 itself; zwnet_op_begin depends on
    // that to take the operation after cancelling it.
    case op_low_priority:
        zwnet_op_clr(net);
        net->curr_op = ZWNET_OP_NONE;
        break;
    // Any other operation, such as a network save or a node-information send, has nothing cleared
    // here. zwnet_abort's final check still sets it back to 0.
    default:
        break;
    }
    return stop;
}

// Sends a stop request (without the network mutex): 0 or -19.
int stop_send(zwnet_p net, const stop_t &stop)
{
    // Runs inside zwnet_app_call. Every stop request is sent with a null callback, so no answer is
    // handled here. Each case sets the log format that receives rc on failure.
    appl_layer_ctx *ctx = net->appl.get();
    int rc = 0;
    const char *fail = nullptr;
    switch (stop.req) {
    case stop_req::none: return 0;
    case stop_req::add:
        rc = zw_add_node_to_network(ctx, nullptr, stop_mode, tx_opt_explore);
        fail = "zw_add_node_stop with error:%d";
        break;
    case stop_req::remove:
        rc = zw_remove_node_from_network(ctx, nullptr, stop_mode);
        fail = "zw_remove_node_from_network with error:%d";
        break;
    case stop_req::replace:
        rc = zw_replace_failed_node(ctx, nullptr, stop.node_id, tx_opt_explore, stop_mode);
        fail = "zw_replace_failed_node stop with error:%d";
        break;
    case stop_req::learn:
        rc = zw_set_learn_mode(ctx, nullptr, 0, 0);
        fail = "zw_set_learn_mode 'stop' with error:%d";
        break;
    case stop_req::ctlr_change:
        rc = zw_controller_change(ctx, nullptr, stop_mode, tx_opt_explore);
        fail = "zw_controller_change with error:%d";
        break;
    }
    if (rc == 0)
        return 0;
    plt_msg_ts_show(&net->plt, fail, rc);
    return ZW_ERR_OP_FAILED;
}

}  // namespace

// ---------------------------------------------------------------------------
// The rule and the operation data
// ---------------------------------------------------------------------------

int zwnet_op_begin(zwnet_p net, uint8_t op)
{
    zwnet_lock lk(net);
    // The network's own save is over in a moment: a request that lands in
    // it runs after it rather than being refused.
    zwnet_save_wait(net);
    // The cancel goes through abort_local, which sets the current operation to 0, so the check
    // below lets the new operation take over.
    if (net->curr_op == op_low_priority) {
        abort_local(net, op_low_priority);
        plt_msg_ts_show(&net->plt, "Canceled low priority operation");
    }
    if (net->curr_op != ZWNET_OP_NONE) {
        plt_msg_ts_show(&net->plt, "Current operation not completed yet, try again later");
        return ZW_ERR_LAST_OP_NOT_DONE;
    }
    // Setting the operation under the same lock as the check leaves no gap in which a second
    // caller could pass the check too.
    net->curr_op = op;
    return 0;
}

void zwnet_op_undo(zwnet_p net, uint8_t op)
{
    zwnet_lock lk(net);
    // If another caller has taken a different operation since, it is left as it is.
    if (net->curr_op == op)
        net->curr_op = ZWNET_OP_NONE;
}

void zwnet_op_clr(zwnet_p net)
{
    zwnet_sm_tmr_stop(net);
    // The node-to-address request is reset to its default value, so a later completion finds no
    // pending request.
    net->sm.n2ip = zwnet_n2ip_req_t{};
    for (const zwnet_mach_t &m : machs_of(net))
        if (m.clear != nullptr)
            m.clear(net);
}

void zwnet_op_reset(zwnet_p net)
{
    zwnet_lock lk(net);
    zwnet_op_clr(net);
    net->curr_op = ZWNET_OP_NONE;
}

// The machines share one timer slot. An expiry from the stopped arming fails zwnet_sm_tmr_expired
// because the slot now holds the new handle.
void zwnet_sm_tmr_start(zwnet_p net, uint32_t ms, plt_tmr_fn cb)
{
    plt_tmr_stop(&net->plt, net->sm.tmr);
    net->sm.tmr = plt_tmr_start(&net->plt, ms, cb, net);
}

void zwnet_sm_tmr_stop(zwnet_p net)
{
    plt_tmr_stop(&net->plt, net->sm.tmr);
    net->sm.tmr = 0;
}

// The slot is cleared only when plt_tmr_cb_current confirms this expiry. A stale callback leaves
// the slot to the arming that is now current.
bool zwnet_sm_tmr_expired(zwnet_p net)
{
    if (!plt_tmr_cb_current(&net->plt))
        return false;
    net->sm.tmr = 0;
    return true;
}


// ---------------------------------------------------------------------------
// Public operation calls
// ---------------------------------------------------------------------------

int zwnet_abort(zwnet_p net)
{
    if (net == nullptr)
        return ZW_ERR_VALUE;
    uint8_t op;
    stop_t stop;
    {
        zwnet_lock lk(net);
        // The operation is read and its local part undone in one locked step, so the stop request
        // matches the operation that was actually cleared.
        op = net->curr_op;
        stop = abort_local(net, op);
        // The inclusion watchdog stops whatever the operation was.
        mach_clear(net, ZWNET_OP_ADD_NODE);
        // The gateway answers a stop with the stopped operation's own
        // status report: it must find that operation already gone.
        if (stop.req != stop_req::none && net->curr_op == op)
            net->curr_op = ZWNET_OP_NONE;
    }
    int rc = 0;
    // The gateway requests wait at the one-send gate: never with the
    // network mutex, whatever the caller holds.
    zwnet_app_call(net, [&] {
        rc = stop_send(net, stop);
        // An abort during a network save does not return until the save has finished.
        if (op == ZWNET_OP_SAVE_NW)
            zwnet_save_wait(net);
    });
    // Operations that had no stop request become 0 here. An operation that another caller started
    // in the meantime is left untouched.
    zwnet_lock lk(net);
    if (net->curr_op == op)
        net->curr_op = ZWNET_OP_NONE;
    return rc;
}

const zwnet_desc_t *zwnet_get_desc(zwnet_p net)
{
    if (net == nullptr)
        return nullptr;
    zwnet_lock lk(net);
    // The record's own descriptor is refreshed under the mutex on every call. Callers get a
    // pointer into the network record, not a copy.
    net->desc.id = net->homeid;
    net->desc.ctl_id = net->ctl.nodeid;
    net->desc.ctl_role = net->controller_role;
    net->desc.ctl_cap = net->controller_capability;
    net->desc.zw_role = net->zw_role;
    net->desc.user = net->init.user;
    net->desc.plt_ctx = &net->plt;
    return &net->desc;
}

void zwnet_node_info_dump(zwnet_p net)
{
    if (net == nullptr)
        return;
    plt_tmr_ctx *plt = &net->plt;
    zwnet_lock lk(net);
    // The walk starts at the controller's own record and follows the node list.
    for (zwnode_p n = &net->ctl; n != nullptr; n = n->next) {
        plt_msg_show(plt, "%s", "__________________________________________________________________________");
        plt_msg_show(plt, "Node id:%u, Home id:%08X", n->nodeid, net->homeid);
        plt_msg_show(plt, "Node security status:%s", (n->propty & NODE_PROPTY_ADD_SECURE) ? "secured" : "unsecured");
        plt_msg_show(plt, "Device class: basic:%02Xh, generic:%02Xh, specific:%02Xh", n->basic, n->ep.generic,
                     n->ep.specific);
        plt_msg_show(plt, "Z-wave library type:%u", n->lib_type);
        // The high byte is the major version and the low byte the minor. Example: 0x0710 prints as
        // "7.16".
        plt_msg_show(plt, "Z-wave protocol version:%u.%02u", n->proto_ver >> 8, n->proto_ver & 0xFF);
        plt_msg_show(plt, "Application version:%u.%02u", n->app_ver >> 8, n->app_ver & 0xFF);
        for (zwep_p e = &n->ep; e != nullptr; e = e->next) {
            plt_msg_show(plt, "end point id:%u", e->epid);
            plt_msg_show(plt, "end point device class: generic:%02Xh, specific:%02Xh", e->generic, e->specific);
            plt_msg_show(plt, "end point name:%s", e->name);
            plt_msg_show(plt, "end point location:%s", e->loc);
            for (zwif_p i = e->intf; i != nullptr; i = i->next) {
                plt_msg_show(plt, "  Command class: %02X, ver:%u, real ver:%u", i->cls, i->ver, i->real_ver);
                // ZWIF_RPT_ROWS_MAX bounds the loop even when rpt_num is larger.
                for (uint8_t r = 0; r < i->rpt_num && r < ZWIF_RPT_ROWS_MAX; ++r)
                    plt_msg_show(plt, "              Report command: %02X", i->rpt[r].rpt_cmd);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Thin wrappers
// ---------------------------------------------------------------------------

int zwnet_ip_text_to_addr(const char *text, uint8_t *addr, int *ipv4)
{
    if (text == nullptr || addr == nullptr || ipv4 == nullptr)
        return ZW_ERR_VALUE;
    return util_ip_addr_parse(text, addr, ipv4);
}

int zwnet_ip_addr_to_text(const uint8_t *addr, char *text, size_t size, int ipv4)
{
    if (addr == nullptr || text == nullptr || size == 0)
        return ZW_ERR_VALUE;
    return util_ip_addr_to_str(addr, text, size, ipv4);
}

int zwnet_local_addr_for_peer(zwnet_p net, const uint8_t *peer, uint8_t *local, int ipv4)
{
    if (net == nullptr || peer == nullptr || local == nullptr)
        return ZW_ERR_VALUE;
    // An IPv6 peer equal to the gateway address gets the session transport's host address. Any
    // other peer is resolved by util_local_addr_get.
    if (!ipv4 && std::memcmp(peer, net->gw_addr, sizeof net->gw_addr) == 0) {
        std::memcpy(local, net->appl->ssn.frm.tpt.host_addr, 16);
        return 0;
    }
    return util_local_addr_get(peer, local, ipv4);
}

int zwnet_gw_addr_get(zwnet_p net, uint8_t *addr, uint8_t *prefix_len)
{
    if (net == nullptr || addr == nullptr || prefix_len == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(net);
    // When util_is_zeros16 returns 0 for the stored address, the call is refused. Otherwise the
    // prefix length is always reported as 64.
    if (util_is_zeros16(net->ctl_ipv6) == 0)
        return ZW_ERR_UNSUPPORTED;
    std::memcpy(addr, net->ctl_ipv6, 16);
    *prefix_len = 64;
    return 0;
}

void *zwnet_gw_discvr_start(zwnet_gw_discvr_fn cb, void *user, int ipv4, int mdns)
{
    if (mdns)
        return mdns_discvr_start(cb, user, ipv4);
    return zip_gw_discvr_start(cb, user, ipv4);
}

int zwnet_gw_discvr_stop(void *handle)
{
    // Any result other than -2 from the mDNS stop is returned as it is. Only -2 passes the handle
    // on to the Z/IP discovery stop.
    const int rc = mdns_discvr_stop(handle);
    if (rc != -2)
        return rc;
    return zip_gw_discvr_stop(static_cast<zip_gw_discvr_t *>(handle));
}

uint8_t zwnet_node_sts_get(zwnet_p net, uint8_t node_id)
{
    // A null network reads as a node that is down.
    if (net == nullptr)
        return APPL_NODE_STS_DOWN;
    return appl_node_sts_get(net->appl.get(), node_id);
}

int zwnet_node_sts_list_get(zwnet_p net, uint8_t *sts)
{
    if (net == nullptr || sts == nullptr)
        return ZW_ERR_VALUE;
    appl_node_sts_copy(net->appl.get(), sts);
    return 0;
}

int zwnet_poll_rm(zwnet_p net, uint16_t handle) { return net ? zwpoll_q_rm(net, handle) : ZW_ERR_VALUE; }
int zwnet_poll_rm_key(zwnet_p net, uint32_t key) { return net ? zwpoll_q_rm_key(net, key) : ZW_ERR_VALUE; }

int zwnet_net_data_save(zwnet_p net, const uint8_t *data, uint16_t len)
{
    // The last two arguments select the network's own data (0, 0) or a client's data (client id,
    // 1). The load and client calls below follow the same pattern.
    return net ? zwnet_data_file_save(net, data, len, 0, 0) : ZW_ERR_VALUE;
}
int zwnet_net_data_load(zwnet_p net, uint8_t **data, uint16_t *len)
{
    return net ? zwnet_data_file_load(net, 0, data, len, 0) : ZW_ERR_VALUE;
}
int zwnet_cli_data_save(zwnet_p net, uint32_t client_id, const uint8_t *data, uint16_t len)
{
    return net ? zwnet_data_file_save(net, data, len, client_id, 1) : ZW_ERR_VALUE;
}
int zwnet_cli_data_load(zwnet_p net, uint32_t client_id, uint8_t **data, uint16_t *len)
{
    return net ? zwnet_data_file_load(net, client_id, data, len, 1) : ZW_ERR_VALUE;
}

namespace {

void cls_list_show(plt_tmr_ctx *plt, const char *title, const uint16_t *cls, uint8_t cnt)
{
    if (cls == nullptr || cnt == 0)
        return;
    plt_msg_show(plt, "%s", title);
    char line[64];
    size_t pos = 0;
    for (uint8_t i = 0; i < cnt; ++i) {
        // Each entry takes four characters, so ten entries fill 40 of the 64 bytes.
        pos += static_cast<size_t>(std::snprintf(line + pos, sizeof line - pos, "%02X, ", cls[i]));
        // Example: 23 classes print as lines of 10, 10 and 3 entries, and each line restarts the
        // buffer at 0.
        if (i % 10 == 9 || i + 1 == cnt) {
            plt_msg_show(plt, "%s", line);
            pos = 0;
        }
    }
}

}  // namespace

void zwnet_new_node_show(plt_tmr_ctx *plt, const appl_node_info_t &info)
{
    plt_msg_show(plt, "new node id:%u", info.node_id);
    plt_msg_show(plt, "listening=%u, optional functions=%u, sensor=%u", info.listen, info.optional, info.sensor);
    plt_msg_show(plt, "Device type: basic=%02Xh, generic=%02Xh, specific=%02X", info.basic, info.gen, info.spec);
    cls_list_show(plt, "unsecure command classes:", info.cmd_cls, info.cmd_cnt);
    // The secure list is read from the info's cmd_cls_ctl and cmd_cnt_ctl fields.
    cls_list_show(plt, "secure command classes:", info.cmd_cls_ctl, info.cmd_cnt_ctl);
}
