// Learn mode (operation 6), the provisioning list and the inclusions that
// the gateway runs on behalf of this controller: what the network's other
// modules call of them. The public calls are in hcapi/include/zwnet.h.
#pragma once

#include "hcapi/core/zwrec.h"
#include "hcapi/zip/zip_nm.h"

#include <cstdint>

// How long learn mode waits for the gateway's final status.
inline constexpr uint32_t ZWNET_LEARN_WATCHDOG_MS = 240000;
// How long joining waits for the gateway's own DSK.
inline constexpr uint32_t ZWNET_LEARN_DSK_WAIT_MS = 5300;

// The gateway's inclusion reports, asked for by our add or replace or not
// (installed into the Z/IP layer by the network's initialisation, and the
// completion of the add and replace requests; without the network mutex).
// With a gateway that includes on behalf, a report while no add or replace
// runs becomes operation 2, or waits for the running operation; the rest
// go to the inclusion machine.
void zwnet_incl_evt_cb(appl_layer_ctx *ctx, const appl_incl_evt_t *evt);

// The gateway's unasked provisioning-list status (installed into the Z/IP
// layer by the network's initialisation).
void zwnet_unsolic_wl_sts_cb(appl_layer_ctx *ctx, const appl_wl_dsk_t *dsk, uint8_t status);

// Make the records of learn mode and of the provisioning list's requests
// (zwnet_init): false without memory.
bool zwnet_lrn_st_make(zwnet_p net);
bool zwnet_wl_st_make(zwnet_p net);

// Puts the learn machine back to idle and stops its watchdog (network
// mutex held); part of every operation's clear.
void zwnet_learn_clr(zwnet_p net);
