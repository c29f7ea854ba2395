/*
 * Turns profile JSON into RoasterProfile objects and back into file text. Reading goes from
 * read_profile_json through RoasterProfile::from_dict to build, which picks the traits first,
 * fills a ProfileData from the file with those traits as defaults, and hands it to
 * RoasterProfile::create. The small readers throw ShapeFault, which from_dict turns into a
 * ProfileError. Schema-1 files and shipped presets then pass a linking step that may give them a
 * catalog id and revision. Saving validates, builds the whole text and only then writes it; the
 * output is schema 2 whatever was read.
 */
#include "roasters/profile_file.h"

#include "roasters/profile_checks.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kt {

using namespace profile_detail;

namespace {

const Logger& profile_log() {
    static const Logger log{"kt.roasters.profile_file"};
    return log;
}

// Members that only schema 2 writes: a file holding one is no genuine schema-1 file, whatever its
// "schema_version" says, and earns no legacy tested state.
constexpr std::array<std::string_view, 11> SCHEMA2_ONLY_KEYS = {
    "catalog_id",       "catalog_revision", "recipe_snapshot", "traits_snapshot",
    "field_defaults",   "field_overrides",  "connection_overrides", "control_capabilities",
    "control_reasons",  "manual_control_units", "legacy_measurement_verified"};

// A fault in the file's shape; becomes "프로필 형식 오류: {ex}".
struct ShapeFault {
    std::string what;
};

// ShapeFault has no base class, so no handler for std::exception would stop it: the readers that
// call this must run below RoasterProfile::from_dict. Being noreturn, it may also end a function
// that returns a value.
[[noreturn]] void shape(std::string what) { throw ShapeFault{std::move(what)}; }

// The result points into obj and lives only as long as obj does. A missing member is reported by
// its quoted name alone.
const Json& required(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) shape(std::string("'") + key + "'");
    return *it;
}

// nullptr means the member is missing; a member holding null gives a pointer to that null. Callers
// rely on the difference, because defaults apply to missing members only.
const Json* optional_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Nothing is converted: a number or null where text belongs is a fault.
std::string text_of(const Json& v, const char* key) {
    if (!v.is_string()) shape(std::string("'") + key + "' must be text, not " + v.type_name());
    return v.get<std::string>();
}

std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\n\r\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// A number, or a text holding one (Python float()).
double real_of(const Json& v, const char* key) {
    // A JSON boolean is not a number to the library, so true falls through to the last fault
    // instead of reading as 1.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string t = trimmed(v.get_ref<const std::string&>());
        std::string_view body = t;
        // std::from_chars refuses a leading plus sign, so one is taken off first: " +1.5 " is
        // trimmed to "+1.5" and read as 1.5.
        if (!body.empty() && body[0] == '+') body.remove_prefix(1);
        double x = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
        // The parse must use up the whole text, so "12abc" is refused, as are an empty text and a
        // value too large for a double. "inf" and "nan" do parse, so a result is not necessarily
        // finite.
        if (!body.empty() && body[0] != '+' && ec == std::errc() && end == body.data() + body.size()) return x;
        shape(std::string("could not convert string to float: ") + py_repr_text(v.get<std::string>()) + " ('" +
              key + "')");
    }
    shape(std::string("'") + key + "' must be a number, not " + v.type_name());
}

// A whole number, a real cut toward zero, or a text holding a whole number (Python int()).
std::int64_t integer_of(const Json& v, const char* key) {
    // Has to come before the integer branch: the library counts unsigned values as integers too,
    // and one above INT64_MAX would turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        shape(std::string("'") + key + "' is out of range");
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double x = v.get<double>();
        // The bound lies just under 2^63 (about 9.223e18), which keeps the cast below defined.
        // Within it 12.9 becomes 12 and -12.9 becomes -12.
        if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
            shape(std::string("cannot convert float ") + py_repr(x) + " to integer ('" + key + "')");
        return std::int64_t(std::trunc(x));
    }
    if (v.is_string()) {
        std::string t = trimmed(v.get_ref<const std::string&>());
        std::string_view body = t;
        if (!body.empty() && body[0] == '+') body.remove_prefix(1);
        std::int64_t x = 0;
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
        // Text must be a whole number: for "12.5" the parse stops at the point and the text is
        // refused, although the JSON number 12.5 is accepted and cut to 12.
        if (!body.empty() && ec == std::errc() && end == body.data() + body.size()) return x;
        shape(std::string("invalid literal for int(): ") + py_repr_text(v.get<std::string>()) + " ('" + key + "')");
    }
    shape(std::string("'") + key + "' must be an integer, not " + v.type_name());
}

// Returns a copy, so the result may outlive a temporary argument; build binds such results to
// const references, which keeps them alive to the end of the scope. Some callers drop the result
// and use only the type check.
Json object_of(const Json& v, const char* key) {
    if (!v.is_object()) shape(std::string("'") + key + "' must be an object, not " + v.type_name());
    return v;
}

Json list_of(const Json& v, const char* key) {
    if (!v.is_array()) shape(std::string("'") + key + "' must be a list, not " + v.type_name());
    return v;
}

// A member holding null wins over the fallback, so "scale": null reaches real_of and is refused
// instead of becoming 1.0. The fallback is evaluated even when the member exists, so a trait path
// used as one must resolve in either case.
Json member_or(const Json& obj, const char* key, Json fallback) {
    const Json* v = optional_member(obj, key);
    return v ? *v : std::move(fallback);
}

// Raw values that validation judges; a value that cannot be a number fails with its number check.
double raw_number(const Json& v, const QString& label) {
    if (v.is_boolean()) number_check(label, v); // booleans never count as numbers here
    number_check(label, v);
    return v.get<double>();
}

// Only "signal" is required. The defaults, scale 1 and offset 0, leave a reading as it is, and
// filling them in here lets two connections compare equal when one of them merely omits a default.
ChannelSpec read_channel(const Json& obj) {
    object_of(obj, "channels");
    ChannelSpec c;
    c.signal = text_of(required(obj, "signal"), "signal");
    c.address = object_of(member_or(obj, "address", Json::object()), "address");
    c.scale = real_of(member_or(obj, "scale", 1.0), "scale");
    c.offset = real_of(member_or(obj, "offset", 0.0), "offset");
    c.unit = qs(text_of(member_or(obj, "unit", "C"), "unit"));
    c.label = qs(text_of(member_or(obj, "label", ""), "label"));
    return c;
}

ControlSpec read_control(const Json& obj) {
    object_of(obj, "controls");
    ControlSpec c;
    std::string word = text_of(required(obj, "control"), "control");
    // An unknown control word is a fault for the whole profile; the entry is not skipped.
    auto control = control_from_string(word);
    if (!control) shape(py_repr_text(word) + " is not a valid Control");
    c.control = *control;
    c.command = object_of(member_or(obj, "command", Json::object()), "command");
    c.raw_min = real_of(member_or(obj, "raw_min", 0.0), "raw_min");
    c.raw_max = real_of(member_or(obj, "raw_max", 100.0), "raw_max");
    c.offset = real_of(member_or(obj, "offset", 0.0), "offset");
    c.unit = qs(text_of(member_or(obj, "unit", "%"), "unit"));
    // Judged by truthiness, not by type: 0, null and "" give false, while the text "false" is not
    // empty and gives true.
    c.integer = truth_of(member_or(obj, "integer", true));
    c.step_pct = real_of(member_or(obj, "step_pct", 5.0), "step_pct");
    return c;
}

// Channels and controls keep the order of the file. One bad entry fails the whole connection,
// since the faults pass straight through.
ConnectionConfig read_connection(const Json& obj) {
    object_of(obj, "connection");
    ConnectionConfig conn;
    conn.driver = text_of(required(obj, "driver"), "driver");
    conn.params = object_of(member_or(obj, "params", Json::object()), "params");
    for (const Json& ch : list_of(member_or(obj, "channels", Json::array()), "channels"))
        conn.channels.push_back(read_channel(ch));
    for (const Json& ct : list_of(member_or(obj, "controls", Json::array()), "controls"))
        conn.controls.push_back(read_control(ct));
    return conn;
}

bool is_builtin_physical(std::string_view id) {
    return std::find(BUILTIN_PHYSICAL_IDS.begin(), BUILTIN_PHYSICAL_IDS.end(), id) != BUILTIN_PHYSICAL_IDS.end();
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Used for the prefix test on the catalog id: a missing id becomes "None", which matches none of
// the prefixes, and no separate null check is needed there.
std::string py_str(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return json_dumps(v);
}

// Fills a ProfileData member by member and hands it to RoasterProfile::create. The order matters
// in three places: the traits come first because later defaults are read from them, the CEROFFEE
// repair needs the connection's driver and the charge temperature already read, and the test stamp
// needs the id, the connection and the stamp members. legacy_sampling allows old sampling
// intervals to be pulled into the present limits.
RoasterProfile build(const Json& input, bool legacy_sampling) {
    if (!input.is_object()) fail("프로필은 JSON 객체여야 합니다");
    int schema = 1;
    if (const Json* v = optional_member(input, "schema_version")) {
        // A missing member means schema 1. The type is checked as well as the value, so 2.0, "2"
        // and true are refused.
        if (!v->is_number_integer() || (*v != 1 && *v != 2)) fail("지원하지 않는 프로필 schema_version입니다");
        schema = v->get<int>();
    }
    const Json& conn_obj = required(input, "connection");

    // Traits that supply the defaults.
    // Read in place: the snapshot is the largest part of a profile, and it is copied once below, into the data.
    static const Json NO_SNAPSHOT = Json::object();
    const Json* stored_snapshot = optional_member(input, "traits_snapshot");
    const Json& snapshot = stored_snapshot ? *stored_snapshot : NO_SNAPSHOT;
    const Json catalog_id = member_or(input, "catalog_id", nullptr);
    std::string method_word = text_of(required(input, "method"), "method");
    auto hooks = profile_hooks();
    DeviceTraits traits = [&] {
        // A non-empty snapshot decides alone, and neither the catalog nor the method word is
        // consulted for the traits. An empty object counts as no snapshot and falls through to the
        // catalog, then to the defaults of the heating method.
        if (truth_of(snapshot))
            return DeviceTraits::from_stored(snapshot);
        if (truth_of(catalog_id) && catalog_id.is_string())
            return catalog_traits(*hooks, catalog_id.get<std::string>(), method_word);
        return resolve_traits(method_word);
    }();

    ProfileData d;
    d.connection = read_connection(conn_obj);
    const bool ceroffee = d.connection.driver == "ceroffee";

    const Json& baseline = object_of(member_or(input, "baseline", Json::object()), "baseline");
    const Json& coeffs = object_of(member_or(input, "coefficients", Json::object()), "coefficients");
    // The file's own member wins; otherwise the leaf of the same name is used, for example
    // plan.baseline.heat for "heat" in "baseline". Both go through raw_number, so a text such as
    // "50" is not converted here as real_of would do.
    auto plan_value = [&](const Json& obj, const char* group, const char* name, const QString& label) {
        const Json* v = optional_member(obj, name);
        return raw_number(v ? *v : traits.value_ref(std::string("plan.") + group + "." + name), label);
    };
    auto label = [](const char* tmpl, const char* name) { return format_named(QString::fromUtf8(tmpl), {{"name", name}}); };
    d.baseline.heat = plan_value(baseline, "baseline", "heat", label("기준 {name}(%)", "heat"));
    d.baseline.air = plan_value(baseline, "baseline", "air", label("기준 {name}(%)", "air"));
    d.baseline.drum = plan_value(baseline, "baseline", "drum", label("기준 {name}(%)", "drum"));
    d.baseline.charge_temp = plan_value(baseline, "baseline", "charge_temp", QStringLiteral("기준 투입 온도(°C)"));
    d.coefficients.heat = plan_value(coeffs, "coefficients", "heat", label("보정 계수 {name}(%p)", "heat"));
    d.coefficients.air = plan_value(coeffs, "coefficients", "air", label("보정 계수 {name}(%p)", "air"));
    d.coefficients.drum = plan_value(coeffs, "coefficients", "drum", label("보정 계수 {name}(%p)", "drum"));
    d.coefficients.charge_temp =
        plan_value(coeffs, "coefficients", "charge_temp", QStringLiteral("보정 계수 투입 온도(°C)"));

    // CEROFFEE roasters: the obsolete shared 200 °C charge default becomes 170 °C.
    if (ceroffee) {
        // The source has to be read before ceroffee_charge_traits runs below, because that call
        // replaces the class-default leaf and its "class_default" mark.
        bool old_default = traits.source("plan.baseline.charge_temp") == "class_default" &&
                           traits.value_ref("plan.baseline.charge_temp") == 200;
        const Json revision = member_or(input, "catalog_revision", nullptr);
        // A missing, null or textual revision counts as 0 and so as older than 4.
        double rev = revision.is_number() ? revision.get<double>() : 0.0;
        bool old_file = !truth_of(snapshot) && rev < 4;
        // Only a value of exactly 200 is replaced, and only when the traits or the file's age mark
        // it as the old default. A file without a snapshot at revision 3 is changed; with 195, or
        // with 200 at revision 4 and traits from another source, the stored value stays.
        if (d.baseline.charge_temp == 200 && (old_default || old_file)) d.baseline.charge_temp = CEROFFEE_CHARGE_DEFAULT;
        traits = ceroffee_charge_traits(traits);
    }

    d.maillard_bt_c = real_of(member_or(input, "maillard_bt_c", 150.0), "maillard_bt_c");
    d.maillard_ref_charge_c = real_of(member_or(input, "maillard_ref_charge_c", 200.0), "maillard_ref_charge_c");
    // Both values must stand at the general defaults, whether written or filled in. 150 with 200
    // becomes 150 with 165, while 155 with 200 counts as adjusted and is left alone.
    if (ceroffee && d.maillard_bt_c == 150 && d.maillard_ref_charge_c == 200) d.maillard_ref_charge_c = 165.0;

    d.id = text_of(required(input, "id"), "id");
    d.name = qs(text_of(required(input, "name"), "name"));
    d.model = qs(text_of(member_or(input, "model", ""), "model"));
    // When the traits came from a snapshot, this is the first look at whether the method word is a
    // known one.
    auto method = method_from_string(method_word);
    if (!method) shape(py_repr_text(method_word) + " is not a valid Method");
    d.method = *method;
    d.max_load_g = real_of(required(input, "max_load_g"), "max_load_g");
    d.inter_batch_wait_s = integer_of(member_or(input, "inter_batch_wait_s", 0), "inter_batch_wait_s");
    d.sampling_interval = real_of(member_or(input, "sampling_interval", traits.value_ref("sampling.interval_s")),
                                  "sampling_interval");

    const Json auto_drop = member_or(input, "auto_drop", true);
    // Unlike the flags read with truth_of further down, this one must be a real boolean; 1 or
    // "true" is refused.
    if (!auto_drop.is_boolean()) fail("배출 감지 모드는 참/거짓이어야 합니다");
    d.auto_drop = auto_drop.get<bool>();
    const Json sens = member_or(input, "drop_sensitivity", traits.value_ref("detection.drop.default_sensitivity"));
    // Numbers compare by value, so 10 and 10.0 both pass, but the text "10" does not.
    if (!sens.is_number() || !(sens == 6 || sens == 10 || sens == 15)) fail("배출 감도는 6·10·15°C/4s이어야 합니다");
    d.drop_sensitivity = sens.get<double>();
    const Json alarm = member_or(input, "preheat_alarm_min", traits.value_ref("preheat.alarm_default_min"));
    // A real such as 10.0 is refused even though it is whole. An unsigned value above INT64_MAX
    // turns negative in the conversion and is caught by the lower bound.
    if (!alarm.is_number_integer() || alarm.get<std::int64_t>() < 0 || alarm.get<std::int64_t>() > 60)
        fail("투입 대기 알람은 0–60분 정수여야 합니다");
    d.preheat_alarm_min = alarm.get<std::int64_t>();

    std::string catalog_text = py_str(catalog_id);
    // Matching by prefix covers longer ids that start with these names. The result is only a
    // default: an fc_bt_c in the file replaces it.
    double fc_default =
        starts_with(catalog_text, "ceroffee-crf-800") || starts_with(catalog_text, "ceroffee-crf-1600") ? 187.0 : 196.0;
    d.fc_bt_c = real_of(member_or(input, "fc_bt_c", fc_default), "fc_bt_c");
    d.auto_charge_drop = truth_of(member_or(input, "auto_charge_drop", false));
    d.verified = truth_of(member_or(input, "verified", false));
    d.notes = qs(text_of(member_or(input, "notes", ""), "notes"));
    // The stamps and cloud members stay raw JSON and get no type check here, so a null is carried
    // through to the next save as null.
    d.connection_tested_at = member_or(input, "connection_tested_at", nullptr);
    d.connection_tested_fingerprint = member_or(input, "connection_tested_fingerprint", nullptr);
    d.cloud_machine_id = member_or(input, "cloud_machine_id", nullptr);
    d.cloud_registered = truth_of(member_or(input, "cloud_registered", true));
    d.cloud_share_connection = truth_of(member_or(input, "cloud_share_connection", false));
    d.cloud_import_pending = truth_of(member_or(input, "cloud_import_pending", false));
    d.last_connected_at = member_or(input, "last_connected_at", nullptr);
    d.cloud_last_put_at = member_or(input, "cloud_last_put_at", nullptr);
    d.cloud_account = member_or(input, "cloud_account", nullptr);
    d.cloud_sync_hash = member_or(input, "cloud_sync_hash", nullptr);
    d.cloud_sync_revision = member_or(input, "cloud_sync_revision", nullptr);
    d.catalog_id = catalog_id;
    d.catalog_revision = member_or(input, "catalog_revision", nullptr);
    d.recipe_snapshot = member_or(input, "recipe_snapshot", Json::object());
    // A CEROFFEE snapshot is stored repaired (and upgraded), so the repair reaches the file at the next save.
    d.traits_snapshot = ceroffee && truth_of(snapshot) ? traits.to_dict() : snapshot;
    d.sensor_offsets = member_or(input, "sensor_offsets", Json::object());
    d.connection_overrides = member_or(input, "connection_overrides", Json::object());
    d.field_overrides = member_or(input, "field_overrides", Json::object());
    d.field_defaults = member_or(input, "field_defaults", Json::object());
    d.control_capabilities = object_of(member_or(input, "control_capabilities", Json::object()), "control_capabilities");
    d.control_reasons = object_of(member_or(input, "control_reasons", Json::object()), "control_reasons");
    // An explicit member wins. Without one, a schema-1 file takes over its "verified" flag and a
    // schema-2 file gets false. The presence test must come first because the const index operator
    // may not be used on a missing key.
    const Json legacy_verified = optional_member(input, "legacy_measurement_verified")
                                     ? input["legacy_measurement_verified"]
                                     : (schema == 1 ? member_or(input, "verified", false) : Json(false));
    d.legacy_measurement_verified = truth_of(legacy_verified);

    const Json& units = object_of(member_or(input, "manual_control_units", Json::object()), "manual_control_units");
    // All the names are checked before any unit is read, so a wrong control name is reported ahead
    // of a fault inside a unit.
    for (auto it = units.begin(); it != units.end(); ++it)
        if (it.key() != "heat" && it.key() != "air" && it.key() != "drum")
            fail("기기 표시 단위의 제어 이름이 잘못됐습니다");
    for (auto it = units.begin(); it != units.end(); ++it) {
        const Json& u = object_of(it.value(), "manual_control_units");
        for (auto m = u.begin(); m != u.end(); ++m)
            if (m.key() != "unit" && m.key() != "raw_min" && m.key() != "raw_max")
                shape("unexpected manual unit member " + py_repr_text(m.key()));
        Json unit = member_or(u, "unit", "%"), lo = member_or(u, "raw_min", 0.0), hi = member_or(u, "raw_max", 100.0);
        validate_manual_unit(unit, lo, hi);
        ManualControlUnit mu;
        mu.unit = qs(unit.get<std::string>());
        // A limit written as null means no limit and becomes nullopt. The defaults of 0 and 100
        // apply only when the member is absent.
        mu.raw_min = lo.is_null() ? std::nullopt : std::optional<double>(lo.get<double>());
        mu.raw_max = hi.is_null() ? std::nullopt : std::optional<double>(hi.get<double>());
        d.manual_control_units.emplace_back(it.key(), mu);
    }

    // A file without "sensor_offsets" is taken as old. to_dict writes that member, so a saved
    // profile does not come through here again.
    if (legacy_sampling && !input.contains("sensor_offsets")) {
        // The check against the old range comes before the clamp, so 12 is reported instead of
        // being quietly pulled in. A value inside the old range is moved to the nearest trait
        // limit: with a minimum of 0.5, a stored 0.1 would become 0.5.
        range_check(QStringLiteral("기존 샘플 간격(초)"), d.sampling_interval, 0.1, 10);
        d.sampling_interval = std::clamp(d.sampling_interval, traits.real("sampling.min_interval_s"),
                                         traits.real("sampling.max_interval_s"));
    }

    // Test stamp. Only schema-1 files predate connection tests and count as tested without stamps;
    // a schema-2 file without stamps (hand-copied, restored) stays untested until a read test, and so
    // does a file that merely lacks "schema_version" while holding members only schema 2 writes.
    const bool has_time = input.contains("connection_tested_at");
    // Presence is what counts: a stamp member written as null still shows that the file knows
    // about connection tests.
    const bool has_print = input.contains("connection_tested_fingerprint");
    // This case is tested first so that a built-in physical profile without a test time loses any
    // fingerprint and cannot reach the legacy grant below, even as a schema-1 file.
    if (is_builtin_physical(d.id) && is_empty_value(d.connection_tested_at)) {
        d.connection_tested_fingerprint = nullptr;
    } else if (schema == 1 && !has_time && !has_print) {
        // The member named in the warning is the first in the order of SCHEMA2_ONLY_KEYS, not of
        // the file.
        const auto newer = std::find_if(SCHEMA2_ONLY_KEYS.begin(), SCHEMA2_ONLY_KEYS.end(),
                                        [&](std::string_view key) { return input.contains(std::string(key)); });
        if (newer != SCHEMA2_ONLY_KEYS.end()) {
            profile_log().warning("Profile " + py_repr_text(d.id) + " has no schema_version but holds " +
                                  std::string(*newer) + ": not granting the legacy tested state");
        } else {
            try {
                // Only the fingerprint is set; connection_tested_at stays null. It is taken from
                // the connection as just read, so the tested state belongs to exactly these
                // settings.
                d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
                profile_log().info("Profile " + py_repr_text(d.id) +
                                   " predates connection tests: counted as tested with its current connection");
            } catch (const ProfileError&) {
                // validation reports the connection
            }
        }
    }

    const auto& known = profile_file_keys();
    // Members this program does not know are kept, and to_dict writes them back, so that loading
    // and saving does not drop them.
    for (auto it = input.begin(); it != input.end(); ++it)
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) d.extra_fields[it.key()] = it.value();
    // A recipe snapshot from the file is left as it is; one is captured only when the file has
    // none or an empty one.
    if (!truth_of(d.recipe_snapshot)) d.capture_recipe(); // no validation rule reads the snapshot
    // The snapshot's traits were made above from the very tree stored as d.traits_snapshot.
    if (truth_of(snapshot)) return RoasterProfile::create(std::move(d), traits);
    // Without a stored snapshot, create receives the data alone and not the traits used for the
    // defaults above.
    return RoasterProfile::create(std::move(d));
}

// UTF-8 (with or without a byte-order mark), UTF-16 or UTF-32 by their byte patterns.
Json read_profile_json(const std::filesystem::path& path) {
    JsonLimits limits;
    limits.max_bytes = PROFILE_MAX_BYTES;
    limits.utf16_utf32 = true;
    try {
        return read_json_file(path, limits);
    } catch (const JsonError& e) {
        // Read and parse failures leave as ProfileError with their message and reason, so callers
        // have one error type to handle for a bad profile file.
        throw ProfileError(e.message(), e.reason());
    }
}

} // namespace

// Must name each member that build reads or to_dict writes. A member read by build but left out
// here would also be taken for an unknown one and kept in extra_fields.
const std::vector<std::string>& profile_file_keys() {
    static const std::vector<std::string> KEYS = {
        "schema_version", "id", "name", "model", "method", "max_load_g", "inter_batch_wait_s", "sampling_interval",
        "auto_drop", "drop_sensitivity", "preheat_alarm_min", "fc_bt_c", "maillard_bt_c", "maillard_ref_charge_c",
        "auto_charge_drop", "verified", "notes", "connection_tested_at", "connection_tested_fingerprint",
        "cloud_machine_id", "cloud_registered", "cloud_share_connection", "cloud_import_pending", "last_connected_at",
        "cloud_last_put_at", "cloud_account", "cloud_sync_hash", "cloud_sync_revision", "catalog_id",
        "catalog_revision", "recipe_snapshot", "traits_snapshot", "sensor_offsets", "connection_overrides",
        "field_overrides", "field_defaults", "control_capabilities", "control_reasons", "legacy_measurement_verified",
        "manual_control_units", "baseline", "coefficients", "connection"};
    return KEYS;
}

// The order of the handlers matters. A ProfileError already carries its finished message and
// passes unchanged, and ClassDefaultsError must stand before its base TraitError, or its own
// handler would not be reached.
RoasterProfile RoasterProfile::from_dict(const Json& data, bool legacy_sampling) {
    try {
        return build(data, legacy_sampling);
    } catch (const ProfileError&) {
        throw;
    } catch (const ShapeFault& f) {
        fail("프로필 형식 오류: {ex}", {{"ex", f.what}});
    } catch (const ClassDefaultsError& e) {
        throw ProfileError(e.message(), e.cause(), e.os_error()); // the shipped file is at fault, not this one
    } catch (const TraitError& e) {
        fail("프로필 형식 오류: {ex}", {{"ex", e.message()}});
    } catch (const std::out_of_range& e) {
        // Comes from a trait path that does not end at a leaf, for instance when a stored snapshot
        // lacks a value needed as a default.
        fail("프로필 형식 오류: {ex}", {{"ex", std::string(e.what())}});
    } catch (const nlohmann::json::exception& e) {
        fail("프로필 형식 오류: {ex}", {{"ex", std::string(e.what())}});
    }
}

Json RoasterProfile::to_dict() const {
    const ProfileData& d = _data;
    Json out = Json::object();
    // Unknown members go in first, so a known member of the same name overwrites them.
    if (d.extra_fields.is_object())
        for (auto it = d.extra_fields.begin(); it != d.extra_fields.end(); ++it) out[it.key()] = it.value();
    // Once saved, a schema-1 profile is read as schema 2, so the legacy tested state and the
    // catalog link are not worked out again. What they gave is stored in the members below.
    out["schema_version"] = 2;
    out["id"] = d.id;
    out["name"] = u8(d.name);
    out["model"] = u8(d.model);
    out["method"] = std::string(to_string(d.method));
    out["max_load_g"] = d.max_load_g;
    out["inter_batch_wait_s"] = d.inter_batch_wait_s;
    out["sampling_interval"] = d.sampling_interval;
    out["auto_drop"] = d.auto_drop;
    out["drop_sensitivity"] = d.drop_sensitivity;
    out["preheat_alarm_min"] = d.preheat_alarm_min;
    out["fc_bt_c"] = d.fc_bt_c;
    out["maillard_bt_c"] = d.maillard_bt_c;
    out["maillard_ref_charge_c"] = d.maillard_ref_charge_c;
    out["auto_charge_drop"] = d.auto_charge_drop;
    out["verified"] = d.verified;
    out["notes"] = u8(d.notes);
    out["connection_tested_at"] = d.connection_tested_at;
    out["connection_tested_fingerprint"] = d.connection_tested_fingerprint;
    out["cloud_machine_id"] = d.cloud_machine_id;
    out["cloud_registered"] = d.cloud_registered;
    out["cloud_share_connection"] = d.cloud_share_connection;
    out["cloud_import_pending"] = d.cloud_import_pending;
    out["last_connected_at"] = d.last_connected_at;
    out["cloud_last_put_at"] = d.cloud_last_put_at;
    out["cloud_account"] = d.cloud_account;
    out["cloud_sync_hash"] = d.cloud_sync_hash;
    out["cloud_sync_revision"] = d.cloud_sync_revision;
    out["catalog_id"] = d.catalog_id;
    out["catalog_revision"] = d.catalog_revision;
    out["recipe_snapshot"] = d.recipe_snapshot;
    out["traits_snapshot"] = d.traits_snapshot;
    out["sensor_offsets"] = d.sensor_offsets;
    out["connection_overrides"] = d.connection_overrides;
    out["field_overrides"] = d.field_overrides;
    out["field_defaults"] = d.field_defaults;
    Json caps = Json::object();
    // Writes a word for each roast control by asking capability(), so the saved object is complete
    // even where the one that was read lacked a control.
    for (Control c : ROAST_CONTROLS) caps[std::string(to_string(c))] = std::string(to_string(d.capability(c)));
    out["control_capabilities"] = std::move(caps);
    out["control_reasons"] = d.control_reasons;
    out["legacy_measurement_verified"] = d.legacy_measurement_verified;
    Json units = Json::object();
    for (const auto& [word, unit] : d.manual_control_units) units[word] = unit.to_dict();
    out["manual_control_units"] = std::move(units);
    out["baseline"] = Json{{"heat", d.baseline.heat}, {"air", d.baseline.air}, {"drum", d.baseline.drum},
                           {"charge_temp", d.baseline.charge_temp}};
    out["coefficients"] = Json{{"heat", d.coefficients.heat}, {"air", d.coefficients.air},
                               {"drum", d.coefficients.drum}, {"charge_temp", d.coefficients.charge_temp}};
    out["connection"] = connection_dict(d.connection);
    return out;
}

// Non-ASCII names and notes stay readable as UTF-8 instead of becoming escapes. NaN and infinity
// are not allowed, since JSON has no form for them.
std::string profile_file_text(const RoasterProfile& profile) {
    JsonLayout layout;
    layout.indent = 2;
    layout.ensure_ascii = false;
    layout.allow_nan = false;
    return json_dumps(profile.to_dict(), layout) + "\n";
}

void save_profile(const std::filesystem::path& path, const RoasterProfile& profile) {
    // Comes first so that invalid data is refused while the existing file is still untouched.
    RoasterProfile::validate(profile.data());
    std::string text = profile_file_text(profile); // fails before anything is written
    AtomicWriteOptions options;
    options.sync = true;
    // A temporary file left behind ends in .tmp, so json_files, which takes only .json, does not
    // list it as a profile.
    options.prefix = ".tmp-";
    options.suffix = ".tmp";
    options.create_parents = true;
    write_file_atomic(path, text, options);
}

namespace {

// The file name is the id with hyphens turned into underscores: "my-roaster-1" gives
// my_roaster_1.json.
std::filesystem::path preset_path_of(const RoasterProfile& profile, const std::filesystem::path& presets_folder) {
    std::string stem = profile.id();
    std::replace(stem.begin(), stem.end(), '-', '_');
    return presets_folder / (stem + ".json");
}

// The second half of link_legacy_catalog: the profile's connection is its preset's.
RoasterProfile link_preset_to_catalog(const RoasterProfile& profile) {
    auto hooks = profile_hooks();
    // A missing catalog hook is an error, whereas an id the catalog does not know simply returns
    // the profile unlinked.
    if (!hooks->catalog_link) fail("카탈로그 조회가 설치되지 않았습니다: {catalog_id}", {{"catalog_id", profile.id()}});
    auto entry = hooks->catalog_link(profile.id());
    if (!entry) return profile;
    // The change is made on a copy of the data, which passes through create again; the profile
    // given stays as it was.
    ProfileData d = profile.data();
    d.catalog_id = entry->first;
    d.catalog_revision = entry->second;
    return RoasterProfile::create(std::move(d));
}

} // namespace

// Links only when a preset file named after the profile's id exists and holds the same connection.
// A profile whose connection was edited comes back unchanged, because the catalog entry would no
// longer describe it. A preset that exists but cannot be read throws.
RoasterProfile link_legacy_catalog(const RoasterProfile& profile, const std::filesystem::path& presets_folder) {
    std::filesystem::path preset_path = preset_path_of(profile, presets_folder);
    std::error_code ec;
    // With the error_code form, a path that cannot be examined counts as no preset and does not
    // throw.
    if (!std::filesystem::is_regular_file(preset_path, ec)) return profile;
    RoasterProfile preset = RoasterProfile::from_dict(read_profile_json(preset_path));
    // Both sides have been through the same reader, so omitted defaults are filled in on each, and
    // member order or 1 against 1.0 makes no difference.
    if (!json_equivalent(connection_dict(preset.connection()), connection_dict(profile.connection()))) return profile;
    return link_preset_to_catalog(profile);
}

RoasterProfile load_profile(const std::filesystem::path& path) {
    Json data = read_profile_json(path);
    RoasterProfile profile = RoasterProfile::from_dict(data, true);
    // Uses the same rule as build, where a missing version means 1. The lookup by name is possible
    // because from_dict has already refused anything but an object.
    const bool schema1 = !data.contains("schema_version") || data["schema_version"] == 1;
    if (schema1) return link_legacy_catalog(profile, resource_root() / "presets");
    return profile;
}

// Looks at this folder only, not below it, and the extension must be lower-case .json. A missing
// folder gives an empty list.
std::vector<std::filesystem::path> json_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    // Directory iteration has no defined order; sorting by file name makes the result repeatable.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// Nothing is caught here, so one unreadable or invalid preset fails the whole call. The file path
// is kept beside each profile because the linking pass compares it with the path the id leads to.
std::vector<RoasterProfile> builtin_presets(const std::filesystem::path& folder) {
    std::vector<std::pair<RoasterProfile, std::filesystem::path>> out;
    for (const auto& file : json_files(folder)) {
        Json d = read_profile_json(file);
        // A shipped profile's name is ours, not an operator's: it shows in the interface's language, and a batch
        // roasted on it carries that name.
        if (d.is_object() && d.contains("name") && d["name"].is_string())
            d["name"] = _(qs(d["name"].get<std::string>())).toStdString();
        out.emplace_back(RoasterProfile::from_dict(d), file);
    }
    std::vector<RoasterProfile> linked;
    for (const auto& [p, file] : out)
        // A preset whose own file is the one its id names holds that file's connection: no second read.
        linked.push_back(preset_path_of(p, folder) == file ? link_preset_to_catalog(p) : link_legacy_catalog(p, folder));
    return linked;
}

// The same folder that load_profile uses to link schema-1 files.
std::vector<RoasterProfile> builtin_presets() { return builtin_presets(resource_root() / "presets"); }

} // namespace kt
