// The interface commands of central scenes and configuration parameters:
// form pairs in, the frame trellan sends as the protocol decodes it (a
// parameter's value as its bytes, most significant first), and replies
// written by the protocol read back into both forms of the answer (the
// bytes as one signed number; the scenes with their key attributes).
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

// Each test reaches the exchange under test through ex, which the shared_exchange base provides.
class Config : public zws_test::shared_exchange<Config> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x5B / 0x70 of endpoint 0 (byte 1) of node 5.
#define IFD_CSC "5964037"
// Both descriptors go out as the ifd field of the requests and come back as the desc attribute of
// every answer element.
#define IFD_CONFIG "7340293"

// Sub-commands 2 and 4 are the active reads and 3 and 5 their passive forms, which the last field
// marks true; the short name and the long one reach the same message, and no case carries
// parameters.
TEST_F(Config, CentralScenePairs)
{
    const zws_test::pairs_case cases[] = {
        {"zwif_centr_scene", "cmd=2&ifd=" IFD_CSC, "interface_central_scene_get", k_none, false},
        {"centr_scene", "cmd=3&ifd=" IFD_CSC, "interface_central_scene_get", k_none, true},
        {"zwif_centr_scene", "cmd=4&ifd=" IFD_CSC, "interface_central_scene_supported_get", k_none, false},
        {"centr_scene", "cmd=5&ifd=" IFD_CSC, "interface_central_scene_supported_get", k_none, true},
    };
    // Runs every pair case against the exchange the fixture gives this test.
    zws_test::expect_parameters(*ex, cases);
}

TEST_F(Config, ConfigurationPairs)
{
#define GET "interface_configuration_get"
#define SET "interface_configuration_set"
// The order of fields in the query matters: the cases below refuse param_num after use_def,
// param_size before param_val, and a set with no use_def at all.
#define SET_BODY(body) "cmd=4&ifd=" IFD_CONFIG body
// Expected set parameters for a value of parameter 3 with default 0: size is the byte count and
// configvalue_array the bytes.
#define VALUE(size, bytes) "{\"parameternumber\": 3, \"default\": 0, \"size\": " #size ", \"configvalue_array\": " bytes "}"
    // Worked sizes: with size 0, -200 is 65336 in 16 bits, 0xFF38, so [255, 56]; -129 is 0xFF7F,
    // [255, 127]; 127 fits one byte; 70000 is 0x011170 and, 3 bytes being refused, takes 4 as [0,
    // 1, 17, 112]. With size 1, 200 is sent as is and -128 as 128, while 300 or -129 are refused.
    // use_def 1 or 2 drops any value and size given. A value beyond 32 bits, a size of 3 or -1, or
    // a value with no size is refused.
    const zws_test::pairs_case cases[] = {
        {"zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3", GET, R"({"parameternumber": 3})", false},
        {"config", "cmd=3&ifd=" IFD_CONFIG "&param_num=3", GET, R"({"parameternumber": 3})", true},
        {"zwif_config", "cmd=2&ifd=" IFD_CONFIG, GET, k_refused, false},
        // Numbers are parsed whole: text after the digits is refused, not
        // read as the number before it; ranges are kestrund's to check.
        {"zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3x", GET, k_refused, false},
        {"zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=", GET, k_refused, false},
        {"zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=300", GET, R"({"parameternumber": 300})", false},
        // The device's default: no size, no value.
        {"zwif_config", SET_BODY("&param_num=3&use_def=1"), SET,
         R"({"parameternumber": 3, "default": 1, "size": 0, "configvalue_array": []})", false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=1&param_val=5&param_size=1"), SET,
         R"({"parameternumber": 3, "default": 1, "size": 0, "configvalue_array": []})", false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=2"), SET,
         R"({"parameternumber": 3, "default": 2, "size": 0, "configvalue_array": []})", false},
        // Size 0: the smallest that holds the value.
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=-200&param_size=0"), SET, VALUE(2, "[255, 56]"),
         false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=127&param_size=0"), SET, VALUE(1, "[127]"), false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=-129&param_size=0"), SET, VALUE(2, "[255, 127]"),
         false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=70000&param_size=0"), SET,
         VALUE(4, "[0, 1, 17, 112]"), false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=1000&param_size=2"), SET, VALUE(2, "[3, 232]"),
         false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=-1&param_size=4"), SET,
         VALUE(4, "[255, 255, 255, 255]"), false},
        // A byte read either way: -128 to 255.
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=200&param_size=1"), SET, VALUE(1, "[200]"), false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=-128&param_size=1"), SET, VALUE(1, "[128]"),
         false},
        // Never cut to fit: another value would reach the device.
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=300&param_size=1"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=-129&param_size=1"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=70000&param_size=2"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=5&param_size=3"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=5&param_size=-1"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=5"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_size=1&param_val=5"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=5x&param_size=1"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3&use_def=0&param_val=99999999999&param_size=4"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&use_def=0&param_num=3&param_val=5&param_size=1"), SET, k_refused, false},
        {"zwif_config", SET_BODY("&param_num=3"), SET, k_refused, false},
    };
#undef GET
#undef SET
#undef SET_BODY
#undef VALUE
    zws_test::expect_parameters(*ex, cases);
}

// Sub-command 1 is answered without kestrund; the set has no passive read.
TEST_F(Config, SetupVariantsAndErrorTexts)
{
    zws_test::log_capture quiet;
    // One long and one short command name: sub-command 1 is accepted for each, with no message to
    // send but the interface class's error text already set.
    for (const auto &[command, ifd, error_text] :
         {std::tuple{"zwif_centr_scene", IFD_CSC, "tServCentrScene"}, {"config", IFD_CONFIG, "tServConfig"}}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(ex->parse(command, std::string("cmd=1&ifd=") + ifd), 0);
        EXPECT_STREQ(ex->message_name(), nullptr);
        EXPECT_STREQ(ex->error_text(), error_text);
    }
    // Sub-command 5 on configuration would be the passive form of the set, which does not exist,
    // so the parse fails.
    EXPECT_NE(ex->parse("zwif_config", "cmd=5&ifd=" IFD_CONFIG "&param_num=3&use_def=1"), 0);
}

TEST_F(Config, RepliesToBothFormsOfTheAnswer)
{
    // The reply names interface 98, yet every expected desc is the request's ifd, so the
    // descriptor written comes from the request, not the reply.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 98},
                       "passive": false})";
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    auto params = [&](const std::string &entries) {
        return reply("{\"configuration_param_value_list\": [" + entries + "]}");
    };
    // One stored parameter with utime 21; its bytes are given raw so that sizes and byte counts
    // that disagree can be sent.
    auto param = [](int number, int size, const char *bytes) {
        return "{\"utime\": 21, \"parameternumber\": " + std::to_string(number) + ", \"size\": " +
               std::to_string(size) + ", \"configvalue_array\": " + bytes + "}";
    };
    // scene_count is fixed at 3 whatever the list holds, so the empty-list case still writes 3.
    auto scenes = [&](const std::string &list) {
        return reply(R"({"utime": 31, "scene_count": 3, "same_key_attribute": 0, "scene_ka_list": [)" + list + "]}");
    };
    // Every answer is written twice: a deprecated intf element and a zwif element, the
    // configuration's intf naming the time update where zwif names it utime. Traced values:
    // key_attribute 259 and parameter number 259 are both written as 3; [255, 56] in 2 bytes reads
    // as -200, [128] in 1 byte as -128, [128, 0, 0, 0] as -2147483648 and [3, 232] as 1000. Scene
    // lists end each number with a comma, and an empty list gives an empty text. A 3-byte value,
    // fewer bytes than the size, or a reply of another type has no expected text.
    const zws_test::answer_case cases[] = {
        {"central scene", "zwif_centr_scene", "cmd=2&ifd=" IFD_CSC, "InterfaceCentralSceneGetResponse",
         reply(R"({"utime": 42, "sequence_number": 17, "key_attribute": 259, "scene_number": 3})"),
         "<intf desc=\"5964037\" deprecated=\"1\"><centr_scene utime=\"42\" sequence_number=\"17\" key_attribute=\"3\""
         " scene_number=\"3\" /></intf>"
         "<zwif desc=\"5964037\"><centr_scene utime=\"42\" sequence_number=\"17\" key_attribute=\"3\""
         " scene_number=\"3\" /></zwif>"},
        {"supported scenes, each with its key attributes", "centr_scene", "cmd=4&ifd=" IFD_CSC,
         "InterfaceCentralSceneSupportedGetResponse",
         scenes(R"({"scene_number": 1, "supported_key_attributes": [0, 1, 2]},
                   {"scene_number": 2, "supported_key_attributes": []},
                   {"scene_number": 3, "supported_key_attributes": [0, 3, 4]})"),
         "<intf desc=\"5964037\" deprecated=\"1\"><centr_scene_sup utime=\"31\" scene_count=\"3\""
         " same_key_attribute=\"0\"><key_attribute_sup scene_number=\"1\" list=\"0,1,2,\" />"
         "<key_attribute_sup scene_number=\"2\" list=\"\" /><key_attribute_sup scene_number=\"3\" list=\"0,3,4,\" />"
         "</centr_scene_sup></intf>"
         "<zwif desc=\"5964037\"><centr_scene_sup utime=\"31\" scene_count=\"3\" same_key_attribute=\"0\">"
         "<key_attribute_sup scene_number=\"1\" list=\"0,1,2,\" /><key_attribute_sup scene_number=\"2\" list=\"\" />"
         "<key_attribute_sup scene_number=\"3\" list=\"0,3,4,\" /></centr_scene_sup></zwif>"},
        {"no scenes listed", "centr_scene", "cmd=4&ifd=" IFD_CSC, "InterfaceCentralSceneSupportedGetResponse",
         scenes(""),
         "<intf desc=\"5964037\" deprecated=\"1\"><centr_scene_sup utime=\"31\" scene_count=\"3\""
         " same_key_attribute=\"0\"></centr_scene_sup></intf>"
         "<zwif desc=\"5964037\"><centr_scene_sup utime=\"31\" scene_count=\"3\" same_key_attribute=\"0\">"
         "</centr_scene_sup></zwif>"},
        {"two parameters, each with its own value", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceConfigurationGetResponse", params(param(3, 2, "[255, 56]") + ", " + param(259, 1, "[128]")),
         "<intf desc=\"7340293\" deprecated=\"1\"><config update=\"21\" num=\"3\" val=\"-200\" />"
         "<config update=\"21\" num=\"3\" val=\"-128\" /></intf>"
         "<zwif desc=\"7340293\"><config utime=\"21\" num=\"3\" val=\"-200\" />"
         "<config utime=\"21\" num=\"3\" val=\"-128\" /></zwif>"},
        {"values of 1, 2 and 4 bytes", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceConfigurationGetResponse",
         params(param(1, 1, "[127]") + ", " + param(2, 2, "[3, 232]") + ", " + param(4, 4, "[128, 0, 0, 0]") + ", " +
                param(5, 4, "[0, 1, 17, 112]")),
         "<intf desc=\"7340293\" deprecated=\"1\"><config update=\"21\" num=\"1\" val=\"127\" />"
         "<config update=\"21\" num=\"2\" val=\"1000\" /><config update=\"21\" num=\"4\" val=\"-2147483648\" />"
         "<config update=\"21\" num=\"5\" val=\"70000\" /></intf>"
         "<zwif desc=\"7340293\"><config utime=\"21\" num=\"1\" val=\"127\" />"
         "<config utime=\"21\" num=\"2\" val=\"1000\" /><config utime=\"21\" num=\"4\" val=\"-2147483648\" />"
         "<config utime=\"21\" num=\"5\" val=\"70000\" /></zwif>"},
        {"no parameter stored", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceConfigurationGetResponse", params(""),
         "<intf desc=\"7340293\" deprecated=\"1\"></intf><zwif desc=\"7340293\"></zwif>"},
        {"a value of 3 bytes", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceConfigurationGetResponse", params(param(3, 3, "[1, 2, 3]")), nullptr},
        {"fewer bytes than the size", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceConfigurationGetResponse", params(param(3, 4, "[1, 2]")), nullptr},
        {"a supported reply read as a configuration", "zwif_config", "cmd=2&ifd=" IFD_CONFIG "&param_num=3",
         "InterfaceCentralSceneSupportedGetResponse", scenes(""), nullptr},
    };
    zws_test::expect_answers(*ex, cases);
}

} // namespace
