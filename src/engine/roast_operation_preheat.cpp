// Preheat control, the preheat safety hold, the one-second safety tick and the post-drop preparation
// of the roast operation.

#include "engine/roast_operation.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "engine/auto_plan.h"

#include <cmath>

namespace kt {

namespace {

const Logger PREHEAT_LOG{"kt.engine.operation"};

} // namespace

// ---------------------------------------------------------------- preheat and safety hold

bool RoastOperation::preheat_active() const
{
    if (_ceroffee || cancelled) return false;
    if (session.recording() && !session.has_event(RoastEvent::CHARGE)) return true;
    return session.has_event(RoastEvent::DROP) && _nextPreheatTarget.has_value();
}

void RoastOperation::_evaluate_safety()
{
    if (safety.update(_clock())) _pendingSound = true;
}

void RoastOperation::_update_preheat(double t, std::optional<double> bt, std::optional<double> et, bool force)
{
    if (!preheat_active()) return;
    if (!_nextPreheatTarget && std::fabs(preheat.target_c - plan.charge_temp) > 0.01)
        preheat.retarget(plan.charge_temp, t, bt);
    const std::optional<double> rec = preheat.observe(t, bt, _applied_heat_pct(), et, force);
    // A reading above the safety limit and outside the valid range is the overheat alert's already: one
    // reading, one text in the band.
    const bool overheat_told = bt && *bt > traits.real("safety.max_bt_c") && !preheat.valid_bt(bt);
    if (preheat.sensor_fault && !overheat_told) safety.set_external_alert("preheat_probe", *preheat.sensor_fault);
    else safety.clear_external_alert("preheat_probe");
    _evaluate_safety();
    if (safety.has_active_alerts()) {
        _enter_preheat_safety_hold();
        return;
    }
    if (preheat.mode == "safety_hold") {
        // A grant that came after the alert cleared still gets the zero of the hold.
        if (can_write(Control::HEAT)) _write_preheat_safety_zero();
        return;
    }
    if (!rec) return;
    const double value = _quantised_heat(*rec);
    preheat.recommendation_pct = value;
    auto_.set_value(Control::HEAT, value);
    if (!can_write(Control::HEAT)) {
        _emit("controls");
        return;
    }
    // What the roaster already runs at is not written again.
    const double delivered = _applied_heat_pct();
    if (std::isfinite(delivered) && std::fabs(delivered - value) <= 1e-9) return;
    _apply({ControlCommand{Control::HEAT, value, false, false, "preheat_auto", "write"}});
}

void RoastOperation::_enter_preheat_safety_hold()
{
    if (!preheat_active() || !safety.has_active_alerts()) return;
    const bool controller_changed = preheat.enter_safety_hold();
    const double before = auto_.value(Control::HEAT).value_or(0.0);
    preheat.recommendation_pct = 0.0;
    auto_.set_value(Control::HEAT, 0.0);
    auto_.set_manual(Control::HEAT, false);
    QStringList reasons;
    for (const auto& [key, alert] : safety.active()) reasons << _(alert.text);
    const QString message = _("예열 자동 조절 중지 · 안전 경보: {reason}", {{"reason", reasons.join(QStringLiteral(" · "))}});
    const bool changed = controller_changed || before != 0.0 || preheat_safety_message != message;
    preheat_safety_message = message;
    if (controller_changed) _heatZeroSent = false;
    _write_preheat_safety_zero();
    if (changed) {
        _emit("controls");
        PREHEAT_LOG.warning(message);
        _post("warn", message);
    }
}

void RoastOperation::_write_preheat_safety_zero()
{
    if (can_write(Control::HEAT)) {
        if (_heatZeroSent) return;
        _apply({ControlCommand{Control::HEAT, 0.0, false, false, "preheat_safety", "write"}});
        const auto& recs = session.controls();
        _heatZeroSent = !recs.empty() && recs.back().control == Control::HEAT && recs.back().origin == "preheat_safety" &&
                        recs.back().value == 0.0 && recs.back().delivery != "failed";
        return;
    }
    preheat.recommendation_pct = 0.0;
    auto_.set_value(Control::HEAT, 0.0);
}

void RoastOperation::_pause_tick(bool read_now)
{
    if (!session.recording() || session.has_event(RoastEvent::DROP) || cancelled || !auto_.pause_running()) return;
    if (auto_.pause_remaining_s() == std::optional<std::int64_t>(0)) {
        // A resume sent into a stalled link would be logged failed while a late device applies it: the
        // pause counts as cut by the disconnection that the failing reads announce. A read still
        // outstanding has not failed yet, so the resume waits for the next read and goes only when it is good.
        if (_readsFailing) {
            auto_.cancel_pause("disconnected");
            _emit("controls");
            return;
        }
        if (!read_now) return;
    }
    const ControlCommands cmds = auto_.tick();
    const bool ended = !auto_.pause_running();
    if (!cmds.empty()) _apply(cmds);
    if (ended && _ceroffee && device_status && device_status->remaining_segments() == std::optional<int>(0)) {
        post_message("info", QStringLiteral("세로피 20구간을 모두 사용해 화력 재개를 보낼 수 없습니다. 기기에서 확인하세요."));
        const auto fired = auto_.fired_steps();
        for (auto it = fired.rbegin(); it != fired.rend(); ++it)
            if (it->contains("pause_resume_due_at") && it->contains("index")) {
                _pauseResumeBlocked.insert((*it)["index"].get<std::int64_t>());
                break;
            }
    }
}

bool RoastOperation::safety_tick()
{
    _pause_tick(false);
    _resend_finish_writes();
    if (_ceroffee) _ceroffee_deadlines();
    const bool evaluated = safety.update(_clock());
    const bool due = evaluated || _pendingSound;
    _pendingSound = false;
    if (safety.has_active_alerts()) _enter_preheat_safety_hold();
    else if (preheat_active() && preheat.mode == "safety_hold" && can_write(Control::HEAT)) _write_preheat_safety_zero();
    bool unsilenced = false;
    for (const auto& [key, alert] : safety.active())
        if (!safety.silenced().count(key)) unsilenced = true;
    _publish_gate();
    return due && unsilenced;
}

void RoastOperation::link_replaced()
{
    connection_changed(false);
    _path.link_replaced();
}

void RoastOperation::connection_changed(bool connected)
{
    if (!connected) auto_.cancel_pause("disconnected");
    // Lost or made anew, the link's earlier connection says nothing of what the roaster holds now: its own
    // reading, where mapped, takes over at the first read of the new one.
    if (connected != safety.connected()) _path.connection(connected);
    safety.set_connected(connected);
    if (!connected && preheat_active()) _heatZeroSent = false;
    _evaluate_safety();
    if (safety.has_active_alerts()) _enter_preheat_safety_hold();
    else if (connected && preheat_active() && preheat.mode == "safety_hold") _write_preheat_safety_zero();
    // A heat pause cut short by the disconnection stays cancelled: its row's heat stays 0 % until a later
    // row, the operator or forced values set it, since a reconnected link holds no grant to send a resume.
    if (connected) preheat.unpause();
    else preheat.pause();
    _publish_gate();
}

void RoastOperation::reads_failing(bool failing)
{
    _readsFailing = failing;
}

void RoastOperation::prepare_after_drop(const std::map<Control, double>& values, PlanPhase phase)
{
    if (phase == PlanPhase::FINISH) {
        preheat.stop();
        _nextPreheatTarget.reset();
        _path.preparation(false);
    }
    _path.cancel_all_presses();
    _apply(auto_.force_values(values, phase));
    _publish_gate();
}

void RoastOperation::prepare_next_preheat(double target_c, std::optional<double> air, std::optional<double> drum)
{
    const double t = _last_time();
    const double heat = _current_heat_pct();
    _nextPreheatTarget = target_c;
    _path.preparation(true);   // ends the finish values: the preheat owns heat again
    preheat.retarget(target_c, t, _live_bt());
    preheat.recommendation_pct = preheat.mode == "safety_hold" ? 0.0 : heat;
    if (profile.capability(Control::HEAT) == Capability::DEVICE_MANUAL && preheat.mode != "safety_hold") {
        preheat.record_only = true;
        preheat.mode = "record_only";
    }
    auto_.hold_forced(PlanPhase::DRYING);
    auto_.set_manual(Control::HEAT, false);
    auto_.set_value(Control::HEAT, preheat.recommendation_pct);
    if (preheat.mode == "safety_hold") {
        _heatZeroSent = false;
        _write_preheat_safety_zero();
    }
    ControlCommands writes;
    for (Control c : {Control::AIR, Control::DRUM}) {
        const std::optional<double> v = c == Control::AIR ? air : drum;
        auto_.set_manual(c, false);
        if (!v || !supports_control(profile, c)) continue;
        auto_.set_value(c, *v);
        if (auto_.writable(c)) writes.push_back(ControlCommand{c, *v, false, false, "preheat_prepare", "write"});
    }
    _apply(writes);
    _publish_gate();
}

void RoastOperation::inherit_preheat(const RoastOperation& previous)
{
    const PreheatController& p = previous.preheat;
    const double heat = previous._current_heat_pct();
    const std::optional<double> bt = previous._live_bt();
    PreheatOptions o;
    o.initial_heat_pct = heat;
    o.start_s = 0.0;
    o.sampling_interval_s = profile.data().sampling_interval;
    o.record_only = p.record_only;
    PreheatController next(traits, plan.charge_temp, o);
    if (bt) next.start_bt = bt;
    next.bt_read = previous.last_update && previous.last_update->bt_read;
    next.last_bt.reset();
    next.last_s.reset();
    next.samples.clear();
    next.bt_missing_since = 0.0;
    next.phase = p.phase;
    next.integral = p.integral;
    // The integral was built against these; without them it would bump the heat at the first update.
    next.seeded_feedforward_pct = p.seeded_feedforward_pct;
    next.learned_feedforward_pct = p.learned_feedforward_pct;
    next.stable_heat_samples = p.stable_heat_samples;
    next.feedforward_in_use_pct = p.feedforward_in_use_pct;
    next.recommendation_pct = heat;
    if (p.mode == "manual") {
        next.manual(heat);
    } else if (p.mode == "safety_hold") {
        (void)next.enter_safety_hold();   // a fresh controller: it always enters
        preheat_safety_message = previous.preheat_safety_message;
    }
    preheat = std::move(next);
    auto_.set_value(Control::HEAT, heat);
    auto_.set_manual(Control::HEAT, p.mode == "manual");
    _heatZeroSent = false;
    _nextPreheatTarget.reset();
    _path.preparation(false);
}

void RoastOperation::resume_roasting_controls()
{
    _apply(auto_.revert_to_auto());
    _publish_gate();
}

PreheatStatus RoastOperation::preheat_status() const { return preheat.status(_last_time(), _live_bt()); }


// ---------------------------------------------------------------- preheat block

std::optional<double> RoastOperation::_preheat_ambient() const
{
    if (profile.connection().driver != "simulator") return std::nullopt;
    const Json& p = profile.connection().params;
    if (p.is_object() && p.contains("ambient_c") && p["ambient_c"].is_number() && !p["ambient_c"].is_boolean())
        return p["ambient_c"].get<double>();
    return 26.0;
}

Json RoastOperation::_preheat_block(double t) const
{
    if (_ceroffee)
        return Json{{"control", "device_program"}, {"program", ceroffee_program().toStdString()}, {"duration_s", t}};
    return preheat.to_dict(t, _preheat_ambient());
}

void RoastOperation::_capture_preheat_log() { _capturedPreheat = _preheat_block(_last_time()); }

} // namespace kt
