// The gateway's own interfaces on its node: Z/IP Gateway (0x5F: operating
// mode with the portal peer, configuration lock, and where the gateway sends
// the traffic nobody asked for) and Z/IP Portal (0x61: the gateway's IPv6
// configuration and the status of its last change).
#pragma once

#include "util/zwu_array.h"

#include <cstdint>

struct zwif_desc_t;
struct zwif_gw_peer_t;
struct zwif_gw_cfg_t;

// Registration in the modules' message order: gateway mode get, mode set,
// lock set, unsolicited destination get and set; portal configuration get,
// set and status. 0, or 22 as soon as one append fails.
int zwp_avi_interfaces_zip_gateway_init(zwu_array_list_t list);
int zwp_avi_interfaces_zip_portal_init(zwu_array_list_t list);

// The report callbacks in the library's form (also for tests). Reports
// carry no time: the daemon's clock stamps them.
void zwp_avi_interfaces_zip_gateway_mode_report_cb(zwif_desc_t *intf, int sts, uint8_t mode,
                                                   const zwif_gw_peer_t *peer);
void zwp_avi_interfaces_zip_gateway_unsolicited_report_cb(zwif_desc_t *intf, const uint8_t *addr, uint16_t port);
// Without a configuration the stored one is cleared; the wait still ends.
void zwp_avi_interfaces_zip_portal_configuration_report_cb(zwif_desc_t *intf, const zwif_gw_cfg_t *cfg);
void zwp_avi_interfaces_zip_portal_status_report_cb(zwif_desc_t *intf, uint8_t status);
