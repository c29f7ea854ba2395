/*
 * Turns a roaster profile into the body of a cloud machine and back, and decides which settings
 * may cross in either direction. Going out, machine_body gathers allow-listed values, sends the
 * connection as parts plus its differences from the catalog defaults, and machine_body_hash
 * digests the result. merge_machine lays a local body over a server record and then removes what
 * must not stay. Coming in, import_machine starts from a fresh catalog profile and applies the
 * record in a fixed order: overrides, connection values, then the sharing rule. The override
 * allow-list serves upload, merge and import alike, so a change to it alters all three.
 */
#include "cloud/machines.h"

#include "core/case_fold.h"
#include "cloud/cloud_api.h"
#include "core/build_info.h"
#include "core/text_util.h"
#include "catalog/catalog.h"
#include "catalog/site_settings.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUuid>
#include <charconv>

#include <QString>
#include <algorithm>
#include <vector>

namespace kt {

namespace {

// Exact, case-sensitive comparison; a caller that wants case ignored has to fold the name first,
// as is_secret_word does.
template <std::size_t N>
bool member(const std::array<std::string_view, N>& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The parts are views into key, so key must outlive them. Empty parts are kept: "a..b" gives "a",
// "" and "b", and an empty key gives one empty part, so parts[0] exists for any input.
std::vector<std::string_view> split_dots(std::string_view key)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A letter of any script or "_", then letters, digits and "_" (Python's identifier rule, narrowed).
bool is_identifier(std::string_view utf8)
{
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    if (text.isEmpty()) return false;
    // fromUtf8 replaces bad bytes instead of failing, so only converting back and comparing
    // reveals them.
    if (text.toUtf8() != QByteArray(utf8.data(), qsizetype(utf8.size()))) return false; // not valid UTF-8
    // Works on whole code points, because a letter outside the 16-bit range would otherwise be
    // tested as two surrogate halves and rejected.
    const auto ucs4 = text.toUcs4();
    bool first = true;
    for (const char32_t c : ucs4) {
        const bool letter = QChar::isLetter(c) || c == U'_';
        if (first ? !letter : !(letter || QChar::isDigit(c))) return false;
        first = false;
    }
    return true;
}

// Full case folding rather than lower-casing, so that spellings differing only in case compare
// equal in any script. The result is matched against SECRET_WORDS as they stand, so those entries
// must already be in folded form.
std::string folded(std::string_view utf8)
{
    return full_case_fold(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))).toStdString();
}

// Whole-word test for one part of a message path; contains_secret_word is the wider one and also
// matches inside a longer key.
bool is_secret_word(std::string_view utf8)
{
    const std::string f = folded(utf8);
    return member(SECRET_WORDS, f);
}

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Values of from win. Only a pair of objects is merged member by member; arrays, scalars and null
// replace the old value whole. {"a":{"x":1,"y":2}} merged with {"a":{"y":3}} gives
// {"a":{"x":1,"y":3}}. A null in from is stored as null and does not delete the member.
void deep_merge(Json& into, const Json& from)
{
    for (auto it = from.begin(); it != from.end(); ++it) {
        auto found = into.find(it.key());
        if (found != into.end() && found->is_object() && it->is_object())
            deep_merge(*found, *it);
        else
            into[it.key()] = *it;
    }
}

// Judges by key name, never by value, and descends through objects and arrays at any depth. A
// matching key goes together with everything below it.
void strip_secrets(Json& value)
{
    if (value.is_object()) {
        // Keys are collected first because erasing during the loop would invalidate its iterator.
        std::vector<std::string> drop;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (contains_secret_word(it.key())) drop.push_back(it.key());
        for (const auto& k : drop) value.erase(k);
        for (auto& v : value) strip_secrets(v);
    } else if (value.is_array()) {
        for (auto& v : value) strip_secrets(v);
    }
}

} // namespace

bool is_machine_param(std::string_view name) { return member(PARAMS, name); }

bool is_command_field(std::string_view name) { return member(ADDRESS_FIELDS, name) || member(COMMAND_EXTRA_FIELDS, name); }

bool contains_secret_word(std::string_view utf8)
{
    const std::string f = folded(utf8);
    return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                       [&](std::string_view w) { return f.find(w) != std::string::npos; });
}

// Decides by the shape of the dotted key: sampling_interval, params.NAME, channels.SIGNAL.FIELD,
// channels.SIGNAL.address.FIELD, controls.CONTROL.FIELD, controls.CONTROL.command.FIELD, or
// controls.CONTROL.command.message followed by one or more free names. A key of any other depth or
// first part is refused. sensor_offsets keys are refused here too, which is why callers treat them
// separately.
bool override_key_allowed(std::string_view key)
{
    const auto parts = split_dots(key);
    const std::size_t n = parts.size();
    if (n == 1) return parts[0] == "sampling_interval";
    // "port" is named on its own here; callers drop a string value for it, since that is a port
    // name and not a number.
    if (parts[0] == "params") return n == 2 && (is_machine_param(parts[1]) || parts[1] == "port");
    if (parts[0] == "channels") {
        if (n < 3 || !member(OVERRIDE_SIGNALS, parts[1])) return false;
        if (n == 3) return member(CHANNEL_FIELDS, parts[2]);
        return n == 4 && parts[2] == "address" && member(ADDRESS_FIELDS, parts[3]);
    }
    if (parts[0] == "controls") {
        if (n < 3 || !member(OVERRIDE_CONTROLS, parts[1])) return false;
        if (n == 3) return member(CONTROL_FIELDS, parts[2]);
        if (parts[2] != "command") return false;
        if (n == 4) return is_command_field(parts[3]);
        if (parts[3] != "message" || n < 5) return false;
        // Message members are free names, not taken from a list, so each part must look like an
        // identifier and must not be a secret word.
        for (std::size_t i = 4; i < n; ++i)
            if (!is_identifier(parts[i]) || is_secret_word(parts[i])) return false;
        return true;
    }
    return false;
}

// Checks key and value together; only scalars and null can pass. Inside a command message a value
// must be the literal "{value}" or null, so controls.X.command.message.level passes with "{value}"
// but not with 5. The exception is a key ending in .message.command, which may hold any string.
bool override_pair_safe(std::string_view key, const Json& value)
{
    if (!override_key_allowed(key)) return false;
    if (value.is_object() || value.is_array()) return false;
    if (key.find(".command.message.") != std::string_view::npos) {
        if (ends_with(key, ".message.command") && value.is_string()) return true;
        return value.is_null() || (value.is_string() && value.get_ref<const std::string&>() == "{value}");
    }
    return true;
}

// Local values win, while server members the local side does not know survive. The removals come
// after the merge because it can bring the unwanted members back from either side.
Json merge_machine(const Json& server, const Json& local)
{
    Json out = server.is_object() ? server : Json::object();
    if (local.is_object()) deep_merge(out, local);

    for (const auto f : SERVER_FIELDS) out.erase(std::string(f));
    // machine_body writes heating_method only for a non-legacy method. Without this line a value
    // left on the server would outlive a local change to a legacy method, and import_method would
    // prefer it to "method".
    if (!local.is_object() || !local.contains("heating_method")) out.erase("heating_method");

    auto overrides = out.find("site_overrides");
    if (overrides != out.end() && overrides->is_object()) {
        const Json* mine = nullptr;
        if (local.is_object()) {
            auto it = local.find("site_overrides");
            if (it != local.end() && it->is_object()) mine = &*it;
        }
        std::vector<std::string> drop;
        for (auto it = overrides->begin(); it != overrides->end(); ++it) {
            const std::string& k = it.key();
            // A known key that is missing locally means the override was undone here, so the
            // server's copy must go. An unknown key is kept, since its absence from the local body
            // says nothing.
            const bool known = override_key_allowed(k) || k.rfind("sensor_offsets.", 0) == 0;
            if (known && !(mine && mine->contains(k))) drop.push_back(k);
        }
        for (const auto& k : drop) overrides->erase(k);
    }

    const auto share = out.find("share_connection");
    // A missing or non-boolean share_connection counts as not sharing.
    const bool sharing = share != out.end() && share->is_boolean() && share->get<bool>();
    auto connection = out.find("connection");
    if (connection != out.end() && connection->is_object()) {
        // Goes even when sharing is on: a url carries the host inside it, and the host travels in
        // its own member.
        connection->erase("url");
        if (!sharing) {
            connection->erase("host");
            connection->erase("port_name");
        }
    }
    if (!sharing) {
        // The same address data can also sit in the overrides under dotted keys, so clearing only
        // the connection object would leave it in the record.
        overrides = out.find("site_overrides");
        if (overrides != out.end() && overrides->is_object())
            for (const char* k : {"params.host", "params.port_name", "params.url"}) overrides->erase(k);
    }

    // Runs last so that it also covers members merged in from the server. Dotted override keys are
    // tested as one string, so a secret word in any part removes the entry.
    strip_secrets(out);
    return out;
}

namespace {
// Helpers of the body and the import (the allow-list helpers are above).
namespace record_detail {

using namespace std::string_view_literals;

// Read by both machine_body and import_machine, so a key added here is uploaded, hashed and
// imported at once. "id" is the exception: it is sent, but left out of the hash and of the import.
constexpr std::array TVL_KEYS = {"id"sv,
                                 "baseline"sv,
                                 "coefficients"sv,
                                 "inter_batch_wait_s"sv,
                                 "auto_drop"sv,
                                 "drop_sensitivity"sv,
                                 "preheat_alarm_min"sv,
                                 "maillard_bt_c"sv,
                                 "fc_bt_c"sv,
                                 "maillard_ref_charge_c"sv,
                                 "manual_control_units"sv};

// Owning copies, unlike split_dots, because import_machine builds paths from the parts and uses
// them as member names.
std::vector<std::string> dotted_parts(const std::string& key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A missing member, an explicit null and a parent that is not an object all give null, so lookups
// can be chained without checks. The reference points into object, which therefore must not be a
// temporary.
const Json& field_of(const Json& object, std::string_view key)
{
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

QString os_name()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QSysInfo::kernelType();
#endif
}

// Sends the connection as separate parts, so that the address can be left out while the rest still
// goes. Without connection info the result is an empty object. The host and a port name are added
// only when share is true.
Json connection_object(const RoasterProfile& profile, bool share)
{
    const ConnectionConfig& conn = profile.connection();
    Json out = Json::object();
    if (!has_connection_info(conn)) return out;
    const Json& params = conn.params;
    for (auto it = params.begin(); it != params.end(); ++it) {
        const Json& v = it.value();
        // Objects, arrays and null are left out even under an allowed name.
        if (is_machine_param(it.key()) && (v.is_string() || v.is_number() || v.is_boolean())) out[it.key()] = v;
    }
    if (conn.driver == "websocket") {
        const Json& raw = field_of(params, "url");
        const QUrl url(raw.is_string() ? qs(raw.get<std::string>()) : QString());
        const QString scheme = url.scheme().toLower();
        const int explicit_port = url.port(-1);
        // A url without a port gets the default of its scheme: 443 for wss, otherwise 80.
        // import_machine reads this value back when it rebuilds the url.
        out["port"] = explicit_port >= 0 ? explicit_port : (scheme == QLatin1String("wss") ? 443 : 80);
        // Scheme, host, port and path are picked one by one, so a query string, fragment or user
        // info in the url is not sent.
        out["path"] = u8(url.path(QUrl::FullyEncoded));
        out["scheme"] = scheme.isEmpty() ? std::string("ws") : u8(scheme);
        if (share && !url.host().isEmpty()) out["host"] = u8(url.host());
        return out;
    }
    const Json& port = field_of(params, "port");
    // A numeric port goes as "port"; a string port is a port name and goes as "port_name", only
    // when sharing.
    if (port.is_number() && !port.is_boolean()) out["port"] = port;
    if (share) {
        const Json& host = field_of(params, "host");
        if (host.is_string()) out["host"] = host;
        if (port.is_string()) out["port_name"] = port;
    }
    return out;
}

// Compares the current connection with the catalog defaults, so a profile that matches its catalog
// model sends few or no overrides. The result passes the same override_pair_safe filter that
// import_machine applies.
Json site_overrides(const RoasterProfile& profile)
{
    const Json defaults = defaults_for(profile);
    const Json current = connection_dict(profile.connection());
    const Json interval = profile.data().sampling_interval;
    const Json values = override_values(defaults, current, interval);
    Json candidates = values;
    const Json base = flat_settings(defaults.at("connection"), defaults.at("sampling_interval"));
    const Json actual = flat_settings(current, interval);
    // A "{value}" slot that the defaults have but the current connection lacks is sent as null.
    // apply_item_override reads that null as a removal; without it the import would bring the
    // default slot back.
    for (auto it = base.begin(); it != base.end(); ++it)
        if (it.key().find(".command.message.") != std::string::npos && it.value() == "{value}" && !actual.contains(it.key()))
            candidates[it.key()] = nullptr;
    Json out = Json::object();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (!override_pair_safe(it.key(), it.value())) continue;
        // A port name would bypass the sharing choice here; connection_object sends it when
        // sharing is on.
        if (it.key() == "params.port" && it.value().is_string()) continue;
        out[it.key()] = it.value();
    }
    // Added after the filter, because override_key_allowed does not accept sensor_offsets keys.
    const Json& offsets = profile.data().sensor_offsets;
    for (const char* s : {"BT", "ET"})
        if (offsets.is_object() && offsets.contains(s)) out[std::string("sensor_offsets.") + s] = offsets.at(s);
    return out;
}

[[noreturn]] void profile_fail(const char* text) { throw ProfileError(QString::fromUtf8(text)); }

[[noreturn]] void record_fail(const std::string& what) { throw MachineRecordError(qs(what)); }

// Unlike field_of, tells a missing member from a null one: only the missing one throws, with the
// quoted key as its text.
const Json& required(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end()) record_fail(std::string("'") + key + "'");
    return *it;
}

// Lets a member of another kind stand where text is expected: a string is taken as it is, and the
// number 12 becomes "12". A non-finite number is refused.
std::string text_form(const Json& v)
{
    if (v.is_string()) return v.get<std::string>();
    JsonLayout layout;
    layout.allow_nan = false;
    return json_dumps(v, layout);
}

// Accepts a number or a string that is a number from first to last character: "12.5" gives 12.5,
// while "12.5 kg", " 12" and "+12" fail. from_chars ignores the locale, so the decimal separator
// is a point everywhere. Booleans fail.
double machine_real_of(const Json& v, const char* key)
{
    if (v.is_number() && !v.is_boolean()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        double out = 0.0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec == std::errc() && ptr == s.data() + s.size()) return out;
    }
    record_fail(std::string("'") + key + "'");
}

std::optional<Method> known_method(const Json& v)
{
    if (!v.is_string()) return std::nullopt;
    return method_from_string(v.get<std::string>());
}

// The catalog's own method outranks the record. From the record, heating_method comes first
// because it holds the exact method, while "method" may hold only the fallback that machine_body
// writes. Unknown words are passed over; the import fails only when no source gives a method.
Method import_method(const CatalogEntry& entry, const Json& record)
{
    if (auto m = known_method(field_of(entry.data(), "roasting_method"))) return *m;
    for (const char* key : {"heating_method", "method"})
        if (auto m = known_method(field_of(record, key))) return *m;
    profile_fail("클라우드 장비의 가열 방식을 알 수 없습니다");
}

// The channel or control object of a stored connection, or end().
Json::iterator find_item(Json& list, const char* id_key, const std::string& name)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->is_object() && field_of(*it, id_key) == name) return it;
    return list.end();
}

// Walks to the parent of the last part, creating missing objects on the way, then sets or erases
// there. path must not be empty. When removing, a missing parent ends the walk, so no empty
// objects are left behind. A parent of another kind throws.
void set_at_path(Json& item, const std::vector<std::string>& path, const Json& value, bool remove)
{
    Json* node = &item;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!node->is_object()) record_fail(path[i] + ": 객체가 아닙니다");
        if (!node->contains(path[i])) {
            if (remove) return;
            (*node)[path[i]] = Json::object();
        }
        node = &(*node)[path[i]];
    }
    if (!node->is_object()) record_fail(path.back() + ": 객체가 아닙니다");
    if (remove) node->erase(path.back());
    else (*node)[path.back()] = value;
}

void apply_item_override(Json& connection, const std::vector<std::string>& parts, const std::string& key, const Json& value)
{
    const bool channel = parts[0] == "channels";
    const char* id_key = channel ? "signal" : "control";
    Json& list = connection[channel ? "channels" : "controls"];
    if (!list.is_array()) record_fail(key + ": 목록이 아닙니다");
    auto item = find_item(list, id_key, parts[1]);
    // "enabled" is not stored as a field: true adds an empty item if there is none, false erases
    // the item, and any other combination changes nothing.
    if (parts.size() == 3 && parts[2] == "enabled") {
        if (value == true && item == list.end()) {
            Json fresh = Json::object();
            fresh[id_key] = parts[1];
            fresh[channel ? "address" : "command"] = Json::object();
            list.push_back(std::move(fresh));
        } else if (value == false && item != list.end()) {
            list.erase(item);
        }
        return;
    }
    // Overrides for an absent item are ignored. As the ".enabled" keys are applied first, this
    // also drops the remaining overrides of an item that was just switched off.
    if (item == list.end()) return;
    // Skips the list and the item name: controls.X.command.message.level becomes command, message,
    // level.
    const std::vector<std::string> path(parts.begin() + 2, parts.end());
    // Null means removal only inside a command message; anywhere else it is stored as a value.
    const bool remove = value.is_null() && key.find(".command.message.") != std::string::npos;
    set_at_path(*item, path, value, remove);
}

} // namespace record_detail
} // namespace

using namespace record_detail;

bool is_machine_id(const Json& value)
{
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_valid_machine_record(const Json& record)
{
    if (!record.is_object() || !is_machine_id(field_of(record, "machine_id"))) return false;
    const Json& rev = field_of(record, "revision");
    // 1 passes, while 0 and 1.0 fail, the latter because JSON reads it as a floating-point number.
    return rev.is_number_integer() && !rev.is_boolean() && rev.get<std::int64_t>() > 0;
}

std::string ensure_machine_id(ProfileData& data)
{
    // Only null and the empty string count as having no id. Any other stored value is checked
    // below and never replaced. Id128 gives 32 digits without braces or dashes, the form
    // is_machine_id expects.
    if (data.cloud_machine_id.is_null() || (data.cloud_machine_id.is_string() && data.cloud_machine_id.get<std::string>().empty()))
        data.cloud_machine_id = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    if (!is_machine_id(data.cloud_machine_id)) profile_fail("클라우드 장비 ID 형식이 잘못됐습니다");
    return data.cloud_machine_id.get<std::string>();
}

// Reads only: it neither creates an id nor checks its form. A value that is not a string counts as
// no id.
std::optional<std::string> machine_id_of(const RoasterProfile& profile)
{
    const Json& id = profile.data().cloud_machine_id;
    if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
    return std::nullopt;
}

std::optional<QString> machine_id_text(const RoasterProfile& profile)
{
    const auto id = machine_id_of(profile);
    return id ? std::optional<QString>(qs(*id)) : std::nullopt;
}

std::string ensure_machine_id(RoasterProfile& profile)
{
    ProfileData data = profile.data();
    const bool had = !data.cloud_machine_id.is_null();
    std::string id = ensure_machine_id(data);
    if (!had) profile = RoasterProfile::create(std::move(data));
    return id;
}

// Members without a usable value are sent as null or "" instead of being left out, so the body
// keeps its shape; heating_method and the single tvl_settings keys are the exceptions. Anything
// added here also enters the sync hash unless machine_body_hash erases it.
Json machine_body(const RoasterProfile& profile)
{
    const ProfileData& d = profile.data();
    QString name;
    try {
        name = normalize_machine_name(Json(u8(d.name)));
    } catch (const CloudError& e) {
        // Callers of this function handle a bad name as a ProfileError, so the CloudError is
        // converted with its text unchanged.
        throw ProfileError(e.message());
    }
    const auto catalog_id = d.catalog_id_text();
    const std::optional<CatalogEntry> entry = catalog_id ? catalog_entry(*catalog_id) : std::nullopt;
    const bool share = d.cloud_share_connection;

    Json body = Json::object();
    body["name"] = u8(name);
    body["catalog_id"] = catalog_id ? Json(*catalog_id) : Json();
    body["catalog_revision"] = d.catalog_revision.is_number_integer() ? d.catalog_revision : Json();
    body["brand"] = entry ? field_of(entry->data(), "brand") : Json("");
    if (!body["brand"].is_string()) body["brand"] = "";
    // The catalog's model name is preferred; the profile's own is used for a machine without an
    // entry or with no text there. The brand has no such fallback and becomes "".
    body["model"] = entry && field_of(entry->data(), "model").is_string() ? field_of(entry->data(), "model") : Json(u8(d.model));
    body["method"] = std::string(to_string(cloud_method_fallback(d.method)));
    body["max_load_g"] = d.max_load_g;
    Json sensors = Json::array();
    const ChannelSpec* aux = nullptr;
    for (const ChannelSpec& ch : d.connection.channels) {
        const auto sig = signal_from_string(ch.signal);
        if (sig && is_temperature_signal(*sig)) sensors.push_back(ch.signal);
        // The first AUX_TEMP channel supplies the label; later ones still appear in sensors but do
        // not change it.
        if (!aux && ch.signal == "AUX_TEMP") aux = &ch;
    }
    body["sensors"] = std::move(sensors);
    body["aux_label"] = aux ? Json(u8(aux->label.isEmpty() ? QStringLiteral("보조 온도") : aux->label)) : Json();
    Json controls = Json::object();
    for (Control c : ROAST_CONTROLS) {
        const Capability cap = d.capability(c);
        // An unavailable control is sent as null. import_machine accepts only the words app_write
        // and device_manual, so null leaves the catalog's capability in place.
        controls[std::string(to_string(c))] = cap == Capability::UNAVAILABLE ? Json() : Json(std::string(to_string(cap)));
    }
    body["controls"] = std::move(controls);
    Json transport = Json{{"driver", d.connection.driver}};
    if (d.connection.params.is_object() && d.connection.params.contains("mode")) transport["mode"] = d.connection.params.at("mode");
    body["transport"] = std::move(transport);
    body["connection"] = connection_object(profile, share);
    body["share_connection"] = share;
    body["site_overrides"] = site_overrides(profile);
    body["app"] = Json{{"version", PROGRAM_VERSION}, {"os", u8(os_name())}};
    body["last_connected_at"] = d.last_connected_at.is_string() ? d.last_connected_at : Json();
    body["notes"] = u8(d.notes);
    // Taken from the stored form rather than from fields, so import_machine can write the same
    // values straight back under the same keys. Keys absent there are left out.
    const Json stored = profile.to_dict();
    Json tvl = Json::object();
    for (std::string_view key : TVL_KEYS)
        if (const auto it = stored.find(key); it != stored.end()) tvl[std::string(key)] = *it;
    body["tvl_settings"] = std::move(tvl);
    const Json& builtin = field_of(d.extra_fields, "builtin_source_id");
    body["builtin_source_id"] = builtin.is_string() ? builtin : Json();
    if (!is_cloud_legacy_method(d.method)) body["heating_method"] = std::string(to_string(d.method));
    return body;
}

// Leaves out what can differ while the machine's settings are the same, so two bodies that differ
// only in app version or last connection time have equal hashes. Works on a copy; the caller's
// body stays complete for sending.
std::string machine_body_hash(const Json& body)
{
    Json copy = body;
    copy.erase("app");
    copy.erase("last_connected_at");
    // contains comes first because operator[] would insert a null tvl_settings and change the
    // hash.
    if (copy.contains("tvl_settings") && copy["tvl_settings"].is_object()) copy["tvl_settings"].erase("id");
    JsonLayout layout;
    // Sorting makes the hash independent of the order in which members were added. Text outside
    // ASCII is hashed as UTF-8, not as escapes. Any change to this layout changes the hash of
    // every machine.
    layout.sort_keys = true;
    layout.ensure_ascii = false;
    layout.allow_nan = false;
    const std::string text = json_dumps(copy, layout);
    // fromRawData does not copy, so text has to live until the hash is computed.
    return QCryptographicHash::hash(QByteArray::fromRawData(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string machine_sync_hash(const RoasterProfile& profile) { return machine_body_hash(machine_body(profile)); }

// Works on the stored JSON form of a fresh catalog profile and reads it back at the end, so the
// profile's own parsing applies to everything taken from the record. Later steps overwrite earlier
// ones, so their order decides which source wins.
RoasterProfile import_machine(const Json& record)
{
    try {
        if (!record.is_object()) record_fail("클라우드 기기 항목이 객체가 아닙니다");
        // Missing and null are accepted; only another kind fails. After this check the code below
        // can treat each of the five as an object or nothing.
        for (const char* key : {"transport", "site_overrides", "connection", "controls", "tvl_settings"}) {
            const Json& v = field_of(record, key);
            if (!v.is_null() && !v.is_object()) profile_fail("클라우드 기기 설정 형식이 잘못됐습니다");
        }
        const Json& catalog_id = field_of(record, "catalog_id");
        const std::optional<CatalogEntry> entry =
            catalog_id.is_string() ? catalog_entry(catalog_id.get<std::string>()) : std::nullopt;
        if (!entry || !entry->selectable())
            profile_fail("이 장비의 카탈로그 기종을 찾을 수 없습니다. 지원 기종을 먼저 확인하세요.");

        const QString name = qs(text_form(required(record, "name")));
        const double max_load = machine_real_of(required(record, "max_load_g"), "max_load_g");
        const Method method = import_method(*entry, record);
        const std::string fresh_id = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
        const RoasterProfile fresh = entry->to_profile(fresh_id, name, max_load, method);
        Json stored = fresh.to_dict();
        const Json defaults = defaults_for(fresh);
        // Copies, put back at the end: inserting into an ordered_json moves its members.
        Json connection = stored["connection"];
        Json params = connection.contains("params") && connection["params"].is_object() ? connection["params"] : Json::object();
        // apply_item_override needs both lists as arrays, even when the catalog model has none.
        for (const char* list : {"channels", "controls"})
            if (!connection.contains(list)) connection[list] = Json::array();
        const std::string driver = connection.value("driver", std::string());
        const bool websocket = driver == "websocket";

        const Json& transport = field_of(record, "transport");
        // The catalog decides the driver. A record without one is accepted, but a different one
        // fails, as its settings would not fit this connection.
        if (const Json& want = field_of(transport, "driver"); !want.is_null() && want != driver)
            profile_fail("카탈로그 기종과 클라우드의 통신 방식이 다릅니다. 장비 설정을 확인하세요.");
        if (driver == "modbus")
            if (const Json& mode = field_of(transport, "mode"); !mode.is_null()) params["mode"] = mode;

        // ".enabled" first so an added item exists before its fields are set.
        std::vector<std::pair<std::string, Json>> overrides;
        if (const Json& o = field_of(record, "site_overrides"); o.is_object())
            for (auto it = o.begin(); it != o.end(); ++it) overrides.emplace_back(it.key(), it.value());
        // Within each group keys are in byte order, so the result does not depend on the order of
        // members in the record.
        std::sort(overrides.begin(), overrides.end(), [](const auto& a, const auto& b) {
            const bool ea = ends_with(a.first, ".enabled"), eb = ends_with(b.first, ".enabled");
            return ea != eb ? ea : a.first < b.first;
        });
        for (const auto& [key, value] : overrides) {
            if (key == "sensor_offsets.BT" || key == "sensor_offsets.ET") {
                if (!stored["sensor_offsets"].is_object()) stored["sensor_offsets"] = Json::object();
                // 15 is the length of "sensor_offsets.", so "sensor_offsets.BT" leaves "BT".
                stored["sensor_offsets"][key.substr(15)] = value;
                continue;
            }
            // An unsuitable entry is skipped without an error, so one unknown key does not stop
            // the import.
            if (!override_pair_safe(key, value)) continue;
            if (key == "sampling_interval") {
                stored["sampling_interval"] = value;
                continue;
            }
            const auto parts = dotted_parts(key);
            if (parts[0] == "params") {
                if (parts[1] == "port" && value.is_string()) continue;
                params[parts[1]] = value;
                continue;
            }
            apply_item_override(connection, parts, key, value);
        }

        const Json& cloud_connection = field_of(record, "connection");
        if (cloud_connection.is_object()) {
            // Applied after the overrides, so a value in the connection object wins over the same
            // params override. For a websocket the path belongs to the url built below.
            for (std::string_view key : PARAMS) {
                if (websocket && key == "path") continue;
                if (const auto it = cloud_connection.find(key); it != cloud_connection.end()) params[std::string(key)] = *it;
            }
            const Json& port = field_of(cloud_connection, "port");
            if (!websocket && port.is_number_integer() && !port.is_boolean()) params["port"] = port;
        }

        const bool share = field_of(record, "share_connection") == true;
        // Without sharing, or for a websocket whose host sits in the url, an existing host is
        // emptied instead of keeping the catalog's value. A shared port_name replaces the port set
        // above.
        if (share && !websocket) {
            if (const Json& host = field_of(cloud_connection, "host"); cloud_connection.contains("host")) params["host"] = host;
            if (cloud_connection.is_object() && cloud_connection.contains("port_name"))
                params["port"] = cloud_connection.at("port_name");
        } else if (params.contains("host")) {
            params["host"] = "";
        }
        // A string port is an address too, so it is blanked when the machine does not share its
        // connection, even if it came from the catalog.
        if (!share && params.contains("port") && params["port"].is_string()) params["port"] = "";
        if (websocket) {
            const Json& scheme = field_of(cloud_connection, "scheme");
            const Json& host = field_of(cloud_connection, "host");
            const Json& port = field_of(cloud_connection, "port");
            const Json& path = field_of(cloud_connection, "path");
            params["url"] = (scheme.is_null() ? std::string("ws") : text_form(scheme)) + "://" +
                            (share && !host.is_null() ? text_form(host) : std::string()) + ":" +
                            (port.is_null() ? std::string("80") : text_form(port)) +
                            (path.is_null() ? std::string() : text_form(path));
        }

        stored["cloud_machine_id"] = required(record, "machine_id");
        stored["cloud_registered"] = true;
        stored["cloud_import_pending"] = true;
        stored["cloud_share_connection"] = share;
        stored["last_connected_at"] = field_of(record, "last_connected_at");
        // Results of a connection test are not carried over: the imported profile starts as
        // unverified, with no test time or fingerprint.
        stored["verified"] = false;
        stored["connection_tested_at"] = nullptr;
        stored["connection_tested_fingerprint"] = nullptr;
        const Json& notes = field_of(record, "notes");
        stored["notes"] = notes.is_null() ? std::string() : text_form(notes);
        stored["field_defaults"] = defaults;
        if (const Json& b = field_of(record, "builtin_source_id"); b.is_string()) stored["builtin_source_id"] = b;
        // Has to follow the last change to params, including the url, and come before connection
        // is moved into stored.
        connection["params"] = params;
        // Runs after the overrides, so an AUX_TEMP channel added by one gets its label as well. An
        // empty label leaves the present one.
        if (const Json& label = field_of(record, "aux_label"); label.is_string() && !label.get<std::string>().empty())
            if (auto aux = find_item(connection["channels"], "signal", "AUX_TEMP"); aux != connection["channels"].end())
                (*aux)["label"] = label;

        // This reference points into stored, so no member may be added to stored until the loop
        // below is done with it.
        Json& caps = stored["control_capabilities"];
        const Json& cloud_controls = field_of(record, "controls");
        const Json& entry_controls = field_of(entry->data(), "controls");
        for (std::string_view c : OVERRIDE_CONTROLS) {
            const std::string word(c);
            const Json& v = field_of(cloud_controls, word);
            if (v == "app_write" || v == "device_manual") caps[word] = v;
            // Comes second so that the catalog wins: a control it marks unavailable stays so,
            // whatever the record says.
            if (field_of(field_of(entry_controls, word), "capability") == "unavailable") caps[word] = "unavailable";
        }

        stored["connection"] = std::move(connection);
        if (const Json& tvl = field_of(record, "tvl_settings"); tvl.is_object())
            for (std::string_view key : TVL_KEYS)
                if (key != "id")
                    if (const auto it = tvl.find(key); it != tvl.end()) stored[std::string(key)] = *it;

        // The overrides are taken against the connection as the profile reads it (items added by an
        // override get their default members), so the stored pair always agrees.
        stored["field_defaults"] = Json::object();
        stored["field_overrides"] = Json::object();
        const RoasterProfile plain = RoasterProfile::from_dict(stored);
        stored["connection"] = connection_dict(plain.connection());
        stored["field_defaults"] = defaults;
        // The same comparison that site_overrides makes, so the stored overrides and a later
        // upload are derived in one way.
        stored["field_overrides"] = override_values(defaults, stored["connection"], stored["sampling_interval"]);
        RoasterProfile profile = RoasterProfile::from_dict(stored);
        // A machine_id of the wrong form fails here at the latest, as a ProfileError.
        ensure_machine_id(profile);
        return profile;
    } catch (const nlohmann::json::exception& e) {
        // A value of the wrong kind met by the JSON library becomes the documented error type.
        // ProfileError and MachineRecordError pass through unchanged.
        throw MachineRecordError(QString::fromUtf8(e.what()));
    }
}

} // namespace kt
