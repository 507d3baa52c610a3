// The checked, capped and bytes kinds: reads refused with the row's own
// value-only line, a list refused for its length before any element is
// read, and a byte list written as Avro bytes.
#include "avi/zw_avro_rows.h"
#include "tests/avi/avro_record_fixture.h"
#include "tests/support/zws_log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using zw_test::log_capture;

// The schema the fixture builds in SetUp; request mirrors its four fields in order, and both row
// tables below name fields of this one record.
constexpr const char *schema_text = R"({"type": "record", "name": "Request", "fields": [
  {"name": "level", "type": "int"},
  {"name": "code", "type": {"type": "fixed", "name": "Code", "size": 4}},
  {"name": "blob", "type": "bytes"},
  {"name": "members", "type": {"type": "array", "items": {"type": "record", "name": "Member", "fields": [
    {"name": "id", "type": "int"}]}}}
]})";

struct member {
    int32_t id = 0;
};

struct request {
    int32_t level = 0;
    std::array<uint8_t, 4> code{};
    std::vector<uint8_t> blob;
    std::vector<member> members;
};

// Reads back the record that request writes, with level narrowed to uint8_t and no blob member, so
// a read through checked_rows never touches the bytes field.
struct checked_in {
    uint8_t level = 0;
    std::array<uint8_t, 4> code{};
    std::vector<member> members;
};

// An id is accepted only from 1 to 232: 232 passes in the first test, while 233 and 0 are refused
// with the id in the line.
constexpr zw_avro_row<member> member_rows[] = {
    zw_avro_checked<&member::id>("id", {.min = 1, .max = 232, .range = "Invalid node id: %d"})};

constexpr zw_avro_row<request> request_rows[] = {
    zw_avro_field<&request::level>("level"),
    zw_avro_field<&request::code>("code"),
    zw_avro_bytes<&request::blob>("blob", {.field = "No blob: %s", .value = "Blob not set: %s"}),
    zw_avro_nested<&request::members, member_rows>("members"),
};

// Level is checked against 0 to 99 before it is stored in the uint8_t. The code row gives only a
// range line, which is logged when the fixed's size differs from the array's, as the eight-byte
// test below shows with the same text. Members are refused above two, with the count in the line.
constexpr zw_avro_row<checked_in> checked_rows[] = {
    zw_avro_checked<&checked_in::level>("level", {.min = 0, .max = 99, .range = "Invalid level: %d"}),
    zw_avro_checked<&checked_in::code>("code", {.range = "Invalid code size"}),
    zw_avro_capped<&checked_in::members, member_rows>(
        "members", {.max = 2, .range = "Too many members: %zu", .field = "No member count"}),
};

struct AvroRowsChecked : avro_record_fixture {
    void SetUp() override { make(schema_text); }
};

TEST_F(AvroRowsChecked, ReadsWithinBoundsAndWritesBytes)
{
    // Level 99 and ids 1 and 232 sit at the very ends of their ranges, so a bound off by one would
    // fail the read below.
    const request rec{99, {1, 2, 3, 4}, {0, 0xFF, 7}, {{1}, {232}}};
    ASSERT_EQ(zw_avro_write(&value, rec, request_rows), 0);

    avro_value_t blob;
    const void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(avro_value_get_by_name(&value, "blob", &blob, nullptr), 0);
    ASSERT_EQ(avro_value_get_bytes(&blob, &data, &size), 0);
    ASSERT_EQ(size, 3u);
    // The blob holds a zero byte and 0xFF, so all three bytes must arrive unchanged.
    EXPECT_EQ(std::memcmp(data, rec.blob.data(), 3), 0);

    checked_in back;
    log_capture::clear();
    ASSERT_EQ(zw_avro_read(&value, back, checked_rows), 0);
    EXPECT_TRUE(log_capture::errors().empty());
    EXPECT_EQ(back.level, 99);
    EXPECT_EQ(back.code, rec.code);
    ASSERT_EQ(back.members.size(), 2u);
    EXPECT_EQ(back.members[1].id, 232);

    // An empty byte list is an empty byte string, not a failure.
    const request empty{0, {}, {}, {}};
    ASSERT_EQ(zw_avro_write(&value, empty, request_rows), 0);
    ASSERT_EQ(avro_value_get_by_name(&value, "blob", &blob, nullptr), 0);
    ASSERT_EQ(avro_value_get_bytes(&blob, &data, &size), 0);
    EXPECT_EQ(size, 0u);
}

// Each refusal logs only its row's line, with the value (or the count), and
// a capped list refuses before its elements are looked at: the member
// out of range in the third case is never reported.
TEST_F(AvroRowsChecked, RefusalsLogTheValueAlone)
{
    const struct {
        const char *label;
        request rec;
        const char *line;
    } cases[] = {
        {"int above", {100, {}, {}, {}}, "Invalid level: 100"},
        {"int below", {-1, {}, {}, {}}, "Invalid level: -1"},
        {"too many", {1, {}, {}, {{0}, {1}, {1}}}, "Too many members: 3"},
        {"nested element", {1, {}, {}, {{1}, {233}}}, "Invalid node id: 233"},
        {"nested element at zero", {1, {}, {}, {{0}}}, "Invalid node id: 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(zw_avro_write(&value, c.rec, request_rows), 0);
        checked_in back;
        // A value the read could not have produced, so the check below shows whether a refused
        // level was stored.
        back.level = 42;
        log_capture::clear();
        EXPECT_EQ(zw_avro_read(&value, back, checked_rows), 22);
        const auto errors = log_capture::errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.line);
        EXPECT_TRUE(back.members.empty()) << "a refused list is never stored";
        // Level 1 is in range and may be stored before a later row is refused; only the cases with
        // 100 and -1 must leave 42.
        if (c.rec.level != 1) {
            EXPECT_EQ(back.level, 42) << "a value out of range is never stored";
        }
    }
}

TEST_F(AvroRowsChecked, FixedOfAnotherSizeLogsTheRowsLine)
{
    struct wide {
        std::array<uint8_t, 8> code{};
    };
    static constexpr zw_avro_row<wide> rows[] = {
        zw_avro_checked<&wide::code>("code", {.range = "Invalid code size"})};
    // The request is written with a four-byte code, so reading it into an eight-byte array fails
    // on size and leaves the array zeroed.
    ASSERT_EQ(zw_avro_write(&value, request{1, {5, 6, 7, 8}, {}, {}}, request_rows), 0);
    wide back;
    log_capture::clear();
    EXPECT_EQ(zw_avro_read(&value, back, rows), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0], "Invalid code size");
    EXPECT_EQ(back.code, (std::array<uint8_t, 8>{}));
}

TEST_F(AvroRowsChecked, MissingFieldsLogTheirOwnLines)
{
    struct absent {
        std::vector<uint8_t> blob;
    };
    static constexpr zw_avro_row<absent> rows[] = {
        zw_avro_bytes<&absent::blob>("gone", {.field = "No blob: %s", .value = "Blob not set: %s"})};
    log_capture::clear();
    // The row names a field the schema lacks, so the write returns 22 and logs the row's field
    // line; only its prefix is compared.
    EXPECT_EQ(zw_avro_write(&value, absent{{1}}, rows), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0].rfind("No blob: ", 0), 0u) << log_capture::errors()[0];

    avro_value_t array;
    log_capture::clear();
    // The caller's format takes the field name for its first %s, as the prefix compared below
    // shows.
    EXPECT_EQ(zw_avro_rows_named_array(&value, "gone", "No list '%s': %s", &array), 22);
    ASSERT_EQ(log_capture::errors().size(), 1u);
    EXPECT_EQ(log_capture::errors()[0].rfind("No list 'gone': ", 0), 0u) << log_capture::errors()[0];
}

} // namespace
