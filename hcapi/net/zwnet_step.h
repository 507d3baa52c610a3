// The request step the network machines share: one request to the gateway
// or a node, then its answer, a time-out, or an Application Busy status.
// A first time-out sends the request again, after a short pause or at once,
// a second one ends the step; a busy answer is waited out a few times. Each machine
// describes its step as a row and keeps its own counters.
#pragma once

#include "hcapi/core/zwrec.h"

#include <cstdint>

// The pause before a request goes again after a time-out, and after a busy
// answer.
inline constexpr uint32_t ZWNET_STEP_TMOUT_PAUSE_MS = 100;
inline constexpr uint32_t ZWNET_STEP_BUSY_PAUSE_MS = 2000;

struct zwnet_step_t {
    // The request: 0 when it is on its way.
    int (*send)(zwnet_p net);
    // Logged when the request goes out again; null when nothing is.
    const char *retry_text;
    // Busy answers waited out; the next one ends the step (or, with
    // busy_over_waits, is left to the time-out already running).
    uint8_t busy_max;
    // The step cannot go on.
    void (*fail)(zwnet_p net);
    // The second time-out; null when it fails the step as well.
    void (*give_up)(zwnet_p net);
    // Wakes the step after `ms` to send the request again; null when a
    // first time-out sends it again at once.
    void (*pause)(zwnet_p net, uint32_t ms);
    // Waits for the answer to a request sent again; null when the request
    // arms its own time-out.
    void (*wait)(zwnet_p net);
    bool busy_over_waits;
};

// The answer did not come: the first time the request goes again (after a
// pause when the row has one), the second time the step gives up. `tmouts` counts the step's
// time-outs.
void zwnet_step_tmout(const zwnet_step_t &step, zwnet_p net, uint8_t &tmouts);
// The pause is over: the request goes again, or the step fails when it
// cannot be sent.
void zwnet_step_retry(const zwnet_step_t &step, zwnet_p net);
// The gateway answered busy: a pause before the request goes again, until
// `busies` (the step's busy answers so far) reaches the limit.
void zwnet_step_busy(const zwnet_step_t &step, zwnet_p net, uint8_t &busies);
