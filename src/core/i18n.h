#pragma once
// Translation: Korean source texts are the keys; English comes from data/i18n/en.json.
// The language is set once at start-up, before worker threads exist, and only read afterwards.

#include "core/strformat.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

namespace kt {

// "en" loads the catalogue (from `catalogue`, else i18n/en.json under resource_root());
// any other code selects "ko" and empties it.
void set_language(const QString& code, const std::optional<std::filesystem::path>& catalogue = std::nullopt);
QString language();

// Translates and fills named fields. A finished Korean text is matched against the catalogue's patterns.
QString _(const QString& message, const FmtArgs& args = {});
inline QString _(const char* message, const FmtArgs& args = {}) { return _(QString::fromUtf8(message), args); }
QString _n(const QString& singular, const QString& plural, std::int64_t count, FmtArgs args = {});

// _(message); in English, a result that still holds Hangul gives the fallback instead.
QString error_message(const QString& message, const QString& fallback);

// The given keys whose entry is missing or blank, sorted, without repeats.
QStringList missing_translations(const QStringList& keys);

// "ko" or "en" from the stored preference (nullopt when absent), whether settings.json existed and the system language.
inline constexpr std::size_t CATALOGUE_MAX_BYTES = std::size_t(8) << 20;

QString resolve_language(const std::optional<QString>& preference, bool settings_existed, const QString& system_language);

// Loads a catalogue file: an entry whose value is not a text is skipped with a warning naming its key.
// Throws FormatError "translation catalog must map strings to strings" when the top level is not an
// object, JsonError for text that is not JSON (or too large or deep), FileError when it cannot be
// read. Exposed for the data check.
std::vector<std::pair<QString, QString>> load_catalogue(const std::filesystem::path& path);

} // namespace kt
