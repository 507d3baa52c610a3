// Local time of a network's time zone, from the system's tz database.
//
// The C library's localtime_r follows the process-wide TZ, which another
// thread may change under it; schedules need the zone of their own network,
// so the library reads the zone's TZif file itself (the transitions it
// lists, then the POSIX rule of its footer for later times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zwscn {

// A moment in a zone's local time.
struct local_time {
    int64_t year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 3; // 0 Monday .. 6 Sunday
    int32_t offset = 0; // seconds east of UTC
};

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"): standard offset, and a
// daylight-saving offset with the local times it starts and ends.
struct tz_rule {
    struct date {
        char kind = 'M'; // 'J' Julian day 1..365 without Feb 29, 'D' day 0..365, 'M' month.week.weekday
        int day = 0;     // J and D
        int month = 0, week = 0, weekday = 0; // M: weekday 0 Sunday
        int32_t time = 7200;                  // seconds after local midnight
    };
    int32_t std_offset = 0; // seconds east of UTC
    bool has_dst = false;
    int32_t dst_offset = 0;
    date start, end;
};

// Parses a TZ rule; false when it is not one.
bool tz_rule_parse(const std::string &text, tz_rule *rule);

// Where the system keeps the tz database.
constexpr const char *zoneinfo_root = "/usr/share/zoneinfo";

class time_zone {
public:
    // UTC.
    time_zone() = default;

    // Parses the bytes of a TZif file (versions 1 to 4); false, leaving `out`
    // as it was, for anything else, truncated files included.
    static bool parse(const uint8_t *bytes, size_t length, time_zone *out);
    // Loads the zone `name` below `root`: false for a name that is not a
    // relative path without "." or ".." components, or a file that cannot be
    // read or parsed.
    static bool load(const std::string &name, time_zone *out, const std::string &root = zoneinfo_root);
    // A zone of a POSIX TZ rule alone ("EST5EDT,M3.2.0,M11.1.0"), for a
    // system whose zone file names no zone of the database.
    static bool from_rule(const std::string &text, time_zone *out);

    // Seconds east of UTC at `utc` (seconds since the epoch).
    int32_t offset_at(int64_t utc) const;
    local_time local(int64_t utc) const;

private:
    std::vector<int64_t> times_;   // transitions, ascending
    std::vector<uint8_t> indexes_; // the type after each
    std::vector<int32_t> offsets_; // per type
    bool has_rule_ = false;
    tz_rule rule_;
};

// The zone the system runs in: the first line of `tz_path`; without it,
// the zone that `localtime_path` links to below a "zoneinfo/" folder, else
// the bytes of that file itself (named by the rule of its footer). False
// when none of them gives a zone.
bool system_zone_read(const std::string &tz_path, const std::string &localtime_path, const std::string &root,
                      std::string *name, time_zone *zone);

// The civil date of a day count since 1970-01-01, and back.
void civil_from_days(int64_t days, int64_t *year, int *month, int *day);
int64_t days_from_civil(int64_t year, int month, int day);

} // namespace zwscn
