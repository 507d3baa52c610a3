// The access classes of the simulated nodes: User Code (0x63) and Barrier
// Operator (0x66). Their rows join the class table in sim_node.cpp.
//
// States (class_profile::values, empty for the defaults):
//   User Code (0x63):        {users}, then one record per code the node
//                            holds: {user id (1..users), status (1 occupied,
//                            2 reserved), code (10 bytes: its ASCII digits,
//                            zeros behind)}; default {10} (no codes). A slot
//                            without a record is available (status 0).
//   Barrier Operator (0x66): {state (0x00 closed, 0xFF open, 0xFC closing,
//                            0xFE opening, 0xFD stopped, 1..99 stopped at
//                            that position), supported signalling subsystems
//                            (bit n - 1 for type n: 1 audible, 2 visual),
//                            state of subsystems 1 to 8 (0x00 off, 0xFF on)};
//                            default {0x00, 0x03, 0...}. A Set moves the
//                            barrier at once.
#pragma once

#include "sim/sim_class.h"

#include <cstdint>
#include <optional>

namespace sim {

inline constexpr uint8_t cc_user_code = 0x63;
inline constexpr uint8_t cc_barrier_operator = 0x66;

// User Code
inline constexpr size_t user_code_record = 12; // id, status, 10 code bytes
bytes user_code_defaults(const node_profile &);
bool user_code_fits(const bytes &v, uint8_t version);
std::optional<bytes> user_code_handle(class_call &c);
// The code of user 1 (Users Number Report when the node has no user 1).
bytes user_code_report(const node_state &n, const class_state &c);

// Barrier Operator
inline constexpr size_t barrier_subsystems = 8;
bytes barrier_defaults(const node_profile &);
std::optional<bytes> barrier_handle(class_call &c);
bytes barrier_report(const node_state &n, const class_state &c);

} // namespace sim
