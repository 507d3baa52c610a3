// The simulated gateway's own configuration as a client sets it through its
// Z/IP Gateway class (operating mode, portal peer, configuration lock) and
// its Z/IP Portal class (IPv6 configuration). Plain state and one function
// that answers the commands: the gateway's own node (sim_gw_app) holds the
// state under its lock and hands the commands over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using addr16 = std::array<uint8_t, 16>;

inline constexpr uint8_t cc_zip_gateway = 0x5F;
inline constexpr uint8_t cc_zip_portal = 0x61;

// Appends one byte at a time: g++ 12 sees false bounds errors in range
// inserts into these short vectors under some optimisation levels.
inline void put_bytes(std::vector<uint8_t> &b, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b.push_back(p[i]);
}

inline void put_be16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

struct zip_gateway_peer {
    addr16 addr{};
    uint16_t port = 0;
    std::string name;
};

struct zip_portal_config {
    addr16 lan_addr{};
    uint8_t lan_prefix_len = 0;
    addr16 portal_prefix{};
    uint8_t portal_prefix_len = 0;
    addr16 gw_addr{};
    addr16 pan_prefix{};
};

struct zip_gateway_state {
    uint8_t mode = 1;                     // 1 stand-alone, 2 portal
    std::optional<zip_gateway_peer> peer; // the portal peer, once set
    bool locked = false;
    bool show = false;
    zip_portal_config portal;
    unsigned portal_sets = 0; // Gateway Configuration Sets taken
};

// Status of a Gateway Configuration Set: taken, or a frame too short.
constexpr uint8_t zip_portal_status_ok = 0xFF;
constexpr uint8_t zip_portal_status_invalid = 0x00;

// The answers to one command of class 0x5F (mode, peer, lock) or 0x61;
// none when the command is not one of these (the caller answers it, or
// nobody does).
std::optional<std::vector<std::vector<uint8_t>>> zip_gateway_answer(zip_gateway_state &state,
                                                                    const std::vector<uint8_t> &cmd);

} // namespace sim
