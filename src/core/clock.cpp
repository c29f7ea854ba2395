/*
 * Reads the system's steady and wall clocks as seconds in a double, and moves the hand-driven
 * clock atomically.
 */
#include "core/clock.h"

#include <chrono>

namespace kt {

double SystemClock::now() const
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

SystemClock& SystemClock::instance()
{
    static SystemClock* clock = new SystemClock; // never destroyed: threads may read it during exit
    return *clock;
}

void ManualClock::advance(double dt)
{
    double cur = _now.load();
    // A failed exchange reloads cur with the stored value, so concurrent advances all add up.
    while (!_now.compare_exchange_weak(cur, cur + dt)) {
    }
}

} // namespace kt
