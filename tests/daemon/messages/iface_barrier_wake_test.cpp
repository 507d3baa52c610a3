// The barrier operator and wake up messages through the daemon's own
// request path, against a garage door opener and a sleeping sensor on the
// gateway simulator: the barrier's state and the state of each of its
// signalling subsystems, and a new wake-up interval that waits for the
// sensor to wake.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_barrier.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/messages/zwp_avi_if_wake_up.h"
#include "daemon/zwp_desc.h"
#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/include/zwnode.h"

#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t garage_node = 2; // closed; subsystems 1 and 3, both off
constexpr uint8_t sensor_node = 3; // sleeping, Wake Up v2, 300 s
constexpr uint8_t controller = 1;  // the gateway's own node
constexpr uint8_t absent_node = 7;

using bytes = std::vector<uint8_t>;
using ints = std::vector<std::pair<const char *, int32_t>>;
using reply = std::map<std::string, int64_t>;

struct subsystem {
    int64_t utime = -1;
    int32_t type = -1, state = -1;
};

const char *const k_wake_up_ints[] = {"nodeid",
                                      "current_wake_up_interval",
                                      "min_wake_up_interval",
                                      "max_wake_up_interval",
                                      "default_wake_up_interval",
                                      "wake_up_interval_step",
                                      "notification_nodeid"};

struct barrier_wake_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        return {*sim::builtin_profile("garage", garage_node), *sim::builtin_profile("sensor", sensor_node)};
    }

    // The library's walk of the opener's class ends with this.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return !received(garage_node, 0x66, 0x04).empty(); }, 60s));
    }

    std::optional<reply> barrier_get(bool passive = false)
    {
        reply out;
        const outcome o = call("interface_barrier_operator_get", garage_node, 0x66, {}, [&](avro_value_t *p) {
            out["utime"] = get_long(p, "utime");
            out["state"] = get_int(p, "state");
        }, passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    std::optional<std::vector<subsystem>> subsystem_get(int32_t type, bool passive = false)
    {
        std::vector<subsystem> out;
        const outcome o = call("interface_barrier_operator_subsystem_config_get", garage_node, 0x66, {{"type", type}},
                               [&](avro_value_t *p) {
                                   for (avro_value_t e :
                                        elements(p, "barrier_operator_subsystem_config_value_list"))
                                       out.push_back({get_long(&e, "utime"), get_int(&e, "type"),
                                                      get_int(&e, "state")});
                               },
                               passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    // A wake up set: `node` the node to notify.
    outcome wake_up_set(int32_t interval, int32_t node)
    {
        return run("interface_wake_up_set", sensor_node, 0x84, [&](avro_value_t *parameter) {
            set_int(parameter, "interval_seconds", interval);
            set_int(parameter, "node.id", node);
        });
    }

    std::optional<reply> wake_up_get(bool passive = false)
    {
        reply out;
        const outcome o = call("interface_wake_up_get", sensor_node, 0x84, {}, [&](avro_value_t *p) {
            out["utime"] = get_long(p, "utime");
            out["notification_utime"] = get_long(p, "notification_utime");
            for (const char *f : k_wake_up_ints)
                out[f] = get_int(p, f);
        }, passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    // Operations the library holds for a sleeping node until it wakes.
    int queued(uint8_t node) const
    {
        zwnode_desc_t desc{};
        desc.net = zwp_net_hc_get(net);
        desc.nodeid = node;
        uint16_t *ops = nullptr;
        const int count = zwnode_cmd_q_get(&desc, &ops);
        std::free(ops);
        return count;
    }

    size_t commands_of(uint8_t node, uint8_t cls) const
    {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands(node))
            n += !c.command.empty() && c.command[0] == cls;
        return n;
    }

    // Whether the get `name`'s wait on `node`'s interface of `cls` is still
    // on for the request `call`, as its report check says under the
    // descriptor lock.
    bool pending(const char *name, uint8_t node, uint16_t cls, zwp_if::request *call)
    {
        const zwp_avi_message_interfaces *message = nullptr;
        EXPECT_EQ(zwp_avi_interface_message_find(zwp_avi_interface_list_get(registry), name, &message), 0);
        EXPECT_EQ(zwp_net_desc_lock(net), 0);
        const zwif_desc_t *found = nullptr;
        EXPECT_EQ(zwp_desc_if_find(zwp_net_desc_tree_get(net), node, 0, cls, &found), 0);
        const bool waiting = message && found && message->report_wait(found, call) != 0;
        zwp_net_desc_unlock(net);
        return waiting;
    }
};

// Requests refused before anything is sent, with the line that says so.
struct refusal {
    const char *message;
    uint8_t node;
    int cls;
    ints in;
    const char *log_line;
};
const refusal k_refusals[] = {
    {"interface_barrier_operator_set", garage_node, 0x66, {{"target_state", 300}}, "Invalid value: 300"},
    {"interface_barrier_operator_set", garage_node, 0x66, {{"target_state", -1}}, "Invalid value: -1"},
    {"interface_barrier_operator_subsystem_config_get", garage_node, 0x66, {{"type", 257}},
     "Invalid subsystem type: 257"},
    {"interface_barrier_operator_subsystem_config_get", garage_node, 0x66, {{"type", -1}},
     "Invalid subsystem type: -1"},
    {"interface_barrier_operator_subsystem_config_set", garage_node, 0x66, {{"type", 259}, {"state", 255}},
     "Invalid subsystem type: 259"},
    {"interface_barrier_operator_subsystem_config_set", garage_node, 0x66, {{"type", 1}, {"state", 511}},
     "Invalid state: 511"},
    // 2^24 would be sent as 0 (never wake), 2^24 + 600 as 600.
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 16777216}, {"node.id", 1}},
     "Invalid interval: 16777216"},
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 16777816}, {"node.id", 1}},
     "Invalid interval: 16777816"},
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", -1}, {"node.id", 1}}, "Invalid interval: -1"},
    // 257 would tell the device to notify node 1, 233 is no node id.
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 600}, {"node.id", 257}},
     "Invalid node id: 257"},
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 600}, {"node.id", 233}},
     "Invalid node id: 233"},
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 600}, {"node.id", -1}}, "Invalid node id: -1"},
    {"interface_wake_up_set", sensor_node, 0x84, {{"interval_seconds", 600}, {"node.id", absent_node}},
     "Failed to find (NodeId): (7)"},
    {"interface_barrier_operator_get", sensor_node, 0x84, {}, nullptr},
    {"interface_wake_up_get", garage_node, 0x66, {}, nullptr},
};

TEST_F(barrier_wake_fixture, RefusedRequestsReachNoDevice)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t barrier_before = commands_of(garage_node, 0x66);
    for (const refusal &c : k_refusals) {
        log.clear();
        const outcome out = call(c.message, c.node, c.cls, c.in);
        EXPECT_FALSE(out.read == 0 && out.executed == 0) << c.message << " to class " << c.cls;
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
        }
    }
    EXPECT_EQ(commands_of(garage_node, 0x66), barrier_before);
    EXPECT_EQ(queued(sensor_node), 0) << "nothing waits for the sleeping sensor either";
}

TEST_F(barrier_wake_fixture, TheBarrierOpensAndClosesAndReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    for (const int32_t target : {0xFF, 0x00}) {
        ASSERT_TRUE(call("interface_barrier_operator_set", garage_node, 0x66, {{"target_state", target}}).answered());
        EXPECT_TRUE(eventually([&] {
            const auto sets = received(garage_node, 0x66, 0x01);
            return !sets.empty() && sets.back() == bytes{0x66, 0x01, static_cast<uint8_t>(target)};
        }));
        std::optional<reply> state;
        ASSERT_TRUE(eventually([&] {
            state = barrier_get();
            return state && state->at("state") == target && state->at("utime") > 0;
        })) << target;
    }
    // A byte, but neither open nor close: the library refuses it.
    const size_t before = received(garage_node, 0x66, 0x01).size();
    log.clear();
    EXPECT_FALSE(call("interface_barrier_operator_set", garage_node, 0x66, {{"target_state", 0x63}}).answered());
    EXPECT_TRUE(log.contains("The value is invalid"));
    EXPECT_EQ(received(garage_node, 0x66, 0x01).size(), before);
}

TEST_F(barrier_wake_fixture, SubsystemsAreListedSetAndReadPerType)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // The opener's mask is 0x05.
    int64_t utime = -1;
    std::vector<int32_t> types;
    const outcome supported =
        call("interface_barrier_operator_subsystem_supported_get", garage_node, 0x66, {}, [&](avro_value_t *p) {
            utime = get_long(p, "utime");
            types = int_list(p, "supported_types");
        });
    ASSERT_TRUE(supported.answered());
    EXPECT_EQ(supported.reply_type, "InterfaceSensorSupportedGetResponse");
    EXPECT_GT(utime, 0);
    EXPECT_EQ(types, (std::vector<int32_t>{1, 3}));

    ASSERT_TRUE(call("interface_barrier_operator_subsystem_config_set", garage_node, 0x66,
                     {{"type", 3}, {"state", 0xFF}})
                    .answered());
    EXPECT_TRUE(eventually([&] { return !received(garage_node, 0x66, 0x06).empty(); }));
    EXPECT_EQ(received(garage_node, 0x66, 0x06).back(), (bytes{0x66, 0x06, 0x03, 0xFF}));
    std::optional<std::vector<subsystem>> three;
    ASSERT_TRUE(eventually([&] {
        three = subsystem_get(3);
        return three && three->size() == 1 && (*three)[0].state == 0xFF;
    }));
    EXPECT_EQ((*three)[0].type, 3);
    EXPECT_GT((*three)[0].utime, 0);

    // Type 1 has not been asked for: the library knows nothing of it and
    // the get waits for the opener, however many reports of type 3 come
    // first; it answers type 1 alone.
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 120;
    ASSERT_EQ(sim->model->set_answers(garage_node, sim::answer_mode::held), 0);
    const size_t gets = received(garage_node, 0x66, 0x07).size();
    auto one = std::async(std::launch::async, [&] { return subsystem_get(1); });
    ASSERT_TRUE(eventually([&] { return received(garage_node, 0x66, 0x07).size() > gets; }));
    ASSERT_GE(sim->model->send_command(garage_node, {0x66, 0x08, 0x03, 0x00}), 0);
    ASSERT_TRUE(eventually([&] {
        const auto stored = subsystem_get(3, true);
        return stored && stored->size() == 1 && (*stored)[0].state == 0;
    }));
    EXPECT_EQ(one.wait_for(0s), std::future_status::timeout) << "the get ended before its answer";
    EXPECT_GE(sim->model->release_answers(), 1u);
    EXPECT_EQ(sim->model->set_answers(garage_node, sim::answer_mode::normal), 0);
    const auto got_one = one.get();
    config.report_wait_timeout = timeout;
    ASSERT_TRUE(got_one);
    ASSERT_EQ(got_one->size(), 1u);
    EXPECT_EQ((*got_one)[0].type, 1);
    EXPECT_EQ((*got_one)[0].state, 0);
    EXPECT_GT((*got_one)[0].utime, 0);

    // The opener has no subsystem 2, and the library only takes on and off.
    const size_t sets = received(garage_node, 0x66, 0x06).size();
    for (const ints &in : {ints{{"type", 0}, {"state", 0xFF}}, ints{{"type", 3}, {"state", 1}}}) {
        log.clear();
        EXPECT_FALSE(call("interface_barrier_operator_subsystem_config_set", garage_node, 0x66, in).answered());
        EXPECT_TRUE(log.contains("The value is invalid"));
    }
    EXPECT_EQ(received(garage_node, 0x66, 0x06).size(), sets);
}

// Reports without data (the library's empty cache) end the barrier get's
// wait but overwrite nothing; for a subsystem they end no wait at all, since
// its get waits for its own type's data.
TEST_F(barrier_wake_fixture, ReportsWithoutDataKeepWhatIsStored)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    zwif_desc_t intf = library_if(garage_node, 0x66);
    zwp_avi_interfaces_barrier_operator_report_cb(&intf, 0xFF, 1000);
    zwp_avi_interfaces_barrier_operator_subsystem_report_cb(&intf, 3, 0xFF, 2000);

    int32_t type = 3;
    zwp_if::request call, typed{&type};
    call.begin();
    typed.stamp = call.stamp;
    EXPECT_TRUE(pending("interface_barrier_operator_get", garage_node, 0x66, &call));
    zwp_avi_interfaces_barrier_operator_report_cb(&intf, 0x00, 0);
    EXPECT_FALSE(pending("interface_barrier_operator_get", garage_node, 0x66, &call));
    EXPECT_TRUE(pending("interface_barrier_operator_subsystem_config_get", garage_node, 0x66, &typed));
    zwp_avi_interfaces_barrier_operator_subsystem_report_cb(&intf, 3, 0x00, 0);
    EXPECT_TRUE(pending("interface_barrier_operator_subsystem_config_get", garage_node, 0x66, &typed));

    EXPECT_EQ(barrier_get(true), (std::optional<reply>(reply{{"utime", 1000}, {"state", 0xFF}})));
    const auto three = subsystem_get(3, true);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].utime, 2000);
    EXPECT_EQ((*three)[0].state, 0xFF);
}

// The opener registers two report callbacks; both registrations run, and
// the first one that fails is the one the setup reports, not hidden by a
// second that succeeds.
int g_registered = 0;
int refuse(const zwif_desc_t *)
{
    g_registered |= 1;
    return -14;
}
int accept(const zwif_desc_t *)
{
    g_registered |= 2;
    return 0;
}
int refuse_other(const zwif_desc_t *)
{
    g_registered |= 4;
    return -21;
}
TEST(barrier_setup, EveryRegistrationRunsAndTheFirstFailureIsReported)
{
    const struct {
        int (*setup)(const zwif_desc_t *, uint32_t *);
        int32_t status;
        int registered;
    } cases[] = {
        {zwp_if::setup<refuse, accept>, -14, 3},
        {zwp_if::setup<accept, refuse>, -14, 3},
        {zwp_if::setup<refuse, refuse_other>, -14, 5},
        {zwp_if::setup<accept, accept>, 0, 2},
    };
    for (const auto &c : cases) {
        g_registered = 0;
        uint32_t status = 99;
        EXPECT_EQ(c.setup(nullptr, &status), 0);
        EXPECT_EQ(static_cast<int32_t>(status), c.status);
        EXPECT_EQ(g_registered, c.registered);
    }
}

TEST_F(barrier_wake_fixture, ANewIntervalReachesTheSleepingNodeAtItsNextWakeUp)
{
    // Before any report, a passive get answers all fields 0.
    const auto none = wake_up_get(true);
    ASSERT_TRUE(none);
    for (const auto &[field, value] : *none)
        EXPECT_EQ(value, 0) << field;

    // Queued for the sleeping node, as is the get after it: both answer at
    // once, and nothing reaches the node yet.
    const outcome set = wake_up_set(600, controller);
    ASSERT_TRUE(set.answered());
    EXPECT_EQ(set.reply_type, "InterfaceResponse");
    EXPECT_EQ(queued(sensor_node), 1);
    ASSERT_TRUE(wake_up_get());
    EXPECT_EQ(queued(sensor_node), 2);
    EXPECT_EQ(commands_of(sensor_node, 0x84), 0u) << "the node sleeps";

    ASSERT_EQ(sim->model->wake_up(sensor_node), 0);
    ASSERT_TRUE(eventually([&] { return !received(sensor_node, 0x84, 0x04).empty(); }, 30s));
    EXPECT_EQ(received(sensor_node, 0x84, 0x04).front(), (bytes{0x84, 0x04, 0x00, 0x02, 0x58, controller}));
    std::optional<reply> after;
    ASSERT_TRUE(eventually(
        [&] {
            after = wake_up_get();
            return after && after->at("current_wake_up_interval") == 600;
        },
        30s));
    EXPECT_GT(after->at("utime"), 0);
    EXPECT_EQ(after->at("nodeid"), controller);

    // Without a node the device is told none (0xFF): at once while the node
    // is still awake, else at the wake-up that follows.
    ASSERT_TRUE(wake_up_set(3600, 0).answered());
    ASSERT_EQ(sim->model->wake_up(sensor_node), 0);
    ASSERT_TRUE(eventually([&] { return received(sensor_node, 0x84, 0x04).size() == 2; }, 30s));
    EXPECT_EQ(received(sensor_node, 0x84, 0x04).back(), (bytes{0x84, 0x04, 0x00, 0x0E, 0x10, 0xFF}));
}

// The library may call the callback without a report (the device woke): the
// waiting get ends, and the reply holds the interval as it was with the
// time of the notification.
TEST_F(barrier_wake_fixture, ANotificationEndsTheWaitAndKeepsTheInterval)
{
    zwif_desc_t intf = library_if(sensor_node, 0x84);
    zwif_wakeup_t report{60, 86400, 300, 60, 900, controller, nullptr};
    zwp_avi_interfaces_wake_up_report_cb(&intf, &report);
    const auto reported = wake_up_get(true);
    ASSERT_TRUE(reported);

    zwp_if::request call;
    call.begin();
    EXPECT_TRUE(pending("interface_wake_up_get", sensor_node, 0x84, &call));
    zwp_avi_interfaces_wake_up_report_cb(&intf, nullptr);
    EXPECT_FALSE(pending("interface_wake_up_get", sensor_node, 0x84, &call));

    const auto notified = wake_up_get(true);
    ASSERT_TRUE(notified);
    EXPECT_GT(notified->at("notification_utime"), 0);
    EXPECT_EQ(notified->at("notification_nodeid"), sensor_node);
    reply expected = *reported;
    expected["notification_utime"] = notified->at("notification_utime");
    expected["notification_nodeid"] = sensor_node;
    EXPECT_EQ(*notified, expected);
    EXPECT_EQ(notified->at("current_wake_up_interval"), 900);
    EXPECT_EQ(notified->at("min_wake_up_interval"), 60);
    EXPECT_EQ(notified->at("max_wake_up_interval"), 86400);
}

} // namespace
