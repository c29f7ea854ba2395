#pragma once
// JSON files the engine reads from its folders (presets, archive cache, import index), read with a size
// cap and a nesting cap before the parser sees them.

#include "core/json_text.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kt {

inline constexpr int ENGINE_JSON_MAX_DEPTH = 64;

// FormatError when the text nests arrays and objects deeper than max_depth or is not JSON.
Json parse_json_capped(std::string_view text, int max_depth = ENGINE_JSON_MAX_DEPTH);
// FileError when unreadable or larger than max_bytes; FormatError as parse_json_capped.
Json read_json_capped(const std::filesystem::path& path, std::size_t max_bytes, int max_depth = ENGINE_JSON_MAX_DEPTH);

} // namespace kt
