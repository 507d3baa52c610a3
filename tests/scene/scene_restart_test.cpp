// What a restart keeps of running scenes: each event's last state and each
// schedule's last run, in the state file beside the scene file, so that the
// first report after a restart is weighed against what came before it, and
// a local minute that already ran does not run again.
#include "scene/zwscn_store.h"
#include "tests/scene/scene_state_form.h"
#include "tests/scene/scene_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <optional>
#include <utility>

namespace {

using namespace scene_test;

constexpr uint8_t sensor_node = 4;
constexpr uint8_t lock_node = 7;
constexpr uint8_t run_node = 5; // what the scenes set: one run, one set

// A Binary Sensor report of `type`: its state with the time of the report.
std::vector<uint8_t> binary_report(uint64_t time, bool active, uint8_t type = 10)
{
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data() + (active ? 8 : 0), &time, sizeof time);
    r[16] = active ? 0xFF : 0x00;
    r[17] = type;
    return r;
}

// A door lock operation report: the mode first.
std::vector<uint8_t> lock_report(uint64_t time, bool locked) { return value_report(time, locked ? 0xFF : 0x00); }

// Door open (any sensor type, or door/window only).
event_rec door_open(uint8_t type = 254) { return event(sensor_node, 0, 0x30, 2, {0xFF, type}); }

uint32_t run_scene(void *ctx, std::vector<event_rec> events = {}, std::vector<zwscn_schedule_t> schedules = {})
{
    scene_def def;
    def.actions.push_back(action(run_node, 0, 0x25, {0xFF}));
    def.events = std::move(events);
    def.schedules = std::move(schedules);
    uint32_t id = 0;
    EXPECT_EQ(save(ctx, def, &id), 0);
    return id;
}

std::string state_file(const std::string &dir) { return dir + "/scenes_" + net_key + ".state"; }

// ---------------------------------------------------------------------------
// The first report after a restart
// ---------------------------------------------------------------------------

// What a device reported before the restart and what it reports first
// after it, and what that must do.
struct restart_case {
    const char *what;
    enum { scene, arm, alarm } by;
    uint16_t cls;
    int kind;
    std::vector<uint8_t> (*report)(uint64_t time, bool on);
    bool before, after;
    size_t runs;      // of the scene the change runs
    bool state_after; // armed (arm) or alarmed (alarm); unused for a scene
};

std::vector<uint8_t> door(uint64_t t, bool open) { return binary_report(t, open); }
std::vector<uint8_t> warm(uint64_t t, bool on) { return sensor_report(t, 1, on ? 260 : 200); }

const restart_case restart_cases[] = {
    {"door closed, restart, opens", restart_case::scene, 0x30, 3, door, false, true, 1, false},
    {"20 degrees, restart, 26 on a 25-100 event", restart_case::scene, 0x31, 5, warm, false, true, 1, false},
    {"unlocked, restart, locked: armed", restart_case::arm, 0x62, 3, lock_report, false, true, 1, true},
    {"armed, door closed, restart, an intruder opens it", restart_case::alarm, 0x30, 3, door, false, true, 1, true},
    {"26 degrees, restart, still 26", restart_case::scene, 0x31, 5, warm, true, true, 0, false},
    {"door open, restart, still open", restart_case::scene, 0x30, 3, door, true, true, 0, false},
    {"armed, door open, restart, still open", restart_case::alarm, 0x30, 3, door, true, true, 0, false},
};

struct scene_first_report_fixture : scene_fixture, ::testing::WithParamInterface<restart_case> {};

TEST_P(scene_first_report_fixture, IsWeighedAgainstTheStateBeforeTheRestart)
{
    const restart_case &c = GetParam();
    const uint8_t node = c.cls == 0x62 ? lock_node : sensor_node;
    event_rec watch = c.cls == 0x31 ? sensor_event(sensor_node, 1, 250, 1000)
                      : c.cls == 0x62 ? event(lock_node, 0, 0x62, 2, {0xFF})
                                      : door_open();
    const uint32_t marker = marker_scene();
    uint32_t security = 0;
    if (c.by == restart_case::scene) {
        run_scene(&net, {watch});
    } else {
        security_def def;
        std::snprintf(def.rec.name, sizeof def.rec.name, "Away");
        def.rec.active = 1;
        def.rec.is_armed = c.by == restart_case::alarm ? 1 : 0;
        const uint32_t runs = run_scene(&net);
        (c.by == restart_case::arm ? def.rec.scene_id_at_arm : def.rec.scene_id_at_alarm) = runs;
        def.lists[c.by == restart_case::arm ? 0 : 2].push_back(watch);
        ASSERT_EQ(save_security(&net, def, &security), 0);
    }
    uint64_t t = g_now;
    report(node, c.cls, c.kind, c.report(++t, c.before));
    const size_t before_runs = sets_of(through(marker), run_node);
    EXPECT_EQ(before_runs, c.before ? 1u : 0u) << "what ran before the restart";

    time_passes(600);
    rebind();
    report(node, c.cls, c.kind, c.report(++t, c.after));
    EXPECT_EQ(sets_of(through(marker), run_node) - before_runs, c.runs);
    if (c.by == restart_case::arm) {
        EXPECT_EQ(security_of(&net, security).is_armed, c.state_after ? 1 : 0);
    }
    if (c.by == restart_case::alarm) {
        EXPECT_EQ(security_of(&net, security).is_alarmed, c.before || c.state_after ? 1 : 0);
    }
}

std::string case_name(const ::testing::TestParamInfo<restart_case> &info)
{
    std::string name;
    for (const char *p = info.param.what; *p; p++)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(DoorTemperatureLockIntrusion, scene_first_report_fixture, ::testing::ValuesIn(restart_cases),
                         case_name);


// ---------------------------------------------------------------------------
// The state file without an exit, and the host library's cache
// ---------------------------------------------------------------------------

using scene_state_file_fixture = scene_fixture;

// The Scene thread writes a changed state soon, but not more often than
// every half minute; a restart without an exit finds what it wrote.
TEST_F(scene_state_file_fixture, StatesReachTheFileAtABoundedRateWithoutAnExit)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    const std::string file = state_file(dir.path);
    uint64_t t = g_now;
    report(sensor_node, 0x30, 3, binary_report(++t, false));
    through(marker);
    ASSERT_TRUE(eventually([&] { return !file_bytes(file).empty(); })) << "the first state, at once";
    const std::vector<uint8_t> closed = file_bytes(file);

    report(sensor_node, 0x30, 3, binary_report(++t, true));
    ASSERT_EQ(sets_of(through(marker), run_node), 1u);
    through(marker);
    EXPECT_EQ(file_bytes(file), closed) << "not again within the half minute";
    time_passes(30);
    ASSERT_TRUE(eventually([&] { return file_bytes(file) != closed; })) << "then the open door";

    // The power is cut while the door is open.
    after_power_cut after(dir.path);
    after.hooks.report(&after.net, sensor_node, 0, 0x30, 3, binary_report(++t, true).data(), 24);
    EXPECT_EQ(after.sets_through(marker, run_node), 0u) << "still open";
    after.hooks.report(&after.net, sensor_node, 0, 0x30, 3, binary_report(++t, false).data(), 24);
    after.hooks.report(&after.net, sensor_node, 0, 0x30, 3, binary_report(++t, true).data(), 24);
    EXPECT_EQ(after.sets_through(marker, run_node), 1u) << "closed and opened again";
}

// A state file that cannot be written (here a folder is in its way) costs
// no run: a line says so, and the write is tried again, after the gap, until
// it is taken.
TEST_F(scene_state_file_fixture, AStateFileThatCannotBeWrittenIsTriedAgain)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    const std::string file = state_file(dir.path);
    ASSERT_TRUE(std::filesystem::create_directory(file));
    uint64_t t = g_now;
    report(sensor_node, 0x30, 3, binary_report(++t, false));
    through(marker);
    ASSERT_TRUE(eventually([&] { return lines_with(log, "Failed to store the scenes' event states") == 1; }));
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 1u);
    through(marker);
    EXPECT_EQ(lines_with(log, "Failed to store the scenes' event states"), 1u) << "not at every look";

    std::filesystem::remove(file);
    time_passes(30);
    ASSERT_TRUE(eventually([&] { return !file_bytes(file).empty(); }));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{std::string("scenes_") + net_key + ".dat",
                                                     std::string("scenes_") + net_key + ".state"}))
        << "nothing left of the failed writes";
    rebind();
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 1u) << "still open";
}

// A scene file out of reach at the start keeps its states: the state file
// stays as it was meanwhile, and once the scenes are read again at the next
// minute their events go on from what they saw.
TEST_F(scene_state_file_fixture, ScenesReadAgainAfterAnOpenFailureKeepTheirStates)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    uint64_t t = g_now;
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    ASSERT_EQ(sets_of(through(marker), run_node), 1u);
    zwscn_exit_network(&net);
    const std::string file = state_file(dir.path);
    const std::vector<uint8_t> kept = file_bytes(file);
    ASSERT_FALSE(kept.empty());

    ASSERT_NO_FATAL_FAILURE(bind_unreadable(&net, dir.path, &hooks));
    EXPECT_EQ(zwscn_count_scenes(&net), 0);
    EXPECT_EQ(file_bytes(file), kept) << "the states wait for their scenes";

    time_passes(60);
    ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 2; }));
    time_passes(5);
    t = g_now; // live reports from here
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 1u) << "the door was open before: still open";
    report(sensor_node, 0x30, 3, binary_report(++t, false));
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 2u) << "closed and opened again";
}

// ---------------------------------------------------------------------------
// The state file names its scene file
// ---------------------------------------------------------------------------

std::string scene_file_of(const std::string &dir) { return dir + "/scenes_" + net_key + ".dat"; }

// The states of a scene file whose scenes are gone (lost, refused, or put
// back from an older copy) are not the states of the scenes built again in
// their place, though ids and events are the same again: the door that
// was open then is no reason to stay silent now. A state file goes with a
// scene file that is lost or refused; beside another one it is not applied.
TEST_F(scene_state_file_fixture, KeptStatesBelongToTheirSceneFileOnly)
{
    const std::string scenes = scene_file_of(dir.path);
    const std::string states = state_file(dir.path);
    uint32_t marker = marker_scene();
    const std::vector<uint8_t> older = file_bytes(scenes); // the marker alone
    run_scene(&net, {door_open()});
    uint64_t t = g_now;
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    ASSERT_EQ(sets_of(through(marker), run_node), 1u);
    zwscn_exit_network(&net);
    const std::vector<uint8_t> scene_bytes = file_bytes(scenes), state_bytes = file_bytes(states);
    ASSERT_FALSE(state_bytes.empty());
    const struct {
        const char *what;
        std::function<void()> loss;
        bool rebuild;      // the scenes are saved again
        bool state_stays;  // the state file is there after the binding
        size_t runs;       // of the first live "open"
    } cases[] = {
        {"nothing lost: still open", [] {}, false, true, 0},
        {"the scene file lost", [&] { std::filesystem::remove(scenes); }, true, false, 1},
        {"the scene file refused", [&] { std::ofstream(scenes) << "not a scene file"; }, true, false, 1},
        {"an older copy put back", [&] { file_put(scenes, older); }, true, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : std::filesystem::directory_iterator(dir.path))
            std::filesystem::remove(e.path());
        file_put(scenes, scene_bytes);
        file_put(states, state_bytes);
        c.loss();
        time_passes(60);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(bind());
        EXPECT_EQ(std::filesystem::exists(states), c.state_stays);
        EXPECT_EQ(lines_with(log, "belongs to another scene file"), c.rebuild && c.state_stays ? 1u : 0u);
        if (c.rebuild) {
            if (zwscn_count_scenes(&net) == 0) {
                EXPECT_EQ(marker_scene(), marker) << "the same id again";
            }
            EXPECT_EQ(run_scene(&net, {door_open()}), marker + 1) << "the same id again";
        }
        const size_t before = sets_of(net.seen(), run_node);
        time_passes(5);
        report(sensor_node, 0x30, 3, binary_report(g_now, true));
        EXPECT_EQ(sets_of(through(marker), run_node) - before, c.runs);
        zwscn_exit_network(&net);
    }
    bind();
}

// A state file written before state files named their scene file is taken
// as it is beside the scene file it was written with, and written anew in
// the current form, so that it is taken once.
TEST_F(scene_state_file_fixture, AStateFileFromBeforeIsTakenAndWrittenAnew)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    uint64_t t = g_now;
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    ASSERT_EQ(sets_of(through(marker), run_node), 1u);
    zwscn_exit_network(&net);
    const std::string states = state_file(dir.path);
    const std::vector<uint8_t> current = file_bytes(states);
    ASSERT_GT(current.size(), 24u);
    ASSERT_EQ(current[4], 2);
    file_put(states, first_form(current));
    time_passes(60);
    log.clear();
    bind();
    EXPECT_EQ(lines_with(log, "state file"), 0u);
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 1u) << "still open";
    EXPECT_TRUE(eventually([&] {
        const std::vector<uint8_t> now = file_bytes(states);
        return now.size() > 4 && now[4] == 2;
    })) << "written anew";
    report(sensor_node, 0x30, 3, binary_report(++t, false));
    report(sensor_node, 0x30, 3, binary_report(++t, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 2u) << "closed and opened again";
}

// What the daemon's cache reader is asked, and what it replays.
std::mutex g_cache_lock;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_cache_asks;
zwscn_hooks_t g_cache_hooks{};
std::vector<uint8_t> g_cached;

int cache_reader(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *block, size_t length)
{
    std::vector<uint8_t> cached;
    {
        std::lock_guard<std::mutex> guard(g_cache_lock);
        g_cache_asks.emplace_back(zwscn_ifd(node_id, ep_id, cls), std::vector<uint8_t>(block, block + length));
        cached = g_cached;
    }
    if (cached.empty())
        return -60;
    g_cache_hooks.report(ctx, node_id, ep_id, cls, 3, cached.data(), cached.size());
    return 2;
}

// An event with no kept state (the state file lost, or one from before
// states were kept) starts from what the host library's cache held at
// binding; without a cache, a live report is never swallowed as a start.
TEST_F(scene_state_file_fixture, AnEventWithoutAKeptStateStartsFromTheCache)
{
    const uint32_t marker = marker_scene();
    const uint32_t id = run_scene(&net, {door_open(), event(6, 0, 0x5B, 3, {1, 0})});
    const struct {
        const char *what;
        bool garbage; // a state file that does not hold, rather than none
        bool reader;
        bool cached, cached_open;
        size_t runs; // of the first live "open"
    } cases[] = {
        {"no reader", false, false, false, false, 1},
        {"nothing cached", false, true, false, false, 1},
        {"closed in the cache", false, true, true, false, 1},
        {"open in the cache", false, true, true, true, 0},
        {"a state file that does not hold, open in the cache", true, true, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        report(sensor_node, 0x30, 3, binary_report(g_now, !c.cached_open));
        through(marker);
        zwscn_exit_network(&net);
        std::filesystem::remove(state_file(dir.path));
        if (c.garbage)
            std::ofstream(state_file(dir.path)) << "ZSST not a state file";
        time_passes(60);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(bind());
        EXPECT_EQ(lines_with(log, "state file"), c.garbage ? 1u : 0u);
        EXPECT_EQ(zwscn_count_scenes(&net), 2) << "the scenes come whatever the state file holds";
        {
            std::lock_guard<std::mutex> guard(g_cache_lock);
            g_cache_asks.clear();
            g_cache_hooks = hooks;
            g_cached = c.cached ? binary_report(g_now - 30, c.cached_open) : std::vector<uint8_t>{};
        }
        if (c.reader) {
            ASSERT_EQ(zwscn_cache_get_set(&net, cache_reader), 0);
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> guard(g_cache_lock);
                return !g_cache_asks.empty();
            }));
        }
        const size_t before = sets_of(through(marker), run_node);
        EXPECT_EQ(sets_of(net.seen(), run_node), before) << "the cache's state runs nothing";
        if (c.cached) {
            EXPECT_EQ(event_of(id, 0).sutime, g_now - 30) << "it is where the event starts";
        }
        report(sensor_node, 0x30, 3, binary_report(g_now + 1, true));
        EXPECT_EQ(sets_of(through(marker), run_node) - before, c.runs);
        if (c.reader) {
            std::lock_guard<std::mutex> guard(g_cache_lock);
            EXPECT_EQ(g_cache_asks, (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{
                                        {zwscn_ifd(sensor_node, 0, 0x30), {0xFF, 254}}}))
                << "the door once; a key has no state";
        }
    }
}

// A wall clock set back after the binding stamps live reports "before" it:
// once the step is seen, every report is a change again.
TEST_F(scene_state_file_fixture, AClockSetBackAfterTheBindingSwallowsNoChange)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    zwscn_exit_network(&net);
    std::filesystem::remove(state_file(dir.path));
    time_passes(60);
    ASSERT_NO_FATAL_FAILURE(bind());
    const uint64_t bound = g_now;
    clock_to(bound - 3600);
    through(marker);
    report(sensor_node, 0x30, 3, binary_report(g_now, true));
    EXPECT_EQ(sets_of(through(marker), run_node), 1u);
}

// ---------------------------------------------------------------------------
// One sensor, several types
// ---------------------------------------------------------------------------

using scene_typed_fixture = scene_fixture;

// A door contact that also reports its tamper switch, watched by an event
// of any sensor type: each type keeps its own state and last report, so the
// tamper's idle reports and a replay of the cached door report do not make
// the door open again; a restart keeps every type's state.
TEST_F(scene_typed_fixture, AnAnyTypeEventKeepsAStatePerSensorType)
{
    const uint32_t marker = marker_scene();
    run_scene(&net, {door_open()});
    constexpr uint8_t door_type = 10, tamper = 8;
    const uint64_t t = g_now;
    const struct {
        const char *what;
        bool restart;
        uint8_t type;
        bool active;
        uint64_t time;
        size_t runs; // in all
    } steps[] = {
        {"the door opens", false, door_type, true, t + 1, 1},
        {"tamper idle", false, tamper, false, t + 2, 1},
        {"a refresh replays the cached door report", false, door_type, true, t + 1, 1},
        {"tamper idle again", false, tamper, false, t + 3, 1},
        {"the device says the door is still open", false, door_type, true, t + 4, 1},
        {"after a restart, tamper idle", true, tamper, false, t + 5, 1},
        {"after a restart, the door still open", false, door_type, true, t + 6, 1},
        {"the door closes", false, door_type, false, t + 7, 1},
        {"the door opens again", false, door_type, true, t + 8, 2},
        {"the cover is taken off", false, tamper, true, t + 9, 3},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.restart)
            rebind();
        report(sensor_node, 0x30, 3, binary_report(s.time, s.active, s.type));
        EXPECT_EQ(sets_of(through(marker), run_node), s.runs);
    }
}

// ---------------------------------------------------------------------------
// The night the clocks go back
// ---------------------------------------------------------------------------

using scene_autumn_fixture = scene_fixture;

// 02:30 comes twice in Berlin on 2025-10-26; a save of the scene or a
// restart between the two still runs its 02:30 schedule once.
TEST_F(scene_autumn_fixture, ASaveOrARestartBetweenTheTwoSameMinutesRunsTheScheduleOnce)
{
    const uint64_t from = 1761436800; // 2025-10-26 00:00Z = 02:00 CEST
    const uint64_t between = 1761440400; // 01:00Z = 02:00 CET
    const struct {
        const char *what;
        void (*act)(scene_autumn_fixture &, uint32_t);
    } cases[] = {
        {"a save",
         [](scene_autumn_fixture &f, uint32_t id) {
             scene_def def;
             def.id = id;
             def.name = "renamed";
             def.actions.push_back(action(run_node, 0, 0x25, {0xFF}));
             def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30});
             uint32_t saved = 0;
             ASSERT_EQ(save(&f.net, def, &saved), 0);
         }},
        {"a restart", [](scene_autumn_fixture &f, uint32_t) { f.rebind(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zwscn_exit_network(&net);
        std::filesystem::remove(dir.path + "/scenes_" + net_key + ".dat");
        std::filesystem::remove(state_file(dir.path));
        clock_to(from);
        ASSERT_NO_FATAL_FAILURE(bind());
        const uint32_t id = run_scene(&net, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30}});
        const uint32_t marker = marker_scene();
        const size_t before = sets_of(net.seen(), run_node);
        size_t runs = 0;
        while (g_now < from + 2 * 3600) {
            time_passes(60);
            if (g_now / 60 == between / 60) {
                ASSERT_NO_FATAL_FAILURE(c.act(*this, id));
            }
            runs = sets_of(through(marker), run_node) - before;
        }
        EXPECT_EQ(runs, 1u);
    }
}

// ---------------------------------------------------------------------------
// What memory keeps while the card cannot, and where a watch starts
// ---------------------------------------------------------------------------

constexpr uint8_t door_node = 4;      // the front door's contact
constexpr uint8_t siren_node = 5;
constexpr uint8_t hall_node = 6;      // the hall light, switched on by an opening
constexpr uint8_t siren_off_node = 7; // what "Away"'s disarm switches
constexpr uint8_t keypad_node = 8;    // its lock mode arms "Away"
constexpr uint8_t intruder_node = 9;  // a motion sensor's intrusion notification
constexpr uint8_t window_node = 11;   // the living room window's contact
constexpr uint8_t heard_node = 97;    // what the marker sensor's scene switches
constexpr uint8_t mark_sensor = 98;   // a notification no alarm watches

// A home as it is saved in a scene file: the siren (scene 1, named after
// the place, so that a test sees which file is in force), the siren-off
// scene, the marker, the scene that the marker sensor's notification runs,
// and "Away": the keypad locking arms it, an intrusion raises its alarm.
// Saved in this order, a home has the same ids in every file.
struct home_ids {
    uint32_t siren = 0, siren_off = 0, marker = 0, heard = 0, away = 0;
};

home_ids home_save(void *ctx, const std::string &place, bool armed)
{
    home_ids h;
    scene_def siren;
    siren.name = place;
    siren.actions.push_back(action(siren_node, 0, 0x25, {0xFF}));
    EXPECT_EQ(save(ctx, siren, &h.siren), 0);
    h.siren_off = one_action_scene(ctx, siren_off_node);
    scene_def mark;
    mark.name = "mark";
    mark.actions.push_back(action(99, 0, 0x20, {0x11}));
    EXPECT_EQ(save(ctx, mark, &h.marker), 0);
    h.heard = one_action_scene(ctx, heard_node, {intrusion_event(mark_sensor)});
    security_def away = away_scene(h.siren, armed, intrusion_event(intruder_node));
    away.rec.scene_id_at_disarm = h.siren_off;
    away.lists[0].push_back(event(keypad_node, 0, 0x62, 2, {0xFF}));
    EXPECT_EQ(save_security(ctx, away, &h.away), 0);
    return h;
}

// A card without room in `folder`: one step of every write there fails
// with ENOSPC while the object lives.
class full_card {
public:
    full_card(std::string folder, zws_write_step step)
    {
        {
            std::lock_guard<std::mutex> guard(lock());
            state() = {std::move(folder), step};
        }
        zws_write_step_hook_set(hook);
    }
    ~full_card() { zws_write_step_hook_set(nullptr); }
    full_card(const full_card &) = delete;
    full_card &operator=(const full_card &) = delete;

private:
    struct rule {
        std::string folder;
        zws_write_step step = zws_write_step::fsync;
    };
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static rule &state()
    {
        static rule r;
        return r;
    }
    static int hook(zws_write_step step, const char *path)
    {
        std::lock_guard<std::mutex> guard(lock());
        return path && std::strstr(path, state().folder.c_str()) && step == state().step ? ENOSPC : 0;
    }
};

// The host library's cache takes a report of the interface in place of the
// one it held.
void cache_set(void *ctx, const zwscn_hooks_t &hooks, uint32_t ifd, std::vector<uint8_t> record)
{
    {
        std::lock_guard<std::mutex> guard(scene_test::g_cache_lock);
        std::vector<cached_report> &cache = scene_test::g_cache;
        cache.erase(std::remove_if(cache.begin(), cache.end(),
                                   [&](const cached_report &c) { return c.ctx == ctx && c.ifd == ifd; }),
                    cache.end());
    }
    cache_hold(ctx, hooks, ifd, std::move(record));
}

// The arm and alarm state that the scene file in `folder` holds of a
// security scene; {-1, -1} while it holds none.
std::pair<int, int> stored_security(const std::string &folder, uint32_t id)
{
    const std::vector<uint8_t> bytes = file_bytes(folder + "/scenes_" + net_key + ".dat");
    zwscn::store data;
    std::string why;
    if (bytes.empty() || zwscn::store_decode(bytes.data(), bytes.size(), &data, &why) != 0)
        return {-1, -1};
    for (const zwscn::security_scene &ss : data.security_scenes)
        if (ss.id == id)
            return {ss.is_armed, ss.is_alarmed};
    return {-1, -1};
}

struct scene_memory_fixture : scene_fixture {
    std::unique_ptr<temp_dir> home; // the folder of the row under way
    uint8_t seq = 0;                 // of the notifications sent

    void TearDown() override
    {
        zws_write_step_hook_set(nullptr);
        scene_fixture::TearDown();
        cache_forget();
    }

    // Each row has a folder of its own, an hour after the last: what the
    // library keeps of an earlier row's files never meets it.
    void row_start()
    {
        zwscn_exit_network(&net);
        cache_forget();
        home = std::make_unique<temp_dir>();
        time_passes(3600);
    }
    void bind_home()
    {
        const zwscn_init_network_t p = bind_record(&net, home->path);
        zwscn_hooks_t *block = nullptr;
        ASSERT_EQ(zwscn_init_network(&p, &block), 0);
        ASSERT_NE(block, nullptr);
        hooks = *block;
        std::free(block);
    }
    // The other key's home, saved in the row's folder before this network
    // is bound there.
    void there_save(const std::function<void(void *)> &build)
    {
        other_network there(home->path);
        build(&there.net);
    }

    std::string first_scene_name()
    {
        zwscn_scene_t *copy = nullptr;
        if (zwscn_get_scene(&net, 1, &copy) != 0)
            return {};
        const std::string name = copy->name;
        std::free(copy);
        return name;
    }
    // The context id changes to `key`: true once the scenes of its file are
    // in force (scene 1 is named `first`).
    bool context_to(const char *key, const std::string &first)
    {
        char id[25] = {};
        std::snprintf(id, sizeof id, "%s", key);
        hooks.op_notify(&net, 0, 0, id, sizeof id);
        return eventually([&] { return first_scene_name() == first; });
    }

    void intrusion() { report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq)); }
    // Everything the network's stream took before it, and every run that
    // fired, is done once the marker sensor's notification ran its scene: a
    // run that a report fires, which never waits for the card.
    void heard()
    {
        const size_t before = sets_of(net.seen(), heard_node);
        report(mark_sensor, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
        ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), heard_node) > before; }));
    }
    // A contact reports: the host library caches the report before it
    // hands it on.
    void contact_reports(uint8_t node, uint64_t t, bool open)
    {
        cache_set(&net, hooks, zwscn_ifd(node, 0, 0x30), door_report(t, open));
        report(node, 0x30, ZWSCN_REPORT_VALUE, door_report(t, open));
    }
};

// ---------------------------------------------------------------------------
// An answered state on a full card
// ---------------------------------------------------------------------------

struct answered_case {
    const char *what;
    bool full;           // else the card has room
    zws_write_step step; // the step a full card fails
    enum { arm, disarm, alarm } change;
    bool by_context; // the id away and back, else an exit and a new binding
    int armed, alarmed; // when the scenes are back
};

using scene_full_card_fixture = scene_memory_fixture;

// The owner arms or disarms "Away" (answered 0), or an intruder raises its
// alarm, on a card that takes no write; then its scenes leave memory: the
// context id goes away and comes back, or the network ends and is bound
// again in this process. The scenes come back as memory left them, not as
// the stale file holds them, so the next intrusion runs the siren when the
// owner armed, and not when he disarmed. Once the card has room, the next
// minute writes them: a restart after a power cut finds the same.
TEST_F(scene_full_card_fixture, AnAnsweredStateTheFullCardLacksComesBackWithItsScenes)
{
    const answered_case cases[] = {
        {"arm, full at fsync, the id away and back", true, zws_write_step::fsync, answered_case::arm, true, 1, 0},
        {"arm, full at create, exit and bound again", true, zws_write_step::create, answered_case::arm, false, 1, 0},
        {"disarm, full at create, the id away and back", true, zws_write_step::create, answered_case::disarm, true, 0,
         0},
        {"disarm, full at fsync, exit and bound again", true, zws_write_step::fsync, answered_case::disarm, false, 0,
         0},
        {"an intrusion, full at fsync, the id away and back", true, zws_write_step::fsync, answered_case::alarm, true,
         1, 1},
        {"an intrusion, full at create, exit and bound again", true, zws_write_step::create, answered_case::alarm,
         false, 1, 1},
        {"arm, a card with room, the id away and back", false, zws_write_step::fsync, answered_case::arm, true, 1, 0},
    };
    const auto row = [&](const answered_case &c) {
        row_start();
        there_save([](void *ctx) { home_save(ctx, "there", true); });
        ASSERT_NO_FATAL_FAILURE(bind_home());
        const home_ids h = home_save(&net, "here", c.change != answered_case::arm);
        through(h.marker);
        {
            std::optional<full_card> card;
            if (c.full)
                card.emplace(home->path, c.step);
            const size_t sirens = sets_of(net.seen(), siren_node);
            switch (c.change) {
            case answered_case::arm:
                ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, h.away, 1), 0);
                break;
            case answered_case::disarm:
                ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, h.away, 0), 0);
                break;
            case answered_case::alarm:
                intrusion();
                ASSERT_EQ(sets_of(through(h.marker), siren_node), sirens + 1);
                break;
            }
            if (c.by_context) {
                ASSERT_TRUE(context_to(other_key, "there"));
                ASSERT_TRUE(context_to(net_key, "here"));
            } else {
                zwscn_exit_network(&net);
                ASSERT_NO_FATAL_FAILURE(bind_home());
            }
            const zwscn_security_scene_t back = security_of(&net, h.away);
            ASSERT_EQ(static_cast<int>(back.is_armed), c.armed) << "as answered, not as the stale file holds it";
            ASSERT_EQ(static_cast<int>(back.is_alarmed), c.alarmed);
            time_passes(301); // a new intrusion, not the alarm's burst
            const size_t before = sets_of(net.seen(), siren_node);
            intrusion();
            EXPECT_EQ(sets_of(through(h.marker), siren_node) - before, static_cast<size_t>(c.armed));
        }
        // Room on the card again.
        const zwscn_security_scene_t now = security_of(&net, h.away);
        const std::pair<int, int> held{now.is_armed, now.is_alarmed};
        time_passes(60);
        EXPECT_TRUE(eventually([&] { return stored_security(home->path, h.away) == held; }))
            << "the next minute writes what memory holds";
        after_power_cut after(home->path);
        const zwscn_security_scene_t cut = security_of(&after.net, h.away);
        EXPECT_EQ(std::make_pair(static_cast<int>(cut.is_armed), static_cast<int>(cut.is_alarmed)), held);
    };
    for (const answered_case &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// ---------------------------------------------------------------------------
// A change back to the id just left, on a card that hangs
// ---------------------------------------------------------------------------

using scene_hung_card_fixture = scene_memory_fixture;

// The keypad arms "Away" and the card hangs on that write; the context id
// changes to the other home and back. While the card still hangs, the
// scenes of the id come back armed: an intrusion runs the siren, and the
// owner's disarm (its answer may wait for the card) runs the siren-off
// scene and holds, so a second intrusion runs nothing. Control: the change
// to the other home alone, whose "Away" is armed in its file.
TEST_F(scene_hung_card_fixture, AChangeBackToTheIdLeftTakesEffectWhileTheCardHangs)
{
    const struct {
        const char *what;
        bool back;
        const char *first; // scene 1 of the home in force at the end
    } cases[] = {
        {"away and back", true, "here"},
        {"away only", false, "there"},
    };
    const auto row = [&](bool back, const std::string &first) {
        row_start();
        there_save([](void *ctx) { home_save(ctx, "there", true); });
        ASSERT_NO_FATAL_FAILURE(bind_home());
        const home_ids h = home_save(&net, "here", false);
        through(h.marker);
        std::atomic<int> answer{-100};
        std::jthread owner; // joined once the gate below has opened
        write_gate card(std::string("scenes_") + net_key);
        report(keypad_node, 0x62, ZWSCN_REPORT_VALUE, lock_report(g_now + 1, true));
        ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "the arm's write hangs";
        ASSERT_EQ(security_of(&net, h.away).is_armed, 1);
        ASSERT_TRUE(context_to(other_key, "there"));
        if (back) {
            ASSERT_TRUE(context_to(net_key, "here")) << "the change back, while the card hangs";
        }
        const size_t sirens = sets_of(net.seen(), siren_node), offs = sets_of(net.seen(), siren_off_node);
        intrusion();
        ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), siren_node) == sirens + 1; }))
            << "the siren, while the card hangs";
        owner = std::jthread([&] { answer = zwscn_security_scene_set_arm_state(&net, h.away, 0); });
        EXPECT_TRUE(eventually([&] {
            return security_of(&net, h.away).is_armed == 0 && sets_of(net.seen(), siren_off_node) == offs + 1;
        })) << "the disarm, while the card hangs";
        intrusion();
        ASSERT_NO_FATAL_FAILURE(heard());
        EXPECT_EQ(sets_of(net.seen(), siren_node), sirens + 1) << "disarmed: no siren";
        EXPECT_EQ(first_scene_name(), first);
        EXPECT_TRUE(card.stuck());
        card.open();
        owner.join();
        EXPECT_EQ(answer.load(), 0);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c.back, c.first);
    }
}

// ---------------------------------------------------------------------------
// A watch the owner saves
// ---------------------------------------------------------------------------

struct saved_watch_case {
    const char *what;
    bool alarm; // the window joins armed "Away"'s alarm list, else a new scene "window opens: hall light"
    enum { open_taken, open_cached, open_queued, closed_taken } before;
    size_t runs; // of the first "open" after the save
};

using scene_saved_watch_fixture = scene_memory_fixture;

// The owner saves a watch on the window: a new scene "window opens: hall
// light", or the window added to armed "Away"'s alarm list. The watch starts
// from the window's state before the save: the library's own last report of
// it (one still waiting in the stream when the save is made included), else
// what the host library's cache holds; never from nothing. Open before:
// "still open" runs nothing and raises no alarm. Closed before: the opening
// runs. Either way a closing and an opening after it runs once.
TEST_F(scene_saved_watch_fixture, ASavedWatchStartsFromTheStateBeforeTheSave)
{
    const saved_watch_case cases[] = {
        {"a scene, the window's opening taken", false, saved_watch_case::open_taken, 0},
        {"a scene, the window open in the cache alone", false, saved_watch_case::open_cached, 0},
        {"a scene, the window's opening waiting behind a run", false, saved_watch_case::open_queued, 0},
        {"a scene, the window's closing taken", false, saved_watch_case::closed_taken, 1},
        {"an alarm, the window's opening taken", true, saved_watch_case::open_taken, 0},
        {"an alarm, the window open in the cache alone", true, saved_watch_case::open_cached, 0},
        {"an alarm, the window's closing taken", true, saved_watch_case::closed_taken, 1},
    };
    const uint32_t window_ifd = zwscn_ifd(window_node, 0, 0x30);
    const auto row = [&](const saved_watch_case &c) {
        row_start();
        ASSERT_NO_FATAL_FAILURE(bind_home());
        busy_network other;
        if (c.before == saved_watch_case::open_cached)
            cache_set(&net, hooks, window_ifd, door_report(g_now - 600, true));
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        const uint32_t siren = one_action_scene(&net, siren_node);
        const uint32_t marker = marker_scene();
        security_def away = away_scene(siren, true, door_event(door_node));
        uint32_t away_id = 0;
        ASSERT_EQ(save_security(&net, away, &away_id), 0);
        through(marker);
        const uint8_t runs_node = c.alarm ? siren_node : hall_node;
        const size_t before = sets_of(net.seen(), runs_node);

        const auto save_watch = [&] {
            if (!c.alarm) {
                one_action_scene(&net, hall_node, {door_event(window_node)});
                return;
            }
            security_def more = away;
            more.rec.scened = away_id;
            more.rec.is_armed = ZWSCN_ARM_KEEP;
            more.lists[2].push_back(door_event(window_node));
            uint32_t saved = 0;
            EXPECT_EQ(save_security(&net, more, &saved), 0);
        };
        if (c.before == saved_watch_case::open_queued) {
            ASSERT_NO_FATAL_FAILURE(other.hold());
            contact_reports(window_node, g_now, true);
            std::atomic<bool> saved{false};
            std::jthread owner([&] {
                save_watch();
                saved = true;
            });
            // A save may wait for the stream to reach it, behind the run.
            eventually([&] { return saved.load(); }, 2s);
            other.net.hold = false;
        } else {
            if (c.before != saved_watch_case::open_cached)
                contact_reports(window_node, g_now, c.before == saved_watch_case::open_taken);
            through(marker);
            save_watch();
        }
        if (c.before == saved_watch_case::open_cached) {
            EXPECT_TRUE(eventually([&] { return cache_asked(&net, window_ifd); }))
                << "the cache is asked where the saved watch starts";
        }
        time_passes(5);
        contact_reports(window_node, g_now, true);
        const size_t first = sets_of(through(marker), runs_node);
        EXPECT_EQ(first - before, c.runs);
        EXPECT_EQ(static_cast<size_t>(security_of(&net, away_id).is_alarmed), c.alarm ? c.runs : 0u);

        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, away_id, 0), 0);
        contact_reports(window_node, g_now + 1, false);
        contact_reports(window_node, g_now + 2, true);
        EXPECT_EQ(sets_of(through(marker), runs_node) - first, 1u) << "closed and opened again";
    };
    for (const saved_watch_case &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// ---------------------------------------------------------------------------
// Scenes read again while the Scene thread is busy
// ---------------------------------------------------------------------------

using scene_read_busy_fixture = scene_memory_fixture;

// The door and the window were open long before, as the host library's cache
// knows; no state file is kept. The scenes ("door opens: hall light", and
// armed "Away" that watches the door and the window) are read at the
// binding, or read again at the next minute when the scene file could not be
// opened at the binding; the Scene thread is busy with another network's run
// meanwhile, or idle. A "still open" of each that comes once the cache was
// asked runs nothing and raises no alarm; a closing and an opening of the
// door run both.
TEST_F(scene_read_busy_fixture, ScenesReadAgainWhileTheThreadIsBusyStartFromTheCache)
{
    const struct {
        const char *what;
        bool unreadable; // at the binding, read again at the next minute
        bool busy;
    } cases[] = {
        {"read again at a minute, the thread busy", true, true},
        {"read again at a minute, the thread idle", true, false},
        {"read at the binding, the thread busy", false, true},
        {"read at the binding, the thread idle", false, false},
    };
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30), window_ifd = zwscn_ifd(window_node, 0, 0x30);
    const auto row = [&](const auto &c) {
        row_start();
        ASSERT_NO_FATAL_FAILURE(bind_home());
        const uint32_t siren = one_action_scene(&net, siren_node);
        one_action_scene(&net, hall_node, {door_event(door_node)});
        const uint32_t marker = marker_scene();
        security_def away = away_scene(siren, true, door_event(door_node));
        away.lists[2].push_back(door_event(window_node));
        uint32_t away_id = 0;
        ASSERT_EQ(save_security(&net, away, &away_id), 0);
        through(marker);
        zwscn_exit_network(&net);
        std::filesystem::remove(home->path + "/scenes_" + net_key + ".state");
        const uint64_t opened = g_now;
        time_passes(600);

        busy_network other;
        if (c.busy) {
            ASSERT_NO_FATAL_FAILURE(other.hold());
        }
        if (c.unreadable) {
            ASSERT_NO_FATAL_FAILURE(bind_unreadable(&net, home->path, &hooks));
        } else {
            ASSERT_NO_FATAL_FAILURE(bind_home());
        }
        cache_set(&net, hooks, door_ifd, door_report(opened, true));
        cache_set(&net, hooks, window_ifd, door_report(opened, true));
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        if (c.unreadable)
            time_passes(60);
        EXPECT_TRUE(eventually([&] { return cache_asked(&net, door_ifd) && cache_asked(&net, window_ifd); }))
            << "the cache is asked for the scenes read";
        const size_t halls = sets_of(net.seen(), hall_node), sirens = sets_of(net.seen(), siren_node);
        contact_reports(door_node, g_now + 1, true);
        contact_reports(window_node, g_now + 1, true);
        other.net.hold = false;
        ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 3; }));
        const std::vector<call> calls = through(marker);
        EXPECT_EQ(sets_of(calls, hall_node), halls) << "the door was open before: still open";
        EXPECT_EQ(sets_of(calls, siren_node), sirens) << "no false alarm";
        EXPECT_EQ(security_of(&net, away_id).is_alarmed, 0);

        contact_reports(door_node, g_now + 2, false);
        contact_reports(door_node, g_now + 3, true);
        const std::vector<call> again = through(marker);
        EXPECT_EQ(sets_of(again, hall_node) - sets_of(calls, hall_node), 1u) << "closed and opened again";
        EXPECT_EQ(sets_of(again, siren_node) - sets_of(calls, siren_node), 1u) << "an intruder";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// ---------------------------------------------------------------------------
// The readings of an id left
// ---------------------------------------------------------------------------

using scene_readings_fixture = scene_memory_fixture;

// The door reported under the old context id; the new id's file holds "door
// opens: hall light" on the same node id, which names another device there.
// Its event starts from what the host library's cache holds, never from the
// old id's report: closed in the cache, a live opening runs the hall light;
// open in the cache, it is still open and runs nothing.
TEST_F(scene_readings_fixture, ANewIdsEventsStartFromTheCacheNotFromTheOldIdsReports)
{
    const struct {
        const char *what;
        bool open_before; // reported under the old id
        bool cached_open;
        size_t runs; // of a live opening under the new id
    } cases[] = {
        {"open under the old id, closed in the cache", true, false, 1},
        {"closed under the old id, open in the cache", false, true, 0},
        {"closed under the old id, closed in the cache", false, false, 1},
    };
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30);
    const auto row = [&](const auto &c) {
        row_start();
        uint32_t marker = 0;
        there_save([&](void *ctx) {
            one_action_scene(ctx, hall_node, {door_event(door_node)}); // "node 6"
            scene_def mark;
            mark.actions.push_back(action(99, 0, 0x20, {0x11}));
            EXPECT_EQ(save(ctx, mark, &marker), 0);
        });
        ASSERT_NO_FATAL_FAILURE(bind_home());
        scene_def here;
        here.name = "here";
        here.actions.push_back(action(hall_node, 0, 0x25, {0xFF}));
        uint32_t id = 0;
        ASSERT_EQ(save(&net, here, &id), 0);
        ASSERT_EQ(marker_scene(), marker) << "one marker id in both files";
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);

        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, c.open_before));
        through(marker);
        cache_set(&net, hooks, door_ifd, door_report(g_now - 30, c.cached_open));
        time_passes(5);
        ASSERT_TRUE(context_to(other_key, "node 6"));
        const size_t halls = sets_of(through(marker), hall_node);
        time_passes(5);
        contact_reports(door_node, g_now, true);
        EXPECT_EQ(sets_of(through(marker), hall_node) - halls, c.runs);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// The door's scene of this id never heard the door; the host library's
// cache knows it open. A step of the wall clock ends every baseline of the
// scenes in memory; then the id goes away and back, and the scenes come
// back from memory: they start anew, from the cache, which is asked for
// them whatever the step did, so the door's "still open" runs nothing.
TEST_F(scene_readings_fixture, ScenesBackFromMemoryAfterAClockStepStartFromTheCache)
{
    const struct {
        const char *what;
        bool stepped;
    } cases[] = {
        {"the wall clock stepped before the change away", true},
        {"no step", false},
    };
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30);
    const auto row = [&](const auto &c) {
        row_start();
        uint32_t marker = 0;
        there_save([&](void *ctx) {
            one_action_scene(ctx, 25); // "node 25"
            scene_def mark;
            mark.actions.push_back(action(99, 0, 0x20, {0x11}));
            EXPECT_EQ(save(ctx, mark, &marker), 0);
        });
        ASSERT_NO_FATAL_FAILURE(bind_home());
        one_action_scene(&net, hall_node, {door_event(door_node)}); // "node 6"
        ASSERT_EQ(marker_scene(), marker) << "one marker id in both files";
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        if (c.stepped)
            clock_to(g_now + 600);
        through(marker);
        cache_forget();
        cache_set(&net, hooks, door_ifd, door_report(g_now - 30, true));
        ASSERT_TRUE(context_to(other_key, "node 25"));
        ASSERT_TRUE(context_to(net_key, "node 6"));
        EXPECT_TRUE(eventually([&] { return cache_asked(&net, door_ifd); })) << "the cache is asked for them";
        const size_t halls = sets_of(through(marker), hall_node);
        time_passes(5);
        contact_reports(door_node, g_now, true);
        EXPECT_EQ(sets_of(through(marker), hall_node), halls) << "still open";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// The cache answers, and the wall clock goes on for `g_answer_takes`
// seconds before the reader returns (a slow read of a clock that runs).
std::atomic<uint64_t> g_answer_takes{0};
int slow_cache_replayer(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *param, size_t size)
{
    const int answered = cache_replayer(ctx, node_id, ep_id, cls, param, size);
    time_passes(g_answer_takes);
    return answered;
}

// The door opened before the wall clock was set back; the host library's
// cache holds that report, stamped later than the clock now shows. Scenes
// that watch the door then come in, by a change of context id or by a
// binding: the cached opening is where their event starts, not something
// that happened since, so neither it nor the door's next "still open" runs
// the hall light. The Scene thread may look at the clock only after the
// binding (busy with another network's run meanwhile): the set back still
// came before it, and the cache is still asked. The clock may pass the
// opening's stamp again while the cache is read: the answer is still from
// before the set back.
TEST_F(scene_readings_fixture, ACachedStateStampedBeforeASetBackIsAStartNotAChange)
{
    const struct {
        const char *what;
        bool binding; // else a change of context id
        uint64_t set_back;
        bool thread_busy = false; // while the clock is set back and the network bound
        uint64_t ask_takes = 0;   // seconds the clock goes on while the cache answers
    } cases[] = {
        {"a change, the wall clock set back half an hour before it", false, 1800},
        {"a change, set back a minute", false, 60},
        {"a change, set back a minute, the clock past the stamp while the cache answers", false, 60, false, 90},
        {"a change, no set back", false, 0},
        {"a binding, set back half an hour before it", true, 1800},
        {"a binding, set back while the Scene thread is busy", true, 1800, true},
        {"a binding, set back a minute, the clock past the stamp while the cache answers", true, 60, false, 90},
        {"a binding, no set back", true, 0},
    };
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30);
    const auto row = [&](const auto &c) {
        row_start();
        g_answer_takes = c.ask_takes;
        const zwscn_cache_get_fn reader = c.ask_takes != 0 ? slow_cache_replayer : cache_replayer;
        uint32_t marker = 0;
        const auto watched = [&](void *ctx) {
            one_action_scene(ctx, hall_node, {door_event(door_node)}); // "node 6"
            scene_def mark;
            mark.actions.push_back(action(99, 0, 0x20, {0x11}));
            EXPECT_EQ(save(ctx, mark, &marker), 0);
        };
        if (!c.binding)
            there_save(watched);
        ASSERT_NO_FATAL_FAILURE(bind_home());
        size_t halls = 0;
        if (c.binding) {
            watched(&net);
            halls = sets_of(through(marker), hall_node);
            zwscn_exit_network(&net);
        } else {
            one_action_scene(&net, 25); // "node 25"
            ASSERT_EQ(marker_scene(), marker) << "one marker id in both files";
            ASSERT_EQ(zwscn_cache_get_set(&net, reader), 0);
        }
        time_passes(5);
        cache_forget();
        cache_set(&net, hooks, door_ifd, door_report(g_now, true));
        time_passes(5);
        std::optional<busy_network> busy;
        if (c.thread_busy) {
            busy.emplace();
            ASSERT_NO_FATAL_FAILURE(busy->hold());
        }
        clock_to(g_now - c.set_back);
        if (c.binding) {
            ASSERT_NO_FATAL_FAILURE(bind_home());
            if (busy) {
                // The thread looks at the clock before it takes the marker's run.
                busy->net.hold = false;
                through(marker);
            }
            ASSERT_EQ(zwscn_cache_get_set(&net, reader), 0);
        } else {
            halls = sets_of(through(marker), hall_node);
            ASSERT_TRUE(context_to(other_key, "node 6"));
        }
        EXPECT_TRUE(eventually([&] { return cache_asked(&net, door_ifd); }));
        EXPECT_EQ(sets_of(through(marker), hall_node), halls) << "the cached opening";
        time_passes(5);
        contact_reports(door_node, g_now, true);
        EXPECT_EQ(sets_of(through(marker), hall_node), halls) << "still open";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row(c);
    }
}

// The door's scene kept it open when the network stopped; the wall clock
// is then set back half an hour, the door closes, and the network is bound
// again: the kept opening, stamped later than the clock shows, says nothing
// of whether the cache's closing came before it, and the cache knows the
// device. The door's next opening runs the hall light. Without a set back
// the newer stamp wins: a cache older than the kept state does not undo it.
TEST_F(scene_readings_fixture, AKeptStateStampedBeforeASetBackDoesNotHideTheCachesAnswer)
{
    const struct {
        const char *what;
        uint64_t set_back;
        int64_t closed; // the cached closing, seconds from the clock after the set back
        size_t runs;
    } cases[] = {
        {"set back half an hour, closed since", 1800, 5, 1},
        {"no set back, closed since", 0, 5, 1},
        {"no set back, a cached closing older than the kept opening", 0, -30, 0},
    };
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        row_start();
        ASSERT_NO_FATAL_FAILURE(bind_home());
        one_action_scene(&net, hall_node, {door_event(door_node)}); // "node 6"
        scene_def mark;
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        uint32_t marker = 0;
        ASSERT_EQ(save(&net, mark, &marker), 0);
        const size_t before = sets_of(through(marker), hall_node);
        time_passes(5);
        contact_reports(door_node, g_now, true);
        const size_t halls = sets_of(through(marker), hall_node);
        ASSERT_EQ(halls - before, 1u) << "the opening";
        zwscn_exit_network(&net);
        time_passes(5);
        clock_to(g_now - c.set_back);
        cache_forget();
        cache_set(&net, hooks, door_ifd, door_report(static_cast<uint64_t>(static_cast<int64_t>(g_now) + c.closed), false));
        time_passes(10);
        ASSERT_NO_FATAL_FAILURE(bind_home());
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        EXPECT_TRUE(eventually([&] { return cache_asked(&net, door_ifd); }));
        time_passes(5);
        contact_reports(door_node, g_now, true);
        EXPECT_EQ(sets_of(through(marker), hall_node) - halls, c.runs);
    }
}

// The card takes the scene file but refuses the state file beside it (its
// fsync fails) when the door closes, and still at the exit; the network is
// bound again in the same process: the door's events stand where memory
// left them (closed), not where the stale state file says (open), so its
// opening runs the hall light and raises the armed alarm.
std::atomic<bool> g_states_refused{false};

int states_refuse(zws_write_step step, const char *path)
{
    const std::string p = path ? path : "";
    const bool state = p.find(".state") != std::string::npos;
    return g_states_refused && state && step == zws_write_step::fsync ? ENOSPC : 0;
}

struct scene_states_refused_fixture : scene_fixture {
    void TearDown() override
    {
        zws_write_step_hook_set(nullptr);
        g_states_refused = false;
        scene_fixture::TearDown();
    }
};

TEST_F(scene_states_refused_fixture, EventStatesTheStateFileRefusedComeBackWithTheirScenes)
{
    const struct {
        const char *what;
        bool refused;
    } cases[] = {
        {"the state file refused at the closing and at the exit", true},
        {"the state file takes them", false},
    };
    zws_write_step_hook_set(states_refuse);
    const uint32_t marker = marker_scene();
    const uint32_t siren = one_action_scene(&net, siren_node);
    one_action_scene(&net, hall_node, {door_event(door_node)});
    security_def away = away_scene(siren, true, door_event(door_node));
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(600);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
        through(marker);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, away_id, 0), 0);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state_file(dir.path)); }));
        const size_t refusals = lines_with(log, "Failed to store the scenes' event states");
        g_states_refused = c.refused;
        time_passes(60);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
        through(marker);
        if (c.refused) {
            ASSERT_TRUE(eventually([&] { return lines_with(log, "Failed to store the scenes' event states") > refusals; }));
        }
        rebind();
        g_states_refused = false;
        const std::vector<call> before = net.seen();
        time_passes(60);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
        const std::vector<call> after = through(marker);
        EXPECT_EQ(sets_of(after, hall_node) - sets_of(before, hall_node), 1u) << "the door opened";
        EXPECT_EQ(sets_of(after, siren_node) - sets_of(before, siren_node), 1u) << "an intruder";
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, away_id, 0), 0);
    }
}

} // namespace
