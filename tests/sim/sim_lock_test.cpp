// User Code and Barrier Operator of the simulated nodes, driven by a bare
// socket client: what a device does with the frames that the project's
// library never sends (a slot it lacks, a code of letters, a subsystem it
// does not have, a clear of every slot). Each test's gateway lives on
// 127.65.Y.0/24.
#include "sim/sim_class_lock.h"
#include "sim/sim_node.h"
#include "sim_test_support.h"

#include <cerrno>

namespace {

using sim_test::bytes;
using sim_test::class_case;

// Three users; user 2 holds 5678, reserved.
const bytes k_codes{3, 2, 0x02, '5', '6', '7', '8', 0, 0, 0, 0, 0, 0};

// Each row gives the node's class and state, the Sets sent first, the Get, and the report text
// expected, with nullptr where no answer may come. The trailing count is nonzero in the rows that
// send frames the node must refuse: the four bad Sets of 'codes it cannot take' carry 4. Worked: a
// Get of slot 2 reads back status 02 from k_codes and the digits '5678' as 35 36 37 38. Slot 4
// lies beyond the three users and reports status FE. A Set for slot 0 clears slot 2 as well.
const class_case cases[] = {
    {"a stored code", {{sim::cc_user_code, 1, k_codes}}, {}, {0x63, 0x02, 0x02}, "63 03 02 02 35 36 37 38", 0},
    {"an empty slot", {{sim::cc_user_code, 1, k_codes}}, {}, {0x63, 0x02, 0x01}, "63 03 01 00 00 00 00 00", 0},
    {"a slot it lacks", {{sim::cc_user_code, 1, k_codes}}, {}, {0x63, 0x02, 0x04}, "63 03 04 FE 00 00 00 00", 0},
    {"a code of ten digits",
     {{sim::cc_user_code, 1, k_codes}},
     {{0x63, 0x01, 0x03, 0x01, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
     {0x63, 0x02, 0x03},
     "63 03 03 01 30 31 32 33 34 35 36 37 38 39",
     0},
    {"a code replaced", {{sim::cc_user_code, 1, k_codes}}, {{0x63, 0x01, 0x02, 0x01, '1', '1', '1', '1'}},
     {0x63, 0x02, 0x02}, "63 03 02 01 31 31 31 31", 0},
    {"a slot cleared", {{sim::cc_user_code, 1, k_codes}}, {{0x63, 0x01, 0x02, 0x00, 0, 0, 0, 0}}, {0x63, 0x02, 0x02},
     "63 03 02 00 00 00 00 00", 0},
    {"every slot cleared", {{sim::cc_user_code, 1, k_codes}}, {{0x63, 0x01, 0x00, 0x00, 0, 0, 0, 0}},
     {0x63, 0x02, 0x02}, "63 03 02 00 00 00 00 00", 0},
    {"codes it cannot take",
     {{sim::cc_user_code, 1, k_codes}},
     {{0x63, 0x01, 0x01, 0x01, '1', '2', 'a', '4'},
      {0x63, 0x01, 0x01, 0x01, '1', '2', '3'},
      {0x63, 0x01, 0x04, 0x01, '1', '2', '3', '4'},
      {0x63, 0x01, 0x01, 0xFE, '1', '2', '3', '4'}},
     {0x63, 0x02, 0x01},
     "63 03 01 00 00 00 00 00",
     4},
    {"users", {{sim::cc_user_code, 1, k_codes}}, {}, {0x63, 0x04}, "63 05 03", 0},
    {"barrier opened", {{sim::cc_barrier_operator, 1, {}}}, {{0x66, 0x01, 0xFF}}, {0x66, 0x02}, "66 03 FF", 0},
    {"barrier set to a position", {{sim::cc_barrier_operator, 1, {}}}, {{0x66, 0x01, 0x32}}, {0x66, 0x02}, "66 03 00",
     1},
    {"subsystems", {{sim::cc_barrier_operator, 1, {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}}}, {}, {0x66, 0x04}, "66 05 05",
     0},
    {"a subsystem on", {{sim::cc_barrier_operator, 1, {}}}, {{0x66, 0x06, 0x02, 0xFF}}, {0x66, 0x07, 0x02},
     "66 08 02 FF", 0},
    {"a subsystem it lacks", {{sim::cc_barrier_operator, 1, {}}}, {{0x66, 0x06, 0x03, 0xFF}}, {0x66, 0x07, 0x03},
     nullptr, 1},
    {"a subsystem state neither on nor off", {{sim::cc_barrier_operator, 1, {}}}, {{0x66, 0x06, 0x01, 0x01}},
     {0x66, 0x07, 0x01}, "66 08 01 00", 1},
};

// Passing 65 to node_test gives these tests their own loopback subnet, kept apart from
// sim_node_test.cpp, which passes 61.
class SimLock : public sim_test::node_test {
protected:
    SimLock() : node_test(65) {}
};

TEST_F(SimLock, SetsAndReports)
{
    run_class_cases(cases);
}

// The model starts without nodes, and each state is then added as a node of its own, so each
// refusal is judged on that state alone.
TEST_F(SimLock, StatesAreCheckedWhenAdded)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A code record in k_codes is 12 bytes after the user count: slot, status and ten code bytes.
    // 'a code cut short' stops after four digits. 'a slot beyond the users' names slot 2 under a
    // count of 1. 'a barrier without its subsystems' gives 2 bytes where the 'subsystems' row of
    // cases gives 10.
    const struct {
        const char *name;
        sim::class_profile cls;
        int rc;
    } states[] = {
        {"users only", {sim::cc_user_code, 1, {10}}, 0},
        {"a code", {sim::cc_user_code, 1, k_codes}, 0},
        {"a code cut short", {sim::cc_user_code, 1, {3, 2, 0x01, '1', '2', '3', '4'}}, -EINVAL},
        {"a slot beyond the users", {sim::cc_user_code, 1, {1, 2, 0x01, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0}},
         -EINVAL},
        {"a slot twice",
         {sim::cc_user_code, 1, {3, 2, 0x01, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 2, 0x01, '1', '2', '3', '4', 0, 0,
                                 0, 0, 0, 0}},
         -EINVAL},
        {"an available slot with a record", {sim::cc_user_code, 1, {3, 2, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         -EINVAL},
        {"a barrier without its subsystems", {sim::cc_barrier_operator, 1, {0x00, 0x03}}, -EINVAL},
    };
    // Ids start at 2 and rise with each row, so no row meets -EEXIST from an earlier one that was
    // accepted.
    uint8_t id = 2;
    for (const auto &s : states) {
        SCOPED_TRACE(s.name);
        sim::node_profile p;
        p.node_id = id++;
        p.classes = {s.cls};
        EXPECT_EQ(model->add(p), s.rc);
    }
}

} // namespace
