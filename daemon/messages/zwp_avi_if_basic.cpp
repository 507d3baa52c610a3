/*
 * Serves Basic (0x20), Binary Switch (0x25) and Battery (0x80), which share one shape: a get
 * answered from a single stored value_record and, for Basic and Binary Switch, a set taking one
 * value argument. Each class gets its own value_state instantiation, so the three modules keep
 * separate state although the layout is the same. A get row's setup registers the class's report
 * callback, and each callback passes the value and time to value_report, which fills that module's
 * record.
 */
#include "daemon/messages/zwp_avi_if_basic.h"

#include "daemon/messages/zwp_avi_if_value.h"
#include "daemon/zwp_scene_hook.h"

namespace {

using namespace zwp_if;

// One state per module: the value and its report kind.
template <uint16_t Cls> struct value_state : module_state<value_state<Cls>> {
    // Chosen at compile time from the class number: only Battery (0x80) says "level", Basic and
    // Binary Switch say "state".
    static constexpr const char *state_error = Cls == 0x80 ? "Failed to get level" : "Failed to get state";
    single<value_record> value;
};
using basic_state = value_state<0x20>;
using switch_state = value_state<0x25>;
using battery_state = value_state<0x80>;

constexpr out_field<value_record> k_value_reply[] = {{"utime", &value_record::utime}, {"value", &value_record::value}};
// Battery's reply names the same stored value "level" instead of "value".
constexpr out_field<value_record> k_level_reply[] = {{"utime", &value_record::utime}, {"level", &value_record::value}};

// Through the scene hooks where the scene library also hears the value.
int basic_rpt(const zwif_desc_t *intf) { return zwp_hook_basic_rpt_set(intf, zwp_avi_interfaces_basic_report_cb); }
int switch_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_switch_rpt_set(intf, zwp_avi_interfaces_switch_binary_report_cb);
}
// Battery registers directly with the library rather than through a scene hook, so the scene
// library does not hear battery levels.
int battery_rpt(const zwif_desc_t *intf) { return zwif_batt_rpt_set(intf, zwp_avi_interfaces_battery_report_cb); }

int basic_get(const zwif_desc_t *intf, void *) { return zwif_basic_get(intf, get_cached_and_live); }
int switch_get(const zwif_desc_t *intf, void *) { return zwif_switch_get(intf, get_cached_and_live); }
int battery_get(const zwif_desc_t *intf, void *) { return zwif_batt_get(intf, get_cached_and_live); }
int basic_set(const zwif_desc_t *intf, void *a)
{
    return zwif_basic_set(intf, static_cast<uint8_t>(args_of<value_args>(a).value));
}
int switch_set(const zwif_desc_t *intf, void *a)
{
    return zwif_switch_set(intf, static_cast<uint8_t>(args_of<value_args>(a).value));
}

// Shared get builder: a single get on State::value whose setup registers Rpt, so a class's report
// callback is installed when its get row is set up.
template <typename State, report_set_fn Rpt, call_fn Get, const auto &Reply>
constexpr message_row value_get(const char *name, uint64_t cls)
{
    message_row row = single_get<State, &State::value, Get, Reply>(name, cls);
    row.setup = setup<Rpt>;
    return row;
}

constexpr zwp_avi_message_interfaces k_basic[] = {
    descriptor<basic_state>(value_get<basic_state, basic_rpt, basic_get, k_value_reply>("interface_basic_get", 0x20),
                            true),
    descriptor<basic_state>(args_set<value_args, value_set_fields, basic_set>("interface_basic_set", 0x20), false),
};
// Battery has no set, so its table holds only the get row.
constexpr zwp_avi_message_interfaces k_battery[] = {
    descriptor<battery_state>(
        value_get<battery_state, battery_rpt, battery_get, k_level_reply>("interface_battery_get", 0x80), true),
};
constexpr zwp_avi_message_interfaces k_switch_binary[] = {
    descriptor<switch_state>(
        value_get<switch_state, switch_rpt, switch_get, k_value_reply>("interface_switch_binary_get", 0x25), true),
    descriptor<switch_state>(
        args_set<value_args, value_set_fields, switch_set>("interface_switch_binary_set", 0x25), false),
};

} // namespace

int zwp_avi_interfaces_basic_init(zwu_array_list_t list) { return messages_register(list, k_basic); }
int zwp_avi_interfaces_battery_init(zwu_array_list_t list) { return messages_register(list, k_battery); }
int zwp_avi_interfaces_switch_binary_init(zwu_array_list_t list) { return messages_register(list, k_switch_binary); }

// Each callback differs only in its state type, which picks the module whose record value_report
// updates. The handling of the time, including zero, is left to value_report.
void zwp_avi_interfaces_basic_report_cb(zwif_desc_t *intf, uint8_t value, time_t ts)
{
    value_report<basic_state, &basic_state::value>(intf, value, ts);
}
void zwp_avi_interfaces_switch_binary_report_cb(zwif_desc_t *intf, uint8_t value, time_t ts)
{
    value_report<switch_state, &switch_state::value>(intf, value, ts);
}
void zwp_avi_interfaces_battery_report_cb(zwif_desc_t *intf, uint8_t level, time_t ts)
{
    value_report<battery_state, &battery_state::value>(intf, level, ts);
}
