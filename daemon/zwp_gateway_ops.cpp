#include "daemon/zwp_gateway_ops.h"

#include "daemon/zwp_log.h"
#include "daemon/zwp_zwave_client.h"

#include <atomic>

namespace {

constexpr zwp_gateway_ops_t no_list_ops{};
std::atomic<const zwp_gateway_ops_t *> g_ops{&no_list_ops};

zwp_zwave_client_t *client_of(zwp_net_list_t *net_list)
{
    const zwp_gateway_ops_t *ops = g_ops.load();
    return ops->client_get ? ops->client_get(net_list) : nullptr;
}

// On the recheck's thread, the way a gateway set goes: the gateway lock held
// across the choice and the spawn, so that a set never meets half of it.
int stored_gateway_spawn(void *user)
{
    auto *net_list = static_cast<zwp_net_list_t *>(user);
    const zwp_gateway_ops_t *ops = g_ops.load();
    if (!ops->client_lock || !ops->client_unlock || !ops->spawn || ops->client_lock(net_list) != 0)
        return 22;
    int result = 0;
    if (zwp_zwave_client_stored_take(client_of(net_list)) == 0 && ops->spawn(net_list, nullptr) != 0) {
        ZWS_LOG_ERROR("portal_client_spawn failed");
        result = 22;
    }
    ops->client_unlock(net_list);
    return result;
}

} // namespace

void zwp_gateway_ops_set(const zwp_gateway_ops_t *ops) { g_ops.store(ops ? ops : &no_list_ops); }

const zwp_gateway_ops_t *zwp_gateway_ops_get() { return g_ops.load(); }

int zwp_gateway_recheck_start(zwp_net_list_t *net_list)
{
    zwp_zwave_client_t *client = client_of(net_list);
    return client ? zwp_zwave_client_recheck_start(client, stored_gateway_spawn, net_list) : 0;
}

void zwp_gateway_recheck_stop(zwp_net_list_t *net_list) { zwp_zwave_client_recheck_stop(client_of(net_list)); }
