#pragma once
// Planning vocabulary: roast levels, plan phases, the step table, the operator's fixed overrides and
// the plan record of one batch. Every record is an immutable value.

#include "core/errors.h"
#include "core/json_text.h"
#include "core/signals.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

inline constexpr double MIN_LOAD_PCT = 20.0;
inline constexpr double LOW_LOAD_WARN_PCT = 35.0;
inline constexpr double HIGH_LOAD_WARN_PCT = 90.0;

enum class RoastLevel : std::uint8_t { LIGHT, MEDIUM, DARK };
inline constexpr std::array<RoastLevel, 3> ALL_LEVELS = {RoastLevel::LIGHT, RoastLevel::MEDIUM, RoastLevel::DARK};
std::string_view to_string(RoastLevel l);   // "light", "medium", "dark"
[[nodiscard]] std::optional<RoastLevel> level_from_string(std::string_view word);

struct LevelSpec {
    RoastLevel level = RoastLevel::MEDIUM;
    const char* ko = "";     // translation key
    const char* en = "";
    double dtr = 0.0;        // %
    double drop_bt = 0.0;    // °C
    double total_s = 0.0;
    double d_heat = 0.0;     // percentage points
    double d_air = 0.0;
    double d_charge = 0.0;   // °C
    friend bool operator==(const LevelSpec& a, const LevelSpec& b);
};
// Reference figures; only baseline calibration uses the numbers, plans take them from the traits.
inline constexpr std::array<LevelSpec, 3> LEVELS = {{
    {RoastLevel::LIGHT, "라이트", "LIGHT", 15.0, 202.0, 480.0, 5.0, 0.0, 5.0},
    {RoastLevel::MEDIUM, "미디엄", "MEDIUM", 19.0, 208.0, 519.0, 0.0, 5.0, 0.0},
    {RoastLevel::DARK, "다크", "DARK", 23.0, 216.0, 600.0, -5.0, 10.0, -5.0},
}};
const LevelSpec& level_spec(RoastLevel l);

enum class PlanPhase : std::uint8_t { DRYING, MAILLARD, DEVELOPMENT, FINISH };
inline constexpr std::array<PlanPhase, 4> ALL_PLAN_PHASES = {PlanPhase::DRYING, PlanPhase::MAILLARD,
                                                             PlanPhase::DEVELOPMENT, PlanPhase::FINISH};
std::string_view to_string(PlanPhase p);    // "drying", "maillard", "development", "finish"
QString plan_phase_label_ko(PlanPhase p);   // PLAN_PHASE_LABELS: "건조", "갈변", "디벨롭", "종료"

enum class StepTrigger : std::uint8_t { START, BT, DRY_END, FC_START };
std::string_view to_string(StepTrigger t);  // "start", "bt", "dry_end", "fc_start"
[[nodiscard]] std::optional<StepTrigger> trigger_from_string(std::string_view word);

// An invalid step-table row or table.
KT_DECLARE_USER_ERROR(PlanValidationError, UserError, "The control schedule is invalid.");

// Rounds to a multiple of 5 (ties to even) and clamps to 0..100.
double r5(double value);

// One step-table row.
class ControlStep {
public:
    // Throws PlanValidationError for a bad pause; a pause of 0 is stored as none.
    ControlStep(StepTrigger trigger, std::optional<std::int64_t> bt_c = std::nullopt,
                std::optional<int> heat = std::nullopt, std::optional<int> air = std::nullopt,
                std::optional<int> drum = std::nullopt, std::optional<std::int64_t> pause_s = std::nullopt);
    // The same from a stored pause value: only an integer (never a boolean or a real) is a pause.
    static ControlStep with_stored_pause(StepTrigger trigger, std::optional<std::int64_t> bt_c,
                                         std::optional<int> heat, std::optional<int> air, std::optional<int> drum,
                                         const Json& pause_s);

    StepTrigger trigger() const { return _trigger; }
    std::optional<std::int64_t> bt_c() const { return _btC; }
    std::optional<int> heat() const { return _heat; }
    std::optional<int> air() const { return _air; }
    std::optional<int> drum() const { return _drum; }
    std::optional<std::int64_t> pause_s() const { return _pause; }
    // Cell of heat, air or drum; none for the damper.
    std::optional<int> cell(Control c) const;
    ControlStep with_cell(Control c, std::optional<int> value) const;

    // {"trigger", "heat", "air", "drum", ["pause_s"], ["bt_c"]}
    Json to_dict() const;
    friend bool operator==(const ControlStep&, const ControlStep&) = default;

private:
    StepTrigger _trigger;
    std::optional<std::int64_t> _btC;
    std::optional<int> _heat, _air, _drum;
    std::optional<std::int64_t> _pause;
};

// The step table. Validated when made.
class ControlSchedule {
public:
    // One blank "start" row.
    ControlSchedule();
    explicit ControlSchedule(std::vector<ControlStep> steps);   // throws PlanValidationError

    const std::vector<ControlStep>& steps() const { return _steps; }
    Json to_list() const;
    // Lenient parse of a stored list; never throws. Warnings are translated.
    static std::pair<std::optional<ControlSchedule>, QStringList> from_value(const Json& value);
    friend bool operator==(const ControlSchedule&, const ControlSchedule&) = default;

private:
    std::vector<ControlStep> _steps;
};

// The operator's fixed overrides of the automatic plan (absolute values).
struct PlanAdjust {
    std::optional<double> charge_temp;
    std::optional<double> drop_bt;
    std::optional<double> dtr;
    std::optional<double> maillard_bt;
    std::optional<double> fc_bt;
    std::optional<ControlSchedule> schedule;
    std::vector<Control> ignored_controls;   // heat, air, drum order; not part of equality

    bool is_empty() const;
    Json to_dict() const;
    static std::pair<PlanAdjust, QStringList> from_dict(const Json& value);
    friend bool operator==(const PlanAdjust& a, const PlanAdjust& b);
};

struct PhaseSetting {
    double heat = 0.0;
    double air = 0.0;
    double drum = 0.0;
    std::optional<double> get(Control c) const;
    friend bool operator==(const PhaseSetting&, const PhaseSetting&) = default;
};

struct LoadCheck {
    double load_pct = 0.0;   // not clamped
    bool blocked = false;
    QString message;         // Korean source text; empty when the load is fine
    friend bool operator==(const LoadCheck&, const LoadCheck&) = default;
};

struct RoastPlan {
    QString roaster_id;
    LevelSpec level;
    double load_g = 0.0;
    double load_pct = 0.0;
    double charge_temp = 0.0;
    std::map<PlanPhase, PhaseSetting> phases;
    double total_s = 0.0;
    double dry_s = 0.0;
    double fc_s = 0.0;
    double drop_bt = 0.0;
    LoadCheck check;
    QStringList notes;
    PlanAdjust adjust;
    std::optional<double> auto_charge_temp;
    std::optional<double> auto_drop_bt;
    std::optional<double> auto_dtr;
    std::map<PlanPhase, PhaseSetting> auto_phases;
    ControlSchedule schedule;
    ControlSchedule auto_schedule;
    QStringList schedule_warnings;
    double maillard_bt = 150.0;
    double fc_bt = 196.0;
    QString fc_bt_source = QStringLiteral("profile");
    double auto_maillard_bt = 150.0;
    double auto_fc_bt = 196.0;
    std::vector<Control> unsupported_controls;
    // The queue's inter-batch correction included in auto_charge_temp and charge_temp, so the summary
    // can compare the operator's fixed value on the same footing.
    double charge_offset = 0.0;

    PhaseSetting setting(PlanPhase p) const;
    // What the adjustment changes against the automatic plan; null when nothing.
    Json adjustment_summary() const;
    int adjustment_count() const;
};

} // namespace kt
