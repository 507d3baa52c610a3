/*
 * Plays the gateway's network-management side. nm_check_request checks each request against a
 * layout table. record logs every request together with its first violation. answer replies from
 * the node list, inclusion state and white list held in cfg_ and the members. The constructor
 * routes four management classes to handle, starts nd_loop, and adds an observer. That observer
 * queues received node-discovery solicitations for nd_loop and marks a held answer as acknowledged
 * once the gateway sends its ACK. mu_ guards all of this state, and cv_ wakes nd_loop,
 * wait_request and wait_held. A test holds an answer with hold_next, waits with wait_held, and
 * sends it with release_held.
 */
#include "sim/sim_nm.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

using bytes = std::vector<uint8_t>;

// Request layouts as the gateway reads them: fixed length (or -1 when the
// length follows from the content) and the bytes that must hold one value.
struct request_layout {
    uint8_t cmd_class;
    uint8_t command;
    const char *name;
    // Counts every byte, including class, command and sequence number. A value of -1 means the
    // length is checked per command in nm_check_request's switch.
    int length;
    int fixed_at;  // index of a fixed byte, or -1
    uint8_t fixed_value;
};

// layout_of searches this table in order. A pair missing from it fails nm_check_request, and
// answer then sends nothing.
constexpr request_layout request_layouts[] = {
    {nm_proxy_class, 0x01, "node list get", 3, -1, 0},
    {nm_proxy_class, 0x03, "node info cached get", 5, -1, 0},
    {nm_proxy_class, 0x05, "multi channel end point get", 4, -1, 0},
    {nm_proxy_class, 0x07, "multi channel capability get", 5, -1, 0},
    {nm_proxy_class, 0x09, "multi channel aggregated members get", 5, -1, 0},
    {nm_basic_class, 0x01, "learn mode set", 5, 3, 0x01},
    {nm_basic_class, 0x03, "network update request", 3, -1, 0},
    {nm_basic_class, 0x05, "node information send", 6, 3, 0x00},
    {nm_basic_class, 0x06, "default set", 3, -1, 0},
    {nm_basic_class, 0x08, "DSK get", 4, -1, 0},
    {nm_inclusion_class, 0x01, "node add", 6, 3, 0x00},
    {nm_inclusion_class, 0x03, "node remove", 5, 3, 0x00},
    {nm_inclusion_class, 0x07, "failed node remove", 4, -1, 0},
    {nm_inclusion_class, 0x09, "failed node replace", 6, -1, 0},
    {nm_inclusion_class, 0x0B, "node neighbor update request", 4, -1, 0},
    {nm_inclusion_class, 0x0D, "return route assign", 5, -1, 0},
    {nm_inclusion_class, 0x0F, "return route delete", 4, -1, 0},
    {nm_inclusion_class, 0x12, "node add keys set", 5, -1, 0},
    {nm_inclusion_class, 0x14, "node add DSK set", -1, -1, 0},
    {nm_inclusion_class, 0x15, "white list list get", 3, -1, 0},
    {nm_inclusion_class, 0x17, "white list set", -1, -1, 0},
    {nm_inclusion_class, 0x18, "white list get", -1, -1, 0},
    {nm_primary_class, 0x01, "controller change", 6, 3, 0x00},
    {zip_nd_class, 0x03, "node solicitation", 20, 2, 0x00},
    {zip_nd_class, 0x04, "inverse node solicitation", 4, 2, 0x04},
};

// Returns the first entry for the pair, or nullptr.
const request_layout *layout_of(uint8_t cmd_class, uint8_t command)
{
    for (const request_layout &l : request_layouts)
        if (l.cmd_class == cmd_class && l.command == command)
            return &l;
    return nullptr;
}

std::string why(const request_layout &l, const std::string &what, const bytes &c)
{
    // Builds messages of the form "name: what [hex bytes]", which record stores in violations_.
    return std::string(l.name) + ": " + what + " [" + hex_text(c) + "]";
}

// White-list records {type 1 or 2, length, text} must fill the rest exactly.
bool records_well_formed(const uint8_t *p, size_t n)
{
    // Example: {1, 3, a, b, c} with n = 5 reads type 1 and length 3. Since 5 - 0 - 2 >= 3, pos
    // becomes 5 and the function returns true. An empty tail (n = 0) also returns true.
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 2)
            return false;
        const uint8_t type = p[pos], len = p[pos + 1];
        // The earlier n - pos < 2 check keeps n - pos - 2 from wrapping. Each record must have
        // type 1 or 2, at most 64 bytes of text, and text that fits in what is left.
        if ((type != 1 && type != 2) || len > 64 || n - pos - 2 < len)
            return false;
        pos += 2u + len;
    }
    return true;
}

bytes u32_be(uint32_t v)
{
    // Most significant byte first.
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

void append(bytes &to, const bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// An IPv4 address as the IPv4-mapped IPv6 address of an advertisement.
bytes mapped(const std::string &ipv4)
{
    // An address that inet_pton cannot parse gives 16 zero bytes.
    bytes a(16, 0);
    in_addr v4{};
    if (inet_pton(AF_INET, ipv4.c_str(), &v4) != 1)
        return a;
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
}

}  // namespace

// Returns an empty string when the request passes. Otherwise it returns the first failure found:
// size, known layout, sequence byte, fixed length, fixed byte, then the checks for each command.
std::string nm_check_request(const bytes &c)
{
    if (c.size() < 2)
        return "request shorter than class and command [" + hex_text(c) + "]";
    const request_layout *l = layout_of(c[0], c[1]);
    if (l == nullptr)
        return "not a request the gateway knows [" + hex_text(c) + "]";
    const size_t n = c.size();
    // Every known request carries a sequence number at byte 2.
    if (n < 3)
        return why(*l, "no sequence number", c);
    if (l->length >= 0 && n != static_cast<size_t>(l->length))
        return why(*l, "length " + std::to_string(n) + ", expected " + std::to_string(l->length), c);
    if (l->fixed_at >= 0 && c[l->fixed_at] != l->fixed_value)
        return why(*l, "byte " + std::to_string(l->fixed_at) + " is not fixed", c);
    // Node solicitation also needs byte 3 to be zero, beside byte 2 from the table.
    if (c[0] == zip_nd_class && c[1] == 0x03 && c[3] != 0)
        return why(*l, "byte 3 is not 0", c);
    switch (c[0] << 8 | c[1]) {
    case nm_proxy_class << 8 | 0x03:
        // Byte 3 holds the maximum age, which may be 0..15.
        if (c[3] > 15)
            return why(*l, "maximum age above 15", c);
        break;
    case nm_basic_class << 8 | 0x08:
        if (c[3] > 1)
            return why(*l, "add mode other than 0 or 1", c);
        break;
    case nm_inclusion_class << 8 | 0x12:
        // Byte 3 may use only bits 0 and 1. Bit 0 must be set exactly when byte 4 (the granted
        // keys) is nonzero. So 01 87 passes and 00 01 fails.
        if ((c[3] & ~0x03) != 0 || ((c[3] & 0x01) != 0) != (c[4] != 0))
            return why(*l, "flags do not match the granted keys", c);
        break;
    case nm_inclusion_class << 8 | 0x14: {
        if (n < 4)
            return why(*l, "no accept byte", c);
        // Bit 7 of byte 3 accepts the DSK and the low seven bits give the input length. A
        // rejection must be exactly 0x00. The input is at most 16 bytes and the total is 4 +
        // input. For example, 0x82 needs n = 6.
        const bool accept = c[3] & 0x80;
        const size_t input = c[3] & 0x7F;
        if ((!accept && c[3] != 0) || input > 16 || n != 4 + input)
            return why(*l, "input length does not match", c);
        break;
    }
    case nm_inclusion_class << 8 | 0x17: {
        if (n < 4)
            return why(*l, "no flags", c);
        const uint8_t flags = c[3];
        // Flag 0x02 clears the whole list and must be exactly 4 bytes long. Otherwise byte 4 is a
        // DSK length of at most 16, and the DSK must fit after it.
        if (flags & 0x02) {
            if (n != 4)
                return why(*l, "clear all is 4 bytes", c);
            break;
        }
        if (n < 5 || c[4] > 16 || n < 5u + c[4])
            return why(*l, "DSK does not fit", c);
        const size_t d = c[4];
        // Flag 0x01 removes an entry, so nothing may follow the DSK: n is exactly 5 + d.
        if (flags & 0x01) {
            if (n != 5 + d)
                return why(*l, "remove is DSK length + 5 bytes", c);
            break;
        }
        // Adding needs a key flag at 5 + d and the keys at 6 + d, and the flag must be 1 exactly
        // when the keys are nonzero. For example, d = 16 with no text records is 23 bytes.
        if (n < 7 + d)
            return why(*l, "no granted keys", c);
        if (c[5 + d] != (c[6 + d] != 0 ? 1 : 0))
            return why(*l, "key flag does not match the granted keys", c);
        // Text records fill everything from 7 + d to the end.
        if (!records_well_formed(c.data() + 7 + d, n - 7 - d))
            return why(*l, "text records malformed", c);
        break;
    }
    case nm_inclusion_class << 8 | 0x18:
        // Byte 3 is the DSK length (at most 16), and the request must be exactly that DSK long
        // after it.
        if (n < 4 || c[3] > 16 || n != 4u + c[3])
            return why(*l, "DSK length does not match", c);
        break;
    default:
        break;
    }
    return {};
}

nm_gateway::nm_gateway(gateway &gw, nm_config config) : gw_(gw), cfg_(std::move(config))
{
    // When the configured nodes lack the gateway's own id, a default entry is put at the front, so
    // the node list and the cached information include the gateway. Its class list is shorter than
    // gw_self_node's.
    if (node(cfg_.own_node_id) == nullptr) {
        nm_node self;
        self.node_id = cfg_.own_node_id;
        self.basic = 0x02;
        self.generic = 0x02;
        self.specific = 0x07;
        self.classes = {0x5E, 0x34, 0x4D, 0x52, 0x54, 0x23, 0x58, 0x86};
        cfg_.nodes.insert(cfg_.nodes.begin(), self);
    }
    // Node-discovery frames are not routed through handlers; they reach this object through the
    // observer below.
    for (uint8_t cls : {nm_inclusion_class, nm_basic_class, nm_proxy_class, nm_primary_class})
        handler_ids_.push_back(
            gw_.on_command(cls, any_command, [this](const command_context &c) { return handle(c); }));
    nd_thread_ = std::thread([this] { nd_loop(); });
    // The observer runs on the gateway's loop thread for every frame. It takes mu_ only briefly
    // and sends nothing itself, so answers to solicitations are left to nd_loop.
    observer_id_ = gw_.add_observer([this](const recorded_frame &r) {
        // The ACK of a held request (from the gateway, or a third address
        // when the policy says so): the hold is now what wait_held reports.
        if (r.dir == direction::sent && (r.node_id == 0 || r.node_id == foreign_node_id) &&
            r.frame.kind == frame_kind::packet && r.frame.packet.ack_response()) {
            bool seen = false;
            {
                std::lock_guard lk(mu_);
                // Both the sequence number and the destination must match, so an ACK of another
                // packet or to another client does not count. Once set, acked is not set again.
                if (held_ && !held_->acked && held_->seq == r.frame.packet.seq && held_->to == r.peer)
                    seen = held_->acked = true;
            }
            if (seen)
                cv_.notify_all();
            return;
        }
        // Only node-discovery frames received at the gateway's own address with at least class and
        // command bytes are considered. Frames at node sockets are ignored.
        if (r.dir != direction::received || r.frame.kind != frame_kind::node_discovery || r.bytes.size() < 2 ||
            r.node_id != 0)
            return;
        if (r.bytes[1] != 0x03 && r.bytes[1] != 0x04)
            return;  // advertisements are ours to send, not to answer
        {
            std::lock_guard lk(mu_);
            // The bytes and the sender are queued, and nd_loop answers them in arrival order.
            nd_queue_.emplace_back(r.bytes, r.peer);
        }
        cv_.notify_all();
    });
}

nm_gateway::~nm_gateway()
{
    // The observer and handlers are removed first, so no new queue entries or calls arrive while
    // the thread stops. The stop flag is set under mu_, so nd_loop cannot miss it between its
    // check and its wait.
    gw_.remove_observer(observer_id_);
    for (int id : handler_ids_)
        gw_.remove_handler(id);
    {
        std::lock_guard lk(mu_);
        nd_stop_ = true;
    }
    cv_.notify_all();
    nd_thread_.join();
}

// The pointer into cfg_.nodes is valid only until that vector changes. The other callers in this
// file use it under mu_.
const nm_node *nm_gateway::node(uint8_t node_id) const
{
    for (const nm_node &n : cfg_.nodes)
        if (n.node_id == node_id)
            return &n;
    return nullptr;
}

// Every request is logged, including invalid ones, with at most one violation. The layout check
// comes first, then, for packets only, the secure-origin bit and then the ACK request.
// Node-discovery frames arrive with in_packet false, so only their layout is checked.
void nm_gateway::record(const bytes &cmd, bool in_packet, bool secure, bool ack_request)
{
    {
        std::lock_guard lk(mu_);
        std::string v = nm_check_request(cmd);
        if (v.empty() && in_packet && !secure)
            v = "network-management request without the secure-origin bit [" + hex_text(cmd) + "]";
        if (v.empty() && in_packet && !ack_request)
            v = "network-management request without an ACK request [" + hex_text(cmd) + "]";
        if (!v.empty())
            violations_.push_back(v);
        requests_.push_back({cmd, in_packet, secure, ack_request, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
}

std::optional<std::vector<command_reply>> nm_gateway::handle(const command_context &c)
{
    // A request is first logged through record, then answered by answer; each takes mu_ itself.
    const bytes &cmd = c.packet.command;
    if (c.node_id != 0)
        return std::nullopt;  // a node's own address: not the gateway's management
    record(cmd, true, c.packet.secure(), c.packet.ack_request());
    std::vector<command_reply> out;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lk(mu_);
        delay = cfg_.reply_delay;
    }
    std::vector<bytes> frames = answer(cmd);
    bool held = false;
    {
        std::lock_guard lk(mu_);
        // The key is class << 8 | command, with command 0 when the command byte is missing; it is
        // compared with the key given to hold_next.
        const uint16_t key = static_cast<uint16_t>(cmd[0] << 8 | (cmd.size() > 1 ? cmd[1] : 0));
        // A hold takes one request and disarms itself, and it is skipped while an earlier held
        // answer is still pending. The last field starts as acked when the request asked for no
        // ACK, so wait_held then returns at once.
        if (hold_armed_ && !held_ && (!hold_key_ || *hold_key_ == key)) {
            hold_armed_ = false;
            held_ = held_answer{std::move(frames), c.from, c.packet.secure(), c.packet.seq,
                                c.packet.src_ep,     c.packet.dst_ep(),    !c.packet.ack_request()};
            held = true;
        }
    }
    if (held) {
        cv_.notify_all();
        // Returning an empty list leaves only the gateway's own ACK. release_held later sends the
        // stored frames.
        return out;  // the ACK goes now, the answer when the test says
    }
    // Every frame gets the reply_delay that was read before answer ran.
    for (bytes &r : frames)
        out.push_back({std::move(r), false, delay});
    return out;
}

// Only the listening and frequently-listening flags change the first two bytes. The third byte is
// the node's granted keys. A listening node that is not frequently listening starts D3 9C.
std::vector<uint8_t> nm_gateway::node_info_bytes(const nm_node &n) const
{
    // capability, security, properties, basic, generic, specific, classes
    // security byte: 0x40 = frequently listening with a 1000 ms wake-up beam
    const uint8_t security = static_cast<uint8_t>((n.listening ? 0x9C : 0x1C) | (n.flirs ? 0x40 : 0x00));
    bytes b{static_cast<uint8_t>(n.listening ? 0xD3 : 0x53), security, n.granted_keys,
            n.basic, n.generic, n.specific};
    append(b, n.classes);
    return b;
}

std::vector<bytes> nm_gateway::answer(const bytes &cmd)
{
    std::lock_guard lk(mu_);
    // An invalid request gets no answer at all; record has already logged the violation.
    if (!nm_check_request(cmd).empty())
        return {};
    const uint8_t cls = cmd[0], code = cmd[1], seq = cmd[2];
    // The silence is spent on this one request.
    if (auto it = silenced_.find(static_cast<uint16_t>(cls << 8 | code)); it != silenced_.end()) {
        silenced_.erase(it);
        return {};
    }
    // What the inclusion granted is what the node's cached information says
    // from now on.
    auto keys_granted = [&](uint8_t node_id) {
        for (nm_node &n : cfg_.nodes)
            if (n.node_id == node_id)
                n.granted_keys = incl_keys_;
    };
    // Layout: class, 0x02, seq, status, 0, node id, length, node information, keys, 0, 16, then
    // node_dsk. The length counts itself. For node 2 of sample_network, the part is 5 + 11 = 16
    // bytes and the length byte is 17. Without information the length byte is 1.
    auto node_add_final = [&](uint8_t s, uint8_t status, uint8_t node_id, bool with_info) {
        keys_granted(node_id);
        bytes r{nm_inclusion_class, 0x02, s, status, 0x00, node_id};
        const nm_node *n = node(node_id);
        if (with_info && n != nullptr) {
            bytes ni = node_info_bytes(*n);
            // The node-information length counts itself; the capability and
            // security bytes become one byte each of listening/optional.
            bytes part{ni[0], ni[1], n->basic, n->generic, n->specific};
            append(part, n->classes);
            r.push_back(static_cast<uint8_t>(part.size() + 1));
            append(r, part);
        } else {
            r.push_back(0x01);
        }
        r.push_back(incl_keys_);
        r.push_back(0x00);  // no key-exchange failure
        r.push_back(16);
        r.insert(r.end(), cfg_.node_dsk.begin(), cfg_.node_dsk.end());
        return r;
    };
    // The replace report carries a fixed status 0x04, the node id, the granted keys and a trailing
    // 0.
    auto replace_final = [&](uint8_t s, uint8_t node_id) {
        keys_granted(node_id);
        return bytes{nm_inclusion_class, 0x0A, s, 0x04, node_id, incl_keys_, 0x00};
    };
    // The keys report carries the configured flag and the requested keys. It asks the client for
    // the keys set that continues the inclusion.
    auto keys_report = [&](uint8_t s) { return bytes{nm_inclusion_class, 0x11, s, static_cast<uint8_t>(cfg_.csa_request ? 0x01 : 0x00), cfg_.requested_keys};
    };

    switch (cls << 8 | code) {
    case nm_proxy_class << 8 | 0x01: {  // node list
        // The mask is 29 bytes, one bit for each of nodes 1..232. Node n sets bit (n - 1) % 8 of
        // byte (n - 1) / 8, so node 6 is 0x20 in byte 0 and node 9 is 0x01 in byte 1. Nodes out of
        // range or off the list are left out.
        bytes r{nm_proxy_class, 0x02, seq, 0x00, cfg_.suc_node_id};
        bytes mask(29, 0);
        for (const nm_node &n : cfg_.nodes)
            if (n.in_node_list && n.node_id >= 1 && n.node_id <= 232)
                mask[(n.node_id - 1) / 8] |= static_cast<uint8_t>(1u << ((n.node_id - 1) % 8));
        append(r, mask);
        return {r};
    }
    case nm_proxy_class << 8 | 0x03: {  // cached node info
        // The node id is at byte 4. A known node's report puts byte 3's low four bits (the maximum
        // age) where the unknown report has its status.
        const nm_node *n = node(cmd[4]);
        if (n == nullptr)
            return {{nm_proxy_class, 0x04, seq, 0x20, 0x00, 0x00, 0x00}};  // status 2: unknown
        bytes ni = node_info_bytes(*n);
        bytes r{nm_proxy_class, 0x04, seq, static_cast<uint8_t>(cmd[3] & 0x0F)};
        append(r, ni);
        return {r};
    }
    case nm_proxy_class << 8 | 0x05: {  // end points
        // An unknown node reports zero end points and zero aggregated end points.
        const nm_node *n = node(cmd[3]);
        const uint8_t eps = n != nullptr ? n->endpoints : 0, aggr = n != nullptr ? n->aggregated : 0;
        return {{nm_proxy_class, 0x06, seq, cmd[3], 0x00, eps, aggr}};
    }
    case nm_proxy_class << 8 | 0x07: {  // end point capability
        const nm_node *n = node(cmd[3]);
        // The end point is byte 4's low seven bits. End point k uses ep_class_lists[k - 1] when
        // that entry exists, otherwise ep_classes, which also covers end point 0. Non-empty secure
        // classes follow a 0xF1 0x00 pair, and the length byte counts that pair.
        const size_t ep = cmd[4] & 0x7F;
        bytes cl;
        if (n != nullptr) {
            cl = ep >= 1 && ep <= n->ep_class_lists.size() ? n->ep_class_lists[ep - 1] : n->ep_classes;
            if (ep >= 1 && ep <= n->ep_secure_classes.size() && !n->ep_secure_classes[ep - 1].empty()) {
                cl.push_back(0xF1);
                cl.push_back(0x00);
                append(cl, n->ep_secure_classes[ep - 1]);
            }
        }
        bytes r{nm_proxy_class, 0x08, seq, cmd[3], static_cast<uint8_t>(cl.size()), static_cast<uint8_t>(cmd[4] & 0x7F),
                0x10, 0x01};
        append(r, cl);
        return {r};
    }
    case nm_proxy_class << 8 | 0x09:  // aggregated members: end points 1 and 2
        return {{nm_proxy_class, 0x0A, seq, cmd[3], cmd[4], 0x02, 0x01, 0x02}};
    case nm_basic_class << 8 | 0x01: {  // learn mode
        // Byte 4 set to zero gets a fixed report. Otherwise the report carries learn_node_id, or
        // the gateway's own id when that is 0, then the gateway DSK.
        if (cmd[4] == 0)
            return {{nm_basic_class, 0x02, seq, 0x07, 0x00, 0x00}};
        const uint8_t id = cfg_.learn_node_id != 0 ? cfg_.learn_node_id : cfg_.own_node_id;
        bytes r{nm_basic_class, 0x02, seq, 0x06, 0x00, id, 0x87};
        r.insert(r.end(), cfg_.gateway_dsk.begin(), cfg_.gateway_dsk.end());
        return {r};
    }
    case nm_basic_class << 8 | 0x03:
        return {{nm_basic_class, 0x04, seq, 0x00}};
    case nm_basic_class << 8 | 0x05:
        return {};  // the node information goes to the node; nothing comes back
    case nm_basic_class << 8 | 0x06:
        // Nodes are cleared only when the configured status is 0x06 and a reset home id is set. In
        // that case every node except the gateway's own goes and the home id changes. Either way
        // the report carries the configured status.
        if (cfg_.default_set_status == 0x06 && cfg_.reset_home_id) {
            std::erase_if(cfg_.nodes, [this](const nm_node &n) { return n.node_id != cfg_.own_node_id; });
            cfg_.home_id = *cfg_.reset_home_id;
        }
        return {{nm_basic_class, 0x07, seq, cfg_.default_set_status}};
    case nm_basic_class << 8 | 0x08: {
        // The report echoes the request's byte 3.
        bytes r{nm_basic_class, 0x09, seq, cmd[3]};
        r.insert(r.end(), cfg_.gateway_dsk.begin(), cfg_.gateway_dsk.end());
        return {r};
    }
    case nm_inclusion_class << 8 | 0x01:    // node add
    case nm_inclusion_class << 8 | 0x09: {  // failed node replace
        const bool add = code == 0x01;
        // Node add has its mode at byte 4. Failed node replace has it at byte 5, with the node id
        // at byte 3. Mode 0x05 stops any inclusion and is answered at once; the replace answer
        // carries that node id.
        const uint8_t mode = add ? cmd[4] : cmd[5];
        if (mode == 0x05) {  // stop
            incl_active_ = false;
            return {add ? bytes{nm_inclusion_class, 0x02, seq, 0x07, 0x00, 0x00, 0x01}
                        : bytes{nm_inclusion_class, 0x0A, seq, 0x05, cmd[3]}};
        }
        // incl_seq_ keeps the starting request's sequence number, so the later keys and DSK
        // reports carry it instead of their own. incl_keys_ starts at 0 for every inclusion.
        incl_active_ = true;
        incl_cmd_ = code;
        incl_seq_ = seq;
        incl_node_ = add ? cfg_.new_node_id : cmd[3];
        incl_keys_ = 0;
        // Node add makes sure the new id is in cfg_.nodes: an existing entry is put on the node
        // list, otherwise a default entry is appended.
        if (add) {
            // A node the gateway knew the address of but did not list
            // (one waiting to join) is listed from now on.
            auto known = std::find_if(cfg_.nodes.begin(), cfg_.nodes.end(),
                                      [this](const nm_node &n) { return n.node_id == incl_node_; });
            if (known != cfg_.nodes.end()) {
                known->in_node_list = true;
            } else {
                nm_node n;
                n.node_id = incl_node_;
                cfg_.nodes.push_back(n);
            }
        }
        // With s2 the inclusion waits for keys set and DSK set. Without it the inclusion ends here
        // with status 0x06 and no keys.
        if (cfg_.s2)
            return {keys_report(seq)};
        incl_active_ = false;
        return {add ? node_add_final(seq, 0x06, incl_node_, true) : replace_final(seq, incl_node_)};
    }
    case nm_inclusion_class << 8 | 0x12: {  // keys granted: the node's DSK follows
        // Keys set and DSK set outside an active inclusion get no answer.
        if (!incl_active_)
            return {};
        incl_keys_ = cmd[4];
        // With pin_check the first dsk_input_len bytes of the DSK, at most 16, are zeroed, so the
        // client must type them. With dsk_input_len 2, bytes 4 and 5 become 0.
        bytes r{nm_inclusion_class, 0x13, incl_seq_, cfg_.dsk_input_len};
        r.insert(r.end(), cfg_.node_dsk.begin(), cfg_.node_dsk.end());
        if (cfg_.pin_check)
            std::fill_n(r.begin() + 4, std::min<size_t>(cfg_.dsk_input_len, 16), 0);
        return {r};
    }
    case nm_inclusion_class << 8 | 0x14: {  // DSK accepted (or not): the inclusion ends
        if (!incl_active_)
            return {};
        incl_active_ = false;
        const bool accepted = cmd[3] & 0x80;
        const size_t typed = cmd[3] & 0x0F;
        // With pin_check the typed bytes must cover dsk_input_len and begin with the DSK's first
        // dsk_input_len bytes. For example, with a length of 2 and a DSK starting AB CD, the
        // request 82 AB CD passes.
        const bool pin_ok = !cfg_.pin_check || (typed >= cfg_.dsk_input_len && cmd.size() >= 4 + typed &&
                                                std::equal(cmd.begin() + 4, cmd.begin() + 4 + cfg_.dsk_input_len,
                                                           cfg_.node_dsk.begin()));
        // An accepted add with a wrong PIN removes the new node entirely and reports failure. A
        // rejected add still finishes, with status 0x09.
        if (incl_cmd_ == 0x01 && accepted && !pin_ok) {
            std::erase_if(cfg_.nodes, [this](const nm_node &n) { return n.node_id == incl_node_; });
            return {{nm_inclusion_class, 0x02, incl_seq_, 0x07, 0x00, 0x00, 0x01}};
        }
        if (incl_cmd_ == 0x01)
            return {node_add_final(incl_seq_, accepted ? 0x06 : 0x09, incl_node_, true)};
        // A replace always ends with replace_final, whatever was accepted or typed.
        return {replace_final(incl_seq_, incl_node_)};
    }
    case nm_inclusion_class << 8 | 0x03: {  // node remove
        // Mode 0x05 stops removal. Any other mode removes cfg_.removed_node_id, whatever the
        // request names, and reports that id.
        if (cmd[4] == 0x05)
            return {{nm_inclusion_class, 0x04, seq, 0x07, 0x00}};
        const uint8_t gone = cfg_.removed_node_id;
        std::erase_if(cfg_.nodes, [gone](const nm_node &n) { return n.node_id == gone; });
        return {{nm_inclusion_class, 0x04, seq, 0x06, gone}};
    }
    case nm_inclusion_class << 8 | 0x07: {  // failed node remove
        const uint8_t gone = cmd[3];
        // Any configured status other than 0x01 is reported and the node is kept. Status 0x01
        // removes the node named in byte 3.
        if (cfg_.failed_remove_status != 0x01)
            return {{nm_inclusion_class, 0x08, seq, cfg_.failed_remove_status, gone}};
        std::erase_if(cfg_.nodes, [gone](const nm_node &n) { return n.node_id == gone; });
        return {{nm_inclusion_class, 0x08, seq, 0x01, gone}};
    }
    case nm_inclusion_class << 8 | 0x0B: {
        // Nodes listed in nbr_failing get 0x23 and all others get 0x22.
        const bool fails = std::find(cfg_.nbr_failing.begin(), cfg_.nbr_failing.end(), cmd[3]) != cfg_.nbr_failing.end();
        return {{nm_inclusion_class, 0x0C, seq, static_cast<uint8_t>(fails ? 0x23 : 0x22)}};
    }
    case nm_inclusion_class << 8 | 0x0D:
    case nm_inclusion_class << 8 | 0x0F: {
        // The report's command is the request's plus one. stale_return_route_next makes one report
        // carry seq - 1, and a seq of 0 wraps to 255.
        uint8_t s = seq;
        if (stale_rr_) {
            stale_rr_ = false;
            s = static_cast<uint8_t>(seq - 1);
        }
        return {{nm_inclusion_class, static_cast<uint8_t>(code + 1), s, 0x00}};
    }
    case nm_inclusion_class << 8 | 0x15: {
        // The count byte is the number of entries, followed by each DSK with its length byte in
        // front.
        bytes r{nm_inclusion_class, 0x16, seq, static_cast<uint8_t>(wl_.size())};
        for (const nm_wl_entry &e : wl_) {
            r.push_back(static_cast<uint8_t>(e.dsk.size()));
            append(r, e.dsk);
        }
        return {r};
    }
    case nm_inclusion_class << 8 | 0x17: {
        const uint8_t flags = cmd[3];
        // Clear all sends no answer, and neither does any other white list set. An entry with the
        // same DSK is removed first, so adding again replaces it and removing an unknown DSK does
        // nothing. An add stores the keys byte and the text records, but not the key flag.
        if (flags & 0x02) {
            wl_.clear();
            return {};
        }
        const size_t d = cmd[4];
        bytes dsk(cmd.begin() + 5, cmd.begin() + 5 + static_cast<long>(d));
        std::erase_if(wl_, [&](const nm_wl_entry &e) { return e.dsk == dsk; });
        if (!(flags & 0x01))
            wl_.push_back({dsk, cmd[6 + d], bytes(cmd.begin() + 7 + static_cast<long>(d), cmd.end())});
        return {};
    }
    case nm_inclusion_class << 8 | 0x18: {
        const size_t d = cmd[3];
        bytes dsk(cmd.begin() + 4, cmd.begin() + 4 + static_cast<long>(d));
        // The report echoes the DSK. An unknown DSK gets flag 0 and keys 0 with no records; a
        // known one gets flag 1 exactly when its keys are nonzero, then the keys and its records.
        bytes r{nm_inclusion_class, 0x19, seq, static_cast<uint8_t>(d)};
        append(r, dsk);
        auto it = std::find_if(wl_.begin(), wl_.end(), [&](const nm_wl_entry &e) { return e.dsk == dsk; });
        if (it == wl_.end()) {
            r.push_back(0x00);
            r.push_back(0x00);
        } else {
            r.push_back(it->keys != 0 ? 0x01 : 0x00);
            r.push_back(it->keys);
            append(r, it->records);
        }
        return {r};
    }
    case nm_primary_class << 8 | 0x01: {  // controller change
        // Mode 0x05 gets a fixed stop report. Otherwise the report names new_node_id, with fixed
        // leading bytes and the classes of a default nm_node; the length byte counts itself.
        if (cmd[4] == 0x05)
            return {{nm_primary_class, 0x02, seq, 0x07, 0x00, 0x00, 0x01}};
        nm_node n;
        n.node_id = cfg_.new_node_id;
        bytes part{0xD3, 0x9C, 0x02, 0x02, 0x07};
        append(part, n.classes);
        bytes r{nm_primary_class, 0x02, seq, 0x06, 0x00, n.node_id, static_cast<uint8_t>(part.size() + 1)};
        append(r, part);
        return {r};
    }
    default:
        return {};
    }
}

std::vector<uint8_t> nm_gateway::advertisement(uint8_t node_id, bool local) const
{
    // The gateway's own node is at its own address, other nodes at theirs;
    // a node without an address of its own is reached through the gateway.
    std::optional<std::string> addr;
    bool known;
    uint32_t home_id;
    {
        std::lock_guard lk(mu_);
        const nm_node *n = node(node_id);
        known = n != nullptr;
        home_id = cfg_.home_id;
        if (known && n->has_address)
            addr = node_id == cfg_.own_node_id ? gw_.address().address
                                               : gw_.node(node_id).value_or(gw_.address()).address;
    }
    // Bit 0x04 marks a local answer and bit 0x02 an unknown node. The address is the gateway's own
    // for its own node, the node's socket address (or the gateway's when the node has none) for
    // other nodes with has_address, and 16 zeros otherwise. The home id follows big-endian.
    bytes r{zip_nd_class, 0x01, static_cast<uint8_t>((local ? 0x04 : 0x00) | (known ? 0x00 : 0x02)), node_id};
    append(r, addr ? mapped(*addr) : bytes(16, 0));
    append(r, u32_be(home_id));
    return r;
}

uint8_t nm_gateway::node_of_address(const uint8_t *a) const
{
    std::lock_guard lk(mu_);
    // The first 16 bytes are compared with the mapped gateway address, then with each configured
    // node that has a socket, whatever its has_address. A match on neither gives 0.
    if (std::equal(a, a + 16, mapped(gw_.address().address).begin()))
        return cfg_.own_node_id;
    for (const nm_node &n : cfg_.nodes)
        if (auto e = gw_.node(n.node_id); e && std::equal(a, a + 16, mapped(e->address).begin()))
            return n.node_id;
    return 0;
}

void nm_gateway::nd_loop()
{
    std::unique_lock lk(mu_);
    for (;;) {
        // mu_ is held only around the queue. The stop flag is tested before the queue, so entries
        // still pending at stop are dropped.
        cv_.wait(lk, [this] { return nd_stop_ || !nd_queue_.empty(); });
        if (nd_stop_)
            return;
        auto [cmd, from] = std::move(nd_queue_.front());
        nd_queue_.pop_front();
        const std::chrono::milliseconds delay = cfg_.reply_delay;
        // The lock is released because record, node_of_address and advertisement lock the
        // non-recursive mu_ themselves. The sleep and send_raw also run without it.
        lk.unlock();
        record(cmd, false, false, false);
        std::optional<uint8_t> asked;
        // Only valid requests are answered. An inverse solicitation names the node at byte 3. A
        // solicitation gives the address in bytes 4..19, and an unmatched address becomes 0, which
        // gets an advertisement flagged unknown.
        if (nm_check_request(cmd).empty())
            asked = cmd[1] == 0x04 ? cmd[3] : node_of_address(cmd.data() + 4);
        bool silent = false;
        {
            std::lock_guard g(mu_);
            // The silence is consumed even when the request was invalid and would not have been
            // answered.
            auto it = silenced_.find(static_cast<uint16_t>(zip_nd_class << 8 | cmd[1]));
            silent = it != silenced_.end();
            if (silent)
                silenced_.erase(it);
        }
        if (asked && !silent) {
            // The delay sleeps this thread, not the gateway's loop. The advertisement leaves from
            // the gateway's own address to the solicitor.
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            gw_.send_raw(advertisement(*asked), 0, from);
        }
        lk.lock();
    }
}

std::vector<nm_request> nm_gateway::requests() const
{
    std::lock_guard lk(mu_);
    return requests_;
}

size_t nm_gateway::request_count() const
{
    std::lock_guard lk(mu_);
    return requests_.size();
}

std::optional<nm_request> nm_gateway::wait_request(uint8_t cmd_class, uint8_t command,
                                                   std::chrono::milliseconds timeout, size_t from) const
{
    std::unique_lock lk(mu_);
    std::optional<nm_request> found;
    // Scans from index `from` again on each wake-up (record notifies) and returns the first
    // matching request, or nothing on timeout.
    cv_.wait_for(lk, timeout, [&] {
        for (size_t i = from; i < requests_.size(); ++i) {
            const bytes &c = requests_[i].command;
            if (c.size() >= 2 && c[0] == cmd_class && c[1] == command) {
                found = requests_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> nm_gateway::violations() const
{
    std::lock_guard lk(mu_);
    return violations_;
}

void nm_gateway::silence_next(uint8_t cmd_class, uint8_t command)
{
    std::lock_guard lk(mu_);
    silenced_.insert(static_cast<uint16_t>(cmd_class << 8 | command));
}

void nm_gateway::stale_return_route_next()
{
    std::lock_guard lk(mu_);
    stale_rr_ = true;
}

void nm_gateway::set_reply_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lk(mu_);
    cfg_.reply_delay = delay;
}

// Arms a hold for the next management request of any kind; it replaces any key set by the other
// overload.
void nm_gateway::hold_next()
{
    std::lock_guard lk(mu_);
    hold_armed_ = true;
    hold_key_.reset();
}

void nm_gateway::hold_next(uint8_t cmd_class, uint8_t command)
{
    std::lock_guard lk(mu_);
    // Arms a hold for only the next request of this class and command; a hold already pending
    // still blocks new ones in handle.
    hold_armed_ = true;
    hold_key_ = static_cast<uint16_t>(cmd_class << 8 | command);
}

bool nm_gateway::wait_held(std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(mu_);
    // True once the held request's ACK has been seen, at once when that request asked for no ACK,
    // and false when nothing is held by the timeout.
    return cv_.wait_for(lk, timeout, [this] { return held_ && held_->acked; });
}

size_t nm_gateway::release_held()
{
    std::optional<held_answer> h;
    {
        std::lock_guard lk(mu_);
        // Disarms any pending hold and takes the held answer, so a second call returns 0.
        hold_armed_ = false;
        h.swap(held_);
    }
    if (!h)
        return 0;
    // Sent outside the lock: the gateway's observers (ours too) see each frame.
    for (const bytes &f : h->frames) {
        // Each frame goes without an ACK request, with the request's secure bit, its end points
        // swapped (destination taken from the low seven bits) and the original sender as
        // destination. The sequence number comes from the simulator's own counter.
        own_packet p;
        p.command = f;
        p.ack_request = false;
        p.secure = h->secure;
        p.src_ep = h->dst_ep;
        p.dst_ep = h->src_ep & 0x7F;
        p.to = h->to;
        gw_.send_packet(p);
    }
    return h->frames.size();
}

std::vector<nm_wl_entry> nm_gateway::white_list() const
{
    std::lock_guard lk(mu_);
    return wl_;
}

int nm_gateway::inject(const bytes &command, uint8_t from_node)
{
    // A secure packet without an ACK request. With no destination set, the gateway sends it to the
    // last client heard from.
    own_packet p;
    p.command = command;
    p.ack_request = false;
    p.secure = true;
    p.from_node = from_node;
    return gw_.send_packet(p);
}

// Changes only membership of the node list; an id not configured gives -ENOENT.
int nm_gateway::set_in_node_list(uint8_t node_id, bool in)
{
    std::lock_guard lock(mu_);
    for (nm_node &n : cfg_.nodes)
        if (n.node_id == node_id) {
            n.in_node_list = in;
            return 0;
        }
    return -ENOENT;
}

int nm_gateway::announce_node_list(uint8_t status)
{
    // An unsolicited node list report with sequence number 0 and the given status, and the same
    // mask as the answer to node list get.
    bytes r{nm_proxy_class, 0x02, 0x00, status};
    {
        std::lock_guard lock(mu_);
        r.push_back(cfg_.suc_node_id);
        bytes mask(29, 0);
        for (const nm_node &n : cfg_.nodes)
            if (n.in_node_list && n.node_id >= 1 && n.node_id <= 232)
                mask[(n.node_id - 1) / 8] |= static_cast<uint8_t>(1u << ((n.node_id - 1) % 8));
        append(r, mask);
    }
    return inject(r);
}

int nm_gateway::inject_raw(const bytes &b, uint8_t from_node) { return gw_.send_raw(b, from_node); }

void nm_gateway::update_config(const std::function<void(nm_config &)> &change)
{
    std::lock_guard lk(mu_);
    // change runs under mu_, so it must not call this object's methods that lock mu_, which is not
    // recursive.
    change(cfg_);
}

}  // namespace sim
