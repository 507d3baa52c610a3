// The security-scene commands of the web interface: the state request (arm
// and alarm), the save grammar with its three event sections, and replies
// written by the protocol read back into the one answer they write.
#include "exchange_fixture.h"
#include "messages/zws_avi_security_scene.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every TEST_F of this fixture shares one exchange, reached through ex.
class SecurityScenes : public zws_test::shared_exchange<SecurityScenes> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x71 of endpoint 0 of node 3, 0x25 of node 2.
#define IFD_ALARM "7405827"

// It has no command field, because every security-scene request goes through zw_scene.
struct request_case {
    // Form body given to parse; it also serves as the trace label.
    const char *body;
    // The message that parse must select; it is also compared with the name of the built frame.
    const char *message;
    // Expected parameter text, k_none, or k_refused for rows whose frame must fail.
    const char *parameter;
    const char *log = nullptr; // a line the refusal must log
};

// Unlike the scene helper, it opens a fresh capture for each case, so contains() sees only that
// case's lines. It does not check the command part of the frame.
template <size_t N> void expect_requests(zws_test::exchange &ex, const request_case (&cases)[N])
{
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.body);
        zws_test::log_capture log;
        ASSERT_EQ(ex.parse("zw_scene", c.body), 0);
        EXPECT_STREQ(ex.message_name(), c.message);
        const zws_test::exchange::request r = ex.frame();
        // Only refused rows set a log line here. The check runs before the status, so it applies
        // even when the status check later fails.
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
        if (c.parameter == k_refused) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.name, c.message);
        EXPECT_EQ(r.parameter, c.parameter);
    }
}

// Whichever of arm or alarm is absent travels as -1. scened must come before arm. Given
// alarm=0&arm=1, the frame holds arm -1 and alarm 0, so an arm that follows alarm is not read.
TEST_F(SecurityScenes, IdAndStateRequests)
{
    const request_case cases[] = {
        {"cmd=101", "security_scene_list", k_none},
        {"cmd=109", "security_scene_get_sup", k_none},
        {"cmd=102&scened=2", "security_scene_get", R"({"scened": 2})"},
        {"cmd=104&scened=2", "security_scene_del", R"({"scened": 2})"},
        {"cmd=102&scened=abc", "security_scene_get", k_refused},
        {"cmd=104", "security_scene_del", k_refused},
        // Arm and alarm: the one not given travels as -1.
        {"cmd=106&scened=2&arm=1", "security_scene_set_state", R"({"scened": 2, "arm": 1, "alarm": -1})"},
        {"cmd=106&scened=2&arm=0", "security_scene_set_state", R"({"scened": 2, "arm": 0, "alarm": -1})"},
        {"cmd=106&scened=2&alarm=0", "security_scene_set_state", R"({"scened": 2, "arm": -1, "alarm": 0})"},
        {"cmd=106&scened=2&arm=1&alarm=0", "security_scene_set_state", R"({"scened": 2, "arm": 1, "alarm": 0})"},
        {"cmd=106&scened=2&alarm=1", "security_scene_set_state", k_refused,
         "Wrong value alarm=1. Only alarm=0 value is allowed"},
        {"cmd=106&scened=2", "security_scene_set_state", k_refused, "No state value (arm or alarm) specified"},
        // Only arming and disarming are states: any other arm value would be
        // answered as done without anything done.
        {"cmd=106&scened=2&arm=2", "security_scene_set_state", k_refused, "Wrong value arm=2"},
        {"cmd=106&scened=2&arm=-1&alarm=0", "security_scene_set_state", k_refused},
        {"cmd=106&scened=2&arm=x", "security_scene_set_state", k_refused},
        {"cmd=106&scened=2&arm=", "security_scene_set_state", k_refused},
        {"cmd=106&scened=2&alarm=0x", "security_scene_set_state", k_refused},
        // Alarm after arm, never before it.
        {"cmd=106&scened=2&alarm=0&arm=1", "security_scene_set_state", R"({"scened": 2, "arm": -1, "alarm": 0})"},
        {"cmd=106&arm=1&scened=2", "security_scene_set_state", k_refused},
    };
    // The rows run in order against the one exchange, each with its own log capture.
    expect_requests(*ex, cases);
}

#define SAVE "security_scene_save"
#define HEAD "cmd=103&scened=0&name=Home&active=1"
// Every optional field defaults to -1, and the two texts default to "".
#define SAVED_HEAD                                                                                                    \
    R"({"scened": 0, "name": "Home", "active": 1, "is_armed": -1, "scene_id_at_arm": -1, "scene_id_at_disarm": -1, )" \
    R"("scene_id_at_alarm": -1, "is_notification_on": -1, "is_notification_by_sms_on": -1, )"                         \
    R"("is_notification_by_email_on": -1, "notification_sms_number": "", "notification_email": "", )"
// The three event lists in their fixed order: arm, then disarm, then alarm. This also closes the
// object.
#define NO_EVENTS                                                                                                     \
    R"("security_scene_event_list_arm": [], "security_scene_event_list_disarm": [], )"                               \
    R"("security_scene_event_list_alarm": []})"

// The optional fields are read only in their fixed order. An event section's pairs go to the list
// its key names, and that list's element takes the key as its first field, for example event_arm:
// 2.
TEST_F(SecurityScenes, SaveGrammar)
{
    // In the events row, event_alarm comes before event_arm in the body, yet the output keeps the
    // arm, disarm, alarm list order. event_arm=2&cmd=2 takes cmd 2 and leaves ifd and uri at their
    // defaults.
    const request_case cases[] = {
        // No event is needed.
        {HEAD, SAVE, SAVED_HEAD NO_EVENTS},
        // Every optional field in its order; texts kept as they came.
        {"cmd=103&scened=4&name=a%26b&active=0&is_armed=1&scene_id_at_arm=5&scene_id_at_disarm=6"
         "&scene_id_at_alarm=7&is_notification_on=0&is_notification_by_sms_on=1&is_notification_by_email_on=1"
         "&notification_sms_number=%2B4912&notification_email=a%40b.c",
         SAVE,
         R"({"scened": 4, "name": "a%26b", "active": 0, "is_armed": 1, "scene_id_at_arm": 5, "scene_id_at_disarm": 6, )"
         R"("scene_id_at_alarm": 7, "is_notification_on": 0, "is_notification_by_sms_on": 1, )"
         R"("is_notification_by_email_on": 1, "notification_sms_number": "%2B4912", "notification_email": "a%40b.c", )" NO_EVENTS},
        // Events go to the list their section names, with head and parameters.
        {HEAD "&scene_id_at_alarm=3&event_alarm=1&uri=zwif_alrm&cmd=2&ifd=" IFD_ALARM
              "&va_type=0&va_level=0&za_type=6&za_event=22&event_arm=2&cmd=2&event_disarm=3",
         SAVE,
         R"({"scened": 0, "name": "Home", "active": 1, "is_armed": -1, "scene_id_at_arm": -1, )"
         R"("scene_id_at_disarm": -1, "scene_id_at_alarm": 3, "is_notification_on": -1, )"
         R"("is_notification_by_sms_on": -1, "is_notification_by_email_on": -1, "notification_sms_number": "", )"
         R"("notification_email": "", "security_scene_event_list_arm": [{"event_arm": 2, "cmd": 2, "ifd": 0, )"
         R"("param_list": [], "uri": ""}], "security_scene_event_list_disarm": [{"event_disarm": 3, "cmd": 0, )"
         R"("ifd": 0, "param_list": [], "uri": ""}], "security_scene_event_list_alarm": [{"event_alarm": 1, )"
         R"("cmd": 2, "ifd": 7405827, "param_list": [{"key": "va_type", "value": "0"}, {"key": "va_level", )"
         R"("value": "0"}, {"key": "za_type", "value": "6"}, {"key": "za_event", "value": "22"}], )"
         R"("uri": "zwif_alrm"}]})"},
        // Optional fields out of their order end as unexpected fields.
        {HEAD "&notification_email=a%40b.c&is_armed=1", SAVE, k_refused,
         "Unexpected field 'is_armed' in security scene save POST data"},
        {HEAD "&uri=x&event_arm=1", SAVE, k_refused, "Unexpected field 'uri' in security scene save POST data"},
        // The head in order and whole; every value present and in range.
        {"cmd=103&scened=0&name=Home&event_arm=1", SAVE, k_refused},
        {"cmd=103&name=Home&scened=0&active=1", SAVE, k_refused},
        {HEAD "&is_armed=", SAVE, k_refused},
        {HEAD "&is_armed=2", SAVE, k_refused},
        {HEAD "&scene_id_at_arm=x", SAVE, k_refused},
        {HEAD "&is_notification_on=256", SAVE, k_refused},
        {HEAD "&event_alarm=256", SAVE, k_refused},
        {HEAD "&event_alarm=1&cmd=300", SAVE, k_refused},
        // Once an event's parameters began, every pair is one of them, as
        // it came.
        {HEAD "&event_alarm=1&za_event=1&za_event=2&uri=x&a%20b=1", SAVE,
         SAVED_HEAD R"("security_scene_event_list_arm": [], "security_scene_event_list_disarm": [], )"
                    R"("security_scene_event_list_alarm": [{"event_alarm": 1, "cmd": 0, "ifd": 0, "param_list": [)"
                    R"({"key": "za_event", "value": "1"}, {"key": "za_event", "value": "2"}, {"key": "uri", "value": "x"}, )"
                    R"({"key": "a%20b", "value": "1"}], "uri": ""}]})"},
    };
    // Shares the exchange used by the state-request test.
    expect_requests(*ex, cases);
}

// Same command object as in the scene tests. None of the answers writes it.
constexpr char k_net[] = R"("command": {"network": {"id": "AA-BB"}, "utime": 1700000000})";

// Unlike the scene version, this always includes a parameter member.
std::string reply(const std::string &parameter)
{
    return "{" + std::string(k_net) + ", \"parameter\": " + parameter + "}";
}

// An lt state whose event is filled, with event_alarm 1 and status 1. Parameters default to an
// empty list.
std::string state(int type, long long time, const std::string &params = "[]")
{
    return R"({"type": )" + std::to_string(type) + R"(, "time": )" + std::to_string(time) +
           R"(, "event": {"event_alarm": 1, "status": 1, "sutime": 9, "uri": "zwif_alrm", "cmd": 2, "ifd": )"
           R"(7405827, "param_list": )" + params + "}}";
}
// A state whose event has every field zero or empty. The expected answers write such states as
// empty elements.
std::string empty_state(int type, long long time)
{
    return R"({"type": )" + std::to_string(type) + R"(, "time": )" + std::to_string(time) +
           R"(, "event": {"event_alarm": 0, "status": 0, "sutime": 0, "uri": "", "cmd": 0, "ifd": 0, )"
           R"("param_list": []}})";
}

// The event's event_alarm value is written as evtype, given here as kind_value. The element is
// left open so parameter attributes and " />" can follow.
#define EVENT_XML(kind_value)                                                                                         \
    "<event evtype=\"" kind_value "\" status=\"1\" sutime=\"9\" uri=\"zwif_alrm\" cmd=\"2\" ifd=\"7405827\""
// Parameters that the answers expect as za_type="6" za_event="22" after ifd.
#define ALARM_PARAMS R"([{"key": "za_type", "value": "6"}, {"key": "za_event", "value": "22"}])"

// lt_arm, lt_disarm and lt_alarm_off are fixed empty states with the types 1, 0 and 1. Only
// lt_alarm_on and the alarm event list vary between cases.
std::string scene_reply(const std::string &lt_alarm_on, const std::string &alarm_events)
{
    return reply(
        R"({"report": {"scened": 2, "name": "Home <&> \u00fc", "active": 1, "is_armed": 1, "is_alarmed": 1, )"
        R"("scene_id_at_arm": 3, "scene_id_at_disarm": 4, "scene_id_at_alarm": 5, "is_notification_on": 1, )"
        R"("is_notification_by_sms_on": 0, "is_notification_by_email_on": 1, "notification_sms_number": "%2B49%201", )"
        R"("notification_email": "a\"b@c.d", "utime": 77, "lt_arm": )" +
        empty_state(1, 70) + R"(, "lt_disarm": )" + empty_state(0, 0) + R"(, "lt_alarm_on": )" + lt_alarm_on +
        R"(, "lt_alarm_off": )" + empty_state(1, 0) +
        R"(}, "security_scene_event_list_arm": [], "security_scene_event_list_disarm": [], )"
        R"("security_scene_event_list_alarm": )" +
        alarm_events + "}");
}

#define GET_OPEN                                                                                                      \
    "<security_scene desc=\"2\" name=\"Home &lt;&amp;&gt; \xC3\xBC\" active=\"1\" armed=\"1\" alarmed=\"1\""      \
    " utime=\"77\" >"
// scene_id_at_arm and scene_id_at_disarm are written as exec_scened. Each empty state writes lt
// with a separate closing tag.
#define GET_ARM_DISARM                                                                                                \
    "<arm exec_scened=\"3\" ><lt type=\"1\" time=\"70\" ></lt></arm>"                                                 \
    "<disarm exec_scened=\"4\" ><lt type=\"0\" time=\"0\" ></lt></disarm>"
// The sms number keeps its percent escapes as stored, while the email's quote becomes &quot;. The
// last line closes security_scene.
#define GET_NOTIFICATION                                                                                              \
    "<notification on=\"1\" ><sms on=\"0\" number=\"%2B49%201\" /><email on=\"1\" address=\"a&quot;b@c.d\" />"        \
    "</notification></security_scene>"

// The JSON field names differ from the written ones: max_security_arm_events becomes
// max_arm_events, and timezone moves from first to last.
TEST_F(SecurityScenes, Answers)
{
    // Stored alarm event of the get case. It is written inside alarm before the lt_on element.
    const std::string alarm_event = R"({"event_alarm": 1, "status": 1, "sutime": 9, "uri": "zwif_alrm", "cmd": 2, )"
                                    R"("ifd": 7405827, "param_list": )" ALARM_PARAMS "}";
    // Of the lt states with a filled event, only type 3 at time 60 writes it. Type 3 at time 0 and
    // type 2 at time 60 write the element empty.
    const zws_test::answer_case cases[] = {
        {"save, del and set_state answer the id", "zw_scene", "cmd=104&scened=2", "NetworkSceneDescResponse",
         reply(R"({"desc": 2})"), "<security_scene desc=\"2\" />"},
        {"limits", "zw_scene", "cmd=109", "NetworkSecuritySceneSupResponse",
         reply(R"({"timezone": "Europe/Berlin", "max_security_scenes": 8, "max_security_arm_events": 16,
                   "max_security_disarm_events": 15, "max_security_alarm_events": 14})"),
         "<security_scene max_security_scenes=\"8\" max_arm_events=\"16\" max_disarm_events=\"15\""
         " max_alarm_events=\"14\" timezone=\"Europe/Berlin\" />"},
        // Each entry holds exactly one lt_alarm_on, with its event only when
        // a device's event raised it.
        {"list", "zw_scene", "cmd=101", "NetworkSecuritySceneListResponse",
         reply(R"({"SecuritySceneList": [{"scened": 2, "name": "a<b", "active": 1, "is_armed": 1, "is_alarmed": 1,
                   "scene_id_at_arm": 0, "scene_id_at_disarm": 0, "scene_id_at_alarm": 5, "utime": 3,
                   "lt_alarm_on": )" + state(3, 60, ALARM_PARAMS) + R"(},
                  {"scened": 3, "name": "b", "active": 0, "is_armed": 0, "is_alarmed": 0,
                   "scene_id_at_arm": 0, "scene_id_at_disarm": 0, "scene_id_at_alarm": 0, "utime": 0,
                   "lt_alarm_on": )" + state(3, 0) + R"(}]})"),
         "<security_scene desc=\"2\" name=\"a&lt;b\" active=\"1\" armed=\"1\" alarmed=\"1\" utime=\"3\" >"
         "<lt_alarm_on type=\"3\" time=\"60\" >" EVENT_XML("1") " za_type=\"6\" za_event=\"22\" /></lt_alarm_on>"
         "</security_scene>"
         "<security_scene desc=\"3\" name=\"b\" active=\"0\" armed=\"0\" alarmed=\"0\" utime=\"0\" >"
         "<lt_alarm_on type=\"3\" time=\"0\" ></lt_alarm_on></security_scene>"},
        {"list of none", "zw_scene", "cmd=101", "NetworkSecuritySceneListResponse",
         reply(R"({"SecuritySceneList": []})"), ""},
        {"get: an alarm raised by an event, texts as stored, escaped", "zw_scene", "cmd=102&scened=2",
         "NetworkSecuritySceneGetResponse", scene_reply(state(3, 60, ALARM_PARAMS), "[" + alarm_event + "]"),
         GET_OPEN GET_ARM_DISARM "<alarm exec_scened=\"5\" >" EVENT_XML("1") " za_type=\"6\" za_event=\"22\" />"
                                 "<lt_on type=\"3\" time=\"60\" >" EVENT_XML("1")
                                 " za_type=\"6\" za_event=\"22\" /></lt_on>"
                                 "<lt_off type=\"1\" time=\"0\" ></lt_off></alarm>" GET_NOTIFICATION},
        {"get: a state set by a call carries no event", "zw_scene", "cmd=102&scened=2",
         "NetworkSecuritySceneGetResponse", scene_reply(state(2, 60), "[]"),
         GET_OPEN GET_ARM_DISARM "<alarm exec_scened=\"5\" ><lt_on type=\"2\" time=\"60\" ></lt_on>"
                                 "<lt_off type=\"1\" time=\"0\" ></lt_off></alarm>" GET_NOTIFICATION},
    };
    // Runs on the exchange shared with the request tests above.
    zws_test::expect_answers(*ex, cases);
}

// Only the older form's call writes; an unknown version fails.
TEST_F(SecurityScenes, AnswerWrittenOnce)
{
    zws_test::log_capture quiet;
    zwu_string_buffer_t out = nullptr;
    // Only after this succeeds does the test reach the destroy at its end.
    ASSERT_EQ(zwu_string_buffer_create(64, &out), 0);
    avro_value_t unused{};
    // With version 2 both calls return 0. The length check below shows they appended nothing.
    EXPECT_EQ(zws_avi_security_scene_get_result(2, &unused, out), 0);
    EXPECT_EQ(zws_avi_security_scene_list_result(2, &unused, out), 0);
    EXPECT_EQ(zwu_string_buffer_length(out), 0);
    // An unknown version fails even for the list call.
    EXPECT_NE(zws_avi_security_scene_list_result(3, &unused, out), 0);
    zwu_string_buffer_destroy(out);
}

} // namespace
