// The roast operation's lifecycle: construction, listeners, start, the per-sample pipeline, events,
// cancel and stop, the roast log and the readouts. The control path and the preheat live beside it.

#include "engine/roast_operation.h"

#include "core/clock.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/auto_plan.h"
#include "logfile/device_metadata.h"
#include "roasters/field_settings.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kt {

namespace {

const Logger LOG{"kt.engine.operation"};

// Runs before the plan is built, so the plan is made from adjustments already filtered against the
// profile.
RunSetup prepared(RunSetup s)
{
    if (s.adjust) s.adjust = drop_unsupported_controls(*s.adjust, s.profile, false);
    return s;
}

// Profiles are validated when built; this repeats the interval rule so that a profile built under other
// traits never reaches the session with an interval it cannot sample at.
const RoasterProfile& checked_interval(const RoasterProfile& p)
{
    const double iv = p.data().sampling_interval;
    double lo, hi;
    // A profile with field defaults is held to the fixed range of 0.5 to 5 s; the others take
    // their limits from the traits.
    if (p.data().field_defaults.is_object() && !p.data().field_defaults.empty()) {
        lo = 0.5;
        hi = 5.0;
    } else {
        lo = p.traits().real("sampling.min_interval_s");
        hi = p.traits().real("sampling.max_interval_s");
    }
    // The finite test is needed because NaN would pass both comparisons.
    if (!std::isfinite(iv) || iv < lo || iv > hi)
        throw ProfileError(format_named(QStringLiteral("{label}은 {lo:g}–{hi:g} 범위여야 합니다: {value:g}"),
                                        {{"label", _("샘플 간격(초)")}, {"lo", lo}, {"hi", hi}, {"value", iv}}));
    return p;
}

bool is_ceroffee(const RoasterProfile& p) { return p.connection().driver == "ceroffee"; }

SessionOptions session_options(const RoasterProfile& p, const OperationOptions& o)
{
    SessionOptions s;
    // An option given for this run wins over the profile. A ceroffee roaster ignores both, as its
    // DROP comes from the discharge the roaster itself reports.
    s.auto_drop = is_ceroffee(p) ? false : o.auto_drop.value_or(p.data().auto_drop);
    s.drop_sensitivity = o.drop_sensitivity.value_or(p.data().drop_sensitivity);
    s.sampling_interval = p.data().sampling_interval;
    s.traits = p.traits();
    return s;
}

std::map<Control, Capability> capabilities_of(const RoasterProfile& p)
{
    std::map<Control, Capability> out;
    for (Control c : CONTROLS) out[c] = p.capability(c);
    return out;
}

PreheatOptions preheat_options(const RoasterProfile& p)
{
    PreheatOptions o;
    o.initial_heat_pct = 0.0;
    o.sampling_interval_s = p.data().sampling_interval;
    // Where the operator sets the heat on the device, or the driver is ceroffee, the preheat is
    // set to record without controlling.
    o.record_only = is_ceroffee(p) || p.capability(Control::HEAT) == Capability::DEVICE_MANUAL;
    return o;
}

Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

std::string event_word(RoastEvent e) { return std::string(to_string(e)); }

double default_wall() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

} // namespace

// ---------------------------------------------------------------- construction

RoastOperation::RoastOperation(RunSetup s, OperationOptions o)
    : _opts(std::move(o)),
      _clock(_opts.clock ? _opts.clock : std::function<double()>([] { return SystemClock::instance().now(); })),
      setup(prepared(std::move(s))),
      profile(checked_interval(setup.profile)),
      traits(profile.traits()),
      safety(traits, 10.0),
      plan(make_plan(profile, setup.level, setup.load_g, setup.charge_offset, setup.adjust,
                     setup.reference ? &*setup.reference : nullptr)),
      session(session_options(profile, _opts)),
      auto_(plan, {CONTROLS.begin(), CONTROLS.end()}, capabilities_of(profile),
            [this](Control c) { return can_write(c); }, scaled_clock(_clock, setup.simulator_speed)),
      preheat(traits, plan.charge_temp, preheat_options(profile)),
      reference(setup.reference ? std::optional<ReferenceCurve>(ReferenceCurve(*setup.reference, setup.reference_name))
                                : std::nullopt),
      alignment(_opts.alignment),
      maillard_bt_c(plan.maillard_bt),
      _ceroffee(is_ceroffee(profile)),
      _owner(std::this_thread::get_id())
{
    _staleS = traits.real("safety.stale_data_s");
    if (!_opts.wall_clock) _opts.wall_clock = default_wall;
    const Json& offsets = profile.data().sensor_offsets;
    // Keys that name no known signal and values that are not numbers are passed over, so one odd
    // entry does not stop construction.
    if (offsets.is_object())
        for (const auto& [key, value] : offsets.items())
            if (auto sig = signal_from_string(key); sig && value.is_number() && !value.is_boolean())
                _offsets[*sig] = value.get<double>();
    _sharedClock = std::make_shared<const std::function<double()>>(_clock);
    set_write_policy(_opts.can_write);
    _path = ControlPath(profile.data().sampling_interval);
    auto_.set_control_path(&_path);
    (void)auto_.set_tp_compensation(_opts.tp_compensation);   // nothing is owned before start: no commands
    // Provisional: start() sets it again when recording begins.
    _roastEpoch = _opts.wall_clock();
    _take_device_snapshot();
    _publish_gate();
}

// Copies what the log needs to say about the device. It runs at construction and again in start(),
// and to_log() reads these copies, so a log describes the device as it was when recording began.
void RoastOperation::_take_device_snapshot()
{
    const ProfileData& d = profile.data();
    _fieldSettings = field_settings_snapshot(profile);
    _cloudMachineId = d.cloud_machine_id.is_string() ? std::optional<QString>(qs(d.cloud_machine_id.get<std::string>()))
                                                     : std::nullopt;
    const auto [cid, crev] = catalog_identity(d.catalog_id, d.catalog_revision);
    _catalogId = cid ? std::optional<QString>(qs(*cid)) : std::nullopt;
    _catalogRevision = crev;
    _traitsHash = qs(traits.digest());
    _traitsSummary = traits.summary(session.sampling_interval(), session.drop_detector().drop_c);
    _traitsSummary["sensor_offsets"] = Json{{"BT", profile.sensor_offset(Signal::BT)},
                                            {"ET", profile.sensor_offset(Signal::ET)}};
    const ChannelSpec* aux = profile.measurement("AUX_TEMP");
    // A missing channel and an empty label both fall back to the default label.
    _auxLabel = aux && !aux->label.isEmpty() ? aux->label : QString::fromUtf8(DEFAULT_AUX_LABEL);
    Json controls = Json::object();
    for (Control c : CONTROLS) controls[std::string(to_string(c))] = std::string(to_string(profile.capability(c)));
    Json measurements = Json::object();
    for (std::string_view m : METADATA_MEASUREMENTS) measurements[std::string(m)] = profile.measurement(m) != nullptr;
    _capabilities = safe_capabilities(Json{{"controls", controls},
                                           {"measurements", measurements},
                                           {"verification", {{"measurement", d.verified},
                                                             {"simulated", d.connection.driver == "simulator"}}}});
    if (_ceroffee)
        for (Signal sig : ELECTRICAL_SIGNALS) session.add_feedback(sig);
}

// ---------------------------------------------------------------- listeners and messages

int RoastOperation::add_listener(Listener listener)
{
    // Ids count up and are not reused, so a stale id cannot remove somebody else's listener.
    const int id = _nextListenerId++;
    _listeners.emplace_back(id, std::move(listener));
    return id;
}

void RoastOperation::remove_listener(int id)
{
    _listeners.erase(std::remove_if(_listeners.begin(), _listeners.end(), [id](const auto& l) { return l.first == id; }),
                     _listeners.end());
}

void RoastOperation::_emit(std::string_view kind)
{
    // A listener's failure reaches the caller of the method that emitted, whose edge reports it to the
    // operator; the later listeners of this emission are not called.
    const auto copy = _listeners;
    // Walking a copy lets a listener add or remove listeners while it is called. One removed
    // during this emission is still called if its turn had not come, and one added waits for the
    // next.
    for (const auto& [id, fn] : copy)
        if (fn) fn(kind);
}

void RoastOperation::_post(const std::string& level, const QString& text)
{
    // Stored before the emission, so a listener finds the new message at the end of the list.
    messages.push_back({level, text});
    _emit("message");
}

void RoastOperation::post_message(const std::string& level, const QString& source_text, const FmtArgs& args)
{
    _post(level, _(source_text, args));
}

void RoastOperation::_notify(RoastEvent e)
{
    if (!_opts.notify_device) return;
    // The device notification is a side effect: its failure is logged and the roast goes on,
    // unlike a listener's failure, which reaches the caller.
    try {
        _opts.notify_device(e);
    } catch (const std::exception& err) {
        LOG.error("device notification failed: " + std::string(err.what()));
    }
}

// ---------------------------------------------------------------- lifecycle

void RoastOperation::start()
{
    if (cancelled) throw OperationBlocked(QStringLiteral("취소한 예열은 다시 시작할 수 없습니다. 새 배치를 시작하세요."));
    // A second start while recording changes nothing, whereas a cancelled or finished batch is
    // refused with an error.
    if (session.recording()) return;
    if (session.finished()) throw OperationBlocked(QStringLiteral("끝난 배치는 다시 시작할 수 없습니다. 새 배치를 시작하세요."));
    if (plan.check.blocked) throw OperationBlocked(plan.check.message);

    const bool fixed = setup.adjust && setup.adjust->maillard_bt.has_value();
    const double automatic = profile.maillard_threshold(plan.charge_temp);
    // A threshold set by hand is limited to 60–260 °C, so 40 becomes 60. The automatic value is
    // used as the profile gives it.
    const double threshold = fixed ? std::clamp(*setup.adjust->maillard_bt, 60.0, 260.0) : automatic;
    plan.maillard_bt = threshold;
    plan.auto_maillard_bt = automatic;
    (void)auto_.replace_plan(plan);   // before recording: the initial commands below send what is due

    // Checked after the threshold is in the plan, which the check receives, and before
    // session.start(), so a refusal leaves nothing recording.
    const QStringList errors = validate_adjust(setup.adjust.value_or(PlanAdjust{}), profile, &plan, &plan.auto_schedule);
    if (!errors.isEmpty()) throw OperationBlocked(errors.join(QStringLiteral("\n")));

    _take_device_snapshot();
    session.start();
    _roastEpoch = _opts.wall_clock();

    const ProfileData& d = profile.data();
    maillard_bt_c = threshold;
    maillard_settings = Json::object();
    maillard_settings["method"] = "bt";
    maillard_settings["source"] = fixed ? "adjust" : "profile";
    maillard_settings["maillard_bt_c"] = d.maillard_bt_c;
    maillard_settings["maillard_ref_charge_c"] = d.maillard_ref_charge_c;
    maillard_settings["charge_temp"] = plan.charge_temp;
    maillard_settings["threshold_bt_c"] = threshold;
    // The threshold before any limit. The profile's value moves with the charge temperature: 150
    // °C at a reference charge of 200 becomes 160 for a planned charge of 210. The operator is
    // told when the value in use differs from it.
    const double unclamped = fixed ? *setup.adjust->maillard_bt
                                   : d.maillard_bt_c + plan.charge_temp - d.maillard_ref_charge_c;
    if (unclamped != threshold)
        post_message("info", QStringLiteral("마이야르 기준 온도를 {temperature:g}°C로 제한했습니다."),
                     {{"temperature", threshold}});

    // Safety monitoring starts ahead of the initial commands below, so the first writes already
    // happen under it.
    safety.start(_clock());
    // The monitor starts afresh; a device error the roaster reported before the start still stands.
    if (_ceroffee) _apply_device_error_alert();
    _apply(auto_.initial_commands());
    if (preheat.mode == "safety_hold") _write_preheat_safety_zero();
    _update_preheat(0.0, std::nullopt, std::nullopt, true);
    _record_fired_steps();
    _publish_gate();
    _emit("events");
}

EventTimes RoastOperation::_event_times() const
{
    EventTimes out;
    // Times count from CHARGE; an event that has no such time is left out instead of being entered
    // as zero.
    for (const auto& [e, index] : session.events())
        if (const auto t = session.time_since_charge(index)) out[e] = *t;
    return out;
}

// One sample's way through the operation: sensor offsets, session, safety, events reported by the
// roaster, dry-end estimate, automatic control, preheat, then listeners. The order matters,
// because control must decide on events that already include this sample's. Returns nothing when
// the sample was not taken in.
std::optional<SessionUpdate> RoastOperation::on_sample(const Sample& sample)
{
    if (!session.recording()) return std::nullopt;
    // A time that is not finite would become the origin of the whole time axis, or disorder it later.
    if (!std::isfinite(sample.t())) {
        LOG.warning("sample without a finite time ignored");
        return std::nullopt;
    }

    // Offsets go on a copy before anything else reads it, so session and safety see the same
    // corrected values: BT 200.0 with an offset of -1.5 is 198.5 to both. A signal without a
    // reading stays absent.
    Sample s = sample;
    for (const auto& [sig, offset] : _offsets)
        if (const auto v = s.raw(sig)) s = s.with(sig, *v + offset);

    // A queued CHARGE is applied only further down, after the session has taken the sample, so the
    // session is told now that this sample belongs to the change into the roast.
    const bool transition = !session.has_event(RoastEvent::CHARGE) &&
                            std::find(_queuedDeviceEvents.begin(), _queuedDeviceEvents.end(), RoastEvent::CHARGE) !=
                                _queuedDeviceEvents.end();
    SessionUpdate up = session.add_sample(s, transition);
    last_update = up;
    // The path learns the latest readings before this sample can cause a new command.
    for (Control c : CONTROLS) _path.reading(c, _last_reading(c), up.t);
    _check_readbacks();

    // Safety gets two views: the corrected sample, and one holding just the BT and ET that the
    // session's update carries. A value missing from the update stays missing here instead of
    // being replaced by the raw reading.
    Sample accepted(s.t());
    if (up.bt) accepted = accepted.with(Signal::BT, *up.bt);
    if (up.et) accepted = accepted.with(Signal::ET, *up.et);
    safety.on_sample(s, _clock(), accepted);
    // The deferral holds only during the PH01 wait. Clearing it ahead of the evaluation makes the
    // end of the wait count for this very sample.
    if (!_waitingPh01) safety.stale_deferred_until.reset();
    _evaluate_safety();
    if (!_overheat_active()) _overheatNoticed = false;   // a new overheat alert is told again

    // Events the roaster reported through its status, applied once each in the order queued.
    if (!_queuedDeviceEvents.empty()) {
        std::vector<RoastEvent> queued;
        // The swap empties the queue before a handler runs, so an event queued during handling
        // waits for the next sample and cannot disturb the loop.
        queued.swap(_queuedDeviceEvents);
        std::vector<RoastEvent> seen;
        for (RoastEvent e : queued) {
            // A repeat within one batch is skipped: CHARGE, CHARGE, TP is applied as CHARGE, TP.
            if (std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
            seen.push_back(e);
            on_device_event(e);
        }
    }

    if (_ceroffee) _ceroffee_sample(up);

    // Comes after the roaster's own events, so a first crack or drop reported with this sample
    // rules the estimate out. last_update was stored earlier and has to be refreshed to include
    // the new event.
    if (_estimate_dry_end()) {
        up.auto_events.push_back(RoastEvent::DRY_END);
        last_update = up;
    }
    if (!up.auto_events.empty()) {
        for (RoastEvent e : up.auto_events) LOG.info("로스팅 이벤트 기록: " + event_word(e) + " · 자동 감지");
        // Events found on the same sample go through in one call, so control reacts to their
        // combined state.
        _after_event(up.auto_events);
    }
    _check_fc_notice(up);

    // Events and times are read afresh here, since the steps above may have changed them.
    ControlCommands cmds = auto_.on_sample(up.bt, session.time_since_charge(), event_set(session.events()),
                                           _event_times());
    _apply(cmds);
    _pause_tick(!_readsFailing);
    _record_fired_steps();
    _update_tp_adjusted();
    // After CHARGE the preheat is updated only while a next preheat target is set. It gets
    // bt_read, not the up.bt that automatic control uses.
    if (!session.has_event(RoastEvent::CHARGE) || _nextPreheatTarget) _update_preheat(up.t, up.bt_read, s.et());
    _publish_gate();
    // Emitted last, so listeners see the commands and the gate that belong to this sample.
    _emit("sample");
    return up;
}

// Tells whether a dry end at this index would break the event order: it must lie after CHARGE and
// before each later event already recorded. With FC_START at 300, indexes 300 and 310 are blocked
// and 299 is not. Without CHARGE the answer is always blocked.
bool RoastOperation::_dry_end_blocked_at(std::int64_t index) const
{
    for (RoastEvent later : {RoastEvent::FC_START, RoastEvent::FC_END, RoastEvent::SC_START, RoastEvent::SC_END,
                             RoastEvent::DROP, RoastEvent::COOL_END})
        if (const auto at = session.event_index(later); at && *at <= index) return true;
    const auto charge = session.event_index(RoastEvent::CHARGE);
    return !charge || *charge >= index;
}

// Records DRY_END at the first accepted BT after TP that reaches the threshold, once CHARGE and TP
// exist and no dry end, first crack or drop does. Returns true only when it has just recorded the
// event, so the caller can announce it.
bool RoastOperation::_estimate_dry_end()
{
    if (!session.has_event(RoastEvent::CHARGE) || !session.has_event(RoastEvent::TP)) return false;
    if (session.has_event(RoastEvent::DRY_END) || session.has_event(RoastEvent::FC_START) ||
        session.has_event(RoastEvent::DROP))
        return false;
    const std::int64_t tp = *session.event_index(RoastEvent::TP);
    // The scan position is valid for one TP index and one threshold. If the operator moves TP or
    // the threshold changes, the scan starts over at the sample after TP.
    if (_dryScanTp != tp || _dryScanThreshold != maillard_bt_c) {
        _dryScanTp = tp;
        _dryScanThreshold = maillard_bt_c;
        _dryScanNext = tp + 1;
        _dryScanHit.reset();
    }
    const auto& bt = session.bt_accepted();
    if (!_dryScanHit) {
        // Resumes where the last call ended, so a long roast is not scanned again on each sample:
        // after 500 samples without a crossing the next call starts at index 500. Values that are
        // not finite are passed over.
        std::int64_t i = _dryScanNext;
        for (; i < std::int64_t(bt.size()); ++i)
            if (std::isfinite(bt[std::size_t(i)]) && bt[std::size_t(i)] >= maillard_bt_c) {
                _dryScanHit = i;
                break;
            }
        _dryScanNext = i;
    }
    // An event marked early (SC start before the crossing) forbids a dry end there: no estimate then.
    if (!_dryScanHit || _dry_end_blocked_at(*_dryScanHit)) return false;
    try {
        // Marked as automatic, which later lets press() move the event to the moment of the press
        // instead of removing it.
        session.set_event(RoastEvent::DRY_END, *_dryScanHit, true);
    } catch (const SessionError& e) {
        LOG.warning("dry-end estimate refused: " + e.message().toStdString());
        return false;
    }
    LOG.info("로스팅 이벤트 기록: DRY_END · BT " + py_g(maillard_bt_c) + "°C 온도 기준 자동 추정");
    post_message("info", QStringLiteral("마이야르 자동 기록 · BT {temperature:g}°C 기준"), {{"temperature", maillard_bt_c}});
    return true;
}

void RoastOperation::_check_fc_notice(const SessionUpdate& up)
{
    // Waiting for TP keeps the notice from coming too early, as the probe can still read high just
    // after the charge. The flag keeps it from repeating while BT stays above the expected
    // temperature.
    if (_fcNotice || !session.has_event(RoastEvent::CHARGE) || !session.has_event(RoastEvent::TP) ||
        session.has_event(RoastEvent::FC_START) || session.has_event(RoastEvent::DROP) || !up.bt || *up.bt < plan.fc_bt)
        return;
    _fcNotice = true;
    post_message("info", QStringLiteral("1차팝 예상 BT {temperature:.0f}°C에 도달했습니다. F로 기록하세요."),
                 {{"temperature", plan.fc_bt}});
}

void RoastOperation::_update_tp_adjusted()
{
    // Latches: once compensation has acted on heat that was not under manual control, the log says
    // so even if it ends later.
    if (!_tpAdjusted && auto_.tp_comp_active() && !auto_.is_manual(Control::HEAT)) _tpAdjusted = true;
}

// Shared follow-up for events that were set or undone, whether by the operator, the roaster or
// detection. Being in the list only means that an event changed, so the code also asks the session
// whether it now stands.
void RoastOperation::_after_event(const std::vector<RoastEvent>& changed)
{
    auto has = [&changed](RoastEvent e) { return std::find(changed.begin(), changed.end(), e) != changed.end(); };
    // Stays set when the charge is undone, so a batch that once had beans in it can no longer be
    // cancelled as a mere preheat.
    if (session.has_event(RoastEvent::CHARGE)) _charged = true;
    // Every event change passes here, whoever reported it: the path learns of DROP before any command
    // that follows it (recorded, it cancels every press and heat takes only its finish value).
    _path.drop(session.has_event(RoastEvent::DROP));
    _apply(auto_.on_events(event_set(session.events()), _event_times(), session.time_since_charge()));
    // The delay is measured on TP's time since CHARGE, so a change to either event calls for a new
    // value.
    if (has(RoastEvent::TP) || has(RoastEvent::CHARGE)) _apply(auto_.set_tp_delay(tp_delay()));
    _record_fired_steps();
    _update_tp_adjusted();
    // Only an automatic DROP is notified here. press() notifies the device of a manual one itself,
    // and without this test that DROP would be sent twice.
    if (has(RoastEvent::DROP) && session.has_event(RoastEvent::DROP) && session.auto_events().count(RoastEvent::DROP))
        _notify(RoastEvent::DROP);
    _publish_gate();
    _emit("events");
}

void RoastOperation::_on_charge_set()
{
    // The capture comes before the stop, so the log keeps the preheat as it stood at the charge.
    _capture_preheat_log();
    preheat.stop();
}

// A press toggles: it records the event or takes it back. The result tells whether the event
// stands afterwards, so false can also mean undone, refused or handed to the roaster.
bool RoastOperation::press(RoastEvent event)
{
    if (session.finished()) return false;
    if (_ceroffee) {
        if (event == RoastEvent::CHARGE && _waitingPh01) {
            post_message("info", QStringLiteral("PH01 확인 중에는 투입을 기록할 수 없습니다"));
            return false;
        }
        if (event == RoastEvent::CHARGE && session.has_event(RoastEvent::CHARGE)) {
            post_message("warn", QStringLiteral("세로피 투입 기록은 취소할 수 없습니다."));
            return false;
        }
        if (event == RoastEvent::DROP && session.has_event(RoastEvent::DROP)) {
            post_message("warn", QStringLiteral("기기에서 확인된 배출은 취소할 수 없습니다."));
            return false;
        }
        // The roaster ejects and reports the discharge; DROP is recorded from that report.
        if (event == RoastEvent::DROP && can_action(DeviceAction::EJECT)) {
            (void)request_eject();
            // Nothing is recorded yet, hence false. If the roaster cannot eject now, the press
            // goes on below and DROP is recorded by hand.
            return false;
        }
    }
    bool set = false;
    try {
        // Pressing on an estimated dry end corrects its time instead of deleting it: estimated at
        // 270 s and pressed at 285 s, it moves to 285. From then on it counts as manual, and a
        // further press toggles it like other events.
        if (event == RoastEvent::DRY_END && session.auto_events().count(RoastEvent::DRY_END)) {
            session.set_event(RoastEvent::DRY_END, std::nullopt, false);
            LOG.info("로스팅 이벤트 기록: " + event_word(event) + " · 수동으로 시각 변경");
            set = true;
        } else {
            set = session.mark(event);
            LOG.info(std::string("로스팅 이벤트 ") + (set ? "기록" : "취소") + ": " + event_word(event));
        }
    } catch (const SessionError& e) {
        _post("warn", _(e.message()));
        return false;
    }
    // Must precede _after_event(), whose commands would otherwise go out before the preheat is
    // captured and stopped.
    if (set && event == RoastEvent::CHARGE) _on_charge_set();
    if (set && (event == RoastEvent::CHARGE || event == RoastEvent::DROP)) _notify(event);
    _after_event({event});
    return session.has_event(event);
}

void RoastOperation::on_device_event(RoastEvent event)
{
    // Unlike press(), this never takes an event back: a report of one already recorded is ignored,
    // so a roaster may repeat itself.
    if (!session.recording() || session.has_event(event)) return;
    try {
        session.set_event(event, std::nullopt, true);
    } catch (const SessionError& e) {
        post_message("warn", QStringLiteral("로스터기 이벤트 {event}를 기록하지 못했습니다: {error}"),
                     {{"event", event_word(event)}, {"error", _(e.message())}});
        return;
    }
    LOG.info("로스팅 이벤트 기록: " + event_word(event) + " · 자동");
    // The preheat block describes this batch's preheat only if taken now, whoever reported the charge.
    if (event == RoastEvent::CHARGE) _on_charge_set();
    _after_event({event});
}

void RoastOperation::undo_auto_drop()
{
    if (_ceroffee) {
        post_message("warn", QStringLiteral("기기에서 확인된 배출은 취소할 수 없습니다."));
        return;
    }
    try {
        session.undo_auto_drop();
    } catch (const SessionError& e) {
        _post("warn", _(e.message()));
        return;
    }
    LOG.info("로스팅 이벤트 취소: DROP · 오감지 되돌리기");
    // DROP is passed as changed although it is now gone; this is how the path and automatic
    // control learn that the roast goes on.
    _after_event({RoastEvent::DROP});
}

bool RoastOperation::can_cancel_before_charge() const
{
    return session.recording() && !_charged && !session.has_event(RoastEvent::CHARGE);
}

void RoastOperation::cancel_before_charge()
{
    if (!can_cancel_before_charge())
        throw OperationBlocked(QStringLiteral("투입 전 예열 중일 때만 로스팅을 취소할 수 있습니다."));
    // Ends a running pause while the operation is otherwise intact. The values it might restore
    // are not applied, as the batch is over.
    auto_.cancel_pause("cancel");
    cancelled = true;
    // The policy and the senders are replaced before the teardown below, so whatever still runs
    // during it finds every control refused and each sender doing nothing.
    _policy = std::make_shared<const std::function<bool(Control)>>([](Control) { return false; });
    _opts.send_control = [](Control, double) -> SendResult { return false; };
    _opts.send_control_reason = [](Control, double, const QString&) -> SendResult { return false; };
    _opts.notify_device = [](RoastEvent) {};
    _opts.send_action = [](DeviceAction, const OperationActionValue&, const QString&) { return false; };
    _path.cancel_all_presses();
    _path.preparation(false);
    _path.drop(false);   // the finish values end with the batch
    preheat.stop();
    _nextPreheatTarget.reset();
    session.stop();
    safety.stop();
    _pendingSound = false;
    _publish_gate();
    _emit("cancelled");
}

void RoastOperation::stop()
{
    // Finish writes are sent again before the session and safety stop, while the operation can
    // still send.
    _resend_finish_writes();
    // A pause may be holding controls away from their plan values, and nobody would resume it
    // after the stop. The FINISH values are therefore forced, and a control for which that phase
    // sets nothing goes to 0.
    if (auto_.pause_running()) {
        auto_.cancel_pause("stop");
        std::map<Control, double> finish;
        const PhaseSetting fs = plan.setting(PlanPhase::FINISH);
        for (Control c : CONTROLS) finish[c] = fs.get(c).value_or(0.0);
        _apply(auto_.force_values(finish, PlanPhase::FINISH));
    }
    preheat.stop();
    session.stop();
    safety.stop();
    _pendingSound = false;
    _publish_gate();
    _emit("events");
}

// ---------------------------------------------------------------- roast log

Json RoastOperation::_plan_block() const
{
    // The log keeps the plan's own values beside the effective ones, so a reader can tell what
    // adjustments changed. A value the plan did not work out is null, not zero.
    Json automatic = Json::object();
    automatic["charge_temp"] = opt_json(plan.auto_charge_temp);
    automatic["drop_bt"] = opt_json(plan.auto_drop_bt);
    automatic["dtr"] = opt_json(plan.auto_dtr);
    automatic["maillard_bt"] = plan.auto_maillard_bt;
    automatic["fc_bt"] = plan.auto_fc_bt;
    automatic["schedule"] = plan.auto_schedule.to_list();
    Json effective = Json::object();
    effective["charge_temp"] = plan.charge_temp;
    effective["drop_bt"] = plan.drop_bt;
    effective["dtr"] = plan.level.dtr;
    effective["maillard_bt"] = plan.maillard_bt;
    effective["fc_bt"] = plan.fc_bt;
    effective["fc_bt_source"] = plan.fc_bt_source.toStdString();
    effective["schedule"] = plan.schedule.to_list();
    Json fired = Json::array();
    // Each record is taken by copy, so the mark added here stays in the log and does not alter the
    // list that auto_ keeps.
    for (Json rec : auto_.fired_steps()) {
        if (rec.contains("index") && rec["index"].is_number_integer() &&
            _pauseResumeBlocked.count(rec["index"].get<std::int64_t>()))
            rec["pause_resume_blocked"] = "segments_exhausted";
        fired.push_back(std::move(rec));
    }
    Json out = Json::object();
    out["level"] = std::string(to_string(setup.level));
    out["load_g"] = setup.load_g;
    out["auto"] = std::move(automatic);
    out["adjust"] = plan.adjustment_summary();
    out["effective"] = std::move(effective);
    out["fired_steps"] = std::move(fired);
    out["maillard"] = maillard_settings;
    // Under program 01 the log states that the app's heat was not applied, since the schedule
    // above would suggest otherwise.
    if (_ceroffee && ceroffee_program() == QStringLiteral("01")) {
        out["device_program"] = "01";
        out["app_heat_applied"] = false;
    }
    return out;
}

Json RoastOperation::_roaster_info_block() const
{
    Json controls = Json::array();
    for (Control c : CONTROLS)
        if (supports_control(profile, c)) controls.push_back(std::string(to_string(c)));
    // The load is rounded to one decimal with halves going to the even digit: 62.25 is logged as
    // 62.2.
    return Json{{"type", std::string(to_string(profile.method()))},
                {"max_g", profile.data().max_load_g},
                {"load_pct", round_half_even(plan.load_pct, 1)},
                {"supported_controls", controls}};
}

// Builds the log in layers: setup and plan first, then the extra fields, then what was captured
// from the device, and last the session's own conversion. A later layer wins over an earlier one.
// It changes nothing in the operation.
RoastLog RoastOperation::to_log(const Json& extras) const
{
    if (cancelled) throw OperationBlocked(QStringLiteral("취소한 예열은 로스트 로그로 저장하지 않습니다."));
    RoastLog log;
    log.title = setup.title;
    log.roaster_name = profile.name();
    log.weight_in_g = setup.load_g;
    log.coffee_code = setup.coffee_code;
    log.coffee_label = setup.coffee_label;
    log.location_code = setup.location_code;
    log.location_label = setup.location_label;
    log.blend = setup.blend;
    log.schedule_id = setup.schedule_id;
    log.queue_id = setup.queue_id;
    log.batch_prefix = setup.batch_prefix;
    log.batch_number = setup.batch_number;
    log.batch_pos = setup.batch_pos;
    log.charge_offset = setup.charge_offset;
    log.preset_id = setup.preset_id;
    log.preset_name = setup.preset_name;
    log.level_target = qs(to_string(setup.level));
    log.reference_roast_id = reference ? std::optional<QString>(reference->roast_id()) : std::nullopt;
    log.tp_compensation = auto_.tp_compensation();
    if (profile.connection().driver == "simulator" && setup.simulator_speed != 1.0)
        log.simulator_speed = setup.simulator_speed;
    // Left unset without TP, so that "no turning point" stays distinct from "not adjusted".
    if (session.has_event(RoastEvent::TP)) log.tp_adjusted = _tpAdjusted;
    log.plan = _plan_block();
    // Before a charge there is no captured block, so the present state of the preheat is used.
    log.preheat = _capturedPreheat ? *_capturedPreheat : _preheat_block(_last_time());
    log.roaster_info = _roaster_info_block();
    if (_ceroffee) log.ceroffee_program = ceroffee_program();

    // The caller's extras come second and so override those of the setup. Both can replace fields
    // set above, but not the device identity, hash and start time assigned further down.
    for (const Json* source : {&setup.extra, &extras}) {
        if (source->is_null()) continue;
        if (!source->is_object()) throw std::invalid_argument("roast log extras must be a mapping");
        for (const auto& [name, value] : source->items()) apply_log_field(log, name, value);
    }

    if (_ceroffee) {
        const auto drop = session.event_index(RoastEvent::DROP);
        // Status rows count up to DROP, or up to the last sample if there is none, so rows from
        // cooling stay out. A row without an index counts as 0 and is kept.
        const std::int64_t cut = drop ? *drop : session.last_index().value_or(0);
        Json rows = Json::array();
        for (const Json& r : _deviceStatusRecords)
            if (r.value("index", std::int64_t(0)) <= cut) rows.push_back(r);
        log.device_status = std::move(rows);
    }

    log.cloud_machine_id = _cloudMachineId;
    log.catalog_id = _catalogId;
    log.catalog_revision = _catalogRevision;
    log.device_capabilities = _capabilities;
    log.aux_temp_label = _auxLabel;
    log.traits_hash = _traitsHash;
    log.traits_summary = _traitsSummary;
    log.field_settings = _fieldSettings;
    // The batch began when recording started, not when this log is built.
    log.roast_epoch = _roastEpoch;
    return session.to_log(std::move(log));
}

// ---------------------------------------------------------------- readouts and predictions

OperationReadouts RoastOperation::readouts() const
{
    OperationReadouts r;
    // Copies the session's part through the base class; the fields for the reference keep their
    // defaults unless the block below fills them.
    static_cast<Readouts&>(r) = session.readouts();
    if (reference && r.elapsed_s) {
        const double sh = shift();
        r.deviation = reference->deviation(*r.elapsed_s, r.bt, sh);
        std::set<RoastEvent> done;
        for (const auto& [e, i] : session.events()) done.insert(e);
        r.next_event = reference->next_event(*r.elapsed_s, done, sh);
        // Latest event first, so the difference shown belongs to the furthest event that both
        // roasts have. First crack at 540 s against 525 s in the reference gives +15, meaning
        // later. The alignment shift is not applied to it.
        for (RoastEvent e : {RoastEvent::FC_START, RoastEvent::DRY_END, RoastEvent::TP}) {
            const auto actual = session.event_time(e);
            const auto it = reference->event_times().find(e);
            if (actual && it != reference->event_times().end()) {
                r.event_time_diff = *actual - it->second;
                break;
            }
        }
    }
    return r;
}

// Without an explicit target the planned charge temperature is used.
bool RoastOperation::ready_to_charge(std::optional<double> bt, std::optional<double> target) const
{
    return traits.ready(bt, target.value_or(plan.charge_temp));
}

std::optional<double> RoastOperation::tp_time() const { return session.event_time(RoastEvent::TP); }

std::optional<double> RoastOperation::tp_delay() const
{
    if (!reference) return std::nullopt;
    return reference->tp_delay(tp_time());
}

// Seconds by which the reference is moved to line up with this roast; zero without a reference, so
// callers can add it unconditionally.
double RoastOperation::shift() const { return reference ? reference->shift(alignment, tp_time()) : 0.0; }

PlanPhase RoastOperation::plan_phase() const { return plan_phase_for(event_set(session.events())); }

// Prefers the reference's dry end, moved by the shift: 270 s with a shift of 10 gives 280. A
// reference without that event falls back to the plan.
double RoastOperation::expected_dry_time() const
{
    if (reference) {
        const auto it = reference->event_times().find(RoastEvent::DRY_END);
        if (it != reference->event_times().end()) return it->second + shift();
    }
    return plan.dry_s;
}

std::optional<double> RoastOperation::predicted_drop_time() const
{
    const auto fc = session.event_time(RoastEvent::FC_START);
    if (!fc) return std::nullopt;
    // The development share is (drop - fc) / drop, solved here for drop: first crack at 480 s with
    // a target of 20 % predicts 600 s.
    return *fc / (1.0 - plan.level.dtr / 100.0);
}

std::optional<double> RoastOperation::current_dtr() const
{
    const auto fc = session.event_time(RoastEvent::FC_START);
    const auto elapsed = session.time_since_charge();
    // At the moment of charge the elapsed time is 0 and the division below would have no meaning.
    // Later, 600 s elapsed with first crack at 480 s gives 20 %.
    if (!fc || !elapsed || *elapsed == 0.0) return std::nullopt;
    return (*elapsed - *fc) / *elapsed * 100.0;
}

} // namespace kt
