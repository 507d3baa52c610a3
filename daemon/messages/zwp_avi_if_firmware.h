// Firmware Update Meta Data (0x7A): a device's firmware meta data and where
// the daemon keeps firmware files, and the updates asked for on an
// interface with their progress up to the device's restart.
#pragma once

#include "util/zwu_array.h"

#include <cstdint>

struct zwif_desc_t;
struct zwif_fw_info_t;
struct zwnode_desc_t;

// Registration in the module's message order (info get, update request
// get): 0, or 22 as soon as one append fails.
int zwp_avi_interfaces_firmware_update_init(zwu_array_list_t list);

// The callbacks in the library's form (also for tests). Reports carry no
// time: the daemon's clock stamps them.
void zwp_avi_interfaces_firmware_info_cb(zwif_desc_t *intf, const zwif_fw_info_t *info);
void zwp_avi_interfaces_firmware_request_status_cb(zwif_desc_t *intf, uint8_t status);
void zwp_avi_interfaces_firmware_completion_status_cb(zwif_desc_t *intf, uint8_t status, uint16_t wait_time,
                                                      uint8_t wait_time_valid);
void zwp_avi_interfaces_firmware_restart_status_cb(const zwnode_desc_t *node, int status);

// A test's way into an update request's window: called, without any lock of
// the daemon, once the request has changed the update list and before the
// library answers it, so that a report can be made to fall there. None by
// default; setting null removes it.
using zwp_avi_interfaces_firmware_seam_fn = void (*)(const zwif_desc_t *intf, void *user);
void zwp_avi_interfaces_firmware_answer_seam_set(zwp_avi_interfaces_firmware_seam_fn fn, void *user);
