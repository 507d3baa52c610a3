/*
 * Keeps the one registry of Avro message descriptors: an Avro context and six array lists, one
 * each for the root, ifttt, network, node, endpoint and interface messages. zws_avi_init builds
 * the context and the lists, then runs each family's init from zws_avi_families on the list of its
 * level, in table order. Any failure undoes everything and returns 22, so a registry is either
 * complete or absent. The lookups walk one list in registration order and take the first
 * descriptor whose CGI URI matches; below the root, the request's sub-command must match as well.
 * The instance is shared through g_avi, so lookups are valid only between a successful
 * zws_avi_init and zws_avi_exit.
 */
#include "messages/zws_avi.h"

#include "messages/zws_avi_families.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Each list handle is owned by the registry and freed by destroy_lists. A handle is null until its
// create succeeds, because init value-initializes the struct.
struct zws_avi_s {
    zwu_array_list_t message_list_root;
    zwu_array_list_t message_list_ifttt;
    zwu_array_list_t message_list_networks;
    zwu_array_list_t message_list_nodes;
    zwu_array_list_t message_list_endpoints;
    zwu_array_list_t message_list_interfaces;
    zw_avro_t avro;
};

namespace {

// Set only once a registry is complete, and cleared by zws_avi_exit when that registry is the one
// freed; a second zws_avi_init hands back this instance.
zws_avi_t g_avi = nullptr;

// Skips null handles and nulls each one it destroys, so a registry whose creation stopped partway
// can be torn down, and a second call does nothing. The order is the reverse of creation in
// zws_avi_init.
void destroy_lists(zws_avi_s *avi)
{
    zwu_array_list_t *lists[] = {&avi->message_list_interfaces, &avi->message_list_endpoints,
                                 &avi->message_list_nodes,      &avi->message_list_ifttt,
                                 &avi->message_list_networks,   &avi->message_list_root};
    for (zwu_array_list_t *list : lists) {
        if (*list)
            zws_avi_message_list_destroy(*list);
        *list = nullptr;
    }
}

// Only five levels are mapped. The ifttt list is reached only through its getter, and any other
// level yields null, which is then what that family's init receives.
zwu_array_list_t list_of_level(zws_avi_s *avi, zws_avi_level_t level)
{
    switch (level) {
    case ZWS_AVI_LEVEL_ROOT: return avi->message_list_root;
    case ZWS_AVI_LEVEL_NETWORKS: return avi->message_list_networks;
    case ZWS_AVI_LEVEL_NODES: return avi->message_list_nodes;
    case ZWS_AVI_LEVEL_ENDPOINTS: return avi->message_list_endpoints;
    case ZWS_AVI_LEVEL_INTERFACES: return avi->message_list_interfaces;
    }
    return nullptr;
}

// The first characters decide nearly every comparison of a registry walk.
bool text_equal(const char *a, const char *b) { return a && b && a[0] == b[0] && std::strcmp(a, b) == 0; }

// What a descriptor whose CGI URI matched makes of the request's
// sub-command: not its message, its message, or (interfaces only) the setup
// variant that is answered without kestrund.
enum class uri_match { other, message, setup };

// The network, node and endpoint descriptors answer their own sub-command
// only.
template <typename Message>
uri_match match_sub_command(const Message *message, int cgi_sub_command)
{
    // A descriptor with sub-command 3 answers a request for 3 and nothing else.
    return cgi_sub_command == message->cgi_sub_command ? uri_match::message : uri_match::other;
}

// An interface descriptor also answers its passive variant (one above its
// sub-command) and, where it has one, its setup variant (sub-command 1).
uri_match match_interface(const zws_avi_message_interfaces_t *message, int cgi_sub_command)
{
    // With passive support, a descriptor with sub-command 4 answers both 4 and 5. The non-negative
    // test keeps a descriptor whose sub-command is -1 from answering 0.
    const bool passive = message->is_passive_supported == 1 && message->cgi_sub_command >= 0 &&
                         cgi_sub_command == message->cgi_sub_command + 1;
    // The message check comes before the setup check, so a descriptor whose own sub-command is 1
    // answers 1 as its message, not as setup.
    if (cgi_sub_command == message->cgi_sub_command || passive)
        return uri_match::message;
    if (message->is_setup_supported == 1 && cgi_sub_command == 1)
        return uri_match::setup;
    return uri_match::other;
}

// The walk shared by the lookups below the root: the kinds share the leading
// fields (URIs, sub-command, name) and differ in their result handler's type
// and in which sub-commands a descriptor answers. The network level keeps no
// error-text index.
template <typename Message, uri_match (*match)(const Message *, int) = match_sub_command<Message>>
int lookup_by_uri(zwu_array_list_t list, const char *cgi_uri, int cgi_sub_command, const char **message_name,
                  const char **error_text, int *error_text_index, const Message **message_p)
{
    // Returns before any output is written.
    if (!list || !cgi_uri)
        return 22;
    const int size = zwu_array_list_size(list);
    for (int i = 0; i < size; i++) {
        const auto *message = static_cast<const Message *>(zwu_array_list_get(list, i));
        // A descriptor may list several URIs; null entries fail text_equal and are passed over.
        for (const char *uri : message->cgi_uri) {
            if (!text_equal(uri, cgi_uri))
                continue;
            *error_text = message->error_text;
            // The error text and index 0 are written as soon as the URI matches, even when the
            // sub-command then fails. A failed lookup can therefore still leave the text of the
            // last descriptor with that URI, while message_p and message_name stay untouched.
            if (error_text_index)
                *error_text_index = 0;
            const uri_match found = match(message, cgi_sub_command);
            // Another descriptor with the same URI may still answer this sub-command, so the walk
            // goes on.
            if (found == uri_match::other)
                continue;
            *message_p = found == uri_match::message ? message : nullptr;
            *message_name = found == uri_match::message ? message->avro_message_name : nullptr;
            // For setup, message_p and message_name are null. For a message, the index is the
            // requested sub-command, e.g. 5 when a descriptor with sub-command 4 matched it as its
            // passive variant.
            if (error_text_index)
                *error_text_index = cgi_sub_command;
            // The first descriptor to answer wins, so registration order decides between rivals.
            return 0;
        }
    }
    return 22;
}

} // namespace

// On failure *avi_p is left as it was and g_avi stays null.
int zws_avi_init(zws_avi_t *avi_p)
{
    if (g_avi) {
        ZWS_LOG_WARN("Multiple calls to singleton object");
        *avi_p = g_avi;
        return 0;
    }
    auto *avi = new (std::nothrow) zws_avi_s{};
    if (!avi) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    // The context is built first, so when it fails only the struct has to be freed.
    if (zw_avro_init(&avi->avro) != 0) {
        delete avi;
        return 22;
    }
    // The && chain stops at the first create that fails; the handles after it stay null for
    // destroy_lists.
    bool ok = zws_avi_message_list_create(&avi->message_list_root) == 0 &&
              zws_avi_message_list_create(&avi->message_list_networks) == 0 &&
              zws_avi_message_list_create(&avi->message_list_ifttt) == 0 &&
              zws_avi_message_list_create(&avi->message_list_nodes) == 0 &&
              zws_avi_message_list_create(&avi->message_list_endpoints) == 0 &&
              zws_avi_message_list_create(&avi->message_list_interfaces) == 0;
    int count = 0;
    const zws_avi_family_t *families = zws_avi_families(&count);
    // The loop ends at the first family whose init fails. Rows without an init are skipped.
    for (int i = 0; ok && i < count; i++) {
        if (families[i].init && families[i].init(list_of_level(avi, families[i].level)) != 0)
            ok = false;
    }
    // Cleanup runs in the reverse order of building: lists, then context, then the struct.
    if (!ok) {
        destroy_lists(avi);
        zw_avro_exit(avi->avro);
        delete avi;
        return 22;
    }
    g_avi = avi;
    *avi_p = avi;
    return 0;
}

void zws_avi_exit(zws_avi_t avi)
{
    // A null handle is ignored.
    if (!avi)
        return;
    destroy_lists(avi);
    zw_avro_exit(avi->avro);
    // Clearing the global lets a later zws_avi_init build a new registry.
    if (g_avi == avi)
        g_avi = nullptr;
    delete avi;
}

// None of the getters checks for null. The returned handles stay owned by the registry and are
// valid only until zws_avi_exit.
zw_avro_t zws_avi_get_avro(zws_avi_t avi) { return avi->avro; }
zwu_array_list_t zws_avi_get_message_list_root(zws_avi_t avi) { return avi->message_list_root; }
zwu_array_list_t zws_avi_get_message_list_ifttt(zws_avi_t avi) { return avi->message_list_ifttt; }
zwu_array_list_t zws_avi_get_message_list_networks(zws_avi_t avi) { return avi->message_list_networks; }
zwu_array_list_t zws_avi_get_message_list_nodes(zws_avi_t avi) { return avi->message_list_nodes; }
zwu_array_list_t zws_avi_get_message_list_endpoints(zws_avi_t avi) { return avi->message_list_endpoints; }
zwu_array_list_t zws_avi_get_message_list_interfaces(zws_avi_t avi) { return avi->message_list_interfaces; }

int zws_avi_get_avi_message_from_cgi_uri(zwu_array_list_t list, const char *cgi_uri, const char **message_name,
                                         const char **error_text, const zws_avi_message_t **message_p)
{
    // A null list or URI gives size 0, so the failure path below logs the URI as "" and returns
    // 22.
    const int size = list && cgi_uri ? zwu_array_list_size(list) : 0;
    for (int i = 0; i < size; i++) {
        const auto *message = static_cast<const zws_avi_message_t *>(zwu_array_list_get(list, i));
        // Root descriptors have a single URI and no sub-command, so the first URI match is the
        // answer. The outputs are written only on a match.
        if (text_equal(message->cgi_uri, cgi_uri)) {
            *error_text = message->error_text;
            *message_p = message;
            *message_name = message->avro_message_name;
            return 0;
        }
    }
    ZWS_LOG_ERROR("Failed to match with supported avro messages for '%s'", cgi_uri ? cgi_uri : "");
    return 22;
}

int zws_avi_get_avi_message_networks_from_cgi_uri(zwu_array_list_t list, const char *cgi_uri, int cgi_sub_command,
                                                  const char **message_name, const char **error_text,
                                                  const zws_avi_message_networks_t **message_p)
{
    // Passing null for the index is what keeps the network level without an error-text index.
    return lookup_by_uri(list, cgi_uri, cgi_sub_command, message_name, error_text, nullptr, message_p);
}

int zws_avi_get_avi_message_nodes_from_cgi_uri(zwu_array_list_t list, const char *cgi_uri, int cgi_sub_command,
                                               const char **message_name, const char **error_text,
                                               int *error_text_index, const zws_avi_message_nodes_t **message_p)
{
    // The same walk as the endpoint lookup; the two differ only in descriptor type.
    return lookup_by_uri(list, cgi_uri, cgi_sub_command, message_name, error_text, error_text_index, message_p);
}

int zws_avi_get_avi_message_endpoints_from_cgi_uri(zwu_array_list_t list, const char *cgi_uri, int cgi_sub_command,
                                                   const char **message_name, const char **error_text,
                                                   int *error_text_index,
                                                   const zws_avi_message_endpoints_t **message_p)
{
    return lookup_by_uri(list, cgi_uri, cgi_sub_command, message_name, error_text, error_text_index, message_p);
}

int zws_avi_get_avi_message_interfaces_from_cgi_uri(zwu_array_list_t list, const char *cgi_uri, int cgi_sub_command,
                                                    const char **message_name, const char **error_text,
                                                    int *error_text_index,
                                                    const zws_avi_message_interfaces_t **message_p)
{
    // The interface matcher adds the passive and setup variants to the plain sub-command match.
    return lookup_by_uri<zws_avi_message_interfaces_t, match_interface>(list, cgi_uri, cgi_sub_command, message_name,
                                                                        error_text, error_text_index, message_p);
}
