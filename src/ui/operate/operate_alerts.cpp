/*
 * Gives each finding a rank and a short caption, both by plain switches that keep no state.
 */
#include "ui/operate/operate_alerts.h"

#include "core/i18n.h"


namespace kt {

int alert_priority(Finding f)
{
    // Without a default case, compilers can warn when a new Finding is not handled here.
    switch (f) {
    case Finding::CRASH: return 0;
    case Finding::DEV_STALL: return 1;
    case Finding::STALL: return 2;
    case Finding::FLICK: return 3;
    case Finding::DEVIATION: return 4;
    case Finding::ET_BELOW_BT: return 5;
    case Finding::TARGET_DTR:
    case Finding::TARGET_DROP: break; // whole-log findings, never live
    }
    // Ranks after every live finding, whose numbers run from 0 to 5.
    return 6;
}

QString alert_summary_label(Finding f)
{
    switch (f) {
    case Finding::CRASH: return QStringLiteral("RoR 크래시");
    case Finding::DEV_STALL: return QStringLiteral("디벨롭 정체");
    case Finding::STALL: return QStringLiteral("RoR 정체");
    case Finding::FLICK: return QStringLiteral("RoR 플릭");
    case Finding::DEVIATION: return QStringLiteral("기준 편차");
    case Finding::ET_BELOW_BT: return QStringLiteral("ET < BT");
    case Finding::TARGET_DTR:
    // The target findings have no short form here and use their general label.
    case Finding::TARGET_DROP: return finding_label(f);
    }
    return {};
}

} // namespace kt
