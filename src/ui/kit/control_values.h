#pragma once
// Control values (always percent inside the program) as the operator reads them on the roaster: in its own
// device units where the profile has them. Pure formatting: a value is never changed or converted back.
// Any thread.

#include "roasters/roaster_profile.h"

#include <QString>
#include <optional>

namespace kt {

// "—" for no value (or a non-finite one); the whole percent with "%" when there is no spec, its unit is blank
// or it maps the percent to nothing; otherwise the device value (%g, six significant digits) and the unit:
// directly after the number for "%", after one blank for any other unit.
QString control_value_text(std::optional<double> pct, const std::optional<DisplaySpec>& spec = std::nullopt);
QString control_value_text(std::optional<double> pct, const ControlSpec& spec);
QString control_value_text(std::optional<double> pct, const ManualControlUnit& spec);

// A value already in device units (a hand reading), shown unscaled and unclamped with its unit; a blank
// unit gives the whole number with "%".
QString physical_value_text(std::optional<double> value, const QString& unit);

} // namespace kt
