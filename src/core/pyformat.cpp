/*
 * Writes numbers and texts the way Python does, and rounds as Python does. Digits come from
 * std::to_chars or fmt, which ignore the locale; the code here mostly decides where the point,
 * zeros and exponent go. py_repr handles non-finite values and leaves finite ones to py_repr_to,
 * while round_to_int builds on round_half_even. The rounding works on decimal text and parses the
 * result back, so it sees the exact binary value and not one distorted by multiplying with a power
 * of ten.
 */
#include "core/pyformat.h"

#include "core/text_util.h"

#include "core/errors.h"

#include <QChar>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <string_view>
#include <system_error>

namespace kt {

namespace {

// Pads the exponent to at least two digits: 5 gives "e+05", -5 gives "e-05" and 100 gives "e+100".
std::string exponent_text(int exp)
{
    std::string out = exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

std::string non_finite(double x)
{
    // NaN must be tested first: it compares false with 0 and would come out as "inf".
    if (std::isnan(x)) return "nan";
    return x < 0 ? "-inf" : "inf";
}

} // namespace

// Needs a finite x and PY_REPR_ROOM bytes at p; no terminating zero is written, so the caller must
// use the returned end.
char* py_repr_to(char* p, double x)
{
    // signbit also catches negative zero, which gives "-0.0"; the rest works on the absolute
    // value.
    if (std::signbit(x)) *p++ = '-';
    const double ax = std::fabs(x);
    if (ax == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[40];
    // Without a precision, to_chars gives the fewest digits that read back as the same double, 17
    // at most.
    const auto res = std::to_chars(sci, sci + sizeof sci, ax, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', std::size_t(res.ptr - sci)));
    char digits[24];
    int n = 0;
    for (const char* c = sci; c < e; ++c) {
        if (*c != '.') digits[n++] = *c;
    }
    int exp = 0;
    // Starts after the sign because from_chars rejects '+'. For 125.0 the text "1.25e+02" gives
    // digits "125", exp 2 and decpt 3.
    std::from_chars(e + 2, res.ptr, exp);
    if (e[1] == '-') exp = -exp;
    const int decpt = exp + 1; // ax = 0.DIGITS * 10^decpt
    // 0.0001 has decpt -3 and stays positional, 0.00001 has -4 and becomes "1e-05"; 1e15 has 16
    // and stays positional, 1e16 has 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, std::size_t(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) *p++ = '0';
        return std::to_chars(p, p + 8, a).ptr;
    }
    // 0.00125 has digits "125" and decpt -2, so two zeros follow the point.
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -decpt; ++i) *p++ = '0';
        std::memcpy(p, digits, std::size_t(n));
        return p + n;
    }
    // 1500.0 has digits "15" and decpt 4: two zeros fill the places up to the point, and ".0"
    // marks it as a float.
    if (decpt >= n) {
        std::memcpy(p, digits, std::size_t(n));
        p += n;
        for (int i = n; i < decpt; ++i) *p++ = '0';
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    std::memcpy(p, digits, std::size_t(decpt));
    p += decpt;
    *p++ = '.';
    std::memcpy(p, digits + decpt, std::size_t(n - decpt));
    return p + (n - decpt);
}

std::string py_repr(double x)
{
    if (!std::isfinite(x)) return non_finite(x);
    char buf[PY_REPR_ROOM];
    return std::string(buf, py_repr_to(buf, x));
}

std::string py_g(double x, int precision)
{
    if (!std::isfinite(x)) return non_finite(x);
    if (precision <= 0) precision = 1;
    // Round to `precision` significant digits first: the exponent after rounding picks the layout.
    std::string buf(std::size_t(precision) + 32, '\0');
    // Rounding can raise the exponent: 99.9 at precision 2 becomes "1.0e+02", so exp is 2 and the
    // result is "1e+02", not "100".
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific, precision - 1);
    std::string_view s(buf.data(), std::size_t(res.ptr - buf.data()));
    const auto epos = s.find('e');
    int exp = 0;
    std::from_chars(s.data() + epos + 2, s.data() + s.size(), exp);
    if (s[epos + 1] == '-') exp = -exp;
    std::string out;
    if (exp < -4 || exp >= precision) {
        std::string mant(s.substr(0, epos));
        if (mant.find('.') != std::string::npos) {
            while (mant.back() == '0') mant.pop_back();
            if (mant.back() == '.') mant.pop_back();
        }
        out = mant + exponent_text(exp);
    } else {
        std::string fixed(std::size_t(precision) + 360, '\0');
        // This many decimals leaves `precision` significant digits: 12.3456 at precision 4 has exp
        // 1, hence two decimals and "12.35". The count cannot be negative, as exp is below
        // precision here.
        auto r2 = std::to_chars(fixed.data(), fixed.data() + fixed.size(), x, std::chars_format::fixed,
                                precision - 1 - exp);
        fixed.resize(std::size_t(r2.ptr - fixed.data()));
        // Only zeros after a point may go; without this test 100 at precision 3 would shrink to
        // "1".
        if (fixed.find('.') != std::string::npos) {
            while (fixed.back() == '0') fixed.pop_back();
            if (fixed.back() == '.') fixed.pop_back();
        }
        out = std::move(fixed);
    }
    return out;
}

std::string py_fixed(double x, int decimals)
{
    if (!std::isfinite(x)) return non_finite(x);
    return fmt::format("{:.{}f}", x, decimals < 0 ? 0 : decimals);
}

double round_half_even(double x, int ndigits)
{
    if (!std::isfinite(x)) return x;
    // Same bounds as CPython: beyond them the value is already exact, or rounds to a signed zero.
    if (ndigits > 323) return x;
    // The product keeps the sign of x, so a negative value gives -0.0.
    if (ndigits < -308) return 0.0 * x;
    // A whole number is its own rounding to any place after the point (signed zero included).
    if (ndigits >= 0 && x == std::trunc(x)) return x;
    std::string text;
    if (ndigits >= 0) {
        // The largest double has 309 integer digits, so 400 extra characters leave room for them,
        // the sign and the point.
        text.resize(std::size_t(ndigits) + 400);
        auto r = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, ndigits);
        text.resize(std::size_t(r.ptr - text.data()));
    } else {
        // Round the exact decimal expansion at the 10^-ndigits place ourselves; only the integer
        // digits and whether any fraction is non-zero matter.
        std::string exact(1500, '\0');
        // No double needs more than 1074 decimals, so this text is exact and to_chars rounds
        // nothing. 309 integer digits, the point and the decimals fit in 1500.
        auto r = std::to_chars(exact.data(), exact.data() + exact.size(), std::fabs(x), std::chars_format::fixed, 1074);
        exact.resize(std::size_t(r.ptr - exact.data()));
        const auto dot = exact.find('.');
        std::string intpart = exact.substr(0, dot);
        const bool frac_nonzero = exact.find_first_not_of('0', dot + 1) != std::string::npos;
        const std::size_t k = std::size_t(-ndigits);
        // Padding leaves at least one digit to keep: 7 at -2 becomes "007", split into "0" and
        // "07", and rounds to 0.
        if (intpart.size() < k + 1) intpart.insert(0, k + 1 - intpart.size(), '0');
        std::string keep = intpart.substr(0, intpart.size() - k);
        const std::string rest = intpart.substr(intpart.size() - k);
        bool up = false;
        if (rest[0] > '5') {
            up = true;
        } else if (rest[0] == '5') {
            // Anything nonzero after the 5 puts the value above the tie. At -2, 1250 is a tie and
            // keeps the even 12, giving 1200; 1350 goes up to 1400, and so does 1250.5 to 1300.
            const bool above = frac_nonzero || rest.find_first_not_of('0', 1) != std::string::npos;
            up = above || ((keep.back() - '0') % 2 == 1);
        }
        if (up) {
            // Carries through trailing nines: 9950 at -2 keeps "99", which turns to "00" and gains
            // a leading 1, giving 10000.
            std::size_t i = keep.size();
            while (i > 0) {
                --i;
                if (keep[i] == '9') {
                    keep[i] = '0';
                } else {
                    ++keep[i];
                    break;
                }
                if (i == 0) keep.insert(0, 1, '1');
            }
        }
        // The digits came from the absolute value, so the sign is put back here; -3 at -1 gives
        // -0.0.
        text = (std::signbit(x) ? "-" : "") + keep + std::string(k, '0');
    }
    double out = 0;
    auto pr = std::from_chars(text.data(), text.data() + text.size(), out);
    // Rounding up can pass the largest double: 1.79e308 at -308 would be 2e308.
    if (pr.ec == std::errc::result_out_of_range)
        throw FormatError(QStringLiteral("rounded value too large to represent"), text);
    return out;
}

std::int64_t round_to_int(double x)
{
    if (!std::isfinite(x))
        throw FormatError(QStringLiteral("cannot convert a non-finite number to an integer"), py_repr(x));
    const double r = round_half_even(x, 0);
    // 2^63 is exact in a double; the valid range is [-2^63, 2^63).
    constexpr double LIMIT = 9223372036854775808.0;
    // Checked after rounding and before the cast, because casting a double outside the integer's
    // range is undefined.
    if (!(r >= -LIMIT && r < LIMIT))
        throw FormatError(QStringLiteral("number too large to convert to an integer"), py_repr(x));
    return std::int64_t(r);
}

namespace {

// str.isprintable() of Python: everything but the Other and Separator categories (space excepted).
bool is_printable(char32_t cp)
{
    // The plain space belongs to Separator_Space and has to be let through before the switch.
    if (cp == U' ') return true;
    switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

void append_hex(std::string& out, const char* prefix, unsigned long v, int width)
{
    out += prefix;
    out += fmt::format("{:0{}x}", v, width);
}

} // namespace

std::string py_repr_text(std::string_view utf8)
{
    const bool has_single = utf8.find('\'') != std::string_view::npos;
    const bool has_double = utf8.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    std::size_t i = 0;
    while (i < utf8.size()) {
        // decode_utf8 moves i, so the start is kept for the raw byte and for copying. The loop
        // ends only if i also advances on a negative result.
        const std::size_t start = i;
        const long cp = decode_utf8(utf8, i);
        if (cp < 0) {
            // Not valid UTF-8: show the raw byte rather than guess.
            append_hex(out, "\\x", static_cast<unsigned char>(utf8[start]), 2);
        } else if (cp == quote || cp == '\\') {
            out += '\\';
            out += char(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, "\\x", static_cast<unsigned long>(cp), 2);
        } else if (cp < 0x7F) {
            out += char(cp);
        } else if (is_printable(char32_t(cp))) {
            out.append(utf8.substr(start, i - start));
        } else if (cp <= 0xFF) {
            append_hex(out, "\\x", static_cast<unsigned long>(cp), 2);
        } else if (cp <= 0xFFFF) {
            append_hex(out, "\\u", static_cast<unsigned long>(cp), 4);
        } else {
            append_hex(out, "\\U", static_cast<unsigned long>(cp), 8);
        }
    }
    out += quote;
    return out;
}

} // namespace kt
