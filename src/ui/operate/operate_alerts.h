#pragma once
// The live findings the operate screen's alert band words: the rate-of-rise findings of the curve and the
// deviation from the reference, with their band priority and short names.

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace kt {

enum class Finding { CRASH, FLICK, STALL, DEV_STALL, ET_BELOW_BT, DEVIATION };

// One finding: kind, time from CHARGE, its value and its Korean detail text (translated when shown).
struct Diagnosis {
    Finding kind = Finding::CRASH;
    double t = 0.0;
    double value = 0.0;
    QString text;
    friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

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
// "warn" for every kind but ET_BELOW_BT ("info").
QString finding_level(Finding f);
// A DEVIATION finding when the deviation is at least 5 °C either way.
std::optional<Diagnosis> deviation_alert(std::optional<double> deviation);

} // namespace kt
