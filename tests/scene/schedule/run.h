// One seed's run of the schedule: two networks bound to the scene library,
// the model of what it must do, and the steps that the seed picks, each
// followed by the checks of what must always hold.
#pragma once

#include "tests/scene/schedule/checks.h"
#include "tests/scene/schedule/model.h"

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace scene_schedule {

class schedule_run;

// A kind of step the seed may pick: its weight among the others, what it
// does (to the library and to the model), and what the model expects of it
// beside what the checks after every step see.
struct step_kind {
    const char *name;
    int weight;
    void (schedule_run::*act)(int x);
    const char *expects;
};

// Every kind of step, in the order the seed's picks count them.
const std::vector<step_kind> &step_kinds();

class schedule_run {
public:
    explicit schedule_run(uint64_t seed) : seed_(seed), rng_(seed) {}
    ~schedule_run() { finish(); }
    schedule_run(const schedule_run &) = delete;
    schedule_run &operator=(const schedule_run &) = delete;

    bool run(int steps, const std::string &skip);
    const std::string &failure() const { return failure_; }
    std::string trace() const;

    // Steps (steps.cpp): one function of each kind of the table.
    void step_door(int x);
    void step_temp(int x);
    void step_intrusion(int x);
    void step_switch(int x);
    void step_time(int x);
    void step_execute(int x);
    void step_arm(int x);
    void step_clear(int x);
    void step_save_away(int x);
    void step_save_scene(int x);
    void step_card(int x);
    void step_restart(int x);
    void step_rekey(int x);
    void step_reread(int x);
    void step_stuck(int x);
    void step_busy(int x) { busy(x, false); }
    void step_flood(int x) { busy(x, true); }
    void step_waiting_rekey(int x);
    void step_power_cut(int x);
    void step_rekey_on_card(int x);
    void step_restart_on_card(int x);
    void step_reread_on_card(int x);
    void step_save_events(int x);
    void step_replace_waiting(int x);
    void step_reports_at_once(int x);
    void step_report_flood(int x);
    void step_arm_by_device(int x);
    void step_third_network(int x);
    void step_waiting_exit(int x);
    void step_clock_forward(int x);
    void step_lock(int x);
    void step_damaged_scenes(int x);
    void step_foreign_scenes(int x);
    void step_key_press(int x);
    void step_tamper(int x);
    void step_clock_back(int x);

private:
    uint64_t seed_;
    std::mt19937_64 rng_;
    std::vector<std::string> trace_;
    std::string failure_;
    const step_kind *step_ = nullptr; // the step under way
    temp_dir dirs_[2];
    device devs_[2];
    std::unique_ptr<net_rec> recs_[2];
    net_model model_[2];
    scene_ids ids_;
    bool started_ = false;
    // The Scene thread waits at a gate, or a network's card is stuck: time
    // moves on without waiting for their schedules.
    bool scene_blocked_ = false;
    int card_stuck_ = -1;
    // The door the third network's scene watches is open, as its file keeps it.
    bool third_door_open_ = false;
    // The stamps of each network's key presses: a press stamped as one
    // before it is that press handed on again (a wall clock set back could
    // stamp a new one so), so each new press gets a stamp of its own.
    std::set<uint64_t> pressed_[2];
    // The refused scene files the library kept aside in each network's
    // folder, by name: the only files beside the scene and state files.
    std::vector<std::string> kept_aside_[2];

    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    bool coin() { return pick(2) == 1; }
    // A cache reader's mode for a binding. A late answer newer than the kept
    // state is taken as a change where one in time is a start: until that is
    // settled, late answers come only with ZW_SCHEDULE_LATE_CACHE set.
    int cache_mode_pick()
    {
        static const bool late = env_number("ZW_SCHEDULE_LATE_CACHE", 0) != 0;
        return static_cast<int>(pick(late ? cache_modes : cache_late));
    }
    net_rec &rec(int x) { return *recs_[x]; }
    const std::string &name(int x) { return recs_[x]->name; }
    void note(const std::string &line) { trace_.push_back(line); }
    // The check named `check` found `what`: the first failure ends the seed.
    bool fail(const char *check, const std::string &what);
    bool failed() const { return !failure_.empty(); }
    check_view view_of(int x) { return {rec(x), model_[x], ids_, name(x)}; }

    bool setup();
    void finish();

    // Time passes: every minute a bound network crosses runs its schedules.
    void advance(uint64_t seconds);
    void advance_to(uint64_t time) { advance(time > g_time ? time - g_time : 0); }
    // The schedules of `minute` ran on the bound networks that reach their
    // scenes (where the Scene thread is not held).
    void schedules_awaited(int64_t minute);

    // Driving (run.cpp)
    bool settle(int x);
    bool wait_runs(int x, int role, const char *what);
    void card_set(int x, card_kind kind);
    // A second passes first unless the clock must stay (`tick` false).
    void state_report(int x, bool is_door, bool on, bool tick = true);
    void door(int x, bool open, bool tick = true) { state_report(x, true, open, tick); }
    void temp(int x, bool warm_now) { state_report(x, false, warm_now); }
    // An intrusion notification, or (`by_entry`) an Access Control one that
    // the alarm takes of any event; a second passes first unless the clock
    // must stay (`tick` false).
    void intrusion(int x, bool by_entry = false, bool tick = true);
    bool arm_change(int x, bool armed, bool by_save);
    bool owner_clear(int x);
    bool bind_net(int x, bool unreachable = false);
    bool cache_set(int x, int mode);
    size_t context_change(int x);
    bool cache_asks_awaited(int x, size_t before, size_t asks);
    void late_cache_second(int x);

    // Parts of steps (steps.cpp)
    void busy(int x, bool flood);
    void restart(int x, card_kind kind);
    void reread(int x, card_kind kind);
    // A card that is slow (for a time per write step the seed picks), stuck
    // or full, for the steps that meet one.
    card_kind bad_card_set(int x, const std::vector<card_kind> &kinds);
    // The context id changes; a live report (1 the door, 2 an intrusion)
    // comes once the cache was asked for the new scenes, which then come
    // within the bound whatever the card.
    bool rekey_and_wait(int x, size_t live);
    // The first action of the long run waits at the gate: the Scene thread
    // is busy until `long_run_release`.
    bool long_run_hold(int x);
    void long_run_release(int x);
    // The state file of the network's key, while it is down, is damaged or
    // (`foreign`) the other key's; false where there is none to copy.
    bool state_file_spoil(int x, bool foreign);
    // The network ends on a healthy card once settled, its files holding all
    // it had, so that a step may change them while it is down; false where
    // it did not settle.
    bool down_on_healthy_card(int x);
    // The scene file of the network's key, while it is down, holds bytes that
    // do not decode (of the seed's kind); returns what it held before.
    std::vector<uint8_t> scene_file_damage(int x);
    // The refused file (`damaged`) was kept aside as `aside`, the first free
    // name, its states dropped, and the network runs without scenes.
    bool refusal_seen(int x, const std::vector<uint8_t> &damaged, const std::string &aside);
    // Time moves to a second no press of the network was stamped with.
    uint64_t press_second(int x);
    // Time moves to a second no door report of the network was stamped with
    // (a wall clock set back could reach one again): a report in it is never
    // the bytes of one before.
    void door_second(int x);
    // Time moves on until no report of the network's devices is stamped in
    // the `span` seconds after it: a binding now, with its cache asked
    // `span` seconds later, cannot meet a stale answer of one of them.
    void binding_second(int x, uint64_t span);
    // The device reports again the state it reported last (if any).
    void repeat_state(int x, bool is_door);
    // The owner saves the hall scene as the model has it (its event back).
    bool hall_restore(int x);
    bool key_file_holds(int x, int key, size_t from, milliseconds wait);
    bool card_holds_stored(int x);
    void revive(int x, card &c, int mode);
};

} // namespace scene_schedule
