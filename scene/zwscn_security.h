// Security scenes: what a device's report arms, disarms or alarms, and the
// changes a request makes.
#pragma once

#include "scene/zwscn_net.h"

#include <vector>

namespace zwscn {

// The states of a security scene (its record's last changes, in order), and
// their log entries.
enum : size_t { state_arm, state_disarm, state_alarm_on, state_alarm_off };
const char *state_text(size_t state);

// Counts a change of `state` by security scene `id` in its log (network
// lock held).
void security_log_note(network &n, size_t state, uint32_t id);
// A device's report against the security scenes (network lock held); hands
// back the scenes to run for the changes.
std::vector<scene_ref> security_report_take(network &n, const job &j, uint64_t t, bool momentary);
// Whether two security scenes are configured alike (all but their id, arm
// and alarm state and their state changes).
bool security_config_same(const security_scene &a, const security_scene &b);
// A change of a security scene's state that a request makes.
bool security_change_make(security_scene &ss, size_t state, uint64_t t, uint32_t *run);

} // namespace zwscn
