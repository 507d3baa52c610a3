// Scene messages (network level): list, read, save, delete, run and refresh
// the network's scenes, read the scene state logs and the library's limits.
#pragma once

#include "util/zwu_array.h"

// One registration per message: 0, or 22 when the append fails.
int zwp_avi_scene_get_init(zwu_array_list_t list);
int zwp_avi_scene_del_init(zwu_array_list_t list);
int zwp_avi_scene_exec_init(zwu_array_list_t list);
int zwp_avi_scene_updt_init(zwu_array_list_t list);
int zwp_avi_scene_get_state_log_init(zwu_array_list_t list);
int zwp_avi_scene_save_init(zwu_array_list_t list);
int zwp_avi_scene_list_init(zwu_array_list_t list);
int zwp_avi_scene_get_sup_init(zwu_array_list_t list);

// Every scene message in the registry's order. 0 or 22.
int zwp_avi_scenes_register(zwu_array_list_t list);
