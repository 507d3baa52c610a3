/*
 * Serves two message sets, each with its own module state: the gateway's (mode get and set, lock
 * set, unsolicited destination get and set) and the portal's (configuration get and set, and a
 * status request). Each get asks the library with one of the report callbacks at the end, which
 * write a single record under report_store and touch its kind; the get waits on that kind and
 * replies from the record. The unsolicited destination reply also carries the daemon's own address
 * and port towards the gateway, worked out for each answer. The portal's status request sends
 * nothing: a configuration set marks itself pending under a running number, the status callback
 * clears the mark, and the status request waits until the mark it saw when called is gone,
 * dropping it itself if no status ever came.
 */
#include "daemon/messages/zwp_avi_if_zip_gateway.h"

#include "avi/zw_avro.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_net.h"
#include "hcapi/include/zwif_call.h"
#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/include/zwnet.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

using namespace zwp_if;

// The command_class of every descriptor in each table: the first for the gateway messages, the
// second for the portal messages.
constexpr uint64_t k_gateway_class = 0x5F;
constexpr uint64_t k_portal_class = 0x61;

using addr16 = fixed16;
using name63 = fixed63;
// The mode set copies up to ZWIF_GW_PEER_NAME_MAX bytes out of a name63, so the two sizes must
// agree.
static_assert(sizeof(name63) == ZWIF_GW_PEER_NAME_MAX);

// ---------------------------------------------------------------------------
// Z/IP Gateway: state
// ---------------------------------------------------------------------------

struct mode_record {
    uint64_t utime;
    uint8_t status;
    uint8_t mode;
    // 1 only when the report came with a peer; otherwise this and every profile field below stay
    // zero.
    uint8_t profile_present;
    addr16 ipv6_address;
    uint16_t port;
    // At most ZWIF_GW_PEER_NAME_MAX: the callback caps it before copying that many bytes of
    // peer_name.
    uint8_t peer_name_length;
    name63 peer_name;
};

// destination and port are what the gateway reported; the local fields are written only into the
// copy that unsolicited_result_get makes for each reply.
struct unsolicited_record {
    uint64_t utime;
    addr16 destination;
    uint16_t port;
    addr16 local_address; // filled per answer, never stored
    uint16_t local_port;
};

// Each record's kind is touched by its report callback, and the matching get waits on that kind
// through kind_wait.
struct gateway_state : module_state<gateway_state> {
    single<mode_record> mode;
    single<unsolicited_record> unsolicited;
};

constexpr out_field<mode_record> k_mode_reply[] = {
    {"utime", &mode_record::utime},
    {"status", &mode_record::status},
    {"mode", &mode_record::mode},
    {"profile_present", &mode_record::profile_present},
    {"port", &mode_record::port},
    {"peer_name_length", &mode_record::peer_name_length},
    {"ipv6_address", &mode_record::ipv6_address},
    {"peer_name", &mode_record::peer_name},
};

constexpr out_field<unsolicited_record> k_unsolicited_reply[] = {
    {"utime", &unsolicited_record::utime},
    {"unsolicited_destination_port", &unsolicited_record::port},
    {"local_destination_port", &unsolicited_record::local_port},
    {"unsolicited_ipv6_destination", &unsolicited_record::destination},
    {"local_ipv6_address", &unsolicited_record::local_address},
};

// ---------------------------------------------------------------------------
// Z/IP Gateway: requests
// ---------------------------------------------------------------------------

// The peer is read only for portal mode; any other mode sends an all-zero
// profile (and the library refuses modes it does not know).
struct mode_args {
    uint8_t mode;
    // Filled only when the mode is portal mode.
    zwif_gw_peer_t peer;
};

int mode_set_argument(avro_value_t *parameter, void **arguments)
{
    int32_t mode = 0;
    if (arg_int(parameter, "mode", &mode) != 0 || arg_check(mode, check::u8, "Invalid GW mode: %d") != 0)
        return 22;
    // Allocated before the portal fields are read, so every failure after this point must delete
    // args.
    auto *args = args_new<mode_args>();
    if (!args)
        return 22;
    args->mode = static_cast<uint8_t>(mode);
    // Only portal mode reads the profile; any other mode leaves peer as args_new gave it.
    if (mode == ZWIF_GW_MODE_PORTAL) {
        int32_t port = 0, length = 0;
        addr16 address{};
        name63 name{};
        if (arg_int(parameter, "port", &port) != 0 || arg_int(parameter, "peer_name_length", &length) != 0) {
            delete args;
            return 22;
        }
        // length must be 0 to ZWIF_GW_PEER_NAME_MAX, which keeps the copy of `length` bytes below
        // inside both name and peer.name; a length of 64 is refused here.
        if (arg_fixed(parameter, "ipv6_address", &address) != 0 || arg_fixed(parameter, "peer_name", &name) != 0 ||
            length < 0 || length > ZWIF_GW_PEER_NAME_MAX) {
            ZWS_LOG_ERROR("Invalid GW profile settings");
            delete args;
            return 22;
        }
        // The port goes to the peer's 16-bit field, so it is checked to that range before the
        // cast.
        if (arg_check(port, check::u16, "Invalid GW peer port: %d") != 0) {
            delete args;
            return 22;
        }
        args->peer.port = static_cast<uint16_t>(port);
        std::memcpy(args->peer.addr, address.data(), address.size());
        args->peer.name_len = static_cast<uint8_t>(length);
        // Only the first `length` bytes of the 63 read are kept: with a length of 5, bytes 5 to 62
        // of the request are dropped.
        std::memcpy(args->peer.name, name.data(), static_cast<size_t>(length));
    }
    *arguments = args;
    return 0;
}

// Both are checked to a byte by k_lock_fields before lock_set casts them.
struct lock_args {
    int32_t lock;
    int32_t show;
};
constexpr arg_field<lock_args> k_lock_fields[] = {
    {"lock", &lock_args::lock, check::u8, "Invalid GW lock: %d"},
    {"show", &lock_args::show, check::u8, "Invalid GW show: %d"},
};

struct unsolicited_args {
    uint16_t port;
    addr16 destination;
};

// Reads and checks every field before allocating, so no failure here has anything to free.
int unsolicited_set_argument(avro_value_t *parameter, void **arguments)
{
    int32_t port = 0;
    addr16 destination{};
    if (arg_int(parameter, "unsolicited_destination_port", &port) != 0 ||
        arg_check(port, check::u16, "Invalid unsolicited destination port: %d") != 0)
        return 22;
    if (arg_fixed(parameter, "unsolicited_ipv6_destination", &destination) != 0) {
        ZWS_LOG_ERROR("Invalid unsolicited ipv6 destination value field size");
        return 22;
    }
    auto *args = args_new<unsolicited_args>();
    if (!args)
        return 22;
    *args = {static_cast<uint16_t>(port), destination};
    *arguments = args;
    return 0;
}

// ---------------------------------------------------------------------------
// Z/IP Gateway: calls and results
// ---------------------------------------------------------------------------

int mode_get(const zwif_desc_t *intf, void *)
{
    return zwif_gw_mode_get(intf, zwp_avi_interfaces_zip_gateway_mode_report_cb);
}

// The peer pointer lives in the request's arguments, which stay until args_free releases them
// after the call.
int mode_set(const zwif_desc_t *intf, void *a)
{
    const mode_args &args = args_of<mode_args>(a);
    return zwif_gw_mode_set(intf, args.mode, &args.peer);
}

int lock_set(const zwif_desc_t *intf, void *a)
{
    const lock_args &args = args_of<lock_args>(a);
    return zwif_gw_lock_set(intf, static_cast<uint8_t>(args.lock), static_cast<uint8_t>(args.show));
}

int unsolicited_get(const zwif_desc_t *intf, void *)
{
    return zwif_gw_unsolic_get(intf, zwp_avi_interfaces_zip_gateway_unsolicited_report_cb);
}

int unsolicited_set(const zwif_desc_t *intf, void *a)
{
    const unsolicited_args &args = args_of<unsolicited_args>(a);
    return zwif_gw_unsolic_set(intf, args.destination.data(), args.port);
}

// Our own address towards the gateway and our port: what a client sets as
// the unsolicited destination to have the gateway send to this daemon. An
// IPv4 gateway is reached from an IPv4 address, given IPv4-mapped.
int local_destination(const zwif_desc_t *intf, unsolicited_record *rec)
{
    // Without a network context or a library handle there is no local address to give, and the
    // reply fails with 22.
    auto *net = static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf));
    zwnet_p hc = net ? zwp_net_hc_get(net) : nullptr;
    if (!hc)
        return 22;
    zwp_gw_t gw{};
    zwp_net_gw_params_get(net, &gw);
    // Cleared first, so the ten leading bytes of the IPv4-mapped form below stay zero.
    rec->local_address = {};
    // The branch that asks the library for a 4-byte address. A local address a.b.c.d becomes bytes
    // 0 to 9 zero, 10 and 11 set to 0xFF, and 12 to 15 holding a, b, c and d.
    if (gw.addr_type == 1) {
        uint8_t v4[4] = {};
        if (zwnet_local_addr_for_peer(hc, gw.addr, v4, 1) != 0)
            return 22;
        rec->local_address[10] = 0xFF;
        rec->local_address[11] = 0xFF;
        std::memcpy(rec->local_address.data() + 12, v4, sizeof v4);
    } else if (zwnet_local_addr_for_peer(hc, gw.addr, rec->local_address.data(), 0) != 0) {
        return 22;
    }
    // The host port from the library handle, the port this daemon is reached on.
    rec->local_port = zwnet_host_port_get(hc);
    return 0;
}

int unsolicited_result_get(const zwif_desc_t *intf, void *, void **out)
{
    unsolicited_record rec{};
    {
        // The lock is held only for the copy, inside its own block; the local address is then
        // written into the copy, so the stored record never holds it.
        locked<gateway_state> state(intf, gateway_state::state_error);
        if (!state)
            return 22;
        rec = state->unsolicited.record;
    }
    // A stored report alone is not enough: if the local address cannot be found, the whole get
    // fails.
    if (local_destination(intf, &rec) != 0) {
        ZWS_LOG_ERROR("Failed to get the local address towards the gateway");
        return 22;
    }
    return result_make(rec, out);
}

// The gets wait on their record's kind and reply from it; the sets give no report_wait and reply
// only with the call's status.
constexpr zwp_avi_message_interfaces k_gateway_messages[] = {
    descriptor<gateway_state>({.name = "interface_zip_gateway_mode_get",
                               .command_class = k_gateway_class,
                               .report_wait = kind_wait<gateway_state, &gateway_state::mode>,
                               .hcapi_call = get_call<gateway_state, mode_get>,
                               .result_get = result_get<gateway_state, mode_record,
                                                        single_take<gateway_state, &gateway_state::mode>>,
                               .result_handler = result_handler<mode_record, k_mode_reply>,
                               .result_free = result_free<mode_record>},
                              true),
    descriptor<gateway_state>({.name = "interface_zip_gateway_mode_set",
                               .command_class = k_gateway_class,
                               .arguments = reader<mode_set_argument, args_free<mode_args>>,
                               .hcapi_call = set_call<mode_set>},
                              false),
    descriptor<gateway_state>(args_set<lock_args, k_lock_fields, lock_set>("interface_zip_gateway_lock_set",
                                                                           k_gateway_class),
                              false),
    descriptor<gateway_state>(
        {.name = "interface_zip_gateway_unsolicited_destination_get",
         .command_class = k_gateway_class,
         .report_wait = kind_wait<gateway_state, &gateway_state::unsolicited>,
         .hcapi_call = get_call<gateway_state, unsolicited_get>,
         .result_get = unsolicited_result_get,
         .result_handler = result_handler<unsolicited_record, k_unsolicited_reply>,
         .result_free = result_free<unsolicited_record>},
        false),
    descriptor<gateway_state>({.name = "interface_zip_gateway_unsolicited_destination_set",
                               .command_class = k_gateway_class,
                               .arguments = reader<unsolicited_set_argument, args_free<unsolicited_args>>,
                               .hcapi_call = set_call<unsolicited_set>},
                              false),
};

// ---------------------------------------------------------------------------
// Z/IP Portal: state
// ---------------------------------------------------------------------------

struct configuration_record {
    uint64_t utime;
    addr16 lan_address;
    uint8_t lan_prefix_length;
    addr16 portal_prefix;
    uint8_t portal_prefix_length;
    addr16 default_gateway;
    addr16 pan_prefix;
};

struct status_record {
    uint64_t utime; // of the status
    // When the latest set was marked pending, stamped by pending_mark, not by the status report.
    uint64_t set_time;
    uint8_t status;
};

// status is a plain record with no kind: waits for it go by the pending mark instead.
struct portal_state : module_state<portal_state> {
    single<configuration_record> configuration;
    status_record status{};
    // The set whose status has not come yet (0: none); each set takes the
    // next number, so a mark is only ever cleared for its own set.
    uint64_t pending = 0;
    // Counts the sets made; it starts at 0 and is raised before use, so the first set is 1 and 0
    // always means none.
    uint64_t sets = 0;
};

constexpr out_field<configuration_record> k_configuration_reply[] = {
    {"utime", &configuration_record::utime},
    {"lan_ipv6_prefix_len", &configuration_record::lan_prefix_length},
    {"portal_ipv6_prefix_len", &configuration_record::portal_prefix_length},
    {"lan_ipv6_addr", &configuration_record::lan_address},
    {"portal_ipv6_prefix", &configuration_record::portal_prefix},
    {"default_gw_ipv6_addr", &configuration_record::default_gateway},
    {"pan_ipv6_prefix", &configuration_record::pan_prefix},
};
constexpr out_field<status_record> k_status_reply[] = {
    {"utime", &status_record::utime},
    {"set_time", &status_record::set_time},
    {"status", &status_record::status},
};

// ---------------------------------------------------------------------------
// Z/IP Portal: requests
// ---------------------------------------------------------------------------

// The configuration set's six fields in their order; the prefix lengths go
// to the gateway in a byte each and are refused beyond it.
int configuration_set_argument(avro_value_t *parameter, void **arguments)
{
    struct address_field {
        const char *name;
        uint8_t (zwif_portal_cfg_t::*member)[16];
    };
    // Each request field's 16 bytes go to the configuration array that the member pointer names.
    static constexpr address_field k_addresses[] = {
        {"lan_ipv6_addr", &zwif_portal_cfg_t::lan_addr},
        {"portal_ipv6_prefix", &zwif_portal_cfg_t::portal_prefix},
        {"default_gw_ipv6_addr", &zwif_portal_cfg_t::gw_addr},
        {"pan_ipv6_prefix", &zwif_portal_cfg_t::pan_prefix},
    };
    struct length_field {
        const char *name;
        uint8_t zwif_portal_cfg_t::*member;
        const char *error;
    };
    // An IPv6 prefix is at most the address's 128 bits.
    static constexpr check k_prefix_length{0, 128};
    static constexpr length_field k_lengths[] = {
        {"lan_ipv6_prefix_len", &zwif_portal_cfg_t::lan_prefix_len, "Invalid LAN IPv6 prefix length: %d"},
        {"portal_ipv6_prefix_len", &zwif_portal_cfg_t::portal_prefix_len, "Invalid portal IPv6 prefix length: %d"},
    };
    // Allocated first, so each failure below deletes cfg before returning 22.
    auto *cfg = args_new<zwif_portal_cfg_t>();
    if (!cfg)
        return 22;
    for (const address_field &field : k_addresses) {
        addr16 bytes{};
        if (arg_fixed(parameter, field.name, &bytes) != 0) {
            delete cfg;
            return 22;
        }
        std::memcpy(cfg->*field.member, bytes.data(), bytes.size());
    }
    for (const length_field &field : k_lengths) {
        int32_t value = 0;
        if (arg_int(parameter, field.name, &value) != 0 || arg_check(value, k_prefix_length, field.error) != 0) {
            delete cfg;
            return 22;
        }
        // The check above keeps the value within 0 to 128, so the cast to a byte keeps it whole.
        cfg->*field.member = static_cast<uint8_t>(value);
    }
    *arguments = cfg;
    return 0;
}

// ---------------------------------------------------------------------------
// Z/IP Portal: calls and results
// ---------------------------------------------------------------------------

int configuration_get(const zwif_desc_t *intf, void *)
{
    return zwif_gw_cfg_get(intf, zwp_avi_interfaces_zip_portal_configuration_report_cb);
}

// Marks a new set pending and gives its number.
uint64_t pending_mark(const zwif_desc_t *intf)
{
    // Without state the set gets the number 0, which pending_clear ignores.
    locked<portal_state> state(intf, portal_state::state_error);
    if (!state)
        return 0;
    // With 3 sets made before, this set becomes number 4 and pending holds 4.
    state->pending = ++state->sets;
    state->status.set_time = zwu_time_now();
    return state->pending;
}

// Clears the mark of the set `set`, when it is still that set's.
void pending_clear(const zwif_desc_t *intf, uint64_t set)
{
    locked<portal_state> state(intf, portal_state::state_error);
    // A stale number does nothing: clearing set 4 while pending already holds 5 leaves set 5's
    // mark.
    if (state && set != 0 && state->pending == set)
        state->pending = 0;
}

// The set is marked pending before it leaves, as its status may come back
// at once. A set the library refuses never gets a status: its mark goes, so
// that the status gets after it answer at once rather than wait the limit.
int configuration_set(const zwif_desc_t *intf, void *a, uint32_t *status)
{
    // Checked before marking, so a request with no state is refused and nothing is sent.
    if (!state_of<portal_state>(intf, portal_state::state_error))
        return 22;
    const uint64_t set = pending_mark(intf);
    // The mark comes first: a status arriving before this call returns then clears the mark of
    // this very set.
    const int sent = zwif_gw_cfg_set(intf, args_at<const zwif_portal_cfg_t>(a),
                                     zwp_avi_interfaces_zip_portal_status_report_cb);
    // A negative result means the library refused the set, so no status will come to clear its
    // mark.
    if (sent < 0)
        pending_clear(intf, set);
    *status = static_cast<uint32_t>(sent);
    return 0;
}

// The status get sends nothing, yet waits for the status of the set pending
// when it was asked: the call slot only lets the wait run ("answered from
// the state") and notes in the request which set it waits for.
struct status_args {
    // True only once status_call has run; status_result_get drops a mark only for a request that
    // really waited.
    bool waited = false;
    // The pending number seen by status_call; 0 when no set was pending, which ends the wait at
    // once.
    uint64_t set = 0;
};

int status_arguments(avro_value_t *, void **arguments)
{
    // The request carries no fields: the parameter is not read at all.
    auto *args = new (std::nothrow) status_args{};
    if (!args) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *arguments = args;
    return 0;
}

int status_call(const zwif_desc_t *intf, void *a, uint32_t *status)
{
    auto *args = args_at<status_args>(a);
    locked<portal_state> state(intf, portal_state::state_error);
    if (!state || !args)
        return 22;
    // What the request waits for is fixed here, under the lock, at the time of the call rather
    // than when it was read.
    args->waited = true;
    args->set = state->pending;
    *status = 2;
    return 0;
}

// Done once the set waited for has its status (or none was pending); a set
// made meanwhile is the next status request's to wait for.
int status_wait(const zwif_desc_t *intf, void *a)
{
    const auto *args = args_at<status_args>(a);
    locked<portal_state> state(intf, portal_state::state_error);
    if (!state || !args)
        return 22;
    // 22 means keep waiting. Waiting for set 4: pending 4 gives 22; the status callback clearing
    // pending to 0 gives 0; a newer set making pending 5 also gives 0.
    return args->set != 0 && state->pending == args->set ? 22 : 0;
}

// A set whose status did not come within a whole wait (its frame was lost)
// will not get one: its mark goes, so later status gets answer at once. The
// mark of a set made during the wait stays.
int status_result_get(const zwif_desc_t *intf, void *a, void **out)
{
    const auto *args = args_at<status_args>(a);
    status_record rec{};
    {
        locked<portal_state> state(intf, portal_state::state_error);
        if (!state)
            return 22;
        // Only when this request waited and its own set is still pending did the wait end without
        // a status; a newer set's mark, or none, is left as it is.
        if (args && args->waited && args->set != 0 && state->pending == args->set) {
            ZWS_LOG_ERROR("No status came for the portal configuration set");
            state->pending = 0;
        }
        // The latest status stored, whichever set it answered.
        rec = state->status;
    }
    return result_make(rec, out);
}

// The status request joins its four parts: status_arguments, status_call, status_wait and
// status_result_get, all sharing status_args.
constexpr zwp_avi_message_interfaces k_portal_messages[] = {
    descriptor<portal_state>(
        {.name = "interface_zip_portal_configuration_get",
         .command_class = k_portal_class,
         .report_wait = kind_wait<portal_state, &portal_state::configuration>,
         .hcapi_call = get_call<portal_state, configuration_get>,
         .result_get = result_get<portal_state, configuration_record,
                                  single_take<portal_state, &portal_state::configuration>>,
         .result_handler = result_handler<configuration_record, k_configuration_reply>,
         .result_free = result_free<configuration_record>},
        true),
    descriptor<portal_state>({.name = "interface_zip_portal_configuration_set",
                              .command_class = k_portal_class,
                              .arguments = reader<configuration_set_argument, args_free<zwif_portal_cfg_t>>,
                              .hcapi_call = configuration_set},
                             false),
    descriptor<portal_state>({.name = "interface_zip_portal_configuration_status",
                              .command_class = k_portal_class,
                              .arguments = reader<status_arguments, args_free<status_args>>,
                              .report_wait = status_wait,
                              .hcapi_call = status_call,
                              .result_get = status_result_get,
                              .result_handler = result_handler<status_record, k_status_reply>,
                              .result_free = result_free<status_record>},
                             false),
};

} // namespace

int zwp_avi_interfaces_zip_gateway_init(zwu_array_list_t list) { return messages_register(list, k_gateway_messages); }

int zwp_avi_interfaces_zip_portal_init(zwu_array_list_t list) { return messages_register(list, k_portal_messages); }

void zwp_avi_interfaces_zip_gateway_mode_report_cb(zwif_desc_t *intf, int sts, uint8_t mode,
                                                   const zwif_gw_peer_t *peer)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    report_store<gateway_state>(intf, [&](gateway_state &state) {
        mode_record &r = state.mode.record;
        state.mode.kind.touch();
        // Reset on every report, so fields of an earlier peer never survive a report that has
        // none.
        r = mode_record{};
        r.utime = now;
        // The library's int status is kept in one byte.
        r.status = static_cast<uint8_t>(sts);
        r.mode = mode;
        if (!peer)
            return;
        r.profile_present = 1;
        r.port = peer->port;
        std::memcpy(r.ipv6_address.data(), peer->addr, r.ipv6_address.size());
        // A peer name length of 70 is stored as 63, and only 63 bytes are copied.
        r.peer_name_length = std::min<uint8_t>(peer->name_len, ZWIF_GW_PEER_NAME_MAX);
        std::memcpy(r.peer_name.data(), peer->name, r.peer_name_length);
    });
}

void zwp_avi_interfaces_zip_gateway_unsolicited_report_cb(zwif_desc_t *intf, const uint8_t *addr, uint16_t port)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    report_store<gateway_state>(intf, [&](gateway_state &state) {
        unsolicited_record &r = state.unsolicited.record;
        state.unsolicited.kind.touch();
        r.utime = now;
        // Zeroed first, so a report without an address stores an all-zero destination while its
        // port is still kept.
        r.destination = {};
        if (addr)
            std::memcpy(r.destination.data(), addr, r.destination.size());
        r.port = port;
    });
}

void zwp_avi_interfaces_zip_portal_configuration_report_cb(zwif_desc_t *intf, const zwif_gw_cfg_t *cfg)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    // A report without a configuration is still stored: the record is reset, stamped and its kind
    // touched, so a waiting get ends and replies with zero fields.
    if (!cfg)
        ZWS_LOG_ERROR("NULL portal configuration pointer");
    report_store<portal_state>(intf, [&](portal_state &state) {
        configuration_record &r = state.configuration.record;
        state.configuration.kind.touch();
        r = configuration_record{};
        r.utime = now;
        if (!cfg)
            return;
        std::memcpy(r.lan_address.data(), cfg->lan_addr, r.lan_address.size());
        r.lan_prefix_length = cfg->lan_prefix;
        std::memcpy(r.portal_prefix.data(), cfg->portal_addr, r.portal_prefix.size());
        r.portal_prefix_length = cfg->portal_prefix;
        std::memcpy(r.default_gateway.data(), cfg->gw_addr, r.default_gateway.size());
        std::memcpy(r.pan_prefix.data(), cfg->pan_prefix, r.pan_prefix.size());
    });
}

void zwp_avi_interfaces_zip_portal_status_report_cb(zwif_desc_t *intf, uint8_t status)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    report_store<portal_state>(intf, [&](portal_state &state) {
        state.status.utime = now;
        state.status.status = status;
        // Any status clears the mark, whichever set it answers, which ends every status wait on
        // the current set.
        state.pending = 0;
    });
}
