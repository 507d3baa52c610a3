// A network record without its threads or sockets, for driving the report
// dispatcher with the association, identification, wake-up, firmware and
// gateway classes: node 6 with an interface of each (at the version that
// parses the most), a controller node 1, and application callbacks that
// write what they receive as one line of text each (and abort when they run
// under the network mutex).
#pragma once

#include "hcapi/core/zwif_rpt.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_mgmt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace rpt_mgmt {

// The network whose lock depth each callback checks and whose address the wake-up callback
// compares against; the constructor sets it and the destructor clears it only if it still points
// at that instance.
inline zwnet_p g_net = nullptr;
// One entry per callback call, in call order; nothing here clears it, so a test reads or resets it
// itself.
inline std::vector<std::string> g_lines;

inline void line(const zwif_desc_t *intf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Aborts when the calling thread still holds the network mutex (lock depth not zero), when the
// descriptor is null or when it belongs to a node other than 6; otherwise formats into a 4096-byte
// buffer, so longer text is cut short, and appends the result.
inline void line(const zwif_desc_t *intf, const char *fmt, ...)
{
    if (zwnet_lck_depth(g_net) != 0 || intf == nullptr || intf->nodeid != 6)
        std::abort();
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_lines.emplace_back(buf);
}

// Bytes as two uppercase hex digits separated by single spaces, e.g. {0x0A, 0xFF} gives "0A FF"; n
// of 0 gives an empty string, and 4 bytes of buffer fit a space, two digits and the terminator.
inline std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

// Entries as node.endpoint separated by spaces, e.g. {2,0},{3,1} gives "2.0 3.1".
inline std::string ents(const zwif_assoc_ent_t *e, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (i ? " " : "") + std::to_string(e[i].node_id) + "." + std::to_string(e[i].ep_id);
    return s;
}

// Class codes with at least two hex digits, so a 16-bit code such as 0xF100 prints as "F100"; 8
// bytes fit a space, four digits and the terminator.
inline std::string classes(const uint16_t *c, size_t n)
{
    std::string s;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", c[i]);
        s += b;
    }
    return s;
}

// --- the callbacks, one per callback type ----------------------------------------

inline void grp_name(zwif_desc_t *d, uint8_t g, uint8_t len, const uint8_t *name)
{
    // The precision argument caps the output at len bytes, so the name needs no terminator.
    line(d, "agi name g=%u '%.*s'", g, len, reinterpret_cast<const char *>(name));
}
inline void grp_info(zwif_desc_t *d, uint8_t cnt, uint8_t dyn, const zwif_grp_info_ent_t *e)
{
    std::string s;
    for (uint8_t i = 0; i < cnt; ++i) {
        char b[32];
        // Each entry is appended as " group:profile:event", the last two as four hex digits.
        std::snprintf(b, sizeof b, " %u:%04X:%04X", e[i].grp_num, e[i].profile, e[i].evt_code);
        s += b;
    }
    line(d, "agi info dyn=%u%s", dyn, s.c_str());
}
inline void grp_cmds(zwif_desc_t *d, uint8_t g, uint8_t cnt, const zwif_grp_cmd_ent_t *c)
{
    std::string s;
    for (uint8_t i = 0; i < cnt; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, " %02X:%02X", c[i].cls, c[i].cmd);
        s += b;
    }
    line(d, "agi cmds g=%u%s", g, s.c_str());
}
inline void ip_assoc(zwif_desc_t *d, uint8_t g, uint8_t total, uint16_t cnt, const zwif_assoc_ent_t *e)
{
    line(d, "ip assoc g=%u total=%u [%s]", g, total, ents(e, cnt).c_str());
}
inline void group(zwif_desc_t *d, uint8_t g, uint8_t max, uint16_t cnt, const zwif_assoc_ent_t *e)
{
    // Registered for both 0x85 and 0x8E, so the descriptor's class is printed to tell the two
    // apart; groups below does the same.
    line(d, "group %02X g=%u max=%u [%s]", d->cls, g, max, ents(e, cnt).c_str());
}
inline void groups(zwif_desc_t *d, uint8_t n, int valid) { line(d, "groups %02X n=%u valid=%d", d->cls, n, valid); }
inline void group_active(zwif_desc_t *d, uint8_t g) { line(d, "active group %u", g); }
inline void zwplus(zwif_desc_t *d, const zwplus_info_t *i)
{
    line(d, "zwplus v=%u role=%u node=%u icons=%04X/%04X", i->zwplus_ver, i->role_type, i->node_type,
         i->instr_icon, i->usr_icon);
}
inline void gw_unsolic(zwif_desc_t *d, const uint8_t *addr, uint16_t port)
{
    // The address is printed as 16 bytes.
    line(d, "gw unsolic %s port=%u", hex(addr, 16).c_str(), port);
}
inline void gw_mode(zwif_desc_t *d, int sts, uint8_t mode, const zwif_gw_peer_t *p)
{
    // A null peer gives a mode-only line; otherwise only the last four bytes of the peer address
    // are printed.
    if (p == nullptr)
        line(d, "gw mode sts=%d mode=%u", sts, mode);
    else
        line(d, "gw mode sts=%d mode=%u peer=%s:%u '%s' len=%u", sts, mode, hex(p->addr + 12, 4).c_str(), p->port,
             p->name, p->name_len);
}
inline void mul_inst(zwif_desc_t *d, uint16_t cls, uint8_t cnt) { line(d, "instances %02X n=%u", cls, cnt); }
inline void mul_ep(zwif_desc_t *d, uint8_t n, uint8_t aggr, uint8_t flags)
{
    line(d, "endpoints n=%u aggr=%u flags=%02X", n, aggr, flags);
}
inline void ep_cap(zwif_desc_t *d, const zwif_ep_cap_t *c)
{
    line(d, "ep cap %u dyn=%u class=%02X/%02X [%s] secure [%s]", c->ep, c->dynamic, c->generic, c->specific,
         classes(c->cls, c->cls_cnt).c_str(), classes(c->sec_cls, c->sec_cnt).c_str());
}
inline void aggr(zwif_desc_t *d, uint8_t ep, uint8_t cnt, const uint8_t *m)
{
    line(d, "aggregated %u [%s]", ep, hex(m, cnt).c_str());
}
inline void gw_cfg(zwif_desc_t *d, const zwif_gw_cfg_t *c)
{
    // As with the peer address, only the last four bytes of each address are shown, and the first
    // two bytes of the PAN prefix.
    line(d, "portal cfg lan=%s/%u portal=%s/%u gw=%s pan=%s", hex(c->lan_addr + 12, 4).c_str(), c->lan_prefix,
         hex(c->portal_addr + 12, 4).c_str(), c->portal_prefix, hex(c->gw_addr + 12, 4).c_str(),
         hex(c->pan_prefix, 2).c_str());
}
inline void gw_cfg_sts(zwif_desc_t *d, uint8_t s) { line(d, "portal cfg status %u", s); }
inline void mailbox(zwif_desc_t *d, const zwif_mailbox_cfg_t *c)
{
    line(d, "mailbox sup=%u mode=%u cap=%u fwd=%s port=%u", c->sup_modes, c->mode, c->capacity,
         hex(c->fwd_addr + 12, 4).c_str(), c->port);
}
inline void config(zwif_desc_t *d, const zwif_config_t *p)
{
    line(d, "config p=%u size=%u [%s]", p->param_num, p->size, hex(p->data, p->size).c_str());
}
inline void manf(zwif_desc_t *d, const zwif_manf_t *m)
{
    line(d, "manf %04X %04X %04X", m->manf_id, m->prod_type, m->prod_id);
}
inline void dev_id(zwif_desc_t *d, const zw_dev_id_t *i)
{
    line(d, "dev id type=%u fmt=%u [%s]", i->type, i->format, hex(i->dev_id, i->len).c_str());
}
inline void power(zwif_desc_t *d, uint8_t lvl, uint8_t tmo) { line(d, "power lvl=%u tmo=%u", lvl, tmo); }
inline void power_test(zwif_desc_t *d, uint8_t node, uint8_t sts, uint16_t acks)
{
    line(d, "power test node=%u sts=%u acks=%u", node, sts, acks);
}
inline void nameloc(zwif_desc_t *d, const uint8_t *t, uint8_t len, uint8_t cs)
{
    line(d, "nameloc cs=%u '%.*s'", cs, len, reinterpret_cast<const char *>(t));
}
inline void fw_info(zwif_desc_t *d, const zwif_fw_info_t *f)
{
    std::string others;
    // Each other firmware id is appended after the count, separated by spaces.
    for (uint8_t i = 0; i < f->other_fw_cnt; ++i)
        others += " " + std::to_string(f->other_fw_id[i]);
    line(d, "fw info %04X %04X %04X frag=%u short=%u upg=%02X hw=%u/%u others=%u%s", f->vid, f->fw_id, f->chksum,
         f->max_frag_sz, f->short_rpt, f->upgrade_flg, f->hw_ver_valid, f->hw_ver, f->other_fw_cnt, others.c_str());
}
inline void fw_req(zwif_desc_t *d, uint8_t s) { line(d, "fw req %u", s); }
inline void fw_sts(zwif_desc_t *d, uint8_t s, uint16_t tm, uint8_t wait)
{
    line(d, "fw status %02X wait=%u/%u", s, wait, tm);
}
inline void fw_frag(zwif_desc_t *d, uint16_t num, uint8_t cnt) { line(d, "fw frag get %u n=%u", num, cnt); }
inline void wakeup(zwif_desc_t *d, const zwif_wakeup_t *w)
{
    // net prints 1 only when the record carries this test's network pointer.
    line(d, "wakeup %u..%u def=%u step=%u cur=%u node=%u net=%d", w->min, w->max, w->def, w->interval_step, w->cur,
         w->node_id, w->net == g_net);
}
inline void ver(zwif_desc_t *d, uint16_t proto, uint16_t app, uint8_t lib, const ext_ver_t *ext)
{
    // A null extended record prints "none"; otherwise the hardware version is followed by each
    // firmware version as four hex digits.
    std::string e = "none";
    if (ext != nullptr) {
        e = "hw=" + std::to_string(ext->hw_ver);
        for (uint8_t i = 0; i < ext->fw_cnt; ++i) {
            char b[8];
            std::snprintf(b, sizeof b, " %04X", ext->fw_ver[i]);
            e += b;
        }
    }
    line(d, "version lib=%u proto=%04X app=%04X ext=%s", lib, proto, app, e.c_str());
}
inline void cls_ver(zwif_desc_t *d, uint16_t cls, uint8_t v) { line(d, "class version %02X=%u", cls, v); }
inline void av(zwif_desc_t *d, uint16_t len, const uint8_t *m, int valid)
{
    line(d, "av mask [%s] valid=%d", hex(m, len).c_str(), valid);
}
inline void sec_cls(zwif_desc_t *d, const uint16_t *c, uint8_t cnt)
{
    // Shared by classes 0x98 and 0x9F; "null " marks a null class list, so the line tells it apart
    // from an empty one.
    line(d, "secure %02X %s[%s]", d->cls, c == nullptr ? "null " : "", classes(c, cnt).c_str());
}
inline void cmd_rec_sup(zwif_desc_t *d, const zwif_cmd_rec_sup_t *s)
{
    line(d, "cmd records cfg=%u kind=%u max=%u free=%u total=%u", s->configurable, s->cmd_kind, s->max_len,
         s->free_recs, s->total_recs);
}
inline void grp_cmd(zwif_desc_t *d, uint8_t g, uint8_t node, const uint8_t *c, uint8_t len)
{
    line(d, "group cmd g=%u node=%u [%s]", g, node, hex(c, len).c_str());
}

// One interface to create on node 6: its class, the version passed to zwif_create, and the report
// commands with the callback each gets.
struct if_spec {
    uint16_t cls;
    uint8_t ver;
    std::vector<std::pair<uint8_t, zwif_rpt_fn>> cbs;
};

// Pairs a report command with a callback of its own type stored as the generic zwif_rpt_fn, so the
// table below can list callbacks of different shapes.
template <class F>
std::pair<uint8_t, zwif_rpt_fn> cb(uint8_t rpt, F f)
{
    return {rpt, f};
}

inline const std::vector<if_spec> &if_specs()
{
    // Built once on first use; some callbacks serve several commands, e.g. gw_mode for 0x03 and
    // 0x06 of class 0x5F, wakeup for 0x06 and 0x0A of 0x84.
    static const std::vector<if_spec> specs = {
        {0x59, 1, {cb(0x02, grp_name), cb(0x04, grp_info), cb(0x06, grp_cmds)}},
        {0x5C, 1, {cb(0x03, ip_assoc)}},
        {0x5E, 1, {cb(0x02, zwplus)}},
        {0x5F, 1, {cb(0x03, gw_mode), cb(0x06, gw_mode), cb(0x0A, gw_unsolic)}},
        {0x60, 4, {cb(0x05, mul_inst), cb(0x08, mul_ep), cb(0x0A, ep_cap), cb(0x0F, aggr)}},
        {0x61, 1, {cb(0x02, gw_cfg_sts), cb(0x04, gw_cfg)}},
        {0x69, 1, {cb(0x03, mailbox)}},
        {0x70, 1, {cb(0x06, config)}},
        {0x72, 2, {cb(0x05, manf), cb(0x07, dev_id)}},
        {0x73, 1, {cb(0x03, power), cb(0x06, power_test)}},
        {0x77, 1, {cb(0x03, nameloc), cb(0x06, nameloc)}},
        {0x7A, 3, {cb(0x02, fw_info), cb(0x04, fw_req), cb(0x05, fw_frag), cb(0x07, fw_sts)}},
        {0x84, 2, {cb(0x06, wakeup), cb(0x0A, wakeup)}},
        {0x85, 2, {cb(0x03, group), cb(0x06, groups), cb(0x0C, group_active)}},
        {0x86, 2, {cb(0x12, ver), cb(0x14, cls_ver)}},
        {0x8E, 2, {cb(0x03, group), cb(0x06, groups)}},
        {0x94, 1, {cb(0x03, av), cb(0x05, av)}},
        {0x98, 1, {cb(0x03, sec_cls)}},
        {0x9B, 1, {cb(0x02, cmd_rec_sup), cb(0x05, grp_cmd)}},
        {0x9F, 1, {cb(0x0E, sec_cls)}},
    };
    return specs;
}

// Owns one network record with node 6 and the interfaces of if_specs, and feeds frames to the
// report dispatcher as the receive path would.
class net {
public:
    net()
    {
        n_ = new zwnet;
        g_net = n_;
        // The mutex is initialised before the lock guard below uses it.
        plt_mtx_init(&n_->mtx);
        zwnet_lock lk(n_);
        // The controller is node 1, distinct from the node 6 that receives the reports.
        n_->ctl.nodeid = 1;
        zwnode_p node = zwnode_create(n_, 6);
        // Each interface goes on node 6's endpoint record; only report rows whose command is
        // listed get a user callback, and rows with no listed command keep what zwif_create gave
        // them.
        for (const if_spec &s : if_specs()) {
            zwif_p i = zwif_create(s.cls, s.ver, IF_PROPTY_UNSECURE);
            zwif_attach(&node->ep, i);
            for (const auto &[rpt, fn] : s.cbs)
                for (uint8_t r = 0; r < i->rpt_num; ++r)
                    if (i->rpt[r].rpt_cmd == rpt)
                        i->rpt[r].usr_rpt_cb = fn;
        }
    }
    // The node is freed inside an inner scope so the lock is released before the mutex is
    // destroyed.
    ~net()
    {
        {
            zwnet_lock lk(n_);
            zwnet_node_free(n_, 6);
        }
        plt_mtx_destroy(n_->mtx);
        delete n_;
        // Another instance made later may own the global by now; it is cleared only if it still
        // points here.
        if (g_net == n_)
            g_net = nullptr;
    }
    net(const net &) = delete;
    net &operator=(const net &) = delete;

    // As the receive path does: the interface of the frame's class, if any.
    int dispatch(const uint8_t *frame, uint16_t len)
    {
        uint16_t cls;
        uint8_t cmd;
        // Frames too short to give a class and command return 0 without taking the lock.
        if (!zwif_cls_cmd_get(frame, len, &cls, &cmd))
            return 0;
        // The lock is held over lookup and dispatch, so a callback that runs before the dispatcher
        // releases it sees a nonzero depth and aborts.
        zwnet_lock lk(n_);
        zwif_p i = intf(cls);
        return i ? zwif_report_dispatch(i, frame, len) : 0;
    }
    int dispatch(const std::vector<uint8_t> &frame)
    {
        // A buffer of exactly the frame's length.
        auto buf = std::make_unique<uint8_t[]>(frame.size() ? frame.size() : 1);
        std::copy(frame.begin(), frame.end(), buf.get());
        // Sizes over 65535 are cut down by the cast to uint16_t.
        return dispatch(buf.get(), static_cast<uint16_t>(frame.size()));
    }

    // The interface of a class on node 6 (network mutex held by the caller).
    zwif_p intf(uint16_t cls)
    {
        // Endpoint 0 of node 6, where the constructor attached every interface; null if it or the
        // class is not found.
        zwep_p ep = zwep_find_by_id(n_, 6, 0);
        return ep ? zwif_find_cls(ep->intf, cls) : nullptr;
    }
    // The raw network record, for tests that inspect or change it directly.
    zwnet_p get() const { return n_; }

private:
    zwnet_p n_;
};

}  // namespace rpt_mgmt
