// The shape every interface message family shares: the per-interface state
// and how reports reach it, the report waits, the field tables of requests
// and replies, and the descriptors built from them. A family module is then
// mostly rows: its state record, the fields of its requests and replies, and
// one descriptor per message; hand-written code is left for what really
// differs between classes.
//
// Reports never wait for the descriptor lock. They arrive on the session's
// receive thread, the same thread whose reading of the gateway's answers
// opens the one-send gate that a worker may be waiting at with the
// descriptor lock held. A report callback therefore finds its interface's
// state on a board of its own (a leaf lock), stores under the state's own
// lock, and posts the network's report sequence; a worker takes the
// sequence number before it looks at the state and waits for a later post
// (daemon/zwp_net.h). Lock order: descriptor lock, then a state's lock; the
// board's lock is taken alone.
//
// Each kind of report a state holds (a value, a supported list, readings
// keyed by type and scale...) carries the number of its last report, and a
// keyed kind the number per key. Reports are numbered across all states;
// a get takes the number at its call, and its wait ends only once its own
// kind (and key) was reported after that: a reading of another scale, or a
// configuration report, never ends a get for something else.
#pragma once

#include "avi/zw_avro_rows.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_avi_rows.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_log.h"
#include "hcapi/include/zwif.h"

#include <avro.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zwp_if {

// ---------------------------------------------------------------------------
// Report numbers
// ---------------------------------------------------------------------------

// The next report number (never 0).
uint64_t stamp_next();

// What one request carries from its call slot to its report check and its
// result: its argument record (none for a message without fields) and the
// report number taken when its call was made. Every slot of the request is
// handed it as `arguments`, so two requests on one worker never share it.
struct request {
    void *args = nullptr;
    zwp_avi_free_t args_free = nullptr;
    uint64_t stamp = 0;

    // Takes the number for the call about to be made.
    void begin();
    // A report numbered `report` came after this request's call.
    bool after(uint64_t report) const { return report > stamp; }
};

inline request &request_of(void *arguments) { return *static_cast<request *>(arguments); }

// One kind of report: the number of its last report, 0 before any.
struct report_kind {
    uint64_t stamp = 0;
    void touch() { stamp = stamp_next(); }
    bool since(const request &call) const { return call.after(stamp); }
};

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------

// The head of every module's state. `module` tags the module that made it,
// so that a slot never reads another class's state as its own. Everything
// below the head is read and written under `lock`.
struct state_base {
    explicit state_base(const void *tag) : module(tag) {}
    virtual ~state_base() = default;
    state_base(const state_base &) = delete;
    state_base &operator=(const state_base &) = delete;

    const void *const module;
    std::mutex lock;
};

// The head of the state of the module `Module`: a tag of its own, and the
// line for a slot that finds no state of it (a module may say its own).
template <typename Module> struct module_state : state_base {
    static constexpr char tag = 0;
    static constexpr const char *state_error = "Failed to get state";
    module_state() : state_base(&tag) {}
};

// Where the tree keeps a state: the tree's pointer owns one reference, the
// board another, and a report callback at work a third, so a state that the
// tree drops in the middle of a report outlives that report.
struct state_ref {
    std::shared_ptr<state_base> state;
};

// The board: from an interface of the library (network, node, endpoint,
// class) to its state, without the descriptor lock.
void board_add(const zwif_desc_t *intf, const std::shared_ptr<state_base> &state);
void board_remove(const state_base *state);
std::shared_ptr<state_base> board_find(const zwif_desc_t *intf);

// After a report was stored: wakes the workers that wait on the network.
void report_post(const zwif_desc_t *intf);

// The state of the module `State` (State::tag) on a tree interface, under
// the descriptor lock; null with `error` logged when there is none.
template <typename State> State *state_of(const zwif_desc_t *intf, const char *error = "Failed to get state")
{
    const auto *ref = static_cast<const state_ref *>(zwp_desc_state_get(intf));
    if (!ref || !ref->state || ref->state->module != &State::tag) {
        ZWS_LOG_ERROR("%s", error);
        return nullptr;
    }
    return static_cast<State *>(ref->state.get());
}

template <typename State> int state_create(void **out, apr_pool_t *)
{
    auto *ref = new (std::nothrow) state_ref{};
    if (ref) {
        try {
            ref->state = std::make_shared<State>();
        } catch (const std::bad_alloc &) {
            delete ref;
            ref = nullptr;
        }
    }
    if (!ref) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *out = ref;
    return 0;
}

// The tree lets go of a state: a worker waiting on it is woken by the
// tree's change and finds its interface again, or none.
void state_destroy(void *opaque);

// Runs fn(State &) under the state's lock for a report from the library,
// then wakes the waiting workers. A report for an interface that has no
// state of this module (or no longer has one) is dropped.
template <typename State, typename Fn> void report_store(zwif_desc_t *intf, Fn fn)
{
    std::shared_ptr<state_base> found = board_find(intf);
    if (!found || found->module != &State::tag) {
        ZWS_LOG_ERROR("Failed to get state");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(found->lock);
        fn(*static_cast<State *>(found.get()));
    }
    report_post(intf);
}

// The slot's view of a state: found and locked, or not found.
template <typename State> class locked {
public:
    locked(const zwif_desc_t *intf, const char *error) : state_(state_of<State>(intf, error))
    {
        if (state_)
            state_->lock.lock();
    }
    ~locked()
    {
        if (state_)
            state_->lock.unlock();
    }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
    explicit operator bool() const { return state_ != nullptr; }
    State *operator->() const { return state_; }
    State &operator*() const { return *state_; }

private:
    State *state_;
};

// ---------------------------------------------------------------------------
// State kinds
// ---------------------------------------------------------------------------

// One record and its kind: a value with its time, a supported report.
template <typename Record> struct single {
    report_kind kind;
    Record record{};
};

// Entries keyed by type, scale, component...: at most `Cap` of them (a
// device cannot grow the daemon's memory), the oldest dropped first, each
// with the number of its last report.
template <typename Key, typename Entry, size_t Cap = 64> struct keyed {
    using key_type = Key;
    using entry_type = Entry;
    struct item {
        Key key;
        uint64_t stamp;
        Entry entry;
    };
    report_kind kind; // any report of this kind, with data or not
    uint64_t empty_stamp = 0; // the last report without data
    std::vector<item> items;

    // A report without data (the library's empty cache): it names no key
    // that holds anything, yet it is the answer a keyed get waits for.
    void empty_report()
    {
        kind.touch();
        empty_stamp = kind.stamp;
    }
    bool empty_since(const request &call) const { return call.after(empty_stamp); }

    // The entry of `key`, made (zero-filled) when missing, stamped as just
    // reported. Null when out of memory.
    Entry *update(const Key &key)
    {
        kind.touch();
        for (item &i : items) {
            if (i.key == key) {
                i.stamp = kind.stamp;
                return &i.entry;
            }
        }
        try {
            if (items.size() >= Cap)
                items.erase(std::min_element(items.begin(), items.end(),
                                             [](const item &a, const item &b) { return a.stamp < b.stamp; }));
            items.push_back(item{key, kind.stamp, Entry{}});
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return &items.back().entry;
    }
    // A report with data of `key`: its entry as update() gives it, an
    // allocation failure logged.
    Entry *reported(const Key &key)
    {
        Entry *entry = update(key);
        if (!entry)
            ZWS_LOG_ERROR("Failed to allocate memory");
        return entry;
    }
    // Some key that `match` accepts was reported after the request's call.
    template <typename Match> bool since(const request &call, Match match) const
    {
        for (const item &i : items) {
            if (call.after(i.stamp) && match(i.key))
                return true;
        }
        return false;
    }
    template <typename Match> std::vector<Entry> copy_if(Match match) const
    {
        std::vector<Entry> out;
        for (const item &i : items) {
            if (match(i.key))
                out.push_back(i.entry);
        }
        return out;
    }
    const Entry *find(const Key &key) const
    {
        for (const item &i : items) {
            if (i.key == key)
                return &i.entry;
        }
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Request fields
// ---------------------------------------------------------------------------

// Fixed fields: a reading's value, a user code, an IPv6 address, a peer's
// name.
template <size_t N> using fixed = std::array<uint8_t, N>;
using fixed4 = fixed<4>;
using fixed10 = fixed<10>;
using fixed16 = fixed<16>;
using fixed63 = fixed<63>;
using byte_list = std::vector<uint8_t>;

// The range a request's int field must fall in before it is stored; -1
// stands for "absent" where the range allows it. Values sent to a device are
// never narrowed into its field silently. The common ranges are named
// (check::u8, ...); a field narrower than a byte gives its own bounds.
struct check {
    int32_t min;
    int32_t max;
    bool absent = false;  // -1 is taken as well
    bool nonzero = false; // any value but 0

    static const check none, u8, u8_absent, u16, u16_absent, nonzero_any, flag;
};
inline constexpr check check::none{INT32_MIN, INT32_MAX};
inline constexpr check check::u8{0, 255};
inline constexpr check check::u8_absent{0, 255, true};
inline constexpr check check::u16{0, 65535};
inline constexpr check check::u16_absent{0, 65535, true};
inline constexpr check check::nonzero_any{INT32_MIN, INT32_MAX, false, true};
inline constexpr check check::flag{0, 1};

// One int field of a request's `parameter` record, stored into `member` of
// the family's argument record; `error` is the line for a value out of
// range, with one %d.
template <typename Args> struct arg_field {
    const char *name;
    int32_t Args::*member;
    check range;
    const char *error;
};

// Checks one value; logs `error` and returns 22 when it is out of range.
int arg_check(int32_t value, const check &range, const char *error);
// The int field `name` of `parameter`: 0, or 22 (the field helper logs).
int arg_int(avro_value_t *parameter, const char *name, int32_t *value);

template <typename Args> void args_free(void *arguments) { delete static_cast<Args *>(arguments); }

// A zero-filled argument record; null with the failure logged.
template <typename Args> Args *args_new()
{
    auto *args = new (std::nothrow) Args{};
    if (!args)
        ZWS_LOG_ERROR("Failed to allocate memory");
    return args;
}

// The fixed field `name` of a request into `out`, when it has exactly
// `size` bytes: 0, else 22 (`size_error`, when given, logged for a field of
// another size).
int arg_fixed(avro_value_t *parameter, const char *name, uint8_t *out, size_t size, const char *size_error = nullptr);
template <size_t N>
int arg_fixed(avro_value_t *parameter, const char *name, fixed<N> *out, const char *size_error = nullptr)
{
    return arg_fixed(parameter, name, out->data(), N, size_error);
}

template <typename Args> int args_read(avro_value_t *parameter, std::span<const arg_field<Args>> fields, Args **out)
{
    auto *args = new (std::nothrow) Args{};
    if (!args) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    for (const arg_field<Args> &field : fields) {
        int32_t value = 0;
        if (arg_int(parameter, field.name, &value) != 0 || arg_check(value, field.range, field.error) != 0) {
            delete args;
            return 22;
        }
        args->*field.member = value;
    }
    *out = args;
    return 0;
}

// The argument handler of a message whose fields are the table `Fields`.
template <typename Args, const auto &Fields> int args_handler(avro_value_t *parameter, void **arguments)
{
    Args *args = nullptr;
    if (args_read<Args>(parameter, std::span<const arg_field<Args>>(Fields), &args) != 0)
        return 22;
    *arguments = args;
    return 0;
}

// The argument record of a request (a message with fields has one).
template <typename Args> const Args &args_of(void *arguments)
{
    return *static_cast<const Args *>(request_of(arguments).args);
}
// The argument record of a request that may have none (null then).
template <typename Args> Args *args_at(void *arguments)
{
    return arguments ? static_cast<Args *>(request_of(arguments).args) : nullptr;
}

// How a message makes and frees its request: `read` makes the request and
// reads its argument record into it, `free` lets go of both.
struct argument_slots {
    zwp_avi_argument_handler_t read;
    zwp_avi_free_t free;
};

// A request without an argument record.
int request_open(avro_value_t *parameter, void **arguments);
void request_free(void *arguments);

// A request whose argument record the family's `Read` makes and `Free`
// frees. A record that fails to read is freed here, before the request is.
template <zwp_avi_argument_handler_t Read, zwp_avi_free_t Free>
int request_read(avro_value_t *parameter, void **arguments)
{
    void *opened = nullptr;
    if (request_open(parameter, &opened) != 0)
        return 22;
    request &call = request_of(opened);
    if (Read(parameter, &call.args) != 0) {
        if (call.args)
            Free(call.args);
        call.args = nullptr;
        request_free(opened);
        return 22;
    }
    call.args_free = Free;
    *arguments = opened;
    return 0;
}

inline constexpr argument_slots no_arguments{request_open, request_free};
template <zwp_avi_argument_handler_t Read, zwp_avi_free_t Free>
inline constexpr argument_slots reader{request_read<Read, Free>, request_free};
// The request of a message whose fields are the table `Fields`.
template <typename Args, const auto &Fields>
inline constexpr argument_slots fields_reader = reader<args_handler<Args, Fields>, args_free<Args>>;
// The request of a message whose fields are the rows `Rows` of `Args`.
template <typename Args, const auto &Rows>
inline constexpr argument_slots rows_reader = reader<zwp_avi_rows_reader<Args, Rows>, args_free<Args>>;

// ---------------------------------------------------------------------------
// Reply fields
// ---------------------------------------------------------------------------

// A reading's value as the reply holds it: the first `size` bytes (most
// significant first) behind a zero fill. A size beyond the field is cut to
// it, so that size and bytes agree; the size kept.
inline uint8_t value_copy(const uint8_t (&data)[4], uint8_t size, fixed4 *out)
{
    const uint8_t n = std::min<uint8_t>(size, 4);
    *out = {};
    std::memcpy(out->data(), data, n);
    return n;
}

// A reply field and the member it is written from; the member's type says
// the Avro type: 64 bits a long, narrower numbers an int, fixed<N> a fixed
// of N bytes, byte_list an array of int.
template <typename Rec>
using member_t = std::variant<uint64_t Rec::*, uint32_t Rec::*, int32_t Rec::*, uint16_t Rec::*, uint8_t Rec::*,
                              fixed4 Rec::*, fixed10 Rec::*, fixed16 Rec::*, fixed63 Rec::*, byte_list Rec::*>;

template <typename T> inline constexpr bool is_fixed = false;
template <size_t N> inline constexpr bool is_fixed<fixed<N>> = true;

// `element_error` is the line for an element of a list that cannot be set,
// with the element's value (%d) and the Avro error (%s).
inline constexpr char k_element_error[] = "Failed to set list value '%d': %s";
// The line for an entry that cannot be appended to a list of records.
inline constexpr char k_append_error[] = "Failed to append an element to the list: %s";
template <typename Rec> struct out_field {
    const char *name;
    member_t<Rec> member;
    const char *element_error = k_element_error;
};

int out_long(avro_value_t *record, const char *name, int64_t value);
int out_int(avro_value_t *record, const char *name, int32_t value);
int out_fixed(avro_value_t *record, const char *name, const uint8_t *value, size_t size);
int out_int_list(avro_value_t *record, const char *name, const byte_list &values, const char *element_error);
// The array field `name` of `record`, emptied, for entries to be appended;
// `error` (with the field's name and the Avro error) logged on failure.
int out_array(avro_value_t *record, const char *name, const char *error, avro_value_t *array);
int out_append(avro_value_t *array, avro_value_t *element);

template <typename Rec> int out_write(avro_value_t *record, const Rec &rec, std::span<const out_field<Rec>> fields)
{
    for (const out_field<Rec> &field : fields) {
        const int written = std::visit(
            [&](auto member) -> int {
                using T = std::remove_cvref_t<decltype(rec.*member)>;
                if constexpr (std::is_same_v<T, uint64_t>)
                    return out_long(record, field.name, static_cast<int64_t>(rec.*member));
                else if constexpr (is_fixed<T>)
                    return out_fixed(record, field.name, (rec.*member).data(), (rec.*member).size());
                else if constexpr (std::is_same_v<T, byte_list>)
                    return out_int_list(record, field.name, rec.*member, field.element_error);
                else
                    return out_int(record, field.name, static_cast<int32_t>(rec.*member));
            },
            field.member);
        if (written != 0)
            return 22;
    }
    return 0;
}

// The result handler of a reply whose fields are the table `Fields` of the
// result record `Rec`.
// `Fields` may as well be rows of the row engine.
template <typename Rec, const auto &Fields> int result_handler(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    const Rec &rec = *static_cast<const Rec *>(results);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(Fields[0])>, zw_avro_row<Rec>>)
        return zw_avro_write<Rec>(parameter, rec, Fields);
    else
        return out_write<Rec>(parameter, rec, std::span<const out_field<Rec>>(Fields));
}

// A record inside a record, written from a member: `write` writes it,
// `get_error` is the line for a missing field and `set_error` the line for
// a record that cannot be written, each with the Avro error.
template <typename Rec> struct out_record {
    const char *name;
    int (*write)(avro_value_t *record, const Rec &rec);
    const char *get_error;
    const char *set_error;
};

// Writes the member `Member` of a record through the rows `Rows`.
template <typename Rec, auto Member, const auto &Rows> int member_write(avro_value_t *record, const Rec &rec)
{
    using Sub = std::remove_cvref_t<decltype(rec.*Member)>;
    return out_write<Sub>(record, rec.*Member, std::span<const out_field<Sub>>(Rows));
}

// The record field `name` of `parent`; `error` logged with the Avro error
// when there is none.
int out_nested(avro_value_t *parent, const char *name, const char *error, avro_value_t *record);

// A list of records: `name` the array field, `fields` the fields of each
// entry and `records` the records inside it, `error` the line for a
// missing array.
template <typename Entry> struct out_list {
    const char *name;
    std::span<const out_field<Entry>> fields;
    const char *error;
    std::span<const out_record<Entry>> records = {};
};

template <typename Entry>
int out_list_write(avro_value_t *parameter, const out_list<Entry> &list, const std::vector<Entry> &entries)
{
    avro_value_t array;
    if (out_array(parameter, list.name, list.error, &array) != 0)
        return 22;
    for (const Entry &entry : entries) {
        avro_value_t element;
        if (out_append(&array, &element) != 0 || out_write<Entry>(&element, entry, list.fields) != 0)
            return 22;
        for (const out_record<Entry> &sub : list.records) {
            avro_value_t record;
            if (out_nested(&element, sub.name, sub.get_error, &record) != 0)
                return 22;
            if (zw_avro_rows_check(sub.write(&record, entry), sub.set_error) != 0)
                return 22;
        }
    }
    return 0;
}

// A reply that is one list of records.
template <typename Entry, const out_list<Entry> &List> int list_handler(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    return out_list_write(parameter, List, *static_cast<const std::vector<Entry> *>(results));
}

// A reply of the fields `Fields` of `Rec` followed by the list `List` of
// its member `Items`.
template <typename Rec, const auto &Fields, auto Items, const auto &List>
int record_list_handler(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    const Rec &rec = *static_cast<const Rec *>(results);
    if (out_write<Rec>(parameter, rec, std::span<const out_field<Rec>>(Fields)) != 0)
        return 22;
    return out_list_write(parameter, List, rec.*Items);
}

template <typename Rec> void result_free(void *results) { delete static_cast<Rec *>(results); }

// The rows `a` followed by the rows `b`: a record that extends another
// writes the other's rows first.
template <typename Rec, size_t N, size_t M, size_t... I, size_t... J>
constexpr std::array<out_field<Rec>, N + M> rows_join(const std::array<out_field<Rec>, N> &a,
                                                      const std::array<out_field<Rec>, M> &b,
                                                      std::index_sequence<I...>, std::index_sequence<J...>)
{
    return {a[I]..., b[J]...};
}
template <typename Rec, size_t N, size_t M>
constexpr std::array<out_field<Rec>, N + M> rows_join(const std::array<out_field<Rec>, N> &a,
                                                      const std::array<out_field<Rec>, M> &b)
{
    return rows_join(a, b, std::make_index_sequence<N>{}, std::make_index_sequence<M>{});
}

// ---------------------------------------------------------------------------
// Scaled readings and supported lists
// ---------------------------------------------------------------------------

// A reading as meters, multilevel sensors and setpoints report it: a value
// of `size` bytes, most significant first, in steps of 10^-precision of
// the unit that `scale` names. A family's record may extend it.
struct scaled_reading {
    uint64_t utime;
    uint8_t type;
    uint8_t precision;
    uint8_t scale;
    uint8_t size;
    fixed4 value;

    // From the library's record `r` (its type, precision, size and data)
    // at time `ts`; the scale is where the family's record keeps it.
    template <typename Lib> void fill(time_t ts, const Lib &r, uint8_t unit)
    {
        utime = static_cast<uint64_t>(ts);
        type = r.type;
        precision = r.precision;
        scale = unit;
        size = value_copy(r.data, r.size, &value);
    }
};

// The reply rows of a reading; `type` and `value` are the names the family
// gives its type and value fields.
template <typename Rec> constexpr std::array<out_field<Rec>, 6> reading_rows(const char *type, const char *value)
{
    return {{{"utime", &Rec::utime},
             {type, &Rec::type},
             {"precision", &Rec::precision},
             {"scale", &Rec::scale},
             {"size", &Rec::size},
             {value, &Rec::value}}};
}

// A list of what a device supports (types, modes...) and when it said so.
struct supported_list {
    uint64_t utime;
    byte_list items;
};

// The reply rows of a supported list: `name` the list field, `element_error`
// the line for an element that cannot be set.
constexpr std::array<out_field<supported_list>, 2>
supported_rows(const char *name, const char *element_error = k_element_error)
{
    return {{{"utime", &supported_list::utime}, {name, &supported_list::items, element_error}}};
}

// The `cnt` items of a report (none when it has no data) into `out`; false
// with the failure logged when out of memory. Copied before the state's
// lock is taken, so that a failed allocation drops the report without
// touching the state.
bool list_copy(const uint8_t *items, uint8_t cnt, int valid, byte_list *out);
// The time of a supported list reported now.
uint64_t report_time();

// A supported-list report into the single kind `Kind` of `State`. A report
// without data ends the get waiting for it and keeps the list stored.
template <typename State, auto Kind>
void supported_store(zwif_desc_t *intf, uint8_t cnt, const uint8_t *items, int valid)
{
    byte_list list;
    if (!list_copy(items, cnt, valid, &list))
        return;
    report_store<State>(intf, [&](State &state) {
        auto &kind = state.*Kind;
        kind.kind.touch();
        if (valid)
            kind.record = {report_time(), std::move(list)};
    });
}

// Readings are keyed by their type and scale (or by type alone).
using reading_key = std::pair<uint8_t, uint8_t>;

// A report of the keyed kind `Kind` of `State`: without data (the library's
// empty cache) it ends the gets that wait for any key and stores nothing;
// with data, `fill` fills the entry of `key`.
template <typename State, auto Kind, typename Key, typename Fill>
void keyed_store(zwif_desc_t *intf, bool data, const Key &key, Fill fill)
{
    report_store<State>(intf, [&](State &state) {
        auto &kind = state.*Kind;
        if (!data) {
            kind.empty_report();
            return;
        }
        if (auto *entry = kind.reported(key))
            fill(*entry);
    });
}


// Hands a copy of `rec` out as a request's result.
template <typename Rec> int result_make(Rec rec, void **out)
{
    auto *copy = new (std::nothrow) Rec(std::move(rec));
    if (!copy) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *out = copy;
    return 0;
}

// A reading report of the library's record `r` (`unit` its scale member)
// into the keyed kind `Kind` of `State`: no record or time 0 is the
// library's empty cache, which names the key it was asked for but holds no
// reading of it. `more` fills what a family's reading adds.
template <typename State, auto Kind, typename Lib, typename More>
void reading_store(zwif_desc_t *intf, const Lib *r, time_t ts, uint8_t Lib::*unit, More more)
{
    using Kind_t = std::remove_cvref_t<decltype(std::declval<State>().*Kind)>;
    using Key = typename Kind_t::key_type;
    const bool reported = ts != 0 && r;
    Key key{};
    if (reported) {
        if constexpr (std::is_same_v<Key, reading_key>)
            key = {r->type, r->*unit};
        else
            key = r->type;
    }
    keyed_store<State, Kind>(intf, reported, key, [&](typename Kind_t::entry_type &entry) {
        entry.fill(ts, *r, r->*unit);
        more(entry);
    });
}
template <typename State, auto Kind, typename Lib>
void reading_store(zwif_desc_t *intf, const Lib *r, time_t ts, uint8_t Lib::*unit)
{
    reading_store<State, Kind>(intf, r, ts, unit, [](auto &) {});
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

// Flags of a get: post the cached report (bit 0), then ask the device (bit 1).
inline constexpr uint32_t get_cached_and_live = 3;
inline constexpr uint32_t get_cached_only = 1;

// A call slot in a family's terms: the library's status, after the state's
// report numbers were taken for a get.
using call_fn = int (*)(const zwif_desc_t *intf, void *arguments);

// The call slot of a get: finds the state (so a get on an interface
// without its module fails before anything is sent), takes this call's
// report number, calls.
template <typename State, call_fn Call> int get_call(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    if (!state_of<State>(intf, State::state_error))
        return 22;
    request_of(arguments).begin();
    *status = static_cast<uint32_t>(Call(intf, arguments));
    return 0;
}

// The call slot of a set: the library's status, nothing waited for.
template <call_fn Call> int set_call(const zwif_desc_t *intf, void *arguments, uint32_t *status)
{
    *status = static_cast<uint32_t>(Call(intf, arguments));
    return 0;
}

// The report check of a get that waits for one kind: done once that kind
// was reported after the call.
template <typename State, auto Kind> int kind_wait(const zwif_desc_t *intf, void *arguments)
{
    locked<State> state(intf, State::state_error);
    if (!state)
        return 22;
    return ((*state).*Kind).kind.since(request_of(arguments)) ? 0 : 22;
}

// The report check of a get that waits on the keyed kind `Kind` of its
// state. A request that asks for no key (`Any(args)`) ends on any report of
// the kind; otherwise a report with data of a key that `Match(args, key)`
// accepts ends it, and so does a report without data, as the library sends
// one when its cache holds nothing of the key asked for: the device's answer
// comes later and the next get returns it. A report with data of another
// key leaves the get waiting.
template <typename Args> bool no_key(const Args &) { return false; }

template <typename State, auto Kind, typename Args, auto Any, auto Match>
int keyed_wait(const zwif_desc_t *intf, void *arguments)
{
    const Args &args = args_of<Args>(arguments);
    locked<State> state(intf, State::state_error);
    if (!state)
        return 22;
    const auto &kind = (*state).*Kind;
    using key_type = typename std::remove_cvref_t<decltype(kind)>::key_type;
    const request &call = request_of(arguments);
    const bool done = Any(args) ? kind.kind.since(call)
                                : kind.empty_since(call) ||
                                      kind.since(call, [&](const key_type &key) { return Match(args, key); });
    return done ? 0 : 22;
}

// The entries of the keyed kind `Kind` whose keys `Match(args, key)` accepts,
// as the reply of a list get.
template <typename State, auto Kind, typename Args, auto Match> auto keyed_take(const State &state, void *arguments)
{
    const Args &args = args_of<Args>(arguments);
    const auto &kind = state.*Kind;
    using key_type = typename std::remove_cvref_t<decltype(kind)>::key_type;
    return kind.copy_if([&](const key_type &key) { return Match(args, key); });
}

// A list get's entries as one record, for a reply written by rows.
template <typename Entry> struct entry_list {
    std::vector<Entry> items;
};

template <typename State, auto Kind, typename Args, auto Match, typename Reply>
Reply keyed_reply_take(const State &state, void *arguments)
{
    if constexpr (requires { typename Reply::value_type; })
        return keyed_take<State, Kind, Args, Match>(state, arguments);
    else
        return Reply{keyed_take<State, Kind, Args, Match>(state, arguments)};
}

// A result taken from the state under its lock.
template <typename State, typename Rec, Rec (*Take)(const State &, void *arguments)>
int result_get(const zwif_desc_t *intf, void *arguments, void **out)
{
    Rec rec;
    {
        locked<State> state(intf, State::state_error);
        if (!state)
            return 22;
        try {
            rec = Take(*state, arguments);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
    }
    return result_make(std::move(rec), out);
}

// The record of a single kind, as the reply of its get.
template <typename State, auto Kind> auto single_take(const State &state, void *) { return (state.*Kind).record; }

// Registers a report callback once per interface when the tree is built;
// the library's status goes to `status`.
using report_set_fn = int (*)(const zwif_desc_t *intf);
template <report_set_fn... Sets> int setup(const zwif_desc_t *intf, uint32_t *status)
{
    int result = 0;
    // Every registration runs; the first failure is the one reported.
    ((result = [&] {
         const int set = Sets(intf);
         return result < 0 ? result : set;
     }()),
     ...);
    *status = result < 0 ? static_cast<uint32_t>(result) : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// Every field of a descriptor, named, so that a family's table reads as
// rows. The get that owns the module's state carries `owner` true.
struct message_row {
    const char *name;
    uint64_t command_class;
    int (*setup)(const zwif_desc_t *intf, uint32_t *status) = nullptr;
    argument_slots arguments = no_arguments;
    int (*report_wait)(const zwif_desc_t *intf, void *arguments) = nullptr;
    int (*hcapi_call)(const zwif_desc_t *intf, void *arguments, uint32_t *status) = nullptr;
    int (*result_get)(const zwif_desc_t *intf, void *arguments, void **results) = nullptr;
    zwp_avi_result_handler_t result_handler = nullptr;
    zwp_avi_free_t result_free = nullptr;
};

// The descriptor of a row; `State` makes and frees the state when the row
// is the module's owner (has a setup, or is the first row of the module).
template <typename State> constexpr zwp_avi_message_interfaces descriptor(const message_row &row, bool owner)
{
    return {row.name,
            row.command_class,
            row.setup,
            owner ? state_create<State> : nullptr,
            owner ? state_destroy : nullptr,
            row.arguments.read,
            row.arguments.free,
            row.report_wait,
            row.hcapi_call,
            row.result_get,
            row.result_handler,
            row.result_free};
}

// The row of a get that waits for the single kind `Kind` of its state and
// answers its record through the reply fields `Fields`.
template <typename State, auto Kind, call_fn Call, const auto &Fields>
constexpr message_row single_get(const char *name, uint64_t command_class)
{
    using Rec = std::remove_cvref_t<decltype((std::declval<State>().*Kind).record)>;
    return {.name = name,
            .command_class = command_class,
            .report_wait = kind_wait<State, Kind>,
            .hcapi_call = get_call<State, Call>,
            .result_get = result_get<State, Rec, single_take<State, Kind>>,
            .result_handler = result_handler<Rec, Fields>,
            .result_free = result_free<Rec>};
}

// The row of a get whose request (the fields `Fields` of `Args`) names keys
// of the keyed kind `Kind`: it waits as keyed_wait does and answers the
// entries that `Match` accepts as the list `List` (an out_list, or rows of
// the entry_list). `Call` is its call slot.
template <typename State, auto Kind, typename Args, const auto &Fields, auto Any, auto Match, auto Call,
          const auto &List>
constexpr message_row keyed_list_get(const char *name, uint64_t command_class,
                                     int (*setup)(const zwif_desc_t *intf, uint32_t *status) = nullptr)
{
    using Entry = typename std::remove_cvref_t<decltype(std::declval<State>().*Kind)>::entry_type;
    constexpr bool rows = !std::is_same_v<std::remove_cvref_t<decltype(List)>, out_list<Entry>>;
    using Reply = std::conditional_t<rows, entry_list<Entry>, std::vector<Entry>>;
    zwp_avi_result_handler_t handler = nullptr;
    if constexpr (rows)
        handler = result_handler<Reply, List>;
    else
        handler = list_handler<Entry, List>;
    return {.name = name,
            .command_class = command_class,
            .setup = setup,
            .arguments = fields_reader<Args, Fields>,
            .report_wait = keyed_wait<State, Kind, Args, Any, Match>,
            .hcapi_call = Call,
            .result_get = result_get<State, Reply, keyed_reply_take<State, Kind, Args, Match, Reply>>,
            .result_handler = handler,
            .result_free = result_free<Reply>};
}

// The request of a message whose fields are `Fields` of `Args`: a table of
// int fields, or rows of the row engine.
template <typename Args, const auto &Fields> constexpr argument_slots args_slots()
{
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(Fields[0])>, zw_avro_row<Args>>)
        return rows_reader<Args, Fields>;
    else
        return fields_reader<Args, Fields>;
}

// The row of a set whose request fields are `Fields` of `Args`: a table of
// int fields, or rows of the row engine.
template <typename Args, const auto &Fields, call_fn Call>
constexpr message_row args_set(const char *name, uint64_t command_class)
{
    return {.name = name,
            .command_class = command_class,
            .arguments = args_slots<Args, Fields>(),
            .hcapi_call = set_call<Call>};
}

// A request that names one key: the member `Key` of its argument record.
template <typename Args, auto Key, typename K> bool key_named(const Args &args, const K &key)
{
    return key == args.*Key;
}

// The entry of the key a request names, or an empty entry when none is known.
template <typename State, auto Kind, typename Args, auto Key> auto keyed_entry_take(const State &state, void *arguments)
{
    using Kind_t = std::remove_cvref_t<decltype(state.*Kind)>;
    const auto *entry =
        (state.*Kind).find(static_cast<typename Kind_t::key_type>(args_of<Args>(arguments).*Key));
    return entry ? *entry : typename Kind_t::entry_type{};
}

// The row of a get whose request (the fields `Fields` of `Args`) names one
// key of the keyed kind `Kind` in its member `Key`: it waits for a report of
// that key, or one without data, and answers the key's entry through the
// reply fields `Reply`. `Call` is its call slot.
template <typename State, auto Kind, typename Args, const auto &Fields, auto Key, auto Call, const auto &Reply>
constexpr message_row keyed_entry_get(const char *name, uint64_t command_class)
{
    using Kind_t = std::remove_cvref_t<decltype(std::declval<State>().*Kind)>;
    using Entry = typename Kind_t::entry_type;
    return {.name = name,
            .command_class = command_class,
            .arguments = args_slots<Args, Fields>(),
            .report_wait = keyed_wait<State, Kind, Args, no_key<Args>, key_named<Args, Key, typename Kind_t::key_type>>,
            .hcapi_call = Call,
            .result_get = result_get<State, Entry, keyed_entry_take<State, Kind, Args, Key>>,
            .result_handler = result_handler<Entry, Reply>,
            .result_free = result_free<Entry>};
}

// Appends a module's descriptors in table order. 0, or 22 at the first
// failure.
int messages_register(zwu_array_list_t list, std::span<const zwp_avi_message_interfaces> messages);

} // namespace zwp_if
