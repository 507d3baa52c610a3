/*
 * Serializes a network's configured scenes and security scenes to a versioned, checksummed binary
 * file and reads it back. store_encode writes the payload with a little-endian writer and wraps it
 * in a header of magic, version, a zero field, payload length and CRC-32. store_decode checks each
 * header field, then parses the payload into a fresh store with a bounds-checked reader. It moves
 * the result into the caller's store only when every count, text, schedule and id passes. The file
 * also holds the CRC-32 and the helpers that move texts between fixed fields and strings.
 */
#include "scene/zwscn_store.h"

#include <algorithm>
#include <cstring>

namespace zwscn {

uint32_t crc32(const uint8_t *bytes, size_t length)
{
    // Standard reflected CRC-32 with initial and final inversion. The 256-entry table is built
    // once, on the first call, by a static local whose initialization C++ makes thread-safe.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

bool schedule_valid(const zwscn_schedule_t &s)
{
    // A weekly schedule needs at least one of the seven day bits and a real time of day; day 0x80
    // or hour 24 is invalid.
    return s.sctype == ZWSCN_SCHEDULE_WEEKLY && s.day != 0 && s.day <= 0x7F && s.hour < 24 && s.minute < 60;
}

std::string text_cut(const char *text, size_t size)
{
    // Reads at most size - 1 bytes, stopping at a NUL; a null field or size 0 gives an empty
    // string.
    if (!text || size == 0)
        return {};
    size_t length = 0;
    while (length < size - 1 && text[length] != '\0')
        length++;
    // A full field with no NUL in its last byte may end mid-character. For example, size 5 with
    // bytes a b c C3 A9: length reaches 4, and the back-scan finds no continuation byte. Lead C3
    // needs 2 bytes but only 1 is inside, so length drops to 3 and the result is "abc".
    if (length == size - 1 && text[length] != '\0') {
        // Cut short: drop a last character that lost some of its bytes.
        size_t start = length;
        while (start > 0 && (static_cast<uint8_t>(text[start - 1]) & 0xC0) == 0x80)
            start--;
        if (start > 0) {
            const auto lead = static_cast<uint8_t>(text[start - 1]);
            // UTF-8 lead bytes: 11110xxx starts 4 bytes, 1110xxxx 3, 110xxxxx 2; an ASCII byte
            // counts as complete.
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && length - (start - 1) < need)
                length = start - 1;
        }
    }
    return std::string(text, length);
}

void text_put(char *field, size_t size, const std::string &text)
{
    if (!field || size == 0)
        return;
    // At most size - 1 bytes are copied and the rest of the field is zero-filled, so the field
    // always ends in NUL and keeps no bytes of an earlier text.
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, size - length);
}

namespace {

constexpr char magic[4] = {'Z', 'S', 'C', 'N'};
constexpr size_t header_size = file_header_size;

// Builds little-endian values by halves: u64 writes the low u32 and then the high one, each split
// the same way down to bytes.
class writer {
public:
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void blob(const void *data, size_t length)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + length);
    }
    // Length-prefixed with a u16 and written without a NUL; reader::text checks the length against
    // the field size.
    void text(const std::string &s)
    {
        u16(static_cast<uint16_t>(s.size()));
        blob(s.data(), s.size());
    }
    std::vector<uint8_t> bytes;
};

class reader {
public:
    reader(const uint8_t *data, size_t length) : data_(data), length_(length) {}
    // The comma expression stores the byte and still yields true once take has succeeded.
    bool u8(uint8_t *v) { return take(1) && (*v = data_[at_ - 1], true); }
    bool u16(uint16_t *v)
    {
        if (!take(2))
            return false;
        *v = static_cast<uint16_t>(data_[at_ - 2] | data_[at_ - 1] << 8);
        return true;
    }
    bool u32(uint32_t *v)
    {
        uint16_t lo = 0, hi = 0;
        if (!u16(&lo) || !u16(&hi))
            return false;
        *v = uint32_t{hi} << 16 | lo;
        return true;
    }
    bool u64(uint64_t *v)
    {
        uint32_t lo = 0, hi = 0;
        if (!u32(&lo) || !u32(&hi))
            return false;
        *v = uint64_t{hi} << 32 | lo;
        return true;
    }
    // A text of at most `max` bytes without a NUL.
    bool text(size_t max, std::string *s)
    {
        // Callers pass the field size minus one as `max`, so the NUL still fits; a text with an
        // embedded NUL fails the read.
        uint16_t length = 0;
        if (!u16(&length) || length > max || !take(length))
            return false;
        s->assign(reinterpret_cast<const char *>(data_ + at_ - length), length);
        return s->find('\0') == std::string::npos;
    }
    bool blob(size_t length, std::vector<uint8_t> *out)
    {
        if (!take(length))
            return false;
        out->assign(data_ + at_ - length, data_ + at_);
        return true;
    }
    bool done() const { return at_ == length_; }

private:
    bool take(size_t n)
    {
        // Compares with what is left, not at_ + n, so a huge n cannot wrap around; at_ never
        // passes length_.
        if (n > length_ - at_)
            return false;
        at_ += n;
        return true;
    }
    const uint8_t *data_;
    size_t length_;
    size_t at_ = 0;
};

void put_entry(writer &w, const entry &e)
{
    w.u8(e.type);
    w.u8(e.cmd);
    w.u32(e.ifd);
    w.u16(static_cast<uint16_t>(e.param.size()));
    w.blob(e.param.data(), e.param.size());
}

bool get_entry(reader &r, entry *e)
{
    uint16_t length = 0;
    // A parameter block longer than ZWSCN_PARAM_MAX fails the entry, and the && chain stops at the
    // first short read.
    return r.u8(&e->type) && r.u8(&e->cmd) && r.u32(&e->ifd) && r.u16(&length) && length <= ZWSCN_PARAM_MAX &&
           r.blob(length, &e->param);
}

bool get_entries(reader &r, size_t max, std::vector<entry> *out)
{
    uint16_t count = 0;
    // Counts are u16 on disk but capped by the caller's library limit before any entry is sized.
    if (!r.u16(&count) || count > max)
        return false;
    out->resize(count);
    for (entry &e : *out)
        if (!get_entry(r, &e))
            return false;
    return true;
}

void put_entries(writer &w, const std::vector<entry> &list)
{
    w.u16(static_cast<uint16_t>(list.size()));
    for (const entry &e : list)
        put_entry(w, e);
}

// Ids non-zero, ascending and unique.
template <class List>
bool ids_hold(const List &list)
{
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].id == 0 || (i > 0 && list[i].id <= list[i - 1].id))
            return false;
    return true;
}

bool get_payload(reader &r, store *s, std::string *why)
{
    uint16_t scenes = 0;
    // next_id comes first, then the scenes in file order; each count is checked before its vector
    // is resized.
    if (!r.u32(&s->next_id) || !r.u16(&scenes) || scenes > ZWSCN_MAX_SCENES) {
        *why = "bad scene count";
        return false;
    }
    s->scenes.resize(scenes);
    for (scene &sc : s->scenes) {
        uint16_t schedules = 0;
        if (!r.u32(&sc.id) || !r.text(ZWSCN_NAME_SIZE - 1, &sc.name) || !r.u8(&sc.active) ||
            !get_entries(r, ZWSCN_MAX_ACTIONS, &sc.actions) || !r.u16(&schedules) ||
            schedules > ZWSCN_MAX_SCHEDULES) {
            *why = "bad scene";
            return false;
        }
        sc.schedules.resize(schedules);
        for (zwscn_schedule_t &s2 : sc.schedules)
            if (!r.u8(&s2.sctype) || !r.u8(&s2.day) || !r.u8(&s2.hour) || !r.u8(&s2.minute) ||
                !schedule_valid(s2)) {
                *why = "bad schedule";
                return false;
            }
        if (!get_entries(r, ZWSCN_MAX_EVENTS, &sc.events)) {
            *why = "bad event";
            return false;
        }
        // This file holds no last-run times, so they start at 0 here; state_apply may fill them in
        // from the state file.
        sc.fired.assign(sc.schedules.size(), 0);
    }
    uint16_t security = 0;
    if (!r.u16(&security) || security > ZWSCN_MAX_SECURITY_SCENES) {
        *why = "bad security scene count";
        return false;
    }
    s->security_scenes.resize(security);
    for (security_scene &ss : s->security_scenes) {
        // Read in the order store_encode writes them; `good` carries any failure through the loops
        // below, so one message covers the whole record.
        bool good = r.u32(&ss.id) && r.text(ZWSCN_NAME_SIZE - 1, &ss.name) && r.u8(&ss.active) &&
                    r.u8(&ss.is_armed) && r.u8(&ss.is_alarmed) && r.u32(&ss.scene_id_at_arm) &&
                    r.u32(&ss.scene_id_at_disarm) && r.u32(&ss.scene_id_at_alarm) &&
                    r.u8(&ss.is_notification_on) && r.u8(&ss.is_notification_by_sms_on) &&
                    r.u8(&ss.is_notification_by_email_on) && r.text(ZWSCN_SMS_SIZE - 1, &ss.sms) &&
                    r.text(ZWSCN_EMAIL_SIZE - 1, &ss.email) && r.u64(&ss.utime);
        for (state_change &st : ss.states) {
            uint8_t has = 0;
            // Each state change carries its causing event only when the flag byte is 1; any flag
            // other than 0 or 1 fails.
            good = good && r.u32(&st.type) && r.u64(&st.time) && r.u8(&has) && has <= 1 &&
                   (has == 0 || get_entry(r, &st.event));
            st.has_event = has == 1;
        }
        for (std::vector<entry> &list : ss.events)
            good = good && get_entries(r, ZWSCN_MAX_SECURITY_EVENTS, &list);
        if (!good) {
            *why = "bad security scene";
            return false;
        }
    }
    // The payload must be used up exactly; leftover bytes refuse the file.
    if (!r.done()) {
        *why = "bytes after the data";
        return false;
    }
    // Ids are checked only after the whole payload has parsed.
    if (!ids_hold(s->scenes) || !ids_hold(s->security_scenes)) {
        *why = "bad ids";
        return false;
    }
    return true;
}

} // namespace

std::vector<uint8_t> store_encode(const store &data)
{
    writer w;
    // Fields go out in the order get_payload reads them; the two functions and store_version must
    // change together.
    w.u32(data.next_id);
    w.u16(static_cast<uint16_t>(data.scenes.size()));
    for (const scene &sc : data.scenes) {
        w.u32(sc.id);
        w.text(sc.name);
        w.u8(sc.active);
        put_entries(w, sc.actions);
        w.u16(static_cast<uint16_t>(sc.schedules.size()));
        for (const zwscn_schedule_t &s : sc.schedules) {
            w.u8(s.sctype);
            w.u8(s.day);
            w.u8(s.hour);
            w.u8(s.minute);
        }
        put_entries(w, sc.events);
    }
    w.u16(static_cast<uint16_t>(data.security_scenes.size()));
    for (const security_scene &ss : data.security_scenes) {
        w.u32(ss.id);
        w.text(ss.name);
        w.u8(ss.active);
        w.u8(ss.is_armed);
        w.u8(ss.is_alarmed);
        w.u32(ss.scene_id_at_arm);
        w.u32(ss.scene_id_at_disarm);
        w.u32(ss.scene_id_at_alarm);
        w.u8(ss.is_notification_on);
        w.u8(ss.is_notification_by_sms_on);
        w.u8(ss.is_notification_by_email_on);
        w.text(ss.sms);
        w.text(ss.email);
        w.u64(ss.utime);
        for (const state_change &st : ss.states) {
            w.u32(st.type);
            w.u64(st.time);
            w.u8(st.has_event ? 1 : 0);
            if (st.has_event)
                put_entry(w, st.event);
        }
        for (const std::vector<entry> &list : ss.events)
            put_entries(w, list);
    }
    // The header is built after the payload, since it carries the payload's length and CRC.
    writer file;
    file.blob(magic, sizeof magic);
    file.u16(store_version);
    file.u16(0);
    file.u32(static_cast<uint32_t>(w.bytes.size()));
    file.u32(crc32(w.bytes.data(), w.bytes.size()));
    file.blob(w.bytes.data(), w.bytes.size());
    return std::move(file.bytes);
}

int store_decode(const uint8_t *bytes, size_t length, store *out, std::string *why)
{
    std::string reason;
    // `why` is optional; with null, messages go to a local string.
    std::string &text = why ? *why : reason;
    if (!bytes || length < header_size || std::memcmp(bytes, magic, sizeof magic) != 0) {
        text = "not a scene file";
        return -1;
    }
    // A reader bounded to the header. The length check above guarantees its fields are there, so
    // the results of these reads are not tested.
    reader head(bytes + sizeof magic, header_size - sizeof magic);
    uint16_t version = 0, zero = 0;
    uint32_t payload = 0, crc = 0;
    head.u16(&version);
    head.u16(&zero);
    head.u32(&payload);
    head.u32(&crc);
    // A newer format returns store_newer, not -1, so the caller can tell a newer file apart from a
    // damaged one.
    if (version > store_version) {
        text = "format version " + std::to_string(version) + ", newer than " + std::to_string(store_version);
        return store_newer;
    }
    // Older versions are not converted and fail like unknown ones; the reserved field must be 0.
    if (version != store_version || zero != 0) {
        text = "unknown format version " + std::to_string(version);
        return -1;
    }
    // The length must match exactly, so a truncated or padded file is refused before the CRC is
    // computed.
    if (payload != length - header_size) {
        text = "length " + std::to_string(length - header_size) + " where " + std::to_string(payload) +
               " was written";
        return -1;
    }
    if (crc32(bytes + header_size, payload) != crc) {
        text = "CRC mismatch";
        return -1;
    }
    // Parsed into a local store, so `out` is untouched on any failure.
    store parsed;
    reader r(bytes + header_size, payload);
    if (!get_payload(r, &parsed, &text))
        return -1;
    *out = std::move(parsed);
    return 0;
}

} // namespace zwscn
