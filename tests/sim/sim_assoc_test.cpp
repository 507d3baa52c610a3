// Multi Channel Association of the simulated nodes, command by command:
// node and endpoint members added as long as a group has room, removed by
// name, by group or all at once, and reported in the frame's two parts.
#include "sim/sim_class_assoc.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::bytes;

struct mca_node {
    sim::node_state node;
    sim::class_state cls{3, {3, 2}}; // three groups of up to two members
    std::deque<std::string> violations;

    std::optional<bytes> send(const bytes &cmd)
    {
        sim::class_call c{node, cls, cmd, violations};
        return sim::mca_handle(c);
    }
    bytes members(uint8_t group) { return send({0x8E, 0x02, group}).value_or(bytes{}); }
};

TEST(SimMultiChannelAssociation, MembersAddedRemovedAndReported)
{
    mca_node n;
    const struct {
        bytes command;
        uint8_t group;
        bytes report; // the group's report after the command
    } steps[] = {
        // A node and an endpoint of another node.
        {{0x8E, 0x01, 1, 2, 0x00, 5, 2}, 1, {0x8E, 0x03, 1, 2, 0, 2, 0x00, 5, 2}},
        // Members a group has are not added twice; a full group takes no more.
        {{0x8E, 0x01, 1, 2, 3}, 1, {0x8E, 0x03, 1, 2, 0, 2, 0x00, 5, 2}},
        // The node-only form without a marker.
        {{0x8E, 0x01, 2, 3}, 2, {0x8E, 0x03, 2, 2, 0, 3, 0x00}},
        {{0x8E, 0x04, 1, 0x00, 5, 2}, 1, {0x8E, 0x03, 1, 2, 0, 2, 0x00}},
        // No members: the group emptied; the other keeps its own.
        {{0x8E, 0x04, 1}, 1, {0x8E, 0x03, 1, 2, 0, 0x00}},
        {{0x8E, 0x01, 3, 4}, 2, {0x8E, 0x03, 2, 2, 0, 3, 0x00}},
        // Group 0: every group.
        {{0x8E, 0x04, 0}, 3, {0x8E, 0x03, 3, 2, 0, 0x00}},
        {{0x8E, 0x02, 2}, 2, {0x8E, 0x03, 2, 2, 0, 0x00}},
    };
    for (const auto &s : steps) {
        n.send(s.command);
        EXPECT_EQ(n.members(s.group), s.report) << sim::hex_text(s.command);
    }
    EXPECT_TRUE(n.violations.empty());
    EXPECT_EQ(n.send({0x8E, 0x05}), (bytes{0x8E, 0x06, 3}));
    // A group the node lacks is answered as group 1; a Set of one is refused.
    EXPECT_EQ(n.members(9), (bytes{0x8E, 0x03, 1, 2, 0, 0x00}));
    n.send({0x8E, 0x01, 4, 2});
    EXPECT_EQ(n.violations.size(), 1u);
    EXPECT_TRUE(sim::mca_fits(n.cls.values, 3));
}

} // namespace
