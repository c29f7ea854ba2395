#include "engine/control_path.h"

#include "core/i18n.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kt {

namespace {

constexpr double SAME_PCT_EPS = 1e-9;   // two percentages this close are one value

} // namespace

const ControlPath::State* ControlPath::find(Control c) const
{
    const auto it = _s.find(c);
    return it == _s.end() ? nullptr : &it->second;
}

double ControlPath::allowance(const State& s) const { return std::max(s.lag, 2.0 * _intervalS); }

bool ControlPath::reading_counts(const State& s) const
{
    return s.reading && (!s.confirmed || s.follow == Follow::SETTLED || s.follow == Follow::DISAGREE);
}

void ControlPath::reading(Control c, std::optional<double> value, double t)
{
    if (!value || !std::isfinite(*value)) return;
    State& s = at(c);
    if (*value < -RANGE_TOLERANCE || *value > 100.0 + RANGE_TOLERANCE) {
        s.wild = *value;
        return;
    }
    s.wild.reset();
    s.reading = std::clamp(*value, 0.0, 100.0);
    s.reading_at = t;
    if (!s.confirmed) return;
    const double d = std::fabs(*s.reading - *s.confirmed);
    const double since = t - s.confirmed_at;
    if (s.follow == Follow::FOLLOWING) {
        if (d <= AGREE_PCT) {
            s.lag = std::max(s.lag, std::min(since, LAG_CAP_S));
            s.follow = Follow::SETTLED;
            s.newer_confirmation = false;
        } else if (d < s.distance - SAME_PCT_EPS && since <= LAG_CAP_S) {
            s.distance = d;   // on its way
        } else if (since > allowance(s)) {
            s.follow = Follow::DISAGREE;
            s.newer_confirmation = false;
            s.disagreement_told = false;
        }
        return;
    }
    if (d <= AGREE_PCT) {
        s.follow = Follow::SETTLED;
    } else if (s.follow == Follow::SETTLED) {
        // The roaster moved off a value it had reached, with no write of ours: the reading is the news.
        s.follow = Follow::DISAGREE;
        s.disagreement_told = false;
    }
}

void ControlPath::connection(bool connected)
{
    // A write handed while the link was down goes out, if at all, on the connection that comes next: only a
    // loss starts a new one.
    if (!connected) ++_connection;
    _up = connected;
    slot_emptied();
    for (auto& [c, s] : _s) {
        s.confirmed.reset();
        s.reading.reset();
        s.wild.reset();
        s.follow = Follow::NONE;
        s.newer_confirmation = false;
        s.disagreement_told = true;
        s.step_serial.reset();
        s.queued.reset();
        s.note.clear();
    }
}

void ControlPath::link_replaced()
{
    connection(false);
    for (auto& [c, s] : _s) s.pending.clear();
}

// The link's slot can hold only the newest write handed under the grants and connection now ending: that is
// the one a drop report is about, however many writes of its value are handed after.
void ControlPath::slot_emptied()
{
    for (auto& [c, s] : _s)
        if (!s.pending.empty() && s.pending.back().gate == _gate) s.pending.back().emptied = true;
    ++_gate;
}

void ControlPath::permissions() { slot_emptied(); }

void ControlPath::handed(Control c, double value, std::optional<std::size_t> record, bool step, double t,
                         std::optional<WriteTicket> ticket)
{
    (void)t;
    State& s = at(c);
    s.pending.push_back(State::Handed{value, record, ++_serial, _connection, _gate, ticket});
    if (step) s.step_serial = _serial;
}

std::deque<ControlPath::State::Handed>::iterator ControlPath::match_by_value(State& s, double value, Outcome outcome,
                                                                          std::uint64_t connection)
{
    const auto same = [&](const State::Handed& h) { return std::fabs(h.value - value) <= SAME_PCT_EPS; };
    auto it = s.pending.end();
    if (outcome == Outcome::TAKEN || outcome == Outcome::REFUSED) {
        // An answer of this connection is about a write of this connection: a write lost with a replaced link is
        // never answered and would otherwise take the answer of a newer one of its value. An earlier
        // connection's write counts only where none of this one has the value (a link that kept its slot).
        it = std::find_if(s.pending.begin(), s.pending.end(), [&](const State::Handed& h) { return same(h) && h.connection == connection; });
        if (it == s.pending.end()) it = std::find_if(s.pending.begin(), s.pending.end(), same);
    } else if (outcome == Outcome::REPLACED) {
        // Newest first, skipping the newest write (the one that replaced it) unless no other has the value.
        auto r = s.pending.size() > 1 ? std::find_if(std::next(s.pending.rbegin()), s.pending.rend(), same) : s.pending.rend();
        if (r == s.pending.rend()) r = std::find_if(s.pending.rbegin(), s.pending.rend(), same);
        if (r != s.pending.rend()) it = std::prev(r.base());
    } else {
        // The write the slot held when it was emptied, the oldest such first (the link reports in order).
        it = std::find_if(s.pending.begin(), s.pending.end(), [&](const State::Handed& h) { return same(h) && h.emptied; });
        // Heard before the change was told: an earlier connection's write first, newest first.
        for (const bool earlier : {true, false}) {
            if (it != s.pending.end()) break;
            const auto r = std::find_if(s.pending.rbegin(), s.pending.rend(), [&](const State::Handed& h) {
                return same(h) && (h.connection != connection) == earlier;
            });
            if (r == s.pending.rend()) continue;
            it = std::prev(r.base());
            break;
        }
    }
    return it;
}

ControlPath::Settled ControlPath::report(Control c, double value, Outcome outcome, double t,
                                         std::optional<WriteTicket> ticket)
{
    State& s = at(c);
    Settled out;
    const auto it = ticket ? std::find_if(s.pending.begin(), s.pending.end(),
                                          [&](const State::Handed& h) { return h.ticket == ticket; })
                           : match_by_value(s, value, outcome, _connection);
    if (it == s.pending.end()) {
        // A report of nothing handed here (the link's own re-send): a confirmation all the same.
        if (outcome == Outcome::TAKEN) recorded(c, value, t);
        return out;
    }
    const State::Handed h = *it;
    s.pending.erase(it);
    out.record = h.record;
    // A refusal of an earlier connection's write tells nothing of now; its confirmation, heard while a link is up,
    // says the roaster took it there (a simulated link keeps its slot across a connection change).
    if (h.connection != _connection && !(outcome == Outcome::TAKEN && _up)) return out;
    if (outcome == Outcome::TAKEN) hold(s, value, t);
    if (s.step_serial == h.serial) {
        s.step_serial.reset();
        if (outcome == Outcome::TAKEN) out.step_released = s.queued.has_value();
        else s.queued.reset();
    }
    return out;
}

void ControlPath::recorded(Control c, double value, double t) { hold(at(c), value, t); }

void ControlPath::hold(State& s, double value, double t)
{
    s.confirmed = value;
    s.confirmed_at = t;
    s.newer_confirmation = true;
    s.disagreement_told = true;
    s.note.clear();
    if (s.reading && std::fabs(*s.reading - value) <= AGREE_PCT) {
        s.follow = Follow::SETTLED;
        s.newer_confirmation = false;
    } else {
        s.follow = Follow::FOLLOWING;
        s.distance = s.reading ? std::fabs(*s.reading - value) : INFINITY;
    }
}

ControlPath::Press ControlPath::press(Control c, double delta)
{
    State& s = at(c);
    s.note.clear();
    if (s.step_serial) {
        s.queued = s.queued.value_or(0.0) + delta;
        return {Press::QUEUED, 0.0};
    }
    std::vector<double> known;
    if (s.confirmed) known.push_back(*s.confirmed);
    if (reading_counts(s)) known.push_back(*s.reading);
    if (known.empty()) return {Press::REFUSED, 0.0};
    const double low = *std::min_element(known.begin(), known.end());
    const double high = *std::max_element(known.begin(), known.end());
    // Up: at least the higher, at most a step above the lower; down the mirror.
    const double target = delta >= 0.0 ? std::clamp(low + delta, 0.0, 100.0) : std::clamp(high + delta, 0.0, 100.0);
    const bool fits = delta >= 0.0 ? target >= high - SAME_PCT_EPS : target <= low + SAME_PCT_EPS;
    if (!fits) {
        s.note = _("기기 읽기값 {reading:g}%와 확인된 {confirmed:g}%가 한 단계 넘게 달라 보내지 않았습니다 · "
                   "조작값을 입력하거나 기기 값을 기록하세요",
                   {{"reading", *s.reading}, {"confirmed", *s.confirmed}});
        return {Press::REFUSED, 0.0};
    }
    return {Press::SEND, target};
}

std::optional<double> ControlPath::take_queued(Control c)
{
    State& s = at(c);
    const std::optional<double> q = s.queued;
    s.queued.reset();
    return q;
}

void ControlPath::cancel_presses(Control c)
{
    State& s = at(c);
    s.queued.reset();
    s.step_serial.reset();
}

void ControlPath::cancel_all_presses()
{
    for (auto& [c, s] : _s) {
        s.queued.reset();
        s.step_serial.reset();
    }
}

// ---------------------------------------------------------------- values asked after DROP

void ControlPath::drop(bool recorded)
{
    if (recorded && !_dropped) cancel_all_presses();   // nothing pressed before DROP goes out after it
    if (!recorded) _finish.clear();
    _dropped = recorded;
}

void ControlPath::preparation(bool begun)
{
    if (begun) _finish.clear();   // the preheat owns heat again
    _preparing = begun;
}

bool ControlPath::finish_asked(Control c, double value, bool user, bool failed, bool writable)
{
    if (user || _preparing) {
        _finish.erase(c);
        return false;
    }
    if (!_dropped) return false;
    Finish& f = _finish[c];
    if (std::fabs(f.value - value) > SAME_PCT_EPS) f = Finish{value, 0, false};
    ++f.sends;
    f.failed = false;
    return failed && finish_failed(c, writable);
}

bool ControlPath::finish_failed(Control c, bool writable)
{
    Finish& f = _finish[c];
    f.failed = true;
    // A refusal that also ended the grant leaves nothing to send again: refused to the end as well.
    if (c != Control::HEAT || f.value > SAME_PCT_EPS || (f.sends < FINISH_SENDS && writable) || _heatOffRefused)
        return false;
    _heatOffRefused = true;
    return true;
}

bool ControlPath::finish_report(Control c, double value, bool taken, bool still_handed, bool writable)
{
    const auto f = _finish.find(c);
    if (f == _finish.end() || std::fabs(f->second.value - value) > SAME_PCT_EPS) return false;
    if (taken) {
        _finish.erase(f);
        if (c == Control::HEAT) _heatOffRefused = false;
        return false;
    }
    return !still_handed && finish_failed(c, writable);
}

ControlPath::Resends ControlPath::finish_resends(const std::function<bool(Control)>& still_handed,
                                                 const std::function<bool(Control)>& writable)
{
    Resends r;
    for (const auto& [c, f] : _finish) {
        if (!f.failed || still_handed(c)) continue;
        const bool w = writable(c);
        if (f.sends < FINISH_SENDS && w) r.again.emplace_back(c, f.value);
        else if (c == Control::HEAT && finish_failed(c, w)) r.heat_off_refused = true;
    }
    return r;
}

std::optional<double> ControlPath::held(Control c) const
{
    const State* s = find(c);
    if (!s) return std::nullopt;
    if (reading_counts(*s) && !(s->confirmed && s->newer_confirmation)) return s->reading;
    return s->confirmed;
}

std::optional<double> ControlPath::lowest_known(Control c) const
{
    const State* s = find(c);
    if (!s) return std::nullopt;
    std::optional<double> low;
    auto take = [&low](std::optional<double> v) {
        if (v && (!low || *v < *low)) low = v;
    };
    take(s->confirmed);
    take(s->reading);
    for (const State::Handed& h : s->pending)
        if (h.connection == _connection) take(h.value);
    return low;
}

std::optional<double> ControlPath::handed_value(Control c) const
{
    const State* s = find(c);
    if (!s) return std::nullopt;
    for (auto it = s->pending.rbegin(); it != s->pending.rend(); ++it)
        if (it->connection == _connection) return it->value;
    return std::nullopt;
}

std::optional<double> ControlPath::confirmed(Control c) const
{
    const State* s = find(c);
    return s ? s->confirmed : std::nullopt;
}

std::optional<double> ControlPath::out_of_range(Control c) const
{
    const State* s = find(c);
    return s ? s->wild : std::nullopt;
}

bool ControlPath::step_in_flight(Control c) const
{
    const State* s = find(c);
    return s && s->step_serial.has_value();
}

bool ControlPath::presses_waiting(Control c) const
{
    const State* s = find(c);
    return s && s->queued.has_value();
}

QString ControlPath::note(Control c) const
{
    const State* s = find(c);
    if (!s) return {};
    if (!s->note.isEmpty()) return s->note;
    if (s->follow == Follow::DISAGREE && s->reading && s->confirmed && std::fabs(*s->reading - *s->confirmed) > AGREE_PCT)
        return _("기기 읽기값 {reading:g}%가 확인된 {confirmed:g}%를 따르지 않습니다",
                 {{"reading", *s->reading}, {"confirmed", *s->confirmed}});
    return {};
}

std::optional<std::pair<double, double>> ControlPath::take_disagreement(Control c)
{
    State& s = at(c);
    if (s.follow != Follow::DISAGREE || s.disagreement_told || !s.reading || !s.confirmed) return std::nullopt;
    s.disagreement_told = true;
    return std::make_pair(*s.reading, *s.confirmed);
}

} // namespace kt
