#pragma once
// Conversions between QString and the UTF-8 std::string used inside ordered_json and paths.

#include <QString>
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

} // namespace kt
