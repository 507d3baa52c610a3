#include "daemon/messages/zwp_avi_scene.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_scene_rec.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_log.h"
#include "scene/zwscn.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// The scene record as replies send it: the name whole and NUL-terminated
// whatever the library left in its field.
zwscn_scene_t scene_copy(const zwscn_scene_t &from)
{
    zwscn_scene_t to = from;
    char name[ZWSCN_NAME_SIZE];
    std::memcpy(name, from.name, sizeof name);
    name[sizeof name - 1] = '\0';
    zwp_scene_text_copy(to.name, sizeof to.name, name);
    return to;
}

// The scene's own fields, as the list's entries and the get's report hold them.
int scene_write(avro_value_t *record, const zwscn_scene_t &scene)
{
    if (zw_avro_field_set_int(record, "scened", static_cast<int32_t>(scene.scened)) != 0 ||
        zw_avro_field_set_string(record, "name", scene.name) != 0 ||
        zw_avro_field_set_int(record, "active", scene.active) != 0 ||
        zw_avro_field_set_int(record, "status", scene.status) != 0 ||
        zw_avro_field_set_long(record, "sutime", static_cast<int64_t>(scene.sutime)) != 0 ||
        zw_avro_field_set_int(record, "lkstatus", scene.lkstatus) != 0 ||
        zw_avro_field_set_long(record, "lksutime", static_cast<int64_t>(scene.lksutime)) != 0 ||
        zw_avro_field_set_int(record, "triggers", scene.triggers) != 0 ||
        zw_avro_field_set_int(record, "letrigger", scene.letrigger) != 0 ||
        zw_avro_field_set_long(record, "letime", static_cast<int64_t>(scene.letime)) != 0)
        return 22;
    return 0;
}

template <typename Results>
struct made_results {
    Results *results = zwp_record_new<Results>();
    ~made_results() { delete results; }
    Results *release()
    {
        Results *out = results;
        results = nullptr;
        return out;
    }
};

// ---------------------------------------------------------------------------
// The scene id of a request and the id of a reply
// ---------------------------------------------------------------------------

using id_args = zwp_scene_id_t;

// Calls `call` with the request's id; the result is the same id.
template <typename Call>
int id_call(void *arguments, void **results, const char *what, Call call)
{
    const auto *args = static_cast<const id_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL\n");
        return 22;
    }
    const int rc = call(args->id);
    if (rc != 0) {
        ZWS_LOG_ERROR("%s of scene %u failed with %d", what, args->id, rc);
        return 22;
    }
    return zwp_avi_scene_id_answer(args->id, results);
}

int del_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "zwscn_del_scene()", [net](uint32_t id) { return zwscn_del_scene(net, id); });
}

int exec_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "zwscn_execute_scene()",
                   [net](uint32_t id) { return zwscn_execute_scene(net, id); });
}

// ---------------------------------------------------------------------------
// scene_updt
// ---------------------------------------------------------------------------

int updt_argument(avro_value_t *parameter, void **arguments)
{
    int32_t all = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "all", &all) != 0)
        return 22;
    int32_t id = 0;
    if (all != 1 && zw_avro_field_get_int(parameter, "scened", &id) != 0)
        return 22;
    return zwp_avi_scene_id_answer(static_cast<uint32_t>(id), arguments);
}

int updt_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "Status update", [net](uint32_t id) {
        return id == 0 ? zwscn_status_update_all_scenes(net) : zwscn_status_update_scene(net, id);
    });
}

// ---------------------------------------------------------------------------
// scene_list
// ---------------------------------------------------------------------------

struct list_results {
    std::vector<zwscn_scene_t> scenes;
};

int list_call(zwp_net_t *net, void *, void **results)
{
    made_results<list_results> made;
    if (!made.results)
        return 22;
    const int count = zwscn_count_scenes(net);
    // A failed count is no empty list.
    if (count < 0) {
        ZWS_LOG_ERROR("zwscn_count_scenes() failed with %d", count);
        return 22;
    }
    try {
        made.results->scenes.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            zwscn_scene_t *got = nullptr;
            const int rc = zwscn_get_scene_by_index(net, i, &got);
            const zwp_scene_lib_copy<zwscn_scene_t> scene(got);
            if (rc != 0 || !scene) {
                ZWS_LOG_ERROR("zwscn_get_scene_by_index() of index %d failed with %d", i, rc);
                return 22;
            }
            made.results->scenes.push_back(scene_copy(*scene));
        }
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *results = made.release();
    return 0;
}

constexpr char k_list_field[] = "SceneList";
constexpr auto list_result = zwp_avi_scene_list_result<&list_results::scenes, k_list_field, scene_write>;

// ---------------------------------------------------------------------------
// scene_get
// ---------------------------------------------------------------------------

struct get_results {
    zwscn_scene_t scene{};
    std::vector<zwp_scene_copy_entry_t> actions;
    std::vector<zwscn_schedule_t> schedules;
    std::vector<zwp_scene_copy_entry_t> events;
};

// Copies `count()` items got by index through `copy`; a negative count fails.
template <typename Record, typename Count, typename Get, typename Copy>
int items_copy(const char *what, Count count, Get get, Copy copy)
{
    const int n = count();
    if (n < 0) {
        ZWS_LOG_ERROR("Failed to count the %s: %d", what, n);
        return 22;
    }
    return zwp_scene_items_copy<Record>(what, n, get, copy);
}

int get_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const id_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL\n");
        return 22;
    }
    const uint32_t id = args->id;
    made_results<get_results> made;
    if (!made.results)
        return 22;
    get_results &r = *made.results;
    zwscn_scene_t *got = nullptr;
    const int rc = zwscn_get_scene(net, id, &got);
    const zwp_scene_lib_copy<zwscn_scene_t> scene(got);
    if (rc != 0 || !scene) {
        ZWS_LOG_ERROR("zwscn_get_scene() of scene %u failed with %d", id, rc);
        return 22;
    }
    r.scene = scene_copy(*scene);
    // A scene saved without actions reads back with an empty action list.
    try {
        if (items_copy<zwscn_action_t>(
                "actions", [&] { return zwscn_count_actions(net, id); },
                [&](int i, zwscn_action_t **out) { return zwscn_get_action_by_index(net, id, i, out); },
                [&](const zwscn_action_t &from) {
                    r.actions.emplace_back();
                    return zwp_scene_copy_action(from, &r.actions.back());
                }) != 0 ||
            items_copy<zwscn_schedule_t>(
                "schedules", [&] { return zwscn_count_schedules(net, id); },
                [&](int i, zwscn_schedule_t **out) { return zwscn_get_schedule_by_index(net, id, i, out); },
                [&](const zwscn_schedule_t &from) {
                    r.schedules.push_back(from);
                    return 0;
                }) != 0 ||
            items_copy<zwscn_event_t>(
                "events", [&] { return zwscn_count_events(net, id); },
                [&](int i, zwscn_event_t **out) { return zwscn_get_event_by_index(net, id, i, out); },
                [&](const zwscn_event_t &from) {
                    r.events.emplace_back();
                    return zwp_scene_copy_event(from, &r.events.back());
                }) != 0)
            return 22;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *results = made.release();
    return 0;
}

int get_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const get_results *>(results);
    if (!r)
        return 22;
    avro_value_t report;
    if (zwp_avi_scene_field_get(parameter, "report", &report) != 0 || scene_write(&report, r->scene) != 0)
        return 22;
    avro_value_t actions;
    avro_value_t schedules;
    avro_value_t events;
    if (zwp_avi_scene_field_get(parameter, "scene_action_list", &actions) != 0 ||
        zwp_avi_scene_field_get(parameter, "scene_schedule_list", &schedules) != 0 ||
        zwp_avi_scene_field_get(parameter, "scene_event_list", &events) != 0)
        return 22;
    for (const zwp_scene_copy_entry_t &action : r->actions) {
        if (zwp_avi_scene_entry_write(&actions, action, "actype", true) != 0)
            return 22;
    }
    for (const zwscn_schedule_t &schedule : r->schedules) {
        avro_value_t record;
        if (avro_value_append(&schedules, &record, nullptr) != 0 ||
            zw_avro_field_set_int(&record, "sctype", schedule.sctype) != 0 ||
            zw_avro_field_set_int(&record, "day", schedule.day) != 0 ||
            zw_avro_field_set_int(&record, "hour", schedule.hour) != 0 ||
            zw_avro_field_set_int(&record, "minute", schedule.minute) != 0)
            return 22;
    }
    for (const zwp_scene_copy_entry_t &event : r->events) {
        if (zwp_avi_scene_entry_write(&events, event, "evtype", false) != 0)
            return 22;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// scene_save
// ---------------------------------------------------------------------------

struct save_args {
    zwscn_scene_t scene{};
    std::vector<zwp_scene_req_entry_t> actions;
    std::vector<zwscn_schedule_t> schedules;
    std::vector<zwp_scene_req_entry_t> events;
};

// A request list and its size; `size_error` is the line when it has none.
int request_list_get(avro_value_t *parameter, const char *name, const char *size_error, avro_value_t *list,
                     size_t *size)
{
    if (zwp_avi_scene_field_get(parameter, name, list) != 0)
        return 22;
    if (avro_value_get_size(list, size) != 0) {
        ZWS_LOG_ERROR("%s", size_error);
        return 22;
    }
    return 0;
}

int entries_read(avro_value_t *parameter, const char *name, const char *size_error, const char *type_key,
                 std::vector<zwp_scene_req_entry_t> *entries)
{
    avro_value_t list;
    size_t size = 0;
    if (request_list_get(parameter, name, size_error, &list, &size) != 0)
        return 22;
    entries->resize(size);
    for (size_t i = 0; i < size; i++) {
        if (zwp_avi_scene_entry_read(&list, i, type_key, &(*entries)[i]) != 0)
            return 22;
    }
    return 0;
}

int schedules_read(avro_value_t *parameter, std::vector<zwscn_schedule_t> *schedules)
{
    avro_value_t list;
    size_t size = 0;
    if (request_list_get(parameter, "scene_schedule_list", "Failed to get schedule list size", &list, &size) != 0)
        return 22;
    schedules->resize(size);
    for (size_t i = 0; i < size; i++) {
        avro_value_t element;
        int32_t values[4] = {};
        if (avro_value_get_by_index(&list, i, &element, nullptr) != 0 ||
            zw_avro_field_get_int(&element, "schedule", &values[0]) != 0 ||
            zw_avro_field_get_int(&element, "day", &values[1]) != 0 ||
            zw_avro_field_get_int(&element, "hour", &values[2]) != 0 ||
            zw_avro_field_get_int(&element, "minute", &values[3]) != 0)
            return 22;
        (*schedules)[i] = {static_cast<uint8_t>(values[0]), static_cast<uint8_t>(values[1]),
                           static_cast<uint8_t>(values[2]), static_cast<uint8_t>(values[3])};
    }
    return 0;
}

int save_read(avro_value_t *parameter, save_args *args)
{
    int32_t id = 0;
    char *name = nullptr;
    if (zw_avro_field_get_int(parameter, "scened", &id) != 0 || zw_avro_field_get_string(parameter, "name", &name) != 0)
        return 22;
    args->scene.scened = static_cast<uint32_t>(id);
    zwp_scene_text_copy(args->scene.name, sizeof args->scene.name, name);
    zw_avro_field_free_string(name);
    // An absent `active` travels as -1.
    int32_t active = -1;
    if (zw_avro_field_get_int(parameter, "active", &active) == 0 && active != -1)
        args->scene.active = static_cast<uint8_t>(active);
    if (entries_read(parameter, "scene_action_list", "Failed to get action list size", "action", &args->actions) != 0 ||
        schedules_read(parameter, &args->schedules) != 0 ||
        entries_read(parameter, "scene_event_list", "Failed to get event list size", "event", &args->events) != 0)
        return 22;
    return 0;
}

int save_call(zwp_net_t *net, void *arguments, void **results)
{
    auto *args = static_cast<save_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("arg is NULL\n");
        return 22;
    }
    if (!zwp_avi_scene_events_check(net, args->events))
        return 22;
    auto *made = zwp_record_new<id_args>();
    if (!made)
        return 22;
    int rc = 0;
    try {
        const std::vector<zwscn_action_t> actions = zwp_scene_lib_actions(args->actions);
        const std::vector<zwscn_event_t> events = zwp_scene_lib_events(args->events);
        rc = zwscn_save_scene(net, &args->scene, actions.data(), static_cast<int>(actions.size()),
                              args->schedules.data(), static_cast<int>(args->schedules.size()), events.data(),
                              static_cast<int>(events.size()), &made->id);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        rc = 22;
    }
    if (rc != 0) {
        ZWS_LOG_ERROR("zwscn_save_scene() failed with %d", rc);
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

// ---------------------------------------------------------------------------
// scene_get_state_log
// ---------------------------------------------------------------------------

struct scene_log_entry {
    uint32_t type;
    uint32_t curr_op;
    uint32_t cur_op_scened;
    uint32_t cur_op_trigger;
    uint32_t last_op_scened;
    uint32_t last_op_trigger;
    uint64_t last_op_time;
};

struct security_log_entry {
    uint32_t type;
    uint32_t counter;
    uint32_t scened;
};

struct state_log_results {
    int scene_count = 0;
    scene_log_entry scenes[8] = {};
    int security_count = 0;
    security_log_entry security[8] = {};
};

int state_log_argument(avro_value_t *parameter, void **arguments)
{
    int32_t mask = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "type", &mask) != 0)
        return 22;
    return zwp_avi_scene_id_answer(static_cast<uint32_t>(mask), arguments);
}

// The library's failures leave the field 0; they never fail the message.
uint64_t statelog_item(zwp_net_t *net, uint32_t type, int item, bool *ok = nullptr)
{
    uint64_t value = 0;
    const bool got = zwscn_get_statelog(net, type, item, &value) == 0;
    if (ok)
        *ok = got;
    return got ? value : 0;
}

int state_log_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const id_args *>(arguments);
    if (!args)
        return 22;
    auto *made = zwp_record_new<state_log_results>();
    if (!made)
        return 22;
    for (uint32_t bit = 0; bit < 16; bit++) {
        const uint32_t type = 1u << bit;
        if (!(args->id & type))
            continue;
        if (bit < 8) {
            scene_log_entry &entry = made->scenes[made->scene_count++];
            entry.type = type;
            bool ok = false;
            const uint64_t current = statelog_item(net, type, ZWSCN_ITEM_CURR_OP, &ok);
            entry.curr_op = static_cast<uint32_t>(current);
            if (ok && current != 0) {
                entry.cur_op_scened = static_cast<uint32_t>(statelog_item(net, type, ZWSCN_ITEM_CUR_SCENED));
                entry.cur_op_trigger = static_cast<uint32_t>(statelog_item(net, type, ZWSCN_ITEM_CUR_TRIGGER));
            }
            entry.last_op_scened = static_cast<uint32_t>(statelog_item(net, type, ZWSCN_ITEM_LAST_SCENED));
            entry.last_op_time = statelog_item(net, type, ZWSCN_ITEM_LAST_TIME);
            entry.last_op_trigger = static_cast<uint32_t>(statelog_item(net, type, ZWSCN_ITEM_LAST_TRIGGER));
        } else {
            security_log_entry &entry = made->security[made->security_count++];
            entry.type = type;
            uint32_t counter = 0;
            uint32_t scened = 0;
            if (zwscn_security_scene_get_statelog(net, type, &counter, &scened) == 0) {
                entry.counter = counter;
                entry.scened = scened;
            }
        }
    }
    *results = made;
    return 0;
}

int state_log_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const state_log_results *>(results);
    if (!r)
        return 22;
    avro_value_t scenes;
    avro_value_t security;
    if (zwp_avi_scene_field_get(parameter, "scene_state_log_list", &scenes) != 0 ||
        zwp_avi_scene_field_get(parameter, "security_scene_state_log_list", &security) != 0)
        return 22;
    for (int i = 0; i < r->scene_count; i++) {
        const scene_log_entry &e = r->scenes[i];
        avro_value_t record;
        if (avro_value_append(&scenes, &record, nullptr) != 0 ||
            zw_avro_field_set_int(&record, "type", static_cast<int32_t>(e.type)) != 0 ||
            zw_avro_field_set_int(&record, "curr_op", static_cast<int32_t>(e.curr_op)) != 0 ||
            zw_avro_field_set_int(&record, "cur_op_scened", static_cast<int32_t>(e.cur_op_scened)) != 0 ||
            zw_avro_field_set_int(&record, "cur_op_trigger", static_cast<int32_t>(e.cur_op_trigger)) != 0 ||
            zw_avro_field_set_int(&record, "last_op_scened", static_cast<int32_t>(e.last_op_scened)) != 0 ||
            zw_avro_field_set_long(&record, "last_op_time", static_cast<int64_t>(e.last_op_time)) != 0 ||
            zw_avro_field_set_int(&record, "last_op_trigger", static_cast<int32_t>(e.last_op_trigger)) != 0)
            return 22;
    }
    for (int i = 0; i < r->security_count; i++) {
        const security_log_entry &e = r->security[i];
        avro_value_t record;
        if (avro_value_append(&security, &record, nullptr) != 0 ||
            zw_avro_field_set_int(&record, "type", static_cast<int32_t>(e.type)) != 0 ||
            zw_avro_field_set_int(&record, "counter", static_cast<int32_t>(e.counter)) != 0 ||
            zw_avro_field_set_int(&record, "scened", static_cast<int32_t>(e.scened)) != 0)
            return 22;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// scene_get_sup
// ---------------------------------------------------------------------------

constexpr zwp_scene_limit_rows_t k_limits = {{"max_scenes", zwscn_get_max_num_scenes},
                                             {"max_actions", zwscn_get_max_num_actions},
                                             {"max_schedules", zwscn_get_max_num_schedules},
                                             {"max_events", zwscn_get_max_num_events}};

int sup_call(zwp_net_t *net, void *, void **results) { return zwp_avi_scene_limits_call(net, k_limits, results); }

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_networks k_get{"scene_get", zwp_avi_scene_id_argument, zwp_record_free<id_args>,
                                          get_call, 1, get_result, zwp_record_free<get_results>};
constexpr zwp_avi_message_networks k_del{"scene_del", zwp_avi_scene_id_argument, zwp_record_free<id_args>,
                                          del_call, 1, zwp_avi_scene_id_result, zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_exec{"scene_exec", zwp_avi_scene_id_argument, zwp_record_free<id_args>,
                                           exec_call, 1, zwp_avi_scene_id_result, zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_updt{"scene_updt", updt_argument, zwp_record_free<id_args>, updt_call, 1,
                                           zwp_avi_scene_id_result, zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_state_log{"scene_get_state_log", state_log_argument, zwp_record_free<id_args>,
                                                state_log_call, 1, state_log_result,
                                                zwp_record_free<state_log_results>};
constexpr zwp_avi_message_networks k_save{"scene_save", zwp_avi_scene_save_argument<save_args, save_read>,
                                           zwp_record_free<save_args>, save_call, 1, zwp_avi_scene_id_result,
                                           zwp_record_free<id_args>};
constexpr zwp_avi_message_networks k_list{"scene_list", nullptr, nullptr, list_call, 1, list_result,
                                           zwp_record_free<list_results>};
constexpr zwp_avi_message_networks k_sup{"scene_get_sup", nullptr, nullptr, sup_call, 1,
                                          zwp_avi_scene_limits_result, zwp_record_free<zwp_scene_limits_t>};

} // namespace

int zwp_avi_scene_get_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_get); }
int zwp_avi_scene_del_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_del); }
int zwp_avi_scene_exec_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_exec); }
int zwp_avi_scene_updt_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_updt); }
int zwp_avi_scene_get_state_log_init(zwu_array_list_t list)
{
    return zwp_avi_network_message_register(list, &k_state_log);
}
int zwp_avi_scene_save_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_save); }
int zwp_avi_scene_list_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_list); }
int zwp_avi_scene_get_sup_init(zwu_array_list_t list) { return zwp_avi_network_message_register(list, &k_sup); }

int zwp_avi_scenes_register(zwu_array_list_t list)
{
    for (auto init : {zwp_avi_scene_save_init, zwp_avi_scene_get_init, zwp_avi_scene_del_init, zwp_avi_scene_exec_init,
                      zwp_avi_scene_updt_init, zwp_avi_scene_get_state_log_init, zwp_avi_scene_list_init,
                      zwp_avi_scene_get_sup_init}) {
        if (init(list) != 0)
            return 22;
    }
    return 0;
}
