// The network's end and its callback queue under pressure, against the
// gateway simulator over real loopback UDP: init and exit again and again
// while a gateway-mode request and a held AV key have timers running, and a
// callback that blocks while reports keep coming.
#include "hc_test_support.h"

#include "hcapi/include/zwif_call.h"

#include <condition_variable>

namespace {

using namespace hc_test;

class Exit : public HcNet {};

// A hundred starts, half of them cut short inside initialisation, each with
// a gateway-mode request waiting for its answer and a key held down on a
// node: exit stops both timers and frees nothing a timer callback still uses.
TEST_F(Exit, HundredCyclesWithTimersRunning)
{
    config c;
    c.nodes = {{2, true, false, false, false, false, {0x20, 0x94}}};
    ASSERT_NO_FATAL_FAILURE(start(c));
    zwnet_exit(net_);
    net_ = nullptr;
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        app_recorder r;
        zwnet_init_t p = params();
        p.user = &r;
        zwnet_p n = nullptr;
        ASSERT_EQ(0, zwnet_init(&p, &n));
        r.net = n;
        if (i % 2 == 0) {
            ASSERT_TRUE(eventually([&] { return !r.of(0).empty() && r.of(0).back().a == ZWNET_OP_INITIALIZE &&
                                                r.of(0).back().b == ZWNET_OP_STS_DONE; }, 60s));
            zwif_desc_t gw{};
            if (zwnet_if_desc_get(n, 1, 0, 0x5F, &gw) == 0)
                zwif_gw_mode_get(&gw, [](zwif_desc_t *, int, uint8_t, const zwif_gw_peer_t *) {});
            {
                zwnet_lock lk(n);
                zwnode_p node = zwnode_create(n, 2);
                ASSERT_NE(nullptr, node);
                node->listen = 1;
                ASSERT_EQ(1, zwif_attach(&node->ep, zwif_create(0x94, 1, IF_PROPTY_UNSECURE)));
            }
            zwif_desc_t av{};
            ASSERT_EQ(0, zwnet_if_desc_get(n, 2, 0, 0x94, &av));
            zwif_av_set(&av, 0x0001, 1);  // held: repeated until released
        }
        zwnet_exit(n);
    }
}

// The application's callback blocks while 10,000 cached reports are asked
// for: the queue stays bounded and says what it dropped, the network goes on
// sending, and an operation notification posted behind the flood arrives.
TEST_F(Exit, ABlockedCallbackKeepsTheQueueBounded)
{
    config c;
    c.nodes = {{2, true, false, false, false, false, {0x20}}};
    ASSERT_NO_FATAL_FAILURE(start(c));
    static std::atomic<unsigned> reports{0};
    reports = 0;
    zwif_desc_t basic = intf(2, 0x20);
    ASSERT_GE(zwif_basic_rpt_set(&basic, [](zwif_desc_t *, uint8_t, time_t) { ++reports; }), 0);
    ASSERT_GE(from_node(2, {0x20, 0x03, 0x10}), 0);  // something in the cache
    ASSERT_TRUE(eventually([&] { return reports.load() == 1; }));

    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, release = false;
    constexpr uint8_t block_op = 251, after_op = 252;
    rec.set_hook([&](const app_event &e) {
        if (e.kind != 0 || e.a != block_op)
            return;
        std::unique_lock lk(m);
        blocked = true;
        cv.notify_all();
        cv.wait_for(lk, 10s, [&] { return release; });
    });
    zwnet_notify(net_, block_op, ZWNET_OP_STS_DONE, nullptr);
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return blocked; }));
    }
    for (int i = 0; i < 10000; ++i)
        zwif_basic_get(&basic, ZWIF_GET_BMSK_CACHE);
    EXPECT_LE(util_lst_cnt(net_->cb_mtx, &net_->cb_lst), ZWNET_CB_Q_MAX);
    EXPECT_GE(log_count("callback queue full"), 1u);
    // The network still sends while its callbacks wait.
    const auto sent = gw->next_index();
    ASSERT_GE(zwif_basic_set(&basic, 0x20), 0);
    EXPECT_TRUE(wait_cmd(2, {0x20, 0x01, 0x20}, 10s, sent));
    zwnet_notify(net_, after_op, ZWNET_OP_STS_DONE, nullptr);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] {
        for (const app_event &e : rec.of(0))
            if (e.a == after_op)
                return true;
        return false;
    }, 30s));
    EXPECT_LE(reports.load(), ZWNET_CB_Q_MAX + 2);
    rec.set_hook(nullptr);
}

}  // namespace
