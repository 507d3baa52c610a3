// Notification of the simulated nodes, command by command: what a Get reads
// back of the notifications a node holds, by alarm type, by notification
// type and event, and what a Set switches.
#include "sim/sim_class_notification.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace {

using sim::bytes;

// Access control (type 6) and home security (type 7) supported; the node
// holds a type-6 manual unlock (alarm type 3) and a later type-7 intrusion
// (alarm type 5).
const bytes held{0xC0, 0x0C, 3, 1, 6, 0xFF, 2, 5, 9, 7, 0xFF, 8};

struct notification_node {
    sim::node_state node;
    sim::class_state cls;
    std::deque<std::string> violations;

    notification_node(uint8_t version, bytes values) : cls{version, std::move(values)} {}
    std::optional<bytes> send(const bytes &cmd)
    {
        sim::class_call c{node, cls, cmd, violations};
        return sim::notification_handle(c);
    }
};

TEST(SimNotification, GetReadsTheNotificationsHeld)
{
    const struct {
        const char *what;
        uint8_t version;
        bytes get;
        std::optional<bytes> report;
    } cases[] = {
        {"by alarm type", 8, {0x71, 0x04, 3, 0xFF, 0x00}, bytes{0x71, 0x05, 3, 1, 0, 0xFF, 6, 2, 0}},
        {"by alarm type, no notification type", 8, {0x71, 0x04, 5}, bytes{0x71, 0x05, 5, 9, 0, 0xFF, 7, 8, 0}},
        {"any: the newest", 8, {0x71, 0x04, 0, 0xFF, 0x00}, bytes{0x71, 0x05, 5, 9, 0, 0xFF, 7, 8, 0}},
        {"by notification type", 8, {0x71, 0x04, 0, 6}, bytes{0x71, 0x05, 3, 1, 0, 0xFF, 6, 2, 0}},
        {"by type and event", 8, {0x71, 0x04, 0, 7, 8}, bytes{0x71, 0x05, 5, 9, 0, 0xFF, 7, 8, 0}},
        // A supported type without that event: nothing pending.
        {"an event not held", 8, {0x71, 0x04, 0, 6, 3}, bytes{0x71, 0x05, 0, 0, 0, 0xFF, 6, 0, 0}},
        // Nothing to tell: an alarm type never reported, a type not supported.
        {"an alarm type not held", 8, {0x71, 0x04, 4, 0xFF}, std::nullopt},
        {"a type not supported", 8, {0x71, 0x04, 0, 2}, std::nullopt},
        // Version 1 knows the alarm type and level alone.
        {"version 1", 1, {0x71, 0x04, 3, 6}, bytes{0x71, 0x05, 3, 1}},
    };
    for (const auto &c : cases) {
        notification_node n(c.version, held);
        EXPECT_EQ(n.send(c.get), c.report) << c.what;
        EXPECT_TRUE(n.violations.empty()) << c.what;
    }
    notification_node n(8, held);
    EXPECT_EQ(n.send({0x71, 0x04}), std::nullopt);
    EXPECT_EQ(n.violations.size(), 1u) << "a Get without an alarm type";
    EXPECT_EQ(sim::notification_report(n.node, n.cls), (bytes{0x71, 0x05, 5, 9, 0, 0xFF, 7, 8, 0}));
    notification_node empty(8, sim::notification_defaults({}));
    EXPECT_TRUE(sim::notification_report(empty.node, empty.cls).empty());
}

TEST(SimNotification, SetSwitchesATypeOnOrOff)
{
    notification_node n(8, held);
    n.send({0x71, 0x06, 6, 0x00});
    EXPECT_EQ(n.send({0x71, 0x04, 3, 0xFF}), (bytes{0x71, 0x05, 3, 1, 0, 0x00, 6, 2, 0}));
    // Home security held nothing to switch: its status is kept on its own.
    notification_node fresh(8, {0x80, 0x00});
    fresh.send({0x71, 0x06, 7, 0x00});
    EXPECT_EQ(fresh.send({0x71, 0x04, 0, 7}), (bytes{0x71, 0x05, 0, 0, 0, 0x00, 7, 0, 0}));
    fresh.send({0x71, 0x06, 7, 0xFF});
    EXPECT_EQ(fresh.cls.values, (bytes{0x80, 0x00, 0, 0, 7, 0xFF, 0}));
    EXPECT_TRUE(n.violations.empty());
    EXPECT_TRUE(fresh.violations.empty());

    // Refused: a type not supported, a status that is neither on nor off,
    // a short frame, version 1.
    const bytes refused[] = {{0x71, 0x06, 2, 0xFF}, {0x71, 0x06, 6, 0x01}, {0x71, 0x06, 6}};
    for (const bytes &cmd : refused)
        n.send(cmd);
    notification_node old(1, held);
    old.send({0x71, 0x06, 6, 0x00});
    EXPECT_EQ(n.violations.size(), std::size(refused));
    EXPECT_EQ(old.violations.size(), 1u);
    EXPECT_EQ(n.cls.values, (bytes{0xC0, 0x0C, 3, 1, 6, 0x00, 2, 5, 9, 7, 0xFF, 8})) << "the refused sets changed nothing";
    EXPECT_TRUE(sim::notification_fits(n.cls.values, 8));
    EXPECT_FALSE(sim::notification_fits({0x40, 0x0C, 1}, 8));
}

} // namespace
