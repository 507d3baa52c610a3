/*
 * Reads the daemon's report records against the parameter blocks of events and actions. Each
 * record starts with an 8-byte time, and record_min sets the length each class must reach before
 * any value byte is read. report_time and report_reading take a record's time and the reading it
 * belongs to. event_match and action_match decode the class's value bytes and compare them with
 * the block's fields, giving yes or no. They give unrelated when the class, the kind, the block's
 * size or a type or scale differs.
 */
#include "scene/zwscn_match.h"

#include "scene/zwscn.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zwscn {

namespace {

constexpr size_t time_size = 8;
constexpr uint32_t no_event_list = 42;

// The bytes each class's record must have, time included.
size_t record_min(uint16_t cls)
{
    switch (cls) {
    case 0x30:
        return binary_type_at + 1;
    case 0x31:
    case 0x43:
        return time_size + 8;
    case 0x71:
        return time_size + 7;
    case 0x5B:
        return time_size + 2;
    default:
        return time_size + 1;
    }
}

// Reads in native byte order; memcpy copies the bytes, so a record at any alignment can be read.
uint64_t time_at(const uint8_t *p)
{
    uint64_t t = 0;
    std::memcpy(&t, p, sizeof t);
    return t;
}

// A signed value of 1, 2 or 4 bytes, most significant first.
std::optional<int64_t> sized(uint8_t size, const uint8_t *p)
{
    if (size != 1 && size != 2 && size != 4)
        return std::nullopt;
    uint32_t raw = 0;
    for (uint8_t i = 0; i < size; i++)
        raw = raw << 8 | p[i];
    const uint32_t sign = 1u << (size * 8 - 1);
    const int64_t value = static_cast<int64_t>(raw);
    return raw & sign ? value - (int64_t{1} << (size * 8)) : value;
}

// A value with `precision` decimals, as an integer count of 10^-7.
std::optional<int64_t> scaled(uint8_t precision, uint8_t size, const uint8_t *p)
{
    const auto v = sized(size, p);
    if (!v || precision > 7)
        return std::nullopt;
    int64_t factor = 1;
    for (int i = precision; i < 7; i++)
        factor *= 10;
    return *v * factor;
}

// A level as an action or event names it: 0xFF stands for "on" at any level.
bool level_is(uint8_t reported, uint8_t wanted) { return wanted == 0xFF ? reported != 0 : reported == wanted; }
bool on_off_is(uint8_t reported, uint8_t wanted) { return (reported != 0) == (wanted != 0); }

match of(bool b) { return b ? match::yes : match::no; }

} // namespace

uint64_t report_time(uint16_t cls, const uint8_t *record, size_t length)
{
    if (!record || length < record_min(cls))
        return 0;
    // A Binary Sensor record holds two times; its time is the later one.
    if (cls == 0x30)
        return std::max(time_at(record), time_at(record + time_size));
    return time_at(record);
}

uint16_t report_reading(uint16_t cls, const uint8_t *record, size_t length)
{
    if (!record || length < record_min(cls))
        return 0;
    const uint8_t *v = record + time_size;
    switch (cls) {
    case 0x30:
        return record[binary_type_at];
    case 0x31:
    case 0x43:
        // Type in the high byte and scale in the low byte. Example: type 1, scale 0 gives 0x0100.
        return static_cast<uint16_t>(v[0] << 8 | v[2]);
    default:
        return 0;
    }
}

bool event_per_type(const entry &event)
{
    // Only an any-type Binary Sensor event keeps a state per sensor type.
    return event.cls() == 0x30 && event.cmd == 2 && event.param.size() >= 2 && event.param[1] == ZWSCN_ANY_TYPE;
}

bool class_momentary(uint16_t cls) { return cls == 0x5B || cls == 0x71; }

bool report_momentary(uint16_t cls, int kind)
{
    // A Basic Set of class 0x20 counts as something that happened; a Basic report of its value
    // does not.
    return class_momentary(cls) || (cls == 0x20 && kind == ZWSCN_REPORT_SET);
}

match event_match(const entry &event, uint16_t cls, int kind, const uint8_t *record, size_t length)
{
    if (event.cls() != cls || !record || length < record_min(cls))
        return match::unrelated;
    const std::vector<uint8_t> &b = event.param;
    const uint8_t *v = record + time_size;
    switch (cls) {
    case 0x20:
        if (kind != ZWSCN_REPORT_SET && kind != ZWSCN_REPORT_VALUE)
            return match::unrelated;
        if (event.cmd == 4 && b.size() >= 1)
            return of(level_is(v[0], b[0]));
        // Both bounds are inclusive.
        if (event.cmd == 5 && b.size() >= 2)
            return of(v[0] >= b[0] && v[0] <= b[1]);
        return match::unrelated;
    case 0x25:
        return event.cmd == 4 && b.size() >= 1 ? of(on_off_is(v[0], b[0])) : match::unrelated;
    case 0x26:
        return event.cmd == 4 && b.size() >= 1 ? of(level_is(v[0], b[0])) : match::unrelated;
    case 0x30: {
        if (event.cmd != 2 || b.size() < 2)
            return match::unrelated;
        const uint8_t state = record[binary_state_at], type = record[binary_type_at];
        if (b[1] != ZWSCN_ANY_TYPE && b[1] != type)
            return match::unrelated;
        return of(on_off_is(state, b[0]));
    }
    // Block layout: b[0] type, b[2] scale, the low bound's precision and size at b[1] and b[3]
    // with its value at 4, and the high bound's at b[9] and b[11] with its value at 12.
    case 0x31: {
        if (event.cmd != 2 || b.size() < 16)
            return match::unrelated;
        // Another sensor type or scale on the same interface says nothing
        // about this event.
        if (v[0] != b[0] || v[2] != b[2])
            return match::unrelated;
        const auto value = scaled(v[1], v[3], v + 4);
        const auto low = scaled(b[1], b[3], b.data() + 4);
        const auto high = scaled(b[9], b[11], b.data() + 12);
        if (!value || !low || !high)
            return match::unrelated;
        // A value on either bound matches. Values of mixed precisions compare after scaling.
        return of(*value >= *low && *value <= *high);
    }
    case 0x43: {
        if (event.cmd != 4 || b.size() < 8 || v[0] != b[0] || v[2] != b[2])
            return match::unrelated;
        const auto value = scaled(v[1], v[3], v + 4);
        const auto wanted = scaled(b[1], b[3], b.data() + 4);
        return value && wanted ? of(*value == *wanted) : match::unrelated;
    }
    case 0x5B:
        return event.cmd == 3 && b.size() >= 2 ? of(v[0] == b[0] && v[1] == b[1]) : match::unrelated;
    case 0x62:
        return (event.cmd == 2 || event.cmd == 4) && b.size() >= 1 ? of(v[0] == b[0]) : match::unrelated;
    // The 32-bit count at offset 36 of the block, in native byte order, counts the event ids from
    // b[3]. The no_event_list value means there is no list.
    case 0x71: {
        if (event.cmd != 2 || b.size() < 40)
            return match::unrelated;
        uint32_t count = 0;
        std::memcpy(&count, b.data() + 36, sizeof count);
        const uint8_t za_type = b[2];
        if (za_type == ZWSCN_ANY_TYPE && count == no_event_list)
            return of(v[0] == b[0] && v[1] == b[1]);
        const uint8_t type = v[5], event_id = v[6];
        if (za_type != ZWSCN_ANY_TYPE && type != za_type)
            return match::no;
        if (count == no_event_list)
            return match::yes;
        // A count above 32 cannot lie within the block's list, so the block is read as unreadable.
        if (count > 32)
            return match::unrelated;
        const auto first = b.begin() + 3;
        return of(std::find(first, first + count, event_id) != first + count);
    }
    default:
        return match::unrelated;
    }
}

match action_match(const entry &action, uint16_t cls, int kind, const uint8_t *record, size_t length)
{
    // A Basic Set that a node sends tells what it asks of others, not its state.
    if (action.cls() != cls || kind != ZWSCN_REPORT_VALUE || !record || length < record_min(cls))
        return match::unrelated;
    const std::vector<uint8_t> &b = action.param;
    const uint8_t *v = record + time_size;
    switch (cls) {
    case 0x20:
    case 0x26:
        return action.cmd == 4 && b.size() >= 1 ? of(level_is(v[0], b[0])) : match::unrelated;
    case 0x25:
        return action.cmd == 4 && b.size() >= 1 ? of(on_off_is(v[0], b[0])) : match::unrelated;
    case 0x43: {
        // A setpoint of another type or scale says nothing of this action.
        if (action.cmd != 4 || b.size() < 8 || v[0] != b[0] || v[2] != b[2])
            return match::unrelated;
        const auto value = scaled(v[1], v[3], v + 4);
        const auto wanted = scaled(b[1], b[3], b.data() + 4);
        return value && wanted ? of(*value == *wanted) : match::unrelated;
    }
    case 0x62:
        return (action.cmd == 2 || action.cmd == 4) && b.size() >= 1 ? of(v[0] == b[0]) : match::unrelated;
    default:
        return match::unrelated;
    }
}

} // namespace zwscn
