#pragma once
// Curve diagnostics: RoR crash, flick and stalls, ET below BT, missed DTR and drop targets, and the
// live deviation from the reference. Labels, levels, stored words and texts are a wire vocabulary:
// always Korean, translated only for display. Pure functions; times are seconds since CHARGE, RoR °C/min.

#include "logfile/roast_log.h"

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kt {

enum class Finding : std::uint8_t { CRASH, FLICK, STALL, DEV_STALL, ET_BELOW_BT, TARGET_DTR, TARGET_DROP, DEVIATION };
std::string_view to_string(Finding f);          // stored word: "crash", "flick", ...
[[nodiscard]] std::optional<Finding> finding_from_string(std::string_view word);
QString finding_label(Finding f);               // FINDING_LABELS (Korean)
std::string_view finding_level(Finding f);      // FINDING_LEVELS: "warn" or "info"

inline constexpr double MAX_SAMPLE_GAP_S = 5.0;

struct Diagnosis {
    Finding kind = Finding::CRASH;
    double t = 0.0;          // where the finding begins
    double value = 0.0;      // its size, meaning per kind
    QString text;            // canonical Korean detail
    friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

struct DiagnosisParams {
    double crash_drop = 5.0;
    double crash_window_s = 30.0;
    double crash_drop_60s = 6.0;
    double crash_window_60s = 60.0;
    double flick_rise = 2.0;
    double stall_ror = 2.0;
    double stall_s = 30.0;
    double dev_stall_s = 30.0;
    double et_below_bt_s = 30.0;
    double target_dtr_pct = 3.0;
    double target_drop_c = 5.0;
    double deviation_c = 5.0;
};

struct DiagnosisResult {
    std::vector<Diagnosis> findings;
    // Why the curve was not examined (canonical Korean); empty when it was. No finding then says
    // the curve is sound.
    QString not_examined;
    bool clean() const { return findings.empty(); }
    bool has(Finding kind) const;
    int warn_count() const;
    int info_count() const;
    // Translated one-line summary for display.
    QString summary() const;
};

// std::invalid_argument when ror (or a given bt / et) differs in length from times.
std::vector<Diagnosis> diagnose_curve(std::span<const double> times, std::span<const double> ror,
                                      std::optional<double> fc_time, std::optional<double> drop_time,
                                      std::optional<double> tp_time, const DiagnosisParams* params = nullptr,
                                      const std::vector<double>* bt = nullptr, const std::vector<double>* et = nullptr);

DiagnosisResult diagnose_log(const RoastLog& log, const DiagnosisParams* params = nullptr);

[[nodiscard]] std::optional<Diagnosis> deviation_alert(std::optional<double> deviation, const DiagnosisParams* params = nullptr);

QString finding_label_for_display(Finding kind);
QString finding_text_for_display(const QString& text);

} // namespace kt
