// The association and group information commands: the member pairs of a
// set as the frame carries them (decoded by the protocol, the daemon's
// view), and replies written by the protocol read back into both forms of
// the answer.
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests reach the exchange through ex, which the base class supplies. The base is
// parameterised by this fixture itself.
class Associations : public zws_test::shared_exchange<Associations> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x85 / 0x59 of endpoint 0 (byte 1) of node 5.
#define IFD_ASSOC "8716549"
// 8716549 is 0x85 * 65536 + 0x0105 and 5832965 is 0x59 * 65536 + 0x0105. The interface sits above
// the two low bytes, which hold endpoint byte 1 and node 5.
#define IFD_AGI "5832965"

TEST_F(Associations, Pairs)
{
// Short names for the expected command names. They are undefined right after the table so they
// reach no other test.
#define GET "interface_association_get"
#define SET "interface_association_set"
// #node and #ep stringise the arguments, so MEMBER(5, 0) yields node id 5 and endpoint id 0 under
// an empty network id.
#define MEMBER(node, ep) "{\"node\": {\"network\": {\"id\": \"\"}, \"id\": " #node "}, \"id\": " #ep "}"
// members is pasted as string literals, so SET_OF(0, 2, "") expects an empty endpoints_list.
#define SET_OF(action, group, members)                                                                                \
    "{\"action\": " #action ", \"grouping_identifier\": " #group ", \"endpoints_list\": [" members "]}"
    // Each case gives the handler, the form body, the expected command and its parameter, or
    // k_refused or k_none. Read together, the sets show these rules. A count larger than the pairs
    // keeps the members that came. A count smaller than the pairs stops reading. Node 300,
    // endpoint 256, a missing or misplaced ep_id, a missing or negative member_cnt, and group_id
    // before add_del are all refused.
    const zws_test::pairs_case cases[] = {
        {"zwif_group", "cmd=1&ifd=" IFD_ASSOC, GET, R"({"grouping_identifier": -1})", false},
        {"zwif_group", "cmd=1&ifd=" IFD_ASSOC "&group_id=2", GET, R"({"grouping_identifier": 2})", false},
        {"assoc", "cmd=2&ifd=" IFD_ASSOC "&group_id=2", GET, R"({"grouping_identifier": 2})", true},
        {"zwif_group", "cmd=1&ifd=" IFD_ASSOC "&group_id=x", GET, k_refused, false},
        {"zwif_group", "cmd=3&ifd=" IFD_ASSOC "&add_del=1&group_id=1&member_cnt=2&node_id=5&ep_id=0&node_id=6&ep_id=1",
         SET, SET_OF(1, 1, MEMBER(5, 0) ", " MEMBER(6, 1)), false},
        // The pairs end before the count: the members that came.
        {"zwif_group", "cmd=3&ifd=" IFD_ASSOC "&add_del=1&group_id=1&member_cnt=3&node_id=5&ep_id=0&node_id=6&ep_id=1",
         SET, SET_OF(1, 1, MEMBER(5, 0) ", " MEMBER(6, 1)), false},
        // The count ends the members: later pairs are not read.
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&node_id=5&ep_id=2&node_id=x",
         SET, SET_OF(0, 2, MEMBER(5, 2)), false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=0", SET, SET_OF(0, 2, ""), false},
        // Group 0, node 0 or 233 and endpoint 128 fit the pairs' bytes and
        // reach the daemon as they are, for it to refuse.
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=0&member_cnt=3&node_id=0&ep_id=0&node_id=233&ep_id=0"
                  "&node_id=5&ep_id=128",
         SET, SET_OF(0, 0, MEMBER(0, 0) ", " MEMBER(233, 0) ", " MEMBER(5, 128)), false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&node_id=300&ep_id=0", SET, k_refused,
         false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&node_id=5&ep_id=256", SET, k_refused,
         false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&node_id=5", SET, k_refused, false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&ep_id=0&node_id=5", SET, k_refused,
         false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2", SET, k_refused, false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&group_id=2&add_del=0&member_cnt=0", SET, k_refused, false},
        {"assoc", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=-1", SET, k_refused, false},
        {"zwif_group", "cmd=4&ifd=" IFD_ASSOC, "interface_association_groupings_get", k_none, false},
        {"zwif_group", "cmd=5&ifd=" IFD_ASSOC, "interface_association_groupings_get", k_none, true},
        {"zwif_group", "cmd=6&ifd=" IFD_ASSOC, "interface_association_specific_group_get", k_none, false},
        {"assoc", "cmd=7&ifd=" IFD_ASSOC, "interface_association_specific_group_get", k_none, true},
        {"zwif_group_info", "cmd=1&ifd=" IFD_AGI, "interface_association_grp_info_get", k_none, false},
    };
#undef GET
#undef SET
#undef MEMBER
#undef SET_OF
    // expect_parameters parses each case through the shared exchange and compares the frame with
    // the expected command and parameter.
    zws_test::expect_parameters(*ex, cases);
}

TEST_F(Associations, ErrorTexts)
{
    // Captures the log, so the range message can be checked and kept off the output.
    zws_test::log_capture log;
    // The parse itself returns 0 for node 300. The refusal shows only in the frame's status and in
    // the logged range message.
    ASSERT_EQ(ex->parse("zwif_group", "cmd=3&ifd=" IFD_ASSOC "&add_del=0&group_id=2&member_cnt=1&node_id=300&ep_id=0"),
              0);
    EXPECT_NE(ex->frame().status, 0);
    EXPECT_TRUE(log.contains("Number not in range uint8_t : 300"));
    // The error text names the handler that served the request.
    EXPECT_STREQ(ex->error_text(), "tServAssoc");
    // Group information has only sub-command 1.
    EXPECT_NE(ex->parse("zwif_group_info", "cmd=2&ifd=" IFD_AGI), 0);
    // Parsing the group information request switches the error text to that handler's own.
    ASSERT_EQ(ex->parse("zwif_group_info", "cmd=1&ifd=" IFD_AGI), 0);
    EXPECT_STREQ(ex->error_text(), "tServAssocGrpInfo");
}

TEST_F(Associations, RepliesToBothFormsOfTheAnswer)
{
    // The command names interface 133, that is 0x85, on endpoint 0 of node 5. That is the
    // interface of IFD_ASSOC, so the expected answers carry desc 8716549.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 133},
                       "passive": false})";
    // Wraps one parameter object with the shared command into a full reply.
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    // Members are expected as node|endpoint, each followed by a comma, the last one too, as in
    // "5|0,6|1,".
    const std::string member5 = R"({"node": {"network": {"id": ""}, "id": 5}, "id": 0})";
    const std::string member6 = R"({"node": {"network": {"id": ""}, "id": 6}, "id": 1})";
    // Each case pairs a protocol reply with the expected text. That text holds both forms: the
    // intf element marked deprecated, which writes utime as update, and the zwif element, which
    // keeps utime. Group names are percent-encoded: "On & off" becomes On%20%26%20off. Command
    // names pass unchanged. valid_grp_cnt is 2, the number of list entries, while group_cnt keeps
    // the reply's 3. A groupings reply to a cmd=1 request expects no text at all.
    const zws_test::answer_case cases[] = {
        {"groups with their members", "zwif_group", "cmd=1&ifd=" IFD_ASSOC, "InterfaceAssociationGetResponse",
         reply(R"({"association_value_list": [{"utime": 21, "grouping_identifier": 1, "max_nodes_supported": 5,
                   "endpoints_list": [)" + member5 + ", " + member6 + R"(]},
                   {"utime": 22, "grouping_identifier": 2, "max_nodes_supported": 5, "endpoints_list": []}]})"),
         "<intf desc=\"8716549\" deprecated=\"1\">"
         "<assoc update=\"21\" group=\"1\" max_cnt=\"5\" ep_cnt=\"2\" ep_list=\"5|0,6|1,\" />"
         "<assoc update=\"22\" group=\"2\" max_cnt=\"5\" ep_cnt=\"0\" ep_list=\"\" /></intf>"
         "<zwif desc=\"8716549\">"
         "<group utime=\"21\" group=\"1\" max_cnt=\"5\" ep_cnt=\"2\" ep_list=\"5|0,6|1,\" />"
         "<group utime=\"22\" group=\"2\" max_cnt=\"5\" ep_cnt=\"0\" ep_list=\"\" /></zwif>"},
        {"groupings", "zwif_group", "cmd=4&ifd=" IFD_ASSOC, "InterfaceAssociationGroupingsGetResponse",
         reply(R"({"utime": 23, "supported_groupings": 3})"),
         "<intf desc=\"8716549\" deprecated=\"1\"><grp_sup_assoc update=\"23\" grp_cnt=\"3\" /></intf>"
         "<zwif desc=\"8716549\"><group_sup utime=\"23\" grp_cnt=\"3\" /></zwif>"},
        {"active group", "zwif_group", "cmd=6&ifd=" IFD_ASSOC, "InterfaceAssociationSpecificGroupGetResponse",
         reply(R"({"utime": 24, "group": 2})"),
         "<intf desc=\"8716549\" deprecated=\"1\"><grp_spec_assoc update=\"24\" grp_actv=\"2\" /></intf>"
         "<zwif desc=\"8716549\"><group_actv utime=\"24\" grp_actv=\"2\" /></zwif>"},
        {"group information: names encoded, commands as received", "zwif_group_info", "cmd=1&ifd=" IFD_AGI,
         "InterfaceAssociationGrpInfoGetResponse",
         reply(R"({"dynamic_info": 0, "group_count": 3, "association_grp_info_list": [
                   {"grouping_identifier": 1, "profile": 1, "event_code": 0, "name": "Lifeline",
                    "command_list": [{"command_class_name": "COMMAND_CLASS_DEVICE_RESET_LOCALLY",
                                      "command_name": "DEVICE_RESET_LOCALLY_NOTIFICATION"}]},
                   {"grouping_identifier": 2, "profile": 8193, "event_code": 0, "name": "On & off",
                    "command_list": []}]})"),
         "<intf desc=\"5832965\" deprecated=\"1\">"
         "<group_info_list dynamic=\"0\" group_cnt=\"3\" valid_grp_cnt=\"2\" >"
         "<group_info group=\"1\" profile=\"1\" evt_code=\"0\" name=\"Lifeline\" >"
         "<group_cmd intf_name=\"COMMAND_CLASS_DEVICE_RESET_LOCALLY\""
         " intf_cmd_name=\"DEVICE_RESET_LOCALLY_NOTIFICATION\" /></group_info>"
         "<group_info group=\"2\" profile=\"8193\" evt_code=\"0\" name=\"On%20%26%20off\" ></group_info>"
         "</group_info_list></intf>"
         "<zwif desc=\"5832965\">"
         "<group_info_list dynamic=\"0\" group_cnt=\"3\" valid_grp_cnt=\"2\" >"
         "<group_info group=\"1\" profile=\"1\" evt_code=\"0\" name=\"Lifeline\" >"
         "<group_cmd intf_name=\"COMMAND_CLASS_DEVICE_RESET_LOCALLY\""
         " intf_cmd_name=\"DEVICE_RESET_LOCALLY_NOTIFICATION\" /></group_info>"
         "<group_info group=\"2\" profile=\"8193\" evt_code=\"0\" name=\"On%20%26%20off\" ></group_info>"
         "</group_info_list></zwif>"},
        {"groupings read as a group list", "zwif_group", "cmd=1&ifd=" IFD_ASSOC,
         "InterfaceAssociationGroupingsGetResponse", reply(R"({"utime": 23, "supported_groupings": 3})"), nullptr},
    };
    // expect_answers feeds each reply to the exchange for the given request and compares the
    // written answer.
    zws_test::expect_answers(*ex, cases);
}

} // namespace
