// Security-scene messages (network level): list, read, save, delete, arm,
// disarm and clear the alarm of the network's security scenes, and read the
// scene library's security-scene limits.
#pragma once

#include "util/zwu_array.h"

#include <avro.h>

#include <cstddef>

struct zwp_scene_req_entry_t;

// One registration per message: 0, or 22 when the append fails.
int zwp_avi_security_scene_list_init(zwu_array_list_t list);
int zwp_avi_security_scene_save_init(zwu_array_list_t list);
int zwp_avi_security_scene_get_init(zwu_array_list_t list);
int zwp_avi_security_scene_del_init(zwu_array_list_t list);
int zwp_avi_security_scene_set_state_init(zwu_array_list_t list);
int zwp_avi_security_scene_get_sup_init(zwu_array_list_t list);

// Every security-scene message in the registry's order. 0 or 22.
int zwp_avi_security_scenes_register(zwu_array_list_t list);

// The `count` events of a save request's list, each read with its type key
// ("event_arm", "event_disarm" or "event_alarm"). 0 or 22.
int zwp_avi_security_scene_events_get(avro_value_t *list, size_t count, zwp_scene_req_entry_t *events,
                                      const char *type_key);
