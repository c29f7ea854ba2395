#include "logfile/log_conversion.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kt::conversion {

TopKey top_key(std::string_view key) {
    static const std::unordered_map<std::string_view, TopKey> TABLE = [] {
        std::unordered_map<std::string_view, TopKey> table;
        for (std::size_t id = 0; id < K_COUNT; ++id) table.emplace(TOP_NAMES[id], TopKey(id));
        return table;
    }();
    const auto it = TABLE.find(key);
    return it == TABLE.end() ? K_NONE : it->second;
}

namespace {

using ktlog_form::AUX_CHANNEL_KEY;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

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

} // namespace

void Conversion::check_time_axis() {
    if (raw_bt.empty()) format_error("BT(temp2) 데이터가 없습니다");
    if (raw_t.size() != raw_bt.size())
        format_error("timex({a})와 temp2({b}) 길이가 다릅니다",
                     {{"a", std::uint64_t(raw_t.size())}, {"b", std::uint64_t(raw_bt.size())}});
}

void Conversion::read_unit() {
    const Json* mode = top[K_mode];
    if (!mode || mode->is_null()) fahrenheit = !native && foreign::guessed_fahrenheit(raw_bt);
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
        const foreign::AuxSource source{top[K_extratemp1], top[K_extraname1], top[K_extratimex], top[K_extraNoneTempHint1],
                               top[K_samplinginterval]};
        AuxCurveResult r = foreign::aux_curve(source, raw_t, fahrenheit, channel_names);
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
            channel = foreign::increasing_times(*times);
            if (!channel) format_error("보조 온도 시간이 유효하지 않습니다");
        }
        // One value per sample is lined up by row, as the import did (a device clock beside the
        // samples); other lengths are matched by time.
        if (!channel || values->size() == n_raw) {
            aux = read_series(*values, "extratemp1", n_raw, fahrenheit, true, true);
        } else {
            const double tol = foreign::match_tolerance(top[K_samplinginterval]);
            Json aligned = Json::array();
            for (const Json& t : raw_t) {
                auto j = foreign::match_time(*channel, try_real(t).value_or(NaN), tol);
                aligned.push_back(j ? (*values)[*j] : Json(-1));
            }
            aux = read_series(aligned, "extratemp1", n_raw, fahrenheit, true, true);
        }
    } else if (const auto* old = extra.find("AUX_TEMP")) {
        aux = *old;
    }
    (void)extra.erase("AUX_TEMP");   // absent already is as good
}

void Conversion::keep_rows() {
    // Rows to keep. Nearly always every row is, and a raw index is then its own row: the maps
    // of raw to kept rows are only built once a row is dropped.
    kept_times.assign(n_raw, 0.0);
    for (std::size_t i = 0; i < n_raw; ++i) {
        // A real, nearly every time, without an optional: one made and read back per time stalls.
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
            const Control control = named_control(*word);
            const Json* value = json_member(c, "value");
            if (!value) shape("a control record has no value");
            ControlChange cc;
            cc.control = control;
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
        const foreign::SpecialEventTypes etypes = foreign::special_event_types(top[K_etypes]);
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

} // namespace kt::conversion
