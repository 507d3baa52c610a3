// Storage of the scene library: the scene file of a network and the state
// file beside it, read at a binding and written from what memory holds.
//
// Memory is the truth and storage follows it: a file is written from a
// snapshot taken under the network's lock and written without it, so that
// while a card is slow the Scene thread, the report hook and every other
// network go on. The owner's own save or delete is answered once its file
// is written (zwscn_calls); whatever the library changes itself (an alarm
// raised, an event's state) memory takes at once, and the storage writer, a
// thread of the library, writes it behind. A network's owner changes,
// writes and reads of its files take turns on its `io_lock`.
#pragma once

#include "scene/zwscn_net.h"

#include <string>
#include <vector>

namespace zwscn {

// A context id as the storage key: 24 hex digits.
bool key_valid(const char *key);
// "<dir>/scenes_<key>.dat", or empty without a folder.
std::string storage_path(const std::string &dir, const std::string &key);
// The state file of a scene file: beside it, ".state" for ".dat".
std::string state_path_of(const std::string &path);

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
    bool read_only = false;
    int open_error = 0;
    bool read_error = false; // `open_error` came from read(), not open()
    scene_file_name name;
    state_held held;
};
files_read files_load(const std::string &path, uint64_t bound_at);
void unreadable_log(const std::string &path, const files_read &read);
// Takes what was read as the network's (network lock held).
void files_take(network &n, files_read &read);

// Whether the network's scene file lacks a change that the storage writer
// is writing now (network lock held): not after a failed write, nor for a
// file that is not written at all.
inline bool store_pending(const network &n)
{
    return n.changes != n.stored && !n.store_failed && !n.read_only && !n.unreadable && !n.path.empty();
}

// Whether the network's scene file may be written (network lock held):
// 0, or ZWSCN_ERR_STORE (logged) for one of a later format or out of reach.
int store_refusal(const network &n);
// What store_bytes_write gives when the file took the bytes but its folder
// sync failed: the new file is in place, and may not survive a crash.
constexpr int store_unsynced = 1;
// Writes a snapshot's bytes as the scene file (no lock held); 0,
// store_unsynced or ZWSCN_ERR_STORE.
int store_bytes_write(const std::string &path, const std::vector<uint8_t> &bytes);

// Writes the state file now if memory holds more than it (io_lock held):
// after an owner's change reached the scene file, so that the state file
// beside it names it before the change is answered.
void states_write_now(network &n);
// Reads the scene file again after it could not be read (io_lock held);
// true once it was.
bool read_again(network &n);
// The last writes of a network taken out of service (no lock held): what
// the scene file lacks (a held disarm or clear too, now that there may be
// room) and the states; then memory forgets its scenes.
void storage_last(network &n);

// What the storage writer needs of the Scene thread's side, which hands it
// over at the start: the networks bound now, a wake of the Scene thread once
// a write ended (work may wait for it), and the ask of the host library's
// cache after a network's scenes were read again.
struct writer_hooks {
    std::vector<network_p> (*networks)();
    void (*written)();
    void (*read_again)(void *ctx);
};

// The storage writer: started and stopped with the library; a kick makes it
// look at once at what the networks' files lack.
int writer_start(const writer_hooks &hooks);
void writer_stop();
void writer_kick();

} // namespace zwscn
