#include "scene/zwscn_writer.h"

#include "scene/zwscn_state.h"
#include "util/zws_file.h"
#include "util/zws_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace zwscn {

namespace {

// The largest storage file read (the limits keep real ones far below).
constexpr size_t file_max = 4u << 20;
// A change of what decides the next run (an event's state, a schedule's
// last run) reaches the state file at most this often (monotonic seconds);
// report times alone wait for the network's exit.
constexpr uint64_t state_store_gap = 30;

} // namespace

bool key_valid(const char *key)
{
    for (int i = 0; i < 24; i++)
        if (!std::isxdigit(static_cast<unsigned char>(key[i])))
            return false;
    return key[24] == '\0';
}

std::string storage_path(const std::string &dir, const std::string &key)
{
    if (dir.empty())
        return {};
    return dir + (dir.back() == '/' ? "" : "/") + "scenes_" + key + ".dat";
}

namespace {

// Temporary files that a save cut short (the process died between writing
// and renaming) left beside the scene file: nothing reads them, and each
// would stay for good. No save of this file runs while it is loaded.
void leftovers_remove(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string name = dir + "/" + e->d_name;
        if (::unlink(name.c_str()) == 0)
            ZWS_LOG_INFORMATION("Removed '%s' left by an unfinished save", name.c_str());
    }
    ::closedir(d);
}

// Moves a refused file aside to the first of "<path>.bad", "<path>.bad.1",
// ... that is free: a second refusal must not take the first one's data.
void refused_keep(const std::string &path)
{
    for (unsigned k = 0; k < 10000; k++) {
        const std::string bad = path + ".bad" + (k == 0 ? std::string() : "." + std::to_string(k));
        struct stat st;
        if (::lstat(bad.c_str(), &st) == 0)
            continue;
        if (std::rename(path.c_str(), bad.c_str()) != 0)
            ZWS_LOG_ERROR("Failed to rename scene file '%s' to '%s': %s", path.c_str(), bad.c_str(),
                          std::strerror(errno));
        return;
    }
    ZWS_LOG_ERROR("Scene file '%s' refused: no free name to keep it under", path.c_str());
}

} // namespace

zwscn::store store_load(const std::string &path, bool *read_only, int *open_error)
{
    zwscn::store data;
    *read_only = false;
    *open_error = 0;
    if (path.empty())
        return data;
    leftovers_remove(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *open_error = errno;
        return data;
    }
    std::vector<uint8_t> bytes;
    bool read_ok = true;
    for (;;) {
        uint8_t chunk[8192];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZWS_LOG_ERROR("Failed to read scene file '%s': %s", path.c_str(), std::strerror(errno));
            read_ok = false;
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > file_max) {
            ZWS_LOG_ERROR("Scene file '%s' is larger than %zu bytes", path.c_str(), file_max);
            read_ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    std::string why;
    const int decoded = read_ok ? zwscn::store_decode(bytes.data(), bytes.size(), &data, &why) : -1;
    if (decoded == 0)
        return data;
    if (decoded == zwscn::store_newer) {
        // Written by a later build that ran before this one: its scenes come
        // back with it, so nothing here may write over them.
        ZWS_LOG_ERROR("Scene file '%s' has a %s: its scenes are not run and changes are refused until a build "
                      "that reads it runs",
                      path.c_str(), why.c_str());
        *read_only = true;
        return {};
    }
    if (read_ok)
        ZWS_LOG_ERROR("Scene file '%s' refused (%s): the network starts without scenes", path.c_str(), why.c_str());
    // Kept for inspection; the next save writes a new file.
    refused_keep(path);
    return {};
}

void unreadable_log(const std::string &path, int error)
{
    ZWS_LOG_ERROR("Failed to open scene file '%s': %s: its scenes are not run and changes are refused until it "
                  "can be read (tried again each minute and at each save)",
                  path.c_str(), std::strerror(error));
}

// What store_write gives when the file took `data` but its folder sync
// Writes `data` as the network's file (network lock held); 0,
// store_unsynced, ZWSCN_ERR_STORE or ZWSCN_ERR_MEMORY.
int store_write(const network &n, const zwscn::store &data)
{
    if (n.read_only) {
        ZWS_LOG_ERROR("Scene file '%s' is of a later format: change refused", n.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    if (n.unreadable) {
        ZWS_LOG_ERROR("Scene file '%s' cannot be read: change refused, so as not to write over its scenes",
                      n.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    if (n.path.empty())
        return ZWSCN_OK;
    try {
        const std::vector<uint8_t> bytes = zwscn::store_encode(data);
        bool replaced = false;
        if (zws_write_to_file_path_replaced(n.path.c_str(), reinterpret_cast<const char *>(bytes.data()),
                                            bytes.size(), &replaced) != 0) {
            if (!replaced)
                return ZWSCN_ERR_STORE;
            ZWS_LOG_ERROR("Scene file '%s' written but its folder not synced: the change holds, and the file is "
                          "written again at the next minute",
                          n.path.c_str());
            return store_unsynced;
        }
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    return ZWSCN_OK;
}

// The state file of a scene file: beside it, ".state" for ".dat".
std::string state_path_of(const std::string &path)
{
    if (path.empty())
        return {};
    const std::string dat = ".dat";
    const bool ends = path.size() >= dat.size() && path.compare(path.size() - dat.size(), dat.size(), dat) == 0;
    return (ends ? path.substr(0, path.size() - dat.size()) : path) + ".state";
}

// The states kept in the state file put onto the events and schedules read
// from the scene file. An event it keeps nothing for (a file from before
// states were kept, or one lost) starts from the state the host library's
// cache replays, stamped before the binding at `bound_at`: a state that
// did not change across a restart is no change, while a live report is
// never taken as a mere start. A missing or unreadable file keeps nothing.
state_held events_loaded(zwscn::store &data, const std::string &state_path, uint64_t bound_at)
{
    std::vector<uint8_t> bytes;
    if (!state_path.empty()) {
        leftovers_remove(state_path);
        const int fd = ::open(state_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            ZWS_LOG_ERROR("Failed to open scene state file '%s': %s", state_path.c_str(), std::strerror(errno));
        for (bool more = fd >= 0; more;) {
            uint8_t chunk[8192];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || bytes.size() + static_cast<size_t>(n) > file_max) {
                bytes.clear();
                break;
            }
            more = n > 0;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (!bytes.empty() && !zwscn::state_apply(bytes.data(), bytes.size(), &data))
        ZWS_LOG_ERROR("Scene state file '%s' refused: events start from what devices report next",
                      state_path.c_str());
    const auto start = [&](zwscn::entry &e) {
        if (!zwscn::event_has_state(e))
            e.baseline_before = bound_at;
    };
    for (zwscn::scene &sc : data.scenes)
        for (zwscn::entry &e : sc.events)
            start(e);
    for (zwscn::security_scene &ss : data.security_scenes)
        for (std::vector<zwscn::entry> &list : ss.events)
            for (zwscn::entry &e : list)
                start(e);
    return {zwscn::state_encode(data, true), zwscn::state_encode(data, false)};
}

// What to write of the network's states (network lock held): when what
// decides runs changed and the last write is a while ago, or with `now`
// (the network's exit) whenever anything changed.
state_write state_write_take(network &n, bool now)
{
    state_write w;
    // Scenes that could not be read leave their states as they are.
    if (n.read_only || n.unreadable || n.state_path.empty())
        return w;
    std::vector<uint8_t> bytes = zwscn::state_encode(n.data, true);
    if (bytes == n.state_stored)
        return w;
    std::vector<uint8_t> decisive = zwscn::state_encode(n.data, false);
    const bool recent = n.state_written != 0 && mono_now() - n.state_written < state_store_gap;
    if (!now && (decisive == n.state_decisive || recent))
        return w;
    w.path = n.state_path;
    w.bytes = std::move(bytes);
    w.decisive = std::move(decisive);
    w.due = true;
    return w;
}

void state_write_do(network &n, state_write &w)
{
    if (!w.due)
        return;
    bool ok = true;
    if (w.bytes.empty())
        ok = ::unlink(w.path.c_str()) == 0 || errno == ENOENT;
    else
        ok = zws_write_to_file_path(w.path.c_str(), reinterpret_cast<const char *>(w.bytes.data()), w.bytes.size()) ==
             0;
    std::lock_guard<std::mutex> guard(n.lock);
    // Tried again after the gap, not at every look.
    n.state_written = mono_now();
    if (!ok) {
        ZWS_LOG_ERROR("Failed to store the scenes' event states in '%s': a restart may run a scene for a state "
                      "that did not change, or miss one that did",
                      w.path.c_str());
        return;
    }
    if (w.path == n.state_path) {
        n.state_stored = std::move(w.bytes);
        n.state_decisive = std::move(w.decisive);
    }
}

// Writes the network's states if due (never with a lock held).
void states_store(network &n, bool now)
{
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        w = state_write_take(n, now);
    }
    state_write_do(n, w);
}

// The network's context id changed (a reset, or joining another network):
// its scenes are those stored under the new id.
void rekey(network &n, const std::string &key)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        if (key == n.key)
            return;
        path = storage_path(n.param.stor_dir, key);
    }
    // The old network's states stay with its scenes.
    states_store(n, true);
    bool read_only = false;
    int open_error = 0;
    zwscn::store data = store_load(path, &read_only, &open_error);
    if (open_error != 0)
        unreadable_log(path, open_error);
    const std::string state_path = state_path_of(path);
    state_held held = events_loaded(data, state_path, clock_now());
    std::lock_guard<std::mutex> guard(n.lock);
    ZWS_LOG_INFORMATION("Network context changed from %s to %s: the scenes of the new one apply", n.key.c_str(),
                        key.c_str());
    // The old network's file gets what it still lacks, while it is its own.
    if (n.unstored && store_write(n, n.data) < ZWSCN_OK)
        ZWS_LOG_ERROR("Scene file '%s' left without the last security state", n.path.c_str());
    n.key = key;
    n.path = path;
    n.read_only = read_only;
    n.unreadable = open_error != 0;
    n.unstored = false;
    n.data = std::move(data);
    n.state_path = state_path;
    n.state_stored = std::move(held.stored);
    n.state_decisive = std::move(held.decisive);
    for (zwscn::scene &sc : n.data.scenes)
        sc.generation = ++n.generation;
    watch_note(n);
}

// Reads a file that could not be opened before (network lock held); its
// scenes take the place of the empty set once it opens.
void load_again(network &n)
{
    bool read_only = false;
    int open_error = 0;
    zwscn::store data = store_load(n.path, &read_only, &open_error);
    if (open_error != 0)
        return;
    state_held held = events_loaded(data, n.state_path, clock_now());
    n.read_only = read_only;
    n.unreadable = false;
    n.data = std::move(data);
    n.state_stored = std::move(held.stored);
    n.state_decisive = std::move(held.decisive);
    for (zwscn::scene &sc : n.data.scenes)
        sc.generation = ++n.generation;
    watch_note(n);
    ZWS_LOG_INFORMATION("Scene file '%s' read: %zu scenes and %zu security scenes", n.path.c_str(),
                        n.data.scenes.size(), n.data.security_scenes.size());
}

// At a new minute: a file out of reach is read again, and what memory holds
// that the file lacks is written again (Scene thread).
void storage_check(network &n)
{
    std::lock_guard<std::mutex> guard(n.lock);
    if (n.unreadable) {
        try {
            load_again(n);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
        }
        return;
    }
    if (!n.unstored)
        return;
    const int written = store_write(n, n.data);
    if (written == ZWSCN_OK)
        ZWS_LOG_INFORMATION("Scene file '%s' written: it holds the state again", n.path.c_str());
    n.unstored = written != ZWSCN_OK;
}

} // namespace zwscn
