// The firmware update messages through the daemon's own request path,
// against a switch on the gateway simulator whose firmware can be updated:
// a real Intel HEX file of the firmware folder goes to the device fragment
// by fragment, and the update list follows it to the device's restart. A
// name that leaves the folder is refused before anything is sent.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_firmware.h"
#include "hcapi/core/zwrec.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t fw_node = 2;
constexpr int fw_class = 0x7A;

struct update_item {
    int32_t vid = -1, target = -1, id = -1, req_status = -1, cmplt_status = -1, wait = -1, wait_valid = -1,
            restart_status = -1;
    int64_t req_time = -1, req_utime = -1, cmplt_utime = -1, restart_utime = -1;
};

// An Intel HEX file of `image`: 16-byte data records from address 0, then
// the end record.
std::string intel_hex(const std::vector<uint8_t> &image)
{
    std::string text;
    char line[64];
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        std::snprintf(line, sizeof line, ":%02zX%04zX00", n, at);
        text += line;
        for (size_t i = 0; i < n; i++) {
            std::snprintf(line, sizeof line, "%02X", image[at + i]);
            text += line;
            sum += image[at + i];
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

struct firmware_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        return {*sim::builtin_profile("fw_switch", fw_node)};
    }
    std::filesystem::path folder() const { return std::filesystem::path(dir.var) / "firmwares"; }

    // The library saves the network on its own, as an operation of its own,
    // for a moment after changes such as the interview's end: the requests
    // below may fall into one, and must run all the same.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return !received(fw_node, 0x25, 0x02).empty(); }, 60s));
        zwnet_p hc = zwp_net_hc_get(net);
        ASSERT_TRUE(hc);
        zwnet_lock held(hc);
        EXPECT_EQ(hc->no_save, 0) << "the library's saves stay on";
    }

    outcome update(int32_t vid, int32_t target, int32_t id, int32_t hw, const std::string &name,
                   std::vector<update_item> *items = nullptr, bool passive = false)
    {
        return run(
            "interface_firmware_update_request_get", fw_node, fw_class,
            [&](avro_value_t *parameter) {
                set_int(parameter, "manufacturer_id", vid);
                set_int(parameter, "firmware_target", target);
                set_int(parameter, "firmware_id", id);
                set_int(parameter, "hardware_version", hw);
                avro_value_t field = dispatch_test::field(parameter, "firmware_file_name");
                avro_value_set_string_len(&field, name.c_str(), name.size() + 1);
            },
            [&](avro_value_t *parameter) {
                if (!items)
                    return;
                avro_value_t list = dispatch_test::field(parameter, "update_status_list");
                size_t n = 0;
                avro_value_get_size(&list, &n);
                for (size_t i = 0; i < n; i++) {
                    avro_value_t e;
                    avro_value_get_by_index(&list, i, &e, nullptr);
                    update_item it;
                    it.vid = get_int(&e, "manufacturer_id");
                    it.target = get_int(&e, "firmware_target");
                    it.id = get_int(&e, "firmware_id");
                    it.req_time = get_long(&e, "update_request_time");
                    it.req_utime = get_long(&e, "update_request_status_utime");
                    it.req_status = get_int(&e, "update_request_status");
                    it.cmplt_utime = get_long(&e, "update_completion_status_utime");
                    it.cmplt_status = get_int(&e, "update_completion_status");
                    it.wait = get_int(&e, "wait_time");
                    it.wait_valid = get_int(&e, "wait_time_is_valid");
                    it.restart_utime = get_long(&e, "target_restart_status_utime");
                    it.restart_status = get_int(&e, "target_restart_status");
                    items->push_back(it);
                }
            },
            passive);
    }

    std::vector<update_item> listed()
    {
        std::vector<update_item> items;
        EXPECT_TRUE(update(-1, -1, -1, -1, "", &items, true).answered());
        return items;
    }

    void meta_data_read(std::string *location = nullptr)
    {
        const outcome o = run("interface_firmware_info_get", fw_node, fw_class, nullptr, [&](avro_value_t *p) {
            EXPECT_GT(get_long(p, "utime"), 0);
            EXPECT_EQ(get_int(p, "manufacturer_id"), 0x86);
            EXPECT_EQ(get_int(p, "firmware_0_id"), 1);
            EXPECT_EQ(get_int(p, "max_fragment_size"), 40);
            EXPECT_EQ(get_int(p, "is_firmware_upgradable"), 255);
            if (location) {
                const char *text = nullptr;
                size_t size = 0;
                avro_value_t f = dispatch_test::field(p, "firmware_directory_location");
                avro_value_get_string(&f, &text, &size);
                *location = text ? text : "";
            }
        });
        ASSERT_TRUE(o.answered());
    }
};

TEST_F(firmware_fixture, InfoAnswersTheMetaDataAndTheResolvedDataDirectory)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    std::string location;
    ASSERT_NO_FATAL_FAILURE(meta_data_read(&location));
    EXPECT_EQ(location, std::filesystem::canonical(dir.var).string());
}

TEST_F(firmware_fixture, AHexFileUpdatesTheNodeToItsRestart)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    std::vector<uint8_t> image(150);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "switch.hex") << intel_hex(image);
    ASSERT_NO_FATAL_FAILURE(meta_data_read());

    std::vector<update_item> items;
    const outcome o = update(0x86, 0, 1, 0, "switch.hex", &items);
    ASSERT_TRUE(o.answered());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].vid, 0x86);
    EXPECT_EQ(items[0].req_status, 255) << "the device took the request";
    EXPECT_GT(items[0].req_time, 0);

    ASSERT_TRUE(eventually([&] {
        auto fw = sim->model->firmware(fw_node);
        return fw && fw->done;
    }, 120s));
    const auto fw = sim->model->firmware(fw_node);
    EXPECT_EQ(fw->image, image) << "the node took the image as the file holds it";
    EXPECT_EQ(fw->status, 0xFF);

    // Completion, then the restart after the announced 2 s.
    update_item last;
    ASSERT_TRUE(eventually([&] {
        const auto now = listed();
        if (now.size() != 1)
            return false;
        last = now[0];
        return last.restart_utime > 0;
    }, 120s));
    EXPECT_EQ(last.cmplt_status, 255);
    EXPECT_GT(last.cmplt_utime, 0);
    EXPECT_EQ(last.wait, 2);
    EXPECT_EQ(last.wait_valid, 1);
    EXPECT_EQ(last.restart_status, 0) << "the node answered again";
    EXPECT_GE(last.restart_utime, last.cmplt_utime);
}

TEST_F(firmware_fixture, RefusedBeforeAnyCall)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "ok.hex") << intel_hex(std::vector<uint8_t>(20, 1));
    // A file beside the folder, and a link inside it that leads there.
    std::ofstream(std::filesystem::path(dir.var) / "outside.hex") << intel_hex(std::vector<uint8_t>(20, 1));
    std::filesystem::create_symlink(std::filesystem::path(dir.var) / "outside.hex", folder() / "link.hex");
    ASSERT_NO_FATAL_FAILURE(meta_data_read());
    const struct {
        int32_t vid, target, id, hw;
        std::string name;
    } cases[] = {
        {0x86, 0, 1, 0, "../outside.hex"},
        {0x86, 0, 1, 0, ".."},
        {0x86, 0, 1, 0, "a/../../outside.hex"},
        {0x86, 0, 1, 0, std::string("ok.hex\0/../x", 12)},
        {0x86, 0, 1, 0, "link.hex"},
        {0x86, 0, 1, 0, "missing.hex"},
        {0x86, 0, 1, 0, ""},
        {-1, 0, 1, 0, "ok.hex"},
        {0x86, 0, 1, -1, "ok.hex"},
        {65536, 0, 1, 0, "ok.hex"},
        {0x86, 256, 1, 0, "ok.hex"},
        {0x86, 0, 65536, 0, "ok.hex"},
        {0x86, 0, 1, 256, "ok.hex"},
        {-2, 0, 1, 0, "ok.hex"},
    };
    zw_test::log_capture quiet;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " vid " + std::to_string(c.vid));
        EXPECT_FALSE(update(c.vid, c.target, c.id, c.hw, c.name).answered());
    }
    EXPECT_TRUE(received(fw_node, 0x7A, 0x03).empty()) << "no request reached the device";
    EXPECT_EQ(listed().size(), 0u);
}

// 65535 is a manufacturer id; a second request of the same ids keeps its
// one entry, moved to the front; a passive get lists every entry and
// starts nothing.
TEST_F(firmware_fixture, SameIdsKeepOneEntryAtTheFront)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "a.hex") << intel_hex(std::vector<uint8_t>(30, 5));
    ASSERT_NO_FATAL_FAILURE(meta_data_read());
    auto done = [&](size_t requests) {
        return eventually([&] {
            auto fw = sim->model->firmware(fw_node);
            return received(fw_node, 0x7A, 0x03).size() == requests && fw && fw->done;
        }, 120s);
    };
    auto restarted = [&] {
        // The next request waits for the node to be back from its restart.
        return eventually([&] {
            const auto items = listed();
            return !items.empty() && items[0].restart_utime > 0;
        }, 120s);
    };
    ASSERT_TRUE(update(65535, 0, 7, 0, "a.hex").answered());
    ASSERT_TRUE(done(1));
    ASSERT_TRUE(restarted());
    ASSERT_TRUE(update(0x86, 0, 1, 0, "a.hex").answered());
    ASSERT_TRUE(done(2));
    ASSERT_TRUE(restarted());
    ASSERT_TRUE(update(65535, 0, 7, 0, "a.hex").answered());
    ASSERT_TRUE(done(3));
    const size_t requests = received(fw_node, 0x7A, 0x03).size();
    const auto items = listed();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].vid, 65535);
    EXPECT_EQ(items[0].id, 7);
    EXPECT_EQ(items[1].vid, 0x86);
    EXPECT_EQ(received(fw_node, 0x7A, 0x03).size(), requests) << "a passive get starts no update";
}

// Delivers a status of the running update from inside a request's window.
struct window_status {
    zwif_desc_t *intf = nullptr;
    uint8_t status = 0;
    std::atomic<int> calls{0};

    static void deliver(const zwif_desc_t *, void *user)
    {
        auto *w = static_cast<window_status *>(user);
        w->calls++;
        zwp_avi_interfaces_firmware_request_status_cb(w->intf, w->status);
    }
};

struct seam_set {
    explicit seam_set(window_status &w) { zwp_avi_interfaces_firmware_answer_seam_set(window_status::deliver, &w); }
    ~seam_set() { zwp_avi_interfaces_firmware_answer_seam_set(nullptr, nullptr); }
    seam_set(const seam_set &) = delete;
    seam_set &operator=(const seam_set &) = delete;
};

// A second request while an update runs is refused by the library. Its own
// entry goes again, and a status of the running update stays with the
// running update wherever it falls: once inside the refused request's
// window for certain (for a request of other ids, and for a repeat of the
// running update's own ids, whose entry is the running update's), then each
// round one is pushed from another thread at a different point of the
// refused request.
TEST_F(firmware_fixture, ARefusedRequestKeepsTheStatusesOfTheRunningUpdate)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    std::filesystem::create_directories(folder());
    // Long enough to run through every round below.
    std::ofstream(folder() / "big.hex") << intel_hex(std::vector<uint8_t>(60000, 9));
    ASSERT_NO_FATAL_FAILURE(meta_data_read());
    ASSERT_TRUE(update(65535, 0, 7, 0, "big.hex").answered());
    zwif_desc_t intf = library_if(fw_node, fw_class);
    const struct {
        const char *what;
        int32_t vid, id;
        uint8_t status;
    } refused[] = {
        {"other ids", 0x86, 1, 200},
        {"the running update's ids", 65535, 7, 201},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        window_status in_window;
        in_window.intf = &intf;
        in_window.status = r.status;
        {
            seam_set seam(in_window);
            EXPECT_FALSE(update(r.vid, 0, r.id, 0, "big.hex").answered()) << "refused while the first runs";
        }
        EXPECT_EQ(in_window.calls.load(), 1) << "the status came inside the refused request's window";
        const auto items = listed();
        ASSERT_EQ(items.size(), 1u) << "the refused request leaves no entry";
        EXPECT_EQ(items[0].vid, 65535);
        EXPECT_EQ(items[0].req_status, r.status) << "the running update keeps the status that came meanwhile";
    }
    // Each request of the table in turn, each at 60 points.
    for (int round = 0; round < 120; round++) {
        SCOPED_TRACE(round);
        const auto &r = refused[round % 2];
        const auto status = static_cast<uint8_t>(round);
        std::atomic<bool> go{false};
        auto pushed = std::async(std::launch::async, [&, round] {
            // A start that varies from round to round, so that the pushes
            // fall at different points of the request.
            while (!go.load()) {
            }
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round / 2 * 50);
            while (std::chrono::steady_clock::now() < at) {
            }
            zwp_avi_interfaces_firmware_request_status_cb(&intf, status);
        });
        go = true;
        EXPECT_FALSE(update(r.vid, 0, r.id, 0, "big.hex").answered()) << "refused while the first runs";
        pushed.get();
        const auto items = listed();
        ASSERT_EQ(items.size(), 1u) << "the refused request leaves no entry";
        EXPECT_EQ(items[0].vid, 65535);
        EXPECT_EQ(items[0].req_status, status);
    }
    auto fw = sim->model->firmware(fw_node);
    EXPECT_TRUE(fw && !fw->done) << "the rounds ran while the update ran";
}

} // namespace
