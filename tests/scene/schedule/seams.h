// The seams the seeded schedule drives the scene library through: its time,
// the cards its storage writes to, gates that hold a run or a write as long
// as the driver wants, and the daemon's side of a network (its action
// callbacks, the host library's cache of its devices, its binding).
#pragma once

#include "tests/scene/scene_support.h"

#include "util/zws_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scene_schedule {

using namespace scene_test;
using std::chrono::milliseconds;

// How long the library may take for what must come whatever the cards do:
// generous, for a loaded machine under a sanitizer.
constexpr milliseconds bound_wait{10000};
// How long an alarm's scene, or the owner's disarm's, may wait beyond the run
// already under way: what a home needs, and far above what the Scene thread
// takes even under a sanitizer on a loaded machine.
constexpr milliseconds alarm_bound{500};
constexpr milliseconds queue_wait{20000};
// After the marker's run, what the model expects and has not shown yet
// (a library that orders differently) gets this long.
constexpr milliseconds late_wait{2000};

// A number from the environment, or `fallback` where it is not set.
uint64_t env_number(const char *name, uint64_t fallback);

// Runs `undo` when the scope ends, whatever ended it.
struct on_exit {
    std::function<void()> undo;
    ~on_exit() { undo(); }
};

// ---------------------------------------------------------------------------
// Time: the wall clock and the monotonic one move on together in jumps,
// apart only where the wall clock is stepped forward. A thread that reads
// the one clock and then the other (as a check for a stepped wall clock does)
// gets the same time from both, as it would from real clocks, even when a
// jump falls between its two reads.
// ---------------------------------------------------------------------------

// The wall clock, and how far it was stepped forward beyond the monotonic
// one (which a step leaves where it is).
extern std::atomic<uint64_t> g_time;
extern std::atomic<uint64_t> g_stepped;
uint64_t schedule_wall();
uint64_t schedule_mono();
uint64_t mono_time();
// The wall clock is stepped forward, or set back: the monotonic one stays.
void clock_step(uint64_t seconds);
void clock_back(uint64_t seconds);
// The driver's thread moves time on: what it read before is gone.
void time_set(uint64_t time);
// The seed's time zone: UTC, or a zone whose daylight-saving time on the
// seeds' first day (2024-01-15, from 06:30 to 07:00 UTC) skips an hour of
// schedules and then repeats one.
extern bool g_zone_dst;
constexpr uint64_t dst_from = 1705300200, dst_to = 1705302000;
const char *zone_name();

// ---------------------------------------------------------------------------
// A gate: an action callback or a write that waits until the driver lets it
// go. The driver opens every gate before a seed ends; the wait's own limit
// only keeps a broken run from hanging the suite.
// ---------------------------------------------------------------------------

class gate {
public:
    void close();
    void open();
    void pass();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool open_ = true;
    int waiting_ = 0;
};

// ---------------------------------------------------------------------------
// Cards: what the write-step hook makes of the writes into a network's
// folder.
// ---------------------------------------------------------------------------

enum class card_kind { healthy, full, read_only, unsynced, stuck, cut, slow };

const char *card_text(card_kind kind);
// Whether an answer on the card means the file holds the change.
bool stores(card_kind kind);
// Whether the card refuses a save (a write that fails before the rename).
bool refuses(card_kind kind);

struct card {
    std::string folder; // with its final '/'
    card_kind kind = card_kind::healthy;
    gate stuck;
    // A slow card takes this long for each write step, and finishes.
    std::atomic<int> slow_ms{0};
    // A power cut at the `cut_at`th write step after it was armed: the folder
    // as it is before that step is copied to `cut_copy`, and where the
    // model's timeline of the bound key stood is noted.
    int cut_at = 0, steps = 0;
    std::string cut_copy;
    bool cut_done = false;
    size_t cut_len = 0, cut_stored = 0;
    const std::atomic<size_t> *tl_len = nullptr, *tl_stored = nullptr;
};

// The cards the hook knows, under their lock.
extern std::mutex g_cards_lock;
extern std::vector<card *> g_cards;

// The write-step hook: each write into a known card's folder meets that card.
int card_hook(zws_write_step step, const char *path);

// ---------------------------------------------------------------------------
// The daemon's side of a network: its action callbacks, the host library's
// cache of its devices, and its card.
// ---------------------------------------------------------------------------

constexpr uint8_t door_node = 4;     // the front door's contact: the alarm and the hall light watch it
constexpr uint8_t temp_node = 7;     // a thermometer: the "warm" scene watches it
constexpr uint8_t intruder_node = 9; // a motion sensor's intrusion notification: the alarm watches it
constexpr uint8_t keyfob_node = 11;  // a keyfob's Basic Set: on arms, off disarms
constexpr uint8_t keypad_node = 12;  // a keypad's Central Scene keys: 1 arms, 2 disarms, 3 the reading light
constexpr uint8_t entry_node = 13;   // an Access Control notification of any event: the alarm watches it
constexpr uint8_t lock_node = 14;    // a door lock: unlocked (a state, not a press) disarms
constexpr uint8_t marker_node = 99;

// The arm and disarm events of the security scene, and the presses.
event_rec keyfob_event(bool arm);
event_rec keypad_event(bool arm);
event_rec lock_event();
std::vector<uint8_t> lock_report(uint64_t time, bool unlocked);
std::vector<uint8_t> keyfob_press(uint64_t time, bool arm);
std::vector<uint8_t> keypad_press(uint64_t time, bool arm);
// The keypad's key that no security list watches: an ordinary scene's event.
constexpr uint8_t reading_key = 3;
event_rec reading_event();
std::vector<uint8_t> key_press(uint64_t time, uint8_t key);
// An alarm event of a notification type without an event list (any event
// of Access Control), and a notification of it.
event_rec entry_event();
std::vector<uint8_t> entry_report(uint64_t time, uint8_t event, uint8_t seq);

// A report a device made, as the host library's cache keeps it.
struct dev_report {
    uint64_t stamp = 0;
    int state = 0; // door open, or warm
    std::vector<uint8_t> bytes;
};

// What a network's devices reported, in order: the cache knows the last one.
struct device {
    std::mutex lock;
    std::vector<dev_report> door, temp;
    int lock_state = -1; // the door lock: 1 unlocked, 0 locked (the cache never knows it)
};

// What the daemon's cache reader answers: nothing (no reader), the last
// report, the one before it, nothing known, the last report after a wait
// (a reader that takes its time before it returns), or the last report
// handed to the hook from another thread after the reader returned (late;
// the network's next live report waits for it, so that the order of the two
// is known).
enum cache_mode : int { cache_none, cache_knows, cache_stale, cache_empty, cache_slow, cache_late, cache_modes };
extern const char *const cache_texts[];
// Whether the mode's answer is a report, and which of the device's (1: the
// last, 2: the one before it).
bool cache_answers(int mode);
size_t cache_back(int mode);

struct seen_call {
    uint8_t node, ep;
    uint64_t seq; // over all networks: the order the Scene thread made them in
    std::chrono::steady_clock::time_point at;
};

struct net_rec {
    std::string name;
    device *dev = nullptr;
    std::mutex lock;
    std::vector<seen_call> calls;
    zwscn_cmpl_fn cmpl = nullptr;
    zwscn_hooks_t hooks{};
    int cache = cache_none;
    size_t asks = 0;
    // Of them, the asks of the door's and the thermometer's states: other
    // events (a keyfob's) are asked too, in any order.
    size_t state_asks = 0;
    // The late answers on their way to the report hook.
    std::vector<std::thread> late;
    // An action of `block_node` on endpoint 0 waits at `action_gate`: a run
    // in progress, as long as the driver wants.
    std::atomic<int> block_node{-1};
    std::atomic<bool> blocked{false};
    gate action_gate;
    card store;
    // Where the model's timeline of each key stands, for a power cut.
    std::atomic<size_t> tl_len[2] = {0, 0}, tl_stored[2] = {0, 0};
};

// The daemon's reader of the host library's cache: the report it holds goes
// back through the report hook with its own stamp.
int schedule_cache(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *, size_t);

// The sets of `node` on endpoint 0 the network's callbacks were handed.
size_t calls_to(net_rec &r, uint8_t node);
// Every call the network's callbacks were handed, in order.
std::vector<seen_call> calls_of(net_rec &r);
size_t asks_of(net_rec &r);
size_t state_asks_of(net_rec &r);

std::string key_text(int net, int key);

// Binds the network record on `dir` under `key`; with `unreachable` while
// its scene file cannot be opened.
int bind_rec(net_rec &r, const std::string &dir, const std::string &key, bool unreachable = false);
// The cache's late answers of the network have reached the report hook.
void late_answers_wait(net_rec &r);
// A device's report through the network's report hook, after the cache's
// late answers.
void send(net_rec &r, uint8_t node, uint16_t cls, int kind, const std::vector<uint8_t> &record);
// The network's context id changes to `key` (the hook the host library calls).
void context_notify(net_rec &r, const std::string &key);

// ---------------------------------------------------------------------------
// What the library shows of a network through its public calls.
// ---------------------------------------------------------------------------

struct security_seen {
    bool read = false;
    bool armed = false, alarmed = false;
};

security_seen security_read(net_rec &r, uint32_t id);
std::string scene_name(net_rec &r, uint32_t id);
// The state of the first event of a scene: its status and the stamp of the
// report that set it.
std::pair<uint8_t, uint64_t> event_state(net_rec &r, uint32_t id);
// The same of the first alarm event of a security scene (the door's), and
// of its disarm event of `index`.
std::pair<uint8_t, uint64_t> alarm_event_state(net_rec &r, uint32_t id);
std::pair<uint8_t, uint64_t> disarm_event_state(net_rec &r, uint32_t id, int index);
uint8_t action_status(net_rec &r, uint32_t id);

} // namespace scene_schedule
