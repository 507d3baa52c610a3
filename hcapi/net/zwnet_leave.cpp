// The clean-up after the controller left its network.
#include "hcapi/net/zwnet_leave.h"

#include "hcapi/fac/zwfac.h"
#include "hcapi/zip/zip_appl.h"

#include <unistd.h>

// Nothing of the old network may live on into the new one, where a node
// that takes an old id would inherit it.
void zwnet_nw_leave_cleanup(zwnet_p net)
{
    while (net->ctl.next != nullptr) {
        const uint8_t id = net->ctl.next->nodeid;
        appl_node_ip_rm(net->appl.get(), id);
        zwnet_node_free(net, id);
    }
    // The facilities drop the old network's entries: a set whose post-set
    // poll is pending hears "cancelled" at once.
    if (net->dpoll_ctx != nullptr)
        zwdpoll_flush(net->dpoll_ctx);
    if (net->spoll_ctx != nullptr)
        zwspoll_flush(net->spoll_ctx);
    if (net->spv_ctx != nullptr)
        zwspv_flush(net->spv_ctx);
    if (net->wupoll_ctx != nullptr)
        zwwupoll_flush(net->wupoll_ctx);
    if (net->evtgen_ctx != nullptr)
        zwevtgen_flush(net->evtgen_ctx);
    if (net->nspoll_ctx != nullptr)
        zwnspoll_flush(net->nspoll_ctx);
    appl_seq_node_free(net->appl.get(), 255);
    net->ctl.s2_keys_valid = 1;
    net->ctl.s2_grnt_keys = 0x87;
    // The old LifeLine node is not ours to tell about a reset any more.
    if (!net->grps.empty())
        net->grps.front().member = 0;
    if (!net->nif_path.empty()) {
        unlink(net->nif_path.c_str());
        net->nif_path.clear();
    }
}
