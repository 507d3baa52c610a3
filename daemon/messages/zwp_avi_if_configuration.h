// Configuration (0x70): a device's parameters, read and written by number,
// with the last report of every parameter number kept.
#pragma once

#include "util/zwu_array.h"

struct zwif_desc_t;
struct zwif_config_t;

// Registration in the module's message order (get, set): 0, or 22 as soon
// as one append fails.
int zwp_avi_interfaces_configuration_init(zwu_array_list_t list);

// The report callback in the library's form (also for tests).
void zwp_avi_interfaces_configuration_report_cb(zwif_desc_t *intf, const zwif_config_t *param);
