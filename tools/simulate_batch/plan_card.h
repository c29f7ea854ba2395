#pragma once
// What a simulated batch must keep to against its plan: the operator's promise on the plan card.

#include "engine/auto_plan.h"
#include "logfile/roast_log.h"

#include <string>
#include <vector>

namespace kt::tool {

inline constexpr double FC_TOLERANCE_S = 60.0;
inline constexpr double TOTAL_TOLERANCE_S = 90.0;
inline constexpr double DROP_BT_TOLERANCE_C = 1.0;
// A batch may miss the card by up to the bounds above, but not always the same way: the first batches of the
// day (a queue's first, charged in a drum heated from cold) keep to the card's times on average.
inline constexpr double FIRST_BATCH_MEAN_TOLERANCE_S = 30.0;

// How far one batch's first crack and total ran from the card's, seconds (late is positive).
struct CardTimeError {
    double fc_s = 0.0;
    double total_s = 0.0;
};
CardTimeError card_time_error(const RoastLog& log, const RoastPlan& plan);
// Why the first batches of one level are off the card on average, empty when their mean first-crack and
// total errors are both within FIRST_BATCH_MEAN_TOLERANCE_S.
std::string first_batches_miss(const std::vector<CardTimeError>& errors);

// Why a finished batch misses its card, empty when it keeps to it: first crack, total and drop BT near the
// card's, no crash, development stall or ET below BT, and neither a DTR nor a drop target finding.
std::string plan_card_miss(const RoastLog& log, const RoastPlan& plan);

} // namespace kt::tool
