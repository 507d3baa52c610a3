// What the scene library holds of a bound network, shared by its modules:
// the Scene thread and its queue (zwscn_queue), events and their states
// (zwscn_event), security scenes (zwscn_security), storage (zwscn_writer)
// and the public calls (zwscn_calls). Each group of fields below names the
// module that owns it.
#pragma once

#include "scene/zwscn.h"
#include "scene/zwscn_state.h"
#include "scene/zwscn_store.h"
#include "scene/zwscn_tz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Lock order: a network's io_lock, then the library's lock (zwscn_queue),
// then a network's lock, then its watch_lock or the storage writer's lock.

namespace zwscn {

// The longest report record the hooks take.
constexpr size_t record_max = 32;

// The library's clocks: the wall clock (seconds since the epoch) and the
// monotonic one, each replaceable by a test.
uint64_t clock_now();
uint64_t mono_now();
void clock_use(zwscn_clock_fn clock);
void mono_use(zwscn_clock_fn clock);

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

struct network {
    // The binding (zwscn_queue): set before the network is published.
    void *ctx = nullptr;
    zwscn_init_network_t param{};
    // Written under the library's lock; a run reads it between its actions.
    std::atomic<bool> bound{false};
    int busy = 0; // under the library's lock: pieces of work under way on the Scene thread
    int status_updates = 0;
    // The Scene thread's alone (zwscn_queue): the minutes it looked at.
    int64_t last_minute = 0;
    uint64_t steps_seen = 0;

    // One owner change, storage write or read of the files at a time
    // (zwscn_writer and the owner's calls); taken before the library's lock
    // and `lock`, never while either is held.
    std::mutex io_lock;
    int64_t store_minute = 0; // under io_lock: the minute the writer last looked at

    // Everything below is under `lock`.
    std::mutex lock;
    // What the network holds (the owner's calls change it, the Scene thread
    // records runs and reports in it), and the logs of runs (zwscn_queue).
    zwscn::store data;
    uint64_t generation = 0;
    std::array<scene_log, 8> logs{};

    // Storage (zwscn_writer). The key and file the scenes came from. A file
    // of a later format is left alone: nothing is written over it
    // (`read_only`); so is one that exists but could not be opened or read
    // (`unreadable`), which is read again at each minute and each save.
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
    // The context id the network reported last, for the writer to read the
    // scenes stored under it.
    std::string key_wanted;
    // What names the scene file on disk now (its checksum and length), for
    // the state file written beside it.
    scene_file_name scene_name;
    // The state file beside the scene file, what it holds (whole, and what
    // decides runs), the scene file it names, and when it was last written
    // (monotonic); `state_urgent`: a security event's state changed, the
    // file takes it at once.
    std::string state_path;
    std::vector<uint8_t> state_stored, state_decisive;
    scene_file_name state_name;
    uint64_t state_written = 0;
    bool state_urgent = false;

    // Events (zwscn_event): the daemon's reader of the host library's cache
    // (null: none).
    zwscn_cache_get_fn cache_get = nullptr;

    // Security scenes (zwscn_security): their logs, the monotonic time
    // memory last marked an alarm's state for the file, and per security
    // scene the monotonic time of its last alarm notification.
    std::array<security_log, 8> security_logs{};
    uint64_t alarm_stored = 0;
    std::map<uint32_t, uint64_t> alarm_heard;

    // The zone schedules run in (zwscn_queue); with `follow`, the system's,
    // and the stamp of the files it came from.
    zwscn::time_zone zone;
    std::string zone_name;
    bool follow = false;
    std::string tz_path, localtime_path;
    std::string zone_stamp;

    // The interfaces the events watch, for the report hook (those of
    // security events apart; watch_note): behind a lock of their own, so
    // that the report hook never waits for the Scene thread.
    mutable std::mutex watch_lock;
    std::vector<uint32_t> watch;
    std::vector<uint32_t> watch_security;
};
using network_p = std::shared_ptr<network>;

enum class job_kind { run, update, report, completion, seed };

// What a job is worth when the queue is full: reports of the lower ranks
// make room for the others.
enum job_rank : int { rank_status = 1, rank_state = 2, rank_event = 3, rank_work = 4 };

struct job {
    job_kind kind = job_kind::run;
    job_rank rank = rank_work;
    bool fresh = false; // a report of a thing that happened just now
    // A report's place in line: 2 a security event watches its interface,
    // 1 an ordinary event does, 0 none. Reports of 2 go before all other
    // work not yet started, then those of 1.
    uint8_t urgency = 0;
    // A report the host library's cache replayed while the Scene thread
    // asked it (events_seed): where events start from, never a change.
    bool cached = false;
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
};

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

inline void id_note(zwscn::store &data, uint32_t id)
{
    if (data.next_id != 0 && id >= data.next_id)
        data.next_id = id + 1;
}

// The network whose events the calling thread asks the host library's cache
// for now (null: none): a report handed to the hook meanwhile is a replay.
const network *&seeding_net();

// Takes note of the interfaces the events watch (network lock held), after
// any change of the event lists.
void watch_note(network &n);

} // namespace zwscn
