/*
 * Hands thermostat, protection, user-code and central-scene capability data to application
 * callbacks, reading either the interface's cached data block or the node's device record.
 * zwif_ctl_data_deliver copies the interface's bytes while holding the network lock, then decodes
 * them by kind and checks each length against the copy. zwif_ctl_dev_rec_deliver looks up one
 * setpoint range in the device record under the lock. Both call the callback through
 * zwnet_app_call after the lock is released. When data is missing or too short, the callback gets
 * zeros, null pointers and valid 0.
 */
#include "hcapi/core/zwif_ctl_data.h"

#include "hcapi/core/zwdev.h"
#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/include/zwif_ctl.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

bool zwif_ctl_data_deliver(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn fn, uint16_t kind, uint16_t arg)
{
    switch (kind) {
    // These kinds are the only ones this family claims; the caller passes any other kind on.
    case 0: case 1: case 2: case 8: case 9: case 16: case 20: break;
    default: return false;
    }
    // A claimed kind with no callback still counts as handled.
    if (fn == nullptr)
        return true;
    std::vector<uint8_t> blk;
    // The block is copied while the lock is held, so decoding after release never reads the live
    // interface record. If allocation fails, the kind counts as handled and no callback runs.
    try {
        zwnet_lock lk(net);
        zwif_p i = zwif_rec_get(intf);
        if (i != nullptr && i->data != nullptr && i->data_cnt != 0) {
            const auto *bytes = static_cast<const uint8_t *>(i->data);
            blk.assign(bytes, bytes + size_t(i->data_cnt) * i->data_item_sz);
        }
    } catch (const std::bad_alloc &) {
        return true;
    }
    zwif_desc_t d = *intf;
    const size_t n = blk.size();
    uint8_t *p = blk.data();
    auto call = [&](auto &&f) { zwnet_app_call(net, f); };
    // A callback registered as another shape than its kind's is not called.
    switch (kind) {
    case 0: {  // thermostat fan modes: off supported, count, modes
        const auto cb = fn.as<zwrep_thrmo_fan_md_sup_fn>();
        if (cb == nullptr)
            break;
        // The announced count must fit inside the block. For example, n=5 with p[1]=4 needs 6
        // bytes, so the callback gets zeros.
        const bool ok = n >= 2 && n >= 2 + size_t(p[1]);
        call([&] { ok ? cb(&d, p[0], p[1], p + 2, 1) : cb(&d, 0, 0, nullptr, 0); });
        break;
    }
    case 1: {  // thermostat modes: count, modes
        const auto cb = fn.as<zwrep_thrmo_md_sup_fn>();
        if (cb == nullptr)
            break;
        const bool ok = n >= 1 && n >= 1 + size_t(p[0]);
        call([&] { ok ? cb(&d, p[0], p + 1, 1) : cb(&d, 0, nullptr, 0); });
        break;
    }
    case 2:     // setpoint types
    case 20: {  // the range of one setpoint type
        // count, three bytes, then {u32 valid, minimum, maximum} per type
        constexpr size_t hdr = 4, ent = 4 + 2 * sizeof(zwsetp_t);
        // The entry count is the smaller of p[0] and the whole entries present. For example,
        // p[0]=5 with room for 2 entries gives cnt=2.
        const size_t cnt = n >= hdr ? std::min<size_t>(p[0], (n - hdr) / ent) : 0;
        // Each entry's minimum record starts after its 4-byte valid flag, and that record's first
        // byte is the setpoint type.
        auto min_of = [&](size_t k) { return p + hdr + ent * k + 4; };
        if (kind == 2) {
            const auto cb = fn.as<zwrep_thrmo_setp_sup_fn>();
            if (cb == nullptr)
                break;
            // cnt never exceeds p[0], so at most 255 types fit here.
            uint8_t types[UINT8_MAX];
            for (size_t k = 0; k < cnt; ++k)
                types[k] = min_of(k)[0];
            // A block that holds only the header still reports valid 1, with count 0.
            call([&] { n >= hdr ? cb(&d, static_cast<uint8_t>(cnt), types, 1) : cb(&d, 0, nullptr, 0); });
            break;
        }
        const auto cb = fn.as<zwrep_thrmo_setp_range_fn>();
        if (cb == nullptr)
            break;
        zwsetp_t min{}, max{};
        bool found = false;
        for (size_t k = 0; k < cnt && !found; ++k) {
            uint32_t valid;
            std::memcpy(&valid, p + hdr + ent * k, sizeof valid);
            // The first valid entry whose type equals arg wins, because the loop stops once found
            // is set.
            if (valid && min_of(k)[0] == arg) {
                std::memcpy(&min, min_of(k), sizeof min);
                std::memcpy(&max, min_of(k) + sizeof min, sizeof max);
                found = true;
            }
        }
        call([&] { found ? cb(&d, min.type, &min, &max, 1) : cb(&d, 0, nullptr, nullptr, 0); });
        break;
    }
    case 8: {  // protection capabilities
        const auto cb = fn.as<zwrep_prot_sup_fn>();
        if (cb == nullptr)
            break;
        zwprot_sup_t sup{};
        const bool ok = n == sizeof sup;
        if (ok)
            std::memcpy(&sup, p, sizeof sup);
        call([&] { ok ? cb(&d, &sup, 1) : cb(&d, nullptr, 0); });
        break;
    }
    case 9: {  // number of user codes
        const auto cb = fn.as<zwrep_usr_sup_fn>();
        if (cb == nullptr)
            break;
        call([&] { n >= 1 ? cb(&d, p[0], 1) : cb(&d, 0, 0); });
        break;
    }
    case 16: {  // central scenes: scenes, slow refresh, identical, row size, rows
        const auto cb = fn.as<zwrep_csc_sup_fn>();
        if (cb == nullptr)
            break;
        // Needs the four header bytes. The rows start at byte 4, and p[1] is passed after the row
        // pointer.
        call([&] { n >= 4 ? cb(&d, p[0], p[2], p[3], p + 4, p[1], 1) : cb(&d, 0, 0, 0, nullptr, 0, 0); });
        break;
    }
    default: break;
    }
    return true;
}

bool zwif_ctl_dev_rec_deliver(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn fn, uint16_t kind, int16_t arg,
                              uint8_t if_type)
{
    // Only kind 20 comes from the device record.
    if (kind != 20)
        return false;
    const auto cb = fn.as<zwrep_thrmo_setp_range_fn>();
    if (net == nullptr || intf == nullptr || cb == nullptr)
        return true;
    zwsetp_t min{}, max{};
    bool found = false;
    {
        zwnet_lock lk(net);
        zwnode_p node = zwnode_find(&net->ctl, intf->nodeid);
        const dev_if_t *rec = nullptr;
        if (node != nullptr && node->dev_cfg_valid && node->dev_cfg_rec != nullptr)
            rec = static_cast<const dev_if_t *>(
                zwdevcfg_ep_if_get(static_cast<dev_rec_t *>(node->dev_cfg_rec)->ep, intf->epid, if_type));
        // Each range is the minimum record (type first), then the maximum.
        for (size_t k = 0; rec != nullptr && k < rec->setp.size() && !found; ++k)
            if (rec->setp[k][0] == arg) {
                // The record's row holds the minimum, with the type first, followed directly by
                // the maximum.
                std::memcpy(&min, rec->setp[k].data(), sizeof min);
                std::memcpy(&max, rec->setp[k].data() + sizeof min, sizeof max);
                found = true;
            }
    }
    zwif_desc_t d = *intf;
    // Runs after the lock scope closes, using a descriptor copy.
    zwnet_app_call(net, [&] { found ? cb(&d, min.type, &min, &max, 1) : cb(&d, 0, nullptr, nullptr, 0); });
    return true;
}
