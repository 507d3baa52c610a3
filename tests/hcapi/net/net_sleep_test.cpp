// Sleeping nodes against the gateway simulator over real loopback UDP: the
// interview that a wake-up starts, how soon its first command leaves, an
// interview cut by the node falling asleep and resumed at later wake-ups,
// and what a restart makes of the node-information file.
#include "hc_test_support.h"

#include "hcapi/fac/zwfac.h"
#include "hcapi/net/zwnet_ni.h"
#include "sim/sim_nm.h"
#include "sim/sim_node.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace hc_test;

constexpr uint32_t home_id = 0xC0FFEE01;
constexpr auto long_wait = std::chrono::seconds(180);

class Sleep : public HcNet {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zw_sleep_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        stor_dir = tmpl;
    }
    void TearDown() override
    {
        HcNet::TearDown();
        nm.reset();
        model.reset();
        if (DIR *d = opendir(stor_dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((stor_dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(stor_dir.c_str());
    }
    std::string nif_path() const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/nif%08X.dat", home_id);
        return stor_dir + name;
    }

    // The simulator with these nodes, all in the gateway's node list: the
    // network's initialisation meets them as a real start does.
    void start_sim(const std::vector<sim::node_profile> &profiles, unsigned tick_ms = 10)
    {
        cfg = config{};
        cfg.tick_ms = tick_ms;
        ASSERT_NO_FATAL_FAILURE(start_gateway(profiles));
        model = std::make_unique<sim::node_model>(*gw);
        ASSERT_EQ(0, model->add(profiles));
        sim::nm_config nmc;
        nmc.nodes = {sim::gw_self_node(1)};
        for (const sim::node_profile &p : profiles)
            nmc.nodes.push_back(sim::nm_node_of(p));
        nm = std::make_unique<sim::nm_gateway>(*gw, nmc);
        sim::gw_app_config app_cfg;
        app_cfg.fw_versions = {gw_fw};
        app = std::make_unique<sim::gw_app>(*gw, app_cfg);
        ASSERT_NO_FATAL_FAILURE(net_start());
    }

    // zwnet_init against the running simulator, up to the end of operation 1.
    void net_start()
    {
        rec_ptr = std::make_unique<app_recorder>();
        plt_tick_ms_set(cfg.tick_ms);
        zwnet_init_t &p = params();
        p.user = rec_ptr.get();
        ASSERT_EQ(0, zwnet_init(&p, &net_));
        rec_ptr->net = net_;
        model->set_unsolicited_destination(sim::endpoint{"127.0.0.1", zwnet_host_port_get(net_)});
        ASSERT_TRUE(eventually([&] { return op_ends(ZWNET_OP_INITIALIZE) >= 1 || op_failed(ZWNET_OP_INITIALIZE); },
                               long_wait));
        ASSERT_FALSE(op_failed(ZWNET_OP_INITIALIZE));
    }
    // A clean stop (the file is saved) or, with `crash`, one that leaves the
    // file as the last save made it.
    void net_stop(bool crash = false)
    {
        if (crash) {
            zwnet_lock lk(net_);
            net_->no_save = 1;
        }
        zwnet_exit(net_);
        net_ = nullptr;
    }

    size_t op_ends(uint8_t op) const
    {
        size_t n = 0;
        for (const app_event &e : rec_ptr->of(0))
            n += e.a == op && e.b == ZWNET_OP_STS_DONE;
        return n;
    }
    bool op_failed(uint8_t op) const
    {
        for (const app_event &e : rec_ptr->of(0))
            if (e.a == op && e.b == ZWNET_OP_STS_FAILED)
                return true;
        return false;
    }
    bool marked(uint8_t id)
    {
        return with_node(id, [](zwnode_p n) { return n != nullptr && n->upd_on_wkup != 0; });
    }
    // Commands a node received after `from` (a model index).
    std::vector<sim::node_command> got(uint8_t id, uint64_t from = 0) const
    {
        std::vector<sim::node_command> out;
        for (const sim::node_command &c : model->commands(id))
            if (c.index >= from)
                out.push_back(c);
        return out;
    }

    std::unique_ptr<sim::node_model> model;
    std::unique_ptr<app_recorder> rec_ptr;
    uint16_t gw_fw = 0x0210;  // a gateway firmware that serves one client
};

// A sleeping sensor that tells what it is, with a serial number.
sim::node_profile sensor(uint8_t id, std::chrono::milliseconds awake = {})
{
    sim::node_profile p = profile("plus_sensor", id);
    for (sim::class_profile &c : p.classes)
        if (c.cmd_class == sim::cc_manufacturer)
            c.version = 2;
    p.awake_timeout = awake;
    return p;
}

// The first question of a wake-up's interview leaves at once, at real
// protocol times: behind a gateway that serves one client, and behind one
// that serves several, whose wake-up poll has no probe held for the node
// yet (the node's own notification is what tells of the wake-up).
TEST_F(Sleep, FirstCommandLeavesPromptlyAfterTheWakeUpNotification)
{
    for (const uint16_t fw : {uint16_t{0x0210}, uint16_t{0x023A}}) {
        SCOPED_TRACE(fw);
        gw_fw = fw;
        ASSERT_NO_FATAL_FAILURE(start_sim({sensor(3)}, 100));
        ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
        ASSERT_TRUE(marked(3));
        ASSERT_TRUE(got(3).empty());
        const uint64_t from = model->next_command_index();
        const auto woke = steady::now();
        ASSERT_EQ(0, model->wake_up(3));
        auto first = model->wait_command([](const sim::node_command &c) { return c.node_id == 3; }, 20s, from);
        ASSERT_TRUE(first);
        EXPECT_LT(first->time - woke, 250ms)
            << "first command after " << std::chrono::duration_cast<ms>(first->time - woke).count() << " ms";
        EXPECT_TRUE(eventually([&] { return with_node(3, [](zwnode_p n) { return zwnet_ni_lacks(n); }) == 0; },
                               long_wait));
        TearDown();
        SetUp();
    }
}

// A node that falls asleep after answering four commands at each wake-up
// finishes its interview over later wake-ups, each taking it up at the
// step it lacks, until its record holds every answer.
TEST_F(Sleep, InterviewCutBySleepFinishesAtLaterWakeUps)
{
    ASSERT_NO_FATAL_FAILURE(start_sim({sensor(3)}));
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
    ASSERT_TRUE(marked(3));
    auto lacks = [&] { return with_node(3, [](zwnode_p n) { return zwnet_ni_lacks(n); }); };
    ASSERT_NE(0u, lacks());
    int wake_ups = 0;
    for (; wake_ups < 12 && lacks() != 0; ++wake_ups) {
        ASSERT_TRUE(model->wait_awake(3, false, 10s));
        ASSERT_EQ(0, model->sleep_after(3, 4));
        ASSERT_EQ(0, model->wake_up(3));
        // The walk ends (its steps time out once the node sleeps again);
        // the last wake-up may leave it awake with nothing more to ask.
        ASSERT_TRUE(eventually([&] { return model->view(3)->wake_ups > unsigned(wake_ups); }, 10s));
        ASSERT_TRUE(eventually([&] { return ni_idle() && (!model->view(3)->awake || lacks() == 0); }, long_wait));
        // Still lacking something: marked for the next wake-up.
        if (lacks() != 0) {
            EXPECT_TRUE(marked(3));
        }
    }
    EXPECT_EQ(0u, lacks()) << "after " << wake_ups << " wake-ups";
    EXPECT_GT(wake_ups, 2) << "each wake-up answered only four commands";
    EXPECT_FALSE(marked(3));
    const zwnode_desc_t n = node(3);
    EXPECT_EQ(0x0001, n.type);
    EXPECT_EQ(3, n.pid);
    EXPECT_EQ(std::string("SN-3"), std::string(reinterpret_cast<const char *>(n.dev_id.dev_id), n.dev_id.len));
    EXPECT_EQ(300u, n.wkup_intv);
    EXPECT_EQ(0x070F, n.proto_ver);
    zwep_desc_t root{};
    ASSERT_EQ(0, zwnet_ep_desc_get(net_, 3, 0, &root));
    EXPECT_EQ(2, root.zwplus_info.zwplus_ver);
    // What one wake-up got was not asked again at the next.
    size_t manf_gets = 0;
    for (const sim::node_command &c : got(3))
        manf_gets += c.command.size() >= 2 && c.command[0] == 0x72 && c.command[1] == 0x04 && !c.held;
    EXPECT_LE(manf_gets, 3u);
    EXPECT_TRUE(model->violations().empty());
}

// Across restarts: a node that never woke before a clean stop, and one whose
// wake-up interview was cut by a crash (the file as its last save left it),
// are interviewed at their first wake-up after the start; a complete file
// makes a start that asks no node anything.
TEST_F(Sleep, RestartsKeepWhatIsMissing)
{
    ASSERT_NO_FATAL_FAILURE(start_sim({profile("plus_switch", 2), sensor(3), sensor(4)}));
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
    ASSERT_TRUE(marked(3));
    ASSERT_TRUE(marked(4));
    auto lacks = [&](uint8_t id) { return with_node(id, [](zwnode_p n) { return zwnet_ni_lacks(n); }); };
    EXPECT_EQ(0u, lacks(2));

    // Node 4 answers two questions, then the process dies with the file as
    // a save made at that moment holds it.
    ASSERT_EQ(0, model->sleep_after(4, 2));
    ASSERT_EQ(0, model->wake_up(4));
    ASSERT_TRUE(eventually([&] { return model->view(4)->wake_ups == 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return ni_idle() && !model->view(4)->awake; }, long_wait));
    ASSERT_NE(0u, lacks(4));
    ASSERT_EQ(0, zwnet_ni_file_save(net_, nif_path().c_str()));
    ASSERT_NO_FATAL_FAILURE(net_stop(true));
    // A save cut short before its rename left its temporary file; a file of
    // another name is not the network's to remove.
    const std::string leftover = nif_path() + ".tmp.4242.7";
    const std::string other = stor_dir + "/notes.tmp.4242.7";
    for (const std::string &f : {leftover, other})
        std::ofstream(f) << "partial";

    // Restart: nobody is asked anything; both sensors wait for a wake-up.
    uint64_t from = model->next_command_index();
    ASSERT_NO_FATAL_FAILURE(net_start());
    EXPECT_NE(0, access(leftover.c_str(), F_OK));
    EXPECT_EQ(0, access(other.c_str(), F_OK));
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
    EXPECT_TRUE(got(2, from).empty());
    EXPECT_TRUE(marked(3));
    EXPECT_TRUE(marked(4));
    EXPECT_NE(0u, lacks(4));
    for (uint8_t id : {3, 4}) {
        SCOPED_TRACE(int(id));
        ASSERT_TRUE(model->wait_awake(id, false, 10s));
        const unsigned woke = model->view(id)->wake_ups;
        ASSERT_EQ(0, model->wake_up(id));
        ASSERT_TRUE(eventually([&] { return model->view(id)->wake_ups > woke; }, 10s));
        ASSERT_TRUE(eventually([&] { return lacks(id) == 0 && ni_idle(); }, long_wait));
        EXPECT_FALSE(marked(id));
        ASSERT_EQ(0, model->fall_asleep(id));
    }
    ASSERT_NO_FATAL_FAILURE(net_stop());

    // A complete file: a start that asks no node anything.
    from = model->next_command_index();
    ASSERT_NO_FATAL_FAILURE(net_start());
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
    for (uint8_t id : {2, 3, 4}) {
        EXPECT_TRUE(got(id, from).empty()) << int(id);
        EXPECT_FALSE(marked(id)) << int(id);
        EXPECT_EQ(0u, lacks(id)) << int(id);
    }
    EXPECT_EQ(std::string("SN-4"), std::string(reinterpret_cast<const char *>(node(4).dev_id.dev_id), 4));
}

// Ten sleeping nodes wake within a second of each other, each awake for
// 10 s: every one is interviewed at that wake-up, in turn.
TEST_F(Sleep, TenNodesWakingTogetherAreAllServed)
{
    std::vector<sim::node_profile> p;
    for (uint8_t id = 2; id < 12; ++id)
        p.push_back(sensor(id, 10s));
    ASSERT_NO_FATAL_FAILURE(start_sim(p, 100));
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
    for (const sim::node_profile &n : p) {
        ASSERT_TRUE(marked(n.node_id));
        ASSERT_EQ(0, model->wake_up(n.node_id));
        std::this_thread::sleep_for(90ms);
    }
    for (const sim::node_profile &n : p) {
        SCOPED_TRACE(int(n.node_id));
        EXPECT_TRUE(eventually([&] { return with_node(n.node_id, [](zwnode_p x) { return zwnet_ni_lacks(x); }) == 0; },
                               long_wait));
        EXPECT_EQ(1u, model->view(n.node_id)->wake_ups);
    }
    EXPECT_TRUE(eventually([&] { return ni_idle(); }, long_wait));
}

// A node-information file that the build before interviews were resumed
// wrote, of this network once both nodes were interviewed (the sensor at its
// wake-up), loads as it was: every value of both nodes kept, no node asked
// anything at the start, and the sensor not waiting for an interview.
TEST_F(Sleep, FileOfTheEarlierBuildLoadsUnchanged)
{
    const char *source = std::getenv("ZW_SOURCE_DIR");
    ASSERT_NE(nullptr, source) << "ZW_SOURCE_DIR names the source tree";
    const std::string fixture = std::string(source) + "/tests/hcapi/net/fixtures/nif_listening_and_sleeping.dat";
    {
        std::ifstream in(fixture, std::ios::binary);
        ASSERT_TRUE(in.good()) << fixture;
        std::ofstream(nif_path(), std::ios::binary) << in.rdbuf();
    }

    ASSERT_NO_FATAL_FAILURE(start_sim({profile("plus_switch", 2), sensor(3)}));
    ASSERT_TRUE(eventually([&] { return ni_idle(); }, long_wait));

    struct if_row {
        uint16_t cls;
        uint8_t ver;
    };
    struct node_row {
        uint8_t id;
        uint16_t pid;
        uint32_t wkup_intv;
        uint8_t sleep_cap, listen;
        const char *dev_id;
        uint8_t generic, role;
        std::vector<if_row> ifs;  // version and real version alike
    };
    const node_row rows[] = {
        {2, 2, 0xFFFFFFFF, 0, 1, "SN-2", 0x10, 5, {{0x5E, 2}, {0x86, 3}, {0x72, 2}, {0x25, 2}, {0x20, 1}}},
        {3, 3, 300, 1, 0, "SN-3", 0x07, 6, {{0x5E, 2}, {0x86, 2}, {0x72, 2}, {0x84, 2}, {0x80, 1}, {0x20, 1}}},
    };
    for (const node_row &r : rows) {
        SCOPED_TRACE(int(r.id));
        EXPECT_TRUE(got(r.id).empty()) << got(r.id).size() << " commands";
        EXPECT_FALSE(marked(r.id));
        EXPECT_EQ(0u, with_node(r.id, [](zwnode_p n) { return zwnet_ni_lacks(n); }));
        const zwnode_desc_t n = node(r.id);
        EXPECT_EQ(0x0000, n.vid);
        EXPECT_EQ(0x0001, n.type);
        EXPECT_EQ(r.pid, n.pid);
        EXPECT_EQ(r.wkup_intv, n.wkup_intv);
        EXPECT_EQ(r.sleep_cap, n.sleep_cap);
        EXPECT_EQ(r.listen, n.listen);
        EXPECT_EQ(0x070F, n.proto_ver);
        EXPECT_EQ(0x0100, n.app_ver);
        EXPECT_EQ(3, n.lib_type);
        EXPECT_EQ(std::string(r.dev_id), std::string(reinterpret_cast<const char *>(n.dev_id.dev_id), n.dev_id.len));
        EXPECT_EQ(1, n.dev_id.type);
        zwep_desc_t ep{};
        ASSERT_EQ(0, zwnet_ep_desc_get(net_, r.id, 0, &ep));
        EXPECT_EQ(r.generic, ep.generic);
        EXPECT_EQ(1, ep.specific);
        EXPECT_EQ(2, ep.zwplus_info.zwplus_ver);
        EXPECT_EQ(r.role, ep.zwplus_info.role_type);
        EXPECT_EQ(0x0700, ep.zwplus_info.instr_icon);
        std::vector<std::tuple<int, int, int>> ifs, want;
        zwif_desc_t i{};
        for (int rc = zwep_get_if(&ep, &i); rc == 0; rc = zwif_get_next(&i, &i))
            ifs.emplace_back(i.cls, i.ver, i.real_ver);
        for (const if_row &w : r.ifs)
            want.emplace_back(w.cls, w.ver, w.ver);
        EXPECT_EQ(want, ifs);
    }
}

}  // namespace
