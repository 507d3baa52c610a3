// Interface-level messages of firmware updates: a device's firmware
// information, and an update from a file of the daemon's firmware folder
// with the state of the updates asked for.
#pragma once

#include "util/zwu_array.h"

// Registration in table order; 22 at the first failure.
int zws_avi_interfaces_firmware_update_init(zwu_array_list_t list);
