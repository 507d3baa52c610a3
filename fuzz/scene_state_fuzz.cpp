// The scene state file: whatever a disk holds is refused whole, or put onto
// the events and schedules it matches without going past any list. Each
// input is tried as it stands and as the payload of a file with a good
// header of either form (naming the scene file, and the older one naming
// none), so that the content behind the CRC is reached too.
#include "scene/zwscn_state.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

zwscn::store sample()
{
    zwscn::store data;
    zwscn::scene sc;
    sc.id = 1;
    sc.schedules.push_back({ZWSCN_SCHEDULE_WEEKLY, 0x40, 2, 30});
    sc.fired.assign(1, 0);
    zwscn::entry door;
    door.cmd = 2;
    door.ifd = zwscn_ifd(4, 0, 0x30);
    door.param = {0xFF, 254};
    sc.events.push_back(door);
    sc.events.push_back(door);
    data.scenes.push_back(sc);
    zwscn::security_scene ss;
    ss.id = 2;
    ss.events[2].push_back(door);
    data.security_scenes.push_back(ss);
    return data;
}

// The scene file the states are read beside.
constexpr zwscn::scene_file_name scene_name{0x5CE4E5, 1234};

bool taken(zwscn::state_result r)
{
    return r == zwscn::state_result::applied || r == zwscn::state_result::applied_old;
}

void try_file(const std::vector<uint8_t> &bytes)
{
    zwscn::store data = sample();
    if (!taken(zwscn::state_apply(bytes.data(), bytes.size(), scene_name, true, &data)))
        return;
    if (data.scenes[0].fired.size() != 1 || data.scenes[0].events.size() != 2)
        std::abort();
    // What was taken writes and reads back the same, in today's form.
    const std::vector<uint8_t> again = zwscn::state_encode(data, true, scene_name);
    zwscn::store other = sample();
    if (!again.empty() &&
        (zwscn::state_apply(again.data(), again.size(), scene_name, false, &other) != zwscn::state_result::applied ||
         zwscn::state_encode(other, true, scene_name) != again))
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
    for (const uint8_t version : {uint8_t{1}, uint8_t{zwscn::state_version}}) {
        std::vector<uint8_t> payload;
        if (version != 1) {
            put32(payload, scene_name.crc);
            put32(payload, scene_name.length);
        }
        payload.insert(payload.end(), data, data + size);
        std::vector<uint8_t> file = {'Z', 'S', 'S', 'T', version, 0, 0, 0};
        put32(file, static_cast<uint32_t>(payload.size()));
        put32(file, zwscn::crc32(payload.data(), payload.size()));
        file.insert(file.end(), payload.begin(), payload.end());
        try_file(file);
    }
    return 0;
}
