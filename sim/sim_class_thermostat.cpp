#include "sim/sim_class_thermostat.h"

#include <algorithm>

namespace sim {

namespace {

// A supported list as its Report carries it: the mask bytes up to the last
// one with a bit set, at least one.
bytes mask_report(uint8_t cmd_class, const class_state &c, size_t from, size_t count)
{
    size_t used = count;
    while (used > 1 && c.values[from + used - 1] == 0)
        --used;
    bytes r{cmd_class, 0x05};
    for (size_t k = 0; k < used; ++k)
        r.push_back(c.values[from + k]);
    return r;
}

bool mask_has(const class_state &c, size_t from, size_t count, uint8_t bit)
{
    return bit / 8u < count && (c.values[from + bit / 8u] & (1u << (bit % 8u))) != 0;
}

// Thermostat Mode: mode, then 4 mask bytes.
constexpr size_t mode_mask_at = 1;
constexpr size_t mode_mask_len = 4;
constexpr uint8_t mode_bits = 0x1F;

// Thermostat Fan Mode: mode, off, then 2 mask bytes.
constexpr size_t fan_off_at = 1;
constexpr size_t fan_mask_at = 2;
constexpr size_t fan_mask_len = 2;
constexpr uint8_t fan_mode_bits = 0x0F;
constexpr uint8_t fan_off_bit = 0x80;
constexpr uint8_t fan_off_version = 2;

// Thermostat Setpoint: {mask (2), numbering}, then records. Devices of the
// first versions disagreed on what bits 3 and up of the mask mean; the
// numbering says which reading this one has.
enum : uint8_t { setp_bit_is_type = 0, setp_bit_plus_4 = 1, setp_bit_is_type_silent = 2 };
constexpr size_t setp_numbering_at = 2;
constexpr size_t setp_record_len = 6; // type, property, 4 value bytes
constexpr uint8_t setp_type_bits = 0x0F;
constexpr uint8_t setp_size_bits = 0x07;
constexpr uint8_t setp_range_version = 3;
// What a setpoint reads before a Set: 21.0 degrees Celsius, one decimal in
// two bytes.
constexpr uint8_t setp_default[] = {0x22, 0x00, 0xD2};

bool setp_size_ok(uint8_t size) { return size == 1 || size == 2 || size == 4; }

bool setp_has(const class_state &c, uint8_t type)
{
    for (unsigned bit = 0; bit < 16; ++bit) {
        if (!(c.values[bit / 8] & (1u << (bit % 8))))
            continue;
        const unsigned t = (c.values[setp_numbering_at] == setp_bit_plus_4 && bit >= 3) ? bit + 4 : bit;
        if (t == type)
            return true;
    }
    return false;
}

// The stored record of a type: its offset in the state, or 0.
size_t setp_record(const class_state &c, uint8_t type)
{
    for (size_t at = thermostat_setpoint_state_len; at + setp_record_len <= c.values.size(); at += setp_record_len)
        if (c.values[at] == type)
            return at;
    return 0;
}

bytes setp_report(const class_state &c, uint8_t type)
{
    bytes r{cc_thermostat_setpoint, 0x03, type};
    const size_t at = setp_record(c, type);
    if (at == 0) {
        r.insert(r.end(), std::begin(setp_default), std::end(setp_default));
        return r;
    }
    const uint8_t prop = c.values[at + 1];
    r.push_back(prop);
    for (uint8_t k = 0; k < (prop & setp_size_bits); ++k)
        r.push_back(c.values[at + 2 + k]);
    return r;
}

// Set: type, property, value (size bytes).
void setp_set(class_call &c)
{
    const uint8_t size = c.cmd.size() >= 4 ? c.cmd[3] & setp_size_bits : 0;
    if (!setp_size_ok(size) || c.cmd.size() != 4u + size) {
        c.violation("Thermostat Setpoint Set with a bad size");
        return;
    }
    const uint8_t type = c.cmd[2] & setp_type_bits;
    if (type == 0 || !setp_has(c.cls, type))
        return;
    size_t at = setp_record(c.cls, type);
    if (at == 0) {
        at = c.cls.values.size();
        c.cls.values.resize(at + setp_record_len, 0);
    }
    c.cls.values[at] = type;
    c.cls.values[at + 1] = c.cmd[3];
    std::fill(c.cls.values.begin() + static_cast<long>(at + 2), c.cls.values.begin() + static_cast<long>(at + 6), 0);
    std::copy(c.cmd.begin() + 4, c.cmd.end(), c.cls.values.begin() + static_cast<long>(at + 2));
}

} // namespace

// --- Thermostat Mode (0x40) -----------------------------------------------------

bytes thermostat_mode_defaults(const node_profile &) { return {0x01, 0x0F, 0x00, 0x00, 0x00}; }

bytes thermostat_mode_report(const node_state &, const class_state &c)
{
    return {cc_thermostat_mode, 0x03, c.values[0]};
}

std::optional<bytes> thermostat_mode_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01: { // Set: mode in the low five bits
        if (c.cmd.size() < 3) {
            c.violation("Thermostat Mode Set without a mode");
            return std::nullopt;
        }
        const uint8_t mode = c.cmd[2] & mode_bits;
        if (mask_has(c.cls, mode_mask_at, mode_mask_len, mode))
            c.cls.values[0] = mode;
        return std::nullopt;
    }
    case 0x02:
        return thermostat_mode_report(c.node, c.cls);
    case 0x04: // Supported Get
        return mask_report(cc_thermostat_mode, c.cls, mode_mask_at, mode_mask_len);
    default:
        return std::nullopt;
    }
}

// --- Thermostat Operating State (0x42), Fan State (0x45) ---------------------------

bytes thermostat_state_defaults(const node_profile &) { return {0x00}; }

bytes thermostat_operating_state_report(const node_state &, const class_state &c)
{
    return {cc_thermostat_operating_state, 0x03, c.values[0]};
}

std::optional<bytes> thermostat_operating_state_handle(class_call &c)
{
    if (c.cmd[1] == 0x02)
        return thermostat_operating_state_report(c.node, c.cls);
    return std::nullopt;
}

bytes thermostat_fan_state_report(const node_state &, const class_state &c)
{
    return {cc_thermostat_fan_state, 0x03, c.values[0]};
}

std::optional<bytes> thermostat_fan_state_handle(class_call &c)
{
    if (c.cmd[1] == 0x02)
        return thermostat_fan_state_report(c.node, c.cls);
    return std::nullopt;
}

// --- Thermostat Setpoint (0x43) -------------------------------------------------

bytes thermostat_setpoint_defaults(const node_profile &) { return {0x02, 0x00, setp_bit_plus_4}; }

bool thermostat_setpoint_fits(const bytes &values, uint8_t)
{
    if (values.size() < thermostat_setpoint_state_len ||
        (values.size() - thermostat_setpoint_state_len) % setp_record_len != 0)
        return false;
    for (size_t at = thermostat_setpoint_state_len; at < values.size(); at += setp_record_len)
        if (!setp_size_ok(values[at + 1] & setp_size_bits))
            return false;
    return true;
}

std::optional<bytes> thermostat_setpoint_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01:
        setp_set(c);
        return std::nullopt;
    case 0x02: // Get: type
    case 0x09: { // Capabilities Get: type
        if (c.cmd.size() < 3) {
            c.violation("Thermostat Setpoint Get without a type");
            return std::nullopt;
        }
        if (c.cmd[1] == 0x09 && c.cls.version < setp_range_version)
            return std::nullopt;
        const uint8_t type = c.cmd[2] & setp_type_bits;
        const bool has = type != 0 && setp_has(c.cls, type);
        if (!has && c.cls.values[setp_numbering_at] == setp_bit_is_type_silent)
            return std::nullopt;
        const uint8_t t = has ? type : uint8_t(0);
        if (c.cmd[1] == 0x09)
            return bytes{cc_thermostat_setpoint, 0x0A, t, 0x22, 0x00, 0x32, 0x22, 0x01, 0x2C};
        if (!has)
            return bytes{cc_thermostat_setpoint, 0x03, t, 0x22, 0x00, 0xD2};
        return setp_report(c.cls, t);
    }
    case 0x04: // Supported Get
        return bytes{cc_thermostat_setpoint, 0x05, c.cls.values[0], c.cls.values[1]};
    default:
        return std::nullopt;
    }
}

// --- Thermostat Fan Mode (0x44) -------------------------------------------------

bytes thermostat_fan_mode_defaults(const node_profile &) { return {0x00, 0x00, 0x03, 0x00}; }

bytes thermostat_fan_mode_report(const node_state &, const class_state &c)
{
    const bool off = c.version >= fan_off_version && c.values[fan_off_at] != 0;
    return {cc_thermostat_fan_mode, 0x03, static_cast<uint8_t>((off ? fan_off_bit : 0) | c.values[0])};
}

std::optional<bytes> thermostat_fan_mode_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x01: { // Set: off flag (version 2 on) | mode
        if (c.cmd.size() < 3) {
            c.violation("Thermostat Fan Mode Set without a mode");
            return std::nullopt;
        }
        const uint8_t mode = c.cmd[2] & fan_mode_bits;
        const bool has = mask_has(c.cls, fan_mask_at, fan_mask_len, mode);
        const bool with_off = c.cls.version >= fan_off_version;
        const bool off = with_off && (c.cmd[2] & fan_off_bit) != 0;
        // A mode the fan lacks is not taken; the off flag with it still is.
        if (!has && !off)
            return std::nullopt;
        if (has)
            c.cls.values[0] = mode;
        if (with_off)
            c.cls.values[fan_off_at] = off ? 1 : 0;
        return std::nullopt;
    }
    case 0x02:
        return thermostat_fan_mode_report(c.node, c.cls);
    case 0x04: // Supported Get
        return mask_report(cc_thermostat_fan_mode, c.cls, fan_mask_at, fan_mask_len);
    default:
        return std::nullopt;
    }
}

} // namespace sim
