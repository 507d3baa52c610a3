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
// (the host library's cache, asked at the binding and whenever scenes are
// read again) is where an event without a kept state starts from, never a
// change; of it and a kept state, the newer wins, so that a kept state that
// missed the device's last change before a restart does not hide the next
// one, and an older cached one does not undo a kept one. What the cache
// replays of a later second than the binding happened since: a change, as
// its live report would be (which, if it still comes, is then the same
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
    // from before it.
    const bool since = j.cached && e.baseline_before != 0 && t > e.baseline_before;
    const bool before = (j.cached && !since) || (e.baseline_before != 0 && t < e.baseline_before);
    const uint64_t kept = slot ? slot->time : e.seen ? e.seen_time : e.sutime;
    if (before && (e.kept || j.cached) && kept != 0 && t <= kept)
        return false;
    const bool first = before && (j.cached || !e.kept);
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

std::vector<uint32_t> scenes_report_take(network &n, const job &j, uint64_t t, bool momentary)
{
    const uint8_t *rec = j.record.data();
    std::vector<uint32_t> to_run;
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

// Asks the daemon for the host library's cached state of every interface
// an event watches: its answers come back through the report hook, stamped
// before the binding (or the reading of the scenes), and are where those
// events start from where they are newer than the kept state. Things that
// happen (key presses, notifications) have no state.
void events_seed(network &n)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> asks;
    zwscn_cache_get_fn get = nullptr;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        get = n.cache_get;
        const auto ask = [&](const zwscn::entry &e) {
            if (e.baseline_before == 0 || class_momentary(e.cls()))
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
        seeding_net() = &n;
        const int result = get(n.ctx, static_cast<uint8_t>(a.first >> 24), static_cast<uint8_t>(a.first >> 16),
                               static_cast<uint16_t>(a.first), a.second.data(), a.second.size());
        seeding_net() = nullptr;
        if (result < 0)
            ZWS_LOG_DEBUGGING("No cached state of node %u endpoint %u class %04Xh (%d)", a.first >> 24,
                              a.first >> 16 & 0xFF, a.first & 0xFFFF, result);
    }
}

// Scenes just read (at a binding, again, or under a new context id) with
// the states kept for them: every event starts from the state the host
// library's cache replays, stamped before `bound_at`, where that state is
// newer than the kept one (event_take weighs the two), so that a state that
// did not change across a restart is no change, while a live report is
// never taken as a mere start.
void events_start(store &data, uint64_t bound_at)
{
    const auto start = [&](entry &e) {
        e.baseline_before = bound_at;
        e.kept = event_has_state(e);
    };
    for (scene &sc : data.scenes)
        for (entry &e : sc.events)
            start(e);
    for (security_scene &ss : data.security_scenes)
        for (std::vector<entry> &list : ss.events)
            for (entry &e : list)
                start(e);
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


} // namespace zwscn
