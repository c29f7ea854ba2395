/*
 * Turns a folder of JSON roaster entries into checked catalog data and builds roaster profiles
 * from it. The strict path reads every entry, runs it through an ordered list of checks including
 * a trial profile and driver, then compares the whole set with the stored index before caching it.
 * A second path parses the same files without those checks and serves trait and listing lookups,
 * so that validation can ask for traits while the strict cache is still being filled. Shape faults
 * thrown deep in the helpers become user-facing profile errors in one guard. The caches are
 * process-wide, have their own locks and are dropped together when the catalog folder changes.
 */
#include "catalog/catalog.h"

#include "catalog/connection_notes.h"
#include "roasters/profile_checks.h"
#include "roasters/profile_file.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/driver_registry.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>

namespace kt {

using profile_detail::fail;
using profile_detail::is_empty_value;
using profile_detail::truth_of;

namespace {

// A catalog file (entry, index, class defaults) is tens of kilobytes.
constexpr std::size_t CATALOG_FILE_MAX_BYTES = std::size_t(4) << 20;

// A fault in the entry's shape; becomes "카탈로그 형식 오류: {ex}".
struct ShapeFault {
    std::string what;
};

// Call this only under catalog_format_guard: ShapeFault derives from nothing, so a handler for
// std::exception would not catch it.
[[noreturn]] void shape(std::string what) { throw ShapeFault{std::move(what)}; }

std::string quoted(const char* key) { return std::string("'") + key + "'"; }

// A missing key is reported as the quoted key alone, such as 'support'. Calling find on a value
// that is not an object yields end(), so that case reads as a missing key too. The reference
// points into `obj`, which must outlive it.
const Json& member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) shape(quoted(key));
    return *it;
}

// Null means the key is absent. A JSON null that is present comes back as a valid pointer, which
// is why callers test is_null() separately.
const Json* optional_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json& object_member(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_object()) shape(quoted(key) + " must be an object, not " + v.type_name());
    return v;
}

const std::string& text_member(const Json& obj, const char* key) {
    const Json& v = member(obj, key);
    if (!v.is_string()) shape(quoted(key) + " must be text, not " + v.type_name());
    return v.get_ref<const std::string&>();
}

// Uppercase digits are refused, and so is a value that is not text. Callers can therefore pass
// Json() for a missing member and get false instead of an exception.
bool is_lower_hex(const Json& v, std::size_t digits) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "roasting_method" when it is a non-empty text, else `fallback`; a word off `Method` is a shape fault.
std::string entry_method(const Json& d, std::string_view fallback) {
    // Absent, null and empty text all fall back. Any other value that is not text, or is an
    // unknown word, is a fault and is not replaced by the fallback.
    const Json* m = optional_member(d, "roasting_method");
    if (!m || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty())) return std::string(fallback);
    if (!m->is_string()) shape(std::string("'roasting_method' must be text, not ") + m->type_name());
    if (!method_from_string(m->get_ref<const std::string&>()))
        shape(py_repr_text(m->get<std::string>()) + " is not a valid Method");
    return m->get<std::string>();
}

// An explicit null counts as no overrides. Anything else goes on unchecked to resolve_traits,
// which has to judge its shape.
std::optional<Json> trait_overrides(const Json& d) {
    const Json* t = optional_member(d, "traits");
    if (!t || t->is_null()) return std::nullopt;
    return *t;
}

Capability capability_of(const Json& control) {
    const std::string& word = text_member(control, "capability");
    auto cap = capability_from_string(word);
    if (!cap) shape(py_repr_text(word) + " is not a valid Capability");
    return *cap;
}

// `name` must exist in `controls`, since at() throws on a missing key. Callers either iterate the
// object or have checked for the three names first.
const Json& control_object(const Json& controls, const std::string& name) {
    const Json& c = controls.at(name);
    if (!c.is_object()) shape("control " + py_repr_text(name) + " must be an object, not " + c.type_name());
    return c;
}

// Assembles the dictionary that RoasterProfile::from_dict parses. Both to_profile and the trial
// build in validate_entry come through here, so a member demanded here is also demanded of every
// selectable entry at load time. It must run under catalog_format_guard.
RoasterProfile make_profile(const Json& d, const std::string& instance_id, const QString& name, double max_load_g,
                            Method method, const std::optional<Json>& params) {
    const Json& support = object_member(d, "support");
    // This comes first because unsupported entries skip check_selectable_members and may lack
    // connection settings. Without the early stop the user would see a shape fault instead of the
    // reason the model cannot be chosen.
    if (text_member(support, "status") == "unsupported") fail("추후 지원 기종은 선택할 수 없습니다");

    // The method is the caller's choice, not the entry's own "roasting_method" as in
    // CatalogEntry::traits().
    const DeviceTraits traits = resolve_traits(to_string(method), trait_overrides(d));

    const Json& controls = object_member(d, "controls");
    // Capabilities and reasons get a row for every control. Only APP_WRITE controls reach the
    // connection's control list and only DEVICE_MANUAL ones get units; a control of another
    // capability appears in neither.
    Json control_list = Json::array();
    Json capabilities = Json::object();
    Json reasons = Json::object();
    Json manual_units = Json::object();
    for (const auto& [cname, raw] : controls.items()) {
        const Json& c = control_object(controls, cname);
        const Capability cap = capability_of(c);
        capabilities[cname] = std::string(to_string(cap));
        const Json* reason = optional_member(c, "reason");
        reasons[cname] = reason && !reason->is_null() ? *reason : Json("");
        if (cap == Capability::APP_WRITE) {
            Json spec = Json::object();
            spec["control"] = cname;
            // All seven keys must be present, though a null value is copied as it stands.
            // Validation itself looks only at "command", so a missing "offset", for example, is
            // found by the trial build.
            for (const char* key : {"command", "raw_min", "raw_max", "offset", "integer", "unit", "step_pct"})
                spec[key] = member(c, key);
            control_list.push_back(std::move(spec));
        } else if (cap == Capability::DEVICE_MANUAL) {
            const Json* unit = optional_member(c, "unit");
            // Without a unit the range in the entry is ignored: a control with raw_max 9 and no
            // unit becomes 0 to 100 %. With a unit, the entry's range is kept and a missing end is
            // stored as null.
            const bool has_unit = unit && unit->is_string() && !unit->get_ref<const std::string&>().empty();
            Json u = Json::object();
            if (has_unit) {
                u["unit"] = *unit;
                const Json* lo = optional_member(c, "raw_min");
                const Json* hi = optional_member(c, "raw_max");
                u["raw_min"] = lo ? *lo : Json(nullptr);
                u["raw_max"] = hi ? *hi : Json(nullptr);
            } else {
                u["unit"] = "%";
                u["raw_min"] = 0.0;
                u["raw_max"] = 100.0;
            }
            manual_units[cname] = std::move(u);
        }
    }

    const Json& transport = object_member(d, "transport");
    const std::string& driver = text_member(transport, "driver");
    // A copy, so the caller's parameters can be laid over the defaults. The merge is one level
    // deep: defaults {a: 1, b: 2} with parameters {a: 5} give {a: 5, b: 2}, while a nested object
    // is replaced whole.
    Json conn_params = object_member(d, "connection_defaults");
    if (params) {
        if (!params->is_object()) shape(std::string("connection parameters must be an object, not ") + params->type_name());
        for (const auto& [k, v] : params->items()) conn_params[k] = v;
    }
    Json channels = Json::array();
    const Json& measurements = object_member(d, "measurements");
    for (const auto& [signal, m] : measurements.items()) {
        // The object test has to come first, because value() throws on anything that is not an
        // object. Signals that are not available produce no channel.
        if (!m.is_object() || !truth_of(m.value("available", Json(false)))) continue;
        const Json* label = optional_member(m, "label");
        Json ch = Json::object();
        ch["signal"] = signal;
        ch["label"] = label && label->is_string() ? *label : Json("");
        const Json& channel = member(m, "channel");
        if (!channel.is_object()) shape(signal + " channel must be an object, not " + channel.type_name());
        // Copied after "signal" and "label", so a channel that has either key itself replaces the
        // value set above.
        for (const auto& [k, v] : channel.items()) ch[k] = v;
        channels.push_back(std::move(ch));
    }

    // A Korean brand name that is missing, empty or not text is passed over quietly; "brand" is
    // then required to be text.
    const Json* brand_ko = optional_member(d, "brand_ko");
    const std::string brand = brand_ko && brand_ko->is_string() && !brand_ko->get_ref<const std::string&>().empty()
                                  ? brand_ko->get<std::string>()
                                  : text_member(d, "brand");

    Json p = Json::object();
    // The profile's own schema number, separate from the entry's "schema_version", which
    // validation requires to be 1.
    p["schema_version"] = 2;
    p["id"] = instance_id;
    p["name"] = u8(name);
    p["model"] = brand + " " + text_member(d, "model");
    p["method"] = std::string(to_string(method));
    p["max_load_g"] = max_load_g;
    p["connection"] = Json{{"driver", driver}, {"params", conn_params}, {"channels", channels}, {"controls", control_list}};
    p["catalog_id"] = member(d, "catalog_id");
    p["catalog_revision"] = member(d, "revision");
    p["traits_snapshot"] = traits.to_dict();
    p["sampling_interval"] = traits.value("sampling.interval_s");
    p["preheat_alarm_min"] = traits.value("preheat.alarm_default_min");
    p["drop_sensitivity"] = traits.value("detection.drop.default_sensitivity");
    // Chosen by driver name, unlike the baseline and coefficients below, which come from the
    // resolved traits.
    p["maillard_ref_charge_c"] = driver == "ceroffee" ? 165.0 : 200.0;
    Json baseline = Json::object(), coefficients = Json::object();
    for (const char* k : {"heat", "air", "drum", "charge_temp"}) {
        baseline[k] = traits.value(std::string("plan.baseline.") + k);
        coefficients[k] = traits.value(std::string("plan.coefficients.") + k);
    }
    p["baseline"] = std::move(baseline);
    p["coefficients"] = std::move(coefficients);
    // Both test fields start as null, so a newly built profile does not claim a tested connection.
    p["connection_tested_at"] = nullptr;
    p["connection_tested_fingerprint"] = nullptr;
    p["verified"] = member(d, "verified");
    p["notes"] = member(d, "notes");
    p["control_capabilities"] = std::move(capabilities);
    p["control_reasons"] = std::move(reasons);
    p["manual_control_units"] = std::move(manual_units);
    return RoasterProfile::from_dict(p); // captures the recipe
}

// Covers members that make_profile does not read, such as the mode, the connection fields and the
// capacity, along with some that it does. The mode and both capacity figures may be missing or
// null, but each connection field needs a text name.
void check_selectable_members(const Json& d) {
    const Json& transport = object_member(d, "transport");
    text_member(transport, "driver");
    if (const Json* mode = optional_member(transport, "mode"); mode && !mode->is_null() && !mode->is_string())
        shape(std::string("'mode' must be text, not ") + mode->type_name());
    object_member(d, "connection_defaults");
    const Json& fields = member(d, "connection_fields");
    if (!fields.is_array()) shape(std::string("'connection_fields' must be a list, not ") + fields.type_name());
    for (const Json& f : fields) {
        if (!f.is_object()) shape(std::string("connection field must be an object, not ") + f.type_name());
        text_member(f, "name");
    }
    const Json& capacity = object_member(d, "capacity");
    for (const char* key : {"nominal_g", "max_load_g"})
        if (const Json* v = optional_member(capacity, key); v && !v->is_null() && (!v->is_number() || v->is_boolean()))
            shape(quoted(key) + " must be a number, not " + v->type_name());
    text_member(d, "notes");
}

// Throws at the first fault, so the order of the steps decides which message an entry with several
// faults gives. Later steps lean on earlier ones, and the accessors and index_for read members
// with at() on the strength of these checks.
void validate_entry(const Json& d) {
    if (!d.is_object()) shape(std::string("entry must be an object, not ") + d.type_name());
    // 1
    const Json* schema = optional_member(d, "schema_version");
    const Json* cid = optional_member(d, "catalog_id");
    // The schema must be a JSON integer, so 1.0 is refused although it equals 1.
    if (!schema || !schema->is_number_integer() || *schema != 1 || !cid || !cid->is_string() ||
        !is_valid_id(cid->get_ref<const std::string&>()))
        fail("카탈로그 ID/schema 오류");
    // 2
    const Json* revision = optional_member(d, "revision");
    // The range is tested in the type the number is stored in. Read as signed, an unsigned
    // 9223372036854775808 would turn negative, so values above INT64_MAX are refused and
    // revision() can convert without wrapping.
    if (!revision || !revision->is_number_integer() ||
        (revision->is_number_unsigned() ? revision->get<std::uint64_t>() < 1 : revision->get<std::int64_t>() < 1) ||
        (revision->is_number_unsigned() && revision->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        fail("카탈로그 revision 오류");
    // 3
    for (const char* key : {"brand", "model"}) {
        const Json* v = optional_member(d, key);
        // Missing, null and empty all count as having no brand or model; a number or a list is
        // reported as a shape fault instead.
        if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
            fail("브랜드/모델이 없습니다");
        if (!v->is_string()) shape(quoted(key) + " must be text, not " + v->type_name());
    }
    // 4
    if (const Json* notes = optional_member(d, "connection_notes")) validate_notes(*notes);
    // 5
    const Json& support = object_member(d, "support");
    const Json* status_v = optional_member(support, "status");
    if (!status_v || !status_v->is_string() ||
        std::find(SUPPORT_STATUSES.begin(), SUPPORT_STATUSES.end(), status_v->get_ref<const std::string&>()) ==
            SUPPORT_STATUSES.end())
        fail("카탈로그 지원 등급 오류");
    const std::string status = status_v->get<std::string>();
    const bool supported = status == "supported";
    // Wider than `supported`: every status except "unsupported" can be chosen. An entry that
    // cannot be chosen must have no write command, and its connection defaults must be absent or
    // null; even an empty object is refused in step 19.
    const bool selectable = status != "unsupported";
    // 6
    const Json* verified = optional_member(d, "verified");
    // Outside "supported", the flag has to follow the status: "ready" needs true and every other
    // status needs false. A supported entry may have either value here, but step 8 then requires
    // it to equal "hardware_verified".
    if (!verified || !verified->is_boolean() || (!supported && verified->get<bool>() != (status == "ready")))
        fail("카탈로그 검증 등급 불일치");
    // 7, 8
    if (supported) {
        const Json* hw = optional_member(d, "hardware_verified");
        const Json* traits = optional_member(d, "traits");
        if (!hw || !hw->is_boolean() || !traits || is_empty_value(*traits))
            fail("지원 기종의 특성/실기 확인 값이 없습니다");
        if (verified->get<bool>() != hw->get<bool>()) fail("실기 확인 값 불일치");
    }
    // 9
    {
        // entry_method runs even when there are no traits, so a bad "roasting_method" is still
        // caught. The resolved traits are discarded; the call matters only for the errors it
        // throws.
        const std::string method = entry_method(d, "direct");
        if (optional_member(d, "traits")) (void)resolve_traits(method, trait_overrides(d));
    }
    // 10
    const Json& controls = object_member(d, "controls");
    // The size test together with the three names means exactly these controls and no extra one.
    if (controls.size() != 3 || !controls.contains("heat") || !controls.contains("air") || !controls.contains("drum"))
        fail("세 제어 능력을 모두 명시해야 합니다");
    // 11, 12
    for (const char* name : {"heat", "air", "drum"}) {
        const Json& c = control_object(controls, name);
        const Capability cap = capability_of(c);
        const Json* command = optional_member(c, "command");
        // Checked in both directions: a writable control without a command fails, and so does a
        // command on any other control. A null command counts as none.
        if ((command && !command->is_null()) != (cap == Capability::APP_WRITE)) fail("제어 능력/명령 불일치");
        if (!selectable && cap == Capability::APP_WRITE) fail("미지원 기종에 쓰기 명령이 있습니다");
    }
    // 13
    const Json& measurements = object_member(d, "measurements");
    // These three signals must be stated even when they are not available; further signals are
    // allowed and pass through the same checks below.
    if (!measurements.contains("BT") || !measurements.contains("ET") || !measurements.contains("DRUM_TEMP"))
        fail("온도 측정 지원을 모두 명시해야 합니다");
    // 14, 15
    for (const auto& [signal, m] : measurements.items()) {
        if (!m.is_object()) shape("measurement " + py_repr_text(signal) + " must be an object, not " + m.type_name());
        const Json* available = optional_member(m, "available");
        if (!available || !available->is_boolean()) fail("측정 지원 값 오류");
        const Json* channel = optional_member(m, "channel");
        const bool has_channel = channel && !channel->is_null();
        // The flag and the channel must agree, with a null channel counting as none. This lets
        // make_profile require a channel for each available signal.
        if (has_channel != available->get<bool>()) fail("{signal} 측정 지원/채널 불일치", {{"signal", signal}});
        if (has_channel && !channel->is_object())
            shape(signal + " channel must be an object, not " + channel->type_name());
    }
    // 16
    const Json& sources = member(d, "sources");
    if (!sources.is_array()) shape(std::string("'sources' must be a list, not ") + sources.type_name());
    if (sources.empty()) fail("출처가 없습니다");
    // 17
    for (const Json& src : sources) {
        if (!src.is_object()) shape(std::string("source must be an object, not ") + src.type_name());
        // Only sources of this kind carry hashes and observed keys; other kinds need no more than
        // a text "kind". A missing hash becomes null through value() and fails like a malformed
        // one.
        if (text_member(src, "kind") != "artisan_reference") continue;
        if (!is_lower_hex(src.value("sha256", Json()), 64)) fail("출처 SHA-256 오류");
        if (!is_lower_hex(src.value("snapshot", Json()), 40)) fail("출처 snapshot 오류");
        const Json keys = src.value("observed_keys", Json());
        if (!keys.is_array() || keys.empty()) fail("관찰 키가 없습니다");
    }
    // 18: construction checks the parameters; nothing is opened.
    if (selectable) {
        check_selectable_members(d);
        // The id, name and load are fillers. The trial build is there for the errors it raises and
        // for its connection, which is then handed to create_driver.
        RoasterProfile probe = make_profile(d, "schema-check", QStringLiteral("schema"), 1000.0, Method::DIRECT, std::nullopt);
        ConnectionConfig checked = probe.connection();
        // A roaster reached by its site's own address has none in the catalog; the check takes one of the
        // documentation range, which is never contacted.
        if (checked.driver == "ceroffee" && checked.params.is_object() && checked.params.value("host", Json("")) == Json(""))
            checked.params["host"] = "192.0.2.1";
        (void)create_driver(checked);
    }
    // 19
    if (!selectable)
        if (const Json* defaults = optional_member(d, "connection_defaults"); defaults && !defaults->is_null())
            fail("미지원 항목에 연결 설정이 있습니다");
    // The members the index copies.
    const Json& variant = member(d, "variant");
    // The key must be present even though null is allowed, because index_for copies it with at().
    if (!variant.is_null() && !variant.is_string()) shape(std::string("'variant' must be text or null, not ") + variant.type_name());
    const Json& aliases = member(d, "aliases");
    if (!aliases.is_array()) shape(std::string("'aliases' must be a list, not ") + aliases.type_name());
    for (const Json& a : aliases)
        if (!a.is_string()) shape(std::string("alias must be text, not ") + a.type_name());
    text_member(d, "kind");
}

// Runs `fn`, turning shape and trait faults into "카탈로그 형식 오류: {ex}"; ProfileError and
// DeviceError pass unchanged.
template <class Fn> auto catalog_format_guard(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const ProfileError&) {
        // Handlers are tried in order, so these two rethrows keep finished errors from being
        // wrapped a second time by a handler further down.
        throw;
    } catch (const DeviceError&) {
        throw;
    } catch (const ShapeFault& f) {
        fail("카탈로그 형식 오류: {ex}", {{"ex", f.what}});
    } catch (const ClassDefaultsError& e) {
        // Not wrapped as a format error, because the fault lies in the class defaults and not in
        // this entry; the cause and system error are carried over.
        throw ProfileError(e.message(), e.cause(), e.os_error());
    } catch (const TraitError& e) {
        fail("카탈로그 형식 오류: {ex}", {{"ex", e.message()}});
    } catch (const nlohmann::json::exception& e) {
        fail("카탈로그 형식 오류: {ex}", {{"ex", std::string(e.what())}});
    } catch (const std::out_of_range& e) {
        // Needed besides the handler above: the JSON library's own out_of_range derives from its
        // exception class, not from std::out_of_range.
        fail("카탈로그 형식 오류: {ex}", {{"ex", std::string(e.what())}});
    }
}

// Refuses files above 4 MiB (4194304 bytes) and turns JSON errors into ProfileError, so callers
// have one error type to handle for an unreadable file.
Json read_json(const std::filesystem::path& path) {
    JsonLimits limits;
    limits.max_bytes = CATALOG_FILE_MAX_BYTES;
    try {
        return read_json_file(path, limits);
    } catch (const JsonError& e) {
        throw ProfileError(e.message(), e.reason());
    }
}

// Gives "path: cause", or the path alone when there is no cause.
std::string with_path(const std::filesystem::path& path, const std::string& cause) {
    std::string p = u8(path_text(path));
    return cause.empty() ? p : p + ": " + cause;
}

// ---- process-wide state ----

struct CatalogState {
    // Separate locks, so a fill never waits on another fill (validation builds profiles, whose traits
    // may come from the raw table).
    std::mutex dir_mutex; // guards dir_override
    // Empty means the "catalog" folder under the resource root.
    std::optional<std::filesystem::path> dir_override;
    std::mutex entries_mutex; // guards entries; held through a fill so only one thread reads the files
    // Replaced as a whole and never edited in place, so a caller that holds its pointer can go on
    // reading the old list after the cache is dropped.
    std::shared_ptr<const std::vector<CatalogEntry>> entries;
    std::mutex raw_mutex; // guards raw; held through its fill
    std::shared_ptr<const std::map<std::string, Json>> raw;

    std::mutex traits_mutex; // guards traits_order and traits_index
    using Key = std::pair<std::optional<std::string>, std::string>;
    std::list<std::pair<Key, DeviceTraits>> traits_order; // most recent first
    // Points into traits_order. List iterators stay valid while other nodes are moved or erased,
    // so an index row goes stale only when its own node is removed.
    std::map<Key, std::list<std::pair<Key, DeviceTraits>>::iterator> traits_index;
};

// A function-local static is built on first use, and the language makes that safe across threads.
CatalogState& state() {
    static CatalogState s;
    return s;
}

constexpr std::size_t TRAITS_CACHE_SIZE = 256;

// Returns a copy, so the lock is released before any file is read. It is called with entries_mutex
// or raw_mutex held, so code holding dir_mutex must not take either of those.
std::filesystem::path current_dir(CatalogState& s) {
    std::lock_guard lock(s.dir_mutex);
    return s.dir_override ? *s.dir_override : resource_root() / "catalog";
}

std::shared_ptr<const std::vector<CatalogEntry>> cached_entries() {
    CatalogState& s = state();
    // The mutex is not recursive and is held through validation, so nothing that validation calls
    // may come back here. Going from here to raw_table is allowed; the reverse would risk a
    // deadlock.
    std::lock_guard lock(s.entries_mutex); // a failure leaves nothing behind
    if (s.entries) return s.entries;
    const std::filesystem::path dir = current_dir(s);
    auto entries = std::make_shared<std::vector<CatalogEntry>>(read_catalog_folder(dir / "entries"));
    const std::filesystem::path index_path = dir / "index.json";
    const Json stored = read_json(index_path);
    // The index is rebuilt from the entries and must match the stored one. Raising an entry's
    // revision from 3 to 4 without regenerating index.json therefore makes the whole catalog fail
    // to load.
    if (!json_equivalent(stored, index_for(*entries)))
        throw ProfileError(QStringLiteral("카탈로그 index/entries가 일치하지 않습니다"), with_path(index_path, {}));
    s.entries = std::move(entries);
    return s.entries;
}

// Id and aliases to the raw entry object; later files win, as a plain table would have it.
std::shared_ptr<const std::map<std::string, Json>> raw_table() {
    // Entries are not validated here. One that is not an object or has no text id is skipped, but
    // a file that cannot be read or parsed throws and leaves the table unset, so the next call
    // tries again.
    CatalogState& s = state();
    std::lock_guard lock(s.raw_mutex);
    if (s.raw) return s.raw;
    auto table = std::make_shared<std::map<std::string, Json>>();
    for (const auto& file : json_files(current_dir(s) / "entries")) {
        Json entry = read_json(file);
        if (!entry.is_object()) continue;
        auto id = entry.find("catalog_id");
        if (id == entry.end() || !id->is_string()) continue;
        (*table)[id->get<std::string>()] = entry;
        if (auto aliases = entry.find("aliases"); aliases != entry.end() && aliases->is_array())
            for (const Json& a : *aliases)
                if (a.is_string()) (*table)[a.get<std::string>()] = entry;
    }
    s.raw = std::move(table);
    return s.raw;
}

// The pointer refers into `table`, so the caller must keep the shared table alive while using it.
const Json* raw_entry(const std::map<std::string, Json>& table, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    auto it = table.find(*id);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

// ---- CatalogEntry ----

CatalogEntry CatalogEntry::from_dict(const Json& data) {
    // The entry is constructed only after every check has passed, which is what lets the accessors
    // below read members without testing them.
    return catalog_format_guard([&] {
        validate_entry(data);
        return CatalogEntry(data);
    });
}

std::string CatalogEntry::id() const { return _data.at("catalog_id").get<std::string>(); }
std::int64_t CatalogEntry::revision() const { return _data.at("revision").get<std::int64_t>(); }
std::string CatalogEntry::status() const { return _data.at("support").at("status").get<std::string>(); }

bool CatalogEntry::hardware_verified() const {
    auto it = _data.find("hardware_verified");
    // Supported entries always have the flag, since validation demands it; for the others a
    // missing flag falls back to "verified".
    return truth_of(it != _data.end() ? *it : _data.at("verified"));
}

DeviceTraits CatalogEntry::traits() const {
    return resolve_traits(catalog_format_guard([&] { return entry_method(_data, "direct"); }), trait_overrides(_data));
}

RoasterProfile CatalogEntry::to_profile(const std::string& instance_id, const QString& name, double max_load_g,
                                        Method method, const std::optional<Json>& params) const {
    return catalog_format_guard([&] { return make_profile(_data, instance_id, name, max_load_g, method, params); });
}

// ---- index ----

Json index_for(const std::vector<CatalogEntry>& entries) {
    // Pointers avoid copying the entries. Sorting by id makes the index independent of the order
    // in which the files were read.
    std::vector<const CatalogEntry*> sorted;
    for (const CatalogEntry& e : entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](const CatalogEntry* a, const CatalogEntry* b) { return a->id() < b->id(); });

    std::set<std::string> ids, aliases;
    std::map<std::string, const CatalogEntry*> by_id;
    Json rows = Json::array();
    for (const CatalogEntry* e : sorted) {
        const Json& d = e->data();
        if (!ids.insert(e->id()).second) fail("중복 catalog_id");
        by_id[e->id()] = e;
        // One set serves the whole catalog, so an alias repeated within a single entry is refused
        // as well as one shared by two entries.
        for (const Json& a : d.at("aliases"))
            if (!aliases.insert(a.get<std::string>()).second) fail("중복 카탈로그 alias");

        Json row = Json::object();
        for (const char* key : {"catalog_id", "revision", "brand", "model", "variant", "aliases", "kind", "support", "verified"})
            row[key] = d.at(key);
        Json controls = Json::object();
        for (const auto& [name, c] : d.at("controls").items()) controls[name] = c.at("capability");
        row["controls"] = std::move(controls);
        // Reduced to a sorted list of names: BT and DRUM_TEMP available with ET not available
        // gives ["BT", "DRUM_TEMP"].
        std::vector<std::string> available;
        for (const auto& [signal, m] : d.at("measurements").items())
            if (m.at("available").get<bool>()) available.push_back(signal);
        std::sort(available.begin(), available.end());
        row["measurements"] = available;
        // Left out when the entry lacks it, not stored as null; the comparison with the stored
        // index depends on this.
        if (d.contains("hardware_verified")) row["hardware_verified"] = d.at("hardware_verified");
        rows.push_back(std::move(row));
    }
    // A second pass, because an alias can only be compared with the ids once all of them are
    // known.
    for (const CatalogEntry* e : sorted)
        for (const Json& a : e->data().at("aliases")) {
            auto owner = by_id.find(a.get<std::string>());
            if (owner == by_id.end()) continue;
            // An alias may equal an id only if that id's own entry lists it. If entry "a" claims
            // "b" and entry "b" does not, this fails; if both list "b", the duplicate check above
            // has already refused it. What remains is an entry naming its own id.
            const Json& own = owner->second->data().at("aliases");
            if (std::find(own.begin(), own.end(), Json(owner->first)) == own.end())
                fail("alias가 다른 catalog_id와 충돌합니다");
        }
    return Json{{"schema_version", 1}, {"entries", std::move(rows)}};
}

// Non-ASCII text is kept readable instead of being escaped, and the text ends with a newline.
std::string catalog_index_text(const Json& index) {
    JsonLayout layout;
    layout.indent = 2;
    layout.ensure_ascii = false;
    layout.allow_nan = false;
    return json_dumps(index, layout) + "\n";
}

// ---- catalog ----

std::vector<CatalogEntry> read_catalog_folder(const std::filesystem::path& entries_dir) {
    // A broken class-default file is reported as itself, before any entry could be blamed for it.
    try {
        (void)class_defaults();
    } catch (const ClassDefaultsError& e) {
        throw ProfileError(e.message(), e.cause(), e.os_error());
    }
    // The overload with an error code does not throw, so a missing or unreadable folder ends in
    // the message below.
    std::error_code ec;
    if (!std::filesystem::is_directory(entries_dir, ec))
        fail("카탈로그 항목 폴더가 없습니다: {path}", {{"path", path_text(entries_dir)}});
    std::vector<CatalogEntry> out;
    for (const auto& file : json_files(entries_dir)) {
        const Json data = read_json(file);
        try {
            out.push_back(CatalogEntry::from_dict(data));
        } catch (const DeviceError& e) {
            // Each error is rethrown as its own type with the file's path put before the cause.
            // One bad entry ends the whole read; no partial list is returned.
            throw DeviceError(e.message(), with_path(file, e.cause()), e.os_error());
        } catch (const ProfileError& e) {
            throw ProfileError(e.message(), with_path(file, e.cause()), e.os_error());
        }
    }
    return out;
}

std::vector<CatalogEntry> catalog_entries() { return *cached_entries(); }

std::optional<CatalogEntry> catalog_entry(std::string_view id_or_alias) {
    // The local pointer keeps the list alive during the search. index_for has made sure that ids
    // and aliases do not collide between entries, so at most one can match.
    auto entries = cached_entries();
    for (const CatalogEntry& e : *entries) {
        if (e.id() == id_or_alias) return e;
        const Json& aliases = e.data().at("aliases");
        if (std::any_of(aliases.begin(), aliases.end(), [&](const Json& a) { return a == id_or_alias; })) return e;
    }
    return std::nullopt;
}

std::vector<CatalogEntry> supported_entries() {
    std::vector<CatalogEntry> out;
    for (const CatalogEntry& e : *cached_entries())
        if (e.listed()) out.push_back(e);
    return out;
}

DeviceTraits profile_traits(const std::optional<std::string>& catalog_id, std::string_view method) {
    CatalogState& s = state();
    // The caller's method is part of the key even when the entry's own method wins, so one entry
    // can fill several slots with equal traits.
    const CatalogState::Key key{catalog_id, std::string(method)};
    {
        std::lock_guard lock(s.traits_mutex);
        if (auto it = s.traits_index.find(key); it != s.traits_index.end()) {
            // Moves the node to the front without copying or invalidating the iterator in the
            // index, which marks it as the most recently used.
            s.traits_order.splice(s.traits_order.begin(), s.traits_order, it->second);
            return it->second->second;
        }
    }
    // Done without traits_mutex, since filling the raw table may read files and takes other locks.
    auto table = raw_table();
    const Json* entry = raw_entry(*table, catalog_id);
    DeviceTraits traits = [&] {
        // An unknown or absent id gets the traits of the method alone. For a known one, a
        // non-empty "roasting_method" in the entry overrides the caller's method.
        if (!entry) return resolve_traits(method);
        const Json* m = optional_member(*entry, "roasting_method");
        const bool own = m && m->is_string() && !m->get_ref<const std::string&>().empty();
        return resolve_traits(own ? m->get_ref<const std::string&>() : method, trait_overrides(*entry));
    }();

    std::lock_guard lock(s.traits_mutex);
    // Another thread may have stored the same key in the meantime. Adding a second list node would
    // leave it without an index row, and evicting it later would remove the row of the other node.
    if (auto it = s.traits_index.find(key); it != s.traits_index.end()) return it->second->second;
    s.traits_order.emplace_front(key, traits);
    s.traits_index.emplace(key, s.traits_order.begin());
    // The index row goes first because its key is read from the last node. Adding a 257th key
    // drops the least recently used one.
    while (s.traits_order.size() > TRAITS_CACHE_SIZE) {
        s.traits_index.erase(s.traits_order.back().first);
        s.traits_order.pop_back();
    }
    return traits;
}

bool profile_listed(const std::optional<std::string>& catalog_id) {
    // Uses the unvalidated table, so a broken entry elsewhere in the catalog does not matter here
    // as long as its file parses. A missing id, an unknown id or a malformed "support" all give
    // false.
    auto table = raw_table();
    const Json* entry = raw_entry(*table, catalog_id);
    if (!entry) return false;
    auto support = entry->find("support");
    return support != entry->end() && support->is_object() && support->value("status", Json()) == "supported";
}

void install_catalog_hooks() {
    // Starts from a copy of the current hooks, so those not set here keep their values.
    ProfileHooks hooks = *profile_hooks();
    hooks.profile_traits = [](const std::string& id, const std::string& method) { return profile_traits(id, method); };
    hooks.profile_listed = [](const std::optional<std::string>& id) { return profile_listed(id); };
    // Unlike the two hooks above, this one goes through the validated list and may load it, so it
    // must not be reached while that list is being filled. An alias is answered with the entry's
    // real id.
    hooks.catalog_link = [](const std::string& id) -> std::optional<std::pair<std::string, std::int64_t>> {
        auto entry = catalog_entry(id);
        if (!entry) return std::nullopt;
        return std::pair{entry->id(), entry->revision()};
    };
    set_profile_hooks(std::move(hooks));
}

std::filesystem::path catalog_dir() { return current_dir(state()); }

void set_catalog_dir(const std::optional<std::filesystem::path>& dir) {
    // The folder changes before the caches are dropped; in the reverse order a fill in between
    // could cache the old folder again. Each lock is released before the next is taken. Resetting
    // the entries or the raw table waits for a running fill, whose result is then discarded.
    CatalogState& s = state();
    {
        std::lock_guard lock(s.dir_mutex);
        s.dir_override = dir;
    }
    {
        std::lock_guard lock(s.entries_mutex);
        s.entries.reset();
    }
    {
        std::lock_guard lock(s.raw_mutex);
        s.raw.reset();
    }
    std::lock_guard lock(s.traits_mutex);
    s.traits_order.clear();
    s.traits_index.clear();
}

} // namespace kt
