// What the controller leaves behind when it leaves a network (learn mode, an
// identity that changed, a factory reset). The machines that end a network
// call it; it reaches only the node records, the facilities and the Z/IP
// application layer below them.
#pragma once

#include "hcapi/core/zwrec.h"

// Clears what the old network left once the controller left it (network
// mutex held): every node but the controller and its address, the
// facilities' pending work, the application layer's sequence slots, the
// LifeLine member, the node-information file; the controller's keys are all
// valid again.
void zwnet_nw_leave_cleanup(zwnet_p net);
