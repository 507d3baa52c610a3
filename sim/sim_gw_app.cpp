/*
 * Answers what a client asks the gateway's own address about the gateway itself, from the profile
 * in cfg_ and the state it keeps. The constructor registers one handler for every command of six
 * classes, and all of them run handle. handle turns away frames that reached a node's address and
 * passes the command to answer. answer holds mu_ while it consumes a pending silence, then lets
 * zip_gateway_answer handle the gateway and portal classes against zip_, then switches on class <<
 * 8 | command. The accessors read the same state under mu_, because the handlers write it on the
 * gateway's loop thread.
 */
#include "sim/sim_gw_app.h"

#include <algorithm>

namespace sim {

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t cc_mailbox = 0x69;
constexpr uint8_t cc_manufacturer = 0x72;
constexpr uint8_t cc_version = 0x86;
constexpr uint8_t cc_zwave_plus = 0x5E;

}  // namespace

// Only the node id varies; the basic, generic and specific bytes and the class list are fixed
// here, and other nm_node fields keep their defaults.
nm_node gw_self_node(uint8_t node_id)
{
    nm_node self;
    self.node_id = node_id;
    self.basic = 0x02;
    self.generic = 0x02;
    self.specific = 0x07;
    self.classes = {0x5E, 0x34, 0x4D, 0x52, 0x54, 0x23, 0x58, 0x5F, 0x61, 0x69, 0x72, 0x7A, 0x86};
    return self;
}

// The gateway's own node is not among the rows; nm_gateway inserts one when its own id is missing.
// Fields the rows do not set (basic, granted keys, end points, node-list membership) keep the
// nm_node defaults.
std::vector<nm_node> sample_network()
{
    struct row {
        uint8_t id;
        bool listening, flirs, has_address;
        uint8_t generic, specific;
        std::vector<uint8_t> classes;
    };
    static const row rows[] = {
        {2, true, false, true, 0x10, 0x01, {0x5E, 0x25, 0x26, 0x32, 0x86, 0x72, 0x85, 0x59, 0x5A, 0x73, 0x70}},
        {3, false, false, true, 0x07, 0x01, {0x5E, 0x80, 0x84, 0x30, 0x71, 0x86, 0x72}},
        {4, true, false, true, 0x10, 0x01, {0x25, 0x86}},
        {5, true, false, false, 0x10, 0x01, {0x25}},
        {6, false, true, true, 0x40, 0x03, {0x5E, 0x62, 0x80, 0x86, 0x72, 0x98}},
    };
    std::vector<nm_node> out;
    for (const row &r : rows) {
        nm_node n;
        n.node_id = r.id;
        n.listening = r.listening;
        n.flirs = r.flirs;
        n.has_address = r.has_address;
        n.generic = r.generic;
        n.specific = r.specific;
        n.classes = r.classes;
        out.push_back(n);
    }
    return out;
}

gw_app::gw_app(gateway &gw, gw_app_config config) : gw_(gw), cfg_(std::move(config))
{
    // Every command of these classes lands in handle. The ids are kept so that the destructor can
    // unregister exactly these handlers.
    for (uint8_t cls : {cc_zip_gateway, cc_zip_portal, cc_mailbox, cc_manufacturer, cc_version, cc_zwave_plus})
        handler_ids_.push_back(
            gw_.on_command(cls, any_command, [this](const command_context &c) { return handle(c); }));
}

gw_app::~gw_app()
{
    // After this the gateway no longer calls into an object that is being destroyed.
    for (int id : handler_ids_)
        gw_.remove_handler(id);
}

std::optional<std::vector<command_reply>> gw_app::handle(const command_context &c)
{
    // A command at a node's address gets no reply list at all, unlike the empty list that answer
    // may produce.
    if (c.node_id != 0)
        return std::nullopt;  // a node's own address
    std::vector<command_reply> out;
    // Each answer goes out with the flag false and no delay. An empty answer leaves the list
    // empty.
    for (bytes &r : answer(c.packet.command))
        out.push_back({std::move(r), false, std::chrono::milliseconds(0)});
    return out;
}

std::vector<bytes> gw_app::answer(const bytes &cmd)
{
    std::lock_guard lk(mu_);
    // Commands without both a class and a command byte get no answer.
    if (cmd.size() < 2)
        return {};
    const uint8_t cls = cmd[0], code = cmd[1];
    // The key is class << 8 | command, as silence_next stores it. Erasing it means only the next
    // matching command is dropped. Two silence_next calls for the same pair before it arrives
    // still drop just one command, because the set holds the key once.
    if (silenced_.erase(static_cast<uint16_t>(cls << 8 | code)) != 0)
        return {};
    // Commands of the gateway and portal classes are answered from zip_, and that answer is
    // returned as it stands, even when it is empty.
    if (auto own = zip_gateway_answer(zip_, cmd))
        return *own;
    switch (cls << 8 | code) {
    // Layout: library type, protocol and application versions as big-endian 16-bit values,
    // hardware version, a count byte equal to fw_versions.size(), then each version big-endian.
    // With the defaults this gives 86 12 07 07 10 07 02 01 01 02 20.
    case cc_version << 8 | 0x11: {  // Version Get
        bytes r{cc_version, 0x12, cfg_.lib_type};
        put_be16(r, cfg_.proto_ver);
        put_be16(r, cfg_.app_ver);
        r.push_back(cfg_.hw_ver);
        const size_t extra = cfg_.fw_versions.size();
        r.push_back(static_cast<uint8_t>(extra));
        for (uint16_t v : cfg_.fw_versions)
            put_be16(r, v);
        return {r};
    }
    case cc_version << 8 | 0x13: {  // Command Class Version Get
        // Without a class byte there is no answer.
        if (cmd.size() < 3)
            return {};
        const auto it = cfg_.class_versions.find(cmd[2]);
        // A class missing from class_versions is reported with version 0.
        return {{cc_version, 0x14, cmd[2], static_cast<uint8_t>(it != cfg_.class_versions.end() ? it->second : 0)}};
    }
    case cc_manufacturer << 8 | 0x04: {
        // The manufacturer, product type and product id follow, each big-endian 16-bit.
        bytes r{cc_manufacturer, 0x05};
        put_be16(r, cfg_.manufacturer);
        put_be16(r, cfg_.product_type);
        put_be16(r, cfg_.product_id);
        return {r};
    }
    case cc_manufacturer << 8 | 0x06: {
        // The requested type is the low three bits of byte 2, or 0 when byte 2 is missing. The id
        // is cut to 0x1F bytes, so the default four-byte id gives n = 4.
        const uint8_t type = cmd.size() >= 3 ? (cmd[2] & 0x07) : 0;
        const auto n = static_cast<uint8_t>(std::min<size_t>(cfg_.device_id.size(), 0x1F));
        bytes r{cc_manufacturer, 0x07, type, n};
        put_bytes(r, cfg_.device_id.data(), n);
        return {r};
    }
    case cc_mailbox << 8 | 0x01: {
        // Supported modes go in bits 3..4 and the current mode in bits 0..2. With the defaults
        // that is 0x01 << 3 | 0 = 0x08. Then come the capacity, 16 zero bytes and a zero 16-bit
        // value.
        bytes r{cc_mailbox, 0x03, static_cast<uint8_t>((cfg_.mailbox_modes & 0x03) << 3 | (cfg_.mailbox_mode & 0x07))};
        put_be16(r, cfg_.mailbox_capacity);
        const uint8_t fwd[16] = {};
        put_bytes(r, fwd, sizeof fwd);
        put_be16(r, 0);
        return {r};
    }
    case cc_mailbox << 8 | 0x02:
        // Only the mode changes, and there is never an answer. A command without byte 2 leaves the
        // mode as it was.
        if (cmd.size() >= 3)
            cfg_.mailbox_mode = cmd[2] & 0x07;
        return {};
    case cc_zwave_plus << 8 | 0x01:
        // This answer is fixed and does not depend on cfg_.
        return {{cc_zwave_plus, 0x02, 0x02, 0x00, 0x07, 0x05, 0x00, 0x05, 0x00}};
    case cc_zip_gateway << 8 | 0x08:  // Unsolicited Destination Set
        // The address is bytes 2..17 and the port is bytes 18..19, big-endian. A shorter command
        // leaves the destination unchanged, and no answer is sent either way.
        if (cmd.size() >= 20) {
            std::copy(cmd.begin() + 2, cmd.begin() + 18, cfg_.unsol_addr.begin());
            cfg_.unsol_port = static_cast<uint16_t>(cmd[18] << 8 | cmd[19]);
        }
        return {};
    case cc_zip_gateway << 8 | 0x09: {  // Unsolicited Destination Get
        // Reports the destination as currently stored; until one is set this is the configured
        // start value.
        bytes r{cc_zip_gateway, 0x0A};
        put_bytes(r, cfg_.unsol_addr.data(), cfg_.unsol_addr.size());
        put_be16(r, cfg_.unsol_port);
        return {r};
    }
    case cc_zip_gateway << 8 | 0x0B:  // Application Node Info Set
        // Replaces any earlier value with everything after the class and command bytes. An empty
        // payload still leaves a present but empty value, which app_node_info tells apart from
        // never set.
        app_nif_ = bytes();
        put_bytes(*app_nif_, cmd.data() + 2, cmd.size() - 2);
        return {};
    default:
        return {};
    }
}

// Like the other accessors, this copies under mu_ because the loop thread may be writing the same
// fields.
std::pair<std::array<uint8_t, 16>, uint16_t> gw_app::unsol_destination() const
{
    std::lock_guard lk(mu_);
    return {cfg_.unsol_addr, cfg_.unsol_port};
}

std::optional<std::vector<uint8_t>> gw_app::app_node_info() const
{
    std::lock_guard lk(mu_);
    return app_nif_;
}

uint8_t gw_app::mailbox_mode() const
{
    std::lock_guard lk(mu_);
    return cfg_.mailbox_mode;
}

zip_gateway_state gw_app::zip_gateway() const
{
    std::lock_guard lk(mu_);
    return zip_;
}

void gw_app::silence_next(uint8_t cmd_class, uint8_t command)
{
    std::lock_guard lk(mu_);
    // Uses the same key that answer looks up and erases.
    silenced_.insert(static_cast<uint16_t>(cmd_class << 8 | command));
}

}  // namespace sim
