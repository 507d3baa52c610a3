// Network-level security-scene messages of the web interface: list, read,
// save and delete the security scenes of a network, arm, disarm or clear
// their alarm, and read the scene library's limits ("zw_scene", older
// "scene", sub-commands 101 to 109).
//
// Every answer is written once, on the older form's call; the current
// form's call writes nothing.
#pragma once

#include "messages/zws_avi_types.h"
#include "util/zwu_array.h"

#include <avro.h>

#include <cstddef>

// Registration, after the scene messages: list, save, get, del, set_state,
// get_sup; 22 when the add fails.
int zws_avi_security_scene_list_init(zwu_array_list_t list);
int zws_avi_security_scene_save_init(zwu_array_list_t list);
int zws_avi_security_scene_get_init(zwu_array_list_t list);
int zws_avi_security_scene_del_init(zwu_array_list_t list);
int zws_avi_security_scene_set_state_init(zwu_array_list_t list);
int zws_avi_security_scene_get_sup_init(zwu_array_list_t list);

// Argument handlers; numbers are parsed whole and must fit their fields.
// "scened" first (get, del).
int zws_avi_security_scene_generic_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// "scened", then "arm" (0 or 1) and/or "alarm" (0 only); -1 for the one not
// given, and at least one of them.
int zws_avi_security_scene_set_state_arg_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);
// The save grammar: "scened", "name", "active", the optional fields in
// their fixed order, then event sections opened by "event_arm",
// "event_disarm" or "event_alarm".
int zws_avi_security_scene_save_argument_handler(zws_key_value_t *args, int args_count, avro_value_t *parameter);

// Result handlers (one form per call; only version 1 writes).
int zws_avi_security_scene_generic_resp(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_security_scene_list_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_security_scene_get_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);
int zws_avi_security_scene_get_sup_result(int web_api_version, avro_value_t *parameter, zwu_string_buffer_t out);

// Shared writers; 0 or 22. `kind_field` names the event's type field
// ("event_arm", "event_disarm" or "event_alarm").
int zws_avi_security_scene_get_event(avro_value_t *event, zwu_string_buffer_t out, const char *kind_field);
int zws_avi_security_scene_get_event_list(avro_value_t *list, size_t count, zwu_string_buffer_t out,
                                          const char *kind_field);
// The state `field` of `scene` as the element `element`, with its event
// inside when it was raised by one.
int zws_avi_security_scene_get_last_trigger(avro_value_t *scene, const char *field, const char *element,
                                            zwu_string_buffer_t out);
