// The small pure services: CRC-16, data file names, DSK text and the
// Security 2 transmit key option.
#include "hcapi/fac/zwfac.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Bitwise, most-significant-bit-first CRC over len bytes, continuing from crc so a long input can
// be fed in pieces, as zwnet_file_crc16_chk does. Each byte is XORed into the high byte, then
// shifted out one bit at a time, XORing 0x1021 whenever the top bit falls out. A null buffer
// leaves crc unchanged.
uint16_t zwnet_crc16(uint16_t crc, const uint8_t *bytes, size_t len)
{
    if (bytes == nullptr)
        return crc;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Runs the CRC from the file's current position to its end, then rewinds. For a preference file
// read from its start, the result is 0 when the file is intact. A null file also gives 0, and a
// read error simply ends the loop.
uint16_t zwnet_file_crc16_chk(FILE *file)
{
    if (file == nullptr)
        return 0;
    uint16_t crc = ZWNET_CRC16_INIT;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        crc = zwnet_crc16(crc, buf, n);
    std::rewind(file);
    return crc;
}

// Joins dir, prefix, the home id as eight hex digits, and a suffix. For example, dir "/d/", prefix
// "net" and home id 0x12AB give "/d/net000012AB.dat". With client set, the prefix is always "cli"
// and the client id is appended, as in "/d/cli000012AB_00000005.dat". The caller frees *name with
// free.
int zwnet_data_file_name(const char *prefix, const char *dir, uint32_t home_id, uint32_t client_id, char **name,
                         int client)
{
    if (name == nullptr)
        return ZW_ERR_VALUE;
    *name = nullptr;
    char suffix[24];
    if (client)
        std::snprintf(suffix, sizeof suffix, "_%08X.dat", static_cast<unsigned>(client_id));
    else
        std::snprintf(suffix, sizeof suffix, ".dat");
    const char *pfx = client ? "cli" : (prefix ? prefix : "");
    const char *d = dir ? dir : "";
    // This first snprintf only measures, so the buffer is sized exactly. A null dir or prefix is
    // written as empty.
    const int need = std::snprintf(nullptr, 0, "%s%s%08X%s", d, pfx, static_cast<unsigned>(home_id), suffix);
    if (need < 0)
        return ZW_ERR_MEMORY;
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(need) + 1));
    if (out == nullptr)
        return ZW_ERR_MEMORY;
    std::snprintf(out, static_cast<size_t>(need) + 1, "%s%s%08X%s", d, pfx, static_cast<unsigned>(home_id), suffix);
    *name = out;
    return 0;
}

namespace {

constexpr size_t dsk_groups = ZWNET_DSK_LEN / 2;
constexpr size_t dsk_group_digits = 5;

}  // namespace

// Each two bytes become one five-digit decimal group joined by '-', so bytes 0x01 0x02 give
// "00258". The buffer holds six characters per group, with the last group's sixth holding the
// terminator instead of a dash. Any even length is accepted, and the caller frees the text.
char *zwnet_dsk_to_txt(const uint8_t *dsk, uint8_t len)
{
    if (dsk == nullptr || len == 0 || (len & 1) != 0)
        return nullptr;
    const size_t groups = len / 2;
    char *text = static_cast<char *>(std::malloc(groups * (dsk_group_digits + 1)));
    if (text == nullptr)
        return nullptr;
    const size_t size = groups * (dsk_group_digits + 1);
    size_t at = 0;
    for (size_t i = 0; i < groups; ++i) {
        const unsigned v = static_cast<unsigned>(dsk[2 * i] << 8 | dsk[2 * i + 1]);
        at += static_cast<size_t>(std::snprintf(text + at, size - at, i + 1 < groups ? "%05u-" : "%05u", v));
    }
    return text;
}

// Checks exactly dsk_groups groups of five digits, each at most 65535, separated by '-' and ending
// right after the last group. Scanning stops at the first bad character, so it never reads past a
// short string's terminator.
bool zwnet_dsk_txt_valid(const char *text)
{
    if (text == nullptr)
        return false;
    for (size_t g = 0; g < dsk_groups; ++g) {
        unsigned value = 0;
        for (size_t d = 0; d < dsk_group_digits; ++d) {
            const char c = *text++;
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // A group holds two bytes; 65536..99999 would be cut silently.
        if (value > 0xFFFF)
            return false;
        const char sep = *text++;
        if (g + 1 < dsk_groups ? sep != '-' : sep != '\0')
            return false;
    }
    return true;
}

bool zwnet_dsk_from_txt(const char *text, uint8_t *dsk, uint8_t *len)
{
    if (dsk == nullptr || len == nullptr || !zwnet_dsk_txt_valid(text))
        return false;
    for (size_t g = 0; g < dsk_groups; ++g) {
        // Each group starts at a fixed offset of six characters per group, which the validation
        // guarantees, so strtoul's end pointer is not needed.
        const unsigned v = static_cast<unsigned>(std::strtoul(text + g * (dsk_group_digits + 1), nullptr, 10));
        dsk[2 * g] = static_cast<uint8_t>(v >> 8);
        dsk[2 * g + 1] = static_cast<uint8_t>(v);
    }
    *len = ZWNET_DSK_LEN;
    return true;
}
