// The per-class calls of switches, sensors, meters and the barrier operator,
// as rows handed to the call shapes (zwif_shape.h); written out only where a
// class really differs.
#include "hcapi/core/zwif_rpt_sw.h"
#include "hcapi/core/zwif_shape.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/include/zwif_sw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Gets: the class table's get and report, operation code.
constexpr zwif_get_row_t level_get = zwif_get_row(zwcls::level_get, 12);
// Each row's second argument is the operation code recorded for its GET.
constexpr zwif_get_row_t bsnsr_get = zwif_get_row(zwcls::bsensor_get, 1);
constexpr zwif_get_row_t snsr_get = zwif_get_row(zwcls::sensor_get, 18);
constexpr zwif_get_row_t meter_get = zwif_get_row(zwcls::meter_get, 25);
constexpr zwif_get_row_t color_get = zwif_get_row(zwcls::color_get, 102);
constexpr zwif_get_row_t pulse_get = zwif_get_row(zwcls::pulse_get, 30);
constexpr zwif_get_row_t barrier_get = zwif_get_row(zwcls::barrier_get, 98);
constexpr zwif_get_row_t barrier_sig_get = zwif_get_row(zwcls::barrier_sig_get, 100);
constexpr zwif_get_row_t salrm_get = zwif_get_row(zwcls::salrm_get, 95);

// Supported gets: the class table's get and report, operation code, data kind, the real
// version a live GET needs, the device-record type that answers older ones.
constexpr zwif_sup_row_t level_sup = zwif_sup_row(zwcls::level_sup_get, 16, ZWIF_KIND_LVL_SUP, 0, 0);
// Below a real version of 2, a binary sensor's supported types come from its DEV_IF_BSENSOR device
// record instead of a live GET.
constexpr zwif_sup_row_t bsnsr_sup = zwif_sup_row(zwcls::bsensor_sup_get, 90, ZWIF_KIND_BSNSR_TYPES, 2, DEV_IF_BSENSOR);
constexpr zwif_sup_row_t snsr_sup = zwif_sup_row(zwcls::sensor_sup_get, 74, ZWIF_KIND_SNSR_TYPES, 5, DEV_IF_SENSOR);
constexpr zwif_sup_row_t snsr_unit = zwif_sup_row(zwcls::sensor_unit_get, 75, ZWIF_KIND_SNSR_UNITS, 5, DEV_IF_SENSOR);
constexpr zwif_sup_row_t meter_sup = zwif_sup_row(zwcls::meter_sup_get, 26, ZWIF_KIND_METER_SUP, 2, DEV_IF_METER);
constexpr zwif_sup_row_t color_sup = zwif_sup_row(zwcls::color_sup_get, 106, ZWIF_KIND_COLOR_IDS, 0, 0);
// The identifier report that answers the GET only leads to a second get;
// the callback waits for the administration number that ends the exchange.
constexpr zwif_sup_row_t meter_tbl{zwcls::meter_tbl_get.cls, zwcls::meter_tbl_get.get, 0x02, 23, ZWIF_KIND_METER_TBL,
                                   0, 0};
// Barrier subsystems and sensor alarm types need no minimum version and have no device-record
// fallback.
constexpr zwif_sup_row_t barrier_sup = zwif_sup_row(zwcls::barrier_sup_get, 101, ZWIF_KIND_BARRIER_SUBSYS, 0, 0);
constexpr zwif_sup_row_t salrm_sup = zwif_sup_row(zwcls::salrm_sup_get, 96, ZWIF_KIND_SALRM_TYPES, 0, 0);

// Operation codes of the sets.
enum : uint16_t {
    // Each code becomes the node's current operation during its set.
    op_level_set = 13,
    op_level_start = 14,
    op_level_stop = 15,
    op_meter_reset = 24,
    op_meter_admin_set = 27,
    op_barrier_set = 97,
    op_barrier_sig_set = 99,
    op_color_set = 103,
    op_color_start = 104,
    op_color_stop = 105,
};

// Levels 0 to 99 are accepted, plus 0xFF, which asks the device to return to its last level.
constexpr uint8_t level_max = 99;
constexpr uint8_t level_last = 0xFF;
// Colour ids run from 0 to 8, so at most nine id/value pairs fit in one set.
constexpr uint8_t color_id_max = 8;
constexpr uint8_t color_cnt_max = 9;
// The Meter Table administration number's length field has 5 bits.
constexpr size_t meter_admin_max = 0x1F;

// Forwards to the shape call. key and param are used only by callers that need them.
template <class Fn>
int sup_get(const zwif_desc_t *intf, const zwif_sup_row_t &row, Fn cb, int cache_only, uint16_t key = 0,
            const uint8_t *param = nullptr, uint8_t param_len = 0)
{
    return zwif_shape_sup_get(intf, row, cb, cache_only, key, param, param_len);
}

// Supervised set whose state is read back afterwards; when the read-back
// cannot be arranged, `echo` (if any) stands for the new state once the set
// is delivered. The echo is in place before the frame leaves, since the
// acknowledgement may come back before zwif_exec returns; a read-back that
// is armed takes it back. `tolerated` is a read-back failure that is no
// failure of the set.
struct supv_set_t {
    // Class code checked before the set is built.
    uint16_t cls;
    // Operation code set as the node's current operation before the frame leaves.
    uint16_t op;
    // Get command passed to the post-set poll for the read-back.
    uint8_t get_cmd;
    // Caller name written into the post-set poll log line.
    const char *who;
    // A poll error equal to this value is returned as 0. A value of 0 never matches, since a poll
    // result of 0 is handled earlier.
    int tolerated;
};

// The flow is: set the operation, try a supervised exec when a callback is given, else plain exec,
// then arm the read-back. The echo's lifetime follows the exec and poll results.
int set_supv_echo(const zwif_desc_t *intf, const supv_set_t &s, const uint8_t *frame, uint8_t len, uint8_t target,
                  const uint8_t *echo, uint16_t echo_len, zwif_set_result_fn cb, uint64_t user)
{
    if (const int rc = zwnode_cur_op_set(intf, s.op, 1); rc != 0)
        return rc;
    // A supervised exec that succeeds ends the call, and cb gets the result there. If it fails,
    // the unsupervised path runs and cb is handed to the post-set poll.
    if (cb != nullptr && zwif_exec_supv(intf, frame, len, cb, user) == 0)
        return 0;
    // The sequence number from storing the echo travels as zwif_set_tx_cb's user pointer. It is 0
    // when there is no echo.
    const uint32_t seq = echo ? zwif_set_echo_store(intf, echo, echo_len) : 0;
    const int rc = echo ? zwif_exec(intf, frame, len, zwif_set_tx_cb, reinterpret_cast<void *>(uintptr_t{seq}), 0,
                                    nullptr)
                        : zwif_exec(intf, frame, len, zwif_tx_sts_cb, nullptr, 0, nullptr);
    // A negative send result removes the stored echo so it can never be reported.
    if (rc < 0 && echo)
        zwif_set_echo_clear(intf->net, seq);
    if (rc != 0)
        return rc;
    // The set's target value goes to the read-back along with the class's get command.
    const int prc = zwif_post_set_poll(intf, target, s.get_cmd, cb, user);
    if (prc == 0) {
        // An armed read-back reports the real state, so the echo is dropped.
        if (echo)
            zwif_set_echo_clear(intf->net, seq);
        return 0;
    }
    plt_msg_ts_show(&intf->net->plt, "%s post-set poll with error:%d", s.who, prc);
    // For zwif_level_set an ZW_ERR_UNSUPPORTED poll result still counts as success. Any other poll
    // error becomes ZW_ERR_POST_SET_POLL.
    return prc == s.tolerated ? 0 : ZW_ERR_POST_SET_POLL;
}

// What the node's device record says for the interface's endpoint (network
// mutex held): the entry of a type, or null.
const dev_if_t *dev_if_find(const zwif_desc_t *intf, uint8_t type)
{
    // Returns null when the node is missing, its device configuration is not valid, or it has no
    // record. The caller must hold the network mutex.
    zwnode_p node = zwnode_find(&intf->net->ctl, intf->nodeid);
    if (node == nullptr || !node->dev_cfg_valid || node->dev_cfg_rec == nullptr)
        return nullptr;
    // The entry is looked up by the interface's endpoint id and the requested type.
    return static_cast<const dev_if_t *>(
        zwdevcfg_ep_if_get(static_cast<dev_rec_t *>(node->dev_cfg_rec)->ep, intf->epid, type));
}

// Reads under the network mutex what the interface's supported information
// holds: -15 interface gone, else `read`'s result.
template <class Read>
int with_if(const zwif_desc_t *intf, uint16_t cls, Read read)
{
    // The class check runs before the lock is taken, so an early refusal never waits on the mutex.
    if (const int rc = zwif_shape_check(intf, cls); rc != 0)
        return rc;
    zwnet_lock lk(intf->net);
    zwif_p i = zwif_rec_get(intf);
    if (i == nullptr)
        return ZW_ERR_INTF_NOT_FOUND;
    return read(i);
}

}  // namespace

// ---------------------------------------------------------------------------
// Multilevel Switch (0x26)
// ---------------------------------------------------------------------------

int zwif_level_set(const zwif_desc_t *intf, uint8_t level, uint8_t dur, zwif_set_result_fn cb, uint64_t user)
{
    if (const int rc = zwif_shape_check(intf, 0x26); rc != 0)
        return rc;
    // For example, 99 and 0xFF pass while 100 is refused.
    if (level > level_max && level != level_last)
        return ZW_ERR_VALUE;
    const uint8_t frame[4] = {0x26, 0x01, level, dur};
    // The echo has the report's shape with the requested level. A version 1 interface is sent only
    // the first 3 bytes, without the duration.
    const uint8_t echo[3] = {0x26, 0x03, level};
    // A device that is no multilevel switch cannot be read back: no fault of the set.
    const supv_set_t s{0x26, op_level_set, 0x02, "zwif_level_set", ZW_ERR_UNSUPPORTED};
    // The last level (0xFF) is the device's to tell.
    return set_supv_echo(intf, s, frame, intf->ver > 1 ? 4 : 3, level, level < level_last ? echo : nullptr,
                         sizeof echo, cb, user);
}

int zwif_level_start(const zwif_desc_t *intf, const zwlevel_t *lvl)
{
    if (const int rc = zwif_shape_check(intf, 0x26); rc != 0)
        return rc;
    if (lvl == nullptr)
        return ZW_ERR_VALUE;
    // With ignore set, the start level is sent as 0 and pri_level is not checked.
    const uint8_t ignore = lvl->pri_ignore_lvl ? 1 : 0;
    const uint8_t start = ignore ? 0 : lvl->pri_level;
    if (start > level_max)
        return ZW_ERR_VALUE;
    auto dir_ok = [](uint8_t d) { return d == ZW_LVL_DIR_UP || d == ZW_LVL_DIR_DOWN || d == ZW_LVL_DIR_NONE; };
    uint8_t frame[6] = {0x26, 0x04, 0, start, lvl->dur, 0};
    uint8_t len;
    // From version 3, both directions and a secondary step are sent.
    if (intf->ver >= 3) {
        if (!dir_ok(lvl->pri_dir) || !dir_ok(lvl->sec_dir) || (lvl->sec_step > level_max && lvl->sec_step != 0xFF))
            return ZW_ERR_VALUE;
        // The primary direction goes in bits 6-7, ignore in bit 5 and the secondary direction in
        // bits 3-4. For field values 1, 1 and 2 the byte is 0x40|0x20|0x10 = 0x70.
        frame[2] = static_cast<uint8_t>(lvl->pri_dir << 6 | ignore << 5 | (lvl->sec_dir << 3 & 0x18));
        // Without a secondary direction the step byte is sent as 0.
        frame[5] = lvl->sec_dir == ZW_LVL_DIR_NONE ? 0 : lvl->sec_step;
        len = 6;
    } else {
        // Before version 3 only up or down is accepted; no direction at all is refused.
        if (lvl->pri_dir != ZW_LVL_DIR_UP && lvl->pri_dir != ZW_LVL_DIR_DOWN)
            return ZW_ERR_VALUE;
        frame[2] = static_cast<uint8_t>(lvl->pri_dir << 6 | ignore << 5);
        // Version 2 sends the duration byte, while version 1 stops after the start level.
        len = intf->ver == 2 ? 5 : 4;
    }
    return zwif_shape_set(intf, 0x26, op_level_start, frame, len);
}

int zwif_level_stop(const zwif_desc_t *intf)
{
    const uint8_t frame[2] = {0x26, 0x05};
    return zwif_shape_set(intf, 0x26, op_level_stop, frame, sizeof frame);
}

// Registers cb for the report row that answers level_get.
int zwif_level_rpt_set(const zwif_desc_t *intf, zwrep_ts_fn cb) { return zwif_shape_rpt_set_row(intf, level_get, cb); }
int zwif_level_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll, uint32_t flags)
{
    return zwif_shape_get(intf, level_get, nullptr, 0, {}, poll, flags);
}
// The plain get has no poll request. The poll variant passes no flags.
int zwif_level_get(const zwif_desc_t *intf, uint32_t flags) { return zwif_level_get_ex(intf, nullptr, flags); }
int zwif_level_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll) { return zwif_level_get_ex(intf, poll, 0); }

// Only a version 3 device knows its switch types; an older one is not asked
// and its cache not read.
int zwif_level_sup_get(const zwif_desc_t *intf, zwrep_lvl_sup_fn cb, int cache_only)
{
    if (const int rc = zwif_shape_check(intf, 0x26); rc != 0)
        return rc;
    // The real version decides, so an older device is refused before any cache or live request.
    if (zwif_real_ver_get(intf) < 3)
        return ZW_ERR_CLASS_VER;
    return sup_get(intf, level_sup, cb, cache_only);
}

int zwif_level_sup_cache_get(const zwif_desc_t *intf, uint8_t *pri_type, uint8_t *sec_type)
{
    if (pri_type == nullptr || sec_type == nullptr)
        return ZW_ERR_VALUE;
    return with_if(intf, 0x26, [&](zwif_p i) -> int {
        // At least two cached bytes are needed: the primary type, then the secondary type.
        if (i->data_cnt != 0 && i->data != nullptr && size_t(i->data_cnt) * i->data_item_sz >= 2) {
            *pri_type = static_cast<const uint8_t *>(i->data)[0];
            *sec_type = static_cast<const uint8_t *>(i->data)[1];
            return 0;
        }
        // Keeps an old device apart from one whose types are simply not cached yet.
        return i->real_ver < 3 ? ZW_ERR_CLASS_VER : ZW_ERR_NO_CACHE_AVAIL;
    });
}

// ---------------------------------------------------------------------------
// Binary Sensor (0x30)
// ---------------------------------------------------------------------------

int zwif_bsensor_rpt_set(const zwif_desc_t *intf, zwrep_bsensor_fn cb) { return zwif_shape_rpt_set_row(intf, bsnsr_get, cb); }

// Version 1 has no types to ask for: the cache entry is the first one.
int zwif_bsensor_get_ex(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll, uint32_t flags)
{
    if (const int rc = zwif_shape_check(intf, 0x30); rc != 0)
        return rc;
    // Version 1, or type 0, sends no parameter, and the cache is keyed by the type alone.
    if (zwif_real_ver_get(intf) < 2 || type == 0) {
        zwif_rpt_keys_t keys{1, {type}};
        return zwif_shape_get(intf, bsnsr_get, nullptr, 0, keys, poll, flags);
    }
    // From version 2 the type is both the GET's parameter and both report keys.
    zwif_rpt_keys_t keys{2, {type, type}};
    return zwif_shape_get(intf, bsnsr_get, &type, 1, keys, poll, flags);
}
int zwif_bsensor_get(const zwif_desc_t *intf, uint8_t type, uint32_t flags)
{
    return zwif_bsensor_get_ex(intf, type, nullptr, flags);
}
int zwif_bsensor_get_poll(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll)
{
    return zwif_bsensor_get_ex(intf, type, poll, 0);
}

int zwif_bsensor_sup_get(const zwif_desc_t *intf, zwrep_sup_list_fn cb, int cache_only)
{
    return sup_get(intf, bsnsr_sup, cb, cache_only);
}

int zwif_bsensor_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *types)
{
    if (cnt == nullptr || types == nullptr)
        return ZW_ERR_VALUE;
    if (const int rc = zwif_shape_check(intf, 0x30); rc != 0)
        return rc;
    // From version 2 the interface cache answers. Older devices are answered from their device
    // record, which holds a single type.
    if (zwif_real_ver_get(intf) >= 2)
        return zwif_cache_val_get(intf, 0x30, cnt, types, UINT8_MAX);
    // dev_if_find needs the network mutex, held until return.
    zwnet_lock lk(intf->net);
    const dev_if_t *d = dev_if_find(intf, DEV_IF_BSENSOR);
    // With no record, an old device has nothing to tell.
    if (d == nullptr)
        return ZW_ERR_CLASS_VER;
    *cnt = 1;
    types[0] = d->bsnsr_type;
    return 0;
}

// ---------------------------------------------------------------------------
// Multilevel Sensor (0x31)
// ---------------------------------------------------------------------------

int zwif_sensor_rpt_set(const zwif_desc_t *intf, zwrep_sensor_fn cb) { return zwif_shape_rpt_set_row(intf, snsr_get, cb); }

// Before version 5 the Get names no type: the cache is read by type and
// scale all the same.
int zwif_sensor_get_ex(const zwif_desc_t *intf, uint8_t type, uint8_t unit, zwpoll_req_t *poll, uint32_t flags)
{
    if (const int rc = zwif_shape_check(intf, 0x31); rc != 0)
        return rc;
    // Old devices and type 0 send no parameter, but the cache is still keyed by type and scale.
    if (zwif_real_ver_get(intf) < 5 || type == 0) {
        zwif_rpt_keys_t keys{2, {type, unit}};
        return zwif_shape_get(intf, snsr_get, nullptr, 0, keys, poll, flags);
    }
    // The scale has two bits on the wire, so only 0 to 3 is accepted.
    if (unit > 3)
        return ZW_ERR_VALUE;
    // The scale sits in bits 3-4. For example, unit 2 gives 0x10.
    const uint8_t param[2] = {type, static_cast<uint8_t>(unit << 3 & 0x18)};
    zwif_rpt_keys_t keys{4, {type, unit, type, unit}};
    return zwif_shape_get(intf, snsr_get, param, sizeof param, keys, poll, flags);
}
int zwif_sensor_get(const zwif_desc_t *intf, uint8_t type, uint8_t unit, uint32_t flags)
{
    return zwif_sensor_get_ex(intf, type, unit, nullptr, flags);
}
int zwif_sensor_get_poll(const zwif_desc_t *intf, uint8_t type, uint8_t unit, zwpoll_req_t *poll)
{
    return zwif_sensor_get_ex(intf, type, unit, poll, 0);
}

int zwif_sensor_sup_get(const zwif_desc_t *intf, zwrep_sup_list_fn cb, int cache_only)
{
    return sup_get(intf, snsr_sup, cb, cache_only);
}

int zwif_sensor_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *types)
{
    if (cnt == nullptr || types == nullptr)
        return ZW_ERR_VALUE;
    return with_if(intf, 0x31, [&](zwif_p i) -> int {
        // An old device's record is used when present; without one, the interface cache is read.
        if (i->real_ver < 5)
            if (const dev_if_t *d = dev_if_find(intf, DEV_IF_SENSOR)) {
                *cnt = 1;
                types[0] = d->snsr_type;
                return 0;
            }
        // Each cached item is two bytes: a type, then a byte whose low bits mark its scales.
        if (i->data_cnt == 0 || i->data == nullptr || i->data_item_sz != 2)
            return ZW_ERR_NO_CACHE_AVAIL;
        const auto *items = static_cast<const uint8_t *>(i->data);
        // types must have room for data_cnt entries, which can be up to 255.
        for (uint8_t k = 0; k < i->data_cnt; ++k)
            types[k] = items[2 * k];
        *cnt = i->data_cnt;
        return 0;
    });
}

// The cache answers only for a type whose scales are known.
int zwif_sensor_unit_get(const zwif_desc_t *intf, uint8_t type, zwrep_sensor_unit_fn cb, int cache_only)
{
    if (const int rc = zwif_shape_check(intf, 0x31); rc != 0)
        return rc;
    if (type == 0)
        return ZW_ERR_VALUE;
    // The typed callback is converted once and used for the registration and both cache posts.
    const zwif_rpt_fn fn = cb;
    // The registration's result is checked only just before the live GET, so the cache paths run
    // even if it failed.
    const int reg = zwif_set_report(intf, fn, snsr_unit.rpt);
    const bool old = zwif_real_ver_get(intf) < snsr_unit.ver_min;
    // A result of 1 means the device record answered, and no cache or GET is needed.
    if (old && zwif_dev_db_rpt_post(intf, fn, snsr_unit.kind, snsr_unit.rec_type, type) == 1)
        return ZW_ERR_CACHE_AVAIL;
    bool known = false;
    {
        zwnet_lock lk(intf->net);
        zwif_p i = zwif_rec_get(intf);
        // A type counts as known only when its cached scale byte is nonzero.
        if (i != nullptr && i->data_cnt != 0 && i->data != nullptr && i->data_item_sz == 2) {
            const auto *items = static_cast<const uint8_t *>(i->data);
            for (uint8_t k = 0; k < i->data_cnt && !known; ++k)
                known = items[2 * k] == type && items[2 * k + 1] != 0;
        }
    }
    // A cache request is made even when nothing is known. In that case the return is
    // ZW_ERR_NO_CACHE_AVAIL.
    if (known || cache_only) {
        zwif_cache_rpt_req(intf, fn, snsr_unit.kind, type, 1);
        return known ? ZW_ERR_CACHE_AVAIL : ZW_ERR_NO_CACHE_AVAIL;
    }
    // An old device is never asked live.
    if (old)
        return ZW_ERR_CLASS_VER;
    if (reg != 0)
        return reg;
    if (const int rc = zwnode_cur_op_set(intf, snsr_unit.op, 1); rc != 0)
        return rc;
    // The type is the GET's only parameter byte.
    return zwif_get_report(intf, &type, 1, snsr_unit.get, zwif_tx_sts_cb, 0);
}

int zwif_sensor_unit_cache_get(const zwif_desc_t *intf, uint8_t type, uint8_t *cnt, uint8_t *units)
{
    if (cnt == nullptr || units == nullptr)
        return ZW_ERR_VALUE;
    return with_if(intf, 0x31, [&](zwif_p i) -> int {
        // The record answers only for its own type; any other type falls through to the cache.
        if (i->real_ver < 5)
            if (const dev_if_t *d = dev_if_find(intf, DEV_IF_SENSOR); d != nullptr && d->snsr_type == type) {
                *cnt = 1;
                units[0] = d->snsr_unit;
                return 0;
            }
        if (i->data_cnt == 0 || i->data == nullptr || i->data_item_sz != 2)
            return ZW_ERR_NO_CACHE_AVAIL;
        const auto *items = static_cast<const uint8_t *>(i->data);
        for (uint8_t k = 0; k < i->data_cnt; ++k) {
            if (items[2 * k] != type)
                continue;
            uint8_t n = 0;
            // Each set bit s among the low four is scale s. For example, 0x05 gives units 0 and 2,
            // with cnt 2.
            for (uint8_t s = 0; s < 4; ++s)
                if (items[2 * k + 1] & (1u << s))
                    units[n++] = s;
            // A type with an empty mask ends the search as no cache.
            if (n == 0)
                break;
            *cnt = n;
            return 0;
        }
        return ZW_ERR_NO_CACHE_AVAIL;
    });
}

// ---------------------------------------------------------------------------
// Meter (0x32)
// ---------------------------------------------------------------------------

int zwif_meter_rpt_set(const zwif_desc_t *intf, zwrep_meter_fn cb) { return zwif_shape_rpt_set_row(intf, meter_get, cb); }

// Version 1 asks for no scale; version 2 has two scale bits, version 3 three.
int zwif_meter_get_ex(const zwif_desc_t *intf, uint8_t unit, zwpoll_req_t *poll, uint32_t flags)
{
    if (const int rc = zwif_shape_check(intf, 0x32); rc != 0)
        return rc;
    const uint8_t real = zwif_real_ver_get(intf);
    // Version 1 sends no parameter and keys the cache by the unit alone.
    if (real < 2) {
        zwif_rpt_keys_t keys{1, {unit}};
        return zwif_shape_get(intf, meter_get, nullptr, 0, keys, poll, flags);
    }
    // The scale mask depends on the real version. For unit 5 (0x28 once shifted), version 2 sends
    // 0x08 and version 3 sends 0x28.
    const uint8_t param = static_cast<uint8_t>(unit << 3 & (real == 2 ? 0x18 : 0x38));
    zwif_rpt_keys_t keys{2, {unit, unit}};
    return zwif_shape_get(intf, meter_get, &param, 1, keys, poll, flags);
}
int zwif_meter_get(const zwif_desc_t *intf, uint8_t unit, uint32_t flags)
{
    return zwif_meter_get_ex(intf, unit, nullptr, flags);
}
int zwif_meter_get_poll(const zwif_desc_t *intf, uint8_t unit, zwpoll_req_t *poll)
{
    return zwif_meter_get_ex(intf, unit, poll, 0);
}

int zwif_meter_sup_get(const zwif_desc_t *intf, zwrep_meter_sup_fn cb, int cache_only)
{
    return sup_get(intf, meter_sup, cb, cache_only);
}

int zwif_meter_sup_cache_get(const zwif_desc_t *intf, zwmeter_cap_t *cap)
{
    if (cap == nullptr)
        return ZW_ERR_VALUE;
    return with_if(intf, 0x32, [&](zwif_p i) -> int {
        if (i->real_ver >= 2) {
            // The cached bytes must cover the whole capability structure before it is copied out.
            if (i->data_cnt == 0 || i->data == nullptr || size_t(i->data_cnt) * i->data_item_sz < sizeof *cap)
                return ZW_ERR_NO_CACHE_AVAIL;
            std::memcpy(cap, i->data, sizeof *cap);
            return 0;
        }
        // Before version 2 the capability comes from the device record, or it is refused.
        const dev_if_t *d = dev_if_find(intf, DEV_IF_METER);
        if (d == nullptr)
            return ZW_ERR_CLASS_VER;
        *cap = zwmeter_cap_t{d->meter_type, 0, d->meter_units};
        return 0;
    });
}

int zwif_meter_reset(const zwif_desc_t *intf)
{
    if (const int rc = zwif_shape_check(intf, 0x32); rc != 0)
        return rc;
    // Reset is refused below real version 2.
    if (zwif_real_ver_get(intf) < 2)
        return ZW_ERR_CLASS_VER;
    const uint8_t frame[2] = {0x32, 0x05};
    return zwif_shape_set(intf, 0x32, op_meter_reset, frame, sizeof frame);
}

// ---------------------------------------------------------------------------
// Pulse Meter (0x35), Meter Table (0x3C, 0x3D)
// ---------------------------------------------------------------------------

int zwif_pulsemeter_rpt_set(const zwif_desc_t *intf, zwrep_pulsemeter_fn cb) { return zwif_shape_rpt_set_row(intf, pulse_get, cb); }
int zwif_pulsemeter_get(const zwif_desc_t *intf)
{
    // Always asks the device, with no keys or poll request.
    return zwif_shape_get(intf, pulse_get, nullptr, 0, {}, nullptr, ZWIF_GET_BMSK_LIVE);
}

int zwif_meter_admin_set(const zwif_desc_t *intf, const char *admin)
{
    if (const int rc = zwif_shape_check(intf, 0x3C); rc != 0)
        return rc;
    if (admin == nullptr)
        return ZW_ERR_VALUE;
    // Up to 31 bytes are sent. Longer text is cut at 31 bytes, with no character-boundary
    // trimming.
    const size_t n = strnlen(admin, meter_admin_max);
    uint8_t frame[3 + meter_admin_max];
    frame[0] = 0x3C;
    frame[1] = 0x01;
    // Byte 2 holds the text length, which never exceeds the 5-bit field.
    frame[2] = static_cast<uint8_t>(n);
    std::memcpy(frame + 3, admin, n);
    return zwif_shape_set(intf, 0x3C, op_meter_admin_set, frame, static_cast<uint16_t>(3 + n));
}

// The identifier report is asked for; its answer asks for the
// administration number, whose report completes the identity for `cb`.
int zwif_meter_admin_get(const zwif_desc_t *intf, zwrep_meter_tbl_fn cb, int cache_only)
{
    // The check is against 0x3D, while zwif_meter_admin_set checks 0x3C.
    if (const int rc = zwif_shape_check(intf, 0x3D); rc != 0)
        return rc;
    // Registers cb for the administration-number report that ends the exchange. Its result does
    // not stop the get.
    zwif_set_report(intf, cb, 0x04);
    return sup_get(intf, meter_tbl, cb, cache_only);
}

// ---------------------------------------------------------------------------
// Color Switch (0x33)
// ---------------------------------------------------------------------------

int zwif_col_sw_rpt_set(const zwif_desc_t *intf, zwrep_color_fn cb) { return zwif_shape_rpt_set_row(intf, color_get, cb); }
int zwif_col_sw_get_ex(const zwif_desc_t *intf, uint8_t id, zwpoll_req_t *poll, uint32_t flags)
{
    if (const int rc = zwif_shape_check(intf, 0x33); rc != 0)
        return rc;
    // Ids above 8 are refused before any GET or cache read. The id is both the parameter and the
    // key.
    if (id > color_id_max)
        return ZW_ERR_VALUE;
    zwif_rpt_keys_t keys{1, {id}};
    return zwif_shape_get(intf, color_get, &id, 1, keys, poll, flags);
}
int zwif_col_sw_get(const zwif_desc_t *intf, uint8_t id, uint32_t flags)
{
    return zwif_col_sw_get_ex(intf, id, nullptr, flags);
}
int zwif_col_sw_get_poll(const zwif_desc_t *intf, uint8_t id, zwpoll_req_t *poll)
{
    return zwif_col_sw_get_ex(intf, id, poll, 0);
}
int zwif_col_sw_sup_get(const zwif_desc_t *intf, zwrep_sup_list_fn cb, int cache_only)
{
    return sup_get(intf, color_sup, cb, cache_only);
}
int zwif_col_sw_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *ids)
{
    return zwif_cache_val_get(intf, 0x33, cnt, ids, UINT8_MAX);
}

// A change that takes time (version 2 and a duration) is not echoed: the
// device reports where it ends up.
int zwif_col_sw_set(const zwif_desc_t *intf, uint8_t cnt, const uint8_t *ids, const uint8_t *values, uint8_t dur)
{
    if (const int rc = zwif_shape_check(intf, 0x33); rc != 0)
        return rc;
    // Between 1 and 9 pairs are accepted, and both arrays must be present.
    if (cnt == 0 || cnt > color_cnt_max || ids == nullptr || values == nullptr)
        return ZW_ERR_VALUE;
    if (std::any_of(ids, ids + cnt, [](uint8_t id) { return id > color_id_max; }))
        return ZW_ERR_VALUE;
    // 22 bytes hold the header, nine pairs and the duration. The count byte keeps only its low
    // five bits.
    uint8_t frame[3 + 2 * color_cnt_max + 1] = {0x33, 0x05, static_cast<uint8_t>(cnt & 0x1F)};
    // The echo has a report's shape with the same pairs and no duration.
    uint8_t echo[2 + 2 * color_cnt_max] = {0x33, 0x04};
    for (uint8_t k = 0; k < cnt; ++k) {
        frame[3 + 2 * k] = echo[2 + 2 * k] = ids[k];
        frame[4 + 2 * k] = echo[3 + 2 * k] = values[k];
    }
    // For example, two pairs make 7 bytes, or 8 with the version 2 duration byte.
    uint16_t len = static_cast<uint16_t>(3 + 2 * cnt);
    if (intf->ver >= 2)
        frame[len++] = dur;
    // A version 1 frame has no duration, so it is always echoed.
    if (intf->ver > 1 && dur != 0)
        return zwif_shape_set(intf, 0x33, op_color_set, frame, len);
    return zwif_shape_set_echoed(intf, 0x33, op_color_set, frame, len, echo, static_cast<uint16_t>(2 + 2 * cnt));
}

int zwif_col_sw_lvl_chg_start(const zwif_desc_t *intf, const zwcol_lvl_t *chg)
{
    if (const int rc = zwif_shape_check(intf, 0x33); rc != 0)
        return rc;
    if (chg == nullptr || chg->id > color_id_max)
        return ZW_ERR_VALUE;
    // The direction goes in bit 6. Bit 5 is set when the start level is not valid. For example,
    // direction 1 with no valid start gives 0x60.
    const uint8_t flags = static_cast<uint8_t>((chg->dir & 1) << 6 | (chg->start_valid ? 0 : 0x20));
    const uint8_t frame[6] = {0x33, 0x06, flags, chg->id, chg->start, chg->dur};
    // Below version 3 the duration byte is not sent.
    return zwif_shape_set(intf, 0x33, op_color_start, frame, intf->ver < 3 ? 5 : 6);
}

int zwif_col_sw_lvl_chg_stop(const zwif_desc_t *intf, uint8_t id)
{
    // The id is checked only on a Color Switch interface. Other cases go on to zwif_shape_set.
    if (intf != nullptr && intf->cls == 0x33 && id > color_id_max)
        return ZW_ERR_VALUE;
    const uint8_t frame[3] = {0x33, 0x07, id};
    return zwif_shape_set(intf, 0x33, op_color_stop, frame, sizeof frame);
}

// ---------------------------------------------------------------------------
// Barrier Operator (0x66)
// ---------------------------------------------------------------------------

int zwif_barrier_set(const zwif_desc_t *intf, uint8_t target, zwif_set_result_fn cb, uint64_t user)
{
    if (const int rc = zwif_shape_check(intf, 0x66); rc != 0)
        return rc;
    // Only 0x00 and 0xFF are accepted as targets.
    if (target != 0x00 && target != 0xFF)
        return ZW_ERR_VALUE;
    const uint8_t frame[3] = {0x66, 0x01, target};
    const uint8_t echo[3] = {0x66, 0x03, target};
    // tolerated is 0, so every post-set poll failure is returned as ZW_ERR_POST_SET_POLL.
    const supv_set_t s{0x66, op_barrier_set, 0x02, "zwif_barrier_set", 0};
    return set_supv_echo(intf, s, frame, sizeof frame, target, echo, sizeof echo, cb, user);
}

int zwif_barrier_rpt_set(const zwif_desc_t *intf, zwrep_ts_fn cb) { return zwif_shape_rpt_set_row(intf, barrier_get, cb); }
int zwif_barrier_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll, uint32_t flags)
{
    return zwif_shape_get(intf, barrier_get, nullptr, 0, {}, poll, flags);
}
int zwif_barrier_get(const zwif_desc_t *intf, uint32_t flags) { return zwif_barrier_get_ex(intf, nullptr, flags); }
int zwif_barrier_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll) { return zwif_barrier_get_ex(intf, poll, 0); }

int zwif_barrier_notif_set(const zwif_desc_t *intf, uint8_t subsystem, uint8_t state)
{
    if (const int rc = zwif_shape_check(intf, 0x66); rc != 0)
        return rc;
    // Subsystem 0 is refused, and the state must be 0x00 or 0xFF.
    if (subsystem == 0 || (state != 0x00 && state != 0xFF))
        return ZW_ERR_VALUE;
    const uint8_t frame[4] = {0x66, 0x06, subsystem, state};
    // The echo has the report's shape with the subsystem and the new state.
    const uint8_t echo[4] = {0x66, 0x08, subsystem, state};
    return zwif_shape_set_echoed(intf, 0x66, op_barrier_sig_set, frame, sizeof frame, echo, sizeof echo);
}

int zwif_barrier_notif_rpt_set(const zwif_desc_t *intf, zwrep_barrier_notif_fn cb)
{
    return zwif_shape_rpt_set_row(intf, barrier_sig_get, cb);
}
int zwif_barrier_notif_get(const zwif_desc_t *intf, uint8_t subsystem, uint32_t flags)
{
    // The subsystem is both the GET's parameter and its only key.
    zwif_rpt_keys_t keys{1, {subsystem}};
    return zwif_shape_get(intf, barrier_sig_get, &subsystem, 1, keys, nullptr, flags);
}
int zwif_barrier_notif_sup_get(const zwif_desc_t *intf, zwrep_sup_list_fn cb, int cache_only)
{
    return sup_get(intf, barrier_sup, cb, cache_only);
}
int zwif_barrier_notif_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *subsystems)
{
    return zwif_cache_val_get(intf, 0x66, cnt, subsystems, UINT8_MAX);
}

// ---------------------------------------------------------------------------
// Sensor Alarm (0x9C)
// ---------------------------------------------------------------------------

int zwif_alrm_snsr_rpt_set(const zwif_desc_t *intf, zwrep_salrm_fn cb) { return zwif_shape_rpt_set_row(intf, salrm_get, cb); }
int zwif_alrm_snsr_get_ex(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll, uint32_t flags)
{
    // The alarm type is the GET's parameter and both report keys.
    zwif_rpt_keys_t keys{2, {type, type}};
    return zwif_shape_get(intf, salrm_get, &type, 1, keys, poll, flags);
}
int zwif_alrm_snsr_get(const zwif_desc_t *intf, uint8_t type, uint32_t flags)
{
    return zwif_alrm_snsr_get_ex(intf, type, nullptr, flags);
}
int zwif_alrm_snsr_get_poll(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll)
{
    return zwif_alrm_snsr_get_ex(intf, type, poll, 0);
}
int zwif_alrm_snsr_sup_get(const zwif_desc_t *intf, zwrep_sup_list_fn cb, int cache_only)
{
    return sup_get(intf, salrm_sup, cb, cache_only);
}
int zwif_alrm_snsr_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *types)
{
    // The cache read is bounded at UINT8_MAX entries.
    return zwif_cache_val_get(intf, 0x9C, cnt, types, UINT8_MAX);
}
