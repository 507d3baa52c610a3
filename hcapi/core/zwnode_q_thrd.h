// The two node queue threads (zwnode_q.h holds the queues they serve).
#pragma once

#include "hcapi/core/zwrec.h"

// The bodies of the two queue threads: each serves its queue until its run
// flag is cleared and returns; the network layer starts them and gives up
// their references when they return.
void zwnode_wait_q_thrd(zwnet_p net);
void zwnode_cmd_q_thrd(zwnet_p net);
