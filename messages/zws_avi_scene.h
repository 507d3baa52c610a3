// Network-level scene messages of the web interface: list, get, save,
// delete, run and refresh the scenes of a network, their state logs and the
// scene library's limits ("zw_scene", older "scene", sub-commands 1 to 9).
//
// Every answer is written once, on the older form's call; the current
// form's call writes nothing, and the service layer frames neither.
#pragma once

#include "messages/zws_avi_args.h"
#include "messages/zws_avi_types.h"
#include "util/zwu_array.h"

#include <avro.h>

#include <cstddef>
#include <cstdint>

// Registration, in the registry's order: save, get, del, exec, updt,
// get_state_log, list, get_sup; 22 when the add fails.
int zws_avi_scene_save_init(zwu_array_list_t list);
int zws_avi_scene_get_init(zwu_array_list_t list);
int zws_avi_scene_del_init(zwu_array_list_t list);
int zws_avi_scene_exec_init(zwu_array_list_t list);
int zws_avi_scene_updt_init(zwu_array_list_t list);
int zws_avi_scene_get_state_log_init(zwu_array_list_t list);
int zws_avi_scene_list_init(zwu_array_list_t list);
int zws_avi_scene_get_sup_init(zwu_array_list_t list);

// The most bytes of the texts a scene record holds. Texts travel and are
// answered as the web interface sent them, percent-encoded; a longer one is
// cut on a whole character so that it still decodes.
constexpr int32_t ZWS_AVI_SCENE_NAME_MAX = 301;
constexpr int32_t ZWS_AVI_SCENE_SMS_MAX = 193;
constexpr int32_t ZWS_AVI_SCENE_EMAIL_MAX = 769;

// Argument handlers. Every number is parsed whole ("abc" and "3x" are
// refused, never read as 0 or 3) and must fit the field the daemon keeps it
// in.
// "scened" first (get, del, exec).
int zws_avi_scene_generic_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// "scened" then "all" (0 or 1).
int zws_avi_scene_updt_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// "type", the mask of state-log kinds.
int zws_avi_scene_get_state_log_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// The save grammar: "scened", "name" (kept as sent), "active", then
// sections opened by "action", "schedule" or "event"; at least one action.
int zws_avi_scene_save_argument_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);

// Whether a stored parameter `key` can be written back as an attribute of
// its action or event element: an attribute name (ASCII letters, digits,
// '_', '-', '.', not starting with a digit, '-' or '.') that is not one of
// the element's own attributes ("uri", "cmd", "ifd", the type, status and
// time attributes). A save stores any key; the answers leave these out.
bool zws_avi_scene_param_key_is_valid(const char *key);

// Result handlers (one form per call; only version 1 writes).
int zws_avi_scene_list_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_scene_get_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_scene_save_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_scene_generic_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_scene_get_state_log_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_scene_get_sup_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);

// One pair of an action or event record being built by a save: the head
// fields "uri", "cmd" and "ifd" while `*head` holds, then every pair,
// whatever its key, a parameter in its `param_list`. 0 or 22.
int zws_avi_scene_save_entry_pair(avro_value_t *record, bool *head, const char *key, const char *value);

// A section of a save: the pair that opens it (also the type field of its
// records, a byte), the array of the `parameter` its records go to, and the
// reader of its other pairs (`entry_pair` above or one of its own).
struct zws_avi_scene_section_t {
    const char *key;
    const char *list;
    int (*pair)(avro_value_t *record, bool *head, const char *key, const char *value);
};

// What tells the scene kinds apart on the save, get and list paths they
// share; each kind is one constant row.
struct zws_avi_scene_kind_t {
    const char *what; // the kind in log lines ("scene", "security scene")

    // Save: the head and the optional fields in their fixed order, then the
    // sections; `required` names the section a save must open (null: none).
    const zws_avi_arg_spec_t *save_head;
    int save_head_count;
    const zws_avi_scene_section_t *sections;
    int section_count;
    const char *required;
    bool logs_pair_count; // the security-scene save logs its number of pairs

    // Get: the opening element from the reply's `report`, what follows it
    // (written from the reply's `parameter` and `report`), the closing tag.
    const char *open_template;
    int (*get_body)(avro_value_t *parameter, avro_value_t *report, zwu_string_buffer_t out);
    const char *close_tag;

    // List: the reply's array, its failure lines, one entry's element(s).
    const char *list_field;
    const char *list_missing_text;
    const char *list_size_text;
    int (*list_entry)(avro_value_t *entry, zwu_string_buffer_t out);
};

// Sections a save may have at most.
constexpr int ZWS_AVI_SCENE_SECTIONS_MAX = 3;

// The paths of every kind; 0 or 22. The answers are written on the older
// form's call only: the current form's call writes nothing and gives 0.
int zws_avi_scene_save(const zws_avi_scene_kind_t &kind, zws_key_value_t *args, int args_count,
                       avro_value_t *parameter);
int zws_avi_scene_get(const zws_avi_scene_kind_t &kind, int web_api_version, avro_value_t *parameter,
                      zwu_string_buffer_t out);
int zws_avi_scene_list(const zws_avi_scene_kind_t &kind, int web_api_version, avro_value_t *parameter,
                       zwu_string_buffer_t out);

// A scene message's descriptor: every one answers "zw_scene" and the older
// "scene", and has no error text.
constexpr zws_avi_message_networks_t zws_avi_scene_message(int sub_command, const char *name,
                                                           zws_avi_message_argument_t argument,
                                                           zws_avi_message_result_t result)
{
    return {{"zw_scene", "scene"}, sub_command, name, argument, result, ""};
}

// An action or event element: `head` rendered from it, then its parameters
// as attributes (see below). 0 or 22.
int zws_avi_scene_entry_to_xml(avro_value_t *element, const char *head, zwu_string_buffer_t out);

// Writers shared with the security scenes; each takes an array value and
// its size and returns 0 or 22.
// The parameters as attributes, each a blank and key="value", in array
// order, then " />" (so no parameters close the element at once). A key that
// is no valid attribute, or that repeats an earlier one, is logged and left
// out: a stored scene must not break the answer.
int zws_avi_param_list_to_xml(avro_value_t *param_list, size_t count, zwu_string_buffer_t out);
int zws_avi_scene_get_action_list(avro_value_t *list, size_t count, zwu_string_buffer_t out);
int zws_avi_scene_get_schedule_list(avro_value_t *list, size_t count, zwu_string_buffer_t out);
int zws_avi_scene_get_event_list(avro_value_t *list, size_t count, zwu_string_buffer_t out);
int zws_avi_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out);
int zws_avi_security_scene_get_state_log_list(avro_value_t *list, size_t count, zwu_string_buffer_t out);
