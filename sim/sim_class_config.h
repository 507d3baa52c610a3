// The classes of remotes and configurable devices on the simulated nodes:
// Central Scene (0x5B) and Configuration (0x70). Their rows join the class
// table in sim_node.cpp.
//
// States (class_profile::values, empty for the defaults):
//   Central Scene (0x5B):  {scenes, slow refresh}, then optionally {identical
//                          (1: every scene has the same key attributes),
//                          mask bytes (1 to 3), the key-attribute masks (bit
//                          n: key attribute n), one mask for all scenes when
//                          identical, else one per scene}. Without them the
//                          scenes are identical with the mask 0x03 (pressed,
//                          released). Version 3 tells it supports slow
//                          refresh and keeps what a Configuration Set sends
//                          (0x80 or 0); version 1 tells only the scene count.
//                          Default {2, 0x00}.
//   Configuration (0x70):  {parameter, size, value (4 bytes, big-endian)}: the
//                          one parameter the node has; a Get of another reads
//                          as a 1-byte 0; the size is 1, 2 or 4. Default
//                          {1, 1, 0, 0, 0, 0}.
#pragma once

#include "sim/sim_class.h"

#include <cstdint>
#include <optional>

namespace sim {

// Central Scene
inline constexpr size_t central_scene_head = 2;
bytes central_scene_defaults(const node_profile &);
bool central_scene_fits(const bytes &v, uint8_t version);
std::optional<bytes> central_scene_handle(class_call &c);

// Configuration
bytes config_defaults(const node_profile &);
bool config_fits(const bytes &v, uint8_t version);
std::optional<bytes> config_handle(class_call &c);
bytes config_report(const node_state &n, const class_state &c);

} // namespace sim
