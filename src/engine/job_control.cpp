#include "engine/job_control.h"

namespace kt {

ProgressThrottle::ProgressThrottle(ProgressFn target, std::chrono::milliseconds interval, TimeFn now)
    : _target(std::move(target)), _interval(interval), _now(std::move(now))
{
    if (!_now) _now = [] { return std::chrono::steady_clock::now(); };
}

void ProgressThrottle::report(std::int64_t done, std::int64_t total, const QString& stage)
{
    if (!_target) return;
    const auto t = _now();
    const bool first_of_stage = !_any || stage != _lastStage;
    if (!first_of_stage && done != total && t - _last < _interval) return;
    _any = true;
    _last = t;
    _lastStage = stage;
    ++_forwarded;
    try {
        _target(done, total, stage);
    } catch (...) {
        // A receiver that throws must not end the job; there is nobody to tell on this thread.
    }
}

} // namespace kt
