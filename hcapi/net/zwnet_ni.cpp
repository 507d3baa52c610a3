// The node interview's machine: which query comes next for the node under
// interview, how each reply, status and time-out moves it on, and the walk
// from one node of the list to the next; with the query steps that ask and
// the replies that answer, which feed the machine its events. Everything
// here runs with the network mutex held; the step timer's expiry and the
// replies take it.
#include "hcapi/net/zwnet_ni.h"

#include "hcapi/core/zwif_rpt.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_devrec.h"
#include "hcapi/net/zwnet_ndb.h"
#include "hcapi/net/zwnet_ni_st.h"
#include "hcapi/net/zwnet_st.h"
#include "hcapi/net/zwnet_step.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

// Internal event: the node information request may go out again after the
// sender was busy (the walk waits on its timer, never asleep on the mutex).
constexpr int evt_next_retry = 6;

constexpr uint32_t tx_busy_retry_ms = 1000;
constexpr uint8_t tx_busy_tries = 11;
constexpr uint8_t ni_max_age = 1;  // of the gateway's cached node information, as 2^n minutes
constexpr uint8_t role_portable_slave = 4;
// How long a sleeping node stays awake after its Wake Up Notification when
// nobody talks to it: a woken node whose turn comes later is left for its
// next wake-up rather than asked while it sleeps. The device's time, not a
// protocol time-out of ours: it does not follow the timer's tick length.
constexpr auto awake_window = std::chrono::seconds(10);
constexpr uint32_t wkup_pend_retry_ms = 100;

bool node_id_ok(uint8_t id) { return id >= 1 && id <= APPL_NODE_MAX; }

zwnode_p cur_node(zwnet_p net)
{
    return node_id_ok(net->ni->node) ? zwnode_find(&net->ctl, net->ni->node) : nullptr;
}

zwif_p root_if(zwnode_p node, uint16_t cls) { return node ? zwif_find_cls(node->ep.intf, cls) : nullptr; }

// Whether a woken sleeping node is still inside the window in which it
// listens (a node never heard waking counts as awake: it was asked for).
bool awake_now(zwnet_p net, uint8_t node_id)
{
    zwnode_p node = zwnode_find(&net->ctl, node_id);
    if (node == nullptr || node->wkup_seen.time_since_epoch().count() == 0)
        return true;
    return std::chrono::steady_clock::now() - node->wkup_seen < awake_window;
}

// The reply of an event when it is about the node under interview's root.
const zwnet_ni_rpt_t *rpt_of(zwnet_p net, const void *data)
{
    const auto *rec = static_cast<const zwnet_ni_rpt_t *>(data);
    return (rec != nullptr && rec->node_id == net->ni->node && rec->ep_id == 0) ? rec : nullptr;
}

void rec_clear(zwnet_p net)
{
    net->ni->rec = zwnet_ni_rec_t{};
    net->ni->node = 0;
}

void no_more_info_req(zwnet_p net, uint8_t node_id)
{
    // The request thread ends the node's wake-up period after a pause.
    zwnet_op_sts_post(net, node_id);
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

void sm_next(zwnet_p net);
void cls_hdlr(zwnet_p net, zwnode_p node, int stage);

void walk_end(zwnet_p net)
{
    zwnet_ni_tmr_stop(net);
    net->ni->state = ZWNET_NI_IDLE;
    const zwnet_ni_rec_t &r = net->ni->rec;
    const uint8_t first = r.node_id.empty() ? 0 : r.node_id.front();
    const uint8_t op = r.op;
    const zwnet_ni_cmplt_fn cb = r.cmplt_cb;
    rec_clear(net);
    net->curr_op = ZWNET_OP_NONE;
    if (cb != nullptr)
        cb(net, first);
    zwnet_notify(net, op, ZWNET_OP_STS_DONE, nullptr);
}

// Asks the gateway for the node information of the node at the walk's
// index; the walk ends when it cannot.
void node_info_req(zwnet_p net, bool retry)
{
    zwnet_ni_rec_t &r = net->ni->rec;
    if (r.idx >= r.node_id.size()) {
        walk_end(net);
        return;
    }
    net->ni->node = r.node_id[r.idx];
    if (!retry && r.op == ZWNET_OP_SLEEP_NODE_UPT && !awake_now(net, net->ni->node)) {
        // Its turn came too late: asked now, it would only time out.
        if (zwnode_p node = cur_node(net))
            node->upd_on_wkup = 1;
        r.idx = static_cast<uint8_t>(r.idx + 1);
        node_info_req(net, false);
        return;
    }
    if (!retry) {
        net->ni->tx_busy_cnt = 0;
        net->ni->tmout_cnt = 0;
        net->ni->busy_cnt = 0;
        net->ni->answered = 0;
    }
    const int rc = zw_request_node_info(net->appl.get(), zwnet_ni_chd_get_cb, net->ni->node, ni_max_age);
    if (rc == 0) {
        net->ni->state = ZWNET_NI_NODE_INFO;
        zwnet_ni_tmr_start(net, ZWNET_NI_NODE_INFO_MS, ZWNET_NI_EVT_TMOUT);
        return;
    }
    if (rc == ZIP_ERR_SSN_BUSY || rc == ZIP_ERR_APPL_BUSY) {
        plt_msg_ts_show(&net->plt, "zwnet_sm_next: tx busy with error:%d", rc);
        if (++net->ni->tx_busy_cnt < tx_busy_tries) {
            net->ni->state = ZWNET_NI_NODE_INFO;
            zwnet_ni_tmr_start(net, tx_busy_retry_ms, evt_next_retry);
            return;
        }
    } else {
        plt_msg_ts_show(&net->plt, "zwnet_sm_next: zw_request_node_info with error:%d", rc);
    }
    walk_end(net);
}

void sm_next(zwnet_p net)
{
    zwnet_ni_tmr_stop(net);
    zwnet_ni_rec_t &r = net->ni->rec;
    if (r.idx < r.node_id.size()) {
        if (zwnode_p node = zwnode_find(&net->ctl, r.node_id[r.idx])) {
            zwnode_sec_flags_updt(node);
            if (node->sleep_cap) {
                if (net->ni->answered)
                    zwnet_node_cmd_q_handoff(node);
                if (r.new_node)
                    no_more_info_req(net, node->nodeid);
                // What it did not answer is asked at its next wake-up.
                if (zwnet_ni_lacks(node) != 0)
                    node->upd_on_wkup = 1;
            }
            if (r.op == ZWNET_OP_SLEEP_NODE_UPT)
                zwnet_node_sts_notify(net, node->nodeid, ZWNET_NODE_UPDATED);
        }
    }
    r.idx = static_cast<uint8_t>(r.idx + 1);
    if (r.op != ZWNET_OP_SLEEP_NODE_UPT)
        zwnet_notify(net, r.op, static_cast<uint16_t>(r.node_id.size() << 8 | r.idx), nullptr);
    node_info_req(net, false);
}

// Keeps a start record and its own copy of the list, unless a walk is
// stored already: true when stored.
bool rec_store(zwnet_p net, const zwnet_ni_param_t *p)
{
    if (p == nullptr || p->cnt == 0 || p->node_id == nullptr || !net->ni->rec.node_id.empty())
        return false;
    zwnet_ni_rec_t nr;
    try {
        // Only ids that can name a node join the walk.
        for (uint8_t i = 0; i < p->cnt; ++i)
            if (node_id_ok(p->node_id[i]))
                nr.node_id.push_back(p->node_id[i]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (nr.node_id.empty())
        return false;
    nr.cmplt_cb = p->cmplt_cb;
    nr.delay = p->delay;
    nr.op = p->op;
    nr.new_node = p->new_node;
    nr.use_cache = p->use_cache;
    nr.ret_route = p->ret_route;
    nr.gw_dsk = p->gw_dsk;
    nr.skip_sleeping = p->skip_sleeping;
    nr.resume = p->resume;
    net->ni->rec = std::move(nr);
    return true;
}

int walk_start(zwnet_p net, const zwnet_ni_param_t *p)
{
    zwnet_ni_rec_t &r = net->ni->rec;
    const bool fresh = p != nullptr;
    if (fresh) {
        if (!rec_store(net, p))
            return 0;
    } else if (r.node_id.empty()) {
        return 0;
    }
    r.idx = 0;
    net->ni->node = r.node_id[0];
    net->ni->tmout_cnt = net->ni->busy_cnt = net->ni->tx_busy_cnt = 0;
    net->ni->answered = 0;

    if (r.use_cache && net->multi_client) {
        zwnode_p node = cur_node(net);
        if (node == nullptr) {
            rec_clear(net);
            return 0;
        }
        cls_hdlr(net, node, 0);
        return 1;
    }
    const int rc = zw_request_node_info(net->appl.get(), zwnet_ni_chd_get_cb, net->ni->node, ni_max_age);
    if (rc != 0) {
        plt_msg_ts_show(&net->plt, "zwnet_node_info_sm: zw_request_node_info with error:%d", rc);
        if (fresh) {
            rec_clear(net);
            return 0;
        }
        sm_next(net);
        return 0;
    }
    net->ni->state = ZWNET_NI_NODE_INFO;
    zwnet_ni_tmr_start(net, ZWNET_NI_NODE_INFO_MS, ZWNET_NI_EVT_TMOUT);
    return 1;
}

// ---------------------------------------------------------------------------
// Woken sleeping nodes waiting for their update
// ---------------------------------------------------------------------------

void wkup_pend_serve(zwnet_p net);

void wkup_pend_tmr_cb(void *data)
{
    auto *net = static_cast<zwnet_p>(data);
    zwnet_lock lk(net);
    if (!plt_tmr_cb_current(&net->plt))
        return;
    net->ni->wkup_tmr = 0;
    wkup_pend_serve(net);
}

// Starts (or extends) operation 18 with the woken nodes that wait, or
// tries again shortly while another operation runs.
void wkup_pend_serve(zwnet_p net)
{
    std::deque<uint8_t> &pend = net->ni->wkup_pend;
    // A node whose window has passed keeps its mark for its next wake-up.
    pend.erase(std::remove_if(pend.begin(), pend.end(),
                              [net](uint8_t id) {
                                  zwnode_p n = zwnode_find(&net->ctl, id);
                                  return n == nullptr || !n->upd_on_wkup || !awake_now(net, id);
                              }),
               pend.end());
    if (pend.empty()) {
        plt_tmr_stop(&net->plt, net->ni->wkup_tmr);
        net->ni->wkup_tmr = 0;
        return;
    }
    zwnet_ni_rec_t &r = net->ni->rec;
    if (net->curr_op == ZWNET_OP_SLEEP_NODE_UPT && !r.node_id.empty() && r.op == ZWNET_OP_SLEEP_NODE_UPT) {
        // The update of another woken node runs: these follow it.
        while (!pend.empty() && r.node_id.size() < 255) {
            const uint8_t id = pend.front();
            const bool queued = std::find(r.node_id.begin() + r.idx, r.node_id.end(), id) != r.node_id.end();
            try {
                if (!queued)
                    r.node_id.push_back(id);
            } catch (const std::bad_alloc &) {
                break;
            }
            if (zwnode_p n = zwnode_find(&net->ctl, id))
                n->upd_on_wkup = 0;
            pend.pop_front();
        }
    } else if (net->curr_op == ZWNET_OP_NONE) {
        std::vector<uint8_t> ids;
        try {
            ids.assign(pend.begin(), pend.end());
        } catch (const std::bad_alloc &) {
            return;
        }
        if (ids.size() > 255)
            ids.resize(255);
        net->curr_op = ZWNET_OP_SLEEP_NODE_UPT;
        zwnet_ni_param_t p;
        p.node_id = ids.data();
        p.cnt = static_cast<uint8_t>(ids.size());
        p.op = ZWNET_OP_SLEEP_NODE_UPT;
        p.use_cache = 1;
        p.resume = 1;
        if (zwnet_node_info_sm(net, ZWNET_NI_EVT_START, &p)) {
            for (uint8_t id : ids)
                if (zwnode_p n = zwnode_find(&net->ctl, id))
                    n->upd_on_wkup = 0;
            pend.erase(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(ids.size()));
        } else {
            net->curr_op = ZWNET_OP_NONE;
        }
    }
    if (pend.empty()) {
        plt_tmr_stop(&net->plt, net->ni->wkup_tmr);
        net->ni->wkup_tmr = 0;
    } else if (net->ni->wkup_tmr == 0) {
        net->ni->wkup_tmr = plt_tmr_start(&net->plt, wkup_pend_retry_ms, wkup_pend_tmr_cb, net);
    }
}

// ---------------------------------------------------------------------------
// What comes next for a node
// ---------------------------------------------------------------------------

void root_ep_done_cb(zwnet_p net, uint8_t) { zwnet_node_info_sm(net, ZWNET_NI_EVT_ROOT_EP_DONE, nullptr); }
void eps_done_cb(zwnet_p net, uint8_t) { zwnet_node_info_sm(net, ZWNET_NI_EVT_EPS_DONE, nullptr); }

// The root endpoint's own interview, the last step of a node.
void root_ep_start(zwnet_p net, zwnode_p node)
{
    // The state is set first: the endpoint interview may finish at once.
    net->ni->state = ZWNET_NI_ROOT_EP;
    zwnet_ep_info_param_t p;
    p.cmplt_cb = root_ep_done_cb;
    p.node_id = node->nodeid;
    p.ep_id = 0;
    if (!zwnet_1_ep_info_sm(net, 1, &p)) {
        plt_msg_ts_show(&net->plt, "zwnet_sm_cls_hdlr: single endpoint state-machine is in wrong state: %d", 1);
        sm_next(net);
    }
}

// The interview of the endpoints after the root; without any, the node ends.
void eps_start(zwnet_p net, zwnode_p node)
{
    if (node->ep.next == nullptr || zwnet_sm_ep_sm_start(net, node->ep.next) != 0)
        sm_next(net);
}

void cls_hdlr(zwnet_p net, zwnode_p node, int stage)
{
    net->ni->tmout_cnt = 0;
    net->ni->busy_cnt = 0;
    zwep_p root = &node->ep;
    if (stage == 0) {
        // A walk that takes an interview up again asks only what the
        // record lacks; a record that lacks nothing is asked everything
        // (an update).
        net->ni->resume_node = net->ni->rec.resume && zwnet_ni_lacks(node) != 0;
        zwnet_node_flags_updt(node);
        if (net->ni->rec.ret_route && (net->controller_role & 0x02) && zwnet_sm_rr_assign(net, node) == 0)
            return;
    }
    const bool resume = net->ni->resume_node != 0;
    const uint32_t lack = resume ? zwnet_ni_lacks(node) : ~uint32_t{0};
    if (stage <= 1 && (lack & ZWNET_NI_LACK_VER)) {
        zwif_p first = root->intf;
        while (first != nullptr &&
               (first->cls == COMMAND_CLASS_BASIC || first->cls > 0xFF || (resume && first->ver_known)))
            first = first->next;
        zwif_p ver = root_if(node, COMMAND_CLASS_VERSION);
        if (ver != nullptr && first != nullptr && zwnet_sm_ver_get(net, ver, first->cls) == 0)
            return;
        // Every class version came at an earlier wake-up: the node's own.
        if (resume && ver != nullptr && first == nullptr && zwnet_sm_node_ver_get(net, ver) == 0) {
            net->ni->tmout_cnt = 0;
            return;
        }
    }
    if (stage <= 2 && (lack & ZWNET_NI_LACK_ZWPLUS))
        if (zwif_p i = root_if(node, COMMAND_CLASS_ZWAVEPLUS_INFO); i && zwnet_sm_zwave_plus_get(net, i) == 0)
            return;
    if (stage <= 3) {
        zwif_p i = root_if(node, COMMAND_CLASS_MANUFACTURER_SPECIFIC);
        if (i != nullptr && (lack & ZWNET_NI_LACK_MANF) && zwnet_sm_manf_get(net, i) == 0)
            return;
        if (i != nullptr && !(lack & ZWNET_NI_LACK_MANF) && (lack & ZWNET_NI_LACK_DEV_ID)) {
            const uint32_t was = net->ni->state;
            net->ni->state = ZWNET_NI_MANF;
            if (zwnet_sm_dev_id_get(net, i, 0) == 0)
                return;
            net->ni->state = was;
        }
    }
    if (stage <= 4 && (lack & ZWNET_NI_LACK_WKUP))
        if (zwif_p i = root_if(node, COMMAND_CLASS_WAKE_UP); i && zwnet_sm_wkup_get(net, i) == 0)
            return;
    if ((stage <= 4 || stage == 6) && (lack & ZWNET_NI_LACK_MUL_CH)) {
        if (zwif_p mc = root_if(node, COMMAND_CLASS_MULTI_CHANNEL)) {
            int rc;
            if (net->feature & 0x02)
                rc = zwnet_sm_mul_ch_ep_get(net, mc);
            else if (mc->ver >= 2)
                rc = zwnet_sm_ch_get(net, mc);
            else
                rc = root->intf ? zwnet_sm_inst_get(net, mc, root->intf->cls) : ZW_ERR_FAILED;
            if (rc == 0)
                return;
        }
    }
    root_ep_start(net, node);
}

// ---------------------------------------------------------------------------
// Records the replies fill
// ---------------------------------------------------------------------------

void ep_rm(zwnode_p node, zwep_p ep)
{
    if (ep == &node->ep)
        return;
    for (zwep_p *link = &node->ep.next; *link != nullptr; link = &(*link)->next) {
        if (*link == ep) {
            *link = ep->next;
            zwep_if_rm_all(ep);
            delete ep;
            return;
        }
    }
}

void ep_rm_all_but_root(zwnode_p node)
{
    while (node->ep.next != nullptr)
        ep_rm(node, node->ep.next);
}

// An interface of the class on an endpoint of the node, at the root's
// version of that class (1 when the root lacks it); who ends its events
// follows that version, as on the root.
int ep_if_add(zwnode_p node, zwep_p ep, uint16_t cls)
{
    if (zwif_find_cls(ep->intf, cls) != nullptr)
        return 0;
    zwif_p root = root_if(node, cls);
    const uint8_t ver = root ? root->ver : 1;
    uint8_t propty = 0;
    uint16_t tmout = 0;
    zwnet_if_poll_flags_get(ep, cls, ver, IF_PROPTY_UNSECURE, &propty, &tmout);
    zwif_p intf = zwif_create(cls, ver, propty);
    if (intf == nullptr || !zwif_attach(ep, intf)) {
        zwif_dat_free(intf);
        return ZW_ERR_MEMORY;
    }
    intf->evt_clr_tmout = tmout;
    return 0;
}

// Multi-instance endpoints 1..count, each with Basic and the class.
int ep_mi_create(zwnode_p node, uint16_t cls, uint8_t cnt)
{
    for (uint8_t id = 1; id <= cnt && id < 128; ++id) {
        zwep_p ep = zwep_find(&node->ep, id);
        if (ep == nullptr) {
            ep = zwep_create(node, id);
            if (ep == nullptr)
                return ZW_ERR_MEMORY;
            ep->generic = node->ep.generic;
            ep->specific = node->ep.specific;
            zwif_p basic = zwif_create(COMMAND_CLASS_BASIC, 1, IF_PROPTY_UNSECURE);
            if (basic == nullptr || !zwif_attach(ep, basic)) {
                zwif_dat_free(basic);
                return ZW_ERR_MEMORY;
            }
        }
        if (ep_if_add(node, ep, cls) != 0)
            return ZW_ERR_MEMORY;
    }
    return 0;
}

// An endpoint as its capability describes it: kept when it already is so,
// else made again.
int ep_cap_apply(zwnode_p node, uint8_t ep_id, const zwnet_ni_rpt_t &cap)
{
    if (ep_id == 0)
        return ZW_ERR_VALUE;
    if (zwep_p old = zwep_find(&node->ep, ep_id)) {
        bool same = old->generic == cap.gen && old->specific == cap.spec;
        for (uint8_t i = 0; same && i < cap.cnt; ++i)
            same = zwif_find_cls(old->intf, cap.list[i]) != nullptr;
        if (same)
            return 0;
        ep_rm(node, old);
    }
    zwep_p ep = zwep_create(node, ep_id);
    if (ep == nullptr)
        return ZW_ERR_MEMORY;
    ep->generic = cap.gen;
    ep->specific = cap.spec;
    // Basic first; a class listed twice gets one interface.
    if (ep_if_add(node, ep, COMMAND_CLASS_BASIC) != 0)
        return ZW_ERR_MEMORY;
    for (uint8_t i = 0; i < cap.cnt; ++i)
        if (ep_if_add(node, ep, cap.list[i]) != 0)
            return ZW_ERR_MEMORY;
    return 0;
}

void wkup_set(zwnet_p net, zwnode_p node, zwif_p wk, const zwnet_wkup_rec_t &w)
{
    uint32_t intv = net->opt_val != 0 ? net->opt_val : w.cur;
    // Into the node's range, when it told us one.
    if (wk->ver > 1 && w.max != 0) {
        if (intv < w.min)
            intv = w.min;
        else if (intv > w.max)
            intv = w.max;
        else if (w.step != 0)
            intv = w.min + ((intv - w.min) / w.step) * w.step;
    }
    if (node->ep.zwplus_info.role_type == role_portable_slave)
        intv = 0;
    intv = std::min<uint32_t>(intv, 0xFFFFFF);
    const uint8_t cmd[6] = {0x84, 0x04, static_cast<uint8_t>(intv >> 16), static_cast<uint8_t>(intv >> 8),
                            static_cast<uint8_t>(intv), net->ctl.nodeid};
    zwif_desc_t d;
    zwif_desc_fill(&d, wk);
    if (zwif_exec_simple(&d, cmd, sizeof cmd, nullptr) >= 0)
        node->wkup_intv = intv;
}

// ---------------------------------------------------------------------------
// Actions, one per (state, event)
// ---------------------------------------------------------------------------

using act_fn = int (*)(zwnet_p net, void *data);

int start(zwnet_p net, void *data) { return walk_start(net, static_cast<const zwnet_ni_param_t *>(data)); }

int start_dsk(zwnet_p net, void *data)
{
    const auto *p = static_cast<const zwnet_ni_param_t *>(data);
    // Stored as a walk that waits: its timer starts it.
    if (!rec_store(net, p))
        return 0;
    net->ni->node = net->ni->rec.node_id[0];
    if (!net->ni->rec.gw_dsk) {
        zwnet_ni_tmr_start(net, net->ni->rec.delay, ZWNET_NI_EVT_START);
        return 1;
    }
    const int rc = zw_sec2_dsk_get(net->appl.get(), [](appl_layer_ctx *ctx, const uint8_t *, uint8_t, uint8_t) {
        auto *n = static_cast<zwnet_p>(ctx->user);
        zwnet_lock lk(n);
        zwnet_node_info_sm(n, ZWNET_NI_EVT_GW_DSK, nullptr);
    }, 1);
    if (rc != 0) {
        plt_msg_ts_show(&net->plt, "zw_sec2_dsk_get error:%d", rc);
        rec_clear(net);
        return 0;
    }
    net->ni->state = ZWNET_NI_GW_DSK;
    zwnet_ni_tmr_start(net, 800, ZWNET_NI_EVT_TMOUT);
    return 1;
}

// The timer of a stored walk (delay, or the wait for the gateway's DSK).
int delayed_start(zwnet_p net, void *data)
{
    if (data != nullptr)
        return start(net, data);
    return walk_start(net, nullptr);
}

int dsk_done(zwnet_p net, void *)
{
    net->ni->state = ZWNET_NI_IDLE;
    zwnet_ni_tmr_start(net, net->ni->rec.delay, ZWNET_NI_EVT_START);
    return 0;
}

int ni_arrived(zwnet_p net, void *data)
{
    zwnet_ni_tmr_stop(net);
    zwnode_p node = cur_node(net);
    if (node == nullptr) {
        sm_next(net);
        return 0;
    }
    if (const auto *info = static_cast<const appl_node_info_t *>(data)) {
        node->listen = info->listen;
        node->sensor = info->sensor;
    }
    zwnet_node_flags_updt(node);
    if (net->ni->rec.skip_sleeping && node->sleep_cap) {
        node->upd_on_wkup = 1;
        sm_next(net);
        return 0;
    }
    cls_hdlr(net, node, 0);
    return 0;
}

int ni_send(zwnet_p net)
{
    return zw_request_node_info(net->appl.get(), zwnet_ni_chd_get_cb, net->ni->node, ni_max_age);
}

void ni_pause(zwnet_p net, uint32_t ms) { zwnet_ni_tmr_start(net, ms, ZWNET_NI_EVT_NODE_INFO_RETRY); }

void ni_wait(zwnet_p net) { zwnet_ni_tmr_start(net, ZWNET_NI_NODE_INFO_MS, ZWNET_NI_EVT_TMOUT); }

// The node's information; without it the walk goes on with the next node.
constexpr zwnet_step_t ni_step = {ni_send, "zwnet_node_info_sm: Retrying get node info ...", ZWNET_NI_BUSY_MAX, sm_next,
                                  nullptr, ni_pause, ni_wait, false};

// An Application Busy status of the node under interview.
bool busy_rpt(const void *data)
{
    const auto *rec = static_cast<const zwnet_ni_rpt_t *>(data);
    return rec != nullptr && rec->sts == 1;
}

// The interview's request steps: another status than busy ends the node.
int step_busy(const zwnet_step_t &step, zwnet_p net, const void *data)
{
    if (busy_rpt(data))
        zwnet_step_busy(step, net, net->ni->busy_cnt);
    else
        sm_next(net);
    return 0;
}

int step_retry(const zwnet_step_t &step, zwnet_p net)
{
    zwnet_step_retry(step, net);
    return 0;
}

int step_tmout(const zwnet_step_t &step, zwnet_p net)
{
    zwnet_step_tmout(step, net, net->ni->tmout_cnt);
    return 0;
}

int ni_busy(zwnet_p net, void *data) { return step_busy(ni_step, net, data); }
int ni_retry(zwnet_p net, void *) { return step_retry(ni_step, net); }
int ni_tmout(zwnet_p net, void *) { return step_tmout(ni_step, net); }

int ni_tx_retry(zwnet_p net, void *)
{
    node_info_req(net, true);
    return 0;
}

// Goes on at `stage` with the node under interview, or with the next node.
int stage_of(zwnet_p net, int stage)
{
    zwnet_ni_tmr_stop(net);
    if (zwnode_p node = cur_node(net))
        cls_hdlr(net, node, stage);
    else
        sm_next(net);
    return 0;
}

// `rc` 0: the next question about the node went, with its own time-outs.
// Else the interview goes on at `stage`.
int asked_or_stage(zwnet_p net, int rc, int stage)
{
    if (rc != 0)
        return stage_of(net, stage);
    net->ni->tmout_cnt = 0;
    return 0;
}

int rr_done(zwnet_p net, void *data)
{
    if (rpt_of(net, data) == nullptr)
        return 0;
    return stage_of(net, 1);
}

int rr_send(zwnet_p net)
{
    zwnode_p node = cur_node(net);
    return node != nullptr ? zwnet_sm_rr_assign(net, node) : -1;
}

void rr_fail(zwnet_p net) { stage_of(net, 1); }

void rr_pause(zwnet_p net, uint32_t ms) { zwnet_ni_tmr_start(net, ms, ZWNET_NI_EVT_RR_RETRY); }

// The return routes; without them the interview goes on with the node's
// classes. The assignment arms its own time-out.
constexpr zwnet_step_t rr_step = {rr_send, "zwnet_node_info_sm: Retrying assign return route ...", ZWNET_NI_BUSY_MAX,
                                  rr_fail, nullptr, rr_pause, nullptr, false};

int rr_busy(zwnet_p net, void *data) { return step_busy(rr_step, net, data); }
int rr_retry(zwnet_p net, void *) { return step_retry(rr_step, net); }
int rr_tmout(zwnet_p net, void *) { return step_tmout(rr_step, net); }

// The node's own questions: a first time-out asks the same again at once
// (the query arms its own time-out), a second ends the question. No busy
// answer reaches these states.

// The root interface of class `Cls` of the node under interview, asked
// again through `Ask`; gone, the question cannot be asked.
template <uint16_t Cls, int (*Ask)(zwnet_p, zwif_p)>
int ask_again(zwnet_p net)
{
    zwif_p i = root_if(cur_node(net), Cls);
    return i != nullptr ? Ask(net, i) : ZW_ERR_INTF_NOT_FOUND;
}

template <int Stage>
void stage_at(zwnet_p net)
{
    stage_of(net, Stage);
}

constexpr zwnet_step_t again_step(int (*send)(zwnet_p), void (*fail)(zwnet_p), void (*give_up)(zwnet_p))
{
    return {send, nullptr, 0, fail, give_up, nullptr, nullptr, false};
}

int ver_ask(zwnet_p net, zwif_p ver)
{
    return net->ni->step == ZWNET_NI_STEP_NODE_VER ? zwnet_sm_node_ver_get(net, ver)
                                                   : zwnet_sm_ver_get(net, ver, net->ni->cls);
}

// A sleeping node that leaves its versions unanswered in a node update is
// asked again at its next wake-up.
void ver_give_up(zwnet_p net)
{
    zwnode_p node = cur_node(net);
    if (node != nullptr && node->sleep_cap && net->ni->rec.op == ZWNET_OP_NODE_UPDATE) {
        plt_msg_ts_show(&net->plt,
                        "zwnet_node_info_sm: retry querying of sleeping node detailed info on next wakeup");
        node->upd_on_wkup = 1;
    }
    stage_of(net, 2);
}

// Without its VERSION interface the node counts as not answering; a query
// that did not go out only moves the interview on.
void ver_fail(zwnet_p net)
{
    if (root_if(cur_node(net), COMMAND_CLASS_VERSION) == nullptr)
        ver_give_up(net);
    else
        stage_of(net, 2);
}

int manf_ask(zwnet_p net, zwif_p manf)
{
    return net->ni->step == ZWNET_NI_STEP_DEV_ID ? zwnet_sm_dev_id_get(net, manf, 0) : zwnet_sm_manf_get(net, manf);
}

// Without its manufacturer ids the node is left; without its device id the
// interview goes on.
void manf_fail(zwnet_p net)
{
    if (net->ni->step == ZWNET_NI_STEP_DEV_ID)
        stage_of(net, 4);
    else
        sm_next(net);
}

int inst_ask(zwnet_p net, zwif_p mc) { return zwnet_sm_inst_get(net, mc, net->ni->cls); }

// The instances not asked again: the endpoints' interview takes what is known.
void inst_fail(zwnet_p net)
{
    if (zwnode_p node = cur_node(net))
        eps_start(net, node);
    else
        sm_next(net);
}

int mul_ch_ask(zwnet_p net, zwif_p mc)
{
    switch (net->ni->step) {
    case ZWNET_NI_STEP_EP_CAP: return zwnet_sm_ep_cap_get(net, mc, net->ni->ep);
    case ZWNET_NI_STEP_AGGR: return zwnet_sm_aggr_ep_get(net, mc, net->ni->ep);
    default: return (net->feature & 0x02) ? zwnet_sm_mul_ch_ep_get(net, mc) : zwnet_sm_ch_get(net, mc);
    }
}

// What each question does after it failed to go again, and at a second
// time-out (none: the same).
constexpr zwnet_step_t ver_step = again_step(ask_again<COMMAND_CLASS_VERSION, ver_ask>, ver_fail, ver_give_up);
constexpr zwnet_step_t zwplus_step =
    again_step(ask_again<COMMAND_CLASS_ZWAVEPLUS_INFO, zwnet_sm_zwave_plus_get>, stage_at<3>, nullptr);
constexpr zwnet_step_t manf_step =
    again_step(ask_again<COMMAND_CLASS_MANUFACTURER_SPECIFIC, manf_ask>, manf_fail, nullptr);
constexpr zwnet_step_t wkup_step =
    again_step(ask_again<COMMAND_CLASS_WAKE_UP, zwnet_sm_wkup_get>, stage_at<6>, sm_next);
constexpr zwnet_step_t inst_step = again_step(ask_again<COMMAND_CLASS_MULTI_CHANNEL, inst_ask>, inst_fail, sm_next);
constexpr zwnet_step_t mul_ch_step =
    again_step(ask_again<COMMAND_CLASS_MULTI_CHANNEL, mul_ch_ask>, sm_next, nullptr);

int ver_tmout(zwnet_p net, void *) { return step_tmout(ver_step, net); }
int zwplus_tmout(zwnet_p net, void *) { return step_tmout(zwplus_step, net); }
int manf_tmout(zwnet_p net, void *) { return step_tmout(manf_step, net); }
int wkup_tmout(zwnet_p net, void *) { return step_tmout(wkup_step, net); }
int inst_tmout(zwnet_p net, void *) { return step_tmout(inst_step, net); }
int mul_ch_tmout(zwnet_p net, void *) { return step_tmout(mul_ch_step, net); }

int cls_ver(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    // Only the answer to the class asked: another class's report is stale.
    if (rec == nullptr || node == nullptr || net->ni->step != ZWNET_NI_STEP_CLS_VER || rec->cls != net->ni->cls)
        return 0;
    zwif_p slot = root_if(node, COMMAND_CLASS_VERSION);
    if (slot == nullptr)
        return stage_of(net, 2);
    const int rc = zwnet_ver_rpt_get(net, &slot, nullptr, rec->cls, rec->ver, 0, 0);
    if (rc == 0) {
        net->ni->tmout_cnt = 0;
        zwnet_ni_tmr_start(net, ZWNET_NI_STEP_MS, ZWNET_NI_EVT_TMOUT);
        return 0;
    }
    // Every class answered (or no more can be asked): the node's own versions.
    return asked_or_stage(net, slot != nullptr ? zwnet_sm_node_ver_get(net, slot) : ZW_ERR_FAILED, 2);
}

int node_ver(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr || net->ni->step != ZWNET_NI_STEP_NODE_VER)
        return 0;
    node->proto_ver = rec->proto_ver;
    node->app_ver = rec->app_ver;
    node->lib_type = rec->lib_type;
    const size_t sz = offsetof(ext_ver_t, fw_ver) + sizeof(uint16_t) * std::max<size_t>(rec->cnt, 1);
    if (auto *ext = static_cast<ext_ver_t *>(std::calloc(1, sz))) {
        ext->hw_ver = rec->hw_ver;
        ext->fw_cnt = rec->cnt;
        std::copy_n(rec->list, rec->cnt, ext->fw_ver);
        std::free(node->ext_ver);
        node->ext_ver = ext;
    }
    return stage_of(net, 2);
}

int zwplus(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr)
        return 0;
    node->ep.zwplus_info = rec->zwplus;
    return stage_of(net, 3);
}

int manf(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr || net->ni->step != ZWNET_NI_STEP_MANF)
        return 0;
    node->vid = rec->vid;
    node->type = rec->type;
    node->pid = rec->pid;
    // The ids are known now: what the device's record says is in force for
    // the rest of the interview (and after it), not only after a restart.
    zwnode_dev_rec_apply(node);
    zwif_p i = root_if(node, COMMAND_CLASS_MANUFACTURER_SPECIFIC);
    return asked_or_stage(net, i != nullptr && i->ver > 1 ? zwnet_sm_dev_id_get(net, i, 0) : ZW_ERR_FAILED, 4);
}

int dev_id(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr || net->ni->step != ZWNET_NI_STEP_DEV_ID)
        return 0;
    if (rec->dev_id.len != 0)
        node->dev_id = rec->dev_id;
    else
        node->ni_dev_id_none = 1;  // nothing to ask again
    return stage_of(net, 4);
}

int wkup(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr)
        return 0;
    node->wkup_intv = rec->wkup.cur;
    if (net->ni->rec.new_node)
        if (zwif_p wk = root_if(node, COMMAND_CLASS_WAKE_UP))
            wkup_set(net, node, wk, rec->wkup);
    return stage_of(net, 6);
}

// `rc` 0: the next question about the node's endpoints went, with its own
// time-outs. Else the endpoints' interview takes what is known.
int mul_ch_next(zwnet_p net, zwnode_p node, int rc)
{
    if (rc == 0) {
        net->ni->tmout_cnt = 0;
        return 0;
    }
    zwnet_ni_tmr_stop(net);
    eps_start(net, node);
    return 0;
}

// The next root class to ask the instances of, after `cls`: 0 when none.
int mul_inst_next(zwnet_p net, zwnode_p node, zwif_p mc)
{
    zwif_p cur = root_if(node, net->ni->cls);
    for (zwif_p i = cur ? cur->next : nullptr; i != nullptr; i = i->next) {
        if (i->cls > 0xFF) {
            plt_msg_ts_show(&net->plt, "multi instance get: extended command class UNSUPPORTED");
            continue;
        }
        const int rc = zwnet_sm_inst_get(net, mc, i->cls);
        if (rc == 0)
            return 0;
        plt_msg_ts_show(&net->plt, "zwnet_node_info_sm: zwif_get_report mul inst with error:%d", rc);
        break;
    }
    return -1;
}

int mul_inst(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    if (rec == nullptr || node == nullptr || rec->cls != net->ni->cls)
        return 0;
    zwif_p mc = root_if(node, COMMAND_CLASS_MULTI_CHANNEL);
    node->mul_ch_kind = 1;
    if (root_if(node, rec->cls) != nullptr && ep_mi_create(node, rec->cls, rec->cnt) != 0)
        plt_msg_ts_show(&net->plt, "zwnet_ep_mi_create with error:%d", ZW_ERR_MEMORY);
    return mul_ch_next(net, node, mc != nullptr ? mul_inst_next(net, node, mc) : ZW_ERR_FAILED);
}

// The members of the aggregated endpoint after the current one, or the
// endpoints' interview.
int aggr_next(zwnet_p net, zwnode_p node, zwif_p mc)
{
    const unsigned last = node->num_of_ep + node->num_of_aggr_ep;
    int rc = ZW_ERR_FAILED;
    if (net->ni->ep < last) {
        net->ni->ep = static_cast<uint8_t>(net->ni->ep + 1);
        rc = zwnet_sm_aggr_ep_get(net, mc, net->ni->ep);
    }
    return mul_ch_next(net, node, rc);
}

int mul_ch_ep(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    zwif_p mc = root_if(node, COMMAND_CLASS_MULTI_CHANNEL);
    if (rec == nullptr || mc == nullptr || net->ni->step != ZWNET_NI_STEP_MUL_CH_EP)
        return 0;
    node->ep_dynamic = (rec->flags >> 7) & 1;
    node->ep_identical = (rec->flags >> 6) & 1;
    node->num_of_ep = rec->ep_cnt;
    node->num_of_aggr_ep = rec->aggr_cnt;
    node->mul_ch_kind = 2;
    if (rec->ep_cnt + rec->aggr_cnt != zwnode_ep_cnt(node))
        ep_rm_all_but_root(node);
    int rc = ZW_ERR_FAILED;
    if (rec->ep_cnt > 1) {
        net->ni->ep = 1;
        rc = zwnet_sm_ep_cap_get(net, mc, 1);
    }
    return mul_ch_next(net, node, rc);
}

int ep_cap(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    zwif_p mc = root_if(node, COMMAND_CLASS_MULTI_CHANNEL);
    if (rec == nullptr || mc == nullptr || net->ni->step != ZWNET_NI_STEP_EP_CAP || rec->ep != net->ni->ep)
        return 0;
    if (ep_cap_apply(node, rec->ep, *rec) != 0)
        plt_msg_ts_show(&net->plt, "zwnet_ep_cap_apply with error:%d", ZW_ERR_MEMORY);
    if (net->ni->ep < node->num_of_ep) {
        if (!node->ep_identical) {
            net->ni->ep = static_cast<uint8_t>(net->ni->ep + 1);
            return mul_ch_next(net, node, zwnet_sm_ep_cap_get(net, mc, net->ni->ep));
        }
        // Identical endpoints: one capability describes them all.
        for (unsigned id = net->ni->ep + 1u; id <= node->num_of_ep; ++id)
            ep_cap_apply(node, static_cast<uint8_t>(id), *rec);
        net->ni->ep = node->num_of_ep;
    }
    return aggr_next(net, node, mc);
}

int aggr(zwnet_p net, void *data)
{
    const zwnet_ni_rpt_t *rec = rpt_of(net, data);
    zwnode_p node = cur_node(net);
    zwif_p mc = root_if(node, COMMAND_CLASS_MULTI_CHANNEL);
    if (rec == nullptr || mc == nullptr || net->ni->step != ZWNET_NI_STEP_AGGR || rec->ep != net->ni->ep)
        return 0;
    zwep_p ep = zwep_find(&node->ep, rec->ep);
    if (ep == nullptr && (ep = zwep_create(node, rec->ep)) != nullptr) {
        ep->generic = node->ep.generic;
        ep->specific = node->ep.specific;
    }
    if (ep != nullptr) {
        ep->aggr_ep_cnt = std::min<uint8_t>(rec->cnt, ZWEP_AGGR_MAX);
        std::copy_n(rec->bytes, ep->aggr_ep_cnt, ep->aggr_members);
    }
    return aggr_next(net, node, mc);
}

int eps_done(zwnet_p net, void *) { return stage_of(net, 5); }

int root_ep_done(zwnet_p net, void *)
{
    sm_next(net);
    return 0;
}

// ---------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------

struct ni_row_t {
    uint32_t state;
    int evt;
    act_fn act;
};

// Sorted by state, then event. Events a state does not list are ignored.
constexpr ni_row_t ni_rows[] = {
    {ZWNET_NI_IDLE, ZWNET_NI_EVT_START, delayed_start},
    {ZWNET_NI_IDLE, ZWNET_NI_EVT_START_DSK, start_dsk},
    {ZWNET_NI_GW_DSK, ZWNET_NI_EVT_TMOUT, dsk_done},
    {ZWNET_NI_GW_DSK, ZWNET_NI_EVT_GW_DSK, dsk_done},
    {ZWNET_NI_NODE_INFO, ZWNET_NI_EVT_TMOUT, ni_tmout},
    {ZWNET_NI_NODE_INFO, ZWNET_NI_EVT_NODE_INFO, ni_arrived},
    {ZWNET_NI_NODE_INFO, ZWNET_NI_EVT_NODE_INFO_RETRY, ni_retry},
    {ZWNET_NI_NODE_INFO, evt_next_retry, ni_tx_retry},
    {ZWNET_NI_NODE_INFO, ZWNET_NI_EVT_APPL_STS, ni_busy},
    {ZWNET_NI_RET_ROUTE, ZWNET_NI_EVT_TMOUT, rr_tmout},
    {ZWNET_NI_RET_ROUTE, ZWNET_NI_EVT_RR_DONE, rr_done},
    {ZWNET_NI_RET_ROUTE, ZWNET_NI_EVT_RR_RETRY, rr_retry},
    {ZWNET_NI_RET_ROUTE, ZWNET_NI_EVT_APPL_STS, rr_busy},
    {ZWNET_NI_VERSION, ZWNET_NI_EVT_TMOUT, ver_tmout},
    {ZWNET_NI_VERSION, ZWNET_NI_EVT_CLS_VER, cls_ver},
    {ZWNET_NI_VERSION, ZWNET_NI_EVT_NODE_VER, node_ver},
    {ZWNET_NI_ROOT_EP, ZWNET_NI_EVT_ROOT_EP_DONE, root_ep_done},
    {ZWNET_NI_ZWPLUS, ZWNET_NI_EVT_TMOUT, zwplus_tmout},
    {ZWNET_NI_ZWPLUS, ZWNET_NI_EVT_ZWPLUS, zwplus},
    {ZWNET_NI_MANF, ZWNET_NI_EVT_TMOUT, manf_tmout},
    {ZWNET_NI_MANF, ZWNET_NI_EVT_MANF, manf},
    {ZWNET_NI_MANF, ZWNET_NI_EVT_DEV_ID, dev_id},
    {ZWNET_NI_WKUP, ZWNET_NI_EVT_TMOUT, wkup_tmout},
    {ZWNET_NI_WKUP, ZWNET_NI_EVT_WKUP, wkup},
    {ZWNET_NI_MUL_INST, ZWNET_NI_EVT_TMOUT, inst_tmout},
    {ZWNET_NI_MUL_INST, ZWNET_NI_EVT_MUL_INST, mul_inst},
    {ZWNET_NI_MUL_CH, ZWNET_NI_EVT_TMOUT, mul_ch_tmout},
    {ZWNET_NI_MUL_CH, ZWNET_NI_EVT_MUL_CH_EP, mul_ch_ep},
    {ZWNET_NI_MUL_CH, ZWNET_NI_EVT_AGGR, aggr},
    {ZWNET_NI_MUL_CH, ZWNET_NI_EVT_EP_CAP, ep_cap},
    {ZWNET_NI_EPS, ZWNET_NI_EVT_EPS_DONE, eps_done},
};

constexpr bool ni_rows_sorted()
{
    for (size_t i = 1; i < std::size(ni_rows); ++i) {
        const auto &a = ni_rows[i - 1];
        const auto &b = ni_rows[i];
        if (a.state > b.state || (a.state == b.state && a.evt >= b.evt))
            return false;
    }
    for (const ni_row_t &r : ni_rows)
        if (r.act == nullptr || r.state > ZWNET_NI_EPS)
            return false;
    return true;
}
static_assert(ni_rows_sorted(), "interview rows are sorted by state and event, each pair once, each with an action");

// A sleeping node that leaves a question unanswered has gone back to sleep:
// asking on would only leave questions held at the gateway, whose late
// answers would eat its next awake window. What it lacks waits for that
// wake-up instead.
bool sleeper_gone(zwnet_p net)
{
    switch (net->ni->state) {
    case ZWNET_NI_VERSION:
    case ZWNET_NI_ZWPLUS:
    case ZWNET_NI_MANF:
    case ZWNET_NI_WKUP:
    case ZWNET_NI_MUL_INST:
    case ZWNET_NI_MUL_CH: break;
    default: return false;
    }
    zwnode_p node = cur_node(net);
    if (node == nullptr || !node->sleep_cap)
        return false;
    plt_msg_ts_show(&net->plt, "zwnet_node_info_sm: retry querying of sleeping node detailed info on next wakeup");
    node->upd_on_wkup = 1;
    sm_next(net);
    return true;
}

void tmr_cb(void *data)
{
    auto *net = static_cast<zwnet_p>(data);
    zwnet_lock lk(net);
    // A timer that was stopped or re-armed meanwhile has nothing to say.
    if (!plt_tmr_cb_current(&net->plt))
        return;
    net->ni->tmr = 0;
    const int evt = static_cast<int>(net->ni->tmr_evt);
    if (evt == ZWNET_NI_EVT_TMOUT && sleeper_gone(net))
        return;
    zwnet_node_info_sm(net, evt, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

int zwnet_node_info_sm(zwnet_p net, int evt, void *data)
{
    if (net == nullptr)
        return 0;
    zwnet_lock lk(net);
    for (const ni_row_t &r : ni_rows)
        if (r.state == net->ni->state && r.evt == evt)
            return r.act(net, data);
    return 0;
}

bool zwnet_ni_st_make(zwnet_p net) { return zwnet_st_make(net->ni); }

void zwnet_node_info_sm_stop(zwnet_p net)
{
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    zwnet_ni_tmr_stop(net);
    zwnet_ep_sm_stop(net);
    net->ni->state = ZWNET_NI_IDLE;
    rec_clear(net);
    // Woken nodes that still wait keep their marks.
    net->ni->wkup_pend.clear();
    plt_tmr_stop(&net->plt, net->ni->wkup_tmr);
    net->ni->wkup_tmr = 0;
}

void zwnet_ni_tmr_start(zwnet_p net, uint32_t ms, uint32_t evt)
{
    plt_tmr_stop(&net->plt, net->ni->tmr);
    net->ni->tmr_evt = evt;
    net->ni->tmr = plt_tmr_start(&net->plt, ms, tmr_cb, net);
}

void zwnet_ni_tmr_stop(zwnet_p net)
{
    plt_tmr_stop(&net->plt, net->ni->tmr);
    net->ni->tmr = 0;
}

void zwnet_ni_appl_sts(zwnet_p net, uint8_t cmd)
{
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    zwnet_ni_rpt_t rec;
    rec.node_id = net->ni->node;
    rec.sts = cmd == 1 ? 1 : 0;
    zwnet_node_info_sm(net, ZWNET_NI_EVT_APPL_STS, &rec);
}

int zwnet_sm_ep_sm_start(zwnet_p net, zwep_p ep)
{
    if (ep == nullptr)
        return ZW_ERR_EP_NOT_FOUND;
    zwnet_ni_tmr_stop(net);
    // The endpoints exist now: the interfaces the device record makes on
    // them join before they are interviewed.
    zwnode_dev_rec_ep_apply(ep->node);
    // The state is set first: the endpoint interview may finish at once.
    const uint32_t was = net->ni->state;
    net->ni->state = ZWNET_NI_EPS;
    zwnet_ep_info_param_t p;
    p.cmplt_cb = eps_done_cb;
    p.node_id = ep->node->nodeid;
    p.ep_id = ep->epid;
    if (zwnet_ep_info_sm(net, 1, &p) == 0) {
        if (net->ni->state == ZWNET_NI_EPS)
            net->ni->state = was;
        return ZW_ERR_FAILED;
    }
    return 0;
}

void zwnet_ni_wkup_updt(zwnet_p net, uint8_t node_id)
{
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    zwnode_p node = node_id_ok(node_id) ? zwnode_find(&net->ctl, node_id) : nullptr;
    if (node == nullptr || !node->upd_on_wkup)
        return;
    // Nodes that wake together are served in turn within their awake
    // window: queued behind what runs, not left for a wake-up hours later.
    std::deque<uint8_t> &pend = net->ni->wkup_pend;
    if (std::find(pend.begin(), pend.end(), node_id) == pend.end()) {
        try {
            pend.push_back(node_id);
        } catch (const std::bad_alloc &) {
            return;  // the mark stays for the next wake-up
        }
    }
    wkup_pend_serve(net);
}

uint32_t zwnet_ni_lacks(const zwnode_t *node)
{
    if (node == nullptr)
        return 0;
    auto has = [node](uint16_t cls) { return zwif_find_cls(node->ep.intf, cls) != nullptr; };
    uint32_t lack = 0;
    // The node's own versions come last of the version step.
    if (has(COMMAND_CLASS_VERSION) && node->ext_ver == nullptr)
        lack |= ZWNET_NI_LACK_VER;
    if (has(COMMAND_CLASS_ZWAVEPLUS_INFO) && node->ep.zwplus_info.zwplus_ver == 0)
        lack |= ZWNET_NI_LACK_ZWPLUS;
    if (zwif_p manf = zwif_find_cls(node->ep.intf, COMMAND_CLASS_MANUFACTURER_SPECIFIC)) {
        if (node->vid == 0 && node->type == 0 && node->pid == 0)
            lack |= ZWNET_NI_LACK_MANF;
        if (manf->ver > 1 && node->dev_id.len == 0 && !node->ni_dev_id_none)
            lack |= ZWNET_NI_LACK_DEV_ID;
    }
    if (has(COMMAND_CLASS_WAKE_UP) && node->wkup_intv == 0xFFFFFFFF)
        lack |= ZWNET_NI_LACK_WKUP;
    if (has(COMMAND_CLASS_MULTI_CHANNEL) && node->mul_ch_kind == 0)
        lack |= ZWNET_NI_LACK_MUL_CH;
    return lack;
}

// ---------------------------------------------------------------------------
// Query steps: each sends one Get (to the node, or a network-management
// request to the gateway), sets the interview's state and arms the step
// timer; the replies come back below and feed the machine as its events.
// ---------------------------------------------------------------------------

namespace {

// Sends a Get through an interface and, when it went, moves the interview to
// `state` (and `step`, when not 0) and arms the step timer.
int step_get(zwnet_p net, zwif_p intf, uint8_t get_cmd, const uint8_t *param, uint8_t param_len, const char *name,
             uint32_t state, uint32_t step)
{
    zwif_desc_t d;
    zwif_desc_fill(&d, intf);
    const int rc = zwif_get_report(&d, param, param_len, get_cmd, nullptr, 0);
    if (rc < 0) {
        plt_msg_ts_show(&net->plt, "%s: zwif_get_report with error:%d", name, rc);
        return rc;
    }
    if (state != 0)
        net->ni->state = state;
    if (step != 0)
        net->ni->step = step;
    zwnet_ni_tmr_start(net, ZWNET_NI_STEP_MS, ZWNET_NI_EVT_TMOUT);
    return 0;
}

void step_armed(zwnet_p net, uint32_t state, uint32_t step)
{
    if (state != 0)
        net->ni->state = state;
    if (step != 0)
        net->ni->step = step;
    zwnet_ni_tmr_start(net, ZWNET_NI_STEP_MS, ZWNET_NI_EVT_TMOUT);
}

zwnet_p net_of(appl_layer_ctx *ctx) { return ctx ? static_cast<zwnet_p>(ctx->user) : nullptr; }

}  // namespace

int zwnet_sm_ver_get(zwnet_p net, zwif_p intf, uint16_t cls)
{
    if (cls > 0xFF)
        return ZW_ERR_VALUE;
    const uint8_t param = static_cast<uint8_t>(cls);
    const int rc = step_get(net, intf, 0x13, &param, 1, "zwnet_sm_ver_get", ZWNET_NI_VERSION, ZWNET_NI_STEP_CLS_VER);
    if (rc == 0)
        net->ni->cls = cls;
    return rc;
}

int zwnet_sm_node_ver_get(zwnet_p net, zwif_p intf)
{
    zwif_desc_t d;
    zwif_desc_fill(&d, intf);
    const int rc = zwif_get_report(&d, nullptr, 0, 0x11, nullptr, 0);
    if (rc < 0) {
        plt_msg_ts_show(&net->plt, "zwnet_node_info_sm: zwif_get_report detailed version with error:%d", rc);
        return rc;
    }
    step_armed(net, ZWNET_NI_VERSION, ZWNET_NI_STEP_NODE_VER);
    return 0;
}

int zwnet_sm_zwave_plus_get(zwnet_p net, zwif_p intf)
{
    return step_get(net, intf, 0x01, nullptr, 0, "zwnet_sm_zwave_plus_get", ZWNET_NI_ZWPLUS, 0);
}

int zwnet_sm_manf_get(zwnet_p net, zwif_p intf)
{
    return step_get(net, intf, 0x04, nullptr, 0, "zwnet_sm_manf_get", ZWNET_NI_MANF, ZWNET_NI_STEP_MANF);
}

int zwnet_sm_dev_id_get(zwnet_p net, zwif_p intf, uint8_t type)
{
    return step_get(net, intf, 0x06, &type, 1, "zwnet_sm_dev_id_get", 0, ZWNET_NI_STEP_DEV_ID);
}

int zwnet_sm_wkup_get(zwnet_p net, zwif_p intf)
{
    // Whether or not the Get went, the interview waits: the step timer moves
    // it on when nothing comes.
    zwif_desc_t d;
    zwif_desc_fill(&d, intf);
    zwif_get_report(&d, nullptr, 0, 0x05, nullptr, 0);
    step_armed(net, ZWNET_NI_WKUP, 0);
    return 0;
}

int zwnet_sm_inst_get(zwnet_p net, zwif_p intf, uint16_t cls)
{
    if (cls > 0xFF) {
        plt_msg_ts_show(&net->plt, "zwnet_sm_inst_get: extended command class UNSUPPORTED");
        return ZW_ERR_FAILED;
    }
    const uint8_t param = static_cast<uint8_t>(cls);
    const int rc = step_get(net, intf, 0x04, &param, 1, "zwnet_sm_inst_get", ZWNET_NI_MUL_INST, 0);
    if (rc == 0)
        net->ni->cls = cls;
    return rc;
}

int zwnet_sm_ch_get(zwnet_p net, zwif_p intf)
{
    return step_get(net, intf, 0x07, nullptr, 0, "zwnet_sm_ch_get", ZWNET_NI_MUL_CH, ZWNET_NI_STEP_MUL_CH_EP);
}

namespace {

// Gateway answers on multi-channel information: the node's 0x60 interface,
// or none (the answer is then dropped and the step timer ends the wait).
zwif_p gw_mul_ch_if(zwnet_p net, uint8_t node_id)
{
    zwnode_p node = node_id_ok(node_id) ? zwnode_find(&net->ctl, node_id) : nullptr;
    return node ? zwif_find_cls(node->ep.intf, COMMAND_CLASS_MULTI_CHANNEL) : nullptr;
}

void gw_ep_cb(appl_layer_ctx *ctx, uint8_t node_id, uint8_t ep_cnt, uint8_t aggr_cnt)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    if (gw_mul_ch_if(net, node_id) == nullptr)
        return;
    zwnet_ni_rpt_t rec;
    rec.node_id = node_id;
    rec.ep_cnt = ep_cnt & 0x7F;
    rec.aggr_cnt = aggr_cnt & 0x7F;
    zwnet_node_info_sm(net, ZWNET_NI_EVT_MUL_CH_EP, &rec);
}

void gw_cap_cb(appl_layer_ctx *ctx, const appl_ep_cap_t *cap)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr || cap == nullptr)
        return;
    zwnet_lock lk(net);
    if (gw_mul_ch_if(net, cap->node_id) == nullptr)
        return;
    zwnet_ni_rpt_t rec;
    rec.node_id = cap->node_id;
    rec.ep = cap->ep & 0x7F;
    rec.gen = cap->gen;
    rec.spec = cap->spec;
    rec.cnt = cap->cmd_cls ? std::min<uint8_t>(cap->cmd_cnt, ZWNET_NI_LIST_MAX) : 0;
    std::copy_n(cap->cmd_cls, rec.cnt, rec.list);
    zwnet_node_info_sm(net, ZWNET_NI_EVT_EP_CAP, &rec);
}

void gw_aggr_cb(appl_layer_ctx *ctx, uint8_t node_id, uint8_t aggr_ep, uint8_t cnt, const uint8_t *members)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    if (gw_mul_ch_if(net, node_id) == nullptr)
        return;
    zwnet_ni_rpt_t rec;
    rec.node_id = node_id;
    rec.ep = aggr_ep & 0x7F;
    rec.cnt = members ? std::min<uint8_t>(cnt, ZWEP_AGGR_MAX) : 0;
    std::copy_n(members, rec.cnt, rec.bytes);
    zwnet_node_info_sm(net, ZWNET_NI_EVT_AGGR, &rec);
}

void rr_sts_cb(appl_layer_ctx *ctx, uint8_t status, uint8_t node_id)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr)
        return;
    zwnet_lock lk(net);
    if (!node_id_ok(node_id) || zwnode_find(&net->ctl, node_id) == nullptr) {
        plt_msg_ts_show(&net->plt, "zwnet_rr_sts_cb:invalid node id:%u", node_id);
        return;
    }
    zwnet_ni_rpt_t rec;
    rec.node_id = node_id;
    rec.sts = status;
    zwnet_node_info_sm(net, ZWNET_NI_EVT_RR_DONE, &rec);
}

}  // namespace

int zwnet_sm_mul_ch_ep_get(zwnet_p net, zwif_p intf)
{
    const int rc = zip_mul_ch_ep_get(net->appl.get(), gw_ep_cb, intf->ep->node->nodeid);
    if (rc < 0)
        return rc;
    step_armed(net, ZWNET_NI_MUL_CH, ZWNET_NI_STEP_MUL_CH_EP);
    return 0;
}

int zwnet_sm_ep_cap_get(zwnet_p net, zwif_p intf, uint8_t ep)
{
    if (net->feature & 0x02) {
        const int rc = zip_mul_ch_cap_get(net->appl.get(), gw_cap_cb, intf->ep->node->nodeid, ep);
        if (rc < 0)
            return rc;
        step_armed(net, 0, ZWNET_NI_STEP_EP_CAP);
        return 0;
    }
    return step_get(net, intf, 0x09, &ep, 1, "zwnet_sm_ep_cap_get", 0, ZWNET_NI_STEP_EP_CAP);
}

int zwnet_sm_aggr_ep_get(zwnet_p net, zwif_p intf, uint8_t ep)
{
    if (net->feature & 0x02) {
        const int rc = zip_mul_ch_aggr_get(net->appl.get(), gw_aggr_cb, intf->ep->node->nodeid, ep);
        if (rc < 0)
            return rc;
        step_armed(net, 0, ZWNET_NI_STEP_AGGR);
        return 0;
    }
    return step_get(net, intf, 0x0E, &ep, 1, "zwnet_sm_aggr_ep_get", 0, ZWNET_NI_STEP_AGGR);
}

int zwnet_sm_rr_assign(zwnet_p net, zwnode_p node)
{
    const int rc = zw_assign_return_route(net->appl.get(), node->nodeid, net->ctl.nodeid, rr_sts_cb);
    if (rc != 0)
        return rc;
    step_armed(net, ZWNET_NI_RET_ROUTE, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

void zwnet_ni_chd_get_cb(appl_layer_ctx *ctx, const appl_node_info_t *info)
{
    zwnet_p net = net_of(ctx);
    if (net == nullptr || info == nullptr)
        return;
    zwnet_lock lk(net);
    plt_tmr_ctx *plt = &net->plt;
    plt_msg_ts_show(plt, "zwnet_ni_chd_get_cb for node id:%u", info->node_id);
    plt_msg_show(plt, "listening=%u, optional functions=%u, sensor=%u", info->listen, info->optional, info->sensor);
    plt_msg_show(plt, "status=%u, age=%u minutes old", info->status, 1u << (info->age & 0x1F));
    plt_msg_show(plt, "Device type: basic=%02Xh, generic=%02Xh, specific=%02X", info->basic, info->gen, info->spec);
    if (net->feature & 0x01)
        plt_msg_show(plt, "S2 granted keys:%02Xh", info->rsvd);
    auto show = [&](const char *title, const uint16_t *list, uint8_t cnt) {
        char line[200] = "";
        for (uint8_t i = 0; i < cnt && list != nullptr; ++i)
            util_hex_string_add(line, sizeof line, static_cast<uint8_t>(list[i]));
        plt_msg_show(plt, "%s %s", title, line);
    };
    show("unsecure command classes:", info->cmd_cls, info->cmd_cnt);
    show("secure command classes:", info->cmd_cls_ctl, info->cmd_cnt_ctl);
    // Only the node the walk asked about, while it waits for it.
    if (net->ni->state != ZWNET_NI_NODE_INFO || info->node_id != net->ni->node || !node_id_ok(info->node_id))
        return;
    const int rc = zwnode_info_apply(net, info, nullptr);
    if (rc < 0)
        plt_msg_ts_show(plt, "zwnode_info_apply with error:%d", rc);
    zwnet_node_info_sm(net, ZWNET_NI_EVT_NODE_INFO, const_cast<appl_node_info_t *>(info));
}

int zwnet_ni_rpt_rcv(zwnet_p net, uint8_t node_id, uint8_t ep_id, const uint8_t *cmd, uint16_t len)
{
    if (net == nullptr || net->ni->state == ZWNET_NI_IDLE || node_id != net->ni->node || !node_id_ok(node_id))
        return 0;
    zwep_p ep = zwep_find_by_id(net, node_id, ep_id);
    uint16_t cls;
    uint8_t c;
    if (ep == nullptr || !zwif_cls_cmd_get(cmd, len, &cls, &c))
        return 0;
    zwif_p intf = zwif_find_cls(ep->intf, cls);
    if (intf == nullptr)
        return 0;
    auto rec = std::unique_ptr<zwnet_ni_rpt_t>(new (std::nothrow) zwnet_ni_rpt_t);
    if (!rec)
        return 0;
    const int evt = zwnet_ni_rpt_parse(cmd, len, intf->ver, rec.get());
    if (evt < 0)
        return 0;
    rec->node_id = node_id;
    rec->ep_id = ep_id;
    net->ni->answered = 1;
    if (cls == COMMAND_CLASS_WAKE_UP) {
        zwnet_wkup_rec_t &w = net->ni->wkup;
        if (c == 0x06) {
            w = zwnet_wkup_rec_t{};
            w.cur = rec->wkup.cur;
            ep->node->wkup_intv = w.cur;
            if (intf->ver >= 2) {
                // The capabilities complete the record: ask for them once
                // per interface, and deliver the whole when they come.
                if (intf->data_cnt == 0 || intf->data == nullptr || intf->data_item_sz != 16) {
                    zwif_desc_t d;
                    zwif_desc_fill(&d, intf);
                    zwif_get_report_simple(&d, nullptr, 0, 0x09, zwif_tx_sts_log_cb);
                    return 1;
                }
                uint32_t cap[4];
                std::memcpy(cap, intf->data, sizeof cap);
                w.min = cap[0];
                w.max = cap[1];
                w.dflt = cap[2];
                w.step = cap[3];
            }
        } else {
            w.min = rec->wkup.min;
            w.max = rec->wkup.max;
            w.dflt = rec->wkup.dflt;
            w.step = rec->wkup.step;
            const uint32_t cap[4] = {w.min, w.max, w.dflt, w.step};
            zwif_data_set(intf, 1, sizeof cap, cap);
        }
        rec->wkup = w;
    }
    zwnet_node_info_sm(net, evt, rec.get());
    return 1;
}
