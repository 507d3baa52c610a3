#include "scene/zwscn_event.h"

#include "scene/zwscn_match.h"
#include "scene/zwscn_state.h"
#include "util/zws_log.h"

#include <algorithm>
#include <utility>

namespace zwscn {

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

namespace {

void event_start(entry &e, uint64_t at)
{
    e.baseline_before = at;
    e.kept = event_has_state(e);
    e.starting = true;
}

} // namespace

// A save that keeps an event as it was (an edit of the name, another
// action) keeps what the event saw, so that an unchanged state does not
// run the scene again; a new or changed event starts as one read does,
// where the save stands in the network's stream.
void events_carry(std::vector<zwscn::entry> &to, const std::vector<zwscn::entry> &from, uint64_t at)
{
    for (zwscn::entry &e : to) {
        const auto old = std::find_if(from.begin(), from.end(), [&](const zwscn::entry &o) {
            return o.type == e.type && o.cmd == e.cmd && o.ifd == e.ifd && o.param == e.param;
        });
        if (old != from.end())
            e = *old;
        else
            event_start(e, at);
    }
}

namespace {

bool same_interface(const zwscn::entry &e, const job &j)
{
    return e.node_id() == j.node_id && e.ep_id() == j.ep_id && e.cls() == j.cls;
}

// The state an any-type event keeps for a sensor type, made on its first
// report; null past the bound (the event's own state then serves).
zwscn::entry::typed_seen *typed_slot(zwscn::entry &e, uint8_t type)
{
    for (zwscn::entry::typed_seen &s : e.types)
        if (s.type == type)
            return &s;
    if (e.types.size() >= types_max)
        return nullptr;
    e.types.push_back({type, 0, 0, {}});
    return &e.types.back();
}

} // namespace

// Takes a report (stamped `t`) into one event (network lock held): an event
// of that interface takes the report's status, in the order reports arrive
// whatever their stamps say (a wall clock set back stamps new reports
// "older"). The report the event took last, seen again with its stamp and
// bytes, is a cached replay and changes nothing. True when the event fires:
// a momentary report that happened just now meets its condition, or a
// state meets it that did not before. A report stamped before the binding
// or the context change the scenes were read for (the host library's
// cache, asked at the binding and whenever scenes are read again), or one
// the library took before the scenes were read, is where an event without a
// kept state starts from, never a change; of it and a kept state, the newer
// wins, so that a kept state that missed the device's last change before a
// restart does not hide the next one, and an older cached one does not undo
// a kept one. What the cache replays of a later second than that happened
// since (the host library caches a report before it hands it on): a change,
// as its live report would be (which, if it still comes, is then the same
// report seen again). An any-type Binary Sensor event keeps all this per
// reported sensor type.
bool event_take(zwscn::entry &e, const job &j, uint64_t t, bool momentary)
{
    if (!same_interface(e, j))
        return false;
    const uint8_t *rec = j.record.data();
    const zwscn::match m = zwscn::event_match(e, j.cls, j.value, rec, j.length);
    if (m == zwscn::match::unrelated)
        return false;
    std::vector<uint8_t> bytes(rec, rec + j.length);
    zwscn::entry::typed_seen *slot = zwscn::event_per_type(e) ? typed_slot(e, rec[binary_type_at]) : nullptr;
    const bool seen = slot ? slot->time != 0 : e.seen;
    if (seen && t == (slot ? slot->time : e.seen_time) && bytes == (slot ? slot->bytes : e.seen_bytes))
        return false;
    const bool was = (slot ? slot->status : e.status) == ZWSCN_EV_MATCH;
    // A replay the cache handed over while it was asked is known as such;
    // a report stamped before the binding is taken as one too. Seconds are
    // all a stamp tells: a replay of the binding's own second is taken as
    // from before it. A report the library took before the scenes were read
    // is from before them whatever its stamp. A stamp later than the wall
    // clock showed when the cache was asked (now, for what the library took
    // itself) was made before the clock was set back, so before the binding
    // too, however far the clock went on before the answer was taken.
    const uint64_t shown = j.asked_at != 0 ? j.asked_at : clock_now();
    const bool since = j.cached && !j.start && e.baseline_before != 0 && t > e.baseline_before && t <= shown;
    const bool before = (j.cached && !since) || (e.baseline_before != 0 && t < e.baseline_before);
    // A kept state stamped later than the clock showed was kept before the
    // clock was set back: its stamp does not tell whether what the cache or
    // a reading holds came before it or after, and they know the device.
    const uint64_t kept = slot ? slot->time : e.seen ? e.seen_time : e.sutime;
    if (before && (e.kept || j.cached) && kept != 0 && t <= kept && kept <= shown)
        return false;
    // An event not started yet met a report that was in the stream before
    // it: where it starts.
    const bool first = e.starting || (before && (j.cached || !e.kept));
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

std::vector<scene_ref> scenes_report_take(network &n, const job &j, uint64_t t, bool momentary)
{
    const uint8_t *rec = j.record.data();
    std::vector<scene_ref> to_run;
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
            to_run.push_back({sc.id, sc.serial});
    }
    return to_run;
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

void cache_reader_set(network &n, zwscn_cache_get_fn get)
{
    std::lock_guard<std::mutex> guard(n.lock);
    n.cache_get = get;
}

namespace {

// Readings a network keeps. Interfaces are bounded by the network's nodes,
// endpoints and classes, and a device reports a few readings on one; past
// this many, a reading not held yet is left to the cache, as one never
// reported since the binding.
constexpr size_t readings_max = 4096;

uint64_t reading_key(const job &j)
{
    return uint64_t{zwscn_ifd(j.node_id, j.ep_id, j.cls)} << 16 | report_reading(j.cls, j.record.data(), j.length);
}

} // namespace

// The last report of each reading of every interface, as the Scene thread
// takes the stream: what the library itself knows of the devices where the
// stream stands, so that the events of scenes read later (a new context id,
// a file read again) start from that place, not from the host library's
// cache, which may hold reports that wait behind it. A replay of the cache
// stands only where it is newer than what is held (a live report before it
// in the stream came later). Things that happen have no state.
void reading_note(network &n, const job &j, uint64_t t)
{
    if (j.start || report_momentary(j.cls, j.value))
        return;
    const uint64_t key = reading_key(j);
    auto it = n.readings.find(key);
    if (it == n.readings.end()) {
        if (n.readings.size() >= readings_max)
            return;
        it = n.readings.emplace(key, reading{}).first;
    } else if (j.cached && t <= it->second.time) {
        return;
    }
    it->second = {j.value, t, j.record, j.length};
}

namespace {

void asks_add(const zwscn::entry &e, std::vector<cache_ask> *asks)
{
    if (class_momentary(e.cls()))
        return;
    cache_ask key{e.ifd, e.param};
    if (std::find(asks->begin(), asks->end(), key) == asks->end())
        asks->push_back(std::move(key));
}

// Each event of the network's memory, or of scenes read (network lock held
// for memory's).
template <class Store, class Fn>
void events_each(Store &data, Fn fn)
{
    for (auto &sc : data.scenes)
        for (auto &e : sc.events)
            fn(e);
    for (auto &ss : data.security_scenes)
        for (auto &list : ss.events)
            for (auto &e : list)
                fn(e);
}

} // namespace

void cache_asks_add(const std::vector<entry> &events, std::vector<cache_ask> *asks)
{
    for (const entry &e : events)
        asks_add(e, asks);
}

std::vector<cache_ask> cache_asks(const store &data, bool started)
{
    std::vector<cache_ask> asks;
    events_each(data, [&](const entry &e) {
        if (!started || e.baseline_before != 0)
            asks_add(e, &asks);
    });
    return asks;
}

// The readings the Scene thread took where the stream stands are what the
// library itself knows of a device: an unstarted event starts from them.
// The cache's answer could be a report that waits in the stream behind the
// events, which leaves the state before it unknown, so it counts only for a
// state never reported since the binding (it is then from before the
// events, or a report on its way since, which event_take tells by its
// stamp). An any-type Binary Sensor event takes the cache's answers in any
// case: no reading tells that it holds every type of the sensor.
void events_begin(network &n, std::vector<job> *answers)
{
    std::lock_guard<std::mutex> guard(n.lock);
    events_each(n.data, [&](entry &e) {
        if (!e.starting)
            return;
        const uint64_t first = uint64_t{e.ifd} << 16;
        for (auto it = n.readings.lower_bound(first); it != n.readings.end() && it->first >> 16 == e.ifd; ++it) {
            const reading &r = it->second;
            if (event_match(e, e.cls(), r.kind, r.record.data(), r.length) == match::unrelated)
                continue;
            job j;
            j.kind = job_kind::report;
            j.cached = true;
            j.start = true;
            j.node_id = e.node_id();
            j.ep_id = e.ep_id();
            j.cls = e.cls();
            j.value = r.kind;
            j.record = r.record;
            j.length = r.length;
            event_take(e, j, r.time, false);
        }
        e.starting = false;
    });
    if (answers)
        answers->erase(std::remove_if(answers->begin(), answers->end(),
                                      [&](const job &a) { return n.readings.count(reading_key(a)) != 0; }),
                       answers->end());
}

// The daemon's reader hands each answer to the report hook, stamped with
// the time of the report the host library cached, before it returns.
void cache_replays(network &n, const std::vector<cache_ask> &asks, std::vector<job> *answers)
{
    zwscn_cache_get_fn get = nullptr;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        get = n.cache_get;
    }
    cache_collect collect{&n, answers};
    for (const cache_ask &a : asks) {
        if (!get || !n.bound)
            break;
        cache_collecting() = &collect;
        const int result = get(n.ctx, static_cast<uint8_t>(a.ifd >> 24), static_cast<uint8_t>(a.ifd >> 16),
                               static_cast<uint16_t>(a.ifd), a.param.data(), a.param.size());
        cache_collecting() = nullptr;
        if (result < 0)
            ZWS_LOG_DEBUGGING("No cached state of node %u endpoint %u class %04Xh (%d)", a.ifd >> 24,
                              a.ifd >> 16 & 0xFF, a.ifd & 0xFFFF, result);
    }
}

bool events_unstarted(store &data)
{
    bool any = false;
    events_each(data, [&](const entry &e) { any = any || e.starting; });
    return any;
}

// Scenes memory takes: from a file (at a binding, again, or under a new
// context id) with the states kept for them, or back from memory. Every
// event starts where events_begin says, and of that and a kept state the
// newer wins (event_take weighs the two), so that a state that did not
// change across a restart or a change of context is no change, while a live
// report is never taken as a mere start.
void events_start(store &data, uint64_t at)
{
    events_each(data, [&](entry &e) { event_start(e, at); });
}

void readings_forget(network &n) { n.readings.clear(); }

// After a step of the wall clock a report's stamp no longer tells whether
// it came before the binding: from then on every report is a change.
void baselines_end(network &n)
{
    std::lock_guard<std::mutex> guard(n.lock);
    events_each(n.data, [](entry &e) { e.baseline_before = 0; });
}


} // namespace zwscn
