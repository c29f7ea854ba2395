/*
 * Screens the temperature signals of each sample before others use them, replacing a missing,
 * out-of-range or implausibly jumping value with NaN. apply() passes each signal to judge(), which
 * compares it with that signal's last accepted point and lets through some fast changes that look
 * real. Each signal has its own state, carried from sample to sample, so apply() must see every
 * sample once and in time order.
 */
#include "engine/input_filter.h"

#include "roasters/device_traits.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kt {

namespace {
// The position here is the slot that indexes the limits and the state, so from_traits(), judge()
// and above_range() all depend on this one order.
constexpr std::array<Signal, 4> FILTERED = {Signal::BT, Signal::ET, Signal::DRUM_TEMP, Signal::AUX_TEMP};
constexpr double CHARGE_COOLING_S = 10.0;
} // namespace

FilterSettings FilterSettings::from_traits(const DeviceTraits& traits)
{
    FilterSettings s;
    for (std::size_t i = 0; i < FILTERED.size(); ++i) {
        const std::string base = "signals." + std::string(to_string(FILTERED[i]));
        s.valid_min[i] = traits.real(base + ".valid_min_c");
        s.valid_max[i] = traits.real(base + ".valid_max_c");
    }
    s.spike_limit_c_per_s = traits.real("signals.spike_limit_c_per_s");
    s.max_interval_s = traits.real("sampling.max_interval_s");
    return s;
}

InputFilter::InputFilter(const DeviceTraits& traits) : _settings(FilterSettings::from_traits(traits)) {}
InputFilter::InputFilter(const FilterSettings& settings) : _settings(settings) {}

bool InputFilter::judge(std::size_t slot, Signal s, double t, std::optional<double> value,
                        std::optional<double> charge_elapsed_s, bool charge_transition)
{
    State& st = _state[slot];
    const double limit = _settings.spike_limit_c_per_s;
    const double longest = 1.5 * _settings.max_interval_s;
    const bool in_range = value && *value >= _settings.valid_min[slot] && *value <= _settings.valid_max[slot];
    bool accepted = false;
    if (in_range && st.last) {
        const double v = *value;
        const auto [t0, v0] = *st.last;
        const double dt = t - t0;
        // The allowance grows with the time since the last accepted value: at a limit of 10 °C/s,
        // 3 s permits 30 °C. A rejected level that persists is therefore accepted in the end.
        accepted = dt > 0.0 && std::fabs(v - v0) <= limit * dt;
        const double rate = dt > 0.0 ? (v - v0) / dt : 0.0;
        if (s == Signal::BT && charge_transition && dt > 0.0 && rate < 0.0) accepted = true;
        bool cooling = false;
        // Just after charge BT may fall at up to twice the limit. The accepted rate becomes a ramp
        // that the next sample may continue.
        if (s == Signal::BT && !accepted && charge_elapsed_s && *charge_elapsed_s > 0.0
            && *charge_elapsed_s <= CHARGE_COOLING_S && dt > 0.0 && dt <= longest && rate >= -2.0 * limit
            && rate < 0.0) {
            accepted = cooling = true;
        }
        const std::optional<double> ramp = st.ramp;
        // A ramp serves one sample only; it survives just when that sample sets it again, with a
        // smaller rate in the same direction.
        st.ramp.reset();
        if (accepted) {
            st.candidate.reset();
            if (cooling) st.ramp = rate;
        } else if (ramp && dt > 0.0 && dt <= longest && rate * *ramp > 0.0 && std::fabs(rate) < std::fabs(*ramp)) {
            accepted = true;
            st.ramp = rate;
        }
        if (!accepted && st.candidate && dt > 0.0) {
            const auto [tc, vc] = *st.candidate;
            const double since = t - tc;
            // Two fast steps in one direction, the second smaller, are a real change and not a
            // spike. With a limit of 10 and 1 s samples, 200, 180, 170 rejects 180 but accepts
            // 170, although 15 °C/s from 200 is over the limit.
            if (since > 0.0 && since <= longest && (vc - v0) * (v - vc) > 0.0
                && std::fabs(v - vc) < std::fabs(vc - v0)) {
                accepted = true;
                st.ramp = (v - vc) / since;
            }
        }
        if (!accepted) st.candidate = Point{t, v};
    } else {
        // With no earlier accepted value, range alone decides. A missing or out-of-range value
        // breaks any ramp or candidate but keeps the last accepted point.
        st.candidate.reset();
        st.ramp.reset();
        accepted = in_range;
    }
    if (accepted) {
        st.last = Point{t, *value};
        st.candidate.reset();
    }
    return accepted;
}

std::optional<double> InputFilter::above_range(const Sample& sample, Signal s) const
{
    const auto slot = std::find(FILTERED.begin(), FILTERED.end(), s);
    if (slot == FILTERED.end()) return std::nullopt;
    const std::optional<double> v = sample.get(s);
    // Needs the unfiltered sample, since apply() has already turned such a value into NaN.
    if (!v || !std::isfinite(*v) || *v <= _settings.valid_max[std::size_t(slot - FILTERED.begin())]) return std::nullopt;
    return v;
}

Sample InputFilter::apply(const Sample& sample, std::optional<double> charge_elapsed_s, bool charge_transition)
{
    Sample out = sample;
    for (std::size_t i = 0; i < FILTERED.size(); ++i) {
        const Signal s = FILTERED[i];
        const std::optional<double> v = sample.get(s);
        const bool ok = judge(i, s, sample.t(), v, charge_elapsed_s, charge_transition);
        out = out.with(s, ok ? *v : std::nan(""));
    }
    return out;
}

} // namespace kt
