// Interface-level messages of thermostats: fan mode, fan state, mode,
// operating state and setpoints.
#pragma once

#include "util/zwu_array.h"

// Registration of each family, in table order; 22 at the first failure.
int zws_avi_interfaces_thermostat_fan_mode_init(zwu_array_list_t list);
int zws_avi_interfaces_thermostat_fan_state_init(zwu_array_list_t list);
int zws_avi_interfaces_thermostat_mode_init(zwu_array_list_t list);
int zws_avi_interfaces_thermostat_operating_state_init(zwu_array_list_t list);
int zws_avi_interfaces_thermostat_setpoint_init(zwu_array_list_t list);
