#pragma once
// Key figures of one roast log, its record sentence, event list and per-sample CSV export.
// Pure functions of the log; times are seconds since CHARGE, temperatures °C.

#include "logfile/roast_log.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

struct PhaseSplit {
    std::optional<double> drying_s;
    std::optional<double> maillard_s;
    std::optional<double> development_s;
    std::optional<double> dtr;
    friend bool operator==(const PhaseSplit&, const PhaseSplit&) = default;
};

struct RoastSummary {
    std::optional<double> total_s;
    std::optional<double> drop_bt;
    std::optional<double> tp_s;
    std::optional<double> tp_bt;
    std::optional<double> fc_s;
    std::optional<double> fc_bt;
    std::optional<double> dry_s;
    std::optional<double> dry_bt;
    std::optional<double> development_s;
    std::optional<double> dtr;               // percent
    double weight_in_g = 0.0;
    double weight_out_g = 0.0;
    std::optional<double> weight_loss_pct;
    std::optional<double> agtron;
    std::optional<double> agtron_ground;
    std::optional<double> fc_ror;            // °C per minute at first crack
    PhaseSplit phases;
    bool events_ok = true;                   // CHARGE, DRY_END, FC_START, DROP in order
    friend bool operator==(const RoastSummary&, const RoastSummary&) = default;
};

// Whether the present ones of CHARGE, DRY_END, FC_START and DROP have strictly increasing indices.
[[nodiscard]] bool events_in_order(const RoastLog& log);
RoastSummary summarize(const RoastLog& log);

// "홀빈 65 · 분쇄 72.5" (each piece translated); "—" when neither is known.
QString agtron_text(std::optional<double> whole, std::optional<double> ground);

// One line meant to let the roast be repeated on another roaster.
QString record_sentence(const RoastLog& log, const QString& roaster_label = {},
                        std::optional<double> max_load_g = std::nullopt);

// (Korean event label, "m:ss · 203° · 자동") per recorded event in sample order.
std::vector<std::pair<QString, QString>> event_rows(const RoastLog& log);

// One row per sample; rows end with "\n". No byte-order mark.
QString to_csv(const RoastLog& log);
// The bytes to save: the UTF-8 byte-order mark followed by to_csv in UTF-8.
QByteArray csv_file_bytes(const RoastLog& log);

} // namespace kt
