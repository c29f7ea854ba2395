/*
 * Turns a roaster's baseline figures, a roast level and a batch weight into a roast plan, and
 * checks weights, operator adjustments and step tables. make_plan works out automatic figures
 * first, lays the operator's values over them and returns both sets in the plan. The order of its
 * steps matters: the charge temperature gives the Maillard threshold, the threshold helps decide
 * whether a reference's first crack is accepted, and first crack can set the drop target.
 * make_plan and validate_adjust both begin by blanking the cells of controls the roaster lacks,
 * and validate_adjust builds a plan of its own when the caller passes none.
 */
#include "engine/auto_plan.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kt {

namespace {

// validate_adjust and the limit note in make_plan spell out the same 90 and 200 as literals, so a
// changed bound has to be changed there too.
constexpr double CEROFFEE_CHARGE_MIN = 90.0;
constexpr double CEROFFEE_CHARGE_MAX = 200.0;
// Degrees above an event's expected BT within which a BT row directly after it still counts as
// likely to fire first.
constexpr double EARLY_ROW_MARGIN_C = 5.0;

bool is_ceroffee(const RoasterProfile& p) { return p.connection().driver == "ceroffee"; }

bool contains(const std::vector<Control>& v, Control c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Besides sorting into ROAST_CONTROLS order this removes duplicates, because each control is
// looked up once however often it appears in the input.
std::vector<Control> in_cell_order(const std::vector<Control>& v)
{
    std::vector<Control> out;
    for (Control c : ROAST_CONTROLS)
        if (contains(v, c)) out.push_back(c);
    return out;
}

// Reads the plan figures of one roaster for one level.
struct PlanTraits {
    // Held by reference, so the profile that owns the traits has to outlive this object.
    const DeviceTraits& t;
    std::string level;

    double level_value(const char* key) const { return t.real("plan.level_deltas." + level + "." + key); }
    double phase_delta(PlanPhase p, const char* key) const
    {
        return t.real("plan.phase_deltas." + std::string(to_string(p)) + "." + key);
    }
    double level_phase_heat(PlanPhase p) const
    {
        return t.real("plan.level_phase_deltas." + level + ".d_" + std::string(to_string(p)) + "_heat");
    }
    // low at 30 %, nominal at 50 %, high at 100 %; p already clamped to 20..100.
    double load_delta(const std::string& key, double p) const
    {
        // Two straight lines meet at the nominal figure at 50 %, so the result has no jump there.
        // Loads from 20 to 30 % all get the low figure, because the fraction is clamped at 0. For
        // example, p = 40 gives f = 0.5, halfway between low and nominal, and p = 75 gives halfway
        // between nominal and high.
        const std::string base = "plan.level_phase_load_deltas." + level + ".";
        if (p <= 50.0) {
            const double low = t.real(base + "low." + key), nominal = t.real(base + "nominal." + key);
            const double f = std::clamp((p - 30.0) / 20.0, 0.0, 1.0);
            return low + (nominal - low) * f;
        }
        const double nominal = t.real(base + "nominal." + key), high = t.real(base + "high." + key);
        const double f = std::clamp((p - 50.0) / 50.0, 0.0, 1.0);
        return nominal + (high - nominal) * f;
    }
};

std::optional<int> whole(double v) { return int(round_to_int(v)); }

// The row's own cells win; only blank ones are taken from the fallback, and a cell blank in both
// stays blank.
ControlStep override_cells(const ControlStep& row, const ControlStep& fallback)
{
    ControlStep out = row;
    for (Control c : ROAST_CONTROLS)
        if (!out.cell(c)) out = out.with_cell(c, fallback.cell(c));
    return out;
}

// A blank cell means no change, so the value already in the setting carries on.
PhaseSetting overlay(PhaseSetting s, const ControlStep& row)
{
    if (row.heat()) s.heat = *row.heat();
    if (row.air()) s.air = *row.air();
    if (row.drum()) s.drum = *row.drum();
    return s;
}

ControlSchedule blank_controls(const ControlSchedule& table, const std::vector<Control>& unsupported)
{
    std::vector<ControlStep> rows;
    // The loop variable is a copy, so the caller's table keeps its cells. Rows are never removed:
    // one whose cells are all blanked still keeps its place in the table.
    for (ControlStep row : table.steps()) {
        for (Control c : unsupported) row = row.with_cell(c, std::nullopt);
        rows.push_back(row);
    }
    return ControlSchedule(std::move(rows));
}

std::vector<Control> unsupported_of(const RoasterProfile& profile)
{
    std::vector<Control> out;
    for (Control c : ROAST_CONTROLS)
        if (!supports_control(profile, c)) out.push_back(c);
    return out;
}

} // namespace

LoadCheck check_load(double load_g, double max_load_g)
{
    LoadCheck c;
    // Computed before the checks so that a blocked result still carries the percentage. A maximum
    // of zero or less gives 0 % instead of a division by zero, and a positive load then ends in
    // the below-minimum branch.
    c.load_pct = max_load_g > 0.0 ? load_g / max_load_g * 100.0 : 0.0;
    // The branches run from blocking to warning and only the first match sets a message. Loads of
    // exactly 100 %, MIN_LOAD_PCT, LOW_LOAD_WARN_PCT or HIGH_LOAD_WARN_PCT do not trigger the
    // branch named for that limit, since the comparisons are strict.
    if (load_g <= 0.0) {
        c.blocked = true;
        c.message = QStringLiteral("투입량을 입력하세요.");
    } else if (c.load_pct > 100.0) {
        c.blocked = true;
        c.message = format_named(QStringLiteral("투입량이 최대 {max_load_g:,.0f} g을 넘습니다. 배치 수를 늘리세요."),
                                 {{"max_load_g", max_load_g}});
    } else if (c.load_pct < MIN_LOAD_PCT) {
        c.blocked = true;
        c.message = QStringLiteral("최대 대비 20% 미만은 투입할 수 없습니다. 배치 수를 줄이거나 총량을 늘리세요.");
    } else if (c.load_pct < LOW_LOAD_WARN_PCT) {
        c.message = QStringLiteral(
            "최대 대비 35% 미만은 드럼 열 관성이 상대적으로 커서 RoR이 흔들리기 쉽습니다. 화력을 낮춰 잡았습니다.");
    } else if (c.load_pct > HIGH_LOAD_WARN_PCT) {
        c.message = QStringLiteral(
            "90% 초과는 교반이 약해져 고르게 익지 않을 수 있습니다. 드럼 속도와 배기를 높여 잡았습니다.");
    }
    return c;
}

std::pair<double, QString> expected_fc_bt(const RoasterProfile& profile, const PlanAdjust* adjust,
                                          const RoastLog* reference)
{
    // The operator's figure wins and is returned without a finiteness check, so callers must cope
    // with a value that is not finite.
    if (adjust && adjust->fc_bt) return {*adjust->fc_bt, QStringLiteral("adjust")};
    if (reference) {
        // A reference without a first-crack BT, or with one that is not finite, falls through to
        // the profile's figure.
        if (const auto bt = reference->event_bt(RoastEvent::FC_START); bt && std::isfinite(*bt))
            return {*bt, QStringLiteral("reference")};
    }
    return {profile.data().fc_bt_c, QStringLiteral("profile")};
}

bool supports_control(const RoasterProfile& profile, Control control)
{
    // Checked first, so an unavailable control is refused even when the profile also lists a
    // connection entry or a manual unit for it. After that any one of three sources is enough: a
    // connection entry, a manual unit, or a capability of device_manual.
    if (profile.capability(control) == Capability::UNAVAILABLE) return false;
    const std::string word(to_string(control));
    if (profile.connection().control(control)) return true;
    for (const auto& [key, unit] : profile.data().manual_control_units)
        if (key == word) return true;
    // The JSON may be absent or hold other types, so its shape is tested before the string is
    // read.
    const Json& caps = profile.data().control_capabilities;
    if (caps.is_object()) {
        auto it = caps.find(word);
        if (it != caps.end() && it->is_string() && it->get<std::string>() == "device_manual") return true;
    }
    return false;
}

PlanAdjust drop_unsupported_controls(const PlanAdjust& adjust, const RoasterProfile& profile, bool notify,
                                     const ControlSchedule* automatic_schedule)
{
    // Without a table there is nothing to blank, and the adjustment comes back as it is, including
    // any ignored_controls it already had.
    if (!adjust.schedule) return adjust;
    const std::vector<Control> unsupported = unsupported_of(profile);
    PlanAdjust out = adjust;
    std::vector<Control> ignored = adjust.ignored_controls;
    if (notify) {
        for (Control c : unsupported) {
            for (const ControlStep& row : adjust.schedule->steps()) {
                if (!row.cell(c)) continue;
                // Rows are paired by trigger and BT temperature, not by position, so inserted rows
                // do not shift the comparison. If the automatic table has drum 60 at START, an
                // operator's 60 there is not reported but 65 is. A row without a partner, or a
                // call without an automatic table, counts as the operator's own value.
                const ControlStep* match = nullptr;
                if (automatic_schedule)
                    for (const ControlStep& a : automatic_schedule->steps())
                        if (a.trigger() == row.trigger() && a.bt_c() == row.bt_c()) {
                            match = &a;
                            break;
                        }
                if (!match || match->cell(c) != row.cell(c)) {
                    if (!contains(ignored, c)) ignored.push_back(c);
                    // One differing cell is enough to report the control, so the remaining rows
                    // are not searched.
                    break;
                }
            }
        }
    }
    out.schedule = blank_controls(*adjust.schedule, unsupported);
    out.ignored_controls = in_cell_order(ignored);
    return out;
}

QStringList schedule_warnings(const ControlSchedule& table, const std::map<StepTrigger, double>& expected_bt)
{
    QStringList out;
    const auto& rows = table.steps();
    std::optional<std::int64_t> prev;
    for (const ControlStep& r : rows) {
        if (r.trigger() != StepTrigger::BT || !r.bt_c()) continue;
        // Equal temperatures count as out of order too. The break keeps this to one warning
        // however many rows are affected.
        if (prev && *r.bt_c() <= *prev) {
            out << _("BT 단계 온도는 오름차순이 아닙니다.");
            break;
        }
        prev = r.bt_c();
    }
    // Only direct neighbours are compared, an event row followed at once by a BT row. Writing the
    // bound as i + 1 keeps an empty table from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const ControlStep& a = rows[i];
        const ControlStep& b = rows[i + 1];
        if ((a.trigger() != StepTrigger::DRY_END && a.trigger() != StepTrigger::FC_START)
            || b.trigger() != StepTrigger::BT || !b.bt_c())
            continue;
        auto it = expected_bt.find(a.trigger());
        if (it == expected_bt.end()) continue;
        // With dry end expected at 150 °C, a following BT row at 155 warns and one at 156 does
        // not. Events missing from expected_bt are skipped, so the default empty map leaves only
        // the ascending check.
        if (double(*b.bt_c()) <= it->second + EARLY_ROW_MARGIN_C) {
            const QString event = a.trigger() == StepTrigger::DRY_END ? _("마이야르 시점") : _("1차팝 시점");
            out << _("앞 단계({event}, 예상 BT 약 {threshold:g}°C)보다 먼저 도달할 수 있어 앞 단계 값이 건너뛰어질 수 있습니다.",
                     {{"event", event}, {"threshold", it->second}});
        }
    }
    return out;
}

RoastPlan make_plan(const RoasterProfile& profile, RoastLevel level, double load_g, double charge_offset,
                    const std::optional<PlanAdjust>& adjust, const RoastLog* reference)
{
    const ProfileData& d = profile.data();
    const DeviceTraits& traits = profile.traits();
    // Called without notify, so no new names join ignored_controls here; the note about ignored
    // controls further down shows those the adjustment already carried.
    const PlanAdjust selected = drop_unsupported_controls(adjust ? *adjust : PlanAdjust{}, profile);

    const PlanTraits pt{traits, std::string(to_string(level))};
    const LevelSpec& labels = level_spec(level);
    const double l_dtr = pt.level_value("dtr"), l_total = pt.level_value("total_s");
    const double l_drop = pt.level_value("drop_bt"), l_heat = pt.level_value("d_heat");
    const double l_air = pt.level_value("d_air"), l_charge = pt.level_value("d_charge");

    const LoadCheck check = check_load(load_g, d.max_load_g);
    // A blocked load still gets a plan: at 110 % the figures are worked out for 100 %, while
    // plan.load_pct and plan.check keep the real percentage and the refusal.
    const double p = std::clamp(check.load_pct, MIN_LOAD_PCT, 100.0);
    // Zero at half load, 1 at full load and -0.6 at 20 %, so the baseline figures describe a half
    // load and each coefficient is the change from half to full.
    const double k = (p - 50.0) / 50.0;

    const double base_heat = d.baseline.heat + k * d.coefficients.heat + l_heat;
    const double base_air = d.baseline.air + k * d.coefficients.air + l_air;
    const double base_drum = d.baseline.drum + k * d.coefficients.drum;

    std::map<PlanPhase, PhaseSetting> auto_phases;
    // Heat gets a level and a load correction in every one of these phases, air a load correction
    // only in drying and development, and drum is the same throughout. Rounding comes last, so the
    // small corrections add up before any is lost.
    for (PlanPhase ph : {PlanPhase::DRYING, PlanPhase::MAILLARD, PlanPhase::DEVELOPMENT}) {
        const std::string heat_key = "d_" + std::string(to_string(ph)) + "_heat";
        const double heat = base_heat + pt.phase_delta(ph, "heat") + pt.level_phase_heat(ph) + pt.load_delta(heat_key, p);
        double air = base_air + pt.phase_delta(ph, "air");
        if (ph == PlanPhase::DRYING) air += pt.load_delta("d_drying_air", p);
        if (ph == PlanPhase::DEVELOPMENT) air += pt.load_delta("d_development_air", p);
        auto_phases[ph] = PhaseSetting{r5(heat), r5(air), r5(base_drum)};
    }
    // Fixed for every load and level: heat off and full air, with the drum left at its planned
    // speed.
    auto_phases[PlanPhase::FINISH] = PhaseSetting{0.0, 100.0, r5(base_drum)};

    const double total_s = l_total + k * traits.real("plan.load_time_s") + pt.load_delta("d_total_s", p);
    const double auto_dtr = l_dtr;

    const bool ceroffee = is_ceroffee(profile);
    // The inter-batch offset is added before rounding and limiting, so it cannot push the
    // temperature past the driver's range.
    double auto_charge = round_half_even(d.baseline.charge_temp + k * d.coefficients.charge_temp + l_charge
                                         + charge_offset);
    bool auto_limited = false;
    if (ceroffee) {
        const double limited = std::clamp(auto_charge, CEROFFEE_CHARGE_MIN, CEROFFEE_CHARGE_MAX);
        auto_limited = limited != auto_charge;
        auto_charge = limited;
    }

    const double dtr = selected.dtr ? *selected.dtr : auto_dtr;
    double charge = auto_charge;
    bool charge_limited = auto_limited;
    // The operator's temperature takes the offset as well and is limited afresh: 195 with an
    // offset of +10 becomes 205 and is cut to 200. The flag is reset first so that it describes
    // this value and not the automatic one.
    if (selected.charge_temp) {
        charge = *selected.charge_temp + charge_offset;
        charge_limited = false;
        if (ceroffee) {
            const double limited = std::clamp(charge, CEROFFEE_CHARGE_MIN, CEROFFEE_CHARGE_MAX);
            charge_limited = limited != charge;
            charge = limited;
        }
    }

    // Derived from the charge temperature in use, so an operator's charge temperature moves the
    // automatic Maillard figure too.
    const double auto_maillard = profile.maillard_threshold(charge);
    const double maillard = selected.maillard_bt ? std::clamp(*selected.maillard_bt, 60.0, 260.0) : auto_maillard;

    // A reference's first crack was measured in another batch. One at or below the Maillard BT, or at or
    // above a drop target that does not follow it, would plan the phases out of order from numbers the
    // operator never typed (and derive a drop target below the reference's own), so the profile's figure
    // stands and a note names the reference.
    const bool derived_drop = traits.source("plan.level_deltas." + pt.level + ".drop_bt") == "class_default";
    // Both bounds are strict. With Maillard at 150 and a fixed drop at 215, a first crack of 198
    // fits but 150 or 215 does not; without a fixed drop only the lower bound applies.
    auto reference_fits = [&](double bt, double maillard_bt, std::optional<double> fixed_drop) {
        return bt > maillard_bt && (!fixed_drop || bt < *fixed_drop);
    };
    const std::optional<double> level_drop = derived_drop ? std::nullopt : std::optional<double>(l_drop);
    auto [fc_bt, fc_source] = expected_fc_bt(profile, &selected, reference);
    std::optional<double> refused_reference_fc;
    // An operator's drop target comes before the level's. It stays empty when the drop is to be
    // derived from first crack, since that drop does not exist yet.
    const std::optional<double> fixed_drop = selected.drop_bt ? selected.drop_bt : level_drop;
    if (fc_source == QLatin1String("reference") && !reference_fits(fc_bt, maillard, fixed_drop)) {
        refused_reference_fc = fc_bt;
        // The source can be "reference" only when the operator gave no first-crack BT, so this
        // second call lands on the profile's figure.
        std::tie(fc_bt, fc_source) = expected_fc_bt(profile, &selected, nullptr);
    }
    // The automatic figure is judged against the automatic Maillard and the level's drop, so the
    // operator's first crack and drop target do not affect it.
    auto [auto_fc_bt, auto_fc_source] = expected_fc_bt(profile, nullptr, reference);
    if (auto_fc_source == QLatin1String("reference") && !reference_fits(auto_fc_bt, auto_maillard, level_drop))
        auto_fc_bt = expected_fc_bt(profile, nullptr, nullptr).first;

    double auto_drop = l_drop;
    if (derived_drop) {
        // Uses the first crack in use, so an operator's value moves the automatic drop: 205 with a
        // rise of 12 gives 217. A first crack that is not finite leaves the level's own drop
        // figure in place.
        if (std::isfinite(fc_bt)) auto_drop = round_half_even(fc_bt + pt.level_value("drop_rise_c"));
        const double ceiling = std::floor(traits.real("safety.max_bt_c")) - 1.0;
        // The ceiling is applied last and therefore wins over the 150 floor. A safety maximum of
        // 240 gives a ceiling of 239, below the limit that validate_adjust treats as exclusive.
        auto_drop = std::min(std::max(auto_drop, 150.0), ceiling);
    }
    const double drop_bt = selected.drop_bt ? *selected.drop_bt : auto_drop;
    // DTR is the percentage of the total time that follows first crack: 600 s at 20 % puts first
    // crack at 480 s. The dry end is then a fraction of that time, not of the total.
    const double fc_s = total_s * (1.0 - dtr / 100.0);
    const double dry_s = fc_s * traits.real("phases.dry_ratio");

    auto row_of = [&](StepTrigger trig, PlanPhase ph) {
        const PhaseSetting& s = auto_phases[ph];
        return ControlStep(trig, std::nullopt, whole(s.heat), whole(s.air), whole(s.drum));
    };
    const ControlSchedule auto_table({row_of(StepTrigger::START, PlanPhase::DRYING),
                                      row_of(StepTrigger::DRY_END, PlanPhase::MAILLARD),
                                      row_of(StepTrigger::FC_START, PlanPhase::DEVELOPMENT)});
    const std::vector<Control> unsupported = unsupported_of(profile);
    std::vector<ControlStep> rows = (selected.schedule ? *selected.schedule : auto_table).steps();
    // Gives the first row a value for every control before unsupported ones are blanked, so later
    // rows may leave cells blank and inherit. It needs a table with at least one row.
    rows.front() = override_cells(rows.front(), auto_table.steps().front());
    const ControlSchedule table = blank_controls(ControlSchedule(std::move(rows)), unsupported);

    std::map<PlanPhase, PhaseSetting> phases;
    phases[PlanPhase::DRYING] = overlay(auto_phases[PlanPhase::DRYING], table.steps().front());
    // Later phases start as copies of drying, so blank cells inherit from the table and not from
    // their own automatic figures. START with heat 70 and drum 50, DRY_END with heat 60 and
    // FC_START with air 80 give development heat 60, air 80 and drum 50. BT rows are passed over
    // because they belong to no phase.
    phases[PlanPhase::MAILLARD] = phases[PlanPhase::DRYING];
    phases[PlanPhase::DEVELOPMENT] = phases[PlanPhase::DRYING];
    for (std::size_t i = 1; i < table.steps().size(); ++i) {
        const ControlStep& r = table.steps()[i];
        if (r.trigger() == StepTrigger::DRY_END) {
            phases[PlanPhase::MAILLARD] = overlay(phases[PlanPhase::MAILLARD], r);
            phases[PlanPhase::DEVELOPMENT] = overlay(phases[PlanPhase::DEVELOPMENT], r);
        } else if (r.trigger() == StepTrigger::FC_START) {
            phases[PlanPhase::DEVELOPMENT] = overlay(phases[PlanPhase::DEVELOPMENT], r);
        }
    }
    phases[PlanPhase::FINISH] = auto_phases[PlanPhase::FINISH];

    QStringList notes;
    if (!selected.ignored_controls.empty()) {
        QStringList names;
        for (Control c : selected.ignored_controls) names << _(control_label_ko(c));
        notes << _("{controls} 값은 이 로스터기에 없는 제어라 쓰지 않습니다.", {{"controls", names.join(QStringLiteral("·"))}});
    }
    // Only a limit that shaped the charge temperature in use is worth a note: an adjusted value that
    // stayed inside the range was never limited, whatever happened to the automatic one.
    if (ceroffee && charge_limited)
        notes << _("세로피 PH01 범위 90–200°C로 투입 온도를 {temperature:g}°C로 제한했습니다.", {{"temperature", charge}});
    if (!profile.can_control())
        notes << QStringLiteral("이 로스터기는 원격 제어를 지원하지 않습니다. 자동 설정 값을 보고 직접 맞추세요.");
    if (charge_offset != 0.0)
        notes << format_named(QStringLiteral("배치 간 보정으로 투입 온도 {charge_offset:+.0f}°C."),
                              {{"charge_offset", charge_offset}});
    if (!d.verified) notes << QStringLiteral("기준값이 실제 기기에서 보정되지 않았습니다 (장치 설정 → 보정).");
    if (refused_reference_fc)
        notes << _("기준 프로파일의 1차팝 BT {reference:.1f}°C가 마이야르 BT {maillard:.0f}°C와 배출 목표 사이에 있지 않아 "
                   "1차팝 예상 BT를 로스터 기본값 {fc_bt:g}°C로 잡았습니다. 다른 기준을 고르거나 '기준 없음'으로 두거나, "
                   "단계표 편집에서 1차팝 예상 BT를 넣으면 이 안내가 사라집니다.",
                   {{"reference", *refused_reference_fc}, {"maillard", maillard}, {"fc_bt", fc_bt}});

    RoastPlan plan;
    plan.roaster_id = qs(profile.id());
    // Carries the DTR and drop target in use next to the level's own base figures, so its total
    // time lacks the load corrections that plan.total_s includes.
    plan.level = LevelSpec{level, labels.ko, labels.en, dtr, drop_bt, l_total, l_heat, l_air, l_charge};
    plan.load_g = load_g;
    plan.load_pct = check.load_pct;
    plan.charge_temp = charge;
    plan.phases = phases;
    plan.total_s = total_s;
    plan.dry_s = dry_s;
    plan.fc_s = fc_s;
    plan.drop_bt = drop_bt;
    plan.check = check;
    plan.notes = notes;
    plan.adjust = selected;
    plan.auto_charge_temp = auto_charge;
    plan.auto_drop_bt = auto_drop;
    plan.auto_dtr = auto_dtr;
    plan.auto_phases = auto_phases;
    plan.schedule = table;
    // Keeps the cells of unsupported controls, unlike plan.schedule. drop_unsupported_controls can
    // therefore compare an operator's table with it cell by cell.
    plan.auto_schedule = auto_table;
    plan.maillard_bt = maillard;
    plan.fc_bt = fc_bt;
    plan.fc_bt_source = fc_source;
    plan.auto_maillard_bt = auto_maillard;
    plan.auto_fc_bt = auto_fc_bt;
    plan.unsupported_controls = unsupported;
    plan.charge_offset = charge_offset;
    // Uses the temperatures in use, after any refused reference, so the warnings agree with the
    // plan's other figures.
    plan.schedule_warnings = schedule_warnings(table, {{StepTrigger::DRY_END, maillard}, {StepTrigger::FC_START, fc_bt}});
    return plan;
}

QStringList validate_adjust(const PlanAdjust& raw, const RoasterProfile& profile, const RoastPlan* plan,
                            const ControlSchedule*)
{
    // Blanking comes first, so a value for a control the roaster lacks cannot raise a range error.
    const PlanAdjust adjust = drop_unsupported_controls(raw, profile);
    const double max_bt = profile.traits().real("safety.max_bt_c");
    QStringList errors;

    struct Rule {
        std::optional<double> value;
        const char* label;
        double lo, hi;
        bool hi_exclusive;
        const char* range;
    };
    const bool ceroffee = is_ceroffee(profile);
    const Rule rules[] = {
        ceroffee ? Rule{adjust.charge_temp, "투입 온도", 90.0, 200.0, false, "{minimum:g}–{maximum:g}°C"}
                 : Rule{adjust.charge_temp, "투입 온도", 80.0, max_bt, true, "{minimum:g}–{maximum:g}°C 미만"},
        {adjust.drop_bt, "배출 목표", 150.0, max_bt, true, "{minimum:g}–{maximum:g}°C 미만"},
        {adjust.dtr, "DTR", 5.0, 35.0, false, "{minimum:g}–{maximum:g}%"},
        {adjust.maillard_bt, "마이야르 BT", 80.0, 220.0, false, "{minimum:g}–{maximum:g}°C"},
        {adjust.fc_bt, "1차팝 예상 BT", 150.0, max_bt - 1.0, false, "{minimum:g}–{maximum:g}°C"},
    };
    for (const Rule& r : rules) {
        // An empty value means the automatic figure applies, so there is nothing to check.
        if (!r.value) continue;
        const QString label = _(r.label);
        if (!std::isfinite(*r.value)) {
            errors << _("{label} 조정값은 유한한 숫자여야 합니다.", {{"label", label}});
            continue;
        }
        // With a safety maximum of 240, a drop target of 239.9 passes and 240 fails, while first
        // crack may be exactly 239 because its upper bound is inclusive.
        const bool ok = *r.value >= r.lo && (r.hi_exclusive ? *r.value < r.hi : *r.value <= r.hi);
        if (!ok) {
            const QString range = _(r.range, {{"minimum", r.lo}, {"maximum", r.hi}});
            errors << _("{label} 조정값은 {range}이어야 합니다.", {{"label", label}, {"range", range}});
        }
    }

    // The order is tested only once each value is finite and in range, so the plan is not built
    // from figures already rejected and the operator sees the basic errors first.
    if (errors.isEmpty()) {
        // Declared outside the inner block because plan points into it until the comparison below
        // is done.
        std::optional<RoastPlan> own;
        if (!plan) {
            own = make_plan(profile, RoastLevel::MEDIUM, profile.data().max_load_g / 2.0, 0.0, adjust);
            plan = &*own;
        }
        // Operator values are compared together with the automatic ones that fill the gaps, so a
        // single changed temperature can fail here. Equal temperatures fail, and the negated form
        // also rejects a figure that is not a number.
        if (!(plan->maillard_bt < plan->fc_bt && plan->fc_bt < plan->drop_bt))
            errors << _("온도 순서는 마이야르 < 1차팝 < 배출이어야 합니다.");
    }

    // Runs even when earlier checks failed, so table errors are listed along with the others. Row
    // numbers in the messages count from 1.
    if (adjust.schedule) {
        const bool heat_ok = supports_control(profile, Control::HEAT);
        const auto& rows = adjust.schedule->steps();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ControlStep& r = rows[i];
            const std::int64_t index = std::int64_t(i) + 1;
            // A pause is not a cell and survives the blanking above, so it needs its own check;
            // each row with a pause adds the message.
            if (r.pause_s() && !heat_ok) errors << _("이 로스터기는 화력 끄기를 지원하지 않습니다");
            if (r.trigger() == StepTrigger::BT && (!r.bt_c() || *r.bt_c() < 50 || double(*r.bt_c()) >= max_bt))
                errors << _("행 {index} BT 온도는 50–{maximum:g}°C 미만이어야 합니다.", {{"index", index}, {"maximum", max_bt}});
            for (Control c : ROAST_CONTROLS) {
                const auto v = r.cell(c);
                if (v && (*v < 0 || *v > 100))
                    errors << _("행 {index} {control} 조정값은 0–100 정수여야 합니다.",
                                {{"index", index}, {"control", _(control_label_ko(c))}});
            }
        }
    }
    return errors;
}

} // namespace kt
