/*
 * Simulates Z-Wave nodes that sit behind a simulated gateway. Each node keeps a byte state for
 * each of its command classes. A sorted table of class rows gives each class its defaults, a state
 * check, a handler that turns an incoming command into an optional answer plus follow-up frames,
 * and a report builder for frames the node sends unprompted. node_model::impl is the gateway's
 * node layer: the gateway asks serves/asleep/unreachable, queues frames for sleeping nodes through
 * hold(), and passes frames through handle(). take() records each command, then routes it to run()
 * or run_ep(), and answers come back as replies, are kept for release_answers(), or are dropped.
 * All node state sits under one mutex, and its condition variable wakes the wait_* callers after
 * every change.
 */
#include "sim/sim_node.h"

#include "sim/sim_class.h"
#include "sim/sim_class_assoc.h"
#include "sim/sim_class_config.h"
#include "sim/sim_class_notification.h"
#include "sim/sim_class_lock.h"
#include "sim/sim_class_thermostat.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace sim {

namespace {

// ---------------------------------------------------------------------------
// Class rows
// ---------------------------------------------------------------------------

// Basic drives the Binary Switch value when the node has one, else the
// Multilevel Switch level.
uint8_t &basic_target(node_state &n, class_state &basic)
{
    // A Binary Switch wins over a Multilevel Switch when a node has both; Basic's own byte is used
    // only when neither exists. This way a Basic Set and a later switch Get see the same byte.
    if (class_state *sw = n.find(cc_switch_binary))
        return sw->values[0];
    if (class_state *lvl = n.find(cc_switch_multilevel))
        return lvl->values[0];
    return basic.values[0];
}

// Reads the switch that basic_target would drive. On a dimmer, a Basic Set of 0x32 lands in the
// Multilevel Switch state, and the Basic report then carries 0x32 from there, not Basic's own
// byte.
bytes basic_report(const node_state &n, const class_state &c)
{
    const class_state *sw = n.find(cc_switch_binary);
    if (!sw)
        sw = n.find(cc_switch_multilevel);
    const uint8_t v = sw ? sw->values[0] : c.values[0];
    // From version 2 the report repeats the value as the target with a zero duration, because
    // every change in this model takes effect at once.
    if (c.version >= 2)
        return {cc_basic, 0x03, v, v, 0x00}; // current, target, duration 0: already there
    return {cc_basic, 0x03, v};
}

std::optional<bytes> basic_handle(class_call &c)
{
    // cmd[1] is the command within the class; run() calls a handler only when the command has at
    // least two bytes, so this index is in range.
    switch (c.cmd[1]) {
    case 0x01:
        // A rejected Set only adds a violation and leaves the state as it was; a Set never
        // answers, whatever its outcome.
        if (c.cmd.size() < 3) {
            c.violation("Basic Set without a value");
        } else if (!settable(c.cmd[2])) {
            c.violation("Basic Set with a reserved value");
        } else {
            uint8_t &target = basic_target(c.node, c.cls);
            // A Binary Switch stores only 0x00 or 0xFF, so a Basic value of 0x32 becomes 0xFF. A
            // Multilevel Switch turns 0xFF into level 0x63. Any other value is stored as given.
            if (c.node.find(cc_switch_binary))
                target = c.cmd[2] ? 0xFF : 0x00;
            else if (c.node.find(cc_switch_multilevel) && c.cmd[2] == 0xFF)
                target = 0x63;
            else
                target = c.cmd[2];
        }
        return std::nullopt;
    case 0x02:
        // The command that reads the value: answered with the same bytes send_report would send
        // for Basic.
        return basic_report(c.node, c.cls);
    default:
        return std::nullopt;
    }
}

// The node argument is unused; the row signature takes it so that Basic's report can look at other
// classes.
bytes switch_report(const node_state &, const class_state &c)
{
    const uint8_t v = c.values[0];
    if (c.version >= 2)
        return {cc_switch_binary, 0x03, v, v, 0x00};
    return {cc_switch_binary, 0x03, v};
}

std::optional<bytes> switch_handle(class_call &c)
{
    // A Set stores 0xFF for any nonzero value, so a Set of 0x01 reads back as 0xFF in the next
    // report.
    switch (c.cmd[1]) {
    case 0x01:
        // A version 2 Set adds a duration; the switch changes at once.
        if (c.cmd.size() < 3)
            c.violation("Binary Switch Set without a value");
        else if (!settable(c.cmd[2]))
            c.violation("Binary Switch Set with a reserved value");
        else
            c.cls.values[0] = c.cmd[2] ? 0xFF : 0x00;
        return std::nullopt;
    case 0x02:
        return switch_report(c.node, c.cls);
    default:
        return std::nullopt;
    }
}

// values[0] is the battery level; full_battery starts it at 100.
bytes battery_report(const node_state &, const class_state &c)
{
    if (c.version >= 2)
        return {cc_battery, 0x03, c.values[0], 0x00, 0x00}; // not charging, no alarms
    return {cc_battery, 0x03, c.values[0]};
}

std::optional<bytes> battery_handle(class_call &c)
{
    // Only the Get answers; every other Battery command is ignored and records no violation.
    if (c.cmd[1] == 0x02)
        return battery_report(c.node, c.cls);
    return std::nullopt;
}

// The state is the interval as three big-endian bytes followed by the receiving node id, copied
// into the report unchanged.
bytes wake_up_report(const node_state &, const class_state &c)
{
    bytes r{cc_wake_up, 0x06};
    for (uint8_t v : c.values) // not insert(): g++ 12 warns falsely on it at -O2
        r.push_back(v);
    return r;
}

std::optional<bytes> wake_up_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x04: // Interval Set: interval (3 bytes), receiving node
        // Needs four bytes after the class and command, and any extra bytes are ignored. assign()
        // replaces the whole state, so a Set of 00 0E 10 01 makes the next report carry an
        // interval of 3600 s and node 1.
        if (c.cmd.size() < 6)
            c.violation("Wake Up Interval Set too short");
        else
            c.cls.values.assign(c.cmd.begin() + 2, c.cmd.begin() + 6);
        return std::nullopt;
    case 0x05:
        return wake_up_report(c.node, c.cls);
    // Only a sleeping node falls asleep here. The handler just flags it; run() calls go_to_sleep
    // after the handler returns.
    case wake_up_no_more_info:
        if (c.node.profile.kind == node_kind::sleeping)
            c.sleep_after = true;
        return std::nullopt;
    case 0x09: // Interval Capabilities Get: minimum, maximum, default, step
        // A version 1 node ignores this command instead of flagging it.
        if (c.cls.version < 2)
            return std::nullopt;
        {
            bytes r{cc_wake_up, 0x0A};
            put_be24(r, 60);
            put_be24(r, 86400);
            // The default is the profile interval capped at max_interval_s, the same value
            // wake_up_defaults stores, so a fresh node reports its own starting interval as the
            // default.
            put_be24(r, std::min(c.node.profile.wake_up_interval_s, max_interval_s));
            put_be24(r, 60);
            return r;
        }
    default:
        return std::nullopt;
    }
}

// --- what a node tells of itself ---------------------------------------------

std::optional<bytes> zwave_plus_handle(class_call &c)
{
    // Only the Get is answered; the report copies the seven state bytes after the header.
    if (c.cmd[1] != 0x01)
        return std::nullopt;
    bytes r{cc_zwave_plus, 0x02};
    for (uint8_t v : c.cls.values)
        r.push_back(v);
    return r;
}

bytes zwave_plus_defaults(const node_profile &p)
{
    // The second state byte is 0x06 for sleeping nodes and 0x05 for the others; the remaining
    // bytes are the same for every node.
    const uint8_t role = p.kind == node_kind::sleeping ? 0x06 : 0x05;
    return {0x02, role, 0x00, 0x07, 0x00, 0x07, 0x00};
}

std::optional<bytes> manufacturer_handle(class_call &c)
{
    switch (c.cmd[1]) {
    // Copies all six state bytes. Because the defaults end in the node id, nodes on defaults still
    // report distinct identities.
    case 0x04: {
        bytes r{cc_manufacturer, 0x05};
        for (uint8_t v : c.cls.values)
            r.push_back(v);
        return r;
    }
    case 0x06: {
        if (c.cls.version < 2)
            return std::nullopt;
        // The serial is derived from the node id: node 7 gives "SN-7", and its length, 4, goes in
        // the byte before the text.
        const std::string sn = "SN-" + std::to_string(c.node.profile.node_id);
        // Serial number (type 1), UTF-8 (format 0).
        bytes r{cc_manufacturer, 0x07, 0x01, static_cast<uint8_t>(sn.size())};
        for (char ch : sn)
            r.push_back(static_cast<uint8_t>(ch));
        return r;
    }
    default:
        return std::nullopt;
    }
}

// The last byte is the node id, which keeps default identities unique per node.
bytes manufacturer_defaults(const node_profile &p) { return {0x00, 0x00, 0x00, 0x01, 0x00, p.node_id}; }

std::optional<bytes> version_handle(class_call &c)
{
    // version_fits guarantees at least six bytes, so v[0] to v[5] always exist.
    const bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x11: {
        bytes r{cc_version, 0x12, v[0], v[1], v[2], v[3], v[4]};
        // From version 2 the sixth byte follows. After it comes the stored target list (count
        // byte, then two bytes per target) or, when the state has none, a lone zero count.
        if (c.cls.version >= 2) {
            r.push_back(v[5]);
            // The other firmware targets: their count, then two bytes each.
            if (v.size() > 6)
                r.insert(r.end(), v.begin() + 6, v.end());
            else
                r.push_back(0x00);
        }
        return r;
    }
    case 0x13: {
        if (c.cmd.size() < 3) {
            c.violation("Command Class Version Get without a class");
            return std::nullopt;
        }
        // A class the node lacks is reported with version 0, not left unanswered.
        const class_state *asked = c.node.find(c.cmd[2]);
        return bytes{cc_version, 0x14, c.cmd[2], asked ? asked->version : uint8_t(0)};
    }
    default:
        return std::nullopt;
    }
}

bytes power_report(const node_state &, const class_state &c)
{
    // Two bytes of state: the level and the seconds given by the last accepted Set, both 0 from
    // two_zero.
    return {cc_powerlevel, 0x03, c.values[0], c.values[1]};
}

std::optional<bytes> power_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01: // Set: level, seconds
        // Levels above 9 and frames without both parameters are refused; an accepted Set replaces
        // both bytes.
        if (c.cmd.size() < 4 || c.cmd[2] > 9)
            c.violation("Powerlevel Set of a bad level");
        else
            c.cls.values.assign(c.cmd.begin() + 2, c.cmd.begin() + 4);
        return std::nullopt;
    case 0x02:
        return power_report(c.node, c.cls);
    default:
        return std::nullopt;
    }
}

// Exactly six bytes, which leaves no extra target list, so version 2 and later report a zero
// count.
bytes version_defaults(const node_profile &) { return {0x03, 0x07, 0x0F, 0x01, 0x00, 0x01}; }
// Either six bytes, or seven plus two per target counted in v[6]: a count of 2 needs exactly 11
// bytes.
bool version_fits(const bytes &v, uint8_t) { return v.size() == 6 || (v.size() > 6 && v.size() == 7u + 2u * v[6]); }

// A report in `frames` frames (reports to follow counting down to 0, in the
// byte after the command) of the bytes of `body`, spread evenly: frame f
// carries bytes [f * n / frames, (f + 1) * n / frames). The first frame is
// the answer, the rest follow it.
bytes counted_frames(class_call &c, bytes head, const bytes &body, unsigned frames)
{
    // Zero frames is treated as one, so out.front() below always exists.
    frames = std::max(frames, 1u);
    std::vector<bytes> out;
    size_t next = 0;
    for (unsigned f = 0; f < frames; f++) {
        bytes r = head;
        // The byte after the head counts the reports still to come: with three frames they carry
        // 2, 1 and 0.
        r.push_back(static_cast<uint8_t>(frames - 1 - f));
        // Integer division spreads the body evenly: 5 bytes in 2 frames gives [0,2) and [2,5).
        // With more frames than bytes, some frames carry no body bytes but still go out with their
        // counter.
        const size_t end = (f + 1) * body.size() / frames;
        r.insert(r.end(), body.begin() + static_cast<long>(next), body.begin() + static_cast<long>(end));
        next = end;
        out.push_back(std::move(r));
    }
    // Later frames go to c.more with no delay, in order, so run() sends them right after the
    // answer returned here.
    for (auto f = out.begin() + 1; f != out.end(); ++f)
        c.more.push_back({std::move(*f), std::chrono::milliseconds(0)});
    return out.front();
}

// Field order as association_handle reads it: 1 group, up to 5 nodes, first member 1, no members,
// 1 report frame.
bytes association_defaults(const node_profile &) { return {1, 5, 1, 0, 1}; }

std::optional<bytes> association_handle(class_call &c)
{
    // Members are always the consecutive ids first to first + members - 1, and every group shares
    // this one list.
    const uint8_t groups = c.cls.values[0], max_nodes = c.cls.values[1], first = c.cls.values[2];
    const uint8_t members = c.cls.values[3];
    const uint8_t frames = std::max<uint8_t>(c.cls.values[4], 1);
    switch (c.cmd[1]) {
    case 0x01: // Set: group, node ids; the last one becomes the one member
        // Group must be 1 to groups and at least one id must follow. Only the last id is kept: a
        // Set of group 1 with ids 4 and 9 leaves member 9 alone, count 1.
        if (c.cmd.size() < 4 || c.cmd[2] == 0 || c.cmd[2] > groups) {
            c.violation("Association Set of a bad group");
        } else {
            c.cls.values[2] = c.cmd.back();
            c.cls.values[3] = 1;
        }
        return std::nullopt;
    case 0x04: // Remove: group (no ids: every member)
        // Any Remove that names a group empties the one shared list; one without a group is
        // ignored and records no violation.
        if (c.cmd.size() >= 3)
            c.cls.values[3] = 0;
        return std::nullopt;
    case 0x02: { // Get: group; one the node lacks is answered as group 1
        if (c.cmd.size() < 3) {
            c.violation("Association Get without a group");
            return std::nullopt;
        }
        // Group 0 or a group above the count is answered as group 1 instead of being refused.
        const uint8_t grp = c.cmd[2] == 0 || c.cmd[2] > groups ? 1 : c.cmd[2];
        bytes ids;
        for (unsigned m = 0; m < members; m++)
            ids.push_back(static_cast<uint8_t>(first + m));
        // The member ids are split over values[4] frames (at least 1) by counted_frames, each
        // frame repeating group and maximum.
        return counted_frames(c, {cc_association, 0x03, grp, max_nodes}, ids, frames);
    }
    case 0x05: // Groupings Get
        return bytes{cc_association, 0x06, groups};
    case 0x0B: // Specific Group Get (version 2): no button pressed lately
        if (c.cls.version < 2)
            return std::nullopt;
        // The answer is always 0x00, so no group is ever named here.
        return bytes{cc_association, 0x0C, 0x00};
    default:
        return std::nullopt;
    }
}

// Security Commands Supported Get: the node's secure class list in as many
// frames as its state says, whatever their number or length.
std::optional<bytes> security_handle(class_call &c)
{
    // Only Commands Supported Get is answered; each other Security command is ignored.
    if (c.cmd[1] != 0x02)
        return std::nullopt;
    // values[0] is the frame count and the rest is the list. The default {1} gives one frame with
    // an empty list, and a count of 0 still gives one frame through counted_frames.
    const bytes &v = c.cls.values;
    return counted_frames(c, {cc_security, 0x03}, bytes(v.begin() + 1, v.end()), v[0]);
}

bytes security_defaults(const node_profile &) { return {1}; }

// IP Association Get (group, index): the member at that index, one per
// frame, with the member count; the host asks index by index. Member m is
// node first member + m - 1, named by its IPv4-mapped address in the node's
// own /24. A group without members answers index 1 with count 0 and no
// address.
std::optional<bytes> ip_assoc_handle(class_call &c)
{
    // State: group count, first member node id, member count; add() rejects any state that is not
    // three bytes.
    const uint8_t groups = c.cls.values[0], first = c.cls.values[1], members = c.cls.values[2];
    if (c.cmd[1] != 0x02)
        return std::nullopt;
    if (c.cmd.size() < 4) {
        c.violation("IP Association Get without a group and index");
        return std::nullopt;
    }
    const uint8_t grp = c.cmd[2] == 0 || c.cmd[2] > groups ? 1 : c.cmd[2];
    const uint8_t idx = c.cmd[3];
    // Valid indices are 1 to members, and index 1 is always valid even with no members: with 3
    // members, indices 1 to 3 pass and 4 is a violation.
    if (idx == 0 || idx > std::max<uint8_t>(members, 1)) {
        c.violation("IP Association Get of an index the group does not have");
        return std::nullopt;
    }
    bytes r{cc_ip_association, 0x03, grp, idx, members};
    // A 16-byte IPv6 address, all zero when the group is empty. Otherwise it is in IPv4-mapped
    // form (bytes 10 and 11 0xFF) with the node's own first three IPv4 bytes, which add() fills
    // into v4.
    bytes addr(16, 0);
    if (members != 0) {
        addr[10] = addr[11] = 0xFF;
        std::copy(c.node.v4, c.node.v4 + 3, addr.begin() + 12);
        // The last byte is the member's node id: first 5 and index 2 give .6.
        addr[15] = static_cast<uint8_t>(first + idx - 1);
    }
    r.insert(r.end(), addr.begin(), addr.end());
    r.push_back(0x00);  // endpoint
    r.push_back(0x00);  // no resource name
    return r;
}

bytes ip_assoc_defaults(const node_profile &) { return {1, 1, 0}; }

// The classes endpoint `ep` (from 1) lists, and those it has only securely.
const std::vector<uint8_t> &ep_classes(const node_profile &p, uint8_t ep)
{
    // An endpoint with its own list in the profile uses it; every other endpoint, including ep 0
    // or one past the lists, shares endpoint_classes.
    if (ep >= 1 && ep <= p.endpoint_class_lists.size())
        return p.endpoint_class_lists[ep - 1];
    return p.endpoint_classes;
}

const std::vector<uint8_t> &ep_secure_classes(const node_profile &p, uint8_t ep)
{
    // A static empty vector, so the returned reference stays valid after the call.
    static const std::vector<uint8_t> none;
    if (ep >= 1 && ep <= p.endpoint_secure_classes.size())
        return p.endpoint_secure_classes[ep - 1];
    return none;
}

std::optional<bytes> multi_channel_handle(class_call &c)
{
    // State: endpoint count, aggregated endpoint count, and a flags byte echoed into End Point
    // Report.
    const uint8_t eps = c.cls.values[0], aggr = c.cls.values[1], flags = c.cls.values[2];
    const node_profile &p = c.node.profile;
    // Checks only the shared list, not the per-endpoint lists, so a class listed on just one
    // endpoint counts as absent here.
    auto has = [&](uint8_t cls) {
        return std::find(p.endpoint_classes.begin(), p.endpoint_classes.end(), cls) != p.endpoint_classes.end();
    };
    switch (c.cmd[1]) {
    case 0x04:  // Multi Instance Get: class
        if (c.cmd.size() < 3) {
            c.violation("Multi Instance Get without a class");
            return std::nullopt;
        }
        // A class in the shared list reports every endpoint; any other class reports 0.
        return bytes{cc_multi_channel, 0x05, c.cmd[2], has(c.cmd[2]) ? eps : uint8_t(0)};
    case 0x07: {  // End Point Get
        if (c.cls.version < 2)
            return std::nullopt;
        bytes r{cc_multi_channel, 0x08, flags, eps};
        // Version 4 adds the aggregated count after the endpoint count.
        if (c.cls.version >= 4)
            r.push_back(aggr);
        return r;
    }
    case 0x09: {  // Capability Get: endpoint
        if (c.cls.version < 2 || c.cmd.size() < 3)
            return std::nullopt;
        // The top bit is masked off before the check. With 2 endpoints and 1 aggregated, endpoints
        // 1 to 3 answer and 0 or 4 get nothing.
        const uint8_t ep = c.cmd[2] & 0x7F;
        if (ep == 0 || ep > eps + aggr)
            return std::nullopt;
        bytes r{cc_multi_channel, 0x0A, ep, p.generic, p.specific};
        for (uint8_t cls : ep_classes(p, ep))
            r.push_back(cls);
        return r;
    }
    case 0x0E: {  // Aggregated Members Get: endpoint
        if (c.cls.version < 4 || c.cmd.size() < 3)
            return std::nullopt;
        const uint8_t ep = c.cmd[2] & 0x7F;
        // Only aggregated endpoints, eps + 1 to eps + aggr, are answered, and every one of them
        // gets the same member mask.
        if (ep <= eps || ep > eps + aggr)
            return std::nullopt;
        return bytes{cc_multi_channel, 0x0F, ep, 0x01, 0x03};  // endpoints 1 and 2
    }
    default:
        return std::nullopt;
    }
}

// Zero endpoints by default; the builtin multi-channel profiles give their own counts.
bytes multi_channel_defaults(const node_profile &) { return {0x00, 0x00, 0x00}; }

// An empty report: send_report turns it into -ENOENT, so classes with this row cannot be sent
// unprompted.
bytes no_report(const node_state &, const class_state &) { return {}; }

// Door Lock: state {mode, handles (outside << 4 | inside), door condition,
// operation type, configured handles, minutes, seconds}.
bytes door_lock_report(const node_state &, const class_state &c)
{
    // No time-out left to report: 0xFE minutes and seconds.
    bytes r{cc_door_lock, 0x03, c.values[0], c.values[1], c.values[2], 0xFE, 0xFE};
    // Version 3 appends the target mode, equal to the current one, and a zero duration, because
    // changes are instant.
    if (c.version >= 3) {
        r.push_back(c.values[0]); // target mode: already there
        r.push_back(0x00);        // duration
    }
    return r;
}

bool door_lock_mode(uint8_t m)
{
    // The modes an Operation Set may store; anything else is a violation and leaves v[0] as it
    // was.
    return m == 0x00 || m == 0x01 || m == 0x10 || m == 0x11 || m == 0x20 || m == 0x21 || m == 0xFF;
}

std::optional<bytes> door_lock_handle(class_call &c)
{
    auto &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: // Operation Set: mode
        if (c.cmd.size() < 3 || !door_lock_mode(c.cmd[2]))
            c.violation("Door Lock Operation Set without a valid mode");
        else
            v[0] = c.cmd[2];
        return std::nullopt;
    case 0x02:
        return door_lock_report(c.node, c.cls);
    case 0x04: // Configuration Set: type, handles, minutes, seconds
        // The operation type must be 1 or 2. Four bytes (type, handles, minutes, seconds) are
        // copied into v[3] to v[6], and the Configuration Get reads them back unchanged.
        if (c.cmd.size() < 6 || (c.cmd[2] != 1 && c.cmd[2] != 2))
            c.violation("Door Lock Configuration Set malformed");
        else
            std::copy(c.cmd.begin() + 2, c.cmd.begin() + 6, v.begin() + 3);
        return std::nullopt;
    case 0x05:
        // Configuration Report: the four configured bytes exactly as last set.
        return bytes{cc_door_lock, 0x06, v[3], v[4], v[5], v[6]};
    default:
        return std::nullopt;
    }
}

bytes level_report(const node_state &, const class_state &c)
{
    const uint8_t v = c.values[0];
    // Version 4 adds the target, equal to the current level, and a zero duration.
    if (c.version >= 4)
        return {cc_switch_multilevel, 0x03, v, v, 0x00}; // current, target, already there
    return {cc_switch_multilevel, 0x03, v};
}

std::optional<bytes> level_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01: // Set: level, from version 2 a duration; 0xFF restores the last level (here: full)
        if (c.cmd.size() < 3)
            c.violation("Multilevel Switch Set without a level");
        else if (!settable(c.cmd[2]))
            c.violation("Multilevel Switch Set with a reserved level");
        else
            c.cls.values[0] = c.cmd[2] == 0xFF ? 0x63 : c.cmd[2];
        return std::nullopt;
    case 0x02:
        return level_report(c.node, c.cls);
    // Only the length is checked; the level does not move, and no Stop Level Change is needed.
    case 0x04: // Start Level Change: flags, start level [, duration [, step]]
        if (c.cmd.size() < 4)
            c.violation("Multilevel Switch Start Level Change without a start level");
        return std::nullopt;
    case 0x06: // Supported Get
        if (c.cls.version < 3)
            return std::nullopt;
        // values[1] and values[2] are sent as given; level_defaults sets them to 0x02 and 0x00.
        return bytes{cc_switch_multilevel, 0x07, c.cls.values[1], c.cls.values[2]};
    default: // a level change stops where it started: at once
        return std::nullopt;
    }
}

// Multilevel Sensor readings: {type, precision << 5 | scale << 3 | size,
// value (size bytes)}... Each reading is where its bytes start; empty when
// the state is not such a list (a size other than 1, 2 or 4, type 0, a type
// and scale twice, bytes left over).
std::vector<size_t> sensor_readings(const bytes &v)
{
    // The defaults {0x01, 0x22, 0x00, 0xFA} parse as one reading at offset 0: type 1, 0x22 gives
    // size 2 and scale 0, then two value bytes, 4 bytes in all.
    std::vector<size_t> at;
    size_t pos = 0;
    while (pos < v.size()) {
        if (v.size() - pos < 2)
            return {};
        const size_t size = v[pos + 1] & 0x07;
        // Any bad reading rejects the whole state, which leaves an empty list; sensor_fits then
        // refuses it, so handlers always see a valid list.
        if (v[pos] == 0 || (size != 1 && size != 2 && size != 4) || v.size() - pos - 2 < size)
            return {};
        // Mask 0x18 isolates the scale bits, so one type may appear with several scales but never
        // twice with the same one.
        for (size_t o : at)
            if (v[o] == v[pos] && (v[o + 1] & 0x18) == (v[pos + 1] & 0x18))
                return {};
        at.push_back(pos);
        pos += 2 + size;
    }
    return at;
}

// The list must be non-empty, so an empty state fails even though the row is open-ended.
bool sensor_fits(const bytes &v, uint8_t) { return !sensor_readings(v).empty(); }

bytes sensor_reading_report(const class_state &c, size_t at)
{
    const bytes &v = c.values;
    bytes r{cc_sensor_multilevel, 0x05};
    // Copies the type, the format byte and the `size` value bytes; `at` must be the start of a
    // reading.
    for (size_t i = at; i < at + 2 + (v[at + 1] & 0x07); i++)
        r.push_back(v[i]);
    return r;
}

bytes sensor_report(const node_state &, const class_state &c) { return sensor_reading_report(c, 0); }

// Bit n - 1 of `mask` (from its first byte) for each value n in `bits`: the
// supported-type masks of the sensor classes. `from` is the value of bit 0.
bytes type_mask(const std::vector<uint8_t> &bits, unsigned from)
{
    // Bit n - from sets bit (n - from) % 8 of byte (n - from) / 8: types 1 and 5 from 1 give
    // {0x11}, and type 9 would add a second byte.
    bytes mask;
    for (uint8_t b : bits) {
        const unsigned n = b - from;
        if (mask.size() <= n / 8)
            mask.resize(n / 8 + 1, 0);
        mask[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    }
    return mask;
}

std::optional<bytes> sensor_handle(class_call &c)
{
    const bytes &v = c.cls.values;
    // Parsed again on each call; sensor_fits made sure at least one reading exists.
    const std::vector<size_t> at = sensor_readings(v);
    switch (c.cmd[1]) {
    case 0x01: { // Supported Sensor Get: bit 0 is type 1
        if (c.cls.version < 5)
            return std::nullopt;
        std::vector<uint8_t> types;
        for (size_t o : at)
            types.push_back(v[o]);
        bytes r{cc_sensor_multilevel, 0x02};
        for (uint8_t b : type_mask(types, 1))
            r.push_back(b);
        return r;
    }
    case 0x03: { // Supported Scale Get: type
        if (c.cls.version < 5)
            return std::nullopt;
        if (c.cmd.size() < 3) {
            c.violation("Multilevel Sensor Supported Scale Get without a type");
            return std::nullopt;
        }
        uint8_t scales = 0;
        // Bit s of the answer is set for each scale s the type has: scales 0 and 2 give 0x05.
        for (size_t o : at)
            if (v[o] == c.cmd[2])
                scales |= static_cast<uint8_t>(1u << ((v[o + 1] >> 3) & 0x03));
        return bytes{cc_sensor_multilevel, 0x06, c.cmd[2], scales};
    }
    case 0x04: { // Get [type, scale << 3] (version 5 on)
        // Before version 5, or for a Get without parameters, the answer is always the first
        // reading.
        if (c.cls.version < 5 || c.cmd.size() == 2)
            return sensor_reading_report(c.cls, 0);
        if (c.cmd.size() < 4) {
            c.violation("Multilevel Sensor Get with a type but no scale");
            return std::nullopt;
        }
        // The requested scale comes from bits 3 and 4 of the second parameter, the same field the
        // format byte uses.
        const uint8_t scale = (c.cmd[3] >> 3) & 0x03;
        // Fallbacks in order: an exact type and scale match, then the first reading of that type,
        // then the first reading of all.
        std::optional<size_t> of_type;
        for (size_t o : at) {
            if (v[o] != c.cmd[2])
                continue;
            if (((v[o + 1] >> 3) & 0x03) == scale)
                return sensor_reading_report(c.cls, o);
            if (!of_type)
                of_type = o;
        }
        return sensor_reading_report(c.cls, of_type.value_or(0));
    }
    default:
        return std::nullopt;
    }
}

// Binary Sensor: {type, state}..., the first pair the default type.
bool sensor_binary_fits(const bytes &v, uint8_t)
{
    // At least one pair. Types are nonzero, not 0xFF and distinct, and states are 0x00 or 0xFF
    // only.
    if (v.empty() || v.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < v.size(); i += 2) {
        if (v[i] == 0x00 || v[i] == 0xFF || (v[i + 1] != 0x00 && v[i + 1] != 0xFF))
            return false;
        for (size_t j = 0; j < i; j += 2)
            if (v[j] == v[i])
                return false;
    }
    return true;
}

bytes sensor_binary_report_at(const class_state &c, size_t at)
{
    // Version 2 puts the sensor type after the state.
    if (c.version >= 2)
        return {cc_sensor_binary, 0x03, c.values[at + 1], c.values[at]};
    return {cc_sensor_binary, 0x03, c.values[at + 1]};
}

bytes sensor_binary_report(const node_state &, const class_state &c) { return sensor_binary_report_at(c, 0); }

std::optional<bytes> sensor_binary_handle(class_call &c)
{
    const bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: { // Supported Get: bit 0 is type 0, which no sensor is
        if (c.cls.version < 2)
            return std::nullopt;
        std::vector<uint8_t> types;
        // Every even byte is a type.
        for (size_t i = 0; i < v.size(); i += 2)
            types.push_back(v[i]);
        bytes r{cc_sensor_binary, 0x04};
        for (uint8_t b : type_mask(types, 0))
            r.push_back(b);
        return r;
    }
    case 0x02: { // Get [type]: 0 (or 0xFF, "the first") and a type the node lacks read the default type
        // A version 1 Get or a Get without a type uses 0. Neither 0 nor 0xFF can match, since
        // sensor_binary_fits rejects both as types, so either reads the first pair.
        const uint8_t type = c.cls.version >= 2 && c.cmd.size() >= 3 ? c.cmd[2] : 0;
        for (size_t i = 0; i < v.size(); i += 2)
            if (v[i] == type)
                return sensor_binary_report_at(c.cls, i);
        return sensor_binary_report_at(c.cls, 0);
    }
    default:
        return std::nullopt;
    }
}

// Meter: {meter type, rate type, reset capable}, then a reading of 13 bytes
// per scale: {scale, precision, size, value (4), delta time (2), previous
// value (4)}.
constexpr size_t meter_head = 3;
// Each reading is 13 bytes: scale, precision, size, value (4), delta time (2), previous value (4).
constexpr size_t meter_reading = 13;

bool meter_fits(const bytes &v, uint8_t version)
{
    // The state needs the head plus at least one whole reading: meter_defaults has 3 + 13 = 16
    // bytes.
    if (v.size() < meter_head + meter_reading || (v.size() - meter_head) % meter_reading != 0)
        return false;
    // Meter type 1 to 0x1F, rate type up to 3, and a reset flag of 0 or 1.
    if (v[0] == 0 || v[0] > 0x1F || v[1] > 3 || v[2] > 1)
        return false;
    uint8_t seen = 0;
    for (size_t o = meter_head; o < v.size(); o += meter_reading) {
        const uint8_t scale = v[o], size = v[o + 2];
        // Before version 3 the Report has two bits for the scale; 7 says
        // "see the next byte", which this model does not send.
        if (scale > (version >= 3 ? 6 : 3) || v[o + 1] > 7 || (size != 1 && size != 2 && size != 4))
            return false;
        // Each scale may appear once; a scale of at most 6 keeps its bit inside the uint8_t.
        if (seen & (1u << scale))
            return false;
        seen |= static_cast<uint8_t>(1u << scale);
    }
    return true;
}

bytes meter_report_at(const class_state &c, size_t o)
{
    const bytes &v = c.values;
    const uint8_t scale = v[o], precision = v[o + 1], size = v[o + 2];
    // First byte: meter type in bits 0 to 4; from version 2 the rate type in bits 5 and 6; from
    // version 3 bit 7 carries scale bit 2 for scales 4 to 6.
    uint8_t first = v[0] & 0x1F;
    if (c.version >= 2)
        first |= static_cast<uint8_t>((v[1] & 0x03) << 5);
    if (c.version >= 3 && (scale & 0x04))
        first |= 0x80;
    // Second byte: precision << 5, the low two scale bits << 3, and the size. The default reading
    // (scale 0, precision 2, size 4) gives 0x44.
    bytes r{cc_meter, 0x02, first, static_cast<uint8_t>(precision << 5 | (scale & 0x03) << 3 | size)};
    // The low `size` bytes of a 4-byte big-endian number at `at`.
    auto put_low = [&](size_t at) {
        // Value bytes are stored as four big-endian bytes and only the low `size` go out: with
        // size 2 and 00 00 01 C8, the report carries 01 C8.
        for (size_t i = at + 4 - size; i < at + 4; i++)
            r.push_back(v[i]);
    };
    put_low(o + 3);
    // Version 2 adds the delta time, and the previous value only when that time is nonzero.
    if (c.version >= 2) {
        r.push_back(v[o + 7]);
        r.push_back(v[o + 8]);
        if (v[o + 7] != 0 || v[o + 8] != 0)
            put_low(o + 9);
    }
    return r;
}

bytes meter_report(const node_state &, const class_state &c) { return meter_report_at(c, meter_head); }

std::optional<bytes> meter_handle(class_call &c)
{
    bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: { // Get [scale]: a scale the node lacks reads the first
        // Before version 2, or for a Get without a scale, the answer is the first reading.
        if (c.cls.version < 2 || c.cmd.size() < 3)
            return meter_report_at(c.cls, meter_head);
        // The scale is three bits from version 3 and two before, matching the range meter_fits
        // allowed.
        const uint8_t scale = (c.cmd[2] >> 3) & (c.cls.version >= 3 ? 0x07 : 0x03);
        for (size_t o = meter_head; o < v.size(); o += meter_reading)
            if (v[o] == scale)
                return meter_report_at(c.cls, o);
        return meter_report_at(c.cls, meter_head);
    }
    case 0x03: { // Supported Get
        if (c.cls.version < 2)
            return std::nullopt;
        uint8_t scales = 0;
        for (size_t o = meter_head; o < v.size(); o += meter_reading)
            scales |= static_cast<uint8_t>(1u << v[o]);
        // Reset flag in bit 7, rate type in bits 5 and 6, meter type in the low five bits.
        return bytes{cc_meter, 0x04, static_cast<uint8_t>(v[2] << 7 | (v[1] & 0x03) << 5 | (v[0] & 0x1F)), scales};
    }
    case 0x05: // Reset
        // Only version 2 or later with the reset flag set. Reset zeroes value, delta time and
        // previous value of every reading but keeps scale, precision and size, so the state still
        // fits.
        if (c.cls.version >= 2 && v[2] != 0)
            for (size_t o = meter_head; o < v.size(); o += meter_reading)
                std::fill(v.begin() + static_cast<long>(o + 3), v.begin() + static_cast<long>(o + meter_reading),
                          uint8_t(0));
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bytes meter_defaults(const node_profile &) { return {0x01, 0x01, 0x01, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Switch Color: {supported components (2 bytes), value of components 0..8}.
constexpr unsigned color_components = 9;

// At least one component is supported, and the second mask byte may hold only bit 0 (component 8).
// The row's exact length of 11 enforces the layout.
bool color_fits(const bytes &v, uint8_t) { return (v[0] != 0 || v[1] != 0) && (v[1] & 0xFE) == 0; }

bool color_has(const class_state &c, unsigned id)
{
    // Component ids 0 to 7 use bits of values[0], id 8 bit 0 of values[1]; ids of 9 and above are
    // never supported.
    return id < color_components && (c.values[id / 8] & (1u << (id % 8)));
}

bytes color_report_of(const class_state &c, uint8_t id)
{
    // The value of component id sits at 2 + id, after the two mask bytes.
    const uint8_t v = c.values[2 + id];
    if (c.version >= 3)
        return {cc_switch_color, 0x04, id, v, v, 0x00}; // current, target, already there
    return {cc_switch_color, 0x04, id, v};
}

bytes color_report(const node_state &, const class_state &c)
{
    // The unprompted report names the lowest supported component: 0x1C (bits 2, 3 and 4) reports
    // component 2.
    for (uint8_t id = 0; id < color_components; id++)
        if (color_has(c, id))
            return color_report_of(c, id);
    return {};
}

std::optional<bytes> color_handle(class_call &c)
{
    const bytes &cmd = c.cmd;
    switch (cmd[1]) {
    case 0x01: // Supported Get
        return bytes{cc_switch_color, 0x02, c.cls.values[0], c.cls.values[1]};
    case 0x03: // Get: component
        if (cmd.size() < 3) {
            c.violation("Switch Color Get without a component");
            return std::nullopt;
        }
        // An unsupported component gets no answer and no violation.
        if (!color_has(c.cls, cmd[2]))
            return std::nullopt;
        return color_report_of(c.cls, cmd[2]);
    case 0x05: { // Set: count, (component, value) x count [, duration]
        // The count is the low five bits of the first parameter. 0x02 followed by 02 FF 03 80 sets
        // component 2 to 0xFF and component 3 to 0x80.
        const size_t count = cmd.size() >= 3 ? cmd[2] & 0x1F : 0;
        if (cmd.size() < 3 || cmd.size() < 3 + 2 * count) {
            c.violation("Switch Color Set shorter than its count");
            return std::nullopt;
        }
        for (size_t i = 0; i < count; i++) {
            const uint8_t id = cmd[3 + 2 * i];
            // Pairs for unsupported components are skipped without a violation.
            if (color_has(c.cls, id))
                c.cls.values[2 + id] = cmd[4 + 2 * i];
        }
        return std::nullopt;
    }
    case 0x06: // Start Level Change: flags, component, start level [, duration]
        // Level changes are only length-checked; no component value moves.
        if (cmd.size() < 5)
            c.violation("Switch Color Start Level Change too short");
        return std::nullopt;
    case 0x07: // Stop Level Change: component
        if (cmd.size() < 3)
            c.violation("Switch Color Stop Level Change without a component");
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The mask 0x1C supports components 2, 3 and 4, all starting at 0.
bytes color_defaults(const node_profile &) { return {0x1C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }


// Association Group Info: {info frames, pause before each later frame (10 ms
// units)}; the groups are the Association class's.
std::optional<bytes> agi_handle(class_call &c)
{
    // The group count comes from the Association class: without it, one group.
    const class_state *assoc = c.node.find(cc_association);
    const uint8_t groups = assoc ? assoc->values[0] : 1;
    const uint8_t cmd = c.cmd[1];
    // Every Get this class answers needs its parameters; a short one is a violation whatever the
    // command.
    if ((cmd == 0x01 && c.cmd.size() < 3) || ((cmd == 0x03 || cmd == 0x05) && c.cmd.size() < 4)) {
        c.violation("Association Group Info Get without its parameters");
        return std::nullopt;
    }
    switch (cmd) {
    case 0x01: { // Name Get: group
        // Group 1 is named "Lifeline" and the others "Group N"; the name's length goes in one byte
        // before the text.
        const std::string name = c.cmd[2] == 1 ? "Lifeline" : "Group " + std::to_string(c.cmd[2]);
        bytes r{cc_assoc_grp_info, 0x02, c.cmd[2], static_cast<uint8_t>(name.size())};
        r.insert(r.end(), name.begin(), name.end());
        return r;
    }
    case 0x03: { // Info Get: flags (0x40 list mode), group
        const bool list = c.cmd[2] & 0x40;
        // In list mode (0x40) every group from 1 to the association group count; otherwise only
        // the asked group, whatever its number.
        const uint8_t first = list ? 1 : c.cmd[3];
        const uint8_t last = list ? groups : c.cmd[3];
        // Only list mode uses values[0] frames, at least one; a single group is always one frame.
        const unsigned frames = list ? std::max<uint8_t>(c.cls.values[0], 1) : 1;
        // n is 0 only when a list is asked of zero groups, which still yields frames with no
        // entries.
        const unsigned n = last >= first ? last - first + 1u : 0u;
        std::vector<bytes> out;
        unsigned next = 0;
        for (unsigned f = 0; f < frames; f++) {
            // The same even split as counted_frames: 3 groups in 2 frames gives 1 and 2. The first
            // byte carries the list flag and this frame's group count.
            const unsigned end = (f + 1) * n / frames;
            bytes r{cc_assoc_grp_info, 0x04, static_cast<uint8_t>((list ? 0x80 : 0x00) | (end - next))};
            for (; next < end; next++) {
                // Seven bytes per group; only the profile byte differs between group 1 and the
                // others.
                const uint8_t g = static_cast<uint8_t>(first + next);
                // Mode 0, profile, reserved, event code 0.
                r.insert(r.end(), {g, 0x00, static_cast<uint8_t>(g == 1 ? 0x00 : 0x20), 0x01, 0x00, 0x00, 0x00});
            }
            out.push_back(std::move(r));
        }
        // values[1] is in 10 ms units, and frame f waits f pauses: with 5, the second frame waits
        // 50 ms and the third 100 ms.
        const std::chrono::milliseconds pause(10 * c.cls.values[1]);
        for (size_t f = 1; f < out.size(); ++f)
            c.more.push_back({std::move(out[f]), pause * f});
        return out.front();
    }
    case 0x05: { // Command List Get: flags, group
        // Group 1 lists one fixed class and command pair; every other group lists Basic command
        // 0x01, the Set basic_handle accepts.
        if (c.cmd[3] == 1)
            return bytes{cc_assoc_grp_info, 0x06, 0x01, 0x02, 0x5A, 0x01};
        return bytes{cc_assoc_grp_info, 0x06, c.cmd[3], 0x02, cc_basic, 0x01};
    }
    default:
        return std::nullopt;
    }
}

// One frame and no pause between frames.
bytes agi_defaults(const node_profile &) { return {1, 0}; }

// Simple AV Control: {reports, mask bytes per report}.
std::optional<bytes> simple_av_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x02: // Get: how many Supported Reports there are
        // values[0] is how many Supported Reports exist.
        return bytes{cc_simple_av, 0x03, c.cls.values[0]};
    case 0x04: { // Supported Get: report number
        if (c.cmd.size() < 3) {
            c.violation("Simple AV Control Supported Get without a report number");
            return std::nullopt;
        }
        const uint8_t k = c.cmd[2];
        // Report numbers run from 1 to values[0]; others get no answer and no violation.
        if (k == 0 || k > c.cls.values[0])
            return std::nullopt;
        bytes r{cc_simple_av, 0x05, k};
        // values[1] bytes, each k << 4 | j: report 2 with two bytes gives 0x20 0x21.
        for (uint8_t j = 0; j < c.cls.values[1]; ++j)
            r.push_back(static_cast<uint8_t>(k << 4 | (j & 0x0F)));
        return r;
    }
    default:
        return std::nullopt;
    }
}

bytes simple_av_defaults(const node_profile &) { return {2, 2}; }

// Firmware Update Meta Data: {manufacturer (2), firmware id (2), maximum
// fragment size (2), reports per Get, wait before each Get (10 ms units),
// restart wait time (2, s)}. The node asks for its fragments by itself
// after the request, checks the CRC of each, asks again for a bad or missing
// one, and ends with a status report (0xFF when the image's checksum is the
// requested one, else 0x00).
uint16_t fw_crc16(uint16_t crc, const uint8_t *p, size_t n)
{
    // CRC-16 with polynomial 0x1021, most significant bit first; both callers seed it with 0x1D0F.
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

uint16_t be16_at(const bytes &b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// Asks the host for the next fragments. The burst is reset to the reports per Get (values[6], at
// least 1), the asked number is logged in the view, and the Get is queued after values[7] * 10 ms.
void fw_ask(class_call &c, uint16_t from)
{
    fw_transfer &fw = c.node.fw;
    const uint8_t cnt = std::max<uint8_t>(c.cls.values[6], 1);
    fw.burst_left = cnt;
    fw.view.gets.push_back(from);
    c.more.push_back({bytes{0x7A, 0x05, cnt, static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)},
                      std::chrono::milliseconds(10 * c.cls.values[7])});
}

std::optional<bytes> fw_handle(class_call &c)
{
    fw_transfer &fw = c.node.fw;
    const bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: // Meta Data Get
        if (c.cls.version < 3)
            return bytes{0x7A, 0x02, v[0], v[1], v[2], v[3], 0x00, 0x00};
        return bytes{0x7A, 0x02, v[0], v[1], v[2], v[3], 0x00, 0x00, 0xFF, 0x00, v[4], v[5]};
    case 0x03: { // Request Get
        // A Request Get must reach the checksum (bytes 6 and 7) and, from version 3, the fragment
        // size (bytes 9 and 10).
        const size_t need = c.cls.version >= 3 ? 11 : 8;
        if (c.cmd.size() < need) {
            c.violation("Firmware Update Request Get too short for its version");
            return bytes{0x7A, 0x04, 0x00};
        }
        // A new request resets the whole transfer except the list of fragments to damage, so
        // corrupt_fw_fragment calls made before the request still apply.
        std::vector<uint16_t> corrupt = std::move(fw.corrupt);
        fw = fw_transfer{};
        fw.corrupt = std::move(corrupt);
        fw.active = true;
        fw.checksum = be16_at(c.cmd, 6);
        // Before version 3 the fragment size is a fixed 40 bytes.
        fw.frag_sz = c.cls.version >= 3 ? be16_at(c.cmd, 9) : 40;
        fw.view.frag_sz = fw.frag_sz;
        fw.view.request = c.cmd;
        // Fragments are numbered from 1. The Get goes into c.more, so run() sends it after the
        // 0xFF answer returned here.
        fw_ask(c, 1);
        return bytes{0x7A, 0x04, 0xFF};
    }
    case 0x06: { // Meta Data Report: one fragment
        // From version 2 each fragment ends in a two-byte CRC over the whole frame before it.
        const size_t crc_len = c.cls.version >= 2 ? 2 : 0;
        if (!fw.active || c.cmd.size() < 4 + crc_len) {
            c.violation("firmware fragment outside a transfer or too short");
            return std::nullopt;
        }
        bytes frame = c.cmd;
        // The fragment number has 15 bits; the top bit of byte 2 marks the last one.
        const uint16_t num = be16_at(frame, 2) & 0x7FFF;
        const bool last = frame[2] & 0x80;
        fw.view.fragments++;
        // Each listed number damages one arrival only: it is erased, so the fragment asked for
        // again passes.
        auto cue = std::find(fw.corrupt.begin(), fw.corrupt.end(), num);
        if (cue != fw.corrupt.end()) {
            // Damaged on the way: the CRC no longer matches.
            fw.corrupt.erase(cue);
            // Flips the last data byte. With a CRC the check below fails; without one the damaged
            // byte goes into the image and the final checksum fails instead.
            frame[frame.size() - 1 - crc_len] ^= 0x5A;
        }
        const size_t data_end = frame.size() - crc_len;
        // A bad CRC asks again from fw.next, the fragment expected, and the burst restarts.
        if (crc_len != 0 && fw_crc16(0x1D0F, frame.data(), data_end) != be16_at(frame, data_end)) {
            fw.view.crc_errors++;
            fw_ask(c, fw.next);
            return std::nullopt;
        }
        // A fragment other than the expected one is dropped and the expected one is asked for
        // again.
        if (num != fw.next) {
            fw.view.out_of_order++;
            fw_ask(c, fw.next);
            return std::nullopt;
        }
        // A wrong size is only a violation; the data is still added to the image.
        if (!last && data_end - 4 != fw.frag_sz)
            c.violation("firmware fragment of another size than agreed");
        fw.view.image.insert(fw.view.image.end(), frame.begin() + 4, frame.begin() + static_cast<long>(data_end));
        fw.next++;
        if (last) {
            fw.active = false;
            // The image CRC is compared with the checksum from the Request Get to give status 0xFF
            // or 0x00.
            const bool ok = fw_crc16(0x1D0F, fw.view.image.data(), fw.view.image.size()) == fw.checksum;
            fw.view.status = ok ? 0xFF : 0x00;
            fw.view.done = true;
            if (c.cls.version >= 3) {
                // v[8] and v[9] are the restart wait in seconds. After a good image with a nonzero
                // wait, unreachable() is true until down_until, and a length from set_fw_restart
                // replaces the wait.
                const uint16_t wait_s = static_cast<uint16_t>(v[8] << 8 | v[9]);
                if (ok && wait_s != 0) {
                    c.node.down_since = clk::now();
                    c.node.down_until =
                        c.node.down_since + c.node.restart_down.value_or(std::chrono::milliseconds(1000 * wait_s));
                }
                return bytes{0x7A, 0x07, fw.view.status, v[8], v[9]};
            }
            return bytes{0x7A, 0x07, fw.view.status};
        }
        // After values[6] fragments in sequence the next Get follows: with 2, fragments 1 and 2,
        // then a Get from 3.
        if (fw.burst_left > 0)
            fw.burst_left--;
        if (fw.burst_left == 0)
            fw_ask(c, fw.next);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Fragments of 0x28 = 40 bytes, two per Get, 50 ms before each Get, and no restart wait.
bytes fw_defaults(const node_profile &) { return {0x00, 0x00, 0x00, 0x01, 0x00, 0x28, 2, 5, 0x00, 0x00}; }

bytes one_zero(const node_profile &) { return {0x00}; }
bytes level_defaults(const node_profile &) { return {0x00, 0x02, 0x00}; }
bytes sensor_defaults(const node_profile &) { return {0x01, 0x22, 0x00, 0xFA}; }
bytes sensor_binary_defaults(const node_profile &) { return {0x01, 0x00}; }
bytes full_battery(const node_profile &) { return {100}; }
bytes no_values(const node_profile &) { return {}; }
// Secured, all handles, door closed; a constant lock.
bytes door_lock_defaults(const node_profile &) { return {0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFE, 0xFE}; }
bytes two_zero(const node_profile &) { return {0, 0}; }
bytes wake_up_defaults(const node_profile &p)
{
    bytes b;
    put_be24(b, std::min(p.wake_up_interval_s, max_interval_s));
    b.push_back(1); // the controller
    return b;
}

// One row per class: id, name, highest version a profile may ask for, state length, defaults,
// handler, unprompted report, an open-ended flag that makes the length a minimum, and an extra
// state check. Rows must stay sorted by class id; Multi Command has no handler because take()
// splits it itself.
constexpr class_row class_rows[] = {
    {cc_basic, "Basic", 2, 1, one_zero, basic_handle, basic_report},
    {cc_switch_binary, "Binary Switch", 2, 1, one_zero, switch_handle, switch_report},
    {cc_switch_multilevel, "Multilevel Switch", 4, 3, level_defaults, level_handle, level_report},
    {cc_sensor_binary, "Binary Sensor", 2, 2, sensor_binary_defaults, sensor_binary_handle, sensor_binary_report,
     true, sensor_binary_fits},
    {cc_sensor_multilevel, "Multilevel Sensor", 11, 3, sensor_defaults, sensor_handle, sensor_report, true,
     sensor_fits},
    {cc_meter, "Meter", 6, meter_head + meter_reading, meter_defaults, meter_handle, meter_report, true, meter_fits},
    {cc_switch_color, "Switch Color", 3, 2 + color_components, color_defaults, color_handle, color_report, false,
     color_fits},
    {cc_thermostat_mode, "Thermostat Mode", 3, thermostat_mode_state_len, thermostat_mode_defaults,
     thermostat_mode_handle, thermostat_mode_report},
    {cc_thermostat_operating_state, "Thermostat Operating State", 2, 1, thermostat_state_defaults,
     thermostat_operating_state_handle, thermostat_operating_state_report},
    {cc_thermostat_setpoint, "Thermostat Setpoint", 3, thermostat_setpoint_state_len, thermostat_setpoint_defaults,
     thermostat_setpoint_handle, no_report, true, thermostat_setpoint_fits},
    {cc_thermostat_fan_mode, "Thermostat Fan Mode", 5, thermostat_fan_mode_state_len, thermostat_fan_mode_defaults,
     thermostat_fan_mode_handle, thermostat_fan_mode_report},
    {cc_thermostat_fan_state, "Thermostat Fan State", 2, 1, thermostat_state_defaults, thermostat_fan_state_handle,
     thermostat_fan_state_report},
    {cc_assoc_grp_info, "Association Group Info", 3, 2, agi_defaults, agi_handle, no_report},
    {cc_central_scene, "Central Scene", 3, central_scene_head, central_scene_defaults, central_scene_handle, no_report,
     true, central_scene_fits},
    {cc_ip_association, "IP Association", 1, 3, ip_assoc_defaults, ip_assoc_handle, no_report},
    {cc_zwave_plus, "Z-Wave Plus Info", 2, 7, zwave_plus_defaults, zwave_plus_handle, no_report},
    {cc_multi_channel, "Multi Channel", 4, 3, multi_channel_defaults, multi_channel_handle, no_report},
    {cc_door_lock, "Door Lock", 4, 7, door_lock_defaults, door_lock_handle, door_lock_report},
    {cc_user_code, "User Code", 1, 1, user_code_defaults, user_code_handle, user_code_report, true, user_code_fits},
    {cc_barrier_operator, "Barrier Operator", 1, 2 + barrier_subsystems, barrier_defaults, barrier_handle,
     barrier_report},
    {cc_configuration, "Configuration", 1, 6, config_defaults, config_handle, config_report, false, config_fits},
    {cc_notification, "Notification", 8, notification_head, notification_defaults, notification_handle,
     notification_report, true, notification_fits},
    {cc_manufacturer, "Manufacturer Specific", 2, 6, manufacturer_defaults, manufacturer_handle, no_report},
    {cc_powerlevel, "Powerlevel", 1, 2, two_zero, power_handle, power_report},
    {cc_fw_update, "Firmware Update Meta Data", 5, 10, fw_defaults, fw_handle, no_report},
    {cc_battery, "Battery", 2, 1, full_battery, battery_handle, battery_report},
    {cc_wake_up, "Wake Up", 2, 4, wake_up_defaults, wake_up_handle, wake_up_report},
    {cc_association, "Association", 2, 5, association_defaults, association_handle, no_report},
    {cc_version, "Version", 3, 6, version_defaults, version_handle, no_report, true, version_fits},
    {cc_multi_channel_association, "Multi Channel Association", 3, mca_head, mca_defaults, mca_handle, no_report, true,
     mca_fits},
    {cc_multi_cmd, "Multi Command", 1, 0, no_values, nullptr, no_report},
    {cc_simple_av, "Simple AV Control", 4, 2, simple_av_defaults, simple_av_handle, no_report},
    {cc_security, "Security", 1, 1, security_defaults, security_handle, no_report, true},
};

// Evaluated at compile time by the static_assert: ids must rise strictly, which also rules out two
// rows for one class.
constexpr bool rows_sorted()
{
    for (size_t i = 1; i < std::size(class_rows); i++)
        if (class_rows[i - 1].cmd_class >= class_rows[i].cmd_class)
            return false;
    return true;
}
static_assert(rows_sorted(), "class rows are sorted by class id, one row per class");

bool state_fits(const class_row &row, const bytes &values, uint8_t version)
{
    // An open-ended row needs at least value_count bytes, any other exactly that many; the
    // optional fits check runs only after the length passes.
    if (row.open_ended ? values.size() < row.value_count : values.size() != row.value_count)
        return false;
    return !row.fits || row.fits(values, version);
}

// A linear scan; nullptr for a class without a row.
const class_row *row_of(uint8_t cmd_class)
{
    for (const class_row &r : class_rows)
        if (r.cmd_class == cmd_class)
            return &r;
    return nullptr;
}

// Splits a Multi Command frame (0x8F 0x01 count {length command}...) into its
// commands; an empty result with a reason when the frame does not hold
// exactly `count` non-empty commands.
std::vector<bytes> split_multi(const bytes &cmd, std::string &why)
{
    // Example: 8F 01 02 03 25 01 FF 02 25 02 yields the two commands 25 01 FF and 25 02.
    std::vector<bytes> out;
    if (cmd.size() < 3) {
        why = "Multi Command without a count";
        return {};
    }
    if (cmd[1] != multi_cmd_encap) {
        why = "Multi Command of unknown command";
        return {};
    }
    const unsigned count = cmd[2];
    if (count == 0) {
        why = "Multi Command without commands";
        return {};
    }
    size_t pos = 3;
    for (unsigned i = 0; i < count; i++) {
        if (pos >= cmd.size()) {
            why = "Multi Command shorter than its count";
            return {};
        }
        const size_t len = cmd[pos++];
        // The length byte must be nonzero and must not run past the frame; both failures use the
        // same early return with their own reason.
        if (len == 0 || len > cmd.size() - pos) {
            why = len == 0 ? "Multi Command with an empty command" : "Multi Command command runs past the frame";
            return {};
        }
        out.emplace_back(cmd.begin() + static_cast<long>(pos), cmd.begin() + static_cast<long>(pos + len));
        // A nested Multi Command is refused, so the parts never need splitting again.
        if (out.back()[0] == cc_multi_cmd) {
            why = "Multi Command inside a Multi Command";
            return {};
        }
        pos += len;
    }
    // Bytes left after the last counted command make the whole frame invalid, not just ignored.
    if (pos != cmd.size()) {
        why = "Multi Command with bytes after its last command";
        return {};
    }
    return out;
}

// An answer that a node in answer_mode::held keeps: its frames and where
// they go.
struct kept_answer {
    // Sender node, destination, options echoed from the request, and the answer followed by its
    // follow-up frames.
    uint8_t node_id = 0;
    endpoint to;
    std::vector<zip_option> options;
    std::vector<bytes> frames;
};

// A resend is recognized by sender, sequence number, first flag byte and command bytes together.
bool same_frame(const held_frame &h, const zip_packet &p, const endpoint &from)
{
    return h.from == from && h.packet.seq == p.seq && h.packet.flags0 == p.flags0 &&
           h.packet.command == p.command;
}

} // namespace

const char *node_kind_text(node_kind kind)
{
    // The fallback string is reached only for a value outside the enumerators.
    switch (kind) {
    case node_kind::listening: return "listening";
    case node_kind::flirs: return "flirs";
    case node_kind::sleeping: return "sleeping";
    }
    return "?";
}

const char *class_name(uint8_t cmd_class)
{
    // nullptr for a class without a row.
    const class_row *row = row_of(cmd_class);
    return row ? row->name : nullptr;
}

// ---------------------------------------------------------------------------
// Profiles
// ---------------------------------------------------------------------------

namespace {

// One builtin profile: its name, node kind, device class bytes and command classes. Empty class
// values mean the row's defaults are used at add time.
struct builtin_row {
    const char *name;
    node_kind kind;
    uint8_t generic;
    uint8_t specific;
    std::vector<class_profile> classes;
};

const builtin_row builtin_rows[] = {
    {"switch", node_kind::listening, 0x10, 0x01, {{cc_switch_binary, 2, {}}, {cc_basic, 1, {}}}},
    {"sensor", node_kind::sleeping, 0x07, 0x01, {{cc_battery, 1, {}}, {cc_wake_up, 2, {}}, {cc_basic, 1, {}}}},
    {"basic", node_kind::listening, 0x10, 0x01, {{cc_basic, 1, {}}}},
    {"flirs", node_kind::flirs, 0x40, 0x03, {{cc_basic, 1, {}}, {cc_battery, 1, {}}}},
    {"plus_switch", node_kind::listening, 0x10, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}}, {cc_switch_binary, 2, {}},
      {cc_basic, 1, {}}}},
    {"plus_sensor", node_kind::sleeping, 0x07, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 2, {}}, {cc_manufacturer, 1, {}}, {cc_wake_up, 2, {}},
      {cc_battery, 1, {}}, {cc_basic, 1, {}}}},
    {"multi_channel", node_kind::listening, 0x10, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 2, {}}, {cc_manufacturer, 1, {}}, {cc_multi_channel, 4, {2, 1, 0x40}},
      {cc_switch_binary, 2, {}}, {cc_basic, 1, {}}}},
    {"multi_instance", node_kind::listening, 0x10, 0x01,
     {{cc_version, 1, {}}, {cc_multi_channel, 1, {2, 0, 0}}, {cc_switch_binary, 1, {}}, {cc_basic, 1, {}}}},
    {"dimmer", node_kind::listening, 0x11, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_switch_multilevel, 4, {0x32, 0x02, 0x00}}, {cc_basic, 1, {}}}},
    // Warm white, red, green and blue: an orange light at full level.
    {"color", node_kind::listening, 0x11, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_switch_color, 3, {0x1D, 0x00, 0x00, 0x00, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {cc_switch_multilevel, 4, {0x63, 0x02, 0x00}}, {cc_basic, 1, {}}}},
    // Electric, import, reset capable: 12.34 kWh; 45.6 W, 30 s after 40.0 W.
    {"meter_plug", node_kind::listening, 0x10, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}}, {cc_switch_binary, 2, {0xFF}},
      {cc_meter, 3, {0x01, 0x01, 0x01,
                     0, 2, 4, 0x00, 0x00, 0x04, 0xD2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     2, 1, 2, 0x00, 0x00, 0x01, 0xC8, 0x00, 0x1E, 0x00, 0x00, 0x01, 0x90}},
      {cc_basic, 1, {}}}},
    // Motion idle, door open; 21.5 C (70.7 F), 45 % humidity.
    {"multisensor", node_kind::listening, 0x21, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_sensor_binary, 2, {0x0C, 0x00, 0x0A, 0xFF}},
      {cc_sensor_multilevel, 5, {0x01, 0x22, 0x00, 0xD7, 0x01, 0x2A, 0x02, 0xC3, 0x05, 0x01, 0x2D}},
      {cc_basic, 1, {}}}},
    // Heating, of off, heat, cool and auto; heating and cooling setpoints at
    // 21.0 C (5.0 to 30.0); the fan on auto low of four modes, running low.
    {"thermostat", node_kind::listening, 0x08, 0x06,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_thermostat_mode, 3, {0x01, 0x0F, 0x00, 0x00, 0x00}}, {cc_thermostat_operating_state, 2, {0x01}},
      {cc_thermostat_setpoint, 3, {0x06, 0x00, 0}}, {cc_thermostat_fan_mode, 4, {0x00, 0x00, 0x0F, 0x00}},
      {cc_thermostat_fan_state, 2, {0x01}}, {cc_basic, 1, {}}}},
    // A mains-powered door lock: secured, a constant lock; ten user slots,
    // user 1 with the code 1234.
    {"lock", node_kind::listening, 0x40, 0x03,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}}, {cc_door_lock, 4, {}},
      {cc_user_code, 1, {10, 1, 0x01, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0}}, {cc_basic, 1, {}}}},
    // A garage door opener, closed; it signals with a sound (subsystem 1)
    // and a subsystem 3, both off.
    {"garage", node_kind::listening, 0x40, 0x07,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_barrier_operator, 1, {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}}, {cc_basic, 1, {}}}},
    // A switch with two endpoints and three groups of up to five members,
    // nodes or endpoints: the lifeline (Device Reset Locally) and two that
    // send Basic. The group information lists what each group sends, the
    // classes its members must have.
    {"group_switch", node_kind::listening, 0x10, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}}, {cc_multi_channel, 4, {2, 0, 0}},
      {cc_association, 2, {3, 5, 1, 0, 1}}, {cc_multi_channel_association, 3, {3, 5}}, {cc_assoc_grp_info, 3, {}},
      {cc_switch_binary, 2, {}}, {cc_basic, 1, {}}}},
    // A switch whose firmware can be updated: manufacturer 0x0086, firmware
    // 1, fragments of 40 bytes asked two at a time; after a good image it
    // restarts for 2 s.
    {"fw_switch", node_kind::listening, 0x10, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_fw_update, 3, {0x00, 0x86, 0x00, 0x01, 0x00, 0x28, 2, 1, 0x00, 0x02}}, {cc_switch_binary, 2, {}},
      {cc_basic, 1, {}}}},
    // A mains-powered alarm sensor of access control (manual lock and
    // unlock events) that holds no notification yet.
    {"alarm_sensor", node_kind::listening, 0x07, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}}, {cc_notification, 8, {}},
      {cc_basic, 1, {}}}},
    // A mains-powered wall remote of three scene buttons, each with key
    // attributes of its own (pressed, released, held; pressed; pressed
    // 1 to 3 times), and one configuration parameter, number 3, of 2 bytes.
    {"scene_remote", node_kind::listening, 0x18, 0x01,
     {{cc_zwave_plus, 2, {}}, {cc_version, 3, {}}, {cc_manufacturer, 2, {}},
      {cc_central_scene, 3, {3, 0x00, 0, 1, 0x07, 0x01, 0x19}}, {cc_configuration, 1, {3, 2, 0, 0, 0, 0}},
      {cc_basic, 1, {}}}},
};

} // namespace

std::optional<node_profile> builtin_profile(const std::string &name, uint8_t node_id)
{
    // Linear search by exact name. Fields the row does not set keep node_profile's own defaults.
    for (const builtin_row &r : builtin_rows) {
        if (name != r.name)
            continue;
        node_profile p;
        p.node_id = node_id;
        p.kind = r.kind;
        p.generic = r.generic;
        p.specific = r.specific;
        p.classes = r.classes;
        return p;
    }
    return std::nullopt;
}

std::vector<std::string> builtin_profile_names()
{
    std::vector<std::string> out;
    for (const builtin_row &r : builtin_rows)
        out.emplace_back(r.name);
    return out;
}

std::vector<uint8_t> multi_command_frame(const std::vector<std::vector<uint8_t>> &commands)
{
    // Returns empty for more than 255 commands, or for any empty command or one over 255 bytes,
    // since each count and length fits in a single byte.
    if (commands.size() > 0xFF)
        return {};
    bytes out{cc_multi_cmd, multi_cmd_encap, static_cast<uint8_t>(commands.size())};
    for (const bytes &c : commands) {
        if (c.empty() || c.size() > 0xFF)
            return {};
        out.push_back(static_cast<uint8_t>(c.size()));
        for (uint8_t b : c) // not insert(): g++ 12 warns falsely on it at -O2
            out.push_back(b);
    }
    return out;
}

// Builds the gateway's view of a node from its profile: listening or frequently listening from its
// kind, and its class list in profile order.
nm_node nm_node_of(const node_profile &p)
{
    nm_node n;
    n.node_id = p.node_id;
    n.listening = p.kind == node_kind::listening;
    n.flirs = p.kind == node_kind::flirs;
    n.generic = p.generic;
    n.specific = p.specific;
    n.basic = 0x04; // routing slave, whatever it does between wake-ups
    n.classes.clear();
    for (const class_profile &c : p.classes) {
        n.classes.push_back(c.cmd_class);
        // The gateway knows the endpoints of a Multi Channel node too.
        if (c.cmd_class == cc_multi_channel && c.version >= 2) {
            // Empty Multi Channel values count as zero endpoints, the same as
            // multi_channel_defaults.
            const bytes v = c.values.empty() ? bytes{0, 0, 0} : c.values;
            n.endpoints = v.size() > 0 ? v[0] : 0;
            n.aggregated = v.size() > 1 ? v[1] : 0;
            n.ep_classes = p.endpoint_classes;
            n.ep_class_lists = p.endpoint_class_lists;
            n.ep_secure_classes = p.endpoint_secure_classes;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// The model
// ---------------------------------------------------------------------------

class node_model::impl : public node_layer {
public:
    // Keeps a reference to the gateway, so the gateway must outlive the model.
    explicit impl(gateway &gw) : gw_(gw) {}

    bool serves(uint8_t node_id) const override
    {
        std::lock_guard lock(mu_);
        return nodes_.count(node_id) != 0;
    }

    // A node the model does not serve is never reported as asleep.
    bool asleep(uint8_t node_id) const override
    {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(node_id);
        return it != nodes_.end() && !it->second.awake;
    }

    // True only inside the restart window set after a firmware update.
    bool unreachable(uint8_t node_id) const override
    {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(node_id);
        return it != nodes_.end() && clk::now() < it->second.down_until;
    }

    // Queues a frame for a sleeping node and returns the seconds the host should expect to wait.
    uint32_t hold(const command_context &ctx) override
    {
        uint32_t delay = min_expected_delay_s;
        {
            std::lock_guard lock(mu_);
            auto it = nodes_.find(ctx.node_id);
            if (it == nodes_.end())
                return delay;
            node_state &n = it->second;
            // A resend of a frame already held is the same frame.
            const bool copy = std::any_of(n.held.begin(), n.held.end(),
                                          [&](const held_frame &h) { return same_frame(h, ctx.packet, ctx.from); });
            // A resend of a frame already queued is not queued twice, but the delay is still
            // recomputed.
            if (!copy)
                n.held.push_back({ctx.packet, ctx.from});
            // What is left of the node's wake-up interval, as last set.
            const auto slept = std::chrono::duration_cast<std::chrono::seconds>(clk::now() - n.asleep_since);
            const class_state *wake_up = n.find(cc_wake_up);
            // The interval comes from the Wake Up state's first three big-endian bytes (00 0E 10
            // gives 3600), or from the profile when the node lacks the class.
            const uint64_t interval = wake_up ? uint64_t(wake_up->values[0]) << 16 | uint64_t(wake_up->values[1]) << 8 |
                                                    wake_up->values[2]
                                              : n.profile.wake_up_interval_s;
            const uint64_t left = interval > static_cast<uint64_t>(slept.count()) ? interval - slept.count() : 0;
            // The time left is clamped into range: 3600 s interval and 3590 s asleep give 10,
            // raised to min_expected_delay_s if that is larger.
            delay = static_cast<uint32_t>(std::clamp<uint64_t>(left, min_expected_delay_s, max_interval_s));
        }
        // Waiters are notified after the lock is released, so they can take it at once.
        cv_.notify_all();
        return delay;
    }

    std::vector<command_reply> handle(const command_context &ctx) override
    {
        std::vector<command_reply> out;
        {
            std::lock_guard lock(mu_);
            auto it = nodes_.find(ctx.node_id);
            if (it == nodes_.end())
                return out;
            // delivering_held_ marks whether this frame comes from the held queue; wake() sets it
            // only while it delivers one.
            take(it->second, ctx, delivering_held_, out);
        }
        cv_.notify_all();
        return out;
    }

    // Runs on the loop thread.
    void wake(uint8_t node_id, const endpoint &to)
    {
        std::chrono::milliseconds timeout{0};
        uint64_t generation = 0;
        {
            std::lock_guard lock(mu_);
            auto it = nodes_.find(node_id);
            if (it == nodes_.end())
                return;
            node_state &n = it->second;
            n.awake = true;
            // The generation ties the later sleep task to this wake. A newer wake or any
            // go_to_sleep changes it, which turns an old timer into a no-op.
            generation = ++n.awake_generation;
            timeout = n.profile.awake_timeout;
        }
        own_packet wun;
        wun.command = {cc_wake_up, wake_up_notification};
        wun.ack_request = report_ack_request_.load();
        wun.from_node = node_id;
        wun.to = to;
        // Sent without mu_, because the gateway may call back into handle() or hold(), which take
        // it.
        gw_.send_packet(wun);
        {
            std::lock_guard lock(mu_);
            nodes_.at(node_id).wake_ups++;
        }
        cv_.notify_all();
        // The gateway empties its queue for the node as soon as it is awake,
        // before the host (told by the notification) sends anything more: so
        // the node takes the host's frames in the order the host sent them.
        for (;;) {
            // Delivers the held frames one at a time, taking the lock only around each queue
            // access.
            held_frame h;
            {
                std::lock_guard lock(mu_);
                node_state &n = nodes_.at(node_id);
                // Stops when the node fell asleep during a delivery, for example after No More
                // Information; the frames left wait for the next wake.
                if (!n.awake || n.held.empty())
                    break;
                h = n.held.front();
                delivering_held_ = true;
            }
            // Runs without mu_: the gateway calls handle() for this frame, which locks it.
            gw_.deliver_held(node_id, h.packet, h.from);
            {
                // Taken off only now, so that a node seen with nothing held
                // has recorded all it was handed.
                std::lock_guard lock(mu_);
                delivering_held_ = false;
                nodes_.at(node_id).held.pop_front();
            }
            cv_.notify_all();
        }
        // A zero awake timeout keeps the node awake until fall_asleep or a No More Information.
        if (timeout.count() > 0)
            gw_.post_node_task(timeout, [this, node_id, generation] { sleep(node_id, generation); });
    }

    // Runs on the loop thread; generation 0 always acts.
    void sleep(uint8_t node_id, uint64_t generation)
    {
        {
            std::lock_guard lock(mu_);
            auto it = nodes_.find(node_id);
            if (it == nodes_.end())
                return;
            node_state &n = it->second;
            // A timer from an earlier wake finds a newer generation and does nothing.
            if (generation != 0 && generation != n.awake_generation)
                return;
            go_to_sleep(n);
        }
        cv_.notify_all();
    }

    // Changing the generation cancels any pending timer, and asleep_since restarts the countdown
    // that hold() reports.
    static void go_to_sleep(node_state &n)
    {
        n.awake = false;
        n.awake_generation++;
        n.asleep_since = clk::now();
    }

    // mu_ held. Records the command(s) of one packet and runs them.
    void take(node_state &n, const command_context &ctx, bool held, std::vector<command_reply> &out)
    {
        const zip_packet &p = ctx.packet;
        // An empty command is neither recorded nor run.
        if (p.command.empty())
            return;
        // Each recorded command gets the next index, and the log keeps only the newest
        // max_commands. multi_index is -1 except for the parts of a Multi Command.
        auto record = [&](const bytes &cmd, int multi_index) {
            node_command c;
            c.index = next_index_++;
            c.node_id = n.profile.node_id;
            c.command = cmd;
            c.seq = p.seq;
            c.flags0 = p.flags0;
            c.flags1 = p.flags1;
            c.src_ep = p.src_ep;
            c.dst_ep = p.dst_ep();
            c.bit_address = p.bit_address();
            c.options = p.options;
            c.encap_format = p.encap_format();
            c.from = ctx.from;
            c.multi_index = multi_index;
            c.held = held;
            c.time = clk::now();
            commands_.push_back(std::move(c));
            while (commands_.size() > max_commands)
                commands_.pop_front();
        };
        // Only a unicast to an endpoint the node has states for reaches run_ep.
        if (p.dst_ep() != 0 && !p.bit_address() && n.ep_states.count(p.dst_ep())) {
            record(p.command, -1);
            run_ep(n, p, p.command, out);
            return;
        }
        // Any other endpoint or bit-addressed frame is recorded and noted as a violation but not
        // run.
        if (p.dst_ep() != 0 || p.bit_address()) {
            record(p.command, -1);
            note_violation(violations_, n.profile.node_id,
                           "command to end point " + std::to_string(p.dst_ep()) + " of a node without end points",
                           p.command);
            return;
        }
        if (p.command[0] != cc_multi_cmd) {
            record(p.command, -1);
            run(n, p, ctx.from, p.command, out);
            return;
        }
        // A node without the Multi Command class records the frame as a violation and runs nothing
        // from it.
        if (!n.find(cc_multi_cmd)) {
            record(p.command, -1);
            note_violation(violations_, n.profile.node_id, "Multi Command to a node without that class", p.command);
            return;
        }
        std::string why;
        std::vector<bytes> parts = split_multi(p.command, why);
        if (parts.empty()) {
            record(p.command, -1);
            note_violation(violations_, n.profile.node_id, why, p.command);
            return;
        }
        // All parts are recorded before any runs, so their indices are consecutive. They then run
        // in order, each answer added to `out` in turn.
        for (size_t i = 0; i < parts.size(); i++)
            record(parts[i], static_cast<int>(i));
        for (const bytes &part : parts)
            run(n, p, ctx.from, part, out);
    }

    // mu_ held. One command to the node's class row; its answer joins `out`.
    void run(node_state &n, const zip_packet &p, const endpoint &from, const bytes &cmd, std::vector<command_reply> &out)
    {
        // run() serves the root device; endpoint commands go through run_ep.
        const class_row *row = row_of(cmd[0]);
        class_state *cls = n.find(cmd[0]);
        // A node ignores classes it does not have, and commands too short to name one.
        if (!row || !cls || !row->handle || cmd.size() < 2)
            return;
        class_call call{n, *cls, cmd, violations_};
        std::optional<bytes> answer = row->handle(call);
        // Sleep is applied after the handler, so the answer to the same command still goes out.
        if (call.sleep_after)
            go_to_sleep(n);
        // Every answer from a sleeping node counts toward the sleep_after budget.
        if (answer && n.profile.kind == node_kind::sleeping)
            answered_before_sleep(n);
        // With no answer the follow-ups still go out (for example firmware Gets); in never mode
        // more() sends nothing either.
        if (!answer || n.answers == answer_mode::never) {
            more(n, p, call, out);
            return;
        }
        // In held mode the answer and its follow-ups are kept together until release_answers, and
        // their individual delays are not kept.
        if (n.answers == answer_mode::held) {
            std::vector<bytes> frames{std::move(*answer)};
            for (auto &m : call.more)
                frames.push_back(std::move(m.first));
            kept_.push_back({n.profile.node_id, from, answer_options(p), std::move(frames)});
            return;
        }
        command_reply r;
        r.command = std::move(*answer);
        r.ack_request = report_ack_request_.load();
        // Late mode delays the answer by the node's answer_delay; otherwise it goes out at once.
        r.delay = n.answers == answer_mode::late ? n.answer_delay : std::chrono::milliseconds(0);
        r.options = answer_options(p);
        out.push_back(std::move(r));
        more(n, p, call, out);
    }

    // The node answers at the security level it was asked at.
    static std::vector<zip_option> answer_options(const zip_packet &p)
    {
        // Echoes the request's encapsulation format so the answer comes back at the same level;
        // without one, no options.
        std::vector<zip_option> options;
        if (auto format = p.encap_format())
            options.push_back({option_encap_format, true,
                               {static_cast<uint8_t>(*format >> 8), static_cast<uint8_t>(*format)}});
        return options;
    }

    // Runs on the loop thread: the kept answers, frame by frame in turn.
    void release(std::deque<kept_answer> answers)
    {
        // Sends round by round: the first frame of every answer, then the second frames, and so
        // on. Answers of 2 and 1 frames go A0, B0, A1.
        const bool ack = report_ack_request_.load();
        for (size_t f = 0;; f++) {
            bool sent = false;
            for (const kept_answer &a : answers) {
                if (f >= a.frames.size())
                    continue;
                own_packet pkt;
                pkt.command = a.frames[f];
                pkt.ack_request = ack;
                pkt.options = a.options;
                pkt.from_node = a.node_id;
                pkt.to = a.to;
                gw_.send_packet(pkt);
                sent = true;
            }
            if (!sent)
                break;
        }
    }

    // mu_ held. One command to an endpoint: its own class state, and its
    // secure classes through Security.
    void run_ep(node_state &n, const zip_packet &p, const bytes &cmd, std::vector<command_reply> &out)
    {
        // take() checked that this endpoint has states, so operator[] finds an existing entry
        // here.
        auto &states = n.ep_states[p.dst_ep()];
        std::optional<bytes> answer;
        // The endpoint's Security Supported Get is answered from the profile's secure list for the
        // endpoint, not from a handler.
        if (cmd.size() >= 2 && cmd[0] == cc_security && cmd[1] == 0x02 && states.count(cc_security)) {
            bytes r{cc_security, 0x03, 0x00};
            for (uint8_t c : ep_secure_classes(n.profile, p.dst_ep()))
                r.push_back(c);
            answer = std::move(r);
        } else {
            const class_row *row = cmd.empty() ? nullptr : row_of(cmd[0]);
            auto it = cmd.empty() ? states.end() : states.find(cmd[0]);
            // Classes the endpoint lacks, classes without a handler, and one-byte commands are
            // ignored.
            if (!row || it == states.end() || !row->handle || cmd.size() < 2)
                return;
            class_call call{n, it->second, cmd, violations_};
            answer = row->handle(call);
        }
        // Endpoint answers carry no options and no follow-ups, and in held mode they are sent like
        // any other answer rather than kept.
        if (!answer || n.answers == answer_mode::never)
            return;
        command_reply r;
        r.command = std::move(*answer);
        r.ack_request = report_ack_request_.load();
        r.delay = n.answers == answer_mode::late ? n.answer_delay : std::chrono::milliseconds(0);
        out.push_back(std::move(r));
    }


    // mu_ held. What the node sends by itself after a command.
    void more(node_state &n, const zip_packet &p, class_call &call, std::vector<command_reply> &out)
    {
        // Follow-ups from a node in never mode are dropped along with its answer.
        if (n.answers == answer_mode::never)
            return;
        for (auto &[cmd, delay] : call.more) {
            command_reply r;
            r.command = std::move(cmd);
            r.ack_request = report_ack_request_.load();
            // Each follow-up keeps its own delay, plus answer_delay in late mode.
            r.delay = delay + (n.answers == answer_mode::late ? n.answer_delay : std::chrono::milliseconds(0));
            r.options = answer_options(p);
            out.push_back(std::move(r));
        }
    }

    gateway &gw_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // Node states keyed by node id, guarded by mu_ like every member below except
    // report_ack_request_.
    std::map<uint8_t, node_state> nodes_;
    // next_index_ keeps counting even when old commands drop off the log.
    std::deque<node_command> commands_; // the newest max_commands
    uint64_t next_index_ = 0;
    std::deque<std::string> violations_; // the newest max_commands
    std::optional<endpoint> unsolicited_;
    // Atomic so that replies can read it while mu_ is held and setters can write it without the
    // lock.
    std::atomic<bool> report_ack_request_{false};
    bool delivering_held_ = false; // loop thread: deliver_held runs, so handle() sees a held frame
    // Appended only under mu_ and emptied by release_answers.
    std::deque<kept_answer> kept_;  // answers of nodes in answer_mode::held, in the order of their Gets

public:
    // Sleeping nodes that fall asleep after answering so many more Gets
    // (node_model::sleep_after), mu_ held.
    std::map<uint8_t, unsigned> sleep_after_;
    // A zero or missing budget does nothing. The Get that brings the budget to 0 still gets its
    // answer, and the node falls asleep right after.
    void answered_before_sleep(node_state &n)
    {
        auto it = sleep_after_.find(n.profile.node_id);
        if (it == sleep_after_.end() || it->second == 0)
            return;
        if (--it->second == 0) {
            sleep_after_.erase(it);
            go_to_sleep(n); // this answer still goes out
        }
    }
};

// Registers impl as the gateway's node layer; the destructor unregisters it before impl is
// destroyed.
node_model::node_model(gateway &gw) : gw_(gw), impl_(std::make_unique<impl>(gw)) { gw_.set_node_layer(impl_.get()); }

// Stops at the first failure and returns its code; nodes added before it stay in the model.
int node_model::add(const std::vector<node_profile> &nodes)
{
    for (const node_profile &p : nodes)
        if (int rc = add(p); rc < 0)
            return rc;
    return 0;
}

node_model::~node_model() { gw_.set_node_layer(nullptr); }

int node_model::add(const node_profile &p)
{
    // Node ids must be 1 to 232.
    if (p.node_id == 0 || p.node_id > 232)
        return -EINVAL;
    node_state n;
    n.profile = p;
    for (const class_profile &c : p.classes) {
        const class_row *row = row_of(c.cmd_class);
        // An unknown class, version 0 or above the row's maximum, or a class listed twice refuses
        // the whole node.
        if (!row || c.version == 0 || c.version > row->max_version || n.classes.count(c.cmd_class))
            return -EINVAL;
        // Empty values take the row's defaults, which must pass the same check as given values.
        bytes values = c.values.empty() ? row->defaults(p) : c.values;
        if (!state_fits(*row, values, c.version))
            return -EINVAL;
        n.classes[c.cmd_class] = {c.version, std::move(values)};
    }
    // Endpoint states are built for endpoints 1 to the Multi Channel count; aggregated endpoints
    // get none.
    if (const class_state *mc = n.find(cc_multi_channel)) {
        for (unsigned ep = 1; ep <= mc->values[0]; ep++) {
            auto &states = n.ep_states[static_cast<uint8_t>(ep)];
            auto add_cls = [&](uint8_t cls) {
                if (cls == cc_security) {
                    // Security on an endpoint has no state of its own; run_ep answers it from the
                    // profile.
                    states[cls] = {1, {}};
                } else if (const class_row *row = row_of(cls); row && row->handle) {
                    const class_state *root = n.find(cls);
                    // Classes with a handler take the root's version, or 1 if the root lacks the
                    // class, and always start from the row's defaults.
                    states[cls] = {root ? root->version : uint8_t(1), row->defaults(p)};
                }
            };
            for (uint8_t cls : ep_classes(p, static_cast<uint8_t>(ep)))
                add_cls(cls);
            for (uint8_t cls : ep_secure_classes(p, static_cast<uint8_t>(ep)))
                add_cls(cls);
        }
    }
    // Sleeping nodes start asleep; other kinds are always awake.
    n.awake = p.kind != node_kind::sleeping;
    {
        std::lock_guard lock(impl_->mu_);
        // Checked before touching the gateway, so a duplicate adds no gateway node.
        if (impl_->nodes_.count(p.node_id))
            return -EEXIST;
    }
    if (!gw_.node(p.node_id)) {
        // A node answers on the gateway's port, known once it runs.
        if (!gw_.running())
            return -ENOTCONN;
        // Node N lives in the gateway's /24, at .N.
        const std::string gw_address = gw_.address().address;
        // The gateway's address up to and including its last dot plus the node id: a.b.c.1 and
        // node 7 give a.b.c.7.
        const std::string address = gw_address.substr(0, gw_address.rfind('.') + 1) + std::to_string(p.node_id);
        if (int rc = gw_.add_node(p.node_id, address); rc < 0)
            return rc;
    }
    if (std::optional<endpoint> at = gw_.node(p.node_id))
        inet_pton(AF_INET, at->address.c_str(), n.v4);
    {
        std::lock_guard lock(impl_->mu_);
        // Checked again because the lock was dropped while the gateway was called.
        if (!impl_->nodes_.emplace(p.node_id, std::move(n)).second)
            return -EEXIST;
    }
    impl_->cv_.notify_all();
    return 0;
}

std::vector<uint8_t> node_model::node_ids() const
{
    std::lock_guard lock(impl_->mu_);
    std::vector<uint8_t> out;
    for (const auto &kv : impl_->nodes_)
        out.push_back(kv.first);
    return out;
}

namespace {

// A copy for callers outside the lock: class values by class id, and the number of held frames
// rather than the frames.
node_view view_of(const node_state &n)
{
    node_view v;
    v.profile = n.profile;
    v.awake = n.awake;
    v.held = n.held.size();
    v.wake_ups = n.wake_ups;
    v.answers = n.answers;
    v.answer_delay = n.answer_delay;
    for (const auto &kv : n.classes)
        v.values[kv.first] = kv.second.values;
    return v;
}

} // namespace

std::optional<node_view> node_model::view(uint8_t node_id) const
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    if (it == impl_->nodes_.end())
        return std::nullopt;
    return view_of(it->second);
}

std::optional<std::vector<uint8_t>> node_model::values(uint8_t node_id, uint8_t cmd_class) const
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    if (it == impl_->nodes_.end())
        return std::nullopt;
    const class_state *c = it->second.find(cmd_class);
    if (!c)
        return std::nullopt;
    // Returns a copy, so later changes to the node do not affect it.
    return c->values;
}

int node_model::set_values(uint8_t node_id, uint8_t cmd_class, std::vector<uint8_t> values)
{
    {
        std::lock_guard lock(impl_->mu_);
        auto it = impl_->nodes_.find(node_id);
        if (it == impl_->nodes_.end())
            return -ENOENT;
        class_state *c = it->second.find(cmd_class);
        const class_row *row = row_of(cmd_class);
        if (!c || !row)
            return -ENOENT;
        // The new values must pass the same length and content check as at add time, against the
        // class's current version.
        if (!state_fits(*row, values, c->version))
            return -EINVAL;
        c->values = std::move(values);
    }
    impl_->cv_.notify_all();
    return 0;
}

int node_model::set_answers(uint8_t node_id, answer_mode mode, std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(impl_->mu_);
        auto it = impl_->nodes_.find(node_id);
        if (it == impl_->nodes_.end())
            return -ENOENT;
        // Applies to answers produced from now on; answers already kept stay kept.
        it->second.answers = mode;
        it->second.answer_delay = delay;
    }
    impl_->cv_.notify_all();
    return 0;
}

size_t node_model::release_answers(uint8_t node_id)
{
    std::deque<kept_answer> answers;
    {
        std::lock_guard lock(impl_->mu_);
        // Node 0 releases every kept answer. Otherwise answers are split, keeping their order on
        // both sides.
        if (node_id == 0) {
            answers.swap(impl_->kept_);
        } else {
            std::deque<kept_answer> others;
            for (kept_answer &a : impl_->kept_)
                (a.node_id == node_id ? answers : others).push_back(std::move(a));
            impl_->kept_.swap(others);
        }
    }
    const size_t n = answers.size();
    if (n != 0)
        gw_.post_node_task(std::chrono::milliseconds(0), [self = impl_.get(), answers = std::move(answers)]() mutable {
            self->release(std::move(answers));
        });
    return n;
}

void node_model::set_unsolicited_destination(std::optional<endpoint> to)
{
    std::lock_guard lock(impl_->mu_);
    impl_->unsolicited_ = std::move(to);
}

// Read when each reply or unprompted frame is built, so it affects only frames made after the
// call.
void node_model::set_report_ack_request(bool on) { impl_->report_ack_request_.store(on); }

namespace {

// The destination of a node's own frame: the caller's, the model's, or the
// gateway's last client (taken outside the model's lock).
std::optional<endpoint> destination(const std::optional<endpoint> &to, const std::optional<endpoint> &unsolicited,
                                    const gateway &gw)
{
    // Precedence: explicit destination, then the model's unsolicited destination, then the
    // gateway's last client, which may be empty.
    if (to)
        return to;
    if (unsolicited)
        return unsolicited;
    return gw.last_client();
}

} // namespace

int node_model::wake_up(uint8_t node_id, std::optional<endpoint> to)
{
    std::optional<endpoint> unsolicited;
    {
        std::lock_guard lock(impl_->mu_);
        auto it = impl_->nodes_.find(node_id);
        if (it == impl_->nodes_.end())
            return -ENOENT;
        // Only sleeping nodes can be woken this way.
        if (it->second.profile.kind != node_kind::sleeping)
            return -EINVAL;
        unsolicited = impl_->unsolicited_;
    }
    // The destination is resolved now; the wake itself, with its notification and held frames,
    // runs later on the loop thread.
    std::optional<endpoint> dest = destination(to, unsolicited, gw_);
    if (!dest)
        return -ENOTCONN;
    impl *self = impl_.get();
    gw_.post_node_task(std::chrono::milliseconds(0), [self, node_id, d = *dest] { self->wake(node_id, d); });
    return 0;
}

int node_model::fall_asleep(uint8_t node_id)
{
    {
        std::lock_guard lock(impl_->mu_);
        auto it = impl_->nodes_.find(node_id);
        if (it == impl_->nodes_.end())
            return -ENOENT;
        if (it->second.profile.kind != node_kind::sleeping)
            return -EINVAL;
    }
    impl *self = impl_.get();
    // Generation 0 makes sleep() act whatever wake is current.
    gw_.post_node_task(std::chrono::milliseconds(0), [self, node_id] { self->sleep(node_id, 0); });
    return 0;
}

int node_model::send_report(uint8_t node_id, uint8_t cmd_class, std::optional<endpoint> to)
{
    bytes report;
    {
        std::lock_guard lock(impl_->mu_);
        auto it = impl_->nodes_.find(node_id);
        if (it == impl_->nodes_.end())
            return -ENOENT;
        const class_state *c = it->second.find(cmd_class);
        const class_row *row = row_of(cmd_class);
        if (!c || !row)
            return -ENOENT;
        // Builds the class's unprompted report from its current state; classes whose report is
        // empty give -ENOENT.
        report = row->report(it->second, *c);
        if (report.empty())
            return -ENOENT;
    }
    return send_command(node_id, std::move(report), std::move(to), impl_->report_ack_request_.load());
}

int node_model::send_command(uint8_t node_id, std::vector<uint8_t> command, std::optional<endpoint> to,
                             bool ack_request)
{
    std::optional<endpoint> unsolicited;
    {
        std::lock_guard lock(impl_->mu_);
        if (!impl_->nodes_.count(node_id))
            return -ENOENT;
        unsolicited = impl_->unsolicited_;
    }
    std::optional<endpoint> dest = destination(to, unsolicited, gw_);
    if (!dest)
        return -ENOTCONN;
    own_packet p;
    p.command = std::move(command);
    p.ack_request = ack_request;
    p.from_node = node_id;
    p.to = dest;
    // Returns the gateway's send result as is.
    return gw_.send_packet(p);
}

std::vector<node_command> node_model::commands(uint8_t node_id) const
{
    std::lock_guard lock(impl_->mu_);
    std::vector<node_command> out;
    for (const node_command &c : impl_->commands_)
        if (node_id == 0 || c.node_id == node_id)
            out.push_back(c);
    return out;
}

uint64_t node_model::next_command_index() const
{
    std::lock_guard lock(impl_->mu_);
    // Pass this to wait_command to see only commands logged after now.
    return impl_->next_index_;
}

std::optional<node_command> node_model::wait_command(const command_predicate &pred, std::chrono::milliseconds timeout,
                                                     uint64_t from_index) const
{
    const auto deadline = clk::now() + timeout;
    std::unique_lock lock(impl_->mu_);
    // `checked` rises past each command tested, so no command is tested twice across wake-ups.
    uint64_t checked = from_index; // commands below this index were tested
    auto scan = [&]() -> std::optional<node_command> {
        for (const node_command &c : impl_->commands_) {
            if (c.index < checked)
                continue;
            checked = c.index + 1;
            if (pred(c))
                return c;
        }
        return std::nullopt;
    };
    for (;;) {
        if (auto c = scan())
            return c;
        // One last scan after the timeout catches a command added just before it.
        if (impl_->cv_.wait_until(lock, deadline) == std::cv_status::timeout)
            return scan();
    }
}

std::optional<node_command> node_model::wait_command(uint8_t node_id, uint8_t cmd_class, uint8_t command,
                                                     std::chrono::milliseconds timeout, uint64_t from_index) const
{
    return wait_command(
        [=](const node_command &c) {
            // The command must have at least class and command bytes to match.
            return c.node_id == node_id && c.command.size() >= 2 && c.command[0] == cmd_class &&
                   c.command[1] == command;
        },
        timeout, from_index);
}

bool node_model::wait_view(uint8_t node_id, const std::function<bool(const node_view &)> &pred,
                           std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mu_);
    // The predicate sees a fresh view at each wake-up, under the model's lock.
    return impl_->cv_.wait_for(lock, timeout, [&] {
        auto it = impl_->nodes_.find(node_id);
        return it != impl_->nodes_.end() && pred(view_of(it->second));
    });
}

bool node_model::wait_awake(uint8_t node_id, bool awake, std::chrono::milliseconds timeout) const
{
    return wait_view(node_id, [awake](const node_view &v) { return v.awake == awake; }, timeout);
}

std::vector<std::string> node_model::violations() const
{
    std::lock_guard lock(impl_->mu_);
    // A copy of the newest violations, oldest first.
    return {impl_->violations_.begin(), impl_->violations_.end()};
}

} // namespace sim

namespace sim {

std::optional<firmware_view> node_model::firmware(uint8_t node_id) const
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    // Nodes without the firmware class have no view, even when no transfer ever ran.
    if (it == impl_->nodes_.end() || !it->second.find(cc_fw_update))
        return std::nullopt;
    return it->second.fw.view;
}

int node_model::sleep_after(uint8_t node_id, unsigned answers)
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    if (it == impl_->nodes_.end())
        return -ENOENT;
    if (it->second.profile.kind != node_kind::sleeping)
        return -EINVAL;
    // Zero removes the budget; any other count replaces the previous one.
    if (answers == 0)
        impl_->sleep_after_.erase(node_id);
    else
        impl_->sleep_after_[node_id] = answers;
    return 0;
}

int node_model::set_fw_restart(uint8_t node_id, std::chrono::milliseconds down)
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    if (it == impl_->nodes_.end() || !it->second.find(cc_fw_update))
        return -ENOENT;
    node_state &n = it->second;
    n.restart_down = down;
    // If a restart is under way, its end moves to down_since plus the new length, so the change
    // also applies to the current restart.
    if (clk::now() < n.down_until)
        n.down_until = n.down_since + down;
    return 0;
}

int node_model::corrupt_fw_fragment(uint8_t node_id, uint16_t rpt_num)
{
    std::lock_guard lock(impl_->mu_);
    auto it = impl_->nodes_.find(node_id);
    if (it == impl_->nodes_.end() || !it->second.find(cc_fw_update))
        return -ENOENT;
    // A number can be listed before the transfer starts, because the Request Get keeps this list;
    // each entry damages one arrival.
    it->second.fw.corrupt.push_back(rpt_num);
    return 0;
}

} // namespace sim
