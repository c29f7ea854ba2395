#include "engine/preheat_controller.h"

#include "core/i18n.h"
#include "core/pyformat.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// One and a half slope windows at the fastest sampling (0.5 s), with room: the time estimate compares the
// approach now with the approach half a window ago.
constexpr std::size_t MAX_SAMPLES = 200;
constexpr std::size_t MAX_STABLE_SAMPLES = 30;
constexpr double SLOPE_WINDOW_S = 60.0;
constexpr double NEAR_TARGET_C = 3.0;
// The integral runs within this distance of the target: a feed-forward that is off by more than
// Kp x NEAR_TARGET_C would otherwise park BT outside the ready band for good. Farther out it runs
// only while BT stands still, so a climb does not wind it up but a feed-forward off by more than
// Kp x INTEGRAL_BAND_C cannot park BT there either.
constexpr double INTEGRAL_BAND_C = 10.0;
constexpr double INTEGRAL_LIMIT = 1200.0;
constexpr double STABLE_SLOPE_C_PER_S = 0.01;
constexpr double SAFETY_MARGIN_C = 20.0;
constexpr double MAX_DECREASE_PCT = 20.0;
constexpr double CAP_WATCH_S = 180.0;
constexpr double CAP_WATCH_RISE_C = 2.0;
constexpr double GAP_C = 80.0;
constexpr double GAP_WATCH_S = 60.0;
constexpr double SAME_PCT = 0.01;

const char* NOT_RISING = "BT가 오르지 않습니다 · 프로브를 확인하세요";
const char* NO_DATA = "BT 데이터 없음 · 프로브를 확인하세요";
const char* OUT_OF_RANGE = "BT {value:.1f}°C · 유효 범위 {low:g}–{high:g}°C 밖 · 프로브를 확인하세요";

bool has_finite(std::optional<double> v) { return v && std::isfinite(*v); }

// The fault without a valid BT. A reading outside the valid range is not missing data: the operator sees
// it on the readout, so the text says what was read.
QString no_valid_bt_text(std::optional<double> bt, double low, double high)
{
    if (has_finite(bt)) return _(OUT_OF_RANGE, {{"value", *bt}, {"low", low}, {"high", high}});
    return _(NO_DATA);
}

} // namespace

PreheatController::PreheatController(DeviceTraits traits_, double target, const PreheatOptions& o)
    : traits(std::move(traits_)), target_c(target)
{
    max_heat_pct = std::min(100.0, o.max_heat_pct.value_or(traits.real("preheat.max_heat_pct")));
    approach_max_heat_pct = std::min(100.0, traits.real("preheat.approach_max_heat_pct"));
    record_only = o.record_only;
    mode = auto_mode();
    start_s = o.start_s;
    const double interval = o.sampling_interval_s.value_or(traits.real("sampling.interval_s"));
    max_bt_age_s = std::max(3.0 * interval, 10.0);
    recommendation_pct = std::clamp(o.initial_heat_pct, 0.0, max_heat_pct);

    _updateS = traits.real("preheat.update_s");
    _maxStep = traits.real("preheat.max_step_pct");
    _margin = traits.real("preheat.approach_margin_c");
    _horizon = traits.real("preheat.prediction_horizon_s");
    _deadband = traits.real("preheat.hold_deadband_c");
    _kp = traits.real("preheat.hold_kp_pct_per_c");
    _ki = traits.real("preheat.hold_ki_pct_per_c_s");
    _feedforward = traits.real("preheat.hold_feedforward_pct");
    _safetyBt = traits.real("safety.max_bt_c");
    _safetyEt = traits.real("safety.max_et_c");
    _btMin = traits.real("signals.BT.valid_min_c");
    _btMax = traits.real("signals.BT.valid_max_c");
    _etMin = traits.real("signals.ET.valid_min_c");
    _etMax = traits.real("signals.ET.valid_max_c");

    bt_read = has_finite(o.start_bt);
    if (valid_bt(o.start_bt)) {
        start_bt = o.start_bt;
        samples.emplace_back(start_s, *o.start_bt);
        last_bt = o.start_bt;
        last_s = start_s;
    } else {
        bt_missing_since = start_s;
    }
}

bool PreheatController::valid_bt(std::optional<double> bt) const
{
    return bt && std::isfinite(*bt) && *bt >= _btMin && *bt <= _btMax;
}

bool PreheatController::valid_et(std::optional<double> et) const
{
    return et && std::isfinite(*et) && *et >= _etMin && *et <= _etMax;
}

bool PreheatController::active() const
{
    return !stopped && !paused && mode != "manual" && mode != "safety_hold";
}

double PreheatController::slope() const
{
    if (samples.size() < 2) return 0.0;
    const double newest = samples.back().first;
    double st = 0.0, sb = 0.0;
    int n = 0;
    for (const auto& [t, b] : samples)
        if (t >= newest - SLOPE_WINDOW_S) {
            st += t;
            sb += b;
            ++n;
        }
    if (n < 2) return 0.0;
    const double mt = st / n, mb = sb / n;
    double sxx = 0.0, sxy = 0.0;
    for (const auto& [t, b] : samples)
        if (t >= newest - SLOPE_WINDOW_S) {
            sxx += (t - mt) * (t - mt);
            sxy += (t - mt) * (b - mb);
        }
    if (sxx <= 1e-9) return 0.0;
    return sxy / sxx;
}

namespace {

struct ApproachSegment {
    double rate = 0.0;   // °C per second
    double bt = 0.0;     // mean BT
};

// Least-squares slope and mean BT of the samples with from <= t < to; none with fewer than three or no spread.
std::optional<ApproachSegment> approach_segment(const std::deque<std::pair<double, double>>& samples, double from,
                                                double to)
{
    double st = 0.0, sb = 0.0;
    int n = 0;
    for (const auto& [t, b] : samples)
        if (t >= from && t < to) {
            st += t;
            sb += b;
            ++n;
        }
    if (n < 3) return std::nullopt;
    const double mt = st / n, mb = sb / n;
    double sxx = 0.0, sxy = 0.0;
    for (const auto& [t, b] : samples)
        if (t >= from && t < to) {
            sxx += (t - mt) * (t - mt);
            sxy += (t - mt) * (b - mb);
        }
    if (sxx <= 1e-9) return std::nullopt;
    return ApproachSegment{sxy / sxx, mb};
}

// The time from BT b to the target on the samples up to t = until, as the approach there shows it; none
// where the samples cannot tell it.
std::optional<double> approach_time(const std::deque<std::pair<double, double>>& samples, double until, double b,
                                    double target)
{
    const double remaining = target - b;
    if (remaining <= 0.0) return 0.0;
    if (samples.empty()) return std::nullopt;
    // The rate of the last half window is the approach rate now; a straight line through a whole minute
    // would carry the fast start of the heat-up forward.
    const double half = SLOPE_WINDOW_S / 2.0;
    // The slowing of the approach shows only between two filled halves. Until the samples reach back to
    // near the start of the older half (a quarter of it), the heat-up's first seconds would stand for the
    // whole approach: no time yet.
    if (until - samples.front().first < SLOPE_WINDOW_S - half / 4.0) return std::nullopt;
    const auto recent = approach_segment(samples, until - half, std::nextafter(until, INFINITY));
    const auto older = approach_segment(samples, until - SLOPE_WINDOW_S, until - half);
    if (!recent || !older) return std::nullopt;
    const double rate = recent->rate;
    if (!(rate > 0.0)) return std::nullopt;
    double eta = remaining / rate;
    // An empty drum at a steady heat approaches its own equilibrium: the rate falls in proportion to the
    // distance left. When the two halves show that fall, the time follows the exponential approach, which is
    // never shorter than the straight line at the current rate; an equilibrium at or below the target is
    // not reached at this heat, so there is no time to give.
    if (recent->bt > older->bt && older->rate > rate) {
        const double k = (older->rate - rate) / (recent->bt - older->bt);   // 1/s
        const double equilibrium = recent->bt + rate / k;
        if (equilibrium <= target || equilibrium <= b) return std::nullopt;
        eta = std::max(eta, std::log((equilibrium - b) / (equilibrium - target)) / k);
    }
    return eta;
}

} // namespace

std::optional<double> PreheatController::eta_s(std::optional<double> bt) const
{
    std::optional<double> b = bt ? bt : last_bt;
    if (!b || !std::isfinite(*b)) return std::nullopt;
    if (target_c - *b <= 0.0) return 0.0;
    if (samples.empty()) return std::nullopt;
    const double newest = samples.back().first;
    const std::optional<double> eta = approach_time(samples, newest, *b, target_c);
    if (!eta || *eta <= 0.0) return eta;
    // Early in a heat-up the fast settling of the drum air and the probe is still in the two halves and
    // reads as a steep slowing: the fitted equilibrium sits just above the target and the time comes out
    // several times too long, then shrinks each second. A time is given once the approach as it stood half a
    // window earlier points at the same arrival, within a quarter of the time left (half a window at least:
    // the line shows whole minutes).
    const double half = SLOPE_WINDOW_S / 2.0;
    auto before = std::upper_bound(samples.begin(), samples.end(), newest - half,
                                   [](double t, const std::pair<double, double>& s) { return t < s.first; });
    if (before == samples.begin()) return std::nullopt;
    --before;
    const std::optional<double> earlier = approach_time(samples, before->first, before->second, target_c);
    if (!earlier) return std::nullopt;
    const double drift = std::fabs((newest + *eta) - (before->first + *earlier));
    if (drift > std::max(half, 0.25 * *eta)) return std::nullopt;
    return eta;
}

double PreheatController::integral_limit() const
{
    return _ki > 0.0 ? std::max(INTEGRAL_LIMIT, max_heat_pct / _ki) : INTEGRAL_LIMIT;
}

bool PreheatController::bt_stale(double t) const
{
    const std::optional<double> ref = last_s ? last_s : bt_missing_since;
    return ref && t - *ref > max_bt_age_s;
}

std::optional<QString> PreheatController::probe_fault(double t, std::optional<double> bt, double applied,
                                                      std::optional<double> et)
{
    if (!std::isfinite(t)) return std::nullopt;
    const bool vbt = valid_bt(bt);
    // Both watches judge the heat the roaster got: with none given, BT not following is not a probe fault.
    const bool heat_known = std::isfinite(applied);
    if (phase == "approach" && vbt && heat_known && applied >= approach_max_heat_pct - SAME_PCT) {
        if (!_capWatch) {
            _capWatch = std::make_pair(t, *bt);
        } else if (t - _capWatch->first >= CAP_WATCH_S) {
            if (*bt - _capWatch->second < CAP_WATCH_RISE_C) return _(NOT_RISING);
            _capWatch = std::make_pair(t, *bt);
        }
    } else {
        _capWatch.reset();
    }
    if (heat_known && vbt && valid_et(et) && *et - *bt >= GAP_C) {
        if (!_gapWatch) _gapWatch = t;
        if (t - *_gapWatch >= GAP_WATCH_S) return _(NOT_RISING);
    } else {
        _gapWatch.reset();
    }
    if (!vbt && bt_stale(t)) return no_valid_bt_text(bt, _btMin, _btMax);
    return std::nullopt;
}

std::optional<double> PreheatController::observe(double t, std::optional<double> bt, double applied_pct,
                                                 std::optional<double> et, bool force)
{
    if (stopped || paused || mode == "manual") return std::nullopt;
    const std::optional<double> previous_update = last_update_s;
    const bool vbt = valid_bt(bt);
    if (vbt && std::isfinite(t)) {
        if (!last_s || *last_s != t) {
            samples.emplace_back(t, *bt);
            if (samples.size() > MAX_SAMPLES) samples.pop_front();
        }
        last_bt = bt;
        last_s = t;
        bt_missing_since.reset();
        if (!start_bt) {
            start_bt = bt;
            if (!bt_read) start_s = t;
        }
    } else if (std::isfinite(t) && !bt_missing_since) {
        bt_missing_since = t;
    }
    if (has_finite(bt) && std::isfinite(t) && !bt_read) {
        if (!start_bt) start_s = t;
        bt_read = true;
    }
    sensor_fault = probe_fault(t, bt, applied_pct, et);
    // For the step limits only, an unknown applied heat is taken as the last recommendation.
    const double applied = std::isfinite(applied_pct) ? applied_pct : recommendation_pct;
    if (mode == "safety_hold") return std::nullopt;
    if (!vbt) {
        if (bt_stale(t)) sensor_fault = no_valid_bt_text(bt, _btMin, _btMax);
        return std::nullopt;
    }
    if (!force && last_update_s && t - *last_update_s < _updateS) return std::nullopt;
    last_update_s = t;

    const double b = *bt;
    const double s = slope();
    const double projected = b + s * _horizon;
    if (phase == "approach" && projected >= target_c - _margin) {
        phase = "hold";
        integral = 0.0;
        seeded_feedforward_pct = std::clamp(applied, 0.0, max_heat_pct);
        feedforward_in_use_pct.reset();
    }
    double desired;
    if (phase == "approach") {
        desired = approach_max_heat_pct;
    } else {
        double error = target_c - projected;
        if (std::fabs(error) <= _deadband) error = 0.0;
        const double dt = previous_update ? std::max(0.0, t - *previous_update) : _updateS;
        bool ran = false;
        const double limit = integral_limit();
        const bool standing = samples.size() >= 2 && samples.back().first - samples.front().first >= SLOPE_WINDOW_S &&
                              std::fabs(s) <= STABLE_SLOPE_C_PER_S;
        if (error != 0.0 && (std::fabs(b - target_c) <= INTEGRAL_BAND_C || standing)) {
            integral = std::clamp(integral + error * dt, -limit, limit);
            ran = true;
        }
        if (std::fabs(s) <= STABLE_SLOPE_C_PER_S && std::fabs(b - target_c) <= NEAR_TARGET_C &&
            std::isfinite(applied_pct)) {
            stable_heat_samples.push_back(applied_pct);
            if (stable_heat_samples.size() > MAX_STABLE_SAMPLES) stable_heat_samples.pop_front();
            double sum = 0.0;
            for (double h : stable_heat_samples) sum += h;
            learned_feedforward_pct = sum / double(stable_heat_samples.size());
        }
        const double ff = learned_feedforward_pct ? *learned_feedforward_pct
                                                  : seeded_feedforward_pct.value_or(_feedforward);
        // Bumpless: what the feed-forward gains, the integral gives back.
        if (feedforward_in_use_pct && *feedforward_in_use_pct != ff && _ki > 0.0)
            integral = std::clamp(integral + (*feedforward_in_use_pct - ff) / _ki, -limit, limit);
        feedforward_in_use_pct = ff;
        desired = ff + _kp * error + _ki * integral;
        if (ran && ((desired >= max_heat_pct && error > 0.0) || (desired <= 0.0 && error < 0.0)))
            integral -= error * dt;
        desired = std::clamp(desired, 0.0, max_heat_pct);
    }
    desired = std::clamp(desired, 0.0, phase == "approach" ? approach_max_heat_pct : max_heat_pct);

    const bool near_limit = b >= _safetyBt - SAFETY_MARGIN_C || (valid_et(et) && *et >= _safetyEt - SAFETY_MARGIN_C);
    if (near_limit && desired > applied) desired = applied;
    if (desired < applied) {
        double limit = _maxStep;
        const double excess = b - target_c;
        if (near_limit) limit = MAX_DECREASE_PCT;
        else if (excess >= NEAR_TARGET_C) limit = std::min(MAX_DECREASE_PCT, std::max(_maxStep, 2.0 * excess));
        desired = std::max(desired, applied - limit);
    } else if (desired > applied) {
        desired = std::min(desired, applied + _maxStep);
    }
    const double result = std::clamp(desired, 0.0, std::max(max_heat_pct, approach_max_heat_pct));
    // Against the heat really applied: one the roaster has not taken up (or never got) comes again.
    if (std::fabs(result - recommendation_pct) <= SAME_PCT && std::fabs(result - applied_pct) <= SAME_PCT)
        return std::nullopt;
    recommendation_pct = result;
    return result;
}

void PreheatController::manual(std::optional<double> value)
{
    mode = "manual";
    if (value && std::isfinite(*value)) recommendation_pct = std::clamp(*value, 0.0, max_heat_pct);
}

void PreheatController::resume(std::optional<double> current_heat)
{
    mode = auto_mode();
    stopped = false;
    paused = false;
    phase = (!last_bt || *last_bt < target_c - NEAR_TARGET_C) ? "approach" : "hold";
    integral = 0.0;
    stable_heat_samples.clear();
    learned_feedforward_pct.reset();
    seeded_feedforward_pct.reset();
    feedforward_in_use_pct.reset();
    last_update_s.reset();
    sensor_fault.reset();
    _capWatch.reset();
    _gapWatch.reset();
    if (current_heat && std::isfinite(*current_heat)) recommendation_pct = std::clamp(*current_heat, 0.0, max_heat_pct);
}

void PreheatController::retarget(double target, double t, std::optional<double> bt)
{
    target_c = target;
    start_s = t;
    const bool vbt = valid_bt(bt);
    if (vbt) start_bt = bt;
    if (has_finite(bt)) bt_read = true;
    if (mode != "safety_hold") mode = auto_mode();
    phase = "approach";
    integral = 0.0;
    stable_heat_samples.clear();
    learned_feedforward_pct.reset();
    seeded_feedforward_pct.reset();
    feedforward_in_use_pct.reset();
    last_update_s.reset();
    stopped = false;
    paused = false;
    samples.clear();
    if (vbt) {
        samples.emplace_back(t, *bt);
        last_bt = bt;
        last_s = t;
        bt_missing_since.reset();
    } else {
        last_bt.reset();
        last_s.reset();
        bt_missing_since = t;
    }
    _capWatch.reset();
    _gapWatch.reset();
    if (mode == "safety_hold") recommendation_pct = 0.0;
}

void PreheatController::unpause()
{
    if (stopped) return;
    paused = false;
    last_update_s.reset();
}

bool PreheatController::enter_safety_hold()
{
    const bool changed = mode != "safety_hold" || recommendation_pct != 0.0;
    mode = "safety_hold";
    paused = false;
    integral = 0.0;
    recommendation_pct = 0.0;
    return changed;
}

PreheatStatus PreheatController::status(double t, std::optional<double> bt) const
{
    PreheatStatus s;
    s.control = mode;
    s.target_c = target_c;
    s.start_bt = start_bt;
    s.start_s = start_s;
    s.elapsed_s = std::max(0.0, t - start_s);
    s.bt = bt;
    s.recommendation_pct = recommendation_pct;
    s.eta_s = bt ? eta_s(bt) : std::nullopt;
    s.phase = phase;
    return s;
}

Json PreheatController::to_dict(double t, std::optional<double> ambient_c) const
{
    Json d = Json::object();
    d["control"] = mode;
    d["target_c"] = round_half_even(target_c, 1);
    d["start_bt"] = start_bt ? Json(round_half_even(*start_bt, 1)) : Json(nullptr);
    d["duration_s"] = round_half_even(std::max(0.0, t - start_s), 1);
    if (ambient_c) d["ambient_c"] = round_half_even(*ambient_c, 1);
    return d;
}

} // namespace kt
