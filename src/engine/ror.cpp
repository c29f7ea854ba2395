/*
 * Fits straight lines to temperature over time and reports their slopes as rates of rise. Every
 * slope comes from ls_slope; trailing_ror and centered_ror only pick its index range, by binary
 * search, so times must be in ascending order. log_bt_ror cuts a saved log into stretches and runs
 * centered_ror on each as a series of its own. Missing values are NaN in the results. bridge_curve
 * and ror_beside return altered copies, so the measured series stays as it was.
 */
#include "engine/ror.h"

#include <algorithm>
#include <cmath>

namespace kt {

double ls_slope(std::span<const double> times, std::span<const double> temps, std::size_t lo, std::size_t hi,
                int min_points)
{
    hi = std::min({hi, times.size(), temps.size()});
    if (lo >= hi) return std::nan("");
    double st = 0.0, sv = 0.0;
    int n = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        if (!std::isfinite(temps[i])) continue;
        st += times[i];
        sv += temps[i];
        ++n;
    }
    // The n == 0 test still guards the division below when a caller passes min_points of zero or
    // less.
    if (n < min_points || n == 0) return std::nan("");
    const double tm = st / n, vm = sv / n;
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
        if (!std::isfinite(temps[i])) continue;
        const double dt = times[i] - tm;
        sxx += dt * dt;
        sxy += dt * (temps[i] - vm);
    }
    // Zero when all the times are equal; the negated test also catches a NaN sum. Times 0, 10, 20
    // with 100, 102, 104 °C give sxy 40 over sxx 200, so 0.2 °C per second or 12 per minute.
    if (!(sxx > 0.0)) return std::nan("");
    return sxy / sxx * 60.0;
}

double trailing_ror(std::span<const double> times, std::span<const double> temps, double window, int min_points)
{
    const std::size_t n = std::min(times.size(), temps.size());
    if (n == 0) return std::nan("");
    const double from = times[n - 1] - window;
    const auto it = std::lower_bound(times.begin(), times.begin() + std::ptrdiff_t(n), from);
    return ls_slope(times, temps, std::size_t(it - times.begin()), n, min_points);
}

std::vector<double> centered_ror(std::span<const double> times, std::span<const double> temps, double window,
                                 std::size_t start_index, int min_points)
{
    const std::size_t n = std::min(times.size(), temps.size());
    std::vector<double> out(times.size(), std::nan(""));
    const double half = window / 2.0;
    const auto first = times.begin();
    for (std::size_t i = start_index; i < n; ++i) {
        auto lo = std::size_t(std::lower_bound(first, first + std::ptrdiff_t(n), times[i] - half) - first);
        // Samples before start_index stay out of the window too, so the first rows get a one-sided
        // fit.
        lo = std::max(lo, start_index);
        // Both edges are inclusive: with a 15 s window, the row at 100 s uses samples from 92.5 to
        // 107.5 s.
        const auto hi = std::size_t(std::upper_bound(first, first + std::ptrdiff_t(n), times[i] + half) - first);
        out[i] = ls_slope(times, temps, lo, hi, min_points);
    }
    return out;
}

std::vector<double> log_bt_ror(const RoastLog& log, std::size_t start_index)
{
    const std::size_t n = std::min(log.timex.size(), log.bt.size());
    const auto drop = log.event_index(RoastEvent::DROP);
    // The DROP row itself is kept, hence the + 1.
    const std::size_t end = drop && *drop >= 0 ? std::min(std::size_t(*drop) + 1, n) : n;
    const std::vector<std::size_t> steps = impossible_bt_steps(log);
    if (end == n && steps.empty())
        return centered_ror(log.timex, log.bt, log.ror_window(), start_index, log.ror_min_points());
    std::vector<double> out(log.timex.size(), std::nan(""));
    const std::span<const double> times(log.timex), temps(log.bt);
    std::size_t from = 0;
    // Relies on `from` being set to the start of the stretch. With a step at 50, end 100 and
    // start_index 10, it fits [0, 50) from its row 10, then [50, 100) from its row 0.
    auto stretch = [&](std::size_t to) {   // [from, to)
        if (to > from && to > start_index) {
            const std::size_t first = std::max(start_index, from) - from;
            const auto part = centered_ror(times.subspan(from, to - from), temps.subspan(from, to - from),
                                           log.ror_window(), first, log.ror_min_points());
            std::copy(part.begin(), part.end(), out.begin() + std::ptrdiff_t(from));
        }
    };
    for (std::size_t step : steps) {
        // Leaving at the first step past the end relies on the steps being in ascending order.
        if (step >= end) break;
        stretch(step);
        from = step;
    }
    stretch(end);
    // A step row opens its stretch and so received a slope from the rows after it; it can be
    // blanked only once the stretches are written.
    for (std::size_t step : steps)
        if (step < end) out[step] = std::nan("");
    return out;
}

namespace {

// The series' own sampling step: the median spacing of consecutive times, so outages and late reads do not
// move it. Zero when fewer than two times increase.
double typical_step(std::span<const double> times, std::size_t n)
{
    std::vector<double> steps;
    steps.reserve(n);
    for (std::size_t i = 1; i < n; ++i) {
        const double d = times[i] - times[i - 1];
        if (d > 0.0 && std::isfinite(d)) steps.push_back(d);
    }
    if (steps.empty()) return 0.0;
    const auto mid = steps.begin() + std::ptrdiff_t(steps.size() / 2);
    // An even count yields the upper of the two middle values; spacings 1, 1, 1, 30 give 1.
    std::nth_element(steps.begin(), mid, steps.end());
    return *mid;
}

} // namespace

std::vector<double> bridge_curve(std::span<const double> times, std::span<const double> values, int max_samples)
{
    std::vector<double> out(values.begin(), values.end());
    if (max_samples <= 0) return out;
    const std::size_t n = std::min(times.size(), values.size());
    // The poller stops emitting samples while it reconnects, so a long outage leaves only a few missing
    // values: the gap must also be short in time, with half a step of slack for read jitter.
    const double longest = (max_samples + 1.5) * typical_step(times, n);
    std::ptrdiff_t prev = -1;
    for (std::size_t r = 0; r < n; ++r) {
        if (!std::isfinite(values[r])) continue;
        // A gap before the first finite value has no left end and stays open, as does one after
        // the last.
        if (prev >= 0) {
            const auto l = std::size_t(prev);
            const std::size_t missing = r - l - 1;
            const double span = times[r] - times[l];
            if (missing >= 1 && missing <= std::size_t(max_samples) && span > 0.0 && span <= longest) {
                for (std::size_t i = l + 1; i < r; ++i)
                    out[i] = values[l] + (values[r] - values[l]) * (times[i] - times[l]) / span;
            }
        }
        prev = std::ptrdiff_t(r);
    }
    return out;
}

std::vector<double> ror_beside(std::span<const double> ror, std::span<const double> drawn_temps)
{
    std::vector<double> out(ror.begin(), ror.end());
    const std::size_t n = std::min(out.size(), drawn_temps.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(drawn_temps[i])) out[i] = std::nan("");
    return out;
}

} // namespace kt
