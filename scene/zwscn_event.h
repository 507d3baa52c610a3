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
// Asks the host library's cache for the events' start (Scene thread, in
// the network's stream): the reports it replays are taken right there.
void events_seed(network &n);
// Where the events of scenes just read start from (see event_take).
void events_start(store &data, uint64_t bound_at);
// After a step of the wall clock every report is a change.
void baselines_end(network &n);
// What a save carries over from the scene it replaces.
void schedules_carry(scene &to, const scene &from);
void events_carry(std::vector<entry> &to, const std::vector<entry> &from);

} // namespace zwscn
