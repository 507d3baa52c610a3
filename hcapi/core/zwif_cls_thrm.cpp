// The per-class calls of the thermostats, the climate control schedule and
// Alarm/Notification, as rows handed to the call shapes (zwif_shape.h).
// Written out by hand: the setback byte, the schedule frame, the echoes
// that only a supported value may give, and the notification get, which
// goes through the node's alarm rules before it is sent.
#include "hcapi/core/zwif_rpt_sw.h"
#include "hcapi/core/zwif_shape.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/core/zwsend.h"
#include "hcapi/include/zwif_call.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Gets and the reports that answer them.
constexpr zwif_get_row_t mode_get = zwif_get_row(zwcls::mode_get, 48);
constexpr zwif_get_row_t op_get = zwif_get_row(zwcls::op_state_get, 51);
constexpr zwif_get_row_t setp_get = zwif_get_row(zwcls::setpoint_get, 54);
constexpr zwif_get_row_t fan_get = zwif_get_row(zwcls::fan_mode_get, 44);
constexpr zwif_get_row_t fan_sta_get = zwif_get_row(zwcls::fan_state_get, 47);
constexpr zwif_get_row_t schd_get = zwif_get_row(zwcls::schedule_get, 59);
constexpr zwif_get_row_t schd_chg_get = zwif_get_row(zwcls::schedule_chg_get, 61);
constexpr zwif_get_row_t schd_ovr_get = zwif_get_row(zwcls::schedule_ovr_get, 62);
constexpr zwif_get_row_t setb_get = zwif_get_row(zwcls::setback_get, 52);
constexpr zwif_get_row_t alrm_get = zwif_get_row(zwcls::alarm_get, 40);

// Supported gets: {class table's get, operation, data kind, version, device record}.
constexpr zwif_sup_row_t mode_sup = zwif_sup_row(zwcls::mode_sup_get, 50, 1, 0, 0);
constexpr zwif_sup_row_t setp_sup = zwif_sup_row(zwcls::setpoint_sup_get, 56, 2, 0, 0);
// The range row asks for version 3 and names the setpoint device record. Below that version,
// sup_get_keyed tries the device record first, and zwif_thrmo_setp_range_cache_get reads ranges
// from the record instead of the cache.
constexpr zwif_sup_row_t setp_range = zwif_sup_row(zwcls::setpoint_range_get, 107, 20, 3, DEV_IF_THRMO_SETP);
constexpr zwif_sup_row_t fan_sup = zwif_sup_row(zwcls::fan_mode_sup_get, 46, 0, 0, 0);
// Alarm types need version 2 and events need version 3. Below those versions, the cache getters
// build their lists from the node's alarm rules in the device record.
constexpr zwif_sup_row_t alrm_sup = zwif_sup_row(zwcls::alarm_sup_get, 42, ZWIF_KIND_ALRM_TYPES, 2, DEV_IF_ALARM);
constexpr zwif_sup_row_t alrm_evt = zwif_sup_row(zwcls::alarm_evt_get, 89, ZWIF_KIND_ALRM_EVTS, 3, DEV_IF_ALARM);

// Operation codes of the sets.
enum : uint16_t {
    op_mode_set = 49,
    op_setp_set = 55,
    op_fan_set = 45,
    op_schd_set = 60,
    op_schd_ovr_set = 63,
    op_setb_set = 53,
    op_alrm_set = 41,
};

// A thermostat mode that the device reports as something else: no echo.
constexpr uint8_t mode_no_echo = 5;
// Bit 7 of the fan mode byte turns the fan off. zwif_thrmo_fan_mode_set refuses this bit when the
// interface version is below fan_off_ver.
constexpr uint8_t fan_off_flag = 0x80;
constexpr uint8_t fan_off_ver = 2;
// With this notification type, zwif_alrm_get_ex clears the event, and a version 3 get keeps the
// event byte even though it is zero.
constexpr uint8_t alrm_type_all = 0xFF;
constexpr uint8_t alrm_set_ver = 2;
constexpr uint8_t alrm_evt_none = 254;  // a rule's "no event"

// Setback bytes: a signed number of tenths, or one of three special states.
constexpr int8_t setback_max = 120;
// The table is indexed by the state, so its order follows the ZW_CLIMATE_* values. setback_byte
// reads only entries up to the state maximum its caller passes.
constexpr uint8_t setback_state_byte[] = {0x00, 0x79, 0x7A, 0x7F};  // by ZW_CLIMATE_*, 0: the value itself
constexpr uint8_t schd_state_max = ZW_CLIMATE_ENERGY_SAVING;
// The frame is three header bytes, then three bytes {hour, minute, setback byte} for each switch
// point slot up to ZW_CLIMATE_SWPT_MAX.
constexpr size_t schd_frame_len = 30;

// Setpoint cache: count, three bytes, then per type {u32 valid, minimum, maximum}.
constexpr size_t setp_hdr = 4;
// Each entry is a 4-byte valid flag followed by the minimum and the maximum. The setpoint type is
// read as the first byte of the stored minimum, at offset 4 of the entry.
constexpr size_t setp_ent = 4 + 2 * sizeof(zwsetp_t);

int get_flags(const zwif_desc_t *intf, const zwif_get_row_t &row, uint32_t flags)
{
    // This passes no parameter, no report keys and no poll request; the caller's flags go through
    // unchanged.
    return zwif_shape_get(intf, row, nullptr, 0, {}, nullptr, flags);
}

int get_live(const zwif_desc_t *intf, const zwif_get_row_t &row, const uint8_t *param = nullptr,
             uint8_t param_len = 0)
{
    // This is the same as get_flags, but the flags are always ZWIF_GET_BMSK_LIVE. An optional
    // parameter, such as the schedule weekday, goes into the frame.
    return zwif_shape_get(intf, row, param, param_len, {}, nullptr, ZWIF_GET_BMSK_LIVE);
}

template <class Fn>
int sup_get(const zwif_desc_t *intf, const zwif_sup_row_t &row, Fn cb, int cache_only)
{
    return zwif_shape_sup_get(intf, row, cb, cache_only, 0, nullptr, 0);
}

template <size_t N>
int set(const zwif_desc_t *intf, uint16_t op, const uint8_t (&frame)[N], size_t len = N)
{
    // The class byte is taken from frame[0]. len defaults to the whole array, so a fixed frame
    // such as the 30-byte schedule is sent in full.
    return zwif_shape_set(intf, frame[0], op, frame, static_cast<uint16_t>(len));
}

// A set whose report the application sees at once, when `echo` holds (no
// echo: a set that is only reported by the device itself).
int set_echo_if(const zwif_desc_t *intf, uint16_t op, const uint8_t *frame, uint16_t len, bool echo)
{
    // rpt is the set frame turned into its report: the command byte 0x01 becomes 0x03 and the
    // value bytes stay, so the echo carries the value that was asked for. When echo is false, its
    // length is passed as 0.
    uint8_t rpt[ZWNET_ECHO_MAX];
    std::memcpy(rpt, frame, len);
    rpt[1] = 0x03;
    return zwif_shape_set_echoed(intf, frame[0], op, frame, len, rpt, echo ? len : 0);
}

// A supported get keyed by one value (a setpoint type, a notification type):
// the cache answers only when `known` finds that key in it.
template <class Fn, class Known>
int sup_get_keyed(const zwif_desc_t *intf, const zwif_sup_row_t &row, Fn cb, int cache_only, uint8_t key,
                  Known known)
{
    const zwif_rpt_fn fn = cb;
    // The callback is registered before any path can answer, so a cache or device record report
    // posted below reaches cb. A registration error is returned only when neither source answered.
    const int reg = zwif_set_report(intf, fn, row.rpt);
    const bool old = zwif_real_ver_get(intf) < row.ver_min;
    // Below the row's minimum version, the device record is tried first; a result of 1 means it
    // posted the report for this key.
    if (old && zwif_dev_db_rpt_post(intf, fn, row.kind, row.rec_type, key) == 1)
        return ZW_ERR_CACHE_AVAIL;
    bool have = false;
    {
        zwnet_lock lk(intf->net);
        zwif_p i = zwif_rec_get(intf);
        // Only a non-empty data block is searched. known gets its size in bytes, which is the item
        // count times the item size.
        if (i != nullptr && i->data != nullptr && i->data_cnt != 0)
            have = known(static_cast<const uint8_t *>(i->data), size_t(i->data_cnt) * i->data_item_sz);
    }
    // With cache_only set, a cache report is requested even when the key is missing, and the
    // caller gets ZW_ERR_NO_CACHE_AVAIL.
    if (have || cache_only) {
        zwif_cache_rpt_req(intf, fn, row.kind, key, 1);
        return have ? ZW_ERR_CACHE_AVAIL : ZW_ERR_NO_CACHE_AVAIL;
    }
    // A device below the minimum version that had no record entry and no cache entry is not asked
    // live.
    if (old)
        return ZW_ERR_CLASS_VER;
    if (reg != 0)
        return reg;
    // The operation is marked current on the node before the get goes out with the key as its
    // single parameter byte.
    if (const int rc = zwnode_cur_op_set(intf, row.op, 1); rc != 0)
        return rc;
    return zwif_get_report(intf, &key, 1, row.get, zwif_tx_sts_cb, 0);
}

// Under the network mutex: the interface's supported block, or -15 / -60.
template <class Read>
int with_data(const zwif_desc_t *intf, uint16_t cls, Read read)
{
    if (const int rc = zwif_shape_check(intf, cls); rc != 0)
        return rc;
    // The lock spans the record lookup and the whole call to read.
    zwnet_lock lk(intf->net);
    zwif_p i = zwif_rec_get(intf);
    if (i == nullptr)
        return ZW_ERR_INTF_NOT_FOUND;
    const auto *b = static_cast<const uint8_t *>(i->data);
    // A null data pointer counts as an empty block, so read gets n == 0.
    const size_t n = b != nullptr ? size_t(i->data_cnt) * i->data_item_sz : 0;
    return read(i, b, n);
}

// Whether a list block {count, values...} (at `at`) holds `v`.
bool listed(const uint8_t *b, size_t n, size_t at, uint8_t v)
{
    if (b == nullptr || n <= at)
        return false;
    // The count byte is clipped to the bytes that follow it. For example, {5, 1, 2} with n = 3
    // searches only 1 and 2.
    const size_t cnt = std::min<size_t>(b[at], n - at - 1);
    return std::find(b + at + 1, b + at + 1 + cnt, v) != b + at + 1 + cnt;
}

// Whether the interface's cached supported list holds `v`.
bool sup_has(const zwif_desc_t *intf, size_t at, uint8_t v)
{
    bool yes = false;
    zwnet_lock lk(intf->net);
    // The record is looked up and read under the network mutex; a missing record gives false.
    if (zwif_p i = zwif_rec_get(intf))
        yes = listed(static_cast<const uint8_t *>(i->data), size_t(i->data_cnt) * i->data_item_sz, at, v);
    return yes;
}

// The setpoint types of the supported block, each at its entry.
size_t setp_cnt(const uint8_t *b, size_t n)
{
    // The count is clipped to the entries that fit after the 4-byte header. A count of 5 with room
    // for two entries gives 2, and a block shorter than the header gives 0.
    return n >= setp_hdr ? std::min<size_t>(b[0], (n - setp_hdr) / setp_ent) : 0;
}
const uint8_t *setp_entry(const uint8_t *b, size_t n, uint8_t type)
{
    // This is a linear search by type, and the first entry with that type wins.
    for (size_t k = 0; k < setp_cnt(b, n); ++k)
        if (b[setp_hdr + setp_ent * k + 4] == type)
            return b + setp_hdr + setp_ent * k;
    return nullptr;
}
bool setp_range_valid(const uint8_t *e)
{
    uint32_t valid;
    // memcpy reads the flag from any byte offset, and any nonzero value marks the range as filled
    // in.
    std::memcpy(&valid, e, sizeof valid);
    return valid != 0;
}

// The setback byte of a state and value, or -1 when they do not fit.
int setback_byte(uint8_t state, int8_t value, uint8_t state_max)
{
    // The maximum comes from the caller: schedule switch points pass schd_state_max, while the
    // override and setback sets pass ZW_CLIMATE_UNUSED.
    if (state > state_max)
        return -1;
    if (state != ZW_CLIMATE_SETBACK)
        return setback_state_byte[state];
    // Only the upper bound is checked. -5 becomes byte 0xFB and 120 stays 0x78, while 121 gives
    // -1.
    return value <= setback_max ? static_cast<uint8_t>(value) : -1;
}

// What the node's device record says for the interface's endpoint (network
// mutex held): the entry of a type, or null.
const dev_if_t *dev_if_find(const zwif_desc_t *intf, uint8_t type)
{
    // This returns null when the node is not found or its device record is not valid. The caller
    // holds the network mutex while it reads the node.
    zwnode_p node = zwnode_find(&intf->net->ctl, intf->nodeid);
    if (node == nullptr || !node->dev_cfg_valid || node->dev_cfg_rec == nullptr)
        return nullptr;
    return static_cast<const dev_if_t *>(
        zwdevcfg_ep_if_get(static_cast<dev_rec_t *>(node->dev_cfg_rec)->ep, intf->epid, type));
}

// DEV_ANY in a rule field means the field names no value.
bool set_val(uint32_t v) { return v != DEV_ANY; }
// A rule field without a value, or a request value below zero, matches anything; otherwise the two
// values must be equal.
bool fits(uint32_t rule, int32_t want) { return !set_val(rule) || want < 0 || rule == uint32_t(want); }

// Adds `v` to a list once.
void add_once(uint8_t *list, uint8_t *cnt, uint8_t max, uint8_t v)
{
    // Duplicates are skipped, and values past max are dropped without an error. list needs room
    // for max entries.
    if (std::find(list, list + *cnt, v) == list + *cnt && *cnt < max)
        list[(*cnt)++] = v;
}

}  // namespace

// --- Thermostat Mode (0x40) ---------------------------------------------------------------

int zwif_thrmo_mode_rpt_set(const zwif_desc_t *intf, zwrep_ts_fn cb) { return zwif_shape_rpt_set_row(intf, mode_get, cb); }
int zwif_thrmo_mode_get(const zwif_desc_t *intf, uint32_t flags) { return get_flags(intf, mode_get, flags); }
int zwif_thrmo_mode_set(const zwif_desc_t *intf, uint8_t mode)
{
    if (const int rc = zwif_shape_check(intf, 0x40); rc != 0)
        return rc;
    // Only the low five bits of the mode go into the frame, and the echo check tests the unmasked
    // mode.
    const uint8_t frame[] = {0x40, 0x01, static_cast<uint8_t>(mode & 0x1F)};
    // The report of a supported mode is known in advance; mode 5 is reported
    // by the device as the mode it resumes, not as 5.
    const bool echo = mode != mode_no_echo && sup_has(intf, 0, mode);
    return set_echo_if(intf, op_mode_set, frame, sizeof frame, echo);
}
int zwif_thrmo_mode_sup_get(const zwif_desc_t *intf, zwrep_thrmo_md_sup_fn cb, int cache_only)
{
    return sup_get(intf, mode_sup, cb, cache_only);
}
int zwif_thrmo_mode_sup_cache_get(const zwif_desc_t *intf, uint8_t *modes, uint8_t *cnt)
{
    if (modes == nullptr || cnt == nullptr)
        return ZW_ERR_VALUE;
    // The block is {count, modes...}. modes receives the clipped count, which is at most n - 1
    // bytes.
    return with_data(intf, 0x40, [&](zwif_p, const uint8_t *b, size_t n) -> int {
        if (n == 0)
            return ZW_ERR_NO_CACHE_AVAIL;
        *cnt = static_cast<uint8_t>(std::min<size_t>(b[0], n - 1));
        std::memcpy(modes, b + 1, *cnt);
        return 0;
    });
}

// --- Thermostat Operating State (0x42), Fan State (0x45) ------------------------------------

int zwif_thrmo_op_rpt_set(const zwif_desc_t *intf, zwrep_ts_fn cb) { return zwif_shape_rpt_set_row(intf, op_get, cb); }
int zwif_thrmo_op_get(const zwif_desc_t *intf, uint32_t flags) { return get_flags(intf, op_get, flags); }
int zwif_thrmo_fan_sta_rpt_set(const zwif_desc_t *intf, zwrep_ts_fn cb) { return zwif_shape_rpt_set_row(intf, fan_sta_get, cb); }
int zwif_thrmo_fan_sta_get(const zwif_desc_t *intf, uint32_t flags) { return get_flags(intf, fan_sta_get, flags); }

// --- Thermostat Setpoint (0x43) -----------------------------------------------------------

int zwif_thrmo_setp_rpt_set(const zwif_desc_t *intf, zwrep_thrmo_setp_fn cb) { return zwif_shape_rpt_set_row(intf, setp_get, cb); }
int zwif_thrmo_setp_get_ex(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll, uint32_t flags)
{
    // The setpoint type is both the one-byte parameter and the single report key.
    zwif_rpt_keys_t keys;
    keys.cnt = 1;
    keys.val[0] = type;
    return zwif_shape_get(intf, setp_get, &type, 1, keys, poll, flags);
}
int zwif_thrmo_setp_get(const zwif_desc_t *intf, uint8_t type, uint32_t flags)
{
    return zwif_thrmo_setp_get_ex(intf, type, nullptr, flags);
}
int zwif_thrmo_setp_get_poll(const zwif_desc_t *intf, uint8_t type, zwpoll_req_t *poll)
{
    return zwif_thrmo_setp_get_ex(intf, type, poll, 0);
}
int zwif_thrmo_setp_set(const zwif_desc_t *intf, const zwsetp_t *v)
{
    if (const int rc = zwif_shape_check(intf, 0x43); rc != 0)
        return rc;
    if (v == nullptr || (v->size != 1 && v->size != 2 && v->size != 4) || v->precision > 7 || v->scale > 1)
        return ZW_ERR_VALUE;
    // Precision goes into bits 5-7, scale into bits 3-4 and size into bits 0-2. For example,
    // precision 1, scale 0 and size 2 give 0x22.
    uint8_t frame[4 + sizeof v->data] = {0x43, 0x01, static_cast<uint8_t>(v->type & 0x0F),
                                        static_cast<uint8_t>(v->precision << 5 | v->scale << 3 | v->size)};
    std::memcpy(frame + 4, v->data, v->size);
    // The echo is sent only when the masked type has an entry in the supported block. The frame is
    // 4 header bytes plus size value bytes.
    bool echo = false;
    {
        zwnet_lock lk(intf->net);
        if (zwif_p i = zwif_rec_get(intf))
            echo = setp_entry(static_cast<const uint8_t *>(i->data), size_t(i->data_cnt) * i->data_item_sz,
                              frame[2]) != nullptr;
    }
    return set_echo_if(intf, op_setp_set, frame, static_cast<uint16_t>(4 + v->size), echo);
}
int zwif_thrmo_setp_sup_get(const zwif_desc_t *intf, zwrep_thrmo_setp_sup_fn cb, int cache_only)
{
    return sup_get(intf, setp_sup, cb, cache_only);
}
int zwif_thrmo_setp_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt, uint8_t *types)
{
    if (cnt == nullptr || types == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x43, [&](zwif_p, const uint8_t *b, size_t n) -> int {
        // A block shorter than the header means nothing is cached. types must hold as many entries
        // as setp_cnt gives.
        if (n < setp_hdr)
            return ZW_ERR_NO_CACHE_AVAIL;
        const size_t c = setp_cnt(b, n);
        for (size_t k = 0; k < c; ++k)
            types[k] = b[setp_hdr + setp_ent * k + 4];
        *cnt = static_cast<uint8_t>(c);
        return 0;
    });
}
int zwif_thrmo_setp_range_get(const zwif_desc_t *intf, uint8_t type, zwrep_thrmo_setp_range_fn cb, int cache_only)
{
    if (const int rc = zwif_shape_check(intf, 0x43); rc != 0)
        return rc;
    // Only the low four bits name the type, and type 0 is refused; for example, 0x11 is asked as
    // type 1.
    type &= 0x0F;
    if (type == 0)
        return ZW_ERR_VALUE;
    // The cache answers only when the type has an entry whose range is marked valid, so a listed
    // type without a range still goes to the device.
    return sup_get_keyed(intf, setp_range, cb, cache_only, type, [type](const uint8_t *b, size_t n) {
        const uint8_t *e = setp_entry(b, n, type);
        return e != nullptr && setp_range_valid(e);
    });
}
int zwif_thrmo_setp_range_cache_get(const zwif_desc_t *intf, uint8_t type, zwsetp_t *min, zwsetp_t *max)
{
    if (min == nullptr || max == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x43, [&](zwif_p i, const uint8_t *b, size_t n) -> int {
        // From the row's minimum version, the cached entry answers, or ZW_ERR_NO_CACHE_AVAIL is
        // returned when there is none.
        if (i->real_ver >= setp_range.ver_min) {
            const uint8_t *e = setp_entry(b, n, type);
            if (e == nullptr || !setp_range_valid(e))
                return ZW_ERR_NO_CACHE_AVAIL;
            std::memcpy(min, e + 4, sizeof *min);
            std::memcpy(max, e + 4 + sizeof *min, sizeof *max);
            return 0;
        }
        // Older devices take the range from the device record. Each record range is matched by its
        // first byte, then copied from its start as the minimum followed by the maximum. No match
        // gives ZW_ERR_CLASS_VER.
        if (const dev_if_t *d = dev_if_find(intf, DEV_IF_THRMO_SETP))
            for (const dev_setp_rng_t &r : d->setp)
                if (r[0] == type) {
                    std::memcpy(min, r.data(), sizeof *min);
                    std::memcpy(max, r.data() + sizeof *min, sizeof *max);
                    return 0;
                }
        return ZW_ERR_CLASS_VER;
    });
}

// --- Thermostat Fan Mode (0x44) -----------------------------------------------------------

int zwif_thrmo_fan_mode_rpt_set(const zwif_desc_t *intf, zwrep_thrmo_fan_md_fn cb)
{
    return zwif_shape_rpt_set_row(intf, fan_get, cb);
}
int zwif_thrmo_fan_mode_get(const zwif_desc_t *intf, uint32_t flags) { return get_flags(intf, fan_get, flags); }
int zwif_thrmo_fan_mode_set(const zwif_desc_t *intf, uint8_t off, uint8_t mode)
{
    if (const int rc = zwif_shape_check(intf, 0x44); rc != 0)
        return rc;
    // The off bit needs class version 2 or later, judged by intf->ver.
    if (off && intf->ver < fan_off_ver)
        return ZW_ERR_CLASS_VER;
    const uint8_t b = static_cast<uint8_t>((mode & 0x0F) | (off ? fan_off_flag : 0));
    // Off = 1 with mode = 0 gives 0x80 and is echoed. Off = 1 with mode = 3 gives 0x83 and is
    // echoed only when 3 is listed.
    const uint8_t frame[] = {0x44, 0x01, b};
    // The supported block is {off supported, count, modes}.
    const bool echo = b == fan_off_flag || sup_has(intf, 1, mode & 0x0F);
    return set_echo_if(intf, op_fan_set, frame, sizeof frame, echo);
}
int zwif_thrmo_fan_mode_sup_get(const zwif_desc_t *intf, zwrep_thrmo_fan_md_sup_fn cb, int cache_only)
{
    return sup_get(intf, fan_sup, cb, cache_only);
}
int zwif_thrmo_fan_mode_sup_cache_get(const zwif_desc_t *intf, uint8_t *off_sup, uint8_t *cnt, uint8_t *modes)
{
    if (off_sup == nullptr || cnt == nullptr || modes == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x44, [&](zwif_p, const uint8_t *b, size_t n) -> int {
        // The block needs at least the off byte and the count.
        if (n < 2)
            return ZW_ERR_NO_CACHE_AVAIL;
        *off_sup = b[0];
        *cnt = static_cast<uint8_t>(std::min<size_t>(b[1], n - 2));
        std::memcpy(modes, b + 2, *cnt);
        return 0;
    });
}

// --- Climate Control Schedule (0x46) ------------------------------------------------------

int zwif_clmt_ctl_schd_rpt_set(const zwif_desc_t *intf, zwrep_cc_shed_fn cb) { return zwif_shape_rpt_set_row(intf, schd_get, cb); }
int zwif_clmt_ctl_schd_get(const zwif_desc_t *intf, uint8_t weekday)
{
    if (const int rc = zwif_shape_check(intf, 0x46); rc != 0)
        return rc;
    // Weekdays run from 1 to 7. The weekday is the get's only parameter, and the get always goes
    // live.
    if (weekday < 1 || weekday > 7)
        return ZW_ERR_VALUE;
    return get_live(intf, schd_get, &weekday, 1);
}
int zwif_clmt_ctl_schd_set(const zwif_desc_t *intf, const zwcc_shed_t *s)
{
    if (const int rc = zwif_shape_check(intf, 0x46); rc != 0)
        return rc;
    // At most ZW_CLIMATE_SWPT_MAX switch points are allowed. Every slot is still written, so the
    // frame keeps its fixed length.
    if (s == nullptr || s->weekday < 1 || s->weekday > 7 || s->cnt > ZW_CLIMATE_SWPT_MAX)
        return ZW_ERR_VALUE;
    uint8_t frame[schd_frame_len] = {0x46, 0x01, s->weekday};
    int prev = -1;  // minutes into the day of the previous switch point
    for (uint8_t k = 0; k < ZW_CLIMATE_SWPT_MAX; ++k) {
        uint8_t *p = frame + 3 + 3 * k;
        // Unused slots keep hour and minute 0 from the zero-filled frame and get the byte for the
        // unused state.
        if (k >= s->cnt) {
            p[2] = setback_state_byte[ZW_CLIMATE_UNUSED];
            continue;
        }
        const zwcc_shed_swpt_t &w = s->swpt[k];
        const int at = w.hour * 60 + w.minute;
        const int sb = setback_byte(w.state, w.setback, schd_state_max);
        // Times must strictly rise within the day: 06:30 (390) then 08:00 (480) passes, but a
        // second 06:30 is refused. A bad hour, minute or state also refuses the whole schedule.
        if (w.hour > 23 || w.minute > 59 || sb < 0 || at <= prev)
            return ZW_ERR_VALUE;
        prev = at;
        p[0] = w.hour;
        p[1] = w.minute;
        p[2] = static_cast<uint8_t>(sb);
    }
    return set(intf, op_schd_set, frame);
}
int zwif_clmt_ctl_schd_chg_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb)
{
    return zwif_shape_rpt_set_row(intf, schd_chg_get, cb);
}
int zwif_clmt_ctl_schd_chg_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll)
{
    // This plain get goes live, while the poll variant below passes no flags.
    return zwif_shape_get(intf, schd_chg_get, nullptr, 0, {}, poll, ZWIF_GET_BMSK_LIVE);
}
int zwif_clmt_ctl_schd_chg_get(const zwif_desc_t *intf) { return zwif_clmt_ctl_schd_chg_get_ex(intf, nullptr); }
int zwif_clmt_ctl_schd_chg_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll)
{
    return zwif_shape_get(intf, schd_chg_get, nullptr, 0, {}, poll, 0);
}
int zwif_clmt_ctl_schd_ovr_rpt_set(const zwif_desc_t *intf, zwrep_cc_shed_ovr_fn cb)
{
    return zwif_shape_rpt_set_row(intf, schd_ovr_get, cb);
}
int zwif_clmt_ctl_schd_ovr_get(const zwif_desc_t *intf) { return get_live(intf, schd_ovr_get); }
int zwif_clmt_ctl_schd_ovr_set(const zwif_desc_t *intf, const zwcc_shed_ovr_t *ovr)
{
    if (const int rc = zwif_shape_check(intf, 0x46); rc != 0)
        return rc;
    // A null override yields -1, so the check below returns before ovr is read.
    const int sb = ovr != nullptr ? setback_byte(ovr->state, ovr->setback, ZW_CLIMATE_UNUSED) : -1;
    // Override types run from 0 to 2, and the frame uses command 0x06.
    if (sb < 0 || ovr->type >= 3)
        return ZW_ERR_VALUE;
    const uint8_t frame[] = {0x46, 0x06, ovr->type, static_cast<uint8_t>(sb)};
    return set(intf, op_schd_ovr_set, frame);
}

// --- Thermostat Setback (0x47) ------------------------------------------------------------

int zwif_thrmo_setb_rpt_set(const zwif_desc_t *intf, zwrep_thrmo_setb_fn cb) { return zwif_shape_rpt_set_row(intf, setb_get, cb); }
int zwif_thrmo_setb_get(const zwif_desc_t *intf) { return get_live(intf, setb_get); }
int zwif_thrmo_setb_set(const zwif_desc_t *intf, uint8_t type, uint8_t state, int8_t setback)
{
    if (const int rc = zwif_shape_check(intf, 0x47); rc != 0)
        return rc;
    const int sb = setback_byte(state, setback, ZW_CLIMATE_UNUSED);
    // Setback types run from 0 to 2, and any state up to ZW_CLIMATE_UNUSED is accepted.
    if (sb < 0 || type >= 3)
        return ZW_ERR_VALUE;
    const uint8_t frame[] = {0x47, 0x01, static_cast<uint8_t>(type & 3), static_cast<uint8_t>(sb)};
    return set(intf, op_setb_set, frame);
}

// --- Alarm / Notification (0x71) ----------------------------------------------------------

int zwif_alrm_rpt_set(const zwif_desc_t *intf, zwrep_alrm_fn cb) { return zwif_shape_rpt_set_row(intf, alrm_get, cb); }

// The Notification get is built from what the application asks, rewritten by the node's alarm
// rules, and handed to zwif_shape_get with report keys.
int zwif_alrm_get_ex(const zwif_desc_t *intf, int16_t vtype, uint8_t type, uint8_t evt, zwpoll_req_t *poll,
                     uint32_t flags)
{
    if (const int rc = zwif_shape_check(intf, 0x71); rc != 0)
        return rc;
    // With no real version, only a cache read may go on, and the frame below falls back to
    // intf->ver.
    const uint8_t real = zwif_real_ver_get(intf);
    if (real == 0 && !(flags & ZWIF_GET_BMSK_CACHE))
        return ZW_ERR_CLASS_VER;
    if (type == alrm_type_all)
        evt = 0;
    // These copies start as what was asked; a negative vtype means no vendor alarm type.
    int32_t vt = vtype, t = type, e = evt;
    {
        zwnet_lock lk(intf->net);
        if (zwif_rec_get(intf) == nullptr)
            return ZW_ERR_INTF_NOT_FOUND;
        const dev_if_t *d = dev_if_find(intf, DEV_IF_ALARM);
        // Without alarm rules in the device record, the request goes out as asked.
        if (d != nullptr && !d->alrm.empty()) {
            // A version 1 or 2 device asked for every type uses only the first rule's alarm type,
            // and only when that rule sets one.
            if ((real == 1 || real == 2) && type == alrm_type_all) {
                // An old device asked for everything: it knows its own alarm type.
                if (set_val(d->alrm.front()->alrm_type))
                    vt = static_cast<int32_t>(d->alrm.front()->alrm_type & 0xFF);
            } else if ((real >= 2 || (real == 1 && vtype < 0)) && type != alrm_type_all) {
                // Every rule whose result is what the application asks for
                // says, in order, what the device calls its part of it: one
                // rule may name the event, a later one the vendor type. The
                // rules are matched against what was asked, not against what
                // an earlier rule made of it.
                const int32_t want_vt = vt, want_t = t, want_e = e;
                for (const auto &r : d->alrm) {
                    // For example, asking type 6, event 3: a rule whose result is type 6, event 3
                    // with device event 22 sets e to 22. A later rule matching type 6 with any
                    // event and alarm type 9 then sets vt to 9.
                    if (!fits(r->eff_alrm_type, want_vt) || !fits(r->eff_notif_type, want_t) ||
                        !fits(r->eff_notif_evt, want_e))
                        continue;
                    if (set_val(r->alrm_type))
                        vt = static_cast<int32_t>(r->alrm_type & 0xFF);
                    if (set_val(r->notif_type))
                        t = static_cast<int32_t>(r->notif_type & 0xFF);
                    if (set_val(r->notif_evt))
                        e = static_cast<int32_t>(r->notif_evt & 0xFF);
                }
            }
        }
    }
    // Version 1 sends the alarm type only, version 2 adds the notification
    // type, version 3 the event; trailing zeros that mean "any" are left off.
    const uint8_t ver = real != 0 ? real : intf->ver;
    // The version is clamped to 1..3. At version 3, t = 6 with e = 0 sends {vt, 6}; t = 0xFF with
    // e = 0 sends all three bytes; t = 0 with e = 0 sends only vt.
    uint8_t cnt = std::max<uint8_t>(1, std::min<uint8_t>(ver, 3));
    if (cnt == 3) {
        if (e == 0 && t != alrm_type_all)
            --cnt;
        if (t == 0)
            --cnt;
    } else if (cnt == 2 && t == 0) {
        --cnt;
    }
    // A negative vt goes out as byte 0 but is keyed as 0xFFFF, which keeps it apart from a request
    // for alarm type 0.
    const uint8_t vt_byte = vt < 0 ? 0 : static_cast<uint8_t>(vt);
    const uint8_t param[3] = {vt_byte, static_cast<uint8_t>(t), static_cast<uint8_t>(e)};
    zwif_rpt_keys_t keys;
    keys.val[keys.cnt++] = vt < 0 ? 0xFFFF : vt_byte;
    // The keys are the alarm type, then the parameter bytes actually sent, then all three
    // parameter bytes whatever was sent.
    for (uint8_t k = 1; k < cnt; ++k)
        keys.val[keys.cnt++] = param[k];
    for (uint8_t p : param)
        keys.val[keys.cnt++] = p;
    return zwif_shape_get(intf, alrm_get, param, cnt, keys, poll, flags);
}
int zwif_alrm_get(const zwif_desc_t *intf, int16_t vtype, uint8_t type, uint8_t evt, uint32_t flags)
{
    return zwif_alrm_get_ex(intf, vtype, type, evt, nullptr, flags);
}
int zwif_alrm_get_poll(const zwif_desc_t *intf, int16_t vtype, uint8_t type, uint8_t evt, zwpoll_req_t *poll)
{
    return zwif_alrm_get_ex(intf, vtype, type, evt, poll, 0);
}
int zwif_alrm_set(const zwif_desc_t *intf, uint8_t type, uint8_t status)
{
    if (const int rc = zwif_shape_check(intf, 0x71); rc != 0)
        return rc;
    // The set is refused below real version 2.
    if (zwif_real_ver_get(intf) < alrm_set_ver)
        return ZW_ERR_CLASS_VER;
    // The frame carries command 0x06 with the type and the status byte.
    const uint8_t frame[] = {0x71, 0x06, type, status};
    return set(intf, op_alrm_set, frame);
}
int zwif_alrm_sup_get(const zwif_desc_t *intf, zwrep_alrm_sup_fn cb, int cache_only)
{
    return sup_get(intf, alrm_sup, cb, cache_only);
}
int zwif_alrm_sup_evt_get(const zwif_desc_t *intf, uint8_t type, zwrep_alrm_evt_fn cb, int cache_only)
{
    if (const int rc = zwif_shape_check(intf, 0x71); rc != 0)
        return rc;
    return sup_get_keyed(intf, alrm_evt, cb, cache_only, type, [type](const uint8_t *b, size_t n) {
        // The first item is skipped as the header, and each following item is one notification
        // type with its event mask. The first item of the type decides, and any nonzero mask byte
        // counts as known.
        for (size_t at = ZWIF_ALRM_SUP_ITEM_SZ; at + ZWIF_ALRM_SUP_ITEM_SZ <= n; at += ZWIF_ALRM_SUP_ITEM_SZ) {
            const auto *ent = reinterpret_cast<const zwif_alrm_sup_ent_t *>(b + at);
            if (ent->type == type)
                return std::any_of(ent->mask, ent->mask + std::min(ent->mask_len, ZWIF_ALRM_EVT_MASK_MAX),
                                   [](uint8_t m) { return m != 0; });
        }
        return false;
    });
}
int zwif_alrm_sup_cache_get(const zwif_desc_t *intf, uint8_t *have_vtype, uint8_t *cnt, uint8_t *types)
{
    if (have_vtype == nullptr || cnt == nullptr || types == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x71, [&](zwif_p i, const uint8_t *b, size_t n) -> int {
        // From version 2 the cache answers. Its first item starts with the vendor-type flag and
        // the count, and each following item starts with a type.
        if (i->real_ver >= alrm_sup.ver_min) {
            if (n < ZWIF_ALRM_SUP_ITEM_SZ)
                return ZW_ERR_NO_CACHE_AVAIL;
            // The count is clipped to the items after the header item, and types must hold that
            // many.
            const size_t c = std::min<size_t>(b[1], n / ZWIF_ALRM_SUP_ITEM_SZ - 1);
            for (size_t k = 0; k < c; ++k)
                types[k] = b[ZWIF_ALRM_SUP_ITEM_SZ * (k + 1)];
            *have_vtype = b[0];
            *cnt = static_cast<uint8_t>(c);
            return 0;
        }
        // Older devices list types from the alarm rules, using both the device's type and the
        // result's type. The list is deduplicated, and have_vtype is set to 1.
        const dev_if_t *d = dev_if_find(intf, DEV_IF_ALARM);
        uint8_t c = 0;
        for (size_t k = 0; d != nullptr && k < d->alrm.size(); ++k)
            for (uint32_t v : {d->alrm[k]->notif_type, d->alrm[k]->result.notif_type})
                if (set_val(v) && v <= 0xFF)
                    add_once(types, &c, UINT8_MAX, static_cast<uint8_t>(v));
        if (c == 0)
            return ZW_ERR_CLASS_VER;
        *have_vtype = 1;
        *cnt = c;
        return 0;
    });
}
int zwif_alrm_sup_evt_cache_get(const zwif_desc_t *intf, uint8_t type, uint8_t *cnt, uint8_t *events)
{
    if (cnt == nullptr || events == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x71, [&](zwif_p i, const uint8_t *b, size_t n) -> int {
        uint8_t c = 0;
        // From version 3, bit k of the matching entry's mask becomes event k; for example, a first
        // mask byte of 0x06 gives events 1 and 2.
        if (i->real_ver >= alrm_evt.ver_min) {
            for (size_t at = ZWIF_ALRM_SUP_ITEM_SZ; at + ZWIF_ALRM_SUP_ITEM_SZ <= n; at += ZWIF_ALRM_SUP_ITEM_SZ) {
                const auto *ent = reinterpret_cast<const zwif_alrm_sup_ent_t *>(b + at);
                if (ent->type != type)
                    continue;
                const uint8_t len = std::min(ent->mask_len, ZWIF_ALRM_EVT_MASK_MAX);
                for (unsigned bit = 0; bit < 8u * len; ++bit)
                    if (ent->mask[bit / 8] & (1u << (bit % 8)))
                        events[c++] = static_cast<uint8_t>(bit);
                // Only the first entry with the type is read, and no set bit means no cache.
                break;
            }
            if (c == 0)
                return ZW_ERR_NO_CACHE_AVAIL;
            *cnt = c;
            return 0;
        }
        // Older devices take events from each rule's device and result pairs whose type matches.
        // Unset events, the no-event value 254, values above 255 and duplicates are left out.
        const dev_if_t *d = dev_if_find(intf, DEV_IF_ALARM);
        for (size_t k = 0; d != nullptr && k < d->alrm.size(); ++k) {
            const dev_alrm_rule_t &r = *d->alrm[k];
            const std::pair<uint32_t, uint32_t> named[] = {{r.notif_type, r.notif_evt},
                                                           {r.result.notif_type, r.result.notif_evt}};
            for (auto [t, e] : named)
                if (t == type && set_val(e) && e != alrm_evt_none && e <= 0xFF)
                    add_once(events, &c, 8 * ZWIF_ALRM_EVT_MASK_MAX, static_cast<uint8_t>(e));
        }
        if (c == 0)
            return ZW_ERR_CLASS_VER;
        *cnt = c;
        return 0;
    });
}
int zwif_alrm_dev_rec_get(const zwif_desc_t *intf, const dev_if_t **rules)
{
    if (rules == nullptr)
        return ZW_ERR_VALUE;
    return with_data(intf, 0x71, [&](zwif_p, const uint8_t *, size_t) -> int {
        // rules is set to point into the node's device record, not to a copy, and only when the
        // record has alarm rules.
        const dev_if_t *d = dev_if_find(intf, DEV_IF_ALARM);
        if (d == nullptr || d->alrm.empty())
            return ZW_ERR_NO_DEV_REC;
        *rules = d;
        return 0;
    });
}
