// Templates fed from Avro records: paths, unions, kinds, lists, one element
// per entry, extras, and failures that leave the output as it was.
#include "messages/zws_avi_format.h"

#include "avro_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char k_schema[] = R"({"type": "record", "name": "Report", "fields": [
    {"name": "utime", "type": "long"},
    {"name": "value", "type": "int"},
    {"name": "flag", "type": "boolean"},
    {"name": "name", "type": "string"},
    {"name": "raw", "type": "bytes"},
    {"name": "reading", "type": "double"},
    {"name": "types", "type": {"type": "array", "items": "int"}},
    {"name": "version", "type": {"type": "record", "name": "Ver", "fields": [{"name": "major", "type": "int"}]}},
    {"name": "maybe", "type": [{"type": "record", "name": "Ext", "fields": [{"name": "level", "type": "int"}]}, "null"]},
    {"name": "entries", "type": {"type": "array", "items": {"type": "record", "name": "Entry", "fields": [
        {"name": "id", "type": "int"}, {"name": "label", "type": "string"}]}}}]})";

class AviFormat : public ::testing::Test {
  protected:
    // The schema file is declared before the record because members are built in declaration
    // order, and the record is built from schema.schema().
    zws_test::avro_schema_file schema{k_schema, true};
    zws_test::avro_record record{schema.schema()};

    // SetUp fills every field except the union "maybe". Each test that reads it picks a branch
    // through set_maybe first.
    void SetUp() override
    {
        zw_avro_field_set_long(record.get(), "utime", 42);
        zw_avro_field_set_int(record.get(), "value", 0x1FF);
        zw_avro_field_set_boolean(record.get(), "flag", 1);
        // The name holds a space and the three characters XML escapes, so the text and uri kinds
        // give different results for it.
        zw_avro_field_set_string(record.get(), "name", "a b<&>");
        // Three bytes with a double quote in the middle, read by the text kind and escaped as
        // &quot;.
        zw_avro_field_set_bytes(record.get(), "raw", "x\"y", 3);
        zw_avro_field_set_double(record.get(), "reading", -0.2);
        avro_value_t types = record.field("types");
        // 263 does not fit in eight bits, so the list kind must print each element whole for
        // "1,6,263," to come out.
        for (int v : {1, 6, 263}) {
            avro_value_t element;
            avro_value_append(&types, &element, nullptr);
            avro_value_set_int(&element, v);
        }
        avro_value_t version = record.field("version");
        zw_avro_field_set_int(&version, "major", 3);
        avro_value_t entries = record.field("entries");
        for (int id : {7, 8}) {
            avro_value_t entry;
            avro_value_append(&entries, &entry, nullptr);
            zw_avro_field_set_int(&entry, "id", id);
            // The second label holds a double quote, which the uri kind turns into %22 in
            // OneElementPerEntry.
            zw_avro_field_set_string(&entry, "label", id == 7 ? "seven" : "e\"ight");
        }
    }
    // Branch 0 of the union is the Ext record and branch 1 is null, in the order k_schema gives
    // them. Only the present branch gets a level, 9.
    void set_maybe(bool present)
    {
        avro_value_t maybe = record.field("maybe");
        avro_value_t branch;
        avro_value_set_branch(&maybe, present ? 0 : 1, &branch);
        if (present)
            zw_avro_field_set_int(&branch, "level", 9);
        else
            avro_value_set_null(&branch);
    }
    // Renders into a fresh buffer and returns its text. The status is handed back only when a
    // pointer is given, and extras go to zws_avi_render unchanged.
    std::string render(const char *xml_template, int *status = nullptr, const zws_xml_field_t *extra = nullptr,
                       int extra_count = 0)
    {
        zws_test::text_buffer out;
        const int s = zws_avi_render(out.b, xml_template, record.get(), extra, extra_count);
        if (status)
            *status = s;
        return out.text();
    }
};

TEST_F(AviFormat, KindsReadTheirFields)
{
    set_maybe(true);
    // Traced values: 0x1FF (511) read as u8 gives 255, while u16 and i32 give 511. x32 prints
    // eight upper-case hex digits, so utime 42 becomes 0000002A. The uri kind also percent-encodes
    // the space and ampersand that text leaves alone. f7 gives seven decimals. The list kind ends
    // each element with a comma. Doubled braces give one literal brace.
    const struct {
        const char *xml_template;
        const char *expected;
    } cases[] = {
        {"<b update=\"{utime:u64}\" state=\"{value:u8}\" />", "<b update=\"42\" state=\"255\" />"},
        {"{value:u16}|{value:i32}|{value:x32}|{flag:u8}", "511|511|000001FF|1"},
        {"{utime:x32}", "0000002A"},
        {"{name:text}|{name:uri}", "a b&lt;&amp;&gt;|a%20b&lt;%26&gt;"},
        {"{raw:text}", "x&quot;y"},
        {"{reading:f7}", "-0.2000000"},
        {"list=\"{types:list}\"", "list=\"1,6,263,\""}, // each number whole
        {"{version.major:u8}.{maybe.level:u8}", "3.9"},
        {"{{literal}}", "{literal}"},
    };
    // Each template must give both its text and status 0. The template is streamed so that a
    // failure names it.
    for (const auto &c : cases) {
        int status = -1;
        EXPECT_EQ(render(c.xml_template, &status), c.expected) << c.xml_template;
        EXPECT_EQ(status, 0) << c.xml_template;
    }
}

TEST_F(AviFormat, MissingOrIllTypedFieldsFailAndLeaveTheOutput)
{
    // The null branch leaves maybe.level with nothing to read.
    set_maybe(false);
    // Failures log errors, and the capture keeps them out of the test output.
    zws_test::log_capture quiet;
    const char *failing[] = {
        "{nothing:u8}",        // no such field
        "{maybe.level:u8}",    // null branch of a union
        "{name:u8}",           // a text is not a number
        "{value:text}",        // a number is not a text
        "{value:f7}",
        "{version:u8}",        // a record is not a value
        "{version.:u8}",
        "{value:nokind}",
        "{value}",
    };
    // Each failing placeholder follows a good {value:u8}, and "kept" is already in the buffer. The
    // expected result is status 22 with only "kept" left, so nothing rendered before the failure
    // may be appended.
    for (const char *xml_template : failing) {
        zws_test::text_buffer out;
        zwu_string_buffer_append_string(out.b, "kept");
        EXPECT_EQ(zws_avi_render(out.b, (std::string("<x a=\"{value:u8}\"") + xml_template).c_str(), record.get()),
                  22)
            << xml_template;
        EXPECT_EQ(out.text(), "kept") << xml_template;
    }
}

TEST_F(AviFormat, ExtrasComeFirstAndFormsPickTheVersion)
{
    // Extras are looked up before the record. The extra value 3 wins over the record's 511, and
    // desc, which the record lacks, comes from the extras alone.
    const zws_xml_field_t extra[] = {{"value", zws_xml_uint(3)}, {"desc", zws_xml_uint(263)}};
    EXPECT_EQ(render("{value:u8} {desc:u16}", nullptr, extra, 2), "3 263");

    // Version 1 picks the first template and version 2 the second, each rendered from the same
    // record.
    constexpr static zws_avi_form_t form = {"<old update=\"{utime:u64}\" />", "<new utime=\"{utime:u64}\" />"};
    constexpr static zws_avi_form_t current_only = {nullptr, "<new />"};
    zws_test::text_buffer out;
    EXPECT_EQ(zws_avi_form_result<form>(1, record.get(), out.b), 0);
    EXPECT_EQ(zws_avi_form_result<form>(2, record.get(), out.b), 0);
    // The older template of current_only is null, so version 1 returns 0 and adds nothing; the
    // expected text holds only the old and new elements.
    EXPECT_EQ(zws_avi_form_result<current_only>(1, record.get(), out.b), 0);
    EXPECT_EQ(out.text(), "<old update=\"42\" /><new utime=\"42\" />");
    zws_test::log_capture quiet;
    // No template exists for version 3, so the call fails with 22.
    EXPECT_EQ(zws_avi_form_result<form>(3, record.get(), out.b), 22);

    // The level variant hands combo_id in from its own argument. The largest 64-bit value must
    // come out in full with u64.
    constexpr static zws_avi_form_t level = {"<x desc=\"{combo_id:u64}\" />", nullptr};
    zws_test::text_buffer level_out;
    EXPECT_EQ(zws_avi_form_level_result<level>(1, 18446744073709551615ul, record.get(), level_out.b), 0);
    EXPECT_EQ(level_out.text(), "<x desc=\"18446744073709551615\" />");
}

TEST_F(AviFormat, OneElementPerEntry)
{
    // Version 2 uses the current template for each entry, so the label appears and e"ight is
    // percent-encoded to e%22ight.
    constexpr static zws_avi_form_t entry = {"<e id=\"{id:u8}\" />", "<e id=\"{id:u8}\" label=\"{label:uri}\" />"};
    zws_test::text_buffer out;
    ASSERT_EQ(zws_avi_render_each(out.b, 2, entry, record.get(), "entries"), 0);
    EXPECT_EQ(out.text(), "<e id=\"7\" label=\"seven\" /><e id=\"8\" label=\"e%22ight\" />");
    // Wrapping the entries in one root element checks that their concatenation is well-formed XML.
    EXPECT_TRUE(zws_test::xml_well_formed("<r>" + out.text() + "</r>"));

    // A failing entry writes no half list.
    constexpr static zws_avi_form_t bad = {"<e id=\"{id:u8}\" x=\"{missing:u8}\" />", nullptr};
    zws_test::text_buffer kept;
    zws_test::log_capture quiet;
    // The first entry alone would render, but the missing field fails the call, and kept stays
    // empty rather than holding part of the list.
    EXPECT_EQ(zws_avi_render_each(kept.b, 1, bad, record.get(), "entries"), 22);
    EXPECT_EQ(kept.text(), "");
    // An array name that the record lacks fails as well.
    EXPECT_EQ(zws_avi_render_each(kept.b, 1, entry, record.get(), "types_missing"), 22);
    // An empty array writes nothing and succeeds.
    zws_test::avro_record empty(schema.schema());
    // A fresh record's entries array has no elements, so nothing is written and the call still
    // returns 0.
    EXPECT_EQ(zws_avi_render_each(kept.b, 1, entry, empty.get(), "entries"), 0);
    EXPECT_EQ(kept.text(), "");
}

// A field that cannot be had is logged with the line its form gives for it
// (the missing field, a record's inner field, a list's size or element, an
// array of one element per entry), else with a line naming its path.
TEST_F(AviFormat, FieldTextsNameWhatFailed)
{
    // Each row names a field and up to three lines. The first is logged when the field itself is
    // missing, the second when a list's size cannot be had, and the third when an inner field or
    // list element fails. A path with no row, like other.inner, gets a line naming that path.
    constexpr static zws_avi_field_text_t texts[] = {
        {"gone", "Failed to get the field 'gone_count': %s"},
        {"version", "Failed to get the field 'version': %s", nullptr, "Failed to get the field values in 'version': %s"},
        {"entries", nullptr, nullptr, "Failed to get entry: %s"},
        {"value", nullptr, "Failed to get value list size"},
        {"gone_list", "Failed to get the field 'gone_entries': %s", "Failed to get gone list size"},
    };
    const struct {
        const char *xml_template; // null: one element per entry of "gone_list"
        const char *line;         // the start of the line logged
    } cases[] = {
        {"{gone:u8}", "Failed to get the field 'gone_count': "},
        {"{version.minor:u8}", "Failed to get the field values in 'version': "},
        {"{entries:list}", "Failed to get entry: "},
        {"{value:list}", "Failed to get value list size"},
        {"{other.inner:u8}", "Failed to get the field 'other.inner': "},
        {nullptr, "Failed to get the field 'gone_entries': "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml_template ? c.xml_template : "each of gone_list");
        // A case's template becomes the version-1 form. A null template renders one element per
        // entry of gone_list instead, which exercises the missing-array line.
        const zws_avi_form_t form = {.older = c.xml_template ? c.xml_template : "<e />",
                                     .current = nullptr,
                                     .field_texts = texts};
        zws_test::text_buffer out;
        zws_test::log_capture capture;
        const int status = c.xml_template ? zws_avi_render_form(out.b, 1, form, record.get())
                                          : zws_avi_render_each(out.b, 1, form, record.get(), "gone_list");
        EXPECT_EQ(status, 22);
        const std::vector<std::string> errors = capture.errors();
        // Only the start of each line is compared, since the %s is filled with the lookup's error
        // text.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string &e) { return e.rfind(c.line, 0) == 0; }))
            << testing::PrintToString(errors);
    }
}

// Readings: the fixed field read with the `size` and `precision` of the
// record that holds it, here or down a path; a field that breaks the rule
// fails with its form's line, or a line that names it.
TEST(AviFormatReadings, ScaledFieldsAndTheirLines)
{
    // value, inner.value and bare.value share the fixed type Four, and short_value is two bytes.
    // bare has no size or precision beside its value.
    constexpr char schema_text[] = R"({"type": "record", "name": "Readings", "fields": [
        {"name": "size", "type": "int"}, {"name": "precision", "type": "int"},
        {"name": "value", "type": {"type": "fixed", "name": "Four", "size": 4}},
        {"name": "short_value", "type": {"type": "fixed", "name": "Two", "size": 2}},
        {"name": "inner", "type": {"type": "record", "name": "Inner", "fields": [
            {"name": "size", "type": "int"}, {"name": "precision", "type": "int"},
            {"name": "value", "type": "Four"}]}},
        {"name": "bare", "type": {"type": "record", "name": "Bare", "fields": [{"name": "value", "type": "Four"}]}}]})";
    zws_test::avro_schema_file schema(schema_text, true);
    zws_test::avro_record record(schema.schema());
    // The same bytes go into every fixed field, so only the size and precision around them change
    // the text.
    const uint8_t minus_two[4] = {0xFF, 0xFE, 0x00, 0x00};
    zw_avro_field_set_int(record.get(), "size", 2);
    zw_avro_field_set_int(record.get(), "precision", 1);
    zw_avro_field_set_fixed(record.get(), "value", minus_two, 4);
    zw_avro_field_set_fixed(record.get(), "short_value", minus_two, 2);
    avro_value_t inner = record.field("inner");
    zw_avro_field_set_int(&inner, "size", 1);
    zw_avro_field_set_int(&inner, "precision", 0);
    zw_avro_field_set_fixed(&inner, "value", minus_two, 4);
    avro_value_t bare = record.field("bare");
    zw_avro_field_set_fixed(&bare, "value", minus_two, 4);

    // A line given by the form for short_value alone. Other fields that fail log a line naming
    // them.
    constexpr static zws_avi_value_field_t lines[] = {{"short_value", "Invalid short value field size"}};
    // The fields are in order: older, current, field_texts, value fields.
    constexpr static zws_avi_form_t readings = {"{value:scaled} {inner.value:scaled}", nullptr, nullptr, lines};
    zws_test::text_buffer out;
    ASSERT_EQ(zws_avi_render_form(out.b, 1, readings, record.get()), 0);
    // Outer size 2 and precision 1 give -0.2000000, while the inner record's size 1 and precision
    // 0 give -1 from the same bytes.
    EXPECT_EQ(out.text(), "-0.2000000 -1");

    const struct {
        const char *xml_template;
        const char *line;
    } failing[] = {
        {"{short_value:scaled}", "Invalid short value field size"},      // the form's line
        {"{inner.value:scaled}", "Invalid value field size"},            // size 3: the field named
        {"{bare.value:scaled}", "Failed to get the size and precision of 'bare.value'"},
        {"{size:scaled}", nullptr},                                      // not a fixed field
    };
    // This is set only after the good render, so that inner.value now fails its size check with
    // size 3.
    zw_avro_field_set_int(&inner, "size", 3);
    for (const auto &f : failing) {
        const zws_avi_form_t form = {f.xml_template, nullptr, nullptr, lines};
        zws_test::text_buffer kept;
        zwu_string_buffer_append_string(kept.b, "kept");
        zws_test::log_capture capture;
        // Each failure returns 22 and leaves the earlier "kept" untouched.
        EXPECT_EQ(zws_avi_render_form(kept.b, 1, form, record.get()), 22) << f.xml_template;
        EXPECT_EQ(kept.text(), "kept");
        // The size field is not fixed. Only its status and output are checked, not a line.
        if (f.line) {
            const std::vector<std::string> errors = capture.errors();
            EXPECT_NE(std::find(errors.begin(), errors.end(), f.line), errors.end())
                << f.xml_template << ": " << testing::PrintToString(errors);
        }
    }
}

} // namespace
