#include "scene/zwscn_writer.h"

#include "scene/zwscn_event.h"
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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace zwscn {

namespace {

// The largest storage file read (the limits keep real ones far below).
constexpr size_t file_max = 4u << 20;
// A change of what decides the next run (an event's state, a schedule's
// last run) reaches the state file at most this often (monotonic seconds),
// and a state file that could not be written is tried again after as long;
// report times alone wait for the network's exit.
constexpr uint64_t state_store_gap = 30;
static_assert(sizeof(zwscn_init_network_t::ctx_persistent) == key_length + 1,
              "the binding's context id is the storage key with its NUL");

// A scene file's name ends so; its state file's ends in ".state" instead.
constexpr const char *scene_suffix = ".dat";

// The state file of a scene file: beside it, ".state" for ".dat".
std::string state_path_of(const std::string &path)
{
    if (path.empty())
        return {};
    const std::string dat = scene_suffix;
    const bool ends = path.size() >= dat.size() && path.compare(path.size() - dat.size(), dat.size(), dat) == 0;
    return (ends ? path.substr(0, path.size() - dat.size()) : path) + ".state";
}

} // namespace

bool key_valid(const char *key)
{
    for (size_t i = 0; i < key_length; i++)
        if (!std::isxdigit(static_cast<unsigned char>(key[i])))
            return false;
    return key[key_length] == '\0';
}

std::string storage_path(const std::string &dir, const std::string &key)
{
    if (dir.empty())
        return {};
    return dir + (dir.back() == '/' ? "" : "/") + "scenes_" + key + scene_suffix;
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
// in the current form. Where each event starts from, of the kept state and
// the host library's cache, is for events_start (zwscn_event) to mark.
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
    events_start(data, bound_at);
    held.stored = state_encode(data, true, name);
    held.decisive = state_encode(data, false, name);
    // What is on disk in another form is not what memory would write.
    if (held.migrate)
        held.stored.clear();
    return held;
}

files_read files_load(const std::string &path, uint64_t bound_at)
{
    files_read out;
    out.path = path;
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

// Takes what was read as the network's (network lock held): the scenes
// and the books of their files, under the context id `key`.
void files_take(network &n, files_read &read, const std::string &key)
{
    file_books b;
    b.key = key;
    b.path = read.path;
    b.state_path = state_path_of(read.path);
    b.read_only = read.read_only;
    b.unreadable = read.open_error != 0;
    b.scene_name = read.name;
    b.state_stored = std::move(read.held.stored);
    b.state_decisive = std::move(read.held.decisive);
    b.state_name = read.name;
    b.state_urgent = read.held.migrate;
    n.files = std::move(b);
    n.data = std::move(read.data);
    for (scene &sc : n.data.scenes)
        sc.serial = sc.generation = generation_next(n);
    watch_note(n);
}

// Takes scenes that memory kept, with the books of their file, as the
// network's (network lock held): they are other scenes to the runs queued
// before, and their events start from `start_at`.
void memory_take(network &n, files_left &kept, uint64_t start_at)
{
    n.files = std::move(kept.books);
    n.data = std::move(kept.data);
    for (scene &sc : n.data.scenes)
        sc.serial = sc.generation = generation_next(n);
    events_start(n.data, start_at);
    watch_note(n);
}

// Whether a file lacks what memory holds of it, or its last write failed.
bool books_lacking(const file_books &b)
{
    return (b.changes != b.stored || b.store_failed) && !b.read_only && !b.unreadable && !b.path.empty();
}

// The same, or the state file beside it could not take the events' states:
// the scenes are still the truth of where their events stand.
bool files_lacking(const file_books &b)
{
    return books_lacking(b) || (b.state_failed && !b.read_only && !b.unreadable && !b.state_path.empty());
}

// Scenes of networks taken out of service whose file lacks what they hold,
// by the path of that file: a binding of their key in this process takes
// them back, and the library's shutdown writes them a last time.
std::mutex g_kept_lock;
std::vector<files_left> g_kept;

bool kept_take(const std::string &path, files_left *out)
{
    std::lock_guard<std::mutex> guard(g_kept_lock);
    const auto it = std::find_if(g_kept.begin(), g_kept.end(), [&](const files_left &f) { return f.books.path == path; });
    if (it == g_kept.end())
        return false;
    *out = std::move(*it);
    g_kept.erase(it);
    return true;
}

} // namespace

void kept_put(files_left kept)
{
    ZWS_LOG_ERROR("Scene file '%s' or its state file lacks what its scenes hold: memory keeps them for the next "
                  "binding of its context id",
                  kept.books.path.c_str());
    std::lock_guard<std::mutex> guard(g_kept_lock);
    g_kept.push_back(std::move(kept));
}

namespace {

// The books of the scene file at `path` and the scenes they keep (network
// lock held): the network's own, or those of scenes a new context id
// replaced; null when neither holds it any more.
struct books_ref {
    file_books *books = nullptr;
    store *data = nullptr;
};
books_ref books_of(network &n, const std::string &path)
{
    if (n.files.path == path)
        return {&n.files, &n.data};
    for (files_left &left : n.left)
        if (left.books.path == path)
            return {&left.books, &left.data};
    return {};
}

} // namespace

bool storage_holds(network &n, const std::string &path)
{
    std::lock_guard<std::mutex> guard(n.lock);
    return !path.empty() && books_of(n, path).books != nullptr;
}

int storage_open(network &n, int64_t minute)
{
    const std::string key = n.param.ctx_persistent;
    const std::string path = storage_path(n.param.stor_dir, key);
    if (path.empty())
        ZWS_LOG_WARN("Scene library: no storage directory; scenes are not kept across restarts");
    try {
        files_left kept;
        if (kept_take(path, &kept)) {
            // The file lacks what these scenes hold: they are the truth.
            ZWS_LOG_INFORMATION("Scene file '%s': its scenes come from memory, which holds changes the file lacks",
                                path.c_str());
            std::lock_guard<std::mutex> guard(n.lock);
            memory_take(n, kept, clock_now());
        } else {
            files_read read = files_load(path, clock_now());
            if (read.open_error != 0)
                unreadable_log(path, read);
            std::lock_guard<std::mutex> guard(n.lock);
            files_take(n, read, key);
        }
        // Nothing took a report yet: the cache asked at zwscn_cache_get_set
        // is all there is to start from.
        events_begin(n, nullptr);
    } catch (const std::bad_alloc &) {
        return ZWSCN_ERR_MEMORY;
    }
    // A file out of reach is read again at the next minute, not at once.
    n.store_minute = minute;
    return ZWSCN_OK;
}

namespace {

int books_refusal(const file_books &b)
{
    if (b.read_only) {
        ZWS_LOG_ERROR("Scene file '%s' is of a later format: change refused", b.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    if (b.unreadable) {
        ZWS_LOG_ERROR("Scene file '%s' cannot be read: change refused, so as not to write over its scenes",
                      b.path.c_str());
        return ZWSCN_ERR_STORE;
    }
    return ZWSCN_OK;
}

} // namespace

int store_refusal(const network &n) { return books_refusal(n.files); }

void change_note(network &n)
{
    n.files.changes++;
    writer_kick(n);
}

void states_urgent(network &n)
{
    n.files.state_urgent = true;
    writer_kick(n);
}

namespace {

// What store_bytes_write gives when the file took the bytes but its folder
// sync failed: the new file is in place, and may not survive a crash.
constexpr int store_unsynced = 1;

// Writes a snapshot's bytes as the scene file (no lock held); 0,
// store_unsynced or ZWSCN_ERR_STORE.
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

// What the storage threads need of the Scene thread's side, handed over at
// the library's start.
std::mutex g_hooks_lock;
writer_hooks g_hooks{};

writer_hooks hooks_get()
{
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    return g_hooks;
}

// A storage thread takes a name after the Scene thread's ("SceneStore",
// "SceneRead" in the daemon).
void thread_name_take(const char *suffix)
{
    const writer_hooks hooks = hooks_get();
    if (!hooks.scene_thread_name)
        return;
    char name[thread_name_size] = {};
    hooks.scene_thread_name(name, sizeof name);
    prctl(PR_SET_NAME, (std::string(name).substr(0, 10) + suffix).c_str(), 0, 0, 0);
}

// Why a scene file is written: behind a change memory took, at a new
// minute (after a failed write too), at the last write of its scenes (the
// network's exit, or a new context id that replaced them), for an owner's
// arm, disarm or clear that waits for it, or for an owner's save or delete
// that takes effect once written.
enum class write_for { behind, new_minute, last, owner, config };

// A write of the state file, taken under the network's lock and made
// without it.
struct state_write {
    std::string scene_path; // whose books it is written for
    std::string path;
    std::vector<uint8_t> bytes, decisive;
    scene_file_name name;
    uint64_t taken = 0; // monotonic time of the snapshot
    bool due = false;
};

// What to write of the states of scenes `data` (network lock held): when
// what decides runs changed and the last write is a while ago, at once when
// a security event's state changed or the scene file beside it is another
// now, and with `now` (an owner's change, the last write) whenever anything
// changed. A write that failed is tried again after the gap, whatever
// changed meanwhile: a card that refuses it would refuse it at every look.
state_write state_write_take(file_books &b, const store &data, bool now)
{
    state_write w;
    // Scenes that could not be read leave their states as they are.
    if (b.read_only || b.unreadable || b.state_path.empty())
        return w;
    std::vector<uint8_t> bytes = state_encode(data, true, b.scene_name);
    const bool recent = b.state_written != 0 && mono_now() - b.state_written < state_store_gap;
    if (!now && b.state_failed && recent)
        return w;
    const bool urgent = b.state_urgent;
    b.state_urgent = false;
    if (bytes == b.state_stored)
        return w;
    std::vector<uint8_t> decisive = state_encode(data, false, b.scene_name);
    const bool renamed = !b.state_stored.empty() && !(b.state_name == b.scene_name);
    if (!now && !urgent && !renamed && (decisive == b.state_decisive || recent))
        return w;
    w.scene_path = b.path;
    w.path = b.state_path;
    w.bytes = std::move(bytes);
    w.decisive = std::move(decisive);
    w.name = b.scene_name;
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
    if (!ok)
        ZWS_LOG_ERROR("Failed to store the scenes' event states in '%s': a restart may run a scene for a state "
                      "that did not change, or miss one that did",
                      w.path.c_str());
    std::lock_guard<std::mutex> guard(n.lock);
    file_books *b = books_of(n, w.scene_path).books;
    if (!b || b->state_path != w.path)
        return;
    // The gap counts from the snapshot, not from the end of a slow write.
    b->state_written = w.taken;
    b->state_failed = !ok;
    if (ok) {
        b->state_stored = std::move(w.bytes);
        b->state_decisive = std::move(w.decisive);
        b->state_name = w.name;
    }
}

void states_write(network &n, const std::string &scene_path, bool now)
{
    state_write w;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        const books_ref at = books_of(n, scene_path);
        if (!at.books)
            return;
        w = state_write_take(*at.books, *at.data, now);
    }
    state_write_do(n, w);
}

// What a write of a scene file takes under the network's lock: the bytes of
// what memory holds, or for an owner's save or delete of what it will hold
// with the change; empty when the file lacks nothing.
struct scene_snapshot {
    write_for why = write_for::behind;
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t seq = 0;     // how many of memory's changes it holds
    bool failed = false;  // the write before it failed
    config_change change; // an owner's save or delete
    std::vector<cache_ask> asks; // what its events watch
};

// The snapshot of the books' file (network lock held): 0, or the refusal of
// an owner's save or delete (the file's, or the change's own).
int snapshot_take(network &n, const books_ref &at, write_for why, const config_change &change,
                  scene_snapshot *s)
{
    const file_books &b = *at.books;
    s->why = why;
    s->path = b.path;
    s->seq = b.changes;
    s->failed = b.store_failed;
    if (why == write_for::config) {
        // The change's own refusal (no such scene, a limit) first.
        store candidate = *at.data;
        if (const int made = change(n, candidate); made != ZWSCN_OK)
            return made;
        if (const int refused = books_refusal(b); refused != ZWSCN_OK)
            return refused;
        s->bytes = store_encode(candidate);
        s->change = change;
        return ZWSCN_OK;
    }
    const bool lacking = b.changes != b.stored;
    const bool again = why == write_for::new_minute || why == write_for::last;
    const bool due = (lacking && (!b.store_failed || again || why == write_for::owner)) || (b.store_failed && again);
    if (due && !b.read_only && !b.unreadable && !b.path.empty())
        s->bytes = store_encode(*at.data);
    return ZWSCN_OK;
}

// Writes a snapshot as its scene file and keeps the books of that file
// (no lock held): how many of memory's changes the file holds, what names
// it for the state file beside it, whether the write failed. An owner's
// save or delete is taken by memory here, once the file holds it. 0 when
// the file holds the snapshot (also when only its folder sync failed; the
// file is written again at the next minute), or ZWSCN_ERR_STORE.
int snapshot_write(network &n, scene_snapshot &s)
{
    if (s.bytes.empty())
        return ZWSCN_OK;
    const int written = store_bytes_write(s.path, s.bytes);
    const bool took = written != ZWSCN_ERR_STORE;
    // The states the save's events watch, asked before memory takes it.
    std::vector<job> answers;
    if (s.change && took)
        cache_replays(n, s.asks, &answers);
    // Under the network's lock: the books, and memory's take of an owner's
    // save or delete; true when that left events to start.
    const auto books_update = [&]() -> bool {
        std::lock_guard<std::mutex> guard(n.lock);
        // A save made while a new context id replaced its scenes is in the
        // books they left.
        const books_ref at = books_of(n, s.path);
        if (!at.books || (s.change && !took))
            return false;
        file_books &b = *at.books;
        bool starting = false;
        if (s.change) {
            if (s.change(n, *at.data) != ZWSCN_OK)
                ZWS_LOG_ERROR("Scene change made on the file could not be made again in memory");
            if (at.data == &n.data) {
                watch_note(n);
                starting = events_unstarted(n.data);
            }
            // The file held every change memory had taken, and none came
            // while it was written: it holds them all.
            const bool alone = b.changes == s.seq;
            b.changes++;
            if (alone)
                s.seq = b.changes;
        }
        if (took) {
            b.stored = std::max(b.stored, s.seq);
            b.scene_name = scene_file_name_of(s.bytes);
        }
        if (written == ZWSCN_OK) {
            if (s.failed && s.why != write_for::config)
                ZWS_LOG_INFORMATION("Scene file '%s' written: it holds the state again", s.path.c_str());
            b.store_failed = false;
            return starting;
        }
        if (written == ZWSCN_ERR_STORE && s.why == write_for::owner)
            ZWS_LOG_ERROR("Security scene state not stored: it holds, and the write is tried again at each new "
                          "minute");
        else if (written == ZWSCN_ERR_STORE && s.why != write_for::config && !s.failed)
            ZWS_LOG_ERROR("Failed to store the security scenes' state: it holds, and the write is tried again at "
                          "the next minute");
        b.store_failed = true;
        return starting;
    };
    // An owner's save or delete takes its place in the network's stream
    // when memory takes it: the events it added start there.
    if (s.change)
        hooks_get().config_take(n, books_update, std::move(answers));
    else
        books_update();
    return written == store_unsynced ? ZWSCN_OK : written;
}

// Writes what the scene file at `path` lacks and then the state file
// beside it (io_lock held): the snapshot of memory's scenes of that file
// (the network's own, or scenes a new context id replaced) written by
// snapshot_write. The state file waits for a write of the owner's that the
// card refused, and is written at once for the owner's changes and at the
// last write. 0, or the refusal or failure of an owner's save or delete, or
// ZWSCN_ERR_STORE.
int files_write(network &n, const std::string &path, write_for why, const config_change &change = {},
                const std::vector<cache_ask> &asks = {})
{
    scene_snapshot s;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        const books_ref at = books_of(n, path);
        if (!at.books)
            return why == write_for::config ? ZWSCN_ERR_NOT_FOUND : ZWSCN_OK;
        if (const int refused = snapshot_take(n, at, why, change, &s); refused != ZWSCN_OK)
            return refused;
        s.asks = asks;
    }
    const int written = snapshot_write(n, s);
    const bool owners = why == write_for::owner || why == write_for::config;
    if (written != ZWSCN_OK && owners)
        return written;
    states_write(n, path, owners || why == write_for::last);
    return written;
}

// Writes what the files of scenes a new context id replaced lack (io_lock
// held): at once after they left, as their last write, and after a write
// that failed at each new minute, until the file holds them. The network
// keeps them meanwhile, and while it is bound, so that a change back to
// their id finds them as they were.
void files_left_write(network &n, bool new_minute)
{
    std::vector<std::pair<std::string, write_for>> due;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        for (files_left &f : n.left) {
            if (!f.written || new_minute)
                due.emplace_back(f.books.path, f.written ? write_for::new_minute : write_for::last);
            f.written = true;
        }
    }
    for (const auto &[path, why] : due) {
        files_write(n, path, why);
        std::lock_guard<std::mutex> guard(n.lock);
        const books_ref at = books_of(n, path);
        if (at.books && at.books != &n.files && books_lacking(*at.books) && why == write_for::last)
            ZWS_LOG_ERROR("Scene file '%s' of the context left lacks the last security state: it is written again "
                          "at each new minute",
                          path.c_str());
    }
}

// Asks the host library's cache, where scenes read are handed over, for
// the states their events watch (no lock held): asked later, when the
// Scene thread takes them, the cache could hold a report that waits behind
// them, and a "still open" would leave no trace of the "open" before it.
void answers_ask(network &n, const std::vector<cache_ask> &asks, files_read *read)
{
    cache_replays(n, asks, &read->answers);
}
void answers_ask(network &n, const store &data, files_read *read) { answers_ask(n, cache_asks(data, false), read); }

// Reads a file that could not be read before (io_lock held, so no wait):
// its scenes take the place of the empty set once it can be read: the Scene
// thread takes them in the network's stream, asks the host library's cache
// where their events start from, and looks at the current minute again.
void reread(network &n)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        path = n.files.path;
    }
    files_read read = files_load(path, clock_now());
    if (read.open_error != 0)
        return;
    answers_ask(n, read.data, &read);
    hooks_get().hand_over(n, std::make_shared<files_read>(std::move(read)), false);
}

// Reads the scenes stored under a new context id and hands them to the
// change that waits for them at the head of the network's stream. A file
// that scenes of this network left (the network comes back to an id it
// had) gets what they lack first; no other write is waited for.
void context_read(network &n, const std::string &key, uint64_t changed_at)
{
    auto read = std::make_shared<files_read>();
    const std::string path = storage_path(n.param.stor_dir, key);
    // A report that came after the change waited behind it for these
    // scenes, however long the read took: it is what happened since. A
    // wall clock set back meanwhile makes the read the earlier.
    const uint64_t start_at = std::min(changed_at, clock_now());
    try {
        // Scenes the network left come back as memory holds them, whatever
        // their file holds and whatever the card does with its write.
        bool left = false;
        std::vector<cache_ask> asks;
        {
            std::lock_guard<std::mutex> guard(n.lock);
            for (const files_left &f : n.left)
                if (f.books.path == path) {
                    left = true;
                    asks = cache_asks(f.data, false);
                }
        }
        files_left kept;
        if (left) {
            read->path = path;
            read->from_memory = true;
            answers_ask(n, asks, read.get());
        } else if (kept_take(path, &kept)) {
            read->path = path;
            read->kept = std::make_shared<files_left>(std::move(kept));
            answers_ask(n, read->kept->data, read.get());
        } else {
            *read = files_load(path, start_at);
            if (read->open_error != 0)
                unreadable_log(path, *read);
            answers_ask(n, read->data, read.get());
        }
        read->start_at = start_at;
    } catch (const std::bad_alloc &) {
        // Out of reach for now, as a file that cannot be read: the network
        // goes on without scenes and reads it again at the next minute.
        ZWS_LOG_ERROR("Failed to allocate memory");
        *read = files_read{};
        read->path = path;
        read->open_error = ENOMEM;
    }
    read->key = key;
    const std::shared_ptr<files_left> kept = read->kept;
    // Scenes kept for their key stay kept when the network went first.
    if (!hooks_get().hand_over(n, std::move(read), false) && kept && !kept->books.path.empty())
        kept_put(std::move(*kept));
}

// One pass of a network's writer (io_lock held): a file out of reach read
// again at a new minute, the last writes of scenes a new context id
// replaced, then what the network's own files lack.
void storage_pass(network &n)
{
    const int64_t minute = minute_of(clock_now());
    const bool new_minute = minute != n.store_minute;
    n.store_minute = minute;
    std::string path;
    bool unreadable = false;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        path = n.files.path;
        unreadable = n.files.unreadable;
    }
    try {
        if (unreadable && new_minute)
            reread(n);
        files_left_write(n, new_minute);
        files_write(n, path, new_minute ? write_for::new_minute : write_for::behind);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
}

void writer_loop(network &n)
{
    thread_name_take("Store");
    std::unique_lock<std::mutex> guard(n.writer_lock);
    while (!n.writer_stopping) {
        n.writer_kicked = false;
        guard.unlock();
        {
            std::lock_guard<std::mutex> io(n.io_lock);
            if (n.bound)
                storage_pass(n);
        }
        guard.lock();
        if (!n.writer_kicked && !n.writer_stopping)
            n.writer_wake.wait_for(guard, std::chrono::seconds(1));
    }
}

} // namespace

bool files_swap(network &n, files_read &read)
{
    std::lock_guard<std::mutex> guard(n.lock);
    if (read.key.empty()) {
        // Read again: only for the scenes out of reach that it was read for
        // (an owner's change and the writer may both have read it, and a
        // new context id may have come first).
        if (!n.files.unreadable || read.path != n.files.path)
            return false;
        files_take(n, read, n.files.key);
        ZWS_LOG_INFORMATION("Scene file '%s' read: %zu scenes and %zu security scenes", n.files.path.c_str(),
                            n.data.scenes.size(), n.data.security_scenes.size());
        return true;
    }
    ZWS_LOG_INFORMATION("Network context changed from %s to %s: the scenes of the new one apply",
                        n.files.key.c_str(), read.key.c_str());
    // The scenes left stay the network's: its writer writes what their file
    // lacks, and a change back takes them from here. A file they could not
    // be written to is no one's to write.
    files_left back;
    bool from_memory = false;
    if (read.from_memory) {
        const auto it = std::find_if(n.left.begin(), n.left.end(),
                                     [&](const files_left &f) { return f.books.path == read.path; });
        from_memory = it != n.left.end();
        if (from_memory) {
            back = std::move(*it);
            n.left.erase(it);
        } else {
            // Nothing but this thread takes scenes from `left` while bound:
            // should they be gone all the same, the file is read at the
            // next minute, as one out of reach.
            ZWS_LOG_ERROR("Scenes of context %s are not in memory: its scene file is read at the next minute",
                          read.key.c_str());
            read.open_error = ENOENT;
        }
    } else if (read.kept) {
        back = std::move(*read.kept);
        read.kept.reset();
        from_memory = true;
    }
    if (!n.files.path.empty() && !n.files.read_only && !n.files.unreadable)
        n.left.push_back({std::move(n.files), std::move(n.data), false});
    // The old id's node ids name other devices under the new one.
    readings_forget(n);
    if (from_memory) {
        back.books.key = read.key;
        memory_take(n, back, read.start_at);
    } else {
        files_take(n, read, read.key);
    }
    writer_kick(n);
    return true;
}

void context_read_ask(const network_p &n, const std::string &key, uint64_t changed_at)
{
    // The read of the context before ended with its hand-over.
    std::thread before;
    {
        std::lock_guard<std::mutex> guard(n->writer_lock);
        before = std::move(n->reader_thread);
    }
    if (before.joinable())
        before.join();
    try {
        std::thread reader([n, key, changed_at] {
            thread_name_take("Read");
            context_read(*n, key, changed_at);
        });
        std::lock_guard<std::mutex> guard(n->writer_lock);
        n->reader_thread = std::move(reader);
    } catch (const std::system_error &) {
        ZWS_LOG_ERROR("Failed to start the scene reading thread: the new context's scenes are read here");
        context_read(*n, key, changed_at);
    }
}

void owner_reread(const network_p &n)
{
    // Twice at most: scenes read for the file that could not be read are
    // not taken when a new context id came first, whose file may be out of
    // reach too.
    for (int tries = 0; tries < 2; tries++) {
        std::string path;
        {
            std::lock_guard<std::mutex> guard(n->lock);
            if (!n->files.unreadable)
                return;
            path = n->files.path;
        }
        // No io_lock: nothing writes a file that is out of reach, and the
        // Scene thread, waited for here, may itself wait for a write.
        files_read read = files_load(path, clock_now());
        if (read.open_error != 0)
            return;
        answers_ask(*n, read.data, &read);
        if (!hooks_get().hand_over(*n, std::make_shared<files_read>(std::move(read)), true))
            return;
    }
}

int config_write(const network_p &n, const config_change &change, const std::vector<cache_ask> &asks)
{
    owner_reread(n);
    std::lock_guard<std::mutex> io(n->io_lock);
    if (!n->bound)
        return ZWSCN_ERR_NOT_FOUND;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n->lock);
        path = n->files.path;
    }
    const int written = files_write(*n, path, write_for::config, change, asks);
    writer_kick(*n);
    return written;
}

void owner_write(network &n, const std::string &path)
{
    {
        std::lock_guard<std::mutex> io(n.io_lock);
        files_write(n, path, write_for::owner);
    }
    writer_kick(n);
}

void storage_last(network &n)
{
    std::lock_guard<std::mutex> io(n.io_lock);
    std::string path;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        path = n.files.path;
    }
    try {
        {
            // Every scene file the network holds gets its last write now.
            std::lock_guard<std::mutex> guard(n.lock);
            for (files_left &f : n.left)
                f.written = false;
        }
        files_left_write(n, false);
        files_write(n, path, write_for::last);
    } catch (const std::bad_alloc &) {
        ZWS_LOG_ERROR("Failed to allocate memory");
    }
    // Only the view is kept of an unbound network, and the scenes whose file
    // lacks what they hold, for the next binding of their key.
    std::vector<files_left> kept;
    {
        std::lock_guard<std::mutex> guard(n.lock);
        if (files_lacking(n.files))
            kept.push_back({std::move(n.files), std::move(n.data), true});
        for (files_left &f : n.left)
            if (files_lacking(f.books))
                kept.push_back(std::move(f));
        n.files = {};
        n.data = {};
        n.left.clear();
        readings_forget(n);
    }
    for (files_left &f : kept)
        kept_put(std::move(f));
}

void kept_write()
{
    std::vector<files_left> all;
    {
        std::lock_guard<std::mutex> guard(g_kept_lock);
        all.swap(g_kept);
    }
    for (files_left &f : all) {
        const std::vector<uint8_t> bytes = store_encode(f.data);
        const int written = store_bytes_write(f.books.path, bytes);
        if (written == ZWSCN_ERR_STORE) {
            // Said once, when they were kept.
            std::lock_guard<std::mutex> guard(g_kept_lock);
            g_kept.push_back(std::move(f));
            continue;
        }
        ZWS_LOG_INFORMATION("Scene file '%s' written: it holds the state again", f.books.path.c_str());
        // The states beside it are of what memory held.
        const std::vector<uint8_t> states = state_encode(f.data, true, scene_file_name_of(bytes));
        if (zws_write_to_file_path(f.books.state_path.c_str(), reinterpret_cast<const char *>(states.data()),
                                   states.size()) != 0)
            ZWS_LOG_ERROR("Failed to store the scenes' event states in '%s'", f.books.state_path.c_str());
    }
}

void writer_hooks_set(const writer_hooks &hooks)
{
    std::lock_guard<std::mutex> guard(g_hooks_lock);
    g_hooks = hooks;
}

int writer_start(const network_p &n)
{
    try {
        n->writer_thread = std::thread([n] { writer_loop(*n); });
    } catch (const std::system_error &) {
        ZWS_LOG_ERROR("Failed to start the scene storage thread");
        return ZWSCN_ERR_MEMORY;
    }
    return ZWSCN_OK;
}

void writer_stop(network &n)
{
    std::thread writer, reader;
    {
        std::lock_guard<std::mutex> guard(n.writer_lock);
        n.writer_stopping = true;
        n.writer_wake.notify_all();
        writer = std::move(n.writer_thread);
        reader = std::move(n.reader_thread);
    }
    for (std::thread *t : {&reader, &writer}) {
        if (!t->joinable())
            continue;
        if (t->get_id() != std::this_thread::get_id())
            t->join();
        else
            t->detach();
    }
}

void writer_kick(network &n)
{
    std::lock_guard<std::mutex> guard(n.writer_lock);
    n.writer_kicked = true;
    n.writer_wake.notify_all();
}

} // namespace zwscn
