#pragma once
// settings.json: the interface settings, written from the main thread and the cloud worker thread.

#include "core/json_text.h"

#include <QString>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kt {

class Settings {
public:
    // Without a path: settings.json in app_data_dir(). Stale temporary files of earlier saves in its
    // folder are cleaned up first. A missing file loads as empty; so does one that exists but does
    // not load (not UTF-8, not JSON, not an object, too large or too deep, a folder in its place),
    // after it is moved aside as "settings.json.damaged-<UTC time>" with one warning in the log.
    // A file that cannot be read for lack of permission also gives empty settings, but load_error()
    // reports it and no save replaces the file during this run.
    explicit Settings(std::optional<std::filesystem::path> path = std::nullopt);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::filesystem::path& path() const { return _path; }
    bool existed_on_load() const { return _existedOnLoad; }
    // Why the stored settings could not be used and will not be saved over (Korean sentence), if so.
    const std::optional<QString>& load_error() const { return _loadError; }

    // A copy of the stored value, or `fallback` (null by default).
    Json get(const std::string& key, const Json& fallback = nullptr) const;
    // Stores the value (null removes the key) and saves the file. On failure the key is rolled
    // back to its old value and FileError propagates (always, while load_error() is set).
    void set(const std::string& key, const Json& value);
    void save();
    // While `key` holds a value, every save (and the one that removes it) reaches the disk before it returns: the
    // data before the rename and the folder after, so that a power cut leaves the file whole, old or new.
    void keep_durable(const std::string& key);

    static bool is_secret_key(std::string_view key);

    // settings.json holds a handful of keys; a file far larger is not ours.
    static constexpr std::size_t SETTINGS_MAX_BYTES = std::size_t(1) << 20;

private:
    void save_locked(bool sync);
    bool holds_durable() const; // under _mutex
    void keep_aside(const std::exception& why);

    std::filesystem::path _path;
    bool _existedOnLoad = false;
    std::optional<QString> _loadError; // set once in the constructor
    mutable std::mutex _mutex; // guards _values and the file on disk
    Json _values;
    std::vector<std::string> _durable; // keys whose saves are synced, under _mutex
};

} // namespace kt
