// The control path of the roast operation: write and action gates, the single path every command takes,
// delivery tracking and the operator's inputs.

#include "engine/roast_operation.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "devices/device_poller.h"
#include "engine/auto_plan.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const Logger CONTROL_LOG{"kt.engine.operation"};

constexpr double SAME = 1e-9;
const char* HOLD_INPUT_TEXT = "예열 안전 정지 중입니다 · 경보를 확인한 뒤 자동값으로 되돌리세요.";
const char* HEAT_OFF_REFUSED_TEXT = "배출 후 화력 끄기를 로스터기가 받지 않았습니다 · 로스터기에서 화력을 끄세요";
const char* OVERHEAT_TEXT = "과열 경보 중에는 자동 화력 상승을 보내지 않습니다 · 화력 낮춤과 직접 조작은 그대로 보냅니다.";
const char* READBACK_OUT_OF_RANGE_TEXT =
    "{control} 읽기값 {value:g}%가 범위(0–100%)를 벗어나 무시합니다 · 마지막으로 확인된 값에서 조절합니다";
const char* DISAGREE_TEXT = "기기 읽기값 {reading:g}%가 확인된 {confirmed:g}%를 따르지 않습니다";
const char* AFTER_DROP_TEXT = "배출 뒤에는 화력에 종료값만 보냅니다 · 다음 배치 준비에서 다시 조절하세요";

// These Korean labels are passed through _() before display. Any control other than HEAT and AIR
// gets the last one.
const char* manual_label(Control c)
{
    switch (c) {
    case Control::HEAT: return "화력";
    case Control::AIR: return "배기";
    default: return "드럼";
    }
}

} // namespace

// ---------------------------------------------------------------- write gate

std::shared_ptr<const RoastOperation::GateState> RoastOperation::GateHolder::load() const
{
    // The lock covers only the copy of the pointer. The caller then reads an immutable snapshot
    // that stays alive even if a newer one is published meanwhile.
    std::lock_guard lock(mutex);
    return state;
}

// Collects everything gate_allows needs from the live objects without taking a lock, so can_write
// uses it on the owner thread alone. Other threads get the copy stored by _publish_gate.
RoastOperation::GateState RoastOperation::live_gate() const
{
    GateState g;
    g.cancelled = cancelled;
    g.ceroffee = _ceroffee;
    g.tested = profile.connection_tested();
    for (Control c : CONTROLS) g.capabilities[c] = profile.capability(c);
    g.policy = _policy;
    // The clock itself is shared, not its current reading, so a snapshot published long ago still
    // ages its status correctly when it is asked.
    g.clock = _sharedClock;
    g.status = device_status;
    if (_ceroffee) g.program = ceroffee_program();
    g.alerts = safety.has_active_alerts();
    g.charged = session.has_event(RoastEvent::CHARGE);
    g.dropped = session.has_event(RoastEvent::DROP);
    g.connected = safety.connected();
    g.stale_s = _staleS;
    return g;
}

// Decides from the snapshot alone, so the same rules serve the owner thread and the write guard.
// The Ceroffee conditions come on top of the common ones at the end; passing them is not enough by
// itself.
bool RoastOperation::gate_allows(const GateState& g, Control control)
{
    if (g.ceroffee) {
        if (control != Control::HEAT || g.program != QStringLiteral("CS") || !g.status) return false;
        if (g.status->field("position") != std::optional<std::string>("B")) return false;
        if (g.status->field("error") != std::optional<std::string>("0")) return false;
        const auto mode = g.status->mode();
        // Heat can be written from mode 3 to mode 42 inclusive; an unknown mode refuses.
        if (!mode || *mode < 3 || *mode > 42) return false;
        // Zero remaining segments refuse the write, but an unknown count does not: an empty
        // optional is unequal to 0.
        if (g.status->remaining_segments() == std::optional<int>(0)) return false;
        if (g.alerts || !g.charged || g.dropped || !g.connected) return false;
        // The age is measured when the question is asked. With stale_s at 5, a status observed at
        // 100 still passes at 105 and is refused after that.
        if (!g.clock || (*g.clock)() - g.status->observed_at() > g.stale_s) return false;
    }
    if (g.cancelled || !g.tested) return false;
    auto it = g.capabilities.find(control);
    if (it == g.capabilities.end() || it->second != Capability::APP_WRITE) return false;
    // A missing policy and an empty policy function both refuse.
    return g.policy && *g.policy && (*g.policy)(control);
}

// The owner thread gets an answer from the current state. Any other thread gets one from the last
// published snapshot, and a refusal if none has been published.
bool RoastOperation::can_write(Control control) const
{
    if (std::this_thread::get_id() == _owner) return gate_allows(live_gate(), control);
    const auto s = _gate->load();
    return s && gate_allows(*s, control);
}

// The callable holds the gate holder instead of this, so calling it does not read the operation
// object. It loads the snapshot at each call and therefore follows later changes of the gate.
std::function<bool(Control)> RoastOperation::write_guard() const
{
    return [holder = _gate](Control c) {
        const auto s = holder->load();
        return s && gate_allows(*s, c);
    };
}

// To be called after a change to anything live_gate() reads; until then other threads decide from
// the previous snapshot. The new state is built before the lock is taken, and the swapped-out one
// is released after the lock ends, because next was declared first.
void RoastOperation::_publish_gate()
{
    auto next = std::make_shared<const GateState>(live_gate());
    std::lock_guard lock(_gate->mutex);
    _gate->state.swap(next);
}

// Unlike the heat gate, this needs a running recording but neither CHARGE nor a device status.
// Without a can_action callback the answer is no.
bool RoastOperation::can_action(DeviceAction action) const
{
    if (!_ceroffee || cancelled || !session.recording() || !profile.connection_tested()) return false;
    return _opts.can_action && _opts.can_action(action);
}

// Falls back to "CS" when setup.extra is not an object or holds no program text, so heat is not
// barred merely because no program was chosen in the app.
QString RoastOperation::ceroffee_program() const
{
    auto it = setup.extra.is_object() ? setup.extra.find("ceroffee_program") : setup.extra.end();
    if (it != setup.extra.end() && it->is_string()) return qs(it->get<std::string>());
    return QStringLiteral("CS");
}

// True means operator input for this control is ignored. It checks fewer conditions than the gate:
// alerts, CHARGE and status age are left out, so a control can pass here and still be refused by
// can_write. On a Ceroffee, mode 2 gives true; mode 3 in position "B" with "CS" and segments left
// gives false.
bool RoastOperation::_device_owns_control(Control c) const
{
    if (profile.capability(c) == Capability::UNAVAILABLE) return true;
    if (!_ceroffee) return false;
    if (c != Control::HEAT || ceroffee_program() != QStringLiteral("CS") || !device_status) return true;
    if (device_status->field("position") != std::optional<std::string>("B")) return true;
    const auto mode = device_status->mode();
    if (!mode || *mode < 3 || *mode > 42) return true;
    return device_status->remaining_segments() == std::optional<int>(0);
}

// ---------------------------------------------------------------- device callables

void RoastOperation::set_device_callbacks(std::function<SendResult(Control, double)> send,
                                          std::function<void(RoastEvent)> notify,
                                          std::function<SendResult(Control, double, const QString&)> send_reason,
                                          std::function<bool(DeviceAction, const OperationActionValue&, const QString&)> send_action,
                                          std::function<bool(DeviceAction)> can_action_)
{
    // All five callables are replaced together, so an empty argument removes the earlier one. The
    // gate snapshot holds none of them and needs no publishing here.
    _opts.send_control = std::move(send);
    _opts.notify_device = std::move(notify);
    _opts.send_control_reason = std::move(send_reason);
    _opts.send_action = std::move(send_action);
    _opts.can_action = std::move(can_action_);
}

// An empty policy is not stored as such: it becomes one that allows every control on the simulator
// driver and none on any other. The driver is read once, now, not at each question.
void RoastOperation::set_write_policy(std::function<bool(Control)> policy)
{
    if (!policy) {
        const bool simulated = profile.connection().driver == "simulator";
        policy = [simulated](Control) { return simulated; };
    }
    // A new object is made instead of changing the old one, so snapshots already handed to other
    // threads keep a valid policy.
    _policy = std::make_shared<const std::function<bool(Control)>>(std::move(policy));
    _publish_gate();
}

// Never re-sends a value because of a grant, with one exception: the heat zero of a preheat safety hold
// in force goes out as soon as heat becomes writable.
void RoastOperation::permissions_changed()
{
    _path.permissions();
    // A control that is not writable loses its waiting presses, so they cannot go out later when
    // permission returns.
    for (Control c : CONTROLS)
        if (!can_write(c)) _path.cancel_presses(c);
    if (preheat_active() && preheat.mode == "safety_hold" && can_write(Control::HEAT)) _write_preheat_safety_zero();
    _emit("controls");
}

// The sender that takes a reason is preferred over the plain one. An exception becomes a false
// result, which _apply treats as a refusal and records as failed.
SendResult RoastOperation::_send(Control c, double v, const QString& reason)
{
    try {
        if (_opts.send_control_reason) return _opts.send_control_reason(c, v, reason);
        if (_opts.send_control) return _opts.send_control(c, v);
    } catch (const std::exception& e) {
        CONTROL_LOG.error("control sender failed: " + std::string(e.what()));
        return false;
    }
    return std::nullopt;   // no sender: recorded as submitted, like a sender that answers nothing
}

// ---------------------------------------------------------------- control path

bool RoastOperation::_overheat_active() const
{
    return safety.active().count("overheat_bt") || safety.active().count("overheat_et");
}

// An automatic heat increase during an overheat alert; decreases and the operator's own values pass.
bool RoastOperation::_overheat_refuses(const ControlCommand& cmd)
{
    // Record-only commands pass as well, since they send nothing to the roaster.
    if (cmd.control != Control::HEAT || cmd.user || cmd.purpose != "write" || !_overheat_active()) return false;
    // Compared with the lowest value that may be in force, whatever the read-back says; unknown: only a
    // zero is sure not to raise it.
    const std::optional<double> low = _path.lowest_known(Control::HEAT);
    // With 40 as the lowest known value, 40 and 35 pass and 45 is refused. With nothing known, 0
    // passes and 5 is refused.
    if (low ? cmd.value <= *low + SAME : cmd.value <= 0.0) return false;
    // The flag limits the message to one; later refusals while it is set are silent but still
    // refuse.
    if (!_overheatNoticed) {
        _overheatNoticed = true;
        CONTROL_LOG.warning("automatic heat increase refused during an overheat alert");
        post_message("warn", QString::fromUtf8(OVERHEAT_TEXT));
    }
    return true;
}

// The path every command takes: gate and refusal checks, sending, the session record, then
// tracking. After cancellation it does nothing.
void RoastOperation::_apply(const ControlCommands& commands)
{
    if (cancelled) return;
    for (const ControlCommand& cmd : commands) {
        std::string delivery;
        std::optional<WriteTicket> ticket;
        if (cmd.purpose == "write") {
            // A write stopped here leaves no record at all. Only a command that was really handed
            // to the sender is logged, as submitted or failed.
            if (!can_write(cmd.control) || _overheat_refuses(cmd) || _path.refuses(cmd.control, cmd.user)) continue;
            const SendResult r = _send(cmd.control, cmd.value, _control_reason(cmd));
            delivery = r.refused() ? "failed" : "submitted";
            ticket = r.ticket();
        } else {
            // A record-only command is kept only if it came from the operator.
            if (!cmd.user) continue;
            delivery = "record_only";
        }
        const std::size_t before = session.controls().size();
        session.record_control(cmd.control, cmd.value, cmd.manual, cmd.origin, delivery, delivery == "record_only");
        // record_control may add no entry, so its growth is checked before an index is taken;
        // otherwise a later delivery report could alter an unrelated record.
        const std::optional<std::size_t> record =
            session.controls().size() > before ? std::optional<std::size_t>(session.controls().size() - 1) : std::nullopt;
        // A failed write is not passed to the path as handed over, so the path does not wait for a
        // report on it.
        if (delivery == "submitted") _path.handed(cmd.control, cmd.value, record, _handingStep, _last_time(), ticket);
        else if (delivery == "record_only") _path.recorded(cmd.control, cmd.value, _last_time());
        // Failures are reported here too, so that a heat-off asked for at the drop can be followed
        // up when the sender refuses it at once.
        if (cmd.purpose == "write")
            _tell_heat_off_refused(
                _path.finish_asked(cmd.control, cmd.value, cmd.user, delivery == "failed", can_write(cmd.control)));
    }
    _emit("controls");
}

// Builds the reason text sent along with a write. For automatic commands it looks for the fired
// table row that set this value and otherwise falls back to the bare origin.
QString RoastOperation::_control_reason(const ControlCommand& cmd) const
{
    if (cmd.user) return QStringLiteral("user operation (") + qs(cmd.origin) + QStringLiteral(")");
    const auto& steps = auto_.plan().schedule.steps();
    const auto fired = auto_.fired_steps();
    // The search runs from the newest fired step back, so if two rows set the same value the later
    // one is named. Indexes count from 1: index 3 reads steps[2].
    for (auto it = fired.rbegin(); it != fired.rend(); ++it) {
        if (!it->contains("index") || !(*it)["index"].is_number_integer()) continue;
        const std::int64_t index = (*it)["index"].get<std::int64_t>();
        if (index < 1 || index > std::int64_t(steps.size())) continue;
        const auto cell = steps[std::size_t(index - 1)].cell(cmd.control);
        if (cell && std::fabs(double(*cell) - cmd.value) <= SAME)
            return format_named(QStringLiteral("step table row {index}: {trigger} ({origin})"),
                                {{"index", index},
                                 {"trigger", std::string(to_string(steps[std::size_t(index - 1)].trigger()))},
                                 {"origin", cmd.origin}});
    }
    return qs(cmd.origin);
}

// Handles the driver's later answer to a write that _apply handed over. The path is settled first,
// then the log record is corrected, then any queued step is released.
void RoastOperation::control_delivery(Control control, double percent, const std::optional<QString>& error,
                                     std::optional<WriteTicket> ticket)
{
    using Outcome = ControlPath::Outcome;
    // Both special errors are tested before the general case, because only an error that is
    // neither a replacement nor a drop counts as a refusal by the roaster.
    const Outcome outcome = !error                    ? Outcome::TAKEN
                            : write_replaced(*error) ? Outcome::REPLACED
                            : write_dropped(*error)  ? Outcome::DROPPED
                                                     : Outcome::REFUSED;
    const ControlPath::Settled settled = _path.report(control, percent, outcome, _last_time(), ticket);
    // Success leaves the record at "submitted"; only an error rewrites it. The index is checked
    // against the current list before use.
    if (settled.record && *settled.record < session.controls().size() && error) {
        ControlChange& rec = session.controls()[*settled.record];
        // A write that never reached the wire was not refused: recorded, no device write made.
        rec.delivery = outcome == Outcome::REFUSED ? "failed" : "record_only";
        // The preheat safety zero did not take effect, so it must not stay marked as sent.
        if (control == Control::HEAT && rec.origin == "preheat_safety") _heatZeroSent = false;
    }
    _tell_heat_off_refused(
        _path.finish_report(control, percent, !error, auto_.handed_value(control).has_value(), can_write(control)));
    // The steps pressed while this one was on its way go from the value it left.
    if (settled.step_released)
        if (const auto queued = _path.take_queued(control); queued && *queued != 0.0) nudge(control, *queued);
    // No remote_write_sent here: a success report also comes for a value the driver found already in force
    // and did not send; the screens set the flag from the link's own count of writes.
    _emit("controls");
}

// Returns true when the heat input must be dropped. Safety is evaluated afresh, so an alert
// arising since the last check already counts. A hold also blocks input after its alerts have
// cleared; revert_to_auto is the way out.
bool RoastOperation::_block_heat_input_during_safety_hold()
{
    if (!preheat_active()) return false;
    _evaluate_safety();
    if (!safety.has_active_alerts() && preheat.mode != "safety_hold") return false;
    if (safety.has_active_alerts()) _enter_preheat_safety_hold();
    post_message("warn", QString::fromUtf8(HOLD_INPUT_TEXT));
    return true;
}

// Handles one step press. The checks run from bad input to device ownership, safety hold and write
// permission, and only then does the path work out the target value. control_delivery calls this
// again for queued presses, so they pass the same checks.
void RoastOperation::nudge(Control control, double delta)
{
    if (!std::isfinite(delta)) throw ControlValueError(QStringLiteral("제어 변경량이 유한한 숫자가 아닙니다"));
    if (_device_owns_control(control)) return;
    if (control == Control::HEAT && _block_heat_input_during_safety_hold()) return;
    // A press on a control the app cannot write records nothing: the record button says what was set.
    if (!can_write(control) || _path.finish_only(control)) {
        if (_path.finish_only(control)) post_message("info", QString::fromUtf8(AFTER_DROP_TEXT));
        _emit("controls");
        return;
    }
    const ControlPath::Press p = _path.press(control, delta);
    if (p.kind != ControlPath::Press::SEND) {
        _emit("controls");   // queued behind the step on its way, or the row says why nothing went
        return;
    }
    const ControlCommand cmd = auto_.manual_set(control, p.value);
    // Preheat is given the value in the command, not the one requested, so both work from what
    // manual_set returned.
    if (control == Control::HEAT && preheat_active()) preheat.manual(cmd.value);
    // Tells _path.handed that this write is a button step. The mark is set just around _apply so
    // that other writes are not taken for steps.
    _handingStep = true;
    _apply({cmd});
    _handingStep = false;
    _publish_gate();
}

// A running pause does not count once the operator has taken over heat that the app can write. If
// heat is manual but not writable, the pause still counts.
bool RoastOperation::heat_pause_in_force() const
{
    if (!auto_.pause_running()) return false;
    return !(auto_.writable(Control::HEAT) && auto_.is_manual(Control::HEAT));
}

// Sets an absolute value. Unlike nudge, a control without write permission still takes the manual
// value in auto_; _apply then sends and logs nothing.
void RoastOperation::set_control(Control control, double value)
{
    if (_device_owns_control(control)) return;
    if (control == Control::HEAT && _block_heat_input_during_safety_hold()) return;
    if (_path.finish_only(control) && can_write(control)) {
        post_message("info", QString::fromUtf8(AFTER_DROP_TEXT));
        return;
    }
    // Waiting steps were relative to the value being replaced, so they are dropped before the new
    // one is set.
    _path.cancel_presses(control);
    const ControlCommand cmd = auto_.manual_set(control, value);
    if (control == Control::HEAT && preheat_active()) preheat.manual(cmd.value);
    _apply({cmd});
    _publish_gate();
}

// Notes a percentage the operator set on the machine itself. The value is validated before any
// state changes, so a throw leaves pause, presses and manual mode as they were.
void RoastOperation::record_physical(Control control, double value)
{
    if (_device_owns_control(control)) return;
    if (!std::isfinite(value) || value < 0.0 || value > 100.0)
        throw ControlValueError(QStringLiteral("조작값은 0–100%의 유한한 숫자여야 합니다"));
    if (control == Control::HEAT && _block_heat_input_during_safety_hold()) return;
    if (control == Control::HEAT) auto_.cancel_pause("manual");
    _path.cancel_presses(control);
    auto_.set_value(control, value);
    auto_.set_manual(control, true);
    if (control == Control::HEAT && preheat_active()) preheat.manual(value);
    // The purpose "record" makes _apply skip the sender and log the value as record_only.
    _apply({ControlCommand{control, value, true, true, "physical_manual", "record"}});
    _publish_gate();
}

// Notes a setting in the machine's own unit and also as a percentage where the profile can convert
// it. Both are kept because the conversion may give no result.
void RoastOperation::record_physical_unit(Control control, double value)
{
    if (_device_owns_control(control) || !session.recording() || session.has_event(RoastEvent::DROP)) return;
    if (!std::isfinite(value)) throw ControlValueError(QStringLiteral("기기 조작값은 유한한 숫자여야 합니다"));
    const std::optional<DisplaySpec> spec = profile.display_spec(control);
    std::optional<double> pct;
    QString unit = QStringLiteral("%");
    if (spec && std::holds_alternative<ControlSpec>(*spec)) {
        const ControlSpec& cs = std::get<ControlSpec>(*spec);
        pct = cs.to_pct(value);
        if (!cs.unit.trimmed().isEmpty()) unit = cs.unit;
    } else {
        // Without a display spec a default ManualControlUnit does the conversion.
        const ManualControlUnit u = spec ? std::get<ManualControlUnit>(*spec) : ManualControlUnit{};
        try {
            pct = u.to_pct(value);
        } catch (const ProfileError& e) {
            // Rethrown as ControlValueError, the type the other input checks use, so a caller has
            // one error to handle for bad values.
            throw ControlValueError(e.message());
        }
        if (!u.unit.trimmed().isEmpty()) unit = u.unit;
    }
    // Done outside record_physical because heat must become manual even when there is no
    // percentage to pass on.
    if (control == Control::HEAT) {
        auto_.cancel_pause("manual");
        auto_.set_manual(Control::HEAT, true);
    }
    // Called before the raw entry is added: a percentage outside 0–100 throws here, and the raw
    // value is then not logged either.
    if (pct) record_physical(control, *pct);
    const auto last = session.last_index();
    session.physical_controls().push_back(PhysicalControlChange{last.value_or(0), control, value, unit, pct});
    _emit("controls");
}

// Returns the controls to automatic values. During preheat it is also the way out of a safety
// hold, which requires cleared alerts and a recent valid bean temperature.
void RoastOperation::revert_to_auto()
{
    _path.cancel_all_presses();
    const bool active = preheat_active();
    if (active) {
        _evaluate_safety();
        if (safety.has_active_alerts()) {
            _enter_preheat_safety_hold();
            post_message("warn", QStringLiteral("안전 경보가 해제된 뒤 자동값으로 되돌려 예열을 재개하세요."));
            _publish_gate();
            return;
        }
        if (preheat.mode == "safety_hold") {
            const auto bt = _live_bt();
            // The newest sample may be at most max_bt_age_s later than preheat.last_s. With last_s
            // at 100 and a limit of 5, a sample time of 104 passes and 106 does not.
            const bool fresh = preheat.valid_bt(bt) && preheat.last_s &&
                               _last_time() <= *preheat.last_s + preheat.max_bt_age_s;
            if (!fresh) {
                post_message("warn", QStringLiteral("BT 유효 데이터가 확인된 뒤 자동값으로 되돌려 예열을 재개하세요."));
                return;
            }
        }
    }
    ControlCommands cmds = auto_.revert_to_auto();
    if (active) {
        // Read before resume, since the starting heat depends on it: after a hold the controller
        // restarts from 0, otherwise from the current heat.
        const bool was_hold = preheat.mode == "safety_hold";
        preheat.resume(was_hold ? 0.0 : _current_heat_pct());
        if (was_hold) preheat_safety_message.reset();
        // Preheat sets the heat itself through _update_preheat, so the heat command from the
        // automatic plan is removed to keep the two from sending competing values.
        cmds.erase(std::remove_if(cmds.begin(), cmds.end(),
                                  [](const ControlCommand& c) { return c.control == Control::HEAT; }),
                   cmds.end());
        _update_preheat(_last_time(), _live_bt(), std::nullopt, true);
    }
    _apply(cmds);
    _publish_gate();
}

// The sources are tried in order: 0 in a safety hold, the value held by the roaster outside
// preheat, the last decided value, and finally the preheat recommendation.
double RoastOperation::_current_heat_pct() const
{
    if (preheat.mode == "safety_hold") return 0.0;
    if (!preheat_active())
        if (const auto held = _path.held(Control::HEAT)) return *held;
    return auto_.value(Control::HEAT).value_or(preheat.recommendation_pct);
}

// What the roaster holds, never the last decision: the preheat controller's step limits and its
// probe-fault watch, and the overheat rule, work against it.
double RoastOperation::_applied_heat_pct() const
{
    // An unknown value is returned as NaN, not as 0, so it cannot pass for heat switched off.
    // Ordered comparisons with NaN are false, which callers must allow for.
    return _path.held(Control::HEAT).value_or(std::nan(""));
}

// The roaster's own reading of a control in the last sample, where the profile maps one; the control path
// decides whether to believe it.
std::optional<double> RoastOperation::_last_reading(Control c) const
{
    // DAMPER would fall through to DRUM_SPEED here; the next line rejects it before that signal is
    // used.
    const Signal sig = c == Control::HEAT ? Signal::HEAT : c == Control::AIR ? Signal::AIR : Signal::DRUM_SPEED;
    if (c == Control::DAMPER || !profile.measurement(to_string(sig))) return std::nullopt;
    const auto* fb = session.feedback(sig);
    // The feedback list must be as long as the time axis. A shorter one would make its last entry
    // belong to an earlier sample.
    if (!fb || fb->empty() || fb->size() != session.timex().size() || !std::isfinite(fb->back())) return std::nullopt;
    return fb->back();
}

// Reports read-backs that cannot be relied on. Out-of-range readings are told once per control,
// tracked in _outOfRangeTold; nothing is removed from that set here when the reading recovers.
void RoastOperation::_check_readbacks()
{
    for (Control c : CONTROLS) {
        if (const auto d = _path.take_disagreement(c)) {
            CONTROL_LOG.warning("read-back of " + std::string(to_string(c)) + " does not follow the confirmed value");
            post_message("warn", QString::fromUtf8(DISAGREE_TEXT), {{"reading", d->first}, {"confirmed", d->second}});
        }
        const std::optional<double> r = readback_out_of_range(c);
        if (!r || _outOfRangeTold.count(c)) continue;
        _outOfRangeTold.insert(c);
        CONTROL_LOG.warning("read-back of " + std::string(to_string(c)) + " out of range: " + std::to_string(*r));
        post_message("warn", QString::fromUtf8(READBACK_OUT_OF_RANGE_TEXT), {{"control", _(manual_label(c))}, {"value", *r}});
    }
}

// ---------------------------------------------------------------- values asked after DROP

void RoastOperation::_tell_heat_off_refused(bool now)
{
    if (!now) return;
    CONTROL_LOG.warning("the roaster refused the heat-off after the drop");
    post_message("warn", QString::fromUtf8(HEAT_OFF_REFUSED_TEXT));
}

// Sends finish values again when the path asks for it. They go through _apply as automatic writes,
// so the gate and the overheat rule still apply.
void RoastOperation::_resend_finish_writes()
{
    const ControlPath::Resends r = _path.finish_resends([this](Control c) { return auto_.handed_value(c).has_value(); },
                                                        [this](Control c) { return can_write(c); });
    _tell_heat_off_refused(r.heat_off_refused);
    ControlCommands again;
    for (const auto& [c, v] : r.again) again.push_back(ControlCommand{c, v, false, false, "auto_plan", "write"});
    if (again.empty()) return;
    // _apply may skip some of the commands, so the new records are found by the list's growth, not
    // by the number of commands.
    const std::size_t before = session.controls().size();
    _apply(again);
    // The saved log ends at the DROP sample: a finish value sent again belongs to DROP and is stamped there,
    // or the log would end on the refusal of a heat-off that the roaster took later.
    if (const auto drop = session.event_index(RoastEvent::DROP))
        for (std::size_t i = before; i < session.controls().size(); ++i)
            session.controls()[i].index = std::min(session.controls()[i].index, *drop);
}

// The heat the control can really take: a whole raw step for an integer control.
double RoastOperation::_quantised_heat(double pct) const
{
    // Converting to the raw value and back shows what the control can hold. If each raw step is
    // 10%, the result is a multiple of 10. Without an integer control, or if the conversion is not
    // finite, the input is returned unchanged.
    const ControlSpec* spec = profile.connection().control(Control::HEAT);
    if (!spec || !spec->integer || !std::isfinite(pct)) return pct;
    const double q = spec->to_pct(spec->to_raw(pct));
    return std::isfinite(q) ? q : pct;
}

// Missing and non-finite readings both come back empty, so callers need no NaN check of their own.
std::optional<double> RoastOperation::_live_bt() const
{
    if (!last_update || !last_update->bt || !std::isfinite(*last_update->bt)) return std::nullopt;
    return last_update->bt;
}

// Before the first sample the time is 0.
double RoastOperation::_last_time() const { return session.timex().empty() ? 0.0 : session.timex().back(); }

// Turns newly fired table steps into operator messages. Taking the records removes them from the
// new list, so each is reported once, while the full fired list is kept for finding which row
// overtook another.
void RoastOperation::_record_fired_steps()
{
    const auto records = auto_.take_new_fired_steps();
    if (records.empty()) return;
    const auto& steps = auto_.plan().schedule.steps();
    const auto fired = auto_.fired_steps();
    // Record indexes count from 1, so index 1 is steps[0]. A missing, non-integer or out-of-range
    // index gives null, and such a record is logged but produces no message.
    auto row_of = [&](const Json& rec) -> const ControlStep* {
        if (!rec.contains("index") || !rec["index"].is_number_integer()) return nullptr;
        const std::int64_t i = rec["index"].get<std::int64_t>();
        if (i < 1 || i > std::int64_t(steps.size())) return nullptr;
        return &steps[std::size_t(i - 1)];
    };
    // A pause in a row takes up the heat control just as a heat value does, so both count when
    // rows are compared.
    auto fills = [](const ControlStep& row, Control c) {
        return row.cell(c).has_value() || (c == Control::HEAT && row.pause_s().has_value());
    };
    for (const Json& rec : records) {
        const std::string trigger = rec.value("trigger", std::string());
        const ControlStep* row = row_of(rec);
        const bool bt_row = row && row->trigger() == StepTrigger::BT && row->bt_c();
        CONTROL_LOG.info("자동 설정 단계 발동: " + trigger + " · BT " +
                 (bt_row ? std::to_string(*row->bt_c()) + "°C" : std::string("이벤트")));
        if (!row) continue;
        QString prefix;
        QString stage;
        switch (row->trigger()) {
        case StepTrigger::BT:
            prefix = _("BT 단계 발동 · {temperature}°C", {{"temperature", row->bt_c().value_or(0)}});
            stage = _("BT {threshold}°C 단계", {{"threshold", row->bt_c().value_or(0)}});
            break;
        case StepTrigger::START: prefix = _("투입 단계 발동"); stage = _("투입 단계"); break;
        case StepTrigger::DRY_END: prefix = _("마이야르 단계 발동"); stage = _("마이야르 단계"); break;
        case StepTrigger::FC_START: prefix = _("1차팝 단계 발동"); stage = _("1차팝 단계"); break;
        }
        if (rec.contains("applied") && rec["applied"] == false) {
            const std::int64_t mine = rec["index"].get<std::int64_t>();
            std::optional<QString> blocker;
            // Looks for a row further down the table that has fired and fills one of the same
            // controls. If rows 2 and 3 both set heat and 3 fired first, the message for row 2
            // names row 3. If none is found, the normal message below is used.
            for (auto it = fired.rbegin(); it != fired.rend() && !blocker; ++it) {
                const ControlStep* other = row_of(*it);
                if (!other || (*it)["index"].get<std::int64_t>() <= mine) continue;
                for (Control c : CONTROLS)
                    if (fills(*other, c) && fills(*row, c)) {
                        switch (other->trigger()) {
                        case StepTrigger::BT:
                            blocker = _("BT {temperature}°C", {{"temperature", other->bt_c().value_or(0)}});
                            break;
                        case StepTrigger::DRY_END: blocker = _("마이야르"); break;
                        case StepTrigger::FC_START: blocker = _("1차팝"); break;
                        case StepTrigger::START: blocker = _("투입"); break;
                        }
                        // Leaves the loop over controls: one shared control is enough to name the
                        // row.
                        break;
                    }
            }
            if (blocker) {
                const QString text = _("{stage}는 아래 단계({blocker})가 먼저 실행돼 적용하지 않았습니다",
                                       {{"stage", stage}, {"blocker", *blocker}});
                CONTROL_LOG.info(text);
                _post("info", text);
                continue;
            }
        }
        QStringList items;
        for (Control c : CONTROLS) {
            if (profile.capability(c) == Capability::UNAVAILABLE) continue;
            // On a Ceroffee the operator is told about heat only, and only with the "CS" program.
            if (_ceroffee && !(c == Control::HEAT && ceroffee_program() == QStringLiteral("CS"))) continue;
            // Only values the app cannot write itself are listed, since those are the ones the
            // operator has to set by hand.
            const bool writable = auto_.writable(c);
            if (c == Control::HEAT && row->pause_s() && !writable) {
                // A pause row is told as zero heat followed by the value to return to, and the
                // continue keeps the row's plain heat cell from being listed as well.
                items << _("화력 0% · {seconds}초 뒤 {heat:g}%",
                           {{"seconds", *row->pause_s()}, {"heat", auto_.pause_resume_value().value_or(0.0)}});
                continue;
            }
            if (const auto cell = row->cell(c); cell && !writable)
                items << _("{control} {value}%", {{"control", _(manual_label(c))}, {"value", *cell}});
        }
        if (items.isEmpty()) _post("info", prefix);
        else _post("info", _("{prefix} · {controls}로 맞추세요", {{"prefix", prefix}, {"controls", items.join(QStringLiteral(" · "))}}));
    }
}

void RoastOperation::set_tp_compensation(bool on)
{
    // Switching can change automatic values at once; the resulting commands go through the normal
    // path and its gate.
    _apply(auto_.set_tp_compensation(on));
    _emit("settings");
}

void RoastOperation::set_alignment(Alignment a)
{
    alignment = a;
    _emit("settings");
}

void RoastOperation::set_auto_drop(bool on)
{
    // Stays off on a Ceroffee whatever is asked, because there DROP follows from the roaster's own
    // ejecting modes.
    session.auto_drop = _ceroffee ? false : on;
    _emit("settings");
}

void RoastOperation::set_drop_sensitivity(double threshold_c)
{
    session.set_drop_sensitivity(threshold_c);
    _emit("settings");
}

void RoastOperation::change_plan(RoastLevel level, double load_g)
{
    // The plan is built before setup is changed, so an exception from make_plan leaves the old
    // level, load and plan in place.
    RoastPlan next = make_plan(profile, level, load_g, setup.charge_offset, setup.adjust,
                               setup.reference ? &*setup.reference : nullptr);
    setup.level = level;
    setup.load_g = load_g;
    plan = next;
    // Waiting presses were aimed at values of the old plan, so they are dropped before the new
    // plan's commands go out.
    _path.cancel_all_presses();
    _apply(auto_.replace_plan(std::move(next)));
    _emit("settings");
}

} // namespace kt
