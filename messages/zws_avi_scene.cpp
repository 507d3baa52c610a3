// Scene messages: the plain requests and the answers are rows and
// templates; written by hand are the save grammar (a flat list of pairs cut
// into action, schedule and event sections) and the scene get, whose
// entries carry their parameters as attributes.
#include "messages/zws_avi_scene.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "util/zws_log.h"
#include "util/zws_xml.h"
#include "util/zwu_number.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

constexpr const char *k_scene_uri[2] = {"zw_scene", "scene"};

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_scene_id_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"}};
// `all` 1 refreshes every scene and the id is not read.
constexpr zws_avi_arg_spec_t k_updt_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"},
                                              {"all", ZWS_AVI_ARG_FLAG, ZWS_AVI_ARG_REQUIRED, "all"}};
constexpr zws_avi_arg_spec_t k_state_log_args[] = {{"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "type"}};
// The library keeps `active` in a byte. The name is stored as the web
// interface sent it, and cut here where the record would cut it, so that
// no cut falls inside one of its escapes.
constexpr zws_avi_arg_spec_t k_save_head_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"},
                                                   {"name", ZWS_AVI_ARG_KEPT, ZWS_AVI_ARG_REQUIRED, "name",
                                                    ZWS_AVI_SCENE_NAME_MAX},
                                                   {"active", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_REQUIRED, "active"}};
constexpr int k_save_head_count = static_cast<int>(std::size(k_save_head_args));

// The attributes an action or event element writes itself: a parameter of
// the same name would write the attribute twice.
constexpr const char *k_entry_attributes[] = {"uri",    "cmd",    "ifd",      "actype",  "evtype",
                                              "status", "sutime", "lkstatus", "lksutime"};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A decimal that fits the byte the library keeps it in.
int parse_u8(const char *key, const char *text, int32_t *value_p)
{
    if (zwu_parse_int32_non_negative(text, value_p) != 0 || zwu_number_is_uint8(*value_p) != 0) {
        ZWS_LOG_ERROR("Failed to parse the value of '%s'", key);
        return 22;
    }
    return 0;
}

// The combined interface id: class << 16 | (endpoint + 1) << 8 | node, all
// 32 bits of it as the answers write it back; the Avro int holds its bits.
int parse_ifd(const char *text, int32_t *value_p)
{
    int64_t combined = 0;
    if (zwu_parse_int64_non_negative(text, &combined) != 0 || combined > INT64_C(0xFFFFFFFF)) {
        ZWS_LOG_ERROR("Failed to parse the value of '%s'", "ifd");
        return 22;
    }
    *value_p = static_cast<int32_t>(static_cast<uint32_t>(combined));
    return 0;
}

int set_u8(avro_value_t *record, const char *field, const char *key, const char *text)
{
    int32_t value = 0;
    if (parse_u8(key, text, &value) != 0)
        return 22;
    return zw_avro_field_set_int(record, field, value) == 0 ? 0 : 22;
}

bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

enum class section_kind { none, action, schedule, event };

struct save_state {
    section_kind kind = section_kind::none;
    bool head = true; // the section's head fields, until its first parameter
    avro_value_t record{};
    bool has_action = false;
};

// One pair of an action or event section. Parameters are stored as they
// came, repeated or not: the daemon reads the keys its class knows (a
// repeated one keeps its last value), and the answers write back only keys
// that make distinct attributes.
int zws_avi_scene_save_act_evt(save_state *state, const char *key, const char *value)
{
    if (state->head) {
        if (same(key, "uri"))
            return zw_avro_field_set_string(&state->record, "uri", value) == 0 ? 0 : 22;
        if (same(key, "cmd"))
            return set_u8(&state->record, "cmd", key, value);
        if (same(key, "ifd")) {
            int32_t ifd = 0;
            if (parse_ifd(value, &ifd) != 0)
                return 22;
            return zw_avro_field_set_int(&state->record, "ifd", ifd) == 0 ? 0 : 22;
        }
        state->head = false;
    }
    avro_value_t param_list;
    if (avro_value_get_by_name(&state->record, "param_list", &param_list, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'param_list': %s", avro_strerror());
        return 22;
    }
    avro_value_t element;
    if (avro_value_append(&param_list, &element, nullptr) != 0 ||
        zw_avro_field_set_string(&element, "key", key) != 0 || zw_avro_field_set_string(&element, "value", value) != 0)
        return 22;
    return 0;
}

// One pair of a schedule section: its three fields, nothing else.
int zws_avi_scene_save_schedule(save_state *state, const char *key, const char *value)
{
    if (same(key, "day") || same(key, "hour") || same(key, "minute"))
        return set_u8(&state->record, key, key, value);
    return 22;
}

// Opens the section that `key` names, if it names one, whatever section is
// open: a new record in its list (`lists` in the order of the table below).
int open_section(save_state *state, avro_value_t lists[3], const char *key, const char *value, bool *opened_p)
{
    static constexpr struct {
        const char *key;
        section_kind kind;
    } k_sections[] = {
        {"action", section_kind::action}, {"schedule", section_kind::schedule}, {"event", section_kind::event}};
    *opened_p = false;
    for (size_t i = 0; i < std::size(k_sections); i++) {
        if (!same(key, k_sections[i].key))
            continue;
        *opened_p = true;
        if (zws_avi_scene_save_entry_open(&lists[i], &state->record, key, value) != 0)
            return 22;
        state->kind = k_sections[i].kind;
        state->head = true;
        state->has_action = state->has_action || state->kind == section_kind::action;
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

constexpr zws_avi_form_t k_desc = {"<scene desc=\"{desc:u32}\" />", nullptr};
constexpr zws_avi_form_t k_limits = {
    "<scene max_scenes=\"{max_scenes:u32}\" max_actions=\"{max_actions:u32}\""
    " max_schedules=\"{max_schedules:u32}\" max_events=\"{max_events:u32}\" timezone=\"{timezone:text}\" />",
    nullptr};
constexpr char k_list_entry[] =
    "<scene desc=\"{scened:u32}\" name=\"{name:text}\" active=\"{active:u32}\" status=\"{status:u32}\""
    " sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\" lksutime=\"{lksutime:u64}\""
    " letrigger=\"{letrigger:u32}\" letime=\"{letime:u64}\" triggers=\"{triggers:u32}\" />";
constexpr char k_scene_open[] =
    "<scene desc=\"{scened:u32}\" name=\"{name:text}\" active=\"{active:u32}\" status=\"{status:u32}\""
    " sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\" lksutime=\"{lksutime:u64}\""
    " triggers=\"{triggers:u32}\" letrigger=\"{letrigger:u32}\" letime=\"{letime:u64}\" >";
// Entry heads end without a blank: the parameters bring their own.
constexpr char k_action_head[] =
    "<action actype=\"{actype:u32}\" status=\"{status:u32}\" sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\""
    " lksutime=\"{lksutime:u64}\" uri=\"{uri:text}\" cmd=\"{cmd:u32}\" ifd=\"{ifd:u32}\"";
constexpr char k_event_head[] = "<event evtype=\"{evtype:u32}\" status=\"{status:u32}\" sutime=\"{sutime:u64}\""
                                " uri=\"{uri:text}\" cmd=\"{cmd:u32}\" ifd=\"{ifd:u32}\"";
constexpr char k_schedule[] =
    "<schedule sctype=\"{sctype:u32}\" day=\"{day:u32}\" hour=\"{hour:u32}\" minute=\"{minute:u32}\" />";
constexpr char k_state_log[] =
    "<statelog type=\"{type:u32}\" curr_op=\"{curr_op:u32}\" cur_op_scened=\"{cur_op_scened:u32}\""
    " cur_op_trigger=\"{cur_op_trigger:u32}\" last_op_scened=\"{last_op_scened:u32}\""
    " last_op_time=\"{last_op_time:u64}\" last_op_trigger=\"{last_op_trigger:u32}\" />";
constexpr char k_security_state_log[] =
    "<statelog type=\"{type:u32}\" counter=\"{counter:u32}\" scened=\"{scened:u32}\" />";

// `xml_template` once per element of `list`.
int render_elements(avro_value_t *list, size_t count, const char *xml_template, zwu_string_buffer_t out)
{
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
            zws_avi_render(out, xml_template, &element) != 0)
            return 22;
    }
    return 0;
}

// An action or event element: its head, then its parameters.
int render_entries(avro_value_t *list, size_t count, const char *head, zwu_string_buffer_t out)
{
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
            zws_avi_scene_entry_to_xml(&element, head, out) != 0)
            return 22;
    }
    return 0;
}

// A string field of a param_list element, borrowed from the value.
bool borrow_text(avro_value_t *record, const char *field, const char **text_p)
{
    avro_value_t value;
    size_t size = 0;
    *text_p = nullptr;
    if (avro_value_get_by_name(record, field, &value, nullptr) != 0 ||
        avro_value_get_string(&value, text_p, &size) != 0 || !*text_p) {
        ZWS_LOG_ERROR("Failed to get the field '%s': %s", field, avro_strerror());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_message_networks_t k_save[] = {{{k_scene_uri[0], k_scene_uri[1]}, 3, "scene_save",
                                                  zws_avi_scene_save_argument_handler, zws_avi_scene_save_result, ""}};
constexpr zws_avi_message_networks_t k_get[] = {{{k_scene_uri[0], k_scene_uri[1]}, 2, "scene_get",
                                                 zws_avi_scene_generic_arg_handler, zws_avi_scene_get_resp, ""}};
constexpr zws_avi_message_networks_t k_del[] = {{{k_scene_uri[0], k_scene_uri[1]}, 4, "scene_del",
                                                 zws_avi_scene_generic_arg_handler, zws_avi_scene_generic_resp, ""}};
constexpr zws_avi_message_networks_t k_exec[] = {{{k_scene_uri[0], k_scene_uri[1]}, 6, "scene_exec",
                                                  zws_avi_scene_generic_arg_handler, zws_avi_scene_generic_resp, ""}};
constexpr zws_avi_message_networks_t k_updt[] = {{{k_scene_uri[0], k_scene_uri[1]}, 7, "scene_updt",
                                                  zws_avi_scene_updt_arg_handler, zws_avi_scene_generic_resp, ""}};
constexpr zws_avi_message_networks_t k_state_log_message[] = {
    {{k_scene_uri[0], k_scene_uri[1]}, 8, "scene_get_state_log", zws_avi_scene_get_state_log_arg_handler,
     zws_avi_scene_get_state_log_resp, ""}};
constexpr zws_avi_message_networks_t k_list[] = {
    {{k_scene_uri[0], k_scene_uri[1]}, 1, "scene_list", nullptr, zws_avi_scene_list_result, ""}};
constexpr zws_avi_message_networks_t k_get_sup[] = {
    {{k_scene_uri[0], k_scene_uri[1]}, 9, "scene_get_sup", nullptr, zws_avi_scene_get_sup_result, ""}};

} // namespace

int zws_avi_scene_save_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_save); }
int zws_avi_scene_get_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_get); }
int zws_avi_scene_del_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_del); }
int zws_avi_scene_exec_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_exec); }
int zws_avi_scene_updt_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_updt); }
int zws_avi_scene_get_state_log_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_state_log_message);
}
int zws_avi_scene_list_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_list); }
int zws_avi_scene_get_sup_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_get_sup); }

// ---- argument handlers ------------------------------------------------------

int zws_avi_scene_generic_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_args_handler<k_scene_id_args>(args, args_count, parameter);
}

int zws_avi_scene_updt_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_args_handler<k_updt_args>(args, args_count, parameter);
}

int zws_avi_scene_get_state_log_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_args_handler<k_state_log_args>(args, args_count, parameter);
}

bool zws_avi_scene_param_key_is_valid(const char *key)
{
    if (!key || !is_name_start(key[0]))
        return false;
    for (const char *c = key + 1; *c; c++) {
        if (!is_name_char(*c))
            return false;
    }
    for (const char *attribute : k_entry_attributes) {
        if (same(key, attribute))
            return false;
    }
    return true;
}

int zws_avi_scene_save_argument_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    if (!parameter || args_count < 0 || (args_count > 0 && !args))
        return 22;
    if (zws_avi_scene_save_values_check(args, args_count, "scene") != 0)
        return 22;
    zws_avi_args_result_t head{};
    if (zws_avi_args_read(k_save_head_args, k_save_head_count, args, args_count, parameter, &head) != 0)
        return 22;

    static constexpr const char *k_list_fields[] = {"scene_action_list", "scene_schedule_list", "scene_event_list"};
    avro_value_t lists[3];
    for (size_t i = 0; i < std::size(k_list_fields); i++) {
        if (avro_value_get_by_name(parameter, k_list_fields[i], &lists[i], nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to get the field '%s': %s", k_list_fields[i], avro_strerror());
            return 22;
        }
    }

    save_state state;
    for (int i = head.consumed; i < args_count; i++) {
        const char *key = args[i].key;
        const char *value = args[i].value;
        bool opened = false;
        if (open_section(&state, lists, key, value, &opened) != 0)
            return 22;
        if (opened)
            continue;
        int status = 22;
        switch (state.kind) {
        case section_kind::none: ZWS_LOG_ERROR("Unexpected field '%s' in scene save POST data", key); break;
        case section_kind::action:
        case section_kind::event: status = zws_avi_scene_save_act_evt(&state, key, value); break;
        case section_kind::schedule: status = zws_avi_scene_save_schedule(&state, key, value); break;
        }
        if (status != 0)
            return 22;
    }
    if (!state.has_action) {
        ZWS_LOG_ERROR("No action in scene save POST data");
        return 22;
    }
    return 0;
}

int zws_avi_scene_save_entry_open(avro_value_t *list, avro_value_t *record, const char *key, const char *value)
{
    if (!list || !record || !key || !value)
        return 22;
    if (avro_value_append(list, record, nullptr) != 0)
        return 22;
    return set_u8(record, key, key, value);
}

int zws_avi_scene_save_values_check(const zws_key_value_t *args, int args_count, const char *what)
{
    for (int i = 0; i < args_count; i++) {
        if (!args[i].key || !args[i].value || args[i].value[0] == '\0') {
            ZWS_LOG_ERROR("Empty value of '%s' in %s save POST data", args[i].key ? args[i].key : "", what);
            return 22;
        }
    }
    return 0;
}

int zws_avi_scene_save_entry_pair(avro_value_t *record, bool *head, const char *key, const char *value)
{
    if (!record || !head || !key || !value)
        return 22;
    save_state state;
    state.kind = section_kind::event;
    state.head = *head;
    state.record = *record;
    const int status = zws_avi_scene_save_act_evt(&state, key, value);
    *head = state.head;
    return status;
}

// ---- result handlers ----------------------------------------------------------

int zws_avi_scene_save_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return zws_avi_render_form(out, web_api_version, k_desc, parameter);
}

int zws_avi_scene_generic_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return zws_avi_render_form(out, web_api_version, k_desc, parameter);
}

int zws_avi_scene_get_sup_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return zws_avi_render_form(out, web_api_version, k_limits, parameter);
}

int zws_avi_scene_list_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    int status = 0;
    if (!zws_avi_scene_writes_now(web_api_version, &status))
        return status;
    avro_value_t list;
    size_t count = 0;
    if (zws_avi_get_array(parameter, "SceneList", "Failed to get the field 'SceneList': %s",
                          "Failed to get scene list size", &list, &count) != 0)
        return 22;
    return render_elements(&list, count, k_list_entry, out);
}

int zws_avi_scene_get_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    int status = 0;
    if (!zws_avi_scene_writes_now(web_api_version, &status))
        return status;
    avro_value_t report;
    if (zws_avi_scene_report_open(parameter, k_scene_open, &report, out) != 0)
        return 22;
    avro_value_t actions, schedules, events;
    size_t action_count = 0, schedule_count = 0, event_count = 0;
    if (zws_avi_get_array(parameter, "scene_action_list", "Failed to get the field 'scene_action_list': %s",
                          "Failed to get action list size", &actions, &action_count) != 0 ||
        zws_avi_scene_get_action_list(&actions, action_count, out) != 0 ||
        zws_avi_get_array(parameter, "scene_schedule_list", "Failed to get the field 'scene_schedule_list': %s",
                          "Failed to get schedule list size", &schedules, &schedule_count) != 0 ||
        zws_avi_scene_get_schedule_list(&schedules, schedule_count, out) != 0 ||
        zws_avi_get_array(parameter, "scene_event_list", "Failed to get the field 'scene_event_list': %s",
                          "Failed to get event list size", &events, &event_count) != 0 ||
        zws_avi_scene_get_event_list(&events, event_count, out) != 0)
        return 22;
    return zwu_string_buffer_append_string(out, "</scene>") == 0 ? 0 : 22;
}

int zws_avi_scene_get_state_log_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    int status = 0;
    if (!zws_avi_scene_writes_now(web_api_version, &status))
        return status;
    avro_value_t scene_logs, security_logs;
    size_t scene_count = 0, security_count = 0;
    if (zws_avi_get_array(parameter, "scene_state_log_list", "Failed to get the field 'scene_state_log_list': %s",
                          "Failed to get state log list size", &scene_logs, &scene_count) != 0 ||
        zws_avi_scene_get_state_log_list(&scene_logs, scene_count, out) != 0 ||
        zws_avi_get_array(parameter, "security_scene_state_log_list",
                          "Failed to get the field 'security_scene_state_log_list': %s",
                          "Failed to get security scene state log list size", &security_logs, &security_count) != 0 ||
        zws_avi_security_scene_get_state_log_list(&security_logs, security_count, out) != 0)
        return 22;
    return 0;
}

// ---- shared writers -------------------------------------------------------------

bool zws_avi_scene_writes_now(int web_api_version, int *status_p)
{
    if (web_api_version == 1)
        return true;
    if (web_api_version == 2) {
        *status_p = 0;
        return false;
    }
    ZWS_LOG_ERROR("Unknown web API version %d", web_api_version);
    *status_p = 22;
    return false;
}

int zws_avi_scene_report_open(avro_value_t *parameter, const char *open_template, avro_value_t *report,
                              zwu_string_buffer_t out)
{
    if (!parameter || avro_value_get_by_name(parameter, "report", report, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'report': %s", avro_strerror());
        return 22;
    }
    return zws_avi_render(out, open_template, report) == 0 ? 0 : 22;
}

int zws_avi_scene_entry_to_xml(avro_value_t *element, const char *head, zwu_string_buffer_t out)
{
    avro_value_t params;
    size_t count = 0;
    if (zws_avi_render(out, head, element) != 0 ||
        zws_avi_get_array(element, "param_list", "Failed to get the field 'param_list': %s",
                          "Failed to get param list size", &params, &count) != 0)
        return 22;
    return zws_avi_param_list_to_xml(&params, count, out);
}

int zws_avi_param_list_to_xml(avro_value_t *param_list, size_t count, zwu_string_buffer_t out)
{
    if (!param_list || !out)
        return 22;
    std::vector<std::string_view> written;
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        const char *key = nullptr;
        const char *value = nullptr;
        if (avro_value_get_by_index(param_list, i, &element, nullptr) != 0 || !borrow_text(&element, "key", &key) ||
            !borrow_text(&element, "value", &value))
            return 22;
        bool repeated = false;
        for (std::string_view earlier : written)
            repeated = repeated || earlier == key;
        if (!zws_avi_scene_param_key_is_valid(key) || repeated) {
            // Saved by another client or before keys were checked: the
            // rest of the scene is still worth showing.
            ZWS_LOG_ERROR("Skipped the parameter '%s': not a distinct attribute name", key);
            continue;
        }
        written.emplace_back(key);
        if (zwu_string_buffer_append_string(out, " ") != 0 || zwu_string_buffer_append_string(out, key) != 0 ||
            zwu_string_buffer_append_string(out, "=\"") != 0 || zws_xml_append_text(out, value) != 0 ||
            zwu_string_buffer_append_string(out, "\"") != 0)
            return 22;
    }
    return zwu_string_buffer_append_string(out, " />") == 0 ? 0 : 22;
}

int zws_avi_scene_get_action_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_entries(list, count, k_action_head, out);
}

int zws_avi_scene_get_event_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_entries(list, count, k_event_head, out);
}

int zws_avi_scene_get_schedule_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_schedule, out);
}

int zws_avi_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_state_log, out);
}

int zws_avi_security_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_security_state_log, out);
}
