// Thermostat Fan Mode (0x44), Fan State (0x45), Mode (0x40) and Operating
// State (0x42): one value each (the fan mode with its off flag), and the
// modes that the fan and the thermostat support.
#pragma once

#include "util/zwu_array.h"

#include <cstdint>
#include <ctime>

struct zwif_desc_t;

// Registration, each in its module's message order: 0, or 22 as soon as
// one append fails.
int zwp_avi_interfaces_thermostat_fan_mode_init(zwu_array_list_t list);
int zwp_avi_interfaces_thermostat_fan_state_init(zwu_array_list_t list);
int zwp_avi_interfaces_thermostat_mode_init(zwu_array_list_t list);
int zwp_avi_interfaces_thermostat_operating_state_init(zwu_array_list_t list);

// Report callbacks, in the library's form (also for tests). A time of 0 is
// a report without data: it ends a waiting get but stores nothing.
void zwp_avi_interfaces_thermostat_fan_mode_report_cb(zwif_desc_t *intf, uint8_t off, uint8_t mode, time_t ts);
void zwp_avi_interfaces_thermostat_fan_state_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts);
void zwp_avi_interfaces_thermostat_mode_report_cb(zwif_desc_t *intf, uint8_t mode, time_t ts);
void zwp_avi_interfaces_thermostat_operating_state_report_cb(zwif_desc_t *intf, uint8_t state, time_t ts);
