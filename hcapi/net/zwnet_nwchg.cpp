// The network change machine (operation 15).
#include "hcapi/net/zwnet_nwchg.h"

#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_ctlr.h"
#include "hcapi/net/zwnet_init_sm.h"
#include "hcapi/net/zwnet_ndb.h"
#include "hcapi/net/zwnet_ni.h"
#include "hcapi/net/zwnet_ops.h"
#include "hcapi/net/zwnet_st.h"

#include <algorithm>
#include <cstring>
#include <string>

// The machine's record (zwnet::nw_chg), under the network mutex.
struct zwnet_nwchg_st {
    // Each state accepts only its own events in zwnet_nw_change_sm; others are ignored.
    uint32_t state{0};  // 0 idle, 1 deferred, 2 controller information, 3 addresses, 4 interview
    // Handle of the one running timer; tmr_arm and tmr_stop keep at most one.
    uint16_t tmr{0};
    // Controller-information sends left. start sets it to info_tries, and each successful send
    // lowers it by one.
    uint16_t retry{0};
    uint8_t incl_ctlr{0};  // 0 not yet, 1 became inclusion controller, 2 re-interview started
    // Moves from 0 to 1 in ctlr_info_step and from 1 to 2 in interview_step, so the full
    // re-interview happens once.
    uint8_t cnt{0};        // bitmap bytes, later added node ids
    uint8_t nodes[ZWNET_NODE_ID_MAX]{};
    // The newest node list that came while the machine ran: its next run.
    uint8_t pend{0};
    uint8_t pend_len{0};
    // Same layout as nodes: pend_len bitmap bytes, capped at bitmap_max.
    uint8_t pend_map[29]{};
};

namespace {

enum : uint32_t {
    st_idle = 0,
    st_deferred = 1,
    st_ctlr_info = 2,
    st_addr = 3,
    st_interview = 4,
};
// A node cache update running at start does not defer the run.
constexpr uint8_t op_low_priority = ZWNET_OP_NODE_CACHE_UPT;  // gives way to a network change
// The longest bitmap kept; longer lists are cut to this length wherever they enter.
constexpr uint8_t bitmap_max = 29;
// With the first send, two controller-information requests in all before a timeout gives up.
constexpr uint16_t info_tries = 2;

// These two results mean try again later: they are retried by timer rather than ending the run.
bool busy(int rc) { return rc == -105 || rc == -115; }

void tmout_cb(void *data);
void retry_cb(void *data);

// Stops the previous timer first, so a stale expiry cannot fire into a later state.
void tmr_arm(zwnet_p net, uint32_t ms, plt_tmr_fn cb)
{
    plt_tmr_stop(&net->plt, net->nw_chg->tmr);
    net->nw_chg->tmr = plt_tmr_start(&net->plt, ms, cb, net);
}

void tmr_stop(zwnet_p net)
{
    plt_tmr_stop(&net->plt, net->nw_chg->tmr);
    net->nw_chg->tmr = 0;
}

// Both timer callbacks end here. They take the lock, return when the platform says this callback
// is not the current one, and clear the handle before feeding the event.
void expiry(void *data, int evt)
{
    auto *net = static_cast<zwnet_p>(data);
    zwnet_lock lk(net);
    if (!plt_tmr_cb_current(&net->plt))
        return;
    net->nw_chg->tmr = 0;
    zwnet_nw_change_sm(net, evt, nullptr);
}
void tmout_cb(void *data) { expiry(data, ZWNET_NWCHG_EVT_TMOUT); }
void retry_cb(void *data) { expiry(data, ZWNET_NWCHG_EVT_RETRY); }

void node_info_cb(appl_layer_ctx *ctx, const appl_node_info_t *info)
{
    auto *net = static_cast<zwnet_p>(ctx->user);
    if (net == nullptr || info == nullptr)
        return;
    const uint8_t unsec = info->cmd_cls ? info->cmd_cnt : 0;
    const uint8_t sec = info->cmd_cls_ctl ? info->cmd_cnt_ctl : 0;
    zwnet_cls_list_show(&net->plt, "unsecure command classes:", info->cmd_cls, unsec);
    zwnet_cls_list_show(&net->plt, "secure command classes:", info->cmd_cls_ctl, sec);
    // Answers with no command classes are dropped before the lock; the info timeout then retries
    // or gives up.
    if (unsec == 0 && sec == 0)
        return;
    zwnet_lock lk(net);
    zwnet_nw_change_sm(net, ZWNET_NWCHG_EVT_NODE_INFO, info);
}

int info_request(zwnet_p net)
{
    return zw_request_node_info(net->appl.get(), node_info_cb, net->ctl.nodeid, 1);
}

void start(zwnet_p net, const uint8_t *report);

// Back to idle; a node list that came meanwhile starts the next run.
void to_idle(zwnet_p net)
{
    tmr_stop(net);
    net->nw_chg->state = st_idle;
    if (net->nw_chg->pend) {
        net->nw_chg->pend = 0;
        // Rebuilt in the layout zwnet_unsolic_node_list_cb builds, a length byte then the bitmap,
        // so start reads it the same way.
        uint8_t report[1 + bitmap_max];
        report[0] = net->nw_chg->pend_len;
        std::memcpy(report + 1, net->nw_chg->pend_map, net->nw_chg->pend_len);
        // The pending list is cleared before start runs, so a list arriving during that run is
        // kept for the run after it.
        start(net, report);
    }
}

void end(zwnet_p net, uint16_t sts)
{
    // Only clears the operation when this machine owns it.
    if (net->curr_op == ZWNET_OP_NW_CHANGED)
        net->curr_op = ZWNET_OP_NONE;
    net->nw_chg->state = st_idle;
    // The listener hears the status before any pending list starts the next run.
    zwnet_notify(net, ZWNET_OP_NW_CHANGED, sts, nullptr);
    to_idle(net);
}

// Sends the controller's node information request, or waits for the
// operation that runs to end.
void start_step(zwnet_p net)
{
    // Any operation other than a low-priority one defers the run; the retry timer calls start_step
    // again.
    if (net->curr_op != ZWNET_OP_NONE && net->curr_op != op_low_priority) {
        plt_msg_ts_show(&net->plt, "Current operation not completed yet, retrying ...");
        tmr_arm(net, ZWNET_NWCHG_RETRY_MS, retry_cb);
        net->nw_chg->state = st_deferred;
        return;
    }
    // Taken before the request goes out (a low-priority operation is
    // cancelled here), given back when it cannot be sent.
    zwnet_op_begin(net, ZWNET_OP_NW_CHANGED);
    const int rc = info_request(net);
    // The operation is taken before sending so that a low-priority one is cancelled, and it is
    // given back when the send fails.
    if (rc != 0)
        zwnet_op_undo(net, ZWNET_OP_NW_CHANGED);
    if (rc == 0) {
        net->nw_chg->state = st_ctlr_info;
        tmr_arm(net, ZWNET_NWCHG_INFO_MS, tmout_cb);
        // Only successful sends use up a try; deferrals and busy results do not.
        if (net->nw_chg->retry > 0)
            net->nw_chg->retry--;
    } else if (busy(rc)) {
        plt_msg_ts_show(&net->plt, "Send Z/IP info cache get err, retrying ...");
        tmr_arm(net, ZWNET_NWCHG_RETRY_MS, retry_cb);
        net->nw_chg->state = st_deferred;
    } else {
        plt_msg_ts_show(&net->plt, "zwnet_nw_change_sm: failed to get Z/IP router controller info, err=%d", rc);
        // Never left deferred without a timer: that would ignore every
        // later node list.
        if (net->nw_chg->state != st_idle)
            end(net, ZWNET_OP_STS_FAILED);
        else
            to_idle(net);
    }
}

// A new run discards the old run's timer, restores the tries and takes the bitmap from a report
// laid out as length then bytes.
void start(zwnet_p net, const uint8_t *report)
{
    tmr_stop(net);
    net->nw_chg->retry = info_tries;
    net->nw_chg->cnt = std::min<uint8_t>(report[0], bitmap_max);
    std::memcpy(net->nw_chg->nodes, report + 1, net->nw_chg->cnt);
    start_step(net);
}

// Starts the node interview, which reports back through zwnet_sm_nw_chg_cb with
// ZWNET_NWCHG_EVT_INTV_DONE.
void interview_step(zwnet_p net)
{
    uint8_t ids[ZWNET_NODE_ID_MAX];
    uint8_t cnt = 0;
    zwnet_ni_param_t p{};
    p.cmplt_cb = zwnet_sm_nw_chg_cb;
    p.op = ZWNET_OP_NW_CHANGED;
    if (net->nw_chg->incl_ctlr == 1) {
        // Once, when the controller became an inclusion controller: every
        // node that cannot sleep or was never interviewed.
        net->nw_chg->incl_ctlr = 2;
        p.new_node = 1;
        // Starts after the controller's own entry and skips its id: only nodes without interfaces,
        // or unable to sleep, are listed.
        for (zwnode_p n = net->ctl.next; n != nullptr && cnt < ZWNET_NODE_ID_MAX; n = n->next)
            if (n->nodeid != net->ctl.nodeid && (n->ep.intf == nullptr || !n->sleep_cap))
                ids[cnt++] = n->nodeid;
    } else {
        // Otherwise the nodes that ctlr_info_step found were added.
        cnt = net->nw_chg->cnt;
        std::memcpy(ids, net->nw_chg->nodes, cnt);
    }
    p.node_id = ids;
    p.cnt = cnt;
    // The interview may end inside its start: the state is set before.
    net->nw_chg->state = st_interview;
    // An empty list, or a 0 from the interview's start, ends the run at once as done.
    if (cnt == 0 || zwnet_node_info_sm(net, ZWNET_NI_EVT_START, &p) == 0)
        end(net, ZWNET_OP_STS_DONE);
}

void ctlr_info_step(zwnet_p net, const appl_node_info_t *info)
{
    tmr_stop(net);
    if (int rc = zwnet_gw_cc_save(info, net->gw_cc); rc != 0)
        plt_msg_ts_show(&net->plt, "zwnet_nw_change_sm: Save Z/IP gw supported command class error:%d", rc);
    const uint8_t unsec = info->cmd_cls ? info->cmd_cnt : 0;
    const uint8_t sec = info->cmd_cls_ctl ? info->cmd_cnt_ctl : 0;
    // The role bits come from the controller's own class lists, with a missing list counted as
    // empty.
    net->controller_role = zwnet_ctlr_role_bits_get(info->cmd_cls, unsec, info->cmd_cls_ctl, sec);
    net->zw_role = zwnet_role_get(net->controller_role, net->suc, net->ctl.nodeid);
    // Becoming an inclusion controller triggers the one full re-interview; a later run does not
    // repeat it.
    if (net->zw_role == 1 && net->nw_chg->incl_ctlr == 0)
        net->nw_chg->incl_ctlr = 1;

    uint8_t added[ZWNET_NODE_ID_MAX];
    uint8_t added_cnt = 0;
    // Applies the reported bitmap and returns the ids new to the network; these replace nodes for
    // the steps that follow.
    if (int rc = zwnet_node_list_update(net, net->nw_chg->nodes, net->nw_chg->cnt, 1, added, &added_cnt); rc != 0)
        plt_msg_ts_show(&net->plt, "zwnet_node_list_update with error:%d", rc);
    net->nw_chg->cnt = added_cnt;
    std::memcpy(net->nw_chg->nodes, added, added_cnt);

    if (added_cnt > 0) {
        zwnet_n2ip_req_t req{};
        std::memcpy(req.node_id, added, added_cnt);
        req.cnt = added_cnt;
        req.retry_obsolete = 1;
        req.cmplt = zwnet_n2ip_done_cb;
        req.data = ZWNET_OP_NW_CHANGED;
        net->nw_chg->state = st_addr;
        // Address resolution reports back as ZWNET_NWCHG_EVT_ADDR_DONE; a failure to start it ends
        // the run as done, skipping the interview.
        if (int rc = zwnet_n2ip_sm(net, ZWNET_N2IP_EVT_START, &req); rc != 0) {
            plt_msg_ts_show(&net->plt, "zwnet_nw_change_sm resolve node id with error:%d", rc);
            end(net, ZWNET_OP_STS_DONE);
        }
        return;
    }
    // No new nodes, but the first inclusion-controller run still interviews.
    if (net->nw_chg->incl_ctlr == 1) {
        net->nw_chg->state = st_addr;
        interview_step(net);
        return;
    }
    end(net, ZWNET_OP_STS_DONE);
}

const char *list_sts_text(uint8_t status)
{
    switch (status) {
    case 0: return "OK";
    case 1: return "No guarantee that returned node list is latest update";
    default: return "unknown";
    }
}

}  // namespace

bool zwnet_nwchg_st_make(zwnet_p net) { return zwnet_st_make(net->nw_chg); }

// Node lists are handled in every state; all other events go to the current state. The result is 0
// only for an accepted node list, and -1 otherwise.
int zwnet_nw_change_sm(zwnet_p net, int evt, const void *data)
{
    zwnet_lock lk(net);
    if (evt == ZWNET_NWCHG_EVT_NODE_LIST) {
        if (data == nullptr)
            return -1;
        const auto *report = static_cast<const uint8_t *>(data);
        // While a run is active, only the newest list is kept; it overwrites any earlier pending
        // one.
        if (net->nw_chg->state != st_idle) {
            // The newest list is what the network is now: keep it for the
            // next run rather than lose the change.
            net->nw_chg->pend = 1;
            net->nw_chg->pend_len = std::min<uint8_t>(report[0], bitmap_max);
            std::memcpy(net->nw_chg->pend_map, report + 1, net->nw_chg->pend_len);
            return 0;
        }
        start(net, report);
        return 0;
    }
    switch (net->nw_chg->state) {
    case st_deferred:
        if (evt == ZWNET_NWCHG_EVT_RETRY)
            start_step(net);
        break;
    case st_ctlr_info:
        if (evt == ZWNET_NWCHG_EVT_TMOUT) {
            // For example, with retry 1 a timeout resends and leaves 0; the next timeout takes the
            // give-up branch.
            if (net->nw_chg->retry > 0) {
                plt_msg_ts_show(&net->plt, "Send Z/IP info cache get retry count = %u", unsigned(net->nw_chg->retry));
                net->nw_chg->retry--;
                const int rc = info_request(net);
                if (rc == 0) {
                    tmr_arm(net, ZWNET_NWCHG_INFO_MS, tmout_cb);
                } else if (busy(rc)) {
                    plt_msg_ts_show(&net->plt, "Send Z/IP info cache get err, retrying ...");
                    tmr_arm(net, ZWNET_NWCHG_INFO_MS, tmout_cb);
                    // A busy send gives back the try it just used and waits another info period.
                    net->nw_chg->retry++;
                } else {
                    plt_msg_ts_show(&net->plt,
                                    "zwnet_nw_change_sm: failed to get Z/IP router controller info, err=%d", rc);
                    end(net, ZWNET_OP_STS_FAILED);
                }
            } else {
                // Tries spent: the stored list is still applied without the controller's
                // information, node 0 is set down through the application layer, and the run ends
                // as done.
                uint8_t added[ZWNET_NODE_ID_MAX], added_cnt = 0;
                zwnet_node_list_update(net, net->nw_chg->nodes, net->nw_chg->cnt, 1, added, &added_cnt);
                appl_node_sts_set(net->appl.get(), 0, APPL_NODE_STS_DOWN, 1);
                end(net, ZWNET_OP_STS_DONE);
            }
        } else if (evt == ZWNET_NWCHG_EVT_NODE_INFO && data != nullptr) {
            ctlr_info_step(net, static_cast<const appl_node_info_t *>(data));
        }
        break;
    case st_addr:
        if (evt == ZWNET_NWCHG_EVT_ADDR_DONE) {
            // A missing status counts as failure.
            const uint8_t sts = data ? *static_cast<const uint8_t *>(data) : 1;
            if (sts == 0)
                interview_step(net);
            else
                end(net, ZWNET_OP_STS_FAILED);
        }
        break;
    case st_interview:
        // No second notify here, because the interview notified the listener itself.
        if (evt == ZWNET_NWCHG_EVT_INTV_DONE) {
            // The interview notified operation 15 itself.
            if (net->curr_op == ZWNET_OP_NW_CHANGED)
                net->curr_op = ZWNET_OP_NONE;
            net->nw_chg->state = st_idle;
            to_idle(net);
        }
        break;
    default:
        break;
    }
    return -1;
}

// Drops any pending list as well, so nothing starts after a stop.
void zwnet_nw_change_stop(zwnet_p net)
{
    zwnet_lock lk(net);
    tmr_stop(net);
    net->nw_chg->state = st_idle;
    net->nw_chg->pend = 0;
}

int zwnet_nw_change_sm_sink(zwnet_p net, int evt, const void *data) { return zwnet_nw_change_sm(net, evt, data); }

void zwnet_unsolic_node_list_cb(appl_layer_ctx *ctx, uint8_t status, uint8_t suc_id, const uint8_t *bitmap,
                                uint8_t len)
{
    auto *net = static_cast<zwnet_p>(ctx->user);
    if (net == nullptr)
        return;
    // The length is capped before use, and a null bitmap counts as empty.
    len = std::min<uint8_t>(len, bitmap_max);
    if (bitmap == nullptr)
        len = 0;
    plt_msg_ts_show(&net->plt, "Unsolicited node list status:%u(%s), suc:%u", status, list_sts_text(status), suc_id);
    // The per-node dump runs only on a full-length bitmap.
    if (len == bitmap_max) {
        unsigned set_cnt = 0;
        zwnet_node_list_show(&net->plt, bitmap, &set_cnt);
    }
    uint8_t report[1 + bitmap_max]{};
    report[0] = len;
    if (len > 0)
        std::memcpy(report + 1, bitmap, len);
    // The copy into report is built before the lock is taken; suc is stored under it just before
    // the event.
    zwnet_lock lk(net);
    net->suc = suc_id;
    zwnet_nw_change_sm(net, ZWNET_NWCHG_EVT_NODE_LIST, report);
}
