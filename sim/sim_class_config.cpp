/*
 * Simulates the Central Scene and Configuration classes over per-class byte states. Each class has
 * a defaults function giving the starting state and a fits check that a stored state has a shape
 * the handler can index. Each handler switches on the command byte: a Set changes the state and a
 * Get returns a reply. A nullopt return sends no reply, and a malformed command goes to violation
 * with the state left as it was.
 */
#include "sim/sim_class_config.h"

#include <algorithm>

namespace sim {

namespace {

// What follows the head of a Central Scene state: identical, mask bytes.
constexpr size_t csc_identical = 2, csc_mask_len = 3, csc_masks = 4;
constexpr uint8_t csc_mask_len_max = 3;

// The masks a state with its own key attributes holds.
size_t csc_mask_count(const bytes &v) { return v[csc_mask_len] * size_t(v[csc_identical] ? 1 : v[0]); }

// Sizes a Configuration value may have; the report reads the value's last
// `size` bytes, so no other size may stand in the state.
bool config_size_ok(uint8_t size) { return size == 1 || size == 2 || size == 4; }

} // namespace

// ---------------------------------------------------------------------------
// Central Scene
// ---------------------------------------------------------------------------

bytes central_scene_defaults(const node_profile &) { return {2, 0x00}; }

// A state is either the two-byte head alone or the head, the identical flag (0 or 1), a mask
// length of 1 to 3 and exactly the masks csc_mask_count asks for; the size check comes first so
// csc_mask_count never reads past the end.
bool central_scene_fits(const bytes &v, uint8_t)
{
    if (v.size() == central_scene_head)
        return true;
    if (v.size() < csc_masks || v[csc_identical] > 1 || v[csc_mask_len] == 0 || v[csc_mask_len] > csc_mask_len_max)
        return false;
    return v.size() == csc_masks + csc_mask_count(v);
}

std::optional<bytes> central_scene_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01: { // Supported Get
        if (c.cls.version < 2)
            return bytes{cc_central_scene, 0x02, c.cls.values[0]};
        const bool own = c.cls.values.size() > central_scene_head;
        const uint8_t identical = own ? c.cls.values[csc_identical] : 1;
        const uint8_t mask_len = own ? c.cls.values[csc_mask_len] : 1;
        // Bit 7 tells slow refresh support (version 3 on), bits 1 and 2 the mask length, bit 0
        // identical; the default state at version 3 gives 0x80 | 1 << 1 | 1 = 0x83, then the
        // single mask 0x03.
        const uint8_t flags =
            static_cast<uint8_t>((c.cls.version >= 3 ? 0x80 : 0x00) | mask_len << 1 | identical);
        bytes r{cc_central_scene, 0x02, c.cls.values[0], flags};
        if (own)
            r.insert(r.end(), c.cls.values.begin() + csc_masks, c.cls.values.end());
        else
            r.push_back(0x03);
        return r;
    }
    case 0x04: // Configuration Set: slow refresh
        if (c.cls.version < 3 || c.cmd.size() < 3)
            c.violation("Central Scene Configuration Set that the node cannot take");
        else
            c.cls.values[1] = c.cmd[2] & 0x80;
        return std::nullopt;
    case 0x05:
        if (c.cls.version < 3)
            return std::nullopt;
        return bytes{cc_central_scene, 0x06, c.cls.values[1]};
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

bytes config_defaults(const node_profile &) { return {1, 1, 0, 0, 0, 0}; }

bool config_fits(const bytes &v, uint8_t) { return config_size_ok(v[1]); }

bytes config_report(const node_state &, const class_state &c)
{
    bytes r{cc_configuration, 0x06, c.values[0], c.values[1]};
    for (uint8_t i = 0; i < c.values[1]; ++i)
        r.push_back(c.values[2 + (4 - c.values[1]) + i]);
    return r;
}

std::optional<bytes> config_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x04: { // Set: parameter, default flag | size, value
        // Only the low three bits give the size, and the Set must carry exactly that many value
        // bytes.
        const uint8_t size = c.cmd.size() >= 4 ? c.cmd[3] & 0x07 : 0;
        if (!config_size_ok(size) || c.cmd.size() != 4u + size) {
            c.violation("Configuration Set with a bad size");
            return std::nullopt;
        }
        if (c.cmd[2] != c.cls.values[0])
            return std::nullopt; // no such parameter
        c.cls.values[1] = size;
        // Zeroing first, then copying to the right end, keeps the value right-aligned for
        // config_report; size 1 of 0x05 leaves {0, 0, 0, 5}.
        std::fill(c.cls.values.begin() + 2, c.cls.values.end(), 0);
        std::copy(c.cmd.begin() + 4, c.cmd.end(), c.cls.values.begin() + 2 + (4 - size));
        return std::nullopt;
    }
    case 0x05:
        if (c.cmd.size() < 3) {
            c.violation("Configuration Get without a parameter");
            return std::nullopt;
        }
        if (c.cmd[2] != c.cls.values[0])
            return bytes{cc_configuration, 0x06, c.cmd[2], 0x01, 0x00};
        return config_report(c.node, c.cls);
    default:
        return std::nullopt;
    }
}

} // namespace sim
