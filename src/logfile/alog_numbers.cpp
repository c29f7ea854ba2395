/*
 * Turns decimal text into doubles and settles the hard roundings. short_decimal gathers a mantissa
 * and a power of ten for decimal_value, whose long path can end in long_decimal_careful. That
 * walks one double at a time until interval_side finds the decimal strictly inside a rounding
 * interval, or gives up with nullopt.
 */
#include "logfile/alog_numbers.h"

#include <bit>

namespace kt::decimal {

int interval_side(std::uint64_t m, int k, double v, bool& shortest) {
    const Interval at = interval_of(m, k, std::bit_cast<std::uint64_t>(v));
    if (!at.ok) return 2;
    if (at.diff > at.hi) return 1;
    if (at.diff < -at.lo) return -1;
    // Exactly halfway between two doubles: the tie rule would decide, and it is not applied here.
    if (at.diff == at.hi || at.diff == -at.lo) return 2;
    shortest = shortest_text(m, at.m_shift, at.diff, at.lo, at.hi);
    return 0;
}

std::optional<double> long_decimal_careful(std::uint64_t m, int k, double v, bool& shortest) {
    for (int tries = 0; tries < 4; ++tries) {
        const int side = interval_side(m, k, v, shortest);
        if (side == 0) return v;
        if (side == 2) return std::nullopt;
        // The neighbour of a positive normal double (interval_side settles only those).
        v = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) + (side < 0 ? -1 : 1));
    }
    return std::nullopt;
}

std::optional<double> short_decimal(const char* p, const char* end, bool& few_digits) {
    std::uint64_t mantissa = 0;
    int significant = 0;
    int exp10 = 0;
    bool fraction = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c == 'e' || c == 'E') break;
        // Leading zeros are not counted: "0.0125e2" has 3 significant digits, mantissa 125 and
        // exp10 -4 + 2 = -2, giving 1.25.
        if (mantissa != 0 || c != '0') ++significant;
        // Nineteen digits stay below 2^64, so the mantissa cannot wrap.
        if (significant > 19) return std::nullopt;
        mantissa = mantissa * 10 + std::uint64_t(c - '0');
        if (fraction) --exp10;
    }
    if (p < end) {
        ++p;
        bool minus = false;
        if (*p == '+' || *p == '-') minus = *p++ == '-';
        int e = 0;
        for (; p < end; ++p) {
            e = e * 10 + (*p - '0');
            // Stops long before e could overflow int.
            if (e > 400) return std::nullopt;
        }
        exp10 += minus ? -e : e;
    }
    few_digits = significant <= 15;
    bool shortest = false;
    return decimal_value(mantissa, exp10, few_digits, shortest);
}

} // namespace kt::decimal
