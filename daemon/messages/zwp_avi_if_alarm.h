// Alarm, later Notification (0x71): the alarm reports a device sent, the
// Z-Wave alarm types it supports and the events of each type.
#pragma once

#include "util/zwu_array.h"

#include <cstddef>
#include <ctime>

struct zwif_desc_t;

// Registration in the module's message order (get, set, type supported
// get, event supported get): 0, or 22 as soon as one append fails.
int zwp_avi_interfaces_alarm_init(zwu_array_list_t list);

// Alarm reports kept per interface: a device that keeps reporting new
// events drops its oldest ones rather than grow the daemon's memory.
inline constexpr size_t zwp_avi_alarm_reports_max = 256;

// The alarm report callback in the scene hooks' form (also for tests): the
// record is the library's zwalrm_t followed by its parameter bytes. A time
// of 0 is a report without data: it stores nothing and ends no get.
void zwp_avi_interfaces_alarm_report_cb(zwif_desc_t *intf, const void *record, time_t ts);
