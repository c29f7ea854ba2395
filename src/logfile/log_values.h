#pragma once
// The values of a file's mapping as the reader takes them, as Python would: truth, str(), float()
// and int(), and the failures of a malformed value.

#include "core/json_text.h"
#include "core/signals.h"
#include "core/strformat.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt::log_values {

// A malformed value inside the mapping; reaches the caller as "로그 형식 오류: {ex}".
struct ShapeError {
    std::string message;
};
[[noreturn]] void shape(std::string message);
// A content failure with its own sentence (AlogFormatError).
[[noreturn]] void format_error(const char* tmpl, const FmtArgs& args = {});

[[nodiscard]] bool truthy(const Json* v);
// str() of Python.
QString as_text(const Json& v);
// as_text in UTF-8; a text of valid UTF-8 as it stands, not made a QString and back.
std::string as_utf8_text(const Json& v);
bool is_ascii(std::string_view s);
// A file value in a warning: its text, cut at 40 bytes on a character boundary.
std::string short_dumps(const Json& v);

// float() of Python: booleans as 1 and 0, a text of a number with blanks around it and a leading
// plus; nullopt for anything else.
[[nodiscard]] std::optional<double> try_real_other(const Json& v);
// The two kinds a time axis holds inline; the rest out of line.
[[nodiscard]] inline std::optional<double> try_real(const Json& v) {
    if (const double* d = v.get_ptr<const double*>()) return *d;
    if (const std::int64_t* i = v.get_ptr<const std::int64_t*>()) return double(*i);
    return try_real_other(v);
}
// float() and int() of Python (int() truncates reals); ShapeError where they fail.
double to_real(const Json& v, std::string_view what);
std::int64_t to_int(const Json& v, std::string_view what);

// The control a record names; ShapeError for any other word.
Control named_control(const Json& word);

// `value or []`: a falsy value gives an empty list, a list itself, anything else is malformed.
const Json& list_or_empty(const Json* v, std::string_view what);
// A list, or an empty one where the value is absent or None; anything else is malformed.
const Json& list_or_none(const Json* v, std::string_view what);
const Json* mapping_or_null(const Json* v, std::string_view what);

} // namespace kt::log_values
