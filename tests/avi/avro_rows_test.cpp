/*
 * Checks the row tables that tie struct members to Avro record fields: zw_avro_write fills the
 * fixture's value from a struct through a table of rows, and zw_avro_read fills a struct back
 * through another table. outer writes a member for each field the schema holds, and outer_in reads
 * them back without the platform pointer; version_rows and entry_rows serve the nested records and
 * the list of records. Most failure tests clear log_capture first, then check status 22 and the
 * logged line or its prefix, and several check that the target member kept its earlier value.
 */
#include "avi/zw_avro_rows.h"
#include "tests/avi/avro_record_fixture.h"
#include "tests/support/zws_log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using zw_test::log_capture;

// Every kind the rows know, in one record.
constexpr const char *schema_text = R"({"type": "record", "name": "Outer", "fields": [
  {"name": "small", "type": "int"},
  {"name": "wide", "type": "int"},
  {"name": "big", "type": "long"},
  {"name": "address", "type": {"type": "fixed", "name": "Address", "size": 4}},
  {"name": "label", "type": "string"},
  {"name": "platform", "type": "string"},
  {"name": "bytes", "type": {"type": "array", "items": "int"}},
  {"name": "texts", "type": {"type": "array", "items": "string"}},
  {"name": "room", "type": "string"},
  {"name": "version", "type": {"type": "record", "name": "Version", "fields": [
    {"name": "major", "type": "int"}, {"name": "minor", "type": "int"}]}},
  {"name": "entries", "type": {"type": "array", "items": {"type": "record", "name": "Entry", "fields": [
    {"name": "id", "type": "int"}, {"name": "name", "type": "string"}]}}},
  {"name": "nick", "type": ["string", "null"]},
  {"name": "extra", "type": ["null", "Version"]}
]})";

// major is held in a byte and minor in 16 bits; the major row caps it at 0 to 255, so a read never
// stores a value the byte cannot hold.
struct version {
    uint8_t major = 0;
    uint16_t minor = 0;
};

struct entry {
    int32_t id = 0;
    std::string name;
};

// One member for each field of the schema, in the schema's order; platform defaults to a string
// literal and room is a fixed char array.
struct outer {
    uint8_t small = 0;
    uint32_t wide = 0;
    uint64_t big = 0;
    std::array<uint8_t, 4> address{};
    std::string label;
    const char *platform = "linux";
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    char room[8] = {};
    version ver;
    std::vector<entry> entries;
    std::optional<std::string> nick;
    std::optional<version> extra;
};

// Read back into a record without the write-only text.
struct outer_in {
    uint8_t small = 0;
    uint32_t wide = 0;
    uint64_t big = 0;
    std::array<uint8_t, 4> address{};
    std::string label;
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    // room is read into a std::string; the eight unterminated chars written from outer come back
    // as the string kitchens.
    std::string room;
    version ver;
    std::vector<entry> entries;
    std::optional<std::string> nick;
    std::optional<version> extra;
};

// Used in both directions, and by both the plain nested ver and the optional extra.
constexpr zw_avro_row<version> version_rows[] = {
    zw_avro_field<&version::major>("major", {.min = 0, .max = 255}),
    zw_avro_field<&version::minor>("minor"),
};
constexpr zw_avro_row<entry> entry_rows[] = {
    zw_avro_field<&entry::id>("id"),
    zw_avro_field<&entry::name>("name"),
};

// value_branch gives the union branch that holds a value: 0 for nick, whose union lists string
// first, and 1 for extra, whose union lists null first. The other branch is written for an empty
// optional, as the null-branch test checks.
constexpr zw_avro_row<outer> outer_rows[] = {
    zw_avro_field<&outer::small>("small"),
    zw_avro_field<&outer::wide>("wide"),
    zw_avro_field<&outer::big>("big"),
    zw_avro_field<&outer::address>("address"),
    zw_avro_field<&outer::label>("label"),
    zw_avro_field<&outer::platform>("platform"),
    zw_avro_field<&outer::bytes>("bytes", {.field = "No byte list: %s"}),
    zw_avro_field<&outer::texts>("texts"),
    zw_avro_field<&outer::room>("room"),
    zw_avro_nested<&outer::ver, version_rows>("version", {.field = "No version record: %s"}),
    zw_avro_nested<&outer::entries, entry_rows>("entries", {.field = "No entry list: %s"}),
    zw_avro_field<&outer::nick>("nick", {.value_branch = 0}),
    zw_avro_nested<&outer::extra, version_rows>("extra", {.value_branch = 1}),
};

// There is no platform row, so that field is written but never read; small is checked against 0 to
// 255 before it lands in its byte.
constexpr zw_avro_row<outer_in> outer_in_rows[] = {
    zw_avro_field<&outer_in::small>("small", {.min = 0, .max = 255}),
    zw_avro_field<&outer_in::wide>("wide"),
    zw_avro_field<&outer_in::big>("big"),
    zw_avro_field<&outer_in::address>("address"),
    zw_avro_field<&outer_in::label>("label"),
    zw_avro_field<&outer_in::bytes>("bytes"),
    zw_avro_field<&outer_in::texts>("texts"),
    zw_avro_field<&outer_in::room>("room"),
    zw_avro_nested<&outer_in::ver, version_rows>("version"),
    zw_avro_nested<&outer_in::entries, entry_rows>("entries"),
    zw_avro_field<&outer_in::nick>("nick", {.value_branch = 0}),
    zw_avro_nested<&outer_in::extra, version_rows>("extra", {.value_branch = 1}),
};

struct AvroRows : avro_record_fixture {
    void SetUp() override { make(schema_text); }
};

// Values near the edges of each kind: wide at the largest int, big beyond 32 bits, minor at 300
// (past a byte), and empty strings inside texts and entries.
outer full_record()
{
    outer rec;
    rec.small = 0xFE;
    rec.wide = 0x7FFFFFFF;
    rec.big = 0x1122334455667788ULL;
    rec.address = {192, 168, 0, 1};
    rec.label = "hall";
    rec.bytes = {0, 1, 0xFF};
    rec.texts = {"x", "", "yz"};
    std::memcpy(rec.room, "kitchens", 8); // no terminator: the text stops at the array's end
    rec.ver = {4, 300};
    rec.entries = {{1, "a"}, {2, ""}};
    rec.nick = "door";
    rec.extra = version{7, 8};
    return rec;
}

TEST_F(AvroRows, WritesEveryKindAndReadsItBack)
{
    const outer rec = full_record();
    ASSERT_EQ(zw_avro_write(&value, rec, outer_rows), 0);

    int32_t small = 0;
    const char *platform = nullptr;
    size_t size = 0;
    avro_value_t field;
    // Checked on the Avro value itself: the uint8_t 0xFE is written as the int 254, and the
    // default platform literal is written as its text.
    ASSERT_EQ(avro_value_get_by_name(&value, "small", &field, nullptr), 0);
    ASSERT_EQ(avro_value_get_int(&field, &small), 0);
    EXPECT_EQ(small, 0xFE);
    ASSERT_EQ(avro_value_get_by_name(&value, "platform", &field, nullptr), 0);
    ASSERT_EQ(avro_value_get_string(&field, &platform, &size), 0);
    EXPECT_STREQ(platform, "linux");

    outer_in back;
    ASSERT_EQ(zw_avro_read(&value, back, outer_in_rows), 0);
    EXPECT_EQ(back.small, rec.small);
    EXPECT_EQ(back.wide, rec.wide);
    EXPECT_EQ(back.big, rec.big);
    EXPECT_EQ(back.address, rec.address);
    EXPECT_EQ(back.label, rec.label);
    EXPECT_EQ(back.bytes, rec.bytes);
    EXPECT_EQ(back.texts, rec.texts);
    // The eight chars without a terminator come back as the whole word and nothing past the array.
    EXPECT_EQ(back.room, "kitchens");
    EXPECT_EQ(back.ver.major, 4);
    EXPECT_EQ(back.ver.minor, 300);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].id, 1);
    EXPECT_EQ(back.entries[0].name, "a");
    EXPECT_EQ(back.entries[1].id, 2);
    EXPECT_EQ(back.entries[1].name, "");
    EXPECT_EQ(back.nick, std::optional<std::string>("door"));
    ASSERT_TRUE(back.extra.has_value());
    EXPECT_EQ(back.extra->major, 7);
    EXPECT_TRUE(log_capture::errors().empty());
}

TEST_F(AvroRows, AbsentOptionalsTakeTheNullBranchBothWays)
{
    outer rec = full_record();
    rec.nick.reset();
    rec.extra.reset();
    ASSERT_EQ(zw_avro_write(&value, rec, outer_rows), 0);
    avro_value_t field;
    int discriminant = -1;
    ASSERT_EQ(avro_value_get_by_name(&value, "nick", &field, nullptr), 0);
    ASSERT_EQ(avro_value_get_discriminant(&field, &discriminant), 0);
    // nick's null is branch 1 and extra's null is branch 0, the reverse of their value branches.
    EXPECT_EQ(discriminant, 1);
    ASSERT_EQ(avro_value_get_by_name(&value, "extra", &field, nullptr), 0);
    ASSERT_EQ(avro_value_get_discriminant(&field, &discriminant), 0);
    EXPECT_EQ(discriminant, 0);

    outer_in back;
    // Stale values show that a read of the null branch resets the optionals rather than leaving
    // them as they were.
    back.nick = "stale";
    back.extra = version{1, 1};
    ASSERT_EQ(zw_avro_read(&value, back, outer_in_rows), 0);
    EXPECT_FALSE(back.nick.has_value());
    EXPECT_FALSE(back.extra.has_value());
}

// A second write into the same value replaces the lists; it never appends
// to what the first left.
TEST_F(AvroRows, RewriteReplacesLists)
{
    outer rec = full_record();
    ASSERT_EQ(zw_avro_write(&value, rec, outer_rows), 0);
    // Each list is shorter than in the first write (three bytes become one), so a leftover element
    // would show in the read below.
    rec.bytes = {9};
    rec.texts = {"one"};
    rec.entries = {{3, "c"}};
    ASSERT_EQ(zw_avro_write(&value, rec, outer_rows), 0);
    outer_in back;
    ASSERT_EQ(zw_avro_read(&value, back, outer_in_rows), 0);
    EXPECT_EQ(back.bytes, std::vector<uint8_t>{9});
    EXPECT_EQ(back.texts, std::vector<std::string>{"one"});
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].name, "c");
}

// Each failure logs exactly the row's own line, once.
TEST_F(AvroRows, FailuresLogTheRowsText)
{
    struct missing_rec {
        int32_t n = 0;
        std::vector<uint8_t> list;
        version ver;
        std::vector<entry> entries;
    };
    // Each table has one row naming a field the schema lacks, so the write fails at its first row.
    static constexpr zw_avro_row<missing_rec> list_rows[] = {
        zw_avro_field<&missing_rec::list>("absent_list", {.field = "No byte list: %s"})};
    static constexpr zw_avro_row<missing_rec> record_rows[] = {
        zw_avro_nested<&missing_rec::ver, version_rows>("absent_record", {.field = "No version record: %s"})};
    static constexpr zw_avro_row<missing_rec> entries_rows[] = {
        zw_avro_nested<&missing_rec::entries, entry_rows>("absent_entries")};
    static constexpr zw_avro_row<missing_rec> int_rows[] = {zw_avro_field<&missing_rec::n>("absent_int")};
    const missing_rec rec;

    struct {
        const char *label;
        int (*write)(avro_value_t *, const missing_rec &);
        const char *line;
    } const cases[] = {
        {"byte list", [](avro_value_t *v, const missing_rec &r) { return zw_avro_write(v, r, list_rows); },
         "No byte list: "},
        {"record", [](avro_value_t *v, const missing_rec &r) { return zw_avro_write(v, r, record_rows); },
         "No version record: "},
        {"list of records, no text",
         [](avro_value_t *v, const missing_rec &r) { return zw_avro_write(v, r, entries_rows); },
         "Failed to get the field 'absent_entries': "},
        {"int through the field helper",
         [](avro_value_t *v, const missing_rec &r) { return zw_avro_write(v, r, int_rows); },
         "Failed to get the field 'absent_int': "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_capture::clear();
        // Only the start of the line is compared; the text after the prefix is not fixed by this
        // test.
        EXPECT_EQ(c.write(&value, rec), 22);
        const auto errors = log_capture::errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
    }
}

TEST_F(AvroRows, ReadChecksRangesPresenceAndSizes)
{
    // full_record writes small as 254, the value the range cases below refuse.
    ASSERT_EQ(zw_avro_write(&value, full_record(), outer_rows), 0);

    struct narrow {
        int32_t small = -1;
        std::string absent;
    };
    static constexpr zw_avro_row<narrow> too_small[] = {zw_avro_field<&narrow::small>("small", {.min = 0, .max = 9})};
    static constexpr zw_avro_row<narrow> required_absent[] = {zw_avro_field<&narrow::absent>("absent")};
    // Setting required to false turns a missing field into status 0 with no line, leaving the
    // member as it was.
    static constexpr zw_avro_row<narrow> optional_absent[] = {
        zw_avro_field<&narrow::absent>("absent", {.required = false})};
    // Only max is set; the expected line shows the unset min as the int32 minimum, and the text
    // receives name, value, min and max in that order.
    static constexpr zw_avro_row<narrow> custom_range[] = {
        zw_avro_field<&narrow::small>("small", {.max = 100, .range = "%s=%d not in %d..%d"})};

    struct {
        const char *label;
        std::span<const zw_avro_row<narrow>> rows;
        int status;
        const char *line; // null: nothing logged
    } const cases[] = {
        {"out of range", too_small, 22, "Field 'small' value 254 out of range 0 to 9"},
        {"own range text", custom_range, 22, "small=254 not in -2147483648..100"},
        {"required and absent", required_absent, 22, "Missing the field 'absent'"},
        {"optional and absent", optional_absent, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_capture::clear();
        narrow rec;
        // Sentinels: small starts at -1 and absent at kept, so a refused or skipped row can be
        // seen to leave them alone.
        rec.absent = "kept";
        EXPECT_EQ(zw_avro_read<narrow>(&value, rec, c.rows), c.status);
        const auto errors = log_capture::errors();
        if (!c.line) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(rec.absent, "kept");
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.line);
        EXPECT_EQ(rec.small, -1) << "a value out of range is never stored";
    }
}

TEST_F(AvroRows, ReadRefusesAWrongFixedSizeAndBytesOutOfRange)
{
    ASSERT_EQ(zw_avro_write(&value, full_record(), outer_rows), 0);
    struct wrong {
        std::array<uint8_t, 16> address{};
    };
    static constexpr zw_avro_row<wrong> rows[] = {zw_avro_field<&wrong::address>("address")};
    wrong rec;
    log_capture::clear();
    EXPECT_EQ(zw_avro_read(&value, rec, rows), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    // The line gives the size the Avro fixed holds and the size of the target array.
    EXPECT_EQ(log_capture::errors()[0], "Fixed field 'address' holds 4 bytes, 16 expected");
    EXPECT_EQ(rec.address, (std::array<uint8_t, 16>{}));

    // An int list element beyond a byte is refused, not cut.
    avro_value_t list;
    avro_value_t element;
    ASSERT_EQ(avro_value_get_by_name(&value, "bytes", &list, nullptr), 0);
    // Appends a fourth element, 256, after the 0, 1 and 255 written from full_record.
    ASSERT_EQ(avro_value_append(&list, &element, nullptr), 0);
    ASSERT_EQ(avro_value_set_int(&element, 256), 0);
    struct byte_rec {
        std::vector<uint8_t> bytes{7};
    };
    static constexpr zw_avro_row<byte_rec> byte_rows[] = {zw_avro_field<&byte_rec::bytes>("bytes")};
    byte_rec bytes;
    log_capture::clear();
    EXPECT_EQ(zw_avro_read(&value, bytes, byte_rows), 22);
    // The whole list is refused: the vector keeps its single 7 rather than being half filled.
    EXPECT_EQ(bytes.bytes, std::vector<uint8_t>{7});
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0], "Field 'bytes' value 256 out of range 0 to 255");
}

TEST_F(AvroRows, NullTextIsRefusedWithTheHelpersLine)
{
    outer rec = full_record();
    // A null text pointer is refused by the string helper, whose line prints the value as (null).
    rec.platform = nullptr;
    log_capture::clear();
    EXPECT_EQ(zw_avro_write(&value, rec, outer_rows), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0], "Failed to set value '(null)' to the field 'platform': no string given");
}

// Computed values, a nested record drawn from its parent and a C byte
// array: the kinds for records the library owns.
TEST_F(AvroRows, ComputedAndInnerRowsWriteFromTheParent)
{
    struct lib_rec {
        uint16_t major = 0;
        uint8_t address[4] = {};
    };
    // Computed rows: major is written as the member plus one and minor as the constant 9, so major
    // 3 reads back as 4.
    static constexpr zw_avro_row<lib_rec> inner_rows[] = {
        zw_avro_value<lib_rec, [](const lib_rec &r) { return r.major + 1; }>("major"),
        zw_avro_value<lib_rec, [](const lib_rec &) { return 9; }>("minor"),
    };
    // label is computed from three chars built from major, so 3 gives a, 3, z and reads back as
    // a3z; address is a plain C byte array written as the four-byte fixed.
    static constexpr zw_avro_row<lib_rec> rows[] = {
        zw_avro_value<lib_rec, [](const lib_rec &r) { return std::array<char, 3>{'a', char('0' + r.major), 'z'}; }>(
            "label"),
        zw_avro_field<&lib_rec::address>("address"),
        zw_avro_inner<lib_rec, inner_rows>("version"),
    };
    // The full record is written first so that the later read through outer_in_rows finds every
    // field set; the second write then replaces label, address and version.
    ASSERT_EQ(zw_avro_write(&value, full_record(), outer_rows), 0);
    const lib_rec rec{3, {10, 0, 0, 7}};
    ASSERT_EQ(zw_avro_write(&value, rec, rows), 0);
    outer_in back;
    ASSERT_EQ(zw_avro_read(&value, back, outer_in_rows), 0);
    EXPECT_EQ(back.label, "a3z");
    EXPECT_EQ(back.address, (std::array<uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(back.ver.major, 4);
    EXPECT_EQ(back.ver.minor, 9);

    // A row that only writes refuses to read, with a line, not a crash.
    log_capture::clear();
    lib_rec in;
    // The same table is then used to read: the computed label row cannot store, so the read
    // returns 22 with one line naming that field.
    EXPECT_EQ(zw_avro_read(&value, in, rows), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0], "Field 'label' is written only");
}

} // namespace

// A line that names more than the field reads as if the caller had logged
// its own text with ": %s" and the Avro error: the same escapes, the same
// cut of an overlong line.
TEST_F(AvroRows, FailLineIsTheCallersTextAndTheAvroError)
{
    // Three thousand chars, long enough to reach the log's cut of an overlong line.
    const std::string long_name(3000, 'n');
    struct {
        const char *label;
        std::string name;
    } const cases[] = {
        {"plain", "Interface"},
        {"control characters escaped", "Inter\nface\x1b"},
        {"cut where the log cuts", long_name},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        avro_value_t field;
        // The failed lookup leaves avro_strerror holding its error, which both the reference line
        // and zw_avro_rows_fail then append.
        ASSERT_NE(avro_value_get_by_name(&value, "no_such_field", &field, nullptr), 0);
        log_capture::clear();
        // The reference: the caller logs its own text, then ': %s' and the Avro error, by hand.
        ZWS_LOG_ERROR("Failed to get '%s' field within argument of type '%s': %s", "node", c.name.c_str(),
                      avro_strerror());
        EXPECT_EQ(zw_avro_rows_fail("Failed to get '%s' field within argument of type '%s'", "node", c.name.c_str()),
                  22);
        const auto lines = log_capture::lines();
        ASSERT_EQ(lines.size(), 2u);
        // The helper's line must match the hand-made one, escapes and cut included.
        EXPECT_EQ(lines[1], lines[0]);
    }
}

TEST_F(AvroRows, FieldOrLogsTheCallersLineOnlyWhenTheFieldIsMissing)
{
    avro_value_t field;
    // A present field gives status 0, hands the field back as a record, and logs nothing.
    EXPECT_EQ(zw_avro_rows_field_or(&value, "version", &field, "No '%s' in '%s'", "version", "Outer"), 0);
    EXPECT_EQ(avro_value_get_type(&field), AVRO_RECORD);
    EXPECT_TRUE(log_capture::lines().empty());

    EXPECT_EQ(zw_avro_rows_field_or(&value, "absent", &field, "No '%s' in '%s'", "absent", "Outer"), 22);
    const auto errors = log_capture::errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("No 'absent' in 'Outer': ", 0), 0u) << errors[0];
    // Something must follow the caller's text and ': ', which is where the Avro error goes.
    EXPECT_GT(errors[0].size(), std::strlen("No 'absent' in 'Outer': ")) << "the Avro error follows";
}
