// The node interview's record (zwnet::ni): the walk over a node list, the
// outstanding query of the node under interview, its wake-up settings, the
// updates that wait for a quiet network, and the endpoint interview. Seen by
// the interview's sources only; everything under the network mutex.
#pragma once

#include "hcapi/core/zwrec.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

// One walk.
struct zwnet_ni_rec_t {
    void (*cmplt_cb)(zwnet_t *net, uint8_t first_node_id){nullptr};
    std::vector<uint8_t> node_id;  // the walk's own copy of the list
    uint32_t delay{0};
    uint8_t op{0};
    uint8_t new_node{0};
    uint8_t use_cache{0};
    uint8_t ret_route{0};
    uint8_t gw_dsk{0};
    uint8_t skip_sleeping{0};
    uint8_t idx{0};
    // Each node asks only what its record lacks, when it lacks anything (a
    // sleeping node's interview taken up again at a wake-up).
    uint8_t resume{0};
};

// The endpoint interview (zwnet_ep.cpp): the machine over a node's endpoints
// and the class walk of one.
struct zwnet_ep_rec_t {
    // Over the endpoints: 0 idle, 1 secure classes, 2 versions, 3 class walk.
    uint32_t state{0};
    void (*cmplt_cb)(zwnet_t *net, uint8_t status){nullptr};
    uint8_t node_id{0};
    uint8_t ep_id{0};
    uint32_t word{0};
    uint8_t tmout_cnt{0};
    // The class walk of one endpoint: 0 idle, else the state of its row.
    uint32_t w_state{0};
    void (*w_cmplt_cb)(zwnet_t *net, uint8_t status){nullptr};
    uint8_t w_node_id{0};
    uint8_t w_ep_id{0};
    uint32_t w_refresh{0};
    uint8_t row{0};
    uint8_t step{0};
    uint8_t idx{0};       // position in the step's parameter list
    uint8_t tmout{0};     // time-outs of the current question
    uint8_t lifeline{0};  // 0 none, 1 group 1 asked back, 2 done, 3 sets going one at a time
    uint8_t setp_alt{0};  // the device numbers setpoint types from bit 3 on 4 lower
    uint8_t csc{0};       // 1: the central scene configuration is being set
    // The controller's lifeline of a new node: the groups (group 1 first),
    // their count, the one being set and the number of its last try.
    std::array<uint8_t, 8> ll_grp{};
    uint8_t ll_cnt{0};
    uint16_t ll_pos{0};
    uint8_t ll_seq{0};
    std::vector<uint8_t> params;  // the step's parameter list: 3 bytes each (length, two bytes)
    std::vector<uint8_t> last;    // the last report the walk took
    // The device poll's completion for the endpoint under refresh.
    void (*dpoll_done)(zwnet_t *net, uint8_t node_id){nullptr};
    uint8_t dpoll_node{0};
    uint16_t tmr{0};
    uint32_t tmr_evt{0};
};

struct zwnet_ni_st {
    uint32_t state{0};
    uint32_t step{0};     // the outstanding query (shared with the endpoint interview)
    uint16_t cls{0};      // class whose version or instances are asked
    uint8_t ep{0};        // endpoint whose capability or members are asked
    uint8_t node{0};      // node under interview
    uint8_t tmout_cnt{0};
    uint8_t busy_cnt{0};     // Application Busy answers in this step
    uint8_t tx_busy_cnt{0};  // tries of a node information request while the sender is busy
    uint8_t answered{0};     // the node under interview answered something
    uint8_t resume_node{0};  // the node under interview is asked only what its record lacks
    uint16_t tmr{0};         // the interview's step timer
    uint32_t tmr_evt{0};     // what its expiry feeds
    zwnet_ni_rec_t rec;
    // Sleeping nodes that woke while another operation ran: their update
    // waits here (oldest first) and is retried on a timer.
    std::deque<uint8_t> wkup_pend;
    uint16_t wkup_tmr{0};
    zwnet_wkup_rec_t wkup;
    zwnet_ep_rec_t ep_rec;
};
