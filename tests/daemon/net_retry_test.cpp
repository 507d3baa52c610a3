// A network whose start fails is started again after a growing pause, and a
// stored gateway that does not answer at start-up is checked again, until
// the network runs, a gateway is set or the network is stopped: against the
// host-controller library and the gateway simulator over real loopback UDP.
// The simulator drops every datagram at its sockets to play a gateway that
// is gone; in this namespace discovery finds no gateway at all, so a stored
// one never answers here.
#include "net_support.h"

#include "daemon/zwp_net_list.h"
#include "daemon/zwp_zwave_client.h"
#include "hcapi/zip/zip_platform.h"

#include <malloc.h>


#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace net_test;
using clock_type = std::chrono::steady_clock;

size_t entries_of(const char *dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
} // namespace
// The sanitizer's allocator counts every thread's blocks (g++ ships no header
// for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace {
size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
// One arena for every thread, set before any thread starts, so that the
// main arena's figures count what the library's and the daemon's threads
// hold too.
const int one_arena = mallopt(M_ARENA_MAX, 1);

size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

// Threads, descriptors and heap bytes of this process.
struct footprint {
    size_t threads = entries_of("/proc/self/task");
    size_t fds = entries_of("/proc/self/fd");
    size_t heap = heap_in_use();
};

// Polls like eventually(); also hands back when the condition was last seen
// false, a time before which it cannot have come true.
bool eventually_after(const std::function<bool()> &cond, clock_type::time_point *last_false,
                      std::chrono::milliseconds timeout = 20s)
{
    const auto until = clock_type::now() + timeout;
    for (;;) {
        const auto before = clock_type::now();
        if (cond())
            return true;
        *last_false = before;
        if (before >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The pause seam for records made in the scope (read when they are made).
struct pause_seam {
    explicit pause_seam(const char *second_ms) { setenv("ZW_TEST_PAUSE_MS", second_ms, 1); }
    ~pause_seam() { unsetenv("ZW_TEST_PAUSE_MS"); }
};

// The start tests' log sink, installed before any thread runs: lines go to
// the capture, or, while `counting`, are only counted, so that a measure of
// the heap does not see the log grow: the failed initialisations and the
// pauses told, in order.
struct log_counts {
    static inline std::atomic<bool> counting{false};
    static inline std::atomic<unsigned> failures{0};
    static inline std::atomic<unsigned> told_count{0};
    static inline std::atomic<unsigned> told[8]{};

    static void count_from_now()
    {
        failures = 0;
        told_count = 0;
        counting = true;
    }
    static std::vector<unsigned> pauses()
    {
        std::vector<unsigned> out;
        for (unsigned i = 0; i < told_count.load() && i < std::size(told); i++)
            out.push_back(told[i].load());
        return out;
    }
    static int sink(int priority, const char *format, ...)
    {
        char line[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (!counting.load())
            return zw_test::capture_line(priority, "%s", line);
        static const char pause[] = "[warning] Starting the network again in ";
        if (std::strcmp(line, "[error] Failed to initialize network\n") == 0)
            failures++;
        if (std::strncmp(line, pause, sizeof pause - 1) == 0) {
            const unsigned at = told_count++;
            if (at < std::size(told))
                told[at] = static_cast<unsigned>(std::strtoul(line + sizeof pause - 1, nullptr, 10));
        }
        return 0;
    }
};

// The "again in N s" seconds that the log told, in order.
std::vector<unsigned> pauses_told(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<unsigned> told;
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0)
            told.push_back(static_cast<unsigned>(std::stoul(line.substr(prefix.size()))));
    return told;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

const std::string start_thread = "ANetStartHdlr";
const std::string start_pause_told = "[warning] Starting the network again in ";

struct start_retry_fixture : ::testing::Test {
    zw_test::log_capture log;
    data_dir dir;
    zwp_net_config_t config{};
    std::string address = sim_address();
    std::unique_ptr<sim_gateway> sim;
    zwp_net_t *net = nullptr;

    // Before any thread runs; the capture puts the sink it found back when
    // `log` goes.
    start_retry_fixture()
    {
        log_counts::counting = false;
        ZWS_LOG_FUNC = log_counts::sink;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(net_env_init(dir, &config));
        sim = std::make_unique<sim_gateway>(address);
        ASSERT_EQ(sim->start(), 0) << sim->gw.last_error();
    }
    void TearDown() override
    {
        net_free();
        sim->gw.stop();
        plt_tick_ms_set(0);
        if (!zwscn_is_running())
            zwscn_init();
        net_env_exit();
    }

    void net_make(uint8_t psk_len = 0)
    {
        ASSERT_EQ(zwp_net_create(&net, zwp_net_list_fixed_id, &config, nullptr, nullptr, nullptr), 0);
        zwp_gw_t gw = gw_of(address);
        gw.psk_len = psk_len;
        zwp_net_gw_params_set(net, &gw);
    }
    void net_free()
    {
        if (!net)
            return;
        EXPECT_EQ(zwp_net_stop(net), 0);
        zwp_net_free(net);
        net = nullptr;
    }
    unsigned failed() const
    {
        unsigned n = 0;
        zwp_net_start_attempts_get(net, nullptr, &n);
        return n;
    }
    zwp_net_op_state_t op_state() const
    {
        zwp_net_op_state_t state{};
        zwp_net_op_state_get(net, &state);
        return state;
    }
    bool initialised() const
    {
        return zwp_net_start_result_get(net) == 0 && zwp_net_init_state_get(net) == ZWP_NET_INITIALISED;
    }
};

bool same(const zwp_net_op_state_t &a, const zwp_net_op_state_t &b)
{
    return a.current == b.current && a.status == b.status && a.total_nodes == b.total_nodes &&
           a.completed_nodes == b.completed_nodes && a.previous == b.previous;
}

// At real pauses and time-outs: each kind of failed start is made again
// after the first pause, and the network runs once the cause is gone, with
// no call from outside. Meanwhile the operation fields show the failure.
TEST_F(start_retry_fixture, AFailedStartIsMadeAgainAndRunsOnceTheCauseIsGone)
{
    struct failure_case {
        const char *what;
        const char *logged;
        std::function<void(start_retry_fixture &)> fail;
        std::function<void(start_retry_fixture &)> heal;
    };
    const failure_case cases[] = {
        {"the gateway drops every datagram, both ways", "[error] Failed to initialize network\n",
         [](start_retry_fixture &f) { f.sim->gw.set_loss(100); },
         [](start_retry_fixture &f) { f.sim->gw.set_loss(0); }},
        {"the scene library does not run", "[error] zwscn_init_network with error:",
         [](start_retry_fixture &) { zwscn_shutdown(); }, [](start_retry_fixture &) { zwscn_init(); }},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        c.fail(*this);
        ASSERT_NO_FATAL_FAILURE(net_make());
        ASSERT_EQ(zwp_net_start_async(net), 0);
        clock_type::time_point failed_after{};
        ASSERT_TRUE(eventually_after([&] { return failed() >= 1; }, &failed_after, 60s));
        EXPECT_EQ(zwp_net_start_result_get(net), 22);
        EXPECT_TRUE(same(op_state(), {0, ZWP_NET_OP_FAILED, 0, 0, ZWNET_OP_INITIALIZE}));
        EXPECT_TRUE(eventually([&] { return log.has(start_pause_told + "5 s\n"); }));
        EXPECT_TRUE(log.contains(c.logged)) << "the failure is told as before";
        c.heal(*this);
        clock_type::time_point ran_after{};
        ASSERT_TRUE(eventually_after([&] { return initialised(); }, &ran_after, 40s)) << "runs once healed";
        EXPECT_GE(clock_type::now() - failed_after, std::chrono::seconds(ZWP_NET_START_PAUSE_FIRST_S))
            << "not before the first pause has passed";
        EXPECT_TRUE(same(op_state(), {0, ZWP_NET_OP_DONE, 0, 0, ZWNET_OP_INITIALIZE}));
        ASSERT_EQ(zwp_net_desc_lock(net), 0) << "the tree exists";
        zwp_net_desc_unlock(net);
        zwscn_network_view_t view;
        EXPECT_TRUE(zwscn_network_view_get(net, &view) && view.bound) << "and the scene library has the network";
        unsigned begun = 0;
        zwp_net_start_attempts_get(net, &begun, nullptr);
        EXPECT_GE(begun, 2u);
        EXPECT_GT(thread_names().count("HCAPINet"), 0u);
        net_free();
    }
    EXPECT_GT(sim->gw.dropped().received, 0u);
}

// A stop, or a gateway set (which stops the network first), during the
// pause between two starts ends it at once.
TEST_F(start_retry_fixture, AStopDuringThePauseEndsAtOnce)
{
    struct failure_case {
        const char *what;
        uint8_t psk_len;
        bool scene_down;
    };
    // A key too short for the library refuses the start at once; without the
    // scene library the network starts and is then let go.
    const failure_case cases[] = {
        {"the library refuses the start", 5, false},
        {"the scene library does not run", 0, true},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.scene_down)
            zwscn_shutdown();
        ASSERT_NO_FATAL_FAILURE(net_make(c.psk_len));
        ASSERT_EQ(zwp_net_start_async(net), 0);
        ASSERT_TRUE(eventually([&] { return failed() >= 1; }, 60s));
        ASSERT_TRUE(eventually([&] { return log.has(start_pause_told + "5 s\n"); }));
        const auto stopping = clock_type::now();
        EXPECT_EQ(zwp_net_stop(net), 0);
        EXPECT_LT(clock_type::now() - stopping, 1s);
        EXPECT_EQ(thread_names().count(start_thread), 0u);
        EXPECT_EQ(zwp_net_init_state_get(net), ZWP_NET_STOPPED);
        EXPECT_TRUE(same(op_state(), {0, ZWP_NET_OP_FAILED, 0, 0, ZWNET_OP_INITIALIZE})) << "the stop changes nothing";
        unsigned begun = 0;
        zwp_net_start_attempts_get(net, &begun, nullptr);
        EXPECT_EQ(begun, 1u) << "no start after the stop";
        zwp_net_free(net);
        net = nullptr;
        if (c.scene_down)
            zwscn_init();
    }
}

// Twenty failed starts in a row, each through the library (its threads, its
// sockets, its initialisation) and the status thread, leave the process as
// it was; the log tells the pause only when it grows. Short pauses and a
// short library tick keep it quick.
TEST_F(start_retry_fixture, TwentyFailedStartsLeaveThreadsDescriptorsAndMemoryWhereTheyWere)
{
    constexpr unsigned rounds = 20;
    plt_tick_ms_set(5);
    pause_seam seam("5");
    sim->gw.set_loss(100);
    // Once first: what the first start of a process makes for good (the
    // library's own state, the scene library's) is not counted.
    ASSERT_NO_FATAL_FAILURE(net_make());
    ASSERT_EQ(zwp_net_start_async(net), 0);
    ASSERT_TRUE(eventually([&] { return failed() >= 1; }, 60s));
    net_free();
    ASSERT_NO_FATAL_FAILURE(net_make());
    EXPECT_TRUE(eventually([] { return thread_names().count(start_thread) == 0; }));
    log_counts::count_from_now();
    const footprint before;

    ASSERT_EQ(zwp_net_start_async(net), 0);
    ASSERT_TRUE(eventually([&] { return failed() >= rounds; }, 120s));
    EXPECT_EQ(zwp_net_stop(net), 0);
    EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") <= before.threads; }));
    const footprint after;
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.fds, before.fds);
    // A few hundred bytes of room for the allocator's own bookkeeping: a
    // start that left a status-thread record or a library network behind
    // would pass it after twenty.
    EXPECT_LT(after.heap, before.heap + 1024) << before.heap << " -> " << after.heap;
    log_counts::counting = false;
    EXPECT_EQ(log_counts::pauses(), (std::vector<unsigned>{5, 10, 20, 30}));
    EXPECT_GE(log_counts::failures.load(), rounds);
}

// The simulator's lossy link, which the tests above lean on: while it loses
// everything, nothing that reaches its sockets is taken and nothing it sends
// leaves them; switched off, both ways work again at once. Each lost
// datagram is followed by one sent with the link sound: on loopback the
// second comes first only when the first was lost.
TEST(sim_gateway_loss, TheGatewayLosesWhatItReadsAndWhatItSendsWhileSwitchedOn)
{
    const std::string address = sim_address();
    sim::gateway_config config;
    config.address = address;
    sim::gateway gw(config);
    ASSERT_EQ(gw.start(), 0) << gw.last_error();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t len = sizeof here;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&here), sizeof here), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&here), &len), 0);
    const sim::endpoint me{"127.0.0.1", ntohs(here.sin_port)};
    sockaddr_in there{};
    there.sin_family = AF_INET;
    there.sin_port = htons(gw.port());
    there.sin_addr.s_addr = inet_addr(address.c_str());
    const auto to_gateway = [&](uint8_t byte) {
        return sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&there), sizeof there) == 1;
    };
    timeval wait{5, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    const auto from_gateway = [&]() {
        uint8_t byte = 0;
        return recv(fd, &byte, 1, 0) == 1 ? int{byte} : -1;
    };

    for (unsigned percent : {100u, 0u}) {
        SCOPED_TRACE(percent);
        gw.set_loss(percent);
        ASSERT_TRUE(to_gateway(0xA1));
        ASSERT_EQ(gw.send_raw({0xB1}, 0, me), 0);
        // Its loop reads the first datagram before the link is sound again.
        if (percent) {
            ASSERT_TRUE(eventually([&] { return gw.dropped().received == 1; }));
        }
        gw.set_loss(0);
        ASSERT_TRUE(to_gateway(0xA2));
        ASSERT_EQ(gw.send_raw({0xB2}, 0, me), 0);
        ASSERT_TRUE(gw.wait_for([](const sim::recorded_frame &r) { return r.bytes == std::vector<uint8_t>{0xA2}; },
                                5s));
        const auto received = gw.received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.front().bytes, std::vector<uint8_t>{percent ? uint8_t{0xA2} : uint8_t{0xA1}});
        EXPECT_EQ(from_gateway(), percent ? 0xB2 : 0xB1);
        if (!percent) {
            EXPECT_EQ(from_gateway(), 0xB2);
        }
        gw.clear_records();
    }
    EXPECT_EQ(gw.dropped().received, 1u);
    EXPECT_EQ(gw.dropped().sent, 1u);
    close(fd);
    gw.stop();
}

// ---------------------------------------------------------------------------
// The stored gateway checked again
// ---------------------------------------------------------------------------

const std::string check_pause_told = "[warning] Checking the stored Z/IP gateway again in ";
const std::string not_found = "[error] Cannot find Z/IP Gateway cache entry from discovery. Z/IP Gateway not initialize.\n";

struct recheck_fixture : ::testing::Test {
    zw_test::log_capture log;
    data_dir dir;
    zwp_zwave_client_t *client = nullptr;
    std::atomic<int> found{0};

    void SetUp() override
    {
        ASSERT_EQ(zwu_apr_init(0, nullptr), 0);
        std::ofstream(dir.var + "/networks/zip_server.txt") << "10.0.0.9|41231\n";
    }
    void TearDown() override
    {
        zwp_zwave_client_destroy(client);
        zwu_apr_exit();
    }
    static int found_cb(void *user)
    {
        static_cast<recheck_fixture *>(user)->found++;
        return 0;
    }
    void make_and_recheck()
    {
        ASSERT_EQ(zwp_zwave_client_create(&client, dir.var.c_str()), 0);
        zwp_gw_t gw{};
        ASSERT_EQ(zwp_zwave_client_gw_get(client, &gw), 22) << "the stored gateway did not answer";
        ASSERT_EQ(zwp_zwave_client_recheck_start(client, found_cb, this), 0);
        ASSERT_TRUE(zwp_zwave_client_rechecking(client));
    }
};

TEST_F(recheck_fixture, AStoredGatewayThatDoesNotAnswerIsCheckedAgainAfterGrowingPausesAndQuietly)
{
    pause_seam seam("10");
    ASSERT_NO_FATAL_FAILURE(make_and_recheck());
    // Seven checks again: the pause has stopped growing for the last three.
    const std::string quiet_check = "[debug] zwave_client: Starting discovery ip v4\n";
    ASSERT_TRUE(eventually([&] { return count_of(log.lines(), quiet_check) >= 7; }, 60s));
    zwp_zwave_client_recheck_stop(client);
    EXPECT_FALSE(zwp_zwave_client_rechecking(client));

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(pauses_told(lines, check_pause_told), (std::vector<unsigned>{2, 4, 8, 16, 30}));
    EXPECT_EQ(count_of(lines, not_found), 1u) << "the first failure is told once";
    EXPECT_EQ(count_of(lines, "[error] zwave_client: Starting discovery ip v4\n"), 1u) << "only the first check is loud";
    EXPECT_EQ(count_of(lines, "[warning] No ZIP server selected for initialization\n"), 1u);
    EXPECT_EQ(found.load(), 0);
    zwp_gw_t gw{};
    EXPECT_EQ(zwp_zwave_client_gw_get(client, &gw), 22);
    EXPECT_EQ(zwp_zwave_client_stored_take(client), 22) << "nothing was found to take";
}

// At the real first pause: a gateway set, the stop and the record's end
// each end the checks at once.
TEST_F(recheck_fixture, AGatewaySetOrAStopEndsTheChecksAtOnce)
{
    zwp_gw_t set = gw_of("127.0.0.1");
    struct end_case {
        const char *what;
        std::function<void()> act;
    };
    const end_case cases[] = {
        {"a gateway set", [&] { ASSERT_EQ(zwp_zwave_client_gw_set(client, &set), 0); }},
        {"the stop", [&] { zwp_zwave_client_recheck_stop(client); }},
        {"the record's end",
         [&] {
             zwp_zwave_client_destroy(client);
             client = nullptr;
         }},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::filesystem::remove(dir.var + "/networks/zip_server.txt.bad");
        std::ofstream(dir.var + "/networks/zip_server.txt", std::ios::trunc) << "10.0.0.9|41231\n";
        ASSERT_NO_FATAL_FAILURE(make_and_recheck());
        ASSERT_TRUE(eventually([&] { return log.has(check_pause_told + "2 s\n"); }));
        const auto acting = clock_type::now();
        c.act();
        ASSERT_TRUE(eventually([&] { return !zwp_zwave_client_rechecking(client); }));
        EXPECT_LT(clock_type::now() - acting, 1s);
        EXPECT_EQ(thread_names().count("ANetGwCheckHdlr"), 0u);
        EXPECT_EQ(found.load(), 0);
        if (client) {
            zwp_gw_t gw{};
            EXPECT_EQ(zwp_zwave_client_gw_get(client, &gw), c.what == cases[0].what ? 0 : 22);
            EXPECT_EQ(zwp_zwave_client_stored_take(client), 22);
            zwp_zwave_client_destroy(client);
            client = nullptr;
        }
    }
}

} // namespace
