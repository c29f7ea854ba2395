#include "logfile/log_values.h"

#include "core/pyformat.h"
#include "core/text_util.h"
#include "logfile/alogfmt.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace kt::log_values {

namespace {

// The text float() and int() read: blanks around it and a leading plus dropped.
std::string_view number_text(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s;
}

// The whole of the text as a T, else nullopt.
template <class T>
std::optional<T> whole_number(std::string_view text) {
    const std::string_view s = number_text(text);
    T n{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

const Json& empty_list() {
    static const Json empty = Json::array();
    return empty;
}

} // namespace

[[noreturn]] void shape(std::string message) { throw ShapeError{std::move(message)}; }

[[noreturn]] void format_error(const char* tmpl, const FmtArgs& args) {
    throw AlogFormatError(format_named(QString::fromUtf8(tmpl), args));
}

bool truthy(const Json* v) {
    if (!v) return false;
    switch (v->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v->empty();
    default: return true;
    }
}

QString as_text(const Json& v) {
    if (v.is_string()) return qs(v.get_ref<const std::string&>());
    return qs(dumps(v));
}

std::string as_utf8_text(const Json& v) {
    if (const std::string* text = v.get_ptr<const std::string*>(); text && utf8_valid_prefix(*text) == text->size()) return *text;
    return u8(as_text(v));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string short_dumps(const Json& v) {
    std::string text = dumps(v);
    if (text.size() > 40) text = std::string(text.substr(0, utf8_valid_prefix(text.substr(0, 40)))) + "…";
    return text;
}

std::optional<double> try_real_other(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return whole_number<double>(v.get_ref<const std::string&>());
    return std::nullopt;
}

double to_real(const Json& v, std::string_view what) {
    if (auto d = try_real(v)) return *d;
    const std::string text = dumps(v);
    shape("could not convert " + std::string(what) + " to a number: " + std::string(text.substr(0, utf8_valid_prefix(std::string_view(text).substr(0, 60)))));
}

std::int64_t to_int(const Json& v, std::string_view what) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) shape(std::string(what) + " is out of range");
        return std::int64_t(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) shape(std::string(what) + " is not a usable integer");
        return std::int64_t(std::trunc(d));
    }
    if (v.is_string()) {
        if (auto n = whole_number<std::int64_t>(v.get_ref<const std::string&>())) return *n;
    }
    shape("could not convert " + std::string(what) + " to an integer: " + dumps(v).substr(0, 60));
}

Control named_control(const Json& word) {
    const std::string name = as_utf8_text(word);
    if (const std::optional<Control> control = control_from_string(name)) return *control;
    shape("unknown control " + py_repr_text(name));
}

const Json& list_or_empty(const Json* v, std::string_view what) {
    if (!truthy(v)) return empty_list();
    if (!v->is_array() && !is_readings_of_one(*v)) shape(std::string(what) + " is not a list");
    return *v;
}

const Json& list_or_none(const Json* v, std::string_view what) {
    if (!v || v->is_null()) return empty_list();
    if (!v->is_array()) shape(std::string(what) + " is not a list");
    return *v;
}

const Json* mapping_or_null(const Json* v, std::string_view what) {
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) shape(std::string(what) + " is not a mapping");
    return v;
}

} // namespace kt::log_values
