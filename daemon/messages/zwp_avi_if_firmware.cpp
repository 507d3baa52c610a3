#include "daemon/messages/zwp_avi_if_firmware.h"

#include "avi/zw_avro_rows.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/zwp_net.h"
#include "hcapi/include/zwif_mgmt.h"
#include "util/zws_file.h"
#include "util/zwu_time.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zwp_if;

constexpr uint16_t k_class = 0x7A;

struct info_record {
    uint64_t utime;
    uint16_t vid;
    uint16_t fw_id;
    uint16_t checksum;
    uint16_t max_fragment;
    uint8_t fixed_fragment;
    uint8_t upgradable;
    uint8_t hw_ver_valid;
    uint8_t hw_ver;
};

// The ids of an update: a request's, or an entry's.
struct update_key {
    uint32_t vid = UINT32_MAX;
    uint32_t target = UINT32_MAX;
    uint32_t fw_id = UINT32_MAX;
    bool operator==(const update_key &) const = default;
};

struct update_entry {
    update_key key;
    uint64_t request_time = 0;
    uint64_t request_status_time = 0;
    uint32_t request_status = 0;
    uint64_t completion_time = 0;
    uint32_t completion_status = 0;
    uint32_t wait_time = 0;
    uint32_t wait_time_valid = 0;
    // How many statuses of each kind were stored, so that a refused request
    // sees which came while it was asked, whatever their times.
    uint32_t request_reports = 0;
    uint32_t completion_reports = 0;
    // The restart of the node after this update, as the node's bookkeeping
    // records it.
    std::shared_ptr<zwp_desc_fw_req_t> restart;
};

// An interface keeps the updates of its last different keys; each request
// adds at most one, so the list cannot grow with requests for ever.
constexpr size_t k_updates_max = 64;

struct firmware_state : module_state<firmware_state> {

    report_kind info_kind;
    info_record info{};
    std::vector<uint16_t> other_ids;

    report_kind update_kind;
    uint64_t updates_utime = 0;
    std::vector<update_entry> updates; // the most recent first
    update_key request;                // what the callbacks report on
    std::shared_ptr<zwp_desc_fw_track_t> track; // the node's, from the last request

    // The entry of `key` at the front of the list, made there when missing
    // (the oldest dropped beyond the cap). Null when out of memory.
    update_entry *front(const update_key &key)
    {
        try {
            auto at = std::find_if(updates.begin(), updates.end(),
                                   [&](const update_entry &e) { return e.key == key; });
            if (at != updates.end()) {
                std::rotate(updates.begin(), at, at + 1);
                return &updates.front();
            }
            update_entry made;
            made.key = key;
            made.restart = std::make_shared<zwp_desc_fw_req_t>();
            if (updates.size() >= k_updates_max)
                updates.pop_back();
            updates.insert(updates.begin(), std::move(made));
            return &updates.front();
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return nullptr;
        }
    }
};

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

struct update_args {
    int32_t vid;
    int32_t target;
    int32_t fw_id;
    int32_t hw_ver;
    std::string file;
};

constexpr arg_field<update_args> k_update_fields[] = {
    {"manufacturer_id", &update_args::vid, check::u16_absent, "Invalid manufacturer id: %d"},
    {"firmware_target", &update_args::target, check::u8_absent, "Invalid firmware target: %d"},
    {"firmware_id", &update_args::fw_id, check::u16_absent, "Invalid firmware id: %d"},
    {"hardware_version", &update_args::hw_ver, check::u8_absent, "Invalid hardware version: %d"},
};

constexpr int32_t k_absent = -1;

bool key_matches(const update_args &args, const update_key &key)
{
    auto same = [](int32_t wanted, uint32_t have) { return wanted == k_absent || static_cast<uint32_t>(wanted) == have; };
    return same(args.vid, key.vid) && same(args.target, key.target) && same(args.fw_id, key.fw_id);
}

// The four ints, then the file name. A name is a C string for the library
// and the file system: one with a NUL inside would name another file than
// the one asked for, so it is refused.
int update_argument(avro_value_t *parameter, void **arguments)
{
    update_args *args = nullptr;
    if (args_read<update_args>(parameter, std::span<const arg_field<update_args>>(k_update_fields), &args) != 0)
        return 22;
    std::unique_ptr<update_args> owned(args);
    avro_value_t field;
    const char *name = nullptr;
    size_t size = 0;
    if (zw_avro_rows_field(parameter, "firmware_file_name", nullptr, &field) != 0 ||
        zw_avro_rows_check(avro_value_get_string(&field, &name, &size),
                           "Failed to get the field 'firmware_file_name': %s") != 0)
        return 22;
    const size_t length = size > 0 ? size - 1 : 0;
    if (name && std::strlen(name) != length) {
        ZWS_LOG_ERROR("Invalid firmware file name");
        return 22;
    }
    try {
        owned->file.assign(name ? name : "", length);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    *arguments = owned.release();
    return 0;
}

struct info_result {
    info_record info;
    std::vector<uint16_t> other_ids;
    std::string directory;
};

constexpr out_field<info_record> k_info_fields[] = {
    {"utime", &info_record::utime},
    {"manufacturer_id", &info_record::vid},
    {"firmware_0_id", &info_record::fw_id},
    {"firmware_0_checksum", &info_record::checksum},
    {"is_firmware_upgradable", &info_record::upgradable},
    {"max_fragment_size", &info_record::max_fragment},
    {"is_fixed_frgament_size", &info_record::fixed_fragment},
    {"hardware_version_valid", &info_record::hw_ver_valid},
    {"hardware_version", &info_record::hw_ver},
};

int info_handler(void *results, avro_value_t *parameter)
{
    if (!results)
        return 22;
    const auto &r = *static_cast<const info_result *>(results);
    if (out_write<info_record>(parameter, r.info, std::span<const out_field<info_record>>(k_info_fields)) != 0)
        return 22;
    constexpr const char *directory_error = "Failed to set the field 'firmware_directory_location': %s";
    avro_value_t field;
    if (zw_avro_rows_field(parameter, "firmware_directory_location", directory_error, &field) != 0 ||
        zw_avro_rows_check(avro_value_set_string(&field, r.directory.c_str()), directory_error) != 0)
        return 22;
    avro_value_t array;
    if (zw_avro_rows_array(parameter, "firmware_n_id_list", nullptr, &array) != 0)
        return 22;
    for (uint16_t id : r.other_ids) {
        if (zw_avro_rows_int_element(&array, id, "Failed to set firmware id '%d': %s") != 0)
            return 22;
    }
    return 0;
}

struct update_item {
    uint32_t vid;
    uint32_t target;
    uint32_t fw_id;
    uint64_t request_time;
    uint64_t request_status_time;
    uint32_t request_status;
    uint64_t completion_time;
    uint32_t completion_status;
    uint32_t wait_time;
    uint32_t wait_time_valid;
    uint64_t restart_time;
    uint32_t restart_status;
};

constexpr out_field<update_item> k_item_fields[] = {
    {"manufacturer_id", &update_item::vid},
    {"firmware_target", &update_item::target},
    {"firmware_id", &update_item::fw_id},
    {"update_request_time", &update_item::request_time},
    {"update_request_status_utime", &update_item::request_status_time},
    {"update_request_status", &update_item::request_status},
    {"update_completion_status_utime", &update_item::completion_time},
    {"update_completion_status", &update_item::completion_status},
    {"wait_time", &update_item::wait_time},
    {"wait_time_is_valid", &update_item::wait_time_valid},
    {"target_restart_status_utime", &update_item::restart_time},
    {"target_restart_status", &update_item::restart_status},
};
// The field's name is in the text itself, as the log has always spelt it.
constexpr out_list<update_item> k_update_list{"update_status_list", k_item_fields,
                                              "Failed to get the field 'udpate_status_list': %.0s%s"};

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

int info_get(const zwif_desc_t *intf, void *)
{
    return zwif_fw_info_get(intf, zwp_avi_interfaces_firmware_info_cb);
}

// Where firmware files are looked for: the variable-data directory as the
// file system resolves it, or as configured followed by "/".
std::string data_location(const zwif_desc_t *intf)
{
    const char *var = zwp_net_var_dir_get(static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf)));
    if (!var)
        var = "";
    char resolved[PATH_MAX];
    if (::realpath(var, resolved))
        return resolved;
    return std::string(var) + "/";
}

// The image's full path, once the name is known to stay inside the
// firmware folder: no ".." component, and, with links resolved, still below
// the folder. Empty when refused (logged).
std::string image_path(const zwif_desc_t *intf, const std::string &name)
{
    if (zws_file_name_is_safe(name.c_str()) != 0)
        return {};
    const char *var = zwp_net_var_dir_get(static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf)));
    if (!var)
        return {};
    const std::string folder = std::string(var) + "/firmwares";
    const std::string path = folder + "/" + name;
    char real_folder[PATH_MAX], real_path[PATH_MAX];
    if (!::realpath(folder.c_str(), real_folder) || !::realpath(path.c_str(), real_path)) {
        ZWS_LOG_ERROR("Firmware file '%s' not found in '%s'", name.c_str(), folder.c_str());
        return {};
    }
    const size_t n = std::strlen(real_folder);
    if (std::strncmp(real_path, real_folder, n) != 0 || real_path[n] != '/') {
        ZWS_LOG_ERROR("File name '%s' is unsafe", name.c_str());
        return {};
    }
    return path;
}

struct answer_seam {
    std::mutex mtx;
    zwp_avi_interfaces_firmware_seam_fn fn = nullptr;
    void *user = nullptr;
};

answer_seam &seam()
{
    static answer_seam s;
    return s;
}

void answer_seam_call(const zwif_desc_t *intf)
{
    zwp_avi_interfaces_firmware_seam_fn fn;
    void *user;
    {
        std::lock_guard lk(seam().mtx);
        fn = seam().fn;
        user = seam().user;
    }
    if (fn)
        fn(intf, user);
}

// What a request changed in the update list, so that a refusal undoes only
// that: the key the callbacks reported on, and the request's own entry as it
// was and where it stood (none: made by the request).
struct update_undo {
    update_key request;
    std::optional<update_entry> entry;
    size_t position = 0;
};

// A refused request gets no status from the library, so a status that came
// while it was being asked is the running update's: it goes to that update's
// entry, which is the request's own entry as it was when the request repeats
// the running update's ids. The request's entry goes back as it was first
// (or away), so that the status lands on what stays.
void update_refused(firmware_state &state, const update_key &key, update_undo &undo)
{
    const auto at = std::find_if(state.updates.begin(), state.updates.end(),
                                 [&](const update_entry &e) { return e.key == key; });
    if (at == state.updates.end()) {
        state.request = undo.request;
        return;
    }
    update_entry tried = std::move(*at);
    state.updates.erase(at);
    const bool made = !undo.entry;
    const update_entry before = undo.entry ? *undo.entry : update_entry{};
    const bool request_status = tried.request_reports != before.request_reports;
    const bool completion = tried.completion_reports != before.completion_reports;
    if (undo.entry) {
        const size_t position = std::min(undo.position, state.updates.size());
        state.updates.insert(state.updates.begin() + static_cast<std::ptrdiff_t>(position), std::move(*undo.entry));
    }
    state.request = undo.request;
    if (!request_status && !completion)
        return;
    auto running = std::find_if(state.updates.begin(), state.updates.end(),
                                [&](const update_entry &e) { return e.key == undo.request; });
    if (running == state.updates.end())
        return;
    if (request_status) {
        running->request_status_time = tried.request_status_time;
        running->request_status = tried.request_status;
        running->request_reports++;
    }
    if (completion) {
        running->completion_reports++;
        running->completion_time = tried.completion_time;
        running->completion_status = tried.completion_status;
        running->wait_time = tried.wait_time;
        running->wait_time_valid = tried.wait_time_valid;
        // The node's bookkeeping holds the restart of the entry the
        // completion was stored on.
        if (made)
            running->restart = tried.restart;
    }
}

// The request's key becomes the one the callbacks report on before the
// library is asked, since its answer may come before the call returns; a
// refusal undoes what the request changed, and only that.
int update_call(const zwif_desc_t *intf, void *a, uint32_t *status)
{
    const update_args &args = args_of<update_args>(a);
    if (!state_of<firmware_state>(intf, firmware_state::state_error))
        return 22;
    request_of(a).begin();
    if (args.vid == k_absent || args.target == k_absent || args.fw_id == k_absent || args.hw_ver == k_absent ||
        args.file.empty()) {
        ZWS_LOG_ERROR("Missing one or more required arguments");
        return 22;
    }
    std::string path;
    try {
        path = image_path(intf, args.file);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    if (path.empty())
        return 22;
    auto *net = static_cast<zwp_net_t *>(zwp_desc_ctx_get(intf));
    std::shared_ptr<zwp_desc_fw_track_t> track =
        net ? zwp_desc_node_fw_track_get(zwp_net_desc_tree_get(net), intf->nodeid) : nullptr;

    const update_key key{static_cast<uint32_t>(args.vid), static_cast<uint32_t>(args.target),
                         static_cast<uint32_t>(args.fw_id)};
    update_undo undo;
    {
        locked<firmware_state> state(intf, firmware_state::state_error);
        if (!state)
            return 22;
        undo.request = state->request;
        const auto at = std::find_if(state->updates.begin(), state->updates.end(),
                                     [&](const update_entry &e) { return e.key == key; });
        if (at != state->updates.end()) {
            undo.entry = *at;
            undo.position = static_cast<size_t>(at - state->updates.begin());
        }
        if (!state->front(key))
            return 22;
        state->request = key;
        state->track = track;
    }
    const zwif_fw_updt_req_t req{static_cast<uint16_t>(args.vid),
                                 static_cast<uint16_t>(args.fw_id),
                                 static_cast<uint8_t>(args.hw_ver),
                                 static_cast<uint8_t>(args.target),
                                 path.c_str(),
                                 zwp_avi_interfaces_firmware_request_status_cb,
                                 zwp_avi_interfaces_firmware_completion_status_cb,
                                 zwp_avi_interfaces_firmware_restart_status_cb};
    answer_seam_call(intf);
    const int result = zwif_fw_updt_req(intf, &req);
    *status = static_cast<uint32_t>(result);

    locked<firmware_state> state(intf, firmware_state::state_error);
    if (!state)
        return 0;
    if (result == 0 || result == 1) {
        const uint64_t now = zwu_time_now();
        state->updates_utime = now;
        if (update_entry *entry = state->front(key))
            entry->request_time = now;
    } else if (state->request == key) {
        update_refused(*state, key, undo);
    }
    return 0;
}

int update_wait(const zwif_desc_t *intf, void *a)
{
    locked<firmware_state> state(intf, firmware_state::state_error);
    if (!state)
        return 22;
    return state->update_kind.since(request_of(a)) ? 0 : 22;
}

int info_wait(const zwif_desc_t *intf, void *a)
{
    locked<firmware_state> state(intf, firmware_state::state_error);
    if (!state)
        return 22;
    return state->info_kind.since(request_of(a)) ? 0 : 22;
}

int info_result_get(const zwif_desc_t *intf, void *, void **out)
{
    info_result r;
    try {
        r.directory = data_location(intf);
        locked<firmware_state> state(intf, firmware_state::state_error);
        if (!state)
            return 22;
        r.info = state->info;
        r.other_ids = state->other_ids;
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    return result_make(std::move(r), out);
}

using update_list = std::vector<update_item>;

int update_result_get(const zwif_desc_t *intf, void *a, void **out)
{
    const update_args &args = args_of<update_args>(a);
    update_list items;
    {
        locked<firmware_state> state(intf, firmware_state::state_error);
        if (!state)
            return 22;
        try {
            for (const update_entry &e : state->updates) {
                if (!key_matches(args, e.key))
                    continue;
                uint64_t restart_time = 0;
                uint8_t restart_status = 0;
                zwp_desc_fw_req_status_get(e.restart.get(), &restart_time, &restart_status);
                items.push_back({e.key.vid, e.key.target, e.key.fw_id, e.request_time, e.request_status_time,
                                 e.request_status, e.completion_time, e.completion_status, e.wait_time,
                                 e.wait_time_valid, restart_time, restart_status});
            }
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return 22;
        }
    }
    return result_make(std::move(items), out);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// No setup: each call hands the library its callbacks.
constexpr zwp_avi_message_interfaces k_messages[] = {
    descriptor<firmware_state>({.name = "interface_firmware_info_get",
                                .command_class = k_class,
                                .report_wait = info_wait,
                                .hcapi_call = get_call<firmware_state, info_get>,
                                .result_get = info_result_get,
                                .result_handler = info_handler,
                                .result_free = result_free<info_result>},
                               true),
    descriptor<firmware_state>({.name = "interface_firmware_update_request_get",
                                .command_class = k_class,
                                .arguments = reader<update_argument, args_free<update_args>>,
                                .report_wait = update_wait,
                                .hcapi_call = update_call,
                                .result_get = update_result_get,
                                .result_handler = list_handler<update_item, k_update_list>,
                                .result_free = result_free<update_list>},
                               false),
};

} // namespace

int zwp_avi_interfaces_firmware_update_init(zwu_array_list_t list) { return messages_register(list, k_messages); }

void zwp_avi_interfaces_firmware_answer_seam_set(zwp_avi_interfaces_firmware_seam_fn fn, void *user)
{
    std::lock_guard lk(seam().mtx);
    seam().fn = fn;
    seam().user = user;
}

void zwp_avi_interfaces_firmware_info_cb(zwif_desc_t *intf, const zwif_fw_info_t *info)
{
    if (!intf || !info)
        return;
    const uint64_t now = zwu_time_now();
    report_store<firmware_state>(intf, [&](firmware_state &state) {
        try {
            state.other_ids.assign(info->other_fw_id ? info->other_fw_id : nullptr,
                                   info->other_fw_id ? info->other_fw_id + info->other_fw_cnt : nullptr);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            return;
        }
        // A device that answers in the short form takes fragments of one
        // fixed size.
        state.info = {now,          info->vid,         info->fw_id,        info->chksum,  info->max_frag_sz,
                      info->short_rpt, info->upgrade_flg, info->hw_ver_valid, info->hw_ver};
        state.info_kind.touch();
    });
}

void zwp_avi_interfaces_firmware_request_status_cb(zwif_desc_t *intf, uint8_t status)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    report_store<firmware_state>(intf, [&](firmware_state &state) {
        update_entry *entry = state.front(state.request);
        if (!entry)
            return;
        state.updates_utime = now;
        entry->request_status_time = now;
        entry->request_status = status;
        entry->request_reports++;
        state.update_kind.touch();
    });
}

void zwp_avi_interfaces_firmware_completion_status_cb(zwif_desc_t *intf, uint8_t status, uint16_t wait_time,
                                                      uint8_t wait_time_valid)
{
    if (!intf)
        return;
    const uint64_t now = zwu_time_now();
    report_store<firmware_state>(intf, [&](firmware_state &state) {
        if (!state.track) {
            ZWS_LOG_ERROR("Failed to get node state");
            return;
        }
        update_entry *entry = state.front(state.request);
        if (!entry)
            return;
        state.updates_utime = now;
        entry->completion_time = now;
        entry->completion_status = status;
        entry->completion_reports++;
        entry->wait_time = wait_time;
        entry->wait_time_valid = wait_time_valid;
        if (wait_time_valid && zwp_desc_fw_track_add(state.track.get(), entry->restart, now, wait_time) != 0)
            return;
        state.update_kind.touch();
    });
}

void zwp_avi_interfaces_firmware_restart_status_cb(const zwnode_desc_t *node, int status)
{
    if (!node || !node->net)
        return;
    auto *net = static_cast<zwp_net_t *>(zwnet_get_user(node->net));
    if (!net || zwp_net_desc_lock(net) != 0)
        return;
    std::shared_ptr<zwp_desc_fw_track_t> track = zwp_desc_node_fw_track_get(zwp_net_desc_tree_get(net), node->nodeid);
    zwp_net_desc_unlock(net);
    if (!track) {
        ZWS_LOG_ERROR("Failed to get node state");
        return;
    }
    // The restart is no report a get waits for: no report is posted.
    zwp_desc_fw_track_expire(track.get(), zwu_time_now(), static_cast<uint8_t>(status));
}
