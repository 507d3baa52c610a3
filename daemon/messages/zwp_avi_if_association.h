// Association (0x85) and Multi Channel Association (0x8E): the members of a
// device's groups, how many groups it has and which one its last user
// action concerned; Association Group Info (0x59): what each group is for,
// from the library's cache.
#pragma once

#include "util/zwu_array.h"

#include <cstddef>

// Registration in the module's message order (get, set, groupings get,
// specific group get), once for each of the two association classes: 0, or
// 22 as soon as one append fails.
int zwp_avi_interfaces_association_init(zwu_array_list_t list);

// Registration of the group info get: 0, or 22.
int zwp_avi_interfaces_association_grp_info_init(zwu_array_list_t list);

// A set names at most this many members: the library's count is one byte,
// and 256 members would reach the device as none, which clears the group.
inline constexpr size_t zwp_avi_association_members_max = 255;
