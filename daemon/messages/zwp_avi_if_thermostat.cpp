/*
 * Serves four thermostat modules, each with its own state type and init: fan mode (0x44), fan
 * state (0x45), mode (0x40) and operating state (0x42). In each module the single get carries the
 * setup that registers the library's report callback, and those callbacks store reported values
 * into the module's state for the gets to read. Fan mode and mode also have a set and a
 * supported-modes get built here: supported_call marks the request and calls the library,
 * supported_wait passes once the list has been touched since that mark, and supported_result
 * copies the list out under the state lock.
 */
#include "daemon/messages/zwp_avi_if_thermostat.h"

#include "daemon/messages/zwp_avi_if_value.h"
#include "hcapi/include/zwif_call.h"
#include "util/zwu_time.h"

#include <new>
#include <utility>

namespace {

using namespace zwp_if;

// The modes a fan or a thermostat supports, as the device listed them, at
// the daemon's time of the list.
using modes_record = supported_list;
// A list item that cannot be written fails with this format, naming the value and the reason.
constexpr out_field<modes_record> k_modes_reply[] = {
    {"sup_mode_list", &modes_record::items, "Failed to set value '%d' to the field sup_modes : %s"},
    {"utime", &modes_record::utime}};
// Error text for the state lookups and locks of the supported-modes get.
constexpr char k_modes_error[] = "Failed to get mode";

// Mode and off flag as the last fan mode report gave them, with the report's time.
struct fan_mode_record {
    uint64_t utime;
    uint8_t mode;
    uint8_t off;
};
constexpr out_field<fan_mode_record> k_fan_mode_reply[] = {
    {"utime", &fan_mode_record::utime}, {"mode", &fan_mode_record::mode}, {"off", &fan_mode_record::off}};

struct fan_mode_state : module_state<fan_mode_state> {
    single<fan_mode_record> mode;
    single<modes_record> supported;
};

struct mode_state : module_state<mode_state> {
    single<value_record> mode;
    single<modes_record> supported;
};

// Fan state and operating state: one value each.
template <uint16_t Cls> struct value_state : module_state<value_state<Cls>> {
    single<value_record> value;
};
using fan_state_state = value_state<0x45>;
using operating_state = value_state<0x42>;

constexpr out_field<value_record> k_mode_reply[] = {{"utime", &value_record::utime}, {"mode", &value_record::value}};
constexpr out_field<value_record> k_fan_state_reply[] = {{"utime", &value_record::utime},
                                                         {"fan_operating_state", &value_record::value}};
constexpr out_field<value_record> k_operating_reply[] = {{"utime", &value_record::utime},
                                                         {"operating_state", &value_record::value}};

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// A Set carries the thermostat's mode in five bits and the fan's in four: a
// value beyond them would reach the device as its low bits, a mode nobody
// asked for. The off flag is a flag whatever its value.
constexpr check k_mode_range{0, 0x1F};
// Example: fan mode 0x10 is refused, where sent it would become mode 0.
constexpr check k_fan_mode_range{0, 0x0F};

struct mode_args {
    int32_t mode;
};
constexpr arg_field<mode_args> k_mode_set_fields[] = {{"mode", &mode_args::mode, k_mode_range, "Invalid mode: %d"}};

struct fan_mode_args {
    int32_t mode;
    int32_t off;
};
// off is only held to a byte; any value in it is passed on as it is.
constexpr arg_field<fan_mode_args> k_fan_mode_set_fields[] = {
    {"mode", &fan_mode_args::mode, k_fan_mode_range, "Invalid mode: %d"},
    {"off", &fan_mode_args::off, check::u8, "Invalid off: %d"},
};

// ---------------------------------------------------------------------------
// Supported modes
// ---------------------------------------------------------------------------

template <typename State> void modes_store(zwif_desc_t *intf, uint8_t cnt, const uint8_t *modes, int valid)
{
    // Both supported callbacks share this, storing the list into State::supported.
    supported_store<State, &State::supported>(intf, cnt, modes, valid);
}

void mode_supported_cb(zwif_desc_t *intf, uint8_t cnt, uint8_t *modes, int valid)
{
    modes_store<mode_state>(intf, cnt, modes, valid);
}
// The fan's own word (whether it can be switched off) is not part of the
// reply.
void fan_mode_supported_cb(zwif_desc_t *intf, uint8_t, uint8_t cnt, uint8_t *modes, int valid)
{
    modes_store<fan_mode_state>(intf, cnt, modes, valid);
}

// Fails with 22 before any library call when the module's state cannot be found; otherwise the
// library's answer goes back through status and the request succeeds.
template <typename State, call_fn Call> int supported_call(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    if (!state_of<State>(intf, k_modes_error))
        return 22;
    // The mark is set before the call, so a list the callback stores during or after the call
    // counts as since it.
    request_of(arguments).begin();
    *status = static_cast<uint32_t>(Call(intf, arguments));
    return 0;
}

// Each check that finds the list not yet in says so.
template <typename State> int supported_wait(const zwif_desc_t *intf, void *arguments)
{
    locked<State> state(intf, k_modes_error);
    if (!state)
        return 22;
    // Passes as soon as the list's kind was touched after the request's mark; a list from before
    // it does not count.
    if (state->supported.kind.since(request_of(arguments)))
        return 0;
    ZWS_LOG_ERROR("report_receive_condition");
    return 22;
}

template <typename State> int supported_result(const zwif_desc_t *intf, void *, void **out)
{
    // The list is copied in a scope of its own so the lock is released before result_make runs;
    // the copy may allocate, and a failed allocation ends the request with 22.
    modes_record rec;
    {
        locked<State> state(intf, k_modes_error);
        if (!state)
            return 22;
        try {
            rec = state->supported.record;
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
    }
    // The copy is moved in, so the result owns its own list.
    return result_make(std::move(rec), out);
}

template <typename State, call_fn Call> constexpr message_row supported_get(const char *name, uint64_t command_class)
{
    // No setup here: the callback is passed with each library call instead.
    return {.name = name,
            .command_class = command_class,
            .report_wait = supported_wait<State>,
            .hcapi_call = supported_call<State, Call>,
            .result_get = supported_result<State>,
            .result_handler = result_handler<modes_record, k_modes_reply>,
            .result_free = result_free<modes_record>};
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int fan_mode_rpt(const zwif_desc_t *intf)
{
    return zwif_thrmo_fan_mode_rpt_set(intf, zwp_avi_interfaces_thermostat_fan_mode_report_cb);
}
int fan_state_rpt(const zwif_desc_t *intf)
{
    return zwif_thrmo_fan_sta_rpt_set(intf, zwp_avi_interfaces_thermostat_fan_state_report_cb);
}
int mode_rpt(const zwif_desc_t *intf)
{
    return zwif_thrmo_mode_rpt_set(intf, zwp_avi_interfaces_thermostat_mode_report_cb);
}
int operating_rpt(const zwif_desc_t *intf)
{
    return zwif_thrmo_op_rpt_set(intf, zwp_avi_interfaces_thermostat_operating_state_report_cb);
}

int fan_mode_get(const zwif_desc_t *intf, void *) { return zwif_thrmo_fan_mode_get(intf, get_cached_and_live); }
int fan_state_get(const zwif_desc_t *intf, void *) { return zwif_thrmo_fan_sta_get(intf, get_cached_and_live); }
int mode_get(const zwif_desc_t *intf, void *) { return zwif_thrmo_mode_get(intf, get_cached_and_live); }
int operating_get(const zwif_desc_t *intf, void *) { return zwif_thrmo_op_get(intf, get_cached_and_live); }

int fan_mode_supported(const zwif_desc_t *intf, void *)
{
    return zwif_thrmo_fan_mode_sup_get(intf, fan_mode_supported_cb, 0);
}
int mode_supported(const zwif_desc_t *intf, void *) { return zwif_thrmo_mode_sup_get(intf, mode_supported_cb, 0); }

int fan_mode_set(const zwif_desc_t *intf, void *a)
{
    const fan_mode_args &args = args_of<fan_mode_args>(a);
    // The library takes the off flag before the mode.
    return zwif_thrmo_fan_mode_set(intf, static_cast<uint8_t>(args.off), static_cast<uint8_t>(args.mode));
}
int mode_set(const zwif_desc_t *intf, void *a)
{
    return zwif_thrmo_mode_set(intf, static_cast<uint8_t>(args_of<mode_args>(a).mode));
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// The get that owns the module's state registers its report callback.
template <report_set_fn Rpt> constexpr message_row with_setup(message_row row)
{
    // The row from single_get is taken by value and only its setup changed.
    row.setup = setup<Rpt>;
    return row;
}

// Only the get carries setup; the supported get and the set leave the report hook to it.
constexpr zwp_avi_message_interfaces k_fan_mode[] = {
    descriptor<fan_mode_state>(
        with_setup<fan_mode_rpt>(single_get<fan_mode_state, &fan_mode_state::mode, fan_mode_get, k_fan_mode_reply>(
            "interface_thermostat_fan_mode_get", 0x44)),
        true),
    descriptor<fan_mode_state>(
        supported_get<fan_mode_state, fan_mode_supported>("interface_thermostat_fan_mode_supported_get", 0x44),
        false),
    descriptor<fan_mode_state>(
        args_set<fan_mode_args, k_fan_mode_set_fields, fan_mode_set>("interface_thermostat_fan_mode_set", 0x44),
        false),
};

constexpr zwp_avi_message_interfaces k_fan_state[] = {
    descriptor<fan_state_state>(
        with_setup<fan_state_rpt>(single_get<fan_state_state, &fan_state_state::value, fan_state_get,
                                             k_fan_state_reply>("interface_thermostat_fan_state_get", 0x45)),
        true),
};

constexpr zwp_avi_message_interfaces k_mode[] = {
    descriptor<mode_state>(with_setup<mode_rpt>(single_get<mode_state, &mode_state::mode, mode_get, k_mode_reply>(
                               "interface_thermostat_mode_get", 0x40)),
                           true),
    descriptor<mode_state>(supported_get<mode_state, mode_supported>("interface_thermostat_mode_supported_get", 0x40),
                           false),
    descriptor<mode_state>(args_set<mode_args, k_mode_set_fields, mode_set>("interface_thermostat_mode_set", 0x40),
                           false),
};

constexpr zwp_avi_message_interfaces k_operating_state[] = {
    descriptor<operating_state>(
        with_setup<operating_rpt>(single_get<operating_state, &operating_state::value, operating_get,
                                             k_operating_reply>("interface_thermostat_operating_state_get", 0x42)),
        true),
};

} // namespace

// Each init registers one module's rows into list and returns the result of messages_register.
int zwp_avi_interfaces_thermostat_fan_mode_init(zwu_array_list_t list) { return messages_register(list, k_fan_mode); }
int zwp_avi_interfaces_thermostat_fan_state_init(zwu_array_list_t list)
{
    return messages_register(list, k_fan_state);
}
int zwp_avi_interfaces_thermostat_mode_init(zwu_array_list_t list) { return messages_register(list, k_mode); }
int zwp_avi_interfaces_thermostat_operating_state_init(zwu_array_list_t list)
{
    return messages_register(list, k_operating_state);
}

// The library hands the off flag first; each goes to its own field.
void zwp_avi_interfaces_thermostat_fan_mode_report_cb(zwif_desc_t *intf, uint8_t off, uint8_t mode, time_t ts)
{
    // touch runs for every report, an empty one (ts 0) included, which keeps the last record.
    report_store<fan_mode_state>(intf, [&](fan_mode_state &state) {
        state.mode.kind.touch();
        if (ts == 0)
            return;
        state.mode.record = {static_cast<uint64_t>(ts), mode, off};
    });
}
void zwp_avi_interfaces_thermostat_fan_state_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts)
{
    // The three one-value reports go through value_report into the value their module's get
    // answers.
    value_report<fan_state_state, &fan_state_state::value>(intf, state, ts);
}
void zwp_avi_interfaces_thermostat_mode_report_cb(zwif_desc_t *intf, uint8_t mode, time_t ts)
{
    value_report<mode_state, &mode_state::mode>(intf, mode, ts);
}
void zwp_avi_interfaces_thermostat_operating_state_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts)
{
    value_report<operating_state, &operating_state::value>(intf, state, ts);
}
