#pragma once
// How the operate screen's alert band words the live findings of the curve and the deviation from the
// reference: band priority and short names.

#include "engine/roast_diagnostics.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace kt {

// What a curve diagnosis reads: all series one value per sample, times from CHARGE.
struct CurveInput {
    const std::vector<double>& times;
    const std::vector<double>& ror;
    std::optional<double> fc_time;
    std::optional<double> drop_time;
    std::optional<double> tp_time;
    const std::vector<double>& bt;
    const std::vector<double>& et;
};
using CurveDiagnosis = std::function<std::vector<Diagnosis>(const CurveInput&)>;

// Lower first: CRASH 0, DEV_STALL 1, STALL 2, FLICK 3, DEVIATION 4, ET_BELOW_BT 5.
int alert_priority(Finding f);
// Korean short name of the band ("RoR 크래시", ...).
QString alert_summary_label(Finding f);

} // namespace kt
