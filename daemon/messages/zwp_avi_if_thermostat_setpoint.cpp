#include "daemon/messages/zwp_avi_if_thermostat_setpoint.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_call.h"
#include "util/zwu_time.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

// A setpoint as the device reported it: its value is the first `size`
// bytes, most significant first, of `value`.
struct setpoint_entry {
    uint64_t utime;
    uint8_t type;
    uint8_t precision;
    uint8_t scale;
    uint8_t size;
    fixed4 value;
};

// One end of a type's range, in the form of a setpoint.
struct bound {
    uint8_t precision;
    uint8_t scale;
    uint8_t size;
    fixed4 value;
};
struct range_entry {
    uint64_t utime;
    uint8_t type;
    bound min;
    bound max;
};

struct types_record {
    uint64_t utime;
    byte_list types;
};

// Frames carry the setpoint type in four bits: a type beyond them would
// reach the device as another type (a Set of 17 would move the heating
// setpoint), and a get of it would wait for a type that never comes.
constexpr int32_t k_type_max = 0x0F;

// So there are at most 16 of them to keep.
constexpr size_t k_types_max = k_type_max + 1;

struct setpoint_state : state_base {
    static constexpr char tag = 0;
    static constexpr const char *state_error = "Failed to get state";
    setpoint_state() : state_base(&tag) {}
    keyed<uint8_t, setpoint_entry, k_types_max> setpoints;
    single<types_record> supported;
    keyed<uint8_t, range_entry, k_types_max> ranges;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

// -1: every type, which only a passive get may ask for (it reads what is
// stored; there is no type to ask the device for).
struct type_args {
    int32_t type;
};
constexpr int32_t k_any_type = -1;
constexpr arg_field<type_args> k_type_fields[] = {
    {"setpoint_type", &type_args::type, check{0, k_type_max, true}, "Invalid setpoint type: %d"}};

struct set_args {
    int32_t type;
    int32_t precision;
    int32_t scale;
    int32_t size;
    fixed4 value;
};
// Each goes to a byte of the library's setpoint; finer limits (size 1, 2 or
// 4, precision up to 7, scale up to 1) are the library's to refuse.
constexpr arg_field<set_args> k_set_fields[] = {
    {"setpoint_type", &set_args::type, check{0, k_type_max}, "Invalid setpoint type: %d"},
    {"precision", &set_args::precision, check::u8, "Invalid precision: %d"},
    {"scale", &set_args::scale, check::u8, "Invalid scale: %d"},
    {"size", &set_args::size, check::u8, "Invalid size: %d"},
};

constexpr out_field<setpoint_entry> k_setpoint_fields[] = {
    {"utime", &setpoint_entry::utime}, {"setpoint_type", &setpoint_entry::type},
    {"precision", &setpoint_entry::precision}, {"scale", &setpoint_entry::scale},
    {"size", &setpoint_entry::size}, {"value", &setpoint_entry::value},
};
constexpr out_list<setpoint_entry> k_setpoint_list{"thermostat_setpoint_value_list", k_setpoint_fields,
                                                   "Failed to get the field '%s': %s"};

constexpr out_field<types_record> k_types_reply[] = {{"utime", &types_record::utime},
                                                     {"supported_types", &types_record::types, "Failed to set setpoint type '%d': %s"}};

constexpr out_field<range_entry> k_range_fields[] = {{"utime", &range_entry::utime},
                                                     {"setpoint_type", &range_entry::type}};
constexpr out_field<bound> k_bound_fields[] = {
    {"precision", &bound::precision}, {"scale", &bound::scale}, {"size", &bound::size}, {"value", &bound::value}};

bool any_type(const type_args &args) { return args.type == k_any_type; }
bool type_matches(const type_args &args, uint8_t key) { return any_type(args) || key == args.type; }

bound bound_of(const zwsetp_t &v)
{
    bound b{v.precision, v.scale, 0, {}};
    b.size = value_copy(v.data, v.size, &b.value);
    return b;
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

// The list is copied before the state's lock is taken, so that a failed
// allocation drops the report without touching the state.
void supported_cb(zwif_desc_t *intf, uint8_t cnt, uint8_t *types, int valid)
{
    byte_list list;
    if (valid && types) {
        try {
            list.assign(types, types + cnt);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return;
        }
    }
    report_store<setpoint_state>(intf, [&](setpoint_state &state) {
        state.supported.kind.touch();
        if (valid)
            state.supported.record = {zwu_time_now(), std::move(list)};
    });
}

// Without data the library names no type: no range get can tell it is its
// answer.
void range_cb(zwif_desc_t *intf, uint8_t type, zwsetp_t *min, zwsetp_t *max, int valid)
{
    report_store<setpoint_state>(intf, [&](setpoint_state &state) {
        if (!valid || !min || !max) {
            state.ranges.kind.touch();
            return;
        }
        if (range_entry *entry = state.ranges.reported(type))
            *entry = {zwu_time_now(), type, bound_of(*min), bound_of(*max)};
    });
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// The value's four bytes go to the device unchanged: their first `size` are
// the setpoint, as the caller encoded it.
int set_arguments(avro_value_t *parameter, void **arguments)
{
    void *buffer = nullptr;
    size_t size = 0;
    if (zw_avro_field_get_fixed(parameter, "value", &buffer, &size) != 0)
        return 22;
    const std::unique_ptr<void, decltype(&std::free)> owned(buffer, std::free);
    fixed4 value{};
    if (size != value.size()) {
        ZWS_LOG_ERROR("Invalid setpoint value field size");
        return 22;
    }
    std::memcpy(value.data(), buffer, value.size());
    set_args *args = nullptr;
    if (args_read<set_args>(parameter, k_set_fields, &args) != 0)
        return 22;
    args->value = value;
    *arguments = args;
    return 0;
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int setpoint_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_thrmo_setp_rpt_set(intf, zwp_avi_interfaces_thermostat_setpoint_report_cb);
}

uint8_t type_of(void *arguments) { return static_cast<uint8_t>(args_of<type_args>(arguments).type); }

int setpoint_get(const zwif_desc_t *intf, void *a)
{
    return zwif_thrmo_setp_get(intf, type_of(a), get_cached_and_live);
}
int range_get(const zwif_desc_t *intf, void *a) { return zwif_thrmo_setp_range_get(intf, type_of(a), range_cb, 0); }
int supported_get(const zwif_desc_t *intf, void *) { return zwif_thrmo_setp_sup_get(intf, supported_cb, 0); }

int setpoint_set(const zwif_desc_t *intf, void *a)
{
    const set_args &args = args_of<set_args>(a);
    zwsetp_t value{static_cast<uint8_t>(args.type), static_cast<uint8_t>(args.precision),
                   static_cast<uint8_t>(args.scale), static_cast<uint8_t>(args.size), {}};
    std::memcpy(value.data, args.value.data(), sizeof value.data);
    return zwif_thrmo_setp_set(intf, &value);
}

// A get names the one type it asks the device for.
template <call_fn Call> int typed_call(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    if (any_type(args_of<type_args>(arguments))) {
        ZWS_LOG_ERROR("Missing one or more required arguments");
        return 22;
    }
    return get_call<setpoint_state, Call>(intf, arguments, status);
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

// Each range entry holds its two ends as records of their own.
int range_list_handler(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    static constexpr struct {
        const char *name;
        bound range_entry::*member;
        const char *get_error;
        const char *set_error;
    } k_bounds[] = {
        {"range_min", &range_entry::min,
         "Failed to get 'range_min' field from 'ThermostatSetpointRangeReport' record: %s",
         "Failed to set 'range_min' valuesrecord: %s"},
        {"range_max", &range_entry::max,
         "Failed to get 'range_max' field from 'ThermostatSetpointRangeReport' record: %s",
         "Failed to set 'range_max' valuesrecord: %s"},
    };
    avro_value_t array;
    if (out_array(parameter, "thermostat_setpoint_range_list", "Failed to get the field '%s': %s", &array) != 0)
        return 22;
    for (const range_entry &entry : *static_cast<const std::vector<range_entry> *>(results)) {
        avro_value_t element;
        if (out_append(&array, &element) != 0 || out_write<range_entry>(&element, entry, k_range_fields) != 0)
            return 22;
        for (const auto &b : k_bounds) {
            avro_value_t record;
            if (avro_value_get_by_name(&element, b.name, &record, nullptr) != 0) {
                ZWS_LOG_ERROR(b.get_error, avro_strerror());
                return 22;
            }
            if (out_write<bound>(&record, entry.*b.member, k_bound_fields) != 0) {
                ZWS_LOG_ERROR(b.set_error, avro_strerror());
                return 22;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

using setpoint_list = std::vector<setpoint_entry>;
using range_list = std::vector<range_entry>;
constexpr auto setpoints_wait =
    keyed_wait<setpoint_state, &setpoint_state::setpoints, type_args, any_type, type_matches>;
constexpr auto setpoints_take = keyed_take<setpoint_state, &setpoint_state::setpoints, type_args, type_matches>;
constexpr auto ranges_wait = keyed_wait<setpoint_state, &setpoint_state::ranges, type_args, any_type, type_matches>;
constexpr auto ranges_take = keyed_take<setpoint_state, &setpoint_state::ranges, type_args, type_matches>;

constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<setpoint_state>({.name = "interface_thermostat_setpoint_get",
                                .command_class = 0x43,
                                .setup = setup<setpoint_rpt>,
                                .arguments = fields_reader<type_args, k_type_fields>,
                                .report_wait = setpoints_wait,
                                .hcapi_call = typed_call<setpoint_get>,
                                .result_get = result_get<setpoint_state, setpoint_list, setpoints_take>,
                                .result_handler = list_handler<setpoint_entry, k_setpoint_list>,
                                .result_free = result_free<setpoint_list>},
                               true),
    descriptor<setpoint_state>({.name = "interface_thermostat_setpoint_set",
                                .command_class = 0x43,
                                .arguments = reader<set_arguments, args_free<set_args>>,
                                .hcapi_call = set_call<setpoint_set>},
                               false),
    descriptor<setpoint_state>(single_get<setpoint_state, &setpoint_state::supported, supported_get, k_types_reply>(
                                   "interface_thermostat_setpoint_supported_get", 0x43),
                               false),
    descriptor<setpoint_state>({.name = "interface_thermostat_setpoint_range_get",
                                .command_class = 0x43,
                                .arguments = fields_reader<type_args, k_type_fields>,
                                .report_wait = ranges_wait,
                                .hcapi_call = typed_call<range_get>,
                                .result_get = result_get<setpoint_state, range_list, ranges_take>,
                                .result_handler = range_list_handler,
                                .result_free = result_free<range_list>},
                               false),
};

} // namespace

int zwp_avi_interfaces_thermostat_setpoint_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

// The library's empty cache names the type it was asked for, but holds no
// setpoint of it: a stored setpoint of that type stays as it is.
void zwp_avi_interfaces_thermostat_setpoint_report_cb(zwif_desc_t *intf, const void *record, time_t ts)
{
    report_store<setpoint_state>(intf, [&](setpoint_state &state) {
        if (ts == 0 || !record) {
            state.setpoints.empty_report();
            return;
        }
        zwsetp_t value;
        std::memcpy(&value, record, sizeof value);
        setpoint_entry *entry = state.setpoints.reported(value.type);
        if (!entry)
            return;
        entry->utime = static_cast<uint64_t>(ts);
        entry->type = value.type;
        entry->precision = value.precision;
        entry->scale = value.scale;
        entry->size = value_copy(value.data, value.size, &entry->value);
    });
}
