#include "logfile/artisan_import.h"

#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/log_values.h"
#include "logfile/roast_log.h"

#include <QDate>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string_view>

namespace kt {

namespace foreign {

using namespace log_values;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Artisan's extraNoneTempHint1/2 entry for channel i: true when the channel holds a temperature,
// false when Artisan marks it as not one, nullopt without a hint.
std::optional<bool> temperature_hint(const Json* hints, std::size_t i) {
    if (!hints || !hints->is_array() || i >= hints->size() || !(*hints)[i].is_boolean()) return std::nullopt;
    return !(*hints)[i].get<bool>();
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

// Whether every channel time converts, is finite and comes after the one before; the times into
// `out` when it is given (sized as the list).
bool times_increase(const Json& list, double* out) {
    double last = 0.0;
    bool first = true;
    for (const Json& v : list.get_ref<const Json::array_t&>()) {
        // A real, nearly every time, without an optional: one made and read back per time stalls.
        const double* real = v.get_ptr<const double*>();
        const std::optional<double> d = real ? std::optional<double>(*real) : try_real(v);
        if (!d || !std::isfinite(*d) || (!first && !(*d > last))) return false;
        last = *d;
        first = false;
        if (out) *out++ = last;
    }
    return true;
}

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

constexpr std::int64_t TWO_DAYS_S = 2 * 86400;
// Zone offsets in use lie within -12 h and +14 h; a wider difference means the fields disagree.
constexpr std::int64_t MIN_ZONE_OFFSET_S = -12 * 3600;
constexpr std::int64_t MAX_ZONE_OFFSET_S = 14 * 3600;
constexpr std::int64_t JULIAN_DAY_1970 = 2440588;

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
    const QDate day(number(date, 0, 4), number(date, 5, 2), number(date, 8, 2));
    const int h = number(time, 0, 2), mi = number(time, 3, 2), s = number(time, 6, 2);
    if (!ok || day.year() < 1 || !day.isValid() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return (day.toJulianDay() - JULIAN_DAY_1970) * 86400 + h * 3600 + mi * 60 + s;
}

} // namespace

ChannelNames::ChannelNames()
    : _temp(QStringLiteral("\\b(?:temp|temperature)\\d*\\b|\\bthermo\\w*|\\b(?:exhaust|bt|et)\\b|온도|배기|℃|℉|°c|°f"),
            QRegularExpression::UseUnicodePropertiesOption),
      _control(QStringLiteral("%|\\b(?:speed|rpm|pressure|power)\\b|속도|압력|출력"),
               QRegularExpression::UseUnicodePropertiesOption),
      _ambiguous(QStringLiteral("\\b(?:gas|burner|fan|air)\\b|화력"), QRegularExpression::UseUnicodePropertiesOption),
      _rate(QStringLiteral("\\b(?:ror|rate|delta)\\b|δ|/\\s*min\\b|/분|상승률"), QRegularExpression::UseUnicodePropertiesOption) {}

bool ChannelNames::is_rate(const QString& name) {
    return judge(name) == Verdict::rate;
}

namespace {

// The verdicts of every reader of the process: a name's verdict is its text's alone, and a reader made for
// one file (read_log: the detail, references, presets) would otherwise compile the expressions again for
// the few names a roaster's files repeat. Bounded: names past the bound are judged each time.
struct SharedVerdicts {
    static constexpr std::size_t MAX_NAMES = 512;
    std::mutex mutex;   // guards names
    std::unordered_map<QString, std::uint8_t> names;
};
SharedVerdicts& shared_verdicts() {
    static SharedVerdicts verdicts;
    return verdicts;
}

} // namespace

ChannelNames::Verdict ChannelNames::judge(const QString& name) {
    const auto known = std::find_if(_recent.begin(), _recent.end(), [&](const auto& r) { return r.first == name; });
    if (known != _recent.end()) return known->second;
    SharedVerdicts& shared = shared_verdicts();
    std::optional<Verdict> verdict;
    {
        std::lock_guard lock(shared.mutex);
        if (const auto it = shared.names.find(name); it != shared.names.end()) verdict = Verdict(it->second);
    }
    if (!verdict) {
        const QString folded = name.toCaseFolded();
        // A rate of rise reads like a temperature (tens of degrees, negative at times) but is none.
        verdict = _rate.match(folded).hasMatch()        ? Verdict::rate
                  : _control.match(folded).hasMatch()   ? Verdict::no
                  : _temp.match(folded).hasMatch()      ? Verdict::yes
                  : _ambiguous.match(folded).hasMatch() ? Verdict::no
                                                        : Verdict::by_readings;
        std::lock_guard lock(shared.mutex);
        if (shared.names.size() < SharedVerdicts::MAX_NAMES) shared.names.emplace(name, std::uint8_t(*verdict));
    }
    if (_recent.size() == 8) _recent.pop_back();
    _recent.emplace(_recent.begin(), name, *verdict);
    return *verdict;
}

bool ChannelNames::is_temperature(const QString& name, const std::vector<double>& values) {
    const Verdict verdict = judge(name);
    if (verdict != Verdict::by_readings) return verdict == Verdict::yes;   // a rate is no temperature
    return !std::all_of(values.begin(), values.end(), [](double v) { return !std::isfinite(v) || (v >= 0.0 && v <= 100.0); });
}

void convert_extra_channels(Json& unknown, ChannelNames& channel_names) {
    for (const char* curve_key : {"extratemp1", "extratemp2"}) {
        const bool second = std::string_view(curve_key) == "extratemp2";
        auto curves = unknown.find(curve_key);
        if (curves == unknown.end() || !curves->is_array()) continue;
        const Json* names = json_member(unknown, second ? "extraname2" : "extraname1");
        for (std::size_t i = 0; i < curves->size(); ++i) {
            Json& values = (*curves)[i];
            if (!values.is_array()) continue;
            QString name;
            if (names && names->is_array() && i < names->size() && !(*names)[i].is_null()) name = as_text((*names)[i]);
            // A rate of rise in °F per minute becomes °C per minute: a difference, not a reading.
            if (channel_names.is_rate(name)) {
                for (Json& v : values) {
                    if (v.is_boolean() || !v.is_number()) continue;
                    if (const double d = v.get<double>(); std::isfinite(d)) v = d * 5.0 / 9.0;
                }
                continue;
            }
            // Artisan's own hint decides; the name and the readings only when the file has none.
            const Json* hints = json_member(unknown, second ? "extraNoneTempHint2" : "extraNoneTempHint1");
            if (auto hint = temperature_hint(hints, i)) {
                if (!*hint) continue;
            } else if (!channel_names.is_temperature(name, values_of(values))) {
                continue;
            }
            for (Json& v : values) {
                if (v.is_boolean() || !v.is_number()) continue;
                double d = v.get<double>();
                if (std::isfinite(d) && d > -1.0) v = f_to_c(d);
            }
        }
    }
}

QString SpecialEventTypes::name(std::size_t k) const {
    return listed && k < listed->size() ? as_text((*listed)[k]) : qs(std::string(SPECIAL_EVENT_TYPES[k]));
}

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
        local = (date.toJulianDay() - JULIAN_DAY_1970) * 86400 + time.msecsSinceStartOfDay() / 1000;
    }
    const std::int64_t offset = local - std::int64_t(std::floor(epoch));
    if (offset % 60 != 0 || offset < MIN_ZONE_OFFSET_S || offset > MAX_ZONE_OFFSET_S) return std::nullopt;
    return offset;
}

std::optional<std::int64_t> stored_offset(const Json& v) {
    if (!v.is_boolean() && (v.is_number() || v.is_string())) {
        const double d = to_real(v, "roasttzoffset");
        if (!std::isfinite(d) || std::fabs(d) > double(TWO_DAYS_S)) return std::nullopt;
    }
    const std::int64_t off = to_int(v, "roasttzoffset");
    if (off < -TWO_DAYS_S || off > TWO_DAYS_S) return std::nullopt;
    return off;
}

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

double sampling_interval(const Json* si) {
    const double interval = truthy(si) ? to_real(*si, "samplinginterval") : 1.0;
    return std::isfinite(interval) ? interval : 1.0;
}

double match_tolerance(const Json* si) { return sampling_interval(si) / 2.0; }

std::optional<std::vector<double>> increasing_times(const Json& list) {
    std::vector<double> out(list.size());
    if (!times_increase(list, out.data())) return std::nullopt;
    return out;
}

const QString& default_aux_label() {
    static const QString label = QString::fromUtf8(DEFAULT_AUX_LABEL);
    return label;
}

AuxCurveResult aux_curve(const AuxSource& source, const Json& raw_times, bool fahrenheit, ChannelNames& channel_names) {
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
        // The name is judged first: a rate of rise is none whatever Artisan's hint and its readings say.
        if (channel_names.is_rate(name)) return r;
        const auto hint = temperature_hint(source.hints, 0);
        if (hint ? !*hint : !channel_names.is_temperature(name, values)) return r;

        const double tol = match_tolerance(source.interval);
        if (!std::isfinite(tol) || !(tol > 0.0)) return damaged();
        std::vector<double> aligned;
        if (by_row) {
            aligned = std::move(values);
        } else {
            aligned.assign(n, NaN);
            std::uint64_t unmatched = 0, spanned = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double t = try_real(raw_times[i]).value_or(NaN);
                if (auto j = match_time(channel, t, tol)) aligned[i] = values[*j];
                else if (!channel.empty() && t >= channel.front() && t <= channel.back()) ++unmatched;
                spanned += !channel.empty() && t >= channel.front() && t <= channel.back();
            }
            // A device on its own, coarser clock leaves rows inside its span without a value.
            if (unmatched * 10 >= spanned && unmatched > 0)
                r.warnings << format_named(QStringLiteral("보조 곡선이 샘플과 다른 간격으로 기록되어 {missing}개 행에 값이 없습니다"),
                                           {{"missing", unmatched}});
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

} // namespace foreign

QString guess_mode(const Json& bean_temperatures) {
    return foreign::guessed_fahrenheit(bean_temperatures) ? QStringLiteral("F") : QStringLiteral("C");
}

AuxCurveResult artisan_aux_curve(const Json& m, const Json& raw_times, bool fahrenheit) {
    foreign::ChannelNames names;
    return foreign::aux_curve({json_member(m, "extratemp1"), json_member(m, "extraname1"), json_member(m, "extratimex"),
                               json_member(m, "extraNoneTempHint1"), json_member(m, "samplinginterval")},
                              raw_times, fahrenheit, names);
}

} // namespace kt
