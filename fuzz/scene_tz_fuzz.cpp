// Zone files of the tz database and their footer rules: anything is refused
// or gives offsets within a day at any time.
#include "scene/zwscn_tz.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    zwscn::time_zone zone;
    if (zwscn::time_zone::parse(bytes.data(), bytes.size(), &zone)) {
        for (int64_t t : {INT64_C(-5000000000), INT64_C(0), INT64_C(1705298410), INT64_C(4118083200)}) {
            const zwscn::local_time local = zone.local(t);
            if (local.offset < -26 * 3600 || local.offset > 26 * 3600 || local.hour > 23 || local.minute > 59)
                std::abort();
        }
    }
    zwscn::tz_rule rule;
    zwscn::tz_rule_parse(std::string(bytes.begin(), bytes.end()), &rule);
    return 0;
}
