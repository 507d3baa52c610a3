// Simulated Z-Wave nodes behind the simulated gateway: each node answers at
// its own address (127.X.Y.N, a node socket of the gateway) with a small
// per-class model (Set changes the value, Get answers the Report), unpacks
// Multi Command frames, and behaves as its kind says:
//  - listening: every frame reaches it at once;
//  - FLiRS: reachable at once, but a test can make it answer late or never;
//  - sleeping: the gateway holds its frames (answering NACK waiting) until a
//    test wakes it; it then sends a Wake Up Notification to the host, gets the
//    held frames, answers what arrives while it is awake, and goes back to
//    sleep on Wake Up No More Information.
//
// Node profiles are data (id, kind, wake-up interval, classes with version and
// initial values); the classes are one table (class id -> handler row), so a
// new class is a new row. Every command a node receives is recorded in order,
// with its Z/IP header, decoded out of Multi Command frames too.
//
// Use, with the gateway listing the nodes in its network-management answers:
//   sim::gateway gw(config);                // gw.start() first: nodes take its port
//   sim::node_model nodes(gw);
//   std::vector<sim::node_profile> p{*sim::builtin_profile("switch", 2),
//                                    *sim::builtin_profile("sensor", 3)};
//   nodes.add(p);
//   sim::nm_config nm;
//   for (auto &n : p) nm.nodes.push_back(sim::nm_node_of(n));
//   sim::nm_gateway responder(gw, nm);      // destroyed after gw.stop()
//
// Threads: the model runs on the gateway's loop thread (wake-ups and sleeps
// that a test asks for are posted there), so a node's frames, wake-ups and
// answers happen in one order. Public calls are thread-safe and may be made
// from a gateway handler or observer, except the wait_* calls, which would
// stall the loop thread they wait on. Destroy the model before or after the
// gateway stops, but before the gateway itself: it detaches itself, and tasks
// it posted are dropped once it is gone.
#pragma once

#include "sim/sim_gateway.h"
#include "sim/sim_nm.h"
#include "sim/sim_profile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Built-in profiles, by name: "switch" (listening, Binary Switch v2 and
// Basic), "sensor" (sleeping, Battery, Wake Up v2 and Basic, 300 s interval),
// "basic" (listening, Basic only), "flirs" (FLiRS, Basic and Battery); and
// nodes that tell what they are: "plus_switch" (listening: Z-Wave Plus,
// Version v3, Manufacturer Specific v2, Binary Switch v2, Basic),
// "plus_sensor" (sleeping: Z-Wave Plus, Version v2, Manufacturer Specific,
// Wake Up v2, Battery, Basic), "multi_channel" (listening: Z-Wave Plus,
// Version v2, Manufacturer Specific, Multi Channel v4 with two identical
// switch endpoints and one aggregated endpoint, Binary Switch v2, Basic),
// "multi_instance" (listening: Version, Multi Channel v1 with two instances,
// Binary Switch, Basic). The families of lights, meters and sensors, each
// also with Z-Wave Plus v2, Version v3, Manufacturer Specific v2 and Basic:
// "dimmer" (listening: Multilevel Switch v4 at level 0x32, down/up), "color"
// (listening: Switch Color v3 with warm white, red, green and blue at 0x00,
// 0xFF, 0x80, 0x00, Multilevel Switch v4 at 0x63), "meter_plug" (listening:
// Binary Switch v2 on, Meter v3 electric import, reset capable: 12.34 kWh
// (scale 0, 4 bytes) and 45.6 W (scale 2, 2 bytes, 30 s after 40.0 W)) and
// "multisensor" (listening: Binary Sensor v2 motion idle and door/window
// detected, Multilevel Sensor v5 air temperature 21.5 degrees Celsius and
// 70.7 Fahrenheit (2 bytes each, one decimal), humidity 45 % (1 byte)).
// "thermostat" (listening, the same four besides: Thermostat Mode v3
// heating, Operating State v2 heating, Setpoint v3 heating and cooling,
// Fan Mode v4 auto low of four, Fan State v2 running low).
// "lock" (listening, the same four besides: Door Lock v4 secured, constant;
// User Code, ten slots, user 1 with 1234) and "garage" (listening, the same
// four besides: Barrier Operator closed, signalling subsystems 1 and 3 off);
// their classes' states are in sim_class_lock.h.
std::optional<node_profile> builtin_profile(const std::string &name, uint8_t node_id);
std::vector<std::string> builtin_profile_names();
// The node as the gateway's node list and node information show it.
nm_node nm_node_of(const node_profile &p);

// A Multi Command frame (0x8F 0x01 count, then length and bytes of each),
// e.g. for a node to send; empty when a command is empty or longer than 255
// bytes, or there are more than 255 of them.
std::vector<uint8_t> multi_command_frame(const std::vector<std::vector<uint8_t>> &commands);

// One command as a node received it.
struct node_command {
    uint64_t index = 0; // model-wide order of arrival at the nodes, from 0
    uint8_t node_id = 0;
    std::vector<uint8_t> command; // class, command, parameters
    // The Z/IP packet it came in.
    uint8_t seq = 0;
    uint8_t flags0 = 0; // byte 2 as received (0x80: ACK requested)
    uint8_t flags1 = 0; // byte 3 as received (0x10: secure origin, 0x20: more information)
    uint8_t src_ep = 0;
    uint8_t dst_ep = 0; // 7 bits
    bool bit_address = false;
    std::vector<zip_option> options;
    std::optional<uint16_t> encap_format;
    endpoint from;
    // Position inside a Multi Command frame (0 = first), or -1 when the
    // command came alone.
    int multi_index = -1;
    // Held by the gateway while the node slept, delivered on its wake-up.
    bool held = false;
    std::chrono::steady_clock::time_point time;

    bool ack_request() const { return flags0 & flag0_ack_request; }
    bool secure() const { return flags1 & flag1_secure; }
    bool more_info() const { return flags1 & flag1_more_info; }
};

// A snapshot of one node.
struct node_view {
    node_profile profile;
    bool awake = true;          // listening and FLiRS nodes always are
    size_t held = 0;            // frames the gateway holds for it
    unsigned wake_ups = 0;      // Wake Up Notifications sent
    answer_mode answers = answer_mode::normal;
    std::chrono::milliseconds answer_delay{0};
    std::map<uint8_t, std::vector<uint8_t>> values; // class -> state
};

class node_model {
public:
    // Attaches to the gateway; a gateway has one model.
    explicit node_model(gateway &gw);
    ~node_model();
    node_model(const node_model &) = delete;
    node_model &operator=(const node_model &) = delete;

    // The gateway the nodes live behind.
    sim::gateway &gw() { return gw_; }

    // 0, -EINVAL (bad id, class, version or values), -EEXIST, -ENOTCONN (the
    // gateway does not run yet: a node's address takes the gateway's port), or
    // the gateway's bind error. A node without an address on the gateway gets
    // .N in the gateway's /24 (127.0.0.N for a gateway at 127.0.0.1).
    int add(const node_profile &p);
    // Each in turn; stops at the first failure and returns it.
    int add(const std::vector<node_profile> &nodes);
    std::vector<uint8_t> node_ids() const;
    std::optional<node_view> view(uint8_t node_id) const;

    // The state of one class (layouts above): 0, -ENOENT (no such node or class)
    // or -EINVAL (wrong length, or too short for a state of any length).
    std::optional<std::vector<uint8_t>> values(uint8_t node_id, uint8_t cmd_class) const;
    int set_values(uint8_t node_id, uint8_t cmd_class, std::vector<uint8_t> values);

    // Answers to Gets (any node, meant for FLiRS nodes): 0 or -ENOENT.
    int set_answers(uint8_t node_id, answer_mode mode, std::chrono::milliseconds delay = {});

    // Sends the answers that nodes in answer_mode::held keep, on the loop
    // thread after the call returns: the first frame of every kept answer in
    // the order their Gets came, then the second frame of each, and so on, so
    // that the frames of several nodes' multi-frame reports interleave.
    // With a node id, only that node's answers go. Returns the number of
    // answers released.
    size_t release_answers(uint8_t node_id = 0);

    // Where a node's own frames (Wake Up Notification, unsolicited reports)
    // go: this endpoint, or, when none is set, where the gateway last heard
    // from a client.
    void set_unsolicited_destination(std::optional<endpoint> to);

    // Sleeping nodes only (-EINVAL otherwise, -ENOENT unknown, -ENOTCONN no
    // destination known). Both are carried out on the gateway's loop thread
    // after the call returns; wait for their effect (wait_awake, or the Wake
    // Up Notification at the host). A wake-up sends the Wake Up Notification
    // to `to` (default: the unsolicited destination), then delivers the held
    // frames in the order they came, each acknowledged to its sender when it
    // asked for it; waking an awake node sends one more notification.
    int wake_up(uint8_t node_id, std::optional<endpoint> to = {});
    int fall_asleep(uint8_t node_id);

    // An unsolicited frame from the node's address to the unsolicited
    // destination (or `to`): the class's current Report, or any command.
    // Returns the sequence number used, or -errno (-ENOENT: no such node or
    // class, -ENOTCONN: no destination).
    int send_report(uint8_t node_id, uint8_t cmd_class, std::optional<endpoint> to = {});
    int send_command(uint8_t node_id, std::vector<uint8_t> command, std::optional<endpoint> to = {},
                     bool ack_request = false);
    // Reports that answer a Get ask for an ACK when this is on (off by default).
    void set_report_ack_request(bool on);

    // Commands the nodes received, in order (node 0: of every node); the
    // newest 10000 are kept.
    std::vector<node_command> commands(uint8_t node_id = 0) const;
    uint64_t next_command_index() const;
    using command_predicate = std::function<bool(const node_command &)>;
    // First recorded command with index >= from_index that matches, waiting
    // up to `timeout` on the monotonic clock.
    std::optional<node_command> wait_command(const command_predicate &pred, std::chrono::milliseconds timeout,
                                             uint64_t from_index = 0) const;
    std::optional<node_command> wait_command(uint8_t node_id, uint8_t cmd_class, uint8_t command,
                                             std::chrono::milliseconds timeout, uint64_t from_index = 0) const;
    // Waits until the node's snapshot matches (false on time-out or unknown node).
    bool wait_view(uint8_t node_id, const std::function<bool(const node_view &)> &pred,
                   std::chrono::milliseconds timeout) const;
    bool wait_awake(uint8_t node_id, bool awake, std::chrono::milliseconds timeout) const;

    // Frames a node could not take as they were (a truncated Set, a broken
    // Multi Command, a Multi Command to a node without that class), one line
    // each, the newest 10000: what a correct client never sends.
    std::vector<std::string> violations() const;

    // Firmware Update Meta Data nodes: the last transfer (nullopt: no such
    // node or class), and a fragment whose next arrival is damaged (its CRC
    // then fails and the node asks again): 0 or -ENOENT.
    std::optional<firmware_view> firmware(uint8_t node_id) const;
    int corrupt_fw_fragment(uint8_t node_id, uint16_t rpt_num);
    // After an update that ends with status 0xFF and a non-zero restart wait
    // (version 3 on) the node restarts: every transmission to it fails for
    // `down` (default: the announced wait) from the status report on; a
    // restart under way is cut to `down` as well. 0 or -ENOENT.
    int set_fw_restart(uint8_t node_id, std::chrono::milliseconds down);
    // A sleeping node falls asleep again right after it has answered this
    // many more commands (0: no longer); its wake-ups reset nothing, so a
    // test sets it again for each wake-up it wants cut. 0, -ENOENT or
    // -EINVAL (not a sleeping node).
    int sleep_after(uint8_t node_id, unsigned answers);

private:
    class impl;
    gateway &gw_;
    std::unique_ptr<impl> impl_;
};

} // namespace sim
