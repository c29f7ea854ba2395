#pragma once
// Whether the temperatures of a read test are believable for a roaster: present, finite and inside the
// roaster's valid range, with a hint when a value looks wrongly scaled.

#include "core/errors.h"

#include <QStringList>
#include <map>
#include <string>

namespace kt {

class RoasterProfile;

KT_DECLARE_USER_ERROR(ProbeValidationError, UserError, "The probe response is outside the supported range.");

// readings: signal name ("BT", "ET", ...) to °C after the sensor offsets; NaN or absent means no reading.
// Returns the warnings (at most the missing auxiliary temperature); throws ProbeValidationError at the
// first failing signal.
QStringList validate_probe_readings(const RoasterProfile& profile, const std::map<std::string, double>& readings);

} // namespace kt
