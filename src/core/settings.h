#pragma once
// settings.json: the interface settings, written from the main thread and the cloud worker thread.

#include "core/json_text.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kt {

class Settings {
public:
    // Without a path: settings.json in app_data_dir(). A missing or damaged file loads as empty.
    explicit Settings(std::optional<std::filesystem::path> path = std::nullopt);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::filesystem::path& path() const { return _path; }
    bool existed_on_load() const { return _existedOnLoad; }

    // A copy of the stored value, or `fallback` (null by default).
    Json get(const std::string& key, const Json& fallback = nullptr) const;
    // Stores the value (null removes the key) and saves the file. On failure the key is rolled
    // back to its old value and FileError propagates.
    void set(const std::string& key, const Json& value);
    void save();

    static bool is_secret_key(std::string_view key);

private:
    void save_locked();

    std::filesystem::path _path;
    bool _existedOnLoad = false;
    mutable std::mutex _mutex; // guards _values and the file on disk
    Json _values;
};

} // namespace kt
