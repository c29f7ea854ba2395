#include "logfile/canonical_text.h"

#include "logfile/alog_numbers.h"
#include "logfile/alog_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kt {

void CanonicalText::reset(std::string_view text) {
    source = text;
    patches.clear();
    patch_text.clear();
    reals.clear();
    traced = false;
}

CanonicalTrace::CanonicalTrace(CanonicalText& into, std::string_view source) : _out(into) { _out.reset(source); }

void CanonicalTrace::requote(const char* a, const char* b) {
    close_run();
    CanonicalText::Patch p{offset(a), offset(b), 0, 0};
    p.requote = true;
    _out.patches.push_back(p);
}

void CanonicalTrace::patch(const char* a, const char* b, std::string_view canonical) {
    close_run();
    _out.patches.push_back({offset(a), offset(b), _out.patch_text.size(), canonical.size()});
    _out.patch_text.append(canonical);
}

void CanonicalTrace::close_open_run() {
    CanonicalText::Patch run{offset(_run_from), offset(_run_to), 0, 0};
    run.separators = true;
    _out.patches.push_back(run);
    _run_from = _run_to = nullptr;
}

void CanonicalTrace::resume_run(const char* after) {
    auto& patches = _out.patches;
    if (_paused.second == after && !patches.empty() && patches.back().separators && offset(_paused.first) == patches.back().to) {
        _run_from = _out.source.data() + patches.back().from;
        patches.pop_back();
    }
    _paused = {};
}

void CanonicalTrace::finish() {
    close_run();
    _out.traced = !_lost;
    // Nearly always in order already; stable_sort would still take a buffer and merge.
    const auto before = [](const CanonicalText::Patch& a, const CanonicalText::Patch& b) { return a.from < b.from; };
    if (!std::is_sorted(_out.patches.begin(), _out.patches.end(), before))
        std::stable_sort(_out.patches.begin(), _out.patches.end(), before);
}

namespace {

int bit_length(unsigned __int128 v) {
    const auto hi = std::uint64_t(v >> 64);
    return hi ? 128 - __builtin_clzll(hi) : (std::uint64_t(v) ? 64 - __builtin_clzll(std::uint64_t(v)) : 0);
}

// Whether M * 10^-p, a fixed decimal of at most 17 significant digits that reads as `v`
// (1e-4 <= |v| < 1e16), is already the shortest round-trip text of v, as to_chars writes it,
// settled exactly in 128-bit integers at a fraction of to_chars' cost. In units of the last digit
// written, v is T; it reads back from every decimal in (T - lo, T + hi). The text is the shortest
// one when M is the closest to T of its length and no multiple of ten (a text with fewer digits)
// lies in that interval. False also where this is not settled without doubt (ties, a bound met
// exactly): to_chars decides those.
bool surely_shortest_fixed(std::uint64_t M, int p, double v) {
    using u128 = unsigned __int128;
    if (M == 0 || M % 10 == 0 || M >= 100000000000000000u || p < 1 || p >= int(decimal::POW5_U64.size())) return false;
    const auto bits = std::bit_cast<std::uint64_t>(std::fabs(v));
    const int biased = int(bits >> 52);
    if (biased == 0 || biased == 0x7FF) return false;
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t m = fraction | (std::uint64_t(1) << 52);   // v = m * 2^(biased - 1075)
    const u128 p5 = decimal::POW5_U64[std::size_t(p)];
    const u128 x = u128(m) * p5;                                      // T = x * 2^shift
    const int shift = biased - 1075 + p;
    // Everything scaled to integers: T, M and the bounds times 2^(2 - min(shift, 0)).
    u128 t = 0, hi = 0, scaled_m = 0;
    int m_shift = 2;
    if (shift >= 0) {
        if (bit_length(x) + shift + 2 > 120) return false;
        t = x << (shift + 2);
        hi = p5 << (shift + 1);
    } else {
        m_shift = 2 - shift;
        if (m_shift > 64) return false;
        t = x << 2;
        hi = p5 << 1;
    }
    scaled_m = u128(M) << m_shift;
    const u128 lo = fraction == 0 && biased > 1 ? hi >> 1 : hi;   // a power of two lies nearer its predecessor
    const u128 unit = u128(1) << m_shift;
    const u128 off = t > scaled_m ? t - scaled_m : scaled_m - t;
    if (2 * off >= unit) return false;
    const std::uint64_t below = M - M % 10;
    const u128 ten_below = u128(below) << m_shift;
    const u128 ten_above = u128(below + 10) << m_shift;
    return t - ten_below > lo && ten_above - t > hi;
}

// Gathers small pieces (separators, one number, a requoted key) in a room of its own, so the
// consumer sees few calls; a long piece goes to it as it stands.
class Gather {
public:
    explicit Gather(const std::function<void(std::string_view)>& consume) : _consume(consume) {}
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    void put(const char* p, std::size_t n) {
        if (n > ROOM - _used || n >= DIRECT) {
            put_long(p, n);
            return;
        }
        std::memcpy(_buf + _used, p, n);
        _used += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void flush() {
        if (_used) _consume(std::string_view(_buf, _used));
        _used = 0;
    }

private:
    static constexpr std::size_t ROOM = 1 << 14;
    static constexpr std::size_t DIRECT = 4096;   // pieces this long go to the consumer as they stand

    void put_long(const char* p, std::size_t n) {
        flush();
        if (n >= DIRECT) {
            _consume(std::string_view(p, n));
            return;
        }
        std::memcpy(_buf, p, n);
        _used = n;
    }

    const std::function<void(std::string_view)>& _consume;
    std::size_t _used = 0;
    char _buf[ROOM];
};

} // namespace

bool CanonicalText::feed(const std::function<void(std::string_view)>& consume) const {
    if (!traced) return false;
    Gather out(consume);
    const char* const base = source.data();
    std::size_t at = 0;   // the source is handed on up to here
    auto next_real = reals.begin();
    // The source up to `to`, each real in it as repr writes it.
    auto source_to = [&](std::size_t to) {
        for (; next_real != reals.end() && next_real->at < to; ++next_real) {
            const Real& r = *next_real;
            const std::string_view spelled = source.substr(r.at, r.size);
            char buf[REAL_TEXT_ROOM];
            // Within repr's fixed range, a spelling with a point that equals the shortest fixed form is
            // repr's own (both have the fewest digits that read back); only the others need repr.
            const double a = std::fabs(r.value);
            if (a >= 1e-4 && a < 1e16 && surely_shortest_fixed(r.mantissa, r.places, r.value)) continue;
            if (a >= 1e-4 && a < 1e16 && spelled.find('.') != spelled.npos) {
                const auto fixed = std::to_chars(buf, buf + sizeof buf, r.value, std::chars_format::fixed);
                if (fixed.ec == std::errc() && std::string_view(buf, std::size_t(fixed.ptr - buf)) == spelled) continue;
            }
            const std::string_view written(buf, std::size_t(put_real(buf, r.value) - buf));
            if (written == spelled) continue;
            out.put(base + at, r.at - at);
            out.put(written);
            at = r.at + r.size;
        }
        out.put(base + at, to - at);
        at = to;
    };
    const auto skip_blanks = [&](std::size_t to) {
        while (at < to && (base[at] == ' ' || base[at] == '\t' || base[at] == '\n' || base[at] == '\r')) ++at;
    };
    for (const Patch& p : patches) {
        if (next_real == reals.end() || next_real->at >= p.from) out.put(base + at, p.from - at);
        else source_to(p.from);
        at = p.from;
        if (p.requote) {
            out.put("'", 1);
            out.put(base + p.from + 1, p.to - p.from - 2);
            out.put("'", 1);
            at = p.to;
            continue;
        }
        if (!p.separators) {
            out.put(patch_text.data() + p.text_at, p.size);
            at = p.to;
            continue;
        }
        if (next_real == reals.end() || next_real->at >= p.to) {
            // No real in the span to spell again: the numbers as they stand, ", " between them.
            while (at < p.to) {
                const void* found = std::memchr(base + at, ',', p.to - at);
                const std::size_t comma = found ? std::size_t(static_cast<const char*>(found) - base) : p.to;
                out.put(base + at, comma - at);
                at = comma;
                if (!found) break;
                out.put(", ", 2);
                ++at;
                skip_blanks(p.to);
            }
            continue;
        }
        for (std::size_t comma = source.find(',', at); comma < p.to; comma = source.find(',', at)) {
            source_to(comma);
            out.put(", ", 2);
            at = comma + 1;
            skip_blanks(p.to);
        }
        source_to(p.to);
    }
    source_to(source.size());
    out.flush();
    return true;
}

} // namespace kt
