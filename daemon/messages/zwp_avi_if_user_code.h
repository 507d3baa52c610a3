// User Code (0x63): the access codes a device keeps per user slot, and how
// many slots it has.
#pragma once

#include "util/zwu_array.h"

#include <cstdint>

struct zwif_desc_t;
struct zwusrcod_t;

// Registration in the module's message order (get, set, users number get):
// 0, or 22 as soon as one append fails.
int zwp_avi_interfaces_user_code_init(zwu_array_list_t list);

// Report callbacks in the library's form (also for tests). The library's
// reports carry no time: the daemon's clock stamps them.
void zwp_avi_interfaces_user_code_report_cb(zwif_desc_t *intf, zwusrcod_t *code);
void zwp_avi_interfaces_user_code_users_number_cb(zwif_desc_t *intf, uint8_t count, int valid);
