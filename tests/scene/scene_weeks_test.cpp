// The scene library over weeks of running, on its own clocks: a wall clock
// stepped either way, a thread late behind slow devices, zones that change
// and hours that daylight-saving time skips or repeats, restarts, alarms
// that keep ringing, key presses in one second, files it cannot read, and
// ids at the edge of what clients can name.
#include "tests/scene/scene_support.h"

#include "scene/zwscn_store.h"
#include "util/zws_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace {

using namespace scene_test;

// A key press (Central Scene): key, attribute, sequence number.
std::vector<uint8_t> key_report(uint64_t time, uint8_t key, uint8_t seq)
{
    std::vector<uint8_t> r = value_report(time, key);
    r[9] = 0;
    r[10] = seq;
    return r;
}

// A keypad's key (Central Scene) pressed once.
event_rec key_event(uint8_t node_id, uint8_t key) { return event(node_id, 0, 0x5B, 3, {key, 0}); }

security_def armed_scene(uint8_t alarm_node, uint32_t siren, uint32_t at_disarm = 0)
{
    security_def def;
    std::snprintf(def.rec.name, sizeof def.rec.name, "Away");
    def.rec.active = 1;
    def.rec.is_armed = 1;
    def.rec.is_notification_on = 1;
    def.rec.scene_id_at_alarm = siren;
    def.rec.scene_id_at_disarm = at_disarm;
    def.lists[2].push_back(intrusion_event(alarm_node));
    return def;
}

std::string scene_file(const temp_dir &dir) { return dir.path + "/scenes_" + net_key + ".dat"; }

ino_t inode_of(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Storage that fails: the given step of every durable write fails with the
// given errno while the object lives.
std::atomic<int> g_failing_step{-1};
std::atomic<int> g_failing_errno{0};

int failing_storage(zws_write_step step, const char *)
{
    return static_cast<int>(step) == g_failing_step.load() ? g_failing_errno.load() : 0;
}

struct storage_fault {
    storage_fault(zws_write_step step, int error)
    {
        g_failing_step = static_cast<int>(step);
        g_failing_errno = error;
        zws_write_step_hook_set(failing_storage);
    }
    ~storage_fault()
    {
        zws_write_step_hook_set(nullptr);
        g_failing_step = -1;
    }
    storage_fault(const storage_fault &) = delete;
    storage_fault &operator=(const storage_fault &) = delete;
};

// A file this thread may not read: as root, the file belongs to another user
// with mode 0600 and the thread gives up its right to override that (the
// library's own thread keeps it, so nothing but this thread's calls is
// refused); otherwise mode 0 does.
bool dac_override(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0)
        return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        __user_cap_data_struct &word = caps[cap / 32];
        const uint32_t bit = 1u << (cap % 32);
        word.effective = on ? word.effective | (word.permitted & bit) : word.effective & ~bit;
    }
    return ::syscall(SYS_capset, &header, caps) == 0;
}

void unreadable_make(const std::string &path, bool on)
{
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(path.c_str(), on ? 0 : 0644), 0);
        return;
    }
    if (on) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_TRUE(dac_override(false));
    } else {
        ASSERT_TRUE(dac_override(true));
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
}

// No descriptor left: the limit set to the lowest free one.
void descriptors_exhaust(const std::string &, bool on)
{
    static rlimit saved{};
    if (on)
        descriptors_none(&saved);
    else
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---------------------------------------------------------------------------
// A stepped wall clock
// ---------------------------------------------------------------------------

struct scene_step_fixture : scene_fixture, ::testing::WithParamInterface<int64_t> {};

// Whatever the step, a door that opens twice runs its scene twice, each key
// press runs its scene, and an armed security scene raises its alarm; the
// step is logged once.
TEST_P(scene_step_fixture, AClockStepChangesNoDecisionAndIsLoggedOnce)
{
    const uint32_t door = one_action_scene(&net, 2, {door_event(4)});
    const uint32_t keys = one_action_scene(&net, 3, {event(6, 0, 0x5B, 3, {1, 0})});
    const uint32_t siren = one_action_scene(&net, 5);
    security_def away = armed_scene(9, siren);
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    const uint32_t marker = marker_scene();
    (void)door;
    (void)keys;

    const uint64_t before = g_now;
    report(4, 0x30, 3, door_report(before, false));
    report(6, 0x5B, 3, key_report(before, 1, 1));
    ASSERT_EQ(sets_of(through(marker), 3), 1u);

    clock_to(before + static_cast<uint64_t>(GetParam()));
    through(marker);
    EXPECT_EQ(lines_with(log, "Wall clock stepped by"), 1u);

    const uint64_t t = g_now;
    report(4, 0x30, 3, door_report(t, true));
    report(4, 0x30, 3, door_report(t + 1, false));
    report(4, 0x30, 3, door_report(t + 2, true));
    for (uint8_t k = 0; k < 5; k++)
        report(6, 0x5B, 3, key_report(t + k, 1, static_cast<uint8_t>(2 + k)));
    report(9, 0x71, 5, intrusion_report(t, 1));
    const std::vector<call> calls = through(marker);
    EXPECT_EQ(sets_of(calls, 2), 2u) << "the door opened twice";
    EXPECT_EQ(sets_of(calls, 3), 6u) << "one press before the step, five after";
    EXPECT_EQ(sets_of(calls, 5), 1u) << "the siren";
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1);
    EXPECT_EQ(lines_with(log, "Wall clock stepped by"), 1u) << "one step, one line";
}

INSTANTIATE_TEST_SUITE_P(BackAnHourBackTenMinutesForwardAnHour, scene_step_fixture,
                         ::testing::Values(-3600, -600, 3600));

// ---------------------------------------------------------------------------
// A status update of many actions, and the queue
// ---------------------------------------------------------------------------

using scene_update_fixture = scene_fixture;

// 300 actions over 150 switches: each switch is asked once, and its cached
// and live answers flood the queue; a door that opens meanwhile still runs
// its scene, and a scene run asked for meanwhile is taken.
TEST_F(scene_update_fixture, AStatusUpdateAsksEachInterfaceOnceAndEventsKeepTheirRoom)
{
    uint32_t door = 0;
    std::atomic<int> gets{0};
    std::atomic<int> run_result{1};
    net.on_call = [&](const call &c) {
        if (c.what != 'g')
            return;
        // The host library answers from its cache, then the device answers.
        report(c.node_id, c.cls, 3, value_report(g_now - 100, 0x00), c.ep_id);
        report(c.node_id, c.cls, 3, value_report(g_now, 0xFF), c.ep_id);
        if (++gets == 140) {
            report(4, 0x30, 3, door_report(g_now, true));
            run_result = zwscn_execute_scene(&net, door);
        }
    };
    for (int s = 0; s < 10; s++) {
        scene_def def;
        for (int a = 0; a < 30; a++)
            def.actions.push_back(action(static_cast<uint8_t>(100 + (s * 30 + a) % 150), 0, 0x25, {0xFF}));
        uint32_t id = 0;
        ASSERT_EQ(save(&net, def, &id), 0);
    }
    door = one_action_scene(&net, 2, {door_event(4)});
    const uint32_t marker = marker_scene();
    report(4, 0x30, 3, door_report(g_now, false));
    through(marker);

    ASSERT_EQ(zwscn_status_update_all_scenes(&net), 0);
    through(marker);
    // The door and the run came after the marker, during the update.
    const std::vector<call> calls = through(marker);
    std::map<uint32_t, int> asked;
    for (const call &c : calls)
        if (c.what == 'g')
            asked[zwscn_ifd(c.node_id, c.ep_id, c.cls)]++;
    EXPECT_EQ(asked.size(), 152u) << "150 switches, the door scene's and the marker's";
    for (const auto &a : asked)
        EXPECT_EQ(a.second, 1) << std::hex << a.first;
    EXPECT_EQ(run_result.load(), 0) << "a run is not refused as busy";
    EXPECT_EQ(lines_with(log, "Scene queue full: work dropped"), 1u) << "the update did overflow the queue";
    EXPECT_EQ(sets_of(calls, 2), 2u) << "the door's scene ran, and the run asked for";
}

// ---------------------------------------------------------------------------
// Saves of security scenes
// ---------------------------------------------------------------------------

using scene_save_fixture = scene_fixture;

// A save that names no arm state keeps the held one; one that names another
// changes it as a request does: recorded, logged, its scene run.
TEST_F(scene_save_fixture, ASaveKeepsTheArmStateUnlessItNamesAnother)
{
    const uint32_t at_arm = one_action_scene(&net, 2);
    const uint32_t at_disarm = one_action_scene(&net, 3);
    const uint32_t marker = marker_scene();
    security_def away = armed_scene(9, 0, at_disarm);
    away.rec.scene_id_at_arm = at_arm;
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    ASSERT_EQ(security_of(&net, id).is_armed, 1);
    away.rec.scened = id;
    struct step {
        const char *what;
        uint8_t is_armed;
        uint8_t armed_after;
        size_t arm_runs, disarm_runs; // in all
        const char *line;             // logged by this save
    };
    const step steps[] = {
        {"a new name, no arm state", ZWSCN_ARM_KEEP, 1, 0, 0, nullptr},
        {"armed again: no change", 1, 1, 0, 0, nullptr},
        {"disarmed", 0, 0, 0, 1, "disarmed by a save"},
        {"a new e-mail address, no arm state", ZWSCN_ARM_KEEP, 0, 0, 1, nullptr},
        {"armed", 1, 1, 1, 1, "armed by a save"},
    };
    uint64_t time = g_now;
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        log.clear();
        clock_to(++time);
        away.rec.is_armed = s.is_armed;
        std::snprintf(away.rec.notification_email, sizeof away.rec.notification_email, "%s", s.what);
        uint32_t saved = 0;
        ASSERT_EQ(save_security(&net, away, &saved), 0);
        EXPECT_EQ(saved, id);
        const std::vector<call> calls = through(marker);
        const zwscn_security_scene_t now = security_of(&net, id);
        EXPECT_EQ(now.is_armed, s.armed_after);
        EXPECT_EQ(sets_of(calls, 2), s.arm_runs);
        EXPECT_EQ(sets_of(calls, 3), s.disarm_runs);
        if (s.line) {
            EXPECT_EQ(lines_with(log, s.line), 1u);
            const zwscn_state_t &st = s.armed_after ? now.lt_arm : now.lt_disarm;
            EXPECT_EQ(st.type, ZWSCN_STATE_BY_CALL);
            EXPECT_EQ(st.time, time);
        } else {
            EXPECT_EQ(lines_with(log, "by a save"), 0u);
        }
    }
    uint32_t counter = 0, scened = 0;
    ASSERT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_DISARM, &counter, &scened), 0);
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(scened, id);
}

// ---------------------------------------------------------------------------
// A thread late behind slow devices, and the minutes
// ---------------------------------------------------------------------------

using scene_late_fixture = scene_fixture;

// Two scenes of 25 actions at 07:00 whose sends wait 5 s each keep the
// thread for over four minutes: the 07:02 scene still runs, after them.
TEST_F(scene_late_fixture, MinutesALateThreadMissedAreRunAfterwards)
{
    // Each send to one of the 25 nodes waits 5 s.
    net.on_call = [](const call &c) {
        if (c.node_id >= 20 && c.node_id < 45)
            time_passes(5);
    };
    scene_def slow;
    for (int a = 0; a < 25; a++)
        slow.actions.push_back(action(static_cast<uint8_t>(20 + a), 0, 0x25, {0xFF}));
    slow.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0});
    uint32_t first = 0, second = 0;
    ASSERT_EQ(save(&net, slow, &first), 0);
    ASSERT_EQ(save(&net, slow, &second), 0);
    one_action_scene(&net, 3, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 2}});
    const uint32_t marker = marker_scene();
    clock_to(monday_utc(5, 59, 50)); // 06:59:50 in Berlin
    through(marker);
    log.clear();
    time_passes(15);
    ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), 3) == 1; })) << "the 07:02 scene ran";
    const std::vector<call> calls = through(marker);
    EXPECT_EQ(sets_of(calls, 20), 2u);
    EXPECT_EQ(sets_of(calls, 3), 1u);
    EXPECT_EQ(calls.back().node_id, 3) << "after the scenes that were due before it";
    EXPECT_GE(g_now.load(), monday_utc(6, 4, 0));
    EXPECT_EQ(lines_with(log, "Wall clock stepped by"), 0u) << "a late thread is no step of the clock";

    // Late by more than an hour: only the last hour is made up for.
    one_action_scene(&net, 4, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 8, 0}});  // 08:00
    one_action_scene(&net, 5, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 9, 10}}); // 09:10
    net.hold = true;
    ASSERT_EQ(zwscn_execute_scene(&net, marker), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    time_passes(monday_utc(8, 30, 0) - g_now); // 09:30 in Berlin
    net.hold = false;
    const std::vector<call> after = through(marker);
    EXPECT_EQ(sets_of(after, 4), 0u) << "08:00 is more than an hour ago";
    EXPECT_EQ(sets_of(after, 5), 1u);

}

// Six scenes of 20 actions at 07:00 to 07:05 whose sends wait 5 s each keep
// the thread for ten minutes. A door that opens and an intruder at 07:00:10
// run their scenes as soon as the 07:00 run ends, before the minutes that
// came due after them; the six still run in their order.
TEST_F(scene_late_fixture, ReportsWaitOnlyForTheRunUnderWay)
{
    std::atomic<bool> reported{false};
    net.on_call = [&](const call &c) {
        if (c.node_id < 20 || c.node_id >= 26)
            return;
        time_passes(5);
        if (!reported && g_now >= monday_utc(6, 0, 10)) {
            reported = true;
            report(4, 0x30, 3, door_report(g_now, true));
            report(9, 0x71, 5, intrusion_report(g_now, 1));
        }
    };
    const uint32_t door = one_action_scene(&net, 2, {door_event(4)});
    const uint32_t siren = one_action_scene(&net, 5);
    security_def away = armed_scene(9, siren);
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    for (uint8_t s = 0; s < 6; s++) {
        scene_def morning;
        for (uint8_t a = 0; a < 20; a++)
            morning.actions.push_back(action(static_cast<uint8_t>(20 + s), a, 0x25, {0xFF}));
        morning.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, s});
        uint32_t id = 0;
        ASSERT_EQ(save(&net, morning, &id), 0);
    }
    const uint32_t marker = marker_scene();
    report(4, 0x30, 3, door_report(g_now, false));
    clock_to(monday_utc(5, 59, 50)); // 06:59:50 in Berlin
    through(marker);

    time_passes(15);
    ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), 25) == 20; }, 60s)) << "the 07:05 scene ran";
    const std::vector<call> calls = through(marker);
    ASSERT_TRUE(reported.load());
    const auto first = [&](uint8_t node) {
        return std::find_if(calls.begin(), calls.end(), [&](const call &c) { return c.node_id == node; }) -
               calls.begin();
    };
    const auto last = [&](uint8_t node) {
        return calls.rend() -
               std::find_if(calls.rbegin(), calls.rend(), [&](const call &c) { return c.node_id == node; }) - 1;
    };
    EXPECT_EQ(sets_of(calls, 2), 1u);
    EXPECT_EQ(sets_of(calls, 5), 1u);
    for (uint8_t node : {2, 5}) {
        SCOPED_TRACE(node == 2 ? "the door's scene" : "the siren");
        EXPECT_GT(first(node), last(20)) << "after the run under way";
        EXPECT_LT(first(node), first(21)) << "before the 07:01 run";
    }
    for (uint8_t node = 21; node < 26; node++)
        EXPECT_GT(first(node), last(static_cast<uint8_t>(node - 1))) << "the morning scenes in their order";
    EXPECT_EQ(scene_of(door).letrigger, ZWSCN_TRIGGER_EVENT);
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1);
}

// ---------------------------------------------------------------------------
// Zones
// ---------------------------------------------------------------------------

using scene_zone_fixture = scene_fixture;

// The zone follows /etc/timezone as it changes; the schedule runs at local
// time in the new zone, and the zone answered is the new one.
TEST_F(scene_zone_fixture, AChangeOfTheSystemsZoneIsTakenAtTheNextMinute)
{
    temp_dir sys;
    const std::string tz = sys.path + "/timezone";
    std::ofstream(tz) << "Europe/Berlin\n";
    ASSERT_EQ(zwscn_time_zone_follow(&net, tz.c_str(), (sys.path + "/localtime").c_str()), 0);
    one_action_scene(&net, 3, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0}});
    const uint32_t marker = marker_scene();
    clock_to(monday_utc(6, 0, 5)); // 07:00 in Berlin
    EXPECT_EQ(sets_of(through(marker), 3), 1u);

    std::ofstream(tz, std::ios::trunc) << "America/New_York\n";
    clock_to(monday_utc(7, 0, 5)); // 08:00 in Berlin, 02:00 in New York
    EXPECT_EQ(sets_of(through(marker), 3), 1u);
    EXPECT_EQ(lines_with(log, "Time zone changed from Europe/Berlin to America/New_York"), 1u);
    char *zone = nullptr;
    ASSERT_EQ(zwscn_get_network_timezone(&net, &zone), 0);
    EXPECT_STREQ(zone, "America/New_York");
    std::free(zone);
    clock_to(monday_utc(12, 0, 5)); // 07:00 in New York
    EXPECT_EQ(sets_of(through(marker), 3), 2u);
}

// Without /etc/timezone the zone is that of /etc/localtime: the one it
// links to, or the rule of its own bytes.
TEST_F(scene_zone_fixture, WithoutTimezoneTheZoneComesFromLocaltime)
{
    one_action_scene(&net, 3, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0}});
    const uint32_t marker = marker_scene();
    const struct {
        const char *what;
        bool link;
        const char *zone;
    } cases[] = {
        {"a link into the zone database", true, "Asia/Tokyo"},
        {"a copy of a zone file", false, "JST-9"},
    };
    uint64_t day = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir sys;
        const std::string localtime = sys.path + "/localtime";
        if (c.link)
            std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", localtime);
        else
            std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", localtime);
        char name[256] = {};
        ASSERT_EQ(zwscn_system_time_zone((sys.path + "/timezone").c_str(), localtime.c_str(), name, sizeof name), 0);
        EXPECT_STREQ(name, c.zone);
        ASSERT_EQ(zwscn_time_zone_follow(&net, (sys.path + "/timezone").c_str(), localtime.c_str()), 0);
        const size_t runs = sets_of(through(marker), 3);
        day += 86400;
        clock_to(monday_utc(21, 59, 0) + day); // 06:59 in Tokyo
        through(marker);
        clock_to(monday_utc(22, 0, 5) + day); // 07:00 in Tokyo
        EXPECT_EQ(sets_of(through(marker), 3), runs + 1);
        char *zone = nullptr;
        ASSERT_EQ(zwscn_get_network_timezone(&net, &zone), 0);
        EXPECT_STREQ(zone, c.zone);
        std::free(zone);
    }
    char name[256] = {};
    EXPECT_EQ(zwscn_system_time_zone("/nonexistent/timezone", "/nonexistent/localtime", name, sizeof name),
              ZWSCN_ERR_NOT_FOUND);
}

// A schedule in the hour that the change to summer time skips runs once, at
// the first minute after the gap; one in the hour that the change back
// repeats runs once, the first time. The clock walks minute by minute.
TEST_F(scene_zone_fixture, SkippedAndRepeatedHoursRunTheirSchedulesOnce)
{
    const struct {
        const char *zone;
        uint64_t from; // UTC, an hour before the change
        uint64_t ran;  // UTC minute of the one run
    } cases[] = {
        {"America/New_York", 1741503600 - 3600, 1741503600}, // 2025-03-09 07:00Z = 03:00 EDT
        {"Europe/Berlin", 1743296400 - 3600, 1743296400},    // 2025-03-30 01:00Z = 03:00 CEST
        {"America/New_York", 1762061400 - 3600, 1762061400}, // 2025-11-02 05:30Z = 01:30 EDT
        {"Europe/Berlin", 1761438600 - 3600, 1761438600},    // 2025-10-26 00:30Z = 02:30 CEST
    };
    const zwscn_schedule_t times[] = {
        {ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30}, // Sundays 02:30
        {ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30},
        {ZWSCN_SCHEDULE_WEEKLY, 0x40, 1, 30}, // Sundays 01:30
        {ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(std::string(cases[i].zone) + " " + std::to_string(cases[i].ran));
        zwscn_exit_network(&net);
        std::filesystem::remove(scene_file(dir));
        clock_to(cases[i].from);
        ASSERT_NO_FATAL_FAILURE(bind(cases[i].zone));
        const auto node = static_cast<uint8_t>(30 + i);
        const uint32_t id = one_action_scene(&net, node, {}, {times[i]});
        const uint32_t marker = marker_scene();
        size_t runs = 0;
        uint64_t ran_at = 0;
        for (int minute = 0; minute < 3 * 60; minute++) {
            time_passes(60);
            const size_t now = sets_of(through(marker), node);
            if (now != runs && ran_at == 0)
                ran_at = g_now;
            runs = now;
        }
        EXPECT_EQ(runs, 1u);
        EXPECT_EQ(ran_at / 60, cases[i].ran / 60);
        EXPECT_EQ(scene_of(id).letrigger, ZWSCN_TRIGGER_SCHEDULE);
    }
}

// ---------------------------------------------------------------------------
// Restarts, alarms, key presses
// ---------------------------------------------------------------------------

using scene_restart_fixture = scene_fixture;

// A "too warm" scene runs when it gets warm; after a restart, or a save that
// only renames it, the same 26 degrees run nothing; a change does.
TEST_F(scene_restart_fixture, AStateThatDidNotChangeRunsNothingAfterARestart)
{
    scene_def def;
    def.name = "Too warm";
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    def.events.push_back(sensor_event(4, 1, 250, 1000));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    uint64_t t = g_now;
    report(4, 0x31, ZWSCN_REPORT_SENSOR, sensor_report(++t, 1, 260));
    ASSERT_EQ(sets_of(through(marker), 2), 1u);
    struct step {
        const char *what;
        void (*before)(scene_restart_fixture &, scene_def &, uint32_t);
        int16_t tenths;
        size_t runs; // in all
    };
    const step steps[] = {
        {"a restart, still 26", [](scene_restart_fixture &f, scene_def &, uint32_t) { f.rebind(); }, 260, 1},
        {"renamed, still 26",
         [](scene_restart_fixture &f, scene_def &d, uint32_t scened) {
             d.name = "Warm";
             d.id = scened;
             uint32_t saved = 0;
             ASSERT_EQ(save(&f.net, d, &saved), 0);
         },
         265, 1},
        {"cooler", nullptr, 200, 1},
        {"warm again", nullptr, 260, 2},
        {"a restart while warm", [](scene_restart_fixture &f, scene_def &, uint32_t) { f.rebind(); }, 270, 2},
        {"cooler after the restart", nullptr, 200, 2},
        {"warm after the restart", nullptr, 260, 3},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.before)
            s.before(*this, def, id);
        report(4, 0x31, ZWSCN_REPORT_SENSOR, sensor_report(++t, 1, s.tenths));
        EXPECT_EQ(sets_of(through(marker), 2), s.runs);
    }
}

using scene_alarm_fixture = scene_fixture;

// An intruder that keeps the sensor notifying: the first notification
// raises the alarm, runs the siren and writes the file; the next 19 run
// nothing and write nothing, and only their last time is kept, written
// after a while.
TEST_F(scene_alarm_fixture, NotificationsWhileAlarmedWriteOnceAndRunOnce)
{
    const uint32_t siren = one_action_scene(&net, 5);
    const uint32_t marker = marker_scene();
    security_def away = armed_scene(9, siren);
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    const std::string file = scene_file(dir);
    const ino_t saved = inode_of(file);
    const uint64_t t = g_now;
    report(9, 0x71, 5, intrusion_report(t, 1));
    ASSERT_EQ(sets_of(through(marker), 5), 1u);
    const ino_t raised = inode_of(file);
    EXPECT_NE(raised, saved) << "the raised alarm is stored";
    for (uint8_t k = 2; k <= 20; k++)
        report(9, 0x71, 5, intrusion_report(t + k / 4, k));
    EXPECT_EQ(sets_of(through(marker), 5), 1u) << "one run of the siren";
    EXPECT_EQ(inode_of(file), raised) << "one write";
    EXPECT_EQ(security_of(&net, id).lt_alarm_on.time, t + 5) << "the last raise, in memory";
    uint32_t counter = 0, scened = 0;
    ASSERT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ALARM_ON, &counter, &scened), 0);
    EXPECT_EQ(counter, 1u);

    time_passes(3600);
    report(9, 0x71, 5, intrusion_report(g_now, 21));
    EXPECT_EQ(sets_of(through(marker), 5), 2u) << "an hour of quiet: a new intrusion";
    EXPECT_NE(inode_of(file), raised) << "the last raise reaches the file after a while";
    rebind();
    EXPECT_EQ(security_of(&net, id).lt_alarm_on.time, g_now.load());
}

// Whether a disarm came by a request, a save or the keypad, it clears the
// alarm (recorded as an alarm-off, stored): re-armed half a day later, the
// next intrusion runs the siren.
TEST_F(scene_alarm_fixture, AnyDisarmClearsTheAlarmSoTheNextIntrusionRunsTheSiren)
{
    const uint32_t marker = marker_scene();
    struct source {
        const char *how;
        uint32_t off_type; // the alarm-off's record
        void (*set)(scene_alarm_fixture &, security_def &, uint32_t, uint8_t keypad, uint8_t armed);
    };
    const source sources[] = {
        {"a request", ZWSCN_STATE_BY_CALL,
         [](scene_alarm_fixture &f, security_def &, uint32_t id, uint8_t, uint8_t armed) {
             ASSERT_EQ(zwscn_security_scene_set_arm_state(&f.net, id, armed), 0);
         }},
        {"a save", ZWSCN_STATE_BY_CALL,
         [](scene_alarm_fixture &f, security_def &def, uint32_t id, uint8_t, uint8_t armed) {
             def.rec.scened = id;
             def.rec.is_armed = armed;
             uint32_t saved = 0;
             ASSERT_EQ(save_security(&f.net, def, &saved), 0);
         }},
        {"the keypad", ZWSCN_STATE_BY_EVENT,
         [](scene_alarm_fixture &f, security_def &, uint32_t, uint8_t keypad, uint8_t armed) {
             static uint8_t seq = 0;
             f.report(keypad, 0x5B, 3, key_report(g_now, armed ? 1 : 2, ++seq));
         }},
    };
    uint8_t node = 40;
    for (const source &s : sources) {
        SCOPED_TRACE(s.how);
        const auto siren_node = node++, intruder = node++, keypad = node++;
        const uint32_t siren = one_action_scene(&net, siren_node);
        security_def away = armed_scene(intruder, siren);
        away.lists[0].push_back(key_event(keypad, 1));
        away.lists[1].push_back(key_event(keypad, 2));
        uint32_t id = 0;
        ASSERT_EQ(save_security(&net, away, &id), 0);
        report(intruder, 0x71, 5, intrusion_report(g_now, 1));
        ASSERT_EQ(sets_of(through(marker), siren_node), 1u);
        ASSERT_EQ(security_of(&net, id).is_alarmed, 1);

        time_passes(3600);
        uint32_t offs = 0, scened = 0;
        ASSERT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ALARM_OFF, &offs, &scened), 0);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(s.set(*this, away, id, keypad, 0));
        through(marker);
        zwscn_security_scene_t now = security_of(&net, id);
        EXPECT_EQ(now.is_armed, 0);
        EXPECT_EQ(now.is_alarmed, 0) << "the disarm clears the alarm";
        EXPECT_EQ(now.lt_alarm_off.type, s.off_type);
        EXPECT_EQ(now.lt_alarm_off.time, g_now.load());
        EXPECT_EQ(lines_with(log, "alarm cleared by"), 1u);
        uint32_t counter = 0;
        ASSERT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ALARM_OFF, &counter, &scened), 0);
        EXPECT_EQ(counter, offs + 1);
        EXPECT_EQ(scened, id);

        rebind();
        EXPECT_EQ(security_of(&net, id).is_alarmed, 0) << "the clear is stored";
        time_passes(12 * 3600);
        ASSERT_NO_FATAL_FAILURE(s.set(*this, away, id, keypad, 1));
        through(marker);
        ASSERT_EQ(security_of(&net, id).is_armed, 1);
        report(intruder, 0x71, 5, intrusion_report(g_now, 2));
        EXPECT_EQ(sets_of(through(marker), siren_node), 2u) << "the siren, for the new intrusion";
        now = security_of(&net, id);
        EXPECT_EQ(now.is_alarmed, 1);
        EXPECT_EQ(now.lt_alarm_on.time, g_now.load());
    }
}

// An alarm nobody cleared: notifications of one burst run the siren once,
// and a notification after a quiet time is a new intrusion that runs it
// again and counts, even hours later.
TEST_F(scene_alarm_fixture, AnUnclearedAlarmDoesNotSilenceALaterIntrusion)
{
    const uint32_t siren = one_action_scene(&net, 5);
    const uint32_t marker = marker_scene();
    security_def away = armed_scene(9, siren);
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    const struct {
        const char *what;
        uint64_t after; // seconds since the one before
        size_t runs;    // of the siren, in all
    } notifications[] = {
        {"a false alarm at 06:00", 0, 1},
        {"its burst, 5 s later", 5, 1},
        {"still the burst a minute later", 60, 1},
        {"an intruder at 11:00", 5 * 3600, 2},
        {"that burst", 20, 2},
        {"another after ten quiet minutes", 601, 3},
    };
    uint8_t seq = 0;
    for (const auto &n : notifications) {
        SCOPED_TRACE(n.what);
        time_passes(n.after);
        report(9, 0x71, 5, intrusion_report(g_now, ++seq));
        EXPECT_EQ(sets_of(through(marker), 5), n.runs);
        uint32_t counter = 0, scened = 0;
        ASSERT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ALARM_ON, &counter, &scened), 0);
        EXPECT_EQ(counter, n.runs);
        EXPECT_EQ(security_of(&net, id).lt_alarm_on.time, g_now.load());
    }
}

using scene_key_fixture = scene_fixture;

// Key presses told apart by their sequence number: two in one second are
// two; the same one again is a replay.
TEST_F(scene_key_fixture, TwoKeyPressesInOneSecondAreTwo)
{
    one_action_scene(&net, 3, {event(6, 0, 0x5B, 3, {1, 0})});
    const uint32_t marker = marker_scene();
    const uint64_t t = g_now;
    const struct {
        const char *what;
        uint8_t seq;
        size_t runs; // in all
    } presses[] = {
        {"a press", 7, 1},
        {"another in the same second", 8, 2},
        {"the same one replayed", 8, 2},
        {"a third", 9, 3},
    };
    for (const auto &p : presses) {
        report(6, 0x5B, 3, key_report(t, 1, p.seq));
        EXPECT_EQ(sets_of(through(marker), 3), p.runs) << p.what;
    }
    // A press from long ago, as a cached get replays it, is no press.
    report(6, 0x5B, 3, key_report(t - 3600, 1, 3));
    EXPECT_EQ(sets_of(through(marker), 3), 3u);
}

// ---------------------------------------------------------------------------
// Files it cannot read
// ---------------------------------------------------------------------------

using scene_file_fixture = scene_fixture;

TEST_F(scene_file_fixture, EveryRefusedFileIsKept)
{
    const std::string file = scene_file(dir);
    const std::vector<std::string> garbage = {"not a scene file", "nor is this one", "nor this"};
    for (const std::string &g : garbage) {
        zwscn_exit_network(&net);
        file_put(file, std::vector<uint8_t>(g.begin(), g.end()));
        ASSERT_NO_FATAL_FAILURE(bind());
    }
    const std::string name = std::string("scenes_") + net_key + ".dat";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name + ".bad", name + ".bad.1", name + ".bad.2"}));
    std::set<std::string> kept;
    for (const char *suffix : {".bad", ".bad.1", ".bad.2"}) {
        const std::vector<uint8_t> b = file_bytes(file + suffix);
        kept.insert(std::string(b.begin(), b.end()));
    }
    EXPECT_EQ(kept, std::set<std::string>(garbage.begin(), garbage.end()));
}

// A file that a later build wrote is left as it is: no scenes run, every
// change is refused with a log line, and the later build finds all of it.
TEST_F(scene_file_fixture, AFileOfALaterFormatIsKeptAndReadOnly)
{
    const uint32_t id = one_action_scene(&net, 3, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0}});
    security_def away = armed_scene(9, id);
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    zwscn_exit_network(&net);
    const std::string file = scene_file(dir);
    std::vector<uint8_t> later = file_bytes(file);
    ASSERT_GT(later.size(), 16u);
    later[4] = 2; // the format version
    file_put(file, later);

    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(lines_with(log, "newer than 1: its scenes are not run and changes are refused"), 1u);
    EXPECT_EQ(zwscn_count_scenes(&net), 0);
    uint32_t saved = 0;
    scene_def more;
    more.actions.push_back(action(4, 0, 0x25, {0xFF}));
    EXPECT_EQ(save(&net, more, &saved), ZWSCN_ERR_STORE);
    EXPECT_EQ(save_security(&net, away, &saved), ZWSCN_ERR_STORE);
    EXPECT_EQ(zwscn_del_scene(&net, id), ZWSCN_ERR_NOT_FOUND);
    EXPECT_GE(lines_with(log, "is of a later format: change refused"), 2u);
    report(9, 0x71, 5, intrusion_report(g_now, 1));
    clock_to(monday_utc(6, 0, 5));
    EXPECT_EQ(file_bytes(file), later) << "untouched";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{std::string("scenes_") + net_key + ".dat"}));

    // The later build, back: everything is there (read here as it would be).
    zwscn_exit_network(&net);
    later[4] = 1;
    file_put(file, later);
    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(zwscn_count_scenes(&net), 1);
    EXPECT_EQ(zwscn_count_security_scenes(&net), 1);
    EXPECT_EQ(security_of(&net, away_id).is_armed, 1);
}

// A file that is there but cannot be opened at the start (no descriptor
// left, or a restore that left it to another user) is not a network without
// scenes: nothing is written over it, and its scenes come back once the
// cause goes, at the next minute or with the next save.
TEST_F(scene_file_fixture, AFileThatCannotBeOpenedIsNotWrittenOverAndComesBack)
{
    uint32_t first = 0;
    for (uint8_t node = 10; node < 21; node++) {
        const uint32_t id = one_action_scene(&net, node);
        first = first ? first : id;
    }
    security_def away = armed_scene(9, first);
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    zwscn_exit_network(&net);
    const std::string file = scene_file(dir);
    const std::vector<uint8_t> stored = file_bytes(file);
    const struct {
        const char *what;
        int error;
        void (*cause)(const std::string &, bool);
    } causes[] = {
        {"no descriptor left", EMFILE, descriptors_exhaust},
        {"another user's file", EACCES, unreadable_make},
    };
    for (const auto &c : causes)
        for (const bool by_save : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (by_save ? ", back with a save" : ", back at the next minute"));
            file_put(file, stored);
            log.clear();
            ASSERT_NO_FATAL_FAILURE(c.cause(file, true));
            bind();
            const int scenes = zwscn_count_scenes(&net);
            const int security_scenes = zwscn_count_security_scenes(&net);
            scene_def extra;
            extra.actions.push_back(action(30, 0, 0x25, {0xFF}));
            uint32_t saved = 0;
            const int refused = save(&net, extra, &saved);
            ASSERT_NO_FATAL_FAILURE(c.cause(file, false));
            EXPECT_EQ(scenes, 0);
            EXPECT_EQ(security_scenes, 0);
            EXPECT_EQ(lines_with(log, "Failed to open scene file '" + file + "': " + std::strerror(c.error)), 1u);
            EXPECT_EQ(refused, ZWSCN_ERR_STORE);
            EXPECT_GE(lines_with(log, "cannot be read: change refused"), 1u);
            EXPECT_EQ(file_bytes(file), stored) << "nothing written over it";
            EXPECT_EQ(dir.names(), (std::vector<std::string>{std::string("scenes_") + net_key + ".dat"}));

            if (by_save) {
                ASSERT_EQ(save(&net, extra, &saved), 0);
                EXPECT_EQ(zwscn_count_scenes(&net), 12);
            } else {
                time_passes(60);
                EXPECT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 11; }));
            }
            EXPECT_EQ(zwscn_count_security_scenes(&net), 1);
            EXPECT_EQ(security_of(&net, away_id).is_armed, 1);
            rebind();
            EXPECT_EQ(zwscn_count_scenes(&net), by_save ? 12 : 11);
            zwscn_exit_network(&net);
        }
    bind();
}

// On a full or read-only card the owner can still silence an alarm: a clear,
// a disarm and an arm by request hold as a keypad's do, with a line that
// they are not stored; a save of settings is still refused. The file takes
// the state once it can: at the next minute, or with the next change, which
// loses nothing of the ones before.
TEST_F(scene_file_fixture, ArmAndAlarmChangesHoldWhenTheCardCannotBeWritten)
{
    const uint32_t siren = one_action_scene(&net, 5);
    const uint32_t marker = marker_scene();
    security_def away = armed_scene(9, siren);
    away.lists[1].push_back(event(8, 0, 0x62, 2, {0x00})); // the keypad's lock opened
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    zwscn_exit_network(&net);
    const std::string file = scene_file(dir);
    const std::vector<uint8_t> armed = file_bytes(file);
    const struct {
        const char *what;
        zws_write_step step;
        int error;
    } faults[] = {
        {"a read-only card", zws_write_step::create, EROFS},
        {"a full card", zws_write_step::fsync, ENOSPC},
    };
    uint8_t seq = 0;
    for (const auto &f : faults)
        for (const bool by_change : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (by_change ? ", stored with the next change" : ", stored at the next minute"));
            file_put(file, armed);
            ASSERT_NO_FATAL_FAILURE(bind());
            log.clear();
            {
                storage_fault fault(f.step, f.error);
                const size_t sirens = sets_of(net.seen(), 5);
                report(9, 0x71, 5, intrusion_report(g_now, ++seq));
                EXPECT_EQ(sets_of(through(marker), 5), sirens + 1) << "the siren";
                EXPECT_EQ(security_of(&net, id).is_alarmed, 1);
                EXPECT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
                EXPECT_EQ(security_of(&net, id).is_alarmed, 0);
                EXPECT_EQ(zwscn_security_scene_set_arm_state(&net, id, 0), 0);
                EXPECT_EQ(security_of(&net, id).is_armed, 0);
                EXPECT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
                EXPECT_EQ(security_of(&net, id).is_armed, 1);
                // The keypad: locked, then opened.
                report(8, 0x62, 3, value_report(g_now, 0xFF));
                report(8, 0x62, 3, value_report(g_now + 1, 0x00));
                through(marker);
                EXPECT_EQ(security_of(&net, id).is_armed, 0);
                uint32_t saved = 0;
                EXPECT_EQ(save(&net, scene_def{}, &saved), ZWSCN_ERR_STORE);
                EXPECT_EQ(lines_with(log, "Security scene state not stored"), 3u);
                EXPECT_EQ(file_bytes(file), armed);
            }
            if (by_change) {
                ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
            } else {
                time_passes(60);
                EXPECT_TRUE(eventually([&] { return lines_with(log, "it holds the state again") == 1; }));
            }
            rebind();
            const zwscn_security_scene_t back = security_of(&net, id);
            EXPECT_EQ(back.is_armed, by_change ? 1 : 0);
            EXPECT_EQ(back.is_alarmed, 0);
            EXPECT_EQ(back.lt_disarm.type, ZWSCN_STATE_BY_EVENT) << "the keypad's disarm";
            EXPECT_EQ(back.lt_alarm_off.type, ZWSCN_STATE_BY_CALL);
            zwscn_exit_network(&net);
        }
    bind();
}

// A folder sync that fails after the rename: the file holds the change, so
// memory takes it and the answer says it was made; a later write does not
// undo it, and the file is written again at the next minute.
TEST_F(scene_file_fixture, AFolderSyncThatFailsAfterTheRenameLeavesAnswerAndFileAgreeing)
{
    const uint32_t siren = one_action_scene(&net, 5);
    const uint32_t porch = one_action_scene(&net, 6);
    security_def away = armed_scene(9, siren);
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    uint32_t added = 0;
    const struct {
        const char *what;
        std::function<int()> change;
        std::function<bool()> in_force;
    } changes[] = {
        {"a disarm", [&] { return zwscn_security_scene_set_arm_state(&net, id, 0); },
         [&] { return security_of(&net, id).is_armed == 0; }},
        {"a delete", [&] { return zwscn_del_scene(&net, porch); },
         [&] {
             zwscn_scene_t *copy = nullptr;
             const int found = zwscn_get_scene(&net, porch, &copy);
             std::free(copy);
             return found == ZWSCN_ERR_NOT_FOUND;
         }},
        {"a save",
         [&] {
             scene_def def;
             def.name = "new";
             return save(&net, def, &added);
         },
         [&] { return added != 0 && zwscn_count_actions(&net, added) == 0; }},
    };
    uint8_t node = 40;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        log.clear();
        {
            storage_fault fault(zws_write_step::folder_sync, EIO);
            EXPECT_EQ(c.change(), 0);
        }
        EXPECT_EQ(lines_with(log, "Failed to fsync folder"), 1u);
        EXPECT_TRUE(c.in_force());
        one_action_scene(&net, node++); // a later write
        rebind();
        EXPECT_TRUE(c.in_force()) << "after a restart";
    }
    {
        storage_fault fault(zws_write_step::folder_sync, EIO);
        ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
    }
    log.clear();
    time_passes(60);
    EXPECT_TRUE(eventually([&] { return lines_with(log, "it holds the state again") == 1; }));
}

// A slow card (each fsync waits) must not hold up the host library's report
// thread: a door report made while a save waits in its fsync returns at once
// and runs its scene afterwards.
std::atomic<bool> g_in_fsync{false};
std::atomic<bool> g_fsync_release{false};

int slow_fsync(zws_write_step step, const char *)
{
    if (step != zws_write_step::fsync || g_fsync_release)
        return 0;
    g_in_fsync = true;
    eventually([] { return g_fsync_release.load(); }, 10s);
    g_in_fsync = false;
    return 0;
}

TEST_F(scene_file_fixture, AReportDoesNotWaitForASlowWrite)
{
    const uint32_t door = one_action_scene(&net, 3, {door_event(7)});
    const uint32_t marker = marker_scene();
    report(7, 0x30, 3, door_report(g_now, false));
    ASSERT_EQ(sets_of(through(marker), 3), 0u);
    g_fsync_release = false;
    zws_write_step_hook_set(slow_fsync);
    int saved = -1;
    std::thread saver([&] {
        scene_def def;
        def.name = "saved meanwhile";
        uint32_t id = 0;
        saved = save(&net, def, &id);
    });
    const bool writing = eventually([] { return g_in_fsync.load(); });
    const auto start = std::chrono::steady_clock::now();
    report(7, 0x30, 3, door_report(g_now + 1, true));
    const auto took = std::chrono::steady_clock::now() - start;
    const bool still_writing = g_in_fsync.load();
    g_fsync_release = true;
    saver.join();
    zws_write_step_hook_set(nullptr);
    ASSERT_TRUE(writing);
    EXPECT_TRUE(still_writing) << "the report waited for the write";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(sets_of(through(marker), 3), 1u) << "the door opened";
    EXPECT_EQ(scene_of(door).letrigger, ZWSCN_TRIGGER_EVENT);
}

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

using scene_id_fixture = scene_fixture;

// A scene saved with the largest id a client can name leaves the scenes
// saved after it reachable; a larger id is refused.
TEST_F(scene_id_fixture, IdsStayWithinWhatClientsCanName)
{
    scene_def top;
    top.id = ZWSCN_ID_MAX;
    top.actions.push_back(action(3, 0, 0x25, {0xFF}));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, top, &id), 0);
    EXPECT_EQ(id, ZWSCN_ID_MAX);
    for (int i = 0; i < 3; i++) {
        scene_def next;
        next.actions.push_back(action(4, 0, 0x25, {0xFF}));
        uint32_t later = 0;
        ASSERT_EQ(save(&net, next, &later), 0);
        EXPECT_GE(later, 1u);
        EXPECT_LE(later, ZWSCN_ID_MAX);
        EXPECT_EQ(scene_of(later).scened, later);
        EXPECT_EQ(zwscn_execute_scene(&net, later), 0);
        security_def sec;
        uint32_t sec_id = 0;
        ASSERT_EQ(save_security(&net, sec, &sec_id), 0);
        EXPECT_LE(sec_id, ZWSCN_ID_MAX);
        EXPECT_NE(sec_id, later);
    }
    const struct {
        uint32_t id;
        int result;
    } ids[] = {{ZWSCN_ID_MAX + 1u, ZWSCN_ERR_ARGS}, {0xFFFFFFFFu, ZWSCN_ERR_ARGS}};
    for (const auto &c : ids) {
        scene_def beyond;
        beyond.id = c.id;
        uint32_t out = 0;
        EXPECT_EQ(save(&net, beyond, &out), c.result) << c.id;
        security_def sec;
        sec.rec.scened = c.id;
        EXPECT_EQ(save_security(&net, sec, &out), c.result) << c.id;
    }
    rebind();
    EXPECT_EQ(zwscn_count_scenes(&net), 4);
    EXPECT_EQ(zwscn_del_scene(&net, ZWSCN_ID_MAX), 0);
}

} // namespace
