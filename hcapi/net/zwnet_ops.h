// The services every network machine uses: the one-operation rule taken
// and set in one step, its roll-back, the clearing of an operation's data,
// the abort, and the step-timer slot that the machines share. They call no
// machine by name: they walk the network's table of machines, which
// zwnet_init puts in the record. The public operation calls are in
// hcapi/include/zwnet.h.
#pragma once

#include "hcapi/core/zwrec.h"

#include <cstdint>

// A network machine as the operations code sees it: the operation it runs
// (0 for one that only runs inside another's), its name, its return to idle
// as part of every operation's clear, and what an abort of its operation
// does beyond that clear. Both run with the network mutex held; either may
// be null.
struct zwnet_mach_t {
    uint8_t op;
    const char *name;
    void (*clear)(zwnet_p net);
    void (*stop)(zwnet_p net);
    // The machine's own event numbers for the steps that the initialisation
    // machine runs for everyone (-1: it does not hear that step), delivered
    // through its sink with the network mutex held: the node-to-address
    // lookup of its operation ended (data: the uint8_t status), an
    // interview ended, a node list arrived. Delivered in table order.
    int (*sink)(zwnet_p net, int evt, const void *data);
    int8_t evt_addr_done;
    int8_t evt_intv_done;
    int8_t evt_node_list;
};

// The one-operation rule: under the network mutex, with no operation
// running (or only a low-priority one, which is cancelled) `op` becomes the
// current operation at once, before anything is sent, so that no second
// caller can slip in between: 0. Otherwise -17 and nothing changes. A
// network save in flight is waited out first (zwnet_save_wait), with the
// network mutex released: what the caller found under it before may be
// gone after.
int zwnet_op_begin(zwnet_p net, uint8_t op);
// A start whose first step failed gives its operation back: the current
// operation becomes 0 if it is still `op`.
void zwnet_op_undo(zwnet_p net, uint8_t op);
// Operation data clear (network mutex held): stops the step timer and puts
// the node-to-address step and every machine of the table back to idle.
void zwnet_op_clr(zwnet_p net);
// Operation data clear and operation 0, under the network mutex.
void zwnet_op_reset(zwnet_p net);

// The shared step timer (network mutex held). Arming stops the slot's
// timer first, so an expiry of an earlier arming finds itself stale.
void zwnet_sm_tmr_start(zwnet_p net, uint32_t ms, plt_tmr_fn cb);
void zwnet_sm_tmr_stop(zwnet_p net);
// First words of every step-timer callback, with the network mutex taken:
// true when this expiry is the slot's current arming (the slot is then
// cleared), false when it was stopped or re-armed since and must do nothing.
bool zwnet_sm_tmr_expired(zwnet_p net);
// The step-timer callback that hands a machine `evt` (no data) when its
// arming is still the current one.
template <auto sm, int evt>
void zwnet_sm_tmr_evt(void *data)
{
    auto *net = static_cast<zwnet_p>(data);
    zwnet_lock lk(net);
    if (zwnet_sm_tmr_expired(net))
        sm(net, evt, nullptr);
}

// The machines of the network update, reset and network-change operations
// hear the events of the machines built here (a node list that arrived, an
// address resolution or interview that ended). The network-change sink
// takes its events and starts nothing (-1) until its machine exists.
// The sinks of update and reset are defined with their machines.
int zwnet_updt_sm_sink(zwnet_p net, int evt, const void *data);
int zwnet_rst_sm_sink(zwnet_p net, int evt, const void *data);
int zwnet_nw_change_sm_sink(zwnet_p net, int evt, const void *data);

// Logs what the gateway told of a node that joined: its id, listening and
// device types, then its command classes ten to a line.
void zwnet_new_node_show(plt_tmr_ctx *plt, const appl_node_info_t &info);
