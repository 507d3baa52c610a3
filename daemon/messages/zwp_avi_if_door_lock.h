// Door Lock (0x62): the lock's operation (mode, handles, door, time left of
// a timed lock) and its configuration, two reports each waited for on its
// own.
#pragma once

#include "util/zwu_array.h"

#include <ctime>

struct zwif_desc_t;
struct zwdlck_cfg_t;

// Registration in the module's message order: 0, or 22 as soon as one
// append fails.
int zwp_avi_interfaces_door_lock_init(zwu_array_list_t list);

// Report callbacks (also for tests): the operation report in the scene
// hook's form (a zwdlck_op_t), the configuration report in the library's.
// A time of 0 is a report without data: it ends a waiting get of its own
// kind and stores nothing.
void zwp_avi_interfaces_door_lock_operation_report_cb(zwif_desc_t *intf, const void *record, time_t ts);
void zwp_avi_interfaces_door_lock_configuration_report_cb(zwif_desc_t *intf, zwdlck_cfg_t *cfg, time_t ts);
