// What a command class of the simulated nodes is made of: its state, the
// node it lives on, one command handed to it, and its row in the class
// table. Classes live in sim_node.cpp and in sim_class_*.cpp files of their
// own, each with its rows added to the table there.
#pragma once

#include "sim/sim_packet.h"
#include "sim/sim_profile.h"
#include "sim/sim_udp.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using bytes = std::vector<uint8_t>;
using clk = std::chrono::steady_clock;

// Longest wake-up interval the Wake Up class can carry (3 bytes).
constexpr uint32_t max_interval_s = 0xFFFFFF;
// The least expected delay the gateway announces for a held frame. A client
// keeps a frame whose NACK waiting promises at most 2.5 s and gives up on it
// as unacknowledged a little later, while the gateway still holds it; above
// that it takes the frame as queued for a sleeping node.
constexpr uint32_t min_expected_delay_s = 3;
// Commands kept in the record; a long-running simulator drops the oldest.
constexpr size_t max_commands = 10000;

struct class_state {
    uint8_t version = 1;
    bytes values;
};

struct held_frame {
    zip_packet packet;
    endpoint from;
};

// A firmware transfer as the node sees it (Firmware Update Meta Data).
struct fw_transfer {
    bool active = false;
    uint16_t frag_sz = 0;
    uint16_t checksum = 0;  // of the whole image, from the request
    uint16_t next = 1;      // the report number awaited
    uint8_t burst_left = 0; // reports still due in the burst asked for
    firmware_view view;
    std::vector<uint16_t> corrupt; // report numbers whose next arrival is corrupted
};

struct node_state {
    node_profile profile;
    fw_transfer fw;
    // After a firmware update that announced a restart: the node cannot be
    // reached until then; how long it stays away (none: the announced wait).
    clk::time_point down_since{};
    clk::time_point down_until{};
    std::optional<std::chrono::milliseconds> restart_down;
    std::map<uint8_t, class_state> classes;
    std::map<uint8_t, std::map<uint8_t, class_state>> ep_states;  // endpoint -> class -> state
    uint8_t v4[4]{};  // the node's own address; its /24 is where the nodes it names live
    bool awake = true;
    std::deque<held_frame> held;
    unsigned wake_ups = 0;
    answer_mode answers = answer_mode::normal;
    std::chrono::milliseconds answer_delay{0};
    clk::time_point asleep_since = clk::now();
    // Arms and disarms the awake time-out: a posted time-out acts only while
    // the generation it was armed with is still current.
    uint64_t awake_generation = 0;

    class_state *find(uint8_t cmd_class)
    {
        auto it = classes.find(cmd_class);
        return it == classes.end() ? nullptr : &it->second;
    }
    const class_state *find(uint8_t cmd_class) const
    {
        auto it = classes.find(cmd_class);
        return it == classes.end() ? nullptr : &it->second;
    }
};

// Violations kept, like commands: a misbehaving client of a long-running
// simulator must not grow it without end.
inline void note_violation(std::deque<std::string> &list, uint8_t node_id, const std::string &what, const bytes &cmd)
{
    list.push_back("node " + std::to_string(node_id) + ": " + what + " [" + hex_text(cmd) + "]");
    while (list.size() > max_commands)
        list.pop_front();
}

// One command handed to a class row.
struct class_call {
    node_state &node;
    class_state &cls;
    const bytes &cmd; // class, command, parameters; at least 2 bytes
    std::deque<std::string> &violations;
    bool sleep_after = false; // the node goes to sleep once this is handled
    // Frames the node sends after its answer, each after its delay.
    std::vector<std::pair<bytes, std::chrono::milliseconds>> more{};

    void violation(const char *what) { note_violation(violations, node.profile.node_id, what, cmd); }
};

inline void put_be24(bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Values a Set may carry for an on/off or level actuator: 0 (off), 1-99
// (level) and 0xFF (on); 100-254 are reserved and a node ignores them.
inline bool settable(uint8_t v) { return v <= 0x63 || v == 0xFF; }

struct class_row {
    uint8_t cmd_class;
    const char *name;
    uint8_t max_version;
    size_t value_count; // length of the class state
    bytes (*defaults)(const node_profile &);
    std::optional<bytes> (*handle)(class_call &); // null: not a command target (Multi Command)
    bytes (*report)(const node_state &, const class_state &);
    bool open_ended = false; // value_count is the least length of the state
    // A state of inner structure: whether it holds, at the class's version.
    bool (*fits)(const bytes &, uint8_t version) = nullptr;
};

} // namespace sim
