/*
 * Helpers that the rows templates in zw_avro_rows.h call to get, empty, append, read and
 * range-check Avro values. Each returns 0 or 22, and on failure logs one line that ends with the
 * Avro library's error text from avro_strerror. A caller's text is a printf format, and each
 * helper fixes the arguments it passes to it; a null text falls back to a built-in line. The list
 * reads fill a local vector and move it into *out only after every element succeeds, so a failed
 * read leaves *out as it was.
 */
#include "avi/zw_avro_rows.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int status_fail = 22;

// The generic line for a field that cannot be had, when its row names none.
int log_field(const char *text, const char *name)
{
    // The caller's text gets only the Avro error as its argument, not the field name, so it must
    // hold exactly one %s.
    if (text)
        ZWS_LOG_ERROR(text, avro_strerror());
    else
        ZWS_LOG_ERROR("Failed to get the field '%s': %s", name, avro_strerror());
    return status_fail;
}

} // namespace

int zw_avro_rows_check(int rc, const char *text)
{
    // Any nonzero code from an Avro call counts as failure; its value is dropped and 22 returned
    // in its place.
    if (rc == 0)
        return 0;
    if (text)
        ZWS_LOG_ERROR(text, avro_strerror());
    else
        ZWS_LOG_ERROR("Avro value failed: %s", avro_strerror());
    return status_fail;
}

int zw_avro_rows_field(avro_value_t *record, const char *name, const char *text, avro_value_t *field)
{
    if (avro_value_get_by_name(record, name, field, nullptr) != 0)
        return log_field(text, name);
    return 0;
}

int zw_avro_rows_array(avro_value_t *record, const char *name, const char *text, avro_value_t *array)
{
    // The reset empties the array, so the elements appended next are its only ones; a failed
    // lookup and a failed reset log the same line.
    if (avro_value_get_by_name(record, name, array, nullptr) != 0 || avro_value_reset(array) != 0)
        return log_field(text, name);
    return 0;
}

int zw_avro_rows_append(avro_value_t *array, const char *text, avro_value_t *element)
{
    return zw_avro_rows_check(avro_value_append(array, element, nullptr), text);
}

int zw_avro_rows_int_element(avro_value_t *array, int32_t value, const char *text)
{
    avro_value_t element;
    // One line covers both a failed append and a failed set; the caller's text takes the value as
    // %d and then the Avro error.
    if (avro_value_append(array, &element, nullptr) == 0 && avro_value_set_int(&element, value) == 0)
        return 0;
    if (text)
        ZWS_LOG_ERROR(text, static_cast<int>(value), avro_strerror());
    else
        ZWS_LOG_ERROR("Failed to set list value '%d': %s", static_cast<int>(value), avro_strerror());
    return status_fail;
}

int zw_avro_rows_text_element(avro_value_t *array, const std::string &value, const char *text)
{
    avro_value_t element;
    // As with ints, but the caller's text takes the element's text as %s before the Avro error.
    if (avro_value_append(array, &element, nullptr) == 0 && avro_value_set_string(&element, value.c_str()) == 0)
        return 0;
    if (text)
        ZWS_LOG_ERROR(text, value.c_str(), avro_strerror());
    else
        ZWS_LOG_ERROR("Failed to set list text '%s': %s", value.c_str(), avro_strerror());
    return status_fail;
}

int zw_avro_rows_read_text_list(avro_value_t *field, const char *name, std::vector<std::string> *out)
{
    size_t count = 0;
    if (avro_value_get_size(field, &count) != 0)
        return log_field(nullptr, name);
    // Sized from the Avro count and filled in place; a failed element returns before the move,
    // leaving *out untouched.
    std::vector<std::string> texts(count);
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        if (avro_value_get_by_index(field, i, &element, nullptr) != 0)
            return log_field(nullptr, name);
        // The element read has already logged its own line, so no second line is written here.
        if (zw_avro_rows_read_text(&element, name, &texts[i]) != 0)
            return status_fail;
    }
    *out = std::move(texts);
    return 0;
}

int zw_avro_rows_range(const char *name, int32_t value, const zw_avro_row_spec &spec)
{
    // Both bounds are inclusive: with min 0 and max 255, 255 passes and 256 fails.
    if (value >= spec.min && value <= spec.max)
        return 0;
    // spec.range receives name, value, min and max in that order, matching its default format.
    ZWS_LOG_ERROR(spec.range, name, value, spec.min, spec.max);
    return status_fail;
}

// The scalar reads log the lines of the field getters of zw_avro.h, so that
// a message read through rows fails with the same words as before.
int zw_avro_rows_read_int(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, int32_t *value)
{
    int32_t number = 0;
    // Fails when the field does not hold an Avro int, for example a long or a string.
    if (avro_value_get_int(field, &number) != 0) {
        ZWS_LOG_ERROR("Failed to get integer value of the field '%s': %s", name, avro_strerror());
        return status_fail;
    }
    if (zw_avro_rows_range(name, number, spec) != 0)
        return status_fail;
    *value = number;
    return 0;
}

int zw_avro_rows_read_long(avro_value_t *field, const char *name, int64_t *value)
{
    if (avro_value_get_long(field, value) != 0) {
        ZWS_LOG_ERROR("Failed to get integer value of the field '%s': %s", name, avro_strerror());
        return status_fail;
    }
    return 0;
}

int zw_avro_rows_read_text(avro_value_t *field, const char *name, std::string *value)
{
    const char *text = nullptr;
    size_t size = 0;
    if (avro_value_get_string(field, &text, &size) != 0) {
        ZWS_LOG_ERROR("Failed to get string value of the field '%s': %s", name, avro_strerror());
        return status_fail;
    }
    // A string never set has no buffer: the empty string. The size counts
    // the terminator; never read past it.
    value->assign(text ? text : "", text ? strnlen(text, size) : 0);
    return 0;
}

int zw_avro_rows_read_bytes(avro_value_t *field, const char *name, size_t size, void *out)
{
    const void *data = nullptr;
    size_t got = 0;
    if (avro_value_get_fixed(field, &data, &got) != 0) {
        ZWS_LOG_ERROR("Failed to get fixed value in the field '%s': %s", name, avro_strerror());
        return status_fail;
    }
    // Size 0 accepts a null data pointer; any other size needs an exact length match and data
    // behind it. For example, 16 expected but 8 held logs "holds 8 bytes, 16 expected".
    if (got != size || (size && !data)) {
        ZWS_LOG_ERROR("Fixed field '%s' holds %zu bytes, %zu expected", name, got, size);
        return status_fail;
    }
    if (size)
        std::memcpy(out, data, size);
    return 0;
}

int zw_avro_rows_read_byte_list(avro_value_t *field, const char *name, std::vector<uint8_t> *out)
{
    size_t count = 0;
    if (avro_value_get_size(field, &count) != 0)
        return log_field(nullptr, name);
    std::vector<uint8_t> bytes;
    // Reserved but filled by push_back, so the vector only ever holds validated bytes.
    bytes.reserve(count);
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        int32_t value = 0;
        if (avro_value_get_by_index(field, i, &element, nullptr) != 0 || avro_value_get_int(&element, &value) != 0) {
            ZWS_LOG_ERROR("Failed to get integer value of the field '%s': %s", name, avro_strerror());
            return status_fail;
        }
        // Each Avro int must fit one byte: -1 or 256 fails, and the whole list is discarded.
        if (value < 0 || value > 0xFF) {
            ZWS_LOG_ERROR("Field '%s' value %d out of range %d to %d", name, value, 0, 0xFF);
            return status_fail;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    *out = std::move(bytes);
    return 0;
}

int zw_avro_rows_union_null(avro_value_t *record, const char *name, const zw_avro_row_spec &spec)
{
    avro_value_t field;
    avro_value_t branch;
    // 1 - value_branch selects the other branch of a two-branch union: value_branch 0 puts null at
    // branch 1, and 1 puts it at 0. The branch is chosen before its null is set.
    if (zw_avro_rows_field(record, name, spec.field, &field) != 0 ||
        zw_avro_rows_check(avro_value_set_branch(&field, 1 - spec.value_branch, &branch), spec.null_branch) != 0)
        return status_fail;
    return zw_avro_rows_check(avro_value_set_null(&branch), spec.null_value);
}

int zw_avro_rows_union_value(avro_value_t *record, const char *name, const zw_avro_row_spec &spec,
                             avro_value_t *branch)
{
    avro_value_t field;
    if (zw_avro_rows_field(record, name, spec.field, &field) != 0)
        return status_fail;
    return zw_avro_rows_check(avro_value_set_branch(&field, spec.value_branch, branch), spec.branch);
}

int zw_avro_rows_union_get(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, avro_value_t *branch,
                           bool *is_null)
{
    int discriminant = 0;
    if (avro_value_get_discriminant(field, &discriminant) != 0 ||
        avro_value_get_current_branch(field, branch) != 0)
        return log_field(spec.field, name);
    *is_null = discriminant != spec.value_branch;
    return 0;
}

// ---------------------------------------------------------------------------
// Checked reads, capped lists and bytes
// ---------------------------------------------------------------------------

int zw_avro_rows_named_array(avro_value_t *record, const char *name, const char *text, avro_value_t *array)
{
    // Unlike zw_avro_rows_array, the text here gets the field name before the Avro error.
    if (avro_value_get_by_name(record, name, array, nullptr) == 0 && avro_value_reset(array) == 0)
        return 0;
    ZWS_LOG_ERROR(text, name, avro_strerror());
    return status_fail;
}

int zw_avro_rows_read_fixed(avro_value_t *field, const char *name, const void **data, size_t *size)
{
    if (avro_value_get_fixed(field, data, size) != 0) {
        ZWS_LOG_ERROR("Failed to get fixed value in the field '%s': %s", name, avro_strerror());
        return status_fail;
    }
    // A zero size with null data passes; only a nonempty value with no data is refused.
    if (*size && !*data) {
        ZWS_LOG_ERROR("Failed to get fixed value in the field '%s': %s", name, "no data behind a non-empty value");
        return status_fail;
    }
    return 0;
}

namespace zw_avro_rows_detail {

int read_checked_int(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, int32_t *value)
{
    int32_t number = 0;
    // The default spec spans all of int32, so this inner read can fail only in Avro; the caller's
    // range is checked next, with spec.range logged with the value alone.
    if (zw_avro_rows_read_int(field, name, zw_avro_row_spec{}, &number) != 0)
        return status_fail;
    if (number < spec.min || number > spec.max) {
        ZWS_LOG_ERROR(spec.range, number);
        return status_fail;
    }
    *value = number;
    return 0;
}

int read_checked_bytes(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, size_t size, void *out)
{
    const void *data = nullptr;
    size_t got = 0;
    if (zw_avro_rows_read_fixed(field, name, &data, &got) != 0)
        return status_fail;
    // Any size other than the member's logs spec.range with only the size held, for example 8 when
    // 16 is expected.
    if (got != size) {
        ZWS_LOG_ERROR(spec.range, got);
        return status_fail;
    }
    if (size)
        std::memcpy(out, data, size);
    return 0;
}

int write_bytes(avro_value_t *record, const char *name, const zw_avro_row_spec &spec,
                const std::vector<uint8_t> &bytes)
{
    // Avro copies what it is given: an empty list still hands it a buffer.
    static uint8_t none = 0;
    void *data = bytes.empty() ? &none : const_cast<uint8_t *>(bytes.data());
    avro_value_t field;
    if (zw_avro_rows_field(record, name, spec.field, &field) != 0)
        return status_fail;
    return zw_avro_rows_check(avro_value_set_bytes(&field, data, bytes.size()), spec.value);
}

int read_count(avro_value_t *field, const zw_avro_row_spec &spec)
{
    size_t count = 0;
    if (zw_avro_rows_check(avro_value_get_size(field, &count), spec.field) != 0)
        return status_fail;
    // The count is refused before any element is read. With max 100, a count of 101 logs
    // spec.range with 101.
    if (count > static_cast<size_t>(spec.max)) {
        ZWS_LOG_ERROR(spec.range, count);
        return status_fail;
    }
    return 0;
}

} // namespace zw_avro_rows_detail

namespace {

// The caller's text is formatted first and the Avro error put behind it:
// the log cuts a line at the same length either way.
constexpr size_t k_fail_text_max = 2048;

int fail_with(const char *format, va_list args)
{
    // Taken before anything else can call into the Avro library.
    const char *error = avro_strerror();
    char text[k_fail_text_max];
    // vsnprintf cuts the text to 2047 characters plus the terminator; a negative return marks a
    // formatting error, and the text is then logged empty.
    const int printed = std::vsnprintf(text, sizeof text, format, args);
    if (printed < 0)
        text[0] = '\0';
    // The caller's arguments never include the Avro error; it is appended after ": " here.
    ZWS_LOG_ERROR("%s: %s", text, error);
    return status_fail;
}

} // namespace

int zw_avro_rows_fail(const char *format, ...)
{
    va_list args;
    // The va_list is opened here because fail_with takes one ready-made, and it is closed before
    // the status is returned.
    va_start(args, format);
    const int status = fail_with(format, args);
    va_end(args);
    return status;
}

int zw_avro_rows_field_or(avro_value_t *record, const char *name, avro_value_t *field, const char *format, ...)
{
    // A successful lookup logs nothing and leaves the variadic arguments unread.
    if (avro_value_get_by_name(record, name, field, nullptr) == 0)
        return 0;
    va_list args;
    va_start(args, format);
    const int status = fail_with(format, args);
    va_end(args);
    return status;
}
