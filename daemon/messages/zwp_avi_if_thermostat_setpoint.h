// Thermostat Setpoint (0x43): the setpoint of each type as the device last
// reported it, the types it supports and the allowed range of each type.
#pragma once

#include "util/zwu_array.h"

#include <ctime>

struct zwif_desc_t;

// Registration in the module's message order (get, set, supported get,
// range get): 0, or 22 as soon as one append fails.
int zwp_avi_interfaces_thermostat_setpoint_init(zwu_array_list_t list);

// The setpoint callback in the scene hooks' form (also for tests): the
// record is the library's setpoint value (zwsetp_t). A time of 0 is a report
// without data: it stores nothing and ends only gets that asked for no type.
void zwp_avi_interfaces_thermostat_setpoint_report_cb(zwif_desc_t *intf, const void *record, time_t ts);
