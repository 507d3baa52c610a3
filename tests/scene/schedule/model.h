// The model of the seeded schedule: the scene files each network's keys hold
// (one action target per scene and file, so that the action callbacks tell
// which scene of which file ran), and the rules of what the library must have
// done after each thing that happens to a network.
#pragma once

#include "tests/scene/schedule/seams.h"

#include <map>
#include <string>
#include <vector>

namespace scene_schedule {

// ---------------------------------------------------------------------------
// The scenes of each scene file
// ---------------------------------------------------------------------------

// `spare`: no scene of its own in a file; a scene saved under another's id
// acts on it, so that a run that became that scene shows.
// `reading`: a keypad key's press runs it.
enum role : int { hall, warm, siren, arming, disarming, morning, evening, long_run, flood, spare, reading, roles };
extern const char *const role_names[roles];

// The action target of the scene of `role` in the file of `key`.
uint8_t target(int key, int role);
std::string node_text(int node);

// Local minutes of the day of the two scheduled scenes.
constexpr int morning_slots[] = {6 * 60 + 5, 6 * 60 + 25, 6 * 60 + 50, 7 * 60 + 20, 7 * 60 + 55, 8 * 60 + 30, 9 * 60 + 5};
constexpr int evening_slots[] = {6 * 60 + 12, 6 * 60 + 40, 7 * 60 + 5, 7 * 60 + 35, 8 * 60 + 10, 8 * 60 + 45, 9 * 60 + 20};

// The local minute (since the epoch) of a UTC minute in the seed's zone.
int64_t local_minute(int64_t minute);
// The slots that fall on a UTC minute: the one of its local minute, and at
// the first minute after a skipped hour those the hour skipped.
std::vector<int> slots_hit(const int (&slots)[7], int64_t minute);
bool slot_at(const int (&slots)[7], int64_t minute);
// The first minute after `after_minute` with a schedule, if it comes within
// `within` minutes; 0 else.
int64_t next_slot(int64_t after_minute, int64_t within);

scene_def scene_of(int key, int role, const std::string &name = {});

// The thermometer's low bound (tenths of a degree) of the warm scene's event
// as the setup saves it, and the one an edit of the event may give it: both
// tell 20.0 from 26.0 alike, so that only where the edited event starts
// differs.
constexpr int16_t warm_low = 250, warm_low_edited = 240;

struct scene_ids {
    uint32_t scene[roles] = {};
    uint32_t marker = 0;
    uint32_t away = 0;
};

security_def away_of(int key, const scene_ids &ids, uint8_t armed, uint32_t id);

// ---------------------------------------------------------------------------
// The model: what the library must have done.
// ---------------------------------------------------------------------------

// What the events of a scene file take a device's state to be: unknown
// (-1), 0 (door closed, cool) or 1 (open, warm), with the report's stamp.
struct view {
    int state = -1;
    uint64_t stamp = 0;
};

// What the scene file of a key holds of what the owner answers for.
struct snapshot {
    bool armed = false, alarmed = false;
    std::string hall;
};

struct key_model {
    bool armed = false, alarmed = false;
    std::string hall;
    view door, temp;
    bool door_seen[2] = {false, false}; // door states its events ever took
    // A stale cache answered a door state the device had already left: the
    // library, asking when its thread gets to it, may have had either that
    // stale state or the device's real one, so the next door report may or
    // may not be a change (it is not one against the real state).
    bool door_unsure = false, temp_unsure = false;
    // The hall scene's own door event: whether the hall scene has it (a save
    // may take it away or add it back), and where it stands, apart from the
    // alarm's (`door`) since a save that adds it starts it anew.
    bool hall_watches = true;
    view hall_door;
    bool hall_unsure = false;
    // A save gave the hall's door event a start of its own: a power cut's
    // file may hold either event's state.
    bool hall_restarted = false;
    // The door lock's disarm event (the cache never answers for it).
    view lock;
    // The door contact's last tamper report (idle) that the door's events
    // took: an event of any sensor type shows the last report it took of any
    // type, so either that or the door's own state.
    uint64_t tamper_at = 0;
    // The warm scene's event as last saved.
    int16_t warm_from = warm_low;
    // When each schedule (a scheduled role's slot of the day) last ran, in
    // wall minutes: a schedule runs at most once in three hours, so that a
    // wall clock set back does not run it again. Kept with the events' states.
    std::map<int, int64_t> fired;
    // Minutes whose run the model left to the library (scenes read within
    // the minute): whether the schedule ran then decides whether the same
    // minute, come again after the clock was set back, runs it.
    std::map<int, int64_t> fired_maybe;
    // Every state the file may hold, in order; the last one surely written
    // is at `tl_stored` of the network record.
    std::vector<snapshot> timeline;
};

snapshot owned_of(const key_model &f);
void owned_take(key_model &f, const snapshot &s);

struct net_model {
    bool bound = false, readable = false;
    int key = 0;
    key_model keys[2];
    int64_t last_minute = 0;
    // The last alarm notification the binding heard (monotonic), and
    // whether the library surely still knows of it.
    bool heard = false, heard_sure = true;
    uint64_t heard_at = 0;
    int cache = cache_none;
    // The last report of the door and of the thermometer that the library
    // took since the binding (sent while bound, or the cache's answer where
    // newer): where the events of scenes read later start from.
    view taken_door, taken_temp, taken_lock;
    card_kind card = card_kind::healthy;
    std::map<int, size_t> expect, maybe; // runs by action target
    // When the runs that must come within the alarm's bound became due, by
    // action target and the run's place among that target's runs.
    std::map<int, std::map<size_t, std::chrono::steady_clock::time_point>> due;
    uint8_t intrusions = 0;
    // What the model reads of the daemon's side: the devices (for what the
    // cache answers) and where the timelines stand (for a power cut).
    device *dev = nullptr;
    std::atomic<size_t> *tl_len = nullptr, *tl_stored = nullptr;
    key_model &now() { return keys[key]; }
};

// ---------------------------------------------------------------------------
// The rules
// ---------------------------------------------------------------------------

// A state the bound key's file may hold from now on; `stored` where the
// file surely holds it. Returns its place in the timeline.
size_t timeline_push(net_model &m, const snapshot &state, bool stored);
// The file surely holds the state at `at` of the bound key's timeline.
void timeline_stored(net_model &m, size_t at);
// The runs of the scheduled scenes of the network's scene file at `minute`.
void schedules_due(net_model &m, int64_t minute);
// Time reached `minute`: the schedules of the minutes a bound network
// crossed run; a network whose scenes were out of reach reads them now.
void minute_reached(net_model &m, int64_t minute);
// The wall clock was stepped to `minute`, forward or back: only its
// schedules run (unless they ran within three hours of it), none of the
// minutes it skipped; after a set back the minutes after it are crossed
// again. A step within the minute seen last brings no new minute.
void minute_stepped(net_model &m, int64_t minute);
// The cache's answers, where newer than what the scene file kept.
void cache_start(net_model &m);
void cache_take(net_model &m, bool is_door);
// Scenes read after the binding start from what the library took since;
// returns how many states are left to the cache.
size_t scenes_read_start(net_model &m);
// The scene of a role as the key's file holds it now (the hall's event,
// the warm scene's bound), named `name`.
scene_def scene_now(const key_model &f, int key, int role, const std::string &name);
// A save that adds or changes an event of the door (the hall's) or the
// thermometer (the warm scene's): it starts from the last report of that
// state the library took since the binding or the context change, else from
// the cache's answer; never as a change.
void event_saved(net_model &m, bool is_door);
// A state report of the door or the thermometer the library took.
void state_taken(net_model &m, bool is_door, bool on, uint64_t stamp);
// An alarm event of the armed scene fired at `now` (monotonic: the burst is
// measured between arrivals, whatever the wall clock does).
void alarm_event(net_model &m, uint64_t now);
// The door lock reported: unlocking (from locked or unknown) disarms and
// clears the alarm; a repeat changes nothing.
void lock_taken(net_model &m, bool unlocked, uint64_t stamp);
// A device's fresh press of an arm or disarm event: it arms a disarmed
// scene, or disarms an armed one and clears a raised alarm, and runs the
// scene of the change.
void device_arm(net_model &m, bool arm);
void model_bound(net_model &m, bool readable, uint64_t now);
// The states the key's events kept are gone with their state file: they
// start from what devices report next, or the cache.
void states_lost(key_model &f);
// The network ends (or leaves its context): its file takes what memory held,
// surely where `stored`; else memory keeps it until the card takes it.
void model_left(net_model &m, bool stored);
// The run of `node` that the model came to expect after it expected
// `before` of them is due from `at`; a count that a run that may or may not
// have come blurs is not timed.
void due_from(net_model &m, int node, size_t before, std::chrono::steady_clock::time_point at);
// What may or may not have run did, or did not: the count goes on from what
// the callbacks saw.
void maybe_settled(net_model &m, int node, size_t seen);

} // namespace scene_schedule
