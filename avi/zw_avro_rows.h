// Rows: an Avro record described as a table of its fields, each naming the
// member of a C++ record it is read into or written from. One engine reads
// and writes every kind, so a message states its fields instead of calling
// the field helpers one by one, and a failure logs the text its row carries.
//
// Kinds, by the member's type:
//   integers of 8 to 32 bits  int       (read: checked against min..max)
//   int64_t, uint64_t         long
//   std::array<uint8_t, N>,   fixed of N bytes
//   uint8_t[N]
//   std::string, const char*  string    (const char*: write only; null fails)
//   char[N], std::array<char, N>  string up to its first NUL (write only)
//   std::vector<uint8_t>      array of int (read: each 0..255)
//   std::vector<std::string>  array of string
//   a record with rows        record
//   a vector of such records  array of records
//   std::optional<...>        union of null and a string or a record
//
// Status: 0 success, 22 failure after one log line. A read writes only the
// members of the rows it read; on failure the record may be half filled.
#pragma once

#include "avi/zw_avro.h"
#include "util/zws_log.h"

#include <avro.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// The texts and read checks of one row. Every text is a printf format whose
// arguments are fixed by the failure it reports:
//   missing      a required field is absent: (field name)
//   range        a read int outside min..max: (field name, value, min, max)
//   field        the array, record or union itself cannot be had: (Avro error)
//   element      an array element cannot be appended or set: (Avro error);
//                a byte list's element: (value, Avro error);
//                a text list's element: (text, Avro error)
//   branch       the union's value branch cannot be chosen: (Avro error)
//   value        the union's string cannot be set: (Avro error)
//   null_branch  the union's null branch cannot be chosen: (Avro error)
//   null_value   the union's null cannot be set: (Avro error)
// A null `field` logs "Failed to get the field '<name>': <Avro error>"; the
// scalar kinds log through the field helpers, with their own lines.
struct zw_avro_row_spec {
    bool required = true;
    int32_t min = INT32_MIN;
    int32_t max = INT32_MAX;
    const char *missing = "Missing the field '%s'";
    const char *range = "Field '%s' value %d out of range %d to %d";
    const char *field = nullptr;
    const char *element = nullptr;
    const char *branch = nullptr;
    const char *value = nullptr;
    const char *null_branch = nullptr;
    const char *null_value = nullptr;
    int value_branch = 0; // the union's branch that holds the value; the other is null
};

template <typename Rec> struct zw_avro_row {
    const char *name;
    int (*write)(avro_value_t *record, const Rec &rec, const zw_avro_row &row);
    int (*read)(avro_value_t *field, Rec &rec, const zw_avro_row &row);
    zw_avro_row_spec spec;
};

// ---------------------------------------------------------------------------
// The non-template steps, with their log lines.
// ---------------------------------------------------------------------------

// The field `name` of `record`; `text` (see zw_avro_row_spec::field) on failure.
int zw_avro_rows_field(avro_value_t *record, const char *name, const char *text, avro_value_t *field);
// The field emptied, for elements to be appended.
int zw_avro_rows_array(avro_value_t *record, const char *name, const char *text, avro_value_t *array);
int zw_avro_rows_append(avro_value_t *array, const char *text, avro_value_t *element);
int zw_avro_rows_int_element(avro_value_t *array, int32_t value, const char *text);
int zw_avro_rows_text_element(avro_value_t *array, const std::string &value, const char *text);
int zw_avro_rows_read_text_list(avro_value_t *field, const char *name, std::vector<std::string> *out);
// Logs `text` with the Avro error when `rc` is a failure; 0 or 22.
int zw_avro_rows_check(int rc, const char *text);
int zw_avro_rows_range(const char *name, int32_t value, const zw_avro_row_spec &spec);
int zw_avro_rows_read_int(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, int32_t *value);
int zw_avro_rows_read_long(avro_value_t *field, const char *name, int64_t *value);
int zw_avro_rows_read_text(avro_value_t *field, const char *name, std::string *value);
int zw_avro_rows_read_bytes(avro_value_t *field, const char *name, size_t size, void *out);
int zw_avro_rows_read_byte_list(avro_value_t *field, const char *name, std::vector<uint8_t> *out);
// Chooses the null or the value branch of a union field.
int zw_avro_rows_union_null(avro_value_t *record, const char *name, const zw_avro_row_spec &spec);
int zw_avro_rows_union_value(avro_value_t *record, const char *name, const zw_avro_row_spec &spec,
                             avro_value_t *branch);
// The union field's current value, or null when it holds the null branch.
int zw_avro_rows_union_get(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, avro_value_t *branch,
                           bool *is_null);

template <typename Rec> int zw_avro_write(avro_value_t *record, const Rec &rec, std::span<const zw_avro_row<Rec>> rows)
{
    for (const zw_avro_row<Rec> &row : rows) {
        if (row.write(record, rec, row) != 0)
            return 22;
    }
    return 0;
}

// An absent field that is not required leaves its member as it was.
template <typename Rec> int zw_avro_read(avro_value_t *record, Rec &rec, std::span<const zw_avro_row<Rec>> rows)
{
    for (const zw_avro_row<Rec> &row : rows) {
        avro_value_t field;
        if (avro_value_get_by_name(record, row.name, &field, nullptr) != 0) {
            if (!row.spec.required)
                continue;
            ZWS_LOG_ERROR(row.spec.missing, row.name);
            return 22;
        }
        if (!row.read) {
            ZWS_LOG_ERROR("Field '%s' is written only", row.name);
            return 22;
        }
        if (row.read(&field, rec, row) != 0)
            return 22;
    }
    return 0;
}

template <typename Rec, size_t N> int zw_avro_write(avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> (&rows)[N])
{
    return zw_avro_write<Rec>(record, rec, std::span<const zw_avro_row<Rec>>(rows));
}

template <typename Rec, size_t N> int zw_avro_read(avro_value_t *record, Rec &rec, const zw_avro_row<Rec> (&rows)[N])
{
    return zw_avro_read<Rec>(record, rec, std::span<const zw_avro_row<Rec>>(rows));
}

// ---------------------------------------------------------------------------
// Row makers: zw_avro_field<&Rec::member>("name", {spec}), and for records,
// lists of records and optional records zw_avro_nested<&Rec::member, rows>.
// ---------------------------------------------------------------------------

namespace zw_avro_rows_detail {

template <typename T> struct member_of;
template <typename C, typename M> struct member_of<M C::*> {
    using record = C;
    using type = M;
};

template <typename T> struct is_std_array : std::false_type {};
template <size_t N> struct is_std_array<std::array<uint8_t, N>> : std::true_type {};

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};

template <typename T> struct is_char_array : std::false_type {};
template <size_t N> struct is_char_array<char[N]> : std::true_type {};
template <size_t N> struct is_char_array<std::array<char, N>> : std::true_type {};

template <typename T> struct is_byte_array : std::false_type {};
template <size_t N> struct is_byte_array<uint8_t[N]> : std::true_type {};

template <typename T> constexpr bool is_int = std::is_integral_v<T> && sizeof(T) <= 4;
template <typename T> constexpr bool is_long = std::is_integral_v<T> && sizeof(T) == 8;

template <typename T> int write_scalar(avro_value_t *record, const char *name, const T &value)
{
    if constexpr (is_int<T>)
        return zw_avro_field_set_int(record, name, static_cast<int32_t>(value)) == 0 ? 0 : 22;
    else if constexpr (is_long<T>)
        return zw_avro_field_set_long(record, name, static_cast<int64_t>(value)) == 0 ? 0 : 22;
    else if constexpr (is_std_array<T>::value)
        return zw_avro_field_set_fixed(record, name, value.data(), value.size()) == 0 ? 0 : 22;
    else if constexpr (std::is_same_v<T, std::string>)
        return zw_avro_field_set_string(record, name, value.c_str()) == 0 ? 0 : 22;
    else if constexpr (std::is_same_v<T, const char *>)
        return zw_avro_field_set_string(record, name, value) == 0 ? 0 : 22;
    else if constexpr (is_byte_array<T>::value)
        return zw_avro_field_set_fixed(record, name, value, sizeof value) == 0 ? 0 : 22;
    else if constexpr (is_char_array<T>::value) {
        // A full array has no terminator: the text stops at its end.
        const char *data = std::data(value);
        return zw_avro_field_set_string(record, name, std::string(data, strnlen(data, sizeof value)).c_str()) == 0
                   ? 0
                   : 22;
    }
    else
        static_assert(sizeof(T) == 0, "no Avro kind for this member type");
}

template <typename T> int read_scalar(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, T *out)
{
    if constexpr (is_int<T>) {
        int32_t value = 0;
        if (zw_avro_rows_read_int(field, name, spec, &value) != 0)
            return 22;
        *out = static_cast<T>(value);
        return 0;
    } else if constexpr (is_long<T>) {
        int64_t value = 0;
        if (zw_avro_rows_read_long(field, name, &value) != 0)
            return 22;
        *out = static_cast<T>(value);
        return 0;
    } else if constexpr (is_std_array<T>::value) {
        return zw_avro_rows_read_bytes(field, name, out->size(), out->data());
    } else if constexpr (is_byte_array<T>::value) {
        return zw_avro_rows_read_bytes(field, name, sizeof *out, *out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return zw_avro_rows_read_text(field, name, out);
    } else {
        static_assert(sizeof(T) == 0, "no Avro kind to read into this member type");
    }
}

// A union of null and a value: `write` or `read` handles the value branch.
template <typename Rec, typename T, typename Write>
int write_optional(avro_value_t *record, const zw_avro_row<Rec> &row, const std::optional<T> &value, Write write)
{
    if (!value)
        return zw_avro_rows_union_null(record, row.name, row.spec);
    avro_value_t branch;
    if (zw_avro_rows_union_value(record, row.name, row.spec, &branch) != 0)
        return 22;
    return write(&branch, *value);
}

template <typename Rec, typename T, typename Read>
int read_optional(avro_value_t *field, const zw_avro_row<Rec> &row, std::optional<T> *out, Read read)
{
    avro_value_t branch;
    bool is_null = false;
    if (zw_avro_rows_union_get(field, row.name, row.spec, &branch, &is_null) != 0)
        return 22;
    if (is_null) {
        out->reset();
        return 0;
    }
    T value{};
    if (read(&branch, &value) != 0)
        return 22;
    *out = std::move(value);
    return 0;
}

} // namespace zw_avro_rows_detail

// A scalar, a byte list or an optional string.
template <auto Member>
constexpr auto zw_avro_field(const char *name, zw_avro_row_spec spec = {})
{
    namespace d = zw_avro_rows_detail;
    using Rec = typename d::member_of<decltype(Member)>::record;
    using T = typename d::member_of<decltype(Member)>::type;
    zw_avro_row<Rec> row{name, nullptr, nullptr, spec};
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            avro_value_t array;
            if (zw_avro_rows_array(record, r.name, r.spec.field, &array) != 0)
                return 22;
            for (const uint8_t value : rec.*Member) {
                if (zw_avro_rows_int_element(&array, value, r.spec.element) != 0)
                    return 22;
            }
            return 0;
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            return zw_avro_rows_read_byte_list(field, r.name, &(rec.*Member));
        };
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            avro_value_t array;
            if (zw_avro_rows_array(record, r.name, r.spec.field, &array) != 0)
                return 22;
            for (const std::string &text : rec.*Member) {
                if (zw_avro_rows_text_element(&array, text, r.spec.element) != 0)
                    return 22;
            }
            return 0;
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            return zw_avro_rows_read_text_list(field, r.name, &(rec.*Member));
        };
    } else if constexpr (d::is_optional<T>::value) {
        static_assert(std::is_same_v<typename T::value_type, std::string>, "an optional record needs its rows");
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            return d::write_optional(record, r, rec.*Member, [&](avro_value_t *branch, const std::string &text) {
                return zw_avro_rows_check(avro_value_set_string(branch, text.c_str()), r.spec.value);
            });
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            return d::read_optional(field, r, &(rec.*Member), [&](avro_value_t *branch, std::string *text) {
                return zw_avro_rows_read_text(branch, r.name, text);
            });
        };
    } else {
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            return d::write_scalar(record, r.name, rec.*Member);
        };
        if constexpr (!std::is_same_v<T, const char *> && !d::is_char_array<T>::value)
            row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
                return d::read_scalar(field, r.name, r.spec, &(rec.*Member));
            };
    }
    return row;
}

// A nested record, a list of records or an optional record, each written
// and read through `Rows`, the rows of the inner record.
template <auto Member, const auto &Rows>
constexpr auto zw_avro_nested(const char *name, zw_avro_row_spec spec = {})
{
    namespace d = zw_avro_rows_detail;
    using Rec = typename d::member_of<decltype(Member)>::record;
    using T = typename d::member_of<decltype(Member)>::type;
    zw_avro_row<Rec> row{name, nullptr, nullptr, spec};
    if constexpr (d::is_vector<T>::value) {
        using Entry = typename T::value_type;
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            avro_value_t array;
            if (zw_avro_rows_array(record, r.name, r.spec.field, &array) != 0)
                return 22;
            for (const Entry &entry : rec.*Member) {
                avro_value_t element;
                if (zw_avro_rows_append(&array, r.spec.element, &element) != 0 ||
                    zw_avro_write<Entry>(&element, entry, Rows) != 0)
                    return 22;
            }
            return 0;
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            size_t count = 0;
            if (zw_avro_rows_check(avro_value_get_size(field, &count), r.spec.field) != 0)
                return 22;
            T entries(count);
            for (size_t i = 0; i < count; i++) {
                avro_value_t element;
                if (zw_avro_rows_check(avro_value_get_by_index(field, i, &element, nullptr), r.spec.element) != 0 ||
                    zw_avro_read<Entry>(&element, entries[i], Rows) != 0)
                    return 22;
            }
            rec.*Member = std::move(entries);
            return 0;
        };
    } else if constexpr (d::is_optional<T>::value) {
        using Inner = typename T::value_type;
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            return d::write_optional(record, r, rec.*Member, [](avro_value_t *branch, const Inner &inner) {
                return zw_avro_write<Inner>(branch, inner, Rows);
            });
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            return d::read_optional(field, r, &(rec.*Member), [](avro_value_t *branch, Inner *inner) {
                return zw_avro_read<Inner>(branch, *inner, Rows);
            });
        };
    } else {
        row.write = [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
            avro_value_t field;
            if (zw_avro_rows_field(record, r.name, r.spec.field, &field) != 0)
                return 22;
            return zw_avro_write<T>(&field, rec.*Member, Rows);
        };
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &) {
            return zw_avro_read<T>(field, rec.*Member, Rows);
        };
    }
    return row;
}

// A value the record does not hold as a member: `Get` (a function of the
// record) computes it; written only.
template <typename Rec, auto Get> constexpr zw_avro_row<Rec> zw_avro_value(const char *name, zw_avro_row_spec spec = {})
{
    return {name,
            [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
                return zw_avro_rows_detail::write_scalar(record, r.name, Get(rec));
            },
            nullptr, spec};
}

// A nested record written from the same record as its parent, by `Rows`.
template <typename Rec, const auto &Rows> constexpr zw_avro_row<Rec> zw_avro_inner(const char *name,
                                                                                  zw_avro_row_spec spec = {})
{
    return {name,
            [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
                avro_value_t field;
                if (zw_avro_rows_field(record, r.name, r.spec.field, &field) != 0)
                    return 22;
                return zw_avro_write<Rec>(&field, rec, Rows);
            },
            nullptr, spec};
}

// A field too irregular for a kind: `write` writes it, with its own lines.
template <typename Rec>
constexpr zw_avro_row<Rec> zw_avro_custom(const char *name,
                                          int (*write)(avro_value_t *record, const Rec &rec,
                                                       const zw_avro_row<Rec> &row))
{
    return {name, write, nullptr, {}};
}

// ---------------------------------------------------------------------------
// Checked reads, capped lists and bytes: the kinds whose texts name the
// value alone, as the interface messages word them.
// ---------------------------------------------------------------------------

// `text` with the field's name and the Avro error, when the field cannot be
// had or emptied for elements to be appended.
int zw_avro_rows_named_array(avro_value_t *record, const char *name, const char *text, avro_value_t *array);
// The fixed value of `field` as Avro holds it, any size: the field helpers'
// lines when it cannot be had.
int zw_avro_rows_read_fixed(avro_value_t *field, const char *name, const void **data, size_t *size);

namespace zw_avro_rows_detail {

int read_checked_int(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, int32_t *value);
int read_checked_bytes(avro_value_t *field, const char *name, const zw_avro_row_spec &spec, size_t size, void *out);
int write_bytes(avro_value_t *record, const char *name, const zw_avro_row_spec &spec,
                const std::vector<uint8_t> &bytes);
int read_count(avro_value_t *field, const zw_avro_row_spec &spec);

} // namespace zw_avro_rows_detail

// An int read against min..max or a fixed read against its size, whose
// failed check logs `range` with the value alone (a fixed of another size:
// with its size). Written as zw_avro_field writes it.
template <auto Member>
constexpr auto zw_avro_checked(const char *name, zw_avro_row_spec spec)
{
    namespace d = zw_avro_rows_detail;
    using Rec = typename d::member_of<decltype(Member)>::record;
    using T = typename d::member_of<decltype(Member)>::type;
    zw_avro_row<Rec> row = zw_avro_field<Member>(name, spec);
    if constexpr (d::is_std_array<T>::value) {
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            return d::read_checked_bytes(field, r.name, r.spec, (rec.*Member).size(), (rec.*Member).data());
        };
    } else {
        static_assert(d::is_int<T>, "a checked row reads an int or a fixed");
        row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
            int32_t value = 0;
            if (d::read_checked_int(field, r.name, r.spec, &value) != 0)
                return 22;
            rec.*Member = static_cast<T>(value);
            return 0;
        };
    }
    return row;
}

// A list of records, as zw_avro_nested has it, that a read refuses before
// its first element when it holds more than `max` entries: `range` logged
// with the count (%zu), `field` when the count cannot be had.
template <auto Member, const auto &Rows>
constexpr auto zw_avro_capped(const char *name, zw_avro_row_spec spec)
{
    namespace d = zw_avro_rows_detail;
    using Rec = typename d::member_of<decltype(Member)>::record;
    static_assert(d::is_vector<typename d::member_of<decltype(Member)>::type>::value, "a capped row is a list");
    zw_avro_row<Rec> row = zw_avro_nested<Member, Rows>(name, spec);
    row.read = [](avro_value_t *field, Rec &rec, const zw_avro_row<Rec> &r) {
        if (d::read_count(field, r.spec) != 0)
            return 22;
        return zw_avro_nested<Member, Rows>(r.name, r.spec).read(field, rec, r);
    };
    return row;
}

// A byte list written as Avro bytes (empty: an empty byte string); `field`
// logged when the field cannot be had, `value` when it cannot be set, each
// with the Avro error. Written only.
template <auto Member>
constexpr auto zw_avro_bytes(const char *name, zw_avro_row_spec spec)
{
    namespace d = zw_avro_rows_detail;
    using Rec = typename d::member_of<decltype(Member)>::record;
    static_assert(std::is_same_v<typename d::member_of<decltype(Member)>::type, std::vector<uint8_t>>,
                  "a bytes row writes a byte list");
    return zw_avro_row<Rec>{name,
                            [](avro_value_t *record, const Rec &rec, const zw_avro_row<Rec> &r) {
                                return d::write_bytes(record, r.name, r.spec, rec.*Member);
                            },
                            nullptr, spec};
}

// ---------------------------------------------------------------------------
// Lines that name more than the field: the request envelope says which
// record type or message it was reading or writing. `format` and its
// arguments are logged followed by ": " and the Avro library's error text.
// ---------------------------------------------------------------------------

// Logs the line; 22.
int zw_avro_rows_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The field `name` of `record`; the line of `format` on failure.
int zw_avro_rows_field_or(avro_value_t *record, const char *name, avro_value_t *field, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
