// The state file as the build before state files named their scene file
// wrote it, made from one of today's form: for the tests that such a file
// still loads.
#pragma once

#include "scene/zwscn_store.h"

#include <cstdint>
#include <vector>

namespace scene_test {

inline std::vector<uint8_t> first_form(const std::vector<uint8_t> &current)
{
    std::vector<uint8_t> out(current.begin(), current.begin() + 16);
    out.insert(out.end(), current.begin() + 24, current.end());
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
