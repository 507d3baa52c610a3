// The callback thread: it empties the callback queue and calls the
// application, and runs the library's own follow-ups of what it delivered.
#include "hcapi/net/zwnet_cb_thrd.h"

#include "hcapi/core/zwif_rpt.h"
#include "hcapi/core/zwif_ctl_data.h"
#include "hcapi/core/zwif_rpt_mgmt.h"
#include "hcapi/core/zwif_rpt_sw.h"
#include "hcapi/fac/zwfac.h"
#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_incl.h"
#include "hcapi/net/zwnet_ni.h"

#include <cstring>

namespace {

// The queue keeps one untyped callback per message. Each dispatcher names the function type that
// belongs to its message type, so F must match the signature the posting side stored for that
// type.
template <class F>
F fn_of(const zwnet_cb_msg_t &msg)
{
    return msg.cb.as<F>();
}

// The application hears of a finished or progressing operation first. The library's own follow-ups
// run afterwards: marking the saved network dirty and adding nodes to the polling facilities
// again. Follow-ups are skipped once the run flag is cleared.
void notify_dispatch(zwnet_p net, const zwnet_cb_msg_t &msg)
{
    const auto &n = msg.body.notify;
    // A finished initialisation waits 10 ms on the callback thread before the application is
    // called.
    if (n.op == ZWNET_OP_INITIALIZE && n.sts == ZWNET_OP_STS_DONE)
        plt_sleep(10);
    // A finished sleeping-node update never reaches the application. It only marks the saved
    // network for rewriting, and the return skips every other follow-up.
    if (n.op == ZWNET_OP_SLEEP_NODE_UPT && n.sts == ZWNET_OP_STS_DONE) {
        zwnwsave_dirty_set(net->nw_save_ctx);
        return;
    }
    auto cb = fn_of<zwnet_notify_fn>(msg);
    // zwnet_app_call runs the application with the network mutex released, as the header promises.
    // The lambda captures n by reference into msg, which lives until dispatch returns.
    if (cb != nullptr)
        zwnet_app_call(net, [&] { cb(n.user, n.op, n.sts, n.has_info ? &n.info : nullptr); });
    // The application call may block for a long time while the network stops, so the run flag is
    // read again after it and not before.
    if (!net->cb_thrd.run)
        return;  // exiting: the facilities are going away
    // Only a finished operation has follow-ups. The operations in the first switch change the node
    // set or the network membership, so the saved network must be written again.
    if (n.sts == ZWNET_OP_STS_DONE) {
        switch (n.op) {
        case ZWNET_OP_ADD_NODE:
        case ZWNET_OP_RM_NODE:
        case ZWNET_OP_RP_NODE:
        case ZWNET_OP_RM_FAILED_ID:
        case ZWNET_OP_INITIATE:
        case ZWNET_OP_UPDATE:
        case ZWNET_OP_RESET:
        case ZWNET_OP_MIGRATE:
        case ZWNET_OP_NODE_UPDATE:
        case ZWNET_OP_NW_CHANGED: zwnwsave_dirty_set(net->nw_save_ctx); break;
        default: break;
        }
        // After these operations every node may be new, so all of them go back into the device,
        // wake-up and node-status polls. The wake-up poll context can be null and is checked
        // first.
        switch (n.op) {
        case ZWNET_OP_INITIALIZE:
        case ZWNET_OP_INITIATE:
        case ZWNET_OP_UPDATE:
        case ZWNET_OP_NW_CHANGED:
            zwdpoll_node_add_all(net->dpoll_ctx);
            if (net->wupoll_ctx != nullptr)
                zwwupoll_node_add_all(net->wupoll_ctx);
            zwnspoll_node_add_all(net->nspoll_ctx);
            break;
        default: break;
        }
        return;
    }
    // Initialisation progress "all nodes done" (high byte == low byte).
    if (n.op == ZWNET_OP_INITIALIZE && (n.sts >> 8) != 0 && (n.sts >> 8) == (n.sts & 0xFF))
        zwnwsave_dirty_set(net->nw_save_ctx);
}

// A removed node no longer has a table entry, so its descriptor carries only the id and the
// network, and the facilities drop it after the application has seen it. Any other status fills
// the descriptor from the live node. A node that is not found, or whose descriptor fails to fill,
// gets no callback.
void node_sts_dispatch(zwnet_p net, const zwnet_cb_msg_t &msg)
{
    const auto &s = msg.body.node_sts;
    auto cb = fn_of<zwnet_node_fn>(msg);
    // Value-initialised, so in the removed case every field other than the id and the network is
    // zero.
    zwnode_desc_t desc{};
    if (s.sts == ZWNET_NODE_REMOVED) {
        desc.nodeid = s.node_id;
        desc.net = net;
        if (cb != nullptr)
            zwnet_app_call(net, [&] { cb(s.user, &desc, s.sts); });
        if (!net->cb_thrd.run)
            return;
        // The facilities drop the node only after the application callback, and only while the
        // thread still runs.
        zwdpoll_node_rm(net->dpoll_ctx, &desc);
        zwspoll_node_rm(net->spoll_ctx, s.node_id);
        zwspv_node_cancel(net->spv_ctx, s.node_id);
        if (net->wupoll_ctx != nullptr)
            zwwupoll_node_rm(net->wupoll_ctx, s.node_id);
        zwevtgen_node_rm(net->evtgen_ctx, s.node_id);
        zwnspoll_node_rm(net->nspoll_ctx, s.node_id);
        appl_seq_node_free(net->appl.get(), s.node_id);
        return;
    }
    bool found = false;
    {
        // The lock lives in this inner block only, so the mutex is released before the application
        // is called below.
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, s.node_id);
        found = node != nullptr && zwnode_desc_fill(&desc, node) == 0;
    }
    if (found && cb != nullptr)
        zwnet_app_call(net, [&] { cb(s.user, &desc, s.sts); });
}

void s2_dispatch(zwnet_p net, const zwnet_cb_msg_t &msg)
{
    // Both security-2 message types go to the same application callback as a tagged data block.
    // With no callback the message is dropped.
    auto cb = fn_of<zwnet_sec2_fn>(msg);
    if (cb == nullptr)
        return;
    zwnet_sec2_cb_data_t data{};
    void *user;
    if (msg.type == ZWNET_CB_S2_DSK) {
        user = msg.body.s2_dsk.user;
        data.cb_type = ZWNET_SEC2_CB_DSK_REQ;
        data.dsk_req.pin_required = msg.body.s2_dsk.pin_required;
        data.dsk_req.dsk = msg.body.s2_dsk.dsk;
    } else {
        user = msg.body.s2_keys.user;
        data.cb_type = ZWNET_SEC2_CB_KEY_REQ;
        // The low byte of keys carries the requested keys and the next byte the CSA request. For
        // example, keys 0x0187 gives req_keys 0x87 and req_csa 0x01.
        data.key_req.req_keys = static_cast<uint8_t>(msg.body.s2_keys.keys);
        data.key_req.req_csa = static_cast<uint8_t>(msg.body.s2_keys.keys >> 8);
        // A node that authenticates on its own side shows the user a PIN
        // to type there: the first characters of the gateway's DSK.
        if (data.key_req.req_csa) {
            // The network mutex is held only while the gateway DSK is copied out of the inclusion
            // context.
            zwnet_lock lk(net);
            if (net->incl != nullptr) {
                const char *dsk = net->incl->gw_dsk;
                // At most one byte fewer than csa_pin holds is copied. Because data was
                // zero-initialised, the PIN stays terminated, and it stays empty when there is no
                // inclusion context.
                std::memcpy(data.key_req.csa_pin, dsk, strnlen(dsk, sizeof data.key_req.csa_pin - 1));
            }
        }
    }
    zwnet_app_call(net, [&] { cb(user, &data); });
}

void cached_rpt_dispatch(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    const auto &b = msg->body.rpt;
    // The count is clamped to ZWNET_CB_RPT_VAL_MAX, so a larger count never makes delivery read
    // past the message's value array.
    zwif_cached_rpt_deliver(net, &b.intf, msg->cb, b.rpt, b.cnt < ZWNET_CB_RPT_VAL_MAX ? b.cnt : ZWNET_CB_RPT_VAL_MAX,
                            b.val);
}

using data_fn = bool (*)(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, uint16_t arg);
// One row of the table below: a data kind and the class family that delivers it.
struct data_row_t {
    uint16_t kind;
    data_fn deliver;
};

// Capability data from the interface's supported information (type 1): the
// family of classes that delivers each data kind. A kind not listed is
// dropped.
constexpr data_row_t data_rows[] = {
    {0, zwif_ctl_data_deliver},                       // thermostat fan modes
    {1, zwif_ctl_data_deliver},                       // thermostat modes
    {2, zwif_ctl_data_deliver},                       // setpoint types
    {3, zwif_mgmt_data_deliver},                      // association groups
    {ZWIF_KIND_LVL_SUP, zwif_sw_data_deliver},
    {5, zwif_mgmt_data_deliver},                      // Simple AV commands
    {ZWIF_KIND_ALRM_TYPES, zwif_sw_data_deliver},
    {ZWIF_KIND_ALRM_EVTS, zwif_sw_data_deliver},
    {8, zwif_ctl_data_deliver},                       // protection capabilities
    {9, zwif_ctl_data_deliver},                       // number of user codes
    {ZWIF_KIND_METER_SUP, zwif_sw_data_deliver},
    {ZWIF_KIND_METER_TBL, zwif_sw_data_deliver},
    {ZWIF_KIND_BSNSR_TYPES, zwif_sw_data_deliver},
    {ZWIF_KIND_SNSR_TYPES, zwif_sw_data_deliver},
    {ZWIF_KIND_SNSR_UNITS, zwif_sw_data_deliver},
    {16, zwif_ctl_data_deliver},                      // central scenes
    {ZWIF_KIND_SALRM_TYPES, zwif_sw_data_deliver},
    {ZWIF_KIND_BARRIER_SUBSYS, zwif_sw_data_deliver},
    {ZWIF_KIND_COLOR_IDS, zwif_sw_data_deliver},
    {20, zwif_ctl_data_deliver},                      // one setpoint type's range
};

void data_dispatch(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    const auto &b = msg->body.data;
    // The first row whose kind matches delivers the data. A kind with no row falls off the loop
    // and is dropped without any call.
    for (const data_row_t &row : data_rows)
        if (row.kind == b.kind) {
            row.deliver(net, &b.intf, msg->cb, b.kind, b.arg);
            return;
        }
}

void dev_rec_dispatch(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    const auto &b = msg->body.dev_rec;
    // The switch family gets the record first. Only when it returns false does the controller
    // family get it.
    if (zwif_sw_dev_rec_deliver(net, &b.intf, msg->cb, b.kind, b.arg, b.if_type))
        return;
    zwif_ctl_dev_rec_deliver(net, &b.intf, msg->cb, b.kind, b.arg, b.if_type);
}

// The endpoint interview consumes its events here.
void ep_sm_evt_dispatch(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    // No application call here: the endpoint interview's step runs directly on the callback
    // thread.
    zwnet_ep_sm_evt(net, &msg->body.ep_sm.intf, msg->body.ep_sm.evt);
}

// A delivered set (or a generated event) as if the device had reported it.
void rpt_replay_dispatch(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    const auto &b = msg->body.replay;
    // A length beyond the frame buffer is dropped before any byte is read.
    if (b.len > sizeof b.frame)
        return;
    // Unlike the application calls, the replayed report is dispatched with the network mutex held.
    zwnet_lock lk(net);
    zwif_report_dispatch(zwif_rec_get(&b.intf), b.frame, b.len);
}

void dispatch(zwnet_p net, const zwnet_cb_msg_t &msg)
{
    // The cached-report, data, device-record, endpoint and replay handlers take a pointer, the
    // others a reference, to the same local copy made by the loop.
    switch (msg.type) {
    case ZWNET_CB_RPT: cached_rpt_dispatch(net, &msg); break;
    case ZWNET_CB_DATA: data_dispatch(net, &msg); break;
    case ZWNET_CB_DEV_REC: dev_rec_dispatch(net, &msg); break;
    case ZWNET_CB_OP_NOTIFY: notify_dispatch(net, msg); break;
    case ZWNET_CB_NODE_STS: node_sts_dispatch(net, msg); break;
    case ZWNET_CB_EP_SM_EVT: ep_sm_evt_dispatch(net, &msg); break;
    case ZWNET_CB_S2_DSK:
    case ZWNET_CB_S2_KEYS: s2_dispatch(net, msg); break;
    case ZWNET_CB_DSK_TEXT: {
        auto cb = fn_of<void (*)(void *, char *)>(msg);
        if (cb != nullptr) {
            // The callback takes a non-const char pointer, so it is given a writable copy rather
            // than the const message.
            zwnet_cb_msg_t copy = msg;
            zwnet_app_call(net, [&] { cb(copy.body.dsk_text.user, copy.body.dsk_text.dsk); });
        }
        break;
    }
    case ZWNET_CB_FAC_RESULT: {
        auto cb = fn_of<zwfac_result_fn>(msg);
        const auto &f = msg.body.fac;
        if (cb != nullptr)
            zwnet_app_call(net, [&] { cb(net, f.intf.nodeid, f.intf.epid, f.intf.cls, f.user, f.sts); });
        break;
    }
    case ZWNET_CB_RPT_REPLAY: rpt_replay_dispatch(net, &msg); break;
    // An unknown type is dropped without a call.
    default: break;  // unknown: dropped
    }
}

}  // namespace

void zwnet_cb_thrd(zwnet_p net)
{
    plt_thrd_name_set("zwnet_cb");
    // Each post adds one semaphore count, but one wake drains every queued item, so later wakes
    // may find the list empty and simply wait again. A failed wait or a cleared run flag ends the
    // thread.
    while (plt_sem_wait(net->cb_sem) == 0 && net->cb_thrd.run) {
        for (;;) {
            util_lst_t *item = util_lst_get(net->cb_mtx, &net->cb_lst);
            if (item == nullptr)
                break;
            // A message taken after stopping is freed undelivered. The remaining items stay in the
            // list.
            if (!net->cb_thrd.run) {
                util_lst_free(item);
                break;
            }
            zwnet_cb_msg_t msg;
            // The message is copied out and its list item freed before dispatch, so no list item
            // stays held across an application call.
            std::memcpy(&msg, util_lst_item(item), sizeof msg);
            util_lst_free(item);
            dispatch(net, msg);
            // The flag is checked after every message, so a stop takes effect between two messages
            // and not only at the next wake.
            if (!net->cb_thrd.run)
                break;
        }
    }
}
