/*
 * Turns editable roaster settings into immutable profiles and answers questions about them.
 * Creating a profile runs one long validation, which ends by working out the effective device
 * traits and the SHA-256 fingerprint of the connection; the constructor then compares that
 * fingerprint with the stored test stamp to set the connection state. Percent and device values
 * are converted here for app-written and manually operated controls. Catalog knowledge comes in
 * through a mutex-guarded set of hooks, which must be installed before a profile with a catalog id
 * or site defaults is checked.
 */
#include "roasters/roaster_profile.h"

#include "roasters/profile_checks.h"
#include "roasters/simulator_params.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "logfile/alogfmt.h"

#include <QCryptographicHash>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <set>

namespace kt {

// ---- small shared checks (profile_checks.h) ----

namespace profile_detail {

// Emptiness decides for text, lists and objects, and zero for numbers, so "0" and [0] are true
// while 0, "" and {} are false.
bool truth_of(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Text is passed on as text rather than as its JSON dump, so a template's !r can quote it.
// Integers are tested before floats to keep 5 from being shown as 5.0.
FmtValue fmt_json(const Json& v) {
    if (v.is_string()) return FmtValue(v.get<std::string>());
    if (v.is_boolean()) return FmtValue(v.get<bool>());
    if (v.is_number_integer()) return FmtValue(static_cast<long long>(v.get<std::int64_t>()));
    if (v.is_number_float()) return FmtValue(v.get<double>());
    if (v.is_null()) return FmtValue(nullptr);
    return FmtValue(PyLiteral{dumps(v)}); // a list or object in Python's form, as repr() shows it
}

// Never returns. The checks below rely on this: they go straight on to read a value whose type or
// range was just refused here.
void fail(const char* tmpl, const FmtArgs& args) { throw ProfileError(qs(format_named(std::string_view(tmpl), args))); }

// A JSON boolean is not a number here, so true is refused rather than read as 1.
bool is_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Both bounds are inclusive, and without a range only finiteness is checked. The finite test has
// to come first, because NaN compares false with either bound and would otherwise pass the range
// test.
void number_check(const QString& label, const Json& value, std::optional<std::pair<double, double>> range) {
    QString text = _(label);
    if (!is_finite_number(value))
        fail("{label} 값이 숫자가 아닙니다: {value!r}", {{"label", text}, {"value", fmt_json(value)}});
    double x = value.get<double>();
    if (range && (x < range->first || x > range->second))
        fail("{label}은 {lo:g}–{hi:g} 범위여야 합니다: {value:g}",
             {{"label", text}, {"lo", range->first}, {"hi", range->second}, {"value", x}});
}

void range_check(const QString& label, double value, double lo, double hi) {
    // NaN and infinity survive the wrapping in Json, so they are reported as not being a number
    // instead of as out of range.
    number_check(label, Json(value), std::pair{lo, hi});
}

// Walks the whole tree and refuses a non-finite float at any depth. Binary and discarded values
// have no JSON text and are refused too.
bool strict_json(const Json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_object() || v.is_array())
        for (const Json& child : v)
            if (!strict_json(child)) return false;
    return !v.is_binary() && !v.is_discarded();
}

// Unlike truth_of, this does not treat 0 and false as empty; they are stored values.
bool is_empty_value(const Json& v) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

} // namespace profile_detail

using namespace profile_detail;

// ---- vocabulary ----

bool is_valid_id(std::string_view id) {
    // The length test also protects the id[0] below. The first character may not be a separator:
    // "a-1" passes, "-a" and "A1" do not.
    if (id.empty() || id.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(id[0])) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

std::string_view to_string(Capability c) {
    switch (c) {
    case Capability::APP_WRITE: return "app_write";
    case Capability::DEVICE_MANUAL: return "device_manual";
    case Capability::UNAVAILABLE: return "unavailable";
    }
    return "unavailable";
}

std::optional<Capability> capability_from_string(std::string_view word) {
    // Searches through to_string, so each word is spelled in one place. The match is exact and
    // case-sensitive.
    for (Capability c : {Capability::APP_WRITE, Capability::DEVICE_MANUAL, Capability::UNAVAILABLE})
        if (to_string(c) == word) return c;
    return std::nullopt;
}

std::string_view to_string(Method m) {
    switch (m) {
    case Method::DIRECT: return "direct";
    case Method::SEMI_HOT_AIR: return "semi_hot_air";
    case Method::HOT_AIR: return "hot_air";
    case Method::RADIANT: return "radiant";
    }
    return "direct";
}

std::optional<Method> method_from_string(std::string_view word) {
    for (Method m : ALL_METHODS)
        if (to_string(m) == word) return m;
    return std::nullopt;
}

QString method_label_ko(Method m) {
    switch (m) {
    case Method::DIRECT: return QStringLiteral("직화식");
    case Method::SEMI_HOT_AIR: return QStringLiteral("반열풍식");
    case Method::HOT_AIR: return QStringLiteral("열풍식");
    case Method::RADIANT: return QStringLiteral("복사열식");
    }
    return {};
}

QString method_label_en(Method m) {
    switch (m) {
    case Method::DIRECT: return QStringLiteral("DIRECT FIRE");
    case Method::SEMI_HOT_AIR: return QStringLiteral("SEMI HOT-AIR");
    case Method::HOT_AIR: return QStringLiteral("HOT-AIR");
    case Method::RADIANT: return QStringLiteral("RADIANT");
    }
    return {};
}

QString method_choice_label(Method m) {
    return m == Method::RADIANT ? QStringLiteral("복사열식(램프·세라믹 히터)") : method_label_ko(m);
}

bool is_cloud_legacy_method(Method m) { return m != Method::RADIANT; }
Method cloud_method_fallback(Method m) { return m == Method::RADIANT ? Method::DIRECT : m; }

// ---- channel and control specs ----

double ChannelSpec::convert(double raw) const {
    // Scale and offset work in the channel's own unit, before any conversion: raw 3920 with scale
    // 0.1 and offset 0 in "F" gives 392 °F, then 200 °C. An offset for such a channel is therefore
    // in °F.
    double value = raw * scale + offset;
    if (unit.toUpper() == QStringLiteral("F")) value = f_to_c(value);
    return value;
}

bool operator==(const ChannelSpec& a, const ChannelSpec& b) {
    return a.signal == b.signal && json_equivalent(a.address, b.address) && a.scale == b.scale &&
           a.offset == b.offset && a.unit == b.unit && a.label == b.label;
}

double ControlSpec::to_raw(double pct) const {
    pct = std::max(0.0, std::min(100.0, pct));
    // The range may run backwards: with raw_min 100 and raw_max 0, 25 % gives 75.
    double raw = raw_min + pct / 100.0 * (raw_max - raw_min);
    // Rounding comes before the offset, so a fractional offset stays in the result. For 0 to 255
    // at 50 %, 127.5 becomes 128 and the offset is added to that.
    if (integer) raw = round_half_even(raw);
    return raw + offset;
}

double ControlSpec::to_pct(double raw) const {
    // Validation refuses a zero span, but a spec can also be used outside a validated profile, so
    // the division is guarded here as well. The span keeps its sign, which makes reversed ranges
    // work. An integer control does not return exactly to its percent: 128 of 0 to 255 reads as
    // about 50.2 %.
    double span = raw_max - raw_min;
    if (span == 0) return 0.0;
    double pct = (raw - offset - raw_min) / span * 100.0;
    return std::max(0.0, std::min(100.0, pct));
}

bool operator==(const ControlSpec& a, const ControlSpec& b) {
    return a.control == b.control && json_equivalent(a.command, b.command) && a.raw_min == b.raw_min &&
           a.raw_max == b.raw_max && a.offset == b.offset && a.unit == b.unit && a.integer == b.integer &&
           a.step_pct == b.step_pct;
}

// The pointer leads into the controls vector and is good only until that vector changes or goes
// away. Validation refuses a second spec for the same control, so in a profile the first match is
// the only one.
const ControlSpec* ConnectionConfig::control(Control c) const {
    for (const ControlSpec& spec : controls)
        if (spec.control == c) return &spec;
    return nullptr;
}

bool operator==(const ConnectionConfig& a, const ConnectionConfig& b) {
    return a.driver == b.driver && json_equivalent(a.params, b.params) && a.channels == b.channels &&
           a.controls == b.controls;
}

// ---- manual units ----

namespace profile_detail {

// Takes JSON values so that null can stand for an absent bound. The minimum must lie strictly
// below the maximum, whereas a ControlSpec may run backwards; ManualControlUnit::to_pct divides by
// this difference.
void validate_manual_unit(const Json& unit, const Json& raw_min, const Json& raw_max) {
    static const std::array<std::string_view, 6> UNITS = {"%", "Hz", "Pa", "RPM", "단계", "mmH₂O"};
    if (!unit.is_string() ||
        std::find(UNITS.begin(), UNITS.end(), unit.get_ref<const std::string&>()) == UNITS.end())
        fail("지원하지 않는 기기 표시 단위입니다");
    if (raw_min.is_null() != raw_max.is_null()) fail("기기 표시 범위는 최소·최대를 함께 입력하세요");
    // Both bounds are null here, because a single one was refused just above. A unit without a
    // range is valid.
    if (raw_min.is_null()) return;
    number_check(QStringLiteral("기기 표시 최소"), raw_min);
    number_check(QStringLiteral("기기 표시 최대"), raw_max);
    if (raw_min.get<double>() >= raw_max.get<double>()) fail("기기 표시 최대는 최소보다 커야 합니다");
}

} // namespace profile_detail

Json ManualControlUnit::to_dict() const {
    Json out = Json::object();
    out["unit"] = u8(unit);
    out["raw_min"] = raw_min ? Json(*raw_min) : Json(nullptr);
    out["raw_max"] = raw_max ? Json(*raw_max) : Json(nullptr);
    return out;
}

void ManualControlUnit::validate() const {
    Json d = to_dict();
    validate_manual_unit(d["unit"], d["raw_min"], d["raw_max"]);
}

// Neither clamps, rounds nor validates. A range of 20 to 80 gives 50 at 50 %, and a percent above
// 100 gives a value above the maximum.
std::optional<double> ManualControlUnit::to_raw(double pct) const {
    if (!raw_min || !raw_max) return std::nullopt;
    return *raw_min + pct / 100.0 * (*raw_max - *raw_min);
}

std::optional<double> ManualControlUnit::to_pct(double raw) const {
    // Validating first guarantees a non-zero range for the division below. With 20 to 80, a raw
    // value of 35 gives 25 %.
    validate();
    // Comes before the test for a missing range, so a non-finite value is refused even for a unit
    // that cannot be converted to percent.
    if (!std::isfinite(raw)) fail("기기 조작값은 유한한 숫자여야 합니다");
    if (!raw_min || !raw_max) return std::nullopt;
    if (raw < *raw_min || raw > *raw_max) fail("기기 조작값이 표시 범위를 벗어났습니다");
    return (raw - *raw_min) / (*raw_max - *raw_min) * 100.0;
}

// ---- profile data ----

std::optional<std::string> ProfileData::catalog_id_text() const {
    if (catalog_id.is_string() && !catalog_id.get_ref<const std::string&>().empty())
        return catalog_id.get<std::string>();
    return std::nullopt;
}

Capability ProfileData::capability(Control c) const {
    // Also works on data that has not been validated: a missing entry, a non-text value or an
    // unknown word falls through to the answer derived from the control specs.
    if (control_capabilities.is_object()) {
        auto it = control_capabilities.find(std::string(to_string(c)));
        if (it != control_capabilities.end() && it->is_string())
            if (auto cap = capability_from_string(it->get_ref<const std::string&>())) return *cap;
    }
    return connection.control(c) ? Capability::APP_WRITE : Capability::DEVICE_MANUAL;
}

void ProfileData::capture_recipe() {
    // Stores the resolved capability of each roast control, so defaults that were never declared
    // are written out too. The snapshot is a copy and does not follow later edits; call this again
    // after changing the connection or the capabilities.
    Json caps = Json::object();
    for (Control c : ROAST_CONTROLS) caps[std::string(to_string(c))] = std::string(to_string(capability(c)));
    recipe_snapshot = Json{{"connection", connection_dict(connection)}, {"capabilities", caps}};
}

// ---- hooks ----

namespace {
struct HookState {
    std::mutex mutex; // guards hooks
    // Starts with an empty set instead of a null pointer, so readers can dereference the result
    // without a check and only have to test the single hook they need.
    std::shared_ptr<const ProfileHooks> hooks = std::make_shared<const ProfileHooks>();
};
// A local static is built on first use, thread-safely, so code running during static
// initialization can already reach it.
HookState& hook_state() {
    static HookState s;
    return s;
}
} // namespace

// Replaces the whole set; hooks left empty in the new one are gone, not merged with the old. A
// reader that already holds the previous set goes on using it unchanged until it lets go.
void set_profile_hooks(ProfileHooks hooks) {
    auto next = std::make_shared<const ProfileHooks>(std::move(hooks));
    std::lock_guard lock(hook_state().mutex);
    hook_state().hooks = std::move(next);
}

std::shared_ptr<const ProfileHooks> profile_hooks() {
    std::lock_guard lock(hook_state().mutex);
    return hook_state().hooks;
}

// ---- connection ----

Json connection_dict(const ConnectionConfig& conn) {
    // The fingerprint, the recipe snapshot and the site override comparison are all built on this
    // form. Adding, renaming or dropping a key changes every fingerprint, so stored test stamps
    // stop matching and tested connections fall back to untested.
    Json channels = Json::array();
    for (const ChannelSpec& ch : conn.channels) {
        Json c = Json::object();
        c["signal"] = ch.signal;
        c["address"] = ch.address;
        c["scale"] = ch.scale;
        c["offset"] = ch.offset;
        c["unit"] = u8(ch.unit);
        c["label"] = u8(ch.label);
        channels.push_back(std::move(c));
    }
    Json controls = Json::array();
    for (const ControlSpec& spec : conn.controls) {
        Json c = Json::object();
        c["control"] = std::string(to_string(spec.control));
        c["command"] = spec.command;
        c["raw_min"] = spec.raw_min;
        c["raw_max"] = spec.raw_max;
        c["offset"] = spec.offset;
        c["unit"] = u8(spec.unit);
        c["integer"] = spec.integer;
        c["step_pct"] = spec.step_pct;
        controls.push_back(std::move(c));
    }
    Json out = Json::object();
    out["driver"] = conn.driver;
    out["params"] = conn.params;
    out["channels"] = std::move(channels);
    out["controls"] = std::move(controls);
    return out;
}

std::string recipe_fingerprint(const ConnectionConfig& conn) {
    JsonLayout layout;
    // Sorting makes the fingerprint independent of the order in which keys were put into params,
    // address or command. The order of channels and controls still counts, since they are lists,
    // and so does a mere label change.
    layout.sort_keys = true;
    layout.ensure_ascii = false;
    layout.allow_nan = false;
    std::string text;
    try {
        text = json_dumps(connection_dict(conn), layout);
    } catch (const UserError&) {
        fail("연결 설정은 유한한 숫자를 포함한 JSON이어야 합니다");
    }
    // fromRawData does not copy; text outlives the hash call, so the bytes stay valid for as long
    // as they are read.
    return QCryptographicHash::hash(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

namespace {
// str(value).strip() of a parameter; missing or null is blank.
QString param_text(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return {};
    // Blanks alone count as nothing entered. Other types go through their JSON text, so a numeric
    // port such as 502 counts as filled in.
    if (it->is_string()) return qs(it->get_ref<const std::string&>()).trimmed();
    return qs(json_dumps(*it)).trimmed();
}
} // namespace

bool has_connection_info(const ConnectionConfig& conn) {
    const std::string& d = conn.driver;
    // Modbus needs a serial port in its rtu and ascii modes and a host in every other mode,
    // including a missing one. Drivers without a branch here, such as the simulator, need no
    // endpoint and count as complete.
    QString mode = param_text(conn.params, "mode");
    if (d == "serial" || (d == "modbus" && (mode == QStringLiteral("rtu") || mode == QStringLiteral("ascii"))))
        return !param_text(conn.params, "port").isEmpty();
    if (d == "s7" || d == "modbus" || d == "ceroffee") return !param_text(conn.params, "host").isEmpty();
    if (d == "websocket") {
        auto it = conn.params.is_object() ? conn.params.find("url") : conn.params.end();
        if (!conn.params.is_object() || it == conn.params.end() || !it->is_string()) return false;
        QUrl url(qs(it->get_ref<const std::string&>()), QUrl::StrictMode);
        // A URL can be valid and still name no host, so both conditions are needed.
        return url.isValid() && !url.host().isEmpty();
    }
    return true;
}

QString connection_state_text(ConnectionState s) {
    switch (s) {
    case ConnectionState::NO_INFO: return QStringLiteral("연결 정보 없음");
    case ConnectionState::TESTED: return QStringLiteral("연결 확인됨");
    case ConnectionState::UNTESTED: return QStringLiteral("연결 시험 전");
    }
    return {};
}

// ---- effective traits ----

namespace profile_detail {

// A model's traits without the catalog would be the method's alone, silently: refuse instead.
DeviceTraits catalog_traits(const ProfileHooks& hooks, const std::string& catalog_id, const std::string& method) {
    if (!hooks.profile_traits) fail("카탈로그 조회가 설치되지 않았습니다: {catalog_id}", {{"catalog_id", catalog_id}});
    return hooks.profile_traits(catalog_id, method);
}

} // namespace profile_detail

namespace {

// Works in layers: a base tree, then the CEROFFEE charge adjustment, then the site's own values.
// The order matters, because each layer replaces what the one before it set. snapshot_traits may
// be null; it spares parsing the snapshot again and is ignored when the data has no snapshot.
DeviceTraits effective_traits(const ProfileData& data, const DeviceTraits* snapshot_traits) {
    auto hooks = profile_hooks();
    std::string method(to_string(data.method));
    // A stored snapshot wins over the catalog, so a profile that carries one keeps its traits when
    // the catalog changes and needs no catalog hook here. The method alone decides only when there
    // is neither a snapshot nor a catalog id.
    DeviceTraits traits = [&] {
        if (!is_empty_value(data.traits_snapshot))
            return snapshot_traits ? *snapshot_traits : DeviceTraits::from_stored(data.traits_snapshot);
        if (auto cid = data.catalog_id_text()) return catalog_traits(*hooks, *cid, method);
        return resolve_traits(method);
    }();
    if (data.connection.driver == "ceroffee") traits = ceroffee_charge_traits(traits);
    if (is_empty_value(data.field_defaults)) return traits;

    // Mostly nothing of the site reaches the traits: the checked tree is then the answer as it stands.
    Json tree = traits.to_dict();
    bool changed = false;
    // Replaces the whole leaf, not just its value, and marks it as coming from the user. Sets the
    // flag that makes the tree be read back at the end.
    auto set_leaf = [&](const char* group, const char* leaf, const Json& value) {
        tree[group][leaf] = Json{{"value", value}, {"source", "user_override"}};
        changed = true;
    };
    const Json& overrides = data.field_overrides;
    auto overridden = [&](const std::string& key) { return overrides.is_object() && overrides.contains(key); };
    double si = data.sampling_interval;
    if (overridden("sampling_interval")) set_leaf("sampling", "interval_s", si);
    // The bounds are widened to take in the site's interval and never narrowed. With bounds 1 to
    // 3, an interval of 0.5 gives 0.5 to 3 and one of 5 gives 1 to 5. This happens even when the
    // interval itself is not listed as an override.
    double lo = traits.real("sampling.min_interval_s"), hi = traits.real("sampling.max_interval_s");
    if (std::min(lo, si) != lo) set_leaf("sampling", "min_interval_s", std::min(lo, si));
    if (std::max(hi, si) != hi) set_leaf("sampling", "max_interval_s", std::max(hi, si));
    // When both parameters are overridden, request_timeout is handled last and wins. An overridden
    // parameter that is absent from the connection writes null.
    for (const char* key : {"timeout", "request_timeout"})
        if (overridden(std::string("params.") + key)) {
            const Json& params = data.connection.params;
            set_leaf("comms", "timeout_s",
                     params.is_object() && params.contains(key) ? params[key] : Json(nullptr));
        }
    return changed ? DeviceTraits::from_dict(tree) : traits;
}

} // namespace

DeviceTraits effective_traits(const ProfileData& data) { return effective_traits(data, nullptr); }

// ---- validation ----

namespace {

constexpr std::array<std::string_view, 3> ROAST_WORDS = {"heat", "air", "drum"};
bool is_roast_word(std::string_view w) {
    return std::find(ROAST_WORDS.begin(), ROAST_WORDS.end(), w) != ROAST_WORDS.end();
}

struct Derived {
    DeviceTraits traits;
    std::string fingerprint;
};

// The rules run in a fixed order and the first broken one is reported, so moving a check changes
// which message the user sees. Several checks also depend on earlier ones having passed. The
// traits and the fingerprint are returned because the last rules have to compute them anyway,
// which saves create() from doing so again.
Derived validate_and_derive(const ProfileData& d, const DeviceTraits* snapshot_traits = nullptr) {
    auto hooks = profile_hooks();
    // 1
    if (!d.cloud_machine_id.is_null()) {
        const Json& v = d.cloud_machine_id;
        bool ok = v.is_string() && v.get_ref<const std::string&>().size() == 32 &&
                  std::all_of(v.get_ref<const std::string&>().begin(), v.get_ref<const std::string&>().end(),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (!ok) fail("클라우드 장비 ID 형식이 잘못됐습니다");
    }
    // 2, 3
    if (!d.sensor_offsets.is_object()) fail("센서 보정은 BT·ET만 허용합니다");
    // Keys can be read only because the value is known to be an object by now. All keys are judged
    // before any number, so an unknown sensor is reported ahead of a bad offset that precedes it.
    for (auto it = d.sensor_offsets.begin(); it != d.sensor_offsets.end(); ++it)
        if (it.key() != "BT" && it.key() != "ET") fail("센서 보정은 BT·ET만 허용합니다");
    for (auto it = d.sensor_offsets.begin(); it != d.sensor_offsets.end(); ++it) {
        // number_check would refuse a boolean as well; testing it here gives it its own message.
        if (it->is_boolean()) fail("센서 보정은 숫자여야 합니다");
        number_check(format_named(QStringLiteral("{signal} 센서 보정"), {{"signal", it.key()}}), *it,
                     std::pair{-20.0, 20.0});
    }
    // 4, 5
    if (!d.connection_overrides.is_object()) fail("연결 override는 객체여야 합니다");
    if (!strict_json(d.connection_overrides)) fail("연결 override JSON 오류");
    // 6, 7
    if (!d.field_defaults.is_object() || !d.field_overrides.is_object()) fail("현장 override는 객체여야 합니다");
    // Overrides are differences from the defaults, so they mean nothing without them. Defaults
    // without overrides are fine: the site then changed nothing.
    if (d.field_defaults.empty() && !d.field_overrides.empty()) fail("현장 override의 기종 기본값이 없습니다");
    // 8 to 10: the site rules live on the catalog side; without them nothing is known to be right.
    if (!d.field_defaults.empty()) {
        if (!strict_json(d.field_defaults) || !hooks->override_values) fail("현장 기본값 형식 오류");
        Json actual;
        try {
            // Recomputes the differences between the defaults and the actual connection. The
            // stored overrides must equal that result, so whoever edits the connection or the
            // interval of such a profile has to update field_overrides as well.
            actual = hooks->override_values(d.field_defaults, connection_dict(d.connection), d.sampling_interval);
        } catch (const std::exception&) {
            fail("현장 기본값 형식 오류");
        }
        if (!json_equivalent(actual, d.field_overrides)) fail("현장 override와 실제 연결 사양이 다릅니다");
        if (!hooks->validate_connection) fail("연결 설정 검사가 설치되지 않았습니다");
        // A missing host is allowed here, so a profile can be kept before its endpoint is known;
        // has_connection_info then reports it as having no connection information.
        hooks->validate_connection(d.connection, true);
    }
    // 11, 12
    for (const auto& [word, unit] : d.manual_control_units)
        if (!is_roast_word(word)) fail("기기 표시 단위의 제어 이름이 잘못됐습니다");
    for (const auto& [word, unit] : d.manual_control_units) unit.validate();
    // 13, 14
    if (!d.catalog_id.is_null() && !(d.catalog_id.is_string() && is_valid_id(d.catalog_id.get<std::string>())))
        fail("catalog_id 형식이 잘못됐습니다");
    // Only a JSON integer will do: 1 passes, 0 and 1.0 do not. The unsigned test keeps out values
    // that do not fit the signed 64-bit type.
    if (!d.catalog_revision.is_null() &&
        !(d.catalog_revision.is_number_integer() && d.catalog_revision.get<std::int64_t>() >= 1 &&
          !(d.catalog_revision.is_number_unsigned() && d.catalog_revision.get<std::uint64_t>() > INT64_MAX)))
        fail("catalog_revision은 양의 정수여야 합니다");
    // 15, 16
    if (!d.control_capabilities.is_object()) fail("제어 능력 값이 잘못됐습니다");
    for (auto it = d.control_capabilities.begin(); it != d.control_capabilities.end(); ++it)
        if (!is_roast_word(it.key()) || !it->is_string() || !capability_from_string(it->get<std::string>()))
            fail("제어 능력 값이 잘못됐습니다");
    // The loop above has let only heat, air and drum through, which is what makes dereferencing
    // control_from_string possible. The rule goes one way: a control with a command may still be
    // declared as manual or unavailable.
    for (auto it = d.control_capabilities.begin(); it != d.control_capabilities.end(); ++it)
        if (*it == "app_write" && !d.connection.control(*control_from_string(it.key())))
            fail("{control} 앱 제어 명령이 없습니다", {{"control", it.key()}});
    // 17 to 20
    if (!is_valid_id(d.id)) fail("id는 영문 소문자·숫자·-·_만 씁니다: {id!r}", {{"id", d.id}});
    if (d.name.trimmed().isEmpty()) fail("이름이 비었습니다");
    range_check(QStringLiteral("최대 투입량(g)"), d.max_load_g, 1, 1000000);
    if (std::find(DRIVERS.begin(), DRIVERS.end(), d.connection.driver) == DRIVERS.end())
        fail("지원하지 않는 드라이버: {driver}", {{"driver", d.connection.driver}});
    // The result is dropped; the call serves only as a check of the simulator's parameters.
    if (d.connection.driver == "simulator") (void)simulator_params(d.connection.params);
    // 21 to 23
    const auto& channels = d.connection.channels;
    if (std::none_of(channels.begin(), channels.end(), [](const ChannelSpec& c) { return c.signal == "BT"; }))
        fail("BT 채널이 없습니다");
    {
        // Lookups by signal return the first match, so a second channel for the same signal would
        // never be read.
        std::set<std::string> seen;
        for (const ChannelSpec& c : channels)
            if (!seen.insert(c.signal).second) fail("같은 신호에 채널이 두 개 있습니다");
    }
    for (const ChannelSpec& c : channels) {
        FmtArgs sig = {{"signal", c.signal}};
        number_check(format_named(QStringLiteral("{signal} 채널 배율"), sig), Json(c.scale));
        number_check(format_named(QStringLiteral("{signal} 채널 오프셋"), sig), Json(c.offset));
        if (c.scale == 0) fail("{signal} 채널 배율이 0입니다", sig);
    }
    // 24, 25
    {
        std::set<Control> seen;
        for (const ControlSpec& c : d.connection.controls)
            if (!seen.insert(c.control).second) fail("같은 제어가 두 번 있습니다");
    }
    for (const ControlSpec& c : d.connection.controls) {
        FmtArgs ctl = {{"control", std::string(to_string(c.control))}};
        number_check(format_named(QStringLiteral("{control} 제어 최소"), ctl), Json(c.raw_min));
        number_check(format_named(QStringLiteral("{control} 제어 최대"), ctl), Json(c.raw_max));
        number_check(format_named(QStringLiteral("{control} 제어 오프셋"), ctl), Json(c.offset));
        // Only equal bounds are refused; a reversed range is a legitimate control whose device
        // value falls as the percent rises.
        if (c.raw_min == c.raw_max) fail("{control} 제어 범위가 0입니다", ctl);
        number_check(format_named(QStringLiteral("{control} 조작 단위(%)"), ctl), Json(c.step_pct), std::pair{0.1, 100.0});
    }
    // 26 to 29
    auto baseline_label = [](const char* tmpl, const char* name) { return format_named(QString::fromUtf8(tmpl), {{"name", name}}); };
    for (auto [name, v] : {std::pair{"heat", d.baseline.heat}, std::pair{"air", d.baseline.air},
                           std::pair{"drum", d.baseline.drum}})
        range_check(baseline_label("기준 {name}(%)", name), v, 0, 100);
    range_check(QStringLiteral("기준 투입 온도(°C)"), d.baseline.charge_temp, 80, 300);
    for (auto [name, v] : {std::pair{"heat", d.coefficients.heat}, std::pair{"air", d.coefficients.air},
                           std::pair{"drum", d.coefficients.drum}})
        range_check(baseline_label("보정 계수 {name}(%p)", name), v, -100, 100);
    range_check(QStringLiteral("보정 계수 투입 온도(°C)"), d.coefficients.charge_temp, -100, 100);
    // 30 to 36
    if (d.inter_batch_wait_s < 0 || d.inter_batch_wait_s > 3600) fail("최소 다음 배치 대기는 0초–60분이어야 합니다");
    // The comparison is exact, which works because 6, 10 and 15 have exact floating-point forms.
    // Values in between are refused, not rounded.
    if (!(d.drop_sensitivity == 6 || d.drop_sensitivity == 10 || d.drop_sensitivity == 15))
        fail("배출 감도는 6·10·15°C/4s이어야 합니다");
    if (d.preheat_alarm_min < 0 || d.preheat_alarm_min > 60) fail("투입 대기 알람은 0–60분 정수여야 합니다");
    range_check(QStringLiteral("1차팝 예상 온도(°C)"), d.fc_bt_c, 150, 240);
    range_check(QStringLiteral("마이야르 온도(°C)"), d.maillard_bt_c, 80, 260);
    range_check(QStringLiteral("마이야르 기준 투입 온도(°C)"), d.maillard_ref_charge_c, 80, 260);
    // 37
    std::optional<DeviceTraits> traits;
    // Resolving the traits can fail on a bad snapshot or site value. The error is rethrown with
    // its message and cause, so callers need to catch only ProfileError.
    try {
        traits = effective_traits(d, snapshot_traits);
    } catch (const TraitError& e) {
        throw ProfileError(e.message(), e.cause());
    }
    // With site defaults, the trait bounds have already been widened to include this interval and
    // could no longer refuse it, so fixed limits apply. Otherwise the limits are those of the
    // device.
    if (!d.field_defaults.empty())
        range_check(QStringLiteral("샘플 간격(초)"), d.sampling_interval, 0.5, 5.0);
    else
        range_check(QStringLiteral("샘플 간격(초)"), d.sampling_interval, traits->real("sampling.min_interval_s"),
                    traits->real("sampling.max_interval_s"));
    // 38
    std::string fingerprint = recipe_fingerprint(d.connection);
    return Derived{std::move(*traits), std::move(fingerprint)};
}

} // namespace

void RoasterProfile::validate(const ProfileData& data) { (void)validate_and_derive(data); }

RoasterProfile RoasterProfile::create(ProfileData data) {
    // Must finish before data is moved from in the next statement. The derived values are separate
    // objects and do not refer back to data.
    Derived derived = validate_and_derive(data);
    return RoasterProfile(std::move(data), std::move(derived.traits), std::move(derived.fingerprint));
}

// snapshot_traits has to come from this same data's traits_snapshot; nothing here compares the
// two.
RoasterProfile RoasterProfile::create(ProfileData data, const DeviceTraits& snapshot_traits) {
    Derived derived = validate_and_derive(data, &snapshot_traits);
    return RoasterProfile(std::move(data), std::move(derived.traits), std::move(derived.fingerprint));
}

RoasterProfile::RoasterProfile(ProfileData data, DeviceTraits traits, std::string fingerprint)
    : _data(std::move(data)), _traits(std::move(traits)), _fingerprint(std::move(fingerprint)) {
    // Reads the members, since the parameters have been moved from. A missing endpoint outranks a
    // matching stamp. Any edit to the connection gives a new fingerprint, so an old stamp no
    // longer matches and the state becomes untested without anyone clearing it.
    if (!has_connection_info(_data.connection))
        _state = ConnectionState::NO_INFO;
    else if (_data.connection_tested_fingerprint.is_string() &&
             _data.connection_tested_fingerprint.get_ref<const std::string&>() == _fingerprint)
        _state = ConnectionState::TESTED;
    else
        _state = ConnectionState::UNTESTED;
}

// ---- operations ----

bool RoasterProfile::listed() const {
    // Custom recipes and profiles without a catalog id are answered before the hook is needed.
    // Only a profile that names a catalog entry raises ProfileError when the hook is missing.
    auto kind = _data.extra_fields.is_object() ? _data.extra_fields.find("recipe_kind") : _data.extra_fields.end();
    if (_data.extra_fields.is_object() && kind != _data.extra_fields.end() && *kind == "custom") return false;
    auto hooks = profile_hooks();
    const auto cid = _data.catalog_id_text();
    if (!cid) return false;
    if (!hooks->profile_listed) fail("카탈로그 조회가 설치되지 않았습니다: {catalog_id}", {{"catalog_id", *cid}});
    return hooks->profile_listed(cid);
}

bool RoasterProfile::can_control() const {
    return std::any_of(ROAST_CONTROLS.begin(), ROAST_CONTROLS.end(),
                       [&](Control c) { return capability(c) == Capability::APP_WRITE; });
}

// The pointer belongs to this profile and must not outlive it. Null means the roaster has no such
// channel.
const ChannelSpec* RoasterProfile::measurement(std::string_view signal) const {
    for (const ChannelSpec& c : _data.connection.channels)
        if (c.signal == signal) return &c;
    return nullptr;
}

QString RoasterProfile::measurement_label(std::string_view signal) const {
    if (const ChannelSpec* c = measurement(signal); c && !c->label.isEmpty()) return c->label;
    if (signal == "DRUM_TEMP") return QStringLiteral("드럼 온도");
    if (signal == "AUX_TEMP") return QStringLiteral("보조 온도");
    return qs(signal);
}

// Tries the sources in order: nothing for an unavailable control, the command spec for one the app
// writes, the unit entered for manual use, a unit borrowed from an unused command spec, and
// finally plain 0 to 100 %.
std::optional<DisplaySpec> RoasterProfile::display_spec(Control c) const {
    Capability cap = capability(c);
    if (cap == Capability::UNAVAILABLE) return std::nullopt;
    const ControlSpec* spec = _data.connection.control(c);
    if (cap == Capability::APP_WRITE && spec) return DisplaySpec(*spec);
    for (const auto& [word, unit] : _data.manual_control_units)
        if (word == to_string(c)) return DisplaySpec(unit);
    // ManualControlUnit has no offset, so it is folded into both bounds: 0 to 50 with offset 10
    // becomes 10 to 60, and 50 % reads 35 either way.
    if (spec && !spec->unit.isEmpty())
        return DisplaySpec(ManualControlUnit{spec->unit, spec->raw_min + spec->offset, spec->raw_max + spec->offset});
    return DisplaySpec(ManualControlUnit{});
}

double RoasterProfile::maillard_threshold(std::optional<double> charge_temp) const {
    // The threshold moves degree for degree with the charge temperature: with 150 at a reference
    // of 200, charging at 210 gives 160.
    double target = charge_temp ? _data.maillard_bt_c + *charge_temp - _data.maillard_ref_charge_c : _data.maillard_bt_c;
    // Replaced before clamping, so a non-finite charge temperature gives the profile's own value
    // instead of one of the limits.
    if (!std::isfinite(target)) target = _data.maillard_bt_c;
    return std::max(60.0, std::min(260.0, target));
}

double RoasterProfile::sensor_offset(Signal s) const {
    auto it = _data.sensor_offsets.find(std::string(to_string(s)));
    return it != _data.sensor_offsets.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool operator==(const RoasterProfile& a, const RoasterProfile& b) {
    // Comparing the stored form means that a field added to to_dict takes part without a change
    // here. The erased keys are cloud bookkeeping, so a sync that touches only those leaves two
    // profiles equal.
    Json da = a.to_dict(), db = b.to_dict();
    for (const char* key : {"cloud_account", "cloud_sync_hash", "cloud_sync_revision"}) {
        da.erase(key);
        db.erase(key);
    }
    return json_equivalent(da, db);
}

} // namespace kt
