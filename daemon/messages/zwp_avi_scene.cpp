/*
 * Serves the network-level scene messages: get, delete, execute, status update, state log, save,
 * list and the limits query. Each message is a constexpr descriptor. Most are built from shared
 * templates fed through k_scene with this file's readers, writers and the library's scene calls;
 * the state log has its own argument reader, call and result writer. A request flows from the
 * argument reader into the call, which asks the scene library and leaves a result record that the
 * writer turns into the reply.
 */
#include "daemon/messages/zwp_avi_scene.h"

#include "avi/zw_avro.h"
#include "avi/zw_avro_rows.h"
#include "daemon/messages/zwp_avi_scene_rec.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_log.h"
#include "scene/zwscn.h"

#include <cstring>
#include <span>
#include <vector>

namespace {

// The scene record as replies send it: the name whole and NUL-terminated
// whatever the library left in its field.
zwscn_scene_t scene_copy(const zwscn_scene_t &from)
{
    // The name passes through a local buffer whose last byte is forced to NUL, so a name that
    // fills the whole field loses its final byte instead of running on.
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
    // The ten fields are written in order, and the first failing setter fails the record with 22.
    // scened goes out as a signed 32-bit int, so ids above INT32_MAX arrive negative.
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

// ---------------------------------------------------------------------------
// The scene id of a request and the id of a reply
// ---------------------------------------------------------------------------

using id_args = zwp_scene_id_t;

// Calls `call` with the request's id; the result is the same id.
template <typename Call>
int id_call(void *arguments, void **results, const char *what, Call call)
{
    // Every id message shares one text for a missing argument; `what` labels the library call.
    return zwp_avi_scene_id_call(arguments, results, "arg is NULL\n", what, call);
}

int del_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "zwscn_del_scene() of scene",
                   [net](uint32_t id) { return zwscn_del_scene(net, id); });
}

int exec_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "zwscn_execute_scene() of scene",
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
    // The `all` flag is required. When it is 1, `scened` is not read and the id stays 0.
    if (all != 1 && zw_avro_field_get_int(parameter, "scened", &id) != 0)
        return 22;
    // The result is only an id: {all:1} and {all:0, scened:0} both give 0, while {all:0, scened:5}
    // gives 5.
    return zwp_avi_scene_id_answer(static_cast<uint32_t>(id), arguments);
}

int updt_call(zwp_net_t *net, void *arguments, void **results)
{
    return id_call(arguments, results, "Status update of scene", [net](uint32_t id) {
        // Id 0 stands for every scene, so both requests that give 0 update all scenes, and id 5
        // updates only scene 5.
        return id == 0 ? zwscn_status_update_all_scenes(net) : zwscn_status_update_scene(net, id);
    });
}

// ---------------------------------------------------------------------------
// scene_list, scene_get, scene_save: the scene kind
// ---------------------------------------------------------------------------

// One scene got from the library by `get`, copied; `call` and `key` name
// the get in its failure line.
template <typename Get>
int scene_take(Get get, const char *call, uint32_t key, zwscn_scene_t *to)
{
    zwscn_scene_t *got = nullptr;
    const int rc = get(&got);
    // The library's pointer is wrapped before the check, so the failure path holds it too. A
    // nonzero code or a null scene is logged with the call name, key and code, and yields 22.
    const zwp_scene_lib_copy<zwscn_scene_t> scene(got);
    if (rc != 0 || !scene) {
        ZWS_LOG_ERROR("%s %u failed with %d", call, key, rc);
        return 22;
    }
    *to = scene_copy(*scene);
    return 0;
}

int scene_read(zwp_net_t *net, uint32_t id, zwscn_scene_t *to)
{
    return scene_take([&](zwscn_scene_t **out) { return zwscn_get_scene(net, id, out); },
                      "zwscn_get_scene() of scene", id, to);
}

// An index is never negative: it prints the same as an id.
int scene_read_at(zwp_net_t *net, int index, zwscn_scene_t *to)
{
    return scene_take([&](zwscn_scene_t **out) { return zwscn_get_scene_by_index(net, index, out); },
                      "zwscn_get_scene_by_index() of index", static_cast<uint32_t>(index), to);
}

// The key argument goes unused; only the list word and the count code are logged.
void count_failed(const char *what, uint32_t, int count) { ZWS_LOG_ERROR("Failed to count the %s: %d", what, count); }

int head_read(avro_value_t *parameter, zwscn_scene_t *scene)
{
    int32_t id = 0;
    char *name = nullptr;
    // scened and name are both required. A missing one returns 22 before the scene is touched.
    if (zw_avro_field_get_int(parameter, "scened", &id) != 0 || zw_avro_field_get_string(parameter, "name", &name) != 0)
        return 22;
    scene->scened = static_cast<uint32_t>(id);
    zwp_scene_text_copy(scene->name, sizeof scene->name, name);
    // The name is copied into the scene's field before the Avro string is freed.
    zw_avro_field_free_string(name);
    // An absent `active` travels as -1.
    int32_t active = -1;
    // A missing field or -1 leaves the caller's active value unchanged. Other values keep only
    // their low byte, so 257 becomes 1.
    if (zw_avro_field_get_int(parameter, "active", &active) == 0 && active != -1)
        scene->active = static_cast<uint8_t>(active);
    return 0;
}

// The slots of the scene's lists in k_lists.
enum : size_t { k_action_slot, k_schedule_slot, k_event_slot };

int save(zwp_net_t *net, const zwscn_scene_t &scene, const zwp_scene_lib_lists_t &lists, uint32_t *id)
{
    // Actions and events come from their slots' vectors, and schedules from the lists' own array
    // and count. Both vector sizes are narrowed to int for the library.
    const std::vector<zwscn_action_t> &actions = lists.actions[k_action_slot];
    const std::vector<zwscn_event_t> &events = lists.events[k_event_slot];
    return zwscn_save_scene(net, &scene, actions.data(), static_cast<int>(actions.size()), lists.schedules,
                            lists.schedule_count, events.data(), static_cast<int>(events.size()), id);
}

// Actions, schedules and events, in the order of requests, replies and the
// library's save; a scene saved without actions reads back with an empty
// action list.
constexpr zwp_scene_list_t k_lists[zwp_scene_list_slots] = {
    {zwp_scene_list_kind::actions, "scene_action_list", "action", "actype", "Failed to get action list size",
     "actions", zwscn_count_actions, zwp_scene_list_copy<zwscn_get_action_by_index>},
    {zwp_scene_list_kind::schedules, "scene_schedule_list", nullptr, nullptr, "Failed to get schedule list size",
     "schedules", zwscn_count_schedules, zwp_scene_list_copy<zwscn_get_schedule_by_index>},
    {zwp_scene_list_kind::events, "scene_event_list", "event", "evtype", "Failed to get event list size", "events",
     zwscn_count_events, zwp_scene_list_copy<zwscn_get_event_by_index>},
};
// Ties the slot numbers to k_lists' order, so reordering the table without the enum fails to
// compile.
static_assert(k_lists[k_action_slot].kind == zwp_scene_list_kind::actions &&
              k_lists[k_schedule_slot].kind == zwp_scene_list_kind::schedules &&
              k_lists[k_event_slot].kind == zwp_scene_list_kind::events);

// scene_write serves both as the list entry and as the get's report; head_read and save feed
// scene_save.
constexpr zwp_scene_kind_t<zwscn_scene_t, zwscn_scene_t> k_scene = {
    .no_args_text = "arg is NULL\n", .lists = k_lists, .count_failed = count_failed, .count = zwscn_count_scenes,
    .count_call = "zwscn_count_scenes()", .read_at = scene_read_at, .list_field = "SceneList",
    .list_entry = scene_write, .read = scene_read, .report = scene_write, .head_read = head_read, .save = save,
    .save_call = "zwscn_save_scene()"};

// ---------------------------------------------------------------------------
// scene_get_state_log
// ---------------------------------------------------------------------------

struct scene_log_entry {
    // type holds the single mask bit that the entry answers. The cur_op fields stay 0 unless a
    // current operation was read as nonzero.
    uint32_t type;
    uint32_t curr_op;
    uint32_t cur_op_scened;
    uint32_t cur_op_trigger;
    uint32_t last_op_scened;
    uint32_t last_op_trigger;
    uint64_t last_op_time;
};

struct security_log_entry {
    // counter and scened stay 0 when the library's security state log call fails.
    uint32_t type;
    uint32_t counter;
    uint32_t scened;
};

// Each row writes one member under the field name given, in row order, so last_op_time goes out
// before last_op_trigger.
constexpr zw_avro_row<scene_log_entry> k_scene_log_rows[] = {
    zw_avro_field<&scene_log_entry::type>("type"),
    zw_avro_field<&scene_log_entry::curr_op>("curr_op"),
    zw_avro_field<&scene_log_entry::cur_op_scened>("cur_op_scened"),
    zw_avro_field<&scene_log_entry::cur_op_trigger>("cur_op_trigger"),
    zw_avro_field<&scene_log_entry::last_op_scened>("last_op_scened"),
    zw_avro_field<&scene_log_entry::last_op_time>("last_op_time"),
    zw_avro_field<&scene_log_entry::last_op_trigger>("last_op_trigger"),
};
constexpr zw_avro_row<security_log_entry> k_security_log_rows[] = {
    zw_avro_field<&security_log_entry::type>("type"),
    zw_avro_field<&security_log_entry::counter>("counter"),
    zw_avro_field<&security_log_entry::scened>("scened"),
};

// One entry of a state log list.
template <typename Entry, const auto &Rows>
int log_write(avro_value_t *record, const Entry &entry)
{
    // Rows is bound at compile time, so each instantiation can be passed to
    // zwp_avi_scene_list_write as an ordinary function.
    return zw_avro_write(record, entry, Rows);
}

struct state_log_results {
    int scene_count = 0;
    // Eight slots of each kind suffice. The call maps mask bits 0 to 7 to scenes and bits 8 to 15
    // to security, one entry per set bit.
    scene_log_entry scenes[8] = {};
    int security_count = 0;
    security_log_entry security[8] = {};

    int write(avro_value_t *parameter) const
    {
        const std::span<const scene_log_entry> scene_list(scenes, static_cast<size_t>(scene_count));
        const std::span<const security_log_entry> security_list(security, static_cast<size_t>(security_count));
        // The scene list goes first. If it fails, the security list is skipped and 22 is returned;
        // otherwise the security list's own result is returned.
        if (zwp_avi_scene_list_write(parameter, "scene_state_log_list", scene_list,
                                     log_write<scene_log_entry, k_scene_log_rows>) != 0)
            return 22;
        return zwp_avi_scene_list_write(parameter, "security_scene_state_log_list", security_list,
                                        log_write<security_log_entry, k_security_log_rows>);
    }
};

int state_log_argument(avro_value_t *parameter, void **arguments)
{
    int32_t mask = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "type", &mask) != 0)
        return 22;
    // The mask travels in the id argument, so the call reads it back as args->id.
    return zwp_avi_scene_id_answer(static_cast<uint32_t>(mask), arguments);
}

// The library's failures leave the field 0; they never fail the message.
uint64_t statelog_item(zwp_net_t *net, uint32_t type, int item, bool *ok = nullptr)
{
    uint64_t value = 0;
    // ok, when asked for, separates a failed read from a genuine 0 value.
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
    // Only bits 0 to 15 are examined. For mask 0x0103, bits 0 and 1 give scene entries of type 1
    // and 2, bit 8 gives a security entry of type 0x100, and higher bits are ignored.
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
            // The current scene and trigger are asked for only when the current operation was read
            // and is nonzero; otherwise they keep the record's zeros.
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

// ---------------------------------------------------------------------------
// scene_get_sup
// ---------------------------------------------------------------------------

constexpr zwp_scene_limit_rows_t k_limits = {{"max_scenes", zwscn_get_max_num_scenes},
                                             {"max_actions", zwscn_get_max_num_actions},
                                             {"max_schedules", zwscn_get_max_num_schedules},
                                             {"max_events", zwscn_get_max_num_events}};

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zwp_avi_message_networks k_get = zwp_avi_scene_get_message<k_scene>("scene_get");
constexpr zwp_avi_message_networks k_del = zwp_avi_scene_id_message("scene_del", del_call);
constexpr zwp_avi_message_networks k_exec = zwp_avi_scene_id_message("scene_exec", exec_call);
// k_updt alone passes its own argument reader, so that `all` can stand for id 0.
constexpr zwp_avi_message_networks k_updt = zwp_avi_scene_id_message("scene_updt", updt_call, updt_argument);
// Spelled out field by field: the argument reader and its free, the call, then the result writer
// and its free.
constexpr zwp_avi_message_networks k_state_log{"scene_get_state_log", state_log_argument, zwp_record_free<id_args>,
                                                state_log_call, 1, zwp_avi_scene_result<state_log_results>,
                                                zwp_record_free<state_log_results>};
constexpr zwp_avi_message_networks k_save = zwp_avi_scene_save_message<k_scene>("scene_save");
constexpr zwp_avi_message_networks k_list = zwp_avi_scene_list_message<k_scene>("scene_list");
constexpr zwp_avi_message_networks k_sup = zwp_avi_scene_limits_message<k_limits>("scene_get_sup");

} // namespace

// Each init adds one descriptor to the list and returns the registration's code.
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
    // Registration runs save, get, delete, execute, update, state log, list and limits, an order
    // unlike the one the descriptors are defined in.
    return zwp_avi_scene_inits_run(list, {zwp_avi_scene_save_init, zwp_avi_scene_get_init, zwp_avi_scene_del_init,
                                          zwp_avi_scene_exec_init, zwp_avi_scene_updt_init,
                                          zwp_avi_scene_get_state_log_init, zwp_avi_scene_list_init,
                                          zwp_avi_scene_get_sup_init});
}
