/*
 * Turns a connection into flat dotted keys, compares two such maps to find what a site changed,
 * and checks a connection against the rules of its driver. For the comparison, defaults_for
 * supplies the baseline and override_values runs flat_settings on both sides. For the check,
 * validate_connection looks at the transport parameters first, then hands channel addresses and
 * control commands to validate_address; the first broken rule ends it with a ProfileError. Profile
 * code reaches both through the hooks set by install_site_settings_hooks, and nothing is
 * remembered here between calls.
 */
#include "catalog/site_settings.h"

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "devices/codecs.h"
#include "devices/driver_registry.h"
#include "catalog/catalog.h"
#include "roasters/device_traits.h"

#include <QUrl>
#include <algorithm>
#include <cmath>

namespace kt {

namespace {

// Never contacted: the documentation range of RFC 5737.
constexpr const char* PLACEHOLDER_HOST = "192.0.2.1";

// Being noreturn, it lets callers use a value right after its test, as validate_address does with
// fmt->registers after the null check.
[[noreturn]] void fail(const QString& message) { throw ProfileError(message); }

// The member, or `fallback` when the object lacks it (a member present as null stays null).
Json value_or(const Json& obj, const char* key, Json fallback)
{
    // Anything that is not an object also takes the fallback, so callers may pass null or a scalar
    // without testing it first.
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    return fallback;
}

// A member holding null counts as present, so "timeout": null goes on to the number check and is
// refused there.
bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// The number check: a number (never a boolean), finite, within lo..hi, and of integer type for
// integer checks; anything else fails with "<name>: <lo>–<hi> 정수|숫자 범위가 아닙니다".
void number(const QString& name, const Json& v, double lo, double hi, bool integer)
{
    // The type is tested before get<double>(), which would throw a JSON error instead of a
    // ProfileError on text. An integer check refuses 3.0 because it is stored as a float.
    bool ok = v.is_number() && (!integer || v.is_number_integer());
    if (ok) {
        const double x = v.get<double>();
        ok = std::isfinite(x) && x >= lo && x <= hi;
    }
    // Translated here: the field's name inside the sentence has its own entry, which a pattern match of the
    // finished sentence would carry over in Korean.
    if (!ok)
        fail(_(integer ? "{name}: {low}–{high} 정수 범위가 아닙니다" : "{name}: {low}–{high} 숫자 범위가 아닙니다",
               {{"name", _(name)}, {"low", qs(py_g(lo))}, {"high", qs(py_g(hi))}}));
}

void integer(const QString& name, const Json& v, double lo, double hi) { number(name, v, lo, hi, true); }

bool text_in(const Json& v, std::initializer_list<std::string_view> allowed)
{
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// Null stands for both a non-string and an unknown name. Otherwise the pointer is to the entry in
// MODBUS_FORMATS itself, not to a copy.
const ModbusFormat* modbus_format(const Json& v)
{
    if (!v.is_string()) return nullptr;
    for (const ModbusFormat& f : MODBUS_FORMATS)
        if (f.name == v.get_ref<const std::string&>()) return &f;
    return nullptr;
}

bool s7_type(const std::string& t)
{
    return std::any_of(S7_TYPES.begin(), S7_TYPES.end(), [&](const S7Type& s) { return s.name == t; });
}

// Recurses through objects only: arrays and scalars are leaves, and an empty object leaves no key
// at all. With prefix "params.a", the value {"b": {"c": 1}} is stored as "params.a.b.c" = 1.
void flatten_into(Json& out, const std::string& prefix, const Json& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) flatten_into(out, prefix + "." + it.key(), it.value());
        return;
    }
    out[prefix] = value;
}

void flatten_members(Json& out, const std::string& prefix, const Json& item, const char* name_key)
{
    // Written before the members, so an item with no other field still leaves a trace, and an
    // "enabled" member of the item itself overwrites it. The naming member is skipped below
    // because the prefix already carries it.
    out[prefix + ".enabled"] = true;
    if (!item.is_object()) return;
    for (auto it = item.begin(); it != item.end(); ++it)
        if (it.key() != name_key) flatten_into(out, prefix + "." + it.key(), it.value());
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

bool ends_with(const std::string& s, std::string_view tail)
{
    // The length test comes first because the unsigned subtraction would wrap around for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Null, numbers and other non-strings are blank too, as is text made only of whitespace.
bool is_blank(const Json& v) { return !v.is_string() || qs(v.get<std::string>()).trimmed().isEmpty(); }

void validate_ceroffee(const ConnectionConfig& connection, bool allow_missing_host)
{
    // The placeholder host goes into a copy, so the caller's connection keeps its missing host.
    ConnectionConfig checked = connection;
    if (allow_missing_host && is_blank(value_or(connection.params, "host", Json()))) {
        if (!checked.params.is_object()) checked.params = Json::object();
        checked.params["host"] = PLACEHOLDER_HOST;
    }
    // The driver's own construction is the check; no connection is opened.
    try {
        (void)create_driver(checked);
    } catch (const UserError& e) {
        // Driver errors are rethrown as ProfileError with their cause, so callers of the
        // validation meet the same error type as for the other drivers.
        throw ProfileError(e.message(), e.cause());
    } catch (const std::exception& e) {
        throw ProfileError(qs(e.what()));
    }
}

void validate_websocket_url(const Json& url, bool allow_missing_host)
{
    const QString bad = QStringLiteral("WebSocket 주소가 잘못됐습니다");
    if (!url.is_string()) fail(bad);
    const QUrl u(qs(url.get<std::string>()), QUrl::StrictMode);
    // QUrl treats an empty URL as invalid, so allow_missing_host excuses a URL without a host but
    // not an empty URL.
    if (!u.isValid()) fail(bad);
    const QString scheme = u.scheme().toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) fail(bad);
    if (u.host().isEmpty() && !allow_missing_host) fail(bad);
    // port() gives -1 when the URL names no port, which passes; an explicit 0 is refused.
    if (u.port() != -1 && (u.port() < 1 || u.port() > 65535)) fail(bad);
}

} // namespace

Json defaults_for(const RoasterProfile& profile)
{
    const ProfileData& d = profile.data();
    // An empty object counts as no stored defaults and falls through to the catalog.
    if (d.field_defaults.is_object() && !d.field_defaults.empty()) return d.field_defaults;
    const bool custom = d.extra_fields.is_object() && d.extra_fields.value("recipe_kind", Json()) == "custom";
    if (const auto id = d.catalog_id_text(); id && !custom) {
        if (const auto entry = catalog_entry(*id); entry && entry->selectable()) {
            // The entry is rendered with this profile's own id, name, load and method, so the
            // baseline is the present catalog entry applied to this roaster.
            const RoasterProfile fresh = entry->to_profile(d.id, d.name, d.max_load_g, d.method);
            return Json{{"connection", connection_dict(fresh.connection())},
                        {"sampling_interval", fresh.data().sampling_interval}};
        }
    }
    Json connection;
    const Json snap = value_or(d.recipe_snapshot, "connection", Json());
    // A null or empty snapshot counts as none, and the present connection then serves as its own
    // baseline.
    if (!snap.is_null() && !(snap.is_object() && snap.empty())) connection = snap;
    else connection = connection_dict(d.connection);
    return Json{{"connection", connection}, {"sampling_interval", d.sampling_interval}};
}

Json flat_settings(const Json& connection, const Json& interval)
{
    Json out = Json::object();
    out["sampling_interval"] = interval;
    const Json params = value_or(connection, "params", Json::object());
    // A "params", "channels" or "controls" of the wrong type adds no keys instead of throwing.
    if (params.is_object())
        for (auto it = params.begin(); it != params.end(); ++it) flatten_into(out, "params." + it.key(), it.value());
    // Keys use the signal, not the position, so reordering distinct channels changes nothing; of
    // two entries with one signal, the later values win. {"signal": "BT", "address": {"register":
    // 5}} gives "channels.BT.enabled" = true and "channels.BT.address.register" = 5.
    const Json channels = value_or(connection, "channels", Json::array());
    if (channels.is_array())
        for (const Json& ch : channels)
            flatten_members(out, "channels." + text_of(value_or(ch, "signal", Json())), ch, "signal");
    const Json controls = value_or(connection, "controls", Json::array());
    if (controls.is_array())
        for (const Json& c : controls)
            flatten_members(out, "controls." + text_of(value_or(c, "control", Json())), c, "control");
    return out;
}

Json override_values(const Json& defaults, const Json& connection, const Json& interval)
{
    const Json base = flat_settings(defaults.at("connection"), defaults.at("sampling_interval"));
    const Json actual = flat_settings(connection, interval);
    Json out = Json::object();
    // Covers new and changed keys. If the defaults have "channels.BT.address.register" = 5 and the
    // connection has 7, only that key is stored, with 7.
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        auto b = base.find(it.key());
        if (b == base.end() || !json_equivalent(*b, it.value())) out[it.key()] = it.value();
    }
    // Covers what was removed. A dropped channel shows up only through its ".enabled" key; other
    // default keys missing from the connection are not reported.
    for (auto it = base.begin(); it != base.end(); ++it)
        if (!actual.contains(it.key()) && ends_with(it.key(), ".enabled")) out[it.key()] = false;
    return out;
}

void validate_address(std::string_view driver, const Json& a, bool command)
{
    // Each driver's block ends in a return, so the rules of one driver are never applied to
    // another; a name matching no block is accepted.
    if (driver == "modbus") {
        integer(QStringLiteral("Unit ID"), value_or(a, "unit_id", 1), 1, 255);
        const ModbusFormat* fmt = modbus_format(value_or(a, "format", "uint16"));
        if (!fmt) fail(QStringLiteral("지원하지 않는 Modbus 자료형입니다"));
        // The upper bound is the last start that leaves room for the whole value: a format of 2
        // registers may start at 65534 and fill 65534 and 65535. A missing register is passed as
        // null, so it fails instead of taking a default.
        integer(QStringLiteral("레지스터"), has(a, "register") ? a.at("register") : Json(), 0, 65536 - fmt->registers);
        if (!text_in(value_or(a, "word_order", "big"), {"big", "little"}))
            fail(QStringLiteral("워드 순서는 big/little이어야 합니다"));
        if (command) {
            // A command without op is a single register write, as the driver sends it.
            if (!text_in(value_or(a, "op", "write_register"), {"write_register", "write_registers", "write_coil"}))
                fail(QStringLiteral("지원하지 않는 Modbus 쓰기입니다"));
        } else {
            const Json fn = value_or(a, "function", 3);
            if (!fn.is_number_integer() || (fn.get<std::int64_t>() != 3 && fn.get<std::int64_t>() != 4))
                fail(QStringLiteral("온도 기능 코드는 fc3/fc4여야 합니다"));
        }
        return;
    }
    if (driver == "s7") {
        const Json area = value_or(a, "area", "DB");
        if (!text_in(area, {"DB", "PE", "PA", "MK", "CT", "TM"})) fail(QStringLiteral("지원하지 않는 S7 영역입니다"));
        // Only the DB area has a block number; for the others a "db" member is not looked at.
        if (area == "DB") integer(QStringLiteral("DB 번호"), value_or(a, "db", 1), 1, 65535);
        integer(QStringLiteral("DB 바이트 주소"), has(a, "start") ? a.at("start") : Json(), 0, 65535);
        std::string type;
        bool known = false;
        // A command has no "type" of its own, so the type is read from op: "write_bool" loses its
        // six-character prefix and becomes "bool". An op without the prefix is taken as the type
        // name itself.
        if (command) {
            const Json op = value_or(a, "op", "");
            if (op.is_string()) {
                type = op.get<std::string>();
                if (type.rfind("write_", 0) == 0) type = type.substr(6);
                known = true;
            }
        } else {
            const Json t = value_or(a, "type", "int");
            if (t.is_string()) {
                type = t.get<std::string>();
                known = true;
            }
        }
        if (!known || !s7_type(type)) fail(QStringLiteral("지원하지 않는 S7 자료형입니다"));
        // Bit positions within one byte, hence 0 to 7; an absent bit means 0.
        if (type == "bool") integer(QStringLiteral("비트"), value_or(a, "bit", 0), 0, 7);
        return;
    }
    if (driver == "websocket") {
        if (command) {
            // Here op must be given, whereas a serial command without op counts as "send".
            if (value_or(a, "op", Json()) != "send" || !value_or(a, "message", Json()).is_object())
                fail(QStringLiteral("WebSocket 쓰기 메시지가 잘못됐습니다"));
        } else if (is_blank(value_or(a, "node", Json()))) {
            fail(QStringLiteral("WebSocket 노드가 비었습니다"));
        }
        return;
    }
    if (driver == "serial") {
        if (command) {
            const Json tmpl = value_or(a, "template", Json());
            // The string test has to come before get_ref, which throws on another type.
            if (value_or(a, "op", "send") != "send" || !tmpl.is_string()
                || tmpl.get_ref<const std::string&>().find("{value}") == std::string::npos)
                fail(QStringLiteral("시리얼 쓰기 명령에는 {value}가 있어야 합니다"));
        } else {
            integer(QStringLiteral("채널 위치"), has(a, "index") ? a.at("index") : Json(), 0, 65535);
        }
        return;
    }
    if (driver == "phidgets") {
        integer(QStringLiteral("센서 채널"), value_or(a, "channel", 0), 0, 65535);
        for (const char* key : {"hub_port", "serial_number"}) {
            // Both keys are optional, and null means the same as absent.
            const Json v = value_or(a, key, Json());
            if (!v.is_null()) integer(QString::fromLatin1(key), v, 0, 2147483647);
        }
        if (command && !text_in(value_or(a, "type", Json()), {"voltage", "digital"}))
            fail(QStringLiteral("Phidgets 출력 방식은 voltage/digital이어야 합니다"));
        return;
    }
}

void validate_connection(const ConnectionConfig& connection, bool allow_missing_host)
{
    const std::string& driver = connection.driver;
    const Json& p = connection.params;
    // Building the driver is the whole check for this one, so none of the rules below apply to it.
    if (driver == "ceroffee") {
        validate_ceroffee(connection, allow_missing_host);
        return;
    }
    const Json mode = value_or(p, "mode", "tcp");
    // A Modbus connection without a mode counts as "tcp" and so gets the port check below, not the
    // line settings.
    const bool serial_line = driver == "serial" || (driver == "modbus" && text_in(mode, {"rtu", "ascii"}));
    if (driver == "modbus" && !text_in(mode, {"rtu", "ascii", "tcp", "udp"}))
        fail(QStringLiteral("지원하지 않는 Modbus 통신 방식입니다"));
    if (serial_line) {
        integer(QStringLiteral("통신 속도"), value_or(p, "baudrate", driver == "serial" ? 115200 : 9600), 100, 4000000);
        const Json bytesize = value_or(p, "bytesize", 8);
        const bool bytes_ok = bytesize.is_number_integer() && bytesize.get<std::int64_t>() >= 5 && bytesize.get<std::int64_t>() <= 8;
        if (!bytes_ok || !text_in(value_or(p, "parity", "N"), {"N", "E", "O"}))
            fail(QStringLiteral("데이터 비트 또는 패리티가 잘못됐습니다"));
        const Json stop = value_or(p, "stopbits", 1);
        // Exact comparison is fine because 1, 1.5 and 2 are all represented exactly as doubles.
        if (!stop.is_number() || (stop.get<double>() != 1 && stop.get<double>() != 1.5 && stop.get<double>() != 2))
            fail(QStringLiteral("정지 비트가 잘못됐습니다"));
    }
    for (const char* key : {"timeout", "request_timeout", "connect_timeout"})
        if (has(p, key)) number(QString::fromLatin1(key), p.at(key), 0.01, 60, false);
    if (driver == "s7")
        for (const char* key : {"rack", "slot"}) integer(QString::fromLatin1(key), value_or(p, key, 0), 0, 255);
    if ((driver == "modbus" && !serial_line) || driver == "s7")
        integer(QStringLiteral("네트워크 포트"), value_or(p, "port", driver == "s7" ? 102 : 502), 1, 65535);
    if (driver == "websocket") {
        validate_websocket_url(value_or(p, "url", ""), allow_missing_host);
        integer(QStringLiteral("machine id"), value_or(p, "machine_id", 0), 0, 2147483647);
    }
    for (const ChannelSpec& ch : connection.channels) {
        // A channel with another signal is skipped whole: neither its address nor its unit is
        // checked.
        if (std::find(TEMPERATURES.begin(), TEMPERATURES.end(), ch.signal) == TEMPERATURES.end()) continue;
        validate_address(driver, ch.address);
        if (ch.unit != QLatin1String("C") && ch.unit != QLatin1String("F"))
            fail(QStringLiteral("온도 단위는 °C/°F여야 합니다"));
    }
    for (const ControlSpec& c : connection.controls) {
        // Controls, unlike channels, are checked whatever their name.
        validate_address(driver, c.command, true);
        // Written as a negated "less than" so that a NaN limit is refused along with equal or
        // swapped ones.
        if (!(c.raw_min < c.raw_max)) fail(QStringLiteral("제어 최대값은 최소값보다 커야 합니다"));
    }
}

void install_site_settings_hooks()
{
    // Copies the current hooks, replaces two and writes the set back, so hooks to be kept must be
    // installed before this runs; install_startup_hooks calls install_catalog_hooks first.
    ProfileHooks hooks = *profile_hooks();
    hooks.override_values = [](const Json& defaults, const Json& connection, double interval) {
        return override_values(defaults, connection, Json(interval));
    };
    hooks.validate_connection = [](const ConnectionConfig& connection, bool allow_missing_host) {
        validate_connection(connection, allow_missing_host);
    };
    set_profile_hooks(std::move(hooks));
}

} // namespace kt
