// What running a network's scenes leaves behind and a restart must keep:
// each event's last state (per reported sensor type for an any-type Binary
// Sensor event) and when each schedule last ran its scene. It lives in a
// small file of its own beside the scene file, so that the scene file stays
// what users configured; a missing or unreadable one means "nothing kept".
//
// Layout, little-endian: "ZSST", format version (u16), 0 (u16), payload
// length (u32), CRC-32 of the payload (u32), then the payload. Records are
// found again by the id of their scene and their place in its lists, and an
// event's only while its configuration is the same.
#pragma once

#include "scene/zwscn_store.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zwscn {

constexpr uint16_t state_version = 1;

// The file's bytes. With `stamps` false, only what decides whether a scene
// runs (the states and the schedules' last runs, no report times): two such
// encodings that differ mean a state worth writing at once.
std::vector<uint8_t> state_encode(const store &data, bool stamps);

// Puts the file's states into the matching events and schedules of `data`;
// what the file holds nothing for is left as it is. False, with nothing
// changed, for a file that does not hold whole.
bool state_apply(const uint8_t *bytes, size_t length, store *data);

// Whether an event keeps a state per reported sensor type.
bool event_per_type(const entry &e);

// Whether an event holds anything a report left.
bool event_has_state(const entry &e);

} // namespace zwscn
