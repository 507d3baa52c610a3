// The scene file's codec: what is written reads back the same, and whatever
// else a disk may hold (cut short, altered, another format) is refused whole.
#include "scene/zwscn_state.h"
#include "scene/zwscn_store.h"
#include "tests/scene/scene_state_form.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zwscn::entry;
using zwscn::store;
using scene_test::first_form;

// Builds an entry from the four fields the scene file carries; the state fields (status, seen and
// the rest) keep their defaults.
entry make_entry(uint8_t type, uint8_t cmd, uint32_t ifd, std::vector<uint8_t> param)
{
    entry e;
    e.type = type;
    e.cmd = cmd;
    e.ifd = ifd;
    e.param = std::move(param);
    return e;
}

// A store covering each case the codec handles: a UTF-8 name, a scene with an empty name and empty
// lists, an empty param, params of 1, 32 and 320 bytes, one security state set while the others
// stay unset, and a security event list left empty between two filled ones.
store sample()
{
    store s;
    s.next_id = 12;
    zwscn::scene a;
    a.id = 3;
    a.name = "Good night \xC3\xA9t\xC3\xA9";
    a.active = 0;
    a.actions = {make_entry(1, 4, zwscn_ifd(2, 0, 0x25), {0x00}), make_entry(1, 4, zwscn_ifd(3, 1, 0x26), {})};
    a.schedules = {{ZWSCN_SCHEDULE_WEEKLY, 0x1F, 7, 0}};
    a.events = {make_entry(2, 2, zwscn_ifd(4, 0, 0x31), std::vector<uint8_t>(32, 0xAB))};
    zwscn::scene b;
    b.id = 11;
    b.name = "";
    s.scenes = {a, b};
    zwscn::security_scene ss;
    ss.id = 5;
    ss.name = "Away";
    ss.is_armed = 1;
    ss.is_alarmed = 1;
    ss.scene_id_at_arm = 3;
    ss.scene_id_at_alarm = 11;
    ss.sms = "+4912345";
    ss.email = "a@b.c";
    ss.utime = 1700000000;
    ss.states[2] = {ZWSCN_STATE_BY_EVENT, 1700000001, true, make_entry(1, 2, zwscn_ifd(6, 0, 0x71),
                                                                        std::vector<uint8_t>(320, 7))};
    // Lists 0 and 2 are filled and list 1 is left empty, so the decoder must keep each list in its
    // own place rather than packing them together.
    ss.events[0] = {make_entry(1, 2, zwscn_ifd(7, 0, 0x62), {1})};
    ss.events[2] = {make_entry(1, 2, zwscn_ifd(6, 0, 0x71), std::vector<uint8_t>(320, 1)),
                    make_entry(2, 4, zwscn_ifd(8, 2, 0x20), {5})};
    s.security_scenes = {ss};
    return s;
}

// Compares only what the scene file stores; status, sutime and the seen fields belong to the state
// file and are not checked here.
void expect_same(const entry &a, const entry &b)
{
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.cmd, b.cmd);
    EXPECT_EQ(a.ifd, b.ifd);
    EXPECT_EQ(a.param, b.param);
}

TEST(scene_store, WhatIsWrittenReadsBackTheSame)
{
    const store s = sample();
    // The sample is written once, and every check below reads back this same buffer.
    const std::vector<uint8_t> bytes = zwscn::store_encode(s);
    store back;
    std::string why;
    // A result of 0 means the store was read in full; on failure `why` holds the decoder's
    // message, which is printed with the assertion.
    ASSERT_EQ(zwscn::store_decode(bytes.data(), bytes.size(), &back, &why), 0) << why;
    EXPECT_EQ(back.next_id, 12u);
    ASSERT_EQ(back.scenes.size(), 2u);
    EXPECT_EQ(back.scenes[0].id, 3u);
    EXPECT_EQ(back.scenes[0].name, s.scenes[0].name);
    EXPECT_EQ(back.scenes[0].active, 0);
    ASSERT_EQ(back.scenes[0].actions.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        expect_same(back.scenes[0].actions[i], s.scenes[0].actions[i]);
    ASSERT_EQ(back.scenes[0].schedules.size(), 1u);
    EXPECT_EQ(back.scenes[0].schedules[0].day, 0x1F);
    EXPECT_EQ(back.scenes[0].schedules[0].hour, 7);
    ASSERT_EQ(back.scenes[0].events.size(), 1u);
    expect_same(back.scenes[0].events[0], s.scenes[0].events[0]);
    // The second scene was saved with no actions, schedules or events, and must still read back
    // with all three empty.
    EXPECT_TRUE(back.scenes[1].actions.empty() && back.scenes[1].schedules.empty() && back.scenes[1].events.empty());

    ASSERT_EQ(back.security_scenes.size(), 1u);
    const zwscn::security_scene &ss = back.security_scenes[0];
    EXPECT_EQ(ss.name, "Away");
    EXPECT_EQ(ss.is_armed, 1);
    EXPECT_EQ(ss.is_alarmed, 1);
    EXPECT_EQ(ss.scene_id_at_arm, 3u);
    EXPECT_EQ(ss.scene_id_at_alarm, 11u);
    EXPECT_EQ(ss.sms, "+4912345");
    EXPECT_EQ(ss.email, "a@b.c");
    EXPECT_EQ(ss.utime, 1700000000u);
    // Only states[2] was set, so states[0] must read back without an event.
    EXPECT_FALSE(ss.states[0].has_event);
    EXPECT_TRUE(ss.states[2].has_event);
    EXPECT_EQ(ss.states[2].type, ZWSCN_STATE_BY_EVENT);
    expect_same(ss.states[2].event, s.security_scenes[0].states[2].event);
    EXPECT_EQ(ss.events[0].size(), 1u);
    EXPECT_TRUE(ss.events[1].empty());
    ASSERT_EQ(ss.events[2].size(), 2u);
    expect_same(ss.events[2][1], s.security_scenes[0].events[2][1]);
}

// Every prefix of a good file, and every one-byte change, is refused, each
// from a buffer of exactly its length.
TEST(scene_store, AFileCutShortOrAlteredIsRefusedWhole)
{
    // Every length from 0 up to one short of the full size is tried, so each cut is a strict
    // prefix and none is the whole file.
    const std::vector<uint8_t> bytes = zwscn::store_encode(sample());
    for (size_t length = 0; length < bytes.size(); length++) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
        store out;
        out.next_id = 77;
        // A null `why` is allowed; only the result is checked here.
        EXPECT_EQ(zwscn::store_decode(cut.data(), cut.size(), &out, nullptr), -1) << length;
        // A refused decode writes nothing into `out`, so the 77 placed there beforehand must still
        // be there.
        EXPECT_EQ(out.next_id, 77u) << "untouched";
    }
    for (size_t at = 0; at < bytes.size(); at++) {
        std::vector<uint8_t> changed = bytes;
        // Flipping one bit (0x40) changes exactly one byte at a time, from the header to the last
        // byte.
        changed[at] ^= 0x40;
        store out;
        // A version changed upwards reads as a later format: refused too,
        // and kept for that build.
        const int refused = at == 4 || at == 5 ? zwscn::store_newer : -1;
        EXPECT_EQ(zwscn::store_decode(changed.data(), changed.size(), &out, nullptr), refused) << at;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    store out;
    std::string why;
    EXPECT_EQ(zwscn::store_decode(longer.data(), longer.size(), &out, &why), -1);
    // One extra byte makes the decoder count the buffer as size - 15 bytes (buffer size less 16),
    // against the size - 16 recorded in the file, so the file has 16 bytes outside the length it
    // records.
    EXPECT_EQ(why, "length " + std::to_string(bytes.size() - 15) + " where " + std::to_string(bytes.size() - 16) +
                       " was written");
}

// A payload whose CRC holds but whose content breaks a rule of the library.
TEST(scene_store, ContentTheLibraryWouldNeverWriteIsRefused)
{
    // Captureless lambdas convert to the plain function pointer `spoil`, so the whole table can be
    // const.
    struct bad_case {
        const char *why;
        void (*spoil)(store &s);
    };
    // Each `why` must equal the decoder's message exactly, not just the result code.
    const bad_case cases[] = {
        {"bad ids", [](store &s) { s.scenes[1].id = s.scenes[0].id; }},
        {"bad ids", [](store &s) { s.scenes[0].id = 0; }},
        {"bad schedule", [](store &s) { s.scenes[0].schedules[0].hour = 24; }},
        {"bad schedule", [](store &s) { s.scenes[0].schedules[0].day = 0; }},
        {"bad schedule", [](store &s) { s.scenes[0].schedules[0].sctype = 2; }},
        {"bad scene", [](store &s) { s.scenes[0].actions.resize(ZWSCN_MAX_ACTIONS + 1); }},
        {"bad scene", [](store &s) { s.scenes[0].name = std::string(ZWSCN_NAME_SIZE, 'x'); }},
        {"bad scene", [](store &s) { s.scenes[0].actions[0].param.resize(ZWSCN_PARAM_MAX + 1); }},
        {"bad scene count", [](store &s) { s.scenes.resize(ZWSCN_MAX_SCENES + 1); }},
        {"bad security scene", [](store &s) { s.security_scenes[0].name[1] = '\0'; }},
        {"bad security scene", [](store &s) { s.security_scenes[0].events[1].resize(ZWSCN_MAX_SECURITY_EVENTS + 1); }},
    };
    for (const bad_case &c : cases) {
        store s = sample();
        c.spoil(s);
        // The encoder writes even a spoiled store with a valid CRC, so only the content checks in
        // the decoder can refuse it.
        const std::vector<uint8_t> bytes = zwscn::store_encode(s);
        store out;
        std::string why;
        EXPECT_EQ(zwscn::store_decode(bytes.data(), bytes.size(), &out, &why), -1) << c.why;
        EXPECT_EQ(why, c.why);
    }
    // A version before the first is damage; a later one is a file this
    // build cannot read but must not take for damage.
    const struct {
        uint8_t version;
        int result;
        const char *why;
    } versions[] = {
        {0, -1, "unknown format version 0"},
        {2, zwscn::store_newer, "format version 2, newer than 1"},
    };
    for (const auto &v : versions) {
        std::vector<uint8_t> other = zwscn::store_encode(sample());
        // Only byte 4 changes and no checksum is recomputed, so these two messages show that the
        // version is judged ahead of the checksum.
        other[4] = v.version;
        store out;
        std::string why;
        EXPECT_EQ(zwscn::store_decode(other.data(), other.size(), &out, &why), v.result) << v.why;
        EXPECT_EQ(why, v.why);
    }
}

TEST(scene_store, Crc32IsZlibs)
{
    const char *text = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789", the same value zlib's crc32
    // gives.
    EXPECT_EQ(zwscn::crc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
}

// Texts cut to their field end before a character that lost some bytes.
TEST(scene_store, TextsAreCutOnCharacterBoundaries)
{
    // `size` is the size of the field including its terminator, so at most size - 1 bytes are
    // kept; for example "abcdefgh" in 4 keeps "abc".
    struct cut_case {
        std::string text;
        size_t size;
        std::string kept;
    };
    const std::string e_acute = "\xC3\xA9";      // 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 4 bytes
    // Worked example: "a" + euro in 4 allows 3 bytes, which is "a" plus 2 of the euro's 3 bytes,
    // so the partial character is dropped and only "a" is kept; with 5, all 4 bytes fit.
    const cut_case cases[] = {
        {"abc", 8, "abc"},
        {"abcdefgh", 4, "abc"},
        {"ab" + e_acute, 4, "ab"},
        {"a" + e_acute + "x", 4, "a" + e_acute},
        {"a" + euro, 4, "a"},
        {"a" + euro, 5, "a" + euro},
        {"ab" + euro, 4, "ab"},
        {clef + clef, 6, clef},
        {clef, 4, ""},
        {"", 1, ""},
    };
    for (const cut_case &c : cases) {
        // text_cut reads a NUL-terminated string, so the text is copied and given a terminator.
        std::vector<char> field(c.text.begin(), c.text.end());
        field.push_back('\0');
        EXPECT_EQ(zwscn::text_cut(field.data(), c.size), c.kept) << c.text << " in " << c.size;
    }
    // 400 two-byte characters in the name field keep 150 whole ones.
    std::string name;
    for (int i = 0; i < 400; i++)
        name += e_acute;
    // 800 bytes of two-byte characters; the test expects ZWSCN_NAME_SIZE to hold 150 of them (300
    // bytes) but not 151.
    EXPECT_EQ(zwscn::text_cut(name.c_str(), ZWSCN_NAME_SIZE), name.substr(0, 300));
}

// ---------------------------------------------------------------------------
// The state file beside it
// ---------------------------------------------------------------------------

// The sample with a state its event took from a report.
store with_state()
{
    // Fills the fields of one event that only the state file carries, so that their reading back
    // shows the state file was applied.
    store s = sample();
    entry &e = s.scenes[0].events[0];
    e.status = ZWSCN_EV_MATCH;
    e.sutime = 1700000100;
    e.seen = true;
    e.seen_time = 1700000100;
    e.seen_bytes = {1, 2, 3};
    return s;
}

// A state file is applied to the scene file it names only: another one,
// however alike (a backup put back, a file rebuilt after a loss), or none,
// starts without the states. One of the form before names none: it is taken
// beside a scene file that is there and read whole, and only there.
TEST(scene_state, AStateFileAppliesOnlyToTheSceneFileItNames)
{
    const store kept = with_state();
    // The name is taken from the encoded scene file's bytes: a CRC and a length.
    const zwscn::scene_file_name name = zwscn::scene_file_name_of(zwscn::store_encode(kept));
    // A zero CRC is what the "no scene file" case below passes, so a real name must not be zero.
    ASSERT_NE(name.crc, 0u);
    const std::vector<uint8_t> bytes = zwscn::state_encode(kept, true, name);
    ASSERT_GT(bytes.size(), 24u);
    // Byte 4 is the state file's version, and version 2 is the form that records a scene file
    // name.
    EXPECT_EQ(bytes[4], 2) << "the form that names its scene file";
    // `old` holds the same states in the earlier form, which names no scene file.
    const std::vector<uint8_t> old = first_form(bytes);
    using zwscn::state_result;
    const struct {
        const char *what;
        const std::vector<uint8_t> *file;
        // The scene file name the caller passes, compared with the one recorded in the state file.
        zwscn::scene_file_name name;
        // Whether a state file of the earlier form may be taken, meaning the scene file beside it
        // was there and read whole.
        bool old_taken;
        state_result result;
    } cases[] = {
        {"its own scene file", &bytes, name, true, state_result::applied},
        {"another content", &bytes, {name.crc ^ 1, name.length}, true, state_result::other_file},
        {"another length", &bytes, {name.crc, name.length + 1}, true, state_result::other_file},
        {"no scene file", &bytes, {}, true, state_result::other_file},
        {"the earlier form beside a whole scene file", &old, name, true, state_result::applied_old},
        {"the earlier form otherwise", &old, name, false, state_result::old_refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a sample with no states, so anything found afterwards came from
        // state_apply.
        store fresh = sample();
        EXPECT_EQ(zwscn::state_apply(c.file->data(), c.file->size(), c.name, c.old_taken, &fresh), c.result);
        // A state file of the earlier form, when applied, must restore the same fields as one of
        // the current form.
        const bool applied = c.result == state_result::applied || c.result == state_result::applied_old;
        const entry &e = fresh.scenes[0].events[0];
        EXPECT_EQ(e.status, applied ? ZWSCN_EV_MATCH : 0);
        EXPECT_EQ(e.seen_time, applied ? 1700000100u : 0u);
        EXPECT_EQ(e.seen_bytes, applied ? std::vector<uint8_t>({1, 2, 3}) : std::vector<uint8_t>{});
    }
    // A name does not make a damaged file whole.
    std::vector<uint8_t> altered = bytes;
    // Flips the last byte: the name still matches, yet the file must be refused as damaged.
    altered.back() ^= 1;
    store fresh = sample();
    EXPECT_EQ(zwscn::state_apply(altered.data(), altered.size(), name, true, &fresh), state_result::refused);
    std::vector<uint8_t> later = bytes;
    // Version 3 is above the current form and is refused outright, since state_apply has no
    // separate result for a later format.
    later[4] = 3;
    EXPECT_EQ(zwscn::state_apply(later.data(), later.size(), name, true, &fresh), state_result::refused);
    // Neither refusal may leave any state behind in `fresh`.
    EXPECT_EQ(fresh.scenes[0].events[0].status, 0);
}

} // namespace
