// The thermostat classes of the simulated nodes, driven by a bare socket
// client: what a device does with the frames that the project's library
// never sends (a mode the device lacks, a setpoint of a bad size, the off
// flag of a first-version fan). Each test's gateway lives on 127.64.Y.0/24.
#include "sim/sim_class_thermostat.h"
#include "sim/sim_node.h"
#include "sim_test_support.h"

#include <memory>
#include <random>

namespace {

using namespace std::chrono_literals;
using sim_test::bytes;
using sim_test::raw_client;

constexpr auto answer_wait = 3000ms; // generous: the suite also runs under sanitizers and load

bytes packet(uint8_t seq, const bytes &command)
{
    bytes b = {0x23, 0x02, 0x80, 0x40, seq, 0x00, 0x00};
    for (uint8_t c : command) // not insert(): g++ 12 warns falsely on it at -O2
        b.push_back(c);
    return b;
}

struct thermostat_case {
    const char *name;
    std::vector<sim::class_profile> classes;
    std::vector<bytes> sets; // sent first, each acknowledged
    bytes get;
    const char *report; // the answer to `get`
    size_t violations;  // frames the node refused
};

const thermostat_case cases[] = {
    {"mode set of a mode it has", {{0x40, 3, {}}}, {{0x40, 0x01, 0x02}}, {0x40, 0x02}, "40 03 02", 0},
    {"mode set of a mode it lacks", {{0x40, 3, {}}}, {{0x40, 0x01, 0x0B}}, {0x40, 0x02}, "40 03 01", 0},
    {"mode set without a mode", {{0x40, 3, {}}}, {{0x40, 0x01}}, {0x40, 0x02}, "40 03 01", 1},
    {"modes: the mask up to its last byte in use", {{0x40, 3, {0x01, 0x03, 0x00, 0x04, 0x00}}}, {}, {0x40, 0x04},
     "40 05 03 00 04", 0},
    {"operating state", {{0x42, 1, {0x02}}}, {}, {0x42, 0x02}, "42 03 02", 0},
    {"fan state", {{0x45, 1, {0x03}}}, {}, {0x45, 0x02}, "45 03 03", 0},
    {"fan mode set and off", {{0x44, 2, {0x00, 0x00, 0x0F, 0x00}}}, {{0x44, 0x01, 0x82}}, {0x44, 0x02}, "44 03 82",
     0},
    {"fan mode off keeps the mode when it lacks the other", {{0x44, 2, {0x01, 0x00, 0x03, 0x00}}},
     {{0x44, 0x01, 0x85}}, {0x44, 0x02}, "44 03 81", 0},
    {"fan mode v1 ignores the off bit", {{0x44, 1, {0x00, 0x00, 0x0F, 0x00}}}, {{0x44, 0x01, 0x83}}, {0x44, 0x02},
     "44 03 03", 0},
    {"fan modes", {{0x44, 2, {}}}, {}, {0x44, 0x04}, "44 05 03", 0},
    {"setpoint set and get", {{0x43, 3, {0x06, 0x00, 0}}}, {{0x43, 0x01, 0x01, 0x22, 0x00, 0xD7}}, {0x43, 0x02, 0x01},
     "43 03 01 22 00 D7", 0},
    {"setpoint set in four bytes, then one", {{0x43, 3, {0x06, 0x00, 0}}},
     {{0x43, 0x01, 0x02, 0x24, 0x00, 0x00, 0x00, 0xD7}, {0x43, 0x01, 0x02, 0x01, 0xFB}}, {0x43, 0x02, 0x02},
     "43 03 02 01 FB", 0},
    {"setpoint set of a type it lacks", {{0x43, 3, {0x06, 0x00, 0}}}, {{0x43, 0x01, 0x03, 0x22, 0x00, 0xD7}},
     {0x43, 0x02, 0x03}, "43 03 00 22 00 D2", 0},
    {"setpoint set of a bad size", {{0x43, 3, {0x06, 0x00, 0}}},
     {{0x43, 0x01, 0x01, 0x23, 0x00, 0xD7, 0x00}, {0x43, 0x01, 0x01, 0x22, 0x00}}, {0x43, 0x02, 0x01},
     "43 03 01 22 00 D2", 2},
    {"setpoint stored in the profile", {{0x43, 2, {0x06, 0x00, 0, 0x02, 0x2A, 0x02, 0xC3, 0x00, 0x00}}}, {},
     {0x43, 0x02, 0x02}, "43 03 02 2A 02 C3", 0},
};

class SimThermostat : public ::testing::Test {
protected:
    void start(const std::vector<sim::node_profile> &nodes)
    {
        std::random_device rd;
        int rc = -1;
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            prefix = "127.64." + std::to_string(1 + rd() % 250) + ".";
            sim::gateway_config cfg;
            cfg.address = prefix + "1";
            cfg.port = 0;
            gw = std::make_unique<sim::gateway>(cfg);
            rc = gw->start();
            if (rc == 0) {
                model = std::make_unique<sim::node_model>(*gw);
                rc = model->add(nodes);
                if (rc != 0) {
                    gw->stop();
                    model.reset();
                }
            }
        }
        ASSERT_EQ(rc, 0) << gw->last_error();
        client = std::make_unique<raw_client>(prefix + "200");
    }

    void TearDown() override
    {
        if (gw)
            gw->stop();
        model.reset();
    }

    sim::endpoint node(uint8_t id) const { return gw->node(id).value_or(sim::endpoint{}); }

    std::string prefix;
    std::unique_ptr<sim::gateway> gw;
    std::unique_ptr<sim::node_model> model;
    std::unique_ptr<raw_client> client;
};

TEST_F(SimThermostat, SetsAndReports)
{
    std::vector<sim::node_profile> nodes;
    uint8_t id = 2;
    for (const thermostat_case &c : cases) {
        sim::node_profile p;
        p.node_id = id++;
        p.classes = c.classes;
        nodes.push_back(p);
    }
    ASSERT_NO_FATAL_FAILURE(start(nodes));

    id = 2;
    uint8_t seq = 1;
    size_t violations = 0;
    for (const thermostat_case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bytes &set : c.sets) {
            const uint8_t s = seq++;
            client->send(node(id), packet(s, set));
            ASSERT_TRUE(client->recv_until(
                [&](const auto &d) { return d.frame().packet.ack_response() && d.frame().packet.seq == s; },
                answer_wait));
        }
        client->send(node(id), packet(seq++, c.get));
        auto r = client->recv_until(
            [&](const auto &d) { return d.from == node(id) && !d.frame().packet.ack_response(); }, answer_wait);
        ASSERT_TRUE(r);
        EXPECT_EQ(sim::hex_text(r->frame().packet.command), c.report);
        violations += c.violations;
        EXPECT_EQ(model->violations().size(), violations);
        id++;
    }
}

TEST_F(SimThermostat, SetpointStatesAreChecked)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    const struct {
        const char *name;
        bytes values;
        int rc;
    } states[] = {
        {"mask and numbering", {0x06, 0x00, 0}, 0},
        {"with a record", {0x06, 0x00, 0, 0x01, 0x22, 0x00, 0xD7, 0x00, 0x00}, 0},
        {"a record cut short", {0x06, 0x00, 0, 0x01, 0x22, 0x00}, -EINVAL},
        {"a record of size 3", {0x06, 0x00, 0, 0x01, 0x23, 0x00, 0xD7, 0x00, 0x00}, -EINVAL},
        {"no numbering", {0x06, 0x00}, -EINVAL},
    };
    uint8_t id = 2;
    for (const auto &s : states) {
        SCOPED_TRACE(s.name);
        sim::node_profile p;
        p.node_id = id++;
        p.classes = {{sim::cc_thermostat_setpoint, 3, s.values}};
        EXPECT_EQ(model->add(p), s.rc);
    }
}

} // namespace
