// The web message descriptors and their handler types: what a message
// family declares and what the service layer reads of the message a request
// matched. Constant data, no code.
#pragma once

#include "util/zwu_array.h"

#include <avro.h>

#include <array>
#include <cstddef>

// One form pair of the request body: both texts point into the body, as
// they arrived (not percent-decoded).
struct zws_key_value_t {
    char *key;
    char *value;
};

// Fills the request's `parameter` record from the pairs the service layer
// did not consume, in request order.
typedef int (*zws_avi_message_argument_t)(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// Writes one form of the answer (web_api_version 1: older form, 2: current
// form) of a root or network message into `out`.
typedef int (*zws_avi_message_result_t)(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
// The same for node, endpoint and interface messages, with the combined id
// of the addressed node, endpoint or interface.
typedef int (*zws_avi_message_nodes_result_t)(int web_api_version, unsigned long combo_id, avro_value_t *parameter,
                                              zwu_string_buffer_t out);
typedef zws_avi_message_nodes_result_t zws_avi_message_endpoints_result_t;
typedef zws_avi_message_nodes_result_t zws_avi_message_interfaces_result_t;

// A missing handler is null; a missing second CGI URI is null; `error_text`
// is "" where the message has none; `cgi_sub_command` is -1 where the
// command takes none.
struct zws_avi_message_t {
    const char *cgi_uri;
    const char *avro_message_name;
    zws_avi_message_argument_t argument_handler;
    zws_avi_message_result_t result_handler;
    const char *error_text;
};

// The network, node and endpoint descriptors differ only in their result
// handler; `Level` keeps the three kinds apart as types.
template <typename Result, int Level>
struct zws_avi_level_message_t {
    const char *cgi_uri[2]; // current command name, older alias or null
    int cgi_sub_command;
    const char *avro_message_name;
    zws_avi_message_argument_t argument_handler;
    Result result_handler;
    const char *error_text;
};

using zws_avi_message_networks_t = zws_avi_level_message_t<zws_avi_message_result_t, 1>;
using zws_avi_message_nodes_t = zws_avi_level_message_t<zws_avi_message_nodes_result_t, 2>;
using zws_avi_message_endpoints_t = zws_avi_level_message_t<zws_avi_message_endpoints_result_t, 3>;

struct zws_avi_message_interfaces_t {
    const char *cgi_uri[2];
    int cgi_sub_command;
    int is_passive_supported; // sub-command + 1 selects the same message, passive
    int is_setup_supported;   // sub-command 1 is answered without kestrund
    const char *avro_message_name;
    zws_avi_message_argument_t argument_handler;
    zws_avi_message_interfaces_result_t result_handler;
    const char *error_text;
};

// What every descriptor of an interface family shares: its two CGI URIs and
// its error-text key.
struct zws_avi_if_class_t {
    const char *cgi_uri[2];
    const char *error_text;
};

// One interface message of a family, its fields named; what a row leaves out
// is null or off.
struct zws_avi_if_row_t {
    int sub_command;
    const char *name;
    zws_avi_message_argument_t argument = nullptr;
    zws_avi_message_interfaces_result_t result = nullptr;
    bool passive = false; // sub-command + 1 selects the same message, passive
    bool setup = false;   // sub-command 1 is answered without kestrund
};

// A family's descriptors: its rows under its class, in row order.
template <std::size_t N>
constexpr std::array<zws_avi_message_interfaces_t, N> zws_avi_if_family(const zws_avi_if_class_t &family,
                                                                        const zws_avi_if_row_t (&rows)[N])
{
    std::array<zws_avi_message_interfaces_t, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        table[i] = {{family.cgi_uri[0], family.cgi_uri[1]},
                    rows[i].sub_command,
                    rows[i].passive ? 1 : 0,
                    rows[i].setup ? 1 : 0,
                    rows[i].name,
                    rows[i].argument,
                    rows[i].result,
                    family.error_text};
    }
    return table;
}
