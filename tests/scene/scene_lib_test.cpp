// The scene library with action callbacks of the test, on a storage folder on
// disk and with the clock of the test: saves and their file, copies, limits,
// runs on the library's thread, triggers, schedules, state logs and security
// scenes.
#include "scene_support.h"

#include "scene/zwscn_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace {

using namespace scene_test;

// The storage file of the fixture's network: the folder, "scenes_", the network key, ".dat".
std::string file_of(const temp_dir &dir) { return dir.path + "/scenes_" + net_key + ".dat"; }

// Reads the whole file as bytes. A file that is not there gives an empty vector, since the failed
// stream reads as end of input at once.
std::vector<uint8_t> read_file(const std::string &path)
{
    // Opened in binary mode so every byte reads back exactly as the library wrote it.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A scene with two actions (node 2 class 0x25, node 3 class 0x26), one weekly schedule at 22:30
// and one sensor event on node 4. The day mask 0x7F sets all seven day bits.
scene_def good_night()
{
    scene_def def;
    def.name = "Good night";
    def.actions.push_back(action(2, 0, 0x25, {0x00}));
    def.actions.push_back(action(3, 0, 0x26, {0x00}));
    def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 22, 30});
    def.events.push_back(sensor_event(4, 1, 250, 1000));
    return def;
}

// ---------------------------------------------------------------------------
// Saves, copies and the file
// ---------------------------------------------------------------------------

using scene_store_fixture = scene_fixture;

// Saves good_night and checks every stored field: first as held in memory, then after a rebind
// that loads it from the file.
TEST_F(scene_store_fixture, ASavedSceneReadsBackFieldForFieldAlsoAfterARebind)
{
    uint32_t id = 0;
    // The first id given on an empty network is 1.
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    EXPECT_EQ(id, 1u);
    // A save writes exactly one file in the folder, named after the network key.
    EXPECT_EQ(dir.names(), std::vector<std::string>{std::string("scenes_") + net_key + ".dat"});

    // Round 0 checks the scene as saved; the rebind at the end of the round makes round 1 read the
    // same scene back from disk.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "as saved" : "after a rebind");
        EXPECT_EQ(zwscn_count_scenes(&net), 1);
        const zwscn_scene_t scene = scene_of(id);
        EXPECT_STREQ(scene.name, "Good night");
        EXPECT_EQ(scene.scened, id);
        EXPECT_EQ(scene.active, 1);
        EXPECT_EQ(scene.status, ZWSCN_STS_NONE);
        // Actions are counted per scene id; index 1 below is the second action, node 3 class 0x26.
        ASSERT_EQ(zwscn_count_actions(&net, id), 2);
        zwscn_action_t *a = nullptr;
        ASSERT_EQ(zwscn_get_action_by_index(&net, id, 1, &a), 0);
        EXPECT_EQ(a->actype, 1);
        EXPECT_EQ(a->cmd, 4);
        EXPECT_EQ(a->ifd, zwscn_ifd(3, 0, 0x26));
        ASSERT_EQ(a->param_len, 1u);
        EXPECT_EQ(a->param[0], 0x00);
        // The caller owns the returned copy and frees the param block and the struct separately,
        // both with free().
        std::free(a->param);
        std::free(a);
        ASSERT_EQ(zwscn_count_schedules(&net, id), 1);
        zwscn_schedule_t *s = nullptr;
        ASSERT_EQ(zwscn_get_schedule_by_index(&net, id, 0, &s), 0);
        EXPECT_EQ(s->sctype, ZWSCN_SCHEDULE_WEEKLY);
        EXPECT_EQ(s->day, 0x7F);
        EXPECT_EQ(s->hour, 22);
        EXPECT_EQ(s->minute, 30);
        std::free(s);
        ASSERT_EQ(zwscn_count_events(&net, id), 1);
        zwscn_event_t *e = nullptr;
        ASSERT_EQ(zwscn_get_event_by_index(&net, id, 0, &e), 0);
        // The event keeps the interface of node 4, endpoint 0, class 0x31, and its param is byte
        // for byte the block sensor_event built.
        EXPECT_EQ(e->ifd, zwscn_ifd(4, 0, 0x31));
        EXPECT_EQ(std::vector<uint8_t>(e->param, e->param + e->param_len), sensor_event(4, 1, 250, 1000).block);
        std::free(e->param);
        std::free(e);
        // Past the ends.
        EXPECT_EQ(zwscn_get_action_by_index(&net, id, 2, &a), ZWSCN_ERR_NOT_FOUND);
        EXPECT_EQ(zwscn_get_event_by_index(&net, id, -1, &e), ZWSCN_ERR_NOT_FOUND);
        zwscn_scene_t *none = nullptr;
        // With one scene held, scene index 1 is past the end.
        EXPECT_EQ(zwscn_get_scene_by_index(&net, 1, &none), ZWSCN_ERR_NOT_FOUND);
        // Makes the next round read from storage; the rebind after round 1 only leaves the network
        // bound.
        rebind();
    }
}

// Checks how ids are given: in sequence, by choice, replaced in place, and never given again after
// a delete.
TEST_F(scene_store_fixture, IdsAreGivenReplacedAndDeleted)
{
    uint32_t first = 0, second = 0, taken = 0, next = 0, replaced = 0;
    // A scene_def without an id gets the next one: 1, then 2.
    ASSERT_EQ(save(&net, scene_def{}, &first), 0);
    ASSERT_EQ(save(&net, scene_def{}, &second), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    scene_def chosen;
    // A chosen id is taken as given.
    chosen.id = 7;
    ASSERT_EQ(save(&net, chosen, &taken), 0);
    EXPECT_EQ(taken, 7u);
    // After 7 the next given id is 8, so 3 to 6 stay unused.
    ASSERT_EQ(save(&net, scene_def{}, &next), 0);
    EXPECT_EQ(next, 8u);

    // Saving a held id replaces that scene, lists and all.
    scene_def again = good_night();
    again.id = 1;
    again.name = "Renamed";
    // Replacing id 1 keeps the count at 4 and takes the new name and action list.
    ASSERT_EQ(save(&net, again, &replaced), 0);
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(zwscn_count_scenes(&net), 4);
    EXPECT_STREQ(scene_of(1).name, "Renamed");
    EXPECT_EQ(zwscn_count_actions(&net, 1), 2);
    // Listed by id.
    std::vector<uint32_t> ids;
    // Scenes are listed in id order whatever order they were saved in: 1, 2, 7, 8.
    for (int i = 0; i < zwscn_count_scenes(&net); i++) {
        zwscn_scene_t *s = nullptr;
        ASSERT_EQ(zwscn_get_scene_by_index(&net, i, &s), 0);
        ids.push_back(s->scened);
        std::free(s);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 7, 8}));
    // A scene without lists has empty ones.
    EXPECT_EQ(zwscn_count_actions(&net, 2), 0);
    EXPECT_EQ(zwscn_count_schedules(&net, 2), 0);
    EXPECT_EQ(zwscn_count_events(&net, 2), 0);

    // The first delete succeeds; the second finds nothing.
    EXPECT_EQ(zwscn_del_scene(&net, 7), 0);
    EXPECT_EQ(zwscn_del_scene(&net, 7), ZWSCN_ERR_NOT_FOUND);
    zwscn_scene_t *gone = nullptr;
    EXPECT_EQ(zwscn_get_scene(&net, 7, &gone), ZWSCN_ERR_NOT_FOUND);
    // Counting on a deleted id reports ZWSCN_ERR_NOT_FOUND rather than 0.
    EXPECT_EQ(zwscn_count_actions(&net, 7), ZWSCN_ERR_NOT_FOUND);
    // After the rebind the count of 3 comes from the file, so the delete was written.
    rebind();
    EXPECT_EQ(zwscn_count_scenes(&net), 3);
    uint32_t after = 0;
    ASSERT_EQ(save(&net, scene_def{}, &after), 0);
    // The next id is still past every id given so far, also after a rebind.
    EXPECT_EQ(after, 9u) << "a deleted id is not given again";
}

// Checks the reported limits. Saves that break them are refused with nothing written; at the scene
// limit, replacing a held id still works.
TEST_F(scene_store_fixture, LimitsAreReportedAndHeld)
{
    EXPECT_EQ(zwscn_get_max_num_scenes(&net), 64);
    EXPECT_EQ(zwscn_get_max_num_actions(&net), 32);
    EXPECT_EQ(zwscn_get_max_num_schedules(&net), 8);
    EXPECT_EQ(zwscn_get_max_num_events(&net), 8);
    EXPECT_EQ(zwscn_get_max_num_security_scenes(&net), 8);
    EXPECT_EQ(zwscn_get_max_num_arm_security_events(&net), 16);
    EXPECT_EQ(zwscn_get_max_num_disarm_security_events(&net), 16);
    EXPECT_EQ(zwscn_get_max_num_alarm_security_events(&net), 16);

    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    // The bytes of the file before the refused saves, for the comparison further down.
    const std::vector<uint8_t> before = read_file(file_of(dir));

    // A captureless lambda converts to the plain function pointer `spoil`. Each case changes one
    // thing in an otherwise valid scene.
    struct refused_case {
        const char *what;
        int expected;
        void (*spoil)(scene_def &def);
    };
    // ZWSCN_ERR_LIMIT is for one past a count limit (32 actions, 8 schedules, 8 events).
    // ZWSCN_ERR_ARGS is for bad content: a param block over ZWSCN_PARAM_MAX, hour 24, minute 60,
    // no day bit, bit 7 (0x80), or a schedule type other than weekly.
    const refused_case cases[] = {
        {"33 actions", ZWSCN_ERR_LIMIT, [](scene_def &d) { d.actions.resize(33, action(2, 0, 0x25, {0})); }},
        {"9 schedules", ZWSCN_ERR_LIMIT,
         [](scene_def &d) { d.schedules.resize(9, {ZWSCN_SCHEDULE_WEEKLY, 1, 1, 1}); }},
        {"9 events", ZWSCN_ERR_LIMIT, [](scene_def &d) { d.events.resize(9, sensor_event(4, 1, 0, 1)); }},
        {"a block too long", ZWSCN_ERR_ARGS,
         [](scene_def &d) { d.actions[0].block.resize(ZWSCN_PARAM_MAX + 1); }},
        {"hour 24", ZWSCN_ERR_ARGS, [](scene_def &d) { d.schedules[0].hour = 24; }},
        {"minute 60", ZWSCN_ERR_ARGS, [](scene_def &d) { d.schedules[0].minute = 60; }},
        {"no day", ZWSCN_ERR_ARGS, [](scene_def &d) { d.schedules[0].day = 0; }},
        {"day bit 7", ZWSCN_ERR_ARGS, [](scene_def &d) { d.schedules[0].day = 0x80; }},
        {"another schedule type", ZWSCN_ERR_ARGS, [](scene_def &d) { d.schedules[0].sctype = 2; }},
    };
    // Each case starts from a fresh good_night, so only that case's change can cause the refusal.
    for (const refused_case &c : cases) {
        scene_def def = good_night();
        c.spoil(def);
        uint32_t out = 0;
        EXPECT_EQ(save(&net, def, &out), c.expected) << c.what;
    }
    zwscn_scene_t scene{};
    uint32_t out = 0;
    // Calls the C API directly: a count of 1 with a null action array is refused, and so is a
    // negative count.
    EXPECT_EQ(zwscn_save_scene(&net, &scene, nullptr, 1, nullptr, 0, nullptr, 0, &out), ZWSCN_ERR_ARGS);
    EXPECT_EQ(zwscn_save_scene(&net, &scene, nullptr, -1, nullptr, 0, nullptr, 0, &out), ZWSCN_ERR_ARGS);
    // An action claiming 4 param bytes with a null param pointer is refused.
    zwscn_action_t holey{};
    holey.param_len = 4;
    EXPECT_EQ(zwscn_save_scene(&net, &scene, &holey, 1, nullptr, 0, nullptr, 0, &out), ZWSCN_ERR_ARGS);
    // Without a scene record the save is refused even with nothing else to store.
    EXPECT_EQ(zwscn_save_scene(&net, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &out), ZWSCN_ERR_ARGS);
    // None of the refused saves added a scene.
    EXPECT_EQ(zwscn_count_scenes(&net), 1);
    // Byte-for-byte equal: a refused save leaves the file untouched.
    EXPECT_EQ(read_file(file_of(dir)), before) << "a refused save writes nothing";

    // Starts at 1 because good_night already holds one of the ZWSCN_MAX_SCENES (64) places.
    for (int i = 1; i < ZWSCN_MAX_SCENES; i++)
        ASSERT_EQ(save(&net, scene_def{}, &out), 0) << i;
    // The 65th new scene is refused at the limit.
    EXPECT_EQ(save(&net, scene_def{}, &out), ZWSCN_ERR_LIMIT);
    scene_def replace;
    replace.id = id;
    // Replacing a held id adds no scene, so it is taken even on a full network.
    EXPECT_EQ(save(&net, replace, &out), 0) << "a full network still takes replacements";
}

// Fills the name field with three-byte characters and expects the stored name cut at a
// whole-character boundary.
TEST_F(scene_store_fixture, ALongNameOfMultiByteCharactersIsCutOnACharacterBoundary)
{
    std::string name;
    // 400 characters of 3 bytes is 1200 bytes, more than the field holds.
    for (int i = 0; i < 400; i++)
        name += "\xE2\x82\xAC"; // 3 bytes each
    zwscn_scene_t scene{};
    // Copies exactly the field's size, so the field ends without a terminator and the library must
    // bound its own read.
    std::memcpy(scene.name, name.data(), sizeof scene.name); // no NUL: the field is full
    uint32_t id = 0;
    ASSERT_EQ(zwscn_save_scene(&net, &scene, nullptr, 0, nullptr, 0, nullptr, 0, &id), 0);
    rebind();
    // 300 bytes is 100 whole characters. A cut inside a character would leave one or two stray
    // bytes after them.
    EXPECT_EQ(std::string(scene_of(id).name), name.substr(0, 300));
}

// Whatever a file holds that is not a whole scene file: the network starts
// without scenes, the file is kept aside, and the next save writes anew.
TEST_F(scene_store_fixture, AnUnreadableFileIsRefusedAndKeptAside)
{
    // Saves one valid file, then replaces it in turn with four broken versions and binds each one.
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    std::vector<uint8_t> whole = read_file(file_of(dir));
    // The broken versions are: empty, the first half, all zeros at full length, and the whole file
    // with the low bit of its last byte flipped.
    const std::vector<std::vector<uint8_t>> spoiled = {
        {},
        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)),
        std::vector<uint8_t>(whole.size(), 0),
        [&] {
            std::vector<uint8_t> v = whole;
            v.back() ^= 1;
            return v;
        }(),
    };
    for (const std::vector<uint8_t> &bytes : spoiled) {
        SCOPED_TRACE(bytes.size());
        // Unbinds first, so the library does not hold or rewrite the file while it is replaced.
        zwscn_exit_network(&net);
        // Removes the .bad file of the previous round, so the check below only passes if this bind
        // wrote it.
        std::filesystem::remove(file_of(dir) + ".bad");
        // The temporary stream is closed at the end of this statement, so bind() sees the whole
        // file.
        std::ofstream(file_of(dir), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
        // Clears the log so the check below can only match this bind's message.
        log.clear();
        bind();
        EXPECT_EQ(zwscn_count_scenes(&net), 0);
        // The message starts with the file's path and gives a reason in parentheses, which is not
        // matched here.
        EXPECT_TRUE(log.contains("[error] Scene file '" + file_of(dir) + "' refused ("));
        // The refused bytes are kept exactly as found, the empty file included.
        EXPECT_EQ(read_file(file_of(dir) + ".bad"), bytes);
        // The refused file is moved aside, so the name is free for the next save.
        EXPECT_FALSE(std::filesystem::exists(file_of(dir)));
    }
    // A save after a refusal writes a new file that loads again.
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    rebind();
    EXPECT_EQ(zwscn_count_scenes(&net), 1);
}

// Binds the network to a plain file instead of a folder. The save fails with ZWSCN_ERR_STORE, and
// the scene is not kept in memory.
TEST_F(scene_store_fixture, AFailedWriteChangesNothing)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    // Storage below a plain file cannot be written, whoever runs the test.
    const std::string blocker = dir.path + "/blocker";
    std::ofstream(blocker) << "x";
    zwscn_exit_network(&net);
    // The storage path is the plain file, so the scene saved under dir at the start of this test
    // is not seen.
    zwscn_init_network_t p = bind_record(&net, blocker);
    zwscn_hooks_t *block = nullptr;
    // Binding succeeds; the path only fails when something is written under it.
    ASSERT_EQ(zwscn_init_network(&p, &block), 0);
    // The hooks returned by zwscn_init_network are the caller's to free.
    std::free(block);
    scene_def def = good_night();
    uint32_t out = 0;
    EXPECT_EQ(save(&net, def, &out), ZWSCN_ERR_STORE);
    // The failed save left no scene in memory, and id 1 cannot be deleted.
    EXPECT_EQ(zwscn_count_scenes(&net), 0);
    EXPECT_EQ(zwscn_del_scene(&net, 1), ZWSCN_ERR_NOT_FOUND);
}

// The zone answered is the one schedules run in: UTC for a name that
// cannot be read.
TEST_F(scene_store_fixture, TheTimeZoneIsTheOneBoundAndAnUnknownOneMeansUtc)
{
    // The fixture binds the network with Europe/Berlin.
    char *zone = nullptr;
    ASSERT_EQ(zwscn_get_network_timezone(&net, &zone), 0);
    EXPECT_STREQ(zone, "Europe/Berlin");
    std::free(zone);
    zwscn_exit_network(&net);
    // Once unbound, the network has no zone to report.
    EXPECT_EQ(zwscn_get_network_timezone(&net, &zone), ZWSCN_ERR_NOT_FOUND);
    bind("Mars/Olympus_Mons");
    // An unknown name is logged once and replaced by UTC, which the zone query then reports.
    EXPECT_TRUE(log.has("[error] Time zone 'Mars/Olympus_Mons' cannot be read: schedules run in UTC\n"));
    ASSERT_EQ(zwscn_get_network_timezone(&net, &zone), 0);
    EXPECT_STREQ(zone, "UTC");
    std::free(zone);
}

// op_notify with 8 and a 25-byte context id switches the network to the scenes stored under that
// id, and back again.
TEST_F(scene_store_fixture, ANewContextIdBringsTheScenesStoredUnderIt)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    // 24 characters plus the NUL: the 25 bytes passed on.
    const char other[25] = "0102030405060708DEADBEEF";
    hooks.op_notify(&net, 8, 0, other, sizeof other);
    // The switch is done on the library's thread, so the test waits for it: the new id has no
    // stored scenes.
    ASSERT_TRUE(eventually([&] { return zwscn_count_scenes(&net) == 0; }));
    ASSERT_EQ(save(&net, scene_def{}, &id), 0);
    // A save after the switch goes to the file named after the new id.
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/scenes_0102030405060708DEADBEEF.dat"));
    // Switching back loads net_key's file, where good_night's two actions are.
    hooks.op_notify(&net, 8, 0, net_key, 25);
    ASSERT_TRUE(eventually([&] { return zwscn_count_actions(&net, 1) == 2; }));
    // Not an id: a replaced node's one byte.
    const uint8_t node = 5;
    hooks.op_notify(&net, 4, 0, &node, 1);
    // Neither this one-byte notice nor the node change switches storage; the count stays 1.
    hooks.node_change(&net, 5, 1);
    EXPECT_EQ(zwscn_count_scenes(&net), 1);
}

// A save cut short by the death of its process leaves the file of the save
// before it or of the save itself, never a file that cannot be read.
TEST(scene_crash, AKilledSaverLeavesAWholeFile)
{
    // The forked child saves without end while the parent kills it at varied moments. The file
    // left must then decode and hold the last acknowledged save or the one after it.
    zw_test::log_capture log;
    temp_dir dir;
    zwscn_clock_set(nullptr);
    // Each round waits for one more save than the last (3 + round) and sleeps 150 µs more before
    // the kill.
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        int progress[2];
        // The child writes each finished save's number through this pipe; the parent reads them as
        // acknowledgements.
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child starts its own library and binds its own network in the folder shared with the
        // parent.
        if (child == 0) {
            ::close(progress[0]);
            fake_net net;
            const zwscn_init_network_t p = bind_record(&net, dir.path);
            zwscn_hooks_t *hooks = nullptr;
            if (zwscn_init() != 0 || zwscn_init_network(&p, &hooks) != 0)
                ::_exit(1);
            // Every save replaces id 1, so the file always holds one scene, named "save n".
            for (uint32_t n = 1;; n++) {
                scene_def def = good_night();
                def.id = 1;
                def.name = "save " + std::to_string(n);
                // Each save somewhat larger, so that files differ in length.
                def.actions.resize(1 + n % 30, action(2, 0, 0x25, {0x00}));
                uint32_t id = 0;
                if (save(&net, def, &id) != 0)
                    ::_exit(2);
                // The number is written only after save() has returned, so an acknowledged save
                // has finished.
                if (::write(progress[1], &n, sizeof n) != sizeof n)
                    ::_exit(3);
            }
        }
        ::close(progress[1]);
        // Killed after a few saves, at a moment that moves from round to round.
        uint32_t acked = 0;
        // Reads until the last acknowledgement is at least 3 + round. acked takes each read value
        // at the end of the loop body.
        for (uint32_t n = 0; acked < 3 + static_cast<uint32_t>(round); acked = n)
            ASSERT_EQ(::read(progress[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        ::usleep(static_cast<useconds_t>(round * 150));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the child so its end of the pipe is closed before the drain below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        uint32_t n = 0;
        // Drains the acknowledgements written before the kill. With both write ends closed, read
        // returns 0 at the end and the loop stops.
        while (::read(progress[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            acked = n;
        ::close(progress[0]);
        // The child died by the signal, not by one of its exit codes.
        ASSERT_TRUE(WIFSIGNALED(status));

        zwscn::store data;
        std::string why;
        const std::vector<uint8_t> bytes = read_file(file_of(dir));
        // The file must decode completely; `why` gives the reason when it does not.
        ASSERT_EQ(zwscn::store_decode(bytes.data(), bytes.size(), &data, &why), 0) << why;
        ASSERT_EQ(data.scenes.size(), 1u);
        // Skips the five characters "save " to get the save number.
        const uint32_t saved = static_cast<uint32_t>(std::stoul(data.scenes[0].name.substr(5)));
        EXPECT_GE(saved, acked) << "an acknowledged save is on disk";
        // At most one save past the last acknowledgement: the save in progress when the kill came.
        EXPECT_LE(saved, acked + 1);
        // The action count must belong to the same save as the name (1 + n % 30), so the file is
        // not a mix of two saves.
        EXPECT_EQ(data.scenes[0].actions.size(), 1 + saved % 30);
    }
    // The library loads what is there.
    ASSERT_EQ(zwscn_init(), 0);
    fake_net net;
    const zwscn_init_network_t p = bind_record(&net, dir.path);
    zwscn_hooks_t *hooks = nullptr;
    ASSERT_EQ(zwscn_init_network(&p, &hooks), 0);
    std::free(hooks);
    EXPECT_EQ(zwscn_count_scenes(&net), 1);
    EXPECT_FALSE(std::filesystem::exists(file_of(dir) + ".bad"));
    zwscn_exit_network(&net);
    zwscn_shutdown();
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

using scene_run_fixture = scene_fixture;

// Holds the first action in its callback to show that zwscn_execute_scene only queues the run, and
// that actions go in order on another thread.
TEST_F(scene_run_fixture, ExecuteQueuesTheRunAndTheActionsGoInOrderOnTheLibrarysThread)
{
    scene_def def = good_night();
    // A third action with a 6-byte block, used to check the padding below.
    def.actions.push_back(action(5, 1, 0x43, {1, 1, 0, 2, 0x00, 0xD7}));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    // The first action is held in its callback: the caller does not wait.
    net.hold = true;
    // Returns 0 while the first action is still held in its callback.
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    EXPECT_EQ(scene_of(id).status, ZWSCN_STS_RUNNING);
    uint64_t op = 0;
    EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_MANUAL, ZWSCN_ITEM_CURR_OP, &op), 0);
    // During the run, CURR_OP of the manual log is 1.
    EXPECT_EQ(op, 1u);
    net.hold = false;
    ASSERT_TRUE(eventually([&] { return scene_of(id).status == ZWSCN_STS_DONE; }));

    const std::vector<call> calls = net.seen();
    // One set ('s') per action, in saved order, each with a completion callback.
    ASSERT_EQ(calls.size(), 3u);
    const uint8_t expected[][3] = {{2, 0, 0x25}, {3, 0, 0x26}, {5, 1, 0x43}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].what, 's');
        EXPECT_EQ(calls[i].node_id, expected[i][0]);
        EXPECT_EQ(calls[i].ep_id, expected[i][1]);
        EXPECT_EQ(calls[i].cls, expected[i][2]);
        EXPECT_EQ(calls[i].kind, ZWSCN_ACTION_KIND_VALUE);
        EXPECT_TRUE(calls[i].has_cmpl);
        EXPECT_NE(calls[i].thread, std::this_thread::get_id());
    }
    // The data passed is the block followed by zeros up to 8 bytes: {0x00} gives eight zeros, and
    // the 6-byte block gets two.
    EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[2].data, (std::vector<uint8_t>{1, 1, 0, 2, 0x00, 0xD7, 0, 0}));

    const zwscn_scene_t scene = scene_of(id);
    EXPECT_EQ(scene.letrigger, ZWSCN_TRIGGER_MANUAL);
    // letime is the test clock's time of the run, and triggers counts runs: 1.
    EXPECT_EQ(scene.letime, g_now.load());
    EXPECT_EQ(scene.triggers, 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(action_of(id, i).status, ZWSCN_STS_SENT);
    struct item {
        int item;
        uint64_t value;
    };
    // After the run CURR_OP is back to 0, and the log holds the scene, the manual trigger and the
    // time.
    for (const item &it : {item{ZWSCN_ITEM_CURR_OP, 0}, item{ZWSCN_ITEM_LAST_SCENED, id},
                           item{ZWSCN_ITEM_LAST_TRIGGER, ZWSCN_TRIGGER_MANUAL}, item{ZWSCN_ITEM_LAST_TIME, g_now}}) {
        uint64_t value = 99;
        EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_MANUAL, it.item, &value), 0);
        EXPECT_EQ(value, it.value) << it.item;
    }

    // Completions go to the oldest action waiting on that interface.
    zwscn_cmpl_fn cmpl = nullptr;
    {
        // The fake stores the callback from the library's thread, so it is read under the fake's
        // lock.
        std::lock_guard<std::mutex> guard(net.lock);
        cmpl = net.cmpl;
    }
    ASSERT_NE(cmpl, nullptr);
    // An unconfirmed completion leaves the action SENT.
    cmpl(&net, 3, 0, 0x26, ZWSCN_CMPL_UNCONFIRMED);
    // Waits until the library has handled everything queued before the marker scene, so the check
    // sees the completion's effect.
    through(marker_scene());
    EXPECT_EQ(action_of(id, 1).status, ZWSCN_STS_SENT) << "a device that cannot tell changes nothing";
    // A completion of 0 on node 3 class 0x26 moves action 1 to DONE.
    cmpl(&net, 3, 0, 0x26, 0);
    ASSERT_TRUE(eventually([&] { return action_of(id, 1).status == ZWSCN_STS_DONE; }));
    // A nonzero completion (6) fails the action and with it the scene.
    cmpl(&net, 5, 1, 0x43, 6);
    ASSERT_TRUE(eventually([&] { return action_of(id, 2).status == ZWSCN_STS_FAILED; }));
    EXPECT_EQ(scene_of(id).status, ZWSCN_STS_FAILED);
    // No completion came for node 2, so action 0 stays SENT.
    EXPECT_EQ(action_of(id, 0).status, ZWSCN_STS_SENT);
}

TEST_F(scene_run_fixture, AFailedActionFailsTheSceneAndTheOthersStillRun)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    // Every action's callback returns -15 in this run.
    net.set_result = -15;
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return scene_of(id).status == ZWSCN_STS_FAILED; }));
    // Both actions were still called despite the first failure.
    EXPECT_EQ(net.count(), 2u);
    EXPECT_EQ(action_of(id, 0).status, ZWSCN_STS_FAILED);
    // The log gives the scene id, the 1-based action number, node, endpoint and class as four hex
    // digits with 'h'.
    EXPECT_TRUE(log.contains("[warning] Scene 1: action 1 on node 2 endpoint 0 class 0025h failed with -15"));
    // The library's "queued" is no failure.
    net.set_result = 1;
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return scene_of(id).status == ZWSCN_STS_DONE; }));
    EXPECT_EQ(scene_of(id).triggers, 2);

    // Unknown id 42, id 0, and a network never bound are each refused as not found.
    EXPECT_EQ(zwscn_execute_scene(&net, 42), ZWSCN_ERR_NOT_FOUND);
    EXPECT_EQ(zwscn_execute_scene(&net, 0), ZWSCN_ERR_NOT_FOUND);
    fake_net stranger;
    EXPECT_EQ(zwscn_execute_scene(&stranger, id), ZWSCN_ERR_NOT_FOUND);
}

// Deletes the scene while its first action is held, then lets the run go on.
TEST_F(scene_run_fixture, ASceneDeletedWhileItRunsStopsBeforeItsNextAction)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    net.hold = true;
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    EXPECT_EQ(zwscn_del_scene(&net, id), 0);
    net.hold = false;
    const uint32_t marker = marker_scene();
    // Only the held first action was called; the run stopped before its second action.
    EXPECT_EQ(through(marker).size(), 1u);
}

// Unbinding waits for the network's work under way, and drops what waits.
TEST_F(scene_run_fixture, ExitWaitsForTheRunningActionAndDropsQueuedWork)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    net.hold = true;
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    // A second run is queued behind the held one; the exit must drop it.
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    std::atomic<bool> gone{false};
    std::thread exit_thread([&] {
        zwscn_exit_network(&net);
        gone = true;
    });
    // Polls the network until it refuses calls, which shows that the exit has started and is
    // blocked.
    ASSERT_TRUE(eventually([&] {
        // The exit is waiting once the network no longer takes calls.
        return zwscn_count_scenes(&net) == ZWSCN_ERR_NOT_FOUND;
    }));
    // The exit is still blocked while the action is held.
    EXPECT_FALSE(gone.load());
    net.hold = false;
    exit_thread.join();
    // One call in all: the held one. Neither the second action nor the queued run was called.
    EXPECT_EQ(net.count(), 1u) << "the queued run and the rest of the running one never happen";
    zwscn_network_view_t view;
    // The library still knows the network after the exit, but it is no longer bound.
    ASSERT_TRUE(zwscn_network_view_get(&net, &view));
    EXPECT_FALSE(view.bound);
    // Leaves the network bound again, as the other tests end.
    bind();
}

// Checks that a status update reads each action's interface, and that later reports set each
// action's last-known state and the scene's.
TEST_F(scene_run_fixture, AStatusUpdateReadsEveryActionAndReportsSetTheLastKnownState)
{
    uint32_t id = 0;
    ASSERT_EQ(save(&net, good_night(), &id), 0);
    // A status update gets ('g') each action's interface instead of setting it.
    ASSERT_EQ(zwscn_status_update_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return net.count() == 2; }));
    const std::vector<call> calls = net.seen();
    EXPECT_EQ(calls[0].what, 'g');
    EXPECT_EQ(calls[0].node_id, 2);
    EXPECT_EQ(calls[1].cls, 0x26);
    EXPECT_EQ(calls[1].kind, 4);
    const uint32_t marker = marker_scene();

    // Node 2 reports 0x00, the action's value, so it matches. Node 3 reports 0x40 against 0x00, so
    // it differs, and so does the scene as a whole.
    report(2, 0x25, 3, value_report(g_now, 0x00));
    report(3, 0x26, 3, value_report(g_now, 0x40));
    through(marker);
    EXPECT_EQ(action_of(id, 0).lkstatus, ZWSCN_LK_MATCH);
    EXPECT_EQ(action_of(id, 1).lkstatus, ZWSCN_LK_DIFFER);
    EXPECT_EQ(scene_of(id).lkstatus, ZWSCN_LK_DIFFER);
    // Node 3 later reports 0x00: every action now matches, and lksutime takes that report's time.
    report(3, 0x26, 3, value_report(g_now + 1, 0x00));
    through(marker);
    EXPECT_EQ(scene_of(id).lkstatus, ZWSCN_LK_MATCH);
    EXPECT_EQ(scene_of(id).lksutime, g_now + 1);
    // The same report again (a cached replay) changes nothing; one stamped
    // earlier is new all the same (the clock was set back): reports count
    // in the order they come.
    report(3, 0x26, 3, value_report(g_now + 1, 0x00));
    through(marker);
    EXPECT_EQ(scene_of(id).lkstatus, ZWSCN_LK_MATCH);
    report(3, 0x26, 3, value_report(g_now - 3600, 0x40));
    through(marker);
    EXPECT_EQ(scene_of(id).lkstatus, ZWSCN_LK_DIFFER);

    // An unknown id is not found. The update of all scenes counts one update per scene held, here
    // 1.
    EXPECT_EQ(zwscn_status_update_scene(&net, 42), ZWSCN_ERR_NOT_FOUND);
    EXPECT_EQ(zwscn_status_update_all_scenes(&net), 0);
    zwscn_network_view_t view;
    ASSERT_TRUE(zwscn_network_view_get(&net, &view));
    EXPECT_EQ(view.status_updates, 1);
    uint64_t last = 0;
    // The update log's last trigger is written on the library's thread, so the test polls until it
    // is there.
    ASSERT_TRUE(eventually([&] {
        return zwscn_get_statelog(&net, ZWSCN_LOG_UPDATE, ZWSCN_ITEM_LAST_TRIGGER, &last) == 0 &&
               last == ZWSCN_TRIGGER_UPDATE;
    }));
}

// ---------------------------------------------------------------------------
// Triggers
// ---------------------------------------------------------------------------

using scene_trigger_fixture = scene_fixture;

// A multilevel sensor above a value: the scene runs when the value comes
// into the range, once, whatever else arrives.
TEST_F(scene_trigger_fixture, AnEventRunsItsSceneOncePerChange)
{
    scene_def def;
    def.name = "Warm";
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    def.events.push_back(sensor_event(4, 1, 250, 1000));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    const uint64_t t = g_now;
    struct step {
        const char *what;
        std::vector<uint8_t> record;
        // Cumulative: all runs so far, not the runs of this step.
        size_t runs; // of the scene, in all
    };
    // The scene runs only on a move into the range. Ignored are: a report older than the binding,
    // a replayed report, time 0, another sensor type, or a report still in range. A report stamped
    // earlier than the last still counts, since reports are taken in arrival order.
    const step steps[] = {
        {"a value from before the binding, below the range", sensor_report(t - 60, 1, 200), 0},
        {"below the range", sensor_report(t + 1, 1, 200), 0},
        {"into the range", sensor_report(t + 2, 1, 260), 1},
        {"the same report again", sensor_report(t + 2, 1, 260), 1},
        {"still in the range", sensor_report(t + 3, 1, 270), 1},
        {"no data", sensor_report(0, 1, 260), 1},
        {"another sensor type", sensor_report(t + 4, 5, 10), 1},
        {"out of the range", sensor_report(t + 5, 1, 190), 1},
        {"into the range, stamped before the last (a clock set back)", sensor_report(t + 4, 1, 300), 2},
        {"out of the range again", sensor_report(t + 6, 1, 190), 2},
        {"into the range again", sensor_report(t + 7, 1, 300), 3},
    };
    for (const step &s : steps) {
        report(4, 0x31, ZWSCN_REPORT_SENSOR, s.record);
        // through(marker) returns the calls so far, and sets_of counts the sets to node 2 among
        // them.
        EXPECT_EQ(sets_of(through(marker), 2), s.runs) << s.what;
    }
    const zwscn_event_t e = event_of(id, 0);
    // The event is in the range, matched at the time of the last report that counted (t + 7).
    EXPECT_EQ(e.status, ZWSCN_EV_MATCH);
    EXPECT_EQ(e.sutime, t + 7);
    const zwscn_scene_t scene = scene_of(id);
    EXPECT_EQ(scene.letrigger, ZWSCN_TRIGGER_EVENT);
    EXPECT_EQ(scene.triggers, 3);
    uint64_t value = 0;
    EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_EVENT, ZWSCN_ITEM_LAST_SCENED, &value), 0);
    EXPECT_EQ(value, id);
    EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_EVENT, ZWSCN_ITEM_LAST_TRIGGER, &value), 0);
    EXPECT_EQ(value, ZWSCN_TRIGGER_EVENT);
    // Reports of other interfaces touch nothing.
    report(4, 0x31, ZWSCN_REPORT_SENSOR, sensor_report(t + 7, 1, 190), 1);
    report(5, 0x31, ZWSCN_REPORT_SENSOR, sensor_report(t + 7, 1, 190));
    through(marker);
    EXPECT_EQ(event_of(id, 0).sutime, t + 7);
}

// Key presses and Basic Sets are things that happen: each new one runs the
// scene, a replay of the same one does not.
TEST_F(scene_trigger_fixture, EachNewKeyPressOrBasicSetRunsItsScene)
{
    // One scene with two events: key 1 on node 6 (class 0x5B), and a Basic Set to 0xFF on node 7
    // (class 0x20).
    scene_def def;
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    def.events.push_back(event(6, 0, 0x5B, 3, {1, 0}));
    def.events.push_back(event(7, 0, 0x20, 4, {0xFF}));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    const uint64_t t = g_now;
    // A value_report with byte 9 cleared, used as a key press carrying the key number.
    auto key = [](uint64_t time, uint8_t number) {
        std::vector<uint8_t> r = value_report(time, number);
        r[9] = 0;
        return r;
    };
    struct step {
        const char *what;
        uint8_t node_id;
        uint16_t cls;
        int kind;
        std::vector<uint8_t> record;
        size_t runs;
    };
    // Each new press of key 1 and each new Basic Set to 0xFF runs the scene. A replay with the
    // same time, key 2 and a Set to 0x00 do not.
    const step steps[] = {
        {"key 1", 6, 0x5B, 3, key(t + 1, 1), 1},
        {"key 1 again", 6, 0x5B, 3, key(t + 2, 1), 2},
        {"the same press replayed", 6, 0x5B, 3, key(t + 2, 1), 2},
        {"key 2", 6, 0x5B, 3, key(t + 3, 2), 2},
        {"a Basic Set on", 7, 0x20, ZWSCN_REPORT_SET, value_report(t + 3, 0xFF), 3},
        {"another Basic Set on", 7, 0x20, ZWSCN_REPORT_SET, value_report(t + 4, 0xFF), 4},
        {"a Basic Set off", 7, 0x20, ZWSCN_REPORT_SET, value_report(t + 5, 0x00), 4},
    };
    for (const step &s : steps) {
        report(s.node_id, s.cls, s.kind, s.record);
        EXPECT_EQ(sets_of(through(marker), 2), s.runs) << s.what;
    }
}

TEST_F(scene_trigger_fixture, AnInactiveSceneIsRunOnlyByHand)
{
    scene_def def;
    // Saved inactive: its event and its schedule both match below but start nothing.
    def.active = 0;
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    def.events.push_back(event(7, 0, 0x25, 4, {0xFF}));
    def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0});
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    report(7, 0x25, 3, value_report(g_now + 1, 0xFF));
    clock_to(monday_utc(6, 0, 5)); // 07:00 in Berlin
    EXPECT_EQ(sets_of(through(marker), 2), 0u);
    // Even an inactive scene tracks its event's state from reports.
    EXPECT_EQ(event_of(id, 0).status, ZWSCN_EV_MATCH) << "its events still follow the reports";
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    // Run by hand, it runs: exactly one set.
    EXPECT_EQ(sets_of(through(marker), 2), 1u);
}

// ---------------------------------------------------------------------------
// Schedules
// ---------------------------------------------------------------------------

using scene_schedule_fixture = scene_fixture;

// Two weekly schedules in the Berlin zone. One runs on Mondays at 07:00, whether 06:00 or 05:00
// UTC; the other handles 02:30 on nights when the clocks change.
TEST_F(scene_schedule_fixture, AScheduleRunsOnceAtItsMinuteInTheNetworksTimeZone)
{
    scene_def def;
    def.name = "Wake up";
    def.actions.push_back(action(3, 0, 0x26, {60}));
    def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x01, 7, 0});   // Mondays 07:00
    def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30});  // Sundays 02:30
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    struct step {
        const char *what;
        uint64_t utc;
        size_t runs; // in all
    };
    // Each 07:00 run happens once in its minute, and a UTC 07:00 does not run. On the night the
    // clocks go back, only the first 02:30 runs.
    const step steps[] = {
        {"06:59 in Berlin", monday_utc(5, 59, 50), 0},
        {"07:00 in Berlin", monday_utc(6, 0, 10), 1},
        {"later in that minute", monday_utc(6, 0, 50), 1},
        {"the next minute", monday_utc(6, 1, 0), 1},
        {"07:00 UTC is 08:00 in Berlin", monday_utc(7, 0, 10), 1},
        {"a Tuesday at 07:00", monday_utc(6, 0, 10) + 86400, 1},
        {"a Monday in summer, 07:00 CEST", 1721019610, 2},   // 2024-07-15 05:00:10Z
        {"a Monday in summer, 06:00 UTC", 1721023210, 2},
        {"02:30 before the clocks go back", 1729989010, 3},  // 2024-10-27 00:30:10Z
        {"02:30 once more, after", 1729992610, 3},           // 01:30:10Z
        {"before the clocks go forward", 1711846750, 3},    // 2024-03-31 01:59:10 CET
        // 02:30 does not exist that night: it runs at the first minute after
        // the gap rather than not at all that week.
        {"03:00, the first minute after the gap", 1711846810, 4}, // 03:00:10 CEST
        {"later that night", 1711850410, 4},                      // 04:00:10 CEST
        {"07:00 the next Monday", 1711947610, 5},                 // 2024-04-01 05:00:10Z
    };
    for (const step &s : steps) {
        clock_to(s.utc);
        // Runs are counted as sets to node 3, all so far.
        EXPECT_EQ(sets_of(through(marker), 3), s.runs) << s.what;
    }
    // The last trigger was a schedule, and the schedule log names the scene.
    EXPECT_EQ(scene_of(id).letrigger, ZWSCN_TRIGGER_SCHEDULE);
    uint64_t value = 0;
    EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_SCHEDULE, ZWSCN_ITEM_LAST_SCENED, &value), 0);
    EXPECT_EQ(value, id);
}

// Minutes the library's thread missed while time passed are made up for; a
// clock that jumps forward replays nothing.
TEST_F(scene_schedule_fixture, AMinuteMissedIsMadeUpForButAJumpReplaysNothing)
{
    scene_def def;
    def.actions.push_back(action(3, 0, 0x26, {60}));
    def.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x7F, 7, 0});
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    const uint32_t marker = marker_scene();
    // 30 seconds before the 07:00 Berlin minute, with the marker passed so the library has seen
    // this time.
    clock_to(monday_utc(5, 59, 30));
    through(marker);
    // Moving 100 seconds while the thread lags passes 07:00 and 07:01. The count is 1: the missed
    // minute runs once.
    time_passes(100); // two minutes on, the thread late
    EXPECT_EQ(sets_of(through(marker), 3), 1u);
    clock_to(monday_utc(5, 59, 30) + 86400);
    through(marker);
    // An eleven-minute jump over 07:00 the next day leaves the count at 1, because the jump
    // replays nothing.
    clock_to(monday_utc(6, 10, 0) + 86400); // eleven minutes on
    EXPECT_EQ(sets_of(through(marker), 3), 1u);
}

// ---------------------------------------------------------------------------
// Bounds and logs
// ---------------------------------------------------------------------------

using scene_bound_fixture = scene_fixture;

// While the library's thread is held, a flood of reports fills its queue to
// its bound and no further: the oldest state reports make room for runs and
// for things that happen, and runs alone fill it.
TEST_F(scene_bound_fixture, TheQueueIsBoundedAndDropsWhatDoesNotFit)
{
    scene_def def;
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    def.events.push_back(event(7, 0, 0x25, 4, {0xFF}));
    uint32_t id = 0;
    ASSERT_EQ(save(&net, def, &id), 0);
    scene_def keyed;
    keyed.actions.push_back(action(8, 0, 0x25, {0xFF}));
    keyed.events.push_back(event(6, 0, 0x5B, 3, {1, 0}));
    uint32_t keyed_id = 0;
    // A second scene, keyed on node 6 and setting node 8, so its run can be told apart from the
    // first scene's.
    ASSERT_EQ(save(&net, keyed, &keyed_id), 0);
    net.hold = true;
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    // Alternating 0 and 0xFF with rising times, all of them state reports queued behind the held
    // run.
    for (int i = 0; i < 5000; i++)
        report(7, 0x25, 3, value_report(g_now + 1 + static_cast<uint64_t>(i), i % 2 ? 0xFF : 0));
    // The queue was full of state reports, yet a run is taken: one state report is dropped for it.
    EXPECT_EQ(zwscn_execute_scene(&net, id), 0) << "a state report made room";
    std::vector<uint8_t> press = value_report(g_now, 1);
    report(6, 0x5B, 3, press);
    size_t runs_queued = 1;
    // Queues runs until one is refused; the cap of 1000 only keeps the loop bounded if nothing is
    // refused.
    while (runs_queued < 1000 && zwscn_execute_scene(&net, id) == 0)
        runs_queued++;
    EXPECT_EQ(zwscn_execute_scene(&net, id), ZWSCN_ERR_BUSY) << "runs alone fill the queue";
    // The queue's bound is under 300 items.
    EXPECT_LT(runs_queued, 300u);
    const std::vector<std::string> lines = log.lines();
    // Many items were dropped, yet the warning is logged once for this one overflow.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[warning] Scene queue full: work dropped\n"), 1)
        << "one line per overflow";
    net.hold = false;
    // Once the queue drains, a new run is taken again.
    ASSERT_TRUE(eventually([&] { return zwscn_execute_scene(&net, id) == 0; }));
    const uint32_t marker = marker_scene();
    const std::vector<call> calls = through(marker);
    // The key press was not pushed out by runs: its scene set node 8 once.
    EXPECT_EQ(sets_of(calls, 8), 1u) << "the key press kept its place";
    EXPECT_EQ(sets_of(calls, 2), runs_queued + 2);
}

TEST_F(scene_bound_fixture, StateLogTypesAreSingleBitsAndItemsThoseListed)
{
    uint64_t value = 0;
    // Types with no bit, with two bits (3), or with bits 8 or 16 are refused by the scene log
    // query.
    for (uint32_t type : {0u, 3u, 1u << 8, 1u << 16})
        EXPECT_EQ(zwscn_get_statelog(&net, type, ZWSCN_ITEM_CURR_OP, &value), ZWSCN_ERR_ARGS) << type;
    // Items 0, 4 and 8 are refused.
    for (int item : {0, 4, 8})
        EXPECT_EQ(zwscn_get_statelog(&net, ZWSCN_LOG_MANUAL, item, &value), ZWSCN_ERR_ARGS) << item;
    value = 5;
    // Bit 7 is a valid type. Its time is 0 because nothing of that type has happened, and the 5
    // set before is overwritten.
    EXPECT_EQ(zwscn_get_statelog(&net, 1u << 7, ZWSCN_ITEM_LAST_TIME, &value), 0);
    EXPECT_EQ(value, 0u);
    uint32_t counter = 9, scened = 9;
    // Bit 15 is a valid security type, with counter and scene both 0.
    EXPECT_EQ(zwscn_security_scene_get_statelog(&net, 1u << 15, &counter, &scened), 0);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(scened, 0u);
    // No bit, bit 0, bit 16, and bits 8 and 9 together are refused by the security log query.
    for (uint32_t type : {0u, 1u, 1u << 16, (1u << 8) | (1u << 9)})
        EXPECT_EQ(zwscn_security_scene_get_statelog(&net, type, &counter, &scened), ZWSCN_ERR_ARGS) << type;
}

// ---------------------------------------------------------------------------
// Security scenes
// ---------------------------------------------------------------------------

using scene_security_fixture = scene_fixture;

TEST_F(scene_security_fixture, SecurityScenesAreStoredCopiedArmedAndDisarmed)
{
    uint32_t lights = 0;
    scene_def def;
    def.actions.push_back(action(2, 0, 0x25, {0xFF}));
    ASSERT_EQ(save(&net, def, &lights), 0);

    // A security scene that runs `lights` when armed. It has one arm event and two alarm events;
    // lists 0 and 2 are arm and alarm, and list 1 is disarm.
    security_def away;
    std::snprintf(away.rec.name, sizeof away.rec.name, "Away");
    away.rec.active = 1;
    away.rec.scene_id_at_arm = lights;
    away.rec.is_notification_on = 1;
    away.rec.is_alarmed = 1; // not taken from a save
    std::snprintf(away.rec.notification_email, sizeof away.rec.notification_email, "me@example.org");
    away.lists[0].push_back(event(8, 0, 0x62, 2, {0xFF}));
    // A 320-byte param is accepted in a security event.
    away.lists[2].push_back(event(9, 0, 0x71, 2, std::vector<uint8_t>(320, 0)));
    away.lists[2].push_back(event(9, 0, 0x30, 2, {0xFF, 254}));
    uint32_t id = 0;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    EXPECT_EQ(zwscn_count_security_scenes(&net), 1);
    EXPECT_EQ(zwscn_count_arm_security_events(&net, id), 1);
    EXPECT_EQ(zwscn_count_disarm_security_events(&net, id), 0);
    EXPECT_EQ(zwscn_count_alarm_security_events(&net, id), 2);
    // id + 1 is not a security scene.
    EXPECT_EQ(zwscn_count_alarm_security_events(&net, id + 1), ZWSCN_ERR_NOT_FOUND);
    zwscn_event_t *e = nullptr;
    ASSERT_EQ(zwscn_get_alarm_security_event_by_index(&net, id, 1, &e), 0);
    EXPECT_EQ(e->ifd, zwscn_ifd(9, 0, 0x30));
    EXPECT_EQ(e->param_len, 2u);
    std::free(e->param);
    std::free(e);
    EXPECT_EQ(zwscn_get_disarm_security_event_by_index(&net, id, 0, &e), ZWSCN_ERR_NOT_FOUND);

    // Arming runs the scene at arm on the library's thread, and marks that scene as triggered by
    // security.
    ASSERT_EQ(zwscn_security_scene_set_arm_state(&net, id, 1), 0);
    ASSERT_TRUE(eventually([&] { return net.count() == 1; })) << "arming runs its scene";
    EXPECT_EQ(scene_of(lights).letrigger, ZWSCN_TRIGGER_SECURITY);
    // Turning the alarm off by call is taken; arm state 2 and turning the alarm on by call are
    // refused.
    ASSERT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 0), 0);
    EXPECT_EQ(zwscn_security_scene_set_arm_state(&net, id, 2), ZWSCN_ERR_ARGS);
    EXPECT_EQ(zwscn_security_scene_set_alarm_state(&net, id, 1), ZWSCN_ERR_ARGS);
    EXPECT_EQ(zwscn_security_scene_set_arm_state(&net, id + 1, 1), ZWSCN_ERR_NOT_FOUND);
    uint32_t counter = 0, scened = 0;
    // The arm log counts one arm and names the security scene.
    EXPECT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ARM, &counter, &scened), 0);
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(scened, id);
    EXPECT_EQ(zwscn_security_scene_get_statelog(&net, ZWSCN_LOG_ALARM_OFF, &counter, &scened), 0);
    EXPECT_EQ(counter, 1u);

    // Replaced with new settings; the arm state and its history survive, and
    // so does all of it a rebind.
    away.rec.scened = id;
    std::snprintf(away.rec.name, sizeof away.rec.name, "Away again");
    away.rec.is_armed = 1;
    ASSERT_EQ(save_security(&net, away, &id), 0);
    rebind();
    // The object is only read through zwscn_security_scene_copy; the copy outlives the freed
    // object.
    zwscn_security_scene_obj *obj = nullptr;
    ASSERT_EQ(zwscn_get_security_scene_by_index(&net, 0, &obj), 0);
    zwscn_security_scene_t copy{};
    ASSERT_EQ(zwscn_security_scene_copy(&copy, obj), 0);
    zwscn_security_scene_free(obj);
    EXPECT_STREQ(copy.name, "Away again");
    EXPECT_EQ(copy.scened, id);
    EXPECT_EQ(copy.is_armed, 1);
    // is_alarmed stays 0 as stored; the 1 in the saved record was not taken.
    EXPECT_EQ(copy.is_alarmed, 0);
    EXPECT_EQ(copy.is_notification_on, 1);
    EXPECT_STREQ(copy.notification_email, "me@example.org");
    // Arming by call recorded the test clock's time and no event; the alarm was never turned on,
    // so its time is 0.
    EXPECT_EQ(copy.lt_arm.type, ZWSCN_STATE_BY_CALL);
    EXPECT_EQ(copy.lt_arm.time, g_now.load());
    EXPECT_EQ(copy.lt_arm.event, nullptr);
    EXPECT_EQ(copy.lt_alarm_off.type, ZWSCN_STATE_BY_CALL);
    EXPECT_EQ(copy.lt_alarm_on.time, 0u);
    // utime is the time of the last save.
    EXPECT_EQ(copy.utime, g_now.load());

    ASSERT_EQ(zwscn_del_security_scene(&net, id), 0);
    EXPECT_EQ(zwscn_del_security_scene(&net, id), ZWSCN_ERR_NOT_FOUND);
    EXPECT_EQ(zwscn_get_security_scene(&net, id, &obj), ZWSCN_ERR_NOT_FOUND);

    // After the delete, ZWSCN_MAX_SECURITY_SCENES new ones fit, and then no more.
    for (int i = 0; i < ZWSCN_MAX_SECURITY_SCENES; i++) {
        security_def more;
        ASSERT_EQ(save_security(&net, more, &id), 0);
    }
    security_def one_more;
    EXPECT_EQ(save_security(&net, one_more, &id), ZWSCN_ERR_LIMIT);
    // With more disarm events than allowed, the save is refused as over the limit, even though it
    // replaces a held id.
    one_more.lists[1].resize(ZWSCN_MAX_SECURITY_EVENTS + 1, event(8, 0, 0x62, 2, {0}));
    one_more.rec.scened = id;
    EXPECT_EQ(save_security(&net, one_more, &id), ZWSCN_ERR_LIMIT);
}

// A state event the library recorded (by a trigger) comes with each copy.
TEST(scene_security_copy, StateEventsAreDeepCopies)
{
    zwscn::security_scene ss;
    ss.id = 4;
    zwscn::entry e;
    e.ifd = zwscn_ifd(9, 0, 0x71);
    e.param = {1, 2, 3};
    // State slot 2 is the alarm-on state: recorded by an event at time 77.
    ss.states[2] = {ZWSCN_STATE_BY_EVENT, 77, true, e};
    zwscn::store data;
    data.security_scenes = {ss};
    // Through the file, as a restart brings it.
    temp_dir dir;
    // Encoded as the library's file, so the bind loads it as after a restart.
    const std::vector<uint8_t> bytes = zwscn::store_encode(data);
    std::ofstream(dir.path + "/scenes_" + net_key + ".dat", std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(zwscn_init(), 0);
    fake_net net;
    const zwscn_init_network_t p = bind_record(&net, dir.path);
    zwscn_hooks_t *hooks = nullptr;
    ASSERT_EQ(zwscn_init_network(&p, &hooks), 0);
    std::free(hooks);
    zwscn_security_scene_obj *obj = nullptr;
    // The stored scene has id 4, so id 0 is not found; index 0 finds it.
    ASSERT_EQ(zwscn_get_security_scene(&net, 0, &obj), ZWSCN_ERR_NOT_FOUND);
    ASSERT_EQ(zwscn_get_security_scene_by_index(&net, 0, &obj), 0);
    zwscn_security_scene_t a{}, b{};
    ASSERT_EQ(zwscn_security_scene_copy(&a, obj), 0);
    ASSERT_EQ(zwscn_security_scene_copy(&b, obj), 0);
    zwscn_security_scene_free(obj);
    ASSERT_NE(a.lt_alarm_on.event, nullptr);
    // The two copies point to different events, so each can be freed on its own.
    EXPECT_NE(a.lt_alarm_on.event, b.lt_alarm_on.event);
    EXPECT_EQ(a.lt_alarm_on.type, ZWSCN_STATE_BY_EVENT);
    EXPECT_EQ(a.lt_alarm_on.event->ifd, zwscn_ifd(9, 0, 0x71));
    EXPECT_EQ(std::vector<uint8_t>(a.lt_alarm_on.event->param, a.lt_alarm_on.event->param + 3),
              (std::vector<uint8_t>{1, 2, 3}));
    // Each copy owns its event and the event's param, freed param first.
    for (zwscn_security_scene_t *copy : {&a, &b}) {
        std::free(copy->lt_alarm_on.event->param);
        std::free(copy->lt_alarm_on.event);
    }
    zwscn_exit_network(&net);
    zwscn_shutdown();
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

TEST(scene_life, TheLibraryRunsOnAThreadOfTheCallersNameAndBindsOnlyWhileItRuns)
{
    fake_net net;
    temp_dir dir;
    const zwscn_init_network_t p = bind_record(&net, dir.path);
    zwscn_hooks_t *hooks = nullptr;
    // Binding before zwscn_init is refused with ZWSCN_ERR_STATE.
    EXPECT_EQ(zwscn_init_network(&p, &hooks), ZWSCN_ERR_STATE);

    // The library's thread takes the name of the thread that starts it. The test names itself
    // "Scene" for the start only, then restores its own name.
    char saved[16] = {};
    ::prctl(PR_GET_NAME, saved, 0, 0, 0);
    ::prctl(PR_SET_NAME, "Scene", 0, 0, 0);
    ASSERT_EQ(zwscn_init(), 0);
    ::prctl(PR_SET_NAME, saved, 0, 0, 0);
    // A second start creates no thread; only one thread below is named "Scene".
    EXPECT_EQ(zwscn_init(), 0) << "a second start changes nothing";
    char name[16];
    zwscn_init_thread_name_get(name, sizeof name);
    EXPECT_STREQ(name, "Scene");
    size_t named = 0;
    // Each directory in /proc/self/task is one thread of this process, and its comm file holds the
    // thread's name.
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        named += line == "Scene" ? 1 : 0;
    }
    EXPECT_EQ(named, 1u);

    zwscn_init_network_t bad = p;
    // A context id that is not a valid id makes the bind fail with ZWSCN_ERR_ARGS, as does a null
    // action_set callback.
    std::snprintf(bad.ctx_persistent, sizeof bad.ctx_persistent, "not an id");
    EXPECT_EQ(zwscn_init_network(&bad, &hooks), ZWSCN_ERR_ARGS);
    bad = p;
    bad.action_set = nullptr;
    EXPECT_EQ(zwscn_init_network(&bad, &hooks), ZWSCN_ERR_ARGS);
    ASSERT_EQ(zwscn_init_network(&p, &hooks), 0);
    std::free(hooks);
    // After shutdown the library no longer runs and no longer knows the network.
    zwscn_shutdown();
    EXPECT_EQ(zwscn_is_running(), 0);
    EXPECT_EQ(zwscn_count_scenes(&net), ZWSCN_ERR_NOT_FOUND);
    zwscn_network_view_t view;
    EXPECT_FALSE(zwscn_network_view_get(&net, &view)) << "the library forgot its networks";
    // A second shutdown after the first is accepted.
    zwscn_shutdown();
}


// The threads of this process named `name`.
size_t threads_named(const std::string &name)
{
    // Same count as in the test above: threads whose comm file holds exactly `name`.
    size_t named = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        named += line == name ? 1 : 0;
    }
    return named;
}

// A scene's own action shuts the library down (the daemon going down from a
// callback): the library's thread ends with it, whatever it ran, and a
// library started again runs on its new thread alone.
TEST(scene_life, AShutdownFromTheLibrarysOwnThreadEndsThatThread)
{
    zw_test::log_capture log;
    temp_dir dir;
    fake_net net;
    char saved[16] = {};
    ::prctl(PR_GET_NAME, saved, 0, 0, 0);
    // Starts the library under a thread name of the caller's choice, then restores the test
    // thread's name.
    const auto start = [&](const char *name) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        const int started = zwscn_init();
        ::prctl(PR_SET_NAME, saved, 0, 0, 0);
        return started;
    };
    const auto bind = [&] {
        const zwscn_init_network_t p = bind_record(&net, dir.path);
        zwscn_hooks_t *hooks = nullptr;
        EXPECT_EQ(zwscn_init_network(&p, &hooks), 0);
        std::free(hooks);
    };
    std::atomic<bool> once{false};
    // The first call to node 4 shuts the library down from inside the action callback, on the
    // library's own thread. `once` keeps the next library's run from shutting down too.
    net.on_call = [&](const call &c) {
        if (c.node_id == 4 && !once.exchange(true))
            zwscn_shutdown();
    };
    ASSERT_EQ(start("SceneOld"), 0);
    bind();
    const uint32_t id = one_action_scene(&net, 4);
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    // The shutdown called from the action has taken effect.
    ASSERT_TRUE(eventually([] { return zwscn_is_running() == 0; }));

    // A new start under a different name shows which thread is which.
    ASSERT_EQ(start("SceneNew"), 0);
    bind();
    // The old thread ends within 10 seconds, and only the new one runs.
    EXPECT_TRUE(eventually([] { return threads_named("SceneOld") == 0; }, 10s)) << "the old thread ended";
    EXPECT_EQ(threads_named("SceneNew"), 1u);
    ASSERT_EQ(zwscn_execute_scene(&net, id), 0);
    // Two sets to node 4: one from the old library's run and one from the new.
    EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), 4) == 2; }));
    zwscn_exit_network(&net);
    zwscn_shutdown();
    // The new thread also ends after a shutdown from the test's own thread.
    EXPECT_TRUE(eventually([] { return threads_named("SceneNew") == 0; }));
}

} // namespace
