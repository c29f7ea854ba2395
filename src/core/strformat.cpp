/*
 * Turns values and brace templates into text by Python's formatting rules. format_named hands a
 * template to render, which splits it with parse_template, looks up the value of each field and
 * passes it to format_value. That picks a path by conversion and stored type: format_text for
 * texts, format_int for integers and bools, format_real for reals, each steered by a Spec from
 * parse_spec. Numbers are first built unsigned; sign, grouping and padding come last, because zero
 * padding depends on the length of the other parts. A bad template or spec ends in a FormatError
 * thrown by fail.
 */
#include "core/strformat.h"

#include "core/errors.h"
#include "core/pyformat.h"
#include "core/text_util.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace kt {

namespace {

// Widths and precisions beyond this are refused so a template cannot ask for gigabytes.
constexpr int MAX_WIDTH = 100000;

// Marked noreturn so that lookup can end on this call without returning a value, and code after a
// failed check is never reached.
[[noreturn]] void fail(const std::string& message, std::string_view context = {})
{
    throw FormatError(QString::fromStdString(message), std::string(context));
}

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Length in bytes of the UTF-8 sequence that starts with `b` (1 for stray bytes).
std::size_t utf8_len(unsigned char b)
{
    // The ranges leave out 0xC0, 0xC1 and everything above 0xF4, which cannot start a valid
    // sequence; those bytes and lone continuation bytes count as length 1, so a scan always moves
    // on.
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
}

// Code points in a UTF-8 text: Python measures widths and precisions in them.
std::size_t code_points(std::string_view s)
{
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: three
    // Hangul syllables take nine bytes and give 3.
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Keeps the first `count` characters by stepping over whole sequences, so the cut does not fall
// inside a multi-byte character. A text shorter than `count` comes back whole.
std::string truncate_code_points(std::string_view s, std::size_t count)
{
    std::size_t i = 0;
    while (i < s.size() && count > 0) {
        std::size_t len = utf8_len(static_cast<unsigned char>(s[i]));
        // The clamp matters when the text ends in the middle of a sequence, where the lead byte
        // promises more bytes than are left.
        i = std::min(s.size(), i + len);
        --count;
    }
    return std::string(s.substr(0, i));
}

// A parsed format spec. A char of 0 and a number of -1 mean "not given", which differs from a
// given 0: ".0f" has precision 0, while "f" has -1 and later gets 6. parse_spec replaces a missing
// align before it returns.
struct Spec {
    // A string rather than a char, because one fill character may take up to four UTF-8 bytes.
    std::string fill = " ";
    char align = 0;
    char sign = 0;
    bool no_neg_zero = false;
    bool alt = false;
    int width = -1;
    char grouping = 0;
    int group_size = 3;
    int precision = -1;
    char type = 0;
};

// Reads decimal digits from `pos` and leaves `pos` on the first character that is not one. Returns
// -1 when there are no digits, so the caller can tell a missing number from 0.
int read_int(std::string_view s, std::size_t& pos, std::string_view spec)
{
    long long v = 0;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos] - '0');
        // Checked after every digit, so `v` stays far below overflow however long the digit run
        // is, and the cast to int below is exact. 100000 passes, 100001 is refused.
        if (v > MAX_WIDTH) fail("Too many decimal digits in format string", spec);
        ++pos;
    }
    return pos == start ? -1 : int(v);
}

// [[fill]align][sign][z][#][0][width][grouping][.precision][type]
Spec parse_spec(std::string_view s, char default_align, std::string_view type_name)
{
    Spec sp;
    std::size_t pos = 0;
    bool fill_given = false;
    bool align_given = false;
    if (!s.empty()) {
        const std::size_t flen = std::min(s.size(), utf8_len(static_cast<unsigned char>(s[0])));
        // An align character in second place wins over one in first place, because the fill may
        // itself be an align character: "<<5" means fill '<' and align '<'. In ">5" the second
        // character is no align, so the next branch takes '>' alone.
        if (s.size() > flen && is_align(s[flen])) {
            sp.fill = std::string(s.substr(0, flen));
            sp.align = s[flen];
            fill_given = align_given = true;
            pos = flen + 1;
        } else if (is_align(s[0])) {
            sp.align = s[0];
            align_given = true;
            pos = 1;
        }
    }
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) sp.sign = s[pos++];
    if (pos < s.size() && s[pos] == 'z') {
        sp.no_neg_zero = true;
        ++pos;
    }
    if (pos < s.size() && s[pos] == '#') {
        sp.alt = true;
        ++pos;
    }
    // A '0' before the width is a flag, not a digit. For numbers it also puts the padding after
    // the sign: -42 with "05" gives "-0042". An explicit align is kept, so 42 with "<05" gives
    // "42000". After an explicit fill, the '0' is simply read as part of the width.
    if (!fill_given && pos < s.size() && s[pos] == '0') {
        sp.fill = "0";
        if (!align_given && default_align == '>') sp.align = '=';
        ++pos;
    }
    sp.width = read_int(s, pos, s);
    if (pos < s.size() && s[pos] == ',') {
        sp.grouping = ',';
        ++pos;
    }
    if (pos < s.size() && s[pos] == '_') {
        if (sp.grouping) fail("Cannot specify both ',' and '_'.", s);
        sp.grouping = '_';
        ++pos;
    }
    // The check above catches ",_"; this one catches the reverse order "_,".
    if (pos < s.size() && s[pos] == ',' && sp.grouping == '_') fail("Cannot specify both ',' and '_'.", s);
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        sp.precision = read_int(s, pos, s);
        if (sp.precision < 0) fail("Format specifier missing precision", s);
    }
    // At most one character, the type, may remain here. `pos` never passes the end of `s`, so the
    // unsigned subtraction cannot wrap.
    if (s.size() - pos > 1)
        fail(fmt::format("Invalid format specifier '{}' for object of type '{}'", s, type_name), s);
    if (pos < s.size()) sp.type = s[pos];
    if (sp.grouping) {
        switch (sp.type) {
        case 'd': case 'e': case 'f': case 'g': case 'E': case 'G': case '%': case 'F': case 0:
            break;
        case 'b': case 'o': case 'x': case 'X':
            // Binary, octal and hex digits are grouped in fours and only with '_': 0x12345678 with
            // "_x" gives "1234_5678". A ',' falls through to the error.
            if (sp.grouping == '_') {
                sp.group_size = 4;
                break;
            }
            [[fallthrough]];
        default:
            fail(fmt::format("Cannot specify '{}' with '{}'.", sp.grouping, sp.type), s);
        }
    }
    // Filled in last, because the '0' flag above has to see whether the spec itself gave an align.
    if (!sp.align) sp.align = default_align;
    return sp;
}

// Appends the fill string n times; std::string's own count constructor repeats a single byte and
// could not repeat a multi-byte fill.
std::string repeat_fill(const std::string& fill, std::size_t n)
{
    std::string out;
    out.reserve(fill.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += fill;
    return out;
}

std::string pad(std::string body, const Spec& sp)
{
    // Width is measured in characters, so a text of multi-byte characters is padded by what it
    // shows, not by its bytes. A body already as wide as asked is returned whole, never cut.
    const std::size_t len = code_points(body);
    if (sp.width < 0 || len >= std::size_t(sp.width)) return body;
    const std::size_t n = std::size_t(sp.width) - len;
    switch (sp.align) {
    case '<': return body + repeat_fill(sp.fill, n);
    // An odd remainder goes to the right: "ab" centred in 5 has n = 3 and gets one fill before and
    // two after.
    case '^': return repeat_fill(sp.fill, n / 2) + body + repeat_fill(sp.fill, n - n / 2);
    default: return repeat_fill(sp.fill, n) + body;
    }
}

// CPython's digit grouping: with zero padding the zeros are grouped too ("00,001,234").
std::string group_digits(std::string_view digits, char sep, int group, int min_width)
{
    // Built from the last digit backwards, since groups are counted from the right, and reversed
    // on return. For "1234567" in threes it grows as "765", "765,432", "765,432,1" and ends as
    // "1,234,567".
    std::string rev;
    long remaining = long(digits.size());
    long minw = min_width;
    bool use_sep = false;
    while (true) {
        // Size of this group: a full one while digits or required width remain, otherwise what is
        // left, but at least 1. That minimum keeps a result from starting with a separator: "123"
        // with min_width 4 becomes "0,123", one wider than asked.
        const long l = std::min<long>(group, std::max({remaining, minw, 1L}));
        const long n_zeros = std::max(0L, l - remaining);
        const long n_chars = std::max(0L, std::min(remaining, l));
        if (use_sep) rev += sep;
        for (long k = 0; k < n_chars; ++k) rev += digits[std::size_t(remaining - 1 - k)];
        rev.append(std::size_t(n_zeros), '0');
        remaining -= n_chars;
        minw -= l;
        if (remaining <= 0 && minw <= 0) break;
        // The separator about to be added uses up one column of the minimum width.
        minw -= 1;
        use_sep = true;
    }
    return std::string(rev.rbegin(), rev.rend());
}

// Lays out sign, prefix, integer digits and the rest (fraction, exponent, '%') like CPython's fill_number.
std::string layout_number(bool negative, std::string_view prefix, std::string_view body, const Spec& sp)
{
    std::string sign;
    if (negative) sign = "-";
    else if (sp.sign == '+') sign = "+";
    else if (sp.sign == ' ') sign = " ";
    // Only the leading digits are grouped; "1234.5" splits into "1234" and ".5". "inf" and "nan"
    // have no leading digits, so they skip grouping altogether.
    std::size_t nd = 0;
    while (nd < body.size() && body[nd] >= '0' && body[nd] <= '9') ++nd;
    const std::string_view digits = body.substr(0, nd);
    const std::string_view rest = body.substr(nd);
    const bool zero_pad = sp.fill == "0" && sp.align == '=';
    std::string grouped;
    if (sp.grouping && nd > 0) {
        int min_width = 0;
        // The grouped digits must fill what sign, prefix and rest leave free. 1234.5 with "09,.1f"
        // has width 9 and a rest of 2, so 7 columns remain and the result is "001,234.5".
        if (zero_pad && sp.width > 0)
            min_width = sp.width - int(sign.size() + prefix.size() + code_points(rest));
        grouped = group_digits(digits, sp.grouping, sp.group_size, min_width);
    } else {
        grouped = std::string(digits);
    }
    std::string out;
    const std::size_t len = sign.size() + prefix.size() + grouped.size() + code_points(rest);
    // With '=' the fill goes between sign or prefix and the digits, which pad cannot do because it
    // sees the number as one piece.
    if (sp.align == '=' && sp.width > 0 && len < std::size_t(sp.width)) {
        out = sign + std::string(prefix) + repeat_fill(sp.fill, std::size_t(sp.width) - len) + grouped + std::string(rest);
        return out;
    }
    out = sign + std::string(prefix) + grouped + std::string(rest);
    return pad(std::move(out), sp);
}

// Significant digits (no trailing zeros, at least one) and decimal point position: x = 0.DIGITS * 10^decpt.
struct Decimal {
    std::string digits;
    int decpt = 1;
};

// Takes the digits and exponent from scientific notation: 1234.5 is written as "1.2345e+03" and
// becomes digits "12345" with decpt 4. A `significant` of 0 or less asks for the shortest text
// that reads back as the same double. `ax` must be finite and not negative; format_real sees to
// both.
Decimal decimal_digits(double ax, int significant)
{
    char buf[512];
    std::to_chars_result r = significant <= 0
                                 ? std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific)
                                 : std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, significant - 1);
    std::string_view s(buf, std::size_t(r.ptr - buf));
    const auto e = s.find('e');
    Decimal d;
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    int exp = 0;
    // Skips 'e' and the sign, because from_chars does not accept a leading '+'; the sign is
    // applied separately on the next line.
    std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
    if (s[e + 1] == '-') exp = -exp;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.decpt = exp + 1;
    return d;
}

// The exponent has a sign and at least two digits, as in "e-07" and "e+100".
std::string exponent_suffix(int exp)
{
    return fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
}

// CPython's format_float_short for the 'r' and 'g' modes.
std::string short_layout(Decimal d, bool use_exp, bool alt, bool add_dot_0)
{
    const int n = int(d.digits.size());
    std::string out;
    if (use_exp) {
        out += d.digits[0];
        if (n > 1 || alt) out += '.';
        out.append(d.digits, 1);
        out += exponent_suffix(d.decpt - 1);
    } else if (d.decpt <= 0) {
        // A decpt of 0 or less means zeros follow the point: digits "5" with decpt -2 give
        // "0.005".
        out = "0." + std::string(std::size_t(-d.decpt), '0') + d.digits;
    } else if (d.decpt >= n) {
        // All digits lie left of the point, so zeros fill up to it: "15" with decpt 4 gives
        // "1500", or "1500.0" when add_dot_0 keeps it looking like a real.
        out = d.digits + std::string(std::size_t(d.decpt - n), '0');
        if (add_dot_0) out += ".0";
        else if (alt) out += '.';
    } else {
        out = d.digits.substr(0, std::size_t(d.decpt)) + "." + d.digits.substr(std::size_t(d.decpt));
    }
    return out;
}

// Normalises the type to one of r, g, f or e, builds the body from the absolute value, and leaves
// sign, grouping and width to layout_number.
std::string format_real(double x, const Spec& sp)
{
    char type = sp.type;
    int precision = sp.precision;
    bool add_dot_0 = false;
    bool pct = false;
    // Without a type, a real is written in its shortest exact form, or like 'g' if a precision is
    // given. add_dot_0 records this case, since `type` is overwritten here.
    if (type == 0) {
        add_dot_0 = true;
        type = precision < 0 ? 'r' : 'g';
    }
    if (type == 'n') type = 'g';
    if (type == '%') {
        type = 'f';
        x *= 100;
        pct = true;
    }
    const bool upper = type == 'E' || type == 'F' || type == 'G';
    type = char(std::tolower(static_cast<unsigned char>(type)));
    if (precision < 0) precision = 6;
    // signbit is used instead of x < 0 so that -0.0 keeps its minus; a NaN never gets one.
    const bool negative = std::signbit(x) && !std::isnan(x);
    const double ax = std::fabs(x);
    std::string body;
    if (std::isnan(x)) {
        body = "nan";
    } else if (std::isinf(x)) {
        body = "inf";
    } else if (type == 'r') {
        const Decimal d = ax == 0 ? Decimal{"0", 1} : decimal_digits(ax, 0);
        // Plain notation covers 0.0001 (decpt -3) up to values below 1e16; 0.00001 has decpt -4
        // and becomes "1e-05", and 1e16 has decpt 17 and becomes "1e+16".
        body = short_layout(d, d.decpt <= -4 || d.decpt > 16, sp.alt, true);
    } else if (type == 'g') {
        const int p = precision == 0 ? 1 : precision;
        Decimal d = decimal_digits(ax, p);
        if (ax == 0) d = {"0", 1};
        // Without a type the switch to an exponent comes one digit sooner, leaving room for the
        // ".0": 1234.0 gives "1234" with ".4g" but "1.234e+03" with ".4".
        const bool use_exp = d.decpt <= -4 || d.decpt > (add_dot_0 ? p - 1 : p);
        // decimal_digits drops trailing zeros, but '#' asks to keep them: 1.5 with "#.4g" is
        // refilled to "1500" and printed as "1.500".
        if (sp.alt && int(d.digits.size()) < p) d.digits.append(std::size_t(p) - d.digits.size(), '0');
        body = short_layout(d, use_exp, sp.alt, add_dot_0);
    } else if (type == 'f') {
        body = fmt::format("{:.{}f}", ax, precision);
        if (sp.alt && precision == 0) body += '.';
    } else if (type == 'e') {
        body = fmt::format("{:.{}e}", ax, precision);
        if (sp.alt && precision == 0) body.insert(body.find('e'), 1, '.');
    } else {
        fail(fmt::format("Unknown format code '{}' for object of type 'float'", sp.type));
    }
    if (pct) body += '%';
    if (upper)
        for (char& c : body) c = char(std::toupper(static_cast<unsigned char>(c)));
    bool neg = negative;
    // With 'z', a negative value that rounds to zero loses its minus: -0.04 with "z.1f" gives
    // "0.0". Only the part before the exponent is searched, and isfinite keeps the minus of
    // "-inf", which has no digits at all.
    if (neg && sp.no_neg_zero) {
        const auto mant_end = std::min(body.find('e'), body.find('E'));
        const std::string_view mant = std::string_view(body).substr(0, mant_end);
        if (std::isfinite(x) && mant.find_first_of("123456789") == std::string_view::npos) neg = false;
    }
    return layout_number(neg, "", body, sp);
}

// Also serves bools, passed as 0 or 1 with their own type name for the messages. Types of reals
// are handed to format_real as a double, so integers beyond 2^53 may be rounded there.
std::string format_int(std::int64_t v, std::string_view spec_text, std::string_view type_name)
{
    const Spec sp = parse_spec(spec_text, '>', type_name);
    switch (sp.type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
        return format_real(double(v), sp);
    case 0: case 'd': case 'n': case 'b': case 'o': case 'x': case 'X': case 'c':
        break;
    default:
        fail(fmt::format("Unknown format code '{}' for object of type '{}'", sp.type, type_name), spec_text);
    }
    if (sp.precision >= 0) fail("Precision not allowed in integer format specifier", spec_text);
    if (sp.no_neg_zero) fail("Negative zero coercion (z) not allowed in integer format specifier", spec_text);
    const bool negative = v < 0;
    // The subtraction is done unsigned because the smallest int64 has no positive counterpart; for
    // it this yields exactly 2^63.
    const std::uint64_t mag = negative ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    std::string body;
    std::string prefix;
    switch (sp.type) {
    case 'c': {
        if (sp.sign) fail("Sign not allowed with integer format specifier 'c'", spec_text);
        if (sp.alt) fail("Alternate form (#) not allowed with integer format specifier 'c'", spec_text);
        if (v < 0 || v > 0x10FFFF) fail("%c arg not in range(0x110000)", spec_text);
        const auto cp = std::uint32_t(v);
        append_utf8(body, cp);
        return pad(body, sp);
    }
    case 'b': body = fmt::format("{:b}", mag); prefix = "0b"; break;
    case 'o': body = fmt::format("{:o}", mag); prefix = "0o"; break;
    case 'x': body = fmt::format("{:x}", mag); prefix = "0x"; break;
    case 'X': body = fmt::format("{:X}", mag); prefix = "0X"; break;
    // Reached by 'd', 'n' and no type, which all print plain decimal.
    default: body = fmt::format("{}", mag); break;
    }
    if (!sp.alt) prefix.clear();
    if (sp.type == 'x' || sp.type == 'X') {
        // Hex letters are not digits for the grouping split; group them as one run.
        std::string sign = negative ? "-" : (sp.sign == '+' ? "+" : (sp.sign == ' ' ? " " : ""));
        std::string grouped = body;
        if (sp.grouping) {
            int min_width = 0;
            if (sp.fill == "0" && sp.align == '=' && sp.width > 0)
                min_width = sp.width - int(sign.size() + prefix.size());
            grouped = group_digits(body, sp.grouping, sp.group_size, min_width);
        }
        const std::size_t len = sign.size() + prefix.size() + grouped.size();
        if (sp.align == '=' && sp.width > 0 && len < std::size_t(sp.width))
            return sign + prefix + repeat_fill(sp.fill, std::size_t(sp.width) - len) + grouped;
        return pad(sign + prefix + grouped, sp);
    }
    return layout_number(negative, prefix, body, sp);
}

// Texts default to left alignment, and precision is the greatest number of characters kept. The
// cut comes before the padding: "abcdef" with ">5.3" gives "  abc".
std::string format_text(std::string_view text, std::string_view spec_text)
{
    if (spec_text.empty()) return std::string(text);
    const Spec sp = parse_spec(spec_text, '<', "str");
    if (sp.type != 0 && sp.type != 's')
        fail(fmt::format("Unknown format code '{}' for object of type 'str'", sp.type), spec_text);
    if (sp.sign) fail("Sign not allowed in string format specifier", spec_text);
    if (sp.no_neg_zero) fail("Negative zero coercion (z) not allowed in format specifier", spec_text);
    if (sp.alt) fail("Alternate form (#) not allowed in string format specifier", spec_text);
    // Only an explicit '=' gets here; the '0' flag leaves texts left-aligned, so "ab" with "05"
    // gives "ab000".
    if (sp.align == '=') fail("'=' alignment not allowed in string format specifier", spec_text);
    if (sp.grouping) fail(fmt::format("Cannot specify '{}' with 's'.", sp.grouping), spec_text);
    std::string body = sp.precision >= 0 ? truncate_code_points(text, std::size_t(sp.precision)) : std::string(text);
    return pad(std::move(body), sp);
}

// Quoting applies to plain texts only; a literal is already in its written form, and for the other
// types str and repr are the same here.
std::string repr_of(const FmtValue& v)
{
    if (v.is_literal()) return v.str();
    if (const auto* s = std::get_if<std::string>(&v.value())) return py_repr_text(*s);
    return v.str();
}

// Accepts ASCII letters, digits and '_' plus every byte from 0x80 up, so names in other scripts
// pass without a look at their characters. A leading digit is refused, which rules out positional
// fields such as "{0}".
bool is_identifier(std::string_view name)
{
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (first >= '0' && first <= '9') return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80))
            return false;
    }
    return true;
}

TemplatePiece parse_field(std::string_view field, std::string_view tmpl)
{
    TemplatePiece p;
    p.is_field = true;
    // The first '!' or ':' ends the name, so a '!' inside the spec, as in "{x:!<5}", is not taken
    // for a conversion.
    std::size_t end = field.find_first_of("!:");
    const std::string_view name = field.substr(0, end);
    if (name.empty()) fail("Format field needs a name: positional fields are not supported", tmpl);
    if (name.find_first_of(".[") != std::string_view::npos)
        fail(fmt::format("Attribute and index lookups are not supported: '{}'", name), tmpl);
    if (!is_identifier(name)) fail(fmt::format("Format field name is not an identifier: '{}'", name), tmpl);
    p.text = std::string(name);
    if (end != std::string_view::npos && field[end] == '!') {
        if (end + 1 >= field.size()) fail("end of string while looking for conversion specifier", tmpl);
        const char c = field[end + 1];
        if (c != 'r' && c != 's') fail(fmt::format("Unknown conversion specifier {}", c), tmpl);
        p.conversion = c;
        // Steps past '!' and its letter; `end` is now on the ':' or at the end of the field, where
        // there is no spec.
        end += 2;
        if (end < field.size() && field[end] != ':') fail("expected ':' after conversion specifier", tmpl);
    }
    if (end != std::string_view::npos && end < field.size()) p.spec = std::string(field.substr(end + 1));
    return p;
}

// Linear search in which the first entry with a name wins. The reference points into `args`, which
// must outlive its use.
const FmtValue& lookup(const FmtArgs& args, const std::string& name, std::string_view tmpl)
{
    for (const auto& [key, value] : args)
        if (key == name) return value;
    fail(fmt::format("No value for format field '{}'", name), tmpl);
}

std::string render(std::string_view tmpl, const FmtArgs& args, int depth)
{
    // The template runs at depth 0 and a spec with fields at depth 1; a spec nested inside that
    // one would be depth 2 and is refused, which bounds the recursion.
    if (depth > 1) fail("Max string recursion exceeded", tmpl);
    std::string out;
    for (const auto& piece : parse_template(tmpl)) {
        if (!piece.is_field) {
            out += piece.text;
            continue;
        }
        const FmtValue& v = lookup(args, piece.text, tmpl);
        // A spec may hold fields of its own ("{x:>{w}}"), expanded one level deep as Python does.
        const std::string spec = piece.spec.find('{') != std::string::npos ? render(piece.spec, args, depth + 1)
                                                                             : piece.spec;
        out += format_value(v, spec, piece.conversion);
    }
    return out;
}

} // namespace

std::string FmtValue::str() const
{
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return py_repr(d); }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visitor{}, _v);
}

// Collects literal text until a field starts, then stores the text and the field as separate
// pieces in template order. Nested specs stay unexpanded in the piece for render to handle.
std::vector<TemplatePiece> parse_template(std::string_view tmpl)
{
    std::vector<TemplatePiece> pieces;
    std::string literal;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c == '}') {
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                literal += '}';
                i += 2;
                continue;
            }
            fail("Single '}' encountered in format string", tmpl);
        }
        if (c != '{') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 >= tmpl.size()) fail("Single '{' encountered in format string", tmpl);
        if (tmpl[i + 1] == '{') {
            literal += '{';
            i += 2;
            continue;
        }
        // The field runs to the brace that closes it; braces inside belong to a nested spec.
        int depth = 1;
        std::size_t j = i + 1;
        // For "{x:>{w}}" the depth goes 1, 2, 1, 0, so the second '}' closes the field and the
        // spec is ">{w}".
        for (; j < tmpl.size(); ++j) {
            if (tmpl[j] == '{') ++depth;
            else if (tmpl[j] == '}' && --depth == 0) break;
        }
        if (depth != 0) fail("expected '}' before end of string", tmpl);
        if (!literal.empty()) {
            pieces.push_back({false, std::move(literal), 0, {}});
            // A moved-from string has no specified content, so it is emptied before more text is
            // collected.
            literal.clear();
        }
        pieces.push_back(parse_field(tmpl.substr(i + 1, j - i - 1), tmpl));
        i = j + 1;
    }
    if (!literal.empty()) pieces.push_back({false, std::move(literal), 0, {}});
    return pieces;
}

std::string format_value(const FmtValue& value, std::string_view spec, char conversion)
{
    // A conversion turns the value into text first, so text rules apply to the spec: 5 with "3" is
    // right-aligned as a number but left-aligned after 'r' or 's', and "d" is then an error.
    if (conversion == 'r') return format_text(repr_of(value), spec);
    if (conversion == 's') return format_text(value.str(), spec);
    if (conversion != 0) fail(fmt::format("Unknown conversion specifier {}", conversion));
    const auto& v = value.value();
    if (const auto* s = std::get_if<std::string>(&v)) return format_text(*s, spec);
    // Without a spec the result is str(), so a bool reads "True"; with one it is formatted as a
    // number, and True with "d" gives "1".
    if (spec.empty()) return value.str();

    if (std::holds_alternative<std::monostate>(v))
        fail("unsupported format string passed to NoneType.__format__", spec);
    if (const auto* b = std::get_if<bool>(&v)) return format_int(*b ? 1 : 0, spec, "bool");
    if (const auto* i = std::get_if<std::int64_t>(&v)) return format_int(*i, spec, "int");
    // Bools, integers, texts and None have all returned or thrown by now, so the value is a
    // double.
    const Spec sp = parse_spec(spec, '>', "float");
    switch (sp.type) {
    case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n': case '%':
        break;
    default:
        fail(fmt::format("Unknown format code '{}' for object of type 'float'", sp.type), spec);
    }
    return format_real(std::get<double>(v), sp);
}

std::string format_named(std::string_view tmpl, const FmtArgs& args) { return render(tmpl, args, 0); }

QString format_named(const QString& tmpl, const FmtArgs& args)
{
    const QByteArray utf8 = tmpl.toUtf8();
    return QString::fromStdString(format_named(std::string_view(utf8.constData(), std::size_t(utf8.size())), args));
}

QString mmss(std::optional<double> seconds)
{
    // Beyond any real roast (a damaged file's times): no text rather than an integer overflow.
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e15) return QStringLiteral("\u2014");
    const std::int64_t s = round_to_int(*seconds);
    std::int64_t m = s / 60;
    std::int64_t r = s % 60;
    // C++ division truncates towards zero, so a negative time leaves a negative remainder: -65
    // gives m = -1 and r = -5, which becomes -2 and 55, printed "-2:55".
    if (r < 0) {
        r += 60;
        m -= 1;
    }
    const std::string secs = (r < 10 ? "0" : "") + format_value(FmtValue(r), "");
    return qs(format_value(FmtValue(m), "")) + QLatin1Char(':') + qs(secs);
}

} // namespace kt
