#pragma once
// Runs a batch's step table: which rows have fired, the value each control should have now, heat
// pauses, turning-point compensation and the operator's overrides. Never writes to a device: every
// operation returns commands for the roast operation to send and record. Main thread only.

#include "core/errors.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/signals.h"
#include "engine/control_path.h"
#include "engine/plan_model.h"
#include "roasters/roaster_profile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kt {

inline constexpr double TP_COMP_THRESHOLD_S = 3.0;
inline constexpr double TP_COMP_HEAT = 5.0;
inline constexpr std::array<Control, 3> CONTROLS = {Control::HEAT, Control::AIR, Control::DRUM};

// An operator entry that is not a finite percentage (or step).
KT_DECLARE_USER_ERROR(ControlValueError, UserError, "The control value is invalid.");

// One control command of the automatic controller or the operator.
struct ControlCommand {
    Control control = Control::HEAT;
    double value = 0.0;                  // percent
    bool manual = false;
    bool user = false;
    std::string origin = "auto_plan";
    std::string purpose = "write";       // "write": send and record; "record": record only
    friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};
using ControlCommands = std::vector<ControlCommand>;

using EventSet = std::set<RoastEvent>;
using EventTimes = std::map<RoastEvent, double>;   // seconds since charge
EventSet event_set(const std::map<RoastEvent, std::int64_t>& session_events);

PlanPhase plan_phase_for(const EventSet& events);

// A clock on the batch's time axis: the monotonic clock's progress times the simulator speed, so that
// deadlines set in roast seconds last as long as the recorded curve says.
std::function<double()> scaled_clock(std::function<double()> monotonic, double speed);

class AutoController {
public:
    using ClockFn = std::function<double()>;
    using WritePolicy = std::function<bool(Control)>;

    // clock: seconds on the session's (simulator-scaled) time axis, see scaled_clock; heat-pause deadlines
    // and the pause times in the fired records are readings of it. Default: the monotonic clock (speed 1).
    // capabilities: a control left out counts as app_write. can_write: default always true.
    explicit AutoController(RoastPlan plan, std::vector<Control> controls = {CONTROLS.begin(), CONTROLS.end()},
                            std::map<Control, Capability> capabilities = {}, WritePolicy can_write = {},
                            ClockFn clock = {});

    const RoastPlan& plan() const { return _plan; }
    const std::vector<Control>& controls() const { return _controls; }
    PlanPhase phase() const { return _phase; }
    // Value last commanded or recommended (the decision, not what reached the roaster).
    std::optional<double> value(Control c) const;
    bool is_manual(Control c) const;
    bool forced() const { return _forced; }
    bool tp_compensation() const { return _tpCompensation; }
    std::optional<double> tp_delay_s() const { return _tpDelay; }

    // Seconds left of the running pause, rounded up, at least 0; none without a pause.
    std::optional<std::int64_t> pause_remaining_s() const;
    std::optional<double> pause_resume_value() const;
    bool pause_running() const { return _pause.has_value(); }
    void cancel_pause(const std::string& reason);
    ControlCommands tick();

    bool writable(Control c) const;
    std::map<Control, double> recommendations() const;
    std::vector<Json> fired_steps() const;
    std::vector<Json> take_new_fired_steps();
    // The first row after the lowest fired row (START when nothing fired); none after the last row.
    std::optional<std::size_t> next_step_index() const;
    std::optional<ControlStep> next_step() const;
    bool tp_comp_active() const;
    double auto_value(Control c, std::optional<PlanPhase> phase = std::nullopt) const;

    ControlCommands initial_commands();
    ControlCommands on_events(const EventSet& events, const std::optional<EventTimes>& event_times = std::nullopt,
                              std::optional<double> time_since_charge = std::nullopt);
    ControlCommands on_sample(std::optional<double> bt, std::optional<double> time_since_charge, const EventSet& events,
                              const std::optional<EventTimes>& event_times = std::nullopt);
    ControlCommands set_tp_delay(std::optional<double> delay_s);
    ControlCommands set_tp_compensation(bool on);

    // Throw ControlValueError for a value outside 0..100 or a step that is not finite; nothing changes then.
    ControlCommand manual_set(Control c, double value);
    ControlCommands revert_to_auto();
    // Throws ControlValueError when a control's value is missing, not finite or outside 0..100. A value
    // the roaster holds, or one on its way to it, is not written again.
    ControlCommands force_values(const std::map<Control, double>& values, PlanPhase phase);
    ControlCommands replace_plan(RoastPlan plan);

    // The operation's own hold on a control (preheat heat, next-batch preparation, values set on the
    // roaster): it delivers that value itself, so the controller stops treating it as its own decision.
    void set_value(Control c, double value);
    void set_manual(Control c, bool manual);
    // Forced values in the given phase without any command (next-batch preparation).
    void hold_forced(PlanPhase phase);

    // What the roaster holds and what is on its way to it, as the control path knows them: the same-value
    // skips read these, never value(). None without a path.
    void set_control_path(const ControlPath* path) { _path = path; }
    std::optional<double> held_value(Control c) const;
    std::optional<double> handed_value(Control c) const;

private:
    struct HeatPause {
        std::size_t row;
        double deadline;
        double resume;
    };

    double now() const { return _clock(); }
    bool has_control(Control c) const;
    bool start_fired() const { return _fired.count(0) != 0; }
    bool plan_owns(Control c) const;
    std::optional<double> row_cell(std::size_t i, Control c) const;
    double table_value(Control c, std::optional<std::size_t> skip = std::nullopt) const;
    bool lowest_heat_row_paused() const;
    std::optional<double> precharge_from_plan(Control c) const;
    ControlCommands apply_pass(const std::string& origin);
    void fire_row(std::size_t i, std::optional<double> time);
    void unfire_row(std::size_t i);
    [[nodiscard]] bool reconcile(const EventSet& events, const std::optional<EventTimes>& event_times, std::optional<double> time);

    RoastPlan _plan;
    std::vector<Control> _controls;
    std::map<Control, Capability> _capabilities;
    WritePolicy _canWrite;
    ClockFn _clock;

    PlanPhase _phase = PlanPhase::DRYING;
    std::map<Control, double> _values;
    std::map<Control, bool> _manual;
    bool _tpCompensation = true;
    std::optional<double> _tpDelay;
    std::optional<HeatPause> _pause;
    std::map<std::size_t, double> _pauseHeat;   // row -> heat replacing its heat cell
    std::vector<std::size_t> _firedOrder;
    std::set<std::size_t> _fired;
    std::map<std::size_t, Json> _records;
    std::vector<std::size_t> _newFired;
    std::uint64_t _fireCount = 0;
    EventTimes _eventTimes;
    std::map<Control, double> _precharge;
    bool _tpArmed = false;
    bool _forced = false;

    const ControlPath* _path = nullptr;
};

} // namespace kt
