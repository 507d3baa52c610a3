// A record of the command frames the simulated nodes take and send, one line
// each, appended to a file for a reader outside the simulator: it checks its
// own reading of the bytes against the class the simulator took them for.
//
// A line is tab-separated:
//   rx|tx  node  endpoint  class  versions  bytes
// "rx" a node received the frame, "tx" it sent it; the endpoint is the
// destination endpoint of a received frame and the source one of a sent
// frame; the class is the name the node model knows the first byte by ("-"
// for one it lacks); the versions are the node's classes as "CC:V" in hex,
// comma-separated ("-" for a node without a profile); the bytes are the
// command in hex, two digits each, without spaces.
#pragma once

#include "sim/sim_gateway.h"
#include "sim/sim_profile.h"

#include <string>

namespace sim {

// The line for a frame at a node's socket with a command, without its
// newline; empty for any other frame (the gateway's own address, a header
// without a command, a keep-alive, a malformed datagram).
std::string record_line(const recorded_frame &r, const node_profile *node);

// The file lines go to. Lines of several simulators may go to one file: each
// is appended in one write.
class frame_record {
public:
    frame_record() = default;
    ~frame_record();
    frame_record(const frame_record &) = delete;
    frame_record &operator=(const frame_record &) = delete;

    // 0 or -errno.
    int open(const std::string &path);
    // Appends the frame's line, if it has one; 0 or -errno.
    int write(const recorded_frame &r, const node_profile *node);

private:
    int fd_ = -1;
};

} // namespace sim
