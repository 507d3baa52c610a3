// Scenes of a running daemon network against the gateway simulator on
// loopback UDP: the daemon's action callbacks reach the simulated nodes in
// order, and the reports its hooks hand on run event scenes once per change
// of what a device reported, not for cached replays or empty caches.
#include "tests/daemon/messages/iface_support.h"

#include "daemon/zwp_net.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_sw.h"
#include "scene/zwscn.h"

#include <ctime>
#include <filesystem>

namespace {

using namespace iface_test;
using bytes = std::vector<uint8_t>;

constexpr uint8_t switch_node = 2;
constexpr uint8_t dimmer_node = 3;
constexpr uint8_t sensor_node = 4;
constexpr uint8_t lock_node = 5;
constexpr uint8_t remote_node = 6;

struct entry_def {
    uint8_t node_id;
    uint16_t cls;
    uint8_t cmd;
    bytes block;
};

uint32_t save_scene(zwp_net_t *net, const char *name, std::vector<entry_def> actions, std::vector<entry_def> events)
{
    std::vector<zwscn_action_t> a;
    for (entry_def &d : actions) {
        zwscn_action_t rec{};
        rec.actype = 1;
        rec.cmd = d.cmd;
        rec.ifd = zwscn_ifd(d.node_id, 0, d.cls);
        rec.param = d.block.data();
        rec.param_len = static_cast<uint32_t>(d.block.size());
        a.push_back(rec);
    }
    std::vector<zwscn_event_t> e;
    for (entry_def &d : events) {
        zwscn_event_t rec{};
        rec.evtype = 1;
        rec.cmd = d.cmd;
        rec.ifd = zwscn_ifd(d.node_id, 0, d.cls);
        rec.param = d.block.data();
        rec.param_len = static_cast<uint32_t>(d.block.size());
        e.push_back(rec);
    }
    zwscn_scene_t scene{};
    std::snprintf(scene.name, sizeof scene.name, "%s", name);
    scene.active = 1;
    uint32_t id = 0;
    EXPECT_EQ(zwscn_save_scene(net, &scene, a.data(), static_cast<int>(a.size()), nullptr, 0, e.data(),
                               static_cast<int>(e.size()), &id),
              0);
    return id;
}

struct scene_hook_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        return {*sim::builtin_profile("switch", switch_node), *sim::builtin_profile("dimmer", dimmer_node),
                *sim::builtin_profile("multisensor", sensor_node), *sim::builtin_profile("lock", lock_node),
                *sim::builtin_profile("scene_remote", remote_node)};
    }

    // The commands of `cls`/`cmd` the node received, in order, each with
    // its model-wide index.
    std::vector<std::pair<uint64_t, bytes>> commands_of(uint8_t node, uint8_t cls, uint8_t cmd) const
    {
        std::vector<std::pair<uint64_t, bytes>> out;
        for (const sim::node_command &c : sim->model->commands(node))
            if (c.command.size() >= 2 && c.command[0] == cls && c.command[1] == cmd)
                out.emplace_back(c.index, c.command);
        return out;
    }

    zwscn_event_t event_of(uint32_t id)
    {
        zwscn_event_t out{};
        zwscn_event_t *copy = nullptr;
        if (zwscn_get_event_by_index(net, id, 0, &copy) == 0) {
            out = *copy;
            out.param = nullptr;
            std::free(copy->param);
        }
        std::free(copy);
        return out;
    }

    // An event of the multisensor's air temperature from 25.0 to 100 degrees.
    static bytes warm_range()
    {
        bytes warm(32, 0);
        warm[0] = 1;     // air temperature, Celsius
        warm[1] = 1;     // one decimal: 25.0 ...
        warm[3] = 2;     // 2 bytes
        warm[5] = 0xFA;
        warm[8] = 1;
        warm[11] = 1;
        warm[12] = 100;  // ... to 100
        return warm;
    }

    // The multisensor reports `tenths` of a degree: Celsius first, as the
    // profile has it; then humidity.
    void temperature(uint16_t tenths)
    {
        const bytes values = {0x01, 0x22, static_cast<uint8_t>(tenths >> 8), static_cast<uint8_t>(tenths),
                              0x01, 0x2A, 0x02, 0xC3, 0x05, 0x01, 0x2D};
        ASSERT_EQ(sim->model->set_values(sensor_node, 0x31, values), 0);
        ASSERT_GE(sim->model->send_report(sensor_node, 0x31), 0);
    }

    // Runs a scene of one Basic Set of `mark` to the switch, after everything
    // queued before it; waits for the set to arrive.
    void through(uint32_t marker, uint8_t mark)
    {
        ASSERT_EQ(zwscn_execute_scene(net, marker), 0);
        ASSERT_TRUE(eventually([&] {
            for (const auto &c : commands_of(switch_node, 0x20, 0x01))
                if (c.second.size() >= 3 && c.second[2] == mark)
                    return true;
            return false;
        }, 30s));
    }
};

TEST_F(scene_hook_fixture, AnExecutedSceneSetsTheNodesInOrderAndHearsTheLockConfirm)
{
    const uint32_t id = save_scene(net, "Good night",
                                   {{switch_node, 0x25, 4, {0x00}}, {dimmer_node, 0x26, 4, {0x00}},
                                    {lock_node, 0x62, 4, {0xFF}}},
                                   {});
    ASSERT_EQ(zwscn_execute_scene(net, id), 0);
    ASSERT_TRUE(eventually([&] { return !commands_of(lock_node, 0x62, 0x01).empty(); }, 30s));
    const auto off = commands_of(switch_node, 0x25, 0x01);
    const auto dim = commands_of(dimmer_node, 0x26, 0x01);
    const auto lock = commands_of(lock_node, 0x62, 0x01);
    ASSERT_EQ(off.size(), 1u);
    ASSERT_EQ(dim.size(), 1u);
    ASSERT_EQ(lock.size(), 1u);
    EXPECT_EQ(off[0].second, (bytes{0x25, 0x01, 0x00}));
    EXPECT_EQ(bytes(dim[0].second.begin(), dim[0].second.begin() + 3), (bytes{0x26, 0x01, 0x00}));
    EXPECT_EQ(lock[0].second, (bytes{0x62, 0x01, 0xFF}));
    EXPECT_LT(off[0].first, dim[0].first);
    EXPECT_LT(dim[0].first, lock[0].first);

    // The lock, read back, confirms through the daemon's trampoline; the
    // dimmer cannot be read back and stays handed on.
    auto status_of = [&](int index) {
        zwscn_action_t *a = nullptr;
        if (zwscn_get_action_by_index(net, id, index, &a) != 0)
            return -1;
        const int status = a->status;
        std::free(a->param);
        std::free(a);
        return status;
    };
    ASSERT_TRUE(eventually([&] { return status_of(2) == ZWSCN_STS_DONE; }, 30s));
    EXPECT_EQ(status_of(0), ZWSCN_STS_SENT);
    EXPECT_EQ(status_of(1), ZWSCN_STS_SENT);
    uint64_t last = 0;
    EXPECT_EQ(zwscn_get_statelog(net, ZWSCN_LOG_MANUAL, ZWSCN_ITEM_LAST_SCENED, &last), 0);
    EXPECT_EQ(last, id);
    EXPECT_EQ(zwscn_get_statelog(net, ZWSCN_LOG_MANUAL, ZWSCN_ITEM_LAST_TRIGGER, &last), 0);
    EXPECT_EQ(last, ZWSCN_TRIGGER_MANUAL);
}

// The daemon's action callbacks, as the library was bound with them.
TEST_F(scene_hook_fixture, ActionCallbacksRefuseWhatTheyCannotDoAndPollWhenAsked)
{
    zwscn_network_view_t view;
    ASSERT_TRUE(zwscn_network_view_get(net, &view));
    ASSERT_TRUE(view.bound);
    auto block = [](std::initializer_list<uint8_t> b) {
        auto *data = static_cast<uint8_t *>(std::calloc(8, 1));
        std::copy(b.begin(), b.end(), data);
        return data;
    };
    const size_t before = sim->model->commands().size();
    struct refused {
        const char *what;
        uint8_t node_id;
        uint16_t cls;
        int kind;
        bool data;
        int result;
    };
    const refused cases[] = {
        {"a kind other than a value", switch_node, 0x25, 3, true, ZW_ERR_UNSUPPORTED},
        {"no value", switch_node, 0x25, ZWSCN_ACTION_KIND_VALUE, false, ZW_ERR_VALUE},
        {"no such node", 9, 0x25, ZWSCN_ACTION_KIND_VALUE, true, ZW_ERR_INTF_NOT_FOUND},
        {"a class scenes do not set", sensor_node, 0x31, ZWSCN_ACTION_KIND_VALUE, true, ZW_ERR_CLASS_NOT_FOUND},
    };
    for (const refused &c : cases) {
        EXPECT_EQ(view.param.action_set(net, c.node_id, 0, c.cls, c.kind, c.data ? block({0xFF}) : nullptr, nullptr),
                  c.result)
            << c.what;
        const int got = view.param.action_get(net, c.node_id, 0, c.cls, c.kind, c.data ? block({0xFF}) : nullptr,
                                              nullptr);
        // A get needs no value (but a setpoint's type).
        if (c.result == ZW_ERR_VALUE)
            EXPECT_GE(got, 0) << c.what;
        else
            EXPECT_EQ(got, c.result) << c.what;
    }
    EXPECT_TRUE(log.has("[error] Unsupported command class:0031h\n"));
    ASSERT_TRUE(eventually([&] { return sim->model->commands().size() > before; }, 30s)) << "the get of the switch";

    // A polling get hands back its handle, which removes it.
    zwscn_poll_req_t poll{};
    poll.key = 0x5C;
    poll.interval = 30;
    poll.count = 2;
    EXPECT_EQ(view.param.action_get(net, switch_node, 0, 0x25, ZWSCN_ACTION_KIND_VALUE, nullptr, &poll), 0);
    EXPECT_NE(poll.handle, 0);
    EXPECT_EQ(view.param.poll_rm(net, poll.handle), 0);
}

// A temperature above 25.0 degrees switches the switch on, when the sensor
// reports it, and not again for the same temperature read back.
TEST_F(scene_hook_fixture, ASensorReportAboveTheValueRunsTheSceneOncePerChange)
{
    const uint32_t id =
        save_scene(net, "Too warm", {{switch_node, 0x25, 4, {0xFF}}}, {{sensor_node, 0x31, 2, warm_range()}});
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x11}}}, {});
    auto ons = [&] { return commands_of(switch_node, 0x25, 0x01).size(); };

    temperature(260);
    ASSERT_TRUE(eventually([&] { return ons() == 1; }, 30s));
    EXPECT_EQ(commands_of(switch_node, 0x25, 0x01)[0].second, (bytes{0x25, 0x01, 0xFF}));
    const zwscn_event_t first = event_of(id);
    EXPECT_EQ(first.status, ZWSCN_EV_MATCH);
    EXPECT_GT(first.sutime, 0u);

    // A get replays the cached report (with its own time) and asks the
    // device, which answers the same temperature.
    const outcome got = run("interface_sensor_multilevel_get", sensor_node, 0x31, [](avro_value_t *parameter) {
        set_int(parameter, "sensor_type", 1);
        set_int(parameter, "scale", 0);
    });
    ASSERT_TRUE(got.answered());
    ASSERT_NO_FATAL_FAILURE(through(marker, 0x11));
    EXPECT_EQ(ons(), 1u);

    // Cooler: nothing; warm again: the scene runs again.
    temperature(200);
    ASSERT_TRUE(eventually([&] { return event_of(id).status == ZWSCN_EV_NO_MATCH; }, 30s));
    ASSERT_NO_FATAL_FAILURE(through(marker, 0x11));
    EXPECT_EQ(ons(), 1u);
    temperature(270);
    ASSERT_TRUE(eventually([&] { return ons() == 2; }, 30s));
    zwscn_scene_t *scene = nullptr;
    ASSERT_EQ(zwscn_get_scene(net, id, &scene), 0);
    EXPECT_EQ(scene->letrigger, ZWSCN_TRIGGER_EVENT);
    EXPECT_EQ(scene->triggers, 2);
    std::free(scene);
}

// After a restart that kept no state of an event (its state file lost, or
// one from before states were kept), the event starts from what the host
// library cached: a temperature still in the range runs nothing, one that
// came into it does. (A device sends an unchanged value only when asked.)
TEST_F(scene_hook_fixture, AnEventWithoutAKeptStateStartsFromTheHostLibrarysCache)
{
    const uint32_t id =
        save_scene(net, "Too warm", {{switch_node, 0x25, 4, {0xFF}}}, {{sensor_node, 0x31, 2, warm_range()}});
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x44}}}, {});
    auto ons = [&] { return commands_of(switch_node, 0x25, 0x01).size(); };
    zwscn_network_view_t view;
    ASSERT_TRUE(zwscn_network_view_get(net, &view));
    const std::string state_file =
        std::string(view.param.stor_dir) + "/scenes_" + view.param.ctx_persistent + ".state";
    const struct {
        const char *what;
        uint16_t cached, live;
        size_t runs;
    } cases[] = {
        {"20 cached, 26 after the restart", 200, 260, 1},
        {"27 cached, 26 after the restart", 270, 260, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int cached_status = c.cached >= 250 ? ZWSCN_EV_MATCH : ZWSCN_EV_NO_MATCH;
        // Reports are stamped in seconds: each step waits for the next one.
        const auto after = [](uint64_t t) {
            return eventually([&] { return static_cast<uint64_t>(std::time(nullptr)) > t; }, 10s);
        };
        const uint64_t last = event_of(id).sutime;
        ASSERT_TRUE(after(last));
        temperature(c.cached);
        ASSERT_TRUE(eventually([&] { return event_of(id).sutime > last && event_of(id).status == cached_status; },
                               30s));
        const uint64_t cached_at = event_of(id).sutime;
        ASSERT_NO_FATAL_FAILURE(through(marker, 0x44));
        const size_t before = ons();
        ASSERT_TRUE(after(cached_at));
        zwscn_exit_network(net);
        std::filesystem::remove(state_file);
        char zone[256] = {};
        ASSERT_EQ(zwp_hook_scene_init(zwp_hook_table_get(zwp_net_hc_get(net)), view.param.stor_dir, "UTC", nullptr,
                                      zone),
                  0);
        ASSERT_TRUE(eventually([&] { return event_of(id).sutime == cached_at; }, 30s)) << "the cache's value";
        EXPECT_EQ(event_of(id).status, cached_status);
        temperature(c.live);
        ASSERT_TRUE(eventually([&] { return event_of(id).sutime > cached_at; }, 30s));
        ASSERT_NO_FATAL_FAILURE(through(marker, 0x44));
        EXPECT_EQ(ons() - before, c.runs);
    }
}

// The temperatures a test hears of, as the host library hands them on
// (after it cached them), in tenths of a degree.
std::atomic<int> g_heard_tenths{-1};
void heard(zwif_desc_t *, const void *record, time_t)
{
    const auto *reading = static_cast<const zwsensor_t *>(record);
    if (reading && reading->size == 2)
        g_heard_tenths = reading->data[0] << 8 | reading->data[1];
}

// After a restart that kept the event's state, the temperature moved while
// the scene library was not bound, and the host library cached it: the
// event starts from the cache's answer, which the daemon's reader hands to
// the library before the binding returns, so that it is taken as the
// cache's (a start) and not as a late report (a change). Into the range
// meanwhile: nothing runs, nor for a value in the range after it; a value
// that comes into the range after the restart runs the scene.
TEST_F(scene_hook_fixture, TheCachesAnswerAtABindingIsAStartNotAChange)
{
    const uint32_t id =
        save_scene(net, "Too warm", {{switch_node, 0x25, 4, {0xFF}}}, {{sensor_node, 0x31, 2, warm_range()}});
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x55}}}, {});
    zwif_desc_t sensor{};
    ASSERT_EQ(zwnet_if_desc_get(zwp_net_hc_get(net), sensor_node, 0, 0x31, &sensor), 0);
    ASSERT_EQ(zwp_hook_sensor_rpt_set(&sensor, heard), 0);
    // Reported, and cached by the host library.
    const auto reported = [&](uint16_t tenths) {
        ASSERT_NO_FATAL_FAILURE(temperature(tenths));
        ASSERT_TRUE(eventually([&] { return g_heard_tenths == tenths; }, 30s));
    };
    // Reports are stamped in seconds: each step waits for the next one.
    const auto next_second = [] {
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        return eventually([&] { return static_cast<uint64_t>(std::time(nullptr)) > now; }, 10s);
    };
    auto ons = [&] { return commands_of(switch_node, 0x25, 0x01).size(); };
    zwscn_network_view_t view;
    ASSERT_TRUE(zwscn_network_view_get(net, &view));
    const struct {
        const char *what;
        uint16_t meanwhile, after;
        size_t runs;
    } cases[] = {
        {"20 kept, 20 meanwhile, 26 after the restart", 200, 260, 1},
        {"20 kept, 27 meanwhile, 26 after the restart", 270, 260, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(next_second());
        ASSERT_NO_FATAL_FAILURE(reported(200));
        ASSERT_TRUE(eventually([&] { return event_of(id).status == ZWSCN_EV_NO_MATCH; }, 30s));
        ASSERT_NO_FATAL_FAILURE(through(marker, 0x55));
        const size_t before = ons();
        zwscn_exit_network(net); // keeps 20
        ASSERT_TRUE(next_second());
        ASSERT_NO_FATAL_FAILURE(reported(c.meanwhile));
        ASSERT_TRUE(next_second());
        char zone[256] = {};
        ASSERT_EQ(zwp_hook_scene_init(zwp_hook_table_get(zwp_net_hc_get(net)), view.param.stor_dir, "UTC", nullptr,
                                      zone),
                  0);
        ASSERT_NO_FATAL_FAILURE(through(marker, 0x55));
        EXPECT_EQ(ons(), before) << "at the binding";
        ASSERT_TRUE(next_second());
        ASSERT_NO_FATAL_FAILURE(reported(c.after));
        ASSERT_TRUE(eventually([&] { return event_of(id).status == ZWSCN_EV_MATCH; }, 30s));
        ASSERT_NO_FATAL_FAILURE(through(marker, 0x55));
        EXPECT_EQ(ons() - before, c.runs) << "after it";
    }
}

// The first get of a fresh interface replays its empty cache: that is no
// report of value 0, and an event waiting for 0 does not run.
TEST_F(scene_hook_fixture, AnEmptyCacheIsNoReport)
{
    ASSERT_EQ(sim->model->set_values(switch_node, 0x25, {0xFF}), 0);
    const uint32_t id = save_scene(net, "Off", {{dimmer_node, 0x26, 4, {0x20}}}, {{switch_node, 0x20, 4, {0x00}}});
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x22}}}, {});
    const outcome got = run("interface_basic_get", switch_node, 0x20);
    ASSERT_EQ(got.executed, 0);
    // The device's own answer, on: seen, and no match.
    ASSERT_TRUE(eventually([&] { return event_of(id).status == ZWSCN_EV_NO_MATCH; }, 30s));
    ASSERT_NO_FATAL_FAILURE(through(marker, 0x22));
    EXPECT_TRUE(commands_of(dimmer_node, 0x26, 0x01).empty());
}

// An armed security scene whose alarm is a door opening, armed and disarmed
// from the wall remote: a disarm from the remote clears the alarm, so that
// after re-arming the door opening again runs the siren scene.
TEST_F(scene_hook_fixture, ARemoteDisarmClearsTheAlarmForTheNextIntrusion)
{
    const uint32_t siren = save_scene(net, "Siren", {{dimmer_node, 0x26, 4, {0x40}}}, {});
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x44}}}, {});
    // Key 1 pressed arms, key 2 pressed disarms; the door contact open alarms.
    bytes key1{1, 0}, key2{2, 0}, open{0xFF, 254};
    const auto event_rec = [](bytes &block, uint16_t cls, uint8_t node, uint8_t cmd) {
        zwscn_event_t e{};
        e.evtype = 1;
        e.cmd = cmd;
        e.ifd = zwscn_ifd(node, 0, cls);
        e.param = block.data();
        e.param_len = static_cast<uint32_t>(block.size());
        return e;
    };
    const zwscn_event_t arm = event_rec(key1, 0x5B, remote_node, 3);
    const zwscn_event_t disarm = event_rec(key2, 0x5B, remote_node, 3);
    const zwscn_event_t alarm = event_rec(open, 0x30, sensor_node, 2);
    zwscn_security_scene_t away{};
    std::snprintf(away.name, sizeof away.name, "Away");
    away.active = 1;
    away.is_armed = 1;
    away.is_notification_on = 1;
    away.scene_id_at_alarm = siren;
    uint32_t id = 0;
    ASSERT_EQ(zwscn_save_security_scene(net, &away, &arm, 1, &disarm, 1, &alarm, 1, &id), 0);
    const auto state = [&] {
        zwscn_security_scene_t out{};
        zwscn_security_scene_obj *obj = nullptr;
        EXPECT_EQ(zwscn_get_security_scene(net, id, &obj), 0);
        if (obj) {
            EXPECT_EQ(zwscn_security_scene_copy(&out, obj), 0);
        }
        zwscn_security_scene_free(obj);
        for (zwscn_state_t *st : {&out.lt_arm, &out.lt_disarm, &out.lt_alarm_on, &out.lt_alarm_off}) {
            if (st->event)
                std::free(st->event->param);
            std::free(st->event);
        }
        return std::to_string(out.is_armed) + (out.is_alarmed ? " alarmed" : " quiet");
    };
    auto sirens = [&] { return commands_of(dimmer_node, 0x26, 0x01).size(); };
    uint8_t seq = 0x20;
    const auto door = [&](bool opened) {
        ASSERT_GE(sim->model->send_command(sensor_node, {0x30, 0x03, static_cast<uint8_t>(opened ? 0xFF : 0x00), 0x0A}),
                  0);
    };
    const auto press = [&](uint8_t key) {
        ASSERT_GE(sim->model->send_command(remote_node, {0x5B, 0x03, seq++, 0x00, key}), 0);
    };

    ASSERT_NO_FATAL_FAILURE(door(false));
    ASSERT_NO_FATAL_FAILURE(door(true));
    ASSERT_TRUE(eventually([&] { return sirens() == 1; }, 30s));
    EXPECT_EQ(state(), "1 alarmed");

    ASSERT_NO_FATAL_FAILURE(press(2));
    ASSERT_TRUE(eventually([&] { return state()[0] == '0'; }, 30s));
    EXPECT_EQ(state(), "0 quiet") << "the disarm cleared the alarm";
    ASSERT_NO_FATAL_FAILURE(door(false));
    ASSERT_NO_FATAL_FAILURE(press(1));
    ASSERT_TRUE(eventually([&] { return state()[0] == '1'; }, 30s));
    ASSERT_NO_FATAL_FAILURE(door(true));
    ASSERT_TRUE(eventually([&] { return sirens() == 2; }, 30s)) << "the siren, for the new intrusion";
    ASSERT_NO_FATAL_FAILURE(through(marker, 0x44));
    EXPECT_EQ(sirens(), 2u);
    EXPECT_EQ(state(), "1 alarmed");
}

// Two presses of one key in quick succession (within one second, as often
// as not) differ by their sequence number: each runs the scene.
TEST_F(scene_hook_fixture, TwoKeyPressesInQuickSuccessionRunTheSceneTwice)
{
    const uint32_t id = save_scene(net, "Key 1", {{dimmer_node, 0x26, 4, {0x30}}}, {{remote_node, 0x5B, 3, {1, 0}}});
    ASSERT_NE(id, 0u);
    const uint32_t marker = save_scene(net, "mark", {{switch_node, 0x20, 4, {0x33}}}, {});
    auto dims = [&] { return commands_of(dimmer_node, 0x26, 0x01).size(); };
    // Central Scene Notification: sequence number, key attribute (pressed), key 1.
    for (uint8_t seq : {0x10, 0x11})
        ASSERT_GE(sim->model->send_command(remote_node, {0x5B, 0x03, seq, 0x00, 0x01}), 0);
    ASSERT_TRUE(eventually([&] { return dims() == 2; }, 30s));
    ASSERT_NO_FATAL_FAILURE(through(marker, 0x33));
    EXPECT_EQ(dims(), 2u);
}

} // namespace
