// The gateway's own interfaces. Addresses travel as 16-byte fixed fields:
// a request's address texts are percent-decoded and converted (an IPv4 text
// becomes IPv4-mapped), and a reply's addresses are written back as text
// (IPv4-mapped ones as IPv4). Written by hand are the requests with
// addresses and the answers that hold them; the lock set and the
// configuration status are rows.
#include "messages/zws_avi_if_zip_gateway.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"
#include "util/zwu_inet.h"
#include "util/zwu_number.h"
#include "util/zwu_uri.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

namespace {

// The width of every address field in requests and answers. read_address always writes exactly
// this many bytes, and address_text fails with 22 on a field of any other size.
constexpr size_t k_address_size = 16;
// The fixed width of the peer name field. mode_get_result rejects a field whose size differs from
// this before it reads any byte of the name.
constexpr size_t k_peer_name_size = 63;
// Address texts are at most an IPv6 text long; peer names fit the fixed
// field with a zero byte after them.
constexpr size_t k_address_text_max = ZWU_INET_ADDRSTRLEN - 1;
// This makes read_name's text buffer exactly the field's 63 bytes, so the copied name never needs
// more room than the field gives.
constexpr size_t k_peer_name_max = k_peer_name_size - 1;
// The two values mode_set_argument accepts for the parsed mode pair. Any other value, for example
// 0 or 3, is logged and fails with 22.
constexpr int32_t k_mode_standalone = 1;
constexpr int32_t k_mode_portal = 2;

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// One pair of a request in its place: a number (non-negative 32-bit
// decimal), an address text, or the peer's name.
enum class pair_kind { number, address, name };

// One expected pair: the request key `pair`, how its value is parsed, and the record field `field`
// that receives the result. read_pairs walks tables of these rows in order, one pair per row.
struct pair_row {
    const char *pair;
    pair_kind kind;
    const char *field;
};

// The value of the pair at `position` when it has the name `name`.
const char *pair_value(const zws_key_value_t *args, int args_count, int position, const char *name)
{
    // The match is strictly positional. If the pair at `position` has another key, if `position`
    // runs past args_count, or if there is no args array, the argument counts as missing. For
    // example, rows mode, peer_addr against args mode=2, peer_name=x fail at position 1.
    if (!args || position >= args_count || !args[position].key || std::strcmp(args[position].key, name) != 0) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", name);
        return nullptr;
    }
    // A key without a value reads as the empty string, so the row's parser decides whether an
    // empty value is accepted.
    return args[position].value ? args[position].value : "";
}

// Percent-decodes the value, converts the text to 16 bytes with zwu_inet_pton and stores them in
// the fixed field. A failure at any of the three steps returns 22.
int read_address(const char *value, avro_value_t *parameter, const char *field)
{
    char text[k_address_text_max + 1] = {};
    uint8_t address[k_address_size] = {};
    if (zwu_uri_decode_string(text, sizeof text, value) != 0 || zwu_inet_pton(text, address) != 0)
        return 22;
    return zw_avro_field_set_fixed(parameter, field, address, sizeof address) == 0 ? 0 : 22;
}

// The name goes as 63 bytes, its text then zeros, with its length beside.
int read_name(const char *value, avro_value_t *parameter, const char *field)
{
    char text[k_peer_name_max + 1] = {};
    // The text is decoded into a zeroed buffer of the field's size, and a decoding failure rejects
    // the request with 22.
    if (zwu_uri_decode_string(text, sizeof text, value) != 0)
        return 22;
    // The field starts all zero, so the bytes after the name stay zero. strlen stops at the first
    // zero byte of the decoded text, so the stored length counts only the bytes before it.
    uint8_t name[k_peer_name_size] = {};
    const size_t length = std::strlen(text);
    std::memcpy(name, text, length);
    // Both the fixed field and peer_name_length must be set. mode_get_result later trusts this
    // length to cut the name back out of the 63 bytes.
    if (zw_avro_field_set_fixed(parameter, field, name, sizeof name) != 0 ||
        zw_avro_field_set_int(parameter, "peer_name_length", static_cast<int32_t>(length)) != 0)
        return 22;
    return 0;
}

// Walks `rows` over the pairs from `*position`, every pair required and in
// its place; the position ends after the last pair taken.
int read_pairs(std::span<const pair_row> rows, zws_key_value_t *args, int args_count, int *position,
               avro_value_t *parameter, int32_t *last_number = nullptr)
{
    // Each row takes exactly one pair at *position. On a failure *position is left at the failing
    // pair, because the increment comes after the status check.
    for (const pair_row &row : rows) {
        const char *value = pair_value(args, args_count, *position, row.pair);
        if (!value)
            return 22;
        int status = 22;
        switch (row.kind) {
        case pair_kind::number: {
            int32_t number = 0;
            // Only a value that both parses as a non-negative 32-bit number and is stored in the
            // record is reported through *last_number. mode_set_argument therefore sees a mode
            // only when it was valid.
            if (zwu_parse_int32_non_negative(value, &number) == 0 &&
                zw_avro_field_set_int(parameter, row.field, number) == 0) {
                status = 0;
                if (last_number)
                    *last_number = number;
            }
            break;
        }
        case pair_kind::address:
            status = read_address(value, parameter, row.field);
            break;
        case pair_kind::name:
            status = read_name(value, parameter, row.field);
            break;
        }
        if (status != 0)
            return 22;
        // The position advances only after a successful row. A second read_pairs call on the same
        // position, as in mode_set_argument, then continues at the next pair.
        ++*position;
    }
    return 0;
}

// Binds a constexpr row table, through the reference template parameter, into an argument handler
// of the shape the descriptor table takes. The handler always starts reading at the first pair.
template <const auto &Rows> int pairs_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    int position = 0;
    return read_pairs(Rows, args, args_count, &position, parameter);
}

constexpr pair_row k_mode_head[] = {{"mode", pair_kind::number, "mode"}};
// Read only in portal mode, right after k_mode_head. A portal request must therefore list mode,
// peer_addr, peer_name and peer_port in exactly this order.
constexpr pair_row k_mode_peer[] = {
    {"peer_addr", pair_kind::address, "ipv6_address"},
    {"peer_name", pair_kind::name, "peer_name"},
    {"peer_port", pair_kind::number, "port"},
};

// Stand-alone mode takes no peer (its fields stay zero); portal mode needs
// the whole peer; the gateway knows no other mode.
int mode_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // The position is shared by both read_pairs calls, so the peer pairs are read from just after
    // mode. With mode=2, peer_addr, peer_name, peer_port=4123, the position is 1 after the head
    // and 4 after the peer.
    int position = 0;
    int32_t mode = 0;
    if (read_pairs(k_mode_head, args, args_count, &position, parameter, &mode) != 0)
        return 22;
    // Stand-alone mode returns at once. Any pairs after mode are not read, so they are neither
    // checked nor rejected.
    if (mode == k_mode_standalone)
        return 0;
    if (mode != k_mode_portal) {
        ZWS_LOG_ERROR("Invalid GW mode: %d", mode);
        return 22;
    }
    return read_pairs(k_mode_peer, args, args_count, &position, parameter);
}

// Both values are required integers, parsed by the shared argument handler rather than by
// read_pairs.
constexpr zws_avi_arg_spec_t k_lock_set_args[] = {{"lock", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "lock"},
                                                  {"show", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "show"}};

// The request carries the destination address and then its port. The local address and port appear
// only in the answer.
constexpr pair_row k_unsolicited_set_pairs[] = {
    {"unsol_dest_addr", pair_kind::address, "unsolicited_ipv6_destination"},
    {"unsol_dest_port", pair_kind::number, "unsolicited_destination_port"},
};

// Six pairs, all required, in this order: four addresses, each turned into 16 bytes, and two
// prefix lengths parsed as non-negative numbers.
constexpr pair_row k_configuration_set_pairs[] = {
    {"lan_addr", pair_kind::address, "lan_ipv6_addr"},
    {"lan_prefix_len", pair_kind::number, "lan_ipv6_prefix_len"},
    {"portal_prefix", pair_kind::address, "portal_ipv6_prefix"},
    {"portal_prefix_len", pair_kind::number, "portal_ipv6_prefix_len"},
    {"pan_prefix", pair_kind::address, "pan_ipv6_prefix"},
    {"default_gw_addr", pair_kind::address, "default_gw_ipv6_addr"},
};

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

// The 16-byte address field `field` of `record` as text.
int address_text(avro_value_t *record, const char *field, std::string *text_p)
{
    // The fixed bytes are released with zw_avro_field_free_fixed before the check result is acted
    // on, so both the success path and the size-failure path free them.
    void *bytes = nullptr;
    size_t size = 0;
    if (zw_avro_field_get_fixed(record, field, &bytes, &size) != 0)
        return 22;
    char text[ZWU_INET_ADDRSTRLEN] = {};
    // The size is checked before conversion, so zwu_inet_ntop only ever gets a full 16 bytes. The
    // same log line covers a bad size and a failed conversion.
    const bool ok = size == k_address_size && zwu_inet_ntop(static_cast<const uint8_t *>(bytes), text, sizeof text) == 0;
    zw_avro_field_free_fixed(bytes);
    if (!ok) {
        ZWS_LOG_ERROR("Invalid %s field size", field);
        return 22;
    }
    *text_p = text;
    return 0;
}

// The answers whose addresses (and the peer name, as `more`) are extra
// fields of the form, under the names the form gives them.
struct address_extra {
    const char *field; // of the reply
    const char *name;  // in the form
};

template <size_t N>
int render_with_addresses(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out,
                          const zws_avi_form_t &form, const address_extra (&addresses)[N],
                          const zws_xml_field_t *more = nullptr)
{
    // texts lives until zws_avi_render_form returns, so the pointers passed to zws_xml_text stay
    // valid for the whole render.
    std::string texts[N];
    // There is one slot more than the address count, for the optional `more` field, and count
    // tells how many slots are filled. The mode answer uses 1 + 1 = 2 slots and the configuration
    // answer uses 4.
    zws_xml_field_t extra[N + 1];
    for (size_t i = 0; i < N; i++) {
        // An unreadable address fails the answer with 22 before zws_avi_render_form is called.
        if (address_text(parameter, addresses[i].field, &texts[i]) != 0)
            return 22;
        extra[i] = {addresses[i].name, zws_xml_text(texts[i].c_str())};
    }
    int count = static_cast<int>(N);
    if (more)
        extra[count++] = *more;
    return zws_avi_render_form(out, web_api_version, form, parameter, extra, count);
}

#define ZWS_GW_MODE                                                                                                   \
    "<gw_mode utime=\"{utime:u64}\" status=\"{status:u8}\" mode=\"{mode:u8}\""                                         \
    " profile_present=\"{profile_present:u32}\" peer_addr=\"{peer_addr:text}\" peer_name=\"{peer_name_text:uri}\""     \
    " peer_port=\"{port:u16}\" />"
constexpr zws_avi_form_t k_mode = {ZWS_GW_MODE, ZWS_GW_MODE};
#undef ZWS_GW_MODE
constexpr address_extra k_mode_addresses[] = {{"ipv6_address", "peer_addr"}};

// The name is the first `peer_name_length` bytes of its field; a length the
// field cannot hold fails the answer rather than show bytes of no name.
int mode_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    int32_t length = 0;
    void *bytes = nullptr;
    size_t size = 0;
    if (zw_avro_field_get_int(parameter, "peer_name_length", &length) != 0 ||
        zw_avro_field_get_fixed(parameter, "peer_name", &bytes, &size) != 0)
        return 22;
    std::string name;
    // A length from 0 to 63 is accepted. Length 5 shows the first 5 bytes of the field, while a
    // length of -1 or 70, or a field that is not 63 bytes, fails with 22.
    const bool ok = size == k_peer_name_size && length >= 0 && static_cast<size_t>(length) <= k_peer_name_size;
    if (ok)
        name.assign(static_cast<const char *>(bytes), static_cast<size_t>(length));
    zw_avro_field_free_fixed(bytes);
    if (!ok) {
        ZWS_LOG_ERROR("Invalid peer name of %zu bytes with length %d", size, length);
        return 22;
    }
    // The name field points into `name`, which stays in scope until render_with_addresses has
    // returned.
    const zws_xml_field_t name_field = {"peer_name_text", zws_xml_text(name.c_str())};
    return render_with_addresses(web_api_version, parameter, out, k_mode, k_mode_addresses, &name_field);
}

#define ZWS_GW_UNSOLICITED                                                                                            \
    "<gw_unsol_dest utime=\"{utime:u64}\" unsol_dest_addr=\"{unsol_dest_addr:text}\""                                  \
    " unsol_dest_port=\"{unsolicited_destination_port:u16}\" local_addr=\"{local_addr:text}\""                        \
    " local_port=\"{local_destination_port:u16}\" />"
constexpr zws_avi_form_t k_unsolicited = {ZWS_GW_UNSOLICITED, ZWS_GW_UNSOLICITED};
#undef ZWS_GW_UNSOLICITED
// Two addresses are rendered from the reply, while the two ports come straight from the record
// through their u16 placeholders.
constexpr address_extra k_unsolicited_addresses[] = {{"unsolicited_ipv6_destination", "unsol_dest_addr"},
                                                     {"local_ipv6_address", "local_addr"}};

int unsolicited_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return render_with_addresses(web_api_version, parameter, out, k_unsolicited, k_unsolicited_addresses);
}

#define ZWS_GW_CONFIGURATION                                                                                          \
    "<gw_cfg utime=\"{utime:u64}\" lan_addr=\"{lan_addr:text}\" lan_prefix_len=\"{lan_ipv6_prefix_len:u8}\""           \
    " portal_prefix=\"{portal_prefix:text}\" portal_prefix_len=\"{portal_ipv6_prefix_len:u8}\""                       \
    " pan_prefix=\"{pan_prefix:text}\" default_gw_addr=\"{default_gw_addr:text}\" />"
constexpr zws_avi_form_t k_configuration = {ZWS_GW_CONFIGURATION, ZWS_GW_CONFIGURATION};
#undef ZWS_GW_CONFIGURATION
// The four addresses of the configuration are rendered as text. The two prefix lengths are read
// from the record through their u8 placeholders.
constexpr address_extra k_configuration_addresses[] = {{"lan_ipv6_addr", "lan_addr"},
                                                       {"portal_ipv6_prefix", "portal_prefix"},
                                                       {"pan_ipv6_prefix", "pan_prefix"},
                                                       {"default_gw_ipv6_addr", "default_gw_addr"}};

int configuration_get_result(int web_api_version, unsigned long, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return render_with_addresses(web_api_version, parameter, out, k_configuration, k_configuration_addresses);
}

#define ZWS_GW_CONFIGURATION_STATUS                                                                                   \
    "<gw_cfg_sts set_time=\"{set_time:u64}\" status_utime=\"{utime:u64}\" status=\"{status:u8}\" />"
// This form has no address field, so the shared form handler renders it without any extra fields.
constexpr zws_avi_form_t k_configuration_status = {ZWS_GW_CONFIGURATION_STATUS, ZWS_GW_CONFIGURATION_STATUS};
#undef ZWS_GW_CONFIGURATION_STATUS

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_if_class_t k_gateway_class = {{"zwif_gw", nullptr}, "tServGateway"};
// The sub-commands 1, 5 and 7 of the reads are passive. Mode set has its own argument handler
// because its pairs depend on the mode, lock set uses the generic argument handler, and
// unsolicited set uses a row table.
constexpr auto k_gateway_messages = zws_avi_if_family(k_gateway_class, {
    {.sub_command = 1, .name = "interface_zip_gateway_mode_get", .result = mode_get_result, .passive = true},
    {.sub_command = 3, .name = "interface_zip_gateway_mode_set", .argument = mode_set_argument},
    {.sub_command = 4, .name = "interface_zip_gateway_lock_set", .argument = zws_avi_args_handler<k_lock_set_args>},
    {.sub_command = 5, .name = "interface_zip_gateway_unsolicited_destination_get", .result = unsolicited_get_result,
     .passive = true},
    {.sub_command = 7, .name = "interface_zip_gateway_unsolicited_destination_set",
     .argument = pairs_handler<k_unsolicited_set_pairs>},
});

constexpr zws_avi_if_class_t k_portal_class = {{"zwif_gw_cfg", nullptr}, "tServPortal"};
// The configuration answer renders its addresses through configuration_get_result, and its status
// through the shared form handler.
constexpr auto k_portal_messages = zws_avi_if_family(k_portal_class, {
    {.sub_command = 1, .name = "interface_zip_portal_configuration_get", .result = configuration_get_result,
     .passive = true},
    {.sub_command = 3, .name = "interface_zip_portal_configuration_set",
     .argument = pairs_handler<k_configuration_set_pairs>},
    {.sub_command = 4, .name = "interface_zip_portal_configuration_status",
     .result = zws_avi_form_level_result<k_configuration_status>, .passive = true},
});

} // namespace

// Returns the status of zws_avi_message_list_add_table for the gateway table.
int zws_avi_interfaces_zip_gateway_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_gateway_messages);
}
// Returns the status of zws_avi_message_list_add_table for the portal table.
int zws_avi_interfaces_zip_portal_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_portal_messages);
}
