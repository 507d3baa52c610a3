// The answers of the root, network, node and endpoint commands: a reply
// written by the protocol's schema, read by trellan into XML, checked
// against the expected text and by xmllint. Network and level answers carry
// the older form (with deprecated="1" where it has one) before the current
// one.
#include "exchange_fixture.h"
#include "messages/zws_avi_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One reply to answer: command and body are parsed first, then the record of response_type is
// filled from reply. An empty xml means the answer writes nothing.
struct answer_case {
    const char *what;
    const char *command; // path after the network id
    const char *body;
    const char *response_type;
    const char *reply; // JSON of the response record
    const char *xml;   // the result inside the document; null: the reading fails
};

// JSON command headers shared by the replies: the network, node 5 of it, endpoint 0 of node 5
// (which the answers call 261), and an empty root command.
constexpr char k_net[] = R"("command": {"network": {"id": "AA-BB"}, "utime": 1700000000})";
constexpr char k_node5[] = R"("command": {"node": {"network": {"id": "AA-BB"}, "id": 5}})";
constexpr char k_ep261[] =
    R"("command": {"endpoint": {"node": {"network": {"id": "AA-BB"}, "id": 5}, "id": 0}})";
constexpr char k_root[] = R"("command": {})";

std::string reply(const char *command, const std::string &parameter)
{
    // An empty parameter gives a reply with no parameter field, as used for the answer with no
    // record.
    return "{" + std::string(command) + (parameter.empty() ? "" : ", \"parameter\": " + parameter) + "}";
}

void run_cases(zws_test::exchange &ex, const answer_case *cases, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const answer_case &c = cases[i];
        // Labels every failure with the case's what.
        SCOPED_TRACE(c.what);
        // A fatal failure in one case stops the loop, so later cases are not run on a broken
        // exchange.
        ASSERT_NO_FATAL_FAILURE(zws_test::expect_answer(ex, c.command, c.body, c.response_type, c.reply, c.xml));
    }
}

TEST(LevelAnswers, NetworkNodeEndpointAndRootAnswers)
{
    // Every case needs the protocol schema from the source tree, so the test stops if the exchange
    // is not ready.
    zws_test::exchange ex(zws_test::source_dir() + "/avi/zwave.avsc");
    ASSERT_TRUE(ex.ready());
    // Port 70001 and status 257 go past 16 and 8 bits. The answer shows them as 4465 (70001 −
    // 65536) and 1.
    const std::string gateway_v6 =
        R"({"gateway_name": {"string": "gw one&<x>"}, "gateway_address": [253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],
            "address_type": 0, "unsolicited_port_number": 70001, "gateway_status": 257})";
    // Address type 1 reads only the first four bytes as IPv4. A null name gives an empty name
    // attribute.
    const std::string gateway_v4 =
        R"({"gateway_name": null, "gateway_address": [192,168,1,20,0,0,0,0,0,0,0,0,0,0,0,0],
            "address_type": 1, "unsolicited_port_number": 4123, "gateway_status": 0})";
    // Address type 2 is neither kind, so this answer fails.
    const std::string gateway_bad_type =
        R"({"gateway_name": null, "gateway_address": [192,168,1,20,0,0,0,0,0,0,0,0,0,0,0,0],
            "address_type": 2, "unsolicited_port_number": 4123, "gateway_status": 0})";
    // One IPv4 entry with a name and one IPv6 entry with a null name, each giving one gw element.
    const std::string list_entries =
        R"([{"gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0], "gateway_name": {"string": "zip gw"},
             "address_type": 1, "unsolicited_port_number": 41231, "gateway_flag": 3},
            {"gateway_address": [253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2], "gateway_name": null,
             "address_type": 0, "unsolicited_port_number": 0, "gateway_flag": 4}])";
    // The second entry's address type 7 fails the whole list, not only that entry.
    const std::string list_bad =
        R"([{"gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0], "gateway_name": null,
             "address_type": 1, "unsolicited_port_number": 1, "gateway_flag": 2},
            {"gateway_address": [10,0,0,8,0,0,0,0,0,0,0,0,0,0,0,0], "gateway_name": null,
             "address_type": 7, "unsolicited_port_number": 1, "gateway_flag": 2}])";
    // The reply for each case below, in the same order. These strings must outlive cases, which
    // keeps only their c_str pointers.
    const std::string s[] = {
        reply(k_net, R"({"dsk": "1<2"})"),
        reply(k_net, R"({"req_keys": 135, "req_csa": 0, "csa_pin": "ignored"})"),
        reply(k_net, R"({"req_keys": 391, "req_csa": 1, "csa_pin": "12-34"})"),
        reply(k_net, R"({"pin_required": 1, "dsk": "-23456-34567"})"),
        reply(k_net, R"({"local_dsk": "11111-22222"})"),
        reply(k_net, R"({"whitelist_list": ["d1", "d&2"]})"),
        reply(k_net, R"({"whitelist_list": []})"),
        reply(k_net, R"({"dsk": "d1", "granted_keys": 391, "name": "a b&<c>", "loc": "hall"})"),
        reply(k_net, ""),
        reply(k_node5, R"({"state": 1})"),
        reply(k_node5, R"({"commandqueue_list": [37, 38, 65535, 300]})"),
        reply(k_node5, R"({"commandqueue_list": []})"),
        reply(k_node5,
              R"({"endpoint_list": [{"id": 1, "generic_device_class": 16, "specific_device_class": 1,
                  "name": "Kitchen Light", "location": "1st <floor>", "zwave_plus_version": 2,
                  "zwave_plus_role_type": 5, "zwave_plus_node_type": 0, "zwave_plus_installer_icon_type": 1792,
                  "zwave_plus_user_icon_type": 65537, "aggregated_ep_cnt": 2, "aggregated_ep_list": [2, 3]},
                 {"id": 0, "generic_device_class": 16, "specific_device_class": 1, "name": "", "location": "",
                  "zwave_plus_version": 0, "zwave_plus_role_type": 0, "zwave_plus_node_type": 0,
                  "zwave_plus_installer_icon_type": 0, "zwave_plus_user_icon_type": 0, "aggregated_ep_cnt": 0,
                  "aggregated_ep_list": []}]})"),
        reply(k_ep261,
              R"({"interface_list": [{"id": 37, "name": "COMMAND_CLASS_SWITCH_BINARY", "version": 2,
                  "real_version": 2, "secure_access": 1, "unsecure_access": 1},
                 {"id": 32, "name": "a\"b", "version": 1, "real_version": 1, "secure_access": 0,
                  "unsecure_access": 1}]})"),
        reply(k_root, gateway_v6),
        reply(k_root, gateway_v4),
        reply(k_root, gateway_bad_type),
        reply(k_root, R"({"discovery_state": 258, "received_reports": 300, "total_reports": 4, "gateway_list": )" +
                          list_entries + "}"),
        reply(k_root, R"({"discovery_state": 0, "received_reports": 0, "total_reports": 0, "gateway_list": []})"),
        reply(k_root, R"({"discovery_state": 1, "received_reports": 1, "total_reports": 2, "gateway_list": )" +
                          list_bad + "}"),
    };
    // Traced values: req_keys 391 shows as 135 and discovery_state 258 as 2, the low eight bits.
    // csa_pin appears only when req_csa is 1. The user icon 65537 shows as 1. Endpoint descs 517
    // and 261 fit ((endpoint + 1) << 8) | node for node 5. Interface desc 2425093 is 0x250105:
    // interface 0x25 above endpoint desc 0x105. Root answers have no older form and no zwnet
    // wrapper.
    const answer_case cases[] = {
        {"pre-kit DSK: current form only", "zwnet_add_prekit_get_dsk", "", "NetworkNodePrekitDskGetResponse",
         s[0].c_str(), "<zwnet utime=\"1700000000\" id=\"AA-BB\"><prekit_dsk dsk=\"1&lt;2\" /></zwnet>"},
        {"requested keys without CSA", "zwnet_add_s2_get_req_keys", "", "NetworkNodeAddReqKeyGetResponse",
         s[1].c_str(),
         "<security req_key=\"135\" /><zwnet utime=\"1700000000\" id=\"AA-BB\"><security req_key=\"135\" /></zwnet>"},
        {"requested keys with the CSA PIN", "zwnet_add_s2_get_req_keys", "", "NetworkNodeAddReqKeyGetResponse",
         s[2].c_str(),
         "<security req_key=\"135\" csa_pin=\"12-34\" /><zwnet utime=\"1700000000\" id=\"AA-BB\">"
         "<security req_key=\"135\" csa_pin=\"12-34\" /></zwnet>"},
        {"DSK to confirm", "zwnet_add_s2_get_dsk", "", "NetworkNodeAddDskGetResponse", s[3].c_str(),
         "<security pin_required=\"1\" dsk=\"-23456-34567\" /><zwnet utime=\"1700000000\" id=\"AA-BB\">"
         "<security pin_required=\"1\" dsk=\"-23456-34567\" /></zwnet>"},
        {"local DSK", "zwnet_initiate_local_dsk_get", "", "NetworkInitiateLocalDskGetResponse", s[4].c_str(),
         "<security local_node_dsk=\"11111-22222\" /><zwnet utime=\"1700000000\" id=\"AA-BB\">"
         "<security local_node_dsk=\"11111-22222\" /></zwnet>"},
        {"whitelist", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse", s[5].c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_list  dsk_list=\"d1,d&amp;2,\" /></zwnet>"},
        {"empty whitelist", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse", s[6].c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_list  dsk_list=\"\" /></zwnet>"},
        {"whitelist device", "zwnet_whitelist_device_info", "dsk=d1", "NetworkWhitelistDeviceInfoResponse",
         s[7].c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_info dsk=\"d1\" granted_keys=\"391\""
         " name=\"a%20b%26&lt;c&gt;\" loc=\"hall\" /></zwnet>"},
        {"operation without answer record", "zwnet_reset", "", "NetworkResponse", s[8].c_str(), ""},
        {"command queue state, set and get alike", "zwnode_cmd_q", "cmd=2&noded=5&value=1",
         "NodeCommandQueueEnableResponse", s[9].c_str(),
         "<node desc=\"5\" deprecated=\"1\"><ena_cmd_q state=\"1\" /></node>"
         "<zwnode desc=\"5\"><cmd_q_ena state=\"1\" /></zwnode>"},
        {"command queue", "zwnode_cmd_q", "cmd=3&noded=5", "NodeCommandQueueGetResponse", s[10].c_str(),
         "<node desc=\"5\" deprecated=\"1\"><cmd_q list=\"37,38,65535,300,\" /></node>"
         "<zwnode desc=\"5\"><cmd_q list=\"37,38,65535,300,\" /></zwnode>"},
        {"empty command queue", "zwnode_cmd_q", "cmd=3&noded=5", "NodeCommandQueueGetResponse", s[11].c_str(),
         "<node desc=\"5\" deprecated=\"1\"><cmd_q list=\"\" /></node><zwnode desc=\"5\"><cmd_q list=\"\" /></zwnode>"},
        {"endpoints of node 5: endpoint 1 is 517", "zwnode_get_ep_list", "noded=5", "NodeEndpointListResponse",
         s[12].c_str(),
         "<node desc=\"5\" deprecated=\"1\">"
         "<ep desc=\"517\" id=\"1\" generic=\"16\" specific=\"1\" name=\"Kitchen%20Light\" loc=\"1st%20&lt;floor&gt;\""
         " zwplus_ver=\"2\" role_type=\"5\" node_type=\"0\" instr_icon=\"1792\" usr_icon=\"1\""
         " aggregated_ep_list=\"2,3,\" />"
         "<ep desc=\"261\" id=\"0\" generic=\"16\" specific=\"1\" name=\"\" loc=\"\" zwplus_ver=\"0\" role_type=\"0\""
         " node_type=\"0\" instr_icon=\"0\" usr_icon=\"0\" aggregated_ep_list=\"\" /></node>"
         "<zwnode desc=\"5\">"
         "<zwep desc=\"517\" id=\"1\" generic=\"16\" specific=\"1\" name=\"Kitchen%20Light\""
         " loc=\"1st%20&lt;floor&gt;\" zwplus_ver=\"2\" role_type=\"5\" node_type=\"0\" instr_icon=\"1792\""
         " usr_icon=\"1\" aggregated_ep_list=\"2,3,\" />"
         "<zwep desc=\"261\" id=\"0\" generic=\"16\" specific=\"1\" name=\"\" loc=\"\" zwplus_ver=\"0\""
         " role_type=\"0\" node_type=\"0\" instr_icon=\"0\" usr_icon=\"0\" aggregated_ep_list=\"\" /></zwnode>"},
        {"interfaces of endpoint 261: 0x25 is 0x250105", "zwep_get_if_list", "epd=261", "EndpointInterfaceListResponse",
         s[13].c_str(),
         "<ep desc=\"261\" deprecated=\"1\">"
         "<intf desc=\"2425093\" id=\"37\" name=\"COMMAND_CLASS_SWITCH_BINARY\" ver=\"2\" real_ver=\"2\" sec=\"1\""
         " unsec=\"1\" />"
         "<intf desc=\"2097413\" id=\"32\" name=\"a&quot;b\" ver=\"1\" real_ver=\"1\" sec=\"0\" unsec=\"1\" /></ep>"
         "<zwep desc=\"261\">"
         "<zwif desc=\"2425093\" id=\"37\" name=\"COMMAND_CLASS_SWITCH_BINARY\" ver=\"2\" real_ver=\"2\" sec=\"1\""
         " unsec=\"1\" />"
         "<zwif desc=\"2097413\" id=\"32\" name=\"a&quot;b\" ver=\"1\" real_ver=\"1\" sec=\"0\" unsec=\"1\" /></zwep>"},
        {"gateway in use, IPv6 with a name", "zw_gw_get", "", "RootGatewayGetResponse", s[14].c_str(),
         "<gw_status status=\"1\" name=\"gw%20one%26&lt;x&gt;\" addr=\"fd00::1\" unsol_rpt_port=\"4465\" />"},
        {"gateway in use, IPv4 without a name", "zw_gw_get", "", "RootGatewayGetResponse", s[15].c_str(),
         "<gw_status status=\"0\" name=\"\" addr=\"192.168.1.20\" unsol_rpt_port=\"4123\" />"},
        {"gateway of an unknown address type", "zw_gw_get", "", "RootGatewayGetResponse", s[16].c_str(), nullptr},
        {"gateway list", "zw_gw_list", "", "RootGatewayListResponse", s[17].c_str(),
         "<gw_discvr_status state=\"2\" report_recvd=\"300\" total_reports=\"4\" />"
         "<gw name=\"zip%20gw\" addr=\"10.0.0.7\"  unsol_rpt_port=\"41231\" flag=\"3\" />"
         "<gw name=\"\" addr=\"fd00::2\"  unsol_rpt_port=\"0\" flag=\"4\" />"},
        {"empty gateway list", "zw_gw_list", "discvr=1", "RootGatewayListResponse", s[18].c_str(),
         "<gw_discvr_status state=\"0\" report_recvd=\"0\" total_reports=\"0\" />"},
        {"one bad gateway fails the whole list", "zw_gw_list", "", "RootGatewayListResponse", s[19].c_str(),
         nullptr},
    };
    // The row count comes from the array's size.
    run_cases(ex, cases, sizeof cases / sizeof cases[0]);
}

// The gateway answers trace what they read at "error", as the web
// interface's logs have always shown it: the list its count, then per
// gateway the name's branch, the address and the encoded name.
TEST(LevelAnswers, GatewayAnswersTraceAtError)
{
    zws_test::exchange ex(zws_test::source_dir() + "/avi/zwave.avsc");
    ASSERT_TRUE(ex.ready());
    // The first entry's name is a string (branch 0) and the second's is null (branch 1), so their
    // traces differ.
    const std::string list = reply(
        k_root, R"({"discovery_state": 1, "received_reports": 2, "total_reports": 2, "gateway_list": [
            {"gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0], "gateway_name": {"string": "zip gw"},
             "address_type": 1, "unsolicited_port_number": 41231, "gateway_flag": 3},
            {"gateway_address": [253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2], "gateway_name": null,
             "address_type": 0, "unsolicited_port_number": 0, "gateway_flag": 4}]})");
    const std::string get = reply(
        k_root, R"({"gateway_name": null, "gateway_address": [192,168,1,20,0,0,0,0,0,0,0,0,0,0,0,0],
                    "address_type": 1, "unsolicited_port_number": 4123, "gateway_status": 0})");
    // traces holds every error line expected while answering, in order, compared as a whole.
    const struct {
        const char *command;
        const char *response_type;
        const std::string &reply;
        std::vector<std::string> traces;
    } cases[] = {
        {"zw_gw_list", "RootGatewayListResponse", list,
         {"gw_count: 2", "disc: 0", "got the branch: 0", "ip_addr_string = 10.0.0.7", "gw_name_encode_str = zip%20gw",
          "disc: 1", "ip_addr_string = fd00::2"}},
        {"zw_gw_get", "RootGatewayGetResponse", get, {"ip_addr_string = 192.168.1.20"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Parsing comes before the capture, so only lines logged while answering are compared.
        ASSERT_EQ(ex.parse(c.command, ""), 0);
        zws_test::log_capture log;
        int status = -1;
        // The status is written through the pointer and must be 0 even though lines are logged at
        // error.
        ex.answer(c.response_type, c.reply, &status);
        EXPECT_EQ(status, 0);
        // This is an exact match. The null-named gateway logs its branch and address but neither
        // "got the branch" nor an encoded name. The get answer logs only its address.
        EXPECT_EQ(log.errors(), c.traces);
    }
}

// The network information answers, on the records they were written
// against: the older form first, marked deprecated, then the current one.
// One process reads reply after reply: a long list, a short one, a reply of
// another type and the long list again each give their own answer alone
// (nothing of an earlier reply is left in a later one).
TEST(LevelAnswers, RepliesInTurnKeepNothingOfTheOnesBefore)
{
    zws_test::exchange ex(zws_test::source_dir() + "/avi/zwave.avsc");
    ASSERT_TRUE(ex.ready());
    std::string many = "[";
    std::string many_xml;
    // Builds 1000 quoted five-digit entries and the expected list text, where each entry is
    // followed by a comma.
    for (int i = 0; i < 1000; i++) { // about 6 KB of reply, more than is kept
        many += (i ? ", \"" : "\"") + std::to_string(10000 + i) + "\"";
        many_xml += std::to_string(10000 + i) + ",";
    }
    many += "]";
    // Three replies of two types, used in turn by one exchange.
    const std::string long_list = reply(k_net, R"({"whitelist_list": )" + many + "}");
    const std::string short_list = reply(k_net, R"({"whitelist_list": ["d1"]})");
    const std::string dsk = reply(k_net, R"({"local_dsk": "11111-22222"})");
    // The expected text for the long list, checked both times it is answered.
    const std::string long_xml =
        "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_list  dsk_list=\"" + many_xml + "\" /></zwnet>";
    // The long list comes first and last, around shorter replies and one of another type. Each
    // expected text covers that reply alone.
    const answer_case cases[] = {
        {"long list", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse", long_list.c_str(),
         long_xml.c_str()},
        {"short list", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse", short_list.c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_list  dsk_list=\"d1,\" /></zwnet>"},
        {"short list again", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse",
         short_list.c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><whitelist_list  dsk_list=\"d1,\" /></zwnet>"},
        {"another type", "zwnet_initiate_local_dsk_get", "", "NetworkInitiateLocalDskGetResponse", dsk.c_str(),
         "<security local_node_dsk=\"11111-22222\" /><zwnet utime=\"1700000000\" id=\"AA-BB\">"
         "<security local_node_dsk=\"11111-22222\" /></zwnet>"},
        {"long list again", "zwnet_whitelist_list_report", "", "NetworkWhitelistListReportResponse", long_list.c_str(),
         long_xml.c_str()},
    };
    run_cases(ex, cases, sizeof cases / sizeof cases[0]);
}

TEST(LevelAnswers, NetworkInformationAnswers)
{
    // Uses a schema fixture of its own rather than the protocol schema under avi.
    zws_test::exchange ex(zws_test::source_dir() + "/tests/messages/fixtures/network_info.avsc");
    ASSERT_TRUE(ex.ready());
    // Node 7 has no external version. Traced: product_id 65539 shows as pid 3. Protocol version
    // 1030 (0x0406) shows as 4.06. Application version 513 (0x0201) gives app_ver 2 and
    // app_sub_ver 1. FLiRS shows as sensor. wake_up_interval 4294967295 stays whole.
    const std::string node_without_ext =
        R"({"id": 7, "property": 131, "vendor_id": 134, "product_id": 65539, "product_type": 258, "category": 1,
            "alive": 3, "secure": 1, "zwave_library_type": 3, "zwave_protocol_version": 1030,
            "application_version": 513, "FLiRS": 0, "sleep_capable": 1, "wake_up_interval": 4294967295,
            "s2_keys_valid": 1, "s2_grant_key": 135, "s2_dsk": "12345-<6>",
            "external_version_info": {"is_external_supported": 0}})";
    // Node 1 has external version info. Hardware version 2 is shown, and each target becomes a
    // zwnode_fw numbered from 1 in array order. Protocol version 1793 (0x0701) gives 7.01.
    const std::string node_with_ext =
        R"({"id": 1, "property": 0, "vendor_id": 0, "product_id": 0, "product_type": 0, "category": 0,
            "alive": 5, "secure": 0, "zwave_library_type": 7, "zwave_protocol_version": 1793,
            "application_version": 0, "FLiRS": 1, "sleep_capable": 0, "wake_up_interval": 0,
            "s2_keys_valid": 0, "s2_grant_key": 0, "s2_dsk": "",
            "external_version_info": {"is_external_supported": 1, "hardware_version": 2,
              "target_version_info_array": [{"version": 1, "sub_version": 3}, {"version": 4, "sub_version": 5}]}})";
    // The reply for each case below, in order. Note that the network information reply carries its
    // own utime.
    const std::string s[] = {
        reply(k_net, R"({"utime": 1700000001, "home_id": 3237998081, "controller_node_id": 1, "controller_role": 20,
                         "controller_capability": 258, "controller_zwave_role": 3})"),
        reply(k_net, "{\"node_list\": [" + node_without_ext + ", " + node_with_ext + "]}"),
        reply(k_net, R"({"node_list": []})"),
        reply(k_net, R"({"node_endpoint_list": [{"id": 0, "node": {"id": 7}}, {"id": 2, "node": {"id": 9}}]})"),
        reply(k_net, R"({"current_operation": 0, "current_operation_status": -1, "current_operation_total_nodes": 300,
                         "current_operation_completed_nodes": 2, "previous_operation": 2})"),
    };
    // Attributes shared by the older node element and the current zwnode element. The s2_dsk text
    // is XML-escaped.
    const std::string node7 =
        " desc=\"7\" id=\"7\" property=\"131\" vid=\"134\" pid=\"3\" type=\"258\" category=\"1\" alive=\"3\" sec=\"1\""
        " sec_incl_failed=\"0\" lib_type=\"3\" proto_ver=\"4.06\" app_ver=\"2\" app_sub_ver=\"1\" sensor=\"0\""
        " sleep_cap=\"1\" wkup_intv=\"4294967295\" s2_keys_valid=\"1\" s2_grant_key=\"135\" s2_dsk=\"12345-&lt;6&gt;\" >";
    const std::string node1 =
        " desc=\"1\" id=\"1\" property=\"0\" vid=\"0\" pid=\"0\" type=\"0\" category=\"0\" alive=\"5\" sec=\"0\""
        " sec_incl_failed=\"0\" lib_type=\"7\" proto_ver=\"7.01\" app_ver=\"0\" app_sub_ver=\"0\" sensor=\"1\""
        " sleep_cap=\"0\" wkup_intv=\"0\" s2_keys_valid=\"0\" s2_grant_key=\"0\" s2_dsk=\"\" >"
        "<zwnode_ext_ver hw_ver=\"2\"><zwnode_fw target=\"1\" ver=\"1\" sub_ver=\"3\" />"
        "<zwnode_fw target=\"2\" ver=\"4\" sub_ver=\"5\" /></zwnode_ext_ver>";
    // The older node elements come first, bare and without deprecated, then the zwnet wrapper
    // holds the zwnode elements.
    const std::string nodes = "<node" + node7 + "</node><node" + node1 + "</node>"
                              "<zwnet utime=\"1700000000\" id=\"AA-BB\"><zwnode" + node7 + "</zwnode><zwnode" +
                              node1 + "</zwnode></zwnet>";
    // home_id prints as eight upper-case hex digits, and controller_capability 258 as 2. Node
    // endpoint descs 263 and 777 fit ((endpoint + 1) << 8) | node for node 7 endpoint 0 and node 9
    // endpoint 2. An empty node list still writes an empty zwnet, and operation status -1 stays
    // signed.
    const answer_case cases[] = {
        {"network information", "zwnet_get_desc", "", "NetworkInfoGetResponse", s[0].c_str(),
         "<net utime=\"1700000001\" home=\"C0FFEE01\" local=\"1\" role=\"20\" capability=\"2\" zw_role=\"3\""
         " deprecated=\"1\" />"
         "<zwnet utime=\"1700000001\" home=\"C0FFEE01\" local=\"1\" role=\"20\" capability=\"2\" zw_role=\"3\" />"},
        {"node list", "zwnet_get_node_list", "", "NetworkNodeListGetResponse", s[1].c_str(), nodes.c_str()},
        {"empty node list", "get_node_list", "", "NetworkNodeListGetResponse", s[2].c_str(),
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"></zwnet>"},
        {"node endpoints: endpoint 0 of node 7 is 263", "zwnet_get_node_ep_list", "",
         "NetworkNodeEndpointListGetResponse", s[3].c_str(),
         "<node_ep desc=\"263\" node_id=\"7\" ep_id=\"0\" /><node_ep desc=\"777\" node_id=\"9\" ep_id=\"2\" />"
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><zwnode_zwep desc=\"263\" node_id=\"7\" ep_id=\"0\" />"
         "<zwnode_zwep desc=\"777\" node_id=\"9\" ep_id=\"2\" /></zwnet>"},
        {"operation state after a failed inclusion", "get_curr_op", "", "NetworkOperationStateGetResponse",
         s[4].c_str(),
         "<curr_op op=\"0\" op_sts=\"-1\" op_total_nodes=\"300\" op_cmplt_nodes=\"2\" prev_op=\"2\" deprecated=\"1\" />"
         "<zwnet utime=\"1700000000\" id=\"AA-BB\"><operation op=\"0\" op_sts=\"-1\" op_total_nodes=\"300\""
         " op_cmplt_nodes=\"2\" prev_op=\"2\" /></zwnet>"},
    };
    run_cases(ex, cases, sizeof cases / sizeof cases[0]);
}

// The gateway set builds its request by hand: the address by its text, the
// port within 16 bits and the key, when one is given, as a key or not at all.
TEST(LevelAnswers, GatewaySetRequests)
{
    // The gateway set requests use the protocol schema.
    zws_test::exchange ex(zws_test::source_dir() + "/avi/zwave.avsc");
    ASSERT_TRUE(ex.ready());
    // 64 hex characters is the longest key accepted. The same key with two more characters is
    // refused below.
    const std::string key64(64, 'a');
    // When sent is false, framing must fail and the other fields are not checked. Refused: port
    // 70000 or -1, no port, the port before the name, a host name, a stray %, and keys that are
    // empty, of odd length, too long or not hex. Extra parameters are ignored. The percent-encoded
    // "fd00::1" gives address type 0.
    const struct {
        std::string body;
        bool sent;
        int address_type;
        uint8_t address[16];
        int port;
        const char *key; // null: the null branch
    } cases[] = {
        {"zip_gw_name=fd00%3A%3A1&unsol_rpt_port=4123", true, 0, {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         4123, nullptr},
        {"zip_gw_name=192.168.1.20&unsol_rpt_port=41231&key=0a1B", true, 1, {192, 168, 1, 20}, 41231, "0a1B"},
        {"zip_gw_name=192.168.1.20&unsol_rpt_port=65535&key=" + key64, true, 1, {192, 168, 1, 20}, 65535,
         key64.c_str()},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=0&other=1", true, 1, {10, 0, 0, 1}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=1&key=ab&x=y", true, 1, {10, 0, 0, 1}, 1, "ab"},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=70000", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=-1", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1", false, 0, {}, 0, nullptr},
        {"unsol_rpt_port=4123&zip_gw_name=10.0.0.1", false, 0, {}, 0, nullptr},
        {"zip_gw_name=gateway.local&unsol_rpt_port=4123", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1%&unsol_rpt_port=4123", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=4123&key=", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=4123&key=abc", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=4123&key=" + key64 + "ab", false, 0, {}, 0, nullptr},
        {"zip_gw_name=10.0.0.1&unsol_rpt_port=4123&key=zz", false, 0, {}, 0, nullptr},
    };
    // Refused requests log errors, and the capture keeps them quiet.
    zws_test::log_capture quiet;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The body parses and names root_gateway_set even when the request cannot be framed. The
        // refusal shows only in frame().
        ASSERT_EQ(ex.parse("zw_gw_set", c.body), 0);
        EXPECT_STREQ(ex.message_name(), "root_gateway_set");
        const zws_test::exchange::request r = ex.frame();
        if (!c.sent) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        std::string hex;
        // The expected fixed field is all 16 bytes as two lower-case hex digits each. The IPv4
        // rows are zero-padded by aggregate initialisation.
        for (uint8_t byte : c.address) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            hex += two;
        }
        EXPECT_EQ(r.fixed_hex, hex);
        // A given key goes into the string branch of the union, and no key gives null.
        const std::string key = c.key ? "{\"string\": \"" + std::string(c.key) + "\"}" : "null";
        // Only the text from address_type onward is compared, since the address was checked
        // through fixed_hex.
        const size_t rest = r.parameter.find(", \"address_type\"");
        ASSERT_NE(rest, std::string::npos) << r.parameter;
        EXPECT_EQ(r.parameter.substr(rest), ", \"address_type\": " + std::to_string(c.address_type) +
                                                ", \"unsolicited_port_number\": " + std::to_string(c.port) +
                                                ", \"preshared_key\": " + key + "}");
    }
}

// An address field of another size (a peer with another protocol file)
// fails the whole gateway list.
TEST(LevelAnswers, GatewayListRefusesAnAddressOfAnotherSize)
{
    // The same list record, except that the address is a fixed of 18 bytes instead of 16.
    zws_test::avro_schema_file schema(R"({"type": "record", "name": "GatewayListReport", "fields": [
        {"name": "discovery_state", "type": "int"}, {"name": "received_reports", "type": "int"},
        {"name": "total_reports", "type": "int"},
        {"name": "gateway_list", "type": {"type": "array", "items": {"type": "record", "name": "GatewayListEntry",
          "fields": [{"name": "gateway_address", "type": {"type": "fixed", "name": "Wide", "size": 18}},
                     {"name": "gateway_name", "type": ["string", "null"]}, {"name": "address_type", "type": "int"},
                     {"name": "unsolicited_port_number", "type": "int"}, {"name": "gateway_flag", "type": "int"}]}}}]})",
                                      true);
    zws_test::avro_record record(schema.schema());
    zws_test::fill(record.get(), R"({"discovery_state": 0, "received_reports": 0, "total_reports": 0,
        "gateway_list": [{"gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0], "gateway_name": null,
                          "address_type": 1, "unsolicited_port_number": 1, "gateway_flag": 2}]})");
    zws_test::text_buffer out;
    // Text already in the buffer must survive the failure untouched.
    zwu_string_buffer_append_string(out.b, "<kept/>");
    zws_test::log_capture quiet;
    // The list fails with 22 although its only entry is otherwise valid.
    EXPECT_EQ(zws_avi_root_gateway_list_result(2, record.get(), out.b), 22);
    EXPECT_EQ(out.text(), "<kept/>");
}

// The gateway in use, read from a peer whose record lacks a part or holds
// an address of another kind: the answer fails, with the line that names
// what was wrong.
TEST(LevelAnswers, GatewayInUseNamesWhatItLacks)
{
    // Parts from which each case builds a GatewayReport schema and its record, with the name union
    // always first. k_numbers and k_values hold all three integer fields.
    constexpr char k_name[] = R"({"name": "gateway_name", "type": ["string", "null"]})";
    constexpr char k_address[] =
        R"({"name": "gateway_address", "type": {"type": "fixed", "name": "IpAddress", "size": 16}})";
    constexpr char k_numbers[] = R"({"name": "address_type", "type": "int"},
        {"name": "unsolicited_port_number", "type": "int"}, {"name": "gateway_status", "type": "int"})";
    constexpr char k_values[] = R"("address_type": 1, "unsolicited_port_number": 4123, "gateway_status": 0)";
    const std::string address16 = R"("gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0])";
    // fields and values follow the name in schema and record. line must be among the logged
    // errors. A missing or text address gives "gateway_address Failed", 18 bytes give
    // "gateway_address Invalid size", and any missing integer gives "gateway values Failed".
    const struct {
        const char *what;
        std::string fields; // after the name
        std::string values; // after the name
        const char *line;
    } cases[] = {
        {"no address", k_numbers, k_values, "gateway_address Failed"},
        {"an address as text", std::string(R"({"name": "gateway_address", "type": "string"}, )") + k_numbers,
         std::string(R"("gateway_address": "10.0.0.7", )") + k_values, "gateway_address Failed"},
        {"an address of 18 bytes",
         std::string(R"({"name": "gateway_address", "type": {"type": "fixed", "name": "Wide", "size": 18}}, )") +
             k_numbers,
         std::string(R"("gateway_address": [10,0,0,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0], )") + k_values,
         "gateway_address Invalid size"},
        {"no address type",
         std::string(k_address) +
             R"(, {"name": "unsolicited_port_number", "type": "int"}, {"name": "gateway_status", "type": "int"})",
         address16 + R"(, "unsolicited_port_number": 4123, "gateway_status": 0)", "gateway values Failed"},
        {"no port",
         std::string(k_address) + R"(, {"name": "address_type", "type": "int"}, {"name": "gateway_status", "type": "int"})",
         address16 + R"(, "address_type": 1, "gateway_status": 0)", "gateway values Failed"},
        {"no status",
         std::string(k_address) +
             R"(, {"name": "address_type", "type": "int"}, {"name": "unsolicited_port_number", "type": "int"})",
         address16 + R"(, "address_type": 1, "unsolicited_port_number": 4123)", "gateway values Failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new schema and record for each case, since each case changes the fields.
        zws_test::avro_schema_file schema(std::string(R"({"type": "record", "name": "GatewayReport", "fields": [)") +
                                              k_name + ", " + c.fields + "]}",
                                          true);
        zws_test::avro_record record(schema.schema());
        zws_test::fill(record.get(), std::string(R"({"gateway_name": null, )") + c.values + "}");
        zws_test::text_buffer out;
        zws_test::log_capture log;
        // The answer fails with 22 and writes nothing.
        EXPECT_EQ(zws_avi_root_gateway_get_result(2, record.get(), out.b), 22);
        EXPECT_EQ(out.text(), "");
        const std::vector<std::string> errors = log.errors();
        // Matched whole, not by prefix, among all the errors logged.
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.line), errors.end()) << testing::PrintToString(errors);
    }
}

} // namespace
