#include "logfile/alogfmt.h"

#include "core/atomic_file.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/roast_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <bit>
#include <charconv>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kt {

namespace {

// ---------------------------------------------------------------- writer

// Collects the text in a fixed buffer and hands it on in pieces: to a string (dumps) or to a hash
// (the id of a file without one), so the text of a large log never needs to exist whole.
class Sink {
public:
    explicit Sink(const std::function<void(std::string_view)>& flush) : _flush(flush) {}
    ~Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Room for n more bytes; n is at most RESERVE.
    char* room(std::size_t n) {
        if (_used + n > sizeof _buf) finish();
        return _buf + _used;
    }
    void commit(char* end) { _used = std::size_t(end - _buf); }
    void put(char c) { *room(1) = c; ++_used; }
    void put(std::string_view s) {
        while (!s.empty()) {
            if (_used == sizeof _buf) finish();
            const std::size_t n = std::min(s.size(), sizeof _buf - _used);
            std::memcpy(_buf + _used, s.data(), n);
            _used += n;
            s.remove_prefix(n);
        }
    }
    void finish() {
        if (_used) _flush(std::string_view(_buf, _used));
        _used = 0;
    }

    static constexpr std::size_t RESERVE = 64;

private:
    const std::function<void(std::string_view)>& _flush;
    std::size_t _used = 0;
    char _buf[1 << 16];
};

// Python's repr of a finite real, without allocating: the shortest round-trip digits, fixed for
// decimal exponents -4 to 15, else d.ddde+XX.
char* put_real(char* p, double x) {
    if (std::signbit(x)) *p++ = '-';
    const double ax = std::fabs(x);
    if (ax == 0.0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, ax, std::chars_format::scientific);
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', std::size_t(res.ptr - sci)));
    char digits[24];
    int n = 0;
    for (const char* c = sci; c < e; ++c) {
        if (*c != '.') digits[n++] = *c;
    }
    int exp = 0;
    std::from_chars(e + 2, res.ptr, exp);
    if (e[1] == '-') exp = -exp;
    const int decpt = exp + 1;   // ax = 0.DIGITS * 10^decpt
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
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -decpt; ++i) *p++ = '0';
        std::memcpy(p, digits, std::size_t(n));
        return p + n;
    }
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

// Eight bytes at a time: the high bit of each byte of x equal to c, exact for the lowest such byte
// (bits above it may be false).
constexpr std::uint64_t BYTE_ONES = 0x0101010101010101u;
constexpr std::uint64_t BYTE_HIGHS = 0x8080808080808080u;
constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (BYTE_ONES * c);
    return (y - BYTE_ONES) & ~y & BYTE_HIGHS;
}

// Past the spaces at p, eight at a time: the indent after a line break of an indented JSON file.
inline const char* past_spaces(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t LOWS = ~BYTE_HIGHS;
        while (end - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            const std::uint64_t y = x ^ (BYTE_ONES * ' ');
            // The high bit of each byte that is not a space: exact for every byte.
            if (const std::uint64_t other = ((y & LOWS) + LOWS) | y; (other & BYTE_HIGHS) != 0)
                return p + (std::countr_zero(other & BYTE_HIGHS) >> 3);
            p += 8;
        }
    }
    while (p < end && *p == ' ') ++p;
    return p;
}

// Printable ASCII without a quote or a backslash stands as it is; everything else takes repr.
bool plain_text(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: none below 0x20 or from 0x7F up, none a quote or a backslash. The
        // last word overlaps the one before it; a text shorter than a word is padded with blanks.
        constexpr std::uint64_t ONES = 0x0101010101010101u;
        constexpr std::uint64_t HIGH = 0x8080808080808080u;
        const auto bad = [](std::uint64_t x) {
            const std::uint64_t quote = x ^ (ONES * '\'');
            const std::uint64_t backslash = x ^ (ONES * '\\');
            return ((x | ((x + ONES) & HIGH))                 // 0x7F to 0xFF
                    | ((x - ONES * 0x20) & ~x)                 // below 0x20
                    | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash))
                   & HIGH;
        };
        std::uint64_t x = ONES * ' ';
        if (n < 8) {
            // Every byte of the text in one word, some twice (no library call for a short copy).
            if (n >= 4) {
                std::uint32_t a = 0, b = 0;
                std::memcpy(&a, p, 4);
                std::memcpy(&b, p + n - 4, 4);
                x = a | (std::uint64_t(b) << 32);
            } else if (n > 0) {
                x = (x << 24) | std::uint64_t(static_cast<unsigned char>(p[0]))
                    | (std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8)
                    | (std::uint64_t(static_cast<unsigned char>(p[n - 1])) << 16);
            }
            return bad(x) == 0;
        }
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, p + i, 8);
            if (bad(x)) return false;
        }
        std::memcpy(&x, p + n - 8, 8);
        return bad(x) == 0;
    }
    return std::all_of(p, p + n, [](char c) { return c >= 0x20 && c < 0x7F && c != '\'' && c != '\\'; });
}

// Whether repr writes the text as its own bytes in single quotes: plain_text, and also any text of
// printable characters beyond ASCII. Hangul syllables, the bulk of such text in our logs, are
// settled here; any other character beyond ASCII by repr itself.
bool repr_plain(std::string_view s) {
    if (plain_text(s)) return true;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F || c == '\\' || c == '\'') return false;
            ++i;
            continue;
        }
        // Three bytes from EA B0 80 (U+AC00) to ED 9E A3 (U+D7A3).
        if (c >= 0xEA && c <= 0xED && i + 2 < s.size()) {
            const long cp = ((long(c) & 0x0F) << 12) | ((long(s[i + 1]) & 0x3F) << 6) | (long(s[i + 2]) & 0x3F);
            if ((static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80
                && cp >= 0xAC00 && cp <= 0xD7A3) {
                i += 3;
                continue;
            }
        }
        const std::string repr = py_repr_text(s);
        return repr.size() == s.size() + 2 && repr.front() == '\'' && repr.compare(1, s.size(), s) == 0;
    }
    return true;
}

void put_text(Sink& out, const std::string& s) {
    if (!plain_text(s)) {
        out.put(py_repr_text(s));
        return;
    }
    out.put('\'');
    out.put(s);
    out.put('\'');
}

void write_value(const Json& v, Sink& out) {
    switch (v.type()) {
    case Json::value_t::null: out.put("None"); return;
    case Json::value_t::boolean: out.put(v.get<bool>() ? "True" : "False"); return;
    case Json::value_t::number_integer: {
        char* p = out.room(Sink::RESERVE);
        out.commit(std::to_chars(p, p + Sink::RESERVE, v.get<std::int64_t>()).ptr);
        return;
    }
    case Json::value_t::number_unsigned: {
        char* p = out.room(Sink::RESERVE);
        out.commit(std::to_chars(p, p + Sink::RESERVE, v.get<std::uint64_t>()).ptr);
        return;
    }
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
            out.put("None");
            return;
        }
        out.commit(put_real(out.room(Sink::RESERVE), d));
        return;
    }
    case Json::value_t::string: put_text(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
        out.put('[');
        bool first = true;
        for (const Json& item : v) {
            if (!first) out.put(", ");
            first = false;
            write_value(item, out);
        }
        out.put(']');
        return;
    }
    case Json::value_t::object: {
        out.put('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out.put(", ");
            first = false;
            put_text(out, it.key());
            out.put(": ");
            write_value(it.value(), out);
        }
        out.put('}');
        return;
    }
    case Json::value_t::binary:
        throw AlogTypeError(format_named(QStringLiteral("alog에 쓸 수 없는 값: {type}"), {{"type", "bytes"}}));
    case Json::value_t::discarded: break;
    }
    throw AlogTypeError(format_named(QStringLiteral("alog에 쓸 수 없는 값: {type}"), {{"type", "discarded"}}));
}

// ---------------------------------------------------------------- reader

struct ParseFailure {
    std::string message;
};

bool is_ident_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character a one-letter escape (\n, \t, \' and the like) stands for, or 0.
char escaped_char(char e) {
    switch (e) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
    }
}

// The character of an escape (at most U+10FFFF), `p` just after it. A surrogate escape pair
// (\ud83d\ude00, as JSON writers and Python's ensure_ascii produce for characters beyond the basic
// plane) is the one character it encodes, and p is moved past the second half. A surrogate without
// its partner names no character and has no UTF-8 form: it reads as U+FFFD, so one broken
// character in a note does not make a whole roast unreadable; what follows it is read on its own.
void append_escaped(std::string& out, std::uint32_t cp, const char*& p, const char* end) {
    if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        std::uint32_t low = 0;
        bool hex = true;
        for (int i = 2; i < 6; ++i) {
            const int h = hex_digit(p[i]);
            hex = hex && h >= 0;
            low = low * 16 + std::uint32_t(h < 0 ? 0 : h);
        }
        if (hex && low >= 0xDC00 && low <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            p += 6;
            return;
        }
    }
    append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
}

constexpr auto POW5_U64 = [] {
    std::array<std::uint64_t, 28> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
    return t;
}();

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
    if (M == 0 || M % 10 == 0 || M >= 100000000000000000u || p < 1 || p >= int(POW5_U64.size())) return false;
    const auto bits = std::bit_cast<std::uint64_t>(std::fabs(v));
    const int biased = int(bits >> 52);
    if (biased == 0 || biased == 0x7FF) return false;
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t m = fraction | (std::uint64_t(1) << 52);   // v = m * 2^(biased - 1075)
    const u128 p5 = POW5_U64[std::size_t(p)];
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

class QuickTop;

// Recursive descent over the literal subset; recursion is bounded by ALOG_MAX_DEPTH and every read
// checks the end pointer first.
class Parser {
    friend class QuickTop;   // its numbers are read and settled as here

public:
    Parser(std::string_view text, CanonicalText* canonical)
        : _begin(text.data()), _p(text.data()), _end(text.data() + text.size()), _canon(canonical) {
        // The buffers of the thread's last parse, taken over (a parse inside a parse finds them
        // empty): on a small file, allocating them again, beyond the allocator's small sizes, was a
        // tenth of the read.
        Scratch& kept = scratch();
        _reals.store.swap(kept.reals);
        _ints.store.swap(kept.ints);
        _entries.swap(kept.entries);
        _entries.clear();
        _slots.swap(kept.slots);
        _slots.clear();
        _entries.reserve(64);   // an Artisan file's top level, so its entries are not moved as they grow
    }
    ~Parser() {
        // Handed back unless a huge file grew them: a thread keeps a few KiB, not a large file's list.
        constexpr std::size_t KEEP = 1 << 14;
        Scratch& kept = scratch();
        if (_reals.store.size() <= KEEP) _reals.store.swap(kept.reals);
        if (_ints.store.size() <= KEEP) _ints.store.swap(kept.ints);
        _entries.clear();
        if (_entries.capacity() <= 1024) _entries.swap(kept.entries);
        _slots.clear();
        if (_slots.capacity() <= KEEP) _slots.swap(kept.slots);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Json document() {
        skip_blank();
        canon(_begin, _p, {});
        Json v = value(1);
        const char* after = _p;
        skip_blank();
        if (_p != _end) fail("unexpected text after the value");
        canon(after, _end, {});
        return v;
    }

    // Offset of the first JSON word (true, false, null) read, or -1.
    std::ptrdiff_t json_word_offset() const { return _json_word_at; }

private:
    const char* _begin;
    const char* _p;
    const char* _end;
    CanonicalText* _canon;   // null: no trace wanted
    bool _canon_lost = false;
    // False while a value is read only to be traced and checked (LogTopSpec::Use::skip): lists,
    // mappings and texts are then left unbuilt and read as null.
    bool _build = true;
    std::string_view _keep;
    // The open span of numbers whose separators are not all ", " (JSON's "," and its indented
    // form): one patch for a whole list instead of one per number. Opened by number_run, or by
    // list just before it calls number_run again; closed when number_run returns.
    const char* _run_from = nullptr;
    const char* _run_to = nullptr;
    std::pair<const char*, const char*> _run_paused;   // a number read outside the run before it
    std::ptrdiff_t _json_word_at = -1;
    // The numbers of the list being read, a run of one kind at a time, added to the list at once:
    // each Json is then built in place by one range insert, and a list of one kind is allocated
    // once at its length. Empty whenever another item is read, so nested lists share them.
    // A growing buffer whose push stays inline in the number loop.
    template <class T>
    struct Run {
        std::vector<T> store;
        std::size_t size = 0;
        [[gnu::always_inline]] void push(T v) {
            if (size == store.size()) grow();
            store[size++] = v;
        }
        [[gnu::noinline]] void grow() { store.resize(store.empty() ? 256 : 2 * store.size()); }
        bool empty() const { return size == 0; }
        const T* begin() const { return store.data(); }
        const T* end() const { return store.data() + size; }
        void clear() { size = 0; }
    };
    Run<double> _reals;
    Run<std::int64_t> _ints;
    std::vector<std::pair<std::string, Json>> _entries;   // entries of the mappings being read, innermost last
    std::vector<std::uint32_t> _slots;                   // key tables of the mappings being read, innermost last
    struct Scratch {
        std::vector<double> reals;
        std::vector<std::int64_t> ints;
        std::vector<std::pair<std::string, Json>> entries;
        std::vector<std::uint32_t> slots;
    };

    // A key's hash for the tables: eight bytes a step, every byte counted (a file may hold many
    // keys alike but for one byte).
    static std::size_t key_hash(std::string_view key) {
        std::uint64_t h = 0x9E3779B97F4A7C15u ^ key.size();
        const char* p = key.data();
        std::size_t n = key.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDu;
            h ^= h >> 29;
        }
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
        h = (h ^ w) * 0xC4CEB9FE1A85EC53u;
        return std::size_t(h ^ (h >> 32));
    }
    static Scratch& scratch() {
        thread_local Scratch kept;
        return kept;
    }

public:
    bool canon_lost() const { return _canon_lost; }

private:
    // The source span [a, b) stands for `canonical` in the text dumps writes. Mostly called with
    // a separator that is already as written, so the match is checked before anything else.
    void canon(const char* a, const char* b, std::string_view canonical) {
        if (!_canon) return;
        const auto n = std::size_t(b - a);
        if (n == canonical.size()) {
            if (n == 0) return;
            if (n <= 2 && a[0] == canonical[0] && (n == 1 || a[1] == canonical[1])) return;
            if (std::memcmp(a, canonical.data(), n) == 0) return;
        }
        patch(a, b, canonical);
    }
    [[gnu::noinline]] void requote(const char* a, const char* b) {
        close_run();
        CanonicalText::Patch p{std::size_t(a - _begin), std::size_t(b - _begin), 0, 0};
        p.requote = true;
        _canon->patches.push_back(p);
    }
    [[gnu::noinline]] void patch(const char* a, const char* b, std::string_view canonical) {
        close_run();
        _canon->patches.push_back({std::size_t(a - _begin), std::size_t(b - _begin), _canon->patch_text.size(), canonical.size()});
        _canon->patch_text.append(canonical);
    }
    // The separator [a, b) of two numbers in a row, "," and blanks, which the writer spells ", ".
    void run_separator(const char* a, const char* b) {
        if (!_run_from) _run_from = a;
        _run_to = b;
    }
    // A run closed before the number just read, which ends at `after`, goes on from there.
    void resume_run(const char* after) {
        auto& patches = _canon->patches;
        if (_run_paused.second == after && !patches.empty() && patches.back().separators
            && _begin + patches.back().to == _run_paused.first) {
            _run_from = _begin + patches.back().from;
            patches.pop_back();
        }
        _run_paused = {};
    }
    void close_run() {
        if (!_run_from) return;
        CanonicalText::Patch run{std::size_t(_run_from - _begin), std::size_t(_run_to - _begin), 0, 0};
        run.separators = true;
        _canon->patches.push_back(run);
        _run_from = _run_to = nullptr;
    }

    static std::string text_form(const std::string& s) {
        return repr_plain(s) ? "'" + s + "'" : py_repr_text(s);
    }

    void canon_text(const char* a, const char* b, const std::string& s) {
        if (!_canon) return;
        const auto n = std::size_t(b - a);
        if (n == s.size() + 2 && a[0] == '\'' && b[-1] == '\'' && std::memcmp(a + 1, s.data(), s.size()) == 0 && repr_plain(s))
            return;
        canon(a, b, text_form(s));
    }

    void canon_number(const char* a, const Json& v) {
        if (!_canon) return;
        char buf[Sink::RESERVE];
        char* e = buf;
        if (v.is_number_integer()) {
            e = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr;
        } else if (const double d = v.get<double>(); std::isfinite(d)) {
            e = put_real(buf, d);
        } else {
            std::memcpy(buf, "None", 4);
            e = buf + 4;
        }
        canon(a, _p, std::string_view(buf, std::size_t(e - buf)));
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseFailure{what + " at offset " + std::to_string(_p - _begin)};
    }

    bool at_end() const { return _p >= _end; }
    char peek(std::ptrdiff_t ahead = 0) const { return (_end - _p) > ahead ? _p[ahead] : '\0'; }

    // The bytes skip_blank acts on (a blank, a comment, a line continuation).
    static constexpr auto BLANK_START = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '#', '\\'}) t[c] = true;
        return t;
    }();

    void skip_blank() {
        // Nearly always at a value or a separator already: one look-up settles it.
        if (_p < _end && !BLANK_START[static_cast<unsigned char>(*_p)]) return;
        while (_p < _end) {
            char c = *_p;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                ++_p;
            } else if (c == '#') {
                while (_p < _end && *_p != '\n' && *_p != '\r') ++_p;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r'))) {
                _p += 2;
                if (_p < _end && _p[-1] == '\r' && *_p == '\n') ++_p;
            } else {
                break;
            }
        }
    }

    // What skip_blank or the end of a list would act on.
    static bool blank_or_close(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '#' || c == '\\' || c == ']';
    }

    void expect_more() const {
        if (_p >= _end) fail("unexpected end of text");
    }

    Json value(int depth) {
        if (depth > ALOG_MAX_DEPTH) fail("nesting deeper than " + std::to_string(ALOG_MAX_DEPTH) + " levels");
        expect_more();
        const char c = *_p;
        switch (c) {
        case '{': return dict(depth);
        case '[': return list(depth);
        case '(': return paren(depth);
        case '\'':
        case '"': return texts();
        case '-':
        case '+': return signed_number();
        default: break;
        }
        if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) return number(false, _p);
        if (is_ident_byte(static_cast<unsigned char>(c))) return word();
        fail(std::string("unexpected character '") + c + "'");
    }

    // Entries of the mapping being read are gathered with movable keys first, on the parser's
    // stack of entries (a nested mapping is done before the next entry of this one is pushed): a
    // mapping's own vector holds const keys, so each time it grew it would copy every value read
    // so far, whole curves included. Once a mapping grows, its keys are found by open addressing:
    // entry number + 1, 0 free. The table lies on the parser's stack of slots, above those of the
    // mappings around it (a nested mapping is done before this one's table is used again).
    struct KeyTable {
        std::size_t base = 0;        // first entry of the mapping on _entries
        std::size_t slot_base = 0;   // its table on _slots
        std::size_t slot_count = 0;
    };
    std::uint32_t& slot_of(const KeyTable& t, std::string_view key) {
        const std::size_t mask = t.slot_count - 1;
        std::uint32_t* const slots = _slots.data() + t.slot_base;
        std::size_t i = key_hash(key) & mask;
        while (slots[i] != 0 && _entries[t.base + slots[i] - 1].first != key) i = (i + 1) & mask;
        return slots[i];
    }
    // A repeated key keeps its first place and takes the last value, as Python's dict does.
    void add_entry(KeyTable& t, std::string&& key, Json&& v) {
        const std::size_t count = _entries.size() - t.base;
        std::size_t found = count;
        if (count <= 16) {
            for (std::size_t i = 0; i < count; ++i) {
                if (_entries[t.base + i].first == key) { found = i; break; }
            }
        } else {
            if (t.slot_count < 2 * (count + 1)) {
                t.slot_count = std::bit_ceil(4 * (count + 1));
                _slots.resize(t.slot_base);
                _slots.resize(t.slot_base + t.slot_count, 0);
                for (std::size_t i = 0; i < count; ++i) slot_of(t, _entries[t.base + i].first) = std::uint32_t(i + 1);
            }
            std::uint32_t& slot = slot_of(t, key);
            if (slot != 0) found = slot - 1;
            else slot = std::uint32_t(count + 1);   // the entry pushed below
        }
        if (found < count) {
            _entries[t.base + found].second = std::move(v);
            _canon_lost = true;
        } else {
            _entries.emplace_back(std::move(key), std::move(v));
        }
    }
    // The mapping of the entries from t.base on, taken off the stack; only those named `keep` where
    // it is given.
    Json take_entries(const KeyTable& t, std::string_view keep = {}) {
        Json obj = Json::object();
        auto& out = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
        out.reserve(keep.empty() ? _entries.size() - t.base : 1);
        for (auto it = _entries.begin() + std::ptrdiff_t(t.base); it != _entries.end(); ++it) {
            if (keep.empty() || it->first == keep) out.emplace_back(std::move(it->first), std::move(it->second));
        }
        _entries.erase(_entries.begin() + std::ptrdiff_t(t.base), _entries.end());
        return obj;
    }
    struct DropSlots {
        std::vector<std::uint32_t>& slots;
        std::size_t base;
        ~DropSlots() { slots.resize(base); }
    };

    // A key of one literal whose bytes are its text (no escape, no literal joined to it), left in
    // the source and traced as texts_into would trace it: most keys are, and most are never built.
    bool plain_key(std::string_view& view) {
        const char* const start = _p;
        const char q = *_p;
        if (peek(1) == q && peek(2) == q) return false;
        const char* const close = plain_run_end(_p + 1, _end, q);
        if (close >= _end || *close != q) return false;
        const std::string_view text(start + 1, std::size_t(close - start - 1));
        if (_canon && !repr_plain(text)) return false;
        _p = close + 1;
        skip_blank();
        const bool joined = peek() == '\'' || peek() == '"' || at_prefixed_text();
        _p = close + 1;
        if (joined) {
            _p = start;
            return false;
        }
        if (_canon && q == '"') requote(start, _p);
        view = text;
        return true;
    }
    static std::string key_of(std::string_view view, std::string& key) {
        return view.data() ? std::string(view) : std::move(key);
    }

    // The entries of a mapping, _p at its brace: `entry(view, key)` reads each value (at its first
    // byte) and keeps it. The key is `view` where that is set (plain_key), else `key`.
    template <class Entry>
    void entries(int depth, Entry&& entry) {
        ++_p;
        const char* after = _p;
        skip_blank();
        canon(after, _p, {});
        if (peek() == '}') {
            ++_p;
            return;
        }
        while (true) {
            std::string key;
            std::string_view view;   // the key as it stands in the source, where it was not built
            if (peek() == '\'' || peek() == '"') {
                if (!plain_key(view)) texts_into(key);
            } else {
                const char* key_at = _p;
                const std::size_t mark = _canon ? _canon->patches.size() : 0;
                const std::size_t real_mark = _canon ? _canon->reals.size() : 0;
                // Built whatever is being skipped: a list must still be refused as a key.
                const bool build = std::exchange(_build, true);
                key = key_text(value(depth + 1));
                _build = build;
                if (_canon) {
                    _canon->patches.resize(mark);
                    _canon->reals.resize(real_mark);
                    canon(key_at, _p, text_form(key));
                }
            }
            after = _p;
            skip_blank();
            expect_more();
            if (*_p != ':') fail(*_p == ',' || *_p == '}' ? "sets are not accepted" : "expected ':'");
            ++_p;
            skip_blank();
            canon(after, _p, ": ");
            entry(view, key);
            after = _p;
            skip_blank();
            expect_more();
            if (*_p == ',') {
                ++_p;
                skip_blank();
                if (peek() == '}') { canon(after, _p, {}); ++_p; return; }
                canon(after, _p, ", ");
                continue;
            }
            if (*_p == '}') { canon(after, _p, {}); ++_p; return; }
            fail("expected ',' or '}'");
        }
    }

    Json dict(int depth) {
        // The one key a mapping read for LogTopSpec::Use::one_member keeps; its others are skipped.
        const std::string_view keep = std::exchange(_keep, {});
        const bool build = _build;
        KeyTable table{_entries.size(), _slots.size(), 0};
        DropSlots drop_slots{_slots, table.slot_base};
        entries(depth, [&](std::string_view view, std::string& key) {
            std::string k = key_of(view, key);
            if (!keep.empty()) _build = build && k == keep;
            Json v = value(depth + 1);
            _build = build;
            // Skipped entries are still pushed (as null), so a repeated key is seen as loads sees it.
            add_entry(table, std::move(k), std::move(v));
        });
        if (!build) {
            _entries.erase(_entries.begin() + std::ptrdiff_t(table.base), _entries.end());
            return Json();
        }
        return take_entries(table, keep);
    }

public:
    // The top level as LogTopSpec sorts it (see loads_log_top); false where the text is not a
    // mapping.
    bool document_top(const LogTopSpec& spec, LogTop& top) {
        skip_blank();
        canon(_begin, _p, {});
        if (peek() != '{') return false;
        // A LogTop read into again may hold an earlier file's values: freed leaves first.
        for (Json& v : top.known) discard_tree(v);
        top.known.resize(spec.count);
        top.present.assign(spec.count, 0);
        top.carried_before.assign(spec.count, 0);
        KeyTable carried{_entries.size(), _slots.size(), 0};
        DropSlots drop_slots{_slots, carried.slot_base};
        entries(1, [&](std::string_view view, std::string& key) {
            const int index = spec.classify(view.data() ? view : std::string_view(key));
            if (index < 0) {
                std::string k = key_of(view, key);
                add_entry(carried, std::move(k), value(2));
                return;
            }
            const auto i = std::size_t(index);
            const LogTopSpec::Use use = spec.uses[i];
            _build = use != LogTopSpec::Use::skip;
            if (use == LogTopSpec::Use::one_member && peek() == '{') _keep = spec.member;
            Json v = value(2);
            _build = true;
            _keep = {};
            if (top.present[i]) {
                _canon_lost = true;   // as a repeated key of a mapping
            } else {
                top.present[i] = 1;
                top.carried_before[i] = _entries.size() - carried.base;
            }
            top.known[i] = std::move(v);
        });
        top.carried = take_entries(carried);
        const char* after = _p;
        skip_blank();
        if (_p != _end) fail("unexpected text after the value");
        canon(after, _end, {});
        return true;
    }

private:
    std::string key_text(Json key) {
        switch (key.type()) {
        case Json::value_t::string: return std::move(key.get_ref<std::string&>());
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return dumps(key);
        default: fail("a list cannot be a mapping key");
        }
    }

    void flush_numbers(Json::array_t* items) {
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

    static bool is_run_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    static bool run_blanks(const char* a, const char* b) { return std::all_of(a, b, is_run_blank); }

    // Numbers in a row from _p on (at a digit, or a minus and a digit), each of the shape
    // quick_number reads and separated by ", " as the writer puts them, or by "," and any blanks
    // as JSON writers do (compact, or one item a line): the loop over a log's curves, apart from
    // list's other paths so that its state stays in registers. Leaves _p after its last number
    // and returns false, or returns true with _p at a number it did not read.
    [[gnu::noinline]] bool number_run(Json::array_t* items) {
        const bool more = number_run_items(items);
        if (_canon) close_run();
        return more;
    }
    [[gnu::always_inline]] bool number_run_items(Json::array_t* items) {
        const auto take_real = [this, items](double v) __attribute__((always_inline)) {
            if (!_ints.empty()) flush_numbers(items);
            _reals.push(v);
        };
        const auto take_int = [this, items](std::int64_t v) __attribute__((always_inline)) {
            if (!_reals.empty()) flush_numbers(items);
            _ints.push(v);
        };
        const char* p = _p;
        while (true) {
            // A branch, not p + negative: the digits' load then need not wait for the sign's.
            const char* const q = *p == '-' ? quick_number(p + 1, true, p, take_real, take_int)
                                            : quick_number(p, false, p, take_real, take_int);
            if (!q) {
                _p = p;
                return true;
            }
            if (_end - q >= 4 && q[0] == ',') {
                if (q[1] == ' ' && (is_digit(q[2]) || (q[2] == '-' && is_digit(q[3])))) {
                    p = q + 2;
                    if (_run_from) _run_to = p;
                    continue;
                }
                const char* n = q + 1;
                while (n < _end && is_run_blank(*n)) ++n;
                if (_end - n >= 2 && (is_digit(*n) || (*n == '-' && is_digit(n[1])))) {
                    if (_canon) run_separator(q, n);
                    p = n;
                    continue;
                }
            }
            _p = q;
            return false;
        }
    }

    Json list(int depth) {
        ++_p;
        // Json::array() would first look through its (empty) list of items.
        Json arr = _build ? Json(Json::value_t::array) : Json();
        const char* after = _p;
        skip_blank();
        canon(after, _p, {});
        if (peek() == ']') { ++_p; return arr; }
        Json::array_t* const items = _build ? &arr.get_ref<Json::array_t&>() : nullptr;
        while (true) {
            // Numbers, most of a log, are gathered by kind.
            const char c = peek();
            if (depth < ALOG_MAX_DEPTH && ((c >= '0' && c <= '9') || (c == '-' && peek(1) >= '0' && peek(1) <= '9'))) {
                if (number_run(items)) {
                    const char* sign_at = _p;
                    const std::size_t patched = _canon ? _canon->patches.size() : 0;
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
                    // Spelled as written: a run that ended before it may go on after it.
                    if (_canon && _canon->patches.size() == patched) _run_paused = {sign_at, _p};
                }
            } else {
                flush_numbers(items);
                Json item = value(depth + 1);
                if (items) items->push_back(std::move(item));
            }
            // ", " before the next item, as the writer puts it: nothing to skip or trace.
            if (_end - _p >= 3 && _p[0] == ',' && _p[1] == ' ' && !blank_or_close(_p[2])) {
                _p += 2;
                continue;
            }
            after = _p;
            skip_blank();
            expect_more();
            if (*_p == ',') {
                ++_p;
                skip_blank();
                if (peek() == ']') {
                    canon(after, _p, {});
                    ++_p;
                    flush_numbers(items);
                    return arr;
                }
                // Before a number, as JSON writers put it: the start of a run (see number_run).
                if (_canon && depth < ALOG_MAX_DEPTH && *after == ',' && run_blanks(after + 1, _p)
                    && (is_digit(peek()) || (peek() == '-' && is_digit(peek(1))))) {
                    resume_run(after);
                    run_separator(after, _p);
                    continue;
                }
                canon(after, _p, ", ");
                continue;
            }
            if (*_p == ']') {
                canon(after, _p, {});
                ++_p;
                flush_numbers(items);
                return arr;
            }
            fail("expected ',' or ']'");
        }
    }

    // (x) is x itself; (), (x,) and (x, y) are tuples, read as lists.
    // The trace's patches of the parentheses are pushed after those inside; loads sorts them.
    Json paren(int depth) {
        const char* open = _p;
        ++_p;
        skip_blank();
        if (peek() == ')') { ++_p; canon(open, _p, "[]"); return _build ? Json::array() : Json(); }
        const char* first_at = _p;
        Json first = value(depth + 1);
        const char* after = _p;
        skip_blank();
        expect_more();
        if (*_p == ')') {
            ++_p;
            canon(open, first_at, {});
            canon(after, _p, {});
            return first;
        }
        if (*_p != ',') fail("expected ',' or ')'");
        canon(open, first_at, "[");
        Json arr = _build ? Json::array() : Json();
        if (_build) arr.push_back(std::move(first));
        while (true) {
            ++_p;   // the comma
            skip_blank();
            if (peek() == ')') { ++_p; canon(after, _p, "]"); return arr; }
            canon(after, _p, ", ");
            Json item = value(depth + 1);
            if (_build) arr.push_back(std::move(item));
            after = _p;
            skip_blank();
            expect_more();
            if (*_p == ')') { ++_p; canon(after, _p, "]"); return arr; }
            if (*_p != ',') fail("expected ',' or ')'");
        }
    }

    static bool is_repair_word(std::string_view w) { return w == "NaN" || w == "nan" || w == "inf" || w == "Infinity"; }

    // A word the reader refuses, read from `start` up to _p. When the end of the text cut short a
    // word it accepts there (or a string prefix), the text ends early, whatever the word was to be.
    enum class WordAt { bare, after_minus, after_plus };
    [[noreturn]] void refuse_word(const char* start, std::string_view w, WordAt at) {
        static constexpr std::string_view WORDS[] = {"NaN", "nan", "inf", "Infinity", "True", "False", "None",
                                                     "true", "false", "null", "u'", "U'", "r'", "R'"};
        const std::size_t accepted = at == WordAt::bare ? std::size(WORDS) : at == WordAt::after_minus ? 4 : 0;
        const auto cut_of = [w](std::string_view word) { return w.size() < word.size() && word.starts_with(w); };
        if (_p == _end && std::any_of(WORDS, WORDS + accepted, cut_of)) fail("unexpected end of text");
        _p = start;
        if (at != WordAt::bare) fail("a sign must stand before a number");
        fail("names are not accepted: '" + std::string(w.substr(0, 40)) + "'");
    }

    std::string_view scan_word() {
        const char* start = _p;
        while (_p < _end && is_ident_byte(static_cast<unsigned char>(*_p))) ++_p;
        return {start, std::size_t(_p - start)};
    }

    // A string prefix (u, r) directly before a quote.
    bool at_prefixed_text() const {
        char c = peek();
        char q = peek(1);
        return (c == 'u' || c == 'U' || c == 'r' || c == 'R') && (q == '\'' || q == '"');
    }

    Json word() {
        if (at_prefixed_text()) return texts();
        char c = peek();
        if ((c == 'b' || c == 'B' || c == 'f' || c == 'F') && (peek(1) == '\'' || peek(1) == '"'))
            fail("byte and formatted texts are not accepted");
        const char* start = _p;
        std::string_view w = scan_word();
        if (w == "True") return true;
        if (w == "False") return false;
        if (w == "None") return nullptr;
        if (is_repair_word(w)) {
            canon(start, _p, "None");
            return nullptr;
        }
        if (w == "true" || w == "false" || w == "null") {
            if (_json_word_at < 0) _json_word_at = start - _begin;
            canon(start, _p, w == "null" ? "None" : w == "true" ? "True" : "False");
            return w == "null" ? Json() : Json(w == "true");
        }
        refuse_word(start, w, WordAt::bare);
    }

    Json signed_number() {
        const char* sign_at = _p;
        const bool negative = *_p == '-';
        ++_p;
        skip_blank();
        expect_more();
        char c = *_p;
        if ((c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) return number(negative, sign_at);
        if (is_ident_byte(static_cast<unsigned char>(c))) {
            const char* start = _p;
            std::string_view w = scan_word();
            // Repair of non-finite numbers: the minus before the word is dropped.
            if (negative && is_repair_word(w)) {
                canon(sign_at, _p, "None");
                return nullptr;
            }
            refuse_word(start, w, negative ? WordAt::after_minus : WordAt::after_plus);
        }
        fail("a sign must stand before a number");
    }

    // Digits with single underscores between them; returns false when none were read.
    bool digits(std::string& buf) {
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

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The value of eight digits in x, the first in the lowest byte, each already less '0'.
    static std::uint32_t eight_digits(std::uint64_t x) {
        x = x * 10 + (x >> 8);   // pairs
        return std::uint32_t((((x & 0x000000FF000000FFu) * (100 + (1000000ull << 32)))
                              + (((x >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32);
    }

    // Non-zero in each byte of x up to the first that is not 0x30-0x39: its high nibble is not 3,
    // or adding 6 carries out of it. Digits never carry into the next byte.
    static std::uint64_t non_digit_bytes(std::uint64_t x) {
        return ((x & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u)
               | (((x + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) ^ 0x3030303030303030u);
    }

    // The run of digits from q on, read eight bytes at a time (a long real has 14 or more): acc
    // takes their value (meaningful only for at most 19 digits in all); returns the end of the run.
    [[gnu::always_inline]] const char* scan_digits(const char* q, std::uint64_t& acc) const {
        static constexpr std::uint64_t POW10_8[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
        if constexpr (std::endian::native == std::endian::little) {
            while (_end - q >= 8) {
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
        while (q < _end && is_digit(*q)) acc = acc * 10 + std::uint64_t(*q++ - '0');
        return q;
    }

    // The decimal [p, end) (digits, an optional point and exponent) as a correctly rounded double,
    // without a library call for the short forms roast files hold: at most 15 significant digits
    // and a power of ten within 10^±22 is one exact multiplication or division of two exactly held
    // doubles (Clinger's fast path; `few_digits` set). nullopt for everything else, which
    // from_chars reads: for the 17 digits of a shortest reading it is faster than rounding from
    // 128-bit integers, whose division alone costs tens of cycles on some CPUs.
    static std::optional<double> short_decimal(const char* p, const char* end, bool& few_digits) {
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
            if (mantissa != 0 || c != '0') ++significant;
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
                if (e > 400) return std::nullopt;
            }
            exp10 += minus ? -e : e;
        }
        few_digits = significant <= 15;
        return decimal_value(mantissa, exp10, few_digits);
    }

    // mantissa * 10^exp10 for a mantissa of at most 19 digits; few_digits as above, cleared when
    // the fast path does not apply.
    static std::optional<double> decimal_value(std::uint64_t mantissa, int exp10, bool& few_digits) {
        bool shortest = false;
        return decimal_value(mantissa, exp10, few_digits, shortest);
    }
    // The same; `shortest` is set when the long path also found mantissa * 10^exp10 to be the
    // shortest text of the result (see interval_side).
    static std::optional<double> decimal_value(std::uint64_t mantissa, int exp10, bool& few_digits, bool& shortest) {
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

    // m * 10^-k for 1 <= k <= 22 and a mantissa of up to 19 digits: m times the double nearest
    // 10^-k is within two units in the last place of the exact value, and the double whose rounding
    // interval holds m * 10^-k strictly inside is found among its neighbours by exact 128-bit
    // integer comparison, far cheaper than from_chars. nullopt where m * 10^-k meets a bound of
    // an interval (a tie): from_chars reads those.
    [[gnu::always_inline]] static std::optional<double> long_decimal(std::uint64_t m, int k, bool& shortest) {
        double v = 0.0;
        if (!long_decimal_to(m, k, shortest, v)) return std::nullopt;
        return v;
    }
    // The same into `v`, false for nullopt: in a loop of numbers, an optional assembled in memory
    // and read back whole stalls on every number.
    [[gnu::always_inline]] static bool long_decimal_to(std::uint64_t m, int k, bool& shortest, double& v) {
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
    [[gnu::noinline]] static std::optional<double> long_decimal_careful(std::uint64_t m, int k, double v, bool& shortest) {
        for (int tries = 0; tries < 4; ++tries) {
            const int side = interval_side(m, k, v, shortest);
            if (side == 0) return v;
            if (side == 2) return std::nullopt;
            // The neighbour of a positive normal double (interval_side settles only those).
            v = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) + (side < 0 ? -1 : 1));
        }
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
    [[gnu::always_inline]] static Interval interval_of(std::uint64_t m, int k, std::uint64_t bits) {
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
    [[gnu::always_inline]] static bool shortest_text(std::uint64_t m, int m_shift, std::int64_t diff, std::int64_t lo, std::int64_t hi) {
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
    [[gnu::always_inline]] static bool settle_near(std::uint64_t m, int k, double& v, bool& shortest) {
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

    // Where m * 10^-k lies against the rounding interval of the positive normal double v: 0
    // strictly inside, -1 below, +1 above, 2 on a bound or not settled. In units of 10^-k, v is
    // T = x * 2^shift and the interval (T - lo, T + hi); all scaled to integers as in
    // surely_shortest_fixed. v comes from long_decimal, within a few units in the last place of
    // m * 10^-k, and a unit (2 hi) is below 2^57 here, so the difference of the scaled m and T is
    // far below 2^63: its low 64 bits, had from the low 64 bits of both terms, are the whole of
    // it, and no 128-bit product is needed.
    // Inside, `shortest` tells what surely_shortest_fixed(m, k, v) would, from the same integers:
    // a read that traces its text then never checks the real again.
    static int interval_side(std::uint64_t m, int k, double v, bool& shortest) {
        const Interval at = interval_of(m, k, std::bit_cast<std::uint64_t>(v));
        if (!at.ok) return 2;
        if (at.diff > at.hi) return 1;
        if (at.diff < -at.lo) return -1;
        if (at.diff == at.hi || at.diff == -at.lo) return 2;
        shortest = shortest_text(m, at.m_shift, at.diff, at.lo, at.hi);
        return 0;
    }



    // The common forms (plain digits, a fraction, an exponent) straight from the text; underscores,
    // leading zeros, overflow and malformed numbers take the careful path below.
    // Whether [s, e), digits, a point, digits (at most 15 significant ones), is already Python's
    // repr of the double it reads as. At most 15 digits always survive the trip to a double and
    // back (DBL_DIG), so the shortest repr has the same digits less trailing zeros; what is left is
    // the layout: no leading or trailing zero beyond repr's own, fixed notation from 1e-4 to 1e16.
    static bool repr_layout(const char* s, const char* dot, const char* e) {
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

    // The shape nearly every number of a log has: up to 7 integer digits (no leading zero),
    // optionally a point and 1 to 15 digits, then ',' or ']'. The integer part is one load and the
    // fraction two, each run of digits moved to the top of its word and valued at once, with no
    // loop over the digits. p is at the first digit; returns the end of the number. Null, with
    // nothing consumed, for every other text and near the end of the text: number_to reads it then.
    template <class PutReal, class PutInt>
    [[gnu::always_inline]] const char* quick_number(const char* const p, bool negative, const char* sign_at, PutReal&& take_real, PutInt&& take_int) {
        if constexpr (std::endian::native != std::endian::little) {
            return nullptr;
        } else {
            static constexpr std::uint64_t ZEROS = 0x3030303030303030u;
            static constexpr std::uint64_t POW10_U64[] = {1,         10,         100,         1000,         10000,
                                                          100000,    1000000,    10000000,    100000000,    1000000000,
                                                          10000000000, 100000000000, 1000000000000, 10000000000000,
                                                          100000000000000, 1000000000000000};
            static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            if (_end - p < 24) return nullptr;
            std::uint64_t w = 0;
            std::memcpy(&w, p, 8);
            const std::uint64_t int_other = non_digit_bytes(w);
            if (int_other == 0) return nullptr;
            const int int_len = std::countr_zero(int_other) >> 3;   // at least 1: p is at a digit
            if (int_len > 1 && *p == '0') return nullptr;
            const std::uint64_t int_value = eight_digits((w - ZEROS) << (8 * (8 - int_len)));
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
            const std::uint64_t lo_other = non_digit_bytes(lo);
            const std::uint64_t hi_other = non_digit_bytes(hi);
            const int frac_len = lo_other ? std::countr_zero(lo_other) >> 3 : 8 + (std::countr_zero(hi_other) >> 3);
            if (frac_len == 0 || frac_len == 16) return nullptr;
            const char* const q = f + frac_len;
            if (*q != ',' && *q != ']') return nullptr;
            // Eight digits or fewer in the first load, the rest (at most 7) in the second.
            const std::uint64_t frac_value
                = lo_other ? eight_digits((lo - ZEROS) << (8 * (8 - frac_len)))
                           : eight_digits(lo - ZEROS) * POW10_U64[frac_len - 8]
                                 + (frac_len > 8 ? eight_digits((hi - ZEROS) << (8 * (16 - frac_len))) : 0);
            if (int_len + frac_len > 19) return nullptr;   // beyond 64 bits
            const std::uint64_t m = int_value * POW10_U64[frac_len] + frac_value;
            if (m < 1000000000000000u) {   // at most 15 significant digits: exact quotient
                const double d = double(m) / POW10[frac_len];
                const double r = negative ? -d : d;
                // repr_layout, of which only these two tests can fail here.
                if (_canon && ((frac_len > 1 && q[-1] == '0') || (*p == '0' && !repr_layout(p, p + int_len, q)))) {
                    _p = q;
                    canon_number(sign_at, Json(r));
                }
                take_real(r);
                return q;
            }
            bool shortest = false;
            const std::optional<double> d = long_decimal(m, frac_len, shortest);
            if (!d) return nullptr;
            const double r = negative ? -*d : *d;
            // Settled while reading: repr's fixed range, and the fewest digits that read back.
            // At most 7 integer digits: below 1e16; from 1 up unless the integer part is 0.
            if (_canon && !(q[-1] != '0' && (*p != '0' || *d >= 1e-4) && shortest))
                _canon->reals.push_back({std::size_t(sign_at - _begin), std::size_t(q - sign_at), r, 0, frac_len});
            take_real(r);
            return q;
        }
    }

    Json number(bool negative, const char* sign_at) {
        Json r;
        number_to(negative, sign_at, [&r](auto v) { r = Json(std::move(v)); });
        return r;
    }

    // Reads a number and hands it to `put` as an int64_t, a double or (from the careful path) a
    // Json, so a list builds its items in place.
    template <class Put>
    void number_to(bool negative, const char* sign_at, Put&& put) {
        const char* const start = _p;
        // No blank and no plus between a minus and the digits, as the writer has it.
        const bool tight_sign = start - sign_at == (negative ? 1 : 0);
        const char* q = _p;
        // The digits' value as they are scanned; meaningful only for at most 19 of them.
        std::uint64_t acc = 0;
        q = scan_digits(q, acc);
        const char* const int_end = q;
        bool is_real = false;
        std::ptrdiff_t frac_digits = 0;
        if (q < _end && *q == '.') {
            is_real = true;
            ++q;
            const char* const frac_start = q;
            q = scan_digits(q, acc);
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
            while (q < _end && is_digit(*q)) ++q;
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
                                                   ? decimal_value(acc, -int(frac_digits), few_digits, shortest)
                                                   : short_decimal(start, q, few_digits);
            if (fast && few_digits) {
                _p = q;
                const double r = negative ? -*fast : *fast;
                if (!tight_sign || has_exp || !repr_layout(start, int_end, q)) canon_number(sign_at, Json(r));
                put(r);
                return;
            }
            double d = fast.value_or(0.0);
            std::from_chars_result read{q, std::errc()};
            if (!fast) read = std::from_chars(start, q, d);
            if (read.ec == std::errc() && read.ptr == q) {
                _p = q;
                const double r = negative ? -d : d;
                if (!_canon) {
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
                    // A real read on the long path that is not surely shortest needs to_chars in feed.
                    _canon->reals.push_back({std::size_t(sign_at - _begin), std::size_t(q - sign_at), r,
                                             fixed_layout && !fast ? acc : 0, int(frac_digits)});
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

    Json careful_number(bool negative) {
        std::string buf;
        if (negative) buf += '-';
        const std::size_t int_start = buf.size();
        bool is_real = false;
        digits(buf);
        const std::string int_part = buf.substr(int_start);
        int exp_estimate = int(int_part.size());
        if (peek() == '.') {
            is_real = true;
            buf += '.';
            ++_p;
            digits(buf);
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

    // One or more adjacent text literals, joined.
    Json texts() {
        std::string out;
        texts_into(out);
        if (!_build) return Json();
        return out;
    }
    void texts_into(std::string& out) {
        const char* start = _p;
        bool verbatim = true;   // one literal in single quotes, its bytes copied as they stand
        bool single = true;     // one literal, its bytes copied as they stand
        while (true) {
            single = text(out) && single;
            verbatim = single && verbatim && *start == '\'';
            const char* save = _p;
            skip_blank();
            if (peek() == '\'' || peek() == '"' || at_prefixed_text()) {
                verbatim = single = false;
                continue;
            }
            _p = save;
            // As the writer has it unless a byte needs repr's escapes; else compared in full.
            if (!_canon || (verbatim && repr_plain(out))) return;
            // JSON's double quotes around plain bytes: the same bytes in single quotes, marked
            // without building the text again.
            if (*start == '"' && single && std::size_t(_p - start) == out.size() + 2 && repr_plain(out)) {
                requote(start, _p);
                return;
            }
            canon_text(start, _p, out);
            return;
        }
    }

    // Appends one literal's text; true when it was one run of plain bytes between its quotes.
    bool text(std::string& out) {
        bool raw = false;
        if (peek() == 'u' || peek() == 'U') ++_p;
        else if (peek() == 'r' || peek() == 'R') { raw = true; ++_p; }
        const char q = *_p;
        const bool triple = peek(1) == q && peek(2) == q;
        _p += triple ? 3 : 1;
        bool first_run = true;
        while (true) {
            // Copy plain runs in one step.
            const char* run = _p;
            _p = plain_run_end(_p, _end, q);
            out.append(run, std::size_t(_p - run));
            if (_p >= _end) fail("unterminated text");
            const char c = *_p;
            if (c == q) {
                if (!triple) { ++_p; return first_run; }
                if (peek(1) == q && peek(2) == q) { _p += 3; return false; }
                out += c;
                ++_p;
                first_run = false;
                continue;
            }
            first_run = false;
            if (c == '\n' || c == '\r') {
                if (!triple) fail("line break inside a text");
                out += c;
                ++_p;
                continue;
            }
            // Backslash.
            if (_end - _p < 2) fail("unterminated text");
            if (raw) {
                out += '\\';
                out += _p[1];
                _p += 2;
                continue;
            }
            escape(out, q);
        }
    }

    // The first quote q, backslash or line break in [p, end), or end; eight bytes at a time.
    static const char* plain_run_end(const char* p, const char* end, char q) {
        if constexpr (std::endian::native == std::endian::little) {
            const auto equal = bytes_equal;
            while (end - p >= 8) {
                std::uint64_t x = 0;
                std::memcpy(&x, p, 8);
                const std::uint64_t hit = equal(x, static_cast<unsigned char>(q)) | equal(x, '\\') | equal(x, '\n') | equal(x, '\r');
                if (hit) return p + (__builtin_ctzll(hit) >> 3);
                p += 8;
            }
        }
        while (p < end && *p != q && *p != '\\' && *p != '\n' && *p != '\r') ++p;
        return p;
    }

    std::uint32_t hex_value(int count) {
        if (_end - _p < count) fail("truncated escape");
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            int h = hex_digit(_p[i]);
            if (h < 0) fail("malformed escape");
            v = v * 16 + std::uint32_t(h);
        }
        _p += count;
        return v;
    }

    void code_point(std::string& out, std::uint32_t cp) {
        if (cp > 0x10FFFF) fail("escape beyond the Unicode range");
        append_escaped(out, cp, _p, _end);
    }

    void escape(std::string& out, char quote) {
        const char e = _p[1];
        _p += 2;
        if (const char c = escaped_char(e)) {
            out += c;
            return;
        }
        switch (e) {
        case '\n': return;
        case '\r': if (peek() == '\n') ++_p; return;
        case 'x': code_point(out, hex_value(2)); return;
        case 'u': code_point(out, hex_value(4)); return;
        case 'U': code_point(out, hex_value(8)); return;
        case 'N': fail("named escapes are not accepted");
        default: break;
        }
        if (e >= '0' && e <= '7') {
            std::uint32_t v = std::uint32_t(e - '0');
            for (int i = 0; i < 2 && _p < _end && *_p >= '0' && *_p <= '7'; ++i) v = v * 8 + std::uint32_t(*_p++ - '0');
            code_point(out, v);
            return;
        }
        // JSON escapes the solidus; Python keeps unknown escapes as they stand (our writer and
        // Python's repr never write this one).
        if (e == '/' && quote == '"') {
            out += '/';
            return;
        }
        out += '\\';
        out += e;
    }
};

// ---------------------------------------------------------------- the quick top level

// Thrown where the text leaves the shape QuickTop reads; the parser then reads it from the start.
struct LeftShape {};

// The top level of a small log in the shape nearly every file has, read in one pass into what
// Parser::document_top gives, its canonical text written out whole as it goes: JSON as Python
// and Artisan write it, or our own layout. Blanks are spaces, tabs and line breaks; texts are
// single literals in either quotes with the common escapes; numbers are integers or reals with a
// point and no exponent; words are the JSON and Python constants and the non-finite repairs. A
// comment, a tuple, a set, a joined or prefixed text, a trailing comma, a repeated key, a key that
// is not a text, a mapping of more than MAX_KEYS keys or deeper nesting than MAX_DEPTH leaves the
// shape (LeftShape). On a small file the parser's general machinery (its trace of spans, its key
// tables, its buffers of numbers) cost more than the reading itself.
class QuickTop {
public:
    static constexpr int MAX_DEPTH = 24;
    static constexpr std::size_t MAX_KEYS = 32;

    // `canonical`: the trace to fill (empty, of this text), or null when none is wanted.
    // `check_utf8`: the text is not known to be UTF-8. Outside its texts the quick read takes
    // nothing but ASCII, so checking the texts that hold other bytes checks the whole.
    QuickTop(std::string_view text, CanonicalText* canonical, bool check_utf8)
        : _begin(text.data()), _p(text.data()), _end(text.data() + text.size()), _canon(canonical), _mark(_begin),
          _check_utf8(check_utf8) {
        Stacks& s = stacks();
        _items.swap(s.items);
        _members.swap(s.members);
        _items.clear();
        _members.clear();
        _numbers.reals.store.swap(s.reals);
        _numbers.ints.store.swap(s.ints);
        _scratch.swap(s.scratch);
    }
    ~QuickTop() {
        _items.clear();
        _members.clear();
        Stacks& s = stacks();
        if (_items.capacity() <= 4096) _items.swap(s.items);
        if (_members.capacity() <= 256) _members.swap(s.members);
        if (_numbers.reals.store.size() <= 4096) _numbers.reals.store.swap(s.reals);
        if (_numbers.ints.store.size() <= 4096) _numbers.ints.store.swap(s.ints);
        if (_scratch.capacity() <= 4096) _scratch.swap(s.scratch);
    }
    QuickTop(const QuickTop&) = delete;
    QuickTop& operator=(const QuickTop&) = delete;

    // As Parser::document_top; throws LeftShape.
    void read(const LogTopSpec& spec, LogTop& top) {
        blank();
        if (!more() || *_p != '{') throw LeftShape{};
        _lead = _mark = _p;
        // The values of an earlier read are kept for their room; only those present are meaningful.
        top.known.resize(spec.count);
        top.present.assign(spec.count, 0);
        top.carried_before.assign(spec.count, 0);
        if (enter('{', '}')) {
            Keys carried_keys;
            while (true) {
                const std::string_view view = key();
                colon();
                const int index = spec.classify(view);
                if (index < 0) {
                    carried_keys.add(view);
                    Json v = value(2, true);
                    _members.emplace_back(std::string(view), std::move(v));
                } else {
                    const auto i = std::size_t(index);
                    if (top.present[i]) throw LeftShape{};
                    top.present[i] = 1;
                    top.carried_before[i] = _members.size();
                    const LogTopSpec::Use use = spec.uses[i];
                    if (use == LogTopSpec::Use::one_member && more() && *_p == '{') dict_into(top.known[i], spec.member);
                    else value_into(top.known[i], 2, use != LogTopSpec::Use::skip);
                }
                if (!after_item('}')) break;
            }
        }
        const char* const close = _p;
        blank();
        if (more()) throw LeftShape{};
        if (_canon) settle(close);
        Json::object_t carried;
        carried.reserve(_members.size());
        for (auto& [k, v] : _members) carried.emplace_back(std::move(k), std::move(v));
        top.carried = Json(std::move(carried));
    }

    bool json_words() const { return _json_words; }

private:
    const char* const _begin;
    const char* _p;
    const char* const _end;
    CanonicalText* const _canon;
    // The canonical text is the source itself from _lead up to _mark, until the first span that
    // reads otherwise: from then on it is written out whole (the source from _lead copied first).
    const char* _lead = nullptr;
    const char* _mark;
    char* _o = nullptr;   // the end of what is written out, within _canon->patch_text
    char* _o_end = nullptr;
    const bool _check_utf8;
    bool _json_words = false;
    struct Number {
        double real;
        std::int64_t integer;
        bool is_real;
    };
    // The numbers of the list being read, a run of one kind at a time (a list holds no other value
    // while they are gathered), added to it at once.
    struct Numbers {
        Parser::Run<double> reals;
        Parser::Run<std::int64_t> ints;
        // Into `out` from `filled` on, over its old items where they are numbers of the same kind
        // (a reused list of a file like the last one): no item is destroyed and made again.
        void flush(Json::array_t& out, std::size_t& filled) {
            const auto put = [&](const auto* from, const auto* to) {
                using T = std::remove_cvref_t<decltype(*from)>;
                for (; from != to && filled < out.size(); ++from, ++filled) {
                    if (T* in_place = out[filled].template get_ptr<T*>()) *in_place = *from;
                    else out[filled] = *from;
                }
                if (from != to) {
                    out.insert(out.end(), from, to);
                    filled = out.size();
                }
            };
            if (!reals.empty()) put(reals.begin(), reals.end());
            if (!ints.empty()) put(ints.begin(), ints.end());
            reals.clear();
            ints.clear();
        }
    };
    Numbers _numbers;
    // The items and entries of the lists and mappings being read, innermost last: each is built
    // at its length at once.
    std::vector<Json> _items;
    std::vector<std::pair<std::string, Json>> _members;
    std::string _scratch;
    struct Stacks {
        std::vector<Json> items;
        std::vector<std::pair<std::string, Json>> members;
        std::string scratch;
        std::vector<double> reals;
        std::vector<std::int64_t> ints;
    };
    static Stacks& stacks() {
        thread_local Stacks kept;
        return kept;
    }

    bool more() const { return _p < _end; }

    [[gnu::noinline]] void diverge() {
        std::string& out = _canon->patch_text;
        const std::size_t size = std::size_t(_end - _begin);
        // Mostly as long as the text: JSON's separators grow by a blank, its escapes shrink.
        out.resize(size + size / 8 + 64);
        _o = out.data();
        _o_end = _o + out.size();
        write(_lead, std::size_t(_mark - _lead));
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        std::string& out = _canon->patch_text;
        const std::size_t used = std::size_t(_o - out.data());
        out.resize(std::max(2 * out.size(), used + n + 64));
        _o = out.data() + used;
        _o_end = out.data() + out.size();
    }
    void write(const char* a, std::size_t n) {
        if (std::size_t(_o_end - _o) < n) grow(n);
        std::memcpy(_o, a, n);
        _o += n;
    }
    // The source span [from, to) reads as `c` in the canonical text.
    [[gnu::always_inline]] void emit(const char* from, const char* to, std::string_view c) {
        if (!_canon) return;
        if (!_o) {
            const auto n = std::size_t(to - from);
            if (from == _mark && n == c.size()
                && (n == 0 || (from[0] == c[0] && (n == 1 || (n == 2 ? from[1] == c[1] : std::memcmp(from + 1, c.data() + 1, n - 1) == 0))))) {
                _mark = to;
                return;
            }
            diverge();
        }
        write(c.data(), c.size());
    }
    // The source span [from, to) reads as itself.
    void same(const char* from, const char* to) {
        if (!_canon) return;
        if (!_o) {
            if (from == _mark) {
                _mark = to;
                return;
            }
            diverge();
        }
        write(from, std::size_t(to - from));
    }
    // The span reads as a text in single quotes, which it is not (its quotes are double).
    void quoted(std::string_view text) {
        if (!_canon) return;
        if (!_o) diverge();
        write("'", 1);
        write(text.data(), text.size());
        write("'", 1);
    }
    // The trace, the text read up to `close` (past the last brace); blanks after it read as nothing.
    void settle(const char* close) {
        CanonicalText& c = *_canon;
        if (_o) {
            c.patch_text.resize(std::size_t(_o - c.patch_text.data()));
            c.patches.push_back({0, std::size_t(_end - _begin), 0, c.patch_text.size()});
        } else {
            // The source is its own canonical text but for the blanks around it.
            if (_lead > _begin) c.patches.push_back({0, std::size_t(_lead - _begin), 0, 0});
            if (close < _end) c.patches.push_back({std::size_t(close - _begin), std::size_t(_end - _begin), 0, 0});
        }
        c.traced = true;
    }

    void blank() {
        if (_p < _end && static_cast<unsigned char>(*_p) > ' ') return;   // nearly always
        if (_p < _end && *_p == '\n') _p = past_spaces(_p + 1, _end);     // a line and its indent
        while (_p < _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
    }
    // A colon with at most one space after it, as our layout and both JSON layouts write it, is
    // read inline; anything else the general way.
    [[gnu::always_inline]] void colon() {
        if (_end - _p >= 3 && _p[0] == ':') {
            const char* const next = _p[1] == ' ' ? _p + 2 : _p + 1;
            if (static_cast<unsigned char>(*next) > ' ') {
                emit(_p, next, ": ");
                _p = next;
                return;
            }
        }
        any_colon();
    }
    [[gnu::noinline]] void any_colon() {
        const char* from = _p;
        blank();
        if (!more() || *_p != ':') throw LeftShape{};
        ++_p;
        blank();
        emit(from, _p, ": ");
    }
    // At an opening bracket: true at the first item, false past an empty list or mapping.
    bool enter(char opening, char close) {
        const char* from = _p;
        ++_p;
        blank();
        if (more() && *_p == close) {
            ++_p;
            const char both[] = {opening, close};
            emit(from, _p, std::string_view(both, 2));
            return false;
        }
        emit(from, _p, std::string_view(&opening, 1));
        return true;
    }
    // After an item: true at a comma (and the next item), false past the closing bracket. A comma
    // before the next item is read inline as colon reads a colon.
    [[gnu::always_inline]] bool after_item(char close) {
        if (_end - _p >= 3 && _p[0] == ',') {
            const char* const next = _p[1] == ' ' ? _p + 2 : _p + 1;
            if (static_cast<unsigned char>(*next) > ' ' && *next != close) {
                emit(_p, next, ", ");
                _p = next;
                return true;
            }
        }
        return any_after_item(close);
    }
    [[gnu::noinline]] bool any_after_item(char close) {
        const char* from = _p;
        blank();
        if (!more()) throw LeftShape{};
        if (*_p == close) {
            ++_p;
            emit(from, _p, std::string_view(&close, 1));
            return false;
        }
        if (*_p != ',') throw LeftShape{};
        ++_p;
        blank();
        if (!more() || *_p == close) throw LeftShape{};
        emit(from, _p, ", ");
        return true;
    }

    Json value(int depth, bool build) {
        if (!more()) throw LeftShape{};
        switch (*_p) {
        case '{': return dict(depth, build, {});
        case '[': return list(depth, build);
        case '\'':
        case '"': {
            std::string s;
            const std::string_view v = text(s);
            if (!build) return Json();
            return Json(v.data() == s.data() ? std::move(s) : std::string(v));
        }
        case '-':
            if (_end - _p >= 2 && Parser::is_digit(_p[1])) return number();
            ++_p;
            if (!repair_word(_p - 1)) throw LeftShape{};
            return Json();
        default: break;
        }
        if (Parser::is_digit(*_p)) return number();
        return word();
    }

    Json list(int depth, bool build) {
        if (!build) {
            list_into(nullptr, depth);
            return Json();
        }
        Json arr(Json::value_t::array);
        list_into(&arr.get_ref<Json::array_t&>(), depth);
        return arr;
    }

    // The items of the list at _p into `out` (its old items dropped, its room kept), or nowhere.
    void list_into(Json::array_t* out, int depth) {
        if (depth > MAX_DEPTH) throw LeftShape{};
        // Items of `out` before this are the list's; those after are old, overwritten or dropped.
        std::size_t filled = 0;
        const auto drop_old = [&] { out->erase(out->begin() + std::ptrdiff_t(filled), out->end()); };
        if (!enter('[', ']')) {
            if (out) out->clear();
            return;
        }
        const std::size_t base = _items.size();
        // Numbers, nearly every list of a log, are read in a loop of their own, gathered by kind and
        // built in place (as Parser::number_run does).
        if (out && number_at(_p)) {
            Numbers& numbers = _numbers;
            // Kept in registers: the source from `same_from` to p reads as itself.
            const char* p = _p;
            const char* same_from = p;
            while (true) {
                Number n;
                bool spelled = false;
                const char* const q = scan_number(p, n, spelled);
                if (!spelled && _canon) {
                    same(same_from, p);
                    emit_real(p, q, n.real);
                    same_from = q;
                }
                if (n.is_real) {
                    if (!numbers.ints.empty()) numbers.flush(*out, filled);
                    numbers.reals.push(n.real);
                } else {
                    if (!numbers.reals.empty()) numbers.flush(*out, filled);
                    numbers.ints.push(n.integer);
                }
                // ", " before a number, as the writer puts it; else "," and any blanks, as JSON writers do.
                if (_end - q >= 4 && q[0] == ',' && q[1] == ' ' && (Parser::is_digit(q[2]) || (q[2] == '-' && Parser::is_digit(q[3])))) {
                    p = q + 2;
                    continue;
                }
                if (q < _end && *q == ',') {
                    const char* next = q + 1;
                    if (next < _end && *next == '\n') next = past_spaces(next + 1, _end);
                    while (next < _end && (*next == ' ' || *next == '\n' || *next == '\r' || *next == '\t')) ++next;
                    if (number_at(next)) {
                        if (_canon) {
                            same(same_from, q);
                            emit(q, next, ", ");
                            same_from = next;
                        }
                        p = next;
                        continue;
                    }
                }
                if (_canon) same(same_from, q);
                _p = q;
                const bool more_items = after_item(']');
                numbers.flush(*out, filled);
                drop_old();
                if (!more_items) return;
                break;   // something else follows
            }
        }
        while (true) {
            // The old items of a reused list are written over, each in its own room where it is of
            // the same kind (the texts of a file like the last one); the rest gather on the stack.
            if (out && filled < out->size()) {
                value_into((*out)[filled++], depth + 1, true);
            } else {
                Json item = value(depth + 1, out != nullptr);
                if (out) _items.push_back(std::move(item));
            }
            if (!after_item(']')) break;
        }
        if (!out) return;
        drop_old();
        out->reserve(out->size() + (_items.size() - base));
        for (auto it = _items.begin() + std::ptrdiff_t(base); it != _items.end(); ++it) out->push_back(std::move(*it));
        _items.resize(base);
    }
    bool number_at(const char* n) const {
        return n < _end && (Parser::is_digit(*n) || (*n == '-' && _end - n >= 2 && Parser::is_digit(n[1])));
    }

    // A value of the top level into `target`, whose room is kept where it is of the same kind: a
    // reader that reads file after file allocates the lists and texts of its own keys only once.
    void value_into(Json& target, int depth, bool build) {
        if (build && more()) {
            if (*_p == '[' && target.is_array()) {
                list_into(&target.get_ref<Json::array_t&>(), depth);
                return;
            }
            if ((*_p == '\'' || *_p == '"') && target.is_string()) {
                const std::string_view v = text(_scratch);   // decoded, if at all, into room kept too
                target.get_ref<std::string&>().assign(v);
                return;
            }
        }
        target = value(depth, build);
    }

    // The keys of one mapping, each in the source, to refuse a repeated one.
    struct Keys {
        // Left uninitialised: a mapping's keys are gathered for every mapping read.
        struct Key {
            const char* data;
            std::uint32_t size;
            std::uint32_t bit;
        };
        std::array<Key, MAX_KEYS> at;
        std::size_t count = 0;
        // A bit per (length, first and last two bytes): only a key of the same bit is compared.
        std::uint64_t seen = 0;
        void add(std::string_view key) {
            const auto byte = [&](std::size_t back) {
                return key.size() >= back ? std::uint32_t(static_cast<unsigned char>(key[key.size() - back])) : 0;
            };
            const std::uint32_t first = key.empty() ? 0 : std::uint32_t(static_cast<unsigned char>(key[0]));
            const std::uint32_t b = (std::uint32_t(key.size()) * 13 + byte(1) * 7 + byte(2) * 3 + first * 5) & 63;
            if (seen & (std::uint64_t(1) << b)) {
                for (std::size_t i = 0; i < count; ++i) {
                    if (at[i].bit == b && same_bytes(std::string_view(at[i].data, at[i].size), key)) throw LeftShape{};
                }
            }
            if (count == MAX_KEYS) throw LeftShape{};
            seen |= std::uint64_t(1) << b;
            at[count++] = {key.data(), std::uint32_t(key.size()), b};
        }
    };

    // `keep`, where set: only the entry of that key is built and kept.
    Json dict(int depth, bool build, std::string_view keep) {
        const std::size_t base = _members.size();
        dict_members(depth, build, keep);
        if (!build) return Json();
        Json::object_t entries;
        entries.reserve(_members.size() - base);
        for (std::size_t i = base; i < _members.size(); ++i) entries.emplace_back(std::move(_members[i].first), std::move(_members[i].second));
        _members.resize(base);
        return Json(std::move(entries));
    }
    // As dict(2, true, keep), into `target`, whose room is kept where it is a mapping.
    void dict_into(Json& target, std::string_view keep) {
        if (!target.is_object()) {
            target = dict(2, true, keep);
            return;
        }
        const std::size_t base = _members.size();
        dict_members(2, true, keep);
        Json::object_t& entries = target.get_ref<Json::object_t&>();
        entries.clear();
        for (std::size_t i = base; i < _members.size(); ++i) entries.emplace_back(std::move(_members[i].first), std::move(_members[i].second));
        _members.resize(base);
    }
    // The entries of the mapping at _p onto _members, those built.
    void dict_members(int depth, bool build, std::string_view keep) {
        if (depth > MAX_DEPTH) throw LeftShape{};
        if (enter('{', '}')) {
            Keys keys;
            while (true) {
                const std::string_view k = key();
                keys.add(k);
                colon();
                if (build && (keep.empty() || same_bytes(k, keep))) {
                    Json v = value(depth + 1, true);
                    _members.emplace_back(std::string(k), std::move(v));
                } else if (number_at(_p)) {
                    // Most members of "computed": only their form and their canonical text matter.
                    if (!skip_short_number()) read_number();
                } else {
                    value(depth + 1, false);
                }
                if (!after_item('}')) break;
            }
        }
    }

    // Past a number at _p that is not kept, where it is a short real that scan_number reads (at
    // most 7 digits before the point, 1 to 15 after it, 15 in all): its value is not needed, and
    // its canonical text is its spelling where that is in repr's layout, as scan_number has it.
    // False, _p unmoved, for any other, which read_number reads or refuses.
    bool skip_short_number() {
        const char* const d = _p + (*_p == '-' ? 1 : 0);
        const char* q = d;
        while (q < _end && q - d < 8 && Parser::is_digit(*q)) ++q;
        const char* const dot = q;
        const std::ptrdiff_t int_len = dot - d;
        if (int_len == 0 || int_len > 7 || (int_len > 1 && *d == '0') || q == _end || *q != '.') return false;
        const char* const f = ++q;
        while (q < _end && q - f < 16 && Parser::is_digit(*q)) ++q;
        if (q == f || int_len + (q - f) > 15 || q == _end || (*q != ',' && *q != '}' && *q != ' ')) return false;
        if (_canon) {
            if (!Parser::repr_layout(d, dot, q)) return false;
            same(_p, q);
        }
        _p = q;
        return true;
    }

    // A key: a text whose bytes are its text (one needing an escape is read by the parser), its
    // repr written out.
    std::string_view key() {
        if (!more() || (*_p != '\'' && *_p != '"')) throw LeftShape{};
        const char q = *_p;
        const char* const start = _p + 1;
        bool ascii = false;
        const char* const close = text_end(start, q, ascii);
        if (close >= _end || *close != q) throw LeftShape{};
        if (close == start && _end - close >= 2 && close[1] == q) throw LeftShape{};   // a triple quote
        const std::string_view k(start, std::size_t(close - start));
        if (!ascii) utf8_or_leave(k);
        _p = close + 1;
        written(start - 1, k, ascii);
        return k;   // a text joined to it leaves the shape at the colon
    }
    // Bytes that are not UTF-8 are refused by the full read, which names their place.
    void utf8_or_leave(std::string_view source) const {
        if (_check_utf8 && utf8_valid_prefix(source) != source.size()) throw LeftShape{};
    }

    // A text literal, _p at its quote: its bytes in the source where they need no decoding, else
    // decoded into `scratch`. Its repr is written out.
    std::string_view text(std::string& scratch) {
        const char q = *_p;
        const char* const start = _p + 1;
        bool ascii = false;
        const char* const close = text_end(start, q, ascii);
        if (close >= _end) throw LeftShape{};
        std::string_view result;
        if (*close == q) {
            if (close == start && _end - close >= 2 && close[1] == q) throw LeftShape{};   // a triple quote
            result = std::string_view(start, std::size_t(close - start));
            if (!ascii) utf8_or_leave(result);
            _p = close + 1;
            written(start - 1, result, ascii);
        } else {
            scratch.assign(start, close);
            _p = close;
            while (true) {
                if (!more()) throw LeftShape{};
                const char c = *_p;
                if (c == q) break;
                if (c != '\\') throw LeftShape{};   // a line break
                escape(scratch, q);
                const char* run = _p;
                _p = Parser::plain_run_end(_p, _end, q);
                scratch.append(run, std::size_t(_p - run));
            }
            utf8_or_leave(std::string_view(start, std::size_t(_p - start)));
            ++_p;
            result = scratch;
            if (!_canon) {
            } else if (repr_plain(result)) {
                quoted(result);
            } else {
                emit(start - 1, _p, py_repr_text(result));
            }
        }
        return result;   // a text joined to it leaves the shape after the item
    }

    // The repr of the text `t` of the literal from `quote` to _p, which holds its bytes as they are.
    void written(const char* quote, std::string_view t, bool ascii) {
        if (!_canon) return;
        if (ascii || repr_plain(t)) {
            if (*quote == '\'') same(quote, _p);
            else quoted(t);
            return;
        }
        emit(quote, _p, py_repr_text(t));
    }

    // As Parser::plain_run_end; `plain` tells whether the bytes before the end are printable ASCII
    // without a single quote or a backslash (plain_text), which repr writes as they stand.
    const char* text_end(const char* p, char q, bool& plain) const {
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t ONES = BYTE_ONES;
            constexpr std::uint64_t HIGH = BYTE_HIGHS;
            const auto equal = bytes_equal;
            std::uint64_t bad = 0;
#if defined(__SSE2__)
            // Sixteen bytes at a time: a key or a short text is one step.
            {
                const __m128i quote = _mm_set1_epi8(q), backslash = _mm_set1_epi8('\\'), lf = _mm_set1_epi8('\n'),
                              cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' '), del = _mm_set1_epi8(0x7F),
                              apostrophe = _mm_set1_epi8('\'');
                while (_end - p >= 16) {
                    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    const auto hit = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                                                          _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)))));
                    // Below 0x20 or from 0x80 up (negative as signed bytes), 0x7F, or a single quote.
                    const auto odd = unsigned(_mm_movemask_epi8(_mm_or_si128(
                        _mm_cmplt_epi8(x, space), _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, apostrophe)))));
                    if (hit) {
                        const int n = std::countr_zero(hit);
                        bad |= odd & ((1u << n) - 1);
                        plain = bad == 0;
                        return p + n;
                    }
                    bad |= odd;
                    p += 16;
                }
            }
#endif
            while (_end - p >= 8) {
                std::uint64_t x = 0;
                std::memcpy(&x, p, 8);
                const std::uint64_t hit = equal(x, static_cast<unsigned char>(q)) | equal(x, '\\') | equal(x, '\n') | equal(x, '\r');
                // From 0x7F up, below 0x20, or a single quote.
                const std::uint64_t odd = ((x | ((x + ONES) & HIGH)) | ((x - ONES * 0x20) & ~x) | equal(x, '\'')) & HIGH;
                if (hit) {
                    const int n = __builtin_ctzll(hit) >> 3;
                    // Only the bytes before the hit count (the masks may be wrong above a hit).
                    const std::uint64_t before = n == 0 ? 0 : (~std::uint64_t(0) >> (64 - 8 * n));
                    bad |= odd & before;
                    plain = bad == 0;
                    return p + n;
                }
                bad |= odd;
                p += 8;
            }
            const char* e = Parser::plain_run_end(p, _end, q);
            for (const char* c = p; c < e; ++c) {
                const auto u = static_cast<unsigned char>(*c);
                if (u < 0x20 || u >= 0x7F || u == '\'') bad = 1;
            }
            plain = bad == 0;
            return e;
        } else {
            plain = false;
            return Parser::plain_run_end(p, _end, q);
        }
    }

    std::uint32_t hex(int count) {
        if (_end - _p < count) throw LeftShape{};
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            const int h = hex_digit(_p[i]);
            if (h < 0) throw LeftShape{};
            v = v * 16 + std::uint32_t(h);
        }
        _p += count;
        return v;
    }

    void code_point(std::string& out, std::uint32_t cp) {
        if (cp > 0x10FFFF) throw LeftShape{};
        append_escaped(out, cp, _p, _end);
    }

    // The escapes JSON and repr write, read as Parser::escape reads them; the others leave the shape.
    void escape(std::string& out, char quote) {
        if (_end - _p < 2) throw LeftShape{};
        const char e = _p[1];
        _p += 2;
        if (const char c = escaped_char(e)) {
            out += c;
            return;
        }
        if (const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0) {
            code_point(out, hex(digits));
            return;
        }
        if (e != '/' || quote != '"') throw LeftShape{};
        out += '/';   // JSON's
    }

    Json number() {
        const Number n = read_number();
        return n.is_real ? Json(n.real) : Json(n.integer);
    }

    // A number, _p at its minus or first digit, read and written out as Parser::number_to reads
    // and traces it.
    Number read_number() {
        Number n;
        bool spelled = false;
        const char* const q = scan_number(_p, n, spelled);
        if (spelled) same(_p, q);
        else emit_real(_p, q, n.real);
        _p = q;
        return n;
    }
    [[gnu::noinline]] void emit_real(const char* from, const char* to, double v) {
        if (!_canon) return;
        char buf[Sink::RESERVE];
        emit(from, to, std::string_view(buf, std::size_t(put_real(buf, v) - buf)));
    }

    // The number at `sign` (a minus or the first digit) into `n`, read as Parser::number_to reads it;
    // returns its end. `spelled`: its canonical text is its spelling (always so for an integer).
    [[gnu::always_inline]] const char* scan_number(const char* const sign, Number& n, bool& spelled) const {
        const bool negative = *sign == '-';
        const char* const d = sign + (negative ? 1 : 0);
        std::uint64_t acc = 0;
        const char* dot = nullptr;
        const char* q = nullptr;
        if constexpr (std::endian::native == std::endian::little) {
            // Up to 7 integer digits and up to 15 after the point, each run valued at once as in
            // Parser::quick_number.
            static constexpr std::uint64_t ZEROS = 0x3030303030303030u;
            if (_end - d >= 24) {
                std::uint64_t w = 0;
                std::memcpy(&w, d, 8);
                const std::uint64_t int_other = Parser::non_digit_bytes(w);
                const int int_len = int_other ? std::countr_zero(int_other) >> 3 : 8;
                if (int_len < 8 && !(int_len > 1 && *d == '0')) {
                    const std::uint64_t int_value = Parser::eight_digits((w - ZEROS) << (8 * (8 - int_len)));
                    const char after = d[int_len];
                    if (after != '.') {
                        if (is_ident_byte(static_cast<unsigned char>(after)) || (negative && int_value == 0)) throw LeftShape{};
                        const auto v = std::int64_t(int_value);
                        n = {0.0, negative ? -v : v, false};
                        spelled = true;
                        return d + int_len;
                    }
                    const char* const f = d + int_len + 1;
                    std::uint64_t lo = 0, hi = 0;
                    std::memcpy(&lo, f, 8);
                    std::memcpy(&hi, f + 8, 8);
                    const std::uint64_t lo_other = Parser::non_digit_bytes(lo);
                    const std::uint64_t hi_other = Parser::non_digit_bytes(hi);
                    const int frac_len = lo_other ? std::countr_zero(lo_other) >> 3
                                                  : hi_other ? 8 + (std::countr_zero(hi_other) >> 3) : 16;
                    if (frac_len > 0 && frac_len < 16 && int_len + frac_len <= 19) {   // within 64 bits
                        static constexpr std::uint64_t POW10_U64[] = {1,           10,           100,           1000,
                                                                      10000,       100000,       1000000,       10000000,
                                                                      100000000,   1000000000,   10000000000,   100000000000,
                                                                      1000000000000, 10000000000000, 100000000000000,
                                                                      1000000000000000};
                        const std::uint64_t frac_value
                            = lo_other ? Parser::eight_digits((lo - ZEROS) << (8 * (8 - frac_len)))
                                       : std::uint64_t(Parser::eight_digits(lo - ZEROS)) * POW10_U64[frac_len - 8]
                                             + (frac_len > 8 ? Parser::eight_digits((hi - ZEROS) << (8 * (16 - frac_len))) : 0);
                        acc = int_value * POW10_U64[frac_len] + frac_value;
                        q = f + frac_len;
                        const char t = *q;
                        if (t != ',' && t != ']' && (t == '.' || is_ident_byte(static_cast<unsigned char>(t)))) throw LeftShape{};
                        // repr_layout, of which only these two tests can fail here.
                        const bool layout = !(frac_len > 1 && q[-1] == '0') && (*d != '0' || Parser::repr_layout(d, d + int_len, q));
                        n = real(d, d + int_len, q, acc, negative, layout, spelled);
                        return q;
                    }
                }
            }
        }
        if (!q) {
            q = d;
            while (q < _end && Parser::is_digit(*q)) acc = acc * 10 + std::uint64_t(*q++ - '0');
            const std::ptrdiff_t int_len = q - d;
            if (int_len > 18 || (int_len > 1 && *d == '0')) throw LeftShape{};
            if (q == _end || *q != '.') {
                if (q < _end && is_ident_byte(static_cast<unsigned char>(*q))) throw LeftShape{};
                if (negative && acc == 0) throw LeftShape{};   // -0 is written 0
                const auto v = std::int64_t(acc);
                n = {0.0, negative ? -v : v, false};
                spelled = true;
                return q;
            }
            dot = q++;
            const char* const frac = q;
            while (q < _end && Parser::is_digit(*q)) acc = acc * 10 + std::uint64_t(*q++ - '0');
            if (q == frac || (dot - d) + (q - frac) > 19) throw LeftShape{};
        }
        if (q < _end && (*q == '.' || is_ident_byte(static_cast<unsigned char>(*q)))) throw LeftShape{};
        n = real(d, dot, q, acc, negative, !_canon || Parser::repr_layout(d, dot, q), spelled);
        return q;
    }

    // The real of the digits [d, q) with the point at `dot` and their value `acc` (at most 19
    // digits). `layout`: the spelling is in repr's layout (Parser::repr_layout).
    [[gnu::always_inline]] static Number real(const char* d, const char* dot, const char* q, std::uint64_t acc, bool negative,
                                              bool layout, bool& spelled) {
        const auto frac_len = int(q - dot - 1);
        double v = 0.0;
        bool as_spelled = false;
        if (acc < 1000000000000000u) {   // at most 15 significant digits: exact quotient
            static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                               1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
            v = double(acc) / POW10[frac_len];
            as_spelled = layout;
        } else {
            bool shortest = false;
            if (Parser::long_decimal_to(acc, frac_len, shortest, v)) {
                as_spelled = shortest && q[-1] != '0' && dot - d <= 16 && (*d != '0' || v >= 1e-4);
            } else {
                const auto read = std::from_chars(d, q, v);
                if (read.ec != std::errc() || read.ptr != q) throw LeftShape{};
            }
        }
        spelled = as_spelled;
        return {negative ? -v : v, 0, true};
    }

    // NaN, nan, inf or Infinity at _p (after a minus at `from`, or at `from`), read as None.
    bool repair_word(const char* from) {
        const char* start = _p;
        while (_p < _end && is_ident_byte(static_cast<unsigned char>(*_p))) ++_p;
        const std::string_view w(start, std::size_t(_p - start));
        if (w != "NaN" && w != "nan" && w != "inf" && w != "Infinity") return false;
        emit(from, _p, "None");
        return true;
    }

    Json word() {
        const char* start = _p;
        while (_p < _end && is_ident_byte(static_cast<unsigned char>(*_p))) ++_p;
        const std::string_view w(start, std::size_t(_p - start));
        if (more() && (*_p == '\'' || *_p == '"')) throw LeftShape{};   // a prefixed text
        if (w == "True" || w == "true") {
            _json_words = _json_words || w[0] == 't';
            emit(start, _p, "True");
            return Json(true);
        }
        if (w == "False" || w == "false") {
            _json_words = _json_words || w[0] == 'f';
            emit(start, _p, "False");
            return Json(false);
        }
        if (w == "None" || w == "null") {
            _json_words = _json_words || w[0] == 'n';
            emit(start, _p, "None");
            return Json();
        }
        _p = start;
        if (!repair_word(start)) throw LeftShape{};
        return Json();
    }
};

QString escape_controls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F) {
            static const char* const hex = "0123456789abcdef";
            out += QLatin1String("\\x");
            out += QLatin1Char(hex[u >> 4]);
            out += QLatin1Char(hex[u & 0xF]);
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] void too_large(std::uintmax_t size) {
    throw AlogFormatError(format_named(QStringLiteral("로그 파일이 너무 큽니다: {size} 바이트 (최대 {limit} 바이트)"),
                                       {{"size", std::uint64_t(size)}, {"limit", std::uint64_t(ALOG_MAX_BYTES)}}));
}

} // namespace

AlogFormatError::AlogFormatError(const QString& message, const std::string& cause)
    : UserError(escape_controls(message), escape_controls(QString::fromStdString(cause)).toStdString()) {}

std::string dumps(const Json& value) {
    std::string out;
    dumps_to(value, [&](std::string_view piece) { out.append(piece); });
    return out;
}

void dumps_to(const Json& value, const std::function<void(std::string_view)>& consume) {
    Sink sink(consume);
    write_value(value, sink);
    sink.finish();
}

namespace {

void settle_trace(CanonicalText& canonical, const Parser& parser) {
    canonical.traced = !parser.canon_lost();
    // Nearly always in order already; stable_sort would still take a buffer and merge.
    const auto before = [](const CanonicalText::Patch& a, const CanonicalText::Patch& b) { return a.from < b.from; };
    if (!std::is_sorted(canonical.patches.begin(), canonical.patches.end(), before))
        std::stable_sort(canonical.patches.begin(), canonical.patches.end(), before);
}

Json load_text(std::string_view text, CanonicalText* canonical, bool checked_utf8 = false) {
    if (text.size() > ALOG_MAX_BYTES) too_large(text.size());
    if (!checked_utf8) {
        if (const std::size_t at = utf8_valid_prefix(text); at != text.size())
            throw AlogFormatError(format_named(QStringLiteral("dict 리터럴로 읽을 수 없습니다: {ex}"),
                                               {{"ex", "the text is not valid UTF-8 at offset " + std::to_string(at)}}));
    }
    auto refuse = [](const std::string& message) {
        return AlogFormatError(format_named(QStringLiteral("dict 리터럴로 읽을 수 없습니다: {ex}"), {{"ex", message}}),
                               message);
    };
    Json result;
    Parser parser(text, canonical);
    try {
        result = parser.document();
    } catch (const ParseFailure& f) {
        throw refuse(f.message);
    }
    if (!result.is_object()) throw AlogFormatError(QStringLiteral("파일 최상위가 dict가 아닙니다"));
    // Artisan also ships and exports its files in JSON form; our own files never use these words.
    if (const auto at = parser.json_word_offset(); at >= 0 && result.contains(TVL_KEY)) {
        const std::string_view rest = text.substr(std::size_t(at));
        const std::string word(rest.substr(0, rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz")));
        throw refuse("names are not accepted: '" + word + "' at offset " + std::to_string(at));
    }
    if (canonical) settle_trace(*canonical, parser);
    return result;
}

} // namespace

Json loads(std::string_view text) { return load_text(text, nullptr); }

namespace {

bool is_hex_byte(char c) { return hex_digit(c) >= 0; }

// Whether a key "roastUUID" in the text has a text of an id's form (32 hex digits, or 36 with the
// dashes of a UUID) as its value, as Artisan and our writer spell it. Only a guess at what the
// mapping holds: the key may stand in a nested mapping, or be repeated.
bool names_roast_id(std::string_view text) {
    static constexpr std::string_view KEY = "roastUUID";
    // Looked for by its "UUID": an "r" starts many keys of a log, a "U" hardly any other text.
    static constexpr std::string_view TAIL = "UUID";
    constexpr std::size_t HEAD = KEY.size() - TAIL.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t tail = text.find(TAIL, HEAD); tail != text.npos; tail = text.find(TAIL, tail + 1)) {
        const std::size_t at = tail - HEAD;
        if (text.substr(at, HEAD) != KEY.substr(0, HEAD)) continue;
        std::size_t i = at + KEY.size();
        if (at == 0 || i >= text.size() || (text[at - 1] != '\'' && text[at - 1] != '"') || text[i] != text[at - 1]) continue;
        for (++i; i < text.size() && blank(text[i]); ++i) {}
        if (i >= text.size() || text[i] != ':') continue;
        for (++i; i < text.size() && blank(text[i]); ++i) {}
        if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
        const char quote = text[i];
        const std::string_view rest = text.substr(i + 1);
        const std::size_t end = rest.find(quote);
        if (end != 32 && end != 36) continue;
        bool ok = true;
        for (std::size_t k = 0; k < end && ok; ++k) {
            const bool dash = end == 36 && (k == 8 || k == 13 || k == 18 || k == 23);
            ok = dash ? rest[k] == '-' : is_hex_byte(rest[k]);
        }
        if (ok) return true;
    }
    return false;
}

// The buffers of the thread's last trace, kept by its destructor: growing them again from nothing
// on every small file was a large part of its trace.
struct TraceBuffers {
    std::vector<CanonicalText::Patch> patches;
    std::string patch_text;
    std::vector<CanonicalText::Real> reals;
};
TraceBuffers& kept_trace_buffers() {
    thread_local TraceBuffers kept;
    return kept;
}

// An empty trace of `text`, on the thread's kept buffers where it has none of its own.
void take_trace_buffers(CanonicalText& canonical, std::string_view text) {
    if (canonical.patches.capacity() == 0 && canonical.patch_text.capacity() <= 15 && canonical.reals.capacity() == 0) {
        TraceBuffers& kept = kept_trace_buffers();
        canonical.patches.swap(kept.patches);
        canonical.patch_text.swap(kept.patch_text);
        canonical.reals.swap(kept.reals);
    }
    canonical.source = text;
    canonical.patches.clear();
    canonical.patch_text.clear();
    canonical.reals.clear();
    canonical.traced = false;
}

Json load_traced(std::string_view text, CanonicalText& canonical, bool checked_utf8, Trace when) {
    take_trace_buffers(canonical, text);
    if (when == Trace::unless_id && names_roast_id(text)) return load_text(text, nullptr, checked_utf8);
    return load_text(text, &canonical, checked_utf8);
}

} // namespace

Json loads(std::string_view text, CanonicalText& canonical, Trace when) { return load_traced(text, canonical, false, when); }

// Texts up to this size are first read by QuickTop. In a larger one the numbers of its curves
// outweigh the parser's machinery, and its canonical text is kept as spans, not whole.
constexpr std::size_t QUICK_MAX_BYTES = std::size_t(16) << 10;

bool loads_log_top(std::string_view text, const LogTopSpec& spec, LogTop& top, CanonicalText& canonical, Trace when,
                   bool utf8_checked) {
    if (text.size() > ALOG_MAX_BYTES) return false;
    take_trace_buffers(canonical, text);
    const bool trace = when == Trace::always || !names_roast_id(text);
    if (text.size() <= QUICK_MAX_BYTES) {
        try {
            QuickTop quick(text, trace ? &canonical : nullptr, !utf8_checked);
            quick.read(spec, top);
            if (quick.json_words() && spec.product >= 0 && top.present[std::size_t(spec.product)]) return false;
            return true;
        } catch (const LeftShape&) {
            take_trace_buffers(canonical, text);
        }
    }
    if (!utf8_checked && utf8_valid_prefix(text) != text.size()) return false;
    Parser parser(text, trace ? &canonical : nullptr);
    try {
        if (!parser.document_top(spec, top)) return false;
    } catch (const ParseFailure&) {
        return false;
    }
    if (parser.json_word_offset() >= 0 && spec.product >= 0 && top.present[std::size_t(spec.product)]) return false;
    if (trace) settle_trace(canonical, parser);
    return true;
}

CanonicalText::~CanonicalText() {
    // Kept unless a large file grew them: a thread holds a few KiB, not a large file's trace.
    constexpr std::size_t KEEP_BYTES = 1 << 16;
    TraceBuffers& kept = kept_trace_buffers();
    if (patches.capacity() * sizeof(Patch) <= KEEP_BYTES && patches.capacity() > kept.patches.capacity()) {
        patches.clear();
        patches.swap(kept.patches);
    }
    if (patch_text.capacity() <= KEEP_BYTES && patch_text.capacity() > kept.patch_text.capacity()) {
        patch_text.clear();
        patch_text.swap(kept.patch_text);
    }
    if (reals.capacity() * sizeof(Real) <= KEEP_BYTES && reals.capacity() > kept.reals.capacity()) {
        reals.clear();
        reals.swap(kept.reals);
    }
}

namespace {

// Gathers small pieces (separators, one number, a requoted key) in a fixed room, so the consumer
// sees few calls; a long piece goes to it as it stands. The room is the thread's: allocating 64 KiB
// again for a small file cost more than hashing it. A feed inside a feed (a consumer that feeds)
// takes a room of its own.
class Gather {
public:
    explicit Gather(const std::function<void(std::string_view)>& consume) : _consume(consume) {
        thread_local std::unique_ptr<char[]> kept;
        thread_local bool lent = false;
        if (lent) {
            _own.reset(new char[ROOM]);
            _buf = _own.get();
            return;
        }
        if (!kept) kept.reset(new char[ROOM]);
        _buf = kept.get();
        _lent = &lent;
        lent = true;
    }
    ~Gather() {
        if (_lent) *_lent = false;
    }
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    void put(const char* p, std::size_t n) {
        if (n <= ROOM - _used && n < DIRECT) {
            char* const d = _buf + _used;
            _used += n;
            // Most pieces are a few bytes (a separator, a quote, a key): copied in two words that
            // overlap, with no call; never reading before p or from p + n on.
            if (n >= 8 && n <= 16) {
                std::uint64_t a = 0, b = 0;
                std::memcpy(&a, p, 8);
                std::memcpy(&b, p + n - 8, 8);
                std::memcpy(d, &a, 8);
                std::memcpy(d + n - 8, &b, 8);
            } else if (n >= 4 && n < 8) {
                std::uint32_t a = 0, b = 0;
                std::memcpy(&a, p, 4);
                std::memcpy(&b, p + n - 4, 4);
                std::memcpy(d, &a, 4);
                std::memcpy(d + n - 4, &b, 4);
            } else if (n > 0 && n < 4) {
                d[0] = p[0];
                d[n / 2] = p[n / 2];
                d[n - 1] = p[n - 1];
            } else if (n > 16) {
                std::memcpy(d, p, n);
            }
            return;
        }
        put_long(p, n);
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    // One or two bytes, the quotes and separators.
    void put_small(const char* p, std::size_t n) {
        if (ROOM - _used < 2) flush();
        _buf[_used] = p[0];
        if (n == 2) _buf[_used + 1] = p[1];
        _used += n;
    }
    void flush() {
        if (_used) _consume(std::string_view(_buf, _used));
        _used = 0;
    }

private:
    static constexpr std::size_t ROOM = 1 << 16;
    static constexpr std::size_t DIRECT = 4096;   // pieces this long go to the consumer as they stand

    [[gnu::noinline]] void put_long(const char* p, std::size_t n) {
        flush();
        if (n >= DIRECT) {
            _consume(std::string_view(p, n));
            return;
        }
        std::memcpy(_buf, p, n);
        _used = n;
    }

    const std::function<void(std::string_view)>& _consume;
    std::unique_ptr<char[]> _own;
    char* _buf = nullptr;
    bool* _lent = nullptr;
    std::size_t _used = 0;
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
            char buf[Sink::RESERVE];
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
            out.put_small("'", 1);
            out.put(base + p.from + 1, p.to - p.from - 2);
            out.put_small("'", 1);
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
                out.put_small(", ", 2);
                ++at;
                skip_blanks(p.to);
            }
            continue;
        }
        for (std::size_t comma = source.find(',', at); comma < p.to; comma = source.find(',', at)) {
            source_to(comma);
            out.put_small(", ", 2);
            at = comma + 1;
            skip_blanks(p.to);
        }
        source_to(p.to);
    }
    source_to(source.size());
    out.flush();
    return true;
}

std::string read_log_text(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = read_file(path, ALOG_MAX_BYTES + 3);
    } catch (const FileError& e) {
        // read_file refuses a file beyond the limit before reading it; its size is asked only then.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (e.os_error() == EFBIG && !ec && size > ALOG_MAX_BYTES + 3) too_large(size);
        throw;
    }
    std::size_t bom = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
        bom = 3;
    }
    if (bytes.size() > ALOG_MAX_BYTES) too_large(bytes.size());
    // The offset counts the file's bytes, the byte-order mark included, so it points into the file.
    if (const std::size_t at = utf8_valid_prefix(bytes); at != bytes.size())
        throw TextDecodeError(format_named(QStringLiteral("로그 파일이 UTF-8 텍스트가 아닙니다: 오프셋 {offset}"),
                                           {{"offset", std::uint64_t(bom + at)}}));
    return bytes;
}

namespace {

// Hands a list's buffer back without running the items' destructors one by one (a call into the
// library's destroy each, most of what freeing a read mapping costs). Only for items that hold nothing: null,
// booleans and numbers, whose destructors do nothing, which the language lets a program skip
// before the storage is released. The vector object is then replaced by an empty one in place;
// the buffer goes back to the allocator it came from, at the size it was taken (capacity(), as
// libstdc++ allocates and frees it).
void release_flat_items(Json::array_t& items) {
#if defined(__GLIBCXX__)
    Json* const data = items.data();
    const std::size_t capacity = items.capacity();
    ::new (static_cast<void*>(&items)) Json::array_t();
    if (data) std::allocator<Json>().deallocate(data, capacity);
#else
    items.clear();
#endif
}

} // namespace

void discard_tree(Json& tree) {
    if (tree.is_array()) {
        auto& items = tree.get_ref<Json::array_t&>();
        // Types holding storage as bits: object, array, string, binary. One pass without branches
        // settles the common list of numbers; only a list holding such items is walked again.
        constexpr unsigned HOLDING = (1u << unsigned(Json::value_t::object)) | (1u << unsigned(Json::value_t::array))
                                     | (1u << unsigned(Json::value_t::string)) | (1u << unsigned(Json::value_t::binary));
        unsigned holding = 0;
        for (const Json& item : items) holding |= 1u << unsigned(item.type());
        if ((holding & HOLDING) == 0) {
            release_flat_items(items);
        } else {
            bool flat = true;
            for (Json& item : items) {
                if (item.is_structured()) discard_tree(item);   // leaves null
                else if (item.is_string() || item.is_binary()) flat = false;
            }
            if (flat) release_flat_items(items);
            else items.clear();
        }
    } else if (tree.is_object()) {
        auto& entries = tree.get_ref<Json::object_t&>();
        for (auto& entry : entries) {
            if (entry.second.is_structured()) discard_tree(entry.second);
        }
        entries.clear();
    }
    tree = Json();
}

Json read_dict(const std::filesystem::path& path) { return load_text(read_log_text(path), nullptr, true); }

void write_dict(const std::filesystem::path& path, const Json& mapping) {
    const std::string text = dumps(mapping);
    AtomicWriteOptions options;
    options.sync = true;
    options.mode = 0600;
    options.prefix = "." + path.filename().string() + ".";
    options.suffix = ".tmp";
    write_file_atomic(path, text, options);
}

} // namespace kt
