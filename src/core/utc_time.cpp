/*
 * Turns epoch seconds into ISO 8601 UTC text, rounding down to whole milliseconds: 1.2345 gives
 * 1970-01-01T00:00:01.234Z.
 */
#include "core/utc_time.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>

namespace kt {

QString utc_text(double epoch_s)
{
    const auto ms = static_cast<qint64>(std::floor(epoch_s * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString utc_now(const Clock& clock) { return utc_text(clock.wall()); }

} // namespace kt
