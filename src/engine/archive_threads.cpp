/*
 * Splits a large job between the calling thread and a few helpers. in_parallel hands out index
 * blocks through one atomic counter, with_helpers starts and joins the threads, and usable_cores
 * limits how many there are; with no helpers the caller does all the work.
 */
#include "engine/archive_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kt {

namespace {
// Threads beside the caller's: more would take the cores the window and the device link need.
constexpr std::size_t MAX_HELPERS = 3;
} // namespace

std::size_t usable_cores()
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void with_helpers(std::size_t wanted, const std::function<void()>& helper, const std::function<void()>& own, bool below)
{
    const std::size_t helpers = std::min({usable_cores() - 1, MAX_HELPERS, wanted});
    // The lambda captures by reference, which holds because the jthread destructors join before
    // this call returns, even when own() throws.
    std::vector<std::jthread> pool;
    for (std::size_t h = 0; h < helpers; ++h)
        pool.emplace_back([&] {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "archive-read");
            if (below) setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), std::min(19, getpriority(PRIO_PROCESS, 0) + 5));
#endif
            helper();
        });
    own();
}

void in_parallel(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t, std::size_t)>& work)
{
    constexpr std::size_t BLOCK = 256;
    std::atomic<std::size_t> next{0};
    const std::function<void()> run = [&] {
        // With n = 600 the blocks are [0, 256), [256, 512) and [512, 600); the next take gets 768
        // and ends that thread's loop.
        for (std::size_t from; (from = next.fetch_add(BLOCK)) < n;) work(from, std::min(n, from + BLOCK));
    };
    with_helpers(n / std::max<std::size_t>(1, per_thread), run, run, false);
}

} // namespace kt
