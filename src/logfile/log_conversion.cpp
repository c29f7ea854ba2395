#include "logfile/log_conversion.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>

namespace kt::conversion {

namespace {

// The keys by length and three of their bytes, open addressing: every key of a file is looked up
// (an Artisan file has some 150), and nearly all lookups end at the first slot.
struct TopKeyTable {
    static constexpr std::size_t SLOTS = 512;
    std::array<std::uint8_t, SLOTS> slot{};   // key + 1, 0 free

    static std::size_t hash(std::string_view key) {
        const std::size_t n = key.size();
        const auto at = [&](std::size_t i) { return std::size_t(static_cast<unsigned char>(key[i])); };
        return (n * 97 + at(0) * 31 + at(n - 1) * 7 + at(n / 2)) & (SLOTS - 1);
    }
    TopKeyTable() {
        for (std::size_t id = 0; id < K_COUNT; ++id) {
            std::size_t i = hash(TOP_NAMES[id]);
            while (slot[i]) i = (i + 1) & (SLOTS - 1);
            slot[i] = std::uint8_t(id + 1);
        }
    }
    TopKey find(std::string_view key) const {
        if (key.empty()) return K_NONE;
        for (std::size_t i = hash(key);; i = (i + 1) & (SLOTS - 1)) {
            const std::uint8_t s = slot[i];
            if (!s) return K_NONE;
            if (TOP_NAMES[s - 1u] == key) return TopKey(s - 1u);
        }
    }
};

} // namespace

TopKey top_key(std::string_view key) {
    static const TopKeyTable TABLE;
    return TABLE.find(key);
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
    if (!list.is_array() && !is_readings_of_one(list)) shape(name + " is not a list");
    const std::size_t items = curve_items(list);
    if (items > n_raw)
        format_error("{name}({len})가 timex({n_raw})보다 깁니다",
                     {{"name", name}, {"len", std::uint64_t(items)}, {"n_raw", std::uint64_t(n_raw)}});
    // Sized at once and filled by index: a push per reading is a call per reading.
    std::vector<double> out(n_raw, NaN);
    const bool to_celsius = fahrenheit && temperature;
    if (is_readings_of_one(list)) {
        std::fill_n(out.begin(), items, to_celsius ? f_to_c(1.0) : 1.0);
        return out;
    }
    const Json::array_t& readings = list.get_ref<const Json::array_t&>();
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
// the infinities as None. A time written later than the rows after it, or beyond a day of the
// roast, tells nothing of when the row was: the row is named instead.
std::string old_roast_time(const Json& old, double origin, std::size_t row, bool ahead) {
    const std::optional<double> t = try_real(old);
    const std::string by_row = "행 " + std::to_string(row);
    if (ahead) return by_row;
    if (old.is_null() || (t && !std::isfinite(*t))) return "시간 없음";
    if (t) return std::fabs(*t - origin) <= 86400.0 ? roast_clock(*t - origin) : by_row;
    return old.is_string() ? "텍스트 " + short_dumps(old) : short_dumps(old);
}

// Runs of rows as first–last, so that a long unusable tail stays one short line.
QString row_runs(const std::vector<bool>& dropped, std::uint64_t& count) {
    QStringList runs;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        if (!dropped[i]) continue;
        std::size_t last = i;
        while (last + 1 < dropped.size() && dropped[last + 1]) ++last;
        runs << qs(last == i ? std::to_string(i) : std::to_string(i) + "–" + std::to_string(last));
        count += last - i + 1;
        i = last;
    }
    return runs.join(QStringLiteral(", "));
}

// The moved events and controls, appended to the last sentence about dropped rows. The items are
// joined by " · " and named in Korean, so that a translation names them item by item.
QString with_moves(const QString& head, FmtArgs args, const QStringList& moved, bool charge_moved) {
    if (moved.isEmpty()) return format_named(head, args);
    args.push_back({"events", u8(moved.join(QStringLiteral(" \u00B7 ")))});
    // Every roast time counts from CHARGE, so a moved CHARGE moves them all.
    if (charge_moved)
        return format_named(head + QStringLiteral("; 옮긴 이벤트: {events}; 투입을 옮겨 모든 로스팅 시간이 함께 옮겨졌습니다"), args);
    return format_named(head + QStringLiteral("; 옮긴 이벤트: {events}"), args);
}

} // namespace

void Conversion::check_time_axis() {
    const std::size_t bt_items = curve_items(raw_bt);
    if (bt_items == 0) format_error("BT(temp2) 데이터가 없습니다");
    if (raw_t.size() != bt_items)
        format_error("timex({a})와 temp2({b}) 길이가 다릅니다",
                     {{"a", std::uint64_t(raw_t.size())}, {"b", std::uint64_t(bt_items)}});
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

namespace {

// A time as keep_rows judges it: NaN where it does not convert or is not finite.
double usable_time(const Json& t) {
    // A real, nearly every time, without an optional: one made and read back per time stalls.
    if (const double* real = t.get_ptr<const double*>()) return std::isfinite(*real) ? *real : NaN;
    const std::optional<double> d = try_real(t);
    return d && std::isfinite(*d) ? *d : NaN;
}

// How many of the following rows judge a row written later than they are.
constexpr int AHEAD_JURY = 5;
// The rows looked through for them, so that a long unusable run costs no more.
constexpr std::size_t AHEAD_LOOK = 64;

} // namespace

// Whether row i, written at t, is later than the rows that follow: of the next usable rows (finite
// and after `base`, the last kept time before it) more lie at or before t than after it, and at
// least two do: one row alone cannot tell which of the two is wrong.
bool Conversion::written_ahead(std::size_t i, double t, double base) const {
    int before = 0, after = 0;
    for (std::size_t j = i + 1; j < n_raw && j <= i + AHEAD_LOOK && before + after < AHEAD_JURY; ++j) {
        const double u = raw_time[j];
        if (!(u > base)) continue;   // NaN too
        if (u <= t) ++before;
        else ++after;
    }
    return before > after && before >= 2;
}

[[gnu::always_inline]] inline void Conversion::keep(std::size_t i, double t) {
    if (!new_index_of_kept.empty()) {
        new_index_of_kept[i] = std::int64_t(count);
        kept.push_back(i);
    }
    kept_times[count++] = t;
}

void Conversion::keep_rows() {
    // Rows to keep. Nearly always every row is, and a raw index is then its own row: the maps
    // of raw to kept rows are only built once a row is dropped.
    raw_time.resize(n_raw);
    for (std::size_t i = 0; i < n_raw; ++i) raw_time[i] = usable_time(raw_times[i]);
    kept_times.assign(n_raw, 0.0);
    for (std::size_t i = 0; i < n_raw; ++i) {
        const double t = raw_time[i];
        if (!(count == 0 || t > kept_times[count - 1]) || std::isnan(t)) {
            start_maps(i);
            continue;
        }
        keep(i, t);
        // Only where a later row is not later than this one are the rows asked more.
        std::size_t j = i + 1;
        while (j < n_raw && j <= i + AHEAD_LOOK && std::isnan(raw_time[j])) ++j;
        if (j < n_raw && j <= i + AHEAD_LOOK && raw_time[j] <= t) drop_rows_ahead(i, raw_time[j]);
    }
    kept_times.resize(count);
    if (count == 0) format_error("유효한 시간 샘플이 없습니다");
    all_kept = count == n_raw;
    std::sort(ahead.begin(), ahead.end());
}

void Conversion::start_maps(std::size_t first_dropped) {
    if (!new_index_of_kept.empty()) return;
    // The first dropped row: every row before it was kept.
    new_index_of_kept.assign(n_raw, -1);
    kept.resize(first_dropped);
    for (std::size_t j = 0; j < first_dropped; ++j) {
        new_index_of_kept[j] = std::int64_t(j);
        kept[j] = j;
    }
}

// A time with a digit too many (1150.57 for 150.57) would otherwise be kept and drop every good row
// after it. The rows judged: the kept rows just before `next` (at most AHEAD_RUN of them, the
// newest being row i) that are later than it; each is dropped where the rows after it say it is
// written ahead. A longer run, such as a clock set back, is read as the greedy rule reads it, and
// times that only increase never get here.
void Conversion::drop_rows_ahead(std::size_t i, double next) {
    const auto row = [&](std::size_t k) { return new_index_of_kept.empty() ? k : kept[k]; };
    std::size_t run = 1;
    while (run < AHEAD_RUN && run < count && kept_times[count - 1 - run] > next) ++run;
    const double base = count > run ? kept_times[count - 1 - run] : -std::numeric_limits<double>::infinity();
    std::array<bool, AHEAD_RUN> late{};
    bool any = false;
    for (std::size_t r = 0; r < run; ++r) {
        const std::size_t k = count - run + r;
        late[r] = written_ahead(row(k), kept_times[k], base);
        any = any || late[r];
    }
    if (!any) return;
    start_maps(i + 1);
    std::array<std::size_t, AHEAD_RUN> rows{};
    std::array<double, AHEAD_RUN> times{};
    for (std::size_t r = 0; r < run; ++r) {
        rows[r] = kept[count - run + r];
        times[r] = kept_times[count - run + r];
    }
    count -= run;
    kept.resize(count);
    for (std::size_t r = 0; r < run; ++r) {
        new_index_of_kept[rows[r]] = -1;
        if (late[r]) ahead.push_back(rows[r]);
        else keep(rows[r], times[r]);
    }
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
        if (raw >= std::int64_t(n_raw)) past_end << event_label_ko(ev);
        auto mapped = map_raw(raw);
        if (!mapped || (index_zero_is_unset(ev) && *mapped == 0)) continue;
        log.events[ev] = *mapped;
        note_move(u8(event_label_ko(ev)), raw, *mapped, ev == RoastEvent::CHARGE);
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
        if (raw >= std::int64_t(n_raw)) past_end << event_label_ko(RoastEvent::TP);
        if (auto mapped = map_raw(raw)) {
            log.events[RoastEvent::TP] = *mapped;
            note_move(u8(event_label_ko(RoastEvent::TP)), raw, *mapped);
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
            if (const Json* o = json_member(c, "origin"); o && !o->is_null()) cc.origin = as_utf8_text(*o);
            if (const Json* d = json_member(c, "delivery"); d && !d->is_null()) cc.delivery = as_utf8_text(*d);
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
        std::vector<bool> is_ahead(n_raw, false), unusable(n_raw, false);
        for (std::size_t i : ahead) is_ahead[i] = true;
        for (std::size_t i = 0; i < n_raw; ++i) unusable[i] = new_index_of_kept[i] < 0 && !is_ahead[i];
        QStringList texts;
        bool charge_moved = false;
        for (const Move& m : moved) {
            charge_moved = charge_moved || m.charge;
            const auto raw = std::size_t(m.raw);
            texts << qs(m.what + ": " + old_roast_time(raw_times[raw], origin, raw, is_ahead[raw]) + " → " +
                        roast_clock(log.timex[std::size_t(m.mapped)] - origin));
        }
        std::uint64_t ahead_count = 0, unusable_count = 0;
        const QString ahead_rows = row_runs(is_ahead, ahead_count);
        const QString unusable_rows = row_runs(unusable, unusable_count);
        if (ahead_count > 0) {
            // Where each such row stood: the time of the row that took its place.
            QStringList places;
            for (std::size_t i : ahead) places << qs(roast_clock(log.timex[std::size_t(index_map[i])] - origin));
            const QString head = QStringLiteral("뒤 행들보다 늦은 시간이 적힌 샘플 {count}개를 버렸습니다: 행 {rows}, 로스팅 시간 {times}");
            const FmtArgs args{{"count", ahead_count}, {"rows", u8(ahead_rows)}, {"times", u8(places.join(QStringLiteral(", ")))}};
            row_warnings << (unusable_count > 0 ? format_named(head, args) : with_moves(head, args, texts, charge_moved));
        }
        if (unusable_count > 0)
            row_warnings << with_moves(QStringLiteral("시간을 쓸 수 없는 샘플 {count}개를 버렸습니다: 행 {rows}"),
                                       {{"count", unusable_count}, {"rows", u8(unusable_rows)}}, texts, charge_moved);
    }
    if (!past_end.isEmpty())
        row_warnings << format_named(QStringLiteral("마지막 샘플 뒤를 가리키는 이벤트를 버렸습니다: {events}"),
                                     {{"events", u8(past_end.join(QStringLiteral(" \u00B7 ")))}});
    for (qsizetype i = 0; i < row_warnings.size(); ++i) log.import_warnings.insert(row_warnings_at + i, row_warnings[i]);
}

void Conversion::note_roast_shape() {
    const std::size_t n = log.sample_count();
    const auto charge = log.charge_index();
    const std::size_t from = charge ? std::size_t(*charge) : 0;
    const double origin = log.timex[from];
    // A Fahrenheit file whose readings were °C already: after conversion no bean is roasted.
    if (fahrenheit) {
        bool any = false, all_low = true;
        for (std::size_t i = from; i < n && all_low; ++i) {
            if (!std::isfinite(log.bt[i])) continue;
            any = true;
            all_low = log.bt[i] < 110.0;
        }
        if (any && all_low)
            log.import_warnings << QStringLiteral("°F로 표시된 파일이지만 °C로 바꾼 투입 뒤 BT가 모두 110°C 아래입니다: "
                                                  "값이 이미 °C로 적혔을 수 있습니다");
    }
    if (const auto steps = impossible_bt_steps(log); !steps.empty()) {
        const std::size_t j = steps.front();
        FmtArgs args{{"row", std::uint64_t(all_kept ? j : kept[j])}, {"time", roast_clock(log.timex[j] - origin)}};
        std::size_t before = j;
        while (before-- > 0 && !std::isfinite(log.bt[before])) {}
        args.push_back({"from", log.bt[before]});
        args.push_back({"to", log.bt[j]});
        const QString head = QStringLiteral("BT가 행 {row}({time})에서 한 샘플 만에 {from:.1f}°C에서 {to:.1f}°C로 바뀌었습니다: "
                                            "로스팅이 낼 수 없는 변화라 그 앞뒤를 이어 RoR을 계산하지 않습니다");
        if (steps.size() == 1) log.import_warnings << format_named(head, args);
        else {
            args.push_back({"more", std::uint64_t(steps.size() - 1)});
            log.import_warnings << format_named(head + QStringLiteral("; 같은 변화가 {more}곳 더 있습니다"), args);
        }
    }
    const auto fcs = log.event_index(RoastEvent::FC_START), drop = log.event_index(RoastEvent::DROP);
    if (fcs && drop && *drop < *fcs)
        log.import_warnings << QStringLiteral("배출이 1차팝보다 앞에 있습니다: 이벤트 표시가 잘못되었을 수 있습니다");
}

} // namespace kt::conversion
