/*
 * Solves the plan's additive formula backwards: a setting at charge, less its load term and its
 * level shift, leaves the baseline. value_at_charge() supplies the heat, air and drum settings and
 * marks those taken from after the charge, which are used only with the caller's consent. A
 * setting the log lacks keeps the profile's present baseline, but a log with none of them is
 * refused.
 */
#include "engine/calibration.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/roast_log.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Calibration inverts the planner's simpler form: fixed level figures and the drying air offset.
constexpr double DRYING_AIR_OFFSET = -15.0;

struct ValueAtCharge {
    std::optional<double> value;
    bool after_charge = false;
};

// Takes the last record at or before the charge. Failing that, it takes the first one after it,
// but only before dry end, or before the end of the log when dry end is not marked.
ValueAtCharge value_at_charge(const RoastLog& log, Control c, std::int64_t charge)
{
    std::vector<const ControlChange*> records;
    for (const ControlChange& r : log.controls)
        if (r.control == c) records.push_back(&r);
    // A stable sort keeps records with the same index in logged order, so the later of two wins in
    // the loop below.
    std::stable_sort(records.begin(), records.end(),
                     [](const ControlChange* a, const ControlChange* b) { return a->index < b->index; });
    ValueAtCharge out;
    for (const ControlChange* r : records)
        if (r->index <= charge) out.value = r->value;
    if (out.value) return out;
    const std::int64_t end = log.event_index(RoastEvent::DRY_END).value_or(std::int64_t(log.sample_count()));
    for (const ControlChange* r : records)
        if (r->index > charge && r->index < end) return {r->value, true};
    return out;
}

} // namespace

CalibrationResult baseline_from_log(const RoasterProfile& profile, const RoastLog& log,
                                    std::optional<RoastLevel> level, bool allow_after_charge)
{
    const auto charge = log.charge_index();
    if (!charge) throw CalibrationError(QStringLiteral("투입 이벤트가 없는 로그입니다"));
    if (log.weight_in_g <= 0.0) throw CalibrationError(QStringLiteral("투입량이 없는 로그입니다"));
    CalibrationResult result;
    // A level given by the caller wins over the one in the log, and level_from_log then stays
    // false.
    if (level) {
        result.level = *level;
    } else {
        const auto from_log = log.level_target ? level_from_string(u8(*log.level_target)) : std::nullopt;
        if (!from_log) throw CalibrationError(QStringLiteral("로그에 목표 배전도가 없습니다. 배전도를 골라 주세요."));
        result.level = *from_log;
        result.level_from_log = true;
    }
    const ProfileData& d = profile.data();
    result.load_pct = log.weight_in_g / d.max_load_g * 100.0;
    // Written as a negated range so that a load that is not a number is refused too.
    if (!(result.load_pct >= 20.0 && result.load_pct <= 100.0))
        throw CalibrationError(format_named(
            QStringLiteral("투입량이 최대 대비 {load_pct:.0f}%라 보정할 수 없습니다 (20–100% 배치만 씁니다)."),
            {{"load_pct", result.load_pct}}));
    // Scales the load around 50%: k is -0.6 at 20%, 0 at 50% and 1 at 100%.
    const double k = (result.load_pct - 50.0) / 50.0;
    const LevelSpec& spec = level_spec(result.level);

    const ValueAtCharge heat = value_at_charge(log, Control::HEAT, *charge);
    const ValueAtCharge air = value_at_charge(log, Control::AIR, *charge);
    const ValueAtCharge drum = value_at_charge(log, Control::DRUM, *charge);
    if (heat.after_charge) result.after_charge << QStringLiteral("heat");
    if (air.after_charge) result.after_charge << QStringLiteral("air");
    if (drum.after_charge) result.after_charge << QStringLiteral("drum");
    if (!result.after_charge.isEmpty() && !allow_after_charge)
        throw CalibrationNeedsConfirm(
            _("투입 전 제어 기록이 없어 투입 뒤 첫 값({fields})을 투입 시점 값으로 써야 합니다. 그 값이 투입할 때의 설정이 맞는지 확인하세요.",
              {{"fields", result.after_charge.join(QStringLiteral(", "))}}),
            result.after_charge);

    double b_heat = d.baseline.heat, b_air = d.baseline.air, b_drum = d.baseline.drum;
    double b_charge = d.baseline.charge_temp;
    if (heat.value) {
        result.used["heat"] = *heat.value;
        b_heat = *heat.value - k * d.coefficients.heat - spec.d_heat;
    }
    if (air.value) {
        result.used["air"] = *air.value;
        // The drying offset is negative, so removing it raises the result: air 40 with k = 0.5, a
        // coefficient of 10 and a level shift of 5 gives 40 + 15 - 5 - 5 = 45.
        b_air = *air.value - DRYING_AIR_OFFSET - k * d.coefficients.air - spec.d_air;
    }
    if (drum.value) {
        result.used["drum"] = *drum.value;
        b_drum = *drum.value - k * d.coefficients.drum;
    }
    if (const auto bt = log.event_bt(RoastEvent::CHARGE)) {
        result.used["charge_bt"] = *bt;
        b_charge = *bt - k * d.coefficients.charge_temp - spec.d_charge;
    }
    if (result.used.empty())
        throw CalibrationError(QStringLiteral("로그에 화력·배기·드럼 속도 기록과 투입 온도가 없습니다"));
    auto pct = [](double v) { return std::clamp(round_half_even(v), 0.0, 100.0); };
    // The three percentages are held to 0–100, while the charge temperature is only rounded.
    result.baseline = Baseline{pct(b_heat), pct(b_air), pct(b_drum), round_half_even(b_charge)};
    return result;
}

} // namespace kt
