// The families' report rows, found by class and command, and the parse that
// they serve. The families use the shared pieces of zwif_rpt_def.cpp and
// never this lookup, so that the calls run one way: dispatcher, lookup,
// rows, shared pieces.
#include "hcapi/core/zwif_rpt_def.h"

#include "hcapi/core/zwnode_q.h"

#include <iterator>

namespace {

const zwif_rpt_defs_t *const families[] = {
    &zwif_rpt_defs_basic,
    &zwif_rpt_defs_sw,
    &zwif_rpt_defs_ctl,
    &zwif_rpt_defs_assoc,
    &zwif_rpt_defs_mgmt,
};

}  // namespace

const zwif_rpt_def_t *zwif_rpt_def_find(uint16_t cls, uint8_t cmd)
{
    for (const zwif_rpt_defs_t *f : families)
        for (size_t i = 0; i < f->cnt; ++i)
            if (f->rows[i].cls == cls && f->rows[i].cmd == cmd)
                return f->rows[i].parse && f->rows[i].store && f->rows[i].call ? &f->rows[i] : nullptr;
    return nullptr;
}

int zwif_rpt_parse(const uint8_t *cmd, uint16_t len, zwif_rpt_rec_t *rec)
{
    uint16_t cls;
    uint8_t c;
    if (cmd == nullptr || rec == nullptr || !zwif_cls_cmd_get(cmd, len, &cls, &c))
        return ZW_ERR_TOO_SMALL;
    const zwif_rpt_def_t *row = zwif_rpt_def_find(cls, c);
    if (row == nullptr)
        return ZW_ERR_RPT_NOT_FOUND;
    if (len < row->min_len)
        return ZW_ERR_TOO_SMALL;
    zwif_rpt_rec_t parsed;
    parsed.cls = cls;
    parsed.cmd = c;
    row->parse(cmd, len, &parsed);
    // Its own fields rule the frame out (a size, or a length beyond it).
    if (parsed.len == 0)
        return ZW_ERR_VALUE;
    *rec = parsed;
    return 0;
}
