// The gateway's own interfaces (Z/IP Gateway 0x5F, Z/IP Portal 0x61)
// through the daemon's own request path, against the simulator's gateway
// node: the unsolicited destination with our own address beside it, mode
// and portal configuration round trips, the set status that a refused or
// lost set never leaves pending, and values out of their widths refused
// before anything is sent.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_zip_gateway.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_desc.h"
#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/include/zwnet.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t controller = 1; // the gateway's own node
// Class codes for the Z/IP Gateway and Z/IP Portal interfaces; every request in this file names
// node 1 with one of these two classes.
constexpr int gw_cls = 0x5F;
constexpr int portal_cls = 0x61;

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;

// Parses IPv6 text into the 16 bytes a fixed field takes, for example "fd00::5" becomes fd 00,
// thirteen zero bytes, then 05; text that does not parse yields 16 zero bytes instead of failing
// the test.
bytes addr(const char *text)
{
    bytes out(16, 0);
    in6_addr a{};
    if (inet_pton(AF_INET6, text, &a) == 1)
        std::copy(a.s6_addr, a.s6_addr + 16, out.begin());
    return out;
}

// Fills a named Avro fixed field; the ASSERTs only return from this helper, so the caller's
// request is still sent and its own checks show the failure.
void set_fixed(avro_value_t *record, const char *name, const bytes &value)
{
    avro_value_t field;
    ASSERT_EQ(avro_value_get_by_name(record, name, &field, nullptr), 0) << name;
    ASSERT_EQ(avro_value_set_fixed(&field, const_cast<uint8_t *>(value.data()), value.size()), 0) << name;
}

// Builds the zero-padded peer_name field: "portal a" gives its 8 bytes followed by 55 zeros, which
// is also what a mode get is expected to echo back.
bytes name_field(const std::string &name, size_t size = 63)
{
    bytes out(size, 0);
    std::copy(name.begin(), name.end(), out.begin());
    return out;
}

// The six fields of a portal configuration set; the prefix lengths are plain ints so that values
// beyond a byte, such as 300, can be sent and refused.
struct portal_cfg {
    bytes lan, portal, gw, pan;
    int32_t lan_len, portal_len;
};

struct zip_gateway_fixture : iface_fixture {
    // No extra nodes are added, so the network holds only the simulator's gateway node.
    std::vector<sim::node_profile> profiles() const override { return {}; }

    // A negative length means "use the name's size"; passing one explicitly lets a test send a
    // length that disagrees with the name.
    outcome mode_set(int32_t mode, const bytes &peer = bytes(16, 0), int32_t port = 0, const std::string &name = "",
                     int32_t length = -1)
    {
        // Every field is filled whatever the mode, so a mode that ignores the peer still receives
        // a complete record.
        return run("interface_zip_gateway_mode_set", controller, gw_cls, [&](avro_value_t *p) {
            set_int(p, "mode", mode);
            set_int(p, "port", port);
            set_int(p, "peer_name_length", length >= 0 ? length : static_cast<int32_t>(name.size()));
            set_fixed(p, "ipv6_address", peer);
            set_fixed(p, "peer_name", name_field(name));
        });
    }

    outcome configuration_set(const portal_cfg &c)
    {
        return run("interface_zip_portal_configuration_set", controller, portal_cls, [&](avro_value_t *p) {
            set_fixed(p, "lan_ipv6_addr", c.lan);
            set_int(p, "lan_ipv6_prefix_len", c.lan_len);
            set_fixed(p, "portal_ipv6_prefix", c.portal);
            set_int(p, "portal_ipv6_prefix_len", c.portal_len);
            set_fixed(p, "default_gw_ipv6_addr", c.gw);
            set_fixed(p, "pan_ipv6_prefix", c.pan);
        });
    }

    // Fields start at -1 so a reply the reader never filled stands out from a real zero.
    struct status_reply {
        int64_t utime = -1, set_time = -1;
        int32_t status = -1;
    };
    // Returns nullopt when the request is refused or unanswered, so callers can both ASSERT on
    // presence and time how long the request took.
    std::optional<status_reply> status_get()
    {
        status_reply r;
        const outcome o = call("interface_zip_portal_configuration_status", controller, portal_cls, {},
                               [&](avro_value_t *p) {
                                   r.utime = get_long(p, "utime");
                                   r.set_time = get_long(p, "set_time");
                                   r.status = get_int(p, "status");
                               });
        if (!o.answered())
            return std::nullopt;
        return r;
    }

    // Looks up a registered message descriptor by name so a test can call its handlers one at a
    // time; on failure the EXPECT records it and null is returned for the caller to check.
    const zwp_avi_message_interfaces *descriptor(const char *name)
    {
        const zwp_avi_message_interfaces *found = nullptr;
        EXPECT_EQ(zwp_avi_interface_message_find(zwp_avi_interface_list_get(registry), name, &found), 0) << name;
        return found;
    }
};

TEST_F(zip_gateway_fixture, UnsolicitedDestinationGetAnswersOurOwnAddressAndPort)
{
    int64_t utime = 0;
    bytes dest, local;
    int32_t dest_port = -1, local_port = -1;
    // Reused before and after the set, overwriting the captured fields on each call.
    auto get = [&] {
        return call("interface_zip_gateway_unsolicited_destination_get", controller, gw_cls, {},
                    [&](avro_value_t *p) {
                        utime = get_long(p, "utime");
                        dest = fixed_bytes(p, "unsolicited_ipv6_destination");
                        local = fixed_bytes(p, "local_ipv6_address");
                        dest_port = get_int(p, "unsolicited_destination_port");
                        local_port = get_int(p, "local_destination_port");
                    });
    };
    ASSERT_TRUE(get().answered());
    EXPECT_NE(utime, 0);
    // The gateway is IPv4: our address towards it is IPv4-mapped.
    ASSERT_EQ(local.size(), 16u);
    // An IPv4-mapped IPv6 address starts with ten zero bytes and two 0xFF bytes; byte 12, 127, is
    // the first octet of a loopback IPv4 address.
    EXPECT_EQ(bytes(local.begin(), local.begin() + 12), (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(local[12], 127);
    // The local port reported is the port the host side of the library listens on.
    EXPECT_EQ(local_port, zwnet_host_port_get(zwp_net_hc_get(net)));
    // The daemon pointed the gateway at itself when the network started.
    EXPECT_EQ(dest, local);
    EXPECT_EQ(dest_port, local_port);

    const bytes elsewhere = addr("fd00::5");
    ASSERT_TRUE(run("interface_zip_gateway_unsolicited_destination_set", controller, gw_cls, [&](avro_value_t *p) {
                    set_int(p, "unsolicited_destination_port", 4999);
                    set_fixed(p, "unsolicited_ipv6_destination", elsewhere);
                }).answered());
    // The simulator reports the destination as an array and port pair, so the expected address is
    // copied into the same shape.
    std::array<uint8_t, 16> expected{};
    std::copy(elsewhere.begin(), elsewhere.end(), expected.begin());
    EXPECT_EQ(sim->app->unsol_destination(), std::make_pair(expected, uint16_t{4999}));
    ASSERT_TRUE(get().answered());
    EXPECT_EQ(dest, elsewhere);
    EXPECT_EQ(dest_port, 4999);
    // Setting the destination elsewhere does not change our own local port.
    EXPECT_EQ(local_port, zwnet_host_port_get(zwp_net_hc_get(net)));
}

TEST_F(zip_gateway_fixture, ModeSetAndGetRoundTripWithThePortalPeer)
{
    struct mode_reply {
        // Every field starts at -1 so a field the reader did not fill is visible.
        int32_t status = -1, mode = -1, present = -1, port = -1, length = -1;
        bytes address, name;
    };
    auto get = [&](mode_reply *r) {
        return call("interface_zip_gateway_mode_get", controller, gw_cls, {}, [&](avro_value_t *p) {
            r->status = get_int(p, "status");
            r->mode = get_int(p, "mode");
            r->present = get_int(p, "profile_present");
            r->port = get_int(p, "port");
            r->length = get_int(p, "peer_name_length");
            r->address = fixed_bytes(p, "ipv6_address");
            r->name = fixed_bytes(p, "peer_name");
        });
    };
    const bytes peer = addr("fd00::7");
    // Mode 2 carries a peer, so the address, port and name are all sent.
    ASSERT_TRUE(mode_set(2, peer, 44123, "portal a").answered());
    // The peer follows the mode in a frame of its own.
    EXPECT_TRUE(eventually([&] { return sim->app->zip_gateway().peer.has_value(); }));
    const sim::zip_gateway_state seen = sim->app->zip_gateway();
    EXPECT_EQ(seen.mode, 2);
    ASSERT_TRUE(seen.peer);
    EXPECT_EQ(seen.peer->name, "portal a");
    EXPECT_EQ(seen.peer->port, 44123);

    mode_reply r;
    ASSERT_TRUE(get(&r).answered());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.port, 44123);
    EXPECT_EQ(r.address, peer);
    // 8 is the length of "portal a".
    EXPECT_EQ(r.length, 8);
    EXPECT_EQ(r.name, name_field("portal a"));

    // Stand-alone: no peer is read or sent, and the gateway names none.
    ASSERT_TRUE(mode_set(1, addr("fd00::9"), 1, "ignored").answered());
    EXPECT_TRUE(eventually([&] { return sim->app->zip_gateway().mode == 1; }));
    // Stand-alone mode sends no peer frame, so the simulator still holds the peer from the earlier
    // set.
    EXPECT_EQ(sim->app->zip_gateway().peer->name, "portal a");
    ASSERT_TRUE(get(&r).answered());
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.present, 0);
    EXPECT_EQ(r.length, 0);
    // With no profile present the name comes back as all 63 bytes zero and its length as 0.
    EXPECT_EQ(r.name, bytes(63, 0));

    // Lock set takes plain int fields, so it goes through call with a name-to-value list rather
    // than a filler.
    ASSERT_TRUE(call("interface_zip_gateway_lock_set", controller, gw_cls, {{"lock", 1}, {"show", 1}}).answered());
    EXPECT_TRUE(eventually([&] { return sim->app->zip_gateway().locked && sim->app->zip_gateway().show; }));
}

// Values beyond their fields' widths are refused with their lines, and the
// gateway hears nothing of them.
TEST_F(zip_gateway_fixture, ValuesOutOfTheirWidthsAreRefusedBeforeAnythingIsSent)
{
    // A snapshot taken before any refused request, so the end of the test can show nothing
    // changed.
    const sim::zip_gateway_state before = sim->app->zip_gateway();
    // A valid configuration; each variant below changes a single prefix length so only that field
    // can cause the refusal.
    const portal_cfg ok{addr("fd00::1"), addr("fd01::"), addr("fd00::fe"), addr("fd02::"), 64, 48};
    portal_cfg long_lan = ok, long_portal = ok, lan_129 = ok, portal_255 = ok;
    // 300 and 256 do not fit in a byte; 129 and 255 do fit in one but are still refused.
    long_lan.lan_len = 300;
    long_portal.portal_len = 256;
    // An IPv6 prefix is at most 128 bits long.
    lan_129.lan_len = 129;
    portal_255.portal_len = 255;
    // Each request is paired with the log line its refusal must produce: mode 300 exceeds a byte,
    // port 70000 exceeds 65535, and length 64 exceeds the 63-byte name field holding "p".
    const struct {
        std::function<outcome()> request;
        const char *error;
    } cases[] = {
        {[&] { return mode_set(300); }, "Invalid GW mode: 300"},
        {[&] { return mode_set(2, addr("fd00::7"), 70000, "p"); }, "Invalid GW peer port: 70000"},
        {[&] { return mode_set(2, addr("fd00::7"), 1, "p", 64); }, "Invalid GW profile settings"},
        {[&] { return call("interface_zip_gateway_lock_set", controller, gw_cls, {{"lock", 256}, {"show", 0}}); },
         "Invalid GW lock: 256"},
        {[&] { return call("interface_zip_gateway_lock_set", controller, gw_cls, {{"lock", 0}, {"show", -1}}); },
         "Invalid GW show: -1"},
        {[&] {
             return run("interface_zip_gateway_unsolicited_destination_set", controller, gw_cls, [&](avro_value_t *p) {
                 set_int(p, "unsolicited_destination_port", 70000);
                 set_fixed(p, "unsolicited_ipv6_destination", addr("fd00::5"));
             });
         },
         "Invalid unsolicited destination port: 70000"},
        {[&] { return configuration_set(long_lan); }, "Invalid LAN IPv6 prefix length: 300"},
        {[&] { return configuration_set(long_portal); }, "Invalid portal IPv6 prefix length: 256"},
        {[&] { return configuration_set(lan_129); }, "Invalid LAN IPv6 prefix length: 129"},
        {[&] { return configuration_set(portal_255); }, "Invalid portal IPv6 prefix length: 255"},
    };
    // The log is cleared before each case, so each line is matched against its own request only.
    for (const auto &c : cases) {
        log.clear();
        EXPECT_FALSE(c.request().answered()) << c.error;
        EXPECT_TRUE(log.contains(c.error)) << c.error;
    }
    const sim::zip_gateway_state after = sim->app->zip_gateway();
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_FALSE(after.peer);
    EXPECT_FALSE(after.locked);
    EXPECT_EQ(after.portal_sets, before.portal_sets);
    // The unsolicited destination port is still the host port set up at start, showing the refused
    // destination set reached nothing.
    EXPECT_EQ(sim->app->unsol_destination().second, zwnet_host_port_get(zwp_net_hc_get(net)));
}

// Fixed fields of another size than the gateway's (a client with another
// protocol file) are refused by the argument handlers with their lines.
TEST_F(zip_gateway_fixture, FixedFieldsOfAnotherSizeAreRefused)
{
    // Hand-written schemas that differ from the gateway's only in one fixed field's size (62
    // instead of 63, 4 instead of 16); the last case is refused without a line of its own.
    const struct {
        const char *message;
        const char *schema;
        const char *error; // null: refused without a line of its own
    } cases[] = {
        {"interface_zip_gateway_mode_set",
         R"({"type":"record","name":"M","fields":[{"name":"mode","type":"int"},{"name":"port","type":"int"},
             {"name":"peer_name_length","type":"int"},
             {"name":"ipv6_address","type":{"type":"fixed","name":"A","size":16}},
             {"name":"peer_name","type":{"type":"fixed","name":"N","size":62}}]})",
         "Invalid GW profile settings"},
        {"interface_zip_gateway_mode_set",
         R"({"type":"record","name":"M","fields":[{"name":"mode","type":"int"},{"name":"port","type":"int"},
             {"name":"peer_name_length","type":"int"},
             {"name":"ipv6_address","type":{"type":"fixed","name":"A","size":4}},
             {"name":"peer_name","type":{"type":"fixed","name":"N","size":63}}]})",
         "Invalid GW profile settings"},
        {"interface_zip_gateway_unsolicited_destination_set",
         R"({"type":"record","name":"U","fields":[{"name":"unsolicited_destination_port","type":"int"},
             {"name":"unsolicited_ipv6_destination","type":{"type":"fixed","name":"A","size":4}}]})",
         "Invalid unsolicited ipv6 destination value field size"},
        {"interface_zip_portal_configuration_set",
         R"({"type":"record","name":"C","fields":[
             {"name":"lan_ipv6_addr","type":{"type":"fixed","name":"A","size":16}},
             {"name":"lan_ipv6_prefix_len","type":"int"},
             {"name":"portal_ipv6_prefix","type":{"type":"fixed","name":"B","size":4}},
             {"name":"portal_ipv6_prefix_len","type":"int"},{"name":"default_gw_ipv6_addr","type":"A"},
             {"name":"pan_ipv6_prefix","type":"A"}]})",
         nullptr},
    };
    // Each case builds a generic record from its schema; apart from mode, its fields keep their
    // default values.
    for (const auto &c : cases) {
        avro_schema_t schema = nullptr;
        ASSERT_EQ(avro_schema_from_json_length(c.schema, std::strlen(c.schema), &schema), 0) << avro_strerror();
        avro_value_iface_t *iface = avro_generic_class_from_schema(schema);
        avro_value_t record;
        ASSERT_EQ(avro_generic_value_new(iface, &record), 0);
        avro_value_t mode;
        // Only the mode set schemas have a mode field; it is set to 2 so that the handler goes on
        // to read the peer fields.
        if (avro_value_get_by_name(&record, "mode", &mode, nullptr) == 0)
            avro_value_set_int(&mode, 2);
        const zwp_avi_message_interfaces *message = descriptor(c.message);
        ASSERT_TRUE(message && message->argument_handler);
        log.clear();
        void *arguments = nullptr;
        // The handler returns 22 and leaves arguments null, so there is nothing for argument_free
        // to release.
        EXPECT_EQ(message->argument_handler(&record, &arguments), 22) << c.message;
        EXPECT_EQ(arguments, nullptr);
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.error;
        }
        // Record, class and schema are released in the reverse order of their creation.
        avro_value_decref(&record);
        avro_value_iface_decref(iface);
        avro_schema_decref(schema);
    }
}

TEST_F(zip_gateway_fixture, PortalConfigurationRoundTripsAndItsStatusFollows)
{
    // No set made: the status answers at once, all zeros.
    const auto none = status_get();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->utime, 0);
    EXPECT_EQ(none->set_time, 0);
    EXPECT_EQ(none->status, 0);

    // The prefix lengths 64 and 48 are checked later both in the simulator's state and in the get
    // reply.
    const portal_cfg c{addr("fd00::1"), addr("fd01:2::"), addr("fd00::fe"), addr("fd02:3::"), 64, 48};
    ASSERT_TRUE(configuration_set(c).answered());
    const auto done = status_get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, sim::zip_portal_status_ok);
    EXPECT_GT(done->set_time, 0);
    // The status get's utime is never earlier than the set it reports on.
    EXPECT_GE(done->utime, done->set_time);
    const sim::zip_portal_config seen = sim->app->zip_gateway().portal;
    EXPECT_EQ(bytes(seen.lan_addr.begin(), seen.lan_addr.end()), c.lan);
    EXPECT_EQ(seen.portal_prefix_len, 48);

    // Maps let the reader store each fixed field and length under its own name.
    std::map<std::string, bytes> fixed;
    std::map<std::string, int32_t> lengths;
    int64_t utime = 0;
    ASSERT_TRUE(call("interface_zip_portal_configuration_get", controller, portal_cls, {}, [&](avro_value_t *p) {
                    utime = get_long(p, "utime");
                    for (const char *f : {"lan_ipv6_addr", "portal_ipv6_prefix", "default_gw_ipv6_addr",
                                          "pan_ipv6_prefix"})
                        fixed[f] = fixed_bytes(p, f);
                    for (const char *f : {"lan_ipv6_prefix_len", "portal_ipv6_prefix_len"})
                        lengths[f] = get_int(p, f);
                }).answered());
    EXPECT_NE(utime, 0);
    EXPECT_EQ(fixed["lan_ipv6_addr"], c.lan);
    EXPECT_EQ(fixed["portal_ipv6_prefix"], c.portal);
    EXPECT_EQ(fixed["default_gw_ipv6_addr"], c.gw);
    EXPECT_EQ(fixed["pan_ipv6_prefix"], c.pan);
    EXPECT_EQ(lengths["lan_ipv6_prefix_len"], 64);
    EXPECT_EQ(lengths["portal_ipv6_prefix_len"], 48);

    // A report without data clears the stored configuration and still ends
    // a get that waits for it (the gateway's own answer is held back).
    config.report_wait_timeout = 120;
    sim->app->silence_next(0x61, 0x03);
    // The library's own interface descriptor, needed to call the report callback directly.
    zwif_desc_t intf = library_if(controller, portal_cls);
    // The get runs on its own thread because it blocks until a report ends its wait.
    auto pending = std::async(std::launch::async, [&] {
        return call("interface_zip_portal_configuration_get", controller, portal_cls, {}, [&](avro_value_t *p) {
            fixed["lan_ipv6_addr"] = fixed_bytes(p, "lan_ipv6_addr");
            lengths["lan_ipv6_prefix_len"] = get_int(p, "lan_ipv6_prefix_len");
        });
    });
    EXPECT_TRUE(eventually(
        [&] {
            // The null report is sent again on each try because the first one may arrive before
            // the get has begun to wait.
            zwp_avi_interfaces_zip_portal_configuration_report_cb(&intf, nullptr);
            return pending.wait_for(100ms) == std::future_status::ready;
        },
        60s));
    EXPECT_TRUE(pending.get().answered());
    // The zeros come from the stored configuration that the null report cleared.
    EXPECT_EQ(fixed["lan_ipv6_addr"], bytes(16, 0));
    EXPECT_EQ(lengths["lan_ipv6_prefix_len"], 0);
    EXPECT_TRUE(log.contains("NULL portal configuration pointer"));
}

// A set the library refuses leaves nothing pending: the next status get
// answers at once rather than after the whole limit.
TEST_F(zip_gateway_fixture, RefusedSetLeavesNoStatusToWaitFor)
{
    // A 120 s budget means any status wait would break the 60 s bound checked below.
    config.report_wait_timeout = 120;
    const zwp_avi_message_interfaces *set = descriptor("interface_zip_portal_configuration_set");
    ASSERT_TRUE(set && set->hcapi_call);
    // The descriptor tree is locked while the interface is found and the set is called, then
    // unlocked before the status request is made.
    ASSERT_EQ(zwp_net_desc_lock(net), 0);
    const zwif_desc_t *intf = nullptr;
    uint32_t status = 0;
    // Starts nonzero so that a failed find fails the ASSERT below instead of passing silently.
    int called = 22;
    if (zwp_desc_if_find(zwp_net_desc_tree_get(net), controller, 0, portal_cls, &intf) == 0)
        called = set->hcapi_call(intf, nullptr, &status); // no configuration: the library refuses it
    ASSERT_EQ(zwp_net_desc_unlock(net), 0);
    ASSERT_EQ(called, 0);
    // The call itself returns 0 while the status carries the library's refusal as a negative
    // value.
    EXPECT_LT(static_cast<int32_t>(status), 0);

    const auto start = steady::now();
    const auto answer = status_get();
    ASSERT_TRUE(answer);
    EXPECT_LT(steady::now() - start, 60s) << "the status get waited for a set that never left";
    // set_time shows that the set was recorded; utime 0 shows that no status report ever arrived.
    EXPECT_GT(answer->set_time, 0);
    EXPECT_EQ(answer->utime, 0);
}

// A set whose status never comes (the gateway's answer lost) costs one
// whole wait; the gets after it answer at once.
TEST_F(zip_gateway_fixture, LostStatusCostsOneWaitOnly)
{
    // A short budget keeps the one expected full wait brief.
    constexpr uint32_t limit = 4;
    config.report_wait_timeout = limit;
    // The gateway's status for this set never arrives, so the first status get can only end on its
    // timeout.
    sim->app->silence_next(0x61, 0x01);
    const portal_cfg c{addr("fd00::1"), addr("fd01::"), addr("fd00::fe"), addr("fd02::"), 64, 48};
    ASSERT_TRUE(configuration_set(c).answered());

    auto start = steady::now();
    ASSERT_TRUE(status_get());
    // The first status get waits out its whole budget of 4 s.
    EXPECT_GE(steady::now() - start, std::chrono::seconds(limit));
    // With the budget raised to 120 s, a second full wait would fail the 60 s check below.
    config.report_wait_timeout = 120;
    start = steady::now();
    ASSERT_TRUE(status_get());
    EXPECT_LT(steady::now() - start, 60s);
}

// A status request waits for the set that was pending when it was asked. A
// set made while it waits (its lock given up) is another set: the request
// ends without clearing that set's mark, so the next status request still
// waits for it. The request's steps are run one by one, so that the second
// set falls between them.
TEST_F(zip_gateway_fixture, ASetMadeDuringAStatusWaitStaysPendingAfterIt)
{
    constexpr uint32_t limit = 4;
    config.report_wait_timeout = limit;
    const portal_cfg c{addr("fd00::1"), addr("fd01::"), addr("fd00::fe"), addr("fd02::"), 64, 48};
    sim->app->silence_next(0x61, 0x01);
    ASSERT_TRUE(configuration_set(c).answered());

    // The status request's steps are called by hand so that a second set can be placed between its
    // wait and its result.
    const zwp_avi_message_interfaces *status = descriptor("interface_zip_portal_configuration_status");
    ASSERT_TRUE(status && status->argument_handler && status->hcapi_call && status->report_wait &&
                status->result_get);
    void *args = nullptr;
    // The status request takes no fields, so a null record is passed in.
    ASSERT_EQ(status->argument_handler(nullptr, &args), 0);
    auto find = [&](const zwif_desc_t **intf) {
        return zwp_desc_if_find(zwp_net_desc_tree_get(net), controller, 0, portal_cls, intf);
    };
    const zwif_desc_t *intf = nullptr;
    uint32_t sent = 0;
    ASSERT_EQ(zwp_net_desc_lock(net), 0);
    ASSERT_EQ(find(&intf), 0);
    EXPECT_EQ(status->hcapi_call(intf, args, &sent), 0);
    // A nonzero result means that the report being waited for has not yet come.
    EXPECT_NE(status->report_wait(intf, args), 0) << "the first set's status has not come";
    // Releasing the lock here lets the second configuration set go through.
    ASSERT_EQ(zwp_net_desc_unlock(net), 0);

    // The second set, its status lost as well, while the first request waits.
    sim->app->silence_next(0x61, 0x01);
    ASSERT_TRUE(configuration_set(c).answered());

    void *result = nullptr;
    ASSERT_EQ(zwp_net_desc_lock(net), 0);
    ASSERT_EQ(find(&intf), 0);
    // The wait ends because the set it was waiting for is no longer the pending one.
    EXPECT_EQ(status->report_wait(intf, args), 0) << "the set waited for is no longer the pending one";
    EXPECT_EQ(status->result_get(intf, args, &result), 0);
    ASSERT_EQ(zwp_net_desc_unlock(net), 0);
    // The result and the arguments are freed as the request path itself would free them.
    status->result_free(result);
    status->argument_free(args);

    const auto start = steady::now();
    ASSERT_TRUE(status_get());
    // A third status get waits its full budget, which shows that the second set's mark survived
    // the first request.
    EXPECT_GE(steady::now() - start, std::chrono::seconds(limit)) << "the second set's mark was cleared";
}

} // namespace
