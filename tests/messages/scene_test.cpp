// The scene commands of the web interface: form pairs in (the save grammar
// with its sections), the frame trellan sends as the protocol decodes it,
// and replies written by the protocol read back into the one answer that
// scenes write (no network frame around it).
#include "exchange_fixture.h"
#include "messages/zws_avi_scene.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each TEST_F below reaches the shared exchange through ex and passes it to the helpers as *ex.
class Scenes : public zws_test::shared_exchange<Scenes> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x25 / 0x26 / 0x31 of endpoint 0 (byte 1) of node 2.
#define IFD_SWITCH "2425090"
#define IFD_LEVEL "2490626"
#define IFD_SENSOR "3211522"

// A network-level command: no node in it, nothing passive.
struct request_case {
    // The command path given to parse as its first argument. The cases use both zw_scene and
    // scene, and both select the same scene messages.
    const char *command;
    // The form body of key=value pairs joined by &. Key order matters, because the grammar reads
    // the head keys by position.
    const char *body;
    // The message name that parse must select. It is compared with message_name() and also with
    // the name of the built frame.
    const char *message;
    // Expected parameter text of the frame. It is k_none for commands that carry no parameter, or
    // k_refused when building the frame must fail; the helper checks for k_refused with == before
    // any other comparison.
    const char *parameter;
};

// Taking the array by reference lets N be deduced, so tables of any length pass without a count.
// Parse must return 0 even for bodies that are later refused: a refusal shows up only as a nonzero
// status from frame().
template <size_t N> void expect_requests(zws_test::exchange &ex, const request_case (&cases)[N])
{
    // Declared once before the loop, so one capture covers the log lines of every refused case in
    // the table.
    zws_test::log_capture quiet;
    for (const request_case &c : cases) {
        // Labels each failure with command?body, so a failing row of the table can be identified.
        SCOPED_TRACE(std::string(c.command) + "?" + c.body);
        // ASSERT ends the helper here, because message_name and frame are meaningless when parsing
        // failed.
        ASSERT_EQ(ex.parse(c.command, c.body), 0);
        EXPECT_STREQ(ex.message_name(), c.message);
        const zws_test::exchange::request r = ex.frame();
        // For refused rows only the status is checked; the name and parameter of a failed frame
        // are not inspected.
        if (c.parameter == k_refused) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.name, c.message);
        EXPECT_EQ(r.parameter, c.parameter);
        // Every accepted row expects this same network object with utime 0, so the rows differ
        // only in message name and parameter.
        EXPECT_EQ(r.command, R"({"network": {"id": "01-02-03-04-05-06-07-08"}, "utime": 0})");
    }
}

// The id commands accept 2147483647 and refuse both -1 and 4294967296. A key after scened is
// tolerated (other=1 on delete), but a key between cmd and scened refuses (id=4 on get). Refresh
// takes all strictly after scened, with the value 0 or 1 only.
TEST_F(Scenes, IdTypeAndUpdateRequests)
{
    const request_case cases[] = {
        {"zw_scene", "cmd=1", "scene_list", k_none},
        {"scene", "cmd=9", "scene_get_sup", k_none},
        {"zw_scene", "cmd=2&scened=4", "scene_get", R"({"scened": 4})"},
        {"scene", "cmd=4&scened=4&other=1", "scene_del", R"({"scened": 4})"},
        {"zw_scene", "cmd=6&scened=2147483647", "scene_exec", R"({"scened": 2147483647})"},
        // A scene id is a whole number: text is never read as scene 0.
        {"zw_scene", "cmd=2", "scene_get", k_refused},
        {"zw_scene", "cmd=2&scened=", "scene_get", k_refused},
        {"zw_scene", "cmd=4&scened=abc", "scene_del", k_refused},
        {"zw_scene", "cmd=6&scened=3x", "scene_exec", k_refused},
        {"zw_scene", "cmd=4&scened=-1", "scene_del", k_refused},
        {"zw_scene", "cmd=4&scened=4294967296", "scene_del", k_refused},
        {"zw_scene", "cmd=2&id=4&scened=4", "scene_get", k_refused},
        // Refresh: the id, then whether it means every scene.
        {"zw_scene", "cmd=7&scened=3&all=0", "scene_updt", R"({"all": 0, "scened": 3})"},
        {"zw_scene", "cmd=7&scened=0&all=1", "scene_updt", R"({"all": 1, "scened": 0})"},
        {"zw_scene", "cmd=7&scened=3", "scene_updt", k_refused},
        {"zw_scene", "cmd=7&all=1&scened=3", "scene_updt", k_refused},
        {"zw_scene", "cmd=7&scened=3&all=2", "scene_updt", k_refused},
        {"zw_scene", "cmd=7&scened=3&all=", "scene_updt", k_refused},
        // State logs: a mask of kinds.
        {"zw_scene", "cmd=8&type=258", "scene_get_state_log", R"({"type": 258})"},
        {"zw_scene", "cmd=8&type=", "scene_get_state_log", k_refused},
        {"zw_scene", "cmd=8&type=all", "scene_get_state_log", k_refused},
        {"zw_scene", "cmd=8&mask=1", "scene_get_state_log", k_refused},
    };
    // All rows share the one exchange, so every row also checks that a previous row left no state
    // behind.
    expect_requests(*ex, cases);
}

// Unlike the refused rows, where parse succeeds and only the frame fails, sub-command 5 already
// fails in parse itself.
TEST_F(Scenes, SubCommandFiveSelectsNothing)
{
    zws_test::log_capture quiet;
    // Only the return value is checked: no message name or frame is read after a failed parse.
    EXPECT_NE(ex->parse("zw_scene", "cmd=5&scened=1"), 0);
}

// The message name that every save body selects.
#define SAVE "scene_save"
// The four head keys, in the order the save grammar requires.
#define HEAD "cmd=3&scened=0&name=Night&active=1"
// Opening of the expected JSON that matches HEAD. It ends in a comma and space so the section
// lists can follow by string-literal concatenation.
#define SAVED_HEAD R"({"scened": 0, "name": "Night", "active": 1, )"
#define NO_SCHEDULES R"("scene_schedule_list": [], )"
// Closes the saved object, so it must come last in any expected text.
#define NO_EVENTS R"("scene_event_list": []})"

// Apart from the head, a key's meaning depends on where it stands: cmd=3 right after the start is
// the sub-command, but after action= it is that action's cmd. Output lists are grouped by kind
// (actions, schedules, events), whatever order the sections came in.
TEST_F(Scenes, SaveGrammar)
{
    // A name longer than a scene holds is cut before a whole character,
    // never inside its escapes.
    const std::string long_name = std::string(299, 'a');
    // The expected name keeps only the 299 letters. The escaped character %C3%BC after them is
    // dropped as a whole rather than split between %C3 and %BC. action=0 alone is enough to make
    // the scene valid.
    const std::string cut_body = "cmd=3&scened=0&name=" + long_name + "%C3%BC&active=1&action=0";
    // A bare action section takes defaults: cmd 0, ifd 0, an empty param_list and an empty uri.
    const std::string cut_saved = R"({"scened": 0, "name": ")" + long_name +
                                  R"(", "active": 1, "scene_action_list": [{"action": 0, "cmd": 0, "ifd": 0, )"
                                  R"("param_list": [], "uri": ""}], )" NO_SCHEDULES NO_EVENTS;
    // In the section-order row, event takes the last uri (b). It reads ifd=4294967295 and writes
    // it back as -1, so the value fits 32 bits but is held signed. Its schedule gets hour 0 and
    // minute 0, because neither was given.
    const request_case cases[] = {
        {"zw_scene", cut_body.c_str(), SAVE, cut_saved.c_str()},
        // One action with a parameter and one schedule.
        {"zw_scene", HEAD "&action=1&uri=x&cmd=3&ifd=2490625&level=99&schedule=1&day=127&hour=22&minute=30", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 1, "cmd": 3, "ifd": 2490625, )"
                    R"("param_list": [{"key": "level", "value": "99"}], "uri": "x"}], )"
                    R"("scene_schedule_list": [{"schedule": 1, "day": 127, "hour": 22, "minute": 30}], )" NO_EVENTS},
        // Two actions in order, an event; the name is stored as it came.
        {"scene",
         "cmd=3&scened=7&name=Good%20night&active=0&action=1&uri=zwif_switch&cmd=4&ifd=" IFD_SWITCH "&value=0"
         "&action=1&uri=zwif_level&cmd=4&ifd=" IFD_LEVEL "&value=0&dur=5"
         "&event=1&uri=zwif_sensor&cmd=2&ifd=" IFD_SENSOR "&type=1&value_low=-5&value_high=300",
         SAVE,
         R"({"scened": 7, "name": "Good%20night", "active": 0, "scene_action_list": [)"
         R"({"action": 1, "cmd": 4, "ifd": 2425090, "param_list": [{"key": "value", "value": "0"}], )"
         R"("uri": "zwif_switch"}, )"
         R"({"action": 1, "cmd": 4, "ifd": 2490626, "param_list": [{"key": "value", "value": "0"}, )"
         R"({"key": "dur", "value": "5"}], "uri": "zwif_level"}], )" NO_SCHEDULES
         R"("scene_event_list": [{"event": 1, "cmd": 2, "ifd": 3211522, "param_list": [{"key": "type", )"
         R"("value": "1"}, {"key": "value_low", "value": "-5"}, {"key": "value_high", "value": "300"}], )"
         R"("uri": "zwif_sensor"}]})"},
        // A repeated head key overwrites; a section may have no parameters;
        // sections may come in any order.
        {"zw_scene", HEAD "&schedule=2&day=1&event=3&uri=a&uri=b&ifd=4294967295&action=2", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 2, "cmd": 0, "ifd": 0, "param_list": [], "uri": ""}], )"
                    R"("scene_schedule_list": [{"schedule": 2, "day": 1, "hour": 0, "minute": 0}], )"
                    R"("scene_event_list": [{"event": 3, "cmd": 0, "ifd": -1, "param_list": [], "uri": "b"}]})"},
        // Names are copied as they stand, escapes and all.
        {"zw_scene", "cmd=3&scened=0&name=a%3Cb%26%22&active=255&action=0", SAVE,
         R"({"scened": 0, "name": "a%3Cb%26%22", "active": 255, "scene_action_list": [{"action": 0, "cmd": 0, )"
         R"("ifd": 0, "param_list": [], "uri": ""}], )" NO_SCHEDULES NO_EVENTS},
        {"zw_scene", "cmd=3&scened=0&name=K%C3%BCche%25&active=1&action=0", SAVE,
         R"({"scened": 0, "name": "K%C3%BCche%25", "active": 1, "scene_action_list": [{"action": 0, "cmd": 0, )"
         R"("ifd": 0, "param_list": [], "uri": ""}], )" NO_SCHEDULES NO_EVENTS},
        {"zw_scene", "cmd=3&scened=0&name=%&active=1&action=0", SAVE,
         R"({"scened": 0, "name": "%", "active": 1, "scene_action_list": [{"action": 0, "cmd": 0, )"
         R"("ifd": 0, "param_list": [], "uri": ""}], )" NO_SCHEDULES NO_EVENTS},
        // At least one action; schedules and events alone are no scene.
        {"zw_scene", HEAD "&schedule=1&day=127&hour=22&minute=30&event=1&uri=x&cmd=2&ifd=1&state=1", SAVE,
         k_refused},
        {"zw_scene", HEAD, SAVE, k_refused},
        // The head in its order, every value present.
        {"zw_scene", "cmd=3&name=Night&scened=0&active=1&action=1", SAVE, k_refused},
        {"zw_scene", "cmd=3&scened=0&name=Night&action=1", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&uri=&value=1", SAVE, k_refused},
        {"zw_scene", "cmd=3&scened=0&name=&active=1&action=1", SAVE, k_refused},
        // A field before any section.
        {"zw_scene", HEAD "&uri=x&action=1", SAVE, k_refused},
        // Schedules take their three fields only.
        {"zw_scene", HEAD "&action=1&schedule=1&second=5", SAVE, k_refused},
        // Numbers are whole and fit the byte (or the 32-bit id) they go to.
        {"zw_scene", "cmd=3&scened=abc&name=Night&active=1&action=1", SAVE, k_refused},
        {"zw_scene", "cmd=3&scened=0&name=Night&active=256&action=1", SAVE, k_refused},
        {"zw_scene", HEAD "&action=x", SAVE, k_refused},
        {"zw_scene", HEAD "&action=256", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&cmd=300", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&cmd=-1", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&ifd=4294967296", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&ifd=0x25", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&schedule=1&hour=24x", SAVE, k_refused},
        {"zw_scene", HEAD "&action=1&schedule=1&minute=256", SAVE, k_refused},
        // Once a section's parameters began, every pair is one of them,
        // stored as it came: a head key, a repeated key, a key that is no
        // attribute name. The daemon reads the keys its class knows; the
        // answers leave out those that make no distinct attribute.
        {"zw_scene", HEAD "&action=1&level=5&uri=x", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 1, "cmd": 0, "ifd": 0, "param_list": [)"
                    R"({"key": "level", "value": "5"}, {"key": "uri", "value": "x"}], "uri": ""}], )" NO_SCHEDULES
                        NO_EVENTS},
        {"zw_scene", HEAD "&action=1&uri=zwif_basic&cmd=4&ifd=2097665&value=5&value=6&uri=x&cmd=2&ifd=3", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 1, "cmd": 4, "ifd": 2097665, "param_list": [)"
                    R"({"key": "value", "value": "5"}, {"key": "value", "value": "6"}, {"key": "uri", "value": "x"}, )"
                    R"({"key": "cmd", "value": "2"}, {"key": "ifd", "value": "3"}], "uri": "zwif_basic"}], )"
                        NO_SCHEDULES NO_EVENTS},
        {"zw_scene", HEAD "&event=1&status=1&evtype=2&action=1&1level=5&a%20b=5&a\"b=5&x:y=5", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 1, "cmd": 0, "ifd": 0, "param_list": [)"
                    R"({"key": "1level", "value": "5"}, {"key": "a%20b", "value": "5"}, {"key": "a\"b", "value": "5"}, )"
                    R"({"key": "x:y", "value": "5"}], "uri": ""}], )" NO_SCHEDULES
                    R"("scene_event_list": [{"event": 1, "cmd": 0, "ifd": 0, "param_list": [)"
                    R"({"key": "status", "value": "1"}, {"key": "evtype", "value": "2"}], "uri": ""}]})"},
        // The same key in two entries is two attributes of two elements.
        {"zw_scene", HEAD "&action=1&level=5&action=1&level=6", SAVE,
         SAVED_HEAD R"("scene_action_list": [{"action": 1, "cmd": 0, "ifd": 0, )"
                    R"("param_list": [{"key": "level", "value": "5"}], "uri": ""}, )"
                    R"({"action": 1, "cmd": 0, "ifd": 0, "param_list": [{"key": "level", "value": "6"}], )"
                    R"("uri": ""}], )" NO_SCHEDULES NO_EVENTS},
    };
    // One exchange serves the whole table, so the oversized name case also shows that a long body
    // does not upset the rows after it.
    expect_requests(*ex, cases);
}

// A valid key starts with a letter or underscore, and may go on with letters, digits, '-' and '.'.
// Empty keys, non-ASCII bytes and the names uri, cmd, ifd, lksutime and actype are refused. The
// check is case-sensitive, so URI passes.
TEST(SceneParamKeys, AttributeNamesOnly)
{
    const struct {
        const char *key;
        // Expected result of zws_avi_scene_param_key_is_valid for the key.
        bool valid;
    } cases[] = {
        {"value", true},      {"za_event", true},  {"_x", true},  {"a-b.c9", true}, {"", false},
        {"9a", false},        {"-a", false},       {".a", false}, {"a b", false},   {"a<b", false},
        {"a=b", false},       {"\xC3\xA9", false}, {"uri", false}, {"cmd", false},  {"ifd", false},
        {"lksutime", false},  {"actype", false},   {"URI", true},
    };
    // Streaming c.key names the offending key in the failure message.
    for (const auto &c : cases)
        EXPECT_EQ(zws_avi_scene_param_key_is_valid(c.key), c.valid) << c.key;
    // A null key gives false instead of a result for some text.
    EXPECT_FALSE(zws_avi_scene_param_key_is_valid(nullptr));
}

// Command part of every reply. Its id and utime differ from those of the requests, and none of the
// expected answers contains them, so the writer reads only the parameter.
constexpr char k_net[] = R"("command": {"network": {"id": "AA-BB"}, "utime": 1700000000})";

// Builds a full reply. An empty parameter leaves out the parameter member entirely; for example,
// reply(R"({"desc": 12})") yields {"command": {...}, "parameter": {"desc": 12}}.
std::string reply(const std::string &parameter)
{
    return "{" + std::string(k_net) + (parameter.empty() ? "" : ", \"parameter\": " + parameter) + "}";
}

// A scene of the get answer with its three lists.
std::string scene_reply(const std::string &actions, const std::string &schedules, const std::string &events)
{
    // Each report field has a distinct number, so a swapped attribute would show. The name holds &
    // and <day>, which SCENE_OPEN expects as &amp;, &lt; and &gt;.
    return reply(R"({"report": {"scened": 7, "name": "Good night & <day>", "active": 1, "status": 2, )"
                 R"("sutime": 1700000001, "lkstatus": 3, "lksutime": 1700000002, "triggers": 4, "letrigger": 5, )"
                 R"("letime": 1700000003}, "scene_action_list": )" +
                 actions + ", \"scene_schedule_list\": " + schedules + ", \"scene_event_list\": " + events + "}");
}

// The id of the report is written as desc. The attributes follow the report's field order, and a
// space stands before the closing >.
#define SCENE_OPEN                                                                                                    \
    "<scene desc=\"7\" name=\"Good night &amp; &lt;day&gt;\" active=\"1\" status=\"2\" sutime=\"1700000001\""      \
    " lkstatus=\"3\" lksutime=\"1700000002\" triggers=\"4\" letrigger=\"5\" letime=\"1700000003\" >"
// Left open, so that parameter attributes and " />" can follow. The JSON actype is written as an
// attribute of the same name.
#define ACTION_HEAD                                                                                                   \
    "<action actype=\"1\" status=\"0\" sutime=\"9\" lkstatus=\"1\" lksutime=\"10\" uri=\"zwif_level\" cmd=\"4\""        \
    " ifd=\"2490625\""
// The JSON action that ACTION_HEAD writes. params is joined by literal concatenation, so it must
// be a string literal.
#define ACTION(params)                                                                                                \
    R"({"actype": 1, "status": 0, "sutime": 9, "lkstatus": 1, "lksutime": 10, "uri": "zwif_level", "cmd": 4, )"       \
    R"("ifd": 2490625, "param_list": )" params "}"

// Each answer_case gives a label, the command and body to parse, the response name, the reply JSON
// and the exact text expected from it.
TEST_F(Scenes, Answers)
{
    const std::string list_two =
        R"({"SceneList": [{"scened": 1, "name": "K%C3%BCche%25", "active": 1, "status": 0, "sutime": 5, "lkstatus": 1,
            "lksutime": 6, "letrigger": 2, "letime": 7, "triggers": 3},
           {"scened": -1, "name": "k\u00fcche <&>", "active": 0, "status": 0, "sutime": 0, "lkstatus": 0,
            "lksutime": 0, "letrigger": 0, "letime": 0, "triggers": 0}]})";
    // Its JSON evtype becomes the evtype attribute, and its two parameters become attributes
    // written after ifd.
    const std::string event =
        R"({"evtype": 1, "status": 2, "sutime": 11, "uri": "zwif_sensor", "cmd": 2, "ifd": 3211522,
            "param_list": [{"key": "value_low", "value": "-5"}, {"key": "value_high", "value": "300"}]})";
    // "k\xC3\xBC" "che" is split because c is a hex digit and would otherwise extend the \xBC
    // escape. Empty lists write no text, but an empty scene still writes both tags. In the
    // stored-parameter case the first level survives with &quot;, &lt;, &amp;, &gt; and &apos;,
    // while uri, "a b" and the second level are dropped. The mask 258 lists the scene state logs
    // before the security ones.
    const zws_test::answer_case cases[] = {
        {"save, del, exec and refresh answer the id", "zw_scene",
         "cmd=3&scened=0&name=a&active=1&action=1", "NetworkSceneDescResponse", reply(R"({"desc": 12})"),
         "<scene desc=\"12\" />"},
        {"an id of -1 is written unsigned", "zw_scene", "cmd=4&scened=1", "NetworkSceneDescResponse",
         reply(R"({"desc": -1})"), "<scene desc=\"4294967295\" />"},
        {"exec", "scene", "cmd=6&scened=1", "NetworkSceneDescResponse", reply(R"({"desc": 1})"),
         "<scene desc=\"1\" />"},
        {"refresh of all", "zw_scene", "cmd=7&scened=0&all=1", "NetworkSceneDescResponse", reply(R"({"desc": 0})"),
         "<scene desc=\"0\" />"},
        {"list, names as stored, escaped", "zw_scene", "cmd=1", "NetworkSceneListResponse", reply(list_two),
         "<scene desc=\"1\" name=\"K%C3%BCche%25\" active=\"1\" status=\"0\" sutime=\"5\" lkstatus=\"1\""
         " lksutime=\"6\" letrigger=\"2\" letime=\"7\" triggers=\"3\" />"
         "<scene desc=\"4294967295\" name=\"k\xC3\xBC" "che &lt;&amp;&gt;\" active=\"0\" status=\"0\" sutime=\"0\""
         " lkstatus=\"0\" lksutime=\"0\" letrigger=\"0\" letime=\"0\" triggers=\"0\" />"},
        {"list of no scenes", "zw_scene", "cmd=1", "NetworkSceneListResponse", reply(R"({"SceneList": []})"), ""},
        {"get: nothing between the tags of an empty scene", "zw_scene", "cmd=2&scened=7", "NetworkSceneGetResponse",
         scene_reply("[]", "[]", "[]"), SCENE_OPEN "</scene>"},
        {"get: actions, schedules, events in order", "zw_scene", "cmd=2&scened=7", "NetworkSceneGetResponse",
         scene_reply("[" ACTION(R"([{"key": "level", "value": "99"}, {"key": "dur", "value": "0"}])") ", " ACTION("[]") "]",
                     R"([{"sctype": 1, "day": 127, "hour": 22, "minute": 30}])", "[" + event + "]"),
         SCENE_OPEN ACTION_HEAD " level=\"99\" dur=\"0\" />" ACTION_HEAD " />"
                    "<schedule sctype=\"1\" day=\"127\" hour=\"22\" minute=\"30\" />"
                    "<event evtype=\"1\" status=\"2\" sutime=\"11\" uri=\"zwif_sensor\" cmd=\"2\" ifd=\"3211522\""
                    " value_low=\"-5\" value_high=\"300\" /></scene>"},
        // Whatever a store holds, the answer stays well-formed: values are
        // escaped, keys that are no distinct attribute are left out.
        {"get: stored parameters that break no answer", "zw_scene", "cmd=2&scened=7", "NetworkSceneGetResponse",
         scene_reply("[" ACTION(R"([{"key": "level", "value": "\"<&>'"}, {"key": "uri", "value": "1"},
                                   {"key": "a b", "value": "1"}, {"key": "level", "value": "2"},
                                   {"key": "dur", "value": "0"}])") "]",
                     "[]", "[]"),
         SCENE_OPEN ACTION_HEAD " level=\"&quot;&lt;&amp;&gt;&apos;\" dur=\"0\" /></scene>"},
        {"state logs, scene kinds first", "zw_scene", "cmd=8&type=258", "NetworkSceneStateLogResponse",
         reply(R"({"scene_state_log_list": [{"type": 2, "curr_op": 1, "cur_op_scened": 3, "cur_op_trigger": 4,
                   "last_op_scened": 5, "last_op_time": 1700000000, "last_op_trigger": 6}],
                   "security_scene_state_log_list": [{"type": 256, "counter": 1, "scened": 9}]})"),
         "<statelog type=\"2\" curr_op=\"1\" cur_op_scened=\"3\" cur_op_trigger=\"4\" last_op_scened=\"5\""
         " last_op_time=\"1700000000\" last_op_trigger=\"6\" /><statelog type=\"256\" counter=\"1\" scened=\"9\" />"},
        {"state logs, none", "zw_scene", "cmd=8&type=0", "NetworkSceneStateLogResponse",
         reply(R"({"scene_state_log_list": [], "security_scene_state_log_list": []})"), ""},
        {"limits", "zw_scene", "cmd=9", "NetworkSceneSupResponse",
         reply(R"({"max_scenes": 32, "max_actions": 16, "max_schedules": 8, "max_events": 8,
                   "timezone": "Europe/Berlin"})"),
         "<scene max_scenes=\"32\" max_actions=\"16\" max_schedules=\"8\" max_events=\"8\""
         " timezone=\"Europe/Berlin\" />"},
    };
    // All cases run against the same exchange, one after another.
    zws_test::expect_answers(*ex, cases);
}

// Only the older form's call writes; an unknown version fails.
TEST_F(Scenes, AnswerWrittenOnce)
{
    zws_test::log_capture quiet;
    // Starts null, so the destroy below is only reached once create has filled it in.
    zwu_string_buffer_t out = nullptr;
    ASSERT_EQ(zwu_string_buffer_create(64, &out), 0);
    avro_value_t unused{};
    EXPECT_EQ(zws_avi_scene_get_resp(2, &unused, out), 0);
    EXPECT_EQ(zws_avi_scene_list_result(2, &unused, out), 0);
    EXPECT_EQ(zws_avi_scene_get_state_log_resp(2, &unused, out), 0);
    // Length 0 after all three calls shows that none of them appended anything to the buffer.
    EXPECT_EQ(zwu_string_buffer_length(out), 0);
    // Version 3 is refused with a nonzero result instead of being written.
    EXPECT_NE(zws_avi_scene_get_resp(3, &unused, out), 0);
    // Reached whenever creation succeeded, because EXPECT failures do not leave the test early.
    zwu_string_buffer_destroy(out);
}

} // namespace
