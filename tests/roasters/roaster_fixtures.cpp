/*
 * Builds roaster profiles for tests from one base JSON document plus small patches, and supplies
 * simple hooks for the profile code to call. The override hook flattens a default and an actual
 * connection into dotted keys and reports where they differ. The remaining helpers cover paths,
 * hashing and capturing profile errors as text.
 */
#include "roaster_fixtures.h"

#include "core/text_util.h"

#include <QCryptographicHash>

namespace kt::test {

// Parsed anew on each call, so a caller may change the result freely.
Json base_profile_json() {
    return json_parse(R"({
  "schema_version": 2, "id": "test-roaster", "name": "시험 로스터", "method": "direct", "max_load_g": 1000.0,
  "connection_tested_at": null, "connection_tested_fingerprint": null,
  "connection": {
    "driver": "modbus", "params": {"host": "127.0.0.1", "port": 502},
    "channels": [{"signal": "BT", "address": {"register": 1}}, {"signal": "ET", "address": {"register": 2}}],
    "controls": [{"control": "heat", "command": {"register": 10}, "raw_min": 0, "raw_max": 100}]
  }
})");
}

// Merges patch into a copy of base. A null is stored as a value; only the "__delete__" string
// removes a key.
Json patched(Json base, const Json& patch) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it->is_string() && *it == "__delete__") {
            base.erase(it.key());
        } else if (it->is_object() && base.contains(it.key()) && base[it.key()].is_object() && !it->empty()) {
            // Patching connection.params with {"port": 503} changes the port and keeps the host.
            base[it.key()] = patched(base[it.key()], *it);
        } else {
            // Arrays are replaced whole, and an empty object also lands here, so {"params": {}}
            // clears params where a merge would change nothing.
            base[it.key()] = *it;
        }
    }
    return base;
}

RoasterProfile make_profile(const Json& patch) { return RoasterProfile::from_dict(patched(base_profile_json(), patch)); }

std::filesystem::path fixtures_dir() { return std::filesystem::path(KT_ROASTER_FIXTURES); }

std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::filesystem::path temp_path(const QTemporaryDir& dir) { return to_path(dir.path()); }

namespace {

// Only objects are descended into; an array is stored whole under its key, and an empty object
// adds no entry.
void flatten(const std::string& prefix, const Json& value, Json& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) flatten(prefix + "." + it.key(), it.value(), out);
        return;
    }
    out[prefix] = value;
}

// Flattened settings: the interval, params, then each channel and control under its name.
Json fixture_flat_settings(const Json& connection, const Json& interval) {
    Json out = Json::object();
    out["sampling_interval"] = interval;
    for (auto it = connection.at("params").begin(); it != connection.at("params").end(); ++it)
        flatten("params." + it.key(), it.value(), out);
    for (const auto& [list, key] : {std::pair{"channels", "signal"}, std::pair{"controls", "control"}})
        for (const Json& item : connection.at(list)) {
            // The BT channel yields "channels.BT.enabled" and "channels.BT.address.register".
            // Keying by name and not by position keeps reordered lists equal.
            const std::string p = std::string(list) + "." + item.at(key).get<std::string>();
            out[p + ".enabled"] = true;
            for (auto it = item.begin(); it != item.end(); ++it)
                if (it.key() != key) flatten(p + "." + it.key(), it.value(), out);
        }
    return out;
}

} // namespace

ProfileHooks stand_in_hooks() {
    ProfileHooks h;
    h.profile_traits = [](const std::string&, const std::string& method) { return resolve_traits(method); };
    h.profile_listed = [](const std::optional<std::string>&) { return false; };
    h.catalog_link = [](const std::string&) { return std::optional<std::pair<std::string, std::int64_t>>(); };
    h.override_values = [](const Json& defaults, const Json& connection, double interval) {
        const Json base = fixture_flat_settings(defaults.at("connection"), defaults.at("sampling_interval"));
        const Json actual = fixture_flat_settings(connection, interval);
        Json out = Json::object();
        for (auto it = actual.begin(); it != actual.end(); ++it)
            if (!base.contains(it.key()) || !json_equivalent(base[it.key()], it.value())) out[it.key()] = it.value();
        // A channel or control missing from the actual connection is reported only as its
        // ".enabled" key set to false; its other settings are left out. The size test keeps the
        // subtraction of 8, the length of ".enabled", from wrapping.
        for (auto it = base.begin(); it != base.end(); ++it)
            if (!actual.contains(it.key()) && it.key().size() > 8 && it.key().substr(it.key().size() - 8) == ".enabled")
                out[it.key()] = false;
        return out;
    };
    h.validate_connection = [](const ConnectionConfig&, bool) {};
    return h;
}

// Only ProfileError is turned into text; other exceptions pass through to the caller.
QString profile_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const ProfileError& e) {
        return e.message();
    }
    // A visible marker makes a comparison with an expected message fail readably when nothing was
    // thrown.
    return QStringLiteral("<no ProfileError>");
}

} // namespace kt::test
