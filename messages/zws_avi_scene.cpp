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

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_scene_id_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"}};
// `all` 1 refreshes every scene and the id is not read.
constexpr zws_avi_arg_spec_t k_updt_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"},
                                              {"all", ZWS_AVI_ARG_FLAG, ZWS_AVI_ARG_REQUIRED, "all"}};
// `type` is required and stored as an int in the `type` field.
constexpr zws_avi_arg_spec_t k_state_log_args[] = {{"type", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "type"}};
// The library keeps `active` in a byte. The name is stored as the web
// interface sent it, and cut here where the record would cut it, so that
// no cut falls inside one of its escapes.
constexpr zws_avi_arg_spec_t k_save_head_args[] = {{"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"},
                                                   {"name", ZWS_AVI_ARG_KEPT, ZWS_AVI_ARG_REQUIRED, "name",
                                                    ZWS_AVI_SCENE_NAME_MAX},
                                                   {"active", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_REQUIRED, "active"}};
// The number of head pairs; the save reads them first, and the pairs after them make the sections.
constexpr int k_save_head_count = static_cast<int>(std::size(k_save_head_args));

// The attributes an action or event element writes itself: a parameter of
// the same name would write the attribute twice.
constexpr const char *k_entry_attributes[] = {"uri",    "cmd",    "ifd",      "actype",  "evtype",
                                              "status", "sutime", "lkstatus", "lksutime"};

// Names start with a letter or underscore and go on with letters, digits, `-`, `_` or `.`:
// "dim-level.2" passes, "2x" and "a b" do not.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A decimal that fits the byte the library keeps it in.
int parse_u8(const char *key, const char *text, int32_t *value_p)
{
    // Any decimal from 0 to 255 passes: "7" stores 7, while "256" and "-1" fail with the key in
    // the log.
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
    // Accepts 0 to 0xFFFFFFFF: class 0x25, endpoint 2, node 5 gives 0x250305; a value above
    // 0x7FFFFFFF keeps its bits and reads negative, so 0x80000001 is stored as -2147483647.
    if (zwu_parse_int64_non_negative(text, &combined) != 0 || combined > INT64_C(0xFFFFFFFF)) {
        ZWS_LOG_ERROR("Failed to parse the value of '%s'", "ifd");
        return 22;
    }
    *value_p = static_cast<int32_t>(static_cast<uint32_t>(combined));
    return 0;
}

// Parses `text` as a byte, logging under `key`, and stores it in `field`.
int set_u8(avro_value_t *record, const char *field, const char *key, const char *text)
{
    int32_t value = 0;
    if (parse_u8(key, text, &value) != 0)
        return 22;
    return zw_avro_field_set_int(record, field, value) == 0 ? 0 : 22;
}

bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// One pair of a schedule section: its three fields, nothing else.
int zws_avi_scene_save_schedule(avro_value_t *record, bool *, const char *key, const char *value)
{
    // The key doubles as the field name; any other key inside a schedule section fails the save.
    if (same(key, "day") || same(key, "hour") || same(key, "minute"))
        return set_u8(record, key, key, value);
    return 22;
}

// Refuses a save whose pairs hold an empty value.
int values_check(const zws_key_value_t *args, int args_count, const char *what)
{
    for (int i = 0; i < args_count; i++) {
        // A null key or value counts as empty too; the log names the key when there is one.
        if (!args[i].key || !args[i].value || args[i].value[0] == '\0') {
            ZWS_LOG_ERROR("Empty value of '%s' in %s save POST data", args[i].key ? args[i].key : "", what);
            return 22;
        }
    }
    return 0;
}

// The section that `key` opens, if it names one of the kind's; null if not.
const zws_avi_scene_section_t *section_of(const zws_avi_scene_kind_t &kind, const char *key, int *index_p)
{
    // `*index_p` is written only on a match, as the index of the section's array in the save's
    // `lists`.
    for (int i = 0; i < kind.section_count; i++) {
        if (same(key, kind.sections[i].key)) {
            *index_p = i;
            return &kind.sections[i];
        }
    }
    return nullptr;
}

// A new record of a section in its array, its type field set from the pair
// that opened it.
int entry_open(avro_value_t *list, avro_value_t *record, const char *key, const char *value)
{
    // The type is stored in the field named by the opening key itself: the pair `action=3` sets
    // the new record's `action` to 3, and `record` then stays the target of the pairs that follow.
    if (avro_value_append(list, record, nullptr) != 0)
        return 22;
    return set_u8(record, key, key, value);
}

// The answer of `write` on the older form's call only: the current form's
// call writes nothing; any other version fails.
template <typename Write> int on_older_form(int web_api_version, Write write)
{
    // Version 1 writes the answer; version 2 succeeds with an empty body.
    if (web_api_version == 1)
        return write();
    if (web_api_version == 2)
        return 0;
    ZWS_LOG_ERROR("Unknown web API version %d", web_api_version);
    return 22;
}

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

constexpr zws_avi_form_t k_desc = {"<scene desc=\"{desc:u32}\" />", nullptr};
// The scene limits and the timezone text, for the get_sup answer.
constexpr zws_avi_form_t k_limits = {
    "<scene max_scenes=\"{max_scenes:u32}\" max_actions=\"{max_actions:u32}\""
    " max_schedules=\"{max_schedules:u32}\" max_events=\"{max_events:u32}\" timezone=\"{timezone:text}\" />",
    nullptr};
// One self-closed element per scene of the list, with the same attributes as the get's opening
// element in a different order.
constexpr char k_list_entry[] =
    "<scene desc=\"{scened:u32}\" name=\"{name:text}\" active=\"{active:u32}\" status=\"{status:u32}\""
    " sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\" lksutime=\"{lksutime:u64}\""
    " letrigger=\"{letrigger:u32}\" letime=\"{letime:u64}\" triggers=\"{triggers:u32}\" />";
// Left open with ` >`: the actions, schedules and events go inside, before `</scene>`.
constexpr char k_scene_open[] =
    "<scene desc=\"{scened:u32}\" name=\"{name:text}\" active=\"{active:u32}\" status=\"{status:u32}\""
    " sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\" lksutime=\"{lksutime:u64}\""
    " triggers=\"{triggers:u32}\" letrigger=\"{letrigger:u32}\" letime=\"{letime:u64}\" >";
// Entry heads end without a blank: the parameters bring their own.
constexpr char k_action_head[] =
    "<action actype=\"{actype:u32}\" status=\"{status:u32}\" sutime=\"{sutime:u64}\" lkstatus=\"{lkstatus:u32}\""
    " lksutime=\"{lksutime:u64}\" uri=\"{uri:text}\" cmd=\"{cmd:u32}\" ifd=\"{ifd:u32}\"";
// Like the action head, left open for the parameters and the ` />` that
// `zws_avi_param_list_to_xml` writes.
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
    // Stops at the first element that cannot be fetched or written; the ones before it are already
    // in `out`.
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
    // Each element goes through `zws_avi_scene_entry_to_xml`: head first, then its parameters.
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
            zws_avi_scene_entry_to_xml(&element, head, out) != 0)
            return 22;
    }
    return 0;
}

// An array of the reply and its writer; the array is looked up and sized
// before anything of it is written.
struct reply_array {
    const char *field;
    const char *missing_text;
    const char *size_text;
    // Writes `count` elements of the array fetched for it.
    int (*write)(avro_value_t *list, size_t count, zwu_string_buffer_t out);
};

// Arrays go in table order: each is fetched, sized and written in full before the next is looked
// up.
template <size_t N> int write_arrays(avro_value_t *parameter, const reply_array (&arrays)[N], zwu_string_buffer_t out)
{
    for (const reply_array &array : arrays) {
        avro_value_t list;
        size_t count = 0;
        if (zws_avi_get_array(parameter, array.field, array.missing_text, array.size_text, &list, &count) != 0 ||
            array.write(&list, count, out) != 0)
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
    // The text points into the Avro value and lives only as long as it; a null pointer counts as a
    // failure.
    if (avro_value_get_by_name(record, field, &value, nullptr) != 0 ||
        avro_value_get_string(&value, text_p, &size) != 0 || !*text_p) {
        ZWS_LOG_ERROR("Failed to get the field '%s': %s", field, avro_strerror());
        return false;
    }
    return true;
}

// A list answer: each entry of the reply's array as the kind writes it.
int list_write(const zws_avi_scene_kind_t &kind, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t list;
    size_t count = 0;
    // Fetches and sizes the kind's list array, logging with the kind's own texts.
    if (zws_avi_get_array(parameter, kind.list_field, kind.list_missing_text, kind.list_size_text, &list, &count) !=
        0)
        return 22;
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        // Each element goes to the kind's `list_entry`; for scenes that is one self-closed
        // `<scene`.
        if (avro_value_get_by_index(&list, i, &element, nullptr) != 0 || kind.list_entry(&element, out) != 0)
            return 22;
    }
    return 0;
}

// A get answer: the scene's opening element from its `report`, what the kind
// writes inside, the closing tag.
int get_write(const zws_avi_scene_kind_t &kind, avro_value_t *parameter, zwu_string_buffer_t out)
{
    avro_value_t report;
    // A null parameter is refused here with the same log line as a missing `report`.
    if (!parameter || avro_value_get_by_name(parameter, "report", &report, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'report': %s", avro_strerror());
        return 22;
    }
    // The opening element is filled from `report`, but the body gets the whole parameter, which
    // holds the scene's arrays.
    if (zws_avi_render(out, kind.open_template, &report) != 0 || kind.get_body(parameter, &report, out) != 0)
        return 22;
    return zwu_string_buffer_append_string(out, kind.close_tag) == 0 ? 0 : 22;
}

// ---------------------------------------------------------------------------
// The scene kind and its descriptors
// ---------------------------------------------------------------------------

// The entries of a scene, after its opening element: actions, schedules and
// events, each array looked up and sized first.
int scene_entries(avro_value_t *parameter, avro_value_t *, zwu_string_buffer_t out)
{
    // Fixed order: actions, schedules, then events, each written in full before the next array is
    // fetched.
    static constexpr reply_array k_entries[] = {
        {"scene_action_list", "Failed to get the field 'scene_action_list': %s", "Failed to get action list size",
         zws_avi_scene_get_action_list},
        {"scene_schedule_list", "Failed to get the field 'scene_schedule_list': %s",
         "Failed to get schedule list size", zws_avi_scene_get_schedule_list},
        {"scene_event_list", "Failed to get the field 'scene_event_list': %s", "Failed to get event list size",
         zws_avi_scene_get_event_list},
    };
    return write_arrays(parameter, k_entries, out);
}

int scene_list_entry(avro_value_t *entry, zwu_string_buffer_t out) { return zws_avi_render(out, k_list_entry, entry); }

// The three keys that open a section, each with the array it fills and the handler of the pairs
// after it; actions and events share a handler.
constexpr zws_avi_scene_section_t k_sections[] = {
    {"action", "scene_action_list", zws_avi_scene_save_entry_pair},
    {"schedule", "scene_schedule_list", zws_avi_scene_save_schedule},
    {"event", "scene_event_list", zws_avi_scene_save_entry_pair},
};

// The scene kind: the save head above, these sections, at least one `action` required, the pair
// count not logged, then the get and list templates and texts.
constexpr zws_avi_scene_kind_t k_scene = {
    "scene",
    k_save_head_args,
    k_save_head_count,
    k_sections,
    static_cast<int>(std::size(k_sections)),
    "action",
    false,
    k_scene_open,
    scene_entries,
    "</scene>",
    "SceneList",
    "Failed to get the field 'SceneList': %s",
    "Failed to get scene list size",
    scene_list_entry,
};

// Each row takes its number, its name, its argument handler and its result handler; the save reads
// pairs and answers with the scene's `desc`.
constexpr zws_avi_message_networks_t k_save[] = {
    zws_avi_scene_message(3, "scene_save", zws_avi_scene_save_argument_handler, zws_avi_scene_save_result)};
constexpr zws_avi_message_networks_t k_get[] = {
    zws_avi_scene_message(2, "scene_get", zws_avi_scene_generic_arg_handler, zws_avi_scene_get_resp)};
constexpr zws_avi_message_networks_t k_del[] = {
    zws_avi_scene_message(4, "scene_del", zws_avi_scene_generic_arg_handler, zws_avi_scene_generic_resp)};
constexpr zws_avi_message_networks_t k_exec[] = {
    zws_avi_scene_message(6, "scene_exec", zws_avi_scene_generic_arg_handler, zws_avi_scene_generic_resp)};
constexpr zws_avi_message_networks_t k_updt[] = {
    zws_avi_scene_message(7, "scene_updt", zws_avi_scene_updt_arg_handler, zws_avi_scene_generic_resp)};
constexpr zws_avi_message_networks_t k_state_log_message[] = {zws_avi_scene_message(
    8, "scene_get_state_log", zws_avi_scene_get_state_log_arg_handler, zws_avi_scene_get_state_log_resp)};
// The list and get_sup rows read no arguments.
constexpr zws_avi_message_networks_t k_list[] = {
    zws_avi_scene_message(1, "scene_list", nullptr, zws_avi_scene_list_result)};
constexpr zws_avi_message_networks_t k_get_sup[] = {
    zws_avi_scene_message(9, "scene_get_sup", nullptr, zws_avi_scene_get_sup_result)};

} // namespace

// Each init adds its single row; 22 if the list refuses it.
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
    // Both `scened` and `all` are required, even when `all` leaves the id unread.
    return zws_avi_args_handler<k_updt_args>(args, args_count, parameter);
}

int zws_avi_scene_get_state_log_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_args_handler<k_state_log_args>(args, args_count, parameter);
}

bool zws_avi_scene_param_key_is_valid(const char *key)
{
    // A null key fails, and so does an empty one, its first character being the terminator, not a
    // name start.
    if (!key || !is_name_start(key[0]))
        return false;
    for (const char *c = key + 1; *c; c++) {
        if (!is_name_char(*c))
            return false;
    }
    // A key equal to an attribute the head writes is refused, so no element gets one attribute
    // twice.
    for (const char *attribute : k_entry_attributes) {
        if (same(key, attribute))
            return false;
    }
    return true;
}

int zws_avi_scene_save_argument_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    return zws_avi_scene_save(k_scene, args, args_count, parameter);
}

int zws_avi_scene_save(const zws_avi_scene_kind_t &kind, zws_key_value_t *args, int args_count,
                       avro_value_t *parameter)
{
    // Args may be null only with a count of 0, and the kind's sections must fit the `lists` array
    // below.
    if (!parameter || args_count < 0 || (args_count > 0 && !args) || kind.section_count > ZWS_AVI_SCENE_SECTIONS_MAX)
        return 22;
    if (kind.logs_pair_count)
        ZWS_LOG_ERROR("args_count: %d", args_count);
    // One empty value refuses the whole save before the record is touched.
    if (values_check(args, args_count, kind.what) != 0)
        return 22;
    zws_avi_args_result_t head{};
    // The head pairs are read first; `head.consumed` says how many, and the sections start after
    // them.
    if (zws_avi_args_read(kind.save_head, kind.save_head_count, args, args_count, parameter, &head) != 0)
        return 22;
    // Each section's array is fetched once up front; a missing one fails before any entry is
    // added.
    avro_value_t lists[ZWS_AVI_SCENE_SECTIONS_MAX];
    for (int i = 0; i < kind.section_count; i++) {
        if (avro_value_get_by_name(parameter, kind.sections[i].list, &lists[i], nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to get the field '%s': %s", kind.sections[i].list, avro_strerror());
            return 22;
        }
    }

    // A pair that names a section always opens a new record of it, whatever
    // section is open; any other pair belongs to the open section.
    const zws_avi_scene_section_t *open = nullptr;
    // True until the open entry's first parameter: each new entry starts in its head.
    bool entry_head = true;
    // A kind without a required section counts as satisfied from the start.
    bool required_seen = !kind.required;
    avro_value_t record{};
    for (int i = head.consumed; i < args_count; i++) {
        const char *key = args[i].key;
        const char *value = args[i].value;
        int index = 0;
        // Trace after the head: "action=1 uri=/a cmd=3 level=5 event=2 uri=/b" opens an action,
        // sets its uri and cmd, stores level as a parameter, then opens an event whose uri goes to
        // the event's head.
        if (const zws_avi_scene_section_t *section = section_of(kind, key, &index)) {
            if (entry_open(&lists[index], &record, key, value) != 0)
                return 22;
            open = section;
            entry_head = true;
            // Only a section opened by the required key satisfies it; schedules and events alone
            // leave it unseen.
            required_seen = required_seen || same(key, kind.required);
            continue;
        }
        // A pair that names no section, before any section is open, has nowhere to go.
        if (!open) {
            ZWS_LOG_ERROR("Unexpected field '%s' in %s save POST data", key, kind.what);
            return 22;
        }
        if (open->pair(&record, &entry_head, key, value) != 0)
            return 22;
    }
    // A save without an action fails even after all its pairs were stored.
    if (!required_seen) {
        ZWS_LOG_ERROR("No %s in %s save POST data", kind.required, kind.what);
        return 22;
    }
    return 0;
}

// Parameters are stored as they came, repeated or not: the daemon reads
// the keys its class knows (a repeated one keeps its last value), and the
// answers write back only keys that make distinct attributes.
int zws_avi_scene_save_entry_pair(avro_value_t *record, bool *head, const char *key, const char *value)
{
    if (!record || !head || !key || !value)
        return 22;
    // Head keys are taken only until the first other key; after that a later `uri`, `cmd` or `ifd`
    // is stored as a parameter, which the answers' key check then leaves out.
    if (*head) {
        if (same(key, "uri"))
            return zw_avro_field_set_string(record, "uri", value) == 0 ? 0 : 22;
        if (same(key, "cmd"))
            return set_u8(record, "cmd", key, value);
        if (same(key, "ifd")) {
            int32_t ifd = 0;
            if (parse_ifd(value, &ifd) != 0)
                return 22;
            return zw_avro_field_set_int(record, "ifd", ifd) == 0 ? 0 : 22;
        }
        *head = false;
    }
    // Each parameter is appended to the record's `param_list` as one key and value element.
    avro_value_t param_list;
    if (avro_value_get_by_name(record, "param_list", &param_list, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field 'param_list': %s", avro_strerror());
        return 22;
    }
    avro_value_t element;
    if (avro_value_append(&param_list, &element, nullptr) != 0 ||
        zw_avro_field_set_string(&element, "key", key) != 0 || zw_avro_field_set_string(&element, "value", value) != 0)
        return 22;
    return 0;
}

// ---- result handlers ----------------------------------------------------------

int zws_avi_scene_save_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // Answers with the scene id from the reply's `desc`.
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
    return zws_avi_scene_list(k_scene, web_api_version, parameter, out);
}

int zws_avi_scene_get_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    return zws_avi_scene_get(k_scene, web_api_version, parameter, out);
}

int zws_avi_scene_get_state_log_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The state logs first, then the security state logs.
    static constexpr reply_array k_logs[] = {
        {"scene_state_log_list", "Failed to get the field 'scene_state_log_list': %s",
         "Failed to get state log list size", zws_avi_scene_get_state_log_list},
        {"security_scene_state_log_list", "Failed to get the field 'security_scene_state_log_list': %s",
         "Failed to get security scene state log list size", zws_avi_security_scene_get_state_log_list},
    };
    // Only the older form writes the two arrays.
    return on_older_form(web_api_version, [&] { return write_arrays(parameter, k_logs, out); });
}

// ---- the paths of every scene kind ---------------------------------------------

int zws_avi_scene_list(const zws_avi_scene_kind_t &kind, int web_api_version, avro_value_t *parameter,
                       zwu_string_buffer_t out)
{
    return on_older_form(web_api_version, [&] { return list_write(kind, parameter, out); });
}

int zws_avi_scene_get(const zws_avi_scene_kind_t &kind, int web_api_version, avro_value_t *parameter,
                      zwu_string_buffer_t out)
{
    // Under the current form the get writes nothing.
    return on_older_form(web_api_version, [&] { return get_write(kind, parameter, out); });
}

// ---- shared writers -------------------------------------------------------------

int zws_avi_scene_entry_to_xml(avro_value_t *element, const char *head, zwu_string_buffer_t out)
{
    avro_value_t params;
    size_t count = 0;
    // The head is written first, then the param list is fetched from the same element.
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
    // Keys already written, borrowed from the Avro values, which outlive this loop.
    std::vector<std::string_view> written;
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        const char *key = nullptr;
        const char *value = nullptr;
        if (avro_value_get_by_index(param_list, i, &element, nullptr) != 0 || !borrow_text(&element, "key", &key) ||
            !borrow_text(&element, "value", &value))
            return 22;
        bool repeated = false;
        // A linear scan of earlier keys: level, level, mode writes level and mode and skips the
        // second level.
        for (std::string_view earlier : written)
            repeated = repeated || earlier == key;
        if (!zws_avi_scene_param_key_is_valid(key) || repeated) {
            // Saved by another client or before keys were checked: the
            // rest of the scene is still worth showing.
            ZWS_LOG_ERROR("Skipped the parameter '%s': not a distinct attribute name", key);
            continue;
        }
        written.emplace_back(key);
        // The key is appended as it is, having passed the name check; the value goes through
        // `zws_xml_append_text`.
        if (zwu_string_buffer_append_string(out, " ") != 0 || zwu_string_buffer_append_string(out, key) != 0 ||
            zwu_string_buffer_append_string(out, "=\"") != 0 || zws_xml_append_text(out, value) != 0 ||
            zwu_string_buffer_append_string(out, "\"") != 0)
            return 22;
    }
    // Closes the head element even with no parameters, so an action without any still ends as
    // `<action ... />`.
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

// Schedules have no parameters, so each is one self-closed template.
int zws_avi_scene_get_schedule_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_schedule, out);
}

// One template per state log entry; the security entries use their own template below.
int zws_avi_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_state_log, out);
}

int zws_avi_security_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out)
{
    return render_elements(list, count, k_security_state_log, out);
}
