// What must always hold, each guarded by a check named for it. A check looks
// at one network as the library shows it and as the model has it, and
// returns what it found wrong, or nothing where it holds; the driver reports
// a failure under the check's name.
#pragma once

#include "tests/scene/schedule/model.h"

#include <string>
#include <vector>

namespace scene_schedule {

struct check_view {
    net_rec &rec;
    net_model &model;
    const scene_ids &ids;
    const std::string &name;
};

struct check {
    const char *name;
    std::string (*finds)(check_view &v);
};

// What holds of a network once everything queued before the marker's run is
// done (after every step): each runs in turn, the first that finds something
// fails the seed.
const std::vector<check> &settled_checks();

// Names of the checks a step makes on its own, where what must hold depends
// on what the step did.
namespace checked {
constexpr const char *answers = "the library answers as it must";
constexpr const char *queue_drains = "the queue drains";
constexpr const char *within_bound = "what must come whatever the cards do comes within its bound";
constexpr const char *scenes_arrive = "a new file's scenes arrive";
constexpr const char *siren_next = "the alarm's scene is next after the run in progress";
constexpr const char *power_cut_keeps = "a power cut keeps what was answered";
constexpr const char *power_cut_starts = "after a power cut events start from their own file";
constexpr const char *driver = "the driver itself";
} // namespace checked

// What the process holds: a seed's library, started and shut down, leaves
// neither threads nor descriptors behind.
struct process_hold {
    size_t threads = 0, descriptors = 0;
};
process_hold process_hold_now();
constexpr const char *process_check = "threads and descriptors are back to their count";
std::string process_back_to(const process_hold &before);
// A network's folder holds the scene and state files of its keys, and the
// refused scene files the library kept aside (`kept`), and nothing else: no
// temporary file a write left, no stray.
constexpr const char *folder_check = "the folders hold no temporary or stray file";
std::string folder_strays(const std::string &dir, const std::vector<std::string> &keys,
                          const std::vector<std::string> &kept);

// How the runs of each action target differ from what the model expects
// (nothing where they agree).
std::string runs_differ(net_rec &r, net_model &m);

// The alarm's scene came right after the last action of the run that was in
// progress: no other action of any network's `all` lies between. `mine`
// holds the calls of the alarmed network.
std::string siren_follows_run_in_progress(const std::vector<seen_call> &all, const std::vector<seen_call> &mine,
                                          uint8_t siren_node, uint8_t long_node);

} // namespace scene_schedule
