// Interface-level messages of central scenes (the scene buttons of remotes)
// and of device configuration parameters.
#pragma once

#include "util/zwu_array.h"

// Registration of each family, in table order; 22 at the first failure.
int zws_avi_interfaces_central_scene_init(zwu_array_list_t list);
int zws_avi_interfaces_configuration_init(zwu_array_list_t list);
