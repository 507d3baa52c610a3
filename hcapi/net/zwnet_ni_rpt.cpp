// The node interview's reports, bytes to one record each, and the version
// query that the node and endpoint interviews share: it records one reported
// class version and asks the next. Neither drives a machine: the interview
// feeds the records to its machine itself.
#include "hcapi/net/zwnet_ni.h"

#include "hcapi/core/zwif_rpt.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/net/zwnet_devrec.h"
#include "hcapi/net/zwnet_ni_st.h"

#include <algorithm>
#include <cstring>

namespace {

// --- reports -----------------------------------------------------------------

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Each parser runs on a frame of at least its row's length.
using rpt_parse_fn = bool (*)(const uint8_t *cmd, uint16_t len, uint8_t if_ver, zwnet_ni_rpt_t *rec);

bool parse_node_ver(const uint8_t *cmd, uint16_t len, uint8_t if_ver, zwnet_ni_rpt_t *rec)
{
    rec->lib_type = cmd[2];
    rec->proto_ver = be16(cmd + 3);
    rec->app_ver = be16(cmd + 5);
    // Version 2 adds the hardware version and the other firmware targets.
    if (len > 8 && if_ver >= 2) {
        const uint8_t targets = cmd[8];
        if (len - 9 >= 2 * targets) {
            rec->hw_ver = cmd[7];
            rec->cnt = std::min<uint8_t>(targets, ZWNET_NI_LIST_MAX);
            for (uint8_t i = 0; i < rec->cnt; ++i)
                rec->list[i] = be16(cmd + 9 + 2 * i);
        }
    }
    return true;
}

bool parse_cls_ver(const uint8_t *cmd, uint16_t, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->cls = cmd[2];
    rec->ver = cmd[3];
    return true;
}

bool parse_zwplus(const uint8_t *cmd, uint16_t len, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->zwplus.zwplus_ver = cmd[2];
    rec->zwplus.role_type = cmd[3];
    rec->zwplus.node_type = cmd[4];
    if (len >= 9) {
        rec->zwplus.instr_icon = be16(cmd + 5);
        rec->zwplus.usr_icon = be16(cmd + 7);
    }
    return true;
}

bool parse_manf(const uint8_t *cmd, uint16_t, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->vid = be16(cmd + 2);
    rec->type = be16(cmd + 4);
    rec->pid = be16(cmd + 6);
    return true;
}

bool parse_dev_id(const uint8_t *cmd, uint16_t len, uint8_t, zwnet_ni_rpt_t *rec)
{
    const uint8_t n = cmd[3] & 0x1F;
    if (len < n + 4)
        return false;
    rec->dev_id.type = cmd[2] & 0x07;
    rec->dev_id.format = cmd[3] >> 5;
    rec->dev_id.len = n;
    std::memcpy(rec->dev_id.dev_id, cmd + 4, n);
    return true;
}

bool parse_wkup_intv(const uint8_t *cmd, uint16_t, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->wkup.cur = be24(cmd + 2);  // the node it notifies follows
    return true;
}

bool parse_wkup_cap(const uint8_t *cmd, uint16_t, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->wkup.min = be24(cmd + 2);
    rec->wkup.max = be24(cmd + 5);
    rec->wkup.dflt = be24(cmd + 8);
    rec->wkup.step = be24(cmd + 11);
    return true;
}

bool parse_mul_inst(const uint8_t *cmd, uint16_t, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->cls = cmd[2];
    rec->cnt = cmd[3];
    return true;
}

bool parse_mul_ch_ep(const uint8_t *cmd, uint16_t len, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->flags = cmd[2];
    rec->ep_cnt = cmd[3] & 0x7F;
    rec->aggr_cnt = len >= 5 ? cmd[4] & 0x7F : 0;
    return true;
}

bool parse_ep_cap(const uint8_t *cmd, uint16_t len, uint8_t, zwnet_ni_rpt_t *rec)
{
    rec->ep = cmd[2] & 0x7F;
    rec->flags = cmd[2] & 0x80;  // dynamic
    rec->gen = cmd[3];
    rec->spec = cmd[4];
    std::vector<uint16_t> plain, secure;
    const uint16_t n = static_cast<uint16_t>(len - 5);
    if (n > UINT8_MAX)
        return false;
    try {
        if (!util_cmd_cls_parse(cmd + 5, static_cast<uint8_t>(n), plain, secure))
            return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    rec->cnt = static_cast<uint8_t>(std::min<size_t>(plain.size(), ZWNET_NI_LIST_MAX));
    std::copy_n(plain.begin(), rec->cnt, rec->list);
    return true;
}

bool parse_aggr(const uint8_t *cmd, uint16_t len, uint8_t, zwnet_ni_rpt_t *rec)
{
    const uint8_t n = cmd[3];
    if (n == 0 || len < n + 4)
        return false;
    rec->ep = cmd[2] & 0x7F;
    rec->cnt = 0;
    // Endpoint ids are 7 bits: members beyond 127 cannot exist.
    for (unsigned i = 0; i < n * 8u && i < ZWEP_AGGR_MAX; ++i)
        if (cmd[4 + i / 8] & (1u << (i % 8)))
            rec->bytes[rec->cnt++] = static_cast<uint8_t>(i + 1);
    return true;
}

struct rpt_row_t {
    uint16_t cls;
    uint8_t cmd;
    uint8_t min_len;  // whole frame
    int evt;
    rpt_parse_fn parse;
};

// Sorted by class and command.
constexpr rpt_row_t rpt_rows[] = {
    {0x5E, 0x02, 5, ZWNET_NI_EVT_ZWPLUS, parse_zwplus},          // Z-Wave Plus Info Report
    {0x60, 0x05, 4, ZWNET_NI_EVT_MUL_INST, parse_mul_inst},      // Multi Instance Report
    {0x60, 0x08, 4, ZWNET_NI_EVT_MUL_CH_EP, parse_mul_ch_ep},    // End Point Report
    {0x60, 0x0A, 6, ZWNET_NI_EVT_EP_CAP, parse_ep_cap},          // Capability Report
    {0x60, 0x0F, 4, ZWNET_NI_EVT_AGGR, parse_aggr},              // Aggregated Members Report
    {0x72, 0x05, 8, ZWNET_NI_EVT_MANF, parse_manf},              // Manufacturer Specific Report
    {0x72, 0x07, 4, ZWNET_NI_EVT_DEV_ID, parse_dev_id},          // Device Specific Report
    {0x84, 0x06, 6, ZWNET_NI_EVT_WKUP, parse_wkup_intv},         // Wake Up Interval Report
    {0x84, 0x0A, 14, ZWNET_NI_EVT_WKUP, parse_wkup_cap},         // Interval Capabilities Report
    {0x86, 0x12, 7, ZWNET_NI_EVT_NODE_VER, parse_node_ver},      // Version Report
    {0x86, 0x14, 4, ZWNET_NI_EVT_CLS_VER, parse_cls_ver},        // Command Class Version Report
};

constexpr bool rows_sorted()
{
    for (size_t i = 1; i < std::size(rpt_rows); ++i)
        if ((rpt_rows[i - 1].cls << 8 | rpt_rows[i - 1].cmd) >= (rpt_rows[i].cls << 8 | rpt_rows[i].cmd))
            return false;
    for (const rpt_row_t &r : rpt_rows)
        if (r.min_len < 2 || r.parse == nullptr)
            return false;
    return true;
}
static_assert(rows_sorted(), "interview report rows are sorted by class and command, each once, each parsed");

// --- the version query ---------------------------------------------------------

bool ctl_cls_has(zwnet_p net, uint16_t cls)
{
    for (const zwnet_cls_ent_t &e : net->ctl_cls)
        if (e.cls == cls)
            return true;
    return false;
}

// Replaces an interface by one of a higher version in the same place; the
// application's user pointer and the report callbacks of reports both
// versions have stay with it. The old one's caches go: their layout follows
// the version. Who ends the interface's events follows the version the
// device reported, so its property and event-clear time-out are made anew.
zwif_p if_upgrade(zwif_p old, uint8_t eff_ver, uint8_t rpt_ver)
{
    uint8_t propty = 0;
    uint16_t tmout = 0;
    zwnet_if_poll_flags_get(old->ep, old->cls, rpt_ver, old->propty, &propty, &tmout);
    zwif_p nu = zwif_create(old->cls, eff_ver, propty);
    if (nu == nullptr)
        return nullptr;
    if (rpt_ver != 0)
        nu->real_ver = rpt_ver;
    nu->evt_clr_tmout = tmout;
    nu->ep = old->ep;
    nu->user = old->user;
    for (uint8_t i = 0; i < nu->rpt_num; ++i)
        for (uint8_t j = 0; j < old->rpt_num; ++j)
            if (old->rpt[j].rpt_cmd == nu->rpt[i].rpt_cmd) {
                nu->rpt[i].usr_rpt_cb = old->rpt[j].usr_rpt_cb;
                nu->rpt[i].sm_rpt_cb = old->rpt[j].sm_rpt_cb;
            }
    zwif_p *link = &old->ep->intf;
    while (*link != nullptr && *link != old)
        link = &(*link)->next;
    if (*link == nullptr) {
        zwif_dat_free(nu);
        return nullptr;
    }
    nu->next = old->next;
    *link = nu;
    zwif_dat_free(old);
    return nu;
}

}  // namespace

int zwnet_ni_rpt_parse(const uint8_t *cmd, uint16_t len, uint8_t if_ver, zwnet_ni_rpt_t *rec)
{
    uint16_t cls;
    uint8_t c;
    if (cmd == nullptr || rec == nullptr || !zwif_cls_cmd_get(cmd, len, &cls, &c))
        return ZW_ERR_TOO_SMALL;
    for (const rpt_row_t &r : rpt_rows) {
        if (r.cls != cls || r.cmd != c)
            continue;
        if (len < r.min_len)
            return ZW_ERR_TOO_SMALL;
        *rec = zwnet_ni_rpt_t{};
        return r.parse(cmd, len, if_ver, rec) ? r.evt : ZW_ERR_TOO_SMALL;
    }
    return ZW_ERR_RPT_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// The version query
// ---------------------------------------------------------------------------

int zwnet_ver_rpt_get(zwnet_p net, zwif_p *slot, zwif_rpt_fn cb, uint16_t cls, uint8_t ver, uint32_t flags,
                      uint32_t skip_ctl)
{
    if (net == nullptr || slot == nullptr || *slot == nullptr)
        return ZW_ERR_VALUE;
    zwep_p ep = (*slot)->ep;
    zwif_p intf = zwif_find_cls(ep->intf, cls);
    if (intf == nullptr)
        return ZW_ERR_INTF_NOT_FOUND;

    // A device record may know better than the device.
    uint8_t eff = ver;
    zwnode_p node = ep->node;
    if (node->dev_cfg_valid && node->dev_cfg_rec != nullptr) {
        const uint8_t rec_ver = zwdevcfg_ep_cls_ver_get(static_cast<dev_rec_t *>(node->dev_cfg_rec)->ep, ep->epid, cls);
        eff = std::max(eff, rec_ver);
    }
    if (eff > intf->ver) {
        const bool is_slot = intf == *slot;
        if (zwif_p nu = if_upgrade(intf, eff, ver)) {
            intf = nu;
            if (is_slot)
                *slot = nu;
        }
    }

    intf->ver_known = 1;

    zwif_p next = intf->next;
    while (next != nullptr &&
           (next->cls == COMMAND_CLASS_BASIC || next->cls > 0xFF || (skip_ctl && ctl_cls_has(net, next->cls))))
        next = next->next;
    if (next == nullptr)
        return 1;

    zwif_desc_t d;
    zwif_desc_fill(&d, *slot);
    if (cb != nullptr)
        zwif_set_report(&d, cb, 0x14);
    const uint8_t param = static_cast<uint8_t>(next->cls);
    const int rc = zwif_get_report(&d, &param, 1, 0x13, nullptr, static_cast<int>(flags));
    if (rc < 0) {
        plt_msg_ts_show(&net->plt, "zwif_get_report version with error:%d", rc);
        return rc;
    }
    net->ni->cls = next->cls;
    return 0;
}
