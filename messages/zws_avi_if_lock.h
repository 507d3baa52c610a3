// Interface-level messages of door locks, user codes, barrier operators
// (garage doors and gates) and wake up.
#pragma once

#include "util/zwu_array.h"

// Registration of each family, in table order; 22 at the first failure.
int zws_avi_interfaces_door_lock_init(zwu_array_list_t list);
int zws_avi_interfaces_user_code_init(zwu_array_list_t list);
int zws_avi_interfaces_barrier_operator_init(zwu_array_list_t list);
int zws_avi_interfaces_wake_up_init(zwu_array_list_t list);
