/*
 * Backs the shared interface shape with its out-of-line parts: report numbering, the board that
 * maps a library interface to its state under a mutex of its own, the request record every slot
 * receives, argument checks, Avro write helpers and registration. A state leaves the board through
 * state_destroy. A report callback that already found the state through board_find keeps it alive
 * with its own reference.
 */
#include "daemon/messages/zwp_avi_if_shape.h"

#include "avi/zw_avro.h"
#include "avi/zw_avro_rows.h"
#include "daemon/zwp_net.h"
#include "hcapi/include/zwnet.h"
#include "util/zwu_number.h"
#include "util/zwu_time.h"

#include <atomic>
#include <map>
#include <tuple>

namespace zwp_if {

namespace {

// A report number below every one handed out so far stays below the
// numbers of later reports, so a get that survives a rebuilt tree keeps
// waiting for a report that really came after its call.
std::atomic<uint64_t> g_stamp{0};

using board_key = std::tuple<zwnet_p, uint8_t, uint8_t, uint16_t>;

// Two descriptors with the same network, node, endpoint and class share one state.
board_key key_of(const zwif_desc_t *intf) { return {intf->net, intf->nodeid, intf->epid, intf->cls}; }

// keys is the reverse of states, so board_remove, given only a state pointer, can find its key.
struct board {
    std::mutex lock;
    std::map<board_key, std::shared_ptr<state_base>> states;
    std::map<const state_base *, board_key> keys;
};

board &the_board()
{
    // Built on first use; a function-local static is initialised only once, even when threads race
    // to reach it.
    static board b;
    return b;
}

} // namespace

// Pre-increment makes the first number 1, so 0 keeps meaning never reported.
uint64_t stamp_next() { return ++g_stamp; }
// Takes the last number handed out without making a new one: with g_stamp at 7 the request holds
// 7, and only a report numbered 8 or later passes after().
void request::begin() { stamp = g_stamp.load(); }

int request_open(avro_value_t *, void **arguments)
{
    auto *call = new (std::nothrow) request{};
    if (!call) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *arguments = call;
    return 0;
}

void request_free(void *arguments)
{
    auto *call = static_cast<request *>(arguments);
    if (!call)
        return;
    // Only a request made by request_read has args_free; one from request_open carries nothing to
    // free.
    if (call->args && call->args_free)
        call->args_free(call->args);
    delete call;
}

void board_add(const zwif_desc_t *intf, const std::shared_ptr<state_base> &state)
{
    if (!intf || !state)
        return;
    board &b = the_board();
    const board_key key = key_of(intf);
    std::lock_guard<std::mutex> guard(b.lock);
    try {
        // A rebuilt tree lists its new state before the old tree goes.
        if (auto old = b.states.find(key); old != b.states.end())
            b.keys.erase(old->second.get());
        b.states[key] = state;
        b.keys[state.get()] = key;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
}

void board_remove(const state_base *state)
{
    board &b = the_board();
    std::lock_guard<std::mutex> guard(b.lock);
    const auto key = b.keys.find(state);
    if (key == b.keys.end())
        return;
    const auto entry = b.states.find(key->second);
    // Removes the key's entry only while it still holds this state.
    if (entry != b.states.end() && entry->second.get() == state)
        b.states.erase(entry);
    b.keys.erase(key);
}

std::shared_ptr<state_base> board_find(const zwif_desc_t *intf)
{
    if (!intf)
        return nullptr;
    board &b = the_board();
    std::lock_guard<std::mutex> guard(b.lock);
    const auto entry = b.states.find(key_of(intf));
    // The returned copy holds a reference past the lock, so a state dropped meanwhile lives until
    // the caller lets go.
    return entry != b.states.end() ? entry->second : nullptr;
}

void report_post(const zwif_desc_t *intf)
{
    // The network's user pointer is read as its zwp_net_t; without a network nothing is posted.
    if (intf && intf->net)
        zwp_net_report_post(static_cast<zwp_net_t *>(zwnet_get_user(intf->net)));
}

void state_destroy(void *opaque)
{
    auto *ref = static_cast<state_ref *>(opaque);
    if (!ref)
        return;
    // Leaves the board before the tree's reference goes, so no later board_find returns this
    // state.
    board_remove(ref->state.get());
    delete ref;
}

int arg_check(int32_t value, const check &range, const char *error)
{
    // For example, with check{0, 7, true}, -1 and 0 to 7 pass and 8 gives 22; under
    // check::nonzero_any only 0 fails.
    const bool ok = (range.absent && value == -1) ||
                    (value >= range.min && value <= range.max && !(range.nonzero && value == 0));
    if (ok)
        return 0;
    ZWS_LOG_ERROR(error, value);
    return 22;
}

int arg_int(avro_value_t *parameter, const char *name, int32_t *value)
{
    avro_value_t field;
    if (zw_avro_rows_field(parameter, name, nullptr, &field) != 0)
        return 22;
    return zw_avro_rows_read_int(&field, name, zw_avro_row_spec{}, value);
}

int out_long(avro_value_t *record, const char *name, int64_t value)
{
    return zw_avro_field_set_long(record, name, value) == 0 ? 0 : 22;
}

int out_int(avro_value_t *record, const char *name, int32_t value)
{
    return zw_avro_field_set_int(record, name, value) == 0 ? 0 : 22;
}

int out_fixed(avro_value_t *record, const char *name, const uint8_t *value, size_t size)
{
    return zw_avro_field_set_fixed(record, name, value, size) == 0 ? 0 : 22;
}

int out_nested(avro_value_t *parent, const char *name, const char *error, avro_value_t *record)
{
    return zw_avro_rows_field(parent, name, error, record);
}

int arg_fixed(avro_value_t *parameter, const char *name, uint8_t *out, size_t size, const char *size_error)
{
    avro_value_t field;
    const void *data = nullptr;
    size_t got = 0;
    if (zw_avro_rows_field(parameter, name, nullptr, &field) != 0 ||
        zw_avro_rows_read_fixed(&field, name, &data, &got) != 0)
        return 22;
    // For example, 15 bytes read for a fixed16 give 22 and leave out untouched.
    if (got != size) {
        if (size_error)
            ZWS_LOG_ERROR("%s", size_error);
        return 22;
    }
    if (size)
        std::memcpy(out, data, size);
    return 0;
}

int out_array(avro_value_t *record, const char *name, const char *error, avro_value_t *array)
{
    return zw_avro_rows_named_array(record, name, error, array);
}

int out_append(avro_value_t *array, avro_value_t *element)
{
    return zw_avro_rows_append(array, k_append_error, element);
}

int out_int_list(avro_value_t *record, const char *name, const byte_list &values, const char *element_error)
{
    avro_value_t array;
    if (zw_avro_rows_array(record, name, nullptr, &array) != 0)
        return 22;
    for (const uint8_t value : values) {
        if (zw_avro_rows_int_element(&array, value, element_error) != 0)
            return 22;
    }
    return 0;
}

bool list_copy(const uint8_t *items, uint8_t cnt, int valid, byte_list *out)
{
    // Without data the list stays as the caller gave it and the result is still true, so
    // supported_store still records the report.
    if (!valid || !items)
        return true;
    try {
        out->assign(items, items + cnt);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return false;
    }
    return true;
}

uint64_t report_time() { return zwu_time_now(); }

int messages_register(zwu_array_list_t list, std::span<const zwp_avi_message_interfaces> messages)
{
    for (const zwp_avi_message_interfaces &message : messages) {
        // Stops at the first failure; the messages appended before it stay in the list.
        if (zwp_avi_interface_message_register(list, &message) != 0)
            return 22;
    }
    return 0;
}

} // namespace zwp_if
