// The central scene and configuration messages through the daemon's own
// request path, against a wall remote on the gateway simulator: a parameter
// written and read back, a get that waits for its own parameter while
// another is reported, requests out of range that send nothing, the
// remote's scenes with their key attributes (also from blocks a device got
// wrong), and the last key press answered from what the daemon keeps.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_central_scene.h"
#include "daemon/messages/zwp_avi_if_configuration.h"
#include "hcapi/include/zwif_ctl.h"
#include "hcapi/include/zwif_mgmt.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t remote_node = 2;
constexpr int cls_csc = 0x5B;
constexpr int cls_config = 0x70;

using bytes = std::vector<uint8_t>;
using ints = std::vector<int32_t>;
using fields = std::vector<std::pair<const char *, int32_t>>;

struct parameter {
    int64_t utime = -1;
    int32_t number = -1;
    int32_t size = -1;
    ints value;
};

struct scene {
    int32_t number = -1;
    ints keys;
    bool operator==(const scene &) const = default;
};

struct supported {
    int64_t utime = -1;
    int32_t count = -1;
    int32_t same = -1;
    std::vector<scene> scenes;
};

struct notification {
    int64_t utime = -1;
    int32_t sequence = -1, key = -1, scene = -1;
};

struct config_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        // Three scenes with key attributes of their own: {0, 1, 2}, {0},
        // {0, 3, 4}; parameter 3 of 2 bytes.
        sim::node_profile remote;
        remote.node_id = remote_node;
        remote.classes = {{sim::cc_version, 3, {}},
                          {sim::cc_central_scene, 3, {3, 0x00, 0, 1, 0x07, 0x01, 0x19}},
                          {sim::cc_configuration, 1, {3, 2, 0, 0, 0, 0}},
                          {sim::cc_basic, 1, {}}};
        return {remote};
    }

    // The library asked for the scenes while it interviewed the remote, and
    // the tree holds both interfaces.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return !received(remote_node, 0x5B, 0x01).empty(); }, 60s));
        ASSERT_TRUE(eventually([&] { return scene_get().has_value() && config_get(1, true).has_value(); }, 60s));
    }

    std::optional<std::vector<parameter>> config_get(int32_t number, bool passive = false)
    {
        std::vector<parameter> out;
        const outcome o = call(
            "interface_configuration_get", remote_node, cls_config, {{"parameternumber", number}},
            [&](avro_value_t *p) {
                for (avro_value_t e : elements(p, "configuration_param_value_list"))
                    out.push_back({get_long(&e, "utime"), get_int(&e, "parameternumber"), get_int(&e, "size"),
                                   int_list(&e, "configvalue_array")});
            },
            passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    outcome config_set(const fields &head, const ints &value)
    {
        return run("interface_configuration_set", remote_node, cls_config, [&](avro_value_t *p) {
            for (const auto &[field, v] : head)
                set_int(p, field, v);
            avro_value_t array;
            ASSERT_EQ(avro_value_get_by_name(p, "configvalue_array", &array, nullptr), 0);
            for (const int32_t byte : value) {
                avro_value_t element;
                ASSERT_EQ(avro_value_append(&array, &element, nullptr), 0);
                ASSERT_EQ(avro_value_set_int(&element, byte), 0);
            }
        });
    }

    std::optional<supported> supported_get(bool passive = false)
    {
        supported out;
        const outcome o = call(
            "interface_central_scene_supported_get", remote_node, cls_csc, {},
            [&](avro_value_t *p) {
                out.utime = get_long(p, "utime");
                out.count = get_int(p, "scene_count");
                out.same = get_int(p, "same_key_attribute");
                for (avro_value_t e : elements(p, "scene_ka_list"))
                    out.scenes.push_back({get_int(&e, "scene_number"), int_list(&e, "supported_key_attributes")});
            },
            passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    std::optional<notification> scene_get()
    {
        notification out;
        const outcome o = call("interface_central_scene_get", remote_node, cls_csc, {}, [&](avro_value_t *p) {
            out = {get_long(p, "utime"), get_int(p, "sequence_number"), get_int(p, "key_attribute"),
                   get_int(p, "scene_number")};
        });
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    size_t commands_to_remote() const { return sim->model->commands(remote_node).size(); }
};

TEST_F(config_fixture, AParameterIsWrittenAndReadBack)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // 1000 in two bytes.
    ASSERT_TRUE(config_set({{"parameternumber", 3}, {"default", 0}, {"size", 2}}, {0x03, 0xE8}).answered());
    ASSERT_TRUE(eventually([&] { return !received(remote_node, 0x70, 0x04).empty(); }));
    EXPECT_EQ(received(remote_node, 0x70, 0x04).back(), (bytes{0x70, 0x04, 0x03, 0x02, 0x03, 0xE8}));

    const auto three = config_get(3);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].number, 3);
    EXPECT_EQ((*three)[0].size, 2);
    EXPECT_EQ((*three)[0].value, (ints{0x03, 0xE8}));
    EXPECT_GT((*three)[0].utime, 0);

    // The device's default: the flag with size 4, whatever size and value
    // the request holds.
    ASSERT_TRUE(config_set({{"parameternumber", 3}, {"default", 1}, {"size", 7}}, {1, 2, 3}).answered());
    ASSERT_TRUE(eventually([&] { return received(remote_node, 0x70, 0x04).size() == 2; }));
    EXPECT_EQ(received(remote_node, 0x70, 0x04).back(), (bytes{0x70, 0x04, 0x03, 0x84, 0x00, 0x00, 0x00, 0x00}));

    // An array longer than the size: its first `size` bytes are the value;
    // a byte out of range among the ones left is not part of it.
    const struct {
        int32_t size;
        ints value;
        bytes sent;
    } longer[] = {
        {1, {0x07, 0x01, 0x02, 0x03}, {0x70, 0x04, 0x03, 0x01, 0x07}},
        {2, {0x01, 0x02, 0x03, 0x04, 1000}, {0x70, 0x04, 0x03, 0x02, 0x01, 0x02}},
    };
    for (const auto &c : longer) {
        const size_t before = received(remote_node, 0x70, 0x04).size();
        ASSERT_TRUE(config_set({{"parameternumber", 3}, {"default", 0}, {"size", c.size}}, c.value).answered());
        ASSERT_TRUE(eventually([&] { return received(remote_node, 0x70, 0x04).size() == before + 1; }));
        EXPECT_EQ(received(remote_node, 0x70, 0x04).back(), c.sent) << "size " << c.size;
    }
}

TEST_F(config_fixture, AGetWaitsForItsOwnParameterThroughReportsOfAnother)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const auto three = with_answer_held<std::optional<std::vector<parameter>>>(
        remote_node, {0x70, 0x05, 0x03}, [&] { return config_get(3); },
        [&] {
            // Parameter 4, one byte, 7: stored, but no answer to the get of 3.
            EXPECT_GE(sim->model->send_command(remote_node, {0x70, 0x06, 0x04, 0x01, 0x07}), 0);
            EXPECT_TRUE(eventually([&] {
                const auto four = config_get(4, true);
                return four && four->size() == 1 && (*four)[0].value == ints{7};
            }));
        });
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 1u) << "only the requested parameter";
    EXPECT_EQ((*three)[0].number, 3);
    EXPECT_EQ((*three)[0].size, 2);
    EXPECT_EQ((*three)[0].value, (ints{0x00, 0x00}));

    // The passive get of a parameter never reported answers an empty list.
    const auto none = config_get(9, true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Values are checked into their widths and refused, never cut: none of
// these gets an answer, and nothing reaches the remote.
TEST_F(config_fixture, RequestsOutOfRangeSendNothing)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    struct refusal {
        const char *name;
        bool set;
        fields head;
        ints value;
        const char *line;
    };
    const refusal cases[] = {
        {"get of parameter 300", false, {{"parameternumber", 300}}, {}, "Invalid parameter number: 300"},
        {"get of parameter -1", false, {{"parameternumber", -1}}, {}, "Invalid parameter number: -1"},
        {"set of parameter 300", true, {{"parameternumber", 300}, {"default", 0}, {"size", 1}}, {5},
         "Invalid parameter number: 300"},
        {"default 2", true, {{"parameternumber", 3}, {"default", 2}, {"size", 1}}, {5}, "Invalid default: 2"},
        {"default -1", true, {{"parameternumber", 3}, {"default", -1}, {"size", 1}}, {5}, "Invalid default: -1"},
        {"size -252", true, {{"parameternumber", 3}, {"default", 0}, {"size", -252}}, {1, 2, 3, 4},
         "Invalid size: -252"},
        {"size 260", true, {{"parameternumber", 3}, {"default", 0}, {"size", 260}}, {1, 2, 3, 4}, "Invalid size: 260"},
        {"a value shorter than its size", true, {{"parameternumber", 3}, {"default", 0}, {"size", 2}}, {0xE8},
         "Configuration value of 1 bytes for size 2"},
        {"a value byte of 1000", true, {{"parameternumber", 3}, {"default", 0}, {"size", 1}}, {1000},
         "Invalid configuration value byte: 1000"},
        {"a value byte of -1", true, {{"parameternumber", 3}, {"default", 0}, {"size", 1}}, {-1},
         "Invalid configuration value byte: -1"},
        // Passes the daemon's checks: a size is the library's to judge.
        {"size 3", true, {{"parameternumber", 3}, {"default", 0}, {"size", 3}}, {1, 2, 3}, "The value is invalid"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = commands_to_remote();
        log.clear();
        const outcome o = c.set ? config_set(c.head, c.value)
                                : call("interface_configuration_get", remote_node, cls_config, c.head);
        EXPECT_FALSE(o.answered());
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(commands_to_remote(), before);
    }
}

// The library hands every report with its parameter record; the daemon
// still writes no more value bytes than a parameter can hold.
TEST_F(config_fixture, AReplyHoldsAtMostFourValueBytes)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    zwif_desc_t intf = library_if(remote_node, cls_config);
    const zwif_config_t wide{5, 7, {1, 2, 3, 4}, 0};
    zwp_avi_interfaces_configuration_report_cb(&intf, &wide);
    zwp_avi_interfaces_configuration_report_cb(&intf, nullptr);
    const auto five = config_get(5, true);
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 1u);
    EXPECT_EQ((*five)[0].size, 7);
    EXPECT_EQ((*five)[0].value, (ints{1, 2, 3, 4}));
}

TEST_F(config_fixture, SupportedScenesListTheirKeyAttributes)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const auto got = supported_get();
    ASSERT_TRUE(got);
    EXPECT_GT(got->utime, 0);
    EXPECT_EQ(got->count, 3);
    EXPECT_EQ(got->same, 0);
    EXPECT_EQ(got->scenes, (std::vector<scene>{{1, {0, 1, 2}}, {2, {0}}, {3, {0, 3, 4}}}));
}

// Supported reports as the library may hand them: the daemon keeps what the
// blocks hold and no more. Each block list is exactly as long as its
// blocks, so a read past it is caught.
TEST_F(config_fixture, SupportedBlocksAreReadWithinTheirBounds)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    struct block_case {
        const char *name;
        uint8_t scenes;
        uint8_t identical;
        uint8_t row_sz;
        bytes rows;
        std::vector<scene> want;
    };
    const block_case cases[] = {
        {"the same key attributes for every scene", 5, 1, 3, {2, 0, 1}, {{1, {0, 1}}}},
        {"no scenes", 0, 0, 2, {}, {}},
        {"a count beyond its block", 2, 0, 3, {9, 1, 2, 1, 5, 0}, {{1, {1, 2}}, {2, {5}}}},
        {"blocks without room for attributes", 2, 0, 1, {4, 0}, {{1, {}}, {2, {}}}},
        {"no per-scene data", 3, 0, 0, {}, {}},
    };
    zwif_desc_t intf = library_if(remote_node, cls_csc);
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = std::make_unique<uint8_t[]>(c.rows.size());
        std::copy(c.rows.begin(), c.rows.end(), rows.get());
        zwp_avi_interfaces_central_scene_supported_cb(&intf, c.scenes, c.identical, c.row_sz,
                                                      c.rows.empty() ? nullptr : rows.get(), 0, 1);
        const auto got = supported_get(true);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->count, c.scenes);
        EXPECT_EQ(got->same, c.identical);
        EXPECT_EQ(got->scenes, c.want);
    }
    // A report that is not valid keeps what is stored.
    uint8_t two[] = {1, 7, 2, 0, 1};
    zwp_avi_interfaces_central_scene_supported_cb(&intf, 1, 0, 5, two, 0, 1);
    zwp_avi_interfaces_central_scene_supported_cb(&intf, 9, 0, 2, nullptr, 0, 0);
    const auto got = supported_get(true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->count, 1);
    EXPECT_EQ(got->scenes, (std::vector<scene>{{1, {7}}}));
}

TEST_F(config_fixture, TheSceneGetAnswersTheLastPushedNotification)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // Nothing pushed yet: zeros. The get asks the remote nothing.
    ASSERT_EQ(sim->model->set_answers(remote_node, sim::answer_mode::never), 0);
    const size_t before = commands_to_remote();
    const auto first = scene_get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->utime, 0);
    EXPECT_EQ(first->sequence, 0);
    EXPECT_EQ(first->key, 0);
    EXPECT_EQ(first->scene, 0);

    // Scene 3 pressed twice (key attribute 3), then scene 1 held (2).
    ASSERT_GE(sim->model->send_command(remote_node, {0x5B, 0x03, 0x11, 0x03, 0x03}), 0);
    std::optional<notification> got;
    ASSERT_TRUE(eventually([&] {
        got = scene_get();
        return got && got->sequence == 0x11;
    }));
    EXPECT_EQ(got->key, 3);
    EXPECT_EQ(got->scene, 3);
    EXPECT_GT(got->utime, 0);
    ASSERT_GE(sim->model->send_command(remote_node, {0x5B, 0x03, 0x12, 0x02, 0x01}), 0);
    ASSERT_TRUE(eventually([&] {
        got = scene_get();
        return got && got->sequence == 0x12;
    }));
    EXPECT_EQ(got->key, 2);
    EXPECT_EQ(got->scene, 1);
    EXPECT_EQ(commands_to_remote(), before) << "the scene get sent something to the remote";

    // A report without data (time 0) stores nothing.
    zwif_desc_t intf = library_if(remote_node, cls_csc);
    const zwcsc_notif_t empty{0x30, 0x01, 0x02, 0};
    zwp_avi_interfaces_central_scene_report_cb(&intf, &empty, 0);
    const auto after = scene_get();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sequence, 0x12);
    EXPECT_EQ(after->scene, 1);
    EXPECT_EQ(sim->model->set_answers(remote_node, sim::answer_mode::normal), 0);
}

} // namespace
