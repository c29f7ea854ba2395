/*
 * Implements timed condition waits for real and for virtual time. A virtual sleeper registers its
 * deadline and the current change count, then blocks without a timeout; set_time and notify raise
 * the count and wake sleepers. settle compares the recorded counts with the current one to tell
 * who has gone back to sleep, and run_until uses that to step from deadline to deadline. The lock
 * order is the caller's mutex first, then _m.
 */
#include "devices/waits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace kt {

void SystemWaiter::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                              const std::function<bool()>& done)
{
    while (!done()) {
        const double remaining = deadline - _clock.now();
        // Written as a negation so that a NaN deadline also ends the wait.
        if (!(remaining > 0)) return;
        // Capped so an infinite deadline still re-reads the clock now and then.
        cv.wait_for(lock, std::chrono::duration<double>(std::min(remaining, 3600.0)));
    }
}

void VirtualWaiter::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                               const std::function<bool()>& done)
{
    unsigned long id;
    {
        std::lock_guard<std::mutex> g(_m);
        id = _nextId++;
    }
    while (!done() && _clock.now() < deadline) {
        {
            std::lock_guard<std::mutex> g(_m);
            // Registered anew on each pass, so the entry carries the count current at this sleep
            // and settle can tell it from an earlier one.
            _sleepers[id] = Sleeper{lock.mutex(), &cv, deadline, _epoch};
            _changed.notify_all();
        }
        // set_time and notify take `lock`'s mutex before waking us, so no wakeup is lost between
        // the checks above and this wait.
        cv.wait(lock);
        std::lock_guard<std::mutex> g(_m);
        _sleepers.erase(id);
        _changed.notify_all();
    }
}

void VirtualWaiter::notify(std::condition_variable& cv)
{
    {
        std::lock_guard<std::mutex> g(_m);
        ++_epoch;
    }
    cv.notify_all();
}

void VirtualWaiter::set_time(double t)
{
    {
        std::lock_guard<std::mutex> g(_m);
        if (t > _clock.now()) _clock.set(t);
        ++_epoch;
    }
    wake_all();
}

void VirtualWaiter::wake_all()
{
    std::vector<Sleeper> targets;
    {
        std::lock_guard<std::mutex> g(_m);
        // Copied so that _m is free before a sleeper's mutex is taken; holding both here would
        // reverse the order used in wait_until and could deadlock.
        for (const auto& [id, s] : _sleepers) targets.push_back(s);
    }
    for (const Sleeper& s : targets) {
        // Taking the sleeper's mutex orders this wakeup after its last check of the clock.
        std::lock_guard<std::mutex> g(*s.mutex);
        s.cv->notify_all();
    }
}

bool VirtualWaiter::settle(int sleepers, double real_timeout_s)
{
    std::unique_lock<std::mutex> lock(_m);
    return _changed.wait_for(lock, std::chrono::duration<double>(real_timeout_s), [&] {
        int idle = 0;
        // With the count at 7, sleepers that recorded 7 and 6 make one idle thread, so a call
        // asking for two keeps waiting.
        for (const auto& [id, s] : _sleepers)
            if (s.seen == _epoch) ++idle;
        return idle >= sleepers;
    });
}

bool VirtualWaiter::run_until(double t, int sleepers, double real_timeout_s)
{
    for (;;) {
        if (!settle(sleepers, real_timeout_s)) return false;
        double next = std::numeric_limits<double>::infinity();
        {
            std::lock_guard<std::mutex> g(_m);
            for (const auto& [id, s] : _sleepers) next = std::min(next, s.deadline);
        }
        // With sleepers due at 1.0 and 2.5, a run to 2.0 stops at 1.0, settles, and then jumps to
        // 2.0 if no new deadline falls before it.
        if (next > t || !std::isfinite(next)) {
            if (t > now()) set_time(t);
            return settle(sleepers, real_timeout_s);
        }
        // A deadline already behind the clock must not pull it back.
        set_time(std::max(next, now()));
    }
}

} // namespace kt
