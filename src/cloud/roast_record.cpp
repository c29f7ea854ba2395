/*
 * Turns the log of a roast into one JSON object for the cloud. roast_record fills the flat
 * top-level fields, then the nested "tvl" object, and last erases top-level nulls except for a few
 * keys whose null is meant to be sent. The helpers before it each shape one part, such as the plan
 * phases, the mode changes or the rate of rise at FC_START. Optional parts of the log are tested
 * before use, so a sparse log gives a shorter record rather than an error. Nothing is stored
 * between calls.
 */
#include "cloud/roast_record.h"

#include "core/events.h"
#include "core/pyformat.h"
#include "engine/roast_diagnostics.h"
#include "engine/ror.h"
#include "logfile/device_metadata.h"
#include "logfile/roast_log.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Changes after the 64th are dropped, so a long log keeps its earliest ones.
constexpr std::size_t MAX_MODE_TRANSITIONS = 64;

// A missing value becomes JSON null, not "", so the final sweep in roast_record can tell the two
// apart.
Json text_or_null(const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(); }

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Finiteness is not tested here; callers pass the result through record_round, which turns NaN or
// infinity into null.
std::optional<double> number_of(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// 180 -> "180"; a fractional threshold keeps its digits.
std::string threshold_text(const Json& v)
{
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 1e15 a whole double converts to int64 exactly. 180.0 gives "180", the same text as
        // the integer 180, while 180.5 goes on to py_repr.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(std::int64_t(d));
        return py_repr(d);
    }
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Copies the whole object but cuts "ph01" down to the listed keys, so a new field there reaches
// the record only once it is added to the list. A "ph01" that is not an object is copied
// unchanged.
Json maillard_copy(const Json& maillard)
{
    Json out = maillard;
    auto ph = out.find("ph01");
    if (ph != out.end() && ph->is_object()) {
        static const char* keep[] = {"path", "read_success", "original_ph01", "trigger", "sent_ph01",
                                     "readback_match", "observed_ph01", "effective_ph01", "source"};
        Json filtered = Json::object();
        for (const char* k : keep)
            if (ph->contains(k)) filtered[k] = (*ph)[k];
        *ph = std::move(filtered);
    }
    return out;
}

// Accepts "CS" or a number from 1 to 20 written in one to three digits: "007" passes as 7, "0" and
// "21" fail. The length and digit tests must precede stoi, which throws on text without digits and
// on overflow.
bool program_ok(const Json& program)
{
    if (!program.is_string()) return false;
    const std::string& p = program.get_ref<const std::string&>();
    if (p == "CS") return true;
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int v = std::stoi(p);
    return v >= 1 && v <= 20;
}

Json diagnostics_of(const RoastLog& log)
{
    Json out = Json::array();
    const DiagnosisResult result = diagnose_log(log);
    if (result.clean()) {
        // A roast with no findings still gets one entry, so a clean result is stated rather than
        // shown as an empty array.
        out.push_back({{"code", "ok"}, {"label", "진단 이상 없음"}, {"level", "ok"}, {"detail", ""}});
        return out;
    }
    for (const auto& f : result.findings)
        out.push_back({{"code", std::string(to_string(f.kind))},
                       {"label", finding_label(f.kind).toStdString()},
                       {"level", std::string(finding_level(f.kind))},
                       {"detail", f.text.toStdString()}});
    return out;
}

// Keeps the rows where the mode differs from the last one kept. Rows without a text mode are
// skipped and do not reset the comparison: A, A, none, A, B gives two entries, A and B. `basis`
// tells the reader what the times count from.
Json mode_transitions(const RoastLog& log, std::string& basis)
{
    // Times count from the charge when its index lies inside the time axis, otherwise from zero of
    // the recording. With a charge at 95.0, a row at 80.0 is sent as -15.0.
    double origin = 0.0;
    basis = "recording_start";
    if (auto c = log.charge_index(); c && *c >= 0 && std::size_t(*c) < log.timex.size()) {
        origin = log.timex[std::size_t(*c)];
        basis = "charge";
    }
    Json out = Json::array();
    std::optional<std::string> last;
    for (const auto& row : log.device_status) {
        if (out.size() >= MAX_MODE_TRANSITIONS) break;
        const Json* fields = json_member(row, "fields");
        if (!fields || !fields->is_object()) continue;
        const Json* mode = json_member(*fields, "mode");
        if (!mode || !mode->is_string()) continue;
        if (last && *last == mode->get<std::string>()) continue;
        last = mode->get<std::string>();
        const auto t = number_of(row, "t");
        const Json* pos = json_member(*fields, "position");
        const Json* err = json_member(*fields, "error");
        out.push_back({{"t", record_round((t ? *t : 0.0) - origin)},
                       {"mode", *last},
                       {"position", pos && pos->is_string() ? *pos : Json("")},
                       {"error", err && err->is_string() ? *err : Json("")}});
    }
    return out;
}

// Gives nullopt when FC_START is unmarked or out of range, when the temperature and time arrays
// differ in length, or when the rate there is not finite.
std::optional<double> fcs_ror(const RoastLog& log)
{
    const auto fcs = log.event_index(RoastEvent::FC_START);
    if (!fcs || *fcs < 0 || std::size_t(*fcs) >= log.timex.size() || log.bt.size() != log.timex.size())
        return std::nullopt;
    // The rate is computed from TP on, or from the charge if TP is missing, or else from the first
    // sample. An index outside the time axis counts as missing.
    std::size_t start = 0;
    if (auto tp = log.event_index(RoastEvent::TP); tp && *tp >= 0 && std::size_t(*tp) < log.timex.size())
        start = std::size_t(*tp);
    else if (auto c = log.charge_index(); c && *c >= 0 && std::size_t(*c) < log.timex.size())
        start = std::size_t(*c);
    const auto ror = log_bt_ror(log, start);
    // The curve is read with the log's own sample index, not one counted from `start`.
    const double v = ror.at(std::size_t(*fcs));
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace

std::string iso_utc(double epoch_s)
{
    // Python's datetime rounds the fraction to microseconds (ties to even) before the milliseconds are cut.
    const double total_us = round_half_even(epoch_s * 1e6);
    const auto us = std::int64_t(total_us);
    // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder. For
    // -0.5 s, secs is 0 and frac -500000; the borrow makes them -1 and 500000, which prints as
    // 23:59:59.500.
    std::int64_t secs = us / 1000000, frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc());
    std::string out = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    // The three digits are placed one by one to keep leading zeros: 47000 microseconds give 47,
    // printed as 0, 4 and 7.
    const auto ms = int(frac / 1000);
    out += '.';
    out += char('0' + ms / 100);
    out += char('0' + ms / 10 % 10);
    out += char('0' + ms % 10);
    out += 'Z';
    return out;
}

double record_kg(double grams) { return round_half_even(grams / 1000.0, 3); }

Json record_round(std::optional<double> value, int digits)
{
    if (!value || !std::isfinite(*value)) return nullptr;
    return round_half_even(*value, digits);
}

Json cloud_plan(const Json& effective, const Json& supported_controls)
{
    Json out = Json::object();
    // A missing or non-finite temperature leaves its key out instead of sending null.
    for (const char* k : {"charge_temp", "maillard_bt", "fc_bt"})
        if (const Json* v = json_member(effective, k); v && finite_number(*v)) out[k] = round_half_even(v->get<double>(), 1);
    if (const Json* src = json_member(effective, "fc_bt_source"); src && src->is_string()) {
        const auto& s = src->get_ref<const std::string&>();
        // Any word but these three leaves the key out.
        if (s == "adjust" || s == "reference" || s == "profile") out["fc_bt_source"] = s;
    }
    const Json* schedule = json_member(effective, "schedule");
    if (schedule && schedule->is_array()) {
        auto supported = [&](const char* control) {
            // No array means no restriction. An empty array is different: it supports nothing, so
            // heat, air and drum all become null.
            if (!supported_controls.is_array()) return true;
            return std::any_of(supported_controls.begin(), supported_controls.end(),
                               [&](const Json& c) { return c.is_string() && c.get<std::string>() == control; });
        };
        Json phases = Json::array();
        for (const auto& row : *schedule) {
            if (!row.is_object()) continue;
            const Json* trig = json_member(row, "trigger");
            // A row without a text trigger counts as "start" and so is named "drying".
            const std::string trigger = trig && trig->is_string() ? trig->get<std::string>() : "start";
            const Json* bt = json_member(row, "bt_c");
            const bool bt_row = trigger == "bt";
            std::string name;
            // Trigger "bt" with bt_c 180 gives "bt_180". A "bt" row without bt_c falls through to
            // the last branch and is named plain "bt", as any unknown trigger keeps its own word.
            if (bt_row && bt) name = "bt_" + threshold_text(*bt);
            else if (trigger == "start") name = "drying";
            else if (trigger == "dry_end") name = "maillard";
            else if (trigger == "fc_start") name = "development";
            else name = trigger;
            Json phase = Json::object();
            phase["name"] = name;
            phase["trigger"] = trigger;
            // The three keys are present in every phase; null stands for a control that the row
            // does not set or the roaster does not support. The sweep at the end of roast_record
            // does not reach these nulls.
            for (const char* c : {"heat", "air", "drum"}) {
                const Json* v = json_member(row, c);
                phase[c] = supported(c) && v ? *v : Json();
            }
            if (const Json* p = json_member(row, "pause_s")) phase["pause_s"] = *p;
            if (bt_row && bt) phase["bt"] = *bt;
            phases.push_back(std::move(phase));
        }
        // An empty schedule still gives an empty "phases" array; the key is absent only when the
        // schedule is not an array.
        out["phases"] = std::move(phases);
    }
    return out;
}

// Builds the record in stages; `r` must be complete before the null sweep at the end, since a null
// added later would stay in.
Json roast_record(const RoastLog& log, const QString& machine, std::optional<double> modified_at)
{
    Json r = Json::object();
    r["roast_id"] = log.roast_id.toStdString();
    r["date"] = iso_utc(log.roast_epoch);
    // Falls back from the title to the coffee label and then to a fixed word, so the label is
    // never empty.
    QString label = log.title;
    if (label.isEmpty()) label = log.coffee_label;
    if (label.isEmpty()) label = QStringLiteral("로스트");
    r["label"] = label.toStdString();
    r["amount"] = record_kg(log.weight_in_g);
    r["end_weight"] = record_kg(log.weight_out_g);
    // A blend takes the place of the single coffee: "coffee" is then null even if the log has a
    // coffee code. Both keys survive the sweep, so the unused one is sent as an explicit null.
    const bool has_blend = !log.blend.is_null();
    r["coffee"] = has_blend ? Json() : text_or_null(log.coffee_code);
    r["blend"] = log.blend;
    r["location"] = text_or_null(log.location_code);
    r["s_item_id"] = text_or_null(log.schedule_id);
    r["batch_prefix"] = log.batch_prefix.toStdString();
    r["batch_number"] = log.batch_number;
    r["batch_pos"] = log.batch_pos;
    r["machine"] = machine.toStdString();
    r["notes"] = log.notes.toStdString();
    r["modified_at"] = iso_utc(modified_at ? *modified_at : log.roast_epoch);

    // Events that are unmarked or have no cloud prefix add nothing. Temperature and time are
    // tested apart, so a bad value drops just its own field. An event at 151.26 degrees and 312.4
    // s gives 151.3 and 312; CHARGE gets no time field.
    for (const RoastEvent e : ALL_EVENTS) {
        const auto prefix = cloud_event_prefix(e);
        if (!prefix || !log.event_index(e)) continue;
        const std::string p(*prefix);
        if (auto bt = log.event_bt(e); bt && std::isfinite(*bt)) r[p + "_temp"] = round_half_even(*bt, 1);
        if (e != RoastEvent::CHARGE)
            if (auto t = log.event_time(e); t && std::isfinite(*t)) r[p + "_time"] = round_to_int(*t);
    }
    if (log.event_index(RoastEvent::CHARGE))
        if (auto et = log.event_et(RoastEvent::CHARGE); et && std::isfinite(*et)) r["charge_temp_ET"] = round_half_even(*et, 1);
    if (log.event_index(RoastEvent::DROP))
        if (auto et = log.event_et(RoastEvent::DROP); et && std::isfinite(*et)) r["drop_temp_ET"] = round_half_even(*et, 1);
    if (auto dev = log.development_time(); dev && std::isfinite(*dev)) r["DEV_time"] = round_to_int(*dev);
    if (auto dtr = log.dtr(); dtr && std::isfinite(*dtr)) r["DEV_ratio"] = round_half_even(*dtr, 1);
    if (auto ror = fcs_ror(log)) r["FCs_RoR"] = round_half_even(*ror, 1);
    if (log.agtron) r["agtron"] = *log.agtron;
    if (log.agtron_ground) r["agtron_ground"] = *log.agtron_ground;

    if (log.aux_temp) {
        r["tvl_aux_temp_label"] = log.aux_temp_label.toStdString();
        const auto drop = log.event_index(RoastEvent::DROP);
        // The index is checked against the auxiliary curve's own length, not the time axis. A
        // non-finite reading becomes null here and is swept out at the end.
        if (drop && *drop >= 0 && std::size_t(*drop) < log.aux_temp->size())
            r["tvl_aux_temp_drop"] = record_round((*log.aux_temp)[std::size_t(*drop)]);
    }
    if (log.reference_roast_id) r["tvl_reference_roast_id"] = log.reference_roast_id->toStdString();
    r["tvl_drop_detection"] = log.drop_detection.toStdString();
    if (log.cloud_machine_id)
        if (auto id = machine_identity(Json(log.cloud_machine_id->toStdString()))) r["machine_id"] = *id;
    r["tvl_tp_compensation"] = log.tp_compensation;
    r["tvl_charge_offset"] = log.charge_offset;
    // Sorted by name, so the list does not depend on the order in which the log holds the events.
    std::vector<std::string> autos;
    for (const RoastEvent e : log.auto_events) autos.emplace_back(to_string(e));
    std::sort(autos.begin(), autos.end());
    r["tvl_auto_events"] = autos;
    const auto [cat_id, cat_rev] = catalog_identity(text_or_null(log.catalog_id),
                                                    log.catalog_revision ? Json(*log.catalog_revision) : Json());
    if (cat_id) r["tvl_catalog_id"] = *cat_id;
    if (cat_rev) r["tvl_catalog_revision"] = *cat_rev;
    r["tvl_device_capabilities"] = safe_capabilities(log.device_capabilities);
    if (auto d = traits_digest(text_or_null(log.traits_hash))) r["tvl_traits_hash"] = *d;
    r["tvl_traits_summary"] = safe_traits_summary(log.traits_summary);
    r["tvl_field_settings"] = safe_field_settings(log.field_settings);
    // Sent even when there are no controls: an empty array is not null and survives the sweep.
    // Physical controls, in contrast, are left out when empty.
    Json delivery = Json::array();
    for (const auto& c : log.controls)
        delivery.push_back({{"index", c.index},
                            {"control", std::string(to_string(c.control))},
                            {"value", c.value},
                            {"origin", c.origin},
                            {"delivery", c.delivery}});
    r["tvl_control_delivery"] = std::move(delivery);
    if (log.device_status.is_array() && !log.device_status.empty()) {
        std::string basis;
        // mode_transitions also fills `basis`, so it has to run before the next line reads it.
        r["tvl_ceroffee_modes"] = mode_transitions(log, basis);
        r["tvl_ceroffee_modes_time_basis"] = basis;
    }
    if (log.ceroffee_program) r["tvl_ceroffee_program"] = log.ceroffee_program->toStdString();
    if (!log.physical_controls.empty()) {
        Json pcs = Json::array();
        for (const auto& p : log.physical_controls) pcs.push_back(p.to_dict());
        r["tvl_physical_controls"] = std::move(pcs);
    }
    const Json* adjust = json_member(log.plan, "adjust");
    // Null when the plan has no "adjust". The top level sends that null, while "tvl" leaves the
    // key out.
    const Json plan_adjust = adjust ? *adjust : Json();
    r["tvl_plan_adjust"] = plan_adjust;
    r["tvl_preset_name"] = text_or_null(log.preset_name);

    // Several values, such as agtron, drop detection and the preset name, are written both at the
    // top level and in here, so a change to one has to be made in both places.
    Json tvl = Json::object();
    tvl["drop_detect"] = log.drop_detection.toStdString();
    if (log.tp_adjusted) tvl["tp_adjusted"] = *log.tp_adjusted;
    if (log.agtron) tvl["agtron"] = *log.agtron;
    if (log.agtron_ground) tvl["agtron_ground"] = *log.agtron_ground;
    if (const Json* m = json_member(log.plan, "maillard"); m && m->is_object()) tvl["maillard"] = maillard_copy(*m);
    // For any value but the string "01", neither key is written.
    if (const Json* dp = json_member(log.plan, "device_program"); dp && dp->is_string() && dp->get<std::string>() == "01") {
        tvl["device_program"] = "01";
        tvl["app_heat_applied"] = false;
    }
    // The log's own target wins; the plan's level is a fallback, copied with whatever JSON type it
    // has.
    if (log.level_target) tvl["roast_level"] = log.level_target->toStdString();
    else if (const Json* lv = json_member(log.plan, "level"); lv && !lv->is_null()) tvl["roast_level"] = *lv;
    if (log.simulator_speed && *log.simulator_speed != 1.0) tvl["simulator_speed"] = record_round(log.simulator_speed);
    const Json* effective = json_member(log.plan, "effective");
    // `effective` is a null pointer when the plan lacks that member, so it is tested before the
    // dereference here and again for the plan summary below.
    if (effective && effective->is_object())
        if (auto dtr = number_of(*effective, "dtr")) tvl["dtr"] = record_round(dtr);
    tvl["diagnostics"] = diagnostics_of(log);
    if (log.roaster_info.is_object() && !log.roaster_info.empty()) {
        Json roaster = Json::object();
        roaster["name"] = (log.roaster_name.isEmpty() ? machine : log.roaster_name).toStdString();
        for (const char* k : {"type", "max_g", "load_pct"}) {
            const Json* v = json_member(log.roaster_info, k);
            if (!v || v->is_null()) continue;
            // Only a numeric load_pct is rounded, 78.26 to 78.3; other values are copied as they
            // are.
            roaster[k] = std::string_view(k) == "load_pct" && v->is_number() ? Json(round_half_even(v->get<double>(), 1)) : *v;
        }
        tvl["roaster"] = std::move(roaster);
    }
    if (effective && effective->is_object()) {
        const Json* sc = json_member(log.roaster_info, "supported_controls");
        tvl["plan"] = cloud_plan(*effective, sc && sc->is_array() ? *sc : Json());
    }
    if (!plan_adjust.is_null()) tvl["plan_adjust"] = plan_adjust;
    if (log.preset_name) tvl["preset_name"] = log.preset_name->toStdString();
    if (log.reference_roast_id) tvl["reference_roast_id"] = log.reference_roast_id->toStdString();
    tvl["tp_compensation"] = log.tp_compensation;
    // Testing for a finite number first leaves the key out; record_round alone would put a null
    // into "tvl".
    if (const Json* d = json_member(log.preheat, "duration_s"); d && d->is_number() && std::isfinite(d->get<double>()))
        tvl["preheat_s"] = record_round(d->get<double>());
    const Json* control = json_member(log.preheat, "control");
    if (control && control->is_string()) {
        const std::string& c = control->get_ref<const std::string&>();
        // Only these four words are passed on, and a program is added only beside
        // "device_program".
        if (c == "auto" || c == "manual" || c == "record_only" || c == "device_program") tvl["preheat_control"] = c;
        if (c == "device_program")
            if (const Json* prog = json_member(log.preheat, "program"); prog && program_ok(*prog)) tvl["preheat_program"] = *prog;
    }
    r["tvl"] = std::move(tvl);

    // These keys are sent as null when they have no value; other top-level nulls are removed.
    // Nulls nested in "tvl" or in arrays are not touched.
    static const char* keep_null[] = {"coffee", "blend", "s_item_id", "location", "tvl_plan_adjust", "tvl_preset_name"};
    // Keys are collected first and erased afterwards, because erasing inside the loop would
    // invalidate the iterator.
    std::vector<std::string> drop;
    for (auto it = r.begin(); it != r.end(); ++it)
        if (it->is_null() && std::none_of(std::begin(keep_null), std::end(keep_null), [&](const char* k) { return it.key() == k; }))
            drop.push_back(it.key());
    for (const auto& k : drop) r.erase(k);
    return r;
}

} // namespace kt
