/*
 * Bounds the nesting of JSON text before the general parser runs, either through a quick reader
 * for small well-formed text or by a scan that counts brackets.
 */
#include "engine/capped_json.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <algorithm>

namespace kt {

Json parse_json_capped(std::string_view text, int max_depth)
{
    // A well-formed text within both caps is read at once; the pass below (and its refusal) is for the others.
    const JsonLimits plain;
    // The smaller of the two depth caps applies, so the quick path cannot accept nesting the
    // caller forbids.
    if (text.size() <= plain.max_bytes)
        if (auto value = read_plain_json(text, std::min(max_depth, plain.max_depth))) return std::move(*value);
    int depth = 0;
    bool in_string = false, escaped = false;
    // Brackets inside strings do not count, so quotes are tracked, and a backslash keeps the next
    // character from ending the string.
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) throw FormatError(QStringLiteral("JSON 중첩이 너무 깊습니다"), "JSON nesting too deep");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return json_parse(text);
}

Json read_json_capped(const std::filesystem::path& path, std::size_t max_bytes, int max_depth)
{
    return parse_json_capped(read_file(path, max_bytes), max_depth);
}

} // namespace kt
