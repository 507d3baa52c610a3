// The scene storage file: whatever a disk holds is refused whole or reads
// into data that writes back to the same bytes. Each input is tried as it
// stands and as the payload of a file with a good header, so that the
// content behind the CRC is reached too.
#include "scene/zwscn_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void try_file(const std::vector<uint8_t> &bytes)
{
    zwscn::store parsed;
    if (zwscn::store_decode(bytes.data(), bytes.size(), &parsed, nullptr) != 0)
        return;
    if (zwscn::store_encode(parsed) != bytes)
        std::abort();
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the input's bytes, so that a read past them shows.
    try_file(std::vector<uint8_t>(data, data + size));
    std::vector<uint8_t> file = {'Z', 'S', 'C', 'N', zwscn::store_version, 0, 0, 0};
    put32(file, static_cast<uint32_t>(size));
    put32(file, zwscn::crc32(data, size));
    file.insert(file.end(), data, data + size);
    try_file(file);
    return 0;
}
