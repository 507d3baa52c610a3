/*
 * Simulates the User Code and Barrier Operator classes over per-class byte states. User codes are
 * fixed-size records after the slot count. user_record finds a record by id and user_forget
 * removes it. A Set forgets the old record before appending the new one, so records follow the
 * order of their last Set, not of their ids. Barrier Operator keeps its movement state, a
 * subsystem mask and eight subsystem states at fixed offsets. Handlers change the state for Sets
 * and return replies for Gets; a malformed command goes to violation and changes nothing.
 */
#include "sim/sim_class_lock.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {

// ---------------------------------------------------------------------------
// User Code
// ---------------------------------------------------------------------------

constexpr uint8_t usr_available = 0x00, usr_occupied = 0x01, usr_reserved = 0x02, usr_unavailable = 0xFE;
constexpr size_t code_min = 4, code_max = 10;

// Where the record of user `id` starts, or none.
std::optional<size_t> user_record(const bytes &v, uint8_t id)
{
    // Records start at offset 1 and step by user_code_record; a trailing partial record is never
    // read.
    for (size_t at = 1; at + user_code_record <= v.size(); at += user_code_record)
        if (v[at] == id)
            return at;
    return std::nullopt;
}

bytes user_report(const class_state &c, uint8_t id)
{
    bytes r{cc_user_code, 0x03, id};
    // Only ids 1 to the slot count are looked up; id 0 or one above the count never matches a
    // record.
    const auto at = id != 0 && id <= c.values[0] ? user_record(c.values, id) : std::nullopt;
    if (!at) {
        // An empty slot reads as four zeros; a slot the node does not have
        // as "status not available".
        r.push_back(id != 0 && id <= c.values[0] ? usr_available : usr_unavailable);
        r.insert(r.end(), code_min, 0x00);
        return r;
    }
    r.push_back(c.values[*at + 1]);
    // The code ends at its first zero padding byte, so a four-digit code reports four bytes, not
    // ten.
    for (size_t i = 0; i < code_max && c.values[*at + 2 + i] != 0; i++)
        r.push_back(c.values[*at + 2 + i]);
    return r;
}

bool digits(bytes::const_iterator from, bytes::const_iterator to)
{
    return std::all_of(from, to, [](uint8_t b) { return b >= '0' && b <= '9'; });
}

void user_forget(bytes &v, uint8_t id)
{
    if (const auto at = user_record(v, id))
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(*at),
                v.begin() + static_cast<std::ptrdiff_t>(*at + user_code_record));
}

// ---------------------------------------------------------------------------
// Barrier Operator
// ---------------------------------------------------------------------------

constexpr uint8_t barrier_state_at = 0, barrier_mask_at = 1, barrier_subsys_at = 2;

bool subsystem_supported(const class_state &c, uint8_t type)
{
    // Type n uses bit n - 1 of the mask, and types 0 and above 8 are refused before the shift;
    // mask 0x03 accepts types 1 and 2 but not 3.
    return type >= 1 && type <= barrier_subsystems && (c.values[barrier_mask_at] >> (type - 1) & 1) != 0;
}

} // namespace

bytes user_code_defaults(const node_profile &) { return {10}; }

bool user_code_fits(const bytes &v, uint8_t)
{
    // Example: {10} holds no record and fits, while a record with id 11, a repeated id or status 0
    // does not, since an available slot has no record.
    if ((v.size() - 1) % user_code_record != 0)
        return false;
    std::set<uint8_t> ids;
    for (size_t at = 1; at < v.size(); at += user_code_record) {
        const uint8_t id = v[at];
        if (id == 0 || id > v[0] || !ids.insert(id).second)
            return false;
        if (v[at + 1] != usr_occupied && v[at + 1] != usr_reserved)
            return false;
    }
    return true;
}

std::optional<bytes> user_code_handle(class_call &c)
{
    bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: { // Set: id, status, code (4 to 10 digits)
        // The code length is everything after id and status; the 4-to-10 rule holds even when the
        // Set only clears a slot.
        const size_t len = c.cmd.size() >= 4 ? c.cmd.size() - 4 : 0;
        if (c.cmd.size() < 4 || len < code_min || len > code_max) {
            c.violation("User Code Set of a malformed length");
            return std::nullopt;
        }
        const uint8_t id = c.cmd[2], status = c.cmd[3];
        if (status == usr_available) {
            // Id 0 clears every slot.
            if (id == 0)
                v.resize(1);
            else if (id <= v[0])
                user_forget(v, id);
            else
                c.violation("User Code Set of a slot the node does not have");
            return std::nullopt;
        }
        if (id == 0 || id > v[0]) {
            c.violation("User Code Set of a slot the node does not have");
            return std::nullopt;
        }
        // Any other status, or a non-digit byte in the code, is refused before the old record is
        // touched.
        if ((status != usr_occupied && status != usr_reserved) || !digits(c.cmd.begin() + 4, c.cmd.end())) {
            c.violation("User Code Set with a bad status or code");
            return std::nullopt;
        }
        // Removing the old record first keeps each id to one record; the new one is appended and
        // padded, so the code "1234" gets six zeros to fill ten bytes.
        user_forget(v, id);
        v.push_back(id);
        v.push_back(status);
        v.insert(v.end(), c.cmd.begin() + 4, c.cmd.end());
        v.insert(v.end(), code_max - len, 0x00);
        return std::nullopt;
    }
    case 0x02: // Get: id
        if (c.cmd.size() < 3) {
            c.violation("User Code Get without an id");
            return std::nullopt;
        }
        return user_report(c.cls, c.cmd[2]);
    case 0x04: // Users Number Get
        // The reply carries the slot count, not the number of stored codes.
        return bytes{cc_user_code, 0x05, v[0]};
    default:
        return std::nullopt;
    }
}

bytes user_code_report(const node_state &, const class_state &c)
{
    if (!user_record(c.values, 1))
        return {cc_user_code, 0x05, c.values[0]};
    return user_report(c, 1);
}

bytes barrier_defaults(const node_profile &)
{
    // Sized at once rather than grown by an insert: g++ 12 at -O3 takes the
    // insert's copy into a two-byte vector for an overflow (-Warray-bounds).
    bytes b(2 + barrier_subsystems, 0x00);
    // Mask bits 0 and 1 mark subsystems 1 and 2 as supported; the state (closed) and all eight
    // subsystem states stay zero.
    b[1] = 0x03;
    return b;
}

std::optional<bytes> barrier_handle(class_call &c)
{
    bytes &v = c.cls.values;
    switch (c.cmd[1]) {
    case 0x01: // Set: target (0x00 close, 0xFF open)
        if (c.cmd.size() < 3 || (c.cmd[2] != 0x00 && c.cmd[2] != 0xFF))
            c.violation("Barrier Operator Set without a valid target");
        else
            v[barrier_state_at] = c.cmd[2];
        return std::nullopt;
    case 0x02:
        return barrier_report(c.node, c.cls);
    case 0x04: // Signal Supported Get
        return bytes{cc_barrier_operator, 0x05, v[barrier_mask_at]};
    case 0x06: // Signal Set: subsystem type, state (0x00 off, 0xFF on)
        if (c.cmd.size() < 4 || !subsystem_supported(c.cls, c.cmd[2]) || (c.cmd[3] != 0x00 && c.cmd[3] != 0xFF))
            c.violation("Barrier Operator Signal Set of an unsupported subsystem or state");
        else
            v[barrier_subsys_at + c.cmd[2] - 1] = c.cmd[3];
        return std::nullopt;
    case 0x07: // Signal Get: subsystem type; one the node does not have goes unanswered
        if (c.cmd.size() < 3 || !subsystem_supported(c.cls, c.cmd[2]))
            return std::nullopt;
        // Reads the same offset the Signal Set writes, after the same support check.
        return bytes{cc_barrier_operator, 0x08, c.cmd[2], v[barrier_subsys_at + c.cmd[2] - 1]};
    default:
        return std::nullopt;
    }
}

bytes barrier_report(const node_state &, const class_state &c)
{
    return {cc_barrier_operator, 0x03, c.values[barrier_state_at]};
}

} // namespace sim
