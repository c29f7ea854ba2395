#include "core/json_text.h"

#include "core/errors.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kt {

namespace {

// Next code point of valid UTF-8 at s[i]; throws FormatError on a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    const std::size_t at = i;
    const long cp = decode_utf8(s, i);
    if (cp < 0) throw FormatError(QStringLiteral("text is not valid UTF-8"), fmt::format("byte offset {}", at));
    return char32_t(cp);
}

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

struct Writer {
    const JsonLayout& layout;
    std::string item_sep;
    std::string key_sep;
    std::string out;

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
            throw FormatError(QStringLiteral("value is not JSON serializable"), v.type_name());
        }
    }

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
        w.item_sep = layout.indent >= 0 ? "," : ", ";
        w.key_sep = ": ";
    }
    w.write(value, 0);
    return std::move(w.out);
}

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

std::string json_compact_ascii(const Json& value)
{
    JsonLayout l;
    l.compact_separators = true;
    l.ensure_ascii = true;
    return json_dumps(value, l);
}

Json json_parse(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw FormatError(QStringLiteral("invalid JSON text: ") + QString::fromUtf8(e.what()), e.what());
    }
}

} // namespace kt
