// The association and group information messages through the daemon's own
// request path, against a switch with three groups on the gateway simulator
// (Multi Channel Association beside Association): members that are nodes
// and endpoints, read back from the device; members refused before
// anything is sent; a get that waits for its own group; the groups' names
// and commands from the library's cache.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_association.h"

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;
using dispatch_test::get_string;
using dispatch_test::set_string;

constexpr uint8_t member_node = 2;   // a binary switch with Basic
constexpr uint8_t group_node = 4;    // three groups: lifeline, then two sending Basic
constexpr uint8_t channel_node = 5;  // two endpoints and their aggregate
constexpr uint8_t absent_node = 9;
constexpr uint8_t basic_group = 2;

constexpr int cls_assoc = 0x85;
constexpr int cls_mca = 0x8E;
constexpr int cls_agi = 0x59;

using bytes = std::vector<uint8_t>;
using members = std::vector<std::pair<int32_t, int32_t>>; // node, endpoint

struct group {
    int64_t utime = -1;
    int32_t id = -1, max = -1;
    members list;
};

struct association_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        return {*sim::builtin_profile("switch", member_node), *sim::builtin_profile("group_switch", group_node),
                *sim::builtin_profile("multi_channel", channel_node)};
    }

    // The group information of the last group and the endpoints of the
    // channel node are the last the library asks for.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return received(group_node, 0x59, 0x05).size() >= 3; }, 60s));
        ASSERT_TRUE(eventually([&] { return info().has_value(); }, 60s));
    }

    outcome set(int32_t action, int32_t grp, const members &list, int cls = cls_assoc)
    {
        return run("interface_association_set", group_node, cls, [&](avro_value_t *p) {
            set_int(p, "action", action);
            set_int(p, "grouping_identifier", grp);
            avro_value_t array;
            avro_value_get_by_name(p, "endpoints_list", &array, nullptr);
            for (const auto &[node, ep] : list) {
                avro_value_t item;
                avro_value_append(&array, &item, nullptr);
                set_string(&item, "node.network.id", "01-02-03-04-05-06-07-08");
                set_int(&item, "node.id", node);
                set_int(&item, "id", ep);
            }
        });
    }

    std::optional<std::vector<group>> get(int32_t grp, int cls = cls_mca, bool passive = false)
    {
        std::vector<group> out;
        const outcome o = run(
            "interface_association_get", group_node, cls,
            [&](avro_value_t *p) { set_int(p, "grouping_identifier", grp); },
            [&](avro_value_t *p) {
                for (avro_value_t e : elements(p, "association_value_list")) {
                    group g{get_long(&e, "utime"), get_int(&e, "grouping_identifier"),
                            get_int(&e, "max_nodes_supported"), {}};
                    for (avro_value_t m : elements(&e, "endpoints_list"))
                        g.list.push_back({get_int(&m, "node.id"), get_int(&m, "id")});
                    out.push_back(std::move(g));
                }
            },
            passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    struct group_info {
        int32_t id, profile, event;
        std::string name;
        std::vector<std::pair<std::string, std::string>> commands;
    };
    struct info_reply {
        int32_t dynamic = -1, count = -1;
        std::vector<group_info> groups;
    };
    std::optional<info_reply> info()
    {
        info_reply out;
        const outcome o = run("interface_association_grp_info_get", group_node, cls_agi, nullptr, [&](avro_value_t *p) {
            out.dynamic = get_int(p, "dynamic_info");
            out.count = get_int(p, "group_count");
            for (avro_value_t e : elements(p, "association_grp_info_list")) {
                group_info g{get_int(&e, "grouping_identifier"), get_int(&e, "profile"), get_int(&e, "event_code"),
                             get_string(&e, "name"), {}};
                for (avro_value_t c : elements(&e, "command_list"))
                    g.commands.push_back({get_string(&c, "command_class_name"), get_string(&c, "command_name")});
                out.groups.push_back(std::move(g));
            }
        });
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    // Association frames of either class that reached the grouping node.
    size_t association_frames() const
    {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands(group_node))
            n += c.command.size() >= 2 && (c.command[0] == cls_assoc || c.command[0] == cls_mca) &&
                 (c.command[1] == 0x01 || c.command[1] == 0x04);
        return n;
    }
};

TEST_F(association_fixture, NodeAndEndpointMembersAreAddedAndReadBack)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // A node itself, then an endpoint of another node: both go out in the
    // multi channel form, since the device has that class.
    ASSERT_TRUE(set(0, basic_group, {{member_node, 0}}).answered());
    ASSERT_TRUE(eventually([&] { return !received(group_node, cls_mca, 0x01).empty(); }));
    EXPECT_EQ(received(group_node, cls_mca, 0x01).back(), (bytes{0x8E, 0x01, basic_group, member_node}));
    ASSERT_TRUE(set(0, basic_group, {{channel_node, 2}}).answered());
    ASSERT_TRUE(eventually([&] { return received(group_node, cls_mca, 0x01).size() == 2; }));
    EXPECT_EQ(received(group_node, cls_mca, 0x01).back(),
              (bytes{0x8E, 0x01, basic_group, 0x00, channel_node, 0x02}));

    const auto got = get(basic_group);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].id, basic_group);
    EXPECT_EQ((*got)[0].max, 5);
    EXPECT_GT((*got)[0].utime, 0);
    EXPECT_EQ((*got)[0].list, (members{{member_node, 0}, {channel_node, 2}}));

    // A passive get of every group lists what was stored.
    ASSERT_TRUE(get(3));
    const auto all = get(-1, cls_mca, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, basic_group);
    EXPECT_EQ((*all)[1].id, 3);
    EXPECT_TRUE((*all)[1].list.empty());

    // Removing the endpoint leaves the node.
    ASSERT_TRUE(set(1, basic_group, {{channel_node, 2}}).answered());
    ASSERT_TRUE(eventually([&] {
        const auto left = get(basic_group);
        return left && left->size() == 1 && (*left)[0].list == members{{member_node, 0}};
    }));

    int32_t groupings = -1;
    ASSERT_TRUE(run("interface_association_groupings_get", group_node, cls_mca, nullptr, [&](avro_value_t *p) {
                    groupings = get_int(p, "supported_groupings");
                }).answered());
    EXPECT_EQ(groupings, 3);
    // The active group is an Association command only.
    log.clear();
    EXPECT_FALSE(run("interface_association_specific_group_get", group_node, cls_mca).answered());
    EXPECT_TRUE(log.contains("Command Class not found"));
}

TEST_F(association_fixture, BadMembersAreRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t before = association_frames();
    members too_many;
    for (int i = 0; i < 256; i++)
        too_many.push_back({1 + i % 200, 0});
    // The node's group count, as a groupings get reports it: 3.
    ASSERT_TRUE(run("interface_association_groupings_get", group_node, cls_assoc).answered());
    const struct {
        int32_t action, grp;
        members list;
        const char *error;
        int cls = cls_assoc;
    } cases[] = {
        // 256 would reach the device as a count of 0: every member removed.
        {1, basic_group, too_many, "Too many endpoints in the list: 256"},
        {0, basic_group, {{absent_node, 0}}, "Failed to find endpoint 0 of node 9"},
        {0, basic_group, {{channel_node, 4}}, "Failed to find endpoint 4 of node 5"},
        {2, basic_group, {{member_node, 0}}, "Invalid association set action: Add or Remove"},
        {0, 256, {{member_node, 0}}, "Invalid grouping identifier: 256"},
        {0, basic_group, {{300, 0}}, "Invalid node id: 300"},
        {0, basic_group, {{member_node, -1}}, "Invalid endpoint id: -1"},
        // Nodes of no network, group 0, groups beyond the node's count and
        // endpoints beyond 7 bits would reach the device as something else.
        {1, basic_group, {{233, 0}}, "Invalid node id: 233", cls_mca},
        {1, basic_group, {{0, 0}}, "Invalid node id: 0"},
        {0, basic_group, {{255, 0}}, "Invalid node id: 255"},
        {1, 0, {{member_node, 0}}, "Invalid grouping identifier: 0"},
        {0, 4, {{member_node, 0}}, "Invalid grouping identifier: 4"},
        {1, basic_group, {{channel_node, 128}}, "Invalid endpoint id: 128", cls_mca},
        {0, basic_group, {{channel_node, 255}}, "Invalid endpoint id: 255", cls_mca},
        // The lifeline sends Device Reset Locally, which the switch lacks.
        {0, 1, {{member_node, 0}}, nullptr},
        {0, basic_group, {}, nullptr},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_FALSE(set(c.action, c.grp, c.list, c.cls).answered()) << (c.error ? c.error : "");
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.error;
        }
    }
    log.clear();
    EXPECT_FALSE(get(-1));
    EXPECT_TRUE(log.contains("Missing one or more required arguments"));
    // 255 members pass this check; the library then finds them too many
    // for one frame.
    log.clear();
    const members most(too_many.begin(), too_many.begin() + zwp_avi_association_members_max);
    set(1, basic_group, most);
    EXPECT_FALSE(log.contains("Too many endpoints"));
    EXPECT_EQ(association_frames(), before);
}

// The library knows the node's group count from its interview: a group
// beyond it is refused with nothing sent, though no groupings get went
// through the daemon; the last group still goes to the device.
TEST_F(association_fixture, GroupsBeyondTheInterviewedCountAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t before = association_frames();
    const struct {
        int32_t action, grp;
        int cls;
    } cases[] = {
        {0, 4, cls_assoc}, {1, 4, cls_assoc}, {0, 255, cls_assoc},
        {1, 255, cls_assoc}, {0, 4, cls_mca},   {1, 255, cls_mca},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << c.action << ", group " << c.grp << ", class " << c.cls);
        log.clear();
        EXPECT_FALSE(set(c.action, c.grp, {{member_node, 0}}, c.cls).answered());
        EXPECT_TRUE(log.contains("Invalid grouping identifier: " + std::to_string(c.grp)));
    }
    EXPECT_EQ(association_frames(), before);
    ASSERT_TRUE(set(1, 3, {{member_node, 0}}, cls_mca).answered());
    EXPECT_TRUE(eventually([&] { return association_frames() == before + 1; }));
}

// A get of a group beyond the interviewed count is refused the same way,
// with nothing asked of the device; the last group is still asked.
TEST_F(association_fixture, GetsBeyondTheInterviewedCountAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const auto gets = [&] {
        return received(group_node, cls_assoc, 0x02).size() + received(group_node, cls_mca, 0x02).size();
    };
    const size_t before = gets();
    const struct {
        int32_t grp;
        int cls;
    } cases[] = {{4, cls_assoc}, {255, cls_assoc}, {4, cls_mca}, {255, cls_mca}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "group " << c.grp << ", class " << c.cls);
        log.clear();
        EXPECT_FALSE(get(c.grp, c.cls).has_value());
        EXPECT_TRUE(log.contains("Invalid grouping identifier: " + std::to_string(c.grp)));
    }
    EXPECT_EQ(gets(), before);
    const auto three = get(3, cls_assoc);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].id, 3);
    EXPECT_EQ(gets(), before + 1);
}

TEST_F(association_fixture, AGetWaitsForItsOwnGroup)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 120;
    ASSERT_EQ(sim->model->set_answers(group_node, sim::answer_mode::held), 0);
    const bytes get_three{0x8E, 0x02, 0x03};
    const auto gets = [&] {
        size_t n = 0;
        for (const auto &c : received(group_node, cls_mca, 0x02))
            n += c == get_three;
        return n;
    };
    const size_t before = gets();
    auto three = std::async(std::launch::async, [&] { return get(3); });
    ASSERT_TRUE(eventually([&] { return gets() > before; }));
    // The device tells of group 2 on its own.
    ASSERT_GE(sim->model->send_command(group_node, {0x8E, 0x03, 0x02, 0x05, 0x00, member_node, 0x00}), 0);
    ASSERT_TRUE(eventually([&] {
        const auto stored = get(2, cls_mca, true);
        return stored && stored->size() == 1 && (*stored)[0].list == members{{member_node, 0}};
    }));
    EXPECT_EQ(three.wait_for(0s), std::future_status::timeout) << "the get ended on another group";
    EXPECT_GE(sim->model->release_answers(), 1u);
    EXPECT_EQ(sim->model->set_answers(group_node, sim::answer_mode::normal), 0);
    const auto got = three.get();
    config.report_wait_timeout = timeout;
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].id, 3);
}

TEST_F(association_fixture, GroupInformationComesFromTheCache)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const auto asked_agi = [&] {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands(group_node))
            n += !c.command.empty() && c.command[0] == cls_agi;
        return n;
    };
    const size_t asked = asked_agi();
    const auto got = info();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count, 3);
    EXPECT_EQ(got->dynamic, 0);
    ASSERT_EQ(got->groups.size(), 3u);
    const struct {
        int32_t profile;
        const char *name, *cls, *cmd;
    } expected[] = {
        {0x0001, "Lifeline", "COMMAND_CLASS_DEVICE_RESET_LOCALLY", "DEVICE_RESET_LOCALLY_NOTIFICATION"},
        {0x2001, "Group 2", "COMMAND_CLASS_BASIC", "BASIC_SET"},
        {0x2001, "Group 3", "COMMAND_CLASS_BASIC", "BASIC_SET"},
    };
    for (size_t i = 0; i < 3; i++) {
        const group_info &g = got->groups[i];
        EXPECT_EQ(g.id, static_cast<int32_t>(i + 1));
        EXPECT_EQ(g.profile, expected[i].profile) << i;
        EXPECT_EQ(g.name, expected[i].name);
        ASSERT_EQ(g.commands.size(), 1u) << i;
        EXPECT_EQ(g.commands[0].first, expected[i].cls);
        EXPECT_EQ(g.commands[0].second, expected[i].cmd);
    }
    EXPECT_EQ(asked_agi(), asked) << "nothing was asked of the device";
}

} // namespace
