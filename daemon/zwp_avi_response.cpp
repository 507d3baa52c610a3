/*
 * Turns an executed request into the reply frame sent back on the socket. zwp_avi_response_write
 * finds the reply's type and its branch in the schema's types union, creates a value of that union
 * and hands the branch to reply_value_fill. reply_value_fill copies the request's level chain into
 * the command record through chain_write and lets the descriptor's result handler fill the
 * parameter record from the results that execution stored. reply_serialise then encodes the whole
 * union value behind a 4-byte length prefix into a heap buffer whose ownership passes to the
 * caller.
 */
#include "daemon/zwp_avi_response.h"

#include "avi/zw_avro.h"
#include "avi/zw_avro_rows.h"
#include "daemon/zwp_avi_request.h"
#include "daemon/zwp_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using value_guard = zw_avro_value_guard;

// What the reply's command carries back of one level: the network's id
// text, a node's, endpoint's or interface's id, the network's tree time.
struct link_reply {
    const char *network_id;
    int32_t id;
    int64_t utime;
};
// Each table writes one member of link_reply into one field, so a single link value serves all
// three writes: network_id as the network record's text 'id', id as a lower level's int 'id',
// utime as the command's 'utime'.
constexpr zw_avro_row<link_reply> k_network_rows[] = {zw_avro_field<&link_reply::network_id>("id")};
constexpr zw_avro_row<link_reply> k_id_rows[] = {zw_avro_field<&link_reply::id>("id")};
constexpr zw_avro_row<link_reply> k_utime_rows[] = {zw_avro_field<&link_reply::utime>("utime")};

// Fills command.<level> and its parents from the request's chain, the
// mirror of the walk that read them.
int chain_write(const zwp_avi_request_t *request, avro_value_t *command, const char *type_name)
{
    const uint32_t level = request->level;
    avro_value_t records[ZWP_AVI_LEVEL_COUNT];
    // records[level] is the message level's own record, taken from the command under that level's
    // field name ('node' for a node message); zwp_avi_level_parents then walks its parents up to
    // the network record.
    if (zw_avro_rows_field_or(command, zwp_avi_level_links[level].field, &records[level],
                              "Failed to set argument of type '%s'", type_name) != 0)
        return 22;
    if (zwp_avi_level_parents(records, level, "Failed to set argument of type '%s'") != 0)
        return 22;
    // A null network id goes out as the empty string rather than failing; utime rides along for
    // the network-level write at the end.
    link_reply link{request->network_id ? request->network_id : "", 0, static_cast<int64_t>(request->utime)};
    if (zw_avro_write(&records[ZWP_AVI_LEVEL_NETWORK], link, k_network_rows) != 0)
        return ZWP_AVI_FAIL("Failed to set argument of type '%s'", type_name);
    for (uint32_t at = ZWP_AVI_LEVEL_NODE; at <= level; at++) {
        // Ids stored as ~0u go out as -1 through the int32 cast; a node message writes only
        // records[2], an interface message records[2] to records[4].
        link.id = static_cast<int32_t>(request->ids[at]);
        if (zw_avro_write(&records[at], link, k_id_rows) != 0)
            return ZWP_AVI_FAIL("Failed to set argument of type '%s'", zwp_avi_level_links[at].type);
    }
    // Only the network level reports when its tree last changed.
    if (level == ZWP_AVI_LEVEL_NETWORK && zw_avro_write(command, link, k_utime_rows) != 0)
        return ZWP_AVI_FAIL("Failed to set argument of type '%s'", type_name);
    return 0;
}

int reply_value_fill(const zwp_avi_request_t *request, avro_value_t *branch, const char *type_name)
{
    // Only record branches carry a command, so a non-record reply or one of type Void is sent as
    // the bare branch with nothing filled.
    if (avro_value_get_type(branch) != AVRO_RECORD || std::strcmp(type_name, "Void") == 0)
        return 0;
    avro_value_t command;
    if (zw_avro_rows_field_or(branch, "command", &command, "Failed to get 'command' field within argument of type '%s'",
                              type_name) != 0)
        return 22;
    // Root messages have no chain, so their command stays as created.
    if (request->level != ZWP_AVI_LEVEL_ROOT && chain_write(request, &command, type_name) != 0)
        return 22;
    avro_value_t parameter;
    // A descriptor without a result handler, or a reply type without a 'parameter' field, ends
    // here with success and the reply carries only the command.
    if (!request->result_handler || avro_value_get_by_name(branch, "parameter", &parameter, nullptr) != 0)
        return 0;
    if (request->result_handler(request->results, &parameter) != 0)
        return ZWP_AVI_FAIL("Failed to set results for type '%s'", type_name);
    return 0;
}

// The value after a 4-byte prefix in a buffer that starts at one step and
// grows by one step each time the writer runs out of room.
int reply_serialise(avro_value_t *value, uint8_t **buffer, size_t *length)
{
    size_t capacity = ZWP_AVI_RESPONSE_BUFFER_STEP;
    // The guard owns the buffer until success, so every failure return frees it.
    std::unique_ptr<uint8_t, decltype(&std::free)> data(nullptr, std::free);
    for (;;) {
        auto *grown = static_cast<uint8_t *>(std::realloc(data.get(), capacity));
        if (!grown)
            return ZWP_AVI_FAIL("Failed to allocate memory");
        (void)data.release();
        data.reset(grown);
        avro_writer_t writer =
            avro_writer_memory(reinterpret_cast<char *>(grown) + 4, static_cast<int64_t>(capacity - 4));
        if (!writer)
            return zw_avro_rows_fail("Failed to create avro writer");
        const int written = avro_value_write(writer, value);
        const int64_t size = written == 0 ? avro_writer_tell(writer) : -1;
        avro_writer_free(writer);
        // The value is encoded again from the start after each growth: a 300-byte value fails at
        // 256 and fits at 512, which leaves 508 bytes of room.
        if (written == ENOSPC) {
            capacity += ZWP_AVI_RESPONSE_BUFFER_STEP;
            continue;
        }
        if (written != 0)
            return zw_avro_rows_fail("Failed to write response value");
        if (size < 0)
            return zw_avro_rows_fail("Failed to get buffer size from writer");
        if (static_cast<uint64_t>(size) > 0xFFFFFFFFull)
            return ZWP_AVI_FAIL("Failed to build Avro frame: Message length is too long");
        const auto n = static_cast<uint32_t>(size);
        // Big-endian prefix: a 300-byte value gives 00 00 01 2C and *length 304.
        grown[0] = static_cast<uint8_t>(n >> 24);
        grown[1] = static_cast<uint8_t>(n >> 16);
        grown[2] = static_cast<uint8_t>(n >> 8);
        grown[3] = static_cast<uint8_t>(n);
        *buffer = data.release();
        *length = static_cast<size_t>(n) + 4;
        return 0;
    }
}

} // namespace

int zwp_avi_response_write(zwp_avi_request_t *request, uint8_t **buffer, size_t *length)
{
    if (!request || !request->name || !buffer || !length)
        return 22;
    zwp_avro_schema_t *schema = zwp_avi_schema_get(request->registry);
    avro_schema_t messages = zwp_avro_schema_messages_get(schema);
    avro_schema_t types = zwp_avro_schema_types_get(schema);
    if (!messages || !types)
        return 22;
    const char *type_name = nullptr;
    int index = -1;
    // The schema's cached types for the message give the reply type and its union branch directly;
    // otherwise both are found by walking the messages schema.
    if (const zwp_avro_message_types_t *resolved = zwp_avro_schema_message_types_get(schema, request->name)) {
        type_name = resolved->response_type;
        index = resolved->response_branch;
    } else {
        const char *name = request->name_logged.c_str();
        avro_schema_t entry = zw_avro_schema_record_field_get(messages, request->name);
        if (!entry || !is_avro_record(entry))
            return zw_avro_rows_fail("Failed to get the schema of '%s' message", name);
        avro_schema_t response = zw_avro_schema_record_field_get(entry, "response");
        if (!response)
            return zw_avro_rows_fail("Failed to get the response schema of '%s' message", name);
        type_name = avro_schema_type_name(response);
        if (!type_name)
            return zw_avro_rows_fail("Failed to get type name for response schema of '%s' message", name);
        // index is the reply type's position in the types union, needed to select the branch
        // below.
        if (!avro_schema_union_branch_by_name(types, &index, type_name))
            return zw_avro_rows_fail("Failed to get '%s' schema from 'types' schema", type_name);
    }
    value_guard value;
    if (avro_generic_value_new(zwp_avro_schema_types_iface_get(schema), &value.value) != 0)
        return zw_avro_rows_fail("Failed to get arg value from type interface '%s'", type_name);
    // Marked held only once the value exists, so a failed creation leaves the guard with nothing
    // to handle.
    value.held = true;
    avro_value_t branch;
    if (avro_value_set_branch(&value.value, index, &branch) != 0)
        return zw_avro_rows_fail("Failed to set branch '%s' of 'types' value", type_name);
    if (reply_value_fill(request, &branch, type_name) != 0)
        return 22;
    return reply_serialise(&value.value, buffer, length);
}
