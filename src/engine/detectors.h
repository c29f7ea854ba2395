#pragma once
// Turning-point and drop detection on the live bean temperature. Times are seconds on the recording
// session's axis; neither detector knows clocks or devices.

#include <cstdint>
#include <deque>
#include <optional>

namespace kt {

class DeviceTraits;

// BT fall (°C within the detection window) that counts as the drop; smaller is more sensitive.
enum class DropSensitivity : int { HIGH = 6, MEDIUM = 10, LOW = 15 };

class TurningPointDetector {
public:
    double rise_c = 1.5;
    double confirm_s = 4.0;
    double max_wait_s = 180.0;
    double min_c = 40.0;
    double max_c = 160.0;
    double max_gap_s = 3.0;

    TurningPointDetector() = default;
    static TurningPointDetector for_traits(const DeviceTraits& traits, double interval_s);

    void reset();
    // Resets and starts the search at the charge time.
    void start(double charge_time);
    // The TP index at the sample that confirms it, else nullopt.
    std::optional<std::int64_t> update(std::int64_t index, double t, std::optional<double> bt);

    std::optional<std::int64_t> found() const { return _found; }
    bool started() const { return _chargeTime.has_value(); }

private:
    std::optional<double> _lastTime;
    std::optional<double> _chargeTime;
    std::optional<std::int64_t> _minIndex;
    double _minValue = 0.0;
    std::optional<double> _riseSince;
    std::optional<std::int64_t> _found;
};

class DropDetector {
public:
    double drop_c = double(DropSensitivity::MEDIUM);
    double window_s = 4.0;
    double arm_bt_c = 190.0;
    double rearm_s = 15.0;
    double recover_c = 2.0;
    double recover_s = 3.0;
    int min_points = 2;

    DropDetector() = default;
    static DropDetector for_traits(const DeviceTraits& traits, double interval_s, double sensitivity_c);

    void reset();
    // Right after an automatic drop was undone: holds off the same fall for rearm_s or until BT recovers.
    // bt may be NaN (the last BT was missing) or nullopt (no samples).
    void suppress(double t, std::optional<double> bt);
    // The index where the fall began when a drop is found, else nullopt.
    std::optional<std::int64_t> update(std::int64_t index, double t, std::optional<double> bt, bool fc_started,
                                       bool after_tp = true);

    bool suppressed() const { return _suppressUntil.has_value(); }

private:
    struct Entry {
        std::int64_t index;
        double t;
        double bt;
    };
    void end_suppression();

    std::deque<Entry> _window;   // bounded by window_s, so a handful of entries
    std::optional<double> _suppressUntil;
    std::optional<double> _suppressMin;
    std::optional<double> _recoverSince;
};

} // namespace kt
