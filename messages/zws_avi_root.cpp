// The gateway commands of the web interface, answered by kestrund without a
// network: set, get and list of the Z/IP gateway.
#include "messages/zws_avi_root.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "util/zws_log.h"
#include "util/zwu_inet.h"
#include "util/zwu_number.h"
#include "util/zwu_uri.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace {

// Room for the decoded address text; the buffer below adds one byte for the terminator, and a
// nonzero status from the decode fails the set.
constexpr size_t k_gateway_name_max = 384; // decoded address text
// The upper bound on the key text length that `is_key_text` checks.
constexpr size_t k_key_digits_max = 64;    // a 32-byte key as hexadecimal text

// `discvr` is optional; without it `discovery_flag` is set to 0.
constexpr zws_avi_arg_spec_t k_list_set[] = {
    {"discvr", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "discovery_flag", 0}};

// The set only reads arguments, the get only writes an answer, and the list does both.
constexpr zws_avi_message_t k_gateway_messages[] = {
    {"zw_gw_set", "root_gateway_set", zws_avi_root_gateway_set_argument, nullptr, ""},
    {"zw_gw_get", "root_gateway_get", nullptr, zws_avi_root_gateway_get_result, ""},
    {"zw_gw_list", "root_gateway_list", zws_avi_root_gateway_list_set_argument, zws_avi_root_gateway_list_result, ""},
};

// A pair without a value reads as empty text, so the parsers below get a string and reject it
// instead of reading through null.
const char *value_of(const zws_key_value_t &pair) { return pair.value ? pair.value : ""; }

bool is_key_text(const char *text)
{
    // Accepts 2 to 64 characters, an even count, all hexadecimal digits: "0a1B" passes, "abc"
    // fails on its odd length, and 66 digits fail on length.
    const size_t length = std::strlen(text);
    if (length < 2 || length > k_key_digits_max || length % 2 != 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

int set_address(const zws_key_value_t &pair, avro_value_t *parameter)
{
    char name[k_gateway_name_max + 1] = {};
    if (zwu_uri_decode_string(name, sizeof name, value_of(pair)) != 0)
        return 22;
    // All 16 bytes are stored whatever the address type, and they start zeroed.
    uint8_t address[16] = {};
    uint8_t address_type = 0;
    if (zwu_inet_pton_iptype(name, address, &address_type) != 0)
        return 22;
    // Both fields are written; either one failing fails the set.
    if (zw_avro_field_set_fixed(parameter, "gateway_address", address, sizeof address) != 0 ||
        zw_avro_field_set_int(parameter, "address_type", address_type) != 0)
        return 22;
    return 0;
}

int set_port(const zws_key_value_t &pair, avro_value_t *parameter)
{
    int32_t port = 0;
    // The daemon keeps the port in 16 bits: a wider one would name another.
    if (zwu_parse_int32_non_negative(value_of(pair), &port) != 0 || zwu_number_is_uint16(port) != 0) {
        ZWS_LOG_ERROR("Failed to parse the value of '%s'", "unsol_rpt_port");
        return 22;
    }
    // Only a port that passed both checks gets here, 0 to 65535: "8080" is stored, "65536" was
    // refused above.
    return zw_avro_field_set_int(parameter, "unsolicited_port_number", port) == 0 ? 0 : 22;
}

int set_key(const zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    avro_value_t key;
    // `preshared_key` is a union: branch 0 holds the key text, branch 1 is null.
    if (avro_value_get_by_name(parameter, "preshared_key", &key, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get 'preshared_key' field from 'Gateway Set' record: %s", avro_strerror());
        return 22;
    }
    avro_value_t branch;
    // Without a third pair named `key` the union is set to its null branch, so a set without a key
    // still fills it.
    if (!zws_avi_pair_is(args, args_count, 2, "key")) {
        if (avro_value_set_branch(&key, 1, &branch) != 0 || avro_value_set_null(&branch) != 0) {
            ZWS_LOG_ERROR("Failed to set 'preshared_key' field to branch '1': %s", avro_strerror());
            return 22;
        }
        return 0;
    }
    const char *text = value_of(args[2]);
    // The text is checked before a branch is chosen, so a bad key leaves the union unset and fails
    // the set.
    if (!is_key_text(text)) {
        ZWS_LOG_ERROR("Invalid pre-shared key: %zu characters, 2 to %zu hexadecimal digits of an even count expected",
                      std::strlen(text), k_key_digits_max);
        return 22;
    }
    if (avro_value_set_branch(&key, 0, &branch) != 0 || avro_value_set_string(&branch, text) != 0) {
        ZWS_LOG_ERROR("Failed to set 'preshared_key' field to branch '0': %s", avro_strerror());
        return 22;
    }
    return 0;
}

int check_address_type(int32_t address_type)
{
    // Only address types 0 and 1 are accepted; any other value fails before the address is turned
    // into text.
    if (address_type != 0 && address_type != 1) {
        ZWS_LOG_ERROR("gateway IP address conversion failed");
        return 22;
    }
    return 0;
}

// The gateway in use must hold its address and its three numbers; each
// failure is logged with the line the web interface's logs have always
// shown for it.
int check_gateway_in_use(avro_value_t *gateway)
{
    avro_value_t field;
    const void *bytes = nullptr;
    size_t size = 0;
    // The address must be a fixed field of exactly 16 bytes; the size is checked apart so the log
    // says which of the two failed.
    if (avro_value_get_by_name(gateway, "gateway_address", &field, nullptr) != 0 ||
        avro_value_get_type(&field) != AVRO_FIXED || avro_value_get_fixed(&field, &bytes, &size) != 0) {
        ZWS_LOG_ERROR("gateway_address Failed");
        return 22;
    }
    if (size != 16) {
        ZWS_LOG_ERROR("gateway_address Invalid size");
        return 22;
    }
    // The three numbers are only checked to be readable ints; their values are not used here.
    for (const char *number : {"address_type", "unsolicited_port_number", "gateway_status"}) {
        int32_t value = 0;
        if (avro_value_get_by_name(gateway, number, &field, nullptr) != 0 ||
            avro_value_get_int(&field, &value) != 0) {
            ZWS_LOG_ERROR("gateway values Failed");
            return 22;
        }
    }
    return 0;
}

// The parts of a gateway record that both answers write: the name (empty
// without one), percent-encoded, and the address text. `traced` logs what
// the gateway list has always logged of each gateway; the gateway in use
// (not traced) is checked whole first.
int read_gateway(avro_value_t *gateway, const char *record_name, bool traced, std::string *name,
                 std::string *address)
{
    int32_t address_type = 0;
    int has_name = 0;
    int branch = -1;
    std::string text;
    // Fetches the optional name into `text`, with `has_name` and the union branch; without a name
    // `text` stays empty.
    if (zws_avi_get_optional_text(gateway, "gateway_name", record_name, "gw_name_field", &text, &has_name,
                                  &branch) != 0)
        return 22;
    // The list traces the branch of each gateway, while the get checks the whole record first,
    // since its answer reads the status and port straight from it.
    if (traced) {
        ZWS_LOG_ERROR("disc: %u", static_cast<unsigned>(branch));
        if (has_name)
            ZWS_LOG_ERROR("got the branch: %u", static_cast<unsigned>(branch));
    } else if (check_gateway_in_use(gateway) != 0) {
        return 22;
    }
    // The address type is read and checked before it selects how the 16 bytes become text.
    if (zw_avro_field_get_int(gateway, "address_type", &address_type) != 0 || check_address_type(address_type) != 0 ||
        zws_avi_get_address_text(gateway, "gateway_address", address_type, address) != 0)
        return 22;
    ZWS_LOG_ERROR("ip_addr_string = %s", address->c_str());
    // Percent-encoding turns one byte into at most three characters, so three times the length
    // plus the terminator fits: a 10-byte name gets 31 bytes.
    name->assign(text.size() * 3 + 1, '\0');
    if (zwu_uri_encode_string(name->data(), name->size(), text.c_str()) != 0)
        return 22;
    // Trims the string to the encoded text, so no trailing zero bytes reach the answer.
    name->resize(std::strlen(name->c_str()));
    if (traced && has_name)
        ZWS_LOG_ERROR("gw_name_encode_str = %s", name->c_str());
    return 0;
}

} // namespace

int zws_avi_root_gateway_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_gateway_messages);
}

int zws_avi_root_gateway_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // A null parameter fails before any argument is looked at.
    if (!parameter)
        return 22;
    // The pairs are positional: address, port, then the optional key.
    if (!zws_avi_pair_is(args, args_count, 0, "zip_gw_name")) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", "zip_gw_name");
        return 22;
    }
    if (!zws_avi_pair_is(args, args_count, 1, "unsol_rpt_port")) {
        ZWS_LOG_ERROR("Missing the required argument '%s'", "unsol_rpt_port");
        return 22;
    }
    // Address before port; a failure in either stops the set before the key is touched.
    if (set_address(args[0], parameter) != 0 || set_port(args[1], parameter) != 0)
        return 22;
    return set_key(args, args_count, parameter);
}

int zws_avi_root_gateway_list_set_argument(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_args_handler<k_list_set>(args, args_count, parameter);
}

// The version is unused: the gateway get has a single form.
int zws_avi_root_gateway_get_result(int, avro_value_t *parameter, zwu_string_buffer_t out)
{
    if (!parameter || !out)
        return 22;
    try {
        std::string name;
        std::string address;
        // "GatewayReport" names the record in log lines; not traced, so the record is checked
        // whole first.
        if (read_gateway(parameter, "GatewayReport", false, &name, &address) != 0)
            return 22;
        const zws_xml_field_t extra[] = {{"name", zws_xml_text(name.c_str())},
                                         {"addr", zws_xml_text(address.c_str())}};
        // `name` goes out as text and `addr` as a URI attribute; status and port come straight
        // from the report.
        return zws_avi_render(out,
                              "<gw_status status=\"{gateway_status:u8}\" name=\"{name:text}\" addr=\"{addr:uri}\""
                              " unsol_rpt_port=\"{unsolicited_port_number:u16}\" />",
                              parameter, extra, 2);
    } catch (const std::bad_alloc &) {
        // The strings can throw while growing; the failure is logged and turned into 22.
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
}

int zws_avi_root_gateway_list_result(int, avro_value_t *parameter, zwu_string_buffer_t out)
{
    if (!parameter || !out)
        return 22;
    // The buffer length before anything is written, so a failure can cut the answer back to it.
    const int mark = zwu_string_buffer_length(out);
    auto fail = [&]() {
        // No half list: the answer is all gateways or the error document.
        out->length = mark;
        // Keeps the buffer terminated at the cut; `mark` was the length when read, so it lies
        // within `data`.
        out->data[mark] = '\0';
        return 22;
    };
    try {
        // The discovery status comes first, from the top record, before any gateway.
        if (zws_avi_render(out,
                           "<gw_discvr_status state=\"{discovery_state:u8}\" report_recvd=\"{received_reports:u32}\""
                           " total_reports=\"{total_reports:u32}\" />",
                           parameter) != 0) {
            ZWS_LOG_ERROR("Failed to set discovery_state info: %s", "a field is missing");
            return fail();
        }
        avro_value_t list;
        size_t count = 0;
        if (zws_avi_get_array(parameter, "gateway_list", "Failed to get the field 'gw_list': %s",
                              "Failed to get gw list size", &list, &count) != 0)
            return fail();
        // Logged at error level, as is each gateway's trace below.
        ZWS_LOG_ERROR("gw_count: %u", static_cast<unsigned>(count));
        for (size_t i = 0; i < count; i++) {
            avro_value_t gateway;
            std::string name;
            std::string address;
            // Each gateway is traced; any failure drops everything this call wrote, the status
            // line included.
            if (avro_value_get_by_index(&list, i, &gateway, nullptr) != 0 ||
                read_gateway(&gateway, "'Gateway List Report'", true, &name, &address) != 0)
                return fail();
            const zws_xml_field_t extra[] = {{"name", zws_xml_text(name.c_str())},
                                             {"addr", zws_xml_text(address.c_str())}};
            // Unlike the get, the list writes `addr` as plain text.
            if (zws_avi_render(out,
                               "<gw name=\"{name:text}\" addr=\"{addr:text}\"  unsol_rpt_port=\"{unsolicited_port_number:u16}\""
                               " flag=\"{gateway_flag:u8}\" />",
                               &gateway, extra, 2) != 0)
                return fail();
        }
        // Success keeps the status and every gateway element.
        return 0;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return fail();
    }
}
