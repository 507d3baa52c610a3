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

// Version 2 names the scene file it belongs to; version 1 named none.
constexpr uint16_t state_version = 2;

// What names a scene file's content: the CRC-32 and length of its bytes
// (all 0 for no file). A state file holds the name of the scene file it was
// written beside, and is applied to that content only.
struct scene_file_name {
    uint32_t crc = 0;
    uint32_t length = 0;
    bool operator==(const scene_file_name &) const = default;
};
scene_file_name scene_file_name_of(const std::vector<uint8_t> &bytes);

// The file's bytes. With `stamps` false, only what decides whether a scene
// runs (the states and the schedules' last runs, no report times): two such
// encodings that differ mean a state worth writing at once.
std::vector<uint8_t> state_encode(const store &data, bool stamps, const scene_file_name &name);

// Puts the file's states into the matching events and schedules of `data`
// read from the scene file named `name`; what the file holds nothing for is
// left as it is. A file of version 1 names no scene file: it is taken when
// `old_taken` (its scene file is there and was read whole). Nothing changes
// unless the result is applied or applied_old.
enum class state_result { applied, applied_old, refused, other_file, old_refused };
state_result state_apply(const uint8_t *bytes, size_t length, const scene_file_name &name, bool old_taken,
                         store *data);

// Whether an event holds anything a report left.
bool event_has_state(const entry &e);

} // namespace zwscn
