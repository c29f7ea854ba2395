#include "logfile/ktlog.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/derived_id.h"
#include "logfile/device_metadata.h"
#include "logfile/ktlog_writer.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kt {

namespace {

using ktlog_form::AUX_CHANNEL_KEY;
using ktlog_form::EXTRA_KEYS;
using ktlog_form::MAX_EPOCH_S;
using ktlog_form::missing_list;
using ktlog_form::own_extra_entry;
using ktlog_form::written_timex;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Top-level keys the reader looks up. Those before K_FIRST_CARRIED it understands (the product
// block among them); everything else, the extra-device keys included, is carried as unknown.
enum TopKey : std::uint8_t {
    K_recording_version, K_version, K_mode, K_title, K_roastertype, K_samplinginterval, K_timex, K_temp1,
    K_temp2, K_timeindex, K_specialevents, K_specialeventstype, K_specialeventsvalue, K_specialeventsStrings,
    K_etypes, K_default_etypes, K_default_etypes_set, K_weight, K_roastUUID, K_roastepoch, K_roasttzoffset,
    K_roastisodate, K_roasttime, K_roastbatchnr, K_roastbatchprefix, K_roastbatchpos, K_batch_prefix,
    K_batch_number, K_batch_pos, K_roastingnotes, K_computed, K_plus_coffee, K_plus_coffee_label, K_plus_store,
    K_plus_store_label, K_scheduleID, K_whole_color, K_ground_color, K_product,
    K_FIRST_CARRIED,
    K_extradevices = K_FIRST_CARRIED, K_extraname1, K_extraname2, K_extratimex, K_extratemp1, K_extratemp2,
    K_extraLCDvisibility1, K_extraLCDvisibility2, K_extraCurveVisibility1, K_extraCurveVisibility2,
    K_extraNoneTempHint1, K_extraNoneTempHint2,
    K_COUNT,
    K_NONE = K_COUNT
};

constexpr std::array<std::string_view, K_COUNT> TOP_NAMES = {
    "recording_version", "version", "mode", "title", "roastertype", "samplinginterval", "timex", "temp1",
    "temp2", "timeindex", "specialevents", "specialeventstype", "specialeventsvalue", "specialeventsStrings",
    "etypes", "default_etypes", "default_etypes_set", "weight", "roastUUID", "roastepoch", "roasttzoffset",
    "roastisodate", "roasttime", "roastbatchnr", "roastbatchprefix", "roastbatchpos", "batch_prefix",
    "batch_number", "batch_pos", "roastingnotes", "computed", "plus_coffee", "plus_coffee_label", "plus_store",
    "plus_store_label", "scheduleID", "whole_color", "ground_color", TVL_KEY,
    "extradevices", "extraname1", "extraname2", "extratimex", "extratemp1", "extratemp2",
    "extraLCDvisibility1", "extraLCDvisibility2", "extraCurveVisibility1", "extraCurveVisibility2",
    "extraNoneTempHint1", "extraNoneTempHint2"};
static_assert(TOP_NAMES[K_extradevices] == EXTRA_KEYS[0] && TOP_NAMES[K_extraCurveVisibility2] == EXTRA_KEYS[9]);

TopKey top_key(std::string_view key) {
    static const std::unordered_map<std::string_view, TopKey> TABLE = [] {
        std::unordered_map<std::string_view, TopKey> table;
        for (std::size_t id = 0; id < K_COUNT; ++id) table.emplace(TOP_NAMES[id], TopKey(id));
        return table;
    }();
    const auto it = TABLE.find(key);
    return it == TABLE.end() ? K_NONE : it->second;
}

// The value of each looked-up key, found in one pass over the mapping, and the name of each entry.
// Or the same of a top level read by loads_log_top: the reader's own keys apart, the carried
// entries in `entries`.
struct TopValues {
    std::array<const Json*, K_COUNT> at{};
    const Json* entries = nullptr;   // the mapping, or the carried entries of a LogTop
    std::vector<TopKey> keys;        // per entry, in order
    std::size_t carried = 0;         // entries that are not the reader's own
    // Of a LogTop: carried entries from this one on stand after "recording_version".
    std::size_t after_from = 0;
    bool lean = false;
    explicit TopValues(const Json& mapping) : entries(&mapping) {
        const auto& list = mapping.get_ref<const Json::object_t&>();
        keys.resize(list.size());
        TopKey* slot = keys.data();
        for (const auto& [key, value] : list) {
            const TopKey k = top_key(key);
            if (k != K_NONE && !at[k]) at[k] = &value;
            if (k >= K_FIRST_CARRIED) ++carried;
            *slot++ = k;
        }
    }
    explicit TopValues(const LogTop& top) : entries(&top.carried), lean(true) {
        for (std::size_t k = 0; k < K_FIRST_CARRIED; ++k) {
            if (top.present[k]) at[k] = &top.known[k];
        }
        const auto& list = top.carried.get_ref<const Json::object_t&>();
        // Each entry's key is looked at again only for a native file: a foreign file's carried
        // mapping becomes the log's whole (see convert).
        const bool native = top.present[K_product];
        if (native) keys.resize(list.size());
        TopKey* slot = keys.data();
        for (const auto& [key, value] : list) {
            const TopKey k = top_key(key);
            if (k != K_NONE && !at[k]) at[k] = &value;
            if (native) *slot++ = k;
        }
        carried = list.size();
        after_from = top.present[K_recording_version] ? top.carried_before[K_recording_version] : carried;
    }
    const Json* operator[](TopKey k) const { return at[k]; }
};

// What a top level read by loads_log_top builds: the reader's own keys apart from the carried ones,
// and nothing of those it never looks at ("recording_version" only for its place).
int classify_top(std::string_view key) {
    const TopKey k = top_key(key);
    return k < K_FIRST_CARRIED ? int(k) : -1;
}
constexpr std::array<LogTopSpec::Use, K_FIRST_CARRIED> TOP_USES = [] {
    std::array<LogTopSpec::Use, K_FIRST_CARRIED> uses{};
    for (TopKey k : {K_recording_version, K_version, K_specialeventsStrings, K_default_etypes, K_default_etypes_set,
                     K_batch_prefix, K_batch_number, K_batch_pos})
        uses[k] = LogTopSpec::Use::skip;
    uses[K_computed] = LogTopSpec::Use::one_member;   // "TP_idx"
    return uses;
}();
const LogTopSpec TOP_SPEC{classify_top, TOP_USES.data(), TOP_USES.size(), "TP_idx", K_product};

// A malformed value inside the mapping; reaches the caller as "로그 형식 오류: {ex}".
struct ShapeError {
    std::string message;
};
[[noreturn]] void shape(std::string message) { throw ShapeError{std::move(message)}; }

[[noreturn]] void format_error(const char* tmpl, const FmtArgs& args = {}) {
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

// str() of Python.
QString as_text(const Json& v) {
    if (v.is_string()) return qs(v.get_ref<const std::string&>());
    return qs(dumps(v));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<double> try_real_other(const Json& v);

// The two kinds a time axis holds inline; the rest out of line.
inline std::optional<double> try_real(const Json& v) {
    if (const double* d = v.get_ptr<const double*>()) return *d;
    if (const std::int64_t* i = v.get_ptr<const std::int64_t*>()) return double(*i);
    return try_real_other(v);
}

std::optional<double> try_real_other(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string_view s = v.get_ref<const std::string&>();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        double d = 0.0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return d;
    }
    return std::nullopt;
}

// float() of Python.
double to_real(const Json& v, std::string_view what) {
    if (auto d = try_real(v)) return *d;
    shape("could not convert " + std::string(what) + " to a number: " + dumps(v).substr(0, 60));
}

// int() of Python: reals are truncated.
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
        std::string_view s = v.get_ref<const std::string&>();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size()) return n;
    }
    shape("could not convert " + std::string(what) + " to an integer: " + dumps(v).substr(0, 60));
}

const Json& empty_list() {
    static const Json e = Json::array();
    return e;
}

// `value or []`: a falsy value gives an empty list, a list itself, anything else is malformed.
const Json& list_or_empty(const Json* v, std::string_view what) {
    if (!truthy(v)) return empty_list();
    if (!v->is_array()) shape(std::string(what) + " is not a list");
    return *v;
}

const Json* mapping_or_null(const Json* v, std::string_view what) {
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) shape(std::string(what) + " is not a mapping");
    return v;
}

bool is_temperature_curve_name(std::string_view name) {
    return !(name == "AIR" || name == "HEAT" || name == "POWER_W" || name == "HEAT_OUT" || name == "CURRENT_A"
             || name == "DRUM_SPEED");
}

// Native files are in °C and mark a gap with exactly -1 (the writer's form of NaN), so a cold
// reading below -1 °C, such as a converted 30 °F, reads back as the value it was written with.
double native_missing_to_nan(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d < -1.0) return d;
    }
    return missing_to_nan(v);
}

// The readings of a series into `slot`, judged as read_series says; one loop per kind of file and
// unit, so that no reading tests them again.
template <bool SENTINEL_ONLY, bool TO_CELSIUS>
void read_readings(const Json::array_t& list, double* slot) {
    for (const Json& v : list) {
        // Artisan's -1 is tested on the value as stored: 30 °F is a reading of -1.1 °C, not a gap.
        // A real, nearly every reading, is judged here; the other kinds by the shared rule.
        double d = 0.0;
        if (const double* real = v.get_ptr<const double*>()) {
            d = *real;
            if (!std::isfinite(d) || (SENTINEL_ONLY ? d == -1.0 : d <= -1.0)) d = NaN;
        } else {
            d = SENTINEL_ONLY ? native_missing_to_nan(v) : missing_to_nan(v);
        }
        if (TO_CELSIUS && std::isfinite(d)) d = f_to_c(d);
        *slot++ = d;
    }
}

// sentinel_only: the series of a native file (see native_missing_to_nan).
std::vector<double> read_series(const Json& list, const std::string& name, std::size_t n_raw, bool fahrenheit,
                                bool temperature, bool sentinel_only) {
    if (!list.is_array()) shape(name + " is not a list");
    if (list.size() > n_raw)
        format_error("{name}({len})가 timex({n_raw})보다 깁니다",
                     {{"name", name}, {"len", std::uint64_t(list.size())}, {"n_raw", std::uint64_t(n_raw)}});
    // Sized at once and filled by index: a push per reading is a call per reading.
    std::vector<double> out(n_raw, NaN);
    const Json::array_t& readings = list.get_ref<const Json::array_t&>();
    const bool to_celsius = fahrenheit && temperature;
    if (sentinel_only) {
        if (to_celsius) read_readings<true, true>(readings, out.data());
        else read_readings<true, false>(readings, out.data());
    } else {
        if (to_celsius) read_readings<false, true>(readings, out.data());
        else read_readings<false, false>(readings, out.data());
    }
    return out;
}

// Nearest channel time within the tolerance, the earlier one on a tie.
std::optional<std::size_t> match_time(const std::vector<double>& channel, double t, double tolerance) {
    if (!std::isfinite(t) || channel.empty()) return std::nullopt;
    auto it = std::lower_bound(channel.begin(), channel.end(), t);
    std::optional<std::size_t> best;
    double best_dist = 0.0;
    if (it != channel.begin()) {
        best = std::size_t(it - channel.begin()) - 1;
        best_dist = std::fabs(t - channel[*best]);
    }
    if (it != channel.end()) {
        double d = std::fabs(*it - t);
        if (!best || d < best_dist) {
            best = std::size_t(it - channel.begin());
            best_dist = d;
        }
    }
    if (best && best_dist <= tolerance) return best;
    return std::nullopt;
}

double match_tolerance(const Json* si) {
    double interval = truthy(si) ? to_real(*si, "samplinginterval") : 1.0;
    return interval / 2.0;
}

// Whether every channel time converts, is finite and comes after the one before; the times into
// `out` when it is given (sized as the list).
bool times_increase(const Json& list, double* out) {
    double last = 0.0;
    bool first = true;
    for (const Json& v : list.get_ref<const Json::array_t&>()) {
        const double* real = v.get_ptr<const double*>();
        const std::optional<double> d = real ? std::optional<double>(*real) : try_real(v);
        if (!d || !std::isfinite(*d) || (!first && !(*d > last))) return false;
        last = *d;
        first = false;
        if (out) *out++ = last;
    }
    return true;
}

// Channel times: all convert, all finite, strictly increasing; nullopt otherwise.
std::optional<std::vector<double>> increasing_times(const Json& list) {
    std::vector<double> out(list.size());
    if (!times_increase(list, out.data())) return std::nullopt;
    return out;
}

// missing_to_nan of each entry of a list.
std::vector<double> values_of(const Json& list) {
    std::vector<double> out(list.size());
    double* slot = out.data();
    for (const Json& v : list.get_ref<const Json::array_t&>()) {
        const double* real = v.get_ptr<const double*>();
        // A real, nearly every entry, is judged here as missing_to_nan judges it.
        *slot++ = real ? (std::isfinite(*real) && *real > -1.0 ? *real : NaN) : missing_to_nan(v);
    }
    return out;
}

// ---------------------------------------------------------------- name judging

struct NamePatterns {
    QRegularExpression temp{QStringLiteral("\\b(?:temp|temperature)\\d*\\b|\\bthermo\\w*|\\b(?:exhaust|bt|et)\\b"
                                           "|온도|배기|℃|℉|°c|°f"),
                            QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression control{QStringLiteral("%|\\b(?:speed|rpm|pressure|power)\\b|속도|압력|출력"),
                               QRegularExpression::UseUnicodePropertiesOption};
    QRegularExpression ambiguous{QStringLiteral("\\b(?:gas|burner|fan|air)\\b|화력"),
                                 QRegularExpression::UseUnicodePropertiesOption};
};

// QRegularExpression objects are never shared between threads (the archive scan reads logs on
// its own thread).
const NamePatterns& patterns() {
    thread_local const NamePatterns p;
    return p;
}

// Artisan's extraNoneTempHint1/2 entry for channel i: true when the channel holds a temperature,
// false when Artisan marks it as not one, nullopt without a hint.
std::optional<bool> temperature_hint(const Json* hints, std::size_t i) {
    if (!hints || !hints->is_array() || i >= hints->size() || !(*hints)[i].is_boolean()) return std::nullopt;
    return !(*hints)[i].get<bool>();
}

// Converts the temperature channels of a Fahrenheit file's extra-device lists in place: the log
// is written back with "mode" "C", so every carried channel must be in °C too.
void convert_extra_channels(Json& unknown) {
    for (const char* curve_key : {"extratemp1", "extratemp2"}) {
        const bool second = std::string_view(curve_key) == "extratemp2";
        auto curves = unknown.find(curve_key);
        if (curves == unknown.end() || !curves->is_array()) continue;
        const Json* names = json_member(unknown, second ? "extraname2" : "extraname1");
        for (std::size_t i = 0; i < curves->size(); ++i) {
            Json& values = (*curves)[i];
            if (!values.is_array()) continue;
            // Artisan's own hint decides; the name and the readings only when the file has none.
            const Json* hints = json_member(unknown, second ? "extraNoneTempHint2" : "extraNoneTempHint1");
            if (auto hint = temperature_hint(hints, i)) {
                if (!*hint) continue;
            } else {
                QString name;
                if (names && names->is_array() && i < names->size() && !(*names)[i].is_null())
                    name = as_text((*names)[i]);
                if (!is_temperature_channel(name, values_of(values))) continue;
            }
            for (Json& v : values) {
                if (v.is_boolean() || !v.is_number()) continue;
                double d = v.get<double>();
                if (std::isfinite(d) && d > -1.0) v = f_to_c(d);
            }
        }
    }
}

// ---------------------------------------------------------------- special events

// Whether a special-event type's name (case-folded) still names the control its number stands for.
bool names_control(Control c, const QString& name) {
    const QString n = name.trimmed().toCaseFolded();
    switch (c) {
    case Control::AIR: return n == u"air" || n == u"fan";
    case Control::DRUM: return n == u"drum";
    case Control::DAMPER: return n == u"damper";
    // "gas" reaches this only for the burner's number; on another number it is a gas pressure.
    case Control::HEAT: return n == u"burner" || n == u"heat" || n == u"power" || n == u"heater" || n == u"gas";
    }
    return false;
}

// The control of each of the four control types. Artisan lets the operator rename the types, so
// once the file's "etypes" differ from the defaults a type keeps its control only under a name
// that means it; a gas pressure or a setpoint would otherwise land on air or damper.
// The name of a type is made only when it is needed: to judge a renamed type, or to name a
// skipped one.
struct SpecialEventTypes {
    std::array<std::optional<Control>, 4> control;
    const Json* listed = nullptr;   // the file's "etypes" when it is a list

    QString name(std::size_t k) const {
        return listed && k < listed->size() ? as_text((*listed)[k]) : qs(std::string(SPECIAL_EVENT_TYPES[k]));
    }
};

SpecialEventTypes special_event_types(const Json* etypes) {
    SpecialEventTypes types;
    const bool listed = etypes && etypes->is_array();
    if (listed) types.listed = etypes;
    bool renamed = false;
    if (listed) {
        renamed = etypes->size() != SPECIAL_EVENT_TYPES.size();
        for (std::size_t i = 0; i < etypes->size() && i < SPECIAL_EVENT_TYPES.size(); ++i) {
            const Json& e = (*etypes)[i];
            if (!e.is_string() || e.get_ref<const std::string&>() != SPECIAL_EVENT_TYPES[i]) renamed = true;
        }
    }
    for (std::size_t k = 0; k < types.control.size(); ++k) {
        const Control c = *control_for_special_event_type(std::int64_t(k));
        if (!renamed || names_control(c, types.name(k))) types.control[k] = c;
    }
    return types;
}

// ---------------------------------------------------------------- time of the roast

constexpr std::int64_t TWO_DAYS_S = 2 * 86400;
// Zone offsets in use lie within -12 h and +14 h; a wider difference means the fields disagree.
constexpr std::int64_t MIN_ZONE_OFFSET_S = -12 * 3600;
constexpr std::int64_t MAX_ZONE_OFFSET_S = 14 * 3600;

// Seconds since 1970-01-01 00:00 of "YYYY-MM-DD" and "hh:mm:ss" written exactly so, as Artisan
// writes them, when both name a real date and time; nullopt for every other form, which Qt's ISO
// parser judges (blanks, other separators, fractions, 24:00).
std::optional<std::int64_t> plain_local_seconds(std::string_view date, std::string_view time) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || time.size() != 8 || time[2] != ':' || time[5] != ':')
        return std::nullopt;
    bool ok = true;
    const auto number = [&](std::string_view text, std::size_t at, std::size_t digits) {
        int n = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') ok = false;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    const int y = number(date, 0, 4), mo = number(date, 5, 2), d = number(date, 8, 2);
    const int h = number(time, 0, 2), mi = number(time, 3, 2), s = number(time, 6, 2);
    if (!ok || y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    static constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > DAYS_IN_MONTH[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    // Days from the civil date (the inverse of civil_from_days).
    const int yy = mo <= 2 ? y - 1 : y;
    const std::int64_t era = yy / 400;
    const unsigned yoe = unsigned(yy - era * 400);
    const unsigned doy = unsigned((153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + std::int64_t(doe) - 719468;
    return days * 86400 + h * 3600 + mi * 60 + s;
}

// Artisan writes the local "roastisodate" and "roasttime" beside the UTC "roastepoch": their
// difference is the offset in force at the roast, daylight saving included. nullopt unless both
// parse and the difference is a whole number of minutes of a plausible zone.
std::optional<std::int64_t> offset_from_local_time(const Json* date_v, const Json* time_v, double epoch) {
    if (!date_v || !time_v || !date_v->is_string() || !time_v->is_string()) return std::nullopt;
    const std::string& date_text = date_v->get_ref<const std::string&>();
    const std::string& time_text = time_v->get_ref<const std::string&>();
    std::int64_t local = 0;
    if (auto plain = plain_local_seconds(date_text, time_text)) {
        local = *plain;
    } else {
        const QDate date = QDate::fromString(qs(date_text).trimmed(), Qt::ISODate);
        const QTime time = QTime::fromString(qs(time_text).trimmed(), Qt::ISODate);
        if (!date.isValid() || !time.isValid()) return std::nullopt;
        local = (date.toJulianDay() - 2440588) * 86400 + time.msecsSinceStartOfDay() / 1000;
    }
    const std::int64_t offset = local - std::int64_t(std::floor(epoch));
    if (offset % 60 != 0 || offset < MIN_ZONE_OFFSET_S || offset > MAX_ZONE_OFFSET_S) return std::nullopt;
    return offset;
}

// "roasttzoffset" as a number of seconds; nullopt when it lies beyond two days (or is no finite number).
std::optional<std::int64_t> stored_offset(const Json& v) {
    if (!v.is_boolean() && (v.is_number() || v.is_string())) {
        const double d = to_real(v, "roasttzoffset");
        if (!std::isfinite(d) || std::fabs(d) > double(TWO_DAYS_S)) return std::nullopt;
    }
    const std::int64_t off = to_int(v, "roasttzoffset");
    if (off < -TWO_DAYS_S || off > TWO_DAYS_S) return std::nullopt;
    return off;
}

// Whether the largest finite reading is above 250.0 (see guess_mode).
bool guessed_fahrenheit(const Json& bean_temperatures) {
    double top = -std::numeric_limits<double>::infinity();
    if (bean_temperatures.is_array()) {
        for (const Json& v : bean_temperatures) {
            double d = missing_to_nan(v);
            if (std::isfinite(d)) top = std::max(top, d);
        }
    }
    return top > 250.0;
}

// ---------------------------------------------------------------- the auxiliary channel of an import

const QString& default_aux_label() {
    static const QString label = QString::fromUtf8(DEFAULT_AUX_LABEL);
    return label;
}

// What artisan_aux_curve reads of a mapping: its "extratemp1", "extraname1", "extratimex",
// "extraNoneTempHint1" and "samplinginterval", null when absent.
struct AuxSource {
    const Json* values;
    const Json* names;
    const Json* times;
    const Json* hints;
    const Json* interval;
};

AuxCurveResult aux_curve(const AuxSource& source, const Json& raw_times, bool fahrenheit) {
    AuxCurveResult r;
    r.label = default_aux_label();
    const Json* et1 = source.values;
    if (!et1 || et1->is_null() || (et1->is_array() && et1->empty())) return r;
    auto damaged = [&]() {
        r.curve.reset();
        r.warnings = QStringList{QString::fromUtf8(AUX_IMPORT_WARNING)};
        return r;
    };
    try {
        if (!et1->is_array() || !(*et1)[0].is_array()) return damaged();
        const Json& raw_values = (*et1)[0];
        const Json* names = source.names;
        QString name;
        if (names) {
            if (!names->is_array()) return damaged();
            if (!names->empty() && !(*names)[0].is_null()) name = as_text((*names)[0]);
        }
        if (!name.isEmpty()) r.label = name;

        const Json* ext = source.times;
        const Json* times = &raw_times;
        if (truthy(ext)) {
            if (!ext->is_array()) return damaged();
            times = &(*ext)[0];
        }
        if (!times->is_array() || times->size() != raw_values.size()) return damaged();
        // One value per sample: the device was read with each sample, whatever its clock says
        // (Artisan's own CSV lines such a channel up by row), so its times need only be valid.
        // Other lengths are matched by time.
        const std::size_t n = raw_times.size();
        const bool by_row = raw_values.size() == n;
        std::vector<double> channel(by_row ? 0 : times->size());
        if (!times_increase(*times, by_row ? nullptr : channel.data())) return damaged();

        std::vector<double> values = values_of(raw_values);
        if (std::none_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return r;
        const auto hint = temperature_hint(source.hints, 0);
        if (hint ? !*hint : !is_temperature_channel(name, values)) return r;

        const double tol = match_tolerance(source.interval);
        if (!std::isfinite(tol) || !(tol > 0.0)) return damaged();
        std::vector<double> aligned;
        if (by_row) {
            aligned = std::move(values);
        } else {
            aligned.assign(n, NaN);
            for (std::size_t i = 0; i < n; ++i) {
                if (auto j = match_time(channel, try_real(raw_times[i]).value_or(NaN), tol)) aligned[i] = values[*j];
            }
        }
        bool any = false;
        for (double& v : aligned) {
            if (fahrenheit && std::isfinite(v)) v = f_to_c(v);
            any = any || std::isfinite(v);
        }
        if (!any) return damaged();
        r.curve = std::move(aligned);
        return r;
    } catch (const ShapeError&) {
        return damaged();
    }
}

// ---------------------------------------------------------------- reading

// A file value in a warning: its text, cut at 40 bytes on a character boundary.
std::string short_dumps(const Json& v) {
    std::string text = dumps(v);
    if (text.size() > 40) text = std::string(text.substr(0, utf8_valid_prefix(text.substr(0, 40)))) + "…";
    return text;
}

// A roast time as the screens show it: m:ss, whole seconds rounded half to even, signed before 0:00.
std::string roast_clock(double seconds) {
    const double s = round_half_even(std::fabs(seconds));
    // Beyond any roast, and beyond the clock's whole seconds: the seconds as they stand.
    if (!(s < 1e15)) return py_repr(seconds) + " s";
    const auto whole = std::int64_t(s);
    std::string out = seconds < 0 && s > 0 ? "-" : "";
    out += std::to_string(whole / 60) + ":";
    if (whole % 60 < 10) out += "0";
    return out + std::to_string(whole % 60);
}

// What a dropped row's time was, said in words where it was not a number. loads reads NaN and
// the infinities as None.
std::string old_roast_time(const Json& old, double origin) {
    const std::optional<double> t = try_real(old);
    if (old.is_null() || (t && !std::isfinite(*t))) return "시간 없음";
    if (t) return roast_clock(*t - origin);
    return old.is_string() ? "텍스트 " + short_dumps(old) : short_dumps(old);
}

// owned: the caller gives up `m`, so carried values are moved out of it instead of copied.
// Names the dropped raw rows (runs as first–last, so a long unusable tail stays one short line) and
// the events and control changes that moved off them.
QString dropped_rows_warning(const std::vector<std::int64_t>& new_index_of_raw, const QStringList& moved,
                             bool charge_moved) {
    QStringList runs;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < new_index_of_raw.size(); ++i) {
        if (new_index_of_raw[i] >= 0) continue;
        std::size_t last = i;
        while (last + 1 < new_index_of_raw.size() && new_index_of_raw[last + 1] < 0) ++last;
        runs << qs(last == i ? std::to_string(i) : std::to_string(i) + "–" + std::to_string(last));
        count += last - i + 1;
        i = last;
    }
    FmtArgs args{{"count", count}, {"rows", u8(runs.join(QStringLiteral(", ")))}};
    if (moved.isEmpty()) return format_named(QStringLiteral("시간을 쓸 수 없는 샘플 {count}개를 버렸습니다: 행 {rows}"), args);
    args.push_back({"events", u8(moved.join(QStringLiteral(", ")))});
    // Every roast time counts from CHARGE, so a moved CHARGE moves them all.
    if (charge_moved)
        return format_named(QStringLiteral("시간을 쓸 수 없는 샘플 {count}개를 버렸습니다: 행 {rows}; 옮긴 이벤트: {events}; "
                                           "CHARGE를 옮겨 모든 로스팅 시간이 함께 옮겨졌습니다"), args);
    return format_named(QStringLiteral("시간을 쓸 수 없는 샘플 {count}개를 버렸습니다: 행 {rows}; 옮긴 이벤트: {events}"), args);
}

// The conversion of a file's top level into a log, one step per part of the file, in the order
// they depend on each other: the time axis and the rows kept of it come first, as every index of
// the file maps through them.
struct Conversion {
    // m: the whole mapping, or null for a LogTop's values.
    Conversion(const TopValues& top, const Json* m, bool owned, const CanonicalText* canonical)
        : top(top), m(m), owned(owned), canonical(canonical), native(top[K_product] != nullptr),
          P(product_block(top[K_product])), raw_t(list_or_empty(top[K_timex], "timex")),
          raw_bt(list_or_empty(top[K_temp2], "temp2")), raw_times(raw_t.get_ref<const Json::array_t&>()),
          n_raw(raw_t.size()) {}

    RoastLog run() {
        check_time_axis();
        read_unit();
        read_curves();
        read_aux_channel();
        keep_rows();
        map_rows();
        fill_curves();
        read_events();
        read_turning_point();
        read_controls();
        name_moved_rows();
        read_physical_controls();
        read_weights();
        read_auto_events();
        read_roast_id();
        read_device_status();
        read_roast_time();
        read_other_fields();
        carry_unknown_keys();
        log.validate();
        return std::move(log);
    }

    void check_time_axis();
    void read_unit();
    void read_curves();
    void read_aux_channel();
    void keep_rows();
    void map_rows();
    void fill_curves();
    void read_events();
    void read_turning_point();
    void read_controls();
    void name_moved_rows();
    void read_physical_controls();
    void read_weights();
    void read_auto_events();
    void read_roast_id();
    void read_device_status();
    void read_roast_time();
    void read_other_fields();
    void carry_unknown_keys();

    // The kept row of a raw index in range, or nullopt.
    std::optional<std::int64_t> map_raw(std::int64_t raw) const {
        if (raw < 0 || raw >= std::int64_t(n_raw)) return std::nullopt;
        return all_kept ? raw : index_map[std::size_t(raw)];
    }
    // The kept row of a raw index in range, or -1.
    std::int64_t kept_row(std::size_t raw) const { return all_kept ? std::int64_t(raw) : new_index_of_kept[raw]; }
    std::vector<double> take(const std::vector<double>& series) const {
        std::vector<double> out(kept.size());
        for (std::size_t j = 0; j < kept.size(); ++j) out[j] = series[kept[j]];
        return out;
    }
    std::vector<double> take_own(std::vector<double>& series) const { return all_kept ? std::move(series) : take(series); }
    // An index whose own row was dropped moved to the next kept row: the operator is told.
    void note_move(std::string what, std::int64_t raw, std::int64_t mapped) {
        if (all_kept || kept_row(std::size_t(raw)) >= 0) return;
        moved.push_back({std::move(what), raw, mapped});
    }
    void note_control_move(const ControlChange& cc, std::int64_t raw) {
        if (all_kept || kept_row(std::size_t(raw)) >= 0) return;   // named only when it moved
        note_move(format_named(std::string_view("{control} {value:g}%"),
                               {{"control", std::string(to_string(cc.control))}, {"value", cc.value}}),
                  raw, cc.index);
    }
    static const Json& product_block(const Json* tvl) {
        static const Json no_product = Json::object();
        const Json& block = truthy(tvl) ? *tvl : no_product;
        if (!block.is_object()) shape("the product block is not a mapping");
        return block;
    }

    const TopValues& top;
    const Json* m;
    bool owned;
    const CanonicalText* canonical;
    const bool native;
    const Json& P;
    const Json& raw_t;
    const Json& raw_bt;
    const Json::array_t& raw_times;
    const std::size_t n_raw;
    bool fahrenheit = false;
    std::vector<double> bt, et;
    std::optional<std::vector<double>> drum;
    CurveMap extra;
    std::optional<std::vector<double>> aux;
    QString aux_label = default_aux_label();
    QStringList warnings;
    const Json* aux_marker = nullptr;
    std::vector<double> kept_times;
    std::vector<std::size_t> kept;                 // raw index of each kept row, once one is dropped
    std::vector<std::int64_t> new_index_of_kept;   // kept row of each raw index or -1, likewise
    std::size_t count = 0;
    bool all_kept = true;
    std::vector<std::int64_t> index_map;
    RoastLog log{RoastLog::Unfilled{}};            // the id and the offset are set below
    QStringList past_end;
    struct Move {
        std::string what;
        std::int64_t raw, mapped;
    };
    std::vector<Move> moved;
    qsizetype row_warnings_at = 0;
};

void Conversion::check_time_axis() {
    if (raw_bt.empty()) format_error("BT(temp2) 데이터가 없습니다");
    if (raw_t.size() != raw_bt.size())
        format_error("timex({a})와 temp2({b}) 길이가 다릅니다",
                     {{"a", std::uint64_t(raw_t.size())}, {"b", std::uint64_t(raw_bt.size())}});
}

void Conversion::read_unit() {
    const Json* mode = top[K_mode];
    if (!mode || mode->is_null()) fahrenheit = !native && guessed_fahrenheit(raw_bt);
    else if (const std::string* word = mode->get_ptr<const std::string*>(); word && is_ascii(*word))
        fahrenheit = *word == "F" || *word == "f";   // upper-cased, as below
    else fahrenheit = as_text(*mode).toUpper() == QLatin1String("F");
}

void Conversion::read_curves() {
    bt = read_series(raw_bt, "temp2", n_raw, fahrenheit, true, native);
    et = read_series(list_or_empty(top[K_temp1], "temp1"), "temp1", n_raw, fahrenheit, true, native);
    if (const Json* d = json_member(P, "drum_temp"); d && !d->is_null())
        drum = read_series(*d, "drum_temp", n_raw, fahrenheit, true, native);
    if (const Json* curves = mapping_or_null(json_member(P, "extra_curves"), "extra_curves")) {
        for (auto it = curves->begin(); it != curves->end(); ++it) {
            extra.set(it.key(), read_series(it.value(), it.key(), n_raw, fahrenheit, is_temperature_curve_name(it.key()), native));
        }
    }
}

void Conversion::read_aux_channel() {
    aux_marker = json_member(P, AUX_CHANNEL_KEY);
    if (!native) {
        const AuxSource source{top[K_extratemp1], top[K_extraname1], top[K_extratimex], top[K_extraNoneTempHint1],
                               top[K_samplinginterval]};
        AuxCurveResult r = aux_curve(source, raw_t, fahrenheit);
        aux = std::move(r.curve);
        aux_label = std::move(r.label);
        warnings = std::move(r.warnings);
    } else if (aux_marker && aux_marker->is_number_integer() && aux_marker->get<std::int64_t>() == 1) {
        auto first_entry = [&](TopKey key) -> const Json* {
            const Json* v = top[key];
            if (!truthy(v)) return nullptr;
            if (!v->is_array()) shape(std::string(TOP_NAMES[key]) + " is not a list");
            return &(*v)[0];
        };
        const Json* times = first_entry(K_extratimex);
        if (!times) times = &raw_t;
        const Json* values = first_entry(K_extratemp1);
        if (!values) shape("extratemp1 is missing");
        if (!times->is_array() || !values->is_array()) shape("the auxiliary channel is not a list");
        if (times->size() != values->size()) format_error("보조 온도 시간·값 길이가 다릅니다");
        if (const Json* name = first_entry(K_extraname1); name && !name->is_null()) aux_label = as_text(*name);
        std::optional<std::vector<double>> channel;
        if (*times != raw_t) {
            channel = increasing_times(*times);
            if (!channel) format_error("보조 온도 시간이 유효하지 않습니다");
        }
        // One value per sample is lined up by row, as the import did (a device clock beside the
        // samples); other lengths are matched by time.
        if (!channel || values->size() == n_raw) {
            aux = read_series(*values, "extratemp1", n_raw, fahrenheit, true, true);
        } else {
            const double tol = match_tolerance(top[K_samplinginterval]);
            Json aligned = Json::array();
            for (const Json& t : raw_t) {
                auto j = match_time(*channel, try_real(t).value_or(NaN), tol);
                aligned.push_back(j ? (*values)[*j] : Json(-1));
            }
            aux = read_series(aligned, "extratemp1", n_raw, fahrenheit, true, true);
        }
    } else if (const auto* old = extra.find("AUX_TEMP")) {
        aux = *old;
    }
    extra.erase("AUX_TEMP");
}

void Conversion::keep_rows() {
    // Rows to keep. Nearly always every row is, and a raw index is then its own row: the maps
    // of raw to kept rows are only built once a row is dropped.
    kept_times.assign(n_raw, 0.0);
    for (std::size_t i = 0; i < n_raw; ++i) {
        const double* real = raw_times[i].get_ptr<const double*>();
        const std::optional<double> t = real ? std::optional<double>(*real) : try_real(raw_times[i]);
        const bool keep = t && std::isfinite(*t) && (count == 0 || *t > kept_times[count - 1]);
        if (!keep && new_index_of_kept.empty()) {
            // The first dropped row: every row before it was kept.
            new_index_of_kept.assign(n_raw, -1);
            kept.resize(i);
            for (std::size_t j = 0; j < i; ++j) {
                new_index_of_kept[j] = std::int64_t(j);
                kept[j] = j;
            }
        }
        if (!keep) continue;
        if (!new_index_of_kept.empty()) {
            new_index_of_kept[i] = std::int64_t(count);
            kept.push_back(i);
        }
        kept_times[count++] = *t;
    }
    kept_times.resize(count);
    if (count == 0) format_error("유효한 시간 샘플이 없습니다");
    all_kept = count == n_raw;
}

// A raw index goes to the first kept row at or after it.
void Conversion::map_rows() {
    if (!all_kept) {
        index_map.resize(n_raw);
        std::int64_t next = std::int64_t(count) - 1;
        for (std::size_t i = n_raw; i-- > 0;) {
            if (new_index_of_kept[i] >= 0) next = new_index_of_kept[i];
            index_map[i] = next;
        }
        // Raw indices after the last kept row already map to it: `next` starts there.
    }
}

void Conversion::fill_curves() {
    // The curves of the kept rows. With every row kept, a series read here is the curve itself.
    log.timex = std::move(kept_times);
    log.bt = take_own(bt);
    log.et = take_own(et);
    if (drum) log.drum_temp = take_own(*drum);
    if (aux) log.aux_temp = take_own(*aux);
    log.aux_temp_label = std::move(aux_label);
    if (all_kept) log.extra_curves = std::move(extra);
    else for (const auto& [name, values] : extra) log.extra_curves.set(name, take(values));
    log.import_warnings = std::move(warnings);   // the auxiliary channel's first; the others follow in reading order
}

void Conversion::read_events() {
    // Events. One past the last sample is dropped, and the operator is told which; one whose own
    // row was dropped moves to the next kept row, and the operator is told that too.
    // Named once the controls are read too, in roast time from the CHARGE read.
    const Json& timeindex = list_or_empty(top[K_timeindex], "timeindex");
    for (std::size_t k = 0; k < TIMEINDEX_SLOTS.size() && k < timeindex.size(); ++k) {
        const Json& entry = timeindex[k];
        if (entry.is_null()) continue;
        const RoastEvent ev = TIMEINDEX_SLOTS[k];
        const std::int64_t raw = to_int(entry, "timeindex");
        if (ev == RoastEvent::CHARGE ? raw < 0 : raw <= 0) continue;
        if (raw >= std::int64_t(n_raw)) past_end << qs(std::string(to_string(ev)));
        auto mapped = map_raw(raw);
        if (!mapped || (index_zero_is_unset(ev) && *mapped == 0)) continue;
        log.events[ev] = *mapped;
        note_move(std::string(to_string(ev)), raw, *mapped);
    }
}

void Conversion::read_turning_point() {
    const Json* tp = json_member(P, "tp_index");
    if (!tp || tp->is_null()) {
        const Json* computed = mapping_or_null(top[K_computed], "computed");
        tp = computed ? json_member(*computed, "TP_idx") : nullptr;
    }
    if (tp && !tp->is_null()) {
        const std::int64_t raw = to_int(*tp, "tp_index");
        if (raw >= std::int64_t(n_raw)) past_end << qs(std::string(to_string(RoastEvent::TP)));
        if (auto mapped = map_raw(raw)) {
            log.events[RoastEvent::TP] = *mapped;
            note_move(std::string(to_string(RoastEvent::TP)), raw, *mapped);
        }
    }
}

void Conversion::read_controls() {
    row_warnings_at = log.import_warnings.size();
    // 9. Control changes.
    const Json* product_controls = json_member(P, "controls");
    if (product_controls && !product_controls->is_null()) {
        if (!product_controls->is_array()) shape("controls is not a list");
        for (const Json& c : *product_controls) {
            if (!c.is_object()) shape("a control record is not a mapping");
            const Json* idx = json_member(c, "index");
            if (!idx) shape("a control record has no index");
            const std::int64_t raw = to_int(*idx, "control index");
            auto mapped = map_raw(raw);
            const Json* word = json_member(c, "control");
            if (!word) shape("a control record has no control");
            auto control = control_from_string(u8(as_text(*word)));
            if (!control) shape("unknown control " + py_repr_text(u8(as_text(*word))));
            const Json* value = json_member(c, "value");
            if (!value) shape("a control record has no value");
            ControlChange cc;
            cc.control = *control;
            cc.value = to_real(*value, "control value");
            cc.manual = truthy(json_member(c, "manual"));
            if (const Json* o = json_member(c, "origin"); o && !o->is_null()) cc.origin = u8(as_text(*o));
            if (const Json* d = json_member(c, "delivery"); d && !d->is_null()) cc.delivery = u8(as_text(*d));
            if (!mapped) continue;
            cc.index = *mapped;
            note_control_move(cc, raw);
            log.controls.push_back(std::move(cc));
        }
    } else {
        const Json& idx = list_or_empty(top[K_specialevents], "specialevents");
        const Json& types = list_or_empty(top[K_specialeventstype], "specialeventstype");
        const Json& vals = list_or_empty(top[K_specialeventsvalue], "specialeventsvalue");
        const std::size_t count = std::min({idx.size(), types.size(), vals.size()});
        const SpecialEventTypes etypes = special_event_types(top[K_etypes]);
        std::array<bool, 4> skipped{};
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t type = to_int(types[i], "specialeventstype");
            if (type < 0 || type >= std::int64_t(skipped.size())) continue;   // "--" and unknown types
            const auto k = std::size_t(type);
            if (!etypes.control[k]) {
                skipped[k] = true;
                continue;
            }
            // Artisan shows every value from -1 to 1 as 0 %; a value beyond that or above 100 % is
            // another quantity (a setpoint, a pressure), not a clamped percent.
            const auto internal = try_real(vals[i]);
            if (!internal || !(*internal >= -1.0 && round_half_even(*internal * 10.0) - 10.0 <= 100.0)) {
                skipped[k] = true;
                continue;
            }
            const std::int64_t raw = to_int(idx[i], "specialevents");
            auto mapped = map_raw(raw);
            if (!mapped) continue;
            ControlChange cc;
            cc.index = *mapped;
            cc.control = *etypes.control[k];
            cc.value = internal_to_pct(*internal);
            note_control_move(cc, raw);
            log.controls.push_back(std::move(cc));
        }
        QStringList names;
        for (std::size_t k = 0; k < skipped.size(); ++k) {
            if (skipped[k]) names << qs(py_repr_text(u8(etypes.name(k))));
        }
        if (!names.isEmpty())
            log.import_warnings << format_named(QStringLiteral("제어값으로 읽을 수 없는 특수 이벤트를 건너뛰었습니다: {types}"),
                                                {{"types", u8(names.join(QStringLiteral(", ")))}});
    }
}

void Conversion::name_moved_rows() {
    // The rows' warnings go before those of the controls, in reading order.
    QStringList row_warnings;
    if (!all_kept) {
        const auto charge = log.charge_index();
        const double origin = log.timex[std::size_t(charge.value_or(0))];
        QStringList texts;
        bool charge_moved = false;
        for (const Move& m : moved) {
            charge_moved = charge_moved || m.what == to_string(RoastEvent::CHARGE);
            texts << qs(m.what + " " + old_roast_time(raw_times[std::size_t(m.raw)], origin) + " → " +
                        roast_clock(log.timex[std::size_t(m.mapped)] - origin));
        }
        row_warnings << dropped_rows_warning(new_index_of_kept, texts, charge_moved);
    }
    if (!past_end.isEmpty())
        row_warnings << format_named(QStringLiteral("마지막 샘플 뒤를 가리키는 이벤트를 버렸습니다: {events}"),
                                     {{"events", u8(past_end.join(QStringLiteral(", ")))}});
    for (qsizetype i = 0; i < row_warnings.size(); ++i) log.import_warnings.insert(row_warnings_at + i, row_warnings[i]);
}

void Conversion::read_physical_controls() {
    const Json* physical = json_member(P, "physical_controls");
    if (physical && !physical->is_null()) {
        if (!physical->is_array()) shape("physical_controls is not a list");
        for (const Json& p : *physical) {
            if (!p.is_object()) shape("a physical control record is not a mapping");
            const Json* idx = json_member(p, "index");
            const Json* word = json_member(p, "control");
            const Json* value = json_member(p, "physical_value");
            const Json* unit = json_member(p, "unit");
            if (!idx || !word || !value || !unit) shape("a physical control record is incomplete");
            auto control = control_from_string(u8(as_text(*word)));
            if (!control) shape("unknown control " + py_repr_text(u8(as_text(*word))));
            PhysicalControlChange pc;
            pc.control = *control;
            pc.physical_value = to_real(*value, "physical_value");
            pc.unit = as_text(*unit);
            if (const Json* nv = json_member(p, "normalized_value"); nv && !nv->is_null())
                pc.normalized_value = to_real(*nv, "normalized_value");
            auto mapped = map_raw(to_int(*idx, "physical control index"));
            if (!mapped) continue;
            pc.index = *mapped;
            log.physical_controls.push_back(std::move(pc));
        }
    }
}

void Conversion::read_weights() {
    if (const Json* w = top[K_weight]; w && !w->is_null()) {
        if (!w->is_array()) shape("weight is not a list");
        if (w->size() < 2) shape("weight has fewer than two entries");
        std::string unit = "g";
        if (w->size() >= 3) {
            // The unit as a text, lower-cased as QString does; an ASCII word without a QString.
            const std::string* word = (*w)[2].get_ptr<const std::string*>();
            if (word && is_ascii(*word)) {
                unit = *word;
                for (char& c : unit) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            } else {
                unit = u8(as_text((*w)[2]).toLower());
            }
        }
        // An unknown unit (a list of decimal commas puts a number there) leaves the weights unknown
        // rather than guessing grams.
        if (const std::optional<double> factor = weight_unit_factor(unit)) {
            auto grams = [&](const Json& v) { return truthy(&v) ? to_real(v, "weight") * *factor : 0.0; };
            log.weight_in_g = grams((*w)[0]);
            log.weight_out_g = grams((*w)[1]);
        } else {
            log.import_warnings << format_named(QStringLiteral("무게 단위 {unit}을(를) 알 수 없어 무게를 읽지 않았습니다"),
                                                {{"unit", short_dumps((*w)[2])}});
        }
    }
}

void Conversion::read_auto_events() {
    const Json* auto_events = json_member(P, "auto_events");
    if (auto_events && !auto_events->is_null()) {
        if (!auto_events->is_array()) shape("auto_events is not a list");
        for (const Json& word : *auto_events) {
            if (!word.is_string()) continue;
            auto ev = event_from_string(word.get_ref<const std::string&>());
            if (ev && log.events.count(*ev)) log.auto_events.insert(*ev);
        }
    }
}

void Conversion::read_roast_id() {
    // Roast id: a stable one when the file has none, so references to the file keep matching.
    const Json* uuid = top[K_roastUUID];
    const QString stored_id = uuid && !uuid->is_null() ? as_text(*uuid) : QString();
    log.roast_id = is_valid_roast_id(stored_id) ? stored_id : derived_roast_id(m, canonical);
}

void Conversion::read_device_status() {
    // Device-status rows on kept samples.
    const Json* status = json_member(P, "device_status");
    if (status && !status->is_null()) {
        if (!status->is_array()) shape("device_status is not a list");
        for (const Json& row : *status) {
            if (!row.is_object()) continue;
            const Json* idx = json_member(row, "index");
            if (!idx || !idx->is_number_integer()) continue;
            if (idx->is_number_unsigned() && idx->get<std::uint64_t>() >= n_raw) continue;
            const std::int64_t raw = idx->get<std::int64_t>();
            if (raw < 0 || raw >= std::int64_t(n_raw) || kept_row(std::size_t(raw)) < 0) continue;
            const Json* fields = json_member(row, "fields");
            if (!fields || !fields->is_object()) continue;
            if (!std::all_of(fields->begin(), fields->end(), [](const Json& v) { return v.is_string(); })) continue;
            Json copy = row;
            copy["index"] = kept_row(std::size_t(raw));
            log.device_status.push_back(std::move(copy));
        }
    }
}

void Conversion::read_roast_time() {
    // The time of the roast: its epoch and the offset of its local time.
    // An epoch that truncates to 0 is written as 0, which means "missing": it is missing already.
    // Above 1e11 (the year 5138) it is in milliseconds; what is unusable even so is missing too.
    const Json* epoch = top[K_roastepoch];
    double epoch_value = truthy(epoch) ? to_real(*epoch, "roastepoch") : 0.0;
    if (std::isfinite(epoch_value) && std::fabs(epoch_value) > MAX_EPOCH_S) {
        // Whole seconds, as the file keeps them.
        epoch_value = std::trunc(epoch_value / 1000.0);
        if (std::fabs(epoch_value) <= MAX_EPOCH_S)
            log.import_warnings << QStringLiteral("roastepoch 값을 밀리초 단위로 읽었습니다");
    }
    if (!std::isfinite(epoch_value) || std::fabs(epoch_value) > MAX_EPOCH_S) {
        log.import_warnings << QStringLiteral("roastepoch 값을 읽을 수 없어 로스팅 시각을 모릅니다");
        epoch_value = 0.0;
    }
    if (std::trunc(epoch_value) != 0.0) {
        log.roast_epoch = epoch_value;
    } else {
        // log.roast_epoch keeps the time of reading; the flag lets callers apply a better fallback.
        log.roast_epoch_missing = true;
    }
    // Our files store the offset east of UTC. Artisan stores Python's time.timezone, seconds west
    // of UTC without daylight saving; the local date and time it writes beside the epoch are exact.
    std::optional<std::int64_t> offset;
    if (!native && !log.roast_epoch_missing) offset = offset_from_local_time(top[K_roastisodate], top[K_roasttime], log.roast_epoch);
    if (const Json* tz = top[K_roasttzoffset]; !offset && tz && !tz->is_null()) {
        offset = stored_offset(*tz);
        if (!offset) log.import_warnings << QStringLiteral("roasttzoffset 값이 이틀을 넘어 시간대를 UTC로 읽었습니다");
        else if (!native) offset = -*offset;
    }
    log.tz_offset_s = int(offset.value_or(0));
}

void Conversion::read_other_fields() {
    // The other fields of the file and of the product block.
    auto text_or_empty = [&](const Json* v) { return truthy(v) ? as_text(*v) : QString(); };
    auto opt_nonempty = [&](const Json* v) -> std::optional<QString> {
        if (!truthy(v)) return std::nullopt;
        return as_text(*v);
    };
    auto opt_stored = [&](const char* key) -> std::optional<QString> {
        const Json* v = json_member(P, key);
        if (!v || v->is_null()) return std::nullopt;
        return as_text(*v);
    };
    log.title = text_or_empty(top[K_title]);
    log.roaster_name = text_or_empty(top[K_roastertype]);
    log.notes = text_or_empty(top[K_roastingnotes]);
    if (const Json* si = top[K_samplinginterval]; truthy(si)) log.sampling_interval = to_real(*si, "samplinginterval");
    else log.sampling_interval = 1.0;
    log.batch_prefix = text_or_empty(top[K_roastbatchprefix]);
    if (const Json* v = top[K_roastbatchnr]; v && !v->is_null()) log.batch_number = to_int(*v, "roastbatchnr");
    if (const Json* v = top[K_roastbatchpos]; v && !v->is_null()) log.batch_pos = to_int(*v, "roastbatchpos");
    log.coffee_code = opt_nonempty(top[K_plus_coffee]);
    log.location_code = opt_nonempty(top[K_plus_store]);
    log.schedule_id = opt_nonempty(top[K_scheduleID]);
    auto label = [&](const char* product_key, TopKey artisan_key) {
        const Json* v = json_member(P, product_key);
        if (v && !v->is_null()) return as_text(*v);
        return text_or_empty(top[artisan_key]);
    };
    log.coffee_label = label("coffee_label", K_plus_coffee_label);
    log.location_label = label("location_label", K_plus_store_label);
    auto colour = [&](const char* product_key, TopKey artisan_key) -> std::optional<double> {
        if (const Json* v = json_member(P, product_key)) {
            if (v->is_null()) return std::nullopt;
            return to_real(*v, product_key);
        }
        const Json* v = top[artisan_key];
        if (!truthy(v)) return std::nullopt;
        return to_real(*v, TOP_NAMES[artisan_key]);
    };
    log.agtron = colour("agtron", K_whole_color);
    log.agtron_ground = colour("agtron_ground", K_ground_color);
    log.ceroffee_program = opt_stored("ceroffee_program");
    if (const Json* b = json_member(P, "blend")) log.blend = *b;
    log.level_target = opt_stored("level_target");
    log.reference_roast_id = opt_stored("reference_roast_id");
    log.queue_id = opt_stored("queue_id");
    if (const Json* ds = json_member(P, "drop_sensitivity"); ds && !ds->is_null()) {
        if (ds->is_boolean() || !ds->is_number()) shape("drop_sensitivity is not a number");
        log.drop_sensitivity = ds->get<double>();
    }
    {
        const QString dd = text_or_empty(json_member(P, "drop_detection"));
        log.drop_detection = dd.isEmpty() ? QStringLiteral("manual") : dd;
    }
    if (const Json* sp = json_member(P, "simulator_speed"); sp && sp->is_number() && !sp->is_boolean()) {
        const double v = sp->get<double>();
        if (std::isfinite(v) && v > 0.0 && v != 1.0) log.simulator_speed = v;
    }
    log.tp_compensation = truthy(json_member(P, "tp_compensation"));
    if (const Json* ta = json_member(P, "tp_adjusted"); ta && ta->is_boolean()) log.tp_adjusted = ta->get<bool>();
    if (const Json* co = json_member(P, "charge_offset"); co && !co->is_null()) log.charge_offset = to_real(*co, "charge_offset");
    if (const Json* v = json_member(P, "plan"); v && v->is_object()) log.plan = *v;
    if (const Json* v = json_member(P, "preheat"); v && v->is_object()) log.preheat = *v;
    if (const Json* v = json_member(P, "roaster_info"); v && v->is_object()) log.roaster_info = *v;
    if (const Json* preset = json_member(P, "preset"); preset && preset->is_object()) {
        const Json* id = json_member(*preset, "id");
        const Json* name = json_member(*preset, "name");
        if (id && !id->is_null()) log.preset_id = as_text(*id);
        if (name && !name->is_null()) log.preset_name = as_text(*name);
    }
    static const Json null_json;
    auto product = [&](const char* key) -> const Json& {
        const Json* v = json_member(P, key);
        return v ? *v : null_json;
    };
    if (auto id = machine_identity(product("cloud_machine_id"))) log.cloud_machine_id = qs(*id);
    auto [catalog, revision] = catalog_identity(product("catalog_id"), product("catalog_revision"));
    if (catalog) log.catalog_id = qs(*catalog);
    log.catalog_revision = revision;
    if (auto digest = traits_digest(product("traits_hash"))) log.traits_hash = qs(*digest);
    log.traits_summary = safe_traits_summary(product("traits_summary"));
    log.field_settings = safe_field_settings(product("field_settings"));
    // The writer sanitizes an empty mapping into its full shape; reading the same shape from a
    // file without the block keeps an imported log equal to its saved copy.
    const Json& capabilities = product("device_capabilities");
    static const Json no_capabilities = safe_capabilities(Json::object());
    log.device_capabilities = capabilities.is_object() ? safe_capabilities(capabilities) : no_capabilities;
}

void Conversion::carry_unknown_keys() {
    // Unknown keys, in file order. For a native file, keys the writer regenerates from the log
    // itself (its own auxiliary channel, the colour system) are not carried, so that
    // write -> read -> write keeps the key order and the log compares equal to the one written.
    // Carried keys are written before "recording_version" and regenerated ones after it, so only
    // keys after it can be the writer's own.
    const Json own_timex = native && log.aux_temp && aux_marker ? written_timex(log.written_times()) : Json();
    bool after_artisan_block = false;
    if (top.lean && owned && !native) {
        // A foreign file read the short way keeps every carried entry, in file order: the carried
        // mapping itself becomes the log's, its keys not copied again.
        log.unknown = std::move(const_cast<Json&>(*top.entries));
    } else {
        // Room for every carried key up front: the mapping's vector holds const keys and copies its
        // values, curves included, whenever it grows.
        log.unknown = Json(Json::value_t::object);
        Json::object_t& carried = log.unknown.get_ref<Json::object_t&>();
        carried.reserve(top.carried);
        const TopKey* entry_key = top.keys.empty() ? nullptr : top.keys.data();
        std::size_t at = 0;
        for (const auto& [key, value] : top.entries->get_ref<const Json::object_t&>()) {
            const TopKey k = entry_key ? *entry_key++ : top_key(key);
            if (top.lean ? at++ >= top.after_from : k == K_recording_version) after_artisan_block = true;
            if (k < K_FIRST_CARRIED) continue;
            if (native && after_artisan_block) {
                if (key == "color_system" && value == "Agtron" && (log.agtron || log.agtron_ground)) continue;
                if (log.aux_temp && aux_marker && k >= K_extradevices && k <= K_extraCurveVisibility2 && value.is_array()
                    && value.size() == 1 && value[0] == own_extra_entry(EXTRA_KEYS[k - K_extradevices], log, own_timex))
                    continue;
            }
            // The mapping's keys are unique, so each is appended as it comes. m is not const when
            // owned (read_log's own mapping).
            if (owned) carried.emplace_back(key, std::move(const_cast<Json&>(value)));
            else carried.emplace_back(key, value);
        }
    }
    if (!native && fahrenheit) convert_extra_channels(log.unknown);
}

RoastLog convert(const TopValues& top, const Json* m, bool owned, const CanonicalText* canonical) {
    return Conversion(top, m, owned, canonical).run();
}

} // namespace

namespace {

struct NameJudgement {
    bool filled = false;
    QString name;
    bool temp = false;
    bool control = false;
    bool ambiguous = false;
};

// What the patterns say of a channel name. A few names recur in every file of a roaster, so the
// last ones are kept (per thread, as the patterns are) instead of matching three patterns again.
const NameJudgement& judge_name(const QString& name) {
    thread_local std::array<NameJudgement, 8> recent;
    thread_local std::size_t next = 0;
    for (const NameJudgement& j : recent) {
        if (j.filled && j.name == name) return j;
    }
    NameJudgement& j = recent[next];
    next = (next + 1) % recent.size();
    const QString folded = name.toCaseFolded();
    const auto& p = patterns();
    j.filled = true;
    j.name = name;
    j.temp = p.temp.match(folded).hasMatch();
    j.control = p.control.match(folded).hasMatch();
    j.ambiguous = p.ambiguous.match(folded).hasMatch();
    return j;
}

} // namespace

bool is_temperature_channel(const QString& name, const std::vector<double>& values) {
    const NameJudgement& judged = judge_name(name);
    const bool temp = judged.temp;
    const bool control = judged.control;
    const bool ambiguous = judged.ambiguous;
    if (control) return false;
    if (ambiguous && !temp) return false;
    if (!temp) {
        const bool percent_like = std::all_of(values.begin(), values.end(), [](double v) {
            return !std::isfinite(v) || (v >= 0.0 && v <= 100.0);
        });
        if (percent_like) return false;
    }
    return true;
}

QString guess_mode(const Json& bean_temperatures) {
    return guessed_fahrenheit(bean_temperatures) ? QStringLiteral("F") : QStringLiteral("C");
}

AuxCurveResult artisan_aux_curve(const Json& m, const Json& raw_times, bool fahrenheit) {
    return aux_curve({json_member(m, "extratemp1"), json_member(m, "extraname1"), json_member(m, "extratimex"),
                      json_member(m, "extraNoneTempHint1"), json_member(m, "samplinginterval")},
                     raw_times, fahrenheit);
}

namespace {

// Every failure of the content as AlogFormatError.
template <class Read>
RoastLog translated(Read&& read) {
    try {
        return read();
    } catch (const AlogFormatError&) {
        throw;
    } catch (const RoastLogError& e) {
        throw AlogFormatError(e.message());
    } catch (const ShapeError& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", e.message}}), e.message);
    } catch (const UserError& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", std::string(e.what())}}));
    } catch (const std::exception& e) {
        throw AlogFormatError(format_named(QStringLiteral("로그 형식 오류: {ex}"), {{"ex", std::string(e.what())}}));
    }
}

RoastLog from_alog_as(const Json& mapping, bool owned, const CanonicalText* canonical = nullptr) {
    return translated([&] {
        if (!mapping.is_object()) shape("the file is not a mapping");
        const TopValues top(mapping);
        return convert(top, &mapping, owned, canonical);
    });
}

// Whether the id of a log whose top level was read apart is at hand without the whole mapping:
// stored in the file, or derived from the traced text.
bool id_at_hand(const LogTop& top, const CanonicalText& canonical) {
    if (canonical.traced) return true;
    const Json& uuid = top.known[K_roastUUID];
    return top.present[K_roastUUID] && !uuid.is_null() && is_valid_roast_id(as_text(uuid));
}

} // namespace

LogReader::LogReader() = default;
LogReader::~LogReader() = default;

// The text read the short way (loads_log_top), else the full way (loads, then the conversion),
// which also gives every error. Both give the same log. A text that loads_log_top cannot read
// costs a second parse only on its way to an error or to a rare shape (a repeated key, a stored
// id that is not one).
RoastLog LogReader::read(std::string_view text, bool utf8_checked) {
    {
        struct Release {
            LogTop& top;
            ~Release() {
                for (Json& v : top.known) discard_tree(v);
                discard_tree(top.carried);
            }
        } release{_top};
        if (_alog.loads_log_top(text, TOP_SPEC, _top, _canonical, Trace::unless_id, utf8_checked) && id_at_hand(_top, _canonical))
            return translated([&] { return convert(TopValues(_top), nullptr, true, &_canonical); });
    }
    Json mapping = _alog.loads(text, _canonical, Trace::unless_id, utf8_checked);
    RoastLog log = from_alog_as(mapping, true, &_canonical);
    discard_tree(mapping);
    return log;
}

RoastLog LogReader::read_text(std::string_view text) { return read(text, false); }

RoastLog LogReader::read_file(const std::filesystem::path& path) {
    const std::string text = read_log_text(path);
    return read(text, true);
}

RoastLog from_alog(const Json& mapping) { return from_alog_as(mapping, false); }

RoastLog from_alog(const Json& mapping, const CanonicalText& canonical) { return from_alog_as(mapping, false, &canonical); }

RoastLog log_from_text(std::string_view text) { return LogReader().read_text(text); }

RoastLog read_log(const std::filesystem::path& path) { return LogReader().read_file(path); }

} // namespace kt
