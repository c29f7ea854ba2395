#pragma once
// The few threads that work over thousands of files or rows beside the thread that waits for them.

#include <cstddef>
#include <functional>

namespace kt {

// Runs work(from, to) over blocks of [0, n) on this thread and, from `per_thread` items a thread on, a few
// others: for work over thousands of files or rows that someone waits for. `work` must not throw.
void in_parallel(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t, std::size_t)>& work);

// The cores this process may run on (its affinity mask), at least one: a process pinned to fewer cores
// than the machine has gains nothing from more threads.
std::size_t usable_cores();
// Runs `helper` on up to `wanted` other threads (no more than the usable cores leave) while this thread
// runs `own`, and joins them; `below` puts them below the window's thread, for work long enough to fill
// every core the process may use.
void with_helpers(std::size_t wanted, const std::function<void()>& helper, const std::function<void()>& own, bool below);

} // namespace kt
