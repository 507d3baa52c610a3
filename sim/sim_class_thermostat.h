// The thermostat classes of the simulated nodes: the functions of their
// rows in the class table (sim_node.cpp).
//
// Class states (class_profile::values, empty for the defaults):
//   Thermostat Mode (0x40):   {mode, supported modes (4 bytes: bit n of byte
//                             k is mode 8k + n)}; a Set of a mode the node
//                             lacks changes nothing; default {0x01, 0x0F, 0,
//                             0, 0}: heating, of off, heat, cool and auto
//   Thermostat Operating State (0x42): {state}; default {0x00} (idle)
//   Thermostat Setpoint (0x43): {supported mask (2 bytes, as the Supported
//                             Report carries it), numbering}, then a record
//                             {type, precision << 5 | scale << 3 | size,
//                             value (4 bytes, big-endian, the first `size`
//                             used)} per setpoint a Set stored. Numbering 0
//                             reads bit n as type n, 1 reads bits 3 and up as
//                             types 7 and up (bit n: type n + 4); 2 as 0, but
//                             a Get of a type the node lacks goes unanswered
//                             (else it is answered as type 0). A Set of a
//                             type the node has stores its record; one of
//                             another type changes nothing. A type without a
//                             record is 21.0 degrees Celsius; every range
//                             (version 3) is 5.0 to 30.0. default {0x02,
//                             0x00, 1}: heating only
//   Thermostat Fan Mode (0x44): {mode, off (0 or 1), supported modes (2
//                             bytes: bit n of byte k is mode 8k + n)}; the
//                             off flag is there from version 2 (before, the
//                             bit is reserved and ignored); a Set of a mode
//                             the fan lacks keeps the mode; default {0x00,
//                             0x00, 0x03, 0x00}: auto low, of auto low and low
//   Thermostat Fan State (0x45): {state}; default {0x00} (idle)
#pragma once

#include "sim/sim_class.h"

#include <optional>

namespace sim {

inline constexpr uint8_t cc_thermostat_mode = 0x40;
inline constexpr uint8_t cc_thermostat_operating_state = 0x42;
inline constexpr uint8_t cc_thermostat_fan_mode = 0x44;
inline constexpr uint8_t cc_thermostat_fan_state = 0x45;

// Lengths of the states above (the setpoint's: the least).
inline constexpr size_t thermostat_mode_state_len = 5;
inline constexpr size_t thermostat_setpoint_state_len = 3;
inline constexpr size_t thermostat_fan_mode_state_len = 4;

bytes thermostat_mode_defaults(const node_profile &p);
std::optional<bytes> thermostat_mode_handle(class_call &c);
bytes thermostat_mode_report(const node_state &n, const class_state &c);

bytes thermostat_state_defaults(const node_profile &p);
std::optional<bytes> thermostat_operating_state_handle(class_call &c);
bytes thermostat_operating_state_report(const node_state &n, const class_state &c);
std::optional<bytes> thermostat_fan_state_handle(class_call &c);
bytes thermostat_fan_state_report(const node_state &n, const class_state &c);

bytes thermostat_setpoint_defaults(const node_profile &p);
std::optional<bytes> thermostat_setpoint_handle(class_call &c);
bool thermostat_setpoint_fits(const bytes &values, uint8_t version);

bytes thermostat_fan_mode_defaults(const node_profile &p);
std::optional<bytes> thermostat_fan_mode_handle(class_call &c);
bytes thermostat_fan_mode_report(const node_state &n, const class_state &c);

} // namespace sim
