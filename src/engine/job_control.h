#pragma once
// The two objects a background archive job takes from its owner: a progress callable and a cancel flag.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kt {

// (done, total, stage text). Called on the worker thread; must not throw (a throw is caught and dropped).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, const QString& stage)>;

// Set by the owner's thread, only tested by the job.
class CancelFlag {
public:
    void set() { _set.store(true, std::memory_order_release); }
    void clear() { _set.store(false, std::memory_order_release); }
    bool is_set() const { return _set.load(std::memory_order_acquire); }

private:
    std::atomic<bool> _set{false};
};

[[nodiscard]] inline bool cancelled(const CancelFlag* flag) { return flag && flag->is_set(); }

// Forwards progress at a bounded rate, so a job over thousands of files cannot flood the receiver's
// event queue: at most one report per interval, except that a stage's first report and its final
// one (done == total) always go through.
class ProgressThrottle {
public:
    using TimeFn = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressThrottle(ProgressFn target, std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                              TimeFn now = {});
    void report(std::int64_t done, std::int64_t total, const QString& stage);
    std::int64_t forwarded() const { return _forwarded; }

private:
    ProgressFn _target;
    std::chrono::milliseconds _interval;
    TimeFn _now;
    std::chrono::steady_clock::time_point _last{};
    QString _lastStage;
    bool _any = false;
    std::int64_t _forwarded = 0;
};

} // namespace kt
