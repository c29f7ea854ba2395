/*
 * Builds the record of one roast from samples, event marks and control changes, all tied together
 * by the sample index. add_sample filters a reading, appends one value to each series, runs the
 * turning-point and drop detectors once CHARGE is set, then computes the rate of rise. Marks made
 * by hand go through set_event and unmark, which throw when the event order would break, while a
 * detected TP or DROP is written straight into the event map. Samples and marks need start()
 * first, and events other than CHARGE need CHARGE. to_log copies the result out, cut after DROP.
 */
#include "engine/roast_session.h"

#include "core/strformat.h"
#include "engine/ror.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// The position in this array is the required order in time, which set_event enforces. TP is left
// out, so order_pos gives -1 for it and it is checked against CHARGE alone.
constexpr std::array<RoastEvent, 8> ORDER = {
    RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::FC_END,
    RoastEvent::SC_START, RoastEvent::SC_END, RoastEvent::DROP, RoastEvent::COOL_END};

int order_pos(RoastEvent e)
{
    for (std::size_t i = 0; i < ORDER.size(); ++i)
        if (ORDER[i] == e) return int(i);
    return -1;
}

// The event that must already be set before this one can be. dependent() is the same table read
// backwards, so a pair added to one belongs in the other too.
std::optional<RoastEvent> requirement(RoastEvent e)
{
    switch (e) {
    case RoastEvent::FC_END: return RoastEvent::FC_START;
    case RoastEvent::SC_END: return RoastEvent::SC_START;
    case RoastEvent::COOL_END: return RoastEvent::DROP;
    default: return std::nullopt;
    }
}

std::optional<RoastEvent> dependent(RoastEvent e)
{
    switch (e) {
    case RoastEvent::FC_START: return RoastEvent::FC_END;
    case RoastEvent::SC_START: return RoastEvent::SC_END;
    case RoastEvent::DROP: return RoastEvent::COOL_END;
    default: return std::nullopt;
    }
}

// Refused once DROP is set.
bool is_roast_event(RoastEvent e)
{
    return e != RoastEvent::CHARGE && e != RoastEvent::DROP && e != RoastEvent::COOL_END;
}

DeviceTraits default_traits() { return resolve_traits("semi_hot_air"); }

} // namespace

std::string_view to_string(Phase p) { return phase_label(p).word; }
// The enum value is used as the array index, so PHASE_LABELS must keep one row per phase in the
// order of the enum.
const PhaseLabel& phase_label(Phase p) { return PHASE_LABELS[static_cast<std::size_t>(p)]; }

// Precomposed Hangul syllables start at U+AC00 in blocks of 28, and the first of each block has no
// final consonant. For 배출 the last syllable is U+CD9C, offset 8604, and 8604 % 28 = 8, so it takes
// 을. An empty word or one ending in another script gets the combined form.
QString with_object_particle(const QString& word)
{
    if (!word.isEmpty()) {
        const char16_t last = word.back().unicode();
        if (last >= 0xAC00 && last <= 0xD7A3)
            return word + ((last - 0xAC00) % 28 != 0 ? QStringLiteral("을") : QStringLiteral("를"));
    }
    return word + QStringLiteral("을(를)");
}

RoastSession::RoastSession(const SessionOptions& options)
    : auto_drop(options.auto_drop), _traits(options.traits ? *options.traits : default_traits()),
      _interval(options.sampling_interval), _rorMinPoints(int(_traits.integer("ror.min_points"))),
      _rorWindow(0.0), _filter(_traits)
{
    // The finite test is needed for NaN, which compares false against both bounds and would
    // otherwise pass.
    if (!std::isfinite(_interval) || _interval < _traits.real("sampling.min_interval_s")
        || _interval > _traits.real("sampling.max_interval_s"))
        throw SessionSetupError(QStringLiteral("샘플 간격이 기종 특성 범위 밖입니다"));
    // The window is widened until it spans the minimum number of points. With 5 points at a 3 s
    // interval it is at least 15 s, even if 10 s was asked for.
    _rorWindow = std::max(options.ror_window ? *options.ror_window : _traits.real("ror.window_s"),
                          _rorMinPoints * _interval);
    _tp = TurningPointDetector::for_traits(_traits, _interval);
    _drop = DropDetector::for_traits(_traits, _interval, options.drop_sensitivity);
    if (options.drop_arm_bt) _drop.arm_bt_c = *options.drop_arm_bt;
    for (Signal s : {Signal::HEAT, Signal::AIR, Signal::DRUM_SPEED}) _feedback.emplace_back(s, std::vector<double>{});
    // A 20-minute batch at 1 s never reallocates on the sample path.
    for (auto* series : {&_timex, &_bt, &_btAccepted, &_et, &_drumTemp, &_auxTemp, &_btRor}) series->reserve(2048);
}

const std::vector<double>* RoastSession::feedback(Signal s) const
{
    for (const auto& [sig, values] : _feedback)
        if (sig == s) return &values;
    return nullptr;
}

void RoastSession::add_feedback(Signal s)
{
    if (feedback(s)) return;
    // Filling the past with NaN keeps the new series as long as _timex, so one index addresses the
    // same sample in each of them.
    _feedback.emplace_back(s, std::vector<double>(_timex.size(), std::nan("")));
}

std::optional<std::int64_t> RoastSession::event_index(RoastEvent e) const
{
    auto it = _events.find(e);
    if (it == _events.end()) return std::nullopt;
    return it->second;
}

std::optional<double> RoastSession::control_value(Control c) const
{
    for (const auto& [ctl, v] : _controlValues)
        if (ctl == c) return v;
    return std::nullopt;
}

// Replaces the value in place or appends it, so each control has one entry and keeps its first
// position.
void RoastSession::set_control_value(Control c, double v)
{
    for (auto& [ctl, value] : _controlValues)
        if (ctl == c) {
            value = v;
            return;
        }
    _controlValues.emplace_back(c, v);
}

// The checks run from the latest state to the earliest, and the first match wins. FC_START without
// DRY_END therefore already counts as DEVELOPMENT, and DROP outranks both.
Phase RoastSession::phase() const
{
    if (_finished) return Phase::FINISHED;
    if (!_recording) return Phase::IDLE;
    if (has_event(RoastEvent::DROP)) return Phase::COOLING;
    if (!has_event(RoastEvent::CHARGE)) return Phase::PRE_CHARGE;
    if (has_event(RoastEvent::FC_START)) return Phase::DEVELOPMENT;
    if (has_event(RoastEvent::DRY_END)) return Phase::MAILLARD;
    return Phase::DRYING;
}

std::optional<std::int64_t> RoastSession::last_index() const
{
    if (_timex.empty()) return std::nullopt;
    return std::int64_t(_timex.size()) - 1;
}

// Seconds from CHARGE to the given sample, or to the last one. A sample before CHARGE gives a
// negative number: with CHARGE at 60.0 s, a sample at 45.0 s yields -15.0. Without CHARGE, or with
// an index out of range, there is no value.
std::optional<double> RoastSession::time_since_charge(std::optional<std::int64_t> index) const
{
    const auto charge = event_index(RoastEvent::CHARGE);
    if (!charge || _timex.empty()) return std::nullopt;
    const std::int64_t i = index ? *index : std::int64_t(_timex.size()) - 1;
    if (i < 0 || i >= std::int64_t(_timex.size()) || *charge >= std::int64_t(_timex.size())) return std::nullopt;
    return _timex[std::size_t(i)] - _timex[std::size_t(*charge)];
}

std::optional<double> RoastSession::event_time(RoastEvent e) const
{
    const auto i = event_index(e);
    if (!i) return std::nullopt;
    return time_since_charge(*i);
}

std::optional<RoastEvent> RoastSession::next_event() const
{
    if (!_recording || _finished || has_event(RoastEvent::DROP)) return std::nullopt;
    for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP})
        if (!has_event(e)) return e;
    return std::nullopt;
}

// Clears no series or events, so starting again after stop() continues the same record with the
// same time origin.
void RoastSession::start()
{
    if (_recording) return;
    _recording = true;
    _finished = false;
}

void RoastSession::stop()
{
    if (!_recording) return;
    _recording = false;
    _finished = true;
}

void RoastSession::refuse(const QString& message) { throw SessionError(message); }

SessionUpdate RoastSession::add_sample(const Sample& sample, bool charge_transition)
{
    if (!_recording) refuse(QStringLiteral("기록 중이 아닙니다"));
    if (!std::isfinite(sample.t())) refuse(QStringLiteral("샘플 시각이 유한한 숫자가 아닙니다"));
    if (!_origin) _origin = sample.t();
    double t = sample.t() - *_origin;
    // Times must rise strictly, since later code takes differences between them. A repeated or
    // backward clock is nudged forward: after 12.0 s, a sample at 11.5 s is stored at 12.001 s.
    if (!_timex.empty() && !(t > _timex.back())) t = _timex.back() + 0.001;

    const auto charge = event_index(RoastEvent::CHARGE);
    std::optional<double> elapsed;
    if (charge) elapsed = t - _timex[std::size_t(*charge)];

    const Sample f = _filter.apply(sample, elapsed, charge_transition);
    SessionUpdate up;
    // Detection and control go from accepted values only; the recording keeps a reading above the range.
    auto recorded = [&](Signal s) { return _filter.above_range(sample, s).value_or(f.value_or_nan(s)); };
    up.bt = f.bt();
    up.et = f.et();
    up.bt_read = up.bt ? up.bt : _filter.above_range(sample, Signal::BT);
    _timex.push_back(t);
    _bt.push_back(recorded(Signal::BT));
    _btAccepted.push_back(f.value_or_nan(Signal::BT));
    _et.push_back(recorded(Signal::ET));
    _drumTemp.push_back(recorded(Signal::DRUM_TEMP));
    _auxTemp.push_back(recorded(Signal::AUX_TEMP));
    // Feedback is stored as the device sent it, without passing through the filter.
    for (auto& [sig, values] : _feedback) values.push_back(sample.value_or_nan(sig));

    const std::int64_t index = std::int64_t(_timex.size()) - 1;
    up.index = index;
    up.t = t;

    // Values given to record_control before recording started were remembered but not logged. The
    // first sample writes them at index 0, so the log opens with the known settings. A control
    // already recorded between start() and this sample is skipped, which avoids a second entry.
    if (index == 0) {
        for (const auto& [c, v] : _controlValues) {
            const bool recorded = std::any_of(_controls.begin(), _controls.end(),
                                              [c = c](const ControlChange& r) { return r.control == c; });
            if (!recorded) _controls.push_back(ControlChange{0, c, v, false, "legacy_unknown", "record_only"});
        }
    }

    const bool drop_set = has_event(RoastEvent::DROP);
    if (charge) {
        // TP is looked for before DROP because the drop detector is told whether TP is set, and a
        // TP found on this very sample has to count.
        if (!has_event(RoastEvent::TP)) {
            if (const auto tp = _tp.update(index, t, up.bt)) {
                _events[RoastEvent::TP] = *tp;
                _autoEvents.insert(RoastEvent::TP);
                up.auto_events.push_back(RoastEvent::TP);
            }
        }
        if (!drop_set) {
            const auto found = _drop.update(index, t, up.bt, has_event(RoastEvent::FC_START),
                                            has_event(RoastEvent::TP));
            if (found && auto_drop) {
                // The log is cut after DROP: an automatic DROP placed before an event already recorded
                // (marked a few samples into the fall) would silently delete that event.
                std::int64_t at = std::max(*found, *charge + 1);
                // Example: the fall is traced to sample 600, FC_END was marked at 603 and the
                // current sample is 605. DROP moves to 604, and FC_END survives the cut.
                for (const auto& [e, i] : _events)
                    if (e != RoastEvent::DROP && e != RoastEvent::COOL_END) at = std::max(at, i + 1);
                // An event on the current sample would push DROP one past the end. The cap puts
                // both on the same index, which set_event would refuse but the log keeps, because
                // its cut includes the DROP sample.
                at = std::min(at, index);
                _events[RoastEvent::DROP] = at;
                _autoEvents.insert(RoastEvent::DROP);
                up.auto_events.push_back(RoastEvent::DROP);
            }
        }
    }

    // Before CHARGE the slope may use the whole series. After CHARGE it starts at TP, so the fall
    // that precedes the turning point never enters the fit, and the value stays NaN until TP is
    // known.
    std::optional<std::int64_t> ror_start;
    if (!charge) ror_start = 0;
    else ror_start = event_index(RoastEvent::TP);
    double ror = std::nan("");
    if (ror_start && *ror_start <= index) {
        const std::size_t s = std::size_t(*ror_start);
        ror = trailing_ror(std::span<const double>(_timex).subspan(s), std::span<const double>(_btAccepted).subspan(s),
                           _rorWindow, _rorMinPoints);
    }
    _btRor.push_back(ror);
    up.bt_ror = ror;
    return up;
}

// An event that is already set is removed and the index is ignored; it is not moved. Either branch
// can throw SessionError.
bool RoastSession::mark(RoastEvent e, std::optional<std::int64_t> index)
{
    if (has_event(e)) {
        unmark(e);
        return false;
    }
    set_event(e, index, false);
    return true;
}

// The checks all run before the first write, so a refused mark leaves the session as it was.
// Without an index the event lands on the last sample.
void RoastSession::set_event(RoastEvent e, std::optional<std::int64_t> index, bool automatic)
{
    if (!_recording) refuse(QStringLiteral("기록을 시작한 뒤 누르세요"));
    if (!index && _timex.empty()) refuse(QStringLiteral("아직 샘플이 없습니다"));
    const std::int64_t idx = index ? *index : std::int64_t(_timex.size()) - 1;
    if (idx < 0 || idx >= std::int64_t(_timex.size()))
        refuse(format_named(QStringLiteral("인덱스 {idx}가 범위를 벗어났습니다"), {{"idx", idx}}));
    const auto charge = event_index(RoastEvent::CHARGE);
    if (e != RoastEvent::CHARGE && !charge) refuse(QStringLiteral("투입을 먼저 누르세요"));
    if (e != RoastEvent::CHARGE && idx <= *charge) refuse(QStringLiteral("투입보다 앞선 시점에는 기록할 수 없습니다"));
    if (is_roast_event(e) && has_event(RoastEvent::DROP))
        refuse(QStringLiteral("배출 뒤에는 로스팅 이벤트를 기록할 수 없습니다"));
    if (e == RoastEvent::CHARGE && charge) refuse(QStringLiteral("이미 투입했습니다"));
    if (const auto req = requirement(e); req && !has_event(*req))
        refuse(with_object_particle(event_label_ko(*req)) + QStringLiteral(" 먼저 기록하세요"));
    const int pos = order_pos(e);
    if (pos >= 0) {
        // Earlier events in ORDER must lie strictly before this one. With FC_START at 400, DROP is
        // refused at 400 and accepted at 401.
        for (int i = 0; i < pos; ++i) {
            const auto at = event_index(ORDER[std::size_t(i)]);
            if (at && *at >= idx)
                refuse(event_label_ko(ORDER[std::size_t(i)]) + QStringLiteral("보다 앞선 시점에는 기록할 수 없습니다"));
        }
        // The same test against later events allows a missed mark to be filled in afterwards: with
        // FC_START at 500, DRY_END may go on 499 but not on 500.
        for (std::size_t i = std::size_t(pos) + 1; i < ORDER.size(); ++i) {
            const auto at = event_index(ORDER[i]);
            if (at && *at <= idx)
                refuse(event_label_ko(ORDER[i]) + QStringLiteral("보다 늦은 시점에는 기록할 수 없습니다"));
        }
    }
    _events[e] = idx;
    // Setting by hand an event that had been detected turns it into a manual one.
    if (automatic) _autoEvents.insert(e);
    else _autoEvents.erase(e);
    // The turning-point search starts from the time of the CHARGE sample, which may lie in the
    // past, and the drop detector forgets what it saw before the charge. Samples already taken
    // after that point are not fed to either again.
    if (e == RoastEvent::CHARGE) {
        _tp.start(_timex[std::size_t(idx)]);
        _drop.reset();
    }
}

void RoastSession::unmark(RoastEvent e)
{
    if (!has_event(e)) return;
    if (e == RoastEvent::CHARGE) {
        // TP is the one event allowed to remain, because it is derived from CHARGE and is erased
        // together with it below.
        for (const auto& [other, i] : _events)
            if (other != RoastEvent::CHARGE && other != RoastEvent::TP)
                refuse(QStringLiteral("다른 이벤트가 있어 투입을 취소할 수 없습니다"));
    }
    if (const auto dep = dependent(e); dep && has_event(*dep))
        refuse(with_object_particle(event_label_ko(*dep)) + QStringLiteral(" 먼저 취소하세요"));
    // Must be read before the erase, which removes the only trace that the event was automatic.
    const bool was_auto = _autoEvents.count(e) != 0;
    _events.erase(e);
    _autoEvents.erase(e);
    if (e == RoastEvent::CHARGE) {
        _events.erase(RoastEvent::TP);
        _autoEvents.erase(RoastEvent::TP);
        _tp.reset();
    }
    // With DROP gone, the next sample runs the drop detector again. It is told the current time
    // and accepted BT so that the fall just rejected by the operator is held back. Removing a
    // manual DROP does not do this.
    if (e == RoastEvent::DROP && was_auto) {
        if (_timex.empty()) _drop.suppress(0.0, std::nullopt);
        else _drop.suppress(_timex.back(), _btAccepted.back());
    }
}

void RoastSession::undo_auto_drop()
{
    if (_autoEvents.count(RoastEvent::DROP) == 0) refuse(QStringLiteral("자동 감지된 배출이 없습니다"));
    unmark(RoastEvent::DROP);
}

// Stores the value clamped to 0 to 100 and, while recording, appends a record at the last sample,
// or at index 0 before the first. When not recording, only the remembered value changes and the
// returned record is kept nowhere.
ControlChange RoastSession::record_control(Control control, double value, bool manual, const std::string& origin,
                                           const std::string& delivery, bool deduplicate)
{
    value = std::clamp(value, 0.0, 100.0);
    const std::int64_t index = _timex.empty() ? 0 : std::int64_t(_timex.size()) - 1;
    const auto previous = control_value(control);
    if (deduplicate && previous && std::fabs(*previous - value) < 1e-9 && !_controls.empty()) {
        // Only the newest record of this control decides. After HEAT 60, AIR 40 and HEAT 60 again,
        // the search passes over AIR, finds the first HEAT and returns it if manual, origin and
        // delivery also match. Any difference there makes a new record.
        for (auto it = _controls.rbegin(); it != _controls.rend(); ++it) {
            if (it->control != control) continue;
            if (it->manual == manual && it->origin == origin && it->delivery == delivery) return *it;
            break;
        }
    }
    set_control_value(control, value);
    ControlChange change{index, control, value, manual, origin, delivery};
    if (_recording) _controls.push_back(change);
    return change;
}

// Overwrites the fields the session owns and leaves the caller's others alone. The DROP sample
// itself is kept: DROP at index 600 of 650 samples leaves 601.
RoastLog RoastSession::to_log(RoastLog log) const
{
    const std::size_t n = _timex.size();
    std::size_t end = n;
    if (const auto drop = event_index(RoastEvent::DROP)) end = std::min(n, std::size_t(*drop) + 1);
    auto cut = [end](const std::vector<double>& v) {
        return std::vector<double>(v.begin(), v.begin() + std::ptrdiff_t(std::min(end, v.size())));
    };
    auto any_finite = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    log.sampling_interval = _interval;
    log.timex = cut(_timex);
    log.bt = cut(_bt);
    log.et = cut(_et);
    log.extra_curves = CurveMap();
    for (const auto& [sig, values] : _feedback) {
        // These three series are exported even when they hold nothing but NaN. Any other feedback
        // series is left out if no finite value remains after the cut.
        const bool electrical = sig == Signal::HEAT_OUT || sig == Signal::POWER_W || sig == Signal::CURRENT_A;
        std::vector<double> c = cut(values);
        if (electrical || any_finite(c)) log.extra_curves.set(std::string(to_string(sig)), std::move(c));
    }
    std::vector<double> drum = cut(_drumTemp), aux = cut(_auxTemp);
    log.drum_temp = any_finite(drum) ? std::optional(std::move(drum)) : std::nullopt;
    log.aux_temp = any_finite(aux) ? std::optional(std::move(aux)) : std::nullopt;
    log.events.clear();
    log.auto_events.clear();
    for (const auto& [e, i] : _events) {
        // Events past the cut are dropped, as an index beyond the series would point at nothing.
        // COOL_END must come after DROP, so it goes this way.
        if (i < 0 || std::size_t(i) >= end) continue;
        log.events[e] = i;
        if (_autoEvents.count(e)) log.auto_events.insert(e);
    }
    log.controls.clear();
    for (const ControlChange& c : _controls)
        if (c.index >= 0 && std::size_t(c.index) < end) log.controls.push_back(c);
    log.physical_controls.clear();
    for (const PhysicalControlChange& c : _physical)
        if (c.index >= 0 && std::size_t(c.index) < end) log.physical_controls.push_back(c);
    log.drop_detection = _autoEvents.count(RoastEvent::DROP) ? QStringLiteral("auto") : QStringLiteral("manual");
    log.drop_sensitivity = _drop.drop_c;
    return log;
}

Readouts RoastSession::readouts() const
{
    Readouts r;
    if (_timex.empty()) return r;
    auto finite = [](double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
    const std::size_t last = _timex.size() - 1;
    r.elapsed_s = time_since_charge();
    const auto drop = event_index(RoastEvent::DROP);
    if (drop && r.elapsed_s)
        if (const auto at = event_time(RoastEvent::DROP)) r.since_drop_s = *r.elapsed_s - *at;
    // BT freezes at the DROP sample, while ET and the elapsed time keep following the last one.
    // With 700 s elapsed and DROP at 660 s, since_drop_s is 40.
    r.bt = finite(drop ? _bt[std::size_t(*drop)] : _bt[last]);
    r.et = finite(_et[last]);
    r.bt_out_of_range = r.bt && *r.bt > _filter.settings().valid_max[0];
    // The trailing slope skips missing points, so it stays finite for a few samples of a lost BT: with no BT
    // to show there is no rate of rise to show either.
    if (has_event(RoastEvent::CHARGE) && !drop && r.bt) r.bt_ror = finite(_btRor[last]);
    return r;
}

// Feeds the samples through add_sample, so start() must come first. If one is refused, those
// before it stay in the session.
std::vector<SessionUpdate> RoastSession::replay(const std::vector<Sample>& samples)
{
    std::vector<SessionUpdate> out;
    out.reserve(samples.size());
    for (const Sample& s : samples) out.push_back(add_sample(s));
    return out;
}

} // namespace kt
