// Wake Up (0x84): how often a sleeping device wakes and whom it tells, what
// intervals it takes, and when it last woke.
#pragma once

#include "util/zwu_array.h"

struct zwif_desc_t;
struct zwif_wakeup_t;

// Registration in the module's message order (get, set): 0, or 22 as soon
// as one append fails.
int zwp_avi_interfaces_wake_up_init(zwu_array_list_t list);

// The report callback in the library's form (also for tests). The report
// carries no time: the daemon's clock stamps it. Called without a report,
// it records a wake-up notification of the interface's node.
void zwp_avi_interfaces_wake_up_report_cb(zwif_desc_t *intf, const zwif_wakeup_t *wkup);
