// The interface commands of thermostats: form pairs in, the frame trellan
// sends as the protocol decodes it (the setpoint value above all: the bytes
// a device will read), and replies written by the protocol read back into
// both forms of the answer.
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty fixture like Switches; every test reaches the exchange through ex.
class Thermostats : public zws_test::shared_exchange<Thermostats> {};

using zws_test::k_none;
using zws_test::k_refused;

// Interface 0x44 / 0x45 / 0x40 / 0x42 / 0x43 of endpoint 0 (byte 1) of node 5.
#define IFD_FAN_MODE "4456709"
// 0x45 << 16 | 1 << 8 | 5 = 0x450105 = 4522245. IFD_FAN_MODE is built the same way: 0x440105 =
// 4456709.
#define IFD_FAN_STATE "4522245"
// 0x40 << 16 | 1 << 8 | 5 = 0x400105 = 4194565.
#define IFD_MODE "4194565"
// 0x42 << 16 | 1 << 8 | 5 = 0x420105 = 4325637.
#define IFD_OP_STATE "4325637"
// 0x43 << 16 | 1 << 8 | 5 = 0x430105 = 4391173, the same interface as the id 67 (0x43) used in the
// replies below.
#define IFD_SETPOINT "4391173"

// All five thermostat families: which message each cmd names, and the parameter decoded from its
// pairs.
TEST_F(Thermostats, PairsToTheDecodedParameter)
{
// FAN_SET and MODE_SET are defined only for the rows of this array.
#define FAN_SET "interface_thermostat_fan_mode_set"
#define MODE_SET "interface_thermostat_mode_set"
    // Rows read as in the switch tests: command, body, message, parameter or k_none / k_refused,
    // and a flag that is true on the cmd=3, cmd=6 and cmd=8 rows. A fan mode set needs mode first;
    // off is optional but cannot stand alone. The thermostat mode is bounded only by 32 signed
    // bits: 2147483647 passes, while 4294967297 (2^32 + 1), which would turn into 1 if cut, is
    // refused. The setpoint get and range get take an optional type that is -1 when absent. An
    // explicit type=-1 is refused for the range get.
    const zws_test::pairs_case cases[] = {
        {"zwif_thrmo_fan_md", "cmd=2&ifd=" IFD_FAN_MODE, "interface_thermostat_fan_mode_get", k_none, false},
        {"thrmo_fan_mode", "cmd=3&ifd=" IFD_FAN_MODE, "interface_thermostat_fan_mode_get", k_none, true},
        {"zwif_thrmo_fan_md", "cmd=4&ifd=" IFD_FAN_MODE "&mode=3&off=1", FAN_SET, R"({"mode": 3, "off": 1})", false},
        // "mode" alone leaves `off` as a new record has it.
        {"zwif_thrmo_fan_md", "cmd=4&ifd=" IFD_FAN_MODE "&mode=3", FAN_SET, R"({"mode": 3, "off": 0})", false},
        {"zwif_thrmo_fan_md", "cmd=4&ifd=" IFD_FAN_MODE "&off=1", FAN_SET, k_refused, false},
        {"zwif_thrmo_fan_md", "cmd=4&ifd=" IFD_FAN_MODE "&mode=3&off=x", FAN_SET, k_refused, false},
        {"zwif_thrmo_fan_md", "cmd=5&ifd=" IFD_FAN_MODE, "interface_thermostat_fan_mode_supported_get", k_none,
         false},
        {"zwif_thrmo_fan_md", "cmd=6&ifd=" IFD_FAN_MODE, "interface_thermostat_fan_mode_supported_get", k_none, true},
        {"zwif_thrmo_fan_sta", "cmd=2&ifd=" IFD_FAN_STATE, "interface_thermostat_fan_state_get", k_none, false},
        {"thrmo_fan_state", "cmd=3&ifd=" IFD_FAN_STATE, "interface_thermostat_fan_state_get", k_none, true},
        {"zwif_thrmo_md", "cmd=2&ifd=" IFD_MODE, "interface_thermostat_mode_get", k_none, false},
        {"thrmo_mode", "cmd=3&ifd=" IFD_MODE, "interface_thermostat_mode_get", k_none, true},
        // The mode needs leading digits; what follows them is ignored, and
        // the daemon judges the number. A number that does not fit 32 bits
        // is refused, not cut into another mode.
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=1", MODE_SET, R"({"mode": 1})", false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=3x", MODE_SET, R"({"mode": 3})", false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=-1", MODE_SET, R"({"mode": -1})", false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=300", MODE_SET, R"({"mode": 300})", false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=2147483647", MODE_SET, R"({"mode": 2147483647})", false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=abc", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=-x", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=4294967297", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=-2147483649", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE "&mode=99999999999999999999", MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=4&ifd=" IFD_MODE, MODE_SET, k_refused, false},
        {"zwif_thrmo_md", "cmd=5&ifd=" IFD_MODE, "interface_thermostat_mode_supported_get", k_none, false},
        {"zwif_thrmo_md", "cmd=6&ifd=" IFD_MODE, "interface_thermostat_mode_supported_get", k_none, true},
        {"zwif_thrmo_op_sta", "cmd=2&ifd=" IFD_OP_STATE, "interface_thermostat_operating_state_get", k_none, false},
        {"thrmo_op_state", "cmd=3&ifd=" IFD_OP_STATE, "interface_thermostat_operating_state_get", k_none, true},
        // Setpoint reads: without a type, -1 (every type, for a passive read).
        {"zwif_thrmo_setp", "cmd=2&ifd=" IFD_SETPOINT, "interface_thermostat_setpoint_get",
         R"({"setpoint_type": -1})", false},
        {"thrmo_setpt", "cmd=3&ifd=" IFD_SETPOINT "&type=1", "interface_thermostat_setpoint_get",
         R"({"setpoint_type": 1})", true},
        {"zwif_thrmo_setp", "cmd=2&ifd=" IFD_SETPOINT "&type=x", "interface_thermostat_setpoint_get", k_refused,
         false},
        {"zwif_thrmo_setp", "cmd=5&ifd=" IFD_SETPOINT, "interface_thermostat_setpoint_supported_get", k_none, false},
        {"zwif_thrmo_setp", "cmd=6&ifd=" IFD_SETPOINT, "interface_thermostat_setpoint_supported_get", k_none, true},
        {"zwif_thrmo_setp", "cmd=7&ifd=" IFD_SETPOINT "&type=2", "interface_thermostat_setpoint_range_get",
         R"({"setpoint_type": 2})", false},
        {"zwif_thrmo_setp", "cmd=8&ifd=" IFD_SETPOINT, "interface_thermostat_setpoint_range_get",
         R"({"setpoint_type": -1})", true},
        {"zwif_thrmo_setp", "cmd=7&ifd=" IFD_SETPOINT "&type=-1", "interface_thermostat_setpoint_range_get",
         k_refused, false},
    };
#undef FAN_SET
#undef MODE_SET
    zws_test::expect_parameters(*ex, cases);
}

// Sub-command 1 is answered without kestrund for every family, a
// sub-command that no message has is refused, and each family fails with
// its own error text.
TEST_F(Thermostats, SetupVariantsAndErrorTexts)
{
    // One row per family: a command name and ifd, a sub-command one past the highest used for that
    // family in PairsToTheDecodedParameter (6, 3, 6, 3 and 8 there, giving 7, 4, 7, 4 and 9), and
    // the error text expected after the cmd=1 parse.
    const struct {
        const char *command;
        const char *ifd;
        int unknown;
        const char *error_text;
    } families[] = {
        {"zwif_thrmo_fan_md", IFD_FAN_MODE, 7, "tServThrmoFanMode"},
        {"thrmo_fan_state", IFD_FAN_STATE, 4, "tServThrmoFanState"},
        {"thrmo_mode", IFD_MODE, 7, "tServThrmoMode"},
        {"zwif_thrmo_op_sta", IFD_OP_STATE, 4, "tServThrmoOpState"},
        {"zwif_thrmo_setp", IFD_SETPOINT, 9, "tServThrmoSetpt"},
    };
    // The capture lives for the whole loop, and none of its lines are checked here.
    zws_test::log_capture quiet;
    // The rows mix the zwif_ names and the short names, so both spellings of the commands are
    // parsed.
    for (const auto &f : families) {
        SCOPED_TRACE(f.command);
        // cmd=1 must parse, yet name no message; the error text is read straight after that parse,
        // before the next one.
        ASSERT_EQ(ex->parse(f.command, std::string("cmd=1&ifd=") + f.ifd), 0);
        EXPECT_EQ(ex->message_name(), nullptr);
        EXPECT_STREQ(ex->error_text(), f.error_text);
        // An unknown sub-command must fail the parse itself, not just leave the message name null.
        EXPECT_NE(ex->parse(f.command, "cmd=" + std::to_string(f.unknown) + "&ifd=" + f.ifd), 0);
    }
}

// The fields of a request whose last field is a fixed one, as JSON without
// that field (the library writes a fixed field as a text that ends at its
// first zero byte), and the fixed field's bytes.
struct fixed_case {
    const char *body;
    // Otherwise this is the request's JSON with the fixed field cut off and a closing brace put
    // back.
    const char *fields; // null: refused
    // The fixed field as the hex that frame() reports in fixed_hex. It is empty on refused rows,
    // where it is not compared.
    const char *bytes;
};

// Every body must parse and name message; a refusal is then expected from frame(), not from the
// parse. On accepted rows the fields before the fixed one are compared as text and the fixed field
// only through its bytes.
void expect_fixed(zws_test::exchange &ex, const char *command, const char *message, const char *fixed_field,
                  const fixed_case *cases, size_t count)
{
    zws_test::log_capture quiet;
    for (size_t i = 0; i < count; i++) {
        const fixed_case &c = cases[i];
        SCOPED_TRACE(c.body);
        ASSERT_EQ(ex.parse(command, c.body), 0);
        EXPECT_STREQ(ex.message_name(), message);
        // Builds the request from the parse, giving its status, its JSON parameter and the fixed
        // field's bytes.
        const zws_test::exchange::request r = ex.frame();
        if (!c.fields) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        ASSERT_EQ(r.status, 0);
        // The pattern includes the comma before the key, so the fixed field can never be the first
        // field of the parameter.
        const size_t cut = r.parameter.find(std::string(", \"") + fixed_field + "\": ");
        ASSERT_NE(cut, std::string::npos) << r.parameter;
        // For example, {"setpoint_type": 1, ..., "size": 2, "value": ...} is compared as
        // {"setpoint_type": 1, ..., "size": 2}.
        EXPECT_EQ(r.parameter.substr(0, cut) + "}", c.fields);
        EXPECT_EQ(r.fixed_hex, c.bytes);
    }
}

// The setpoint value goes out in a four-byte fixed field: the number in two's complement, most
// significant byte first, in the first size bytes, with zeros after them.
TEST_F(Thermostats, SetpointSetEncodesTheValueAsADeviceReadsIt)
{
#define SET "cmd=4&ifd=" IFD_SETPOINT
// The expected JSON ahead of the value for type 1, precision 1 and unit 0, which is sent as scale.
// The size is stringized from the argument.
#define FIELDS(size) "{\"setpoint_type\": 1, \"precision\": 1, \"scale\": 0, \"size\": " #size "}"
    // 215 is 0xd7: size 2 gives 00 d7 followed by two zero bytes, and size 4 gives 00 00 00 d7.
    // With no size, or size=0, the fewest of 1, 2 or 4 bytes that hold the value are used. So -5
    // fits one byte as fb, 128 needs two (0080), -129 is ff7f, and -32769 needs four (ffff7fff).
    // Sizes too small for the value, such as 1 for 215 or 2 for -32769, are refused, as are 3, 8
    // and -2. type, value, precision and unit must all be present, in that order. type -1, a
    // non-numeric precision, a fraction and anything past 32 signed bits are refused.
    const fixed_case cases[] = {
        // 21.5 degrees: 215 tenths in two bytes.
        {SET "&type=1&value=215&precision=1&unit=0", FIELDS(2), "00d70000"},
        {SET "&type=1&value=215&precision=1&unit=0&size=0", FIELDS(2), "00d70000"},
        {SET "&type=1&value=215&precision=1&unit=0&size=2", FIELDS(2), "00d70000"},
        {SET "&type=1&value=215&precision=1&unit=0&size=4", FIELDS(4), "000000d7"},
        {SET "&type=1&value=215&precision=1&unit=0&size=1", nullptr, ""},
        {SET "&type=1&value=215&precision=1&unit=0&size=3", nullptr, ""},
        {SET "&type=1&value=215&precision=1&unit=0&size=8", nullptr, ""},
        {SET "&type=1&value=215&precision=1&unit=0&size=-2", nullptr, ""},
        // Negative values in their two's complement, at each size's edges.
        {SET "&type=1&value=-5&precision=1&unit=0", FIELDS(1), "fb000000"},
        {SET "&type=1&value=-5&precision=1&unit=0&size=2", FIELDS(2), "fffb0000"},
        {SET "&type=1&value=127&precision=1&unit=0", FIELDS(1), "7f000000"},
        {SET "&type=1&value=-128&precision=1&unit=0", FIELDS(1), "80000000"},
        {SET "&type=1&value=128&precision=1&unit=0", FIELDS(2), "00800000"},
        {SET "&type=1&value=-129&precision=1&unit=0", FIELDS(2), "ff7f0000"},
        {SET "&type=1&value=32767&precision=1&unit=0", FIELDS(2), "7fff0000"},
        {SET "&type=1&value=-32769&precision=1&unit=0", FIELDS(4), "ffff7fff"},
        {SET "&type=1&value=-32769&precision=1&unit=0&size=2", nullptr, ""},
        {SET "&type=1&value=2147483647&precision=1&unit=0", FIELDS(4), "7fffffff"},
        {SET "&type=1&value=-2147483648&precision=1&unit=0", FIELDS(4), "80000000"},
        // The value must be a whole 32-bit number.
        {SET "&type=1&value=2147483648&precision=1&unit=0", nullptr, ""},
        {SET "&type=1&value=21.5&precision=1&unit=0", nullptr, ""},
        {SET "&type=1&value=&precision=1&unit=0", nullptr, ""},
        // Every one of the first four pairs, in its place.
        {SET "&value=215&precision=1&unit=0", nullptr, ""},
        {SET "&type=1&precision=1&unit=0", nullptr, ""},
        {SET "&type=1&value=215&unit=0", nullptr, ""},
        {SET "&type=1&value=215&precision=1", nullptr, ""},
        {SET "&type=1&value=215&unit=0&precision=1", nullptr, ""},
        {SET "&type=-1&value=215&precision=1&unit=0", nullptr, ""},
        {SET "&type=1&value=215&precision=x&unit=0", nullptr, ""},
    };
#undef FIELDS
#undef SET
    // Rows are parsed under the zwif_thrmo_setp name, with "value" as the fixed field cut from the
    // JSON.
    expect_fixed(*ex, "zwif_thrmo_setp", "interface_thermostat_setpoint_set", "value", cases, std::size(cases));
    // The other fields go as given, for the daemon to judge.
    const fixed_case other[] = {
        {"cmd=4&ifd=" IFD_SETPOINT "&type=2&value=0&precision=2&unit=1",
         R"({"setpoint_type": 2, "precision": 2, "scale": 1, "size": 1})", "00000000"},
    };
    // The same check under the thrmo_setpt name. Precision 2 and unit 1 go out unchanged as
    // precision and scale, and value 0 takes a single byte.
    expect_fixed(*ex, "thrmo_setpt", "interface_thermostat_setpoint_set", "value", other, std::size(other));
}

// A size too small for the value is refused at frame(), and the debug log names the size needed:
// 215 needs 2 bytes, not 1.
TEST_F(Thermostats, SetpointSizeTooSmallSaysWhatItNeeds)
{
    // Kept by name, unlike the captures above, so the debug line can be looked up after frame().
    zws_test::log_capture log;
    ASSERT_EQ(ex->parse("zwif_thrmo_setp", "cmd=4&ifd=" IFD_SETPOINT "&type=1&value=215&precision=1&unit=0&size=1"),
              0);
    EXPECT_NE(ex->frame().status, 0);
    // The line must match in full, including its level tag and trailing newline.
    EXPECT_TRUE(log.has("[debug] Size too small. Minimum size required: 2\n"));
}

// One entry of thermostat_setpoint_value_list with scale fixed at 0. value is raw JSON text, an
// array of four bytes in the cases below.
std::string setpoint(int utime, int type, int precision, int size, const char *value)
{
    return "{\"utime\": " + std::to_string(utime) + ", \"setpoint_type\": " + std::to_string(type) +
           ", \"precision\": " + std::to_string(precision) + ", \"scale\": 0, \"size\": " + std::to_string(size) +
           ", \"value\": " + value + "}";
}

// One end of a range with scale fixed at 1, which shows up as min_unit and max_unit 1.
std::string limit(int precision, int size, const char *value)
{
    return "{\"precision\": " + std::to_string(precision) + ", \"scale\": 1, \"size\": " + std::to_string(size) +
           ", \"value\": " + value + "}";
}

// As for the switches, each daemon reply is turned into both the deprecated intf form and the zwif
// form.
TEST_F(Thermostats, RepliesToBothFormsOfTheAnswer)
{
    // The desc in each expected answer follows the case's own ifd, whatever interface this shared
    // command names.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 67},
                       "passive": false})";
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    // Wraps comma-joined entries in the setpoint list; an empty text gives an empty list.
    auto setpoints = [&](const std::string &entries) {
        return reply("{\"thermostat_setpoint_value_list\": [" + entries + "]}");
    };
    // A one-entry range list with utime 9 and setpoint type 257, which the answer writes as type 1
    // because 0x101 keeps its low byte.
    auto ranges = [&](const std::string &min, const std::string &max) {
        return reply(R"({"thermostat_setpoint_range_list": [{"utime": 9, "setpoint_type": 257, "range_min": )" + min +
                     ", \"range_max\": " + max + "}]}");
    };
    // Worked values: fan mode 259 (0x103) comes out as 3. The setpoint [0, 215] in two bytes at
    // precision 1 is 215 / 10 = 21.5, printed with seven decimals. [251] in one byte is -5 as a
    // signed byte, printed without decimals at precision 0, and bytes past size are ignored. The
    // range min [0, 50] is 5.0000000 and the max [35] is 35. One entry of size 3 or -1 fails the
    // whole answer, even after a good entry. Supported lists keep a trailing comma. The
    // sensor-supported reply is read for setpoint types but not for thermostat modes, which need
    // sup_mode_list.
    const zws_test::answer_case cases[] = {
        {"fan mode: two blanks after the name", "zwif_thrmo_fan_md", "cmd=2&ifd=" IFD_FAN_MODE,
         "InterfaceThermostatFanModeGetResponse", reply(R"({"utime": 42, "mode": 259, "off": 1})"),
         "<intf desc=\"4456709\" deprecated=\"1\"><thrmo_fan_mode  update=\"42\" mode=\"3\" off=\"1\" /></intf>"
         "<zwif desc=\"4456709\"><thrmo_fan_md  utime=\"42\" mode=\"3\" off=\"1\" /></zwif>"},
        {"fan modes supported", "zwif_thrmo_fan_md", "cmd=5&ifd=" IFD_FAN_MODE,
         "InterfaceThermostatModesSupportedGetResponse", reply(R"({"sup_mode_list": [0, 1, 2], "utime": 7})"),
         "<intf desc=\"4456709\" deprecated=\"1\"><sup_thrmo_fan_mode  update=\"7\" list=\"0,1,2,\" /></intf>"
         "<zwif desc=\"4456709\"><thrmo_fan_md_sup  utime=\"7\" list=\"0,1,2,\" /></zwif>"},
        {"fan state", "zwif_thrmo_fan_sta", "cmd=2&ifd=" IFD_FAN_STATE, "InterfaceThermostatFanStateGetResponse",
         reply(R"({"utime": 5, "fan_operating_state": 1})"),
         "<intf desc=\"4522245\" deprecated=\"1\"><thrmo_fan_state update=\"5\" state=\"1\" /></intf>"
         "<zwif desc=\"4522245\"><thrmo_fan_sta utime=\"5\" state=\"1\" /></zwif>"},
        {"mode", "zwif_thrmo_md", "cmd=2&ifd=" IFD_MODE, "InterfaceThermostatModeGetResponse",
         reply(R"({"utime": 0, "mode": 1})"),
         "<intf desc=\"4194565\" deprecated=\"1\"><thrmo_mode  update=\"0\" mode=\"1\" /></intf>"
         "<zwif desc=\"4194565\"><thrmo_md  utime=\"0\" mode=\"1\" /></zwif>"},
        {"modes supported: none", "zwif_thrmo_md", "cmd=5&ifd=" IFD_MODE,
         "InterfaceThermostatModesSupportedGetResponse",
         reply(R"({"sup_mode_list": [], "utime": 3})"),
         "<intf desc=\"4194565\" deprecated=\"1\"><sup_thrmo_mode  update=\"3\" list=\"\" /></intf>"
         "<zwif desc=\"4194565\"><thrmo_md_sup  utime=\"3\" list=\"\" /></zwif>"},
        {"modes supported without their list", "zwif_thrmo_md", "cmd=5&ifd=" IFD_MODE,
         "InterfaceSensorSupportedGetResponse", reply(R"({"utime": 3, "supported_types": [1]})"), nullptr},
        {"operating state", "zwif_thrmo_op_sta", "cmd=2&ifd=" IFD_OP_STATE,
         "InterfaceThermostatOperatingStateGetResponse", reply(R"({"utime": 6, "operating_state": 2})"),
         "<intf desc=\"4325637\" deprecated=\"1\"><thrmo_op_state update=\"6\" state=\"2\" /></intf>"
         "<zwif desc=\"4325637\"><thrmo_op_sta utime=\"6\" state=\"2\" /></zwif>"},
        {"setpoints: 21.5 in two bytes with one decimal, -5 in one byte without", "zwif_thrmo_setp",
         "cmd=2&ifd=" IFD_SETPOINT, "InterfaceThermostatSetpointGetResponse",
         setpoints(setpoint(4, 1, 1, 2, "[0, 215, 0, 0]") + ", " + setpoint(5, 2, 0, 1, "[251, 1, 2, 3]")),
         "<intf desc=\"4391173\" deprecated=\"1\">"
         "<thrmo_setpt update=\"4\" type=\"1\" value=\"21.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
         "<thrmo_setpt update=\"5\" type=\"2\" value=\"-5\" precision=\"0\" unit=\"0\" size=\"1\" /></intf>"
         "<zwif desc=\"4391173\">"
         "<thrmo_setp utime=\"4\" type=\"1\" value=\"21.5000000\" precision=\"1\" unit=\"0\" size=\"2\" />"
         "<thrmo_setp utime=\"5\" type=\"2\" value=\"-5\" precision=\"0\" unit=\"0\" size=\"1\" /></zwif>"},
        {"no setpoints", "zwif_thrmo_setp", "cmd=2&ifd=" IFD_SETPOINT, "InterfaceThermostatSetpointGetResponse",
         setpoints(""), "<intf desc=\"4391173\" deprecated=\"1\"></intf><zwif desc=\"4391173\"></zwif>"},
        {"a setpoint of size 3 fails the answer", "zwif_thrmo_setp", "cmd=2&ifd=" IFD_SETPOINT,
         "InterfaceThermostatSetpointGetResponse",
         setpoints(setpoint(4, 1, 1, 2, "[0, 215, 0, 0]") + ", " + setpoint(4, 1, 1, 3, "[0, 215, 0, 0]")), nullptr},
        {"a setpoint of size -1 fails the answer", "zwif_thrmo_setp", "cmd=2&ifd=" IFD_SETPOINT,
         "InterfaceThermostatSetpointGetResponse", setpoints(setpoint(4, 1, 1, -1, "[0, 215, 0, 0]")), nullptr},
        {"supported setpoint types", "zwif_thrmo_setp", "cmd=5&ifd=" IFD_SETPOINT,
         "InterfaceSensorSupportedGetResponse", reply(R"({"utime": 8, "supported_types": [1, 2, 11]})"),
         "<intf desc=\"4391173\" deprecated=\"1\"><sup_thrmo_setpt update=\"8\" list=\"1,2,11,\" /></intf>"
         "<zwif desc=\"4391173\"><thrmo_setp_sup utime=\"8\" list=\"1,2,11,\" /></zwif>"},
        {"range: each end read with its own precision and size", "zwif_thrmo_setp", "cmd=7&ifd=" IFD_SETPOINT "&type=1",
         "InterfaceThermostatSetpointRangeGetResponse",
         ranges(limit(1, 2, "[0, 50, 0, 0]"), limit(0, 1, "[35, 0, 0, 0]")),
         "<intf desc=\"4391173\" deprecated=\"1\"><thrmo_setp_range utime=\"9\" type=\"1\" min_value=\"5.0000000\""
         " min_precision=\"1\" min_unit=\"1\" min_size=\"2\" max_value=\"35\" max_precision=\"0\" max_unit=\"1\""
         " max_size=\"1\" /></intf>"
         "<zwif desc=\"4391173\"><thrmo_setp_range utime=\"9\" type=\"1\" min_value=\"5.0000000\""
         " min_precision=\"1\" min_unit=\"1\" min_size=\"2\" max_value=\"35\" max_precision=\"0\" max_unit=\"1\""
         " max_size=\"1\" /></zwif>"},
        {"range with a maximum of size 3", "zwif_thrmo_setp", "cmd=7&ifd=" IFD_SETPOINT "&type=1",
         "InterfaceThermostatSetpointRangeGetResponse",
         ranges(limit(1, 2, "[0, 50, 0, 0]"), limit(0, 3, "[35, 0, 0, 0]")), nullptr},
        {"setpoints read as ranges", "zwif_thrmo_setp", "cmd=7&ifd=" IFD_SETPOINT "&type=1",
         "InterfaceThermostatSetpointGetResponse", setpoints(setpoint(4, 1, 1, 2, "[0, 215, 0, 0]")), nullptr},
    };
    zws_test::expect_answers(*ex, cases);
}

} // namespace
