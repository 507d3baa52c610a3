// What the association and management report files share: record helpers,
// the interface's work record, heap wholes that outgrow a report record, and
// the row shapes both use.
#pragma once

#include "hcapi/core/zwif_rpt_def.h"
#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_mgmt.h"

#include <cstdint>
#include <ctime>
#include <new>

namespace zwif_rpt_mgmt {

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// The interface's work record, made on first use; null without memory.
inline zwif_mgmt_t *mgmt_of(zwif_p intf)
{
    if (!intf->mgmt)
        intf->mgmt.reset(new (std::nothrow) zwif_mgmt_t{});
    return intf->mgmt.get();
}

// A head byte (b2, where the frame has one) and a counted list of bytes.
struct byte_list_t {
    uint8_t head;
    uint8_t len;
    uint8_t bytes[ZWIF_RPT_REC_MAX - 2];
};

// A head of 0 (a group 0) refuses the frame where `NonZero` says so.
template <const zwif_list_t &L, bool Head, bool NonZero = false>
void parse_byte_list(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    byte_list_t r{};
    r.head = Head ? cmd[2] : 0;
    r.len = zwif_list_copy(cmd, len, L, r.bytes);
    zwif_rec_put(rec, r);
    if (NonZero && r.head == 0)
        zwif_rec_refuse(rec);
}

// Nothing of these reports is cached: every one reaches the callbacks.
inline int store_none(zwif_p, const zwif_rpt_rec_t *, time_t now, time_t *ts)
{
    *ts = now;
    return 1;
}

// A whole that outgrew the record: the heap object travels in `val` from
// collect to release.
template <class T>
void whole_put(zwif_rpt_rec_t *rec, T *obj)
{
    zwif_rec_put(rec, obj);
}

template <class T>
T *whole_get(const zwif_rpt_rec_t *rec)
{
    return zwif_rec_get<T *>(rec);
}

template <class T>
void whole_release(zwif_rpt_rec_t *rec)
{
    delete whole_get<T>(rec);
    zwif_rec_put(rec, static_cast<T *>(nullptr));
}

// A frame that gathers on the interface: its record taken out of `rec`,
// which holds no whole until the gathering ends; the interface's work
// record, or null without memory.
template <class T, class W>
zwif_mgmt_t *gather_begin(zwif_p intf, zwif_rpt_rec_t *rec, T *r)
{
    *r = zwif_rec_get<T>(rec);
    whole_put<W>(rec, nullptr);
    return mgmt_of(intf);
}

// Runs a step that may grow a vector; false when memory ran out.
template <class Fn>
bool no_throw(Fn &&fn)
{
    try {
        fn();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The report callback an application registered for a report command (for
// follow-ups that end in a callback); null when none or the interface went.
inline zwif_rpt_fn usr_cb_of(const zwif_desc_t *d, uint8_t rpt)
{
    zwnet_lock lk(d->net);
    zwif_p intf = zwif_rec_get(d);
    for (uint8_t r = 0; intf != nullptr && r < intf->rpt_num && r < ZWIF_RPT_ROWS_MAX; ++r)
        if (intf->rpt[r].rpt_cmd == rpt)
            return intf->rpt[r].usr_rpt_cb;
    return nullptr;
}

inline void call_u8(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    zwif_rpt_invoke<void (*)(zwif_desc_t *, uint8_t)>(cb, intf, rec->val[0]);
}

// A fixed layout: parse, nothing cached, the record to the callback.
constexpr zwif_rpt_def_t plain(uint16_t cls, uint8_t cmd, uint8_t min_len,
                               void (*parse)(const uint8_t *, uint16_t, zwif_rpt_rec_t *),
                               void (*call)(zwif_rpt_fn, zwif_desc_t *, const zwif_rpt_rec_t *, time_t))
{
    return {cls, cmd, min_len, parse, store_none, nullptr, call};
}

template <class W>
inline constexpr void (*rel)(zwif_rpt_rec_t *) = whole_release<W>;

}  // namespace zwif_rpt_mgmt
