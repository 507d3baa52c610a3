// Multi Channel Association (0x8E) of the simulated nodes: groups whose
// members are nodes or endpoints of nodes. Its row joins the class table in
// sim_node.cpp.
//
// State (class_profile::values, empty for the defaults):
//   Multi Channel Association (0x8E): {groups, most members per group}, then
//                            one record {group, node id, endpoint (0: the
//                            node itself)} per member, in the order they were
//                            added; default {1, 5} (no member). A Set adds the
//                            members a group does not have yet, as long as
//                            there is room; a Remove without members empties
//                            the group (group 0: every group).
#pragma once

#include "sim/sim_class.h"

#include <cstdint>
#include <optional>

namespace sim {

inline constexpr uint8_t cc_multi_channel_association = 0x8E;

inline constexpr size_t mca_head = 2;   // groups, most members per group
inline constexpr size_t mca_record = 3; // group, node id, endpoint
bytes mca_defaults(const node_profile &);
bool mca_fits(const bytes &v, uint8_t version);
std::optional<bytes> mca_handle(class_call &c);

} // namespace sim
