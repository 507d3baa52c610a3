// The steps the seed picks from, as a table: a kind of step is a row with its
// weight, what it does, and what the model expects of it.
#include "tests/scene/schedule/run.h"

#include "scene/zwscn_state.h"
#include "scene/zwscn_store.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace scene_schedule {

const std::vector<step_kind> &step_kinds()
{
    using r = schedule_run;
    static const std::vector<step_kind> table = {
        {"door", 16, &r::step_door,
         "a change of the door runs the hall scene (and an armed alarm) once; a repeat runs nothing"},
        {"temperature", 6, &r::step_temp, "a change to warm runs the warm scene once; a repeat runs nothing"},
        {"intrusion", 5, &r::step_intrusion,
         "an armed alarm's first notification of a burst raises it and runs the siren"},
        {"switch", 2, &r::step_switch, "a report no event watches runs nothing"},
        {"time", 8, &r::step_time, "each schedule's minute crossed runs its scene once"},
        {"execute", 4, &r::step_execute, "an asked-for run runs once"},
        {"arm", 6, &r::step_arm, "the owner's arm or disarm takes effect and runs its scene, whatever the card"},
        {"clear", 3, &r::step_clear, "the owner's clear takes effect, whatever the card"},
        {"save away", 3, &r::step_save_away, "a save of the security scene is answered as the card allows and holds"},
        {"save scene", 2, &r::step_save_scene, "a save of a scene is answered as the card allows and holds"},
        {"card", 5, &r::step_card, "nothing; later writes meet the card"},
        {"restart", 5, &r::step_restart, "what was answered holds; events start from the kept state or the cache"},
        {"context", 4, &r::step_rekey,
         "the other file's scenes apply from the change, starting from their kept states or the cache"},
        {"read again", 2, &r::step_reread, "scenes out of reach at the binding are read at the next minute"},
        {"stuck card", 4, &r::step_stuck, "nothing an alarm or the owner needs waits for a stuck card"},
        {"busy", 3, &r::step_busy, "the alarm's scene is next after the run in progress"},
        {"flood", 1, &r::step_flood, "the alarm's scene is next after the run in progress, however full the queue"},
        {"power cut", 4, &r::step_power_cut, "a network started on what the cut left holds what was answered"},
        {"waiting rekey", 3, &r::step_waiting_rekey,
         "runs queued for the old file run as its scenes or not at all, never as the new file's of the same id"},
        {"context on a card", 2, &r::step_rekey_on_card,
         "on a slow, stuck or full card the new scenes come, the siren runs within its bound, and what was answered "
         "holds after the change away and back"},
        {"restart on a card", 1, &r::step_restart_on_card,
         "on a slow or full card what was answered holds across the restart (a full card's scenes from memory)"},
        {"read again on a card", 1, &r::step_reread_on_card,
         "scenes out of reach at the binding are read at the next minute on a slow or full card"},
        {"save events", 4, &r::step_save_events,
         "a saved new or changed event starts from the last reading, else the cache, never as a change; a repeat "
         "after it runs nothing"},
        {"reports at once", 3, &r::step_reports_at_once,
         "reports of different devices from several threads at once each do what they would alone"},
        {"report flood", 1, &r::step_report_flood,
         "reports no event watches fill the queue behind a long run; a change of the thermometer, the door or an "
         "intrusion after them is kept, and the alarm's scene is next after the run"},
        {"arm by a device", 5, &r::step_arm_by_device,
         "a keyfob's or keypad's fresh press arms, or disarms and clears the alarm, and runs its scene (a disarm's "
         "within half a second); a replayed or old press changes nothing"},
        {"third network", 1, &r::step_third_network,
         "a third network in A's folder under A's bound key is refused; under its own key it runs its own scenes, and "
         "A goes on as before"},
        {"waiting exit", 2, &r::step_waiting_exit,
         "the network ends while a run is under way and others wait: the exit waits for the run, the waiting ones "
         "are dropped, and none of them runs after the next binding"},
        {"clock forward", 2, &r::step_clock_forward,
         "a wall clock stepped forward runs the schedules of the minute it shows, none of those it skipped, and "
         "leaves the alarm's burst to the monotonic clock"},
        {"door lock", 3, &r::step_lock,
         "the door lock's unlocking disarms (its scene within half a second) and clears the alarm; a repeat, or "
         "locking, changes nothing"},
        {"clock back", 2, &r::step_clock_back,
         "a wall clock set back runs the schedules of the minute it shows unless they ran within three hours, "
         "replays nothing, and takes the reports after it in the order they come whatever their stamps"},
        {"tamper", 3, &r::step_tamper,
         "the door contact's tamper switch, tripped between two idle reports, runs the hall scene and an armed "
         "alarm once, and leaves the door's own state as it was"},
        {"key press", 3, &r::step_key_press,
         "a keypad key a scene watches runs it at each fresh press, and neither arms nor disarms; the same press "
         "handed on again, or one made long before it arrived, runs nothing"},
        {"damaged scene file", 2, &r::step_damaged_scenes,
         "a scene file that does not decode, met at a binding or at the next minute's read, is kept aside under the "
         "first free '.bad' name with its state file dropped, and the network has no scenes; the file put back as it "
         "was holds what was answered, its events starting from the cache or what devices report next"},
        {"foreign scene file", 1, &r::step_foreign_scenes,
         "the other key's scene file copied over the network's own while it is down is what the binding runs (a run "
         "asked for is of that file's scene, none of the own file's), its events starting from nothing; the own file "
         "put back holds what was answered, and its events where they stood"},
        {"replace waiting", 2, &r::step_replace_waiting,
         "a waiting run of a deleted scene is dropped, never run as the scene saved under its id; one of an edited "
         "scene runs as edited"},
    };
    return table;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

// The door opens or closes, or reports again what it is.
void schedule_run::step_door(int x)
{
    bool open = false;
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        open = devs_[x].door.empty() ? true : devs_[x].door.back().state == 0;
    }
    if (coin())
        open = !open; // a repeat
    door(x, open);
}

void schedule_run::step_temp(int x) { temp(x, coin()); }

void schedule_run::step_intrusion(int x) { intrusion(x, pick(3) == 0); }

// A switch that only an action targets reports: it changes no event.
void schedule_run::step_switch(int x)
{
    advance(1);
    const bool on = coin();
    note("   " + name(x) + " switch of the hall scene reports " + (on ? "on" : "off"));
    send(rec(x), target(model_[x].key, hall), 0x25, ZWSCN_REPORT_VALUE, value_report(g_time, on ? 0xFF : 0));
}

void schedule_run::step_time(int x)
{
    (void)x;
    static const uint64_t spans[] = {5, 30, 61, 300, 900, 1800, 2700};
    const uint64_t span = spans[pick(std::size(spans))];
    note("   " + std::to_string(span) + " s pass");
    advance(span);
}

void schedule_run::step_execute(int x)
{
    static const int runnable[] = {hall, warm, siren, morning, long_run};
    const int role = runnable[pick(std::size(runnable))];
    net_model &m = model_[x];
    note("   run " + std::string(role_names[role]));
    const int queued = zwscn_execute_scene(&rec(x), ids_.scene[role]);
    if (queued != ZWSCN_OK) {
        fail(checked::answers,
             name(x) + ": a requested run of " + role_names[role] + " was refused with " + std::to_string(queued));
        return;
    }
    m.expect[target(m.key, role)]++;
}

void schedule_run::step_arm(int x) { arm_change(x, !model_[x].now().armed, false); }

void schedule_run::step_clear(int x) { owner_clear(x); }

// The owner saves the security scene as it is, arming, disarming or keeping
// its arm state: only a save that changes the arm state is taken on a card
// that refuses writes.
void schedule_run::step_save_away(int x)
{
    net_model &m = model_[x];
    const bool keep = coin();
    if (!keep) {
        arm_change(x, !m.now().armed, true);
        return;
    }
    note("   save the security scene, keeping its arm state, on a " + std::string(card_text(m.card)) + " card");
    security_def def = away_of(m.key, ids_, ZWSCN_ARM_KEEP, ids_.away);
    uint32_t id = 0;
    const int answer = save_security(&rec(x), def, &id);
    const int want = refuses(m.card) ? ZWSCN_ERR_STORE : ZWSCN_OK;
    if (answer != want)
        fail(checked::answers, name(x) + ": a save of the security scene was answered " + std::to_string(answer) +
                                   ", expected " +
             std::to_string(want));
}

// The owner renames the hall scene, its event as it was: what the event saw
// stays.
void schedule_run::step_save_scene(int x)
{
    net_model &m = model_[x];
    snapshot next = owned_of(m.now());
    next.hall = "hall k" + std::to_string(m.key) + " " + std::to_string(trace_.size());
    note("   rename hall to '" + next.hall + "' on a " + card_text(m.card) + " card");
    const size_t at = timeline_push(model_[x], next, false);
    scene_def def = scene_now(m.now(), m.key, hall, next.hall);
    def.id = ids_.scene[hall];
    uint32_t id = 0;
    const int answer = save(&rec(x), def, &id);
    const int want = refuses(m.card) ? ZWSCN_ERR_STORE : ZWSCN_OK;
    if (answer != want) {
        fail(checked::answers, name(x) + ": a save of the hall scene was answered " + std::to_string(answer) +
                                   ", expected " +
             std::to_string(want));
        return;
    }
    if (answer == ZWSCN_OK) {
        owned_take(m.now(), next);
        if (stores(m.card))
            timeline_stored(model_[x], at);
    }
}

void schedule_run::step_card(int x)
{
    static const card_kind kinds[] = {card_kind::healthy, card_kind::healthy, card_kind::full, card_kind::read_only,
                                      card_kind::unsynced};
    const card_kind kind = kinds[pick(std::size(kinds))];
    note("   the card is " + std::string(card_text(kind)));
    card_set(x, kind);
}

// The network ends and starts again: an exit, a new binding of the bound
// network, or the library shut down and started. The devices may report
// meanwhile (the host library's cache takes it); then the cache reader may
// know the last report, an older one or none; and a live report may come at
// once.
void schedule_run::step_restart(int x) { restart(x, card_kind::healthy); }

// The same on a slow or a full card, right after the owner armed or
// disarmed: a slow card takes the exit's write; a full one cannot, and the
// scenes stay in memory for the next binding of their key. A shutdown on a
// full card is a power cut to them, left to that step.
void schedule_run::step_restart_on_card(int x)
{
    restart(x, coin() ? card_kind::slow : card_kind::full);
}

void schedule_run::restart(int x, card_kind kind)
{
    enum { by_exit, by_new_binding, by_shutdown };
    static const int hows[] = {by_exit, by_exit, by_new_binding, by_new_binding, by_shutdown};
    int how = hows[pick(std::size(hows))];
    if (kind == card_kind::full && how == by_shutdown)
        how = by_exit;
    const size_t down_reports = how == by_new_binding ? 0 : pick(3);
    std::vector<std::pair<bool, bool>> downs; // door?, state
    for (size_t i = 0; i < down_reports; i++)
        downs.emplace_back(coin(), coin());
    const uint64_t pause = 1 + pick(90);
    const int modes[2] = {cache_mode_pick(), cache_mode_pick()};
    const size_t live = pick(4); // 0 none, 1 door, 2 temperature, 3 intrusion
    const bool live_state = coin();
    // The device may report between the binding and the daemon's handing
    // over of its cache reader.
    const bool live_before_ask = live != 0 && coin();
    // While the network is down its state file may be damaged, or be the
    // other key's (a restore from the wrong backup). A full card keeps the
    // scenes in memory, where the file is not read.
    enum { intact, damaged, foreign };
    const int state_file = how == by_new_binding || kind == card_kind::full ? intact : static_cast<int>(pick(4) % 3);
    static const char *const how_texts[] = {"exit", "new binding", "shutdown"};
    static const char *const state_texts[] = {"", ", its state file damaged while down",
                                              ", the other key's state file in its place while down"};
    note(std::string("   ") + how_texts[how] + ", " + std::to_string(down_reports) + " reports while down, " +
         std::to_string(pause) + " s, " + cache_texts[modes[0]] +
         (how == by_shutdown ? std::string(" (the other: ") + cache_texts[modes[1]] + ")" : std::string()) +
         state_texts[state_file] + (live_before_ask ? ", a report before the cache ask" : ""));
    const std::vector<int> nets = how == by_shutdown ? std::vector<int>{x, 1 - x} : std::vector<int>{x};
    for (int y : nets) {
        card_set(y, card_kind::healthy);
        if (!settle(y))
            return;
    }
    on_exit heal{[&] { card_set(x, card_kind::healthy); }};
    if (kind != card_kind::healthy) {
        bad_card_set(x, {kind});
        if (!arm_change(x, !model_[x].now().armed, false) || !settle(x))
            return;
    }
    for (int y : nets)
        model_left(model_[y], stores(model_[y].card));
    if (how == by_exit)
        zwscn_exit_network(&rec(x));
    if (how == by_shutdown)
        zwscn_shutdown();
    if (how != by_new_binding)
        for (int y : nets)
            model_[y].bound = false;
    if (state_file != intact && state_file_spoil(x, state_file == foreign))
        states_lost(model_[x].now());
    for (const auto &d : downs)
        d.first ? door(x, d.second) : temp(x, d.second);
    advance(pause);
    if (how == by_shutdown && zwscn_init() != ZWSCN_OK) {
        fail(checked::answers, "the library did not start again");
        return;
    }
    const auto live_report = [&] {
        if (live == 1)
            door(x, live_state);
        if (live == 2)
            temp(x, live_state);
        if (live == 3)
            intrusion(x);
    };
    // The live report before the ask moves the clock a second on.
    if (live_before_ask)
        binding_second(x, 1);
    for (size_t i = 0; i < nets.size(); i++) {
        if (!bind_net(nets[i]))
            return;
        if (nets[i] == x && live_before_ask)
            live_report();
        if (!cache_set(nets[i], modes[i]))
            return;
    }
    if (!live_before_ask)
        live_report();
}

// Runs wait behind a run in progress (asked for, fired by the door or the
// alarm, or a schedule's) when the context id changes. The new file numbers
// its scenes as the old one did: a waiting run names the scene it was queued
// for, so it runs as that scene or is dropped, and never runs the new file's
// scene of its id.
void schedule_run::step_waiting_rekey(int x)
{
    net_model &m = model_[x];
    const bool asked = coin(), by_door = coin(), by_alarm = coin(), minute = coin();
    note(std::string("   a long run in progress; waiting:") + (asked ? " asked-for runs," : "") +
         (by_door ? " the door," : "") + (by_alarm ? " an intrusion," : "") + (minute ? " a schedule's minute," : "") +
         " then the context id changes");
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return;
    net_rec &r = rec(x);
    const int old_key = m.key;
    r.blocked = false;
    r.action_gate.close();
    r.block_node = target(old_key, long_run);
    scene_blocked_ = true;
    on_exit release{[&] {
        scene_blocked_ = false;
        r.block_node = -1;
        r.action_gate.open();
    }};
    if (zwscn_execute_scene(&r, ids_.scene[long_run]) != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": a requested run was refused");
        return;
    }
    m.expect[target(old_key, long_run)]++;
    if (!eventually([&] { return r.blocked.load(); }, queue_wait)) {
        fail(checked::queue_drains, name(x) + ": the long run did not start");
        return;
    }
    if (asked) {
        for (const int role : {hall, siren, warm})
            if (zwscn_execute_scene(&r, ids_.scene[role]) != ZWSCN_OK) {
                fail(checked::answers, name(x) + ": a requested run was refused");
                return;
            }
        for (const int role : {hall, siren, warm})
            m.expect[target(old_key, role)]++;
    }
    if (by_door)
        door(x, m.now().door.state != 1);
    if (by_alarm)
        intrusion(x);
    if (minute)
        if (const int64_t slot = next_slot(static_cast<int64_t>(g_time / 60), 40))
            advance_to(static_cast<uint64_t>(slot) * 60 + 1);
    // What waits may run or be dropped (context_change); the long run's own
    // later actions are under way, not waiting: they come.
    context_change(x);
    scene_blocked_ = false;
    r.block_node = -1;
    r.action_gate.open();
    const std::string want = m.now().hall;
    if (!eventually([&] { return scene_name(r, ids_.scene[hall]) == want; }, queue_wait))
        fail(checked::scenes_arrive, name(x) + ": the scenes of the new context id did not come");
}

// The network's context id changes to its other one: its scenes are those
// of that key's file from then on, and a report that comes right after the
// change is one of them.
void schedule_run::step_rekey(int x)
{
    net_model &m = model_[x];
    const int next = 1 - m.key;
    const size_t live = pick(3); // 0 none, 1 door, 2 intrusion
    const bool live_state = coin();
    note("   context id of key " + std::to_string(next));
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return;
    // The live report's second passes before the change (see rekey_and_wait).
    if (live != 0)
        door_second(x);
    const size_t before = state_asks_of(rec(x));
    const size_t asks = context_change(x);
    // The host library caches a report before it hands it on: a cache asked
    // after the live report below answers that report, and the state before
    // it is then unknowable. The live report waits for the new scenes' asks.
    if (live != 0 && !cache_asks_awaited(x, before, asks))
        return;
    if (live == 1)
        door(x, live_state, false);
    if (live == 2)
        intrusion(x, false, false);
    const std::string want = m.now().hall;
    if (!eventually([&] { return scene_name(rec(x), ids_.scene[hall]) == want; }, queue_wait))
        fail(checked::scenes_arrive, name(x) + ": the scenes of the new context id did not come");
}

// The network starts while its scene file cannot be opened: it has no
// scenes until the file is read again at the next minute. Meanwhile the
// devices may report, and the next minute may be one of a schedule.
void schedule_run::step_reread(int x) { reread(x, card_kind::healthy); }

// The same while the card is slow or full from the binding on: reading
// needs no write.
void schedule_run::step_reread_on_card(int x) { reread(x, coin() ? card_kind::slow : card_kind::full); }

void schedule_run::reread(int x, card_kind kind)
{
    net_model &m = model_[x];
    // After the binding the file may stay out of reach when a save tries it
    // again, or take its time to read at the minute (a card that answers
    // slowly): the network's writer waits, and the other network's alarm
    // does not.
    enum { at_once, fails_again, slowly } after = static_cast<decltype(after)>(pick(3));
    const bool aim = coin();
    const int mode = cache_mode_pick();
    const size_t meanwhile = pick(3);
    const bool repeat = coin();
    std::vector<std::pair<bool, bool>> reports;
    for (size_t i = 0; i < meanwhile; i++)
        reports.emplace_back(coin(), coin());
    static const char *const after_texts[] = {"", ", a save refused while it stays out of reach",
                                              ", read slowly while the other network's alarm goes on"};
    note(std::string("   unreadable at the start, read at ") + (aim ? "a schedule's minute" : "the next minute") +
         after_texts[after] + ", " + cache_texts[mode] + ", " + std::to_string(meanwhile) + " reports meanwhile" +
         (repeat ? ", the door repeats itself after" : ""));
    card_set(x, card_kind::healthy);
    if (!settle(x) || !settle(1 - x))
        return;
    model_left(model_[x], stores(m.card));
    zwscn_exit_network(&rec(x));
    m.bound = false;
    // Half a minute before a minute (a schedule's if asked and near).
    const auto minute = static_cast<int64_t>(g_time / 60);
    int64_t read_at = minute + 2;
    if (aim)
        if (const int64_t slot = next_slot(minute + 1, 40))
            read_at = slot;
    advance_to(static_cast<uint64_t>(read_at) * 60 - 30);
    const std::string key = key_text(x, m.key);
    const std::string path = dirs_[x].path + "/scenes_" + key + ".dat";
    std::optional<out_of_reach> hold;
    if (after == fails_again) {
        hold.emplace(dirs_[x].path, key);
        if (!hold->made()) {
            fail(checked::answers, name(x) + ": the scene file could not be put out of reach");
            return;
        }
        if (const int bound = bind_rec(rec(x), dirs_[x].path, key, false); bound != ZWSCN_OK) {
            fail(checked::answers, name(x) + ": the binding was answered " + std::to_string(bound));
            return;
        }
        model_bound(m, false, g_time);
    } else if (!bind_net(x, true)) {
        return;
    }
    if (zwscn_count_scenes(&rec(x)) != 0) {
        fail(checked::scenes_arrive, name(x) + ": the scene file was read though it was out of reach");
        return;
    }
    on_exit heal{[&] { card_set(x, card_kind::healthy); }};
    if (kind != card_kind::healthy)
        bad_card_set(x, {kind});
    if (!cache_set(x, mode))
        return;
    for (const auto &r : reports)
        r.first ? door(x, r.second) : temp(x, r.second);
    if (after == fails_again) {
        // A save tries the file again, and is refused while it stays out of
        // reach, so as not to write over its scenes.
        scene_def def = scene_now(m.now(), m.key, hall, m.now().hall + " unsaved");
        def.id = ids_.scene[hall];
        uint32_t id = 0;
        const int answer = save(&rec(x), def, &id);
        if (answer != ZWSCN_ERR_STORE || zwscn_count_scenes(&rec(x)) != 0) {
            fail(checked::answers, name(x) + ": a save while the scene file was out of reach was answered " +
                                       std::to_string(answer));
            return;
        }
        if (!hold->back()) {
            fail(checked::answers, name(x) + ": the scene file could not be put back");
            return;
        }
    }
    std::optional<held_file> slow;
    const std::vector<uint8_t> bytes = after == slowly ? file_bytes(path) : std::vector<uint8_t>{};
    if (after == slowly) {
        slow.emplace(path, bytes);
        if (!slow->made()) {
            fail(checked::answers, name(x) + ": the scene file could not be made slow");
            return;
        }
    }
    // The clock stays at the minute's first second until the scenes are in:
    // where their events start turns on the clock they are weighed against
    // (a kept state stamped before a set back), and the model weighs them
    // there.
    advance_to(static_cast<uint64_t>(read_at) * 60 + 1);
    if (after == slowly) {
        if (model_[1 - x].bound)
            intrusion(1 - x, false, false);
        std::this_thread::sleep_for(milliseconds(100 + pick(200)));
        if (!slow->hand_over()) {
            fail(checked::scenes_arrive, name(x) + ": the scene file was not read again at the next minute");
            return;
        }
    }
    if (!eventually([&] { return zwscn_count_scenes(&rec(x)) > 0; }, queue_wait)) {
        fail(checked::scenes_arrive, name(x) + ": the scenes were not read at the next minute");
        return;
    }
    advance_to(static_cast<uint64_t>(read_at) * 60 + 5);
    if (after == slowly) {
        // A write since stands; else the file is put back as it was read.
        slow.reset();
        if (!std::filesystem::exists(path))
            file_put(path, bytes);
    }
    // The door repeats what it is: the scenes read start where the reports
    // left them, so the repeat changes nothing.
    if (repeat)
        repeat_state(x, true);
}

bool schedule_run::state_file_spoil(int x, bool foreign)
{
    const int key = model_[x].key;
    const std::string path = dirs_[x].path + "/scenes_" + key_text(x, key) + ".state";
    const std::vector<uint8_t> damaged(48, 0x5A);
    if (!foreign) {
        file_put(path, damaged);
        return true;
    }
    const std::vector<uint8_t> other = file_bytes(dirs_[x].path + "/scenes_" + key_text(x, 1 - key) + ".state");
    if (other.empty())
        return false;
    // The other key's state file is left as it is until its states change:
    // one an earlier step put in its place may still be an old copy of this
    // key's, which the library takes as its own.
    const zwscn::scene_file_name own =
        zwscn::scene_file_name_of(file_bytes(dirs_[x].path + "/scenes_" + key_text(x, key) + ".dat"));
    zwscn::store scratch;
    if (zwscn::state_apply(other.data(), other.size(), own, false, &scratch) == zwscn::state_result::applied) {
        note("   (it names this key's scene file, an old copy of its own: damaged instead)");
        file_put(path, damaged);
        return true;
    }
    file_put(path, other);
    return true;
}

void schedule_run::repeat_state(int x, bool is_door)
{
    int state = -1;
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        const std::vector<dev_report> &list = is_door ? devs_[x].door : devs_[x].temp;
        if (!list.empty())
            state = list.back().state;
    }
    if (state >= 0)
        state_report(x, is_door, state == 1);
}

// The network's card gets stuck in the middle of a write. The owner's
// disarm, arm or clear takes effect and runs its scene, and an intrusion
// runs the siren, while it is stuck; the other network's alarm, requested
// runs, completions, cache asks and schedules go on as if nothing happened.
void schedule_run::step_stuck(int x)
{
    const int y = 1 - x;
    net_model &mx = model_[x];
    enum { disarm, disarm_by_save, clear_then_intrusion, intrusion_only, arm } change = arm;
    if (mx.now().armed) {
        static const decltype(change) when_armed[] = {disarm, disarm_by_save, clear_then_intrusion, intrusion_only};
        change = when_armed[pick(std::size(when_armed))];
        if (change == clear_then_intrusion && !mx.now().alarmed)
            change = intrusion_only;
    }
    const bool y_intrusion = coin();
    const bool y_schedule = coin();
    static const char *const change_texts[] = {"disarm", "disarm by a save", "clear, then an intrusion",
                                               "an intrusion", "arm"};
    note(std::string("   ") + change_texts[change] + " while the card is stuck; the other network " +
         (y_intrusion ? "with an intrusion, " : "") + "runs, completes, changes its context id" +
         (y_schedule ? ", reaches a schedule" : ""));
    for (int n : {x, y}) {
        card_set(n, card_kind::healthy);
        if (!settle(n))
            return;
    }
    card_set(x, card_kind::stuck);
    card_stuck_ = x;
    std::thread owner;
    std::atomic<int> answer{INT_MIN};
    size_t at = 0;
    on_exit release{[&] {
        card_stuck_ = -1;
        card_set(x, card_kind::healthy);
        if (owner.joinable())
            owner.join();
    }};
    key_model &fx = mx.now();
    if (change == arm || change == disarm || change == disarm_by_save) {
        const bool armed = change == arm;
        snapshot next = owned_of(fx);
        next.armed = armed;
        if (!armed)
            next.alarmed = false;
        at = timeline_push(model_[x], next, false);
        owned_take(fx, next);
        mx.expect[target(mx.key, armed ? arming : disarming)]++;
        net_rec *r = &rec(x);
        const uint32_t away = ids_.away;
        security_def def = away_of(mx.key, ids_, armed ? 1 : 0, away);
        const bool by_save = change == disarm_by_save;
        owner = std::thread([r, away, def, armed, by_save, &answer]() mutable {
            uint32_t id = 0;
            answer = by_save ? save_security(r, def, &id) : zwscn_security_scene_set_arm_state(r, away, armed ? 1 : 0);
        });
        if (!wait_runs(x, armed ? arming : disarming,
                       armed ? "the owner's arm ran its scene only once the card took it"
                             : "the owner's disarm ran its scene only once the card took it"))
            return;
        if (!eventually([&] { return security_read(rec(x), ids_.away).armed == armed; }, bound_wait)) {
            fail(checked::within_bound,
                 name(x) + ": memory took the owner's " + (armed ? "arm" : "disarm") + " only once the card did");
            return;
        }
    }
    if (change == clear_then_intrusion) {
        snapshot next = owned_of(fx);
        next.alarmed = false;
        at = timeline_push(model_[x], next, false);
        owned_take(fx, next);
        net_rec *r = &rec(x);
        const uint32_t away = ids_.away;
        owner = std::thread([r, away, &answer] { answer = zwscn_security_scene_set_alarm_state(r, away, 0); });
        if (!eventually([&] { return !security_read(rec(x), ids_.away).alarmed; }, bound_wait)) {
            fail(checked::within_bound, name(x) + ": memory took the owner's clear only once the card did");
            return;
        }
    }
    if (change == clear_then_intrusion || change == intrusion_only) {
        intrusion(x);
        if (!wait_runs(x, siren, "the siren waited for the card"))
            return;
    }
    net_model &my = model_[y];
    net_rec &ry = rec(y);
    if (y_intrusion) {
        intrusion(y);
        if (!wait_runs(y, siren, ("the siren waited for " + name(x) + "'s stuck card").c_str()))
            return;
    }
    my.expect[target(my.key, hall)]++;
    if (zwscn_execute_scene(&ry, ids_.scene[hall]) != ZWSCN_OK) {
        fail(checked::answers, name(y) + ": a requested run was refused");
        return;
    }
    if (!wait_runs(y, hall, ("a requested run waited for " + name(x) + "'s stuck card").c_str()))
        return;
    zwscn_cmpl_fn cmpl = nullptr;
    {
        std::lock_guard<std::mutex> guard(ry.lock);
        cmpl = ry.cmpl;
    }
    if (!cmpl) {
        fail(checked::driver, name(y) + ": no completion callback came with the action (the driver's fault)");
        return;
    }
    cmpl(&ry, target(my.key, hall), 0, 0x25, 0);
    if (!eventually([&] { return action_status(ry, ids_.scene[hall]) == ZWSCN_STS_DONE; }, bound_wait)) {
        fail(checked::within_bound, name(y) + ": a completion waited for " + name(x) + "'s stuck card");
        return;
    }
    // A new context id: its scenes are read and the cache is asked for their
    // events.
    const size_t asked = asks_of(ry);
    context_change(y);
    const std::string hall_now = my.now().hall;
    if (!eventually([&] { return scene_name(ry, ids_.scene[hall]) == hall_now; }, bound_wait)) {
        fail(checked::within_bound,
             name(y) + ": the scenes of a new context id waited for " + name(x) + "'s stuck card");
        return;
    }
    if (my.cache != cache_none && !eventually([&] { return asks_of(ry) > asked; }, bound_wait)) {
        fail(checked::within_bound, name(y) + ": a cache ask waited for " + name(x) + "'s stuck card");
        return;
    }
    if (y_schedule) {
        if (const int64_t slot = next_slot(static_cast<int64_t>(g_time / 60), 40)) {
            advance_to(static_cast<uint64_t>(slot) * 60 + 1);
            const int role = slot_at(morning_slots, slot) ? morning : evening;
            if (!wait_runs(y, role, ("a schedule waited for " + name(x) + "'s stuck card").c_str()))
                return;
        }
    }
    card_set(x, card_kind::healthy);
    if (owner.joinable())
        owner.join();
    if (change != intrusion_only && answer != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": the owner's change was answered " + std::to_string(answer.load()));
        return;
    }
    if (change != intrusion_only)
        timeline_stored(model_[x], at);
}

// A long run is in progress (its first action waits at a gate) while other
// work queues up behind it (requested runs of both networks, a schedule's
// minute, or, in a flood, runs until the queue is full); then an armed alarm
// event changes. Its scene is the next to run once the run in progress ends.
void schedule_run::busy(int x, bool flood_queue)
{
    const int y = 1 - x;
    net_model &mx = model_[x];
    const bool by_door = mx.now().door.state != 1 && coin();
    const bool minute = coin();
    // An intrusion just before, and time passing while the report waits: the
    // burst is measured between the reports' arrivals, not when the Scene
    // thread got to them.
    const bool intruded_before = coin();
    const uint64_t linger = coin() ? 100 + pick(300) : 0;
    note(std::string("   a long run in progress, ") +
         (flood_queue ? "the queue filled with runs" : minute ? "runs and a schedule queued" : "runs queued") +
         ", then " + (by_door ? "the door opens" : "an intrusion") +
         (intruded_before ? " (an intrusion just before the run)" : "") +
         (linger ? "; " + std::to_string(linger) + " s pass before the run ends" : std::string()));
    if (!mx.now().armed && !arm_change(x, true, false))
        return;
    if (intruded_before) {
        for (int n : {x, y})
            if (!settle(n))
                return;
        intrusion(x);
    }
    for (int n : {x, y})
        if (!settle(n))
            return;
    net_rec &rx = rec(x);
    rx.blocked = false;
    rx.action_gate.close();
    rx.block_node = target(mx.key, long_run);
    scene_blocked_ = true;
    on_exit release{[&] {
        scene_blocked_ = false;
        rx.block_node = -1;
        rx.action_gate.open();
    }};
    if (zwscn_execute_scene(&rx, ids_.scene[long_run]) != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": a requested run was refused");
        return;
    }
    mx.expect[target(mx.key, long_run)]++;
    if (!eventually([&] { return rx.blocked.load(); }, queue_wait)) {
        fail(checked::queue_drains, name(x) + ": the long run did not start");
        return;
    }
    if (flood_queue) {
        size_t accepted = 0;
        for (int i = 0; i < 600; i++) {
            const int queued = zwscn_execute_scene(&rx, ids_.scene[flood]);
            if (queued == ZWSCN_ERR_BUSY)
                break;
            if (queued != ZWSCN_OK) {
                fail(checked::answers, name(x) + ": a requested run was refused with " + std::to_string(queued));
                return;
            }
            accepted++;
        }
        note("   " + std::to_string(accepted) + " runs queued");
        mx.expect[target(mx.key, flood)] += accepted;
    } else {
        if (zwscn_execute_scene(&rx, ids_.scene[hall]) != ZWSCN_OK ||
            zwscn_execute_scene(&rec(y), ids_.scene[warm]) != ZWSCN_OK) {
            fail(checked::answers, "a requested run was refused");
            return;
        }
        mx.expect[target(mx.key, hall)]++;
        model_[y].expect[target(model_[y].key, warm)]++;
        if (minute)
            if (const int64_t slot = next_slot(static_cast<int64_t>(g_time / 60), 40))
                advance_to(static_cast<uint64_t>(slot) * 60 + 1);
    }
    const size_t sirens = mx.expect[target(mx.key, siren)];
    by_door ? door(x, true) : intrusion(x);
    const bool raised = mx.expect[target(mx.key, siren)] > sirens;
    if (linger)
        advance(linger);
    scene_blocked_ = false;
    rx.block_node = -1;
    rx.action_gate.open();
    // The alarm's scene is due once the run under way has ended.
    if (raised && mx.due.count(target(mx.key, siren)))
        for (auto &e : mx.due[target(mx.key, siren)])
            e.second = std::chrono::steady_clock::now();
    if (!settle(x) || !settle(y) || !raised)
        return;
    // The siren's action comes right after the last action of the run that
    // was in progress.
    std::vector<seen_call> all = calls_of(rec(0));
    const std::vector<seen_call> of_1 = calls_of(rec(1));
    all.insert(all.end(), of_1.begin(), of_1.end());
    const std::string found =
        siren_follows_run_in_progress(all, calls_of(rx), target(mx.key, siren), target(mx.key, long_run));
    if (!found.empty())
        fail(checked::siren_next, name(x) + ": " + found);
}

// The power is cut at some write step while the owner changes things and
// devices report. A network started on the folder as the cut left it holds
// every change that was answered before the cut, and starts its events from
// states of its own scene file or the cache, never from another file's.
void schedule_run::step_power_cut(int x)
{
    net_model &m = model_[x];
    const int at = 1 + static_cast<int>(pick(12));
    const size_t count = 1 + pick(3);
    std::vector<size_t> subs;
    for (size_t i = 0; i < count; i++)
        subs.push_back(pick(7));
    const int mode = coin() ? cache_knows : cache_empty;
    note("   the power fails at write step " + std::to_string(at) + "; after it " + cache_texts[mode]);
    card_set(x, card_kind::healthy);
    if (!settle(x) || !card_holds_stored(x))
        return;
    temp_dir copy;
    card &c = rec(x).store;
    {
        std::lock_guard<std::mutex> guard(g_cards_lock);
        c.kind = card_kind::cut;
        c.cut_at = at;
        c.steps = 0;
        c.cut_done = false;
        c.cut_copy = copy.path;
        c.tl_len = &rec(x).tl_len[m.key];
        c.tl_stored = &rec(x).tl_stored[m.key];
    }
    m.card = card_kind::cut;
    for (const size_t sub : subs) {
        switch (sub) {
        case 0: arm_change(x, !m.now().armed, false); break;
        case 1: owner_clear(x); break;
        case 2: arm_change(x, !m.now().armed, true); break;
        case 3: step_save_scene(x); break;
        case 4: step_door(x); break;
        case 5: intrusion(x); break;
        // The change away gives the scenes it replaced their last write, which
        // the cut may meet; the change back takes them from memory.
        case 6: rekey_and_wait(x, 0) && rekey_and_wait(x, 0); break;
        }
        if (!settle(x))
            return;
    }
    // The storage writer may still be at a write the changes made: it gets
    // until its steps have been quiet a while.
    int last_steps = -1;
    auto quiet_since = std::chrono::steady_clock::now();
    eventually(
        [&] {
            std::lock_guard<std::mutex> guard(g_cards_lock);
            if (c.steps != last_steps) {
                last_steps = c.steps;
                quiet_since = std::chrono::steady_clock::now();
            }
            return c.cut_done || std::chrono::steady_clock::now() - quiet_since > milliseconds(50);
        },
        milliseconds(500));
    bool cut = false;
    {
        std::lock_guard<std::mutex> guard(g_cards_lock);
        cut = c.cut_done;
        c.kind = card_kind::healthy;
    }
    m.card = card_kind::healthy;
    note(std::string("   ") + (cut ? "the power was cut" : "no write came to the step"));
    if (cut)
        revive(x, c, mode);
    else
        advance(1);
}

// Whether the file of `key` holds a state of its timeline from `from` on,
// within `wait`.
bool schedule_run::key_file_holds(int x, int key, size_t from, milliseconds wait)
{
    const net_model &m = model_[x];
    const std::vector<snapshot> &tl = m.keys[key].timeline;
    const std::string path = dirs_[x].path + "/scenes_" + key_text(x, key) + ".dat";
    const auto holds = [&] {
        const std::vector<uint8_t> bytes = file_bytes(path);
        zwscn::store data;
        std::string why;
        if (bytes.empty() || zwscn::store_decode(bytes.data(), bytes.size(), &data, &why) != 0)
            return false;
        snapshot disk;
        for (const zwscn::security_scene &ss : data.security_scenes)
            if (ss.id == ids_.away) {
                disk.armed = ss.is_armed != 0;
                disk.alarmed = ss.is_alarmed != 0;
            }
        for (const zwscn::scene &sc : data.scenes)
            if (sc.id == ids_.scene[hall])
                disk.hall = sc.name;
        for (size_t i = from; i < m.tl_len[key] && i < tl.size(); i++)
            if (tl[i].armed == disk.armed && tl[i].alarmed == disk.alarmed && tl[i].hall == disk.hall)
                return true;
        return false;
    };
    return eventually(holds, wait);
}

// What the model counts as surely on the card is there before the power can
// fail: a write the storage writer owes (a state taken while a slow write
// was still on the card) comes within the bound.
bool schedule_run::card_holds_stored(int x)
{
    const net_model &m = model_[x];
    for (int key = 0; key < 2; key++)
        if (!m.keys[key].timeline.empty() && !key_file_holds(x, key, m.tl_stored[key], queue_wait))
            return fail(checked::power_cut_keeps,
                        name(x) + ": the file of key " + std::to_string(key) + " lacks a state the card surely took");
    return true;
}

void schedule_run::revive(int x, card &c, int mode)
{
    net_model &m = model_[x];
    const key_model &f = m.now();
    std::set<bool> armed, alarmed;
    std::set<std::string> halls;
    for (size_t i = c.cut_stored; i < c.cut_len && i < f.timeline.size(); i++) {
        armed.insert(f.timeline[i].armed);
        alarmed.insert(f.timeline[i].alarmed);
        halls.insert(f.timeline[i].hall);
    }
    net_rec back;
    back.name = name(x) + " after the power cut";
    back.dev = &devs_[x];
    back.cache = mode;
    if (bind_rec(back, c.cut_copy, key_text(x, m.key)) != ZWSCN_OK) {
        fail(checked::answers, back.name + ": the binding failed");
        return;
    }
    on_exit unbind{[&] { zwscn_exit_network(&back); }};
    if (mode == cache_knows && zwscn_cache_get_set(&back, schedule_cache) != ZWSCN_OK) {
        fail(checked::answers, back.name + ": the cache reader was refused");
        return;
    }
    const auto through = [&] {
        const size_t marks = calls_to(back, marker_node);
        return zwscn_execute_scene(&back, ids_.marker) == ZWSCN_OK &&
               eventually([&] { return calls_to(back, marker_node) > marks; }, queue_wait);
    };
    if (!through()) {
        fail(checked::queue_drains, back.name + ": a requested run did not come");
        return;
    }
    const security_seen s = security_read(back, ids_.away);
    const std::string hall_name = scene_name(back, ids_.scene[hall]);
    const auto list = [](const auto &set) {
        std::ostringstream out;
        for (const auto &v : set)
            out << " '" << v << "'";
        return out.str();
    };
    if (!s.read || !armed.count(s.armed) || !alarmed.count(s.alarmed) || !halls.count(hall_name)) {
        fail(checked::power_cut_keeps, back.name + ": it holds armed " + std::to_string(s.armed) + ", alarm " +
                                            std::to_string(s.alarmed) +
             ", hall '" + hall_name + "'; answered before the cut: armed" + list(armed) + ", alarm" + list(alarmed) +
             ", hall" + list(halls));
        return;
    }
    // The door opens: against the cache's last report, or, without it,
    // against a state its own file kept (an open door it never saw cannot be
    // one).
    int latest = -1;
    // After the wall clock was set back a report made before it can be
    // stamped later than the device's last one: a kept state of that stamp
    // then stands against the cache's answer, as stamps are all either
    // tells of their order.
    bool misordered = false;
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        const std::vector<dev_report> &door = devs_[x].door;
        if (!door.empty())
            latest = door.back().state;
        for (size_t i = 0; i + 1 < door.size(); i++)
            misordered = misordered || door[i].stamp >= door.back().stamp;
    }
    // A hall scene whose door event a save took away or started anew may
    // stand apart from the alarm's in the file the cut left: the door's
    // opening then tells nothing of whose state the events started from.
    if (!f.hall_watches || f.hall_restarted)
        return;
    advance(1);
    send(back, door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_time, true));
    if (!through()) {
        fail(checked::queue_drains, back.name + ": a requested run did not come");
        return;
    }
    const size_t halls_ran = calls_to(back, target(m.key, hall));
    const size_t sirens = calls_to(back, target(m.key, siren));
    const bool known = mode == cache_knows && latest != -1 && !misordered;
    const bool must = known ? latest != 1 : !f.door_seen[1] && !misordered;
    const bool may = known ? must : true;
    if (halls_ran < (must ? 1u : 0u) || halls_ran > (may ? 1u : 0u) || sirens != (halls_ran && s.armed ? 1u : 0u))
        fail(checked::power_cut_starts, back.name + ": the door's opening ran the hall scene " +
                                            std::to_string(halls_ran) + " and the siren " +
             std::to_string(sirens) + " times; " +
             (known ? std::string("the cache knew the door ") + (latest ? "open" : "closed")
                    : std::string("its file never saw the door ") + (f.door_seen[1] ? "closed only" : "open")));
}


// ---------------------------------------------------------------------------
// Cards, context changes and saves that meet a run or each other
// ---------------------------------------------------------------------------

card_kind schedule_run::bad_card_set(int x, const std::vector<card_kind> &kinds)
{
    const card_kind kind = kinds[pick(kinds.size())];
    if (kind == card_kind::slow) {
        // Mostly at the fast end: a slow card costs the suite its time.
        static const int slow_ms[] = {200, 200, 300, 700};
        rec(x).store.slow_ms = slow_ms[pick(std::size(slow_ms))];
        note("   the card is slow: " + std::to_string(rec(x).store.slow_ms.load()) + " ms per write step");
    } else {
        note("   the card is " + std::string(card_text(kind)));
    }
    card_set(x, kind);
    return kind;
}

bool schedule_run::rekey_and_wait(int x, size_t live)
{
    net_model &m = model_[x];
    // The live report's second passes before the change: between the change
    // and the Scene thread's take of its scenes the clock stays, as where
    // they start turns on the clock their kept states are weighed against.
    // A door report of the same second and state as one before would be
    // that report again to the library, which then takes the cache's answer
    // of it as the live one's.
    if (live != 0)
        door_second(x);
    note("   context id of key " + std::to_string(1 - m.key));
    const size_t before = state_asks_of(rec(x));
    const size_t asks = context_change(x);
    if (live != 0 && !cache_asks_awaited(x, before, asks))
        return false;
    if (live == 1)
        door(x, coin(), false);
    if (live == 2)
        intrusion(x, false, false);
    const std::string want = m.now().hall;
    if (eventually([&] { return scene_name(rec(x), ids_.scene[hall]) == want; }, bound_wait))
        return true;
    return fail(checked::scenes_arrive, name(x) + ": the scenes of the new context id did not come on a " +
                                            card_text(m.card) + " card");
}

// The context id changes while the card is slow, stuck or full, right after
// the owner armed, disarmed or cleared, or the alarm went off (on a stuck
// card only the alarm: the owner's answer waits for the card), and perhaps
// changes back while the left scenes' last write is still on the card. The
// checks run while the card is still bad: what was answered holds on both
// sides, and the siren ran within its bound.
void schedule_run::step_rekey_on_card(int x)
{
    net_model &m = model_[x];
    enum { nothing, arm_toggle, clear, alarm } before = static_cast<decltype(before)>(pick(4));
    const bool back = coin();
    const bool between = back && coin();
    const size_t live = pick(3);
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return;
    on_exit heal{[&] {
        card_stuck_ = -1;
        card_set(x, card_kind::healthy);
    }};
    const card_kind kind = bad_card_set(x, {card_kind::slow, card_kind::stuck, card_kind::full});
    if (kind == card_kind::stuck) {
        card_stuck_ = x;
        if (before == arm_toggle || before == clear)
            before = alarm;
    }
    static const char *const before_texts[] = {"nothing", "an arm or disarm", "a clear", "an intrusion"};
    note(std::string("   before the change: ") + before_texts[before] + (back ? "; then back" : "") +
         (between ? " after a door report" : ""));
    bool done = true;
    if (before == arm_toggle)
        done = arm_change(x, !m.now().armed, false);
    if (before == clear)
        done = owner_clear(x);
    if (before == alarm)
        intrusion(x);
    // The door's report between the two changes is the first live one after
    // the first: it comes once the cache was asked.
    if (!done || !rekey_and_wait(x, between ? 1 : back ? 0 : live))
        return;
    if (back && !rekey_and_wait(x, live))
        return;
    settle(x);
}

// The owner saves a scene with an event added, taken away or changed: the
// hall scene's door event, or the warm scene's bound. A report may be
// queued just before the save (where the event starts), and the device may
// repeat its state right after it (no change).
void schedule_run::step_save_events(int x)
{
    net_model &m = model_[x];
    key_model &f = m.now();
    const bool of_door = coin();
    const bool report_before = coin(), repeat_after = coin();
    key_model next = f;
    if (of_door)
        next.hall_watches = !f.hall_watches;
    else
        next.warm_from = f.warm_from == warm_low ? warm_low_edited : warm_low;
    note(std::string("   save ") +
         (of_door ? next.hall_watches ? "the hall scene with its door event back" : "the hall scene without its event"
                  : "the warm scene with its bound at " + std::to_string(next.warm_from)) +
         " on a " + card_text(m.card) + " card" + (report_before ? ", a report just before" : "") +
         (repeat_after ? ", a repeat after" : ""));
    const int role = of_door ? hall : warm;
    if (report_before) {
        // A report that still waits in the stream when memory takes the save
        // meets the saved event, where it is the start: whether the event it
        // changes runs its scene turns on the Scene thread's pace.
        const int node = target(m.key, role);
        const size_t before = m.expect[node];
        of_door ? door(x, coin()) : temp(x, coin());
        m.maybe[node] += m.expect[node] - before;
        m.expect[node] = before;
    }
    late_cache_second(x);
    scene_def def = scene_now(next, m.key, role, of_door ? f.hall : scene_of(m.key, warm).name);
    def.id = ids_.scene[role];
    uint32_t id = 0;
    const int answer = save(&rec(x), def, &id);
    const int want = refuses(m.card) ? ZWSCN_ERR_STORE : ZWSCN_OK;
    if (answer != want) {
        fail(checked::answers, name(x) + ": the save was answered " + std::to_string(answer) + ", expected " +
                                   std::to_string(want));
        return;
    }
    if (answer == ZWSCN_OK) {
        f.hall_watches = next.hall_watches;
        f.warm_from = next.warm_from;
        if (!of_door || f.hall_watches)
            event_saved(m, of_door);
    }
    if (repeat_after)
        repeat_state(x, of_door);
}

bool schedule_run::long_run_hold(int x)
{
    net_model &m = model_[x];
    net_rec &r = rec(x);
    r.blocked = false;
    r.action_gate.close();
    r.block_node = target(m.key, long_run);
    scene_blocked_ = true;
    if (zwscn_execute_scene(&r, ids_.scene[long_run]) != ZWSCN_OK)
        return fail(checked::answers, name(x) + ": a requested run was refused");
    m.expect[target(m.key, long_run)]++;
    if (!eventually([&] { return r.blocked.load(); }, queue_wait))
        return fail(checked::queue_drains, name(x) + ": the long run did not start");
    return true;
}

void schedule_run::long_run_release(int x)
{
    scene_blocked_ = false;
    rec(x).block_node = -1;
    rec(x).action_gate.open();
}

bool schedule_run::hall_restore(int x)
{
    net_model &m = model_[x];
    key_model &f = m.now();
    f.hall_watches = true;
    late_cache_second(x);
    scene_def def = scene_now(f, m.key, hall, f.hall);
    def.id = ids_.scene[hall];
    uint32_t id = 0;
    const int answer = save(&rec(x), def, &id);
    if (answer != ZWSCN_OK)
        return fail(checked::answers, name(x) + ": the hall scene's save was answered " + std::to_string(answer));
    event_saved(m, true);
    return true;
}

// Runs of the hall scene wait behind a long run while the owner deletes it
// and saves another scene under its id (of the same name, acting on the
// spare target, without events), or only edits it that way. The runs of a
// deleted scene are dropped, never run as the new one; those of an edited
// scene run as edited. The door may report meanwhile, and the hall scene
// may get its own back before the runs are taken.
void schedule_run::step_replace_waiting(int x)
{
    net_model &m = model_[x];
    const bool by_delete = coin();
    const bool restore_waiting = by_delete && coin();
    const bool by_door = coin();
    const size_t runs = 1 + pick(2);
    note(std::string("   ") + std::to_string(runs) + " runs of the hall scene wait; it is " +
         (by_delete ? "deleted and another saved under its id" : "edited to act on the spare target") +
         (by_door ? "; the door reports" : "") +
         (restore_waiting ? "; the hall scene saved again while they wait" : ""));
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return;
    on_exit release{[&] { long_run_release(x); }};
    if (!long_run_hold(x))
        return;
    net_rec &r = rec(x);
    for (size_t i = 0; i < runs; i++)
        if (zwscn_execute_scene(&r, ids_.scene[hall]) != ZWSCN_OK) {
            fail(checked::answers, name(x) + ": a requested run was refused");
            return;
        }
    if (by_delete && zwscn_del_scene(&r, ids_.scene[hall]) != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": the hall scene's delete was refused");
        return;
    }
    key_model &f = m.now();
    scene_def other;
    other.name = f.hall;
    other.id = ids_.scene[hall];
    other.actions.push_back(action(target(m.key, spare), 0, 0x25, {0xFF}));
    uint32_t id = 0;
    if (save(&r, other, &id) != ZWSCN_OK || id != ids_.scene[hall]) {
        fail(checked::answers, name(x) + ": the scene under the hall's id could not be saved");
        return;
    }
    f.hall_watches = false;
    if (!by_delete)
        m.expect[target(m.key, spare)] += runs;
    if (by_door)
        door(x, f.door.state != 1);
    if (restore_waiting && !hall_restore(x))
        return;
    long_run_release(x);
    // The alarm's scene is due once the run under way has ended.
    if (m.due.count(target(m.key, siren)))
        for (auto &e : m.due[target(m.key, siren)])
            e.second = std::chrono::steady_clock::now();
    if (settle(x) && !restore_waiting)
        hall_restore(x);
}


// Devices of both networks report in the same second from threads of their
// own (the host library's, one per node), in whatever order they get to the
// hooks. Each device reports once, so that the order between them decides
// nothing: the door and an intrusion raise one alarm between them, and each
// state's change runs its scene once.
void schedule_run::step_reports_at_once(int x)
{
    enum { door_kind, temp_kind, intrusion_kind, kinds };
    struct sent {
        int net, kind;
        bool on;
        std::vector<uint8_t> bytes;
    };
    std::vector<sent> all;
    for (int n : {x, 1 - x})
        for (int kind = 0; kind < kinds; kind++)
            if (coin())
                all.push_back({n, kind, coin(), {}});
    advance(1);
    const uint64_t t = g_time;
    std::string text = "   at " + std::to_string(t) + ":";
    for (sent &s : all) {
        net_model &m = model_[s.net];
        if (s.kind == intrusion_kind) {
            s.bytes = intrusion_report(t, ++m.intrusions);
            text += " " + name(s.net) + " intrusion,";
            continue;
        }
        const bool is_door = s.kind == door_kind;
        s.bytes = is_door ? door_report(t, s.on) : sensor_report(t, 1, s.on ? 260 : 200);
        std::lock_guard<std::mutex> guard(devs_[s.net].lock);
        (is_door ? devs_[s.net].door : devs_[s.net].temp).push_back({t, s.on ? 1 : 0, s.bytes});
        text += " " + name(s.net) + (is_door ? s.on ? " door open," : " door closed," : s.on ? " warm," : " cool,");
    }
    note(text);
    const auto at = std::chrono::steady_clock::now();
    std::map<int, size_t> sirens;
    for (int n : {0, 1})
        sirens[n] = model_[n].expect[target(model_[n].key, siren)];
    // The cache's late answers come first, whichever thread sends first.
    for (int n : {0, 1})
        late_answers_wait(rec(n));
    {
        std::vector<std::thread> threads;
        for (const sent &s : all)
            threads.emplace_back([this, &s] {
                static const uint8_t nodes[] = {door_node, temp_node, intruder_node};
                static const uint16_t classes[] = {0x30, 0x31, 0x71};
                static const int report_kinds[] = {ZWSCN_REPORT_VALUE, ZWSCN_REPORT_SENSOR, ZWSCN_REPORT_SENSOR};
                send(rec(s.net), nodes[s.kind], classes[s.kind], report_kinds[s.kind], s.bytes);
            });
        for (std::thread &th : threads)
            th.join();
    }
    for (const sent &s : all) {
        net_model &m = model_[s.net];
        if (s.kind == intrusion_kind) {
            if (m.readable)
                alarm_event(m, mono_time());
            continue;
        }
        const bool is_door = s.kind == door_kind;
        (is_door ? m.taken_door : m.taken_temp) = {s.on ? 1 : 0, t};
        state_taken(m, is_door, s.on, t);
    }
    for (int n : {0, 1})
        due_from(model_[n], target(model_[n].key, siren), sirens[n], at);
}


// Behind a long run, a switch no event watches reports on and off until
// the queue is past full (the host library does not wait: what finds no room
// is dropped); then the thermometer, the door and an intrusion report. Their
// reports make room for themselves, and do what they would in an idle queue.
void schedule_run::step_report_flood(int x)
{
    net_model &m = model_[x];
    const bool warm_now = coin(), open_now = coin(), intruded = coin();
    note(std::string("   a long run in progress, switch reports past the queue's bound, then ") +
         (warm_now ? "warm, " : "cool, ") + (open_now ? "the door open" : "the door closed") +
         (intruded ? ", an intrusion" : ""));
    card_set(x, card_kind::healthy);
    if (!settle(x) || !settle(1 - x))
        return;
    on_exit release{[&] { long_run_release(x); }};
    if (!long_run_hold(x))
        return;
    const uint8_t switch_node = target(m.key, hall);
    for (int i = 0; i < 400; i++)
        send(rec(x), switch_node, 0x25, ZWSCN_REPORT_VALUE, value_report(g_time, i % 2 ? 0xFF : 0));
    temp(x, warm_now);
    door(x, open_now);
    if (intruded)
        intrusion(x);
    long_run_release(x);
    // The alarm's scene is due once the run under way has ended.
    if (m.due.count(target(m.key, siren)))
        for (auto &e : m.due[target(m.key, siren)])
            e.second = std::chrono::steady_clock::now();
}


// A keyfob (Basic Set) or a keypad (Central Scene) arms or disarms: mostly
// the change, sometimes the state it is in already; a disarm of a raised
// alarm clears it. Then the host library may hand the same press on again
// (its stamp and bytes), or a press of the other kind may arrive long after
// it was made (stamped past what counts as just now): neither changes
// anything.
void schedule_run::step_arm_by_device(int x)
{
    net_model &m = model_[x];
    const bool keypad = coin();
    bool arm = !m.now().armed;
    if (pick(4) == 0)
        arm = !arm;
    enum { nothing, replayed, old_press } after = static_cast<decltype(after)>(pick(3));
    static const char *const after_texts[] = {"", ", then the same press again", ", then an old press of the other"};
    const uint64_t t = press_second(x);
    note(std::string("   ") + name(x) + (keypad ? " keypad " : " keyfob ") + (arm ? "arms" : "disarms") + " at " +
         std::to_string(t) + after_texts[after]);
    const uint8_t node = keypad ? keypad_node : keyfob_node;
    const uint16_t cls = keypad ? 0x5B : 0x20;
    const int kind = keypad ? ZWSCN_REPORT_VALUE : ZWSCN_REPORT_SET;
    const auto press = [&](uint64_t stamp, bool arms) {
        return keypad ? keypad_press(stamp, arms) : keyfob_press(stamp, arms);
    };
    const int scene_node = target(m.key, arm ? arming : disarming);
    const size_t before = m.expect[scene_node];
    const auto at = std::chrono::steady_clock::now();
    const std::vector<uint8_t> bytes = press(t, arm);
    send(rec(x), node, cls, kind, bytes);
    device_arm(m, arm);
    if (!arm)
        due_from(m, scene_node, before, at);
    if (after == replayed)
        send(rec(x), node, cls, kind, bytes);
    if (after == old_press)
        send(rec(x), node, cls, kind, press(t - 600, !arm));
}


// A third network comes up in A's folder, on A's card. Under the key A holds
// it is refused (one file, one network); under its own key it saves its
// scene, its door reports and its scene runs, and it goes again. A's scenes,
// files and runs are as if it had never come.
void schedule_run::step_third_network(int x)
{
    (void)x;
    const bool opens = !third_door_open_;
    note(std::string("   C binds in A's folder under A's key, then under its own; its door ") +
         (opens ? "opens" : "closes"));
    card_set(0, card_kind::healthy);
    if (!settle(0))
        return;
    device dev;
    net_rec c;
    c.name = "C";
    c.dev = &dev;
    const int refused = bind_rec(c, dirs_[0].path, key_text(0, model_[0].key));
    if (refused != ZWSCN_ERR_ARGS) {
        if (refused == ZWSCN_OK)
            zwscn_exit_network(&c);
        fail(checked::answers, "C: a binding of the key A holds was answered " + std::to_string(refused));
        return;
    }
    if (bind_rec(c, dirs_[0].path, key_text(2, 0)) != ZWSCN_OK) {
        fail(checked::answers, "C: the binding under its own key was refused");
        return;
    }
    on_exit unbind{[&] { zwscn_exit_network(&c); }};
    constexpr uint8_t c_light = 70;
    scene_def def;
    def.name = "C hall";
    def.id = 1;
    def.actions.push_back(action(c_light, 0, 0x25, {0xFF}));
    def.events.push_back(door_event(door_node));
    uint32_t id = 0;
    if (save(&c, def, &id) != ZWSCN_OK) {
        fail(checked::answers, "C: its scene could not be saved");
        return;
    }
    advance(1);
    send(c, door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_time, opens));
    third_door_open_ = opens;
    scene_def mark;
    mark.name = "C marker";
    mark.id = 2;
    mark.actions.push_back(action(marker_node, 0, 0x20, {0x11}));
    if (save(&c, mark, &id) != ZWSCN_OK || zwscn_execute_scene(&c, 2) != ZWSCN_OK ||
        !eventually([&] { return calls_to(c, marker_node) > 0; }, queue_wait)) {
        fail(checked::queue_drains, "C: its marker did not run");
        return;
    }
    // A run the report fired may come after the marker's.
    const size_t want = opens ? 1 : 0;
    eventually([&] { return calls_to(c, c_light) >= want; }, late_wait);
    if (calls_to(c, c_light) != want)
        fail(checked::answers, "C: its door " + std::string(opens ? "opening" : "closing") + " ran its scene " +
                                   std::to_string(calls_to(c, c_light)) + " times");
}


// The network ends while a long run is under way and asked-for runs (and
// perhaps a schedule's) wait behind it, then starts again. The exit waits
// for the run under way; what waited is dropped with the binding, and none
// of it runs later, under the new binding.
void schedule_run::step_waiting_exit(int x)
{
    net_model &m = model_[x];
    const int mode = cache_mode_pick();
    const uint64_t pause = 1 + pick(30);
    note("   a long run in progress, runs waiting; the network ends, and starts again after " + std::to_string(pause) +
         " s; " + cache_texts[mode]);
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return;
    on_exit release{[&] { long_run_release(x); }};
    if (!long_run_hold(x))
        return;
    net_rec &r = rec(x);
    for (const int role : {hall, warm, siren})
        if (zwscn_execute_scene(&r, ids_.scene[role]) != ZWSCN_OK) {
            fail(checked::answers, name(x) + ": a requested run was refused");
            return;
        }
    model_left(m, true);
    std::thread exiting([&r] { zwscn_exit_network(&r); });
    zwscn_network_view_t view;
    const bool unbound =
        eventually([&] { return zwscn_network_view_get(&r, &view) && !view.bound; }, bound_wait);
    long_run_release(x);
    exiting.join();
    m.bound = false;
    if (!unbound) {
        fail(checked::queue_drains, name(x) + ": the exit did not unbind the network while its run was under way");
        return;
    }
    advance(pause);
    if (bind_net(x))
        cache_set(x, mode);
}


// The wall clock is stepped forward (a time server answered at last): the
// monotonic clock stays. Now and then the step lands on a schedule's minute.
void schedule_run::step_clock_forward(int x)
{
    (void)x;
    static const uint64_t spans[] = {45, 600, 3600, 5400};
    uint64_t span = spans[pick(std::size(spans))];
    if (coin())
        if (const int64_t slot = next_slot(static_cast<int64_t>((g_time + span) / 60), 120))
            span = static_cast<uint64_t>(slot) * 60 + 1 - g_time;
    note("   the wall clock steps " + std::to_string(span) + " s forward");
    const auto minute = static_cast<int64_t>((g_time + span) / 60);
    for (net_model &m : model_)
        minute_stepped(m, minute);
    clock_step(span);
    schedules_awaited(minute);
}


// The door lock reports: mostly a change, sometimes what it is already. Its
// unlocking is a state the security scene's disarm list watches: it disarms
// and clears the alarm once, when it comes about.
void schedule_run::step_lock(int x)
{
    net_model &m = model_[x];
    bool unlocked = devs_[x].lock_state != 1;
    if (pick(4) == 0)
        unlocked = !unlocked;
    advance(1);
    const uint64_t t = g_time;
    devs_[x].lock_state = unlocked ? 1 : 0;
    note("   " + name(x) + " door lock " + (unlocked ? "unlocked" : "locked") + " at " + std::to_string(t));
    const int node = target(m.key, disarming);
    const size_t before = m.expect[node];
    const auto at = std::chrono::steady_clock::now();
    if (m.bound) {
        send(rec(x), lock_node, 0x62, ZWSCN_REPORT_VALUE, lock_report(t, unlocked));
        m.taken_lock = {unlocked ? 1 : 0, t};
    }
    lock_taken(m, unlocked, t);
    due_from(m, node, before, at);
}


// The scene file of the network's key is damaged while the network is down,
// and the library meets it at the binding or, where the file was out of reach
// then, at the next minute's read. It keeps the refused file aside, drops the
// states beside it (they were of the refused scenes) and runs without
// scenes. The owner then puts the file back as it was before the damage and
// binds again: what was answered holds, and the events start from the cache
// or from what the devices report next, never from the dropped states.
void schedule_run::step_damaged_scenes(int x)
{
    net_model &m = model_[x];
    const bool at_read = coin();
    const int mode = cache_mode_pick();
    const size_t downs = pick(3);
    const size_t live = pick(3); // 0 none, 1 the door, 2 an intrusion
    if (!down_on_healthy_card(x))
        return;
    const std::string path = dirs_[x].path + "/scenes_" + key_text(x, m.key) + ".dat";
    const std::vector<uint8_t> before = scene_file_damage(x);
    if (before.empty()) {
        fail(checked::driver, name(x) + ": the scene file was missing before the damage (the driver's fault)");
        return;
    }
    const std::vector<uint8_t> damaged = file_bytes(path);
    // A refusal must not take an earlier one's name (and with it its data).
    std::error_code none;
    std::string aside = path + ".bad";
    for (unsigned k = 1; std::filesystem::exists(aside, none); k++)
        aside = path + ".bad." + std::to_string(k);
    note(std::string("   met ") + (at_read ? "at the next minute's read (out of reach at the binding)" : "at the binding") +
         "; then put back, " + std::to_string(downs) + " reports meanwhile, " + cache_texts[mode]);
    if (at_read) {
        if (bind_rec(rec(x), dirs_[x].path, key_text(x, m.key), true) != ZWSCN_OK) {
            fail(checked::answers, name(x) + ": the binding with its scene file out of reach was refused");
            return;
        }
        // Not the model's binding: the network has no scenes to run, and the
        // read at the new minute finds the damage.
        advance_to((g_time / 60 + 1) * 60 + 5);
    } else if (bind_rec(rec(x), dirs_[x].path, key_text(x, m.key)) != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": a binding on a damaged scene file was refused");
        return;
    }
    if (!refusal_seen(x, damaged, aside))
        return;
    zwscn_exit_network(&rec(x));
    states_lost(m.now());
    for (size_t i = 0; i < downs; i++)
        coin() ? door(x, coin()) : temp(x, coin());
    file_put(path, before);
    advance(1 + pick(30));
    if (!bind_net(x) || !cache_set(x, mode))
        return;
    if (live == 1)
        door(x, coin());
    if (live == 2)
        intrusion(x);
}

// The other key's scene file is copied over the network's own while it is
// down (a backup put back in the wrong place). A scene file does not name
// its key: the binding takes it, and a run asked for is the copy's scene.
// The state file beside it names the file the network left: the copy's
// events start from nothing, and as nothing reports while it is in place,
// the state file stays as it was, so that the own file put back finds its
// states again.
void schedule_run::step_foreign_scenes(int x)
{
    net_model &m = model_[x];
    const int other = 1 - m.key;
    const std::string own = dirs_[x].path + "/scenes_" + key_text(x, m.key) + ".dat";
    const std::vector<uint8_t> copy = file_bytes(dirs_[x].path + "/scenes_" + key_text(x, other) + ".dat");
    if (copy.empty()) {
        note("   the other key has no scene file to copy");
        return;
    }
    const int mode = cache_mode_pick();
    if (!down_on_healthy_card(x))
        return;
    const std::vector<uint8_t> before = file_bytes(own);
    if (before.empty()) {
        fail(checked::driver, name(x) + ": the scene file was missing before the copy (the driver's fault)");
        return;
    }
    // Met at the next minute's read, where that minute runs no schedule of
    // the copy's.
    const int64_t next = static_cast<int64_t>(g_time / 60 + 1);
    const bool at_read = coin() && !slot_at(morning_slots, next) && !slot_at(evening_slots, next);
    note(std::string("   the other key's scene file copied over ") + name(x) + "'s while down, met " +
         (at_read ? "at the next minute's read" : "at the binding") + ", the hall asked for; then put back, " +
         cache_texts[mode]);
    file_put(own, copy);
    if (bind_rec(rec(x), dirs_[x].path, key_text(x, m.key), at_read) != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": a binding on the other key's scene file was refused");
        return;
    }
    if (at_read) {
        advance_to(static_cast<uint64_t>(next) * 60 + 5);
        if (!eventually([&] { return zwscn_count_scenes(&rec(x)) > 0; }, bound_wait)) {
            fail(checked::within_bound, name(x) + ": the scene file in place was not read at the next minute");
            return;
        }
    }
    if (const int queued = zwscn_execute_scene(&rec(x), ids_.scene[hall]); queued != ZWSCN_OK) {
        fail(checked::answers, name(x) + ": a requested run of the copy's hall was refused with " +
                                   std::to_string(queued));
        return;
    }
    const uint8_t theirs = target(other, hall);
    const size_t want = ++m.expect[theirs];
    if (!eventually([&] { return calls_to(rec(x), theirs) >= want; }, bound_wait)) {
        fail(checked::within_bound, name(x) + ": the hall of the scene file in place did not run (" +
                                        node_text(theirs) + " ran " + std::to_string(calls_to(rec(x), theirs)) +
                                        " times, expected " + std::to_string(want) + ")");
        return;
    }
    zwscn_exit_network(&rec(x));
    file_put(own, before);
    advance(1 + pick(30));
    if (bind_net(x))
        cache_set(x, mode);
}

bool schedule_run::down_on_healthy_card(int x)
{
    net_model &m = model_[x];
    card_set(x, card_kind::healthy);
    if (!settle(x))
        return false;
    model_left(m, true);
    zwscn_exit_network(&rec(x));
    m.bound = false;
    return true;
}

std::vector<uint8_t> schedule_run::scene_file_damage(int x)
{
    const std::string path = dirs_[x].path + "/scenes_" + key_text(x, model_[x].key) + ".dat";
    const std::vector<uint8_t> before = file_bytes(path);
    if (before.empty())
        return before;
    // Each is refused whole: a file shorter than its header, a length that
    // is not the one written, a payload whose CRC differs, no scene file.
    enum { emptied, cut_short, byte_changed, other_bytes, damages };
    static const char *const texts[] = {"emptied", "cut short", "one byte changed", "other bytes in its place"};
    const auto how = static_cast<int>(pick(damages));
    std::vector<uint8_t> after;
    if (how == cut_short)
        after.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before.size() / 2));
    if (how == byte_changed) {
        after = before;
        after[after.size() * 3 / 4] ^= 0x10;
    }
    if (how == other_bytes)
        after.assign(48, 0x5A);
    note(std::string("   ") + name(x) + "'s scene file " + texts[how] + " while down");
    file_put(path, after);
    return before;
}

bool schedule_run::refusal_seen(int x, const std::vector<uint8_t> &damaged, const std::string &aside)
{
    const std::string path = dirs_[x].path + "/scenes_" + key_text(x, model_[x].key) + ".dat";
    const std::string state = dirs_[x].path + "/scenes_" + key_text(x, model_[x].key) + ".state";
    std::error_code none;
    const auto gone = [&](const std::string &p) { return !std::filesystem::exists(p, none); };
    // The refused file goes aside first, then the states beside it.
    eventually([&] { return gone(path) && !gone(aside) && gone(state); }, queue_wait);
    if (!gone(path) || gone(aside))
        return fail(checked::answers, name(x) + ": the damaged scene file was not kept aside as '" +
                                          std::filesystem::path(aside).filename().string() + "'");
    if (!gone(state))
        return fail(checked::answers, name(x) + ": the states of the refused scenes stayed beside the next file");
    kept_aside_[x].push_back(std::filesystem::path(aside).filename().string());
    note("   kept aside as '" + kept_aside_[x].back() + "'");
    if (file_bytes(aside) != damaged)
        return fail(checked::answers, name(x) + ": the file kept aside is not the damaged one");
    if (const int count = zwscn_count_scenes(&rec(x)); count != 0)
        return fail(checked::answers,
                    name(x) + ": the network runs " + std::to_string(count) + " scenes of a refused scene file");
    return true;
}


// The keypad's reading-light key is pressed: a momentary event, not a
// state, so each fresh press runs its scene, and the keys of the security
// scene's lists (1 and 2) are other keys. The host library may hand the same
// press on again (its stamp and bytes), or hand on a press long after it was
// made (stamped past what counts as just now): neither is a new press.
void schedule_run::step_key_press(int x)
{
    net_model &m = model_[x];
    enum { nothing, replayed, old_press } after = static_cast<decltype(after)>(pick(3));
    static const char *const after_texts[] = {"", ", then the same press again", ", then an old press"};
    const uint64_t t = press_second(x);
    note("   " + name(x) + " keypad's reading-light key at " + std::to_string(t) + after_texts[after]);
    if (!m.bound)
        return;
    const std::vector<uint8_t> bytes = key_press(t, reading_key);
    send(rec(x), keypad_node, 0x5B, ZWSCN_REPORT_VALUE, bytes);
    if (m.readable)
        m.expect[target(m.key, reading)]++;
    if (after == replayed)
        send(rec(x), keypad_node, 0x5B, ZWSCN_REPORT_VALUE, bytes);
    if (after == old_press)
        send(rec(x), keypad_node, 0x5B, ZWSCN_REPORT_VALUE, key_press(t - 600, reading_key));
}


// The door contact is a binary sensor of two types: the door (10) and its
// tamper switch (8). The hall's and the alarm's door events watch any type,
// each with a state of its own: the switch tripped after an idle report is
// a change of the tamper's state whatever the door's, and the idle report
// after it a change to idle. The host library's cache answers for the door.
void schedule_run::step_tamper(int x)
{
    net_model &m = model_[x];
    const auto tamper = [](uint64_t t, bool tripped) {
        std::vector<uint8_t> r = door_report(t, tripped);
        r[17] = 8;
        return r;
    };
    advance(1);
    note("   " + name(x) + " door contact's tamper switch at " + std::to_string(g_time.load()) +
         ": idle, tripped, idle");
    if (!m.bound)
        return;
    const auto sent = std::chrono::steady_clock::now();
    const size_t sirens = m.expect[target(m.key, siren)];
    send(rec(x), door_node, 0x30, ZWSCN_REPORT_VALUE, tamper(g_time, false));
    advance(1);
    send(rec(x), door_node, 0x30, ZWSCN_REPORT_VALUE, tamper(g_time, true));
    if (m.readable) {
        if (m.now().hall_watches)
            m.expect[target(m.key, hall)]++;
        alarm_event(m, mono_time());
    }
    due_from(m, target(m.key, siren), sirens, sent);
    advance(1);
    send(rec(x), door_node, 0x30, ZWSCN_REPORT_VALUE, tamper(g_time, false));
    if (m.readable)
        m.now().tamper_at = g_time;
}

// The wall clock is set back (a time server corrected a clock that ran
// ahead): the monotonic clock stays, the minutes after the new time come
// again, and reports are stamped "earlier" than those before. Now and then
// the new time is a schedule's minute that may or may not have run already.
void schedule_run::step_clock_back(int x)
{
    (void)x;
    static const uint64_t spans[] = {45, 600, 1800, 3600};
    uint64_t span = spans[pick(std::size(spans))];
    if (coin()) {
        const auto now_minute = static_cast<int64_t>(g_time / 60);
        for (int64_t w = now_minute - 1; w > now_minute - 120; w--)
            if (slot_at(morning_slots, w) || slot_at(evening_slots, w)) {
                span = g_time - static_cast<uint64_t>(w) * 60 - 1;
                break;
            }
    }
    note("   the wall clock is set back " + std::to_string(span) + " s");
    const auto minute = static_cast<int64_t>((g_time - span) / 60);
    for (net_model &m : model_)
        minute_stepped(m, minute);
    clock_back(span);
    schedules_awaited(minute);
}


void schedule_run::door_second(int x)
{
    const auto used = [&] {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        const std::vector<dev_report> &door = devs_[x].door;
        return std::any_of(door.begin(), door.end(), [](const dev_report &r) { return r.stamp == g_time; });
    };
    advance(1);
    while (used())
        advance(1);
}

// The library takes a cached answer stamped after the binding and no later
// than the clock at the ask as a report made since, a change. After a set
// back, a report made before it can carry such a stamp; seconds cannot tell
// the two apart, so the driver binds where no stamp falls there.
void schedule_run::binding_second(int x, uint64_t span)
{
    const auto used = [&] {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        const auto within = [&](const dev_report &r) { return r.stamp > g_time && r.stamp <= g_time + span; };
        return std::any_of(devs_[x].door.begin(), devs_[x].door.end(), within) ||
               std::any_of(devs_[x].temp.begin(), devs_[x].temp.end(), within);
    };
    while (used())
        advance(1);
}

uint64_t schedule_run::press_second(int x)
{
    advance(1);
    while (pressed_[x].count(g_time))
        advance(1);
    pressed_[x].insert(g_time);
    return g_time;
}

} // namespace scene_schedule
