#pragma once
// UTC time stamps as stored in profiles and sent to the cloud: ISO 8601 with milliseconds and "Z".
#include "core/clock.h"
#include <QString>

namespace kt {

// "2026-12-15T15:37:34.123Z" for the clock's wall time.
QString utc_now(const Clock& clock = SystemClock::instance());
// The same form for seconds since the Unix epoch.
QString utc_text(double epoch_s);

} // namespace kt
