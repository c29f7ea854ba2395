#pragma once
// The key of our own product block: a mapping that holds it is a native file.

namespace kt {

inline constexpr const char* TVL_KEY = "torvela";

} // namespace kt
