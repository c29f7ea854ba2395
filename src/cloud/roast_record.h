#pragma once
// The cloud roast record of one finished batch: a pure function of its log.

#include "core/json_text.h"

#include <QString>
#include <optional>
#include <string>

namespace kt {

struct RoastLog;

// `machine` is the roaster name; `modified_at` epoch seconds (default: the roast epoch).
Json roast_record(const RoastLog& log, const QString& machine, std::optional<double> modified_at = std::nullopt);

// "2026-03-01T08:15:02.047Z": UTC with milliseconds rounded down.
std::string iso_utc(double epoch_s);
// Grams to kilograms, 3 decimals, ties to even.
double record_kg(double grams);
// Rounded to `digits` decimals (ties to even); null when missing or not finite.
Json record_round(std::optional<double> value, int digits = 1);
// The plan summary sent under "tvl"."plan"; `supported_controls` null copies every control.
Json cloud_plan(const Json& effective, const Json& supported_controls);

} // namespace kt
