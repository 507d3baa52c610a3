// What a simulated node is made of, as data: the command classes the model
// knows, the node kinds, a node's profile (its classes with version and
// initial state) and what a node keeps of a firmware transfer. The class
// handlers (sim_class.h) and the node model (sim_node.h) both build on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace sim {

// Command classes the model knows.
inline constexpr uint8_t cc_basic = 0x20;
inline constexpr uint8_t cc_switch_binary = 0x25;
inline constexpr uint8_t cc_door_lock = 0x62;
inline constexpr uint8_t cc_configuration = 0x70;
inline constexpr uint8_t cc_powerlevel = 0x73;
inline constexpr uint8_t cc_ip_association = 0x5C;
inline constexpr uint8_t cc_zwave_plus = 0x5E;
inline constexpr uint8_t cc_multi_channel = 0x60;
inline constexpr uint8_t cc_manufacturer = 0x72;
inline constexpr uint8_t cc_battery = 0x80;
inline constexpr uint8_t cc_wake_up = 0x84;
inline constexpr uint8_t cc_association = 0x85;
inline constexpr uint8_t cc_version = 0x86;
inline constexpr uint8_t cc_multi_cmd = 0x8F;
inline constexpr uint8_t cc_switch_multilevel = 0x26;
inline constexpr uint8_t cc_sensor_binary = 0x30;
inline constexpr uint8_t cc_sensor_multilevel = 0x31;
inline constexpr uint8_t cc_meter = 0x32;
inline constexpr uint8_t cc_switch_color = 0x33;
inline constexpr uint8_t cc_security = 0x98;
inline constexpr uint8_t cc_thermostat_setpoint = 0x43;
inline constexpr uint8_t cc_central_scene = 0x5B;
inline constexpr uint8_t cc_notification = 0x71;
inline constexpr uint8_t cc_simple_av = 0x94;
inline constexpr uint8_t cc_assoc_grp_info = 0x59;
inline constexpr uint8_t cc_fw_update = 0x7A;

inline constexpr uint8_t wake_up_notification = 0x07;
inline constexpr uint8_t wake_up_no_more_info = 0x08;
inline constexpr uint8_t multi_cmd_encap = 0x01;

enum class node_kind : uint8_t { listening, flirs, sleeping };
const char *node_kind_text(node_kind kind);
// The name the node model knows a class by; nullptr for a class it lacks.
const char *class_name(uint8_t cmd_class);

// One class of a node. `values` is the class's state, empty for its defaults:
//   Basic (0x20):          {value}                        default {0x00}
//   Binary Switch (0x25):  {value}                        default {0x00}
//   Battery (0x80):        {level}                        default {100}
//   Z-Wave Plus (0x5E):    {version, role type, node type, installer icon (2),
//                          user icon (2)}; default {2, 5 listening / 6 sleeping,
//                          0, 0x0700, 0x0700}
//   Multi Channel (0x60):  {endpoints, aggregated endpoints, flags (0x40
//                          identical, 0x80 dynamic)}; default {0, 0, 0}. The
//                          endpoints have the profile's device classes and
//                          `endpoint_classes`; an aggregated endpoint groups
//                          endpoints 1 and 2. Version 1 answers Multi Instance:
//                          `endpoints` instances of each endpoint class.
//   Manufacturer Specific (0x72): {manufacturer (2), product type (2), product
//                          id (2)}; default {0x0000, 0x0001, node id}. Version 2
//                          answers the serial number "SN-<node id>".
//   Wake Up (0x84):        {interval (3 bytes, s), receiving node id}
//                          default {the profile's interval, 1}
//   Door Lock (0x62):      {mode, handles (outside << 4 | inside), door
//                          condition, operation type, configured handles,
//                          minutes, seconds}
//                          default {0xFF, 0xFF, 0x00, 1, 0xFF, 0xFE, 0xFE}
//   Version (0x86):        {library type, protocol (2), application (2),
//                          hardware[, n, n firmware versions (2)]}; default
//                          {3, 0x070F, 0x0100, 1}; answers the version of
//                          every class the node has (0 for others); version 2
//                          adds hardware and the other targets (none without n).
//   Multi Command (0x8F):  no state
//   Multilevel Switch (0x26): {level, primary type, secondary type}
//                          default {0x00, 0x02, 0x00}; level changes are
//                          taken (and recorded) but end at once, where they began
//   Binary Sensor (0x30):  {type, state}...: one pair per sensor type the node
//                          has (type 1 to 254, state 0x00 idle or 0xFF
//                          detected), the first one its default type;
//                          default {0x01, 0x00} (general purpose, idle)
//   Multilevel Sensor (0x31): {sensor type, precision << 5 | scale << 3 | size,
//                          value (size bytes: 1, 2 or 4, big-endian)}...: one
//                          reading per type and scale the node has, the first
//                          one what a Get without parameters (or of a type
//                          it lacks) answers, the first of its type what a Get
//                          of a scale it lacks answers; default {0x01, 0x22,
//                          0x00, 0xFA} (air temperature 25.0 degrees Celsius)
//   Meter (0x32):          {meter type, rate type, reset capable (0 or 1)},
//                          then per scale the node reads {scale (0-6; 4 and up
//                          from version 3), precision, size (1, 2 or 4),
//                          value (4 bytes, big-endian, signed; the Report
//                          carries its low `size` bytes), delta time (2
//                          bytes, s), previous value (4 bytes, as value)}: 3 +
//                          13 bytes per scale. A Get of a scale the node lacks
//                          (or without one) answers the first; Reset (version
//                          2 on, any form) zeroes value, delta time and
//                          previous value of every scale of a reset-capable
//                          meter. default {0x01, 0x01, 0x01, scale 0, 2, 4, 0,
//                          0, 0} (electric, import, kWh with two decimals, 0)
//   Switch Color (0x33):   {supported components (2 bytes: bit n = component
//                          n, 0 warm white .. 8 indexed), value of component
//                          0 .. value of component 8}; a Set stores the values
//                          of the components the node has, a Get of another
//                          goes unanswered, level changes are taken (and
//                          recorded) without an effect; default {0x1C, 0x00,
//                          0, ...}: red, green and blue, all 0
//   Configuration (0x70):  {parameter, size, value (4 bytes, big-endian)}: the
//                          one parameter the node has; default {1, 1, 0, 0, 0, 0};
//                          see sim_class_config.h
//   Powerlevel (0x73):     {level, seconds left}             default {0, 0}
//   Association (0x85):    {groups, most nodes per group, first member,
//                          members, frames}: every group holds the node ids
//                          first member .. first member + members - 1, and
//                          its Report comes in `frames` frames (reports to
//                          follow counting down to 0), the members spread
//                          evenly; a Set makes its last node id the one
//                          member, a Remove of every node empties the
//                          groups; default {1, 5, 1, 0, 1}: no member
//   Thermostat Mode (0x40), Operating State (0x42), Setpoint (0x43), Fan
//                          Mode (0x44) and Fan State (0x45): see
//                          sim_class_thermostat.h
//   Central Scene (0x5B):  {scenes, slow refresh}, then optionally the key
//                          attributes of each scene; default {2, 0x00}; see
//                          sim_class_config.h
//   Notification (0x71):   {types (bit n: type n), events (bit n: event n of
//                          every type)}, then the notifications the node
//                          holds; version 3 answers the event supported Get;
//                          default {0x40, 0x0C} (access control: manual lock
//                          and unlock), none held; see sim_class_notification.h
//   Association Group Info (0x59): {info frames, pause before each later
//                          frame (10 ms units)}: the groups are those of the
//                          node's Association class; group 1 is the lifeline
//                          (profile 0x0001, Device Reset Locally), the others
//                          control Basic (profile 0x2001); the list-mode Info
//                          Report of all groups comes in that many frames;
//                          default {1, 0}
//   Simple AV Control (0x94): {reports, mask bytes per report}: the
//                          supported commands come in that many Supported
//                          Reports, report k holding bytes 0xk0, 0xk1, ...;
//                          default {2, 2}
//   IP Association (0x5C): {groups, first member, members}: every group
//                          holds nodes first member .. first member +
//                          members - 1, each named by its IPv4-mapped address
//                          in the node's own /24 (whether or not a node is
//                          there); a Get names the group and the index (from
//                          1) of the one member its Report carries, with the
//                          member count; default {1, 1, 0}: no member
//   Security (0x98):       {frames, secure class list...}, of any length: the
//                          Commands Supported Report carries the list in
//                          `frames` frames (reports to follow counting down
//                          to 0), its bytes spread evenly, however many
//                          they are; default {1}: an empty list. (Endpoints
//                          answer with `endpoint_secure_classes` instead.)
//   Firmware Update Meta Data (0x7A): {manufacturer (2), firmware id (2),
//                          maximum fragment size (2), reports per Get, wait
//                          before each Get (10 ms units), restart wait (2, s)}
//                          default {0, 1, 40, 2, 5 (50 ms), 0}; the node asks
//                          for the fragments after a request, checks each CRC
//                          (version 2 on), asks again for a bad one and ends
//                          with a status report (firmware() shows the transfer);
//                          after a good image and a non-zero restart wait it
//                          cannot be reached for that wait (set_fw_restart)
// Basic acts on the Binary Switch value when the node has that class, else on
// the Multilevel Switch level (0xFF: full), as a switch or a dimmer maps Basic
// onto its actuator.
struct class_profile {
    uint8_t cmd_class = 0;
    uint8_t version = 1;
    std::vector<uint8_t> values;
};

struct node_profile {
    uint8_t node_id = 0;
    node_kind kind = node_kind::listening;
    std::vector<class_profile> classes;
    // Sleeping nodes: the wake-up interval the node starts with. The gateway
    // announces what is left of the interval last set (at least 3 s) as the
    // expected delay of a held frame; the node wakes only when told to.
    uint32_t wake_up_interval_s = 300;
    // Sleeping nodes: back to sleep this long after waking without a Wake Up
    // No More Information; 0 = stay awake until it comes (or fall_asleep()).
    std::chrono::milliseconds awake_timeout{0};
    // Device classes for the gateway's node information.
    uint8_t generic = 0x10;
    uint8_t specific = 0x01;
    // Classes of each endpoint (Multi Channel nodes).
    std::vector<uint8_t> endpoint_classes{cc_switch_binary};
    // Endpoints whose classes differ: entry n lists endpoint n + 1's classes
    // (in place of `endpoint_classes`), and the classes that endpoint has only
    // under security, which it tells when asked through Security (0x98) in its
    // list. An endpoint answers the commands of its classes with state of its
    // own (the class's defaults), and ignores the rest.
    std::vector<std::vector<uint8_t>> endpoint_class_lists;
    std::vector<std::vector<uint8_t>> endpoint_secure_classes;
};

// How a node answers commands that call for a report (Gets).
enum class answer_mode : uint8_t {
    normal, // at once
    late,   // after the given delay
    never,  // not at all (the command is still acknowledged and recorded)
    held,   // kept until release_answers()
};

// A node's last firmware transfer.
struct firmware_view {
    std::vector<uint8_t> request;  // the Request Get
    uint16_t frag_sz = 0;          // agreed fragment size
    std::vector<uint8_t> image;    // fragments taken, in order
    std::vector<uint16_t> gets;    // first report number of each Meta Data Get sent
    unsigned fragments = 0;        // Meta Data Reports received
    unsigned crc_errors = 0;
    unsigned out_of_order = 0;
    bool done = false;
    uint8_t status = 0;            // of the status report sent
};

} // namespace sim
