// What the switch, sensor, meter and notification family's files share: the
// records its rows keep in a report record, and the notification row's store
// and call that the device record's rules reuse.
#pragma once

#include "hcapi/core/zwdev.h"
#include "hcapi/core/zwif_rpt_def.h"
#include "hcapi/core/zwrec.h"
#include "hcapi/include/zwif_sw.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace zwif_rpt_sw {

// A binary sensor report; `typed` 0 when the frame left the type out.
struct bsnsr_rec_t {
    uint8_t type;
    uint8_t state;
    uint8_t typed;
};

// Lists of types: {count, items}. A list never fills all 255 bytes.
inline constexpr unsigned type_bits_max = 248;

// A notification record lives in the report record's bytes: its fixed part,
// then its parameters.
inline zwalrm_t *alrm_of(zwif_rpt_rec_t *rec) { return reinterpret_cast<zwalrm_t *>(rec->val); }
inline const zwalrm_t *alrm_of(const zwif_rpt_rec_t *rec) { return reinterpret_cast<const zwalrm_t *>(rec->val); }
// The most parameters a notification carries: its cache slot (a one-byte
// length) holds the time, the fixed part and the parameters. A frame brings
// at most 31; only a device record's rule could name more.
inline constexpr size_t alrm_param_room = UINT8_MAX - ZWIF_CACHE_TIME_SZ - sizeof(zwalrm_t);
static_assert(alrm_param_room + sizeof(zwalrm_t) <= ZWIF_RPT_REC_MAX);

// The cached size: the parameters only with the extended fields.
inline size_t alrm_size(const zwalrm_t *a)
{
    return sizeof(zwalrm_t) + (a->ex_info ? a->ex_evt_len : 0);
}

// The device record's interface of a type at an endpoint, or null.
dev_if_t *dev_if_of(zwnode_p node, uint8_t ep_id, uint8_t type);
dev_if_t *dev_if_of(zwif_p intf, uint8_t type);

// The Notification Report row's store and call.
int store_alrm(zwif_p intf, const zwif_rpt_rec_t *rec, time_t now, time_t *ts);
void call_alrm(zwif_rpt_fn cb, zwif_desc_t *intf, const zwif_rpt_rec_t *rec, time_t ts);

}  // namespace zwif_rpt_sw
