// The door lock and user code messages through the daemon's own request
// path, against a door lock on the gateway simulator. A lock reports two
// things apart (its operation and its configuration) and one code per user
// slot: each get waits for its own report, and a value that does not fit
// the device's field is refused before anything is sent.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_door_lock.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/messages/zwp_avi_if_user_code.h"
#include "daemon/zwp_desc.h"
#include "hcapi/include/zwif_ctl.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t lock_node = 2; // "lock": secured, constant; user 1 has 1234

using bytes = std::vector<uint8_t>;
using ints = std::vector<std::pair<const char *, int32_t>>;

// The int fields of a reply, by name.
using reply = std::map<std::string, int64_t>;

struct code_item {
    int64_t utime = -1;
    int32_t id = -1, status = -1, length = -1;
    bytes code;
};

const char *const k_operation_fields[] = {"mode",          "outside_door_handles_mode", "inside_door_handles_mode",
                                          "door_condition", "lock_timeout_minutes",      "lock_timeout_seconds"};
const char *const k_configuration_fields[] = {"operation_type", "outside_door_handles_state",
                                              "inside_door_handles_state", "lock_timeout_minutes",
                                              "lock_timeout_seconds"};

// A code as the request's fixed field holds it: the text, zeros behind.
bytes code_field(const std::string &text)
{
    bytes b(text.begin(), text.end());
    b.resize(ZW_USRCOD_MAX, 0);
    return b;
}

struct lock_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override { return {*sim::builtin_profile("lock", lock_node)}; }

    // The library's walk of the lock's classes ends with these; until then
    // a request can find the node busy and be queued.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] {
            return !received(lock_node, 0x62, 0x05).empty() && !received(lock_node, 0x63, 0x04).empty();
        }, 60s));
    }

    outcome call(const std::string &name, int cls, const ints &fields, const reader &read = nullptr,
                 bool passive = false, const std::optional<bytes> &code = {})
    {
        return run(
            name, lock_node, cls,
            [&](avro_value_t *parameter) {
                for (const auto &[field, value] : fields)
                    set_int(parameter, field, value);
                if (code) {
                    avro_value_t fixed = dispatch_test::field(parameter, "user_code");
                    avro_value_set_fixed(&fixed, const_cast<uint8_t *>(code->data()), code->size());
                }
            },
            read, passive);
    }

    // A door lock get: the reply's fields.
    std::optional<reply> lock_get(const std::string &name, bool passive = false)
    {
        const bool operation = name == "interface_door_lock_operation_get";
        reply out;
        const outcome o = call(name, 0x62, {}, [&](avro_value_t *p) {
            out["utime"] = get_long(p, "utime");
            if (operation)
                for (const char *f : k_operation_fields)
                    out[f] = get_int(p, f);
            else
                for (const char *f : k_configuration_fields)
                    out[f] = get_int(p, f);
        }, passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    outcome code_set(int32_t id, int32_t status, const std::string &code)
    {
        return call("interface_user_code_set", 0x63,
                    {{"user_identifier", id},
                     {"user_id_status", status},
                     {"user_code_length", static_cast<int32_t>(code.size())}},
                    nullptr, false, code_field(code));
    }

    std::optional<std::vector<code_item>> code_get(int32_t id, bool passive = false)
    {
        std::vector<code_item> out;
        const outcome o = call("interface_user_code_get", 0x63, {{"user_identifier", id}}, [&](avro_value_t *p) {
            for (avro_value_t e : elements(p, "user_code_list"))
                out.push_back({get_long(&e, "utime"), get_int(&e, "user_identifier"), get_int(&e, "user_id_status"),
                               get_int(&e, "user_code_length"), fixed_bytes(&e, "user_code")});
        }, passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    size_t lock_commands() const
    {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands(lock_node))
            n += !c.command.empty() && (c.command[0] == 0x62 || c.command[0] == 0x63);
        return n;
    }

    // The descriptor of `name`, as the registry holds it.
    const zwp_avi_message_interfaces *message(const char *name) const
    {
        const zwp_avi_message_interfaces *found = nullptr;
        EXPECT_EQ(zwp_avi_interface_message_find(zwp_avi_interface_list_get(registry), name, &found), 0) << name;
        return found;
    }
};

// Requests refused before anything is sent: values out of their fields'
// ranges, with the line that says so, and messages aimed at an interface
// of another class.
struct refusal {
    const char *message;
    int cls;
    ints in;
    const char *log_line; // or null: refused without a line of ours
};
ints configuration(int32_t type, int32_t outside, int32_t inside, int32_t minutes, int32_t seconds)
{
    return {{"operation_type", type},
            {"outside_door_handles_state", outside},
            {"inside_door_handles_state", inside},
            {"lock_timeout_minutes", minutes},
            {"lock_timeout_seconds", seconds}};
}
ints user_code(int32_t id, int32_t status, int32_t length)
{
    return {{"user_identifier", id}, {"user_id_status", status}, {"user_code_length", length}};
}
const refusal k_refusals[] = {
    {"interface_door_lock_operation_set", 0x62, {{"mode", 256}}, "Invalid Mode: 256"},
    {"interface_door_lock_operation_set", 0x62, {{"mode", -1}}, "Invalid Mode: -1"},
    // 256 would be a constant lock (1 + 255), 258 a timed one.
    {"interface_door_lock_configuration_set", 0x62, configuration(258, 1, 1, 5, 30), "Invalid Operation Type: 258"},
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 256, 1, 5, 30),
     "Invalid Outside Door Handles State: 256"},
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 1, -1, 5, 30),
     "Invalid Inside Door Handles State: -1"},
    // Each state is four bits of one byte: 16 would reach the lock as 0.
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 16, 1, 5, 30),
     "Invalid Outside Door Handles State: 16"},
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 1, 255, 5, 30),
     "Invalid Inside Door Handles State: 255"},
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 1, 1, 261, 30),
     "Invalid Lock Timeout Minutes: 261"},
    {"interface_door_lock_configuration_set", 0x62, configuration(2, 1, 1, 5, 286),
     "Invalid Lock Timeout Seconds: 286"},
    {"interface_user_code_get", 0x63, {{"user_identifier", 261}}, "Invalid user identifier: 261"},
    {"interface_user_code_get", 0x63, {{"user_identifier", -1}}, "Invalid user identifier: -1"},
    {"interface_user_code_set", 0x63, user_code(261, 1, 4), "Invalid user identifier: 261"},
    {"interface_user_code_set", 0x63, user_code(5, 257, 4), "Invalid user ID status: 257"},
    {"interface_user_code_set", 0x63, user_code(5, 1, 260), "Invalid user code length: 260"},
    {"interface_door_lock_operation_get", 0x63, {}, nullptr},
    {"interface_user_code_users_number_get", 0x62, {}, nullptr},
};

TEST_F(lock_fixture, RefusedRequestsReachNoDevice)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t before = lock_commands();
    for (const refusal &c : k_refusals) {
        log.clear();
        std::optional<bytes> code;
        if (std::string(c.message) == "interface_user_code_set")
            code = code_field("1234");
        const outcome out = call(c.message, c.cls, c.in, nullptr, false, code);
        EXPECT_FALSE(out.read == 0 && out.executed == 0) << c.message << " to class " << c.cls;
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
        }
    }
    EXPECT_EQ(lock_commands(), before) << "nothing reaches the lock";
}

TEST_F(lock_fixture, TheOperationSetLocksAndTheGetReadsItBack)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // Unsecured, then secured again; each read back from the lock.
    for (const int32_t mode : {0x00, 0xFF}) {
        const outcome set = call("interface_door_lock_operation_set", 0x62, {{"mode", mode}});
        ASSERT_TRUE(set.answered()) << mode;
        EXPECT_EQ(set.reply_type, "InterfaceResponse");
        EXPECT_TRUE(eventually([&] {
            const auto sets = received(lock_node, 0x62, 0x01);
            return !sets.empty() && sets.back() == bytes{0x62, 0x01, static_cast<uint8_t>(mode)};
        }));
        std::optional<reply> op;
        ASSERT_TRUE(eventually([&] {
            op = lock_get("interface_door_lock_operation_get");
            return op && (*op)["mode"] == mode && (*op)["utime"] > 0;
        })) << mode;
    }
    const std::optional<reply> op = lock_get("interface_door_lock_operation_get");
    ASSERT_TRUE(op);
    // All handles, door closed, no time left of a timed lock.
    EXPECT_EQ(*op, (reply{{"utime", op->at("utime")},
                          {"mode", 0xFF},
                          {"outside_door_handles_mode", 0x0F},
                          {"inside_door_handles_mode", 0x0F},
                          {"door_condition", 0},
                          {"lock_timeout_minutes", 0xFE},
                          {"lock_timeout_seconds", 0xFE}}));

    // A byte, but no mode of the lock: the library refuses it.
    const size_t before = lock_commands();
    log.clear();
    EXPECT_FALSE(call("interface_door_lock_operation_set", 0x62, {{"mode", 2}}).answered());
    EXPECT_TRUE(log.contains("The value is invalid"));
    EXPECT_EQ(lock_commands(), before);
}

TEST_F(lock_fixture, ConfigurationSetsReachTheLockAsItTakesThem)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // A constant lock has no time-out: the lock is sent "not used" whatever
    // was given. A timed one takes 1 to 254 minutes and 1 to 59 seconds.
    const struct {
        ints in;
        bytes sent;
    } sets[] = {
        {configuration(1, 1, 2, 5, 30), {0x62, 0x04, 0x01, 0x12, 0xFE, 0xFE}},
        {configuration(2, 0, 15, 1, 59), {0x62, 0x04, 0x02, 0x0F, 0x01, 0x3B}},
    };
    for (const auto &s : sets) {
        const outcome out = call("interface_door_lock_configuration_set", 0x62, s.in);
        ASSERT_TRUE(out.answered());
        EXPECT_TRUE(eventually([&] {
            const auto got = received(lock_node, 0x62, 0x04);
            return !got.empty() && got.back() == s.sent;
        }));
    }
    std::optional<reply> cfg;
    ASSERT_TRUE(eventually([&] {
        cfg = lock_get("interface_door_lock_configuration_get");
        return cfg && (*cfg)["operation_type"] == 2;
    }));
    EXPECT_GT((*cfg)["utime"], 0);
    EXPECT_EQ((*cfg)["outside_door_handles_state"], 0);
    EXPECT_EQ((*cfg)["inside_door_handles_state"], 15);
    EXPECT_EQ((*cfg)["lock_timeout_minutes"], 1);
    EXPECT_EQ((*cfg)["lock_timeout_seconds"], 59);

    // Bytes all, but beyond what a timed lock takes.
    const size_t before = received(lock_node, 0x62, 0x04).size();
    for (const ints &in : {configuration(2, 0, 0, 1, 60), configuration(2, 0, 0, 0, 30), configuration(3, 0, 0, 1, 1)}) {
        log.clear();
        EXPECT_FALSE(call("interface_door_lock_configuration_set", 0x62, in).answered());
        EXPECT_TRUE(log.contains("The value is invalid"));
    }
    EXPECT_EQ(received(lock_node, 0x62, 0x04).size(), before);
}

// The lock's two reports, each ending only the wait of its own kind: a
// configuration report (another request's, or one the lock sends after a
// change) leaves an operation get waiting. Driven at the slots: a get on the
// lock itself ends at once with the library's cached report.
TEST_F(lock_fixture, EachGetWaitsForItsOwnReport)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // Passive: nothing asks the lock, so nothing of its own comes between.
    const std::optional<reply> before = lock_get("interface_door_lock_operation_get", true);
    ASSERT_TRUE(before);
    const zwp_avi_message_interfaces *op_get = message("interface_door_lock_operation_get");
    const zwp_avi_message_interfaces *cfg_get = message("interface_door_lock_configuration_get");
    ASSERT_TRUE(op_get && cfg_get);
    zwif_desc_t intf = library_if(lock_node, 0x62);
    zwp_if::request call;
    auto pending = [&](const zwp_avi_message_interfaces *m) {
        EXPECT_EQ(zwp_net_desc_lock(net), 0);
        const zwif_desc_t *found = nullptr;
        EXPECT_EQ(zwp_desc_if_find(zwp_net_desc_tree_get(net), lock_node, 0, 0x62, &found), 0);
        const bool waiting = found && m->report_wait(found, &call) != 0;
        zwp_net_desc_unlock(net);
        return waiting;
    };

    call.begin();
    EXPECT_TRUE(pending(op_get));
    EXPECT_TRUE(pending(cfg_get));
    zwdlck_cfg_t cfg{2, 3, 4, 10, 20};
    zwp_avi_interfaces_door_lock_configuration_report_cb(&intf, &cfg, 1000);
    EXPECT_TRUE(pending(op_get)) << "a configuration report ends no operation get";
    EXPECT_FALSE(pending(cfg_get));
    // A report without data ends its own kind's wait and stores nothing.
    zwp_avi_interfaces_door_lock_operation_report_cb(&intf, nullptr, 0);
    EXPECT_FALSE(pending(op_get));

    const std::optional<reply> op = lock_get("interface_door_lock_operation_get", true);
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, *before);
    const std::optional<reply> cfg_stored = lock_get("interface_door_lock_configuration_get", true);
    ASSERT_TRUE(cfg_stored);
    EXPECT_EQ(*cfg_stored,
              (reply{{"utime", 1000},
                     {"operation_type", 2},
                     {"outside_door_handles_state", 3},
                     {"inside_door_handles_state", 4},
                     {"lock_timeout_minutes", 10},
                     {"lock_timeout_seconds", 20}}));
}

// Each request keeps the number of its own call, however the worker
// interleaves its steps: a report that comes between two calls ends the
// wait of the request called first, not that of the one called after it.
TEST_F(lock_fixture, EachRequestKeepsItsOwnCallNumber)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const zwp_avi_message_interfaces *op_get = message("interface_door_lock_operation_get");
    ASSERT_TRUE(op_get && op_get->argument_handler && op_get->argument_free);
    void *first = nullptr;
    void *second = nullptr;
    ASSERT_EQ(op_get->argument_handler(nullptr, &first), 0);
    ASSERT_EQ(op_get->argument_handler(nullptr, &second), 0);
    auto pending = [&](void *call) {
        EXPECT_EQ(zwp_net_desc_lock(net), 0);
        const zwif_desc_t *found = nullptr;
        EXPECT_EQ(zwp_desc_if_find(zwp_net_desc_tree_get(net), lock_node, 0, 0x62, &found), 0);
        const bool waiting = found && op_get->report_wait(found, call) != 0;
        zwp_net_desc_unlock(net);
        return waiting;
    };

    zwif_desc_t intf = library_if(lock_node, 0x62);
    zwp_if::request_of(first).begin();
    zwp_avi_interfaces_door_lock_operation_report_cb(&intf, nullptr, 0);
    zwp_if::request_of(second).begin();
    EXPECT_FALSE(pending(first)) << "the report came after the first call";
    EXPECT_TRUE(pending(second)) << "the report came before the second call";
    zwp_avi_interfaces_door_lock_operation_report_cb(&intf, nullptr, 0);
    EXPECT_FALSE(pending(second));
    op_get->argument_free(first);
    op_get->argument_free(second);
}

TEST_F(lock_fixture, AUserCodeSetAndGetRoundTrip)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const outcome set = code_set(5, 1, "4321");
    ASSERT_TRUE(set.answered());
    EXPECT_TRUE(eventually([&] { return !received(lock_node, 0x63, 0x01).empty(); }));
    EXPECT_EQ(received(lock_node, 0x63, 0x01).back(), (bytes{0x63, 0x01, 5, 0x01, '4', '3', '2', '1'}));

    // Asked of the lock itself: the library keeps no codes.
    const auto five = code_get(5);
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 1u);
    EXPECT_GT((*five)[0].utime, 0);
    EXPECT_EQ((*five)[0].id, 5);
    EXPECT_EQ((*five)[0].status, 1);
    EXPECT_EQ((*five)[0].length, 4);
    EXPECT_EQ((*five)[0].code, code_field("4321"));

    // A get for user 4 waits through a report of user 5 that the lock sends
    // meanwhile, and answers user 4 alone.
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 120;
    ASSERT_EQ(sim->model->set_answers(lock_node, sim::answer_mode::held), 0);
    const size_t gets = received(lock_node, 0x63, 0x02).size();
    auto four = std::async(std::launch::async, [&] { return code_get(4); });
    ASSERT_TRUE(eventually([&] { return received(lock_node, 0x63, 0x02).size() > gets; }));
    ASSERT_GE(sim->model->send_command(lock_node, {0x63, 0x03, 5, 0x01, '9', '9', '9', '9', '9', '9'}), 0);
    ASSERT_TRUE(eventually([&] {
        const auto stored = code_get(5, true);
        return stored && stored->size() == 1 && (*stored)[0].length == 6;
    }));
    EXPECT_EQ(four.wait_for(0s), std::future_status::timeout) << "the get ended before its answer";
    EXPECT_GE(sim->model->release_answers(), 1u);
    EXPECT_EQ(sim->model->set_answers(lock_node, sim::answer_mode::normal), 0);
    const auto got_four = four.get();
    config.report_wait_timeout = timeout;
    ASSERT_TRUE(got_four);
    ASSERT_EQ(got_four->size(), 1u);
    EXPECT_EQ((*got_four)[0].id, 4);
    EXPECT_EQ((*got_four)[0].status, 0) << "an empty slot";
    EXPECT_EQ((*got_four)[0].length, 4);
    EXPECT_EQ((*got_four)[0].code, bytes(ZW_USRCOD_MAX, 0));

    // Identifier 0: the stored codes of every user when passive; the
    // library asks the lock for no such slot.
    const auto all = code_get(0, true);
    ASSERT_TRUE(all);
    std::map<int32_t, int32_t> lengths;
    for (const code_item &c : *all)
        lengths[c.id] = c.length;
    EXPECT_EQ(lengths, (std::map<int32_t, int32_t>{{4, 4}, {5, 6}}));
    log.clear();
    EXPECT_FALSE(code_get(0));
    EXPECT_TRUE(log.contains("The value is invalid"));

    int64_t utime = -1;
    int32_t users = -1;
    const outcome number = call("interface_user_code_users_number_get", 0x63, {}, [&](avro_value_t *p) {
        utime = get_long(p, "utime");
        users = get_int(p, "supported_users");
    });
    ASSERT_TRUE(number.answered());
    EXPECT_EQ(number.reply_type, "InterfaceUserCodeUsersNumberGetResponse");
    EXPECT_GT(utime, 0);
    EXPECT_EQ(users, 10);
}

// Codes the lock cannot take are the library's to refuse, and reach no
// device: the code ends at its first zero byte (two digits are left of
// "12\0\0"), and a code is digits only.
TEST_F(lock_fixture, CodesTheLockCannotTakeReachNoDevice)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t before = received(lock_node, 0x63, 0x01).size();
    const struct {
        bytes code;
        int32_t length;
    } cases[] = {
        {{'1', '2', 0, 0, '3', '4', 0, 0, 0, 0}, 4},
        {code_field("12ab"), 4},
        {code_field("123"), 3},
        {code_field("1234"), 11},
    };
    for (const auto &c : cases) {
        log.clear();
        const outcome out = call("interface_user_code_set", 0x63,
                                 {{"user_identifier", 3}, {"user_id_status", 1}, {"user_code_length", c.length}},
                                 nullptr, false, c.code);
        EXPECT_FALSE(out.answered()) << c.length;
        EXPECT_TRUE(log.contains("The value is invalid"));
    }
    EXPECT_EQ(received(lock_node, 0x63, 0x01).size(), before);
}

// A code field of another size than the 10 bytes of a user code (a client
// of another protocol file) is refused as such.
TEST_F(lock_fixture, ACodeFieldOfAnotherSizeIsRefused)
{
    const zwp_avi_message_interfaces *set = message("interface_user_code_set");
    ASSERT_TRUE(set && set->argument_handler);
    for (const int size : {8, 12, 10}) {
        const std::string json = R"({"type": "record", "name": "UserCodeSet", "fields": [
            {"name": "user_identifier", "type": "int"}, {"name": "user_id_status", "type": "int"},
            {"name": "user_code_length", "type": "int"},
            {"name": "user_code", "type": {"type": "fixed", "name": "Code", "size": )" +
                                 std::to_string(size) + "}}]}";
        avro_schema_t schema = nullptr;
        ASSERT_EQ(avro_schema_from_json_length(json.c_str(), json.size(), &schema), 0) << avro_strerror();
        avro_value_iface_t *iface = avro_generic_class_from_schema(schema);
        avro_value_t record;
        ASSERT_EQ(avro_generic_value_new(iface, &record), 0);
        set_int(&record, "user_identifier", 5);
        set_int(&record, "user_id_status", 1);
        set_int(&record, "user_code_length", 4);
        bytes code(static_cast<size_t>(size), 0);
        std::copy_n("1234", 4, code.begin());
        avro_value_t fixed = dispatch_test::field(&record, "user_code");
        ASSERT_EQ(avro_value_set_fixed(&fixed, code.data(), code.size()), 0);
        log.clear();
        void *arguments = nullptr;
        const int read = set->argument_handler(&record, &arguments);
        if (size == 10) {
            EXPECT_EQ(read, 0);
            ASSERT_TRUE(arguments);
            set->argument_free(arguments);
        } else {
            EXPECT_NE(read, 0) << size;
            EXPECT_TRUE(log.contains("Invalid user code value field size")) << size;
        }
        avro_value_decref(&record);
        avro_value_iface_decref(iface);
        avro_schema_decref(schema);
    }
}

} // namespace
