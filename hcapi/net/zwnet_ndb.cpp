// Node database update from the gateway's node list and node information.
#include "hcapi/net/zwnet_ndb.h"

#include "hcapi/core/zwnode_q.h"
#include "hcapi/net/zwnet_cb.h"
#include "hcapi/net/zwnet_devrec.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Low four bits of a node's property byte: cleared when the node is rebuilt, and put back from the
// kept value when it already had an add flag.
constexpr uint8_t sec_flags_low = 0x0F;
// Granted-key bits that make a node count as added securely when its S2 keys are known; any one of
// them is enough.
constexpr uint8_t keys_mask = 0x87;
constexpr uint8_t node_list_len = APPL_NM_NODE_MASK_LEN;

// Bits are read lowest first within each byte, and bit i stands for node id i + 1: for i = 9 it
// reads bit 1 of byte 1, which is node 10.
bool bit_set(const uint8_t *bitmap, unsigned i) { return (bitmap[i / 8] >> (i % 8)) & 1; }

// Interfaces that the device itself listed without security: those a device
// record created (real version 0) do not count, or every node with such a
// record would look changed at each update.
int listed_unsecure_cnt(zwif_p first)
{
    // Interfaces made from a device record have real version 0 and are not counted, so such a
    // record never makes a node look changed.
    int n = 0;
    for (zwif_p i = first; i != nullptr; i = i->next)
        if ((i->propty & IF_PROPTY_UNSECURE) && i->real_ver != 0)
            ++n;
    return n;
}

// The list holds Basic in front. For example, list {0x20, 0x25} against a node that also has 0x26
// as a device-listed unsecure interface gives a count of 3 against 2, so the node counts as
// changed.
bool classes_changed(zwnode_p node, const appl_node_info_t *info, const std::vector<uint16_t> &list)
{
    if (node->basic != info->basic || node->ep.generic != info->gen || node->ep.specific != info->spec)
        return true;
    for (uint16_t cls : list)
        if (zwif_find_cls(node->ep.intf, cls) == nullptr)
            return true;
    return listed_unsecure_cnt(node->ep.intf) != static_cast<int>(list.size());
}

// The root interfaces of a class list, in its order: 0 or -12 (the
// interfaces made so far stay).
int root_if_create(zwnode_p node, const std::vector<uint16_t> &list)
{
    // Classes that already have an interface are skipped. Each new interface is version 1 and
    // unsecure, with its poll flags and event-clear time-out taken from zwnet_if_poll_flags_get.
    for (uint16_t cls : list) {
        if (zwif_find_cls(node->ep.intf, cls) != nullptr)
            continue;
        uint8_t propty = 0;
        uint16_t tmout = 0;
        zwnet_if_poll_flags_get(&node->ep, cls, 1, IF_PROPTY_UNSECURE, &propty, &tmout);
        zwif_p intf = zwif_create(cls, 1, propty);
        if (intf == nullptr)
            return ZW_ERR_MEMORY;
        intf->evt_clr_tmout = tmout;
        zwif_attach(&node->ep, intf);
    }
    return 0;
}

void dsk_copy(zwnode_p node, const zwnode_incl_extra_t *extra)
{
    if (extra == nullptr || extra->dsk == nullptr)
        return;
    // strncpy leaves the text unterminated when the DSK fills the room, so the last byte is set by
    // hand.
    std::strncpy(node->s2_dsk, extra->dsk, sizeof node->s2_dsk - 1);
    node->s2_dsk[sizeof node->s2_dsk - 1] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Class lists
// ---------------------------------------------------------------------------

const uint16_t *zwnet_cc_find(const uint16_t *list, uint16_t cls, uint8_t cnt)
{
    // Linear search of the first cnt entries; a null list finds nothing.
    if (list == nullptr)
        return nullptr;
    for (uint8_t i = 0; i < cnt; ++i)
        if (list[i] == cls)
            return &list[i];
    return nullptr;
}

// Keeps the first copy of each class, in order, and searches only the part already kept: {0x20,
// 0x25, 0x20, 0x26} becomes {0x20, 0x25, 0x26} and returns 3.
uint8_t zwnet_cc_dedup(uint16_t *list, uint8_t cnt)
{
    if (list == nullptr || cnt == 0)
        return 0;
    uint8_t kept = 0;
    for (uint8_t i = 0; i < cnt; ++i)
        if (zwnet_cc_find(list, list[i], kept) == nullptr)
            list[kept++] = list[i];
    return kept;
}

std::vector<uint16_t> zwnet_cc_prepend(uint16_t cls, const uint16_t *list, uint8_t cnt)
{
    std::vector<uint16_t> out;
    // An absent or empty list gives an empty result even though cls would have been put in front;
    // callers treat that as a node without classes.
    if (list == nullptr || cnt == 0)
        return out;
    // When cls is already in the list, the list is copied as it stands and cls keeps its own
    // place.
    if (zwnet_cc_find(list, cls, cnt) != nullptr) {
        out.assign(list, list + cnt);
        return out;
    }
    out.reserve(size_t(cnt) + 1);
    out.push_back(cls);
    out.insert(out.end(), list, list + cnt);
    // Cut to 255 entries so that the count still fits the uint8_t counts that callers use.
    if (out.size() > UINT8_MAX)
        out.resize(UINT8_MAX);
    return out;
}

// ---------------------------------------------------------------------------
// Node list
// ---------------------------------------------------------------------------

uint8_t zwnet_role_get(uint8_t ctl_role, uint8_t suc_id, uint8_t ctl_id)
{
    // Bit 0x02 and bit 0x04 of the role byte pick the result. For example, 0x06 with the SUC id
    // equal to the controller's id gives 3, and with a different SUC id gives 0.
    const bool incl = ctl_role & 0x02;
    const bool primary = ctl_role & 0x04;
    if (!incl && !primary)
        return 4;
    if (primary && !incl)
        return 0;
    if (incl && !primary)
        return suc_id == ctl_id ? 1 : 2;
    return suc_id == ctl_id ? 3 : 0;
}

// Two passes: nodes are made for set bits that have no record yet, then nodes whose bit is clear
// are removed. new_ids needs room for every new id.
int zwnet_node_list_update(zwnet_p net, const uint8_t *bitmap, uint8_t len, int notify, uint8_t *new_ids,
                           uint8_t *new_cnt)
{
    if (new_cnt != nullptr)
        *new_cnt = 0;
    if (net == nullptr || bitmap == nullptr)
        return ZW_ERR_VALUE;
    // Capped so that the bitmap is never read past its node-list length; only ids 1 to len*8 are
    // judged.
    len = std::min(len, node_list_len);
    const unsigned bits = len * 8u;
    zwnet_lock lk(net);
    uint8_t added = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const uint8_t id = static_cast<uint8_t>(i + 1);
        if (!bit_set(bitmap, i) || zwnode_find(&net->ctl, id) != nullptr)
            continue;
        // Nodes made before a failed create stay, and *new_cnt is left at 0.
        if (zwnode_create(net, id) == nullptr)
            return ZW_ERR_MEMORY;
        if (new_ids != nullptr)
            new_ids[added] = id;
        ++added;
        if (notify)
            zwnet_node_sts_notify(net, id, ZWNET_NODE_ADDED);
    }
    // The controller itself is never visited, and next is read first because the free takes n out
    // of the list.
    for (zwnode_p n = net->ctl.next; n != nullptr;) {
        zwnode_p next = n->next;
        const uint8_t id = n->nodeid;
        // Ids beyond the bitmap's reach are kept: a short bitmap does not remove them.
        if (id != 0 && id <= bits && !bit_set(bitmap, id - 1u)) {
            if (notify)
                zwnet_node_sts_notify(net, id, ZWNET_NODE_REMOVED);
            // The node's address goes from the application layer before its record is freed.
            appl_node_ip_rm(net->appl.get(), id);
            zwnet_node_free(net, id);
        }
        n = next;
    }
    if (new_cnt != nullptr)
        *new_cnt = added;
    return 0;
}

// ---------------------------------------------------------------------------
// Node information
// ---------------------------------------------------------------------------

int zwnet_node_sec_cc_set(zwnode_p node, const uint16_t *list, uint8_t cnt, uint8_t sec_cnt)
{
    if (node == nullptr || cnt == 0)
        return 0;
    uint8_t s = 0;
    if (zwnet_cc_find(list, COMMAND_CLASS_SECURITY, cnt))
        s |= NODE_PROPTY_SECURE_CAP_S0;
    if (zwnet_cc_find(list, COMMAND_CLASS_SECURITY_2, cnt))
        s |= NODE_PROPTY_SECURE_CAP_S2;
    // With valid S2 keys, any granted bit in keys_mask counts. Without them, any secure class
    // counts. For example, keys 0x80 with keys_valid 1 gives secure.
    const bool k = node->s2_keys_valid ? (node->s2_grnt_keys & keys_mask) != 0 : sec_cnt != 0;
    const bool secure = node->propty & NODE_PROPTY_ADD_SECURE;
    const bool insecure = node->propty & NODE_PROPTY_ADD_INSECURE;
    if (!secure && !insecure) {
        node->propty |= k ? NODE_PROPTY_ADD_SECURE : NODE_PROPTY_ADD_INSECURE;
    } else if (insecure) {
        if (k)
            node->propty = static_cast<uint8_t>((node->propty & ~NODE_PROPTY_ADD_INSECURE) | NODE_PROPTY_ADD_SECURE);
    } else {
        return 0;
    }
    node->propty |= s;
    return 1;
}

int zwnode_if_create(zwep_p ep, const uint16_t *sec, uint8_t cnt)
{
    if (ep == nullptr || sec == nullptr || cnt == 0)
        return 0;
    std::vector<uint16_t> list;
    try {
        list.assign(sec, sec + cnt);
        // Basic always counts as a secure class here, so its interface is marked secure as well.
        if (zwnet_cc_find(sec, COMMAND_CLASS_BASIC, cnt) == nullptr)
            list.insert(list.begin(), COMMAND_CLASS_BASIC);
    } catch (const std::bad_alloc &) {
        return ZW_ERR_MEMORY;
    }
    for (uint16_t cls : list) {
        zwif_p intf = zwif_find_cls(ep->intf, cls);
        if (intf != nullptr) {
            intf->propty |= IF_PROPTY_SECURE;
            continue;
        }
        // Reachable under security alone, it is still of version 1 until the
        // version query says more: who ends its events follows that, as for
        // an interface the device lists without security.
        uint8_t propty = 0;
        uint16_t tmout = 0;
        zwnet_if_poll_flags_get(ep, cls, 1, IF_PROPTY_SECURE, &propty, &tmout);
        intf = zwif_create(cls, 1, propty);
        if (intf == nullptr)
            return ZW_ERR_MEMORY;
        intf->evt_clr_tmout = tmout;
        zwif_attach(ep, intf);
    }
    // An endpoint of a node whose Multi Channel itself is secure only
    // inherits its secure access: nothing is taken away there.
    if (ep->epid != 0) {
        zwif_p mc = zwif_find_cls(ep->node->ep.intf, COMMAND_CLASS_MULTI_CHANNEL);
        if (mc != nullptr && (mc->propty & IF_PROPTY_SECURE) && !(mc->propty & IF_PROPTY_UNSECURE))
            return 0;
    }
    // Secure access is taken from interfaces that the secure list no longer names, but Basic keeps
    // it.
    for (zwif_p i = ep->intf; i != nullptr; i = i->next)
        if ((i->propty & IF_PROPTY_SECURE) && i->cls != COMMAND_CLASS_BASIC &&
            std::find(list.begin(), list.end(), i->cls) == list.end())
            i->propty &= static_cast<uint8_t>(~IF_PROPTY_SECURE);
    return 0;
}

int zwnode_info_apply(zwnet_p net, const appl_node_info_t *info, const zwnode_incl_extra_t *extra)
{
    // Node ids are accepted only from 1 to ZWNET_NODE_ID_MAX.
    if (net == nullptr || info == nullptr || info->node_id == 0 || info->node_id > ZWNET_NODE_ID_MAX)
        return ZW_ERR_VALUE;
    const uint16_t *sec = info->cmd_cls_ctl;
    const uint8_t sec_cnt = sec != nullptr ? info->cmd_cnt_ctl : 0;
    std::vector<uint16_t> list;
    try {
        list = zwnet_cc_prepend(COMMAND_CLASS_BASIC, info->cmd_cls, info->cmd_cls ? info->cmd_cnt : 0);
    } catch (const std::bad_alloc &) {
        return ZW_ERR_MEMORY;
    }
    // Deduplication only shrinks the list, and prepend has already capped it at 255, so the
    // uint8_t count holds it.
    list.resize(zwnet_cc_dedup(list.data(), static_cast<uint8_t>(list.size())));
    const auto cnt = static_cast<uint8_t>(list.size());

    // The class list is built before the lock is taken; from here on the node database is touched.
    zwnet_lock lk(net);
    zwnode_p node = zwnode_find(&net->ctl, info->node_id);
    bool rebuilt = false;
    uint8_t kept_propty = 0, kept_keys_valid = 0, kept_keys = 0;
    if (node != nullptr) {
        node->listen = info->listen;
        // An empty list means the report carried no classes: the node is marked down and its
        // record is left as it is.
        if (cnt == 0) {
            appl_node_sts_set(net->appl.get(), info->node_id, APPL_NODE_STS_DOWN, 1);
            return 0;
        }
        // With unchanged classes, only the security flags, DSK and keys are refreshed; secure
        // interfaces are added only for a node added securely.
        if (!classes_changed(node, info, list)) {
            zwnet_node_sec_cc_set(node, list.data(), cnt, sec_cnt);
            dsk_copy(node, extra);
            if (!(node->propty & NODE_PROPTY_ADD_SECURE))
                return 0;
            if (extra != nullptr && extra->keys_valid) {
                node->s2_keys_valid = 1;
                node->s2_grnt_keys = extra->grnt_keys;
            }
            return zwnode_if_create(&node->ep, sec, sec_cnt);
        }
        // Changed classes: the node is rebuilt in place, so that what hangs
        // on it (its queued commands, polls, timers, the application's user
        // data) survives; only its endpoints and interfaces are made anew.
        kept_propty = node->propty;
        kept_keys_valid = node->s2_keys_valid;
        kept_keys = node->s2_grnt_keys;
        zwnode_ep_rm_all(node);
        // With the add flags cleared, zwnet_node_sec_cc_set decides afresh unless the kept flags
        // are restored below.
        node->propty &= static_cast<uint8_t>(~sec_flags_low);
        rebuilt = true;
    } else {
        node = zwnode_create(net, info->node_id);
        if (node == nullptr)
            return ZW_ERR_MEMORY;
    }
    node->basic = info->basic;
    node->ep.generic = info->gen;
    node->ep.specific = info->spec;
    node->sensor = info->sensor;
    node->listen = info->listen;
    if (root_if_create(node, list) != 0)
        return ZW_ERR_MEMORY;
    dsk_copy(node, extra);
    // Keys come from the inclusion first; otherwise from the report's rsvd byte when feature bit
    // 0x01 is set; otherwise a rebuilt node gets back its old keys.
    if (extra != nullptr && extra->keys_valid) {
        node->s2_keys_valid = 1;
        node->s2_grnt_keys = extra->grnt_keys;
    } else if (net->feature & 0x01) {
        node->s2_keys_valid = 1;
        node->s2_grnt_keys = info->rsvd;
    } else if (rebuilt) {
        node->s2_keys_valid = kept_keys_valid;
        node->s2_grnt_keys = kept_keys;
    }
    if (rebuilt && (kept_propty & (NODE_PROPTY_ADD_SECURE | NODE_PROPTY_ADD_INSECURE)))
        node->propty = static_cast<uint8_t>((node->propty & 0xF0) | (kept_propty & sec_flags_low));
    else
        zwnet_node_sec_cc_set(node, list.data(), cnt, sec_cnt);
    int rc = 0;
    if (node->propty & NODE_PROPTY_ADD_SECURE)
        rc = zwnode_if_create(&node->ep, sec, sec_cnt);
    // Runs even when making the secure interfaces failed, so the sleep and capability flags match
    // the interfaces that exist.
    zwnet_node_flags_updt(node);
    return rc;
}

// Commands the node held while it was taken for asleep go out now that it
// is known to be awake (or to listen): handed to the command-queue thread as
// at a wake-up, never dropped.
void zwnet_node_cmd_q_handoff(zwnode_p node)
{
    // The post needs the root interface, so a node without interfaces keeps its queue.
    if (!node->cmd_q.empty() && node->ep.intf != nullptr)
        zwnode_wkup_q_post(node->ep.intf);
}

void zwnet_node_flags_updt(zwnode_p node)
{
    if (node == nullptr)
        return;
    zwnet_p net = node->net;
    // A node counts as sleeping only when it has Wake Up and does not listen; its commands are
    // then queued until it wakes.
    if (zwif_find_cls(node->ep.intf, COMMAND_CLASS_WAKE_UP) != nullptr && !node->listen) {
        node->sleep_cap = 1;
        node->enable_cmd_q = 1;
        appl_node_sleep_flag_set(net->appl.get(), node->nodeid, 1);
    } else {
        node->sleep_cap = 0;
        node->enable_cmd_q = 0;
        zwnet_node_cmd_q_handoff(node);
        appl_node_sleep_flag_set(net->appl.get(), node->nodeid, 0);
    }
    // Capabilities are read from the root endpoint's interfaces only.
    node->mul_cmd_cap = zwif_find_cls(node->ep.intf, COMMAND_CLASS_MULTI_CMD) != nullptr;
    node->crc_cap = zwif_find_cls(node->ep.intf, COMMAND_CLASS_CRC_16_ENCAP) != nullptr;
    node->spv_cap = zwif_find_cls(node->ep.intf, COMMAND_CLASS_SUPERVISION) != nullptr;
}
