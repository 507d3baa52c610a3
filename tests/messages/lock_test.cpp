// The interface commands of door locks, user codes, barrier operators and
// wake up: form pairs in, the frame trellan sends as the protocol decodes it
// (the user code's ten bytes, the wake-up node record), and replies written
// by the protocol read back into both forms of the answer.
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Locks : public zws_test::shared_exchange<Locks> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x62 / 0x63 / 0x66 / 0x84 of endpoint 0 (byte 1) of node 5.
#define IFD_DLOCK "6422789"
// 6488325 is 0x630105: the interface 0x63 sits in the top byte, 0x01 below it and node 5 in the
// lowest byte. The door lock's 6422789 is 0x620105, built the same way.
#define IFD_USRCOD "6488325"
// 6684933 is 0x660105. Moving these tests to another node or endpoint means rebuilding all four
// numbers byte by byte.
#define IFD_BARRIER "6684933"
// 8651013 is 0x840105, the wake-up interface 0x84 over the same two low bytes as the others.
#define IFD_WAKEUP "8651013"

// Both the zwif_ command names and older ones such as dlock must reach the same message, so each
// family is covered under both spellings.
TEST_F(Locks, DoorLockPairs)
{
#define OP_SET "interface_door_lock_operation_set"
#define CFG_SET "interface_door_lock_configuration_set"
// This macro works by literal concatenation, so it only takes a string literal. The configuration
// set needs all five fields in the order type, out_sta, in_sta, tmout_min, tmout_sec. Swapping
// in_sta and out_sta, dropping tmout_sec, or a trailing letter as in 3s is refused.
#define CFG(body) "cmd=7&ifd=" IFD_DLOCK body
    // Columns are command name, form body, expected message name, expected parameter JSON (or
    // k_none / k_refused in its place), and a flag. The flag is true only on the sub-command one
    // above a plain read (3, 6), the passive read. Mode is read as a decimal number: 255 and 2
    // pass through as given, while a missing mode, -1 and ff are refused.
    const zws_test::pairs_case cases[] = {
        {"zwif_dlck", "cmd=2&ifd=" IFD_DLOCK, "interface_door_lock_operation_get", k_none, false},
        {"dlock", "cmd=3&ifd=" IFD_DLOCK, "interface_door_lock_operation_get", k_none, true},
        {"zwif_dlck", "cmd=4&ifd=" IFD_DLOCK "&mode=255", OP_SET, R"({"mode": 255})", false},
        {"zwif_dlck", "cmd=4&ifd=" IFD_DLOCK "&mode=2", OP_SET, R"({"mode": 2})", false},
        {"zwif_dlck", "cmd=4&ifd=" IFD_DLOCK, OP_SET, k_refused, false},
        {"zwif_dlck", "cmd=4&ifd=" IFD_DLOCK "&mode=-1", OP_SET, k_refused, false},
        {"zwif_dlck", "cmd=4&ifd=" IFD_DLOCK "&mode=ff", OP_SET, k_refused, false},
        {"zwif_dlck", "cmd=5&ifd=" IFD_DLOCK, "interface_door_lock_configuration_get", k_none, false},
        {"zwif_dlck", "cmd=6&ifd=" IFD_DLOCK, "interface_door_lock_configuration_get", k_none, true},
        {"zwif_dlck", CFG("&type=2&out_sta=1&in_sta=15&tmout_min=1&tmout_sec=60"), CFG_SET,
         R"({"operation_type": 2, "outside_door_handles_state": 1, "inside_door_handles_state": 15, )"
         R"("lock_timeout_minutes": 1, "lock_timeout_seconds": 60})",
         false},
        // Handle states wider than their four bits reach the daemon whole,
        // for it to refuse: never cut to another state on the way.
        {"dlock", CFG("&type=2&out_sta=16&in_sta=255&tmout_min=1&tmout_sec=60"), CFG_SET,
         R"({"operation_type": 2, "outside_door_handles_state": 16, "inside_door_handles_state": 255, )"
         R"("lock_timeout_minutes": 1, "lock_timeout_seconds": 60})",
         false},
        {"dlock", CFG("&type=2&out_sta=1&in_sta=15&tmout_min=1"), CFG_SET, k_refused, false},
        {"dlock", CFG("&type=2&in_sta=15&out_sta=1&tmout_min=1&tmout_sec=30"), CFG_SET, k_refused, false},
        {"dlock", CFG("&type=2&out_sta=1&in_sta=15&tmout_min=1&tmout_sec=3s"), CFG_SET, k_refused, false},
    };
#undef OP_SET
#undef CFG_SET
#undef CFG
    zws_test::expect_parameters(*ex, cases);
}

// The subsystem config get takes an optional type: -1 without it, and refused when type is present
// but empty. The subsystem set (cmd=9) needs type before state, and the barrier set refuses a
// state given as a word.
TEST_F(Locks, BarrierAndWakeUpPairs)
{
#define SUB_GET "interface_barrier_operator_subsystem_config_get"
#define SUB_SET "interface_barrier_operator_subsystem_config_set"
#define WK_SET "interface_wake_up_set"
// #id stringizes the argument, so NODE(232) puts "id": 232 in the expected JSON. The interval is
// fixed at 3600 to match every wake-up set row that passes.
#define NODE(id) "{\"interval_seconds\": 3600, \"node\": {\"network\": {\"id\": \"\"}, \"id\": " #id "}}"
    // Node ids 0, 1 and 232 are accepted while 233 and 65537 are refused, so 232 is the largest id
    // the set lets through. The interval must come before the node, and a missing node is refused.
    const zws_test::pairs_case cases[] = {
        {"zwif_barrier_op", "cmd=2&ifd=" IFD_BARRIER, "interface_barrier_operator_get", k_none, false},
        {"zwif_barrier_op", "cmd=3&ifd=" IFD_BARRIER, "interface_barrier_operator_get", k_none, true},
        {"zwif_barrier_op", "cmd=4&ifd=" IFD_BARRIER "&state=255", "interface_barrier_operator_set",
         R"({"target_state": 255})", false},
        {"zwif_barrier_op", "cmd=4&ifd=" IFD_BARRIER, "interface_barrier_operator_set", k_refused, false},
        {"zwif_barrier_op", "cmd=4&ifd=" IFD_BARRIER "&state=open", "interface_barrier_operator_set", k_refused,
         false},
        {"zwif_barrier_op", "cmd=7&ifd=" IFD_BARRIER, SUB_GET, R"({"type": -1})", false},
        {"zwif_barrier_op", "cmd=7&ifd=" IFD_BARRIER "&type=3", SUB_GET, R"({"type": 3})", false},
        {"zwif_barrier_op", "cmd=8&ifd=" IFD_BARRIER "&type=3", SUB_GET, R"({"type": 3})", true},
        {"zwif_barrier_op", "cmd=7&ifd=" IFD_BARRIER "&type=", SUB_GET, k_refused, false},
        {"zwif_barrier_op", "cmd=9&ifd=" IFD_BARRIER "&type=3&state=255", SUB_SET, R"({"type": 3, "state": 255})",
         false},
        {"zwif_barrier_op", "cmd=9&ifd=" IFD_BARRIER "&type=3", SUB_SET, k_refused, false},
        {"zwif_barrier_op", "cmd=9&ifd=" IFD_BARRIER "&state=255&type=3", SUB_SET, k_refused, false},
        {"zwif_barrier_op", "cmd=5&ifd=" IFD_BARRIER, "interface_barrier_operator_subsystem_supported_get", k_none,
         false},
        {"zwif_barrier_op", "cmd=6&ifd=" IFD_BARRIER, "interface_barrier_operator_subsystem_supported_get", k_none,
         true},
        {"zwif_wakeup", "cmd=2&ifd=" IFD_WAKEUP, "interface_wake_up_get", k_none, false},
        {"wkup", "cmd=3&ifd=" IFD_WAKEUP, "interface_wake_up_get", k_none, true},
        // The node to notify: a node id, or 0 for none; the network is the
        // request's own.
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=1", WK_SET, NODE(1), false},
        {"wkup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=0", WK_SET, NODE(0), false},
        {"wkup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=232", WK_SET, NODE(232), false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600", WK_SET, k_refused, false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&noded=1&intvl=3600", WK_SET, k_refused, false},
        // Text that holds no number is refused, not taken as 0; a node id is
        // refused rather than cut to its low byte.
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=abc&noded=1", WK_SET, k_refused, false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=-1&noded=1", WK_SET, k_refused, false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=x", WK_SET, k_refused, false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=233", WK_SET, k_refused, false},
        {"zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=3600&noded=65537", WK_SET, k_refused, false},
    };
#undef SUB_GET
#undef SUB_SET
#undef WK_SET
#undef NODE
    zws_test::expect_parameters(*ex, cases);
}

// This pins the exact text of the two lines the wake-up set logs, their [error] prefix included.
// Changing that wording or level breaks the test even though the set itself succeeds.
TEST_F(Locks, WakeUpSetLogsWhatItTook)
{
    // The capture is created before parse so it holds whatever parse and frame write.
    zws_test::log_capture log;
    ASSERT_EQ(ex->parse("zwif_wakeup", "cmd=4&ifd=" IFD_WAKEUP "&intvl=600&noded=1"), 0);
    // Status 0 means the frame was built; the log lines are checked only after this holds.
    ASSERT_EQ(ex->frame().status, 0);
    EXPECT_TRUE(log.has("[error] Got the interval\n"));
    EXPECT_TRUE(log.has("[error] Got the node id\n"));
}

// The user code travels as ten bytes, the code's text and zeros after it,
// with its length beside them.
TEST_F(Locks, UserCodePairs)
{
    // The get needs a user identifier that is present and not negative; 0 is accepted.
    // Sub-commands 4 and 5 read the number of users, 5 being the passive read.
    const zws_test::pairs_case cases[] = {
        {"zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=5", "interface_user_code_get", R"({"user_identifier": 5})",
         false},
        {"user_code", "cmd=2&ifd=" IFD_USRCOD "&id=0", "interface_user_code_get", R"({"user_identifier": 0})", true},
        {"zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD, "interface_user_code_get", k_refused, false},
        {"zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=-5", "interface_user_code_get", k_refused, false},
        {"zwif_usrcod", "cmd=4&ifd=" IFD_USRCOD, "interface_user_code_users_number_get", k_none, false},
        {"zwif_usrcod", "cmd=5&ifd=" IFD_USRCOD, "interface_user_code_users_number_get", k_none, true},
    };
    zws_test::expect_parameters(*ex, cases);

    // Set rows follow cmd=3. The fields column is the parameter JSON up to the user_code key. The
    // bytes column is the ten-byte field in hex: 1234 becomes 31 32 33 34 then six zero bytes,
    // with user_code_length 4.
    const struct {
        const char *body;
        const char *fields; // null: refused
        // Twenty hex digits make the ten bytes; this is left empty on refused rows, where it is
        // never compared. The eleven-character 01234567890 is refused rather than cut to ten. So
        // are a missing code or status, id placed after status, and a status that is not a number.
        const char *bytes;
    } sets[] = {
        {"&id=5&status=1&code=1234", R"({"user_identifier": 5, "user_id_status": 1, "user_code_length": 4})",
         "31323334000000000000"},
        {"&id=5&status=1&code=0123456789", R"({"user_identifier": 5, "user_id_status": 1, "user_code_length": 10})",
         "30313233343536373839"},
        {"&id=5&status=0&code=", R"({"user_identifier": 5, "user_id_status": 0, "user_code_length": 0})",
         "00000000000000000000"},
        {"&id=5&status=1&code=01234567890", nullptr, ""},
        {"&id=5&status=1", nullptr, ""},
        {"&id=5&code=1234", nullptr, ""},
        {"&status=1&id=5&code=1234", nullptr, ""},
        {"&id=5&status=x&code=1234", nullptr, ""},
    };
    // Held for the whole loop and never read, so the log lines of the refused rows are gathered
    // here instead of being checked.
    zws_test::log_capture quiet;
    for (const auto &s : sets) {
        SCOPED_TRACE(s.body);
        // parse returns 0 even for bodies meant to be refused; the refusal shows only in the
        // frame's status below.
        ASSERT_EQ(ex->parse("zwif_usrcod", std::string("cmd=3&ifd=" IFD_USRCOD) + s.body), 0);
        // The message name is set whether or not the body is later refused.
        EXPECT_STREQ(ex->message_name(), "interface_user_code_set");
        const zws_test::exchange::request r = ex->frame();
        if (!s.fields) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        // The parameter is cut where user_code begins and closed with a brace, so only the three
        // fields before it are compared as text. This relies on user_code coming after the other
        // keys.
        const size_t cut = r.parameter.find(", \"user_code\": ");
        ASSERT_NE(cut, std::string::npos) << r.parameter;
        EXPECT_EQ(r.parameter.substr(0, cut) + "}", s.fields);
        // The code itself is checked here instead, as the hex of the fixed ten-byte field.
        EXPECT_EQ(r.fixed_hex, s.bytes);
    }
}

// Sub-command 1 is answered without kestrund where the family has a setup
// variant (user code has none: its get is sub-command 1); the sets have no
// passive read; each family fails with its own error text.
TEST_F(Locks, SetupVariantsAndErrorTexts)
{
    // One row per command family. no_passive is a sub-command that must fail to parse. It is one
    // above the set for door lock (7 to 8), barrier (9 to 10) and wake up (4 to 5), and one above
    // the passive users-number read for user code (5 to 6).
    const struct {
        const char *command;
        const char *ifd;
        const char *setup_message; // at sub-command 1; null: the setup variant
        int no_passive;
        const char *error_text;
    } families[] = {
        {"zwif_dlck", IFD_DLOCK, nullptr, 8, "tServDLock"},
        {"user_code", IFD_USRCOD, "interface_user_code_get", 6, "tServUserCode"},
        {"zwif_barrier_op", IFD_BARRIER, nullptr, 10, "tServBarrierOp"},
        {"wkup", IFD_WAKEUP, nullptr, 5, "tServWkup"},
    };
    zws_test::log_capture quiet;
    for (const auto &f : families) {
        SCOPED_TRACE(f.command);
        // Sub-command 1 must parse for every family, including user code under its older name
        // user_code.
        ASSERT_EQ(ex->parse(f.command, std::string("cmd=1&ifd=") + f.ifd), 0);
        // EXPECT_STREQ treats two null pointers as equal, so the null rows assert that
        // message_name() is null after the setup variant.
        EXPECT_STREQ(ex->message_name(), f.setup_message);
        // The error text is read after a successful parse, and each family must report its own.
        EXPECT_STREQ(ex->error_text(), f.error_text);
        // The number is turned into text, giving bodies such as cmd=8&ifd=6422789.
        EXPECT_NE(ex->parse(f.command, "cmd=" + std::to_string(f.no_passive) + "&ifd=" + f.ifd), 0);
    }
    // The barrier operator has no older command name.
    EXPECT_NE(ex->parse("barrier_op", "cmd=2&ifd=" IFD_BARRIER), 0);
}

// Builds one user_code_list entry as the protocol writes it, with utime 11 and status 1 fixed. The
// length is passed apart from the ten-element array so the two can disagree.
std::string user_code(int id, int length, const char *bytes)
{
    return "{\"utime\": 11, \"user_identifier\": " + std::to_string(id) +
           ", \"user_id_status\": 1, \"user_code_length\": " + std::to_string(length) + ", \"user_code\": " + bytes +
           "}";
}

// Each row posts a form, then feeds back a reply of the named response type. The text written back
// must be the deprecated intf form followed by the zwif form, or the answer must fail where the
// row gives nullptr.
TEST_F(Locks, RepliesToBothFormsOfTheAnswer)
{
    // One header serves every row; its interface id 98 is 0x62 even for the user code, barrier and
    // wake-up replies.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 98},
                       "passive": false})";
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    // Entries are joined with commas by the caller; an empty string gives an empty user_code_list.
    auto codes = [&](const std::string &entries) { return reply("{\"user_code_list\": [" + entries + "]}"); };
    // inside_door_handles_mode 271 is 0x10F and comes out as in_mode 15, its low four bits. User
    // 263 is 0x107 and comes out as id 7. Length 4 over bytes 49 to 54 gives 1234, and 60, 38, 34
    // of length 3 gives <&" escaped as &lt;&amp;&quot;. A configuration reply to an operation read
    // fails, as do code lengths 11 and -1.
    const zws_test::answer_case cases[] = {
        {"door lock operation", "zwif_dlck", "cmd=2&ifd=" IFD_DLOCK, "InterfaceDoorLockOperationGetResponse",
         reply(R"({"utime": 42, "mode": 255, "outside_door_handles_mode": 1, "inside_door_handles_mode": 271,
                   "door_condition": 3, "lock_timeout_minutes": 254, "lock_timeout_seconds": 254})"),
         "<intf desc=\"6422789\" deprecated=\"1\"><op_dlock update=\"42\" mode=\"255\" out_mode=\"1\" in_mode=\"15\""
         " cond=\"3\" tmout_min=\"254\" tmout_sec=\"254\" /></intf>"
         "<zwif desc=\"6422789\"><dlck_op utime=\"42\" mode=\"255\" out_mode=\"1\" in_mode=\"15\" cond=\"3\""
         " tmout_min=\"254\" tmout_sec=\"254\" /></zwif>"},
        {"door lock configuration", "zwif_dlck", "cmd=5&ifd=" IFD_DLOCK, "InterfaceDoorLockConfigurationGetResponse",
         reply(R"({"utime": 43, "operation_type": 2, "outside_door_handles_state": 1,
                   "inside_door_handles_state": 15, "lock_timeout_minutes": 1, "lock_timeout_seconds": 30})"),
         "<intf desc=\"6422789\" deprecated=\"1\"><cfg_dlock update=\"43\" type=\"2\" out_sta=\"1\" in_sta=\"15\""
         " tmout_min=\"1\" tmout_sec=\"30\" /></intf>"
         "<zwif desc=\"6422789\"><dlck_cfg utime=\"43\" type=\"2\" out_sta=\"1\" in_sta=\"15\" tmout_min=\"1\""
         " tmout_sec=\"30\" /></zwif>"},
        {"a configuration read as an operation", "zwif_dlck", "cmd=2&ifd=" IFD_DLOCK,
         "InterfaceDoorLockConfigurationGetResponse",
         reply(R"({"utime": 43, "operation_type": 2, "outside_door_handles_state": 1,
                   "inside_door_handles_state": 15, "lock_timeout_minutes": 1, "lock_timeout_seconds": 30})"),
         nullptr},
        {"user codes: the text of `length` bytes, escaped", "zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=0",
         "InterfaceUserCodeGetResponse",
         codes(user_code(5, 4, "[49, 50, 51, 52, 53, 54, 0, 0, 0, 0]") + ", " +
               user_code(6, 3, "[60, 38, 34, 0, 0, 0, 0, 0, 0, 0]") + ", " +
               user_code(263, 0, "[49, 50, 51, 52, 0, 0, 0, 0, 0, 0]")),
         "<intf desc=\"6488325\" deprecated=\"1\">"
         "<user_code update=\"11\" id=\"5\" status=\"1\" code=\"1234\" />"
         "<user_code update=\"11\" id=\"6\" status=\"1\" code=\"&lt;&amp;&quot;\" />"
         "<user_code update=\"11\" id=\"7\" status=\"1\" code=\"\" /></intf>"
         "<zwif desc=\"6488325\">"
         "<usrcod utime=\"11\" id=\"5\" status=\"1\" code=\"1234\" />"
         "<usrcod utime=\"11\" id=\"6\" status=\"1\" code=\"&lt;&amp;&quot;\" />"
         "<usrcod utime=\"11\" id=\"7\" status=\"1\" code=\"\" /></zwif>"},
        {"a full user code", "zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=5", "InterfaceUserCodeGetResponse",
         codes(user_code(5, 10, "[48, 49, 50, 51, 52, 53, 54, 55, 56, 57]")),
         "<intf desc=\"6488325\" deprecated=\"1\"><user_code update=\"11\" id=\"5\" status=\"1\" code=\"0123456789\""
         " /></intf><zwif desc=\"6488325\"><usrcod utime=\"11\" id=\"5\" status=\"1\" code=\"0123456789\" /></zwif>"},
        {"no user codes", "zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=5", "InterfaceUserCodeGetResponse", codes(""),
         "<intf desc=\"6488325\" deprecated=\"1\"></intf><zwif desc=\"6488325\"></zwif>"},
        {"a user code longer than its field", "zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=5",
         "InterfaceUserCodeGetResponse", codes(user_code(5, 11, "[49, 50, 51, 52, 53, 54, 55, 56, 57, 48]")),
         nullptr},
        {"a user code of negative length", "zwif_usrcod", "cmd=1&ifd=" IFD_USRCOD "&id=5",
         "InterfaceUserCodeGetResponse", codes(user_code(5, -1, "[49, 50, 51, 52, 53, 54, 55, 56, 57, 48]")),
         nullptr},
        {"users number", "zwif_usrcod", "cmd=4&ifd=" IFD_USRCOD, "InterfaceUserCodeUsersNumberGetResponse",
         reply(R"({"utime": 12, "supported_users": 30})"),
         "<intf desc=\"6488325\" deprecated=\"1\"><users_user_code update=\"12\" user_cnt=\"30\" /></intf>"
         "<zwif desc=\"6488325\"><usrcod_sup utime=\"12\" user_cnt=\"30\" /></zwif>"},
        {"barrier", "zwif_barrier_op", "cmd=2&ifd=" IFD_BARRIER, "InterfaceBarrierOperatorGetResponse",
         reply(R"({"utime": 13, "state": 255})"),
         "<intf desc=\"6684933\" deprecated=\"1\"><barrier_op update=\"13\" state=\"255\" /></intf>"
         "<zwif desc=\"6684933\"><barrier_op utime=\"13\" state=\"255\" /></zwif>"},
        {"barrier subsystems", "zwif_barrier_op", "cmd=7&ifd=" IFD_BARRIER,
         "InterfaceBarrierOperatorSubsystemConfigGetResponse",
         reply(R"({"barrier_operator_subsystem_config_value_list": [{"utime": 14, "type": 1, "state": 0},
                                                                    {"utime": 15, "type": 3, "state": 255}]})"),
         "<intf desc=\"6684933\" deprecated=\"1\"><barrier_op_subsys update=\"14\" type=\"1\" state=\"0\" />"
         "<barrier_op_subsys update=\"15\" type=\"3\" state=\"255\" /></intf>"
         "<zwif desc=\"6684933\"><barrier_op_subsys utime=\"14\" type=\"1\" state=\"0\" />"
         "<barrier_op_subsys utime=\"15\" type=\"3\" state=\"255\" /></zwif>"},
        {"barrier subsystems supported", "zwif_barrier_op", "cmd=5&ifd=" IFD_BARRIER,
         "InterfaceSensorSupportedGetResponse", reply(R"({"utime": 16, "supported_types": [1, 3]})"),
         "<intf desc=\"6684933\" deprecated=\"1\"><barrier_op_subsys_sup update=\"16\" list=\"1,3,\" /></intf>"
         "<zwif desc=\"6684933\"><barrier_op_subsys_sup utime=\"16\" list=\"1,3,\" /></zwif>"},
        {"wake up: intervals whole, node ids from their low byte", "zwif_wakeup", "cmd=2&ifd=" IFD_WAKEUP,
         "InterfaceWakeUpGetResponse",
         reply(R"({"utime": 17, "nodeid": 257, "current_wake_up_interval": 600, "min_wake_up_interval": 60,
                   "max_wake_up_interval": 16777215, "default_wake_up_interval": 3600, "wake_up_interval_step": 60,
                   "notification_utime": 18, "notification_nodeid": 5})"),
         "<intf desc=\"8651013\" deprecated=\"1\"><wkup update=\"17\" intvl=\"600\" node_id=\"1\" min=\"60\""
         " max=\"16777215\" def=\"3600\" step=\"60\" /><wkup_notif update=\"18\" node_id=\"5\" /></intf>"
         "<zwif desc=\"8651013\"><wakeup utime=\"17\" intvl=\"600\" node_id=\"1\" min=\"60\" max=\"16777215\""
         " def=\"3600\" step=\"60\" /><wakeup_notif utime=\"18\" node_id=\"5\" /></zwif>"},
    };
    // In the rows above, wake-up nodeid 257 is written as node_id 1, its low byte, while max
    // 16777215 is written whole. The supported list puts a comma after every type, so 1 and 3 give
    // 1,3, with a trailing comma.
    zws_test::expect_answers(*ex, cases);
}

} // namespace
