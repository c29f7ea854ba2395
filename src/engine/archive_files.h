#pragma once
// What the archive's own sources share (not for the rest of the program): its log, the layout of the
// JSON files it keeps, and the reading of one stored field.

#include "core/json_text.h"
#include "core/logging.h"

#include <QString>
#include <cstdint>
#include <exception>

namespace kt {

extern const Logger ARCHIVE_LOG;

// UTF-8 JSON on one line, NaN and infinities refused: the cache and the index alike.
JsonLayout archive_layout();
// A failure as the log and the results show it: the message, and its technical cause in brackets.
QString archive_error_text(const std::exception& e);
// The integer or text member `k` of `o` into `out`; false, leaving `out`, when it is missing or of another kind.
[[nodiscard]] bool archive_int(const Json& o, const char* k, std::int64_t& out);
[[nodiscard]] bool archive_text(const Json& o, const char* k, QString& out);
// Microseconds since 1970 as "yyyy-MM-ddTHH:mm:ss[.ffffff]+00:00".
QString archive_utc_iso(std::int64_t us);

} // namespace kt
