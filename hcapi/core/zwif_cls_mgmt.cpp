// The per-class interface calls of Configuration, Powerlevel, Node Naming,
// Wake Up and Association Command Configuration, as rows handed to the call
// shapes (zwif_shape.h).
#include "hcapi/core/zwif_shape.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_mgmt.h"
#include "hcapi/zip/zip_utf.h"

#include <cstdint>
#include <cstring>

namespace {

// Each class code is compared with the interface's cls before a set is built, and its low byte
// also opens that class's frames.
constexpr uint16_t cls_config = zwcls::configuration, cls_power = zwcls::powerlevel, cls_naming = zwcls::node_naming,
                   cls_wakeup = zwcls::wake_up, cls_cmd_cfg = zwcls::assoc_cmd_config;

// Each get row pairs a class-table entry with the operation code recorded for its GET. Its rpt
// member is reused by the matching rpt_set call, so a callback is registered for the same report
// that answers the GET.
constexpr zwif_get_row_t config_get = zwif_get_row(zwcls::config_get, 2);
constexpr zwif_get_row_t power_get = zwif_get_row(zwcls::power_get, 85);
constexpr zwif_get_row_t power_test_get = zwif_get_row(zwcls::power_test_get, 86);
constexpr zwif_get_row_t wakeup_get = zwif_get_row(zwcls::wkup_get, 21);
constexpr zwif_get_row_t cmd_rec_sup_get = zwif_get_row(zwcls::cmd_rec_cnt_get, 8);
constexpr zwif_get_row_t cmd_cfg_get = zwif_get_row(zwcls::cmd_get, 6);

// Set operation codes.
enum : uint16_t {
    // These codes go to zwif_shape_set or zwnode_cur_op_set and mark the node's current operation
    // while the set is in flight.
    op_config_set = 3,
    op_nameloc = 17,
    op_wakeup_set = 22,
    op_power_set = 87,
    op_power_test_set = 88,
    op_cmd_cfg_set = 7,
};

// This is the report command that zwif_wakeup_get registers the callback for on version 2 and
// later, before it sends the interval GET.
constexpr uint8_t wakeup_cap_rpt = 0x0A;
// The interval is sent big-endian in three bytes. For example, 3600 (0x000E10) goes out as 0x00,
// 0x0E, 0x10.
constexpr uint32_t wakeup_intv_max = 0xFFFFFF;  // 24 bits on the wire
constexpr uint8_t power_lvl_max = 9;
// Upper bound on the text bytes copied into one name or location frame, so the frame never exceeds
// 3 + 16 bytes.
constexpr size_t nameloc_snd_max = 16;

// A live GET with its parameters.
int get_live(const zwif_desc_t *intf, const zwif_get_row_t &row, const uint8_t *param = nullptr,
             uint8_t param_len = 0)
{
    // Sends with no report keys, no poll request and the live flag set.
    return zwif_shape_get(intf, row, param, param_len, {}, nullptr, ZWIF_GET_BMSK_LIVE);
}

// Registers `cb` for the row's report, then the live GET.
template <class Fn>
int get_cb(const zwif_desc_t *intf, const zwif_get_row_t &row, Fn cb, const uint8_t *param = nullptr,
           uint8_t param_len = 0)
{
    // Same as get_live, but first registers the callback through the shape call.
    return zwif_shape_get_cb(intf, row, cb, param, param_len, {}, ZWIF_GET_BMSK_LIVE);
}

// False for a null interface, so callers range-check arguments only on an interface of the right
// class and leave every other case to the shape call.
bool of_class(const zwif_desc_t *intf, uint16_t cls) { return intf != nullptr && intf->cls == cls; }

// A name or location as the device gets it: at most 16 bytes, cut back to
// whole UTF-8 characters, after command and character presentation 0.
int nameloc_frame_snd(const zwif_desc_t *intf, uint8_t cmd, const char *text, uint8_t op_cnt)
{
    // strnlen stops at 16 bytes, and the valid-length call then drops a trailing partial
    // character. For example, 15 ASCII bytes followed by a two-byte character give strnlen 16 and
    // a sent length of 15.
    const size_t len = util_utf8_valid_len(reinterpret_cast<const uint8_t *>(text),
                                           strnlen(text, nameloc_snd_max));
    // Bytes past the third start at zero, and only len of them are sent.
    uint8_t frame[3 + nameloc_snd_max] = {cls_naming, cmd, 0x00};
    std::memcpy(frame + 3, text, len);
    // The current operation is set before the frame leaves. A nonzero result stops the send.
    if (const int rc = zwnode_cur_op_set(intf, op_nameloc, op_cnt); rc != 0)
        return rc;
    // An empty text still sends the 3-byte header.
    return zwif_exec(intf, frame, static_cast<uint16_t>(3 + len), zwif_tx_sts_cb, nullptr, 0, nullptr);
}

}  // namespace

// --- Configuration -------------------------------------------------------------

int zwif_config_set(const zwif_desc_t *intf, const zwif_config_t *param)
{
    if (intf == nullptr || param == nullptr)
        return ZW_ERR_VALUE;
    if (intf->cls != cls_config)
        return ZW_ERR_CLASS_NOT_FOUND;
    // Only 1, 2 or 4 data bytes are accepted, which is what the 8-byte frame has room for.
    if (param->size != 1 && param->size != 2 && param->size != 4)
        return ZW_ERR_VALUE;
    // Byte 3 carries the size in its low bits and 0x80 when the default is asked for. For example,
    // size 2 with default gives 0x82.
    uint8_t frame[8] = {cls_config, 0x04, param->param_num,
                        static_cast<uint8_t>(param->size | (param->use_default ? 0x80 : 0))};
    // The data bytes are copied in the order the caller gave them.
    std::memcpy(frame + 4, param->data, param->size);
    return zwif_shape_set(intf, cls_config, op_config_set, frame, static_cast<uint16_t>(4 + param->size));
}

int zwif_config_get(const zwif_desc_t *intf, uint8_t param_num) { return get_live(intf, config_get, &param_num, 1); }

int zwif_config_rpt_set(const zwif_desc_t *intf, zwrep_config_fn cb)
{
    return zwif_shape_rpt_set(intf, cls_config, cb, config_get.rpt);
}

// --- Powerlevel ----------------------------------------------------------------

int zwif_power_lvl_set(const zwif_desc_t *intf, uint8_t level, uint8_t timeout)
{
    // Level and timeout are checked only on a Powerlevel interface. A timeout of 0 is refused.
    if (of_class(intf, cls_power) && (level > power_lvl_max || timeout == 0))
        return ZW_ERR_VALUE;
    const uint8_t frame[4] = {cls_power, 0x01, level, timeout};
    return zwif_shape_set(intf, cls_power, op_power_set, frame, sizeof frame);
}

int zwif_power_lvl_get(const zwif_desc_t *intf) { return get_live(intf, power_get); }

int zwif_power_lvl_rpt_set(const zwif_desc_t *intf, zwrep_power_level_fn cb)
{
    return zwif_shape_rpt_set(intf, cls_power, cb, power_get.rpt);
}

int zwif_power_lvl_test_set(const zwif_desc_t *intf, uint8_t node_id, uint8_t level, uint16_t frame_cnt)
{
    if (of_class(intf, cls_power) && (node_id == 0 || level > power_lvl_max || frame_cnt == 0))
        return ZW_ERR_VALUE;
    // The frame count goes out big-endian. For example, 300 is sent as 0x01, 0x2C.
    const uint8_t frame[6] = {cls_power, 0x04, node_id, level, static_cast<uint8_t>(frame_cnt >> 8),
                              static_cast<uint8_t>(frame_cnt)};
    return zwif_shape_set(intf, cls_power, op_power_test_set, frame, sizeof frame);
}

int zwif_power_lvl_test_get(const zwif_desc_t *intf) { return get_live(intf, power_test_get); }

int zwif_power_lvl_test_rpt_set(const zwif_desc_t *intf, zwrep_power_level_test_fn cb)
{
    return zwif_shape_rpt_set(intf, cls_power, cb, power_test_get.rpt);
}

// --- Node Naming and Location --------------------------------------------------

int zwif_nameloc_snd(const zwif_desc_t *intf, const zwep_nameloc_t *nameloc)
{
    if (intf == nullptr || nameloc == nullptr)
        return ZW_ERR_VALUE;
    if (intf->cls != cls_naming)
        return ZW_ERR_CLASS_NOT_FOUND;
    // The two frames are one operation: the second counts as its follow-up.
    const int rc = nameloc_frame_snd(intf, 0x01, nameloc->name, 1);
    // Only a negative result skips the location frame; any other result lets it go out. The caller
    // then sees the second frame's result.
    if (rc < 0)
        return rc;
    // The operation count 2 marks this frame as the follow-up of the name frame.
    return nameloc_frame_snd(intf, 0x04, nameloc->loc, 2);
}

int zwep_nameloc_set(const zwep_desc_t *ep, zwep_nameloc_t *nameloc)
{
    if (ep == nullptr || ep->net == nullptr || nameloc == nullptr)
        return ZW_ERR_VALUE;
    // Forcing the last byte of each buffer to zero bounds both strings before they are cut and
    // copied.
    nameloc->name[ZW_NAMELOC_SZ - 1] = nameloc->loc[ZW_NAMELOC_SZ - 1] = '\0';
    zwep_nameloc_cut(nameloc->name);
    zwep_nameloc_cut(nameloc->loc);
    // The descriptor is filled while the lock is held and used after it is released.
    zwif_desc_t naming{};
    {
        zwnet_lock lk(ep->net);
        zwep_p e = zwep_rec_get(ep);
        // If no endpoint record is found, nothing is stored.
        if (e == nullptr)
            return ZW_ERR_EP_NOT_FOUND;
        // The record keeps the new texts even when the endpoint has no Node Naming interface; in
        // that case the call returns 0 without sending.
        std::memcpy(e->name, nameloc->name, ZW_NAMELOC_SZ);
        std::memcpy(e->loc, nameloc->loc, ZW_NAMELOC_SZ);
        zwif_p i = zwif_find_cls(e->intf, COMMAND_CLASS_NODE_NAMING);
        if (i == nullptr)
            return 0;
        // A copy is taken so the send needs no pointer into the locked record.
        zwif_desc_fill(&naming, i);
    }
    // A device with Node Naming keeps them too; sent without the network
    // mutex, which the send may wait on.
    return zwif_nameloc_snd(&naming, nameloc);
}

// --- Wake Up -------------------------------------------------------------------

int zwif_wakeup_set(const zwif_desc_t *intf, uint32_t interval, uint8_t node_id)
{
    // Intervals above 24 bits are refused on a Wake Up interface. A node_id of 0 is sent as 0xFF.
    if (of_class(intf, cls_wakeup) && interval > wakeup_intv_max)
        return ZW_ERR_VALUE;
    const uint8_t frame[6] = {cls_wakeup,
                              0x04,
                              static_cast<uint8_t>(interval >> 16),
                              static_cast<uint8_t>(interval >> 8),
                              static_cast<uint8_t>(interval),
                              node_id != 0 ? node_id : uint8_t{0xFF}};
    return zwif_shape_set(intf, cls_wakeup, op_wakeup_set, frame, sizeof frame);
}

int zwif_wakeup_get(const zwif_desc_t *intf, zwrep_wakeup_fn cb)
{
    // From version 2 the interval report waits for the capabilities, which
    // then carry the whole record.
    if (of_class(intf, cls_wakeup) && intf->ver >= 2) {
        // The capabilities report must have the callback before the GET goes out. A registration
        // failure stops the call.
        if (const int rc = zwif_set_report(intf, cb, wakeup_cap_rpt); rc != 0)
            return rc;
    }
    return get_cb(intf, wakeup_get, cb);
}

// --- Association Command Configuration -------------------------------------------

int zwif_group_cmd_sup_get(const zwif_desc_t *intf, zwrep_group_cmd_sup_fn cb)
{
    // The callback is registered and the record-count GET is sent live.
    return get_cb(intf, cmd_rec_sup_get, cb);
}

int zwif_group_cmd_set(const zwif_desc_t *intf, uint8_t grp, uint8_t node_id, const uint8_t *cmd, uint8_t len)
{
    if (intf == nullptr)
        return ZW_ERR_VALUE;
    if (intf->cls != cls_cmd_cfg)
        return ZW_ERR_CLASS_NOT_FOUND;
    // The frame has room for ZWIF_GROUP_CMD_MAX command bytes.
    if (grp == 0 || node_id == 0 || len > ZWIF_GROUP_CMD_MAX || (cmd == nullptr && len != 0))
        return ZW_ERR_VALUE;
    // Byte 4 carries the command length. Only 5 + len bytes are sent.
    uint8_t frame[5 + ZWIF_GROUP_CMD_MAX] = {cls_cmd_cfg, 0x03, grp, node_id, len};
    // The copy is skipped for len 0, which is why a null cmd is allowed with a zero length.
    if (len != 0)
        std::memcpy(frame + 5, cmd, len);
    return zwif_shape_set(intf, cls_cmd_cfg, op_cmd_cfg_set, frame, static_cast<uint16_t>(5 + len));
}

int zwif_group_cmd_get(const zwif_desc_t *intf, uint8_t grp, uint8_t node_id, zwrep_group_cmd_fn cb)
{
    // Group and node are checked only on this class's interface; both are then sent as the GET
    // parameters.
    if (of_class(intf, cls_cmd_cfg) && (grp == 0 || node_id == 0))
        return ZW_ERR_VALUE;
    const uint8_t param[2] = {grp, node_id};
    return get_cb(intf, cmd_cfg_get, cb, param, sizeof param);
}
