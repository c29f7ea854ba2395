#pragma once
// Python-compatible number texts: every stored file and message formats numbers through here,
// never through printf, iostreams or QString::number (locale and tie rounding differ).

#include <cstddef>
#include <cstdint>
#include <string>

namespace kt {

// repr(float): shortest round-trip digits in Python's layout ("0.1", "1e+16", "1e-05", "3.0", "nan", "inf", "-inf").
std::string py_repr(double x);
// Room py_repr_to needs at most.
inline constexpr std::size_t PY_REPR_ROOM = 64;
// py_repr of a finite x written at p, without allocating (the writer of a large log calls it per
// reading). Returns the end.
char* py_repr_to(char* p, double x);

// format(x, ".{precision}g") / printf "%g": at most `precision` significant digits, trailing zeros dropped.
std::string py_g(double x, int precision = 6);

// format(x, ".{decimals}f"): correctly rounded from the exact binary value, ties to even.
std::string py_fixed(double x, int decimals);

// round(x, ndigits) of Python: the nearest value with `ndigits` decimals, ties to even
// (on the exact binary value, so round(2.675, 2) == 2.67). Non-finite values pass through.
double round_half_even(double x, int ndigits = 0);

// round(x) to an integer, ties to even. Throws FormatError for non-finite or out-of-range input.
std::int64_t round_to_int(double x);

// Python's repr of a text: single quotes unless the text holds ' and no ", escapes as Python does.
std::string py_repr_text(std::string_view utf8);

} // namespace kt
