#pragma once
// Injectable time source, so components run on virtual time in tests.

#include <atomic>

namespace kt {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds; only differences are meaningful.
    virtual double now() const = 0;
    // Wall-clock seconds since the Unix epoch.
    virtual double wall() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double wall() const override;
    // Process-wide instance; never destroyed.
    static SystemClock& instance();
};

// A clock moved by hand; safe to read from any thread while another advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0, double wall_start = 1.7e9)
        : _now(start), _wallOffset(wall_start - start) {}
    double now() const override { return _now.load(); }
    double wall() const override { return _now.load() + _wallOffset; }
    void set(double t) { _now.store(t); }
    void advance(double dt);

private:
    std::atomic<double> _now;
    double _wallOffset;
};

} // namespace kt
