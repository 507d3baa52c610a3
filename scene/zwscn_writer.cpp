#include "scene/zwscn_writer.h"

#include "scene/zwscn_state.h"
#include "util/zws_file.h"
#include "util/zws_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>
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
        std::string bad = path + ".bad";
        if (k != 0) {
            bad += '.';
            bad += std::to_string(k);
        }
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


// Removes the state file of a scene file whose scenes are gone: ids start
// again from 1, and a rebuilt alarm must not inherit the old states.
void states_drop(const std::string &state_path, const char *why)
{
    if (state_path.empty())
        return;
    if (::unlink(state_path.c_str()) == 0)
        ZWS_LOG_WARN("Scene state file '%s' removed: %s", state_path.c_str(), why);
    else if (errno != ENOENT)
        ZWS_LOG_ERROR("Failed to remove scene state file '%s': %s", state_path.c_str(), std::strerror(errno));
}

// The states kept in the state file put onto the events and schedules read
// from the scene file named `name`. A state file written beside another
// scene file is not applied; one from before state files named theirs is
// taken once, since its scene file is here and read whole, and written anew
// in the current form. Every event starts from the state the host library's
// cache replays, stamped before the binding at `bound_at`, where that state
// is newer than the kept one: a state that did not change across a restart
// is no change, while a live report is never taken as a mere start.
state_held events_loaded(store &data, const std::string &state_path, uint64_t bound_at,
                         const scene_file_name &name)
{
    state_held held;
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
    if (!bytes.empty()) {
        switch (state_apply(bytes.data(), bytes.size(), name, true, &data)) {
        case state_result::applied:
            break;
        case state_result::applied_old:
            held.migrate = true;
            break;
        case state_result::other_file:
        case state_result::old_refused:
            ZWS_LOG_WARN("Scene state file '%s' belongs to another scene file: events start from what devices "
                         "report next",
                         state_path.c_str());
            break;
        case state_result::refused:
            ZWS_LOG_ERROR("Scene state file '%s' refused: events start from what devices report next",
                          state_path.c_str());
            break;
        }
    }
    const auto start = [&](entry &e) {
        e.baseline_before = bound_at;
        e.kept = event_has_state(e);
    };
    for (scene &sc : data.scenes)
        for (entry &e : sc.events)
            start(e);
    for (security_scene &ss : data.security_scenes)
        for (std::vector<entry> &list : ss.events)
            for (entry &e : list)
                start(e);
    held.stored = state_encode(data, true, name);
    held.decisive = state_encode(data, false, name);
    // What is on disk in another form is not what memory would write.
    if (held.migrate)
        held.stored.clear();
    return held;
}

} // namespace

files_read files_load(const std::string &path, uint64_t bound_at)
{
    files_read out;
    if (path.empty())
        return out;
    leftovers_remove(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            out.open_error = errno;
            return out;
        }
        // No scene file: no state beside it belongs to anything.
        states_drop(state_path_of(path), "its scene file is missing");
        return out;
    }
    std::vector<uint8_t> bytes;
    bool too_large = false;
    for (;;) {
        uint8_t chunk[8192];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The card failed, not the file: it stays as it is, out of
            // reach, as one that cannot be opened.
            out.open_error = errno;
            out.read_error = true;
            ::close(fd);
            return out;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > file_max) {
            ZWS_LOG_ERROR("Scene file '%s' is larger than %zu bytes", path.c_str(), file_max);
            too_large = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    std::string why;
    const int decoded = too_large ? -1 : store_decode(bytes.data(), bytes.size(), &out.data, &why);
    if (decoded == 0) {
        out.name = scene_file_name_of(bytes);
        out.held = events_loaded(out.data, state_path_of(path), bound_at, out.name);
        return out;
    }
    out.data = {};
    if (decoded == store_newer) {
        // Written by a later build that ran before this one: its scenes come
        // back with it, so nothing here may write over them.
        ZWS_LOG_ERROR("Scene file '%s' has a %s: its scenes are not run and changes are refused until a build "
                      "that reads it runs",
                      path.c_str(), why.c_str());
        out.read_only = true;
        return out;
    }
    if (!too_large)
        ZWS_LOG_ERROR("Scene file '%s' refused (%s): the network starts without scenes", path.c_str(), why.c_str());
    // Kept for inspection; the next save writes a new file. The states
    // beside it were of its scenes, not of the ones that come next.
    refused_keep(path);
    states_drop(state_path_of(path), "its scene file was refused");
    return out;
}

void unreadable_log(const std::string &path, const files_read &read)
{
    ZWS_LOG_ERROR("Failed to %s scene file '%s': %s: its scenes are not run and changes are refused until it "
                  "can be read (tried again each minute and at each save)",
                  read.read_error ? "read" : "open", path.c_str(), std::strerror(read.open_error));
}

void files_take(network &n, files_read &read)
{
    n.read_only = read.read_only;
    n.unreadable = read.open_error != 0;
    n.data = std::move(read.data);
    n.changes = n.stored = 0;
    n.store_failed = false;
    n.scene_name = read.name;
    n.state_stored = std::move(read.held.stored);
    n.state_decisive = std::move(read.held.decisive);
    n.state_name = read.name;
    n.state_urgent = read.held.migrate;
    for (scene &sc : n.data.scenes)
        sc.generation = ++n.generation;
    watch_note(n);
}

int store_refusal(const network &n)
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
    return ZWSCN_OK;
}

int store_bytes_write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    if (path.empty())
        return ZWSCN_OK;
    bool replaced = false;
    if (zws_write_to_file_path_replaced(path.c_str(), reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                                        &replaced) != 0) {
        if (!replaced)
            return ZWSCN_ERR_STORE;
        ZWS_LOG_ERROR("Scene file '%s' written but its folder not synced: the change holds, and the file is "
                      "written again at the next minute",
                      path.c_str());
        return store_unsynced;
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

namespace {

writer_hooks writer_hooks_get();

// A write of the state file, taken under the network's lock and made
// without it.
struct state_write {
    std::string path;
    std::vector<uint8_t> bytes, decisive;
    scene_file_name name;
    uint64_t taken = 0; // monotonic time of the snapshot
    bool due = false;
};

// What to write of the network's states (network lock held): when what
// decides runs changed and the last write is a while ago, at once when a
// security event's state changed or the scene file beside it is another
// now, and with `now` (the network's exit) whenever anything changed.
state_write state_write_take(network &n, bool now)
{
    state_write w;
    // Scenes that could not be read leave their states as they are.
    if (n.read_only || n.unreadable || n.state_path.empty())
        return w;
    std::vector<uint8_t> bytes = state_encode(n.data, true, n.scene_name);
    const bool urgent = n.state_urgent;
    n.state_urgent = false;
    if (bytes == n.state_stored)
        return w;
    std::vector<uint8_t> decisive = state_encode(n.data, false, n.scene_name);
    const bool recent = n.state_written != 0 && mono_now() - n.state_written < state_store_gap;
    const bool renamed = !n.state_stored.empty() && !(n.state_name == n.scene_name);
    if (!now && !urgent && !renamed && (decisive == n.state_decisive || recent))
        return w;
    w.path = n.state_path;
    w.bytes = std::move(bytes);
    w.decisive = std::move(decisive);
    w.name = n.scene_name;
    w.taken = mono_now();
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
    // Tried again after the gap, not at every look; the gap counts from the
    // snapshot, not from the end of a slow write.
    n.state_written = w.taken;
    if (!ok) {
        ZWS_LOG_ERROR("Failed to store the scenes' event states in '%s': a restart may run a scene for a state "
                      "that did not change, or miss one that did",
                      w.path.c_str());
        return;
    }
    if (w.path == n.state_path) {
        n.state_stored = std::move(w.bytes);
        n.state_decisive = std::move(w.decisive);
        n.state_name = w.name;
    }
}

// Writes what the scene file lacks from a snapshot taken under the
// network's lock (io_lock held): a change memory took and the file does
// not hold yet at once, after a failed write at each new minute, and
// everything at the last write (`last`).
void scene_file_catch_up(network &n, bool new_minute, bool last)
{
    std::vector<uint8_t> bytes;
    std::string path;
    uint64_t seq = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        failed = n.store_failed;
        const bool lacking = n.changes != n.stored;
        const bool due = (lacking && (!failed || new_minute || last)) || (failed && (new_minute || last));
        if (!due || n.read_only || n.unreadable || n.path.empty())
            return;
        try {
            bytes = store_encode(n.data);
        } catch (const std::bad_alloc &) {
            ZWS_LOG_ERROR("Failed to allocate memory");
            n.store_failed = true;
            return;
        }
        path = n.path;
        seq = n.changes;
    }
    const int written = store_bytes_write(path, bytes);
    // Work that waited for this write goes on, whatever became of it.
    struct wake_after {
        ~wake_after() { writer_hooks_get().written(); }
    } wake;
    std::lock_guard<std::mutex> guard(n.lock);
    if (path != n.path)
        return;
    if (written == ZWSCN_OK || written == store_unsynced) {
        n.stored = std::max(n.stored, seq);
        n.scene_name = scene_file_name_of(bytes);
    }
    if (written == ZWSCN_OK) {
        if (failed)
            ZWS_LOG_INFORMATION("Scene file '%s' written: it holds the state again", path.c_str());
        n.store_failed = false;
        return;
    }
    if (written != store_unsynced && !failed)
        ZWS_LOG_ERROR("Failed to store the security scenes' state: it holds, and the write is tried again at "
                      "the next minute");
    n.store_failed = true;
}

// Reads a file that could not be read before (io_lock held); its scenes
// take the place of the empty set once it can be read, and their events
// ask the host library's cache where they start from.
bool reread(network &n)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        path = n.path;
    }
    files_read read = files_load(path, clock_now());
    if (read.open_error != 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        files_take(n, read);
        ZWS_LOG_INFORMATION("Scene file '%s' read: %zu scenes and %zu security scenes", n.path.c_str(),
                            n.data.scenes.size(), n.data.security_scenes.size());
    }
    writer_hooks_get().read_again(n.ctx);
    return true;
}

// The network's context id changed (a reset, or joining another network):
// its scenes are those stored under the new id (io_lock held). The old
// network's files first get what they lack, while they are its own.
void rekey(network &n, const std::string &key)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        if (key == n.key)
            return;
        path = storage_path(n.param.stor_dir, key);
    }
    scene_file_catch_up(n, false, true);
    {
        state_write w;
        {
            std::lock_guard<std::mutex> guard(n.lock);
            w = state_write_take(n, true);
        }
        state_write_do(n, w);
    }
    bool lacking = false;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        lacking = n.changes != n.stored || n.store_failed;
    }
    if (lacking)
        ZWS_LOG_ERROR("Scene file '%s' left without the last security state", n.path.c_str());
    files_read read = files_load(path, clock_now());
    if (read.open_error != 0)
        unreadable_log(path, read);
    {
        std::lock_guard<std::mutex> guard(n.lock);
        ZWS_LOG_INFORMATION("Network context changed from %s to %s: the scenes of the new one apply", n.key.c_str(),
                            key.c_str());
        n.key = key;
        n.path = path;
        n.state_path = state_path_of(path);
        files_take(n, read);
    }
    writer_hooks_get().read_again(n.ctx);
}

// The writer: one pass over a network (io_lock held).
void storage_pass(network &n)
{
    const auto minute = static_cast<int64_t>(clock_now() / 60);
    const bool new_minute = minute != n.store_minute;
    n.store_minute = minute;
    std::string key;
    bool unreadable = false;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        key = n.key_wanted;
        n.key_wanted.clear();
        unreadable = n.unreadable;
    }
    try {
        if (!key.empty())
            rekey(n, key);
        else if (unreadable && new_minute)
            reread(n);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
    scene_file_catch_up(n, new_minute, false);
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        w = state_write_take(n, false);
    }
    state_write_do(n, w);
}

struct writer_thread {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    bool kicked = false;
    writer_hooks hooks{}; // set at the start, before the thread runs
};

// Never destroyed, as the library's record.
writer_thread &writer()
{
    static writer_thread *instance = new writer_thread;
    return *instance;
}

writer_hooks writer_hooks_get()
{
    writer_thread &w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    return w.hooks;
}

void writer_loop()
{
    writer_thread &w = writer();
    std::unique_lock<std::mutex> guard(w.lock);
    while (!w.stopping) {
        w.kicked = false;
        guard.unlock();
        for (const network_p &n : w.hooks.networks()) {
            std::lock_guard<std::mutex> io(n->io_lock);
            if (n->bound)
                storage_pass(*n);
        }
        guard.lock();
        if (!w.kicked && !w.stopping)
            w.wake.wait_for(guard, std::chrono::seconds(1));
    }
}

} // namespace

bool read_again(network &n)
{
    try {
        return reread(n);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
        return false;
    }
}

void states_write_now(network &n)
{
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        w = state_write_take(n, true);
    }
    state_write_do(n, w);
}

void storage_last(network &n)
{
    std::lock_guard<std::mutex> io(n.io_lock);
    scene_file_catch_up(n, false, true);
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        w = state_write_take(n, true);
    }
    state_write_do(n, w);
    // Only the view is kept of an unbound network.
    std::lock_guard<std::mutex> guard(n.lock);
    n.data = {};
}

int writer_start(const writer_hooks &hooks)
{
    writer_thread &w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.running)
        return ZWSCN_OK;
    w.stopping = false;
    w.hooks = hooks;
    // Named apart from the Scene thread, after the thread that starts it
    // ("SceneStore" in the daemon): a thread takes its creator's name.
    char name[16] = {};
    const bool named = prctl(PR_GET_NAME, name, 0, 0, 0) == 0;
    if (named)
        prctl(PR_SET_NAME, (std::string(name).substr(0, 10) + "Store").c_str(), 0, 0, 0);
    try {
        w.thread = std::thread(writer_loop);
    } catch (const std::system_error &) {
        ZWS_LOG_ERROR("Failed to start the scene storage thread");
        if (named)
            prctl(PR_SET_NAME, name, 0, 0, 0);
        return ZWSCN_ERR_MEMORY;
    }
    if (named)
        prctl(PR_SET_NAME, name, 0, 0, 0);
    w.running = true;
    return ZWSCN_OK;
}

void writer_stop()
{
    writer_thread &w = writer();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.running)
            return;
        w.stopping = true;
        w.wake.notify_all();
        thread = std::move(w.thread);
    }
    if (thread.get_id() != std::this_thread::get_id())
        thread.join();
    else
        thread.detach();
    std::lock_guard<std::mutex> guard(w.lock);
    w.running = false;
    w.stopping = false;
}

void writer_kick()
{
    writer_thread &w = writer();
    std::lock_guard<std::mutex> guard(w.lock);
    w.kicked = true;
    w.wake.notify_all();
}

} // namespace zwscn
