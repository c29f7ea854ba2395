#pragma once
// JSON texts in exactly the layouts Python's json.dumps writes, and the one JSON reader.

#include "core/errors.h"

#include <nlohmann/json.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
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

// ---- The one JSON reader ----
// Every JSON text from a file, the network or a stored value is parsed here, so no caller can meet
// a text larger or deeper than its limits; everything downstream (copies, comparisons, writers,
// validators) recurses at most max_depth levels.

struct JsonLimits {
    std::size_t max_bytes = std::size_t(16) << 20; // the text (or file) as read, before decoding
    int max_depth = 64;                            // nesting of objects and arrays; the top level is 1
    bool utf16_utf32 = false;                      // also accept UTF-16/UTF-32 by byte pattern (profiles)
    bool nan_tokens = false;                       // accept NaN, Infinity and -Infinity (outbox files only)
};

// Text that is not acceptable JSON: not UTF-8, a syntax error, NaN, larger or deeper than the limits.
// message(): "{path}: JSON 오류 {ex}" for a file, "JSON 오류 {ex}" for a text; reason() is {ex}, the
// fault with its line and column where the parser knows them.
class JsonError : public FormatError {
public:
    JsonError(std::string reason, std::filesystem::path path = {});
    const std::string& reason() const noexcept { return _reason; }
    const std::filesystem::path& path() const noexcept { return _path; }
    QString fallback() const override;

private:
    std::string _reason;
    std::filesystem::path _path;
};

// Parses UTF-8 JSON (a leading byte-order mark is skipped), keeping member order and integers
// apart from reals. Throws JsonError.
Json parse_json(std::string_view text, const JsonLimits& limits = {});

// The tree of well-formed UTF-8 JSON (no byte-order mark) nested at most max_depth levels, as parse_json reads it;
// nothing for a text that parse_json would refuse or leave to the library.
[[nodiscard]] std::optional<Json> read_plain_json(std::string_view text, int max_depth);

// The character the JSON escape `\<letter>` stands for, or 0 for `u` (four hex digits follow) and a letter that
// is no escape.
char json_short_escape(char letter);

// The member `key` of `obj`; null when `obj` is no object or has no such member.
inline const Json* json_member(const Json& obj, std::string_view key)
{
    // The entries themselves: the library's find and its checked iterators cost several times the
    // scan on the small mappings of a file (its find is the same linear scan, first match).
    const Json::object_t* entries = obj.get_ptr<const Json::object_t*>();
    if (!entries) return nullptr;
    for (const auto& [name, value] : *entries) {
        if (name == key) return &value;
    }
    return nullptr;
}
// The same; kept for the many callers that parse literals and stored texts.
inline Json json_parse(std::string_view text, const JsonLimits& limits = {}) { return parse_json(text, limits); }

// Reads and parses a file. FileError (with the OS error number) when it cannot be read: missing,
// no permission, a folder in its place; JsonError for its content, a file larger than
// limits.max_bytes included (refused before it is read).
Json read_json_file(const std::filesystem::path& path, const JsonLimits& limits = {});

} // namespace kt
