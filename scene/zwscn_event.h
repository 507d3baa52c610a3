// Events and their states: what a device's report does to the actions'
// and events' states of a network's scenes, and which scenes it runs.
#pragma once

#include "scene/zwscn_net.h"

#include <vector>

namespace zwscn {

// Takes a report (stamped `t`) into one event (network lock held); true
// when the event fires.
bool event_take(entry &e, const job &j, uint64_t t, bool momentary);
// A device's report (stamped `t`) against the scenes (network lock held):
// what it says of the actions' targets; hands back the scenes whose events
// it fires.
std::vector<uint32_t> scenes_report_take(network &n, const job &j, uint64_t t, bool momentary);
// The completion of an action (Scene thread).
void completion_take(network &n, const job &j);
// The daemon's reader of the host library's cache for the network (null:
// none).
void cache_reader_set(network &n, zwscn_cache_get_fn get);
// A report the Scene thread took (network lock held), stamped `t`: the last
// of its reading, where events of scenes read later start from.
void reading_note(network &n, const job &j, uint64_t t);
// A state an event watches, to ask the host library's cache for.
struct cache_ask {
    uint32_t ifd = 0;
    std::vector<uint8_t> param;
    bool operator==(const cache_ask &) const = default;
};
// Where the events of the scenes memory holds start from (takes the network
// lock): each state they watch, once, in `asks`. With `starts`, scenes just
// read in the stream: a state of which the Scene thread took a report since
// the binding starts from the last such report, handed back in `starts`,
// and is not asked for.
void events_asks(network &n, std::vector<cache_ask> *asks, std::vector<job> *starts);
// Asks the host library's cache on the calling thread (no lock held): the
// reports it replays through the report hook meanwhile are `answers`.
void cache_replays(network &n, const std::vector<cache_ask> &asks, std::vector<job> *answers);
// Keeps, of the cache's answers for scenes just read, those of readings the
// Scene thread took no report of since the binding (takes the network lock).
void answers_unseen(network &n, std::vector<job> *answers);
// A network taken out of service forgets what it took of the devices
// (network lock held).
void readings_forget(network &n);
// Where the events of scenes just read start from (see event_take).
void events_start(store &data, uint64_t bound_at);
// After a step of the wall clock every report is a change.
void baselines_end(network &n);
// What a save carries over from the scene it replaces.
void schedules_carry(scene &to, const scene &from);
void events_carry(std::vector<entry> &to, const std::vector<entry> &from);

} // namespace zwscn
