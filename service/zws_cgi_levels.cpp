// Level resolution below the root: network, node, endpoint and interface
// records, each made only when the level above found no message.
#include "service/zws_cgi.h"

#include "util/zws_log.h"
#include "util/zwu_number.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// Looks only at the first pair not yet consumed, never further on, and compares its key exactly
// against each candidate. With no pairs left, or a null `args`, nothing matches.
bool first_key_is(const zws_service_common_t *common, std::initializer_list<const char *> keys)
{
    if (common->args_count <= 0 || !common->args)
        return false;
    for (const char *key : keys) {
        if (std::strcmp(common->args[0].key, key) == 0)
            return true;
    }
    return false;
}

// Callers run this only after `first_key_is` matched, so `args_count` is at least 1 here. Once the
// last pair is taken, `args` becomes null, and `first_key_is` then sees an empty list.
void consume_pair(zws_service_common_t *common)
{
    common->args++;
    common->args_count--;
    if (common->args_count == 0)
        common->args = nullptr;
}

// A level record frees the records below it: each level names its child.
zws_service_nodes_t *child_of(zws_service_networks_t *record) { return record->service_node; }
zws_service_endpoints_t *child_of(zws_service_nodes_t *record) { return record->service_endpoint; }
zws_service_interfaces_t *child_of(zws_service_endpoints_t *record) { return record->service_interface; }
// Interfaces are the bottom level. Returning `std::nullptr_t` picks the empty `free_level`
// overload, which ends the recursion at compile time.
std::nullptr_t child_of(zws_service_interfaces_t *) { return nullptr; }

void free_level(std::nullptr_t) {}

// Frees depth first: the child chain goes before the record itself. A null record at any level
// ends the walk.
template <typename Record> void free_level(Record *record)
{
    if (!record)
        return;
    free_level(child_of(record));
    delete record;
}

} // namespace

// The -1 is set before the check, so the caller sees -1 both when there is no sub-command pair and
// when its value fails to parse. A value that fails to parse leaves the pair unconsumed.
int zws_cgi_take_sub_command(zws_service_common_t *service_common, int *sub_command_p)
{
    *sub_command_p = -1;
    if (!first_key_is(service_common, {"cmd", "cmd_cgi", "cmd_type"}))
        return 0;
    int32_t value = 0;
    if (zwu_parse_int32_non_negative(service_common->args[0].value, &value) != 0)
        return 22;
    *sub_command_p = value;
    consume_pair(service_common);
    return 0;
}

int zws_cgi_take_combo_id(zws_service_common_t *service_common)
{
    // Reset first, so a request without an id pair carries all ones. The descent below then
    // decodes that as node 255, endpoint 254 and interface 65535.
    service_common->combo_id = ZWS_CGI_NO_COMBO_ID;
    if (!first_key_is(service_common, {"ifd", "epd", "noded"}))
        return 0;
    int64_t value = 0;
    if (zwu_parse_int64_non_negative(service_common->args[0].value, &value) != 0)
        return 22;
    // A node's id holds only the node byte and an endpoint's the node and
    // endpoint bytes: bits above them would be cut off on the way and name
    // another node (258 is not node 2).
    const char *key = service_common->args[0].key;
    // `noded` allows 0..255, `epd` allows 0..65535 and `ifd` allows 32 bits. For example,
    // `epd=258` passes (node 2, endpoint byte 1), while `noded=258` is refused.
    const uint64_t max = std::strcmp(key, "noded") == 0 ? 0xFFu : std::strcmp(key, "epd") == 0 ? 0xFFFFu : 0xFFFFFFFFu;
    if (static_cast<uint64_t>(value) > max) {
        ZWS_LOG_ERROR("Invalid '%s' value: %lld", key, static_cast<long long>(value));
        return 22;
    }
    service_common->combo_id = static_cast<uint64_t>(value);
    consume_pair(service_common);
    return 0;
}

// The root lookup. `avi_message` is set only when the registry finds a descriptor for
// `command_name`.
int zws_cgi_set_avi_message_info(zws_service_common_t *service_common)
{
    const zws_avi_message_t *message = nullptr;
    if (zws_avi_get_avi_message_from_cgi_uri(zws_avi_get_message_list_root(service_common->avi),
                                             service_common->command_name, &service_common->message_name,
                                             &service_common->error_text, &message) != 0)
        return 22;
    service_common->avi_message = message;
    return 0;
}

namespace {

// The registry lookup of each level below the root, in one shape: the
// network level keeps no error-text index.
template <typename Message,
          int (*lookup)(zwu_array_list_t, const char *, int, const char **, const char **, int *, const Message **)>
int find_in_level(zwu_array_list_t list, zws_service_common_t *common, int sub_command)
{
    const Message *message = nullptr;
    if (lookup(list, common->command_name, sub_command, &common->message_name, &common->error_text,
               &common->error_text_index, &message) != 0)
        return 22;
    // Set only on a match, so a failed lookup leaves `avi_message` as it was.
    common->avi_message = message;
    return 0;
}

// Drops the error-text index so the network lookup fits the shared signature of `find_in_level`.
int find_networks(zwu_array_list_t list, const char *cgi_uri, int sub_command, const char **message_name,
                  const char **error_text, int *, const zws_avi_message_networks_t **message_p)
{
    return zws_avi_get_avi_message_networks_from_cgi_uri(list, cgi_uri, sub_command, message_name, error_text,
                                                         message_p);
}

// One row per level: the level itself, how to get its message list from the registry, and how to
// search that list.
struct level_lookup {
    zws_cgi_command_level_t level;
    zwu_array_list_t (*list)(zws_avi_t avi);
    int (*find)(zwu_array_list_t list, zws_service_common_t *common, int sub_command);
};

// Indexed by level minus one. The network level has row 0 and the interface level has row 3.
constexpr level_lookup k_level_lookups[] = {
    {ZWS_CGI_COMMAND_LEVEL_NETWORKS, zws_avi_get_message_list_networks,
     find_in_level<zws_avi_message_networks_t, find_networks>},
    {ZWS_CGI_COMMAND_LEVEL_NODES, zws_avi_get_message_list_nodes,
     find_in_level<zws_avi_message_nodes_t, zws_avi_get_avi_message_nodes_from_cgi_uri>},
    {ZWS_CGI_COMMAND_LEVEL_ENDPOINTS, zws_avi_get_message_list_endpoints,
     find_in_level<zws_avi_message_endpoints_t, zws_avi_get_avi_message_endpoints_from_cgi_uri>},
    {ZWS_CGI_COMMAND_LEVEL_INTERFACES, zws_avi_get_message_list_interfaces,
     find_in_level<zws_avi_message_interfaces_t, zws_avi_get_avi_message_interfaces_from_cgi_uri>},
};

// Evaluated at compile time. It checks that row i holds level i+1 and that there is exactly one
// row per level below the root. A row out of order, missing or extra stops the build.
constexpr bool lookups_indexed()
{
    for (size_t i = 0; i < std::size(k_level_lookups); ++i) {
        if (static_cast<size_t>(k_level_lookups[i].level) != i + 1)
            return false;
    }
    return std::size(k_level_lookups) == ZWS_CGI_COMMAND_LEVEL_INTERFACES;
}
static_assert(lookups_indexed(), "k_level_lookups must hold every level below the root, in level order");

} // namespace

int zws_cgi_set_avi_message_level_info(zws_service_common_t *service_common, zws_cgi_command_level_t level,
                                       int sub_command)
{
    // This range check guards the `level - 1` index. The root level, or any out-of-range value,
    // gives 22 with no lookup.
    if (level <= ZWS_CGI_COMMAND_LEVEL_ROOT || level > ZWS_CGI_COMMAND_LEVEL_INTERFACES)
        return 22;
    const level_lookup &row = k_level_lookups[level - 1];
    return row.find(row.list(service_common->avi), service_common, sub_command);
}

// Follows the child links from the network record down; each pointer is null when the one above it
// is.
int zws_cgi_level_path(const zws_service_t *service, zws_cgi_level_path_t *path)
{
    *path = {};
    path->networks = service ? service->service_next : nullptr;
    path->nodes = path->networks ? path->networks->service_node : nullptr;
    path->endpoints = path->nodes ? path->nodes->service_endpoint : nullptr;
    path->interfaces = path->endpoints ? path->endpoints->service_interface : nullptr;
    // Without a service the level is taken as root. No record stands for root, so a root request,
    // or a null service, always yields 22.
    const zws_cgi_command_level_t level = service ? service->service_common->command_level : ZWS_CGI_COMMAND_LEVEL_ROOT;
    const bool reached = (level == ZWS_CGI_COMMAND_LEVEL_NETWORKS && path->networks) ||
                         (level == ZWS_CGI_COMMAND_LEVEL_NODES && path->nodes) ||
                         (level == ZWS_CGI_COMMAND_LEVEL_ENDPOINTS && path->endpoints) ||
                         (level == ZWS_CGI_COMMAND_LEVEL_INTERFACES && path->interfaces);
    if (!reached) {
        ZWS_LOG_ERROR("Failed to match with supported command levels");
        return 22;
    }
    return 0;
}

namespace {

// A level's record, linked to its parent at once so that the tree frees it
// whatever happens next.
template <typename Record, typename Parent>
Record *attach(Parent *parent, Record *Parent::*child, Parent *Record::*up, zws_service_common_t *common,
               int sub_command)
{
    // A failed `new` here throws `std::bad_alloc`. The only caller of the descent catches it, and
    // the records already linked are freed with the tree.
    auto *record = new Record{};
    parent->*child = record;
    record->*up = parent;
    record->service_common = common;
    record->sub_command = sub_command;
    return record;
}

bool matched_at(zws_service_common_t *common, zws_cgi_command_level_t level, int sub_command)
{
    if (zws_cgi_set_avi_message_level_info(common, level, sub_command) != 0)
        return false;
    // `command_level` changes only on a match, so it names the level whose lookup found the
    // message.
    common->command_level = level;
    return true;
}

// Below the network, each level makes its record and looks the command up;
// without a match the level below takes over. 22 when no level matches.
int descend_from_network(zws_service_networks_t *networks, zws_service_common_t *common, int sub_command)
{
    // The id pair is read after the sub-command pair, so it must directly follow the sub-command
    // pair in the body. A parse failure returns before any record is attached.
    if (zws_cgi_take_combo_id(common) != 0)
        return 22;
    const uint64_t combo_id = common->combo_id;
    auto *nodes = attach(networks, &zws_service_networks_t::service_node, &zws_service_nodes_t::service_net, common,
                         sub_command);
    // The node id is the lowest byte of the combined id.
    nodes->node_id = static_cast<int>(combo_id & 0xFF);
    if (matched_at(common, ZWS_CGI_COMMAND_LEVEL_NODES, sub_command))
        return 0;
    auto *endpoints = attach(nodes, &zws_service_nodes_t::service_endpoint, &zws_service_endpoints_t::service_node,
                             common, sub_command);
    // The second byte, minus one. For combo id 0x00030201 this gives node 1, endpoint 1 (byte 2)
    // and interface 3; an endpoint byte of 0 gives -1.
    endpoints->endpoint_id = static_cast<int>(static_cast<uint8_t>((combo_id >> 8) & 0xFF)) - 1;
    if (matched_at(common, ZWS_CGI_COMMAND_LEVEL_ENDPOINTS, sub_command))
        return 0;
    auto *interfaces = attach(endpoints, &zws_service_endpoints_t::service_interface,
                              &zws_service_interfaces_t::service_endpoint, common, sub_command);
    // Bits 16 to 31. The interface level is the last, so a miss here fails the whole request.
    interfaces->interface_id = static_cast<int>((combo_id >> 16) & 0xFFFF);
    return matched_at(common, ZWS_CGI_COMMAND_LEVEL_INTERFACES, sub_command) ? 0 : 22;
}

} // namespace

int zws_cgi_get_cgi_service_networks_from_environment(const char *rest_uri, const char *net_id,
                                                      zws_service_common_t *service_common,
                                                      zws_service_networks_t **service_networks_p)
{
    *service_networks_p = nullptr;
    // This allocation is non-throwing and checked. The ones after it throw, and the `try` below
    // catches them.
    auto *record = new (std::nothrow) zws_service_networks_t{};
    if (!record) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    int status = 22;
    try {
        record->net_id = net_id ? net_id : "";
        record->service_common = service_common;
        // The sub-command pair is consumed before the command name is set, and the same value is
        // handed to every level below.
        status = zws_cgi_take_sub_command(service_common, &record->sub_command);
        if (status == 0) {
            // The command name is the first segment of `rest_uri`, cut to 49 characters. For
            // example, `abc/def` becomes `abc`.
            const char *slash = std::strchr(rest_uri, '/');
            size_t length = slash ? static_cast<size_t>(slash - rest_uri) : std::strlen(rest_uri);
            if (length > static_cast<size_t>(ZWS_CGI_COMMAND_NAME_MAX))
                length = ZWS_CGI_COMMAND_NAME_MAX;
            // Zeroing the whole 50-byte buffer first keeps the name NUL-terminated after the copy
            // and clears any earlier name.
            std::memset(service_common->command_name, 0, sizeof service_common->command_name);
            std::memcpy(service_common->command_name, rest_uri, length);
            // The network level is tried first. Only when it misses does the descent build the
            // node, endpoint and interface records.
            if (!matched_at(service_common, ZWS_CGI_COMMAND_LEVEL_NETWORKS, record->sub_command))
                status = descend_from_network(record, service_common, record->sub_command);
        }
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        status = 22;
    }
    // Any failure frees the partly built tree, leaves the output null and reports 22, whatever
    // status came back.
    if (status != 0) {
        zws_cgi_free_cgi_service_networks_from_environment(record);
        return 22;
    }
    *service_networks_p = record;
    return 0;
}

void zws_cgi_free_cgi_service_networks_from_environment(zws_service_networks_t *service_networks)
{
    // A null record is accepted and frees nothing.
    free_level(service_networks);
}
