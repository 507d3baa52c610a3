/*
 * Simulates the Notification class over a byte state whose records are appended in order, so the
 * last one is newest. records_of unpacks the records and newest finds the latest one a predicate
 * accepts. report_of shapes a reply for the class version. get and set carry out the Get and Set
 * commands, and notification_report reuses the record list for a pushed report.
 */
#include "sim/sim_class_notification.h"

namespace sim {

namespace {

constexpr uint8_t status_on = 0xFF;
constexpr uint8_t status_off = 0x00;
constexpr uint8_t type_any = 0xFF;
constexpr uint8_t no_pending = 0x00;

struct record {
    uint8_t alarm_type, level, type, status, event;
};

std::vector<record> records_of(const bytes &v)
{
    std::vector<record> out;
    for (size_t at = notification_head; at + notification_record <= v.size(); at += notification_record)
        out.push_back({v[at], v[at + 1], v[at + 2], v[at + 3], v[at + 4]});
    return out;
}

// Bit n of the first state byte marks type n, and only types 1 to 7 can be supported; the default
// 0x40 supports type 6 only.
bool type_supported(const bytes &v, uint8_t type) { return type != 0 && type < 8 && (v[0] & (1u << type)); }

// Version 1 tells the alarm type and level alone; later versions add the
// notification fields, without event parameters.
bytes report_of(const record &r, uint8_t version)
{
    if (version < 2)
        return {cc_notification, 0x05, r.alarm_type, r.level};
    return {cc_notification, 0x05, r.alarm_type, r.level, 0x00, r.status, r.type, r.event, 0x00};
}

// The newest record that `match` accepts.
template <typename Match> const record *newest(const std::vector<record> &all, Match match)
{
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (match(*it))
            return &*it;
    return nullptr;
}

uint8_t status_of(const std::vector<record> &all, uint8_t type)
{
    const record *r = newest(all, [&](const record &x) { return x.type == type; });
    // A type that no record names reads as on.
    return r ? r->status : status_on;
}

std::optional<bytes> get(class_call &c)
{
    const bytes &cmd = c.cmd;
    if (cmd.size() < 3) {
        c.violation("Notification Get without an alarm type");
        return std::nullopt;
    }
    const uint8_t alarm_type = cmd[2];
    // The notification type is read only from version 2 and the event only from version 3; a
    // missing byte reads as 0.
    const uint8_t type = c.cls.version >= 2 && cmd.size() >= 4 ? cmd[3] : 0;
    const uint8_t event = c.cls.version >= 3 && cmd.size() >= 5 ? cmd[4] : 0;
    const std::vector<record> all = records_of(c.cls.values);
    const record *found = nullptr;
    if (type == 0 || type == type_any) {
        // With alarm type 0 every record matches, so a Get of alarm type 0 and type 0 returns the
        // newest record of all.
        found = newest(all, [&](const record &r) { return alarm_type == 0 || r.alarm_type == alarm_type; });
    } else {
        found = newest(all, [&](const record &r) { return r.type == type && (event == 0 || r.event == event); });
    }
    if (found)
        return report_of(*found, c.cls.version);
    // Types 0 and 0xFF are never supported, so this fallback answers only a named type; version 2
    // with no records and a Get of type 6 gives {cc_notification, 0x05, 0, 0, 0, 0xFF, 6, 0, 0}.
    if (c.cls.version >= 2 && type_supported(c.cls.values, type))
        return report_of({0, 0, type, status_of(all, type), no_pending}, c.cls.version);
    return std::nullopt;
}

void set(class_call &c)
{
    const bytes &cmd = c.cmd;
    if (c.cls.version < 2 || cmd.size() < 4 || (cmd[3] != status_on && cmd[3] != status_off) ||
        !type_supported(c.cls.values, cmd[2])) {
        c.violation("Notification Set that the node cannot take");
        return;
    }
    bytes &v = c.cls.values;
    bool had = false;
    // Updated records keep their place, so a Set does not make them newer; only the first Set of a
    // type appends a record, which is then the newest.
    for (size_t at = notification_head; at + notification_record <= v.size(); at += notification_record) {
        if (v[at + 2] == cmd[2]) {
            v[at + 3] = cmd[3];
            had = true;
        }
    }
    if (!had)
        v.insert(v.end(), {0x00, 0x00, cmd[2], cmd[3], no_pending});
}

} // namespace

bytes notification_defaults(const node_profile &) { return {0x40, 0x0C}; }

bool notification_fits(const bytes &v, uint8_t)
{
    // Beyond the two head bytes the length must be a whole number of five-byte records.
    return v.size() >= notification_head && (v.size() - notification_head) % notification_record == 0;
}

std::optional<bytes> notification_handle(class_call &c)
{
    switch (c.cmd[1]) {
    case 0x07: // Supported Get: V1 alarm types not told, one mask byte
        if (c.cls.version < 2)
            return std::nullopt;
        return bytes{cc_notification, 0x08, 0x01, c.cls.values[0]};
    case 0x01: // Event Supported Get: type
        if (c.cls.version < 3 || c.cmd.size() < 3)
            return std::nullopt;
        if (!type_supported(c.cls.values, c.cmd[2]))
            return bytes{cc_notification, 0x02, c.cmd[2], 0x00};
        // One event mask byte, the same for every supported type.
        return bytes{cc_notification, 0x02, c.cmd[2], 0x01, c.cls.values[1]};
    case 0x04:
        return get(c);
    case 0x06:
        set(c);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bytes notification_report(const node_state &, const class_state &c)
{
    const std::vector<record> all = records_of(c.values);
    // Without any record an empty byte string comes back.
    return all.empty() ? bytes{} : report_of(all.back(), c.version);
}

} // namespace sim
