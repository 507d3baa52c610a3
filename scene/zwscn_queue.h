// The Scene thread and its queue: the library's life, the networks bound to
// it, the work queued for them (runs, status updates, reports, completions)
// and the schedules' minutes.
#pragma once

#include "scene/zwscn_net.h"

#include <vector>

namespace zwscn {

// The bound network of `ctx`, or null.
network_p bound_net(void *ctx);
// Queues work for the Scene thread; 0, ZWSCN_ERR_NOT_FOUND or ZWSCN_ERR_BUSY.
int enqueue(job j);
// The networks bound now (for the storage writer).
std::vector<network_p> bound_networks();
// Queues the ask of the host library's cache for where the network's events
// start from (after its scenes were read again).
void events_seed_queue(void *ctx);
// Wakes the Scene thread: a write it may have waited for ended.
void scene_wake();
// Counts a status update of every scene of the network; false when it is
// not bound.
bool status_updates_note(void *ctx);
// Hands the scene's actions to the daemon in order (Scene thread).
void scene_run(network &n, uint32_t id, uint8_t trigger);

} // namespace zwscn
