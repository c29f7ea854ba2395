#pragma once
// Rate of rise (least-squares slope in °C per minute over a time window) and display-only gap bridging.
// Pure functions; safe on any thread.

#include "logfile/roast_log.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kt {

inline constexpr double DEFAULT_WINDOW_S = 15.0;
inline constexpr int DEFAULT_MIN_POINTS = 3;

// Slope of the finite temperatures in the half-open index range [lo, hi), °C per minute; NaN with fewer
// than min_points finite points or no spread in time.
double ls_slope(std::span<const double> times, std::span<const double> temps, std::size_t lo, std::size_t hi,
                int min_points = DEFAULT_MIN_POINTS);

// Live value at the newest sample. Cost is the samples inside the window (binary search for its start),
// whatever the series length; pass a subspan to start the series later without copying.
double trailing_ror(std::span<const double> times, std::span<const double> temps, double window = DEFAULT_WINDOW_S,
                    int min_points = DEFAULT_MIN_POINTS);

// One value per sample with the window centred on it; NaN before start_index.
std::vector<double> centered_ror(std::span<const double> times, std::span<const double> temps,
                                 double window = DEFAULT_WINDOW_S, std::size_t start_index = 0,
                                 int min_points = DEFAULT_MIN_POINTS);

// The BT rate of rise of a saved roast as its views take it: centred_ror with the log's window and
// minimum from start_index, taking no sample after DROP (where the probe falls in an emptying drum;
// rows after it get none) and none across a row of impossible_bt_steps; that row's own rate is NaN,
// so no fall is read across the step either.
std::vector<double> log_bt_ror(const RoastLog& log, std::size_t start_index);

// Fills interior gaps of at most max_samples missing values by straight lines in time; for drawing only.
// A gap is bridged only while it also spans at most max_samples + 1.5 sampling steps (the median spacing
// of the times): an outage without samples stays a gap however few missing values it left.
std::vector<double> bridge_curve(std::span<const double> times, std::span<const double> values, int max_samples);

// The rate of rise to draw beside a temperature curve drawn by bridge_curve: missing wherever that curve is
// missing, since a slope over the points around an outage is no reading inside it. Rows past the end of the
// drawn temperatures are kept; for drawing only.
std::vector<double> ror_beside(std::span<const double> ror, std::span<const double> drawn_temps);

} // namespace kt
