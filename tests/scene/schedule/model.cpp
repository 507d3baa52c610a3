#include "tests/scene/schedule/model.h"

#include <algorithm>
#include <iterator>

namespace scene_schedule {

// ---------------------------------------------------------------------------
// The scenes of each scene file
// ---------------------------------------------------------------------------

const char *const role_names[roles] = {"hall",    "warm",    "siren", "arm",   "disarm", "morning",
                                       "evening", "long", "flood", "spare", "reading"};

uint8_t target(int key, int role) { return static_cast<uint8_t>(20 + 20 * key + role); }

std::string node_text(int node)
{
    if (node == marker_node)
        return "marker";
    if (node >= 20 && node < 60 && (node - 20) % 20 < roles)
        return std::string(role_names[(node - 20) % 20]) + " of key " + std::to_string((node - 20) / 20);
    return "node " + std::to_string(node);
}

int64_t local_minute(int64_t minute)
{
    const auto t = static_cast<uint64_t>(minute) * 60;
    return minute + (g_zone_dst && t >= dst_from && t < dst_to ? 60 : 0);
}

std::vector<int> slots_hit(const int (&slots)[7], int64_t minute)
{
    const int64_t now = local_minute(minute), before = local_minute(minute - 1);
    std::vector<int> hit;
    for (const int slot : slots) {
        bool due = now % 1440 == slot;
        for (int64_t w = std::max(before + 1, now - 1440); w < now && !due; w++)
            due = w % 1440 == slot;
        if (due)
            hit.push_back(slot);
    }
    return hit;
}

bool slot_at(const int (&slots)[7], int64_t minute) { return !slots_hit(slots, minute).empty(); }

int64_t next_slot(int64_t after_minute, int64_t within)
{
    for (int64_t w = after_minute + 1; w <= after_minute + within; w++)
        if (slot_at(morning_slots, w) || slot_at(evening_slots, w))
            return w;
    return 0;
}

scene_def scene_of(int key, int role, const std::string &name)
{
    scene_def def;
    def.name = name.empty() ? std::string(role_names[role]) + " k" + std::to_string(key) : name;
    const uint8_t node = target(key, role);
    if (role == long_run) {
        for (uint8_t ep = 0; ep < 3; ep++)
            def.actions.push_back(action(node, ep, 0x25, {0xFF}));
    } else {
        def.actions.push_back(action(node, 0, 0x25, {0xFF}));
    }
    if (role == hall)
        def.events.push_back(door_event(door_node));
    if (role == warm)
        def.events.push_back(sensor_event(temp_node, 1, warm_low, 1000));
    if (role == reading)
        def.events.push_back(reading_event());
    if (role == morning || role == evening)
        for (const int slot : role == morning ? morning_slots : evening_slots)
            def.schedules.push_back(
                {ZWSCN_SCHEDULE_WEEKLY, 0x7F, static_cast<uint8_t>(slot / 60), static_cast<uint8_t>(slot % 60)});
    return def;
}

scene_def scene_now(const key_model &f, int key, int role, const std::string &name)
{
    scene_def def = scene_of(key, role, name);
    if (role == hall && !f.hall_watches)
        def.events.clear();
    if (role == warm) {
        def.events.clear();
        def.events.push_back(sensor_event(temp_node, 1, f.warm_from, 1000));
    }
    return def;
}

security_def away_of(int key, const scene_ids &ids, uint8_t armed, uint32_t id)
{
    security_def def;
    std::snprintf(def.rec.name, sizeof def.rec.name, "Away k%d", key);
    def.rec.active = 1;
    def.rec.is_armed = armed;
    def.rec.is_notification_on = 1;
    def.rec.scened = id;
    def.rec.scene_id_at_arm = ids.scene[arming];
    def.rec.scene_id_at_disarm = ids.scene[disarming];
    def.rec.scene_id_at_alarm = ids.scene[siren];
    for (const bool arm : {true, false}) {
        def.lists[arm ? 0 : 1].push_back(keyfob_event(arm));
        def.lists[arm ? 0 : 1].push_back(keypad_event(arm));
    }
    def.lists[1].push_back(lock_event()); // disarm event 2
    def.lists[2].push_back(door_event(door_node));
    def.lists[2].push_back(intrusion_event(intruder_node));
    def.lists[2].push_back(entry_event());
    return def;
}

// ---------------------------------------------------------------------------
// The model's rules
// ---------------------------------------------------------------------------

snapshot owned_of(const key_model &f) { return {f.armed, f.alarmed, f.hall}; }

void owned_take(key_model &f, const snapshot &s)
{
    f.armed = s.armed;
    f.alarmed = s.alarmed;
    f.hall = s.hall;
}

size_t timeline_push(net_model &m, const snapshot &state, bool stored)
{
    std::vector<snapshot> &tl = m.now().timeline;
    tl.push_back(state);
    m.tl_len[m.key] = tl.size();
    if (stored)
        timeline_stored(m, tl.size() - 1);
    return tl.size() - 1;
}

void timeline_stored(net_model &m, size_t at)
{
    std::atomic<size_t> &stored = m.tl_stored[m.key];
    if (at > stored)
        stored = at;
}

void schedules_due(net_model &m, int64_t minute)
{
    constexpr int64_t refire_minutes = 3 * 60;
    for (const int role : {morning, evening}) {
        // A scene runs once for all its schedules that fall on the minute.
        bool runs = false, may = false;
        for (const int slot : slots_hit(role == morning ? morning_slots : evening_slots, minute)) {
            const int schedule = role * 1440 + slot;
            const auto within = [&](const std::map<int, int64_t> &fired) {
                const auto it = fired.find(schedule);
                return it != fired.end() && minute < it->second + refire_minutes &&
                       minute + refire_minutes > it->second;
            };
            key_model &f = m.now();
            if (within(f.fired))
                continue;
            if (within(f.fired_maybe)) {
                may = true;
                continue;
            }
            f.fired[schedule] = minute;
            runs = true;
        }
        if (runs)
            m.expect[target(m.key, role)]++;
        else if (may)
            m.maybe[target(m.key, role)]++;
    }
}

void minute_stepped(net_model &m, int64_t minute)
{
    if (!m.bound || minute == m.last_minute)
        return;
    if (!m.readable) {
        m.readable = true;
        scenes_read_start(m);
    }
    schedules_due(m, minute);
    m.last_minute = minute;
}

void minute_reached(net_model &m, int64_t minute)
{
    if (!m.bound || minute == m.last_minute)
        return;
    if (!m.readable) {
        m.readable = true;
        scenes_read_start(m);
        schedules_due(m, minute);
    } else {
        for (int64_t w = m.last_minute + 1; w <= minute; w++)
            schedules_due(m, w);
    }
    m.last_minute = minute;
}

// The cache's answer is where events start from where it is newer than what
// the scene file kept: a start, never a change.
void cache_start(net_model &m)
{
    cache_take(m, true);
    cache_take(m, false);
}

namespace {

// An event of a key's file that watches a device's state: where it stands,
// and whether a stale cache left that unsure.
struct watcher {
    view *at;
    bool *unsure;
};

// The events that watch the door (the alarm's, and the hall's where the hall
// scene has one) or the thermometer (the warm scene's).
std::vector<watcher> watchers_of(key_model &f, bool is_door)
{
    if (!is_door)
        return {{&f.temp, &f.temp_unsure}};
    std::vector<watcher> all{{&f.door, &f.door_unsure}};
    if (f.hall_watches)
        all.push_back({&f.hall_door, &f.hall_unsure});
    return all;
}

// The cache's answer (the device's last report, or the one before it) for
// the events in `to`, where newer than where each stands or where that is
// stamped later than the clock shows (before it was set back).
void cache_answer(net_model &m, bool is_door, const std::vector<watcher> &to)
{
    key_model &f = m.now();
    device &d = *m.dev;
    std::lock_guard<std::mutex> guard(d.lock);
    const std::vector<dev_report> &list = is_door ? d.door : d.temp;
    view &taken = is_door ? m.taken_door : m.taken_temp;
    const size_t back = cache_back(m.cache);
    for (const watcher &w : to) {
        if (list.size() >= back) {
            const dev_report &r = list[list.size() - back];
            if (r.stamp > w.at->stamp || w.at->stamp > g_time) {
                *w.at = {r.state, r.stamp};
                if (is_door)
                    f.door_seen[r.state] = true;
            }
        }
        if (back == 2 && !list.empty() && list.back().state != w.at->state)
            *w.unsure = true;
    }
    if (list.size() >= back) {
        const dev_report &r = list[list.size() - back];
        if (r.stamp > taken.stamp)
            taken = {r.state, r.stamp};
    }
}

// Where the library's last reading of the state stands, for the events in
// `to` that stand before it.
void reading_take(key_model &f, bool is_door, const view &taken, const std::vector<watcher> &to)
{
    for (const watcher &w : to) {
        if (taken.stamp > w.at->stamp || w.at->stamp > g_time) {
            *w.at = taken;
            if (is_door)
                f.door_seen[taken.state] = true;
        }
        *w.unsure = false;
    }
}

} // namespace

void cache_take(net_model &m, bool is_door)
{
    if (!m.bound || !m.readable || !cache_answers(m.cache))
        return;
    cache_answer(m, is_door, watchers_of(m.now(), is_door));
}

// Scenes read after the binding (under a new context id, or a file read
// again): a state starts from the last report of it that the library took
// since the binding, where that is newer than the kept one, and from the
// cache only when the library took none. Returns how many states are left
// to the cache (the library's asks, where it has a reader).
size_t scenes_read_start(net_model &m)
{
    key_model &f = m.now();
    size_t asked = 0;
    for (const bool is_door : {true, false}) {
        const view &taken = is_door ? m.taken_door : m.taken_temp;
        if (taken.state < 0) {
            cache_take(m, is_door);
            // The hall's door event asks apart from the alarm's once a save
            // gave it a start of its own; the library asks each state once.
            asked += m.cache != cache_none;
            continue;
        }
        reading_take(f, is_door, taken, watchers_of(f, is_door));
    }
    // The lock starts from its last reading, else from its kept state.
    if (m.taken_lock.state >= 0 && m.taken_lock.stamp > f.lock.stamp)
        f.lock = m.taken_lock;
    return asked;
}

void event_saved(net_model &m, bool is_door)
{
    key_model &f = m.now();
    view &at = is_door ? f.hall_door : f.temp;
    bool &unsure = is_door ? f.hall_unsure : f.temp_unsure;
    at = view{};
    unsure = false;
    if (is_door)
        f.hall_restarted = true;
    if (!m.bound || !m.readable)
        return;
    const view &taken = is_door ? m.taken_door : m.taken_temp;
    const std::vector<watcher> one{{&at, &unsure}};
    if (taken.state >= 0)
        reading_take(f, is_door, taken, one);
    else if (cache_answers(m.cache))
        cache_answer(m, is_door, one);
}

// A state report of the door (which the hall light and the alarm watch) or
// of the thermometer (which the warm scene watches), in the order reports
// came: a state that newly meets an event's condition runs its scene.
void state_taken(net_model &m, bool is_door, bool on, uint64_t stamp)
{
    if (!m.bound || !m.readable)
        return;
    key_model &f = m.now();
    if (is_door)
        f.door_seen[on ? 1 : 0] = true;
    // Where each event stood before, and whether a stale cache left that
    // unsure.
    std::vector<std::pair<int, bool>> before;
    const std::vector<watcher> all = watchers_of(f, is_door);
    for (const watcher &w : all) {
        before.emplace_back(w.at->state, *w.unsure);
        *w.at = {on ? 1 : 0, stamp};
        *w.unsure = false;
    }
    if (!on)
        return;
    const int scene_role = is_door ? hall : warm;
    for (size_t i = 0; i < all.size(); i++) {
        if (before[i].first == 1)
            continue;
        const bool alarms = is_door && all[i].at == &f.door;
        // Against the device's real state (met already) this report changes
        // nothing; against the stale answer it is a change. Either may run.
        const bool unsure = before[i].second && !(is_door && f.armed);
        if (alarms) {
            if (!unsure)
                alarm_event(m, mono_time());
            continue;
        }
        if (unsure)
            m.maybe[target(m.key, scene_role)]++;
        else
            m.expect[target(m.key, scene_role)]++;
    }
}

// An alarm event of the armed scene fired: the alarm is raised and its scene
// runs, unless the alarm was raised and notified within the last five
// minutes (a siren that keeps ringing runs its scene once).
void alarm_event(net_model &m, uint64_t now)
{
    key_model &f = m.now();
    if (!f.armed)
        return;
    const bool burst = f.alarmed && m.heard && now >= m.heard_at && now - m.heard_at < 300;
    const bool sure = m.heard_sure;
    m.heard = true;
    m.heard_sure = true;
    m.heard_at = now;
    if (burst) {
        // Whether a library that read another context's scenes in between
        // still counts the earlier notification is its own business.
        if (!sure)
            m.maybe[target(m.key, siren)]++;
        return;
    }
    f.alarmed = true;
    m.expect[target(m.key, siren)]++;
    timeline_push(m, owned_of(f), false);
}

void device_arm(net_model &m, bool arm)
{
    if (!m.bound || !m.readable)
        return;
    key_model &f = m.now();
    bool changed = false;
    if (arm && !f.armed) {
        f.armed = true;
        m.expect[target(m.key, arming)]++;
        changed = true;
    }
    if (!arm && f.armed) {
        f.armed = false;
        m.expect[target(m.key, disarming)]++;
        changed = true;
    }
    if (!arm && f.alarmed) {
        f.alarmed = false;
        changed = true;
    }
    if (changed)
        timeline_push(m, owned_of(f), false);
}

void lock_taken(net_model &m, bool unlocked, uint64_t stamp)
{
    if (!m.bound || !m.readable)
        return;
    key_model &f = m.now();
    const int before = f.lock.state;
    f.lock = {unlocked ? 1 : 0, stamp};
    if (unlocked && before != 1)
        device_arm(m, false);
}

void model_bound(net_model &m, bool readable, uint64_t now)
{
    m.bound = true;
    m.readable = readable;
    m.heard = false;
    m.heard_sure = true;
    m.last_minute = static_cast<int64_t>(now / 60);
    m.cache = cache_none;
    m.taken_door = m.taken_temp = m.taken_lock = view{};
}

void states_lost(key_model &f)
{
    f.door = f.hall_door = f.temp = f.lock = view{};
    f.door_unsure = f.hall_unsure = f.temp_unsure = false;
    f.fired.clear();
    f.fired_maybe.clear();
}

// The network ends (or leaves its context): its file takes what memory held,
// surely where the card takes the write before the step goes on (`stored`);
// else memory keeps it until the card does.
void model_left(net_model &m, bool stored)
{
    timeline_push(m, owned_of(m.now()), stored);
}

void due_from(net_model &m, int node, size_t before, std::chrono::steady_clock::time_point at)
{
    const size_t now = m.expect[node];
    if (now > before && m.maybe[node] == 0)
        m.due[node][now - 1] = at;
}

void maybe_settled(net_model &m, int node, size_t seen)
{
    m.expect[node] = seen;
    m.maybe[node] = 0;
    m.due.erase(node);
}

} // namespace scene_schedule
