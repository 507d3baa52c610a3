// Storage of the scene library: the scene file of a network and the state
// file beside it, read at a binding and written from what memory holds.
//
// Memory is the truth and storage follows it: a file is written from a
// snapshot taken under the network's lock and written without it, so that
// while a card is slow the Scene thread, the report hook and every other
// network go on. One function writes a scene file and keeps its books, for
// every reason there is to write one: the owner's save or delete, which
// takes effect once its file holds it (a snapshot of what memory will
// hold); the owner's arm, disarm or clear, which memory took at once and
// which is answered once written; and whatever the library changed itself
// (an alarm raised, an event's state), which the network's own storage
// writer writes behind (a thread per bound network, so that no network
// waits for another's card). The writes of a network's files take turns on
// its `io_lock`. Scenes read (again, or under a new context id) go to the
// Scene thread, which takes them in the network's stream, with the host
// library's cache's answers for their events, asked by the thread that read
// them. The scenes a new context id replaced stay the network's with their
// books: its writer writes what their files lack until they hold it, and a
// change back to their id takes them from memory. Scenes a network leaves
// with changes their file lacks are kept for the next binding of their key.
#pragma once

#include "scene/zwscn_event.h"
#include "scene/zwscn_net.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zwscn {

// A context id as the storage key: this many hex digits.
constexpr size_t key_length = 24;
bool key_valid(const char *key);
// "<dir>/scenes_<key>.dat", or empty without a folder.
std::string storage_path(const std::string &dir, const std::string &key);

// What a state file held when it was read or last written: whole, and what
// of it decides runs; `migrate` for one of the form before it named its
// scene file, to be written anew.
struct state_held {
    std::vector<uint8_t> stored, decisive;
    bool migrate = false;
};

// A network's files as read: its scenes with their kept states. A missing
// scene file is a network without scenes; one that does not decode is
// refused, kept aside, and the network starts without scenes; one of a
// later format is left in place and makes the network read-only. A file
// that is there but cannot be opened or read (no descriptor left, no right
// to read it, an I/O error of the card) gives no scenes and its errno in
// `open_error`: its scenes are not lost, only out of reach now. When the
// scene file is missing or refused, the state file beside it goes too.
struct files_read {
    store data;
    // Under a new context id whose scenes the network left earlier: they
    // come back from memory (files_left), not from the file, when the
    // Scene thread takes them; their events start from `start_at`.
    bool from_memory = false;
    uint64_t start_at = 0;
    // Scenes a network taken out of service left with changes their file
    // lacks (kept_put), under this context id: taken from memory too.
    std::shared_ptr<files_left> kept;
    // What the host library's cache answered for the states their events
    // watch, asked by the thread that read them before it handed them over:
    // where they start, unless the library took a report of that state.
    std::vector<job> answers;
    bool read_only = false;
    int open_error = 0;
    bool read_error = false; // `open_error` came from read(), not open()
    scene_file_name name;
    state_held held;
    std::string path; // the scene file read
    std::string key;  // read under a new context id: that id
};

// Whether the network's scenes, or scenes a new context id replaced that it
// still writes, are those of the scene file at `path` (takes the network
// lock).
bool storage_holds(network &n, const std::string &path);

// Binds the network's storage (before the network is published): its
// scenes from the files under its context id; a file out of reach is read
// again from the minute after `minute` on. 0 or ZWSCN_ERR_MEMORY.
int storage_open(network &n, int64_t minute);

// Whether the network's scene file may be written (network lock held):
// 0, or ZWSCN_ERR_STORE (logged) for one of a later format or out of reach.
int store_refusal(const network &n);

// Memory took a change that the scene file must get (network lock held):
// counted, and the writer writes it behind.
void change_note(network &n);
// A security event's state changed (network lock held): the state file
// takes it at once, not after the gap that spares the card chatty sensors.
void states_urgent(network &n);

// An owner's save or delete: `change` made on a copy of memory, or on memory
// itself (network lock held each time; it must give the same result on
// both).
using config_change = std::function<int(network &, store &)>;
// Writes what memory will hold with the owner's save or delete, and only
// once the file holds it memory takes it (no lock held): a write that fails
// changes nothing; one that replaced the file but could not sync its folder
// has changed it. A file out of reach is read again first. 0, the change's
// own refusal, ZWSCN_ERR_STORE or ZWSCN_ERR_NOT_FOUND.
// `asks`: the states the events it saves watch, asked of the host library's
// cache once the file holds it, where their events start from when the
// library took no report of them.
int config_write(const network_p &n, const config_change &change, const std::vector<cache_ask> &asks);
// Reads the scene file again for an owner's change when it could not be
// read (no lock held): the scenes go to the Scene thread in the network's
// stream, and the caller waits until they were taken.
void owner_reread(const network_p &n);
// Writes the file whose scenes took an owner's arm, disarm or clear (no lock
// held; `path` as memory held it when the change was made), and the state
// file beside it; a write that fails leaves the change in memory (logged),
// and the writer writes it again at each new minute.
void owner_write(network &n, const std::string &path);

// Takes scenes read for the network (Scene thread, in the stream): under a
// new context id they (from the file, or back from memory) and its key
// become the network's, the scenes they replace stay with their books in
// the network's `left`, and the readings of the old id are forgotten.
// Scenes read again are taken only while the network's scenes are still
// those out of reach; false when they are not taken.
bool files_swap(network &n, files_read &read);
// The Scene thread reached a new context id in the network's stream, which
// came at `changed_at` (wall clock): the scenes of it are read on a thread
// of their own (from memory where the network or an earlier binding left
// them, else from the file), which waits for no write, asks the cache for
// their events and hands them to the Scene thread; their events start from
// where things stood at the change.
void context_read_ask(const network_p &n, const std::string &key, uint64_t changed_at);
// The last writes of a network taken out of service (no lock held): what
// its files and those its scenes left lack (a held disarm or clear too, now
// that there may be room); then memory forgets its scenes, but for scenes
// whose file still lacks what they hold: the library keeps those for the
// next binding of their key in this process, which takes them from memory
// and writes them, and writes them a last time at its shutdown.
void storage_last(network &n);
// The library's shutdown: scenes kept for a binding of their key are
// written a last time (and still kept where a write fails).
void kept_write();
// Keeps scenes whose file lacks what they hold for the next binding of
// their key (takes no lock of a network).
void kept_put(files_left kept);

// What the storage threads need of the Scene thread's side, which hands it
// over at the library's start: memory's take of an owner's save or delete
// (`take`, true when events it added are to start) in its place in the
// network's stream, with the cache's answers for those events; the
// hand-over of scenes read into the
// network's stream: a new context's to the change that waits for them at
// its head, scenes read again as an item of their own, where with `wait`
// the caller waits until they were taken (false when they were not); and
// the name of the Scene thread.
struct writer_hooks {
    void (*config_take)(network &n, const std::function<bool()> &take, std::vector<job> answers);
    bool (*hand_over)(network &n, std::shared_ptr<files_read> read, bool wait);
    void (*scene_thread_name)(char *name, size_t size);
};
void writer_hooks_set(const writer_hooks &hooks);

// A network's storage writer: started at its binding and stopped when it is
// taken out of service (with the reader of a new context's scenes); a kick
// makes it look at once at what the files lack.
int writer_start(const network_p &n);
void writer_stop(network &n);
void writer_kick(network &n);

} // namespace zwscn
