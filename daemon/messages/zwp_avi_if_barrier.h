// Barrier Operator (0x66): a motorised gate or garage door, the state of
// its signalling subsystems (audible, visual...) and which of them it has.
#pragma once

#include "util/zwu_array.h"

#include <cstdint>
#include <ctime>

struct zwif_desc_t;

// Registration in the module's message order (get, set, subsystem config
// get, subsystem config set, subsystem supported get): 0, or 22 as soon as
// one append fails.
int zwp_avi_interfaces_barrier_operator_init(zwu_array_list_t list);

// Report callbacks in the scene hooks' forms (also for tests). A time of 0
// is a report without data: it stores nothing; it ends a waiting barrier
// get, but no subsystem get (which waits for its own type's data).
void zwp_avi_interfaces_barrier_operator_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts);
void zwp_avi_interfaces_barrier_operator_subsystem_report_cb(zwif_desc_t *intf, uint8_t type, uint8_t state,
                                                             time_t ts);
