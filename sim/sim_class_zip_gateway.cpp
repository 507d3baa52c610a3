/*
 * Answers Z/IP Gateway and Z/IP Portal commands against a zip_gateway_state. zip_gateway_answer
 * joins the class byte and the command byte into one key and switches on it. Set commands write
 * into the state, and Get commands build a report with peer_report or portal_report. Most Sets
 * answer with an empty list, while the configuration Set answers with a status frame and counts
 * every attempt. Addresses are 16 bytes, read and written at fixed offsets.
 */
#include "sim/sim_class_zip_gateway.h"

#include <algorithm>

namespace sim {

namespace {

using bytes = std::vector<uint8_t>;

// The gateway keeps one portal peer, at index 1.
constexpr uint8_t peer_index = 1;
// The peer name starts right after this header: 2 class and command bytes, 1 index byte, a 16-byte
// address, a 2-byte port and 1 length byte, so 22 in all.
constexpr size_t peer_head = 22;       // class, command, index, address, port, name length
// The full frame is 2 + 16 + 1 + 16 + 1 + 16 + 16 = 68 bytes, and the last address ends exactly at
// offset 68.
constexpr size_t portal_cfg_len = 68;  // class, command, 66 bytes of configuration
// Only the low six bits of the length byte count, so a name is at most 63 bytes long.
constexpr uint8_t peer_name_mask = 0x3F;

void put_addr(bytes &b, const addr16 &a) { put_bytes(b, a.data(), a.size()); }

// The caller must make sure that at + 16 fits in cmd. The peer Set reads offset 3 only after
// checking peer_head, and the portal Set reads offset 52 only after checking portal_cfg_len.
addr16 addr_at(const bytes &cmd, size_t at)
{
    addr16 a{};
    std::copy(cmd.begin() + static_cast<std::ptrdiff_t>(at), cmd.begin() + static_cast<std::ptrdiff_t>(at + 16),
              a.begin());
    return a;
}

bytes peer_report(const zip_gateway_state &s)
{
    const zip_gateway_peer none;
    // When no peer is set, the report carries a default peer: a zero address, port 0 and an empty
    // name. Byte 3 then says 0.
    const zip_gateway_peer &p = s.peer ? *s.peer : none;
    bytes r{cc_zip_gateway, 0x06, peer_index, static_cast<uint8_t>(s.peer ? 1 : 0)};
    put_addr(r, p.addr);
    put_be16(r, p.port);
    r.push_back(static_cast<uint8_t>(p.name.size()));
    put_bytes(r, reinterpret_cast<const uint8_t *>(p.name.data()), p.name.size());
    return r;
}

bytes portal_report(const zip_portal_config &c)
{
    bytes r{cc_zip_portal, 0x04};
    put_addr(r, c.lan_addr);
    r.push_back(c.lan_prefix_len);
    put_addr(r, c.portal_prefix);
    r.push_back(c.portal_prefix_len);
    put_addr(r, c.gw_addr);
    put_addr(r, c.pan_prefix);
    return r;
}

}  // namespace

std::optional<std::vector<bytes>> zip_gateway_answer(zip_gateway_state &s, const bytes &cmd)
{
    if (cmd.size() < 2)
        return std::nullopt;
    // The class goes in the high byte and the command in the low byte, so class 0x5F with command
    // 0x02 gives key 0x5F02.
    switch (cmd[0] << 8 | cmd[1]) {
    case cc_zip_gateway << 8 | 0x01:  // Gateway Mode Set
        // A missing byte, or a mode other than 1 or 2, leaves the mode as it was, and the command
        // still gets an empty answer.
        if (cmd.size() >= 3 && (cmd[2] == 1 || cmd[2] == 2))
            s.mode = cmd[2];
        return std::vector<bytes>{};
    case cc_zip_gateway << 8 | 0x02:  // Gateway Mode Get
        return std::vector<bytes>{{cc_zip_gateway, 0x03, s.mode}};
    case cc_zip_gateway << 8 | 0x04: {  // Gateway Peer Set
        if (cmd.size() < peer_head || cmd[2] != peer_index)
            return std::vector<bytes>{};
        zip_gateway_peer p;
        p.addr = addr_at(cmd, 3);
        p.port = static_cast<uint16_t>(cmd[19] << 8 | cmd[20]);
        // The length is masked, then clamped to the bytes actually present. For example, a length
        // byte of 0x45 masks to 5, and a 25-byte frame has only 3 bytes after the header, so n =
        // 3.
        const size_t n = std::min<size_t>(cmd[21] & peer_name_mask, cmd.size() - peer_head);
        p.name.assign(cmd.begin() + peer_head, cmd.begin() + static_cast<std::ptrdiff_t>(peer_head + n));
        // Any earlier peer is replaced as a whole.
        s.peer = p;
        return std::vector<bytes>{};
    }
    case cc_zip_gateway << 8 | 0x05:  // Gateway Peer Get
        return std::vector<bytes>{peer_report(s)};
    case cc_zip_gateway << 8 | 0x07:  // Gateway Lock Set
        if (cmd.size() >= 3) {
            s.locked = (cmd[2] & 0x01) != 0;
            s.show = (cmd[2] & 0x02) != 0;
        }
        return std::vector<bytes>{};
    case cc_zip_portal << 8 | 0x01: {  // Gateway Configuration Set
        // The counter goes up before the length check, so short frames are counted too.
        ++s.portal_sets;
        if (cmd.size() < portal_cfg_len)
            return std::vector<bytes>{{cc_zip_portal, 0x02, zip_portal_status_invalid}};
        zip_portal_config &c = s.portal;
        c.lan_addr = addr_at(cmd, 2);
        c.lan_prefix_len = cmd[18];
        c.portal_prefix = addr_at(cmd, 19);
        c.portal_prefix_len = cmd[35];
        c.gw_addr = addr_at(cmd, 36);
        c.pan_prefix = addr_at(cmd, 52);
        return std::vector<bytes>{{cc_zip_portal, 0x02, zip_portal_status_ok}};
    }
    case cc_zip_portal << 8 | 0x03:  // Gateway Configuration Get
        return std::vector<bytes>{portal_report(s.portal)};
    default:
        return std::nullopt;
    }
}

}  // namespace sim
