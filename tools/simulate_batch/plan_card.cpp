/*
 * Judges simulated batches against their plan in two ways: a finished batch on its own, and the
 * mean timing error over a group of first batches. Both read a missing log value as NaN, which no
 * tolerance test accepts. Both return the reason for the first test that fails, so a batch off in
 * time never reaches the diagnostics.
 */
#include "plan_card.h"

#include "engine/roast_diagnostics.h"

#include <cmath>

namespace kt::tool {

namespace {

constexpr Finding UNWANTED[] = {Finding::CRASH, Finding::DEV_STALL, Finding::ET_BELOW_BT};
// The card's DTR and drop target count as the diagnostics judge them.
constexpr Finding TARGETS[] = {Finding::TARGET_DTR, Finding::TARGET_DROP};

bool any_of(const DiagnosisResult& diag, std::span<const Finding> kinds)
{
    for (const Diagnosis& d : diag.findings)
        for (Finding f : kinds)
            if (d.kind == f) return true;
    return false;
}

} // namespace

CardTimeError card_time_error(const RoastLog& log, const RoastPlan& plan)
{
    // A batch without first crack gets a NaN error rather than 0, so it cannot pass for one that
    // was on time.
    return {log.event_time(RoastEvent::FC_START).value_or(std::nan("")) - plan.fc_s,
            log.total_time().value_or(std::nan("")) - plan.total_s};
}

std::string first_batches_miss(const std::vector<CardTimeError>& errors)
{
    if (errors.empty()) return {};
    double fc = 0.0, total = 0.0;
    for (const CardTimeError& e : errors) {
        fc += e.fc_s;
        total += e.total_s;
    }
    fc /= double(errors.size());
    total /= double(errors.size());
    // Written as !(x <= limit) because comparisons with NaN are false: one NaN error makes the
    // mean NaN and fails here. Signs cancel, so errors of +50 and -40 average to 5 and pass.
    if (!(std::fabs(fc) <= FIRST_BATCH_MEAN_TOLERANCE_S)) return "first batches' first crack off the card on average";
    if (!(std::fabs(total) <= FIRST_BATCH_MEAN_TOLERANCE_S)) return "first batches' total off the card on average";
    return {};
}

std::string plan_card_miss(const RoastLog& log, const RoastPlan& plan)
{
    const double fc = log.event_time(RoastEvent::FC_START).value_or(std::nan(""));
    const double total = log.total_time().value_or(std::nan(""));
    const double drop_bt = log.event_bt(RoastEvent::DROP).value_or(std::nan(""));
    if (!(std::fabs(fc - plan.fc_s) <= FC_TOLERANCE_S)) return "first crack off the plan";
    if (!(std::fabs(total - plan.total_s) <= TOTAL_TOLERANCE_S)) return "total off the plan";
    if (!(std::fabs(drop_bt - plan.drop_bt) <= DROP_BT_TOLERANCE_C)) return "drop BT off the target";
    const DiagnosisResult diag = diagnose_log(log);
    if (any_of(diag, UNWANTED)) return "curve alert";
    if (any_of(diag, TARGETS)) return "off the card's target";
    return {};
}

} // namespace kt::tool
