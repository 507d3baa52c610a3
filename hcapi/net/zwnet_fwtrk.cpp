// The firmware update tracker: operation 19 from the node's answer to the
// request up to its final status, with one step timer.
#include "hcapi/net/zwnet_fw.h"

#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_fw_st.h"
#include "hcapi/net/zwnet_ops.h"
#include "hcapi/net/zwnet_st.h"

#include <cstring>

namespace {

// Values of zwnet_fw_st::state. The state machine moves them forward in order: idle, request sent,
// transferring, all sent. finish and zwnet_fw_updt_stop put them back to idle.
enum : uint32_t {
    st_idle = 0,
    st_req_sent = 1,
    st_transfer = 2,
    st_all_sent = 3,
};

// With a step of 2, reports of 1 % and then 3 % give one notification, of 2 %. The 1 % report
// alone is below the step and is not notified.
constexpr uint8_t prog_step = 2;      // percent between two progress notifications
// A final status of 253, 254 or 255 ends the update as done. Anything lower fails it.
constexpr uint8_t sts_success_min = 253;  // 253..255: the image was taken
// A request report moves on only when it is exactly this value. Any lower status fails the update
// at once.
constexpr uint8_t req_ok = 0xFF;
// Operation statuses that are notified for operation 19 while it runs, between the start and its
// final done or failed.
constexpr uint16_t op_sts_req_ok = 1;
constexpr uint16_t op_sts_progress = 2;

void tmout_cb(void *data);

// Zeroing the handle records that no step timer is armed, for the next restart or stop.
void tmr_stop(zwnet_p net)
{
    plt_tmr_stop(&net->plt, net->fw->tmr);
    net->fw->tmr = 0;
}

// Each accepted step re-arms the full 26 s from scratch, so the limit applies to each step and not
// to the whole transfer.
void tmr_restart(zwnet_p net)
{
    tmr_stop(net);
    net->fw->tmr = plt_tmr_start(&net->plt, ZWNET_FW_STEP_MS, tmout_cb, net);
}

void tmout_cb(void *data)
{
    auto *net = static_cast<zwnet_p>(data);
    zwnet_lock lk(net);
    // Stopped or re-armed since it was dispatched: a step came in time.
    if (!plt_tmr_cb_current(&net->plt))
        return;
    // The timer has fired and is no longer armed. Its handle is cleared before a fail path calls
    // tmr_stop on it.
    net->fw->tmr = 0;
    zwnet_fw_updt_sm(net, ZWNET_FW_EVT_TMOUT, nullptr);
}

// Idle again, image closed, operation released.
void finish(zwnet_p net)
{
    tmr_stop(net);
    zwnet_fw_updt_ctx_free(net);
    net->fw->state = st_idle;
    net->fw->intf = zwif_desc_t{};
    net->fw->prog = 0;
    // curr_op is released only while it still holds the firmware update, so an operation of
    // another kind is left running.
    if (net->curr_op == ZWNET_OP_FW_UPDT)
        net->curr_op = ZWNET_OP_NONE;
}

// Turns the three status callbacks into events for the state machine. It copies the interface into
// an event record and locks that interface's own network; an interface without a network is
// dropped.
void feed(const zwif_desc_t *intf, int evt, uint8_t val, uint16_t wait_tm, uint8_t wait_valid)
{
    if (intf == nullptr || intf->net == nullptr)
        return;
    zwnet_fw_evt_t e{val, wait_valid, wait_tm, *intf};
    zwnet_lock lk(intf->net);
    zwnet_fw_updt_sm(intf->net, evt, &e);
}

}  // namespace

bool zwnet_fw_st_make(zwnet_p net) { return zwnet_st_make(net->fw); }

// Only node id, endpoint id and class are compared. For example, the same node and class on
// endpoint 1 does not match a tracked endpoint 0.
int zwnet_fw_updt_match(zwnet_p net, const zwif_desc_t *intf)
{
    const zwif_desc_t &t = net->fw->intf;
    return intf != nullptr && intf->nodeid == t.nodeid && intf->epid == t.epid && intf->cls == t.cls ? 1 : 0;
}

// The tracker closes the image when the update ends; the update's own
// paths close it through the same call.
void zwif_fw_img_close(zwif_fw_dev_t *ctx)
{
    // Leaves the context like one that was never opened: no file, size 0, kind NONE. The swap with
    // an empty vector also gives back the image's memory.
    ctx->file.reset();
    ctx->file_sz = 0;
    std::vector<uint8_t>().swap(ctx->img);
    ctx->img_kind = ZWIF_FW_IMG_NONE;
}

void zwnet_fw_updt_ctx_free(zwnet_p net)
{
    // The tracked interface is looked up again from its descriptor. When the interface or its
    // management record is gone, there is no image left to close.
    zwif_p intf = zwif_rec_get(&net->fw->intf);
    if (intf != nullptr && intf->mgmt)
        zwif_fw_img_close(&intf->mgmt->fw);
}

void zwnet_fw_updt_fail(zwnet_p net)
{
    // finish runs first, so the tracker is already idle and can take a new request when the
    // failure notification goes out.
    finish(net);
    zwnet_notify(net, ZWNET_OP_FW_UPDT, ZWNET_OP_STS_FAILED, nullptr);
}

// Unlike finish, it leaves net->curr_op as it is and sends no notification.
void zwnet_fw_updt_stop(zwnet_p net)
{
    zwnet_lock lk(net);
    tmr_stop(net);
    zwnet_fw_updt_ctx_free(net);
    net->fw->state = st_idle;
    net->fw->intf = zwif_desc_t{};
    net->fw->prog = 0;
}

int zwnet_fw_updt_sm(zwnet_p net, int evt, const void *data)
{
    zwnet_lock lk(net);
    const auto *e = static_cast<const zwnet_fw_evt_t *>(data);
    // Apart from a timeout or a new request, an event counts only when its interface is the
    // tracked one. Events from other nodes or endpoints are ignored.
    if (evt != ZWNET_FW_EVT_TMOUT && evt != ZWNET_FW_EVT_REQ && (e == nullptr || !zwnet_fw_updt_match(net, &e->intf)))
        return 0;
    switch (net->fw->state) {
    case st_idle:
        // While idle, only a request that carries its interface starts tracking. This is the only
        // path that returns 1.
        if (evt != ZWNET_FW_EVT_REQ || data == nullptr)
            return 0;
        net->fw->intf = *static_cast<const zwif_desc_t *>(data);
        net->fw->prog = 0;
        tmr_restart(net);
        net->fw->state = st_req_sent;
        return 1;

    case st_req_sent:
        if (evt == ZWNET_FW_EVT_TMOUT) {
            zwnet_fw_updt_fail(net);
        } else if (evt == ZWNET_FW_EVT_REQ_RPT) {
            // The timer is stopped before the status is checked, so that a failure leaves no timer
            // running.
            tmr_stop(net);
            if (e->val < req_ok) {
                zwnet_fw_updt_fail(net);
                break;
            }
            // Re-armed to wait for the node's first fragment request.
            tmr_restart(net);
            net->fw->state = st_transfer;
            zwnet_notify(net, ZWNET_OP_FW_UPDT, op_sts_req_ok, nullptr);
        }
        break;

    case st_transfer:
        if (evt == ZWNET_FW_EVT_TMOUT) {
            zwnet_fw_updt_fail(net);
        } else if (evt == ZWNET_FW_EVT_PROG) {
            tmr_restart(net);
            // The largest even percentage reached: a large fragment jumps
            // ahead, and the application is never told less than was sent.
            const uint8_t pct = e->val > 100 ? 100 : e->val;
            // prog 0 and a report of 5 give 5 ≥ 2, so prog becomes 4. A later 5 gives 5 < 6 and no
            // notification. A report of 101 is clamped to 100 and notifies 100.
            if (pct >= net->fw->prog + prog_step) {
                net->fw->prog = static_cast<uint8_t>(pct & ~1u);
                zwnet_op_info_t info{};
                info.type = ZWNET_OP_INFO_FW_PROG;
                info.fw_prog = net->fw->prog;
                zwnet_notify(net, ZWNET_OP_FW_UPDT, op_sts_progress, &info);
            }
            // At 100 % the step timer stays armed, now waiting for the node's final status.
            if (pct >= 100)
                net->fw->state = st_all_sent;
        }
        break;

    case st_all_sent:
        if (evt == ZWNET_FW_EVT_TMOUT) {
            zwnet_fw_updt_fail(net);
        } else if (evt == ZWNET_FW_EVT_STS) {
            tmr_stop(net);
            if (e->val < sts_success_min) {
                zwnet_fw_updt_fail(net);
                break;
            }
            finish(net);
            zwnet_notify(net, ZWNET_OP_FW_UPDT, ZWNET_OP_STS_DONE, nullptr);
        }
        break;

    default:
        break;
    }
    // Every event except an accepted request returns 0, whether it was used or ignored.
    return 0;
}

void zwnet_fw_updt_req_cb(const zwif_desc_t *intf, uint8_t status)
{
    feed(intf, ZWNET_FW_EVT_REQ_RPT, status, 0, 0);
}

void zwnet_fw_updt_prog_cb(const zwif_desc_t *intf, uint8_t percent)
{
    feed(intf, ZWNET_FW_EVT_PROG, percent, 0, 0);
}

void zwnet_fw_updt_sts_cb(const zwif_desc_t *intf, uint8_t status, uint16_t wait_tm, uint8_t wait_valid)
{
    feed(intf, ZWNET_FW_EVT_STS, status, wait_tm, wait_valid);
}
