#pragma once
// Whitelists for the roaster metadata that goes into roast logs and cloud records: no endpoint
// (host, port, URL, serial port, serial number), no label, no credential and no user key ever passes.
// Every function accepts any value and never throws.

#include "core/json_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kt {

// Allowed origins and delivery states of a control change.
inline constexpr std::array<std::string_view, 8> ORIGINS = {
    "auto_plan", "auto_step", "app_override", "physical_manual",
    "preheat_auto", "preheat_safety", "preheat_prepare", "legacy_unknown"};
inline constexpr std::array<std::string_view, 4> DELIVERIES = {"record_only", "submitted", "failed", "confirmed"};
bool is_origin(std::string_view origin);
bool is_delivery(std::string_view delivery);

inline constexpr std::array<std::string_view, 3> METADATA_CONTROLS = {"heat", "air", "drum"};
inline constexpr std::array<std::string_view, 4> METADATA_MEASUREMENTS = {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"};

// A text of exactly 32 lowercase hex digits (a cloud machine id), else nullopt.
[[nodiscard]] std::optional<std::string> machine_identity(const Json& value);
// The id when it is 1..64 of [a-z0-9_-] starting with [a-z0-9]; the revision only with a kept id
// and only as an integer > 0 (never a boolean).
std::pair<std::optional<std::string>, std::optional<std::int64_t>> catalog_identity(const Json& identifier,
                                                                                    const Json& revision);
// A text of exactly 64 lowercase hex digits (SHA-256 of a roaster's traits), else nullopt.
[[nodiscard]] std::optional<std::string> traits_digest(const Json& value);

// {"controls", "measurements", "verification"} with only the allowed values.
Json safe_capabilities(const Json& data);
// The operating numbers of the traits, each only within its range.
Json safe_traits_summary(const Json& data);
// Driver, selected numeric/enumerated parameters, channels, controls and override key names; an
// unknown driver (or a non-mapping) gives an empty mapping.
Json safe_field_settings(const Json& data);

// A number: an integer or a finite real, never a boolean.
bool is_metadata_number(const Json& v);

} // namespace kt
