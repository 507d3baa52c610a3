/*
 * Stands in for the outside world the scene library runs against: a driven clock, gates, storage
 * cards that fail on cue, and a fake daemon that records actions and answers cache asks. The clock
 * is the shared g_time/g_stepped pair, and each thread reads it through a snapshot so that a wall
 * read and the mono read after it agree. Card state is guarded by g_cards_lock, and each network
 * record's call log, hooks and late threads by its own lock. Report builders produce the byte
 * records fed through the hooks, and the readers at the end free every copy the library hands
 * back.
 */
#include "tests/scene/schedule/seams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace scene_schedule {

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *text = std::getenv(name);
    // An empty value counts as unset, so it gets the fallback.
    if (!text || !*text)
        return fallback;
    // Base 10; trailing text after the digits is ignored.
    return std::strtoull(text, nullptr, 10);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

std::atomic<uint64_t> g_time{0};
// Wall time minus this is the monotonic time; it wraps when the wall clock is set back further
// than it was stepped forward.
std::atomic<uint64_t> g_stepped{0};
bool g_zone_dst = false;

const char *zone_name() { return g_zone_dst ? "XST0XDT,J15/6:30,J15/8" : "UTC"; }

namespace {

// One thread's snapshot of both globals, so a wall read and a mono read made back to back come
// from the same instant.
struct clock_pair {
    int pending = -1; // the clock read last, whose time the other one gives next
    uint64_t time = 0, stepped = 0;
};
thread_local clock_pair t_pair;

uint64_t clock_read(int which)
{
    // A fresh snapshot is taken on the first read or a repeat of the same clock; reading the other
    // clock uses the stored one and clears it. Example: the wall read takes time 1000, stepped 0;
    // the driver moves to 1060; the mono read still returns 1000, and a third read snapshots 1060.
    if (t_pair.pending < 0 || t_pair.pending == which)
        t_pair = {which, g_time.load(), g_stepped.load()};
    else
        t_pair.pending = -1;
    // 0 is the wall clock; any other value gives the monotonic difference.
    return which == 0 ? t_pair.time : t_pair.time - t_pair.stepped;
}
} // namespace

// Reads the globals directly, bypassing this thread's snapshot.
uint64_t mono_time() { return g_time - g_stepped; }

void clock_step(uint64_t seconds)
{
    // Both globals rise by the same amount, so once both writes land the monotonic difference is
    // unchanged.
    g_stepped += seconds;
    time_set(g_time + seconds);
}

// The difference wraps below zero: the monotonic time, the wall's less it,
// stays right in unsigned arithmetic.
void clock_back(uint64_t seconds)
{
    // Example: stepped 0, back 45: stepped becomes 2^64-45, and time-45 minus that is time again
    // modulo 2^64.
    g_stepped -= seconds;
    time_set(g_time - seconds);
}

// These two are the clock functions the library reads through clock_read.
uint64_t schedule_wall() { return clock_read(0); }
uint64_t schedule_mono() { return clock_read(1); }

// The driver's thread moves time on: what it read before is gone.
void time_set(uint64_t time)
{
    g_time = time;
    t_pair.pending = -1;
    // Hands schedule_wall to the library again on every set.
    zwscn_clock_set(schedule_wall);
}

// ---------------------------------------------------------------------------
// Gates
// ---------------------------------------------------------------------------

void gate::close()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only later pass calls wait; a thread already past the gate is unaffected.
    open_ = false;
}

void gate::open()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
    }
    // Notified after the lock is released, with open_ already set under it.
    wake_.notify_all();
}

void gate::pass()
{
    std::unique_lock<std::mutex> guard(lock_);
    waiting_++;
    // Returns at once when open; otherwise waits until opened or 120 s, whichever comes first.
    // waiting_ counts the threads inside.
    wake_.wait_for(guard, std::chrono::seconds(120), [&] { return open_; });
    waiting_--;
}

// ---------------------------------------------------------------------------
// Cards
// ---------------------------------------------------------------------------

const char *card_text(card_kind kind)
{
    switch (kind) {
    case card_kind::healthy: return "healthy";
    case card_kind::full: return "full (fsync: ENOSPC)";
    case card_kind::read_only: return "read-only (create: EROFS)";
    case card_kind::unsynced: return "failing folder syncs (EIO)";
    case card_kind::stuck: return "stuck";
    case card_kind::cut: return "power cut armed";
    case card_kind::slow: return "slow (200 to 700 ms per write step)";
    }
    // Reached only for a value outside the enum.
    return "?";
}

bool stores(card_kind kind)
{
    // A cut card stores normally until its cut step is reached.
    return kind == card_kind::healthy || kind == card_kind::cut || kind == card_kind::slow;
}
bool refuses(card_kind kind) { return kind == card_kind::full || kind == card_kind::read_only; }

std::mutex g_cards_lock;
std::vector<card *> g_cards;

namespace {

// Copies only regular files at the top level; every filesystem error is ignored.
void folder_copy(const std::string &from, const std::string &to)
{
    std::error_code none;
    for (const auto &e : std::filesystem::directory_iterator(from, none)) {
        std::error_code gone;
        if (e.is_regular_file(gone))
            std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(), gone);
    }
}

} // namespace

int card_hook(zws_write_step step, const char *path)
{
    card *c = nullptr;
    card_kind kind = card_kind::healthy;
    {
        std::lock_guard<std::mutex> guard(g_cards_lock);
        // The folder is a prefix of the path; when several match, the last card in g_cards wins.
        for (card *each : g_cards)
            if (std::strncmp(path, each->folder.c_str(), each->folder.size()) == 0)
                c = each;
        if (!c)
            return 0;
        kind = c->kind;
        // Each write step counts; at step cut_at, with cut_at 3, the folder is copied as the first
        // two steps left it, before the third proceeds, and the card turns healthy for later
        // steps.
        if (kind == card_kind::cut && ++c->steps == c->cut_at) {
            c->cut_len = c->tl_len->load();
            c->cut_stored = c->tl_stored->load();
            folder_copy(c->folder, c->cut_copy);
            c->cut_done = true;
            c->kind = card_kind::healthy;
        }
    }
    // The lock is released here, so a stuck or slow card never holds g_cards_lock while it waits.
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
    case card_kind::slow:
        std::this_thread::sleep_for(milliseconds(c->slow_ms.load()));
        return 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// The daemon's side of a network
// ---------------------------------------------------------------------------

event_rec keyfob_event(bool arm) { return event(keyfob_node, 0, 0x20, 4, {static_cast<uint8_t>(arm ? 0xFF : 0x00)}); }

event_rec keypad_event(bool arm) { return event(keypad_node, 0, 0x5B, 3, {static_cast<uint8_t>(arm ? 1 : 2), 0}); }

event_rec lock_event() { return event(lock_node, 0, 0x62, 2, {0x00}); }

// The opposite mapping of keyfob_press: unlocked sends 0x00.
std::vector<uint8_t> lock_report(uint64_t time, bool unlocked) { return value_report(time, unlocked ? 0x00 : 0xFF); }

std::vector<uint8_t> keyfob_press(uint64_t time, bool arm) { return value_report(time, arm ? 0xFF : 0x00); }

std::vector<uint8_t> keypad_press(uint64_t time, bool arm) { return key_press(time, arm ? 1 : 2); }

event_rec reading_event() { return event(keypad_node, 0, 0x5B, 3, {reading_key, 0}); }

// 16 bytes: the stamp in host byte order in the first eight, the key at byte 8.
std::vector<uint8_t> key_press(uint64_t time, uint8_t key)
{
    std::vector<uint8_t> r(16, 0);
    std::memcpy(r.data(), &time, sizeof time);
    r[8] = key;
    r[9] = 0; // pressed once
    return r;
}

event_rec entry_event()
{
    // All zero except byte 2 and the 32-bit value at offset 36.
    std::vector<uint8_t> b(320, 0);
    b[2] = 6; // access control
    const uint32_t no_event_list = 42;
    std::memcpy(b.data() + 36, &no_event_list, sizeof no_event_list);
    return event(entry_node, 0, 0x71, 2, b);
}

std::vector<uint8_t> entry_report(uint64_t time, uint8_t event_id, uint8_t seq)
{
    // Stamp in bytes 0-7, the notification fields at 12-15 and seq at 16.
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data(), &time, sizeof time);
    r[8 + 4] = 0xFF;
    r[8 + 5] = 6;
    r[8 + 6] = event_id;
    r[8 + 7] = 1;
    r[8 + 8] = seq;
    return r;
}

// Indexed by cache_mode, so the order must match that enum.
const char *const cache_texts[] = {"no cache reader", "the cache knows the last report",
                                   "the cache knows the report before the last", "the cache knows nothing",
                                   "the cache answers the last report slowly",
                                   "the cache answers the last report late"};

bool cache_answers(int mode) { return mode != cache_none && mode != cache_empty; }
// Only the stale mode reaches back two reports.
size_t cache_back(int mode) { return mode == cache_stale ? 2 : 1; }

namespace {

// Shared by every network, so seq orders calls across all of them.
std::atomic<uint64_t> g_call_seq{0};

int schedule_set(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t, int, void *data, zwscn_cmpl_fn cmpl)
{
    // The callback owns the payload and frees it at once.
    std::free(data);
    auto *r = static_cast<net_rec *>(ctx);
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->calls.push_back({node_id, ep_id, g_call_seq++, std::chrono::steady_clock::now()});
        if (cmpl)
            r->cmpl = cmpl;
    }
    // block_node is -1 when nothing blocks, and a uint8_t node never equals it; blocked is set
    // before the wait so the driver can see the run has started.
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

} // namespace

int schedule_cache(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *, size_t)
{
    auto *r = static_cast<net_rec *>(ctx);
    int mode = cache_none;
    // Mode and hooks are copied under r->lock and the device list read under dev->lock, so the two
    // locks are never held together.
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(r->lock);
        mode = r->cache;
        hooks = r->hooks;
    }
    std::vector<uint8_t> answer;
    {
        std::lock_guard<std::mutex> guard(r->dev->lock);
        // Only the door (0x30) and thermometer (0x31) lists can answer; any other class gets
        // nothing.
        const std::vector<dev_report> *list = cls == 0x30 ? &r->dev->door : cls == 0x31 ? &r->dev->temp : nullptr;
        if (list && (mode == cache_knows || mode == cache_slow || mode == cache_late) && !list->empty())
            answer = list->back().bytes;
        // Needs at least two reports; with only one, stale answers nothing.
        if (list && mode == cache_stale && list->size() >= 2)
            answer = (*list)[list->size() - 2].bytes;
    }
    const int kind = cls == 0x31 ? ZWSCN_REPORT_SENSOR : ZWSCN_REPORT_VALUE;
    // The reader's own time: the host library's lock, a busy gateway.
    if (mode == cache_slow)
        std::this_thread::sleep_for(milliseconds(10 + (node_id * 7 + cls) % 30));
    if (!answer.empty() && hooks.report && mode == cache_late) {
        // Captures copies of the answer and hooks, so the thread outlives this call; it is joined
        // by late_answers_wait.
        std::thread later([ctx, node_id, ep_id, cls, kind, answer, hooks] {
            std::this_thread::sleep_for(milliseconds(5));
            hooks.report(ctx, node_id, ep_id, cls, kind, answer.data(), answer.size());
        });
        std::lock_guard<std::mutex> guard(r->lock);
        r->late.push_back(std::move(later));
    } else if (!answer.empty() && hooks.report) {
        hooks.report(ctx, node_id, ep_id, cls, kind, answer.data(), answer.size());
    }
    {
        std::lock_guard<std::mutex> guard(r->lock);
        r->asks++;
        // asks counts every call; state_asks counts only the door and thermometer classes.
        r->state_asks += cls == 0x30 || cls == 0x31 ? 1 : 0;
    }
    return answer.empty() ? -60 : 2;
}

size_t calls_to(net_rec &r, uint8_t node)
{
    std::lock_guard<std::mutex> guard(r.lock);
    // Only calls on endpoint 0 count.
    return static_cast<size_t>(
        std::count_if(r.calls.begin(), r.calls.end(), [&](const seen_call &c) { return c.node == node && c.ep == 0; }));
}

size_t asks_of(net_rec &r)
{
    std::lock_guard<std::mutex> guard(r.lock);
    return r.asks;
}

size_t state_asks_of(net_rec &r)
{
    std::lock_guard<std::mutex> guard(r.lock);
    return r.state_asks;
}

std::vector<seen_call> calls_of(net_rec &r)
{
    std::lock_guard<std::mutex> guard(r.lock);
    return r.calls;
}

std::string key_text(int net, int key)
{
    // A fixed prefix plus one character for the net and one for the key: net 1, key 0 ends in
    // "10".
    return std::string("0102030405060708090A0B") + static_cast<char>('0' + net) + static_cast<char>('0' + key);
}

int bind_rec(net_rec &r, const std::string &dir, const std::string &key, bool unreachable)
{
    zwscn_init_network_t p{};
    p.ctx = &r;
    // snprintf truncates each value to its field's size.
    std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", key.c_str());
    std::snprintf(p.time_zone, sizeof p.time_zone, "%s", zone_name());
    std::snprintf(p.stor_dir, sizeof p.stor_dir, "%s", dir.c_str());
    p.action_set = schedule_set;
    p.action_get = schedule_get;
    zwscn_hooks_t *block = nullptr;
    const auto bind = [&] { return zwscn_init_network(&p, &block); };
    const int bound = unreachable ? while_unreadable(dir, key, bind) : bind();
    // Hooks are kept only when the binding returned a block; freeing null is a no-op.
    if (block) {
        std::lock_guard<std::mutex> guard(r.lock);
        r.hooks = *block;
    }
    std::free(block);
    return bound;
}

void late_answers_wait(net_rec &r)
{
    std::vector<std::thread> late;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Swapped out under the lock and joined outside it; threads added after the swap are not
        // joined.
        late.swap(r.late);
    }
    for (std::thread &t : late)
        t.join();
}

void send(net_rec &r, uint8_t node, uint16_t cls, int kind, const std::vector<uint8_t> &record)
{
    // Late answers land first, so the order of a cached answer and this live report is fixed.
    late_answers_wait(r);
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(r.lock);
        hooks = r.hooks;
    }
    hooks.report(&r, node, 0, cls, kind, record.data(), record.size());
}

void context_notify(net_rec &r, const std::string &key)
{
    zwscn_hooks_t hooks{};
    {
        std::lock_guard<std::mutex> guard(r.lock);
        hooks = r.hooks;
    }
    // The length passed includes the key's terminating null.
    hooks.op_notify(&r, 8, 0, key.c_str(), key.size() + 1);
}

// ---------------------------------------------------------------------------
// What the library shows
// ---------------------------------------------------------------------------

security_seen security_read(net_rec &r, uint32_t id)
{
    security_seen out;
    zwscn_security_scene_obj *obj = nullptr;
    if (zwscn_get_security_scene(&r, id, &obj) != 0 || !obj)
        return out;
    zwscn_security_scene_t rec{};
    out.read = zwscn_security_scene_copy(&rec, obj) == 0;
    zwscn_security_scene_free(obj);
    // The copy allocates these four events and their params; each is freed here.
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

std::pair<uint8_t, uint64_t> alarm_event_state(net_rec &r, uint32_t id)
{
    zwscn_event_t *copy = nullptr;
    if (zwscn_get_alarm_security_event_by_index(&r, id, 0, &copy) != 0 || !copy)
        return {0xFF, 0};
    const std::pair<uint8_t, uint64_t> out{copy->status, copy->sutime};
    std::free(copy->param);
    std::free(copy);
    return out;
}

std::pair<uint8_t, uint64_t> disarm_event_state(net_rec &r, uint32_t id, int index)
{
    zwscn_event_t *copy = nullptr;
    if (zwscn_get_disarm_security_event_by_index(&r, id, index, &copy) != 0 || !copy)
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

} // namespace scene_schedule
