/*
 * Keeps, per interface, the alarm reports a device sends and answers the four alarm messages from
 * that store and from the supported-types and supported-events answers. The report callback turns
 * each library record into an alarm_item and, under the state's lock, drops any stored report of
 * the same alarm, trims the oldest past the cap and appends the new one with a fresh stamp. A live
 * get checks its arguments and asks the device; alarm_wait returns 0 once a matching report
 * stamped after that call is stored, and alarm_take then lists the matches newest first. The
 * supported-types and supported-events answers reach their single and keyed entries through their
 * own callbacks.
 */
#include "daemon/messages/zwp_avi_if_alarm.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_call.h"
#include "util/zwu_time.h"

#include <deque>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

// One alarm report as the device sent it; the Z-Wave part only when the
// device sent one.
struct alarm_extended {
    uint8_t zensor_node;
    uint8_t status;
    uint8_t ztype;
    uint8_t event;
    uint8_t param_type;
    byte_list param;
};
// utime is the time the hook passed with the report, not the time it was stored; ext stays empty
// when the report had no extended part.
struct alarm_item {
    uint64_t utime;
    uint8_t type;
    uint8_t level;
    std::optional<alarm_extended> ext;
};

// Stored with the number of its report, so that a get ends only on a
// report that came after its call.
struct stored_alarm {
    // The stamp comes from stamp_next() when the report is stored, and alarm_wait compares it with
    // its call through request::after.
    uint64_t stamp;
    alarm_item item;
};

struct types_record {
    uint64_t utime;
    uint8_t have_vendor_type;
    byte_list types;
};

struct events_entry {
    uint64_t utime;
    uint8_t ztype;
    byte_list events;
};

// Every Z-Wave alarm type can have its entry.
constexpr size_t k_ztypes_max = 256;

struct alarm_state : module_state<alarm_state> {
    // Appended at the back and capped at zwp_avi_alarm_reports_max; same_alarm keeps at most one
    // report per alarm, because a newer one erases the older before it is added.
    std::deque<stored_alarm> reports; // oldest first
    single<types_record> supported;
    // Keyed by Z-Wave alarm type, so each type's supported events are kept apart.
    keyed<uint8_t, events_entry, k_ztypes_max> events;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

constexpr int32_t k_absent = -1;
// An alarm type of -2 asks a passive get for the newest report, whatever it
// is; a Z-Wave type of 255 does so too.
constexpr int32_t k_newest_type = -2;
constexpr int32_t k_newest_ztype = 255;
// Events a device reports for "any event of the type" (none, unknown).
constexpr uint8_t k_event_none = 0;
constexpr uint8_t k_event_unknown = 254;
// A live Get only: the library's cached report would not tell whether the
// device has one of the requested type now.
constexpr uint32_t k_get_live_only = 2;

struct get_args {
    int32_t type;
    int32_t ztype;
    int32_t event;
};
// The alarm type range runs from -2 so that a passive get may ask for the newest report;
// get_call_checked refuses -2 for a live get.
constexpr arg_field<get_args> k_get_fields[] = {
    {"alarm_type", &get_args::type, check{k_newest_type, 255}, "Invalid alarm type: %d"},
    {"zwave_alarm_type", &get_args::ztype, check::u8_absent, "Invalid Z-Wave alarm type: %d"},
    {"zwave_alarm_event", &get_args::event, check::u8_absent, "Invalid Z-Wave alarm event: %d"},
};

struct set_args {
    int32_t ztype;
    int32_t status;
};
constexpr arg_field<set_args> k_set_fields[] = {
    {"zwave_alarm_type", &set_args::ztype, check::u8, "Invalid Z-Wave alarm type: %d"},
    {"zwave_alarm_status", &set_args::status, check::u8, "Invalid Z-Wave alarm status: %d"},
};

struct event_args {
    int32_t ztype;
};
constexpr arg_field<event_args> k_event_fields[] = {
    {"zwave_alarm_type", &event_args::ztype, check::u8_absent, "Invalid Z-Wave alarm type: %d"},
};

constexpr zw_avro_row<types_record> k_types_reply[] = {
    zw_avro_field<&types_record::utime>("utime"),
    zw_avro_field<&types_record::have_vendor_type>("have_vendor_type"),
    zw_avro_field<&types_record::types>("supported_types", {.element = "Failed to set zwave alarm type '%d': %s"}),
};
constexpr zw_avro_row<events_entry> k_events_reply[] = {
    zw_avro_field<&events_entry::utime>("utime"),
    zw_avro_field<&events_entry::ztype>("zwave_alarm_type"),
    zw_avro_field<&events_entry::events>("supported_events", {.element = "Failed to set zwave alarm event '%d': %s"}),
};

constexpr char k_ext_value_error[] = "Failed to set 'extended_alarm_info' field to branch '0': %s";
constexpr char k_ext_null_error[] = "Failed to set 'extended_alarm_info' field to branch '1': %s";
constexpr zw_avro_row<alarm_extended> k_extended_rows[] = {
    zw_avro_field<&alarm_extended::zensor_node>("zensor_net_source_node_id"),
    zw_avro_field<&alarm_extended::status>("zwave_alarm_status"),
    zw_avro_field<&alarm_extended::ztype>("zwave_alarm_type"),
    zw_avro_field<&alarm_extended::event>("zwave_alarm_event"),
    zw_avro_field<&alarm_extended::param_type>("event_parameter_type"),
    zw_avro_bytes<&alarm_extended::param>("event_parameter", {.field = k_ext_value_error, .value = k_ext_value_error}),
};
constexpr zw_avro_row<alarm_item> k_report_rows[] = {
    zw_avro_field<&alarm_item::utime>("utime"),
    zw_avro_field<&alarm_item::type>("alarm_type"),
    zw_avro_field<&alarm_item::level>("alarm_level"),
    zw_avro_nested<&alarm_item::ext, k_extended_rows>(
        "extended_alarm_info", {.field = "Failed to get 'extended_alarm_info' field from 'AlarmReport' record: %s",
                                .branch = k_ext_value_error,
                                .null_branch = k_ext_null_error,
                                .null_value = k_ext_null_error}),
};
using alarm_list = entry_list<alarm_item>;
constexpr zw_avro_row<alarm_list> k_alarm_reply[] = {
    zw_avro_nested<&alarm_list::items, k_report_rows>("alarm_value_list", {.element = k_append_error})};

// Example: {type -2, ztype 7} or {type 5, ztype 255} both take only the newest stored report,
// whatever its other fields.
bool newest_only(const get_args &args) { return args.type == k_newest_type || args.ztype == k_newest_ztype; }

// Whether a report ends a waiting get: its Z-Wave type 0 or its event 0 or
// 254 leaves that part open.
bool report_ends(const get_args &args, const alarm_item &item)
{
    // A report without an extended part counts as Z-Wave type 0 and event 0, which leave both
    // parts open: args {5, 7, 3} are ended by a plain type-5 report.
    const uint8_t ztype = item.ext ? item.ext->ztype : 0;
    const uint8_t event = item.ext ? item.ext->event : 0;
    if (args.type != k_absent && item.type != args.type)
        return false;
    // A requested Z-Wave type of 255 accepts any report type here, like an absent one.
    if (args.ztype != k_absent && args.ztype != k_newest_ztype && ztype != 0 && ztype != args.ztype)
        return false;
    return args.event == k_absent || event == k_event_none || event == k_event_unknown || event == args.event;
}

// Whether a stored report is part of a get's answer.
bool report_listed(const get_args &args, const alarm_item &item)
{
    if (args.type != k_absent && item.type != args.type)
        return false;
    // Unlike report_ends, a requested Z-Wave type or event needs an extended part here: args {-1,
    // 7, -1} skip a plain report, even though it would end a wait.
    if (args.ztype != k_absent && (!item.ext || (item.ext->ztype != 0 && item.ext->ztype != args.ztype)))
        return false;
    if (args.event == k_absent)
        return true;
    return item.ext && (item.ext->event == args.event || item.ext->event == k_event_none ||
                        item.ext->event == k_event_unknown);
}

// The same alarm as a stored one: a newer report of it replaces it.
bool same_alarm(const alarm_item &a, const alarm_item &b)
{
    // Level and status are not compared, so a report with a new level of the same type, Z-Wave
    // type and event replaces the stored one.
    if (a.ext.has_value() != b.ext.has_value() || a.type != b.type)
        return false;
    return !a.ext || (a.ext->ztype == b.ext->ztype && a.ext->event == b.ext->event);
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void supported_cb(zwif_desc_t *intf, uint8_t have_vtype, uint8_t cnt, uint8_t *types, int valid)
{
    // A failed copy drops the report before the state is touched.
    byte_list list;
    if (!list_copy(types, cnt, valid, &list))
        return;
    report_store<alarm_state>(intf, [&](alarm_state &state) {
        // The kind is touched even for an invalid report, while the stored record then stays as it
        // was.
        state.supported.kind.touch();
        if (valid)
            state.supported.record = {zwu_time_now(), have_vtype, std::move(list)};
    });
}

// A report without data still names its type: it ends that type's get
// (with the entry as it was) rather than leave it waiting for nothing.
void events_cb(zwif_desc_t *intf, uint8_t ztype, uint8_t cnt, uint8_t *events, int valid)
{
    byte_list list;
    if (!list_copy(events, cnt, valid, &list))
        return;
    report_store<alarm_state>(intf, [&](alarm_state &state) {
        // When reported() gives no entry, nothing is stored.
        events_entry *entry = state.events.reported(ztype);
        if (entry && valid)
            *entry = {zwu_time_now(), ztype, std::move(list)};
    });
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int alarm_rpt(const zwif_desc_t *intf) { return zwp_hook_alrm_rpt_set(intf, zwp_avi_interfaces_alarm_report_cb); }

int alarm_get(const zwif_desc_t *intf, void *a)
{
    const get_args &args = args_of<get_args>(a);
    // An absent event goes to the device as 0, and the cast turns an absent Z-Wave type (-1) into
    // 255.
    const uint8_t event = args.event == k_absent ? 0 : static_cast<uint8_t>(args.event);
    return zwif_alrm_get(intf, static_cast<int16_t>(args.type & 0xFF), static_cast<uint8_t>(args.ztype), event,
                         k_get_live_only);
}

// A live get asks the device for one alarm type.
int get_call_checked(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    const get_args &args = args_of<get_args>(arguments);
    // A live get must name one alarm type; 22 refuses the request before anything is sent.
    if (args.type == k_absent) {
        ZWS_LOG_ERROR("Missing one or more required arguments");
        return 22;
    }
    // -2 only chooses among stored reports, so it cannot be sent.
    if (args.type == k_newest_type) {
        ZWS_LOG_ERROR("Invalid alarm type");
        return 22;
    }
    return get_call<alarm_state, alarm_get>(intf, arguments, status);
}

int alarm_set(const zwif_desc_t *intf, void *a)
{
    const set_args &args = args_of<set_args>(a);
    return zwif_alrm_set(intf, static_cast<uint8_t>(args.ztype), static_cast<uint8_t>(args.status));
}

int supported_get(const zwif_desc_t *intf, void *) { return zwif_alrm_sup_get(intf, supported_cb, 0); }

int events_get(const zwif_desc_t *intf, void *a)
{
    return zwif_alrm_sup_evt_get(intf, static_cast<uint8_t>(args_of<event_args>(a).ztype), events_cb, 0);
}

int events_call_checked(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    // The Z-Wave type is the key of the entry this get fills, so it is required; a cast -1 would
    // otherwise ask for type 255.
    if (args_of<event_args>(arguments).ztype == k_absent) {
        ZWS_LOG_ERROR("Missing required arguments");
        return 22;
    }
    return get_call<alarm_state, events_get>(intf, arguments, status);
}

// ---------------------------------------------------------------------------
// Waits and results
// ---------------------------------------------------------------------------

int alarm_wait(const zwif_desc_t *intf, void *arguments)
{
    const get_args &args = args_of<get_args>(arguments);
    const request &call = request_of(arguments);
    // The stored reports are read only under the state's lock; 22 also covers a state that cannot
    // be had.
    locked<alarm_state> state(intf, alarm_state::state_error);
    if (!state)
        return 22;
    for (const stored_alarm &s : state->reports) {
        // call.after() skips reports stored before the call, so a get is not ended by an older
        // report of the same alarm.
        if (call.after(s.stamp) && report_ends(args, s.item))
            return 0;
    }
    return 22;
}

// Newest first.
alarm_list alarm_take(const alarm_state &state, void *arguments)
{
    const get_args &args = args_of<get_args>(arguments);
    alarm_list out;
    // The newest report is taken as it is, without the type, Z-Wave type or event filters.
    if (newest_only(args)) {
        if (!state.reports.empty())
            out.items.push_back(state.reports.back().item);
        return out;
    }
    // Walking the deque backwards gives newest first, since reports are appended at the back.
    for (auto it = state.reports.rbegin(); it != state.reports.rend(); ++it) {
        if (report_listed(args, it->item))
            out.items.push_back(it->item);
    }
    return out;
}


// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<alarm_state>({.name = "interface_alarm_get",
                             .command_class = 0x71,
                             .setup = setup<alarm_rpt>,
                             .arguments = fields_reader<get_args, k_get_fields>,
                             .report_wait = alarm_wait,
                             .hcapi_call = get_call_checked,
                             .result_get = result_get<alarm_state, alarm_list, alarm_take>,
                             .result_handler = result_handler<alarm_list, k_alarm_reply>,
                             .result_free = result_free<alarm_list>},
                            true),
    descriptor<alarm_state>(args_set<set_args, k_set_fields, alarm_set>("interface_alarm_set", 0x71), false),
    descriptor<alarm_state>(single_get<alarm_state, &alarm_state::supported, supported_get, k_types_reply>(
                                "interface_alarm_type_supported_get", 0x71),
                            false),
    descriptor<alarm_state>(keyed_entry_get<alarm_state, &alarm_state::events, event_args, k_event_fields,
                                            &event_args::ztype, events_call_checked, k_events_reply>(
                                "interface_alarm_event_supported_get", 0x71),
                            false),
};

} // namespace

// Registers the four alarm messages in k_messages order.
int zwp_avi_interfaces_alarm_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_alarm_report_cb(zwif_desc_t *intf, const void *record, time_t ts)
{
    // ts of 0 or a null record still posts, but the wait only ends on a stored matching report, so
    // no get ends here.
    if (ts == 0 || !record) {
        // Nothing to store; the waiting gets look for a stored report.
        report_post(intf);
        return;
    }
    const auto *report = static_cast<const zwalrm_t *>(record);
    // ext starts empty and is set only when the record says it has extended info.
    alarm_item item{static_cast<uint64_t>(ts), report->type, report->level, {}};
    if (report->ex_info) {
        try {
            // The event parameter bytes follow the record, ex_evt_len of them, read through
            // zwalrm_param.
            item.ext = alarm_extended{report->ex_zensr_nodeid,
                                      report->ex_status,
                                      report->ex_type,
                                      report->ex_event,
                                      report->ex_evt_type,
                                      byte_list(zwalrm_param(report), zwalrm_param(report) + report->ex_evt_len)};
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            // A failed copy drops the report before the state is touched.
            return;
        }
    }
    report_store<alarm_state>(intf, [&](alarm_state &state) {
        // Erasing first lets a repeat of a stored alarm take the newest place instead of adding a
        // second entry.
        std::erase_if(state.reports, [&](const stored_alarm &s) { return same_alarm(s.item, item); });
        // Trims to one below the cap before the push: with 256 stored and a cap of 256, one is
        // dropped and the new one brings it back to 256.
        while (state.reports.size() >= zwp_avi_alarm_reports_max)
            state.reports.pop_front();
        try {
            state.reports.push_back({stamp_next(), std::move(item)});
        } catch (const std::bad_alloc &) {
            // The older report of the same alarm is already erased, so a failed push leaves that
            // alarm with no stored report.
            ZWS_LOG_ERROR("Failed to allocate memory");
        }
    });
}
