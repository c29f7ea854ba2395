/*
 * Turns roast events and bt readings into control values and the commands that deliver them.
 * on_events and on_sample go through reconcile, which sets _phase and fires or unfires schedule
 * rows. auto_value then derives a control's value from the fired rows, the pre-charge values or
 * the finish phase, and apply_pass stores what changed in _values and emits the writes. Passes
 * skip manual controls, and _forced freezes auto_value at the current values. A row with a pause
 * holds heat at 0 until tick() finds the deadline reached, so tick() has to be called regularly.
 */
#include "engine/auto_controller.h"

#include "core/clock.h"
#include "core/pyformat.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace kt {

namespace {

constexpr double SAME = 1e-9;

bool same_value(std::optional<double> a, double b) { return a && std::fabs(*a - b) <= SAME; }

std::optional<RoastEvent> event_for_trigger(StepTrigger t)
{
    if (t == StepTrigger::DRY_END) return RoastEvent::DRY_END;
    if (t == StepTrigger::FC_START) return RoastEvent::FC_START;
    return std::nullopt;
}

void check_percent(double value)
{
    // NaN fails both range comparisons, so without isfinite it would pass as a valid percentage.
    if (!std::isfinite(value) || value < 0.0 || value > 100.0)
        throw ControlValueError(QStringLiteral("제어 값은 0–100%의 유한한 숫자여야 합니다"));
}

} // namespace

EventSet event_set(const std::map<RoastEvent, std::int64_t>& session_events)
{
    EventSet out;
    for (const auto& [e, idx] : session_events) out.insert(e);
    return out;
}

// The latest stage is tested first: {DRY_END, FC_START} gives DEVELOPMENT, and FC_START counts
// even when DRY_END was never marked.
PlanPhase plan_phase_for(const EventSet& events)
{
    if (events.count(RoastEvent::DROP)) return PlanPhase::FINISH;
    if (events.count(RoastEvent::FC_START)) return PlanPhase::DEVELOPMENT;
    if (events.count(RoastEvent::DRY_END)) return PlanPhase::MAILLARD;
    return PlanPhase::DRYING;
}

std::function<double()> scaled_clock(std::function<double()> monotonic, double speed)
{
    // Written as a negated test so that NaN also falls back to 1, like zero, negative and infinite
    // speeds.
    if (!(std::isfinite(speed) && speed > 0.0)) speed = 1.0;
    // Read before monotonic is moved into the lambda. The result starts at 0: at speed 10, 2 s on
    // the source clock read as 20.
    const double origin = monotonic();
    return [monotonic = std::move(monotonic), speed, origin] { return (monotonic() - origin) * speed; };
}

AutoController::AutoController(RoastPlan plan, std::vector<Control> controls, std::map<Control, Capability> capabilities,
                               WritePolicy can_write, ClockFn clock)
    : _plan(std::move(plan)), _controls(std::move(controls)), _capabilities(std::move(capabilities)),
      _canWrite(std::move(can_write)), _clock(std::move(clock))
{
    if (!_canWrite) _canWrite = [](Control) { return true; };
    if (!_clock) _clock = [] { return SystemClock::instance().now(); };
    for (Control c : _controls) {
        _values[c] = auto_value(c);
        _manual[c] = false;
    }
}

bool AutoController::has_control(Control c) const
{
    return std::find(_controls.begin(), _controls.end(), c) != _controls.end();
}

std::optional<double> AutoController::value(Control c) const
{
    auto it = _values.find(c);
    return it == _values.end() ? std::nullopt : std::optional<double>(it->second);
}

bool AutoController::is_manual(Control c) const
{
    auto it = _manual.find(c);
    return it != _manual.end() && it->second;
}

bool AutoController::writable(Control c) const
{
    auto it = _capabilities.find(c);
    const Capability cap = it == _capabilities.end() ? Capability::APP_WRITE : it->second;
    return cap == Capability::APP_WRITE && _canWrite(c);
}

// Before the charge, heat without a pre-charge value belongs to the preheat controller.
bool AutoController::plan_owns(Control c) const
{
    // The test is the same for all controls: air or drum without a _precharge entry is also left
    // alone until start_fired().
    return !(_phase == PlanPhase::DRYING && !start_fired() && !_precharge.count(c));
}

std::optional<double> AutoController::row_cell(std::size_t i, Control c) const
{
    // A _pauseHeat entry replaces the row's own heat cell: 0 while the pause runs, then the resume
    // value that tick() stores.
    if (c == Control::HEAT) {
        auto it = _pauseHeat.find(i);
        if (it != _pauseHeat.end()) return it->second;
    }
    auto cell = _plan.schedule.steps()[i].cell(c);
    return cell ? std::optional<double>(*cell) : std::nullopt;
}

// Rows count by their place in the table, not by when they fired: the last fired row with a cell
// for c wins. With heat 80 in row 0 and 60 in row 2 fired, firing row 1 with 70 afterwards still
// gives 60. No such cell gives 0.
double AutoController::table_value(Control c, std::optional<std::size_t> skip) const
{
    double v = 0.0;
    for (std::size_t i = 0; i < _plan.schedule.steps().size(); ++i) {
        if (!_fired.count(i) || (skip && *skip == i)) continue;
        if (auto cell = row_cell(i, c)) v = *cell;
    }
    return v;
}

bool AutoController::lowest_heat_row_paused() const
{
    std::optional<std::size_t> lowest;
    // The ascending loop keeps the last match, so lowest means furthest down the table. A
    // _pauseHeat entry outlives its countdown, so the TP addition stays off for the resumed heat
    // as well.
    for (std::size_t i = 0; i < _plan.schedule.steps().size(); ++i)
        if (_fired.count(i) && (_pauseHeat.count(i) || _plan.schedule.steps()[i].heat())) lowest = i;
    return lowest && _pauseHeat.count(*lowest);
}

bool AutoController::tp_comp_active() const
{
    return _tpCompensation && _tpDelay && *_tpDelay > TP_COMP_THRESHOLD_S && _phase == PlanPhase::MAILLARD;
}

double AutoController::auto_value(Control c, std::optional<PlanPhase> phase) const
{
    // Asking for an explicit phase bypasses the forced hold. Without one, the current value comes
    // back, so apply_pass finds no difference and sends nothing.
    if (_forced && !phase) return value(c).value_or(0.0);
    const PlanPhase ph = phase.value_or(_phase);
    if (ph == PlanPhase::DRYING && !start_fired()) {
        auto it = _precharge.find(c);
        if (it != _precharge.end()) return it->second;
    }
    double v;
    // The finish phase ignores the fired rows; a control it gives no value goes to 0.
    if (ph == PlanPhase::FINISH) {
        auto it = _plan.phases.find(PlanPhase::FINISH);
        v = it == _plan.phases.end() ? 0.0 : it->second.get(c).value_or(0.0);
    } else {
        v = table_value(c);
    }
    // Left out when a pause row decides heat, since the addition would otherwise turn the 0 of a
    // running pause into real heat.
    if (c == Control::HEAT && ph == PlanPhase::MAILLARD && tp_comp_active() && !lowest_heat_row_paused())
        v = std::min(100.0, v + TP_COMP_HEAT);
    return v;
}

std::map<Control, double> AutoController::recommendations() const
{
    std::map<Control, double> out;
    for (Control c : _controls) out[c] = auto_value(c);
    return out;
}

// _values follows the plan even for a control that cannot be written; just the command is left
// out. A second pass with nothing changed in between returns no commands.
ControlCommands AutoController::apply_pass(const std::string& origin)
{
    ControlCommands out;
    for (Control c : _controls) {
        if (!plan_owns(c)) continue;
        const double v = auto_value(c);
        if (is_manual(c)) continue;
        if (same_value(value(c), v)) continue;
        _values[c] = v;
        if (writable(c)) out.push_back({c, v, false, false, origin, "write"});
    }
    return out;
}

std::optional<std::int64_t> AutoController::pause_remaining_s() const
{
    if (!_pause) return std::nullopt;
    const double left = _pause->deadline - now();
    // Rounded up: 0.2 s left reads as 1, and 0 means the deadline has come but tick() has not yet
    // ended the pause.
    return left <= 0.0 ? 0 : std::int64_t(std::ceil(left));
}

std::optional<double> AutoController::pause_resume_value() const
{
    return _pause ? std::optional<double>(_pause->resume) : std::nullopt;
}

// Ends the countdown and notes the reason in the row's record, but leaves the row's _pauseHeat
// entry in place; unfire_row and replace_plan erase it themselves.
void AutoController::cancel_pause(const std::string& reason)
{
    if (!_pause) return;
    const double t = now();
    auto it = _records.find(_pause->row);
    if (it != _records.end()) {
        it->second["pause_cancel_reason"] = reason;
        it->second["pause_cancelled_at"] = t;
    }
    _pause.reset();
}

ControlCommands AutoController::tick()
{
    if (!_pause) return {};
    const double t = now();
    if (t < _pause->deadline) return {};
    const HeatPause p = *_pause;
    _pause.reset();
    // Has to be stored before the pass, which reads heat through row_cell.
    _pauseHeat[p.row] = p.resume;
    auto it = _records.find(p.row);
    if (it != _records.end()) it->second["pause_resumed_at"] = t;
    return apply_pass("auto_step");
}

std::vector<Json> AutoController::fired_steps() const
{
    std::vector<Json> out;
    for (std::size_t i : _firedOrder) out.push_back(_records.at(i));
    return out;
}

std::vector<Json> AutoController::take_new_fired_steps()
{
    std::vector<Json> out;
    for (std::size_t i : _newFired)
        if (auto it = _records.find(i); it != _records.end()) out.push_back(it->second);
    _newFired.clear();
    return out;
}

std::optional<std::size_t> AutoController::next_step_index() const
{
    // Counts from the furthest fired row, not from the first gap: with rows 0 and 3 fired, the
    // next is 4.
    const std::size_t next = _fired.empty() ? 0 : *_fired.rbegin() + 1;
    if (next >= _plan.schedule.steps().size()) return std::nullopt;
    return next;
}

std::optional<ControlStep> AutoController::next_step() const
{
    auto i = next_step_index();
    return i ? std::optional<ControlStep>(_plan.schedule.steps()[*i]) : std::nullopt;
}

// Marks row i as fired, writes its record and may start a heat pause. It sends nothing, so the
// caller runs apply_pass afterwards. A row that has already fired is ignored, which lets reconcile
// ask for row 0 again on later calls.
void AutoController::fire_row(std::size_t i, std::optional<double> time)
{
    if (_fired.count(i)) return;
    const auto& steps = _plan.schedule.steps();
    const ControlStep& row = steps[i];

    Json rec = Json::object();
    rec["index"] = std::int64_t(i + 1);
    rec["trigger"] = std::string(to_string(row.trigger()));
    if (row.trigger() == StepTrigger::BT && row.bt_c()) rec["bt_c"] = *row.bt_c();
    if (row.pause_s()) rec["pause_s"] = *row.pause_s();
    if (time && std::isfinite(*time)) rec["time_s"] = round_half_even(*time, 1);

    // Has to be worked out before i enters _fired, or table_value would include this row and could
    // hide its own change.
    std::vector<Control> changes;
    for (Control c : _controls) {
        if (c == Control::HEAT && row.pause_s()) {
            changes.push_back(c);
            continue;
        }
        auto cell = row.cell(c);
        if (cell && !same_value(table_value(c), double(*cell))) changes.push_back(c);
    }
    auto set_below = [&](Control c) {
        for (std::size_t j : _fired) {
            if (j <= i) continue;
            if (steps[j].cell(c)) return true;
            if (c == Control::HEAT && (steps[j].pause_s() || _pauseHeat.count(j))) return true;
        }
        return false;
    };
    // The row counts as not applied when fired rows further down already set everything it
    // changes, such as heat 70 in row 2 firing after heat 50 in row 4. all_of is true for an empty
    // list, hence the first test.
    if (!changes.empty() && std::all_of(changes.begin(), changes.end(), set_below)) rec["applied"] = false;

    _fired.insert(i);
    _firedOrder.push_back(i);
    _records[i] = rec;
    _newFired.push_back(i);
    ++_fireCount;

    bool heat_blocked = false;
    for (std::size_t j : _fired)
        if (j > i && (steps[j].heat() || _pauseHeat.count(j))) heat_blocked = true;
    // A fired row further down decides heat, so this row neither starts a pause nor cancels a
    // running one.
    if (heat_blocked) return;

    const double previous = value(Control::HEAT).value_or(0.0);
    cancel_pause("new_step");
    if (row.pause_s() && _phase != PlanPhase::FINISH) {
        const double t = now();
        // With heat at 70 and a 30 s pause begun at clock 100, the deadline is 130 and heat
        // returns to 70, or to the row's own heat cell if it has one.
        const double resume = row.heat() ? double(*row.heat()) : previous;
        const double deadline = t + double(*row.pause_s());
        _pause = HeatPause{i, deadline, resume};
        _pauseHeat[i] = 0.0;
        Json& r = _records[i];
        r["pause_started_at"] = t;
        r["pause_resume_due_at"] = deadline;
        r["pause_resume_value"] = resume;
    }
}

// Controls fall back to the rows still fired at the next pass. _fireCount is not lowered, so
// reconcile's result does not report an unfired row.
void AutoController::unfire_row(std::size_t i)
{
    if (_pause && _pause->row == i) cancel_pause("event_removed");
    _pauseHeat.erase(i);
    _records.erase(i);
    _fired.erase(i);
    _firedOrder.erase(std::remove(_firedOrder.begin(), _firedOrder.end(), i), _firedOrder.end());
    _newFired.erase(std::remove(_newFired.begin(), _newFired.end(), i), _newFired.end());
}

bool AutoController::reconcile(const EventSet& events, const std::optional<EventTimes>& event_times,
                               std::optional<double> time)
{
    const std::uint64_t before = _fireCount;
    // Set before any row fires, because fire_row starts no pause in FINISH.
    _phase = plan_phase_for(events);
    if (events.count(RoastEvent::DROP)) {
        cancel_pause("drop");
        for (auto& [c, m] : _manual) m = false;
    }
    if (event_times) _eventTimes = *event_times;
    if (events.count(RoastEvent::CHARGE)) fire_row(0, 0.0);

    const auto& steps = _plan.schedule.steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto ev = event_for_trigger(steps[i].trigger());
        if (ev && !events.count(*ev) && _fired.count(i)) unfire_row(i);
    }
    std::vector<std::tuple<double, std::size_t>> due;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto ev = event_for_trigger(steps[i].trigger());
        if (!ev || !events.count(*ev) || _fired.count(i)) continue;
        double t = 0.0;
        if (auto it = _eventTimes.find(*ev); it != _eventTimes.end()) t = it->second;
        else if (time && std::isfinite(*time)) t = *time;
        due.emplace_back(t, i);
    }
    // Event time comes first, then table order: if DRY_END at 300 and FC_START at 480 arrive
    // together, the DRY_END rows fire first.
    std::sort(due.begin(), due.end());
    for (const auto& [t, i] : due) fire_row(i, t);
    return _fireCount != before;
}

ControlCommands AutoController::on_events(const EventSet& events, const std::optional<EventTimes>& event_times,
                                          std::optional<double> time_since_charge)
{
    // Without DROP the forced hold ends. This has to come before the pass, since a forced
    // auto_value would just return the old values.
    if (!events.count(RoastEvent::DROP)) _forced = false;
    const PlanPhase phase_before = _phase;
    const std::set<std::size_t> fired_before = _fired;
    // Whether a row fired is read from the phase and the fired set, which also tell a row unfired.
    (void)reconcile(events, event_times, time_since_charge);
    if (_phase == phase_before && _fired == fired_before) return {};
    return apply_pass("auto_step");
}

ControlCommands AutoController::on_sample(std::optional<double> bt, std::optional<double> time_since_charge,
                                          const EventSet& events, const std::optional<EventTimes>& event_times)
{
    if (events.count(RoastEvent::DROP)) return {};
    ControlCommands out;
    auto append = [&out](ControlCommands more) { out.insert(out.end(), more.begin(), more.end()); };
    const PlanPhase phase_before = _phase;
    if (reconcile(events, event_times, time_since_charge)) append(apply_pass("auto_step"));
    // TP or FC_START arms the BT rows; before that, an early reading of 200 would already meet a
    // threshold of 150.
    if (events.count(RoastEvent::TP) || events.count(RoastEvent::FC_START)) _tpArmed = true;
    if (_tpArmed && bt && std::isfinite(*bt)) {
        const auto& steps = _plan.schedule.steps();
        std::vector<std::pair<std::int64_t, std::size_t>> due;
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (steps[i].trigger() == StepTrigger::BT && steps[i].bt_c() && !_fired.count(i) &&
                double(*steps[i].bt_c()) <= *bt)
                due.emplace_back(*steps[i].bt_c(), i);
        // One sample can cross several thresholds. They fire from the lowest up, each with its own
        // pass, so the commands keep that order.
        std::sort(due.begin(), due.end());
        for (const auto& [threshold, i] : due) {
            fire_row(i, time_since_charge);
            append(apply_pass("auto_step"));
        }
    }
    // A phase change can alter heat without a row firing, as when TP compensation starts or ends
    // with MAILLARD.
    if (_phase != phase_before && out.empty()) append(apply_pass("auto_step"));
    return out;
}

// Sends air and drum even when the stored value is already the same. Heat gets no _precharge
// entry, so passes leave it alone until start_fired().
ControlCommands AutoController::initial_commands()
{
    _phase = PlanPhase::DRYING;
    _precharge.clear();
    ControlCommands out;
    for (Control c : {Control::AIR, Control::DRUM}) {
        if (!has_control(c)) continue;
        auto v = precharge_from_plan(c);
        if (!v || is_manual(c)) continue;
        _values[c] = *v;
        _precharge[c] = *v;
        if (writable(c)) out.push_back({c, *v, false, false, "preheat_prepare", "write"});
    }
    return out;
}

std::optional<double> AutoController::precharge_from_plan(Control c) const
{
    // front() needs a schedule with at least one row; that row's cell wins over the DRYING phase's
    // value.
    if (auto cell = _plan.schedule.steps().front().cell(c)) return double(*cell);
    auto it = _plan.phases.find(PlanPhase::DRYING);
    if (it == _plan.phases.end()) return std::nullopt;
    return it->second.get(c);
}

ControlCommands AutoController::set_tp_delay(std::optional<double> delay_s)
{
    _tpDelay = delay_s;
    return apply_pass("auto_plan");
}

ControlCommands AutoController::set_tp_compensation(bool on)
{
    _tpCompensation = on;
    return apply_pass("auto_plan");
}

ControlCommand AutoController::manual_set(Control c, double value)
{
    // Checked before anything changes, so a throw leaves values, flags and a running pause as they
    // were.
    check_percent(value);
    bool paused = false;
    if (c == Control::HEAT) {
        paused = _pause.has_value();
        cancel_pause("manual");
    }
    _values[c] = value;
    if (writable(c)) {
        // A value equal to the automatic one hands the control back to the plan: with 60
        // automatic, 60 clears the flag and 65 sets it. During a pause automatic heat is 0, so
        // `paused` keeps a hand-set 0 manual.
        _manual[c] = paused || !same_value(value, auto_value(c));
        return {c, value, _manual[c], true, "app_override", "write"};
    }
    // The app cannot write this control, so the value is just recorded, and the flag keeps later
    // passes from replacing it.
    _manual[c] = true;
    return {c, value, true, true, "physical_manual", "record"};
}

ControlCommands AutoController::revert_to_auto()
{
    // Cleared first, or auto_value would return the held values. Writable controls are then
    // written whether or not their value changed.
    _forced = false;
    ControlCommands out;
    for (Control c : _controls) {
        _manual[c] = false;
        const double v = auto_value(c);
        _values[c] = v;
        if (writable(c)) out.push_back({c, v, false, false, "auto_plan", "write"});
    }
    return out;
}

ControlCommands AutoController::force_values(const std::map<Control, double>& values, PlanPhase phase)
{
    // The whole map is checked before any state changes, and a missing control throws too, so at()
    // in the second loop finds its entry.
    for (Control c : _controls) {
        auto it = values.find(c);
        if (it == values.end()) throw ControlValueError(QStringLiteral("제어 값은 0–100%의 유한한 숫자여야 합니다"));
        check_percent(it->second);
    }
    cancel_pause("finish");
    _phase = phase;
    _forced = true;
    ControlCommands out;
    for (Control c : _controls) {
        _manual[c] = false;
        _values[c] = values.at(c);
        // The roaster holding this value, or the DROP row's pass still delivering it, needs no second write.
        if (writable(c) && !same_value(held_value(c), values.at(c)) && !same_value(handed_value(c), values.at(c)))
            out.push_back({c, values.at(c), false, false, "auto_plan", "write"});
    }
    return out;
}

ControlCommands AutoController::replace_plan(RoastPlan plan)
{
    cancel_pause("plan_changed");
    // Per-row state is indexed by the old plan's rows, so all of it goes. _phase, the manual flags
    // and _tpArmed stay, and the next on_events or on_sample fires the new plan's rows that
    // already apply.
    _pauseHeat.clear();
    _plan = std::move(plan);
    _forced = false;
    _fired.clear();
    _firedOrder.clear();
    _records.clear();
    _newFired.clear();
    _precharge.clear();
    for (Control c : {Control::AIR, Control::DRUM})
        if (has_control(c))
            if (auto v = precharge_from_plan(c)) _precharge[c] = *v;
    return apply_pass("auto_step");
}

// Takes the value without a range check and sends no command; the next pass compares the plan
// against it.
void AutoController::set_value(Control c, double value)
{
    _values[c] = value;
}

void AutoController::set_manual(Control c, bool manual)
{
    _manual[c] = manual;
}

// Unlike force_values, this keeps the values, the manual flags and a running pause, and sends
// nothing.
void AutoController::hold_forced(PlanPhase phase)
{
    _phase = phase;
    _forced = true;
}

// Without a _path the result is nullopt, which same_value never matches, so force_values goes on
// to send its write.
std::optional<double> AutoController::held_value(Control c) const
{
    return _path ? _path->held(c) : std::nullopt;
}

std::optional<double> AutoController::handed_value(Control c) const
{
    return _path ? _path->handed_value(c) : std::nullopt;
}

} // namespace kt
