// Reading the daemon's report records against the parameter blocks of
// events and actions.
//
// A report record starts with the report's time (a Binary Sensor's with the
// times of its idle and active reports); the value bytes follow:
//   0x20, 0x25, 0x26  value                          (Basic Set: kind 1)
//   0x30              state, sensor type at 16, 17    (24 bytes, no time)
//   0x31              type, precision, scale, size, value (MSB first)
//   0x43              type, precision, scale, size, value (MSB first)
//   0x5B              key number, key attribute
//   0x62              mode, ...
//   0x71              alarm type, level, ..., notification type at +5, event at +6
// Blocks are those the daemon's scene messages build (per class and `cmd`).
#pragma once

#include "scene/zwscn_store.h"

#include <cstddef>
#include <cstdint>

namespace zwscn {

// Where a Binary Sensor record holds its state and its sensor type.
constexpr size_t binary_state_at = 16;
constexpr size_t binary_type_at = 17;

// The time of a report (0: it holds no data, or it is too short to read).
uint64_t report_time(uint16_t cls, const uint8_t *record, size_t length);

// What of its interface a report reads: a Binary Sensor's sensor type, a
// Multilevel Sensor's or a setpoint's type and scale; 0 for the one value
// of every other class, and of a record too short to hold its value.
uint16_t report_reading(uint16_t cls, const uint8_t *record, size_t length);

// Whether each report of the class is something that happened (a key press,
// a notification) rather than a state: such a class has no state a device
// is in, and nothing of it to ask the host library's cache.
bool class_momentary(uint16_t cls);
// Whether each report is something that happened (of such a class, or a
// Basic Set sent to us) rather than the state a device is in: an event then
// runs its scene on every new report that matches, not only when its
// condition becomes true.
bool report_momentary(uint16_t cls, int kind);

// Whether an event keeps a state per reported sensor type: an any-type
// Binary Sensor event, since one sensor reports its door and its tamper
// switch alike.
bool event_per_type(const entry &event);

enum class match { yes, no, unrelated };

// Whether the report meets the event's condition; `unrelated` when the
// report cannot tell (another class layout, another setpoint type, a block
// the event cannot be read with).
match event_match(const entry &event, uint16_t cls, int kind, const uint8_t *record, size_t length);

// Whether the reported value is the one the action sets; `unrelated` when
// the report says nothing about it.
match action_match(const entry &action, uint16_t cls, int kind, const uint8_t *record, size_t length);

} // namespace zwscn
