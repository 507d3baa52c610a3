// Interface-level messages of the gateway's own interfaces: Z/IP Gateway
// (operating mode and portal peer, lock, unsolicited destination) and Z/IP
// Portal (the gateway's IPv6 configuration and the status of its change).
#pragma once

#include "util/zwu_array.h"

// Registration of each family, in table order; 22 at the first failure.
int zws_avi_interfaces_zip_gateway_init(zwu_array_list_t list);
int zws_avi_interfaces_zip_portal_init(zwu_array_list_t list);
