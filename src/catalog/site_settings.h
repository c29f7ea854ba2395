#pragma once
// Site adjustments of a registered roaster (what the operator changed on site against the model's
// defaults, as flattened dotted keys) and the per-transport validation of a connection's
// parameters, channel addresses and control commands.

#include "core/json_text.h"
#include "roasters/roaster_profile.h"

#include <array>
#include <string_view>

namespace kt {

// Signals whose channel addresses are validated.
inline constexpr std::array<std::string_view, 4> TEMPERATURES = {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"};

// {"connection": connection object, "sampling_interval": seconds}: the stored defaults, else the
// current catalog entry's (unless the recipe is custom), else the recipe snapshot or the current
// connection. Passes on what the catalog entry's to_profile raises.
Json defaults_for(const RoasterProfile& profile);

// Dotted keys in the documented order: "sampling_interval", "params.*", "channels.<signal>.*",
// "controls.<control>.*" (with ".enabled" true first). Values are deep copies.
Json flat_settings(const Json& connection, const Json& interval);

// The flattened settings that differ from the defaults, plus ".enabled" false for every channel or
// control of the defaults that the connection lacks. Throws (json out_of_range or type_error) when
// the defaults lack "connection" or "sampling_interval".
Json override_values(const Json& defaults, const Json& connection, const Json& interval);

// ProfileError with the first broken rule's message unless the address (or, with `command`, the
// control command) is valid for the driver.
void validate_address(std::string_view driver, const Json& address, bool command = false);

// ProfileError with the first broken rule's message unless the connection is valid for its transport.
// With `allow_missing_host`, a CEROFFEE connection without host and a WebSocket URL without host pass.
void validate_connection(const ConnectionConfig& connection, bool allow_missing_host = false);

// Installs override_values and validate_connection as the profile validation hooks (keeping the
// other hooks). Called by the start-up routine that installs every hook.
void install_site_settings_hooks();

} // namespace kt
