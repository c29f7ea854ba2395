#pragma once
// The parser of the literal subset itself, for its three parts: values and mappings
// (alog_parser.cpp), lists and numbers (alog_parser_numbers.cpp), texts (alog_parser_texts.cpp).
// Only the reader's own code includes this.

#include "core/json_text.h"
#include "core/pyformat.h"
#include "logfile/alog_numbers.h"
#include "logfile/alog_parser.h"
#include "logfile/alog_writer.h"
#include "logfile/canonical_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kt::literal {

inline bool is_ident_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Eight bytes at a time: the high bit of each byte of x equal to c, exact for the lowest such byte
// (bits above it may be false).
inline constexpr std::uint64_t BYTE_ONES = 0x0101010101010101u;
inline constexpr std::uint64_t BYTE_HIGHS = 0x8080808080808080u;
inline constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
    const std::uint64_t y = x ^ (BYTE_ONES * c);
    return (y - BYTE_ONES) & ~y & BYTE_HIGHS;
}

// Recursive descent over the literal subset; recursion is bounded by ALOG_MAX_DEPTH and every read
// checks the end pointer first.
class Parser {
public:
    Parser(std::string_view text, ParseRoom& room, CanonicalTrace* trace)
        : _begin(text.data()), _p(text.data()), _end(text.data() + text.size()), _trace(trace), _room(room) {
        _reals.store.swap(room.reals);
        _ints.store.swap(room.ints);
        _entries.swap(room.entries);
        _entries.clear();
        _slots.swap(room.slots);
        _slots.clear();
        _entries.reserve(64);   // an Artisan file's top level, so its entries are not moved as they grow
    }
    ~Parser() {
        _entries.clear();
        _slots.clear();
        _reals.store.swap(_room.reals);
        _ints.store.swap(_room.ints);
        _entries.swap(_room.entries);
        _slots.swap(_room.slots);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Json document() {
        start_document();
        Json v = value(1);
        end_document();
        return v;
    }

    // Offset of the first JSON word (true, false, null) read, or -1.
    std::ptrdiff_t json_word_offset() const { return _json_word_at; }

private:
    const char* _begin;
    const char* _p;
    const char* _end;
    CanonicalTrace* _trace;   // null: no trace wanted
    ParseRoom& _room;
    // False while a value is read only to be traced and checked (LogTopSpec::Use::skip): lists,
    // mappings and texts are then left unbuilt and read as null.
    bool _build = true;
    std::string_view _keep;
    // The entries of the next mapping read whose values are read as LogTopSpec::Use::readings has it.
    const std::string_view* _reading_members = nullptr;
    std::size_t _reading_member_count = 0;
    // True while a list's plain decimals not negative are read as 1.0 (LogTopSpec::Use::readings).
    bool _stand_in_readings = false;
    std::ptrdiff_t _json_word_at = -1;
    const char* _key_at = nullptr;   // the first byte of the key of the entry being read
    bool _first_only = false;        // the next list is read as LogTopSpec::Use::first_item has it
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

    // The source span [a, b) stands for `canonical` in the text dumps writes.
    void canon(const char* a, const char* b, std::string_view canonical) {
        if (_trace) _trace->span(a, b, canonical);
    }

    void canon_text(const char* a, const char* b, const std::string& s) {
        if (!_trace) return;
        const auto n = std::size_t(b - a);
        if (n == s.size() + 2 && a[0] == '\'' && b[-1] == '\'' && std::memcmp(a + 1, s.data(), s.size()) == 0 && repr_plain(s))
            return;
        _trace->span(a, b, repr_text_form(s));
    }

    void canon_number(const char* a, const Json& v) {
        if (!_trace) return;
        char buf[PY_REPR_ROOM];
        char* e = buf;
        if (v.is_number_integer()) {
            e = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr;
        } else if (const double d = v.get<double>(); std::isfinite(d)) {
            e = py_repr_to(buf, d);
        } else {
            std::memcpy(buf, "None", 4);
            e = buf + 4;
        }
        _trace->span(a, _p, std::string_view(buf, std::size_t(e - buf)));
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseFailure{what + " at offset " + std::to_string(_p - _begin)};
    }

    // The blanks around the document's one value.
    void start_document() {
        skip_blank();
        canon(_begin, _p, {});
    }
    void end_document() {
        const char* after = _p;
        skip_blank();
        if (_p != _end) fail("unexpected text after the value");
        canon(after, _end, {});
    }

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
        // One space, as after our separators and JSON's defaults.
        if (_end - _p >= 2 && *_p == ' ' && !BLANK_START[static_cast<unsigned char>(_p[1])]) {
            ++_p;
            return;
        }
        skip_blanks_from_here();
    }
    [[gnu::noinline]] void skip_blanks_from_here() {
        while (_p < _end) {
            _p = past_blanks(_p, _end);
            if (_p >= _end) break;
            char c = *_p;
            if (c == '\f') {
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

#if defined(__SSE2__)
    // A bit per byte of the sixteen from p on: set for a space, tab or line break.
    static unsigned blank_bits(const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r')))));
    }
#endif

    // The first byte from p on that is not a space, tab or line break, or end; sixteen bytes at a
    // time, for the indents of a JSON file written one item a line.
    static const char* past_blanks(const char* p, const char* end) {
#if defined(__SSE2__)
        for (; end - p >= 16; p += 16) {
            if (const unsigned other = ~blank_bits(p) & 0xFFFFu) return p + std::countr_zero(other);
        }
#endif
        while (p < end && is_run_blank(*p)) ++p;
        return p;
    }

    // Whether the `count` bytes from p on (at most 15) are spaces, tabs or line breaks. At least 16
    // bytes must follow p.
    [[nodiscard]] static bool run_blanks(const char* p, std::size_t count) {
#if defined(__SSE2__)
        const unsigned want = (1u << count) - 1;
        return (blank_bits(p) & want) == want;
#else
        return std::all_of(p, p + count, is_run_blank);
#endif
    }
    // Whether they are and a number follows them. At least 19 bytes must follow p.
    [[nodiscard]] static bool blanks_then_number(const char* p, std::size_t count) {
        const char after = p[count];
        if (!decimal::is_digit(after) && !(after == '-' && decimal::is_digit(p[count + 1]))) return false;
        return run_blanks(p, count);
    }
    // Whether they are and an item follows them, neither a blank, a comment nor a close.
    [[nodiscard]] static bool blanks_then_item(const char* p, std::size_t count) {
        const char after = p[count];
        if (BLANK_START[static_cast<unsigned char>(after)] || after == '}' || after == ']') return false;
        return run_blanks(p, count);
    }
    // A file written one item a line repeats the separator of a depth: ',', a line break and the
    // indent. Its length at each depth (modulo the table's size), 0 where none was seen, so the next
    // is checked where the last one ended rather than skipped blank by blank.
    std::array<std::uint8_t, 8> _gaps{};
    // Past a separator as long as the last at this depth, traced as ", "; false, nothing done, where
    // there is none.
    [[nodiscard]] bool repeated_separator(int depth) {
        const std::size_t gap = _gaps[std::size_t(depth) & 7];
        if (!gap || _end - _p < 18 || *_p != ',' || !blanks_then_item(_p + 1, gap - 1)) return false;
        if (_trace) _trace->separator(_p, _p + gap);
        _p += gap;
        return true;
    }
    // The separator [comma, _p) just read at this depth, kept where it holds more than ", ".
    void note_separator(int depth, const char* comma) {
        const auto gap = std::size_t(_p - comma);
        if (*comma == ',' && gap >= 3 && gap <= 16) _gaps[std::size_t(depth) & 7] = std::uint8_t(gap);
    }

    // What skip_blank or the end of a list would act on.
    [[nodiscard]] static bool blank_or_close(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '#' || c == '\\' || c == ']';
    }

    void expect_more() const {
        if (_p >= _end) fail("unexpected end of text");
    }

    Json value(int depth);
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
    std::uint32_t& slot_of(const KeyTable& t, std::string_view key);
    void add_entry(KeyTable& t, std::string&& key, Json&& v);
    Json take_entries(const KeyTable& t, std::string_view keep = {});
    struct DropSlots {
        std::vector<std::uint32_t>& slots;
        std::size_t base;
        ~DropSlots() { slots.resize(base); }
    };

    [[nodiscard]] bool plain_key(std::string_view& view);
    static std::string key_of(std::string_view view, std::string& key) {
        return view.data() ? std::string(view) : std::move(key);
    }

    template <class Entry>
    void entries(int depth, Entry&& entry);
    Json dict(int depth);
public:
    [[nodiscard]] bool document_top(const LogTopSpec& spec, LogTop& top);
private:
    std::string key_text(Json key);
    void flush_numbers(Json::array_t* items);
    static bool is_run_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    [[nodiscard]] [[gnu::noinline]] bool number_run(Json::array_t* items);
    [[nodiscard, gnu::always_inline]] bool number_run_items(Json::array_t* items);
    Json list(int depth);
    Json list_end(Json& arr, Json::array_t* items);
    Json paren(int depth);
    static bool is_repair_word(std::string_view w) { return w == "NaN" || w == "nan" || w == "inf" || w == "Infinity"; }

    // A word the reader refuses, read from `start` up to _p. When the end of the text cut short a
    // word it accepts there (or a string prefix), the text ends early, whatever the word was to be.
    enum class WordAt { bare, after_minus, after_plus };
    [[noreturn]] void refuse_word(const char* start, std::string_view w, WordAt at);
    std::string_view scan_word();
    // A string prefix (u, r) directly before a quote.
    bool at_prefixed_text() const {
        char c = peek();
        char q = peek(1);
        return (c == 'u' || c == 'U' || c == 'r' || c == 'R') && (q == '\'' || q == '"');
    }

    Json word();
    Json signed_number();
    [[nodiscard]] bool digits(std::string& buf);
    template <class PutReal, class PutInt>
    [[gnu::always_inline]] const char* quick_number(const char* const p, bool negative, const char* sign_at, PutReal&& take_real, PutInt&& take_int);
    template <class PutReal, class PutInt>
    [[gnu::always_inline]] const char* quick_after_int(const char* p, std::uint64_t w, int int_len, bool negative, const char* sign_at,
                                                       PutReal&& take_real, PutInt&& take_int);
    template <class PutReal>
    [[gnu::always_inline]] const char* quick_fraction(const char* p, const char* f, int int_len, std::uint64_t int_value, std::uint64_t lo,
                                                      std::uint64_t hi, std::uint64_t lo_other, int frac_len, bool negative,
                                                      const char* sign_at, PutReal&& take_real);
    Json number(bool negative, const char* sign_at);
    template <class Put>
    void number_to(bool negative, const char* sign_at, Put&& put);
    Json careful_number(bool negative);
    Json texts();
    void texts_into(std::string& out);
    [[nodiscard]] bool text(std::string& out);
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

    std::uint32_t hex_value(int count);
    void code_point(std::string& out, std::uint32_t cp);
    void escape(std::string& out, char quote);
};

} // namespace kt::literal
