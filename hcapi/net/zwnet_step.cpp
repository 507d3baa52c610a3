// The shared request step of the network machines.
#include "hcapi/net/zwnet_step.h"

// The post-increment tests the old count: at 0 the request goes again, after the row's pause or at
// once. Every later time-out calls give_up, or fail when the row has none.
void zwnet_step_tmout(const zwnet_step_t &step, zwnet_p net, uint8_t &tmouts)
{
    if (tmouts++ == 0) {
        if (step.pause != nullptr)
            step.pause(net, ZWNET_STEP_TMOUT_PAUSE_MS);
        else
            zwnet_step_retry(step, net);
        return;
    }
    (step.give_up != nullptr ? step.give_up : step.fail)(net);
}

void zwnet_step_retry(const zwnet_step_t &step, zwnet_p net)
{
    if (step.send(net) != 0) {
        step.fail(net);
        return;
    }
    if (step.retry_text != nullptr)
        plt_msg_ts_show(&net->plt, "%s", step.retry_text);
    if (step.wait != nullptr)
        step.wait(net);
}

// busies grows only here. With busy_max 2, two busy answers pause and the third ends the step,
// unless busy_over_waits leaves it to the running time-out.
void zwnet_step_busy(const zwnet_step_t &step, zwnet_p net, uint8_t &busies)
{
    if (busies >= step.busy_max) {
        if (!step.busy_over_waits)
            step.fail(net);
        return;
    }
    ++busies;
    step.pause(net, ZWNET_STEP_BUSY_PAUSE_MS);
}
