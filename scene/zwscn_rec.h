// The records the scene library takes and hands back, and its limits.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Records (what the calls take and hand back)
// ---------------------------------------------------------------------------

// Texts are NUL-terminated in their fields; a longer text is cut on a UTF-8
// character boundary.
constexpr size_t ZWSCN_NAME_SIZE = 302;
constexpr size_t ZWSCN_SMS_SIZE = 194;
constexpr size_t ZWSCN_EMAIL_SIZE = 770;
// The longest parameter block of an action or event (an alarm event).
constexpr uint32_t ZWSCN_PARAM_MAX = 320;

// A type byte of an event's parameter block that names no type (a Binary
// Sensor event's sensor type, an alarm event's notification type): any
// type meets it.
constexpr uint8_t ZWSCN_ANY_TYPE = 254;

// Interface ids in records: node << 24 | endpoint << 16 | command class.
constexpr uint32_t zwscn_ifd(uint8_t node_id, uint8_t ep_id, uint16_t cls)
{
    return uint32_t{node_id} << 24 | uint32_t{ep_id} << 16 | cls;
}

// Status of a scene, an action or an event (`status`, `lkstatus`).
enum : uint8_t {
    ZWSCN_STS_NONE = 0,    // never run, or nothing known yet
    // status of scenes and actions
    ZWSCN_STS_DONE = 1,    // scene: every action was handed on; action: the device confirmed it
    ZWSCN_STS_SENT = 2,    // action handed on, no confirmation (yet)
    ZWSCN_STS_FAILED = 3,  // scene: an action failed; action: refused or not confirmed
    ZWSCN_STS_RUNNING = 4, // scene being run
    // lkstatus of scenes and actions: what the device last reported
    ZWSCN_LK_MATCH = 1,    // the device is as the action sets it (scene: every action)
    ZWSCN_LK_DIFFER = 2,   // it is not (scene: some action)
    // status of events: whether the last report of the interface matched
    ZWSCN_EV_MATCH = 1,
    ZWSCN_EV_NO_MATCH = 2,
};

// What ran a scene (`letrigger`, the triggers of the state log).
enum : uint8_t {
    ZWSCN_TRIGGER_MANUAL = 1,   // zwscn_execute_scene
    ZWSCN_TRIGGER_SCHEDULE = 2,
    ZWSCN_TRIGGER_EVENT = 3,
    ZWSCN_TRIGGER_SECURITY = 4, // a security scene's arm, disarm or alarm
    ZWSCN_TRIGGER_UPDATE = 5,   // a status update (state log only)
};

// Schedule type: weekly, on the days of `day` (bit 0 Monday .. bit 6
// Sunday) at `hour`:`minute` in the network's time zone.
enum : uint8_t { ZWSCN_SCHEDULE_WEEKLY = 1 };

struct zwscn_scene_t {
    char name[ZWSCN_NAME_SIZE];
    uint8_t active;    // 0: schedules and events do not run it (a manual run still does)
    uint32_t scened;
    uint8_t triggers;  // runs since the library loaded it, at most 255
    uint8_t status;
    uint64_t sutime;
    uint8_t lkstatus;
    uint64_t lksutime;
    uint8_t letrigger; // what ran it last (ZWSCN_TRIGGER_*)
    uint64_t letime;   // when
};

// `param` is a malloc'd block of `param_len` bytes, or null (length 0).
struct zwscn_action_t {
    uint8_t actype;
    uint8_t *param;
    uint32_t param_len;
    uint32_t ifd;
    uint8_t cmd;       // handed to the action callbacks as their kind
    uint8_t status;
    uint64_t sutime;
    uint8_t lkstatus;
    uint64_t lksutime;
};

struct zwscn_schedule_t {
    uint8_t sctype;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
};

struct zwscn_event_t {
    uint8_t evtype;
    uint8_t *param;
    uint32_t param_len;
    uint32_t ifd;
    uint8_t cmd;
    uint8_t status;
    uint64_t sutime;   // time of the report that set `status`
};

// A state change of a security scene; `event` (malloc'd, with its block)
// names the event that caused it, or is null.
enum : uint32_t { ZWSCN_STATE_BY_CALL = 1, ZWSCN_STATE_BY_EVENT = 3 };
struct zwscn_state_t {
    uint32_t type;
    uint64_t time;
    zwscn_event_t *event;
};

struct zwscn_security_scene_t {
    char name[ZWSCN_NAME_SIZE];
    uint8_t active;
    uint8_t is_armed;
    uint8_t is_alarmed;
    uint32_t scene_id_at_arm;
    uint32_t scene_id_at_disarm;
    uint32_t scene_id_at_alarm;
    uint8_t is_notification_on;
    uint8_t is_notification_by_sms_on;
    uint8_t is_notification_by_email_on;
    char notification_sms_number[ZWSCN_SMS_SIZE];
    char notification_email[ZWSCN_EMAIL_SIZE];
    uint32_t scened;
    zwscn_state_t lt_arm;
    zwscn_state_t lt_disarm;
    zwscn_state_t lt_alarm_on;
    zwscn_state_t lt_alarm_off;
    uint64_t utime;
};

// ---------------------------------------------------------------------------
// Limits of the library (what the limit calls report)
// ---------------------------------------------------------------------------

constexpr int ZWSCN_MAX_SCENES = 64;
constexpr int ZWSCN_MAX_ACTIONS = 32;
constexpr int ZWSCN_MAX_SCHEDULES = 8;
constexpr int ZWSCN_MAX_EVENTS = 8;
constexpr int ZWSCN_MAX_SECURITY_SCENES = 8;
constexpr int ZWSCN_MAX_SECURITY_EVENTS = 16; // per list: arm, disarm, alarm
