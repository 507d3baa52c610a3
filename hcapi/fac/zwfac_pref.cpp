// Preference files: one opaque blob per network or per client, behind a
// magic and a version, closed by a CRC-16 over everything before it, so that
// the CRC-16 of the whole file is 0.
#include "hcapi/fac/zwfac.h"

#include "hcapi/core/zwrec.h"
#include "util/zws_file.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The first two bytes of every file; a read that finds other bytes here fails with ZW_ERR_FILE
// before the CRC is checked.
constexpr uint8_t pref_magic[2] = {0x18, 0x3F};
// Stored high byte first in bytes 2 and 3. A file whose CRC holds but whose version differs loads
// as ZW_ERR_VERSION.
constexpr uint16_t pref_version = 1;
// Magic plus version. With the two CRC bytes, a file is always 6 bytes longer than its blob, so a
// 3-byte blob makes a 9-byte file.
constexpr size_t pref_hdr_len = 4;
constexpr size_t pref_crc_len = 2;

// Releases the name that zwnet_data_file_name allocates with malloc.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Builds the path of the network's file, or of a client's file when client is nonzero. Any failure
// comes back as a null pointer, which both callers report as ZW_ERR_MEMORY.
std::unique_ptr<char, free_deleter> pref_file_name(zwnet_p net, uint32_t client_id, int client)
{
    char *name = nullptr;
    if (zwnet_data_file_name("net", net->data_dir.c_str(), net->homeid, client_id, &name, client) != 0)
        return nullptr;
    return std::unique_ptr<char, free_deleter>(name);
}

}  // namespace

// Lays out magic, version, blob and CRC in one buffer and hands it to the file layer in a single
// write. A null blob is accepted only with length 0.
int zwnet_pref_file_write(const char *path, const uint8_t *data, uint16_t len)
{
    if (path == nullptr || (data == nullptr && len != 0))
        return ZW_ERR_VALUE;
    std::vector<uint8_t> file;
    try {
        // Reserving the full size here means the inserts and push_backs below never reallocate, so
        // this is the only allocation that can throw.
        file.reserve(pref_hdr_len + len + pref_crc_len);
    } catch (const std::bad_alloc &) {
        return ZW_ERR_MEMORY;
    }
    file.insert(file.end(), pref_magic, pref_magic + 2);
    file.push_back(static_cast<uint8_t>(pref_version >> 8));
    file.push_back(static_cast<uint8_t>(pref_version));
    if (len != 0)
        file.insert(file.end(), data, data + len);
    // The CRC covers magic, version and blob. It is appended high byte first, which makes the CRC
    // over the whole file come out 0 when it is read back.
    const uint16_t crc = zwnet_crc16(ZWNET_CRC16_INIT, file.data(), file.size());
    file.push_back(static_cast<uint8_t>(crc >> 8));
    file.push_back(static_cast<uint8_t>(crc));
    // Written beside the old file and renamed over it: a failed or
    // interrupted save keeps the last good blob.
    bool created = false;
    if (zws_write_to_file_path_created(path, reinterpret_cast<const char *>(file.data()), file.size(), &created) != 0)
        return created ? ZW_ERR_FILE_WRITE : ZW_ERR_FILE_OPEN;
    return 0;
}

// On success *data is a malloc'd copy of the blob, which the caller frees with free, and *len is
// its length. On any failure they stay null and 0.
int zwnet_pref_file_read(const char *path, uint8_t **data, uint16_t *len)
{
    if (path == nullptr || data == nullptr || len == nullptr)
        return ZW_ERR_VALUE;
    *data = nullptr;
    *len = 0;
    FILE *f = std::fopen(path, "rb");  // read access is all a load needs
    if (f == nullptr)
        return ZW_ERR_FILE_OPEN;
    std::vector<uint8_t> file;
    uint8_t buf[4096];
    size_t n;
    bool too_long = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Caps the file at the largest size a 16-bit blob can make, 65541 bytes, so the blob
        // length always fits *len. Anything longer is rejected as ZW_ERR_FILE.
        if (file.size() + n > pref_hdr_len + 0xFFFF + pref_crc_len) {
            too_long = true;
            break;
        }
        file.insert(file.end(), buf, buf + n);
    }
    // ferror is taken before fclose, since the stream cannot be used after it is closed.
    const bool read_err = std::ferror(f) != 0;
    std::fclose(f);
    if (read_err)
        return ZW_ERR_FILE_EOF;
    if (too_long || file.size() < pref_hdr_len + pref_crc_len || std::memcmp(file.data(), pref_magic, 2) != 0)
        return ZW_ERR_FILE;
    // Running the CRC over the stored CRC as well yields 0 for an intact file, so no separate
    // comparison is needed. The version is checked only after this, so a corrupt file is reported
    // as ZW_ERR_FILE rather than ZW_ERR_VERSION.
    if (zwnet_crc16(ZWNET_CRC16_INIT, file.data(), file.size()) != 0)
        return ZW_ERR_FILE;
    if ((file[2] << 8 | file[3]) != pref_version)
        return ZW_ERR_VERSION;
    const size_t blob = file.size() - pref_hdr_len - pref_crc_len;
    // An empty blob still gets a one-byte allocation, so success always hands back a non-null
    // pointer to free.
    auto *out = static_cast<uint8_t *>(std::malloc(blob == 0 ? 1 : blob));
    if (out == nullptr)
        return ZW_ERR_MEMORY;
    if (blob != 0)
        std::memcpy(out, file.data() + pref_hdr_len, blob);
    *data = out;
    *len = static_cast<uint16_t>(blob);
    return 0;
}

int zwnet_data_file_save(zwnet_p net, const uint8_t *data, uint16_t len, uint32_t client_id, int client)
{
    // Unlike zwnet_pref_file_write, this refuses a null blob even when len is 0.
    if (net == nullptr || data == nullptr)
        return ZW_ERR_VALUE;
    auto name = pref_file_name(net, client_id, client);
    if (!name)
        return ZW_ERR_MEMORY;
    return zwnet_pref_file_write(name.get(), data, len);
}

int zwnet_data_file_load(zwnet_p net, uint32_t client_id, uint8_t **data, uint16_t *len, int client)
{
    // Outputs are cleared before anything is checked, so a caller sees null and 0 even when net is
    // null.
    if (data != nullptr)
        *data = nullptr;
    if (len != nullptr)
        *len = 0;
    if (net == nullptr)
        return ZW_ERR_VALUE;
    auto name = pref_file_name(net, client_id, client);
    if (!name)
        return ZW_ERR_MEMORY;
    return zwnet_pref_file_read(name.get(), data, len);
}
