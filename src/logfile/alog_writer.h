#pragma once
// The writer of the dict-literal text: Python's repr of a mapping, the layout every native file has.

#include "core/errors.h"
#include "core/json_text.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kt {

// A value that the file text has no form for (binary data).
KT_DECLARE_USER_ERROR(AlogTypeError, UserError, "The roast log could not be written.");

// The text form of a value, on one line: non-finite reals as None. Throws AlogTypeError.
std::string dumps(const Json& value);
// The same text handed to `consume` in consecutive pieces of at most 64 KiB, never whole.
void dumps_to(const Json& value, const std::function<void(std::string_view)>& consume);

// Whether repr writes the text as its own bytes in single quotes.
[[nodiscard]] bool repr_plain(std::string_view s);
// repr of the text: its bytes in single quotes where repr_plain, else with repr's quotes and escapes.
std::string repr_text_form(const std::string& s);

} // namespace kt
