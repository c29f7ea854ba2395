/*
 * Converts between nlohmann JSON trees and text: writing goes through one recursive writer steered
 * by a layout, reading through a direct reader with the library's parser behind it. parse_json
 * settles size, encoding and byte-order mark first, then tries the direct reader; a text that one
 * turns down has its nesting measured before the library reads it. When bare NaN tokens are
 * accepted, they become marker strings before parsing and reals again afterwards. read_json_file
 * adds the file access and puts the path into content errors. A writer or reader object lives for
 * one call.
 */
#include "core/json_text.h"

#include <limits>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt {

namespace {

// Next code point of valid UTF-8 at s[i]; throws FormatError on a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    // decode_utf8 moves i past the sequence, so the start is kept for the error's byte offset.
    const std::size_t at = i;
    const long cp = decode_utf8(s, i);
    if (cp < 0) throw FormatError(QStringLiteral("text is not valid UTF-8"), fmt::format("byte offset {}", at));
    return char32_t(cp);
}

// Decodes each character even where nothing needs escaping, so malformed UTF-8 throws instead of
// reaching the output. Keys and string values both pass through here.
void write_string(std::string& out, std::string_view s, bool ensure_ascii)
{
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (cp < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(cp));
        } else if (!ensure_ascii || cp < 0x7F) {
            out.append(s.substr(start, i - start));
        } else if (cp <= 0xFFFF) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(cp));
        } else {
            const char32_t v = cp - 0x10000;
            fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", unsigned(0xD800 + (v >> 10)),
                           unsigned(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

// State of one json_dumps call. The methods append to out in document order and recurse through
// write; layout is a reference, so it must outlive the writer.
struct Writer {
    const JsonLayout& layout;
    std::string item_sep;
    std::string key_sep;
    std::string out;

    // Call it only with indent >= 0: the cast would turn -1 into a huge count. Indent 2 at level 2
    // gives a newline and four spaces; indent 0 gives a bare newline.
    void newline(int level)
    {
        out += '\n';
        out.append(std::size_t(layout.indent) * std::size_t(level), ' ');
    }

    void write(const Json& v, int level)
    {
        switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: write_real(v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), layout.ensure_ascii); break;
        case Json::value_t::array: write_array(v, level); break;
        case Json::value_t::object: write_object(v, level); break;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            // JSON has no form for these two types, so they throw instead of being written as
            // something that would read back differently.
            throw FormatError(QStringLiteral("value is not JSON serializable"), v.type_name());
        }
    }

    // Finite values use Python's repr. The non-finite ones are checked apart because standard JSON
    // has no token for them: they throw or become Python's bare words, depending on allow_nan.
    void write_real(double x)
    {
        if (std::isfinite(x)) {
            out += py_repr(x);
            return;
        }
        if (!layout.allow_nan)
            throw FormatError(QStringLiteral("Out of range float values are not JSON compliant"), py_repr(x));
        out += std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
    }

    // level is the depth of the line holding the opening bracket: items go one level deeper and
    // the closing bracket returns to level. An empty array stays [] even with an indent.
    void write_array(const Json& v, int level)
    {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += item_sep;
            first = false;
            if (layout.indent >= 0) newline(level + 1);
            write(item, level + 1);
        }
        if (layout.indent >= 0) newline(level);
        out += ']';
    }

    void write_object(const Json& v, int level)
    {
        if (v.empty()) {
            out += "{}";
            return;
        }
        // Sorts pointers to the entries, so neither keys nor subtrees are copied and the const
        // input keeps its order. Without sort_keys the members come out in insertion order.
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // UTF-8 byte order is code point order, which is how Python sorts str keys.
        if (layout.sort_keys)
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [key, value] : items) {
            if (!first) out += item_sep;
            first = false;
            if (layout.indent >= 0) newline(level + 1);
            write_string(out, *key, layout.ensure_ascii);
            out += key_sep;
            write(*value, level + 1);
        }
        if (layout.indent >= 0) newline(level);
        out += '}';
    }
};

} // namespace

std::string json_dumps(const Json& value, const JsonLayout& layout)
{
    Writer w{layout, {}, {}, {}};
    // Python: separators default to (", ", ": "), or (",", ": ") once an indent is given.
    if (layout.compact_separators) {
        w.item_sep = ",";
        w.key_sep = ":";
    } else {
        // With an indent the newline follows the comma directly, so a space there would be left
        // trailing at the end of each line.
        w.item_sep = layout.indent >= 0 ? "," : ", ";
        w.key_sep = ": ";
    }
    w.write(value, 0);
    // out is a member, not a local variable, so without std::move the whole text would be copied.
    return std::move(w.out);
}

// For {"a":[1]} this gives five lines, with "a" indented by two spaces and 1 by four. Non-ASCII
// characters stay as they are.
std::string json_pretty(const Json& value)
{
    JsonLayout l;
    l.indent = 2;
    return json_dumps(value, l);
}

std::string json_canonical(const Json& value)
{
    JsonLayout l;
    l.sort_keys = true;
    l.compact_separators = true;
    l.ensure_ascii = true;
    l.allow_nan = false;
    return json_dumps(value, l);
}

// Unlike json_canonical, this keeps the members in their stored order and writes NaN and the
// infinities as bare words.
std::string json_compact_ascii(const Json& value)
{
    JsonLayout l;
    l.compact_separators = true;
    l.ensure_ascii = true;
    return json_dumps(value, l);
}

// The base class is built before the members, so reason and path are still intact while the
// message is formed; only then are they moved into _reason and _path.
JsonError::JsonError(std::string reason, std::filesystem::path path)
    : FormatError(path.empty() ? format_named(QStringLiteral("JSON 오류 {ex}"), {{"ex", reason}})
                               : format_named(QStringLiteral("{path}: JSON 오류 {ex}"),
                                              {{"path", path_text(path)}, {"ex", reason}}),
                  reason),
      _reason(std::move(reason)), _path(std::move(path))
{
}

QString JsonError::fallback() const { return QStringLiteral("A JSON file could not be read."); }

namespace {

// UTF-16 and UTF-32 by their byte-order marks or zero-byte patterns; nullopt for UTF-8.
std::optional<std::string> decode_utf16_utf32(std::string_view bytes)
{
    // Past the end this yields 0x100, which equals no byte value, so short texts need no bounds
    // check in the tests below.
    auto b = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    std::optional<QStringConverter::Encoding> enc;
    // Order matters: the UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so it must
    // be tried first. Likewise the tests without a mark go from three or two zero bytes down to
    // one: "{" is 7B 00 00 00 in UTF-32LE but 7B 00 in UTF-16LE.
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) enc = QStringConverter::Utf32LE;
    else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) enc = QStringConverter::Utf32BE;
    else if (b(0) == 0xFF && b(1) == 0xFE) enc = QStringConverter::Utf16LE;
    else if (b(0) == 0xFE && b(1) == 0xFF) enc = QStringConverter::Utf16BE;
    else if (bytes.size() >= 4 && b(0) == 0 && b(1) == 0) enc = QStringConverter::Utf32BE;
    else if (bytes.size() >= 4 && b(1) == 0 && b(2) == 0 && b(3) == 0) enc = QStringConverter::Utf32LE;
    else if (bytes.size() >= 2 && b(0) == 0) enc = QStringConverter::Utf16BE;
    else if (bytes.size() >= 2 && b(1) == 0) enc = QStringConverter::Utf16LE;
    if (!enc) return std::nullopt;
    QStringDecoder decoder(*enc);
    // fromRawData does not copy, so bytes must stay valid until the conversion is done. The
    // conversion runs when the QString is built, which is why hasError is asked only afterwards.
    QString text = decoder(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())));
    if (decoder.hasError()) throw JsonError("text cannot be decoded as UTF-16 or UTF-32");
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text.toStdString();
}

// The parser below builds its tree without recursion, but everything that later walks the tree
// does recurse; so the nesting is measured first, in one flat pass.
void check_depth(std::string_view text, int max_depth)
{
    // Brackets inside strings do not count, hence the tracking of quotes and escapes. The syntax
    // is not checked here; that is left to the parser.
    int depth = 0;
    bool in_string = false, escaped = false;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '\n': ++line; line_start = i + 1; break;
        case '{':
        case '[':
            if (++depth > max_depth)
                throw JsonError(fmt::format("nesting deeper than {} levels at line {}, column {}", max_depth, line,
                                            i - line_start + 1));
            break;
        case '}':
        case ']':
            // A stray closing bracket must not push the depth below zero, or later openings would
            // be counted too low. The parser reports the stray bracket itself.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

std::string parser_reason(const Json::exception& e)
{
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    if (!what.empty() && what.front() == '[') {
        // When no closing tag is found, the message is kept whole.
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}


// Python's json writes non-finite reals as bare tokens, which nlohmann's parser refuses; outside
// strings they become marker strings that no stored text can hold (an escaped NUL then U+0001),
// and the parsed tree gets the reals back.
constexpr std::string_view NAN_MARK = "\\u0000\\u0001";

std::string mark_nan_tokens(std::string_view text)
{
    // A text that already holds the marker is refused, since restore_nan_tokens could not tell
    // such a string from a replaced token and would turn it into a number.
    if (text.find(NAN_MARK) != std::string_view::npos) throw JsonError("text holds a reserved escape sequence");
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            out += c;
            continue;
        }
        const std::string_view rest = text.substr(i);
        auto token = [&](std::string_view word, char tag) {
            if (rest.substr(0, word.size()) != word) return false;
            out += '"';
            out += NAN_MARK;
            out += tag;
            out += '"';
            // The loop's own ++i takes the last step, so the next character read is the one after
            // the word.
            i += word.size() - 1;
            return true;
        };
        if (token("NaN", 'N') || token("Infinity", 'I') || token("-Infinity", 'M')) continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

// Undoes mark_nan_tokens on the parsed tree, in place. It recurses once per nesting level, which
// check_depth has bounded beforehand.
void restore_nan_tokens(Json& value)
{
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.size() == 3 && s[0] == '\0' && s[1] == '\x01') {
            const double inf = std::numeric_limits<double>::infinity();
            // s refers into value, so the tag is read before the assignment replaces the string; s
            // must not be used after it.
            value = s[2] == 'N' ? std::numeric_limits<double>::quiet_NaN() : (s[2] == 'I' ? inf : -inf);
        }
        return;
    }
    if (value.is_structured())
        for (auto& child : value) restore_nan_tokens(child);
}

// The reader of well-formed text. nlohmann's reader spends about a hundred instructions a byte, and its ordered map
// looks each new key up linearly and copies every key again as it grows, so a cache of thousands of entries took a
// quadratic time to read. This one builds the same tree (members in order, a repeated key in its first place with
// its last value, integers apart from reals and unsigned apart from negative) and gives up on anything it is not
// sure of: an error, an integer beyond 64 bits, a real out of range. The library then reads the text again and
// gives its own value or its own error, so a text gets exactly what the library makes of it.
class DirectReader {
public:
    // Nested deeper than max_depth (or than the reader recurses), a text is left to the library.
    DirectReader(std::string_view text, int max_depth)
        : _p(text.data()), _end(text.data() + text.size()), _maxDepth(std::min(max_depth, 256)) {}

    // True only when one value and optional white space fill the whole text. On false the content
    // of out has no meaning and the caller must turn to the library or give up.
    bool read(Json& out)
    {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return _p == _end;
    }

private:
    using Members = std::vector<std::pair<std::string, Json>>;

    void skip_space()
    {
        while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Dispatches on the first character; white space must already be skipped. depth counts the
    // containers around this value, so a top-level object or array gets 1.
    bool value(Json& out, int depth)
    {
        if (_p == _end) return false;
        switch (*_p) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = Json(std::move(s));
            return true;
        }
        case 't': return word("true", Json(true), out);
        case 'f': return word("false", Json(false), out);
        case 'n': return word("null", Json(nullptr), out);
        default: return number(out);
        }
    }

    // Compares only the word's own length. In "nullx" the word matches, but the caller then meets
    // x where a comma, a bracket or the end must be, and refuses the text.
    bool word(std::string_view w, Json v, Json& out)
    {
        if (std::size_t(_end - _p) < w.size() || std::string_view(_p, w.size()) != w) return false;
        _p += w.size();
        out = std::move(v);
        return true;
    }

    bool object(Json& out, int depth)
    {
        if (depth > _maxDepth) return false;
        ++_p;
        skip_space();
        Members members;
        if (_p != _end && *_p == '}') {
            ++_p;
            out = Json::object();
            return true;
        }
        for (;;) {
            // After a comma the loop comes back here and requires a quote, so a trailing comma as
            // in {"a":1,} is refused.
            if (_p == _end || *_p != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (_p == _end || *_p != ':') return false;
            ++_p;
            skip_space();
            Json v;
            if (!value(v, depth)) return false;
            members.emplace_back(std::move(key), std::move(v));
            skip_space();
            if (_p == _end) return false;
            if (*_p == '}') break;
            if (*_p != ',') return false;
            ++_p;
            skip_space();
        }
        ++_p;
        // Must come before the map is filled: emplace_back below appends without looking for an
        // equal key, so repeats would otherwise stay in the object as separate members.
        merge_repeated(members);
        out = Json(Json::value_t::object);
        auto& map = *out.get_ptr<Json::object_t*>();
        // Reserving the full size keeps the map from growing step by step, which would copy the
        // keys already stored.
        map.reserve(members.size());
        for (auto& [k, v] : members) map.emplace_back(std::move(k), std::move(v));
        return true;
    }

    bool array(Json& out, int depth)
    {
        if (depth > _maxDepth) return false;
        ++_p;
        skip_space();
        Json::array_t items;
        if (_p != _end && *_p == ']') {
            ++_p;
            out = Json::array();
            return true;
        }
        for (;;) {
            Json v;
            if (!value(v, depth)) return false;
            items.push_back(std::move(v));
            skip_space();
            if (_p == _end) return false;
            if (*_p == ']') break;
            if (*_p != ',') return false;
            ++_p;
            skip_space();
        }
        ++_p;
        // The empty array is created first so that the finished vector can be moved in whole,
        // without copying the items.
        out = Json(Json::value_t::array);
        *out.get_ptr<Json::array_t*>() = std::move(items);
        return true;
    }

    // Checks the JSON grammar by hand before converting, because std::from_chars accepts forms
    // JSON forbids, such as "inf". Afterwards the range from start to _p is exactly the number.
    bool number(Json& out)
    {
        const char* start = _p;
        if (*_p == '-') ++_p;
        if (_p == _end) return false;
        // A leading zero ends the integer part, so "01" stops after the 0 and the caller refuses
        // the 1 that follows.
        if (*_p == '0') ++_p;
        else if (*_p >= '1' && *_p <= '9') while (_p != _end && digit(*_p)) ++_p;
        else return false;
        // Only a fraction or an exponent makes a real: 1 is stored as unsigned, -1 as signed, and
        // 1.0 and 1e0 as double.
        bool real = false;
        if (_p != _end && *_p == '.') {
            ++_p;
            if (_p == _end || !digit(*_p)) return false;
            while (_p != _end && digit(*_p)) ++_p;
            real = true;
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E')) {
            ++_p;
            if (_p != _end && (*_p == '+' || *_p == '-')) ++_p;
            if (_p == _end || !digit(*_p)) return false;
            while (_p != _end && digit(*_p)) ++_p;
            real = true;
        }
        if (real) {
            double d = 0;
            const auto r = std::from_chars(start, _p, d);
            if (r.ec != std::errc() || r.ptr != _p || !std::isfinite(d)) return false;
            out = Json(d);
        } else if (*start == '-') {
            std::int64_t i = 0;
            const auto r = std::from_chars(start, _p, i);
            if (r.ec != std::errc() || r.ptr != _p) return false;
            out = Json(i);
        } else {
            std::uint64_t u = 0;
            const auto r = std::from_chars(start, _p, u);
            // 18446744073709551615 still fits; one more overflows and returns false, leaving the
            // number to the library.
            if (r.ec != std::errc() || r.ptr != _p) return false;
            out = Json(u);
        }
        return true;
    }

    // Expects _p on the opening quote and leaves it after the closing one. Plain bytes are
    // appended in runs: for "ab\ncd" it appends ab, then the newline from the escape, then cd.
    bool string(std::string& out)
    {
        ++_p;
        const char* run = _p;
        for (;;) {
            if (_p == _end) return false;
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                out.append(run, _p);
                ++_p;
                return true;
            }
            // JSON requires control characters inside strings to be escaped.
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(run, _p);
                ++_p;
                if (!escape(out)) return false;
                run = _p;
            } else if (c < 0x80) {
                ++_p;
            } else if (!utf8_sequence(c)) {
                return false;
            }
        }
    }

    // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
    bool utf8_sequence(unsigned char lead)
    {
        // lo and hi bound the second byte, where the special cases lie: E0 needs at least A0 (else
        // overlong), ED at most 9F (else a surrogate), F0 at least 90 (else overlong) and F4 at
        // most 8F (else past U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;
        int follow = 0;
        if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
        else if (lead == 0xE0) follow = 2, lo = 0xA0;
        else if (lead == 0xED) follow = 2, hi = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) follow = 2;
        else if (lead == 0xF0) follow = 3, lo = 0x90;
        else if (lead == 0xF4) follow = 3, hi = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) follow = 3;
        else return false;
        // The lead byte and its followers must all lie before _end: with follow 2, at least three
        // bytes have to remain.
        if (_end - _p <= follow) return false;
        const auto second = static_cast<unsigned char>(_p[1]);
        if (second < lo || second > hi) return false;
        for (int k = 2; k <= follow; ++k) {
            const auto b = static_cast<unsigned char>(_p[k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        _p += follow + 1;
        return true;
    }

    // Reads four hex digits of either case, shifting each in from the right: 00e9 gives 0xE9. On
    // failure _p may have moved, which does no harm because the whole read is then given up.
    bool hex4(char32_t& cp)
    {
        if (_end - _p < 4) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = *_p++;
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= char32_t(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= char32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= char32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    bool escape(std::string& out)
    {
        if (_p == _end) return false;
        const char c = *_p++;
        if (const char e = json_short_escape(c)) {
            out += e;
            return true;
        }
        if (c != 'u') return false;
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        // A low surrogate is valid only after a high one, where the branch below consumes it;
        // standing alone it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') return false;
            _p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins the pair, the reverse of write_string: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // Repeated keys are rare (no writer of ours makes them): found by sorting, merged the library's way.
    static void merge_repeated(Members& members)
    {
        const std::size_t n = members.size();
        bool repeated = false;
        // Up to 16 members are compared pairwise, at most 120 comparisons and no allocation;
        // larger objects sort pointers, so equal keys end up side by side.
        if (n <= 16) {
            for (std::size_t i = 1; i < n && !repeated; ++i)
                for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
        } else {
            std::vector<const std::string*> keys(n);
            for (std::size_t i = 0; i < n; ++i) keys[i] = &members[i].first;
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            for (std::size_t i = 1; i < n && !repeated; ++i) repeated = *keys[i] == *keys[i - 1];
        }
        if (!repeated) return;
        Members merged;
        for (auto& member : members) {
            // k refers to the member's own key, so the search must finish before that key is moved
            // away. For keys a, b, a with values 1, 2, 3 the result is a: 3, b: 2.
            const std::string& k = member.first;   // clang 14 cannot capture a structured binding
            const auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == k; });
            if (it == merged.end()) merged.emplace_back(std::move(member.first), std::move(member.second));
            else it->second = std::move(member.second);
        }
        members = std::move(merged);
    }

    // The unread part of the text is [_p, _end). The reader owns none of it, so the text must
    // outlive the reader.
    const char* _p;
    const char* _end;
    int _maxDepth;
};

Json parse_tree(std::string_view text, int max_depth)
{
    Json out;
    if (DirectReader(text, max_depth).read(out)) return out;
    // Errors leave here as the library's own exceptions; parse_json turns them into JsonError.
    return Json::parse(text.begin(), text.end());
}

} // namespace

std::optional<Json> read_plain_json(std::string_view text, int max_depth)
{
    Json value;
    if (!DirectReader(text, max_depth).read(value)) return std::nullopt;
    return value;
}

Json parse_json(std::string_view text, const JsonLimits& limits)
{
    // The limit applies to the bytes as given, before a UTF-16 or UTF-32 text is converted.
    if (text.size() > limits.max_bytes)
        throw JsonError(fmt::format("text of {} bytes is larger than the limit of {} bytes", text.size(),
                                    limits.max_bytes));
    // Declared at function level because text may become a view into it, which must stay valid
    // until parsing ends.
    std::optional<std::string> decoded;
    if (limits.utf16_utf32 && (decoded = decode_utf16_utf32(text))) text = *decoded;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // A text read directly is within the nesting limit: the depth pass is made for the others only.
    if (!limits.nan_tokens)
        if (auto value = read_plain_json(text, limits.max_depth)) return std::move(*value);
    check_depth(text, limits.max_depth);
    try {
        if (limits.nan_tokens) {
            const std::string marked = mark_nan_tokens(text);
            Json value = parse_tree(marked, limits.max_depth);
            restore_nan_tokens(value);
            return value;
        }
        // Reached only after the direct reader gave up. The library either throws with the
        // position of the fault or accepts what that reader leaves alone, such as an integer
        // beyond 64 bits.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonError(parser_reason(e));
    }
}

Json read_json_file(const std::filesystem::path& path, const JsonLimits& limits)
{
    std::string bytes;
    try {
        bytes = read_file(path, limits.max_bytes);
    } catch (const FileError& e) {
        // Only the size error becomes a JsonError; other failures go on as FileError with their OS
        // error number.
        if (e.os_error() != EFBIG) throw;
        throw JsonError(fmt::format("file is larger than the limit of {} bytes", limits.max_bytes), path);
    }
    try {
        return parse_json(bytes, limits);
    } catch (const JsonError& e) {
        // parse_json knows no path, so the error is built again with it. Passing reason() instead
        // of the finished message keeps the "JSON 오류" prefix from appearing twice.
        throw JsonError(e.reason(), path);
    }
}

// 0 can serve as "no short escape" because none of these letters stands for NUL. The slash is
// accepted when reading, although write_string does not escape it.
char json_short_escape(char letter)
{
    switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
    }
}

} // namespace kt
