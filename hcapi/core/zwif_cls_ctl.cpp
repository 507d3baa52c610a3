// The per-class interface calls of the lock, scene and user-interaction
// classes (Application Status, Central Scene, Door Lock, User Code,
// Protection, Clock, Indicator), as rows handed to the call shapes
// (zwif_shape.h). What is written by hand is the argument checks and the
// frames they guard.
#include "hcapi/core/zwif_shape.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_ctl.h"

#include <cstring>
#include <type_traits>
#include <vector>

// Fixes at compile time that a set's result callback has the facilities' result type, so a
// callback given to zwif_dlck_op_set is passed to the supervised set unchanged; if either type
// changes, the build stops here.
static_assert(std::is_same_v<zwif_set_result_fn, zwfac_result_fn>, "a set's result is the facilities' result");

namespace {

// Gets and the reports that answer them.
constexpr zwif_get_row_t csc_cfg_get = zwif_get_row(zwcls::csc_cfg_get, 109);
// Of each get row, the report setters read .rpt to register their callback, and zwif_dlck_op_set
// reads dlck_op_get.get as the get that follows its supervised set.
constexpr zwif_get_row_t dlck_op_get = zwif_get_row(zwcls::dlck_op_get, 34);
constexpr zwif_get_row_t dlck_cfg_get = zwif_get_row(zwcls::dlck_cfg_get, 36);
constexpr zwif_get_row_t usrcod_get = zwif_get_row(zwcls::usrcod_get, 38);
constexpr zwif_get_row_t prot_get = zwif_get_row(zwcls::prot_get, 65);
constexpr zwif_get_row_t prot_ec_get = zwif_get_row(zwcls::prot_ec_get, 68);
constexpr zwif_get_row_t prot_tmout_get = zwif_get_row(zwcls::prot_tmout_get, 70);
constexpr zwif_get_row_t clock_get = zwif_get_row(zwcls::clock_get, 57);
constexpr zwif_get_row_t ind_get = zwif_get_row(zwcls::indicator_get, 72);

// Supported gets: {class table's get, operation, data kind, version, device record}.
constexpr zwif_sup_row_t csc_sup = zwif_sup_row(zwcls::csc_sup_get, 94, 16, 0, 0);
constexpr zwif_sup_row_t usrcod_sup = zwif_sup_row(zwcls::usrcod_sup_get, 39, 9, 0, 0);
// Only the Protection row asks for version 2; zwif_prot_sup_cache_get checks the interface against
// this row's ver_min.
constexpr zwif_sup_row_t prot_sup = zwif_sup_row(zwcls::prot_sup_get, 67, 8, 2, 0);

// Report commands registered by the setters that have no get of their own.
constexpr uint8_t appl_busy_rpt = 0x01, appl_reject_rpt = 0x02, csc_rpt = 0x03;

// Operation codes of the sets.
enum : uint16_t {
    // Each set hands its code as the operation to zwif_shape_set or zwif_shape_set_supv.
    op_dlck_op_set = 33,
    op_dlck_cfg_set = 35,
    op_usrcod_set = 37,
    op_clock_set = 58,
    op_prot_set = 66,
    op_prot_ec_set = 69,
    op_prot_tmout_set = 71,
    op_ind_set = 73,
    op_csc_cfg_set = 108,
};

// Versions the calls need (the descriptor's version).
constexpr uint8_t csc_cfg_ver = 3;
// Version 2 of Protection gates the RF byte of zwif_prot_set and every exclusive-control and
// time-out call below.
constexpr uint8_t prot_v2 = 2;

// Upper bound that zwif_prot_ec_set accepts for a node id; 0 passes the check.
constexpr uint8_t node_id_max = 232;

// The class comes first: a call on another class says so whatever its
// arguments are.
int of_class(const zwif_desc_t *intf, uint16_t cls)
{
    // A null descriptor gives a value error, not a class error, so a missing interface can be told
    // from a wrong one.
    if (intf == nullptr)
        return ZW_ERR_VALUE;
    return intf->cls == cls ? 0 : ZW_ERR_CLASS_NOT_FOUND;
}

// The class, then the version (`ver_err` when below `ver`).
int of_class_ver(const zwif_desc_t *intf, uint16_t cls, uint8_t ver, int ver_err)
{
    // The class is checked before the version, so a wrong-class call reports the class error even
    // when its version is also too low; the callers pass ZW_ERR_VERSION for Central Scene and
    // ZW_ERR_CLASS_VER for Protection.
    if (const int rc = of_class(intf, cls); rc != 0)
        return rc;
    return intf->ver >= ver ? 0 : ver_err;
}

template <class F>
int rpt_set(const zwif_desc_t *intf, uint16_t cls, uint8_t rpt, F cb)
{
    // Only reorders the arguments for the shape, so a callback of any report type passes through
    // unchanged; no class check is done here.
    return zwif_shape_rpt_set(intf, cls, cb, rpt);
}

// A get without flags: the poll request when given, else the live GET.
int get_live(const zwif_desc_t *intf, const zwif_get_row_t &row, zwpoll_req_t *poll = nullptr)
{
    // Sends no parameter bytes; the getters whose callers give no flags use this, while
    // zwif_dlck_op_get_ex passes the caller's flags itself.
    return zwif_shape_get(intf, row, nullptr, 0, {}, poll, ZWIF_GET_BMSK_LIVE);
}
// The poll form alone: without a request it does nothing.
int get_poll(const zwif_desc_t *intf, const zwif_get_row_t &row, zwpoll_req_t *poll)
{
    // Differs from get_live only in the flags: 0 in place of ZWIF_GET_BMSK_LIVE.
    return zwif_shape_get(intf, row, nullptr, 0, {}, poll, 0);
}

template <class F>
int sup_get(const zwif_desc_t *intf, const zwif_sup_row_t &row, F cb, int cache_only)
{
    return zwif_shape_sup_get(intf, row, cb, cache_only, 0, nullptr, 0);
}

template <size_t N>
int set(const zwif_desc_t *intf, uint16_t op, const uint8_t (&frame)[N], size_t len = N)
{
    // The frame's first byte is passed as the class. len defaults to the whole array, so a shorter
    // len sends only a prefix: Protection version 1 sends 3 of 4 bytes, and User Code sends 4 plus
    // the code length.
    return zwif_shape_set(intf, frame[0], op, frame, static_cast<uint16_t>(len));
}

// The supported block of an interface, copied under the network mutex:
// 0, -15 interface gone, -60 nothing cached.
int data_copy(const zwif_desc_t *intf, std::vector<uint8_t> *out)
{
    // Checked before locking, since the lock is taken on the network.
    if (intf->net == nullptr)
        return ZW_ERR_VALUE;
    zwnet_lock lk(intf->net);
    // The record is looked up again under the lock, so a removed interface yields an error rather
    // than stale data.
    zwif_p i = zwif_rec_get(intf);
    if (i == nullptr)
        return ZW_ERR_INTF_NOT_FOUND;
    if (i->data == nullptr || i->data_cnt == 0)
        return ZW_ERR_NO_CACHE_AVAIL;
    const auto *b = static_cast<const uint8_t *>(i->data);
    // Copies data_cnt items of data_item_sz bytes each (3 items of 2 bytes give 6 bytes), so
    // callers can read the block after the lock is released.
    out->assign(b, b + size_t(i->data_cnt) * i->data_item_sz);
    return 0;
}

// True only when every byte is an ASCII digit; a length of 0 gives true, but zwif_usrcod_set
// rejects lengths below 4 first.
bool digits(const uint8_t *code, uint8_t len)
{
    for (uint8_t k = 0; k < len; ++k)
        if (code[k] < '0' || code[k] > '9')
            return false;
    return true;
}

}  // namespace

// --- Application Status ------------------------------------------------------------------

int zwif_appl_busy_rpt_set(const zwif_desc_t *intf, zwrep_appl_busy_fn cb)
{
    // Both Application Status calls only register a callback; they send nothing and differ only in
    // the report command.
    return rpt_set(intf, 0x22, appl_busy_rpt, cb);
}
int zwif_appl_reject_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb)
{
    return rpt_set(intf, 0x22, appl_reject_rpt, cb);
}

// --- Central Scene -----------------------------------------------------------------------

int zwif_csc_rpt_set(const zwif_desc_t *intf, zwrep_csc_fn cb) { return rpt_set(intf, 0x5B, csc_rpt, cb); }
// The supported-gets row and cache_only pass through to the shape unchanged.
int zwif_csc_sup_get(const zwif_desc_t *intf, zwrep_csc_sup_fn cb, int cache_only)
{
    return sup_get(intf, csc_sup, cb, cache_only);
}
// Any nonzero slow_rfsh sets only the top bit: 5 gives 0x80 and 0 gives 0x00.
int zwif_csc_cfg_set(const zwif_desc_t *intf, uint8_t slow_rfsh)
{
    // All three configuration calls need version 3 and fail with ZW_ERR_VERSION below it.
    if (const int rc = of_class_ver(intf, 0x5B, csc_cfg_ver, ZW_ERR_VERSION); rc != 0)
        return rc;
    const uint8_t frame[] = {0x5B, 0x04, static_cast<uint8_t>(slow_rfsh ? 0x80 : 0x00)};
    return set(intf, op_csc_cfg_set, frame);
}
int zwif_csc_cfg_get(const zwif_desc_t *intf)
{
    if (const int rc = of_class_ver(intf, 0x5B, csc_cfg_ver, ZW_ERR_VERSION); rc != 0)
        return rc;
    return get_live(intf, csc_cfg_get);
}
int zwif_csc_cfg_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb)
{
    if (const int rc = of_class_ver(intf, 0x5B, csc_cfg_ver, ZW_ERR_VERSION); rc != 0)
        return rc;
    // Registers on the report of the configuration get row, the one zwif_csc_cfg_get asks for.
    return rpt_set(intf, 0x5B, csc_cfg_get.rpt, cb);
}

// --- Door Lock ---------------------------------------------------------------------------

int zwif_dlck_op_set(const zwif_desc_t *intf, uint8_t mode, zwif_set_result_fn cb, uint64_t user)
{
    if (const int rc = of_class(intf, 0x62); rc != 0)
        return rc;
    switch (mode) {
    // Only these seven modes are accepted; any other fails before a frame is built.
    case 0x00: case 0x01: case 0x10: case 0x11: case 0x20: case 0x21: case 0xFF: break;
    default: return ZW_ERR_VALUE;
    }
    const uint8_t frame[] = {0x62, 0x01, mode};
    // The mode, the get of dlck_op_get and the caller's cb and user go to the supervised set; the
    // string names this call.
    return zwif_shape_set_supv(intf, 0x62, op_dlck_op_set, frame, sizeof frame, mode, dlck_op_get.get, cb, user,
                               "zwif_dlck_op_set");
}
int zwif_dlck_op_rpt_set(const zwif_desc_t *intf, zwrep_dlck_op_fn cb)
{
    return rpt_set(intf, 0x62, dlck_op_get.rpt, cb);
}
int zwif_dlck_op_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll, uint32_t flags)
{
    // The other operation gets funnel here, with poll null for zwif_dlck_op_get and flags 0 for
    // the poll form.
    return zwif_shape_get(intf, dlck_op_get, nullptr, 0, {}, poll, flags);
}
int zwif_dlck_op_get(const zwif_desc_t *intf, uint32_t flags) { return zwif_dlck_op_get_ex(intf, nullptr, flags); }
int zwif_dlck_op_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll) { return zwif_dlck_op_get_ex(intf, poll, 0); }

int zwif_dlck_cfg_set(const zwif_desc_t *intf, const zwdlck_cfg_t *cfg)
{
    if (const int rc = of_class(intf, 0x62); rc != 0)
        return rc;
    if (cfg == nullptr)
        return ZW_ERR_VALUE;
    // A constant lock has no time-out: the device expects 0xFE for "not used".
    uint8_t min = 0xFE, sec = 0xFE;
    // Type 2 needs 1..254 minutes and 1..59 seconds; type 1 keeps 0xFE for both; any other type is
    // rejected. Type 2 with 5 min 30 s sends 5 and 30.
    if (cfg->type == 2) {
        if (cfg->tmout_min < 1 || cfg->tmout_min > 254 || cfg->tmout_sec < 1 || cfg->tmout_sec > 59)
            return ZW_ERR_VALUE;
        min = cfg->tmout_min;
        sec = cfg->tmout_sec;
    } else if (cfg->type != 1) {
        return ZW_ERR_VALUE;
    }
    // Outside handles fill the high nibble and inside handles the low nibble, masked to 4 bits:
    // out 3, in 5 give 0x35.
    const uint8_t frame[] = {0x62, 0x04, cfg->type,
                             static_cast<uint8_t>(cfg->out_handles << 4 | (cfg->in_handles & 0x0F)), min, sec};
    return set(intf, op_dlck_cfg_set, frame);
}
int zwif_dlck_cfg_get(const zwif_desc_t *intf, zwrep_dlck_cfg_fn cb, uint32_t flags)
{
    // No class check here; the caller's flags and cb go to the shape.
    return zwif_shape_get_cb(intf, dlck_cfg_get, cb, nullptr, 0, {}, flags);
}

// --- User Code ---------------------------------------------------------------------------

int zwif_usrcod_set(const zwif_desc_t *intf, const zwusrcod_t *code)
{
    if (const int rc = of_class(intf, 0x63); rc != 0)
        return rc;
    if (code == nullptr)
        return ZW_ERR_VALUE;
    // The status must be 0x00, 0x01, 0x02 or 0xFE.
    if (code->id_sts != 0x00 && code->id_sts != 0x01 && code->id_sts != 0x02 && code->id_sts != 0xFE)
        return ZW_ERR_VALUE;
    // Length 4..ZW_USRCOD_MAX and digits only; this check comes before the memcpy, so the copy
    // fits the frame.
    if (code->code_len < 4 || code->code_len > ZW_USRCOD_MAX || !digits(code->code, code->code_len))
        return ZW_ERR_VALUE;
    // Sized for the longest code; bytes past the header are zeroed, and only 4 plus code_len are
    // sent.
    uint8_t frame[4 + ZW_USRCOD_MAX] = {0x63, 0x01, code->id, code->id_sts};
    std::memcpy(frame + 4, code->code, code->code_len);
    return set(intf, op_usrcod_set, frame, 4u + code->code_len);
}
int zwif_usrcod_get(const zwif_desc_t *intf, uint8_t user_id, zwrep_usr_cod_fn cb)
{
    if (const int rc = of_class(intf, 0x63); rc != 0)
        return rc;
    // User id 0 is rejected; the id is sent as the get's single parameter byte.
    if (user_id == 0)
        return ZW_ERR_VALUE;
    return zwif_shape_get_cb(intf, usrcod_get, cb, &user_id, 1, {},
                             ZWIF_GET_BMSK_LIVE);
}
int zwif_usrcod_sup_get(const zwif_desc_t *intf, zwrep_usr_sup_fn cb, int cache_only)
{
    return sup_get(intf, usrcod_sup, cb, cache_only);
}
int zwif_usrcod_sup_cache_get(const zwif_desc_t *intf, uint8_t *cnt)
{
    if (const int rc = of_class(intf, 0x63); rc != 0)
        return rc;
    if (cnt == nullptr)
        return ZW_ERR_VALUE;
    std::vector<uint8_t> b;
    if (const int rc = data_copy(intf, &b); rc != 0)
        return rc;
    *cnt = b[0];
    return 0;
}

// --- Protection --------------------------------------------------------------------------

int zwif_prot_rpt_set(const zwif_desc_t *intf, zwrep_prot_fn cb) { return rpt_set(intf, 0x75, prot_get.rpt, cb); }
int zwif_prot_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll) { return get_live(intf, prot_get, poll); }
int zwif_prot_get(const zwif_desc_t *intf) { return get_live(intf, prot_get); }
int zwif_prot_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll) { return get_poll(intf, prot_get, poll); }
int zwif_prot_set(const zwif_desc_t *intf, uint8_t local, uint8_t rf)
{
    if (const int rc = of_class(intf, 0x75); rc != 0)
        return rc;
    // The descriptor's version decides both checks and the frame length: local must be 0..2, while
    // rf is limited to 0..2 only on version 2 and is ignored on version 1.
    const bool v2 = intf->ver >= prot_v2;
    if (local >= 3 || (v2 && rf > 2))
        return ZW_ERR_VALUE;
    // Version 1 knows no RF protection: its Set ends after the local state.
    const uint8_t frame[] = {0x75, 0x01, local, rf};
    // Local 1 with rf 2 sends 4 bytes on version 2; on version 1 it sends 3 and rf is dropped.
    return set(intf, op_prot_set, frame, v2 ? 4 : 3);
}
int zwif_prot_sup_get(const zwif_desc_t *intf, zwrep_prot_sup_fn cb, int cache_only)
{
    return sup_get(intf, prot_sup, cb, cache_only);
}
int zwif_prot_sup_cache_get(const zwif_desc_t *intf, zwprot_sup_t *sup)
{
    if (const int rc = of_class(intf, 0x75); rc != 0)
        return rc;
    if (sup == nullptr)
        return ZW_ERR_VALUE;
    // Reads the version through zwif_real_ver_get, not the descriptor's ver field.
    if (zwif_real_ver_get(intf) < prot_sup.ver_min)
        return ZW_ERR_CLASS_VER;
    std::vector<uint8_t> b;
    if (const int rc = data_copy(intf, &b); rc != 0)
        return rc;
    // A block whose size is not exactly that of the struct counts as no cache.
    if (b.size() != sizeof *sup)
        return ZW_ERR_NO_CACHE_AVAIL;
    std::memcpy(sup, b.data(), sizeof *sup);
    return 0;
}
int zwif_prot_ec_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    return rpt_set(intf, 0x75, prot_ec_get.rpt, cb);
}
int zwif_prot_ec_get(const zwif_desc_t *intf)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    return get_live(intf, prot_ec_get);
}
int zwif_prot_ec_set(const zwif_desc_t *intf, uint8_t node_id)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    // Accepts node ids 0..232.
    if (node_id > node_id_max)
        return ZW_ERR_VALUE;
    const uint8_t frame[] = {0x75, 0x06, node_id};
    return set(intf, op_prot_ec_set, frame);
}
int zwif_prot_tmout_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    return rpt_set(intf, 0x75, prot_tmout_get.rpt, cb);
}
int zwif_prot_tmout_get(const zwif_desc_t *intf)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    return get_live(intf, prot_tmout_get);
}
// Accepts 1..60 and 65..255.
int zwif_prot_tmout_set(const zwif_desc_t *intf, uint8_t tmout)
{
    if (const int rc = of_class_ver(intf, 0x75, prot_v2, ZW_ERR_CLASS_VER); rc != 0)
        return rc;
    // 61..64 are the gap between 60 seconds and 2 minutes.
    if (tmout == 0 || (tmout >= 61 && tmout <= 64))
        return ZW_ERR_VALUE;
    const uint8_t frame[] = {0x75, 0x09, tmout};
    return set(intf, op_prot_tmout_set, frame);
}

// --- Clock -------------------------------------------------------------------------------

int zwif_clock_rpt_set(const zwif_desc_t *intf, zwrep_clock_fn cb) { return rpt_set(intf, 0x81, clock_get.rpt, cb); }
int zwif_clock_get(const zwif_desc_t *intf) { return get_live(intf, clock_get); }
int zwif_clock_set(const zwif_desc_t *intf, uint8_t weekday, uint8_t hour, uint8_t minute)
{
    if (const int rc = of_class(intf, 0x81); rc != 0)
        return rc;
    // Accepts weekday 0..7, hour 0..23 and minute 0..59.
    if (weekday >= 8 || hour >= 24 || minute >= 60)
        return ZW_ERR_VALUE;
    // Weekday fills the top 3 bits and hour the low 5: weekday 3 and hour 14 give 0x6E.
    const uint8_t frame[] = {0x81, 0x04, static_cast<uint8_t>(weekday << 5 | hour), minute};
    return set(intf, op_clock_set, frame);
}

// --- Indicator ---------------------------------------------------------------------------

int zwif_ind_rpt_set(const zwif_desc_t *intf, zwrep_byte_fn cb) { return rpt_set(intf, 0x87, ind_get.rpt, cb); }
int zwif_ind_get_ex(const zwif_desc_t *intf, zwpoll_req_t *poll) { return get_live(intf, ind_get, poll); }
int zwif_ind_get(const zwif_desc_t *intf) { return get_live(intf, ind_get); }
int zwif_ind_get_poll(const zwif_desc_t *intf, zwpoll_req_t *poll) { return get_poll(intf, ind_get, poll); }
int zwif_ind_set(const zwif_desc_t *intf, uint8_t value)
{
    if (const int rc = of_class(intf, 0x87); rc != 0)
        return rc;
    // Accepts 0..99 or 0xFF.
    if (value > 99 && value != 0xFF)
        return ZW_ERR_VALUE;
    const uint8_t frame[] = {0x87, 0x01, value};
    return set(intf, op_ind_set, frame);
}
