#pragma once
// What a simulated batch must keep to against its plan: the operator's promise on the plan card.

#include "engine/auto_plan.h"
#include "logfile/roast_log.h"

#include <string>

namespace kt::tool {

inline constexpr double FC_TOLERANCE_S = 60.0;
inline constexpr double TOTAL_TOLERANCE_S = 90.0;
inline constexpr double DROP_BT_TOLERANCE_C = 1.0;

// Why a finished batch misses its card, empty when it keeps to it: first crack, total and drop BT near the
// card's, no crash, development stall or ET below BT, and neither a DTR nor a drop target finding.
std::string plan_card_miss(const RoastLog& log, const RoastPlan& plan);

} // namespace kt::tool
