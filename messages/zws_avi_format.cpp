/*
 * Renders XML templates from Avro records by handing the template renderer a lookup callback that
 * resolves each placeholder by name. The public render functions build a render_context holding
 * the record, the extra fields and the form's log lines. record_lookup checks the extras first,
 * then walks the dotted path through nested records and union branches, and converts what it finds
 * to the placeholder's kind. Scaled readings look back up to the record that holds them for its
 * size and precision. The rest of the file is shared readers for arrays, optional text and
 * addresses used by hand-written handlers.
 */
#include "messages/zws_avi_format.h"

#include "util/zws_log.h"
#include "util/zwu_inet.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <string_view>

namespace {

// State passed through the renderer's void pointer to record_lookup for one template. It lives on
// render's stack, so text pointing into scratch is valid only during that render call.
struct render_context {
    // May be null when every placeholder is an extra; record_lookup then fails any name that is
    // not an extra.
    avro_value_t *record;
    const zws_xml_field_t *extra;
    int extra_count;
    std::span<const zws_avi_value_field_t> value_fields;
    std::span<const zws_avi_field_text_t> field_texts;
    // Texts made for placeholders; stable while rendering, and nothing is
    // allocated for them while there are none.
    std::list<std::string> scratch;
};

// The row of `texts` for the field `path` (path_length bytes), or null.
const zws_avi_field_text_t *field_text(std::span<const zws_avi_field_text_t> texts, const char *path,
                                       size_t path_length)
{
    // Matches whole names only, by length and then bytes, so a lookup of the prefix "meter" (5
    // bytes of "meter.value") never matches a row for "meter.value". Rows with a null field are
    // skipped.
    for (const zws_avi_field_text_t &row : texts) {
        if (row.field && std::strlen(row.field) == path_length && std::memcmp(row.field, path, path_length) == 0)
            return &row;
    }
    return nullptr;
}

// Logs that the field `path` could not be had, `failed` bytes of it naming
// the part that is missing: the row of that part, else the `element` text
// of the nearest record above it that has one, else the path itself.
void log_missing(std::span<const zws_avi_field_text_t> texts, const char *path, size_t path_length, size_t failed,
                 const char *reason)
{
    // First the row for exactly the prefix that failed, path[0..failed).
    const zws_avi_field_text_t *row = field_text(texts, path, failed);
    if (row && row->missing) {
        ZWS_LOG_ERROR(row->missing, reason);
        return;
    }
    // Then each enclosing record prefix, innermost first: for "a.b.c" failing at "c" (failed 5),
    // the dots at 3 and 1 give "a.b" and then "a".
    for (size_t end = failed; end > 0; end--) {
        if (path[end - 1] != '.')
            continue;
        row = field_text(texts, path, end - 1);
        if (row && row->element) {
            ZWS_LOG_ERROR(row->element, reason);
            return;
        }
    }
    // The fallback names the whole path, not just the part that failed.
    ZWS_LOG_ERROR("Failed to get the field '%.*s': %s", static_cast<int>(path_length), path, reason);
}

// Logs that the size of the list `path` could not be had.
void log_size(std::span<const zws_avi_field_text_t> texts, const char *path, size_t path_length)
{
    const zws_avi_field_text_t *row = field_text(texts, path, path_length);
    if (row && row->size)
        ZWS_LOG_ERROR("%s", row->size);
    else
        ZWS_LOG_ERROR("Failed to get the size of '%.*s'", static_cast<int>(path_length), path);
}

// The value at `path` (a dotted field path) below `record`.
bool walk(avro_value_t *record, const char *path, size_t path_length, avro_value_t *value_p,
          std::span<const zws_avi_field_text_t> texts = {})
{
    // Walks with a local handle, so *record still refers to the top record afterwards.
    avro_value_t current = *record;
    size_t at = 0;
    // The `<=` lets the last segment run; after it, at is path_length + 1 and the loop stops. For
    // "a.b" (3 bytes) the segments are [0,1) and [2,3), then at becomes 4.
    while (at <= path_length) {
        // With no dot left, the segment runs to path_length. A trailing dot leaves an empty final
        // segment, so "a." fails there.
        const char *dot = static_cast<const char *>(std::memchr(path + at, '.', path_length - at));
        const size_t end = dot ? static_cast<size_t>(dot - path) : path_length;
        // Field names are short: one on the stack, a longer one on the heap.
        char short_name[64];
        std::string long_name;
        const char *name = short_name;
        // Names shorter than 64 bytes, leaving room for the terminator, are copied to the stack.
        if (end - at < sizeof short_name) {
            std::memcpy(short_name, path + at, end - at);
            short_name[end - at] = '\0';
        } else {
            long_name.assign(path + at, end - at);
            name = long_name.c_str();
        }
        avro_value_t child;
        // An empty segment (leading, doubled or trailing dot), a parent that is not a record, or
        // an absent name all fail. Passing end as the failed length makes the log line cover the
        // path up to this segment.
        if (end == at || avro_value_get_type(&current) != AVRO_RECORD ||
            avro_value_get_by_name(&current, name, &child, nullptr) != 0) {
            log_missing(texts, path, path_length, end, avro_strerror());
            return false;
        }
        // A union is replaced by its current branch, so a path can pass through an optional
        // record.
        if (avro_value_get_type(&child) == AVRO_UNION) {
            avro_value_t branch;
            // A null branch is reported as a missing field, not as an empty value.
            if (avro_value_get_current_branch(&child, &branch) != 0 || avro_value_get_type(&branch) == AVRO_NULL) {
                log_missing(texts, path, path_length, end, "no value in its union");
                return false;
            }
            child = branch;
        }
        current = child;
        at = end + 1;
    }
    *value_p = current;
    return true;
}

// Widens int, long or boolean into 64 bits. An int is sign-extended first, so -1 becomes all ones;
// a boolean gives 0 or 1. Any other type fails without a log line.
bool read_integer(avro_value_t *value, uint64_t *bits_p)
{
    switch (avro_value_get_type(value)) {
    case AVRO_INT32: {
        int32_t v = 0;
        if (avro_value_get_int(value, &v) != 0)
            return false;
        *bits_p = static_cast<uint64_t>(static_cast<int64_t>(v));
        return true;
    }
    case AVRO_INT64: {
        int64_t v = 0;
        if (avro_value_get_long(value, &v) != 0)
            return false;
        *bits_p = static_cast<uint64_t>(v);
        return true;
    }
    case AVRO_BOOLEAN: {
        int v = 0;
        if (avro_value_get_boolean(value, &v) != 0)
            return false;
        *bits_p = v ? 1 : 0;
        return true;
    }
    default: return false;
    }
}

// The reading in the fixed field `path`, read with the `size` and
// `precision` of the record that holds the field.
int scaled_lookup(render_context *context, avro_value_t *field, const char *path, size_t path_length,
                  zws_xml_value_t *value_p)
{
    const void *bytes = nullptr;
    size_t length = 0;
    // Only a fixed field can hold a scaled reading; any other type fails here without logging.
    if (avro_value_get_type(field) != AVRO_FIXED || avro_value_get_fixed(field, &bytes, &length) != 0)
        return 22;
    const std::string_view name(path, path_length);
    // The holder is the record named by everything before the last dot. For a plain name such as
    // "value", the top record is the holder.
    const size_t dot = name.rfind('.');
    avro_value_t holder = *context->record;
    // For "meter.value", dot is 5, so this walks "meter".
    if (dot != std::string_view::npos && !walk(context->record, path, dot, &holder, context->field_texts))
        return 22;
    avro_value_t size_value;
    avro_value_t precision_value;
    uint64_t size = 0;
    uint64_t precision = 0;
    // size and precision must be int, long or boolean fields of the holder. They are read as 64
    // bits and narrowed to int32 for the conversion.
    if (avro_value_get_type(&holder) != AVRO_RECORD ||
        avro_value_get_by_name(&holder, "size", &size_value, nullptr) != 0 ||
        avro_value_get_by_name(&holder, "precision", &precision_value, nullptr) != 0 ||
        !read_integer(&size_value, &size) || !read_integer(&precision_value, &precision)) {
        // The log line is the holder prefix's element text if a row has one, else a generic line.
        const zws_avi_field_text_t *row =
            dot == std::string_view::npos ? nullptr : field_text(context->field_texts, path, dot);
        if (row && row->element)
            ZWS_LOG_ERROR(row->element, avro_strerror());
        else
            ZWS_LOG_ERROR("Failed to get the size and precision of '%.*s'", static_cast<int>(path_length), path);
        return 22;
    }
    // A zero status means the bytes fit the size and precision and *value_p was set.
    if (zws_xml_scaled_from_field(bytes, length, static_cast<int32_t>(size), static_cast<int32_t>(precision),
                                  value_p) == 0)
        return 0;
    // value_fields lines are keyed by leaf name, so "meter.value" and "value" share the line for
    // "value".
    const std::string_view leaf = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (const zws_avi_value_field_t &line : context->value_fields) {
        if (line.field && leaf == line.field) {
            ZWS_LOG_ERROR("%s", line.size_text);
            return 22;
        }
    }
    ZWS_LOG_ERROR("Invalid %.*s field size", static_cast<int>(leaf.size()), leaf.data());
    return 22;
}

// Called by the renderer for each placeholder, with a name bounded by name_length and the kind it
// asks for. Returns 0 with *value_p set, or 22.
int record_lookup(void *context_p, const char *name, size_t name_length, zws_xml_kind_t kind,
                  zws_xml_value_t *value_p)
{
    auto *context = static_cast<render_context *>(context_p);
    // Extras are checked before the record and by exact name, so an extra hides a record field of
    // the same name.
    for (int i = 0; i < context->extra_count; i++) {
        const char *field = context->extra[i].name;
        if (field && std::strlen(field) == name_length && std::memcmp(field, name, name_length) == 0) {
            *value_p = context->extra[i].value;
            return 0;
        }
    }
    avro_value_t value;
    if (!context->record || !walk(context->record, name, name_length, &value, context->field_texts))
        return 22;
    // Every integer kind, signed and hex included, stores the raw 64 bits through zws_xml_uint, so
    // an int -1 arrives sign-extended.
    switch (kind) {
    case ZWS_XML_U8:
    case ZWS_XML_U16:
    case ZWS_XML_U32:
    case ZWS_XML_U64:
    case ZWS_XML_I32:
    case ZWS_XML_I64:
    case ZWS_XML_X32: {
        uint64_t bits = 0;
        if (!read_integer(&value, &bits))
            return 22;
        *value_p = zws_xml_uint(bits);
        return 0;
    }
    // f7 accepts a double, or a float widened to double.
    case ZWS_XML_F7: {
        double real = 0;
        if (avro_value_get_type(&value) == AVRO_DOUBLE) {
            if (avro_value_get_double(&value, &real) != 0)
                return 22;
        } else if (avro_value_get_type(&value) == AVRO_FLOAT) {
            float single = 0;
            if (avro_value_get_float(&value, &single) != 0)
                return 22;
            real = single;
        } else {
            return 22;
        }
        *value_p = zws_xml_real(real);
        return 0;
    }
    case ZWS_XML_TEXT:
    case ZWS_XML_URI: {
        const void *bytes = nullptr;
        size_t size = 0;
        const avro_type_t type = avro_value_get_type(&value);
        if (type == AVRO_STRING) {
            const char *text = nullptr;
            if (avro_value_get_string(&value, &text, &size) != 0 || !text)
                return 22;
            *value_p = zws_xml_text(text);
            return 0;
        }
        // Bytes are copied into scratch to get a terminated string.
        if (type != AVRO_BYTES || avro_value_get_bytes(&value, &bytes, &size) != 0)
            return 22;
        // Bytes carry no terminator, and a NUL inside ends the text.
        context->scratch.emplace_back(static_cast<const char *>(bytes), size);
        *value_p = zws_xml_text(context->scratch.back().c_str());
        return 0;
    }
    // Each element must be an integer and is written "n,", so [37, 300] becomes "37,300,".
    case ZWS_XML_LIST: {
        size_t count = 0;
        if (avro_value_get_type(&value) != AVRO_ARRAY || avro_value_get_size(&value, &count) != 0) {
            log_size(context->field_texts, name, name_length);
            return 22;
        }
        std::string joined;
        for (size_t i = 0; i < count; i++) {
            avro_value_t element;
            uint64_t bits = 0;
            // A bad element is logged only when the list's row has an element text; otherwise 22
            // is returned without a line.
            if (avro_value_get_by_index(&value, i, &element, nullptr) != 0 || !read_integer(&element, &bits)) {
                const zws_avi_field_text_t *row = field_text(context->field_texts, name, name_length);
                if (row && row->element)
                    ZWS_LOG_ERROR(row->element, avro_strerror());
                return 22;
            }
            zws_avi_list_append(&joined, bits);
        }
        // Moving joined into scratch keeps its text alive for the rest of the render. std::list
        // does not relocate earlier elements on push_back, so earlier pointers stay valid.
        context->scratch.push_back(std::move(joined));
        *value_p = zws_xml_text(context->scratch.back().c_str());
        return 0;
    }
    case ZWS_XML_SCALED: return scaled_lookup(context, &value, name, name_length, value_p);
    }
    // Any kind not handled above fails.
    return 22;
}

// known is true only for versions 1 and 2. For a known version, a null template means that form
// writes nothing.
const char *form_template(int web_api_version, const zws_avi_form_t &form, bool *known)
{
    *known = web_api_version == 1 || web_api_version == 2;
    return web_api_version == 1 ? form.older : web_api_version == 2 ? form.current : nullptr;
}

int render(zwu_string_buffer_t out, const char *xml_template, avro_value_t *record, const zws_xml_field_t *extra,
           int extra_count, std::span<const zws_avi_value_field_t> value_fields = {},
           std::span<const zws_avi_field_text_t> field_texts = {})
{
    // A bad_alloc thrown while the context is built or while the template renders is logged and
    // turned into status 22.
    try {
        // scratch starts empty on each call, so each entry in render_each gets its own.
        render_context context{record, extra, extra_count, value_fields, field_texts, {}};
        return zws_xml_render_lookup(out, xml_template, record_lookup, &context);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
}

} // namespace

// Renders without form texts, so failures log only the generic lines.
int zws_avi_render(zwu_string_buffer_t out, const char *xml_template, avro_value_t *record,
                   const zws_xml_field_t *extra, int extra_count)
{
    return render(out, xml_template, record, extra, extra_count);
}

int zws_avi_render_form(zwu_string_buffer_t out, int web_api_version, const zws_avi_form_t &form,
                        avro_value_t *record, const zws_xml_field_t *extra, int extra_count)
{
    bool known = false;
    const char *xml_template = form_template(web_api_version, form, &known);
    if (!known) {
        ZWS_LOG_ERROR("Unknown web API version %d", web_api_version);
        return 22;
    }
    // A null template for a known version succeeds and writes nothing.
    return xml_template
               ? render(out, xml_template, record, extra, extra_count, form.value_fields, form.field_texts)
               : 0;
}

int zws_avi_render_each(zwu_string_buffer_t out, int web_api_version, const zws_avi_form_t &form,
                        avro_value_t *record, const char *array_field, const zws_xml_field_t *extra,
                        int extra_count)
{
    bool known = false;
    const char *xml_template = form_template(web_api_version, form, &known);
    if (!known) {
        ZWS_LOG_ERROR("Unknown web API version %d", web_api_version);
        return 22;
    }
    avro_value_t array;
    size_t count = 0;
    const size_t field_length = array_field ? std::strlen(array_field) : 0;
    // The array is looked up directly by name, not through walk, so it must be a top-level,
    // non-union field of the record.
    if (!record || !array_field || avro_value_get_by_name(record, array_field, &array, nullptr) != 0 ||
        avro_value_get_type(&array) != AVRO_ARRAY) {
        // Passing the whole length as the failed part lets the row for array_field supply the
        // missing-field line.
        log_missing(form.field_texts, array_field ? array_field : "", field_length, field_length, avro_strerror());
        return 22;
    }
    if (avro_value_get_size(&array, &count) != 0) {
        log_size(form.field_texts, array_field, field_length);
        return 22;
    }
    // A missing array or unknown size is reported even when this version's template is null; only
    // after those checks does a null template return 0.
    if (!xml_template)
        return 0;
    // The mark is taken before the first entry, so a failure at any entry truncates everything
    // this call wrote.
    const int mark = zwu_string_buffer_length(out);
    for (size_t i = 0; i < count; i++) {
        avro_value_t entry;
        if (avro_value_get_by_index(&array, i, &entry, nullptr) != 0 ||
            render(out, xml_template, &entry, extra, extra_count, form.value_fields, form.field_texts) != 0) {
            // Keep the buffer as it was: no half list.
            out->length = mark;
            // The terminator at mark is restored together with the length.
            out->data[mark] = '\0';
            return 22;
        }
    }
    return 0;
}

// Keeps only the low 32 bits: 2^32 + 5 prints 5, and a sign-extended -1 prints 4294967295.
void zws_avi_list_append(std::string *list, uint64_t bits)
{
    // An element is written whole, as the int it travels as: a command
    // class or a node id above 255 is never shown as another one.
    *list += std::to_string(static_cast<uint32_t>(bits));
    *list += ',';
}

int zws_avi_get_array(avro_value_t *record, const char *field, const char *missing_text, const char *size_text,
                      avro_value_t *array_p, size_t *count_p)
{
    // A top-level field only; a union is not looked through. missing_text gets the Avro error as
    // its "%s".
    if (!record || avro_value_get_by_name(record, field, array_p, nullptr) != 0 ||
        avro_value_get_type(array_p) != AVRO_ARRAY) {
        ZWS_LOG_ERROR(missing_text, avro_strerror());
        return 22;
    }
    if (avro_value_get_size(array_p, count_p) != 0) {
        ZWS_LOG_ERROR("%s", size_text);
        return 22;
    }
    return 0;
}

int zws_avi_get_optional_text(avro_value_t *record, const char *field, const char *record_name,
                              const char *union_name, std::string *text_p, int *present_p, int *branch_p)
{
    avro_value_t name;
    if (!record || avro_value_get_by_name(record, field, &name, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get '%s' field from %s record: %s", field, record_name, avro_strerror());
        return 22;
    }
    int branch_number = -1;
    // The field must be a union. Any branch that is not a string, null or otherwise, gives empty
    // text with present 0 and success.
    if (avro_value_get_type(&name) != AVRO_UNION || avro_value_get_discriminant(&name, &branch_number) != 0) {
        ZWS_LOG_ERROR("Failed to get branch number of '%s' field: %s", union_name, avro_strerror());
        return 22;
    }
    avro_value_t branch;
    if (avro_value_get_current_branch(&name, &branch) != 0) {
        ZWS_LOG_ERROR("Failed to get '%s' field in branch '%d': %s", field, branch_number, avro_strerror());
        return 22;
    }
    // Outputs change only after the union has been read, so the earlier failures leave *text_p as
    // it was.
    text_p->clear();
    *present_p = 0;
    if (branch_p)
        *branch_p = branch_number;
    if (avro_value_get_type(&branch) != AVRO_STRING)
        return 0;
    const char *text = nullptr;
    size_t size = 0;
    if (avro_value_get_string(&branch, &text, &size) != 0 || !text) {
        ZWS_LOG_ERROR("Failed to get '%s' %s", field, avro_strerror());
        return 22;
    }
    // The size counts the terminator; a NUL inside ends the text.
    text_p->assign(text);
    *present_p = 1;
    return 0;
}

int zws_avi_get_address_text(avro_value_t *record, const char *address_field, int32_t address_type,
                             std::string *text_p)
{
    static const uint8_t k_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    avro_value_t field;
    const void *bytes = nullptr;
    size_t size = 0;
    if (!record || avro_value_get_by_name(record, address_field, &field, nullptr) != 0 ||
        avro_value_get_type(&field) != AVRO_FIXED || avro_value_get_fixed(&field, &bytes, &size) != 0) {
        ZWS_LOG_ERROR("Failed to get the field '%s': %s", address_field, avro_strerror());
        return 22;
    }
    // The size must be 16 for both types; for type 1 the formatter reads the first 4 bytes.
    if (size != 16) {
        ZWS_LOG_ERROR("Gateway address of %zu bytes instead of 16", size);
        return 22;
    }
    if (address_type != 0 && address_type != 1) {
        ZWS_LOG_ERROR("Invalid IP address type %d", address_type);
        return 22;
    }
    uint8_t address[16];
    std::memcpy(address, bytes, sizeof address);
    // For type 1, when the first 12 bytes equal k_mapped_prefix, the last 4 bytes move to the
    // front and the rest are zeroed. Both layouts then give the formatter the same first 4 bytes.
    if (address_type == 1 && std::memcmp(address, k_mapped_prefix, sizeof k_mapped_prefix) == 0) {
        std::memmove(address, address + 12, 4);
        std::memset(address + 4, 0, 12);
    }
    char text[ZWU_INET_ADDRSTRLEN] = {};
    // The type was checked to be 0 or 1, so the narrowing cast keeps its value.
    if (zwu_inet_ntop_iptype(address, text, static_cast<uint8_t>(address_type), sizeof text) != 0)
        return 22;
    text_p->assign(text);
    return 0;
}
