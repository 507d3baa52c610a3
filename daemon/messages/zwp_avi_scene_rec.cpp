/*
 * Converts scene entries between the daemon's Avro records and the scene library's records, where
 * each action or event carries a fixed-length parameter block laid out per command class and cmd
 * by k_rows. On a request, zwp_avi_scene_lists_read walks each list slot: entry_read takes the
 * type, cmd and ifd, and zwp_avi_scene_param_list_parse turns the key/value pairs into the block.
 * zwp_avi_scene_lists_check then vets alarm events, and zwp_avi_scene_lib_lists points library
 * records at those blocks. On a reply, zwp_avi_scene_lists_copy fills copy entries through the row
 * callbacks, and zwp_avi_scene_lists_write writes them back using zwp_avi_scene_param_list_set.
 * Interface descriptors change form between the two sides through the encode and decode pair.
 */
#include "daemon/messages/zwp_avi_scene_rec.h"

#include "avi/zw_avro.h"
#include "avi/zw_avro_rows.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_node.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net.h"
#include "scene/zwscn.h"
#include "util/zwu_number.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// The parameter blocks
// ---------------------------------------------------------------------------

enum class key_kind : uint8_t {
    // Parsed values must lie in 0..255 or the key is refused rather than cut; an optional byte key
    // that is not given takes its spec's absent value, else 0.
    byte,   // one unsigned byte
    // sized_put picks the smallest width that holds the value: 100 takes size 1, 300 takes size 2,
    // 70000 takes size 4; sized_get refuses any other size byte.
    sized,  // a size byte, then 1, 2 or 4 bytes of a signed value, most significant first
    // At most k_za_max events are taken; the count is stored as a raw int32 at k_za_count_pos, and
    // k_za_none marks a block given no events.
    events, // the alarm's event list: bytes from the position on, count at k_za_count_pos
};

// Describes one key of a parameter block: where its value lands and how a request must supply it;
// keys are matched by exact string comparison in key_find.
struct key_spec {
    const char *key;
    // Offset into the block; for a sized key the size byte sits here and the value fills the next
    // 1, 2 or 4 bytes.
    uint8_t pos;
    key_kind kind;
    // A required key missing from a request makes the parse fail and logs the row's missing line.
    bool required;
    int16_t mirror;                // a second position that takes the same byte, or -1
    std::optional<uint8_t> absent; // an optional key's value when not given
};

// One layout per class and cmd pair; row_find returns the first row whose cmd or cmd_alt matches,
// so the door lock row serves both cmd 2 and cmd 4.
struct block_row {
    uint16_t cls;
    uint8_t cmd;
    uint8_t cmd_alt;      // a second cmd of the same layout (or the same cmd)
    // The block is zero-filled to exactly this many bytes before keys are written, and a stored
    // block shorter than this is refused when it is read back.
    uint16_t length;
    const char *missing;  // the line when a required key is not given
    const key_spec *keys; // in the order replies write them
    size_t key_count;
};

// A type the request leaves out names any type.
constexpr uint8_t k_type_absent = ZWSCN_ANY_TYPE;
// Caps both the events taken from a request and the events written back, and sizes the reply text
// buffer at four characters per event.
constexpr size_t k_za_max = 32;
// Alarm rows are 320 bytes long, so the four count bytes at this offset fit inside the block.
constexpr size_t k_za_count_pos = 36;
// The count an alarm block without an event list holds.
constexpr int32_t k_za_none = 42;
// A piece longer than this is skipped and does not count as an event.
constexpr size_t k_za_piece_max = 15;

// Shared by the basic, binary switch and multilevel switch rows, each a one-byte block holding the
// value at offset 0.
constexpr key_spec k_value[] = {{"value", 0, key_kind::byte, true, -1, {}}};
constexpr key_spec k_basic_event[] = {
    {"value_low", 0, key_kind::byte, true, -1, {}},
    {"value_high", 1, key_kind::byte, true, -1, {}},
};
// An omitted type becomes k_type_absent, so the block then names any sensor type.
constexpr key_spec k_bsensor[] = {
    {"state", 0, key_kind::byte, true, -1, {}},
    {"type", 1, key_kind::byte, false, -1, k_type_absent},
};
// Type and unit are also copied to offsets 8 and 10 through mirror; value_low's size byte at 3
// with up to 4 value bytes ends at 7, and value_high's at 11 ends at 15, so the fields never
// overlap.
constexpr key_spec k_sensor[] = {
    {"type", 0, key_kind::byte, true, 8, {}},
    {"unit", 2, key_kind::byte, true, 10, {}},
    {"value_low", 3, key_kind::sized, true, -1, {}},
    {"precision_vl", 1, key_kind::byte, true, -1, {}},
    {"value_high", 11, key_kind::sized, true, -1, {}},
    {"precision_vh", 9, key_kind::byte, true, -1, {}},
};
// The sized value starts at offset 3, so even a 4-byte value ends at offset 7, inside the 8-byte
// block.
constexpr key_spec k_setpoint[] = {
    {"type", 0, key_kind::byte, true, -1, {}},
    {"value", 3, key_kind::sized, true, -1, {}},
    {"precision", 1, key_kind::byte, true, -1, {}},
    {"unit", 2, key_kind::byte, true, -1, {}},
};
constexpr key_spec k_central_scene[] = {
    {"central_scene_key_number", 0, key_kind::byte, true, -1, {}},
    {"central_scene_key_attribute", 1, key_kind::byte, true, -1, {}},
};
constexpr key_spec k_door_lock[] = {{"mode", 0, key_kind::byte, true, -1, {}}};
// za_type defaults to k_type_absent and za_event is optional; an alarm block without events gets
// the count k_za_none.
constexpr key_spec k_alarm[] = {
    {"va_type", 0, key_kind::byte, true, -1, {}},
    {"va_level", 1, key_kind::byte, true, -1, {}},
    {"za_type", 2, key_kind::byte, false, -1, k_type_absent},
    {"za_event", 3, key_kind::events, false, -1, {}},
};

// The generic line for rows whose message does not name their class.
constexpr const char *k_missing = "Mandatory device param not found";

// A class listed in k_names whose cmd has no row here parses to an empty block and replies with no
// parameters; a class missing from k_names is refused outright.
constexpr block_row k_rows[] = {
    {0x20, 4, 4, 1, "Mandatory device param not found for COMMAND_CLASS_BASIC", k_value, std::size(k_value)},
    {0x20, 5, 5, 4, "Mandatory device param not found for COMMAND_CLASS_BASIC event", k_basic_event,
     std::size(k_basic_event)},
    {0x25, 4, 4, 1, "Mandatory device param not found for COMMAND_CLASS_SWITCH_BINARY", k_value, std::size(k_value)},
    {0x26, 4, 4, 1, "Mandatory device param not found for COMMAND_CLASS_SWITCH_MULTILEVEL", k_value,
     std::size(k_value)},
    {0x30, 2, 2, 16, k_missing, k_bsensor, std::size(k_bsensor)},
    {0x31, 2, 2, 32, k_missing, k_sensor, std::size(k_sensor)},
    {0x43, 4, 4, 8, k_missing, k_setpoint, std::size(k_setpoint)},
    {0x5B, 3, 3, 2, k_missing, k_central_scene, std::size(k_central_scene)},
    {0x62, 2, 4, 16, "Mandatory device param not found for COMMAND_CLASS_DOOR_LOCK", k_door_lock,
     std::size(k_door_lock)},
    {0x71, 2, 2, 320, k_missing, k_alarm, std::size(k_alarm)},
};

// Maps each command class that scenes serve to the interface name written as an entry's uri; it
// also decides which classes row_get accepts.
constexpr struct {
    uint16_t cls;
    const char *name;
} k_names[] = {
    {0x20, "zwif_basic"},   {0x25, "zwif_switch"}, {0x26, "zwif_level"},
    {0x30, "zwif_bsensor"}, {0x31, "zwif_sensor"}, {0x43, "zwif_thrmo_setp"},
    {0x5B, "zwif_centr_scene"}, {0x62, "zwif_dlck"}, {0x71, "zwif_alrm"},
};

// Linear search of k_names by class.
bool class_listed(uint16_t cls)
{
    for (const auto &name : k_names) {
        if (name.cls == cls)
            return true;
    }
    return false;
}

// The row of a listed class and cmd; null for a cmd without a block.
const block_row *row_find(uint16_t cls, uint8_t cmd)
{
    // Linear scan; the first row that matches wins.
    for (const block_row &row : k_rows) {
        if (row.cls == cls && (row.cmd == cmd || row.cmd_alt == cmd))
            return &row;
    }
    return nullptr;
}

// The row of `cls` and `cmd` into *row (null for a cmd without a block); 22
// for a class that scenes do not serve.
int row_get(uint16_t cls, uint8_t cmd, const block_row **row)
{
    // The class must be listed before its cmd is looked up, so an unknown class fails even if its
    // cmd would match nothing.
    if (!class_listed(cls)) {
        ZWS_LOG_ERROR("Unsupported command class:%04Xh", cls);
        return 22;
    }
    *row = row_find(cls, cmd);
    return 0;
}

// Unknown keys give null, and the parser then ignores them.
const key_spec *key_find(const block_row &row, const char *key)
{
    for (size_t i = 0; i < row.key_count; i++) {
        if (std::strcmp(row.keys[i].key, key) == 0)
            return &row.keys[i];
    }
    return nullptr;
}

// Writes the size byte, then the value most significant byte first; for example -200 lies outside
// -128..127, so it takes size 2 and the bytes FF 38.
void sized_put(zwp_scene_block_t &block, size_t pos, int32_t value)
{
    const uint8_t size = value >= -128 && value <= 127 ? 1 : value >= -32768 && value <= 32767 ? 2 : 4;
    block[pos] = size;
    const auto bits = static_cast<uint32_t>(value);
    for (uint8_t i = 0; i < size; i++)
        block[pos + 1 + i] = static_cast<uint8_t>(bits >> (8 * (size - 1 - i)));
}

// The signed value of a sized field; false for a size other than 1, 2, 4.
bool sized_get(const zwp_scene_block_t &block, size_t pos, int32_t *value)
{
    // The value bytes are gathered big-endian and then sign-extended by the cast, so the size byte
    // 1 followed by FF reads back as -1.
    const uint8_t size = block[pos];
    if (size != 1 && size != 2 && size != 4)
        return false;
    uint32_t bits = 0;
    for (uint8_t i = 0; i < size; i++)
        bits = bits << 8 | block[pos + 1 + i];
    if (size == 1)
        *value = static_cast<int8_t>(bits);
    else if (size == 2)
        *value = static_cast<int16_t>(bits);
    else
        *value = static_cast<int32_t>(bits);
    return true;
}

// The count is copied as raw bytes in host order, unlike the big-endian sized fields, so it reads
// back exactly as za_count_put wrote it.
int32_t za_count_get(const zwp_scene_block_t &block)
{
    int32_t count = 0;
    std::memcpy(&count, &block[k_za_count_pos], sizeof count);
    return count;
}

void za_count_put(zwp_scene_block_t &block, int32_t count)
{
    std::memcpy(&block[k_za_count_pos], &count, sizeof count);
}

// The alarm's event list: numbers separated by ",", each piece of at most
// 15 characters (an empty piece is 0); longer pieces are skipped.
// The events of a comma-separated list into the block: how many were taken
// (an empty piece is event 0), or nothing when one of them is not a number
// of a byte (never cut to its low bits).
std::optional<size_t> za_events_put(zwp_scene_block_t &block, size_t pos, const char *text)
{
    // For example "7,,12" stores 7, 0 and 12 and returns 3; the loop stops at k_za_max events even
    // when text remains.
    size_t taken = 0;
    const char *p = text;
    while (*p && taken < k_za_max) {
        const size_t length = std::strcspn(p, ",");
        if (length <= k_za_piece_max) {
            char piece[k_za_piece_max + 1];
            std::memcpy(piece, p, length);
            piece[length] = '\0';
            ZWS_LOG_INFORMATION("STRCSPN %s\n", piece);
            long event = 0;
            // An empty piece skips parsing and stays 0; any other piece must parse as a long
            // within 0..255, or the whole list is refused.
            if (length > 0 && (zwu_parse_long(piece, &event) != 0 || zwu_number_is_uint8(event) != 0))
                return std::nullopt;
            block[pos + taken++] = static_cast<uint8_t>(event);
        }
        // Steps past the piece and its comma, so a trailing comma ends the loop: "7," yields one
        // event, not two.
        p += length;
        if (*p)
            p++;
    }
    return taken;
}

// The parse result of one key, indexed like the row's keys.
struct parsed_key {
    bool seen = false;
    bool refused = false; // not a number of its width
    long number = 0;
    std::string text; // the event list
};

// Appends one record holding key and value to the Avro list; returns 22 if the append or either
// string set fails.
int set_key_value(avro_value_t *list, const char *key, const char *value)
{
    avro_value_t record;
    if (avro_value_append(list, &record, nullptr) != 0 || zw_avro_field_set_string(&record, "key", key) != 0 ||
        zw_avro_field_set_string(&record, "value", value) != 0)
        return 22;
    return 0;
}

} // namespace

// The Avro form packs cls<<16 | ep<<8 | node with endpoints counted from 1, and the library form
// packs node<<24 | ep<<16 | cls counted from 0; for example 0x00710203 becomes 0x03010071.
zwp_scene_ifd_lib_t zwp_avi_scene_ifd_encode(zwp_scene_ifd_avro_t ifd)
{
    const uint32_t node = ifd.value & 0xFF;
    // Endpoint 0 wraps to FFh here, and decode maps FFh back to 0.
    const uint32_t ep = ((ifd.value >> 8) - 1) & 0xFF;
    const uint32_t cls = ifd.value >> 16;
    return {node << 24 | ep << 16 | cls};
}

// The inverse of encode: 0x03010071 gives back 0x00710203.
zwp_scene_ifd_avro_t zwp_avi_scene_ifd_decode(zwp_scene_ifd_lib_t ifd)
{
    const uint32_t node = ifd.value >> 24;
    const uint32_t ep = (((ifd.value >> 16) & 0xFF) + 1) & 0xFF;
    const uint32_t cls = ifd.value & 0xFFFF;
    return {cls << 16 | ep << 8 | node};
}

// Returns null and logs an error for a class outside k_names; zwp_avi_scene_entry_fill then
// refuses the entry.
const char *zwp_avi_scene_cc_to_if_name(uint16_t cls)
{
    for (const auto &name : k_names) {
        if (name.cls == cls)
            return name.name;
    }
    ZWS_LOG_ERROR("Unsupported command class:%04Xh", cls);
    return nullptr;
}

namespace {

// What actions and events share: the block, the state, the command and the
// interface, whose form turns to the protocol's.
template <typename Record>
int copy_common(const Record &from, uint8_t type, zwp_scene_copy_entry_t *to)
{
    // A null param copies nothing whatever param_len says.
    try {
        to->param.assign(from.param, from.param + (from.param ? from.param_len : 0));
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    to->type = type;
    to->status = from.status;
    to->sutime = from.sutime;
    to->cmd = from.cmd;
    // The library's ifd is turned into the Avro form, so replies carry descriptors in the form
    // requests send.
    to->ifd = zwp_avi_scene_ifd_decode({from.ifd});
    return 0;
}

// The library's records over request entries; `type` is the record's
// actype or evtype.
template <typename Record>
std::vector<Record> lib_entries(std::vector<zwp_scene_req_entry_t> &entries, uint8_t Record::*type)
{
    // Each record points into its entry's param vector instead of copying it, so the entries must
    // stay alive and must not be resized while the records are used.
    std::vector<Record> records(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        zwp_scene_req_entry_t &entry = entries[i];
        records[i].*type = entry.type;
        records[i].param = entry.param.empty() ? nullptr : entry.param.data();
        records[i].param_len = static_cast<uint32_t>(entry.param.size());
        records[i].ifd = entry.ifd.value;
        records[i].cmd = entry.cmd;
    }
    return records;
}

} // namespace

// Events have no lock state, so only the common fields are copied.
int zwp_scene_copy_event(const zwscn_event_t &from, zwp_scene_copy_entry_t *to)
{
    return copy_common(from, from.evtype, to);
}

// Gathers all count key/value records first, runs every check, then lays out the block; a cmd
// without a row succeeds with an empty block.
int zwp_avi_scene_param_list_parse(avro_value_t *list, size_t count, uint16_t cls, uint8_t cmd,
                                   zwp_scene_block_t *block)
{
    // Cleared first, so every failure and the no-row case leave the block empty.
    block->clear();
    const block_row *row = nullptr;
    if (row_get(cls, cmd, &row) != 0)
        return 22;
    if (!row)
        return 0;
    try {
        std::vector<parsed_key> parsed(row->key_count);
        for (size_t i = 0; i < count; i++) {
            avro_value_t element;
            char *key = nullptr;
            char *value = nullptr;
            if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
                zw_avro_field_get_string(&element, "key", &key) != 0)
                return 22;
            if (zw_avro_field_get_string(&element, "value", &value) != 0) {
                zw_avro_field_free_string(key);
                return 22;
            }
            // Keys the row does not name are read and freed but otherwise ignored.
            if (const key_spec *spec = key_find(*row, key)) {
                // The spec's position in the row picks the slot, so the results line up with
                // row->keys.
                parsed_key &slot = parsed[static_cast<size_t>(spec - row->keys)];
                slot.seen = true;
                // Numbers go to devices: refused out of their width, never
                // cut. A key given again replaces what it gave before, a
                // refused value too.
                int32_t number = 0;
                slot.refused = false;
                // Event lists are kept as text and checked later by za_events_put; other kinds
                // must parse as int32, and byte kinds must also fit 0..255.
                if (spec->kind == key_kind::events)
                    slot.text = value;
                else if (zwu_parse_int32(value, &number) != 0 ||
                         (spec->kind == key_kind::byte && zwu_number_is_uint8(number) != 0))
                    slot.refused = true;
                else
                    slot.number = number;
            }
            zw_avro_field_free_string(key);
            zw_avro_field_free_string(value);
        }
        // Every key is checked before any byte is written, so a refused or missing key never
        // leaves a half-built block.
        for (size_t i = 0; i < row->key_count; i++) {
            if (parsed[i].refused)
                return 22;
            if (row->keys[i].required && !parsed[i].seen) {
                ZWS_LOG_ERROR("%s", row->missing);
                return 22;
            }
        }
        // Zero-filled to the row length, so offsets that no key writes read as 0.
        block->assign(row->length, 0);
        for (size_t i = 0; i < row->key_count; i++) {
            const key_spec &spec = row->keys[i];
            const parsed_key &got = parsed[i];
            switch (spec.kind) {
            case key_kind::byte: {
                // An unseen optional byte takes its absent value, which is k_type_absent for the
                // sensor and alarm types, else 0.
                const auto byte = got.seen ? static_cast<uint8_t>(got.number) : spec.absent.value_or(0);
                (*block)[spec.pos] = byte;
                if (spec.mirror >= 0)
                    (*block)[static_cast<size_t>(spec.mirror)] = byte;
                break;
            }
            case key_kind::sized:
                // Every sized key in k_rows is required, so got.number here is always a parsed
                // value.
                sized_put(*block, spec.pos, static_cast<int32_t>(got.number));
                break;
            case key_kind::events: {
                const std::optional<size_t> taken =
                    got.seen ? za_events_put(*block, spec.pos, got.text.c_str()) : std::optional<size_t>{0};
                if (!taken) {
                    block->clear();
                    return 22;
                }
                // Zero events, whether the list was absent, empty or made only of long pieces,
                // store k_za_none instead of 0.
                za_count_put(*block, *taken > 0 ? static_cast<int32_t>(*taken) : k_za_none);
                break;
            }
            }
        }
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        block->clear();
        return 22;
    }
    return 0;
}

// Appends one key/value record per row key, in row order, to the entry's param_list; a cmd without
// a row adds nothing.
int zwp_avi_scene_param_list_set(const zwp_scene_block_t &block, uint16_t cls, uint8_t cmd, avro_value_t *entry)
{
    const block_row *row = nullptr;
    if (row_get(cls, cmd, &row) != 0)
        return 22;
    if (!row)
        return 0;
    // The block comes from the library's file: never read past it.
    if (block.size() < row->length) {
        ZWS_LOG_ERROR("Parameter block of %zu bytes is too short for class %04Xh cmd %u", block.size(), cls, cmd);
        return 22;
    }
    avro_value_t list;
    if (zwp_avi_scene_field_get(entry, "param_list", &list) != 0)
        return 22;
    for (size_t i = 0; i < row->key_count; i++) {
        const key_spec &spec = row->keys[i];
        char text[k_za_max * 4 + 1];
        switch (spec.kind) {
        case key_kind::byte:
            // Mirror offsets are not written back on their own; each byte key reports only its own
            // position, as unsigned decimal.
            std::snprintf(text, sizeof text, "%u", block[spec.pos]);
            break;
        case key_kind::sized: {
            int32_t value = 0;
            // A size byte other than 1, 2 or 4 fails the whole entry.
            if (!sized_get(block, spec.pos, &value))
                return 22;
            std::snprintf(text, sizeof text, "%d", value);
            break;
        }
        case key_kind::events: {
            const int32_t stored = za_count_get(block);
            // No event list was given, so za_event is left out of the reply altogether.
            if (stored == k_za_none)
                continue;
            // A negative count writes no events, and a count above k_za_max stops at k_za_max;
            // each event takes at most four characters (a comma and three digits), so the text
            // fits its buffer.
            const size_t count = stored < 0 ? 0 : std::min(static_cast<size_t>(stored), k_za_max);
            size_t used = 0;
            text[0] = '\0';
            for (size_t n = 0; n < count; n++)
                used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, n ? ",%u" : "%u",
                                                          block[spec.pos + n]));
            break;
        }
        }
        if (set_key_value(&list, spec.key, text) != 0)
            return 22;
    }
    return 0;
}

// Returns 0 only for an alarm event on an interface of version 2 or more whose block holds
// k_za_none; a missing net, an empty block, an unknown interface or any other class returns 1.
int zwp_avi_scene_event_check(zwp_net_t *net, const zwp_scene_req_entry_t &event)
{
    if (!net || event.param.empty())
        return 1;
    const uint32_t ifd = event.ifd.value;
    const zwif_desc_t *intf = nullptr;
    // The ifd is in the library's form here: the node in the top byte, the endpoint next, the
    // class in the low 16 bits.
    if (zwp_desc_if_find(zwp_net_desc_tree_get(net), ifd >> 24, (ifd >> 16) & 0xFF, ifd & 0xFFFF, &intf) != 0 ||
        !intf || intf->cls != 0x71)
        return 1;
    if (intf->ver < 2)
        return 1;
    // A block too short to hold the count is passed rather than read past.
    if (event.param.size() < k_za_count_pos + sizeof(int32_t))
        return 1;
    return za_count_get(event.param) == k_za_none ? 0 : 1;
}

// Writes type, status and sutime, the lock pair when with_lk, then uri, cmd, ifd and finally the
// param list; the class is the Avro form's high 16 bits.
int zwp_avi_scene_entry_fill(avro_value_t *record, const zwp_scene_copy_entry_t &entry, const char *type_key,
                             bool with_lk)
{
    const auto cls = static_cast<uint16_t>(entry.ifd.value >> 16);
    const char *uri = zwp_avi_scene_cc_to_if_name(cls);
    if (!uri)
        return 22;
    if (zw_avro_field_set_int(record, type_key, entry.type) != 0 ||
        zw_avro_field_set_int(record, "status", entry.status) != 0 ||
        zw_avro_field_set_long(record, "sutime", static_cast<int64_t>(entry.sutime)) != 0)
        return 22;
    if (with_lk && (zw_avro_field_set_int(record, "lkstatus", entry.lkstatus) != 0 ||
                    zw_avro_field_set_long(record, "lksutime", static_cast<int64_t>(entry.lksutime)) != 0))
        return 22;
    if (zw_avro_field_set_string(record, "uri", uri) != 0 || zw_avro_field_set_int(record, "cmd", entry.cmd) != 0 ||
        zw_avro_field_set_int(record, "ifd", static_cast<int32_t>(entry.ifd.value)) != 0)
        return 22;
    // An entry without a block leaves the record's param_list as it was.
    if (entry.param.empty())
        return 0;
    return zwp_avi_scene_param_list_set(entry.param, cls, entry.cmd, record);
}

int zwp_avi_scene_field_get(avro_value_t *record, const char *name, avro_value_t *field)
{
    return zw_avro_rows_field(record, name, nullptr, field);
}

// Copies at most size - 1 bytes, as measured by zwp_utf8_cut_length, and always terminates the
// result; size must be at least 1.
void zwp_scene_text_copy(char *to, size_t size, const char *from)
{
    const size_t length = zwp_utf8_cut_length(from, std::strlen(from), size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Reads the scene id from the request's scened field and hands it to zwp_avi_scene_id_answer,
// which builds the argument record.
int zwp_avi_scene_id_argument(avro_value_t *parameter, void **arguments)
{
    int32_t id = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "scened", &id) != 0)
        return 22;
    return zwp_avi_scene_id_answer(static_cast<uint32_t>(id), arguments);
}

// Writes the id back under the desc field.
int zwp_avi_scene_id_result(void *results, avro_value_t *parameter)
{
    const auto *id = static_cast<const zwp_scene_id_t *>(results);
    if (!id) {
        ZWS_LOG_ERROR("result parameter is NULL\n");
        return 22;
    }
    return zw_avro_field_set_int(parameter, "desc", static_cast<int32_t>(id->id)) == 0 ? 0 : 22;
}

// Allocates a zwp_scene_id_t holding id; on success the record goes to the caller through
// *results.
int zwp_avi_scene_id_answer(uint32_t id, void **results)
{
    auto *made = zwp_record_new<zwp_scene_id_t>();
    if (!made)
        return 22;
    made->id = id;
    *results = made;
    return 0;
}

// Runs each init in order and stops at the first failure, so the registrations made before it stay
// in the list.
int zwp_avi_scene_inits_run(zwu_array_list_t list, std::initializer_list<int (*)(zwu_array_list_t)> inits)
{
    for (auto init : inits) {
        if (init(list) != 0)
            return 22;
    }
    return 0;
}

// Builds the limits record from the time zone text, freed with free once copied, and one maximum
// per row taken from that row's get.
int zwp_avi_scene_limits_call(zwp_net_t *net, const zwp_scene_limit_rows_t &rows, void **results)
{
    auto made = std::unique_ptr<zwp_scene_limits_t>(zwp_record_new<zwp_scene_limits_t>());
    if (!made)
        return 22;
    made->rows = rows;
    char *text = nullptr;
    const int rc = zwscn_get_network_timezone(net, &text);
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    // A failing or null time zone call is not an error here; timezone stays empty, and
    // zwp_avi_scene_limits_result refuses it later.
    if (rc == 0 && text && zwp_assign(made->timezone, std::string(text)) != 0)
        return 22;
    for (size_t i = 0; i < std::size(rows); i++)
        made->max[i] = rows[i].get(net);
    *results = made.release();
    return 0;
}

// Writes timezone first, then each row's maximum under that row's field name.
int zwp_avi_scene_limits_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const zwp_scene_limits_t *>(results);
    if (!r || !r->rows)
        return 22;
    // Without a time zone there is nothing true to answer.
    if (!r->timezone) {
        ZWS_LOG_ERROR("The network has no time zone");
        return 22;
    }
    if (zw_avro_field_set_string(parameter, "timezone", r->timezone->c_str()) != 0)
        return 22;
    for (size_t i = 0; i < std::size(r->max); i++) {
        if (zw_avro_field_set_int(parameter, r->rows[i].field, r->max[i]) != 0)
            return 22;
    }
    return 0;
}

namespace {

// Reads one action or event: type under type_key, cmd, ifd, the param_list size, and uri, which is
// fetched only to confirm it is present; the block's class comes from the Avro ifd's high 16 bits.
int entry_read(avro_value_t *list, size_t index, const char *type_key, zwp_scene_req_entry_t *entry)
{
    avro_value_t element;
    int32_t type = 0;
    int32_t cmd = 0;
    int32_t ifd = 0;
    if (avro_value_get_by_index(list, index, &element, nullptr) != 0 ||
        zw_avro_field_get_int(&element, type_key, &type) != 0 || zw_avro_field_get_int(&element, "cmd", &cmd) != 0 ||
        zw_avro_field_get_int(&element, "ifd", &ifd) != 0)
        return 22;
    avro_value_t params;
    if (zwp_avi_scene_field_get(&element, "param_list", &params) != 0)
        return 22;
    size_t count = 0;
    if (avro_value_get_size(&params, &count) != 0) {
        ZWS_LOG_ERROR("Failed to get param list size");
        return 22;
    }
    char *uri = nullptr;
    if (zw_avro_field_get_string(&element, "uri", &uri) != 0)
        return 22;
    zw_avro_field_free_string(uri);
    entry->type = static_cast<uint8_t>(type);
    entry->cmd = static_cast<uint8_t>(cmd);
    entry->ifd = zwp_avi_scene_ifd_encode({static_cast<uint32_t>(ifd)});
    // An entry with an empty param_list is refused, even when its cmd has no block row.
    if (count == 0) {
        ZWS_LOG_ERROR("No parameter found");
        return 22;
    }
    if (zwp_avi_scene_param_list_parse(&params, count, static_cast<uint16_t>(static_cast<uint32_t>(ifd) >> 16),
                                       entry->cmd, &entry->param) != 0) {
        ZWS_LOG_ERROR("Failed to get parameter list");
        return 22;
    }
    return 0;
}

// Reads schedule, day, hour and minute into a zwscn_schedule_t in that field order; the vector is
// resized first, so on failure the later slots keep their zeroed values.
int schedules_read(avro_value_t *list, size_t count, std::vector<zwscn_schedule_t> *schedules)
{
    schedules->resize(count);
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        int32_t values[4] = {};
        if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
            zw_avro_field_get_int(&element, "schedule", &values[0]) != 0 ||
            zw_avro_field_get_int(&element, "day", &values[1]) != 0 ||
            zw_avro_field_get_int(&element, "hour", &values[2]) != 0 ||
            zw_avro_field_get_int(&element, "minute", &values[3]) != 0)
            return 22;
        (*schedules)[i] = {static_cast<uint8_t>(values[0]), static_cast<uint8_t>(values[1]),
                           static_cast<uint8_t>(values[2]), static_cast<uint8_t>(values[3])};
    }
    return 0;
}

// The reply form of a schedule; its first field is written as sctype, whereas requests read it
// from schedule.
constexpr zw_avro_row<zwscn_schedule_t> k_schedule_rows[] = {
    zw_avro_field<&zwscn_schedule_t::sctype>("sctype"),
    zw_avro_field<&zwscn_schedule_t::day>("day"),
    zw_avro_field<&zwscn_schedule_t::hour>("hour"),
    zw_avro_field<&zwscn_schedule_t::minute>("minute"),
};

} // namespace

// entries must hold count elements; reading stops at the first entry that fails.
int zwp_avi_scene_entries_read(avro_value_t *list, size_t count, const char *type_key,
                               zwp_scene_req_entry_t *entries)
{
    for (size_t i = 0; i < count; i++) {
        if (entry_read(list, i, type_key, &entries[i]) != 0)
            return 22;
    }
    return 0;
}

// For each slot, reads the list named by the row's field into the schedules or into that slot's
// entries, which are resized to the list first.
int zwp_avi_scene_lists_read(avro_value_t *parameter, const zwp_scene_list_t *rows, zwp_scene_req_lists_t *to)
{
    for (size_t slot = 0; slot < zwp_scene_list_slots; slot++) {
        const zwp_scene_list_t &row = rows[slot];
        avro_value_t list;
        size_t size = 0;
        if (zwp_avi_scene_field_get(parameter, row.field, &list) != 0)
            return 22;
        if (avro_value_get_size(&list, &size) != 0) {
            ZWS_LOG_ERROR("%s", row.size_text);
            return 22;
        }
        if (row.kind == zwp_scene_list_kind::schedules) {
            if (schedules_read(&list, size, &to->schedules) != 0)
                return 22;
            continue;
        }
        to->entries[slot].resize(size);
        if (zwp_avi_scene_entries_read(&list, size, row.request_type, to->entries[slot].data()) != 0)
            return 22;
    }
    return 0;
}

// Returns 1 when every event passes zwp_avi_scene_event_check and 0 at the first that does not;
// only event slots are checked.
int zwp_avi_scene_lists_check(zwp_net_t *net, const zwp_scene_list_t *rows, const zwp_scene_req_lists_t &lists)
{
    for (size_t slot = 0; slot < zwp_scene_list_slots; slot++) {
        if (rows[slot].kind != zwp_scene_list_kind::events)
            continue;
        for (const zwp_scene_req_entry_t &event : lists.entries[slot]) {
            if (!zwp_avi_scene_event_check(net, event)) {
                ZWS_LOG_ERROR("INVALID args\n");
                return 0;
            }
        }
    }
    return 1;
}

// The library records point into lists' param vectors and schedules, so lists must stay alive and
// unchanged while to is in use.
int zwp_avi_scene_lib_lists(const zwp_scene_list_t *rows, zwp_scene_req_lists_t &lists, zwp_scene_lib_lists_t *to)
{
    try {
        for (size_t slot = 0; slot < zwp_scene_list_slots; slot++) {
            if (rows[slot].kind == zwp_scene_list_kind::actions)
                to->actions[slot] = lib_entries(lists.entries[slot], &zwscn_action_t::actype);
            else if (rows[slot].kind == zwp_scene_list_kind::events)
                to->events[slot] = lib_entries(lists.entries[slot], &zwscn_event_t::evtype);
        }
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    to->schedules = lists.schedules.data();
    to->schedule_count = static_cast<int>(lists.schedules.size());
    return 0;
}

// For each slot, asks the row for its count, then has the row copy that many records into to; a
// negative count is reported through count_failed with its code and stops the copy.
int zwp_avi_scene_lists_copy(zwp_net_t *net, uint32_t id, const zwp_scene_list_t *rows,
                             void (*count_failed)(const char *, uint32_t, int), zwp_scene_copy_lists_t *to)
{
    for (size_t slot = 0; slot < zwp_scene_list_slots; slot++) {
        const zwp_scene_list_t &row = rows[slot];
        const int count = row.count(net, id);
        if (count < 0) {
            count_failed(row.what, id, count);
            return 22;
        }
        try {
            if (row.copy(net, id, row.what, count, to, slot) != 0)
                return 22;
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
    }
    return 0;
}

// Writes every slot under its row's field: schedules through k_schedule_rows, and entries through
// zwp_avi_scene_entry_fill under the row's reply_type key.
int zwp_avi_scene_lists_write(avro_value_t *parameter, const zwp_scene_list_t *rows,
                              const zwp_scene_copy_lists_t &lists)
{
    for (size_t slot = 0; slot < zwp_scene_list_slots; slot++) {
        const zwp_scene_list_t &row = rows[slot];
        // Only actions carry the lock state of their last run.
        const bool with_lk = row.kind == zwp_scene_list_kind::actions;
        const auto entry_write = [&](avro_value_t *record, const zwp_scene_copy_entry_t &entry) {
            return zwp_avi_scene_entry_fill(record, entry, row.reply_type, with_lk);
        };
        const auto schedule_write = [](avro_value_t *record, const zwscn_schedule_t &schedule) {
            return zw_avro_write(record, schedule, k_schedule_rows);
        };
        const int rc = row.kind == zwp_scene_list_kind::schedules
                           ? zwp_avi_scene_list_write(parameter, row.field, lists.schedules, schedule_write)
                           : zwp_avi_scene_list_write(parameter, row.field, lists.entries[slot], entry_write);
        if (rc != 0)
            return 22;
    }
    return 0;
}

// The entry is appended before it is copied, so a failed copy still leaves that entry in the
// slot's list.
int zwp_scene_list_take(const zwscn_action_t &from, zwp_scene_copy_lists_t *to, size_t slot)
{
    zwp_scene_copy_entry_t &entry = to->entries[slot].emplace_back();
    if (copy_common(from, from.actype, &entry) != 0)
        return 22;
    entry.lkstatus = from.lkstatus;
    entry.lksutime = from.lksutime;
    return 0;
}

// Schedules go to the single shared list, and the slot is ignored.
int zwp_scene_list_take(const zwscn_schedule_t &from, zwp_scene_copy_lists_t *to, size_t)
{
    to->schedules.push_back(from);
    return 0;
}

// Appends an entry to the slot's list, then fills it with the event's common fields.
int zwp_scene_list_take(const zwscn_event_t &from, zwp_scene_copy_lists_t *to, size_t slot)
{
    return zwp_scene_copy_event(from, &to->entries[slot].emplace_back());
}
