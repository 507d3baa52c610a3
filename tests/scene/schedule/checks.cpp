#include "tests/scene/schedule/checks.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace scene_schedule {

std::string runs_differ(net_rec &r, net_model &m)
{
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

namespace {

// Each change of a watched state ran its scenes once, a report that changed
// nothing ran nothing, and no scene of the key not bound ran: every action
// target ran as often as the model says. A library that orders differently
// gets a while to show what the model expects.
std::string runs_as_modelled(check_view &v)
{
    if (eventually([&] { return runs_differ(v.rec, v.model).empty(); }, late_wait))
        return {};
    return "runs differ:" + runs_differ(v.rec, v.model);
}

// The owner's arm, disarm and clear, and the alarm the events raised, are
// what memory holds.
std::string security_scene_as_modelled(check_view &v)
{
    const key_model &f = v.model.now();
    const security_seen s = security_read(v.rec, v.ids.away);
    if (!s.read)
        return "the security scene cannot be read";
    if (s.armed == f.armed && s.alarmed == f.alarmed)
        return {};
    return std::string("the security scene is ") + (s.armed ? "armed" : "disarmed") + " with the alarm " +
           (s.alarmed ? "raised" : "off") + ", expected " + (f.armed ? "armed" : "disarmed") + " with it " +
           (f.alarmed ? "raised" : "off");
}

// An answered save holds.
std::string saves_hold(check_view &v)
{
    const std::string hall_name = scene_name(v.rec, v.ids.scene[hall]);
    if (hall_name == v.model.now().hall)
        return {};
    return "the hall scene is named '" + hall_name + "', expected '" + v.model.now().hall + "'";
}

// Where the door's and the thermometer's events stand: the last report in
// the order things happened, or the start a binding, a read or a save took.
// The alarm's door event and the hall's stand apart: a save that adds the
// hall's starts it anew.
std::string events_stand_as_modelled(check_view &v)
{
    const key_model &f = v.model.now();
    const auto status_of = [](const view &w) -> uint8_t {
        return w.state < 0 ? ZWSCN_STS_NONE : w.state == 1 ? ZWSCN_EV_MATCH : ZWSCN_EV_NO_MATCH;
    };
    struct watched {
        const char *what;
        std::pair<uint8_t, uint64_t> seen;
        std::pair<uint8_t, uint64_t> want;
        bool any_type; // may show the tamper switch's last report instead
    };
    // A hall scene without its event has none to read.
    const std::pair<uint8_t, uint64_t> none{0xFF, 0};
    const std::pair<uint8_t, uint64_t> tamper{ZWSCN_EV_NO_MATCH, f.tamper_at};
    const watched all[] = {
        {"the hall scene's door event", event_state(v.rec, v.ids.scene[hall]),
         f.hall_watches ? std::make_pair(status_of(f.hall_door), f.hall_door.stamp) : none, f.hall_watches},
        {"the warm scene's event", event_state(v.rec, v.ids.scene[warm]), {status_of(f.temp), f.temp.stamp}, false},
        {"the alarm's door event", alarm_event_state(v.rec, v.ids.away), {status_of(f.door), f.door.stamp}, true},
        {"the door lock's disarm event", disarm_event_state(v.rec, v.ids.away, 2), {status_of(f.lock), f.lock.stamp},
         false},
    };
    for (const watched &w : all)
        if (w.seen != w.want && !(w.any_type && f.tamper_at != 0 && w.seen == tamper))
            return std::string(w.what) + " has status " + std::to_string(w.seen.first) + " from " +
                   std::to_string(w.seen.second) + ", expected " + std::to_string(w.want.first) + " from " +
                   std::to_string(w.want.second);
    return {};
}

// No scene of a file other than the bound one runs beyond what the model
// lets it (a run under way when the context id changed): a run queued for
// one file never becomes another file's scene of the same id.
std::string no_other_files_scene_runs(check_view &v)
{
    std::map<int, size_t> seen;
    for (const seen_call &c : calls_of(v.rec))
        if (c.ep == 0 && c.node >= 20 && c.node < 60 && (c.node - 20) / 20 != v.model.key)
            seen[c.node]++;
    std::string out;
    for (const auto &[node, got] : seen) {
        const size_t want = v.model.expect.count(node) ? v.model.expect.at(node) : 0;
        const size_t may = v.model.maybe.count(node) ? v.model.maybe.at(node) : 0;
        if (got > want + may)
            out += " " + node_text(node) + " ran " + std::to_string(got) + " times, expected at most " +
                   std::to_string(want + may) + ";";
    }
    return out;
}

// An alarm's scene and the owner's disarm's ran within the alarm's bound of
// the report or the call (or of the end of the run under way then), however
// slow, stuck or full the card.
std::string alarm_and_disarm_within_bound(check_view &v)
{
    std::map<int, std::vector<seen_call>> of;
    for (const seen_call &c : calls_of(v.rec))
        if (c.ep == 0 && v.model.due.count(c.node))
            of[c.node].push_back(c);
    std::string out;
    for (auto &[node, dues] : v.model.due) {
        for (auto it = dues.begin(); it != dues.end();) {
            const std::vector<seen_call> &calls = of[node];
            if (it->first >= calls.size()) {
                ++it;
                continue;
            }
            const auto late = std::chrono::duration_cast<milliseconds>(calls[it->first].at - it->second);
            if (late > alarm_bound)
                out += " run " + std::to_string(it->first + 1) + " of " + node_text(node) + " came " +
                       std::to_string(late.count()) + " ms after it was due;";
            it = dues.erase(it);
        }
    }
    return out;
}

} // namespace

const std::vector<check> &settled_checks()
{
    static const std::vector<check> all = {
        {"no other file's scene runs", no_other_files_scene_runs},
        {"every run is one the model expects", runs_as_modelled},
        {"an alarm's and a disarm's scene run within half a second", alarm_and_disarm_within_bound},
        {"the security scene is as answered and alarmed", security_scene_as_modelled},
        {"an answered save holds", saves_hold},
        {"events stand where the reports left them", events_stand_as_modelled},
    };
    return all;
}

std::string siren_follows_run_in_progress(const std::vector<seen_call> &all, const std::vector<seen_call> &mine,
                                          uint8_t siren_node, uint8_t long_node)
{
    const auto s = std::find_if(mine.rbegin(), mine.rend(), [&](const seen_call &c) { return c.node == siren_node; });
    const auto l = std::find_if(s, mine.rend(), [&](const seen_call &c) { return c.node == long_node && c.ep == 2; });
    if (s == mine.rend() || l == mine.rend())
        return "the siren or the long run is missing";
    const auto between = std::count_if(all.begin(), all.end(),
                                       [&](const seen_call &c) { return c.seq > l->seq && c.seq < s->seq; });
    if (between != 0)
        return "the alarm's scene waited for " + std::to_string(between) + " more actions than the run in progress";
    return {};
}

namespace {

size_t entries_in(const char *dir)
{
    std::error_code none;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, none); it != std::filesystem::directory_iterator();
         it.increment(none))
        n++;
    return n;
}

} // namespace

process_hold process_hold_now()
{
    // A sanitizer starts a thread of its own at the first thread the process
    // makes: it is there before the first count, not counted as one a seed left.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return eventually([] { return entries_in("/proc/self/task") > 1; }, milliseconds(200));
    }();
    (void)warmed;
    return {entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
}

std::string process_back_to(const process_hold &before)
{
    // A thread that was told to end may take a moment to be gone.
    process_hold now;
    eventually(
        [&] {
            now = process_hold_now();
            return now.threads <= before.threads && now.descriptors <= before.descriptors;
        },
        bound_wait);
    if (now.threads <= before.threads && now.descriptors <= before.descriptors)
        return {};
    return std::to_string(now.threads) + " threads and " + std::to_string(now.descriptors) +
           " descriptors after the seed, " + std::to_string(before.threads) + " and " +
           std::to_string(before.descriptors) + " before it";
}

std::string folder_strays(const std::string &dir, const std::vector<std::string> &keys,
                          const std::vector<std::string> &kept)
{
    std::set<std::string> allowed(kept.begin(), kept.end());
    for (const std::string &key : keys)
        for (const char *end : {".dat", ".state"})
            allowed.insert("scenes_" + key + end);
    std::string out;
    std::error_code none;
    for (const auto &e : std::filesystem::directory_iterator(dir, none)) {
        const std::string name = e.path().filename().string();
        if (!allowed.count(name))
            out += " '" + name + "'";
    }
    return out.empty() ? out : dir + " holds" + out;
}

} // namespace scene_schedule
