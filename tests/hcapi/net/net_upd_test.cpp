// Network update and reset against the simulated gateway over real loopback
// UDP: the update's passes with their progress, neighbour updates retried
// for a failing node and then given up, the final interview; the reset's
// notification to the lifeline node, Default Set, and the rebuilt network.
#include "hc_test_support.h"

namespace {

using namespace hc_test;

class Upd : public HcNet {
protected:
    void SetUp() override
    {
        {
            std::lock_guard lk(g_log_mtx);
            g_log.clear();
        }
        gw_nodes = sim::sample_network();
    }
    void start_net()
    {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(no_operation());
    }
    std::vector<uint8_t> other_nodes()
    {
        std::vector<uint8_t> ids;
        zwnet_lock lk(net_);
        for (zwnode_p n = net_->ctl.next; n != nullptr; n = n->next)
            ids.push_back(n->nodeid);
        return ids;
    }
    // The node in the controller's LifeLine group, which a reset tells
    // first (0: none).
    void lifeline_set(uint8_t member)
    {
        zwnet_lock lk(net_);
        net_->grps.front().member = member;
    }
    // Closes the application layer's send gate, as while the gateway's
    // answer to an earlier request is awaited: every send finds it busy.
    void send_gate_close()
    {
        plt_lock lk(net_->appl->mtx);
        net_->appl->sts_wait = 1;
    }
    size_t nbr_reqs(uint8_t node_id, size_t from = 0) const
    {
        const auto q = nm_reqs(0x34, 0x0B);
        return static_cast<size_t>(std::count_if(q.begin() + static_cast<long>(std::min(from, q.size())), q.end(),
                                                 [&](const sim::nm_request &r) { return r.command[3] == node_id; }));
    }
};

TEST_F(Upd, UpdateWalksItsPassesWithProgressAndEndsWithSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    const std::vector<uint8_t> nodes = other_nodes();
    ASSERT_FALSE(nodes.empty());
    const size_t nl = nm_reqs(0x52, 0x01).size();
    ASSERT_EQ(0, zwnet_update(net_));
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_UPDATE); }, 120s));
    EXPECT_EQ((std::vector<int>{1, 2, 3, ZWNET_OP_STS_DONE}), op_sts(ZWNET_OP_UPDATE));
    EXPECT_EQ(1u, nm_reqs(0x4D, 0x03).size()) << "the gateway was asked for a network update";
    EXPECT_LT(nl, nm_reqs(0x52, 0x01).size()) << "and for its node list again";
    for (uint8_t id : nodes)
        EXPECT_EQ(1u, nbr_reqs(id)) << "neighbour update of node " << int(id);
    EXPECT_TRUE(nm->violations().empty());
    zwnet_lock lk(net_);
    EXPECT_EQ(ZWNET_OP_NONE == net_->curr_op || ZWNET_OP_SAVE_NW == net_->curr_op, true);
}

TEST_F(Upd, ANodeFailingItsNeighbourUpdateIsAskedFourTimesThenTheInterviewStarts)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    nm->update_config([](sim::nm_config &c) { c.nbr_failing = {4}; });
    ASSERT_EQ(0, zwnet_update(net_));
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_UPDATE); }, 120s));
    EXPECT_EQ((std::vector<int>{1, 2, 3, ZWNET_OP_STS_DONE}), op_sts(ZWNET_OP_UPDATE));
    EXPECT_EQ(4u, nbr_reqs(4));
    EXPECT_EQ(1u, nbr_reqs(2));
    for (const char *line : {"neighbor update retry: 1", "neighbor update retry: 2", "neighbor update retry: 3"})
        EXPECT_EQ(1u, log_count(line)) << line;
    EXPECT_EQ(0u, log_count("neighbor update retry: 4"));
    EXPECT_EQ(4u, log_count("zwnet_updt_sm: neighbor update failed on node:4"));
}

TEST_F(Upd, ResetTellsTheLifelineNodeThenRebuildsTheNetwork)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    {
        zwnet_lock lk(net_);
        ASSERT_FALSE(net_->grps.empty());
        net_->grps.front().member = 2;
    }
    const uint64_t from = gw->received().size();
    ASSERT_EQ(0, zwnet_reset(net_));
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_RESET); }, 60s));
    EXPECT_EQ((std::vector<int>{ZWNET_OP_STS_DONE}), op_sts(ZWNET_OP_RESET));
    const auto drl = wait_cmd(2, {0x5A, 0x01}, 1s, from);
    ASSERT_TRUE(drl.has_value()) << "Device Reset Locally to the lifeline node";
    const auto dflt = nm_reqs(0x4D, 0x06);
    ASSERT_EQ(1u, dflt.size());
    EXPECT_LE(drl->time, dflt[0].time);
    // The node list that follows rebuilds the database from the gateway's.
    EXPECT_FALSE(other_nodes().empty());
    EXPECT_EQ(1u, log_count("Restored factory default: node id:0, status:6(OK)"));
}

TEST_F(Upd, ResetWithAnEmptyLifelineAndAFailedDefaultSet)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    nm->update_config([](sim::nm_config &c) { c.default_set_status = 0x07; });
    {
        zwnet_lock lk(net_);
        ASSERT_FALSE(net_->grps.empty());
        net_->grps.front().member = 0;
    }
    const uint64_t from = gw->received().size();
    const auto t0 = steady::now();
    ASSERT_EQ(0, zwnet_reset(net_));
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_RESET); }, 60s));
    EXPECT_EQ((std::vector<int>{ZWNET_OP_STS_FAILED}), op_sts(ZWNET_OP_RESET));
    const auto dflt = nm_reqs(0x4D, 0x06);
    ASSERT_EQ(1u, dflt.size());
    EXPECT_GE(dflt[0].time - t0, early(100)) << "after its short pause";
    EXPECT_FALSE(gw->wait_for(
        [](const sim::recorded_frame &r) {
            return r.frame.kind == sim::frame_kind::packet && r.frame.packet.command.size() >= 2 &&
                   r.frame.packet.command[0] == 0x5A;
        },
        0ms, from))
        << "nobody to tell";
    EXPECT_EQ(1u, log_count("Restored factory default: node id:0, status:7(Failed)"));
    EXPECT_EQ(1u, log_count("zwnet_rst_sm: reset Z/IP router controller failed"));
    zwnet_lock lk(net_);
    EXPECT_EQ(ZWNET_OP_NONE, net_->curr_op);
}

// A factory reset leaves nothing of the old network: the LifeLine node is no
// member of ours any more, so the next reset goes straight to Default Set.
TEST_F(Upd, TwoResetsInARowBothCompleteAndEachClearsTheLifeline)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    nm->update_config([](sim::nm_config &c) { c.reset_home_id = 0xD00D0099; });
    lifeline_set(2);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, start_when_free([&] { return zwnet_reset(net_); }));
        ASSERT_TRUE(eventually([&] { return op_sts(ZWNET_OP_RESET).size() == static_cast<size_t>(round); }, 60s));
        EXPECT_EQ(ZWNET_OP_STS_DONE, op_sts(ZWNET_OP_RESET).back());
        EXPECT_EQ(static_cast<size_t>(round), nm_reqs(0x4D, 0x06).size());
        zwnet_lock lk(net_);
        EXPECT_EQ(0, net_->grps.front().member);
        EXPECT_EQ(0xD00D0099u, net_->homeid);
        EXPECT_EQ(nullptr, net_->ctl.next) << "the gateway is alone in its new network";
    }
    const auto to_2 = cmds_to(2);
    EXPECT_EQ(1, std::count_if(to_2.begin(), to_2.end(),
                               [](const sim::recorded_frame &r) {
                                   return r.frame.packet.command == std::vector<uint8_t>{0x5A, 0x01};
                               }))
        << "only the first reset tells the old LifeLine node";
    EXPECT_EQ(0u, log_count("send device reset locally with error"));
}

// A Default Set that finds the gateway busy goes out twice more, 5600 ms
// apart, before the reset gives up. The gate stays closed as while the
// gateway's answer to an earlier request is awaited.
TEST_F(Upd, ABusyDefaultSetIsRetriedTwice)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    lifeline_set(0);
    ASSERT_TRUE(no_operation());
    send_gate_close();
    const auto t0 = steady::now();
    ASSERT_EQ(0, zwnet_reset(net_));
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_RESET); }, 60s));
    appl_nm_sts_wait_clr(net_->appl.get());
    EXPECT_EQ((std::vector<int>{ZWNET_OP_STS_FAILED}), op_sts(ZWNET_OP_RESET));
    for (const app_event &e : rec.of(0)) {
        if (e.a == ZWNET_OP_RESET) {
            EXPECT_GE(e.time - t0, 2 * early(5600)) << "two pauses before the retries";
        }
    }
    EXPECT_EQ(3u, log_count("send default set with error:-115"));
    EXPECT_EQ(0u, nm_reqs(0x4D, 0x06).size()) << "nothing passed the gate";
    zwnet_lock lk(net_);
    EXPECT_EQ(ZWNET_OP_NONE, net_->curr_op);
}

// A Device Reset Locally that found the gateway busy goes out again after
// 5600 ms; a resend that fails for another reason (here the LifeLine node's
// address is gone) ends the reset with its failure, as the first send's
// error would, and the next reset runs.
TEST_F(Upd, AResetLocallyResendThatFailsOtherwiseEndsTheReset)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    lifeline_set(2);
    ASSERT_TRUE(no_operation());
    send_gate_close();
    ASSERT_EQ(0, zwnet_reset(net_));
    {
        // The resend takes the network mutex: under it, it has not run yet.
        zwnet_lock lk(net_);
        ASSERT_EQ(1u, log_count("send device reset locally with error:-115"));
        ASSERT_EQ(1, appl_node_ip_rm(net_->appl.get(), 2));
    }
    appl_nm_sts_wait_clr(net_->appl.get());
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_RESET); }, 60s));
    EXPECT_EQ((std::vector<int>{ZWNET_OP_STS_FAILED}), op_sts(ZWNET_OP_RESET));
    EXPECT_EQ(1u, log_count("send device reset locally with error:-118"));
    EXPECT_EQ(0u, nm_reqs(0x4D, 0x06).size()) << "no Default Set after the failure";
    {
        zwnet_lock lk(net_);
        EXPECT_EQ(ZWNET_OP_NONE, net_->curr_op);
    }

    // The node is back where it was: the next reset tells it and completes.
    ASSERT_NO_FATAL_FAILURE(node_address_set(2));
    const uint64_t from = gw->received().size();
    ASSERT_EQ(0, start_when_free([&] { return zwnet_reset(net_); }));
    ASSERT_TRUE(eventually([&] { return op_sts(ZWNET_OP_RESET).size() == 2; }, 60s));
    EXPECT_EQ(ZWNET_OP_STS_DONE, op_sts(ZWNET_OP_RESET).back());
    EXPECT_TRUE(wait_cmd(2, {0x5A, 0x01}, 1s, from).has_value()) << "Device Reset Locally to the lifeline node";
    EXPECT_EQ(1u, nm_reqs(0x4D, 0x06).size());
}

// The controller's detailed Version Get that cannot be sent (the gate stays
// closed when the Get is asked again after the gateway left the first one
// unanswered) logs the controller-information machine's own name.
TEST_F(Upd, ADetailedVersionGetThatCannotBeSentNamesTheControllerInformationMachine)
{
    ASSERT_NO_FATAL_FAILURE(start_net());
    app->silence_next(0x86, 0x11);
    const uint64_t from = gw->received().size();
    ASSERT_EQ(0, zwnet_update(net_));
    ASSERT_TRUE(gw->wait_for(
        [](const sim::recorded_frame &r) {
            return r.frame.kind == sim::frame_kind::packet && r.frame.packet.command == std::vector<uint8_t>{0x86, 0x11};
        },
        30s, from));
    send_gate_close();
    ASSERT_TRUE(eventually([&] { return op_ended(ZWNET_OP_UPDATE); }, 60s));
    appl_nm_sts_wait_clr(net_->appl.get());
    EXPECT_EQ(1u, log_count("zwnet_ctlr_info_sm: zwif_get_report detailed version with error:"));
    EXPECT_EQ(0u, log_count("zwnet_ctlr_sm:"));
    EXPECT_EQ((std::vector<int>{ZWNET_OP_STS_FAILED}), op_sts(ZWNET_OP_UPDATE));
}

}  // namespace
