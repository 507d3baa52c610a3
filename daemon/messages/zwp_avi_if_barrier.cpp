/*
 * Serves the Barrier Operator messages: each row of k_messages calls the library and answers from
 * a per-device barrier_state that the report callbacks fill. The get row's setup registers both
 * report callbacks through the scene hooks. Each report then goes through report_store, which
 * touches the matching kind and stores a record only when the report carries a nonzero time.
 * Subsystem configs are kept per type in a keyed store of up to 32 entries, and a subsystem get
 * waits for a report of its own type. The supported types arrive separately, through supported_cb.
 */
#include "daemon/messages/zwp_avi_if_barrier.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_sw.h"
#include "util/zwu_time.h"

#include <new>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

// The barrier's last stored state; utime is the time_t the report carried, widened to 64 bits.
struct barrier_record {
    uint64_t utime;
    uint8_t state;
};
// The type is kept in the entry as well as being its key, so each row of the reply list names its
// own subsystem.
struct subsystem_entry {
    uint64_t utime;
    uint8_t type;
    uint8_t state;
};

// A barrier has a handful of subsystems (audible, visual); the room beyond
// is for a device that reports odd types, not for one that floods.
constexpr size_t k_subsystems_max = 32;

struct barrier_state : module_state<barrier_state> {
    single<barrier_record> barrier;
    single<supported_list> supported;
    // Keyed by subsystem type; the subsystem callback drops a report for which reported() yields
    // no entry.
    keyed<uint8_t, subsystem_entry, k_subsystems_max> subsystems;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct target_args {
    // Held as int32_t so that an out-of-range request such as 300 reaches check::u8 and is refused
    // instead of wrapping to a byte.
    int32_t target;
};
constexpr arg_field<target_args> k_set_fields[] = {
    {"target_state", &target_args::target, check::u8, "Invalid value: %d"}};

struct type_args {
    int32_t type;
};
constexpr arg_field<type_args> k_config_get_fields[] = {
    {"type", &type_args::type, check::u8, "Invalid subsystem type: %d"}};

struct config_args {
    int32_t type;
    int32_t state;
};
constexpr arg_field<config_args> k_config_set_fields[] = {
    {"type", &config_args::type, check::u8, "Invalid subsystem type: %d"},
    {"state", &config_args::state, check::u8, "Invalid state: %d"},
};

constexpr out_field<barrier_record> k_barrier_reply[] = {{"utime", &barrier_record::utime},
                                                         {"state", &barrier_record::state}};
constexpr auto k_types_reply = supported_rows("supported_types");
constexpr out_field<subsystem_entry> k_subsystem_fields[] = {
    {"utime", &subsystem_entry::utime},
    {"type", &subsystem_entry::type},
    {"state", &subsystem_entry::state},
};
constexpr out_list<subsystem_entry> k_subsystem_list{"barrier_operator_subsystem_config_value_list",
                                                     k_subsystem_fields, "Failed to get the field '%s': %s"};

// A subsystem get waits for, and answers, its own type.
bool type_matches(const type_args &args, uint8_t key) { return key == args.type; }

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

void supported_cb(zwif_desc_t *intf, uint8_t cnt, uint8_t *list, int valid)
{
    // Stores the library's list into this device's supported record, with the valid flag deciding
    // whether data is kept.
    supported_store<barrier_state, &barrier_state::supported>(intf, cnt, list, valid);
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Through the scene hooks, so that the scene library also hears both.
int barrier_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_barrier_rpt_set(intf, zwp_avi_interfaces_barrier_operator_report_cb);
}
int subsystem_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_barrier_notif_rpt_set(intf, zwp_avi_interfaces_barrier_operator_subsystem_report_cb);
}

int barrier_get(const zwif_desc_t *intf, void *) { return zwif_barrier_get(intf, get_cached_and_live); }
int barrier_set(const zwif_desc_t *intf, void *a)
{
    // The target has already passed check::u8, so the narrowing cast keeps its value unchanged.
    return zwif_barrier_set(intf, static_cast<uint8_t>(args_of<target_args>(a).target), nullptr, 0);
}
int subsystem_get(const zwif_desc_t *intf, void *a)
{
    return zwif_barrier_notif_get(intf, static_cast<uint8_t>(args_of<type_args>(a).type), get_cached_and_live);
}
int subsystem_set(const zwif_desc_t *intf, void *a)
{
    const config_args &args = args_of<config_args>(a);
    // Both fields were range-checked as bytes when read, so neither cast truncates.
    return zwif_barrier_notif_set(intf, static_cast<uint8_t>(args.type), static_cast<uint8_t>(args.state));
}
int supported_get(const zwif_desc_t *intf, void *) { return zwif_barrier_notif_sup_get(intf, supported_cb, 0); }

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr message_row barrier_get_row()
{
    // Built as an ordinary single get on the barrier record; only its setup is replaced, so the
    // one row registers both report callbacks.
    message_row row = single_get<barrier_state, &barrier_state::barrier, barrier_get, k_barrier_reply>(
        "interface_barrier_operator_get", 0x66);
    // Both registrations run; the first that fails is the setup's status.
    row.setup = setup<barrier_rpt, subsystem_rpt>;
    return row;
}

// Row order follows the header's registration order; only the barrier get row carries a setup.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<barrier_state>(barrier_get_row(), true),
    descriptor<barrier_state>(
        args_set<target_args, k_set_fields, barrier_set>("interface_barrier_operator_set", 0x66), false),
    descriptor<barrier_state>(
        keyed_list_get<barrier_state, &barrier_state::subsystems, type_args, k_config_get_fields, no_key<type_args>,
                       type_matches, get_call<barrier_state, subsystem_get>, k_subsystem_list>(
            "interface_barrier_operator_subsystem_config_get", 0x66),
        false),
    descriptor<barrier_state>(args_set<config_args, k_config_set_fields, subsystem_set>(
                                  "interface_barrier_operator_subsystem_config_set", 0x66),
                              false),
    descriptor<barrier_state>(single_get<barrier_state, &barrier_state::supported, supported_get, k_types_reply>(
                                  "interface_barrier_operator_subsystem_supported_get", 0x66),
                              false),
};

} // namespace

int zwp_avi_interfaces_barrier_operator_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_barrier_operator_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts)
{
    report_store<barrier_state>(intf, [&](barrier_state &s) {
        // The kind is touched even for a report without data, while the stored record keeps its
        // previous value.
        s.barrier.kind.touch();
        if (ts != 0)
            s.barrier.record = {static_cast<uint64_t>(ts), state};
    });
}

void zwp_avi_interfaces_barrier_operator_subsystem_report_cb(zwif_desc_t *intf, uint8_t type, uint8_t state,
                                                             time_t ts)
{
    report_store<barrier_state>(intf, [&](barrier_state &s) {
        // The library's empty cache names the type it was asked for, but
        // knows no state of it: the stored entry stays as it was.
        if (ts == 0) {
            s.subsystems.kind.touch();
            return;
        }
        // A new type takes a fresh entry and a known type reuses its own. For example, a report of
        // type 2 after one of type 1 leaves the type 1 entry as it was.
        subsystem_entry *entry = s.subsystems.reported(type);
        if (entry)
            *entry = {static_cast<uint64_t>(ts), type, state};
    });
}
