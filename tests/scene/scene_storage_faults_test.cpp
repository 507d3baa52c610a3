// The alarm against its storage: a card that is slow, full or fails a read,
// two networks in one folder, a power cut before a state reached the card,
// a state file left behind by scenes that went, a busy morning. Whatever
// storage does, an armed alarm rings when the intruder comes, at once, and
// the owner's disarm holds.
#include "tests/scene/scene_support.h"

#include "util/zws_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace {

using namespace scene_test;
using std::chrono::steady_clock;

constexpr uint8_t door_node = 4;     // the front door's contact
constexpr uint8_t intruder_node = 9; // a motion sensor's intrusion notification
constexpr uint8_t siren_node = 5;
constexpr uint8_t hall_node = 6;     // what the door's own scene switches

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The door open, whatever sensor type reports it.
event_rec door_open() { return door_event(door_node); }

std::string scene_file(const std::string &dir, const char *key = net_key)
{
    return dir + "/scenes_" + key + ".dat";
}
std::string state_file(const std::string &dir) { return dir + "/scenes_" + net_key + ".state"; }

long long ms_of(steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ---------------------------------------------------------------------------
// Storage as a test wants it
// ---------------------------------------------------------------------------

// What the write-step hook does to the files whose path holds `only` (to
// every file when it is empty): one step fails with an errno, and each sync
// (of the file and of its folder) takes `sync_time`, as on a slow card.
struct storage_rule {
    std::string only;
    int fail_step = -1;
    int fail_errno = 0;
    std::chrono::milliseconds sync_time{0};
};

std::mutex g_rule_lock;
storage_rule g_rule;
std::atomic<int> g_syncing{0}; // syncs under way

int rule_hook(zws_write_step step, const char *path)
{
    storage_rule rule;
    {
        std::lock_guard<std::mutex> guard(g_rule_lock);
        rule = g_rule;
    }
    if (!rule.only.empty() && std::strstr(path, rule.only.c_str()) == nullptr)
        return 0;
    if (static_cast<int>(step) == rule.fail_step)
        return rule.fail_errno;
    if (rule.sync_time.count() > 0 && (step == zws_write_step::fsync || step == zws_write_step::folder_sync)) {
        g_syncing++;
        std::this_thread::sleep_for(rule.sync_time);
        g_syncing--;
    }
    return 0;
}

// The rule holds while the object lives.
struct storage_as {
    explicit storage_as(storage_rule rule)
    {
        {
            std::lock_guard<std::mutex> guard(g_rule_lock);
            g_rule = std::move(rule);
        }
        zws_write_step_hook_set(rule_hook);
    }
    ~storage_as()
    {
        zws_write_step_hook_set(nullptr);
        std::lock_guard<std::mutex> guard(g_rule_lock);
        g_rule = {};
    }
    storage_as(const storage_as &) = delete;
    storage_as &operator=(const storage_as &) = delete;
};

// Cards that take no write: the owner's disarm must hold on either.
const struct unwritable_card {
    const char *what;
    zws_write_step step;
    int error;
    storage_rule rule() const { return {{}, static_cast<int>(step), error, {}}; }
} unwritable_cards[] = {
    {"a full card", zws_write_step::fsync, ENOSPC},
    {"a read-only card", zws_write_step::create, EROFS},
};

constexpr std::chrono::milliseconds slow_sync{1500};
// How late the siren may be on such a card: a third of one sync, so that a
// siren that waited for any write fails, with room for a loaded machine.
constexpr std::chrono::milliseconds siren_late_max{500};

storage_rule slow_card(std::string only = {}) { return {std::move(only), -1, 0, slow_sync}; }

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

struct storage_faults_fixture : scene_fixture {
    void TearDown() override
    {
        zws_write_step_hook_set(nullptr);
        scene_fixture::TearDown();
        cache_forget();
    }

    // Binds the network again: an exit, a new binding of the bound network,
    // or the library shut down and started again.
    enum class end_by { exit, new_binding, shutdown };
    void restart(end_by how)
    {
        switch (how) {
        case end_by::exit:
            zwscn_exit_network(&net);
            break;
        case end_by::new_binding:
            break;
        case end_by::shutdown:
            zwscn_shutdown();
            ASSERT_EQ(zwscn_init(), 0);
            break;
        }
        ASSERT_NO_FATAL_FAILURE(bind());
    }

    // Everything written that the Scene thread had pending, and the state
    // file's half minute gone by.
    void settle(uint32_t marker)
    {
        through(marker);
        time_passes(31);
        through(marker);
    }
};

// ---------------------------------------------------------------------------
// A kept state against the device
// ---------------------------------------------------------------------------

// The owner comes in from the garden, closes the door and arms "Away" on the
// way out; the door's open state was kept a while ago, its closing not yet.
// Hands back the siren scene, the marker and the security scene.
struct armed_house {
    uint32_t siren = 0, marker = 0, away = 0;
    uint64_t opened = 0, closed = 0; // the stamps of the door's two reports
};

armed_house door_closed_then_armed(storage_faults_fixture &f)
{
    armed_house h;
    h.siren = one_action_scene(&f.net, siren_node);
    h.marker = f.marker_scene();
    security_def away = away_scene(h.siren, false, door_open());
    EXPECT_EQ(save_security(&f.net, away, &h.away), 0);
    f.settle(h.marker);
    const std::vector<uint8_t> before = file_bytes(state_file(f.dir.path));
    h.opened = g_now;
    f.report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(h.opened, true));
    f.through(h.marker);
    EXPECT_TRUE(eventually([&] { return file_bytes(state_file(f.dir.path)) != before; }))
        << "the open door reaches the state file";
    h.closed = g_now + 1;
    f.report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(h.closed, false));
    f.through(h.marker);
    EXPECT_EQ(zwscn_security_scene_set_arm_state(&f.net, h.away, 1), 0);
    EXPECT_EQ(sets_of(f.net.seen(), siren_node), 0u);
    return h;
}

using scene_kept_state_fixture = storage_faults_fixture;

// The power fails within the half minute after the door closed: the state
// file still says "open", but the host library's cache says "closed", and
// later. The newer one is where the door starts from, so the intruder's
// opening raises the alarm and runs the siren.
TEST_F(scene_kept_state_fixture, APowerCutAfterArmingDoesNotSilenceTheIntruder)
{
    const armed_house h = door_closed_then_armed(*this);
    time_passes(5);
    after_power_cut after(dir.path);
    cache_hold(&after.net, after.hooks, zwscn_ifd(door_node, 0, 0x30), door_report(h.closed, false));
    ASSERT_EQ(zwscn_cache_get_set(&after.net, cache_replayer), 0);
    EXPECT_TRUE(eventually([&] { return cache_asked(&after.net, zwscn_ifd(door_node, 0, 0x30)); }))
        << "the cache is asked for the door, though a state of it was kept";
    EXPECT_EQ(after.sets_through(h.marker, siren_node), 0u) << "the cache's state is a start, not a change";
    EXPECT_EQ(security_of(&after.net, h.away).is_armed, 1);

    after.hooks.report(&after.net, door_node, 0, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true).data(), 24);
    EXPECT_EQ(after.sets_through(h.marker, siren_node), 1u) << "the intruder opened the door: the siren";
    EXPECT_EQ(security_of(&after.net, h.away).is_alarmed, 1);
}

// The daemon binds the network anew without an exit: the new binding reads
// the states after the old binding's last ones are written, so the door is
// closed, and the intruder's opening raises the alarm.
TEST_F(scene_kept_state_fixture, ANewBindingOfABoundNetworkSeesTheOldBindingsLastState)
{
    const armed_house h = door_closed_then_armed(*this);
    time_passes(5);
    ASSERT_NO_FATAL_FAILURE(restart(end_by::new_binding));
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true));
    EXPECT_EQ(sets_of(through(h.marker), siren_node), 1u) << "the intruder opened the door: the siren";
    EXPECT_EQ(security_of(&net, h.away).is_alarmed, 1);
}

// ---------------------------------------------------------------------------
// A state file without its scene file
// ---------------------------------------------------------------------------

using scene_orphan_state_fixture = storage_faults_fixture;

// The scene file is lost or refused while its state file holds "door open"
// for "Away". The owner builds the same scenes again (they get the same
// ids; no report comes meanwhile) and restarts: the rebuilt alarm starts
// from nothing, so the first intrusion runs the siren.
TEST_F(scene_orphan_state_fixture, ARebuiltAlarmInheritsNoStateOfTheScenesThatWent)
{
    const struct {
        const char *what;
        bool refused; // else lost
    } cases[] = {
        {"the scene file lost", false},
        {"the scene file refused", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zwscn_exit_network(&net);
        for (const auto &e : std::filesystem::directory_iterator(dir.path))
            std::filesystem::remove(e.path());
        ASSERT_NO_FATAL_FAILURE(bind());
        const auto build = [&](bool armed) {
            const uint32_t siren = one_action_scene(&net, siren_node);
            security_def away = away_scene(siren, armed, door_open());
            uint32_t away_id = 0;
            EXPECT_EQ(save_security(&net, away, &away_id), 0);
            return std::make_pair(siren, away_id);
        };
        const auto old_ids = build(false);
        const uint32_t marker = marker_scene();
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
        through(marker);
        zwscn_exit_network(&net);
        ASSERT_FALSE(file_bytes(state_file(dir.path)).empty()) << "the open door is kept";

        const std::string garbage = "not a scene file";
        if (c.refused)
            file_put(scene_file(dir.path), std::vector<uint8_t>(garbage.begin(), garbage.end()));
        else
            std::filesystem::remove(scene_file(dir.path));
        time_passes(600);
        ASSERT_NO_FATAL_FAILURE(bind());
        ASSERT_EQ(zwscn_count_scenes(&net), 0);
        const auto new_ids = build(true);
        EXPECT_EQ(new_ids, old_ids) << "ids start at 1 again";
        EXPECT_EQ(marker_scene(), marker);
        through(marker);
        zwscn_exit_network(&net);
        time_passes(600);
        ASSERT_NO_FATAL_FAILURE(bind());
        const size_t sirens = sets_of(net.seen(), siren_node);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true));
        EXPECT_EQ(sets_of(through(marker), siren_node), sirens + 1) << "the first intrusion after the restart";
        EXPECT_EQ(security_of(&net, old_ids.second).is_alarmed, 1);
    }
}

// ---------------------------------------------------------------------------
// A read that fails
// ---------------------------------------------------------------------------

using scene_read_error_fixture = storage_faults_fixture;

// The scene file is there but its read() fails with EIO (a card that cannot
// read it for now: here a link to a file whose every read fails). That is no
// damage: the file stays as it is, changes are refused, and once the card
// reads again (at the next minute, or at the next save) every scene is back,
// with its states; nothing is left with 1 scene and 0 security scenes.
TEST_F(scene_read_error_fixture, AReadErrorAtTheStartKeepsTheScenesAndReadsThemAgain)
{
    one_action_scene(&net, hall_node, {door_open()});
    for (uint8_t node = 10; node < 20; node++)
        one_action_scene(&net, node);
    const uint32_t marker = marker_scene();
    security_def away = away_scene(0, true, intrusion_event(intruder_node));
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
    ASSERT_EQ(sets_of(through(marker), hall_node), 1u);
    zwscn_exit_network(&net);
    const std::string file = scene_file(dir.path);
    const std::vector<uint8_t> stored = file_bytes(file);
    const std::vector<uint8_t> states = file_bytes(state_file(dir.path));
    ASSERT_FALSE(states.empty());

    temp_dir card; // where the link leads: a file that cannot be read, then the scenes
    const std::string medium = card.path + "/scenes";
    for (const bool by_save : {false, true}) {
        SCOPED_TRACE(by_save ? "read again at the next save" : "read again at the next minute");
        std::filesystem::remove(file);
        std::filesystem::remove(medium);
        std::filesystem::create_symlink("/proc/self/mem", medium); // read() at offset 0: EIO
        std::filesystem::create_symlink(medium, file);
        log.clear();
        ASSERT_NO_FATAL_FAILURE(bind());
        EXPECT_GE(lines_with(log, std::string("Input/output error")), 1u);
        EXPECT_EQ(zwscn_count_scenes(&net), 0) << "out of reach for now";
        scene_def extra;
        extra.actions.push_back(action(30, 0, 0x25, {0xFF}));
        uint32_t saved = 0;
        EXPECT_EQ(save(&net, extra, &saved), ZWSCN_ERR_STORE) << "refused, so as not to write over the scenes";
        EXPECT_TRUE(std::filesystem::is_symlink(file)) << "the file stays where it is";
        EXPECT_EQ(dir.names(), (std::vector<std::string>{std::string("scenes_") + net_key + ".dat",
                                                         std::string("scenes_") + net_key + ".state"}))
            << "nothing set aside as damaged";
        EXPECT_EQ(file_bytes(state_file(dir.path)), states) << "the states wait for their scenes";

        // The card reads again.
        std::filesystem::remove(medium);
        file_put(medium, stored);
        if (by_save) {
            EXPECT_EQ(save(&net, extra, &saved), 0);
            ASSERT_EQ(zwscn_count_scenes(&net), 13);
        } else {
            time_passes(60);
            ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 12; }))
                << zwscn_count_scenes(&net) << " scenes and " << zwscn_count_security_scenes(&net)
                << " security scenes";
        }
        ASSERT_EQ(zwscn_count_security_scenes(&net), 1);
        EXPECT_EQ(security_of(&net, away_id).is_armed, 1);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true));
        EXPECT_EQ(sets_of(through(marker), hall_node), 1u) << "the door was open before: still open";

        rebind();
        EXPECT_EQ(zwscn_count_scenes(&net), by_save ? 13 : 12);
        EXPECT_EQ(zwscn_count_security_scenes(&net), 1);
        EXPECT_EQ(security_of(&net, away_id).is_armed, 1);
        zwscn_exit_network(&net);
        std::filesystem::remove(file);
        file_put(file, stored);
        file_put(state_file(dir.path), states);
    }
    bind();
}

// ---------------------------------------------------------------------------
// The siren against a slow card and a busy morning
// ---------------------------------------------------------------------------

using scene_siren_delay_fixture = storage_faults_fixture;

// Syncs of 1.5 s: the siren runs when the intruder is reported, not once
// the raised alarm is stored; the alarm is stored all the same and a
// restart finds it raised.
TEST_F(scene_siren_delay_fixture, TheSirenDoesNotWaitForTheAlarmToBeStored)
{
    first_set siren_set{siren_node};
    net.on_call = [&](const call &c) { siren_set.note(c); };
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    settle(marker);
    steady_clock::time_point reported;
    {
        storage_as card(slow_card());
        reported = steady_clock::now();
        report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, 1));
        ASSERT_TRUE(eventually([&] { return siren_set.at.load() != 0; }));
        EXPECT_LT(ms_of(siren_set.when() - reported), siren_late_max.count())
            << "the siren waited for the alarm's write";
        through(marker);
    }
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1);
    rebind();
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1) << "the raised alarm is stored";
}

// Two networks in one folder: a save on the one that waits for its slow
// card does not hold the other's siren.
TEST_F(scene_siren_delay_fixture, ASlowSaveOnOneNetworkDoesNotDelayAnothersSiren)
{
    first_set siren_set{siren_node};
    other_network other(dir.path);
    other.net.on_call = [&](const call &c) { siren_set.note(c); };
    const uint32_t siren = one_action_scene(&other.net, siren_node);
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&other.net, away, &away_id), 0);
    settle(marker_scene());

    storage_as card(slow_card(std::string("scenes_") + net_key));
    std::atomic<int64_t> saved_at{0};
    int saved = -1;
    std::thread saver([&] {
        scene_def def;
        def.name = "saved on the slow card";
        uint32_t id = 0;
        saved = save(&net, def, &id);
        saved_at = steady_clock::now().time_since_epoch().count();
    });
    const bool writing = eventually([] { return g_syncing.load() > 0; });
    const steady_clock::time_point reported = steady_clock::now();
    other.hooks.report(&other.net, intruder_node, 0, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, 1).data(),
                       24);
    const bool rang = eventually([&] { return siren_set.at.load() != 0; });
    saver.join();
    ASSERT_TRUE(writing);
    ASSERT_TRUE(rang);
    EXPECT_EQ(saved, 0);
    EXPECT_LT(siren_set.at.load(), saved_at.load()) << "the siren waited for the other network's save";
    EXPECT_LT(ms_of(siren_set.when() - reported), siren_late_max.count());
    EXPECT_EQ(security_of(&other.net, away_id).is_alarmed, 1);
}

// Four morning scenes at 07:00 to 07:03 of 20 sends of 5 s each keep the
// Scene thread for minutes, so it finds 07:02 and 07:03 at once. An
// intruder and a door that opens while the 07:02 run is under way wait for
// that run only: the siren and the door's scene go before the 07:03 run,
// which has not started, and the siren comes at most one run's time after
// the intrusion.
TEST_F(scene_siren_delay_fixture, AnIntrusionWaitsOnlyForTheRunInProgress)
{
    constexpr uint64_t send_time = 5;
    constexpr uint8_t actions = 20;
    std::atomic<uint64_t> intruded_at{0};
    std::mutex calls_lock;
    std::vector<std::pair<uint8_t, uint64_t>> sets; // node, wall clock
    net.on_call = [&](const call &c) {
        if (c.what != 's')
            return;
        {
            std::lock_guard<std::mutex> guard(calls_lock);
            sets.emplace_back(c.node_id, g_now.load());
        }
        if (c.node_id < 20 || c.node_id > 23)
            return;
        time_passes(send_time);
        if (c.node_id == 22 && intruded_at == 0) {
            intruded_at = g_now.load();
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, 1));
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
        }
    };
    one_action_scene(&net, hall_node, {door_open()});
    const uint32_t siren = one_action_scene(&net, siren_node);
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    for (uint8_t s = 0; s < 4; s++) {
        scene_def morning;
        for (uint8_t a = 0; a < actions; a++)
            morning.actions.push_back(action(static_cast<uint8_t>(20 + s), a, 0x25, {0xFF}));
        morning.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, s});
        uint32_t id = 0;
        ASSERT_EQ(save(&net, morning, &id), 0);
    }
    const uint32_t marker = marker_scene();
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
    clock_to(monday_utc(5, 59, 50)); // 06:59:50 in Berlin
    through(marker);

    time_passes(15);
    ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), 23) == actions; }, 60s)) << "the 07:03 scene ran";
    through(marker);
    ASSERT_NE(intruded_at.load(), 0u);
    std::vector<std::pair<uint8_t, uint64_t>> seen;
    {
        std::lock_guard<std::mutex> guard(calls_lock);
        seen = sets;
    }
    const auto first = [&](uint8_t node) {
        return std::find_if(seen.begin(), seen.end(), [&](const auto &s) { return s.first == node; }) - seen.begin();
    };
    const auto last = [&](uint8_t node) {
        return seen.rend() - std::find_if(seen.rbegin(), seen.rend(), [&](const auto &s) { return s.first == node; }) -
               1;
    };
    for (const uint8_t node : {siren_node, hall_node}) {
        SCOPED_TRACE(node == siren_node ? "the siren" : "the door's scene");
        ASSERT_LT(first(node), static_cast<std::ptrdiff_t>(seen.size()));
        EXPECT_GT(first(node), last(22)) << "after the run in progress";
        EXPECT_LT(first(node), first(23)) << "before the 07:03 run, which had not started";
    }
    const uint64_t waited = seen[static_cast<size_t>(first(siren_node))].second - intruded_at.load();
    EXPECT_LE(waited, actions * send_time) << "at most the run in progress";
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1);
}

// ---------------------------------------------------------------------------
// The owner's disarm on a card that takes no write
// ---------------------------------------------------------------------------

using scene_held_disarm_fixture = storage_faults_fixture;

// An alarm cleared and the scene disarmed on a full or read-only card hold
// in memory. The card takes writes again, and the network ends before the
// next minute: its end writes them, so the network comes back disarmed with
// no alarm raised; re-armed, the next intrusion runs the siren.
TEST_F(scene_held_disarm_fixture, ADisarmHeldOnAFullCardIsWrittenWhenTheNetworkEnds)
{
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    const struct {
        const char *what;
        end_by how;
    } ends[] = {
        {"an exit", end_by::exit},
        {"a new binding", end_by::new_binding},
        {"a shutdown", end_by::shutdown},
    };
    uint8_t seq = 0;
    for (const unwritable_card &card : unwritable_cards)
        for (const auto &e : ends) {
            SCOPED_TRACE(std::string(card.what) + ", then " + e.what);
            time_passes(3600);
            ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
            const size_t sirens = sets_of(net.seen(), siren_node);
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
            ASSERT_EQ(sets_of(through(marker), siren_node), sirens + 1);
            ASSERT_EQ(security_of(&net, id).is_alarmed, 1);
            {
                storage_as no_room(card.rule());
                EXPECT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
                EXPECT_EQ(zwscn_security_scene_set_arm_state(&net, id, 0), 0);
            }
            ASSERT_NO_FATAL_FAILURE(restart(e.how));
            const zwscn_security_scene_t back = security_of(&net, id);
            EXPECT_EQ(back.is_armed, 0) << "the disarm was written at the end";
            EXPECT_EQ(back.is_alarmed, 0) << "the clear was written at the end";

            time_passes(3600);
            ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
            EXPECT_EQ(sets_of(through(marker), siren_node), sirens + 2) << "re-armed: the next intrusion";
            EXPECT_EQ(security_of(&net, id).is_alarmed, 1);
            EXPECT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
        }
}

// A disarm by saving "Away" with is_armed 0 on a card that takes no write
// (full, or read-only) is the owner's disarm as a request makes it: the arm
// change and the clear are taken and the answer is 0; only a change of
// configuration is refused. Once the card takes writes again and the
// network restarts, it stays disarmed; re-armed, the next intrusion runs
// the siren.
TEST_F(scene_held_disarm_fixture, ADisarmBySaveOnAFullCardHoldsAsARequestDoes)
{
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    uint8_t seq = 0;
    size_t sirens = 0;
    for (const unwritable_card &card : unwritable_cards) {
        SCOPED_TRACE(card.what);
        time_passes(3600);
        ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
        report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
        ASSERT_EQ(sets_of(through(marker), siren_node), ++sirens);
        ASSERT_EQ(security_of(&net, id).is_alarmed, 1);
        time_passes(600);
        {
            storage_as no_room(card.rule());
            security_def disarm = away;
            disarm.rec.scened = id;
            disarm.rec.is_armed = 0;
            uint32_t saved = 0;
            EXPECT_EQ(save_security(&net, disarm, &saved), 0) << "the disarm is taken";
            zwscn_security_scene_t now = security_of(&net, id);
            EXPECT_EQ(now.is_armed, 0);
            EXPECT_EQ(now.is_alarmed, 0) << "the disarm clears the alarm";
            EXPECT_EQ(now.lt_disarm.type, ZWSCN_STATE_BY_CALL);
            EXPECT_EQ(now.lt_disarm.time, g_now.load());
            EXPECT_EQ(now.lt_alarm_off.type, ZWSCN_STATE_BY_CALL);

            security_def renamed = away;
            renamed.rec.scened = id;
            renamed.rec.is_armed = ZWSCN_ARM_KEEP;
            std::snprintf(renamed.rec.name, sizeof renamed.rec.name, "Holiday");
            EXPECT_EQ(save_security(&net, renamed, &saved), ZWSCN_ERR_STORE) << "a change of configuration";
            now = security_of(&net, id);
            EXPECT_STREQ(now.name, "Away");
            EXPECT_EQ(now.is_armed, 0);
        }
        // Room again; the next minute comes before the restart.
        time_passes(60);
        through(marker);
        rebind();
        const zwscn_security_scene_t back = security_of(&net, id);
        EXPECT_EQ(back.is_armed, 0) << "still disarmed after the restart";
        EXPECT_EQ(back.is_alarmed, 0);
        EXPECT_STREQ(back.name, "Away");
    }

    time_passes(3600);
    ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
    report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
    EXPECT_EQ(sets_of(through(marker), siren_node), sirens + 1) << "re-armed: the next intrusion";
    EXPECT_EQ(security_of(&net, id).is_alarmed, 1);
}

// ---------------------------------------------------------------------------
// Scenes read at a later minute
// ---------------------------------------------------------------------------

using scene_read_later_fixture = storage_faults_fixture;

// The owner left the door open and armed "Away"; the state file is lost,
// and at the restart the scene file cannot be opened. When the scenes are
// read at the next minute, their events start from the host library's
// cache as at a binding: the door still open runs nothing and raises no
// false alarm; closed and opened again, it does both.
TEST_F(scene_read_later_fixture, ScenesReadAtALaterMinuteStartFromTheCache)
{
    const uint32_t siren = one_action_scene(&net, siren_node);
    one_action_scene(&net, hall_node, {door_open()});
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, false, door_open());
    uint32_t away_id = 0;
    ASSERT_EQ(save_security(&net, away, &away_id), 0);
    const uint64_t opened = g_now;
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(opened, true));
    ASSERT_EQ(sets_of(through(marker), hall_node), 1u);
    ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, away_id, 1), 0);
    ASSERT_EQ(sets_of(through(marker), siren_node), 0u);
    zwscn_exit_network(&net);
    std::filesystem::remove(state_file(dir.path));

    time_passes(60);
    ASSERT_NO_FATAL_FAILURE(bind_unreadable(&net, dir.path, &hooks));
    ASSERT_EQ(zwscn_count_scenes(&net), 0);
    cache_hold(&net, hooks, zwscn_ifd(door_node, 0, 0x30), door_report(opened, true));
    ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
    {
        // The daemon sets its reader right after the binding, long before
        // the next minute: the cache is asked while the scenes are out of
        // reach. Another network's run, queued after that, shows it was.
        other_network other(dir.path);
        uint32_t other_marker = 0;
        scene_def mark;
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        ASSERT_EQ(save(&other.net, mark, &other_marker), 0);
        ASSERT_EQ(zwscn_execute_scene(&other.net, other_marker), 0);
        ASSERT_TRUE(eventually([&] { return sets_of(other.net.seen(), 99) == 1; }));
    }

    time_passes(60);
    ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 3; }));
    EXPECT_TRUE(eventually([&] { return cache_asked(&net, zwscn_ifd(door_node, 0, 0x30)); }))
        << "the cache is asked for the scenes read again";
    through(marker);
    time_passes(5);
    const size_t halls = sets_of(net.seen(), hall_node);
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
    const std::vector<call> calls = through(marker);
    EXPECT_EQ(sets_of(calls, hall_node), halls) << "the door was open before: still open";
    EXPECT_EQ(sets_of(calls, siren_node), 0u) << "no false alarm";
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 0);

    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, false));
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 2, true));
    const std::vector<call> again = through(marker);
    EXPECT_EQ(sets_of(again, hall_node), halls + 1) << "closed and opened again";
    EXPECT_EQ(sets_of(again, siren_node), 1u) << "an intruder";
    EXPECT_EQ(security_of(&net, away_id).is_alarmed, 1);
}

} // namespace
