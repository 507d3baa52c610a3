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
#include <cstdint>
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
// A report a security event watches is never dropped: when nothing else
// can make room for it (the queue holds runs asked for), it goes beyond the
// bound, up to this many more, so that only a device that floods a watched
// interface without end finds the queue closed.
constexpr size_t security_reserve = queue_max;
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
//
// What the Scene thread takes, and in which order:
// - A network's stream (network::stream): what it learnt, taken strictly in
//   the order it came. Taking an item only changes memory and queues the
//   runs it fires; a context change waits in place until the scenes stored
//   under the new id were read (on a thread of their own, which waits for
//   no write), and the cache's ask of a binding until the caller asked it,
//   and the items behind either wait with it.
// - Runs fired by stream items, the security scenes' first.
// - Other work (runs asked for, status updates, completions) and the
//   schedules' runs, by when they became due.
// "Alarms first" picks between these: a stream holding an item of
// urgency_security goes before any run, then the security scenes' runs,
// then the other fired runs, then streams holding an item of
// urgency_ordinary, then the rest by due time. Nothing reorders a stream.
struct library {
    std::mutex lock;
    std::condition_variable wake; // the Scene thread
    std::condition_variable idle; // a piece of work ended, or a stream item was taken
    bool running = false;
    bool stopping = false;
    std::thread thread;
    std::thread::id thread_id;
    uint64_t clock_changes = 0;
    std::deque<job> queue;
    // Runs of schedules, outside the queue's limit: bounded by the scenes.
    std::deque<job> scheduled;
    // Runs fired by stream items: the security scenes' [0], the others' [1].
    // Bounded too: an ordinary stream item is taken only once the runs that
    // the ones before it fired have run.
    std::deque<job> fired[2];
    bool working = false; // the Scene thread runs a piece of work
    bool dropping = false;
    // The clocks at the Scene thread's last look, and how many times the
    // wall clock was seen stepped.
    uint64_t last_wall = 0, last_mono = 0;
    uint64_t steps = 0;
    std::vector<network_p> nets;
    char init_thread_name[thread_name_size] = {};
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

// The record of a bound network, as the storage threads name it (library
// lock held), or null.
network_p bound_of(library &l, const network &n)
{
    for (const network_p &o : l.nets)
        if (o.get() == &n && o->bound)
            return o;
    return nullptr;
}

bool stream_kind(job_kind kind)
{
    return kind == job_kind::report || kind == job_kind::seed || kind == job_kind::begin ||
           kind == job_kind::context || kind == job_kind::files || kind == job_kind::owner;
}

// Ends the waits of the stream's items handed over with a ticket (library
// lock held): taken, or dropped with the network.
void ticket_end(library &l, const job &j, int result)
{
    if (j.done) {
        j.done->done = true;
        j.done->result = result;
        l.idle.notify_all();
    }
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

// Whether an event of a scene or a security scene watches the interface,
// by the lists as they are now (a save may have changed them since a report
// came). The host library's report thread asks, and it must never wait for
// a save.
urgency_level watched(const network &n, uint8_t node_id, uint8_t ep_id, uint16_t cls)
{
    const uint32_t ifd = zwscn_ifd(node_id, ep_id, cls);
    std::lock_guard<std::mutex> guard(n.watch_lock);
    if (std::binary_search(n.watch_security.begin(), n.watch_security.end(), ifd))
        return urgency_security;
    return std::binary_search(n.watch.begin(), n.watch.end(), ifd) ? urgency_ordinary : urgency_none;
}

// What a report is worth when the queue is full, by the watch lists now: a
// security event's report is never dropped for room, a thing that happened
// just now only for nothing, a state an ordinary event watches before it,
// and one no event watches first.
job_rank report_rank(const job &j)
{
    const urgency_level watch = watched(*j.net, j.node_id, j.ep_id, j.cls);
    if (watch == urgency_security)
        return rank_security;
    if (j.fresh)
        return rank_event;
    return watch == urgency_ordinary ? rank_state : rank_status;
}

// What waits in the queue's bound (library lock held): the other work and
// the streams' items. Schedules' and fired runs are bounded by the scenes.
size_t queued(const library &l)
{
    size_t n = l.queue.size();
    for (const network_p &net : l.nets)
        n += net->stream.size();
    return n;
}

// Room for `incoming` in a full queue (library lock held): the oldest
// report of the lowest rank waiting in a stream goes, when that rank is a
// state's at most and not above the incoming job's. False when the incoming
// job is the one to drop. Dropping a report never merges two of a
// security event's interface: those are never dropped.
bool room_make(library &l, const job &incoming)
{
    std::deque<job> *from = nullptr;
    std::deque<job>::iterator victim;
    job_rank lowest = rank_work;
    for (const network_p &net : l.nets)
        for (auto it = net->stream.begin(); it != net->stream.end(); ++it) {
            if (it->kind != job_kind::report)
                continue;
            const job_rank rank = report_rank(*it);
            if (rank <= rank_state && (!from || rank < lowest || (rank == lowest && it->due < victim->due))) {
                from = &net->stream;
                victim = it;
                lowest = rank;
            }
        }
    if (!from || lowest > incoming.rank)
        return false;
    from->erase(victim);
    return true;
}

} // namespace

int enqueue(job j)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.running || !j.net || !j.net->bound)
        return ZWSCN_ERR_NOT_FOUND;
    // The cache's ask, a new context, scenes read and the owner's changes
    // are never dropped.
    const bool kept = stream_kind(j.kind) && j.kind != job_kind::report;
    if (!kept && queued(l) >= queue_max) {
        const bool room = room_make(l, j);
        const bool reserve = !room && j.kind == job_kind::report && j.rank == rank_security &&
                             queued(l) < queue_max + security_reserve;
        if (!reserve) {
            if (!l.dropping)
                ZWS_LOG_WARN("Scene queue full: work dropped");
            l.dropping = true;
            if (!room)
                return ZWSCN_ERR_BUSY;
        }
    } else if (!kept) {
        l.dropping = false;
    }
    j.due = mono_now();
    j.behind = l.working;
    if (stream_kind(j.kind))
        j.net->stream.push_back(std::move(j));
    else
        l.queue.push_back(std::move(j));
    l.wake.notify_all();
    return ZWSCN_OK;
}

void runs_fire(const network_p &n, const std::vector<scene_ref> &scenes, uint8_t trigger)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.running || !n->bound)
        return;
    for (const scene_ref &sc : scenes) {
        job j;
        j.kind = job_kind::run;
        j.net = n;
        j.scene = sc;
        j.trigger = trigger;
        j.due = mono_now();
        l.fired[trigger == ZWSCN_TRIGGER_SECURITY ? 0 : 1].push_back(std::move(j));
    }
    l.wake.notify_all();
}

namespace {

// Puts an item of the owner's or of storage at the end of the network's
// stream (library lock held): it weighs as an alarm, and is never dropped.
void stream_push(library &l, job j)
{
    j.urgency = urgency_security;
    j.due = mono_now();
    j.behind = l.working;
    j.net->stream.push_back(std::move(j));
    l.wake.notify_all();
}

// Hands an item to the network's stream and waits until the Scene thread
// took it; ZWSCN_ERR_NOT_FOUND when the network went first (the wait ends
// with the binding: unbind ends every ticket of the stream).
int stream_hand_over(library &l, std::unique_lock<std::mutex> &guard, job j)
{
    auto done = std::make_shared<ticket>();
    const network_p n = j.net;
    j.done = done;
    stream_push(l, std::move(j));
    l.idle.wait(guard, [&] { return done->done || !n->bound; });
    return done->done ? done->result : ZWSCN_ERR_NOT_FOUND;
}

// The cache's answers to a binding's ask, to the item that waits for them
// in the network's stream (library lock not held).
void answers_hand_over(const std::shared_ptr<cache_answers> &answers, std::vector<job> replays)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    answers->reports = std::move(replays);
    answers->asked = true;
    l.wake.notify_all();
}

} // namespace

int owner_change(const network_p &n, const std::function<int(const network_p &)> &apply)
{
    library &l = lib();
    std::unique_lock<std::mutex> guard(l.lock);
    if (!l.running || !n->bound)
        return ZWSCN_ERR_NOT_FOUND;
    if (std::this_thread::get_id() == l.thread_id) {
        // A callback of the Scene thread's own work: waiting for the stream
        // would be waiting for itself, so the change is made here and now.
        guard.unlock();
        return apply(n);
    }
    job j;
    j.kind = job_kind::owner;
    j.net = n;
    j.apply = apply;
    return stream_hand_over(l, guard, std::move(j));
}

namespace {

void files_arrive(const network_p &n, files_read &read);

// Memory's take of an owner's save or delete (the storage writer's hook),
// under the library's lock, so that it has its place in the network's
// stream: reports queued before it came before it, later ones after it.
// Events it added start there.
void config_take(network &n, const std::function<bool()> &take, std::vector<job> answers)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!take() || !l.running)
        return;
    if (network_p net = bound_of(l, n)) {
        job j;
        j.kind = job_kind::begin;
        j.net = std::move(net);
        j.answers = std::make_shared<cache_answers>();
        j.answers->asked = true;
        j.answers->reports = std::move(answers);
        stream_push(l, std::move(j));
    }
}

// Scenes read for a network, into its stream (the storage threads' hook).
// Scenes of a new context id go to the change that waits for them at the
// head. Scenes read again are an item of their own, behind what came
// before. The writer's reading never waits for it to be taken (a change
// ahead may wait for its thread), nor is queued while scenes read again
// wait already; an owner's reading waits until taken (the owner holds no
// io_lock meanwhile, so whatever is ahead can be taken), or is taken at
// once when the owner is the Scene thread itself.
bool files_hand_over(network &n, std::shared_ptr<files_read> read, bool wait)
{
    library &l = lib();
    std::unique_lock<std::mutex> guard(l.lock);
    const network_p net = bound_of(l, n);
    if (!net || !l.running)
        return false;
    if (!read->key.empty()) {
        job *head = net->stream.empty() ? nullptr : &net->stream.front();
        if (!head || head->kind != job_kind::context || !head->asked || head->files || head->key != read->key)
            return false;
        head->files = std::move(read);
        l.wake.notify_all();
        return true;
    }
    if (!wait && std::any_of(net->stream.begin(), net->stream.end(),
                             [](const job &j) { return j.kind == job_kind::files; }))
        return false;
    if (wait && std::this_thread::get_id() == l.thread_id) {
        guard.unlock();
        files_arrive(net, *read);
        return true;
    }
    job j;
    j.kind = job_kind::files;
    j.net = net;
    j.files = std::move(read);
    if (wait)
        return stream_hand_over(l, guard, std::move(j)) == ZWSCN_OK;
    stream_push(l, std::move(j));
    return true;
}

// Whether the network's stream waits at a context change whose scenes are
// being read (library lock held).
bool context_reading(const network &n)
{
    if (n.stream.empty())
        return false;
    const job &head = n.stream.front();
    return head.kind == job_kind::context && head.asked && !head.files;
}

// Whether the network's stream may be taken now (library lock held): not
// while its head is a context change whose scenes are being read, nor the
// cache's ask of a binding that the caller is still asking.
bool stream_ready(const network &n)
{
    if (n.stream.empty())
        return false;
    const job &head = n.stream.front();
    if (head.kind == job_kind::seed)
        return !head.answers || head.answers->asked;
    return !context_reading(n);
}

uint8_t stream_urgency(const network &n)
{
    uint8_t most = urgency_none;
    for (const job &j : n.stream)
        most = std::max(most, j.urgency);
    return most;
}

// The head of a network's stream, to be taken (library lock held). A
// context change stays at the head, asked, until its scenes were read.
void stream_take(network &n, job *out)
{
    job &head = n.stream.front();
    if (head.kind == job_kind::context && !head.asked) {
        bool same = false;
        {
            std::lock_guard<std::mutex> guard(n.lock);
            same = head.key == n.files.key;
        }
        if (!same) {
            head.asked = true;
            *out = head;
            return;
        }
        // The context it holds: nothing to read.
        head.key.clear();
    }
    *out = std::move(head);
    n.stream.pop_front();
}

// The bound network whose ready stream holds an item of `urgency` and whose
// head came first (library lock held), or null.
network *stream_of(library &l, uint8_t urgency)
{
    network *best = nullptr;
    for (const network_p &n : l.nets)
        if (n->bound && stream_ready(*n) && stream_urgency(*n) == urgency &&
            (!best || n->stream.front().due < best->stream.front().due))
            best = n.get();
    return best;
}

// The work to take next (library lock held), false for none; the order is
// the library's (above). Among what is left, the work that became due
// first, a schedule's run in the same second going first; a report that
// waited behind a run goes before the minutes that came while that run was
// under way.
bool job_take(library &l, job *out)
{
    if (network *n = stream_of(l, urgency_security)) {
        stream_take(*n, out);
        return true;
    }
    // Memory is what runs read: no run waits for a write of its network's
    // file, whatever the card does. A network whose new context's scenes
    // are being read runs nothing meanwhile: what it would run is of the
    // scenes that go (runs, as their scenes are gone then, are dropped), so
    // that whether one of them runs does not hang on how fast the read is.
    const auto first_free = [](std::deque<job> &q) {
        return std::find_if(q.begin(), q.end(), [](const job &j) {
            return j.kind == job_kind::completion || !context_reading(*j.net);
        });
    };
    for (std::deque<job> &runs : l.fired)
        if (const auto it = first_free(runs); it != runs.end()) {
            *out = std::move(*it);
            runs.erase(it);
            return true;
        }
    if (network *n = stream_of(l, urgency_ordinary)) {
        stream_take(*n, out);
        return true;
    }
    network *streamed = stream_of(l, urgency_none);
    const auto other = first_free(l.queue);
    const auto run = first_free(l.scheduled);
    const job *candidates[] = {streamed ? &streamed->stream.front() : nullptr,
                               other != l.queue.end() ? &*other : nullptr,
                               run != l.scheduled.end() ? &*run : nullptr};
    // The earlier of the stream's head and the other work.
    const size_t pick = candidates[0] && (!candidates[1] || candidates[0]->due <= candidates[1]->due) ? 0 : 1;
    const job *first = candidates[pick];
    bool from_schedule = false;
    if (!first && !candidates[2])
        return false;
    if (!first) {
        from_schedule = true;
    } else if (candidates[2]) {
        const bool waited = first->kind == job_kind::report && first->behind && first->due <= candidates[2]->found;
        from_schedule = !(first->due < candidates[2]->due || waited);
    }
    if (from_schedule) {
        *out = std::move(*run);
        l.scheduled.erase(run);
    } else if (pick == 0) {
        stream_take(*streamed, out);
    } else {
        *out = std::move(*other);
        l.queue.erase(other);
    }
    return true;
}

size_t log_of(uint8_t trigger) { return static_cast<size_t>(trigger - 1) % log_types; }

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


// Hands the scene's actions to the daemon in order. A run names the scene
// it was queued for: when that scene is gone (deleted, or its id taken by
// another scene, such as one of a new context id's file), the run is
// dropped and never becomes the scene that holds the id now. An edit keeps
// the scene, and its run runs it as edited; a scene replaced or deleted
// while it runs stops before its next action.
void scene_run(network &n, const scene_ref &ref, uint8_t trigger)
{
    const uint32_t id = ref.id;
    std::vector<step> steps;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        zwscn::scene *sc = by_id(n.data.scenes, id);
        if (!sc || sc->serial != ref.serial) {
            ZWS_LOG_WARN("Scene %u is gone: its run (trigger %u) is dropped", id, trigger);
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

// A device's report, or a replay of the host library's cache (Scene thread,
// in the stream): the security scenes' and the other scenes' states take it
// together, and the scenes it fires are queued, the alarm's first; they run
// once the stream is no longer urgent, so an alarm waits at most for the
// run in progress.
void report_take(const network_p &n, const job &j)
{
    const uint64_t t = zwscn::report_time(j.cls, j.record.data(), j.length);
    if (t == 0)
        return;
    // Reports count in the order they came, never by comparing stamps.
    const bool momentary = zwscn::report_momentary(j.cls, j.value);
    std::vector<scene_ref> to_run, security_runs;
    {
        std::lock_guard<std::mutex> guard(n->lock);
        to_run = scenes_report_take(*n, j, t, momentary);
        security_runs = security_report_take(*n, j, t, momentary);
        reading_note(*n, j, t);
    }
    runs_fire(n, security_runs, ZWSCN_TRIGGER_SECURITY);
    runs_fire(n, to_run, ZWSCN_TRIGGER_EVENT);
}

// Whether the same report, come live, waits in the network's stream.
bool live_report_waits(const network &n, const job &replay)
{
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    return std::any_of(n.stream.begin(), n.stream.end(), [&](const job &w) {
        return w.kind == job_kind::report && w.node_id == replay.node_id && w.ep_id == replay.ep_id &&
               w.cls == replay.cls && w.length == replay.length && w.record == replay.record;
    });
}

// The cache's answers, taken in the ask's place in the stream (Scene
// thread): before any later live report. An answer that is a live report
// waiting behind the ask (the cache took it on its way to the hook) is that
// report's: it is taken in its own place, where it is what happened since,
// not where events start from.
void answers_take(const network_p &n, const std::vector<job> &answers)
{
    for (const job &a : answers)
        if (!live_report_waits(*n, a))
            report_take(n, a);
}

void schedules_place(library &l, std::vector<job> &runs, uint64_t found, uint64_t wall);
void minute_queue(network &n, int64_t minute, std::vector<job> *runs);

// Events memory took start here, in the stream (events_begin), and the
// cache's answers that count are taken in their place.
void events_begin_take(const network_p &n, std::vector<job> &answers)
{
    events_begin(*n, &answers);
    answers_take(n, answers);
}

// Scenes read for the network (again, under a new context id, or back from
// memory) take the place of those it held, where the stream reached them:
// their events start there, and the current minute, if the Scene thread
// already looked at it without them, is looked at again (the refire gap
// keeps a schedule from running twice).
void files_arrive(const network_p &n, files_read &read)
{
    if (!files_swap(*n, read))
        return;
    events_begin_take(n, read.answers);
    const uint64_t found = mono_now();
    const uint64_t wall = clock_now();
    const int64_t minute = minute_of(wall);
    std::vector<job> runs;
    if (minute <= n->last_minute)
        minute_queue(*n, minute, &runs);
    for (job &r : runs)
        r.net = n;
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    schedules_place(l, runs, found, wall);
}

void job_run(job &j)
{
    network &n = *j.net;
    int result = ZWSCN_OK;
    switch (j.kind) {
    case job_kind::run:
        scene_run(n, j.scene, j.trigger);
        break;
    case job_kind::update:
        scenes_update(n, j.scene.id);
        break;
    case job_kind::report:
        report_take(j.net, j);
        break;
    case job_kind::completion:
        completion_take(n, j);
        break;
    case job_kind::seed:
        if (j.answers)
            answers_take(j.net, j.answers->reports);
        break;
    case job_kind::begin:
        if (j.answers)
            events_begin_take(j.net, j.answers->reports);
        break;
    case job_kind::context:
    case job_kind::files:
        if (j.files)
            files_arrive(j.net, *j.files);
        else if (!j.key.empty())
            context_read_ask(j.net, j.key, j.changed_at);
        break;
    case job_kind::owner:
        result = j.apply(j.net);
        break;
    }
    if (j.done) {
        library &l = lib();
        std::lock_guard<std::mutex> guard(l.lock);
        ticket_end(l, j, result);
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
    const int64_t t_wall = minute * static_cast<int64_t>(minute_seconds);
    const auto t = static_cast<uint64_t>(t_wall);
    std::lock_guard<std::mutex> guard(n.lock);
    const int64_t now = wall_minute(n.zone.local(t_wall));
    // The local minutes between the one before and this one (none but in a
    // gap); bounded, whatever a zone file says.
    const int64_t skipped_from =
        std::max(wall_minute(n.zone.local(t_wall - static_cast<int64_t>(minute_seconds))) + 1, now - 1440);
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
            j.scene = {sc.id, sc.serial};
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
        stamp += "|" + file_stamp(std::string(zoneinfo_root) + "/" + n.zone_name);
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
    const bool found = zwscn::system_zone_read(tz_path, localtime_path, zoneinfo_root, &name, &zone);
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

// The last minute whose schedules are the network's scenes as they are
// (library lock held): one that began after a context change still in the
// stream belongs to the scenes of the new id, which are not in place yet.
int64_t minutes_until(const network &n)
{
    for (const job &j : n.stream)
        if (j.kind == job_kind::context)
            return minute_of(j.changed_at);
    return INT64_MAX;
}

// At a new minute: the runs of the minutes since the last look, up to
// `until`. A thread that was late (busy with a long scene, or starved) makes
// up for the minutes it missed, the latest hour of them, and so do the
// scenes of a new context id for the minutes that waited for them; after the
// wall clock was stepped only the minute it shows now counts.
void minutes_check(network &n, uint64_t steps, int64_t until, std::vector<job> *runs)
{
    const int64_t minute = minute_of(clock_now());
    const bool stepped = steps != n.steps_seen;
    n.steps_seen = steps;
    if (stepped)
        baselines_end(n);
    if (minute == n.last_minute)
        return;
    zone_check(n);
    if (minute > until) {
        // After a step the minutes before the one shown now never come.
        if (stepped)
            n.last_minute = minute - 1;
        if (stepped || until <= n.last_minute)
            return;
    }
    int64_t from = minute;
    if (!stepped && minute > n.last_minute)
        from = std::max(n.last_minute + 1, minute - catch_up_minutes + 1);
    const int64_t to = std::min(minute, until);
    n.last_minute = to;
    for (int64_t m = from; m <= to; m++)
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

// Queues the runs of schedules that the Scene thread found at the monotonic
// time `found`, the wall clock showing `wall` (library lock held).
void schedules_place(library &l, std::vector<job> &runs, uint64_t found, uint64_t wall)
{
    for (job &j : runs) {
        // From the minute's wall time to when that was on the monotonic clock.
        const uint64_t late = wall > j.due ? wall - j.due : 0;
        j.due = found > late ? found - late : 0;
        j.found = found;
        l.scheduled.push_back(std::move(j));
    }
    if (!runs.empty())
        l.wake.notify_all();
}

// The Scene thread. It is the library's while the library names it: a
// shutdown made by its own callback lets it go (detached), and a library
// started again has a thread of its own.
void scene_thread()
{
    library &l = lib();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(l.lock);
    uint64_t clock_changes = l.clock_changes;
    while (!l.stopping && l.thread_id == self) {
        // Each piece of work sees the clock's minute first, so that work
        // queued after a clock change comes after what that change runs.
        step_check(l);
        const uint64_t steps = l.steps;
        std::vector<network_p> nets;
        std::vector<int64_t> until;
        for (const network_p &n : l.nets)
            if (n->bound) {
                n->busy++;
                nets.push_back(n);
                until.push_back(minutes_until(*n));
            }
        clock_changes = l.clock_changes;
        guard.unlock();
        const uint64_t found = mono_now();
        const uint64_t wall = clock_now();
        std::vector<job> runs;
        for (size_t k = 0; k < nets.size(); k++) {
            const network_p &n = nets[k];
            const size_t before = runs.size();
            minutes_check(*n, steps, until[k], &runs);
            for (size_t i = before; i < runs.size(); i++)
                runs[i].net = n;
        }
        guard.lock();
        schedules_place(l, runs, found, wall);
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
            j.net->busy--;
            l.idle.notify_all();
            if (l.thread_id != self)
                break;
            l.working = false;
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
    for (std::deque<job> *queue : {&l.queue, &l.scheduled, &l.fired[0], &l.fired[1]})
        queue->erase(std::remove_if(queue->begin(), queue->end(), [&](const job &j) { return j.net == n; }),
                     queue->end());
    // The stream goes with its items; whoever waits for one is told, and
    // scenes kept for their key that a context change was taking back stay
    // kept.
    for (const job &j : n->stream) {
        ticket_end(l, j, ZWSCN_ERR_NOT_FOUND);
        if (j.files && j.files->kept) {
            kept_put(std::move(*j.files->kept));
            j.files->kept.reset();
        }
    }
    n->stream.clear();
    l.idle.notify_all();
    if (std::this_thread::get_id() != l.thread_id)
        l.idle.wait(guard, [&] { return n->busy == 0; });
}

// Whether another bound network holds the scene file at `path` (library
// lock held): two networks on one file would write over each other's
// scenes.
bool path_taken(library &l, const network &n, const std::string &path)
{
    return std::any_of(l.nets.begin(), l.nets.end(), [&](const network_p &o) {
        return o->bound && o->ctx != n.ctx && storage_holds(*o, path);
    });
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
    if (!text || length != key_length + 1 || !key_valid(text))
        return;
    // A stream item: reports after it meet the scenes stored under the new
    // id, which are read once the stream reaches it.
    if (network_p n = bound_net(ctx)) {
        job j;
        j.kind = job_kind::context;
        j.urgency = urgency_security;
        j.net = std::move(n);
        j.key.assign(text, key_length);
        j.changed_at = clock_now();
        enqueue(std::move(j));
    }
}

// Scenes name interfaces by node id: a node that comes or goes changes
// nothing they hold.
void hook_node_change(void *, uint8_t, uint32_t) {}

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
    cache_collect *collect = cache_collecting();
    j.cached = collect && collect->net == n.get();
    if (j.cached)
        j.asked_at = now;
    j.fresh = !j.cached && zwscn::report_momentary(cls, kind) &&
              (now > stamp ? now - stamp : stamp - now) <= fresh_window;
    j.urgency = watched(*n, node_id, ep_id, cls);
    j.kind = job_kind::report;
    j.net = std::move(n);
    j.node_id = node_id;
    j.ep_id = ep_id;
    j.cls = cls;
    j.value = kind;
    std::memcpy(j.record.data(), bytes, length);
    j.length = length;
    j.rank = report_rank(j);
    // The cache's answer goes to whoever asks (answers_take places it).
    if (j.cached) {
        j.net.reset();
        collect->answers->push_back(std::move(j));
    } else {
        enqueue(std::move(j));
    }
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
    char name[thread_name_size] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
        name[0] = '\0';
    std::memcpy(l.init_thread_name, name, sizeof name);
    l.init_thread_name[sizeof l.init_thread_name - 1] = '\0';
    l.stopping = false;
    // Started from the caller's thread, whose name it takes; the networks'
    // storage writers are named after it.
    writer_hooks_set({config_take, files_hand_over, zwscn_init_thread_name_get});
    try {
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
    std::vector<network_p> bound;
    {
        std::unique_lock<std::mutex> guard(l.lock);
        for (const network_p &n : l.nets)
            if (n->bound) {
                unbind(l, guard, n);
                bound.push_back(n);
            }
        l.queue.clear();
        l.scheduled.clear();
        for (std::deque<job> &runs : l.fired)
            runs.clear();
        l.nets.clear();
        l.working = false;
        l.running = false;
        l.stopping = false;
        l.thread_id = {};
    }
    // Networks still bound keep their files as an exit would.
    for (const network_p &n : bound) {
        writer_stop(*n);
        storage_last(*n);
    }
    kept_write();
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
    n->zone_name = n->param.time_zone;
    if (!zwscn::time_zone::load(n->param.time_zone, &n->zone)) {
        ZWS_LOG_ERROR("Time zone '%s' cannot be read: schedules run in UTC", n->param.time_zone);
        n->zone = zwscn::time_zone();
        n->zone_name = "UTC";
    }
    library &l = lib();
    const std::string path = storage_path(n->param.stor_dir, n->param.ctx_persistent);
    const auto refuse_shared = [&] {
        ZWS_LOG_ERROR("Scene library: context id %s in '%s' is bound by another network", n->param.ctx_persistent,
                      n->param.stor_dir);
        return ZWSCN_ERR_ARGS;
    };
    {
        // A network bound anew: the old binding's last writes come before
        // the new one reads the files.
        std::unique_lock<std::mutex> guard(l.lock);
        if (path_taken(l, *n, path))
            return refuse_shared();
        network_p old = l.running ? find_net(l, n->ctx) : nullptr;
        if (old) {
            unbind(l, guard, old);
            guard.unlock();
            writer_stop(*old);
            storage_last(*old);
        }
    }
    uint64_t steps = 0;
    {
        // A step of the wall clock that the Scene thread has not looked at
        // yet came before the events start from the clock as it shows now:
        // seen later, it would end their start and keep the cache unasked.
        std::lock_guard<std::mutex> guard(l.lock);
        step_check(l);
        steps = l.steps;
    }
    n->last_minute = minute_of(clock_now());
    if (storage_open(*n, n->last_minute) != ZWSCN_OK)
        return ZWSCN_ERR_MEMORY;
    auto *block = static_cast<zwscn_hooks_t *>(std::malloc(sizeof(zwscn_hooks_t)));
    if (!block)
        return ZWSCN_ERR_MEMORY;
    *block = {hook_op_notify, hook_node_change, hook_report};

    std::unique_lock<std::mutex> guard(l.lock);
    // Another network may have taken the file while this one read it.
    if (l.running && path_taken(l, *n, path)) {
        std::free(block);
        return refuse_shared();
    }
    if (!l.running || writer_start(n) != ZWSCN_OK) {
        std::free(block);
        return l.running ? ZWSCN_ERR_MEMORY : ZWSCN_ERR_STATE;
    }
    l.nets.erase(std::remove_if(l.nets.begin(), l.nets.end(), [&](const network_p &o) { return o->ctx == n->ctx; }),
                 l.nets.end());
    // Steps of the clock before the binding are none of its business.
    n->steps_seen = steps;
    n->bound = true;
    l.nets.push_back(n);
    l.wake.notify_all();
    *hooks = block;
    guard.unlock();
    writer_kick(*n);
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
    cache_reader_set(*n, get);
    if (!get)
        return ZWSCN_OK;
    std::vector<cache_ask> asks;
    {
        std::lock_guard<std::mutex> guard(n->lock);
        asks = cache_asks(n->data, true);
    }
    if (asks.empty())
        return ZWSCN_OK;
    // The cache is asked here, where the ask stands in the stream: what it
    // answers is the state at the binding, as long as the host library
    // caches nothing newer meanwhile. Asked later, when the Scene thread
    // gets to it, the cache could hold a report that waits behind the ask,
    // and a "still open" would leave no trace of the "open" before it. The
    // stream waits at the ask until it was answered.
    job j;
    j.kind = job_kind::seed;
    j.urgency = urgency_ordinary;
    j.net = n;
    j.answers = std::make_shared<cache_answers>();
    const std::shared_ptr<cache_answers> answers = j.answers;
    const int queued = enqueue(std::move(j));
    if (queued != ZWSCN_OK)
        return queued;
    std::vector<job> replays;
    try {
        cache_replays(*n, asks, &replays);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
    answers_hand_over(answers, std::move(replays));
    return ZWSCN_OK;
}

int zwscn_system_time_zone(const char *tz_path, const char *localtime_path, char *name, size_t size)
{
    std::string found;
    zwscn::time_zone zone;
    if (!name || size == 0 ||
        !zwscn::system_zone_read(tz_path ? tz_path : "", localtime_path ? localtime_path : "", zwscn::zoneinfo_root,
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
        writer_stop(*n);
        storage_last(*n);
    }
}

// ---------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------

void zwscn_monotonic_set(zwscn_clock_fn clock) { mono_use(clock); }

void zwscn_clock_set(zwscn_clock_fn clock)
{
    clock_use(clock);
    library &l = lib();
    std::lock_guard<std::mutex> guard(l.lock);
    // The storage writers look at the minute too.
    for (const network_p &n : l.nets)
        if (n->bound)
            writer_kick(*n);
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
