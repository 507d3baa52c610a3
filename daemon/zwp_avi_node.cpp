/*
 * Turns node-level and endpoint-level AVI messages into calls on the node library, and provides
 * the UTF-8 cut used to keep texts whole. Each message descriptor links four steps: an argument
 * parser that turns the Avro parameter into a heap record, a call that uses that record and makes
 * a result record, a result writer that puts the record back into Avro, and free functions for
 * both records. Endpoint and interface listings write no Avro themselves. Their row tables say how
 * each descriptor field maps to an Avro field, and the shared rows writer emits them. The two
 * register functions add every table entry to a list given by the caller, and they stop at the
 * first refusal.
 */
#include "daemon/zwp_avi_node.h"

#include "avi/zw_avro.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_avi_rows.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_text.h"
#include "hcapi/include/zwnode.h"
#include "util/zwu_number.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The command queue of a sleeping node
// ---------------------------------------------------------------------------

struct queue_state {
    int32_t state = 0;
};

// On success, *arguments owns a new queue_state. Any failure returns 22 and leaves *arguments
// untouched, so the caller has nothing to free.
int queue_state_argument(avro_value_t *parameter, void **arguments)
{
    int32_t state = 0;
    if (!parameter || zw_avro_field_get_int(parameter, "state", &state) != 0)
        return 22;
    // A nonzero range-check result refuses the value before anything is allocated, so this path
    // has nothing to free.
    if (zwu_number_is_uint8(state) != 0) {
        ZWS_LOG_ERROR("Invalid enable state: %d", static_cast<int>(state));
        return 22;
    }
    auto *made = zwp_record_new<queue_state>();
    if (!made)
        return 22;
    made->state = state;
    *arguments = made;
    return 0;
}

// Copies the record's state into the reply's "state" field. A null record or a failed set both
// give 22.
int queue_state_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const queue_state *>(results);
    return r && zw_avro_field_set_int(parameter, "state", r->state) == 0 ? 0 : 22;
}

// Collapses every library status into the daemon's one failure code. Zero passes through, and
// anything else is logged with the call's name and error text and becomes 22.
int library_result(const char *call, int result)
{
    if (result == 0)
        return 0;
    ZWS_LOG_ERROR("%s failed with '%s'", call, zwp_err_str(result));
    return 22;
}

// The node library fills the enable flag, and a new queue_state carries it as the result.
int queue_enable_get_call(const zwnode_desc_t *node, void *, void **results)
{
    uint8_t enabled = 0;
    if (library_result("zwnode_cmd_q_ena_get()", zwnode_cmd_q_ena_get(node, &enabled)) != 0)
        return 22;
    auto *made = zwp_record_new<queue_state>();
    if (!made)
        return 22;
    // Any nonzero flag is reported as 1; a flag of 5, for example, becomes 1, so clients only ever
    // see 0 or 1.
    made->state = enabled ? 1 : 0;
    *results = made;
    return 0;
}

// Applies the requested state, then echoes it in a new record. This lets one writer,
// queue_state_result, serve both the get and the set messages.
int queue_enable_set_call(const zwnode_desc_t *node, void *arguments, void **results)
{
    const auto *wanted = static_cast<const queue_state *>(arguments);
    if (!wanted)
        return 22;
    if (library_result("zwnode_cmd_q_ena_set()",
                       zwnode_cmd_q_ena_set(node, static_cast<uint8_t>(wanted->state))) != 0)
        return 22;
    auto *made = zwp_record_new<queue_state>();
    if (!made)
        return 22;
    // The echo is the value that was asked for, not a value read back from the node.
    made->state = wanted->state;
    *results = made;
    return 0;
}

struct queue_list {
    // Command class codes as the library returned them, in its order.
    std::vector<uint16_t> classes;
};

// The library returns a count and a malloc'd array of codes, and this function frees that array
// with std::free on every path. A null array gives an empty list.
int queue_get_call(const zwnode_desc_t *node, void *, void **results)
{
    uint16_t *codes = nullptr;
    const int count = zwnode_cmd_q_get(node, &codes);
    if (count < 0) {
        std::free(codes);
        // A negative count is the library's error code, so it is logged and reported as 22.
        return library_result("zwnode_cmd_q_get()", count);
    }
    auto *made = zwp_record_new<queue_list>();
    if (made) {
        // Copying the codes can throw std::bad_alloc. The catch keeps the exception inside this
        // function and turns it into the usual 22.
        try {
            if (codes)
                made->classes.assign(codes, codes + count);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            delete made;
            made = nullptr;
        }
    }
    std::free(codes);
    if (!made)
        return 22;
    *results = made;
    return 0;
}

// Fills the reply's array one code at a time. A failing append returns 22 at once, with the codes
// before it already in the array.
int queue_get_result(void *results, avro_value_t *parameter)
{
    const auto *r = static_cast<const queue_list *>(results);
    if (!r)
        return 22;
    // Both failures name the list by its older name, as clients know it.
    constexpr const char *text = "Failed to get the field 'commandq_list': %s";
    avro_value_t array;
    if (zw_avro_rows_field(parameter, "commandqueue_list", text, &array) != 0)
        return 22;
    for (uint16_t cls : r->classes) {
        avro_value_t element;
        // A failed append is mapped to -1 so that zw_avro_rows_check logs it with the same text as
        // a failed set.
        const int rc = avro_value_append(&array, &element, nullptr) != 0 ? -1 : avro_value_set_int(&element, cls);
        if (zw_avro_rows_check(rc, text) != 0)
            return 22;
    }
    return 0;
}

// Takes no arguments and makes no results, so its table entry has no handlers and no free
// functions.
int queue_cancel_call(const zwnode_desc_t *node, void *, void **)
{
    return library_result("zwnode_cmd_q_cancel()", zwnode_cmd_q_cancel(node));
}

// ---------------------------------------------------------------------------
// The endpoints of a node
// ---------------------------------------------------------------------------

struct ep_list {
    // Endpoint descriptors filled by zwp_desc_node_eps_get, one for each endpoint of the node.
    std::vector<zwep_desc_t> eps;
};

// On a failed fill, the half-made record is deleted here, so *results is only set on success.
int ep_list_call(const zwnode_desc_t *node, void *, void **results)
{
    auto *made = zwp_record_new<ep_list>();
    if (!made)
        return 22;
    if (zwp_desc_node_eps_get(node, &made->eps) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

// A copy of a fixed-size text of the tree, terminated whatever it holds.
template <size_t N>
void text_copy(char (&to)[N], const char (&from)[N])
{
    // The whole array is copied, and then its last byte is overwritten so that strlen always stops
    // inside the buffer, even when the source used every byte.
    std::memcpy(to, from, N);
    to[N - 1] = '\0';
}

// The name or location, cut to whole UTF-8 sequences: a reply is only
// valid Avro with whole sequences in its strings.
template <auto Member> std::string ep_text(const zwep_desc_t &ep)
{
    char text[ZW_NAMELOC_SZ];
    text_copy(text, ep.*Member);
    // The cut also stops at the first invalid byte. For "Caf" followed by a lone 0xC3, the lead
    // byte wants 2 bytes but only 1 is left, so the text becomes "Caf".
    return std::string(text, zwp_utf8_cut_length(text, std::strlen(text), sizeof text - 1));
}

// The count never runs past the member array.
uint8_t aggregated_count(const zwep_desc_t &ep)
{
    // Both the "aggregated_ep_cnt" row and aggregated_write use this clamp, so the count sent
    // always matches the list length.
    return ep.aggr_ep_cnt < ZWEP_AGGR_MAX ? ep.aggr_ep_cnt : static_cast<uint8_t>(ZWEP_AGGR_MAX);
}

// A custom row that opens the array field named by the row and appends the first aggregated_count
// members. It stops with 22 at the first element that fails.
int aggregated_write(avro_value_t *record, const zwep_desc_t &ep, const zw_avro_row<zwep_desc_t> &row)
{
    avro_value_t members;
    if (zw_avro_rows_field(record, row.name, nullptr, &members) != 0)
        return 22;
    const uint8_t count = aggregated_count(ep);
    for (uint8_t i = 0; i < count; i++) {
        if (zw_avro_rows_int_element(&members, ep.aggr_members[i],
                                     "Failed to set value '%d' to the field aggregated_members : %s") != 0)
            return 22;
    }
    return 0;
}

template <auto Member> constexpr zw_avro_row<zwep_desc_t> plus_field(const char *name)
{
    // The lambda reaches one member of the endpoint's nested zwplus_info struct, so each Z-Wave
    // Plus field gets its own row.
    return zw_avro_value<zwep_desc_t, [](const zwep_desc_t &ep) { return ep.zwplus_info.*Member; }>(name);
}

// Each row names one field of an endpoint record, and it reads that value from a member, a
// function or a custom writer.
constexpr zw_avro_row<zwep_desc_t> ep_rows[] = {
    zw_avro_field<&zwep_desc_t::epid>("id"),
    zw_avro_field<&zwep_desc_t::generic>("generic_device_class"),
    zw_avro_field<&zwep_desc_t::specific>("specific_device_class"),
    zw_avro_value<zwep_desc_t, ep_text<&zwep_desc_t::name>>("name"),
    zw_avro_value<zwep_desc_t, ep_text<&zwep_desc_t::loc>>("location"),
    plus_field<&zwplus_info_t::zwplus_ver>("zwave_plus_version"),
    plus_field<&zwplus_info_t::role_type>("zwave_plus_role_type"),
    plus_field<&zwplus_info_t::node_type>("zwave_plus_node_type"),
    plus_field<&zwplus_info_t::instr_icon>("zwave_plus_installer_icon_type"),
    plus_field<&zwplus_info_t::usr_icon>("zwave_plus_user_icon_type"),
    zw_avro_value<zwep_desc_t, aggregated_count>("aggregated_ep_cnt"),
    zw_avro_custom<zwep_desc_t>("aggregated_ep_list", aggregated_write),
};

// The ep_rows are written for each element of eps, under "endpoint_list".
constexpr zw_avro_row<ep_list> ep_list_rows[] = {
    zw_avro_nested<&ep_list::eps, ep_rows>("endpoint_list",
                                           {.element = "Failed to get the field 'endpoint_list': %s"}),
};

// ---------------------------------------------------------------------------
// The interfaces of an endpoint
// ---------------------------------------------------------------------------

struct if_list {
    std::vector<zwif_desc_t> ifs;
};

// Works like ep_list_call, one level down: the endpoint's interface descriptors become the result
// record.
int if_list_call(const zwep_desc_t *ep, void *, void **results)
{
    auto *made = zwp_record_new<if_list>();
    if (!made)
        return 22;
    if (zwp_desc_ep_ifs_get(ep, &made->ifs) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

constexpr zw_avro_row<zwif_desc_t> if_rows[] = {
    zw_avro_field<&zwif_desc_t::cls>("id"),
    zw_avro_value<zwif_desc_t, [](const zwif_desc_t &i) { return zwp_cc_name_get(i.cls, i.ver); }>("name"),
    zw_avro_field<&zwif_desc_t::ver>("version"),
    zw_avro_field<&zwif_desc_t::real_ver>("real_version"),
    zw_avro_value<zwif_desc_t, [](const zwif_desc_t &i) { return i.propty & 0x01; }>("secure_access"),
    zw_avro_value<zwif_desc_t, [](const zwif_desc_t &i) { return (i.propty >> 1) & 0x01; }>("unsecure_access"),
};

// Unlike the endpoint list, this table gives an error text both for getting the field and for each
// element.
constexpr zw_avro_row<if_list> if_list_rows[] = {
    zw_avro_nested<&if_list::ifs, if_rows>("interface_list",
                                           {.field = "Failed to get the field 'interface_list': %s",
                                            .element = "Failed to get the field 'interface_list': %s"}),
};

// ---------------------------------------------------------------------------
// Name and location of an endpoint
// ---------------------------------------------------------------------------

// Both texts as the endpoint keeps them: at most 32 bytes, cut between
// whole UTF-8 sequences.
void nameloc_text_set(char (&to)[ZW_NAMELOC_SZ], const char *from)
{
    // A sequence that would cross the limit is dropped whole. If a 2-byte sequence starts at the
    // last free byte, the text ends just before it.
    const size_t length = zwp_utf8_cut_length(from, std::strlen(from), ZW_NAMELOC_SZ - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Reads both texts, cuts them into a new zwep_nameloc_t, and frees the two Avro strings on every
// path. The name is also freed when the location cannot be read.
int nameloc_argument(avro_value_t *parameter, void **arguments)
{
    char *name = nullptr;
    char *loc = nullptr;
    if (!parameter || zw_avro_field_get_string(parameter, "name", &name) != 0)
        return 22;
    if (zw_avro_field_get_string(parameter, "location", &loc) != 0) {
        zw_avro_field_free_string(name);
        return 22;
    }
    auto *made = zwp_record_new<zwep_nameloc_t>();
    // If allocation fails, both strings are still freed below and the function returns 22 with
    // *arguments untouched.
    if (made) {
        nameloc_text_set(made->name, name);
        nameloc_text_set(made->loc, loc);
        *arguments = made;
    }
    zw_avro_field_free_string(name);
    zw_avro_field_free_string(loc);
    return made ? 0 : 22;
}

int nameloc_call(const zwep_desc_t *ep, void *arguments, void **)
{
    const auto *wanted = static_cast<const zwep_nameloc_t *>(arguments);
    if (!wanted)
        return 22;
    // The library works on a local copy, so the request's parsed arguments stay as they were.
    zwep_nameloc_t nameloc = *wanted;
    const int result = zwep_nameloc_set(ep, &nameloc);
    // Queued for a sleeping node counts as set: the node takes it on waking.
    if (result != 0 && result != 1) {
        ZWS_LOG_ERROR("zwep_nameloc_set() failed with '%s'", zwp_err_str(result));
        return 22;
    }
    // The daemon's descriptor copy gets the new texts only after the library has accepted or
    // queued them.
    zwp_desc_ep_nameloc_store(ep, nameloc.name, nameloc.loc);
    return 0;
}

// The call slot is empty in the initializer and is then filled through its node member.
zwp_avi_message node_message(const char *name, zwp_avi_argument_handler_t argument, zwp_avi_free_t argument_free,
                             zwp_avi_node_call_t call, zwp_avi_result_handler_t result, zwp_avi_free_t result_free)
{
    zwp_avi_message message{name, argument, argument_free, {}, result, result_free};
    message.call.node = call;
    return message;
}

// Entries with no argument parser take no parameter. Cancel also has no result writer or free
// function.
const zwp_avi_message node_messages[] = {
    node_message("node_endpoint_list_get", nullptr, nullptr, ep_list_call,
                 zwp_avi_rows_writer<ep_list, ep_list_rows>, zwp_record_free<ep_list>),
    node_message("node_commandqueue_enable_get", nullptr, nullptr, queue_enable_get_call, queue_state_result,
                 zwp_record_free<queue_state>),
    node_message("node_commandqueue_enable_set", queue_state_argument, zwp_record_free<queue_state>,
                 queue_enable_set_call, queue_state_result, zwp_record_free<queue_state>),
    node_message("node_commandqueue_get", nullptr, nullptr, queue_get_call, queue_get_result,
                 zwp_record_free<queue_list>),
    node_message("node_commandqueue_cancel", nullptr, nullptr, queue_cancel_call, nullptr, nullptr),
};

// Endpoint calls take an endpoint descriptor, so these entries fill the endpoint-call form
// directly.
constexpr zwp_avi_message_endpoints endpoint_messages[] = {
    {"endpoint_interface_list_get", nullptr, nullptr, if_list_call, zwp_avi_rows_writer<if_list, if_list_rows>, zwp_record_free<if_list>},
    {"endpoint_node_naming_name_location_set", nameloc_argument, zwp_record_free<zwep_nameloc_t>, nameloc_call, nullptr,
     nullptr},
};

// Bytes of the UTF-8 sequence that starts at text[0], or 0 when none does.
size_t utf8_sequence_length(const unsigned char *text, size_t left)
{
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return lead ? 1 : 0;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The lead bytes 0x80 to 0xC1 fall through to 0. These are continuation bytes or the overlong
    // 2-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The check length > left comes first, so text[1] is only read when the buffer holds the whole
    // sequence.
    if (length > left || text[1] < low || text[1] > high)
        return 0;
    // Bytes from the third one on must be continuation bytes. For example, E2 82 AC passes with a
    // length of 3, while E2 82 41 gives 0.
    for (size_t i = 2; i < length; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

// Returns the length of the longest prefix that has only whole, valid sequences and is at most
// both length and max. For "ab" followed by C3 A9, with length 4 and max 3, the result is 2. A
// null text gives 0.
size_t zwp_utf8_cut_length(const char *text, size_t length, size_t max)
{
    if (!text)
        return 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    while (at < length) {
        const size_t sequence = utf8_sequence_length(bytes + at, length - at);
        if (sequence == 0 || at + sequence > max)
            break;
        at += sequence;
    }
    return at;
}

// Returns 22 at the first refusal, and the entries registered before it stay in the list.
int zwp_avi_nodes_register(zwu_array_list_t list)
{
    for (const zwp_avi_message &message : node_messages) {
        if (zwp_avi_node_message_register(list, &message) != 0)
            return 22;
    }
    return 0;
}

// Works like zwp_avi_nodes_register, over the endpoint table.
int zwp_avi_endpoints_register(zwu_array_list_t list)
{
    for (const zwp_avi_message_endpoints &message : endpoint_messages) {
        if (zwp_avi_endpoint_message_register(list, &message) != 0)
            return 22;
    }
    return 0;
}
