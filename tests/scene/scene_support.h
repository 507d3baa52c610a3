// The scene library's tests: a network bound with action callbacks that
// record what they are handed, a storage folder on disk, a clock the test
// sets, and builders of records and report values.
#pragma once

#include "scene/zwscn.h"
#include "tests/support/zws_log_capture.h"
#include "util/zws_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace scene_test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A fresh folder, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zwscn-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(path))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Takes the files of `from` as a power cut leaves them to the next start.
    // The storage writer may be at work there: a file it renames or removes
    // under the copy (its temporary file) is not there to take.
    void fill_from(const std::string &from) const
    {
        std::error_code none;
        for (const auto &e : std::filesystem::directory_iterator(from, none)) {
            std::error_code gone;
            if (e.is_regular_file(gone))
                std::filesystem::copy_file(e.path(), path + "/" + e.path().filename().string(), gone);
        }
    }
};

// One call of an action callback.
struct call {
    char what = 's'; // 's' set, 'g' get
    uint8_t node_id = 0;
    uint8_t ep_id = 0;
    uint16_t cls = 0;
    int kind = 0;
    std::vector<uint8_t> data; // the first 8 bytes, or none
    bool has_cmpl = false;
    std::thread::id thread;
};

// The daemon's network record, as far as the callbacks need one.
struct fake_net {
    std::mutex lock;
    std::vector<call> calls;
    std::atomic<int> set_result{0};
    zwscn_cmpl_fn cmpl = nullptr;
    // Held by a callback while `hold` is set, to keep the Scene thread busy.
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    // Called on the Scene thread after each call is noted (set it before
    // any scene runs): what the daemon's callbacks do meanwhile.
    std::function<void(const call &)> on_call;

    std::vector<call> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls.size();
    }
};

inline void note(void *ctx, char what, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data,
                 zwscn_cmpl_fn cmpl)
{
    auto *net = static_cast<fake_net *>(ctx);
    call c{what, node_id, ep_id, cls, kind, {}, cmpl != nullptr, std::this_thread::get_id()};
    if (data) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        c.data.assign(bytes, bytes + 8); // the library hands at least 8 bytes
    }
    std::free(data);
    {
        std::lock_guard<std::mutex> guard(net->lock);
        net->calls.push_back(c);
        if (cmpl)
            net->cmpl = cmpl;
    }
    if (net->on_call)
        net->on_call(c);
    while (net->hold) {
        net->held = true;
        std::this_thread::sleep_for(1ms);
    }
    net->held = false;
}

inline int fake_set(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data,
                    zwscn_cmpl_fn cmpl)
{
    note(ctx, 's', node_id, ep_id, cls, kind, data, cmpl);
    return static_cast<fake_net *>(ctx)->set_result.load();
}

inline int fake_get(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data,
                    zwscn_poll_req_t *)
{
    note(ctx, 'g', node_id, ep_id, cls, kind, data, nullptr);
    return 0;
}

// The clock of the library while a test runs.
inline std::atomic<uint64_t> g_now{0};
inline uint64_t fake_clock() { return g_now.load(); }
// The monotonic clock: it moves only when time passes, not when the wall
// clock is set.
inline std::atomic<uint64_t> g_mono{1000};
inline uint64_t fake_mono() { return g_mono.load(); }
// Sets the wall clock and tells the library: to the library a step of the
// clock, unless `time_passes` moved the monotonic clock as far.
inline void clock_to(uint64_t t)
{
    g_now = t;
    zwscn_clock_set(fake_clock);
}
// Time passes: both clocks move on.
inline void time_passes(uint64_t seconds)
{
    g_mono += seconds;
    clock_to(g_now + seconds);
}

// 2024-01-15 (a Monday) hh:mm:ss UTC.
constexpr uint64_t monday_utc(int hour, int minute, int second = 0)
{
    return 1705276800ull + static_cast<uint64_t>(hour * 3600 + minute * 60 + second);
}

constexpr const char *net_key = "0102030405060708C0FFEE01";

inline zwscn_init_network_t bind_record(fake_net *net, const std::string &dir, const char *zone = "Europe/Berlin")
{
    zwscn_init_network_t p{};
    p.ctx = net;
    std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", net_key);
    std::snprintf(p.time_zone, sizeof p.time_zone, "%s", zone);
    std::snprintf(p.stor_dir, sizeof p.stor_dir, "%s", dir.c_str());
    p.action_set = fake_set;
    p.action_get = fake_get;
    return p;
}

// Records that own their blocks.
struct action_rec {
    zwscn_action_t rec{};
    std::vector<uint8_t> block;
};
struct event_rec {
    zwscn_event_t rec{};
    std::vector<uint8_t> block;
};

inline action_rec action(uint8_t node_id, uint8_t ep_id, uint16_t cls, std::vector<uint8_t> block, uint8_t cmd = 4)
{
    action_rec a;
    a.block = std::move(block);
    a.rec.actype = 1;
    a.rec.cmd = cmd;
    a.rec.ifd = zwscn_ifd(node_id, ep_id, cls);
    return a;
}

inline event_rec event(uint8_t node_id, uint8_t ep_id, uint16_t cls, uint8_t cmd, std::vector<uint8_t> block)
{
    event_rec e;
    e.block = std::move(block);
    e.rec.evtype = 1;
    e.rec.cmd = cmd;
    e.rec.ifd = zwscn_ifd(node_id, ep_id, cls);
    return e;
}

// A Multilevel Sensor event: `type` and `unit`, from low to high with one
// decimal (1-byte and 2-byte values).
inline event_rec sensor_event(uint8_t node_id, uint8_t type, int16_t low_tenths, int16_t high_tenths)
{
    std::vector<uint8_t> b(32, 0);
    b[0] = type;
    b[1] = 1;
    b[3] = 2;
    b[4] = static_cast<uint8_t>(low_tenths >> 8);
    b[5] = static_cast<uint8_t>(low_tenths);
    b[8] = type;
    b[9] = 1;
    b[11] = 2;
    b[12] = static_cast<uint8_t>(high_tenths >> 8);
    b[13] = static_cast<uint8_t>(high_tenths);
    return event(node_id, 0, 0x31, 2, b);
}

struct scene_def {
    std::string name = "scene";
    uint32_t id = 0;
    uint8_t active = 1;
    std::vector<action_rec> actions;
    std::vector<zwscn_schedule_t> schedules;
    std::vector<event_rec> events;
};

inline int save(void *ctx, scene_def def, uint32_t *id)
{
    zwscn_scene_t scene{};
    std::snprintf(scene.name, sizeof scene.name, "%s", def.name.c_str());
    scene.scened = def.id;
    scene.active = def.active;
    std::vector<zwscn_action_t> actions;
    for (action_rec &a : def.actions) {
        a.rec.param = a.block.empty() ? nullptr : a.block.data();
        a.rec.param_len = static_cast<uint32_t>(a.block.size());
        actions.push_back(a.rec);
    }
    std::vector<zwscn_event_t> events;
    for (event_rec &e : def.events) {
        e.rec.param = e.block.empty() ? nullptr : e.block.data();
        e.rec.param_len = static_cast<uint32_t>(e.block.size());
        events.push_back(e.rec);
    }
    return zwscn_save_scene(ctx, &scene, actions.data(), static_cast<int>(actions.size()), def.schedules.data(),
                            static_cast<int>(def.schedules.size()), events.data(), static_cast<int>(events.size()),
                            id);
}

// A security scene with its arm, disarm and alarm events.
struct security_def {
    zwscn_security_scene_t rec{};
    std::vector<event_rec> lists[3];
};

inline int save_security(void *ctx, security_def &def, uint32_t *id)
{
    std::vector<zwscn_event_t> lists[3];
    for (int i = 0; i < 3; i++)
        for (event_rec &e : def.lists[i]) {
            e.rec.param = e.block.empty() ? nullptr : e.block.data();
            e.rec.param_len = static_cast<uint32_t>(e.block.size());
            lists[i].push_back(e.rec);
        }
    return zwscn_save_security_scene(ctx, &def.rec, lists[0].data(), static_cast<int>(lists[0].size()),
                                     lists[1].data(), static_cast<int>(lists[1].size()), lists[2].data(),
                                     static_cast<int>(lists[2].size()), id);
}

// Report values as the daemon's hooks hand them.
inline std::vector<uint8_t> value_report(uint64_t time, uint8_t value)
{
    std::vector<uint8_t> r(16, 0);
    std::memcpy(r.data(), &time, sizeof time);
    r[8] = value;
    return r;
}

inline std::vector<uint8_t> sensor_report(uint64_t time, uint8_t type, int16_t tenths, uint8_t scale = 0)
{
    std::vector<uint8_t> r(16, 0);
    std::memcpy(r.data(), &time, sizeof time);
    r[8] = type;
    r[9] = 1;
    r[10] = scale;
    r[11] = 2;
    r[12] = static_cast<uint8_t>(tenths >> 8);
    r[13] = static_cast<uint8_t>(tenths);
    return r;
}

// A bound network with its folder, the library running and the clock ours.
struct scene_fixture : ::testing::Test {
    zw_test::log_capture log;
    temp_dir dir;
    fake_net net;
    zwscn_hooks_t hooks{};

    void SetUp() override
    {
        g_now = monday_utc(5, 0, 30);
        zwscn_monotonic_set(fake_mono);
        zwscn_clock_set(fake_clock);
        ASSERT_EQ(zwscn_init(), 0);
        ASSERT_NO_FATAL_FAILURE(bind());
    }
    void TearDown() override
    {
        zwscn_exit_network(&net);
        zwscn_shutdown();
        zwscn_clock_set(nullptr);
        zwscn_monotonic_set(nullptr);
    }

    void bind(const char *zone = "Europe/Berlin")
    {
        const zwscn_init_network_t p = bind_record(&net, dir.path, zone);
        zwscn_hooks_t *block = nullptr;
        ASSERT_EQ(zwscn_init_network(&p, &block), 0);
        ASSERT_NE(block, nullptr);
        hooks = *block;
        std::free(block);
    }
    void rebind()
    {
        zwscn_exit_network(&net);
        bind();
    }

    void report(uint8_t node_id, uint16_t cls, int kind, const std::vector<uint8_t> &record, uint8_t ep_id = 0)
    {
        hooks.report(&net, node_id, ep_id, cls, kind, record.data(), record.size());
    }

    // Runs a scene whose one action marks the point reached: every piece of
    // work queued before it has been done once its action shows. Returns
    // the calls before the mark. Only the marker's set marks: a status
    // update reads node 99 too, and that read can come before the marker
    // has run.
    std::vector<call> through(uint32_t marker)
    {
        const size_t before = net.count();
        EXPECT_EQ(zwscn_execute_scene(&net, marker), 0);
        std::vector<call> calls;
        EXPECT_TRUE(eventually([&] {
            calls = net.seen();
            for (size_t i = before; i < calls.size(); i++)
                if (calls[i].node_id == 99 && calls[i].what == 's') {
                    calls.resize(i);
                    return true;
                }
            return false;
        }));
        return calls;
    }
    uint32_t marker_scene()
    {
        uint32_t id = 0;
        scene_def mark;
        mark.name = "mark";
        mark.actions.push_back(action(99, 0, 0x20, {0x11}));
        EXPECT_EQ(save(&net, mark, &id), 0);
        return id;
    }

    zwscn_scene_t scene_of(uint32_t id)
    {
        zwscn_scene_t out{};
        zwscn_scene_t *copy = nullptr;
        EXPECT_EQ(zwscn_get_scene(&net, id, &copy), 0);
        if (copy)
            out = *copy;
        std::free(copy);
        return out;
    }
    zwscn_action_t action_of(uint32_t id, int index)
    {
        zwscn_action_t out{};
        zwscn_action_t *copy = nullptr;
        EXPECT_EQ(zwscn_get_action_by_index(&net, id, index, &copy), 0);
        if (copy) {
            out = *copy;
            out.param = nullptr;
            std::free(copy->param);
        }
        std::free(copy);
        return out;
    }
    zwscn_event_t event_of(uint32_t id, int index)
    {
        zwscn_event_t out{};
        zwscn_event_t *copy = nullptr;
        EXPECT_EQ(zwscn_get_event_by_index(&net, id, index, &copy), 0);
        if (copy) {
            out = *copy;
            out.param = nullptr;
            std::free(copy->param);
        }
        std::free(copy);
        return out;
    }
};

// The calls that set node `node_id`.
inline size_t sets_of(const std::vector<call> &calls, uint8_t node_id)
{
    size_t n = 0;
    for (const call &c : calls)
        n += c.what == 's' && c.node_id == node_id ? 1 : 0;
    return n;
}

// A security scene as a client reads it (its state events freed).
inline zwscn_security_scene_t security_of(void *ctx, uint32_t id)
{
    zwscn_security_scene_t out{};
    zwscn_security_scene_obj *obj = nullptr;
    EXPECT_EQ(zwscn_get_security_scene(ctx, id, &obj), 0);
    if (obj) {
        EXPECT_EQ(zwscn_security_scene_copy(&out, obj), 0);
        zwscn_security_scene_free(obj);
    }
    for (zwscn_state_t *st : {&out.lt_arm, &out.lt_disarm, &out.lt_alarm_on, &out.lt_alarm_off}) {
        if (st->event)
            std::free(st->event->param);
        std::free(st->event);
        st->event = nullptr;
    }
    return out;
}

// The log lines that hold `part`.
inline size_t lines_with(const zw_test::log_capture &log, const std::string &part)
{
    size_t n = 0;
    for (const std::string &line : log.lines())
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// A file's bytes (none when it is missing).
inline std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A door contact (Binary Sensor) open, any sensor type, and its report.
inline event_rec door_event(uint8_t node_id) { return event(node_id, 0, 0x30, 2, {0xFF, 254}); }

inline std::vector<uint8_t> door_report(uint64_t time, bool open)
{
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data() + (open ? 8 : 0), &time, sizeof time);
    r[16] = open ? 0xFF : 0x00;
    r[17] = 10; // door/window
    return r;
}

// An intrusion notification (Home Security, event 2): the alarm event that
// waits for it, and its report.
inline event_rec intrusion_event(uint8_t node_id)
{
    std::vector<uint8_t> b(320, 0);
    b[2] = 7; // home security
    b[3] = 2; // intrusion
    const uint32_t count = 1;
    std::memcpy(b.data() + 36, &count, sizeof count);
    return event(node_id, 0, 0x71, 2, b);
}

inline std::vector<uint8_t> intrusion_report(uint64_t time, uint8_t seq)
{
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data(), &time, sizeof time);
    r[8 + 4] = 0xFF; // on
    r[8 + 5] = 7;
    r[8 + 6] = 2;
    r[8 + 7] = 1; // has a sequence number
    r[8 + 8] = seq;
    return r;
}

// A scene that switches one node on, run by `events` and `schedules`.
inline uint32_t one_action_scene(void *ctx, uint8_t node_id, std::vector<event_rec> events = {},
                                 std::vector<zwscn_schedule_t> schedules = {})
{
    scene_def def;
    def.name = "node " + std::to_string(node_id);
    def.actions.push_back(action(node_id, 0, 0x25, {0xFF}));
    def.events = std::move(events);
    def.schedules = std::move(schedules);
    uint32_t id = 0;
    EXPECT_EQ(save(ctx, def, &id), 0);
    return id;
}

// A file's bytes put in place as they are.
inline void file_put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// No descriptor left: the limit set to the lowest free one; `saved` takes
// the limit to put back.
inline void descriptors_none(rlimit *saved)
{
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, saved), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    const rlimit none{static_cast<rlim_t>(lowest), saved->rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
}

// The scene file of `key` in `dir` cannot be opened while this lives: the
// file stands aside and a link that loops stands in its place (ELOOP), which
// no other thread undoes by closing a descriptor meanwhile, as it would a
// lowered descriptor limit. `back` (or the end of its life) puts it back.
class out_of_reach {
public:
    out_of_reach(const std::string &dir, const std::string &key)
        : path_(dir + "/scenes_" + key + ".dat"), aside_(path_ + ".aside")
    {
        held_ = ::rename(path_.c_str(), aside_.c_str()) == 0;
        made_ = held_ && ::symlink(path_.c_str(), path_.c_str()) == 0;
    }
    ~out_of_reach() { back(); }
    out_of_reach(const out_of_reach &) = delete;
    out_of_reach &operator=(const out_of_reach &) = delete;
    bool made() const { return made_; }
    bool back()
    {
        if (!held_)
            return true;
        held_ = false;
        return ::rename(aside_.c_str(), path_.c_str()) == 0;
    }

private:
    std::string path_, aside_;
    bool held_ = false, made_ = false;
};

// Runs `bind` (which returns a scene library result) while the scene file
// of `key` in `dir` cannot be opened. The file is back when it returns;
// ZWSCN_ERR_STATE if it could not be moved.
template <class Bind>
int while_unreadable(const std::string &dir, const std::string &key, Bind bind)
{
    out_of_reach hold(dir, key);
    const int bound = hold.made() ? bind() : ZWSCN_ERR_STATE;
    return hold.back() ? bound : ZWSCN_ERR_STATE;
}

// Binds `net` while its scene file cannot be opened.
inline void bind_unreadable(fake_net *net, const std::string &dir, zwscn_hooks_t *hooks,
                            const char *zone = "Europe/Berlin")
{
    const zwscn_init_network_t p = bind_record(net, dir, zone);
    zwscn_hooks_t *block = nullptr;
    ASSERT_EQ(while_unreadable(dir, p.ctx_persistent, [&] { return zwscn_init_network(&p, &block); }), 0);
    ASSERT_NE(block, nullptr);
    *hooks = *block;
    std::free(block);
}

// A second network bound on a copy of a folder: the restart after a power
// cut, which wrote nothing at exit. The network it copies stays bound, as
// the dead process left it.
struct after_power_cut {
    fake_net net;
    zwscn_hooks_t hooks{};
    temp_dir dir;
    explicit after_power_cut(const std::string &from)
    {
        dir.fill_from(from);
        const zwscn_init_network_t p = bind_record(&net, dir.path);
        zwscn_hooks_t *block = nullptr;
        EXPECT_EQ(zwscn_init_network(&p, &block), 0);
        if (block)
            hooks = *block;
        std::free(block);
    }
    ~after_power_cut() { zwscn_exit_network(&net); }
    after_power_cut(const after_power_cut &) = delete;
    after_power_cut &operator=(const after_power_cut &) = delete;
    // The sets of `node` once everything queued before the marker scene
    // (which sets node 99) is done.
    size_t sets_through(uint32_t marker, uint8_t node)
    {
        const size_t marks = sets_of(net.seen(), 99);
        EXPECT_EQ(zwscn_execute_scene(&net, marker), 0);
        EXPECT_TRUE(eventually([&] { return sets_of(net.seen(), 99) > marks; }));
        return sets_of(net.seen(), node);
    }
};


// "Away": its alarm runs the siren scene.
inline security_def away_scene(uint32_t siren, bool armed, event_rec alarm)
{
    security_def def;
    std::snprintf(def.rec.name, sizeof def.rec.name, "Away");
    def.rec.active = 1;
    def.rec.is_armed = armed ? 1 : 0;
    def.rec.is_notification_on = 1;
    def.rec.scene_id_at_alarm = siren;
    def.lists[2].push_back(std::move(alarm));
    return def;
}

// A second network in the same storage folder, with a key of its own.
constexpr const char *other_key = "0102030405060708C0FFEE02";

struct other_network {
    fake_net net;
    zwscn_hooks_t hooks{};
    explicit other_network(const std::string &dir)
    {
        zwscn_init_network_t p = bind_record(&net, dir);
        std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", other_key);
        zwscn_hooks_t *block = nullptr;
        EXPECT_EQ(zwscn_init_network(&p, &block), 0);
        if (block)
            hooks = *block;
        std::free(block);
    }
    ~other_network() { zwscn_exit_network(&net); }
    other_network(const other_network &) = delete;
    other_network &operator=(const other_network &) = delete;
    void report(uint8_t node_id, uint16_t cls, int kind, const std::vector<uint8_t> &record)
    {
        hooks.report(&net, node_id, 0, cls, kind, record.data(), record.size());
    }
};

// A network of a folder and key of its own whose one scene (switching
// busy_node) keeps the Scene thread busy for as long as the test holds its
// action.
constexpr uint8_t busy_node = 50;
struct busy_network {
    static constexpr const char *key = "0102030405060708C0FFEE03";
    temp_dir dir;
    fake_net net;
    uint32_t scene = 0;
    busy_network()
    {
        zwscn_init_network_t p = bind_record(&net, dir.path);
        std::snprintf(p.ctx_persistent, sizeof p.ctx_persistent, "%s", key);
        zwscn_hooks_t *block = nullptr;
        EXPECT_EQ(zwscn_init_network(&p, &block), 0);
        std::free(block);
        scene = one_action_scene(&net, busy_node);
    }
    // Let go first: the exit waits for the run.
    ~busy_network()
    {
        net.hold = false;
        zwscn_exit_network(&net);
    }
    busy_network(const busy_network &) = delete;
    busy_network &operator=(const busy_network &) = delete;
    void hold()
    {
        net.hold = true;
        ASSERT_EQ(zwscn_execute_scene(&net, scene), 0);
        ASSERT_TRUE(eventually([&] { return net.held.load(); }));
    }
};

// When the first set of a node came (steady clock), as a callback notes it on
// the Scene thread.
struct first_set {
    uint8_t node;
    std::atomic<int64_t> at{0}; // steady ticks; 0 while none came
    void note(const call &c)
    {
        int64_t none = 0;
        if (c.what == 's' && c.node_id == node)
            at.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::chrono::steady_clock::time_point when() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at.load()));
    }
};

// The host library's cache, as the daemon's reader hands it on: per network
// and interface the report it holds, replayed with its own (old) stamp.
struct cached_report {
    void *ctx;
    zwscn_hooks_t hooks;
    uint32_t ifd;
    std::vector<uint8_t> record;
};

inline std::mutex g_cache_lock;
inline std::vector<cached_report> g_cache;
inline std::vector<std::pair<void *, uint32_t>> g_cache_asks;

// An ask is noted once its answer went to the report hook: a report the
// test makes after it sees the ask comes after the cached one.
inline int cache_replayer(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *, size_t)
{
    const uint32_t ifd = zwscn_ifd(node_id, ep_id, cls);
    cached_report found{};
    bool held = false;
    {
        std::lock_guard<std::mutex> guard(g_cache_lock);
        const auto it = std::find_if(g_cache.begin(), g_cache.end(),
                                     [&](const cached_report &c) { return c.ctx == ctx && c.ifd == ifd; });
        if (it != g_cache.end()) {
            found = *it;
            held = true;
        }
    }
    if (held)
        found.hooks.report(ctx, node_id, ep_id, cls, ZWSCN_REPORT_VALUE, found.record.data(), found.record.size());
    std::lock_guard<std::mutex> guard(g_cache_lock);
    g_cache_asks.emplace_back(ctx, ifd);
    return held ? 2 : -60;
}

inline void cache_hold(void *ctx, const zwscn_hooks_t &hooks, uint32_t ifd, std::vector<uint8_t> record)
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    g_cache.push_back({ctx, hooks, ifd, std::move(record)});
}

inline bool cache_asked(void *ctx, uint32_t ifd)
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    return std::find(g_cache_asks.begin(), g_cache_asks.end(), std::make_pair(ctx, ifd)) != g_cache_asks.end();
}

inline void cache_forget()
{
    std::lock_guard<std::mutex> guard(g_cache_lock);
    g_cache.clear();
    g_cache_asks.clear();
}

// A card that hangs: every write step of a file whose path holds `only`
// waits while the gate is shut, so that a test knows what happened while
// a write was stuck. Opened (and the hook gone) when the object dies.
class write_gate {
public:
    explicit write_gate(std::string only)
    {
        {
            std::lock_guard<std::mutex> guard(lock());
            state().only = std::move(only);
            state().shut = true;
            state().waiting = 0;
        }
        zws_write_step_hook_set(hook);
    }
    ~write_gate()
    {
        open();
        std::unique_lock<std::mutex> guard(lock());
        changed().wait(guard, [] { return state().waiting == 0; });
        zws_write_step_hook_set(nullptr);
    }
    write_gate(const write_gate &) = delete;
    write_gate &operator=(const write_gate &) = delete;

    void open()
    {
        std::lock_guard<std::mutex> guard(lock());
        state().shut = false;
        changed().notify_all();
    }
    // A write waits at the gate now.
    bool stuck() const
    {
        std::lock_guard<std::mutex> guard(lock());
        return state().waiting > 0;
    }

private:
    struct gate_state {
        std::string only;
        bool shut = false;
        int waiting = 0;
    };
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable &changed()
    {
        static std::condition_variable cv;
        return cv;
    }
    static gate_state &state()
    {
        static gate_state st;
        return st;
    }
    static int hook(zws_write_step, const char *path)
    {
        std::unique_lock<std::mutex> guard(lock());
        if (!path || std::strstr(path, state().only.c_str()) == nullptr)
            return 0;
        state().waiting++;
        changed().wait(guard, [] { return !state().shut; });
        state().waiting--;
        changed().notify_all();
        return 0;
    }
};

// A scene file that a card hands over only when the test says so: a pipe
// stands in its place, so that whoever reads it waits in open() until
// hand_over gives it the file's bytes. Whatever became of the test, a
// reader still waiting is let go (with no bytes) when it goes.
class held_file {
public:
    held_file(std::string path, std::vector<uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes))
    {
        ::unlink(path_.c_str());
        made_ = ::mkfifo(path_.c_str(), 0644) == 0;
    }
    ~held_file()
    {
        struct stat st;
        if (::lstat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return;
        // Opened both ways, a pipe never waits, and lets in a reader that does.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ::unlink(path_.c_str());
        if (fd >= 0)
            ::close(fd);
    }
    held_file(const held_file &) = delete;
    held_file &operator=(const held_file &) = delete;
    bool made() const { return made_; }
    // Waits until someone opened the file to read it, and hands it the bytes.
    bool hand_over()
    {
        int fd = -1;
        if (!eventually([&] {
                fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            }))
            return false;
        size_t done = 0;
        eventually([&] {
            const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            return done == bytes_.size() || (n < 0 && errno != EAGAIN && errno != EINTR);
        });
        ::close(fd);
        return done == bytes_.size();
    }

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    bool made_ = false;
};

} // namespace scene_test
