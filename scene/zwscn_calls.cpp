// The public calls of the scene library: records in and out, and the
// owner's changes. The Scene thread and the library's life are in
// zwscn_queue.cpp, events in zwscn_event.cpp, security scenes in
// zwscn_security.cpp, storage in zwscn_writer.cpp.
#include "scene/zwscn.h"

#include "scene/zwscn_event.h"
#include "scene/zwscn_net.h"
#include "scene/zwscn_queue.h"
#include "scene/zwscn_security.h"
#include "scene/zwscn_store.h"
#include "scene/zwscn_writer.h"
#include "util/zws_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// What zwscn_get_security_scene hands out: the record, owning the events of
// its four state changes.
struct zwscn_security_scene_obj {
    // The record handed to the caller. states_of reaches its four states, security_out fills it,
    // and zwscn_security_scene_free frees each state's event before the object itself.
    zwscn_security_scene_t rec;
};


using namespace zwscn;

namespace {

// ---------------------------------------------------------------------------
// Records in and out
// ---------------------------------------------------------------------------

template <class Rec>
int entries_from(const Rec *list, int count, int max, uint8_t Rec::*type, std::vector<zwscn::entry> *out)
{
    // A negative count is refused, as is a positive count with a null list. A count of 0 with a
    // null list passes, which leaves `out` cleared and empty.
    if (count < 0 || (count > 0 && !list))
        return ZWSCN_ERR_ARGS;
    // Both argument checks run before `out` is cleared, so a refused call leaves `out` as it was.
    if (count > max)
        return ZWSCN_ERR_LIMIT;
    // Clearing here means a record refused part-way leaves `out` holding only the records before
    // it; the callers then return and drop the scene they were building.
    out->clear();
    for (int i = 0; i < count; i++) {
        const Rec &r = list[i];
        // Each record's parameter length is bounded by ZWSCN_PARAM_MAX, and a non-empty parameter
        // must have a pointer to read from.
        if (r.param_len > ZWSCN_PARAM_MAX || (r.param_len > 0 && !r.param))
            return ZWSCN_ERR_ARGS;
        zwscn::entry e;
        // The member pointer picks the type field: actype for actions and evtype for events. That
        // is why one template serves both kinds of list.
        e.type = r.*type;
        e.cmd = r.cmd;
        e.ifd = r.ifd;
        // The bytes are copied into the entry's own vector, so the caller's buffer is not needed
        // after the call.
        e.param.assign(r.param, r.param + r.param_len);
        out->push_back(std::move(e));
    }
    return ZWSCN_OK;
}

// A malloc'd copy of a block (null for an empty one); false when memory ran out.
bool block_out(const std::vector<uint8_t> &param, uint8_t **block, uint32_t *length)
{
    *block = nullptr;
    *length = 0;
    // An empty parameter gives a null block and a length of 0, and still counts as success.
    if (param.empty())
        return true;
    *block = static_cast<uint8_t *>(std::malloc(param.size()));
    if (!*block)
        return false;
    std::memcpy(*block, param.data(), param.size());
    *length = static_cast<uint32_t>(param.size());
    return true;
}

// Builds a caller-owned event from an entry. calloc zeroes every field not set below, and a failed
// parameter copy frees the record and returns null. The result is released with event_free.
zwscn_event_t *event_alloc(const zwscn::entry &e)
{
    auto *out = static_cast<zwscn_event_t *>(std::calloc(1, sizeof(zwscn_event_t)));
    if (!out)
        return nullptr;
    if (!block_out(e.param, &out->param, &out->param_len)) {
        std::free(out);
        return nullptr;
    }
    out->evtype = e.type;
    out->ifd = e.ifd;
    out->cmd = e.cmd;
    out->status = e.status;
    out->sutime = e.sutime;
    return out;
}

// Frees the parameter block and then the record. A null event frees nothing.
void event_free(zwscn_event_t *event)
{
    if (event)
        std::free(event->param);
    std::free(event);
}

// Makes a deep copy: the struct is copied by assignment, then the parameter gets its own buffer. A
// null source gives null.
zwscn_event_t *event_copy(const zwscn_event_t *e)
{
    if (!e)
        return nullptr;
    auto *out = static_cast<zwscn_event_t *>(std::malloc(sizeof(zwscn_event_t)));
    if (!out)
        return nullptr;
    *out = *e;
    // The pointer is cleared so the copy never shares the source's buffer. A failed allocation
    // below therefore frees only the copy's record.
    out->param = nullptr;
    if (e->param && e->param_len > 0) {
        out->param = static_cast<uint8_t *>(std::malloc(e->param_len));
        if (!out->param) {
            std::free(out);
            return nullptr;
        }
        std::memcpy(out->param, e->param, e->param_len);
    }
    return out;
}

// Zeroing first leaves the padding and every unset field at 0. text_put writes the name within the
// buffer's size. The scene's id goes out as `scened`.
void scene_out(const zwscn::scene &sc, zwscn_scene_t *out)
{
    std::memset(out, 0, sizeof *out);
    zwscn::text_put(out->name, sizeof out->name, sc.name);
    out->active = sc.active;
    out->scened = sc.id;
    out->triggers = sc.triggers;
    out->status = sc.status;
    out->sutime = sc.sutime;
    out->lkstatus = sc.lkstatus;
    out->lksutime = sc.lksutime;
    out->letrigger = sc.letrigger;
    out->letime = sc.letime;
}

// Nulling the pointer after the free makes a second call on the same state free nothing.
void state_free(zwscn_state_t *state)
{
    event_free(state->event);
    state->event = nullptr;
}

// Index 0 is arm, 1 is disarm, 2 is alarm on and 3 is alarm off. `i` must be below 4.
zwscn_state_t *states_of(zwscn_security_scene_t *rec, size_t i)
{
    zwscn_state_t *all[] = {&rec->lt_arm, &rec->lt_disarm, &rec->lt_alarm_on, &rec->lt_alarm_off};
    return all[i];
}

// Copies a security scene into a new caller-owned object. calloc leaves every state's event null
// unless one is made below. The loop indexes states_of by position, so `ss.states` must hold at
// most four states.
zwscn_security_scene_obj *security_out(const zwscn::security_scene &ss)
{
    auto *obj = static_cast<zwscn_security_scene_obj *>(std::calloc(1, sizeof(zwscn_security_scene_obj)));
    if (!obj)
        return nullptr;
    zwscn_security_scene_t &r = obj->rec;
    zwscn::text_put(r.name, sizeof r.name, ss.name);
    r.active = ss.active;
    r.is_armed = ss.is_armed;
    r.is_alarmed = ss.is_alarmed;
    r.scene_id_at_arm = ss.scene_id_at_arm;
    r.scene_id_at_disarm = ss.scene_id_at_disarm;
    r.scene_id_at_alarm = ss.scene_id_at_alarm;
    r.is_notification_on = ss.is_notification_on;
    r.is_notification_by_sms_on = ss.is_notification_by_sms_on;
    r.is_notification_by_email_on = ss.is_notification_by_email_on;
    zwscn::text_put(r.notification_sms_number, sizeof r.notification_sms_number, ss.sms);
    zwscn::text_put(r.notification_email, sizeof r.notification_email, ss.email);
    r.scened = ss.id;
    r.utime = ss.utime;
    for (size_t i = 0; i < ss.states.size(); i++) {
        zwscn_state_t *st = states_of(&r, i);
        st->type = ss.states[i].type;
        st->time = ss.states[i].time;
        // An event is made only for a state that has one. If that allocation fails, the whole
        // object is freed, including events already made for earlier states, and null is returned.
        if (ss.states[i].has_event && !(st->event = event_alloc(ss.states[i].event))) {
            zwscn_security_scene_free(obj);
            return nullptr;
        }
    }
    return obj;
}

// ---------------------------------------------------------------------------
// Call helpers
// ---------------------------------------------------------------------------

// Runs `read` on the network's data under its lock; NOT_FOUND for a network
// that is not bound.
template <class Read>
int with_data(void *ctx, Read read)
{
    // The lock is held for the whole of `read`, and read's return value becomes the call's result.
    // That is why the lambdas below return either a count or an error code.
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(n->lock);
    return read(*n);
}

// A change of what the owner configured (a save, a delete), made on a copy
// of memory that storage writes, and by memory once the file holds it
// (config_write). An arm, a disarm or a cleared alarm takes another road
// (security_state_set).
int with_change(void *ctx, const config_change &change, const std::vector<cache_ask> &asks = {})
{
    // The change and the cache asks go to config_write. An allocation failure thrown inside it is
    // answered as ZWSCN_ERR_MEMORY.
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    try {
        return config_write(n, change, asks);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
}

// `which` is 0 for arm, 1 for disarm and 2 for alarm, as the callers below pass it.
std::vector<zwscn::entry> *security_list(zwscn::security_scene &ss, int which) { return &ss.events[which]; }

// Returns the list's size, or ZWSCN_ERR_NOT_FOUND for an unknown id. The count is read under the
// network lock.
int count_security_events(void *ctx, uint32_t id, int which)
{
    return with_data(ctx, [&](network &n) {
        zwscn::security_scene *ss = by_id(n.data.security_scenes, id);
        return ss ? static_cast<int>(security_list(*ss, which)->size()) : ZWSCN_ERR_NOT_FOUND;
    });
}

// A negative index or one past the end answers NOT_FOUND, the same as an unknown id. The event is
// copied under the lock and the caller owns it.
int get_security_event(void *ctx, uint32_t id, int index, zwscn_event_t **event, int which)
{
    if (!event)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        zwscn::security_scene *ss = by_id(n.data.security_scenes, id);
        if (!ss)
            return ZWSCN_ERR_NOT_FOUND;
        const std::vector<zwscn::entry> &list = *security_list(*ss, which);
        if (index < 0 || static_cast<size_t>(index) >= list.size())
            return ZWSCN_ERR_NOT_FOUND;
        *event = event_alloc(list[static_cast<size_t>(index)]);
        return *event ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

} // namespace

// ---------------------------------------------------------------------------
// Counts and limits
// ---------------------------------------------------------------------------

int zwscn_count_scenes(void *ctx)
{
    // Each count below is read under the network lock. The count functions answer NOT_FOUND for an
    // unbound context instead of a count.
    return with_data(ctx, [](network &n) { return static_cast<int>(n.data.scenes.size()); });
}

int zwscn_count_security_scenes(void *ctx)
{
    return with_data(ctx, [](network &n) { return static_cast<int>(n.data.security_scenes.size()); });
}

int zwscn_count_actions(void *ctx, uint32_t id)
{
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = by_id(n.data.scenes, id);
        return sc ? static_cast<int>(sc->actions.size()) : ZWSCN_ERR_NOT_FOUND;
    });
}

int zwscn_count_schedules(void *ctx, uint32_t id)
{
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = by_id(n.data.scenes, id);
        return sc ? static_cast<int>(sc->schedules.size()) : ZWSCN_ERR_NOT_FOUND;
    });
}

int zwscn_count_events(void *ctx, uint32_t id)
{
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = by_id(n.data.scenes, id);
        return sc ? static_cast<int>(sc->events.size()) : ZWSCN_ERR_NOT_FOUND;
    });
}

// The three wrappers pass 0, 1 and 2 to pick the arm, disarm and alarm lists.
int zwscn_count_arm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 0); }
int zwscn_count_disarm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 1); }
int zwscn_count_alarm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 2); }

// Each limit is a constant; the context is not read.
int zwscn_get_max_num_scenes(void *) { return ZWSCN_MAX_SCENES; }
int zwscn_get_max_num_actions(void *) { return ZWSCN_MAX_ACTIONS; }
int zwscn_get_max_num_schedules(void *) { return ZWSCN_MAX_SCHEDULES; }
int zwscn_get_max_num_events(void *) { return ZWSCN_MAX_EVENTS; }
int zwscn_get_max_num_security_scenes(void *) { return ZWSCN_MAX_SECURITY_SCENES; }
int zwscn_get_max_num_arm_security_events(void *) { return ZWSCN_MAX_SECURITY_EVENTS; }
int zwscn_get_max_num_disarm_security_events(void *) { return ZWSCN_MAX_SECURITY_EVENTS; }
int zwscn_get_max_num_alarm_security_events(void *) { return ZWSCN_MAX_SECURITY_EVENTS; }

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------

namespace {

// The copy is allocated with malloc and filled by scene_out; the caller frees it.
int scene_copy_out(const zwscn::scene &sc, zwscn_scene_t **scene)
{
    *scene = static_cast<zwscn_scene_t *>(std::malloc(sizeof(zwscn_scene_t)));
    if (!*scene)
        return ZWSCN_ERR_MEMORY;
    scene_out(sc, *scene);
    return ZWSCN_OK;
}

// The scene's list item at `index` (network lock held), or null.
template <class List>
auto *item_at(List &list, int index)
{
    // A negative index or one at or past the end gives null. For example, index 3 on a list of
    // three items gives null.
    return index >= 0 && static_cast<size_t>(index) < list.size() ? &list[static_cast<size_t>(index)] : nullptr;
}

} // namespace

int zwscn_get_scene(void *ctx, uint32_t id, zwscn_scene_t **scene)
{
    if (!scene)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = by_id(n.data.scenes, id);
        return sc ? scene_copy_out(*sc, scene) : ZWSCN_ERR_NOT_FOUND;
    });
}

// Positions follow the order of `n.data.scenes`.
int zwscn_get_scene_by_index(void *ctx, int index, zwscn_scene_t **scene)
{
    if (!scene)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = item_at(n.data.scenes, index);
        return sc ? scene_copy_out(*sc, scene) : ZWSCN_ERR_NOT_FOUND;
    });
}

// The action is copied while the lock is held, so its parameter bytes cannot change during the
// copy.
int zwscn_get_action_by_index(void *ctx, uint32_t id, int index, zwscn_action_t **action)
{
    if (!action)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        zwscn::scene *sc = by_id(n.data.scenes, id);
        const zwscn::entry *a = sc ? item_at(sc->actions, index) : nullptr;
        if (!a)
            return ZWSCN_ERR_NOT_FOUND;
        auto *out = static_cast<zwscn_action_t *>(std::calloc(1, sizeof(zwscn_action_t)));
        // If block_out fails, out->param is still null, so freeing `out` alone releases
        // everything.
        if (!out || !block_out(a->param, &out->param, &out->param_len)) {
            std::free(out);
            return ZWSCN_ERR_MEMORY;
        }
        out->actype = a->type;
        out->ifd = a->ifd;
        out->cmd = a->cmd;
        out->status = a->status;
        out->sutime = a->sutime;
        out->lkstatus = a->lkstatus;
        out->lksutime = a->lksutime;
        *action = out;
        return ZWSCN_OK;
    });
}

// The schedule is copied by plain assignment into a malloc'd record that the caller frees.
int zwscn_get_schedule_by_index(void *ctx, uint32_t id, int index, zwscn_schedule_t **schedule)
{
    if (!schedule)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        zwscn::scene *sc = by_id(n.data.scenes, id);
        const zwscn_schedule_t *s = sc ? item_at(sc->schedules, index) : nullptr;
        if (!s)
            return ZWSCN_ERR_NOT_FOUND;
        *schedule = static_cast<zwscn_schedule_t *>(std::malloc(sizeof(zwscn_schedule_t)));
        if (!*schedule)
            return ZWSCN_ERR_MEMORY;
        **schedule = *s;
        return ZWSCN_OK;
    });
}

// Uses the same lookup as actions, but the entry goes out through event_alloc.
int zwscn_get_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event)
{
    if (!event)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        zwscn::scene *sc = by_id(n.data.scenes, id);
        const zwscn::entry *e = sc ? item_at(sc->events, index) : nullptr;
        if (!e)
            return ZWSCN_ERR_NOT_FOUND;
        *event = event_alloc(*e);
        return *event ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

int zwscn_get_arm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event)
{
    return get_security_event(ctx, id, index, event, 0);
}
int zwscn_get_disarm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event)
{
    return get_security_event(ctx, id, index, event, 1);
}
int zwscn_get_alarm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event)
{
    return get_security_event(ctx, id, index, event, 2);
}

// strdup gives the caller a malloc'd copy of the zone name, read under the lock.
int zwscn_get_network_timezone(void *ctx, char **text)
{
    if (!text)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        *text = strdup(n.zone_name.c_str());
        return *text ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

// On success `*object` must later be released with zwscn_security_scene_free.
int zwscn_get_security_scene(void *ctx, uint32_t id, zwscn_security_scene_obj **object)
{
    if (!object)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const zwscn::security_scene *ss = by_id(n.data.security_scenes, id);
        if (!ss)
            return ZWSCN_ERR_NOT_FOUND;
        *object = security_out(*ss);
        return *object ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

int zwscn_get_security_scene_by_index(void *ctx, int index, zwscn_security_scene_obj **object)
{
    if (!object)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const zwscn::security_scene *ss = item_at(n.data.security_scenes, index);
        if (!ss)
            return ZWSCN_ERR_NOT_FOUND;
        *object = security_out(*ss);
        return *object ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

// Fills `destination` with deep copies of the object's four events, so the destination owns them
// apart from the object. `destination` is written only after all four copies succeed. On a failure
// the copies already made are freed and `destination` is left untouched.
int zwscn_security_scene_copy(zwscn_security_scene_t *destination, const zwscn_security_scene_obj *object)
{
    if (!destination || !object)
        return ZWSCN_ERR_ARGS;
    zwscn_security_scene_t copy = object->rec;
    const zwscn_event_t *sources[] = {object->rec.lt_arm.event, object->rec.lt_disarm.event,
                                      object->rec.lt_alarm_on.event, object->rec.lt_alarm_off.event};
    // Each state's event pointer is cleared first, so a state with no source event stays null and
    // none points into the object.
    for (size_t i = 0; i < 4; i++) {
        zwscn_state_t *st = states_of(&copy, i);
        st->event = nullptr;
        if (sources[i] && !(st->event = event_copy(sources[i]))) {
            // Only the states before `i` hold copies at this point; state `i` failed and the
            // states after it were never reached.
            for (size_t k = 0; k < i; k++)
                state_free(states_of(&copy, k));
            return ZWSCN_ERR_MEMORY;
        }
    }
    *destination = copy;
    return ZWSCN_OK;
}

// A null object is ignored. Otherwise each state's event is freed, then the record.
void zwscn_security_scene_free(zwscn_security_scene_obj *object)
{
    if (!object)
        return;
    for (size_t i = 0; i < 4; i++)
        state_free(states_of(&object->rec, i));
    std::free(object);
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

namespace {

// Declared here because zwscn_save_security_scene, below, calls it before its definition.
int security_state_set(void *ctx, uint32_t id, size_t state, const char *how);

} // namespace

// Creates or edits a scene. The new scene is built and checked outside the lock, then applied
// through with_change. A `scened` of 0 creates a scene with an allocated id. A nonzero one edits
// that scene, or creates it under that id if it does not exist.
int zwscn_save_scene(void *ctx, const zwscn_scene_t *scene, const zwscn_action_t *actions, int action_count,
                     const zwscn_schedule_t *schedules, int schedule_count, const zwscn_event_t *events,
                     int event_count, uint32_t *id)
{
    if (!scene || !id || scene->scened > ZWSCN_ID_MAX)
        return ZWSCN_ERR_ARGS;
    zwscn::scene next;
    try {
        // Actions are converted first, then events. The first error is returned as it is.
        int result = entries_from(actions, action_count, ZWSCN_MAX_ACTIONS, &zwscn_action_t::actype, &next.actions);
        if (result == ZWSCN_OK)
            result = entries_from(events, event_count, ZWSCN_MAX_EVENTS, &zwscn_event_t::evtype, &next.events);
        if (result != ZWSCN_OK)
            return result;
        // Schedules are checked the same way entries_from checks its lists: a bad pointer or count
        // is refused, then a count over the limit.
        if (schedule_count < 0 || (schedule_count > 0 && !schedules))
            return ZWSCN_ERR_ARGS;
        if (schedule_count > ZWSCN_MAX_SCHEDULES)
            return ZWSCN_ERR_LIMIT;
        next.schedules.assign(schedules, schedules + schedule_count);
        // text_cut reads the name within its fixed buffer.
        next.name = zwscn::text_cut(scene->name, sizeof scene->name);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    // Any invalid schedule refuses the whole save; this check happens before anything is changed.
    for (const zwscn_schedule_t &s : next.schedules)
        if (!zwscn::schedule_valid(s))
            return ZWSCN_ERR_ARGS;
    next.active = scene->active;
    // Each schedule starts with a `fired` value of 0. For an edit, schedules_carry then sets each
    // value again from the old scene.
    next.fired.assign(next.schedules.size(), 0);
    // The lambda below copies `prepared` on every run. The change is applied both to the copy that
    // is written and to memory, so the source must stay intact.
    const zwscn::scene prepared = std::move(next);
    uint32_t saved = 0;
    uint64_t generation = 0;
    // A new or changed event starts from what is known where the save
    // stands: a report before it is no change for it.
    const uint64_t at = clock_now();
    std::vector<cache_ask> asks;
    try {
        // Collects the interfaces of the events, once each, to ask the cache about. with_change
        // takes this list together with the change.
        cache_asks_add(prepared.events, &asks);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    // Made on the copy that is written, then again on memory.
    const int result = with_change(ctx, [&](network &n, zwscn::store &data) {
        // The generation is drawn only on the first run. Both applications of the change therefore
        // give the scene the same generation.
        if (generation == 0)
            generation = generation_next(n);
        zwscn::scene next = prepared;
        next.generation = generation;
        next.serial = generation;
        // An edit keeps the old id. The new generation replaces the old one, but the serial is
        // carried over.
        if (zwscn::scene *old = scene->scened != 0 ? by_id(data.scenes, scene->scened) : nullptr) {
            // What ran it is still its history; what its old actions did is
            // not. It is the same scene: a run queued for it runs it edited.
            next.id = old->id;
            next.serial = old->serial;
            events_carry(next.events, old->events, at);
            schedules_carry(next, *old);
            next.triggers = old->triggers;
            next.letrigger = old->letrigger;
            next.letime = old->letime;
            saved = next.id;
            *old = std::move(next);
        } else {
            // The limit is checked only for a new scene, so an edit is accepted even when the
            // scene count is at the maximum.
            if (data.scenes.size() >= static_cast<size_t>(ZWSCN_MAX_SCENES))
                return ZWSCN_ERR_LIMIT;
            events_carry(next.events, {}, at);
            // A caller-given id is used as it is; 0 asks id_allocate for a new one.
            next.id = scene->scened != 0 ? scene->scened : id_allocate(data, data.scenes);
            id_note(data, next.id);
            saved = next.id;
            insert_sorted(data.scenes, std::move(next));
        }
        return ZWSCN_OK;
    }, asks);
    // `*id` is written only on success.
    if (result == ZWSCN_OK)
        *id = saved;
    return result;
}

// Creates or edits a security scene. A change of arm state that the save names is applied first,
// through security_state_set. The configuration is then written through with_change, and an edit
// keeps the arm, alarm and state values that memory holds.
int zwscn_save_security_scene(void *ctx, const zwscn_security_scene_t *scene, const zwscn_event_t *arm,
                              int arm_count, const zwscn_event_t *disarm, int disarm_count,
                              const zwscn_event_t *alarm, int alarm_count, uint32_t *id)
{
    if (!scene || !id || scene->scened > ZWSCN_ID_MAX)
        return ZWSCN_ERR_ARGS;
    zwscn::security_scene next;
    try {
        const zwscn_event_t *lists[] = {arm, disarm, alarm};
        const int counts[] = {arm_count, disarm_count, alarm_count};
        // The three lists fill next.events[0], [1] and [2] in arm, disarm, alarm order. The first
        // error is returned as it is.
        for (size_t i = 0; i < 3; i++) {
            const int result = entries_from(lists[i], counts[i], ZWSCN_MAX_SECURITY_EVENTS, &zwscn_event_t::evtype,
                                            &next.events[i]);
            if (result != ZWSCN_OK)
                return result;
        }
        next.name = zwscn::text_cut(scene->name, sizeof scene->name);
        next.sms = zwscn::text_cut(scene->notification_sms_number, sizeof scene->notification_sms_number);
        next.email = zwscn::text_cut(scene->notification_email, sizeof scene->notification_email);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    next.active = scene->active;
    // With ZWSCN_ARM_KEEP the held arm state is left alone. Otherwise any nonzero value counts as
    // armed: for example, 5 becomes 1.
    const bool keep = scene->is_armed == ZWSCN_ARM_KEEP;
    next.is_armed = !keep && scene->is_armed != 0 ? 1 : 0;
    next.scene_id_at_arm = scene->scene_id_at_arm;
    next.scene_id_at_disarm = scene->scene_id_at_disarm;
    next.scene_id_at_alarm = scene->scene_id_at_alarm;
    next.is_notification_on = scene->is_notification_on;
    next.is_notification_by_sms_on = scene->is_notification_by_sms_on;
    next.is_notification_by_email_on = scene->is_notification_by_email_on;
    next.utime = clock_now();
    const zwscn::security_scene prepared = std::move(next);
    // A save that names another arm state than the held one changes it as a
    // request to arm or disarm does, before its configuration is written;
    // one that names none keeps it. Only a change of configuration is
    // refused when the file cannot take it.
    bool arm_changed = false, same_config = false;
    // A new scene, or one saved with ZWSCN_ARM_KEEP, skips this step. The result of with_data is
    // ignored: for an unbound context, arm_changed stays false and with_change answers NOT_FOUND
    // below.
    if (!keep && scene->scened != 0) {
        with_data(ctx, [&](network &n) {
            if (const zwscn::security_scene *held = by_id(n.data.security_scenes, scene->scened)) {
                // The two arm states are compared as true or false, so 1 and 1 are equal while 0
                // and 1 are not.
                arm_changed = (held->is_armed != 0) != (prepared.is_armed != 0);
                same_config = security_config_same(*held, prepared);
            }
            return ZWSCN_OK;
        });
        // The arm change is made before the configuration write. If it fails, the save returns
        // without writing anything.
        if (arm_changed) {
            const int changed =
                security_state_set(ctx, scene->scened, prepared.is_armed ? state_arm : state_disarm, "a save");
            if (changed != ZWSCN_OK)
                return changed;
        }
    }
    uint32_t saved = 0;
    const uint64_t at = clock_now();
    std::vector<cache_ask> asks;
    try {
        for (const std::vector<zwscn::entry> &list : prepared.events)
            cache_asks_add(list, &asks);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    // The lambda captures `prepared`, the scene id and `at`, and may run more than once; each run
    // starts again from a copy of `prepared`.
    const int result = with_change(ctx, [&](network &, zwscn::store &data) {
        zwscn::security_scene next = prepared;
        if (zwscn::security_scene *old = scene->scened != 0 ? by_id(data.security_scenes, scene->scened) : nullptr) {
            next.id = old->id;
            for (size_t which = 0; which < next.events.size(); which++)
                events_carry(next.events[which], old->events[which], at);
            // The arm state, alarm state and states are kept from memory, which security_state_set
            // has already updated. The configured value is therefore not written over them.
            next.is_armed = old->is_armed;
            next.is_alarmed = old->is_alarmed;
            next.states = old->states;
            saved = next.id;
            *old = std::move(next);
        } else {
            // A new security scene takes prepared.is_armed as it is, provided the scene limit
            // leaves room.
            if (data.security_scenes.size() >= static_cast<size_t>(ZWSCN_MAX_SECURITY_SCENES))
                return ZWSCN_ERR_LIMIT;
            for (std::vector<zwscn::entry> &list : next.events)
                events_carry(list, {}, at);
            next.id = scene->scened != 0 ? scene->scened : id_allocate(data, data.security_scenes);
            id_note(data, next.id);
            saved = next.id;
            insert_sorted(data.security_scenes, std::move(next));
        }
        return ZWSCN_OK;
    }, asks);
    // Example: a save that only disarms an otherwise unchanged scene on a card that refuses
    // writes. The disarm already holds, so the save succeeds and returns the caller's id.
    if (result == ZWSCN_ERR_STORE && arm_changed && same_config) {
        *id = scene->scened;
        return ZWSCN_OK;
    }
    if (result != ZWSCN_OK)
        return result;
    *id = saved;
    return ZWSCN_OK;
}

// Removes a scene through with_change. The element's position comes from its offset in the
// vector's storage.
int zwscn_del_scene(void *ctx, uint32_t id)
{
    return with_change(ctx, [&](network &, zwscn::store &data) {
        zwscn::scene *sc = by_id(data.scenes, id);
        if (!sc)
            return ZWSCN_ERR_NOT_FOUND;
        data.scenes.erase(data.scenes.begin() + (sc - data.scenes.data()));
        return ZWSCN_OK;
    });
}

// The same removal as zwscn_del_scene, made on the security scene list.
int zwscn_del_security_scene(void *ctx, uint32_t id)
{
    return with_change(ctx, [&](network &, zwscn::store &data) {
        zwscn::security_scene *ss = by_id(data.security_scenes, id);
        if (!ss)
            return ZWSCN_ERR_NOT_FOUND;
        data.security_scenes.erase(data.security_scenes.begin() + (ss - data.security_scenes.data()));
        return ZWSCN_OK;
    });
}


namespace {

// An id of 0 queues work with no scene reference. For any other id, a reference is taken under the
// lock, and a serial of 0 from ref_of is answered as NOT_FOUND. The lock is released before
// enqueue.
int queue_scene_work(void *ctx, job_kind kind, uint32_t id, uint8_t trigger)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    job j;
    if (id != 0) {
        std::lock_guard<std::mutex> guard(n->lock);
        j.scene = ref_of(n->data, id);
        if (j.scene.serial == 0)
            return ZWSCN_ERR_NOT_FOUND;
    }
    j.kind = kind;
    // The job takes over the network handle.
    j.net = std::move(n);
    j.trigger = trigger;
    return enqueue(std::move(j));
}

// An arm, a disarm or a cleared alarm by the owner (a request, or a save
// that names another arm state): memory takes it at once in the network's
// stream, as a report's change, and its scene is queued there and then,
// whatever storage does; the write follows, and the answer comes once it
// is written. On a card that takes no write the change holds all the same
// (logged): the owner must be able to silence an alarm on a full or
// read-only card; the network's writer writes it again at each new minute,
// at the exit and at shut-down. A file of a later format, or out of reach
// (read again first), refuses it as it refuses every change.
int security_state_set(void *ctx, uint32_t id, size_t state, const char *how)
{
    // owner_reread runs before the change. The lambda edits memory under the lock, logs, and
    // queues any scene to run once the lock is released. The file is written only after
    // owner_change succeeds, using the path recorded under the lock.
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    try {
        owner_reread(n);
        const uint64_t t = clock_now();
        std::string path; // the scene file whose scenes took the change
        const int result = owner_change(n, [&](const network_p &net) -> int {
            uint32_t run = 0;
            scene_ref to_run;
            bool cleared = false;
            {
                std::lock_guard<std::mutex> guard(net->lock);
                // A refusal from storage ends the change before memory is touched.
                if (const int refused = store_refusal(*net); refused != ZWSCN_OK)
                    return refused;
                zwscn::security_scene *ss = by_id(net->data.security_scenes, id);
                if (!ss)
                    return ZWSCN_ERR_NOT_FOUND;
                // Applies the state to the scene and sets `run` to the id of the scene to start.
                // It returns true when an alarm was also cleared, and that clearing gets its own
                // log note and line.
                cleared = security_change_make(*ss, state, t, &run);
                to_run = ref_of(net->data, run);
                security_log_note(*net, state, id);
                if (cleared)
                    security_log_note(*net, state_alarm_off, id);
                change_note(*net);
                // The path is copied while the lock is held, so owner_write below does not need
                // the lock.
                path = net->files.path;
            }
            // The log lines are written after the lock is released.
            ZWS_LOG_INFORMATION("Security scene %u: %s by %s", id, state_text(state), how);
            if (cleared)
                ZWS_LOG_INFORMATION("Security scene %u: %s by %s", id, state_text(state_alarm_off), how);
            // A `run` of 0 means the change starts no scene.
            if (run != 0)
                runs_fire(net, {to_run}, ZWSCN_TRIGGER_SECURITY);
            return ZWSCN_OK;
        });
        if (result != ZWSCN_OK)
            return result;
        owner_write(*n, path);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    return ZWSCN_OK;
}

} // namespace

// An id of 0 is refused here because queue_scene_work reads 0 as "no scene".
int zwscn_execute_scene(void *ctx, uint32_t id)
{
    if (id == 0)
        return ZWSCN_ERR_NOT_FOUND;
    return queue_scene_work(ctx, job_kind::run, id, ZWSCN_TRIGGER_MANUAL);
}

// Refuses id 0 for the same reason and queues a status update for one scene.
int zwscn_status_update_scene(void *ctx, uint32_t id)
{
    if (id == 0)
        return ZWSCN_ERR_NOT_FOUND;
    return queue_scene_work(ctx, job_kind::update, id, ZWSCN_TRIGGER_UPDATE);
}


// Answers NOT_FOUND when status_updates_note refuses. Otherwise it queues one update job with no
// scene reference.
int zwscn_status_update_all_scenes(void *ctx)
{
    if (!status_updates_note(ctx))
        return ZWSCN_ERR_NOT_FOUND;
    return queue_scene_work(ctx, job_kind::update, 0, ZWSCN_TRIGGER_UPDATE);
}


// A state of 1 arms and 0 disarms; any other value is refused.
int zwscn_security_scene_set_arm_state(void *ctx, uint32_t id, uint8_t state)
{
    if (state > 1)
        return ZWSCN_ERR_ARGS;
    return security_state_set(ctx, id, state == 1 ? state_arm : state_disarm, "a request");
}

// Only 0, clearing the alarm, is accepted.
int zwscn_security_scene_set_alarm_state(void *ctx, uint32_t id, uint8_t state)
{
    if (state != 0)
        return ZWSCN_ERR_ARGS;
    return security_state_set(ctx, id, state_alarm_off, "a request");
}

// ---------------------------------------------------------------------------
// State logs
// ---------------------------------------------------------------------------

namespace {

// The bit of a one-bit log type, or -1.
int single_bit(uint32_t type)
{
    // A number with exactly one bit set has no bits in common with itself minus one. For example,
    // 8 gives 3, while 6 and 0 give -1.
    if (type == 0 || (type & (type - 1)) != 0)
        return -1;
    int bit = 0;
    while (!(type >> bit & 1))
        bit++;
    return bit;
}

} // namespace

// The log type must be a single bit below log_types, and that bit's position is the log's index.
// `item` then picks one field of the log; an unknown item is refused.
int zwscn_get_statelog(void *ctx, uint32_t log_type, int item, uint64_t *value)
{
    const int bit = single_bit(log_type);
    if (!value || bit < 0 || bit >= static_cast<int>(log_types))
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const scene_log &log = n.logs[static_cast<size_t>(bit)];
        switch (item) {
        case ZWSCN_ITEM_CURR_OP: *value = log.curr_op; break;
        case ZWSCN_ITEM_CUR_SCENED: *value = log.cur_scened; break;
        case ZWSCN_ITEM_CUR_TRIGGER: *value = log.cur_trigger; break;
        case ZWSCN_ITEM_LAST_SCENED: *value = log.last_scened; break;
        case ZWSCN_ITEM_LAST_TRIGGER: *value = log.last_trigger; break;
        case ZWSCN_ITEM_LAST_TIME: *value = log.last_time; break;
        default: return ZWSCN_ERR_ARGS;
        }
        return ZWSCN_OK;
    });
}

// Security logs use the bits from log_types up to 2 × log_types − 1, and the index is the bit
// minus log_types. For example, bit log_types reads security_logs[0].
int zwscn_security_scene_get_statelog(void *ctx, uint32_t log_type, uint32_t *counter, uint32_t *scened)
{
    const int bit = single_bit(log_type);
    if (!counter || !scened || bit < static_cast<int>(log_types) || bit >= static_cast<int>(2 * log_types))
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const security_log &log = n.security_logs[static_cast<size_t>(bit) - log_types];
        *counter = log.counter;
        *scened = log.scened;
        return ZWSCN_OK;
    });
}

