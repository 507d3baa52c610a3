// Reports of association classes: group information, IP association,
// association and multi channel association members, and association
// command configuration.
//
// Group information keeps its group table on the interface; members and IP
// associations arrive in several frames and gather on their own interface
// (so two nodes' frames never mix) until the last one, with bounded sizes;
// a frame that starts a sequence again drops what was gathered. The next IP
// association is asked for once the callbacks ran. A parse that finds a
// frame it must refuse (a group 0) clears the record: the frame is then
// dropped whole.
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
#include <vector>

namespace {

using namespace zwif_rpt_mgmt;

// ---------------------------------------------------------------------------
// Association Group Information (0x59)
// ---------------------------------------------------------------------------

// The group table grows to the groups the endpoint's grouping interface
// announces, and at least to the group a report names.
zwif_grp_t *agi_grp(zwif_p intf, uint8_t grp)
{
    zwif_mgmt_t *m = mgmt_of(intf);
    if (m == nullptr || grp == 0)
        return nullptr;
    size_t want = grp;
    for (uint16_t cls : {0x85, 0x8E}) {
        zwif_p g = zwif_find_cls(intf->ep->intf, cls);
        if (g != nullptr && g->data != nullptr && g->data_cnt != 0)
            want = std::max<size_t>(want, *static_cast<const uint8_t *>(g->data));
    }
    std::vector<zwif_grp_t> &grps = m->agi.grps;
    if (grps.size() < want && !no_throw([&] { grps.resize(want); }))
        return nullptr;
    return &grps[grp - 1];
}

// Group names and command lists: the group, then a counted list of bytes.
constexpr zwif_list_t agi_bytes{.at = 4, .cap = sizeof byte_list_t{}.bytes, .cnt_at = 3};
using agi_name_t = byte_list_t;

int store_agi_name(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const agi_name_t r = zwif_rec_get<agi_name_t>(rec);
    if (zwif_grp_t *g = agi_grp(intf, r.head)) {
        const size_t n = util_utf8_valid_len(r.bytes, std::min<size_t>(r.len, ZWIF_GRP_NAME_MAX));
        std::memset(g->name, 0, sizeof g->name);
        std::memcpy(g->name, r.bytes, n);
        g->present = 1;
    }
    return 1;
}

void call_agi_name(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const agi_name_t r = zwif_rec_get<agi_name_t>(rec);
    zwif_rpt_invoke<zwrep_grp_name_fn>(cb, intf, r.head, r.len, r.bytes);
}

// Group records of 7 bytes: {group, mode, profile, reserved, event code}.
constexpr size_t agi_info_sz = 7;
struct agi_info_t {
    uint8_t cnt;
    uint8_t dynamic;
    uint8_t ent[(ZWIF_RPT_REC_MAX - 2) / 5][5];  // group, profile, event code
};

// All groups the frame announces must be there; the record keeps the first 50.
constexpr zwif_list_t agi_info_list{
    .at = 3, .item_sz = agi_info_sz, .cap = std::size(agi_info_t{}.ent), .cnt_at = 2, .cnt_mask = 0x3F};

void parse_agi_info(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    agi_info_t r{};
    r.dynamic = (cmd[2] & 0x40) ? 1 : 0;
    if (!zwif_list_whole(cmd, len, agi_info_list)) {
        zwif_rec_refuse(rec);
        return;
    }
    const size_t cnt = zwif_list_announced(cmd, len, agi_info_list);
    r.cnt = static_cast<uint8_t>(zwif_list_cnt(cmd, len, agi_info_list));
    for (size_t i = 0; i < cnt; ++i) {
        const uint8_t *g = cmd + 3 + i * agi_info_sz;
        // Only the list of current group information is understood; a group
        // 0 does not exist.
        if (g[1] != 0 || g[0] == 0) {
            zwif_rec_refuse(rec);
            return;
        }
        if (i < r.cnt) {
            r.ent[i][0] = g[0];
            std::memcpy(&r.ent[i][1], g + 2, 2);
            std::memcpy(&r.ent[i][3], g + 5, 2);
        }
    }
    zwif_rec_put(rec, r);
}

int store_agi_info(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const agi_info_t r = zwif_rec_get<agi_info_t>(rec);
    for (uint8_t i = 0; i < r.cnt; ++i) {
        if (zwif_grp_t *g = agi_grp(intf, r.ent[i][0])) {
            g->profile = be16(&r.ent[i][1]);
            g->evt_code = be16(&r.ent[i][3]);
            g->present = 1;
        }
    }
    if (intf->mgmt)
        intf->mgmt->agi.dynamic = r.dynamic;
    return 1;
}

void call_agi_info(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const agi_info_t r = zwif_rec_get<agi_info_t>(rec);
    zwif_grp_info_ent_t ents[std::size(r.ent)]{};
    for (uint8_t i = 0; i < r.cnt; ++i)
        ents[i] = {r.ent[i][0], be16(&r.ent[i][1]), be16(&r.ent[i][3])};
    zwif_rpt_invoke<zwrep_grp_info_fn>(cb, intf, r.cnt, r.dynamic, ents);
}

// The command list as the frame has it: classes from 0xF1 take two bytes.
using agi_cmds_t = byte_list_t;

// Walks the list: entries that are whole, at most `max`.
size_t agi_cmds_walk(const agi_cmds_t &r, zwif_grp_cmd_ent_t *out, size_t max)
{
    size_t n = 0;
    for (size_t i = 0; i < r.len && n < max;) {
        if (r.bytes[i] < 0xF1) {
            if (r.len - i < 2)
                break;
            out[n++] = {r.bytes[i], r.bytes[i + 1]};
            i += 2;
        } else {
            if (r.len - i < 3)
                break;
            out[n++] = {be16(r.bytes + i), r.bytes[i + 2]};
            i += 3;
        }
    }
    return n;
}

int store_agi_cmds(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const agi_cmds_t r = zwif_rec_get<agi_cmds_t>(rec);
    zwif_grp_cmd_ent_t ents[sizeof r.bytes / 2];
    const size_t n = agi_cmds_walk(r, ents, std::size(ents));
    if (zwif_grp_t *g = agi_grp(intf, r.head)) {
        no_throw([&] {
            g->cmds.clear();
            for (size_t i = 0; i < n; ++i)
                g->cmds.push_back({ents[i].cls, ents[i].cmd, 0});
        });
        g->present = 1;
    }
    return 1;
}

void call_agi_cmds(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const agi_cmds_t r = zwif_rec_get<agi_cmds_t>(rec);
    zwif_grp_cmd_ent_t ents[sizeof r.bytes / 2];
    const size_t n = agi_cmds_walk(r, ents, std::size(ents));
    zwif_rpt_invoke<zwrep_grp_cmd_lst_fn>(cb, intf, r.head, static_cast<uint8_t>(n), ents);
}

// ---------------------------------------------------------------------------
// IP Association (0x5C)
// ---------------------------------------------------------------------------

struct ip_assoc_t {
    uint8_t grp;
    uint8_t idx;
    uint8_t total;
    uint8_t addr[16];
    uint8_t ep;
};

void parse_ip_assoc(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    ip_assoc_t r{};
    r.grp = cmd[2];
    r.idx = cmd[3];
    r.total = cmd[4];
    std::memcpy(r.addr, cmd + 5, 16);
    r.ep = cmd[21];
    zwif_rec_put(rec, r);
    if (r.grp == 0 || r.idx == 0)
        zwif_rec_refuse(rec);
}

struct ip_assoc_whole_t {
    std::vector<zwif_assoc_ent_t> ents;
    uint8_t grp{0};
    uint8_t total{0};
    uint8_t next{0};  // the index to ask next; 0 when complete
};

// The node an address stands for; false when none.
bool ip_assoc_node(zwnet_p net, const uint8_t *addr, uint8_t *node_id)
{
    appl_layer_ctx *ctx = net->appl.get();
    if (!util_is_ipv4_mapped(net->gw_addr)) {
        if (std::memcmp(addr, net->gw_addr, 16) == 0) {
            *node_id = net->ctl.nodeid;
            return true;
        }
        return appl_ip_to_node(ctx, addr, 16, node_id) != 0;
    }
    if (!util_is_ipv4_mapped(addr))
        return false;
    if (std::memcmp(addr + 12, net->gw_addr + 12, 4) == 0) {
        *node_id = net->ctl.nodeid;
        return true;
    }
    return appl_ip_to_node(ctx, addr + 12, 4, node_id) != 0;
}

int collect_ip_assoc(zwif_p intf, zwif_rpt_rec_t *rec)
{
    ip_assoc_t r;
    zwif_mgmt_t *m = gather_begin<ip_assoc_t, ip_assoc_whole_t>(intf, rec, &r);
    if (m == nullptr)
        return 0;
    zwif_ip_assoc_acc_t &acc = m->ip_assoc;
    if (r.idx == 1) {
        acc = zwif_ip_assoc_acc_t{};
        acc.active = 1;
        acc.grp = r.grp;
        acc.total = r.total;
    } else if (!acc.active || acc.grp != r.grp || acc.last >= r.idx) {
        return 0;
    }
    acc.last = r.idx;
    uint8_t node_id = 0;
    if (ip_assoc_node(intf->ep->node->net, r.addr, &node_id) && acc.ents.size() < size_t(acc.total) + 1)
        no_throw([&] { acc.ents.push_back({node_id, r.ep}); });

    auto *w = new (std::nothrow) ip_assoc_whole_t{};
    if (w == nullptr) {
        acc = zwif_ip_assoc_acc_t{};
        return 0;
    }
    w->grp = acc.grp;
    w->total = acc.total;
    if (acc.total != 0 && r.idx < acc.total) {
        w->next = static_cast<uint8_t>(acc.last + 1);
        whole_put(rec, w);
        return ZWIF_RPT_FOLLOW;
    }
    w->ents = std::move(acc.ents);
    acc = zwif_ip_assoc_acc_t{};
    whole_put(rec, w);
    return ZWIF_RPT_CALL;
}

void call_ip_assoc(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const ip_assoc_whole_t *w = whole_get<ip_assoc_whole_t>(rec);
    zwif_rpt_invoke<zwrep_ip_assoc_fn>(cb, intf, w->grp, w->total ? w->total : 1, static_cast<uint16_t>(w->ents.size()),
                                 w->ents.data());
}

void follow_ip_assoc(const zwif_desc_t *intf, const zwif_rpt_rec_t *rec)
{
    const ip_assoc_whole_t *w = whole_get<ip_assoc_whole_t>(rec);
    if (w == nullptr || w->next == 0)
        return;
    const uint8_t get[4] = {0x5C, 0x02, w->grp, w->next};
    zwif_exec(intf, get, sizeof get, zwif_tx_sts_log_cb, nullptr, ZWIF_EXEC_NO_SLEEP_Q, nullptr);
}

// ---------------------------------------------------------------------------
// Association (0x85) and Multi Channel Association (0x8E)
// ---------------------------------------------------------------------------

int store_groupings(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const uint8_t n = rec->val[0];
    zwif_data_set(intf, 1, 1, &n);
    // The two association classes of an endpoint share their groups.
    if (intf->cls == 0x85)
        if (zwif_p mca = zwif_find_cls(intf->ep->intf, 0x8E))
            zwif_data_set(mca, 1, 1, &n);
    return 1;
}

void call_groupings(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    zwif_rpt_invoke<zwrep_groups_fn>(cb, intf, rec->val[0], 1);
}

// One frame of a group's members, as the frame has them.
struct assoc_t {
    uint8_t grp;
    uint8_t max;
    uint8_t follow;
    uint8_t len;
    uint8_t bytes[ZWIF_RPT_REC_MAX - 4];
};

constexpr zwif_list_t assoc_bytes{.at = 5, .cap = sizeof assoc_t{}.bytes};

void parse_assoc(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    assoc_t r{};
    r.grp = cmd[2];
    r.max = cmd[3];
    r.follow = cmd[4];
    r.len = zwif_list_copy(cmd, len, assoc_bytes, r.bytes);
    zwif_rec_put(rec, r);
    if (r.grp == 0)
        zwif_rec_refuse(rec);
}

// The members of one frame: node ids, and for Multi Channel Association
// after a 0 marker {node, endpoint} pairs, where from version 2 an endpoint
// byte with bit 7 is a mask of endpoints 1 to 7.
void assoc_decode(const assoc_t &r, bool mca, uint8_t ver, std::vector<zwif_assoc_ent_t> &out)
{
    size_t i = 0;
    for (; i < r.len && !(mca && r.bytes[i] == 0); ++i)
        out.push_back({r.bytes[i], 0});
    if (!mca)
        return;
    for (++i; i + 1 < r.len; i += 2) {
        const uint8_t node = r.bytes[i], ep = r.bytes[i + 1];
        if (ver >= 2 && (ep & 0x80)) {
            for (uint8_t b = 0; b < 7; ++b)
                if (ep & (1u << b))
                    out.push_back({node, static_cast<uint8_t>(b + 1)});
        } else {
            out.push_back({node, ep});
        }
    }
}

struct assoc_whole_t {
    std::vector<zwif_assoc_ent_t> ents;
    uint8_t grp{0};
    uint8_t max{0};
};

int collect_assoc(zwif_p intf, zwif_rpt_rec_t *rec)
{
    assoc_t r;
    zwif_mgmt_t *m = gather_begin<assoc_t, assoc_whole_t>(intf, rec, &r);
    if (m == nullptr)
        return 0;
    zwif_assoc_acc_t &acc = m->assoc;
    // A frame of another group, or one that does not count down, starts
    // the gathering over.
    if (!acc.active || acc.grp != r.grp || acc.max != r.max || r.follow >= acc.follow)
        acc = zwif_assoc_acc_t{};
    acc.active = 1;
    acc.grp = r.grp;
    acc.max = r.max;
    acc.follow = r.follow;
    std::vector<zwif_assoc_ent_t> ents;
    const bool mca = intf->cls == 0x8E;
    no_throw([&] {
        assoc_decode(r, mca, intf->ver, ents);
        for (const zwif_assoc_ent_t &e : ents)
            if (acc.ents.size() < ZWIF_ASSOC_ACC_MAX)
                acc.ents.push_back(e);
    });
    if (r.follow != 0)
        return 0;
    auto *w = new (std::nothrow) assoc_whole_t{};
    if (w != nullptr) {
        w->ents = std::move(acc.ents);
        w->grp = r.grp;
        w->max = r.max;
        // The controller is addressed as a node.
        if (mca)
            for (zwif_assoc_ent_t &e : w->ents)
                if (e.node_id == intf->ep->node->net->ctl.nodeid)
                    e.ep_id = 0;
    }
    acc = zwif_assoc_acc_t{};
    whole_put(rec, w);
    return w != nullptr ? ZWIF_RPT_CALL : 0;
}

void call_assoc(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const assoc_whole_t *w = whole_get<assoc_whole_t>(rec);
    zwif_rpt_invoke<zwrep_group_fn>(cb, intf, w->grp, w->max, static_cast<uint16_t>(w->ents.size()), w->ents.data());
}

// ---------------------------------------------------------------------------
// Association Command Configuration (0x9B)
// ---------------------------------------------------------------------------

void parse_cmd_rec_sup(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, zwif_cmd_rec_sup_t{static_cast<uint8_t>(cmd[2] & 1), static_cast<uint8_t>((cmd[2] >> 1) & 1),
                                static_cast<uint8_t>(cmd[2] >> 2), be16(cmd + 3), be16(cmd + 5)});
}

struct grp_cmd_t {
    uint8_t grp;
    uint8_t node_id;
    uint8_t len;
    uint8_t cmd[ZWIF_RPT_REC_MAX - 3];
};

void parse_grp_cmd(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    grp_cmd_t r{};
    r.grp = cmd[2];
    r.node_id = cmd[3];
    r.len = cmd[5];
    if (len < r.len + 6u || r.len > sizeof r.cmd) {
        zwif_rec_refuse(rec);
        return;
    }
    std::memcpy(r.cmd, cmd + 6, r.len);
    zwif_rec_put(rec, r);
}

void call_grp_cmd(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const grp_cmd_t r = zwif_rec_get<grp_cmd_t>(rec);
    zwif_rpt_invoke<zwrep_group_cmd_fn>(cb, intf, r.grp, r.node_id, r.cmd, r.len);
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

constexpr zwif_rpt_def_t assoc_rows[] = {
    {0x59, 0x02, 4, parse_byte_list<agi_bytes, true, true>, store_agi_name, nullptr, call_agi_name},  // AGI Name
    {0x59, 0x04, 3, parse_agi_info, store_agi_info, nullptr, call_agi_info},  // AGI Info
    {0x59, 0x06, 4, parse_byte_list<agi_bytes, true, true>, store_agi_cmds, nullptr, call_agi_cmds},  // AGI Command List
    {0x5C, 0x03, 23, parse_ip_assoc, store_none, nullptr, call_ip_assoc, collect_ip_assoc, follow_ip_assoc,
     rel<ip_assoc_whole_t>},                                                              // IP Association
    {0x85, 0x03, 5, parse_assoc, store_none, nullptr, call_assoc, collect_assoc, nullptr,
     rel<assoc_whole_t>},                                                                 // Association Report
    {0x85, 0x06, 3, zwif_rpt_parse_b2, store_groupings, nullptr, call_groupings},                  // Groupings Report
    plain(0x85, 0x0C, 3, zwif_rpt_parse_b2, call_u8),                                              // Specific Group Report
    {0x8E, 0x03, 5, parse_assoc, store_none, nullptr, call_assoc, collect_assoc, nullptr,
     rel<assoc_whole_t>},                                                                 // MC Association Report
    {0x8E, 0x06, 3, zwif_rpt_parse_b2, store_groupings, nullptr, call_groupings},                  // MC Groupings Report
    plain(0x9B, 0x02, 7, parse_cmd_rec_sup, zwif_rpt_call_rec<zwif_cmd_rec_sup_t, zwrep_group_cmd_sup_fn>),                            // Records Supported
    plain(0x9B, 0x05, 6, parse_grp_cmd, call_grp_cmd),                                    // Command Configuration
};
static_assert(zwif_rpt_defs_sorted(assoc_rows), "report rows are sorted by class and command, each once");

}  // namespace

const zwif_rpt_defs_t zwif_rpt_defs_assoc{assoc_rows, std::size(assoc_rows)};
