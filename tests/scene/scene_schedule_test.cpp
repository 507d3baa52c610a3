// A seeded schedule of what a home does to its scene library, step by step:
// device reports (of states an alarm or an ordinary scene watches, changes
// and repeats), bindings and restarts with kept states of any age and a
// host library's cache that may know newer ones, scenes read again, context
// ids that change, the owner's arm, disarm, clear and saves, scheduled and
// requested runs, cards that are stuck, full or failing, power cuts at any
// write step, and two networks sharing the library. A model of what the
// library must do follows the steps, and after each step the test checks
// what must always hold:
// - each change of a watched state runs its scenes once, and a report that
//   changes nothing runs nothing;
// - an armed alarm event's change raises the alarm, and its scene waits at
//   most for the run in progress;
// - a disarm or a clear takes effect, and the disarm's scene runs, within a
//   bound that does not depend on the card;
// - after a power cut nothing answered is lost, and no state of another
//   scene file is applied;
// - no network's work waits for another network's card.
// A failure names its seed and the steps that led to it. ZW_SCHEDULE_SEEDS
// (how many seeds, from 1 or from ZW_SCHEDULE_FIRST), ZW_SCHEDULE_SEED (one seed to replay) and
// ZW_SCHEDULE_STEPS (steps per seed) run it longer or again;
// ZW_SCHEDULE_SKIP (step kinds, by comma) leaves kinds out, to look past a
// fault that most seeds meet first; with ZW_SCHEDULE_LOG set a failing seed
// prints the library's log as well.
#include "tests/scene/scene_support.h"

#include "util/zws_file.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

namespace {

using namespace scene_test;
using std::chrono::milliseconds;

// How long the library may take for what must come whatever the cards do:
// generous, for a loaded machine under a sanitizer.
constexpr milliseconds bound_wait{10000};
constexpr milliseconds queue_wait{20000};
// After the marker's run, what the model expects and has not shown yet
// (a library that orders differently) gets this long.
constexpr milliseconds late_wait{2000};

// ---------------------------------------------------------------------------
// Time: the wall clock and the monotonic one are one time, which the
// schedule moves on in jumps and never steps. A thread that reads the one
// clock and then the other (as a check for a stepped wall clock does) gets
// the same time from both, as it would from real clocks, even when a jump
// falls between its two reads.
// ---------------------------------------------------------------------------

std::atomic<uint64_t> g_time{0};

struct clock_pair {
    int pending = -1; // the clock read last, whose time the other one gives next
    uint64_t time = 0;
};
thread_local clock_pair t_pair;

uint64_t clock_read(int which)
{
    if (t_pair.pending >= 0 && t_pair.pending != which) {
        t_pair.pending = -1;
        return t_pair.time;
    }
    t_pair = {which, g_time.load()};
    return t_pair.time;
}
uint64_t schedule_wall() { return clock_read(0); }
uint64_t schedule_mono() { return clock_read(1); }

// The driver's thread moves time on: what it read before is gone.
void time_set(uint64_t time)
{
    g_time = time;
    t_pair.pending = -1;
    zwscn_clock_set(schedule_wall);
}

// ---------------------------------------------------------------------------
// A gate: an action callback or a write that waits until the driver lets it
// go. The driver opens every gate before a seed ends; the wait's own limit
// only keeps a broken run from hanging the suite.
// ---------------------------------------------------------------------------

class gate {
public:
    void close()
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        wake_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> guard(lock_);
        waiting_++;
        wake_.wait_for(guard, std::chrono::seconds(120), [&] { return open_; });
        waiting_--;
    }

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

enum class card_kind { healthy, full, read_only, unsynced, stuck, cut };

const char *card_text(card_kind kind)
{
    switch (kind) {
    case card_kind::healthy: return "healthy";
    case card_kind::full: return "full (fsync: ENOSPC)";
    case card_kind::read_only: return "read-only (create: EROFS)";
    case card_kind::unsynced: return "failing folder syncs (EIO)";
    case card_kind::stuck: return "stuck";
    case card_kind::cut: return "power cut armed";
    }
    return "?";
}

struct card {
    std::string folder; // with its final '/'
    card_kind kind = card_kind::healthy;
    gate stuck;
    // A power cut at the `cut_at`th write step after it was armed: the folder
    // as it is before that step is copied to `cut_copy`, and where the
    // model's timeline of the bound key stood is noted.
    int cut_at = 0, steps = 0;
    std::string cut_copy;
    bool cut_done = false;
    size_t cut_len = 0, cut_stored = 0;
    const std::atomic<size_t> *tl_len = nullptr, *tl_stored = nullptr;
};

std::mutex g_cards_lock;
std::vector<card *> g_cards;

void folder_copy(const std::string &from, const std::string &to)
{
    std::error_code none;
    for (const auto &e : std::filesystem::directory_iterator(from, none)) {
        std::error_code gone;
        if (e.is_regular_file(gone))
            std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(), gone);
    }
}

int card_hook(zws_write_step step, const char *path)
{
    card *c = nullptr;
    card_kind kind = card_kind::healthy;
    {
        std::lock_guard<std::mutex> guard(g_cards_lock);
        for (card *each : g_cards)
            if (std::strncmp(path, each->folder.c_str(), each->folder.size()) == 0)
                c = each;
        if (!c)
            return 0;
        kind = c->kind;
        if (kind == card_kind::cut && ++c->steps == c->cut_at) {
            c->cut_len = c->tl_len->load();
            c->cut_stored = c->tl_stored->load();
            folder_copy(c->folder, c->cut_copy);
            c->cut_done = true;
            c->kind = card_kind::healthy;
        }
    }
    switch (kind) {
    case card_kind::full:
        return step == zws_write_step::fsync ? ENOSPC : 0;
    case card_kind::read_only:
        return step == zws_write_step::create ? EROFS : 0;
    case card_kind::unsynced:
        return step == zws_write_step::folder_sync ? EIO : 0;
    case card_kind::stuck:
        c->stuck.pass();
        return 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// The daemon's side of a network: its action callbacks, the host library's
// cache of its devices, and its card.
// ---------------------------------------------------------------------------

constexpr uint8_t door_node = 4;     // the front door's contact: the alarm and the hall light watch it
constexpr uint8_t temp_node = 7;     // a thermometer: the "warm" scene watches it
constexpr uint8_t intruder_node = 9; // a motion sensor's intrusion notification: the alarm watches it
constexpr uint8_t marker_node = 99;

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
};

enum cache_mode : int { cache_none, cache_knows, cache_stale, cache_empty };
const char *const cache_texts[] = {"no cache reader", "the cache knows the last report",
                                   "the cache knows the report before the last", "the cache knows nothing"};

struct seen_call {
    uint8_t node, ep;
    uint64_t seq; // over all networks: the order the Scene thread made them in
};

std::atomic<uint64_t> g_call_seq{0};

struct net_rec {
    std::string name;
    device *dev = nullptr;
    std::mutex lock;
    std::vector<seen_call> calls;
    zwscn_cmpl_fn cmpl = nullptr;
    zwscn_hooks_t hooks{};
    int cache = cache_none;
    size_t asks = 0;
    // An action of `block_node` on endpoint 0 waits at `action_gate`: a run
    // in progress, as long as the driver wants.
    std::atomic<int> block_node{-1};
    std::atomic<bool> blocked{false};
    gate action_gate;
    card store;
    // Where the model's timeline of each key stands, for a power cut.
    std::atomic<size_t> tl_len[2] = {0, 0}, tl_stored[2] = {0, 0};
};

int schedule_set(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t, int, void *data, zwscn_cmpl_fn cmpl)
{
    std::free(data);
    auto *r = static_cast<net_rec *>(ctx);
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->calls.push_back({node_id, ep_id, g_call_seq++});
        if (cmpl)
            r->cmpl = cmpl;
    }
    if (node_id == r->block_node.load() && ep_id == 0) {
        r->blocked = true;
        r->action_gate.pass();
    }
    return 0;
}

int schedule_get(void *, uint8_t, uint8_t, uint16_t, int, void *data, zwscn_poll_req_t *)
{
    std::free(data);
    return 0;
}

// The daemon's reader of the host library's cache: the report it holds goes
// back through the report hook with its own stamp.
int schedule_cache(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *, size_t)
{
    auto *r = static_cast<net_rec *>(ctx);
    int mode = cache_none;
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(r->lock);
        mode = r->cache;
        hooks = r->hooks;
    }
    std::vector<uint8_t> answer;
    {
        std::lock_guard<std::mutex> guard(r->dev->lock);
        const std::vector<dev_report> *list = cls == 0x30 ? &r->dev->door : cls == 0x31 ? &r->dev->temp : nullptr;
        if (list && mode == cache_knows && !list->empty())
            answer = list->back().bytes;
        if (list && mode == cache_stale && list->size() >= 2)
            answer = (*list)[list->size() - 2].bytes;
    }
    if (!answer.empty() && hooks.report)
        hooks.report(ctx, node_id, ep_id, cls, cls == 0x31 ? ZWSCN_REPORT_SENSOR : ZWSCN_REPORT_VALUE, answer.data(),
                     answer.size());
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->asks++;
    }
    return answer.empty() ? -60 : 2;
}

size_t calls_to(net_rec &r, uint8_t node)
{
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<size_t>(
        std::count_if(r.calls.begin(), r.calls.end(), [&](const seen_call &c) { return c.node == node && c.ep == 0; }));
}

size_t asks_of(net_rec &r)
{
    std::lock_guard<std::mutex> guard(r.lock);
    return r.asks;
}

std::string key_text(int net, int key)
{
    return std::string("0102030405060708090A0B") + static_cast<char>('0' + net) + static_cast<char>('0' + key);
}

// Binds the network record on `dir` under `key`; with `unreachable` while
// its scene file cannot be opened.
int bind_rec(net_rec &r, const std::string &dir, const std::string &key, bool unreachable = false)
{
    zwscn_init_network_t p{};
    p.ctx = &r;
    std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", key.c_str());
    std::snprintf(p.time_zone, sizeof p.time_zone, "UTC");
    std::snprintf(p.stor_dir, sizeof p.stor_dir, "%s", dir.c_str());
    p.action_set = schedule_set;
    p.action_get = schedule_get;
    zwscn_hooks_t *block = nullptr;
    const auto bind = [&] { return zwscn_init_network(&p, &block); };
    const int bound = unreachable ? while_unreadable(dir, key, bind) : bind();
    if (block) {
        std::lock_guard<std::mutex> guard(r.lock);
        r.hooks = *block;
    }
    std::free(block);
    return bound;
}

void send(net_rec &r, uint8_t node, uint16_t cls, int kind, const std::vector<uint8_t> &record)
{
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(r.lock);
        hooks = r.hooks;
    }
    hooks.report(&r, node, 0, cls, kind, record.data(), record.size());
}

struct security_seen {
    bool read = false;
    bool armed = false, alarmed = false;
};

security_seen security_read(net_rec &r, uint32_t id)
{
    security_seen out;
    zwscn_security_scene_obj *obj = nullptr;
    if (zwscn_get_security_scene(&r, id, &obj) != 0 || !obj)
        return out;
    zwscn_security_scene_t rec{};
    out.read = zwscn_security_scene_copy(&rec, obj) == 0;
    zwscn_security_scene_free(obj);
    for (zwscn_state_t *st : {&rec.lt_arm, &rec.lt_disarm, &rec.lt_alarm_on, &rec.lt_alarm_off}) {
        if (st->event)
            std::free(st->event->param);
        std::free(st->event);
    }
    out.armed = rec.is_armed != 0;
    out.alarmed = rec.is_alarmed != 0;
    return out;
}

std::string scene_name(net_rec &r, uint32_t id)
{
    zwscn_scene_t *copy = nullptr;
    if (zwscn_get_scene(&r, id, &copy) != 0 || !copy)
        return "(none)";
    std::string name = copy->name;
    std::free(copy);
    return name;
}

// The state of the first event of a scene: its status and the stamp of the
// report that set it.
std::pair<uint8_t, uint64_t> event_state(net_rec &r, uint32_t id)
{
    zwscn_event_t *copy = nullptr;
    if (zwscn_get_event_by_index(&r, id, 0, &copy) != 0 || !copy)
        return {0xFF, 0};
    const std::pair<uint8_t, uint64_t> out{copy->status, copy->sutime};
    std::free(copy->param);
    std::free(copy);
    return out;
}

uint8_t action_status(net_rec &r, uint32_t id)
{
    zwscn_action_t *copy = nullptr;
    if (zwscn_get_action_by_index(&r, id, 0, &copy) != 0 || !copy)
        return 0xFF;
    const uint8_t status = copy->status;
    std::free(copy->param);
    std::free(copy);
    return status;
}

// ---------------------------------------------------------------------------
// The scenes of each scene file: one action target per scene and file, so
// that the action callbacks tell which scene of which file ran.
// ---------------------------------------------------------------------------

enum role : int { hall, warm, siren, arming, disarming, morning, evening, long_run, flood, roles };
const char *const role_names[roles] = {"hall", "warm", "siren", "arm", "disarm", "morning", "evening", "long", "flood"};

uint8_t target(int key, int role) { return static_cast<uint8_t>(20 + 20 * key + role); }

std::string node_text(int node)
{
    if (node == marker_node)
        return "marker";
    if (node >= 20 && node < 60 && (node - 20) % 20 < roles)
        return std::string(role_names[(node - 20) % 20]) + " of key " + std::to_string((node - 20) / 20);
    return "node " + std::to_string(node);
}

// Minutes of the day (UTC) of the two scheduled scenes.
constexpr int morning_slots[] = {6 * 60 + 5, 6 * 60 + 25, 6 * 60 + 50, 7 * 60 + 20, 7 * 60 + 55, 8 * 60 + 30, 9 * 60 + 5};
constexpr int evening_slots[] = {6 * 60 + 12, 6 * 60 + 40, 7 * 60 + 5, 7 * 60 + 35, 8 * 60 + 10, 8 * 60 + 45, 9 * 60 + 20};

bool slot_at(const int (&slots)[7], int64_t minute)
{
    const auto of_day = static_cast<int>(minute % 1440);
    return std::find(std::begin(slots), std::end(slots), of_day) != std::end(slots);
}

scene_def scene_of(int key, int role, const std::string &name = {})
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
        def.events.push_back(sensor_event(temp_node, 1, 250, 1000));
    if (role == morning || role == evening)
        for (const int slot : role == morning ? morning_slots : evening_slots)
            def.schedules.push_back(
                {ZWSCN_SCHEDULE_WEEKLY, 0x7F, static_cast<uint8_t>(slot / 60), static_cast<uint8_t>(slot % 60)});
    return def;
}

struct scene_ids {
    uint32_t scene[roles] = {};
    uint32_t marker = 0;
    uint32_t away = 0;
};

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
    def.lists[2].push_back(door_event(door_node));
    def.lists[2].push_back(intrusion_event(intruder_node));
    return def;
}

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
    // Every state the file may hold, in order; the last one surely written
    // is at `tl_stored` of the network record.
    std::vector<snapshot> timeline;
};

snapshot owned_of(const key_model &f) { return {f.armed, f.alarmed, f.hall}; }

void owned_take(key_model &f, const snapshot &s)
{
    f.armed = s.armed;
    f.alarmed = s.alarmed;
    f.hall = s.hall;
}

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
    view taken_door, taken_temp;
    card_kind card = card_kind::healthy;
    std::map<int, size_t> expect, maybe; // runs by action target
    uint8_t intrusions = 0;
    key_model &now() { return keys[key]; }
};

// Whether an answer on the card means the file holds the change.
bool stores(card_kind kind) { return kind == card_kind::healthy || kind == card_kind::cut; }
// Whether the card refuses a save (a write that fails before the rename).
bool refuses(card_kind kind) { return kind == card_kind::full || kind == card_kind::read_only; }

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

// ---------------------------------------------------------------------------
// One seed's run
// ---------------------------------------------------------------------------

class schedule_run {
public:
    explicit schedule_run(uint64_t seed) : seed_(seed), rng_(seed) {}
    ~schedule_run() { finish(); }
    schedule_run(const schedule_run &) = delete;
    schedule_run &operator=(const schedule_run &) = delete;

    bool run(int steps, const std::string &skip);
    const std::string &failure() const { return failure_; }
    std::string trace() const
    {
        std::string out;
        for (const std::string &line : trace_)
            out += "  " + line + "\n";
        return out;
    }

private:
    using step_fn = void (schedule_run::*)(int x);
    struct step_kind {
        const char *name;
        int weight;
        step_fn run;
    };
    static const step_kind step_kinds[];

    uint64_t seed_;
    std::mt19937_64 rng_;
    std::vector<std::string> trace_;
    std::string failure_;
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

    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    bool coin() { return pick(2) == 1; }
    net_rec &rec(int x) { return *recs_[x]; }
    const std::string &name(int x) { return recs_[x]->name; }
    void note(const std::string &line) { trace_.push_back(line); }
    bool fail(const std::string &what)
    {
        if (failure_.empty())
            failure_ = what;
        return false;
    }
    bool failed() const { return !failure_.empty(); }

    bool setup();
    void finish();

    // Model
    size_t timeline_push(int x, const snapshot &state, bool stored);
    void timeline_stored(int x, size_t at)
    {
        std::atomic<size_t> &stored = rec(x).tl_stored[model_[x].key];
        if (at > stored)
            stored = at;
    }
    void schedules_due(int x, int64_t minute);
    void advance(uint64_t seconds);
    void advance_to(uint64_t time) { advance(time > g_time ? time - g_time : 0); }
    void cache_start(int x);
    void cache_take(int x, bool is_door);
    size_t scenes_read_start(int x);
    void state_taken(int x, bool is_door, bool on, uint64_t stamp);
    void alarm_event(int x);
    void model_bound(int x, bool readable);
    void model_left(int x);
    int64_t next_slot(int64_t after_minute, int64_t within);

    // Driving
    bool settle(int x);
    std::string runs_differ(int x);
    bool wait_runs(int x, int role, const char *what);
    void card_set(int x, card_kind kind);
    void state_report(int x, bool is_door, bool on);
    void door(int x, bool open) { state_report(x, true, open); }
    void temp(int x, bool warm_now) { state_report(x, false, warm_now); }
    void intrusion(int x);
    bool arm_change(int x, bool armed, bool by_save);
    bool owner_clear(int x);
    bool bind_net(int x, bool unreachable = false);
    bool cache_set(int x, int mode);
    size_t context_change(int x);

    // Steps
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
    void busy(int x, bool flood);
    void step_power_cut(int x);
    void revive(int x, card &c, int mode);
};

const schedule_run::step_kind schedule_run::step_kinds[] = {
    {"door", 16, &schedule_run::step_door},
    {"temperature", 6, &schedule_run::step_temp},
    {"intrusion", 5, &schedule_run::step_intrusion},
    {"switch", 2, &schedule_run::step_switch},
    {"time", 8, &schedule_run::step_time},
    {"execute", 4, &schedule_run::step_execute},
    {"arm", 6, &schedule_run::step_arm},
    {"clear", 3, &schedule_run::step_clear},
    {"save away", 3, &schedule_run::step_save_away},
    {"save scene", 2, &schedule_run::step_save_scene},
    {"card", 5, &schedule_run::step_card},
    {"restart", 5, &schedule_run::step_restart},
    {"context", 4, &schedule_run::step_rekey},
    {"read again", 2, &schedule_run::step_reread},
    {"stuck card", 4, &schedule_run::step_stuck},
    {"busy", 3, &schedule_run::step_busy},
    {"flood", 1, &schedule_run::step_flood},
    {"power cut", 4, &schedule_run::step_power_cut},
};

// ---------------------------------------------------------------------------
// Setup and end
// ---------------------------------------------------------------------------

bool schedule_run::setup()
{
    time_set(monday_utc(6, 0, 30));
    zwscn_monotonic_set(schedule_mono);
    if (zwscn_init() != ZWSCN_OK)
        return fail("the library did not start");
    started_ = true;
    for (int x = 0; x < 2; x++) {
        recs_[x] = std::make_unique<net_rec>();
        net_rec &r = rec(x);
        r.name = x == 0 ? "A" : "B";
        r.dev = &devs_[x];
        r.store.folder = dirs_[x].path + "/";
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
                return fail("a network could not be bound");
            scene_ids ids;
            for (int role = 0; role < roles; role++)
                if (save(&rec(x), scene_of(key, role), &ids.scene[role]) != ZWSCN_OK)
                    return fail("a scene could not be saved");
            scene_def mark;
            mark.name = "marker";
            mark.actions.push_back(action(marker_node, 0, 0x20, {0x11}));
            if (save(&rec(x), mark, &ids.marker) != ZWSCN_OK)
                return fail("the marker could not be saved");
            security_def away = away_of(key, ids, armed ? 1 : 0, 0);
            if (save_security(&rec(x), away, &ids.away) != ZWSCN_OK)
                return fail("the security scene could not be saved");
            if (x == 0 && key == 1)
                ids_ = ids;
            else if (std::memcmp(&ids, &ids_, sizeof ids) != 0)
                return fail("the scene files gave other ids");
            key_model &f = m.keys[key];
            f.armed = armed;
            f.hall = scene_of(key, hall).name;
            timeline_push(x, owned_of(f), true);
            if (key == 1)
                zwscn_exit_network(&rec(x));
        }
        model_bound(x, true);
        const int mode = static_cast<int>(pick(4));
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
        if (r)
            zwscn_exit_network(r.get());
    zwscn_shutdown();
    std::lock_guard<std::mutex> guard(g_cards_lock);
    g_cards.clear();
    started_ = false;
}

bool schedule_run::run(int steps, const std::string &skip)
{
    if (!setup())
        return false;
    // Kinds left out (to look past a fault that every seed meets first).
    std::vector<const step_kind *> kinds;
    int total = 0;
    for (const step_kind &k : step_kinds)
        if (("," + skip + ",").find("," + std::string(k.name) + ",") == std::string::npos) {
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
        (this->*kind->run)(x);
        if (!failed())
            settle(0);
        if (!failed())
            settle(1);
    }
    return !failed();
}

// ---------------------------------------------------------------------------
// The model's rules
// ---------------------------------------------------------------------------

size_t schedule_run::timeline_push(int x, const snapshot &state, bool stored)
{
    const int key = model_[x].key;
    std::vector<snapshot> &tl = model_[x].keys[key].timeline;
    tl.push_back(state);
    rec(x).tl_len[key] = tl.size();
    if (stored)
        timeline_stored(x, tl.size() - 1);
    return tl.size() - 1;
}

// The runs of the scheduled scenes of the network's scene file at `minute`.
void schedule_run::schedules_due(int x, int64_t minute)
{
    net_model &m = model_[x];
    if (slot_at(morning_slots, minute))
        m.expect[target(m.key, morning)]++;
    if (slot_at(evening_slots, minute))
        m.expect[target(m.key, evening)]++;
}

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
        for (int x = 0; x < 2; x++) {
            net_model &m = model_[x];
            if (!m.bound || minute == m.last_minute)
                continue;
            if (!m.readable) {
                m.readable = true;
                scenes_read_start(x);
                schedules_due(x, minute);
            } else {
                for (int64_t w = m.last_minute + 1; w <= minute; w++)
                    schedules_due(x, w);
            }
            m.last_minute = minute;
        }
        time_set(stop);
        if (!slot || scene_blocked_)
            continue;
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
}

// The first minute after `after_minute` with a schedule, if it comes within
// `within` minutes; 0 else.
int64_t schedule_run::next_slot(int64_t after_minute, int64_t within)
{
    for (int64_t w = after_minute + 1; w <= after_minute + within; w++)
        if (slot_at(morning_slots, w) || slot_at(evening_slots, w))
            return w;
    return 0;
}

// The cache's answer is where events start from where it is newer than what
// the scene file kept: a start, never a change.
void schedule_run::cache_start(int x)
{
    cache_take(x, true);
    cache_take(x, false);
}

void schedule_run::cache_take(int x, bool is_door)
{
    net_model &m = model_[x];
    if (!m.bound || !m.readable || (m.cache != cache_knows && m.cache != cache_stale))
        return;
    key_model &f = m.now();
    device &d = devs_[x];
    std::lock_guard<std::mutex> guard(d.lock);
    const std::vector<dev_report> &list = is_door ? d.door : d.temp;
    view &v = is_door ? f.door : f.temp;
    view &taken = is_door ? m.taken_door : m.taken_temp;
    const size_t back = m.cache == cache_knows ? 1 : 2;
    if (list.size() >= back) {
        const dev_report &r = list[list.size() - back];
        if (r.stamp > v.stamp) {
            v = {r.state, r.stamp};
            if (is_door)
                f.door_seen[r.state] = true;
        }
        if (r.stamp > taken.stamp)
            taken = {r.state, r.stamp};
    }
    if (back == 2 && !list.empty() && list.back().state != v.state)
        (is_door ? f.door_unsure : f.temp_unsure) = true;
}

// Scenes read after the binding (under a new context id, or a file read
// again): a state starts from the last report of it that the library took
// since the binding, where that is newer than the kept one, and from the
// cache only when the library took none. Returns how many states are left
// to the cache (the library's asks, where it has a reader).
size_t schedule_run::scenes_read_start(int x)
{
    net_model &m = model_[x];
    key_model &f = m.now();
    size_t asked = 0;
    for (const bool is_door : {true, false}) {
        const view &taken = is_door ? m.taken_door : m.taken_temp;
        if (taken.state < 0) {
            cache_take(x, is_door);
            asked += m.cache != cache_none;
            continue;
        }
        view &v = is_door ? f.door : f.temp;
        if (taken.stamp > v.stamp) {
            v = taken;
            if (is_door)
                f.door_seen[taken.state] = true;
        }
        (is_door ? f.door_unsure : f.temp_unsure) = false;
    }
    return asked;
}

// A state report of the door (which the hall light and the alarm watch) or
// of the thermometer (which the warm scene watches), in the order reports
// came: a state that newly meets an event's condition runs its scene.
void schedule_run::state_taken(int x, bool is_door, bool on, uint64_t stamp)
{
    net_model &m = model_[x];
    if (!m.bound || !m.readable)
        return;
    key_model &f = m.now();
    view &v = is_door ? f.door : f.temp;
    const int before = v.state;
    v = {on ? 1 : 0, stamp};
    bool &unsure_flag = is_door ? f.door_unsure : f.temp_unsure;
    const bool unsure = unsure_flag;
    unsure_flag = false;
    if (is_door)
        f.door_seen[on ? 1 : 0] = true;
    if (!on || before == 1)
        return;
    // Against the device's real state (met already) this report changes
    // nothing; against the stale answer it is a change. Either may run.
    if (unsure && !(is_door && f.armed)) {
        m.maybe[target(m.key, is_door ? hall : warm)]++;
        return;
    }
    m.expect[target(m.key, is_door ? hall : warm)]++;
    if (is_door)
        alarm_event(x);
}

// An alarm event of the armed scene fired: the alarm is raised and its scene
// runs, unless the alarm was raised and notified within the last five
// minutes (a siren that keeps ringing runs its scene once).
void schedule_run::alarm_event(int x)
{
    net_model &m = model_[x];
    key_model &f = m.now();
    if (!f.armed)
        return;
    const uint64_t now = g_time;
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
    timeline_push(x, owned_of(f), false);
}

void schedule_run::model_bound(int x, bool readable)
{
    net_model &m = model_[x];
    m.bound = true;
    m.readable = readable;
    m.heard = false;
    m.heard_sure = true;
    m.last_minute = static_cast<int64_t>(g_time / 60);
    m.cache = cache_none;
    m.taken_door = m.taken_temp = view{};
}

// The network ends (or leaves its context): its file takes what memory held.
void schedule_run::model_left(int x)
{
    net_model &m = model_[x];
    timeline_push(x, owned_of(m.now()), true);
}

// ---------------------------------------------------------------------------
// Driving and checking
// ---------------------------------------------------------------------------

std::string schedule_run::runs_differ(int x)
{
    net_model &m = model_[x];
    net_rec &r = rec(x);
    std::map<int, size_t> seen;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        for (const seen_call &c : r.calls)
            if (c.ep == 0 && c.node != marker_node)
                seen[c.node]++;
    }
    std::set<int> nodes;
    for (const auto &e : m.expect)
        nodes.insert(e.first);
    for (const auto &e : seen)
        nodes.insert(e.first);
    std::string out;
    for (const int node : nodes) {
        const size_t want = m.expect.count(node) ? m.expect[node] : 0;
        const size_t may = m.maybe.count(node) ? m.maybe[node] : 0;
        const size_t got = seen.count(node) ? seen[node] : 0;
        if (got < want || got > want + may)
            out += " " + node_text(node) + " ran " + std::to_string(got) + " times, expected " + std::to_string(want) +
                   (may ? " to " + std::to_string(want + may) : "") + ";";
    }
    return out;
}

// Everything queued before a run of the marker scene is done once it shows;
// then the runs, the alarm and the scene names are what the model says.
bool schedule_run::settle(int x)
{
    net_model &m = model_[x];
    net_rec &r = rec(x);
    if (!m.bound || !m.readable || failed())
        return !failed();
    const size_t marks = calls_to(r, marker_node);
    // A queue that a flood filled takes the run once it has room.
    int queued = ZWSCN_ERR_BUSY;
    eventually([&] { return (queued = zwscn_execute_scene(&r, ids_.marker)) != ZWSCN_ERR_BUSY; }, queue_wait);
    if (queued != ZWSCN_OK)
        return fail(name(x) + ": a requested run was refused with " + std::to_string(queued));
    if (!eventually([&] { return calls_to(r, marker_node) > marks; }, queue_wait))
        return fail(name(x) + ": a requested run did not come within " + std::to_string(queue_wait.count()) + " ms");
    if (!eventually([&] { return runs_differ(x).empty(); }, late_wait))
        return fail(name(x) + ": runs differ:" + runs_differ(x));
    // What may or may not have run did, or did not: the count goes on from it.
    for (auto &e : m.maybe)
        if (e.second != 0) {
            m.expect[e.first] = calls_to(r, static_cast<uint8_t>(e.first));
            e.second = 0;
        }
    const key_model &f = m.now();
    const security_seen s = security_read(r, ids_.away);
    if (!s.read)
        return fail(name(x) + ": the security scene cannot be read");
    if (s.armed != f.armed || s.alarmed != f.alarmed)
        return fail(name(x) + ": the security scene is " + (s.armed ? "armed" : "disarmed") + " with the alarm " +
                    (s.alarmed ? "raised" : "off") + ", expected " + (f.armed ? "armed" : "disarmed") + " with it " +
                    (f.alarmed ? "raised" : "off"));
    const std::string hall_name = scene_name(r, ids_.scene[hall]);
    if (hall_name != f.hall)
        return fail(name(x) + ": the hall scene is named '" + hall_name + "', expected '" + f.hall + "'");
    // Where the door's and the thermometer's events stand: the last report
    // in the order things happened, or the start a binding took.
    for (const int role : {hall, warm}) {
        const view &v = role == hall ? f.door : f.temp;
        const uint8_t status = v.state < 0 ? ZWSCN_STS_NONE : v.state == 1 ? ZWSCN_EV_MATCH : ZWSCN_EV_NO_MATCH;
        const auto seen = event_state(r, ids_.scene[role]);
        if (seen.first != status || seen.second != v.stamp)
            return fail(name(x) + ": the " + role_names[role] + " scene's event has status " +
                        std::to_string(seen.first) + " from " + std::to_string(seen.second) + ", expected " +
                        std::to_string(status) + " from " + std::to_string(v.stamp));
    }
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
    return fail(name(x) + ": " + what + " (" + node_text(node) + " ran " + std::to_string(calls_to(rec(x), node)) +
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

void schedule_run::state_report(int x, bool is_door, bool on)
{
    advance(1);
    const uint64_t t = g_time;
    dev_report r{t, on ? 1 : 0, is_door ? door_report(t, on) : sensor_report(t, 1, on ? 260 : 200)};
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        (is_door ? devs_[x].door : devs_[x].temp).push_back(r);
    }
    note("   " + name(x) + (is_door ? on ? " door open" : " door closed" : on ? " temperature 26.0" : " temperature 20.0") +
         " at " + std::to_string(t));
    if (model_[x].bound) {
        send(rec(x), is_door ? door_node : temp_node, is_door ? 0x30 : 0x31,
             is_door ? ZWSCN_REPORT_VALUE : ZWSCN_REPORT_SENSOR, r.bytes);
        (is_door ? model_[x].taken_door : model_[x].taken_temp) = {r.state, t};
    }
    state_taken(x, is_door, on, t);
}

void schedule_run::intrusion(int x)
{
    advance(1);
    note("   " + name(x) + " intrusion at " + std::to_string(g_time.load()));
    if (!model_[x].bound)
        return;
    send(rec(x), intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_time, ++model_[x].intrusions));
    if (model_[x].readable)
        alarm_event(x);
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
    const size_t at = timeline_push(x, next, false);
    int answer = 0;
    if (by_save) {
        security_def def = away_of(m.key, ids_, armed ? 1 : 0, ids_.away);
        uint32_t id = 0;
        answer = save_security(&rec(x), def, &id);
    } else {
        answer = zwscn_security_scene_set_arm_state(&rec(x), ids_.away, armed ? 1 : 0);
    }
    if (answer != ZWSCN_OK)
        return fail(name(x) + ": the owner's " + (armed ? "arm" : "disarm") + " was answered " + std::to_string(answer));
    owned_take(m.now(), next);
    m.expect[target(m.key, armed ? arming : disarming)]++;
    if (stores(m.card))
        timeline_stored(x, at);
    return true;
}

bool schedule_run::owner_clear(int x)
{
    net_model &m = model_[x];
    snapshot next = owned_of(m.now());
    next.alarmed = false;
    note("   " + name(x) + " clear on a " + card_text(m.card) + " card");
    const size_t at = timeline_push(x, next, false);
    const int answer = zwscn_security_scene_set_alarm_state(&rec(x), ids_.away, 0);
    if (answer != ZWSCN_OK)
        return fail(name(x) + ": the owner's clear was answered " + std::to_string(answer));
    owned_take(m.now(), next);
    if (stores(m.card))
        timeline_stored(x, at);
    return true;
}

bool schedule_run::bind_net(int x, bool unreachable)
{
    net_model &m = model_[x];
    const int bound = bind_rec(rec(x), dirs_[x].path, key_text(x, m.key), unreachable);
    if (bound != ZWSCN_OK)
        return fail(name(x) + ": the binding was answered " + std::to_string(bound));
    model_bound(x, !unreachable);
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
        return fail(name(x) + ": the cache reader was refused with " + std::to_string(set));
    cache_start(x);
    return true;
}

// ---------------------------------------------------------------------------
// Steps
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

void schedule_run::step_intrusion(int x) { intrusion(x); }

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
        fail(name(x) + ": a requested run of " + role_names[role] + " was refused with " + std::to_string(queued));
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
        fail(name(x) + ": a save of the security scene was answered " + std::to_string(answer) + ", expected " +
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
    const size_t at = timeline_push(x, next, false);
    scene_def def = scene_of(m.key, hall, next.hall);
    def.id = ids_.scene[hall];
    uint32_t id = 0;
    const int answer = save(&rec(x), def, &id);
    const int want = refuses(m.card) ? ZWSCN_ERR_STORE : ZWSCN_OK;
    if (answer != want) {
        fail(name(x) + ": a save of the hall scene was answered " + std::to_string(answer) + ", expected " +
             std::to_string(want));
        return;
    }
    if (answer == ZWSCN_OK) {
        owned_take(m.now(), next);
        if (stores(m.card))
            timeline_stored(x, at);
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
void schedule_run::step_restart(int x)
{
    enum { by_exit, by_new_binding, by_shutdown };
    static const int hows[] = {by_exit, by_exit, by_new_binding, by_new_binding, by_shutdown};
    const int how = hows[pick(std::size(hows))];
    const size_t down_reports = how == by_new_binding ? 0 : pick(3);
    std::vector<std::pair<bool, bool>> downs; // door?, state
    for (size_t i = 0; i < down_reports; i++)
        downs.emplace_back(coin(), coin());
    const uint64_t pause = 1 + pick(90);
    const int modes[2] = {static_cast<int>(pick(4)), static_cast<int>(pick(4))};
    const size_t live = pick(4); // 0 none, 1 door, 2 temperature, 3 intrusion
    const bool live_state = coin();
    static const char *const how_texts[] = {"exit", "new binding", "shutdown"};
    note(std::string("   ") + how_texts[how] + ", " + std::to_string(down_reports) + " reports while down, " +
         std::to_string(pause) + " s, " + cache_texts[modes[0]] +
         (how == by_shutdown ? std::string(" (the other: ") + cache_texts[modes[1]] + ")" : std::string()));
    const std::vector<int> nets = how == by_shutdown ? std::vector<int>{x, 1 - x} : std::vector<int>{x};
    for (int y : nets) {
        card_set(y, card_kind::healthy);
        if (!settle(y))
            return;
        model_left(y);
    }
    if (how == by_exit)
        zwscn_exit_network(&rec(x));
    if (how == by_shutdown)
        zwscn_shutdown();
    if (how != by_new_binding)
        for (int y : nets)
            model_[y].bound = false;
    for (const auto &d : downs)
        d.first ? door(x, d.second) : temp(x, d.second);
    advance(pause);
    if (how == by_shutdown && zwscn_init() != ZWSCN_OK) {
        fail("the library did not start again");
        return;
    }
    for (size_t i = 0; i < nets.size(); i++)
        if (!bind_net(nets[i]) || !cache_set(nets[i], modes[i]))
            return;
    if (live == 1)
        door(x, live_state);
    if (live == 2)
        temp(x, live_state);
    if (live == 3)
        intrusion(x);
}

// The network's context id changes to its other key: its file takes what
// memory held, and the other key's scenes apply from now on, starting from
// their kept states and the cache.
size_t schedule_run::context_change(int x)
{
    net_model &m = model_[x];
    const int next = 1 - m.key;
    model_left(x);
    const std::string key = key_text(x, next);
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(rec(x).lock);
        hooks = rec(x).hooks;
    }
    hooks.op_notify(&rec(x), 8, 0, key.c_str(), key.size() + 1);
    m.key = next;
    m.heard_sure = false;
    // The old id's node ids name other devices under the new one: the
    // library forgets what it took of them.
    m.taken_door = m.taken_temp = view{};
    const size_t asked = scenes_read_start(x);
    // Scenes read within a minute of a schedule: whether that minute's run of
    // the new file comes is left to the library.
    const auto minute = static_cast<int64_t>(g_time / 60);
    for (const int role : {morning, evening})
        if (slot_at(role == morning ? morning_slots : evening_slots, minute))
            m.maybe[target(next, role)]++;
    return asked;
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
    const size_t before = asks_of(rec(x));
    const size_t asks = context_change(x);
    // The library asks the cache once it read the new scenes. Asked after
    // the live report below, a cache that knows the last report answers
    // that report, and the state before it is unknown; one that knows the
    // report before the last answers the state the device had before it,
    // where the model took the cache's answer at the change. The live
    // report waits for the asks.
    if (live == 1 && m.cache != cache_none && asks &&
        !eventually([&] { return asks_of(rec(x)) >= before + asks; }, bound_wait)) {
        fail(name(x) + ": the cache was not asked for the new scenes' states");
        return;
    }
    if (live == 1)
        door(x, live_state);
    if (live == 2)
        intrusion(x);
    const std::string want = m.now().hall;
    if (!eventually([&] { return scene_name(rec(x), ids_.scene[hall]) == want; }, queue_wait))
        fail(name(x) + ": the scenes of the new context id did not come");
}

// The network starts while its scene file cannot be opened: it has no
// scenes until the file is read again at the next minute. Meanwhile the
// devices may report, and the next minute may be one of a schedule.
void schedule_run::step_reread(int x)
{
    net_model &m = model_[x];
    const bool aim = coin();
    const int mode = static_cast<int>(pick(4));
    const size_t meanwhile = pick(3);
    std::vector<std::pair<bool, bool>> reports;
    for (size_t i = 0; i < meanwhile; i++)
        reports.emplace_back(coin(), coin());
    note(std::string("   unreadable at the start, read at ") + (aim ? "a schedule's minute" : "the next minute") + ", " +
         cache_texts[mode] + ", " + std::to_string(meanwhile) + " reports meanwhile");
    card_set(x, card_kind::healthy);
    if (!settle(x) || !settle(1 - x))
        return;
    model_left(x);
    zwscn_exit_network(&rec(x));
    m.bound = false;
    // Half a minute before a minute (a schedule's if asked and near).
    const auto minute = static_cast<int64_t>(g_time / 60);
    int64_t read_at = minute + 2;
    if (aim)
        if (const int64_t slot = next_slot(minute + 1, 40))
            read_at = slot;
    advance_to(static_cast<uint64_t>(read_at) * 60 - 30);
    if (!bind_net(x, true))
        return;
    if (zwscn_count_scenes(&rec(x)) != 0) {
        fail(name(x) + ": the scene file was read though it was out of reach");
        return;
    }
    if (!cache_set(x, mode))
        return;
    for (const auto &r : reports)
        r.first ? door(x, r.second) : temp(x, r.second);
    advance_to(static_cast<uint64_t>(read_at) * 60 + 5);
    if (!eventually([&] { return zwscn_count_scenes(&rec(x)) > 0; }, queue_wait))
        fail(name(x) + ": the scenes were not read at the next minute");
}

// Runs `undo` when the scope ends, whatever ended it.
struct on_exit {
    std::function<void()> undo;
    ~on_exit() { undo(); }
};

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
        at = timeline_push(x, next, false);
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
            fail(name(x) + ": memory took the owner's " + (armed ? "arm" : "disarm") + " only once the card did");
            return;
        }
    }
    if (change == clear_then_intrusion) {
        snapshot next = owned_of(fx);
        next.alarmed = false;
        at = timeline_push(x, next, false);
        owned_take(fx, next);
        net_rec *r = &rec(x);
        const uint32_t away = ids_.away;
        owner = std::thread([r, away, &answer] { answer = zwscn_security_scene_set_alarm_state(r, away, 0); });
        if (!eventually([&] { return !security_read(rec(x), ids_.away).alarmed; }, bound_wait)) {
            fail(name(x) + ": memory took the owner's clear only once the card did");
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
        fail(name(y) + ": a requested run was refused");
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
        fail(name(y) + ": no completion callback came with the action (the driver's fault)");
        return;
    }
    cmpl(&ry, target(my.key, hall), 0, 0x25, 0);
    if (!eventually([&] { return action_status(ry, ids_.scene[hall]) == ZWSCN_STS_DONE; }, bound_wait)) {
        fail(name(y) + ": a completion waited for " + name(x) + "'s stuck card");
        return;
    }
    // A new context id: its scenes are read and the cache is asked for their
    // events.
    const size_t asked = asks_of(ry);
    context_change(y);
    const std::string hall_now = my.now().hall;
    if (!eventually([&] { return scene_name(ry, ids_.scene[hall]) == hall_now; }, bound_wait)) {
        fail(name(y) + ": the scenes of a new context id waited for " + name(x) + "'s stuck card");
        return;
    }
    if (my.cache != cache_none && !eventually([&] { return asks_of(ry) > asked; }, bound_wait)) {
        fail(name(y) + ": a cache ask waited for " + name(x) + "'s stuck card");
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
        fail(name(x) + ": the owner's change was answered " + std::to_string(answer.load()));
        return;
    }
    if (change != intrusion_only)
        timeline_stored(x, at);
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
    note(std::string("   a long run in progress, ") +
         (flood_queue ? "the queue filled with runs" : minute ? "runs and a schedule queued" : "runs queued") +
         ", then " + (by_door ? "the door opens" : "an intrusion"));
    if (!mx.now().armed && !arm_change(x, true, false))
        return;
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
        fail(name(x) + ": a requested run was refused");
        return;
    }
    mx.expect[target(mx.key, long_run)]++;
    if (!eventually([&] { return rx.blocked.load(); }, queue_wait)) {
        fail(name(x) + ": the long run did not start");
        return;
    }
    if (flood_queue) {
        size_t accepted = 0;
        for (int i = 0; i < 600; i++) {
            const int queued = zwscn_execute_scene(&rx, ids_.scene[flood]);
            if (queued == ZWSCN_ERR_BUSY)
                break;
            if (queued != ZWSCN_OK) {
                fail(name(x) + ": a requested run was refused with " + std::to_string(queued));
                return;
            }
            accepted++;
        }
        note("   " + std::to_string(accepted) + " runs queued");
        mx.expect[target(mx.key, flood)] += accepted;
    } else {
        if (zwscn_execute_scene(&rx, ids_.scene[hall]) != ZWSCN_OK ||
            zwscn_execute_scene(&rec(y), ids_.scene[warm]) != ZWSCN_OK) {
            fail("a requested run was refused");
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
    scene_blocked_ = false;
    rx.block_node = -1;
    rx.action_gate.open();
    if (!settle(x) || !settle(y) || !raised)
        return;
    // The siren's action comes right after the last action of the run that
    // was in progress.
    std::vector<seen_call> all;
    for (int n : {0, 1}) {
        std::lock_guard<std::mutex> guard(rec(n).lock);
        for (const seen_call &c : rec(n).calls)
            all.push_back(c);
    }
    std::vector<seen_call> mine;
    {
        std::lock_guard<std::mutex> guard(rx.lock);
        mine = rx.calls;
    }
    const uint8_t siren_node = target(mx.key, siren), long_node = target(mx.key, long_run);
    const auto s = std::find_if(mine.rbegin(), mine.rend(), [&](const seen_call &c) { return c.node == siren_node; });
    const auto l = std::find_if(s, mine.rend(), [&](const seen_call &c) { return c.node == long_node && c.ep == 2; });
    if (s == mine.rend() || l == mine.rend()) {
        fail(name(x) + ": the siren or the long run is missing");
        return;
    }
    const auto between = std::count_if(all.begin(), all.end(),
                                       [&](const seen_call &c) { return c.seq > l->seq && c.seq < s->seq; });
    if (between != 0)
        fail(name(x) + ": the alarm's scene waited for " + std::to_string(between) +
             " more actions than the run in progress");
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
        subs.push_back(pick(6));
    const int mode = coin() ? cache_knows : cache_empty;
    note("   the power fails at write step " + std::to_string(at) + "; after it " + cache_texts[mode]);
    card_set(x, card_kind::healthy);
    if (!settle(x))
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
        fail(back.name + ": the binding failed");
        return;
    }
    on_exit unbind{[&] { zwscn_exit_network(&back); }};
    if (mode == cache_knows && zwscn_cache_get_set(&back, schedule_cache) != ZWSCN_OK) {
        fail(back.name + ": the cache reader was refused");
        return;
    }
    const auto through = [&] {
        const size_t marks = calls_to(back, marker_node);
        return zwscn_execute_scene(&back, ids_.marker) == ZWSCN_OK &&
               eventually([&] { return calls_to(back, marker_node) > marks; }, queue_wait);
    };
    if (!through()) {
        fail(back.name + ": a requested run did not come");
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
        fail(back.name + ": it holds armed " + std::to_string(s.armed) + ", alarm " + std::to_string(s.alarmed) +
             ", hall '" + hall_name + "'; answered before the cut: armed" + list(armed) + ", alarm" + list(alarmed) +
             ", hall" + list(halls));
        return;
    }
    // The door opens: against the cache's last report, or, without it,
    // against a state its own file kept (an open door it never saw cannot be
    // one).
    int latest = -1;
    {
        std::lock_guard<std::mutex> guard(devs_[x].lock);
        if (!devs_[x].door.empty())
            latest = devs_[x].door.back().state;
    }
    advance(1);
    send(back, door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_time, true));
    if (!through()) {
        fail(back.name + ": a requested run did not come");
        return;
    }
    const size_t halls_ran = calls_to(back, target(m.key, hall));
    const size_t sirens = calls_to(back, target(m.key, siren));
    const bool known = mode == cache_knows && latest != -1;
    const bool must = known ? latest != 1 : !f.door_seen[1];
    const bool may = known ? must : true;
    if (halls_ran < (must ? 1u : 0u) || halls_ran > (may ? 1u : 0u) || sirens != (halls_ran && s.armed ? 1u : 0u))
        fail(back.name + ": the door's opening ran the hall scene " + std::to_string(halls_ran) + " and the siren " +
             std::to_string(sirens) + " times; " +
             (known ? std::string("the cache knew the door ") + (latest ? "open" : "closed")
                    : std::string("its file never saw the door ") + (f.door_seen[1] ? "closed only" : "open")));
}

// ---------------------------------------------------------------------------
// The schedule
// ---------------------------------------------------------------------------

struct scene_schedule_fixture : ::testing::Test {
    zw_test::log_capture log;
    void SetUp() override { zws_write_step_hook_set(card_hook); }
    void TearDown() override
    {
        zws_write_step_hook_set(nullptr);
        zwscn_clock_set(nullptr);
        zwscn_monotonic_set(nullptr);
    }
};

TEST_F(scene_schedule_fixture, EverySeededScheduleKeepsWhatMustAlwaysHold)
{
    const uint64_t one = env_number("ZW_SCHEDULE_SEED", 0);
    const uint64_t seeds = env_number("ZW_SCHEDULE_SEEDS", 24);
    // A long hunt is split over processes by their first seeds.
    const uint64_t first = std::max<uint64_t>(env_number("ZW_SCHEDULE_FIRST", 1), 1);
    const auto steps = static_cast<int>(env_number("ZW_SCHEDULE_STEPS", 30));
    const char *skip = std::getenv("ZW_SCHEDULE_SKIP");
    std::vector<uint64_t> failed;
    const uint64_t from = one ? one : first;
    const uint64_t to = one ? one : first + seeds - 1;
    for (uint64_t seed = from; seed <= to; seed++) {
        log.clear();
        schedule_run run(seed);
        if (!run.run(steps, skip ? skip : "")) {
            failed.push_back(seed);
            ADD_FAILURE() << "seed " << seed << ": " << run.failure() << "\nsteps:\n" << run.trace();
            if (std::getenv("ZW_SCHEDULE_LOG"))
                for (const std::string &line : log.lines())
                    std::cout << "  log: " << line;
        }
    }
    std::ostringstream out;
    for (const uint64_t seed : failed)
        out << " " << seed;
    std::cout << "schedule seeds: " << (one ? 1 : seeds) << " run, " << failed.size() << " failed" << out.str()
              << std::endl;
}

} // namespace
