// The public calls that start an operation: node update, network update,
// reset, controller change and node-information sending. Each takes the
// operation with the one-operation rule before it sends anything and gives
// it back when its first step fails.
#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_ctlr.h"
#include "hcapi/net/zwnet_ndb.h"
#include "hcapi/net/zwnet_ni.h"
#include "hcapi/net/zwnet_ops.h"

#include <cstdio>

namespace {

constexpr uint8_t tx_opt_explore = 0x20;  // explore frames
constexpr uint8_t migrate_mode = 0x02;

// Maps the gateway's controller-change status byte to log text only; zwnet_migrate_cb separately
// counts 6 ("OK") and 9 ("Migrated but insecure") as success.
const char *migrate_sts_text(uint8_t sts)
{
    switch (sts) {
    case 6: return "OK";
    case 7: return "Failed";
    case 9: return "Migrated but insecure";
    default: return "unknown";
    }
}

// The new controller's address is known: the operation ends with it.
void migrate_addr_done(zwnet_p net, uint8_t status, const uint64_t *)
{
    // Completion of the node-to-address step that zwnet_migrate_cb starts. An abort or reset may
    // already have set the operation back to 0, and then nothing more is reported.
    zwnet_lock lk(net);
    if (net->curr_op != ZWNET_OP_MIGRATE)
        return;
    net->curr_op = ZWNET_OP_NONE;
    // A lookup status of 0 ends the operation as done; any other value ends it as failed.
    zwnet_notify(net, ZWNET_OP_MIGRATE, status == 0 ? ZWNET_OP_STS_DONE : ZWNET_OP_STS_FAILED, nullptr);
}

// The gateway's answer to the request sent by zwnet_migrate. It logs before taking the network
// mutex, records the new controller, reports an interim status, then hands the node to the address
// lookup, whose end comes back through migrate_addr_done.
void zwnet_migrate_cb(appl_layer_ctx *ctx, const appl_node_info_t *info)
{
    auto *net = static_cast<zwnet_p>(ctx->user);
    if (net == nullptr || info == nullptr)
        return;
    plt_tmr_ctx *plt = &net->plt;
    plt_msg_ts_show(plt, "zwnet_migrate_cb: status:%u (%s)", info->status, migrate_sts_text(info->status));
    zwnet_lock lk(net);
    if (net->curr_op != ZWNET_OP_MIGRATE)
        return;
    const bool ok = info->status == 6 || info->status == 9;
    // A node id outside the network's range cannot be a new controller.
    if (!ok || info->node_id == 0 || info->node_id > ZWNET_NODE_ID_MAX) {
        // The clear stops the step timer and resets every machine. The failure is reported while
        // the operation is still current, and only then does it become 0.
        zwnet_op_clr(net);
        zwnet_notify(net, ZWNET_OP_MIGRATE, ZWNET_OP_STS_FAILED, nullptr);
        net->curr_op = ZWNET_OP_NONE;
        return;
    }
    zwnet_new_node_show(plt, *info);
    zwnode_info_apply(net, info, nullptr);
    // The added-node notice goes out only when the record is found in the list after the info was
    // applied.
    if (zwnode_find(&net->ctl, info->node_id) != nullptr)
        zwnet_node_sts_notify(net, info->node_id, ZWNET_NODE_ADDED);
    // Interim status 1 for the operation. The final done or failed status comes later, from
    // migrate_addr_done or from the failure path below.
    zwnet_notify(net, ZWNET_OP_MIGRATE, 1, nullptr);
    zwnet_n2ip_req_t req{};
    req.node_id[0] = info->node_id;
    req.cnt = 1;
    req.cmplt = migrate_addr_done;
    req.data = ZWNET_OP_MIGRATE;
    // A nonzero start means no lookup will run and no completion will come, so the operation is
    // ended here the same way as a failed status.
    if (zwnet_n2ip_sm(net, ZWNET_N2IP_EVT_START, &req) != 0) {
        zwnet_op_clr(net);
        net->curr_op = ZWNET_OP_NONE;
        zwnet_notify(net, ZWNET_OP_MIGRATE, ZWNET_OP_STS_FAILED, nullptr);
    }
}

void zwnet_send_nif_cb(appl_layer_ctx *ctx, int status, void *, uint8_t)
{
    auto *net = static_cast<zwnet_p>(ctx->user);
    if (net == nullptr)
        return;
    if (status != 0)
        plt_msg_ts_show(&net->plt, "zwnet_send_nif_cb with error:%u", zwif_tx_sts_map(status));
    {
        zwnet_lock lk(net);
        // Another operation may have replaced this one meanwhile (an abort
        // ended it): its end is not ours to report.
        if (net->curr_op != ZWNET_OP_SEND_NIF)
            return;
    }
    // zwnet_abort takes the mutex itself, so it runs after the scoped lock is released. For this
    // operation abort_local has nothing to stop, and the abort's final check sets it back to 0
    // before the caller is notified.
    zwnet_abort(net);
    zwnet_notify(net, ZWNET_OP_SEND_NIF, status == 0 ? ZWNET_OP_STS_DONE : ZWNET_OP_STS_FAILED, nullptr);
}

}  // namespace

int zwnode_update(const zwnode_desc_t *node)
{
    if (node == nullptr || node->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_p net = node->net;
    zwnet_lock lk(net);
    if (zwnode_rec_get(node) == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    if (node->nodeid == net->ctl.nodeid)
        return ZW_ERR_UNSUPPORTED;
    // The record is checked before the start so that a missing node is refused without taking the
    // operation.
    const int rc = zwnet_op_begin(net, ZWNET_OP_NODE_UPDATE);
    if (rc != 0)
        return rc;
    // The start may have waited out a network save: the node may be gone.
    if (zwnode_rec_get(node) == nullptr) {
        zwnet_op_undo(net, ZWNET_OP_NODE_UPDATE);
        return ZW_ERR_NODE_NOT_FOUND;
    }
    const uint8_t id = node->nodeid;
    zwnet_ni_param_t p{};
    // The parameter points at the local copy of the id, a one-entry list that lives only for this
    // call.
    p.node_id = &id;
    p.cnt = 1;
    p.op = ZWNET_OP_NODE_UPDATE;
    // Here a return of 0 from the node-information machine's start is what is treated as failure.
    if (zwnet_node_info_sm(net, ZWNET_NI_EVT_START, &p) == 0) {
        plt_msg_ts_show(&net->plt, "zwnode_update failed");
        zwnet_op_undo(net, ZWNET_OP_NODE_UPDATE);
        return ZW_ERR_OP_FAILED;
    }
    return 0;
}

int zwnet_update(zwnet_p net)
{
    if (net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(net);
    const int rc = zwnet_op_begin(net, ZWNET_OP_UPDATE);
    if (rc != 0)
        return rc;
    // A nonzero return from the update machine's sink means it never started, so the operation is
    // given back for the next caller.
    if (zwnet_updt_sm_sink(net, 2, nullptr) != 0) {
        plt_msg_ts_show(&net->plt, "zwnet_update failed");
        zwnet_op_undo(net, ZWNET_OP_UPDATE);
        return ZW_ERR_OP_FAILED;
    }
    return 0;
}

int zwnet_reset(zwnet_p net)
{
    if (net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(net);
    const int rc = zwnet_op_begin(net, ZWNET_OP_RESET);
    if (rc != 0)
        return rc;
    // The node in the controller's lifeline hears of the reset first.
    const uint8_t tell = !net->grps.empty() && net->grps.front().member != 0 && net->zw_role != 4 ? 1 : 0;
    if (zwnet_rst_sm_sink(net, 1, &tell) != 0) {
        plt_msg_ts_show(&net->plt, "Fail to reset controller");
        zwnet_op_undo(net, ZWNET_OP_RESET);
        return ZW_ERR_OP_FAILED;
    }
    return 0;
}

int zwnet_migrate(zwnet_p net)
{
    if (net == nullptr)
        return ZW_ERR_VALUE;
    {
        zwnet_lock lk(net);
        // The role is read under its own short lock, which is released before zwnet_op_begin takes
        // the mutex again.
        if (!(net->controller_role & 0x04))
            return ZW_ERR_UNSUPPORTED;
    }
    const int rc = zwnet_op_begin(net, ZWNET_OP_MIGRATE);
    if (rc != 0)
        return rc;
    int snd = 0;
    // The send runs through zwnet_app_call. The gateway's reply arrives in zwnet_migrate_cb.
    zwnet_app_call(net, [&] {
        snd = zw_controller_change(net->appl.get(), zwnet_migrate_cb, migrate_mode, tx_opt_explore);
    });
    if (snd != 0) {
        plt_msg_ts_show(&net->plt, "zwnet_migrate with error:%d", snd);
        zwnet_op_undo(net, ZWNET_OP_MIGRATE);
        return ZW_ERR_OP_FAILED;
    }
    return 0;
}

int zwnet_send_nif(zwnet_p net, const zwnode_desc_t *node, uint8_t broadcast)
{
    if (net == nullptr || (!broadcast && node == nullptr))
        return ZW_ERR_VALUE;
    const int rc = zwnet_op_begin(net, ZWNET_OP_SEND_NIF);
    if (rc != 0)
        return rc;
    zw_nif_snd_param_t prm{};
    prm.snd_dst = 0;
    // Example: a unicast to node 5 sends to 5 with tx options 0x21. A broadcast sends to 0xFF with
    // only the explore bit, 0x20, and never reads node.
    prm.dst_node = broadcast ? 0xFF : node->nodeid;
    prm.tx_opt = static_cast<uint8_t>(tx_opt_explore | (broadcast ? 0x00 : 0x01));
    prm.cb = zwnet_send_nif_cb;
    int snd = 0;
    zwnet_app_call(net, [&] { snd = zw_send_node_info(net->appl.get(), &prm); });
    // The raw send result goes back to the caller as it is, not mapped to ZW_ERR_OP_FAILED.
    if (snd != 0)
        zwnet_op_undo(net, ZWNET_OP_SEND_NIF);
    return snd;
}

