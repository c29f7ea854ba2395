/*
 * Converts between a local roaster profile and the record the cloud keeps for a machine. Going
 * out, machine_body gathers the profile's fields, its connection and its differences from the
 * catalog defaults, and machine_body_hash reduces that body to a digest that ignores volatile
 * members. Coming in, import_machine starts from a fresh catalog profile and lays the record's
 * overrides, connection and settings over it in a fixed order. Both directions pass override keys
 * through the same allow-list, and both withhold host names and text ports unless sharing is on.
 * Failures surface as ProfileError or MachineRecordError.
 */
#include "cloud/machine_record.h"

#include "cloud/cloud_api.h"
#include "core/build_info.h"
#include "core/case_fold.h"
#include "core/text_util.h"
#include "roasters/catalog.h"
#include "roasters/site_settings.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace kt {

namespace {

using namespace std::string_view_literals;

// Connection parameters that may travel under their own names. "host", "port" and "url" are left
// out on purpose of the copy loops: they depend on sharing or on the value's type and are handled
// one by one.
constexpr std::array PARAMS = {"baudrate"sv, "bytesize"sv, "channel"sv, "command_node"sv, "connect_timeout"sv,
                               "data_command"sv, "data_node"sv, "hub_port"sv, "id_node"sv, "machine_id"sv,
                               "machine_node"sv, "mode"sv, "parity"sv, "path"sv, "rack"sv, "request_timeout"sv,
                               "retries"sv, "serial_number"sv, "slot"sv, "stopbits"sv, "timeout"sv, "unit_id"sv};
constexpr std::array CHANNEL_FIELDS = {"enabled"sv, "label"sv, "offset"sv, "scale"sv, "unit"sv};
constexpr std::array ADDRESS_FIELDS = {"area"sv,     "bit"sv,   "byte_order"sv, "channel"sv,  "db"sv,
                                       "format"sv,   "function"sv, "hub_port"sv, "index"sv,    "node"sv,
                                       "register"sv, "serial_number"sv, "start"sv, "type"sv,   "unit_id"sv,
                                       "word_order"sv};
// Must be in case-folded form, since is_secret_word folds the key part before it compares.
constexpr std::array SECRET_WORDS = {"token"sv, "password"sv, "secret"sv, "authorization"sv, "credential"sv};
constexpr std::array OVERRIDE_SIGNALS = {"BT"sv, "ET"sv, "DRUM_TEMP"sv, "AUX_TEMP"sv};
constexpr std::array OVERRIDE_CONTROLS = {"heat"sv, "air"sv, "drum"sv};
constexpr std::array CONTROL_FIELDS = {"enabled"sv, "raw_min"sv, "raw_max"sv, "unit"sv};
// Top-level profile members that travel together as "tvl_settings". The "id" is sent too, but it
// is left out of the hash and ignored on import.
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

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

// An address can sit directly in a command, so the address fields are accepted next to "op" and
// "template".
bool is_command_field(std::string_view f) { return f == "op" || f == "template" || among(ADDRESS_FIELDS, f); }

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty key gives one empty part. The
// result therefore has at least one element, which lets callers read the first without a check.
std::vector<std::string> split_dots(const std::string& key)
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

bool is_identifier(const std::string& part)
{
    const QString s = qs(part);
    if (s.isEmpty()) return false;
    // Works on whole code points, so a letter stored as a surrogate pair is judged as one
    // character.
    const auto ucs = s.toUcs4();
    for (qsizetype i = 0; i < ucs.size(); ++i) {
        const char32_t c = ucs[i];
        const bool letter = QChar::isLetter(c) || c == U'_';
        // A digit may follow but not lead: "fan1" passes, "1fan" does not.
        if (i == 0 ? !letter : !(letter || QChar::isDigit(c))) return false;
    }
    return true;
}

bool is_secret_word(const std::string& part)
{
    const std::string folded = u8(full_case_fold(qs(part)));
    return among(SECRET_WORDS, folded);
}

// Decides by the key's shape alone; safe_override looks at the value. Accepted are, for example,
// "params.port", "channels.BT.offset", "channels.BT.address.register" and
// "controls.heat.command.op". A key that fits no branch is refused, so a new setting does not
// travel until it is listed here.
bool allowed_override_key(const std::string& key)
{
    if (key == "sampling_interval") return true;
    const auto p = split_dots(key);
    if (p.size() == 2 && p[0] == "params") return p[1] == "port" || among(PARAMS, p[1]);
    if (p[0] == "channels" && p.size() >= 3 && among(OVERRIDE_SIGNALS, p[1])) {
        if (p.size() == 3) return among(CHANNEL_FIELDS, p[2]);
        return p.size() == 4 && p[2] == "address" && among(ADDRESS_FIELDS, p[3]);
    }
    if (p[0] == "controls" && p.size() >= 3 && among(OVERRIDE_CONTROLS, p[1])) {
        if (p.size() == 3) return among(CONTROL_FIELDS, p[2]);
        if (p[2] != "command") return false;
        if (p.size() == 4) return is_command_field(p[3]);
        // At least one name must follow "message"; the message object as a whole cannot be
        // overridden.
        if (p[3] != "message" || p.size() < 5) return false;
        // Message field names are free-form, so they are tested by form and against the secret
        // words at each depth instead of against a list.
        for (std::size_t i = 4; i < p.size(); ++i)
            if (!is_identifier(p[i]) || is_secret_word(p[i])) return false;
        return true;
    }
    return false;
}

bool ends_with(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Used both when sending and when importing, so a key refused here is neither published nor
// applied. Objects and arrays are refused because an override stands for a single leaf value.
bool safe_override(const std::string& key, const Json& value)
{
    if (!allowed_override_key(key) || value.is_object() || value.is_array()) return false;
    // Inside a message, a text is accepted when the key ends in ".message.command"; otherwise the
    // value must be null, which marks a removal, or the placeholder "{value}". So
    // "controls.heat.command.message.power" passes with "{value}" but is refused with 5.
    if (key.find(".command.message.") != std::string::npos)
        return (ends_with(key, ".message.command") && value.is_string()) || value.is_null() || value == "{value}";
    return true;
}

const Json& member(const Json& object, std::string_view key)
{
    // Static so that the returned reference stays valid after the call.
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

// Gives an empty object when the profile has no connection details. The share flag governs the
// host and a port given as text; numeric ports and the listed parameters go out either way.
Json connection_object(const RoasterProfile& profile, bool share)
{
    const ConnectionConfig& conn = profile.connection();
    Json out = Json::object();
    if (!has_connection_info(conn)) return out;
    const Json& params = conn.params;
    for (auto it = params.begin(); it != params.end(); ++it) {
        const Json& v = it.value();
        if (among(PARAMS, it.key()) && (v.is_string() || v.is_number() || v.is_boolean())) out[it.key()] = v;
    }
    if (conn.driver == "websocket") {
        const Json& raw = member(params, "url");
        const QUrl url(raw.is_string() ? qs(raw.get<std::string>()) : QString());
        const QString scheme = url.scheme().toLower();
        const int explicit_port = url.port(-1);
        // An explicit port wins; without one the scheme decides, 443 for wss and 80 for the rest,
        // including an empty or unreadable url.
        out["port"] = explicit_port >= 0 ? explicit_port : (scheme == QLatin1String("wss") ? 443 : 80);
        out["path"] = u8(url.path(QUrl::FullyEncoded));
        out["scheme"] = scheme.isEmpty() ? std::string("ws") : u8(scheme);
        if (share && !url.host().isEmpty()) out["host"] = u8(url.host());
        return out;
    }
    const Json& port = member(params, "port");
    if (port.is_number() && !port.is_boolean()) out["port"] = port;
    if (share) {
        const Json& host = member(params, "host");
        if (host.is_string()) out["host"] = host;
        // A port given as text goes under a name of its own, so "port" holds a number here.
        if (port.is_string()) out["port_name"] = port;
    }
    return out;
}

// Collects what differs from the catalog defaults as flat dotted keys, then filters them through
// safe_override. The result is what import_machine later replays onto a fresh profile.
Json site_overrides(const RoasterProfile& profile)
{
    const Json defaults = defaults_for(profile);
    const Json current = connection_dict(profile.connection());
    const Json interval = profile.data().sampling_interval;
    const Json values = override_values(defaults, current, interval);
    Json candidates = values;
    const Json base = flat_settings(defaults.at("connection"), defaults.at("sampling_interval"));
    const Json actual = flat_settings(current, interval);
    // A "{value}" field that the defaults have and this profile dropped is sent as null. Without
    // that entry the import would start from the defaults and bring the field back;
    // apply_item_override erases it when it meets the null.
    for (auto it = base.begin(); it != base.end(); ++it)
        if (it.key().find(".command.message.") != std::string::npos && it.value() == "{value}" && !actual.contains(it.key()))
            candidates[it.key()] = nullptr;
    Json out = Json::object();
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (!safe_override(it.key(), it.value())) continue;
        // A text port must not leave by this route, since connection_object sends it when sharing
        // is on and withholds it otherwise.
        if (it.key() == "params.port" && it.value().is_string()) continue;
        out[it.key()] = it.value();
    }
    // Sensor offsets live outside the connection, so they are added by hand under a prefix that
    // the import looks for.
    const Json& offsets = profile.data().sensor_offsets;
    for (const char* s : {"BT", "ET"})
        if (offsets.is_object() && offsets.contains(s)) out[std::string("sensor_offsets.") + s] = offsets.at(s);
    return out;
}

// Marked noreturn, like record_fail below, so functions that return a value may end in a call to
// it.
[[noreturn]] void profile_fail(const char* text) { throw ProfileError(QString::fromUtf8(text)); }

[[noreturn]] void record_fail(const std::string& what) { throw MachineRecordError(qs(what)); }

// Tests presence, not content: a member holding null is returned. The record must already be known
// to be an object.
const Json& required(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end()) record_fail(std::string("'") + key + "'");
    return *it;
}

// Texts come out without quotes and other values as JSON, so a port 8080 or "8080" reads the same
// when a url is put together.
std::string text_form(const Json& v)
{
    if (v.is_string()) return v.get<std::string>();
    JsonLayout layout;
    layout.allow_nan = false;
    return json_dumps(v, layout);
}

double real_of(const Json& v, const char* key)
{
    if (v.is_number() && !v.is_boolean()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        double out = 0.0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be consumed: "12.5" is taken, "12.5kg" and " 12.5" raise the error.
        // Nothing falls back to 0 here, because a wrong load limit should stop the import.
        if (ec == std::errc() && ptr == s.data() + s.size()) return out;
    }
    record_fail(std::string("'") + key + "'");
}

std::optional<Method> known_method(const Json& v)
{
    if (!v.is_string()) return std::nullopt;
    return method_from_string(v.get<std::string>());
}

// The catalog's own method goes first. Of the record's two, "heating_method" must be read before
// "method", because machine_body puts a cloud fallback in "method" and adds the real one as
// "heating_method" when the two vocabularies differ.
Method import_method(const CatalogEntry& entry, const Json& record)
{
    if (auto m = known_method(member(entry.data(), "roasting_method"))) return *m;
    for (const char* key : {"heating_method", "method"})
        if (auto m = known_method(member(record, key))) return *m;
    profile_fail("클라우드 장비의 가열 방식을 알 수 없습니다");
}

// The channel or control object of a stored connection, or end().
Json::iterator find_item(Json& list, const char* id_key, const std::string& name)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->is_object() && member(*it, id_key) == name) return it;
    return list.end();
}

// Walks to the parent of the last path part and sets or erases the member there. For command,
// message, power it enters "command" and "message" and then touches "power". The path must not be
// empty.
void set_at_path(Json& item, const std::vector<std::string>& path, const Json& value, bool remove)
{
    Json* node = &item;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!node->is_object()) record_fail(path[i] + ": 객체가 아닙니다");
        if (!node->contains(path[i])) {
            // A removal must not create the objects on the way; with a parent missing there is
            // nothing to erase.
            if (remove) return;
            (*node)[path[i]] = Json::object();
        }
        node = &(*node)[path[i]];
    }
    if (!node->is_object()) record_fail(path.back() + ": 객체가 아닙니다");
    if (remove) node->erase(path.back());
    else (*node)[path.back()] = value;
}

// Expects a key that passed safe_override, which guarantees at least three parts and a first part
// of "channels" or "controls". Works directly on the list inside connection.
void apply_item_override(Json& connection, const std::vector<std::string>& parts, const std::string& key, const Json& value)
{
    const bool channel = parts[0] == "channels";
    const char* id_key = channel ? "signal" : "control";
    Json& list = connection[channel ? "channels" : "controls"];
    if (!list.is_array()) record_fail(key + ": 목록이 아닙니다");
    auto item = find_item(list, id_key, parts[1]);
    // "enabled" is not stored as a field: it stands for the item's presence in the list. True adds
    // a bare item if none exists, false removes an existing one, and other combinations change
    // nothing.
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
    // Fields of an item that is absent, or that an "enabled" false has just removed, are dropped
    // instead of reviving it.
    if (item == list.end()) return;
    const std::vector<std::string> path(parts.begin() + 2, parts.end());
    // Null means removal inside a command message only; elsewhere it is written as an ordinary
    // value.
    const bool remove = value.is_null() && key.find(".command.message.") != std::string::npos;
    set_at_path(*item, path, value, remove);
}

} // namespace

// Exactly 32 lower-case hex digits, the form of a UUID without braces and dashes. Upper-case
// digits fail.
bool is_machine_id(const Json& value)
{
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks identity and revision only, so the import still has to check the settings. Revision 1 is
// the lowest accepted; 0, 1.0 and "1" are refused.
bool is_valid_machine_record(const Json& record)
{
    if (!record.is_object() || !is_machine_id(member(record, "machine_id"))) return false;
    const Json& rev = member(record, "revision");
    return rev.is_number_integer() && !rev.is_boolean() && rev.get<std::int64_t>() > 0;
}

std::string ensure_machine_id(ProfileData& data)
{
    // A missing or empty id is filled in, while a malformed one raises an error below; replacing
    // it would silently cut the tie to an existing cloud machine.
    if (data.cloud_machine_id.is_null() || (data.cloud_machine_id.is_string() && data.cloud_machine_id.get<std::string>().empty()))
        data.cloud_machine_id = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    if (!is_machine_id(data.cloud_machine_id)) profile_fail("클라우드 장비 ID 형식이 잘못됐습니다");
    return data.cloud_machine_id.get<std::string>();
}

std::string ensure_machine_id(RoasterProfile& profile)
{
    // Works on a copy of the data; when the id was null, the caller's profile is replaced by one
    // built from that copy, new id included.
    ProfileData data = profile.data();
    const bool had = !data.cloud_machine_id.is_null();
    std::string id = ensure_machine_id(data);
    if (!had) profile = RoasterProfile::create(std::move(data));
    return id;
}

// Builds the complete body to send. Most absent values go out as explicit nulls or empty texts, so
// the set of members stays nearly constant and the hash depends on their values. Raises
// ProfileError when the name cannot be normalized.
Json machine_body(const RoasterProfile& profile)
{
    const ProfileData& d = profile.data();
    QString name;
    try {
        name = normalize_machine_name(Json(u8(d.name)));
    } catch (const CloudError& e) {
        throw ProfileError(e.message());
    }
    const auto catalog_id = d.catalog_id_text();
    // Stays empty without a catalog id; brand then becomes an empty text and model comes from the
    // profile itself.
    const std::optional<CatalogEntry> entry = catalog_id ? catalog_entry(*catalog_id) : std::nullopt;
    const bool share = d.cloud_share_connection;

    Json body = Json::object();
    body["name"] = u8(name);
    body["catalog_id"] = catalog_id ? Json(*catalog_id) : Json();
    body["catalog_revision"] = d.catalog_revision.is_number_integer() ? d.catalog_revision : Json();
    body["brand"] = entry ? member(entry->data(), "brand") : Json("");
    if (!body["brand"].is_string()) body["brand"] = "";
    body["model"] = entry && member(entry->data(), "model").is_string() ? member(entry->data(), "model") : Json(u8(d.model));
    // The method in the cloud's older vocabulary. When the profile's method is outside it, the
    // exact one is added as "heating_method" at the end.
    body["method"] = std::string(to_string(cloud_method_fallback(d.method)));
    body["max_load_g"] = d.max_load_g;
    Json sensors = Json::array();
    const ChannelSpec* aux = nullptr;
    for (const ChannelSpec& ch : d.connection.channels) {
        const auto sig = signal_from_string(ch.signal);
        // Unknown signal names and those that are not temperatures are left out; the order is that
        // of the channels.
        if (sig && is_temperature_signal(*sig)) sensors.push_back(ch.signal);
        if (!aux && ch.signal == "AUX_TEMP") aux = &ch;
    }
    body["sensors"] = std::move(sensors);
    body["aux_label"] = aux ? Json(u8(aux->label.isEmpty() ? QStringLiteral("보조 온도") : aux->label)) : Json();
    Json controls = Json::object();
    for (Control c : ROAST_CONTROLS) {
        const Capability cap = d.capability(c);
        // An unavailable control goes out as null, not as a word, and the import then leaves the
        // catalog's capability in place.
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
    // Read from the stored form so that the names match what the import writes back; keys the
    // profile does not store are omitted.
    const Json stored = profile.to_dict();
    Json tvl = Json::object();
    for (std::string_view key : TVL_KEYS)
        if (const auto it = stored.find(key); it != stored.end()) tvl[std::string(key)] = *it;
    body["tvl_settings"] = std::move(tvl);
    const Json& builtin = member(d.extra_fields, "builtin_source_id");
    body["builtin_source_id"] = builtin.is_string() ? builtin : Json();
    if (!is_cloud_legacy_method(d.method)) body["heating_method"] = std::string(to_string(d.method));
    return body;
}

// Expects the result of machine_body and works on a copy. Two bodies that differ only in app, last
// connection time or local profile id give the same digest, so an upgrade or a reconnect does not
// look like a change of settings.
std::string machine_body_hash(const Json& body)
{
    Json copy = body;
    copy.erase("app");
    copy.erase("last_connected_at");
    if (copy.contains("tvl_settings") && copy["tvl_settings"].is_object()) copy["tvl_settings"].erase("id");
    JsonLayout layout;
    // Sorted keys make the digest independent of insertion order. Changing any of these layout
    // options changes the digests of unchanged machines.
    layout.sort_keys = true;
    layout.ensure_ascii = false;
    layout.allow_nan = false;
    const std::string text = json_dumps(copy, layout);
    // fromRawData does not copy, so text has to live until the hash is done.
    return QCryptographicHash::hash(QByteArray::fromRawData(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string machine_sync_hash(const RoasterProfile& profile) { return machine_body_hash(machine_body(profile)); }

RoasterProfile import_machine(const Json& record)
{
    try {
        if (!record.is_object()) record_fail("클라우드 기기 항목이 객체가 아닙니다");
        // Null or absent is accepted and reads as empty later; another type stops the import
        // before anything is built.
        for (const char* key : {"transport", "site_overrides", "connection", "controls", "tvl_settings"}) {
            const Json& v = member(record, key);
            if (!v.is_null() && !v.is_object()) profile_fail("클라우드 기기 설정 형식이 잘못됐습니다");
        }
        const Json& catalog_id = member(record, "catalog_id");
        const std::optional<CatalogEntry> entry =
            catalog_id.is_string() ? catalog_entry(catalog_id.get<std::string>()) : std::nullopt;
        // The catalog entry supplies the base profile, so without a selectable one there is
        // nothing to lay the record over.
        if (!entry || !entry->selectable())
            profile_fail("이 장비의 카탈로그 기종을 찾을 수 없습니다. 지원 기종을 먼저 확인하세요.");

        const QString name = qs(text_form(required(record, "name")));
        const double max_load = real_of(required(record, "max_load_g"), "max_load_g");
        const Method method = import_method(*entry, record);
        // The profile's local id is new on each import; the cloud identity is kept separately as
        // cloud_machine_id.
        const std::string fresh_id = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
        const RoasterProfile fresh = entry->to_profile(fresh_id, name, max_load, method);
        Json stored = fresh.to_dict();
        // Taken before any cloud value is applied, since the overrides at the end are measured
        // against the untouched catalog profile.
        const Json defaults = defaults_for(fresh);
        // Copies, put back at the end: inserting into an ordered_json moves its members.
        Json connection = stored["connection"];
        Json params = connection.contains("params") && connection["params"].is_object() ? connection["params"] : Json::object();
        for (const char* list : {"channels", "controls"})
            if (!connection.contains(list)) connection[list] = Json::array();
        const std::string driver = connection.value("driver", std::string());
        const bool websocket = driver == "websocket";

        const Json& transport = member(record, "transport");
        // A record that names no driver is accepted. A different driver stops the import, as its
        // parameters would otherwise be laid over a connection of another kind.
        if (const Json& want = member(transport, "driver"); !want.is_null() && want != driver)
            profile_fail("카탈로그 기종과 클라우드의 통신 방식이 다릅니다. 장비 설정을 확인하세요.");
        if (driver == "modbus")
            if (const Json& mode = member(transport, "mode"); !mode.is_null()) params["mode"] = mode;

        // ".enabled" first so an added item exists before its fields are set.
        std::vector<std::pair<std::string, Json>> overrides;
        if (const Json& o = member(record, "site_overrides"); o.is_object())
            for (auto it = o.begin(); it != o.end(); ++it) overrides.emplace_back(it.key(), it.value());
        std::sort(overrides.begin(), overrides.end(), [](const auto& a, const auto& b) {
            // Alphabetical order alone would put "channels.AUX_TEMP.address.register" before
            // "channels.AUX_TEMP.enabled", and apply_item_override would drop the address because
            // the channel did not exist yet.
            const bool ea = ends_with(a.first, ".enabled"), eb = ends_with(b.first, ".enabled");
            return ea != eb ? ea : a.first < b.first;
        });
        for (const auto& [key, value] : overrides) {
            // These keys are not in the allow-list, so they must be handled before safe_override,
            // which would skip them. The prefix "sensor_offsets." is 15 characters long, leaving
            // BT or ET.
            if (key == "sensor_offsets.BT" || key == "sensor_offsets.ET") {
                if (!stored["sensor_offsets"].is_object()) stored["sensor_offsets"] = Json::object();
                stored["sensor_offsets"][key.substr(15)] = value;
                continue;
            }
            // Refused keys are skipped without an error, so one unknown override does not block
            // the rest of the record.
            if (!safe_override(key, value)) continue;
            if (key == "sampling_interval") {
                stored["sampling_interval"] = value;
                continue;
            }
            const auto parts = split_dots(key);
            if (parts[0] == "params") {
                // Mirrors site_overrides: a text port may arrive only as "port_name" of a shared
                // connection.
                if (parts[1] == "port" && value.is_string()) continue;
                params[parts[1]] = value;
                continue;
            }
            apply_item_override(connection, parts, key, value);
        }

        // Applied after the overrides, so where both carry the same parameter the connection
        // object wins.
        const Json& cloud_connection = member(record, "connection");
        if (cloud_connection.is_object()) {
            for (std::string_view key : PARAMS) {
                // For websocket the path belongs in the url built below, not in a parameter of its
                // own.
                if (websocket && key == "path") continue;
                if (const auto it = cloud_connection.find(key); it != cloud_connection.end()) params[std::string(key)] = *it;
            }
            const Json& port = member(cloud_connection, "port");
            if (!websocket && port.is_number_integer() && !port.is_boolean()) params["port"] = port;
        }

        const bool share = member(record, "share_connection") == true;
        // Host and port name are taken over when shared. Otherwise an existing host is blanked but
        // kept as a member, so a catalog default is not mistaken for this machine's address.
        if (share && !websocket) {
            if (const Json& host = member(cloud_connection, "host"); cloud_connection.contains("host")) params["host"] = host;
            if (cloud_connection.is_object() && cloud_connection.contains("port_name"))
                params["port"] = cloud_connection.at("port_name");
        } else if (params.contains("host")) {
            params["host"] = "";
        }
        // Must follow the steps above: it clears a text port left by the catalog defaults, while a
        // numeric port stays.
        if (!share && params.contains("port") && params["port"].is_string()) params["port"] = "";
        if (websocket) {
            const Json& scheme = member(cloud_connection, "scheme");
            const Json& host = member(cloud_connection, "host");
            const Json& port = member(cloud_connection, "port");
            const Json& path = member(cloud_connection, "path");
            params["url"] = (scheme.is_null() ? std::string("ws") : text_form(scheme)) + "://" +
                            (share && !host.is_null() ? text_form(host) : std::string()) + ":" +
                            (port.is_null() ? std::string("80") : text_form(port)) +
                            (path.is_null() ? std::string() : text_form(path));
        }

        // Must be present; its form is checked by ensure_machine_id at the end.
        stored["cloud_machine_id"] = required(record, "machine_id");
        stored["cloud_registered"] = true;
        stored["cloud_import_pending"] = true;
        stored["cloud_share_connection"] = share;
        stored["last_connected_at"] = member(record, "last_connected_at");
        // Test results are not carried over, so the imported machine starts as untested.
        stored["verified"] = false;
        stored["connection_tested_at"] = nullptr;
        stored["connection_tested_fingerprint"] = nullptr;
        const Json& notes = member(record, "notes");
        stored["notes"] = notes.is_null() ? std::string() : text_form(notes);
        stored["field_defaults"] = defaults;
        if (const Json& b = member(record, "builtin_source_id"); b.is_string()) stored["builtin_source_id"] = b;
        // params is a copy, so it goes back only after all changes to it are done.
        connection["params"] = params;
        // Comes after the overrides because one of them may have added the AUX_TEMP channel; a
        // label set by an override is replaced here.
        if (const Json& label = member(record, "aux_label"); label.is_string() && !label.get<std::string>().empty())
            if (auto aux = find_item(connection["channels"], "signal", "AUX_TEMP"); aux != connection["channels"].end())
                (*aux)["label"] = label;

        Json& caps = stored["control_capabilities"];
        const Json& cloud_controls = member(record, "controls");
        const Json& entry_controls = member(entry->data(), "controls");
        // The cloud may choose between the two usable capabilities, and any other value keeps the
        // catalog's. The catalog's "unavailable" is tested last so that a record cannot enable a
        // control the model lacks.
        for (std::string_view c : OVERRIDE_CONTROLS) {
            const std::string word(c);
            const Json& v = member(cloud_controls, word);
            if (v == "app_write" || v == "device_manual") caps[word] = v;
            if (member(member(entry_controls, word), "capability") == "unavailable") caps[word] = "unavailable";
        }

        stored["connection"] = std::move(connection);
        if (const Json& tvl = member(record, "tvl_settings"); tvl.is_object())
            for (std::string_view key : TVL_KEYS)
                if (key != "id")
                    if (const auto it = tvl.find(key); it != tvl.end()) stored[std::string(key)] = *it;

        // The overrides are taken against the connection as the profile reads it (items added by an
        // override get their default members), so the stored pair always agrees.
        stored["field_defaults"] = Json::object();
        stored["field_overrides"] = Json::object();
        // First of two reads: this one settles the connection into its full form, then the
        // overrides are worked out from that form and the profile is read again with both in
        // place.
        const RoasterProfile plain = RoasterProfile::from_dict(stored);
        stored["connection"] = connection_dict(plain.connection());
        stored["field_defaults"] = defaults;
        stored["field_overrides"] = override_values(defaults, stored["connection"], stored["sampling_interval"]);
        RoasterProfile profile = RoasterProfile::from_dict(stored);
        ensure_machine_id(profile);
        return profile;
    } catch (const nlohmann::json::exception& e) {
        // Turns JSON library errors, such as a member of the wrong type, into this module's own
        // error; ProfileError and MachineRecordError pass through unchanged.
        throw MachineRecordError(QString::fromUtf8(e.what()));
    }
}

} // namespace kt
