// The message slots of a daemon message whose arguments and answer are
// rows: the argument handler reads `parameter` into a new record, the
// result handler writes the call's record into the answer.
#pragma once

#include "avi/zw_avro_rows.h"
#include "daemon/zwp_alloc.h"

#include <avro.h>

// A new Args filled from `parameter` by `Rows`; a request without a
// parameter record is refused here without a line of its own.
template <typename Args, const auto &Rows> int zwp_avi_rows_reader(avro_value_t *parameter, void **arguments)
{
    if (!parameter || !arguments)
        return 22;
    Args *args = zwp_record_new<Args>();
    if (!args)
        return 22;
    if (zw_avro_read<Args>(parameter, *args, Rows) != 0) {
        delete args;
        return 22;
    }
    *arguments = args;
    return 0;
}

template <typename Rec, const auto &Rows> int zwp_avi_rows_writer(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    return zw_avro_write<Rec>(parameter, *static_cast<const Rec *>(results), Rows);
}

// The record a reader made; the defaults when the message made none.
template <typename Args> const Args &zwp_avi_args_of(void *arguments)
{
    static const Args none{};
    return arguments ? *static_cast<const Args *>(arguments) : none;
}
