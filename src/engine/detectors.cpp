/*
 * Finds two moments in the stream of bean temperatures, one sample per call. The turning point
 * search runs from start() and follows the lowest value until a lasting rise or a timeout confirms
 * it. The drop search compares the newest value with the peak of a short sliding window, and
 * suppress() holds it off for a while. Both keep state between calls, so samples must arrive in
 * time order, and both return an earlier sample's index rather than the moment of detection.
 */
#include "engine/detectors.h"

#include "roasters/device_traits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt {

TurningPointDetector TurningPointDetector::for_traits(const DeviceTraits& traits, double interval_s)
{
    TurningPointDetector d;
    d.rise_c = traits.real("detection.tp.rise_c");
    d.min_c = traits.real("detection.tp.min_c");
    d.max_c = traits.real("detection.tp.max_c");
    d.max_wait_s = traits.real("detection.tp.max_wait_s");
    // At least three sampling intervals, so slow sampling can't confirm a rise on one or two
    // samples: at 2 s the wait is 6 s or more.
    d.confirm_s = std::max(traits.real("detection.tp.confirm_s"), 3.0 * interval_s);
    d.max_gap_s = std::max(traits.real("detection.tp.max_gap_s"), 3.0 * interval_s);
    return d;
}

void TurningPointDetector::reset()
{
    _lastTime.reset();
    _chargeTime.reset();
    _minIndex.reset();
    _minValue = std::numeric_limits<double>::infinity();
    _riseSince.reset();
    _found.reset();
}

void TurningPointDetector::start(double charge_time)
{
    reset();
    _chargeTime = charge_time;
}

std::optional<std::int64_t> TurningPointDetector::update(std::int64_t index, double t, std::optional<double> bt)
{
    if (!_chargeTime || _found) return std::nullopt;
    if (!bt || !std::isfinite(*bt)) {
        _riseSince.reset();
        return std::nullopt;
    }
    // Across a long gap nobody saw whether BT stayed up, so the rise must be timed afresh. Missing
    // samples don't move _lastTime and count towards the gap.
    if (_lastTime && t - *_lastTime > max_gap_s) _riseSince.reset();
    _lastTime = t;
    const double v = *bt;
    if (!_minIndex || v < _minValue) {
        _minIndex = index;
        _minValue = v;
        _riseSince.reset();
        return std::nullopt;
    }
    const bool plausible = min_c <= _minValue && _minValue <= max_c;
    if (v >= _minValue + rise_c) {
        if (!_riseSince) _riseSince = t;
        if (plausible && t - *_riseSince >= confirm_s) {
            _found = _minIndex;
            return _found;
        }
    } else {
        _riseSince.reset();
    }
    // Timeout: the lowest value so far is taken without a confirmed rise, but still only within
    // min_c to max_c.
    if (plausible && t - *_chargeTime >= max_wait_s) {
        _found = _minIndex;
        return _found;
    }
    return std::nullopt;
}

DropDetector DropDetector::for_traits(const DeviceTraits& traits, double interval_s, double sensitivity_c)
{
    DropDetector d;
    d.drop_c = sensitivity_c;
    d.arm_bt_c = traits.real("detection.drop.arm_bt_c");
    d.window_s = std::max(traits.real("detection.drop.window_s"), 3.0 * interval_s);
    d.min_points = 3;
    return d;
}

void DropDetector::end_suppression()
{
    _suppressUntil.reset();
    _suppressMin.reset();
    _recoverSince.reset();
}

void DropDetector::reset()
{
    _window.clear();
    end_suppression();
}

void DropDetector::suppress(double t, std::optional<double> bt)
{
    _suppressUntil = t + rearm_s;
    _suppressMin = bt;
    _recoverSince.reset();
    _window.clear();
}

std::optional<std::int64_t> DropDetector::update(std::int64_t index, double t, std::optional<double> bt,
                                                 bool fc_started, bool after_tp)
{
    if (!bt || !std::isfinite(*bt)) return std::nullopt;
    const double v = *bt;
    _window.push_back({index, t, v});
    while (!_window.empty() && t - _window.front().t > window_s) _window.pop_front();
    if (int(_window.size()) < min_points) return std::nullopt;

    if (_suppressUntil) {
        // A NaN minimum compares false both ways: BT never counts as back, only the time ends it.
        if (!_suppressMin || v < *_suppressMin) {
            _suppressMin = v;
            _recoverSince.reset();
        } else if (v >= *_suppressMin + recover_c) {
            if (!_recoverSince) _recoverSince = t;
        } else {
            _recoverSince.reset();
        }
        const bool back = _recoverSince && t - *_recoverSince >= recover_s;
        if (t < *_suppressUntil && !back) return std::nullopt;
        end_suppression();
        // The window restarts from this sample, otherwise the fall just held off would be found
        // again at once.
        _window.clear();
        _window.push_back({index, t, v});
        return std::nullopt;
    }

    double peak = -std::numeric_limits<double>::infinity();
    for (const Entry& e : _window) peak = std::max(peak, e.bt);
    // Arming looks at the peak because v has already fallen: with arm_bt_c 190, a fall from 192 to
    // 181 still counts.
    const bool armed = fc_started || (after_tp && peak >= arm_bt_c);
    if (armed && peak - v >= drop_c) {
        std::int64_t began = _window.front().index;
        // The fall begins at the last sample within 1 °C of the peak: for 200, 199.5, 195, 189
        // that is the 199.5.
        for (const Entry& e : _window)
            if (e.bt >= peak - 1.0) began = std::max(began, e.index);
        _window.clear();
        return began;
    }
    return std::nullopt;
}

} // namespace kt
