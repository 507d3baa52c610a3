// The report dispatcher's pure layers: golden frames through the parse
// table (each in a buffer of exactly its length, so that AddressSanitizer
// proves every bound), and the cache rules on a bare interface record.
#include "hcapi/core/zwif_rpt.h"
#include "hcapi/core/zwif_rpt_def.h"
#include "rpt_bare_net.h"
#include "rpt_golden.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct parse_case {
    const char *name;
    std::vector<uint8_t> frame;
    int rc;
    uint16_t cls;
    uint8_t cmd;
    uint8_t value;
};

const parse_case parse_cases[] = {
    {"basic report",
     {0x20,    // Basic
      0x03,    // Report
      0x63},   // value 99
     0, 0x20, 0x03, 0x63},
    {"basic report v2 takes the current value",
     {0x20,    // Basic
      0x03,    // Report
      0xFF,    // current value: on
      0x00,    // target value
      0x00},   // duration
     0, 0x20, 0x03, 0xFF},
    {"binary switch report",
     {0x25,    // Binary Switch
      0x03,    // Report
      0xFF},   // on
     0, 0x25, 0x03, 0xFF},
    {"binary switch report v2",
     {0x25,    // Binary Switch
      0x03,    // Report
      0x00,    // current value: off
      0xFF,    // target value
      0x05},   // duration 5 s
     0, 0x25, 0x03, 0x00},
    {"battery report",
     {0x80,    // Battery
      0x03,    // Report
      0x5A},   // 90 %
     0, 0x80, 0x03, 0x5A},
    {"battery low warning",
     {0x80,    // Battery
      0x03,    // Report
      0xFF},   // low-battery warning
     0, 0x80, 0x03, 0xFF},
    {"basic report without its value", {0x20, 0x03}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"binary switch report without its value", {0x25, 0x03}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"battery report without its level", {0x80, 0x03}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"class only", {0x25}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"nothing", {}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"an extended class needs three bytes", {0xF1, 0x00}, ZW_ERR_TOO_SMALL, 0, 0, 0},
    {"an extended class has no rows", {0xF1, 0x00, 0x03, 0x01}, ZW_ERR_RPT_NOT_FOUND, 0, 0, 0},
    {"binary switch get is no report", {0x25, 0x02}, ZW_ERR_RPT_NOT_FOUND, 0, 0, 0},
    {"unknown command", {0x80, 0x7F, 0x01}, ZW_ERR_RPT_NOT_FOUND, 0, 0, 0},
};

class Parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(Parse, GoldenFrames)
{
    const parse_case &c = GetParam();
    // Exactly the frame's length on the heap: one byte more is read, ASan says so.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.frame.size() ? c.frame.size() : 1]);
    std::copy(c.frame.begin(), c.frame.end(), buf.get());
    // rec is left uninitialised except for val[0]. The 0xAA sentinel shows whether a refused frame
    // wrote a value anyway.
    zwif_rpt_rec_t rec;
    rec.val[0] = 0xAA;
    // An empty frame goes in as nullptr with length 0, and its row expects ZW_ERR_TOO_SMALL. So
    // the parser must refuse on length before it reads through the pointer.
    ASSERT_EQ(c.rc, zwif_rpt_parse(c.frame.empty() ? nullptr : buf.get(), static_cast<uint16_t>(c.frame.size()),
                                   &rec));
    if (c.rc != 0) {
        EXPECT_EQ(0xAA, rec.val[0]) << "a refused frame leaves the record alone";
        return;
    }
    EXPECT_EQ(c.cls, rec.cls);
    EXPECT_EQ(c.cmd, rec.cmd);
    // Every accepted row yields exactly one value byte. The five-byte v2 frames also keep only
    // their current value, so their target and duration bytes are not stored.
    EXPECT_EQ(1, rec.len);
    EXPECT_EQ(c.value, rec.val[0]);
}

INSTANTIATE_TEST_SUITE_P(Reports, Parse, ::testing::ValuesIn(parse_cases),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_'. For example, "class only" becomes
                             // class_only.
                             std::string n = info.param.name;
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 0x7F.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// The golden frames, which the report fuzz target starts from, hold a frame
// that each row of the dispatcher's table takes: a row added without one
// would leave its parser out of the fuzz run.
TEST(Parse, EveryReportRowHasAGoldenFrameItTakes)
{
    // Holds the (class, command) pairs that the golden frames parse to; duplicate pairs collapse
    // into one.
    std::set<std::pair<uint16_t, uint8_t>> taken;
    for (const std::vector<uint8_t> &f : rpt_golden::frames()) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size()]);
        std::copy(f.begin(), f.end(), buf.get());
        zwif_rpt_rec_t rec;
        const int rc = zwif_rpt_parse(buf.get(), static_cast<uint16_t>(f.size()), &rec);
        // The failure message reads f[0] and f[1], so each golden frame is taken to hold at least
        // two bytes.
        EXPECT_EQ(0, rc) << "golden frame " << std::hex << int(f[0]) << " " << int(f[1]);
        if (rc == 0)
            taken.insert({rec.cls, rec.cmd});
    }
    size_t rows = 0;
    for (const zwif_rpt_defs_t *fam :
         {&zwif_rpt_defs_basic, &zwif_rpt_defs_sw, &zwif_rpt_defs_ctl, &zwif_rpt_defs_assoc, &zwif_rpt_defs_mgmt})
        for (size_t r = 0; r < fam->cnt; ++r, ++rows)
            EXPECT_TRUE(taken.count({fam->rows[r].cls, fam->rows[r].cmd}))
                << "no golden frame for " << std::hex << fam->rows[r].cls << " " << int(fam->rows[r].cmd);
    // Each row's pair is already required to be in taken. Equal counts therefore also mean no
    // golden frame parses to a pair outside these rows, and no two rows share a pair, since a
    // shared pair would leave rows larger than taken.size().
    EXPECT_EQ(rows, taken.size()) << "each golden frame is of a row";
}

// Every prefix and random mutations of each golden frame, in buffers of
// exactly their length, through the dispatcher: AddressSanitizer proves no
// read past a frame; the callbacks check that they run unlocked.
TEST(Dispatch, PrefixesAndMutationsOfGoldenFramesStayInBounds)
{
    rpt_bare::net net;
    // A fixed seed gives the same mutations on every run, so a failure replays exactly.
    std::mt19937 rng(20261210);
    // Each frame is copied into a heap buffer of exactly its length, at least one byte. dispatch
    // is told the true length, so any read past it lands outside the allocation.
    auto run = [&](const std::vector<uint8_t> &f) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[f.size() ? f.size() : 1]);
        std::copy(f.begin(), f.end(), buf.get());
        return net.dispatch(buf.get(), static_cast<uint16_t>(f.size()));
    };
    for (const parse_case &c : parse_cases) {
        // n runs from 0 to the full size inclusive. A three-byte frame gives four prefixes, of
        // lengths 0, 1, 2 and 3.
        for (size_t n = 0; n <= c.frame.size(); ++n) {
            const std::vector<uint8_t> prefix(c.frame.begin(), c.frame.begin() + n);
            const int rc = run(prefix);
            // Only prefixes shorter than two bytes, which carry no command, have their result
            // checked: dispatch must return 0. Longer prefixes are run for bounds alone.
            if (n < 2) {
                EXPECT_EQ(0, rc) << c.name << " prefix " << n;
            }
        }
        // Each table row yields 500 mutants with one to three edits each: overwrite a byte, insert
        // a random byte, or erase one. Results are ignored, because only memory errors count here.
        for (int m = 0; m < 500; ++m) {
            std::vector<uint8_t> f = c.frame;
            const int edits = 1 + int(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                switch (rng() % 3) {
                case 0:
                    if (!f.empty())
                        f[rng() % f.size()] = static_cast<uint8_t>(rng());
                    break;
                // The insert position is rng() % size, so a byte is never appended after the last
                // one. An empty frame takes its insert at position 0.
                case 1: f.insert(f.begin() + (f.empty() ? 0 : rng() % f.size()), static_cast<uint8_t>(rng())); break;
                default:
                    if (!f.empty())
                        f.erase(f.begin() + rng() % f.size());
                }
            }
            run(f);
        }
    }
    const unsigned before = rpt_bare::g_calls;
    const uint8_t full[3] = {0x25, 0x03, 0x42};
    // A complete binary switch report after the sweep must still return 1. It must also raise the
    // counter in rpt_bare by at least one.
    EXPECT_EQ(1, net.dispatch(full, sizeof full));
    EXPECT_GE(rpt_bare::g_calls, before + 1) << "the sweep left the dispatcher working";
}

// A callback is handed back, and called, only as the type it was given as.
namespace cb_kinds {
// Count how often the time-stamped and the byte callbacks have run.
unsigned g_ts = 0, g_byte = 0;
void on_ts(zwif_desc_t *, uint8_t, time_t) { ++g_ts; }
void on_ts_too(zwif_desc_t *, uint8_t, time_t) { ++g_ts; }
void on_byte(zwif_desc_t *, uint8_t) { ++g_byte; }
}  // namespace cb_kinds

TEST(Callbacks, AHeldCallbackComesBackOnlyAsItsOwnType)
{
    using namespace cb_kinds;
    // none is default-constructed, while null_ts holds a null pointer of the time-stamped type.
    // The table shows both count as unset.
    const zwif_cb_t none, null_ts = zwrep_ts_fn{nullptr}, ts = on_ts, ts_too = on_ts_too, byte = on_byte;
    const struct {
        const char *name;
        zwif_cb_t cb;
        bool set;
        zwrep_ts_fn as_ts;
        zwrep_byte_fn as_byte;
    } cases[] = {
        {"nothing", none, false, nullptr, nullptr},
        {"a null function", null_ts, false, nullptr, nullptr},
        {"a value callback", ts, true, on_ts, nullptr},
        {"a byte callback", byte, true, nullptr, on_byte},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // bool(cb) is false for a stored null function just as for an empty holder, and == nullptr
        // agrees with it.
        EXPECT_EQ(c.set, bool(c.cb));
        EXPECT_EQ(!c.set, c.cb == nullptr);
        // as<T>() returns the function only when T is exactly the type it was stored as; any other
        // T gives nullptr.
        EXPECT_EQ(c.as_ts, c.cb.as<zwrep_ts_fn>());
        EXPECT_EQ(c.as_byte, c.cb.as<zwrep_byte_fn>());
        // Same parameters, another result: another type.
        EXPECT_EQ(nullptr, (c.cb.as<int (*)(zwif_desc_t *, uint8_t, time_t)>()));
    }
    // An empty holder and a held null function compare equal.
    EXPECT_TRUE(none == null_ts);
    EXPECT_TRUE(ts == zwif_cb_t(on_ts));
    // Equality compares the function itself, not only its type.
    EXPECT_FALSE(ts == ts_too) << "another function of the same type";

    g_ts = g_byte = 0;
    zwif_desc_t d{};
    // call<T> runs the function and returns true only on an exact type match. A mismatch or an
    // empty holder returns false without calling, which the counters confirm: one time-stamped
    // call, no byte call.
    EXPECT_TRUE(ts.call<zwrep_ts_fn>(&d, uint8_t{1}, time_t{2}));
    EXPECT_FALSE(ts.call<zwrep_byte_fn>(&d, uint8_t{1}));
    EXPECT_FALSE(none.call<zwrep_ts_fn>(&d, uint8_t{1}, time_t{2}));
    EXPECT_EQ(1u, g_ts);
    EXPECT_EQ(0u, g_byte);
}

// A report reaches a callback registered as its own shape; one registered
// as another shape is never called with arguments it does not take.
TEST(Callbacks, AReportSkipsACallbackOfAnotherShape)
{
    using namespace cb_kinds;
    rpt_bare::net net;
    // The descriptor names node 5 and class 0x25 on the bare net, matching the class and command
    // of the frames sent below.
    zwif_desc_t sw{};
    sw.net = rpt_bare::g_net;
    sw.nodeid = 5;
    sw.cls = 0x25;
    // usr is registered with zwif_set_report and sm with zwif_set_sm_report, both for command
    // 0x03. ts and byte are the calls each counter should see after one report.
    const struct {
        const char *name;
        zwif_cb_t usr, sm;
        unsigned ts, byte;
    } cases[] = {
        {"both of the report's shape", on_ts, on_ts_too, 2, 0},
        {"the application's of another shape", on_byte, on_ts, 1, 0},
        {"both of another shape", on_byte, on_byte, 0, 0},
    };
    // Starts at 0x10 so that the pre-increment sends 0x11, 0x12 and 0x13 in the three cases.
    uint8_t value = 0x10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both callbacks are registered anew in each case, before that case's frame is dispatched.
        ASSERT_EQ(0, zwif_set_report(&sw, c.usr, 0x03));
        ASSERT_EQ(0, zwif_set_sm_report(&sw, c.sm, 0x03));
        g_ts = g_byte = 0;
        const uint8_t frame[3] = {0x25, 0x03, ++value};  // a new value each time: no repeat
        EXPECT_EQ(1, net.dispatch(frame, sizeof frame));
        EXPECT_EQ(c.ts, g_ts);
        // The byte counter stays 0 in every case, so a byte callback is never run for this report.
        EXPECT_EQ(c.byte, g_byte);
    }
}

// Lets if_ptr release an interface through zwif_dat_free.
struct if_deleter {
    void operator()(zwif_p i) const { zwif_dat_free(i); }
};
using if_ptr = std::unique_ptr<zwif_t, if_deleter>;

if_ptr bare_if(uint16_t cls)
{
    // EXPECT_NE only records a failure: a null interface is still returned, and callers
    // dereference it.
    if_ptr i(zwif_create(cls, 1, IF_PROPTY_UNSECURE));
    EXPECT_NE(nullptr, i);
    return i;
}

// Reads the 8-byte time at the start of entry n, at offset n * cch_ele_sz. memcpy avoids an
// unaligned int64_t load.
int64_t entry_time(zwif_p i, size_t n)
{
    int64_t t;
    std::memcpy(&t, static_cast<uint8_t *>(i->cch_data) + n * i->cch_ele_sz, sizeof t);
    return t;
}

TEST(Cache, InitMakesOneZeroedEntryOfEitherKind)
{
    if_ptr plain = bare_if(0x31);
    // With record size 8 and kind 0, the one entry takes 16 bytes, all zero. In the upsert test
    // the record starts after an 8-byte time.
    ASSERT_EQ(0, zwif_cache_init(plain.get(), 8, 0));
    EXPECT_EQ(0, plain->cch_kind);
    EXPECT_EQ(1, plain->cch_ele_cnt);
    EXPECT_EQ(16, plain->cch_ele_sz);
    const auto *p = static_cast<const uint8_t *>(plain->cch_data);
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(0, p[b]);

    if_ptr slots = bare_if(0x71);
    // Kind 1 keeps a zwif_cch_slot_t per entry. Its len is 20 for size 12, as the plain entry
    // above was 16 for size 8: 8 more than the size given in both.
    ASSERT_EQ(0, zwif_cache_init(slots.get(), 12, 1));
    EXPECT_EQ(1, slots->cch_kind);
    EXPECT_EQ(1, slots->cch_ele_cnt);
    EXPECT_EQ(sizeof(zwif_cch_slot_t), slots->cch_ele_sz);
    const auto *slot = static_cast<const zwif_cch_slot_t *>(slots->cch_data);
    EXPECT_EQ(20, slot->len);
    ASSERT_NE(nullptr, slot->buf);
}

TEST(Cache, UpsertKeepsOneEntryPerKeyAndTellsWhatChanged)
{
    if_ptr i = bare_if(0x31);
    // Before a cache exists nothing is stored, and the report counts as new.
    const uint8_t a1[2] = {0x01, 0x10};
    // The fourth argument counts the leading record bytes that form the key. With 1, {0x01, 0x10}
    // and {0x01, 0x11} share key 0x01. The result is 1 for a new key or changed value and 0 for a
    // repeat.
    EXPECT_EQ(1, zwif_cache_upsert(i.get(), a1, 2, 1, 100));
    EXPECT_EQ(nullptr, i->cch_data);

    ASSERT_EQ(0, zwif_cache_init(i.get(), 2, 0));
    // The zeroed first entry holds key 0.
    const uint8_t a0[2] = {0x00, 0x00};
    EXPECT_EQ(0, zwif_cache_upsert(i.get(), a0, 2, 1, 101)) << "same key, same value";
    EXPECT_EQ(101, entry_time(i.get(), 0)) << "a repeat still renews the time";
    // Key 0x01 differs from the zeroed entry's key 0, so a second entry is appended.
    EXPECT_EQ(1, zwif_cache_upsert(i.get(), a1, 2, 1, 102)) << "a new key";
    EXPECT_EQ(2, i->cch_ele_cnt);
    EXPECT_EQ(0, zwif_cache_upsert(i.get(), a1, 2, 1, 103));
    const uint8_t a1b[2] = {0x01, 0x11};
    EXPECT_EQ(1, zwif_cache_upsert(i.get(), a1b, 2, 1, 104)) << "a changed value";
    EXPECT_EQ(2, i->cch_ele_cnt);
    EXPECT_EQ(104, entry_time(i.get(), 1));
    // Entry 1 starts at cch_ele_sz. Its 8-byte time is followed by the record, so byte 9 is the
    // record's second byte, now 0x11.
    EXPECT_EQ(0x11, static_cast<uint8_t *>(i->cch_data)[i->cch_ele_sz + 9]);
    // A record of another size is not this cache's.
    const uint8_t other[3] = {0x01, 0x02, 0x03};
    // The three-byte record is refused for size, yet reported as new (1), and no entry is added.
    EXPECT_EQ(1, zwif_cache_upsert(i.get(), other, 3, 1, 105));
    EXPECT_EQ(2, i->cch_ele_cnt);
}

TEST(Cache, CountStopsAt255Keys)
{
    if_ptr i = bare_if(0x32);
    ASSERT_EQ(0, zwif_cache_init(i.get(), 2, 0));
    // Keys 1 to 299 are all distinct as two-byte keys, and with the zeroed key 0 they would make
    // 300 entries. The count stops at 255, yet each call past the cap still returns 1.
    for (unsigned k = 1; k < 300; ++k) {
        const uint8_t rec[2] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
        EXPECT_EQ(1, zwif_cache_upsert(i.get(), rec, 2, 2, k));
    }
    EXPECT_EQ(255, i->cch_ele_cnt) << "the byte count never wraps";
    // The entries kept are the first 255 keys, intact.
    const auto *ents = static_cast<const uint8_t *>(i->cch_data);
    // Byte 8 of each entry is the first record byte, so entry 0 holds key 0 and entry 254 holds
    // key 254.
    EXPECT_EQ(0, ents[8]);
    EXPECT_EQ(254, ents[254 * i->cch_ele_sz + 8]);
    const uint8_t old[2] = {0x05, 0x00};
    // Key 5 sits in entry 5 with the same value, so the call returns 0 even at the cap.
    EXPECT_EQ(0, zwif_cache_upsert(i.get(), old, 2, 2, 1000)) << "known keys still update";
}

// A keyed cache made by its first report, then read by the parameters of a
// cached-report get under both lookup rules.
TEST(Cache, KeyedStoreAndTheTwoLookupRules)
{
    // {key, value, other}: a change of `other` alone is no change.
    constexpr zwif_keyed_t by_key{.sz = 3, .key_at = 0, .val_at = 1};
    // Records are three bytes, with the key at byte 0 and the value at byte 1. Byte 2 is not
    // compared, so a_other below counts as no change.
    constexpr zwif_keyed_t first_or_key{.sz = 3, .key_at = 0, .val_at = 1, .first_or_key = true};
    if_ptr i = bare_if(0x30);
    const uint8_t a[3] = {0x07, 0x10, 0x01};
    const uint8_t b[3] = {0x09, 0x20, 0x02};
    EXPECT_EQ(1, zwif_cache_keyed_put(i.get(), by_key, a, 100)) << "the cache is made";
    ASSERT_NE(nullptr, i->cch_data);
    EXPECT_EQ(1, zwif_cache_keyed_put(i.get(), by_key, b, 101)) << "a new key";
    const uint8_t a_other[3] = {0x07, 0x10, 0x05};
    EXPECT_EQ(0, zwif_cache_keyed_put(i.get(), by_key, a_other, 102)) << "only a byte that does not count";
    const uint8_t a_val[3] = {0x07, 0x11, 0x05};
    EXPECT_EQ(1, zwif_cache_keyed_put(i.get(), by_key, a_val, 103));
    EXPECT_EQ(2, i->cch_ele_cnt);
    const uint8_t wrong_sz[2] = {0x07, 0x11};
    // The spec's size 2 does not match this cache's 3, so the put returns 1 and nothing is added.
    EXPECT_EQ(1, zwif_cache_keyed_put(i.get(), zwif_keyed_t{.sz = 2}, wrong_sz, 104))
        << "a record of another size is not stored";
    EXPECT_EQ(2, i->cch_ele_cnt);

    struct lookup_case {
        const char *name;
        const zwif_keyed_t &k;
        std::vector<uint16_t> keys;
        time_t ts;
        // After the puts the cache holds key 0x07 with value 0x11 at time 103, then key 0x09 with
        // value 0x20 at time 101.
        uint8_t key, val;  // what the record holds after the lookup
    };
    const lookup_case cases[] = {
        {"no parameters: nothing", by_key, {}, 0, 0xEE, 0xEE},
        {"one key: its entry", by_key, {0x09}, 101, 0x09, 0x20},
        {"one key not cached: the key alone", by_key, {0x33}, 0, 0x33, 0xEE},
        {"two keys: the first is the key", by_key, {0x07, 0x09}, 103, 0x07, 0x11},
        {"one parameter: the first entry", first_or_key, {0x09}, 103, 0x07, 0x11},
        {"two parameters: the first one's entry", first_or_key, {0x09, 0x44}, 101, 0x09, 0x20},
        {"two parameters, a miss: the last is handed back", first_or_key, {0x33, 0x44}, 0, 0x44, 0xEE},
        {"three parameters: no lookup, the last back", first_or_key, {0x07, 0x00, 0x45}, 0, 0x45, 0xEE},
    };
    for (const lookup_case &c : cases) {
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};
        // The return is the found entry's time, or 0 for none. Under first_or_key one parameter
        // reads entry 0 whatever it says, and two parameters look up the first. On a miss, or with
        // three parameters, the last parameter lands in the key byte.
        EXPECT_EQ(c.ts, zwif_cache_keyed_get(i.get(), c.k, static_cast<uint8_t>(c.keys.size()), c.keys.data(), out))
            << c.name;
        EXPECT_EQ(c.key, out[0]) << c.name;
        EXPECT_EQ(c.val, out[1]) << c.name;
    }
}

// Counted lists: what a frame announces, holds and a record has room for.
// Each frame sits in a buffer of exactly its length.
TEST(ListKind, TakesWhatTheFrameHoldsWithinItsCountAndCap)
{
    // counted reads its count from byte 3 masked by 0x1F, with items from byte 4, up to 4 of them.
    // to_end has no count byte and takes items from byte 3 to the frame's end. pairs reads
    // two-byte items from byte 3, counted by byte 2.
    constexpr zwif_list_t counted{.at = 4, .cap = 4, .cnt_at = 3, .cnt_mask = 0x1F};
    constexpr zwif_list_t to_end{.at = 3, .cap = 3};
    constexpr zwif_list_t pairs{.at = 3, .item_sz = 2, .cap = 8, .cnt_at = 2};
    struct list_case {
        const char *name;
        const zwif_list_t &l;
        std::vector<uint8_t> frame;
        size_t announced;
        bool whole;
        std::vector<uint8_t> taken;
    };
    // announced is the count the frame states. whole says whether the frame holds all announced
    // items, whatever the cap, so six announced and six present is whole even though only 4 are
    // taken. In the mask case 0xE1 & 0x1F gives 1.
    const list_case cases[] = {
        {"count and items agree", counted, {0x59, 0x02, 0x01, 0x02, 0xA1, 0xA2}, 2, true, {0xA1, 0xA2}},
        {"count beyond the frame: cut to it", counted, {0x59, 0x02, 0x01, 0x05, 0xA1, 0xA2}, 5, false, {0xA1, 0xA2}},
        {"count beyond the cap: cut to it", counted, {0x59, 0x02, 0x01, 0x06, 1, 2, 3, 4, 5, 6}, 6, true, {1, 2, 3, 4}},
        {"bits beyond the mask are no count", counted, {0x59, 0x02, 0x01, 0xE1, 0xA1, 0xA2}, 1, true, {0xA1}},
        {"count byte missing", counted, {0x59, 0x02, 0x01}, 0, false, {}},
        {"count but no items", counted, {0x59, 0x02, 0x01, 0x00}, 0, true, {}},
        {"to the end", to_end, {0x72, 0x05, 0x00, 0x41, 0x42}, 2, true, {0x41, 0x42}},
        {"to the end, cut to the cap", to_end, {0x72, 0x05, 0x00, 1, 2, 3, 4, 5}, 5, true, {1, 2, 3}},
        {"to the end of a frame shorter than the start", to_end, {0x72, 0x05}, 0, false, {}},
        {"two-byte items", pairs, {0x86, 0x12, 0x02, 0x01, 0x02, 0x03, 0x04}, 2, true, {1, 2, 3, 4}},
        {"a half item is not taken", pairs, {0x86, 0x12, 0x02, 0x01, 0x02, 0x03}, 2, false, {1, 2}},
    };
    for (const list_case &c : cases) {
        const size_t len = c.frame.size();
        std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
        std::memcpy(frame.get(), c.frame.data(), len);
        const auto n16 = static_cast<uint16_t>(len);
        EXPECT_EQ(c.announced, zwif_list_announced(frame.get(), n16, c.l)) << c.name;
        EXPECT_EQ(c.whole, zwif_list_whole(frame.get(), n16, c.l)) << c.name;
        // out starts as cap items of 0xEE and is cut to the returned count, so any byte written
        // past the count would not show here.
        std::vector<uint8_t> out(size_t(c.l.cap) * c.l.item_sz, 0xEE);
        const uint8_t cnt = zwif_list_copy(frame.get(), n16, c.l, out.data());
        out.resize(size_t(cnt) * c.l.item_sz);
        EXPECT_EQ(c.taken, out) << c.name;
        // For two-byte items, be16 must return the same count, each pair read high byte first: {1,
        // 2, 3, 4} gives 0x0102 and 0x0304.
        if (c.l.item_sz == 2) {
            uint16_t be[8];
            ASSERT_EQ(cnt, zwif_list_be16(frame.get(), n16, c.l, be)) << c.name;
            for (uint8_t k = 0; k < cnt; ++k)
                EXPECT_EQ(c.taken[2 * k] << 8 | c.taken[2 * k + 1], be[k]) << c.name;
        }
    }
}

TEST(Cache, SupportedBlockGrowsBeforeItIsWritten)
{
    if_ptr i = bare_if(0x30);
    const uint8_t small[2] = {1, 2};
    // zwif_data_set takes a count, an item size and the bytes. Here that is 2 items of 1 byte,
    // then 10 items of 4 bytes, which is 40 bytes.
    ASSERT_EQ(0, zwif_data_set(i.get(), 2, 1, small));
    const uint8_t big[40] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    // ASan sees a write past a 2-byte buffer if the block is not grown first.
    ASSERT_EQ(0, zwif_data_set(i.get(), 10, 4, big));
    EXPECT_EQ(10, i->data_cnt);
    EXPECT_EQ(4, i->data_item_sz);
    // All 40 bytes are compared, so the grown block must hold the whole copy.
    EXPECT_EQ(0, std::memcmp(i->data, big, sizeof big));
    // Going back to 1 item of 2 bytes replaces the block's leading bytes with the small record.
    ASSERT_EQ(0, zwif_data_set(i.get(), 1, 2, small));
    EXPECT_EQ(0, std::memcmp(i->data, small, sizeof small));
}

}  // namespace
