#pragma once
// One roast prepared for comparison on a shared time axis, and its differences against a base roast.

#include "engine/roast_diagnostics.h"
#include "engine/roast_summary.h"
#include "logfile/roast_log.h"

#include <QString>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

inline constexpr int MAX_COMPARE = 6;

enum class CompareAlign : std::uint8_t { CHARGE, FCS };
std::string_view to_string(CompareAlign a);   // "charge", "fcs"
[[nodiscard]] std::optional<CompareAlign> compare_align_from_string(std::string_view word);

struct CompareEntry {
    QString name;
    RoastLog log;
    std::vector<double> times;   // recording times minus the alignment moment
    std::vector<double> bt;
    std::vector<double> ror;     // NaN before TP, everywhere without TP
    RoastSummary summary;
    DiagnosisResult diagnosis;

    // BT at a time on the aligned axis (linear between samples); absent outside the curve or at a gap.
    std::optional<double> bt_at(double t) const;
};

struct Delta {
    std::optional<double> total_s;
    std::optional<double> dtr;
    std::optional<double> drop_bt;
    std::optional<double> fc_s;
    std::optional<double> loss_pct;
    // "마이야르", "1C", "배출" in this order.
    std::vector<std::pair<QString, std::optional<double>>> bt_at;
};

// Nothing when the log lacks CHARGE, or FC_START under first-crack alignment.
[[nodiscard]] std::optional<CompareEntry> make_entry(const QString& name, const RoastLog& log, CompareAlign align = CompareAlign::CHARGE);
Delta delta(const CompareEntry& entry, const CompareEntry& base);

} // namespace kt
