/*
 * Keeps the daemon's choice of Z/IP gateway. It reads and writes the stored gateway file, one
 * "address|port|hex key" entry per line with the gateway in use first, and runs gateway discovery
 * passes through the library's discovery start and stop and a result callback. At creation, a
 * readable stored gateway is confirmed by discovery, or remembered for a recheck thread that
 * repeats discovery after growing pauses; without a readable file, discovery picks and stores a
 * gateway. The web interface runs four passes on its own thread and reads snapshots of the lists.
 * The client lock and its condition serialise passes, discovery_lock guards the lists, and
 * record_lock guards the choice and the stored entries.
 */
#include "daemon/zwp_zwave_client.h"

#include "daemon/zwp_log.h"
#include "util/zws_file.h"
#include "util/zwu_inet.h"
#include "util/zwu_number.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The passes of a recheck come back every pause for as long as the stored
// gateway stays away: they log at debugging level, so that only what changes
// something reaches the log.
#define ZWP_PASS_LOG(quiet, priority, level, ...) \
    ZWS_LOG_AT((quiet) ? ZWS_LOG_DEBUG : (priority), (quiet) ? "debug" : (level), __VA_ARGS__)

namespace {

// The longest address text that still leaves room for the NUL in a ZWU_INET_ADDRSTRLEN buffer; a
// longer address field is refused before conversion.
constexpr size_t addr_text_max = ZWU_INET_ADDRSTRLEN - 1;

// A key of 2 to 64 hex digits, two per byte; anything else is no key.
bool key_parse(const std::string &text, zwp_zip_entry_t *entry)
{
    // Any refusal counts as no key; the caller keeps the line either way.
    return zwu_hex_key_parse(text.data(), text.size(), entry->psk, sizeof entry->psk, &entry->psk_len) ==
           zwu_key_refusal::none;
}

// Takes one to five decimal digits, with no sign or spaces; five digits cannot overflow the
// unsigned accumulator. For example "8080" gives 8080, while "65536" passes the digit loop and is
// refused by the range check. "0" is accepted.
bool port_parse(const std::string &text, uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFF)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// One line (without its end) into an entry; false for a bad line.
bool line_parse(const std::string &line, int number, zwp_zip_entry_t *entry)
{
    *entry = {};
    // The entry starts zeroed and marked as stored, so a line with an address alone has port 0 and
    // no key.
    entry->flags = ZWP_ZIP_STORED;
    const size_t bar = line.find('|');
    // With no bar, npos makes the whole line the address.
    const std::string address = line.substr(0, bar);
    if (address.empty() || address.size() > addr_text_max)
        return false;
    uint8_t type = 0;
    // The type is stored as it comes; the rest of this file treats 1 as IPv4.
    if (zwu_inet_pton_iptype(address.c_str(), entry->addr, &type) != 0)
        return false;
    entry->ipv4 = type;
    if (bar == std::string::npos)
        return true;
    const size_t second = line.find('|', bar + 1);
    const std::string port = line.substr(bar + 1, second == std::string::npos ? std::string::npos : second - bar - 1);
    // A bad or empty port does not reject the line; it falls back to the default.
    if (!port_parse(port, &entry->port)) {
        ZWS_LOG_WARN("Invalid ZIP server port number. Defaulting to %u", ZWP_ZIP_PORT_DEFAULT);
        entry->port = ZWP_ZIP_PORT_DEFAULT;
    }
    if (second == std::string::npos)
        return true;
    // A malformed key drops only the key; the line still counts as an entry.
    if (key_parse(line.substr(second + 1), entry))
        ZWS_LOG_ERROR("key_string_string: hex2bin conversion is done");
    else
        ZWS_LOG_WARN("Ignoring the malformed pre-shared key of ZIP server entry %d", number);
    return true;
}

std::string zip_server_path(const char *var_dir)
{
    // A null var_dir falls back to the current directory.
    return std::string(var_dir ? var_dir : ".") + "/networks/" + ZWP_ZIP_SERVER_FILE;
}

bool addr_text(const uint8_t *addr, bool ipv4, char *text, size_t size)
{
    // The conversion returns 0 on success.
    return zwu_inet_ntop_iptype(addr, text, ipv4 ? 1 : 0, size) == 0;
}

} // namespace

// Splits the text on '\n', drops a trailing '\r', and stops once ZWP_ZIP_ENTRY_MAX entries are
// found, ignoring the rest. An empty line, a line with a NUL byte or an unparsable line is bad. A
// bad first line fails the whole text with skipped 1 and count untouched; later bad lines are
// counted in skipped. For example "a\n\nb", with both addresses valid, gives two entries and
// skipped 1. Empty text fails with count 0.
int zwp_zip_server_text_parse(const char *text, size_t length, zwp_zip_entry_t entries[ZWP_ZIP_ENTRY_MAX],
                              int *count, int *skipped)
{
    if (skipped)
        *skipped = 0;
    if (!entries || !count || (!text && length))
        return 22;
    int found = 0;
    int bad = 0;
    size_t at = 0;
    // number counts every line, bad ones included, so the warnings name the line in the file.
    for (int number = 1; at < length && found < ZWP_ZIP_ENTRY_MAX; number++) {
        const void *end = std::memchr(text + at, '\n', length - at);
        const size_t stop = end ? static_cast<size_t>(static_cast<const char *>(end) - text) : length;
        std::string line(text + at, stop - at);
        // Without a final newline, stop equals length, so at passes length and the loop ends; a
        // text ending in '\n' produces no extra empty line.
        at = stop + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        zwp_zip_entry_t entry;
        // An embedded NUL is refused because the address is converted through c_str.
        if (line.find('\0') == std::string::npos && !line.empty() && line_parse(line, number, &entry)) {
            entries[found++] = entry;
            continue;
        }
        // The gateway in use must be readable; a bad later line costs only
        // itself.
        if (number == 1) {
            ZWS_LOG_ERROR("Failed to read the ZIP server in use from the first line");
            if (skipped)
                *skipped = 1;
            return 22;
        }
        ZWS_LOG_WARN("Skipping unreadable line %d of ZIP server file", number);
        bad++;
    }
    if (skipped)
        *skipped = bad;
    *count = found;
    return found > 0 ? 0 : 22;
}

// 22 when the file is missing or unreadable; otherwise the result of the text parse.
int zwp_zip_server_file_read(const char *var_dir, zwp_zip_entry_t entries[ZWP_ZIP_ENTRY_MAX], int *count,
                             int *skipped)
{
    char *text = nullptr;
    int length = 0;
    const std::string path = zip_server_path(var_dir);
    if (skipped)
        *skipped = 0;
    if (access(path.c_str(), F_OK) != 0 ||
        zws_read_from_file_path_with_dest_alloc(path.c_str(), &text, &length, 0) != 0)
        return 22;
    const int result = zwp_zip_server_text_parse(text, static_cast<size_t>(length), entries, count, skipped);
    zws_read_dest_free(text);
    return result;
}

// Writes the chosen gateway first, always with its port and with its key in hex when psk_len is
// nonzero. It then writes up to ZWP_ZIP_ENTRY_MAX-1 other entries with nonzero flags, without keys
// and with a port only when it is nonzero. The file therefore never holds more lines than the
// parse takes. 22 on a null choice, a bad address, or a failure to make the directory or write the
// file.
int zwp_zip_server_file_write(const char *var_dir, const zwp_gw_t *chosen, const zwp_zip_entry_t *entries, int count)
{
    if (!chosen)
        return 22;
    // addr_type 1 means IPv4, matching the entries' ipv4 == 1.
    const bool ipv4 = chosen->addr_type == 1;
    char text[ZWU_INET_ADDRSTRLEN];
    if (!addr_text(chosen->addr, ipv4, text, sizeof text))
        return 22;
    std::string lines = std::string(text) + "|" + std::to_string(chosen->port);
    // The log copy is taken before the key is added, so the logged text never contains the key.
    std::string shown = lines;
    if (chosen->psk_len) {
        lines += "|";
        char digits[3];
        // Two lowercase hex digits per byte, capped at the array size: psk {0x0a, 0xff} gives
        // "|0aff".
        for (uint8_t i = 0; i < chosen->psk_len && i < sizeof chosen->psk; i++) {
            std::snprintf(digits, sizeof digits, "%02x", chosen->psk[i]);
            lines += digits;
        }
        ZWS_LOG_ERROR("printed key_len  = %u", static_cast<unsigned>(chosen->psk_len) * 2);
    }
    lines += "\n";
    shown += "\n";
    int others = 0;
    for (int i = 0; entries && i < count && others < ZWP_ZIP_ENTRY_MAX - 1; i++) {
        const zwp_zip_entry_t &entry = entries[i];
        if (!entry.flags)
            continue;
        const bool same_family = (entry.ipv4 == 1) == ipv4;
        // An entry with the chosen address is skipped so the gateway is not listed twice;
        // addresses are compared only within the same family, over 4 or 16 bytes.
        if (same_family && std::memcmp(entry.addr, chosen->addr, ipv4 ? 4 : 16) == 0)
            continue;
        if (!addr_text(entry.addr, entry.ipv4 == 1, text, sizeof text))
            continue;
        std::string line = text;
        if (entry.port) {
            line += '|';
            line += std::to_string(entry.port);
        }
        lines += line + "\n";
        shown += line + "\n";
        others++;
    }
    ZWS_LOG_INFORMATION("ZIP server address being written to file: %s", shown.c_str());
    // The directory is made only after the text is built; a null var_dir fails here.
    if (!var_dir || zwp_net_storage_dir_make(var_dir) != 0)
        return 22;
    return zws_write_to_file_path(zip_server_path(var_dir).c_str(), lines.data(), lines.size()) == 0 ? 0 : 22;
}

// ---------------------------------------------------------------------------
// The record and discovery
// ---------------------------------------------------------------------------

struct zwp_zwave_client_t {
    // Empty when the client was created with a null var_dir, which makes every store fail.
    std::string var_dir;
    // The client lock serialises passes; the condition tells the end of one.
    std::mutex lock;
    std::condition_variable done;
    // While set, a further discovery_run returns 0 at once without starting a pass.
    bool in_progress = false;
    uint64_t pass = 0;
    bool cancel = false; // set once by destroy: no pass waits any more
    // Set when a gateway is set or the recheck is stopped: the recheck's
    // pause and its pass end at once.
    bool recheck_end = false;
    std::atomic<bool> quiet{false}; // the running pass is a recheck's

    // Discovery lists, written by the discovery thread.
    std::mutex discovery_lock;
    // The running library discovery; discovery_stop swaps it out under discovery_lock, so each
    // handle is stopped at most once.
    void *handle = nullptr;
    // One name per address; first false when the gateway gave none.
    using name_t = std::pair<bool, std::string>;
    // Packed addresses, 4 bytes each for IPv4 and 16 for IPv6, with the names at the same index.
    std::vector<uint8_t> ipv4_list;
    std::vector<name_t> ipv4_names;
    std::vector<uint8_t> ipv6_list;
    std::vector<name_t> ipv6_names;
    // 0 is idle; discovery_run sets 1 or 2 for an IPv4 probe or mDNS pass and 3 or 4 for IPv6;
    // discovery_start and the result callback also set it; discovery_start begins only when it is
    // 0.
    uint8_t state = 0;
    // Report counters of each family's last pass that reported gateways.
    int report[2] = {};
    int total[2] = {};

    // The discovery thread of the web interface; joined before the next one
    // starts and at destroy.
    std::mutex thread_lock;
    std::thread discovery_thread;
    // True from discovery_start until its thread finishes the passes; the recheck skips its check
    // while it is set.
    std::atomic<bool> discovery_running{false};

    // The choice and the stored entries: written by start-up and by a
    // gateway set, read by requests.
    mutable std::mutex record_lock;
    // chosen is meaningful only when this is true; zwp_zwave_client_gw_get fails otherwise.
    bool selected = false;
    // When true, the next store keeps a ".bad" copy of the file before overwriting it.
    bool file_bad = false; // the stored file did not read whole
    zwp_gw_t chosen{};
    // The file's lines after the last read or store; slot 0 is the gateway in use, and unused
    // slots are zero.
    zwp_zip_entry_t entries[ZWP_ZIP_ENTRY_MAX]{};
    int entry_count = 0;
    // Set and read without a lock.
    zwp_net_t *net = nullptr;

    // The stored gateway that did not answer at start-up, checked again on
    // "ANetGwCheckHdlr" until it answers.
    bool stored_unanswered = false;
    // Set by the recheck thread; zwp_zwave_client_stored_take turns it into the choice.
    bool stored_found = false; // under record_lock
    zwp_zip_entry_t stored{};
    std::mutex recheck_thread_lock;
    std::thread recheck_thread;
    // True from recheck start until the recheck thread leaves its loop.
    std::atomic<bool> rechecking{false};
};

namespace {

// The flag is cleared under the lock before the notify, so a waiter that wakes sees it cleared in
// its predicate.
void pass_complete(zwp_zwave_client_t *client)
{
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->in_progress = false;
    }
    client->done.notify_all();
}

// Called by the library for each report of a family. It merges the addresses into that family's
// list without duplicates, keeps the first name mDNS gives, updates the state and the counters,
// and ends the pass once report reaches total, for example report 2 of total 2.
void discovery_result_cb(const uint8_t *addrs, uint8_t count, int ipv4, void *user, int report, int total,
                         const char *const *names)
{
    auto *client = static_cast<zwp_zwave_client_t *>(user);
    const bool quiet = client->quiet.load();
    ZWP_PASS_LOG(quiet, ZWS_LOG_ERR, "error", "Network  MDNS = %u: ipv4 = %u gw count:%u Report: %d/%d ",
                 names ? 1u : 0u, static_cast<unsigned>(ipv4), static_cast<unsigned>(count), report, total);
    // A report without addresses leaves the lists, state and counters alone, but it can still end
    // the pass.
    if (count > 0 && addrs) {
        const size_t size = ipv4 ? 4 : 16;
        std::lock_guard<std::mutex> guard(client->discovery_lock);
        try {
            auto &list = ipv4 ? client->ipv4_list : client->ipv6_list;
            auto &list_names = ipv4 ? client->ipv4_names : client->ipv6_names;
            for (uint8_t i = 0; i < count; i++) {
                const uint8_t *addr = addrs + i * size;
                const bool named = names && names[i];
                // A gateway that answers more than one probe, or both the
                // probe and mDNS, is one gateway: it is listed once, with
                // the name that mDNS gave it.
                size_t at = 0;
                // Linear search of the packed list; at is also the address's index in the names
                // list.
                while (at < list.size() / size && std::memcmp(list.data() + at * size, addr, size) != 0)
                    at++;
                if (at < list.size() / size) {
                    // An address already listed gets a name only if it has none yet.
                    if (named && at < list_names.size() && !list_names[at].first)
                        list_names[at] = {true, names[i]};
                } else {
                    list.insert(list.end(), addr, addr + size);
                    if (named)
                        list_names.emplace_back(true, names[i]);
                    else
                        list_names.emplace_back(false, std::string());
                }
                if (names && names[i])
                    ZWP_PASS_LOG(quiet, ZWS_LOG_INFO, "information",
                                 ipv4 ? "Discovered IPv4 MDNS name: %s" : "Discovered IPv6 MDNS name: %s", names[i]);
            }
            ZWP_PASS_LOG(quiet, ZWS_LOG_INFO, "information",
                         ipv4 ? "discovery->network_ipv4_count: %u" : "discovery->network_ipv6_count: %u",
                         static_cast<unsigned>(list.size() / size));
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
        }
        // A reporting pass sets its family's probe value, so an mDNS pass (2 or 4) then shows 1 or
        // 3.
        client->state = ipv4 ? 1 : 3;
        client->report[ipv4 ? 1 : 0] = report;
        client->total[ipv4 ? 1 : 0] = total;
        for (uint8_t i = 0; i < count; i++) {
            char text[ZWU_INET_ADDRSTRLEN];
            if (addr_text(addrs + i * size, ipv4 != 0, text, sizeof text))
                ZWP_PASS_LOG(quiet, ZWS_LOG_INFO, "information", "Discovered: %s", text);
        }
    }
    // Compared with >=, so the pass ends even if the last report arrives with a count above total.
    if (report >= total)
        pass_complete(client);
}

// The handle is taken under discovery_lock, which the result callback also takes, but stop is
// called after the lock is released; a second call finds null and does nothing.
void discovery_stop(zwp_zwave_client_t *client)
{
    void *handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(client->discovery_lock);
        handle = client->handle;
        client->handle = nullptr;
    }
    // Once stop returns the callback is not called again.
    if (handle)
        zwnet_gw_discvr_stop(handle);
}

void discovery_state_clear(zwp_zwave_client_t *client)
{
    std::lock_guard<std::mutex> guard(client->discovery_lock);
    // Back to idle, which lets discovery_start begin.
    client->state = 0;
    ZWS_LOG_DEBUGGING("discovery state ..cleared");
}

// With the client lock held.
bool recheck_over(const zwp_zwave_client_t *client) { return client->recheck_end || client->cancel; }

// One pass; a recheck's pass (`recheck`) is quiet and ends when the recheck
// does.
int discovery_run(zwp_zwave_client_t *client, int ipv4, int mdns, int clear, bool recheck)
{
    // The lock is held for the whole pass except while wait_for releases it, so pass_complete in
    // the callback can take it and passes from different threads run one after another.
    std::unique_lock<std::mutex> guard(client->lock);
    // Destroy ends every pass; a recheck's end ends only recheck passes, so the web interface's
    // passes keep running after a gateway is set.
    const auto ended = [client, recheck]() { return client->cancel || (recheck && recheck_over(client)); };
    if (ended())
        return 22;
    // Another thread's pass is waiting; this caller gets 0 and reads the lists as they stand.
    if (client->in_progress)
        return 0;
    // Each pass says for itself whether its reports are quiet.
    client->quiet = recheck;
    discovery_stop(client);
    {
        std::lock_guard<std::mutex> lists(client->discovery_lock);
        // A clear pass empties the family's list, names and counters; mDNS passes use clear 0 and
        // add to what the probe found.
        if (clear) {
            (ipv4 ? client->ipv4_list : client->ipv6_list).clear();
            (ipv4 ? client->ipv4_names : client->ipv6_names).clear();
            client->report[ipv4 ? 1 : 0] = 0;
            client->total[ipv4 ? 1 : 0] = 0;
        }
        client->state = static_cast<uint8_t>(ipv4 ? (mdns ? 2 : 1) : (mdns ? 4 : 3));
    }
    client->in_progress = true;
    // The callback may run before the handle is stored; it takes only discovery_lock and, through
    // pass_complete, the client lock that wait_for releases.
    void *handle = zwnet_gw_discvr_start(discovery_result_cb, client, ipv4, mdns);
    if (!handle) {
        client->in_progress = false;
        discovery_state_clear(client);
        return 22;
    }
    {
        std::lock_guard<std::mutex> lists(client->discovery_lock);
        client->handle = handle;
    }
    // With a predicate, wait_for returns false only when the time ran out with the pass neither
    // complete nor ended.
    const bool completed = client->done.wait_for(guard, std::chrono::seconds(ZWP_DISCOVERY_WAIT_SEC),
                                                 [client, &ended]() { return !client->in_progress || ended(); });
    // Computed before in_progress is cleared: a pass that completed before the end was seen still
    // returns 0.
    const bool cancelled = client->in_progress && ended();
    client->in_progress = false;
    guard.unlock();
    discovery_stop(client);
    if (cancelled)
        return 22;
    if (!completed) {
        ZWS_LOG_ERROR("Discovery of gateways did not complete within %d seconds", ZWP_DISCOVERY_WAIT_SEC);
        // The state is cleared after a timeout so that discovery_start is not kept out.
        discovery_state_clear(client);
        return 22;
    }
    return 0;
}

} // namespace

int zwp_discovery_run(zwp_zwave_client_t *client, int ipv4, int mdns, int clear)
{
    // Passes started from outside are never quiet and end only at destroy.
    return client ? discovery_run(client, ipv4, mdns, clear, false) : 22;
}

// Copies at most max packed addresses of the family; count gets the number copied, which is the
// same when addrs is null.
int zwp_discovery_list_get(zwp_zwave_client_t *client, int ipv4, uint8_t *addrs, int max, int *count)
{
    if (!client || !count)
        return 22;
    std::lock_guard<std::mutex> guard(client->discovery_lock);
    const auto &list = ipv4 ? client->ipv4_list : client->ipv6_list;
    const size_t size = ipv4 ? 4 : 16;
    int n = static_cast<int>(list.size() / size);
    if (n == 0)
        ZWS_LOG_DEBUGGING("discovery get list is ZERO");
    if (n > max)
        n = max;
    if (addrs && n > 0)
        std::memcpy(addrs, list.data(), static_cast<size_t>(n) * size);
    *count = n;
    return 0;
}

namespace {

// Runs an IPv4 probe pass and compares the first 4 bytes of the stored address with each address
// found, then an IPv6 probe pass comparing all 16 bytes. 0 on a match; 22 when none matches or
// when a pass fails, and a failed IPv4 pass ends the check without trying IPv6.
int cached_gw_check(zwp_zwave_client_t *client, const zwp_zip_entry_t *entry, bool recheck)
{
    // Room for 100 IPv6 addresses; the list read is capped at 100, so IPv4 uses only the first 400
    // bytes.
    uint8_t found[16 * 100];
    int count = 0;
    ZWP_PASS_LOG(recheck, ZWS_LOG_ERR, "error", "zwave_client: Starting discovery ip v4");
    const bool v4 = discovery_run(client, 1, 0, 1, recheck) == 0 &&
                    zwp_discovery_list_get(client, 1, found, 100, &count) == 0;
    // The state is cleared after each pass so that it does not stay nonzero between passes.
    discovery_state_clear(client);
    if (!v4)
        return 22;
    for (int i = 0; i < count; i++) {
        if (std::memcmp(found + i * 4, entry->addr, 4) == 0) {
            ZWS_LOG_INFORMATION("Found cached gateway entry through discovery ip v4.");
            return 0;
        }
    }
    ZWP_PASS_LOG(recheck, ZWS_LOG_ERR, "error", "zwave_client: Starting discovery ip v6");
    const bool v6 = discovery_run(client, 0, 0, 1, recheck) == 0 &&
                    zwp_discovery_list_get(client, 0, found, 100, &count) == 0;
    discovery_state_clear(client);
    if (!v6)
        return 22;
    for (int i = 0; i < count; i++) {
        if (std::memcmp(found + i * 16, entry->addr, 16) == 0) {
            ZWS_LOG_INFORMATION("Found cached gateway entry through discovery ip v6.");
            return 0;
        }
    }
    return 22;
}

} // namespace

int zwp_zwave_client_cached_gw_check(zwp_zwave_client_t *client, const zwp_zip_entry_t *entry)
{
    // Not quiet: the check at creation logs at full level.
    return client && entry ? cached_gw_check(client, entry, false) : 22;
}

namespace {

// A copy of a stored file that could not be read whole, before it is
// rewritten.
void bad_copy_keep(const char *var_dir)
{
    const std::string path = zip_server_path(var_dir);
    char *text = nullptr;
    int length = 0;
    if (access(path.c_str(), F_OK) != 0 || zws_read_from_file_path_with_dest_alloc(path.c_str(), &text, &length, 0) != 0)
        return;
    // The copy always has the same name, so each later copy replaces the previous one.
    const std::string copy = path + ".bad";
    if (zws_write_to_file_path(copy.c_str(), text, static_cast<size_t>(length)) == 0)
        ZWS_LOG_WARN("Kept a copy of the unreadable ZIP server file as '%s'", copy.c_str());
    zws_read_dest_free(text);
}

// Discovery picks a gateway and stores it: IPv4 first, then IPv6.
void gateway_discover(zwp_zwave_client_t *client)
{
    ZWS_LOG_INFORMATION("zwave_client: Starting discovery");
    // Only the first address of a family is taken, since the list is read with max 1.
    uint8_t addr[16] = {};
    int count = 0;
    bool found = false;
    bool ipv4 = true;
    // IPv6 is tried only when the IPv4 pass succeeded but found nothing; a failed IPv4 pass ends
    // discovery without a choice.
    if (zwp_discovery_run(client, 1, 0, 1) == 0) {
        found = zwp_discovery_list_get(client, 1, addr, 1, &count) == 0 && count > 0;
        discovery_state_clear(client);
        if (!found) {
            ipv4 = false;
            found = zwp_discovery_run(client, 0, 0, 1) == 0 && zwp_discovery_list_get(client, 0, addr, 1, &count) == 0 &&
                    count > 0;
        }
    }
    discovery_state_clear(client);
    if (!found)
        return;
    zwp_gw_t gw{};
    std::memcpy(gw.addr, addr, ipv4 ? 4 : 16);
    gw.addr_type = ipv4 ? 1 : 0;
    // A discovered gateway gets the default port and no key.
    gw.port = ZWP_ZIP_PORT_DEFAULT;
    // Store takes record_lock itself, so it runs before the lock is taken here; the gateway is
    // selected even if the file write fails.
    if (zwp_zwave_client_store(client, &gw) != 0)
        ZWS_LOG_WARN("Failed to write ZIP server address to file");
    std::lock_guard<std::mutex> record(client->record_lock);
    client->chosen = gw;
    client->selected = true;
}

// The caller holds record_lock, or, as in create, the record is not yet shared.
void stored_choose(zwp_zwave_client_t *client, const zwp_zip_entry_t &entry)
{
    zwp_gw_t &gw = client->chosen;
    std::memcpy(gw.addr, entry.addr, sizeof gw.addr);
    gw.addr_type = entry.ipv4;
    gw.port = entry.port;
    std::memcpy(gw.psk, entry.psk, sizeof gw.psk);
    gw.psk_len = entry.psk_len;
    client->selected = true;
}

} // namespace

// Allocates the client and picks its gateway. A missing, unreadable or entry-less file, or a null
// var_dir, lets discovery pick and store one. Otherwise the first stored entry is checked by
// discovery and, if it does not answer, kept for the recheck. The call blocks for up to two
// discovery passes. 0 even when nothing is selected; 22 only for a null out or a failed
// allocation.
int zwp_zwave_client_create(zwp_zwave_client_t **out, const char *var_dir)
{
    if (!out)
        return 22;
    auto *client = new (std::nothrow) zwp_zwave_client_t;
    if (!client) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    try {
        // The string copy can throw bad_alloc, which the nothrow new does not cover.
        client->var_dir = var_dir ? var_dir : "";
    } catch (const std::bad_alloc &) {
        delete client;
        return 22;
    }

    int skipped = 0;
    // A missing file is not flagged bad; only one that exists but fails to read is.
    const bool present = var_dir && access(zip_server_path(var_dir).c_str(), F_OK) == 0;
    if (!var_dir || zwp_zip_server_file_read(var_dir, client->entries, &client->entry_count, &skipped) != 0) {
        client->entry_count = 0;
        client->file_bad = present;
        gateway_discover(client);
    } else {
        // Skipped lines also count as bad, so the original file survives as a copy before the
        // first rewrite.
        client->file_bad = skipped > 0;
        const zwp_zip_entry_t &first = client->entries[0];
        // A gateway that is not up yet (the host often boots first after a
        // power cut) is checked again from zwp_zwave_client_recheck_start.
        if (zwp_zwave_client_cached_gw_check(client, &first) != 0) {
            ZWS_LOG_ERROR("Cannot find Z/IP Gateway cache entry from discovery. Z/IP Gateway not initialize.");
            client->stored_unanswered = true;
            client->stored = first;
        } else {
            stored_choose(client, first);
        }
    }
    *out = client;
    if (!client->selected)
        ZWS_LOG_WARN("No ZIP server selected for initialization");
    return 0;
}

// Teardown order: the recheck thread is stopped and joined first, then cancel makes any waiting
// pass and any later pass end, the discovery handle is stopped, and the web interface's discovery
// thread is joined. The last stop runs once no thread can start a pass, so no handle is left
// behind.
void zwp_zwave_client_destroy(zwp_zwave_client_t *client)
{
    if (!client)
        return;
    zwp_zwave_client_recheck_stop(client);
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->cancel = true;
    }
    client->done.notify_all();
    discovery_stop(client);
    {
        std::lock_guard<std::mutex> guard(client->thread_lock);
        if (client->discovery_thread.joinable())
            client->discovery_thread.join();
    }
    discovery_stop(client);
    delete client;
}

// Writes the file with gw first and the current entries after it, then rereads the file into
// entries, all under record_lock; callers must not hold that lock. 22 with an empty var_dir or a
// failed write.
int zwp_zwave_client_store(zwp_zwave_client_t *client, const zwp_gw_t *gw)
{
    if (!client || !gw || client->var_dir.empty())
        return 22;
    std::lock_guard<std::mutex> record(client->record_lock);
    if (client->file_bad)
        bad_copy_keep(client->var_dir.c_str());
    if (zwp_zip_server_file_write(client->var_dir.c_str(), gw, client->entries, client->entry_count) != 0)
        return 22;
    client->file_bad = false;
    int skipped = 0;
    zwp_zip_entry_t read[ZWP_ZIP_ENTRY_MAX]{};
    int count = 0;
    if (zwp_zip_server_file_read(client->var_dir.c_str(), read, &count, &skipped) != 0)
        count = 0;
    // Slots past the lines read hold nothing, so that no older entry
    // reappears in a listing.
    std::memcpy(client->entries, read, sizeof read);
    client->entry_count = count;
    return 0;
}

namespace {

// The flag is never cleared, so once ended a recheck cannot start again.
void recheck_end(zwp_zwave_client_t *client)
{
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->recheck_end = true;
    }
    client->done.notify_all();
}

// The pause before the next check, on the monotonic clock: false when the
// recheck ended meanwhile.
bool recheck_pause(zwp_zwave_client_t *client, std::chrono::milliseconds pause)
{
    // The deadline is on the steady clock, so changes to the wall clock do not shorten or stretch
    // the pause.
    const auto until = std::chrono::steady_clock::now() + pause;
    std::unique_lock<std::mutex> guard(client->lock);
    // The predicate's value is returned: true means the recheck ended, reported here as false.
    return !client->done.wait_until(guard, until, [client]() { return recheck_over(client); });
}

bool recheck_ended(zwp_zwave_client_t *client)
{
    std::lock_guard<std::mutex> guard(client->lock);
    return recheck_over(client);
}

// Pauses, then checks the stored gateway unless the web interface's discovery is running. On a
// match it marks stored_found, calls found once and stops. Otherwise the pause grows and the loop
// repeats until the recheck ends.
void recheck_run(zwp_zwave_client_t *client, zwp_zwave_client_found_fn found, void *user)
{
    zwu_thread_name_set("ANetGwCheckHdlr", nullptr);
    zwp_retry_pause_t pause = zwp_retry_pause_make(ZWP_GW_CHECK_PAUSE_FIRST_S);
    bool grown = true;
    for (;;) {
        // The waiting message is logged only when grow reported true, so a pause that stays the
        // same is not logged every round.
        if (grown)
            ZWS_LOG_WARN("Checking the stored Z/IP gateway again in %u s", pause.seconds);
        if (!recheck_pause(client, pause.length()))
            break;
        // A discovery that the web interface runs owns the lists meanwhile:
        // this check waits for the next pause.
        if (!client->discovery_running.load() && cached_gw_check(client, &client->stored, true) == 0) {
            {
                std::lock_guard<std::mutex> record(client->record_lock);
                client->stored_found = true;
            }
            // A nonzero result from found is only logged; the loop ends either way.
            if (found && found(user) != 0)
                ZWS_LOG_ERROR("Failed to start the network of the stored Z/IP gateway");
            break;
        }
        // Checked after a failed pass so that an ended recheck neither grows the pause nor logs.
        if (recheck_ended(client))
            break;
        grown = pause.grow();
    }
    // Cleared by the thread itself; the thread stays joinable until zwp_zwave_client_recheck_stop
    // joins it.
    client->rechecking = false;
}

} // namespace

// Starts the thread only when the stored gateway went unanswered, no thread was started before,
// the recheck has not ended and nothing is selected; otherwise 0 without starting. 22 only when
// the thread cannot be created.
int zwp_zwave_client_recheck_start(zwp_zwave_client_t *client, zwp_zwave_client_found_fn found, void *user)
{
    if (!client)
        return 22;
    std::lock_guard<std::mutex> guard(client->recheck_thread_lock);
    // joinable stays true after the thread ends until stop joins it, so a second start never runs
    // another recheck.
    if (!client->stored_unanswered || client->recheck_thread.joinable() || recheck_ended(client))
        return 0;
    {
        std::lock_guard<std::mutex> record(client->record_lock);
        if (client->selected)
            return 0;
    }
    // Set before the thread exists, so a caller sees true as soon as this returns.
    client->rechecking = true;
    try {
        client->recheck_thread = std::thread(recheck_run, client, found, user);
    } catch (const std::system_error &) {
        client->rechecking = false;
        ZWS_LOG_ERROR("Failed to create the thread that checks the stored Z/IP gateway again");
        return 22;
    }
    return 0;
}

void zwp_zwave_client_recheck_stop(zwp_zwave_client_t *client)
{
    if (!client)
        return;
    // Ending first wakes the pause and the pass, so the join below does not wait out a full pause.
    recheck_end(client);
    std::lock_guard<std::mutex> guard(client->recheck_thread_lock);
    if (client->recheck_thread.joinable())
        client->recheck_thread.join();
}

bool zwp_zwave_client_rechecking(const zwp_zwave_client_t *client)
{
    return client && client->rechecking.load();
}

// Succeeds once, after the recheck found the gateway and while nothing is selected; a gateway set
// before it wins.
int zwp_zwave_client_stored_take(zwp_zwave_client_t *client)
{
    if (!client)
        return 22;
    std::lock_guard<std::mutex> record(client->record_lock);
    if (client->selected || !client->stored_found)
        return 22;
    stored_choose(client, client->stored);
    return 0;
}

int zwp_zwave_client_gw_set(zwp_zwave_client_t *client, const zwp_gw_t *gw)
{
    if (!client || !gw)
        return 22;
    {
        // record_lock is released before store, which takes it again.
        std::lock_guard<std::mutex> record(client->record_lock);
        client->chosen = *gw;
        client->selected = true;
    }
    // The gateway set takes over at once from a stored one still awaited.
    recheck_end(client);
    // A failed write is only warned about; the set still returns 0.
    if (zwp_zwave_client_store(client, gw) != 0)
        ZWS_LOG_WARN("Failed to write ZIP server address to file");
    return 0;
}

int zwp_zwave_client_gw_get(const zwp_zwave_client_t *client, zwp_gw_t *gw)
{
    if (!client || !gw)
        return 22;
    std::lock_guard<std::mutex> record(client->record_lock);
    if (!client->selected)
        return 22;
    *gw = client->chosen;
    return 0;
}

int zwp_zwave_client_entries_get(const zwp_zwave_client_t *client, zwp_zip_entry_t entries[ZWP_ZIP_ENTRY_MAX])
{
    if (!client || !entries)
        return 22;
    std::lock_guard<std::mutex> record(client->record_lock);
    // Copies every slot; unused slots are zero, with flags 0.
    std::memcpy(entries, client->entries, sizeof client->entries);
    return 0;
}

int zwp_zwave_client_net_set(zwp_zwave_client_t *client, zwp_net_t *net)
{
    if (!client)
        return 22;
    // Stored without a lock.
    client->net = net;
    return 0;
}

zwp_net_t *zwp_zwave_client_net_get(const zwp_zwave_client_t *client) { return client ? client->net : nullptr; }

namespace {

struct discovery_pass {
    int ipv4;
    int mdns;
    int clear;
    const char *failure;
};
// Each family is emptied by its probe pass and added to by its mDNS pass.
constexpr discovery_pass discovery_passes[] = {
    {1, 0, 1, "IPv4 without MDNS discovery failed."},
    {1, 1, 0, "IPv4 with MDNS discovery failed."},
    {0, 0, 1, "IPv6 without MDNS discovery failed."},
    {0, 1, 0, "IPv6 with MDNS discovery failed."},
};

// Runs the four passes in order on the discovery thread and stops at the first failure, then
// returns the state to idle and clears discovery_running last.
void discovery_passes_run(zwp_zwave_client_t *client)
{
    zwu_thread_name_set("ANetDiscoveryStartHdlr", nullptr);
    for (const discovery_pass &pass : discovery_passes) {
        if (zwp_discovery_run(client, pass.ipv4, pass.mdns, pass.clear) != 0) {
            ZWS_LOG_ERROR("%s", pass.failure);
            break;
        }
    }
    discovery_state_clear(client);
    client->discovery_running = false;
}

void names_copy(const std::vector<uint8_t> &addrs, const std::vector<zwp_zwave_client_t::name_t> &names,
                size_t size, std::vector<zwp_discovered_gw_t> *out)
{
    // The names index is checked against the names size, since an allocation failure in the
    // callback can leave the names shorter than the addresses.
    const size_t count = addrs.size() / size;
    out->reserve(count);
    for (size_t i = 0; i < count; i++) {
        zwp_discovered_gw_t gw{};
        std::memcpy(gw.addr, addrs.data() + i * size, size);
        if (i < names.size() && names[i].first) {
            gw.has_name = true;
            gw.name = names[i].second;
        }
        out->push_back(std::move(gw));
    }
}

} // namespace

// Returns 0 without starting when a discovery is running or the state is nonzero, as it is during
// a start-up or recheck pass. Running and state 1 are set under discovery_lock before the thread
// starts; the previous thread is joined outside that lock.
int zwp_zwave_client_discovery_start(zwp_zwave_client_t *client)
{
    if (!client)
        return 22;
    std::lock_guard<std::mutex> guard(client->thread_lock);
    {
        std::lock_guard<std::mutex> lists(client->discovery_lock);
        // A discovery already runs (ours, or a pass of the start-up).
        if (client->discovery_running || client->state != 0)
            return 0;
        client->discovery_running = true;
        // Shown as running from now on, so that no answer after this start
        // shows the lists of an earlier discovery as final.
        client->state = 1;
    }
    // The previous thread has ended its passes; only its join is left.
    if (client->discovery_thread.joinable())
        client->discovery_thread.join();
    try {
        client->discovery_thread = std::thread(discovery_passes_run, client);
    } catch (const std::system_error &) {
        // Both marks are undone so that a later start is not refused.
        discovery_state_clear(client);
        client->discovery_running = false;
        ZWS_LOG_ERROR("Failed to create the gateway discovery thread");
        return 22;
    }
    return 0;
}

int zwp_zwave_client_discovery_snapshot_get(zwp_zwave_client_t *client, zwp_discovery_snapshot_t *snapshot)
{
    if (!client || !snapshot)
        return 22;
    try {
        std::lock_guard<std::mutex> lists(client->discovery_lock);
        snapshot->state = client->state;
        // The counters of the last family, in listing order, that has
        // gateways.
        const int family = client->ipv6_list.empty() ? 1 : 0;
        // With gateways only in IPv4, family is 1 and the IPv4 counters are shown; one IPv6
        // gateway switches to index 0.
        snapshot->received_reports = client->report[family];
        snapshot->total_reports = client->total[family];
        // Cleared first, so a reused snapshot does not keep addresses from an earlier call.
        snapshot->ipv4.clear();
        snapshot->ipv6.clear();
        names_copy(client->ipv4_list, client->ipv4_names, 4, &snapshot->ipv4);
        names_copy(client->ipv6_list, client->ipv6_names, 16, &snapshot->ipv6);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return 22;
    }
    return 0;
}
