#include "daemon/messages/zwp_avi_security_scene.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_scene_rec.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_log.h"
#include "scene/zwscn.h"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

// The three event lists of a security scene, in the order of every call.
struct event_list_spec {
    const char *field;     // request and reply array
    const char *type_key;  // the type field of its elements
    const char *size_text; // the line when its size cannot be had
};
constexpr event_list_spec k_lists[3] = {
    {"security_scene_event_list_arm", "event_arm", "Failed to get arm event list size"},
    {"security_scene_event_list_disarm", "event_disarm", "Failed to get disarm event list size"},
    {"security_scene_event_list_alarm", "event_alarm", "Failed to get alarm event list size"},
};
using count_fn = int (*)(void *, uint32_t);
using event_get_fn = int (*)(void *, uint32_t, int, zwscn_event_t **);
constexpr count_fn k_counts[3] = {zwscn_count_arm_security_events, zwscn_count_disarm_security_events,
                                  zwscn_count_alarm_security_events};
constexpr event_get_fn k_event_gets[3] = {zwscn_get_arm_security_event_by_index,
                                          zwscn_get_disarm_security_event_by_index,
                                          zwscn_get_alarm_security_event_by_index};

// The four state changes, in the record's order.
constexpr const char *k_state_fields[4] = {"lt_arm", "lt_disarm", "lt_alarm_on", "lt_alarm_off"};

using event_copy = zwp_scene_lib_copy<zwscn_event_t>;

struct object_free {
    void operator()(zwscn_security_scene_obj *object) const { zwscn_security_scene_free(object); }
};
using object_hold = std::unique_ptr<zwscn_security_scene_obj, object_free>;

// A state change as replies send it.
struct state_copy {
    uint32_t type = 0;
    uint64_t time = 0;
    std::optional<zwp_scene_copy_entry_t> event;
};

// A security scene read back from the library: its texts whole and
// NUL-terminated whatever the library left in its fields, and the events of
// its states copied into the protocol's form (the record's own pointers are
// never kept).
struct security_copy {
    zwscn_security_scene_t rec{};
    std::array<state_copy, 4> states;
};

void text_field_fix(char *field, size_t size)
{
    std::vector<char> text(field, field + size);
    text.back() = '\0';
    zwp_scene_text_copy(field, size, text.data());
}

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
    std::array<event_copy, 4> events;
    for (size_t i = 0; i < 4; i++) {
        events[i].reset(state_of(rec, i)->event);
        state_of(rec, i)->event = nullptr;
    }
    if (rc != 0) {
        ZWS_LOG_ERROR("zwscn_security_scene_copy() failed with %d", rc);
        return 22;
    }
    text_field_fix(rec.name, sizeof rec.name);
    text_field_fix(rec.notification_sms_number, sizeof rec.notification_sms_number);
    text_field_fix(rec.notification_email, sizeof rec.notification_email);
    to->rec = rec;
    for (size_t i = 0; i < 4; i++) {
        state_copy &state = to->states[i];
        state.type = state_of(rec, i)->type;
        state.time = state_of(rec, i)->time;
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
// The id of a request and of a reply
// ---------------------------------------------------------------------------

using id_args = zwp_scene_id_t;

// ---------------------------------------------------------------------------
// The state record of replies
// ---------------------------------------------------------------------------

int state_write(avro_value_t *parent, const char *field, const state_copy &state)
{
    avro_value_t record;
    if (zwp_avi_scene_field_get(parent, field, &record) != 0 ||
        zw_avro_field_set_int(&record, "type", static_cast<int32_t>(state.type)) != 0 ||
        zw_avro_field_set_long(&record, "time", static_cast<int64_t>(state.time)) != 0)
        return 22;
    if (state.time == 0 || state.type != ZWSCN_STATE_BY_EVENT || !state.event)
        return 0;
    avro_value_t event;
    if (zwp_avi_scene_field_get(&record, "event", &event) != 0)
        return 22;
    return zwp_avi_scene_entry_fill(&event, *state.event, "event_alarm", false);
}

// The fields that the list's entries and the get's report share.
int head_write(avro_value_t *record, const zwscn_security_scene_t &r)
{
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
// security_scene_list
// ---------------------------------------------------------------------------

struct list_results {
    std::vector<security_copy> scenes;
};

int list_call(zwp_net_t *net, void *, void **results)
{
    auto made = std::unique_ptr<list_results>(zwp_record_new<list_results>());
    if (!made)
        return 22;
    const int count = zwscn_count_security_scenes(net);
    // A failed count is no empty list.
    if (count < 0) {
        ZWS_LOG_ERROR("zwscn_count_security_scenes() failed with %d", count);
        return 22;
    }
    try {
        made->scenes.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    for (int i = 0; i < count; i++) {
        if (security_scene_read(
                [&](zwscn_security_scene_obj **out) { return zwscn_get_security_scene_by_index(net, i, out); },
                &made->scenes[static_cast<size_t>(i)]) != 0)
            return 22;
    }
    *results = made.release();
    return 0;
}

int list_entry_write(avro_value_t *record, const security_copy &s)
{
    if (head_write(record, s.rec) != 0)
        return 22;
    return state_write(record, "lt_alarm_on", s.states[2]);
}

constexpr char k_list_field[] = "SecuritySceneList";
constexpr auto list_result = zwp_avi_scene_list_result<&list_results::scenes, k_list_field, list_entry_write>;

// ---------------------------------------------------------------------------
// security_scene_get
// ---------------------------------------------------------------------------

struct get_results {
    security_copy scene;
    std::array<std::vector<zwp_scene_copy_entry_t>, 3> events;
};

int events_copy(zwp_net_t *net, uint32_t id, size_t which, std::vector<zwp_scene_copy_entry_t> *to)
{
    const int count = k_counts[which](net, id);
    if (count < 0) {
        ZWS_LOG_ERROR("Failed to count the %s events of security scene %u: %d", k_lists[which].type_key, id, count);
        return 22;
    }
    try {
        to->reserve(static_cast<size_t>(count));
        return zwp_scene_items_copy<zwscn_event_t>(
            k_lists[which].type_key, count,
            [&](int i, zwscn_event_t **out) { return k_event_gets[which](net, id, i, out); },
            [&](const zwscn_event_t &from) {
                to->emplace_back();
                return zwp_scene_copy_event(from, &to->back());
            });
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
}

int get_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const id_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL");
        return 22;
    }
    const uint32_t id = args->id;
    auto made = std::unique_ptr<get_results>(zwp_record_new<get_results>());
    if (!made)
        return 22;
    if (security_scene_read([&](zwscn_security_scene_obj **out) { return zwscn_get_security_scene(net, id, out); },
                            &made->scene) != 0)
        return 22;
    for (size_t which = 0; which < 3; which++) {
        if (events_copy(net, id, which, &made->events[which]) != 0)
            return 22;
    }
    *results = made.release();
    return 0;
}

int get_result(void *results, avro_value_t *parameter)
{
    const auto *g = static_cast<const get_results *>(results);
    if (!g)
        return 22;
    const zwscn_security_scene_t &r = g->scene.rec;
    avro_value_t report;
    if (zwp_avi_scene_field_get(parameter, "report", &report) != 0 || head_write(&report, r) != 0 ||
        zw_avro_field_set_int(&report, "is_notification_on", r.is_notification_on) != 0 ||
        zw_avro_field_set_int(&report, "is_notification_by_sms_on", r.is_notification_by_sms_on) != 0 ||
        zw_avro_field_set_int(&report, "is_notification_by_email_on", r.is_notification_by_email_on) != 0 ||
        zw_avro_field_set_string(&report, "notification_sms_number", r.notification_sms_number) != 0 ||
        zw_avro_field_set_string(&report, "notification_email", r.notification_email) != 0)
        return 22;
    for (size_t i = 0; i < 4; i++) {
        if (state_write(&report, k_state_fields[i], g->scene.states[i]) != 0)
            return 22;
    }
    for (size_t which = 0; which < 3; which++) {
        avro_value_t list;
        if (zwp_avi_scene_field_get(parameter, k_lists[which].field, &list) != 0)
            return 22;
        for (const zwp_scene_copy_entry_t &event : g->events[which]) {
            if (zwp_avi_scene_entry_write(&list, event, k_lists[which].type_key, false) != 0)
                return 22;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// security_scene_save
// ---------------------------------------------------------------------------

struct save_args {
    zwscn_security_scene_t scene{};
    std::array<std::vector<zwp_scene_req_entry_t>, 3> events;
};

// The optional ints of a save: absent ones travel as -1 and keep the field.
struct optional_u8 {
    const char *field;
    uint8_t zwscn_security_scene_t::*member;
};
struct optional_u32 {
    const char *field;
    uint32_t zwscn_security_scene_t::*member;
};
constexpr optional_u8 k_optional_u8[] = {
    {"active", &zwscn_security_scene_t::active},
    {"is_armed", &zwscn_security_scene_t::is_armed},
    {"is_notification_on", &zwscn_security_scene_t::is_notification_on},
    {"is_notification_by_sms_on", &zwscn_security_scene_t::is_notification_by_sms_on},
    {"is_notification_by_email_on", &zwscn_security_scene_t::is_notification_by_email_on},
};
constexpr optional_u32 k_optional_u32[] = {
    {"scene_id_at_arm", &zwscn_security_scene_t::scene_id_at_arm},
    {"scene_id_at_disarm", &zwscn_security_scene_t::scene_id_at_disarm},
    {"scene_id_at_alarm", &zwscn_security_scene_t::scene_id_at_alarm},
};

// An optional text: copied when present, cut on a character boundary.
int text_read(avro_value_t *parameter, const char *field, char *to, size_t size)
{
    char *text = nullptr;
    if (zw_avro_field_get_string(parameter, field, &text) != 0)
        return 0;
    zwp_scene_text_copy(to, size, text);
    zw_avro_field_free_string(text);
    return 0;
}

int save_read(avro_value_t *parameter, save_args *args)
{
    zwscn_security_scene_t &s = args->scene;
    s.is_notification_on = 1;
    int32_t id = 0;
    char *name = nullptr;
    if (zw_avro_field_get_int(parameter, "scened", &id) != 0 || zw_avro_field_get_string(parameter, "name", &name) != 0)
        return 22;
    s.scened = static_cast<uint32_t>(id);
    // A save that names no arm state (an edit of the name or the address)
    // keeps the one the scene holds; a named one is armed or not.
    s.is_armed = ZWSCN_ARM_KEEP;
    for (const optional_u8 &o : k_optional_u8) {
        int32_t value = -1;
        if (zw_avro_field_get_int(parameter, o.field, &value) == 0 && value != -1)
            s.*o.member = o.member == &zwscn_security_scene_t::is_armed ? (value != 0 ? 1 : 0)
                                                                         : static_cast<uint8_t>(value);
    }
    for (const optional_u32 &o : k_optional_u32) {
        int32_t value = -1;
        if (zw_avro_field_get_int(parameter, o.field, &value) == 0 && value != -1)
            s.*o.member = static_cast<uint32_t>(value);
    }
    text_read(parameter, "notification_sms_number", s.notification_sms_number, sizeof s.notification_sms_number);
    text_read(parameter, "notification_email", s.notification_email, sizeof s.notification_email);
    zwp_scene_text_copy(s.name, sizeof s.name, name);
    zw_avro_field_free_string(name);
    for (size_t which = 0; which < 3; which++) {
        avro_value_t list;
        size_t size = 0;
        if (zwp_avi_scene_field_get(parameter, k_lists[which].field, &list) != 0)
            return 22;
        if (avro_value_get_size(&list, &size) != 0) {
            ZWS_LOG_ERROR("%s", k_lists[which].size_text);
            return 22;
        }
        args->events[which].resize(size);
        if (size > 0 && zwp_avi_security_scene_events_get(&list, size, args->events[which].data(),
                                                          k_lists[which].type_key) != 0)
            return 22;
    }
    return 0;
}

int save_call(zwp_net_t *net, void *arguments, void **results)
{
    auto *args = static_cast<save_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL");
        return 22;
    }
    for (const auto &list : args->events) {
        if (!zwp_avi_scene_events_check(net, list))
            return 22;
    }
    uint32_t id = 0;
    int rc = 0;
    try {
        std::array<std::vector<zwscn_event_t>, 3> events;
        for (size_t which = 0; which < 3; which++)
            events[which] = zwp_scene_lib_events(args->events[which]);
        rc = zwscn_save_security_scene(net, &args->scene, events[0].data(), static_cast<int>(events[0].size()),
                                       events[1].data(), static_cast<int>(events[1].size()), events[2].data(),
                                       static_cast<int>(events[2].size()), &id);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    if (rc != 0) {
        ZWS_LOG_ERROR("zwscn_save_security_scene() failed with %d", rc);
        return 22;
    }
    return zwp_avi_scene_id_answer(id, results);
}

// ---------------------------------------------------------------------------
// security_scene_del
// ---------------------------------------------------------------------------

int del_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const id_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL");
        return 22;
    }
    const int rc = zwscn_del_security_scene(net, args->id);
    if (rc != 0) {
        ZWS_LOG_ERROR("zwscn_del_security_scene() of %u failed with %d", args->id, rc);
        return 22;
    }
    return zwp_avi_scene_id_answer(args->id, results);
}

// ---------------------------------------------------------------------------
// security_scene_set_state
// ---------------------------------------------------------------------------

struct state_args {
    uint32_t id = 0;
    int32_t arm = -1;
    int32_t alarm = -1;
};

int state_argument(avro_value_t *parameter, void **arguments)
{
    int32_t id = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "scened", &id) != 0)
        return 22;
    int32_t arm = -1;
    int32_t alarm = -1;
    // Absent fields travel as -1.
    if (zw_avro_field_get_int(parameter, "arm", &arm) != 0 || zw_avro_field_get_int(parameter, "alarm", &alarm) != 0)
        return 22;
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

int sup_call(zwp_net_t *net, void *, void **results) { return zwp_avi_scene_limits_call(net, k_limits, results); }

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_networks k_list{"security_scene_list", nullptr, nullptr, list_call, 1, list_result,
                                           zwp_record_free<list_results>};
constexpr zwp_avi_message_networks k_save{"security_scene_save", zwp_avi_scene_save_argument<save_args, save_read>,
                                           zwp_record_free<save_args>, save_call, 1, zwp_avi_scene_id_result,
                                           zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_get{"security_scene_get", zwp_avi_scene_id_argument, zwp_record_free<id_args>,
                                          get_call, 1, get_result, zwp_record_free<get_results>};
constexpr zwp_avi_message_networks k_del{"security_scene_del", zwp_avi_scene_id_argument, zwp_record_free<id_args>,
                                          del_call, 1, zwp_avi_scene_id_result, zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_set_state{"security_scene_set_state", state_argument,
                                                zwp_record_free<state_args>, state_call, 1, zwp_avi_scene_id_result,
                                                zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_sup{"security_scene_get_sup", nullptr, nullptr, sup_call, 1,
                                          zwp_avi_scene_limits_result, zwp_record_free<zwp_scene_limits_t>};

} // namespace

int zwp_avi_security_scene_events_get(avro_value_t *list, size_t count, zwp_scene_req_entry_t *events,
                                      const char *type_key)
{
    if (!list || (count > 0 && !events) || !type_key)
        return 22;
    for (size_t i = 0; i < count; i++) {
        if (zwp_avi_scene_entry_read(list, i, type_key, &events[i]) != 0)
            return 22;
    }
    return 0;
}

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
    for (auto init : {zwp_avi_security_scene_list_init, zwp_avi_security_scene_save_init,
                      zwp_avi_security_scene_get_init, zwp_avi_security_scene_del_init,
                      zwp_avi_security_scene_set_state_init, zwp_avi_security_scene_get_sup_init}) {
        if (init(list) != 0)
            return 22;
    }
    return 0;
}
