#include "roasters/field_settings.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <set>

namespace kt {

namespace {

// Kept local rather than shared with the log model's sanitizers: the profile library sits below it.
bool is_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

using Allowed = std::vector<std::pair<const char*, std::vector<const char*>>>;

Json select(const Json& source, const std::vector<const char*>& numeric, const Allowed& enumerated) {
    Json out = Json::object();
    if (!source.is_object()) return out;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string& key = it.key();
        if (std::any_of(numeric.begin(), numeric.end(), [&](const char* k) { return key == k; })) {
            if (is_number(*it)) out[key] = *it;
            continue;
        }
        for (const auto& [name, words] : enumerated)
            if (key == name && it->is_string() &&
                std::any_of(words.begin(), words.end(), [&](const char* w) { return *it == w; }))
                out[key] = *it;
    }
    return out;
}

const std::vector<const char*> PARAM_NUMERIC = {"rack", "slot", "timeout", "baudrate", "bytesize", "hub_port",
                                                "stopbits", "machine_id", "timeout_ms", "connect_timeout",
                                                "request_timeout"};
const Allowed PARAM_ENUM = {{"mode", {"rtu", "tcp", "udp", "ascii"}}, {"parity", {"E", "N", "O"}}};
const std::vector<const char*> ADDRESS_NUMERIC = {"db", "bit", "index", "start", "channel",
                                                  "unit_id", "function", "hub_port", "register"};
const Allowed ADDRESS_ENUM = {
    {"format", {"bcd16", "bcd32", "int16", "int32", "uint16", "uint32", "float32"}},
    {"word_order", {"big", "little"}},
    {"area", {"CT", "DB", "MK", "PA", "PE", "TM"}},
    {"type", {"int", "bool", "dint", "real", "word", "float", "digital", "voltage"}},
    {"op", {"send", "write_int", "write_bool", "write_coil", "write_dint", "write_real", "write_word",
            "write_register", "write_registers"}}};

bool override_key_kept(const Json& key) {
    static const QRegularExpression forms(QStringLiteral(
        "\\A(?:sampling_interval"
        "|params\\.(?:port|host|url|baudrate|bytesize|parity|stopbits|timeout|request_timeout|connect_timeout|rack|slot|"
        "machine_id|timeout_ms|hub_port|serial_number)"
        "|channels\\.(?:BT|ET|DRUM_TEMP|AUX_TEMP)\\.(?:enabled|scale|offset|unit|label|address\\.(?:unit_id|register|"
        "function|format|word_order|area|db|start|bit|type|index|node|channel|hub_port|serial_number))"
        "|controls\\.(?:heat|air|drum)\\.(?:enabled|raw_min|raw_max|unit|offset|integer|step_pct|command\\.(?:unit_id|"
        "register|format|word_order|area|db|start|bit|type|op|channel|hub_port|serial_number|template)"
        "|command\\.message\\.[A-Za-z0-9_.]+))\\z"));
    return key.is_string() && forms.match(QString::fromStdString(key.get<std::string>())).hasMatch();
}

Json safe_field_settings(const Json& data) {
    static const std::vector<std::string> DRIVER_WORDS = {"modbus", "s7",        "serial",  "websocket",
                                                          "phidgets", "simulator", "ceroffee"};
    if (!data.is_object()) return Json::object();
    auto drv = data.find("driver");
    if (drv == data.end() || !drv->is_string() ||
        std::find(DRIVER_WORDS.begin(), DRIVER_WORDS.end(), drv->get<std::string>()) == DRIVER_WORDS.end())
        return Json::object();
    static const QRegularExpression node_re(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_.]{0,127}\\z"));

    Json out = Json::object();
    out["driver"] = *drv;
    out["params"] = select(data.value("params", Json()), PARAM_NUMERIC, PARAM_ENUM);
    Json channels = Json::array();
    for (const Json& ch : data.value("channels", Json::array()).is_array() ? data["channels"] : Json::array()) {
        if (!ch.is_object() || !ch.contains("signal")) continue;
        const Json& sig = ch["signal"];
        if (!(sig == "BT" || sig == "ET" || sig == "DRUM_TEMP" || sig == "AUX_TEMP")) continue;
        Json entry = select(ch, {"scale", "offset"}, {{"unit", {"C", "F"}}});
        entry["signal"] = sig;
        const Json address = ch.value("address", Json());
        Json addr = select(address, ADDRESS_NUMERIC, ADDRESS_ENUM);
        if (address.is_object() && address.contains("node") && address["node"].is_string() &&
            node_re.match(QString::fromStdString(address["node"].get<std::string>())).hasMatch())
            addr["node"] = address["node"];
        entry["address"] = std::move(addr);
        channels.push_back(std::move(entry));
    }
    out["channels"] = std::move(channels);
    Json controls = Json::array();
    for (const Json& ct : data.value("controls", Json::array()).is_array() ? data["controls"] : Json::array()) {
        if (!ct.is_object() || !ct.contains("control")) continue;
        const Json& c = ct["control"];
        if (!(c == "heat" || c == "air" || c == "drum")) continue;
        Json entry = select(ct, {"offset", "raw_max", "raw_min", "step_pct"}, {});
        entry["control"] = c;
        entry["command"] = select(ct.value("command", Json()), ADDRESS_NUMERIC, ADDRESS_ENUM);
        controls.push_back(std::move(entry));
    }
    out["controls"] = std::move(controls);
    std::set<std::string> keys;
    const Json overrides = data.value("override_keys", Json());
    if (overrides.is_array())
        for (const Json& k : overrides)
            if (override_key_kept(k)) keys.insert(k.get<std::string>());
    out["adjusted"] = !keys.empty();
    out["override_keys"] = Json(std::vector<std::string>(keys.begin(), keys.end()));
    if (*drv == "ceroffee") {
        Json notes = Json::object();
        for (auto [signal, unit, scale] : {std::tuple{"HEAT_OUT", "%", 1.0}, std::tuple{"POWER_W", "W", 1.0},
                                           std::tuple{"CURRENT_A", "A", 0.1}})
            notes[signal] = Json{{"unit", unit}, {"raw_scale", scale}, {"estimated", true},
                                 {"source", "field_observation_2026-10-14"}};
        out["measurements"] = std::move(notes);
    }
    auto si = data.find("sampling_interval");
    if (si != data.end() && is_number(*si) && si->get<double>() >= 0.5 && si->get<double>() <= 5)
        out["sampling_interval"] = *si;
    return out;
}

} // namespace

Json field_settings_snapshot(const RoasterProfile& profile) {
    Json conn = connection_dict(profile.connection());
    Json defaults = Json::object();
    const std::string& driver = profile.connection().driver;
    const Json& own = profile.connection().params;
    if (driver == "serial") {
        defaults = Json{{"baudrate", 115200}, {"bytesize", 8}, {"parity", "N"}, {"stopbits", 1}, {"timeout", 1.0}};
    } else if (driver == "modbus") {
        defaults = Json{{"mode", "tcp"}, {"timeout", 1.0}};
        auto mode = own.find("mode");
        if (mode != own.end() && (*mode == "rtu" || *mode == "ascii"))
        {
            const Json serial = {{"baudrate", 9600}, {"bytesize", 8}, {"parity", "N"}, {"stopbits", 1}};
            for (auto it = serial.begin(); it != serial.end(); ++it) defaults[it.key()] = it.value();
        }
    } else if (driver == "s7") {
        defaults = Json{{"rack", 0}, {"slot", 0}};
    } else if (driver == "websocket") {
        defaults = Json{{"machine_id", 0}, {"request_timeout", 0.5}, {"connect_timeout", 4.0}};
    } else if (driver == "phidgets") {
        defaults = Json{{"timeout_ms", 5000}};
    }
    for (auto it = own.begin(); it != own.end(); ++it) defaults[it.key()] = it.value();
    conn["params"] = std::move(defaults);
    conn["sampling_interval"] = profile.data().sampling_interval;
    Json keys = Json::array();
    const Json& overrides = profile.data().field_overrides;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) keys.push_back(it.key());
    conn["override_keys"] = std::move(keys);
    return safe_field_settings(conn);
}

} // namespace kt
