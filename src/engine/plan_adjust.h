#pragma once
// A plan adjustment taken from a finished roast log, so a good batch can be repeated.

#include "engine/plan_model.h"

#include <QStringList>
#include <utility>

namespace kt {

class RoasterProfile;
struct RoastLog;

// The log's five scalars and, for a log of the same machine, its control changes as a step table
// keyed by BT. Warnings are translated. Expects a validated log; alters neither argument.
std::pair<PlanAdjust, QStringList> adjust_from_log(const RoastLog& log, const RoasterProfile& profile);

// The name as a machine key: NFC, white space collapsed and trimmed, case-folded.
QString machine_key(const QString& name);

} // namespace kt
