// The Scene thread and its queue: the library's life, the networks bound to
// it, each network's stream of what it learns (reports, the cache's ask, a
// new context and its scenes, the owner's arm, disarm and clear), the other
// work queued for them (runs, status updates, completions) and the
// schedules' minutes.
#pragma once

#include "scene/zwscn_net.h"

#include <functional>
#include <vector>

namespace zwscn {

// The bound network of `ctx`, or null.
network_p bound_net(void *ctx);
// Queues work for the Scene thread (a stream item into its network's
// stream); 0, ZWSCN_ERR_NOT_FOUND or ZWSCN_ERR_BUSY.
int enqueue(job j);
// Queues runs that a change of state fired, before any other run: the
// security scenes' (ZWSCN_TRIGGER_SECURITY) first.
void runs_fire(const network_p &n, const std::vector<scene_ref> &scenes, uint8_t trigger);
// An owner's change of the network's memory, made by the Scene thread in
// the network's stream, before any run: it waits only for the run in
// progress, never for storage. Hands back what `apply` gave, or
// ZWSCN_ERR_NOT_FOUND when the network went first.
int owner_change(const network_p &n, const std::function<int(const network_p &)> &apply);
// Counts a status update of every scene of the network; false when it is
// not bound.
bool status_updates_note(void *ctx);
// Hands the actions of the scene a run names to the daemon in order (Scene
// thread); a run whose scene is gone is dropped.
void scene_run(network &n, const scene_ref &scene, uint8_t trigger);

} // namespace zwscn
