// The request step the network machines share: what a time-out, a retry
// and a busy answer do with a step's row, seen through the calls the row
// makes and the lines it logs.
#include "hcapi/net/zwnet_step.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// What the row's calls did, in order: "send", "fail", "give_up",
// "pause <ms>", "wait".
std::vector<std::string> g_calls;
// Every line the print hook receives, time prefix included; the tests compare them through
// untimed.
std::vector<std::string> g_log;
// What send_req returns: 0 counts as sent, and the cases show that both -1 and 5 count as not
// sent.
int g_send_rc = 0;

// Each row end below only records its name in g_calls, so a test sees which ends the step reached
// and in what order.
int send_req(zwnet_p)
{
    g_calls.emplace_back("send");
    return g_send_rc;
}
void fail(zwnet_p) { g_calls.emplace_back("fail"); }
void give_up(zwnet_p) { g_calls.emplace_back("give_up"); }
// The milliseconds go into the record, which tells the time-out pause (100) from the busy pause
// (2000).
void pause(zwnet_p, uint32_t ms) { g_calls.emplace_back("pause " + std::to_string(ms)); }
void wait(zwnet_p) { g_calls.emplace_back("wait"); }
void capture(const char *line) { g_log.emplace_back(line); }

// The base row each test copies and changes: with give_up null a second time-out ends through
// fail, and busy_max 2 allows two busy pauses.
constexpr zwnet_step_t row = {
    .send = send_req,
    .retry_text = "Retrying the test request ...",
    .busy_max = 2,
    .fail = fail,
    .give_up = nullptr,
    .pause = pause,
    .wait = wait,
    .busy_over_waits = false,
};

class NetStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_log.clear();
        g_send_rc = 0;
        // A fresh network per test; pointing its print hook at capture is what puts the step's log
        // lines into g_log.
        net_ = std::make_unique<zwnet>();
        net_->plt.print = capture;
    }
    std::unique_ptr<zwnet> net_;
};

using calls = std::vector<std::string>;

// The log line without its "HH:MM:SS -- " time prefix.
std::string untimed(const std::string &line)
{
    // Everything after the first " -- "; a line without it comes back whole.
    const auto at = line.find(" -- ");
    return at == std::string::npos ? line : line.substr(at + 4);
}

// With tmouts 0 the call pauses 100 ms and leaves 1; called again with 1 it fails the row and
// leaves 2, logging nothing either time.
TEST_F(NetStep, FirstTimeoutPausesTheSecondFailsAndTheCountGoesOn)
{
    uint8_t tmouts = 0;
    zwnet_step_tmout(row, net_.get(), tmouts);
    EXPECT_EQ(calls({"pause 100"}), g_calls);
    EXPECT_EQ(1, tmouts);
    zwnet_step_tmout(row, net_.get(), tmouts);
    EXPECT_EQ(calls({"pause 100", "fail"}), g_calls);
    EXPECT_EQ(2, tmouts);
    EXPECT_TRUE(g_log.empty());
}

// Starting from 1, only the row's own give_up runs, not fail, and the count still goes to 2.
TEST_F(NetStep, SecondTimeoutGivesUpThroughItsOwnEndWhenTheRowHasOne)
{
    zwnet_step_t own = row;
    own.give_up = give_up;
    uint8_t tmouts = 1;
    zwnet_step_tmout(own, net_.get(), tmouts);
    EXPECT_EQ(calls({"give_up"}), g_calls);
    EXPECT_EQ(2, tmouts);
}

// Without pause and wait the first time-out sends at once; the row's text is logged only when it
// is set and the send succeeds, and a failed send is followed by fail.
TEST_F(NetStep, RowWithoutPauseAsksAgainAtOnceOnTheFirstTimeout)
{
    struct again_case {
        const char *name;
        uint8_t tmouts;
        int send_rc;
        const char *retry_text;
        calls want;
        bool logged;
    };
    const again_case cases[] = {
        {"first, sent, nothing logged", 0, 0, nullptr, {"send"}, false},
        {"first, sent, the row's text", 0, 0, "Retrying the test request ...", {"send"}, true},
        {"first, not sent", 0, -1, nullptr, {"send", "fail"}, false},
        {"second", 1, 0, nullptr, {"give_up"}, false},
    };
    for (const again_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        g_log.clear();
        g_send_rc = c.send_rc;
        zwnet_step_t again = row;
        again.retry_text = c.retry_text;
        again.give_up = give_up;
        again.pause = nullptr;
        again.wait = nullptr;
        uint8_t tmouts = c.tmouts;
        zwnet_step_tmout(again, net_.get(), tmouts);
        EXPECT_EQ(c.want, g_calls);
        // Every path adds one to the count, whichever end it took.
        EXPECT_EQ(c.tmouts + 1, tmouts);
        if (c.logged) {
            ASSERT_EQ(1u, g_log.size());
            EXPECT_EQ("Retrying the test request ...\n", untimed(g_log[0]));
        } else {
            EXPECT_TRUE(g_log.empty());
        }
    }
}

// A retry sends, then logs the row's text and calls wait when the row has one; any non-zero send
// result calls fail and logs nothing.
TEST_F(NetStep, RetrySendsLogsTheRowsTextAndWaits)
{
    struct retry_case {
        const char *name;
        int send_rc;
        bool has_wait;
        calls want;
        bool logged;
    };
    const retry_case cases[] = {
        {"sent, row waits", 0, true, {"send", "wait"}, true},
        {"sent, the request arms its own time-out", 0, false, {"send"}, true},
        {"not sent", -1, true, {"send", "fail"}, false},
        {"not sent, other error", 5, false, {"send", "fail"}, false},
    };
    for (const retry_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        g_log.clear();
        g_send_rc = c.send_rc;
        zwnet_step_t r = row;
        if (!c.has_wait)
            r.wait = nullptr;
        zwnet_step_retry(r, net_.get());
        EXPECT_EQ(c.want, g_calls);
        if (c.logged) {
            ASSERT_EQ(1u, g_log.size());
            EXPECT_EQ("Retrying the test request ...\n", untimed(g_log[0]));
        } else {
            EXPECT_TRUE(g_log.empty());
        }
    }
}

// Two busy answers pause 2000 ms each and take busies up to busy_max; the third fails the row and
// the count stays at 2.
TEST_F(NetStep, BusyAnswersPauseUpToTheLimitThenFail)
{
    uint8_t busies = 0;
    zwnet_step_busy(row, net_.get(), busies);
    zwnet_step_busy(row, net_.get(), busies);
    EXPECT_EQ(calls({"pause 2000", "pause 2000"}), g_calls);
    EXPECT_EQ(2, busies);
    zwnet_step_busy(row, net_.get(), busies);
    EXPECT_EQ(calls({"pause 2000", "pause 2000", "fail"}), g_calls);
    EXPECT_EQ(2, busies);
    EXPECT_TRUE(g_log.empty());
}

// With busy_over_waits set, a busy answer at the limit calls nothing and leaves the count as it
// was.
TEST_F(NetStep, BusyPastTheLimitIsLeftToTheTimeoutWhenTheRowSaysSo)
{
    zwnet_step_t waits = row;
    waits.busy_over_waits = true;
    uint8_t busies = 2;
    zwnet_step_busy(waits, net_.get(), busies);
    zwnet_step_busy(waits, net_.get(), busies);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(2, busies);
}

// With busy_max 0 the first busy answer fails at once and the count never moves from 0.
TEST_F(NetStep, NoBusyWaitsAtAllFailsTheFirstBusyAnswer)
{
    zwnet_step_t none = row;
    none.busy_max = 0;
    uint8_t busies = 0;
    zwnet_step_busy(none, net_.get(), busies);
    EXPECT_EQ(calls({"fail"}), g_calls);
    EXPECT_EQ(0, busies);
}

}  // namespace
