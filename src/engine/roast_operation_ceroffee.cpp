// The roast operation on a CEROFFEE roaster: program start and eject requests with their confirmation
// deadlines, the PH01 the roaster runs with, mode changes turned into CHARGE and DROP, the device-error
// alert, device warnings and the slow status fields kept for the log. Nothing here acts for other drivers.

#include "engine/roast_operation.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

const Logger CEROFFEE_LOG{"kt.engine.operation"};

constexpr double PH01_START_S = 15.0;     // a ProgramStart: the transaction and the roaster's answer
constexpr double PLAIN_START_S = 5.0;
constexpr double EJECT_S = 5.0;
// Shorter than PH01_START_S, so after a ProgramStart the stale deferral ends three seconds before
// the start deadline does.
constexpr double STALE_DEFERRAL_S = 12.0;
const char* const ERROR_KEY = "ceroffee_error";

// _ceroffee_sample compares these fields as a group and adds a log record when one differs. A
// field that changes with each sample would therefore add a record per sample.
const char* const SLOW_FIELDS[] = {"mode",       "position", "error",       "programName",  "storage",
                                   "heater",     "voltage",  "currency",    "power",        "motor",
                                   "fan",        "discharger", "buzzerStatus", "profileUpdate", "tempUnit",
                                   "adTimeState"};
const char* const RESULT_KEYS[] = {"path",          "read_success", "original_ph01", "trigger",        "hold",
                                   "planned_ph01",  "sent_ph01",    "w_response",    "readback_match", "effective_ph01",
                                   "source",        "failure_stage", "complete"};

// An empty mode equals neither number, so an unknown mode counts as not ejecting.
bool is_ejecting(std::optional<int> mode) { return mode == 47 || mode == 48; }

// The "tempSensor1" text as °C when it is a plain ASCII number.
std::optional<double> observed_ph01(const DeviceStatus& s)
{
    const auto text = s.field("tempSensor1");
    if (!text || text->empty()) return std::nullopt;
    double v = 0.0;
    for (char c : *text) {
        // A sign, a decimal point or a space rejects the whole text: "180" gives 180, while
        // "180.5" gives nothing.
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10.0 + (c - '0');
    }
    // The digits are converted only when source_unit is exactly "F"; with a missing or different
    // unit they are taken as °C.
    if (s.field("source_unit") == std::optional<std::string>("F")) v = f_to_c(v);
    return v;
}

// A field the status lacks is left out rather than stored as null, so a field that appears or
// disappears also makes the result differ from the previous one.
Json slow_fields(const DeviceStatus& s)
{
    Json out = Json::object();
    for (const char* name : SLOW_FIELDS)
        if (const auto v = s.field(name)) out[name] = *v;
    return out;
}

// Only a JSON true counts. A missing key, a null result, the number 1 or the text "true" gives
// false without throwing.
bool truthy(const Json& r, const char* key) { return r.is_object() && r.contains(key) && r.at(key) == true; }

} // namespace

// ---------------------------------------------------------------- requests

bool RoastOperation::request_program_start(const OperationActionValue& program, bool confirmed)
{
    // A running _startDeadline means an earlier start is still unconfirmed, so a second request is
    // refused until mode 1, a delivery error or the timeout clears it.
    if (!_ceroffee || !confirmed || !can_action(DeviceAction::START) || safety.has_active_alerts() || _startDeadline)
        return false;
    // The action value is either a ProgramStart or the bare program word. The word is taken from
    // whichever is held, and the ProgramStart form also selects the longer deadline below.
    const auto* start = std::get_if<ProgramStart>(&program);
    const std::string word = start ? start->program : std::get<std::string>(program);
    bool sent = false;
    try {
        // A missing sender, a false answer and an exception all end the same way: false is
        // returned before any setup, deadline or gate state has changed.
        sent = _opts.send_action && _opts.send_action(DeviceAction::START, program, QStringLiteral("program start (user confirmation)"));
    } catch (const std::exception& e) {
        CEROFFEE_LOG.error("program start sender failed: " + std::string(e.what()));
        sent = false;
    }
    if (!sent) return false;
    if (!setup.extra.is_object()) setup.extra = Json::object();
    // ceroffee_program() reads this word back, and the heat gate opens only for "CS", so storing
    // another program closes heat writes.
    setup.extra["ceroffee_program"] = word;
    const double now = _clock();
    // With the clock at 100, a ProgramStart must be confirmed before 115 and a plain start before
    // 105. Mode 1 in a device status is the confirmation; otherwise _ceroffee_deadlines warns.
    _startDeadline = now + (start ? PH01_START_S : PLAIN_START_S);
    // Before CHARGE, a ProgramStart also marks the PH01 wait and defers the stale check, until 112
    // in the same example.
    if (start && !session.has_event(RoastEvent::CHARGE)) {
        _waitingPh01 = true;
        safety.stale_deferred_until = now + STALE_DEFERRAL_S;
    }
    // The program word is part of the gate snapshot, so other threads would judge heat by the
    // previous program without this.
    _publish_gate();
    _emit("device_status");
    return true;
}

// Asks the roaster to eject but records no DROP. The event is queued by on_device_status once mode
// 47 or 48 shows that ejection has begun, and the deadline set here covers the wait for it.
bool RoastOperation::request_eject()
{
    if (!_ceroffee || _pendingDropDeadline || !can_action(DeviceAction::EJECT)) return false;
    bool sent = false;
    try {
        sent = _opts.send_action && _opts.send_action(DeviceAction::EJECT, std::string(), QStringLiteral("eject (user operation)"));
    } catch (const std::exception& e) {
        CEROFFEE_LOG.error("eject sender failed: " + std::string(e.what()));
        sent = false;
    }
    if (!sent) return false;
    _pendingDropDeadline = _clock() + EJECT_S;
    _emit("device_status");
    return true;
}

// Takes the sender's later report on an action. Success does not stop the deadlines, because
// delivery is not confirmation: the roaster's mode still has to change.
void RoastOperation::action_delivery(DeviceAction action, const std::optional<QString>& error)
{
    if (!_ceroffee) return;
    if (!error) {
        remote_write_sent = true;
        _emit("device_status");
        return;
    }
    // The failure is already known, so the matching deadline is dropped; otherwise the operator
    // would get a second, "not confirmed" warning for the same request.
    if (action == DeviceAction::EJECT) _pendingDropDeadline.reset();
    else _startDeadline.reset();
    safety.stale_deferred_until.reset();
    _post("warn", _(*error));
    _publish_gate();
    _emit("device_status");
}

// ---------------------------------------------------------------- program result

void RoastOperation::apply_program_result(const Json& result)
{
    // After CHARGE a late result is ignored, so it can alter neither the recorded ph01 settings
    // nor the plan of the running roast.
    if (!_ceroffee || session.has_event(RoastEvent::CHARGE) || !result.is_object()) return;
    const double now = _clock();
    // Each progress report restarts both limits from now: one at 110 moves the start deadline to
    // 125 and the stale deferral to 122. It returns before touching the stored ph01 settings.
    if (truthy(result, "in_progress")) {
        _waitingPh01 = true;
        safety.stale_deferred_until = now + STALE_DEFERRAL_S;
        _startDeadline = now + PH01_START_S;
        _publish_gate();
        _emit("device_status");
        return;
    }
    const bool complete = truthy(result, "complete");
    if (complete) {
        _waitingPh01 = false;
        _startDeadline = now + PLAIN_START_S;   // the roaster now has five seconds to show mode 1
    }
    // A non-null sent_ph01 counts as a remote write even when the result as a whole is not
    // complete.
    if (result.contains("sent_ph01") && !result.at("sent_ph01").is_null()) remote_write_sent = true;
    Json ph01 = Json::object();
    for (const char* key : RESULT_KEYS)
        if (result.contains(key)) ph01[key] = result.at(key);
    // The record is replaced whole, so keys left by an earlier result, observed_ph01 among them,
    // do not survive into this one.
    maillard_settings["ph01"] = ph01;
    // Both branches yield a temporary Json, which the const reference keeps alive to the end of
    // the function.
    const Json& effective = result.contains("effective_ph01") ? result.at("effective_ph01") : Json();
    if (complete && effective.is_number() && !effective.is_boolean()) {
        const Json& src = result.contains("source") ? result.at("source") : Json();
        _apply_ph01_temperature(effective.get<double>(), src.is_string() ? src.get<std::string>() : "device");
    }
    _publish_gate();
    _emit("device_status");
}

// Rebuilds the plan around a new charge temperature. Values outside 90–200 °C, non-finite values
// and calls after CHARGE leave the plan untouched; 90 and 200 themselves are accepted.
void RoastOperation::_apply_ph01_temperature(double temperature, const std::string& source)
{
    if (session.has_event(RoastEvent::CHARGE) || !std::isfinite(temperature) || temperature < 90.0 || temperature > 200.0)
        return;
    const double automatic = profile.maillard_threshold(temperature);
    const bool fixed = setup.adjust && setup.adjust->maillard_bt.has_value();
    // The operator's fixed threshold wins over the computed one, and the choice is clamped to
    // 60–260. With 150 fixed and 160 computed, maillard_bt becomes 150 while auto_maillard_bt
    // keeps 160.
    const double threshold = std::clamp(fixed ? *setup.adjust->maillard_bt : automatic, 60.0, 260.0);
    RoastPlan next = plan;
    next.charge_temp = temperature;
    next.maillard_bt = threshold;
    next.auto_maillard_bt = automatic;
    // The copy into plan has to come before next is moved into replace_plan. The commands that
    // call returns pass through _apply, so the write gate still decides whether they are sent.
    plan = next;
    _apply(auto_.replace_plan(std::move(next)));
    maillard_bt_c = threshold;
    maillard_settings["charge_temp"] = temperature;
    maillard_settings["threshold_bt_c"] = threshold;
    maillard_settings["source"] = fixed ? std::string("adjust") : source;
    _emit("settings");
}

// ---------------------------------------------------------------- device status

void RoastOperation::_apply_device_error_alert()
{
    // Without a status there is no code to judge, so the alert is lifted rather than left standing
    // on old data.
    if (!device_status) {
        safety.clear_external_alert(ERROR_KEY);
        return;
    }
    const auto code = device_status->field("error");
    // A status without an "error" field also differs from "0": it raises the alert, with "?" shown
    // as the code.
    if (code != std::optional<std::string>("0"))
        safety.set_external_alert(ERROR_KEY, format_named(QStringLiteral("세로피 장치 오류(코드 {code})"),
                                                          {{"code", code.value_or("?")}}));
    else
        safety.clear_external_alert(ERROR_KEY);
}

// Compares each new status with the previous one to find mode transitions. The new status is
// stored first, so the gate and the alert check further down work on it.
void RoastOperation::on_device_status(std::shared_ptr<const DeviceStatus> status)
{
    if (!_ceroffee) return;
    std::shared_ptr<const DeviceStatus> previous = device_status;
    device_status = status;
    if (!status) {
        // A transition seen just before the loss is not recorded; the next connection starts afresh.
        _queuedDeviceEvents.clear();
        _heatResendPending = false;
        _publish_gate();
        _emit("device_status");
        return;
    }
    // Statuses from different connections are not compared, so a mode jump across a reconnect is
    // not taken for a transition.
    if (previous && previous->connection_id() != status->connection_id()) previous.reset();
    const auto before = previous ? previous->mode() : std::nullopt;
    const auto mode = status->mode();
    const bool charged = session.has_event(RoastEvent::CHARGE);
    // An event waiting in the queue is not yet in the session, so the charged and DROP checks
    // cannot stop repeats. This search does: mode 47 reported three times queues one DROP.
    auto queue = [this](RoastEvent e) {
        if (std::find(_queuedDeviceEvents.begin(), _queuedDeviceEvents.end(), e) == _queuedDeviceEvents.end())
            _queuedDeviceEvents.push_back(e);
    };

    // The move from mode 1 to mode 2 before CHARGE is where the roaster's own PH01 is compared
    // with the one the plan uses.
    if (before == 1 && mode == 2 && !charged) {
        if (const auto observed = observed_ph01(*status); observed && *observed >= 90.0 && *observed <= 200.0) {
            Json& ph01 = maillard_settings["ph01"];
            if (!ph01.is_object()) ph01 = Json::object();
            ph01["observed_ph01"] = *observed;
            // With no numeric result from a program start, the planned charge temperature serves
            // as the value to compare with.
            if (!ph01.contains("effective_ph01") || !ph01["effective_ph01"].is_number()) ph01["effective_ph01"] = plan.charge_temp;
            const double effective = ph01["effective_ph01"].get<double>();
            // The small tolerance makes a difference of exactly 3 °C count despite rounding. With
            // 180 in effect, an observed 183 replaces it and 182 is only recorded.
            if (std::fabs(*observed - effective) >= 3.0 - 1e-9) {
                post_message("info", QStringLiteral("관측 PH01 {observed:g}°C · 배치 PH01 {planned:g}°C와 3°C 이상 다릅니다"),
                             {{"observed", *observed}, {"planned", effective}});
                ph01["effective_ph01"] = *observed;
                ph01["source"] = "observed";
                _apply_ph01_temperature(*observed, "observed");
            }
        }
    }
    // Entering mode 3 normally means CHARGE. If CHARGE is already recorded, heat writes were
    // refused below mode 3, so the current heat value is marked to be sent with the next sample.
    if (before == 2 && mode == 3) {
        if (!charged) queue(RoastEvent::CHARGE);
        else _heatResendPending = true;
    }
    // This tests the state, not a transition, so DROP is still queued when the first status after
    // a reconnect already shows ejection.
    if (is_ejecting(mode) && charged && !session.has_event(RoastEvent::DROP)) queue(RoastEvent::DROP);
    if (mode == 1) _startDeadline.reset();
    if (is_ejecting(mode)) _pendingDropDeadline.reset();
    _apply_device_error_alert();

    std::vector<std::string> warnings = status->warnings();
    if (const auto left = status->remaining_segments(); left && *left <= 2)
        warnings.push_back(u8(format_named(QStringLiteral("세로피 남은 구간 {count}개 · 0개이면 화력 변경이 잠깁니다"),
                                           {{"count", *left}})));
    // Only texts absent from the previous status are posted. A lasting warning appears once, but a
    // segment count going from 2 to 1 changes the text and is posted again.
    for (const std::string& w : warnings)
        if (std::find(_deviceWarnings.begin(), _deviceWarnings.end(), w) == _deviceWarnings.end()) _post("warn", _(qs(w)));
    _deviceWarnings = std::move(warnings);
    _publish_gate();
    _emit("device_status");
    _emit("controls");
}

// Per-sample work: one pending heat resend, then a log record if the slow fields have changed.
void RoastOperation::_ceroffee_sample(const SessionUpdate& up)
{
    if (_heatResendPending) {
        // Cleared before the gate is asked, so the resend gets a single attempt even if heat is
        // not writable at this sample.
        _heatResendPending = false;
        if (const auto heat = auto_.value(Control::HEAT); heat && can_write(Control::HEAT))
            _apply({ControlCommand{Control::HEAT, *heat, auto_.is_manual(Control::HEAT), false, "auto_plan", "write"}});
    }
    if (!device_status) return;
    const Json fields = slow_fields(*device_status);
    const Json* last = _deviceStatusRecords.empty() ? nullptr : &_deviceStatusRecords.back();
    // Unchanged fields add nothing: a hundred equal samples leave one record. A new connection id
    // starts a new record even with equal fields.
    if (last && (*last)["connection_id"] == device_status->connection_id() && (*last)["fields"] == fields) return;
    _deviceStatusRecords.push_back(
        Json{{"index", up.index}, {"t", up.t}, {"connection_id", device_status->connection_id()}, {"fields", fields}});
}

// Each deadline is cleared before its warning is posted, so it warns once. The limit itself counts
// as expired: a deadline of 105 fires at 105.
void RoastOperation::_ceroffee_deadlines()
{
    const double now = _clock();
    if (_pendingDropDeadline && now >= *_pendingDropDeadline) {
        _pendingDropDeadline.reset();
        post_message("warn", QStringLiteral("배출 명령이 확인되지 않았습니다. 기기에서 확인하세요"));
        _emit("device_status");
    }
    if (_startDeadline && now >= *_startDeadline) {
        _startDeadline.reset();
        post_message("warn", QStringLiteral("예열 시작 명령이 확인되지 않았습니다. 기기에서 확인하세요"));
        _emit("device_status");
    }
}

} // namespace kt
