// The thermostat classes of the simulated nodes, driven by a bare socket
// client: what a device does with the frames that the project's library
// never sends (a mode the device lacks, a setpoint of a bad size, the off
// flag of a first-version fan). Each test's gateway lives on 127.64.Y.0/24.
#include "sim/sim_class_thermostat.h"
#include "sim/sim_node.h"
#include "sim_test_support.h"

#include <cerrno>

namespace {

using sim_test::bytes;
using sim_test::class_case;

// Each row gives a name, the node's class with its version and stored values, the frames sent to
// it in order, the get frame, the report expected back as hex text, and a last number; that number
// is 1 or 2 exactly in the rows that send a set frame cut short or of the wrong size.
const class_case cases[] = {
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

class SimThermostat : public sim_test::node_test {
protected:
    // The 64 picks the 127.64 block named in the heading for this suite's gateway.
    SimThermostat() : node_test(64) {}
};

TEST_F(SimThermostat, SetsAndReports)
{
    // Each row of cases is run in turn against this fixture's node.
    run_class_cases(cases);
}

// Setpoint values are checked when a node is added to the model, before any frame reaches it; a
// bad state makes add return -EINVAL.
TEST_F(SimThermostat, SetpointStatesAreChecked)
{
    // The gateway starts with no nodes, so each row's node is added afterwards through model->add.
    ASSERT_NO_FATAL_FAILURE(start({}));
    // Each row holds the values for a version 3 setpoint class and the code add must return: 0 or
    // -EINVAL.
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
    // Ids count up from 2, one per row, so each add brings a node of its own and never repeats an
    // id used before.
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
