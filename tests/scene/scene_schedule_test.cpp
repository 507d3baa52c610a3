// A seeded schedule of what a home does to its scene library, step by step:
// device reports (of states an alarm or an ordinary scene watches, changes
// and repeats, from several threads at once, past the queue's bound), a
// keyfob's and a keypad's arm and disarm (replayed, or pressed long ago), a
// door lock's unlocking that disarms, an access notification of any event,
// bindings and restarts with kept states of any age (or a damaged or
// foreign state file) and a host library's cache that may know newer ones,
// scenes read again, context ids that change (and change back) while runs
// wait and cards are slow, stuck or full, the owner's arm, disarm, clear and
// saves (of events added, taken away or changed, of another scene under a
// waiting run's id), scheduled and requested runs, cards that are slow,
// stuck, full or failing, power cuts at any write step, and two networks
// sharing the library with a third now and then in one's folder. A model of
// what the library must do follows the steps, and after each step the test
// checks what must always hold:
// - each change of a watched state runs its scenes once, and a report that
//   changes nothing runs nothing;
// - an armed alarm event's change raises the alarm, and its scene waits at
//   most for the run in progress;
// - a disarm or a clear takes effect, and the disarm's scene runs, within a
//   bound that does not depend on the card;
// - what was answered holds after a context change away and back and after
//   a restart, whatever the card; after a power cut nothing answered is
//   lost, and no state of another scene file is applied;
// - a waiting run never becomes another file's scene, nor a scene saved
//   under its id after its own was deleted;
// - events that scenes read, saved or taken back start where the reports
//   left them, never as a change;
// - no network's work waits for another network's card.
// A failure names its seed and the steps that led to it. ZW_SCHEDULE_SEEDS
// (how many seeds, from 1 or from ZW_SCHEDULE_FIRST), ZW_SCHEDULE_SEED (one seed to replay) and
// ZW_SCHEDULE_STEPS (steps per seed) run it longer or again;
// ZW_SCHEDULE_SKIP (step kinds, by comma) leaves kinds out, to look past a
// fault that most seeds meet first; ZW_SCHEDULE_LATE_CACHE set lets the cache
// reader answer after it returned; with ZW_SCHEDULE_LOG set a failing seed
// prints the library's log as well, and with ZW_SCHEDULE_TRACE set every
// seed prints its steps.
//
// The driver lives in schedule/: the seams it drives (time, cards, gates,
// the daemon's callbacks and cache), the model and its rules, the checks of
// what must always hold, and the steps as a table.
#include "tests/scene/schedule/run.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace {

using namespace scene_schedule;

struct scene_schedule_fixture : ::testing::Test {
    zw_test::log_capture log;
    void SetUp() override { zws_write_step_hook_set(card_hook); }
    void TearDown() override
    {
        zws_write_step_hook_set(nullptr);
        zwscn_clock_set(nullptr);
        zwscn_monotonic_set(nullptr);
    }
};

TEST_F(scene_schedule_fixture, EverySeededScheduleKeepsWhatMustAlwaysHold)
{
    const uint64_t one = env_number("ZW_SCHEDULE_SEED", 0);
    const uint64_t seeds = env_number("ZW_SCHEDULE_SEEDS", 24);
    // A long hunt is split over processes by their first seeds.
    const uint64_t first = std::max<uint64_t>(env_number("ZW_SCHEDULE_FIRST", 1), 1);
    const auto steps = static_cast<int>(env_number("ZW_SCHEDULE_STEPS", 30));
    const char *skip = std::getenv("ZW_SCHEDULE_SKIP");
    std::vector<uint64_t> failed;
    const uint64_t from = one ? one : first;
    const uint64_t to = one ? one : first + seeds - 1;
    for (uint64_t seed = from; seed <= to; seed++) {
        log.clear();
        schedule_run run(seed);
        const bool passed = run.run(steps, skip ? skip : "");
        if (std::getenv("ZW_SCHEDULE_TRACE"))
            std::cout << "seed " << seed << (passed ? " passed" : " failed") << "\n" << run.trace();
        if (!passed) {
            failed.push_back(seed);
            ADD_FAILURE() << "seed " << seed << ": " << run.failure() << "\nsteps:\n" << run.trace();
            if (std::getenv("ZW_SCHEDULE_LOG"))
                for (const std::string &line : log.lines())
                    std::cout << "  log: " << line;
        }
    }
    std::ostringstream out;
    for (const uint64_t seed : failed)
        out << " " << seed;
    std::cout << "schedule seeds: " << (one ? 1 : seeds) << " run, " << failed.size() << " failed" << out.str()
              << std::endl;
}

} // namespace
