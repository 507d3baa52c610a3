#include "scene/zwscn.h"

#include "scene/zwscn_match.h"
#include "scene/zwscn_state.h"
#include "scene/zwscn_store.h"
#include "scene/zwscn_tz.h"
#include "util/zws_file.h"
#include "util/zws_log.h"
#include "util/zwu_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// What zwscn_get_security_scene hands out: the record, owning the events of
// its four state changes.
struct zwscn_security_scene_obj {
    zwscn_security_scene_t rec;
};

namespace {

// Work waiting for the Scene thread, over all networks. Beyond it reports
// are dropped (and logged), so that a device that floods cannot grow the
// queue: first those that only tell an action's state, then states an event
// watches, never a thing that happened while one of those can go.
constexpr size_t queue_max = 256;
// Unbound networks remembered for zwscn_network_view_get.
constexpr size_t unbound_kept = 8;
// The longest report record the hooks take.
constexpr size_t record_max = 32;
// The largest storage file read (the limits keep real ones far below).
constexpr size_t file_max = 4u << 20;
// A schedule runs its scene at most once in this time: a local time that a
// change from daylight-saving time repeats, or a clock set back, does not run
// it twice.
constexpr uint64_t refire_gap = 3 * 3600;
// The Scene thread makes up for minutes it missed while busy or late (the
// monotonic clock moved as far as the wall clock) up to this many, the
// latest ones; a stepped wall clock replays nothing.
constexpr int64_t catch_up_minutes = 60;
// Wall and monotonic clocks that part by this much between two looks: the
// wall clock was stepped.
constexpr int64_t step_min = 30;
// A key press, a notification or a Basic Set happens when its report comes
// in: the host library stamps it then, so a stamp this far from the clock at
// its arrival is a cached one replayed, not a new happening.
constexpr uint64_t fresh_window = 120;
// A re-raised alarm's time reaches the file at most this often (monotonic
// seconds): a siren that notifies every few seconds must not wear the disk.
constexpr uint64_t alarm_store_gap = 600;
// Alarm notifications this close together (monotonic seconds) are one
// burst: a siren that keeps ringing runs its scene once. A notification after
// a longer quiet is a new intrusion, even when nobody cleared the alarm.
constexpr uint64_t alarm_quiet_gap = 300;
// A change of what decides the next run (an event's state, a schedule's
// last run) reaches the state file at most this often (monotonic seconds);
// report times alone wait for the network's exit.
constexpr uint64_t state_store_gap = 30;

std::atomic<zwscn_clock_fn> g_clock{nullptr};
std::atomic<zwscn_clock_fn> g_mono{nullptr};

uint64_t clock_now()
{
    const zwscn_clock_fn clock = g_clock.load();
    return clock ? clock() : zwu_time_now();
}

uint64_t mono_now()
{
    if (const zwscn_clock_fn clock = g_mono.load())
        return clock();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct scene_log {
    uint64_t curr_op = 0;
    uint64_t cur_scened = 0;
    uint64_t cur_trigger = 0;
    uint64_t last_scened = 0;
    uint64_t last_trigger = 0;
    uint64_t last_time = 0;
};

struct security_log {
    uint32_t counter = 0;
    uint32_t scened = 0;
};

// The states of a security scene (its record's last changes, in order), and
// their log entries.
enum : size_t { state_arm, state_disarm, state_alarm_on, state_alarm_off };

const char *state_text(size_t state)
{
    static const char *const texts[] = {"armed", "disarmed", "alarm raised", "alarm cleared"};
    return texts[state];
}


struct network {
    void *ctx = nullptr;
    zwscn_init_network_t param{};
    // The Scene thread's alone.
    int64_t last_minute = 0;
    uint64_t steps_seen = 0;
    // Written under the library's lock; a run reads it between its actions.
    std::atomic<bool> bound{false};
    int busy = 0; // pieces of work of this network under way on the Scene thread
    int status_updates = 0;
    // Under `lock`.
    std::mutex lock;
    std::string key;
    std::string path;
    zwscn::store data;
    uint64_t generation = 0;
    std::array<scene_log, 8> logs{};
    std::array<security_log, 8> security_logs{};
    // A file of a later format is left alone: nothing is written over it.
    bool read_only = false;
    // A file that exists but could not be opened (no descriptor left, no
    // right to read it) is left alone too, and read again at each minute and
    // each save until it can be.
    bool unreadable = false;
    // Memory holds a change the file lacks (a write failed, or its folder
    // sync did): the whole state is written again at each minute until a
    // write succeeds.
    bool unstored = false;
    // The interfaces the events watch, for the report hook: behind a lock of
    // their own, since `lock` is held while the file is written.
    mutable std::mutex watch_lock;
    std::vector<uint32_t> watch;
    uint64_t alarm_stored = 0; // monotonic time the file last took the alarm state
    // Per security scene: monotonic time of the last alarm notification.
    std::map<uint32_t, uint64_t> alarm_heard;
    // The state file beside the scene file, what it holds (whole, and
    // what decides runs), and when it was last written (monotonic).
    std::string state_path;
    std::vector<uint8_t> state_stored, state_decisive;
    uint64_t state_written = 0;
    // The daemon's reader of the host library's cache (null: none).
    zwscn_cache_get_fn cache_get = nullptr;
    // The zone schedules run in; with `follow`, the system's, and the stamp
    // of the files it came from.
    zwscn::time_zone zone;
    std::string zone_name;
    bool follow = false;
    std::string tz_path, localtime_path;
    std::string zone_stamp;
};
using network_p = std::shared_ptr<network>;

enum class job_kind { run, update, report, completion, rekey, seed };

// What a job is worth when the queue is full: reports of the lower ranks
// make room for the others.
enum job_rank : int { rank_status = 1, rank_state = 2, rank_event = 3, rank_work = 4 };

struct job {
    job_kind kind = job_kind::run;
    job_rank rank = rank_work;
    bool fresh = false; // a report of a thing that happened just now
    // When it became due, on the monotonic clock: a schedule's run at its
    // minute, other work when it was queued.
    uint64_t due = 0;
    uint64_t found = 0;  // a schedule's run: when the Scene thread saw its minute
    bool behind = false; // queued while the Scene thread was at work
    network_p net;
    uint32_t id = 0;
    uint8_t trigger = 0;
    uint8_t node_id = 0;
    uint8_t ep_id = 0;
    uint16_t cls = 0;
    int value = 0; // report kind, or completion result
    std::array<uint8_t, record_max> record{};
    size_t length = 0;
    std::string key;
};

// Lock order: the library's lock, then a network's; nothing takes the
// library's lock while it holds a network's.
struct library {
    std::mutex lock;
    std::condition_variable wake; // the Scene thread
    std::condition_variable idle; // a piece of work ended
    bool running = false;
    bool stopping = false;
    std::thread thread;
    std::thread::id thread_id;
    uint64_t clock_changes = 0;
    std::deque<job> queue;
    // Runs of schedules, outside the queue's limit: bounded by the scenes.
    std::deque<job> scheduled;
    bool working = false; // the Scene thread runs a piece of work
    bool dropping = false;
    // The clocks at the Scene thread's last look, and how many times the
    // wall clock was seen stepped.
    uint64_t last_wall = 0, last_mono = 0;
    uint64_t steps = 0;
    std::vector<network_p> nets;
    char init_thread_name[16] = {};
};

// Never destroyed: a thread object must not be torn down at exit while the
// thread might still be joinable.
library &lib()
{
    static library *instance = new library;
    return *instance;
}

network_p find_net(library &l, void *ctx)
{
    for (const network_p &n : l.nets)
        if (n->ctx == ctx && n->bound)
            return n;
    return nullptr;
}

network_p bound_net(void *ctx)
{
    if (!ctx)
        return nullptr;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.running ? find_net(l, ctx) : nullptr;
}

// Room for `incoming` in a full queue: the oldest report of the lowest rank
// queued goes, when that rank is not above the incoming job's. False when
// the incoming job is the one to drop.
bool room_make(std::deque<job> &queue, const job &incoming)
{
    auto victim = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->rank <= rank_state && (victim == queue.end() || it->rank < victim->rank))
            victim = it;
    if (victim == queue.end() || victim->rank > incoming.rank)
        return false;
    queue.erase(victim);
    return true;
}

int enqueue(job j)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.running || !j.net || !j.net->bound)
        return ZWSCN_ERR_NOT_FOUND;
    if (l.queue.size() >= queue_max) {
        const bool room = room_make(l.queue, j);
        if (!l.dropping)
            ZWS_LOG_WARN("Scene queue full: work dropped");
        l.dropping = true;
        if (!room)
            return ZWSCN_ERR_BUSY;
    } else {
        l.dropping = false;
    }
    j.due = mono_now();
    j.behind = l.working;
    l.queue.push_back(std::move(j));
    l.wake.notify_all();
    return ZWSCN_OK;
}

// The work to take next (library lock held): the one that became due first,
// a schedule's run in the same second going first. But a report that waited
// behind a run goes before the minutes that came while that run was under
// way: an event waits at most for the run in progress, however long it is.
std::deque<job> &next_due(library &l)
{
    if (l.scheduled.empty())
        return l.queue;
    if (l.queue.empty())
        return l.scheduled;
    const job &run = l.scheduled.front(), &other = l.queue.front();
    const bool waited = other.kind == job_kind::report && other.behind && other.due <= run.found;
    return other.due < run.due || waited ? l.queue : l.scheduled;
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

bool key_valid(const char *key)
{
    for (int i = 0; i < 24; i++)
        if (!std::isxdigit(static_cast<unsigned char>(key[i])))
            return false;
    return key[24] == '\0';
}

std::string storage_path(const std::string &dir, const std::string &key)
{
    if (dir.empty())
        return {};
    return dir + (dir.back() == '/' ? "" : "/") + "scenes_" + key + ".dat";
}

// Temporary files that a save cut short (the process died between writing
// and renaming) left beside the scene file: nothing reads them, and each
// would stay for good. No save of this file runs while it is loaded.
void leftovers_remove(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string name = dir + "/" + e->d_name;
        if (::unlink(name.c_str()) == 0)
            ZWS_LOG_INFORMATION("Removed '%s' left by an unfinished save", name.c_str());
    }
    ::closedir(d);
}

// Moves a refused file aside to the first of "<path>.bad", "<path>.bad.1",
// ... that is free: a second refusal must not take the first one's data.
void refused_keep(const std::string &path)
{
    for (unsigned k = 0; k < 10000; k++) {
        const std::string bad = path + ".bad" + (k == 0 ? std::string() : "." + std::to_string(k));
        struct stat st;
        if (::lstat(bad.c_str(), &st) == 0)
            continue;
        if (std::rename(path.c_str(), bad.c_str()) != 0)
            ZWS_LOG_ERROR("Failed to rename scene file '%s' to '%s': %s", path.c_str(), bad.c_str(),
                          std::strerror(errno));
        return;
    }
    ZWS_LOG_ERROR("Scene file '%s' refused: no free name to keep it under", path.c_str());
}

// The network's stored scenes; a missing file is a network without scenes,
// a file that cannot be read whole is refused and kept aside, a file of a
// later format is left in place and makes the network read-only. A file
// that is there but cannot be opened gives no scenes and its errno in
// `open_error` (else 0): its scenes are not lost, only out of reach now.
zwscn::store store_load(const std::string &path, bool *read_only, int *open_error)
{
    zwscn::store data;
    *read_only = false;
    *open_error = 0;
    if (path.empty())
        return data;
    leftovers_remove(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *open_error = errno;
        return data;
    }
    std::vector<uint8_t> bytes;
    bool read_ok = true;
    for (;;) {
        uint8_t chunk[8192];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZWS_LOG_ERROR("Failed to read scene file '%s': %s", path.c_str(), std::strerror(errno));
            read_ok = false;
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > file_max) {
            ZWS_LOG_ERROR("Scene file '%s' is larger than %zu bytes", path.c_str(), file_max);
            read_ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    std::string why;
    const int decoded = read_ok ? zwscn::store_decode(bytes.data(), bytes.size(), &data, &why) : -1;
    if (decoded == 0)
        return data;
    if (decoded == zwscn::store_newer) {
        // Written by a later build that ran before this one: its scenes come
        // back with it, so nothing here may write over them.
        ZWS_LOG_ERROR("Scene file '%s' has a %s: its scenes are not run and changes are refused until a build "
                      "that reads it runs",
                      path.c_str(), why.c_str());
        *read_only = true;
        return {};
    }
    if (read_ok)
        ZWS_LOG_ERROR("Scene file '%s' refused (%s): the network starts without scenes", path.c_str(), why.c_str());
    // Kept for inspection; the next save writes a new file.
    refused_keep(path);
    return {};
}

void unreadable_log(const std::string &path, int error)
{
    ZWS_LOG_ERROR("Failed to open scene file '%s': %s: its scenes are not run and changes are refused until it "
                  "can be read (tried again each minute and at each save)",
                  path.c_str(), std::strerror(error));
}

// What store_write gives when the file took `data` but its folder sync
// failed: the new file is in place, and may not survive a crash.
constexpr int store_unsynced = 1;

// Writes `data` as the network's file (network lock held); 0,
// store_unsynced, ZWSCN_ERR_STORE or ZWSCN_ERR_MEMORY.
int store_write(const network &n, const zwscn::store &data)
{
    if (n.read_only) {
        ZWS_LOG_ERROR("Scene file '%s' is of a later format: change refused", n.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    if (n.unreadable) {
        ZWS_LOG_ERROR("Scene file '%s' cannot be read: change refused, so as not to write over its scenes",
                      n.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    if (n.path.empty())
        return ZWSCN_OK;
    try {
        const std::vector<uint8_t> bytes = zwscn::store_encode(data);
        bool replaced = false;
        if (zws_write_to_file_path_replaced(n.path.c_str(), reinterpret_cast<const char *>(bytes.data()),
                                            bytes.size(), &replaced) != 0) {
            if (!replaced)
                return ZWSCN_ERR_STORE;
            ZWS_LOG_ERROR("Scene file '%s' written but its folder not synced: the change holds, and the file is "
                          "written again at the next minute",
                          n.path.c_str());
            return store_unsynced;
        }
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    return ZWSCN_OK;
}

// ---------------------------------------------------------------------------
// Finding things (network lock held)
// ---------------------------------------------------------------------------

template <class T>
T *by_id(std::vector<T> &list, uint32_t id)
{
    const auto it = std::lower_bound(list.begin(), list.end(), id, [](const T &t, uint32_t v) { return t.id < v; });
    return it != list.end() && it->id == id ? &*it : nullptr;
}

template <class T>
void insert_sorted(std::vector<T> &list, T item)
{
    const auto it = std::lower_bound(list.begin(), list.end(), item.id,
                                     [](const T &t, uint32_t v) { return t.id < v; });
    list.insert(it, std::move(item));
}

// A new id, not held by `list`: the next of the counter, from 1 again past
// the largest id a client can name (the lists hold far fewer ids).
template <class T>
uint32_t id_allocate(zwscn::store &data, std::vector<T> &list)
{
    for (;;) {
        const uint32_t id = data.next_id == 0 || data.next_id > ZWSCN_ID_MAX ? 1 : data.next_id;
        data.next_id = id + 1;
        if (!by_id(list, id))
            return id;
    }
}

void id_note(zwscn::store &data, uint32_t id)
{
    if (data.next_id != 0 && id >= data.next_id)
        data.next_id = id + 1;
}

// Takes note of the interfaces the events watch (network lock held), after
// any change of the event lists.
void watch_note(network &n)
{
    std::vector<uint32_t> watch;
    const auto add = [&](const std::vector<zwscn::entry> &list) {
        for (const zwscn::entry &e : list)
            watch.push_back(e.ifd);
    };
    for (const zwscn::scene &sc : n.data.scenes)
        add(sc.events);
    for (const zwscn::security_scene &ss : n.data.security_scenes)
        for (const std::vector<zwscn::entry> &list : ss.events)
            add(list);
    std::sort(watch.begin(), watch.end());
    watch.erase(std::unique(watch.begin(), watch.end()), watch.end());
    std::lock_guard<std::mutex> guard(n.watch_lock);
    n.watch.swap(watch);
}

// The state file of a scene file: beside it, ".state" for ".dat".
std::string state_path_of(const std::string &path)
{
    if (path.empty())
        return {};
    const std::string dat = ".dat";
    const bool ends = path.size() >= dat.size() && path.compare(path.size() - dat.size(), dat.size(), dat) == 0;
    return (ends ? path.substr(0, path.size() - dat.size()) : path) + ".state";
}

// What a state file held when it was read or last written: whole, and what
// of it decides runs.
struct state_held {
    std::vector<uint8_t> stored, decisive;
};

// The states kept in the state file put onto the events and schedules read
// from the scene file. An event it keeps nothing for (a file from before
// states were kept, or one lost) starts from the state the host library's
// cache replays, stamped before the binding at `bound_at`: a state that
// did not change across a restart is no change, while a live report is
// never taken as a mere start. A missing or unreadable file keeps nothing.
state_held events_loaded(zwscn::store &data, const std::string &state_path, uint64_t bound_at)
{
    std::vector<uint8_t> bytes;
    if (!state_path.empty()) {
        leftovers_remove(state_path);
        const int fd = ::open(state_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            ZWS_LOG_ERROR("Failed to open scene state file '%s': %s", state_path.c_str(), std::strerror(errno));
        for (bool more = fd >= 0; more;) {
            uint8_t chunk[8192];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || bytes.size() + static_cast<size_t>(n) > file_max) {
                bytes.clear();
                break;
            }
            more = n > 0;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (!bytes.empty() && !zwscn::state_apply(bytes.data(), bytes.size(), &data))
        ZWS_LOG_ERROR("Scene state file '%s' refused: events start from what devices report next",
                      state_path.c_str());
    const auto start = [&](zwscn::entry &e) {
        if (!zwscn::event_has_state(e))
            e.baseline_before = bound_at;
    };
    for (zwscn::scene &sc : data.scenes)
        for (zwscn::entry &e : sc.events)
            start(e);
    for (zwscn::security_scene &ss : data.security_scenes)
        for (std::vector<zwscn::entry> &list : ss.events)
            for (zwscn::entry &e : list)
                start(e);
    return {zwscn::state_encode(data, true), zwscn::state_encode(data, false)};
}

// A write of the state file, taken under the network's lock and made
// without it: the report hook takes that lock.
struct state_write {
    std::string path;
    std::vector<uint8_t> bytes, decisive;
    bool due = false;
};

// What to write of the network's states (network lock held): when what
// decides runs changed and the last write is a while ago, or with `now`
// (the network's exit) whenever anything changed.
state_write state_write_take(network &n, bool now)
{
    state_write w;
    // Scenes that could not be read leave their states as they are.
    if (n.read_only || n.unreadable || n.state_path.empty())
        return w;
    std::vector<uint8_t> bytes = zwscn::state_encode(n.data, true);
    if (bytes == n.state_stored)
        return w;
    std::vector<uint8_t> decisive = zwscn::state_encode(n.data, false);
    const bool recent = n.state_written != 0 && mono_now() - n.state_written < state_store_gap;
    if (!now && (decisive == n.state_decisive || recent))
        return w;
    w.path = n.state_path;
    w.bytes = std::move(bytes);
    w.decisive = std::move(decisive);
    w.due = true;
    return w;
}

void state_write_do(network &n, state_write &w)
{
    if (!w.due)
        return;
    bool ok = true;
    if (w.bytes.empty())
        ok = ::unlink(w.path.c_str()) == 0 || errno == ENOENT;
    else
        ok = zws_write_to_file_path(w.path.c_str(), reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size()) ==
             0;
    std::lock_guard<std::mutex> guard(n.lock);
    // Tried again after the gap, not at every look.
    n.state_written = mono_now();
    if (!ok) {
        ZWS_LOG_ERROR("Failed to store the scenes' event states in '%s': a restart may run a scene for a state "
                      "that did not change, or miss one that did",
                      w.path.c_str());
        return;
    }
    if (w.path == n.state_path) {
        n.state_stored = std::move(w.bytes);
        n.state_decisive = std::move(w.decisive);
    }
}

// Writes the network's states if due (never with a lock held).
void states_store(network &n, bool now)
{
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        w = state_write_take(n, now);
    }
    state_write_do(n, w);
}

// A save that keeps a schedule keeps when it last ran it, so that a save
// between the two 02:30s of the night the clocks go back runs it once.
void schedules_carry(zwscn::scene &to, const zwscn::scene &from)
{
    to.fired.assign(to.schedules.size(), 0);
    std::vector<bool> taken(from.schedules.size(), false);
    for (size_t k = 0; k < to.schedules.size(); k++)
        for (size_t m = 0; m < from.schedules.size() && m < from.fired.size(); m++) {
            const zwscn_schedule_t &a = to.schedules[k], &b = from.schedules[m];
            if (!taken[m] && a.sctype == b.sctype && a.day == b.day && a.hour == b.hour && a.minute == b.minute) {
                to.fired[k] = from.fired[m];
                taken[m] = true;
                break;
            }
        }
}

// A save that keeps an event as it was (an edit of the name, another
// action) keeps what the event saw, so that an unchanged state does not
// run the scene again.
void events_carry(std::vector<zwscn::entry> &to, const std::vector<zwscn::entry> &from)
{
    for (zwscn::entry &e : to)
        for (const zwscn::entry &old : from)
            if (old.type == e.type && old.cmd == e.cmd && old.ifd == e.ifd && old.param == e.param) {
                e = old;
                break;
            }
}

// ---------------------------------------------------------------------------
// Records in and out
// ---------------------------------------------------------------------------

template <class Rec>
int entries_from(const Rec *list, int count, int max, uint8_t Rec::*type, std::vector<zwscn::entry> *out)
{
    if (count < 0 || (count > 0 && !list))
        return ZWSCN_ERR_ARGS;
    if (count > max)
        return ZWSCN_ERR_LIMIT;
    out->clear();
    for (int i = 0; i < count; i++) {
        const Rec &r = list[i];
        if (r.param_len > ZWSCN_PARAM_MAX || (r.param_len > 0 && !r.param))
            return ZWSCN_ERR_ARGS;
        zwscn::entry e;
        e.type = r.*type;
        e.cmd = r.cmd;
        e.ifd = r.ifd;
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
    if (param.empty())
        return true;
    *block = static_cast<uint8_t *>(std::malloc(param.size()));
    if (!*block)
        return false;
    std::memcpy(*block, param.data(), param.size());
    *length = static_cast<uint32_t>(param.size());
    return true;
}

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

void event_free(zwscn_event_t *event)
{
    if (event)
        std::free(event->param);
    std::free(event);
}

zwscn_event_t *event_copy(const zwscn_event_t *e)
{
    if (!e)
        return nullptr;
    auto *out = static_cast<zwscn_event_t *>(std::malloc(sizeof(zwscn_event_t)));
    if (!out)
        return nullptr;
    *out = *e;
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

void state_free(zwscn_state_t *state)
{
    event_free(state->event);
    state->event = nullptr;
}

zwscn_state_t *states_of(zwscn_security_scene_t *rec, size_t i)
{
    zwscn_state_t *all[] = {&rec->lt_arm, &rec->lt_disarm, &rec->lt_alarm_on, &rec->lt_alarm_off};
    return all[i];
}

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
        if (ss.states[i].has_event && !(st->event = event_alloc(ss.states[i].event))) {
            zwscn_security_scene_free(obj);
            return nullptr;
        }
    }
    return obj;
}

// ---------------------------------------------------------------------------
// Work on the Scene thread
// ---------------------------------------------------------------------------

size_t log_of(uint8_t trigger) { return static_cast<size_t>(trigger - 1) & 7; }

void completion_hook(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int result);

// One action as it is handed to the daemon.
struct step {
    uint8_t node_id, ep_id;
    uint16_t cls;
    uint8_t cmd;
    std::vector<uint8_t> param;
};

// The block handed to an action callback: zero-padded to the longest record
// the daemon reads from one (a setpoint), since the call carries no length.
constexpr size_t call_block_min = 8;

void *block_for_call(const std::vector<uint8_t> &param, bool *ok)
{
    *ok = true;
    if (param.empty())
        return nullptr;
    void *data = std::calloc(std::max(param.size(), call_block_min), 1);
    if (!data) {
        *ok = false;
        return nullptr;
    }
    std::memcpy(data, param.data(), param.size());
    return data;
}

void scene_finish(network &n, uint32_t id, uint64_t generation, uint8_t trigger, bool failed)
{
    std::lock_guard<std::mutex> guard(n.lock);
    const uint64_t t = clock_now();
    scene_log &log = n.logs[log_of(trigger)];
    log = {0, 0, 0, id, trigger, t};
    zwscn::scene *sc = by_id(n.data.scenes, id);
    if (sc && sc->generation == generation) {
        sc->status = failed ? ZWSCN_STS_FAILED : ZWSCN_STS_DONE;
        sc->sutime = t;
    }
}

// Hands the scene's actions to the daemon in order. A scene replaced or
// deleted while it runs stops before its next action.
void scene_run(network &n, uint32_t id, uint8_t trigger)
{
    std::vector<step> steps;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        zwscn::scene *sc = by_id(n.data.scenes, id);
        if (!sc) {
            ZWS_LOG_WARN("Scene %u not found: not run", id);
            return;
        }
        const uint64_t t = clock_now();
        sc->status = ZWSCN_STS_RUNNING;
        sc->sutime = t;
        sc->letrigger = trigger;
        sc->letime = t;
        if (sc->triggers < 255)
            sc->triggers++;
        scene_log &log = n.logs[log_of(trigger)];
        log.curr_op = 1;
        log.cur_scened = id;
        log.cur_trigger = trigger;
        generation = sc->generation;
        for (const zwscn::entry &a : sc->actions)
            steps.push_back({a.node_id(), a.ep_id(), a.cls(), a.cmd, a.param});
    }
    ZWS_LOG_INFORMATION("Running scene %u (trigger %u, %zu actions)", id, trigger, steps.size());
    bool failed = false;
    for (size_t i = 0; i < steps.size() && n.bound; i++) {
        const step &s = steps[i];
        bool ok = true;
        void *data = block_for_call(s.param, &ok);
        const int result = ok ? n.param.action_set(n.ctx, s.node_id, s.ep_id, s.cls, s.cmd, data, completion_hook)
                              : ZWSCN_ERR_MEMORY;
        // 1 and 2 are the library's "queued" and "answered from the cache".
        if (result < 0) {
            failed = true;
            ZWS_LOG_WARN("Scene %u: action %zu on node %u endpoint %u class %04Xh failed with %d", id, i + 1,
                         s.node_id, s.ep_id, s.cls, result);
        }
        std::lock_guard<std::mutex> guard(n.lock);
        zwscn::scene *sc = by_id(n.data.scenes, id);
        if (!sc || sc->generation != generation) {
            ZWS_LOG_INFORMATION("Scene %u changed while it ran: its remaining actions are not run", id);
            break;
        }
        sc->actions[i].status = result >= 0 ? ZWSCN_STS_SENT : ZWSCN_STS_FAILED;
        sc->actions[i].sutime = clock_now();
    }
    scene_finish(n, id, generation, trigger, failed);
}

// Whether two actions read the same thing of a device: one Get answers both
// (a setpoint is read per setpoint type).
bool same_read(const step &a, const zwscn::entry &b)
{
    if (a.node_id != b.node_id() || a.ep_id != b.ep_id() || a.cls != b.cls() || a.cmd != b.cmd)
        return false;
    if (a.cls != 0x43)
        return true;
    return (a.param.empty() ? -1 : a.param[0]) == (b.param.empty() ? -1 : b.param[0]);
}

void scenes_update(network &n, uint32_t id)
{
    std::vector<step> steps;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        for (const zwscn::scene &sc : n.data.scenes)
            if (id == 0 || sc.id == id)
                for (const zwscn::entry &a : sc.actions)
                    if (std::none_of(steps.begin(), steps.end(), [&](const step &s) { return same_read(s, a); }))
                        steps.push_back({a.node_id(), a.ep_id(), a.cls(), a.cmd, a.param});
        scene_log &log = n.logs[log_of(ZWSCN_TRIGGER_UPDATE)];
        log.curr_op = 1;
        log.cur_scened = id;
        log.cur_trigger = ZWSCN_TRIGGER_UPDATE;
    }
    for (const step &s : steps) {
        if (!n.bound)
            break;
        bool ok = true;
        void *data = block_for_call(s.param, &ok);
        const int result = ok ? n.param.action_get(n.ctx, s.node_id, s.ep_id, s.cls, s.cmd, data, nullptr)
                              : ZWSCN_ERR_MEMORY;
        if (result < 0)
            ZWS_LOG_DEBUGGING("Scene status read of node %u endpoint %u class %04Xh failed with %d", s.node_id,
                              s.ep_id, s.cls, result);
    }
    std::lock_guard<std::mutex> guard(n.lock);
    n.logs[log_of(ZWSCN_TRIGGER_UPDATE)] = {0, 0, 0, id, ZWSCN_TRIGGER_UPDATE, clock_now()};
}

bool same_interface(const zwscn::entry &e, const job &j)
{
    return e.node_id() == j.node_id && e.ep_id() == j.ep_id && e.cls() == j.cls;
}

// The state an any-type event keeps for a sensor type, made on its first
// report; null past a bound no real sensor reaches (the event's own state
// then serves).
zwscn::entry::typed_seen *typed_slot(zwscn::entry &e, uint8_t type)
{
    constexpr size_t types_max = 64;
    for (zwscn::entry::typed_seen &s : e.types)
        if (s.type == type)
            return &s;
    if (e.types.size() >= types_max)
        return nullptr;
    e.types.push_back({type, 0, 0, {}});
    return &e.types.back();
}

// Counts a change of `state` by security scene `id` in its log (network
// lock held).
void security_log_note(network &n, size_t state, uint32_t id)
{
    security_log &log = n.security_logs[state];
    log.counter++;
    log.scened = id;
}

// Takes a report (stamped `t`) into one event (network lock held): an event
// of that interface takes the report's status, in the order reports arrive
// whatever their stamps say (a wall clock set back stamps new reports
// "older"). The report the event took last, seen again with its stamp and
// bytes, is a cached replay and changes nothing. True when the event fires:
// a momentary report that happened just now meets its condition, or a
// state meets it that did not before; an event that came without a stored
// state starts from what the host library had cached at binding. An
// any-type Binary Sensor event keeps all this per reported sensor type.
bool event_take(zwscn::entry &e, const job &j, uint64_t t, bool momentary)
{
    if (!same_interface(e, j))
        return false;
    const uint8_t *rec = j.record.data();
    const zwscn::match m = zwscn::event_match(e, j.cls, j.value, rec, j.length);
    if (m == zwscn::match::unrelated)
        return false;
    std::vector<uint8_t> bytes(rec, rec + j.length);
    zwscn::entry::typed_seen *slot = zwscn::event_per_type(e) ? typed_slot(e, rec[17]) : nullptr;
    const bool seen = slot ? slot->time != 0 : e.seen;
    if (seen && t == (slot ? slot->time : e.seen_time) && bytes == (slot ? slot->bytes : e.seen_bytes))
        return false;
    const bool was = (slot ? slot->status : e.status) == ZWSCN_EV_MATCH;
    const bool first = e.baseline_before != 0 && t < e.baseline_before;
    const uint8_t status = m == zwscn::match::yes ? ZWSCN_EV_MATCH : ZWSCN_EV_NO_MATCH;
    if (slot) {
        slot->status = status;
        slot->time = t;
        slot->bytes = std::move(bytes);
    } else {
        e.seen = true;
        e.seen_time = t;
        e.seen_bytes = std::move(bytes);
    }
    e.status = status;
    e.sutime = t;
    if (m != zwscn::match::yes)
        return false;
    return momentary ? j.fresh : !was && !first;
}

// The first event of `list` that the report newly meets (network lock held);
// every related event takes the report's status.
const zwscn::entry *security_event_fired(std::vector<zwscn::entry> &list, const job &j, uint64_t t, bool momentary)
{
    const zwscn::entry *fired = nullptr;
    for (zwscn::entry &e : list) {
        if (event_take(e, j, t, momentary) && !fired)
            fired = &e;
    }
    return fired;
}

// Whether an alarm notification of `ss` heard now belongs to the burst of
// the alarm it raised (network lock held); notes it as heard.
bool alarm_burst(network &n, const zwscn::security_scene &ss)
{
    const uint64_t now = mono_now();
    const auto last = n.alarm_heard.find(ss.id);
    const bool burst =
        ss.is_alarmed && last != n.alarm_heard.end() && now >= last->second && now - last->second < alarm_quiet_gap;
    n.alarm_heard[ss.id] = now;
    return burst;
}

// A device's report against the security scenes (network lock held): an
// arm or disarm event changes the armed state, an alarm event of a scene
// that was armed before the report and still is raises the alarm. Each
// change is recorded with the event that caused it and stored, like a
// change by a call, so that a restart keeps it. Hands back the scenes to
// run for the changes.
std::vector<uint32_t> security_report_take(network &n, const job &j, uint64_t t, bool momentary)
{
    enum : size_t { arm, disarm, alarm };
    std::vector<uint32_t> runs;
    bool changed = false;
    bool reraised = false;
    for (zwscn::security_scene &ss : n.data.security_scenes) {
        const zwscn::entry *fired[3] = {};
        for (size_t which = 0; which < 3; which++)
            fired[which] = security_event_fired(ss.events[which], j, t, momentary);
        if (!ss.active)
            continue;
        const bool was_armed = ss.is_armed != 0;
        struct change {
            const zwscn::entry *event;
            size_t state;
            uint32_t scene;
        };
        std::vector<change> changes;
        if (fired[arm] && !ss.is_armed) {
            ss.is_armed = 1;
            changes.push_back({fired[arm], state_arm, ss.scene_id_at_arm});
        }
        if (fired[disarm] && ss.is_armed) {
            ss.is_armed = 0;
            changes.push_back({fired[disarm], state_disarm, ss.scene_id_at_disarm});
        }
        // Whoever disarms has seen the alarm: left raised, it would make the
        // next intrusion after re-arming a mere re-raise.
        if (fired[disarm] && ss.is_alarmed) {
            ss.is_alarmed = 0;
            changes.push_back({fired[disarm], state_alarm_off, 0});
        }
        // A disarmed scene never raises its alarm. Raised again within a
        // burst, the alarm changes nothing but the time of its last raise,
        // which the file takes with the next change or after a while.
        if (fired[alarm] && was_armed && ss.is_armed && alarm_burst(n, ss)) {
            zwscn::state_change &st = ss.states[state_alarm_on];
            st.time = t;
            st.has_event = true;
            st.event = *fired[alarm];
            reraised = true;
        } else if (fired[alarm] && was_armed && ss.is_armed) {
            // Raised, or raised again after a quiet time: a new intrusion.
            ss.is_alarmed = 1;
            changes.push_back({fired[alarm], state_alarm_on, ss.scene_id_at_alarm});
        }
        for (const change &c : changes) {
            zwscn::state_change &st = ss.states[c.state];
            st.type = ZWSCN_STATE_BY_EVENT;
            st.time = t;
            st.has_event = true;
            st.event = *c.event;
            ss.utime = t;
            security_log_note(n, c.state, ss.id);
            ZWS_LOG_INFORMATION("Security scene %u: %s by node %u endpoint %u class %04Xh", ss.id,
                                state_text(c.state), j.node_id, j.ep_id, j.cls);
            if (c.scene != 0)
                runs.push_back(c.scene);
            changed = true;
        }
    }
    const uint64_t now = mono_now();
    if (reraised && !changed && now - n.alarm_stored < alarm_store_gap)
        return runs;
    if (changed || reraised) {
        const int written = store_write(n, n.data);
        if (written == ZWSCN_OK || written == store_unsynced)
            n.alarm_stored = now;
        if (written != ZWSCN_OK && written != store_unsynced)
            ZWS_LOG_ERROR("Failed to store the security scenes' state: it holds, and the write is tried again at "
                          "the next minute");
        n.unstored = written != ZWSCN_OK;
    }
    return runs;
}

// A device's report: what it says of the actions' targets, and the events
// whose condition it meets run their scenes.
void report_take(network &n, const job &j)
{
    const uint8_t *rec = j.record.data();
    const uint64_t t = zwscn::report_time(j.cls, rec, j.length);
    if (t == 0)
        return;
    // Reports count in the order they came, never by comparing stamps.
    const bool momentary = zwscn::report_momentary(j.cls, j.value);
    std::vector<uint32_t> to_run;
    std::vector<uint32_t> security_runs;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        for (zwscn::scene &sc : n.data.scenes) {
            bool touched = false;
            for (zwscn::entry &a : sc.actions) {
                if (!same_interface(a, j))
                    continue;
                const zwscn::match m = zwscn::action_match(a, j.cls, j.value, rec, j.length);
                if (m == zwscn::match::unrelated)
                    continue;
                a.lkstatus = m == zwscn::match::yes ? ZWSCN_LK_MATCH : ZWSCN_LK_DIFFER;
                a.lksutime = t;
                touched = true;
            }
            if (touched) {
                bool differ = false, all = true;
                for (const zwscn::entry &a : sc.actions) {
                    differ = differ || a.lkstatus == ZWSCN_LK_DIFFER;
                    all = all && a.lkstatus == ZWSCN_LK_MATCH;
                }
                sc.lkstatus = differ ? ZWSCN_LK_DIFFER : all ? ZWSCN_LK_MATCH : ZWSCN_STS_NONE;
                sc.lksutime = t;
            }
            bool fire = false;
            for (zwscn::entry &e : sc.events) {
                if (event_take(e, j, t, momentary) && sc.active)
                    fire = true;
            }
            if (fire)
                to_run.push_back(sc.id);
        }
        security_runs = security_report_take(n, j, t, momentary);
    }
    for (uint32_t id : to_run)
        scene_run(n, id, ZWSCN_TRIGGER_EVENT);
    for (uint32_t id : security_runs)
        scene_run(n, id, ZWSCN_TRIGGER_SECURITY);
}

// The completion of an action: it goes to the oldest action still waiting
// for one on that interface.
void completion_take(network &n, const job &j)
{
    std::lock_guard<std::mutex> guard(n.lock);
    zwscn::scene *owner = nullptr;
    zwscn::entry *oldest = nullptr;
    for (zwscn::scene &sc : n.data.scenes)
        for (zwscn::entry &a : sc.actions)
            if (a.status == ZWSCN_STS_SENT && same_interface(a, j) && (!oldest || a.sutime < oldest->sutime)) {
                oldest = &a;
                owner = &sc;
            }
    // The device could not tell (it takes no supervision, or cannot be read
    // back): the action stays handed on, unconfirmed.
    if (!oldest || j.value == ZWSCN_CMPL_UNCONFIRMED)
        return;
    oldest->status = j.value == 0 ? ZWSCN_STS_DONE : ZWSCN_STS_FAILED;
    oldest->sutime = clock_now();
    if (j.value != 0 && owner->status != ZWSCN_STS_RUNNING) {
        owner->status = ZWSCN_STS_FAILED;
        owner->sutime = oldest->sutime;
    }
}

// Asks the daemon for the host library's cached state of every interface
// an event without a stored state watches: its answers come back through
// the report hook, stamped before the binding, and are where those events
// start from. Things that happen (key presses, notifications) have no state.
void events_seed(network &n)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> asks;
    zwscn_cache_get_fn get = nullptr;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        get = n.cache_get;
        const auto ask = [&](const zwscn::entry &e) {
            if (e.baseline_before == 0 || zwscn::event_has_state(e) || e.cls() == 0x5B || e.cls() == 0x71)
                return;
            std::pair<uint32_t, std::vector<uint8_t>> key{e.ifd, e.param};
            if (std::find(asks.begin(), asks.end(), key) == asks.end())
                asks.push_back(std::move(key));
        };
        for (const zwscn::scene &sc : n.data.scenes)
            for (const zwscn::entry &e : sc.events)
                ask(e);
        for (const zwscn::security_scene &ss : n.data.security_scenes)
            for (const std::vector<zwscn::entry> &list : ss.events)
                for (const zwscn::entry &e : list)
                    ask(e);
    }
    for (const auto &a : asks) {
        if (!get || !n.bound)
            break;
        const int result = get(n.ctx, static_cast<uint8_t>(a.first >> 24), static_cast<uint8_t>(a.first >> 16),
                               static_cast<uint16_t>(a.first), a.second.data(), a.second.size());
        if (result < 0)
            ZWS_LOG_DEBUGGING("No cached state of node %u endpoint %u class %04Xh (%d)", a.first >> 24,
                              a.first >> 16 & 0xFF, a.first & 0xFFFF, result);
    }
}

// The network's context id changed (a reset, or joining another network):
// its scenes are those stored under the new id.
void rekey(network &n, const std::string &key)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        if (key == n.key)
            return;
        path = storage_path(n.param.stor_dir, key);
    }
    // The old network's states stay with its scenes.
    states_store(n, true);
    bool read_only = false;
    int open_error = 0;
    zwscn::store data = store_load(path, &read_only, &open_error);
    if (open_error != 0)
        unreadable_log(path, open_error);
    const std::string state_path = state_path_of(path);
    state_held held = events_loaded(data, state_path, clock_now());
    std::lock_guard<std::mutex> guard(n.lock);
    ZWS_LOG_INFORMATION("Network context changed from %s to %s: the scenes of the new one apply", n.key.c_str(),
                        key.c_str());
    // The old network's file gets what it still lacks, while it is its own.
    if (n.unstored && store_write(n, n.data) < ZWSCN_OK)
        ZWS_LOG_ERROR("Scene file '%s' left without the last security state", n.path.c_str());
    n.key = key;
    n.path = path;
    n.read_only = read_only;
    n.unreadable = open_error != 0;
    n.unstored = false;
    n.data = std::move(data);
    n.state_path = state_path;
    n.state_stored = std::move(held.stored);
    n.state_decisive = std::move(held.decisive);
    for (zwscn::scene &sc : n.data.scenes)
        sc.generation = ++n.generation;
    watch_note(n);
}

// Reads a file that could not be opened before (network lock held); its
// scenes take the place of the empty set once it opens.
void load_again(network &n)
{
    bool read_only = false;
    int open_error = 0;
    zwscn::store data = store_load(n.path, &read_only, &open_error);
    if (open_error != 0)
        return;
    state_held held = events_loaded(data, n.state_path, clock_now());
    n.read_only = read_only;
    n.unreadable = false;
    n.data = std::move(data);
    n.state_stored = std::move(held.stored);
    n.state_decisive = std::move(held.decisive);
    for (zwscn::scene &sc : n.data.scenes)
        sc.generation = ++n.generation;
    watch_note(n);
    ZWS_LOG_INFORMATION("Scene file '%s' read: %zu scenes and %zu security scenes", n.path.c_str(),
                        n.data.scenes.size(), n.data.security_scenes.size());
}

// At a new minute: a file out of reach is read again, and what memory holds
// that the file lacks is written again (Scene thread).
void storage_check(network &n)
{
    std::lock_guard<std::mutex> guard(n.lock);
    if (n.unreadable) {
        try {
            load_again(n);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
        }
        return;
    }
    if (!n.unstored)
        return;
    const int written = store_write(n, n.data);
    if (written == ZWSCN_OK)
        ZWS_LOG_INFORMATION("Scene file '%s' written: it holds the state again", n.path.c_str());
    n.unstored = written != ZWSCN_OK;
}

void job_run(job &j)
{
    network &n = *j.net;
    switch (j.kind) {
    case job_kind::run:
        scene_run(n, j.id, j.trigger);
        break;
    case job_kind::update:
        scenes_update(n, j.id);
        break;
    case job_kind::report:
        report_take(n, j);
        break;
    case job_kind::completion:
        completion_take(n, j);
        break;
    case job_kind::rekey:
        rekey(n, j.key);
        break;
    case job_kind::seed:
        events_seed(n);
        break;
    }
}

// A local wall-clock minute as a count (days since 1970 * 1440 + minute of
// the day), and back to the parts a schedule names.
int64_t wall_minute(const zwscn::local_time &t)
{
    return zwscn::days_from_civil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

bool schedule_at(const zwscn_schedule_t &s, int64_t wall)
{
    const int64_t days = wall >= 0 ? wall / 1440 : (wall - 1439) / 1440;
    const int64_t of_day = wall - days * 1440;
    const auto weekday = static_cast<int>(((days % 7) + 7 + 3) % 7); // 1970-01-01 was a Thursday
    return (s.day >> weekday & 1) && s.hour == of_day / 60 && s.minute == of_day % 60;
}

// Queues the runs of the scenes whose schedules fall on `minute` (minutes
// since the epoch). A local time that the change to daylight-saving time
// skips runs at the first minute after the gap.
void minute_queue(network &n, int64_t minute, std::vector<job> *runs)
{
    const uint64_t t = static_cast<uint64_t>(minute) * 60;
    std::lock_guard<std::mutex> guard(n.lock);
    const int64_t now = wall_minute(n.zone.local(minute * 60));
    // The local minutes between the one before and this one (none but in a
    // gap); bounded, whatever a zone file says.
    const int64_t skipped_from = std::max(wall_minute(n.zone.local(minute * 60 - 60)) + 1, now - 1440);
    for (zwscn::scene &sc : n.data.scenes) {
        if (!sc.active)
            continue;
        sc.fired.resize(sc.schedules.size(), 0);
        bool fire = false;
        for (size_t k = 0; k < sc.schedules.size(); k++) {
            const zwscn_schedule_t &s = sc.schedules[k];
            bool due = schedule_at(s, now);
            for (int64_t w = skipped_from; w < now && !due; w++)
                due = schedule_at(s, w);
            if (!due)
                continue;
            if (sc.fired[k] != 0 && t < sc.fired[k] + refire_gap && t + refire_gap > sc.fired[k])
                continue;
            sc.fired[k] = t;
            fire = true;
        }
        if (fire) {
            job j;
            j.kind = job_kind::run;
            j.id = sc.id;
            j.trigger = ZWSCN_TRIGGER_SCHEDULE;
            j.due = t; // the minute's wall time, until the Scene thread places it
            runs->push_back(std::move(j));
        }
    }
}

// What the stat of a file says of its contents (empty when it is missing).
std::string file_stamp(const std::string &path)
{
    struct stat st;
    std::string out;
    for (int follow = 0; follow < 2; follow++) {
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return out;
        out += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    return out;
}

// The system's zone files, and the zone file in use, as they are now
// (network lock held).
std::string zone_stamp(const network &n)
{
    std::string stamp = file_stamp(n.tz_path) + "|" + file_stamp(n.localtime_path);
    if (!n.zone_name.empty() && n.zone_name.front() != '/')
        stamp += "|" + file_stamp("/usr/share/zoneinfo/" + n.zone_name);
    return stamp;
}

// Takes the system's zone again when its files changed (Scene thread).
void zone_check(network &n)
{
    std::string tz_path, localtime_path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        if (!n.follow || zone_stamp(n) == n.zone_stamp)
            return;
        tz_path = n.tz_path;
        localtime_path = n.localtime_path;
    }
    std::string name;
    zwscn::time_zone zone;
    const bool found = zwscn::system_zone_read(tz_path, localtime_path, "/usr/share/zoneinfo", &name, &zone);
    std::lock_guard<std::mutex> guard(n.lock);
    if (found) {
        if (name != n.zone_name)
            ZWS_LOG_INFORMATION("Time zone changed from %s to %s", n.zone_name.c_str(), name.c_str());
        n.zone = std::move(zone);
        n.zone_name = name;
    } else if (!n.zone_stamp.empty()) {
        ZWS_LOG_ERROR("The system's time zone cannot be read: schedules keep running in %s", n.zone_name.c_str());
    }
    n.zone_stamp = zone_stamp(n);
}

// After a step of the wall clock a report's stamp no longer tells whether
// it came before the binding: from then on every report is a change.
void baselines_end(network &n)
{
    std::lock_guard<std::mutex> guard(n.lock);
    const auto end = [](std::vector<zwscn::entry> &list) {
        for (zwscn::entry &e : list)
            e.baseline_before = 0;
    };
    for (zwscn::scene &sc : n.data.scenes)
        end(sc.events);
    for (zwscn::security_scene &ss : n.data.security_scenes)
        for (std::vector<zwscn::entry> &list : ss.events)
            end(list);
}

// At a new minute: the runs of the minutes since the last look. A thread
// that was late (busy with a long scene, or starved) makes up for the
// minutes it missed, the latest hour of them; after the wall clock was
// stepped only the minute it shows now counts.
void minutes_check(network &n, uint64_t steps, std::vector<job> *runs)
{
    const auto minute = static_cast<int64_t>(clock_now() / 60);
    const bool stepped = steps != n.steps_seen;
    n.steps_seen = steps;
    if (stepped)
        baselines_end(n);
    if (minute == n.last_minute)
        return;
    zone_check(n);
    storage_check(n);
    int64_t from = minute;
    if (!stepped && minute > n.last_minute)
        from = std::max(n.last_minute + 1, minute - catch_up_minutes + 1);
    n.last_minute = minute;
    for (int64_t m = from; m <= minute; m++)
        minute_queue(n, m, runs);
}

// Whether the wall clock was stepped since the last look (library lock
// held): it moved further than the monotonic clock, or the other way.
void step_check(library &l)
{
    const uint64_t wall = clock_now();
    const uint64_t mono = mono_now();
    const int64_t drift = static_cast<int64_t>(wall - l.last_wall) - static_cast<int64_t>(mono - l.last_mono);
    if (l.last_wall != 0 && (drift >= step_min || drift <= -step_min)) {
        l.steps++;
        ZWS_LOG_WARN("Wall clock stepped by %+lld s: schedules go on from the new time, nothing missed is replayed",
                     static_cast<long long>(drift));
    }
    l.last_wall = wall;
    l.last_mono = mono;
}

void scene_thread()
{
    library &l = lib();
    std::unique_lock<std::mutex> guard(l.lock);
    uint64_t clock_changes = l.clock_changes;
    while (!l.stopping) {
        // Each piece of work sees the clock's minute first, so that work
        // queued after a clock change comes after what that change runs.
        step_check(l);
        const uint64_t steps = l.steps;
        std::vector<network_p> nets;
        for (const network_p &n : l.nets)
            if (n->bound) {
                n->busy++;
                nets.push_back(n);
            }
        clock_changes = l.clock_changes;
        guard.unlock();
        // States first: a write takes a while, and the clock's minute must
        // be read right before the work it may put ahead.
        for (const network_p &n : nets)
            states_store(*n, false);
        const uint64_t found = mono_now();
        const uint64_t wall = clock_now();
        std::vector<job> runs;
        for (const network_p &n : nets) {
            const size_t before = runs.size();
            minutes_check(*n, steps, &runs);
            for (size_t i = before; i < runs.size(); i++)
                runs[i].net = n;
        }
        guard.lock();
        for (job &j : runs) {
            // From the minute's wall time to when that was on the monotonic clock.
            const uint64_t late = wall > j.due ? wall - j.due : 0;
            j.due = found > late ? found - late : 0;
            j.found = found;
            l.scheduled.push_back(std::move(j));
        }
        for (const network_p &n : nets)
            n->busy--;
        l.idle.notify_all();
        nets.clear();
        if (l.stopping)
            break;
        std::deque<job> &from = next_due(l);
        if (!from.empty()) {
            job j = std::move(from.front());
            from.pop_front();
            if (!j.net->bound)
                continue;
            j.net->busy++;
            l.working = true;
            guard.unlock();
            job_run(j);
            guard.lock();
            l.working = false;
            j.net->busy--;
            l.idle.notify_all();
            continue;
        }
        if (clock_changes != l.clock_changes)
            continue;
        l.wake.wait_for(guard, std::chrono::seconds(1));
    }
}

// Takes the network out of service (library lock held through `guard`):
// no more work is queued or started for it, and work under way ends first.
// Hands back the last write of its states, for the caller to make once it
// let go of the lock.
state_write unbind(library &l, std::unique_lock<std::mutex> &guard, const network_p &n)
{
    n->bound = false;
    for (std::deque<job> *queue : {&l.queue, &l.scheduled})
        queue->erase(std::remove_if(queue->begin(), queue->end(), [&](const job &j) { return j.net == n; }),
                     queue->end());
    if (std::this_thread::get_id() != l.thread_id)
        l.idle.wait(guard, [&] { return n->busy == 0; });
    // Only the view is kept of an unbound network.
    std::lock_guard<std::mutex> data(n->lock);
    state_write last = state_write_take(*n, true);
    n->data = {};
    return last;
}

void unbound_trim(library &l)
{
    size_t unbound = 0;
    for (const network_p &n : l.nets)
        unbound += n->bound ? 0 : 1;
    for (auto it = l.nets.begin(); unbound > unbound_kept && it != l.nets.end();) {
        if (!(*it)->bound) {
            it = l.nets.erase(it);
            unbound--;
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

void hook_op_notify(void *ctx, uint8_t, uint16_t, const void *data, size_t length)
{
    const auto *text = static_cast<const char *>(data);
    if (!text || length != 25 || !key_valid(text))
        return;
    if (network_p n = bound_net(ctx)) {
        job j;
        j.kind = job_kind::rekey;
        j.net = n;
        j.key.assign(text, 24);
        enqueue(std::move(j));
    }
}

// Scenes name interfaces by node id: a node that comes or goes changes
// nothing they hold.
void hook_node_change(void *, uint8_t, uint32_t) {}

// Whether an event of a scene or a security scene watches the interface.
// The host library's report thread asks, and it must never wait for a save.
bool watched(const network &n, uint8_t node_id, uint8_t ep_id, uint16_t cls)
{
    const uint32_t ifd = zwscn_ifd(node_id, ep_id, cls);
    std::lock_guard<std::mutex> guard(n.watch_lock);
    return std::binary_search(n.watch.begin(), n.watch.end(), ifd);
}

void hook_report(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, const void *record,
                 size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(record);
    const uint64_t stamp = bytes && length <= record_max ? zwscn::report_time(cls, bytes, length) : 0;
    if (length == 0 || stamp == 0)
        return;
    network_p n = bound_net(ctx);
    if (!n)
        return;
    job j;
    const uint64_t now = clock_now();
    j.fresh = zwscn::report_momentary(cls, kind) && (now > stamp ? now - stamp : stamp - now) <= fresh_window;
    if (j.fresh)
        j.rank = rank_event;
    else
        j.rank = watched(*n, node_id, ep_id, cls) ? rank_state : rank_status;
    j.kind = job_kind::report;
    j.net = std::move(n);
    j.node_id = node_id;
    j.ep_id = ep_id;
    j.cls = cls;
    j.value = kind;
    std::memcpy(j.record.data(), bytes, length);
    j.length = length;
    enqueue(std::move(j));
}

void completion_hook(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int result)
{
    network_p n = bound_net(ctx);
    if (!n)
        return;
    job j;
    j.kind = job_kind::completion;
    j.net = std::move(n);
    j.node_id = node_id;
    j.ep_id = ep_id;
    j.cls = cls;
    j.value = result;
    enqueue(std::move(j));
}

// ---------------------------------------------------------------------------
// Call helpers
// ---------------------------------------------------------------------------

// Runs `read` on the network's data under its lock; NOT_FOUND for a network
// that is not bound.
template <class Read>
int with_data(void *ctx, Read read)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(n->lock);
    return read(*n);
}

// A change to the network's data: applied to a copy, written, then taken;
// once the file was replaced, memory takes it even if the folder sync after
// failed, so that answer and file agree. An arm, a disarm or a cleared alarm
// (`security_state`) is taken even when the write fails: the owner must be
// able to silence an alarm on a full or read-only card; the file catches up
// at a later minute or with the next write.
template <class Change>
int with_change(void *ctx, Change change, bool security_state = false)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(n->lock);
    try {
        if (n->unreadable)
            load_again(*n);
        zwscn::store candidate = n->data;
        const int result = change(*n, candidate);
        if (result != ZWSCN_OK)
            return result;
        const int written = store_write(*n, candidate);
        const bool unwritable = written == ZWSCN_ERR_STORE && !n->read_only && !n->unreadable;
        if (written == ZWSCN_ERR_STORE && security_state && unwritable)
            ZWS_LOG_ERROR("Security scene state not stored: it holds until a restart, and the write is tried "
                          "again at the next minute");
        else if (written != ZWSCN_OK && written != store_unsynced)
            return written;
        n->unstored = written != ZWSCN_OK;
        n->data = std::move(candidate);
        watch_note(*n);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    return ZWSCN_OK;
}

template <class Change>
int with_state_change(void *ctx, Change change)
{
    return with_change(ctx, change, true);
}

std::vector<zwscn::entry> *security_list(zwscn::security_scene &ss, int which) { return &ss.events[which]; }

int count_security_events(void *ctx, uint32_t id, int which)
{
    return with_data(ctx, [&](network &n) {
        zwscn::security_scene *ss = by_id(n.data.security_scenes, id);
        return ss ? static_cast<int>(security_list(*ss, which)->size()) : ZWSCN_ERR_NOT_FOUND;
    });
}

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
// Life
// ---------------------------------------------------------------------------

int zwscn_init(void)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.running)
        return ZWSCN_OK;
    char name[16] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        name[0] = '\0';
    std::memcpy(l.init_thread_name, name, sizeof name);
    l.init_thread_name[sizeof l.init_thread_name - 1] = '\0';
    l.stopping = false;
    try {
        // Started from the caller's thread, whose name it takes.
        l.thread = std::thread(scene_thread);
    } catch (const std::system_error &) {
        ZWS_LOG_ERROR("Failed to start the scene thread");
        return ZWSCN_ERR_MEMORY;
    }
    l.thread_id = l.thread.get_id();
    l.running = true;
    // The clocks were not looked at by this thread yet.
    l.last_wall = 0;
    return ZWSCN_OK;
}

void zwscn_shutdown(void)
{
    library &l = lib();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        if (!l.running || l.stopping)
            return;
        l.stopping = true;
        thread = std::move(l.thread);
        l.wake.notify_all();
    }
    if (thread.get_id() != std::this_thread::get_id())
        thread.join();
    else
        thread.detach();
    std::vector<network_p> forgotten;
    {
        std::lock_guard<std::mutex> guard(l.lock);
        l.queue.clear();
        forgotten.swap(l.nets);
        l.running = false;
        l.stopping = false;
        l.thread_id = {};
    }
    // Networks still bound keep their states as an exit would.
    for (const network_p &n : forgotten)
        if (n->bound)
            states_store(*n, true);
}

int zwscn_is_running(void)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.running ? 1 : 0;
}

void zwscn_init_thread_name_get(char *name, size_t size)
{
    if (!name || size == 0)
        return;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    std::strncpy(name, l.init_thread_name, size - 1);
    name[size - 1] = '\0';
}

int zwscn_init_network(const zwscn_init_network_t *param, zwscn_hooks_t **hooks)
{
    if (!param || !hooks || !param->ctx || !param->action_set || !param->action_get)
        return ZWSCN_ERR_ARGS;
    if (!zwscn_is_running())
        return ZWSCN_ERR_STATE;
    auto n = std::make_shared<network>();
    n->ctx = param->ctx;
    n->param = *param;
    n->param.ctx_persistent[sizeof n->param.ctx_persistent - 1] = '\0';
    n->param.time_zone[sizeof n->param.time_zone - 1] = '\0';
    n->param.stor_dir[sizeof n->param.stor_dir - 1] = '\0';
    if (!key_valid(n->param.ctx_persistent)) {
        ZWS_LOG_ERROR("Scene library: network context id '%s' is not 24 hex digits", n->param.ctx_persistent);
        return ZWSCN_ERR_ARGS;
    }
    n->key = n->param.ctx_persistent;
    n->path = storage_path(n->param.stor_dir, n->key);
    if (n->path.empty())
        ZWS_LOG_WARN("Scene library: no storage directory; scenes are not kept across restarts");
    n->zone_name = n->param.time_zone;
    if (!zwscn::time_zone::load(n->param.time_zone, &n->zone)) {
        ZWS_LOG_ERROR("Time zone '%s' cannot be read: schedules run in UTC", n->param.time_zone);
        n->zone = zwscn::time_zone();
        n->zone_name = "UTC";
    }
    int open_error = 0;
    n->data = store_load(n->path, &n->read_only, &open_error);
    n->unreadable = open_error != 0;
    if (open_error != 0)
        unreadable_log(n->path, open_error);
    n->state_path = state_path_of(n->path);
    state_held held = events_loaded(n->data, n->state_path, clock_now());
    n->state_stored = std::move(held.stored);
    n->state_decisive = std::move(held.decisive);
    for (zwscn::scene &sc : n->data.scenes)
        sc.generation = ++n->generation;
    watch_note(*n);
    n->last_minute = static_cast<int64_t>(clock_now() / 60);
    auto *block = static_cast<zwscn_hooks_t *>(std::malloc(sizeof(zwscn_hooks_t)));
    if (!block)
        return ZWSCN_ERR_MEMORY;
    *block = {hook_op_notify, hook_node_change, hook_report};

    library &l = lib();
    std::unique_lock<std::mutex> guard(l.lock);
    if (!l.running) {
        std::free(block);
        return ZWSCN_ERR_STATE;
    }
    network_p old = find_net(l, n->ctx);
    state_write last;
    if (old)
        last = unbind(l, guard, old);
    l.nets.erase(std::remove_if(l.nets.begin(), l.nets.end(), [&](const network_p &o) { return o->ctx == n->ctx; }),
                 l.nets.end());
    // Steps of the clock before the binding are none of its business.
    n->steps_seen = l.steps;
    n->bound = true;
    l.nets.push_back(n);
    l.wake.notify_all();
    *hooks = block;
    guard.unlock();
    if (old)
        state_write_do(*old, last);
    return ZWSCN_OK;
}

int zwscn_time_zone_follow(void *ctx, const char *tz_path, const char *localtime_path)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(n->lock);
    n->follow = true;
    n->tz_path = tz_path ? tz_path : "";
    n->localtime_path = localtime_path ? localtime_path : "";
    // Read again at the next minute.
    n->zone_stamp.clear();
    return ZWSCN_OK;
}

int zwscn_cache_get_set(void *ctx, zwscn_cache_get_fn get)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    {
        std::lock_guard<std::mutex> guard(n->lock);
        n->cache_get = get;
    }
    if (!get)
        return ZWSCN_OK;
    job j;
    j.kind = job_kind::seed;
    j.net = std::move(n);
    const int queued = enqueue(std::move(j));
    return queued == ZWSCN_ERR_BUSY ? ZWSCN_OK : queued;
}

int zwscn_system_time_zone(const char *tz_path, const char *localtime_path, char *name, size_t size)
{
    std::string found;
    zwscn::time_zone zone;
    if (!name || size == 0 ||
        !zwscn::system_zone_read(tz_path ? tz_path : "", localtime_path ? localtime_path : "", "/usr/share/zoneinfo",
                                 &found, &zone))
        return ZWSCN_ERR_NOT_FOUND;
    zwscn::text_put(name, size, zwscn::text_cut(found.c_str(), size));
    return ZWSCN_OK;
}

void zwscn_exit_network(void *ctx)
{
    library &l = lib();
    std::unique_lock<std::mutex> guard(l.lock);
    if (network_p n = find_net(l, ctx)) {
        state_write last = unbind(l, guard, n);
        unbound_trim(l);
        guard.unlock();
        state_write_do(*n, last);
    }
}

// ---------------------------------------------------------------------------
// Counts and limits
// ---------------------------------------------------------------------------

int zwscn_count_scenes(void *ctx)
{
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

int zwscn_count_arm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 0); }
int zwscn_count_disarm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 1); }
int zwscn_count_alarm_security_events(void *ctx, uint32_t id) { return count_security_events(ctx, id, 2); }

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

int zwscn_get_scene_by_index(void *ctx, int index, zwscn_scene_t **scene)
{
    if (!scene)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const zwscn::scene *sc = item_at(n.data.scenes, index);
        return sc ? scene_copy_out(*sc, scene) : ZWSCN_ERR_NOT_FOUND;
    });
}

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

int zwscn_get_network_timezone(void *ctx, char **text)
{
    if (!text)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        *text = strdup(n.zone_name.c_str());
        return *text ? ZWSCN_OK : ZWSCN_ERR_MEMORY;
    });
}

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

int zwscn_security_scene_copy(zwscn_security_scene_t *destination, const zwscn_security_scene_obj *object)
{
    if (!destination || !object)
        return ZWSCN_ERR_ARGS;
    zwscn_security_scene_t copy = object->rec;
    const zwscn_event_t *sources[] = {object->rec.lt_arm.event, object->rec.lt_disarm.event,
                                      object->rec.lt_alarm_on.event, object->rec.lt_alarm_off.event};
    for (size_t i = 0; i < 4; i++) {
        zwscn_state_t *st = states_of(&copy, i);
        st->event = nullptr;
        if (sources[i] && !(st->event = event_copy(sources[i]))) {
            for (size_t k = 0; k < i; k++)
                state_free(states_of(&copy, k));
            return ZWSCN_ERR_MEMORY;
        }
    }
    *destination = copy;
    return ZWSCN_OK;
}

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

int queue_scene_work(void *ctx, job_kind kind, uint32_t id, uint8_t trigger);

// A change of a security scene's state that a request makes (inside a
// change): recorded as made by a call; `run` gets the scene it runs (0: none).
// True when a disarm also cleared the alarm (recorded as its own change).
bool security_change_make(zwscn::security_scene &ss, size_t state, uint64_t t, uint32_t *run)
{
    const bool clears = state == state_disarm && ss.is_alarmed;
    if (state == state_alarm_off || clears)
        ss.is_alarmed = 0;
    if (state != state_alarm_off)
        ss.is_armed = state == state_arm ? 1 : 0;
    ss.states[state] = {ZWSCN_STATE_BY_CALL, t, false, {}};
    if (clears)
        ss.states[state_alarm_off] = {ZWSCN_STATE_BY_CALL, t, false, {}};
    ss.utime = t;
    *run = 0;
    if (state != state_alarm_off && ss.active)
        *run = state == state_arm ? ss.scene_id_at_arm : ss.scene_id_at_disarm;
    return clears;
}

// Once such a change is stored: its log entry and line (and those of the
// alarm a disarm cleared), and its scene.
void security_change_done(void *ctx, uint32_t id, size_t state, uint32_t run, const char *how, bool cleared = false)
{
    with_data(ctx, [&](network &n) {
        security_log_note(n, state, id);
        if (cleared)
            security_log_note(n, state_alarm_off, id);
        return ZWSCN_OK;
    });
    ZWS_LOG_INFORMATION("Security scene %u: %s by %s", id, state_text(state), how);
    if (cleared)
        ZWS_LOG_INFORMATION("Security scene %u: %s by %s", id, state_text(state_alarm_off), how);
    if (run != 0 && queue_scene_work(ctx, job_kind::run, run, ZWSCN_TRIGGER_SECURITY) != 0)
        ZWS_LOG_WARN("Security scene %u: scene %u could not be run", id, run);
}

} // namespace

int zwscn_save_scene(void *ctx, const zwscn_scene_t *scene, const zwscn_action_t *actions, int action_count,
                     const zwscn_schedule_t *schedules, int schedule_count, const zwscn_event_t *events,
                     int event_count, uint32_t *id)
{
    if (!scene || !id || scene->scened > ZWSCN_ID_MAX)
        return ZWSCN_ERR_ARGS;
    zwscn::scene next;
    try {
        int result = entries_from(actions, action_count, ZWSCN_MAX_ACTIONS, &zwscn_action_t::actype, &next.actions);
        if (result == ZWSCN_OK)
            result = entries_from(events, event_count, ZWSCN_MAX_EVENTS, &zwscn_event_t::evtype, &next.events);
        if (result != ZWSCN_OK)
            return result;
        if (schedule_count < 0 || (schedule_count > 0 && !schedules))
            return ZWSCN_ERR_ARGS;
        if (schedule_count > ZWSCN_MAX_SCHEDULES)
            return ZWSCN_ERR_LIMIT;
        next.schedules.assign(schedules, schedules + schedule_count);
        next.name = zwscn::text_cut(scene->name, sizeof scene->name);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    for (const zwscn_schedule_t &s : next.schedules)
        if (!zwscn::schedule_valid(s))
            return ZWSCN_ERR_ARGS;
    next.active = scene->active;
    next.fired.assign(next.schedules.size(), 0);
    uint32_t saved = 0;
    const int result = with_change(ctx, [&](network &n, zwscn::store &data) {
        next.generation = ++n.generation;
        if (zwscn::scene *old = scene->scened != 0 ? by_id(data.scenes, scene->scened) : nullptr) {
            // What ran it is still its history; what its old actions did is not.
            next.id = old->id;
            events_carry(next.events, old->events);
            schedules_carry(next, *old);
            next.triggers = old->triggers;
            next.letrigger = old->letrigger;
            next.letime = old->letime;
            saved = next.id;
            *old = std::move(next);
        } else {
            if (data.scenes.size() >= static_cast<size_t>(ZWSCN_MAX_SCENES))
                return ZWSCN_ERR_LIMIT;
            next.id = scene->scened != 0 ? scene->scened : id_allocate(data, data.scenes);
            id_note(data, next.id);
            saved = next.id;
            insert_sorted(data.scenes, std::move(next));
        }
        return ZWSCN_OK;
    });
    if (result == ZWSCN_OK)
        *id = saved;
    return result;
}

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
    const bool keep = scene->is_armed == ZWSCN_ARM_KEEP;
    next.is_armed = !keep && scene->is_armed != 0 ? 1 : 0;
    next.scene_id_at_arm = scene->scene_id_at_arm;
    next.scene_id_at_disarm = scene->scene_id_at_disarm;
    next.scene_id_at_alarm = scene->scene_id_at_alarm;
    next.is_notification_on = scene->is_notification_on;
    next.is_notification_by_sms_on = scene->is_notification_by_sms_on;
    next.is_notification_by_email_on = scene->is_notification_by_email_on;
    next.utime = clock_now();
    uint32_t saved = 0;
    // A save that names another arm state than the held one changes it as
    // a request to arm or disarm does; one that names none keeps it.
    size_t change = state_alarm_off;
    uint32_t run = 0;
    bool cleared = false;
    const int result = with_change(ctx, [&](network &, zwscn::store &data) {
        change = state_alarm_off;
        cleared = false;
        if (zwscn::security_scene *old = scene->scened != 0 ? by_id(data.security_scenes, scene->scened) : nullptr) {
            const uint8_t held = old->is_armed != 0 ? 1 : 0;
            const uint8_t wanted = keep ? held : next.is_armed;
            next.id = old->id;
            for (size_t which = 0; which < next.events.size(); which++)
                events_carry(next.events[which], old->events[which]);
            next.is_armed = held;
            next.is_alarmed = old->is_alarmed;
            next.states = old->states;
            saved = next.id;
            *old = std::move(next);
            if (wanted != held) {
                change = wanted ? state_arm : state_disarm;
                cleared = security_change_make(*old, change, old->utime, &run);
            }
        } else {
            if (data.security_scenes.size() >= static_cast<size_t>(ZWSCN_MAX_SECURITY_SCENES))
                return ZWSCN_ERR_LIMIT;
            next.id = scene->scened != 0 ? scene->scened : id_allocate(data, data.security_scenes);
            id_note(data, next.id);
            saved = next.id;
            insert_sorted(data.security_scenes, std::move(next));
        }
        return ZWSCN_OK;
    });
    if (result != ZWSCN_OK)
        return result;
    *id = saved;
    if (change != state_alarm_off)
        security_change_done(ctx, saved, change, run, "a save", cleared);
    return ZWSCN_OK;
}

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

int queue_scene_work(void *ctx, job_kind kind, uint32_t id, uint8_t trigger)
{
    network_p n = bound_net(ctx);
    if (!n)
        return ZWSCN_ERR_NOT_FOUND;
    if (id != 0) {
        std::lock_guard<std::mutex> guard(n->lock);
        if (!by_id(n->data.scenes, id))
            return ZWSCN_ERR_NOT_FOUND;
    }
    job j;
    j.kind = kind;
    j.net = std::move(n);
    j.id = id;
    j.trigger = trigger;
    return enqueue(std::move(j));
}

// Records an arm state or alarm change of a security scene made by a
// request.
int security_state_set(void *ctx, uint32_t id, size_t state)
{
    uint32_t run = 0;
    bool cleared = false;
    const int result = with_state_change(ctx, [&](network &, zwscn::store &data) {
        zwscn::security_scene *ss = by_id(data.security_scenes, id);
        if (!ss)
            return ZWSCN_ERR_NOT_FOUND;
        cleared = security_change_make(*ss, state, clock_now(), &run);
        return ZWSCN_OK;
    });
    if (result == ZWSCN_OK)
        security_change_done(ctx, id, state, run, "a request", cleared);
    return result;
}

} // namespace

int zwscn_execute_scene(void *ctx, uint32_t id)
{
    if (id == 0)
        return ZWSCN_ERR_NOT_FOUND;
    return queue_scene_work(ctx, job_kind::run, id, ZWSCN_TRIGGER_MANUAL);
}

int zwscn_status_update_scene(void *ctx, uint32_t id)
{
    if (id == 0)
        return ZWSCN_ERR_NOT_FOUND;
    return queue_scene_work(ctx, job_kind::update, id, ZWSCN_TRIGGER_UPDATE);
}

int zwscn_status_update_all_scenes(void *ctx)
{
    {
        library &l = lib();
        std::lock_guard<std::mutex> guard(l.lock);
        network_p n = l.running ? find_net(l, ctx) : nullptr;
        if (!n)
            return ZWSCN_ERR_NOT_FOUND;
        n->status_updates++;
    }
    return queue_scene_work(ctx, job_kind::update, 0, ZWSCN_TRIGGER_UPDATE);
}

int zwscn_security_scene_set_arm_state(void *ctx, uint32_t id, uint8_t state)
{
    if (state > 1)
        return ZWSCN_ERR_ARGS;
    return security_state_set(ctx, id, state == 1 ? state_arm : state_disarm);
}

int zwscn_security_scene_set_alarm_state(void *ctx, uint32_t id, uint8_t state)
{
    if (state != 0)
        return ZWSCN_ERR_ARGS;
    return security_state_set(ctx, id, state_alarm_off);
}

// ---------------------------------------------------------------------------
// State logs
// ---------------------------------------------------------------------------

namespace {

// The bit of a one-bit log type, or -1.
int single_bit(uint32_t type)
{
    if (type == 0 || (type & (type - 1)) != 0)
        return -1;
    int bit = 0;
    while (!(type >> bit & 1))
        bit++;
    return bit;
}

} // namespace

int zwscn_get_statelog(void *ctx, uint32_t log_type, int item, uint64_t *value)
{
    const int bit = single_bit(log_type);
    if (!value || bit < 0 || bit > 7)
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

int zwscn_security_scene_get_statelog(void *ctx, uint32_t log_type, uint32_t *counter, uint32_t *scened)
{
    const int bit = single_bit(log_type);
    if (!counter || !scened || bit < 8 || bit > 15)
        return ZWSCN_ERR_ARGS;
    return with_data(ctx, [&](network &n) {
        const security_log &log = n.security_logs[static_cast<size_t>(bit - 8)];
        *counter = log.counter;
        *scened = log.scened;
        return ZWSCN_OK;
    });
}

// ---------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------

void zwscn_monotonic_set(zwscn_clock_fn clock) { g_mono = clock; }

void zwscn_clock_set(zwscn_clock_fn clock)
{
    g_clock = clock;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    l.clock_changes++;
    l.wake.notify_all();
}

bool zwscn_network_view_get(void *ctx, zwscn_network_view_t *view)
{
    if (!view)
        return false;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    for (const network_p &n : l.nets)
        if (n->ctx == ctx) {
            view->bound = n->bound;
            view->param = n->param;
            view->status_updates = n->status_updates;
            return true;
        }
    return false;
}
