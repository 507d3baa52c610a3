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
#include <fstream>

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

} // namespace
