// Scene records between the Avro messages and the scene library: the two
// forms of an interface id, the class names, the parameter blocks of actions
// and events with their `param_list` form, and one entry of a request or a
// reply.
//
// The library wants interface ids as node << 24 | endpoint << 16 | class,
// the protocol carries class << 16 | (endpoint + 1) << 8 | node. Entries
// built from a request hold the library's form, copies read back from the
// library the protocol's; each form has its own type so that one is never
// taken for the other.
#pragma once

#include "daemon/zwp_alloc.h"
#include "scene/zwscn_rec.h"
#include "util/zws_log.h"

#include <avro.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

struct zwp_net_t;

struct zwp_scene_ifd_avro_t {
    uint32_t value;
};
struct zwp_scene_ifd_lib_t {
    uint32_t value;
};

zwp_scene_ifd_lib_t zwp_avi_scene_ifd_encode(zwp_scene_ifd_avro_t ifd);
zwp_scene_ifd_avro_t zwp_avi_scene_ifd_decode(zwp_scene_ifd_lib_t ifd);

// The `uri` of a class's actions and events; null (with a log line) for a
// class that scenes do not serve.
const char *zwp_avi_scene_cc_to_if_name(uint16_t cls);

using zwp_scene_block_t = std::vector<uint8_t>;

// One action or event of a request, in the library's form.
struct zwp_scene_req_entry_t {
    uint8_t type = 0; // actype / evtype
    uint8_t cmd = 0;
    zwp_scene_ifd_lib_t ifd{};
    zwp_scene_block_t param; // empty: no block
};

// One action or event read back from the library, in the protocol's form.
struct zwp_scene_copy_entry_t {
    uint8_t type = 0;
    uint8_t status = 0;
    uint64_t sutime = 0;
    uint8_t lkstatus = 0; // actions only
    uint64_t lksutime = 0;
    uint8_t cmd = 0;
    zwp_scene_ifd_avro_t ifd{};
    zwp_scene_block_t param;
};

// Copies of the library's records; the library's blocks stay with the caller.
int zwp_scene_copy_action(const zwscn_action_t &from, zwp_scene_copy_entry_t *to);
int zwp_scene_copy_event(const zwscn_event_t &from, zwp_scene_copy_entry_t *to);

// The library's records over request entries; they point into `entries`,
// which must outlive them.
std::vector<zwscn_action_t> zwp_scene_lib_actions(std::vector<zwp_scene_req_entry_t> &entries);
std::vector<zwscn_event_t> zwp_scene_lib_events(std::vector<zwp_scene_req_entry_t> &entries);

// `param_list` (an array of {key, value}, `count` elements) into the block
// of class `cls` and `cmd`. A cmd without a block leaves `block` empty. 0 or 22.
int zwp_avi_scene_param_list_parse(avro_value_t *list, size_t count, uint16_t cls, uint8_t cmd,
                                   zwp_scene_block_t *block);
// Appends the block's {key, value} records to the `param_list` of `entry`.
// A block shorter than its class and cmd take fails. 0 or 22.
int zwp_avi_scene_param_list_set(const zwp_scene_block_t &block, uint16_t cls, uint8_t cmd, avro_value_t *entry);

// 1: the event may be saved; 0: an alarm event on an interface of version 2
// or later that names no event.
int zwp_avi_scene_event_check(zwp_net_t *net, const zwp_scene_req_entry_t &event);
// 1 when every event of a save's list may be saved; else 0 after a line.
int zwp_avi_scene_events_check(zwp_net_t *net, const std::vector<zwp_scene_req_entry_t> &events);

// Entry `index` of a request list; `type_key` names its type field
// ("action", "event", ...). 0 or 22.
int zwp_avi_scene_entry_read(avro_value_t *list, size_t index, const char *type_key, zwp_scene_req_entry_t *entry);
// Fills a reply's entry record; `type_key` is "actype", "evtype", ...;
// `with_lk` adds `lkstatus` and `lksutime` (actions). 0 or 22.
int zwp_avi_scene_entry_fill(avro_value_t *record, const zwp_scene_copy_entry_t &entry, const char *type_key,
                             bool with_lk);
// The same entry appended to a reply list. 0 or 22.
int zwp_avi_scene_entry_write(avro_value_t *list, const zwp_scene_copy_entry_t &entry, const char *type_key,
                              bool with_lk);

// A text into a fixed field of `size` bytes, cut on a UTF-8 character
// boundary and NUL-terminated.
void zwp_scene_text_copy(char *to, size_t size, const char *from);

// ---------------------------------------------------------------------------
// Shared by the scene and security-scene messages
// ---------------------------------------------------------------------------

// The library's copies: each record and its block are ours to free.
struct zwp_scene_lib_free {
    void operator()(zwscn_scene_t *scene) const { std::free(scene); }
    void operator()(zwscn_schedule_t *schedule) const { std::free(schedule); }
    void operator()(zwscn_action_t *action) const
    {
        std::free(action->param);
        std::free(action);
    }
    void operator()(zwscn_event_t *event) const
    {
        std::free(event->param);
        std::free(event);
    }
};
template <typename Record>
using zwp_scene_lib_copy = std::unique_ptr<Record, zwp_scene_lib_free>;

// Hands each of the `count` records that `get(i, &record)` reads by index to
// `copy`, freeing the library's copy after it; the first failure fails.
template <typename Record, typename Get, typename Copy>
int zwp_scene_items_copy(const char *what, int count, Get get, Copy copy)
{
    for (int i = 0; i < count; i++) {
        Record *got = nullptr;
        const int rc = get(i, &got);
        const zwp_scene_lib_copy<Record> item(got);
        if (rc != 0 || !item) {
            ZWS_LOG_ERROR("Failed to get the %s of index %d: %d", what, i, rc);
            return 22;
        }
        if (copy(*item) != 0)
            return 22;
    }
    return 0;
}

// The field `name` of a record (a reply's list, its report, a state); its
// absence is logged. 0 or 22.
int zwp_avi_scene_field_get(avro_value_t *record, const char *name, avro_value_t *field);

template <typename T> struct zwp_scene_member_of;
template <typename C, typename M> struct zwp_scene_member_of<M C::*> {
    using record = C;
};

// One element of the reply list `field` per item, each filled by
// `write(&element, item)` (0 or 22). 0 or 22.
template <typename Items, typename Write>
int zwp_avi_scene_list_write(avro_value_t *parameter, const char *field, const Items &items, Write write)
{
    avro_value_t list;
    if (zwp_avi_scene_field_get(parameter, field, &list) != 0)
        return 22;
    for (const auto &item : items) {
        avro_value_t element;
        if (avro_value_append(&list, &element, nullptr) != 0 || write(&element, item) != 0)
            return 22;
    }
    return 0;
}

// The result slot of a list message of either kind: the records of
// `Member` as the reply's list `Field`, each written by `Write`. 0 or 22.
template <auto Member, const char *Field, auto Write>
int zwp_avi_scene_list_result(void *results, avro_value_t *parameter)
{
    using Results = typename zwp_scene_member_of<decltype(Member)>::record;
    const auto *list = static_cast<const Results *>(results);
    if (!list)
        return 22;
    return zwp_avi_scene_list_write(parameter, Field, list->*Member, Write);
}

// The scene id of a request (`scened`) and of a reply (`desc`).
struct zwp_scene_id_t {
    uint32_t id = 0;
};
// The argument slot of the messages that carry only `scened`. 0 or 22.
int zwp_avi_scene_id_argument(avro_value_t *parameter, void **arguments);
// The result slot of the messages that answer only `desc`. 0 or 22.
int zwp_avi_scene_id_result(void *results, avro_value_t *parameter);
// `id` as the results of a call. 0 or 22.
int zwp_avi_scene_id_answer(uint32_t id, void **results);

// The argument slot of a save, for either kind of scene: a new Args filled
// from the request by `Read`; running out of memory while reading fails the
// request.
template <typename Args, int (*Read)(avro_value_t *, Args *)>
int zwp_avi_scene_save_argument(avro_value_t *parameter, void **arguments)
{
    std::unique_ptr<Args> made(zwp_record_new<Args>());
    if (!made)
        return 22;
    int rc = 22;
    try {
        rc = parameter ? Read(parameter, made.get()) : 22;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
    if (rc != 0)
        return 22;
    *arguments = made.release();
    return 0;
}

// The library's limits of one kind of scene: four maxima, each a reply
// field and the call that reads it, answered with the network's time zone.
struct zwp_scene_limit_t {
    const char *field;
    int (*get)(void *ctx);
};
using zwp_scene_limit_rows_t = zwp_scene_limit_t[4];
struct zwp_scene_limits_t {
    const zwp_scene_limit_t *rows = nullptr;
    std::optional<std::string> timezone;
    int max[4] = {};
};
// The call slot reading `rows` into a zwp_scene_limits_t. 0 or 22.
int zwp_avi_scene_limits_call(zwp_net_t *net, const zwp_scene_limit_rows_t &rows, void **results);
// The result slot: the maxima and the time zone; a network without a time
// zone has nothing true to answer (22).
int zwp_avi_scene_limits_result(void *results, avro_value_t *parameter);
