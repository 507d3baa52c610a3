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
std::vector<scene_ref> scenes_report_take(network &n, const job &j, uint64_t t, bool momentary);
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
// The states the events of `data` (or of a save's list) watch, each once,
// to ask the cache for; things that happen have none. Of events memory
// holds (`started`), one whose baseline a step of the wall clock ended asks
// nothing; scenes about to be taken all start anew.
std::vector<cache_ask> cache_asks(const store &data, bool started);
void cache_asks_add(const std::vector<entry> &events, std::vector<cache_ask> *asks);
// Asks the host library's cache on the calling thread (no lock held): the
// reports it replays through the report hook meanwhile are `answers`.
void cache_replays(network &n, const std::vector<cache_ask> &asks, std::vector<job> *answers);
// A network taken out of service, or under a new context id (whose node
// ids name other devices), forgets what it took of the devices (network
// lock held).
void readings_forget(network &n);

// Where events start. Memory takes events unstarted (events_start, with
// the time `at` before which a report is from before them): read at a
// binding, read later or again, back from memory under a context id, or
// saved by the owner (events_carry: those the save does not keep as they
// were). They start in the network's stream (events_begin), where it took
// them: from the last report of their state that the library took since
// the binding (a reading), else from the host library's cache, asked by
// whoever handed them over (`answers`; at a binding by the caller of
// zwscn_cache_get_set, later); a report that reached them before that was
// in the stream before them, and is where they start too. Never a change;
// a later report is one.
void events_start(store &data, uint64_t at);
void events_carry(std::vector<entry> &to, const std::vector<entry> &from, uint64_t at);
// Starts the network's unstarted events (takes the network lock), and
// keeps of `answers` (null: none) the cache's answers for states the
// library took no report of since the binding, to be taken as reports in
// the place of the events' start.
void events_begin(network &n, std::vector<job> *answers);
// Whether memory holds an event not started yet (network lock held).
bool events_unstarted(store &data);
// After a step of the wall clock every report is a change.
void baselines_end(network &n);
// What a save carries over from the scene it replaces.
void schedules_carry(scene &to, const scene &from);

} // namespace zwscn
