// The callback queue: what producers post for the callback thread.
#include "hcapi/net/zwnet_cb.h"

void zwnet_cb_post(zwnet_p net, const zwnet_cb_msg_t *msg)
{
    if (net == nullptr || msg == nullptr || net->cb_mtx == nullptr)
        return;
    // While the application's callback blocks, reports must not pile up
    // without end: beyond the bound the newest reports are dropped (the
    // interface caches keep their values). Operation, node-status and
    // security messages always go in: someone waits for each of them.
    const bool report = msg->type == ZWNET_CB_RPT || msg->type == ZWNET_CB_DATA || msg->type == ZWNET_CB_DEV_REC ||
                        msg->type == ZWNET_CB_RPT_REPLAY;
    const int rc = report ? util_lst_add_max(net->cb_mtx, &net->cb_lst, msg, sizeof *msg, ZWNET_CB_Q_MAX)
                          : util_lst_add(net->cb_mtx, &net->cb_lst, msg, sizeof *msg);
    if (rc == 0) {
        plt_sem_post(net->cb_sem);
        return;
    }
    const uint32_t dropped = ++net->cb_drop_cnt;
    // The first drop and every 64th after it, so that a flood does not also
    // flood the log.
    if (dropped == 1 || dropped % 64 == 0)
        plt_msg_ts_show(&net->plt, "zwnet_cb_post: callback queue full, %u report(s) dropped so far", dropped);
}

void zwnet_notify(zwnet_p net, uint8_t op, uint16_t sts, const zwnet_op_info_t *info)
{
    if (net == nullptr || net->init.notify == nullptr)
        return;
    zwnet_cb_msg_t msg;
    msg.cb = net->init.notify;
    msg.type = ZWNET_CB_OP_NOTIFY;
    msg.body.notify.user = net->init.user;
    msg.body.notify.op = op;
    msg.body.notify.sts = sts;
    if (info != nullptr) {
        msg.body.notify.has_info = 1;
        msg.body.notify.info = *info;
    }
    zwnet_cb_post(net, &msg);
}

void zwnet_node_sts_notify(zwnet_p net, uint8_t node_id, uint32_t sts)
{
    if (net == nullptr || net->init.node == nullptr || !net->node_sts_ena)
        return;
    zwnet_cb_msg_t msg;
    msg.cb = net->init.node;
    msg.type = ZWNET_CB_NODE_STS;
    msg.body.node_sts.user = net->init.user;
    msg.body.node_sts.sts = sts;
    msg.body.node_sts.node_id = node_id;
    zwnet_cb_post(net, &msg);
}

void zwnet_node_sts_cb(appl_layer_ctx *ctx, uint8_t node_id, uint8_t status)
{
    auto *net = ctx ? static_cast<zwnet_p>(ctx->user) : nullptr;
    if (net != nullptr && net->init.node != nullptr)
        zwnet_node_sts_notify(net, node_id, static_cast<uint32_t>(status) + 3);
}
