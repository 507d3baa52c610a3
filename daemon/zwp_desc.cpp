/*
 * Keeps a tree of the gateway library's nodes, their endpoints and each endpoint's interfaces,
 * built by walking the library's get-first and get-next descriptor calls. Each entry starts with
 * its library descriptor, so a descriptor pointer handed out by a finder can be cast back to its
 * entry to reach the entry's extra data. An interface holds a state with its destroy function, a
 * node holds its alive, secure and extended-version state, and a node also holds firmware tracking
 * that is shared between the entry and its replacements. Adding, replacing and removing nodes
 * stamps the root's update time. The list getters copy the descriptors out, and firmware requests
 * are tracked under their own mutexes.
 */
#include "daemon/zwp_desc.h"

#include "daemon/zwp_avi_message.h"
#include "hcapi/include/zwnet.h"
#include "daemon/zwp_log.h"
#include "daemon/zwp_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The descriptor comes first in each entry, so that a descriptor handed out
// by a finder leads back to its entry.
struct if_entry {
    // Must stay first, since the casts in the state and context accessors depend on it.
    zwif_desc_t desc;
    if_entry *next;
    // Owned by the entry: if_free calls destroy on it, unless if_state_take has moved it to a
    // newer entry.
    void *state;
    zwp_desc_state_destroy_t destroy;
    // Copied from owner.net when the entry is made, and returned by zwp_desc_ctx_get.
    void *ctx;
};

struct ep_entry {
    zwep_desc_t desc;
    ep_entry *next;
    if_entry *ifs;
};

struct node_entry {
    zwnode_desc_t desc;
    node_entry *next;
    ep_entry *eps;
    zwp_desc_node_state_t *state;
    // Shared, so that a replacement entry and outside holders see the same pending updates.
    std::shared_ptr<zwp_desc_fw_track_t> fw;
};

static_assert(offsetof(if_entry, desc) == 0 && offsetof(ep_entry, desc) == 0 && offsetof(node_entry, desc) == 0,
              "a descriptor leads back to its entry");

// Command classes that requests never address: the build leaves them out.
constexpr uint8_t skipped_classes[] = {0x46, 0x81, 0x87, 0x35, 0x3C, 0x3D, 0x75, 0x94, 0x47, 0x8F};

} // namespace

struct zwp_desc_root_t {
    // Singly linked, in the order the library enumerated the nodes; a replaced node keeps its
    // place.
    node_entry *nodes = nullptr;
    // Stamped by tree_touch on build, on each node add or remove, and on free.
    zwu_time_t utime = 0;
    zwnet_p hc = nullptr;
    zwp_desc_owner_t owner{};
};

namespace {

void if_free(if_entry *intf)
{
    // A state without a destroy function is not freed here.
    if (intf->state && intf->destroy)
        intf->destroy(intf->state);
    delete intf;
}

// Frees the whole chain that starts at ep, with each endpoint's interfaces, by saving next before
// anything is deleted.
void eps_free(ep_entry *ep)
{
    while (ep) {
        ep_entry *next = ep->next;
        for (if_entry *intf = ep->ifs; intf;) {
            if_entry *after = intf->next;
            if_free(intf);
            intf = after;
        }
        delete ep;
        ep = next;
    }
}

void node_free(node_entry *node)
{
    eps_free(node->eps);
    // Frees the ext_ver buffer inside the state first, then the state itself.
    if (node->state) {
        zwp_desc_node_state_release(node->state);
        delete node->state;
    }
    delete node;
}

// The interface's states and report callbacks, from the interface
// message modules of its class.
int if_setup(if_entry *entry, const zwp_desc_owner_t &owner)
{
    // Does nothing and succeeds when the owner has no interface messages or no setup function.
    return owner.if_messages && owner.if_setup ? owner.if_setup(owner.if_messages, &entry->desc, owner.pool) : 0;
}

// A refreshed node keeps what its interfaces have been told: the state of
// the interface of the same class on the same endpoint moves over from the
// entry being replaced, before the new entry is set up. The state never
// leaves the board meanwhile (its key, network, node, endpoint and class,
// is the same), so a report that comes in during the refresh is stored in
// the state that the refreshed entry answers from.
void if_state_take(if_entry *to, ep_entry *from)
{
    // Takes only the first old interface of the same class that holds a state, and clears its
    // pointers so that freeing the old entry does not destroy a state that has been moved.
    for (if_entry *old = from ? from->ifs : nullptr; old; old = old->next) {
        if (old->desc.cls == to->desc.cls && old->state) {
            to->state = old->state;
            to->destroy = old->destroy;
            old->state = nullptr;
            old->destroy = nullptr;
            return;
        }
    }
}

// The interfaces of the endpoint; `old` is the endpoint of the same id in
// the entry being replaced, or null.
int ifs_build(ep_entry *ep, const zwp_desc_owner_t &owner, ep_entry *old)
{
    // Each interface of the endpoint in library order; skipped classes get no entry.
    zwif_desc_t intf{};
    int result = zwep_get_if(&ep->desc, &intf);
    if_entry **tail = &ep->ifs;
    while (result == 0) {
        if (!zwp_desc_if_skipped(intf.cls)) {
            auto *entry = new (std::nothrow) if_entry{intf, nullptr, nullptr, nullptr, owner.net};
            if (!entry) {
                ZWS_LOG_ERROR("Failed to allocate memory");
                return 22;
            }
            *tail = entry;
            tail = &entry->next;
            if_state_take(entry, old);
            if (if_setup(entry, owner) != 0)
                return 22;
        }
        zwif_desc_t next{};
        result = zwif_get_next(&intf, &next);
        intf = next;
    }
    // Running out of interfaces is the normal end; any other error is logged and the interfaces
    // found so far are kept.
    if (result != ZW_ERR_INTF_NOT_FOUND)
        ZWS_LOG_WARN("zwep_get_if() or zwif_get_next() failed with '%s'", zwp_err_str(result));
    return 0;
}

// Builds the node's endpoints; on failure the caller frees what was made.
// `old` is the entry being replaced, or null.
int eps_build(node_entry *node, const zwp_desc_owner_t &owner, node_entry *old)
{
    zwep_desc_t ep{};
    int result = zwnode_get_ep(&node->desc, &ep);
    ep_entry **tail = &node->eps;
    while (result == 0) {
        auto *entry = new (std::nothrow) ep_entry{};
        if (!entry) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
        entry->desc = ep;
        *tail = entry;
        tail = &entry->next;
        // Looks up the old endpoint by id, so the moved states follow the endpoint id and not its
        // position in the list.
        ep_entry *old_ep = old ? old->eps : nullptr;
        while (old_ep && old_ep->desc.epid != ep.epid)
            old_ep = old_ep->next;
        if (ifs_build(entry, owner, old_ep) != 0)
            return 22;
        zwep_desc_t next{};
        result = zwep_get_next(&ep, &next);
        ep = next;
    }
    if (result != ZW_ERR_EP_NOT_FOUND)
        ZWS_LOG_WARN("zwnode_get_ep() or zwep_get_next() failed with '%s'", zwp_err_str(result));
    return 0;
}

uint8_t alive_state(zwnet_p hc, uint8_t node_id)
{
    // Maps the library's node status to the values stored in alive: 0 gives 3, 2 gives 5, and any
    // other status gives 4.
    switch (zwnet_node_sts_get(hc, node_id)) {
    case 0:
        return 3;
    case 2:
        return 5;
    default:
        return 4;
    }
}

ext_ver_t *ext_ver_dup(const ext_ver_t *from)
{
    if (!from)
        return nullptr;
    // Copies the header with fw_cnt firmware versions, which is the same size as the allocation
    // counted by zwp_desc_ext_ver_size.
    const size_t size = zwp_desc_ext_ver_size(from->fw_cnt);
    auto *copy = static_cast<ext_ver_t *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, from, size);
    return copy;
}

int node_state_refresh(zwnet_p hc, node_entry *node)
{
    if (!node->state) {
        // A new state starts with alive 3, not secure and no ext_ver; the values are refreshed
        // just below.
        node->state = new (std::nothrow) zwp_desc_node_state_t{3, 0, nullptr};
        if (!node->state) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
    }
    zwp_desc_node_state_t *state = node->state;
    state->alive = alive_state(hc, node->desc.nodeid);
    // The previous buffer is freed with std::free before the new one is stored, so a node never
    // holds two.
    std::free(state->ext_ver);
    state->ext_ver = zwnode_ext_ver_get(&node->desc);
    state->secure = 0;
    // The node counts as secure if any interface of any endpoint has bit 0x01 set in its property.
    for (const ep_entry *ep = node->eps; ep; ep = ep->next)
        for (const if_entry *intf = ep->ifs; intf; intf = intf->next)
            if (intf->desc.propty & 0x01)
                state->secure = 1;
    return 0;
}

// A complete entry for the node, or null (with everything made freed).
// Interface states still held by `old`, the entry it replaces, move over,
// and so does its firmware bookkeeping: an updated node restarts after its
// new firmware, and the restart still finds the updates that wait for it.
node_entry *node_make(const zwp_desc_root_t *root, const zwnode_desc_t &desc, node_entry *old = nullptr)
{
    // Zeroed, so the lists are null and node_free can be called on a half-built node.
    auto *node = new (std::nothrow) node_entry{};
    if (!node) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return nullptr;
    }
    node->desc = desc;
    try {
        // Takes over the old entry's firmware tracking, so its pending requests live on; otherwise
        // a new empty track is made.
        node->fw = old && old->fw ? old->fw : std::make_shared<zwp_desc_fw_track_t>();
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        delete node;
        return nullptr;
    }
    // Endpoints are built before the state, because the secure flag is read from the interfaces.
    if (eps_build(node, root->owner, old) != 0 || node_state_refresh(root->hc, node) != 0) {
        node_free(node);
        return nullptr;
    }
    return node;
}

node_entry *node_lookup(const zwp_desc_root_t *root, uint32_t node_id)
{
    for (node_entry *node = root ? root->nodes : nullptr; node; node = node->next)
        if (node->desc.nodeid == node_id)
            return node;
    return nullptr;
}

ep_entry *ep_lookup(const node_entry *node, uint32_t ep_id)
{
    for (ep_entry *ep = node ? node->eps : nullptr; ep; ep = ep->next)
        if (ep->desc.epid == ep_id)
            return ep;
    return nullptr;
}

void tree_touch(zwp_desc_root_t *root) { root->utime = zwu_time_now(); }

} // namespace

size_t zwp_desc_ext_ver_size(uint8_t fw_cnt)
{
    // The header up to fw_ver plus two bytes for each firmware; for example, fw_cnt 3 gives
    // offsetof plus 6, and a result smaller than the struct is raised to sizeof(ext_ver_t).
    const size_t size = offsetof(ext_ver_t, fw_ver) + sizeof(uint16_t) * fw_cnt;
    return size < sizeof(ext_ver_t) ? sizeof(ext_ver_t) : size;
}

bool zwp_desc_node_state_copy(const zwp_desc_node_state_t &from, zwp_desc_node_state_t *to)
{
    *to = {from.alive, from.secure, nullptr};
    // The copy gets its own buffer, which the caller frees with zwp_desc_node_state_release; on a
    // failed copy, ext_ver stays null.
    if (from.ext_ver && !(to->ext_ver = ext_ver_dup(from.ext_ver))) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return false;
    }
    return true;
}

void zwp_desc_node_state_release(zwp_desc_node_state_t *state)
{
    if (!state)
        return;
    std::free(state->ext_ver);
    // Set to null so that a second release frees nothing.
    state->ext_ver = nullptr;
}

int zwp_desc_if_skipped(uint16_t cls)
{
    // Only the low byte of cls is compared, so any class whose low byte is in the table is
    // skipped.
    for (uint8_t skipped : skipped_classes)
        if ((cls & 0xFF) == skipped)
            return 1;
    return 0;
}

int zwp_desc_tree_build(zwp_desc_root_t **out, zwnet_p hc, const zwp_desc_owner_t *owner)
{
    if (!out || !hc || !owner)
        return 22;
    auto *root = new (std::nothrow) zwp_desc_root_t{};
    if (!root) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    root->hc = hc;
    root->owner = *owner;
    zwnode_desc_t desc{};
    int result = zwnet_get_node(hc, &desc);
    // Each node is linked as soon as it is made, so zwp_desc_tree_free on failure also frees the
    // nodes built so far.
    node_entry **tail = &root->nodes;
    while (result == 0) {
        node_entry *node = node_make(root, desc);
        if (!node) {
            zwp_desc_tree_free(root);
            return 22;
        }
        *tail = node;
        tail = &node->next;
        zwnode_desc_t next{};
        result = zwnode_get_next(&desc, &next);
        desc = next;
    }
    // An error other than running out of nodes is logged, and the tree is still returned with the
    // nodes found before it.
    if (result != ZW_ERR_NODE_NOT_FOUND)
        ZWS_LOG_WARN("zwnet_get_node() or zwnode_get_next() failed with '%s'", zwp_err_str(result));
    tree_touch(root);
    *out = root;
    return 0;
}

void zwp_desc_tree_free(zwp_desc_root_t *root)
{
    if (!root)
        return;
    tree_touch(root);
    for (node_entry *node = root->nodes; node;) {
        node_entry *next = node->next;
        node_free(node);
        node = next;
    }
    delete root;
}

zwu_time_t zwp_desc_tree_utime_get(const zwp_desc_root_t *root) { return root ? root->utime : 0; }

// Adds a new node, or replaces the node's existing entry in place.
int zwp_desc_tree_node_add(zwp_desc_root_t *root, const zwnode_desc_t *node)
{
    if (!root || !node)
        return 22;
    // The node as the library holds it now, not as the callback saw it.
    zwep_desc_t ep{};
    zwnode_desc_t fresh{};
    // If the node can't be read back, its stale entry is removed and the add fails.
    if (zwnode_get_ep(node, &ep) != 0 || zwep_get_node(&ep, &fresh) != 0) {
        zwp_desc_tree_node_remove(root, node->nodeid);
        return 22;
    }
    node_entry **at = &root->nodes;
    while (*at && (*at)->desc.nodeid != fresh.nodeid)
        at = &(*at)->next;
    node_entry *old = *at;
    // What the old entry still holds after this (states of interfaces that
    // are gone) is freed with it.
    node_entry *made = node_make(root, fresh, old);
    tree_touch(root);
    if (!made) {
        // A failed rebuild also drops the old entry, so the node is missing from the tree rather
        // than left stale.
        if (old) {
            *at = old->next;
            node_free(old);
        }
        return 22;
    }
    // Linked in the old entry's place before the old entry is freed, so the list is never broken.
    made->next = old ? old->next : nullptr;
    *at = made;
    if (old)
        node_free(old);
    return 0;
}

int zwp_desc_tree_node_remove(zwp_desc_root_t *root, uint8_t node_id)
{
    node_entry **at = root ? &root->nodes : nullptr;
    while (at && *at && (*at)->desc.nodeid != node_id)
        at = &(*at)->next;
    if (!at || !*at) {
        ZWS_LOG_ERROR("Failed to find match for node id : %d", node_id);
        return 22;
    }
    node_entry *gone = *at;
    *at = gone->next;
    tree_touch(root);
    node_free(gone);
    return 0;
}

int zwp_desc_tree_node_alive_refresh(zwp_desc_root_t *root, uint8_t node_id)
{
    node_entry *node = node_lookup(root, node_id);
    if (!node) {
        ZWS_LOG_ERROR("Failed to find match for node id : %d", node_id);
        return 22;
    }
    // Only refreshes an existing state; a node without one is left as it is.
    if (node->state)
        node->state->alive = alive_state(root->hc, node_id);
    return 0;
}

int zwp_desc_node_find(const zwp_desc_root_t *root, uint32_t node_id, const zwnode_desc_t **node)
{
    const node_entry *entry = node_lookup(root, node_id);
    if (!entry) {
        ZWS_LOG_ERROR("Failed to find (NodeId): (%d)", static_cast<int>(node_id));
        return 22;
    }
    *node = &entry->desc;
    return 0;
}

int zwp_desc_ep_find(const zwp_desc_root_t *root, uint32_t node_id, uint32_t ep_id, const zwep_desc_t **ep)
{
    const ep_entry *entry = ep_lookup(node_lookup(root, node_id), ep_id);
    if (!entry) {
        ZWS_LOG_ERROR("Failed to find (NodeId, EndpointId): (%d, %d)", static_cast<int>(node_id),
                      static_cast<int>(ep_id));
        return 22;
    }
    *ep = &entry->desc;
    return 0;
}

int zwp_desc_if_find(const zwp_desc_root_t *root, uint32_t node_id, uint32_t ep_id, uint32_t cls,
                     const zwif_desc_t **intf)
{
    // Walks the interfaces of the endpoint; if the node or endpoint is missing, the lambda gives
    // null and the lookup fails with the same log line.
    for (const if_entry *entry = [&]() -> const if_entry * {
             const ep_entry *ep = ep_lookup(node_lookup(root, node_id), ep_id);
             return ep ? ep->ifs : nullptr;
         }();
         entry; entry = entry->next) {
        // The full class value is compared here, unlike the skip test, which compares only the low
        // byte.
        if (entry->desc.cls == cls) {
            *intf = &entry->desc;
            return 0;
        }
    }
    ZWS_LOG_ERROR("Failed to find (NodeId, EndpointId, InterfaceId): (%d, %d, %d|0x%04x)", static_cast<int>(node_id),
                  static_cast<int>(ep_id), static_cast<int>(cls), static_cast<unsigned>(cls));
    return 22;
}

int zwp_desc_if_state_attach(const zwif_desc_t *intf, zwp_desc_state_create_t create,
                             zwp_desc_state_destroy_t destroy, apr_pool_t *pool)
{
    if (!intf || !create)
        return 22;
    // intf must be the descriptor of an entry in a tree, as returned by zwp_desc_if_find or the
    // setup callback.
    auto *entry = reinterpret_cast<if_entry *>(const_cast<zwif_desc_t *>(intf));
    // A state that is already attached is kept, and create is not called.
    if (entry->state)
        return 0;
    void *state = nullptr;
    if (create(&state, pool) != 0)
        return 22;
    entry->state = state;
    entry->destroy = destroy;
    return 0;
}

void zwp_desc_if_state_detach(const zwif_desc_t *intf)
{
    if (!intf)
        return;
    auto *entry = reinterpret_cast<if_entry *>(const_cast<zwif_desc_t *>(intf));
    // Without a destroy function the state is dropped without being freed.
    if (entry->state && entry->destroy)
        entry->destroy(entry->state);
    entry->state = nullptr;
    entry->destroy = nullptr;
}

void *zwp_desc_state_get(const zwif_desc_t *intf)
{
    return intf ? reinterpret_cast<const if_entry *>(intf)->state : nullptr;
}

void *zwp_desc_ctx_get(const zwif_desc_t *intf) { return intf ? reinterpret_cast<const if_entry *>(intf)->ctx : nullptr; }

int zwp_desc_node_state_get(const zwp_desc_root_t *root, uint8_t node_id, zwp_desc_node_state_t *state)
{
    const node_entry *node = node_lookup(root, node_id);
    if (!node || !state)
        return 22;
    if (!node->state) {
        *state = {3, 0, nullptr};
        return 0;
    }
    // Refreshes alive on every query, then gives the caller a copy with its own ext_ver, which the
    // caller must release.
    node->state->alive = alive_state(root->hc, node_id);
    return zwp_desc_node_state_copy(*node->state, state) ? 0 : 22;
}

int zwp_desc_node_list_get(const zwp_desc_root_t *root, std::vector<zwp_desc_node_item_t> *list)
{
    if (!root || !list)
        return 22;
    try {
        for (const node_entry *node = root->nodes; node; node = node->next) {
            // The item starts with the default state, which state get overwrites.
            zwp_desc_node_item_t item{node->desc, {3, 0, nullptr}};
            if (zwp_desc_node_state_get(root, node->desc.nodeid, &item.state) != 0) {
                // On failure every state already collected is released and the list is cleared.
                zwp_desc_node_list_release(list);
                return 22;
            }
            list->push_back(item);
        }
    } catch (const std::bad_alloc &) {
        zwp_desc_node_list_release(list);
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    return 0;
}

void zwp_desc_node_list_release(std::vector<zwp_desc_node_item_t> *list)
{
    if (!list)
        return;
    for (zwp_desc_node_item_t &item : *list)
        zwp_desc_node_state_release(&item.state);
    list->clear();
}

namespace {

// Runs the fill, turning an allocation failure into 22; the list keeps whatever was appended
// before the failure.
template <typename Fn>
int list_fill(Fn fill)
{
    try {
        return fill();
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
}

} // namespace

int zwp_desc_all_ep_list_get(const zwp_desc_root_t *root, std::vector<zwep_desc_t> *list)
{
    if (!root || !list)
        return 22;
    return list_fill([&]() {
        for (const node_entry *node = root->nodes; node; node = node->next)
            for (const ep_entry *ep = node->eps; ep; ep = ep->next)
                list->push_back(ep->desc);
        return 0;
    });
}

int zwp_desc_node_ep_list_get(const zwp_desc_root_t *root, uint8_t node_id, std::vector<zwep_desc_t> *list)
{
    const node_entry *node = node_lookup(root, node_id);
    if (!node || !list)
        return 22;
    return list_fill([&]() {
        for (const ep_entry *ep = node->eps; ep; ep = ep->next)
            list->push_back(ep->desc);
        return 0;
    });
}

int zwp_desc_ep_if_list_get(const zwp_desc_root_t *root, uint8_t node_id, uint8_t ep_id,
                            std::vector<zwif_desc_t> *list)
{
    const ep_entry *ep = ep_lookup(node_lookup(root, node_id), ep_id);
    if (!ep || !list)
        return 22;
    return list_fill([&]() {
        for (const if_entry *intf = ep->ifs; intf; intf = intf->next)
            list->push_back(intf->desc);
        return 0;
    });
}

int zwp_desc_node_eps_get(const zwnode_desc_t *node, std::vector<zwep_desc_t> *list)
{
    if (!node || !list)
        return 22;
    // node must be a descriptor from this tree, for example one returned by zwp_desc_node_find.
    const auto *entry = reinterpret_cast<const node_entry *>(node);
    return list_fill([&]() {
        for (const ep_entry *ep = entry->eps; ep; ep = ep->next)
            list->push_back(ep->desc);
        return 0;
    });
}

int zwp_desc_ep_ifs_get(const zwep_desc_t *ep, std::vector<zwif_desc_t> *list)
{
    if (!ep || !list)
        return 22;
    // ep must be a descriptor from this tree, for example one returned by zwp_desc_ep_find.
    const auto *entry = reinterpret_cast<const ep_entry *>(ep);
    return list_fill([&]() {
        for (const if_entry *intf = entry->ifs; intf; intf = intf->next)
            list->push_back(intf->desc);
        return 0;
    });
}

void zwp_desc_ep_nameloc_store(const zwep_desc_t *ep, const char *name, const char *loc)
{
    if (!ep)
        return;
    // The entries are the tree's own, which the caller holds locked.
    auto *entry = reinterpret_cast<ep_entry *>(const_cast<zwep_desc_t *>(ep));
    // A null text stores an empty string, and a longer text is cut to the field size, always
    // ending with a terminator.
    std::snprintf(entry->desc.name, sizeof entry->desc.name, "%s", name ? name : "");
    std::snprintf(entry->desc.loc, sizeof entry->desc.loc, "%s", loc ? loc : "");
}

std::shared_ptr<zwp_desc_fw_track_t> zwp_desc_node_fw_track_get(const zwp_desc_root_t *root, uint8_t node_id)
{
    const node_entry *node = node_lookup(root, node_id);
    // Shared ownership lets the caller keep the track even after the node is removed.
    return node ? node->fw : nullptr;
}

int zwp_desc_fw_track_add(zwp_desc_fw_track_t *track, const std::shared_ptr<zwp_desc_fw_req_t> &req, uint64_t now,
                          uint32_t limit)
{
    if (!track || !req)
        return 22;
    std::lock_guard<std::mutex> guard(track->lock);
    // Removing before appending means a request that is added again appears once, at the end; the
    // track lock is taken before the request lock, in the same order as in expire.
    std::erase(track->pending, req);
    try {
        track->pending.push_back(req);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    // Resets timing and result, so a request that is added again starts over.
    std::lock_guard<std::mutex> req_guard(req->lock);
    req->start = now;
    req->limit = limit;
    req->done_time = 0;
    req->done_status = 0;
    return 0;
}

void zwp_desc_fw_track_expire(zwp_desc_fw_track_t *track, uint64_t now, uint8_t status)
{
    if (!track)
        return;
    std::lock_guard<std::mutex> guard(track->lock);
    std::erase_if(track->pending, [&](const std::shared_ptr<zwp_desc_fw_req_t> &req) {
        std::lock_guard<std::mutex> req_guard(req->lock);
        // Over when more than limit has passed since start; for example, start 100, limit 30, now
        // 140 gives 40 > 30, and a now at or before start is never over.
        const bool over = now > req->start && now - req->start > req->limit;
        // With status 0 every pending request is ended; with any other status only the overdue
        // ones are ended, each recording now and status.
        if (status != 0 && !over)
            return false;
        req->done_time = now;
        req->done_status = status;
        return true;
    });
}

void zwp_desc_fw_req_status_get(zwp_desc_fw_req_t *req, uint64_t *time, uint8_t *status)
{
    // Both outputs are 0 for a null request, and either output pointer may be null.
    uint64_t t = 0;
    uint8_t s = 0;
    if (req) {
        std::lock_guard<std::mutex> guard(req->lock);
        t = req->done_time;
        s = req->done_status;
    }
    if (time)
        *time = t;
    if (status)
        *status = s;
}
