// The firmware update tracker's record (zwnet::fw): the one update it follows
// per network. Seen by the firmware update's sources only; under the network
// mutex.
#pragma once

#include "hcapi/core/zwrec.h"

#include <cstdint>

struct zwnet_fw_st {
    uint32_t state{0};  // 0 idle, 1 request sent, 2 transferring, 3 all fragments sent
    zwif_desc_t intf{};  // the tracked interface
    uint8_t prog{0};     // last progress notified, percent
    uint16_t tmr{0};     // step timer
};
