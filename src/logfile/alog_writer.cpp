#include "logfile/alog_writer.h"

#include "core/pyformat.h"
#include "core/strformat.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kt {

namespace {

// ---------------------------------------------------------------- writer

// Collects the text in a fixed buffer and hands it on in pieces: to a string (dumps) or to a hash
// (the id of a file without one), so the text of a large log never needs to exist whole.
class Sink {
public:
    explicit Sink(const std::function<void(std::string_view)>& flush) : _flush(flush) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Room for n more bytes; n is at most PY_REPR_ROOM.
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

    private:
    const std::function<void(std::string_view)>& _flush;
    std::size_t _used = 0;
    char _buf[1 << 16];
};

} // namespace

namespace {

// Printable ASCII without a quote or a backslash stands as it is; everything else takes repr.
bool plain_text(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: none below 0x20 or from 0x7F up, none a quote or a backslash.
        constexpr std::uint64_t ONES = 0x0101010101010101u;
        constexpr std::uint64_t HIGH = 0x8080808080808080u;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p + i, 8);
            const std::uint64_t quote = x ^ (ONES * '\'');
            const std::uint64_t backslash = x ^ (ONES * '\\');
            if (((x | ((x + ONES) & HIGH))                    // 0x7F to 0xFF
                 | ((x - ONES * 0x20) & ~x)                    // below 0x20
                 | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash))
                & HIGH)
                return false;
        }
    }
    return std::all_of(p + i, p + n, [](char c) { return c >= 0x20 && c < 0x7F && c != '\'' && c != '\\'; });
}

} // namespace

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

std::string repr_text_form(const std::string& s) { return repr_plain(s) ? "'" + s + "'" : py_repr_text(s); }

namespace {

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
        char* p = out.room(PY_REPR_ROOM);
        out.commit(std::to_chars(p, p + PY_REPR_ROOM, v.get<std::int64_t>()).ptr);
        return;
    }
    case Json::value_t::number_unsigned: {
        char* p = out.room(PY_REPR_ROOM);
        out.commit(std::to_chars(p, p + PY_REPR_ROOM, v.get<std::uint64_t>()).ptr);
        return;
    }
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
            out.put("None");
            return;
        }
        out.commit(py_repr_to(out.room(PY_REPR_ROOM), d));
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

} // namespace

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

} // namespace kt
