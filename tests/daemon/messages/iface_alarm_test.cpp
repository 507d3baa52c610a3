// The alarm (notification) messages through the daemon's own request path,
// against a door lock's notification class on the gateway simulator: a get
// that waits for its own alarm type while others arrive, the stored list of
// reports (one per alarm, newest first, never more than its cap), the
// filters of a passive get, and the supported types and events.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_alarm.h"
#include "hcapi/include/zwif_sw.h"

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t alarm_node = 2; // notification v8: access control, events 2 and 3

using bytes = std::vector<uint8_t>;
using ints = std::vector<std::pair<const char *, int32_t>>;

struct report {
    int64_t utime = -1;
    int32_t type = -1, level = -1;
    bool extended = false;
    int32_t status = -1, ztype = -1, event = -1, param_type = -1;
    bytes param;
};

// A report of the library's form: the header and its parameter bytes.
struct library_report {
    alignas(zwalrm_t) uint8_t buffer[ZW_ALRM_HDR_SZ + 8] = {};
    zwalrm_t *alarm() { return reinterpret_cast<zwalrm_t *>(buffer); }
};

library_report make_report(uint8_t type, uint8_t level, bool extended = false, uint8_t ztype = 0, uint8_t event = 0,
                           const bytes &param = {})
{
    library_report r;
    zwalrm_t *a = r.alarm();
    a->type = type;
    a->level = level;
    if (extended) {
        a->ex_info = 1;
        a->ex_status = 0xFF;
        a->ex_type = ztype;
        a->ex_event = event;
        a->ex_evt_type = param.empty() ? 0 : ZW_ALRM_PARAM_USRID;
        a->ex_evt_len = static_cast<uint8_t>(param.size());
        if (!param.empty())
            std::memcpy(zwalrm_param(a), param.data(), param.size());
    }
    return r;
}

struct alarm_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        sim::node_profile lock;
        lock.node_id = alarm_node;
        lock.classes = {{sim::cc_version, 3, {}}, {sim::cc_notification, 8, {}}, {sim::cc_basic, 1, {}}};
        return {lock};
    }

    // The library's walk of the class ends with the events of its type.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return !received(alarm_node, 0x71, 0x01).empty(); }, 60s));
    }

    outcome call(const std::string &name, const ints &fields, const reader &read = nullptr, bool passive = false)
    {
        return run(
            name, alarm_node, 0x71,
            [&](avro_value_t *parameter) {
                for (const auto &[field, value] : fields)
                    set_int(parameter, field, value);
            },
            read, passive);
    }

    std::optional<std::vector<report>> alarm_get(int32_t type, int32_t ztype, int32_t event = -1,
                                                 bool passive = false)
    {
        std::vector<report> out;
        const outcome o = call(
            "interface_alarm_get", {{"alarm_type", type}, {"zwave_alarm_type", ztype}, {"zwave_alarm_event", event}},
            [&](avro_value_t *p) {
                for (avro_value_t e : elements(p, "alarm_value_list"))
                    out.push_back(report_of(&e));
            },
            passive);
        if (!o.answered())
            return std::nullopt;
        return out;
    }

    static report report_of(avro_value_t *e)
    {
        report r;
        r.utime = get_long(e, "utime");
        r.type = get_int(e, "alarm_type");
        r.level = get_int(e, "alarm_level");
        avro_value_t info, branch;
        int index = -1;
        if (avro_value_get_by_name(e, "extended_alarm_info", &info, nullptr) != 0 ||
            avro_value_get_discriminant(&info, &index) != 0 || index != 0 ||
            avro_value_get_current_branch(&info, &branch) != 0)
            return r;
        r.extended = true;
        r.status = get_int(&branch, "zwave_alarm_status");
        r.ztype = get_int(&branch, "zwave_alarm_type");
        r.event = get_int(&branch, "zwave_alarm_event");
        r.param_type = get_int(&branch, "event_parameter_type");
        avro_value_t param;
        const void *data = nullptr;
        size_t size = 0;
        if (avro_value_get_by_name(&branch, "event_parameter", &param, nullptr) == 0 &&
            avro_value_get_bytes(&param, &data, &size) == 0 && size)
            r.param.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
        return r;
    }

    void push(library_report r, time_t ts = 1000)
    {
        zwif_desc_t intf = library_if(alarm_node, 0x71);
        zwp_avi_interfaces_alarm_report_cb(&intf, r.alarm(), ts);
    }
};

std::vector<int32_t> types_of(const std::vector<report> &list)
{
    std::vector<int32_t> out;
    for (const report &r : list)
        out.push_back(r.type);
    return out;
}

TEST_F(alarm_fixture, AGetWaitsForItsOwnAlarmTypeThroughReportsOfOthers)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // The node does not answer the Get itself: the test sends its reports.
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 120;
    const size_t gets = received(alarm_node, 0x71, 0x04).size();
    auto five = std::async(std::launch::async, [&] { return alarm_get(5, -1); });
    ASSERT_TRUE(eventually([&] { return received(alarm_node, 0x71, 0x04).size() > gets; }));
    EXPECT_EQ(received(alarm_node, 0x71, 0x04).back()[2], 5) << "the Get names the alarm type";

    // Access control, manual lock, reported as alarm type 3.
    ASSERT_GE(sim->model->send_command(alarm_node, {0x71, 0x05, 0x03, 0x01, 0x00, 0xFF, 0x06, 0x01, 0x00}), 0);
    ASSERT_TRUE(eventually([&] {
        const auto stored = alarm_get(3, -1, -1, true);
        return stored && stored->size() == 1;
    }));
    EXPECT_EQ(five.wait_for(0s), std::future_status::timeout) << "the get ended on another alarm type";

    // Manual unlock with user 7, as alarm type 5.
    ASSERT_GE(
        sim->model->send_command(alarm_node, {0x71, 0x05, 0x05, 0x02, 0x00, 0xFF, 0x06, 0x03, 0x01, 0x07}), 0);
    const auto got = five.get();
    config.report_wait_timeout = timeout;
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    const report &r = (*got)[0];
    EXPECT_EQ(r.type, 5);
    EXPECT_EQ(r.level, 2);
    EXPECT_GT(r.utime, 0);
    ASSERT_TRUE(r.extended);
    EXPECT_EQ(r.status, 0xFF);
    EXPECT_EQ(r.ztype, 6);
    EXPECT_EQ(r.event, 3);
    EXPECT_EQ(r.param, (bytes{0x07}));

    // Both are stored, the newest first.
    const auto all = alarm_get(-1, -1, -1, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(types_of(*all), (std::vector<int32_t>{5, 3}));
}

TEST_F(alarm_fixture, StoredReportsAreOnePerAlarmAndNeverMoreThanTheCap)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    // The same alarm without Z-Wave fields twice: the newer stays.
    push(make_report(9, 1), 1000);
    push(make_report(9, 2), 1001);
    auto nine = alarm_get(9, -1, -1, true);
    ASSERT_TRUE(nine);
    ASSERT_EQ(nine->size(), 1u);
    EXPECT_EQ((*nine)[0].level, 2);
    EXPECT_EQ((*nine)[0].utime, 1001);
    EXPECT_FALSE((*nine)[0].extended);

    // A report without data stores nothing.
    zwif_desc_t intf = library_if(alarm_node, 0x71);
    zwp_avi_interfaces_alarm_report_cb(&intf, nullptr, 0);
    EXPECT_EQ(alarm_get(-1, -1, -1, true)->size(), 1u);

    // 300 distinct alarms: the oldest go, the newest is first.
    for (int i = 0; i < 300; i++)
        push(make_report(static_cast<uint8_t>(i % 200), 0, true, static_cast<uint8_t>(1 + i / 200),
                         static_cast<uint8_t>(i % 250 + 1)),
             2000 + i);
    const auto all = alarm_get(-1, -1, -1, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), zwp_avi_alarm_reports_max);
    EXPECT_EQ(all->front().utime, 2299);
    EXPECT_EQ(all->back().utime, 2000 + 300 - static_cast<int64_t>(zwp_avi_alarm_reports_max));
}

TEST_F(alarm_fixture, APassiveGetFiltersTheStoredReports)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    push(make_report(1, 0, true, 6, 1), 1000);          // manual lock
    push(make_report(2, 0, true, 6, 254), 1001);        // access control, unknown event
    push(make_report(3, 0, true, 7, 0), 1002);          // home security, no event
    push(make_report(4, 9), 1003);                      // a plain alarm
    push(make_report(5, 0, true, 6, 3, {0x07}), 1004);  // manual unlock by user 7
    const struct {
        int32_t type, ztype, event;
        std::vector<int32_t> types; // alarm types listed, in order
    } cases[] = {
        {-1, -1, -1, {5, 4, 3, 2, 1}},
        {4, -1, -1, {4}},
        {-1, 6, -1, {5, 2, 1}},
        {-1, 7, -1, {3}},
        // An event asks for Z-Wave fields; 0 and 254 stand for any event.
        {-1, -1, 3, {5, 3, 2}},
        {-1, 6, 1, {2, 1}},
        {1, 6, 3, {}},
        // The newest alone, whatever it is.
        {-2, -1, -1, {5}},
        {1, 255, 9, {5}},
    };
    for (const auto &c : cases) {
        const auto got = alarm_get(c.type, c.ztype, c.event, true);
        ASSERT_TRUE(got) << c.type << "/" << c.ztype << "/" << c.event;
        EXPECT_EQ(types_of(*got), c.types) << c.type << "/" << c.ztype << "/" << c.event;
    }
}

TEST_F(alarm_fixture, RequestsOutOfRangeAreRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const size_t gets = received(alarm_node, 0x71, 0x04).size();
    const struct {
        int32_t type, ztype, event;
        const char *error;
    } gets_refused[] = {
        {256, -1, -1, "Invalid alarm type: 256"},
        {-3, -1, -1, "Invalid alarm type: -3"},
        {1, 256, -1, "Invalid Z-Wave alarm type: 256"},
        {1, -1, 300, "Invalid Z-Wave alarm event: 300"},
        {-1, 6, -1, "Missing one or more required arguments"},
        {-2, 6, -1, "Invalid alarm type"},
    };
    for (const auto &c : gets_refused) {
        log.clear();
        EXPECT_FALSE(alarm_get(c.type, c.ztype, c.event)) << c.error;
        EXPECT_TRUE(log.contains(c.error)) << c.error;
    }
    EXPECT_EQ(received(alarm_node, 0x71, 0x04).size(), gets);

    const size_t sets = received(alarm_node, 0x71, 0x06).size();
    for (const ints &in : {ints{{"zwave_alarm_type", 300}, {"zwave_alarm_status", 0}},
                           ints{{"zwave_alarm_type", 6}, {"zwave_alarm_status", 256}},
                           ints{{"zwave_alarm_type", -1}, {"zwave_alarm_status", 0}}})
        EXPECT_FALSE(call("interface_alarm_set", in).answered());
    log.clear();
    EXPECT_FALSE(call("interface_alarm_event_supported_get", {{"zwave_alarm_type", -1}}).answered());
    EXPECT_TRUE(log.contains("Missing required arguments"));
    EXPECT_EQ(received(alarm_node, 0x71, 0x06).size(), sets);

    // In range, the set reaches the node as it was given.
    ASSERT_TRUE(call("interface_alarm_set", {{"zwave_alarm_type", 6}, {"zwave_alarm_status", 0}}).answered());
    ASSERT_TRUE(eventually([&] { return received(alarm_node, 0x71, 0x06).size() > sets; }));
    EXPECT_EQ(received(alarm_node, 0x71, 0x06).back(), (bytes{0x71, 0x06, 0x06, 0x00}));
}

TEST_F(alarm_fixture, SupportedTypesAndEventsComeFromTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    int64_t utime = -1;
    int32_t vendor = -1;
    std::vector<int32_t> types;
    ASSERT_TRUE(call("interface_alarm_type_supported_get", {}, [&](avro_value_t *p) {
                    utime = get_long(p, "utime");
                    vendor = get_int(p, "have_vendor_type");
                    types = int_list(p, "supported_types");
                }).answered());
    EXPECT_GT(utime, 0);
    EXPECT_EQ(vendor, 0);
    EXPECT_EQ(types, (std::vector<int32_t>{6}));

    const struct {
        int32_t ztype;
        std::vector<int32_t> events;
    } cases[] = {{6, {2, 3}}, {7, {}}};
    for (const auto &c : cases) {
        int32_t ztype = -1;
        std::vector<int32_t> events{-1};
        ASSERT_TRUE(call("interface_alarm_event_supported_get", {{"zwave_alarm_type", c.ztype}},
                         [&](avro_value_t *p) {
                             ztype = get_int(p, "zwave_alarm_type");
                             events = int_list(p, "supported_events");
                         })
                        .answered())
            << c.ztype;
        EXPECT_EQ(events, c.events) << c.ztype;
        if (!c.events.empty()) {
            EXPECT_EQ(ztype, c.ztype);
        }
    }
}

// A node removed while a get waits on one of its interfaces frees the
// interface's state: the get ends at once, without a reply, rather than
// at the end of its wait.
TEST_F(alarm_fixture, AGetToANodeRemovedDuringItsWaitEndsAtOnceWithoutAReply)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 600; // far beyond the deadline below
    const size_t gets = received(alarm_node, 0x71, 0x04).size();
    auto pending = std::async(std::launch::async, [&] { return alarm_get(5, -1); });
    ASSERT_TRUE(eventually([&] { return received(alarm_node, 0x71, 0x04).size() > gets; }));
    zwnode_desc_t node{};
    node.nodeid = alarm_node;
    zwp_net_node_cb(net, &node, ZWNET_NODE_REMOVED);
    EXPECT_TRUE(eventually([&] { return pending.wait_for(0s) == std::future_status::ready; }, 60s));
    config.report_wait_timeout = timeout;
    EXPECT_FALSE(pending.get()) << "no reply for an interface that is gone";
}

} // namespace
