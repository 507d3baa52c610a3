// The security-scene messages through the daemon's own request path, with
// the scene library storing in the test's data directory: a door sensor's
// access-control notification raises the alarm of an armed security scene,
// whose alarm scene switches a siren on in the gateway simulator.
#include "iface_support.h"

#include "scene/zwscn.h"

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

// The gateway simulator's node ids: the siren and the lamp are binary switches, and the two alarm
// sensors differ only in the version of their 0x71 class.
constexpr uint8_t siren_node = 2;
constexpr uint8_t door_node = 6;
constexpr uint8_t alarm_v1_node = 7;

using params = std::vector<std::pair<std::string, std::string>>;

// Packs an interface descriptor: the class in the upper 16 bits, the endpoint plus one in bits 8
// to 15, and the node in the low byte. For example, node 6, class 0x71 and endpoint 0 give
// 0x710000 | 0x100 | 6 = 0x710106.
int32_t avro_ifd(uint8_t node, uint16_t cls, uint8_t ep = 0)
{
    return static_cast<int32_t>(uint32_t{cls} << 16 | uint32_t(ep + 1) << 8 | node);
}

// One event of a security scene's arm, disarm or alarm list as `save` sends it. `type` travels in
// the list's own `event_<list>` field, and `param_list` holds the key/value pairs to match.
struct event_in {
    int32_t type;
    int32_t cmd;
    int32_t ifd;
    params param_list;
};

// The request of security_scene_save. A `scened` of 0 makes the daemon answer with a new id, and
// an existing id makes the save edit that scene.
struct security_in {
    int32_t scened = 0;
    std::string name = "Home";
    std::map<std::string, int32_t> ints; // optional ints; the others travel as -1
    std::string sms, email;
    std::vector<event_in> arm, disarm, alarm;
};

// One last-transition state of a security scene as `get` reads it. The -1 defaults show a field
// that was never read.
struct state_out {
    int32_t type = -1;
    int64_t time = -1;
    int32_t event_alarm = -1;
    std::string uri;
    int32_t ifd = -1;
    std::map<std::string, std::string> param_list;
};

// The report of security_scene_get. The status vectors are appended to, so each call of `get`
// needs a fresh object; reusing one would mix statuses from several reads.
struct security_out {
    std::map<std::string, int32_t> ints;
    std::string name, sms, email;
    std::map<std::string, state_out> states;
    std::vector<int32_t> arm_status, disarm_status, alarm_status; // of each event
    std::vector<std::map<std::string, std::string>> alarm_params;
};

// The ints that `save` sends from `security_in::ints`, or as -1 when absent, and that `get` reads
// back under the same names.
constexpr const char *k_optional_ints[] = {"active",
                                           "is_armed",
                                           "scene_id_at_arm",
                                           "scene_id_at_disarm",
                                           "scene_id_at_alarm",
                                           "is_notification_on",
                                           "is_notification_by_sms_on",
                                           "is_notification_by_email_on"};

// Flattens a record's `param_list` into a map. If a key is repeated, its last value wins.
std::map<std::string, std::string> pairs_of(avro_value_t *record)
{
    std::map<std::string, std::string> out;
    for (avro_value_t pair : elements(record, "param_list"))
        out[dispatch_test::get_string(&pair, "key")] = dispatch_test::get_string(&pair, "value");
    return out;
}

// Access control (6), door open (22), on an alarm interface of version 2 or
// later: its events must be named.
const params k_door_open{{"va_type", "0"}, {"va_level", "0"}, {"za_type", "6"}, {"za_event", "22"}};

// Three nodes: the siren, the door sensor whose 0x71 class keeps its built-in version, and a
// second alarm sensor lowered to version 1. The test that rejects events without a type relies on
// this difference.
struct security_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        // A copy of the built-in profile, so lowering the version leaves the door sensor's profile
        // untouched.
        sim::node_profile alarm_v1 = *sim::builtin_profile("alarm_sensor", alarm_v1_node);
        for (auto &c : alarm_v1.classes)
            if (c.cmd_class == 0x71)
                c.version = 1;
        return {*sim::builtin_profile("switch", siren_node), *sim::builtin_profile("alarm_sensor", door_node),
                alarm_v1};
    }

    // A scene that switches the siren on: its id.
    int32_t siren_scene() { return switch_scene(siren_node, "255"); }

    // A scene that sets the binary switch of `node` to `value`: its id.
    int32_t switch_scene(uint8_t node, const char *value)
    {
        // Stays -1 when the daemon sends no answer, because only the answer callback writes it.
        int32_t id = -1;
        net_run(
            "scene_save",
            [&](avro_value_t *parameter) {
                // 0 asks for a new scene; the answer's `desc` carries the id it was given.
                set_int(parameter, "scened", 0);
                dispatch_test::set_string(parameter, "name", "Switch");
                set_int(parameter, "active", 1);
                avro_value_t list = dispatch_test::field(parameter, "scene_action_list");
                avro_value_t action;
                avro_value_append(&list, &action, nullptr);
                set_int(&action, "action", 1);
                set_int(&action, "cmd", 4);
                // Class 0x25 on endpoint 0, which is where the simulator records the Switch Binary
                // Set commands that `received(node, 0x25, 0x01)` returns.
                set_int(&action, "ifd", avro_ifd(node, 0x25));
                dispatch_test::set_string(&action, "uri", "zwif_switch");
                avro_value_t pairs = dispatch_test::field(&action, "param_list");
                avro_value_t pair;
                avro_value_append(&pairs, &pair, nullptr);
                // A single pair whose value is the text "255" or "0"; the siren's recorded command
                // then ends in 0xFF.
                dispatch_test::set_string(&pair, "key", "value");
                dispatch_test::set_string(&pair, "value", value);
            },
            [&](avro_value_t *parameter) { id = get_int(parameter, "desc"); });
        return id;
    }

    // security_scene_save: the id, or -1 when the message failed.
    int32_t save(const security_in &in)
    {
        int32_t id = -1;
        // Only an answered message counts: an unanswered one returns -1 even if a `desc` had been
        // read.
        const outcome out = net_run(
            "security_scene_save",
            [&](avro_value_t *parameter) {
                set_int(parameter, "scened", in.scened);
                dispatch_test::set_string(parameter, "name", in.name.c_str());
                for (const char *field : k_optional_ints) {
                    const auto it = in.ints.find(field);
                    // An absent key travels as -1. The tests read this as "left out": the daemon
                    // keeps the current `is_armed`, and fills in defaults for the other fields.
                    set_int(parameter, field, it == in.ints.end() ? -1 : it->second);
                }
                dispatch_test::set_string(parameter, "notification_sms_number", in.sms.c_str());
                dispatch_test::set_string(parameter, "notification_email", in.email.c_str());
                // Each list name builds two field names. For example, "alarm" gives the list
                // `security_scene_event_list_alarm` and its records' type field `event_alarm`.
                const std::pair<const char *, const std::vector<event_in> *> lists[] = {
                    {"arm", &in.arm}, {"disarm", &in.disarm}, {"alarm", &in.alarm}};
                for (const auto &[which, events] : lists) {
                    avro_value_t list =
                        dispatch_test::field(parameter, ("security_scene_event_list_" + std::string(which)).c_str());
                    for (const event_in &e : *events) {
                        avro_value_t record;
                        avro_value_append(&list, &record, nullptr);
                        set_int(&record, ("event_" + std::string(which)).c_str(), e.type);
                        set_int(&record, "cmd", e.cmd);
                        set_int(&record, "ifd", e.ifd);
                        // A fixed text; no read-back in these tests is compared against it.
                        dispatch_test::set_string(&record, "uri", "ignored");
                        avro_value_t pairs = dispatch_test::field(&record, "param_list");
                        for (const auto &[key, value] : e.param_list) {
                            avro_value_t pair;
                            avro_value_append(&pairs, &pair, nullptr);
                            dispatch_test::set_string(&pair, "key", key.c_str());
                            dispatch_test::set_string(&pair, "value", value.c_str());
                        }
                    }
                }
            },
            [&](avro_value_t *parameter) { id = get_int(parameter, "desc"); });
        return out.answered() ? id : -1;
    }

    // Sends security_scene_get for `id` and fills `s`. Returns false when the daemon refuses, for
    // example for a deleted or unknown id.
    bool get(int32_t id, security_out *s)
    {
        const outcome out = net_run(
            "security_scene_get", [&](avro_value_t *parameter) { set_int(parameter, "scened", id); },
            [&](avro_value_t *parameter) {
                avro_value_t report = dispatch_test::field(parameter, "report");
                for (const char *field : k_optional_ints)
                    s->ints[field] = get_int(&report, field);
                // Read only; `save` never sends it. It reports whether the alarm is currently
                // raised.
                s->ints["is_alarmed"] = get_int(&report, "is_alarmed");
                s->name = dispatch_test::get_string(&report, "name");
                s->sms = dispatch_test::get_string(&report, "notification_sms_number");
                s->email = dispatch_test::get_string(&report, "notification_email");
                // The four last transitions, each with a type, a time in seconds and the event
                // that caused it. A state that never happened reads time 0, type 0 and an empty
                // uri.
                for (const char *field : {"lt_arm", "lt_disarm", "lt_alarm_on", "lt_alarm_off"}) {
                    avro_value_t st = dispatch_test::field(&report, field);
                    avro_value_t ev = dispatch_test::field(&st, "event");
                    state_out &o = s->states[field];
                    o.type = get_int(&st, "type");
                    o.time = get_long(&st, "time");
                    o.event_alarm = get_int(&ev, "event_alarm");
                    o.uri = dispatch_test::get_string(&ev, "uri");
                    o.ifd = get_int(&ev, "ifd");
                    o.param_list = pairs_of(&ev);
                }
                // One status per saved event, in list order. The tests treat 1 as matched and 2 as
                // not matched by the last report the library took.
                for (avro_value_t e : elements(parameter, "security_scene_event_list_arm"))
                    s->arm_status.push_back(get_int(&e, "status"));
                for (avro_value_t e : elements(parameter, "security_scene_event_list_disarm"))
                    s->disarm_status.push_back(get_int(&e, "status"));
                for (avro_value_t e : elements(parameter, "security_scene_event_list_alarm")) {
                    s->alarm_status.push_back(get_int(&e, "status"));
                    s->alarm_params.push_back(pairs_of(&e));
                }
            });
        return out.answered();
    }

    // `arm` and `alarm` of -1 mean "not given". Returns the answered `desc`, which equals `id` on
    // success, or -1 when the daemon refuses.
    int32_t set_state(int32_t id, int32_t arm, int32_t alarm)
    {
        int32_t desc = -1;
        const outcome out = net_run(
            "security_scene_set_state",
            [&](avro_value_t *parameter) {
                set_int(parameter, "scened", id);
                set_int(parameter, "arm", arm);
                set_int(parameter, "alarm", alarm);
            },
            [&](avro_value_t *parameter) { desc = get_int(parameter, "desc"); });
        return out.answered() ? desc : -1;
    }

    // The door sensor reports an access-control notification; `level`
    // tells one push from the next.
    void door_reports(uint8_t event, uint8_t level)
    {
        // A Notification Report (class 0x71, command 0x05). `level` sits in the second byte and
        // `event` follows the access-control type 0x06, the same type that `k_door_open` matches
        // as `za_type` "6".
        ASSERT_GE(sim->model->send_command(door_node, {0x71, 0x05, 0x00, level, 0x00, 0xFF, 0x06, event, 0x00}), 0);
    }

    // Waits until the library has taken the door's last report: the alarm
    // event's status tells whether it matched (1) or not (2).
    bool alarm_event_status_is(int32_t id, int32_t status)
    {
        // Polls for up to 30 seconds, with a fresh report object on each try. It only checks the
        // first alarm event's status.
        return eventually([&] {
            security_out s;
            return get(id, &s) && !s.alarm_status.empty() && s.alarm_status[0] == status;
        }, 30s);
    }
};

TEST_F(security_fixture, an_armed_scene_runs_its_alarm_scene_when_the_door_opens_and_a_disarmed_one_never)
{
    // The scene the alarm will run; it must exist before the security scene names it.
    const int32_t siren = siren_scene();
    ASSERT_GT(siren, 0);
    security_in in;
    // No `is_armed`, so the scene starts disarmed.
    in.ints = {{"active", 1}, {"scene_id_at_alarm", siren}};
    // Type 1 and command 2, with the door sensor's alarm interface and the door-open parameters.
    in.alarm = {{1, 2, avro_ifd(door_node, 0x71), k_door_open}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);

    // Disarmed: the door opening matches, and nothing is switched.
    door_reports(22, 1);
    // Matching is recorded even while disarmed; nothing is switched because only an armed scene
    // raises the alarm.
    ASSERT_TRUE(alarm_event_status_is(id, 1));
    // Another event of access control does not match.
    door_reports(23, 2);
    // The status flipping to 2 proves the second report was taken, so the checks that follow see
    // both reports.
    ASSERT_TRUE(alarm_event_status_is(id, 2));
    security_out before;
    ASSERT_TRUE(get(id, &before));
    EXPECT_EQ(before.ints["is_alarmed"], 0);
    // A state that never happened keeps time 0.
    EXPECT_EQ(before.states["lt_alarm_on"].time, 0);

    // Arm only; the alarm field is left out with -1.
    ASSERT_EQ(set_state(id, 1, -1), id);
    door_reports(23, 3);
    // A report that does not match while armed changes nothing. Waiting for its status keeps the
    // following door-open report from being confused with an earlier one.
    ASSERT_TRUE(alarm_event_status_is(id, 2));
    door_reports(22, 4);
    ASSERT_TRUE(eventually([&] { return !received(siren_node, 0x25, 0x01).empty(); }, 30s));
    // Only the armed, matching report switched the siren, and once.
    EXPECT_EQ(received(siren_node, 0x25, 0x01), (std::vector<std::vector<uint8_t>>{{0x25, 0x01, 0xFF}}));

    security_out after;
    ASSERT_TRUE(get(id, &after));
    EXPECT_EQ(after.ints["is_armed"], 1);
    EXPECT_EQ(after.ints["is_alarmed"], 1);
    const state_out &on = after.states["lt_alarm_on"];
    // Type 3 marks a transition caused by a report. The arming done through set_state reads type
    // 1.
    EXPECT_EQ(on.type, 3);
    EXPECT_GT(on.time, 0);
    EXPECT_EQ(on.event_alarm, 1);
    EXPECT_EQ(on.uri, "zwif_alrm");
    EXPECT_EQ(on.ifd, avro_ifd(door_node, 0x71));
    EXPECT_EQ(on.param_list.at("za_event"), "22");
    EXPECT_EQ(after.states["lt_arm"].type, 1);

    // The list shows the same last alarm.
    int32_t listed_type = -1;
    // `nullptr` sends no request fields. With one scene in the list, the last element read is this
    // one; the field name reads the nested `type` of `lt_alarm_on`.
    ASSERT_TRUE(net_run("security_scene_list", nullptr, [&](avro_value_t *parameter) {
                    for (avro_value_t s : elements(parameter, "SecuritySceneList"))
                        listed_type = get_int(&s, "lt_alarm_on.type");
                }).answered());
    EXPECT_EQ(listed_type, 3);

    // Cleared and disarmed: the next door opening switches nothing.
    ASSERT_EQ(set_state(id, 0, 0), id);
    security_out cleared;
    ASSERT_TRUE(get(id, &cleared));
    EXPECT_EQ(cleared.ints["is_armed"], 0);
    EXPECT_EQ(cleared.ints["is_alarmed"], 0);
    door_reports(23, 5);
    // First a non-matching and then a matching report, so the status flips 2 then 1. That proves
    // the door-open report was taken while the siren count stays at one.
    ASSERT_TRUE(alarm_event_status_is(id, 2));
    door_reports(22, 6);
    ASSERT_TRUE(alarm_event_status_is(id, 1));
    EXPECT_EQ(received(siren_node, 0x25, 0x01).size(), 1u);
}

// A lamp besides the siren: the scenes run at arming and disarming switch it.
constexpr uint8_t lamp_node = 3;

// An access-control notification of the door sensor with event `event`.
params door_event(const char *event)
{
    return {{"va_type", "0"}, {"va_level", "0"}, {"za_type", "6"}, {"za_event", event}};
}

// Adds the lamp after the three nodes of `security_fixture`, so the arm and disarm scenes have a
// target of their own.
struct security_lamp_fixture : security_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        std::vector<sim::node_profile> out = security_fixture::profiles();
        out.push_back(*sim::builtin_profile("switch", lamp_node));
        return out;
    }

    // The library forgets the network and binds it again, reading what it
    // holds from its storage file, as after a restart of the daemon.
    void library_reload()
    {
        // The current binding's parameters are reused to bind again, so the library reads the same
        // storage file.
        zwscn_network_view_t view;
        ASSERT_TRUE(zwscn_network_view_get(net, &view));
        ASSERT_TRUE(view.bound);
        // Unbinds first; the state the test then checks can only come from what the library
        // stored.
        zwscn_exit_network(net);
        zwscn_hooks_t *hooks = nullptr;
        ASSERT_EQ(zwscn_init_network(&view.param, &hooks), 0);
        // The hooks handed back are not needed here and are released at once.
        std::free(hooks);
    }

    // A state changed by the door's report of `za_event`, no earlier than
    // `start`.
    static void expect_by_door(const state_out &st, const char *za_event, int64_t start)
    {
        EXPECT_EQ(st.type, 3);
        EXPECT_GE(st.time, start - 2);
        EXPECT_LE(st.time, static_cast<int64_t>(std::time(nullptr)) + 2);
        EXPECT_EQ(st.event_alarm, 1);
        EXPECT_EQ(st.uri, "zwif_alrm");
        EXPECT_EQ(st.ifd, avro_ifd(door_node, 0x71));
        const auto it = st.param_list.find("za_event");
        EXPECT_EQ(it == st.param_list.end() ? "" : it->second, za_event);
    }
    // Compares every field but `uri`, and is used to show a record unchanged across reloads and
    // later transitions.
    static void expect_same(const state_out &a, const state_out &b)
    {
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.event_alarm, b.event_alarm);
        EXPECT_EQ(a.ifd, b.ifd);
        EXPECT_EQ(a.param_list, b.param_list);
    }
};

TEST_F(security_lamp_fixture, the_doors_reports_arm_and_disarm_record_and_store_the_change_and_run_its_scene)
{
    using commands = std::vector<std::vector<uint8_t>>;
    // Three separate scenes: lamp on for arming, lamp off for disarming, and the siren for the
    // alarm.
    const int32_t lamp_on = switch_scene(lamp_node, "255");
    const int32_t lamp_off = switch_scene(lamp_node, "0");
    const int32_t siren = siren_scene();
    ASSERT_GT(lamp_on, 0);
    ASSERT_GT(lamp_off, 0);
    ASSERT_GT(siren, 0);
    // Keypad lock (5) arms, keypad unlock (6) disarms, the door opening (22)
    // raises the alarm.
    security_in in;
    // No `is_armed`, so the scene starts disarmed.
    in.ints = {{"active", 1}, {"scene_id_at_arm", lamp_on}, {"scene_id_at_disarm", lamp_off},
               {"scene_id_at_alarm", siren}};
    // All three lists watch the same interface and differ only in `za_event`.
    in.arm = {{1, 2, avro_ifd(door_node, 0x71), door_event("5")}};
    in.disarm = {{1, 2, avro_ifd(door_node, 0x71), door_event("6")}};
    in.alarm = {{1, 2, avro_ifd(door_node, 0x71), k_door_open}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    // Taken after the save, so every transition recorded later must fall at or after this time,
    // within `expect_by_door`'s margin.
    const int64_t start = std::time(nullptr);
    const auto lamp = [&] { return received(lamp_node, 0x25, 0x01); };
    const auto sirens = [&] { return received(siren_node, 0x25, 0x01).size(); };
    // Reads the library's state log for one transition type and returns its counter and the id of
    // the scene it names.
    const auto log_of = [&](uint32_t type) {
        uint32_t counter = 0, scened = 0;
        EXPECT_EQ(zwscn_security_scene_get_statelog(net, type, &counter, &scened), 0);
        return std::make_pair(counter, scened);
    };

    // The door closing matches none of the lists: nothing changes.
    door_reports(23, 1);
    ASSERT_TRUE(eventually([&] {
        security_out s;
        // All three lists report "not matched", which proves the closing report was taken before
        // the idle state is read.
        return get(id, &s) && s.arm_status == std::vector<int32_t>{2} && s.disarm_status == std::vector<int32_t>{2} &&
               s.alarm_status == std::vector<int32_t>{2};
    }, 30s));
    security_out idle;
    ASSERT_TRUE(get(id, &idle));
    EXPECT_EQ(idle.ints["is_armed"], 0);
    EXPECT_EQ(idle.states["lt_arm"].time, 0);
    EXPECT_EQ(idle.states["lt_disarm"].time, 0);
    EXPECT_EQ(log_of(ZWSCN_LOG_ARM).first, 0u);

    // Keypad lock arms: the change is recorded with its event, and the arm
    // scene switches the lamp on.
    door_reports(5, 2);
    // The arm scene's command only arrives after the library has armed, so waiting for it orders
    // the checks that follow.
    ASSERT_TRUE(eventually([&] { return !lamp().empty(); }, 30s));
    EXPECT_EQ(lamp(), (commands{{0x25, 0x01, 0xFF}}));
    security_out armed;
    ASSERT_TRUE(get(id, &armed));
    EXPECT_EQ(armed.ints["is_armed"], 1);
    EXPECT_EQ(armed.arm_status, std::vector<int32_t>{1});
    expect_by_door(armed.states["lt_arm"], "5", start);
    EXPECT_EQ(armed.states["lt_disarm"].time, 0);
    // One arming logged, and it names this scene.
    EXPECT_EQ(log_of(ZWSCN_LOG_ARM), std::make_pair(1u, static_cast<uint32_t>(id)));
    // The door-open parameters did not match keypad lock, so no alarm was raised.
    EXPECT_EQ(sirens(), 0u);

    // Stored: bound anew from its file, the scene is still armed with the
    // same record, and the door opening raises the alarm.
    ASSERT_NO_FATAL_FAILURE(library_reload());
    security_out reloaded;
    ASSERT_TRUE(get(id, &reloaded));
    EXPECT_EQ(reloaded.ints["is_armed"], 1);
    // The arm record read after the reload equals the one read before, time included, so it was
    // written to storage and not rebuilt.
    expect_same(reloaded.states["lt_arm"], armed.states["lt_arm"]);
    door_reports(22, 3);
    // The alarm only fires if the reloaded scene is still armed.
    ASSERT_TRUE(eventually([&] { return sirens() == 1; }, 30s));

    // Keypad unlock disarms: its own record, the disarm scene switches the
    // lamp off, the arming's record stays.
    door_reports(6, 4);
    // The lamp's second command comes from the disarm scene.
    ASSERT_TRUE(eventually([&] { return lamp().size() == 2; }, 30s));
    EXPECT_EQ(lamp(), (commands{{0x25, 0x01, 0xFF}, {0x25, 0x01, 0x00}}));
    security_out disarmed;
    ASSERT_TRUE(get(id, &disarmed));
    EXPECT_EQ(disarmed.ints["is_armed"], 0);
    EXPECT_EQ(disarmed.disarm_status, std::vector<int32_t>{1});
    expect_by_door(disarmed.states["lt_disarm"], "6", start);
    // Disarming writes its own record and leaves the arm record untouched.
    expect_same(disarmed.states["lt_arm"], armed.states["lt_arm"]);
    // The alarm raised before the disarm is still the last alarm-on record.
    EXPECT_EQ(disarmed.states["lt_alarm_on"].type, 3);
    EXPECT_EQ(log_of(ZWSCN_LOG_DISARM), std::make_pair(1u, static_cast<uint32_t>(id)));

    // Stored too: after another reload the door opening runs nothing and
    // records nothing. Arming again afterwards marks that the library has
    // taken the door's report.
    ASSERT_NO_FATAL_FAILURE(library_reload());
    door_reports(22, 5);
    // Status 1 shows the door-open report was taken. The siren count checked below shows it ran
    // nothing, because the reloaded scene is still disarmed.
    ASSERT_TRUE(alarm_event_status_is(id, 1));
    door_reports(5, 6);
    // The third lamp command orders everything before it, so the siren count and the records are
    // read after both reports.
    ASSERT_TRUE(eventually([&] { return lamp().size() == 3; }, 30s));
    EXPECT_EQ(sirens(), 1u);
    security_out after;
    ASSERT_TRUE(get(id, &after));
    EXPECT_EQ(after.ints["is_armed"], 1);
    // Neither the door opening while disarmed nor the re-arming changed the alarm-on or disarm
    // records.
    expect_same(after.states["lt_alarm_on"], disarmed.states["lt_alarm_on"]);
    expect_same(after.states["lt_disarm"], disarmed.states["lt_disarm"]);
}

// A save that leaves out `is_armed` (an edit of the name or the address)
// keeps the arm state; one that names another changes it as set_state does.
TEST_F(security_lamp_fixture, a_save_without_is_armed_keeps_the_arm_state_and_one_with_it_changes_it)
{
    const int32_t lamp_on = switch_scene(lamp_node, "255");
    const int32_t lamp_off = switch_scene(lamp_node, "0");
    ASSERT_GT(lamp_on, 0);
    ASSERT_GT(lamp_off, 0);
    security_in in;
    // No alarm scene; only the lamp shows arming and disarming.
    in.ints = {{"active", 1}, {"scene_id_at_arm", lamp_on}, {"scene_id_at_disarm", lamp_off}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    ASSERT_EQ(set_state(id, 1, -1), id);
    const auto lamp = [&] { return received(lamp_node, 0x25, 0x01); };
    // The arm scene ran once, so the lamp count starts at 1.
    ASSERT_TRUE(eventually([&] { return lamp().size() == 1; }, 30s));
    // From here on, each save edits this scene instead of creating another.
    in.scened = id;
    const struct {
        const char *what;
        // `armed_after` is the expected state after the save, and `lamp_switches` is the running
        // total of lamp commands.
        int32_t is_armed; // -1: left out
        int32_t armed_after;
        size_t lamp_switches; // in all
        const char *line;
    } saves[] = {
        {"renamed", -1, 1, 1, nullptr},
        {"a new address", -1, 1, 1, nullptr},
        {"disarmed by the save", 0, 0, 2, "disarmed by a save"},
        {"renamed while disarmed", -1, 0, 2, nullptr},
        {"armed by the save", 1, 1, 3, "armed by a save"},
    };
    for (const auto &c : saves) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case's log checks see only its own save.
        log.clear();
        in.name = c.what;
        in.email = std::string(c.what) + "@example.org";
        // Removed each round, so a value from an earlier case never travels into a case that
        // leaves it out.
        in.ints.erase("is_armed");
        if (c.is_armed != -1)
            in.ints["is_armed"] = c.is_armed;
        ASSERT_EQ(save(in), id);
        // A save that changes the arm state runs the scene for that change. For example, "disarmed
        // by the save" adds the lamp-off command, bringing the total to 2.
        ASSERT_TRUE(eventually([&] { return lamp().size() == c.lamp_switches; }, 30s));
        security_out s;
        ASSERT_TRUE(get(id, &s));
        EXPECT_EQ(s.ints["is_armed"], c.armed_after);
        EXPECT_EQ(s.name, c.what);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
            // A change through a save is recorded as type 1, like one through set_state.
            EXPECT_EQ(s.states[c.armed_after ? "lt_arm" : "lt_disarm"].type, 1);
        } else {
            EXPECT_FALSE(log.contains("disarmed")) << "nothing disarmed";
        }
    }
    // The last command comes from the final case's arming.
    EXPECT_EQ(lamp().back(), (std::vector<uint8_t>{0x25, 0x01, 0xFF}));
}

TEST_F(security_fixture, set_state_takes_arm_0_or_1_and_alarm_0_only)
{
    security_in in;
    // Every field default, so the scene starts disarmed with no events.
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    const struct {
        int32_t arm, alarm;
        bool answered;
        int32_t armed_after;
        const char *line;
    } cases[] = {
        {1, -1, true, 1, "arm_state_value=1"},
        // Anything but a state is refused, not answered as done.
        {2, -1, false, 1, "Wrong value arm=2"},
        {-2, -1, false, 1, nullptr},
        {-1, 1, false, 1, "Wrong value alarm=1. Only alarm=0 value is allowed"},
        {-1, -1, false, 1, "No state value (arm or alarm) specified"},
        {-1, 0, true, 1, "alarm_state_value=0"},
        {0, -1, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.arm) + " " + std::to_string(c.alarm));
        log.clear();
        // A refused call returns -1 and never equals `id`, which makes `answered` false.
        EXPECT_EQ(set_state(id, c.arm, c.alarm) == id, c.answered);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        security_out s;
        ASSERT_TRUE(get(id, &s));
        EXPECT_EQ(s.ints["is_armed"], c.armed_after);
    }
    // An unknown security scene fails.
    EXPECT_EQ(set_state(id + 100, 1, -1), -1);
}

TEST_F(security_fixture, saves_read_back_with_defaults_and_texts_cut_between_characters)
{
    security_in in;
    in.name.clear();
    // 400 three-byte characters give 1200 bytes, and only 300 bytes come back: 100 whole
    // characters.
    for (int i = 0; i < 400; i++)
        in.name += "\xE2\x82\xAC"; // 3 bytes: 100 fit in 301
    // 400 bytes in two-byte characters; 192 come back, which is 96 whole characters.
    for (int i = 0; i < 200; i++)
        in.sms += "\xC3\xA9"; // 96 fit in 193
    // 800 single-byte characters; 769 come back.
    for (int i = 0; i < 800; i++)
        in.email += "a";
    in.ints = {{"scene_id_at_arm", 7}, {"is_notification_by_email_on", 1}};
    in.alarm = {{1, 2, avro_ifd(door_node, 0x71), k_door_open}};
    const int32_t id = save(in);
    ASSERT_GT(id, 0);
    security_out s;
    ASSERT_TRUE(get(id, &s));
    EXPECT_EQ(s.name.size(), 300u);
    EXPECT_EQ(s.name, in.name.substr(0, 300));
    EXPECT_EQ(s.sms.size(), 192u);
    EXPECT_EQ(s.email.size(), 769u);
    // E-mail texts of multi-byte characters keep whole characters only.
    const auto repeat = [](const char *text, int times) {
        std::string out;
        for (int i = 0; i < times; i++)
            out += text;
        return out;
    };
    const struct {
        std::string email;
        size_t kept;
    } emails[] = {
        {repeat("\xE2\x82\xAC", 300), 768},     // a 769th byte would split the 257th character
        {"a" + repeat("\xC3\xA9", 400), 769},    // the last byte kept ends a character
        {"aa" + repeat("\xC3\xA9", 400), 768},
        {repeat("\xF0\x9F\x94\x94", 200), 768},
    };
    for (const auto &e : emails) {
        SCOPED_TRACE(e.kept);
        // A copy of the first request with only the e-mail replaced, saved over the same id.
        security_in replaced = in;
        replaced.scened = id;
        replaced.email = e.email;
        ASSERT_EQ(save(replaced), id);
        security_out r;
        ASSERT_TRUE(get(id, &r));
        EXPECT_EQ(r.email, e.email.substr(0, e.kept));
    }
    // Absent, the notification is on and everything else 0.
    EXPECT_EQ(s.ints["is_notification_on"], 1);
    // Sent as 1, so it reads 1; the default is not tested here.
    EXPECT_EQ(s.ints["is_notification_by_email_on"], 1);
    EXPECT_EQ(s.ints["scene_id_at_arm"], 7);
    EXPECT_EQ(s.ints["scene_id_at_alarm"], 0);
    EXPECT_EQ(s.ints["is_armed"], 0);
    ASSERT_EQ(s.alarm_params.size(), 1u);
    // The alarm event's parameters come back exactly as saved.
    EXPECT_EQ(s.alarm_params[0],
              (std::map<std::string, std::string>{
                  {"va_type", "0"}, {"va_level", "0"}, {"za_type", "6"}, {"za_event", "22"}}));
    // A state never set keeps its event empty.
    EXPECT_EQ(s.states["lt_alarm_on"].type, 0);
    EXPECT_EQ(s.states["lt_alarm_on"].uri, "");

    // Deleted, it is gone.
    int32_t desc = -1;
    // A successful delete answers with the deleted id in `desc`.
    ASSERT_TRUE(net_run("security_scene_del", [&](avro_value_t *p) { set_int(p, "scened", id); },
                        [&](avro_value_t *p) { desc = get_int(p, "desc"); })
                    .answered());
    EXPECT_EQ(desc, id);
    security_out gone;
    // `get` of a deleted id is refused, not answered empty.
    EXPECT_FALSE(get(id, &gone));
}

TEST_F(security_fixture, an_alarm_event_without_events_on_a_version_2_interface_never_reaches_the_library)
{
    // An alarm-type level without any notification type or event.
    const params no_events{{"va_type", "6"}, {"va_level", "255"}};
    const struct {
        uint8_t node;
        const char *list;
        bool saved;
    } cases[] = {
        {alarm_v1_node, "alarm", true},
        {door_node, "alarm", false},
        {door_node, "arm", false},
        {door_node, "disarm", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.node));
        security_in in;
        const event_in event{1, 2, avro_ifd(c.node, 0x71), no_events};
        (std::string(c.list) == "arm" ? in.arm : std::string(c.list) == "disarm" ? in.disarm : in.alarm) = {event};
        // Counted in the library before and after, so a refused save is shown to store nothing.
        const int before = zwscn_count_security_scenes(net);
        log.clear();
        EXPECT_EQ(save(in) > 0, c.saved);
        EXPECT_EQ(zwscn_count_security_scenes(net), before + (c.saved ? 1 : 0));
        if (!c.saved) {
            EXPECT_TRUE(log.contains("INVALID args"));
        }
    }
}

// A call the library refuses fails the message after one line that names
// the call and the library's code.
TEST_F(security_fixture, a_refused_call_logs_the_call_and_the_code)
{
    const struct {
        const char *message;
        const char *line;
    } cases[] = {
        {"security_scene_get", "Failed to get the security scene: -2"},
        {"security_scene_del", "zwscn_del_security_scene() of 77 failed with -2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        EXPECT_FALSE(net_run(c.message, [](avro_value_t *p) { set_int(p, "scened", 77); }).answered());
        // The whole line, with prefix and newline, so the call and the code appear in exactly that
        // form.
        EXPECT_TRUE(log.has(std::string("[error] ") + c.line + "\n"));
    }
    // The id travels as a signed int: -5 is above the largest the library keeps.
    security_in in;
    // Saving to an id the library does not keep makes it answer -1.
    in.scened = -5;
    log.clear();
    EXPECT_EQ(save(in), -1);
    EXPECT_TRUE(log.has("[error] zwscn_save_security_scene() failed with -1\n"));
    // Unbinding makes the library refuse to count, and the list fails with -2.
    zwscn_exit_network(net);
    log.clear();
    EXPECT_FALSE(net_run("security_scene_list").answered());
    EXPECT_TRUE(log.has("[error] zwscn_count_security_scenes() failed with -2\n"));
}

TEST_F(security_fixture, limits_answer_the_library_and_an_unbound_library_fails_the_messages)
{
    std::map<std::string, int32_t> limits;
    std::string zone;
    // `nullptr` sends no request fields; the answer carries the four limits and the time zone.
    ASSERT_TRUE(net_run("security_scene_get_sup", nullptr, [&](avro_value_t *parameter) {
                    for (const char *name : {"max_security_scenes", "max_security_arm_events",
                                             "max_security_disarm_events", "max_security_alarm_events"})
                        limits[name] = get_int(parameter, name);
                    zone = dispatch_test::get_string(parameter, "timezone");
                }).answered());
    // Each limit answers the library's constant; arm, disarm and alarm share one event maximum.
    EXPECT_EQ(limits, (std::map<std::string, int32_t>{{"max_security_scenes", ZWSCN_MAX_SECURITY_SCENES},
                                                      {"max_security_arm_events", ZWSCN_MAX_SECURITY_EVENTS},
                                                      {"max_security_disarm_events", ZWSCN_MAX_SECURITY_EVENTS},
                                                      {"max_security_alarm_events", ZWSCN_MAX_SECURITY_EVENTS}}));
    EXPECT_EQ(zone, "Europe/Berlin");
    ASSERT_TRUE(net_run("security_scene_list").answered());

    // Unbound, the library has no time zone and no count.
    zwscn_exit_network(net);
    EXPECT_FALSE(net_run("security_scene_get_sup").answered());
    EXPECT_FALSE(net_run("security_scene_list").answered());
}

} // namespace
