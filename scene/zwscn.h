// The scene library: scenes, actions, schedules, events and security scenes,
// stored and run per network. The daemon initialises the library once for
// the process and binds each network to it when the network starts.
//
// Every call but the life calls takes the daemon's network record (`ctx`)
// first. Results: 0 success; anything else (negative, ZWSCN_ERR_*) fails the
// caller's message. Counts are >= 0, or a negative ZWSCN_ERR_*.
//
// Threads: the calls are made by request workers that hold the daemon's
// descriptor lock, the hooks by the host-controller library's threads. Neither
// ever waits here for a device: execution, status updates, triggers and
// schedules run on the library's own thread, started by zwscn_init (it
// carries the name of the thread that called zwscn_init, "Scene" in the
// daemon), which alone calls the action callbacks of the bound networks.
// A storage thread per bound network ("SceneStore" in the daemon) writes
// behind what the library changes itself, so that no network waits for
// another's card, and the scenes of a new context id are read on a thread of
// their own ("SceneRead"), which waits for no write; only a caller's own
// change waits for its file. No run waits for a write: memory is what runs
// read. A queued run names the scene it was queued for, and is dropped
// (logged) when that scene is gone by the time it would run: deleted, or
// its id taken by another scene, such as one of a new context id's file.
#pragma once

// The records and limits: scene/zwscn_rec.h.
#include "scene/zwscn_rec.h"

#include <cstddef>
#include <cstdint>

enum : int {
    ZWSCN_OK = 0,
    ZWSCN_ERR_ARGS = -1,      // a missing or malformed argument
    ZWSCN_ERR_NOT_FOUND = -2, // no such network, scene, security scene or item
    ZWSCN_ERR_LIMIT = -3,     // a limit of the zwscn_get_max_num_ calls
    ZWSCN_ERR_STORE = -4,     // the storage file could not be written; nothing changed
    ZWSCN_ERR_MEMORY = -5,
    ZWSCN_ERR_BUSY = -6,      // the library's queue is full; try again
    ZWSCN_ERR_STATE = -7,     // the library does not run
};

// Process-wide start; the caller names its thread "Scene" around the call,
// so that the library's thread carries that name. A second call while the
// library runs changes nothing and succeeds.
int zwscn_init(void);
// Process-wide end: stops the library's thread (a scene being run finishes
// its current action first) and forgets every network. Nothing happens when
// the library is not running.
void zwscn_shutdown(void);

// What the library saw of its own life, for the daemon's tests: whether it
// runs, and the name of the thread that last started it (empty before).
int zwscn_is_running(void);
void zwscn_init_thread_name_get(char *name, size_t size);

// A security scene as the library hands it out (zwscn_get_security_scene);
// read it through zwscn_security_scene_copy, release it with
// zwscn_security_scene_free.
struct zwscn_security_scene_obj;

// ---------------------------------------------------------------------------
// Binding a started network
// ---------------------------------------------------------------------------

// Completion of an action the library started: (network context, node id,
// endpoint id, command class, result: 0 the device confirmed it,
// ZWSCN_CMPL_UNCONFIRMED it could not tell, anything else failed).
using zwscn_cmpl_fn = void (*)(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int result);
enum : int { ZWSCN_CMPL_UNCONFIRMED = 2 };

// The end of a poll request: (network context, its handle, its key).
using zwscn_poll_cmpl_fn = void (*)(void *ctx, uint16_t handle, uint32_t key);

// A poll request of an action get: what the daemon hands on to the
// host-controller library's polling get (the Get now and every `interval`
// seconds, `count` times), and the handle it gets back.
struct zwscn_poll_req_t {
    uint32_t key;
    uint16_t interval;
    uint16_t count;
    zwscn_poll_cmpl_fn cmpl;
    uint16_t handle; // written by the daemon
};

// What the daemon offers the library to act on devices. The action calls
// take ownership of `data` (malloc'd: the action's parameter block, at least
// 8 bytes, or null) and free it; `kind` is the action's `cmd`. Their result
// is the host-controller library's: negative when the action failed.
enum : int { ZWSCN_ACTION_KIND_VALUE = 4 };
enum : int { ZWSCN_EXIST_NODE = 0, ZWSCN_EXIST_EP = 1, ZWSCN_EXIST_IF = 2 };
struct zwscn_init_network_t {
    void *ctx;                // the daemon's network record
    char ctx_persistent[25];  // 24 hex digits: the key of the network's storage
    char time_zone[256];      // a name of the tz database, such as "Europe/Berlin"
    char stor_dir[515];       // where the network's scene file lives
    uint32_t rsvd_words[8];   // 0xFFFFFFFF each
    uint32_t rsvd;
    int (*cb_rsvd)(void *ctx);
    int (*action_set)(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data,
                      zwscn_cmpl_fn cmpl);
    int (*action_get)(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data,
                      zwscn_poll_req_t *poll);
    int (*nameloc_get)(void *ctx, uint8_t node_id, uint8_t ep_id, uint32_t rsvd, char *name, size_t name_size,
                       char *loc, size_t loc_size);
    int (*poll_rm)(void *ctx, uint16_t handle);
    int (*poll_rm_key)(void *ctx, uint32_t key);
    int (*exists)(void *ctx, int kind, uint8_t node_id, uint8_t ep_id, uint16_t cls);
};
static_assert(sizeof(zwscn_init_network_t) == 896, "the daemon fills the record at fixed offsets");

// Report kinds of the report hook.
enum : int { ZWSCN_REPORT_SET = 1, ZWSCN_REPORT_VALUE = 3, ZWSCN_REPORT_SENSOR = 5 };

// The library's three hooks, in a block that the caller frees (std::free).
// They only queue what they are given and return.
struct zwscn_hooks_t {
    // An operation notification: data is the 24-digit context id with its
    // NUL (25 bytes), or for a completed replacement the one-byte node id.
    void (*op_notify)(void *ctx, uint8_t op, uint16_t status, const void *data, size_t length);
    void (*node_change)(void *ctx, uint8_t node_id, uint32_t mode);
    // A device's value: the record starts with the 64-bit time of the report
    // (a Binary Sensor's with the times of its idle and active reports), the
    // value bytes follow. A record whose time is 0 holds no data.
    void (*report)(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, const void *record,
                   size_t length);
};

// Binds the network: loads its scenes from the storage file
// "<stor_dir>/scenes_<ctx_persistent>.dat" (a file that cannot be read whole
// is refused with a log line, kept beside as ".bad", or ".bad.<n>" when an
// earlier refusal holds that name, and the network starts without scenes; a
// file of a later format is left as it is and the network's scenes are
// read-only: every change fails with ZWSCN_ERR_STORE; so is a file that is
// there but cannot be opened, such as for want of a descriptor or of the
// right to read it, until it is read again at a new minute or a change) and
// hands back the hooks. `time_zone` is a zone of the tz database or a POSIX
// TZ rule. Scenes that this process kept in memory for the key (their file
// lacked what they held when a network left them) are taken from memory
// instead of the file, and written. 0, or ZWSCN_ERR_STATE when the library
// does not run, ZWSCN_ERR_ARGS for a record without context, action
// callbacks or a 24-digit context id, or for a scene file another bound
// network holds (the same folder and context id). Binding a bound network
// binds it anew.
int zwscn_init_network(const zwscn_init_network_t *param, zwscn_hooks_t **hooks);
// The network's zone follows the system's from now on: the first line of
// `tz_path` names it; without that file, `localtime_path` does (the zone it
// links to, else its own bytes). Both, and the zone file in use, are looked
// at again at each new minute, and a change is taken at once. 0, or
// ZWSCN_ERR_NOT_FOUND for a network not bound.
int zwscn_time_zone_follow(void *ctx, const char *tz_path, const char *localtime_path);
// The system's zone as zwscn_time_zone_follow finds it, into `name` (size
// bytes). 0, or ZWSCN_ERR_NOT_FOUND when neither file gives a zone.
int zwscn_system_time_zone(const char *tz_path, const char *localtime_path, char *name, size_t size);
// What the daemon offers the library to read the host library's cache: the
// cached report of the interface (of a sensor, of the type and scale
// the event's parameter block `block` of `length` bytes names) is handed to
// the report hook as it was received, with its own time. The host library's
// result: negative when nothing could be asked.
using zwscn_cache_get_fn = int (*)(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *block,
                                   size_t length);
// Hands the library the daemon's cache reader of a bound network, and asks
// it at once, on the caller's thread, for the state of each device an event
// watches. Each event then takes the device's state that the cache held at
// binding as where it starts from, not as a change, where it is newer than
// the state kept from before (in "<stor_dir>/scenes_<ctx_persistent>.state",
// beside the scene file, which names the scene file it belongs to); a
// report that arrives after the binding is always one. Events that memory
// takes later (scenes of a file read again, of a new context id, from a
// file or back from memory, and the new or changed events of a save) start
// where the network's reports stand when memory takes them: from the last
// report of each state that the library took since the binding (under the
// same context id: a new id's node ids name other devices), else from the
// cache, asked by the thread that read the scenes or made the save before
// it handed them over; a report that came before is never a change for
// them. What the reader hands to the report hook before it returns is taken
// where the ask stands among the network's reports; what it hands over
// later is a report as any other, a start only by its stamp. 0, or
// ZWSCN_ERR_NOT_FOUND for a network not bound.
int zwscn_cache_get_set(void *ctx, zwscn_cache_get_fn get);
// Forgets the network: work queued for it is dropped, and work of it that
// runs is waited for, so that the caller may free the record afterwards;
// what its scene file still lacks (a disarm or clear held on a full card),
// and what the files of scenes a new context id replaced lack, is written,
// and the states of their events and schedules beside them. Scenes whose
// file still lacks what they hold stay in memory for the next binding of
// their key in this process (zwscn_init_network), and are written a last
// time at zwscn_shutdown. Nothing happens for one never bound.
void zwscn_exit_network(void *ctx);

// ---------------------------------------------------------------------------
// Counts and limits
// ---------------------------------------------------------------------------

int zwscn_count_scenes(void *ctx);
int zwscn_count_security_scenes(void *ctx);
int zwscn_count_actions(void *ctx, uint32_t id);
int zwscn_count_schedules(void *ctx, uint32_t id);
int zwscn_count_events(void *ctx, uint32_t id);
int zwscn_count_arm_security_events(void *ctx, uint32_t id);
int zwscn_count_disarm_security_events(void *ctx, uint32_t id);
int zwscn_count_alarm_security_events(void *ctx, uint32_t id);

// Fixed limits, the same for every network.
int zwscn_get_max_num_scenes(void *ctx);
int zwscn_get_max_num_actions(void *ctx);
int zwscn_get_max_num_schedules(void *ctx);
int zwscn_get_max_num_events(void *ctx);
int zwscn_get_max_num_security_scenes(void *ctx);
int zwscn_get_max_num_arm_security_events(void *ctx);
int zwscn_get_max_num_disarm_security_events(void *ctx);
int zwscn_get_max_num_alarm_security_events(void *ctx);

// ---------------------------------------------------------------------------
// Copies: each record and each parameter block in it is malloc'd and belongs
// to the caller (std::free the block, then the record). Indexes count from 0
// in the order the library holds them (scenes by id).
// ---------------------------------------------------------------------------

int zwscn_get_scene(void *ctx, uint32_t id, zwscn_scene_t **scene);
int zwscn_get_scene_by_index(void *ctx, int index, zwscn_scene_t **scene);
int zwscn_get_action_by_index(void *ctx, uint32_t id, int index, zwscn_action_t **action);
int zwscn_get_schedule_by_index(void *ctx, uint32_t id, int index, zwscn_schedule_t **schedule);
int zwscn_get_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event);
int zwscn_get_arm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event);
int zwscn_get_disarm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event);
int zwscn_get_alarm_security_event_by_index(void *ctx, uint32_t id, int index, zwscn_event_t **event);
// The name of the zone the network's schedules run in now.
int zwscn_get_network_timezone(void *ctx, char **text);

int zwscn_get_security_scene(void *ctx, uint32_t id, zwscn_security_scene_obj **object);
int zwscn_get_security_scene_by_index(void *ctx, int index, zwscn_security_scene_obj **object);
// Fills `destination`; its four state events are new copies that the caller
// owns (std::free each event's block, then the event).
int zwscn_security_scene_copy(zwscn_security_scene_t *destination, const zwscn_security_scene_obj *object);
void zwscn_security_scene_free(zwscn_security_scene_obj *object);

// ---------------------------------------------------------------------------
// Changes. Saves and deletes are written to the storage file before they
// take effect: a write that fails changes nothing (ZWSCN_ERR_STORE). A write
// that replaced the file but could not sync its folder has changed it, and
// the change is taken.
// ---------------------------------------------------------------------------

// Ids, of scenes and security scenes alike, stay within what a signed 32-bit
// field of the daemon's clients can name.
constexpr uint32_t ZWSCN_ID_MAX = 0x7FFFFFFF;

// Saves a copy of the scene with its lists. `scene->scened` 0 gives a new id;
// the id of a held scene replaces that scene; any other id up to
// ZWSCN_ID_MAX is taken as the new scene's (a larger one: ZWSCN_ERR_ARGS).
// The id is written to `id`. Only `name` and `active` are taken from the
// record; every list may be empty. A schedule must be weekly, on at least
// one day (bits 0-6), at hour 0-23 and minute 0-59.
int zwscn_save_scene(void *ctx, const zwscn_scene_t *scene, const zwscn_action_t *actions, int action_count,
                     const zwscn_schedule_t *schedules, int schedule_count, const zwscn_event_t *events,
                     int event_count, uint32_t *id);
// The same for a security scene: its configuration is taken from the
// record; `is_alarmed` and the state changes of a replaced security scene are
// kept (a new one starts without). `is_armed` ZWSCN_ARM_KEEP keeps the held
// arm state (a new security scene starts disarmed); any other value arms
// (not 0) or disarms it, and a change of a held one is made as
// zwscn_security_scene_set_arm_state makes it.
enum : uint8_t { ZWSCN_ARM_KEEP = 0xFF };
int zwscn_save_security_scene(void *ctx, const zwscn_security_scene_t *scene, const zwscn_event_t *arm,
                              int arm_count, const zwscn_event_t *disarm, int disarm_count,
                              const zwscn_event_t *alarm, int alarm_count, uint32_t *id);
int zwscn_del_scene(void *ctx, uint32_t id);
int zwscn_del_security_scene(void *ctx, uint32_t id);
// Queues a run of the scene and returns: its actions are handed to the
// action set callback in order on the library's thread. An edit of the
// scene meanwhile is run as edited; a run of a scene that is gone by then is
// dropped.
int zwscn_execute_scene(void *ctx, uint32_t id);
// Queues a read of the actions' interfaces (the action get callback, once
// per interface); the reports that answer set the actions' and the scene's
// `lkstatus`. While the queue is full, such reports make room for device
// events, never the other way round.
int zwscn_status_update_scene(void *ctx, uint32_t id);
int zwscn_status_update_all_scenes(void *ctx);
// Arms (1) or disarms (0) the security scene: records the state and the
// change, and runs the scene for that change when the security scene is
// active. Memory takes it at once, after the reports that came before it,
// and its scene is queued then, whatever storage does; the answer comes
// once it is stored. When the file cannot be written the change still holds
// (logged), and the file is written again at each new minute until it takes
// it: a change of context id away and back, or an exit and a new binding in
// this process, find it in memory. The same holds for an alarm cleared
// below, and for an alarm a report raised.
int zwscn_security_scene_set_arm_state(void *ctx, uint32_t id, uint8_t state);
// Clears the alarm (only 0 is taken). Stored.
int zwscn_security_scene_set_alarm_state(void *ctx, uint32_t id, uint8_t state);

// ---------------------------------------------------------------------------
// State logs: one entry per log type, kept for the life of the binding.
// ---------------------------------------------------------------------------

// Scene log types (1 << (trigger - 1)): ZWSCN_LOG_MANUAL .. ZWSCN_LOG_UPDATE.
// Items: 1 a run of this type is under way (1) or not (0), 2 its scene id,
// 3 its trigger, 5 the scene id of the last finished run, 6 its trigger,
// 7 when it finished. Log types 1 << 5 .. 1 << 7 are kept empty.
enum : uint32_t {
    ZWSCN_LOG_MANUAL = 1u << 0,
    ZWSCN_LOG_SCHEDULE = 1u << 1,
    ZWSCN_LOG_EVENT = 1u << 2,
    ZWSCN_LOG_SECURITY = 1u << 3,
    ZWSCN_LOG_UPDATE = 1u << 4,
};
enum : int {
    ZWSCN_ITEM_CURR_OP = 1,
    ZWSCN_ITEM_CUR_SCENED = 2,
    ZWSCN_ITEM_CUR_TRIGGER = 3,
    ZWSCN_ITEM_LAST_SCENED = 5,
    ZWSCN_ITEM_LAST_TRIGGER = 6,
    ZWSCN_ITEM_LAST_TIME = 7,
};
int zwscn_get_statelog(void *ctx, uint32_t log_type, int item, uint64_t *value);
// Security log types: how many times (since binding) a security scene was
// armed, disarmed, raised its alarm, had it cleared, and which one was last.
// Types 1 << 12 .. 1 << 15 are kept empty.
enum : uint32_t {
    ZWSCN_LOG_ARM = 1u << 8,
    ZWSCN_LOG_DISARM = 1u << 9,
    ZWSCN_LOG_ALARM_ON = 1u << 10,
    ZWSCN_LOG_ALARM_OFF = 1u << 11,
};
int zwscn_security_scene_get_statelog(void *ctx, uint32_t log_type, uint32_t *counter, uint32_t *scened);

// ---------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------

// The wall clock the library reads (seconds since the epoch): for schedules
// and the times it records. Null restores the system clock. Each call also
// wakes the library's thread, which then looks at the clock's minute before
// it takes its next piece of work.
using zwscn_clock_fn = uint64_t (*)(void);
void zwscn_clock_set(zwscn_clock_fn clock);
// The monotonic clock (seconds from any start) that tells a late thread from
// a wall clock that was stepped; null restores the system's.
void zwscn_monotonic_set(zwscn_clock_fn clock);

// What the library saw of a network: the record it was bound with, whether
// it is bound, and how many times its scenes' states were brought up to date.
struct zwscn_network_view_t {
    bool bound = false;
    zwscn_init_network_t param{};
    int status_updates = 0;
};
// false when the library never saw the network (it remembers a few unbound
// ones).
bool zwscn_network_view_get(void *ctx, zwscn_network_view_t *view);
