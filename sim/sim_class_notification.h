// Notification, once Alarm (0x71), of the simulated nodes: the types and
// events a node supports, and the notifications it holds, which a Get reads
// back and a Set switches on or off per type. Its row joins the class table
// in sim_node.cpp.
//
// State (class_profile::values): {types (bit n: type n), events (bit n:
// event n of every type)}, then one record {alarm type, alarm level,
// notification type, status (0xFF on, 0x00 off), event} per notification
// the node holds, the newest last; default {0x40, 0x0C} (access control:
// manual lock and unlock), holding none.
//   Get (alarm type, notification type, event): the newest record of that
//     alarm type when one is named and the notification type is 0 or 0xFF
//     (any); the newest of all for 0, 0xFF; else the newest of that
//     notification type (and event, when one is named). Without such a
//     record a supported type answers "no pending notification" (event 0)
//     with its status; anything else goes unanswered, as a device that has
//     nothing to tell does.
//   Set (type, status): the status of every record of a supported type,
//     kept as a record of its own (event 0) when it has none.
//   The class's Report (a pushed one) is the newest record.
#pragma once

#include "sim/sim_class.h"

#include <cstdint>
#include <optional>

namespace sim {

inline constexpr size_t notification_head = 2;   // types, events
inline constexpr size_t notification_record = 5; // alarm type, level, type, status, event
bytes notification_defaults(const node_profile &);
bool notification_fits(const bytes &v, uint8_t version);
std::optional<bytes> notification_handle(class_call &c);
bytes notification_report(const node_state &, const class_state &c);

} // namespace sim
