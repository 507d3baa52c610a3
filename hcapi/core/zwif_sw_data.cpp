// The capability data of switch, sensor, meter and notification classes
// that the callback thread hands to the application: from the interface's
// supported information or from the node's device record.
#include "hcapi/core/zwif_rpt_sw.h"
#include "hcapi/core/zwif_rpt_sw_rec.h"

#include "hcapi/core/zwnet_cb_msg.h"
#include "hcapi/core/zwnode_q.h"
#include "hcapi/core/zwsend.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace zwif_rpt_sw;

// ---------------------------------------------------------------------------
// Capability data for the callback thread
// ---------------------------------------------------------------------------

namespace {

// What a data kind hands to its callback, read under the network mutex.
struct sup_data_t {
    // When valid stays false, the caller resets the whole record, so the callback gets zeros and
    // null pointers.
    bool valid{false};
    uint8_t a{0}, b{0};      // first byte arguments (type, count, flag, ...)
    uint8_t cnt{0};
    // There is room for any one-byte count; device-record lists stop at type_bits_max.
    uint8_t list[256]{};
    zwmeter_cap_t cap{};
    zwmeter_tbl_t tbl{};
};

// These are the kinds this file answers; any other makes zwif_sw_data_deliver return false.
bool sw_kind(uint16_t kind)
{
    switch (kind) {
    case ZWIF_KIND_LVL_SUP:
    case ZWIF_KIND_ALRM_TYPES:
    case ZWIF_KIND_ALRM_EVTS:
    case ZWIF_KIND_METER_SUP:
    case ZWIF_KIND_METER_TBL:
    case ZWIF_KIND_BSNSR_TYPES:
    case ZWIF_KIND_SNSR_TYPES:
    case ZWIF_KIND_SNSR_UNITS:
    case ZWIF_KIND_SALRM_TYPES:
    case ZWIF_KIND_BARRIER_SUBSYS:
    case ZWIF_KIND_COLOR_IDS: return true;
    default: return false;
    }
}

// Reads a kind from the supported information (network mutex held).
void data_read(const zwif_t *i, uint16_t kind, uint16_t arg, sup_data_t *d)
{
    // An interface without supported data leaves d invalid.
    if (i == nullptr || i->data_cnt == 0 || i->data == nullptr)
        return;
    const auto *p = static_cast<const uint8_t *>(i->data);
    // The total byte size, count times item size, guards each fixed-size copy below.
    const size_t sz = size_t(i->data_cnt) * i->data_item_sz;
    switch (kind) {
    case ZWIF_KIND_LVL_SUP:
        if (sz >= 2) {
            d->a = p[0], d->b = p[1];
            d->valid = true;
        }
        break;
    case ZWIF_KIND_METER_SUP:
        if (sz >= sizeof d->cap) {
            std::memcpy(&d->cap, p, sizeof d->cap);
            d->valid = true;
        }
        break;
    case ZWIF_KIND_METER_TBL:
        if (sz >= sizeof d->tbl) {
            std::memcpy(&d->tbl, p, sizeof d->tbl);
            // Both texts are terminated in their last byte, whatever the stored bytes held.
            d->tbl.id[ZW_METER_TBL_TEXT_SZ - 1] = d->tbl.admin[ZW_METER_TBL_TEXT_SZ - 1] = 0;
            d->valid = true;
        }
        break;
    case ZWIF_KIND_BSNSR_TYPES:
    case ZWIF_KIND_SALRM_TYPES:
    case ZWIF_KIND_BARRIER_SUBSYS:
    case ZWIF_KIND_COLOR_IDS:
        // With one-byte items, the list is the stored items as they stand and the count is
        // data_cnt.
        if (i->data_item_sz == 1) {
            d->cnt = i->data_cnt;
            std::memcpy(d->list, p, d->cnt);
            d->valid = true;
        }
        break;
    case ZWIF_KIND_SNSR_TYPES:
    case ZWIF_KIND_SNSR_UNITS:
        if (i->data_item_sz != 2)
            break;
        // With two-byte items, the types kind takes each pair's first byte. The units kind keeps
        // the pair whose first byte equals arg and whose second is non-zero, the last such pair if
        // there are several.
        for (uint8_t k = 0; k < i->data_cnt; ++k) {
            if (kind == ZWIF_KIND_SNSR_TYPES) {
                d->list[d->cnt++] = p[2 * k];
                d->valid = true;
            } else if (p[2 * k] == arg && p[2 * k + 1] != 0) {
                d->a = p[2 * k], d->b = p[2 * k + 1];
                d->valid = true;
            }
        }
        break;
    case ZWIF_KIND_ALRM_TYPES:
    case ZWIF_KIND_ALRM_EVTS: {
        if (i->data_item_sz != ZWIF_ALRM_SUP_ITEM_SZ)
            break;
        const auto *block = static_cast<const zwif_alrm_sup_ent_t *>(i->data);
        // Entry 0 supplies a, and the type list starts at entry 1.
        if (kind == ZWIF_KIND_ALRM_TYPES) {
            d->a = block[0].type;
            for (uint8_t k = 1; k < i->data_cnt; ++k)
                d->list[d->cnt++] = block[k].type;
            d->valid = true;
            break;
        }
        // Events of type arg come from that entry's mask, clipped to ZWIF_ALRM_EVT_MASK_MAX bytes;
        // an empty event list counts as invalid and clears a.
        for (uint8_t k = 1; k < i->data_cnt; ++k)
            if (block[k].type == arg) {
                const uint8_t n = std::min<uint8_t>(block[k].mask_len, ZWIF_ALRM_EVT_MASK_MAX);
                d->a = block[k].type;
                d->cnt = zwif_mask_to_list(block[k].mask, n, type_bits_max, 0, d->list);
                d->valid = d->cnt != 0;
                if (!d->valid)
                    d->a = 0;
                break;
            }
        break;
    }
    default: break;
    }
}

// Reads a kind from the node's device record (network mutex held).
void dev_rec_read(zwnet_p net, const zwif_desc_t *intf, uint16_t kind, int16_t arg, uint8_t if_type, sup_data_t *d)
{
    const dev_if_t *r = dev_if_of(zwnode_find(&net->ctl, intf->nodeid), intf->epid, if_type);
    if (r == nullptr)
        return;
    // Adds a byte only if it is not DEV_ANY, not already listed and the list is below
    // type_bits_max.
    auto add = [&](uint32_t v) {
        if (v == DEV_ANY || d->cnt >= type_bits_max ||
            std::find(d->list, d->list + d->cnt, uint8_t(v)) != d->list + d->cnt)
            return;
        d->list[d->cnt++] = static_cast<uint8_t>(v);
    };
    // The data is valid unless the kind has no device-record form (the default case).
    d->valid = true;
    switch (kind) {
    case ZWIF_KIND_BSNSR_TYPES: d->cnt = 1, d->list[0] = r->bsnsr_type; break;
    case ZWIF_KIND_SNSR_TYPES: d->cnt = 1, d->list[0] = r->snsr_type; break;
    case ZWIF_KIND_SNSR_UNITS:
        d->a = static_cast<uint8_t>(arg);
        // b is a one-bit mask of the record's unit only when arg is the record's sensor type, e.g.
        // unit 2 gives 0x04; any other arg gives 0.
        d->b = (arg == r->snsr_type) ? static_cast<uint8_t>(1u << (r->snsr_unit & 31)) : 0;
        break;
    case ZWIF_KIND_METER_SUP: d->cap = zwmeter_cap_t{r->meter_type, 0, r->meter_units}; break;
    case ZWIF_KIND_ALRM_TYPES:
        d->a = 1;
        for (const auto &rule : r->alrm) {
            add(rule->notif_type);
            add(rule->result.notif_type);
        }
        break;
    case ZWIF_KIND_ALRM_EVTS:
        d->a = static_cast<uint8_t>(arg);
        for (const auto &rule : r->alrm) {
            // Event 254 is left out whether a rule matches it or yields it.
            if (rule->notif_type == uint32_t(arg) && rule->notif_evt != 254)
                add(rule->notif_evt);
            if (rule->result.notif_type == uint32_t(arg) && rule->result.notif_evt != 254)
                add(rule->result.notif_evt);
        }
        break;
    default: d->valid = false; break;
    }
}

// The kind picks the callback's signature, and kinds without a case of their own get a count and a
// list. Invalid data passes null pointers and 0 as the last argument.
void sup_call(zwif_rpt_fn cb, zwif_desc_t *intf, uint16_t kind, sup_data_t &d)
{
    const int v = d.valid ? 1 : 0;
    switch (kind) {
    case ZWIF_KIND_LVL_SUP: zwif_rpt_invoke<zwrep_lvl_sup_fn>(cb, intf, d.a, d.b, v); break;
    case ZWIF_KIND_METER_SUP: zwif_rpt_invoke<zwrep_meter_sup_fn>(cb, intf, v ? &d.cap : nullptr, v); break;
    case ZWIF_KIND_METER_TBL: zwif_rpt_invoke<zwrep_meter_tbl_fn>(cb, intf, v ? &d.tbl : nullptr, v); break;
    case ZWIF_KIND_SNSR_UNITS: zwif_rpt_invoke<zwrep_sensor_unit_fn>(cb, intf, d.a, d.b, v); break;
    case ZWIF_KIND_ALRM_TYPES:
        zwif_rpt_invoke<zwrep_alrm_sup_fn>(cb, intf, d.a, d.cnt, v ? d.list : nullptr, v);
        break;
    case ZWIF_KIND_ALRM_EVTS:
        zwif_rpt_invoke<zwrep_alrm_evt_fn>(cb, intf, d.a, d.cnt, v ? d.list : nullptr, v);
        break;
    default: zwif_rpt_invoke<zwrep_sup_list_fn>(cb, intf, d.cnt, v ? d.list : nullptr, v); break;
    }
}

}  // namespace

bool zwif_sw_data_deliver(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, uint16_t arg)
{
    if (!sw_kind(kind))
        return false;
    // The kind belongs here, so true returns even when there is nothing to call.
    if (net == nullptr || intf == nullptr || cb == nullptr)
        return true;
    sup_data_t d;
    {
        zwnet_lock lk(net);
        // Reading happens under the mutex into a local record; the callback runs after release,
        // with its own descriptor copy.
        data_read(zwif_rec_get(intf), kind, arg, &d);
    }
    // An invalid read is reset to zeros so no partial data reaches the callback.
    if (!d.valid)
        d = sup_data_t{};
    zwif_desc_t desc = *intf;
    zwnet_app_call(net, [&] { sup_call(cb, &desc, kind, d); });
    return true;
}

bool zwif_sw_dev_rec_deliver(zwnet_p net, const zwif_desc_t *intf, zwif_rpt_fn cb, uint16_t kind, int16_t arg,
                             uint8_t if_type)
{
    // Only kinds that the device record can express are handled; any other returns false.
    switch (kind) {
    case ZWIF_KIND_BSNSR_TYPES:
    case ZWIF_KIND_SNSR_TYPES:
    case ZWIF_KIND_SNSR_UNITS:
    case ZWIF_KIND_METER_SUP:
    case ZWIF_KIND_ALRM_TYPES:
    case ZWIF_KIND_ALRM_EVTS: break;
    default: return false;
    }
    if (net == nullptr || intf == nullptr || cb == nullptr)
        return true;
    sup_data_t d;
    {
        zwnet_lock lk(net);
        // if_type selects the device-record interface at the descriptor's node and endpoint.
        dev_rec_read(net, intf, kind, arg, if_type, &d);
    }
    if (!d.valid)
        d = sup_data_t{};
    zwif_desc_t desc = *intf;
    zwnet_app_call(net, [&] { sup_call(cb, &desc, kind, d); });
    return true;
}
