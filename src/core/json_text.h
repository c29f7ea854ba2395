#pragma once
// JSON texts in exactly the layouts Python's json.dumps writes, and the one JSON reader.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kt {

using Json = nlohmann::ordered_json;

struct JsonLayout {
    int indent = -1;            // -1: compact on one line; >= 0: newline and this many spaces per level
    bool sort_keys = false;
    bool ensure_ascii = false;  // escape every non-ASCII character as \uXXXX (surrogate pairs beyond the BMP)
    bool compact_separators = false; // "," and ":" instead of Python's default ", " and ": "
    bool allow_nan = true;      // NaN/Infinity/-Infinity as Python writes them; false: throws FormatError
};

// json.dumps(value, ...) byte for byte; reals use Python's repr.
std::string json_dumps(const Json& value, const JsonLayout& layout = {});

// json.dumps(value, indent=2, ensure_ascii=False): settings, profiles, presets.
std::string json_pretty(const Json& value);
// json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False): digests.
std::string json_canonical(const Json& value);
// json.dumps(value, separators=(",", ":"), ensure_ascii=True).
std::string json_compact_ascii(const Json& value);

// Parses UTF-8 JSON (a leading byte-order mark is skipped), keeping member order and
// integers apart from reals. Throws FormatError with the parser's reason.
Json json_parse(std::string_view text);

} // namespace kt
