#pragma once
// Conversions between QString and the UTF-8 std::string used inside ordered_json and paths.

#include <QString>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kt {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }
inline std::string u8(const QString& s) { return s.toStdString(); }

inline QString path_text(const std::filesystem::path& p) { return QString::fromStdU16String(p.u16string()); }
inline std::filesystem::path to_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

// True when the text holds a Hangul syllable (U+AC00 to U+D7A3).
bool has_hangul(const QString& s);

// Decodes the UTF-8 sequence at s[i] and advances i past it. A malformed, overlong, surrogate or
// truncated sequence gives -1 and advances i by one byte.
long decode_utf8(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller keeps surrogates out).
void append_utf8(std::string& out, std::uint32_t cp);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that does not start a well-formed sequence; the size when none.
std::size_t utf8_valid_prefix(std::string_view bytes);

} // namespace kt
