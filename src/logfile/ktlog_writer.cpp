/*
 * Builds the mapping of a native roast log and writes it to disk. write_log checks the file name,
 * to_alog turns the validated log into one Json object, and write_dict stores it. Within to_alog
 * the order matters: carried keys go in first, so a key set by a later step replaces a carried one
 * of the same name. Artisan's keys and the product block describe the same roast twice, from the
 * same time list and the same ordered controls. The ktlog_form functions give the lists for the
 * log's own auxiliary channel, which both the carried-key step and the later fill-in step use.
 */
#include "logfile/ktlog.h"

#include "core/build_info.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/device_metadata.h"
#include "logfile/ktlog_writer.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kt {

namespace ktlog_form {

Json missing_list(const std::vector<double>& series) {
    Json out = Json::array();
    for (double v : series) out.push_back(nan_to_missing(v));
    return out;
}

Json written_timex(const std::vector<double>& times) {
    Json out = Json::array();
    // The list is reserved and filled through this reference into out, so out must not be
    // reassigned before the loop ends.
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(times.size());
    for (double t : times) items.emplace_back(t);
    return out;
}

// Gives one entry, which the caller puts at position 0 of the key's list. The log must have an
// auxiliary curve, since extratemp1 dereferences it. The keys not named here, the second channel's
// two visibility flags, end at the final false.
Json own_extra_entry(const char* key, const RoastLog& log, const Json& written_timex) {
    const std::string k(key);
    if (k == "extradevices") return 33;
    if (k == "extraname1") return u8(log.aux_temp_label);
    if (k == "extraname2") return "";
    if (k == "extratimex") return written_timex;
    if (k == "extratemp1") return missing_list(*log.aux_temp);
    if (k == "extratemp2") {
        Json out = Json::array();
        // The second channel has no readings: one -1, the gap mark, per sample keeps it as long as
        // the time list.
        for (std::size_t i = 0; i < log.timex.size(); ++i) out.push_back(-1);
        return out;
    }
    if (k == "extraLCDvisibility1" || k == "extraCurveVisibility1") return true;
    return false;
}

} // namespace ktlog_form

namespace {


// Expects a value of 0 or more: 7 gives "07", 12 stays "12".
QString two(std::int64_t v) { return qs(std::string(v < 10 ? "0" : "") + std::to_string(v)); }

// Proleptic Gregorian date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year. Traced
    // for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and, after
    // the final step, year 1970.
    z += 719468;
    // Integer division rounds toward zero; the subtraction makes it round down for negative days,
    // so doe stays within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    if (m <= 2) ++y;
}

// An absent value becomes null, so its key still appears in the block.
Json opt_text(const std::optional<QString>& v) { return v ? Json(u8(*v)) : Json(); }
Json opt_real(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
Json opt_str(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The pointers refer into log.controls and hold only while the log is alive and unchanged.
std::vector<const ControlChange*> controls_by_index(const RoastLog& log) {
    std::vector<const ControlChange*> out;
    out.reserve(log.controls.size());
    for (const auto& c : log.controls) out.push_back(&c);
    // Stable, so changes at the same sample keep their recorded order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ControlChange* a, const ControlChange* b) { return a->index < b->index; });
    return out;
}

// The list of one extra-device key. A carried list (an imported file's devices) keeps every entry
// of device 0 but those of the channel that became the auxiliary temperature: its name, its values
// and, unless they still give one time per sample, its times. The device's id, its second channel
// and the visibility flags stay as the file had them.
Json extra_value(const char* key, const RoastLog& log, const Json& written_timex, const Json* carried) {
    if (!carried || !carried->is_array() || carried->empty()) return Json::array({ktlog_form::own_extra_entry(key, log, written_timex)});
    Json out = *carried;
    const std::string_view k(key);
    const Json& first = out[0];
    // The values written here are the log's own, so times of another length cannot stay: the
    // reader refuses an auxiliary channel whose times and values differ in length. With 600
    // samples, a device clock of 600 entries is kept and one of 550 is replaced.
    const bool replaced = k == "extraname1" || k == "extratemp1"
        || (k == "extratimex" && !(first.is_array() && first.size() == log.timex.size()));
    if (replaced) out[0] = ktlog_form::own_extra_entry(key, log, written_timex);
    return out;
}

} // namespace

Json to_alog(const RoastLog& log) {
    log.validate();
    // NaN compares false with any limit, so finiteness is tested on its own. The bound also keeps
    // the later conversion to a whole number in range.
    if (!std::isfinite(log.roast_epoch) || std::fabs(log.roast_epoch) > ktlog_form::MAX_EPOCH_S)
        throw RoastLogError(QStringLiteral("roast_epoch 값이 잘못됐습니다"));

    Json out = Json::object();
    // The same list feeds timex and the computed figures, so the two agree.
    const std::vector<double> times = log.written_times();
    const Json timex = ktlog_form::written_timex(times);
    const bool has_aux = log.aux_temp.has_value();

    // 1. Carried keys first; the extra-device keys among them take the log's own channel first.
    for (auto it = log.unknown.begin(); it != log.unknown.end(); ++it) {
        const std::string& key = it.key();
        auto extra_key = std::find_if(ktlog_form::EXTRA_KEYS.begin(), ktlog_form::EXTRA_KEYS.end(), [&](const char* k) { return key == k; });
        if (has_aux && extra_key != ktlog_form::EXTRA_KEYS.end()) out[key] = extra_value(*extra_key, log, timex, &it.value());
        else out[key] = it.value();
    }

    // 2. Artisan keys.
    out["recording_version"] = PROGRAM_VERSION;
    out["version"] = PROGRAM_VERSION;
    // The reader takes its unit from this key; "F" would make it convert the curves a second time.
    out["mode"] = "C";
    out["title"] = u8(log.title);
    out["roastertype"] = u8(log.roaster_name);
    out["samplinginterval"] = log.sampling_interval;
    out["timex"] = timex;
    // ET goes to temp1 and BT to temp2; the reader relies on this order.
    out["temp1"] = ktlog_form::missing_list(log.et);
    out["temp2"] = ktlog_form::missing_list(log.bt);
    Json slots = Json::array();
    for (RoastEvent ev : TIMEINDEX_SLOTS) {
        auto idx = log.event_index(ev);
        // The position in the list names the event. CHARGE may lie on sample 0, so its unset mark
        // is -1; for the other slots the reader takes 0 as unset.
        slots.push_back(idx ? *idx : (ev == RoastEvent::CHARGE ? -1 : 0));
    }
    out["timeindex"] = std::move(slots);
    const auto ordered = controls_by_index(log);
    Json se = Json::array(), st = Json::array(), sv = Json::array(), ss = Json::array();
    // Four parallel lists, matched by position, so each change must add one entry to every list.
    for (const ControlChange* c : ordered) {
        se.push_back(c->index);
        st.push_back(special_event_type(c->control));
        // Artisan's scale, not percent: the reader's range check takes v * 10 - 10 as the
        // percentage, so 6 stands for 50 %.
        sv.push_back(pct_to_internal(c->value));
        ss.push_back(c->manual ? "MANUAL" : "");
    }
    out["specialevents"] = std::move(se);
    out["specialeventstype"] = std::move(st);
    out["specialeventsvalue"] = std::move(sv);
    out["specialeventsStrings"] = std::move(ss);
    Json etypes = Json::array();
    for (auto t : SPECIAL_EVENT_TYPES) etypes.push_back(std::string(t));
    out["etypes"] = std::move(etypes);
    out["default_etypes"] = Json::array({true, true, true, true, true});
    out["default_etypes_set"] = Json::array({0, 0, 0, 0, 0});
    out["weight"] = Json::array({log.weight_in_g, log.weight_out_g, "g"});
    out["roastUUID"] = u8(log.roast_id);
    // A date the file did not give stays missing (0) instead of becoming the time it was read.
    const double roast_epoch = log.roast_epoch_missing ? 0.0 : log.roast_epoch;
    // The local date and time are of the whole second written, so they read back to the same offset.
    const auto epoch_s = std::int64_t(std::trunc(roast_epoch));
    out["roastepoch"] = epoch_s;
    out["roasttzoffset"] = log.tz_offset_s;
    {
        const std::int64_t local = epoch_s + log.tz_offset_s;
        std::int64_t days = local / 86400;
        std::int64_t secs = local % 86400;
        // A negative remainder borrows a day. Epoch 0 with an offset of -18000 gives days 0 and
        // secs -18000, then -1 and 68400: 1969-12-31 19:00:00.
        if (secs < 0) { secs += 86400; --days; }
        std::int64_t y;
        unsigned mo, d;
        civil_from_days(days, y, mo, d);
        QString year = qs(std::to_string(y));
        while (year.size() < 4) year.prepend(u'0');
        out["roastisodate"] = u8(year + u'-' + two(mo) + u'-' + two(d));
        out["roasttime"] = u8(two(secs / 3600) + u':' + two(secs / 60 % 60) + u':' + two(secs % 60));
    }
    out["roastbatchnr"] = log.batch_number;
    out["roastbatchprefix"] = u8(log.batch_prefix);
    out["roastbatchpos"] = log.batch_pos;
    // The same three batch values under Artisan's second set of names; the reader skips these, so
    // they must simply match the ones above.
    out["batch_prefix"] = u8(log.batch_prefix);
    out["batch_number"] = log.batch_number;
    out["batch_pos"] = log.batch_pos;
    out["roastingnotes"] = u8(log.notes);
    out["computed"] = log.computed(times);

    // 3. Optional Artisan keys.
    if (log.coffee_code && !log.coffee_code->isEmpty()) {
        // The label goes out here only beside a code; the product block holds it in either case.
        out["plus_coffee"] = u8(*log.coffee_code);
        out["plus_coffee_label"] = u8(log.coffee_label);
    }
    if (log.location_code && !log.location_code->isEmpty()) {
        out["plus_store"] = u8(*log.location_code);
        out["plus_store_label"] = u8(log.location_label);
    }
    if (log.schedule_id && !log.schedule_id->isEmpty()) out["scheduleID"] = u8(*log.schedule_id);
    if (log.agtron) out["whole_color"] = *log.agtron;
    if (log.agtron_ground) out["ground_color"] = *log.agtron_ground;
    // A colour system carried from the file wins over this default.
    if ((log.agtron || log.agtron_ground) && !log.unknown.contains("color_system")) out["color_system"] = "Agtron";

    // 4. The log's own auxiliary channel.
    if (has_aux) {
        for (const char* key : ktlog_form::EXTRA_KEYS) {
            // Carried keys were merged in the first step; writing them again here would lose the
            // file's other devices.
            if (!log.unknown.contains(key)) out[key] = extra_value(key, log, timex, nullptr);
        }
    }

    // 5. Product block.
    Json p = Json::object();
    p["format"] = KTLOG_FORMAT_VERSION;
    p["drum_temp"] = log.drum_temp ? ktlog_form::missing_list(*log.drum_temp) : Json();
    Json curves = Json::object();
    for (const auto& [name, values] : log.extra_curves) curves[name] = ktlog_form::missing_list(values);
    p["extra_curves"] = std::move(curves);
    // The reader takes the first extra channel of a native file as the auxiliary temperature only
    // when this is the integer 1.
    if (has_aux) p[ktlog_form::AUX_CHANNEL_KEY] = 1;
    if (log.device_status.is_array() && !log.device_status.empty()) p["device_status"] = log.device_status;
    if (log.ceroffee_program) p["ceroffee_program"] = u8(*log.ceroffee_program);
    std::vector<std::string> auto_words;
    for (RoastEvent ev : log.auto_events) auto_words.emplace_back(to_string(ev));
    // Sorted by word, so the output does not depend on the order in which the log holds the
    // events.
    std::sort(auto_words.begin(), auto_words.end());
    p["auto_events"] = auto_words;
    // When this is null, the reader falls back to TP_idx among the computed figures.
    p["tp_index"] = log.event_index(RoastEvent::TP) ? Json(*log.event_index(RoastEvent::TP)) : Json();
    Json controls = Json::array();
    // The reader prefers this list to the special events above, even when it is empty. It holds
    // the unscaled value with its origin and delivery.
    for (const ControlChange* c : ordered) {
        Json e = Json::object();
        e["index"] = c->index;
        e["control"] = std::string(to_string(c->control));
        e["value"] = c->value;
        e["manual"] = c->manual;
        e["origin"] = c->origin;
        e["delivery"] = c->delivery;
        controls.push_back(std::move(e));
    }
    p["controls"] = std::move(controls);
    Json physical = Json::array();
    for (const auto& pc : log.physical_controls) physical.push_back(pc.to_dict());
    p["physical_controls"] = std::move(physical);
    p["coffee_label"] = u8(log.coffee_label);
    p["location_label"] = u8(log.location_label);
    p["blend"] = log.blend;
    p["agtron"] = opt_real(log.agtron);
    p["agtron_ground"] = opt_real(log.agtron_ground);
    p["level_target"] = opt_text(log.level_target);
    p["reference_roast_id"] = opt_text(log.reference_roast_id);
    p["drop_detection"] = u8(log.drop_detection);
    p["drop_sensitivity"] = opt_real(log.drop_sensitivity);
    p["tp_compensation"] = log.tp_compensation;
    p["tp_adjusted"] = log.tp_adjusted ? Json(*log.tp_adjusted) : Json();
    p["charge_offset"] = log.charge_offset;
    p["plan"] = log.plan;
    p["preheat"] = log.preheat;
    p["roaster_info"] = log.roaster_info;
    // Null when neither part is known; with just one, the other is null inside the object.
    if (log.preset_id || log.preset_name) {
        Json preset = Json::object();
        preset["id"] = opt_text(log.preset_id);
        preset["name"] = opt_text(log.preset_name);
        p["preset"] = std::move(preset);
    } else {
        p["preset"] = nullptr;
    }
    p["queue_id"] = opt_text(log.queue_id);
    // Anything but 32 lowercase hex digits is written as null, without an error.
    p["cloud_machine_id"] = opt_str(machine_identity(opt_text(log.cloud_machine_id)));
    Json revision = log.catalog_revision ? Json(*log.catalog_revision) : Json();
    // Id and revision are judged together: a refused id drops its revision too, and a revision of
    // 0 becomes null while the id stays.
    auto [catalog, rev] = catalog_identity(opt_text(log.catalog_id), revision);
    p["catalog_id"] = opt_str(catalog);
    p["catalog_revision"] = rev ? Json(*rev) : Json();
    p["traits_hash"] = opt_str(traits_digest(opt_text(log.traits_hash)));
    p["traits_summary"] = safe_traits_summary(log.traits_summary);
    p["field_settings"] = safe_field_settings(log.field_settings);
    p["device_capabilities"] = safe_capabilities(log.device_capabilities);
    // A speed of exactly 1.0 is left out, so in the file it looks the same as no speed.
    if (log.simulator_speed && *log.simulator_speed != 1.0) p["simulator_speed"] = *log.simulator_speed;
    out[TVL_KEY] = std::move(p);
    return out;
}

bool saves_as_log(const std::filesystem::path& path) {
    // Case matters: "a.KTLOG" is refused.
    return path_text(path).endsWith(QLatin1String(KTLOG_EXTENSION), Qt::CaseSensitive);
}

void write_log(const std::filesystem::path& path, const RoastLog& log) {
    const QString text = path_text(path);
    if (!saves_as_log(path))
        throw RoastLogError(format_named(QStringLiteral("로그는 .ktlog 확장자로만 저장합니다: {path}"),
                                         {{"path", u8(text)}}));
    // The mapping is complete before write_dict starts, so a log that to_alog refuses leaves an
    // existing file untouched.
    write_dict(path, to_alog(log));
}

} // namespace kt
