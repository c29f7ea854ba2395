#pragma once
// The connection of a roaster as a batch drives it, for roast logs and the cloud record: driver
// defaults filled in, then passed through the field-settings whitelist (numbers and protocol
// addresses only; never hosts, ports, URLs, serial ports, labels or credentials).

#include "core/json_text.h"
#include "roasters/roaster_profile.h"

namespace kt {

// Never fails; a driver outside the whitelist gives an empty object.
Json field_settings_snapshot(const RoasterProfile& profile);

} // namespace kt
