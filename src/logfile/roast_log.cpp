#include "logfile/roast_log.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/alog_parser.h"
#include "logfile/alogfmt.h"
#include "logfile/device_metadata.h"
#include "logfile/log_values.h"

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kt {

namespace {

constexpr double LOG_NAN = std::numeric_limits<double>::quiet_NaN();

bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_opt_series(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || series_equal(*a, *b);
}

bool same_opt_double(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_double(*a, *b);
}

[[noreturn]] void fail(const QString& message) { throw RoastLogError(message); }

[[noreturn]] void fail(const char* tmpl, const FmtArgs& args) {
    fail(format_named(QString::fromUtf8(tmpl), args));
}

bool is_finite_number(const Json& v) {
    return (v.is_number_integer()) || (v.is_number_float() && std::isfinite(v.get<double>()));
}

bool is_hex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

} // namespace

int special_event_type(Control c) {
    switch (c) {
    case Control::AIR: return 0;
    case Control::DRUM: return 1;
    case Control::DAMPER: return 2;
    case Control::HEAT: return 3;
    }
    return 4;
}

std::optional<Control> control_for_special_event_type(std::int64_t type) {
    switch (type) {
    case 0: return Control::AIR;
    case 1: return Control::DRUM;
    case 2: return Control::DAMPER;
    case 3: return Control::HEAT;
    default: return std::nullopt;
    }
}

std::optional<double> weight_unit_factor(std::string_view unit) {
    if (unit == "g") return 1.0;
    if (unit == "kg") return 1000.0;
    if (unit == "lb") return 453.59237;
    if (unit == "oz") return 28.349523125;
    return std::nullopt;
}

bool index_zero_is_unset(RoastEvent e) { return e != RoastEvent::CHARGE && e != RoastEvent::TP; }

Json PhysicalControlChange::to_dict() const {
    Json d = Json::object();
    d["index"] = index;
    d["control"] = std::string(to_string(control));
    d["physical_value"] = physical_value;
    d["unit"] = u8(unit);
    d["normalized_value"] = normalized_value ? Json(*normalized_value) : Json();
    return d;
}

bool operator==(const PhysicalControlChange& a, const PhysicalControlChange& b) {
    return a.index == b.index && a.control == b.control && same_double(a.physical_value, b.physical_value)
        && a.unit == b.unit && same_opt_double(a.normalized_value, b.normalized_value);
}

bool series_equal(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_double(a[i], b[i])) return false;
    }
    return true;
}

const std::vector<double>* CurveMap::find(std::string_view name) const {
    for (const auto& e : _entries) {
        if (e.first == name) return &e.second;
    }
    return nullptr;
}

std::vector<double>* CurveMap::find(std::string_view name) {
    return const_cast<std::vector<double>*>(std::as_const(*this).find(name));
}

void CurveMap::set(std::string name, std::vector<double> values) {
    if (auto* existing = find(name)) {
        *existing = std::move(values);
        return;
    }
    _entries.emplace_back(std::move(name), std::move(values));
}

bool CurveMap::erase(std::string_view name) {
    auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == name; });
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
}

bool operator==(const CurveMap& a, const CurveMap& b) {
    if (a._entries.size() != b._entries.size()) return false;
    for (std::size_t i = 0; i < a._entries.size(); ++i) {
        if (a._entries[i].first != b._entries[i].first) return false;
        if (!series_equal(a._entries[i].second, b._entries[i].second)) return false;
    }
    return true;
}

double pct_to_internal(double percent) { return percent / 10.0 + 1.0; }

double internal_to_pct(double value) {
    if (std::isnan(value)) return LOG_NAN;
    double pct = round_half_even(value * 10.0, 0) - 10.0;
    return std::clamp(pct, 0.0, 100.0);
}

double missing_to_nan(double value) {
    if (!std::isfinite(value) || value <= -1.0) return LOG_NAN;
    return value;
}

double missing_to_nan(const Json& value) {
    const std::optional<double> d = log_values::try_real(value);
    return d ? missing_to_nan(*d) : LOG_NAN;
}

double nan_to_missing(double value) { return std::isfinite(value) ? value : -1.0; }

bool is_valid_roast_id(const QString& id) {
    if (id.size() == 32) return std::all_of(id.begin(), id.end(), is_hex);
    if (id.size() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? id[i] != u'-' : !is_hex(id[i])) return false;
    }
    return true;
}

QString new_roast_id() { return QUuid::createUuid().toString(QUuid::Id128); }

RoastLog::RoastLog()
    : roast_id(new_roast_id()),
      roast_epoch(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0),
      tz_offset_s(QDateTime::currentDateTime().offsetFromUtc()) {}

CarriedKeys CarriedKeys::from_text(std::string text) {
    CarriedKeys keys;
    keys._text = std::make_shared<Text>();
    keys._text->text = std::move(text);
    return keys;
}

CarriedKeys::~CarriedKeys() {
    if (_tree.is_structured() && !_tree.empty()) discard_tree(_tree);
}

CarriedKeys::Text::~Text() {
    if (tree.is_structured() && !tree.empty()) discard_tree(tree);
}

const Json& CarriedKeys::tree() const {
    static const Json none = Json::object();
    if (_text) {
        std::call_once(_text->parsed, [t = _text.get()] {
            // The text was read once already, as part of its file: it parses.
            ParseRoom room;
            ParseNotes notes;
            t->tree = parse_value(t->text, room, nullptr, notes);
            t->text = std::string();
        });
        return _text->tree;
    }
    return _tree.is_null() ? none : _tree;
}

Json& CarriedKeys::tree() {
    if (_text) {
        const Json& parsed = std::as_const(*this).tree();
        _tree = _text.use_count() == 1 ? std::move(_text->tree) : parsed;
        _text.reset();
    }
    if (_tree.is_null()) _tree = Json::object();
    return _tree;
}

// The reader sets the auxiliary label, the metadata blocks and the unknown keys itself: made here,
// each would be made only to be freed.
RoastLog::RoastLog(Unfilled)
    : aux_temp_label(),
      roast_epoch(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0),
      device_capabilities(),
      traits_summary(),
      field_settings(),
      unknown() {}

RoastLog::~RoastLog() {
    // nlohmann's destructor allocates a stack for any container that is not empty.
    for (Json* block : {&device_status, &blend, &plan, &preheat, &roaster_info, &device_capabilities,
                        &traits_summary, &field_settings}) {
        if (!block->empty() && block->is_structured()) discard_tree(*block);
    }
}

std::optional<std::int64_t> RoastLog::event_index(RoastEvent e) const {
    auto it = events.find(e);
    if (it == events.end()) return std::nullopt;
    return it->second;
}

std::optional<double> RoastLog::event_time(RoastEvent e) const {
    auto idx = event_index(e);
    const auto n = std::int64_t(timex.size());
    if (!idx || *idx < 0 || *idx >= n) return std::nullopt;
    double origin = 0.0;
    auto charge = charge_index();
    if (charge && *charge >= 0 && *charge < n) origin = timex[std::size_t(*charge)];
    else if (n > 0) origin = timex[0];
    return timex[std::size_t(*idx)] - origin;
}

namespace {
std::optional<double> series_at(const std::vector<double>& series, std::optional<std::int64_t> idx) {
    if (!idx || *idx < 0 || *idx >= std::int64_t(series.size())) return std::nullopt;
    double v = series[std::size_t(*idx)];
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}
} // namespace

std::optional<double> RoastLog::event_bt(RoastEvent e) const { return series_at(bt, event_index(e)); }
std::optional<double> RoastLog::event_et(RoastEvent e) const { return series_at(et, event_index(e)); }

std::optional<double> RoastLog::development_time() const {
    auto drop = event_time(RoastEvent::DROP);
    auto fcs = event_time(RoastEvent::FC_START);
    if (!drop || !fcs) return std::nullopt;
    return *drop - *fcs;
}

std::optional<double> RoastLog::dtr() const {
    auto dev = development_time();
    auto total = total_time();
    if (!dev || !total || *total == 0.0) return std::nullopt;
    return *dev / *total * 100.0;
}

std::optional<double> RoastLog::weight_loss_pct() const {
    if (!(weight_in_g > 0.0) || !(weight_out_g > 0.0)) return std::nullopt;
    return (weight_in_g - weight_out_g) / weight_in_g * 100.0;
}

int RoastLog::ror_min_points() const {
    Json s = safe_traits_summary(traits_summary);
    auto it = s.find("ror_min_points");
    return it == s.end() ? 3 : int(it->get<std::int64_t>());
}

int RoastLog::bridge_samples() const {
    Json s = safe_traits_summary(traits_summary);
    auto it = s.find("bridge_samples");
    return it == s.end() ? 0 : int(it->get<std::int64_t>());
}

double RoastLog::ror_window() const {
    Json s = safe_traits_summary(traits_summary);
    auto it = s.find("ror_window_s");
    double window = it == s.end() ? 15.0 : it->get<double>();
    return std::max(window, double(ror_min_points()) * sampling_interval);
}

bool RoastLog::is_ceroffee() const {
    if (ceroffee_program) return true;
    if (field_settings.is_object()) {
        auto it = field_settings.find("driver");
        if (it != field_settings.end() && it->is_string() && it->get_ref<const std::string&>() == "ceroffee")
            return true;
    }
    if (extra_curves.contains("HEAT_OUT")) return true;
    if (device_status.is_array()) {
        for (const Json& row : device_status) {
            if (!row.is_object()) continue;
            auto f = row.find("fields");
            if (f != row.end() && f->is_object() && f->contains("heater")) return true;
        }
    }
    return false;
}

std::optional<std::vector<double>> RoastLog::actual_heat_curve() const {
    if (!is_ceroffee()) return std::nullopt;
    if (const auto* out = extra_curves.find("HEAT_OUT")) return *out;
    std::vector<double> heat;
    if (const auto* h = extra_curves.find("HEAT")) heat = *h;
    else heat.assign(timex.size(), LOG_NAN);
    if (!device_status.is_array() || device_status.empty()) return heat;

    struct Row { std::int64_t index; std::optional<std::string> heater; };
    std::vector<Row> rows;
    for (const Json& row : device_status) {
        if (!row.is_object()) continue;
        auto idx = row.find("index");
        if (idx == row.end() || !idx->is_number_integer()) continue;
        if (idx->is_number_unsigned() && idx->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) continue;
        Row r{idx->get<std::int64_t>(), std::nullopt};
        auto f = row.find("fields");
        if (f != row.end() && f->is_object()) {
            auto h = f->find("heater");
            if (h != f->end() && h->is_string()) r.heater = h->get<std::string>();
        }
        rows.push_back(std::move(r));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
    std::vector<double> result(heat.size(), LOG_NAN);
    std::optional<std::string> state;
    std::size_t next = 0;
    for (std::size_t i = 0; i < heat.size(); ++i) {
        while (next < rows.size() && rows[next].index <= std::int64_t(i)) state = rows[next++].heater;
        if (state == "0") result[i] = 0.0;
        else if (state == "1") result[i] = heat[i];
    }
    return result;
}

void RoastLog::validate() const {
    const std::size_t n = timex.size();
    if (n == 0) fail(QStringLiteral("샘플이 없습니다"));
    if (!is_valid_roast_id(roast_id))
        fail("roast_id 형식이 잘못됐습니다: {roast_id}", {{"roast_id", py_repr_text(u8(roast_id))}});
    if (drop_sensitivity && *drop_sensitivity != 6.0 && *drop_sensitivity != 10.0 && *drop_sensitivity != 15.0)
        fail(QStringLiteral("배출 감도는 6·10·15°C/4s이어야 합니다"));
    if (bt.size() != n || et.size() != n) fail(QStringLiteral("timex·bt·et 길이가 다릅니다"));
    if (aux_temp && aux_temp->size() != n) fail(QStringLiteral("aux_temp 길이가 timex와 다릅니다"));
    if (extra_curves.contains("AUX_TEMP")) fail(QStringLiteral("보조 온도는 aux_temp에만 저장해야 합니다"));
    if (drum_temp && drum_temp->size() != n) fail(QStringLiteral("drum_temp 길이가 timex와 다릅니다"));
    for (const auto& [name, values] : extra_curves) {
        if (values.size() != n) fail("보조 곡선 {name} 길이가 timex와 다릅니다", {{"name", name}});
    }
    if (std::none_of(bt.begin(), bt.end(), [](double v) { return std::isfinite(v); }))
        fail(QStringLiteral("BT 값이 하나도 없습니다"));
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(timex[i]) || (i > 0 && !(timex[i] > timex[i - 1])))
            fail(QStringLiteral("timex는 유한하고 계속 늘어나야 합니다"));
    }
    const auto last = std::int64_t(n) - 1;
    for (const auto& [ev, idx] : events) {
        const std::int64_t lo = index_zero_is_unset(ev) ? 1 : 0;
        if (idx < lo || idx > last)
            fail("{ev} 인덱스 {idx}가 범위({lo}–{hi})를 벗어났습니다",
                 {{"ev", std::string(to_string(ev))}, {"idx", idx}, {"lo", lo}, {"hi", last}});
    }
    for (const auto& c : controls) {
        if (c.index < 0 || c.index > last) fail("제어 기록 인덱스 {index}가 범위를 벗어났습니다", {{"index", c.index}});
        if (!is_origin(c.origin) || !is_delivery(c.delivery)) fail(QStringLiteral("제어 출처/전송 상태가 잘못됐습니다"));
        if (!std::isfinite(c.value) || c.value < 0.0 || c.value > 100.0)
            fail("제어값은 0–100 %여야 합니다: {control} {value}",
                 {{"control", std::string(to_string(c.control))}, {"value", py_repr(c.value)}});
    }
    if (!preheat.is_null()) {
        auto get = [&](const char* key) -> const Json* {
            if (!preheat.is_object()) return nullptr;
            auto it = preheat.find(key);
            return it == preheat.end() ? nullptr : &*it;
        };
        auto non_negative = [&](const char* key) {
            const Json* v = get(key);
            return v && is_finite_number(*v) && v->get<double>() >= 0.0;
        };
        const Json* control = get("control");
        const bool device_program = control && control->is_string() && *control == "device_program";
        if (device_program) {
            const Json* program = get("program");
            bool ok = false;
            if (program && program->is_string()) {
                const std::string& p = program->get_ref<const std::string&>();
                if (p == "CS") ok = true;
                else if (!p.empty() && p.size() <= 9
                         && std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
                    int number = std::stoi(p);
                    ok = number >= 1 && number <= 20;
                }
            }
            if (!ok) fail(_("기기 예열 프로그램이 잘못됐습니다"));
            if (!non_negative("duration_s")) fail(_("예열 기록 duration_s 값이 잘못됐습니다"));
        } else {
            bool ok = control && control->is_string()
                && (*control == "auto" || *control == "manual" || *control == "record_only" || *control == "safety_hold");
            if (!ok) fail(QStringLiteral("예열 제어 모드가 잘못됐습니다"));
            for (const char* key : {"target_c", "duration_s"}) {
                if (!non_negative(key)) fail("예열 기록 {key} 값이 잘못됐습니다", {{"key", key}});
            }
            for (const char* key : {"start_bt", "ambient_c"}) {
                const Json* v = get(key);
                if (v && !v->is_null() && !is_finite_number(*v)) fail("예열 기록 {key} 값이 잘못됐습니다", {{"key", key}});
            }
        }
    }
    for (const auto& p : physical_controls) {
        if (p.index < 0 || p.index > last
            || (p.control != Control::HEAT && p.control != Control::AIR && p.control != Control::DRUM))
            fail(QStringLiteral("물리 조작값의 인덱스/제어가 잘못됐습니다"));
        if (!std::isfinite(p.physical_value) || p.unit.trimmed().isEmpty())
            fail(QStringLiteral("물리 조작값은 유한한 숫자와 단위가 필요합니다"));
        if (p.normalized_value
            && (!std::isfinite(*p.normalized_value) || *p.normalized_value < 0.0 || *p.normalized_value > 100.0))
            fail(QStringLiteral("정규화된 물리 조작값은 0–100%여야 합니다"));
    }
}

std::vector<double> RoastLog::written_times() const {
    std::vector<double> out;
    out.reserve(timex.size());
    for (double t : timex) {
        const double r = round_half_even(t, 3);
        if (!out.empty() && !(r > out.back())) return timex;
        out.push_back(r);
    }
    return out;
}

Json RoastLog::computed() const { return computed(written_times()); }

Json RoastLog::computed(const std::vector<double>& written) const {
    // Of the times as written, not as held: a log read back from its file has only those, and the
    // difference of rounded times is not always the rounded difference (21.2555 to 221.2875 is
    // 200.032 held and 200.031 written).
    const auto n = std::int64_t(written.size());
    const auto time_of = [&](RoastEvent e) -> std::optional<double> {
        const auto idx = event_index(e);
        if (!idx || *idx < 0 || *idx >= n) return std::nullopt;
        const auto charge = charge_index();
        const double origin = charge && *charge >= 0 && *charge < n ? written[std::size_t(*charge)] : written[0];
        return written[std::size_t(*idx)] - origin;
    };
    Json out = Json::object();
    std::map<std::string, double> times;   // rounded times by prefix, for the phase figures
    for (RoastEvent ev : ALL_EVENTS) {
        if (!events.count(ev)) continue;
        const std::string prefix(computed_prefix(ev));
        if (ev != RoastEvent::CHARGE) {
            if (auto t = time_of(ev)) {
                double r = round_half_even(*t, 3);
                out[prefix + "_time"] = r;
                times[prefix] = r;
            }
        }
        if (auto v = event_bt(ev)) out[prefix + "_BT"] = round_half_even(*v, 2);
        if (auto v = event_et(ev)) out[prefix + "_ET"] = round_half_even(*v, 2);
    }
    if (auto tp = event_index(RoastEvent::TP)) out["TP_idx"] = *tp;
    auto has = [&](const char* p) { return times.count(p) > 0; };
    if (has("DROP")) out["totaltime"] = times["DROP"];
    if (has("DRY")) out["dryphasetime"] = times["DRY"];
    if (has("FCs") && has("DRY")) out["midphasetime"] = round_half_even(times["FCs"] - times["DRY"], 3);
    if (has("DROP") && has("FCs")) out["finishphasetime"] = round_half_even(times["DROP"] - times["FCs"], 3);
    if (has("COOL") && has("DROP")) out["coolphasetime"] = round_half_even(times["COOL"] - times["DROP"], 3);
    return out;
}

bool operator==(const RoastLog& a, const RoastLog& b) {
    return a.roast_id == b.roast_id && a.title == b.title && a.roaster_name == b.roaster_name
        && same_double(a.sampling_interval, b.sampling_interval) && series_equal(a.timex, b.timex)
        && series_equal(a.bt, b.bt) && series_equal(a.et, b.et) && same_opt_series(a.drum_temp, b.drum_temp)
        && same_opt_series(a.aux_temp, b.aux_temp) && a.aux_temp_label == b.aux_temp_label
        && a.extra_curves == b.extra_curves && a.device_status == b.device_status
        && a.ceroffee_program == b.ceroffee_program && a.events == b.events && a.auto_events == b.auto_events
        && a.controls == b.controls && a.physical_controls == b.physical_controls
        && same_double(a.weight_in_g, b.weight_in_g) && same_double(a.weight_out_g, b.weight_out_g)
        && (same_double(a.roast_epoch, b.roast_epoch) || (a.roast_epoch_missing && b.roast_epoch_missing))
        && a.tz_offset_s == b.tz_offset_s
        && a.batch_prefix == b.batch_prefix && a.batch_number == b.batch_number && a.batch_pos == b.batch_pos
        && a.coffee_code == b.coffee_code && a.coffee_label == b.coffee_label && a.location_code == b.location_code
        && a.location_label == b.location_label && a.blend == b.blend && a.schedule_id == b.schedule_id
        && a.notes == b.notes && same_opt_double(a.agtron, b.agtron)
        && same_opt_double(a.agtron_ground, b.agtron_ground) && a.level_target == b.level_target
        && a.reference_roast_id == b.reference_roast_id && a.drop_detection == b.drop_detection
        && same_opt_double(a.drop_sensitivity, b.drop_sensitivity)
        && same_opt_double(a.simulator_speed, b.simulator_speed) && a.tp_compensation == b.tp_compensation
        && a.tp_adjusted == b.tp_adjusted && same_double(a.charge_offset, b.charge_offset) && a.plan == b.plan
        && a.preheat == b.preheat && a.roaster_info == b.roaster_info && a.preset_id == b.preset_id
        && a.preset_name == b.preset_name && a.queue_id == b.queue_id && a.cloud_machine_id == b.cloud_machine_id
        && a.catalog_id == b.catalog_id && a.catalog_revision == b.catalog_revision
        && a.device_capabilities == b.device_capabilities && a.traits_hash == b.traits_hash
        && a.traits_summary == b.traits_summary && a.field_settings == b.field_settings && a.unknown == b.unknown;
}

std::vector<std::size_t> impossible_bt_steps(const RoastLog& log) {
    constexpr double STEP_C = 50.0, RATE_C_PER_S = 10.0, AFTER_CHARGE_S = 30.0;
    std::vector<std::size_t> rows;
    const std::size_t n = std::min(log.timex.size(), log.bt.size());
    const auto charge = log.charge_index();
    const double origin = charge && std::size_t(*charge) < n ? log.timex[std::size_t(*charge)] : NAN;
    const auto drop = log.event_index(RoastEvent::DROP);
    const double falls_until = drop && std::size_t(*drop) < n ? log.timex[std::size_t(*drop)] : INFINITY;
    // The last finite reading and its time; NaN before the first. Nearly every step is small,
    // and is settled by its size alone.
    double prev_b = NAN, prev_t = NAN;
    for (std::size_t i = 0; i < n; ++i) {
        const double b = log.bt[i], t = log.timex[i];
        if (!std::isfinite(b) || !std::isfinite(t)) continue;
        const double step = b - prev_b, dt = t - prev_t;
        prev_b = b;
        prev_t = t;
        if (!(std::fabs(step) > STEP_C)) continue;   // the first reading too: NaN
        const bool judged = step > 0.0 || (t >= origin + AFTER_CHARGE_S && t <= falls_until);   // NaN origin: no fall
        if (judged && dt > 0.0 && std::fabs(step) > RATE_C_PER_S * dt) rows.push_back(i);
    }
    return rows;
}

} // namespace kt
