// The firmware commands: form pairs in (every pair optional, numbers strict,
// the file name decoded and never cut short), and the information and
// update-state replies read back into the answer, the same element in both
// forms.
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Its own empty type gives this suite its own static exchange, built once from the project's
// protocol file in SetUpTestSuite and shared by every test below.
class Firmware : public zws_test::shared_exchange<Firmware> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x7A of endpoint 0 (byte 1) of node 5.
#define IFD_FW "31982853"

// Sub-commands 1 and 2 select the information request and 3 and 4 the update-state request, the
// even one passive; both command paths lead to the same messages.
TEST_F(Firmware, UpdateRequestPairs)
{
#define UPD "interface_firmware_update_request_get"
// The expected `parameter` text must match the library's one-line JSON exactly, key order and
// spacing included. Numbers are stringized, so -1 reads "-1"; `name` must itself be a string
// literal.
#define FIELDS(vid, tgt, id, hw, name)                                                                                \
    "{\"manufacturer_id\": " #vid ", \"firmware_target\": " #tgt ", \"firmware_id\": " #id                            \
    ", \"hardware_version\": " #hw ", \"firmware_file_name\": \"" name "\"}"
// Literal concatenation appends `pairs` after the update sub-command and the interface descriptor,
// so `pairs` must be a literal too.
#define BODY(pairs) "cmd=3&ifd=" IFD_FW pairs
    // The last field is the expected `passive` flag; expect_parameters also requires node id 5 in
    // each decoded `command`.
    const zws_test::pairs_case cases[] = {
        {"zwif_fw", "cmd=1&ifd=" IFD_FW, "interface_firmware_info_get", k_none, false},
        {"firmware", "cmd=2&ifd=" IFD_FW, "interface_firmware_info_get", k_none, true},
        // No pairs: -1 for the ids and the hardware version, an empty name.
        {"zwif_fw", BODY(""), UPD, FIELDS(-1, -1, -1, -1, ""), false},
        {"zwif_fw", "cmd=4&ifd=" IFD_FW, UPD, FIELDS(-1, -1, -1, -1, ""), true},
        {"zwif_fw", BODY("&vid=65535&fw_target=0&fw_id=1&file_name=fw%20v2.otz&hw_ver=3"), UPD,
         FIELDS(65535, 0, 1, 3, "fw v2.otz"), false},
        {"firmware", BODY("&vid=0&fw_id=258&file_name=a.hex"), UPD, FIELDS(0, -1, 258, -1, "a.hex"), false},
        // The daemon judges ranges and path components; the name arrives as
        // it was asked for.
        {"zwif_fw", BODY("&vid=65536&file_name=..%2Fx"), UPD, FIELDS(65536, -1, -1, -1, "../x"), false},
        // Numbers are strict; an empty name, or one that decodes to a NUL
        // (and would name another file), is refused.
        {"zwif_fw", BODY("&vid=12ab"), UPD, k_refused, false},
        {"zwif_fw", BODY("&vid=-1"), UPD, k_refused, false},
        {"zwif_fw", BODY("&vid=1&fw_target=x"), UPD, k_refused, false},
        {"zwif_fw", BODY("&vid=1&fw_target=1&fw_id=1&file_name=a.hex&hw_ver=1.5"), UPD, k_refused, false},
        {"zwif_fw", BODY("&file_name="), UPD, k_refused, false},
        {"zwif_fw", BODY("&file_name=a.hex%00.txt"), UPD, k_refused, false},
        {"zwif_fw", BODY("&file_name=a%0"), UPD, k_refused, false},
        {"zwif_fw", BODY("&file_name=a%zz"), UPD, k_refused, false},
        {"zwif_fw", BODY("&vid=1&fw_target=2&fw_id=3&file_name=&hw_ver=4"), UPD, k_refused, false},
        // A name out of its place is no name: ignored as any pair after the
        // walk, whatever it holds.
        {"zwif_fw", BODY("&hw_ver=1&file_name="), UPD, FIELDS(-1, -1, -1, 1, ""), false},
        {"zwif_fw", BODY("&fw_id=2&vid=1&file_name=a%00"), UPD, FIELDS(-1, -1, 2, -1, ""), false},
    };
#undef UPD
#undef FIELDS
#undef BODY
    // A row that fails to parse stops the test at that row, and SCOPED_TRACE shows its command and
    // body.
    zws_test::expect_parameters(*ex, cases);
}

// An empty name parses but is refused when the frame is built. A sub-command outside 1 to 4 is
// refused earlier, at parsing.
TEST_F(Firmware, EmptyNameAndUnknownSubCommandFailWithTheFamilysText)
{
    // The named capture keeps the log lines so has() can search them.
    zws_test::log_capture log;
    EXPECT_EQ(ex->parse("zwif_fw", "cmd=3&ifd=" IFD_FW "&file_name="), 0);
    // The refusal happens in frame(), not in parse(), which returned 0 above.
    EXPECT_NE(ex->frame().status, 0);
    EXPECT_TRUE(log.has("[debug] Firmware file name is empty\n"));
    EXPECT_STREQ(ex->error_text(), "tServFirmware");
    // No message matches sub-command 5, so parse() itself returns nonzero.
    EXPECT_NE(ex->parse("zwif_fw", "cmd=5&ifd=" IFD_FW), 0);
}

// Each reply is written from JSON by the schema and read back. The expected answer holds the same
// inner element twice, as checked by `both`.
TEST_F(Firmware, RepliesInBothForms)
{
    // The command record of every reply: interface 122 of endpoint 0 of node 5, not passive.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 122},
                       "passive": false})";
    // Wraps a parameter's JSON into the response record beside the shared command.
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    // The same inner text appears first under the deprecated `intf` element, then under `zwif`,
    // both described by IFD_FW.
    auto both = [](const std::string &inner) {
        return "<intf desc=\"" IFD_FW "\" deprecated=\"1\">" + inner + "</intf><zwif desc=\"" IFD_FW "\">" + inner +
               "</zwif>";
    };
    // `dir` is spliced raw into a JSON string, so an "&" in it reaches the reader unescaped. `ids`
    // is the inside of the further-id list.
    auto info = [&](const std::string &dir, const std::string &ids) {
        return reply(R"({"utime": 42, "manufacturer_id": 65535, "firmware_0_id": 258, "firmware_0_checksum": 4660,
                         "is_firmware_upgradable": 255, "max_fragment_size": 40, "is_fixed_frgament_size": 0,
                         "hardware_version_valid": 1, "hardware_version": 3, "firmware_directory_location": ")" +
                     dir + R"(", "firmware_n_id_list": [)" + ids + "]}");
    };
    // The attribute order differs from the JSON key order, for example upgrade_flg after
    // fixed_frag_sz. The text stops inside app_data_dir so each case adds the directory and the
    // children.
    const std::string info_head = "<fw_info utime=\"42\" vid=\"65535\" zw_fw_id=\"258\" chksum=\"4660\""
                                  " max_frag_sz=\"40\" fixed_frag_sz=\"0\" upgrade_flg=\"255\" hw_ver_valid=\"1\""
                                  " hw_ver=\"3\" app_data_dir=\"";
    // One entry of the update list; only the ids and the restart status vary between cases.
    auto item = [](int vid, int tgt, int id, int restart) {
        return "{\"manufacturer_id\": " + std::to_string(vid) + ", \"firmware_target\": " + std::to_string(tgt) +
               ", \"firmware_id\": " + std::to_string(id) +
               R"(, "update_request_time": 100, "update_request_status_utime": 101, "update_request_status": 255,
                  "update_completion_status_utime": 160, "update_completion_status": 255, "wait_time": 5,
                  "wait_time_is_valid": 1, "target_restart_status_utime": 166, "target_restart_status": )" +
               std::to_string(restart) + "}";
    };
    // The element each `item` should become, with attributes in this fixed order.
    auto row = [](int vid, int tgt, int id, int restart) {
        return "<fw_update vid=\"" + std::to_string(vid) + "\" fw_tgt=\"" + std::to_string(tgt) + "\" fw_id=\"" +
               std::to_string(id) +
               "\" req_time=\"100\" req_status_utime=\"101\" req_status=\"255\" cmplt_status_utime=\"160\""
               " cmplt_status=\"255\" wait_time=\"5\" wait_time_valid=\"1\" restart_status_utime=\"166\""
               " restart_status=\"" +
               std::to_string(restart) + "\" />";
    };
    // An empty update list still answers with one element whose attributes are all zero.
    const std::string none = "<fw_update vid=\"0\" fw_tgt=\"0\" fw_id=\"0\" req_time=\"0\" req_status_utime=\"0\""
                             " req_status=\"0\" cmplt_status_utime=\"0\" cmplt_status=\"0\" wait_time=\"0\""
                             " wait_time_valid=\"0\" restart_status_utime=\"0\" restart_status=\"0\" />";
    const std::string updates = "{\"update_status_list\": [";
    // "/var/k&d" comes out as "/var/k&amp;d". Targets are numbered by list position from 1, so the
    // ids "7, 9" become target 1 id 7 and target 2 id 9.
    const std::string two_targets = info_head + "/var/k&amp;d\"><fw_id target=\"1\" id=\"7\" />"
                                                "<fw_id target=\"2\" id=\"9\" /></fw_info>";
    // With an empty list, fw_info has no fw_id child but keeps its closing tag.
    const std::string no_targets = info_head + "/var/\"></fw_info>";
    const std::string two_rows = row(1, 0, 2, 0) + row(65535, 255, 65535, 1);
    const std::string body = "cmd=3&ifd=" IFD_FW;
    // These are named strings so that the c_str() pointers stored in `cases` stay valid through
    // the loop. item(65536, 256, 65537, 0) becomes row(0, 0, 1, 0): the vendor and firmware ids
    // are cut to 16 bits and the target to 8 bits. The further id 70000 in fw_info is not cut.
    const std::string xml_two_targets = both(two_targets), xml_no_targets = both(no_targets),
                      xml_wide_id = both(info_head + "/v\"><fw_id target=\"1\" id=\"70000\" /></fw_info>"),
                      xml_none = both(none), xml_two_rows = both(two_rows),
                      xml_wrapped = both(row(0, 0, 1, 0));
    // `type` names the union branch the reply is written as.
    const zws_test::answer_case cases[] = {
        {"two further targets, the directory escaped", "zwif_fw", "cmd=1&ifd=" IFD_FW,
         "InterfaceFirmwareInfoGetResponse", info("/var/k&d", "7, 9"), xml_two_targets.c_str()},
        {"no further target", "firmware", "cmd=1&ifd=" IFD_FW, "InterfaceFirmwareInfoGetResponse", info("/var/", ""),
         xml_no_targets.c_str()},
        {"a further id beyond 16 bits is written whole", "zwif_fw", "cmd=1&ifd=" IFD_FW,
         "InterfaceFirmwareInfoGetResponse", info("/v", "70000"), xml_wide_id.c_str()},
        {"no update yet: one all-zero element", "zwif_fw", body.c_str(), "InterfaceFirmwareUpdateRequestGetResponse",
         reply(updates + "]}"), xml_none.c_str()},
        {"two updates in list order", "zwif_fw", body.c_str(), "InterfaceFirmwareUpdateRequestGetResponse",
         reply(updates + item(1, 0, 2, 0) + ", " + item(65535, 255, 65535, 1) + "]}"), xml_two_rows.c_str()},
        {"ids are written in their widths", "zwif_fw", body.c_str(), "InterfaceFirmwareUpdateRequestGetResponse",
         reply(updates + item(65536, 256, 65537, 0) + "]}"), xml_wrapped.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With a non-null `xml`, this requires status 0, exactly that text, and a well-formed
        // document. The request is parsed again before each reply.
        ASSERT_NO_FATAL_FAILURE(zws_test::expect_answer(*ex, c.command, c.body, c.type, c.reply, c.xml));
    }
}

} // namespace
