#include "ui/operate/operate_alerts.h"

#include "core/i18n.h"

#include <cmath>

namespace kt {

int alert_priority(Finding f)
{
    switch (f) {
    case Finding::CRASH: return 0;
    case Finding::DEV_STALL: return 1;
    case Finding::STALL: return 2;
    case Finding::FLICK: return 3;
    case Finding::DEVIATION: return 4;
    case Finding::ET_BELOW_BT: return 5;
    }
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
    }
    return {};
}

QString finding_level(Finding f) { return f == Finding::ET_BELOW_BT ? QStringLiteral("info") : QStringLiteral("warn"); }

std::optional<Diagnosis> deviation_alert(std::optional<double> deviation)
{
    if (!deviation || !std::isfinite(*deviation) || std::abs(*deviation) < 5.0) return std::nullopt;
    Diagnosis d;
    d.kind = Finding::DEVIATION;
    d.value = *deviation;
    d.text = format_named(QStringLiteral("기준 대비 {dev:+.1f}°C"), {{"dev", *deviation}});
    return d;
}

} // namespace kt
