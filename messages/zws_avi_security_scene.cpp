// Security-scene messages: the plain requests and the answers are rows and
// templates; written by hand are the state request (which of arm and alarm
// it carries), the save grammar (a flat list of pairs cut into the arm,
// disarm and alarm event sections) and the get, whose events and last
// triggers nest.
#include "messages/zws_avi_security_scene.h"

#include "avi/zw_avro.h"
#include "messages/zws_avi_args.h"
#include "messages/zws_avi_format.h"
#include "messages/zws_avi_list.h"
#include "messages/zws_avi_scene.h"
#include "util/zws_log.h"
#include "util/zwu_number.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Argument keys of the state request; "arm" and "alarm" are also the names of the two fields the
// request writes into `parameter`.
constexpr char security_scene_arg_scened[] = "scened";
constexpr char security_scene_arg_arm[] = "arm";
constexpr char security_scene_arg_alarm[] = "alarm";
constexpr char security_scene_tag_close[] = "</security_scene>";
// Used as both the reply field and the element name of the last alarm trigger that a list entry
// writes.
constexpr char security_scene_tag_lt_alarm_on[] = "lt_alarm_on";

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

constexpr zws_avi_arg_spec_t k_id_args[] = {
    {security_scene_arg_scened, ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"}};

// The head and the optional fields of a save, in their fixed order. The
// library keeps the flags and `active` in bytes and the scene ids in 32
// bits; an absent int travels as -1, an absent text as none. Texts are
// kept as the web interface sent them, cut where the record would cut them.
constexpr zws_avi_arg_spec_t k_save_args[] = {
    {"scened", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_REQUIRED, "scened"},
    {"name", ZWS_AVI_ARG_KEPT, ZWS_AVI_ARG_REQUIRED, "name", ZWS_AVI_SCENE_NAME_MAX},
    {"active", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_REQUIRED, "active"},
    {"is_armed", ZWS_AVI_ARG_FLAG, ZWS_AVI_ARG_DEFAULT, "is_armed", -1},
    {"scene_id_at_arm", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "scene_id_at_arm", -1},
    {"scene_id_at_disarm", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "scene_id_at_disarm", -1},
    {"scene_id_at_alarm", ZWS_AVI_ARG_INT, ZWS_AVI_ARG_DEFAULT, "scene_id_at_alarm", -1},
    {"is_notification_on", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_DEFAULT, "is_notification_on", -1},
    {"is_notification_by_sms_on", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_DEFAULT, "is_notification_by_sms_on", -1},
    {"is_notification_by_email_on", ZWS_AVI_ARG_U8, ZWS_AVI_ARG_DEFAULT, "is_notification_by_email_on", -1},
    {"notification_sms_number", ZWS_AVI_ARG_KEPT, ZWS_AVI_ARG_OPTIONAL, "notification_sms_number",
     ZWS_AVI_SCENE_SMS_MAX},
    {"notification_email", ZWS_AVI_ARG_KEPT, ZWS_AVI_ARG_OPTIONAL, "notification_email", ZWS_AVI_SCENE_EMAIL_MAX},
};

// The event sections of a save: the pair that opens one (also the type
// field of its records), its array.
constexpr zws_avi_scene_section_t k_sections[3] = {
    {"event_arm", "security_scene_event_list_arm", zws_avi_scene_save_entry_pair},
    {"event_disarm", "security_scene_event_list_disarm", zws_avi_scene_save_entry_pair},
    {"event_alarm", "security_scene_event_list_alarm", zws_avi_scene_save_entry_pair},
};

// Plain text equality; both pointers must be non-null, which the state request checks for every
// key before it calls this.
bool same(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

constexpr zws_avi_form_t k_desc = {"<security_scene desc=\"{desc:u32}\" />", nullptr};
// The web attributes drop the "security_" of the reply's field names, e.g. max_arm_events is
// rendered from max_security_arm_events.
constexpr zws_avi_form_t k_limits = {
    "<security_scene max_security_scenes=\"{max_security_scenes:u32}\""
    " max_arm_events=\"{max_security_arm_events:u32}\" max_disarm_events=\"{max_security_disarm_events:u32}\""
    " max_alarm_events=\"{max_security_alarm_events:u32}\" timezone=\"{timezone:text}\" />",
    nullptr};
// Texts from users are written as they were stored (the web interface
// sent them percent-encoded), escaped.
constexpr char k_scene_open[] =
    "<security_scene desc=\"{scened:u32}\" name=\"{name:text}\" active=\"{active:u32}\" armed=\"{is_armed:u32}\""
    " alarmed=\"{is_alarmed:u32}\" utime=\"{utime:u64}\" >";
// Rendered from the report after the three parts; the SMS number and the e-mail address are the
// kept texts of the save.
constexpr char k_notification[] =
    "<notification on=\"{is_notification_on:u32}\" ><sms on=\"{is_notification_by_sms_on:u32}\""
    " number=\"{notification_sms_number:text}\" /><email on=\"{is_notification_by_email_on:u32}\""
    " address=\"{notification_email:text}\" /></notification>";

// Any failure of the buffer append becomes 22, the one error every writer here returns.
int append(zwu_string_buffer_t out, const std::string &text)
{
    return zwu_string_buffer_append_string(out, text.c_str()) == 0 ? 0 : 22;
}

// One arm, disarm or alarm part of the get: its scene, its events, its
// last triggers.
struct part_spec {
    // Name of the part's element, used for both its opening and its closing tag.
    const char *element;
    // Report field rendered as the part's exec_scened attribute.
    const char *scene_id;
    // Points into k_sections: its `list` names the event array in `parameter`, and its `key` names
    // the field each event's evtype is read from.
    const zws_avi_scene_section_t *section;
    // Log texts handed to zws_avi_get_array for a missing array and for a size that cannot be
    // read.
    const char *missing_text;
    const char *size_text;
    // Up to two last-trigger fields of the report, each with the element it is written as; a row
    // with a null field is skipped.
    struct {
        const char *field;
        const char *element;
    } triggers[2];
};
// Row order is the order in which the get writes the parts; each row's section pointer must match
// the k_sections row of the same kind, and only alarm has two triggers (on and off).
constexpr part_spec k_parts[3] = {
    {"arm", "scene_id_at_arm", &k_sections[0], "Failed to get the field 'security_scene_event_list_arm': %s",
     "Failed to get arm event list size", {{"lt_arm", "lt"}, {}}},
    {"disarm", "scene_id_at_disarm", &k_sections[1], "Failed to get the field 'security_scene_event_list_disarm': %s",
     "Failed to get disarm event list size", {{"lt_disarm", "lt"}, {}}},
    {"alarm", "scene_id_at_alarm", &k_sections[2], "Failed to get the field 'security_scene_event_list_alarm': %s",
     "Failed to get alarm event list size", {{"lt_alarm_on", "lt_on"}, {"lt_alarm_off", "lt_off"}}},
};

// Writes the part's opening element, the events of its array, its last triggers and its closing
// tag, stopping with 22 at the first failure.
int part_write(const part_spec &part, avro_value_t *parameter, avro_value_t *report, zwu_string_buffer_t out)
{
    avro_value_t events;
    size_t count = 0;
    // The events come from the reply's `parameter`, while the scene id and the triggers come from
    // `report`.
    if (zws_avi_get_array(parameter, part.section->list, part.missing_text, part.size_text, &events,
                          &count) != 0)
        return 22;
    // Built at run time, e.g. for arm: <arm exec_scened="{scene_id_at_arm:u32}" >.
    const std::string open =
        std::string("<") + part.element + " exec_scened=\"{" + part.scene_id + ":u32}\" >";
    // The section key, e.g. "event_arm", is passed on as the field that holds each event's type.
    if (zws_avi_render(out, open.c_str(), report) != 0 ||
        zws_avi_security_scene_get_event_list(&events, count, out, part.section->key) != 0)
        return 22;
    // The empty second row of arm and disarm has a null field and writes nothing.
    for (const auto &trigger : part.triggers) {
        if (trigger.field &&
            zws_avi_security_scene_get_last_trigger(report, trigger.field, trigger.element, out) != 0)
            return 22;
    }
    // e.g. "</arm>" for the arm part.
    return append(out, std::string("</") + part.element + ">");
}

// After the opening element of a security scene: its arm, disarm and alarm
// parts, then its notification setting.
int security_scene_parts(avro_value_t *parameter, avro_value_t *report, zwu_string_buffer_t out)
{
    // Parts are written in k_parts order: arm, disarm, alarm.
    for (const part_spec &part : k_parts) {
        if (part_write(part, parameter, report, out) != 0)
            return 22;
    }
    return zws_avi_render(out, k_notification, report) == 0 ? 0 : 22;
}

// A list entry holds its last alarm trigger only.
int security_scene_list_entry(avro_value_t *entry, zwu_string_buffer_t out)
{
    // Unlike the get, the opening element and the trigger are both rendered from the entry itself,
    // and the trigger element takes the field's own name, lt_alarm_on.
    if (zws_avi_render(out, k_scene_open, entry) != 0 ||
        zws_avi_security_scene_get_last_trigger(entry, security_scene_tag_lt_alarm_on, security_scene_tag_lt_alarm_on,
                                                out) != 0)
        return 22;
    // Each list entry is a complete, closed security_scene element.
    return append(out, security_scene_tag_close);
}

// ---------------------------------------------------------------------------
// The security-scene kind and its descriptors
// ---------------------------------------------------------------------------

constexpr zws_avi_scene_kind_t k_security_scene = {
    "security scene",
    k_save_args,
    static_cast<int>(std::size(k_save_args)),
    k_sections,
    static_cast<int>(std::size(k_sections)),
    nullptr,
    true,
    k_scene_open,
    security_scene_parts,
    security_scene_tag_close,
    "SecuritySceneList",
    "Failed to get the field 'SecuritySceneList': %s",
    "Failed to get security scene list size",
    security_scene_list_entry,
};

// Each table holds one message; list and get_sup take no arguments, so their argument handler is
// null.
constexpr zws_avi_message_networks_t k_list[] = {
    zws_avi_scene_message(101, "security_scene_list", nullptr, zws_avi_security_scene_list_result)};
constexpr zws_avi_message_networks_t k_get[] = {zws_avi_scene_message(
    102, "security_scene_get", zws_avi_security_scene_generic_arg_handler, zws_avi_security_scene_get_result)};
// Save and delete both answer with the desc form.
constexpr zws_avi_message_networks_t k_save[] = {zws_avi_scene_message(
    103, "security_scene_save", zws_avi_security_scene_save_argument_handler, zws_avi_security_scene_generic_resp)};
constexpr zws_avi_message_networks_t k_del[] = {zws_avi_scene_message(
    104, "security_scene_del", zws_avi_security_scene_generic_arg_handler, zws_avi_security_scene_generic_resp)};
// The state request has its own argument handler but shares the desc answer.
constexpr zws_avi_message_networks_t k_set_state[] = {
    zws_avi_scene_message(106, "security_scene_set_state", zws_avi_security_scene_set_state_arg_handler,
                          zws_avi_security_scene_generic_resp)};
constexpr zws_avi_message_networks_t k_get_sup[] = {
    zws_avi_scene_message(109, "security_scene_get_sup", nullptr, zws_avi_security_scene_get_sup_result)};

} // namespace

// Each init adds its one-row table to the registry and returns what the add returns.
int zws_avi_security_scene_list_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_list); }
int zws_avi_security_scene_save_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_save); }
int zws_avi_security_scene_get_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_get); }
int zws_avi_security_scene_del_init(zwu_array_list_t list) { return zws_avi_message_list_add_table(list, k_del); }
int zws_avi_security_scene_set_state_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_set_state);
}
int zws_avi_security_scene_get_sup_init(zwu_array_list_t list)
{
    return zws_avi_message_list_add_table(list, k_get_sup);
}

// ---- argument handlers ------------------------------------------------------

int zws_avi_security_scene_generic_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // Reads only "scened", a required int.
    return zws_avi_args_handler<k_id_args>(args, args_count, parameter);
}

// Expects "scened" first, then an optional "arm", then an optional "alarm", in that order; keys in
// another order are not read. For example, "scened=4&alarm=0" sends arm -1 and alarm 0.
int zws_avi_security_scene_set_state_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // A null parameter or an empty request is refused.
    if (!parameter || args_count <= 0 || !args)
        return 22;
    // Every pair is checked, even ones read later or not at all, so a single empty value refuses
    // the whole request.
    for (int i = 0; i < args_count; i++) {
        if (!args[i].key || !args[i].value || args[i].value[0] == '\0') {
            ZWS_LOG_ERROR("Empty value in security scene state request");
            return 22;
        }
    }
    // Only the first pair is given to the id handler, so it must be "scened".
    if (zws_avi_args_handler<k_id_args>(args, 1, parameter) != 0)
        return 22;
    // Index of the next pair to read; the state keys are looked for only at positions 1 and 2.
    int at = 1;
    bool state_given = false;
    // Stays -1 when arm is absent, and travels to the daemon that way.
    int32_t arm = -1;
    if (at < args_count && same(args[at].key, security_scene_arg_arm)) {
        // Only these two are states; anything else would reach the daemon
        // as a request that changes nothing.
        if (zwu_parse_int32(args[at].value, &arm) != 0 || (arm != 0 && arm != 1)) {
            ZWS_LOG_ERROR("Wrong value arm=%s. Only arm=0 or arm=1 value is allowed", args[at].value);
            return 22;
        }
        state_given = true;
        at++;
    }
    int32_t alarm = -1;
    // Read right after arm, or at position 1 when no arm was given.
    if (at < args_count && same(args[at].key, security_scene_arg_alarm)) {
        if (zwu_parse_int32(args[at].value, &alarm) != 0) {
            ZWS_LOG_ERROR("Failed to parse the value of '%s'", security_scene_arg_alarm);
            return 22;
        }
        // Only clearing the alarm (0) is accepted; a parsed 1 is refused here.
        if (alarm != 0) {
            ZWS_LOG_ERROR("Wrong value alarm=%d. Only alarm=0 value is allowed", alarm);
            return 22;
        }
        state_given = true;
    }
    // Reached, for example, by "scened=4&foo=1": the extra key is neither arm nor alarm.
    if (!state_given) {
        ZWS_LOG_ERROR("No state value (arm or alarm) specified");
        return 22;
    }
    // Both fields are always written, an absent one as -1.
    return zw_avro_field_set_int(parameter, security_scene_arg_arm, arm) == 0 &&
                   zw_avro_field_set_int(parameter, security_scene_arg_alarm, alarm) == 0
               ? 0
               : 22;
}

int zws_avi_security_scene_save_argument_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter)
{
    // Takes the shared save path with the security row: it has no required section and logs its
    // pair count.
    return zws_avi_scene_save(k_security_scene, args, args_count, parameter);
}

// ---- result handlers ----------------------------------------------------------

int zws_avi_security_scene_generic_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The version decides whether anything is written; the header says only version 1 writes.
    return zws_avi_render_form(out, web_api_version, k_desc, parameter);
}

int zws_avi_security_scene_get_sup_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The limits and the timezone come straight from the reply fields named in k_limits.
    return zws_avi_render_form(out, web_api_version, k_limits, parameter);
}

// The head leaves the element open; zws_avi_scene_entry_to_xml adds the parameters as attributes
// and closes it.
int zws_avi_security_scene_get_event(avro_value_t *event, zwu_string_buffer_t out, const char *kind_field)
{
    // A null event, buffer or kind field gives 22 before anything is written.
    if (!event || !out || !kind_field)
        return 22;
    // The parameters bring their own blank and close the element.
    const std::string head = std::string("<event evtype=\"{") + kind_field +
                             ":u32}\" status=\"{status:u32}\" sutime=\"{sutime:u64}\" uri=\"{uri:text}\""
                             " cmd=\"{cmd:u32}\" ifd=\"{ifd:u32}\"";
    return zws_avi_scene_entry_to_xml(event, head.c_str(), out);
}

int zws_avi_security_scene_get_event_list(avro_value_t *list, size_t count, zwu_string_buffer_t out,
                                          const char *kind_field)
{
    // `count` comes from the caller; an index that cannot be read stops the list with 22.
    for (size_t i = 0; i < count; i++) {
        avro_value_t element;
        if (avro_value_get_by_index(list, i, &element, nullptr) != 0 ||
            zws_avi_security_scene_get_event(&element, out, kind_field) != 0)
            return 22;
    }
    return 0;
}

// Writes <element type time >, a nested alarm event only when the trigger has type 3 and a
// non-zero time, then the closing tag.
int zws_avi_security_scene_get_last_trigger(avro_value_t *scene, const char *field, const char *element,
                                            zwu_string_buffer_t out)
{
    if (!scene || !field || !element || !out)
        return 22;
    avro_value_t state;
    // The named trigger field must exist in the scene, or the whole answer fails.
    if (avro_value_get_by_name(scene, field, &state, nullptr) != 0) {
        ZWS_LOG_ERROR("Failed to get the field '%s': %s", field, avro_strerror());
        return 22;
    }
    int32_t type = 0;
    int64_t time = 0;
    // Type and time are read before rendering because they decide whether an event is nested.
    if (zw_avro_field_get_int(&state, "type", &type) != 0 || zw_avro_field_get_long(&state, "time", &time) != 0)
        return 22;
    const std::string open = std::string("<") + element + " type=\"{type:u32}\" time=\"{time:u64}\" >";
    if (zws_avi_render(out, open.c_str(), &state) != 0)
        return 22;
    // e.g. type 3 with time 0 writes the element without an event.
    if (type == 3 && time != 0) {
        avro_value_t event;
        if (avro_value_get_by_name(&state, "event", &event, nullptr) != 0) {
            ZWS_LOG_ERROR("Failed to get the field '%s': %s", "event", avro_strerror());
            return 22;
        }
        // The nested event takes its evtype from the "event_alarm" field.
        if (zws_avi_security_scene_get_event(&event, out, "event_alarm") != 0)
            return 22;
    }
    // e.g. "</lt_on>" for the alarm part's on-trigger.
    return append(out, std::string("</") + element + ">");
}

int zws_avi_security_scene_list_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The shared list path with the security row: the SecuritySceneList array, one entry at a time
    // through security_scene_list_entry.
    return zws_avi_scene_list(k_security_scene, web_api_version, parameter, out);
}

int zws_avi_security_scene_get_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out)
{
    // The shared get path: k_scene_open from the report, then security_scene_parts, then the
    // closing tag.
    return zws_avi_scene_get(k_security_scene, web_api_version, parameter, out);
}
