// Reports of identification, wake-up, firmware, gateway, Simple AV and
// Security classes (association classes are in zwif_rpt_assoc.cpp).
//
// Most of them are a fixed layout handed on as a record: parse copies the
// fields, nothing is cached, the callback gets the record. The rest differ:
//   - Security classes and Simple AV bit masks arrive in several frames and
//     gather on their own interface (so two nodes' frames never mix) until
//     the last one, with bounded sizes; a frame that starts a sequence again
//     drops what was gathered;
//   - a few ask the device for more (wake-up capabilities, the portal peer,
//     the next AV report) once the callbacks ran.
//
// A parse that finds a frame it must refuse (a layout that does not add up)
// clears the record: the frame is then dropped whole.
#include "hcapi/core/zwif_rpt_mgmt.h"

#include "hcapi/core/zwif_rpt_def.h"
#include "hcapi/core/zwif_rpt_mgmt_rec.h"

#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/zip/zip_addr.h"
#include "hcapi/zip/zip_utf.h"
#include "hcapi/zip/zip_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace {

using namespace zwif_rpt_mgmt;

// ---------------------------------------------------------------------------
// Z-Wave Plus Info (0x5E), Z/IP Gateway (0x5F), Multi Channel (0x60), Z/IP
// Portal (0x61), Mailbox (0x69)
// ---------------------------------------------------------------------------

void parse_zwplus(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwplus_info_t r{};
    r.zwplus_ver = cmd[2];
    r.role_type = cmd[3];
    r.node_type = cmd[4];
    if (len >= 9) {
        r.instr_icon = be16(cmd + 5);
        r.usr_icon = be16(cmd + 7);
    }
    zwif_rec_put(rec, r);
}

struct gw_unsolic_t {
    uint8_t addr[16];
    uint16_t port;
};

void parse_gw_unsolic(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    gw_unsolic_t r{};
    std::memcpy(r.addr, cmd + 2, 16);
    r.port = be16(cmd + 18);
    zwif_rec_put(rec, r);
}

void call_gw_unsolic(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const gw_unsolic_t r = zwif_rec_get<gw_unsolic_t>(rec);
    zwif_rpt_invoke<zwrep_gw_unsolic_fn>(cb, intf, r.addr, r.port);
}

// Gateway mode and portal peer reach one callback: (status, mode, peer).
struct gw_mode_t {
    uint8_t mode;
    uint8_t has_peer;
    zwif_gw_peer_t peer;
};

void parse_gw_mode(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    gw_mode_t r{};
    r.mode = cmd[2];
    zwif_rec_put(rec, r);
    if (r.mode != 1 && r.mode != 2)
        zwif_rec_refuse(rec);
}

// Stand-alone is known at once; portal mode is known with its peer.
int collect_gw_mode(zwif_p, zwif_rpt_rec_t *rec)
{
    return zwif_rec_get<gw_mode_t>(rec).mode == 1 ? ZWIF_RPT_CALL : ZWIF_RPT_FOLLOW;
}

void follow_gw_mode(const zwif_desc_t *intf, const zwif_rpt_rec_t *)
{
    const uint8_t peer_idx = 1;
    if (zwif_get_report(intf, &peer_idx, 1, 0x05, zwif_tx_sts_log_cb, 1) >= 0)
        return;
    // The peer cannot be asked: the mode stays unknown.
    if (zwif_rpt_fn cb = usr_cb_of(intf, 0x03)) {
        zwif_desc_t d = *intf;
        zwif_rpt_invoke<zwrep_gw_mode_fn>(cb, &d, 2, 2, nullptr);
    }
}

constexpr zwif_list_t gw_peer_name{.at = 23, .cap = ZWIF_GW_PEER_NAME_MAX, .cnt_at = 22, .cnt_mask = 0x3F};

void parse_gw_peer(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    gw_mode_t r{};
    r.mode = 2;
    if (cmd[3] != 0 && cmd[2] == 1) {
        r.has_peer = 1;
        std::memcpy(r.peer.addr, cmd + 4, 16);
        r.peer.port = be16(cmd + 20);
        // The name length may claim more than the frame holds.
        r.peer.name_len = zwif_list_copy(cmd, len, gw_peer_name, r.peer.name);
    }
    zwif_rec_put(rec, r);
}

void call_gw_mode(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const gw_mode_t r = zwif_rec_get<gw_mode_t>(rec);
    zwif_rpt_invoke<zwrep_gw_mode_fn>(cb, intf, 0, r.mode, r.has_peer ? &r.peer : nullptr);
}

struct mul_inst_t {
    uint8_t cls;
    uint8_t cnt;
};

void parse_mul_inst(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec) { zwif_rec_put(rec, mul_inst_t{cmd[2], cmd[3]}); }

void call_mul_inst(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const mul_inst_t r = zwif_rec_get<mul_inst_t>(rec);
    zwif_rpt_invoke<zwrep_mul_inst_fn>(cb, intf, r.cls, r.cnt);
}

struct mul_ep_t {
    uint8_t ep_cnt;
    uint8_t aggr_cnt;
    uint8_t flags;
};

void parse_mul_ep(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, mul_ep_t{static_cast<uint8_t>(cmd[3] & 0x7F), static_cast<uint8_t>(len > 4 ? cmd[4] & 0x7F : 0), cmd[2]});
}

void call_mul_ep(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const mul_ep_t r = zwif_rec_get<mul_ep_t>(rec);
    zwif_rpt_invoke<zwrep_mul_ep_fn>(cb, intf, r.ep_cnt, r.aggr_cnt, r.flags);
}

// A class list as the frame has it, behind a few fixed bytes.
struct cls_bytes_t {
    uint8_t head[4];
    uint8_t len;
    uint8_t bytes[ZWIF_RPT_REC_MAX - 5];
};

constexpr zwif_list_t ep_cap_bytes{.at = 5, .cap = sizeof cls_bytes_t{}.bytes};

void parse_ep_cap(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    cls_bytes_t r{};
    r.head[0] = cmd[2] & 0x7F;
    r.head[1] = cmd[2] >> 7;
    r.head[2] = cmd[3];
    r.head[3] = cmd[4];
    r.len = zwif_list_copy(cmd, len, ep_cap_bytes, r.bytes);
    zwif_rec_put(rec, r);
}

struct cls_whole_t {
    std::vector<uint16_t> plain;
    std::vector<uint16_t> secure;
    zwif_ep_cap_t cap{};
};

// Splits a class list into the heap whole; false when it cannot.
bool cls_split(const uint8_t *bytes, uint8_t len, cls_whole_t *w)
{
    if (!no_throw([&] {
            if (!util_cmd_cls_parse(bytes, len, w->plain, w->secure))
                throw std::bad_alloc();
        }))
        return false;
    // Their counts are bytes.
    if (w->plain.size() > UINT8_MAX)
        w->plain.resize(UINT8_MAX);
    if (w->secure.size() > UINT8_MAX)
        w->secure.resize(UINT8_MAX);
    return true;
}

int collect_ep_cap(zwif_p, zwif_rpt_rec_t *rec)
{
    const cls_bytes_t r = zwif_rec_get<cls_bytes_t>(rec);
    whole_put<cls_whole_t>(rec, nullptr);
    auto *w = new (std::nothrow) cls_whole_t{};
    if (w == nullptr)
        return 0;
    if (!cls_split(r.bytes, r.len, w)) {
        delete w;
        return 0;
    }
    w->cap = {r.head[0], r.head[1], r.head[2], r.head[3], static_cast<uint8_t>(w->plain.size()),
              static_cast<uint8_t>(w->secure.size()), w->plain.data(), w->secure.data()};
    whole_put(rec, w);
    return ZWIF_RPT_CALL;
}

void call_ep_cap(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const zwif_ep_cap_t cap = whole_get<cls_whole_t>(rec)->cap;
    zwif_rpt_invoke<zwrep_ep_cap_fn>(cb, intf, &cap);
}

struct aggr_t {
    uint8_t ep;
    uint8_t cnt;
    uint8_t members[ZWEP_AGGR_MAX];
};

void parse_aggr(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    aggr_t r{};
    r.ep = cmd[2] & 0x7F;
    const size_t n = cmd[3];
    if (n == 0 || len < n + 4) {
        zwif_rec_refuse(rec);
        return;
    }
    for (size_t i = 0; i < n * 8 && i < ZWEP_AGGR_MAX; ++i)
        if (cmd[4 + i / 8] & (1u << (i % 8)))
            r.members[r.cnt++] = static_cast<uint8_t>(i + 1);
    zwif_rec_put(rec, r);
}

void call_aggr(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const aggr_t r = zwif_rec_get<aggr_t>(rec);
    zwif_rpt_invoke<zwrep_aggr_fn>(cb, intf, r.ep, r.cnt, r.members);
}

void parse_gw_cfg(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_gw_cfg_t r{};
    const uint8_t *p = cmd + 2;
    std::memcpy(r.lan_addr, p, 16);
    r.lan_prefix = p[16];
    std::memcpy(r.portal_addr, p + 17, 16);
    r.portal_prefix = p[33];
    std::memcpy(r.gw_addr, p + 34, 16);
    std::memcpy(r.pan_prefix, p + 50, 16);
    zwif_rec_put(rec, r);
}

void parse_mailbox(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_mailbox_cfg_t r{};
    r.sup_modes = (cmd[2] >> 3) & 3;
    r.mode = cmd[2] & 7;
    r.capacity = be16(cmd + 3);
    std::memcpy(r.fwd_addr, cmd + 5, 16);
    r.port = be16(cmd + 21);
    zwif_rec_put(rec, r);
}

// ---------------------------------------------------------------------------
// Configuration (0x70), Manufacturer Specific (0x72), Powerlevel (0x73),
// Node Naming (0x77)
// ---------------------------------------------------------------------------

void parse_config(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwif_config_t r{};
    r.param_num = cmd[2];
    r.size = cmd[3] & 7;
    if ((r.size != 1 && r.size != 2 && r.size != 4) || len < r.size + 4) {
        zwif_rec_refuse(rec);
        return;
    }
    std::memcpy(r.data, cmd + 4, r.size);
    zwif_rec_put(rec, r);
}

void parse_manf(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, zwif_manf_t{be16(cmd + 2), be16(cmd + 4), be16(cmd + 6)});
}

void parse_dev_id(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zw_dev_id_t r{};
    r.type = cmd[2] & 7;
    r.format = cmd[3] >> 5;
    r.len = cmd[3] & 0x1F;  // at most 31: the record keeps a terminating byte
    if (len < r.len + 4) {
        zwif_rec_refuse(rec);
        return;
    }
    std::memcpy(r.dev_id, cmd + 4, r.len);
    zwif_rec_put(rec, r);
}

struct power_t {
    uint8_t level;
    uint8_t timeout;
};

void parse_power(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, power_t{cmd[2], static_cast<uint8_t>(len > 3 ? cmd[3] : 0)});
}

void call_power(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const power_t r = zwif_rec_get<power_t>(rec);
    zwif_rpt_invoke<zwrep_power_level_fn>(cb, intf, r.level, r.timeout);
}

struct power_test_t {
    uint8_t node_id;
    uint8_t status;
    uint16_t ack_cnt;
};

void parse_power_test(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, power_test_t{cmd[2], static_cast<uint8_t>(len > 3 ? cmd[3] : 1),
                          static_cast<uint16_t>(len >= 6 ? be16(cmd + 4) : 0)});
}

void call_power_test(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const power_test_t r = zwif_rec_get<power_test_t>(rec);
    zwif_rpt_invoke<zwrep_power_level_test_fn>(cb, intf, r.node_id, r.status, r.ack_cnt);
}

inline constexpr uint8_t nameloc_max = 32;
struct nameloc_t {
    uint8_t charset;
    uint8_t len;
    uint8_t text[nameloc_max];
};

constexpr zwif_list_t nameloc_text{.at = 3, .cap = nameloc_max};

void parse_nameloc(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    nameloc_t r{};
    r.charset = cmd[2] & 7;
    r.len = zwif_list_copy(cmd, len, nameloc_text, r.text);
    zwif_rec_put(rec, r);
}

void call_nameloc(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const nameloc_t r = zwif_rec_get<nameloc_t>(rec);
    zwif_rpt_invoke<zwrep_nameloc_fn>(cb, intf, r.text, r.len, r.charset);
}

// ---------------------------------------------------------------------------
// Firmware Update Meta Data (0x7A)
// ---------------------------------------------------------------------------

struct fw_info_t {
    uint16_t vid, fw_id, chksum, max_frag_sz;
    uint8_t short_rpt, upgrade_flg, hw_ver_valid, hw_ver, other_cnt;
    uint16_t other[(ZWIF_RPT_REC_MAX - 14) / 2];
};

// The other firmware targets: all that the frame announces, or none at all.
constexpr zwif_list_t fw_other{.at = 12, .item_sz = 2, .cap = std::size(fw_info_t{}.other), .cnt_at = 9};

void parse_fw_info(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    fw_info_t r{};
    r.vid = be16(cmd + 2);
    r.fw_id = be16(cmd + 4);
    r.chksum = be16(cmd + 6);
    if (len == 8) {
        r.max_frag_sz = 40;
        r.short_rpt = 1;
        r.upgrade_flg = 0xFF;
        zwif_rec_put(rec, r);
        return;
    }
    if (!zwif_list_whole(cmd, len, fw_other)) {
        zwif_rec_refuse(rec);
        return;
    }
    const size_t t = zwif_list_announced(cmd, len, fw_other);
    r.upgrade_flg = cmd[8];
    r.max_frag_sz = be16(cmd + 10);
    r.other_cnt = zwif_list_be16(cmd, len, fw_other, r.other);
    if (len > 12 + 2 * t) {
        r.hw_ver_valid = 1;
        r.hw_ver = cmd[12 + 2 * t];
    }
    zwif_rec_put(rec, r);
}

int store_fw_info(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const fw_info_t r = zwif_rec_get<fw_info_t>(rec);
    if (zwif_mgmt_t *m = mgmt_of(intf)) {
        m->fw.valid = 1;
        m->fw.max_frag_sz = r.max_frag_sz;
        m->fw.short_rpt = r.short_rpt;
    }
    return 1;
}

void call_fw_info(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const fw_info_t r = zwif_rec_get<fw_info_t>(rec);
    const zwif_fw_info_t info{r.vid,    r.fw_id,        r.chksum, r.max_frag_sz, r.short_rpt, r.upgrade_flg,
                              r.hw_ver_valid, r.hw_ver, r.other_cnt, r.other_cnt ? r.other : nullptr};
    zwif_rpt_invoke<zwrep_fw_info_fn>(cb, intf, &info);
}

void call_fw_req(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    zwif_rpt_invoke<zwrep_fw_req_fn>(cb, intf, rec->val[0]);
}

// The update's tracker hears the request and final status after the
// application did (it is not there while no update was ever asked for).
int collect_fw_track(zwif_p, zwif_rpt_rec_t *) { return ZWIF_RPT_CALL | ZWIF_RPT_FOLLOW; }

void follow_fw_req(const zwif_desc_t *intf, const zwif_rpt_rec_t *rec)
{
    zwnet_lock lk(intf->net);
    if (intf->net->fw_req_hook != nullptr)
        intf->net->fw_req_hook(intf, rec->val[0]);
}

struct fw_sts_t {
    uint8_t status;
    uint8_t has_wait;  // the frame carries a wait time
    uint16_t wait_tm;
    uint8_t wait;
};

void parse_fw_sts(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    fw_sts_t r{};
    r.status = cmd[2];
    if (len >= 5) {
        r.has_wait = 1;
        r.wait_tm = be16(cmd + 3);
    }
    zwif_rec_put(rec, r);
}

// A status ends the update: nothing is left to send.
int store_fw_sts(zwif_p intf, const zwif_rpt_rec_t *, time_t now, time_t *ts)
{
    *ts = now;
    if (intf->mgmt) {
        intf->mgmt->fw.rpt_left = 0;
        intf->mgmt->fw.frag_sz = 0;
    }
    return 1;
}

// Whether the device restarts by itself depends on the interface version.
int collect_fw_sts(zwif_p intf, zwif_rpt_rec_t *rec)
{
    fw_sts_t r = zwif_rec_get<fw_sts_t>(rec);
    if (!(intf->ver >= 3 && r.status == 0xFF && r.has_wait && r.wait_tm != 0)) {
        r.wait_tm = 0;
        r.wait = 0;
    } else {
        r.wait = 1;
    }
    zwif_rec_put(rec, r);
    return ZWIF_RPT_CALL | ZWIF_RPT_FOLLOW;
}

void call_fw_sts(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const fw_sts_t r = zwif_rec_get<fw_sts_t>(rec);
    zwif_rpt_invoke<zwrep_fw_sts_fn>(cb, intf, r.status, r.wait_tm, r.wait);
}

void follow_fw_sts(const zwif_desc_t *intf, const zwif_rpt_rec_t *rec)
{
    const fw_sts_t r = zwif_rec_get<fw_sts_t>(rec);
    zwnet_lock lk(intf->net);
    if (intf->net->fw_sts_hook != nullptr)
        intf->net->fw_sts_hook(intf, r.status, r.wait_tm, r.wait);
}

struct fw_frag_t {
    uint16_t rpt_num;
    uint8_t cnt;
};

void parse_fw_frag(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    // The top bit of the report number is not part of it.
    zwif_rec_put(rec, fw_frag_t{static_cast<uint16_t>(be16(cmd + 3) & 0x7FFF), cmd[2]});
}

void call_fw_frag(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const fw_frag_t r = zwif_rec_get<fw_frag_t>(rec);
    zwif_rpt_invoke<zwrep_fw_frag_fn>(cb, intf, r.rpt_num, r.cnt);
}

// ---------------------------------------------------------------------------
// Wake Up (0x84)
// ---------------------------------------------------------------------------

void parse_wkup_cap(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_wakeup_t r{};
    r.min = be24(cmd + 2);
    r.max = be24(cmd + 5);
    r.def = be24(cmd + 8);
    r.interval_step = be24(cmd + 11);
    zwif_rec_put(rec, r);
}

// The capabilities are the interface's supported information: 4 u32.
constexpr uint8_t wkup_cap_sz = 16;

int store_wkup_cap(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const zwif_wakeup_t r = zwif_rec_get<zwif_wakeup_t>(rec);
    const uint32_t cap[4] = {r.min, r.max, r.def, r.interval_step};
    static_assert(sizeof cap == wkup_cap_sz);
    if (zwif_data_set(intf, 1, wkup_cap_sz, cap) != 0)
        intf->data_cnt = 0;
    return 1;
}

// The last interval report completes the record.
int collect_wkup_cap(zwif_p intf, zwif_rpt_rec_t *rec)
{
    zwif_wakeup_t r = zwif_rec_get<zwif_wakeup_t>(rec);
    if (intf->mgmt) {
        r.cur = intf->mgmt->wkup_intv;
        r.node_id = intf->mgmt->wkup_node;
    }
    r.net = intf->ep->node->net;
    zwif_rec_put(rec, r);
    return ZWIF_RPT_CALL;
}

void parse_wkup(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_wakeup_t r{};
    r.cur = be24(cmd + 2);
    r.node_id = cmd[5];
    zwif_rec_put(rec, r);
}

int store_wkup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const zwif_wakeup_t r = zwif_rec_get<zwif_wakeup_t>(rec);
    intf->ep->node->wkup_intv = r.cur;
    if (zwif_mgmt_t *m = mgmt_of(intf)) {
        m->wkup_intv = r.cur;
        m->wkup_node = r.node_id;
    }
    return 1;
}

// From version 2 the record goes out whole: with the cached capabilities,
// or, before they are known, once the device has sent them.
int collect_wkup(zwif_p intf, zwif_rpt_rec_t *rec)
{
    zwif_wakeup_t r = zwif_rec_get<zwif_wakeup_t>(rec);
    r.net = intf->ep->node->net;
    if (intf->ver >= 2) {
        if (intf->data_cnt == 0 || intf->data == nullptr || intf->data_item_sz != wkup_cap_sz) {
            zwif_rec_put(rec, r);
            return ZWIF_RPT_FOLLOW;
        }
        uint32_t cap[4];
        std::memcpy(cap, intf->data, sizeof cap);
        r.min = cap[0];
        r.max = cap[1];
        r.def = cap[2];
        r.interval_step = cap[3];
    }
    zwif_rec_put(rec, r);
    return ZWIF_RPT_CALL;
}

void follow_wkup(const zwif_desc_t *intf, const zwif_rpt_rec_t *)
{
    zwif_get_report_simple(intf, nullptr, 0, 0x09, zwif_tx_sts_log_cb);
}

// ---------------------------------------------------------------------------
// Version (0x86)
// ---------------------------------------------------------------------------

struct ver_t {
    uint8_t lib_type;
    uint16_t proto_ver;
    uint16_t app_ver;
    uint8_t has_ext;
    uint8_t hw_ver;
    uint8_t fw_cnt;
    uint16_t fw_ver[(ZWIF_RPT_REC_MAX - 10) / 2];
};

// The version-2 tail (hardware version, the other firmware versions): only
// a whole one counts.
constexpr zwif_list_t ver_fw{.at = 9, .item_sz = 2, .cap = std::size(ver_t{}.fw_ver), .cnt_at = 8};

void parse_ver(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    ver_t r{};
    r.lib_type = cmd[2];
    r.proto_ver = be16(cmd + 3);
    r.app_ver = be16(cmd + 5);
    if (zwif_list_whole(cmd, len, ver_fw)) {
        r.has_ext = 1;
        r.hw_ver = cmd[7];
        r.fw_cnt = zwif_list_be16(cmd, len, ver_fw, r.fw_ver);
    }
    zwif_rec_put(rec, r);
}

struct ver_whole_t {
    ver_t v;
    ext_ver_t *ext;  // malloc'd
};

// Extra versions count from version 2 of the interface only.
int collect_ver(zwif_p intf, zwif_rpt_rec_t *rec)
{
    auto *w = static_cast<ver_whole_t *>(std::calloc(1, sizeof(ver_whole_t)));
    if (w == nullptr) {
        zwif_rec_put(rec, static_cast<ver_whole_t *>(nullptr));
        return 0;
    }
    w->v = zwif_rec_get<ver_t>(rec);
    if (w->v.has_ext && intf->ver >= 2) {
        w->ext = static_cast<ext_ver_t *>(std::calloc(1, sizeof(ext_ver_t) + 2 * size_t(w->v.fw_cnt)));
        if (w->ext != nullptr) {
            w->ext->hw_ver = w->v.hw_ver;
            w->ext->fw_cnt = w->v.fw_cnt;
            std::memcpy(w->ext->fw_ver, w->v.fw_ver, 2 * size_t(w->v.fw_cnt));
        }
    }
    zwif_rec_put(rec, w);
    return ZWIF_RPT_CALL;
}

void release_ver(zwif_rpt_rec_t *rec)
{
    auto *w = zwif_rec_get<ver_whole_t *>(rec);
    if (w != nullptr)
        std::free(w->ext);
    std::free(w);
    zwif_rec_put(rec, static_cast<ver_whole_t *>(nullptr));
}

void call_ver(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const ver_whole_t *w = zwif_rec_get<ver_whole_t *>(rec);
    zwif_rpt_invoke<zwrep_ver_fn>(cb, intf, w->v.proto_ver, w->v.app_ver, w->v.lib_type, w->ext);
}

struct cls_ver_t {
    uint8_t cls;
    uint8_t ver;
};

void parse_cls_ver(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec) { zwif_rec_put(rec, cls_ver_t{cmd[2], cmd[3]}); }

void call_cls_ver(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const cls_ver_t r = zwif_rec_get<cls_ver_t>(rec);
    zwif_rpt_invoke<zwrep_cls_ver_fn>(cb, intf, r.cls, r.ver);
}

// ---------------------------------------------------------------------------
// Simple AV Control (0x94)
// ---------------------------------------------------------------------------

// The count report and the mask reports: a number, then the mask.
constexpr zwif_list_t av_bytes{.at = 3, .cap = sizeof byte_list_t{}.bytes};
using av_t = byte_list_t;

struct av_whole_t {
    std::vector<uint8_t> mask;
    uint8_t next{0};  // the report to ask next; 0 when complete
};

// Report: the number of supported reports to ask, from report 1.
int collect_av_cnt(zwif_p intf, zwif_rpt_rec_t *rec)
{
    av_t r;
    zwif_mgmt_t *m = gather_begin<av_t, av_whole_t>(intf, rec, &r);
    if (m == nullptr)
        return 0;
    m->av = zwif_av_acc_t{};
    m->av.total = r.head;
    if (r.head == 0)
        return 0;
    auto *w = new (std::nothrow) av_whole_t{};
    if (w == nullptr)
        return 0;
    w->next = 1;
    zwif_rec_put(rec, w);
    return ZWIF_RPT_FOLLOW;
}

int collect_av_sup(zwif_p intf, zwif_rpt_rec_t *rec)
{
    av_t r;
    zwif_mgmt_t *m = gather_begin<av_t, av_whole_t>(intf, rec, &r);
    // The mask is positional: a report out of turn would shift it.
    if (m == nullptr || m->av.total == 0 || r.head != m->av.last + 1 || r.head > m->av.total)
        return 0;
    zwif_av_acc_t &acc = m->av;
    no_throw([&] {
        const size_t room = ZWIF_AV_MASK_MAX - acc.mask.size();
        acc.mask.insert(acc.mask.end(), r.bytes, r.bytes + std::min<size_t>(r.len, room));
    });
    acc.last = r.head;
    auto *w = new (std::nothrow) av_whole_t{};
    if (w == nullptr)
        return 0;
    if (r.head != acc.total) {
        w->next = static_cast<uint8_t>(acc.last + 1);
        zwif_rec_put(rec, w);
        return ZWIF_RPT_FOLLOW;
    }
    // The supported information holds a block its byte-wide size can name.
    if (acc.mask.size() <= UINT8_MAX)
        zwif_data_set(intf, 1, static_cast<uint8_t>(acc.mask.size()), acc.mask.data());
    w->mask = std::move(acc.mask);
    acc = zwif_av_acc_t{};
    zwif_rec_put(rec, w);
    return ZWIF_RPT_CALL;
}

void follow_av(const zwif_desc_t *intf, const zwif_rpt_rec_t *rec)
{
    const av_whole_t *w = zwif_rec_get<av_whole_t *>(rec);
    if (w != nullptr && w->next != 0)
        zwif_get_report_simple(intf, &w->next, 1, 0x04, zwif_tx_sts_log_cb);
}

void call_av(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const av_whole_t *w = zwif_rec_get<av_whole_t *>(rec);
    zwif_rpt_invoke<zwrep_av_fn>(cb, intf, static_cast<uint16_t>(w->mask.size()), w->mask.data(), 1);
}

// ---------------------------------------------------------------------------
// Security (0x98), Security 2 (0x9F)
// ---------------------------------------------------------------------------

// The classes after the reports-to-follow count, or (Security 2) alone.
constexpr zwif_list_t sec_bytes{.at = 3, .cap = sizeof byte_list_t{}.bytes};
constexpr zwif_list_t sec2_bytes{.at = 2, .cap = sizeof byte_list_t{}.bytes};
using sec_t = byte_list_t;

// The classes of the whole list; a list that holds none reaches the
// callback as (null, 0).
int sec_whole(const uint8_t *bytes, size_t len, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, static_cast<cls_whole_t *>(nullptr));
    if (len == 0)
        return ZWIF_RPT_CALL;
    auto *w = new (std::nothrow) cls_whole_t{};
    if (w == nullptr)
        return 0;
    if (!cls_split(bytes, static_cast<uint8_t>(len), w)) {
        delete w;
        return 0;
    }
    zwif_rec_put(rec, w);
    return ZWIF_RPT_CALL;
}

int collect_sec(zwif_p intf, zwif_rpt_rec_t *rec)
{
    sec_t r;
    zwif_mgmt_t *m = gather_begin<sec_t, cls_whole_t>(intf, rec, &r);
    if (m == nullptr)
        return 0;
    // A frame that does not count down starts the list over.
    if (r.head >= m->sec_follow)
        m->sec_acc.clear();
    m->sec_follow = r.head;
    no_throw([&] {
        const size_t room = ZWIF_SEC_ACC_MAX - m->sec_acc.size();
        m->sec_acc.insert(m->sec_acc.end(), r.bytes, r.bytes + std::min<size_t>(r.len, room));
    });
    if (r.head != 0)
        return 0;
    std::vector<uint8_t> all;
    all.swap(m->sec_acc);
    m->sec_follow = 0;
    return sec_whole(all.data(), all.size(), rec);
}

int collect_sec2(zwif_p, zwif_rpt_rec_t *rec)
{
    const sec_t r = zwif_rec_get<sec_t>(rec);
    return sec_whole(r.bytes, r.len, rec);
}

void call_sec(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const cls_whole_t *w = zwif_rec_get<cls_whole_t *>(rec);
    if (w == nullptr || w->plain.empty())
        zwif_rpt_invoke<zwrep_sec_cls_fn>(cb, intf, nullptr, 0);
    else
        zwif_rpt_invoke<zwrep_sec_cls_fn>(cb, intf, w->plain.data(), static_cast<uint8_t>(w->plain.size()));
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

constexpr zwif_rpt_def_t mgmt_rows[] = {
    plain(0x5E, 0x02, 5, parse_zwplus, zwif_rpt_call_rec<zwplus_info_t, zwrep_zwplus_fn>),                                      // Z-Wave Plus Info
    {0x5F, 0x03, 3, parse_gw_mode, store_none, nullptr, call_gw_mode, collect_gw_mode, follow_gw_mode},  // Mode
    plain(0x5F, 0x06, 23, parse_gw_peer, call_gw_mode),                                   // Peer Report
    plain(0x5F, 0x0A, 20, parse_gw_unsolic, call_gw_unsolic),                             // Unsolicited Destination
    plain(0x60, 0x05, 4, parse_mul_inst, call_mul_inst),                                  // Multi Instance Report
    plain(0x60, 0x08, 4, parse_mul_ep, call_mul_ep),                                      // End Point Report
    {0x60, 0x0A, 6, parse_ep_cap, store_none, nullptr, call_ep_cap, collect_ep_cap, nullptr,
     rel<cls_whole_t>},                                                                   // Capability Report
    plain(0x60, 0x0F, 4, parse_aggr, call_aggr),                                          // Aggregated Members
    plain(0x61, 0x02, 3, zwif_rpt_parse_b2, call_u8),                                              // Configuration Status
    plain(0x61, 0x04, 68, parse_gw_cfg, zwif_rpt_call_rec<zwif_gw_cfg_t, zwrep_gw_cfg_fn>),                                     // Configuration Report
    plain(0x69, 0x03, 23, parse_mailbox, zwif_rpt_call_rec<zwif_mailbox_cfg_t, zwrep_mailbox_fn>),                                   // Mailbox Configuration
    plain(0x70, 0x06, 5, parse_config, zwif_rpt_call_rec<zwif_config_t, zwrep_config_fn>),                                      // Configuration Report
    plain(0x72, 0x05, 8, parse_manf, zwif_rpt_call_rec<zwif_manf_t, zwrep_manf_fn>),                                          // Manufacturer Specific
    plain(0x72, 0x07, 4, parse_dev_id, zwif_rpt_call_rec<zw_dev_id_t, zwrep_dev_id_fn>),                                      // Device Specific
    plain(0x73, 0x03, 3, parse_power, call_power),                                        // Powerlevel Report
    plain(0x73, 0x06, 3, parse_power_test, call_power_test),                              // Test Node Report
    plain(0x77, 0x03, 3, parse_nameloc, call_nameloc),                                    // Name Report
    plain(0x77, 0x06, 3, parse_nameloc, call_nameloc),                                    // Location Report
    {0x7A, 0x02, 8, parse_fw_info, store_fw_info, nullptr, call_fw_info},  // Meta Data Report
    {0x7A, 0x04, 3, zwif_rpt_parse_b2, store_none, nullptr, call_fw_req, collect_fw_track, follow_fw_req},  // Request Report
    plain(0x7A, 0x05, 5, parse_fw_frag, call_fw_frag),                                    // Meta Data Get
    {0x7A, 0x07, 3, parse_fw_sts, store_fw_sts, nullptr, call_fw_sts, collect_fw_sts, follow_fw_sts},  // Status Report
    {0x84, 0x06, 6, parse_wkup, store_wkup, nullptr, zwif_rpt_call_rec<zwif_wakeup_t, zwrep_wakeup_fn>, collect_wkup, follow_wkup},  // Interval Report
    {0x84, 0x0A, 14, parse_wkup_cap, store_wkup_cap, nullptr, zwif_rpt_call_rec<zwif_wakeup_t, zwrep_wakeup_fn>, collect_wkup_cap},  // Capabilities
    {0x86, 0x12, 7, parse_ver, store_none, nullptr, call_ver, collect_ver, nullptr, release_ver},  // Version
    plain(0x86, 0x14, 4, parse_cls_ver, call_cls_ver),                                    // Class Version Report
    {0x94, 0x03, 3, parse_byte_list<av_bytes, true>, store_none, nullptr, call_av, collect_av_cnt, follow_av, rel<av_whole_t>},  // AV Report
    {0x94, 0x05, 3, parse_byte_list<av_bytes, true>, store_none, nullptr, call_av, collect_av_sup, follow_av, rel<av_whole_t>},  // Supported
    {0x98, 0x03, 3, parse_byte_list<sec_bytes, true>, store_none, nullptr, call_sec, collect_sec, nullptr, rel<cls_whole_t>},  // S0 classes
    {0x9F, 0x0E, 2, parse_byte_list<sec2_bytes, false>, store_none, nullptr, call_sec, collect_sec2, nullptr, rel<cls_whole_t>},  // S2 classes
};
static_assert(zwif_rpt_defs_sorted(mgmt_rows), "report rows are sorted by class and command, each once");

}  // namespace

const zwif_rpt_defs_t zwif_rpt_defs_mgmt{mgmt_rows, std::size(mgmt_rows)};

bool zwif_mgmt_data_deliver(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, uint16_t)
{
    enum : uint16_t { kind_groups = 3, kind_av = 5 };
    if (kind != kind_groups && kind != kind_av)
        return false;
    if (net == nullptr || intf == nullptr || cb == nullptr)
        return true;
    // A copy taken under the mutex; an interface gone or without the data
    // answers with zeros and valid 0.
    std::vector<uint8_t> data;
    {
        zwnet_lock lk(net);
        zwif_p i = zwif_rec_get(intf);
        if (i != nullptr && i->data != nullptr && i->data_cnt != 0 && i->data_item_sz != 0 &&
            !no_throw([&] {
                const auto *p = static_cast<const uint8_t *>(i->data);
                data.assign(p, p + size_t(i->data_cnt) * i->data_item_sz);
            }))
            return true;
    }
    zwif_desc_t d = *intf;
    const int valid = data.empty() ? 0 : 1;
    zwnet_app_call(net, [&] {
        if (kind == kind_groups)
            zwif_rpt_invoke<zwrep_groups_fn>(cb, &d, valid ? data[0] : 0, valid);
        else
            zwif_rpt_invoke<zwrep_av_fn>(cb, &d, static_cast<uint16_t>(data.size()), valid ? data.data() : nullptr, valid);
    });
    return true;
}
