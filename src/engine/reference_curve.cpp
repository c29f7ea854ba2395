/*
 * Turns a saved roast into curves on a time axis whose zero is its CHARGE, then answers lookups at
 * live times. The constructor fills the time, BT, rate-of-rise and event tables once, and the
 * const methods only read them. A caller obtains a shift first and passes the same value to the
 * lookups, which subtract it to get back to reference time, while event times have it added.
 * Nothing is extrapolated: outside the recording, or beside a missing sample, the answer is empty.
 */
#include "engine/reference_curve.h"

#include "engine/ror.h"

#include <algorithm>
#include <cmath>

namespace kt {

std::string_view to_string(Alignment a) { return a == Alignment::TP ? "tp" : "charge"; }

std::optional<Alignment> alignment_from_string(std::string_view word)
{
    if (word == "charge") return Alignment::CHARGE;
    if (word == "tp") return Alignment::TP;
    return std::nullopt;
}

ReferenceCurve::ReferenceCurve(const RoastLog& log, const QString& name)
{
    const auto charge = log.charge_index();
    if (!charge || *charge < 0 || std::size_t(*charge) >= log.timex.size())
        throw ReferenceError(QStringLiteral("기준 프로파일에 투입 이벤트가 없습니다"));
    _name = !name.isEmpty() ? name : !log.title.isEmpty() ? log.title : log.roast_id;
    _roastId = log.roast_id;
    _bridgeSamples = log.bridge_samples();

    const double t0 = log.timex[std::size_t(*charge)];
    _times.reserve(log.timex.size());
    for (double t : log.timex) _times.push_back(t - t0);
    _bt = log.bt;
    // Makes BT exactly as long as the time axis, padding with NaN or cutting the excess, so the
    // event loop below can index it with any index valid for the times.
    _bt.resize(_times.size(), std::nan(""));

    // The rate of rise is requested from TP, or from CHARGE when the log has no usable TP.
    std::size_t ror_start = std::size_t(*charge);
    if (auto tp = log.event_index(RoastEvent::TP); tp && *tp >= 0 && std::size_t(*tp) < _times.size()) {
        _tpTime = _times[std::size_t(*tp)];
        ror_start = std::size_t(*tp);
    }
    _ror = log_bt_ror(log, ror_start);

    for (const auto& [event, index] : log.events) {
        if (index < 0 || std::size_t(index) >= _times.size()) continue;
        _eventTimes[event] = _times[std::size_t(index)];
        const double b = _bt[std::size_t(index)];
        // An event whose BT is missing keeps its time, so it can still be announced by next_event,
        // just without a temperature.
        if (std::isfinite(b)) _eventBt[event] = b;
    }
}

double ReferenceCurve::shift(Alignment alignment, std::optional<double> live_tp_time) const
{
    // With the live TP at 95 s and the reference TP at 80 s the shift is +15, so a lookup at live
    // 100 s reads the reference at 85 s.
    if (alignment == Alignment::TP && live_tp_time && _tpTime) return *live_tp_time - *_tpTime;
    return 0.0;
}

std::optional<double> ReferenceCurve::interpolate(const std::vector<double>& series, double ref_t) const
{
    if (series.empty() || _times.empty() || !std::isfinite(ref_t)) return std::nullopt;
    if (ref_t < _times.front() || ref_t > _times.back()) return std::nullopt;
    // Finds the first sample at or after ref_t; the range check above guarantees that one exists.
    const auto it = std::lower_bound(_times.begin(), _times.end(), ref_t);
    const std::size_t i = std::size_t(it - _times.begin());
    if (i >= series.size()) return std::nullopt;
    // An exact hit needs only its own sample to be finite, so a gap next to it does not matter. It
    // also covers ref_t equal to the first time, which is why i is at least 1 below.
    if (_times[i] == ref_t) {
        return std::isfinite(series[i]) ? std::optional<double>(series[i]) : std::nullopt;
    }
    const double a = series[i - 1], b = series[i];
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    const double frac = (ref_t - _times[i - 1]) / (_times[i] - _times[i - 1]);
    return a + (b - a) * frac;
}

std::optional<double> ReferenceCurve::bt_at(double t, double shift) const { return interpolate(_bt, t - shift); }

std::optional<double> ReferenceCurve::ror_at(double t, double shift) const { return interpolate(_ror, t - shift); }

std::optional<double> ReferenceCurve::deviation(double t, std::optional<double> live_bt, double shift) const
{
    if (!live_bt || !std::isfinite(*live_bt)) return std::nullopt;
    auto ref = bt_at(t, shift);
    if (!ref) return std::nullopt;
    return *live_bt - *ref;
}

std::optional<NextEvent> ReferenceCurve::next_event(double t, const std::set<RoastEvent>& done, double shift) const
{
    // Follows the fixed order of NEXT_EVENTS and relies on done alone to move on. An event whose
    // reference time has passed but which has not happened live is still returned, with a negative
    // remaining time.
    for (RoastEvent e : NEXT_EVENTS) {
        if (done.count(e)) continue;
        auto it = _eventTimes.find(e);
        if (it == _eventTimes.end()) continue;
        NextEvent n;
        n.event = e;
        n.ref_time_s = it->second + shift;
        n.remaining_s = n.ref_time_s - t;
        if (auto b = _eventBt.find(e); b != _eventBt.end()) n.ref_bt = b->second;
        return n;
    }
    return std::nullopt;
}

std::optional<double> ReferenceCurve::tp_delay(std::optional<double> live_tp_time) const
{
    if (!live_tp_time || !_tpTime) return std::nullopt;
    return *live_tp_time - *_tpTime;
}

} // namespace kt
