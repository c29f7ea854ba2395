/*
 * Keeps the settings as a JSON object in memory and writes the whole file on each change. The
 * constructor loads the file once; set() changes the object, saves through save_locked() and
 * undoes the change if that throws. Secret values live only in memory: they are registered with
 * the log and left out of what is written. The mutex covers both the object and the write, so two
 * threads cannot save out of order. Once _loadError is set, each save is refused for the rest of
 * the run.
 */
#include "core/settings.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text_util.h"

#include <cerrno>

#include <algorithm>
#include <array>

namespace kt {

namespace {

const Logger& settings_log()
{
    static const Logger log{"kt.core.settings"};
    return log;
}

constexpr std::array<std::string_view, 3> SECRET_KEYS = {"cloud_token", "cloud_password", "password"};

// Only a text is a secret: the text form of a legacy number would mask that number everywhere.
void register_value(const Json& value)
{
    if (value.is_string()) register_secret(value.get_ref<const std::string&>());
}

// A UserError carries its technical cause apart from the message, so both are joined for the log;
// other exceptions have only what().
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
    // A save killed before its rename left its temporary file here.
    (void)clean_stale_temporaries(_path.has_parent_path() ? _path.parent_path() : std::filesystem::path("."));
    _existedOnLoad = std::filesystem::is_regular_file(_path, ec);
    // symlink_status looks at the link itself, so a dangling link goes on to loading instead of
    // passing for a missing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(_path, ec))) return;
    try {
        JsonLimits limits;
        limits.max_bytes = SETTINGS_MAX_BYTES;
        Json data = read_json_file(_path, limits);
        // Valid JSON of another kind, such as an array, is thrown into the handlers below and
        // treated like a damaged file.
        if (!data.is_object()) throw JsonError("the top level is not an object", _path);
        // Assigned only after the checks, so a failed load leaves the empty object in place.
        _values = std::move(data);
    } catch (const FileError& e) {
        if (e.os_error() == EACCES || e.os_error() == EPERM) {
            // The operator's settings are there but not ours to read: never replace them with empty ones.
            _loadError = e.message();
            settings_log().error("Cannot read settings file " + _path.string() + ": " + describe(e) +
                                 "; settings are not saved in this run");
            return;
        }
        keep_aside(e);
        return;
    } catch (const std::exception& e) {
        keep_aside(e);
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
        // A failed rewrite does not stop construction: the values stay usable in memory and the
        // next successful save leaves them out of the file.
        try {
            save_locked(holds_durable());
        } catch (const std::exception& e) {
            settings_log().warning("Could not rewrite settings file without secrets: " + describe(e));
        }
    }
}

Json Settings::get(const std::string& key, const Json& fallback) const
{
    std::lock_guard lock(_mutex);
    const auto it = _values.find(key);
    // The fallback stands in for a missing key only; a null stored in the file is returned as
    // null.
    return it == _values.end() ? fallback : *it;
}

void Settings::set(const std::string& key, const Json& value)
{
    // Registered before the save, so the value is already known as a secret if saving fails. A
    // rollback does not undo this.
    if (is_secret_key(key)) register_value(value);
    std::lock_guard lock(_mutex);
    Json old = _values; // small; restoring the copy keeps the member order exact
    // Taken before the change, so that removing the last durable value is still synced; the second
    // check below covers a value that has just been added.
    const bool durable = holds_durable();
    if (value.is_null())
        _values.erase(key);
    else
        _values[key] = value;
    try {
        save_locked(durable || holds_durable());
    } catch (...) {
        _values = std::move(old);
        throw;
    }
}

void Settings::save()
{
    std::lock_guard lock(_mutex);
    save_locked(holds_durable());
}

void Settings::keep_aside(const std::exception& why)
{
    // The next save writes a fresh file; the damaged one stays beside it for the operator.
    try {
        // Once the file is moved, _loadError stays unset and later saves work normally.
        const std::filesystem::path kept = keep_damaged(_path);
        settings_log().warning("Settings file " + _path.string() + " could not be loaded (" + describe(why) +
                               "); kept as " + kept.string() + " and starting with empty settings");
    } catch (const std::exception& e) {
        // The damaged file is still in place, so this blocks saves that would overwrite it.
        _loadError = QStringLiteral("손상된 설정 파일을 옮기지 못했습니다");
        settings_log().error("Settings file " + _path.string() + " could not be loaded (" + describe(why) +
                             ") nor moved aside (" + describe(e) + "); settings are not saved in this run");
    }
}

void Settings::keep_durable(const std::string& key)
{
    std::lock_guard lock(_mutex);
    // Listing a key writes nothing by itself; it takes effect from the next save.
    if (std::find(_durable.begin(), _durable.end(), key) == _durable.end()) _durable.push_back(key);
}

bool Settings::holds_durable() const
{
    // A listed key that is absent, null or an empty array or object does not ask for a sync.
    for (const auto& key : _durable)
        if (const auto it = _values.find(key); it != _values.end() && !it->is_null() && !it->empty()) return true;
    return false;
}

// The caller must hold _mutex, except that nothing here checks it; std::mutex is not recursive, so
// locking again inside would be an error.
void Settings::save_locked(bool sync)
{
    if (_loadError)
        throw FileError(QStringLiteral("설정 파일을 읽지 못해 저장하지 않았습니다"), _path.string() + ": " + u8(*_loadError));
    // Filters into a copy, so get() still finds the secrets in _values.
    Json out = Json::object();
    for (const auto& [k, v] : _values.items())
        if (!is_secret_key(k)) out[k] = v;
    AtomicWriteOptions options;
    options.mode = 0600;
    options.prefix = ".settings-";
    options.suffix = ".tmp";
    options.create_parents = true;
    options.sync = sync;
    write_file_atomic(_path, json_pretty(out), options);
}

} // namespace kt
