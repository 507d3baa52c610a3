// Report records, the rows that make them and the interface caches they go
// to, as each family of classes writes its rows: one row per (class, report
// command) tying parse, store, cached read and call together. The dispatcher
// (zwif_rpt.h) finds a row in the families listed in zwif_rpt_tbl.cpp; each
// family file keeps its rows sorted by class, then command.
#pragma once

#include "hcapi/core/zwrec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <utility>

// A parsed report. It never points into the frame, so it outlives it. A row
// keeps either the report's bytes or a trivially copyable record of its own
// in `val` (copied in and out with memcpy).
inline constexpr uint8_t ZWIF_RPT_REC_MAX = 255;
struct zwif_rpt_rec_t {
    uint16_t cls{0};
    uint8_t cmd{0};
    uint8_t len{0};  // bytes used of `val`
    alignas(8) uint8_t val[ZWIF_RPT_REC_MAX]{};
};

// Bytes -> record: 0; ZW_ERR_TOO_SMALL for a frame shorter than its report
// needs; ZW_ERR_RPT_NOT_FOUND for a report without a row; ZW_ERR_VALUE for a
// frame whose own fields rule it out. A refused frame leaves the record as
// it was.
int zwif_rpt_parse(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec);

struct zwif_rpt_def_t {
    uint16_t cls;
    uint8_t cmd;
    uint8_t min_len;  // whole frame, class and command included
    // Bytes -> record; the length was checked against min_len. No side
    // effects: a frame that is short for what it announces is cut to the
    // bytes present. A parse that refuses the frame (a size its class does
    // not allow, parameters announced beyond the frame) leaves `len` at 0.
    void (*parse)(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec);
    // Record -> cache (network mutex held): 1 changed (or not cached), 0 a
    // repeat; *ts the time the callbacks hand on.
    int (*store)(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts);
    // Cache -> record for cached-report delivery: the entry's time, or 0 when
    // nothing is cached (the record then stays zeroed). May be null: the
    // report is never delivered from a cache.
    time_t (*cached)(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec);
    // Record -> callback (no mutex held).
    void (*call)(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts);
    // Optional, for reports that come in several frames, that a layout alone
    // cannot judge, that outgrow `val` or that ask the device for more: after
    // store (network mutex held), a set of ZWIF_RPT_CALL / ZWIF_RPT_FOLLOW;
    // 0 takes the frame without any callback (held for the frames to come,
    // or refused). It may replace the record by a heap whole that `release`
    // frees after the callbacks.
    int (*collect)(zwif_p intf, zwif_rpt_rec_t *rec){nullptr};
    // With ZWIF_RPT_FOLLOW: asks the device for more, after the callbacks
    // and like them without the network mutex.
    void (*follow)(const zwif_desc_t *intf, const zwif_rpt_rec_t *rec){nullptr};
    void (*release)(zwif_rpt_rec_t *rec){nullptr};
};

enum : int {
    ZWIF_RPT_CALL = 0x01,
    ZWIF_RPT_FOLLOW = 0x02,
};

// One family's rows.
struct zwif_rpt_defs_t {
    const zwif_rpt_def_t *rows;
    size_t cnt;
};

// Row tables are sorted by class, then command, each pair once.
template <size_t N>
constexpr bool zwif_rpt_defs_sorted(const zwif_rpt_def_t (&rows)[N])
{
    for (size_t i = 1; i < N; ++i) {
        const uint32_t a = uint32_t(rows[i - 1].cls) << 8 | rows[i - 1].cmd;
        const uint32_t b = uint32_t(rows[i].cls) << 8 | rows[i].cmd;
        if (a >= b)
            return false;
    }
    // (Whether a function pointer is null is no constant expression where
    // null-pointer checks are kept, as sanitizer builds do: rows name their
    // functions.)
    for (const zwif_rpt_def_t &r : rows)
        if (r.min_len < 2)
            return false;
    return true;
}

// The families (each defined in its own file).
extern const zwif_rpt_defs_t zwif_rpt_defs_basic;  // Basic, Binary Switch, Battery
extern const zwif_rpt_defs_t zwif_rpt_defs_sw;     // switches, sensors, meters, notifications
extern const zwif_rpt_defs_t zwif_rpt_defs_ctl;    // thermostats, locks, scenes, user interaction
extern const zwif_rpt_defs_t zwif_rpt_defs_assoc;  // group information, associations, their commands
extern const zwif_rpt_defs_t zwif_rpt_defs_mgmt;   // identification, wake-up, firmware, gateway, security

// The row of a (class, report command), or null.
const zwif_rpt_def_t *zwif_rpt_def_find(uint16_t cls, uint8_t cmd);

// --- shared pieces of rows -------------------------------------------------------

// Cache entries begin with their 64-bit arrival time.
using zwif_cache_time_t = int64_t;
inline constexpr uint8_t ZWIF_CACHE_TIME_SZ = sizeof(zwif_cache_time_t);

// The first entry of a plain cache of `rec_sz`-byte records, or null.
uint8_t *zwif_cache_plain_entry(zwif_p intf, uint8_t rec_sz);

// A plain cache of one entry of `val_sz` bytes after its time, or of parts
// that each begin with a time of their own at offset `at`: writes `len` bytes
// of `val` and the time into the part (creating the cache first). 1 when the
// cache is new or the bytes differ, and 1 without storing when the cache
// cannot be made or has another size; 0 for a repeat.
int zwif_cache_single_put(zwif_p intf, uint8_t val_sz, size_t at, const uint8_t *val, uint8_t len, time_t now);
// Copies `len` bytes of the part at `at` to `out`: the part's time, or 0 with
// `out` untouched when nothing is cached.
time_t zwif_cache_single_get(zwif_p intf, uint8_t val_sz, size_t at, uint8_t *out, uint8_t len);

// A single-value report: the byte after class and command.
void zwif_rpt_parse_b2(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec);
int zwif_rpt_store_single(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts);
time_t zwif_rpt_cached_single(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec);
// Calls a zwrep_ts_fn with the record's first byte.
void zwif_rpt_call_single(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts);

// A text that a device sends after its character presentation byte (0
// ASCII, 1 extended ASCII, 2 UTF-16 big-endian; other values are read as 0)
// as UTF-8 in `out`, always terminated within its `room` bytes. UTF-16
// converts as iconv converts UTF-16BE to UTF-8 (surrogate pairs joined,
// noncharacters kept). Other texts are cut to their longest prefix of whole
// UTF-8 sequences. A text ends at a 0 unit or byte, as a padded field does.
// Output that does not fit is cut before the first character that would not
// fit. The bytes written (without the terminator), or ZW_ERR_VALUE for no
// room, and for UTF-16 that iconv refuses (an unpaired surrogate, an odd
// byte count), which leaves `out` an empty text.
int zwif_txt_to_utf8(uint8_t charset, const uint8_t *text, size_t len, char *out, size_t room);

// A keyed plain cache: one entry of a `sz`-byte record per key, the key
// being `key_len` bytes at `key_at` (and the byte at `key2_at` where there
// is one). A stored record is a change when the byte at `val_at` differs,
// the whole record where there is no such byte, or as `differs` says for
// records whose meaningful part varies. Without `create` a missing cache
// is not made.
inline constexpr uint8_t ZWIF_NO_FIELD = 0xFF;
struct zwif_keyed_t {
    uint8_t sz;
    uint8_t key_at{0};
    uint8_t key_len{1};
    uint8_t key2_at{ZWIF_NO_FIELD};
    uint8_t val_at{ZWIF_NO_FIELD};
    bool (*differs)(const uint8_t *cached, const uint8_t *rec){nullptr};
    bool create{true};
    // Cached reads: with `first_or_key` one parameter asks for the first
    // entry and two for the entry of the first one's key (the last one the
    // key a miss hands back); otherwise the first parameter is the key both
    // ways.
    bool first_or_key{false};
};
// Stores `rec`: 1 when the cache or key is new, the record changed, or
// nothing could be stored (no cache of this size, 255 keys, no memory); 0
// for a repeat. A repeat still renews the entry's time.
int zwif_cache_keyed_put(zwif_p intf, const zwif_keyed_t &k, const uint8_t *rec, time_t now);
// The first entry (in cache order) whose record `match`es, copied to `out`:
// its time, or 0 with `out` untouched.
template <class Match>
time_t zwif_cache_keyed_find(zwif_p intf, uint8_t sz, Match match, uint8_t *out);
// The entry that the parameters of a cached-report get name (see
// `first_or_key`), copied to `out`; on a miss `out` holds the asked key.
// The entry's time, or 0.
time_t zwif_cache_keyed_get(zwif_p intf, const zwif_keyed_t &k, uint8_t cnt, const uint16_t *keys, uint8_t *out);

// The report cache (network mutex held). Kind 0 holds entries of a 64-bit
// time and the value record; kind 1 (slot list) holds one heap buffer per
// slot. 0, or ZW_ERR_MEMORY.
int zwif_cache_init(zwif_p intf, uint8_t size, int slot_list);
// Stores a keyed value record (its first key_len bytes are the key): 1 when
// the key is new or the record differs from the cached one, 0 when it is the
// same, and 1 without storing when there is no cache of this record size,
// the cache is full (255 keys) or memory runs out.
int zwif_cache_upsert(zwif_p intf, const uint8_t *rec, uint8_t rec_sz, uint8_t key_len, time_t now);
// The supported information of an interface: replaces the block, growing the
// buffer when the new block is larger. 0, or ZW_ERR_MEMORY (old block kept).
int zwif_data_set(zwif_p intf, uint8_t cnt, uint8_t item_sz, const void *bytes);

// --- the kinds a row is made of --------------------------------------------------

// Calls a report callback as the shape its row names; a callback registered
// as another shape is not called.
template <class Fn, class... A>
void zwif_rpt_invoke(zwif_rpt_fn cb, A &&...a)
{
    static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
    static_assert(std::is_invocable_v<Fn, A...>, "the arguments fit the callback's shape");
    cb.call<Fn>(std::forward<A>(a)...);
}

// A record in and out of a report record's bytes.
template <class T>
void zwif_rec_put(zwif_rpt_rec_t *rec, const T &v)
{
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= ZWIF_RPT_REC_MAX);
    std::memcpy(rec->val, &v, sizeof v);
    rec->len = sizeof v;
}

template <class T>
T zwif_rec_get(const zwif_rpt_rec_t *rec)
{
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= ZWIF_RPT_REC_MAX);
    T v{};
    std::memcpy(&v, rec->val, sizeof v);
    return v;
}

// A frame that its own fields rule out.
inline void zwif_rec_refuse(zwif_rpt_rec_t *rec) { rec->len = 0; }

// A counted list: items of `item_sz` bytes from frame byte `at`, as many as
// the count at byte `cnt_at` (its bits in `cnt_mask`) announces, or every
// whole item to the end of the frame where the list has no count (byte 0,
// the class, is never one). A frame may announce more than it holds and more
// than a record has room for: what is taken is cut to both.
struct zwif_list_t {
    uint8_t at;
    uint8_t item_sz{1};
    uint16_t cap{ZWIF_RPT_REC_MAX};
    uint8_t cnt_at{0};
    uint8_t cnt_mask{0xFF};
};

// The items the frame announces (all it holds, for a list without count).
inline size_t zwif_list_announced(const uint8_t *cmd, uint16_t len, const zwif_list_t &l)
{
    const size_t held = len > l.at ? (size_t(len) - l.at) / l.item_sz : 0;
    if (l.cnt_at == 0)
        return held;
    return l.cnt_at < len ? size_t(cmd[l.cnt_at] & l.cnt_mask) : 0;
}

// Whether the frame holds every item it announces.
inline bool zwif_list_whole(const uint8_t *cmd, uint16_t len, const zwif_list_t &l)
{
    return len >= l.at && zwif_list_announced(cmd, len, l) * l.item_sz <= size_t(len) - l.at;
}

// The items taken: announced, held by the frame, and within the cap.
inline size_t zwif_list_cnt(const uint8_t *cmd, uint16_t len, const zwif_list_t &l)
{
    const size_t held = len > l.at ? (size_t(len) - l.at) / l.item_sz : 0;
    return std::min<size_t>({zwif_list_announced(cmd, len, l), held, l.cap});
}

// Copies the items taken to `out` (room for `cap` items): their count.
inline uint8_t zwif_list_copy(const uint8_t *cmd, uint16_t len, const zwif_list_t &l, void *out)
{
    static_assert(ZWIF_RPT_REC_MAX <= UINT8_MAX);
    const size_t n = zwif_list_cnt(cmd, len, l);
    std::memcpy(out, cmd + l.at, n * l.item_sz);
    return static_cast<uint8_t>(n);
}

// The same for items of two bytes, big-endian.
inline uint8_t zwif_list_be16(const uint8_t *cmd, uint16_t len, const zwif_list_t &l, uint16_t *out)
{
    const size_t n = zwif_list_cnt(cmd, len, l);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint16_t>(cmd[l.at + l.item_sz * i] << 8 | cmd[l.at + l.item_sz * i + 1]);
    return static_cast<uint8_t>(n);
}

// A bit mask as a list: bit i (bit 0 of the first byte first) lists
// i + first, for i below `limit`; `out` has room for `limit` entries.
inline uint8_t zwif_mask_to_list(const uint8_t *mask, size_t mask_len, unsigned limit, unsigned first, uint8_t *out)
{
    uint8_t cnt = 0;
    const size_t bits = std::min<size_t>(mask_len * 8, limit);
    for (size_t i = 0; i < bits; ++i)
        if (mask[i / 8] & (1u << (i % 8)))
            out[cnt++] = static_cast<uint8_t>(i + first);
    return cnt;
}

template <class Match>
time_t zwif_cache_keyed_find(zwif_p intf, uint8_t sz, Match match, uint8_t *out)
{
    const uint8_t *ents = intf ? zwif_cache_plain_entry(intf, sz) : nullptr;
    if (ents == nullptr)
        return 0;
    const size_t ent_sz = intf->cch_ele_sz;
    for (uint8_t i = 0; i < intf->cch_ele_cnt; ++i) {
        const uint8_t *ent = ents + i * ent_sz;
        if (match(ent + ZWIF_CACHE_TIME_SZ)) {
            zwif_cache_time_t t;
            std::memcpy(&t, ent, sizeof t);
            std::memcpy(out, ent + ZWIF_CACHE_TIME_SZ, sz);
            return static_cast<time_t>(t);
        }
    }
    return 0;
}

// Rows of a keyed report whose record is its cache entry.
template <const zwif_keyed_t &K>
int zwif_rpt_store_keyed(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    return zwif_cache_keyed_put(intf, K, rec->val, now);
}

template <const zwif_keyed_t &K>
time_t zwif_rpt_cached_keyed(zwif_p intf, uint8_t cnt, const uint16_t *keys, zwif_rpt_rec_t *rec)
{
    static_assert(K.sz <= ZWIF_RPT_REC_MAX);
    uint8_t v[K.sz]{};
    const time_t ts = zwif_cache_keyed_get(intf, K, cnt, keys, v);
    std::memcpy(rec->val, v, K.sz);
    rec->len = K.sz;
    return ts;
}

// A report handed to its callback as a record: by pointer, with the time
// where the callback's shape takes one.
template <class Rec, class Fn>
void zwif_rpt_call_rec(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    Rec r = zwif_rec_get<Rec>(rec);
    if constexpr (std::is_invocable_v<Fn, zwif_desc_t *, Rec *, time_t>)
        zwif_rpt_invoke<Fn>(cb, intf, &r, ts);
    else
        zwif_rpt_invoke<Fn>(cb, intf, &r);
}
