#include "sim/sim_class_assoc.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sim {

namespace {

// Between the node-only members and the (node, endpoint) pairs of a frame.
constexpr uint8_t mca_marker = 0x00;
// Bit 7 of an endpoint byte addresses endpoints by bit mask; the model
// keeps single endpoints only.
constexpr uint8_t ep_bit_address = 0x80;

struct member {
    uint8_t node;
    uint8_t ep;
    bool operator==(const member &) const = default;
};

// The members a Set or Remove names: node ids up to the marker, then pairs.
std::vector<member> members_of(const bytes &cmd, size_t from)
{
    std::vector<member> out;
    size_t at = from;
    for (; at < cmd.size() && cmd[at] != mca_marker; at++)
        out.push_back({cmd[at], 0});
    for (at++; at + 1 < cmd.size(); at += 2)
        out.push_back({cmd[at], static_cast<uint8_t>(cmd[at + 1] & ~ep_bit_address)});
    return out;
}

std::vector<member> group_members(const bytes &v, uint8_t group)
{
    std::vector<member> out;
    for (size_t at = mca_head; at + mca_record <= v.size(); at += mca_record)
        if (v[at] == group)
            out.push_back({v[at + 1], v[at + 2]});
    return out;
}

void remove_members(bytes &v, uint8_t group, const std::vector<member> &which)
{
    bytes kept(v.begin(), v.begin() + mca_head);
    for (size_t at = mca_head; at + mca_record <= v.size(); at += mca_record) {
        const member m{v[at + 1], v[at + 2]};
        const bool in_group = group == 0 || v[at] == group;
        const bool named = which.empty() || std::find(which.begin(), which.end(), m) != which.end();
        if (!(in_group && named))
            kept.insert(kept.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + mca_record));
    }
    v = std::move(kept);
}

} // namespace

bytes mca_defaults(const node_profile &) { return {1, 5}; }

bool mca_fits(const bytes &v, uint8_t) { return v.size() >= mca_head && (v.size() - mca_head) % mca_record == 0; }

std::optional<bytes> mca_handle(class_call &c)
{
    bytes &v = c.cls.values;
    const uint8_t groups = v[0], max_members = v[1];
    switch (c.cmd[1]) {
    case 0x01: { // Set: group, node ids, marker, (node, endpoint) pairs
        if (c.cmd.size() < 4 || c.cmd[2] == 0 || c.cmd[2] > groups) {
            c.violation("Multi Channel Association Set of a bad group");
            return std::nullopt;
        }
        const uint8_t group = c.cmd[2];
        std::vector<member> have = group_members(v, group);
        for (const member &m : members_of(c.cmd, 3)) {
            if (std::find(have.begin(), have.end(), m) != have.end() || have.size() >= max_members)
                continue;
            have.push_back(m);
            v.insert(v.end(), {group, m.node, m.ep});
        }
        return std::nullopt;
    }
    case 0x04: // Remove: group (0: every group), members (none: every member)
        if (c.cmd.size() < 3 || c.cmd[2] > groups) {
            c.violation("Multi Channel Association Remove of a bad group");
            return std::nullopt;
        }
        remove_members(v, c.cmd[2], members_of(c.cmd, 3));
        return std::nullopt;
    case 0x02: { // Get: group; one the node lacks is answered as group 1
        if (c.cmd.size() < 3) {
            c.violation("Multi Channel Association Get without a group");
            return std::nullopt;
        }
        const uint8_t group = c.cmd[2] == 0 || c.cmd[2] > groups ? 1 : c.cmd[2];
        const std::vector<member> have = group_members(v, group);
        bytes r{cc_multi_channel_association, 0x03, group, max_members, 0x00};
        for (const member &m : have)
            if (m.ep == 0)
                r.push_back(m.node);
        r.push_back(mca_marker);
        for (const member &m : have)
            if (m.ep != 0)
                r.insert(r.end(), {m.node, m.ep});
        return r;
    }
    case 0x05: // Groupings Get
        return bytes{cc_multi_channel_association, 0x06, groups};
    default:
        return std::nullopt;
    }
}

} // namespace sim
