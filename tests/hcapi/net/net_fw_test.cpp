// Firmware update of a simulated node over real loopback UDP: the image
// from an Intel HEX file made by objcopy and from the raw file, fragments
// with their CRCs, a damaged fragment asked for again, progress and the
// final status as operation 19, and the probe of the device restarting
// after it.
#include "hc_test_support.h"

#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/net/zwnet_fw.h"
#include "hcapi/net/zwnet_fw_st.h"
#include "hcapi/net/zwnet_ops.h"
#include "sim/sim_node.h"

#include <cstdlib>
#include <fstream>

namespace hc_test {
namespace {

// Node id of the simulated device that carries the firmware update class (0x7A); both fixtures use
// it.
constexpr uint8_t n_fw = 7;

// The callbacks fill these from the library's threads, so they are atomic; -1 means "not called
// yet", and FwUpdate::SetUp resets them because they outlive each test.
std::atomic<int> g_req_sts{-1}, g_final_sts{-1}, g_wait{-1};
std::atomic<int> g_wait_tm{-1};
std::mutex g_prog_mtx;
// Progress percentages in the order they were notified, guarded by g_prog_mtx; run_update checks
// that they rise, are even and end at 100.
std::vector<int> g_prog;

// Status of the node's answer to the update request; every successful run expects 0xFF here.
void on_req(zwif_desc_t *, uint8_t sts) { g_req_sts = sts; }
// Final status callback: run_update expects status 0xFF, wait time 5 and wait flag 1, matching the
// restart time in the node's profile.
void on_sts(zwif_desc_t *, uint8_t sts, uint16_t wait_tm, uint8_t wait)
{
    g_final_sts = sts;
    g_wait_tm = wait_tm;
    g_wait = wait;
}
void on_info(zwif_desc_t *, const zwif_fw_info_t *) {}

std::mutex g_restart_mtx;
// One entry per restart callback. Status 0 is recorded when the node came back, and 1 after ten
// unanswered probes.
std::vector<std::pair<int, int>> g_restarts;  // node id, status
void on_restart(const zwnode_desc_t *node, int status)
{
    std::lock_guard lk(g_restart_mtx);
    g_restarts.emplace_back(node->nodeid, status);
}

// Copies only progress notifications (firmware update, status 2, progress info) into g_prog. It
// then forwards every notification to on_notify, so rec still sees all events.
void on_notify_fw(void *user, uint8_t op, uint16_t sts, const zwnet_op_info_t *info)
{
    if (op == ZWNET_OP_FW_UPDT && sts == 2 && info != nullptr && info->type == ZWNET_OP_INFO_FW_PROG) {
        std::lock_guard lk(g_prog_mtx);
        g_prog.push_back(info->fw_prog);
    }
    on_notify(user, op, sts, info);
}

// Deterministic image. i * 7 alone repeats every 256 bytes, and i >> 8 shifts each later block:
// b[0] = 0 but b[256] = (1792 + 1) & 0xFF = 1, so a misplaced fragment changes the bytes.
std::vector<uint8_t> image_bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

// One node (n_fw) with the firmware update class, answered by a sim::node_model over loopback UDP;
// the library's record of the interface is forced to version 3.
class FwUpdate : public HcNet {
protected:
    void SetUp() override
    {
        // The globals are shared by every test in the process, so each test starts from -1 and
        // empty vectors.
        g_req_sts = g_final_sts = g_wait = g_wait_tm = -1;
        {
            std::lock_guard lk(g_prog_mtx);
            g_prog.clear();
        }
        {
            std::lock_guard lk(g_restart_mtx);
            g_restarts.clear();
        }
        config c;
        // Node n_fw listing the single class 0x7A.
        c.nodes = {{n_fw, true, false, false, false, false, {0x7A}, 0}};
        ASSERT_NO_FATAL_FAILURE(start(c));
        model = std::make_unique<sim::node_model>(*gw);
        sim::node_profile p;
        p.node_id = n_fw;
        // Version 3, fragments of up to 32 bytes, 3 reports per Get, 50 ms
        // before each Get, restart within 5 s.
        p.classes = {{sim::cc_fw_update, 3, {0x01, 0x23, 0x45, 0x67, 0x00, 32, 3, 5, 0x00, 0x05}}};
        // The profile must be added before the library talks to the node, or its reports would
        // have no model behind them.
        ASSERT_EQ(0, model->add(p));
        // Reports that the node sends unprompted, such as its fragment Gets and final status, go
        // to the library's own UDP port.
        model->set_unsolicited_destination(sim::endpoint{"127.0.0.1", zwnet_host_port_get(net_)});
        {
            zwnet_lock lk(net_);
            zwif_p i = zwif_rec_get(&fw_if_raw());
            ASSERT_NE(nullptr, i);
            // Both version fields are set to 3 to match the profile; the record is changed under
            // the network lock.
            i->ver = i->real_ver = 3;
        }
        // The pid and prefix keep directories of concurrent runs and tests apart; TearDown removes
        // it.
        dir = "/tmp/fwtest." + std::to_string(::getpid()) + "." + prefix;
        ASSERT_EQ(0, std::system(("mkdir -p " + dir).c_str()));
        in.notify = on_notify_fw;
        zwnet_lock lk(net_);
        // The notify hook of the running network is replaced under its lock, so progress reaches
        // on_notify_fw.
        net_->init.notify = on_notify_fw;
    }
    void TearDown() override
    {
        // The network is stopped first, then the model is released, then the files are removed.
        HcNet::TearDown();
        model.reset();
        std::system(("rm -rf " + dir).c_str());
    }
    // Refreshes the member d and returns a reference to it, so each call overwrites what an
    // earlier call returned.
    zwif_desc_t &fw_if_raw()
    {
        d = intf(n_fw, 0x7A);
        return d;
    }
    std::string write_raw(const std::string &name, const std::vector<uint8_t> &img)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                    static_cast<std::streamsize>(img.size()));
        return path;
    }
    // Reads the meta data, so that the library knows the node's fragment size.
    void read_meta()
    {
        // Asks for the meta data and polls until the interface's management record holds a valid
        // firmware report; the record is read only under the network lock.
        zwif_desc_t f = fw_if_raw();
        ASSERT_EQ(1, zwif_fw_info_get(&f, on_info) >= 0 ? 1 : 0);
        ASSERT_TRUE(eventually([&] {
            zwnet_lock lk(net_);
            zwif_p i = zwif_rec_get(&f);
            return i != nullptr && i->mgmt && i->mgmt->fw.valid;
        }));
    }
    // Runs a whole update in order: no operation running, meta data read, request started, a
    // duplicate refused, then a wait for the end status (0 or 255). Afterwards it checks the image
    // the model received, the callbacks, the progress and that the library released the operation
    // and the image.
    void run_update(const std::string &path, const std::vector<uint8_t> &img, zwnode_restart_fn restart = nullptr)
    {
        ASSERT_TRUE(no_operation());
        ASSERT_NO_FATAL_FAILURE(read_meta());
        zwif_desc_t f = fw_if_raw();
        // 0x0123 and 0x4567 match the first four bytes of the profile's firmware class data.
        zwif_fw_updt_req_t req{0x0123, 0x4567, 1, 0, path.c_str(), on_req, on_sts, restart};
        ASSERT_GE(start_when_free([&] { return zwif_fw_updt_req(&f, &req); }), 0);
        // A second request while this one runs is refused.
        EXPECT_EQ(ZW_ERR_LAST_OP_NOT_DONE, zwif_fw_updt_req(&f, &req));
        // Up to 60 s for a firmware update event with status 0 (done) or 255 (failed).
        ASSERT_TRUE(eventually(
            [&] {
                for (const app_event &e : rec.of(0))
                    if (e.a == ZWNET_OP_FW_UPDT && (e.b == 0 || e.b == 255))
                        return true;
                return false;
            },
            60s));
        const std::optional<sim::firmware_view> v = model->firmware(n_fw);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(img, v->image);
        // Fragment size taken from the meta data (32 in the profile), not from a library default.
        EXPECT_EQ(32, v->frag_sz);
        EXPECT_TRUE(v->done);
        EXPECT_EQ(0xFF, v->status);
        EXPECT_EQ(0xFF, g_req_sts.load());
        EXPECT_EQ(0xFF, g_final_sts.load());
        EXPECT_EQ(5, g_wait_tm.load());
        EXPECT_EQ(1, g_wait.load());
        std::vector<int> ops;
        for (const app_event &e : rec.of(0))
            if (e.a == ZWNET_OP_FW_UPDT)
                ops.push_back(e.b);
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(1, ops.front());  // the node took the request
        EXPECT_EQ(0, ops.back());   // and the image
        std::lock_guard lk(g_prog_mtx);
        ASSERT_FALSE(g_prog.empty());
        EXPECT_EQ(100, g_prog.back());
        // Strictly increasing, so no percentage is repeated or goes back.
        for (size_t i = 1; i < g_prog.size(); ++i)
            EXPECT_LT(g_prog[i - 1], g_prog[i]);
        for (int p : g_prog)
            EXPECT_EQ(0, p % 2);
        zwnet_lock lk2(net_);
        // No operation is left running and no image is left open.
        EXPECT_EQ(ZWNET_OP_NONE, net_->curr_op);
        zwif_p i = zwif_rec_get(&f);
        ASSERT_NE(nullptr, i);
        EXPECT_EQ(ZWIF_FW_IMG_NONE, i->mgmt->fw.img_kind);  // closed at the end
    }

    // The NOPs that reached the node's address from `from` on (resends of
    // one frame count once).
    std::vector<sim::recorded_frame> nops(uint64_t from = 0) const
    {
        std::vector<sim::recorded_frame> out;
        // Matches frames to n_fw whose whole command is the single byte 0x00, from index `from`
        // on.
        for (const sim::recorded_frame &r : cmds_to(n_fw))
            if (r.index >= from && r.frame.packet.command == std::vector<uint8_t>{0x00})
                out.push_back(r);
        return out;
    }
    // When the node sent its final status report.
    std::chrono::steady_clock::time_point status_time() const
    {
        // Finds the first frame the node sent with class 0x7A, command 0x07. If there is none the
        // test fails, and the default time point is returned.
        for (const sim::recorded_frame &r : gw->sent()) {
            const std::vector<uint8_t> &c = r.frame.packet.command;
            if (r.node_id == n_fw && c.size() >= 2 && c[0] == 0x7A && c[1] == 0x07)
                return r.time;
        }
        ADD_FAILURE() << "no status report";
        return {};
    }
    std::vector<std::pair<int, int>> restarts() const
    {
        std::lock_guard lk(g_restart_mtx);
        return g_restarts;
    }

    std::unique_ptr<sim::node_model> model;
    std::string dir;
    zwif_desc_t d{};
};

TEST_F(FwUpdate, RawImageIsSentFragmentByFragment)
{
    // 1000 / 32 = 31 fragments of 32 bytes (992) plus one of 8, so 32 fragments are expected
    // below.
    const std::vector<uint8_t> img = image_bytes(1000);  // 31 full fragments and one of 8
    // Without an extension the file is read as raw bytes.
    const std::string path = write_raw("image", img);   // no extension: binary
    ASSERT_NO_FATAL_FAILURE(run_update(path, img));
    const sim::firmware_view v = *model->firmware(n_fw);
    EXPECT_EQ(0u, v.crc_errors);
    EXPECT_EQ(32u, v.fragments);
    EXPECT_TRUE(model->violations().empty());
}

TEST_F(FwUpdate, HexImageMadeByObjcopyIsDecodedAndADamagedFragmentIsSentAgain)
{
    const std::vector<uint8_t> img = image_bytes(777);
    const std::string raw = write_raw("image.bin", img);
    const std::string hex = dir + "/image.HEX";  // upper case is HEX too
    // Needs objcopy on the PATH; it writes the 777 bytes as an Intel HEX file, which the library
    // must decode back to the same image.
    ASSERT_EQ(0, std::system(("objcopy -I binary -O ihex " + raw + " " + hex).c_str()));
    // The model damages fragment 5, so its CRC check fails once and the node asks for it again.
    ASSERT_EQ(0, model->corrupt_fw_fragment(n_fw, 5));
    ASSERT_NO_FATAL_FAILURE(run_update(hex, img));
    const sim::firmware_view v = *model->firmware(n_fw);
    EXPECT_EQ(1u, v.crc_errors);
    // The node asked again from the damaged fragment on.
    EXPECT_NE(std::find(v.gets.begin(), v.gets.end(), 5), v.gets.end());
}

// A descriptor taken before the node told its version: the request follows
// the version the node has reported since, with its firmware target.
TEST_F(FwUpdate, TheRequestFollowsTheVersionTheNodeReported)
{
    // `early` is filled while real_ver is 0, and the record is restored to 3 right after, so only
    // the old descriptor claims version 0.
    zwif_desc_t early{};
    {
        zwnet_lock lk(net_);
        zwif_p i = zwif_rec_get(&fw_if_raw());
        ASSERT_NE(nullptr, i);
        i->real_ver = 0;
        zwif_desc_fill(&early, i);
        i->real_ver = 3;
    }
    ASSERT_EQ(0, early.real_ver);
    ASSERT_TRUE(no_operation());
    ASSERT_NO_FATAL_FAILURE(read_meta());
    const std::vector<uint8_t> img = image_bytes(100);
    const std::string path = write_raw("image", img);
    // The fourth field is the firmware target (1), which must show up in byte 8 of the request.
    zwif_fw_updt_req_t req{0x0123, 0x4567, 1, 1, path.c_str(), on_req, on_sts, nullptr};
    ASSERT_GE(start_when_free([&] { return zwif_fw_updt_req(&early, &req); }), 0);
    ASSERT_TRUE(eventually(
        [&] {
            for (const app_event &e : rec.of(0))
                if (e.a == ZWNET_OP_FW_UPDT && (e.b == 0 || e.b == 255))
                    return true;
            return false;
        },
        60s));
    const sim::firmware_view v = *model->firmware(n_fw);
    // 11 bytes is the version 3 form of the request.
    ASSERT_EQ(11u, v.request.size()) << "version 3: target and fragment size";
    EXPECT_EQ(1, v.request[8]) << "the firmware target";
    EXPECT_EQ(32, v.frag_sz);
    EXPECT_EQ(img, v.image);
}

// The node announces a restart of 5 s after the image: the library waits
// that long, then probes it with NOPs until it answers or the request's ten
// tries are spent.
TEST_F(FwUpdate, ARestartingDeviceIsProbedAfterItsWaitUntilItAnswers)
{
    // Away until the test lets it back.
    ASSERT_EQ(0, model->set_fw_restart(n_fw, std::chrono::hours(1)));
    // A restart of one hour keeps the node silent until the test shortens it.
    const std::vector<uint8_t> img = image_bytes(100);
    ASSERT_NO_FATAL_FAILURE(run_update(write_raw("image", img), img, on_restart));
    // At least two probes must be refused before the node is let back; this shows that failed
    // probes repeat without a callback.
    ASSERT_TRUE(eventually([&] { return nops().size() >= 2; }, 30s));
    EXPECT_TRUE(restarts().empty()) << "a failed probe is tried again, not reported";
    // A restart time of 0 lets the node answer the next probe, and the callback then reports
    // status 0.
    ASSERT_EQ(0, model->set_fw_restart(n_fw, std::chrono::milliseconds(0)));
    ASSERT_TRUE(eventually([&] { return !restarts().empty(); }, 30s));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{n_fw, 0}}), restarts());

    const auto probes = nops();
    ASSERT_GE(probes.size(), 3u);
    // Not before the announced wait and the probe's own delay.
    EXPECT_GE(probes.front().time - status_time(), early(5000 + 3000));
    EXPECT_EQ(sim::reply::nack, probes.front().applied);
    EXPECT_EQ(sim::reply::ack, probes.back().applied);
    // The node answered within the budget of ten probes.
    EXPECT_LE(probes.size(), 10u);
    EXPECT_TRUE(eventually([] { return log_count("Node:7 is alive") >= 1; }));
    EXPECT_LE(2u, log_count("zwnet_restart_node_probe_cb: Send NOP with tx status"));
}

TEST_F(FwUpdate, ADeviceThatNeverComesBackIsReportedAfterTenProbes)
{
    ASSERT_EQ(0, model->set_fw_restart(n_fw, std::chrono::hours(1)));
    const std::vector<uint8_t> img = image_bytes(100);
    ASSERT_NO_FATAL_FAILURE(run_update(write_raw("image", img), img, on_restart));
    // The node never returns, so after ten refused NOPs the callback reports status 1.
    ASSERT_TRUE(eventually([&] { return !restarts().empty(); }, 60s));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{n_fw, 1}}), restarts());
    EXPECT_EQ(10u, nops().size());
    for (const sim::recorded_frame &r : nops())
        EXPECT_EQ(sim::reply::nack, r.applied);
    // And then it is left alone.
    EXPECT_FALSE(eventually([&] { return nops().size() > 10; }, scaled(2 * 3000)));
    EXPECT_EQ(1u, restarts().size());
}

TEST_F(FwUpdate, WithoutARestartCallbackNobodyWaitsForTheDevice)
{
    const std::vector<uint8_t> img = image_bytes(100);
    ASSERT_NO_FATAL_FAILURE(run_update(write_raw("image", img), img));
    // The run ends with the same 5 s restart announced, yet with no callback no NOP follows within
    // the wait and the probe delay.
    EXPECT_FALSE(eventually([&] { return !nops().empty(); }, late(5000 + 3000)));
}

// The fragment readers, over a file and over memory: the last fragment is
// short and flagged, and past the end both refuse.
TEST(FwFragRead, FileAndMemoryAgree)
{
    // With 100 bytes and 40-byte fragments, report 1 is bytes 0–39, report 2 is 40–79 and report 3
    // is the 20 bytes 80–99 flagged as last. Reports 4, 0 and 0x7FFF are refused. The same table
    // is checked against both readers.
    const std::vector<uint8_t> img = image_bytes(100);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(img.size(), std::fwrite(img.data(), 1, img.size(), f));
    struct row {
        uint16_t rpt;
        int ok;
        uint16_t len;
        int last;
    };
    for (const row &r : {row{1, 1, 40, 0}, row{2, 1, 40, 0}, row{3, 1, 20, 1}, row{4, 0, 0, 0}, row{0, 0, 0, 0},
                         row{0x7FFF, 0, 0, 0}}) {
        for (int mem = 0; mem < 2; ++mem) {
            uint8_t buf[40]{};
            // len goes in as the buffer size and comes back as the number of bytes read.
            uint16_t len = 40;
            int last = 0;
            const int ok = mem ? zwif_fw_frag_mem_read(img.data(), 100, r.rpt, buf, &len, &last)
                               : zwif_fw_frag_file_read(f, 100, r.rpt, buf, &len, &last);
            SCOPED_TRACE(std::to_string(r.rpt) + (mem ? " memory" : " file"));
            ASSERT_EQ(r.ok, ok);
            if (!ok)
                continue;
            EXPECT_EQ(r.len, len);
            EXPECT_EQ(r.last, last);
            // Report r starts at (r - 1) * 40; for report 3 that is byte 80.
            EXPECT_EQ(0, std::memcmp(buf, img.data() + (r.rpt - 1) * 40, len));
        }
    }
    std::fclose(f);
}

// The tracker, fed its events directly on a running network.
class FwTracker : public HcNet {
protected:
    // Node 8 also has the class, so its events can be fed and shown to be ignored.
    void SetUp() override
    {
        {
            std::lock_guard lk(g_prog_mtx);
            g_prog.clear();
        }
        config c;
        c.nodes = {{n_fw, true, false, false, false, false, {0x7A}, 0}, {8, true, false, false, false, false, {0x7A}, 0}};
        ASSERT_NO_FATAL_FAILURE(start(c));
        zwnet_lock lk(net_);
        net_->init.notify = on_notify_fw;
    }
    // Tracks an update of node n_fw as a request would.
    void begin()
    {
        tracked = intf(n_fw, 0x7A);
        ASSERT_EQ(0, start_when_free([&] {
            zwnet_lock lk(net_);
            return zwnet_op_begin(net_, ZWNET_OP_FW_UPDT);
        }));
        zwnet_lock lk(net_);
        ASSERT_EQ(1, zwnet_fw_updt_sm(net_, ZWNET_FW_EVT_REQ, &tracked));
        // A second request is refused while this one is tracked.
        ASSERT_EQ(0, zwnet_fw_updt_sm(net_, ZWNET_FW_EVT_REQ, &tracked));
        t0 = steady::now();
    }
    void feed(int evt, uint8_t val, uint8_t node_id = n_fw)
    {
        // Events for the tracked node carry the same descriptor; those for another node get a
        // fresh one.
        zwnet_fw_evt_t e{val, 0, 0, node_id == n_fw ? tracked : intf(node_id, 0x7A)};
        zwnet_lock lk(net_);
        zwnet_fw_updt_sm(net_, evt, &e);
    }
    std::vector<int> fw_ops() const
    {
        std::vector<int> out;
        for (const app_event &e : rec.of(0))
            if (e.a == ZWNET_OP_FW_UPDT)
                out.push_back(e.b);
        return out;
    }
    bool ended_with(int sts)
    {
        return eventually([&] {
            std::vector<int> o = fw_ops();
            return !o.empty() && o.back() == sts;
        }, 60s);
    }
    // Tracker state read under the lock: 1 after the request, 3 once progress reaches 100, 0 after
    // the end.
    uint32_t state()
    {
        zwnet_lock lk(net_);
        return net_->fw->state;
    }

    zwif_desc_t tracked{};
    steady::time_point t0;
};

TEST_F(FwTracker, ProgressIsTheLargestEvenPercentReachedNeverBehind)
{
    struct row {
        std::vector<uint8_t> fed;
        std::vector<int> notified;
    };
    // Worked cases: 1, 3, 5 notify 2 and 4; 10, 7, 12, 13, 50 notify 10, 12 and 50, because 7 is
    // behind and 13 rounds down to the 12 already sent.
    for (const row &r : {row{{1, 3, 5}, {2, 4}},
                         row{{100}, {100}},  // one large fragment: all of it at once
                         row{{10, 7, 12, 13, 50}, {10, 12, 50}}}) {
        ASSERT_NO_FATAL_FAILURE(begin());
        feed(ZWNET_FW_EVT_REQ_RPT, 0xFF);
        for (uint8_t p : r.fed)
            feed(ZWNET_FW_EVT_PROG, p);
        // Progress is completed to 100 if the row stops short; the tracker must reach state 3
        // before the final status.
        if (r.fed.back() < 100)
            feed(ZWNET_FW_EVT_PROG, 100);
        ASSERT_TRUE(eventually([&] { return state() == 3; }));
        feed(ZWNET_FW_EVT_STS, 0xFF);
        ASSERT_TRUE(ended_with(0));
        std::vector<int> want = r.notified;
        // 100 is always notified last, so rows that stop short expect it appended.
        if (want.back() != 100)
            want.push_back(100);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(g_prog_mtx);
            return g_prog == want;
        })) << "after " << r.fed.size() << " progress events";
        std::lock_guard lk(g_prog_mtx);
        g_prog.clear();
    }
}

TEST_F(FwTracker, FinalStatusDecidesAndOtherNodesAreIgnored)
{
    struct row {
        uint8_t sts;
        int op_sts;
    };
    // Final statuses 0xFD, 0xFE and 0xFF end the operation with 0; 0x01 and 0x00 end it with 255.
    for (const row &r : {row{0xFD, 0}, row{0xFE, 0}, row{0xFF, 0}, row{0x01, 255}, row{0x00, 255}}) {
        ASSERT_NO_FATAL_FAILURE(begin());
        // A report from node 8 leaves the state at 1, which shows that only the tracked node moves
        // the tracker.
        feed(ZWNET_FW_EVT_REQ_RPT, 0xFF, 8);  // another node: ignored
        EXPECT_EQ(1u, state());
        feed(ZWNET_FW_EVT_REQ_RPT, 0xFF);
        feed(ZWNET_FW_EVT_PROG, 100);
        feed(ZWNET_FW_EVT_STS, 0x00, 8);  // another node's failure: ignored
        EXPECT_EQ(3u, state());
        feed(ZWNET_FW_EVT_STS, r.sts);
        ASSERT_TRUE(ended_with(r.op_sts)) << int(r.sts);
        EXPECT_EQ(0u, state());
        ASSERT_TRUE(no_operation());
    }
}

TEST_F(FwTracker, RefusedRequestFailsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(begin());
    // Any request status but 0xFF ends the update at once, with no progress or final status.
    feed(ZWNET_FW_EVT_REQ_RPT, 0x02);
    ASSERT_TRUE(ended_with(255));
    EXPECT_EQ(0u, state());
    ASSERT_TRUE(no_operation());
}

TEST_F(FwTracker, SilentNodeFailsTheUpdateAfterTheStepTime)
{
    ASSERT_NO_FATAL_FAILURE(begin());
    ASSERT_TRUE(ended_with(255));
    // With no events at all, the failure comes only after ZWNET_FW_STEP_MS.
    EXPECT_GE(steady::now() - t0, early(ZWNET_FW_STEP_MS));
    EXPECT_EQ(0u, state());
    ASSERT_TRUE(no_operation());
    // Only the failure was notified.
    EXPECT_EQ(std::vector<int>{255}, fw_ops());
}

}  // namespace
}  // namespace hc_test
