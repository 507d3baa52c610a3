// What the scene library holds of a bound network, shared by its modules:
// the Scene thread and its queue (zwscn_queue), events and their states
// (zwscn_event), security scenes (zwscn_security), storage (zwscn_writer)
// and the public calls (zwscn_calls). Each group of fields below names the
// module that owns it: only that module's calls write them.
#pragma once

#include "scene/zwscn.h"
#include "scene/zwscn_state.h"
#include "scene/zwscn_store.h"
#include "scene/zwscn_tz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Lock order: a network's io_lock, then the library's lock (zwscn_queue),
// then a network's lock, then its watch_lock or its writer_lock; the lock of
// the scenes kept for a later binding (zwscn_writer) is taken last of all.
// Nobody waits for the Scene thread while holding an io_lock, and the Scene
// thread takes one only for an owner's change that its own callback makes.

namespace zwscn {

// The library's clocks: the wall clock (seconds since the epoch) and the
// monotonic one, each replaceable by a test.
uint64_t clock_now();
uint64_t mono_now();
void clock_use(zwscn_clock_fn clock);
void mono_use(zwscn_clock_fn clock);

// The minute of a wall-clock time, as the Scene thread and the storage
// writers count minutes (seconds since the epoch / 60).
constexpr uint64_t minute_seconds = 60;
inline int64_t minute_of(uint64_t wall) { return static_cast<int64_t>(wall / minute_seconds); }

// A thread name with its NUL, as the system keeps it: the Scene thread's
// (the caller's of zwscn_init) and those of the storage threads named after
// it.
constexpr size_t thread_name_size = 16;

// The log types of each log (zwscn_get_statelog, and
// zwscn_security_scene_get_statelog from bit log_types on).
constexpr size_t log_types = 8;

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

// A scene as a queued run names it: its id, and which scene held that id
// when the run was queued (zwscn::scene::serial). Only scene_run reads it.
struct scene_ref {
    uint32_t id = 0;
    uint64_t serial = 0;
};

struct network;
using network_p = std::shared_ptr<network>;

// What a network's stream carries (report, seed: the cache's answers at a
// binding, begin: the start of events a save added, context, files, owner)
// and the work queued apart from it (run, update, completion).
enum class job_kind { run, update, report, completion, seed, begin, context, files, owner };

// What a job is worth when the queue is full: reports of the lower ranks
// make room for the others. A report a security event watches is never
// dropped to make room.
enum job_rank : int { rank_status = 1, rank_state = 2, rank_event = 3, rank_security = 4, rank_work = 5 };

// A stream item's weight among the streams: a security event watches the
// report's interface (or an owner's change, a new context, scenes read),
// an ordinary event does (or the cache's ask), or none.
enum urgency_level : uint8_t { urgency_none = 0, urgency_ordinary = 1, urgency_security = 2 };

// How an owner's change, or scenes read for an owner's change, hand over to
// the Scene thread: the caller waits until it was taken (or the network
// went).
struct ticket {
    bool done = false; // under the library's lock
    int result = 0;
};
struct files_read;
struct cache_answers;

struct job {
    job_kind kind = job_kind::run;
    job_rank rank = rank_work;
    bool fresh = false; // a report of a thing that happened just now
    uint8_t urgency = urgency_none;
    // A report the host library's cache replayed while it was asked
    // (cache_replays): where events start from, unless it is of a later
    // second than where they start (event_take).
    bool cached = false;
    uint64_t asked_at = 0; // a cached one: the wall clock when the cache was asked
    // A report the library took before the events it now meets started
    // (the network's `readings`, events_begin): where they start from,
    // never a change.
    bool start = false;
    // When it became due, on the monotonic clock: a schedule's run at its
    // minute, other work when it was queued (a report: when the hook got
    // it, however long it waited).
    uint64_t due = 0;
    uint64_t found = 0;  // a schedule's run: when the Scene thread saw its minute
    bool behind = false; // queued while the Scene thread was at work
    network_p net;
    // A run: the scene it was queued for. A status update: the scene's id
    // (0: every scene).
    scene_ref scene;
    uint8_t trigger = 0;
    uint8_t node_id = 0;
    uint8_t ep_id = 0;
    uint16_t cls = 0;
    int value = 0; // report kind, or completion result
    std::array<uint8_t, record_max> record{};
    size_t length = 0;
    // A context change: the new context id; its scenes were asked for
    // (`asked`), and they are in `files` once read. Scenes read again after
    // they could not be: `files` alone.
    std::string key;
    bool asked = false;
    std::shared_ptr<files_read> files;
    // A context change: when it came (wall clock).
    uint64_t changed_at = 0;
    // The cache's ask at a binding: what it answered, asked at the item's
    // place in the stream.
    std::shared_ptr<cache_answers> answers;
    // An owner's change, made on the Scene thread in the stream's order.
    std::function<int(const network_p &)> apply;
    std::shared_ptr<ticket> done;
};

// The host library's cache asked on the caller's thread of a binding: the
// item waits at the head of the stream until `asked` (under the library's
// lock), and then the reports the cache replayed are taken in its place.
struct cache_answers {
    bool asked = false;
    std::vector<job> reports;
};

// The last report of one reading of an interface (report_reading) that the
// Scene thread took: what the library itself knows of a device's state at
// that place in the network's stream.
struct reading {
    int kind = 0;
    uint64_t time = 0;
    std::array<uint8_t, record_max> record{};
    size_t length = 0;
};

// What the storage writer (zwscn_writer) keeps of a scene file and the state
// file beside it, for the scenes memory holds of them.
struct file_books {
    // The context id and the file the scenes came from. A file of a later
    // format is left alone: nothing is written over it (`read_only`); so is
    // one that exists but could not be opened or read (`unreadable`), which
    // is read again at each new minute and at each owner's change.
    std::string key;
    std::string path;
    bool read_only = false;
    bool unreadable = false;
    // Changes of what the scene file holds that memory took (counted), and
    // how many of them the file holds: the writer writes what it lacks.
    uint64_t changes = 0;
    uint64_t stored = 0;
    // The last write failed (or only its folder sync did): the whole file is
    // written again at each new minute until a write succeeds.
    bool store_failed = false;
    // What names the scene file on disk now (its checksum and length), for
    // the state file written beside it.
    scene_file_name scene_name;
    // The state file beside the scene file, what it holds (whole, and what
    // decides runs), the scene file it names, and when it was last written
    // or tried (monotonic); `state_urgent`: a security event's state
    // changed, the file takes it at once; `state_failed`: the last write
    // failed, and is tried again only after the gap.
    std::string state_path;
    std::vector<uint8_t> state_stored, state_decisive;
    scene_file_name state_name;
    uint64_t state_written = 0;
    bool state_urgent = false;
    bool state_failed = false;
};

// Scenes that a new context id replaced, with the books of their files: the
// network keeps them while it is bound, its writer writes what their file
// lacks (first at once, as their last write, then at each new minute until
// the file holds it), and a change back to their id takes them from here,
// not from a file that may lack what they hold.
struct files_left {
    file_books books;
    store data;
    bool written = false; // they had their first write since they left
};

struct network {
    // The binding (zwscn_queue): set before the network is published.
    void *ctx = nullptr;
    zwscn_init_network_t param{};
    // Written under the library's lock; a run reads it between its actions.
    std::atomic<bool> bound{false};
    // Under the library's lock (zwscn_queue): pieces of work under way on
    // the Scene thread, and the network's stream: what it learnt (reports,
    // the cache's answers, a new context and its scenes, the owner's arm,
    // disarm and clear), taken strictly in the order it came.
    int busy = 0;
    int status_updates = 0;
    std::deque<job> stream;
    // The Scene thread's alone (zwscn_queue): the minutes it looked at.
    int64_t last_minute = 0;
    uint64_t steps_seen = 0;

    // One write of the network's files at a time (zwscn_writer): its
    // writer's passes and the owner's writes. Taken before the library's
    // lock and `lock`, never while either is held.
    std::mutex io_lock;
    int64_t store_minute = 0; // under io_lock: the minute the writer last looked at

    // The network's own storage writer (zwscn_writer), and the thread that
    // reads the scenes of a new context id; under `writer_lock`: no network
    // waits for another's card, and a new context waits for no write.
    std::mutex writer_lock;
    std::condition_variable writer_wake;
    std::thread writer_thread;
    std::thread reader_thread;
    bool writer_kicked = false;
    bool writer_stopping = false;

    // Everything below is under `lock`.
    std::mutex lock;
    // Memory: what the network holds. Each module changes its part of it:
    // the owner's calls what is configured, the Scene thread the runs and
    // the reports, storage what it read. A scene gets a new `generation`
    // (generation_next) whenever memory takes it anew, and a new `serial`
    // from the same count when it is another scene than the one its id
    // named before.
    zwscn::store data;
    uint64_t generation = 0;
    // The logs of runs (zwscn_queue).
    std::array<scene_log, log_types> logs{};

    // Storage (zwscn_writer): the books of the files memory's scenes came
    // from, and the scenes a new context id replaced with their books, kept
    // while the network is bound: their writer writes what their files
    // lack, and a change back to their id takes them from here.
    file_books files;
    std::vector<files_left> left;

    // Events (zwscn_event): the daemon's reader of the host library's cache
    // (null: none), and the last report of each reading the Scene thread
    // took since the binding or the last change of context id, by interface
    // id << 16 | reading: where events memory takes later start from.
    zwscn_cache_get_fn cache_get = nullptr;
    std::map<uint64_t, reading> readings;

    // Security scenes (zwscn_security): their logs, the monotonic time
    // memory last marked an alarm's state for the file, and per security
    // scene the monotonic time of its last alarm notification.
    std::array<security_log, log_types> security_logs{};
    uint64_t alarm_stored = 0;
    std::map<uint32_t, uint64_t> alarm_heard;

    // The zone schedules run in (zwscn_queue); with `follow`, the system's,
    // and the stamp of the files it came from.
    zwscn::time_zone zone;
    std::string zone_name;
    bool follow = false;
    std::string tz_path, localtime_path;
    std::string zone_stamp;

    // The interfaces the events watch (watch_note), for the report hook and
    // the queue's bound (those of security events apart): behind a lock of
    // their own, so that the report hook never waits for the Scene thread.
    mutable std::mutex watch_lock;
    std::vector<uint32_t> watch;
    std::vector<uint32_t> watch_security;
};

// A new generation for a scene memory takes (network lock held).
inline uint64_t generation_next(network &n) { return ++n.generation; }


template <class T>
T *by_id(std::vector<T> &list, uint32_t id)
{
    const auto it = std::lower_bound(list.begin(), list.end(), id, [](const T &t, uint32_t v) { return t.id < v; });
    return it != list.end() && it->id == id ? &*it : nullptr;
}

// The scene memory holds under `id`, as a run names it (network lock held);
// serial 0, which no scene has, when it holds none.
inline scene_ref ref_of(store &data, uint32_t id)
{
    const scene *sc = by_id(data.scenes, id);
    return {id, sc ? sc->serial : 0};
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

inline void id_note(zwscn::store &data, uint32_t id)
{
    if (data.next_id != 0 && id >= data.next_id)
        data.next_id = id + 1;
}

// What the calling thread collects while it asks the host library's cache
// for a network's events (null: it asks none): a report of that network
// handed to the hook meanwhile is a replay, an answer.
struct cache_collect {
    const network *net = nullptr;
    std::vector<job> *answers = nullptr;
};
cache_collect *&cache_collecting();

// Takes note of the interfaces the events watch (network lock held), after
// any change of the event lists.
void watch_note(network &n);

} // namespace zwscn
