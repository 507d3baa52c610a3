// Local time from the system's tz database: the offsets the zone files give
// (their transitions, then their footer rule), the rule grammar, and files
// or names that are refused.
#include "scene/zwscn_tz.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using zwscn::time_zone;

TEST(scene_tz, OffsetsAreTheZoneFilesOwn)
{
    struct offset_case {
        const char *zone;
        int64_t utc;
        int32_t offset;
    };
    // Reference values from another reader of the same files.
    const offset_case cases[] = {
        {"Europe/Berlin", 1705320000, 3600},     // 2024-01-15 12:00Z
        {"Europe/Berlin", 1721044800, 7200},     // 2024-07-15
        {"Europe/Berlin", 1711846799, 3600},     // the second before summer time
        {"Europe/Berlin", 1711846800, 7200},     // its first second
        {"Europe/Berlin", 1729990799, 7200},     // the second before winter time
        {"Europe/Berlin", 1729990800, 3600},
        {"Europe/Berlin", 4118083200, 7200},     // 2100, past the listed transitions
        {"Europe/Berlin", 4131302400, 3600},
        {"Europe/Berlin", -2524521600, 3208},    // 1890: before the first transition
        {"America/New_York", 1705320000, -18000},
        {"America/New_York", 1721044800, -14400},
        {"America/New_York", 4087800000, -14400},
        {"Australia/Sydney", 1705320000, 39600}, // summer time in January
        {"Australia/Sydney", 1721044800, 36000},
        {"Australia/Sydney", 4103697600, 39600},
        {"Australia/Sydney", 4119336000, 36000},
        {"America/Nuuk", 4086547200, -3600},     // a rule with negative times
        {"America/Nuuk", 4070908800, -7200},
        {"Asia/Kolkata", 1705320000, 19800},
        {"UTC", 1705320000, 0},
    };
    for (const offset_case &c : cases) {
        // A fresh zone per case keeps one zone's data from carrying into the next.
        time_zone zone;
        ASSERT_TRUE(time_zone::load(c.zone, &zone)) << c.zone;
        EXPECT_EQ(zone.offset_at(c.utc), c.offset) << c.zone << " at " << c.utc;
    }
}

TEST(scene_tz, LocalTimeIsTheCivilTimeOfTheZone)
{
    time_zone berlin;
    ASSERT_TRUE(time_zone::load("Europe/Berlin", &berlin));
    // 2024-01-15 06:00:10Z, a Monday: 07:00:10 in Berlin.
    zwscn::local_time t = berlin.local(1705298410);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 10);
    // Weekdays count from Monday as 0, so the Wednesday below is 2.
    EXPECT_EQ(t.weekday, 0);
    // 2024-12-31 23:30Z is already a Wednesday in Berlin.
    t = berlin.local(1735687800);
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.weekday, 2);
    // Before the epoch: 1969-12-31 23:59:59Z, a Wednesday.
    t = time_zone().local(-1);
    EXPECT_EQ(t.year, 1969);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.weekday, 2);
}

TEST(scene_tz, RulesParseAsPosixWritesThem)
{
    zwscn::tz_rule rule;
    // POSIX offsets are west-positive: "-1" is one hour east, +3600; summer time with no offset is
    // one hour ahead, 7200; a change with no time is at 02:00, 7200, and "/3" gives 10800.
    ASSERT_TRUE(zwscn::tz_rule_parse("CET-1CEST,M3.5.0,M10.5.0/3", &rule));
    EXPECT_EQ(rule.std_offset, 3600);
    EXPECT_TRUE(rule.has_dst);
    EXPECT_EQ(rule.dst_offset, 7200);
    EXPECT_EQ(rule.start.month, 3);
    EXPECT_EQ(rule.start.week, 5);
    EXPECT_EQ(rule.start.time, 7200);
    EXPECT_EQ(rule.end.month, 10);
    EXPECT_EQ(rule.end.time, 10800);

    // Quoted names may hold signs and digits; "-3:30" reads as hours and minutes east, 3.5 × 3600
    // = 12600.
    ASSERT_TRUE(zwscn::tz_rule_parse("<+0330>-3:30", &rule));
    EXPECT_EQ(rule.std_offset, 12600);
    EXPECT_FALSE(rule.has_dst);
    ASSERT_TRUE(zwscn::tz_rule_parse("<-02>2<-01>,M3.5.0/-1,M10.5.0/0", &rule));
    EXPECT_EQ(rule.std_offset, -7200);
    EXPECT_EQ(rule.dst_offset, -3600);
    EXPECT_EQ(rule.start.time, -3600);
    // "J60" counts days from 1 and never counts February 29, a bare "300" is a zero-based day, and
    // "/1:30" is 5400 seconds.
    ASSERT_TRUE(zwscn::tz_rule_parse("XXX3YYY,J60/1:30,300", &rule));
    EXPECT_EQ(rule.start.kind, 'J');
    EXPECT_EQ(rule.start.day, 60);
    EXPECT_EQ(rule.start.time, 5400);
    EXPECT_EQ(rule.end.kind, 'D');
    EXPECT_EQ(rule.end.day, 300);
    ASSERT_TRUE(zwscn::tz_rule_parse("EST5EDT", &rule));
    EXPECT_EQ(rule.dst_offset, -14400);

    // Refused: an empty rule, a name under three letters, no offset, month 13, only a start,
    // trailing text, offsets past 24 hours, an unclosed bracket, Julian day 0, week 6.
    for (const char *bad : {"", "CE-1", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.5.0",
                            "CET-1CEST,M3.5.0,M10.5.0/3x", "CET-25", "<+03-3", "CET-1CEST,J0,J365", "CET-1CEST,M3.6.0,M10.5.0"})
        EXPECT_FALSE(zwscn::tz_rule_parse(bad, &rule)) << bad;
}

// Packs a value as four big-endian bytes, high byte first: 3600 becomes 00 00 0E 10, the order the
// counts and offsets of a TZif header use.
std::vector<uint8_t> be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// A version 2 file without transitions: the footer rule decides alone.
std::vector<uint8_t> slim_file(const std::string &footer)
{
    std::vector<uint8_t> out;
    // A version 2 file repeats the header and data twice; with no transitions, the 32-bit and
    // 64-bit blocks come out byte for byte the same.
    for (int block = 0; block < 2; block++) {
        const std::string head = "TZif2";
        out.insert(out.end(), head.begin(), head.end());
        // Fifteen zero bytes after the five-byte magic and version fill the header to its reserved
        // length.
        out.insert(out.end(), 15, 0);
        // Counts in header order: UT/local flags, standard/wall flags, leap seconds, transitions,
        // types, designation bytes; so one type and four bytes of names.
        for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) {
            const auto b = be32(count);
            out.insert(out.end(), b.begin(), b.end());
        }
        const auto offset = be32(3600);
        out.insert(out.end(), offset.begin(), offset.end());
        // The one type is not daylight time and its name starts at designation index 0.
        out.push_back(0);
        out.push_back(0);
        // The length 4 keeps the terminating NUL, matching the count of four designation bytes.
        const std::string chars("CET", 4);
        out.insert(out.end(), chars.begin(), chars.end());
    }
    // The footer rule sits between two newlines after the second block; a cut anywhere inside it
    // must also fail.
    out.push_back('\n');
    out.insert(out.end(), footer.begin(), footer.end());
    out.push_back('\n');
    return out;
}

TEST(scene_tz, AFooterRuleAloneGivesSummerAndWinterTime)
{
    const std::vector<uint8_t> bytes = slim_file("CET-1CEST,M3.5.0,M10.5.0/3");
    time_zone zone;
    ASSERT_TRUE(time_zone::parse(bytes.data(), bytes.size(), &zone));
    // The same instants as Berlin's 2024 changes in the first test, so the footer rule alone gives
    // the zone file's own answers, also in 2100.
    EXPECT_EQ(zone.offset_at(1711846799), 3600);
    EXPECT_EQ(zone.offset_at(1711846800), 7200);
    EXPECT_EQ(zone.offset_at(1729990799), 7200);
    EXPECT_EQ(zone.offset_at(1729990800), 3600);
    EXPECT_EQ(zone.offset_at(4118083200), 7200);
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    // An unreadable path gives an empty vector, which the size check below then refuses.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every prefix of a zone file, each in a buffer of exactly its length.
TEST(scene_tz, FilesCutShortAreRefused)
{
    const std::vector<uint8_t> files[] = {file_bytes("/usr/share/zoneinfo/Europe/Berlin"),
                                          slim_file("CET-1CEST,M3.5.0,M10.5.0/3")};
    for (const std::vector<uint8_t> &whole : files) {
        ASSERT_GT(whole.size(), 100u);
        time_zone zone;
        ASSERT_TRUE(time_zone::parse(whole.data(), whole.size(), &zone));
        // Lengths run from 0 up to one short of the whole file, so every proper prefix is tried,
        // including an empty buffer and one missing only the footer's final newline.
        for (size_t length = 0; length < whole.size(); length++) {
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
            EXPECT_FALSE(time_zone::parse(cut.data(), cut.size(), &zone)) << length;
        }
    }
    // A footer naming a start but no end of summer time fails the whole file, just as the same
    // rule fails on its own in the grammar test.
    const std::vector<uint8_t> bad_rule = slim_file("CET-1CEST,M3.5.0");
    time_zone zone;
    EXPECT_FALSE(time_zone::parse(bad_rule.data(), bad_rule.size(), &zone));
}

TEST(scene_tz, OnlyNamesBelowTheDatabaseAreLoaded)
{
    time_zone zone;
    // Refused: absolute paths, dot and empty segments, trailing slashes, spaces and names with no
    // file.
    for (const char *bad : {"", "/etc/localtime", "../zoneinfo/UTC", "Europe/../UTC", "Europe//Berlin", "./UTC",
                            "Europe/Berlin/", "No/Such_Zone", "Europe/Ber lin"})
        EXPECT_FALSE(time_zone::load(bad, &zone)) << bad;
    // In the Etc names the sign is also POSIX, so GMT+5 is five hours west: -5 × 3600 = -18000.
    EXPECT_TRUE(time_zone::load("Etc/GMT+5", &zone));
    EXPECT_EQ(zone.offset_at(0), -18000);
}

} // namespace
