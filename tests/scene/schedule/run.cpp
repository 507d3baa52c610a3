#include "tests/scene/schedule/run.h"

#include <algorithm>
#include <cstring>

namespace scene_schedule {

std::string schedule_run::trace() const
{
    std::string out;
    for (const std::string &line : trace_)
        out += "  " + line + "\n";
    return out;
}

bool schedule_run::fail(const char *check, const std::string &what)
{
    if (failure_.empty()) {
        failure_ = std::string("[") + check + "] " + what;
        if (step_)
            failure_ += std::string("\n  (a step '") + step_->name + "' expects: " + step_->expects + ")";
    }
    return false;
}

// ---------------------------------------------------------------------------
// Setup and end
// ---------------------------------------------------------------------------

bool schedule_run::setup()
{
    g_stepped = 0;
    g_zone_dst = pick(3) == 0;
    note(std::string("time zone ") + zone_name());
    // A seed in the zone with daylight-saving time starts ten minutes before
    // the hour it skips.
    time_set(g_zone_dst ? monday_utc(6, 20, 30) : monday_utc(6, 0, 30));
    zwscn_monotonic_set(schedule_mono);
    if (zwscn_init() != ZWSCN_OK)
        return fail(checked::answers, "the library did not start");
    started_ = true;
    for (int x = 0; x < 2; x++) {
        recs_[x] = std::make_unique<net_rec>();
        net_rec &r = rec(x);
        r.name = x == 0 ? "A" : "B";
        r.dev = &devs_[x];
        r.store.folder = dirs_[x].path + "/";
        model_[x].dev = &devs_[x];
        model_[x].tl_len = r.tl_len;
        model_[x].tl_stored = r.tl_stored;
        std::lock_guard<std::mutex> guard(g_cards_lock);
        g_cards.push_back(&r.store);
    }
    // Both keys of both networks hold the same scenes, with their own
    // targets; key 1 is built first and left, key 0 stays bound.
    for (int x = 0; x < 2; x++) {
        net_model &m = model_[x];
        for (int key : {1, 0}) {
            m.key = key;
            const bool armed = coin();
            if (bind_rec(rec(x), dirs_[x].path, key_text(x, key)) != ZWSCN_OK)
                return fail(checked::answers, "a network could not be bound");
            scene_ids ids;
            for (int role = 0; role < roles; role++)
                if (role != spare && save(&rec(x), scene_of(key, role), &ids.scene[role]) != ZWSCN_OK)
                    return fail(checked::answers, "a scene could not be saved");
            scene_def mark;
            mark.name = "marker";
            mark.actions.push_back(action(marker_node, 0, 0x20, {0x11}));
            if (save(&rec(x), mark, &ids.marker) != ZWSCN_OK)
                return fail(checked::answers, "the marker could not be saved");
            security_def away = away_of(key, ids, armed ? 1 : 0, 0);
            if (save_security(&rec(x), away, &ids.away) != ZWSCN_OK)
                return fail(checked::answers, "the security scene could not be saved");
            if (x == 0 && key == 1)
                ids_ = ids;
            else if (std::memcmp(&ids, &ids_, sizeof ids) != 0)
                return fail(checked::answers, "the scene files gave other ids");
            key_model &f = m.keys[key];
            f.armed = armed;
            f.hall = scene_of(key, hall).name;
            timeline_push(model_[x], owned_of(f), true);
            if (key == 1)
                zwscn_exit_network(&rec(x));
        }
        model_bound(model_[x], true, g_time);
        const int mode = cache_mode_pick();
        note(name(x) + ": key 0 " + (m.keys[0].armed ? "armed" : "disarmed") + ", key 1 " +
             (m.keys[1].armed ? "armed" : "disarmed") + "; " + cache_texts[mode]);
        if (!cache_set(x, mode))
            return false;
    }
    return settle(0) && settle(1);
}

void schedule_run::finish()
{
    if (!started_)
        return;
    for (auto &r : recs_) {
        if (!r)
            continue;
        {
            std::lock_guard<std::mutex> guard(g_cards_lock);
            r->store.kind = card_kind::healthy;
        }
        r->store.stuck.open();
        r->block_node = -1;
        r->action_gate.open();
    }
    for (auto &r : recs_)
        if (r) {
            late_answers_wait(*r);
            zwscn_exit_network(r.get());
        }
    zwscn_shutdown();
    std::lock_guard<std::mutex> guard(g_cards_lock);
    g_cards.clear();
    started_ = false;
}

bool schedule_run::run(int steps, const std::string &skip)
{
    const process_hold before = process_hold_now();
    if (!setup())
        return false;
    // Kinds left out (to look past a fault that every seed meets first).
    std::vector<const step_kind *> kinds;
    int total = 0;
    for (const step_kind &k : step_kinds())
        if (k.weight > 0 && ("," + skip + ",").find("," + std::string(k.name) + ",") == std::string::npos) {
            kinds.push_back(&k);
            total += k.weight;
        }
    for (int i = 0; i < steps && !failed(); i++) {
        const int x = static_cast<int>(pick(2));
        auto chosen = static_cast<int>(pick(static_cast<size_t>(total)));
        auto it = kinds.begin();
        while (chosen >= (*it)->weight)
            chosen -= (*it++)->weight;
        const step_kind *kind = *it;
        note(std::to_string(i + 1) + ". " + name(x) + " " + kind->name + ":");
        step_ = kind;
        (this->*kind->act)(x);
        if (!failed())
            settle(0);
        if (!failed())
            settle(1);
        step_ = nullptr;
    }
    if (failed())
        return false;
    finish();
    for (int x = 0; x < 2; x++) {
        // A third network binds now and then in A's folder under a key of its own.
        const std::string strays = folder_strays(dirs_[x].path, {key_text(x, 0), key_text(x, 1), key_text(2, 0)}, kept_aside_[x]);
        if (!strays.empty())
            return fail(folder_check, strays);
    }
    const std::string held = process_back_to(before);
    if (!held.empty())
        return fail(process_check, held);
    return true;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// Time passes: every minute a bound network crosses runs its schedules; a
// network whose scenes were out of reach reads them at the new minute and
// runs that minute's. Time stops at each minute of a schedule until the
// Scene thread has looked at it, so that no schedule depends on a Scene
// thread that makes up for minutes it was late for.
void schedule_run::advance(uint64_t seconds)
{
    const uint64_t to = g_time + seconds;
    while (g_time < to) {
        const auto now_minute = static_cast<int64_t>(g_time / 60);
        const int64_t slot = next_slot(now_minute, static_cast<int64_t>(to / 60) - now_minute);
        const uint64_t stop = slot ? std::min(to, static_cast<uint64_t>(slot) * 60 + 1) : to;
        const auto minute = static_cast<int64_t>(stop / 60);
        // The library looks at the minute, and reads what was out of reach,
        // with the clock already there: stamps are weighed against it.
        time_set(stop);
        for (net_model &m : model_)
            minute_reached(m, minute);
        if (slot)
            schedules_awaited(slot);
    }
}

void schedule_run::schedules_awaited(int64_t minute)
{
    if (scene_blocked_ || !(slot_at(morning_slots, minute) || slot_at(evening_slots, minute)))
        return;
    for (int x = 0; x < 2; x++) {
        net_model &m = model_[x];
        if (!m.bound || !m.readable || x == card_stuck_)
            continue;
        for (const int role : {morning, evening}) {
            const uint8_t node = target(m.key, role);
            const size_t want = m.expect[node];
            eventually([&] { return calls_to(rec(x), node) >= want; }, bound_wait);
        }
    }
}

// ---------------------------------------------------------------------------
// Driving
// ---------------------------------------------------------------------------

// Everything queued before a run of the marker scene is done once it shows;
// then what must hold of a settled network is checked.
bool schedule_run::settle(int x)
{
    net_model &m = model_[x];
    net_rec &r = rec(x);
    if (!m.bound || !m.readable || failed())
        return !failed();
    // The cache's late answers are in the stream before the marker's run.
    late_answers_wait(r);
    const size_t marks = calls_to(r, marker_node);
    // A queue that a flood filled takes the run once it has room.
    int queued = ZWSCN_ERR_BUSY;
    eventually([&] { return (queued = zwscn_execute_scene(&r, ids_.marker)) != ZWSCN_ERR_BUSY; }, queue_wait);
    if (queued != ZWSCN_OK)
        return fail(checked::queue_drains, name(x) + ": a requested run was refused with " + std::to_string(queued));
    if (!eventually([&] { return calls_to(r, marker_node) > marks; }, queue_wait))
        return fail(checked::queue_drains,
                    name(x) + ": a requested run did not come within " + std::to_string(queue_wait.count()) + " ms");
    check_view v = view_of(x);
    for (const check &c : settled_checks()) {
        const std::string found = c.finds(v);
        if (!found.empty())
            return fail(c.name, name(x) + ": " + found);
    }
    // What may or may not have run did, or did not: the count goes on from it.
    for (auto &e : m.maybe)
        if (e.second != 0)
            maybe_settled(m, e.first, calls_to(r, static_cast<uint8_t>(e.first)));
    return true;
}

// Waits, within the bound, until the scene of `role` of the network's file
// ran as often as the model says.
bool schedule_run::wait_runs(int x, int role, const char *what)
{
    net_model &m = model_[x];
    const uint8_t node = target(m.key, role);
    const size_t want = m.expect[node];
    if (eventually([&] { return calls_to(rec(x), node) >= want; }, bound_wait))
        return true;
    return fail(checked::within_bound, name(x) + ": " + what + " (" + node_text(node) + " ran " +
                                           std::to_string(calls_to(rec(x), node)) +
                " times, expected " + std::to_string(want) + ", within " + std::to_string(bound_wait.count()) +
                " ms)");
}

void schedule_run::card_set(int x, card_kind kind)
{
    if (kind == card_kind::stuck)
        rec(x).store.stuck.close();
    {
        std::lock_guard<std::mutex> guard(g_cards_lock);
        rec(x).store.kind = kind;
    }
    if (kind != card_kind::stuck)
        rec(x).store.stuck.open();
    model_[x].card = kind;
}

void schedule_run::state_report(int x, bool is_door, bool on, bool tick)
{
    if (tick)
        advance(1);
    const uint64_t t = g_time;
    dev_report r{t, on ? 1 : 0, is_door ? door_report(t, on) : sensor_report(t, 1, on ? 260 : 200)};
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        (is_door ? devs_[x].door : devs_[x].temp).push_back(r);
    }
    note("   " + name(x) + (is_door ? on ? " door open" : " door closed" : on ? " temperature 26.0" : " temperature 20.0") +
         " at " + std::to_string(t));
    const auto sent = std::chrono::steady_clock::now();
    const size_t sirens = model_[x].expect[target(model_[x].key, siren)];
    if (model_[x].bound) {
        send(rec(x), is_door ? door_node : temp_node, is_door ? 0x30 : 0x31,
             is_door ? ZWSCN_REPORT_VALUE : ZWSCN_REPORT_SENSOR, r.bytes);
        (is_door ? model_[x].taken_door : model_[x].taken_temp) = {r.state, t};
    }
    state_taken(model_[x], is_door, on, t);
    due_from(model_[x], target(model_[x].key, siren), sirens, sent);
}

void schedule_run::intrusion(int x, bool by_entry, bool tick)
{
    if (tick)
        advance(1);
    note("   " + name(x) + (by_entry ? " access control notification at " : " intrusion at ") +
         std::to_string(g_time.load()));
    if (!model_[x].bound)
        return;
    net_model &m = model_[x];
    const auto sent = std::chrono::steady_clock::now();
    const size_t sirens = m.expect[target(m.key, siren)];
    if (by_entry) {
        const auto event_id = static_cast<uint8_t>(1 + pick(6));
        send(rec(x), entry_node, 0x71, ZWSCN_REPORT_SENSOR, entry_report(g_time, event_id, ++m.intrusions));
    } else {
        send(rec(x), intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_time, ++m.intrusions));
    }
    if (m.readable)
        alarm_event(m, mono_time());
    due_from(m, target(m.key, siren), sirens, sent);
}

// The owner arms or disarms, by a request or by a save of the security
// scene: memory takes it and its scene runs, whatever the card (a full card
// holds it until it can be written).
bool schedule_run::arm_change(int x, bool armed, bool by_save)
{
    net_model &m = model_[x];
    snapshot next = owned_of(m.now());
    next.armed = armed;
    if (!armed)
        next.alarmed = false;
    note(std::string("   ") + name(x) + (armed ? " arm" : " disarm") + (by_save ? " by a save" : "") + " on a " +
         card_text(m.card) + " card");
    const size_t at = timeline_push(model_[x], next, false);
    const auto asked = std::chrono::steady_clock::now();
    int answer = 0;
    if (by_save) {
        security_def def = away_of(m.key, ids_, armed ? 1 : 0, ids_.away);
        uint32_t id = 0;
        answer = save_security(&rec(x), def, &id);
    } else {
        answer = zwscn_security_scene_set_arm_state(&rec(x), ids_.away, armed ? 1 : 0);
    }
    if (answer != ZWSCN_OK)
        return fail(checked::answers,
                    name(x) + ": the owner's " + (armed ? "arm" : "disarm") + " was answered " + std::to_string(answer));
    owned_take(m.now(), next);
    const int node = target(m.key, armed ? arming : disarming);
    m.expect[node]++;
    if (!armed)
        due_from(m, node, m.expect[node] - 1, asked);
    if (stores(m.card))
        timeline_stored(model_[x], at);
    return true;
}

bool schedule_run::owner_clear(int x)
{
    net_model &m = model_[x];
    snapshot next = owned_of(m.now());
    next.alarmed = false;
    note("   " + name(x) + " clear on a " + card_text(m.card) + " card");
    const size_t at = timeline_push(model_[x], next, false);
    const int answer = zwscn_security_scene_set_alarm_state(&rec(x), ids_.away, 0);
    if (answer != ZWSCN_OK)
        return fail(checked::answers, name(x) + ": the owner's clear was answered " + std::to_string(answer));
    owned_take(m.now(), next);
    if (stores(m.card))
        timeline_stored(model_[x], at);
    return true;
}

bool schedule_run::bind_net(int x, bool unreachable)
{
    net_model &m = model_[x];
    const int bound = bind_rec(rec(x), dirs_[x].path, key_text(x, m.key), unreachable);
    if (bound != ZWSCN_OK)
        return fail(checked::answers, name(x) + ": the binding was answered " + std::to_string(bound));
    model_bound(model_[x], !unreachable, g_time);
    return true;
}

bool schedule_run::cache_set(int x, int mode)
{
    net_model &m = model_[x];
    m.cache = mode;
    {
        std::lock_guard<std::mutex> guard(rec(x).lock);
        rec(x).cache = mode;
    }
    if (mode == cache_none)
        return true;
    const int set = zwscn_cache_get_set(&rec(x), schedule_cache);
    if (set != ZWSCN_OK)
        return fail(checked::answers, name(x) + ": the cache reader was refused with " + std::to_string(set));
    cache_start(model_[x]);
    return true;
}

// A late answer is a report as any other, a start only by its stamp, and a
// stamp tells only the second: one of the second the events start in would
// be taken as news. Events start a second after the last report.
void schedule_run::late_cache_second(int x)
{
    if (model_[x].cache == cache_late)
        advance(1);
}

// The library asks the cache for the states of scenes it read (a new
// context id, a file read again) before it hands them over: `asks` of the
// door's and the thermometer's after their count stood at `before`.
bool schedule_run::cache_asks_awaited(int x, size_t before, size_t asks)
{
    if (model_[x].cache == cache_none || asks == 0)
        return true;
    if (eventually([&] { return state_asks_of(rec(x)) >= before + asks; }, bound_wait))
        return true;
    return fail(checked::scenes_arrive, name(x) + ": the cache was not asked for the states of the scenes read");
}

// The network's context id changes to its other key: its file takes what
// memory held, and the other key's scenes apply from now on, starting from
// their kept states or, newer, the cache's answers.
size_t schedule_run::context_change(int x)
{
    net_model &m = model_[x];
    const int next = 1 - m.key;
    late_cache_second(x);
    // A run of the old file that still waits runs if the Scene thread took it
    // before the new scenes came in, else it is dropped: either may be.
    for (auto &[node, want] : m.expect) {
        const size_t seen = calls_to(rec(x), static_cast<uint8_t>(node));
        if (node >= 20 && node < 60 && (node - 20) / 20 == m.key && want > seen) {
            m.maybe[node] += want - seen;
            want = seen;
            m.due.erase(node);
        }
    }
    // The left scenes' last write is the storage writer's, after the change:
    // on a healthy card the model counts it as on the card once the file
    // holds it (the next step may make the card refuse it).
    const int left = m.key;
    const size_t left_at = timeline_push(m, owned_of(m.now()), false);
    const std::string key = key_text(x, next);
    context_notify(rec(x), key);
    m.key = next;
    if (m.card == card_kind::healthy && key_file_holds(x, left, left_at, late_wait) &&
        m.tl_stored[left] < left_at)
        m.tl_stored[left] = left_at;
    m.heard_sure = false;
    // The old id's node ids name other devices under the new one: what the
    // library read of them is forgotten, and the new id's events start from
    // their kept states or the cache.
    m.taken_door = m.taken_temp = m.taken_lock = view{};
    const size_t asked = scenes_read_start(model_[x]);
    // Scenes read within a minute of a schedule: whether that minute's run of
    // the new file comes is left to the library.
    const auto minute = static_cast<int64_t>(g_time / 60);
    for (const int role : {morning, evening}) {
        const std::vector<int> hit = slots_hit(role == morning ? morning_slots : evening_slots, minute);
        if (!hit.empty())
            m.maybe[target(next, role)]++;
        for (const int slot : hit)
            m.now().fired_maybe[role * 1440 + slot] = minute;
    }
    return asked;
}

} // namespace scene_schedule
