// The scene messages through the daemon's own request path, with the scene
// library storing in the test's data directory and running actions on a
// switch and a dimmer of the gateway simulator.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_scene_rec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

// Tests the daemon's scene messages from end to end. Each test builds an avro request for a
// message such as scene_save, scene_get, scene_list, scene_exec, scene_del, scene_updt,
// scene_get_state_log or scene_get_sup, runs it through net_run, and reads the reply into plain
// structs. The fixture's simulator holds a switch, a dimmer, a multisensor and two dimmers given
// an alarm interface. scene_in and entry_in hold what a request carries; scene_out and entry_out
// hold what a reply gives back, with parameter lists as maps so their order does not matter. Some
// tests also call the zwscn library directly, to inspect the stored layout or to hand it raw
// blocks. The schedule test drives the library's clock through a seam that hands the clock back
// when it is destroyed.
constexpr uint8_t switch_node = 2;
// Expected to send a multilevel set (0x26 0x01 level) when a scene runs; the schedule test looks
// for it in the simulator's command log.
constexpr uint8_t dimmer_node = 5;
constexpr uint8_t sensor_node = 8;
// Both alarm nodes carry the same alarm class at different versions, so the same event parameters
// can be saved on one node and refused on the other.
constexpr uint8_t alarm_v2_node = 9;
constexpr uint8_t alarm_v1_node = 10;

using params = std::vector<std::pair<std::string, std::string>>;

// The protocol's interface id: class << 16 | (endpoint + 1) << 8 | node.
int32_t avro_ifd(uint8_t node, uint16_t cls, uint8_t ep = 0)
{
    // Example: node 2, class 0x25, endpoint 0 gives 0x25 << 16 | 1 << 8 | 2 = 0x00250102, which is
    // the avro form the zwp_avi_scene_ifd_* functions convert to and from.
    return static_cast<int32_t>(uint32_t{cls} << 16 | uint32_t(ep + 1) << 8 | node);
}

// One action or event of a request. type is written under whichever key the caller names ("action"
// or "event"), and pairs are sent in vector order, so a key may appear twice.
struct entry_in {
    int32_t type;
    int32_t cmd;
    int32_t ifd;
    params param_list;
};

// Serves both directions: get() fills it from the reply's sctype/day/hour/minute fields.
struct schedule_in {
    int32_t sctype, day, hour, minute;
};

// Every test leaves scened at 0, except one that sends -5 to reach a refusal. active stays -1
// unless a test sets it.
struct scene_in {
    int32_t scened = 0;
    std::string name;
    int32_t active = -1;
    std::vector<entry_in> actions;
    std::vector<schedule_in> schedules;
    std::vector<entry_in> events;
};

// An action or event of a reply.
struct entry_out {
    // Fields stay -1 or empty until entry_read fills them.
    int32_t type = -1;
    std::string uri;
    int32_t cmd = -1;
    int32_t ifd = -1;
    std::map<std::string, std::string> param_list;
};

struct scene_out {
    std::string name;
    int32_t scened = -1;
    int32_t active = -1;
    std::vector<entry_out> actions;
    std::vector<schedule_in> schedules;
    std::vector<entry_out> events;
};

// Appends one record per entry to the request's named list. ASSERT_EQ inside this void helper only
// leaves the helper on failure, and the test goes on with a partial request.
void entries_fill(avro_value_t *parameter, const char *list_name, const char *type_key,
                  const std::vector<entry_in> &entries)
{
    avro_value_t list = dispatch_test::field(parameter, list_name);
    for (const entry_in &in : entries) {
        avro_value_t record;
        ASSERT_EQ(avro_value_append(&list, &record, nullptr), 0);
        dispatch_test::set_int(&record, type_key, in.type);
        dispatch_test::set_int(&record, "cmd", in.cmd);
        dispatch_test::set_int(&record, "ifd", in.ifd);
        // The uri sent is fixed; the tests expect the reply's uri to follow the class instead
        // (0x25 reads back as zwif_switch).
        dispatch_test::set_string(&record, "uri", "ignored");
        avro_value_t pairs = dispatch_test::field(&record, "param_list");
        for (const auto &[key, value] : in.param_list) {
            avro_value_t pair;
            ASSERT_EQ(avro_value_append(&pairs, &pair, nullptr), 0);
            dispatch_test::set_string(&pair, "key", key.c_str());
            dispatch_test::set_string(&pair, "value", value.c_str());
        }
    }
}

// Reads one reply record. Pairs land in a map, so a key repeated in the reply keeps its last value
// and order is not compared.
entry_out entry_read(avro_value_t *record, const char *type_key)
{
    entry_out out;
    out.type = get_int(record, type_key);
    out.uri = dispatch_test::get_string(record, "uri");
    out.cmd = get_int(record, "cmd");
    out.ifd = get_int(record, "ifd");
    for (avro_value_t pair : elements(record, "param_list"))
        out.param_list[dispatch_test::get_string(&pair, "key")] = dispatch_test::get_string(&pair, "value");
    return out;
}

// Checks only the byte structure: a lead byte gives the length, and each following byte must be a
// continuation byte (10xxxxxx). Example: "\xC3\xA9" has lead 0xC3, and 0xC3 >> 5 == 6 gives n = 2;
// then 0xA9 >> 6 == 2 passes.
bool valid_utf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t n = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
        // A sequence cut short at the end of the string fails here, for instance a lone "\xC3" (i
        // + 2 > 1).
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<uint8_t>(text[i + k]) >> 6) != 0x2)
                return false;
        i += n;
    }
    return true;
}

struct scene_fixture : iface_fixture {
    // Node list the simulator is built from. The node ids must match the constants above, because
    // tests address nodes only through them.
    std::vector<sim::node_profile> profiles() const override
    {
        // Notification devices: the dimmer's node with an alarm interface.
        sim::node_profile alarm_v2 = *sim::builtin_profile("dimmer", alarm_v2_node);
        // Same dimmer profile with class 0x71 added at version 2; alarm_v1 below differs only in
        // version 1.
        alarm_v2.classes.push_back({0x71, 2, {}});
        sim::node_profile alarm_v1 = *sim::builtin_profile("dimmer", alarm_v1_node);
        alarm_v1.classes.push_back({0x71, 1, {}});
        return {*sim::builtin_profile("switch", switch_node), *sim::builtin_profile("dimmer", dimmer_node),
                *sim::builtin_profile("multisensor", sensor_node), alarm_v2, alarm_v1};
    }

    // scene_save: the id the library gave, or -1 when the message failed.
    int32_t save(const scene_in &scene)
    {
        int32_t id = -1;
        // id is written only by the reply callback, so it stays -1 when no reply is parsed.
        const outcome out = net_run(
            "scene_save",
            [&](avro_value_t *parameter) {
                dispatch_test::set_int(parameter, "scened", scene.scened);
                dispatch_test::set_string(parameter, "name", scene.name.c_str());
                dispatch_test::set_int(parameter, "active", scene.active);
                // Requests name an entry's kind "action" or "event"; replies name it "actype" or
                // "evtype", as get() reads them.
                entries_fill(parameter, "scene_action_list", "action", scene.actions);
                avro_value_t list = dispatch_test::field(parameter, "scene_schedule_list");
                for (const schedule_in &s : scene.schedules) {
                    avro_value_t record;
                    avro_value_append(&list, &record, nullptr);
                    set_int(&record, "schedule", s.sctype);
                    set_int(&record, "day", s.day);
                    set_int(&record, "hour", s.hour);
                    set_int(&record, "minute", s.minute);
                }
                entries_fill(parameter, "scene_event_list", "event", scene.events);
            },
            [&](avro_value_t *parameter) { id = get_int(parameter, "desc"); });
        // A failed message returns -1 even if the callback has already run.
        return out.answered() ? id : -1;
    }

    // scene_get: false when the message failed.
    bool get(int32_t id, scene_out *scene)
    {
        // Appends to the caller's vectors without clearing them, so each call needs a fresh
        // scene_out.
        const outcome out = net_run(
            "scene_get", [&](avro_value_t *parameter) { set_int(parameter, "scened", id); },
            [&](avro_value_t *parameter) {
                // The name, id and active flag come from the reply's nested "report" record; the
                // lists sit at the top level.
                scene->name = dispatch_test::get_string(parameter, "report.name");
                scene->scened = get_int(parameter, "report.scened");
                scene->active = get_int(parameter, "report.active");
                for (avro_value_t a : elements(parameter, "scene_action_list"))
                    scene->actions.push_back(entry_read(&a, "actype"));
                for (avro_value_t s : elements(parameter, "scene_schedule_list"))
                    scene->schedules.push_back({get_int(&s, "sctype"), get_int(&s, "day"), get_int(&s, "hour"),
                                                get_int(&s, "minute")});
                for (avro_value_t e : elements(parameter, "scene_event_list"))
                    scene->events.push_back(entry_read(&e, "evtype"));
            });
        return out.answered();
    }

    // A message whose request is `scened` (and more ints) and whose reply is `desc`.
    int32_t desc_of(const std::string &name, const int_fields &fields)
    {
        int32_t desc = -1;
        // Every field of `fields` is sent as an int; the reply's "desc" is returned, or -1 when
        // the message fails.
        const outcome out = net_run(
            name,
            [&](avro_value_t *parameter) {
                for (const auto &[field, value] : fields)
                    set_int(parameter, field, value);
            },
            [&](avro_value_t *parameter) { desc = get_int(parameter, "desc"); });
        return out.answered() ? desc : -1;
    }
};

// Type 1, cmd 4 with value 0: the Good night test expects the switch to receive 0x25 0x01 0x00
// when this runs.
entry_in switch_off{1, 4, avro_ifd(switch_node, 0x25), {{"value", "0"}}};
entry_in dimmer_zero{1, 4, avro_ifd(dimmer_node, 0x26), {{"value", "0"}}};

// ---------------------------------------------------------------------------
// The two interface id forms
// ---------------------------------------------------------------------------

TEST(scene_records, ifd_forms_convert_into_each_other)
{
    // Class 0x25, endpoint 1, node 3.
    EXPECT_EQ(zwp_avi_scene_ifd_encode({0x00250203}).value, 0x03010025u);
    // The library form puts the node in the top byte, the endpoint itself (not endpoint + 1) next,
    // and the class in the low 16 bits: avro 0x00250203 becomes 0x03010025.
    EXPECT_EQ(zwp_avi_scene_ifd_decode({0x03010025}).value, 0x00250203u);
    // The endpoint byte wraps: endpoint 255 travels as 0.
    EXPECT_EQ(zwp_avi_scene_ifd_encode({0x00310005}).value, 0x05FF0031u);
    EXPECT_EQ(zwp_avi_scene_ifd_decode({0x05FF0031}).value, 0x00310005u);
    // Class 0x62 names its interface; 0x80 has no name, and the malformed-entry test relies on
    // that to send an unsupported class.
    EXPECT_STREQ(zwp_avi_scene_cc_to_if_name(0x62), "zwif_dlck");
    EXPECT_EQ(zwp_avi_scene_cc_to_if_name(0x80), nullptr);
}

TEST(scene_records, text_is_cut_on_a_character_boundary)
{
    char field[8];
    // With 8 bytes, at most 7 can hold text before the terminator. "abcdef" takes 6, and the
    // two-byte é would leave no room, so it is dropped whole rather than split.
    zwp_scene_text_copy(field, sizeof field, "abcdef\xC3\xA9z"); // é would end at byte 8
    EXPECT_STREQ(field, "abcdef");
    // "ab" plus the three-byte € is 5 bytes, which fits in 7 with room to spare.
    zwp_scene_text_copy(field, sizeof field, "ab\xE2\x82\xAC"); // € fits whole
    EXPECT_STREQ(field, "ab\xE2\x82\xAC");
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

TEST_F(scene_fixture, good_night_saves_reads_back_and_runs_its_actions_in_order)
{
    scene_in in;
    in.name = "Good night";
    in.active = 1;
    in.actions = {switch_off, dimmer_zero};
    // The schedule type, day, hour and minute are expected back unchanged from scene_get.
    in.schedules = {{1, 0x1F, 22, 30}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);

    std::vector<std::pair<int32_t, std::string>> listed;
    // scene_list gives every stored scene's id and name; exactly one is expected, so the fixture
    // starts each test without scenes.
    ASSERT_TRUE(net_run("scene_list", nullptr, [&](avro_value_t *parameter) {
                    for (avro_value_t s : elements(parameter, "SceneList"))
                        listed.emplace_back(get_int(&s, "scened"), dispatch_test::get_string(&s, "name"));
                }).answered());
    EXPECT_EQ(listed, (std::vector<std::pair<int32_t, std::string>>{{id, "Good night"}}));

    scene_out out;
    ASSERT_TRUE(get(id, &out));
    EXPECT_EQ(out.name, "Good night");
    EXPECT_EQ(out.scened, id);
    EXPECT_EQ(out.active, 1);
    ASSERT_EQ(out.actions.size(), 2u);
    // The reply's uri follows the class: 0x25 reads back as zwif_switch and 0x26 as zwif_level.
    EXPECT_EQ(out.actions[0].uri, "zwif_switch");
    EXPECT_EQ(out.actions[0].ifd, avro_ifd(switch_node, 0x25));
    EXPECT_EQ(out.actions[0].cmd, 4);
    EXPECT_EQ(out.actions[0].type, 1);
    EXPECT_EQ(out.actions[0].param_list, (std::map<std::string, std::string>{{"value", "0"}}));
    EXPECT_EQ(out.actions[1].uri, "zwif_level");
    EXPECT_EQ(out.actions[1].ifd, avro_ifd(dimmer_node, 0x26));
    ASSERT_EQ(out.schedules.size(), 1u);
    EXPECT_EQ(out.schedules[0].day, 0x1F);
    EXPECT_EQ(out.schedules[0].hour, 22);
    EXPECT_EQ(out.schedules[0].minute, 30);
    EXPECT_TRUE(out.events.empty());

    ASSERT_EQ(desc_of("scene_exec", {{"scened", id}}), id);
    // The library runs the actions on its own thread, the switch first.
    ASSERT_TRUE(eventually([&] { return !received(dimmer_node, 0x26, 0x01).empty(); }, 30s));
    EXPECT_EQ(received(switch_node, 0x25, 0x01), (std::vector<std::vector<uint8_t>>{{0x25, 0x01, 0x00}}));
    // A multilevel set of this version also carries a duration byte.
    const std::vector<uint8_t> level_zero{0x26, 0x01, 0x00};
    const std::vector<uint8_t> dimmer_set = received(dimmer_node, 0x26, 0x01)[0];
    // Only the first three bytes are compared, since a duration byte may follow them.
    EXPECT_TRUE(std::equal(level_zero.begin(), level_zero.end(), dimmer_set.begin()));
    // Positions in the simulator's command log count from 1, so 0 means not found. The last match
    // wins, and the switch's position must come before the dimmer's.
    size_t switch_at = 0, dimmer_at = 0, i = 0;
    for (const sim::node_command &c : sim->model->commands()) {
        i++;
        if (c.node_id == switch_node && c.command == std::vector<uint8_t>{0x25, 0x01, 0x00})
            switch_at = i;
        if (c.node_id == dimmer_node && c.command.size() >= 3 &&
            std::equal(level_zero.begin(), level_zero.end(), c.command.begin()))
            dimmer_at = i;
    }
    EXPECT_LT(switch_at, dimmer_at);

    // The manual log names the scene and its trigger once the run is over.
    int32_t last_scene = -1, last_trigger = -1;
    // Polls the manual log (type 1) until it names this scene; the loop keeps the last entry of
    // the list.
    ASSERT_TRUE(eventually([&] {
        net_run(
            "scene_get_state_log", [](avro_value_t *parameter) { set_int(parameter, "type", 1); },
            [&](avro_value_t *parameter) {
                for (avro_value_t e : elements(parameter, "scene_state_log_list")) {
                    last_scene = get_int(&e, "last_op_scened");
                    last_trigger = get_int(&e, "last_op_trigger");
                }
            });
        return last_scene == id;
    }, 30s));
    EXPECT_EQ(last_trigger, ZWSCN_TRIGGER_MANUAL);
}

TEST_F(scene_fixture, a_scene_without_actions_reads_back_with_an_empty_action_list)
{
    scene_in in;
    in.name = "Empty";
    // No actions, only a schedule: the save still succeeds, and the action list reads back empty.
    in.schedules = {{1, 0x01, 7, 0}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    scene_out out;
    ASSERT_TRUE(get(id, &out));
    EXPECT_TRUE(out.actions.empty());
    EXPECT_EQ(out.schedules.size(), 1u);

    // Deleted, it is gone.
    EXPECT_EQ(desc_of("scene_del", {{"scened", id}}), id);
    scene_out gone;
    EXPECT_FALSE(get(id, &gone));
    EXPECT_EQ(desc_of("scene_del", {{"scened", id}}), -1);
}

TEST_F(scene_fixture, long_names_are_cut_on_a_character_boundary)
{
    // The name field holds 301 bytes. With é (2 bytes), 150 characters take 300 bytes and a 151st
    // would need 302. With € (3 bytes), 100 take 300 and a 101st would need 303. With 'a', all 301
    // bytes fill.
    const std::pair<const char *, size_t> cases[] = {
        {"\xC3\xA9", 150},     // 2 bytes: 150 characters fit in 301 bytes
        {"\xE2\x82\xAC", 100}, // 3 bytes: 100
        {"a", 301},
    };
    for (const auto &[character, kept] : cases) {
        scene_in in;
        // 400 characters is over the limit in every case, so each name is cut.
        for (int i = 0; i < 400; i++)
            in.name += character;
        in.actions = {switch_off};
        const int32_t id = save(in);
        ASSERT_GT(id, 0) << character;
        scene_out out;
        ASSERT_TRUE(get(id, &out)) << character;
        EXPECT_TRUE(valid_utf8(out.name)) << character;
        EXPECT_EQ(out.name.size(), kept * std::strlen(character)) << character;
        // The kept text must be an exact prefix of what was sent.
        EXPECT_EQ(out.name, in.name.substr(0, out.name.size()));
    }
}

TEST_F(scene_fixture, parameter_blocks_round_trip_and_store_their_layout)
{
    const uint16_t cls_sensor = 0x31;
    std::string many, first_32;
    // many is "1,2,...,40"; first_32 is the same list stopped after 32, which is what the reply is
    // expected to keep.
    for (int i = 1; i <= 40; i++) {
        many += (i > 1 ? "," : "") + std::to_string(i);
        if (i == 32)
            first_32 = many;
    }
    scene_in in;
    in.name = "Events";
    // A basic action with cmd 2 stores no parameter block, so even its "ignored" pair is dropped
    // and the reply's list comes back empty.
    in.actions = {{1, 2, avro_ifd(switch_node, 0x20), {{"ignored", "1"}}}}; // basic cmd 2: no block
    in.events = {
        {1, 2, avro_ifd(sensor_node, cls_sensor),
         {{"type", "1"}, {"unit", "0"}, {"precision_vl", "1"}, {"precision_vh", "2"}, {"value_low", "-5"},
          {"value_high", "300"}}},
        {1, 2, avro_ifd(sensor_node, 0x30), {{"state", "255"}}},
        {1, 2, avro_ifd(sensor_node, 0x71), {{"va_type", "6"}, {"va_level", "255"}, {"za_event", "1,2,,3"}}},
        {1, 2, avro_ifd(sensor_node, 0x71), {{"va_type", "6"}, {"va_level", "255"}, {"za_event", ""}}},
        {1, 4, avro_ifd(sensor_node, 0x43),
         {{"type", "1"}, {"precision", "1"}, {"unit", "0"}, {"value", "70000"}}},
        // A piece of 16 characters is skipped; at most 32 numbers are taken.
        {1, 2, avro_ifd(sensor_node, 0x71),
         {{"va_type", "6"}, {"va_level", "1"}, {"za_event", "1,0000000000000009,2"}}},
        {1, 2, avro_ifd(sensor_node, 0x71), {{"va_type", "6"}, {"va_level", "1"}, {"za_event", many}}},
    };
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    scene_out out;
    ASSERT_TRUE(get(id, &out));
    ASSERT_EQ(out.actions.size(), 1u);
    EXPECT_TRUE(out.actions[0].param_list.empty());
    // All seven events read back in the order they were sent.
    ASSERT_EQ(out.events.size(), 7u);
    using kv = std::map<std::string, std::string>;
    EXPECT_EQ(out.events[0].param_list, (kv{{"type", "1"}, {"unit", "0"}, {"precision_vl", "1"},
                                             {"precision_vh", "2"}, {"value_low", "-5"}, {"value_high", "300"}}));
    EXPECT_EQ(out.events[0].uri, "zwif_sensor");
    // The reply adds a "type" of 254 that the request never sent.
    EXPECT_EQ(out.events[1].param_list, (kv{{"state", "255"}, {"type", "254"}}));
    EXPECT_EQ(out.events[2].param_list,
              (kv{{"va_type", "6"}, {"va_level", "255"}, {"za_type", "254"}, {"za_event", "1,2,0,3"}}));
    // An empty za_event is stored as no events, so the key is absent in the reply.
    EXPECT_EQ(out.events[3].param_list, (kv{{"va_type", "6"}, {"va_level", "255"}, {"za_type", "254"}}));
    // 70000 does not fit in 16 bits, yet it reads back whole.
    EXPECT_EQ(out.events[4].param_list, (kv{{"type", "1"}, {"value", "70000"}, {"precision", "1"}, {"unit", "0"}}));
    EXPECT_EQ(out.events[5].param_list["za_event"], "1,2");
    EXPECT_EQ(out.events[6].param_list["za_event"], first_32);

    // What the library holds: the sized values as size and bytes.
    zwscn_event_t *event = nullptr;
    // The library is asked directly for event 0 of this scene, the sensor event.
    ASSERT_EQ(zwscn_get_event_by_index(net, static_cast<uint32_t>(id), 0, &event), 0);
    // The stored block is always 32 bytes long for this event, whatever its values need.
    ASSERT_EQ(event->param_len, 32u);
    EXPECT_EQ(event->ifd, zwscn_ifd(sensor_node, 0, cls_sensor));
    const std::vector<uint8_t> block(event->param, event->param + event->param_len);
    // The low value -5 is held as the single byte 0xFB. Bytes 8 to 13 hold the high value 300 as
    // the two bytes 0x01 0x2C, most significant first.
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 5), (std::vector<uint8_t>{1, 1, 0, 1, 0xFB}));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 8, block.begin() + 14),
              (std::vector<uint8_t>{1, 2, 0, 2, 0x01, 0x2C}));
    // The library's event and its parameter block are freed with free by the caller here.
    std::free(event->param);
    std::free(event);
}

TEST_F(scene_fixture, malformed_entries_fail_the_save_before_the_library)
{
    // Each case is saved alone, as the only action of its scene.
    const std::pair<const char *, entry_in> cases[] = {
        {"empty param_list", {1, 4, avro_ifd(switch_node, 0x25), {}}},
        {"switch without value", {1, 4, avro_ifd(switch_node, 0x25), {{"level", "3"}}}},
        {"unsupported class", {1, 4, avro_ifd(switch_node, 0x80), {{"value", "1"}}}},
        {"basic event without value_high", {1, 5, avro_ifd(switch_node, 0x20), {{"value_low", "1"}}}},
        // Values go to devices: out of their width or not a number, refused.
        {"switch value 300", {1, 4, avro_ifd(switch_node, 0x25), {{"value", "300"}}}},
        {"switch value -1", {1, 4, avro_ifd(switch_node, 0x25), {{"value", "-1"}}}},
        {"switch value abc", {1, 4, avro_ifd(switch_node, 0x25), {{"value", "abc"}}}},
        {"basic event value_high beyond 32 bits",
         {1, 5, avro_ifd(switch_node, 0x20), {{"value_low", "1"}, {"value_high", "2147483648"}}}},
    };
    for (const auto &[what, action] : cases) {
        scene_in in;
        in.name = what;
        in.actions = {action};
        EXPECT_EQ(save(in), -1) << what;
    }
    // None of the refused saves created a scene, so the checks run before the library is called.
    EXPECT_EQ(zwscn_count_scenes(net), 0);
    // Empty lists reach the library.
    scene_in empty;
    empty.name = "nothing";
    // A scene with all lists empty is accepted.
    EXPECT_GT(save(empty), 0);
}

// A key given twice keeps the value it was given last, whatever the first
// one was.
TEST_F(scene_fixture, a_repeated_key_keeps_its_last_value)
{
    const struct {
        const char *what;
        params param_list;
        const char *stored; // null: the save is refused
    } cases[] = {
        {"invalid, then valid", {{"value", "300"}, {"value", "7"}}, "7"},
        {"not a number, then valid", {{"value", "abc"}, {"value", "0"}}, "0"},
        {"valid, then invalid", {{"value", "7"}, {"value", "300"}}, nullptr},
        {"valid twice", {{"value", "5"}, {"value", "6"}}, "6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scene_in in;
        in.name = c.what;
        in.actions = {{1, 4, avro_ifd(switch_node, 0x25), c.param_list}};
        const int32_t id = save(in);
        if (!c.stored) {
            EXPECT_EQ(id, -1);
            continue;
        }
        ASSERT_GT(id, 0);
        scene_out out;
        ASSERT_TRUE(get(id, &out));
        ASSERT_EQ(out.actions.size(), 1u);
        EXPECT_EQ(out.actions[0].param_list["value"], c.stored);
    }
}

// One request carries at most the list items its records can hold: a
// parameter list of a hundred thousand pairs is refused before it is
// decoded, one as long as a block can take is saved.
TEST_F(scene_fixture, a_request_carries_no_more_list_items_than_the_records_hold)
{
    const struct {
        size_t pairs;
        bool saved;
    } cases[] = {{ZWSCN_PARAM_MAX, true}, {100000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pairs);
        scene_in in;
        in.name = "pairs";
        params list{{"value", "0"}};
        // The list starts with the one needed "value" pair, and filler pairs pad it to c.pairs
        // items. With ZWSCN_PARAM_MAX items it is saved.
        list.resize(c.pairs, {"unused", "1"});
        in.actions = {{1, 4, avro_ifd(switch_node, 0x25), list}};
        // The log is cleared before each save, so the line checked below belongs to this case
        // alone.
        log.clear();
        EXPECT_EQ(save(in) > 0, c.saved);
        EXPECT_EQ(log.contains("more list items than a request can hold"), !c.saved);
    }
}

TEST_F(scene_fixture, an_alarm_event_names_its_events_on_a_version_2_interface)
{
    const params no_events{{"va_type", "6"}, {"va_level", "255"}};
    const params with_events{{"va_type", "6"}, {"va_level", "255"}, {"za_event", "22"}};
    const params event_300{{"va_type", "6"}, {"va_level", "255"}, {"za_event", "22,300"}};
    const struct {
        uint8_t node;
        const params *param_list;
        bool saved;
    } cases[] = {
        {alarm_v1_node, &no_events, true},
        {alarm_v2_node, &no_events, false},
        {alarm_v2_node, &with_events, true},
        {alarm_v2_node, &event_300, false},
    };
    for (const auto &c : cases) {
        scene_in in;
        in.name = "Alarm";
        in.actions = {switch_off};
        in.events = {{1, 2, avro_ifd(c.node, 0x71), *c.param_list}};
        // The scene count is taken before the save, so a refused save can be shown to leave the
        // library untouched.
        const int before = zwscn_count_scenes(net);
        EXPECT_EQ(save(in) > 0, c.saved) << int(c.node) << " " << c.param_list->size();
        // A refused save never reaches the library.
        EXPECT_EQ(zwscn_count_scenes(net), before + (c.saved ? 1 : 0));
    }
}

TEST_F(scene_fixture, a_library_that_cannot_answer_fails_the_message_not_an_empty_answer)
{
    // The message succeeds while the library is bound, so the failures below come from the
    // unbinding.
    ASSERT_TRUE(net_run("scene_list").answered());
    // Unbound, the library answers every count and the time zone with a failure.
    zwscn_exit_network(net);
    EXPECT_FALSE(net_run("scene_list").answered());
    EXPECT_FALSE(net_run("scene_get_sup").answered());
    EXPECT_EQ(desc_of("scene_updt", {{"all", 1}}), -1);
}

// A call the library refuses fails the message after one line that names
// the call, the scene and the library's code.
TEST_F(scene_fixture, a_refused_call_logs_the_call_the_scene_and_the_code)
{
    const struct {
        const char *message;
        int_fields fields;
        const char *line;
    } cases[] = {
        {"scene_get", {{"scened", 77}}, "zwscn_get_scene() of scene 77 failed with -2"},
        {"scene_del", {{"scened", 77}}, "zwscn_del_scene() of scene 77 failed with -2"},
        {"scene_exec", {{"scened", 77}}, "zwscn_execute_scene() of scene 77 failed with -2"},
        {"scene_updt", {{"all", 0}, {"scened", 77}}, "Status update of scene 77 failed with -2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        EXPECT_EQ(desc_of(c.message, c.fields), -1);
        EXPECT_TRUE(log.has(std::string("[error] ") + c.line + "\n"));
    }
    // The id travels as a signed int: -5 is above the largest the library keeps.
    scene_in in;
    // Negative ids are rejected: the library's save itself reports -1, and the daemon logs that
    // code.
    in.scened = -5;
    in.name = "Refused";
    in.actions = {switch_off};
    log.clear();
    EXPECT_EQ(save(in), -1);
    EXPECT_TRUE(log.has("[error] zwscn_save_scene() failed with -1\n"));
    // Once the network is unbound, scene_list fails at the count call with -2.
    zwscn_exit_network(net);
    log.clear();
    EXPECT_FALSE(net_run("scene_list").answered());
    EXPECT_TRUE(log.has("[error] zwscn_count_scenes() failed with -2\n"));
}

TEST_F(scene_fixture, replies_never_read_past_a_short_block_and_clamp_the_event_count)
{
    // Blocks as a damaged file could hand them back: the library keeps what
    // it is given.
    zwscn_scene_t scene{};
    std::strcpy(scene.name, "raw");
    uint8_t short_block[4] = {1, 1, 0, 1};
    // A 4-byte block on a sensor class (0x31) is shorter than that class needs, so the scene_get
    // below must fail rather than read past the block.
    zwscn_event_t short_event{1, short_block, sizeof short_block, zwscn_ifd(sensor_node, 0, 0x31), 2, 0, 0};
    zwscn_action_t action{1, nullptr, 0, zwscn_ifd(switch_node, 0, 0x25), 2, 0, 0, 0, 0};
    uint32_t short_id = 0;
    ASSERT_EQ(zwscn_save_scene(net, &scene, &action, 1, nullptr, 0, &short_event, 1, &short_id), 0);
    scene_out out;
    EXPECT_FALSE(get(static_cast<int32_t>(short_id), &out));

    uint8_t alarm[320] = {6, 255, 254};
    // The loop stops at byte 35, writing the 33 numbers 1 to 33 right after the three leading
    // bytes.
    for (int i = 0; i < 40 && 3 + i < 36; i++)
        alarm[3 + i] = static_cast<uint8_t>(i + 1);
    const int32_t count = 200;
    // A count of 200 is copied in native byte order at offset 36, right after the numbers.
    std::memcpy(&alarm[36], &count, sizeof count);
    zwscn_event_t alarm_event{1, alarm, sizeof alarm, zwscn_ifd(sensor_node, 0, 0x71), 2, 0, 0};
    scene.scened = 0;
    uint32_t alarm_id = 0;
    ASSERT_EQ(zwscn_save_scene(net, &scene, &action, 1, nullptr, 0, &alarm_event, 1, &alarm_id), 0);
    scene_out clamped;
    ASSERT_TRUE(get(static_cast<int32_t>(alarm_id), &clamped));
    ASSERT_EQ(clamped.events.size(), 1u);
    const std::string list = clamped.events[0].param_list["za_event"];
    // Despite the stored count of 200, the reply lists exactly 32 numbers.
    EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 32);
}

TEST_F(scene_fixture, updates_logs_and_limits_answer_as_given)
{
    scene_in in;
    in.name = "Refresh";
    in.actions = {switch_off};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    // With all = 1 the answer is 0 whatever scened says; scened 0 with all = 0 also answers 0.
    EXPECT_EQ(desc_of("scene_updt", {{"all", 1}, {"scened", id}}), 0);
    EXPECT_EQ(desc_of("scene_updt", {{"all", 0}, {"scened", 0}}), 0);
    // A single existing scene answers its own id; an unknown one fails, and so does running it.
    EXPECT_EQ(desc_of("scene_updt", {{"all", 0}, {"scened", id}}), id);
    EXPECT_EQ(desc_of("scene_updt", {{"all", 0}, {"scened", id + 100}}), -1);
    EXPECT_EQ(desc_of("scene_exec", {{"scened", id + 100}}), -1);

    std::vector<int32_t> scene_types, security_types;
    // Sends the mask as "type" and collects the type of each entry in both log lists. Returns
    // whether the message was answered.
    auto log_types = [&](int32_t mask) {
        scene_types.clear();
        security_types.clear();
        return net_run(
                   "scene_get_state_log", [&](avro_value_t *parameter) { set_int(parameter, "type", mask); },
                   [&](avro_value_t *parameter) {
                       for (avro_value_t e : elements(parameter, "scene_state_log_list"))
                           scene_types.push_back(get_int(&e, "type"));
                       for (avro_value_t e : elements(parameter, "security_scene_state_log_list"))
                           security_types.push_back(get_int(&e, "type"));
                   })
            .answered();
    };
    // Bit 1 (value 2) selects a scene log and bit 8 (value 256) a security log, and each lands in
    // its own list.
    ASSERT_TRUE(log_types(0x0102));
    EXPECT_EQ(scene_types, std::vector<int32_t>{2});
    EXPECT_EQ(security_types, std::vector<int32_t>{256});
    ASSERT_TRUE(log_types(0x10000)); // bits above 15 are not logs
    EXPECT_TRUE(scene_types.empty());
    EXPECT_TRUE(security_types.empty());

    std::map<std::string, int32_t> limits;
    std::string zone;
    ASSERT_TRUE(net_run("scene_get_sup", nullptr, [&](avro_value_t *parameter) {
                    for (const char *name : {"max_scenes", "max_actions", "max_schedules", "max_events"})
                        limits[name] = get_int(parameter, name);
                    zone = dispatch_test::get_string(parameter, "timezone");
                }).answered());
    // The reported limits are the library's compile-time constants.
    EXPECT_EQ(limits, (std::map<std::string, int32_t>{{"max_scenes", ZWSCN_MAX_SCENES},
                                                      {"max_actions", ZWSCN_MAX_ACTIONS},
                                                      {"max_schedules", ZWSCN_MAX_SCHEDULES},
                                                      {"max_events", ZWSCN_MAX_EVENTS}}));
    // The zone comes from the daemon's time zone file, as the heading of the next section says.
    EXPECT_EQ(zone, "Europe/Berlin");
}

// ---------------------------------------------------------------------------
// Schedules in the zone of the daemon's time zone file (Europe/Berlin here)
// ---------------------------------------------------------------------------

std::atomic<uint64_t> g_scene_clock{0};
// Atomic, because the library's Scene thread reads this clock while the test thread moves it.
uint64_t scene_clock() { return g_scene_clock.load(); }

// The library's clock is the test's while it lives, the system's after,
// whatever the test's end.
struct scene_clock_seam {
    // Stores the time before installing the hook, so the library's first read already sees it.
    explicit scene_clock_seam(uint64_t now)
    {
        g_scene_clock = now;
        zwscn_clock_set(scene_clock);
    }
    ~scene_clock_seam() { zwscn_clock_set(nullptr); }
    // Copying is deleted so that only one destructor hands the clock back to the system.
    scene_clock_seam(const scene_clock_seam &) = delete;
    scene_clock_seam &operator=(const scene_clock_seam &) = delete;
};

TEST_F(scene_fixture, a_schedule_runs_once_at_its_minute_in_the_configured_zone_and_not_in_utc)
{
    constexpr uint64_t monday = 1705276800; // 2024-01-15 00:00:00Z, a Monday; Berlin is UTC+1 in winter
    // Starts at 05:00 UTC, which is 06:00 in Berlin, before the schedule's minute.
    scene_clock_seam seam(monday + 5 * 3600);

    scene_in wake;
    wake.name = "Wake up";
    wake.active = 1; // an inactive scene is run only by hand
    wake.actions = {{1, 4, avro_ifd(dimmer_node, 0x26), {{"value", "60"}}}};
    wake.schedules = {{1, 0x01, 7, 0}}; // Mondays at 07:00
    const int32_t id = save(wake);
    ASSERT_GT(id, 0);
    scene_in mark;
    mark.name = "mark";
    mark.actions = {switch_off};
    // An inactive second scene, run by hand at each step to show that the Scene thread has caught
    // up with the new time.
    const int32_t marker = save(mark);
    ASSERT_GT(marker, 0);

    // The Scene thread looks at the clock's minute before it takes its next
    // piece of work: once the marker's manual run has finished at the new
    // time, that minute's schedules have run.
    auto manual_log_time = [&] {
        int64_t time = -1;
        net_run(
            "scene_get_state_log", [](avro_value_t *parameter) { set_int(parameter, "type", 1); },
            [&](avro_value_t *parameter) {
                for (avro_value_t e : elements(parameter, "scene_state_log_list"))
                    time = get_long(&e, "last_op_time");
            });
        return time;
    };
    auto triggers_of = [&](int32_t scened) {
        int32_t triggers = -1;
        net_run("scene_list", nullptr, [&](avro_value_t *parameter) {
            for (avro_value_t s : elements(parameter, "SceneList"))
                if (get_int(&s, "scened") == scened)
                    triggers = get_int(&s, "triggers");
        });
        return triggers;
    };
    // 0x3C is the level 60 of the wake action; a set is counted when its first three bytes match.
    const std::vector<uint8_t> level_60{0x26, 0x01, 0x3C};
    auto dimmer_sets = [&] {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands())
            n += c.node_id == dimmer_node && c.command.size() >= 3 &&
                 std::equal(level_60.begin(), level_60.end(), c.command.begin());
        return n;
    };

    const struct {
        const char *what;
        uint64_t utc;
        int32_t runs; // in all
    } steps[] = {
        {"06:59 in Berlin", monday + 5 * 3600 + 59 * 60 + 50, 0},
        {"07:00 in Berlin", monday + 6 * 3600 + 10, 1},
        {"later in that minute", monday + 6 * 3600 + 50, 1},
        {"07:00 UTC is 08:00 in Berlin", monday + 7 * 3600 + 10, 1},
        {"a Tuesday at 07:00 in Berlin", monday + 86400 + 6 * 3600 + 10, 1},
        {"the next Monday at 07:00 in Berlin", monday + 7 * 86400 + 6 * 3600 + 10, 2},
    };
    // Each step sets the time and wakes the thread. It runs the marker, waits until the manual log
    // shows the marker ran at exactly this time, and then checks the trigger count and the
    // dimmer's commands.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        g_scene_clock = step.utc;
        zwscn_clock_set(scene_clock); // wakes the Scene thread
        ASSERT_EQ(desc_of("scene_exec", {{"scened", marker}}), marker);
        ASSERT_TRUE(eventually([&] { return manual_log_time() == static_cast<int64_t>(step.utc); }, 30s));
        // "triggers" from scene_list counts this scene's runs so far.
        EXPECT_EQ(triggers_of(id), step.runs);
        EXPECT_TRUE(eventually([&] { return dimmer_sets() == static_cast<size_t>(step.runs); }, 30s));
    }

    // The schedule log names the scene, its trigger and the minute it ran.
    std::map<std::string, int64_t> log;
    // Type 2 selects the schedule log. Its last entry is expected to name the wake scene with the
    // schedule trigger.
    ASSERT_TRUE(net_run(
                    "scene_get_state_log", [](avro_value_t *parameter) { set_int(parameter, "type", 2); },
                    [&](avro_value_t *parameter) {
                        for (avro_value_t e : elements(parameter, "scene_state_log_list"))
                            for (const char *name : {"last_op_scened", "last_op_trigger"})
                                log[name] = get_int(&e, name);
                    })
                    .answered());
    EXPECT_EQ(log, (std::map<std::string, int64_t>{{"last_op_scened", id},
                                                    {"last_op_trigger", ZWSCN_TRIGGER_SCHEDULE}}));
}

} // namespace
