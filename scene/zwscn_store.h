// What the scene library keeps of a network, and its storage file.
//
// The file holds what users configure (scenes with their lists, security
// scenes with their arm state and last state changes), not what running them
// records: it is written when a call changes it, and when a device's report
// arms, disarms or alarms a security scene (a state a restart must keep; an
// alarm raised again only after a while), never by a scene trigger.
//
// Layout, little-endian: "ZSCN", format version (u16), 0 (u16), payload
// length (u32), CRC-32 of the payload (u32), then the payload. A file whose
// header, length, CRC or any count or text does not hold is refused whole.
#pragma once

#include "scene/zwscn_rec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zwscn {

// The header both storage files start with (this file's and the state file
// of zwscn_state): magic, format version, 0, payload length and CRC-32.
constexpr size_t file_header_size = 16;

// The longest report record the hooks take, and so the longest report an
// event keeps (`seen_bytes`) and the state file holds.
constexpr size_t record_max = 32;
// The sensor types an any-type Binary Sensor event keeps apart (`types`):
// more than a real device reports on one interface, a bound whatever one
// sends.
constexpr size_t types_max = 64;

// An action or an event, with its parameter block.
struct entry {
    uint8_t type = 0;
    uint8_t cmd = 0;
    uint32_t ifd = 0;  // node << 24 | endpoint << 16 | class
    std::vector<uint8_t> param;
    // What running or reports recorded; not stored.
    uint8_t status = 0;
    uint64_t sutime = 0;
    uint8_t lkstatus = 0;
    uint64_t lksutime = 0;
    // The last report an event looked at: its time and bytes, so that the
    // same report seen again is known as such.
    bool seen = false;
    uint64_t seen_time = 0;
    std::vector<uint8_t> seen_bytes;
    // An any-type Binary Sensor event: what each sensor type of the device
    // last reported, since one sensor reports its door and its tamper
    // switch alike and the one must not stand for the other.
    struct typed_seen {
        uint8_t type = 0;
        uint8_t status = 0;
        uint64_t time = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<typed_seen> types;
    // A report stamped before this time (the host library's cache, replayed
    // at binding or when the scenes were read again) is where an event
    // without a kept state starts from, not a change; of it and a kept
    // state, the newer wins. 0 for none.
    uint64_t baseline_before = 0;
    // The state came from the state file when the scenes were read.
    bool kept = false;
    // Memory took the event and it has not started yet (events_begin): a
    // report that reaches it meanwhile came before its start, in the
    // network's stream, and is where it starts from, never a change.
    bool starting = false;

    uint8_t node_id() const { return static_cast<uint8_t>(ifd >> 24); }
    uint8_t ep_id() const { return static_cast<uint8_t>(ifd >> 16); }
    uint16_t cls() const { return static_cast<uint16_t>(ifd); }
};

struct scene {
    uint32_t id = 0;
    std::string name;
    uint8_t active = 1;
    std::vector<entry> actions;
    std::vector<zwscn_schedule_t> schedules;
    std::vector<entry> events;
    // Not stored.
    uint8_t triggers = 0;
    uint8_t status = 0;
    uint64_t sutime = 0;
    uint8_t lkstatus = 0;
    uint64_t lksutime = 0;
    uint8_t letrigger = 0;
    uint64_t letime = 0;
    uint64_t generation = 0;          // a new one for every save
    // Which scene this is: a new one when memory takes a scene that is not
    // an edit of the one it holds (read from a file, or saved under an id
    // memory does not hold); an edit keeps it. A queued run names it.
    uint64_t serial = 0;
    std::vector<uint64_t> fired;      // per schedule: when it last ran the scene
};

struct state_change {
    uint32_t type = 0;
    uint64_t time = 0;
    bool has_event = false;
    entry event;
};

struct security_scene {
    uint32_t id = 0;
    std::string name;
    uint8_t active = 1;
    uint8_t is_armed = 0;
    uint8_t is_alarmed = 0;
    uint32_t scene_id_at_arm = 0;
    uint32_t scene_id_at_disarm = 0;
    uint32_t scene_id_at_alarm = 0;
    uint8_t is_notification_on = 1;
    uint8_t is_notification_by_sms_on = 0;
    uint8_t is_notification_by_email_on = 0;
    std::string sms;
    std::string email;
    uint64_t utime = 0;
    std::array<state_change, 4> states; // lt_arm, lt_disarm, lt_alarm_on, lt_alarm_off
    std::array<std::vector<entry>, 3> events; // arm, disarm, alarm
};

struct store {
    uint32_t next_id = 1; // scenes and security scenes draw from one counter
    std::vector<scene> scenes;                   // by id
    std::vector<security_scene> security_scenes; // by id
};

constexpr uint16_t store_version = 1;

// The file's bytes.
std::vector<uint8_t> store_encode(const store &data);
// 0 and `out` filled, or -1 with the reason in `why` (`out` untouched);
// store_newer for a file of a later format version than this build reads.
constexpr int store_newer = -2;
int store_decode(const uint8_t *bytes, size_t length, store *out, std::string *why);

// A schedule the library can run: weekly, on at least one day, at a time
// that exists on a clock.
bool schedule_valid(const zwscn_schedule_t &s);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t crc32(const uint8_t *bytes, size_t length);

// The text as stored in a field of `size` bytes: at most size - 1 bytes, cut
// before a character that would not fit whole, and up to a NUL.
std::string text_cut(const char *text, size_t size);
// Copies a text into its field, NUL-terminated.
void text_put(char *field, size_t size, const std::string &text);

} // namespace zwscn
