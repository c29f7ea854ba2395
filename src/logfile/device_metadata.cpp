/*
 * Reduces JSON descriptions of a device and its settings to fixed lists of keys and values. The
 * filters build a new object and copy in only what passes a check, so an unknown key, a wrong type
 * or a value out of range is left out rather than reported. Field settings stand or fall with
 * their driver; once that is accepted, parameters, channel addresses and control commands pass
 * through one shared selection by key, and override keys are checked as dotted paths. The identity
 * checks accept a text whole or give nothing. No call leaves state behind for another, so they may
 * come in any order.
 */
#include "logfile/device_metadata.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kt {

namespace {

// The default type is what lets callers pass a braced list, from which a template parameter cannot
// be deduced; arrays deduce as usual. Words compare byte for byte, so "ct" does not match "CT".
template <class List = std::initializer_list<std::string_view>>
bool one_of(std::string_view word, const List& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The length must match exactly and A to F fail: a text in upper case is refused, not folded.
bool is_lower_hex(const std::string& s, std::size_t length) {
    return s.size() == length
        && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The list of allowed values does not own its elements, so an entry must not outlive the braced
// list it was written from. That holds as long as entries are built in the argument list of the
// call that uses them.
struct Enumerated {
    std::string_view key;
    std::initializer_list<std::string_view> allowed;
};

// Copies the listed keys of `source` and drops every other key. A source that is no object gives
// an empty object, which lets callers pass on whatever value they found.
Json select(const Json& source, std::initializer_list<std::string_view> numeric,
            std::initializer_list<Enumerated> enumerated) {
    Json out = Json::object();
    if (!source.is_object()) return out;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        // The numeric list decides first and finally: "bit": 3 is kept, while "bit": "3" is
        // dropped without a look at the enumerated keys.
        if (one_of(key, numeric)) {
            if (is_metadata_number(v)) out[key] = v;
            continue;
        }
        for (const auto& e : enumerated) {
            if (e.key == key) {
                if (v.is_string() && one_of(v.get_ref<const std::string&>(), e.allowed)) out[key] = v;
                break;
            }
        }
    }
    return out;
}

// Takes only numbers and words from closed lists, so a free text such as a node name does not get
// through here; a caller that wants one has to check and add it itself.
Json select_address(const Json& source) {
    static const std::initializer_list<std::string_view> numeric = {
        "db", "bit", "index", "start", "channel", "unit_id", "function", "hub_port", "register"};
    return select(source, numeric,
                  {{"format", {"bcd16", "bcd32", "int16", "int32", "uint16", "uint32", "float32"}},
                   {"word_order", {"big", "little"}},
                   {"area", {"CT", "DB", "MK", "PA", "PE", "TM"}},
                   {"type", {"int", "bool", "dint", "real", "word", "float", "digital", "voltage"}},
                   {"op", {"send", "write_int", "write_bool", "write_coil", "write_dint", "write_real",
                           "write_word", "write_register", "write_registers"}}});
}

// One to 128 bytes, starting with a letter or underscore, then letters, digits, underscores and
// dots: "Roaster.bt_1" passes, "1bt" and "a b" do not. The test for an empty text must stay ahead
// of the look at s[0].
bool valid_node(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 128) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(s[0])) return false;
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '.'; });
}

// `rest` is set only on success and views the bytes of `key`, so it is valid no longer than they
// are. It may come out empty, when the key is just the prefix; a shorter key simply fails to
// match.
bool after_prefix(std::string_view key, std::string_view prefix, std::string_view& rest) {
    if (key.substr(0, prefix.size()) != prefix) return false;
    rest = key.substr(prefix.size());
    return true;
}

// "<head>.<field>" with head from `heads` and field from `fields`, or "<head>.<sub>.<field>".
bool dotted(std::string_view rest, std::initializer_list<std::string_view> heads,
            std::initializer_list<std::string_view> fields, std::string_view sub,
            std::initializer_list<std::string_view> sub_fields, bool message_form) {
    // Only the first dot splits off the head. With "BT.address.register" the head is "BT" and the
    // tail "address.register"; the tail is no plain field, so the prefix "address." is removed and
    // "register" is looked up among the sub-fields.
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    if (!one_of(rest.substr(0, dot), heads)) return false;
    std::string_view tail = rest.substr(dot + 1);
    if (one_of(tail, fields)) return true;
    std::string_view inner;
    if (after_prefix(tail, std::string(sub) + ".", inner)) {
        if (one_of(inner, sub_fields)) return true;
        std::string_view msg;
        // Names below "message." are free, limited only in their characters and not empty:
        // "heat.command.message.a.b" passes with "a.b", "heat.command.message." does not.
        if (message_form && after_prefix(inner, "message.", msg) && !msg.empty()) {
            return std::all_of(msg.begin(), msg.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                    || c == '.';
            });
        }
    }
    return false;
}

// The three prefixes exclude one another, so the first that matches gives the verdict. A key may
// be allowed here though its value is never copied: "params.host" can be listed as overridden,
// while the host itself is not among the parameters safe_field_settings selects.
bool allowed_override_key(const std::string& key) {
    if (key == "sampling_interval") return true;
    std::string_view rest;
    if (after_prefix(key, "params.", rest)) {
        return one_of(rest, {"port", "host", "url", "baudrate", "bytesize", "parity", "stopbits", "timeout",
                             "request_timeout", "connect_timeout", "rack", "slot", "machine_id", "timeout_ms",
                             "hub_port", "serial_number"});
    }
    if (after_prefix(key, "channels.", rest)) {
        return dotted(rest, {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"}, {"enabled", "scale", "offset", "unit", "label"},
                      "address",
                      {"unit_id", "register", "function", "format", "word_order", "area", "db", "start", "bit",
                       "type", "index", "node", "channel", "hub_port", "serial_number"},
                      false);
    }
    if (after_prefix(key, "controls.", rest)) {
        return dotted(rest, {"heat", "air", "drum"},
                      {"enabled", "raw_min", "raw_max", "unit", "offset", "integer", "step_pct"}, "command",
                      {"unit_id", "register", "format", "word_order", "area", "db", "start", "bit", "type", "op",
                       "channel", "hub_port", "serial_number", "template"},
                      true);
    }
    return false;
}

} // namespace

bool is_origin(std::string_view origin) { return one_of(origin, ORIGINS); }
bool is_delivery(std::string_view delivery) { return one_of(delivery, DELIVERIES); }

// Integers pass whatever their size; a real must be finite, so infinity and NaN are refused.
// Booleans and numbers spelled as texts are not numbers here.
bool is_metadata_number(const Json& v) {
    if (v.is_number_integer()) return true;
    return v.is_number_float() && std::isfinite(v.get<double>());
}

std::optional<std::string> machine_identity(const Json& value) {
    if (value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), 32)) return value.get<std::string>();
    return std::nullopt;
}

// The revision counts only beside a valid identifier: a bad identifier discards both, a bad
// revision only itself. An identifier has 1 to 64 bytes and starts with a lower-case letter or a
// digit, so "k-2" passes and "-k2" does not.
std::pair<std::optional<std::string>, std::optional<std::int64_t>> catalog_identity(const Json& identifier,
                                                                                    const Json& revision) {
    if (!identifier.is_string()) return {std::nullopt, std::nullopt};
    const std::string& s = identifier.get_ref<const std::string&>();
    auto ok_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    bool ok = !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), ok_char)
        && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'));
    if (!ok) return {std::nullopt, std::nullopt};
    std::optional<std::int64_t> rev;
    // Unsigned values are tested first because is_number_integer is true for them as well, and
    // reading one above INT64_MAX as signed would turn it negative. Thus 9223372036854775807 is
    // kept, and one more leaves the revision empty, as zero does.
    if (revision.is_number_unsigned()) {
        if (revision.get<std::uint64_t>() > 0 && revision.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
            rev = std::int64_t(revision.get<std::uint64_t>());
    } else if (revision.is_number_integer() && revision.get<std::int64_t>() > 0) {
        rev = revision.get<std::int64_t>();
    }
    return {s, rev};
}

std::optional<std::string> traits_digest(const Json& value) {
    if (value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), 64)) return value.get<std::string>();
    return std::nullopt;
}

Json safe_capabilities(const Json& data) {
    Json out = Json::object();
    if (!data.is_object()) return out;
    // The entries of the block `key` named in `names` whose values pass `keep`.
    const auto block = [&](const char* key, const auto& names, auto&& keep) {
        Json kept = Json::object();
        if (const Json* src = json_member(data, key); src && src->is_object()) {
            // The walk goes over the allowed names, not over the source, so further entries of the
            // source never reach the result.
            for (std::string_view name : names) {
                const Json* v = json_member(*src, name);
                if (v && keep(*v)) kept[std::string(name)] = *v;
            }
        }
        // Written even when nothing was kept: for an object as input all three blocks are present,
        // at worst empty.
        out[key] = std::move(kept);
    };
    block("controls", METADATA_CONTROLS, [](const Json& v) {
        return v.is_string() && one_of(v.get_ref<const std::string&>(), {"app_write", "device_manual", "unavailable"});
    });
    const auto boolean = [](const Json& v) { return v.is_boolean(); };
    block("measurements", METADATA_MEASUREMENTS, boolean);
    block("verification", std::array<std::string_view, 2>{"measurement", "simulated"}, boolean);
    return out;
}

Json safe_traits_summary(const Json& data) {
    Json out = Json::object();
    if (!data.is_object()) return out;
    // Copies the value as it stands, so an integer stays an integer; zero and negative numbers are
    // left out.
    auto positive = [&](const char* key) {
        const Json* v = json_member(data, key);
        if (v && is_metadata_number(*v) && v->get<double>() > 0) out[key] = *v;
    };
    // Both bounds are included, and a real such as 3.0 is dropped even if whole. `hi` must not be
    // negative, since it is compared as unsigned before the value is read as signed.
    auto int_range = [&](const char* key, std::int64_t lo, std::int64_t hi) {
        const Json* v = json_member(data, key);
        if (!v || !v->is_number_integer()) return;   // booleans are not numbers in nlohmann
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(hi)) return;
        std::int64_t n = v->get<std::int64_t>();
        if (n >= lo && n <= hi) out[key] = n;
    };
    positive("sampling_interval_s");
    positive("ror_window_s");
    int_range("ror_min_points", 3, 100);
    positive("drop_window_s");
    positive("drop_arm_bt_c");
    positive("drop_sensitivity_c");
    positive("max_bt_c");
    positive("max_et_c");
    int_range("bridge_samples", 0, 100);
    if (const Json* offsets = json_member(data, "sensor_offsets"); offsets && offsets->is_object()) {
        Json kept = Json::object();
        // Each offset is judged alone, -20 and 20 included: with BT 1.5 and ET 25 only BT remains.
        // The block itself stays even if both fall out.
        for (const char* key : {"BT", "ET"}) {
            const Json* v = json_member(*offsets, key);
            if (v && is_metadata_number(*v) && v->get<double>() >= -20.0 && v->get<double>() <= 20.0) kept[key] = *v;
        }
        out["sensor_offsets"] = std::move(kept);
    }
    return out;
}

// An absent or unlisted driver gives an empty object, whatever else the data holds. With a listed
// one, "params", "channels", "controls", "adjusted" and "override_keys" are always written, empty
// or false where nothing was accepted.
Json safe_field_settings(const Json& data) {
    Json out = Json::object();
    if (!data.is_object()) return out;
    const Json* driver = json_member(data, "driver");
    if (!driver || !driver->is_string()) return out;
    const std::string& d = driver->get_ref<const std::string&>();
    if (!one_of(d, {"modbus", "s7", "serial", "websocket", "phidgets", "simulator", "ceroffee"})) return out;
    out["driver"] = d;

    static const Json empty = Json::object();
    const Json* params = json_member(data, "params");
    out["params"] = select(params ? *params : empty,
                           {"rack", "slot", "timeout", "baudrate", "bytesize", "hub_port", "stopbits", "machine_id",
                            "timeout_ms", "connect_timeout", "request_timeout"},
                           {{"mode", {"rtu", "tcp", "udp", "ascii"}}, {"parity", {"E", "N", "O"}}});

    Json channels = Json::array();
    if (const Json* src = json_member(data, "channels"); src && src->is_array()) {
        for (const Json& ch : *src) {
            const Json* signal = json_member(ch, "signal");
            if (!signal || !signal->is_string() || !one_of(signal->get_ref<const std::string&>(), METADATA_MEASUREMENTS))
                continue;
            // The signal is no key of the selection; it was checked above against the known
            // measurements and is added by hand.
            Json entry = select(ch, {"scale", "offset"}, {{"unit", {"C", "F"}}});
            entry["signal"] = *signal;
            const Json* address = json_member(ch, "address");
            Json addr = select_address(address ? *address : empty);
            // The node is a text of free choice, which select_address drops, so it is checked by
            // its form and added here. Control commands get no such step and carry no node.
            if (address) {
                if (const Json* node = json_member(*address, "node"); node && valid_node(*node)) addr["node"] = *node;
            }
            entry["address"] = std::move(addr);
            channels.push_back(std::move(entry));
        }
    }
    out["channels"] = std::move(channels);

    Json controls = Json::array();
    if (const Json* src = json_member(data, "controls"); src && src->is_array()) {
        for (const Json& c : *src) {
            const Json* control = json_member(c, "control");
            if (!control || !control->is_string() || !one_of(control->get_ref<const std::string&>(), METADATA_CONTROLS))
                continue;
            Json entry = select(c, {"offset", "raw_max", "raw_min", "step_pct"}, {});
            entry["control"] = *control;
            const Json* command = json_member(c, "command");
            entry["command"] = select_address(command ? *command : empty);
            controls.push_back(std::move(entry));
        }
    }
    out["controls"] = std::move(controls);

    // The set removes repeated keys. "adjusted" follows from the accepted keys alone, so a list
    // with nothing but refused keys reads as not adjusted.
    std::set<std::string> keys;
    if (const Json* src = json_member(data, "override_keys"); src && src->is_array()) {
        for (const Json& k : *src) {
            if (k.is_string() && allowed_override_key(k.get_ref<const std::string&>())) keys.insert(k.get<std::string>());
        }
    }
    out["adjusted"] = !keys.empty();
    Json key_list = Json::array();
    for (const auto& k : keys) key_list.push_back(k);   // std::set sorts by bytes, as Python sorts texts by code point
    out["override_keys"] = std::move(key_list);

    // These entries are constants tied to the driver; nothing in them is read from `data`.
    if (d == "ceroffee") {
        Json m = Json::object();
        const struct { const char* name; const char* unit; double scale; } notes[] = {
            {"HEAT_OUT", "%", 1.0}, {"POWER_W", "W", 1.0}, {"CURRENT_A", "A", 0.1}};
        for (const auto& n : notes) {
            Json e = Json::object();
            e["unit"] = n.unit;
            e["raw_scale"] = n.scale;
            e["estimated"] = true;
            e["source"] = "field_observation_2026-10-14";
            m[n.name] = std::move(e);
        }
        out["measurements"] = std::move(m);
    }
    // Kept from 0.5 to 5.0, both included. A value outside is left out, not moved to the nearer
    // bound, so a reader must expect the key to be missing.
    if (const Json* si = json_member(data, "sampling_interval"); si && is_metadata_number(*si)) {
        double v = si->get<double>();
        if (v >= 0.5 && v <= 5.0) out["sampling_interval"] = *si;
    }
    return out;
}

} // namespace kt
