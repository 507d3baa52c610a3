// Central Scene (0x5B): the last scene notification a device pushed (a key
// pressed, held or released on a remote), kept by the daemon, and the
// scenes with the key attributes each supports.
#pragma once

#include "util/zwu_array.h"

#include <cstdint>
#include <ctime>

struct zwif_desc_t;

// Registration in the module's message order (get, supported get): 0, or 22
// as soon as one append fails.
int zwp_avi_interfaces_central_scene_init(zwu_array_list_t list);

// Report callbacks (also for tests). The notification comes in the scene
// hook's form (a zwcsc_notif_t); a time of 0 stores nothing. The supported
// report in the library's form: one block of `row_sz` bytes per scene (one
// for all when `identical`), each a key-attribute count and the attributes.
void zwp_avi_interfaces_central_scene_report_cb(zwif_desc_t *intf, const void *record, time_t ts);
void zwp_avi_interfaces_central_scene_supported_cb(zwif_desc_t *intf, uint8_t scenes, uint8_t identical,
                                                   uint8_t row_sz, uint8_t *rows, uint8_t slow_rfsh, int valid);
