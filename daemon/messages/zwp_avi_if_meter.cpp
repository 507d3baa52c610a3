/*
 * Serves the Meter class (0x32) messages: a get of readings, a supported get and a reset. Readings
 * reach the interface's meter_state through zwp_avi_interfaces_meter_report_cb, which the get's
 * setup registers when the tree is built, and are keyed by type and scale. A get takes its report
 * number in get_call before it calls the library. Its wait ends on a later reading of a matching
 * scale, or on an empty-cache report. The get row is the owner, so it makes and frees the state.
 */
#include "daemon/messages/zwp_avi_if_meter.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "hcapi/include/zwif_sw.h"
#include "hcapi/include/zwnode.h"
#include "util/zwu_time.h"

#include <array>

namespace {

using namespace zwp_if;

// The reply writes the six reading rows, then rate_type, delta_time and previous_meter_value; the
// report callback's lambda sets these three extras, and they stay zero until a reading arrives.
struct meter_reading : scaled_reading {
    uint16_t delta_time;
    fixed4 previous;
    uint8_t rate_type;
};
// Stays zero-filled until a valid supported report arrives; utime is the daemon's clock at that
// report, not the device's.
struct meter_supported {
    uint64_t utime;
    uint8_t type;
    uint8_t scales; // the mask as the device reports it
    uint8_t reset;
};

// A meter has one type and at most eight scales; the room beyond is for a
// device that changes its type, not for one that floods.
constexpr size_t k_readings_max = 32;

// Once readings hold 32 keys, a new key pushes out the entry with the oldest report number.
struct meter_state : module_state<meter_state> {
    keyed<reading_key, meter_reading, k_readings_max> readings;
    single<meter_supported> supported;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct get_args {
    int32_t scale;
};
constexpr int32_t k_any_scale = -1;
// A Get carries the scale in three bits, in two before version 3.
constexpr int32_t k_scale_max = 7;
// Checked in meter_get rather than when the arguments are read, since only the interface tells the
// version.
constexpr int32_t k_scale_max_v2 = 3;
constexpr arg_field<get_args> k_get_fields[] = {
    {"scale", &get_args::scale, check{0, k_scale_max, true}, "Invalid Scale: %d"}};

constexpr auto k_reading_fields = rows_join(reading_rows<meter_reading>("meter_type", "meter_value"),
                                            std::array<out_field<meter_reading>, 3>{{
                                                {"rate_type", &meter_reading::rate_type},
                                                {"delta_time", &meter_reading::delta_time},
                                                {"previous_meter_value", &meter_reading::previous},
                                            }});
constexpr out_list<meter_reading> k_reading_list{"meter_value_list", k_reading_fields,
                                                 "Failed to get the field '%s': %s"};
constexpr out_field<meter_supported> k_supported_reply[] = {
    {"utime", &meter_supported::utime},
    {"meter_type", &meter_supported::type},
    {"scale_supported", &meter_supported::scales},
    {"meter_reset", &meter_supported::reset},
};

// A get without a scale takes every reading, and any report ends its wait;
// with a scale, the readings of that scale.
bool any_scale(const get_args &args) { return args.scale == k_any_scale; }
// key.second is the scale, so scale 2 matches both (1, 2) and (3, 2), whatever the type.
bool scale_matches(const get_args &args, const reading_key &key)
{
    return any_scale(args) || key.second == args.scale;
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void supported_cb(zwif_desc_t *intf, zwmeter_cap_t *cap, int valid)
{
    report_store<meter_state>(intf, [&](meter_state &state) {
        // Touched even without data, so a waiting supported get ends while the earlier record
        // stays as it was.
        state.supported.kind.touch();
        if (valid && cap)
            state.supported.record = {zwu_time_now(), cap->type, cap->unit_sup, cap->reset_cap};
    });
}

// ---------------------------------------------------------------------------
// Calls, waits and results
// ---------------------------------------------------------------------------

int meter_rpt(const zwif_desc_t *intf) { return zwif_meter_rpt_set(intf, zwp_avi_interfaces_meter_report_cb); }

int meter_get(const zwif_desc_t *intf, void *a)
{
    const int32_t scale = args_of<get_args>(a).scale;
    // For example, scale 5 on a version 2 interface: nothing is sent and ZW_ERR_VALUE goes back as
    // the call's status; get_call has already taken the report number.
    if (scale > k_scale_max_v2 && zwif_real_ver_get(intf) == 2) {
        ZWS_LOG_ERROR("Invalid Scale: %d", scale);
        return ZW_ERR_VALUE;
    }
    // An absent scale goes out as 0, yet any_scale still lets any reading end the wait.
    return zwif_meter_get(intf, scale == k_any_scale ? 0 : static_cast<uint8_t>(scale), get_cached_and_live);
}
int supported_get(const zwif_desc_t *intf, void *) { return zwif_meter_sup_get(intf, supported_cb, 0); }
int meter_reset(const zwif_desc_t *intf, void *) { return zwif_meter_reset(intf); }

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<meter_state>(keyed_list_get<meter_state, &meter_state::readings, get_args, k_get_fields, any_scale,
                                           scale_matches, get_call<meter_state, meter_get>, k_reading_list>(
                                "interface_meter_get", 0x32, setup<meter_rpt>),
                            true),
    descriptor<meter_state>(single_get<meter_state, &meter_state::supported, supported_get, k_supported_reply>(
                                "interface_meter_supported_get", 0x32),
                            false),
    descriptor<meter_state>(
        {.name = "interface_meter_reset", .command_class = 0x32, .hcapi_call = set_call<meter_reset>}, false),
};

} // namespace

// Registers the get, the supported get and the reset in that order: 0, or 22 at the first failure.
int zwp_avi_interfaces_meter_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_meter_report_cb(zwif_desc_t *intf, zwmeter_t *data, time_t ts)
{
    // Time 0 or null data is stored as an empty report. Otherwise the entry of (type, unit) is
    // filled, and the previous value is copied with the current value's size, cut to 4 bytes.
    reading_store<meter_state, &meter_state::readings>(intf, data, ts, &zwmeter_t::unit, [&](meter_reading &r) {
        value_copy(data->prv_data, data->size, &r.previous);
        r.delta_time = data->delta_time;
        r.rate_type = data->rate_type;
    });
}
