// The return-route chain of an association add.
#include "hcapi/core/zwif_rr.h"

#include <algorithm>

namespace {

// The plan's layout, as the association add writes it.
constexpr size_t rr_dst_max = ZWIF_RR_DST_MAX;
constexpr size_t rr_cnt_at = ZWIF_RR_CNT_AT;
constexpr size_t rr_idx_at = ZWIF_RR_IDX_AT;

// Each step of the route chain runs on a thread of its own (a 0 ms timer):
// neither the receive thread that delivered the gateway's reply nor the
// completion thread may wait at the one-send gate.
void rr_step(zwnet_p net, uint8_t node_id, plt_tmr_fn step)
{
    if (plt_tmr_start(&net->plt, 0, step, &net->node_ref[node_id]) == 0)
        plt_msg_ts_show(&net->plt, "Add/delete return route with error:%d", ZW_ERR_NO_RES);
}

void rr_assign_cb(void *data);

// Completion of each return-route request: the next step on success, the
// end of the chain (logged) on failure.
void zwif_grp_cb(appl_layer_ctx *ctx, uint8_t status, uint8_t node_id)
{
    auto *net = ctx != nullptr ? static_cast<zwnet_p>(ctx->user) : nullptr;
    if (net == nullptr)
        return;
    if (status != 0) {
        plt_msg_ts_show(&net->plt, "Add/delete return route with error:%d", status);
        return;
    }
    plt_msg_ts_show(&net->plt, "Grp return route completed successfully");
    if (node_id == 0 || node_id > APPL_NODE_MAX) {
        plt_msg_ts_show(&net->plt, "zwif_grp_cb:invalid node id:%u", node_id);
        return;
    }
    rr_step(net, node_id, rr_assign_cb);
}

void rr_delete_cb(void *data)
{
    auto *ref = static_cast<zwnet_node_ref_t *>(data);
    zwnet_p net = ref->net;
    if (const int rc = zw_delete_return_route(net->appl.get(), ref->node_id, zwif_grp_cb); rc < 0)
        plt_msg_ts_show(&net->plt, "zw_delete_return_route with error:%d", rc);
}

void rr_assign_cb(void *data)
{
    auto *ref = static_cast<zwnet_node_ref_t *>(data);
    zwnet_p net = ref->net;
    const uint8_t node_id = ref->node_id;
    uint8_t dst;
    {
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, node_id);
        if (node == nullptr) {
            plt_msg_ts_show(&net->plt, "zwif_grp_cb:invalid node id:%u", node_id);
            return;
        }
        uint8_t *plan = node->ret_route;
        if (plan[rr_idx_at] >= std::min<size_t>(plan[rr_cnt_at], rr_dst_max))
            return;  // every destination has its route
        dst = plan[plan[rr_idx_at]++];
    }
    if (const int rc = zw_assign_return_route(net->appl.get(), node_id, dst, zwif_grp_cb); rc < 0)
        plt_msg_ts_show(&net->plt, "zw_assign_return_route with error:%d", rc);
}

}  // namespace

void zwif_grp_rr_start(zwnet_p net, uint8_t node_id)
{
    if (net != nullptr && node_id != 0 && node_id <= APPL_NODE_MAX)
        rr_step(net, node_id, rr_delete_cb);
}

