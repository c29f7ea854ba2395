#pragma once
// Templates with named placeholders and Python format specs: "{temp:.1f}", "{load:,.0f}", "{x:g}", "{name!r}".

#include <QString>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kt {

// A value already written in Python literal form ("[1, None, True]"): str and repr both give it as
// it stands, as Python's str() and repr() of a list or dict do.
struct PyLiteral {
    std::string text;
};

// One value to insert. Texts are kept as UTF-8.
class FmtValue {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
    FmtValue() = default;
    FmtValue(std::nullptr_t) {}
    FmtValue(bool v) : _v(v) {}
    FmtValue(int v) : _v(std::int64_t(v)) {}
    FmtValue(long v) : _v(std::int64_t(v)) {}
    FmtValue(long long v) : _v(std::int64_t(v)) {}
    FmtValue(unsigned v) : _v(std::int64_t(v)) {}
    FmtValue(unsigned long v) : _v(std::int64_t(v)) {}
    FmtValue(unsigned long long v) : _v(std::int64_t(v)) {}
    FmtValue(double v) : _v(v) {}
    FmtValue(float v) : _v(double(v)) {}
    FmtValue(const char* v) : _v(std::string(v)) {}
    FmtValue(std::string v) : _v(std::move(v)) {}
    FmtValue(std::string_view v) : _v(std::string(v)) {}
    FmtValue(const QString& v) : _v(v.toStdString()) {}
    // Held as its text; only repr differs from a text's (no quotes added).
    FmtValue(PyLiteral v) : _v(std::move(v.text)), _literal(true) {}

    const Storage& value() const { return _v; }
    bool is_text() const { return std::holds_alternative<std::string>(_v); }
    bool is_literal() const { return _literal; }
    // str(value) of Python: repr for reals, True/False, None.
    std::string str() const;

private:
    Storage _v;
    bool _literal = false;
};

using FmtArgs = std::vector<std::pair<std::string, FmtValue>>;

// One piece of a parsed template: literal text, or a field with its name, conversion and spec.
struct TemplatePiece {
    bool is_field = false;
    std::string text;        // literal text (braces already unescaped) or the field name
    char conversion = 0;     // 0, 'r' or 's'
    std::string spec;        // format spec after ':'
};

// Splits a template; "{{" and "}}" are literal braces. Throws FormatError on unbalanced braces,
// positional or empty fields, and attribute or index lookups ("{a.b}", "{a[0]}").
std::vector<TemplatePiece> parse_template(std::string_view tmpl);

// Formats one value with a Python format spec ("", ".1f", ",.0f", "g", ">5", "d", ...). Throws FormatError.
std::string format_value(const FmtValue& value, std::string_view spec, char conversion = 0);

// Fills every field of the template from `args`; a missing name or bad spec throws FormatError.
std::string format_named(std::string_view tmpl, const FmtArgs& args);
QString format_named(const QString& tmpl, const FmtArgs& args);

// A roast time m:ss of the seconds rounded half to even, minutes floored; "—" when absent or beyond
// any roast. -5 reads "-1:55".
QString mmss(std::optional<double> seconds);

} // namespace kt
