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
#include "daemon/zwp_avi_message.h"
#include "scene/zwscn_rec.h"
#include "util/zws_log.h"
#include "util/zwu_array.h"

#include <avro.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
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

// A copy of the library's event; the library's block stays with the caller.
int zwp_scene_copy_event(const zwscn_event_t &from, zwp_scene_copy_entry_t *to);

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

// Fills a reply's entry record; `type_key` is "actype", "evtype", ...;
// `with_lk` adds `lkstatus` and `lksutime` (actions). 0 or 22.
int zwp_avi_scene_entry_fill(avro_value_t *record, const zwp_scene_copy_entry_t &entry, const char *type_key,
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

// The call slot of a message on one id: `call` with the request's id,
// answered with the same id; `what` names the call in its failure line.
template <typename Call>
int zwp_avi_scene_id_call(void *arguments, void **results, const char *no_args_text, const char *what, Call call)
{
    const auto *args = static_cast<const zwp_scene_id_t *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("%s", no_args_text);
        return 22;
    }
    const int rc = call(args->id);
    if (rc != 0) {
        ZWS_LOG_ERROR("%s %u failed with %d", what, args->id, rc);
        return 22;
    }
    return zwp_avi_scene_id_answer(args->id, results);
}

// Runs the registrations of a kind's messages in order. 0 or 22.
int zwp_avi_scene_inits_run(zwu_array_list_t list, std::initializer_list<int (*)(zwu_array_list_t)> inits);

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

// ---------------------------------------------------------------------------
// The save, get and list paths of both kinds of scene
// ---------------------------------------------------------------------------
//
// A kind of scene is one constant row: its lists, the library calls that
// read and save its record, the writers of its record and its own texts.
// The paths below read and write every kind through its row.

enum class zwp_scene_list_kind : uint8_t { actions, schedules, events };

// What the lists of a request, of a reply and of a library save hold, by
// the slot of their row; schedules are kept apart (a kind has at most one
// list of them).
constexpr size_t zwp_scene_list_slots = 3;
struct zwp_scene_req_lists_t {
    std::array<std::vector<zwp_scene_req_entry_t>, zwp_scene_list_slots> entries;
    std::vector<zwscn_schedule_t> schedules;
};
struct zwp_scene_copy_lists_t {
    std::array<std::vector<zwp_scene_copy_entry_t>, zwp_scene_list_slots> entries;
    std::vector<zwscn_schedule_t> schedules;
};
// The library's records over a request's lists; they point into it.
struct zwp_scene_lib_lists_t {
    std::array<std::vector<zwscn_action_t>, zwp_scene_list_slots> actions;
    std::array<std::vector<zwscn_event_t>, zwp_scene_list_slots> events;
    const zwscn_schedule_t *schedules = nullptr;
    int schedule_count = 0;
};

// Copies `count` items of a stored list, read by index, into `slot` of `to`.
using zwp_scene_list_copy_t = int (*)(zwp_net_t *net, uint32_t id, const char *what, int count,
                                      zwp_scene_copy_lists_t *to, size_t slot);

// One list of a kind, in the order requests, replies and the library take
// them.
struct zwp_scene_list_t {
    zwp_scene_list_kind kind;
    const char *field;        // the array of requests and replies
    const char *request_type; // the type field of a request's entries
    const char *reply_type;   // the type field of a reply's entries
    const char *size_text;    // the line when a request's array has no size
    const char *what;         // the items in the lines of a failed read
    int (*count)(void *ctx, uint32_t id);
    zwp_scene_list_copy_t copy;
};

// The engine's steps over a kind's list rows. 0 or 22 unless told.
int zwp_avi_scene_lists_read(avro_value_t *parameter, const zwp_scene_list_t *rows, zwp_scene_req_lists_t *to);
// 1 when every event of the request may be saved; else 0 after a line.
int zwp_avi_scene_lists_check(zwp_net_t *net, const zwp_scene_list_t *rows, const zwp_scene_req_lists_t &lists);
int zwp_avi_scene_lib_lists(const zwp_scene_list_t *rows, zwp_scene_req_lists_t &lists, zwp_scene_lib_lists_t *to);
int zwp_avi_scene_lists_copy(zwp_net_t *net, uint32_t id, const zwp_scene_list_t *rows,
                             void (*count_failed)(const char *, uint32_t, int), zwp_scene_copy_lists_t *to);
int zwp_avi_scene_lists_write(avro_value_t *parameter, const zwp_scene_list_t *rows,
                              const zwp_scene_copy_lists_t &lists);
// `count` request entries of `list`, each read with `type_key`.
int zwp_avi_scene_entries_read(avro_value_t *list, size_t count, const char *type_key,
                               zwp_scene_req_entry_t *entries);

template <typename Saved, typename Read>
struct zwp_scene_kind_t {
    struct save_args {
        Saved head{};
        zwp_scene_req_lists_t lists;
    };
    struct get_results {
        Read item{};
        zwp_scene_copy_lists_t lists;

        int write(const zwp_scene_kind_t &kind, avro_value_t *parameter) const
        {
            avro_value_t report;
            if (zwp_avi_scene_field_get(parameter, "report", &report) != 0 || kind.report(&report, item) != 0)
                return 22;
            return zwp_avi_scene_lists_write(parameter, kind.lists, lists);
        }
    };
    struct list_results {
        std::vector<Read> items;

        int write(const zwp_scene_kind_t &kind, avro_value_t *parameter) const
        {
            return zwp_avi_scene_list_write(parameter, kind.list_field, items, kind.list_entry);
        }
    };

    const char *no_args_text;     // the line of a get or a save without a request
    const zwp_scene_list_t *lists; // zwp_scene_list_slots rows
    // The line when a list cannot be counted.
    void (*count_failed)(const char *what, uint32_t id, int count);

    // List: the count, each record by index, the reply's array and entry.
    int (*count)(void *ctx);
    const char *count_call; // names the count in its failure line
    int (*read_at)(zwp_net_t *net, int index, Read *to);
    const char *list_field;
    int (*list_entry)(avro_value_t *record, const Read &item);

    // Get: the record by id and the reply's `report`.
    int (*read)(zwp_net_t *net, uint32_t id, Read *to);
    int (*report)(avro_value_t *report, const Read &item);

    // Save: the record's own fields of a request, the library's save.
    int (*head_read)(avro_value_t *parameter, Saved *head);
    int (*save)(zwp_net_t *net, const Saved &head, const zwp_scene_lib_lists_t &lists, uint32_t *id);
    const char *save_call; // names the save in its failure line
};

template <const auto &Kind>
using zwp_scene_kind_of = std::remove_cvref_t<decltype(Kind)>;

// Takes one item that the library read back into `slot` of `to`.
int zwp_scene_list_take(const zwscn_action_t &from, zwp_scene_copy_lists_t *to, size_t slot);
int zwp_scene_list_take(const zwscn_schedule_t &from, zwp_scene_copy_lists_t *to, size_t slot);
int zwp_scene_list_take(const zwscn_event_t &from, zwp_scene_copy_lists_t *to, size_t slot);

template <typename Get> struct zwp_scene_got;
template <typename Record> struct zwp_scene_got<int (*)(void *, uint32_t, int, Record **)> {
    using record = Record;
};

// The copy of a list row whose items the library hands out by `Get`.
template <auto Get>
int zwp_scene_list_copy(zwp_net_t *net, uint32_t id, const char *what, int count, zwp_scene_copy_lists_t *to,
                        size_t slot)
{
    using Record = typename zwp_scene_got<decltype(Get)>::record;
    return zwp_scene_items_copy<Record>(
        what, count, [&](int i, Record **out) { return Get(net, id, i, out); },
        [&](const Record &from) { return zwp_scene_list_take(from, to, slot); });
}

// A new Results filled by `fill` (0 or 22) handed to the slot's caller.
template <typename Results, typename Fill>
int zwp_avi_scene_made(void **results, Fill fill)
{
    std::unique_ptr<Results> made(zwp_record_new<Results>());
    if (!made || fill(*made) != 0)
        return 22;
    *results = made.release();
    return 0;
}

// The result slot of a record that writes its own reply, with `Context`.
template <typename Results, const auto &...Context>
int zwp_avi_scene_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const Results *>(results);
    return r ? r->write(Context..., parameter) : 22;
}

// The argument slot of a save: the kind's record, then its lists; running
// out of memory while reading fails the request.
template <const auto &Kind>
int zwp_avi_scene_save_argument(avro_value_t *parameter, void **arguments)
{
    return zwp_avi_scene_made<typename zwp_scene_kind_of<Kind>::save_args>(arguments, [&](auto &made) {
        try {
            if (parameter && Kind.head_read(parameter, &made.head) == 0)
                return zwp_avi_scene_lists_read(parameter, Kind.lists, &made.lists);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
        }
        return 22;
    });
}

// The call slot of a save: no event that may not be saved reaches the
// library; the id is made before the save so that a saved scene is always
// answered.
template <const auto &Kind>
int zwp_avi_scene_save_call(zwp_net_t *net, void *arguments, void **results)
{
    auto *args = static_cast<typename zwp_scene_kind_of<Kind>::save_args *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("%s", Kind.no_args_text);
        return 22;
    }
    if (!zwp_avi_scene_lists_check(net, Kind.lists, args->lists))
        return 22;
    return zwp_avi_scene_made<zwp_scene_id_t>(results, [&](zwp_scene_id_t &made) {
        zwp_scene_lib_lists_t lib;
        int rc = zwp_avi_scene_lib_lists(Kind.lists, args->lists, &lib);
        if (rc == 0)
            rc = Kind.save(net, args->head, lib, &made.id);
        if (rc == 0)
            return 0;
        ZWS_LOG_ERROR("%s failed with %d", Kind.save_call, rc);
        return 22;
    });
}

template <const auto &Kind>
int zwp_avi_scene_get_call(zwp_net_t *net, void *arguments, void **results)
{
    const auto *args = static_cast<const zwp_scene_id_t *>(arguments);
    if (!args) {
        ZWS_LOG_ERROR("%s", Kind.no_args_text);
        return 22;
    }
    return zwp_avi_scene_made<typename zwp_scene_kind_of<Kind>::get_results>(results, [&](auto &made) {
        if (Kind.read(net, args->id, &made.item) != 0 ||
            zwp_avi_scene_lists_copy(net, args->id, Kind.lists, Kind.count_failed, &made.lists) != 0)
            return 22;
        return 0;
    });
}

// A failed count is no empty list.
template <const auto &Kind>
int zwp_avi_scene_list_call(zwp_net_t *net, void *, void **results)
{
    return zwp_avi_scene_made<typename zwp_scene_kind_of<Kind>::list_results>(results, [&](auto &made) {
        const int count = Kind.count(net);
        if (count < 0) {
            ZWS_LOG_ERROR("%s failed with %d", Kind.count_call, count);
            return 22;
        }
        try {
            made.items.resize(static_cast<size_t>(count));
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
        for (size_t i = 0; i < made.items.size(); i++) {
            if (Kind.read_at(net, static_cast<int>(i), &made.items[i]) != 0)
                return 22;
        }
        return 0;
    });
}

// The save, get and list descriptors of a kind.
template <const auto &Kind>
constexpr zwp_avi_message_networks zwp_avi_scene_save_message(const char *name)
{
    return {name, zwp_avi_scene_save_argument<Kind>, zwp_record_free<typename zwp_scene_kind_of<Kind>::save_args>,
            zwp_avi_scene_save_call<Kind>, 1, zwp_avi_scene_id_result, zwp_record_free<zwp_scene_id_t>};
}
template <const auto &Kind>
constexpr zwp_avi_message_networks zwp_avi_scene_get_message(const char *name)
{
    using Results = typename zwp_scene_kind_of<Kind>::get_results;
    return {name, zwp_avi_scene_id_argument, zwp_record_free<zwp_scene_id_t>, zwp_avi_scene_get_call<Kind>, 1,
            zwp_avi_scene_result<Results, Kind>, zwp_record_free<Results>};
}
template <const auto &Kind>
constexpr zwp_avi_message_networks zwp_avi_scene_list_message(const char *name)
{
    using Results = typename zwp_scene_kind_of<Kind>::list_results;
    return {name, nullptr, nullptr, zwp_avi_scene_list_call<Kind>, 1, zwp_avi_scene_result<Results, Kind>,
            zwp_record_free<Results>};
}

// A message answered with `desc` alone, its request read into an Args by
// `argument`.
template <typename Args = zwp_scene_id_t>
constexpr zwp_avi_message_networks zwp_avi_scene_id_message(
    const char *name, zwp_avi_network_call_t call, zwp_avi_argument_handler_t argument = zwp_avi_scene_id_argument)
{
    return {name, argument, zwp_record_free<Args>, call, 1, zwp_avi_scene_id_result, zwp_record_free<zwp_scene_id_t>};
}

// The limits message of a kind, read by `Rows`.
template <const zwp_scene_limit_rows_t &Rows>
int zwp_avi_scene_limits_slot(zwp_net_t *net, void *, void **results)
{
    return zwp_avi_scene_limits_call(net, Rows, results);
}
template <const zwp_scene_limit_rows_t &Rows>
constexpr zwp_avi_message_networks zwp_avi_scene_limits_message(const char *name)
{
    return {name, nullptr, nullptr, zwp_avi_scene_limits_slot<Rows>, 1, zwp_avi_scene_limits_result,
            zwp_record_free<zwp_scene_limits_t>};
}
