// The return routes of an association add. The add leaves a plan in the node
// (node->ret_route: up to four destinations, their count, the next index);
// once its SET was delivered the node queue starts the chain, and the gateway
// is asked to delete the node's return routes, then to assign one per
// destination, each request after the previous one completed.
#pragma once

#include "hcapi/core/zwrec.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t ZWIF_RR_DST_MAX = 4;
inline constexpr size_t ZWIF_RR_CNT_AT = 4;
inline constexpr size_t ZWIF_RR_IDX_AT = 5;

// Starts the chain for the node's plan; without the network mutex.
void zwif_grp_rr_start(zwnet_p net, uint8_t node_id);
