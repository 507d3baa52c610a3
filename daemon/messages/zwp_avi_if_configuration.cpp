#include "daemon/messages/zwp_avi_if_configuration.h"

#include "avi/zw_avro_rows.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "hcapi/include/zwif_mgmt.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

// A parameter's value holds at most 4 bytes, most significant first.
constexpr size_t k_value_max = 4;

struct parameter_entry {
    uint64_t utime;
    uint8_t number;
    uint8_t size;
    byte_list value; // as reported, at most k_value_max bytes
};

// Every parameter number can have its entry.
constexpr size_t k_parameters_max = 256;

struct configuration_state : module_state<configuration_state> {
    keyed<uint8_t, parameter_entry, k_parameters_max> parameters;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct get_args {
    int32_t number;
};
// A parameter number is one byte on the air: 300 is refused, never sent as
// parameter 44.
constexpr arg_field<get_args> k_get_fields[] = {
    {"parameternumber", &get_args::number, check::u8, "Invalid parameter number: %d"}};

struct set_args {
    int32_t number;
    int32_t use_default;
};
constexpr arg_field<set_args> k_set_head[] = {
    {"parameternumber", &set_args::number, check::u8, "Invalid parameter number: %d"},
    {"default", &set_args::use_default, check::flag, "Invalid default: %d"},
};
struct size_args {
    int32_t size;
};
// Sizes other than 1, 2 and 4 are the library's to refuse; a size is never
// cut into a byte that happens to be one of them.
constexpr arg_field<size_args> k_size_field[] = {{"size", &size_args::size, check::u8, "Invalid size: %d"}};

constexpr out_field<parameter_entry> k_entry_fields[] = {
    {"utime", &parameter_entry::utime},
    {"parameternumber", &parameter_entry::number},
    {"size", &parameter_entry::size},
    {"configvalue_array", &parameter_entry::value, "Failed to set value '%d' to the field configvalue : %s"},
};
constexpr out_list<parameter_entry> k_reply{"configuration_param_value_list", k_entry_fields,
                                            "Failed to get the field '%s': %s"};

// The value bytes of a set: the first `size` items of the array, each a
// byte. A shorter array, or a used item out of a byte's range, is refused
// rather than cut; items beyond `size` are not part of the value.
int value_read(avro_value_t *parameter, int32_t size, zwif_config_t *out)
{
    constexpr const char *array_error = "Failed to get the field 'configvalue_array': %s";
    avro_value_t array;
    size_t count = 0;
    if (zw_avro_rows_field(parameter, "configvalue_array", array_error, &array) != 0 ||
        zw_avro_rows_check(avro_value_get_size(&array, &count), array_error) != 0)
        return 22;
    if (count < static_cast<size_t>(size)) {
        ZWS_LOG_ERROR("Configuration value of %zu bytes for size %d", count, size);
        return 22;
    }
    for (size_t i = 0; i < static_cast<size_t>(size); i++) {
        avro_value_t element;
        int32_t byte = 0;
        if (zw_avro_rows_check(avro_value_get_by_index(&array, i, &element, nullptr), array_error) != 0 ||
            zw_avro_rows_check(avro_value_get_int(&element, &byte), array_error) != 0)
            return 22;
        if (arg_check(byte, check::u8, "Invalid configuration value byte: %d") != 0)
            return 22;
        if (i < k_value_max)
            out->data[i] = static_cast<uint8_t>(byte);
    }
    return 0;
}

int set_argument(avro_value_t *parameter, void **arguments)
{
    set_args *read = nullptr;
    if (args_read<set_args>(parameter, k_set_head, &read) != 0)
        return 22;
    const std::unique_ptr<set_args> head(read);
    auto *param = new (std::nothrow) zwif_config_t{};
    if (!param) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    param->param_num = static_cast<uint8_t>(head->number);
    if (head->use_default) {
        // The device's own default: the size and the value are not read.
        param->size = k_value_max;
        param->use_default = 1;
        *arguments = param;
        return 0;
    }
    size_args size{};
    if (arg_int(parameter, k_size_field[0].name, &size.size) != 0 ||
        arg_check(size.size, k_size_field[0].range, k_size_field[0].error) != 0 ||
        value_read(parameter, size.size, param) != 0) {
        delete param;
        return 22;
    }
    param->size = static_cast<uint8_t>(size.size);
    *arguments = param;
    return 0;
}

// ---------------------------------------------------------------------------
// Calls, waits and results
// ---------------------------------------------------------------------------

int report_rpt(const zwif_desc_t *intf)
{
    return zwif_config_rpt_set(intf, zwp_avi_interfaces_configuration_report_cb);
}

int configuration_get(const zwif_desc_t *intf, void *a)
{
    return zwif_config_get(intf, static_cast<uint8_t>(args_of<get_args>(a).number));
}

int configuration_set(const zwif_desc_t *intf, void *a) { return zwif_config_set(intf, &args_of<zwif_config_t>(a)); }

// A report of another parameter keeps the get waiting: it ends on a report
// of its own parameter that came after its call.
bool number_matches(const get_args &args, uint8_t key) { return key == args.number; }

constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<configuration_state>(
        keyed_list_get<configuration_state, &configuration_state::parameters, get_args, k_get_fields,
                       no_key<get_args>, number_matches, get_call<configuration_state, configuration_get>, k_reply>(
            "interface_configuration_get", 0x70, setup<report_rpt>),
        true),
    descriptor<configuration_state>({.name = "interface_configuration_set",
                                     .command_class = 0x70,
                                     .arguments = reader<set_argument, args_free<zwif_config_t>>,
                                     .hcapi_call = set_call<configuration_set>},
                                    false),
};

} // namespace

int zwp_avi_interfaces_configuration_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

// A report without its parameter names nothing to store or to end.
void zwp_avi_interfaces_configuration_report_cb(zwif_desc_t *intf, const zwif_config_t *param)
{
    if (!param)
        return;
    const uint8_t number = param->param_num;
    const uint8_t size = param->size;
    byte_list value;
    try {
        value.assign(param->data, param->data + std::min<size_t>(size, k_value_max));
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return;
    }
    report_store<configuration_state>(intf, [&](configuration_state &state) {
        if (parameter_entry *entry = state.parameters.reported(number))
            *entry = {static_cast<uint64_t>(zwu_time_now()), number, size, std::move(value)};
    });
}
