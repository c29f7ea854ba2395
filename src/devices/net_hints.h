#pragma once
// The macOS local-network permission hint added to failed network connects.

#include "core/json_text.h"

#include <QString>
#include <exception>
#include <optional>
#include <string_view>

namespace kt {

// The system-settings path of the local-network switch (a translation key).
extern const char* const LOCAL_NETWORK_HINT;

// "darwin", "linux", "win32" or the like for the running system.
std::string_view current_platform();

// A line break and the translated hint, or empty text. Only "darwin" qualifies, only network drivers,
// and only when the error or an error behind it looks like a refused local-network permission.
QString network_error_hint(const std::exception& error, std::string_view driver, const Json& params,
                           std::optional<std::string_view> platform = std::nullopt);

} // namespace kt
