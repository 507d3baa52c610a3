// The callback queue of a network: every call from the library up into the
// application leaves through here (the thread that empties it is
// hcapi/net/zwnet_cb_thrd.h). The messages and the rule that keeps the
// network mutex out of every application call are in
// hcapi/core/zwnet_cb_msg.h.
#pragma once

#include "hcapi/core/zwnet_cb_msg.h"

#include <cstdint>

// Queues a copy of the message and wakes the callback thread. Never blocks
// on the callback thread; a message that cannot be queued (no memory, the
// network stopping) is dropped. Any thread, with or without the network
// mutex.
void zwnet_cb_post(zwnet_p net, const zwnet_cb_msg_t *msg);

// Operation notification (type 3); nothing without a notify callback.
void zwnet_notify(zwnet_p net, uint8_t op, uint16_t sts, const zwnet_op_info_t *info);
// Node status (type 4); only with a node callback and after zwnet_init
// succeeded.
void zwnet_node_sts_notify(zwnet_p net, uint8_t node_id, uint32_t sts);
// The application layer's node-status callback: status + 3 to the above.
void zwnet_node_sts_cb(appl_layer_ctx *ctx, uint8_t node_id, uint8_t status);
