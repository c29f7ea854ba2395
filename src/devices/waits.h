#pragma once
// Timed waits measured on an injected clock. The system waiter sleeps in real time; the virtual
// waiter blocks until a test (or benchmark) moves its manual clock, so time-driven components run
// on virtual time without sleeps.

#include "core/clock.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kt {

class Waiter {
public:
    virtual ~Waiter() = default;
    virtual const Clock& clock() const = 0;
    // With `lock` held on entry and on return: waits on `cv` until `done()` holds or the clock
    // reaches `deadline` (seconds on clock()). Whoever changes what `done` reads does so under the
    // same mutex and then calls notify(cv).
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                            const std::function<bool()>& done) = 0;
    virtual void notify(std::condition_variable& cv) { cv.notify_all(); }
};

class SystemWaiter final : public Waiter {
public:
    explicit SystemWaiter(const Clock& clock = SystemClock::instance()) : _clock(clock) {}
    const Clock& clock() const override { return _clock; }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                    const std::function<bool()>& done) override;

private:
    const Clock& _clock;
};

// Virtual time: waits end only when advance()/run_until() moves the clock past their deadline or
// they are notified. settle() lets the driving thread wait until every waiting thread has seen the
// latest change and gone back to sleep.
class VirtualWaiter final : public Waiter {
public:
    explicit VirtualWaiter(double start = 0.0) : _clock(start) {}
    const Clock& clock() const override { return _clock; }
    ManualClock& manual_clock() { return _clock; }
    double now() const { return _clock.now(); }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                    const std::function<bool()>& done) override;
    void notify(std::condition_variable& cv) override;

    // Moves the clock (never backwards) and wakes every sleeper.
    void set_time(double t);
    void advance(double dt) { set_time(now() + dt); }
    // Blocks (up to `real_timeout_s` of real time) until at least `sleepers` threads sleep in
    // wait_until having seen every change; false on timeout.
    [[nodiscard]] bool settle(int sleepers = 1, double real_timeout_s = 10.0);
    // Moves time forward to `t` one sleeper deadline at a time, settling after each step, so every
    // timed wakeup before `t` happens at its own time. False when settling timed out.
    [[nodiscard]] bool run_until(double t, int sleepers = 1, double real_timeout_s = 10.0);

private:
    struct Sleeper {
        std::mutex* mutex;
        std::condition_variable* cv;
        double deadline;
        unsigned long seen;   // the change count when it went to sleep
    };
    void wake_all();

    ManualClock _clock;
    std::mutex _m;                     // guards _epoch and _sleepers
    std::condition_variable _changed;  // a sleeper went to sleep or left
    unsigned long _epoch = 0;          // counts clock moves and notifications
    unsigned long _nextId = 0;
    std::map<unsigned long, Sleeper> _sleepers;
};

} // namespace kt
