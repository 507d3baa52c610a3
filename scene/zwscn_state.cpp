/*
 * Encodes and restores the run-time state that a network's scenes build up: each event's last
 * report and each schedule's last run, kept apart from the configured scenes. state_encode walks
 * the store and keeps only scenes and security scenes that hold something, then wraps the payload
 * in a magic, version, length and CRC header. state_apply checks that header and the scene file's
 * name, and parses the whole payload into side records. Only then does it copy states onto events,
 * which it finds by scene id, place in the list and configuration checksum. The local writer and
 * reader both use little-endian fields.
 */
#include "scene/zwscn_state.h"

#include <cstring>

namespace zwscn {

namespace {

constexpr char magic[4] = {'Z', 'S', 'S', 'T'};
constexpr size_t header_size = file_header_size;

// Appends little-endian fields to `out`. With `stamps` false it drops report times and report
// bytes, so two encodings differ only where a scene's next run could differ. That output is for
// comparing, not for reading back, since get_event expects every field.
struct writer {
    std::vector<uint8_t> out;
    bool stamps = true;
    void u8(uint8_t v) { out.push_back(v); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v)
    {
        for (int i = 0; i < 8; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void stamp(uint64_t v)
    {
        if (stamps)
            u64(v);
    }
    void bytes(const std::vector<uint8_t> &b)
    {
        if (!stamps)
            return;
        u8(static_cast<uint8_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
};

struct reader {
    const uint8_t *p;
    size_t left;
    // Copies `n` bytes and advances, or fails without moving when fewer are left. A zero count
    // returns before memcpy because an empty vector's data() may be null.
    bool take(void *to, size_t n)
    {
        if (n > left)
            return false;
        if (n == 0)
            return true;
        std::memcpy(to, p, n);
        p += n;
        left -= n;
        return true;
    }
    bool u8(uint8_t *v) { return take(v, 1); }
    bool u32(uint32_t *v)
    {
        uint8_t b[4];
        if (!take(b, sizeof b))
            return false;
        *v = 0;
        // Bytes come least significant first, so 01 00 00 00 reads as 1.
        for (int i = 3; i >= 0; i--)
            *v = *v << 8 | b[i];
        return true;
    }
    bool u64(uint64_t *v)
    {
        uint8_t b[8];
        if (!take(b, sizeof b))
            return false;
        *v = 0;
        for (int i = 7; i >= 0; i--)
            *v = *v << 8 | b[i];
        return true;
    }
    bool bytes(std::vector<uint8_t> *b)
    {
        uint8_t n = 0;
        // The length is a single byte and must not pass record_max; the vector is sized first so
        // take copies into its own storage.
        if (!u8(&n) || n > record_max)
            return false;
        b->resize(n);
        return take(b->data(), n);
    }
};

// What an event is configured as: a state stays with the same event only.
uint32_t identity(const entry &e)
{
    // CRC-32 over type, cmd, the four bytes of ifd (low first) and the parameter block. Editing
    // any of them gives another identity, so a state read back no longer lands on the edited
    // event.
    std::vector<uint8_t> b = {e.type, e.cmd};
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(e.ifd >> (8 * i)));
    b.insert(b.end(), e.param.begin(), e.param.end());
    return crc32(b.data(), b.size());
}

// Record order is identity, status, report time, seen flag, its time and bytes, then a count and
// one record per reported sensor type. get_event reads in exactly this order, so both must change
// together.
void put_event(writer &w, const entry &e)
{
    w.u32(identity(e));
    w.u8(e.status);
    w.stamp(e.sutime);
    w.u8(e.seen ? 1 : 0);
    w.stamp(e.seen_time);
    w.bytes(e.seen_bytes);
    w.u8(static_cast<uint8_t>(e.types.size()));
    for (const entry::typed_seen &s : e.types) {
        w.u8(s.type);
        w.u8(s.status);
        w.stamp(s.time);
        w.bytes(s.bytes);
    }
}

void put_events(writer &w, const std::vector<entry> &list)
{
    w.u8(static_cast<uint8_t>(list.size()));
    for (const entry &e : list)
        put_event(w, e);
}

// A state as read from the file, kept with the identity it was written under until it is matched
// to a configured event.
struct event_state {
    uint32_t identity = 0;
    entry state;
};

bool get_event(reader &r, event_state *out)
{
    entry &e = out->state;
    uint8_t seen = 0, types = 0;
    // A seen byte other than 0 or 1, or more typed records than types_max, refuses the whole file,
    // not just this record.
    if (!r.u32(&out->identity) || !r.u8(&e.status) || !r.u64(&e.sutime) || !r.u8(&seen) || seen > 1 ||
        !r.u64(&e.seen_time) || !r.bytes(&e.seen_bytes) || !r.u8(&types) || types > types_max)
        return false;
    e.seen = seen == 1;
    e.types.resize(types);
    for (entry::typed_seen &s : e.types)
        if (!r.u8(&s.type) || !r.u8(&s.status) || !r.u64(&s.time) || !r.bytes(&s.bytes))
            return false;
    return true;
}

// `max` is the caller's list limit (a scene's events or one security list); the one-byte count is
// checked before the list is sized.
bool get_events(reader &r, size_t max, std::vector<event_state> *out)
{
    uint8_t count = 0;
    if (!r.u8(&count) || count > max)
        return false;
    out->resize(count);
    for (event_state &e : *out)
        if (!get_event(r, &e))
            return false;
    return true;
}

// Schedules are paired with their last run time, because a run time carries over only while its
// schedule is unchanged.
struct scene_state {
    uint32_t id = 0;
    std::vector<std::pair<zwscn_schedule_t, uint64_t>> fired;
    std::vector<event_state> events;
};

struct security_state {
    uint32_t id = 0;
    // One list per entry of a security scene's `events`, in the order state_encode writes them.
    std::vector<event_state> lists[3];
};

// The states read onto the events of the same place and configuration.
void events_put(std::vector<entry> &list, const std::vector<event_state> &states)
{
    // Pairs records and events by position, and only when the identity matches and the record
    // holds something. An empty record leaves the event's current state, and a record from an
    // edited event is dropped. Extra records or events on either side are ignored.
    for (size_t i = 0; i < list.size() && i < states.size(); i++) {
        entry &e = list[i];
        const event_state &s = states[i];
        if (s.identity != identity(e) || !event_has_state(s.state))
            continue;
        e.status = s.state.status;
        e.sutime = s.state.sutime;
        e.seen = s.state.seen;
        e.seen_time = s.state.seen_time;
        e.seen_bytes = s.state.seen_bytes;
        e.types = s.state.types;
    }
}

// All four fields must match for a stored last run to carry over.
bool same_schedule(const zwscn_schedule_t &a, const zwscn_schedule_t &b)
{
    return a.sctype == b.sctype && a.day == b.day && a.hour == b.hour && a.minute == b.minute;
}

} // namespace

// state_encode uses this to skip events that hold nothing, and events_put uses it to skip empty
// records.
bool event_has_state(const entry &e) { return e.status != 0 || e.seen || !e.types.empty(); }

scene_file_name scene_file_name_of(const std::vector<uint8_t> &bytes)
{
    // Empty bytes give {0, 0}, the name for no file. Otherwise CRC-32 and length, so an edit of
    // the scene file changes the name.
    if (bytes.empty())
        return {};
    return {crc32(bytes.data(), bytes.size()), static_cast<uint32_t>(bytes.size())};
}

std::vector<uint8_t> state_encode(const store &data, bool stamps, const scene_file_name &name)
{
    writer w;
    w.stamps = stamps;
    // The scene file's name leads the payload, and state_apply compares it before reading any
    // scene.
    w.u32(name.crc);
    w.u32(name.length);
    // Only scenes that hold something: a network whose scenes never ran
    // nor saw a report has an empty file, and writes none.
    std::vector<const scene *> scenes;
    // A scene is kept when any schedule has a non-zero last run or any event holds state.
    for (const scene &sc : data.scenes) {
        bool keep = false;
        for (uint64_t f : sc.fired)
            keep = keep || f != 0;
        for (const entry &e : sc.events)
            keep = keep || event_has_state(e);
        if (keep)
            scenes.push_back(&sc);
    }
    std::vector<const security_scene *> security;
    for (const security_scene &ss : data.security_scenes) {
        bool keep = false;
        for (const std::vector<entry> &list : ss.events)
            for (const entry &e : list)
                keep = keep || event_has_state(e);
        if (keep)
            security.push_back(&ss);
    }
    w.u8(static_cast<uint8_t>(scenes.size()));
    for (const scene *sc : scenes) {
        w.u32(sc->id);
        w.u8(static_cast<uint8_t>(sc->schedules.size()));
        for (size_t k = 0; k < sc->schedules.size(); k++) {
            const zwscn_schedule_t &s = sc->schedules[k];
            w.u8(s.sctype);
            w.u8(s.day);
            w.u8(s.hour);
            w.u8(s.minute);
            // Each schedule is written beside its last run, so state_apply can tell whether the
            // schedule at this place is still the same. A missing fired entry writes 0.
            w.u64(k < sc->fired.size() ? sc->fired[k] : 0);
        }
        put_events(w, sc->events);
    }
    w.u8(static_cast<uint8_t>(security.size()));
    for (const security_scene *ss : security) {
        w.u32(ss->id);
        for (const std::vector<entry> &list : ss->events)
            put_events(w, list);
    }
    if (scenes.empty() && security.empty())
        return {};
    std::vector<uint8_t> out(magic, magic + sizeof magic);
    writer h;
    // Version as u16 low byte first, then two zero bytes: with state_version 2 the header starts
    // 02 00 00 00, which state_apply checks through its low 16 bits.
    h.out.push_back(static_cast<uint8_t>(state_version));
    h.out.push_back(static_cast<uint8_t>(state_version >> 8));
    h.out.push_back(0);
    h.out.push_back(0);
    // Length and CRC-32 cover only the payload after the header.
    h.u32(static_cast<uint32_t>(w.out.size()));
    h.u32(crc32(w.out.data(), w.out.size()));
    out.insert(out.end(), h.out.begin(), h.out.end());
    out.insert(out.end(), w.out.begin(), w.out.end());
    return out;
}

state_result state_apply(const uint8_t *bytes, size_t length, const scene_file_name &name, bool old_taken,
                         store *data)
{
    // Validates in layers: magic and minimum length, then version 1 or state_version, exact
    // payload length and CRC, and then the scene file name (version 2) or `old_taken` (version 1).
    if (!bytes || length < header_size || std::memcmp(bytes, magic, sizeof magic) != 0)
        return state_result::refused;
    reader h{bytes + sizeof magic, length - sizeof magic};
    uint32_t head = 0, size = 0, crc = 0;
    if (!h.u32(&head) || ((head & 0xFFFF) != state_version && (head & 0xFFFF) != 1) || !h.u32(&size) ||
        !h.u32(&crc) || size != length - header_size || crc32(bytes + header_size, size) != crc)
        return state_result::refused;
    const bool old = (head & 0xFFFF) == 1;
    // A version 1 payload starts directly with the scene count; version 2 puts the scene file name
    // first.
    reader r{bytes + header_size, size};
    if (!old) {
        scene_file_name named;
        if (!r.u32(&named.crc) || !r.u32(&named.length))
            return state_result::refused;
        // A different name means the scene file is not the content this state was written beside,
        // and the caller can tell this apart from a damaged file.
        if (!(named == name))
            return state_result::other_file;
    } else if (!old_taken) {
        return state_result::old_refused;
    }
    // Everything is parsed into side records before `data` is touched, so a failure anywhere below
    // leaves it unchanged.
    uint8_t count = 0;
    if (!r.u8(&count) || count > ZWSCN_MAX_SCENES)
        return state_result::refused;
    std::vector<scene_state> scenes(count);
    for (scene_state &s : scenes) {
        uint8_t schedules = 0;
        if (!r.u32(&s.id) || !r.u8(&schedules) || schedules > ZWSCN_MAX_SCHEDULES)
            return state_result::refused;
        s.fired.resize(schedules);
        for (auto &f : s.fired)
            if (!r.u8(&f.first.sctype) || !r.u8(&f.first.day) || !r.u8(&f.first.hour) || !r.u8(&f.first.minute) ||
                !r.u64(&f.second))
                return state_result::refused;
        if (!get_events(r, ZWSCN_MAX_EVENTS, &s.events))
            return state_result::refused;
    }
    if (!r.u8(&count) || count > ZWSCN_MAX_SECURITY_SCENES)
        return state_result::refused;
    std::vector<security_state> security(count);
    for (security_state &s : security) {
        if (!r.u32(&s.id))
            return state_result::refused;
        for (std::vector<event_state> &list : s.lists)
            if (!get_events(r, ZWSCN_MAX_SECURITY_EVENTS, &list))
                return state_result::refused;
    }
    // Trailing bytes refuse the file just as missing ones do.
    if (r.left != 0)
        return state_result::refused;
    for (const scene_state &s : scenes)
        for (scene &sc : data->scenes) {
            if (sc.id != s.id)
                continue;
            // Schedules are compared by place. If the scene now has 3 schedules and the file 2,
            // the third starts at 0, and the first two take their times only where sctype, day,
            // hour and minute still match.
            sc.fired.resize(sc.schedules.size(), 0);
            for (size_t k = 0; k < sc.schedules.size() && k < s.fired.size(); k++)
                if (same_schedule(sc.schedules[k], s.fired[k].first))
                    sc.fired[k] = s.fired[k].second;
            events_put(sc.events, s.events);
        }
    // Security records are matched by id; their lists then carry over through events_put's
    // position and identity check.
    for (const security_state &s : security)
        for (security_scene &ss : data->security_scenes)
            if (ss.id == s.id)
                for (size_t which = 0; which < ss.events.size(); which++)
                    events_put(ss.events[which], s.lists[which]);
    // applied_old tells the caller the state came from a version 1 file that named no scene file.
    return old ? state_result::applied_old : state_result::applied;
}

} // namespace zwscn
