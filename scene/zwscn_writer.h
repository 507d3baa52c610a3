// Storage of the scene library: the scene file of a network and the state
// file beside it, read at a binding and written from what memory holds.
#pragma once

#include "scene/zwscn_net.h"

#include <string>
#include <vector>

namespace zwscn {

// A context id as the storage key: 24 hex digits.
bool key_valid(const char *key);
// "<dir>/scenes_<key>.dat", or empty without a folder.
std::string storage_path(const std::string &dir, const std::string &key);

// The network's stored scenes; a missing file is a network without scenes,
// a file that cannot be read whole is refused and kept aside, a file of a
// later format is left in place and makes the network read-only. A file
// that is there but cannot be opened gives no scenes and its errno in
// `open_error` (else 0): its scenes are not lost, only out of reach now.
store store_load(const std::string &path, bool *read_only, int *open_error);
void unreadable_log(const std::string &path, int error);

// What store_write gives when the file took `data` but its folder sync
// failed: the new file is in place, and may not survive a crash.
constexpr int store_unsynced = 1;
// Writes `data` as the network's file; 0, store_unsynced, ZWSCN_ERR_STORE
// or ZWSCN_ERR_MEMORY.
int store_write(const network &n, const store &data);

// The state file of a scene file: beside it, ".state" for ".dat".
std::string state_path_of(const std::string &path);

// What a state file held when it was read or last written: whole, and what
// of it decides runs.
struct state_held {
    std::vector<uint8_t> stored, decisive;
};
state_held events_loaded(store &data, const std::string &state_path, uint64_t bound_at);

// A write of the state file, taken under the network's lock and made
// without it: the report hook takes that lock.
struct state_write {
    std::string path;
    std::vector<uint8_t> bytes, decisive;
    bool due = false;
};

state_write state_write_take(network &n, bool now);
void state_write_do(network &n, state_write &w);
// Writes the network's states if due (never with a lock held).
void states_store(network &n, bool now);

// The network's context id changed: its scenes are those stored under the
// new id (Scene thread).
void rekey(network &n, const std::string &key);
// Reads a file that could not be opened before (network lock held).
void load_again(network &n);
// At a new minute: a file out of reach is read again, and what memory holds
// that the file lacks is written again (Scene thread).
void storage_check(network &n);

} // namespace zwscn
