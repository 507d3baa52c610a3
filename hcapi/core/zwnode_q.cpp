// Node command queues: the get/report table, the report wait of FLiRS nodes,
// the post-send tasks, the hand-off of a sleeping node's queue at wake-up and
// the queue calls of the public interface. Nothing here sends: the send path
// (zwsend) fills the queues and flushes Multi Command batches, and the queue
// threads (zwnode_q_thrd) send what the queues hand them, both through
// zwif_exec with the completions defined here.
#include "hcapi/core/zwnode_q.h"

#include "hcapi/core/zwcls.h"
#include "hcapi/core/zwif_rr.h"
#include "hcapi/core/zwnet_cb_msg.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---------------------------------------------------------------------------
// The get/report table: which report answers which get
// ---------------------------------------------------------------------------

using namespace zwcls;

// The gets whose report the node queues wait for.
constexpr get_t get_rpt_tbl[] = {
    bsensor_get,   bsensor_sup_get,      sensor_get,         sensor_sup_get,       sensor_unit_get,
    meter_get,     meter_sup_get,        meter_tbl_get,      pulse_get,            av_sup_get,
    config_get,    level_get,            level_sup_get,      color_get,            color_sup_get,
    switch_binary_get, assoc_get,        assoc_specific_get, assoc_grp_cnt_get,    mc_assoc_get,
    mc_assoc_grp_cnt_get, cmd_rec_cnt_get, cmd_get,          wkup_get,             basic_get,
    dlck_op_get,   dlck_cfg_get,         usrcod_get,         usrcod_sup_get,       alarm_get,
    alarm_sup_get, alarm_evt_get,        battery_get,        fan_mode_get,         fan_mode_sup_get,
    fan_state_get, mode_get,             mode_sup_get,       op_state_get,         setback_get,
    setpoint_get,  setpoint_sup_get,     setpoint_range_get, clock_get,            schedule_get,
    schedule_chg_get, schedule_ovr_get,  prot_get,           prot_sup_get,         prot_ec_get,
    prot_tmout_get, indicator_get,       fw_md_get,          fw_req_get,           power_get,
    power_test_get, ip_assoc_get,        csc_sup_get,        csc_cfg_get,          salrm_get,
    salrm_sup_get, barrier_get,          barrier_sup_get,    barrier_sig_get,      supervision_get,
};
// The table is checked when compiling: exactly 65 rows, and no get appears twice. Because of this,
// the linear search in zwif_get_rpt_cmd can stop at the first row that matches, and no second row
// can name a different report for the same get.
static_assert(std::size(get_rpt_tbl) == 65, "65 gets with a known report");
static_assert(gets_unique(get_rpt_tbl), "each get appears once");

// The application layer's context carries the network in its user field. A null context gives a
// null network, and each completion returns early on that.
zwnet_p net_of(appl_layer_ctx *ctx) { return ctx ? static_cast<zwnet_p>(ctx->user) : nullptr; }

// Ends a node's report wait and lets the wait-queue thread serve it (network
// mutex held).
void wait_release(zwnet_p net, zwnode_p node)
{
    // The timer is stopped first so that a pending time-out cannot release the node a second time.
    // Clearing wait_rpt is what lets the wait-queue thread's serve loop take the next command.
    // Zeroing wait_cls and wait_cmd means a late report can no longer match.
    plt_tmr_stop(&net->plt, node->wait_tmr);
    node->wait_tmr = 0;
    node->wait_rpt = 0;
    node->wait_cls = 0;
    node->wait_cmd = 0;
    try {
        // The node is handed over by id, not by pointer. The wait-queue thread looks it up again,
        // so a node freed in the meantime is skipped.
        net->wait_q_list.push_back(node->nodeid);
    } catch (const std::bad_alloc &) {
        return;
    }
    plt_sem_post(net->wait_q_sem);
}

// The 10 s report wait ran out.
void wait_tmout_cb(void *data)
{
    // The data is the network's per-node reference slot, not the node record. It outlives the
    // node, which is why the node is found again by id under the mutex.
    auto *ref = static_cast<zwnet_node_ref_t *>(data);
    zwnet_p net = ref->net;
    zwnet_lock lk(net);
    if (!plt_tmr_cb_current(&net->plt))
        return;  // stopped or re-armed since
    zwnode_p node = zwnode_find(&net->ctl, ref->node_id);
    if (node == nullptr)
        return;
    // The handle is cleared before wait_release, so its plt_tmr_stop is given 0 rather than the
    // timer that is firing right now.
    node->wait_tmr = 0;
    wait_release(net, node);
}

// Runs in two passes. Under the network mutex it copies each qualifying return route into its node
// and keeps only the node id. After the mutex is released it starts a group report request for
// each kept id, so no record pointer crosses the release.
void tasks_run(zwnet_p net, zwnode_task_list_t *list)
{
    std::vector<uint8_t> routed;
    {
        zwnet_lock lk(net);
        for (zwnode_tx_task_t &t : list->tasks) {
            // Return routes are renewed only by a gateway that lets us include.
            if (t.kind != ZWNODE_TASK_RET_ROUTE || !(net->controller_role & 0x02) || t.payload.size() < 6)
                continue;
            zwnode_p node = zwnode_find(&net->ctl, t.node_id);
            if (node == nullptr)
                continue;
            // The copy fills the whole ret_route field from the front of the payload.
            std::memcpy(node->ret_route, t.payload.data(), sizeof node->ret_route);
            try {
                routed.push_back(t.node_id);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    for (uint8_t node_id : routed)
        zwif_grp_rr_start(net, node_id);
}

// Wake-up follow-up (network mutex held): tells the polling facilities.
void wkup_done(zwnet_p net, zwnode_p node)
{
    // A node whose descriptor cannot be filled (no network, or node id 0) gets no follow-up at
    // all.
    zwnode_desc_t desc;
    if (zwnode_desc_fill(&desc, node) != 0)
        return;
    // The node-status poller is told on every wake-up. The device poller is told only when no
    // update is marked for this wake-up. A marked update goes to the node interview instead.
    if (net->fac_hooks.nspoll_wkup_notif != nullptr)
        net->fac_hooks.nspoll_wkup_notif(net->nspoll_ctx, &desc);
    if (!node->upd_on_wkup) {
        if (net->fac_hooks.dpoll_wkup != nullptr)
            net->fac_hooks.dpoll_wkup(net->dpoll_ctx, &desc);
        return;
    }
    // The node interview runs the update (or keeps the mark while another
    // operation runs).
    if (net->ni_wkup_updt != nullptr)
        net->ni_wkup_updt(net, node->nodeid);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

int zwif_cls_cmd_get(const uint8_t *cmd, uint16_t len, uint16_t *cls, uint8_t *cmd_id)
{
    // Anything shorter than two bytes holds no class and command. The outputs are left untouched
    // whenever 0 is returned.
    if (cmd == nullptr || len < 2)
        return 0;
    // Class bytes from 0xF1 start a two-byte class. For example, {0xF1, 0x00, 0x05} gives class
    // 0xF100 and command 5, while {0x25, 0x02} gives class 0x25 and command 2.
    if (cmd[0] >= 0xF1) {
        if (len < 3)
            return 0;
        *cls = static_cast<uint16_t>(cmd[0] << 8 | cmd[1]);
        *cmd_id = cmd[2];
    } else {
        *cls = cmd[0];
        *cmd_id = cmd[1];
    }
    return 1;
}

int zwif_get_rpt_cmd(const uint8_t *cmd, uint16_t len, uint16_t *cls, uint8_t *rpt)
{
    uint16_t c;
    uint8_t g;
    if (!zwif_cls_cmd_get(cmd, len, &c, &g))
        return 0;
    // This is a linear search over the get/report table. Only a frame whose class and command
    // match a row yields a report, and that report is the row's own.
    for (const get_t &row : get_rpt_tbl) {
        if (row.cls == c && row.get == g) {
            *cls = c;
            *rpt = row.rpt;
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Report wait
// ---------------------------------------------------------------------------

void zwnode_wait_tx_cb(appl_layer_ctx *ctx, int status, void *, uint8_t node_id)
{
    // This is the completion for a command that expects a report. A failed send releases the node
    // at once. A good send restarts the 10 s bound from the acknowledgement.
    zwnet_p net = net_of(ctx);
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    zwnode_p node = zwnode_find(&net->ctl, node_id);
    // The report may have come before the acknowledgement was handled.
    if (node == nullptr || !node->wait_rpt)
        return;
    if (status != 0) {
        // The report cannot come now, so the wait-queue thread is let straight on to the next
        // command.
        wait_release(net, node);
        return;
    }
    // This stops the timer that zwnode_wait_hold armed while the command was still queued. The
    // full wait then counts from the send, not from the queueing.
    plt_tmr_stop(&net->plt, node->wait_tmr);
    node->wait_tmr = plt_tmr_start(&net->plt, ZWNODE_RPT_WAIT_MS, wait_tmout_cb, &net->node_ref[node_id]);
    if (node->wait_tmr == 0)
        wait_release(net, node);  // no timer: waiting would be for ever
}

// The completion owns the task list and always frees it. The tasks run only when the send
// succeeded, and only with a network to run them in.
void zwnode_tx_cb(appl_layer_ctx *ctx, int status, void *tasks, uint8_t)
{
    auto *list = static_cast<zwnode_task_list_t *>(tasks);
    zwnet_p net = net_of(ctx);
    if (list == nullptr)
        return;
    if (status == 0 && net != nullptr)
        tasks_run(net, list);
    zwnode_cb_q_rm_all(list);
}

// One send can both expect a report and carry tasks. The report wait is settled first, then
// zwnode_tx_cb runs the tasks and frees the list. The wait completion never reads the user
// pointer.
void zwnode_wait_tx_task_cb(appl_layer_ctx *ctx, int status, void *tasks, uint8_t node_id)
{
    zwnode_wait_tx_cb(ctx, status, nullptr, node_id);
    zwnode_tx_cb(ctx, status, tasks, node_id);
}

void zwnode_wait_hold(zwnet_p net, zwnode_p node)
{
    // A second command that expects a report does not re-arm the bound set by the first one.
    if (node->wait_rpt)
        return;  // an earlier command holds it, with its own bound
    // The report wait's time-out bounds the hold too: the queue may be
    // cancelled, or its batch fail, before the command leaves, and nothing
    // else would then end the wait. Sending the command re-arms it.
    node->wait_tmr = plt_tmr_start(&net->plt, ZWNODE_RPT_WAIT_MS, wait_tmout_cb, &net->node_ref[node->nodeid]);
    // The node is marked as waiting only when a timer exists to end the wait. Without a timer,
    // later commands keep joining the batch instead of waiting forever.
    if (node->wait_tmr != 0)
        node->wait_rpt = 1;
}

void zwnode_wait_release(zwnet_p net, uint8_t node_id)
{
    // An unknown node id is ignored.
    zwnode_p node = zwnode_find(&net->ctl, node_id);
    if (node != nullptr)
        wait_release(net, node);
}

void zwnode_wait_rpt_chk(zwif_p intf, const uint8_t *cmd, uint16_t len)
{
    // This runs on each incoming report. It does nothing for a null interface or a frame too short
    // to hold a class and command.
    uint16_t cls;
    uint8_t id;
    if (intf == nullptr || !zwif_cls_cmd_get(cmd, len, &cls, &id))
        return;
    zwnode_p node = intf->ep->node;
    // A wait with class 0 was armed without a known report, so no report can end it. Only the
    // time-out or a failed send releases it.
    if (node->wait_rpt && node->wait_cls != 0 && node->wait_cls == cls && node->wait_cmd == id)
        wait_release(node->net, node);
}

void zwnode_wkup_done(zwnode_p node)
{
    if (node != nullptr)
        wkup_done(node->net, node);
}

int zwnode_wkup_q_post(zwif_p intf)
{
    // The return value 0 tells the caller that nothing was handed over. That covers both an empty
    // queue and allocation failure, and in either case the caller runs the wake-up follow-up
    // itself.
    if (intf == nullptr)
        return 0;
    zwnode_p node = intf->ep->node;
    zwnet_p net = node->net;
    if (node->cmd_q.empty())
        return 0;
    auto ent = std::unique_ptr<zwnet_wkup_ent_t>(new (std::nothrow) zwnet_wkup_ent_t);
    if (!ent)
        return 0;
    ent->node_id = node->nodeid;
    // The wake-up list is guarded by cmd_q_mtx and not by the network mutex, because the
    // command-queue thread takes entries from it without holding the network mutex.
    plt_mtx_lck(net->cmd_q_mtx);
    try {
        // If the append fails, the node's queue has not yet been touched. Its commands stay with
        // the node for a later wake-up.
        net->wkup_list.push_back(std::move(ent));
    } catch (const std::bad_alloc &) {
        plt_mtx_ulck(net->cmd_q_mtx);
        return 0;
    }
    // The swap moves the whole queue into the entry just appended and leaves the node's queue
    // empty. Commands queued after this point wait for the next wake-up.
    net->wkup_list.back()->q.swap(node->cmd_q);
    plt_mtx_ulck(net->cmd_q_mtx);
    // Each entry gets one post, and the command-queue thread drains the whole list on each wake.
    plt_sem_post(net->cmd_q_sem);
    return 1;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

bool zwnode_q_cmd_cmp(const zwnode_q_cmd_t &a, const zwnode_q_cmd_t &b)
{
    // Two records count as the same command when the endpoint, op and command bytes match. The
    // node, the report expectation and the tasks are not compared.
    return a.intf.epid == b.intf.epid && a.op == b.op && a.cmd == b.cmd;
}

void zwnode_cmd_q_rm_all(zwnode_p node) { node->cmd_q.clear(); }
void zwnode_wait_q_rm_all(zwnode_p node) { node->wait_q.clear(); }
// Deleting the list drops its tasks without running them, as a failed send would.
void zwnode_cb_q_rm_all(zwnode_task_list_t *tasks) { delete tasks; }

// There are four outcomes: report and tasks give the combined completion; report alone gives the
// wait completion; tasks alone give the task runner; neither gives no completion. The list,
// possibly null, always becomes the user pointer, so ownership goes with the completion.
void zwnode_q_cmpl_pick(bool rpt, zwnode_task_list_t *tasks, zwif_tx_cmpl_fn *cb, void **user)
{
    if (rpt)
        *cb = tasks ? zwnode_wait_tx_task_cb : zwnode_wait_tx_cb;
    else
        *cb = tasks ? zwnode_tx_cb : nullptr;
    *user = tasks;
}

// ---------------------------------------------------------------------------
// Public queue calls
// ---------------------------------------------------------------------------

int zwnode_cmd_q_get(const zwnode_desc_t *node, uint16_t **op_codes)
{
    // The out pointer is cleared before any other check, so every failure leaves it null.
    if (op_codes == nullptr)
        return 0;
    *op_codes = nullptr;
    if (node == nullptr || node->net == nullptr)
        return 0;
    zwnet_lock lk(node->net);
    zwnode_p n = zwnode_rec_get(node);
    if (n == nullptr)
        return 0;
    int cnt = 0;
    // Only records that carry a single op are counted and reported. Batched records with several
    // ops do not appear in the array.
    for (const auto &rec : n->cmd_q)
        if (rec->op_cnt == 1)
            ++cnt;
    if (cnt == 0)
        return 0;
    // The caller owns the array and frees it with free. A count of 0 allocates nothing.
    auto *ops = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * static_cast<size_t>(cnt)));
    if (ops == nullptr)
        return 0;
    int k = 0;
    for (const auto &rec : n->cmd_q)
        if (rec->op_cnt == 1)
            ops[k++] = rec->op;
    *op_codes = ops;
    return cnt;
}

int zwnode_cmd_q_cancel(const zwnode_desc_t *node)
{
    if (node == nullptr || node->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(node->net);
    zwnode_p n = zwnode_rec_get(node);
    if (n == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    // Only the sleeping-node queue is cleared. A report wait in progress and the node's wait queue
    // stay as they are.
    zwnode_cmd_q_rm_all(n);
    return 0;
}

int zwnode_cmd_q_ena_set(const zwnode_desc_t *node, uint8_t enable)
{
    if (node == nullptr || node->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(node->net);
    zwnode_p n = zwnode_rec_get(node);
    if (n == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    // Only a node that can sleep has a sleeping-node queue to switch. Turning it off also throws
    // away what it already holds.
    if (!n->sleep_cap)
        return ZW_ERR_UNSUPPORTED;
    n->enable_cmd_q = enable ? 1 : 0;
    if (!enable)
        zwnode_cmd_q_rm_all(n);
    return 0;
}

int zwnode_cmd_q_ena_get(const zwnode_desc_t *node, uint8_t *enable)
{
    if (node == nullptr || node->net == nullptr || enable == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(node->net);
    zwnode_p n = zwnode_rec_get(node);
    if (n == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    *enable = n->enable_cmd_q ? 1 : 0;
    return 0;
}

// Reads whether the node batches its queued commands into Multi Command frames. The command-queue
// thread checks this same flag when it picks its send path.
int zwnode_mul_cmd_ctl_get(const zwnode_desc_t *node, uint8_t *on)
{
    if (node == nullptr || node->net == nullptr || on == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(node->net);
    zwnode_p n = zwnode_rec_get(node);
    if (n == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    *on = n->mul_cmd_ctl ? 1 : 0;
    return 0;
}
