/*
 * Serves the security-scene messages (list, get, save, del, set_state and get_sup) by filling the
 * shared scene engine's kind row and list rows with this kind's readers and writers. A stored
 * scene comes from the library as an object; security_copy_make turns it into a security_copy
 * whose texts are re-terminated and whose four state events are converted to the protocol's form,
 * and the list entry and get report writers send that copy. A save reads the record's own fields
 * with head_read, then the arm, disarm and alarm event lists in k_lists order, and save passes
 * those three lists to the library in that order. set_state checks its values before any library
 * call, and zwp_avi_security_scenes_register registers the six descriptors in a fixed order.
 */
#include "daemon/messages/zwp_avi_security_scene.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_scene_rec.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_log.h"
#include "scene/zwscn.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The four state changes, in the record's order.
constexpr const char *k_state_fields[4] = {"lt_arm", "lt_disarm", "lt_alarm_on", "lt_alarm_off"};

using event_copy = zwp_scene_lib_copy<zwscn_event_t>;

// The library object is released with zwscn_security_scene_free rather than std::free, so
// object_hold pairs it with this deleter.
struct object_free {
    void operator()(zwscn_security_scene_obj *object) const { zwscn_security_scene_free(object); }
};
using object_hold = std::unique_ptr<zwscn_security_scene_obj, object_free>;

// A state change as replies send it.
struct state_copy {
    // Compared with ZWSCN_STATE_BY_EVENT in state_write to decide whether the event is sent.
    uint32_t type = 0;
    uint64_t time = 0;
    // Set only when the library's state carried an event; otherwise it stays empty and no event is
    // written.
    std::optional<zwp_scene_copy_entry_t> event;
};

// A security scene read back from the library: its texts whole and
// NUL-terminated whatever the library left in its fields, and the events of
// its states copied into the protocol's form (the record's own pointers are
// never kept).
struct security_copy {
    // A value copy whose four state event pointers were nulled in security_copy_make, so it never
    // points at memory freed there.
    zwscn_security_scene_t rec{};
    std::array<state_copy, 4> states;
};

// Copies the field's bytes to a temporary, forces the last byte to NUL so the read stops inside
// the field, then writes the text back through zwp_scene_text_copy; the temporary keeps source and
// destination apart. Example: an unterminated 4-byte field "abcd" comes back as "abc" followed by
// NUL.
void text_field_fix(char *field, size_t size)
{
    std::vector<char> text(field, field + size);
    text.back() = '\0';
    zwp_scene_text_copy(field, size, text.data());
}

// Index 0 to 3 in the order of k_state_fields; i must be below 4, as nothing here checks it.
zwscn_state_t *state_of(zwscn_security_scene_t &rec, size_t i)
{
    zwscn_state_t *all[] = {&rec.lt_arm, &rec.lt_disarm, &rec.lt_alarm_on, &rec.lt_alarm_off};
    return all[i];
}

// Copies the object; the four events the copy hands us are freed here.
int security_copy_make(const zwscn_security_scene_obj *object, security_copy *to)
{
    zwscn_security_scene_t rec{};
    const int rc = zwscn_security_scene_copy(&rec, object);
    // The events are taken before rc is checked, so any events the copy set are freed on a failed
    // copy as well as on success.
    std::array<event_copy, 4> events;
    for (size_t i = 0; i < 4; i++) {
        events[i].reset(state_of(rec, i)->event);
        // Nulled so the copy stored in to->rec carries no pointer to an event freed when events
        // goes out of scope.
        state_of(rec, i)->event = nullptr;
    }
    if (rc != 0) {
        ZWS_LOG_ERROR("zwscn_security_scene_copy() failed with %d", rc);
        return 22;
    }
    // Texts are repaired before the record is handed to the writers, which read them as
    // NUL-terminated strings.
    text_field_fix(rec.name, sizeof rec.name);
    text_field_fix(rec.notification_sms_number, sizeof rec.notification_sms_number);
    text_field_fix(rec.notification_email, sizeof rec.notification_email);
    to->rec = rec;
    for (size_t i = 0; i < 4; i++) {
        state_copy &state = to->states[i];
        state.type = state_of(rec, i)->type;
        state.time = state_of(rec, i)->time;
        // A state without an event keeps an empty optional; a failed conversion fails the whole
        // copy.
        if (events[i]) {
            if (zwp_assign(state.event, zwp_scene_copy_entry_t{}) != 0 ||
                zwp_scene_copy_event(*events[i], &*state.event) != 0)
                return 22;
        }
    }
    return 0;
}

// The library object of `get` (by id or by index), copied.
template <typename Get>
int security_scene_read(Get get, security_copy *to)
{
    zwscn_security_scene_obj *got = nullptr;
    const int rc = get(&got);
    // Released only when the library handed one back.
    const object_hold object(got);
    if (rc != 0 || !object) {
        ZWS_LOG_ERROR("Failed to get the security scene: %d", rc);
        return 22;
    }
    return security_copy_make(object.get(), to);
}

// ---------------------------------------------------------------------------
// The state record of replies
// ---------------------------------------------------------------------------

int state_write(avro_value_t *parent, const char *field, const state_copy &state)
{
    avro_value_t record;
    // Type and time are always written; a missing field or failed set fails the record.
    if (zwp_avi_scene_field_get(parent, field, &record) != 0 ||
        zw_avro_field_set_int(&record, "type", static_cast<int32_t>(state.type)) != 0 ||
        zw_avro_field_set_long(&record, "time", static_cast<int64_t>(state.time)) != 0)
        return 22;
    // The event goes out only for a state set by an event, with a nonzero time and a copied event;
    // a BY_EVENT state with time 0 sends type and time alone.
    if (state.time == 0 || state.type != ZWSCN_STATE_BY_EVENT || !state.event)
        return 0;
    avro_value_t event;
    if (zwp_avi_scene_field_get(&record, "event", &event) != 0)
        return 22;
    // Written with the type key "event_alarm" and without lkstatus or lksutime, whichever of the
    // four states it belongs to.
    return zwp_avi_scene_entry_fill(&event, *state.event, "event_alarm", false);
}

// The fields that the list's entries and the get's report share.
int head_write(avro_value_t *record, const zwscn_security_scene_t &r)
{
    // Ids go out as int32 and utime as int64.
    if (zw_avro_field_set_int(record, "scened", static_cast<int32_t>(r.scened)) != 0 ||
        zw_avro_field_set_string(record, "name", r.name) != 0 ||
        zw_avro_field_set_int(record, "active", r.active) != 0 ||
        zw_avro_field_set_int(record, "is_armed", r.is_armed) != 0 ||
        zw_avro_field_set_int(record, "is_alarmed", r.is_alarmed) != 0 ||
        zw_avro_field_set_int(record, "scene_id_at_arm", static_cast<int32_t>(r.scene_id_at_arm)) != 0 ||
        zw_avro_field_set_int(record, "scene_id_at_disarm", static_cast<int32_t>(r.scene_id_at_disarm)) != 0 ||
        zw_avro_field_set_int(record, "scene_id_at_alarm", static_cast<int32_t>(r.scene_id_at_alarm)) != 0 ||
        zw_avro_field_set_long(record, "utime", static_cast<int64_t>(r.utime)) != 0)
        return 22;
    return 0;
}

// ---------------------------------------------------------------------------
// security_scene_list, security_scene_get, security_scene_save: the
// security-scene kind
// ---------------------------------------------------------------------------

int scene_read(zwp_net_t *net, uint32_t id, security_copy *to)
{
    return security_scene_read([&](zwscn_security_scene_obj **out) { return zwscn_get_security_scene(net, id, out); },
                               to);
}

int scene_read_at(zwp_net_t *net, int index, security_copy *to)
{
    return security_scene_read(
        [&](zwscn_security_scene_obj **out) { return zwscn_get_security_scene_by_index(net, index, out); }, to);
}

int list_entry_write(avro_value_t *record, const security_copy &s)
{
    // A list entry carries only the alarm-on state, slot 2 of the record's order.
    if (head_write(record, s.rec) != 0)
        return 22;
    return state_write(record, "lt_alarm_on", s.states[2]);
}

int report_write(avro_value_t *report, const security_copy &s)
{
    const zwscn_security_scene_t &r = s.rec;
    // The report adds the notification fields and then all four states, in k_state_fields order.
    if (head_write(report, r) != 0 ||
        zw_avro_field_set_int(report, "is_notification_on", r.is_notification_on) != 0 ||
        zw_avro_field_set_int(report, "is_notification_by_sms_on", r.is_notification_by_sms_on) != 0 ||
        zw_avro_field_set_int(report, "is_notification_by_email_on", r.is_notification_by_email_on) != 0 ||
        zw_avro_field_set_string(report, "notification_sms_number", r.notification_sms_number) != 0 ||
        zw_avro_field_set_string(report, "notification_email", r.notification_email) != 0)
        return 22;
    for (size_t i = 0; i < 4; i++) {
        if (state_write(report, k_state_fields[i], s.states[i]) != 0)
            return 22;
    }
    return 0;
}

// The count_failed slot of the kind row, called by the engine when an event list of scene id
// cannot be counted.
void count_failed(const char *what, uint32_t id, int count)
{
    ZWS_LOG_ERROR("Failed to count the %s events of security scene %u: %d", what, id, count);
}

// The optional ints of a save: absent ones travel as -1 and keep the field.
struct optional_u8 {
    const char *field;
    uint8_t zwscn_security_scene_t::*member;
};
struct optional_u32 {
    const char *field;
    uint32_t zwscn_security_scene_t::*member;
};
// Fields a save may omit; each is copied into the member it points to.
constexpr optional_u8 k_optional_u8[] = {
    {"active", &zwscn_security_scene_t::active},
    {"is_armed", &zwscn_security_scene_t::is_armed},
    {"is_notification_on", &zwscn_security_scene_t::is_notification_on},
    {"is_notification_by_sms_on", &zwscn_security_scene_t::is_notification_by_sms_on},
    {"is_notification_by_email_on", &zwscn_security_scene_t::is_notification_by_email_on},
};
// Scene ids run after a state change; absent ones keep the value already in the record.
constexpr optional_u32 k_optional_u32[] = {
    {"scene_id_at_arm", &zwscn_security_scene_t::scene_id_at_arm},
    {"scene_id_at_disarm", &zwscn_security_scene_t::scene_id_at_disarm},
    {"scene_id_at_alarm", &zwscn_security_scene_t::scene_id_at_alarm},
};

// An optional text: copied when present, cut on a character boundary.
int text_read(avro_value_t *parameter, const char *field, char *to, size_t size)
{
    char *text = nullptr;
    // An absent text leaves the field as it was and still succeeds.
    if (zw_avro_field_get_string(parameter, field, &text) != 0)
        return 0;
    zwp_scene_text_copy(to, size, text);
    zw_avro_field_free_string(text);
    return 0;
}

int head_read(avro_value_t *parameter, zwscn_security_scene_t *scene)
{
    zwscn_security_scene_t &s = *scene;
    // A save that omits is_notification_on turns notifications on.
    s.is_notification_on = 1;
    int32_t id = 0;
    char *name = nullptr;
    // scened and name are the only required fields; either missing fails the save.
    if (zw_avro_field_get_int(parameter, "scened", &id) != 0 || zw_avro_field_get_string(parameter, "name", &name) != 0)
        return 22;
    s.scened = static_cast<uint32_t>(id);
    // A save that names no arm state (an edit of the name or the address)
    // keeps the one the scene holds; a named one is armed or not.
    s.is_armed = ZWSCN_ARM_KEEP;
    // An absent field or -1 keeps the preset value. is_armed is folded to 0 or 1 (5 becomes 1);
    // the other fields are cut to 8 bits, so 300 becomes 44.
    for (const optional_u8 &o : k_optional_u8) {
        int32_t value = -1;
        if (zw_avro_field_get_int(parameter, o.field, &value) == 0 && value != -1)
            s.*o.member = o.member == &zwscn_security_scene_t::is_armed ? (value != 0 ? 1 : 0)
                                                                         : static_cast<uint8_t>(value);
    }
    for (const optional_u32 &o : k_optional_u32) {
        int32_t value = -1;
        // A value other than -1 is taken as unsigned, so -2 becomes 4294967294.
        if (zw_avro_field_get_int(parameter, o.field, &value) == 0 && value != -1)
            s.*o.member = static_cast<uint32_t>(value);
    }
    text_read(parameter, "notification_sms_number", s.notification_sms_number, sizeof s.notification_sms_number);
    text_read(parameter, "notification_email", s.notification_email, sizeof s.notification_email);
    // The name is copied and its string freed only after the optional fields, as it was read up
    // front with scened.
    zwp_scene_text_copy(s.name, sizeof s.name, name);
    zw_avro_field_free_string(name);
    return 0;
}

int save(zwp_net_t *net, const zwscn_security_scene_t &scene, const zwp_scene_lib_lists_t &lists, uint32_t *id)
{
    const auto &events = lists.events;
    // The three event lists go to the library positionally as arm, disarm and alarm, each with its
    // own count; an empty list passes a count of 0.
    return zwscn_save_security_scene(net, &scene, events[0].data(), static_cast<int>(events[0].size()),
                                     events[1].data(), static_cast<int>(events[1].size()), events[2].data(),
                                     static_cast<int>(events[2].size()), id);
}

// The three event lists, in the order of requests, replies and every call.
constexpr zwp_scene_list_t k_lists[zwp_scene_list_slots] = {
    {zwp_scene_list_kind::events, "security_scene_event_list_arm", "event_arm", "event_arm",
     "Failed to get arm event list size", "event_arm", zwscn_count_arm_security_events,
     zwp_scene_list_copy<zwscn_get_arm_security_event_by_index>},
    {zwp_scene_list_kind::events, "security_scene_event_list_disarm", "event_disarm", "event_disarm",
     "Failed to get disarm event list size", "event_disarm", zwscn_count_disarm_security_events,
     zwp_scene_list_copy<zwscn_get_disarm_security_event_by_index>},
    {zwp_scene_list_kind::events, "security_scene_event_list_alarm", "event_alarm", "event_alarm",
     "Failed to get alarm event list size", "event_alarm", zwscn_count_alarm_security_events,
     zwp_scene_list_copy<zwscn_get_alarm_security_event_by_index>},
};
// save reads only lists.events, so this makes a list row of any other kind a compile error.
static_assert(std::ranges::all_of(k_lists, [](const zwp_scene_list_t &row) {
    return row.kind == zwp_scene_list_kind::events;
}));

// The engine's list, get and save paths reach this kind only through this row.
constexpr zwp_scene_kind_t<zwscn_security_scene_t, security_copy> k_security_scene = {
    .no_args_text = "arg is NULL", .lists = k_lists, .count_failed = count_failed,
    .count = zwscn_count_security_scenes, .count_call = "zwscn_count_security_scenes()", .read_at = scene_read_at,
    .list_field = "SecuritySceneList", .list_entry = list_entry_write, .read = scene_read, .report = report_write,
    .head_read = head_read, .save = save, .save_call = "zwscn_save_security_scene()"};

// ---------------------------------------------------------------------------
// security_scene_del
// ---------------------------------------------------------------------------

int del_call(zwp_net_t *net, void *arguments, void **results)
{
    // On success the reply repeats the deleted id.
    return zwp_avi_scene_id_call(arguments, results, "arg is NULL", "zwscn_del_security_scene() of",
                                 [net](uint32_t id) { return zwscn_del_security_scene(net, id); });
}

// ---------------------------------------------------------------------------
// security_scene_set_state
// ---------------------------------------------------------------------------

struct state_args {
    uint32_t id = 0;
    // -1 stands for a field the request did not carry.
    int32_t arm = -1;
    int32_t alarm = -1;
};

int state_argument(avro_value_t *parameter, void **arguments)
{
    int32_t id = 0;
    // A missing request or scened fails before the state fields are read.
    if (!parameter || zw_avro_field_get_int(parameter, "scened", &id) != 0)
        return 22;
    int32_t arm = -1;
    int32_t alarm = -1;
    // Absent fields travel as -1.
    if (zw_avro_field_get_int(parameter, "arm", &arm) != 0 || zw_avro_field_get_int(parameter, "alarm", &alarm) != 0)
        return 22;
    // Example: arm=1 with alarm absent is accepted; alarm=0 alone is accepted; both absent, arm=2
    // or alarm=1 each fail with 22.
    if (arm != -1)
        ZWS_LOG_ERROR("arm_state_value=%d", arm);
    // Any other value would be answered as done without anything done.
    if (arm != -1 && arm != 0 && arm != 1) {
        ZWS_LOG_ERROR("Wrong value arm=%d. Only arm=0 or arm=1 value is allowed", arm);
        return 22;
    }
    if (alarm == -1) {
        if (arm == -1) {
            ZWS_LOG_ERROR("No state value (arm or alarm) specified");
            return 22;
        }
    } else {
        ZWS_LOG_ERROR("alarm_state_value=%d", alarm);
        if (alarm != 0) {
            ZWS_LOG_ERROR("Wrong value alarm=%d. Only alarm=0 value is allowed", alarm);
            return 22;
        }
    }
    // Freed by the zwp_record_free<state_args> of the set_state descriptor.
    auto *made = zwp_record_new<state_args>();
    if (!made)
        return 22;
    *made = {static_cast<uint32_t>(id), arm, alarm};
    *arguments = made;
    return 0;
}

int state_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const state_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL");
        return 22;
    }
    // The library stores each change before it returns, so the answer
    // means the change survives a restart.
    if (args->arm == 0 || args->arm == 1) {
        const int rc = zwscn_security_scene_set_arm_state(net, args->id, static_cast<uint8_t>(args->arm));
        if (rc != 0) {
            ZWS_LOG_ERROR("zwscn_security_scene_set_arm_state() of %u failed with %d", args->id, rc);
            return 22;
        }
    }
    if (args->alarm == 0) {
        const int rc = zwscn_security_scene_set_alarm_state(net, args->id, 0);
        if (rc != 0) {
            ZWS_LOG_ERROR("zwscn_security_scene_set_alarm_state() of %u failed with %d", args->id, rc);
            return 22;
        }
    }
    // Both changes succeeded or were not asked for; the reply carries the request's id.
    return zwp_avi_scene_id_answer(args->id, results);
}

// ---------------------------------------------------------------------------
// security_scene_get_sup
// ---------------------------------------------------------------------------

constexpr zwp_scene_limit_rows_t k_limits = {
    {"max_security_scenes", zwscn_get_max_num_security_scenes},
    {"max_security_arm_events", zwscn_get_max_num_arm_security_events},
    {"max_security_disarm_events", zwscn_get_max_num_disarm_security_events},
    {"max_security_alarm_events", zwscn_get_max_num_alarm_security_events}};

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_networks k_list = zwp_avi_scene_list_message<k_security_scene>("security_scene_list");
// The save answers the id written by the library's save.
constexpr zwp_avi_message_networks k_save = zwp_avi_scene_save_message<k_security_scene>("security_scene_save");
constexpr zwp_avi_message_networks k_get = zwp_avi_scene_get_message<k_security_scene>("security_scene_get");
// Uses the default zwp_scene_id_t argument record and its free.
constexpr zwp_avi_message_networks k_del = zwp_avi_scene_id_message("security_scene_del", del_call);
// state_args is the record that state_argument makes, so the descriptor frees it with the matching
// zwp_record_free.
constexpr zwp_avi_message_networks k_set_state =
    zwp_avi_scene_id_message<state_args>("security_scene_set_state", state_call, state_argument);
constexpr zwp_avi_message_networks k_sup = zwp_avi_scene_limits_message<k_limits>("security_scene_get_sup");

} // namespace

int zwp_avi_security_scene_events_get(avro_value_t *list, size_t count, zwp_scene_req_entry_t *events,
                                      const char *type_key)
{
    // A count of 0 accepts a null events array; a null list or type_key fails.
    if (!list || (count > 0 && !events) || !type_key)
        return 22;
    return zwp_avi_scene_entries_read(list, count, type_key, events);
}

// Each init registers one descriptor in the caller's list.
int zwp_avi_security_scene_list_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_list); }
int zwp_avi_security_scene_save_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_save); }
int zwp_avi_security_scene_get_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_get); }
int zwp_avi_security_scene_del_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_del); }
int zwp_avi_security_scene_set_state_init(zwu_array_list_t list)
{
    return zwp_avi_network_message_register(list, &k_set_state);
}
int zwp_avi_security_scene_get_sup_init(zwu_array_list_t list)
{
    return zwp_avi_network_message_register(list, &k_sup);
}

int zwp_avi_security_scenes_register(zwu_array_list_t list)
{
    // The six registrations run in this order through zwp_avi_scene_inits_run.
    return zwp_avi_scene_inits_run(list, {zwp_avi_security_scene_list_init, zwp_avi_security_scene_save_init,
                                          zwp_avi_security_scene_get_init, zwp_avi_security_scene_del_init,
                                          zwp_avi_security_scene_set_state_init,
                                          zwp_avi_security_scene_get_sup_init});
}
