// Reports of switches, sensors, meters and notifications: the dispatcher's
// rows (parse, store, cached read, call) and the parameters of a
// notification. What the node's device record and
// the endpoint's other interfaces add to them is in zwif_rpt_sw_dev.cpp, the
// capability data for the callback thread in zwif_sw_data.cpp.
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

// ---------------------------------------------------------------------------
// Notification parameters
// ---------------------------------------------------------------------------

namespace {

// One notification type and event pair, the key of the two tables below; listed() compares both
// bytes.
struct type_evt_t {
    uint8_t type;
    uint8_t evt;
};

// Events whose single parameter byte has a defined meaning.
constexpr type_evt_t alrm_one_byte[] = {
    {0x02, 0x03}, {0x03, 0x03}, {0x05, 0x06}, {0x05, 0x07}, {0x06, 0x40}, {0x06, 0x42}, {0x06, 0x47},
    {0x06, 0x48}, {0x06, 0x49}, {0x06, 0x4A}, {0x0D, 0x06}, {0x0F, 0x01}, {0x0F, 0x02}, {0x0F, 0x05},
    {0x0F, 0x06}, {0x11, 0x01}, {0x11, 0x02}, {0x11, 0x03}, {0x11, 0x04},
};
// Events whose parameters may be a Node Location Report.
constexpr type_evt_t alrm_location[] = {
    {0x01, 0x01}, {0x02, 0x01}, {0x03, 0x01}, {0x04, 0x01}, {0x04, 0x03}, {0x04, 0x05}, {0x05, 0x01},
    {0x05, 0x03}, {0x07, 0x01}, {0x07, 0x05}, {0x07, 0x07}, {0x12, 0x01}, {0x12, 0x03},
};

// Scans a whole table linearly. Taking the array by reference keeps N fixed at compile time, so
// begin and end cover every entry; it is false when no pair matches.
template <size_t N>
bool listed(const type_evt_t (&tbl)[N], uint8_t type, uint8_t evt)
{
    return std::any_of(std::begin(tbl), std::end(tbl),
                       [&](const type_evt_t &e) { return e.type == type && e.evt == evt; });
}

// The size of the UTF-8 buffer for location text. zwif_txt_to_utf8 is bounded by sizeof utf8,
// which is this value.
inline constexpr uint8_t text_out_max = ZW_METER_TBL_TEXT_SZ;  // 32 bytes and the terminator

}  // namespace

// Decides how the parameter bytes of a notification are kept in the area that zwalrm_param gives
// for rec. It reads rec->ex_type and rec->ex_event, so the caller sets those first; parse_alrm
// does. Every branch that stores something also sets ex_evt_len and ex_evt_type and returns the
// byte count. The tests run in order: event 0, the two OEM events, one-byte enums, then the
// embedded reports that need three bytes, and last the raw fallback.
uint8_t zwif_alrm_param_parse(const uint8_t *param, uint8_t len, zwalrm_t *rec)
{
    uint8_t *out = zwalrm_param(rec);
    // Copies all len bytes unchanged and tags them with the given kind. With len 0 it stores
    // nothing and returns 0, though parse_alrm only calls with a nonzero count.
    auto raw = [&](uint8_t kind) {
        std::memcpy(out, param, len);
        rec->ex_evt_len = len;
        rec->ex_evt_type = kind;
        return len;
    };
    // Both keys come from rec, not from param, so the same bytes are read differently for each
    // type and event.
    const uint8_t type = rec->ex_type, evt = rec->ex_event;
    if (evt == 0)
        return raw(ZW_ALRM_PARAM_EVENT_ID);
    // These two events take raw bytes tagged as OEM error before the one-byte table is consulted,
    // so a listed pair of type 0x09 never becomes an enum.
    if (type == 0x09 && (evt == 3 || evt == 4))
        return raw(ZW_ALRM_PARAM_OEM_ERR);
    // A listed pair becomes an enum only when exactly one byte came. For example, type 0x0F with
    // event 0x01 and len 1 gives ENUM of param[0]. The same pair with len 2 fails the three-byte
    // test below and is stored raw as UNKNOWN.
    if (len == 1 && listed(alrm_one_byte, type, evt)) {
        out[0] = param[0];
        rec->ex_evt_len = 1;
        rec->ex_evt_type = ZW_ALRM_PARAM_ENUM;
        return 1;
    }
    // An embedded report needs its class, its command and at least one data byte. Shorter
    // parameters that reach here end as UNKNOWN.
    if (len >= 3) {
        // For these events, a report that is not the one named below is not tried as a location
        // report either. It falls out of the chain to the raw UNKNOWN copy.
        if (type == 0x06 && (evt == 5 || evt == 6)) {
            if (param[0] == 0x63 && param[1] == 0x03) {  // a User Code Report: its user id
                out[0] = param[2];
                rec->ex_evt_len = 1;
                rec->ex_evt_type = ZW_ALRM_PARAM_USRID;
                return 1;
            }
        } else if (listed(alrm_location, type, evt) && param[0] == 0x77 && param[1] == 0x06) {
            // A Node Location Report: character set, then the text.
            char utf8[text_out_max];
            // The low three bits of param[2] choose the character set, and the text is the len - 3
            // bytes after it. The copy below takes n + 1 bytes, so utf8[n] is taken as the
            // terminator and n as the text length without it.
            const int n = zwif_txt_to_utf8(param[2] & 0x07, param + 3, len - 3u, utf8, sizeof utf8);
            // On a failed conversion ex_evt_len and ex_evt_type are not touched, and the caller
            // sees 0.
            if (n < 0)
                return 0;  // nothing stored
            // The stored length counts the terminator: a text of 7 characters gives n = 7 and
            // ex_evt_len 8.
            std::memcpy(out, utf8, size_t(n) + 1);
            rec->ex_evt_len = static_cast<uint8_t>(n + 1);
            rec->ex_evt_type = ZW_ALRM_PARAM_LOC;
            return rec->ex_evt_len;
        } else if (type == 0x0B && evt == 3) {
            // This pair is an enum only with three or more bytes; shorter parameters of the same
            // pair go to UNKNOWN.
            return raw(ZW_ALRM_PARAM_ENUM);
        }
    }
    // Every case not caught above is kept byte for byte, so the application still gets the
    // parameters.
    return raw(ZW_ALRM_PARAM_UNKNOWN);
}

namespace {

using namespace zwif_rpt_sw;

// ---------------------------------------------------------------------------
// Records in zwif_rpt_rec_t::val
// ---------------------------------------------------------------------------

uint16_t be16(const uint8_t *b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// A barrier state (subsystem 0) or signal.
struct barrier_rec_t {
    // 0 for the barrier's own state (parse_barrier). Otherwise it is the subsystem from a signal
    // report. It is the cache key (barrier_keyed.key_at 0).
    uint8_t subsys;
    // The value byte of the cache entry (barrier_keyed.val_at 1).
    uint8_t state;
};

// What a Notification Event Supported Report said: its type and mask.
inline constexpr uint8_t alrm_mask_max = 0x1F;
// A parsed Notification Event Supported Report. The bound alrm_mask_max equals the 5-bit count
// mask of the frame, so no count in a frame exceeds the array.
struct alrm_evt_rec_t {
    uint8_t type;
    // The number of mask bytes that zwif_list_copy really copied, cut to the frame and to
    // alrm_mask_max.
    uint8_t mask_len;
    // Bit i stands for event i, because call_alrm_evt converts it with First 0.
    uint8_t mask[alrm_mask_max];
};

// Lists of types: {count, items}. A list never fills all 255 bytes.
inline constexpr unsigned type_bits_max = 248;
// These limits are the Limit argument that parse_mask_list passes to zwif_mask_to_list for the
// items written after the count byte.
inline constexpr unsigned subsys_bits_max = 254;  // subsystems 1..254: count and list fit a record

// The bit masks of supported lists: to the end of the frame, or counted.
constexpr zwif_list_t mask_b2{.at = 2};
// mask_b2 reads the mask from byte 2 to the end of the frame. This one reads from byte 3 with its
// byte count in byte 2, for the Sensor Alarm supported row.
constexpr zwif_list_t mask_counted_b2{.at = 3, .cnt_at = 2};
// The count is the low five bits of byte 2. The top bit of that byte is read apart by
// parse_alrm_sup as the version-1 flag.
constexpr zwif_list_t alrm_type_mask{.at = 3, .cnt_at = 2, .cnt_mask = 0x1F};
// The type is at byte 2, the count in the low five bits of byte 3, and the mask from byte 4. At
// most alrm_mask_max bytes are copied into alrm_evt_rec_t::mask.
constexpr zwif_list_t alrm_evt_mask{.at = 4, .cap = alrm_mask_max, .cnt_at = 3, .cnt_mask = 0x1F};

// A supported list as {count, items}: bit i of the mask lists i + First.
template <const zwif_list_t &Mask, unsigned Limit, unsigned First>
void parse_mask_list(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    // val[0] is the number of items written from val + 1, and len covers the count and the items.
    // Example with First 1: mask byte 0x05 has bits 0 and 2 set, which gives items 1 and 3, so val
    // = {2, 1, 3} and len = 3.
    rec->val[0] = zwif_mask_to_list(cmd + Mask.at, zwif_list_cnt(cmd, len, Mask), Limit, First, rec->val + 1);
    rec->len = static_cast<uint8_t>(1 + rec->val[0]);
}

// ---------------------------------------------------------------------------
// Caches
// ---------------------------------------------------------------------------

void ent_write(uint8_t *ent, const uint8_t *rec, uint8_t sz, time_t now)
{
    // The time stamp goes through a fixed-size zwif_cache_time_t and memcpy, so ent needs no
    // alignment. The record follows at ZWIF_CACHE_TIME_SZ, so ent must hold that many bytes plus
    // sz.
    const zwif_cache_time_t t = now;
    std::memcpy(ent, &t, sizeof t);
    std::memcpy(ent + ZWIF_CACHE_TIME_SZ, rec, sz);
}

// Reads back the stamp that ent_write left; cached_alrm returns it as the time of a cache hit.
time_t ent_time(const uint8_t *ent)
{
    zwif_cache_time_t t;
    std::memcpy(&t, ent, sizeof t);
    return static_cast<time_t>(t);
}

// The supported information of a list report: `data` holds the items.
int store_list(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // An empty list leaves the items already known. Color Switch uses store_color_sup instead,
    // because there an empty list replaces them.
    if (rec->val[0] != 0)
        zwif_data_set(intf, rec->val[0], 1, rec->val + 1);
    return 1;
}

// Copies the items to a local buffer, since the callback takes a non-const array; val[0] gives
// both the copy size and the count.
void call_list(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    uint8_t list[ZWIF_RPT_REC_MAX];
    std::memcpy(list, rec->val + 1, rec->val[0]);
    zwif_rpt_invoke<zwrep_sup_list_fn>(cb, intf, rec->val[0], list, 1);
}

// ---------------------------------------------------------------------------
// Multilevel Switch (0x26)
// ---------------------------------------------------------------------------

void parse_lvl_sup(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    // Only the low five bits of bytes 2 and 3 are kept. The row's minimum length of 4 makes sure
    // both bytes are there.
    rec->val[0] = cmd[2] & 0x1F;
    rec->val[1] = cmd[3] & 0x1F;
    rec->len = 2;
}

int store_lvl_sup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // Both values are kept as a single data item of two bytes, which replaces any earlier one.
    zwif_data_set(intf, 1, 2, rec->val);
    return 1;
}

void call_lvl_sup(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    // Passes the two values in the order parse_lvl_sup stored them.
    zwif_rpt_invoke<zwrep_lvl_sup_fn>(cb, intf, rec->val[0], rec->val[1], 1);
}

// ---------------------------------------------------------------------------
// Binary Sensor (0x30)
// ---------------------------------------------------------------------------

void parse_bsnsr(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    // A three-byte frame gives type 0 and typed 0; cached_bsnsr builds the same layout as {type,
    // state, typed}.
    bsnsr_rec_t r{0, cmd[2], 0};
    // A fourth byte names the sensor type and marks the record as typed.
    if (len >= 4) {
        r.type = cmd[3];
        r.typed = 1;
    }
    zwif_rec_put(rec, r);
}

// Cached as {type, state} under the type.
constexpr zwif_keyed_t bsnsr_keyed{.sz = 2, .key_at = 0, .val_at = 1, .first_or_key = true};

// The entry is {type, state}, so an untyped report is cached under type 0.
int store_bsnsr(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const bsnsr_rec_t r = zwif_rec_get<bsnsr_rec_t>(rec);
    const uint8_t v[2] = {r.type, r.state};
    return zwif_cache_keyed_put(intf, bsnsr_keyed, v, now);
}

// v starts as {0, 0}, so when the lookup writes nothing the record says type 0, state 0. The
// record is always marked typed.
time_t cached_bsnsr(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec)
{
    uint8_t v[2] = {0, 0};
    const time_t ts = zwif_cache_keyed_get(intf, bsnsr_keyed, cnt, keys, v);
    zwif_rec_put(rec, bsnsr_rec_t{v[0], v[1], 1});
    return ts;
}

void call_bsnsr(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    const bsnsr_rec_t r = zwif_rec_get<bsnsr_rec_t>(rec);
    // The state goes before the type here, the reverse of the record's order, and the cache time
    // is passed on.
    zwif_rpt_invoke<zwrep_bsensor_fn>(cb, intf, r.state, r.type, ts);
}

// ---------------------------------------------------------------------------
// Multilevel Sensor (0x31)
// ---------------------------------------------------------------------------

// Items {type, scale mask}: a type that stays keeps the mask it had.
int store_snsr_sup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // The number of sensor types. They come from parse_mask_list with First 1, so bit 0 of the
    // mask stands for type 1.
    const uint8_t cnt = rec->val[0];
    // An empty report keeps the stored types and their masks.
    if (cnt == 0)
        return 1;
    // Zeroed so that a type seen for the first time starts with scale mask 0.
    uint8_t items[2 * ZWIF_RPT_REC_MAX] = {};
    const auto *old = static_cast<const uint8_t *>(intf->data);
    // The old block is only read when its items are two bytes. Otherwise every mask starts at 0.
    const uint8_t old_cnt = (old != nullptr && intf->data_item_sz == 2) ? intf->data_cnt : 0;
    // Example: old items {1, 0x03}, {5, 0x01} and a report listing types 1 and 3 give {1, 0x03},
    // {3, 0x00}; type 5 is dropped.
    for (uint8_t i = 0; i < cnt; ++i) {
        items[2 * i] = rec->val[1 + i];
        for (uint8_t k = 0; k < old_cnt; ++k)
            if (old[2 * k] == items[2 * i])
                items[2 * i + 1] = old[2 * k + 1];
    }
    // Replaces the whole block with cnt items of two bytes.
    zwif_data_set(intf, cnt, 2, items);
    return 1;
}

void parse_snsr_unit(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    rec->val[0] = cmd[2];
    // The scale mask is the low four bits of byte 3.
    rec->val[1] = cmd[3] & 0x0F;
    rec->len = 2;
}

// Updates the mask of a type already in the block, in place. Without a block from store_snsr_sup,
// or for a type not listed, nothing is kept, but the result is still 1.
int store_snsr_unit(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // The block is only written when it has two-byte items, the same check as in store_snsr_sup.
    if (intf->data_cnt != 0 && intf->data != nullptr && intf->data_item_sz == 2) {
        auto *items = static_cast<uint8_t *>(intf->data);
        for (uint8_t k = 0; k < intf->data_cnt; ++k)
            if (items[2 * k] == rec->val[0])
                items[2 * k + 1] = rec->val[1];
    }
    return 1;
}

void call_snsr_unit(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    zwif_rpt_invoke<zwrep_sensor_unit_fn>(cb, intf, rec->val[0], rec->val[1], 1);
}

void parse_snsr(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwsensor_t s{};
    s.type = cmd[2];
    // Byte 3 packs the precision in bits 7-5, the scale in bits 4-3 and the size in bits 2-0. For
    // example, 0x22 gives precision 1, scale 0 and size 2, which needs len of at least 6.
    s.precision = cmd[3] >> 5;
    s.unit = (cmd[3] >> 3) & 0x03;
    s.size = cmd[3] & 0x07;
    // Only sizes 1, 2 and 4 are accepted, and the frame must hold every value byte. Otherwise rec
    // is left unwritten.
    if ((s.size != 1 && s.size != 2 && s.size != 4) || len < s.size + 4u)
        return;  // refused
    std::memcpy(s.data, cmd + 4, s.size);
    zwif_rec_put(rec, s);
}

// Sensor and meter readings begin alike: type, precision, scale, size and
// up to 4 value bytes. An entry is keyed by (type, scale) and changes when
// the precision, size or value does.
template <class Reading>
bool reading_differs(const uint8_t *a, const uint8_t *b)
{
    // Ties the byte offsets below to the struct. a[1] and a[3] are the precision and size that
    // follow type and scale.
    static_assert(offsetof(Reading, type) == 0 && offsetof(Reading, unit) == 2 && offsetof(Reading, data) == 4);
    // Type and scale are the key, so they are not compared. The value comparison covers b's size,
    // at most 4 bytes.
    return a[1] != b[1] || a[3] != b[3] || std::memcmp(a + 4, b + 4, std::min<uint8_t>(b[3], 4)) != 0;
}

// Each entry is a whole zwsensor_t keyed by the type at byte 0 and the scale at byte 2.
constexpr zwif_keyed_t snsr_keyed{
    .sz = sizeof(zwsensor_t), .key_at = 0, .key2_at = 2, .differs = reading_differs<zwsensor_t>};

// Keys: (type, scale), and the same again as the fallback; a type of 0 with
// two keys takes the first reading.
time_t cached_snsr(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec)
{
    zwsensor_t s{};
    // A byte view of s, so that a found entry can be copied whole into it.
    auto *out = reinterpret_cast<uint8_t *>(&s);
    time_t ts = 0;
    // cnt 2 with type 0 takes any first entry. cnt 2 or 3 takes the first entry of type keys[0].
    // cnt 4 or more needs both type and scale. cnt 0 or 1 does no lookup and returns 0.
    if (cnt == 2 && keys[0] == 0)
        ts = zwif_cache_keyed_find(intf, sizeof s, [](const uint8_t *) { return true; }, out);
    else if (cnt == 2 || cnt == 3)
        ts = zwif_cache_keyed_find(intf, sizeof s, [&](const uint8_t *e) { return e[0] == keys[0]; }, out);
    else if (cnt >= 4)
        ts = zwif_cache_keyed_find(intf, sizeof s, [&](const uint8_t *e) { return e[0] == keys[0] && e[2] == keys[1]; }, out);
    // On a miss the record carries the last two keys as type and scale. Example: keys {1, 0, 1, 0}
    // search for type 1, scale 0; a miss gives type 1, unit 0 with ts 0.
    if (ts == 0 && cnt >= 2) {
        s.type = static_cast<uint8_t>(keys[cnt - 2]);
        s.unit = static_cast<uint8_t>(keys[cnt - 1]);
    }
    zwif_rec_put(rec, s);
    return ts;
}

// ---------------------------------------------------------------------------
// Meter (0x32)
// ---------------------------------------------------------------------------

void parse_meter_sup(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    // Byte 2 gives its low five bits and its top bit, byte 3 is taken whole; they go into the
    // struct's first three members in that order.
    zwif_rec_put(rec, zwmeter_cap_t{static_cast<uint8_t>(cmd[2] & 0x1F), static_cast<uint8_t>(cmd[2] >> 7), cmd[3]});
}

int store_meter_sup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // Kept as one item the size of the whole struct, which replaces the earlier one.
    zwif_data_set(intf, 1, sizeof(zwmeter_cap_t), rec->val);
    return 1;
}

void call_meter_sup(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    // Copied to a local, since the callback takes a non-const pointer.
    zwmeter_cap_t c = zwif_rec_get<zwmeter_cap_t>(rec);
    zwif_rpt_invoke<zwrep_meter_sup_fn>(cb, intf, &c, 1);
}

// As if the interface were of version 3: what an older one does not know
// is taken out before the record is stored (zwif_rpt_sw_prep).
void parse_meter(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwmeter_t m{};
    m.type = cmd[2] & 0x1F;
    m.precision = cmd[3] >> 5;
    // The top bit of byte 2 becomes bit 2 of the scale, so scales run 0 to 7. Example: bytes 0x81
    // and 0x4A give type 1, precision 2, size 2 and scale 1 | 4 = 5.
    m.unit = static_cast<uint8_t>(((cmd[3] >> 3) & 0x03) | ((cmd[2] & 0x80) ? 4 : 0));
    m.size = cmd[3] & 0x07;
    // Unlike the sensor, any size from 0 to 4 passes, as long as the frame holds the value.
    if (m.size > 4 || len < m.size + 4u)
        return;  // refused
    std::memcpy(m.data, cmd + 4, m.size);
    // The rate type is bits 6-5 of byte 2.
    m.rate_type = (cmd[2] >> 5) & 0x03;
    // The delta time and the previous value follow only when they are there.
    const unsigned after = len - 4u - m.size;
    // after counts the bytes past the value; the first two of them are the delta time.
    if (after >= 2) {
        m.delta_time = be16(cmd + 4 + m.size);
        // The previous value is copied only with a nonzero delta and a full value after it;
        // otherwise prv_data stays zero. Example: size 2 and len 10 put the delta at bytes 6-7 and
        // the previous value at 8-9.
        if (m.delta_time != 0 && after - 2 >= m.size)
            std::memcpy(m.prv_data, cmd + 6 + m.size, m.size);
    }
    zwif_rec_put(rec, m);
}

// Looked up by the scale: one key asks for the first entry, two for the
// scale's (the scale as fallback).
constexpr zwif_keyed_t meter_keyed{.sz = sizeof(zwmeter_t),
                                   .key_at = 2,
                                   .key2_at = 0,
                                   .differs = reading_differs<zwmeter_t>,
                                   .first_or_key = true};

// ---------------------------------------------------------------------------
// Color Switch (0x33)
// ---------------------------------------------------------------------------

// Unlike the other lists, an empty one replaces what was known.
int store_color_sup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // The items are one byte each, listed with First 0 by the row's parse_mask_list.
    zwif_data_set(intf, rec->val[0], 1, rec->val + 1);
    return 1;
}

// Target and duration only from a frame long enough to hold both.
void parse_color(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    // A frame of 4 or 5 bytes leaves target and duration at 0.
    zwcolor_t c{cmd[2], cmd[3], 0, 0};
    if (len >= 6) {
        c.target = cmd[4];
        c.dur = cmd[5];
    }
    zwif_rec_put(rec, c);
}

// Each entry is a whole zwcolor_t keyed by byte 0, with its value at byte 1.
constexpr zwif_keyed_t color_keyed{.sz = sizeof(zwcolor_t), .key_at = 0, .val_at = 1};

// ---------------------------------------------------------------------------
// Pulse Meter (0x35), Meter Table Monitor (0x3D)
// ---------------------------------------------------------------------------

void parse_pulse(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    // A big-endian 32-bit count from bytes 2 to 5, which the row's minimum length of 6 covers.
    // Bytes 00 00 01 2C give 300.
    const uint32_t cnt = static_cast<uint32_t>(cmd[2]) << 24 | static_cast<uint32_t>(cmd[3]) << 16 |
                         static_cast<uint32_t>(cmd[4]) << 8 | cmd[5];
    zwif_rec_put(rec, cnt);
}

// Caches nothing; it only sets the time that is passed on.
int store_none(zwif_p, const zwif_rpt_rec_t *, time_t now, time_t *ts)
{
    *ts = now;
    return 1;
}

void call_pulse(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    // The count alone is passed; this callback gets no time.
    zwif_rpt_invoke<zwrep_pulsemeter_fn>(cb, intf, zwif_rec_get<uint32_t>(rec));
}

// Capped one byte short of the buffer. With the zeroed records below, the byte after the longest
// text stays 0.
inline constexpr uint8_t meter_tbl_text_max = ZW_METER_TBL_TEXT_SZ - 1;

// A text of b2 & 0x1F bytes from b3, cut to the frame and to 32 bytes.
constexpr zwif_list_t meter_tbl_text{.at = 3, .cap = meter_tbl_text_max, .cnt_at = 2, .cnt_mask = 0x1F};

// Marks the identifier as valid; the administration text stays empty.
void parse_meter_tbl_id(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwmeter_tbl_t t{};
    t.flags = ZW_METER_TBL_ID_VALID;
    zwif_list_copy(cmd, len, meter_tbl_text, t.id);
    zwif_rec_put(rec, t);
}

// flags stays 0 and the identifier stays empty; only the administration text is filled.
void parse_meter_tbl_admin(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    zwmeter_tbl_t t{};
    zwif_list_copy(cmd, len, meter_tbl_text, t.admin);
    zwif_rec_put(rec, t);
}

// The interface's own work record holds the identity between the two
// reports (each meter apart from the others).
zwmeter_tbl_t *meter_tbl_work(zwif_p intf)
{
    // Allocated zeroed on first use and reused afterwards. If calloc fails, both stores skip the
    // copy but still return 1.
    if (intf->tmp_data == nullptr)
        intf->tmp_data = std::calloc(1, sizeof(zwmeter_tbl_t));
    return static_cast<zwmeter_tbl_t *>(intf->tmp_data);
}

// Keeps the identifier only in the work record; the interface's data block is not touched.
int store_meter_tbl_id(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    if (zwmeter_tbl_t *w = meter_tbl_work(intf))
        *w = zwif_rec_get<zwmeter_tbl_t>(rec);
    return 1;
}

// Writes this record into the work record and also makes it the interface's single data item.
int store_meter_tbl_admin(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    if (zwmeter_tbl_t *w = meter_tbl_work(intf))
        *w = zwif_rec_get<zwmeter_tbl_t>(rec);
    zwif_data_set(intf, 1, sizeof(zwmeter_tbl_t), rec->val);
    return 1;
}

// The identifier report only leads to the administration number's Get.
void call_none(zwif_rpt_fn, zwif_desc_t *, const zwif_rpt_rec_t *, time_t) {}

void call_meter_tbl(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    // Copied to a local, since the callback takes a non-const pointer.
    zwmeter_tbl_t t = zwif_rec_get<zwmeter_tbl_t>(rec);
    zwif_rpt_invoke<zwrep_meter_tbl_fn>(cb, intf, &t, 1);
}

// ---------------------------------------------------------------------------
// Barrier Operator (0x66): the barrier's state under subsystem 0
// ---------------------------------------------------------------------------

void parse_barrier(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec) { zwif_rec_put(rec, barrier_rec_t{0, cmd[2]}); }
// The subsystem is byte 2 and its state byte 3, within the row's minimum length of 4.
void parse_barrier_sig(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    zwif_rec_put(rec, barrier_rec_t{cmd[2], cmd[3]});
}

// Barrier state and signals share one keyed cache of two-byte {subsystem, state} entries;
// subsystem 0 belongs to the state.
constexpr zwif_keyed_t barrier_keyed{.sz = 2, .key_at = 0, .val_at = 1};

// v must point to {subsystem, state}, the layout of barrier_rec_t.
int store_barrier_rec(zwif_p intf, const uint8_t *v, time_t now) { return zwif_cache_keyed_put(intf, barrier_keyed, v, now); }

int store_barrier(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    return store_barrier_rec(intf, rec->val, now);
}

// A signal report that names subsystem 0 says nothing about a subsystem.
int store_barrier_sig(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // Returns 0 and caches nothing, so the key-0 entry is only ever written by a state report.
    if (rec->val[0] == 0)
        return 0;
    return store_barrier_rec(intf, rec->val, now);
}

// The keys are ignored; only the subsystem-0 entry is looked for. b starts zeroed, so a miss gives
// state 0.
time_t cached_barrier(zwif_p intf, uint8_t, const uint16_t *, zwif_rpt_rec_t *rec)
{
    barrier_rec_t b{};
    const time_t ts =
        zwif_cache_keyed_find(intf, 2, [](const uint8_t *e) { return e[0] == 0; }, reinterpret_cast<uint8_t *>(&b));
    zwif_rec_put(rec, barrier_rec_t{0, b.state});
    return ts;
}

// Needs at least one key. Subsystem-0 entries never match, so the barrier's state is never
// returned as a signal.
time_t cached_barrier_sig(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec)
{
    barrier_rec_t b{};
    time_t ts = 0;
    if (cnt >= 1) {
        ts = zwif_cache_keyed_find(intf, 2, [&](const uint8_t *e) { return e[0] == keys[0] && e[0] != 0; },
                        reinterpret_cast<uint8_t *>(&b));
        // On a miss the record names the asked subsystem, with state 0. With no keys at all,
        // everything is 0.
        if (ts == 0)
            b.subsys = static_cast<uint8_t>(keys[0]);
    }
    zwif_rec_put(rec, b);
    return ts;
}

void call_barrier(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    // Only the state and the time are passed; the subsystem is always 0 here.
    zwif_rpt_invoke<zwrep_ts_fn>(cb, intf, zwif_rec_get<barrier_rec_t>(rec).state, ts);
}

void call_barrier_sig(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    const barrier_rec_t b = zwif_rec_get<barrier_rec_t>(rec);
    zwif_rpt_invoke<zwrep_barrier_notif_fn>(cb, intf, b.subsys, b.state, ts);
}

// ---------------------------------------------------------------------------
// Sensor Alarm (0x9C)
// ---------------------------------------------------------------------------

void parse_salrm(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    // Bytes 2, 3 and 4, then a big-endian 16-bit value from bytes 5 and 6; the row's minimum
    // length is 7.
    zwif_rec_put(rec, zwsalrm_t{cmd[2], cmd[3], cmd[4], be16(cmd + 5)});
}

// Keys: one (the first entry), or the type and the fallback type.
constexpr zwif_keyed_t salrm_keyed{.sz = sizeof(zwsalrm_t), .key_at = 1, .val_at = 2, .first_or_key = true};

// ---------------------------------------------------------------------------
// Notification (0x71)
// ---------------------------------------------------------------------------

void parse_alrm(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    // The zwalrm_t is laid over rec's value bytes. Fields are filled in stages by frame length: 4
    // or 5 bytes give only type and level, 6 add the extended info, 8 the notification type and
    // event, 9 the sequence flag and parameter count.
    zwalrm_t *a = alrm_of(rec);
    a->type = cmd[2];
    a->level = cmd[3];
    if (len >= 6) {
        a->ex_info = 1;
        a->ex_zensr_nodeid = cmd[4];
        a->ex_status = cmd[5];
    }
    if (len >= 8) {
        a->ex_type = cmd[6];
        a->ex_event = cmd[7];
    }
    if (len >= 9) {
        a->ex_has_sequence = cmd[8] >> 7;
        const uint8_t p = cmd[8] & 0x1F;
        // The parameter count is the low five bits of byte 8. Parameters that run past the frame
        // stop parsing before rec->len is set.
        if (p != 0) {
            if (len < p + 9u)
                return;  // refused: parameters beyond the frame
            zwif_alrm_param_parse(cmd + 9, p, a);
        }
        // The sequence number is the byte after the parameters; if the frame ends first, the flag
        // is cleared. Example: len 12 with byte 8 = 0x82 puts the parameters at 9-10 and the
        // sequence number at 11.
        if (a->ex_has_sequence) {
            if (len > 9u + p)
                a->ex_sequence_no = cmd[9 + p];
            else
                a->ex_has_sequence = 0;
        }
    }
    // alrm_size gives the record's length, including any stored parameters.
    rec->len = static_cast<uint8_t>(alrm_size(a));
}


// Keys: alarm type (0xFFFF any), notification type, event, as many as were
// given before the last three (the fallback).
time_t cached_alrm(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec)
{
    // len 0 means no record; call_alrm then passes null.
    rec->len = 0;
    // Only the keys before the last three are search keys, and at most three of them are compared.
    // Example: cnt 5 searches by alarm type and notification type, with the last three keys as the
    // fallback.
    const uint8_t nkeys = cnt > 3 ? cnt - 3 : 0;
    // Searches only the slot-list form of the cache, the one store_alrm builds; any other form
    // goes straight to the fallback.
    if (intf != nullptr && intf->cch_kind == 1 && intf->cch_data != nullptr && nkeys != 0) {
        const auto *slots = static_cast<const zwif_cch_slot_t *>(intf->cch_data);
        for (uint8_t i = 0; i < intf->cch_ele_cnt; ++i) {
            const auto *b = static_cast<const uint8_t *>(slots[i].buf);
            // Empty slots, and slots too short for a zwalrm_t, are skipped.
            if (b == nullptr || slots[i].len < ZWIF_CACHE_TIME_SZ + sizeof(zwalrm_t))
                continue;
            const auto *c = reinterpret_cast<const zwalrm_t *>(b + ZWIF_CACHE_TIME_SZ);
            const uint16_t have[3] = {c->type, c->ex_type, c->ex_event};
            bool match = true;
            for (uint8_t k = 0; k < nkeys && k < 3 && match; ++k)
                match = (k == 0 && keys[0] == 0xFFFF) || keys[k] == have[k];
            if (match) {
                // The copy is capped at ZWIF_RPT_REC_MAX, and rec->len is the copied length.
                const size_t n = std::min<size_t>(slots[i].len - ZWIF_CACHE_TIME_SZ, ZWIF_RPT_REC_MAX);
                std::memcpy(rec->val, b + ZWIF_CACHE_TIME_SZ, n);
                rec->len = static_cast<uint8_t>(n);
                return ent_time(b);
            }
        }
    }
    // A miss with three keys builds a record from them and returns time 0. With fewer than three,
    // rec->len stays 0.
    if (cnt >= 3) {
        zwalrm_t *a = alrm_of(rec);
        a->ex_info = 1;
        a->type = static_cast<uint8_t>(keys[cnt - 3]);
        a->ex_type = static_cast<uint8_t>(keys[cnt - 2]);
        a->ex_event = static_cast<uint8_t>(keys[cnt - 1]);
        rec->len = sizeof(zwalrm_t);
    }
    return 0;
}


// {version-1 flag, count, types}.
void parse_alrm_sup(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    // When zwif_list_whole rejects the frame against alrm_type_mask, rec is left unwritten.
    if (!zwif_list_whole(cmd, len, alrm_type_mask))
        return;  // refused
    rec->val[0] = cmd[2] >> 7;
    // Bit i stands for type i, because First is 0. The items start at val + 2, after the flag and
    // the count.
    rec->val[1] = zwif_mask_to_list(cmd + 3, zwif_list_cnt(cmd, len, alrm_type_mask), type_bits_max, 0, rec->val + 2);
    rec->len = static_cast<uint8_t>(2 + rec->val[1]);
}

// The block holds one item per type; a type that stays keeps its events.
int store_alrm_sup(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // Item 0 of the block is a header: its type holds the version-1 flag and its mask_len the
    // number of types. Items 1 to cnt are the types.
    const uint8_t cnt = rec->val[1];
    std::vector<zwif_alrm_sup_ent_t> block(cnt + 1u, zwif_alrm_sup_ent_t{});
    block[0].type = rec->val[0];
    block[0].mask_len = cnt;
    const auto *old = static_cast<const zwif_alrm_sup_ent_t *>(intf->data);
    const uint8_t old_cnt =
        (old != nullptr && intf->data_cnt != 0 && intf->data_item_sz == ZWIF_ALRM_SUP_ITEM_SZ) ? intf->data_cnt : 0;
    for (uint8_t i = 0; i < cnt; ++i) {
        block[1 + i].type = rec->val[2 + i];
        // Old items from index 1 onward give a type that stays its stored event mask. Example:
        // type 6 keeps the mask it had; a new type starts zeroed.
        for (uint8_t k = 1; k < old_cnt; ++k)
            if (old[k].type == block[1 + i].type)
                block[1 + i] = old[k];
    }
    // A nonzero result clears data_cnt, so store_alrm_evt then finds no block and keeps nothing.
    if (zwif_data_set(intf, static_cast<uint8_t>(cnt + 1), ZWIF_ALRM_SUP_ITEM_SZ, block.data()) != 0)
        intf->data_cnt = 0;
    return 1;
}

void call_alrm_sup(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    uint8_t types[ZWIF_RPT_REC_MAX];
    // The types are copied to a local, since the callback takes a non-const array; val[0] is
    // passed as the version-1 flag.
    std::memcpy(types, rec->val + 2, rec->val[1]);
    zwif_rpt_invoke<zwrep_alrm_sup_fn>(cb, intf, rec->val[0], rec->val[1], types, 1);
}

void parse_alrm_evt(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    if (!zwif_list_whole(cmd, len, alrm_evt_mask))
        return;  // refused
    alrm_evt_rec_t r{};
    r.type = cmd[2];
    // mask_len is what zwif_list_copy actually copied, which can be less than the frame's count.
    r.mask_len = zwif_list_copy(cmd, len, alrm_evt_mask, r.mask);
    zwif_rec_put(rec, r);
}

// Sets the bit of an event in a mask of at most 10 bytes.
void evt_mask_set(zwif_alrm_sup_ent_t *ent, uint32_t evt)
{
    // Skips DEV_ANY, 254, and events past the bits of ZWIF_ALRM_EVT_MASK_MAX bytes.
    if (evt == DEV_ANY || evt == 254 || evt >= ZWIF_ALRM_EVT_MASK_MAX * 8u)
        return;
    // Example: event 13 sets bit 5 of byte 1.
    ent->mask[evt / 8] |= static_cast<uint8_t>(1u << (evt % 8));
}

// Needs the block from store_alrm_sup. Only the first item of the reported type is updated, and
// header item 0 is skipped.
int store_alrm_evt(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    const alrm_evt_rec_t r = zwif_rec_get<alrm_evt_rec_t>(rec);
    // Without a block of supported-report items, the event report is not kept, but the result is
    // still 1.
    if (intf->data_cnt == 0 || intf->data == nullptr || intf->data_item_sz != ZWIF_ALRM_SUP_ITEM_SZ)
        return 1;
    auto *block = static_cast<zwif_alrm_sup_ent_t *>(intf->data);
    for (uint8_t k = 1; k < intf->data_cnt; ++k) {
        zwif_alrm_sup_ent_t &ent = block[k];
        if (ent.type != r.type)
            continue;
        // The mask is capped at the item's bytes.
        ent.mask_len = std::min<uint8_t>(r.mask_len, ZWIF_ALRM_EVT_MASK_MAX);
        // Clearing first keeps bits from an earlier report out of the new mask.
        std::memset(ent.mask, 0, sizeof ent.mask);
        std::memcpy(ent.mask, r.mask, ent.mask_len);
        // The device record's mapping rules add their events of this type: the events they match
        // and the events they produce.
        if (dev_if_t *d = dev_if_of(intf, DEV_IF_ALARM)) {
            for (const auto &rule : d->alrm) {
                if (rule->match_valid && rule->notif_type == r.type)
                    evt_mask_set(&ent, rule->notif_evt);
                if (rule->result.notif_type == r.type)
                    evt_mask_set(&ent, rule->result.notif_evt);
            }
            // A mapped event beyond what the device said widens the mask.
            for (uint8_t b = ZWIF_ALRM_EVT_MASK_MAX; b > ent.mask_len; --b)
                if (ent.mask[b - 1] != 0) {
                    // mask_len grows to the highest nonzero byte, so events added from the rules
                    // are within the length.
                    ent.mask_len = b;
                    break;
                }
        }
        break;
    }
    return 1;
}

void call_alrm_evt(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t)
{
    const alrm_evt_rec_t r = zwif_rec_get<alrm_evt_rec_t>(rec);
    uint8_t evts[type_bits_max];
    // Events are listed with First 0, up to type_bits_max of them.
    const uint8_t cnt = zwif_mask_to_list(r.mask, r.mask_len, type_bits_max, 0, evts);
    zwif_rpt_invoke<zwrep_alrm_evt_fn>(cb, intf, r.type, cnt, evts, 1);
}

// ---------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------

// Sorted by class, then command.
constexpr zwif_rpt_def_t sw_rows[] = {
    {0x26, 0x03, 3, zwif_rpt_parse_b2, zwif_rpt_store_single, zwif_rpt_cached_single, zwif_rpt_call_single},
    {0x26, 0x07, 4, parse_lvl_sup, store_lvl_sup, nullptr, call_lvl_sup},
    {0x30, 0x03, 3, parse_bsnsr, store_bsnsr, cached_bsnsr, call_bsnsr},
    {0x30, 0x04, 3, parse_mask_list<mask_b2, type_bits_max, 0>, store_list, nullptr, call_list},
    {0x31, 0x02, 3, parse_mask_list<mask_b2, type_bits_max, 1>, store_snsr_sup, nullptr, call_list},
    {0x31, 0x05, 5, parse_snsr, zwif_rpt_store_keyed<snsr_keyed>, cached_snsr, zwif_rpt_call_rec<zwsensor_t, zwrep_sensor_fn>},
    {0x31, 0x06, 4, parse_snsr_unit, store_snsr_unit, nullptr, call_snsr_unit},
    {0x32, 0x02, 5, parse_meter, zwif_rpt_store_keyed<meter_keyed>, zwif_rpt_cached_keyed<meter_keyed>, zwif_rpt_call_rec<zwmeter_t, zwrep_meter_fn>},
    {0x32, 0x04, 4, parse_meter_sup, store_meter_sup, nullptr, call_meter_sup},
    {0x33, 0x02, 3, parse_mask_list<mask_b2, type_bits_max, 0>, store_color_sup, nullptr, call_list},
    {0x33, 0x04, 4, parse_color, zwif_rpt_store_keyed<color_keyed>, zwif_rpt_cached_keyed<color_keyed>, zwif_rpt_call_rec<zwcolor_t, zwrep_color_fn>},
    {0x35, 0x05, 6, parse_pulse, store_none, nullptr, call_pulse},
    {0x3D, 0x02, 3, parse_meter_tbl_admin, store_meter_tbl_admin, nullptr, call_meter_tbl},
    {0x3D, 0x04, 3, parse_meter_tbl_id, store_meter_tbl_id, nullptr, call_none},
    {0x66, 0x03, 3, parse_barrier, store_barrier, cached_barrier, call_barrier},
    {0x66, 0x05, 3, parse_mask_list<mask_b2, subsys_bits_max, 1>, store_list, nullptr, call_list},
    {0x66, 0x08, 4, parse_barrier_sig, store_barrier_sig, cached_barrier_sig, call_barrier_sig},
    {0x71, 0x02, 4, parse_alrm_evt, store_alrm_evt, nullptr, call_alrm_evt},
    {0x71, 0x05, 4, parse_alrm, store_alrm, cached_alrm, call_alrm},
    {0x71, 0x08, 3, parse_alrm_sup, store_alrm_sup, nullptr, call_alrm_sup},
    {0x9C, 0x02, 7, parse_salrm, zwif_rpt_store_keyed<salrm_keyed>, zwif_rpt_cached_keyed<salrm_keyed>, zwif_rpt_call_rec<zwsalrm_t, zwrep_salrm_fn>},
    {0x9C, 0x04, 4, parse_mask_list<mask_counted_b2, type_bits_max, 0>, store_list, nullptr, call_list},
};
// Checked at compile time: a row out of order, or a command listed twice, stops the build. In
// every row the third column is one more than the highest fixed byte its parser reads.
static_assert(zwif_rpt_defs_sorted(sw_rows), "report rows are sorted by class and command, each once");

}  // namespace

// The table and its row count, exported for the dispatcher.
const zwif_rpt_defs_t zwif_rpt_defs_sw{sw_rows, std::size(sw_rows)};

// The pieces the family's other files share.
namespace zwif_rpt_sw {

// Returns null without a node, without a valid device configuration or without its record.
// Otherwise it returns what zwdevcfg_ep_if_get finds for the endpoint and type.
dev_if_t *dev_if_of(zwnode_p node, uint8_t ep_id, uint8_t type)
{
    if (node == nullptr || !node->dev_cfg_valid || node->dev_cfg_rec == nullptr)
        return nullptr;
    auto *rec = static_cast<dev_rec_t *>(node->dev_cfg_rec);
    return static_cast<dev_if_t *>(zwdevcfg_ep_if_get(rec->ep, ep_id, type));
}

// intf must not be null; an interface without an endpoint gives null.
dev_if_t *dev_if_of(zwif_p intf, uint8_t type)
{
    zwep_p ep = intf->ep;
    return ep ? dev_if_of(ep->node, ep->epid, type) : nullptr;
}

// Slot list keyed by (alarm type, notification type, event). 1 always:
// every notification reaches the application.
int store_alrm(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // A version-1 interface keeps every report. Later versions skip reports of notification type 0
    // but still return 1.
    const zwalrm_t *a = alrm_of(rec);
    if (intf->ver != 1 && a->ex_type == 0)
        return 1;
    const size_t sz = alrm_size(a);
    const size_t ent_sz = ZWIF_CACHE_TIME_SZ + sz;
    // A slot's length is one byte: a record that would not fit is not kept.
    if (ent_sz > UINT8_MAX)
        return 1;
    // Frees the slot's old buffer and puts a fresh zeroed one in its place. If the allocation
    // fails, the slot is left with len 0, and both lookups skip it.
    auto put = [&](zwif_cch_slot_t *slot) {
        std::free(slot->buf);
        slot->len = 0;
        slot->buf = std::calloc(1, ent_sz);
        if (slot->buf == nullptr)
            return;
        slot->len = static_cast<uint8_t>(ent_sz);
        ent_write(static_cast<uint8_t *>(slot->buf), rec->val, static_cast<uint8_t>(sz), now);
    };
    // The first notification creates the cache. Only when zwif_cache_init returns 0 is cch_data
    // used as the slot array and slot 0 filled.
    if (intf->cch_data == nullptr) {
        if (zwif_cache_init(intf, static_cast<uint8_t>(sz), 1) == 0)
            put(static_cast<zwif_cch_slot_t *>(intf->cch_data));
        return 1;
    }
    // A cache of another form, or one without slots, is left as it is.
    if (intf->cch_kind != 1 || intf->cch_ele_cnt == 0)
        return 1;
    auto *slots = static_cast<zwif_cch_slot_t *>(intf->cch_data);
    for (uint8_t i = 0; i < intf->cch_ele_cnt; ++i) {
        const auto *b = static_cast<const uint8_t *>(slots[i].buf);
        if (b == nullptr || slots[i].len < ZWIF_CACHE_TIME_SZ + sizeof(zwalrm_t))
            continue;
        const auto *c = reinterpret_cast<const zwalrm_t *>(b + ZWIF_CACHE_TIME_SZ);
        // The same triple of alarm type, notification type and event replaces that slot's record
        // and time.
        if (c->type == a->type && c->ex_type == a->ex_type && c->ex_event == a->ex_event) {
            put(&slots[i]);
            return 1;
        }
    }
    // At 255 slots, a new triple is not kept.
    if (intf->cch_ele_cnt == UINT8_MAX)
        return 1;
    // Grows the slot array by one. If realloc fails, the old array and count stay valid.
    auto *grown = static_cast<zwif_cch_slot_t *>(std::realloc(slots, (intf->cch_ele_cnt + 1) * sizeof *slots));
    if (grown == nullptr)
        return 1;
    intf->cch_data = grown;
    zwif_cch_slot_t *slot = &grown[intf->cch_ele_cnt++];
    *slot = zwif_cch_slot_t{0, nullptr};
    put(slot);
    return 1;
}

void call_alrm(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    // A zeroed, aligned buffer one byte larger than the record, so the callback reads a zwalrm_t
    // from aligned storage. len 0 gives null.
    alignas(8) uint8_t copy[ZWIF_RPT_REC_MAX + 1] = {};
    std::memcpy(copy, rec->val, rec->len);
    zwif_rpt_invoke<zwrep_alrm_fn>(cb, intf, rec->len ? reinterpret_cast<zwalrm_t *>(copy) : nullptr, ts);
}

}  // namespace zwif_rpt_sw
