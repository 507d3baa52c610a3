/*
 * Holds the library's replaceable clocks, each thread's cache-collect marker, and the lists of
 * interfaces that events watch. Each clock reads a test hook from an atomic, so it can be swapped
 * while threads read it. watch_note builds sorted, duplicate-free lists of interface ids from
 * every event list, and publishes them under watch_lock.
 */
#include "scene/zwscn_net.h"

#include "util/zwu_time.h"

#include <chrono>

namespace zwscn {

namespace {

// Null means the system clock is used.
std::atomic<zwscn_clock_fn> g_clock{nullptr};
std::atomic<zwscn_clock_fn> g_mono{nullptr};

} // namespace

uint64_t clock_now()
{
    const zwscn_clock_fn clock = g_clock.load();
    return clock ? clock() : zwu_time_now();
}

uint64_t mono_now()
{
    if (const zwscn_clock_fn clock = g_mono.load())
        return clock();
    // The steady clock's time in whole seconds; only differences between its readings mean
    // anything.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

cache_collect *&cache_collecting()
{
    // One slot per thread, so one thread asking the cache does not mark reports that other threads
    // hand to the hook.
    thread_local cache_collect *collecting = nullptr;
    return collecting;
}

void clock_use(zwscn_clock_fn clock) { g_clock = clock; }
void mono_use(zwscn_clock_fn clock) { g_mono = clock; }

void watch_note(network &n)
{
    std::vector<uint32_t> watch, security;
    const auto add = [](std::vector<uint32_t> &to, const std::vector<zwscn::entry> &list) {
        for (const zwscn::entry &e : list)
            to.push_back(e.ifd);
    };
    for (const zwscn::scene &sc : n.data.scenes)
        add(watch, sc.events);
    // A security scene's interfaces go into both lists, since the whole watch list holds those of
    // security events too.
    for (const zwscn::security_scene &ss : n.data.security_scenes)
        for (const std::vector<zwscn::entry> &list : ss.events) {
            add(watch, list);
            add(security, list);
        }
    for (std::vector<uint32_t> *v : {&watch, &security}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // The lists are built before the lock is taken, so a reader under watch_lock waits only for
    // the two swaps.
    std::lock_guard<std::mutex> guard(n.watch_lock);
    n.watch.swap(watch);
    n.watch_security.swap(security);
}


} // namespace zwscn
