#include "scene/zwscn_queue.h"

#include "scene/zwscn_event.h"
#include "scene/zwscn_match.h"
#include "scene/zwscn_security.h"
#include "scene/zwscn_writer.h"
#include "util/zws_log.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace zwscn {

namespace {

// Work waiting for the Scene thread, over all networks. Beyond it reports
// are dropped (and logged), so that a device that floods cannot grow the
// queue: first those that only tell an action's state, then states an event
// watches, never a thing that happened while one of those can go.
constexpr size_t queue_max = 256;
// Unbound networks remembered for zwscn_network_view_get.
constexpr size_t unbound_kept = 8;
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

} // namespace

network_p bound_net(void *ctx)
{
    if (!ctx)
        return nullptr;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    return l.running ? find_net(l, ctx) : nullptr;
}

std::vector<network_p> bound_networks()
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    std::vector<network_p> out;
    for (const network_p &n : l.nets)
        if (n->bound)
            out.push_back(n);
    return out;
}

void events_seed_queue(void *ctx)
{
    network_p n = bound_net(ctx);
    if (!n)
        return;
    job j;
    j.kind = job_kind::seed;
    j.net = std::move(n);
    enqueue(std::move(j));
}

void scene_wake()
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    l.wake.notify_all();
}

bool status_updates_note(void *ctx)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    network_p n = l.running ? find_net(l, ctx) : nullptr;
    if (!n)
        return false;
    n->status_updates++;
    return true;
}

namespace {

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

} // namespace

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

namespace {

// Work of a network whose scene file is being written behind a change a
// report made waits for that write, so that what comes after an alarm (a
// run asked for, a schedule) finds it stored; reports never wait, and
// neither does any other network's work (library lock held).
bool fenced(const job &j)
{
    if (j.kind == job_kind::report)
        return false;
    std::lock_guard<std::mutex> guard(j.net->lock);
    return store_pending(*j.net);
}

// The work to take next (library lock held), false for none. A report of
// an interface a security event watches goes first, then one an ordinary
// event watches: an event waits only for the run in progress, never for a
// backlog of runs. Then the work that became due first, a schedule's run in
// the same second going first; a report that waited behind a run goes
// before the minutes that came while that run was under way.
bool job_take(library &l, job *out)
{
    for (uint8_t urgency : {uint8_t{2}, uint8_t{1}})
        for (auto it = l.queue.begin(); it != l.queue.end(); ++it)
            if (it->kind == job_kind::report && it->urgency == urgency) {
                *out = std::move(*it);
                l.queue.erase(it);
                return true;
            }
    const auto first_free = [](std::deque<job> &q) {
        return std::find_if(q.begin(), q.end(), [](const job &j) { return !fenced(j); });
    };
    const auto other = first_free(l.queue);
    const auto run = first_free(l.scheduled);
    bool from_queue = false;
    if (other == l.queue.end() && run == l.scheduled.end())
        return false;
    if (run == l.scheduled.end()) {
        from_queue = true;
    } else if (other != l.queue.end()) {
        const bool waited = other->kind == job_kind::report && other->behind && other->due <= run->found;
        from_queue = other->due < run->due || waited;
    }
    std::deque<job> &q = from_queue ? l.queue : l.scheduled;
    const auto it = from_queue ? other : run;
    *out = std::move(*it);
    q.erase(it);
    return true;
}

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

} // namespace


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

namespace {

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

} // namespace

namespace {

// A device's report: the security scenes' and the other scenes' states take
// it together, then the scenes it fires run, the alarm first.
void report_take(network &n, const job &j)
{
    const uint64_t t = zwscn::report_time(j.cls, j.record.data(), j.length);
    if (t == 0)
        return;
    // Reports count in the order they came, never by comparing stamps.
    const bool momentary = zwscn::report_momentary(j.cls, j.value);
    std::vector<uint32_t> to_run, security_runs;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        to_run = scenes_report_take(n, j, t, momentary);
        security_runs = security_report_take(n, j, t, momentary);
    }
    for (uint32_t id : security_runs)
        scene_run(n, id, ZWSCN_TRIGGER_SECURITY);
    for (uint32_t id : to_run)
        scene_run(n, id, ZWSCN_TRIGGER_EVENT);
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
        job j;
        if (job_take(l, &j)) {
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
// Its files' last writes are the caller's, once it let go of the lock.
void unbind(library &l, std::unique_lock<std::mutex> &guard, const network_p &n)
{
    n->bound = false;
    for (std::deque<job> *queue : {&l.queue, &l.scheduled})
        queue->erase(std::remove_if(queue->begin(), queue->end(), [&](const job &j) { return j.net == n; }),
                     queue->end());
    if (std::this_thread::get_id() != l.thread_id)
        l.idle.wait(guard, [&] { return n->busy == 0; });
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
    // The scenes stored under the new id are read by the storage writer.
    if (network_p n = bound_net(ctx)) {
        {
            std::lock_guard<std::mutex> guard(n->lock);
            n->key_wanted.assign(text, 24);
        }
        writer_kick();
    }
}

// Scenes name interfaces by node id: a node that comes or goes changes
// nothing they hold.
void hook_node_change(void *, uint8_t, uint32_t) {}

// Whether an event of a scene or a security scene watches the interface.
// The host library's report thread asks, and it must never wait for a save.
// 2 when a security event watches it, 1 another event, 0 none.
uint8_t watched(const network &n, uint8_t node_id, uint8_t ep_id, uint16_t cls)
{
    const uint32_t ifd = zwscn_ifd(node_id, ep_id, cls);
    std::lock_guard<std::mutex> guard(n.watch_lock);
    if (std::binary_search(n.watch_security.begin(), n.watch_security.end(), ifd))
        return 2;
    return std::binary_search(n.watch.begin(), n.watch.end(), ifd) ? 1 : 0;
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
    j.cached = seeding_net() == n.get();
    j.fresh = !j.cached && zwscn::report_momentary(cls, kind) &&
              (now > stamp ? now - stamp : stamp - now) <= fresh_window;
    j.urgency = watched(*n, node_id, ep_id, cls);
    if (j.fresh)
        j.rank = rank_event;
    else
        j.rank = j.urgency != 0 ? rank_state : rank_status;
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

} // namespace

} // namespace zwscn

using namespace zwscn;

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
    // Both started from the caller's thread, whose name they take.
    if (writer_start({bound_networks, scene_wake, events_seed_queue}) != ZWSCN_OK)
        return ZWSCN_ERR_MEMORY;
    try {
        l.thread = std::thread(scene_thread);
    } catch (const std::system_error &) {
        ZWS_LOG_ERROR("Failed to start the scene thread");
        writer_stop();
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
    // Networks still bound keep their files as an exit would: the writer
    // stopped, so their last writes are made here.
    writer_stop();
    for (const network_p &n : forgotten)
        if (n->bound) {
            n->bound = false;
            storage_last(*n);
        }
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
    library &l = lib();
    {
        // A network bound anew: the old binding's last writes come before
        // the new one reads the files.
        std::unique_lock<std::mutex> guard(l.lock);
        network_p old = l.running ? find_net(l, n->ctx) : nullptr;
        if (old) {
            unbind(l, guard, old);
            guard.unlock();
            storage_last(*old);
        }
    }
    n->state_path = state_path_of(n->path);
    try {
        files_read read = files_load(n->path, clock_now());
        if (read.open_error != 0)
            unreadable_log(n->path, read);
        std::lock_guard<std::mutex> data(n->lock);
        files_take(*n, read);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    n->last_minute = static_cast<int64_t>(clock_now() / 60);
    // A file out of reach is read again at the next minute, not at once.
    n->store_minute = n->last_minute;
    auto *block = static_cast<zwscn_hooks_t *>(std::malloc(sizeof(zwscn_hooks_t)));
    if (!block)
        return ZWSCN_ERR_MEMORY;
    *block = {hook_op_notify, hook_node_change, hook_report};

    std::unique_lock<std::mutex> guard(l.lock);
    if (!l.running) {
        std::free(block);
        return ZWSCN_ERR_STATE;
    }
    l.nets.erase(std::remove_if(l.nets.begin(), l.nets.end(), [&](const network_p &o) { return o->ctx == n->ctx; }),
                 l.nets.end());
    // Steps of the clock before the binding are none of its business.
    n->steps_seen = l.steps;
    n->bound = true;
    l.nets.push_back(n);
    l.wake.notify_all();
    *hooks = block;
    guard.unlock();
    writer_kick();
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
        unbind(l, guard, n);
        unbound_trim(l);
        guard.unlock();
        storage_last(*n);
    }
}

// For tests
// ---------------------------------------------------------------------------

void zwscn_monotonic_set(zwscn_clock_fn clock) { mono_use(clock); }

void zwscn_clock_set(zwscn_clock_fn clock)
{
    clock_use(clock);
    // The storage writer looks at the minute too.
    writer_kick();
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
