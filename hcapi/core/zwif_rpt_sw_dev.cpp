// Switch, sensor, meter and notification reports beyond their rows: the
// rules of the node's device record that rewrite or add reports, and the
// dispatcher's steps around the rows.
#include "hcapi/core/zwif_rpt_sw.h"
#include "hcapi/core/zwif_rpt_sw_rec.h"

#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwsend.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace zwif_rpt_sw;

// ---------------------------------------------------------------------------
// Device records
// ---------------------------------------------------------------------------

namespace {

// A rule field set to DEV_ANY accepts every value; any other value accepts only itself, e.g. want
// 5 matches have 5 but not 6.
bool any_or(uint32_t want, uint32_t have) { return want == DEV_ANY || want == have; }

// What a rule's result sets in a notification: the fields it names (any
// other stays), its parameters, and the extended fields once it names one.
void alrm_tgt_apply(const dev_alrm_tgt_t &t, zwif_rpt_rec_t *rec)
{
    // The notification record lives in rec->val, so every write through a changes the report
    // record itself.
    zwalrm_t *a = alrm_of(rec);
    // A field the rule leaves at DEV_ANY keeps the record's value; a named field replaces it, cut
    // to its low byte.
    auto copy = [](uint32_t v, uint8_t *to) {
        if (v != DEV_ANY)
            *to = static_cast<uint8_t>(v);
    };
    copy(t.alrm_type, &a->type);
    copy(t.alrm_level, &a->level);
    copy(t.notif_type, &a->ex_type);
    copy(t.notif_evt, &a->ex_event);
    copy(t.param_type, &a->ex_evt_type);
    // Parameters are copied only when the rule names some. They are clipped to alrm_param_room so
    // the cache slot's one-byte length still fits, and ex_evt_len takes the copied count.
    if (!t.param.empty()) {
        const size_t n = std::min(t.param.size(), alrm_param_room);
        std::memcpy(zwalrm_param(a), t.param.data(), n);
        a->ex_evt_len = static_cast<uint8_t>(n);
    }
    // Naming any extended field marks the record extended, which makes alrm_size count the
    // parameters; a rule that names only type and level leaves ex_info as it was.
    if (t.notif_type != DEV_ANY || t.notif_evt != DEV_ANY || !t.param.empty() || t.param_type != DEV_ANY)
        a->ex_info = 1;
    // The length is worked out last because ex_info and ex_evt_len may both have changed above,
    // e.g. three parameters with ex_info set give sizeof(zwalrm_t) + 3.
    rec->len = static_cast<uint8_t>(alrm_size(a));
}

// Rewrites a notification by the first alarm rule of the endpoint that
// matches it.
void alrm_devcfg_map(zwif_p intf, zwif_rpt_rec_t *rec)
{
    // Without an alarm interface in the device record, the notification goes on unchanged.
    const dev_if_t *d = dev_if_of(intf, DEV_IF_ALARM);
    if (d == nullptr)
        return;
    zwalrm_t *a = alrm_of(rec);
    // Rules are tried in stored order and the first match wins, so an earlier, broader rule hides
    // any later one.
    for (const auto &rule : d->alrm) {
        // A rule whose match fields are not valid is skipped entirely.
        if (!rule->match_valid || !any_or(rule->alrm_type, a->type))
            continue;
        // level_mode 0 needs exactly level_low, and mode 1 needs level_low <= level <= level_high
        // (low 10, high 20 accepts 15 and rejects 21). Any other mode ignores the level.
        if (rule->level_mode == 0 && a->level != rule->level_low)
            continue;
        if (rule->level_mode == 1 && (a->level < rule->level_low || a->level > rule->level_high))
            continue;
        if (!any_or(rule->notif_type, a->ex_type) || !any_or(rule->notif_evt, a->ex_event))
            continue;
        // A rule with parameters matches only when the length and every byte agree; a rule with no
        // parameters accepts any.
        if (!rule->param.empty() && (rule->param.size() != a->ex_evt_len ||
                                     std::memcmp(rule->param.data(), zwalrm_param(a), a->ex_evt_len) != 0))
            continue;
        // The record is rewritten in place, so what is stored and delivered afterwards is the
        // rule's result.
        alrm_tgt_apply(rule->result, rec);
        return;
    }
}

// The notification that a device-record rule yields.
void alrm_devcfg_rec(const dev_alrm_tgt_t &t, zwif_rpt_rec_t *rec)
{
    *rec = zwif_rpt_rec_t{};
    // A zeroed Notification Report record (class 0x71, command 0x05): type, level and the extended
    // fields stay 0 unless the rule names them.
    rec->cls = 0x71;
    rec->cmd = 0x05;
    zwalrm_t *a = alrm_of(rec);
    // The rule has no status field, so every record built here carries ex_status 0xFF.
    a->ex_status = 0xFF;
    alrm_tgt_apply(t, rec);
}

// Delivers a notification that a device-record rule yields to the
// endpoint's Notification interface: cached there, then handed to its
// application callback (network mutex held on entry, released for the call).
void alrm_devcfg_rpt(zwnet_p net, uint8_t node_id, uint8_t ep_id, const dev_alrm_tgt_t *target)
{
    // A null target means no rule matched, so nothing is stored or delivered.
    if (target == nullptr)
        return;
    zwif_rpt_rec_t rec;
    alrm_devcfg_rec(*target, &rec);
    zwif_desc_t desc{};
    zwif_rpt_fn cb = nullptr;
    time_t ts = 0;
    {
        // The endpoint and interface are looked up again by ids under the mutex; a missing
        // endpoint or Notification interface ends the call.
        zwnet_lock lk(net);
        zwep_p ep = zwep_find_by_id(net, node_id, ep_id);
        zwif_p alrm = ep ? zwif_find_cls(ep->intf, 0x71) : nullptr;
        if (alrm == nullptr)
            return;
        // The callback is taken from the row for command 0x05, scanning at most ZWIF_RPT_ROWS_MAX
        // rows. If several rows match, the last one wins; with none registered, the record is not
        // stored either.
        for (uint8_t r = 0; r < alrm->rpt_num && r < ZWIF_RPT_ROWS_MAX; ++r)
            if (alrm->rpt[r].rpt_cmd == 0x05)
                cb = alrm->rpt[r].usr_rpt_cb;
        if (cb == nullptr)
            return;
        // The record is stored and the descriptor filled while still locked; ts receives the time
        // stamp that the callback is given.
        store_alrm(alrm, &rec, util_time_now(), &ts);
        zwif_desc_fill(&desc, alrm);
    }
    // The callback runs once the lock scope has ended, and reads the local rec and desc rather
    // than the interface.
    zwnet_app_call(net, [&] { call_alrm(cb, &desc, &rec, ts); });
}

// The endpoint's rules of a type (3 binary sensor, 7 Basic, 8 sensor
// alarm): the target of the first that matches, or null.
template <class Match>
const dev_alrm_tgt_t *rule_target(zwnet_p net, uint8_t node_id, uint8_t ep_id, uint8_t type, Match match)
{
    zwnet_lock lk(net);
    // The lookup is by node, endpoint and device-record interface type; an endpoint with no such
    // interface gives null.
    const dev_if_t *d = dev_if_of(zwnode_find(&net->ctl, node_id), ep_id, type);
    if (d == nullptr)
        return nullptr;
    // The first matching rule decides: if its result is not an alarm interface, the answer is null
    // even when a later rule would yield one.
    for (const dev_rule_t &r : d->rules)
        if (match(r))
            return r.result_if_type == DEV_IF_ALARM ? r.target : nullptr;
    return nullptr;
}

// The state of any binary sensor value ("-1" or "-2").
inline constexpr uint32_t dev_any_value = 0xFFFFFFFE;

// Fills follow with a Door Lock Operation Report for the endpoint's Door Lock interface out of a
// lock or unlock notification; true only when a frame was written.
bool door_lock_from_alrm(zwnet_p net, const zwif_desc_t *intf, const zwalrm_t *a, zwif_rpt_follow_t *follow)
{
    // Only notification type 0x06 converts. Events 1, 3 and 5 give locked, 2, 4 and 6 give
    // unlocked, and any other event returns false and leaves follow untouched.
    if (a->ex_type != 0x06)
        return false;
    uint8_t mode, cond;
    switch (a->ex_event) {
    case 1:
    case 3:
    case 5: mode = 0xFF, cond = 0x00; break;  // locked
    case 2:
    case 4:
    case 6: mode = 0x00, cond = 0x02; break;  // unlocked
    default: return false;
    }
    zwnet_lock lk(net);
    zwep_p ep = zwep_find_by_id(net, intf->nodeid, intf->epid);
    zwif_p dlck = ep ? zwif_find_cls(ep->intf, 0x62) : nullptr;
    if (dlck == nullptr)
        return false;
    // Door Lock Operation Report: mode, handles, door condition, no timeout,
    // and from version 3 no target mode and duration either.
    const uint8_t frame[9] = {0x62, 0x03, mode, 0x00, cond, 0xFE, 0xFE, 0x00, 0x00};
    follow->cls = 0x62;
    // Version 3 and later take all nine bytes; older versions stop at seven, e.g. version 2 gives
    // len 7 although nine bytes are copied.
    follow->len = dlck->ver >= 3 ? 9 : 7;
    std::memcpy(follow->frame, frame, sizeof frame);
    return true;
}

// Hands an idle frame to the network's evt_add hook with the interface's evt_clr_tmout; an
// interface without an endpoint does nothing.
void evt_clr(zwif_p intf, const uint8_t *frame, uint16_t len, const char *who)
{
    if (intf->ep == nullptr)
        return;
    zwif_desc_t desc;
    zwif_desc_fill(&desc, intf);
    const auto add = intf->ep->node->net->fac_hooks.evt_add;
    // A missing hook counts as ZW_ERR_MEMORY, and any non-zero result is logged under who.
    const int rc = add != nullptr ? add(&desc, frame, len, intf->evt_clr_tmout) : ZW_ERR_MEMORY;
    if (rc != 0)
        plt_msg_ts_show(&intf->ep->node->net->plt, "%s with error:%d", who, rc);
}

}  // namespace

// ---------------------------------------------------------------------------
// The dispatcher's steps
// ---------------------------------------------------------------------------

bool zwif_rpt_sw_usr_only(uint16_t cls, uint8_t cmd) { return cls == 0x35 && cmd == 0x05; }

void zwif_rpt_sw_prep(zwif_p intf, zwif_rpt_rec_t *rec)
{
    // Each case is keyed by class << 8 | command, e.g. class 0x32, command 0x02 gives 0x3202.
    switch (uint32_t(rec->cls) << 8 | rec->cmd) {
    case 0x3003: {
        bsnsr_rec_t r = zwif_rec_get<bsnsr_rec_t>(rec);
        // A report that left the sensor type out takes the device record's bsnsr_type, or 0
        // without a record, and is then marked typed.
        if (!r.typed) {
            const dev_if_t *d = dev_if_of(intf, DEV_IF_BSENSOR);
            r.type = d ? d->bsnsr_type : 0;
            r.typed = 1;
            zwif_rec_put(rec, r);
        }
        break;
    }
    case 0x3202: {
        zwmeter_t m = zwif_rec_get<zwmeter_t>(rec);
        // Fields that a version lacks are cleared: below version 3 only the two low unit bits
        // remain, and below 2 the rate type, delta time and previous value are zeroed as well.
        if (intf->ver < 3)
            m.unit &= 0x03;
        if (intf->ver < 2) {
            m.rate_type = 0;
            m.delta_time = 0;
            std::memset(m.prv_data, 0, sizeof m.prv_data);
        }
        zwif_rec_put(rec, m);
        break;
    }
    case 0x3D02: {
        zwmeter_tbl_t t = zwif_rec_get<zwmeter_tbl_t>(rec);
        // When tmp_data is set, it holds a meter table record whose flags and id replace the
        // report's.
        if (const auto *w = static_cast<const zwmeter_tbl_t *>(intf->tmp_data)) {
            t.flags = w->flags;
            std::memcpy(t.id, w->id, sizeof t.id);
        }
        zwif_rec_put(rec, t);
        break;
    }
    case 0x3D04: {
        zwmeter_tbl_t t = zwif_rec_get<zwmeter_tbl_t>(rec);
        // An endpoint that also has class 0x3C marks the table with ZW_METER_TBL_CFG.
        if (intf->ep != nullptr && zwif_find_cls(intf->ep->intf, 0x3C) != nullptr)
            t.flags |= ZW_METER_TBL_CFG;
        zwif_rec_put(rec, t);
        break;
    }
    case 0x7105: alrm_devcfg_map(intf, rec); break;
    case 0x7108: {
        // The types that the device record maps from or to are supported too.
        const dev_if_t *d = dev_if_of(intf, DEV_IF_ALARM);
        if (d == nullptr)
            break;
        // In the supported report, byte 1 is the count and the items start at byte 2; the items
        // added here extend that list in place.
        uint8_t &cnt = rec->val[1];
        uint8_t *types = rec->val + 2;
        auto add = [&](uint32_t t) {
            // DEV_ANY and duplicates are skipped, and the list stops at 247 items so that 2 + cnt
            // still fits the byte length (247 gives len 249).
            if (t == DEV_ANY || cnt >= 247 || std::find(types, types + cnt, static_cast<uint8_t>(t)) != types + cnt)
                return;
            types[cnt++] = static_cast<uint8_t>(t);
        };
        // Both the type a rule matches and the type it yields are added, since either can reach
        // the application in a notification.
        for (const auto &rule : d->alrm) {
            add(rule->notif_type);
            add(rule->result.notif_type);
        }
        rec->len = static_cast<uint8_t>(2 + cnt);
        break;
    }
    default: break;
    }
}

void zwif_rpt_sw_stored(zwif_p intf, const zwif_rpt_rec_t *rec)
{
    // Interfaces flagged IF_PROPTY_EVT_NO_CLR never schedule an idle report.
    if (intf->propty & IF_PROPTY_EVT_NO_CLR)
        return;
    switch (uint32_t(rec->cls) << 8 | rec->cmd) {
    case 0x3003: {
        const bsnsr_rec_t r = zwif_rec_get<bsnsr_rec_t>(rec);
        // Only a non-zero state is cleared; the idle frame repeats the sensor type with state 0.
        if (r.state != 0) {
            const uint8_t idle[4] = {0x30, 0x03, 0x00, r.type};
            evt_clr(intf, idle, sizeof idle, "zwif_bsnsr_evt_clr");
        }
        break;
    }
    case 0x9C02: {
        const zwsalrm_t a = zwif_rec_get<zwsalrm_t>(rec);
        if (a.state != 0) {
            const uint8_t idle[7] = {0x9C, 0x02, 0x00, a.type, 0x00, 0x00, 0x00};
            evt_clr(intf, idle, sizeof idle, "zwif_alrm_snsr_evt_clr");
        }
        break;
    }
    case 0x7105: {
        const zwalrm_t *a = alrm_of(rec);
        // Only extended notifications qualify, and events 0 and 0xFE are skipped.
        if (a->ex_info && a->ex_event != 0 && a->ex_event != 0xFE) {
            // Event 0 (idle) with one parameter: the event that ended.
            const uint8_t idle[10] = {0x71, 0x05, 0x00, 0x00, 0x00, a->ex_status, a->ex_type, 0x00, 0x01, a->ex_event};
            evt_clr(intf, idle, sizeof idle, "zwif_alrm_evt_clr");
        }
        break;
    }
    default: break;
    }
}

// Runs after a report has been handled. It returns true only when follow was filled, which only
// the Notification case can do.
bool zwif_rpt_sw_after(zwnet_p net, const zwif_desc_t *intf, const zwif_rpt_rec_t *rec, zwif_rpt_follow_t *follow)
{
    switch (uint32_t(rec->cls) << 8 | rec->cmd) {
    case 0x3003: {
        const bsnsr_rec_t r = zwif_rec_get<bsnsr_rec_t>(rec);
        const dev_alrm_tgt_t *t = rule_target(net, intf->nodeid, intf->epid, DEV_IF_BSENSOR, [&](const dev_rule_t &m) {
            // A rule value of DEV_ANY or dev_any_value accepts any state; otherwise the state must
            // be equal to it.
            return any_or(m.type, r.type) && (m.value == DEV_ANY || m.value == dev_any_value || m.value == r.state);
        });
        alrm_devcfg_rpt(net, intf->nodeid, intf->epid, t);
        break;
    }
    case 0x9C02: {
        const zwsalrm_t a = zwif_rec_get<zwsalrm_t>(rec);
        auto match = [&](const dev_rule_t &m) {
            if (!any_or(m.type, a.type))
                return false;
            if (m.value == DEV_ANY || m.value == dev_any_value)
                return true;
            // value_mode 0 needs equality and 1 an inclusive range from value to value_high
            // (10..20 accepts 20); any other mode accepts every state.
            if (m.value_mode == 0)
                return a.state == m.value;
            if (m.value_mode == 1)
                return a.state >= m.value && a.state <= m.value_high;
            return true;
        };
        const dev_alrm_tgt_t *t = rule_target(net, intf->nodeid, intf->epid, DEV_IF_ALRM_SNSR, match);
        alrm_devcfg_rpt(net, intf->nodeid, intf->epid, t);
        break;
    }
    case 0x7105: return door_lock_from_alrm(net, intf, alrm_of(rec), follow);
    case 0x3D04:
        // The administration number completes the meter table's identity.
        zwnet_app_call(net, [&] { zwif_get_report_simple(intf, nullptr, 0, 0x01, zwif_tx_sts_log_cb); });
        break;
    default: break;
    }
    return false;
}

void zwif_rpt_sw_basic_set(zwif_p intf, const uint8_t *cmd, uint16_t len)
{
    // Frames shorter than three bytes, or interfaces with no endpoint, are ignored; cmd[2] is the
    // Set value.
    if (len < 3 || intf->ep == nullptr)
        return;
    zwnet_p net = intf->ep->node->net;
    const uint8_t node_id = intf->ep->node->nodeid, ep_id = intf->ep->epid, value = cmd[2];
    // The Set command (1) by its value.
    const dev_alrm_tgt_t *t = rule_target(net, node_id, ep_id, DEV_IF_BASIC,
                                          [&](const dev_rule_t &m) { return m.type == 1 && m.value == value; });
    alrm_devcfg_rpt(net, node_id, ep_id, t);
}

