#pragma once
// Hand-built roast logs for the queue, summary, diagnostics and comparison tests.

#include "logfile/roast_log.h"

#include <optional>

namespace kt::test {

// A roast at 1 s: CHARGE at 0, BT falling from 200 °C to 90 °C at TP (60 s), then rising at
// `ror` °C/min; FC_START at fc_s and DROP at drop_s (when given); 1,000 g in, 850 g out.
RoastLog linear_roast(std::optional<double> fc_s = 400.0, std::optional<double> drop_s = 500.0, double ror = 10.0,
                      double length_s = 520.0);

} // namespace kt::test
