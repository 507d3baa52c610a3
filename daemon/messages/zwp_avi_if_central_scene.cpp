#include "daemon/messages/zwp_avi_if_central_scene.h"

#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_scene_hook.h"
#include "hcapi/include/zwif_ctl.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace {

using namespace zwp_if;

struct notification_record {
    uint64_t utime;
    uint8_t sequence;
    uint8_t key_attribute;
    uint8_t scene;
};

struct scene_entry {
    uint8_t scene;
    byte_list key_attributes;
};

struct supported_record {
    uint64_t utime;
    uint8_t scene_count;
    uint8_t same_key_attribute;
    std::vector<scene_entry> scenes;
};

struct central_scene_state : module_state<central_scene_state> {
    single<notification_record> notification;
    single<supported_record> supported;
};

constexpr out_field<notification_record> k_notification_reply[] = {
    {"utime", &notification_record::utime},
    {"sequence_number", &notification_record::sequence},
    {"key_attribute", &notification_record::key_attribute},
    {"scene_number", &notification_record::scene},
};
constexpr out_field<supported_record> k_supported_reply[] = {
    {"utime", &supported_record::utime},
    {"scene_count", &supported_record::scene_count},
    {"same_key_attribute", &supported_record::same_key_attribute},
};
constexpr out_field<scene_entry> k_scene_fields[] = {
    {"scene_number", &scene_entry::scene},
    {"supported_key_attributes", &scene_entry::key_attributes, "Failed to set value '%d' to the field sup_modes : %s"},
};
constexpr out_list<scene_entry> k_scene_list{"scene_ka_list", k_scene_fields, "Failed to get the field '%s': %s"};

// The scenes of a supported report: one entry for all of them when they
// share their key attributes, else one per scene. A block's count byte is
// the device's word, so it is held to the bytes the block really has.
std::vector<scene_entry> scenes_of(uint8_t scenes, uint8_t identical, uint8_t row_sz, const uint8_t *rows)
{
    std::vector<scene_entry> out;
    if (row_sz == 0 || !rows)
        return out;
    const unsigned entries = identical ? 1u : scenes;
    for (unsigned i = 0; i < entries; i++) {
        const uint8_t *block = rows + static_cast<size_t>(i) * row_sz;
        const uint8_t count = std::min<uint8_t>(block[0], static_cast<uint8_t>(row_sz - 1));
        out.push_back({static_cast<uint8_t>(i + 1), byte_list(block + 1, block + 1 + count)});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Calls and replies
// ---------------------------------------------------------------------------

// Through the scene hook: the scene library also hears the key presses.
int notification_rpt(const zwif_desc_t *intf)
{
    return zwp_hook_csc_rpt_set(intf, zwp_avi_interfaces_central_scene_report_cb);
}

int supported_get(const zwif_desc_t *intf, void *)
{
    return zwif_csc_sup_get(intf, zwp_avi_interfaces_central_scene_supported_cb, 0);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// The get has no call: the device pushes its notifications, and the get
// answers the last one stored (zeros before the first) without asking the
// device anything.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<central_scene_state>(
        {.name = "interface_central_scene_get",
         .command_class = 0x5B,
         .setup = setup<notification_rpt>,
         .result_get = result_get<central_scene_state, notification_record,
                                  single_take<central_scene_state, &central_scene_state::notification>>,
         .result_handler = result_handler<notification_record, k_notification_reply>,
         .result_free = result_free<notification_record>},
        true),
    descriptor<central_scene_state>(
        {.name = "interface_central_scene_supported_get",
         .command_class = 0x5B,
         .report_wait = kind_wait<central_scene_state, &central_scene_state::supported>,
         .hcapi_call = get_call<central_scene_state, supported_get>,
         .result_get = result_get<central_scene_state, supported_record,
                                  single_take<central_scene_state, &central_scene_state::supported>>,
         .result_handler =
             record_list_handler<supported_record, k_supported_reply, &supported_record::scenes, k_scene_list>,
         .result_free = result_free<supported_record>},
        false),
};

} // namespace

int zwp_avi_interfaces_central_scene_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_central_scene_report_cb(zwif_desc_t *intf, const void *record, time_t ts)
{
    const auto *notif = static_cast<const zwcsc_notif_t *>(record);
    report_store<central_scene_state>(intf, [&](central_scene_state &state) {
        state.notification.kind.touch();
        if (ts == 0 || !notif)
            return;
        state.notification.record = {static_cast<uint64_t>(ts), notif->seq_no, notif->key_attr, notif->scene};
    });
}

void zwp_avi_interfaces_central_scene_supported_cb(zwif_desc_t *intf, uint8_t scenes, uint8_t identical,
                                                   uint8_t row_sz, uint8_t *rows, uint8_t, int valid)
{
    // The scenes are made before the state's lock is taken, so that a failed
    // allocation drops the report without touching the state.
    std::vector<scene_entry> list;
    if (valid) {
        try {
            list = scenes_of(scenes, identical, row_sz, rows);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return;
        }
    }
    report_store<central_scene_state>(intf, [&](central_scene_state &state) {
        state.supported.kind.touch();
        if (valid)
            state.supported.record = {zwu_time_now(), scenes, identical, std::move(list)};
    });
}
