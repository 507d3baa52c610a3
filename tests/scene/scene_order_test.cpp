// The order in which a network's news is taken: reports, the host library's
// cache, a new context id with its scenes and the owner's arm, disarm and
// clear, in the order they came, whatever else the Scene thread or storage
// is doing meanwhile; and storage that never holds one network's work for
// another network's card.
#include "tests/scene/scene_support.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>

namespace {

using namespace scene_test;

constexpr uint8_t door_node = 4;     // the front door's contact
constexpr uint8_t intruder_node = 9; // a motion sensor's intrusion notification
constexpr uint8_t siren_node = 5;
constexpr uint8_t hall_node = 6;     // what the door's own scene switches

std::string state_file(const std::string &dir) { return dir + "/scenes_" + net_key + ".state"; }

struct scene_order_fixture : scene_fixture {
    void TearDown() override
    {
        scene_fixture::TearDown();
        cache_forget();
    }

    // The home these tests guard, on the network of `ctx`: the siren's
    // scene, the hall light that the front door's opening switches on, the
    // marker, and "Away", whose alarm is the door opening. A home saved
    // first in its file has the same ids in every file.
    struct door_home {
        uint32_t siren = 0, marker = 0, away = 0;
    };
    static door_home door_home_save(void *ctx, bool armed)
    {
        door_home home;
        home.siren = one_action_scene(ctx, siren_node);
        one_action_scene(ctx, hall_node, {door_event(door_node)});
        scene_def mark;
        mark.name = "mark";
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        EXPECT_EQ(save(ctx, mark, &home.marker), 0);
        security_def away = away_scene(home.siren, armed, door_event(door_node));
        EXPECT_EQ(save_security(ctx, away, &home.away), 0);
        return home;
    }

    // The network stops and is bound again at 06:04:30 UTC of day `day` after
    // the first Monday, a minute before the homes' 07:05 (Berlin) schedules.
    void bind_next_morning(uint64_t day)
    {
        zwscn_exit_network(&net);
        time_passes(monday_utc(6, 4, 30) + day * 24 * 3600 - g_now);
        ASSERT_NO_FATAL_FAILURE(bind());
    }

    // The network stops and, a minute later, is bound again while another
    // network's run keeps the Scene thread busy; without `kept` its state
    // file is lost meanwhile.
    void rebind_while_busy(busy_network &other, bool kept)
    {
        zwscn_exit_network(&net);
        if (!kept)
            std::filesystem::remove(state_file(dir.path));
        time_passes(60);
        ASSERT_NO_FATAL_FAILURE(other.hold());
        ASSERT_NO_FATAL_FAILURE(bind());
    }
};

// The Scene thread runs another network's scene while this network is bound
// and the daemon hands it the cache reader: the cache's answer is taken
// before the live report that came after it. Kept "open" and "closed" in
// the cache (newer) then opened by the intruder: the siren; nothing kept,
// "open" in the cache, then "still open": nothing runs. A cache that holds
// the opening a second after the binding already when it is asked (the
// report on its way, or come before the daemon had the hooks) holds a
// change, not where the door starts from: it runs once, with its live
// report or without it.
TEST_F(scene_order_fixture, TheCachesAnswerGoesBeforeLaterReportsWhileTheThreadIsBusy)
{
    const door_home home = door_home_save(&net, false);
    const uint32_t marker = home.marker, away_id = home.away;
    busy_network other;
    const struct {
        const char *what;
        bool left_open;   // the door's last state before the exit
        bool kept;        // it reached the state file
        bool cached_open; // what the cache holds when it is asked
        bool cached_new;  // stamped a second after the binding, else half a minute before
        bool live;        // an opening a second after the binding comes to the hook
        size_t sirens, halls;
    } cases[] = {
        {"kept open, closed in the cache, opened", true, true, false, false, true, 1, 1},
        {"nothing kept, open in the cache, still open", true, false, true, false, true, 0, 0},
        {"nothing kept, the opening in the cache already", false, false, true, true, true, 1, 1},
        {"kept closed, the opening in the cache already", false, true, true, true, true, 1, 1},
        {"kept closed, the opening in the cache alone", false, true, true, true, false, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(3600);
        ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, away_id, 0), 0);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
        through(marker);
        if (c.left_open) {
            time_passes(5);
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
            through(marker);
        }
        ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, away_id, 1), 0);
        ASSERT_NO_FATAL_FAILURE(rebind_while_busy(other, c.kept));
        const uint64_t bound = g_now;
        const size_t sirens = sets_of(net.seen(), siren_node), halls = sets_of(net.seen(), hall_node);
        time_passes(1);
        cache_hold(&net, hooks, zwscn_ifd(door_node, 0, 0x30),
                   door_report(c.cached_new ? bound + 1 : bound - 30, c.cached_open));
        ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        if (c.live)
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(bound + 1, true));
        other.net.hold = false;
        const std::vector<call> calls = through(marker);
        EXPECT_EQ(sets_of(calls, siren_node) - sirens, c.sirens);
        EXPECT_EQ(sets_of(calls, hall_node) - halls, c.halls);
        EXPECT_EQ(security_of(&net, away_id).is_alarmed, c.sirens);
        cache_forget();
    }
}

// The door was open before a binding or a change of context id, or closed,
// and reports open while another network's run keeps the Scene thread
// busy; the host library caches each report before it hands it on. The
// events start from the state before: at a binding what the cache held when
// it was asked, at a change what the cache holds of the new id's devices (the
// old id's reports name other devices), never from a
// cache that holds the report waiting behind. Still open: nothing runs, no
// false alarm. Opened: the hall light and the siren run once, also when the
// opening was in the cache before the binding asked it, or when the new
// context's scenes are read seconds after the door opened.
TEST_F(scene_order_fixture, EventsStartFromTheStateBeforeABindingOrAContextChange)
{
    const door_home home = door_home_save(&net, true);
    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    int other_scenes = 0;
    {
        // The same home under the other id, with one more scene to tell it by.
        other_network next(dir.path);
        ASSERT_EQ(door_home_save(&next.net, true).away, home.away);
        one_action_scene(&next.net, busy_node);
        other_scenes = zwscn_count_scenes(&next.net);
    }
    const uint32_t door_ifd = zwscn_ifd(door_node, 0, 0x30);
    busy_network other;
    const struct {
        const char *what;
        bool context;      // a change of context id, else a binding
        bool open_before;  // the door's last report before it
        bool cached_first; // a binding: the opening is in the cache before it is asked
        uint64_t read_late; // seconds the Scene thread stays busy after the opening
        size_t halls, sirens;
    } cases[] = {
        {"a binding, open before, open again", false, true, false, 0, 0, 0},
        {"a binding, closed before, opened", false, false, false, 0, 1, 1},
        {"a binding, closed before, the opening in the cache before the ask", false, false, true, 0, 1, 1},
        // The old id's reports tell nothing of the new id's devices, and the
        // cache holds only the report that waits behind the change.
        {"a context change, open before under the old id, open under the new", true, true, false, 0, 1, 1},
        {"a context change, closed before, opened, cached before the new scenes ask", true, false, false, 0, 1, 1},
        {"a context change, closed before, opened, its scenes read 5 s later", true, false, false, 5, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zwscn_exit_network(&net);
        std::filesystem::remove(state_file(dir.path));
        std::filesystem::remove(dir.path + "/scenes_" + other_key + ".state");
        time_passes(3600);
        ASSERT_NO_FATAL_FAILURE(bind());
        const auto cache_is = [&](uint64_t t, bool open) {
            cache_forget();
            cache_hold(&net, hooks, door_ifd, door_report(t, open));
        };
        const auto device_reports = [&](uint64_t t, bool open) {
            cache_is(t, open);
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(t, open));
        };
        cache_forget();
        if (c.context) {
            ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        }
        const uint64_t before = g_now;
        device_reports(before, c.open_before);
        through(home.marker);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, home.away, 0), 0);
        if (c.context) {
            ASSERT_NO_FATAL_FAILURE(other.hold());
            hooks.op_notify(&net, 0, 0, key, sizeof key);
        } else {
            ASSERT_NO_FATAL_FAILURE(rebind_while_busy(other, false));
            cache_is(c.cached_first ? g_now + 1 : before, c.cached_first || c.open_before);
            ASSERT_EQ(zwscn_cache_get_set(&net, cache_replayer), 0);
        }
        const size_t halls = sets_of(net.seen(), hall_node), sirens = sets_of(net.seen(), siren_node);
        device_reports(g_now + 1, true);
        // The other network's run goes on meanwhile.
        time_passes(c.read_late);
        other.net.hold = false;
        if (c.context) {
            ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == other_scenes; }));
        }
        const std::vector<call> calls = through(home.marker);
        EXPECT_EQ(sets_of(calls, hall_node) - halls, c.halls);
        EXPECT_EQ(sets_of(calls, siren_node) - sirens, c.sirens);
        EXPECT_EQ(security_of(&net, home.away).is_alarmed, c.sirens);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, home.away, 0), 0);
    }
}

// The owner disarms, or clears the alarm, while the card hangs on the
// alarm's write: the siren-off scene runs and the clear is in force at
// once, and the answer comes once the file took it; a restart keeps it.
TEST_F(scene_order_fixture, ADisarmOrClearTakesEffectWhileTheCardHangs)
{
    constexpr uint8_t siren_off_node = 7;
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t siren_off = one_action_scene(&net, siren_off_node);
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    away.rec.scene_id_at_disarm = siren_off;
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    const struct {
        const char *what;
        std::function<int()> call;
        std::function<bool()> in_force;
        std::function<bool()> kept;
    } cases[] = {
        {"a disarm", [&] { return zwscn_security_scene_set_arm_state(&net, id, 0); },
         [&] { return sets_of(net.seen(), siren_off_node) == 1 && security_of(&net, id).is_armed == 0; },
         [&] { return security_of(&net, id).is_armed == 0 && security_of(&net, id).is_alarmed == 0; }},
        {"a clear", [&] { return zwscn_security_scene_set_alarm_state(&net, id, 0); },
         [&] { return security_of(&net, id).is_alarmed == 0; },
         [&] { return security_of(&net, id).is_armed == 1 && security_of(&net, id).is_alarmed == 0; }},
    };
    uint8_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(3600);
        ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
        std::atomic<bool> answered{false};
        int answer = -100;
        {
            write_gate card(std::string("scenes_") + net_key);
            // Runs asked for wait for the alarm's write; the siren does not.
            const size_t sirens = sets_of(net.seen(), siren_node);
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
            ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), siren_node) == sirens + 1; }));
            ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "the alarm's write hangs";
            std::thread owner([&] {
                answer = c.call();
                answered = true;
            });
            EXPECT_TRUE(eventually(c.in_force)) << "in force while the card hangs";
            EXPECT_TRUE(card.stuck());
            EXPECT_FALSE(answered.load()) << "answered before it was written";
            card.open();
            owner.join();
        }
        EXPECT_EQ(answer, 0);
        rebind();
        EXPECT_TRUE(c.kept());
    }
}

// The door opens during a long run, and 300 temperature values follow
// while the Scene thread is held: the queue drops values, never the armed
// door's report. A flood of values no event watches does the same; so does
// a queue that runs asked for have filled before the door opens (none of
// them is dropped either).
TEST_F(scene_order_fixture, AFullQueueKeepsWhatASecurityEventWatches)
{
    constexpr uint8_t thermometer = 12;
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t busy = one_action_scene(&net, busy_node);
    one_action_scene(&net, hall_node, {sensor_event(thermometer, 1, 250, 400)});
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, true, door_event(door_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
    through(marker);
    const auto values = [&](uint8_t node) {
        for (int i = 0; i < 300; i++)
            report(node, 0x31, ZWSCN_REPORT_SENSOR,
                   sensor_report(g_now + 2 + static_cast<uint64_t>(i), 1, static_cast<int16_t>(200 + i % 2 * 100)));
        return size_t{0};
    };
    const auto runs = [&] {
        size_t queued = 0;
        while (queued < 1000 && zwscn_execute_scene(&net, busy) == 0)
            queued++;
        return queued;
    };
    const struct {
        const char *what;
        std::function<size_t()> fill; // the runs of the busy scene it queued
        bool door_first;
    } cases[] = {
        {"values an ordinary event watches", [&] { return values(thermometer); }, true},
        {"values no event watches", [&] { return values(13); }, true},
        {"runs asked for, before the door", runs, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(3600);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
        through(marker);
        const size_t sirens = sets_of(net.seen(), siren_node);
        const size_t busies = sets_of(net.seen(), busy_node);
        net.hold = true;
        ASSERT_EQ(zwscn_execute_scene(&net, busy), 0);
        ASSERT_TRUE(eventually([&] { return net.held.load(); }));
        if (c.door_first)
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true));
        const size_t queued = c.fill();
        if (!c.door_first)
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, true));
        net.hold = false;
        EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), busy_node) == busies + 1 + queued; }))
            << "every run asked for";
        EXPECT_EQ(sets_of(through(marker), siren_node), sirens + 1) << "the siren";
        EXPECT_EQ(security_of(&net, id).is_alarmed, 1);
    }
}

// The context id changes to that of a home whose "Away" is armed, on a
// card that hangs while the old files are written: the intrusion reported
// meanwhile waits for the new scenes and runs their siren.
TEST_F(scene_order_fixture, AnIntrusionDuringAContextChangeMeetsTheNewScenes)
{
    uint32_t new_marker = 0;
    {
        other_network home(dir.path);
        const uint32_t siren = one_action_scene(&home.net, siren_node);
        scene_def mark;
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        ASSERT_EQ(save(&home.net, mark, &new_marker), 0);
        security_def away = away_scene(siren, true, intrusion_event(intruder_node));
        uint32_t away_id = 0;
        ASSERT_EQ(save_security(&home.net, away, &away_id), 0);
    }
    one_action_scene(&net, hall_node, {door_event(door_node)});
    const uint32_t marker = marker_scene();
    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    {
        // This network's door takes a state that its state file lacks: the
        // card hangs on it, whether the writer writes it at once or the old
        // files take it before the new ones are read.
        write_gate card(std::string("scenes_") + net_key);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
        ASSERT_EQ(sets_of(through(marker), hall_node), 1u);
        hooks.op_notify(&net, 0, 0, key, sizeof key);
        ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "the old files' write hangs";
        report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now + 1, 1));
    }
    ASSERT_TRUE(eventually([&] { return zwscn_count_security_scenes(&net) == 1; }));
    EXPECT_EQ(sets_of(through(new_marker), siren_node), 1u) << "the new scenes' siren";
    zwscn_security_scene_obj *obj = nullptr;
    ASSERT_EQ(zwscn_get_security_scene_by_index(&net, 0, &obj), 0);
    zwscn_security_scene_t away{};
    ASSERT_EQ(zwscn_security_scene_copy(&away, obj), 0);
    zwscn_security_scene_free(obj);
    EXPECT_EQ(away.is_alarmed, 1);
    for (zwscn_state_t *st : {&away.lt_arm, &away.lt_disarm, &away.lt_alarm_on, &away.lt_alarm_off})
        if (st->event) {
            std::free(st->event->param);
            std::free(st->event);
        }
}

// The context id changes while this network's card hangs on a write of its
// state file: the scenes stored under the new id take over at once, so that
// an intrusion meets the new armed alarm, and the owner's disarm runs the new
// siren-off scene, while the card still hangs. The old files get what their
// scenes took last (the door closed after the write began) once it is back.
TEST_F(scene_order_fixture, ANewContextsScenesTakeOverWhileTheOldCardHangs)
{
    constexpr uint8_t siren_off_node = 7;
    uint32_t away_id = 0;
    {
        other_network home(dir.path);
        const uint32_t siren = one_action_scene(&home.net, siren_node);
        security_def away = away_scene(siren, true, intrusion_event(intruder_node));
        away.rec.scene_id_at_disarm = one_action_scene(&home.net, siren_off_node);
        ASSERT_EQ(save_security(&home.net, away, &away_id), 0);
    }
    one_action_scene(&net, hall_node, {door_event(door_node)});
    const uint32_t marker = marker_scene();
    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    std::atomic<int> answer{-100};
    const struct {
        const char *what;
        std::function<void()> act;
        uint8_t node; // what the new scenes run for it
    } cases[] = {
        {"an intrusion",
         [&] { report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, 1)); }, siren_node},
        {"the owner's disarm", [&] { answer = zwscn_security_scene_set_arm_state(&net, away_id, 0); },
         siren_off_node},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zwscn_exit_network(&net);
        std::filesystem::remove(state_file(dir.path));
        time_passes(3600);
        ASSERT_NO_FATAL_FAILURE(bind());
        const size_t runs = sets_of(net.seen(), c.node), halls = sets_of(net.seen(), hall_node);
        std::thread owner;
        {
            write_gate card(std::string("scenes_") + net_key);
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true));
            ASSERT_EQ(sets_of(through(marker), hall_node), halls + 1);
            ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "the door's state hangs on the card";
            report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 1, false));
            hooks.op_notify(&net, 0, 0, key, sizeof key);
            owner = std::thread(c.act);
            EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), c.node) == runs + 1; }))
                << "the new scenes ran it while the old card hangs";
            EXPECT_TRUE(card.stuck());
        }
        owner.join();
        if (c.node == siren_off_node) {
            EXPECT_EQ(answer.load(), 0);
        }
        // Back on the old context id: the door was left closed.
        zwscn_exit_network(&net);
        ASSERT_NO_FATAL_FAILURE(bind());
        const size_t before = sets_of(net.seen(), hall_node);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now + 2, true));
        EXPECT_EQ(sets_of(through(marker), hall_node), before + 1) << "the old files took the door closed";
    }
}

// The scene file could not be opened at the binding, and a context change
// waits in the stream behind another network's long run when the owner
// saves a scene or disarms: the file is read again, and the owner's change
// is made on the scenes of the new context id once the stream reaches it,
// never refused for the change the library itself has queued.
TEST_F(scene_order_fixture, AnOwnersChangeOnAnUnreadableFileWaitsForTheContextChangeAhead)
{
    constexpr uint8_t siren_off_node = 7;
    uint32_t away_id = 0;
    int home_scenes = 0;
    {
        other_network home(dir.path);
        security_def away = away_scene(0, true, intrusion_event(intruder_node));
        away.rec.scene_id_at_disarm = one_action_scene(&home.net, siren_off_node);
        ASSERT_EQ(save_security(&home.net, away, &away_id), 0);
        home_scenes = zwscn_count_scenes(&home.net);
    }
    marker_scene();
    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    busy_network other;
    uint32_t saved = 0;
    const struct {
        const char *what;
        std::function<int()> call;
        std::function<bool(void *)> made; // on the new context's scenes
        uint8_t runs;                     // the node its scene sets, 0 for none
    } cases[] = {
        {"a save",
         [&] {
             scene_def def;
             def.actions.push_back(action(hall_node, 0, 0x25, {0xFF}));
             return save(&net, def, &saved);
         },
         [&](void *ctx) { return zwscn_count_scenes(ctx) == home_scenes + 1 && zwscn_count_actions(ctx, saved) == 1; },
         0},
        {"a disarm", [&] { return zwscn_security_scene_set_arm_state(&net, away_id, 0); },
         [&](void *ctx) { return security_of(ctx, away_id).is_armed == 0; }, siren_off_node},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zwscn_exit_network(&net);
        ASSERT_NO_FATAL_FAILURE(bind_unreadable(&net, dir.path, &hooks));
        ASSERT_EQ(zwscn_count_scenes(&net), 0);
        ASSERT_NO_FATAL_FAILURE(other.hold());
        hooks.op_notify(&net, 0, 0, key, sizeof key);
        std::atomic<int> answer{-100};
        std::thread owner([&] { answer = c.call(); });
        EXPECT_FALSE(eventually([&] { return answer.load() != -100; }, 500ms))
            << "answered before the stream reached the context change ahead";
        other.net.hold = false;
        owner.join();
        EXPECT_EQ(answer.load(), 0);
        EXPECT_TRUE(c.made(&net));
        if (c.runs != 0) {
            EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), c.runs) == 1; }));
        }
        zwscn_exit_network(&net);
        other_network home(dir.path);
        EXPECT_TRUE(c.made(&home.net)) << "in the new context's file";
    }
}

// This network's card hangs on its alarm's write; another network's alarm
// is written on its own card, and its work after it goes on: a run asked
// for and a status update.
TEST_F(scene_order_fixture, ANetworkNeverWaitsForAnothersCard)
{
    constexpr uint8_t light_node = 7;
    const uint32_t marker = marker_scene();
    security_def away = away_scene(0, true, intrusion_event(intruder_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    other_network other(dir.path);
    const uint32_t light = one_action_scene(&other.net, light_node);
    security_def other_away = away_scene(0, true, intrusion_event(intruder_node));
    uint32_t other_id = 0;
    ASSERT_EQ(save_security(&other.net, other_away, &other_id), 0);
    const struct {
        const char *what;
        std::function<int()> ask;
        char call;
    } cases[] = {
        {"a run asked for", [&] { return zwscn_execute_scene(&other.net, light); }, 's'},
        {"a status update", [&] { return zwscn_status_update_scene(&other.net, light); }, 'g'},
    };
    uint8_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(3600);
        {
            write_gate card(std::string("scenes_") + net_key);
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
            ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "this network's alarm write hangs";
            other.report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, seq));
            ASSERT_TRUE(eventually([&] { return security_of(&other.net, other_id).is_alarmed == 1; }));
            const auto calls_of = [&] {
                size_t n = 0;
                for (const call &k : other.net.seen())
                    n += k.what == c.call && k.node_id == light_node ? 1 : 0;
                return n;
            };
            const size_t before = calls_of();
            ASSERT_EQ(c.ask(), 0);
            EXPECT_TRUE(eventually([&] { return calls_of() > before; })) << "while the other card hangs";
            EXPECT_TRUE(card.stuck());
        }
        through(marker);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&other.net, other_id, 0), 0);
    }
}

// The scene file cannot be opened at the binding and is read at 07:01, the
// minute of a schedule: that minute's run is not lost to a look at the
// minute that found no scenes, on any day, nor run twice.
TEST_F(scene_order_fixture, ScenesReadAgainAtAMinuteRunThatMinutesSchedules)
{
    constexpr uint8_t coffee_node = 7;
    // Berlin's time as a rule: no zone file to open.
    constexpr const char *berlin_rule = "CET-1CEST,M3.5.0,M10.5.0/3";
    one_action_scene(&net, coffee_node, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 1}});
    const uint32_t marker = marker_scene();
    through(marker); // at 06:00:30 in Berlin
    for (size_t day = 0; day < 3; day++) {
        SCOPED_TRACE(day);
        zwscn_exit_network(&net);
        time_passes(monday_utc(6, 0, 30) + (day + 1) * 24 * 3600 - g_now); // 07:00:30 the next day
        ASSERT_NO_FATAL_FAILURE(bind_unreadable(&net, dir.path, &hooks, berlin_rule));
        ASSERT_EQ(zwscn_count_scenes(&net), 0);
        time_passes(30); // 07:01:00
        ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 2; }));
        EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), coffee_node) == day + 1; }))
            << "the 07:01 schedule";
        EXPECT_EQ(sets_of(through(marker), coffee_node), day + 1) << "once";
    }
}

// The context id changes a second before 07:05, the minute of a schedule
// in both homes' files: the old home's 07:05 run never comes, as that minute
// began under the new id (whose devices the old scenes' node ids no longer
// name), also when another network's run keeps the Scene thread until the
// minute began; the new home's run comes once, when its scenes are in. A
// change ten seconds into the minute, which the thread had not looked at yet,
// leaves that minute to the old scenes, but their run had not begun when
// their scenes went: it is dropped, never run on the new home's devices; the
// new scenes look at the minute again.
TEST_F(scene_order_fixture, AMinuteThatBeganAfterAContextChangeIsTheNewScenes)
{
    constexpr uint8_t old_node = 7, new_node = 8;
    const zwscn_schedule_t at_0705{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 5}; // Berlin, 06:05 UTC
    uint32_t new_marker = 0;
    {
        other_network home(dir.path);
        one_action_scene(&home.net, new_node, {}, {at_0705});
        scene_def mark;
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        ASSERT_EQ(save(&home.net, mark, &new_marker), 0);
    }
    one_action_scene(&net, old_node, {}, {at_0705});
    ASSERT_EQ(marker_scene(), new_marker) << "one marker id in both files";
    busy_network other;
    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    const struct {
        const char *what;
        int change_second; // of 06:04 UTC; 70 is ten seconds into 06:05
        bool busy;
        size_t old_runs, new_runs;
    } cases[] = {
        {"a second before, the thread idle", 59, false, 0, 1},
        {"a second before, the thread busy until the minute began", 59, true, 0, 1},
        {"ten seconds into a minute the thread had not looked at", 70, true, 0, 1},
    };
    uint64_t day = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(bind_next_morning(++day));
        const std::vector<call> before = through(new_marker);
        const size_t old_before = sets_of(before, old_node), new_before = sets_of(before, new_node);
        if (c.busy) {
            ASSERT_NO_FATAL_FAILURE(other.hold());
        }
        time_passes(static_cast<uint64_t>(c.change_second - 30));
        hooks.op_notify(&net, 0, 0, key, sizeof key);
        if (!c.busy) {
            ASSERT_TRUE(eventually([&] { return std::string(scene_of(1).name) == "node 8"; })) << "the new scenes are in";
        }
        time_passes(c.change_second < 60 ? 2 : 1);
        other.net.hold = false;
        EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), new_node) == new_before + c.new_runs; }))
            << "the new home's 07:05";
        const std::vector<call> after = through(new_marker);
        EXPECT_EQ(sets_of(after, new_node), new_before + c.new_runs) << "the new home's 07:05, once";
        EXPECT_EQ(sets_of(after, old_node), old_before + c.old_runs) << "the old home's 07:05";
    }
}

// A state file that cannot be written (a folder in its way) while the
// scene file changes at every pass of the writer (a keypad arms and
// disarms): one line, and a try again after the gap, not at every pass.
std::atomic<int> g_scene_writes{0};

int scene_writes_count(zws_write_step step, const char *path)
{
    const std::string p = path ? path : "";
    if (step == zws_write_step::rename && p.size() > 4 && p.compare(p.size() - 4, 4, ".dat") == 0)
        g_scene_writes++;
    return 0;
}

TEST_F(scene_order_fixture, AStateFileThatCannotBeWrittenIsTriedAfterTheGapAlone)
{
    constexpr uint8_t keypad = 8;
    const uint32_t marker = marker_scene();
    security_def away = away_scene(0, false, intrusion_event(intruder_node));
    away.lists[0].push_back(event(keypad, 0, 0x62, 2, {0xFF}));
    away.lists[1].push_back(event(keypad, 0, 0x62, 2, {0x00}));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    through(marker);
    const std::string file = state_file(dir.path);
    std::filesystem::remove(file);
    ASSERT_TRUE(std::filesystem::create_directory(file));

    zws_write_step_hook_set(scene_writes_count);
    uint64_t t = g_now;
    for (int i = 0; i < 3; i++)
        for (const uint8_t mode : {0xFF, 0x00}) {
            const int writes = g_scene_writes.load();
            report(keypad, 0x62, ZWSCN_REPORT_VALUE, value_report(++t, mode));
            ASSERT_TRUE(eventually([&] { return g_scene_writes.load() > writes; })) << "the writer wrote the arm state";
        }
    zws_write_step_hook_set(nullptr);
    EXPECT_EQ(lines_with(log, "Failed to store the scenes' event states"), 1u) << "once, not at every pass";

    time_passes(31);
    EXPECT_TRUE(eventually([&] { return lines_with(log, "Failed to store the scenes' event states") == 2; }))
        << "after the gap";
    std::filesystem::remove(file);
    time_passes(31);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_regular_file(file); }));
}

// A save that adds a security watch on the door while the door's reports
// wait: they are taken in the order they came, so the event ends on the
// last one (closed); the opening came before the save, and is where the
// event starts, not an intrusion.
TEST_F(scene_order_fixture, ASaveThatAddsAWatchKeepsTheOrderOfWaitingReports)
{
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t busy = one_action_scene(&net, busy_node);
    const uint32_t marker = marker_scene();
    net.hold = true;
    ASSERT_EQ(zwscn_execute_scene(&net, busy), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    const uint64_t opened = g_now + 1, closed = g_now + 2;
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(opened, true));
    security_def away = away_scene(siren, true, door_event(door_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(closed, false));
    net.hold = false;
    EXPECT_EQ(sets_of(through(marker), siren_node), 0u) << "the opening, before the door was watched";
    zwscn_event_t *event = nullptr;
    ASSERT_EQ(zwscn_get_alarm_security_event_by_index(&net, id, 0, &event), 0);
    EXPECT_EQ(event->status, ZWSCN_EV_NO_MATCH) << "the door is closed";
    EXPECT_EQ(event->sutime, closed);
    std::free(event->param);
    std::free(event);
}

// Ends the other network's long run at the end of the scope, also where an
// assertion cut the scope short: its network's exit would wait for it.
struct hold_until_scope_end {
    busy_network &other;
    ~hold_until_scope_end() { other.net.hold = false; }
};

// A run of this network on `node` that keeps the Scene thread until the test
// opens the gate for it: what is queued behind it waits, in place.
struct run_gate {
    uint8_t node;
    std::atomic<int> entered{0};
    std::atomic<int> opened{0};
    void note(const call &c)
    {
        if (c.what != 's' || c.node_id != node)
            return;
        const int mine = ++entered;
        while (opened.load() < mine)
            std::this_thread::sleep_for(1ms);
    }
    // The runs held so far go on; later ones are held again.
    void open() { opened = entered.load(); }
};

// The threads of this process whose name ends in `suffix`: the library's
// reader of a new context id's scenes ("SceneRead") is there until it
// handed them to the Scene thread.
size_t threads_named(const std::string &suffix)
{
    size_t found = 0;
    std::error_code none;
    for (std::filesystem::directory_iterator it("/proc/self/task", none), end; !none && it != end;
         it.increment(none)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        found += name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return found;
}

struct waiting_run_fixture : scene_order_fixture {
    static constexpr uint8_t long_node = 11; // a chime whose announcement takes its time
    run_gate gate{long_node};
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(scene_order_fixture::SetUp());
        net.on_call = [this](const call &c) { gate.note(c); };
    }
    void TearDown() override
    {
        gate.opened = INT_MAX;
        scene_order_fixture::TearDown();
    }
};

// A run waits behind a long run of the network (a chime) while the scene
// its id names goes: the context id changes to that of a home whose file
// holds other scenes under the same ids, read slowly while the runs wait (the
// network runs nothing of the scenes that go while it reads the new ones, so
// the chime waits too); or the owner deletes the scene and saves another
// under its id while the chime runs. The run is dropped with a line, and
// never runs what the id names now: an intrusion's siren does not open the
// new home's front door, the owner's run and the 07:05 of the porch light do
// not open its garage door, and the new scene saved under the porch light's
// id does not run for the old one's run. A scene only edited meanwhile is
// still the scene the run was queued for: it runs once, as edited.
TEST_F(waiting_run_fixture, AWaitingRunNeverBecomesAnotherScene)
{
    constexpr uint8_t porch_node = 6, front_door = 21, garage_door = 22, new_porch_node = 23;
    const zwscn_schedule_t at_0705{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 5}; // Berlin, 06:05 UTC
    std::vector<uint32_t> new_ids;
    {
        other_network home(dir.path);
        for (const uint8_t node : {uint8_t{25}, front_door, garage_door, uint8_t{99}})
            new_ids.push_back(one_action_scene(&home.net, node)); // node 99: the marker
    }
    const std::string new_file = dir.path + "/scenes_" + other_key + ".dat";
    const std::vector<uint8_t> new_home = file_bytes(new_file);
    ASSERT_FALSE(new_home.empty());

    const auto porch_save = [&](uint32_t id, uint8_t node, std::vector<zwscn_schedule_t> schedules) {
        scene_def def;
        def.name = "porch";
        def.id = id;
        def.actions.push_back(action(node, 0, 0x25, {0xFF}));
        def.schedules = std::move(schedules);
        uint32_t saved = 0;
        EXPECT_EQ(save(&net, def, &saved), 0);
        return saved;
    };
    const uint32_t chime = one_action_scene(&net, long_node);
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t porch = porch_save(0, porch_node, {at_0705});
    const uint32_t marker = marker_scene();
    ASSERT_EQ(std::vector<uint32_t>({chime, siren, porch, marker}), new_ids) << "one id, another scene in each file";
    // An intrusion rings the chime first, then the siren.
    for (const uint32_t alarm_scene : {chime, siren}) {
        security_def def = away_scene(alarm_scene, true, intrusion_event(intruder_node));
        uint32_t id = 0;
        ASSERT_EQ(save_security(&net, def, &id), 0);
    }

    char key[25] = {};
    std::snprintf(key, sizeof key, "%s", other_key);
    busy_network other;
    // What queues the chime's run and, behind it, the run that waits.
    const auto intrusion = [&] { report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, 1)); };
    const auto owners_run = [&] {
        ASSERT_EQ(zwscn_execute_scene(&net, chime), 0);
        ASSERT_EQ(zwscn_execute_scene(&net, porch), 0);
    };
    const auto porch_0705 = [&] {
        ASSERT_EQ(zwscn_execute_scene(&net, chime), 0);
        time_passes(40); // 07:05:10 in Berlin
    };
    // What the owner does to the porch light while its run waits.
    const auto replaced = [&] {
        ASSERT_EQ(zwscn_del_scene(&net, porch), 0);
        ASSERT_EQ(porch_save(porch, new_porch_node, {}), porch);
    };
    const auto edited = [&] { ASSERT_EQ(porch_save(porch, new_porch_node, {}), porch); };
    const struct {
        const char *what;
        std::function<void()> queue;
        bool context; // the context id changes behind them
        std::function<void()> owner;
        uint32_t id;
        uint8_t trigger;
        uint8_t node; // what the id names when the run is taken
        size_t runs;  // of `node`
    } cases[] = {
        {"an intrusion's siren, a new context id", intrusion, true, nullptr, siren, ZWSCN_TRIGGER_SECURITY,
         front_door, 0},
        {"the owner's run, a new context id", owners_run, true, nullptr, porch, ZWSCN_TRIGGER_MANUAL, garage_door, 0},
        {"a schedule's run, a new context id", porch_0705, true, nullptr, porch, ZWSCN_TRIGGER_SCHEDULE, garage_door,
         0},
        {"the owner's run, the scene deleted and another saved under its id", owners_run, false, replaced, porch,
         ZWSCN_TRIGGER_MANUAL, new_porch_node, 0},
        {"the owner's run, the scene edited", owners_run, false, edited, porch, ZWSCN_TRIGGER_MANUAL, new_porch_node,
         1},
    };
    uint64_t day = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(bind_next_morning(++day));
        ASSERT_EQ(porch_save(porch, porch_node, {at_0705}), porch);
        std::optional<held_file> card;
        if (c.context) {
            card.emplace(new_file, new_home);
            ASSERT_TRUE(card->made());
        }
        const std::vector<call> before = through(marker);
        const std::string gone = "Scene " + std::to_string(c.id) + " is gone: its run (trigger " +
                                 std::to_string(c.trigger) + ") is dropped";
        const size_t gone_before = lines_with(log, gone);
        const int chimes = gate.entered.load();
        {
            // All of it waits behind another network's run: the change comes
            // before the chime's run starts, which keeps the run behind it
            // waiting while the new scenes are read.
            ASSERT_NO_FATAL_FAILURE(other.hold());
            hold_until_scope_end hold{other};
            ASSERT_NO_FATAL_FAILURE(c.queue());
            if (c.context)
                hooks.op_notify(&net, 0, 0, key, sizeof key);
        }
        if (c.context) {
            ASSERT_TRUE(card->hand_over()) << "the new home's scenes are read while the runs wait";
            ASSERT_TRUE(eventually([] { return threads_named("Read") == 0; })) << "and handed over";
        } else {
            ASSERT_TRUE(eventually([&] { return gate.entered.load() == chimes + 1; })) << "the chime holds the thread";
        }
        if (c.owner) {
            ASSERT_NO_FATAL_FAILURE(c.owner());
        }
        gate.open();
        if (c.context) {
            // The marker's run names the new home's marker once its scenes are in.
            ASSERT_TRUE(eventually([&] { return zwscn_count_security_scenes(&net) == 0; }))
                << "the new home's scenes are in";
        }
        const std::vector<call> after = through(marker);
        EXPECT_EQ(sets_of(after, c.node) - sets_of(before, c.node), c.runs) << "what the id names now";
        EXPECT_EQ(sets_of(after, siren_node) + sets_of(after, porch_node),
                  sets_of(before, siren_node) + sets_of(before, porch_node))
            << "the scene the run was queued for";
        EXPECT_EQ(lines_with(log, gone) - gone_before, c.runs == 0 ? 1u : 0u) << gone;
        EXPECT_EQ(gate.entered.load(), chimes + (c.context ? 0 : 1)) << "the chime's run, of the scenes that went";
    }
}

// Alarm notifications of an armed "Away" within 300 s of the last one are
// one burst, however long the later one waited for the Scene thread: a
// notification that came 200 s (or 299 s) after the first, and was taken
// 400 s after it behind another network's long run, rings no siren; one
// that came 301 s after the first is a new intrusion.
TEST_F(scene_order_fixture, ABurstIsMeasuredBetweenArrivalsNotWhenTheyAreTaken)
{
    const uint32_t siren = one_action_scene(&net, siren_node);
    const uint32_t marker = marker_scene();
    security_def away = away_scene(siren, true, intrusion_event(intruder_node));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    busy_network other;
    constexpr uint64_t taken = 400; // seconds after the first, when the thread is free
    const struct {
        const char *what;
        uint64_t arrived; // seconds after the first
        size_t sirens;    // for the later one
    } cases[] = {
        {"came 200 s after the first", 200, 0},
        {"came 299 s after the first", 299, 0},
        {"came 301 s after the first", 301, 1},
    };
    uint8_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        time_passes(3600);
        ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
        const size_t sirens = sets_of(through(marker), siren_node);
        report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
        ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), siren_node) == sirens + 1; })) << "the intrusion";
        {
            ASSERT_NO_FATAL_FAILURE(other.hold());
            hold_until_scope_end hold{other};
            time_passes(c.arrived);
            report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
            time_passes(taken - c.arrived);
        }
        EXPECT_EQ(sets_of(through(marker), siren_node), sirens + 1 + c.sirens);
        EXPECT_EQ(security_of(&net, id).is_alarmed, 1);
    }
}

// What asks this network for a run while its card is busy with the alarm's
// write, and the node the run sets: the owner's run of the hall light, the
// coffee machine's 07:05 reached meanwhile (from 07:04:40), and the entry
// light that the door's opening runs, which never waited for a write.
struct run_asked {
    const char *what;
    std::function<void()> ask;
    uint8_t node;
};

struct alarm_write_fixture : scene_order_fixture {
    static constexpr uint8_t coffee_node = 8, entry_node = 10;
    uint32_t away_id = 0, hall = 0, marker = 0;
    uint8_t seq = 0;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(scene_order_fixture::SetUp());
        const uint32_t siren = one_action_scene(&net, siren_node);
        hall = one_action_scene(&net, hall_node);
        one_action_scene(&net, coffee_node, {}, {{ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 5}}); // Berlin, 06:05 UTC
        one_action_scene(&net, entry_node, {door_event(door_node)});
        marker = marker_scene();
        security_def away = away_scene(siren, true, intrusion_event(intruder_node));
        ASSERT_EQ(save_security(&net, away, &away_id), 0);
    }
    std::vector<run_asked> runs_asked()
    {
        return {
            {"the owner's run", [this] { ASSERT_EQ(zwscn_execute_scene(&net, hall), 0); }, hall_node},
            {"a schedule's minute", [] { time_passes(30); }, coffee_node},
            {"the door's event", [this] { report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, true)); },
             entry_node},
        };
    }
    // The next day at 07:04:40 in Berlin, the alarm cleared and the door
    // closed; hands back the runs of `node` so far.
    size_t next_day(uint64_t day, uint8_t node)
    {
        time_passes(monday_utc(6, 4, 40) + day * 24 * 3600 - g_now);
        EXPECT_EQ(zwscn_security_scene_set_alarm_state(&net, away_id, 0), 0);
        report(door_node, 0x30, ZWSCN_REPORT_VALUE, door_report(g_now, false));
        return sets_of(through(marker), node);
    }
    // An intrusion while "Away" is armed: the siren runs, and the alarm goes
    // to the card.
    void intrusion()
    {
        const size_t sirens = sets_of(net.seen(), siren_node);
        report(intruder_node, 0x71, ZWSCN_REPORT_SENSOR, intrusion_report(g_now, ++seq));
        ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), siren_node) == sirens + 1; })) << "the siren";
    }
};

// The card hangs on the network's alarm write: a run asked for meanwhile
// runs while the write still hangs, and once: memory is what runs read, and
// no run waits for a write.
TEST_F(alarm_write_fixture, NoRunWaitsForItsNetworksAlarmWrite)
{
    uint64_t day = 0;
    for (const run_asked &c : runs_asked()) {
        SCOPED_TRACE(c.what);
        const size_t runs = next_day(++day, c.node);
        {
            write_gate card(std::string("scenes_") + net_key);
            ASSERT_NO_FATAL_FAILURE(intrusion());
            ASSERT_TRUE(eventually([&] { return card.stuck(); })) << "the alarm's write hangs";
            ASSERT_NO_FATAL_FAILURE(c.ask());
            EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), c.node) == runs + 1; }, 10s)) << "it ran";
            EXPECT_TRUE(card.stuck()) << "while the alarm's write hangs";
        }
        EXPECT_EQ(sets_of(through(marker), c.node), runs + 1) << "once";
    }
}

// A card that takes 700 ms per sync of this network's files.
std::atomic<int> g_slow_syncs{0};

int slow_card(zws_write_step step, const char *path)
{
    if ((step == zws_write_step::fsync || step == zws_write_step::folder_sync) && path &&
        std::strstr(path, net_key) != nullptr) {
        g_slow_syncs++;
        std::this_thread::sleep_for(700ms);
    }
    return 0;
}

struct slow_card_in_use {
    slow_card_in_use() { zws_write_step_hook_set(slow_card); }
    ~slow_card_in_use() { zws_write_step_hook_set(nullptr); }
    slow_card_in_use(const slow_card_in_use &) = delete;
    slow_card_in_use &operator=(const slow_card_in_use &) = delete;
};

// On a slow card the alarm's write takes seconds: a run asked for while it
// syncs comes within half a second of the ask, as it would on any card.
TEST_F(alarm_write_fixture, ARunComesSoonWhileASlowCardWritesTheAlarm)
{
    uint64_t day = 0;
    for (const run_asked &c : runs_asked()) {
        SCOPED_TRACE(c.what);
        const size_t runs = next_day(++day, c.node);
        slow_card_in_use card;
        const int syncs = g_slow_syncs.load();
        ASSERT_NO_FATAL_FAILURE(intrusion());
        ASSERT_TRUE(eventually([&] { return g_slow_syncs.load() > syncs; })) << "the alarm's write syncs";
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(c.ask());
        ASSERT_TRUE(eventually([&] { return sets_of(net.seen(), c.node) == runs + 1; })) << "it ran";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    }
}

// Two networks on one storage folder and context id would write over each
// other's scenes: the second binding is refused with a line, and the first
// goes on saving and running; once the first exits, the second binds and
// finds what the first saved. Another context id in the same folder, or the
// same id in another folder, is another file, and binds.
TEST_F(scene_order_fixture, ASecondNetworkOnOneScenesFileIsRefused)
{
    temp_dir elsewhere;
    const struct {
        const char *what;
        const std::string *folder;
        const char *key;
        int result;
    } cases[] = {
        {"the same folder and context id", &dir.path, net_key, ZWSCN_ERR_ARGS},
        {"the same folder, another context id", &dir.path, other_key, ZWSCN_OK},
        {"another folder, the same context id", &elsewhere.path, net_key, ZWSCN_OK},
    };
    uint8_t node = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_net second;
        zwscn_init_network_t p = bind_record(&second, *c.folder);
        std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", c.key);
        const std::string line =
            std::string("Scene library: context id ") + c.key + " in '" + *c.folder + "' is bound by another network";
        zwscn_hooks_t *block = nullptr;
        const int bound = zwscn_init_network(&p, &block);
        std::free(block);
        EXPECT_EQ(bound, c.result);
        EXPECT_EQ(lines_with(log, line), c.result == ZWSCN_OK ? 0u : 1u) << line;
        // The first goes on as before.
        const uint32_t scene = one_action_scene(&net, ++node);
        ASSERT_EQ(zwscn_execute_scene(&net, scene), 0);
        EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), node) == 1; }));
        EXPECT_EQ(second.count(), 0u);
        if (bound == ZWSCN_OK)
            zwscn_exit_network(&second);
        if (c.result != ZWSCN_OK) {
            const int scenes = zwscn_count_scenes(&net);
            zwscn_exit_network(&net);
            block = nullptr;
            ASSERT_EQ(zwscn_init_network(&p, &block), ZWSCN_OK) << "once the first is gone";
            std::free(block);
            EXPECT_EQ(zwscn_count_scenes(&second), scenes) << "what the first saved";
            zwscn_exit_network(&second);
            ASSERT_NO_FATAL_FAILURE(bind());
        }
    }
}

} // namespace
