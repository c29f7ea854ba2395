#include "logfile/log_conversion.h"

#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/derived_id.h"
#include "logfile/device_metadata.h"

#include <algorithm>
#include <cmath>

namespace kt::conversion {

using ktlog_form::AUX_CHANNEL_KEY;
using ktlog_form::MAX_EPOCH_S;
using ktlog_form::own_extra_entry;
using ktlog_form::written_timex;

void Conversion::read_physical_controls() {
    for (const Json& p : list_or_none(json_member(P, "physical_controls"), "physical_controls")) {
        if (!p.is_object()) shape("a physical control record is not a mapping");
        const Json* idx = json_member(p, "index");
        const Json* word = json_member(p, "control");
        const Json* value = json_member(p, "physical_value");
        const Json* unit = json_member(p, "unit");
        if (!idx || !word || !value || !unit) shape("a physical control record is incomplete");
        PhysicalControlChange pc;
        pc.control = named_control(*word);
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
            // A weight past a double's range is none: written, it would read back as None.
            auto grams = [&](const Json& v) {
                const double g = truthy(&v) ? to_real(v, "weight") * *factor : 0.0;
                return std::isfinite(g) ? g : 0.0;
            };
            log.weight_in_g = grams((*w)[0]);
            log.weight_out_g = grams((*w)[1]);
        } else {
            log.import_warnings << format_named(QStringLiteral("무게 단위 {unit}을(를) 알 수 없어 무게를 읽지 않았습니다"),
                                                {{"unit", short_dumps((*w)[2])}});
        }
    }
}

void Conversion::read_auto_events() {
    for (const Json& word : list_or_none(json_member(P, "auto_events"), "auto_events")) {
        if (!word.is_string()) continue;
        auto ev = event_from_string(word.get_ref<const std::string&>());
        if (ev && log.events.count(*ev)) log.auto_events.insert(*ev);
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
    for (const Json& row : list_or_none(json_member(P, "device_status"), "device_status")) {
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
    if (!native && !log.roast_epoch_missing) offset = foreign::offset_from_local_time(top[K_roastisodate], top[K_roasttime], log.roast_epoch);
    if (const Json* tz = top[K_roasttzoffset]; !offset && tz && !tz->is_null()) {
        offset = foreign::stored_offset(*tz);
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
    log.sampling_interval = foreign::sampling_interval(top[K_samplinginterval]);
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

namespace {

// The value of one entry's text "key: value".
Json entry_value(std::string_view entry) {
    ParseRoom room;
    ParseNotes notes;
    Json one = parse_value("{" + std::string(entry) + "}", room, nullptr, notes);
    return std::move(one.begin().value());
}

} // namespace

void Conversion::carry_unknown_keys() {
    // Unknown keys, in file order. For a native file, keys the writer regenerates from the log
    // itself (its own auxiliary channel, the colour system) are not carried, so that
    // write -> read -> write keeps the key order and the log compares equal to the one written.
    // Carried keys are written before "recording_version" and regenerated ones after it, so only
    // keys after it can be the writer's own.
    const Json own_timex = native && log.aux_temp && aux_marker ? written_timex(log.written_times()) : Json();
    bool after_artisan_block = false;
    const auto regenerated = [&](const std::string& key, TopKey k, const Json& value) {
        if (!native || !after_artisan_block) return false;
        if (key == "color_system" && value == "Agtron" && (log.agtron || log.agtron_ground)) return true;
        return log.aux_temp && aux_marker && k >= K_extradevices && k <= K_extraCurveVisibility2 && value.is_array()
            && value.size() == 1 && value[0] == own_extra_entry(EXTRA_KEYS[k - K_extradevices], log, own_timex);
    };
    if (top.spans_of) {
        // Kept as the text they were read from (one span per entry: a repeated key is read the full
        // way); of the values only those the conversion reads were built (carried_use).
        const LogTop& read = *top.spans_of;
        std::string text = "{";
        const TopKey* entry_key = top.keys.empty() ? nullptr : top.keys.data();
        std::size_t at = 0;
        for (const auto& [key, value] : top.entries->get_ref<const Json::object_t&>()) {
            const TopKey k = entry_key ? *entry_key++ : K_NONE;
            const auto [from, to] = read.carried_spans[at];
            if (at++ >= top.after_from) after_artisan_block = true;
            const std::string_view entry = read.source.substr(from, to - from);
            // The extra-device keys were built in part or not at all: read whole here, where the writer
            // may have made them (rare: a native file with its own auxiliary channel).
            if (native && after_artisan_block && k >= K_extradevices && k <= K_extraCurveVisibility2) {
                if (regenerated(key, k, entry_value(entry))) continue;
            } else if (regenerated(key, k, value)) {
                continue;
            }
            if (text.size() > 1) text += ", ";
            text.append(entry);
        }
        text += '}';
        log.unknown = CarriedKeys::from_text(std::move(text));
    } else if (top.lean && owned && !native) {
        // A foreign file read the short way keeps every carried entry, in file order: the carried
        // mapping itself becomes the log's, its keys not copied again.
        log.unknown = std::move(const_cast<Json&>(*top.entries));
    } else {
        // Room for every carried key up front: the mapping's vector holds const keys and copies its
        // values, curves included, whenever it grows.
        log.unknown = Json(Json::value_t::object);
        Json::object_t& carried = log.unknown.tree().get_ref<Json::object_t&>();
        carried.reserve(top.carried);
        const TopKey* entry_key = top.keys.empty() ? nullptr : top.keys.data();
        std::size_t at = 0;
        for (const auto& [key, value] : top.entries->get_ref<const Json::object_t&>()) {
            const TopKey k = entry_key ? *entry_key++ : top_key(key);
            if (top.lean ? at++ >= top.after_from : k == K_recording_version) after_artisan_block = true;
            if (k < K_FIRST_CARRIED) continue;
            if (regenerated(key, k, value)) continue;
            // The mapping's keys are unique, so each is appended as it comes. m is not const when
            // owned (read_log's own mapping).
            if (owned) carried.emplace_back(key, std::move(const_cast<Json&>(value)));
            else carried.emplace_back(key, value);
        }
    }
    if (!native && fahrenheit) foreign::convert_extra_channels(log.unknown.tree(), channel_names);
}

RoastLog convert(const TopValues& top, const Json* m, bool owned, const CanonicalText* canonical,
                 foreign::ChannelNames& channel_names) {
    return Conversion(top, m, owned, canonical, channel_names).run();
}

} // namespace kt::conversion
