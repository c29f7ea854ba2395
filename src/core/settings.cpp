#include "core/settings.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/paths.h"

#include <array>

namespace kt {

namespace {

const Logger& settings_log()
{
    static const Logger log{"kt.core.settings"};
    return log;
}

constexpr std::array<std::string_view, 3> SECRET_KEYS = {"cloud_token", "cloud_password", "password"};

void register_value(const Json& value)
{
    if (value.is_null()) return;
    register_secret(value.is_string() ? value.get_ref<const std::string&>() : value.dump());
}

std::string describe(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) {
        std::string text = u->message().toStdString();
        if (!u->cause().empty()) text += ": " + u->cause();
        return text;
    }
    return e.what();
}

} // namespace

bool Settings::is_secret_key(std::string_view key)
{
    for (const auto k : SECRET_KEYS)
        if (k == key) return true;
    return false;
}

Settings::Settings(std::optional<std::filesystem::path> path)
    : _path(path ? std::move(*path) : app_data_dir() / "settings.json"), _values(Json::object())
{
    std::error_code ec;
    _existedOnLoad = std::filesystem::is_regular_file(_path, ec);
    if (!std::filesystem::exists(_path, ec)) return;
    try {
        Json data = json_parse(read_file(_path));
        if (!data.is_object()) throw FormatError(QStringLiteral("settings.json"), "top level is not an object");
        _values = std::move(data);
    } catch (const std::exception& e) {
        // A damaged file is replaced whole at the next save.
        settings_log().warning("Ignoring unreadable settings file " + _path.string() + ": " + describe(e));
        return;
    }
    bool legacySecret = false;
    for (const auto key : SECRET_KEYS) {
        const auto it = _values.find(std::string(key));
        if (it == _values.end()) continue;
        register_value(*it);
        legacySecret = true;
    }
    if (legacySecret) {
        // An earlier version stored the token in the file: keep it for this run, drop it from disk now.
        std::lock_guard lock(_mutex);
        try {
            save_locked();
        } catch (const std::exception& e) {
            settings_log().warning("Could not rewrite settings file without secrets: " + describe(e));
        }
    }
}

Json Settings::get(const std::string& key, const Json& fallback) const
{
    std::lock_guard lock(_mutex);
    const auto it = _values.find(key);
    return it == _values.end() ? fallback : *it;
}

void Settings::set(const std::string& key, const Json& value)
{
    if (is_secret_key(key)) register_value(value);
    std::lock_guard lock(_mutex);
    Json old = _values; // small; restoring the copy keeps the member order exact
    if (value.is_null())
        _values.erase(key);
    else
        _values[key] = value;
    try {
        save_locked();
    } catch (...) {
        _values = std::move(old);
        throw;
    }
}

void Settings::save()
{
    std::lock_guard lock(_mutex);
    save_locked();
}

void Settings::save_locked()
{
    Json out = Json::object();
    for (const auto& [k, v] : _values.items())
        if (!is_secret_key(k)) out[k] = v;
    AtomicWriteOptions options;
    options.mode = 0600;
    options.prefix = ".settings-";
    options.suffix = ".tmp";
    options.create_parents = true;
    write_file_atomic(_path, json_pretty(out), options);
}

} // namespace kt
