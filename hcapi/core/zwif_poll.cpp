// The poll form of the get calls: the Get of the interface, handed to the
// report poll facility, which sends it now and then every interval.
#include "hcapi/core/zwrec.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/include/zwif.h"

#include <cstring>

// A request holds up to two class bytes, the Get command and its parameters.
static_assert(ZWPOLL_CMD_MAX >= 3 + ZWIF_GET_PARAM_MAX, "a poll request holds the longest Get");

int zwif_get_report_poll(const zwif_desc_t *intf, const uint8_t *param, uint8_t param_len, uint8_t get_cmd,
                         zwpoll_req_t *poll_req)
{
    // A null param is accepted only when param_len is 0.
    if (intf == nullptr || intf->net == nullptr || poll_req == nullptr || (param == nullptr && param_len != 0))
        return ZW_ERR_VALUE;
    if (param_len > ZWIF_GET_PARAM_MAX)
        return ZW_ERR_MEMORY;
    zwnet_p net = intf->net;
    zwpoll_add_req_t req;
    {
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, intf->nodeid);
        if (node == nullptr)
            return ZW_ERR_NODE_NOT_FOUND;
        // Only the node lookup and its queue flag need the lock.
        req.slp_node = node->enable_cmd_q != 0;
    }
    // Classes above 0xFF take two bytes, high byte first. For example, 0x1234 becomes 0x12, 0x34.
    if (intf->cls > 0xFF)
        req.cmd[req.len++] = static_cast<uint8_t>(intf->cls >> 8);
    req.cmd[req.len++] = static_cast<uint8_t>(intf->cls);
    req.cmd[req.len++] = get_cmd;
    if (param_len != 0)
        std::memcpy(req.cmd + req.len, param, param_len);
    req.len = static_cast<uint8_t>(req.len + param_len);
    req.intf = *intf;
    req.key = poll_req->key;
    // A nonzero interval is doubled, and an interval of 0 gives 20.
    req.intv = poll_req->interval != 0 ? uint32_t{poll_req->interval} * 2 : 20;
    req.rpt_cnt = poll_req->poll_cnt;
    req.cb = poll_req->cb;
    req.user = poll_req->user;
    uint16_t handle = 0;
    // Without a poll_add hook, the call reports ZW_ERR_UNSUPPORTED.
    const int rc = net->fac_hooks.poll_add != nullptr ? net->fac_hooks.poll_add(net, &req, &handle)
                                                      : ZW_ERR_UNSUPPORTED;
    if (rc != 0) {
        plt_msg_ts_show(&net->plt, "zwif_get_report_poll with error:%d", rc);
        return rc;
    }
    // The handle is written only on success.
    poll_req->handle = handle;
    return 0;
}

