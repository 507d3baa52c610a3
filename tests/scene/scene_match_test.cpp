// Report values against the blocks of events and actions, one row per class
// layout: what matches, what does not, and reports that say nothing about
// the event (another sensor type, another setpoint, a short record).
#include "scene/zwscn_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using zwscn::match;

// Builds a plain report record: the time in its first 8 bytes, the value from byte 8, zero bytes
// after it up to `length`. For example, rec(5, {0x63}) is 16 bytes with 5 in bytes 0..7, 0x63 at
// byte 8 and zeros in bytes 9..15.
std::vector<uint8_t> rec(uint64_t time, std::vector<uint8_t> value, size_t length = 16)
{
    std::vector<uint8_t> r(length, 0);
    // The time is copied in the host's byte order, so the record matches what the matcher reads on
    // the same machine.
    std::memcpy(r.data(), &time, sizeof time);
    std::copy(value.begin(), value.end(), r.begin() + 8);
    return r;
}

// A Binary Sensor record: idle time, active time, state, type.
std::vector<uint8_t> bsensor(uint64_t idle, uint64_t active, uint8_t state, uint8_t type)
{
    // 24 bytes: idle time at offset 0, active time at 8, state at 16, type at 17; the rest stays
    // zero.
    std::vector<uint8_t> r(24, 0);
    std::memcpy(r.data(), &idle, 8);
    std::memcpy(r.data() + 8, &active, 8);
    r[16] = state;
    r[17] = type;
    return r;
}

// An alarm block: v1 type and level, notification type, events (none: 42).
std::vector<uint8_t> alarm_block(uint8_t va_type, uint8_t va_level, uint8_t za_type, std::vector<uint8_t> events,
                                 bool has_list = true)
{
    // Events start at byte 3 and the 32-bit count sits at byte 36, so at most 33 event bytes fit
    // before they run into the count.
    std::vector<uint8_t> b(320, 0);
    b[0] = va_type;
    b[1] = va_level;
    b[2] = za_type;
    std::copy(events.begin(), events.end(), b.begin() + 3);
    // With has_list false, the count holds the marker value rather than the number of events
    // copied.
    const uint32_t count = has_list ? static_cast<uint32_t>(events.size()) : 42;
    std::memcpy(b.data() + 36, &count, sizeof count);
    return b;
}

// Every entry gets the same first two zwscn_ifd arguments (2, 0), so rows differ only by class,
// command and param.
zwscn::entry make(uint16_t cls, uint8_t cmd, std::vector<uint8_t> param)
{
    zwscn::entry e;
    e.cmd = cmd;
    e.ifd = zwscn_ifd(2, 0, cls);
    e.param = std::move(param);
    return e;
}

// One table row: a label for failure messages, the entry's class, command and block, the kind
// passed through to the matcher, the report bytes, and the expected outcome.
struct match_case {
    const char *what;
    uint16_t cls;
    uint8_t cmd;
    std::vector<uint8_t> block;
    int kind;
    std::vector<uint8_t> record;
    match expected;
};

TEST(scene_match, EventsMatchTheValuesOfTheirClass)
{
    // Sensor block: air temperature (1), Celsius, 25.0 .. 30.0.
    const std::vector<uint8_t> warm = {1, 1, 0, 2, 0x00, 0xFA, 0, 0, 1, 1, 0, 2, 0x01, 0x2C, 0, 0,
                                       0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0, 0};
    // Setpoint block: heating (1), one decimal, Celsius, 21.5.
    const std::vector<uint8_t> heat = {1, 1, 0, 2, 0x00, 0xD7, 0, 0};
    // Each row is checked on its own. For example, "sensor in whole degrees" sends 26 with no
    // decimals, which is 26.0 and lies between the block's 25.0 and 30.0, so the result is yes.
    const match_case cases[] = {
        {"basic value", 0x20, 4, {0x63}, 3, rec(5, {0x63}), match::yes},
        {"basic other value", 0x20, 4, {0x63}, 3, rec(5, {0x62}), match::no},
        {"basic on is any level", 0x20, 4, {0xFF}, 1, rec(5, {0x20}), match::yes},
        {"basic off", 0x20, 4, {0xFF}, 1, rec(5, {0x00}), match::no},
        {"basic range", 0x20, 5, {10, 20}, 3, rec(5, {20}), match::yes},
        {"basic out of range", 0x20, 5, {10, 20}, 3, rec(5, {21}), match::no},
        {"basic of another kind", 0x20, 4, {0x63}, 5, rec(5, {0x63}), match::unrelated},
        {"switch on", 0x25, 4, {0xFF}, 3, rec(5, {0x01}), match::yes},
        {"switch off", 0x25, 4, {0x00}, 3, rec(5, {0xFF}), match::no},
        {"dimmer level", 0x26, 4, {50}, 3, rec(5, {50}), match::yes},
        {"binary sensor any type", 0x30, 2, {0xFF, 254}, 3, bsensor(0, 5, 0xFF, 12), match::yes},
        {"binary sensor idle", 0x30, 2, {0xFF, 254}, 3, bsensor(5, 0, 0, 12), match::no},
        {"binary sensor other type", 0x30, 2, {0xFF, 10}, 3, bsensor(0, 5, 0xFF, 12), match::unrelated},
        {"sensor in range", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 2, 0x01, 0x00}), match::yes},
        {"sensor at the top", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 2, 0x01, 0x2C}), match::yes},
        {"sensor in whole degrees", 0x31, 2, warm, 5, rec(5, {1, 0, 0, 1, 26}), match::yes},
        {"sensor with two decimals", 0x31, 2, warm, 5, rec(5, {1, 2, 0, 2, 0x0B, 0xB9}), match::no}, // 30.01
        {"sensor below", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 2, 0x00, 0xF9}), match::no},
        {"sensor below zero", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 1, 0xFB}), match::no},
        {"another sensor type", 0x31, 2, warm, 5, rec(5, {5, 0, 0, 1, 27}), match::unrelated},
        {"another scale", 0x31, 2, warm, 5, rec(5, {1, 1, 1, 2, 0x01, 0x00}), match::unrelated},
        {"a size the sensor cannot have", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 3, 1, 0, 0}), match::unrelated},
        {"setpoint", 0x43, 4, heat, 3, rec(5, {1, 2, 0, 2, 0x08, 0x66}), match::yes}, // 21.50
        {"another setpoint", 0x43, 4, heat, 3, rec(5, {2, 1, 0, 2, 0x00, 0xD7}), match::unrelated},
        {"key pressed", 0x5B, 3, {3, 0}, 3, rec(5, {3, 0}), match::yes},
        {"another key", 0x5B, 3, {3, 0}, 3, rec(5, {4, 0}), match::no},
        {"lock mode", 0x62, 2, {0xFF}, 3, rec(5, {0xFF, 0, 0, 0, 0, 0}), match::yes},
        {"alarm v1", 0x71, 2, alarm_block(9, 1, 254, {}, false), 5, rec(5, {9, 1, 0, 0, 0, 0, 0}, 24), match::yes},
        {"alarm v1 level", 0x71, 2, alarm_block(9, 1, 254, {}, false), 5, rec(5, {9, 2}, 24), match::no},
        {"notification event", 0x71, 2, alarm_block(0, 0, 7, {3, 8}), 5, rec(5, {0, 0, 1, 0, 0xFF, 7, 8}, 24),
         match::yes},
        {"notification other event", 0x71, 2, alarm_block(0, 0, 7, {3, 8}), 5, rec(5, {0, 0, 1, 0, 0xFF, 7, 2}, 24),
         match::no},
        {"notification other type", 0x71, 2, alarm_block(0, 0, 7, {3}), 5, rec(5, {0, 0, 1, 0, 0xFF, 6, 3}, 24),
         match::no},
        {"an empty event list", 0x71, 2, alarm_block(0, 0, 254, {}, true), 5,
         rec(5, {0, 0, 1, 0, 0xFF, 6, 3}, 24), match::no},
        {"a short record", 0x31, 2, warm, 5, rec(5, {1, 1, 0, 2}, 12), match::unrelated},
        {"a short block", 0x31, 2, {1, 1, 0}, 5, rec(5, {1, 1, 0, 2, 0x01, 0x00}), match::unrelated},
        {"a class without events", 0x33, 2, {1}, 3, rec(5, {1}), match::unrelated},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every row is checked even after one fails.
    for (const match_case &c : cases) {
        const zwscn::entry e = make(c.cls, c.cmd, c.block);
        // The same class goes into the entry's ifd and into the report, and the record's real size
        // is passed. That size is what lets the 12-byte "short record" row reach the matcher's
        // length check.
        EXPECT_EQ(zwscn::event_match(e, c.cls, c.kind, c.record.data(), c.record.size()), c.expected) << c.what;
    }
}

// action_match is run over rows built the same way. Here the block is the value the action sets,
// and the record is the device's current state.
TEST(scene_match, ActionsMatchTheStateTheySet)
{
    // This is the same heating setpoint block as in the event test, 21.5 in two bytes.
    const std::vector<uint8_t> heat = {1, 1, 0, 2, 0x00, 0xD7, 0, 0};
    // For "setpoint", the report holds the one-byte 0xD7, which is -41 as a signed byte, or -4.1.
    // The block's two-byte 0x00D7 is 215, or 21.5, so the two do not match.
    const match_case cases[] = {
        {"switch on", 0x25, 4, {0xFF}, 3, rec(5, {0x63}), match::yes},
        {"switch off", 0x25, 4, {0x00}, 3, rec(5, {0xFF}), match::no},
        {"dimmer", 0x26, 4, {60}, 3, rec(5, {60}), match::yes},
        {"dimmer to the last level", 0x26, 4, {0xFF}, 3, rec(5, {0}), match::no},
        {"a basic set sent by the node", 0x20, 4, {0xFF}, 1, rec(5, {0xFF}), match::unrelated},
        {"setpoint", 0x43, 4, heat, 3, rec(5, {1, 1, 0, 1, 0xD7}), match::no}, // -4.1
        {"another setpoint", 0x43, 4, heat, 3, rec(5, {11, 1, 0, 2, 0x00, 0xD7}), match::unrelated},
        {"lock", 0x62, 4, {0x00}, 3, rec(5, {0x00}), match::yes},
        {"an action without a value", 0x25, 2, {}, 3, rec(5, {0}), match::unrelated},
    };
    for (const match_case &c : cases) {
        const zwscn::entry a = make(c.cls, c.cmd, c.block);
        EXPECT_EQ(zwscn::action_match(a, c.cls, c.kind, c.record.data(), c.record.size()), c.expected) << c.what;
    }
}

// report_time reads a record's own time and returns 0 when the record is too short or null.
TEST(scene_match, AReportsTimeIsItsOwnOrNone)
{
    EXPECT_EQ(zwscn::report_time(0x25, rec(77, {1}).data(), 16), 77u);
    // The same record cut to 8 bytes holds only the time, with no value after it, and that yields
    // 0.
    EXPECT_EQ(zwscn::report_time(0x25, rec(77, {1}).data(), 8), 0u) << "no value after the time";
    // For class 0x30 the time comes from the idle or active field; the next two lines show the
    // active case and the case where both are zero.
    EXPECT_EQ(zwscn::report_time(0x30, bsensor(70, 0, 0, 1).data(), 24), 70u);
    EXPECT_EQ(zwscn::report_time(0x30, bsensor(0, 71, 1, 1).data(), 24), 71u);
    EXPECT_EQ(zwscn::report_time(0x30, bsensor(0, 0, 1, 1).data(), 24), 0u);
    // A 12-byte record for class 0x31 gives no time.
    EXPECT_EQ(zwscn::report_time(0x31, rec(77, {1}).data(), 12), 0u);
    EXPECT_EQ(zwscn::report_time(0x25, nullptr, 16), 0u);
}

} // namespace
