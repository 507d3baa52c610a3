/*
 * Door Lock requests for one interface: each of the four messages is a row (a get or a set) whose
 * call goes to the lock library, and the lock's reports come back through the two callbacks at the
 * end. Each callback stores its report under the interface's door_lock_state. The operation and
 * configuration each have a slot, with a kind that a waiting get watches and a record that the
 * get's reply reads through its output fields. The operation report reaches this code only through
 * the scene hook that the operation get's setup installs, while the configuration get hands the
 * library its callback on each call.
 */
#include "daemon/messages/zwp_avi_if_door_lock.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_ctl.h"

namespace {

using namespace zwp_if;

struct operation_record {
    uint64_t utime;
    uint8_t mode;
    uint8_t outside;
    uint8_t inside;
    uint8_t condition;
    uint8_t minutes;
    uint8_t seconds;
};
struct configuration_record {
    uint64_t utime;
    uint8_t type;
    uint8_t outside;
    uint8_t inside;
    uint8_t minutes;
    uint8_t seconds;
};

// Two kinds of their own: a configuration report (asked for by another
// request, or sent by the lock after a change) never ends an operation get,
// nor the other way round.
struct door_lock_state : module_state<door_lock_state> {
    single<operation_record> operation;
    single<configuration_record> configuration;
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct mode_args {
    int32_t mode;
};
constexpr arg_field<mode_args> k_mode_fields[] = {{"mode", &mode_args::mode, check::u8, "Invalid Mode: %d"}};

struct configuration_args {
    int32_t type;
    int32_t outside;
    int32_t inside;
    int32_t minutes;
    int32_t seconds;
};
// A handles state is one bit per handle, four handles, and the frame holds
// the outside and inside states in one byte's two halves.
constexpr check k_handles{0, 15};
constexpr arg_field<configuration_args> k_configuration_fields[] = {
    {"operation_type", &configuration_args::type, check::u8, "Invalid Operation Type: %d"},
    {"outside_door_handles_state", &configuration_args::outside, k_handles, "Invalid Outside Door Handles State: %d"},
    {"inside_door_handles_state", &configuration_args::inside, k_handles, "Invalid Inside Door Handles State: %d"},
    {"lock_timeout_minutes", &configuration_args::minutes, check::u8, "Invalid Lock Timeout Minutes: %d"},
    {"lock_timeout_seconds", &configuration_args::seconds, check::u8, "Invalid Lock Timeout Seconds: %d"},
};

constexpr out_field<operation_record> k_operation_reply[] = {
    {"utime", &operation_record::utime},
    {"mode", &operation_record::mode},
    {"outside_door_handles_mode", &operation_record::outside},
    {"inside_door_handles_mode", &operation_record::inside},
    {"door_condition", &operation_record::condition},
    {"lock_timeout_minutes", &operation_record::minutes},
    {"lock_timeout_seconds", &operation_record::seconds},
};
constexpr out_field<configuration_record> k_configuration_reply[] = {
    {"utime", &configuration_record::utime},
    {"operation_type", &configuration_record::type},
    {"outside_door_handles_state", &configuration_record::outside},
    {"inside_door_handles_state", &configuration_record::inside},
    {"lock_timeout_minutes", &configuration_record::minutes},
    {"lock_timeout_seconds", &configuration_record::seconds},
};

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// Through the scene hook: the scene library also hears the lock's mode.
int operation_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_dlck_op_rpt_set(intf, zwp_avi_interfaces_door_lock_operation_report_cb);
}

// No callback is passed here: the answer reaches the state only through the hook that
// operation_rpt installed, so that setup must have run first.
int operation_get(const zwif_desc_t *intf, void *) { return zwif_dlck_op_get(intf, get_cached_and_live); }
int configuration_get(const zwif_desc_t *intf, void *)
{
    return zwif_dlck_cfg_get(intf, zwp_avi_interfaces_door_lock_configuration_report_cb, get_cached_and_live);
}

int operation_set(const zwif_desc_t *intf, void *a)
{
    return zwif_dlck_op_set(intf, static_cast<uint8_t>(args_of<mode_args>(a).mode), nullptr, 0);
}
int configuration_set(const zwif_desc_t *intf, void *a)
{
    const configuration_args &args = args_of<configuration_args>(a);
    // The braces fill zwdlck_cfg_t by position, in the same order the configuration callback reads
    // it back (type, outside, inside, minutes, seconds); the argument checks keep each value
    // within what the uint8_t casts can hold.
    const zwdlck_cfg_t cfg{static_cast<uint8_t>(args.type), static_cast<uint8_t>(args.outside),
                           static_cast<uint8_t>(args.inside), static_cast<uint8_t>(args.minutes),
                           static_cast<uint8_t>(args.seconds)};
    return zwif_dlck_cfg_set(intf, &cfg);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr message_row operation_get_row()
{
    message_row row = single_get<door_lock_state, &door_lock_state::operation, operation_get, k_operation_reply>(
        "interface_door_lock_operation_get", 0x62);
    // The operation get's setup is the only one that installs a report path; the configuration get
    // passes its callback on each call instead.
    row.setup = setup<operation_rpt>;
    return row;
}

// The operation and configuration sets share the class number with the gets but have no reply
// fields, so nothing of theirs is read back from the state.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<door_lock_state>(operation_get_row(), true),
    descriptor<door_lock_state>(
        args_set<mode_args, k_mode_fields, operation_set>("interface_door_lock_operation_set", 0x62), false),
    descriptor<door_lock_state>(
        single_get<door_lock_state, &door_lock_state::configuration, configuration_get, k_configuration_reply>(
            "interface_door_lock_configuration_get", 0x62),
        false),
    descriptor<door_lock_state>(args_set<configuration_args, k_configuration_fields, configuration_set>(
                                    "interface_door_lock_configuration_set", 0x62),
                                false),
};

} // namespace

int zwp_avi_interfaces_door_lock_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_door_lock_operation_report_cb(zwif_desc_t *intf, const void *record, time_t ts)
{
    const auto *op = static_cast<const zwdlck_op_t *>(record);
    report_store<door_lock_state>(intf, [&](door_lock_state &state) {
        // Touching comes before the check, so a report with time 0 or no record still ends a
        // waiting operation get, while the record keeps the last real report.
        state.operation.kind.touch();
        if (ts == 0 || !op)
            return;
        // The record is replaced whole, so a later empty report leaves this data and its utime as
        // they are.
        state.operation.record = {static_cast<uint64_t>(ts), op->mode,      op->out_handles, op->in_handles,
                                  op->cond,                  op->tmout_min, op->tmout_sec};
    });
}

void zwp_avi_interfaces_door_lock_configuration_report_cb(zwif_desc_t *intf, zwdlck_cfg_t *cfg, time_t ts)
{
    report_store<door_lock_state>(intf, [&](door_lock_state &state) {
        // Only the configuration kind is touched, so this report never ends a waiting operation
        // get.
        state.configuration.kind.touch();
        if (ts == 0 || !cfg)
            return;
        state.configuration.record = {static_cast<uint64_t>(ts), cfg->type,      cfg->out_handles,
                                      cfg->in_handles,           cfg->tmout_min, cfg->tmout_sec};
    });
}
