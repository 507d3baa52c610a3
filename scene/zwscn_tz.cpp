/*
 * Turns UTC seconds into a zone's local time without the C library's process-wide zone. A TZif
 * file (versions 1 to 4) is parsed into ascending transition times, the type index after each, and
 * an offset per type, plus the POSIX rule of its footer; a POSIX rule can also stand alone. `load`
 * checks a name, reads the file below `root` and parses it, trying a name that is not such a path
 * as a rule. `system_zone_read` tries a zone file, then a symlink's target, then the linked file's
 * bytes. `offset_at` uses transitions up to the last one and the rule after it, and `local` splits
 * the result into civil fields.
 */
#include "scene/zwscn_tz.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace zwscn {

// Howard Hinnant's algorithms, proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day)
{
    // Counts years from March, so that a February 29 falls at the end of the counted year. Traced
    // for 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0.
    year -= month <= 2;
    // Floors the division for negative years, which plain `/` would round toward zero.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t days, int64_t *year, int *month, int *day)
{
    // The inverse of `days_from_civil`: for day 0 it gives era 4, doe 135080, yoe 369, doy 306, mp
    // 10, and so day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Removes the era's leap days from the day count before dividing by 365, giving a year of the
    // era from 0 to 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0, which is why 10 and 11 turn into January and February below.
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2);
}

namespace {

constexpr int64_t day_seconds = 86400;
// Offsets beyond a day are no zone's.
constexpr int32_t offset_limit = 26 * 3600;

// Rounds toward minus infinity where C++ truncates: floor_div(-1, 86400) is -1, the day
// 1969-12-31, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers pass a month from 1 to 12, as `read_date` enforces.
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// ---------------------------------------------------------------------------
// POSIX TZ rules
// ---------------------------------------------------------------------------

struct cursor {
    // A reference, so the parsed string must outlive the cursor.
    const std::string &text;
    size_t at = 0;
    bool end() const { return at >= text.size(); }
    char peek() const { return end() ? '\0' : text[at]; }
};

bool read_name(cursor &c)
{
    // The quoted form needs at least three characters between the brackets: for "<+03>", close -
    // at is 4.
    if (c.peek() == '<') {
        const size_t close = c.text.find('>', c.at);
        if (close == std::string::npos || close - c.at < 4)
            return false;
        for (size_t i = c.at + 1; i < close; i++)
            if (!std::isalnum(static_cast<unsigned char>(c.text[i])) && c.text[i] != '+' && c.text[i] != '-')
                return false;
        c.at = close + 1;
        return true;
    }
    const size_t start = c.at;
    // The unquoted form takes letters only and needs at least three of them.
    while (std::isalpha(static_cast<unsigned char>(c.peek())))
        c.at++;
    return c.at - start >= 3;
}

// Stops with false as soon as the value passes `max`, so long digit runs cannot overflow; the
// cursor is left where it stopped.
bool read_number(cursor &c, int max, int *out)
{
    if (!std::isdigit(static_cast<unsigned char>(c.peek())))
        return false;
    int value = 0;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
        value = value * 10 + (c.text[c.at++] - '0');
        if (value > max)
            return false;
    }
    *out = value;
    return true;
}

// [+-]hh[:mm[:ss]], hours up to `max_hours`.
bool read_time(cursor &c, int max_hours, int32_t *out)
{
    // The sign covers the whole time: "-1:30" gives -5400.
    int sign = 1;
    if (c.peek() == '+' || c.peek() == '-')
        sign = c.text[c.at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0, seconds = 0;
    // Minutes and seconds stay within 0..59; hours may reach 24 for offsets and 167 for rule
    // times.
    if (!read_number(c, max_hours, &hours))
        return false;
    if (c.peek() == ':') {
        c.at++;
        if (!read_number(c, 59, &minutes))
            return false;
        if (c.peek() == ':') {
            c.at++;
            if (!read_number(c, 59, &seconds))
                return false;
        }
    }
    *out = sign * (hours * 3600 + minutes * 60 + seconds);
    return true;
}

bool read_date(cursor &c, tz_rule::date *d)
{
    if (c.peek() == 'M') {
        c.at++;
        d->kind = 'M';
        // M takes month 1..12, week 1..5 (5 meaning the last) and weekday 0..6; J takes 1..365 and
        // D takes 0..365.
        if (!read_number(c, 12, &d->month) || d->month < 1 || c.peek() != '.')
            return false;
        c.at++;
        if (!read_number(c, 5, &d->week) || d->week < 1 || c.peek() != '.')
            return false;
        c.at++;
        if (!read_number(c, 6, &d->weekday))
            return false;
    } else if (c.peek() == 'J') {
        c.at++;
        d->kind = 'J';
        if (!read_number(c, 365, &d->day) || d->day < 1)
            return false;
    } else {
        d->kind = 'D';
        if (!read_number(c, 365, &d->day))
            return false;
    }
    // 7200 seconds, that is 02:00, when no "/time" follows.
    d->time = 7200;
    if (c.peek() == '/') {
        c.at++;
        if (!read_time(c, 167, &d->time))
            return false;
    }
    return true;
}

// Seconds from the start of `year` (local) to the rule date's day, at its time.
int64_t date_in_year(const tz_rule::date &d, int64_t year)
{
    int64_t yday = 0;
    switch (d.kind) {
    case 'J':
        // J days skip February 29, so in a leap year day 60 and later move one day on: J60 is yday
        // 60, March 1.
        yday = d.day - 1 + (is_leap(year) && d.day >= 60 ? 1 : 0);
        break;
    case 'D':
        yday = d.day;
        break;
    default: {
        const int64_t first = days_from_civil(year, d.month, 1);
        // 1970-01-01 was a Thursday (4, counting from Sunday 0).
        const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);
        // The first matching weekday plus whole weeks, pulled back a week at a time past the
        // month's end. M10.5.0 in 2024: October 1 is a Tuesday, the first Sunday is the 6th, 6 +
        // 28 = 34 is past 31, so the 27th.
        int mday = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
        while (mday > days_in_month(year, d.month))
            mday -= 7;
        yday = first + mday - 1 - days_from_civil(year, 1, 1);
        break;
    }
    }
    // A rule time may reach 167 hours, so the result can run into later days.
    return yday * day_seconds + d.time;
}

int32_t rule_offset_at(const tz_rule &rule, int64_t utc)
{
    if (!rule.has_dst)
        return rule.std_offset;
    int64_t year = 0;
    int month = 0, day = 0;
    // The year is taken in local standard time, so a moment near New Year is judged against the
    // rules of its local year.
    civil_from_days(floor_div(utc + rule.std_offset, day_seconds), &year, &month, &day);
    const int64_t year_start = days_from_civil(year, 1, 1) * day_seconds;
    // The start is given in standard time, the end in daylight-saving time.
    const int64_t start = year_start + date_in_year(rule.start, year) - rule.std_offset;
    const int64_t end = year_start + date_in_year(rule.end, year) - rule.dst_offset;
    // When the start comes after the end within the year, as in the southern hemisphere,
    // daylight-saving time is everything outside [end, start).
    const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
    return dst ? rule.dst_offset : rule.std_offset;
}

// ---------------------------------------------------------------------------
// TZif
// ---------------------------------------------------------------------------

struct reader {
    const uint8_t *bytes;
    size_t length;
    size_t at = 0;
    bool take(size_t n, const uint8_t **out)
    {
        // Compared as n against what remains, so `at + n` is never formed and cannot wrap; `at`
        // stays within `length`.
        if (n > length - at)
            return false;
        *out = bytes + at;
        at += n;
        return true;
    }
};

uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
// Cast to signed, so transitions before 1970 come out negative.
int64_t be64(const uint8_t *p) { return static_cast<int64_t>(uint64_t{be32(p)} << 32 | be32(p + 4)); }

struct counts {
    uint32_t isut, isstd, leap, time, type, chars;
};

bool read_header(reader &r, char *version, counts *n)
{
    const uint8_t *h = nullptr;
    // 44 bytes: magic, version byte, 15 reserved bytes and six big-endian counts in file order.
    if (!r.take(44, &h) || std::memcmp(h, "TZif", 4) != 0)
        return false;
    *version = static_cast<char>(h[4]);
    // Version 1 files carry a 0 byte; later ones '2' to '4'.
    if (*version != 0 && (*version < '2' || *version > '4'))
        return false;
    *n = {be32(h + 20), be32(h + 24), be32(h + 28), be32(h + 32), be32(h + 36), be32(h + 40)};
    // A zone file has at most a few thousand transitions; the counts bound
    // every size below, so that no product can overflow.
    constexpr uint32_t most = 1u << 16;
    // Indexes are single bytes, so at most 256 types; a file without types or designation text is
    // refused.
    if (n->type == 0 || n->type > 256 || n->chars == 0 || n->time > most || n->leap > most || n->chars > most)
        return false;
    // Each indicator count is either 0 or one per type.
    if ((n->isut != 0 && n->isut != n->type) || (n->isstd != 0 && n->isstd != n->type))
        return false;
    return true;
}

struct block {
    std::vector<int64_t> times;
    std::vector<uint8_t> indexes;
    std::vector<int32_t> offsets;
};

bool read_block(reader &r, const counts &n, size_t time_size, block *out)
{
    const uint8_t *times = nullptr, *indexes = nullptr, *types = nullptr, *rest = nullptr;
    // Every section is taken in file order even where it is skipped (designations, leap seconds,
    // indicators), so a short file fails here and the reader ends past the block.
    if (!r.take(n.time * time_size, &times) || !r.take(n.time, &indexes) || !r.take(n.type * 6, &types) ||
        !r.take(n.chars, &rest) || !r.take(n.leap * (time_size + 4), &rest) || !r.take(n.isstd, &rest) ||
        !r.take(n.isut, &rest))
        return false;
    out->times.resize(n.time);
    out->indexes.assign(indexes, indexes + n.time);
    for (uint32_t i = 0; i < n.time; i++) {
        // 4-byte times are sign-extended through int32_t.
        out->times[i] = time_size == 8 ? be64(times + i * 8) : static_cast<int32_t>(be32(times + i * 4));
        // Each index must name a type, and times must rise strictly, as the binary search in
        // `offset_at` needs.
        if (out->indexes[i] >= n.type || (i > 0 && out->times[i] <= out->times[i - 1]))
            return false;
    }
    out->offsets.resize(n.type);
    for (uint32_t i = 0; i < n.type; i++) {
        const auto offset = static_cast<int32_t>(be32(types + i * 6));
        // An offset beyond `offset_limit`, an isdst byte other than 0 or 1, or a designation index
        // outside the text refuses the file.
        if (offset < -offset_limit || offset > offset_limit || types[i * 6 + 4] > 1 || types[i * 6 + 5] >= n.chars)
            return false;
        out->offsets[i] = offset;
    }
    return true;
}

} // namespace

bool tz_rule_parse(const std::string &text, tz_rule *rule)
{
    tz_rule parsed;
    cursor c{text};
    int32_t west = 0;
    if (!read_name(c) || !read_time(c, 24, &west))
        return false;
    // POSIX offsets count hours west, so "CET-1" gives std_offset 3600.
    parsed.std_offset = -west;
    if (!c.end()) {
        if (!read_name(c))
            return false;
        parsed.has_dst = true;
        // Without an explicit daylight offset it is one hour ahead of standard time.
        parsed.dst_offset = parsed.std_offset + 3600;
        if (!c.end() && c.peek() != ',') {
            if (!read_time(c, 24, &west))
                return false;
            parsed.dst_offset = -west;
        }
        if (c.end()) {
            // No rule given: the rule POSIX leaves to the implementation,
            // taken as the US one.
            parsed.start = {'M', 0, 3, 2, 0, 7200};
            parsed.end = {'M', 0, 11, 1, 0, 7200};
        } else {
            c.at++;
            if (!read_date(c, &parsed.start) || c.peek() != ',')
                return false;
            c.at++;
            // Any text after the end date refuses the whole rule.
            if (!read_date(c, &parsed.end) || !c.end())
                return false;
        }
    }
    *rule = parsed;
    return true;
}

bool time_zone::parse(const uint8_t *bytes, size_t length, time_zone *out)
{
    if (!bytes || !out)
        return false;
    reader r{bytes, length};
    char version = 0;
    counts n{};
    block data;
    // The version 1 block is read even for later versions, since the second header only follows
    // it.
    if (!read_header(r, &version, &n) || !read_block(r, n, 4, &data))
        return false;
    time_zone zone;
    if (version != 0) {
        // The 64-bit block replaces the first, and a footer follows it.
        if (!read_header(r, &version, &n) || !read_block(r, n, 8, &data))
            return false;
        const uint8_t *nl = nullptr;
        // The footer starts after a newline and ends at the next one; a file without that closing
        // newline is refused, and bytes after it are ignored.
        if (!r.take(1, &nl) || *nl != '\n')
            return false;
        const auto *start = reinterpret_cast<const char *>(bytes + r.at);
        const void *end = std::memchr(start, '\n', length - r.at);
        if (!end)
            return false;
        const std::string footer(start, static_cast<const char *>(end));
        // An empty footer leaves the zone without a rule, so its last transition's offset holds
        // for all later times.
        if (!footer.empty()) {
            if (!tz_rule_parse(footer, &zone.rule_))
                return false;
            zone.has_rule_ = true;
        }
    }
    zone.times_ = std::move(data.times);
    zone.indexes_ = std::move(data.indexes);
    zone.offsets_ = std::move(data.offsets);
    *out = std::move(zone);
    return true;
}

namespace {

bool name_valid(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name.front() == '/')
        return false;
    size_t start = 0;
    // Each part ends at the next slash or at the end of the name; moving past the end ends the
    // loop. A trailing slash leaves an empty part, which is refused, as is "../etc".
    while (start <= name.size()) {
        const size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (char ch : part)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '+' && ch != '.')
                return false;
        start = slash + 1;
    }
    return true;
}

bool file_read(const std::string &path, std::vector<uint8_t> *bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    // The largest zone files are a few kilobytes.
    constexpr size_t most = 1u << 20;
    char chunk[4096];
    // The last read fails at end of file but may still have filled part of the chunk, which
    // `gcount` keeps.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        // Appends to whatever `bytes` already holds, so callers start from an empty vector.
        bytes->insert(bytes->end(), chunk, chunk + file.gcount());
        if (bytes->size() > most)
            return false;
    }
    return true;
}

// The POSIX rule a TZif file ends with, between its last two line ends.
std::string footer_of(const std::vector<uint8_t> &bytes)
{
    // For "...\nCET-1CEST,M3.5.0,M10.5.0/3\n" this yields the rule; a file without a final newline
    // yields an empty string.
    if (bytes.size() < 2 || bytes.back() != '\n')
        return {};
    size_t start = bytes.size() - 1;
    while (start > 0 && bytes[start - 1] != '\n')
        start--;
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end() - 1);
}

} // namespace

bool time_zone::load(const std::string &name, time_zone *out, const std::string &root)
{
    // A name such as "CET-1CEST,M3.5.0,M10.5.0/3" fails the path check on its comma and is parsed
    // as a rule.
    if (!name_valid(name))
        return from_rule(name, out);
    std::vector<uint8_t> bytes;
    return file_read(root + "/" + name, &bytes) && parse(bytes.data(), bytes.size(), out);
}

bool time_zone::from_rule(const std::string &text, time_zone *out)
{
    time_zone zone;
    // On failure `out` keeps its old value.
    if (text.empty() || !tz_rule_parse(text, &zone.rule_))
        return false;
    zone.has_rule_ = true;
    *out = std::move(zone);
    return true;
}

bool system_zone_read(const std::string &tz_path, const std::string &localtime_path, const std::string &root,
                      std::string *name, time_zone *zone)
{
    std::vector<uint8_t> bytes;
    if (!tz_path.empty() && file_read(tz_path, &bytes)) {
        std::string line(bytes.begin(), bytes.end());
        // Only the first line counts, up to a CR or LF.
        line = line.substr(0, line.find_first_of("\r\n"));
        if (!line.empty() && time_zone::load(line, zone, root)) {
            *name = line;
            return true;
        }
    }
    if (localtime_path.empty())
        return false;
    std::error_code error;
    // A `localtime_path` that is not a symlink sets `error` and falls through to reading its
    // bytes.
    const std::string target = std::filesystem::read_symlink(localtime_path, error).string();
    const size_t at = target.rfind("zoneinfo/");
    if (!error && at != std::string::npos) {
        // 9 is the length of "zoneinfo/"; `rfind` uses its last occurrence in the target.
        const std::string linked = target.substr(at + 9);
        if (time_zone::load(linked, zone, root)) {
            *name = linked;
            return true;
        }
    }
    // `file_read` appends, so the bytes from `tz_path` must go first.
    bytes.clear();
    if (!file_read(localtime_path, &bytes) || !time_zone::parse(bytes.data(), bytes.size(), zone))
        return false;
    const std::string rule = footer_of(bytes);
    *name = rule.empty() ? "localtime" : rule;
    return true;
}

int32_t time_zone::offset_at(int64_t utc) const
{
    // A zone without types is UTC unless it has a rule, as a default-constructed zone or a
    // `from_rule` zone.
    if (offsets_.empty())
        return has_rule_ ? rule_offset_at(rule_, utc) : 0;
    if (times_.empty() || utc < times_.front())
        return times_.empty() && has_rule_ ? rule_offset_at(rule_, utc) : offsets_[0];
    if (utc >= times_.back() && has_rule_)
        return rule_offset_at(rule_, utc);
    // `utc` is at or after the first transition here, so `after` is never `begin`. With times
    // {100, 200} and utc 150, `after` points at 200 and the type after transition 0 applies.
    const auto after = std::upper_bound(times_.begin(), times_.end(), utc);
    return offsets_[indexes_[static_cast<size_t>(after - times_.begin() - 1)]];
}

local_time time_zone::local(int64_t utc) const
{
    local_time out;
    out.offset = offset_at(utc);
    const int64_t local = utc + out.offset;
    // Flooring keeps `rest` within 0..86399 before 1970: utc -1 at offset 0 is day -1, 23:59:59 on
    // 1969-12-31.
    const int64_t days = floor_div(local, day_seconds);
    const int64_t rest = local - days * day_seconds;
    civil_from_days(days, &out.year, &out.month, &out.day);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    // Day 0 was a Thursday (3 counting from Monday 0).
    out.weekday = static_cast<int>(((days % 7) + 10) % 7);
    return out;
}

} // namespace zwscn
