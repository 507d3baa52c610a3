#include "daemon/zwp_scene_hook.h"

#include "daemon/zwp_log.h"
#include "hcapi/include/zwif_call.h"
#include "hcapi/include/zwif_ctl.h"
#include "hcapi/include/zwif_sw.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Tables of the networks whose library runs, found by their network record
// (the library's user context). The forwarders copy what they need under
// the lock and call without it.
std::mutex g_tables_lock;
std::vector<zwp_hook_table_t *> g_tables;

zwp_hook_table_t *table_of(void *net)
{
    if (!net)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_tables_lock);
    for (zwp_hook_table_t *table : g_tables)
        if (table->net.load() == net)
            return table;
    return nullptr;
}

void table_register(zwp_hook_table_t *table)
{
    std::lock_guard<std::mutex> guard(g_tables_lock);
    if (std::find(g_tables.begin(), g_tables.end(), table) == g_tables.end())
        g_tables.push_back(table);
}

void table_unregister(zwp_hook_table_t *table)
{
    std::lock_guard<std::mutex> guard(g_tables_lock);
    g_tables.erase(std::remove(g_tables.begin(), g_tables.end(), table), g_tables.end());
}

void table_clear(zwp_hook_table_t *table)
{
    table->net = nullptr;
    table->hc = nullptr;
    table->scn_op_notify = nullptr;
    table->scn_node_change = nullptr;
    table->scn_report = nullptr;
    table->notify = nullptr;
    table->node = nullptr;
    for (auto &slot : table->rpt)
        slot.clear();
    table->owner = {};
}

// ---------------------------------------------------------------------------
// Forwarders of the library's callbacks
// ---------------------------------------------------------------------------

void notify_fwd(void *user, uint8_t op, uint16_t status, const zwnet_op_info_t *info)
{
    zwp_hook_table_t *table = table_of(user);
    if (!table)
        return;
    // Taken before the daemon's callback, which may start the next step.
    const bool replaced = op == ZWNET_OP_RP_NODE && status == ZWNET_OP_STS_DONE;
    uint8_t node_id = 0;
    if (replaced && table->owner.replaced_node_id)
        node_id = table->owner.replaced_node_id(user);
    if (zwnet_notify_fn daemon = table->notify.load())
        daemon(user, op, status, info);
    auto scene = table->scn_op_notify.load();
    if (!scene)
        return;
    if (replaced) {
        scene(user, op, status, &node_id, 1);
        return;
    }
    char id[25];
    if (!table->owner.ctx_persistent || table->owner.ctx_persistent(user, id, sizeof id) != 1) {
        ZWS_LOG_ERROR("zwp_net_get_ctx_persistent() failed");
        scene(user, op, status, nullptr, 0);
        return;
    }
    scene(user, op, status, id, sizeof id);
}

void node_fwd(void *user, const zwnode_desc_t *node, uint32_t mode)
{
    zwp_hook_table_t *table = table_of(user);
    if (!table)
        return;
    const zwp_hook_owner_t owner = table->owner;
    if (owner.ref)
        owner.ref(user);
    if (zwnet_node_fn daemon = table->node.load())
        daemon(user, node, mode);
    auto scene = table->scn_node_change.load();
    if (scene && node && mode <= ZWNET_NODE_STATUS_DOWN)
        scene(user, node->nodeid, mode);
    if (owner.unref)
        owner.unref(user);
}

// A timestamped value record for the scene library: the report's time, then
// the value bytes, in a record of `length` bytes.
struct value_record {
    uint8_t bytes[24] = {};
    size_t length = 16;
};

// The time is the report's own: a cached report that a get replays keeps the
// time the device sent it, so the scene library can tell it from a new one.
value_record stamped(uint64_t time, const void *value, size_t size, size_t length)
{
    value_record rec;
    std::memcpy(rec.bytes, &time, sizeof time);
    std::memcpy(rec.bytes + sizeof time, value, std::min(size, sizeof rec.bytes - sizeof time));
    rec.length = length;
    return rec;
}

void scene_report(void *user, zwp_hook_table_t *table, const zwif_desc_t *intf, int kind, const value_record &rec)
{
    if (auto scene = table->scn_report.load())
        scene(user, intf->nodeid, intf->epid, intf->cls, kind, rec.bytes, rec.length);
}

// The table that serves an interface's network, with its record.
zwp_hook_table_t *table_of_intf(const zwif_desc_t *intf, void **user)
{
    *user = intf && intf->net ? zwnet_get_user(intf->net) : nullptr;
    return table_of(*user);
}

// How each hooked class reaches the scene library.
struct hook_row {
    uint16_t cls;
    uint8_t rpt_cmd;
    int kind;          // 0: not forwarded
    size_t length;     // of the forwarded record
    size_t first;      // record bytes forwarded after the time
};
constexpr hook_row hook_rows[ZWP_HOOK_RPT_COUNT] = {
    {0x20, 0x03, 3, 16, 1},   // basic
    {0x25, 0x03, 3, 16, 1},   // switch binary
    {0x26, 0x03, 3, 16, 1},   // switch multilevel
    {0x33, 0x04, 0, 0, 0},    // switch color
    {0x62, 0x03, 3, 16, 6},   // door lock operation
    {0x43, 0x03, 3, 16, 8},   // thermostat setpoint
    {0x30, 0x03, 3, 24, 0},   // sensor binary
    {0x31, 0x05, 5, 16, 8},   // sensor multilevel
    {0x71, 0x05, 5, 24, 12},  // notification
    {0x5B, 0x03, 3, 16, 0},   // central scene
    {0x66, 0x03, 0, 0, 0},    // barrier operator
    {0x66, 0x08, 0, 0, 0},    // barrier operator signal
};
static_assert(hook_rows[ZWP_HOOK_CSC].cls == 0x5B && hook_rows[ZWP_HOOK_BSENSOR].cls == 0x30,
              "rows follow the slot order");

// The library's callback type of each slot's report: the forwarder is
// registered as exactly that type.
template <int Slot>
struct slot_cb;
template <> struct slot_cb<ZWP_HOOK_BASIC> { using type = zwrep_ts_fn; };
template <> struct slot_cb<ZWP_HOOK_SWITCH> { using type = zwrep_ts_fn; };
template <> struct slot_cb<ZWP_HOOK_LEVEL> { using type = zwrep_ts_fn; };
template <> struct slot_cb<ZWP_HOOK_COL_SW> { using type = zwrep_color_fn; };
template <> struct slot_cb<ZWP_HOOK_DLCK_OP> { using type = zwrep_dlck_op_fn; };
template <> struct slot_cb<ZWP_HOOK_THRMO_SETP> { using type = zwrep_thrmo_setp_fn; };
template <> struct slot_cb<ZWP_HOOK_BSENSOR> { using type = zwrep_bsensor_fn; };
template <> struct slot_cb<ZWP_HOOK_SENSOR> { using type = zwrep_sensor_fn; };
template <> struct slot_cb<ZWP_HOOK_ALRM> { using type = zwrep_alrm_fn; };
template <> struct slot_cb<ZWP_HOOK_CSC> { using type = zwrep_csc_fn; };
template <> struct slot_cb<ZWP_HOOK_BARRIER> { using type = zwrep_ts_fn; };
template <> struct slot_cb<ZWP_HOOK_BARRIER_NOTIF> { using type = zwrep_barrier_notif_fn; };

template <int Slot>
void value_fwd(zwif_desc_t *intf, uint8_t value, time_t ts)
{
    void *user = nullptr;
    zwp_hook_table_t *table = table_of_intf(intf, &user);
    if (!table)
        return;
    if (const zwp_hook_value_fn cb = table->rpt[Slot].value.load())
        cb(intf, value, ts);
    constexpr hook_row row = hook_rows[Slot];
    // A report without a time holds no data (an empty cache).
    if (row.kind && ts > 0)
        scene_report(user, table, intf, row.kind, stamped(static_cast<uint64_t>(ts), &value, 1, row.length));
}

template <int Slot>
void pair_fwd(zwif_desc_t *intf, uint8_t first, uint8_t second, time_t ts)
{
    void *user = nullptr;
    zwp_hook_table_t *table = table_of_intf(intf, &user);
    if (!table)
        return;
    if (const zwp_hook_pair_fn cb = table->rpt[Slot].pair.load())
        cb(intf, first, second, ts);
    constexpr hook_row row = hook_rows[Slot];
    if (!row.kind || ts <= 0)
        return;
    // A binary sensor's state goes with the time of an idle (0) or an
    // active report, the other time 0; no leading time.
    value_record rec;
    const auto time = static_cast<uint64_t>(ts);
    std::memcpy(rec.bytes + (first == 0 ? 0 : 8), &time, sizeof time);
    rec.bytes[16] = first;
    rec.bytes[17] = second;
    rec.length = row.length;
    scene_report(user, table, intf, row.kind, rec);
}

template <int Slot, class Rec>
void record_fwd(zwif_desc_t *intf, Rec *record, time_t ts)
{
    void *user = nullptr;
    zwp_hook_table_t *table = table_of_intf(intf, &user);
    if (!table)
        return;
    if (const zwp_hook_record_fn cb = table->rpt[Slot].record.load())
        cb(intf, record, ts);
    constexpr hook_row row = hook_rows[Slot];
    if (!row.kind || !record || ts <= 0)
        return;
    const auto *bytes = static_cast<const uint8_t *>(static_cast<const void *>(record));
    const auto time = static_cast<uint64_t>(ts);
    if (Slot == ZWP_HOOK_CSC) {
        // The sequence number goes along: two presses in one second are two.
        const uint8_t value[3] = {bytes[2], bytes[1], bytes[0]};
        scene_report(user, table, intf, row.kind, stamped(time, value, sizeof value, row.length));
        return;
    }
    scene_report(user, table, intf, row.kind, stamped(time, bytes, row.first, row.length));
}

void basic_set_fwd(void *user, uint8_t node_id, uint8_t ep_id, const uint8_t *cmd, uint16_t len)
{
    if (!cmd || len < 3 || cmd[0] != 0x20 || cmd[1] != 0x01)
        return;
    zwp_hook_table_t *table = table_of(user);
    auto scene = table ? table->scn_report.load() : nullptr;
    if (!scene)
        return;
    // A command arriving now: no cache replays these, so each is told apart
    // from the one before by its count, even within one second.
    static std::atomic<uint32_t> arrivals{0};
    uint8_t value[8] = {cmd[2]};
    const uint32_t count = arrivals.fetch_add(1) + 1;
    std::memcpy(value + 4, &count, sizeof count);
    const value_record rec = stamped(zwu_time_now(), value, sizeof value, 16);
    scene(user, node_id, ep_id, 0x20, 1, rec.bytes, rec.length);
}

// The forwarder of a slot, of the slot's library callback type; the daemon's
// callback it hands the report to is of the shape that type implies.
template <int Slot, class Fn = typename slot_cb<Slot>::type>
struct forwarder;
template <int Slot>
struct forwarder<Slot, void (*)(zwif_desc_t *, uint8_t, time_t)> {
    using daemon_fn = zwp_hook_value_fn;
    static constexpr auto fn = &value_fwd<Slot>;
};
template <int Slot>
struct forwarder<Slot, void (*)(zwif_desc_t *, uint8_t, uint8_t, time_t)> {
    using daemon_fn = zwp_hook_pair_fn;
    static constexpr auto fn = &pair_fwd<Slot>;
};
template <int Slot, class Rec>
struct forwarder<Slot, void (*)(zwif_desc_t *, Rec *, time_t)> {
    using daemon_fn = zwp_hook_record_fn;
    static constexpr auto fn = &record_fwd<Slot, Rec>;
};

// The library's own setter of a class, or the generic one with the class's
// report command.
template <int Slot>
int rpt_register(const zwif_desc_t *intf)
{
    constexpr auto fwd = forwarder<Slot>::fn;
    static_assert(std::is_same_v<decltype(fwd), const typename slot_cb<Slot>::type>);
    if constexpr (Slot == ZWP_HOOK_BASIC)
        return zwif_basic_rpt_set(intf, fwd);
    else if constexpr (Slot == ZWP_HOOK_SWITCH)
        return zwif_switch_rpt_set(intf, fwd);
    else
        return zwif_set_report(intf, fwd, hook_rows[Slot].rpt_cmd);
}

template <int Slot>
int install(const zwif_desc_t *intf, typename forwarder<Slot>::daemon_fn cb)
{
    void *user = nullptr;
    zwp_hook_table_t *table = table_of_intf(intf, &user);
    if (!table)
        return -1;
    if (intf->cls != hook_rows[Slot].cls)
        return ZW_ERR_CLASS_NOT_FOUND;
    table->rpt[Slot].store(cb);
    return rpt_register<Slot>(intf);
}

// ---------------------------------------------------------------------------
// Action callbacks offered to the scene library
// ---------------------------------------------------------------------------

zwnet_p hc_of(void *ctx)
{
    zwp_hook_table_t *table = table_of(ctx);
    return table ? table->hc.load() : nullptr;
}

int cb_rsvd(void *) { return 0; }

// The library's completions reach the scene library's with the network
// record in place of the library handle; the scene library's function rides
// in the user word, as its number in a list of such functions. The list
// only grows, and stays short: the scene library passes a few functions of
// its own. A word thus comes back as the function it was made from, typed.
template <class Fn>
class cmpl_words {
public:
    uint64_t word_of(Fn fn)
    {
        if (!fn)
            return 0;
        std::lock_guard<std::mutex> guard(lock_);
        auto at = std::find(fns_.begin(), fns_.end(), fn);
        if (at == fns_.end())
            at = fns_.insert(fns_.end(), fn);
        return static_cast<uint64_t>(at - fns_.begin()) + 1;
    }
    Fn fn_of(uint64_t word)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return word != 0 && word <= fns_.size() ? fns_[word - 1] : nullptr;
    }

private:
    std::mutex lock_;
    std::vector<Fn> fns_;
};
cmpl_words<zwscn_cmpl_fn> g_set_cmpls;
cmpl_words<zwscn_poll_cmpl_fn> g_poll_cmpls;

void set_result_fwd(zwnet_p hc, uint8_t node_id, uint8_t ep_id, uint16_t cls, uint64_t user, uint32_t status)
{
    const zwscn_cmpl_fn cmpl = g_set_cmpls.fn_of(user);
    if (cmpl)
        cmpl(zwnet_get_user(hc), node_id, ep_id, cls, static_cast<int>(status));
}

void poll_end_fwd(zwnet_p hc, uint16_t handle, uint32_t key, uint64_t user)
{
    const zwscn_poll_cmpl_fn cmpl = g_poll_cmpls.fn_of(user);
    if (cmpl)
        cmpl(zwnet_get_user(hc), handle, key);
}

// The setpoint record of an action's block (type, precision, scale, size,
// value), as the library takes it.
zwsetp_t setpoint_of(const uint8_t *block)
{
    zwsetp_t setp{};
    std::memcpy(&setp, block, sizeof setp);
    return setp;
}

int action_set(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data, zwscn_cmpl_fn cmpl)
{
    std::unique_ptr<void, decltype(&std::free)> owned(data, std::free);
    zwif_desc_t intf{};
    zwnet_p hc = hc_of(ctx);
    if (!hc || zwnet_if_desc_get(hc, node_id, ep_id, cls, &intf) != 0)
        return ZW_ERR_INTF_NOT_FOUND;
    if (kind != ZWSCN_ACTION_KIND_VALUE)
        return ZW_ERR_UNSUPPORTED;
    const auto *value = static_cast<const uint8_t *>(data);
    if (!value)
        return ZW_ERR_VALUE;
    const zwif_set_result_fn result_cb = cmpl ? set_result_fwd : nullptr;
    const uint64_t user = g_set_cmpls.word_of(cmpl);
    switch (cls) {
    case 0x20:
        return zwif_basic_set(&intf, value[0]);
    case 0x25:
        return zwif_switch_set(&intf, value[0]);
    case 0x26:
        return zwif_level_set(&intf, value[0], 0, result_cb, user);
    case 0x43: {
        const zwsetp_t setp = setpoint_of(value);
        return zwif_thrmo_setp_set(&intf, &setp);
    }
    case 0x62:
        return zwif_dlck_op_set(&intf, value[0], result_cb, user);
    default:
        ZWS_LOG_ERROR("Unsupported command class:%04Xh", cls);
        return ZW_ERR_CLASS_NOT_FOUND;
    }
}

int action_get(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, int kind, void *data, zwscn_poll_req_t *poll)
{
    std::unique_ptr<void, decltype(&std::free)> owned(data, std::free);
    zwif_desc_t intf{};
    zwnet_p hc = hc_of(ctx);
    if (!hc || zwnet_if_desc_get(hc, node_id, ep_id, cls, &intf) != 0)
        return ZW_ERR_INTF_NOT_FOUND;
    if (kind != ZWSCN_ACTION_KIND_VALUE)
        return ZW_ERR_UNSUPPORTED;
    const auto *block = static_cast<const uint8_t *>(data);
    if (cls == 0x43 && !block)
        return ZW_ERR_VALUE;
    constexpr uint32_t flags = ZWIF_GET_BMSK_CACHE | ZWIF_GET_BMSK_LIVE;
    if (!poll) {
        switch (cls) {
        case 0x20:
            return zwif_basic_get(&intf, flags);
        case 0x25:
            return zwif_switch_get(&intf, flags);
        case 0x26:
            return zwif_level_get(&intf, flags);
        case 0x43:
            return zwif_thrmo_setp_get(&intf, block[0], flags);
        case 0x62:
            return zwif_dlck_op_get(&intf, flags);
        default:
            ZWS_LOG_ERROR("Unsupported command class:%04Xh", cls);
            return ZW_ERR_CLASS_NOT_FOUND;
        }
    }
    zwpoll_req_t req;
    req.key = poll->key;
    req.interval = poll->interval;
    req.poll_cnt = poll->count;
    req.cb = poll->cmpl ? poll_end_fwd : nullptr;
    req.user = g_poll_cmpls.word_of(poll->cmpl);
    int result = 0;
    switch (cls) {
    case 0x20:
        result = zwif_basic_get_poll(&intf, &req);
        break;
    case 0x25:
        result = zwif_switch_get_poll(&intf, &req);
        break;
    case 0x26:
        result = zwif_level_get_poll(&intf, &req);
        break;
    case 0x43:
        result = zwif_thrmo_setp_get_poll(&intf, block[0], &req);
        break;
    case 0x62:
        result = zwif_dlck_op_get_poll(&intf, &req);
        break;
    default:
        ZWS_LOG_ERROR("Unsupported command class:%04Xh", cls);
        return ZW_ERR_CLASS_NOT_FOUND;
    }
    poll->handle = req.handle;
    return result;
}

// Cut to the buffer without splitting a UTF-8 character, so that a name read
// back is text a client's decoder takes.
void text_cut(char *to, size_t size, const char *from)
{
    if (!to || size == 0)
        return;
    size_t length = std::strlen(from);
    if (length >= size) {
        length = size - 1;
        // Back to the start of the character the cut falls in.
        size_t start = length;
        while (start > 0 && (static_cast<uint8_t>(from[start]) & 0xC0) == 0x80)
            start--;
        length = start;
    }
    std::memcpy(to, from, length);
    to[length] = '\0';
}

int nameloc_get(void *ctx, uint8_t node_id, uint8_t ep_id, uint32_t, char *name, size_t name_size, char *loc,
                size_t loc_size)
{
    zwep_desc_t ep{};
    zwnet_p hc = hc_of(ctx);
    if (!hc || zwnet_ep_desc_get(hc, node_id, ep_id, &ep) != 0)
        return ZW_ERR_EP_NOT_FOUND;
    ep.name[sizeof ep.name - 1] = '\0';
    ep.loc[sizeof ep.loc - 1] = '\0';
    text_cut(name, name_size, ep.name);
    text_cut(loc, loc_size, ep.loc);
    return 0;
}

int poll_rm(void *ctx, uint16_t handle) { return zwnet_poll_rm(hc_of(ctx), handle); }
int poll_rm_key(void *ctx, uint32_t key) { return zwnet_poll_rm_key(hc_of(ctx), key); }

int exists(void *ctx, int kind, uint8_t node_id, uint8_t ep_id, uint16_t cls)
{
    zwnet_p hc = hc_of(ctx);
    if (!hc)
        return 0;
    switch (kind) {
    case ZWSCN_EXIST_NODE:
        return zwnet_node_desc_get(hc, node_id, nullptr) == 0 ? 1 : 0;
    case ZWSCN_EXIST_EP:
        return zwnet_ep_desc_get(hc, node_id, ep_id, nullptr) == 0 ? 1 : 0;
    case ZWSCN_EXIST_IF:
        return zwnet_if_desc_get(hc, node_id, ep_id, cls, nullptr) == 0 ? 1 : 0;
    default:
        return 0;
    }
}

// The host library's cached report of an interface that a scene event
// watches: handed, as it was received, to the report forwarders and so to
// the scene library, which starts from it after a restart. It is handed over
// on this thread before the call returns: the library takes what comes
// meanwhile as the cache's answer, to be weighed before any report that
// comes after the ask (through the callback thread it would come later, as
// a report of its own, and after live reports that came since).
int cache_get(void *ctx, uint8_t node_id, uint8_t ep_id, uint16_t cls, const uint8_t *block, size_t length)
{
    zwif_desc_t intf{};
    zwnet_p hc = hc_of(ctx);
    if (!hc || zwnet_if_desc_get(hc, node_id, ep_id, cls, &intf) != 0)
        return ZW_ERR_INTF_NOT_FOUND;
    constexpr uint32_t flags = ZWIF_GET_BMSK_CACHE_NOW;
    switch (cls) {
    case 0x20:
        return zwif_basic_get(&intf, flags);
    case 0x25:
        return zwif_switch_get(&intf, flags);
    case 0x26:
        return zwif_level_get(&intf, flags);
    case 0x62:
        return zwif_dlck_op_get(&intf, flags);
    case 0x43:
        return block && length >= 1 ? zwif_thrmo_setp_get(&intf, block[0], flags) : ZW_ERR_VALUE;
    case 0x31:
        return block && length >= 3 ? zwif_sensor_get(&intf, block[0], block[2], flags) : ZW_ERR_VALUE;
    case 0x30: {
        if (!block || length < 2)
            return ZW_ERR_VALUE;
        // An event of any sensor type starts from each type the sensor has.
        if (block[1] != ZWSCN_ANY_TYPE)
            return zwif_bsensor_get(&intf, block[1], flags);
        uint8_t types[255] = {};
        uint8_t count = 0;
        if (zwif_bsensor_sup_cache_get(&intf, &count, types) != 0 || count == 0)
            return zwif_bsensor_get(&intf, 0, flags);
        int result = ZW_ERR_NO_CACHE_AVAIL;
        for (uint8_t i = 0; i < count; i++)
            result = std::max(result, zwif_bsensor_get(&intf, types[i], flags));
        return result;
    }
    default:
        return ZW_ERR_UNSUPPORTED;
    }
}

} // namespace

int zwp_hook_zwnet_init(zwp_hook_table_t *table, void *net, const zwp_hook_owner_t *owner, zwnet_init_t *params,
                        zwnet_p *hc)
{
    if (!table || !net || !params || !hc)
        return ZW_ERR_VALUE;
    table_clear(table);
    table->owner = owner ? *owner : zwp_hook_owner_t{};
    table->notify = params->notify;
    table->node = params->node;
    table->net = net;
    table_register(table);
    const zwnet_notify_fn daemon_notify = params->notify;
    const zwnet_node_fn daemon_node = params->node;
    params->notify = notify_fwd;
    params->node = node_fwd;
    params->appl_cmd = basic_set_fwd;
    const int result = zwnet_init(params, hc);
    params->notify = daemon_notify;
    params->node = daemon_node;
    if (result != 0) {
        table_unregister(table);
        return result;
    }
    table->hc = *hc;
    return 0;
}

void zwp_hook_zwnet_exit(zwp_hook_table_t *table, zwnet_p hc)
{
    zwnet_exit(hc);
    if (table) {
        table_unregister(table);
        table->hc = nullptr;
    }
}

zwp_hook_table_t *zwp_hook_table_get(zwnet_p hc) { return hc ? table_of(zwnet_get_user(hc)) : nullptr; }

int zwp_hook_basic_rpt_set(const zwif_desc_t *intf, zwp_hook_value_fn cb)
{
    return install<ZWP_HOOK_BASIC>(intf, cb);
}
int zwp_hook_switch_rpt_set(const zwif_desc_t *intf, zwp_hook_value_fn cb)
{
    return install<ZWP_HOOK_SWITCH>(intf, cb);
}
int zwp_hook_level_rpt_set(const zwif_desc_t *intf, zwp_hook_value_fn cb)
{
    return install<ZWP_HOOK_LEVEL>(intf, cb);
}
int zwp_hook_col_sw_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_COL_SW>(intf, cb);
}
int zwp_hook_dlck_op_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_DLCK_OP>(intf, cb);
}
int zwp_hook_thrmo_setp_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_THRMO_SETP>(intf, cb);
}
int zwp_hook_bsensor_rpt_set(const zwif_desc_t *intf, zwp_hook_pair_fn cb)
{
    return install<ZWP_HOOK_BSENSOR>(intf, cb);
}
int zwp_hook_sensor_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_SENSOR>(intf, cb);
}
int zwp_hook_alrm_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_ALRM>(intf, cb);
}
int zwp_hook_csc_rpt_set(const zwif_desc_t *intf, zwp_hook_record_fn cb)
{
    return install<ZWP_HOOK_CSC>(intf, cb);
}
int zwp_hook_barrier_rpt_set(const zwif_desc_t *intf, zwp_hook_value_fn cb)
{
    return install<ZWP_HOOK_BARRIER>(intf, cb);
}
int zwp_hook_barrier_notif_rpt_set(const zwif_desc_t *intf, zwp_hook_pair_fn cb)
{
    return install<ZWP_HOOK_BARRIER_NOTIF>(intf, cb);
}

int zwp_hook_time_zone_read(const char *path, char *out, size_t size)
{
    FILE *file = path ? std::fopen(path, "r") : nullptr;
    if (!file || !out || size == 0) {
        if (file)
            std::fclose(file);
        return 22;
    }
    const bool read = std::fgets(out, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    if (!read)
        return 22;
    out[std::strcspn(out, "\r\n")] = '\0';
    return out[0] ? 0 : 22;
}

int zwp_hook_scene_init(zwp_hook_table_t *table, const char *stor_dir, const char *time_zone, const char *tz_path,
                        char *tz_out)
{
    // The zone file beside the zone name's ("/etc/localtime" beside
    // "/etc/timezone"): a system may have only the one.
    std::string localtime_file = tz_path ? tz_path : "/etc/timezone";
    const size_t slash = localtime_file.find_last_of('/');
    localtime_file.erase(slash == std::string::npos ? 0 : slash + 1);
    localtime_file += "localtime";
    const char *localtime_path = localtime_file.c_str();
    if (!table || !tz_out)
        return 22;
    void *net = table->net.load();
    zwscn_init_network_t param{};
    if (!table->owner.ctx_persistent ||
        table->owner.ctx_persistent(net, param.ctx_persistent, sizeof param.ctx_persistent) != 1) {
        ZWS_LOG_ERROR("zwp_net_get_ctx_persistent() failed");
        return 22;
    }
    if (time_zone) {
        std::snprintf(param.time_zone, sizeof param.time_zone, "%s", time_zone);
    } else if (zwp_hook_time_zone_read(tz_path, param.time_zone, sizeof param.time_zone) == 0) {
        ZWS_LOG_ERROR("Using time zone = %s ", param.time_zone);
    } else if (zwscn_system_time_zone(nullptr, localtime_path, param.time_zone, sizeof param.time_zone) == 0) {
        ZWS_LOG_ERROR("Reading %s Failed. Using time zone = %s from %s", tz_path ? tz_path : "", param.time_zone,
                      localtime_path);
    } else {
        // Schedules then run in UTC rather than the network not starting.
        ZWS_LOG_ERROR("Reading %s Failed. Scenes won't work.", tz_path ? tz_path : "");
        ZWS_LOG_WARN("Using time zone UTC instead");
        std::snprintf(param.time_zone, sizeof param.time_zone, "UTC");
    }
    std::memcpy(tz_out, param.time_zone, sizeof param.time_zone);
    param.ctx = net;
    std::snprintf(param.stor_dir, sizeof param.stor_dir, "%s", stor_dir ? stor_dir : "");
    std::fill(std::begin(param.rsvd_words), std::end(param.rsvd_words), 0xFFFFFFFFu);
    param.cb_rsvd = cb_rsvd;
    param.action_set = action_set;
    param.action_get = action_get;
    param.nameloc_get = nameloc_get;
    param.poll_rm = poll_rm;
    param.poll_rm_key = poll_rm_key;
    param.exists = exists;
    zwscn_hooks_t *hooks = nullptr;
    const int result = zwscn_init_network(&param, &hooks);
    if (result != 0 || !hooks) {
        ZWS_LOG_ERROR("zwscn_init_network with error:%d", result);
        return 22;
    }
    table->scn_op_notify = hooks->op_notify;
    table->scn_node_change = hooks->node_change;
    table->scn_report = hooks->report;
    std::free(hooks);
    if (zwscn_cache_get_set(net, cache_get) != 0)
        ZWS_LOG_WARN("Scene events without a kept state start from the next report");
    // A zone read from the system follows it: a change of zone or of the
    // zone database is taken without a restart.
    if (!time_zone)
        zwscn_time_zone_follow(net, tz_path, localtime_path);
    const int updated = zwscn_status_update_all_scenes(net);
    if (updated != 0)
        ZWS_LOG_WARN("zwscn_status_update_all_scenes with error:%d", updated);
    return 0;
}
