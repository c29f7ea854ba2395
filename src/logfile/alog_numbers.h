#pragma once
// Decimal numbers of the literal text to doubles, correctly rounded, and whether a spelling is
// already repr's: the fast paths that carry a log's curves (at most 15 digits: Clinger's exact
// product; 16 to 19 digits: the double found by exact 64-bit integer comparison). Everything they
// do not settle goes to std::from_chars or to_chars.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kt::decimal {

inline constexpr auto POW5_U64 = [] {
    std::array<std::uint64_t, 28> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
    return t;
}();

[[nodiscard]] inline bool settle_near(std::uint64_t m, int k, double& v, bool& shortest);
[[nodiscard]] inline bool long_decimal_to(std::uint64_t m, int k, bool& shortest, double& v);
// Where m * 10^-k lies against the rounding interval of the positive normal double v: 0
// strictly inside, -1 below, +1 above, 2 on a bound or not settled. In units of 10^-k, v is
// T = x * 2^shift and the interval (T - lo, T + hi); all scaled to integers as in
// surely_shortest_fixed. v comes from long_decimal, within a few units in the last place of
// m * 10^-k, and a unit (2 hi) is below 2^57 here, so the difference of the scaled m and T is
// far below 2^63: its low 64 bits, had from the low 64 bits of both terms, are the whole of
// it, and no 128-bit product is needed.
// Inside, `shortest` tells what surely_shortest_fixed(m, k, v) would, from the same integers:
// a read that traces its text then never checks the real again.
int interval_side(std::uint64_t m, int k, double v, bool& shortest);

// The careful neighbour search of long_decimal_to, where the first guess is not settled at once.
[[nodiscard]] std::optional<double> long_decimal_careful(std::uint64_t m, int k, double v, bool& shortest);

// The decimal [p, end) (digits, an optional point and exponent) as a correctly rounded double,
// without a library call for the short forms roast files hold: at most 15 significant digits
// and a power of ten within 10^±22 is one exact multiplication or division of two exactly held
// doubles (Clinger's fast path; `few_digits` set). nullopt for everything else, which
// from_chars reads: for the 17 digits of a shortest reading it is faster than rounding from
// 128-bit integers, whose division alone costs tens of cycles on some CPUs.
[[nodiscard]] std::optional<double> short_decimal(const char* p, const char* end, bool& few_digits);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of eight digits in x, the first in the lowest byte, each already less '0'.
inline std::uint32_t eight_digits(std::uint64_t x) {
    x = x * 10 + (x >> 8);   // pairs
    return std::uint32_t((((x & 0x000000FF000000FFu) * (100 + (1000000ull << 32)))
                          + (((x >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32);
}

// Non-zero in each byte of x up to the first that is not 0x30-0x39: its high nibble is not 3,
// or adding 6 carries out of it. Digits never carry into the next byte.
inline std::uint64_t non_digit_bytes(std::uint64_t x) {
    return ((x & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u)
           | (((x + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
}

// The run of digits from q on, read eight bytes at a time (a long real has 14 or more): acc
// takes their value (meaningful only for at most 19 digits in all); returns the end of the run.
[[gnu::always_inline]] inline const char* scan_digits(const char* q, const char* end, std::uint64_t& acc) {
    static constexpr std::uint64_t POW10_8[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    if constexpr (std::endian::native == std::endian::little) {
        while (end - q >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, q, 8);
            const std::uint64_t other = non_digit_bytes(x);
            if (other == 0) {
                acc = acc * 100000000u + eight_digits(x - 0x3030303030303030u);
                q += 8;
                continue;
            }
            const int n = __builtin_ctzll(other) >> 3;
            if (n == 0) return q;
            // The n digits moved to the top, zeros below them standing as leading zeros.
            acc = acc * POW10_8[n] + eight_digits((x - 0x3030303030303030u) << (8 * (8 - n)));
            return q + n;
        }
    }
    while (q < end && is_digit(*q)) acc = acc * 10 + std::uint64_t(*q++ - '0');
    return q;
}

// m * 10^-k for 1 <= k <= 22 and a mantissa of up to 19 digits: m times the double nearest
// 10^-k is within two units in the last place of the exact value, and the double whose rounding
// interval holds m * 10^-k strictly inside is found among its neighbours by exact 128-bit
// integer comparison, far cheaper than from_chars. nullopt where m * 10^-k meets a bound of
// an interval (a tie): from_chars reads those.
[[nodiscard, gnu::always_inline]] inline std::optional<double> long_decimal(std::uint64_t m, int k, bool& shortest) {
    double v = 0.0;
    if (!long_decimal_to(m, k, shortest, v)) return std::nullopt;
    return v;
}
// The same into `v`, false for nullopt: in a loop of numbers, an optional assembled in memory
// and read back whole stalls on every number.
[[nodiscard, gnu::always_inline]] inline bool long_decimal_to(std::uint64_t m, int k, bool& shortest, double& v) {
    static constexpr double INV_POW10[] = {1e-0,  1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                           1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                           1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    if (m == 0) return false;
    const double first = double(m) * INV_POW10[k];   // a product, not a quotient: division is slow
    v = first;
    if (settle_near(m, k, v, shortest)) return true;
    const std::optional<double> careful = long_decimal_careful(m, k, first, shortest);
    if (careful) v = *careful;
    return careful.has_value();
}
// mantissa * 10^exp10 for a mantissa of at most 19 digits; few_digits as above, cleared when
// the fast path does not apply. `shortest` is set when the long path also found mantissa * 10^exp10 to be the
// shortest text of the result (see interval_side).
[[nodiscard]] inline std::optional<double> decimal_value(std::uint64_t mantissa, int exp10, bool& few_digits, bool& shortest) {
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (few_digits && exp10 >= -22 && exp10 <= 22) {
        const double m = double(mantissa);
        return exp10 < 0 ? m / POW10[-exp10] : m * POW10[exp10];
    }
    few_digits = false;
    if (exp10 >= -22 && exp10 <= -1) return long_decimal(mantissa, -exp10, shortest);
    return std::nullopt;
}

// m * 10^-k in units of 10^-k against the positive normal double with these bits, as
// interval_side describes: ok false where that is not settled.
struct Interval {
    bool ok = false;
    int biased = 0;
    int m_shift = 0;
    std::uint64_t fraction = 0;
    std::int64_t diff = 0, lo = 0, hi = 0;
};
[[gnu::always_inline]] inline Interval interval_of(std::uint64_t m, int k, std::uint64_t bits) {
    Interval at;
    at.biased = int(bits >> 52);
    if (at.biased == 0 || at.biased >= 0x7FF) return at;
    at.fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t p5 = POW5_U64[std::size_t(k)];
    const std::uint64_t x_low = (at.fraction | (std::uint64_t(1) << 52)) * p5;   // wraps: low bits of x
    const int shift = at.biased - 1075 + k;
    std::uint64_t t_low = 0, hi = 0;
    at.m_shift = 2;
    if (shift >= 0) {
        if (std::bit_width(p5) + shift + 1 > 56) return at;
        t_low = x_low << (shift + 2);
        hi = p5 << (shift + 1);
    } else {
        at.m_shift = 2 - shift;
        t_low = x_low << 2;
        hi = p5 << 1;   // below 2^53
    }
    const std::uint64_t m_low = at.m_shift < 64 ? m << at.m_shift : 0;
    at.diff = std::int64_t(m_low - t_low);
    at.hi = std::int64_t(hi);
    at.lo = at.fraction == 0 && at.biased > 1 ? at.hi >> 1 : at.hi;   // a power of two lies nearer its predecessor
    at.ok = true;
    return at;
}

// The text is the shortest when m is the nearest to T of its length and the multiples of ten
// beside it (d units below m, 10 - d above) lie outside the interval (T - lo, T + hi), T at
// `diff` below m. |diff|, lo and hi are below 2^56, so a unit of 2^58 or more meets all three.
[[nodiscard, gnu::always_inline]] inline bool shortest_text(std::uint64_t m, int m_shift, std::int64_t diff, std::int64_t lo, std::int64_t hi) {
    const std::uint64_t d = m % 10;
    if (d == 0 || m >= 100000000000000000u) return false;
    if (m_shift >= 58) return true;
    const std::int64_t unit = std::int64_t(1) << m_shift;
    return 2 * (diff < 0 ? -diff : diff) < unit && std::int64_t(d) * unit - diff > lo && std::int64_t(10 - d) * unit + diff > hi;
}

// interval_side for the first guess and, when that is one off, its neighbour, found without a
// branch or a second pass: within a binade the neighbour's T lies one unit (2 hi) away and its
// bounds are the same, but for the lower one at a power of two. v is made the double on
// success; false, v untouched, where the careful loop must decide.
[[nodiscard, gnu::always_inline]] inline bool settle_near(std::uint64_t m, int k, double& v, bool& shortest) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const Interval at = interval_of(m, k, bits);
    if (!at.ok) return false;   // also a negative v: its biased exponent is beyond 0x7FF
    const std::int64_t step = std::int64_t(at.diff > at.hi) - std::int64_t(at.diff < -at.lo);
    const std::uint64_t fraction = at.fraction + std::uint64_t(step);
    if (fraction >> 52) return false;   // the neighbour lies in another binade
    const std::int64_t diff = at.diff - step * 2 * at.hi;
    const std::int64_t lo = fraction == 0 && at.biased > 1 ? at.hi >> 1 : at.hi;
    if (diff >= at.hi || diff <= -lo) return false;
    v = std::bit_cast<double>(bits + std::uint64_t(step));
    shortest = shortest_text(m, at.m_shift, diff, lo, at.hi);
    return true;
}

// Whether [s, e), digits, a point, digits (at most 15 significant ones), is already Python's
// repr of the double it reads as. At most 15 digits always survive the trip to a double and
// back (DBL_DIG), so the shortest repr has the same digits less trailing zeros; what is left is
// the layout: no leading or trailing zero beyond repr's own, fixed notation from 1e-4 to 1e16.
[[nodiscard]] inline bool repr_layout(const char* s, const char* dot, const char* e) {
    const std::ptrdiff_t int_len = dot - s;
    const std::ptrdiff_t frac_len = e - dot - 1;
    if (int_len < 1 || int_len > 16 || frac_len < 1) return false;
    if (int_len > 1 && *s == '0') return false;
    if (frac_len > 1 && e[-1] == '0') return false;
    if (*s != '0' || frac_len == 1) return true;
    int zeros = 0;
    while (dot[1 + zeros] == '0') ++zeros;
    return zeros <= 3;
}

} // namespace kt::decimal
