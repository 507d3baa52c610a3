// The Scene thread and its queue: the library's life, the networks bound to
// it, the work queued for them (runs, status updates, reports, completions)
// and the schedules' minutes.
#pragma once

#include "scene/zwscn_net.h"

namespace zwscn {

// The bound network of `ctx`, or null.
network_p bound_net(void *ctx);
// Queues work for the Scene thread; 0, ZWSCN_ERR_NOT_FOUND or ZWSCN_ERR_BUSY.
int enqueue(job j);
// Counts a status update of every scene of the network; false when it is
// not bound.
bool status_updates_note(void *ctx);
// Hands the scene's actions to the daemon in order (Scene thread).
void scene_run(network &n, uint32_t id, uint8_t trigger);

} // namespace zwscn
