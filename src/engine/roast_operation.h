#pragma once
// One batch's run, from the start of preheat recording to the finished roast log: owns the plan, the
// recording session, the step controller, the preheat controller, the safety monitor and the reference
// curve, turns each sample into events and control commands, and tells its listeners by a kind word.
// No device I/O of its own: commands leave through the callables given at construction. Main thread
// only, except the write guard (can_write / write_guard), which the device poller calls on its own
// thread and which then reads one immutable published snapshot.

#include "core/events.h"
#include "core/json_text.h"
#include "core/signals.h"
#include "core/strformat.h"
#include "engine/auto_controller.h"
#include "engine/control_path.h"
#include "engine/plan_model.h"
#include "engine/preheat_controller.h"
#include "engine/reference_curve.h"
#include "engine/roast_session.h"
#include "engine/run_setup.h"
#include "engine/safety_monitor.h"
#include "logfile/roast_log.h"
#include "roasters/device_traits.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace kt {

// Empty text or a program name; a ProgramStart only for a CEROFFEE roaster.
using OperationActionValue = std::variant<std::string, ProgramStart>;

// A sender's answer: queued, with the ticket its reports will name when the sender gives one; queued with
// nothing to say; or refused.
class SendResult {
public:
    SendResult(std::nullopt_t = std::nullopt) {}
    SendResult(bool queued) : _answer(queued) {}
    SendResult(std::optional<bool> answer) : _answer(answer) {}
    // A link's answer: a ticket when it took the write, none when it refused it.
    [[nodiscard]] static SendResult of_link(std::optional<WriteTicket> ticket) { return {Link{}, ticket}; }
    bool refused() const { return _answer == std::optional<bool>(false); }
    const std::optional<WriteTicket>& ticket() const { return _ticket; }

private:
    struct Link {};
    SendResult(Link, std::optional<WriteTicket> ticket) : _answer(ticket.has_value()), _ticket(ticket) {}
    std::optional<bool> _answer;
    std::optional<WriteTicket> _ticket;
};

struct OperationMessage {
    std::string level;   // "info" or "warn"
    QString text;        // already translated
    friend bool operator==(const OperationMessage&, const OperationMessage&) = default;
};

// The session's live numbers plus the reference's next event.
struct OperationReadouts : Readouts {
    std::optional<NextEvent> next_event;   // shift applied
};

// Device callables and run options; every member may be left empty.
struct OperationOptions {
    std::function<SendResult(Control, double)> send_control;
    std::function<SendResult(Control, double, const QString& reason)> send_control_reason;
    // Write policy of the link. Also called from the polling thread through the write guard.
    std::function<bool(Control)> can_write;
    std::function<void(RoastEvent)> notify_device;
    std::function<bool(DeviceAction, const OperationActionValue&, const QString& reason)> send_action;
    std::function<bool(DeviceAction)> can_action;
    std::optional<bool> auto_drop;
    std::optional<double> drop_sensitivity;
    Alignment alignment = Alignment::TP;
    bool tp_compensation = true;
    // Monotonic seconds for deadlines, safety timing and status age; must be safe to call from any thread.
    std::function<double()> clock;
    // Seconds since the Unix epoch; the log's start time is read from it when recording starts.
    std::function<double()> wall_clock;
};

class RoastOperation {
public:
    using Listener = std::function<void(std::string_view kind)>;

    // Errors of the sampling interval, the session, the plan and the reference reach the caller.
    explicit RoastOperation(RunSetup setup, OperationOptions options = {});
    RoastOperation(const RoastOperation&) = delete;
    RoastOperation& operator=(const RoastOperation&) = delete;

private:
    // Set before the public members below are built (the controllers capture them).
    OperationOptions _opts;
    std::function<double()> _clock;

public:
    RunSetup setup;
    const RoasterProfile profile;
    const DeviceTraits traits;
    SafetyMonitor safety;
    RoastPlan plan;
    RoastSession session;
    AutoController auto_;
    PreheatController preheat;
    std::optional<ReferenceCurve> reference;
    Alignment alignment;
    std::vector<OperationMessage> messages;
    std::optional<SessionUpdate> last_update;
    bool cancelled = false;
    bool remote_write_sent = false;
    std::shared_ptr<const DeviceStatus> device_status;   // CEROFFEE only
    double maillard_bt_c;
    Json maillard_settings = Json::object();
    std::optional<QString> preheat_safety_message;

    // Listeners run in registration order over a copy of the list, so one may remove itself. A listener
    // that throws is logged and skipped: no exception leaves the operation's methods through it.
    int add_listener(Listener listener);
    void remove_listener(int id);
    // Appends (level, translated text) and emits "message".
    void post_message(const std::string& level, const QString& source_text, const FmtArgs& args = {});

    // --- lifecycle
    void start();   // OperationBlocked
    std::optional<SessionUpdate> on_sample(const Sample& sample);
    void on_device_event(RoastEvent event);
    [[nodiscard]] bool press(RoastEvent event);
    // Removes a DROP that the drop detector set (a false detection).
    void undo_auto_drop();
    bool can_cancel_before_charge() const;
    void cancel_before_charge();   // OperationBlocked
    void stop();
    // The log of the run so far; `extras` maps RoastLog field names to values (roast_id for snapshots).
    RoastLog to_log(const Json& extras = Json::object()) const;   // OperationBlocked, std::invalid_argument
    OperationReadouts readouts() const;
    bool ready_to_charge(std::optional<double> bt, std::optional<double> target = std::nullopt) const;
    std::optional<double> tp_time() const;
    std::optional<double> tp_delay() const;
    double shift() const;
    PlanPhase plan_phase() const;
    double expected_dry_time() const;
    std::optional<double> predicted_drop_time() const;
    std::optional<double> current_dtr() const;

    // --- device callables
    // An empty callable falls back to its default (the action sender and policy included).
    void set_device_callbacks(std::function<SendResult(Control, double)> send,
                              std::function<void(RoastEvent)> notify,
                              std::function<SendResult(Control, double, const QString&)> send_reason = {},
                              std::function<bool(DeviceAction, const OperationActionValue&, const QString&)> send_action = {},
                              std::function<bool(DeviceAction)> can_action = {});
    void set_write_policy(std::function<bool(Control)> policy);
    // Only emits "controls": a grant never re-sends a value by itself.
    void permissions_changed();

    // --- control path
    // The write gate. On the owner thread it reads the live state; on any other thread the published snapshot.
    bool can_write(Control control) const;
    // The gate as a callable for the device poller; it keeps the snapshot alive, not the operation.
    std::function<bool(Control)> write_guard() const;
    bool can_action(DeviceAction action) const;
    // `ticket`: the sender's name for the write (SendResult::ticket); without one the report is matched by value.
    void control_delivery(Control control, double percent, const std::optional<QString>& error,
                          std::optional<WriteTicket> ticket = std::nullopt);
    // Everything known of each control between a decision and the roaster; the screens only read it.
    const ControlPath& control_path() const { return _path; }
    // What the roaster holds (see ControlPath::held); none where it is unknown.
    std::optional<double> held_value(Control control) const { return _path.held(control); }
    // The roaster's last reading of the control on this connection when it lies outside the control's
    // range: not believed, shown as such.
    std::optional<double> readback_out_of_range(Control control) const { return _path.out_of_range(control); }
    // A heat pause whose heat-off went to the roaster, or that the operator is asked to make: not one
    // that fired while heat was the operator's and so sent nothing.
    bool heat_pause_in_force() const;
    // A step from what the roaster holds, by the control path's rule; writes and records nothing where
    // the rule allows no value or the control cannot be written.
    void nudge(Control control, double delta);                   // ControlValueError
    void set_control(Control control, double value);             // ControlValueError
    void record_physical(Control control, double value);         // ControlValueError
    void record_physical_unit(Control control, double value);    // ControlValueError
    void revert_to_auto();
    void set_tp_compensation(bool on);
    void set_alignment(Alignment a);
    void set_auto_drop(bool on);
    void set_drop_sensitivity(double threshold_c);
    void change_plan(RoastLevel level, double load_g);

    // --- CEROFFEE (roast_operation_ceroffee.cpp): the roaster's program, status and actions
    bool ceroffee() const { return _ceroffee; }
    QString ceroffee_program() const;
    // Asks the roaster to start `program` (a program word, or a ProgramStart for the PH01 transaction);
    // refused (false, nothing sent) unless `confirmed`, START is allowed, no safety alert is active and no
    // start is awaiting its confirmation.
    [[nodiscard]] bool request_program_start(const OperationActionValue& program, bool confirmed = false);
    [[nodiscard]] bool request_eject();
    void action_delivery(DeviceAction action, const std::optional<QString>& error);
    void apply_program_result(const Json& result);
    // Each status from the link; null when the connection is lost.
    void on_device_status(std::shared_ptr<const DeviceStatus> status);
    bool start_pending() const { return _startDeadline.has_value(); }
    bool eject_pending() const { return _pendingDropDeadline.has_value(); }
    bool waiting_for_ph01() const { return _waitingPh01; }

    // --- preheat, safety hold, post-drop preparation
    // One-second tick; true when the alarm sound should play now.
    bool safety_tick();
    void connection_changed(bool connected);
    // The batch's link was replaced by a new one (a reconnect): nothing handed to the old one is answered.
    void link_replaced();
    // The link's read health: true while its last read failed (before it declares the link lost).
    void reads_failing(bool failing);
    // The heat-off after DROP was refused to the end: the operator must switch the heat off on the roaster.
    bool heat_off_refused() const { return _path.heat_off_refused(); }
    void prepare_after_drop(const std::map<Control, double>& values, PlanPhase phase);
    void prepare_next_preheat(double target_c, std::optional<double> air, std::optional<double> drum);
    void inherit_preheat(const RoastOperation& previous);
    void resume_roasting_controls();
    PreheatStatus preheat_status() const;
    bool preheat_active() const;
    std::optional<double> next_preheat_target() const { return _nextPreheatTarget; }

private:
    struct GateState {
        bool cancelled = false;
        bool ceroffee = false;
        bool tested = false;
        std::map<Control, Capability> capabilities;
        std::shared_ptr<const std::function<bool(Control)>> policy;
        std::shared_ptr<const std::function<double()>> clock;
        std::shared_ptr<const DeviceStatus> status;
        QString program;
        bool alerts = false;
        bool charged = false;    // CHARGE recorded
        bool dropped = false;    // DROP recorded
        bool connected = true;   // the link's connection as the safety monitor last heard it
        double stale_s = 0.0;
    };
    // Shared with the write guards handed out, so a guard outlives the operation safely.
    struct GateHolder {
        mutable std::mutex mutex;   // guards `state` (the pointer; the state itself never changes)
        std::shared_ptr<const GateState> state;
        std::shared_ptr<const GateState> load() const;
    };
    [[nodiscard]] static bool gate_allows(const GateState& g, Control control);

    GateState live_gate() const;
    void _publish_gate();
    void _emit(std::string_view kind);
    void _post(const std::string& level, const QString& text);
    void _notify(RoastEvent e);
    [[nodiscard]] SendResult _send(Control c, double v, const QString& reason);

    void _apply(const ControlCommands& commands);
    QString _control_reason(const ControlCommand& cmd) const;
    bool _device_owns_control(Control c) const;
    [[nodiscard]] bool _block_heat_input_during_safety_hold();
    double _current_heat_pct() const;
    double _applied_heat_pct() const;
    std::optional<double> _last_reading(Control c) const;
    void _check_readbacks();
    void _tell_heat_off_refused(bool now);
    void _resend_finish_writes();
    double _quantised_heat(double pct) const;
    [[nodiscard]] bool _overheat_refuses(const ControlCommand& cmd);
    bool _overheat_active() const;
    std::optional<double> _live_bt() const;
    void _record_fired_steps();

    void _after_event(const std::vector<RoastEvent>& changed);
    EventTimes _event_times() const;
    bool _dry_end_blocked_at(std::int64_t index) const;
    [[nodiscard]] bool _estimate_dry_end();
    void _check_fc_notice(const SessionUpdate& up);
    void _update_tp_adjusted();
    void _on_charge_set();

    void _update_preheat(double t, std::optional<double> bt, std::optional<double> et = std::nullopt, bool force = false);
    void _enter_preheat_safety_hold();
    void _write_preheat_safety_zero();
    // read_now: called right after a good read; only then may a resume that fell due be sent.
    void _pause_tick(bool read_now);
    void _capture_preheat_log();
    Json _preheat_block(double t) const;
    std::optional<double> _preheat_ambient() const;
    void _evaluate_safety();
    double _last_time() const;

    void _apply_ph01_temperature(double temperature, const std::string& source);
    void _apply_device_error_alert();
    void _ceroffee_sample(const SessionUpdate& up);
    void _ceroffee_deadlines();

    Json _plan_block() const;
    Json _roaster_info_block() const;
    void _take_device_snapshot();

    bool _ceroffee;
    std::thread::id _owner;
    double _staleS = 0.0;
    std::shared_ptr<GateHolder> _gate = std::make_shared<GateHolder>();
    std::shared_ptr<const std::function<bool(Control)>> _policy;
    std::shared_ptr<const std::function<double()>> _sharedClock;
    std::vector<std::pair<int, Listener>> _listeners;
    int _nextListenerId = 1;

    std::map<Signal, double> _offsets;
    bool _charged = false;
    bool _tpAdjusted = false;
    bool _fcNotice = false;
    bool _pendingSound = false;
    bool _heatZeroSent = false;
    bool _overheatNoticed = false;   // the refusal of automatic heat increases was told in this alert
    bool _waitingPh01 = false;
    std::optional<double> _nextPreheatTarget;
    std::optional<Json> _capturedPreheat;
    double _roastEpoch = 0.0;
    std::set<std::int64_t> _pauseResumeBlocked;             // fired rows whose resume could not be sent
    Json _deviceStatusRecords = Json::array();
    std::vector<RoastEvent> _queuedDeviceEvents;
    std::optional<double> _startDeadline;
    std::optional<double> _pendingDropDeadline;
    bool _heatResendPending = false;
    bool _readsFailing = false;
    std::set<Control> _outOfRangeTold;
    ControlPath _path;
    bool _handingStep = false;   // the write being applied is an operator step
    std::vector<std::string> _deviceWarnings;

    // Dry-end scan: the first sample at or above the threshold after TP never changes once found.
    std::int64_t _dryScanNext = -1;
    std::optional<std::int64_t> _dryScanTp;
    double _dryScanThreshold = 0.0;
    std::optional<std::int64_t> _dryScanHit;

    // Device snapshot.
    Json _fieldSettings = Json::object();
    std::optional<QString> _cloudMachineId;
    std::optional<QString> _catalogId;
    std::optional<std::int64_t> _catalogRevision;
    std::optional<QString> _traitsHash;
    Json _traitsSummary = Json::object();
    QString _auxLabel;
    Json _capabilities = Json::object();
};

} // namespace kt
