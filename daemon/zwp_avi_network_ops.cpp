/*
 * Defines the network operation messages. Some start add, remove, replace, update, NIF, initiate,
 * migrate, reset or abort on the host controller. Others answer its Security 2 prompts or read the
 * Security 2 data its callbacks stored. Arguments are read into one shared args_t through
 * per-message row tables, which also bound the value ranges. Each starting call runs the library
 * function through op_start, which marks the operation current before the call and restores the
 * earlier fields if the library refuses. Getters allocate a small record, fill it from the
 * network, and a hand-written writer puts it into Avro fields. Every message registers with flag 1
 * and so needs the descriptor tree.
 */
#include "daemon/zwp_avi_network_ops.h"

#include "avi/zw_avro.h"
#include "daemon/zwp_alloc.h"
#include "daemon/zwp_avi_message.h"
#include "daemon/zwp_avi_rows.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_net.h"
#include "daemon/zwp_text.h"
#include "hcapi/include/zwnet.h"

#include <new>
#include <string>

namespace {

// The arguments of the operation messages; each reads the members its
// rows name, the others keep their defaults.
struct args_t {
    int32_t node_id = 0;
    int32_t is_broadcast = 0;
    int32_t granted_keys = 0;
    int32_t grant_csa = 0;
    int32_t accept = 0;
    // Empty unless the message's rows read a dsk. sec2_req then passes no DSK.
    std::string dsk;
};

// The largest node id of a Z-Wave network; an id beyond it would reach the
// library cut to its low byte, another node.
constexpr zw_avro_row_spec node_id_range{.min = 0, .max = 232};

// The range check happens while reading, so the later casts to uint8_t keep the value. For
// example, 232 passes and 300 is refused.
constexpr auto node_id_row = zw_avro_field<&args_t::node_id>("node_id", node_id_range);
// Optional: a missing dsk leaves the string empty.
constexpr auto dsk_optional_row = zw_avro_field<&args_t::dsk>("dsk", {.required = false});

constexpr zw_avro_row<args_t> dsk_optional[] = {dsk_optional_row};
constexpr zw_avro_row<args_t> node_id_only[] = {node_id_row};
constexpr zw_avro_row<args_t> node_id_dsk[] = {node_id_row, dsk_optional_row};
constexpr zw_avro_row<args_t> send_nif_fields[] = {
    node_id_row,
    zw_avro_field<&args_t::is_broadcast>("is_broadcast"),
};
// granted_keys must fit one byte. grant_csa may be absent, which leaves it 0, and otherwise must
// be 0 or 1.
constexpr zw_avro_row<args_t> grant_fields[] = {
    zw_avro_field<&args_t::granted_keys>("granted_keys", {.min = 0, .max = 0xFF}),
    zw_avro_field<&args_t::grant_csa>("grant_csa", {.required = false, .min = 0, .max = 1}),
};
// Both fields are required. accept is 0 or 1.
constexpr zw_avro_row<args_t> accept_fields[] = {
    zw_avro_field<&args_t::accept>("accept", {.min = 0, .max = 1}),
    zw_avro_field<&args_t::dsk>("dsk"),
};

// An empty DSK is no DSK.
zwnet_sec2_req_t sec2_req(zwp_net_t *net, const args_t &args)
{
    // The request points into args.dsk, so it stays usable only as long as the arguments record.
    return {net, zwp_net_add_node_sec2_cb, args.dsk.empty() ? nullptr : args.dsk.c_str()};
}

// Runs the call that starts operation `op`. The operation is current
// before the call, so that a notification the library sends before the
// call returns finds it; a refused call puts the fields back as they were.
template <typename Call>
int op_start(zwp_net_t *net, uint8_t op, const char *failure_format, Call call)
{
    // zwp_net_op_begin makes op current and returns the fields it replaced.
    const zwp_net_op_state_t saved = zwp_net_op_begin(net, op);
    const int rc = call(zwp_net_hc_get(net));
    if (rc != 0) {
        // A nonzero library result puts the saved fields back, logs the error text and fails the
        // message.
        zwp_net_op_restore(net, op, &saved);
        ZWS_LOG_ERROR(failure_format, zwp_err_str(rc));
        return 22;
    }
    return 0;
}

int node_add_call(zwp_net_t *net, void *arguments, void **)
{
    const zwnet_sec2_req_t req = sec2_req(net, zwp_avi_args_of<args_t>(arguments));
    // zwnet_add gets 1, the Security 2 request and 0 as its last argument. The on-behalf message
    // below differs only in that last argument, 1.
    return op_start(net, ZWNET_OP_ADD_NODE, "zwnet_add() with 'add' failed with '%s'",
                    [&](zwnet_p hc) { return zwnet_add(hc, 1, &req, 0); });
}

int node_add_on_behalf_call(zwp_net_t *net, void *arguments, void **)
{
    const zwnet_sec2_req_t req = sec2_req(net, zwp_avi_args_of<args_t>(arguments));
    return op_start(net, ZWNET_OP_ADD_NODE, "zwnet_add() with 'add on-behalf' failed with '%s'",
                    [&](zwnet_p hc) { return zwnet_add(hc, 1, &req, 1); });
}

int node_remove_call(zwp_net_t *net, void *, void **)
{
    // Remove uses the same library call with 0 and no Security 2 request.
    return op_start(net, ZWNET_OP_RM_NODE, "zwnet_add() with 'remove' failed with '%s'",
                    [](zwnet_p hc) { return zwnet_add(hc, 0, nullptr, 0); });
}

int failed_node_remove_call(zwp_net_t *net, void *arguments, void **)
{
    // node_id_range limits the id to 0..232, so the cast to uint8_t keeps it.
    const auto node_id = static_cast<uint8_t>(zwp_avi_args_of<args_t>(arguments).node_id);
    return op_start(net, ZWNET_OP_RM_FAILED_ID, "zwnet_fail() with 'remove' failed with '%s'",
                    [&](zwnet_p hc) { return zwnet_fail(hc, node_id, 0, nullptr, 0); });
}

// Shared by both replace messages. on_behalf is passed through as zwnet_fail's last argument.
int failed_node_replace(zwp_net_t *net, void *arguments, int on_behalf)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    const zwnet_sec2_req_t req = sec2_req(net, args);
    const auto node_id = static_cast<uint8_t>(args.node_id);
    return op_start(net, ZWNET_OP_RP_NODE, "zwnet_fail() with 'replace' failed with '%s'",
                    [&](zwnet_p hc) { return zwnet_fail(hc, node_id, 1, &req, on_behalf); });
}

int failed_node_replace_call(zwp_net_t *net, void *arguments, void **)
{
    return failed_node_replace(net, arguments, 0);
}

int failed_node_replace_on_behalf_call(zwp_net_t *net, void *arguments, void **)
{
    return failed_node_replace(net, arguments, 1);
}

int node_update_call(zwp_net_t *net, void *arguments, void **)
{
    const zwnode_desc_t *node = nullptr;
    const auto node_id = static_cast<uint32_t>(zwp_avi_args_of<args_t>(arguments).node_id);
    // An id not in the tree fails here, before any operation state changes.
    if (zwp_desc_node_find(zwp_net_desc_tree_get(net), node_id, &node) != 0)
        return 22;
    // The node is recorded on the network before the operation becomes current.
    zwp_net_updated_node_set(net, node);
    return op_start(net, ZWNET_OP_NODE_UPDATE, "zwnode_update() failed with '%s'",
                    [&](zwnet_p) { return zwnode_update(node); });
}

int update_call(zwp_net_t *net, void *, void **)
{
    return op_start(net, ZWNET_OP_UPDATE, "zwnet_update() failed with '%s'",
                    [](zwnet_p hc) { return zwnet_update(hc); });
}

int send_nif_call(zwp_net_t *net, void *arguments, void **)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    const zwnode_desc_t *node = nullptr;
    // A broadcast looks up no node and passes a null node. A directed send needs the node in the
    // tree.
    if (args.is_broadcast == 0 &&
        zwp_desc_node_find(zwp_net_desc_tree_get(net), static_cast<uint32_t>(args.node_id), &node) != 0)
        return 22;
    // Any nonzero is_broadcast becomes 1.
    const uint8_t broadcast = args.is_broadcast != 0 ? 1 : 0;
    return op_start(net, ZWNET_OP_SEND_NIF, "zwnet_send_nif() failed with '%s'",
                    [&](zwnet_p hc) { return zwnet_send_nif(hc, node, broadcast); });
}

int initiate_call(zwp_net_t *net, void *, void **)
{
    // The network is the context for zwp_net_local_dsk_cb, the callback that takes the local DSK.
    return op_start(net, ZWNET_OP_INITIATE, "zwnet_initiate() failed with '%s'",
                    [net](zwnet_p hc) { return zwnet_initiate(hc, zwp_net_local_dsk_cb, net); });
}

int migrate_call(zwp_net_t *net, void *, void **)
{
    return op_start(net, ZWNET_OP_MIGRATE, "zwnet_migrate() failed with '%s'",
                    [](zwnet_p hc) { return zwnet_migrate(hc); });
}

int reset_call(zwp_net_t *net, void *, void **)
{
    return op_start(net, ZWNET_OP_RESET, "zwnet_reset() failed with '%s'", [](zwnet_p hc) { return zwnet_reset(hc); });
}

int abort_call(zwp_net_t *net, void *, void **)
{
    // Abort does not go through op_start. zwp_net_op_abort_finish is told whether the library
    // accepted the abort, and a refusal still fails the message.
    const int rc = zwnet_abort(zwp_net_hc_get(net));
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_abort() failed with '%s'", zwp_err_str(rc));
        zwp_net_op_abort_finish(net, false);
        return 22;
    }
    return zwp_net_op_abort_finish(net, true);
}

int grant_key_call(zwp_net_t *net, void *arguments, void **)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    // The read ranges, 0..255 and 0..1, keep both casts value-preserving.
    const auto keys = static_cast<uint8_t>(args.granted_keys);
    const auto csa = static_cast<uint8_t>(args.grant_csa);
    const int rc = zwnet_add_sec2_grant_key(zwp_net_hc_get(net), keys, csa);
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_add_sec2_grant_key()  with grant key %u grant_csa %u failed with '%s'", keys, csa,
                      zwp_err_str(rc));
        return 22;
    }
    return 0;
}

int accept_call(zwp_net_t *net, void *arguments, void **)
{
    const args_t &args = zwp_avi_args_of<args_t>(arguments);
    const auto accept = static_cast<uint8_t>(args.accept);
    // The dsk row is required for this message, so the text passed is the one the client sent.
    const int rc = zwnet_add_sec2_accept(zwp_net_hc_get(net), accept, args.dsk.c_str());
    if (rc != 0) {
        ZWS_LOG_ERROR("zwnet_add_sec2_accept()  with accept: %u and dsk: %s failed with '%s'", accept,
                      args.dsk.c_str(), zwp_err_str(rc));
        return 22;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The Security 2 data the library's callbacks left, while it waits for it.
// ---------------------------------------------------------------------------

struct dsk_results {
    // Shared by the DSK getters. The local and pre-kit getters set only dsk.
    uint8_t pin_required = 0;
    std::string dsk;
};

int req_key_get_call(zwp_net_t *net, void *, void **results)
{
    auto *made = zwp_record_new<zwp_net_s2_keys_t>();
    if (!made)
        return 22;
    // Fails when the network has no requested keys stored, and frees the record.
    if (zwp_net_s2_req_keys_get(net, made) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

int req_key_get_result(void *results, avro_value_t *parameter)
{
    const auto *keys = static_cast<const zwp_net_s2_keys_t *>(results);
    // A null record or any field that cannot be set fails with 22.
    if (!keys || zw_avro_field_set_int(parameter, "req_keys", keys->req_keys) != 0 ||
        zw_avro_field_set_int(parameter, "req_csa", keys->req_csa) != 0 ||
        zw_avro_field_set_string(parameter, "csa_pin", keys->csa_pin) != 0)
        return 22;
    return 0;
}

int dsk_get_call(zwp_net_t *net, void *, void **results)
{
    auto *made = zwp_record_new<dsk_results>();
    if (!made)
        return 22;
    if (zwp_net_s2_dsk_get(net, &made->pin_required, &made->dsk) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

int dsk_get_result(void *results, avro_value_t *parameter)
{
    const auto *dsk = static_cast<const dsk_results *>(results);
    if (!dsk || zw_avro_field_set_int(parameter, "pin_required", dsk->pin_required) != 0 ||
        zw_avro_field_set_string(parameter, "dsk", dsk->dsk.c_str()) != 0)
        return 22;
    return 0;
}

int prekit_dsk_get_call(zwp_net_t *net, void *, void **results)
{
    zwp_net_op_state_t state{};
    zwp_net_op_state_get(net, &state);
    // Answers only while add-node is current with status 3. Otherwise it fails without allocating.
    if (state.current != ZWNET_OP_ADD_NODE || state.status != 3)
        return 22;
    auto *made = zwp_record_new<dsk_results>();
    if (!made)
        return 22;
    // Sized for the longest DSK text plus its terminating null.
    char dsk[ZWNET_DSK_TEXT_MAX + 1];
    // Assigning to the std::string may throw std::bad_alloc. It is caught, logged and turned into
    // 22 after freeing the record.
    try {
        if (zwp_net_prekit_dsk_get(net, dsk, sizeof dsk) != 0) {
            delete made;
            return 22;
        }
        made->dsk = dsk;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

int prekit_dsk_get_result(void *results, avro_value_t *parameter)
{
    const auto *dsk = static_cast<const dsk_results *>(results);
    return dsk && zw_avro_field_set_string(parameter, "dsk", dsk->dsk.c_str()) == 0 ? 0 : 22;
}

int local_dsk_get_call(zwp_net_t *net, void *, void **results)
{
    auto *made = zwp_record_new<dsk_results>();
    if (!made)
        return 22;
    if (zwp_net_local_dsk_get(net, &made->dsk) != 0) {
        delete made;
        return 22;
    }
    *results = made;
    return 0;
}

int local_dsk_get_result(void *results, avro_value_t *parameter)
{
    const auto *dsk = static_cast<const dsk_results *>(results);
    return dsk && zw_avro_field_set_string(parameter, "local_dsk", dsk->dsk.c_str()) == 0 ? 0 : 22;
}

// Frees the args_t record each row reader made.
constexpr auto free_args = zwp_record_free<args_t>;

// Starting and answering messages have no result writer, so they reply only with success or
// failure. The getters pair their writer with a free for their record type.
constexpr zwp_avi_message_networks ops_messages[] = {
    {"network_node_prekit_dsk_get", nullptr, nullptr, prekit_dsk_get_call, 1, prekit_dsk_get_result,
     zwp_record_free<dsk_results>},
    {"network_node_add", zwp_avi_rows_reader<args_t, dsk_optional>, free_args, node_add_call, 1, nullptr, nullptr},
    {"network_node_add_on_behalf", zwp_avi_rows_reader<args_t, dsk_optional>, free_args, node_add_on_behalf_call, 1,
     nullptr, nullptr},
    {"network_node_add_req_key_get", nullptr, nullptr, req_key_get_call, 1, req_key_get_result,
     zwp_record_free<zwp_net_s2_keys_t>},
    {"network_node_add_grant_key_set", zwp_avi_rows_reader<args_t, grant_fields>, free_args, grant_key_call, 1, nullptr,
     nullptr},
    {"network_node_add_dsk_get", nullptr, nullptr, dsk_get_call, 1, dsk_get_result, zwp_record_free<dsk_results>},
    {"network_node_add_accept", zwp_avi_rows_reader<args_t, accept_fields>, free_args, accept_call, 1, nullptr, nullptr},
    {"network_node_remove", nullptr, nullptr, node_remove_call, 1, nullptr, nullptr},
    {"network_failed_node_remove", zwp_avi_rows_reader<args_t, node_id_only>, free_args, failed_node_remove_call, 1,
     nullptr, nullptr},
    {"network_failed_node_replace", zwp_avi_rows_reader<args_t, node_id_dsk>, free_args, failed_node_replace_call, 1,
     nullptr, nullptr},
    {"network_failed_node_replace_on_behalf", zwp_avi_rows_reader<args_t, node_id_dsk>, free_args,
     failed_node_replace_on_behalf_call, 1, nullptr, nullptr},
    {"network_node_update", zwp_avi_rows_reader<args_t, node_id_only>, free_args, node_update_call, 1, nullptr, nullptr},
    {"network_update", nullptr, nullptr, update_call, 1, nullptr, nullptr},
    {"network_send_NIF", zwp_avi_rows_reader<args_t, send_nif_fields>, free_args, send_nif_call, 1, nullptr, nullptr},
    {"network_initiate", nullptr, nullptr, initiate_call, 1, nullptr, nullptr},
    {"network_initiate_local_dsk_get", nullptr, nullptr, local_dsk_get_call, 1, local_dsk_get_result,
     zwp_record_free<dsk_results>},
    {"network_migrate_primary", nullptr, nullptr, migrate_call, 1, nullptr, nullptr},
    {"network_reset", nullptr, nullptr, reset_call, 1, nullptr, nullptr},
    {"network_operation_abort", nullptr, nullptr, abort_call, 1, nullptr, nullptr},
};

} // namespace

int zwp_avi_networks_ops_register(zwu_array_list_t list)
{
    // Registers in table order and stops at the first failure, leaving earlier entries registered.
    for (const zwp_avi_message_networks &message : ops_messages) {
        if (zwp_avi_network_message_register(list, &message) != 0)
            return 22;
    }
    return 0;
}
