/*
 * Checks control tables and plan adjustments, converts them to and from JSON, and reports how an
 * adjusted plan differs from the automatic one. The ControlStep constructor guards one row's pause
 * and the ControlSchedule constructor the table as a whole, both by throwing.
 * PlanAdjust::from_dict and ControlSchedule::from_value read stored data leniently: they drop what
 * they cannot use, collect warnings, and turn the constructors' exceptions into a missing table.
 * RoastPlan::adjustment_summary compares `adjust` with the auto values, and adjustment_count
 * derives its number from that summary.
 */
#include "engine/plan_model.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "roasters/roaster_profile.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// The word tables are indexed by the enum's numeric value, so their order must follow the
// enumerators; the reverse lookups cast the position back.
constexpr std::array<std::string_view, 3> LEVEL_WORDS = {"light", "medium", "dark"};
constexpr std::array<std::string_view, 4> PHASE_WORDS = {"drying", "maillard", "development", "finish"};
constexpr std::array<std::string_view, 4> TRIGGER_WORDS = {"start", "bt", "dry_end", "fc_start"};
// The order is shared with scalar_field and the `autos` array in adjustment_summary, which also
// relies on charge_temp being at position 0. A new key must be added in the same place in all
// three.
constexpr std::array<std::string_view, 5> SCALAR_KEYS = {"charge_temp", "drop_bt", "dtr", "maillard_bt", "fc_bt"};

Json opt_json(const std::optional<int>& v) { return v ? Json(*v) : Json(); }

bool is_plain_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

using ScalarField = std::optional<double> PlanAdjust::*;
// `i` is a position in SCALAR_KEYS and is not range-checked. Returning a member pointer lets one
// loop read or write the five scalars.
ScalarField scalar_field(std::size_t i)
{
    static constexpr ScalarField FIELDS[] = {
        &PlanAdjust::charge_temp, &PlanAdjust::drop_bt, &PlanAdjust::dtr, &PlanAdjust::maillard_bt,
        &PlanAdjust::fc_bt};
    return FIELDS[i];
}

// A step-table row condition: trigger and, on "bt" rows, the temperature.
using Condition = std::pair<StepTrigger, std::optional<std::int64_t>>;
// Two rows count as the same step when these pairs are equal, whatever their control values. Rows
// other than BT carry no temperature in a valid table, so they match on the trigger alone.
Condition condition(const ControlStep& s) { return {s.trigger(), s.bt_c()}; }

Json condition_json(const Condition& c)
{
    Json o = Json::object();
    o["trigger"] = std::string(to_string(c.first));
    if (c.first == StepTrigger::BT && c.second) o["bt_c"] = *c.second;
    return o;
}

} // namespace

std::string_view to_string(RoastLevel l) { return LEVEL_WORDS[static_cast<std::size_t>(l)]; }
// The match is exact, including case; an unknown word gives nothing rather than a default.
std::optional<RoastLevel> level_from_string(std::string_view word)
{
    for (std::size_t i = 0; i < LEVEL_WORDS.size(); ++i)
        if (LEVEL_WORDS[i] == word) return static_cast<RoastLevel>(i);
    return std::nullopt;
}
// LEVELS must be in enumerator order, as the level's numeric value is the index.
const LevelSpec& level_spec(RoastLevel l) { return LEVELS[static_cast<std::size_t>(l)]; }

// The names are compared by their text and the numbers exactly, with no tolerance.
bool operator==(const LevelSpec& a, const LevelSpec& b)
{
    return a.level == b.level && QString::fromUtf8(a.ko) == QString::fromUtf8(b.ko)
        && std::string_view(a.en) == std::string_view(b.en) && a.dtr == b.dtr && a.drop_bt == b.drop_bt
        && a.total_s == b.total_s && a.d_heat == b.d_heat && a.d_air == b.d_air && a.d_charge == b.d_charge;
}

std::string_view to_string(PlanPhase p) { return PHASE_WORDS[static_cast<std::size_t>(p)]; }
QString plan_phase_label_ko(PlanPhase p)
{
    switch (p) {
    case PlanPhase::DRYING: return QStringLiteral("건조");
    case PlanPhase::MAILLARD: return QStringLiteral("갈변");
    case PlanPhase::DEVELOPMENT: return QStringLiteral("디벨롭");
    case PlanPhase::FINISH: return QStringLiteral("종료");
    }
    return {};
}

std::string_view to_string(StepTrigger t) { return TRIGGER_WORDS[static_cast<std::size_t>(t)]; }
std::optional<StepTrigger> trigger_from_string(std::string_view word)
{
    for (std::size_t i = 0; i < TRIGGER_WORDS.size(); ++i)
        if (TRIGGER_WORDS[i] == word) return static_cast<StepTrigger>(i);
    return std::nullopt;
}

// Rounds to a multiple of 5 first and clamps after, so 103 becomes 105 and then 100. Halfway
// values go to the even multiple: 12.5 gives 10 and 17.5 gives 20.
double r5(double value) { return std::clamp(round_half_even(value / 5.0) * 5.0, 0.0, 100.0); }

// ---- ControlStep

ControlStep::ControlStep(StepTrigger trigger, std::optional<std::int64_t> bt_c, std::optional<int> heat,
                         std::optional<int> air, std::optional<int> drum, std::optional<std::int64_t> pause_s)
    : _trigger(trigger), _btC(bt_c), _heat(heat), _air(air), _drum(drum), _pause(pause_s)
{
    // A pause is either 0 or 5 to 600 seconds; 4 and 601 both throw.
    if (_pause && !(*_pause == 0 || (*_pause >= 5 && *_pause <= 600)))
        throw PlanValidationError(QStringLiteral("화력 끄기는 0 또는 5–600초 정수여야 합니다"));
    if (_pause && *_pause != 0 && _trigger == StepTrigger::START)
        throw PlanValidationError(QStringLiteral("투입 행에는 화력 끄기를 설정할 수 없습니다"));
    // Zero is stored as no pause, so a row given 0 equals a row given none and to_dict omits the
    // key. This has to follow the checks above, which accept 0 even on a START row.
    if (_pause && *_pause == 0) _pause.reset();
}

// Adds the type check that JSON needs: null means no pause, and a number with a fraction part such
// as 30.0 is refused. The range is left to the constructor, so both failures arrive as
// PlanValidationError.
ControlStep ControlStep::with_stored_pause(StepTrigger trigger, std::optional<std::int64_t> bt_c,
                                           std::optional<int> heat, std::optional<int> air, std::optional<int> drum,
                                           const Json& pause_s)
{
    std::optional<std::int64_t> pause;
    if (!pause_s.is_null()) {
        if (!pause_s.is_number_integer())
            throw PlanValidationError(QStringLiteral("화력 끄기는 0 또는 5–600초 정수여야 합니다"));
        pause = pause_s.get<std::int64_t>();
    }
    return ControlStep(trigger, bt_c, heat, air, drum, pause);
}

std::optional<int> ControlStep::cell(Control c) const
{
    switch (c) {
    case Control::HEAT: return _heat;
    case Control::AIR: return _air;
    case Control::DRUM: return _drum;
    default: return std::nullopt;
    }
}

// Works on a copy and leaves this row unchanged; a control other than the three gives back an
// equal copy. The value is not range-checked here.
ControlStep ControlStep::with_cell(Control c, std::optional<int> value) const
{
    ControlStep s = *this;
    if (c == Control::HEAT) s._heat = value;
    else if (c == Control::AIR) s._air = value;
    else if (c == Control::DRUM) s._drum = value;
    return s;
}

// The three controls are written even when unset, as null, which from_value reads back as an empty
// cell. The pause and temperature appear only when present.
Json ControlStep::to_dict() const
{
    Json o = Json::object();
    o["trigger"] = std::string(to_string(_trigger));
    o["heat"] = opt_json(_heat);
    o["air"] = opt_json(_air);
    o["drum"] = opt_json(_drum);
    if (_pause) o["pause_s"] = *_pause;
    if (_trigger == StepTrigger::BT && _btC) o["bt_c"] = *_btC;
    return o;
}

// ---- ControlSchedule

ControlSchedule::ControlSchedule() : _steps{ControlStep(StepTrigger::START)} {}

// Refuses a bad table by throwing and never repairs or sorts it, so the rows keep the order given.
// The first row must be START, which is why an empty list is refused too.
ControlSchedule::ControlSchedule(std::vector<ControlStep> steps) : _steps(std::move(steps))
{
    if (_steps.empty() || _steps.front().trigger() != StepTrigger::START)
        throw PlanValidationError(QStringLiteral("단계표 첫 행은 START여야 합니다"));
    if (std::count_if(_steps.begin(), _steps.end(), [](const ControlStep& s) { return s.trigger() == StepTrigger::START; }) != 1)
        throw PlanValidationError(QStringLiteral("START 단계는 첫 행 하나만 둘 수 있습니다"));
    if (_steps.size() > 12) throw PlanValidationError(QStringLiteral("단계표는 12행까지 만들 수 있습니다"));
    std::vector<std::int64_t> seen;
    for (const ControlStep& s : _steps) {
        if (s.trigger() == StepTrigger::BT) {
            if (!s.bt_c()) throw PlanValidationError(QStringLiteral("BT 단계에는 온도 조건이 필요합니다"));
            // Only equal temperatures clash: 150 and 151 may stand side by side, a second 150
            // throws.
            if (std::find(seen.begin(), seen.end(), *s.bt_c()) != seen.end())
                throw PlanValidationError(QStringLiteral("같은 단계 조건은 한 번만 둘 수 있습니다"));
            seen.push_back(*s.bt_c());
        } else if (s.bt_c()) {
            throw PlanValidationError(QStringLiteral("BT 단계 외에는 온도 조건을 지정할 수 없습니다"));
        }
    }
}

Json ControlSchedule::to_list() const
{
    Json a = Json::array();
    for (const ControlStep& s : _steps) a.push_back(s.to_dict());
    return a;
}

// Failures have three reaches: a bad cell is blanked, an unusable row is skipped, and a bad pause
// or a breach of the table's rules discards the whole table. The warnings gathered so far are
// returned in each case.
std::pair<std::optional<ControlSchedule>, QStringList> ControlSchedule::from_value(const Json& value)
{
    QStringList warnings;
    if (!value.is_array()) {
        warnings << _("단계표 형식이 목록이 아니어서 무시했습니다.");
        return {std::nullopt, warnings};
    }
    std::vector<ControlStep> rows;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json& el = value[i];
        // Counted from 1 over the stored list, skipped rows included, so a warning points at the
        // row as stored.
        const int row = int(i) + 1;
        if (!el.is_object()) {
            warnings << _("{row}행 형식이 객체가 아니어서 무시했습니다.", {{"row", row}});
            continue;
        }
        std::optional<StepTrigger> trigger;
        if (auto it = el.find("trigger"); it != el.end() && it->is_string())
            trigger = trigger_from_string(it->get<std::string>());
        if (!trigger) {
            warnings << _("{row}행의 조건을 알 수 없어 무시했습니다.", {{"row", row}});
            continue;
        }
        // An unknown key only adds a warning; the row is still read.
        for (auto it = el.begin(); it != el.end(); ++it) {
            static const std::array<std::string_view, 6> KNOWN = {"air", "bt_c", "drum", "heat", "pause_s", "trigger"};
            if (std::find(KNOWN.begin(), KNOWN.end(), it.key()) == KNOWN.end())
                warnings << _("알 수 없는 단계 키 {key!r}을(를) 무시했습니다.", {{"key", it.key()}});
        }
        // A missing key and an explicit null both arrive as null here, so they are treated alike.
        const Json bt = el.value("bt_c", Json());
        std::optional<std::int64_t> bt_c;
        if (*trigger == StepTrigger::BT) {
            if (!bt.is_number_integer()) {
                warnings << _("{row}행의 BT 온도가 정수가 아니어서 무시했습니다.", {{"row", row}});
                continue;
            }
            // The 50 °C floor is applied while reading stored rows; the table's constructor checks
            // only that a temperature is present and not repeated.
            if (bt.get<std::int64_t>() < 50) {
                warnings << _("{row}행의 BT 온도가 50°C보다 낮아 무시했습니다.", {{"row", row}});
                continue;
            }
            bt_c = bt.get<std::int64_t>();
        } else if (!bt.is_null()) {
            // Only its presence matters: the table refuses a temperature on any other row.
            bt_c = bt.is_number_integer() ? bt.get<std::int64_t>() : 0;
        }
        std::array<std::optional<int>, 3> cells;
        // The cells are later passed by position as heat, air and drum, so ROAST_CONTROLS has to
        // list them in that order.
        for (std::size_t c = 0; c < ROAST_CONTROLS.size(); ++c) {
            const std::string key(to_string(ROAST_CONTROLS[c]));
            const Json v = el.value(key, Json());
            if (v.is_null()) continue;
            if (v.is_number_integer()) {
                const auto n = v.get<std::int64_t>();
                // 0 and 100 are both accepted; 101 leaves the cell empty with a warning while the
                // rest of the row stays.
                if (n >= 0 && n <= 100) cells[c] = int(n);
                else warnings << _("{row}행 {control} 값이 0–100 범위를 벗어나 비웠습니다.", {{"row", row}, {"control", key}});
            } else {
                warnings << _("{row}행 {control} 값이 정수가 아니어서 비웠습니다.", {{"row", row}, {"control", key}});
            }
        }
        // A refused pause gives up the whole table instead of skipping the row, unlike the row
        // errors above.
        try {
            rows.push_back(ControlStep::with_stored_pause(*trigger, bt_c, cells[0], cells[1], cells[2],
                                                          el.value("pause_s", Json())));
        } catch (const PlanValidationError& e) {
            warnings << e.display_text();
            return {std::nullopt, warnings};
        }
    }
    // Rows skipped above can make the table fail here: if the START row had an unknown trigger, a
    // BT row is now first and the constructor throws.
    try {
        return {ControlSchedule(std::move(rows)), warnings};
    } catch (const PlanValidationError& e) {
        warnings << _("잘못된 단계표를 무시했습니다: {exc}", {{"exc", e.display_text()}});
        return {std::nullopt, warnings};
    }
}

// ---- PlanAdjust

bool PlanAdjust::is_empty() const
{
    // A schedule counts as an adjustment by being present, even if it holds just an empty START
    // row.
    return !charge_temp && !drop_bt && !dtr && !maillard_bt && !fc_bt && !schedule;
}

Json PlanAdjust::to_dict() const
{
    Json o = Json::object();
    for (std::size_t i = 0; i < SCALAR_KEYS.size(); ++i)
        if (const auto& v = this->*scalar_field(i)) o[std::string(SCALAR_KEYS[i])] = *v;
    if (schedule) o["schedule"] = schedule->to_list();
    return o;
}

// Null means no adjustment and gives no warning. Otherwise each key stands on its own, so one bad
// value is left out while the others are kept.
std::pair<PlanAdjust, QStringList> PlanAdjust::from_dict(const Json& value)
{
    PlanAdjust a;
    QStringList warnings;
    if (value.is_null()) return {a, warnings};
    if (!value.is_object()) {
        warnings << _("조정값 형식이 객체가 아니어서 무시했습니다.");
        return {a, warnings};
    }
    for (std::size_t i = 0; i < SCALAR_KEYS.size(); ++i) {
        const std::string key(SCALAR_KEYS[i]);
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        // Integers are accepted and stored as doubles; a string, a boolean or a non-finite number
        // leaves the field unset with a warning.
        if (is_plain_number(*it) && std::isfinite(it->get<double>())) a.*scalar_field(i) = it->get<double>();
        else warnings << _("{key} 조정값이 숫자가 아니어서 무시했습니다.", {{"key", key}});
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "schedule"
            || std::find(SCALAR_KEYS.begin(), SCALAR_KEYS.end(), it.key()) != SCALAR_KEYS.end())
            continue;
        warnings << _("알 수 없는 조정 키 {key!r}을(를) 무시했습니다.", {{"key", it.key()}});
    }
    if (auto it = value.find("schedule"); it != value.end()) {
        auto [table, w] = ControlSchedule::from_value(*it);
        // An unusable table leaves the schedule unset without affecting the scalars already read.
        a.schedule = std::move(table);
        warnings << w;
    }
    return {a, warnings};
}

bool operator==(const PlanAdjust& a, const PlanAdjust& b)
{
    return a.charge_temp == b.charge_temp && a.drop_bt == b.drop_bt && a.dtr == b.dtr
        && a.maillard_bt == b.maillard_bt && a.fc_bt == b.fc_bt && a.schedule == b.schedule;
}

std::optional<double> PhaseSetting::get(Control c) const
{
    switch (c) {
    case Control::HEAT: return heat;
    case Control::AIR: return air;
    case Control::DRUM: return drum;
    default: return std::nullopt;
    }
}

// ---- RoastPlan

PhaseSetting RoastPlan::setting(PlanPhase p) const
{
    // Looks the phase up without inserting it, so a phase with no entry yields an empty setting
    // and the map stays as it was.
    auto it = phases.find(p);
    return it == phases.end() ? PhaseSetting{} : it->second;
}

// Lists only what differs from the automatic plan: changed scalars, new or changed rows, removed
// steps and a changed order. An adjustment that repeats the automatic value is not listed, and no
// difference at all gives null.
Json RoastPlan::adjustment_summary() const
{
    Json out = Json::object();
    const std::array<std::optional<double>, 5> autos = {auto_charge_temp, auto_drop_bt, auto_dtr,
                                                         auto_maillard_bt, auto_fc_bt};
    for (std::size_t i = 0; i < SCALAR_KEYS.size(); ++i) {
        const auto& v = adjust.*scalar_field(i);
        if (!v) continue;
        // The automatic charge temperature already holds the queue's offset; the fixed value does not.
        const double mine = i == 0 ? *v + charge_offset : *v;
        // With an offset of 5 and an automatic charge of 205, a fixed 200 compares as 205 and is
        // not reported. When it does differ, the value written is the fixed one without the
        // offset. A missing automatic value counts as a difference.
        if (!autos[i] || mine != *autos[i]) out[std::string(SCALAR_KEYS[i])] = *v;
    }
    if (adjust.schedule) {
        const auto& mine = adjust.schedule->steps();
        const auto& theirs = auto_schedule.steps();
        // The pointer leads into auto_schedule's own rows and is null when no row has this
        // condition.
        auto find_auto = [&](const Condition& c) -> const ControlStep* {
            for (const ControlStep& s : theirs)
                if (condition(s) == c) return &s;
            return nullptr;
        };
        auto has_mine = [&](const Condition& c) {
            return std::any_of(mine.begin(), mine.end(), [&](const ControlStep& s) { return condition(s) == c; });
        };
        auto unsupported = [&](Control c) {
            return std::find(unsupported_controls.begin(), unsupported_controls.end(), c) != unsupported_controls.end();
        };
        Json changed = Json::array();
        for (std::size_t i = 0; i < mine.size(); ++i) {
            const ControlStep& row = mine[i];
            const bool bt_row = row.trigger() == StepTrigger::BT;
            Json entry = Json::object();
            // Position in the adjusted table counted from 1, so the START row is 1.
            entry["index"] = std::int64_t(i) + 1;
            entry["trigger"] = std::string(to_string(row.trigger()));
            const ControlStep* other = find_auto(condition(row));
            // A step the automatic table lacks is listed with its set cells only, since there is
            // nothing to compare them with.
            if (!other) {
                if (bt_row && row.bt_c()) entry["bt_c"] = *row.bt_c();
                for (Control c : ROAST_CONTROLS)
                    if (row.cell(c)) entry[std::string(to_string(c))] = *row.cell(c);
                if (row.pause_s()) entry["pause_s"] = *row.pause_s();
                changed.push_back(entry);
                continue;
            }
            bool differs = false;
            for (Control c : ROAST_CONTROLS) {
                // Controls in unsupported_controls are passed over, so a difference in them alone
                // does not list the row.
                if (unsupported(c) || row.cell(c) == other->cell(c)) continue;
                // Null is written when the automatic row sets this control and the adjusted row
                // leaves it empty, which keeps a cleared cell apart from an unchanged one.
                entry[std::string(to_string(c))] = opt_json(row.cell(c));
                differs = true;
            }
            if (row.pause_s() != other->pause_s()) {
                entry["pause_s"] = row.pause_s() ? Json(*row.pause_s()) : Json();
                differs = true;
            }
            if (!differs) continue;
            if (bt_row && row.bt_c()) entry["bt_c"] = *row.bt_c();
            changed.push_back(entry);
        }
        if (!changed.empty()) out["schedule"] = changed;
        Json removed = Json::array();
        for (const ControlStep& s : theirs)
            if (!has_mine(condition(s))) removed.push_back(condition_json(condition(s)));
        if (!removed.empty()) out["removed_steps"] = removed;
        // Order is compared over the shared steps only, so adding or removing a row is not taken
        // for a reorder. Against automatic START, 150, 160, 170, a table START, 150, 170 keeps the
        // order, while START, 170, 150 is reported.
        std::vector<Condition> mine_common, theirs_common;
        for (const ControlStep& s : mine)
            if (find_auto(condition(s))) mine_common.push_back(condition(s));
        for (const ControlStep& s : theirs)
            if (has_mine(condition(s))) theirs_common.push_back(condition(s));
        if (mine_common != theirs_common) {
            Json order = Json::array();
            for (const Condition& c : mine_common) order.push_back(condition_json(c));
            out["schedule_order"] = order;
        }
    }
    if (out.empty()) return Json();
    return out;
}

// Counts a changed scalar, a changed cell or pause, a new row, and a removed step as one each, and
// a changed order as one in total. One scalar, a row with heat and air changed, a new row with
// three cells and one removed step give 1 + 2 + 1 + 1 = 5.
int RoastPlan::adjustment_count() const
{
    const Json s = adjustment_summary();
    if (s.is_null()) return 0;
    int count = 0;
    for (std::string_view k : SCALAR_KEYS)
        if (s.contains(std::string(k))) ++count;
    if (auto it = s.find("schedule"); it != s.end()) {
        for (const Json& e : *it) {
            const auto trig = trigger_from_string(e.value("trigger", std::string()));
            std::optional<std::int64_t> bt;
            if (e.contains("bt_c")) bt = e["bt_c"].get<std::int64_t>();
            // Rebuilds the row's condition from the summary entry and looks it up again to tell a
            // changed row from a new one. This depends on adjustment_summary writing `bt_c` for BT
            // rows in both cases.
            const bool known = trig && std::any_of(auto_schedule.steps().begin(), auto_schedule.steps().end(),
                                                   [&](const ControlStep& r) { return condition(r) == Condition{*trig, bt}; });
            if (!known) {
                ++count;
                continue;
            }
            // Tests for the key, not its value, so a cell cleared to null counts as a change too.
            for (const char* k : {"heat", "air", "drum", "pause_s"})
                if (e.contains(k)) ++count;
        }
    }
    if (auto it = s.find("removed_steps"); it != s.end()) count += int(it->size());
    if (s.contains("schedule_order")) ++count;
    return count;
}

} // namespace kt
