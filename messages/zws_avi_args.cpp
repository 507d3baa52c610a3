#include "messages/zws_avi_args.h"

#include "avi/zw_avro.h"
#include "util/zws_log.h"
#include "util/zwu_number.h"
#include "util/zwu_uri.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

bool is_int_kind(zws_avi_arg_kind_t kind)
{
    return kind != ZWS_AVI_ARG_TEXT && kind != ZWS_AVI_ARG_DECODED && kind != ZWS_AVI_ARG_KEPT;
}

int parse_int(zws_avi_arg_kind_t kind, const char *text, int32_t *value_p)
{
    switch (kind) {
    case ZWS_AVI_ARG_INT: return zwu_parse_int32_non_negative(text, value_p);
    case ZWS_AVI_ARG_SIGNED: return zwu_parse_int32(text, value_p);
    case ZWS_AVI_ARG_LEADING: {
        // As the web interface's commands were always read: the number
        // must lead, and what follows it (a unit, say) is ignored. The
        // number itself must fit the field: a long cut to 32 bits would be
        // another number.
        char *end = nullptr;
        errno = 0;
        const long number = std::strtol(text, &end, 10);
        if (end == text || errno == ERANGE || number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max())
            return 22;
        *value_p = static_cast<int32_t>(number);
        return 0;
    }
    case ZWS_AVI_ARG_NODE_ID: {
        int64_t combined = 0;
        if (zwu_parse_int64_non_negative(text, &combined) != 0)
            return 22;
        *value_p = static_cast<int32_t>(combined & 0xFF);
        return 0;
    }
    case ZWS_AVI_ARG_NODE:
    case ZWS_AVI_ARG_NODE_OR_ALL: {
        // The node byte of a combined id names the node (261 is endpoint 0
        // of node 5). Anything wider than an endpoint's id, or a byte that
        // is no node id, is refused rather than narrowed onto another node.
        int64_t combined = 0;
        if (zwu_parse_int64_non_negative(text, &combined) != 0)
            return 22;
        if (combined == 0 && kind == ZWS_AVI_ARG_NODE_OR_ALL) {
            *value_p = 0;
            return 0;
        }
        const int64_t node = combined & 0xFF;
        if (zwu_number_is_uint16(combined) != 0 || node < ZWS_AVI_NODE_ID_MIN || node > ZWS_AVI_NODE_ID_MAX)
            return 22;
        *value_p = static_cast<int32_t>(node);
        return 0;
    }
    case ZWS_AVI_ARG_U8: {
        if (zwu_parse_int32_non_negative(text, value_p) != 0 || zwu_number_is_uint8(*value_p) != 0)
            return 22;
        return 0;
    }
    case ZWS_AVI_ARG_FLAG: return zwu_parse_int32_non_negative(text, value_p) != 0 || *value_p > 1 ? 22 : 0;
    default: return 22;
    }
}

// One present pair: parse, decode and set. 0, 22 or 12.
int set_from_pair(const zws_avi_arg_spec_t &spec, const char *text, avro_value_t *parameter, int32_t *int_p)
{
    if (is_int_kind(spec.kind)) {
        int32_t value = 0;
        if (parse_int(spec.kind, text, &value) != 0) {
            ZWS_LOG_ERROR("Failed to parse the value of '%s'", spec.pair);
            return 22;
        }
        if (zw_avro_field_set_int(parameter, spec.field, value) != 0)
            return 22;
        *int_p = value;
        return 0;
    }
    if (spec.kind == ZWS_AVI_ARG_TEXT)
        return zw_avro_field_set_string(parameter, spec.field, text) == 0 ? 0 : 22;
    if (spec.kind == ZWS_AVI_ARG_KEPT) {
        const size_t length = std::strlen(text);
        const size_t kept = zws_avi_encoded_cut_length(text, length, spec.value < 0 ? 0 : static_cast<size_t>(spec.value));
        if (kept == length)
            return zw_avro_field_set_string(parameter, spec.field, text) == 0 ? 0 : 22;
        try {
            const std::string cut(text, kept);
            return zw_avro_field_set_string(parameter, spec.field, cut.c_str()) == 0 ? 0 : 22;
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 12;
        }
    }
    // Decoding never makes a text longer.
    std::string decoded;
    try {
        decoded.assign(std::strlen(text) + 1, '\0');
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 12;
    }
    if (zwu_uri_decode_string(decoded.data(), decoded.size(), text) != 0)
        return 22;
    return zw_avro_field_set_string(parameter, spec.field, decoded.c_str()) == 0 ? 0 : 22;
}

} // namespace

int zws_avi_args_read(const zws_avi_arg_spec_t *specs, int spec_count, zws_key_value_t *args, int args_count,
                      avro_value_t *parameter, zws_avi_args_result_t *result_p)
{
    zws_avi_args_result_t result{0, 0, -1};
    if (!parameter || (spec_count > 0 && !specs))
        return 22;
    int position = 0;
    for (int i = 0; i < spec_count; i++) {
        const zws_avi_arg_spec_t &spec = specs[i];
        if (spec.kind == ZWS_AVI_ARG_CONST) {
            if (zw_avro_field_set_int(parameter, spec.field, spec.value) != 0)
                return 22;
            continue;
        }
        const bool present = args && position < args_count && args[position].key && spec.pair &&
                             std::strcmp(args[position].key, spec.pair) == 0;
        if (!present) {
            if (spec.presence == ZWS_AVI_ARG_REQUIRED) {
                ZWS_LOG_ERROR("Missing the required argument '%s'", spec.pair ? spec.pair : "");
                return 22;
            }
            if (spec.presence == ZWS_AVI_ARG_DEFAULT && zw_avro_field_set_int(parameter, spec.field, spec.value) != 0)
                return 22;
            continue;
        }
        const char *text = args[position].value ? args[position].value : "";
        const int status = set_from_pair(spec, text, parameter, &result.last_int);
        if (status != 0)
            return status;
        position++;
        result.set_count++;
    }
    result.consumed = position;
    if (result_p)
        *result_p = result;
    return 0;
}

size_t zws_avi_encoded_cut_length(const char *text, size_t length, size_t limit)
{
    if (!text || length <= limit)
        return text ? length : 0;
    // The text as units that decode to one byte each: an escape ("%" and
    // the one or two hexadecimal digits the decoder takes) or a raw byte.
    // A cut may fall before a unit whose byte starts a character.
    size_t cut = 0;
    size_t continuations = 0; // continuation bytes since the last start
    for (size_t at = 0; at < length;) {
        size_t unit = 1;
        auto byte = static_cast<unsigned char>(text[at]);
        if (text[at] == '%') {
            int digits = 0;
            unsigned value = 0;
            while (digits < 2 && at + 1 + digits < length && zwu_hex_digit(text[at + 1 + digits]) >= 0)
                value = value * 16 + static_cast<unsigned>(zwu_hex_digit(text[at + 1 + digits++]));
            if (digits > 0) {
                unit = 1 + static_cast<size_t>(digits);
                byte = static_cast<unsigned char>(value);
            }
        }
        const bool continuation = (byte & 0xC0) == 0x80;
        // A run of more continuation bytes than one character holds is no
        // character: any place in it will do.
        if (!continuation || ++continuations > 3) {
            cut = at;
            if (!continuation)
                continuations = 0;
        }
        if (at + unit > limit)
            return cut;
        at += unit;
    }
    return length;
}

bool zws_avi_pair_is(const zws_key_value_t *args, int args_count, int position, const char *name)
{
    return args && position < args_count && args[position].key && std::strcmp(args[position].key, name) == 0;
}
