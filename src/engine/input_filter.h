#pragma once
// Plausibility filter for live temperatures: out-of-range values and single spikes become NaN, real
// fast changes (a step that goes on more slowly, the BT fall right after the charge) pass.

#include "core/signals.h"

#include <array>
#include <optional>

namespace kt {

class DeviceTraits;

// The trait values the filter works from, read once when the filter is built.
struct FilterSettings {
    std::array<double, 4> valid_min{};   // per temperature signal: BT, ET, DRUM_TEMP, AUX_TEMP
    std::array<double, 4> valid_max{};
    double spike_limit_c_per_s = 0.0;
    double max_interval_s = 0.0;

    static FilterSettings from_traits(const DeviceTraits& traits);
};

class InputFilter {
public:
    explicit InputFilter(const DeviceTraits& traits);
    explicit InputFilter(const FilterSettings& settings);

    const FilterSettings& settings() const { return _settings; }

    // The sample with its accepted temperatures unchanged and NaN for every temperature signal not
    // accepted (absent ones included); other signals unchanged. Uses the sample's own device time.
    Sample apply(const Sample& sample, std::optional<double> charge_elapsed_s, bool charge_transition = false);

    // The sample's reading of a temperature signal when it lies above the valid range. Such a reading is
    // never accepted, but it is what the probe says (an overheated drum, a probe past its scale), so the
    // recording keeps it rather than a gap; below the range a probe reads nothing worth keeping.
    std::optional<double> above_range(const Sample& sample, Signal s) const;

private:
    struct Point {
        double t = 0.0;
        double v = 0.0;
    };
    struct State {
        std::optional<Point> last;
        std::optional<Point> candidate;
        std::optional<double> ramp;   // °C per second
    };
    bool judge(std::size_t slot, Signal s, double t, std::optional<double> value,
               std::optional<double> charge_elapsed_s, bool charge_transition);

    FilterSettings _settings;
    std::array<State, 4> _state;
};

} // namespace kt
