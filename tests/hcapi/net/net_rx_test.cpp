// Command reception and the controller's responder against the gateway
// simulator: the exact answers to what nodes ask of the controller, the
// lifeline association, answers inside a Multi Command Encapsulation, the
// secure-only rule, unknown senders, and node ids from the wire.
#include "hc_test_support.h"

#include "hcapi/core/zwdev.h"
#include "hcapi/net/zwnet_rx.h"

namespace {

using namespace hc_test;

enum : uint8_t { n_asker = 5, n_other = 6, n_stranger = 7 };
constexpr uint8_t cls_secure_only = 0x9A;
constexpr uint8_t cls_foreign = 0x9B;

// Written by on_unhandled and read by the test body, so every access takes g_unh_mtx; being
// global, it outlives each test and is cleared in SetUp.
std::mutex g_unh_mtx;
std::vector<std::vector<uint8_t>> g_unhandled;  // node, endpoint, command

// Records each command handed to the application as one vector of node, endpoint and then the
// command bytes, so a command 0x9B 0x01 from node 5, endpoint 0 is stored as {5, 0, 0x9B, 0x01}.
void on_unhandled(void *, uint8_t node, uint8_t ep, const uint8_t *cmd, uint16_t len)
{
    std::vector<uint8_t> v{node, ep};
    v.insert(v.end(), cmd, cmd + len);
    std::lock_guard lk(g_unh_mtx);
    g_unhandled.push_back(v);
}

class Responder : public HcNet {
protected:
    void SetUp() override
    {
        {
            std::lock_guard lk(g_unh_mtx);
            g_unhandled.clear();
        }
        config c;
        c.nodes = {{n_asker, true, false, false, false, false, {0x20}, 0},
                   {n_other, true, false, false, false, false, {0x20}, 0},
                   {n_stranger, true, false, false, false, false, {0x20}, 0}};
        ASSERT_NO_FATAL_FAILURE(start(c));
        // Both the callback and the class list are read by the receiving side, so they are changed
        // under the network lock.
        zwnet_lock lk(net_);
        net_->init.appl_cmd = on_unhandled;
        // As the daemon would list them beside the built-in classes.
        net_->ctl_cls.push_back({0x86, 3, 0x01});
        // cls_foreign is listed nowhere, so its commands always end at on_unhandled.
        net_->ctl_cls.push_back({cls_secure_only, 1, 0x02});
    }

    // Builds a packet that looks as if it came from the given node and sends it to the library's
    // own port; the result is the gateway's send status, which callers require to be non-negative.
    int ask(uint8_t node, std::vector<uint8_t> cmd, uint8_t src_ep = 0, bool secure = false)
    {
        sim::own_packet p;
        p.command = std::move(cmd);
        p.ack_request = false;
        p.from_node = node;
        p.src_ep = src_ep;
        p.secure = secure;
        p.to = sim::endpoint{"127.0.0.1", zwnet_host_port_get(net_)};
        return gw->send_packet(p);
    }
    void expect_answer(uint8_t node, const std::vector<uint8_t> &answer, uint8_t dst_ep = 0)
    {
        // Searches only frames from from_ on, so each answer must come after the one matched
        // before it.
        auto r = wait_cmd(node, answer, 10s, from_);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(0, r->frame.packet.src_ep) << "answers come from endpoint 0";
        EXPECT_EQ(dst_ep, r->frame.packet.dst_ep()) << "to the endpoint that asked";
        EXPECT_FALSE(r->frame.packet.bit_address());
        // Moves past the matched frame so the next expect_answer cannot match the same answer
        // again.
        from_ = r->index + 1;
    }
    std::vector<std::vector<uint8_t>> unhandled()
    {
        std::lock_guard lk(g_unh_mtx);
        return g_unhandled;
    }
    uint8_t member()
    {
        zwnet_lock lk(net_);
        // The lifeline's single member, where 0 means the group is empty.
        return net_->grps.front().member;
    }

    uint64_t from_ = 0;
};

TEST_F(Responder, AnswersWhatIsAskedOfTheControllerWithTheExactBytes)
{
    struct ask_case {
        const char *name;
        std::vector<uint8_t> ask;
        std::vector<uint8_t> answer;
    };
    // Each answer is compared byte for byte: the association class reports version 2, and the
    // group info in list mode answers for the lifeline whatever group it was asked about.
    const ask_case cases[] = {
        {"version of a class", {0x86, 0x13, 0x85}, {0x86, 0x14, 0x85, 0x02}},
        {"version of the version class", {0x86, 0x13, 0x86}, {0x86, 0x14, 0x86, 0x03}},
        {"association groupings", {0x85, 0x05}, {0x85, 0x06, 0x01}},
        {"association specific group", {0x85, 0x0B}, {0x85, 0x0C, 0x01}},
        {"empty lifeline", {0x85, 0x02, 0x01}, {0x85, 0x03, 0x01, 0x01, 0x00}},
        {"group name", {0x59, 0x01, 0x01}, {0x59, 0x02, 0x01, 0x08, 'L', 'i', 'f', 'e', 'L', 'i', 'n', 'e'}},
        {"group info", {0x59, 0x03, 0x00, 0x01}, {0x59, 0x04, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"group info, list mode", {0x59, 0x03, 0x40, 0x09}, {0x59, 0x04, 0x81, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"group command list", {0x59, 0x05, 0x00, 0x01}, {0x59, 0x06, 0x01, 0x02, 0x5A, 0x01}},
    };
    for (const ask_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every ask comes from endpoint 2, and expect_answer checks the answer goes back to
        // endpoint 2.
        ASSERT_GE(ask(n_asker, c.ask, 2), 0);
        ASSERT_NO_FATAL_FAILURE(expect_answer(n_asker, c.answer, 2));
    }
    EXPECT_TRUE(unhandled().empty());
}

TEST_F(Responder, TheLifelineTakesOneNodeFromTheWire)
{
    // Node ids outside 1..232 are never associated.
    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0x00}), 0);
    // 0xE9 is 233, just past the highest node id; with 0x00 it must leave the lifeline empty, as
    // the following get shows.
    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0xE9}), 0);
    ASSERT_GE(ask(n_asker, {0x85, 0x02, 0x01}), 0);
    ASSERT_NO_FATAL_FAILURE(expect_answer(n_asker, {0x85, 0x03, 0x01, 0x01, 0x00}));

    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0x05}), 0);
    // The lifeline holds one node, so node 6 is refused while 5 stays.
    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0x06}), 0);  // the group is full
    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x02, 0x06}), 0);  // no such group
    ASSERT_GE(ask(n_asker, {0x85, 0x02, 0x01}), 0);
    ASSERT_NO_FATAL_FAILURE(expect_answer(n_asker, {0x85, 0x03, 0x01, 0x01, 0x00, 0x05}));
    EXPECT_TRUE(eventually([] { return log_count("Group ID 2 not supported") >= 1; }));

    // Removing a node that is not a member is only logged and changes nothing.
    ASSERT_GE(ask(n_asker, {0x85, 0x04, 0x01, 0x07}), 0);
    EXPECT_TRUE(eventually([] { return log_count("Node ID not listed:7") >= 1; }));
    EXPECT_EQ(5, member());
    ASSERT_GE(ask(n_asker, {0x85, 0x04, 0x01, 0x05}), 0);
    EXPECT_TRUE(eventually([&] { return member() == 0; }));

    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0x06}), 0);
    EXPECT_TRUE(eventually([&] { return member() == 6; }));
    // Group 0 in a remove clears every group.
    ASSERT_GE(ask(n_asker, {0x85, 0x04, 0x00}), 0);  // every group
    EXPECT_TRUE(eventually([&] { return member() == 0; }));
}

TEST_F(Responder, AnswersInsideAMultiCommandGoOutTogether)
{
    ASSERT_GE(ask(n_asker, {0x85, 0x01, 0x01, 0x05}), 0);
    ASSERT_TRUE(eventually([&] { return member() == 5; }));
    // Each inner command is preceded by its own length byte.
    ASSERT_GE(ask(n_asker,
                  {0x8F, 0x01, 0x02,          // Multi Command, 2 commands
                   0x03, 0x86, 0x13, 0x85,    // Version Command Class Get: Association
                   0x03, 0x85, 0x02, 0x01}),  // Association Get: group 1
              0);
    // Both answers come back in one encapsulation, each with its length: 0x04 covers 86 14 85 02
    // and 0x06 the six association report bytes.
    ASSERT_NO_FATAL_FAILURE(expect_answer(n_asker, {0x8F, 0x01, 0x02,                     //
                                                    0x04, 0x86, 0x14, 0x85, 0x02,         //
                                                    0x06, 0x85, 0x03, 0x01, 0x01, 0x00, 0x05}));
    // A broken encapsulation is dropped whole: the next answer is the one
    // to the command after it.
    const uint64_t before = from_;
    // The second inner command claims 5 bytes where only one is left, so even the valid version
    // get before it must go unanswered.
    ASSERT_GE(ask(n_asker, {0x8F, 0x01, 0x02, 0x03, 0x86, 0x13, 0x85, 0x05, 0x85}), 0);
    ASSERT_GE(ask(n_asker, {0x85, 0x05}), 0);
    ASSERT_NO_FATAL_FAILURE(expect_answer(n_asker, {0x85, 0x06, 0x01}));
    // Between the broken ask and the final answer, only packets with an empty command are allowed.
    for (const sim::recorded_frame &r : gw->received()) {
        if (r.node_id == n_asker && r.index >= before && r.index + 1 < from_ &&
            r.frame.kind == sim::frame_kind::packet) {
            EXPECT_TRUE(r.frame.packet.command.empty()) << "an answer to the broken encapsulation";
        }
    }
}

TEST_F(Responder, SecureOnlyClassesDropUnsecuredCommands)
{
    // Unsecured, so the class's 0x02 entry makes the library drop it without reaching the
    // application.
    ASSERT_GE(ask(n_asker, {cls_secure_only, 0x01}), 0);                    // dropped
    ASSERT_GE(ask(n_asker, {cls_secure_only, 0x02}, 0, true), 0);           // secured: the application's
    ASSERT_GE(ask(n_asker, {cls_foreign, 0x01}), 0);                        // nobody's: the application's
    ASSERT_TRUE(eventually([&] { return unhandled().size() >= 2; }));
    const auto u = unhandled();
    // Exactly two: the dropped command did not arrive late behind them.
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ((std::vector<uint8_t>{n_asker, 0, cls_secure_only, 0x02}), u[0]);
    EXPECT_EQ((std::vector<uint8_t>{n_asker, 0, cls_foreign, 0x01}), u[1]);
}

TEST_F(Responder, AnUnknownSenderIsAnsweredAtItsAddress)
{
    // Removes the node's address entry; the call returns 1 when an entry was removed.
    ASSERT_EQ(1, appl_node_ip_rm(net_->appl.get(), n_stranger));
    ASSERT_GE(ask(n_stranger, {0x85, 0x05}), 0);
    ASSERT_NO_FATAL_FAILURE(expect_answer(n_stranger, {0x85, 0x06, 0x01}));
    ASSERT_GE(ask(n_stranger, {cls_foreign, 0x07}), 0);
    ASSERT_TRUE(eventually([&] { return !unhandled().empty(); }));
    // The library cannot name the sender, so the application sees node 233 in place of 7.
    EXPECT_EQ((std::vector<uint8_t>{233, 0, cls_foreign, 0x07}), unhandled()[0]);
}

TEST_F(Responder, GroupListsMustHoldExactlyTheirEntries)
{
    // count is the number of entries expected, bytes the list, ok the expected check result.
    struct list_case {
        uint8_t count;
        std::vector<uint8_t> bytes;
        int ok;
    };
    // Each entry is a length byte followed by that many bytes: {0x02, 0x20, 0x02} is one two-byte
    // entry, and {0x01, 0x20, 0x00} is a one-byte entry followed by an empty one.
    const list_case cases[] = {
        {1, {0x02, 0x20, 0x02}, 1},
        {2, {0x01, 0x20, 0x00}, 1},  // an empty entry
        {2, {0x02, 0x20, 0x02}, 0},  // one entry short
        {1, {0x03, 0x20, 0x02}, 0},  // runs past the end
        {1, {0x01, 0x20, 0x02}, 0},  // bytes left over
        {1, {}, 0},
    };
    for (const list_case &c : cases) {
        // One byte more than the list, so the empty case still passes a valid pointer.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
        EXPECT_EQ(c.ok, zwnet_grp_list_chk(c.count, buf.get(), static_cast<uint16_t>(c.bytes.size())));
    }
}

// A device that sends a command of endpoint 1 as its root's: the node's
// device record redirects it, and it reaches endpoint 1.
std::mutex g_sw_mtx;
// Appended to by on_switch on each report and read through switched(), both under g_sw_mtx.
std::vector<std::pair<uint8_t, uint8_t>> g_switch;  // endpoint, value

void on_switch(zwif_desc_t *intf, uint8_t value, time_t)
{
    std::lock_guard lk(g_sw_mtx);
    g_switch.push_back({intf->epid, value});
}

class Redirect : public Responder {
protected:
    // Replaces Responder's SetUp entirely: one node and no extra controller classes.
    void SetUp() override
    {
        {
            std::lock_guard lk(g_sw_mtx);
            g_switch.clear();
        }
        {
            std::lock_guard lk(g_unh_mtx);
            g_unhandled.clear();
        }
        config c;
        c.nodes = {{n_asker, true, false, false, false, false, {0x20, 0x25}, 1}};
        ASSERT_NO_FATAL_FAILURE(start(c));
        dev_ep_ent_t root;
        root.epid = 0;
        // The root entry sends class 0x25 commands on to endpoint 1.
        root.redir.push_back({0x25, DEV_ANY, 1});
        ep_.ent.push_back(std::move(root));
        // The record points at ep_, so it is valid only while this fixture lives.
        rec_ = dev_rec_t{0, 0, 0, 0, &ep_};
        zwnet_lock lk(net_);
        net_->init.appl_cmd = on_unhandled;
    }
    void TearDown() override
    {
        // The node is left holding no pointer into this fixture when the network is torn down.
        if (net_ != nullptr)
            record(false);
        Responder::TearDown();
    }
    void record(bool on)
    {
        // The valid flag and the pointer are changed together under the lock, so the receiver
        // never sees one without the other.
        zwnet_lock lk(net_);
        zwnode_p node = zwnode_find(&net_->ctl, n_asker);
        node->dev_cfg_valid = on;
        node->dev_cfg_rec = on ? &rec_ : nullptr;
    }
    std::vector<std::pair<uint8_t, uint8_t>> switched()
    {
        std::lock_guard lk(g_sw_mtx);
        return g_switch;
    }

    dev_ep_t ep_;
    dev_rec_t rec_{};
};

TEST_F(Redirect, ACommandGoesToTheEndpointTheRecordNames)
{
    // Both endpoints report to on_switch, so the endpoint recorded shows where a report went.
    for (uint8_t ep : {0, 1}) {
        zwif_desc_t d = intf(n_asker, 0x25, ep);
        ASSERT_EQ(0, zwif_switch_rpt_set(&d, on_switch));
    }
    // Without the record the report stays with the root.
    ASSERT_GE(ask(n_asker, {0x25, 0x03, 0x00}), 0);
    ASSERT_TRUE(eventually([&] { return switched().size() == 1; }));
    EXPECT_EQ((std::pair<uint8_t, uint8_t>{0, 0x00}), switched()[0]);

    ASSERT_NO_FATAL_FAILURE(record(true));
    ASSERT_GE(ask(n_asker, {0x25, 0x03, 0xFF}), 0);
    // Commands are taken in order: once this one is the application's, the
    // report before it has been handled.
    ASSERT_GE(ask(n_asker, {cls_foreign, 0x01}), 0);
    ASSERT_TRUE(eventually([&] { return !unhandled().empty(); }));
    // Only the foreign command is the application's: the redirected report was not treated as
    // unhandled.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{n_asker, 0, cls_foreign, 0x01}}), unhandled());
    ASSERT_TRUE(eventually([&] { return switched().size() == 2; }));
    EXPECT_EQ((std::pair<uint8_t, uint8_t>{1, 0xFF}), switched()[1]);
}

TEST(NetTables, ResponderLookups)
{
    // get tells whether the frame is a get answered with report rpt, set whether it is a set.
    const struct {
        std::vector<uint8_t> frame;
        int get;
        uint8_t rpt;
        int set;
    } cases[] = {
        {{0x20, 0x02}, 1, 0x03, 0}, {{0x20, 0x01, 0xFF}, 0, 0, 1}, {{0x72, 0x06}, 1, 0x07, 0},
        {{0x73, 0x04}, 0, 0, 1},    {{0x6C, 0x01, 0x05}, 1, 0x02, 0}, {{0x20}, 0, 0, 0},
        {{0xF1, 0x20}, 0, 0, 0},    {{0x25, 0x02}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint16_t cls = 0;
        uint8_t rpt = 0;
        EXPECT_EQ(c.get, zwnet_ctlr_rpt_cmd_find(c.frame.data(), static_cast<uint16_t>(c.frame.size()), &cls, &rpt));
        // rpt is compared only on a hit.
        if (c.get) {
            EXPECT_EQ(c.rpt, rpt);
        }
        EXPECT_EQ(c.set, zwnet_ctlr_set_cmd_find(c.frame.data(), static_cast<uint16_t>(c.frame.size()), &cls));
    }
}

}  // namespace
