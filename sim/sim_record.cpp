/*
 * Turns recorded frames into tab-separated text lines and appends them to a file. record_line
 * keeps only packet frames at a node's own socket that carry a command. It joins the direction,
 * node, endpoint, class name, the profile's class versions and the command bytes in hex.
 * frame_record owns one descriptor opened for appending and hands each line, newline included, to
 * a single write call.
 */
#include "sim/sim_record.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

namespace {

// Two lowercase digits per byte, high nibble first: {0x25, 0x01} gives "2501".
std::string hex_run(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

std::string versions_text(const node_profile *node)
{
    if (!node || node->classes.empty())
        return "-";
    std::string s;
    char cell[8];
    for (const class_profile &c : node->classes) {
        // "%02x:%u" fits the 8-byte cell even at its longest, "ff:255". Classes {0x25 version 2,
        // 0x86 version 3} give "25:2,86:3".
        std::snprintf(cell, sizeof cell, "%02x:%u", c.cmd_class, c.version);
        if (!s.empty())
            s += ',';
        s += cell;
    }
    return s;
}

} // namespace

std::string record_line(const recorded_frame &r, const node_profile *node)
{
    if (r.node_id == 0 || r.node_id == foreign_node_id || r.frame.kind != frame_kind::packet)
        return {};
    const zip_packet &p = r.frame.packet;
    if (p.command.empty())
        return {};
    const bool rx = r.dir == direction::received;
    const char *name = class_name(p.command[0]);
    return std::string(rx ? "rx" : "tx") + "\t" + std::to_string(r.node_id) + "\t" +
           std::to_string(rx ? p.dst_ep() : p.src_ep) + "\t" + (name ? name : "-") + "\t" + versions_text(node) +
           "\t" + hex_run(p.command);
}

frame_record::~frame_record()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int frame_record::open(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    // The new file is opened before the old descriptor is closed, so a failed open leaves the
    // earlier file in use.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    return 0;
}

int frame_record::write(const recorded_frame &r, const node_profile *node)
{
    std::string line = record_line(r, node);
    if (line.empty() || fd_ < 0)
        return 0;
    line += '\n';
    // A short write would leave half a line for the next one to join.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0)
        return -errno;
    // A partial write counts as a failure (-EIO), because the next line would otherwise join the
    // half line.
    return n == static_cast<ssize_t>(line.size()) ? 0 : -EIO;
}

} // namespace sim
