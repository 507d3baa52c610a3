// Lookups in a node's device record.
#include "hcapi/core/zwdev.h"

#include <utility>

namespace {

// Null for a null list or an unknown id; the first entry when ids repeat.
const dev_ep_ent_t *ep_find(const dev_ep_t *ep, uint8_t ep_id)
{
    if (ep == nullptr)
        return nullptr;
    for (const auto &e : ep->ent)
        if (e.epid == ep_id)
            return &e;
    return nullptr;
}

}  // namespace

void *zwdevcfg_ep_if_get(dev_ep_t *ep, uint8_t ep_id, uint8_t if_type)
{
    const dev_ep_ent_t *e = ep_find(ep, ep_id);
    if (e == nullptr)
        return nullptr;
    for (const auto &i : e->intf)
        if (i->if_type == if_type)
            return i.get();
    return nullptr;
}

// Only classes with types 3 to 9 are listed; any other class, and so types 1 and 2, gives 0.
uint8_t zwdevcfg_cls_to_type(uint16_t cls)
{
    static constexpr std::pair<uint16_t, uint8_t> map[] = {
        {0x30, DEV_IF_BSENSOR}, {0x31, DEV_IF_SENSOR}, {0x32, DEV_IF_METER},     {0x71, DEV_IF_ALARM},
        {0x20, DEV_IF_BASIC},   {0x9C, DEV_IF_ALRM_SNSR}, {0x43, DEV_IF_THRMO_SETP},
    };
    for (const auto &[c, t] : map)
        if (c == cls)
            return t;
    return 0;
}

dev_if_t *zwdevcfg_ep_cls_if_get(dev_ep_t *ep, uint8_t ep_id, uint16_t cls)
{
    const uint8_t type = zwdevcfg_cls_to_type(cls);
    // Type 0 means no type, so an unmapped class stops here rather than matching an entry whose
    // if_type was left 0.
    return type == 0 ? nullptr : static_cast<dev_if_t *>(zwdevcfg_ep_if_get(ep, ep_id, type));
}

uint8_t zwdevcfg_ep_cls_ver_get(dev_ep_t *ep, uint8_t ep_id, uint16_t cls)
{
    const dev_if_t *i = zwdevcfg_ep_cls_if_get(ep, ep_id, cls);
    // 0 both when nothing is found and when the stored version is 0.
    return i ? i->usr_def_ver : 0;
}

int zwdevcfg_redir_get(dev_ep_t *ep, uint8_t ep_id, uint16_t cls, uint8_t cmd, uint8_t *target_ep)
{
    const dev_ep_ent_t *e = ep_find(ep, ep_id);
    if (e == nullptr || target_ep == nullptr)
        return 0;
    // The first matching redirect in list order wins; cmd DEV_ANY matches every command, e.g.
    // {0x31, DEV_ANY, 2} sends any 0x31 command to endpoint 2.
    for (const auto &r : e->redir)
        if (r.cls == cls && (r.cmd == DEV_ANY || r.cmd == cmd)) {
            *target_ep = r.target_ep;
            return 1;
        }
    return 0;
}
