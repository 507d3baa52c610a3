// The state file as the build before state files named their scene file
// wrote it, made from one of today's form: for the tests that such a file
// still loads.
#pragma once

#include "scene/zwscn_store.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace scene_test {

inline std::vector<uint8_t> first_form(const std::vector<uint8_t> &current)
{
    // Today's header less the scene file's name (bytes 16 to 23).
    std::vector<uint8_t> out(current.size() - 8);
    std::copy_n(current.begin(), 16, out.begin());
    std::copy(current.begin() + 24, current.end(), out.begin() + 16);
    out[4] = 1;
    out[5] = 0;
    const uint32_t size = static_cast<uint32_t>(out.size() - 16);
    const uint32_t crc = zwscn::crc32(out.data() + 16, size);
    for (int i = 0; i < 4; i++) {
        out[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        out[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return out;
}

} // namespace scene_test
