#include "daemon/messages/zwp_avi_if_thermostat_setpoint.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_call.h"
#include "util/zwu_time.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

// A setpoint as the device reported it: its value is the first `size`
// bytes, most significant first, of `value`.
using setpoint_entry = scaled_reading;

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

// Frames carry the setpoint type in four bits: a type beyond them would
// reach the device as another type (a Set of 17 would move the heating
// setpoint), and a get of it would wait for a type that never comes.
constexpr int32_t k_type_max = 0x0F;

// So there are at most 16 of them to keep.
constexpr size_t k_types_max = k_type_max + 1;

struct setpoint_state : module_state<setpoint_state> {
    keyed<uint8_t, setpoint_entry, k_types_max> setpoints;
    single<supported_list> supported;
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

constexpr auto k_setpoint_fields = reading_rows<setpoint_entry>("setpoint_type", "value");
constexpr out_list<setpoint_entry> k_setpoint_list{"thermostat_setpoint_value_list", k_setpoint_fields,
                                                   "Failed to get the field '%s': %s"};

constexpr auto k_types_reply = supported_rows("supported_types", "Failed to set setpoint type '%d': %s");

constexpr out_field<range_entry> k_range_fields[] = {{"utime", &range_entry::utime},
                                                     {"setpoint_type", &range_entry::type}};
constexpr out_field<bound> k_bound_fields[] = {
    {"precision", &bound::precision}, {"scale", &bound::scale}, {"size", &bound::size}, {"value", &bound::value}};
// Each range entry holds its two ends as records of their own.
constexpr out_record<range_entry> k_bounds[] = {
    {"range_min", member_write<range_entry, &range_entry::min, k_bound_fields>,
     "Failed to get 'range_min' field from 'ThermostatSetpointRangeReport' record: %s",
     "Failed to set 'range_min' valuesrecord: %s"},
    {"range_max", member_write<range_entry, &range_entry::max, k_bound_fields>,
     "Failed to get 'range_max' field from 'ThermostatSetpointRangeReport' record: %s",
     "Failed to set 'range_max' valuesrecord: %s"},
};
constexpr out_list<range_entry> k_range_list{"thermostat_setpoint_range_list", k_range_fields,
                                             "Failed to get the field '%s': %s", k_bounds};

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

void supported_cb(zwif_desc_t *intf, uint8_t cnt, uint8_t *types, int valid)
{
    supported_store<setpoint_state, &setpoint_state::supported>(intf, cnt, types, valid);
}

// Without data the library names no type, but it answers so only when it
// has nothing to give for the type asked (its cache, or the device's record,
// lacks it) and asks the device nothing: that answer ends the range get
// waiting for it, which replies with what is stored of its type.
void range_cb(zwif_desc_t *intf, uint8_t type, zwsetp_t *min, zwsetp_t *max, int valid)
{
    keyed_store<setpoint_state, &setpoint_state::ranges>(intf, valid && min && max, type, [&](range_entry &entry) {
        entry = {zwu_time_now(), type, bound_of(*min), bound_of(*max)};
    });
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// The value's four bytes go to the device unchanged: their first `size` are
// the setpoint, as the caller encoded it.
int set_arguments(avro_value_t *parameter, void **arguments)
{
    fixed4 value{};
    if (arg_fixed(parameter, "value", &value, "Invalid setpoint value field size") != 0)
        return 22;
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


// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------


constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<setpoint_state>(keyed_list_get<setpoint_state, &setpoint_state::setpoints, type_args, k_type_fields,
                                              any_type, type_matches, typed_call<setpoint_get>, k_setpoint_list>(
                                   "interface_thermostat_setpoint_get", 0x43, setup<setpoint_rpt>),
                               true),
    descriptor<setpoint_state>({.name = "interface_thermostat_setpoint_set",
                                .command_class = 0x43,
                                .arguments = reader<set_arguments, args_free<set_args>>,
                                .hcapi_call = set_call<setpoint_set>},
                               false),
    descriptor<setpoint_state>(single_get<setpoint_state, &setpoint_state::supported, supported_get, k_types_reply>(
                                   "interface_thermostat_setpoint_supported_get", 0x43),
                               false),
    descriptor<setpoint_state>(keyed_list_get<setpoint_state, &setpoint_state::ranges, type_args, k_type_fields,
                                              any_type, type_matches, typed_call<range_get>, k_range_list>(
                                   "interface_thermostat_setpoint_range_get", 0x43),
                               false),
};

} // namespace

int zwp_avi_interfaces_thermostat_setpoint_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

// The library's empty cache names the type it was asked for, but holds no
// setpoint of it: a stored setpoint of that type stays as it is.
void zwp_avi_interfaces_thermostat_setpoint_report_cb(zwif_desc_t *intf, const void *record, time_t ts)
{
    zwsetp_t value{};
    if (record)
        std::memcpy(&value, record, sizeof value);
    reading_store<setpoint_state, &setpoint_state::setpoints>(intf, record ? &value : nullptr, ts, &zwsetp_t::scale);
}
