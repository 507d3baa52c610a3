// The thermostat messages through the daemon's own request path, against
// two thermostats on the gateway simulator: modes, fan modes and states as
// one value each, and setpoints with their precision, scale and size as the
// device carries them. Setpoints and their ranges are kept per type: a get
// of one type ends only on a report of that type, whatever other types
// report meanwhile.
#include "iface_support.h"

#include "daemon/messages/zwp_avi_if_thermostat.h"
#include "daemon/messages/zwp_avi_if_thermostat_setpoint.h"
#include "hcapi/core/zwdev.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_ctl.h"
#include "sim/sim_class_thermostat.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace iface_test;

constexpr uint8_t thermostat = 2; // "thermostat": heating and cooling setpoints, fan mode v4
// Cooling only when the library met it (a heating setpoint comes later);
// fan mode v1, which cannot switch the fan off.
constexpr uint8_t cooler = 3;

using bytes = std::vector<uint8_t>;
using fields = std::vector<std::pair<const char *, int32_t>>;

struct setpoint {
    int64_t utime = -1;
    int32_t type = -1, precision = -1, scale = -1, size = -1;
    bytes value;
};
struct range {
    int64_t utime = -1;
    int32_t type = -1;
    setpoint min, max; // without time and type
};

template <typename Item> struct list_outcome : outcome {
    std::vector<Item> list;
    std::set<int32_t> types() const
    {
        std::set<int32_t> out;
        for (const Item &i : list)
            out.insert(i.type);
        return out;
    }
};

setpoint bound_of(avro_value_t *record)
{
    setpoint s;
    s.precision = get_int(record, "precision");
    s.scale = get_int(record, "scale");
    s.size = get_int(record, "size");
    s.value = fixed_bytes(record, "value");
    return s;
}

struct thermostat_fixture : iface_fixture {
    std::vector<sim::node_profile> profiles() const override
    {
        sim::node_profile older = *sim::builtin_profile("thermostat", cooler);
        for (sim::class_profile &c : older.classes) {
            if (c.cmd_class == sim::cc_thermostat_setpoint)
                c.values = {0x04, 0x00, 0};
            if (c.cmd_class == sim::cc_thermostat_fan_mode)
                c.version = 1;
        }
        return {*sim::builtin_profile("thermostat", thermostat), older};
    }

    // The fan state is the last class the library's interview reads.
    void interviewed()
    {
        ASSERT_TRUE(eventually([&] { return !received(thermostat, 0x45, 0x02).empty(); }, 60s));
        ASSERT_TRUE(eventually([&] { return !received(cooler, 0x45, 0x02).empty(); }, 60s));
    }

    // One int field of a single-value reply, and its time.
    std::pair<int64_t, int32_t> value_get(const std::string &name, uint8_t node, int cls, const char *field)
    {
        std::pair<int64_t, int32_t> out{-1, -1};
        const outcome o = call(name, node, cls, {}, [&](avro_value_t *p) {
            out = {get_long(p, "utime"), get_int(p, field)};
        });
        EXPECT_TRUE(o.answered()) << name;
        return out;
    }

    struct fan_mode {
        int64_t utime = -1;
        int32_t mode = -1, off = -1;
    };
    fan_mode fan_mode_get(uint8_t node, bool passive = false)
    {
        fan_mode out;
        const outcome o = call(
            "interface_thermostat_fan_mode_get", node, 0x44, {},
            [&](avro_value_t *p) { out = {get_long(p, "utime"), get_int(p, "mode"), get_int(p, "off")}; }, passive);
        EXPECT_TRUE(o.answered());
        return out;
    }

    list_outcome<setpoint> setpoint_get(uint8_t node, int32_t type, bool passive = false)
    {
        list_outcome<setpoint> out;
        static_cast<outcome &>(out) = call(
            "interface_thermostat_setpoint_get", node, 0x43, {{"setpoint_type", type}},
            [&](avro_value_t *p) {
                for (avro_value_t e : elements(p, "thermostat_setpoint_value_list")) {
                    setpoint s = bound_of(&e);
                    s.utime = get_long(&e, "utime");
                    s.type = get_int(&e, "setpoint_type");
                    out.list.push_back(s);
                }
            },
            passive);
        return out;
    }

    list_outcome<range> range_get(uint8_t node, int32_t type, bool passive = false)
    {
        list_outcome<range> out;
        static_cast<outcome &>(out) = call(
            "interface_thermostat_setpoint_range_get", node, 0x43, {{"setpoint_type", type}},
            [&](avro_value_t *p) {
                for (avro_value_t e : elements(p, "thermostat_setpoint_range_list")) {
                    range r;
                    r.utime = get_long(&e, "utime");
                    r.type = get_int(&e, "setpoint_type");
                    avro_value_t min, max;
                    if (avro_value_get_by_name(&e, "range_min", &min, nullptr) == 0)
                        r.min = bound_of(&min);
                    if (avro_value_get_by_name(&e, "range_max", &max, nullptr) == 0)
                        r.max = bound_of(&max);
                    out.list.push_back(r);
                }
            },
            passive);
        return out;
    }

    outcome setpoint_set(uint8_t node, const fields &in, const bytes &value)
    {
        return run("interface_thermostat_setpoint_set", node, 0x43, [&](avro_value_t *parameter) {
            for (const auto &[field, v] : in)
                set_int(parameter, field, v);
            avro_value_t fixed;
            if (avro_value_get_by_name(parameter, "value", &fixed, nullptr) == 0)
                avro_value_set_fixed(&fixed, const_cast<uint8_t *>(value.data()), value.size());
        });
    }

    // A supported list and its time.
    std::pair<int64_t, std::vector<int32_t>> list_get(const std::string &name, uint8_t node, int cls,
                                                      const char *list, std::string *reply_type = nullptr)
    {
        std::pair<int64_t, std::vector<int32_t>> out{-1, {}};
        const outcome o = call(name, node, cls, {}, [&](avro_value_t *p) {
            out = {get_long(p, "utime"), int_list(p, list)};
        });
        EXPECT_TRUE(o.answered()) << name;
        if (reply_type)
            *reply_type = o.reply_type;
        return out;
    }

    // The last command of class `cls` and command `cmd` that reached `node`.
    bytes last(uint8_t node, uint8_t cls, uint8_t cmd) const
    {
        const std::vector<bytes> all = received(node, cls, cmd);
        return all.empty() ? bytes{} : all.back();
    }

    // Commands of the thermostat classes that reached the nodes.
    size_t thermostat_commands() const
    {
        size_t n = 0;
        for (const sim::node_command &c : sim->model->commands())
            n += !c.command.empty() && c.command[0] >= 0x40 && c.command[0] <= 0x45;
        return n;
    }

};

TEST_F(thermostat_fixture, ModesFansAndStatesReadBackWhatWasSet)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());

    const struct {
        const char *message;
        int cls;
        const char *field;
        int32_t value;
    } values[] = {
        {"interface_thermostat_mode_get", 0x40, "mode", 1},
        {"interface_thermostat_operating_state_get", 0x42, "operating_state", 1},
        {"interface_thermostat_fan_state_get", 0x45, "fan_operating_state", 1},
    };
    for (const auto &v : values) {
        const auto [utime, value] = value_get(v.message, thermostat, v.cls, v.field);
        EXPECT_GT(utime, 0) << v.message;
        EXPECT_EQ(value, v.value) << v.message;
    }

    const struct {
        const char *message;
        int cls;
        const char *reply_type;
    } supported[] = {
        {"interface_thermostat_mode_supported_get", 0x40, "InterfaceThermostatModesSupportedGetResponse"},
        {"interface_thermostat_fan_mode_supported_get", 0x44, "InterfaceThermostatModesSupportedGetResponse"},
    };
    for (const auto &s : supported) {
        std::string type;
        const auto [utime, modes] = list_get(s.message, thermostat, s.cls, "sup_mode_list", &type);
        EXPECT_EQ(type, s.reply_type);
        EXPECT_GT(utime, 0) << s.message;
        EXPECT_EQ(modes, (std::vector<int32_t>{0, 1, 2, 3})) << s.message;
    }

    // Cooling: the device is told, and the mode reads back.
    ASSERT_TRUE(call("interface_thermostat_mode_set", thermostat, 0x40, {{"mode", 2}}).answered());
    EXPECT_EQ(last(thermostat, 0x40, 0x01), (bytes{0x40, 0x01, 0x02}));
    EXPECT_TRUE(eventually([&] {
        return value_get("interface_thermostat_mode_get", thermostat, 0x40, "mode").second == 2;
    }));

    // Fan modes: a mode, then off; each reads back with its flag.
    const struct {
        int32_t mode, off;
        bytes sent;
    } fans[] = {
        {3, 0, {0x44, 0x01, 0x03}},
        {0, 1, {0x44, 0x01, 0x80}},
    };
    for (const auto &f : fans) {
        ASSERT_TRUE(call("interface_thermostat_fan_mode_set", thermostat, 0x44, {{"mode", f.mode}, {"off", f.off}})
                        .answered());
        EXPECT_EQ(last(thermostat, 0x44, 0x01), f.sent);
        EXPECT_TRUE(eventually([&] {
            const fan_mode got = fan_mode_get(thermostat);
            return got.utime > 0 && got.mode == f.mode && got.off == f.off;
        })) << "mode " << f.mode << " off " << f.off;
    }

    // The library hands the off flag first: each is stored in its own field.
    // A report without data changes nothing.
    zwif_desc_t fan = library_if(cooler, 0x44);
    zwp_avi_interfaces_thermostat_fan_mode_report_cb(&fan, 1, 3, 5000);
    zwp_avi_interfaces_thermostat_fan_mode_report_cb(&fan, 0, 0, 0);
    const fan_mode stored = fan_mode_get(cooler, true);
    EXPECT_EQ(stored.utime, 5000);
    EXPECT_EQ(stored.mode, 3);
    EXPECT_EQ(stored.off, 1);
}

// Requests refused before anything reaches a device: values beyond their
// fields, messages to an interface of another class, and what the library
// refuses (a fan of version 1 cannot be switched off; a setpoint's size,
// precision and scale have narrower limits than a byte).
TEST_F(thermostat_fixture, RefusedRequestsReachNoDevice)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    const fields setpoint_ok = {{"setpoint_type", 1}, {"precision", 1}, {"scale", 0}, {"size", 2}};
    auto with = [&](const char *name, int32_t value) {
        fields out = setpoint_ok;
        for (auto &f : out)
            if (std::string(f.first) == name)
                f.second = value;
        return out;
    };
    const struct {
        const char *message;
        uint8_t node;
        int cls;
        fields in;
        const char *log_line; // or null: refused without a line of ours
    } cases[] = {
        // A mode of 300 would reach the device as 44.
        {"interface_thermostat_mode_set", thermostat, 0x40, {{"mode", 300}}, "Invalid mode: 300"},
        {"interface_thermostat_mode_set", thermostat, 0x40, {{"mode", -1}}, "Invalid mode: -1"},
        // Five bits of mode in a Set: 44 would reach the device as 12.
        {"interface_thermostat_mode_set", thermostat, 0x40, {{"mode", 44}}, "Invalid mode: 44"},
        // Four bits of fan mode: 17 would be 1.
        {"interface_thermostat_fan_mode_set", thermostat, 0x44, {{"mode", 17}, {"off", 0}}, "Invalid mode: 17"},
        {"interface_thermostat_fan_mode_set", thermostat, 0x44, {{"mode", 256}, {"off", 0}}, "Invalid mode: 256"},
        {"interface_thermostat_fan_mode_set", thermostat, 0x44, {{"mode", 1}, {"off", 256}}, "Invalid off: 256"},
        {"interface_thermostat_fan_mode_set", cooler, 0x44, {{"mode", 1}, {"off", 1}},
         "Incorrect command class version"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("setpoint_type", 257),
         "Invalid setpoint type: 257"},
        // Four bits of type: 17 would move the heating setpoint.
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("setpoint_type", 17),
         "Invalid setpoint type: 17"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("precision", 256), "Invalid precision: 256"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("scale", -1), "Invalid scale: -1"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("size", 258), "Invalid size: 258"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("size", 3), "The value is invalid"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("precision", 8), "The value is invalid"},
        {"interface_thermostat_setpoint_set", thermostat, 0x43, with("scale", 2), "The value is invalid"},
        {"interface_thermostat_setpoint_get", thermostat, 0x43, {{"setpoint_type", 16}},
         "Invalid setpoint type: 16"},
        {"interface_thermostat_setpoint_get", thermostat, 0x43, {{"setpoint_type", -2}}, "Invalid setpoint type: -2"},
        // Every type is for a passive get only.
        {"interface_thermostat_setpoint_get", thermostat, 0x43, {{"setpoint_type", -1}},
         "Missing one or more required arguments"},
        {"interface_thermostat_setpoint_range_get", thermostat, 0x43, {{"setpoint_type", -1}},
         "Missing one or more required arguments"},
        {"interface_thermostat_setpoint_range_get", thermostat, 0x43, {{"setpoint_type", 300}},
         "Invalid setpoint type: 300"},
        {"interface_thermostat_mode_get", thermostat, 0x44, {}, nullptr},
        {"interface_thermostat_mode_set", thermostat, 0x42, {{"mode", 1}}, nullptr},
        {"interface_thermostat_fan_state_get", thermostat, 0x42, {}, nullptr},
        {"interface_thermostat_setpoint_get", thermostat, 0x40, {{"setpoint_type", 1}}, nullptr},
    };
    const size_t before = thermostat_commands();
    for (const auto &c : cases) {
        log.clear();
        const outcome out = c.message == std::string("interface_thermostat_setpoint_set")
                                ? setpoint_set(c.node, c.in, {0x00, 0xD7, 0x00, 0x00})
                                : call(c.message, c.node, c.cls, c.in);
        EXPECT_FALSE(out.read == 0 && out.executed == 0) << c.message << " to class " << c.cls;
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
        }
    }
    EXPECT_EQ(thermostat_commands(), before) << "nothing reaches a device";
}

TEST_F(thermostat_fixture, SetpointsTravelWithTheirPrecisionScaleAndSize)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());

    std::string reply_type;
    const auto [utime, types] = list_get("interface_thermostat_setpoint_supported_get", thermostat, 0x43,
                                         "supported_types", &reply_type);
    EXPECT_EQ(reply_type, "InterfaceSensorSupportedGetResponse");
    EXPECT_GT(utime, 0);
    EXPECT_EQ(types, (std::vector<int32_t>{1, 2}));

    // 21.0 C as the device starts.
    const list_outcome<setpoint> heating = setpoint_get(thermostat, 1);
    ASSERT_TRUE(heating.answered());
    EXPECT_EQ(heating.reply_type, "InterfaceThermostatSetpointGetResponse");
    ASSERT_EQ(heating.list.size(), 1u) << "only the type asked for";
    EXPECT_GT(heating.list[0].utime, 0);
    EXPECT_EQ(heating.list[0].type, 1);
    EXPECT_EQ(heating.list[0].precision, 1);
    EXPECT_EQ(heating.list[0].scale, 0);
    EXPECT_EQ(heating.list[0].size, 2);
    EXPECT_EQ(heating.list[0].value, (bytes{0x00, 0xD2, 0x00, 0x00}));

    // Each set reaches the device as encoded and reads back the same way.
    const struct {
        const char *what;
        int32_t type, precision, scale, size;
        bytes value, sent;
    } sets[] = {
        {"21.5 C heating", 1, 1, 0, 2, {0x00, 0xD7, 0x00, 0x00}, {0x43, 0x01, 0x01, 0x22, 0x00, 0xD7}},
        {"the same in four bytes", 1, 1, 0, 4, {0x00, 0x00, 0x00, 0xD7},
         {0x43, 0x01, 0x01, 0x24, 0x00, 0x00, 0x00, 0xD7}},
        {"-5 C cooling in one byte", 2, 0, 0, 1, {0xFB, 0x00, 0x00, 0x00}, {0x43, 0x01, 0x02, 0x01, 0xFB}},
        {"70.7 F cooling", 2, 1, 1, 2, {0x02, 0xC3, 0x00, 0x00}, {0x43, 0x01, 0x02, 0x2A, 0x02, 0xC3}},
    };
    for (const auto &s : sets) {
        SCOPED_TRACE(s.what);
        const outcome set = setpoint_set(
            thermostat, {{"setpoint_type", s.type}, {"precision", s.precision}, {"scale", s.scale}, {"size", s.size}},
            s.value);
        ASSERT_TRUE(set.answered());
        EXPECT_EQ(set.reply_type, "InterfaceResponse");
        EXPECT_EQ(last(thermostat, 0x43, 0x01), s.sent);
        list_outcome<setpoint> got;
        EXPECT_TRUE(eventually([&] {
            got = setpoint_get(thermostat, s.type);
            return got.answered() && got.list.size() == 1 && got.list[0].value == s.value;
        }));
        ASSERT_EQ(got.list.size(), 1u);
        EXPECT_EQ(got.list[0].precision, s.precision);
        EXPECT_EQ(got.list[0].scale, s.scale);
        EXPECT_EQ(got.list[0].size, s.size);
    }

    // Every type at once, for a passive get only.
    const list_outcome<setpoint> all = setpoint_get(thermostat, -1, true);
    ASSERT_TRUE(all.answered());
    EXPECT_EQ(all.types(), (std::set<int32_t>{1, 2}));
    EXPECT_EQ(all.list.size(), 2u) << "one entry per type";

    // A report without data (the library's empty cache) overwrites nothing;
    // one with data of a new type adds its entry, its value cut to its size.
    zwif_desc_t intf = library_if(thermostat, 0x43);
    zwsetp_t empty{1, 0, 0, 0, {}};
    zwp_avi_interfaces_thermostat_setpoint_report_cb(&intf, &empty, 0);
    zwsetp_t furnace{7, 2, 0, 1, {0x12, 0x34, 0x56, 0x78}};
    zwp_avi_interfaces_thermostat_setpoint_report_cb(&intf, &furnace, 1000);
    const list_outcome<setpoint> kept = setpoint_get(thermostat, 1, true);
    ASSERT_EQ(kept.list.size(), 1u);
    EXPECT_GT(kept.list[0].utime, 0);
    EXPECT_EQ(kept.list[0].value, (bytes{0x00, 0x00, 0x00, 0xD7}));
    const list_outcome<setpoint> added = setpoint_get(thermostat, 7, true);
    ASSERT_EQ(added.list.size(), 1u);
    EXPECT_EQ(added.list[0].utime, 1000);
    EXPECT_EQ(added.list[0].precision, 2);
    EXPECT_EQ(added.list[0].size, 1);
    EXPECT_EQ(added.list[0].value, (bytes{0x12, 0x00, 0x00, 0x00}));

    // The range of heating: 5.0 to 30.0 C.
    const list_outcome<range> ranges = range_get(thermostat, 1);
    ASSERT_TRUE(ranges.answered());
    EXPECT_EQ(ranges.reply_type, "InterfaceThermostatSetpointRangeGetResponse");
    ASSERT_EQ(ranges.list.size(), 1u);
    const range &r = ranges.list[0];
    EXPECT_GT(r.utime, 0);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.min.precision, 1);
    EXPECT_EQ(r.min.scale, 0);
    EXPECT_EQ(r.min.size, 2);
    EXPECT_EQ(r.min.value, (bytes{0x00, 0x32, 0x00, 0x00}));
    EXPECT_EQ(r.max.precision, 1);
    EXPECT_EQ(r.max.size, 2);
    EXPECT_EQ(r.max.value, (bytes{0x01, 0x2C, 0x00, 0x00}));
}

// The cooler gains a heating setpoint that the library has not met: its
// cache holds nothing of type 1, so a get of that type ends at once on the
// empty cached report and the device's answer is stored after it; a range
// get of that type waits for the device, and a cooling range pushed
// meanwhile does not end it.
TEST_F(thermostat_fixture, AGetWaitsForTheSetpointOfItsOwnType)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    ASSERT_EQ(sim->model->set_values(cooler, sim::cc_thermostat_setpoint, {0x06, 0x00, 0}), 0);

    // 20.0 C cooling.
    const bytes cooling_20{0x43, 0x03, 0x02, 0x22, 0x00, 0xC8};
    const list_outcome<setpoint> unknown = with_empty_cache<list_outcome<setpoint>>(
        cooler, {0x43, 0x02, 0x01}, [&] { return setpoint_get(cooler, 1); },
        [&] {
            EXPECT_GE(sim->model->send_command(cooler, cooling_20), 0);
            EXPECT_TRUE(eventually([&] {
                const list_outcome<setpoint> cooling = setpoint_get(cooler, 2, true);
                return cooling.list.size() == 1 && cooling.list[0].value == bytes{0x00, 0xC8, 0x00, 0x00};
            })) << "the cooling report is stored meanwhile";
        });
    ASSERT_TRUE(unknown.answered());
    EXPECT_TRUE(unknown.list.empty());
    list_outcome<setpoint> heating;
    ASSERT_TRUE(eventually([&] {
        heating = setpoint_get(cooler, 1, true);
        return heating.answered() && !heating.list.empty();
    }));
    ASSERT_EQ(heating.list.size(), 1u);
    EXPECT_EQ(heating.list[0].type, 1);
    EXPECT_EQ(heating.list[0].value, (bytes{0x00, 0xD2, 0x00, 0x00}));

    // Cooling from 10.0 to 50.0 C.
    const bytes cooling_range{0x43, 0x0A, 0x02, 0x22, 0x00, 0x64, 0x22, 0x01, 0xF4};
    const list_outcome<range> heating_range = with_answer_held<list_outcome<range>>(
        cooler, {0x43, 0x09, 0x01}, [&] { return range_get(cooler, 1); },
        [&] {
            EXPECT_GE(sim->model->send_command(cooler, cooling_range), 0);
            EXPECT_TRUE(eventually([&] {
                const list_outcome<range> cooling = range_get(cooler, 2, true);
                return cooling.list.size() == 1 && cooling.list[0].min.value == bytes{0x00, 0x64, 0x00, 0x00};
            })) << "the cooling range is stored while the range get waits";
        });
    ASSERT_TRUE(heating_range.answered());
    ASSERT_EQ(heating_range.list.size(), 1u);
    EXPECT_EQ(heating_range.list[0].type, 1);
    EXPECT_EQ(heating_range.list[0].min.value, (bytes{0x00, 0x32, 0x00, 0x00}));
    EXPECT_EQ(heating_range.list[0].max.value, (bytes{0x01, 0x2C, 0x00, 0x00}));
}

// The older thermostat as a device older than setpoint ranges whose record
// gives the cooling range, 10.0 to 50.0 C, for as long as this lives.
struct cooling_record {
    zwnet_p hc;
    dev_ep_t eps;
    dev_rec_t rec{0, 0, 0, 0, &eps};
    bool attached = false;

    explicit cooling_record(zwnet_p net) : hc(net)
    {
        dev_ep_ent_t root;
        auto setp = std::make_unique<dev_if_t>();
        setp->if_type = DEV_IF_THRMO_SETP;
        setp->setp.push_back({0x02, 1, 0, 2, 0x00, 0x64, 0, 0, 0x02, 1, 0, 2, 0x01, 0xF4, 0, 0});
        root.intf.push_back(std::move(setp));
        eps.ent.push_back(std::move(root));
        attached = attach(true);
    }
    cooling_record(const cooling_record &) = delete;
    cooling_record &operator=(const cooling_record &) = delete;
    ~cooling_record() { attach(false); }

    bool attach(bool on)
    {
        zwnet_lock lk(hc);
        zwnode_p node = zwnode_find(&hc->ctl, cooler);
        if (node == nullptr)
            return false;
        node->dev_cfg_valid = on;
        node->dev_cfg_rec = on ? &rec : nullptr;
        if (zwif_p i = zwif_find_cls(node->ep.intf, 0x43))
            i->real_ver = on ? 2 : i->ver;
        return true;
    }
};

// A thermostat older than setpoint ranges whose device record gives them:
// the range get is answered from the record and nothing is asked of the
// device.
TEST_F(thermostat_fixture, AnOlderThermostatsRangeComesFromItsRecord)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    cooling_record record(zwp_net_hc_get(net));
    ASSERT_TRUE(record.attached);
    const size_t asked = received(cooler, 0x43, 0x09).size();

    const list_outcome<range> cooling = range_get(cooler, 2);
    ASSERT_TRUE(cooling.answered());
    ASSERT_EQ(cooling.list.size(), 1u);
    EXPECT_EQ(cooling.list[0].type, 2);
    EXPECT_EQ(cooling.list[0].min.precision, 1);
    EXPECT_EQ(cooling.list[0].min.size, 2);
    EXPECT_EQ(cooling.list[0].min.value, (bytes{0x00, 0x64, 0x00, 0x00}));
    EXPECT_EQ(cooling.list[0].max.value, (bytes{0x01, 0xF4, 0x00, 0x00}));
    EXPECT_EQ(received(cooler, 0x43, 0x09).size(), asked) << "the device was asked";
}

// The same thermostat asked for the range of a type its record lacks: the
// library answers at once that it has none and asks the device nothing, so
// the get ends on that answer with an empty list instead of waiting out its
// time-out; the type the record gives is answered as before, and after.
TEST_F(thermostat_fixture, ARangeTheRecordLacksIsAnsweredAtOnceWithNone)
{
    ASSERT_NO_FATAL_FAILURE(interviewed());
    cooling_record record(zwp_net_hc_get(net));
    ASSERT_TRUE(record.attached);
    const size_t asked = received(cooler, 0x43, 0x09).size();
    // Far beyond any delay of a loaded machine: only a get that waits for
    // the device comes near it.
    const uint32_t timeout = config.report_wait_timeout;
    config.report_wait_timeout = 120;
    for (const int32_t type : {2, 1, 2}) {
        SCOPED_TRACE(type);
        std::future<list_outcome<range>> pending =
            std::async(std::launch::async, [&] { return range_get(cooler, type); });
        ASSERT_TRUE(eventually([&] { return pending.wait_for(0s) == std::future_status::ready; }, 60s))
            << "the get waited for an answer that does not come";
        const list_outcome<range> got = pending.get();
        ASSERT_TRUE(got.answered());
        EXPECT_EQ(got.types(), type == 2 ? std::set<int32_t>{2} : std::set<int32_t>{});
    }
    config.report_wait_timeout = timeout;
    EXPECT_EQ(received(cooler, 0x43, 0x09).size(), asked) << "the device was asked";
}

} // namespace
