// The command send path: zwif_exec decides whether a command leaves at once
// or waits in one of the node's queues, checks its size against the
// encapsulations to come, picks the transmit options and hands it to the
// Z/IP application layer. The queued records leave through here as well,
// one by one or batched in Multi Command frames.
#include "hcapi/core/zwsend.h"

#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwrec.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Recovers the network from the application-layer context's user pointer; a null context gives
// null, which each caller here checks.
zwnet_p net_of(appl_layer_ctx *ctx) { return ctx ? static_cast<zwnet_p>(ctx->user) : nullptr; }

// The caller's completion, run after the report wait was armed: for a
// command that expects a report but whose caller brought a completion of
// its own.
struct wait_then_t {
    // The caller's completion and its argument, kept so wait_then_cb can run them after the wait
    // is armed.
    zwif_tx_cmpl_fn cb;
    void *user;
};

void wait_then_cb(appl_layer_ctx *ctx, int status, void *user, uint8_t node_id)
{
    // The unique_ptr frees the wrapper that zwif_exec allocated once both steps have run, so each
    // wrapper serves one send only. The wait is armed through zwnode_wait_tx_cb with a null
    // argument before the caller's own completion sees the status.
    std::unique_ptr<wait_then_t> w(static_cast<wait_then_t *>(user));
    zwnode_wait_tx_cb(ctx, status, nullptr, node_id);
    w->cb(ctx, status, w->user, node_id);
}

void tx_sts_note(zwnet_p net, int status)
{
    // The hook is optional; with no report poll facility installed, nothing is noted.
    if (net != nullptr && net->fac_hooks.tx_sts_note != nullptr)
        net->fac_hooks.tx_sts_note(net, status);
}

// Every completed transmission is noted by the report poll facility, which
// keeps its polls out of the way of other traffic; then the completion the
// send chose runs.
struct note_then_t {
    zwif_tx_cmpl_fn cb;
    void *user;
};

void note_then_cb(appl_layer_ctx *ctx, int status, void *user, uint8_t node_id)
{
    // Like wait_then_cb, this owns and frees the wrapper from zwif_exec; the note comes before the
    // chosen completion, so the poll facility sees the status first.
    std::unique_ptr<note_then_t> n(static_cast<note_then_t *>(user));
    tx_sts_note(net_of(ctx), status);
    n->cb(ctx, status, n->user, node_id);
}

bool arms_report_wait(zwif_tx_cmpl_fn cb)
{
    // These completions arm the report wait themselves, so zwif_exec adds no wait_then_t wrapper
    // around them; a completion missing from this list would get the wrapper and arm the wait
    // twice.
    return cb == zwnode_wait_tx_cb || cb == zwnode_wait_tx_task_cb || cb == zwpoll_tx_note;
}

// The device that wants its source endpoint to equal the destination.
bool src_ep_quirk(const zwnode_t *node)
{
    // All three identifiers must match; zwif_exec then sets the source endpoint equal to the
    // destination endpoint.
    return node->vid == 0x0040 && node->type == 0x0004 && node->pid == 0x0102;
}

// Builds a queue record for the command (4a / 7b). Null without memory.
std::unique_ptr<zwnode_q_cmd_t> q_rec_make(zwnode_p node, const zwif_desc_t *intf, const uint8_t *cmd,
                                           uint16_t len, uint32_t flags, void *extra, bool rpt, uint16_t rpt_cls,
                                           uint8_t rpt_cmd)
{
    // The nothrow new and the bad_alloc catch turn out-of-memory into a null return, which the
    // callers map to ZW_ERR_MEMORY.
    std::unique_ptr<zwnode_q_cmd_t> rec(new (std::nothrow) zwnode_q_cmd_t);
    if (!rec)
        return rec;
    try {
        rec->cmd.assign(cmd, cmd + len);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    rec->intf = *intf;
    // extra is read as a previous queue record only under ZWIF_EXEC_Q_REC; under ZWIF_EXEC_TASKS
    // the same pointer is a task list.
    const auto *prev = (flags & ZWIF_EXEC_Q_REC) ? static_cast<const zwnode_q_cmd_t *>(extra) : nullptr;
    // Op and count come from the record being resent; otherwise a poll gets op 0xFFFF with count
    // 1; otherwise the node's current op from zwnode_cur_op_set is used.
    if (prev != nullptr) {
        rec->op = prev->op;
        rec->op_cnt = prev->op_cnt;
    } else if (flags & ZWIF_EXEC_POLL) {
        rec->op = 0xFFFF;
        rec->op_cnt = 1;
    } else {
        rec->op = node->cur_op;
        rec->op_cnt = node->cur_op_cnt;
    }
    rec->rpt = rpt ? 1 : 0;
    rec->rpt_cls = rpt_cls;
    rec->rpt_cmd = rpt_cmd;
    return rec;
}

// Appends to a queue unless it repeats the last entry. 1 appended, 0 equal
// to the last (the new record's tasks are dropped), -12 full.
int q_append(zwnode_q_t &q, std::unique_ptr<zwnode_q_cmd_t> rec)
{
    // Only the last entry is compared, so a repeat of an older, non-adjacent command is still
    // appended.
    if (!q.empty() && zwnode_q_cmd_cmp(*q.back(), *rec)) {
        zwnode_cb_q_rm_all(rec->tasks);
        rec->tasks = nullptr;
        return 0;
    }
    // ZWNODE_Q_MAX bounds each queue; a full queue and a failed push_back both return
    // ZW_ERR_MEMORY.
    if (q.size() < ZWNODE_Q_MAX) {
        try {
            q.push_back(std::move(rec));
            return 1;
        } catch (const std::bad_alloc &) {
        }
    }
    // rec is destroyed on return; clearing its pointer first leaves the task list with the caller,
    // and zwif_exec may hand it back to a previous record.
    rec->tasks = nullptr;  // not taken: they stay the caller's
    return ZW_ERR_MEMORY;
}

void mul_cmd_tmout_cb(void *data);

}  // namespace

void zwif_tx_sts_log_cb(appl_layer_ctx *ctx, int status, void *, uint8_t node_id)
{
    zwnet_p net = net_of(ctx);
    // This is the completion used when the caller gives none: only failures are printed, and
    // success is silent.
    if (status != 0 && net != nullptr)
        plt_msg_ts_show(&net->plt, "Send data completed with error:%d, node id:%u", status, node_id);
}

uint8_t zwif_tx_sts_map(int zip_status)
{
    // Maps Z/IP results to the status the application sees; every code not listed becomes
    // ZWNET_TX_SYS_ERR.
    switch (zip_status) {
    case 0: return ZWNET_TX_OK;
    case ZIP_ERR_NO_ACK: return ZWNET_TX_NO_ACK;
    case ZIP_ERR_NACK_WAIT: return ZWNET_TX_QUEUED;
    case ZIP_ERR_NACK: return ZWNET_TX_FAILED;
    default: return ZWNET_TX_SYS_ERR;
    }
}

void zwif_tx_sts_cb(appl_layer_ctx *ctx, int status, void *, uint8_t)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr || net->init.tx_sts == nullptr)
        return;
    const uint8_t sts = zwif_tx_sts_map(status);
    // The application's tx_sts callback is reached through zwnet_app_call and gets the mapped
    // status, not the raw Z/IP code.
    zwnet_app_call(net, [&] { net->init.tx_sts(net->init.user, sts); });
}

int zwif_exec(const zwif_desc_t *intf, const uint8_t *cmd, uint16_t len, zwif_tx_cmpl_fn cb, void *user,
              uint32_t flags, void *extra)
{
    // Null or empty commands are rejected before the network is touched.
    if (intf == nullptr || intf->net == nullptr || cmd == nullptr || len == 0)
        return ZW_ERR_VALUE;
    zwnet_p net = intf->net;
    if (!zwnet_running(net))
        return ZW_ERR_NET_NOT_RUNNING;

    // The transmit parameters start zeroed (endpoints 0, no flags) and are filled in below only
    // where needed.
    appl_snd_param_t prm{};
    bool rpt = false;
    uint16_t rpt_cls = 0;
    uint8_t rpt_cmd = 0;
    {
        // The lock covers the node lookup, the queue decisions and the node's wait fields. It is
        // released before appl_cmd_snd, so the send and its wrappers run unlocked.
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, intf->nodeid);
        if (node == nullptr)
            return ZW_ERR_NODE_NOT_FOUND;
        const bool sleep_cap = node->sleep_cap != 0;
        const auto *prev = (flags & ZWIF_EXEC_Q_REC) ? static_cast<const zwnode_q_cmd_t *>(extra) : nullptr;
        void *tasks = (flags & ZWIF_EXEC_TASKS) ? extra : nullptr;

        // Which report answers this command, if one is expected: a queued
        // record knows; else the get/report table.
        const bool listed = zwif_get_rpt_cmd(cmd, len, &rpt_cls, &rpt_cmd) != 0;
        // A resent record that expected a report keeps its own report class and command; otherwise
        // only the table's answer counts, and an unlisted command clears both to 0.
        if (prev != nullptr && prev->rpt) {
            rpt_cls = prev->rpt_cls;
            rpt_cmd = prev->rpt_cmd;
        } else if (!listed) {
            rpt_cls = 0;
            rpt_cmd = 0;
        }
        if (flags & ZWIF_EXEC_RPT)
            rpt = true;
        // ZWIF_EXEC_RPT_IF_GET replaces the caller's completion and argument with
        // zwnode_wait_tx_cb for any command the table lists.
        if ((flags & ZWIF_EXEC_RPT_IF_GET) && listed) {
            rpt = true;
            cb = zwnode_wait_tx_cb;
            user = nullptr;
        }

        // The size first: an oversized command must fail now, not be queued
        // and fail at wake-up.
        if (!(flags & ZWIF_EXEC_NO_SZ_CHK)) {
            // Each later layer takes 4 bytes off the budget: CRC encapsulation for a non-secure
            // interface on a CRC-capable node, Multi Command batching, and endpoint encapsulation.
            // With all three, a command may be at most ZWIF_FRAME_BUDGET minus 12 bytes.
            int budget = ZWIF_FRAME_BUDGET;
            if (!(intf->propty & IF_PROPTY_SECURE) && node->crc_cap)
                budget -= 4;
            if (node->mul_cmd_ctl)
                budget -= 4;
            if (intf->epid != 0)
                budget -= 4;
            if (len > budget)
                return ZW_ERR_TOO_LARGE;
        }

        // Report-wait queue: a FLiRS node still busy with an earlier command.
        if (!(flags & ZWIF_EXEC_NO_WAIT_Q) && node->sensor) {
            // The command is queued only while an earlier report is awaited or earlier commands
            // are waiting; otherwise it goes on to the sleep queue check or the immediate send.
            if (node->wait_rpt || !node->wait_q.empty()) {
                if (!node->wait_q.empty())
                    plt_msg_show(&net->plt, "Wait command queue not empty");
                // Queue records hold at most ZWNODE_Q_CMD_MAX bytes, which may be tighter than the
                // frame budget checked above.
                if (len > ZWNODE_Q_CMD_MAX)
                    return ZW_ERR_TOO_LARGE;
                // The record is marked as expecting a report when the caller asked for one or the
                // table lists one, so its resend arms the wait again.
                const bool expects = rpt || listed;
                auto rec = q_rec_make(node, intf, cmd, len, flags, extra, expects, rpt_cls, rpt_cmd);
                if (!rec) {
                    // Clearing cur_op_cnt here and after queuing makes the count from
                    // zwnode_cur_op_set cover a single zwif_exec call; polls leave it untouched.
                    if (!(flags & ZWIF_EXEC_POLL))
                        node->cur_op_cnt = 0;
                    return ZW_ERR_MEMORY;
                }
                rec->tasks = static_cast<zwnode_task_list_t *>(tasks);
                const int rc = q_append(node->wait_q, std::move(rec));
                if (rc < 0)
                    return rc;
                if (!(flags & ZWIF_EXEC_POLL))
                    node->cur_op_cnt = 0;
                try {
                    // The node id is listed for whatever waits on wait_q_sem, which is posted
                    // below; returning 1 tells the caller the command is pending.
                    net->wait_q_list.push_back(node->nodeid);
                } catch (const std::bad_alloc &) {
                    return ZW_ERR_MEMORY;
                }
                plt_sem_post(net->wait_q_sem);
                return 1;
            }
            // The command is sent now, but a listed command still arms the report wait, so the
            // node's next command queues behind it. A poll routes through zwpoll_tx_note so the
            // poll facility also sees the result.
            if (listed && !rpt) {
                rpt = true;
                cb = (flags & ZWIF_EXEC_POLL) ? zwpoll_tx_note : zwnode_wait_tx_cb;
                user = nullptr;
            }
        }

        if (intf->epid != 0) {
            // Only a non-zero endpoint sets the destination; endpoint 0 leaves both endpoints at
            // the zero from the initialiser.
            prm.dst_ep = intf->epid;
            if (src_ep_quirk(node))
                prm.src_ep = intf->epid;
        }

        // Sleeping-node queue: a node that sleeps, or whose commands are batched.
        if (!(flags & ZWIF_EXEC_NO_SLEEP_Q) && (node->mul_cmd_ctl || node->enable_cmd_q)) {
            // The command queues if a count is set: the resent record's count, 1 for a poll, or
            // the node's current count. A count of 0 sends at once, even on a batching node.
            const uint8_t cnt = (prev != nullptr) ? prev->op_cnt
                                                  : ((flags & ZWIF_EXEC_POLL) ? 1 : node->cur_op_cnt);
            if (cnt != 0) {
                if (len > ZWNODE_Q_CMD_MAX)
                    return ZW_ERR_TOO_LARGE;
                auto rec = q_rec_make(node, intf, cmd, len, flags, extra, rpt, rpt_cls, rpt_cmd);
                if (!rec) {
                    if (!(flags & ZWIF_EXEC_POLL))
                        node->cur_op_cnt = 0;
                    return ZW_ERR_MEMORY;
                }
                rec->tasks = static_cast<zwnode_task_list_t *>(tasks);
                // With ZWIF_EXEC_Q_REC, the previous record's tasks move to the new record,
                // replacing the task list taken from extra.
                if (prev != nullptr && (flags & ZWIF_EXEC_Q_REC)) {
                    // The caller's record hands its tasks over.
                    auto *p = const_cast<zwnode_q_cmd_t *>(prev);
                    rec->tasks = p->tasks;
                    p->tasks = nullptr;
                }
                if (!(flags & ZWIF_EXEC_POLL))
                    node->cur_op_cnt = 0;
                // Kept so that a refused append can hand the tasks back to the previous record.
                zwnode_task_list_t *given = rec->tasks;
                const int rc = q_append(node->cmd_q, std::move(rec));
                if (rc < 0) {
                    if (prev != nullptr && (flags & ZWIF_EXEC_Q_REC))
                        const_cast<zwnode_q_cmd_t *>(prev)->tasks = given;
                    return rc;
                }
                // The report hold is taken only for a new entry; a duplicate that was dropped
                // takes none.
                if (rc == 1 && rpt)
                    zwnode_wait_hold(net, node);
                // Each append restarts the batching timer, so the flush comes
                // ZWNODE_MUL_CMD_WAIT_MS after the last queued command, not the first. The timer
                // gets the node_ref entry rather than the node, and its callback looks the node up
                // by id.
                if (node->mul_cmd_ctl && !node->enable_cmd_q) {
                    plt_tmr_stop(&net->plt, node->mul_cmd_tmr);
                    node->mul_cmd_tmr =
                        plt_tmr_start(&net->plt, ZWNODE_MUL_CMD_WAIT_MS, mul_cmd_tmout_cb, &net->node_ref[node->nodeid]);
                }
                return 1;
            }
        }

        // Immediate send.
        if (rpt) {
            // The node's wait fields name the report that will end the wait.
            node->wait_rpt = 1;
            node->wait_cls = rpt_cls;
            node->wait_cmd = rpt_cmd;
        }
        const bool secure = (intf->propty & IF_PROPTY_SECURE) != 0;
        // With ZWIF_EXEC_NO_SEC, the encapsulation choice below is skipped entirely.
        if (flags & ZWIF_EXEC_NO_SEC) {
            prm.flags = ZIP_FRM_SECURE;
        } else if (net->encap_opt) {
            prm.flags = ZIP_FRM_ENCAP | ZIP_FRM_SECURE;
            if (secure) {
                // The S2 key comes from the node's granted keys if they are valid, else from the
                // controller's, else it is 0x8000.
                if (node->s2_keys_valid)
                    prm.encap_fmt = zwnet_s2_tx_key_get(node->s2_grnt_keys);
                else if (net->ctl.s2_keys_valid)
                    prm.encap_fmt = zwnet_s2_tx_key_get(net->ctl.s2_grnt_keys);
                else
                    prm.encap_fmt = 0x8000;
            } else {
                // A non-secure interface asks for format 1 on CRC-capable nodes and 0 otherwise.
                prm.encap_fmt = node->crc_cap ? 1 : 0;
            }
        } else {
            prm.flags = secure ? ZIP_FRM_SECURE : 0;
        }
        if (sleep_cap)
            prm.flags |= ZIP_FRM_MORE_INFO;
        prm.node_id = intf->nodeid;
        // Post-send tasks run from the completion, whichever it became.
        if (tasks != nullptr && (cb == nullptr || cb == zwnode_tx_cb || cb == zwnode_wait_tx_cb)) {
            cb = cb == zwnode_wait_tx_cb ? zwnode_wait_tx_task_cb : zwnode_tx_cb;
            user = tasks;
        }
    }

    if (cb == nullptr)
        cb = zwif_tx_sts_log_cb;
    // A command that expects a report always arms the report wait when its
    // send completes, whatever completion the caller chose.
    if (rpt && !arms_report_wait(cb)) {
        // wait_then_cb frees this wrapper on completion, or the failure path below frees it; if
        // the allocation fails, the hold on the report wait is released.
        auto *w = new (std::nothrow) wait_then_t{cb, user};
        if (w == nullptr) {
            zwnet_lock lk(net);
            zwnode_wait_release(net, intf->nodeid);
            return ZW_ERR_MEMORY;
        }
        cb = wait_then_cb;
        user = w;
    }
    // The poll facility's own completion notes the transmission itself.
    note_then_t *note = nullptr;
    // A failed allocation here is not an error; the command is simply sent without the note.
    if (cb != zwpoll_tx_note) {
        note = new (std::nothrow) note_then_t{cb, user};
        if (note != nullptr) {
            cb = note_then_cb;
            user = note;
        }
    }
    prm.len = len;
    prm.data = cmd;
    const int rc = appl_cmd_snd(net->appl.get(), &prm, cb, user);
    // On failure the wrappers are unwound in reverse order: the note first, which reveals whether
    // the inner completion is wait_then_cb, and then that wrapper too.
    if (rc < 0) {
        if (note != nullptr) {
            cb = note->cb;
            user = note->user;
            delete note;
        }
        if (cb == wait_then_cb)
            delete static_cast<wait_then_t *>(user);
        plt_msg_ts_show(&net->plt, "zwif_exec with error:%d", rc);
        // The report wait armed above is released so the node's next command is not held back.
        if (rpt) {
            zwnet_lock lk(net);
            zwnode_wait_release(net, intf->nodeid);
        }
        // Only a busy application layer keeps its own meaning; every other send error becomes
        // ZW_ERR_OP_FAILED.
        return rc == ZIP_ERR_APPL_BUSY ? ZW_ERR_BUSY : ZW_ERR_OP_FAILED;
    }
    // 1 means a report is awaited (queued commands already returned 1 above); 0 means a plain
    // send.
    return rpt ? 1 : 0;
}

int zwif_exec_simple(const zwif_desc_t *intf, const uint8_t *cmd, uint16_t len, zwif_tx_cmpl_fn cb)
{
    // With no flags and no extra, the command goes through the queues, the size check and
    // encapsulation as usual.
    return zwif_exec(intf, cmd, len, cb, nullptr, 0, nullptr);
}

int zwif_get_report(const zwif_desc_t *intf, const uint8_t *param, uint8_t param_len, uint8_t get_cmd,
                    zwif_tx_cmpl_fn cb, int poll)
{
    if (intf == nullptr || (param == nullptr && param_len != 0))
        return ZW_ERR_VALUE;
    // Oversized parameters are refused with ZW_ERR_MEMORY because the frame buffer below has a
    // fixed size.
    if (param_len > ZWIF_GET_PARAM_MAX)
        return ZW_ERR_MEMORY;
    uint8_t frame[3 + ZWIF_GET_PARAM_MAX];
    uint16_t len = 0;
    // Classes above 0xFF take two bytes, high byte first. For class 0x25, get command 0x02 and one
    // parameter, the frame is 3 bytes long.
    if (intf->cls > 0xFF)
        frame[len++] = static_cast<uint8_t>(intf->cls >> 8);
    frame[len++] = static_cast<uint8_t>(intf->cls);
    frame[len++] = get_cmd;
    if (param_len != 0)
        std::memcpy(frame + len, param, param_len);
    len = static_cast<uint16_t>(len + param_len);
    // A poll goes straight out: no queues, no size check, and ZWIF_EXEC_NO_SEC.
    const uint32_t flags =
        poll ? (ZWIF_EXEC_NO_SEC | ZWIF_EXEC_NO_WAIT_Q | ZWIF_EXEC_NO_SLEEP_Q | ZWIF_EXEC_NO_SZ_CHK) : 0;
    const int rc = zwif_exec(intf, frame, len, cb, nullptr, flags, nullptr);
    // Every error from zwif_exec is reported as ZW_ERR_OP_FAILED; on success, zwif_exec's 0 or 1
    // is passed on.
    if (rc < 0) {
        if (intf->net != nullptr)
            plt_msg_ts_show(&intf->net->plt, "zwif_get_report with error:%d", rc);
        return ZW_ERR_OP_FAILED;
    }
    return rc;
}

int zwif_get_report_simple(const zwif_desc_t *intf, const uint8_t *param, uint8_t param_len, uint8_t get_cmd,
                           zwif_tx_cmpl_fn cb)
{
    return zwif_get_report(intf, param, param_len, get_cmd, cb, 0);
}

int zwnode_cur_op_set(const zwif_desc_t *intf, uint16_t op, uint8_t cnt)
{
    if (intf == nullptr || intf->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(intf->net);
    zwnode_p node = zwnode_find(&intf->net->ctl, intf->nodeid);
    if (node == nullptr)
        return ZW_ERR_NODE_NOT_FOUND;
    // These set the op and count for the next zwif_exec on this node, which clears the count after
    // one use.
    node->cur_op = op;
    node->cur_op_cnt = cnt;
    return 0;
}

// ---------------------------------------------------------------------------
// Set completion and echo
// ---------------------------------------------------------------------------

uint32_t zwif_set_echo_store(const zwif_desc_t *intf, const uint8_t *rpt, uint16_t len)
{
    // A zero return means nothing was stored. Stored sequence numbers run from 1 to 60000 and then
    // wrap to 1, so 0 never names a stored echo.
    zwnet_p net = intf ? intf->net : nullptr;
    if (net == nullptr || rpt == nullptr || len == 0 || len > ZWNET_ECHO_MAX)
        return 0;
    plt_mtx_lck(net->echo_mtx);
    if (++net->echo_seq > 60000)
        net->echo_seq = 1;
    const uint32_t seq = net->echo_seq;
    // Only one echo is held per network, so a later store overwrites an earlier one that is still
    // waiting.
    net->echo_if = *intf;
    net->echo_len = len;
    std::memcpy(net->echo_buf, rpt, len);
    plt_mtx_ulck(net->echo_mtx);
    return seq;
}

void zwif_set_echo_clear(zwnet_p net, uint32_t seq)
{
    if (net == nullptr)
        return;
    plt_mtx_lck(net->echo_mtx);
    // The echo is cleared only when seq is still the latest; a newer echo is kept.
    if (net->echo_seq == seq)
        net->echo_len = 0;
    plt_mtx_ulck(net->echo_mtx);
}

void zwif_color_rpt_split(const zwif_desc_t *intf, const uint8_t *rpt, uint16_t len)
{
    zwnet_cb_msg_t msg;
    msg.type = ZWNET_CB_RPT_REPLAY;
    msg.body.replay.intf = *intf;
    // Each replay is 4 bytes: the report's first two bytes plus one pair taken from offset 2
    // onward. A 7-byte report posts the pairs at offsets 2 and 4; the odd byte at 6 is skipped
    // because at+1<len fails there.
    msg.body.replay.len = 4;
    for (uint16_t at = 2; at + 1 < len; at = static_cast<uint16_t>(at + 2)) {
        const uint8_t frame[4] = {rpt[0], rpt[1], rpt[at], rpt[at + 1]};
        std::memcpy(msg.body.replay.frame, frame, sizeof frame);
        zwnet_cb_hook_post(intf->net, &msg);
    }
}

void zwif_set_tx_cb(appl_layer_ctx *ctx, int status, void *user, uint8_t node_id)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr)
        return;
    // The completion's user argument carries the echo sequence number as an integer, not as a
    // pointer.
    const auto seq = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    zwif_desc_t intf{};
    uint8_t frame[ZWNET_ECHO_MAX];
    uint16_t len = 0;
    plt_mtx_lck(net->echo_mtx);
    // The echo is replayed only for a successful send whose sequence is still current. It is
    // consumed under the mutex, so it replays once.
    if (status == 0 && net->echo_len != 0 && net->echo_seq == seq) {
        intf = net->echo_if;
        len = net->echo_len;
        std::memcpy(frame, net->echo_buf, len);
        net->echo_len = 0;
    }
    plt_mtx_ulck(net->echo_mtx);
    // Frames starting with these two bytes are split into one replay per pair by
    // zwif_color_rpt_split; other echoes replay whole.
    if (len >= 2 && frame[0] == 0x33 && frame[1] == 0x04) {
        zwif_color_rpt_split(&intf, frame, len);
    } else if (len != 0) {
        zwnet_cb_msg_t msg;
        msg.type = ZWNET_CB_RPT_REPLAY;
        msg.body.replay.intf = intf;
        msg.body.replay.len = len;
        std::memcpy(msg.body.replay.frame, frame, len);
        zwnet_cb_hook_post(net, &msg);
    }
    // The application's transmit status is reported after any replay has been posted.
    zwif_tx_sts_cb(ctx, status, nullptr, node_id);
}

// ---------------------------------------------------------------------------
// Cached data
// ---------------------------------------------------------------------------

int zwif_cache_rpt_req(const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, uint16_t arg, int force)
{
    if (intf == nullptr || intf->net == nullptr)
        return ZW_ERR_VALUE;
    int rc;
    {
        zwnet_lock lk(intf->net);
        zwif_p i = zwif_rec_get(intf);
        // Cache is present when the interface record's data count is non-zero.
        rc = (i != nullptr && i->data_cnt != 0) ? ZW_ERR_CACHE_AVAIL : ZW_ERR_NO_CACHE_AVAIL;
    }
    // With force, the data message is posted even without cache, but the return value still tells
    // whether cache exists.
    if (rc == ZW_ERR_CACHE_AVAIL || force) {
        zwnet_cb_msg_t msg;
        msg.cb = cb;
        msg.type = ZWNET_CB_DATA;
        msg.body.data.intf = *intf;
        msg.body.data.kind = kind;
        msg.body.data.arg = arg;
        zwnet_cb_hook_post(intf->net, &msg);
    }
    return rc;
}

int zwif_cached_rpt_post(const zwif_desc_t *intf, uint8_t rpt, uint8_t cnt, const uint16_t *val)
{
    if (intf == nullptr || intf->net == nullptr || (val == nullptr && cnt != 0))
        return ZW_ERR_VALUE;
    if (cnt > ZWNET_CB_RPT_VAL_MAX)
        return ZW_ERR_TOO_LARGE;
    zwnet_cb_msg_t msg;
    {
        zwnet_lock lk(intf->net);
        zwif_p i = zwif_rec_get(intf);
        if (i == nullptr)
            return ZW_ERR_INTF_NOT_FOUND;
        // If several entries match, the last one's callback is used.
        for (uint8_t r = 0; r < i->rpt_num; ++r)
            if (i->rpt[r].rpt_cmd == rpt)
                msg.cb = i->rpt[r].usr_rpt_cb;
    }
    if (msg.cb == nullptr)
        return ZW_ERR_RPT_NOT_FOUND;
    msg.type = ZWNET_CB_RPT;
    msg.body.rpt.intf = *intf;
    msg.body.rpt.rpt = rpt;
    msg.body.rpt.cnt = cnt;
    for (uint8_t k = 0; k < cnt; ++k)
        msg.body.rpt.val[k] = val[k];
    zwnet_cb_hook_post(intf->net, &msg);
    return 0;
}

int zwif_dev_db_rpt_post(const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, uint8_t if_type, uint16_t arg)
{
    if (intf == nullptr || intf->net == nullptr)
        return 0;
    {
        zwnet_lock lk(intf->net);
        zwnode_p node = zwnode_find(&intf->net->ctl, intf->nodeid);
        // Returns 0 when nothing is posted: no node, no valid device record, or no matching
        // interface in it. Returns 1 once the message is posted.
        if (node == nullptr || !node->dev_cfg_valid || node->dev_cfg_rec == nullptr)
            return 0;
        auto *rec = static_cast<dev_rec_t *>(node->dev_cfg_rec);
        if (zwdevcfg_ep_if_get(rec->ep, intf->epid, if_type) == nullptr)
            return 0;
    }
    zwnet_cb_msg_t msg;
    msg.cb = cb;
    msg.type = ZWNET_CB_DEV_REC;
    msg.body.dev_rec.intf = *intf;
    msg.body.dev_rec.kind = kind;
    msg.body.dev_rec.arg = static_cast<int16_t>(arg);
    msg.body.dev_rec.if_type = if_type;
    zwnet_cb_hook_post(intf->net, &msg);
    return 1;
}

// ---------------------------------------------------------------------------
// Post-set poll and supervision
// ---------------------------------------------------------------------------

namespace {

// Multilevel Switch devices whose level can be read back (or supervised).
bool mlvl_sw_pollable(zwep_p ep)
{
    // Only generic type 0x11 with specific type 3, 5, 6 or 7 qualifies.
    if (ep->generic != 0x11)
        return false;
    return ep->specific == 3 || ep->specific == 5 || ep->specific == 6 || ep->specific == 7;
}

}  // namespace

int zwif_post_set_poll(const zwif_desc_t *intf, uint8_t target, uint8_t get_cmd, zwfac_result_fn cb,
                       uint64_t user)
{
    if (intf == nullptr || intf->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_p net = intf->net;
    int result2 = 0;  // 0: poll; else the result that the callback gets: 2 no poll made
    int rc = 0;
    {
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, intf->nodeid);
        if (node == nullptr)
            return ZW_ERR_NODE_NOT_FOUND;
        // A node whose commands queue gets no poll: the callback learns this through spoll_cb_post
        // with result 2, and the call returns 0. An interface of class 0x26 on an unqualified
        // device gets the same callback but ZW_ERR_UNSUPPORTED.
        if (node->enable_cmd_q) {
            result2 = 2;
        } else if (intf->cls == 0x26) {
            zwep_p ep = zwep_find(&node->ep, intf->epid);
            if (ep == nullptr)
                return ZW_ERR_EP_NOT_FOUND;
            if (!mlvl_sw_pollable(ep)) {
                result2 = 2;
                rc = ZW_ERR_UNSUPPORTED;
            }
        }
    }
    if (result2 != 0) {
        if (net->fac_hooks.spoll_cb_post != nullptr)
            net->fac_hooks.spoll_cb_post(intf, cb, user, static_cast<uint32_t>(result2));
        return rc;
    }
    // Same class and get-command layout as zwif_get_report, without parameters.
    uint8_t frame[3];
    uint8_t len = 0;
    if (intf->cls > 0xFF)
        frame[len++] = static_cast<uint8_t>(intf->cls >> 8);
    frame[len++] = static_cast<uint8_t>(intf->cls);
    frame[len++] = get_cmd;
    // Without the spoll_add hook, the call fails with ZW_ERR_MEMORY.
    rc = net->fac_hooks.spoll_add != nullptr ? net->fac_hooks.spoll_add(intf, target, frame, len, cb, user)
                                             : ZW_ERR_MEMORY;
    if (rc != 0)
        plt_msg_ts_show(&net->plt, "zwif_post_set_poll with error:%d", rc);
    return rc;
}

void zwpoll_tx_note(appl_layer_ctx *ctx, int status, void *user, uint8_t node_id)
{
    // Arms the report wait first and then notes the status, the same order as wait_then_cb
    // followed by note_then_cb.
    zwnode_wait_tx_cb(ctx, status, user, node_id);
    tx_sts_note(net_of(ctx), status);
}

uint16_t zwnet_s2_tx_key_get(uint8_t grnt_keys)
{
    // The highest granted key wins, checked as K2, then K1, then K0; with no S2 key the result is
    // 0x8000.
    if (grnt_keys & SEC_KEY_BITMSK_S2_K2)
        return 0x0400;
    if (grnt_keys & SEC_KEY_BITMSK_S2_K1)
        return 0x0200;
    if (grnt_keys & SEC_KEY_BITMSK_S2_K0)
        return 0x0100;
    return 0x8000;
}

int zwif_exec_supv(const zwif_desc_t *intf, const uint8_t *cmd, uint8_t len, zwfac_result_fn cb, uint64_t user)
{
    if (intf == nullptr || intf->net == nullptr)
        return ZW_ERR_VALUE;
    // Only endpoint 0 is supported, so the endpoint lookup below always uses endpoint 0.
    if (intf->epid != 0)
        return ZW_ERR_UNSUPPORTED;
    uint8_t sid;
    {
        zwnet_lock lk(intf->net);
        zwnode_p node = zwnode_find(&intf->net->ctl, intf->nodeid);
        if (node == nullptr)
            return ZW_ERR_NODE_NOT_FOUND;
        if (!node->spv_cap)
            return ZW_ERR_UNSUPPORTED;
        if (intf->cls == 0x26) {
            zwep_p ep = zwep_find(&node->ep, intf->epid);
            if (ep == nullptr)
                return ZW_ERR_EP_NOT_FOUND;
            if (!mlvl_sw_pollable(ep))
                return ZW_ERR_UNSUPPORTED;
        }
        // The next session id is kept in the first byte of the Supervision interface's data. It is
        // read and advanced under the lock, so two calls never take the same id.
        zwif_p spv = zwif_find_cls(node->ep.intf, COMMAND_CLASS_SUPERVISION);
        if (spv == nullptr || spv->data_cnt == 0 || spv->data == nullptr)
            return ZW_ERR_INTF_NO_DATA;
        auto *next = static_cast<uint8_t *>(spv->data);
        sid = static_cast<uint8_t>(*next % ZWIF_SPV_SESSION_MOD);
        // Reports carry the session id in 6 bits: wrap at 64 so that every
        // id we use can be matched.
        *next = static_cast<uint8_t>((sid + 1) % ZWIF_SPV_SESSION_MOD);
    }
    // Without the spv_cmd_snd hook, the call fails with ZW_ERR_MEMORY; the lock is already
    // released at this point.
    const auto snd = intf->net->fac_hooks.spv_cmd_snd;
    return snd != nullptr ? snd(intf, cmd, len, sid, cb, user) : ZW_ERR_MEMORY;
}

int zwif_cache_val_get(const zwif_desc_t *intf, uint16_t cls, uint8_t *cnt, uint8_t *bytes, size_t size)
{
    if (intf == nullptr || intf->net == nullptr || cnt == nullptr || bytes == nullptr)
        return ZW_ERR_VALUE;
    if (cls != intf->cls)
        return ZW_ERR_CLASS_NOT_FOUND;
    zwnet_lock lk(intf->net);
    zwif_p i = zwif_rec_get(intf);
    if (i == nullptr)
        return ZW_ERR_INTF_NOT_FOUND;
    // Only single-byte items are copied, and the caller's buffer must hold data_cnt bytes or
    // ZW_ERR_TOO_LARGE is returned.
    if (i->data_cnt == 0 || i->data == nullptr || i->data_item_sz != 1)
        return ZW_ERR_NO_CACHE_AVAIL;
    if (i->data_cnt > size)
        return ZW_ERR_TOO_LARGE;
    std::memcpy(bytes, i->data, i->data_cnt);
    *cnt = i->data_cnt;
    return 0;
}

// ---------------------------------------------------------------------------
// Multi Command batching: zwif_exec arms the batching timer, and the flush
// sends through zwif_exec
// ---------------------------------------------------------------------------

namespace {

// Queued records have already been through the queue decisions and the size check in zwif_exec, so
// their resend skips both.
constexpr uint32_t q_snd_flags = ZWIF_EXEC_NO_WAIT_Q | ZWIF_EXEC_NO_SLEEP_Q | ZWIF_EXEC_NO_SZ_CHK;

// One Multi Command frame in the making.
struct mul_frame_t {
    // The header is the class, the command and a count byte at offset 2, which is updated as
    // commands are added; pos starts just after it.
    uint8_t buf[ZWNODE_MUL_CMD_FRAME_MAX]{COMMAND_CLASS_MULTI_CMD, MULTI_CMD_ENCAP, 0};
    uint16_t pos{3};
    bool has_target{false};
    uint8_t node_id{0};
    uint8_t ep_id{0};
    bool secure{false};
    // Only the report fields are used; zwif_exec reads them as the previous record under
    // ZWIF_EXEC_Q_REC.
    zwnode_q_cmd_t rpt;  // the report the frame awaits (its last command's)
    zwnode_task_list_t *tasks{nullptr};

    mul_frame_t() = default;
    mul_frame_t(const mul_frame_t &) = delete;
    mul_frame_t &operator=(const mul_frame_t &) = delete;
    // Tasks still owned by the frame are dropped when it is destroyed; mul_cmd_snd takes them out
    // first, so a frame that is sent keeps its tasks alive.
    ~mul_frame_t() { zwnode_cb_q_rm_all(tasks); }
};

// Sends a frame through the target endpoint's Multi Command interface.
int mul_cmd_snd(zwnet_p net, mul_frame_t &f)
{
    zwif_desc_t intf{};
    {
        zwnet_lock lk(net);
        // Finds the Multi Command interface of the frame's target; without one the frame cannot go
        // out, and ZW_ERR_UNEXPECTED stops the flush.
        zwep_p ep = zwep_find_by_id(net, f.node_id, f.ep_id);
        zwif_p mc = ep ? zwif_find_cls(ep->intf, COMMAND_CLASS_MULTI_CMD) : nullptr;
        if (mc == nullptr)
            return ZW_ERR_UNEXPECTED;
        zwif_desc_fill(&intf, mc);
    }
    // The frame is sent secure if any command added to it was secure.
    if (f.secure)
        intf.propty |= IF_PROPTY_SECURE;
    zwnode_task_list_t *tasks = f.tasks;
    f.tasks = nullptr;
    zwif_tx_cmpl_fn cb;
    void *user;
    zwnode_q_cmpl_pick(f.rpt.rpt != 0, tasks, &cb, &user);
    const uint32_t flags = q_snd_flags | ZWIF_EXEC_Q_REC | (f.rpt.rpt ? uint32_t{ZWIF_EXEC_RPT} : 0u);
    const int rc = zwif_exec(&intf, f.buf, f.pos, cb, user, flags, &f.rpt);
    // A failed send drops the tasks here, since nothing else holds them once they were taken from
    // the frame.
    if (rc < 0)
        zwnode_cb_q_rm_all(tasks);
    return rc;
}

bool ep_has_mul_cmd(zwnet_p net, const zwif_desc_t &intf)
{
    zwnet_lock lk(net);
    zwep_p ep = zwep_find_by_id(net, intf.nodeid, intf.epid);
    return ep != nullptr && zwif_find_cls(ep->intf, COMMAND_CLASS_MULTI_CMD) != nullptr;
}

// The 1000 ms batching timer: the node's batched commands leave in Multi
// Command frames.
void mul_cmd_tmout_cb(void *data)
{
    // data is the node_ref entry given at timer start, which supplies the network and the node id.
    auto *ref = static_cast<zwnet_node_ref_t *>(data);
    zwnet_p net = ref->net;
    zwnode_q_t q;
    zwnode_desc_t desc{};
    uint16_t limit = ZWNODE_MUL_CMD_FRAME_MAX;
    {
        zwnet_lock lk(net);
        // The callback does nothing unless plt_tmr_cb_current confirms it while the lock is held.
        if (!plt_tmr_cb_current(&net->plt))
            return;
        zwnode_p node = zwnode_find(&net->ctl, ref->node_id);
        if (node == nullptr)
            return;
        node->mul_cmd_tmr = 0;
        if (zwnode_desc_fill(&desc, node) != 0)
            return;
        // The queue is taken under the lock and flushed after the lock is released, because each
        // send goes through zwif_exec, which takes the lock again. CRC-capable nodes get the
        // smaller frame limit.
        q.swap(node->cmd_q);
        if (node->crc_cap)
            limit = ZWNODE_MUL_CMD_FRAME_CRC;
    }
    zwnode_cmd_q_flush(&desc, q, limit);
}

}  // namespace

int zwnode_q_cmd_snd(zwnode_q_cmd_t &rec)
{
    // The tasks are taken out of the record before the send; if the send fails, they are dropped
    // here.
    zwnode_task_list_t *tasks = rec.tasks;
    rec.tasks = nullptr;
    zwif_tx_cmpl_fn cb;
    void *user;
    zwnode_q_cmpl_pick(rec.rpt != 0, tasks, &cb, &user);
    const uint32_t flags = q_snd_flags | ZWIF_EXEC_Q_REC | (rec.rpt ? uint32_t{ZWIF_EXEC_RPT} : 0u);
    const int rc = zwif_exec(&rec.intf, rec.cmd.data(), static_cast<uint16_t>(rec.cmd.size()), cb, user, flags, &rec);
    if (rc < 0)
        zwnode_cb_q_rm_all(tasks);
    return rc;
}

int zwnode_cmd_q_flush(const zwnode_desc_t *node, zwnode_q_t &q, uint16_t limit)
{
    if (node == nullptr || node->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_p net = node->net;
    // The limit never exceeds the size of the frame buffer.
    if (limit > ZWNODE_MUL_CMD_FRAME_MAX)
        limit = ZWNODE_MUL_CMD_FRAME_MAX;
    if (q.empty())
        return 0;
    // A single record needs no Multi Command frame and is sent as it is.
    if (q.size() == 1) {
        const int rc = zwnode_q_cmd_snd(*q.front());
        q.clear();
        return rc < 0 ? rc : 0;
    }
    auto frame = std::make_unique<mul_frame_t>();
    int count = 0;
    // i advances only when a record was placed in the frame or sent alone; a record that did not
    // fit closes the current frame and is tried again against a fresh one.
    for (size_t i = 0; i < q.size();) {
        zwnode_q_cmd_t &rec = *q[i];
        // A command for an endpoint without the Multi Command interface goes out on its own, and
        // the open frame stays open.
        if (!ep_has_mul_cmd(net, rec.intf)) {
            zwnode_q_cmd_snd(rec);
            ++i;
            continue;
        }
        const bool same_target =
            !frame->has_target || (frame->node_id == rec.intf.nodeid && frame->ep_id == rec.intf.epid);
        // A record joins when the frame has no target yet, or the same node and endpoint, and its
        // length byte plus its bytes fit. At pos 3, a 5-byte command needs 9 ≤ limit and leaves
        // pos at 9.
        if (same_target && frame->pos + rec.cmd.size() + 1 <= limit) {
            frame->has_target = true;
            frame->node_id = rec.intf.nodeid;
            frame->ep_id = rec.intf.epid;
            if (rec.intf.propty & IF_PROPTY_SECURE)
                frame->secure = true;
            // The frame awaits the report of the last added command that expects one.
            if (rec.rpt) {
                frame->rpt.rpt = 1;
                frame->rpt.rpt_cls = rec.rpt_cls;
                frame->rpt.rpt_cmd = rec.rpt_cmd;
            }
            frame->buf[2] = static_cast<uint8_t>(++count);
            frame->buf[frame->pos++] = static_cast<uint8_t>(rec.cmd.size());
            std::memcpy(frame->buf + frame->pos, rec.cmd.data(), rec.cmd.size());
            frame->pos = static_cast<uint16_t>(frame->pos + rec.cmd.size());
            // Only the first task of each record moves into the frame's task list.
            if (rec.tasks != nullptr && !rec.tasks->tasks.empty()) {
                if (frame->tasks == nullptr)
                    frame->tasks = new (std::nothrow) zwnode_task_list_t;
                if (frame->tasks != nullptr) {
                    frame->tasks->tasks.push_back(std::move(rec.tasks->tasks.front()));
                    rec.tasks->tasks.pop_front();
                }
            }
            ++i;
            continue;
        }
        // A record that does not fit even an empty frame is sent alone.
        if (count == 0) {
            // Too long to share a frame with anything: on its own.
            zwnode_q_cmd_snd(rec);
            ++i;
            continue;
        }
        const int rc = mul_cmd_snd(net, *frame);
        // Only a missing Multi Command interface ends the flush; after any other result that frame
        // is released and batching goes on with a fresh frame.
        if (rc == ZW_ERR_UNEXPECTED) {
            q.clear();
            return rc;
        }
        frame = std::make_unique<mul_frame_t>();
        count = 0;
    }
    // The queue is emptied whatever was sent, and the last open frame then goes out.
    q.clear();
    if (count == 0)
        return 0;
    const int rc = mul_cmd_snd(net, *frame);
    return rc < 0 ? rc : 0;
}

int zwnode_mul_cmd_ctl_set(const zwnode_desc_t *node, uint8_t on)
{
    if (node == nullptr || node->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_p net = node->net;
    zwnode_q_t q;
    zwnode_desc_t desc{};
    uint16_t limit;
    {
        zwnet_lock lk(net);
        zwnode_p n = zwnode_rec_get(node);
        if (n == nullptr)
            return ZW_ERR_NODE_NOT_FOUND;
        if (!n->mul_cmd_cap)
            return ZW_ERR_UNSUPPORTED;
        // Turning batching on only sets the flag; commands start queuing from the next zwif_exec.
        if (on) {
            n->mul_cmd_ctl = 1;
            return 0;
        }
        // Turning batching off stops the timer and flushes the queued commands at once, outside
        // the lock.
        n->mul_cmd_ctl = 0;
        plt_tmr_stop(&net->plt, n->mul_cmd_tmr);
        n->mul_cmd_tmr = 0;
        if (zwnode_desc_fill(&desc, n) != 0)
            return 0;
        q.swap(n->cmd_q);
        limit = n->crc_cap ? ZWNODE_MUL_CMD_FRAME_CRC : ZWNODE_MUL_CMD_FRAME_MAX;
    }
    zwnode_cmd_q_flush(&desc, q, limit);
    return 0;
}
