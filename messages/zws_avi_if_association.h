// Interface-level messages of association groups: what each group of a
// device is for (group information), and the members of its groups.
#pragma once

#include "util/zwu_array.h"

// Registration of each family, in table order; 22 at the first failure.
int zws_avi_interfaces_association_grp_info_init(zwu_array_list_t list);
int zws_avi_interfaces_association_init(zwu_array_list_t list);
