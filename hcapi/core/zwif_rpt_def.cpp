/*
 * Holds the Basic family's report rows and the helpers other rows share: single-value and keyed
 * caches on an interface, text conversion to UTF-8, and the interface's supported-information
 * block. A kind-0 cache is one heap block of entries, each an 8-byte arrival time followed by a
 * fixed-size record. zwif_cache_plain_entry is the gate every cache reader and writer passes, so a
 * cache of another kind or entry size reads as absent. Put functions return 1 for a change, or
 * when nothing could be stored, and 0 for a repeat; get functions return the stored time, or 0 for
 * a miss.
 */
#include "hcapi/core/zwif_rpt_def.h"

#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/zip/zip_utf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Cache counts are bytes.
constexpr uint8_t cache_ele_max = 255;

// Sorted by class, then command.
constexpr zwif_rpt_def_t basic_rows[] = {
    {0x20, 0x03, 3, zwif_rpt_parse_b2, zwif_rpt_store_single, zwif_rpt_cached_single, zwif_rpt_call_single},  // Basic Report
    {0x25, 0x03, 3, zwif_rpt_parse_b2, zwif_rpt_store_single, zwif_rpt_cached_single, zwif_rpt_call_single},  // Binary Switch Report
    {0x80, 0x03, 3, zwif_rpt_parse_b2, zwif_rpt_store_single, zwif_rpt_cached_single, zwif_rpt_call_single},  // Battery Report
};
static_assert(zwif_rpt_defs_sorted(basic_rows), "report rows are sorted by class and command, each once");

}  // namespace

const zwif_rpt_defs_t zwif_rpt_defs_basic{basic_rows, std::size(basic_rows)};

uint8_t *zwif_cache_plain_entry(zwif_p intf, uint8_t rec_sz)
{
    // Each entry must be exactly time plus rec_sz bytes (9 for a one-byte value), so a cache made
    // for another record size is never misread.
    if (intf->cch_data == nullptr || intf->cch_kind != 0 || intf->cch_ele_cnt == 0 ||
        intf->cch_ele_sz != ZWIF_CACHE_TIME_SZ + rec_sz)
        return nullptr;
    return static_cast<uint8_t *>(intf->cch_data);
}

void zwif_rpt_parse_b2(const uint8_t *cmd, uint16_t, zwif_rpt_rec_t *rec)
{
    rec->len = 1;
    // No length check here: the row's min_len of 3 is checked before parse runs, so cmd[2] exists.
    rec->val[0] = cmd[2];  // the value follows class and command
}

int zwif_cache_single_put(zwif_p intf, uint8_t val_sz, size_t at, const uint8_t *val, uint8_t len, time_t now)
{
    int changed = 0;
    if (intf->cch_data == nullptr) {
        // A report whose cache could not be created counts as changed.
        if (zwif_cache_init(intf, val_sz, 0) != 0)
            return 1;
        // zwif_cache_init zero-fills the new entry, so without this flag a first report of value 0
        // would match the zero fill and count as a repeat.
        changed = 1;
    }
    uint8_t *ent = zwif_cache_plain_entry(intf, val_sz);
    if (ent == nullptr)
        return 1;
    // The time is written even for a repeat, so the entry always shows the latest arrival. memcpy
    // is used because ent + at need not be 8-byte aligned.
    const zwif_cache_time_t t = now;
    std::memcpy(ent + at, &t, sizeof t);
    uint8_t *part = ent + at + ZWIF_CACHE_TIME_SZ;
    if (std::memcmp(part, val, len) != 0) {
        std::memcpy(part, val, len);
        changed = 1;
    }
    return changed;
}

time_t zwif_cache_single_get(zwif_p intf, uint8_t val_sz, size_t at, uint8_t *out, uint8_t len)
{
    const uint8_t *ent = intf ? zwif_cache_plain_entry(intf, val_sz) : nullptr;
    if (ent == nullptr)
        return 0;
    zwif_cache_time_t t;
    std::memcpy(&t, ent + at, sizeof t);
    std::memcpy(out, ent + at + ZWIF_CACHE_TIME_SZ, len);
    return static_cast<time_t>(t);
}

int zwif_rpt_store_single(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts)
{
    *ts = now;
    // One part at offset 0 of a 9-byte entry. For Battery Report bytes 80 03 64, val[0] is 0x64:
    // the first store returns 1, and an identical second report returns 0 but renews the time.
    return zwif_cache_single_put(intf, 1, 0, rec->val, 1, now);
}

time_t zwif_rpt_cached_single(zwif_p intf, uint8_t, const uint16_t *, zwif_rpt_rec_t *rec)
{
    rec->len = 1;
    // On a miss the value byte is not written, so the record keeps what the caller put there.
    return zwif_cache_single_get(intf, 1, 0, rec->val, 1);
}

void zwif_rpt_call_single(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts)
{
    zwif_rpt_invoke<zwrep_ts_fn>(cb, intf, rec->val[0], ts);
}

namespace {

// Appends the UTF-8 bytes of a scalar value when they and the terminator fit.
bool utf8_put(uint32_t c, char *out, size_t room, size_t *used)
{
    // The byte count follows the code point: U+0041 takes 1, U+00E9 takes 2, U+20AC takes 3 and
    // U+1F600 takes 4.
    const size_t n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // The + 1 keeps room for the terminator that the caller writes after the last character.
    if (*used + n + 1 > room)
        return false;
    auto *p = reinterpret_cast<uint8_t *>(out + *used);
    static constexpr uint8_t lead[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    // Continuation bytes are filled from the last one back, 6 bits each; the lead byte takes what
    // is left. For 0xE9: p[1] = 0xA9, c becomes 3, p[0] = 0xC3.
    for (size_t i = n - 1; i > 0; --i, c >>= 6)
        p[i] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    p[0] = static_cast<uint8_t>(lead[n] | c);
    *used += n;
    return true;
}

int utf16be_to_utf8(const uint8_t *text, size_t len, char *out, size_t room)
{
    auto unit = [text](size_t i) { return static_cast<uint16_t>(text[2 * i] << 8 | text[2 * i + 1]); };
    size_t cnt = 0;
    // cnt counts the units before the first 0 unit, or all whole units when there is none.
    while (cnt < len / 2 && unit(cnt) != 0)
        ++cnt;
    // A byte left over belongs to no unit, unless the text ended before it.
    if (cnt == len / 2 && len % 2 != 0)
        return ZW_ERR_VALUE;
    // iconv refuses the whole text for one bad unit, so check all before
    // writing any.
    for (size_t i = 0; i < cnt; ++i) {
        const uint16_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF)
            return ZW_ERR_VALUE;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed, within cnt, by a low one; a pair cut off by the 0
            // unit or the end is refused.
            if (i + 1 >= cnt || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF)
                return ZW_ERR_VALUE;
            ++i;
        }
    }
    size_t used = 0;
    for (size_t i = 0; i < cnt; ++i) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The check loop guarantees the partner exists. D83D DE00 gives 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00u);
            ++i;
        }
        // Stops at the first character that does not fit, keeping the whole characters before it.
        if (!utf8_put(c, out, room, &used))
            break;
    }
    out[used] = '\0';
    return static_cast<int>(used);
}

}  // namespace

int zwif_txt_to_utf8(uint8_t charset, const uint8_t *text, size_t len, char *out, size_t room)
{
    if (out == nullptr || room == 0)
        return ZW_ERR_VALUE;
    // Every return after this point leaves a terminated text, empty on refusal.
    out[0] = '\0';
    if (text == nullptr)
        len = 0;
    // Only 2 is UTF-16; every other charset value takes the byte path below.
    if (charset == 2)
        return utf16be_to_utf8(text, len, out, room);
    // A 0 byte ends the text, as a 0 unit does. Cutting to the room first
    // keeps out whole a sequence that the room would split.
    if (const void *nul = len != 0 ? std::memchr(text, 0, len) : nullptr)
        len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - text);
    // At most room - 1 bytes are examined, so the terminator written after them always fits.
    const size_t n = util_utf8_valid_len(text, std::min(len, room - 1));
    if (n != 0)
        std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

int zwif_cache_init(zwif_p intf, uint8_t size, int slot_list)
{
    // ent_sz is a byte, so size may be at most 247 (255 minus the 8-byte time).
    if (intf == nullptr || size > UINT8_MAX - ZWIF_CACHE_TIME_SZ)
        return ZW_ERR_VALUE;
    const uint8_t ent_sz = ZWIF_CACHE_TIME_SZ + size;
    if (!slot_list) {
        void *ent = std::calloc(1, ent_sz);
        if (ent == nullptr)
            return ZW_ERR_MEMORY;
        // Fields are set only after allocation succeeds, so a failure leaves the interface as it
        // was.
        intf->cch_kind = 0;
        intf->cch_ele_sz = ent_sz;
        intf->cch_ele_cnt = 1;
        intf->cch_data = ent;
        return 0;
    }
    // In a slot list, cch_data is a slot whose buf holds the entry, and the element size is that
    // of the slot.
    auto *slot = static_cast<zwif_cch_slot_t *>(std::calloc(1, sizeof(zwif_cch_slot_t)));
    if (slot == nullptr)
        return ZW_ERR_MEMORY;
    slot->buf = std::calloc(1, ent_sz);
    if (slot->buf == nullptr) {
        // Frees the slot when its buffer cannot be made, so a failure allocates nothing.
        std::free(slot);
        return ZW_ERR_MEMORY;
    }
    slot->len = ent_sz;
    intf->cch_kind = 1;
    intf->cch_ele_sz = sizeof(zwif_cch_slot_t);
    intf->cch_ele_cnt = 1;
    intf->cch_data = slot;
    return 0;
}

namespace {

bool same_key(const zwif_keyed_t &k, const uint8_t *cached, const uint8_t *rec)
{
    return std::memcmp(cached + k.key_at, rec + k.key_at, k.key_len) == 0 &&
           (k.key2_at == ZWIF_NO_FIELD || cached[k.key2_at] == rec[k.key2_at]);
}

bool differs(const zwif_keyed_t &k, const uint8_t *cached, const uint8_t *rec)
{
    // Precedence: a row's own differs function, then the single value byte, then the whole record.
    if (k.differs != nullptr)
        return k.differs(cached, rec);
    if (k.val_at != ZWIF_NO_FIELD)
        return cached[k.val_at] != rec[k.val_at];
    return std::memcmp(cached, rec, k.sz) != 0;
}

void ent_write(uint8_t *ent, const uint8_t *rec, uint8_t sz, time_t now)
{
    const zwif_cache_time_t t = now;
    std::memcpy(ent, &t, sizeof t);
    std::memcpy(ent + ZWIF_CACHE_TIME_SZ, rec, sz);
}

}  // namespace

int zwif_cache_keyed_put(zwif_p intf, const zwif_keyed_t &k, const uint8_t *rec, time_t now)
{
    if (intf->cch_data == nullptr && k.create) {
        if (zwif_cache_init(intf, k.sz, 0) != 0)
            return 1;
        ent_write(static_cast<uint8_t *>(intf->cch_data), rec, k.sz, now);
        return 1;
    }
    uint8_t *ents = zwif_cache_plain_entry(intf, k.sz);
    if (ents == nullptr)
        return 1;
    const size_t ent_sz = intf->cch_ele_sz;
    for (uint8_t i = 0; i < intf->cch_ele_cnt; ++i) {
        uint8_t *ent = ents + i * ent_sz;
        if (same_key(k, ent + ZWIF_CACHE_TIME_SZ, rec)) {
            // Judged before ent_write replaces the old bytes; a repeat still renews the time.
            const int changed = differs(k, ent + ZWIF_CACHE_TIME_SZ, rec) ? 1 : 0;
            ent_write(ent, rec, k.sz, now);
            return changed;
        }
    }
    // The count is a byte: a 256th key would wrap it and lose them all.
    if (intf->cch_ele_cnt >= cache_ele_max)
        return 1;
    // On failure realloc keeps the old block, so existing entries survive and the call reports 1.
    void *grown = std::realloc(intf->cch_data, (intf->cch_ele_cnt + 1) * ent_sz);
    if (grown == nullptr)
        return 1;
    intf->cch_data = grown;
    // The new entry goes at the end, and the count grows only after it is written.
    ent_write(static_cast<uint8_t *>(grown) + intf->cch_ele_cnt * ent_sz, rec, k.sz, now);
    ++intf->cch_ele_cnt;
    return 1;
}

time_t zwif_cache_keyed_get(zwif_p intf, const zwif_keyed_t &k, uint8_t cnt, const uint16_t *keys, uint8_t *out)
{
    if (cnt == 0)
        return 0;
    time_t ts = 0;
    // With first_or_key, one parameter takes the first entry and two take keys[0]'s entry; a third
    // parameter matches neither branch and gives 0. Without it, keys[0] is the key for any count.
    // For keys {5, 9}, the entry with key 5 is sought, and a miss writes 9 into out.
    if (k.first_or_key && cnt == 1)
        ts = zwif_cache_keyed_find(intf, k.sz, [](const uint8_t *) { return true; }, out);
    else if (!k.first_or_key || cnt == 2)
        ts = zwif_cache_keyed_find(intf, k.sz, [&](const uint8_t *e) { return e[k.key_at] == keys[0]; }, out);
    if (ts == 0)
        out[k.key_at] = static_cast<uint8_t>(k.first_or_key ? keys[cnt - 1] : keys[0]);
    return ts;
}

int zwif_cache_upsert(zwif_p intf, const uint8_t *rec, uint8_t rec_sz, uint8_t key_len, time_t now)
{
    if (intf == nullptr || rec == nullptr || key_len > rec_sz)
        return 1;
    // The key sits at offset 0, and with no val_at any differing byte is a change. With create
    // off, a cache of this record size must already exist.
    const zwif_keyed_t k{.sz = rec_sz, .key_len = key_len, .create = false};
    return zwif_cache_keyed_put(intf, k, rec, now);
}

int zwif_data_set(zwif_p intf, uint8_t cnt, uint8_t item_sz, const void *bytes)
{
    // A null source is accepted only when the block is empty.
    if (intf == nullptr || (bytes == nullptr && cnt != 0 && item_sz != 0))
        return ZW_ERR_VALUE;
    const size_t old_sz = intf->data ? size_t(intf->data_cnt) * intf->data_item_sz : 0;
    const size_t new_sz = size_t(cnt) * item_sz;
    // A buffer is written again only when the new block fits into it.
    if (intf->data == nullptr || new_sz > old_sz) {
        // Sizes at least 1 byte, so an empty block still has a buffer. For example, 1×16 bytes
        // replaced by 1×12 reuses the buffer, while 2×16 grows it.
        void *buf = std::realloc(intf->data, new_sz ? new_sz : 1);
        if (buf == nullptr)
            return ZW_ERR_MEMORY;
        intf->data = buf;
    }
    if (new_sz != 0)
        std::memcpy(intf->data, bytes, new_sz);
    // The counts change only after success, so ZW_ERR_MEMORY leaves the old block and its counts
    // intact.
    intf->data_cnt = cnt;
    intf->data_item_sz = item_sz;
    return 0;
}
