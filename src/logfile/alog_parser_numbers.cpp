#include "logfile/alog_parser_impl.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <system_error>
#include <type_traits>
#include <utility>

namespace kt::literal {

void Parser::flush_numbers(Json::array_t* items) {
    if (!items) {
        _reals.clear();
        _ints.clear();
        return;
    }
    if (!_reals.empty()) {
        items->insert(items->end(), _reals.begin(), _reals.end());
        _reals.clear();
    }
    if (!_ints.empty()) {
        items->insert(items->end(), _ints.begin(), _ints.end());
        _ints.clear();
    }
}

// Numbers in a row from _p on (at a digit, or a minus and a digit), each of the shape
// quick_number reads and separated by ", " as the writer puts them, or by "," and any blanks
// as JSON writers do (compact, or one item a line): the loop over a log's curves, apart from
// list's other paths so that its state stays in registers. Leaves _p after its last number
// and returns false, or returns true with _p at a number it did not read.
[[gnu::noinline]] bool Parser::number_run(Json::array_t* items) { return number_run_items(items); }

namespace {

// The end of a reading that a listing's read does not value (LogTopSpec::Use::readings) at p: the shape
// quick_number reads as one, 1 to 7 digits (no leading zero), a point and 1 to 15 digits, at most 19 in all,
// then ',' or ']'. 32 bytes classified at once instead of the digits valued; null for any other text (a
// negative or whole number, something else) or near the end of the text, which quick_number then reads.
[[gnu::always_inline]] inline const char* stand_in_reading_end(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p < 32) return nullptr;
    const auto masks = [](__m128i v, std::uint32_t& digits, std::uint32_t& points, std::uint32_t& ends) {
        // Bytes '0'..'9': as signed bytes, v - '0' between 0 and 9.
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        digits = std::uint32_t(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)), _mm_cmplt_epi8(d, _mm_set1_epi8(10)))));
        points = std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
        ends = std::uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')))));
    };
    std::uint32_t d0, p0, e0, d1, p1, e1;
    masks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), d0, p0, e0);
    masks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), d1, p1, e1);
    const std::uint32_t ends = e0 | (e1 << 16);
    if (ends == 0) return nullptr;
    const int at = std::countr_zero(ends);   // at least 1: p is at a digit
    const std::uint32_t before = (std::uint32_t(1) << at) - 1;
    const std::uint32_t points = (p0 | (p1 << 16)) & before;
    // Digits and one point before the end, nothing else.
    if ((((d0 | (d1 << 16)) | points) & before) != before || points == 0 || (points & (points - 1)) != 0) return nullptr;
    const int int_len = std::countr_zero(points);
    const int frac_len = at - int_len - 1;
    if (int_len > 7 || frac_len < 1 || frac_len > 15 || int_len + frac_len > 19 || (int_len > 1 && *p == '0')) return nullptr;
    return p + at;
#else
    (void)p;
    (void)end;
    return nullptr;
#endif
}

#if defined(__SSE2__)
// Runs of set bits in the masks of one block after another: whether one reaches `k` bits (2 to 32). A run
// that crosses into a block is the one the last block ended with, counted on.
template <int K>
struct RunsBelow {
    int carried = 0;   // set bits the last block ended with
    [[gnu::always_inline]] bool reached(std::uint64_t now) {
        std::uint64_t r = now;   // bit i: bits i to i + n - 1 all set, n doubling up to K
        int n = 1;
        for (; 2 * n <= K; n *= 2) r &= r >> n;
        if (n < K) r &= r >> (K - n);
        if (r || carried + std::countr_one(now) >= K) return true;
        carried = now == ~std::uint64_t(0) ? carried + 64 : std::countl_one(now);
        return false;
    }
};

// The 64 bytes in `v` as a bit mask of those equal to c.
[[gnu::always_inline]] inline std::uint64_t byte_mask(const __m128i (&v)[4], char c) {
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) m |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], _mm_set1_epi8(c))) & 0xFFFF)) << (16 * k);
    return m;
}
#endif

// The end (past its ']') of the list whose items start at p when every item has the shape stand_in_reading_end
// reads as one, with ", " between them as the writer puts them; in `items` their number. Null for anything else
// (a blank, a sign, another shape), or near the end of the text: the list is then read item by item. 64 bytes
// are looked at a time as bit masks instead of each item on its own.
const char* stand_in_list_end(const char* p, const char* end, std::size_t& items) {
#if defined(__SSE2__)
    // Carried from one block to the next: the last byte's kinds, the parity of points and commas so far
    // (all ones while odd: inside an item's fraction), and the last block's masks that runs may cross.
    std::uint64_t comma_in = 0, space_in = 0, point_in = 0, digit_in = 0, parity = 0, zero_in = 0;
    RunsBelow<8> int_runs;
    RunsBelow<16> frac_runs;
    RunsBelow<21> num_runs;
    // Points counted per byte lane (each match is -1), summed before a lane can pass 255.
    std::size_t points = 0;
    __m128i lanes = _mm_setzero_si128();
    int in_lanes = 0;
    const auto sum_lanes = [&] {
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        points += std::size_t(_mm_cvtsi128_si32(sums)) + std::size_t(_mm_extract_epi16(sums, 4));
        lanes = _mm_setzero_si128();
        in_lanes = 0;
    };
    for (const char* b = p;; b += 64) {
        if (end - b < 64 + 32) return nullptr;
        __m128i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
        std::uint64_t digit = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i d = _mm_sub_epi8(v[k], _mm_set1_epi8('0'));
            const __m128i is = _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)), _mm_cmplt_epi8(d, _mm_set1_epi8(10)));
            digit |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(is) & 0xFFFF)) << (16 * k);
        }
        const std::uint64_t point = byte_mask(v, '.'), comma = byte_mask(v, ','), space = byte_mask(v, ' ');
        const std::uint64_t other = ~(digit | point | comma | space);
        // The body: up to the first byte of no reading, which must be the list's close.
        const bool last = other != 0;
        const int close = last ? std::countr_zero(other) : 64;
        if (last && b[close] != ']') return nullptr;
        const std::uint64_t body = last ? (std::uint64_t(1) << close) - 1 : ~std::uint64_t(0);
        const std::uint64_t upto = last ? body | (std::uint64_t(1) << close) : body;   // the close included
        const std::uint64_t d = digit & body, pt = point & body, c = comma & body, sp = space & body;
        const std::uint64_t after_space = (sp << 1) | space_in | (b == p ? 1 : 0);   // where items start
        // ", " between items, a digit first in each, a digit on each side of a point.
        if (((((c << 1) | comma_in) ^ sp) & upto) || (after_space & upto & ~d) || ((((pt << 1) | point_in) & upto & ~d)) ||
            (pt & ~((d << 1) | digit_in)))
            return nullptr;
        // Points and commas alternate, a point first: each item holds one point. The parity after each of them.
        std::uint64_t q = pt | c;
        for (int k = 1; k < 64; k *= 2) q ^= q << k;
        q ^= parity;
        if ((pt & ~q) || (c & q)) return nullptr;
        // At most 7 digits before the point, 15 after, 19 in all; a leading zero only before the point.
        const std::uint64_t int_d = d & ~q, frac_d = d & q, num = d | pt;
        if (int_runs.reached(int_d) || frac_runs.reached(frac_d) || num_runs.reached(num)) return nullptr;
        const std::uint64_t zero = after_space & byte_mask(v, '0');
        if ((zero & (d >> 1)) || (zero_in && (d & 1))) return nullptr;
        if (last) {
            if (!(q >> 63)) return nullptr;   // the last item without its point
            sum_lanes();
            items = points + std::size_t(std::popcount(pt));
            return b + close + 1;
        }
        for (int k = 0; k < 4; ++k) lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v[k], _mm_set1_epi8('.')));
        // Four a block in each lane: 63 blocks at most.
        if (++in_lanes == 63) sum_lanes();
        parity = (q >> 63) ? ~std::uint64_t(0) : 0;
        comma_in = c >> 63;
        space_in = sp >> 63;
        point_in = pt >> 63;
        digit_in = d >> 63;
        zero_in = zero >> 63;
    }
#else
    (void)p;
    (void)end;
    (void)items;
    return nullptr;
#endif
}

} // namespace

[[gnu::always_inline]] inline bool Parser::number_run_items(Json::array_t* items) {
    const auto take_real = [this, items](double v) __attribute__((always_inline)) {
        if (!_ints.empty()) flush_numbers(items);
        _reals.push(v);
    };
    const auto take_int = [this, items](std::int64_t v) __attribute__((always_inline)) {
        if (!_reals.empty()) flush_numbers(items);
        _ints.push(v);
    };
    const char* p = _p;
    // Unvalued readings (as quick_number has them) are only classified.
    const bool stand_in = _stand_in_readings && !_trace;
    // The length of the last separator read past blanks: a list written one item a line repeats
    // it, and the next number is then found where it was last time, checked by branches alone,
    // so that finding it does not wait on the blanks' bytes.
    std::size_t gap = 0;
    while (true) {
        const char* stood_in = stand_in && *p != '-' ? stand_in_reading_end(p, _end) : nullptr;
        if (stood_in) take_real(1.0);
        // A branch, not p + negative: the digits' load then need not wait for the sign's.
        const char* const q = stood_in      ? stood_in
                              : *p == '-' ? quick_number(p + 1, true, p, take_real, take_int)
                                          : quick_number(p, false, p, take_real, take_int);
        if (!q) {
            _p = p;
            return true;
        }
        if (_end - q >= 20 && q[0] == ',') {
            if (q[1] == ' ' && (decimal::is_digit(q[2]) || (q[2] == '-' && decimal::is_digit(q[3])))) {
                p = q + 2;
                continue;
            }
            if (gap && blanks_then_number(q + 1, gap - 1)) {
                if (_trace) _trace->separator(q, q + gap);
                p = q + gap;
                continue;
            }
            const char* n = past_blanks(q + 1, _end);
            if (_end - n >= 2 && (decimal::is_digit(*n) || (*n == '-' && decimal::is_digit(n[1])))) {
                if (_trace) _trace->separator(q, n);
                gap = std::size_t(n - q) <= 16 ? std::size_t(n - q) : 0;
                p = n;
                continue;
            }
        }
        _p = q;
        return false;
    }
}

// A list of readings (LogTopSpec::Use::readings) read whole as 1.0 each is its count alone: the list of that
// many items is most of what a listing's read would build and free.
Json Parser::list_end(Json& arr, Json::array_t* items) {
    if (_stand_in_readings && !_trace && items && items->empty() && _ints.empty() && !_reals.empty() &&
        std::all_of(_reals.begin(), _reals.end(), [](double v) { return v == 1.0; })) {
        const std::size_t n = _reals.size;
        _reals.clear();
        return readings_of_one(n);
    }
    flush_numbers(items);
    return std::move(arr);
}

Json Parser::list(int depth) {
    const bool first_only = std::exchange(_first_only, false);
    ++_p;
    std::size_t stood_in = 0;
    if (_stand_in_readings && !_trace && _build && depth < ALOG_MAX_DEPTH)
        if (const char* past = stand_in_list_end(_p, _end, stood_in)) {
            _p = past;
            return readings_of_one(stood_in);
        }
    // Json::array() would first look through its (empty) list of items.
    Json arr = _build ? Json(Json::value_t::array) : Json();
    const char* after = _p;
    skip_blank();
    canon(after, _p, {});
    if (peek() == ']') { ++_p; return arr; }
    Json::array_t* items = _build ? &arr.get_ref<Json::array_t&>() : nullptr;
    while (true) {
        // Numbers, most of a log, are gathered by kind.
        const char c = peek();
        if (depth < ALOG_MAX_DEPTH && ((c >= '0' && c <= '9') || (c == '-' && peek(1) >= '0' && peek(1) <= '9'))) {
            if (number_run(items)) {
                const char* sign_at = _p;
                if (*_p == '-') ++_p;
                number_to(sign_at != _p, sign_at, [this, items](auto v) __attribute__((always_inline)) {
                    using T = decltype(v);
                    if constexpr (std::is_same_v<T, double>) {
                        if (!_ints.empty()) flush_numbers(items);
                        _reals.push(v);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        if (!_reals.empty()) flush_numbers(items);
                        _ints.push(v);
                    } else {
                        flush_numbers(items);
                        if (items) items->push_back(std::move(v));
                    }
                });
            }
        } else {
            flush_numbers(items);
            Json item = value(depth + 1);
            if (items) items->push_back(std::move(item));
            // Past the first item of a list read for LogTopSpec::Use::first_item: read, not built (the
            // top level that asked builds again after it).
            if (first_only && items && items->size() == 1) {
                items = nullptr;
                _build = false;
            }
        }
        // ", " before the next item, as the writer puts it: nothing to skip or trace.
        if (_end - _p >= 3 && _p[0] == ',' && _p[1] == ' ' && !blank_or_close(_p[2])) {
            _p += 2;
            continue;
        }
        if (repeated_separator(depth)) continue;
        after = _p;
        skip_blank();
        expect_more();
        if (*_p == ',') {
            ++_p;
            skip_blank();
            if (peek() == ']') {
                canon(after, _p, {});
                ++_p;
                return list_end(arr, items);
            }
            canon(after, _p, ", ");
            note_separator(depth, after);
            continue;
        }
        if (*_p == ']') {
            canon(after, _p, {});
            ++_p;
            return list_end(arr, items);
        }
        fail("expected ',' or ']'");
    }
}

// Digits with single underscores between them; returns false when none were read.
bool Parser::digits(std::string& buf) {
    bool any = false;
    while (_p < _end) {
        char c = *_p;
        if (c >= '0' && c <= '9') {
            buf += c;
            any = true;
            ++_p;
        } else if (c == '_' && any && peek(1) >= '0' && peek(1) <= '9') {
            ++_p;
        } else {
            break;
        }
    }
    return any;
}

// The shape nearly every number of a log has: up to 7 integer digits (no leading zero),
// optionally a point and 1 to 15 digits, then ',' or ']'. The integer part is one load and the
// fraction two, each run of digits moved to the top of its word and valued at once, with no
// loop over the digits. p is at the first digit; returns the end of the number. Null, with
// nothing consumed, for every other text and near the end of the text: number_to reads it then.
// The common lengths of each part are told apart by branches, so that where the next number
// starts is a constant offset the CPU predicts rather than a value it must wait for: in a curve
// the lengths repeat, and each number's loads no longer wait on the last one's digits.
template <class PutReal, class PutInt>
[[gnu::always_inline]] inline const char* Parser::quick_number(const char* const p, bool negative, const char* sign_at, PutReal&& take_real, PutInt&& take_int) {
    if constexpr (std::endian::native != std::endian::little) {
        return nullptr;
    } else {
        if (_end - p < 24) return nullptr;
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        const std::uint64_t int_other = decimal::non_digit_bytes(w);
        if (int_other == 0) return nullptr;
        const int int_len = std::countr_zero(int_other) >> 3;   // at least 1: p is at a digit
        switch (int_len) {
        case 1: return quick_after_int(p, w, 1, negative, sign_at, take_real, take_int);
        case 2: return quick_after_int(p, w, 2, negative, sign_at, take_real, take_int);
        case 3: return quick_after_int(p, w, 3, negative, sign_at, take_real, take_int);
        default: return quick_after_int(p, w, int_len, negative, sign_at, take_real, take_int);
        }
    }
}

// quick_number past the integer part of int_len digits (a constant where the caller's branch
// settled it), the eight bytes from p in w.
template <class PutReal, class PutInt>
[[gnu::always_inline]] inline const char* Parser::quick_after_int(const char* const p, std::uint64_t w, const int int_len, bool negative,
                                                                 const char* sign_at, PutReal&& take_real, PutInt&& take_int) {
    static constexpr std::uint64_t ZEROS = 0x3030303030303030u;
    if (int_len > 1 && *p == '0') return nullptr;
    const std::uint64_t int_value = decimal::eight_digits((w - ZEROS) << (8 * (8 - int_len)));
    const char after_int = p[int_len];
    if (after_int == ',' || after_int == ']') {
        if (negative && int_value == 0) return nullptr;   // -0 is written 0
        const auto v = std::int64_t(int_value);
        take_int(negative ? -v : v);
        return p + int_len;
    }
    if (after_int != '.') return nullptr;
    const char* const f = p + int_len + 1;
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, f, 8);
    std::memcpy(&hi, f + 8, 8);
    const std::uint64_t lo_other = decimal::non_digit_bytes(lo);
    const std::uint64_t hi_other = decimal::non_digit_bytes(hi);
    const int frac_len = lo_other ? std::countr_zero(lo_other) >> 3 : 8 + (std::countr_zero(hi_other) >> 3);
    switch (frac_len) {
    case 1: return quick_fraction(p, f, int_len, int_value, lo, hi, lo_other, 1, negative, sign_at, take_real);
    case 2: return quick_fraction(p, f, int_len, int_value, lo, hi, lo_other, 2, negative, sign_at, take_real);
    default: return quick_fraction(p, f, int_len, int_value, lo, hi, lo_other, frac_len, negative, sign_at, take_real);
    }
}

// quick_number past the point: frac_len digits from f, in lo and hi.
template <class PutReal>
[[gnu::always_inline]] inline const char* Parser::quick_fraction(const char* const p, const char* const f, const int int_len,
                                                                const std::uint64_t int_value, const std::uint64_t lo,
                                                                const std::uint64_t hi, const std::uint64_t lo_other,
                                                                const int frac_len, bool negative, const char* sign_at,
                                                                PutReal&& take_real) {
    static constexpr std::uint64_t ZEROS = 0x3030303030303030u;
    static constexpr std::uint64_t POW10_U64[] = {1,         10,         100,         1000,         10000,
                                                  100000,    1000000,    10000000,    100000000,    1000000000,
                                                  10000000000, 100000000000, 1000000000000, 10000000000000,
                                                  100000000000000, 1000000000000000};
    static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (frac_len == 0 || frac_len == 16) return nullptr;
    const char* const q = f + frac_len;
    if (*q != ',' && *q != ']') return nullptr;
    if (int_len + frac_len > 19) return nullptr;   // beyond 64 bits
    // A reading only counted (LogTopSpec::Use::readings) is not valued: every path reads this
    // shape as a finite number, and one not negative as a reading in every file.
    if (_stand_in_readings && !negative && !_trace) {
        take_real(1.0);
        return q;
    }
    // Eight digits or fewer in the first load, the rest (at most 7) in the second.
    const std::uint64_t frac_value
        = lo_other ? decimal::eight_digits((lo - ZEROS) << (8 * (8 - frac_len)))
                   : decimal::eight_digits(lo - ZEROS) * POW10_U64[frac_len - 8]
                         + (frac_len > 8 ? decimal::eight_digits((hi - ZEROS) << (8 * (16 - frac_len))) : 0);
    const std::uint64_t m = int_value * POW10_U64[frac_len] + frac_value;
    if (m < 1000000000000000u) {   // at most 15 significant digits: exact quotient
        const double d = double(m) / POW10[frac_len];
        const double r = negative ? -d : d;
        // repr_layout, of which only these two tests can fail here.
        if (_trace && ((frac_len > 1 && q[-1] == '0') || (*p == '0' && !decimal::repr_layout(p, p + int_len, q)))) {
            _p = q;
            canon_number(sign_at, Json(r));
        }
        take_real(r);
        return q;
    }
    bool shortest = false;
    const std::optional<double> d = decimal::long_decimal(m, frac_len, shortest);
    if (!d) return nullptr;
    const double r = negative ? -*d : *d;
    // Settled while reading: repr's fixed range, and the fewest digits that read back.
    // At most 7 integer digits: below 1e16; from 1 up unless the integer part is 0.
    if (_trace && !(q[-1] != '0' && (*p != '0' || *d >= 1e-4) && shortest))
        _trace->real(sign_at, q, r);
    take_real(r);
    return q;
}

Json Parser::number(bool negative, const char* sign_at) {
    Json r;
    number_to(negative, sign_at, [&r](auto v) { r = Json(std::move(v)); });
    return r;
}

// Reads a number and hands it to `put` as an int64_t, a double or (from the careful path) a
// Json, so a list builds its items in place.
template <class Put>
void Parser::number_to(bool negative, const char* sign_at, Put&& put) {
    const char* const start = _p;
    // No blank and no plus between a minus and the digits, as the writer has it.
    const bool tight_sign = start - sign_at == (negative ? 1 : 0);
    const char* q = _p;
    // The digits' value as they are scanned; meaningful only for at most 19 of them.
    std::uint64_t acc = 0;
    q = decimal::scan_digits(q, _end, acc);
    const char* const int_end = q;
    bool is_real = false;
    std::ptrdiff_t frac_digits = 0;
    if (q < _end && *q == '.') {
        is_real = true;
        ++q;
        const char* const frac_start = q;
        q = decimal::scan_digits(q, _end, acc);
        frac_digits = q - frac_start;
    }
    const std::ptrdiff_t all_digits = (int_end - start) + frac_digits;
    bool plain = true;
    const bool has_exp = q < _end && (*q == 'e' || *q == 'E');
    if (has_exp) {
        is_real = true;
        ++q;
        if (q < _end && (*q == '+' || *q == '-')) ++q;
        const char* exp_start = q;
        while (q < _end && decimal::is_digit(*q)) ++q;
        plain = q != exp_start;
    }
    // A separator, nearly always, ends the number at once; else no name byte and no point may follow.
    if (q < _end && *q != ',' && *q != ']' && (is_ident_byte(static_cast<unsigned char>(*q)) || *q == '.')) plain = false;
    if (plain && !is_real) {
        const std::ptrdiff_t n = int_end - start;
        if (n > 0 && n <= 18 && (n == 1 || *start != '0')) {
            const auto v = std::int64_t(acc);
            _p = q;
            const std::int64_t r = negative ? -v : v;
            if (!tight_sign || (negative && v == 0)) canon_number(sign_at, Json(r));
            put(r);
            return;
        }
    } else if (plain) {
        bool few_digits = acc < 1000000000000000u;   // at most 15 significant digits
        bool shortest = false;
        const std::optional<double> fast = !has_exp && all_digits <= 19
                                               ? decimal::decimal_value(acc, -int(frac_digits), few_digits, shortest)
                                               : decimal::short_decimal(start, q, few_digits);
        if (fast && few_digits) {
            _p = q;
            const double r = negative ? -*fast : *fast;
            if (!tight_sign || has_exp || !decimal::repr_layout(start, int_end, q)) canon_number(sign_at, Json(r));
            put(r);
            return;
        }
        double d = fast.value_or(0.0);
        std::from_chars_result read{q, std::errc()};
        if (!fast) read = std::from_chars(start, q, d);
        if (read.ec == std::errc() && read.ptr == q) {
            _p = q;
            const double r = negative ? -d : d;
            if (!_trace) {
                put(r);
                return;
            }
            if (tight_sign) {
                const bool fixed_layout = !has_exp && all_digits <= 19 && frac_digits > 0 && q[-1] != '0'
                                          && int_end > start
                                          && (int_end - start == 1 || *start != '0');
                // Settled while reading: repr's fixed range, and the fewest digits that read back.
                if (fast && fixed_layout && d >= 1e-4 && d < 1e16 && shortest) {
                    put(r);
                    return;
                }
                // Any other spelling is settled when the text is fed.
                _trace->real(sign_at, q, r);
            } else {
                canon_number(sign_at, Json(r));
            }
            put(r);
            return;
        }
    }
    Json r = careful_number(negative);
    canon_number(sign_at, r);
    put(std::move(r));
}

Json Parser::careful_number(bool negative) {
    std::string buf;
    if (negative) buf += '-';
    const std::size_t int_start = buf.size();
    bool is_real = false;
    // Either part may be empty ("1.", ".5"); what was read is in buf, which from_chars below judges.
    (void)digits(buf);
    const std::string int_part = buf.substr(int_start);
    int exp_estimate = int(int_part.size());
    if (peek() == '.') {
        is_real = true;
        buf += '.';
        ++_p;
        (void)digits(buf);
    }
    if (peek() == 'e' || peek() == 'E') {
        is_real = true;
        buf += 'e';
        ++_p;
        if (peek() == '+' || peek() == '-') buf += *_p++;
        std::size_t before = buf.size();
        if (!digits(buf)) fail("exponent without digits");
        // Only a rough size is needed, to tell overflow from underflow.
        std::string_view e(buf.data() + before, buf.size() - before);
        int ev = e.size() > 6 ? 1000000 : std::stoi(std::string(e));
        exp_estimate += buf[before - 1] == '-' ? -ev : ev;
    }
    if (_p < _end && (*_p == 'j' || *_p == 'J')) fail("complex numbers are not accepted");
    if (_p < _end && (is_ident_byte(static_cast<unsigned char>(*_p)) || *_p == '.')) fail("malformed number");

    if (!is_real) {
        if (int_part.size() > 1 && int_part[0] == '0' && int_part.find_first_not_of('0') != std::string::npos)
            fail("integers may not have leading zeros");
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), n);
        if (ec == std::errc::result_out_of_range) fail("integer outside the 64-bit range");
        if (ec != std::errc() || ptr != buf.data() + buf.size()) fail("malformed integer");
        return n;
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Python reads an overflowing literal as infinity and an underflowing one as zero.
        const std::size_t first_nonzero = int_part.find_first_not_of('0');
        const bool huge = first_nonzero != std::string::npos && exp_estimate > 0;
        double mag = huge || exp_estimate > 300 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
    if (ec != std::errc() || ptr != buf.data() + buf.size()) fail("malformed number");
    return d;
}

} // namespace kt::literal
