// The gateway's own interfaces on the web side: form pairs in (addresses
// percent-decoded and converted to 16 bytes, the peer name into its 63),
// the frame trellan sends as the protocol decodes it, and replies written
// by the protocol read back into the answer, addresses as text.
#include "exchange_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Fixture for the gateway interface tests; each test works on the exchange `ex` that it gets from
// `zws_test::shared_exchange`.
class ZipGateway : public zws_test::shared_exchange<ZipGateway> {};

using zws_test::k_none;

// Interface 0x5F / 0x61 of endpoint 0 (byte 1) of node 5.
#define IFD_GW "6226181"
// Both descriptors are string literals, so each request body below is one literal joined at
// compile time, as in "cmd=1&ifd=" IFD_GW.
#define IFD_PORTAL "6357253"

// Gives two hex digits per byte. For example, zeros(16) is 32 '0' characters, the hex of an
// all-zero 16-byte address.
std::string zeros(size_t bytes) { return std::string(bytes * 2, '0'); }

// A name's fixed field in hexadecimal: its bytes, then zeros to 63.
std::string name_hex(const std::string &name)
{
    // Callers keep names to 63 bytes or fewer. `63 - name.size()` is unsigned, so a longer name
    // would wrap to a huge zero count.
    std::string hex;
    // The char goes through `unsigned char` so a byte of 0x80 or above prints as two digits. A
    // sign-extended value would print as eight.
    for (unsigned char c : name) {
        char b[3];
        // A buffer of 3 holds the two digits plus the terminating NUL. For "a b" the loop gives
        // "612062", and zeros(60) then pads the result to 126 digits, which is 63 bytes.
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex + zeros(63 - name.size());
}

// Checks which message each get command selects, and that the next command number asks for the
// same message as a passive read.
TEST_F(ZipGateway, GetsAndTheirPassiveReads)
{
    // In every pair here the passive read is the get's command number plus one (1/2, 5/6, 1/2,
    // 4/5). The last field tells the two apart, and k_none says the request carries no further
    // parameters.
    const zws_test::pairs_case cases[] = {
        {"zwif_gw", "cmd=1&ifd=" IFD_GW, "interface_zip_gateway_mode_get", k_none, false},
        {"zwif_gw", "cmd=2&ifd=" IFD_GW, "interface_zip_gateway_mode_get", k_none, true},
        {"zwif_gw", "cmd=5&ifd=" IFD_GW, "interface_zip_gateway_unsolicited_destination_get", k_none, false},
        {"zwif_gw", "cmd=6&ifd=" IFD_GW, "interface_zip_gateway_unsolicited_destination_get", k_none, true},
        {"zwif_gw_cfg", "cmd=1&ifd=" IFD_PORTAL, "interface_zip_portal_configuration_get", k_none, false},
        {"zwif_gw_cfg", "cmd=2&ifd=" IFD_PORTAL, "interface_zip_portal_configuration_get", k_none, true},
        {"zwif_gw_cfg", "cmd=4&ifd=" IFD_PORTAL, "interface_zip_portal_configuration_status", k_none, false},
        {"zwif_gw_cfg", "cmd=5&ifd=" IFD_PORTAL, "interface_zip_portal_configuration_status", k_none, true},
    };
    // Runs every case against the one shared exchange.
    zws_test::expect_parameters(*ex, cases);

    // Kept for the whole test, so the lines logged by the requests below go to the capture.
    zws_test::log_capture quiet;
    // A parse that returns 0 still leaves an error text. The text depends on the interface:
    // tServGateway for zwif_gw and tServPortal for zwif_gw_cfg.
    ASSERT_EQ(ex->parse("zwif_gw", "cmd=1&ifd=" IFD_GW), 0);
    EXPECT_STREQ(ex->error_text(), "tServGateway");
    // cmd=3 on the portal interface is the configuration set. It is parsed without its pairs here,
    // and only the error text is checked.
    ASSERT_EQ(ex->parse("zwif_gw_cfg", "cmd=3&ifd=" IFD_PORTAL), 0);
    EXPECT_STREQ(ex->error_text(), "tServPortal");
    // The last set has no passive read after it.
    EXPECT_NE(ex->parse("zwif_gw", "cmd=8&ifd=" IFD_GW), 0);
}

// Each set: the pairs, then the int fields and the fixed fields' bytes (in
// the record's order) it sends, or refused.
TEST_F(ZipGateway, SetPairs)
{
    // The 16 bytes of the percent-decoded fd00%3A%3A5 ("%3A" is ':'). That is "fd00" for bytes 0
    // and 1, thirteen zero bytes, then 05 as byte 15.
    const std::string fd00_5 = "fd00" + zeros(13) + "05";
    // An IPv4 peer is sent in IPv4-mapped form: ten zero bytes, ffff, then the four IPv4 bytes.
    const std::string mapped = zeros(10) + "ffff" + "c0a80102";
    // Cases in order. Mode 1 sends a zero address and a zero name. Mode 2 needs address, name and
    // port; a 62-byte name passes, 63 is refused. Modes 0 and 3 and a non-number are refused. The
    // lock set needs both pairs. The unsolicited destination is refused when its port comes before
    // its address. The portal set needs all six pairs.
    const struct {
        const char *command;
        std::string body;
        const char *message;
        // Each entry is matched as the text `"field": value` inside the frame's JSON parameter,
        // not as a whole field list.
        std::vector<std::pair<const char *, int>> ints; // empty with no hex: refused
        // The fixed fields' bytes in hex, in the record's order, compared whole. Padding and order
        // both count.
        std::string hex;
    } cases[] = {
        // Stand-alone takes no peer; portal takes the whole peer; no other mode.
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=1", "interface_zip_gateway_mode_set", {{"mode", 1}},
         zeros(16) + zeros(63)},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=fd00%3A%3A5&peer_name=a%20b&peer_port=4123",
         "interface_zip_gateway_mode_set", {{"mode", 2}, {"port", 4123}, {"peer_name_length", 3}},
         fd00_5 + name_hex("a b")},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=192.168.1.2&peer_name=" + std::string(62, 'n') +
                        "&peer_port=1",
         "interface_zip_gateway_mode_set", {{"peer_name_length", 62}}, mapped + name_hex(std::string(62, 'n'))},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=0", "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=3", "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=1x", "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW, "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=fd00%3A%3A5&peer_name=a", "interface_zip_gateway_mode_set",
         {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=fd00%3A%3A5&peer_name=" + std::string(63, 'n') +
                        "&peer_port=1",
         "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=nowhere&peer_name=a&peer_port=1",
         "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=3&ifd=" IFD_GW "&mode=2&peer_addr=fd00%3A%3A5&peer_name=a&peer_port=-1",
         "interface_zip_gateway_mode_set", {}, ""},
        {"zwif_gw", "cmd=4&ifd=" IFD_GW "&lock=1&show=0", "interface_zip_gateway_lock_set",
         {{"lock", 1}, {"show", 0}}, ""},
        {"zwif_gw", "cmd=4&ifd=" IFD_GW "&lock=1", "interface_zip_gateway_lock_set", {}, ""},
        {"zwif_gw", "cmd=4&ifd=" IFD_GW "&lock=one&show=0", "interface_zip_gateway_lock_set", {}, ""},
        {"zwif_gw", "cmd=7&ifd=" IFD_GW "&unsol_dest_addr=fd00%3A%3A5&unsol_dest_port=4123",
         "interface_zip_gateway_unsolicited_destination_set", {{"unsolicited_destination_port", 4123}}, fd00_5},
        {"zwif_gw", "cmd=7&ifd=" IFD_GW "&unsol_dest_port=4123&unsol_dest_addr=fd00%3A%3A5",
         "interface_zip_gateway_unsolicited_destination_set", {}, ""},
        {"zwif_gw", "cmd=7&ifd=" IFD_GW "&unsol_dest_addr=fd00%3A%3A5&unsol_dest_port=-4",
         "interface_zip_gateway_unsolicited_destination_set", {}, ""},
        {"zwif_gw_cfg",
         "cmd=3&ifd=" IFD_PORTAL "&lan_addr=fd00%3A%3A5&lan_prefix_len=64&portal_prefix=192.168.1.2"
         "&portal_prefix_len=48&pan_prefix=%3A%3A&default_gw_addr=fd00%3A%3A5",
         "interface_zip_portal_configuration_set", {{"lan_ipv6_prefix_len", 64}, {"portal_ipv6_prefix_len", 48}},
         // lan, portal, default gateway, pan: the record's order
         fd00_5 + mapped + fd00_5 + zeros(16)},
        // Prefix lengths beyond 128 reach the daemon whole, for it to refuse.
        {"zwif_gw_cfg",
         "cmd=3&ifd=" IFD_PORTAL "&lan_addr=fd00%3A%3A5&lan_prefix_len=129&portal_prefix=192.168.1.2"
         "&portal_prefix_len=255&pan_prefix=%3A%3A&default_gw_addr=fd00%3A%3A5",
         "interface_zip_portal_configuration_set", {{"lan_ipv6_prefix_len", 129}, {"portal_ipv6_prefix_len", 255}},
         fd00_5 + mapped + fd00_5 + zeros(16)},
        {"zwif_gw_cfg",
         "cmd=3&ifd=" IFD_PORTAL "&lan_addr=fd00%3A%3A5&lan_prefix_len=64&portal_prefix=192.168.1.2"
         "&portal_prefix_len=48&pan_prefix=%3A%3A",
         "interface_zip_portal_configuration_set", {}, ""},
        {"zwif_gw_cfg",
         "cmd=3&ifd=" IFD_PORTAL "&lan_addr=fd00%3A%3A5&lan_prefix_len=sixty&portal_prefix=192.168.1.2"
         "&portal_prefix_len=48&pan_prefix=%3A%3A&default_gw_addr=fd00%3A%3A5",
         "interface_zip_portal_configuration_set", {}, ""},
    };
    // Captures the log lines of the refused sets for the rest of the test.
    zws_test::log_capture quiet;
    for (const auto &c : cases) {
        // Puts the request body into any failure message from this iteration.
        SCOPED_TRACE(c.body);
        // Parsing succeeds even for refused cases. The refusal is only seen in the status that
        // frame() returns.
        ASSERT_EQ(ex->parse(c.command, c.body), 0);
        // The message is chosen from command and cmd alone, so refused sets still name their
        // message.
        EXPECT_STREQ(ex->message_name(), c.message);
        const zws_test::exchange::request r = ex->frame();
        // A case with neither ints nor hex stands for a refusal. Only the nonzero status is
        // checked, and the loop moves on.
        if (c.ints.empty() && c.hex.empty()) {
            EXPECT_NE(r.status, 0);
            continue;
        }
        // Stops this case on a refused frame, because its parameter and fixed bytes would be
        // meaningless.
        ASSERT_EQ(r.status, 0);
        // Each check looks for a substring with exactly one space after the colon. A JSON writer
        // that spaced fields differently would fail these checks even with right values.
        for (const auto &[field, value] : c.ints)
            EXPECT_NE(r.parameter.find("\"" + std::string(field) + "\": " + std::to_string(value)), std::string::npos)
                << field << " in " << r.parameter;
        // Exact match: one wrong byte, a field out of order, or short padding all fail.
        EXPECT_EQ(r.fixed_hex, c.hex);
    }
}

// A JSON array of the 16 bytes of an address, or of a name's 63.
std::string byte_array(const std::vector<int> &head, size_t size)
{
    // Builds the JSON array of an address or name field. For example, byte_array({0xfd, 2}, 16)
    // gives "[253, 2, 0, ..., 0]" with 16 entries.
    std::string out = "[";
    for (size_t i = 0; i < size; i++)
        out += (i ? ", " : "") + std::to_string(i < head.size() ? head[i] : 0);
    return out + "]";
}
// Ten zero bytes, 255, 255, then a.b.c.d: the IPv4-mapped form, which the answers write back as
// plain IPv4 text.
std::string ipv4_mapped(int a, int b, int c, int d)
{
    return byte_array({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, a, b, c, d}, 16);
}

// Feeds JSON replies into the answer side and checks the XML written for them. Addresses come out
// as text and names percent-encoded, and wide numbers are cut to their low bits.
TEST_F(ZipGateway, RepliesWriteAddressesAsTextAndTheNameEncoded)
{
    // One echoed command is reused for every reply, the portal ones included. Only the parameter
    // part changes between cases.
    const std::string command =
        R"("command": {"interface": {"endpoint": {"node": {"network": {"id": "AA"}, "id": 5}, "id": 0}, "id": 95},
                       "passive": false})";
    // Wraps a parameter object into the reply: the command first, then "parameter".
    auto reply = [&](const std::string &parameter) { return "{" + command + ", \"parameter\": " + parameter + "}"; };
    // fd00 and 7 in their byte positions. The answers write this field as "fd00::7".
    const std::string fd00_7 = byte_array({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 16);
    // Status 256 is written as "0" and port 69659 as "4123" (69659 - 65536). Only the low 8 and 16
    // bits are kept.
    auto mode = [&](int length, const std::string &name) {
        return reply(R"({"utime": 7, "status": 256, "mode": 2, "profile_present": 1, "ipv6_address": )" + fd00_7 +
                     R"(, "port": 69659, "peer_name_length": )" + std::to_string(length) +
                     R"(, "peer_name": )" + name + "}");
    };
    // The name's field holds 'a', ' ', 'b', '<' and then zeros. The length decides how much is
    // written: with 3 it is "a%20b", and with 4 the '<' follows as "&lt;". 64, past the 63-byte
    // field, and -1 give no answer (nullptr).
    const std::string a_b = byte_array({'a', ' ', 'b', '<'}, 63);
    // The local port 65536 is written as "0", and a prefix length of 320 as "64" (320 - 256). The
    // all-zero default gateway is written as "::". A status of 511 is written as "255".
    const zws_test::answer_case cases[] = {
        {"mode: the name's first length bytes, percent-encoded; status and port from their low bits", "zwif_gw",
         "cmd=1&ifd=" IFD_GW, "InterfaceZipGatewayModeGetResponse", mode(3, a_b),
         "<intf desc=\"6226181\" deprecated=\"1\"><gw_mode utime=\"7\" status=\"0\" mode=\"2\" profile_present=\"1\""
         " peer_addr=\"fd00::7\" peer_name=\"a%20b\" peer_port=\"4123\" /></intf>"
         "<zwif desc=\"6226181\"><gw_mode utime=\"7\" status=\"0\" mode=\"2\" profile_present=\"1\""
         " peer_addr=\"fd00::7\" peer_name=\"a%20b\" peer_port=\"4123\" /></zwif>"},
        {"mode: a name written escaped", "zwif_gw", "cmd=1&ifd=" IFD_GW, "InterfaceZipGatewayModeGetResponse",
         mode(4, a_b),
         "<intf desc=\"6226181\" deprecated=\"1\"><gw_mode utime=\"7\" status=\"0\" mode=\"2\" profile_present=\"1\""
         " peer_addr=\"fd00::7\" peer_name=\"a%20b&lt;\" peer_port=\"4123\" /></intf>"
         "<zwif desc=\"6226181\"><gw_mode utime=\"7\" status=\"0\" mode=\"2\" profile_present=\"1\""
         " peer_addr=\"fd00::7\" peer_name=\"a%20b&lt;\" peer_port=\"4123\" /></zwif>"},
        {"mode: a length beyond the name's field", "zwif_gw", "cmd=1&ifd=" IFD_GW,
         "InterfaceZipGatewayModeGetResponse", mode(64, a_b), nullptr},
        {"mode: a negative length", "zwif_gw", "cmd=1&ifd=" IFD_GW, "InterfaceZipGatewayModeGetResponse",
         mode(-1, a_b), nullptr},
        {"unsolicited destination: IPv4-mapped written as IPv4", "zwif_gw", "cmd=5&ifd=" IFD_GW,
         "InterfaceZipGatewayUnsolicitedDestinationGetResponse",
         reply(R"({"utime": 8, "unsolicited_ipv6_destination": )" + ipv4_mapped(127, 0, 0, 1) +
               R"(, "unsolicited_destination_port": 41230, "local_ipv6_address": )" + fd00_7 +
               R"(, "local_destination_port": 65536})"),
         "<intf desc=\"6226181\" deprecated=\"1\"><gw_unsol_dest utime=\"8\" unsol_dest_addr=\"127.0.0.1\""
         " unsol_dest_port=\"41230\" local_addr=\"fd00::7\" local_port=\"0\" /></intf>"
         "<zwif desc=\"6226181\"><gw_unsol_dest utime=\"8\" unsol_dest_addr=\"127.0.0.1\" unsol_dest_port=\"41230\""
         " local_addr=\"fd00::7\" local_port=\"0\" /></zwif>"},
        {"portal configuration", "zwif_gw_cfg", "cmd=1&ifd=" IFD_PORTAL,
         "InterfaceZipPortalConfigurationGetResponse",
         reply(R"({"utime": 9, "lan_ipv6_addr": )" + fd00_7 + R"(, "lan_ipv6_prefix_len": 320, "portal_ipv6_prefix": )" +
               ipv4_mapped(10, 0, 0, 0) + R"(, "portal_ipv6_prefix_len": 48, "default_gw_ipv6_addr": )" +
               byte_array({}, 16) + R"(, "pan_ipv6_prefix": )" + byte_array({0xfd, 2}, 16) + "}"),
         "<intf desc=\"6357253\" deprecated=\"1\"><gw_cfg utime=\"9\" lan_addr=\"fd00::7\" lan_prefix_len=\"64\""
         " portal_prefix=\"10.0.0.0\" portal_prefix_len=\"48\" pan_prefix=\"fd02::\" default_gw_addr=\"::\" /></intf>"
         "<zwif desc=\"6357253\"><gw_cfg utime=\"9\" lan_addr=\"fd00::7\" lan_prefix_len=\"64\""
         " portal_prefix=\"10.0.0.0\" portal_prefix_len=\"48\" pan_prefix=\"fd02::\" default_gw_addr=\"::\" /></zwif>"},
        {"configuration status", "zwif_gw_cfg", "cmd=4&ifd=" IFD_PORTAL,
         "InterfaceZipPortalConfigurationStatusResponse",
         reply(R"({"utime": 11, "set_time": 10, "status": 511})"),
         "<intf desc=\"6357253\" deprecated=\"1\"><gw_cfg_sts set_time=\"10\" status_utime=\"11\" status=\"255\" />"
         "</intf><zwif desc=\"6357253\"><gw_cfg_sts set_time=\"10\" status_utime=\"11\" status=\"255\" /></zwif>"},
    };
    // Each answer appears twice: once in an `intf` element marked deprecated="1" and once in a
    // `zwif` element with the same content.
    zws_test::expect_answers(*ex, cases);
}

} // namespace
