#pragma once
// The reference library: good roasts kept under a name as native log files in one folder.

#include "core/errors.h"
#include "logfile/roast_log.h"

#include <QString>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt {

KT_DECLARE_USER_ERROR(LibraryError, UserError, "The reference profile could not be saved or removed.");

// Modification time (nanoseconds since the Unix epoch) and size of a file, links followed.
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct LibraryEntry {
    std::filesystem::path path;
    QString name;
    QString coffee_label;
    std::optional<QString> level;
    QString roast_id;
};

// "Ethiopia / Guji #2" -> "Ethiopia-Guji-2"; at most 40 characters; "profile" when nothing is left.
QString library_slug(const QString& name);

// Main thread only.
class ProfileLibrary {
public:
    // A folder that cannot be made leaves the library empty, not the program stopped: folder_error() tells
    // why, and every save fails with that folder's FileError. A folder made is swept of saves a kill cut short.
    explicit ProfileLibrary(std::filesystem::path dir);
    const std::filesystem::path& dir() const { return _dir; }
    const std::optional<std::string>& folder_error() const { return _folderError; }

    std::filesystem::path save(const RoastLog& log, const QString& name,
                               const std::optional<QString>& coffee_label = std::nullopt);
    std::vector<LibraryEntry> entries(const std::optional<QString>& coffee = std::nullopt);
    void invalidate(const std::filesystem::path& path);
    void delete_(const std::filesystem::path& path);

private:
    struct Cached {
        FileStamp stamp;
        LibraryEntry entry;
    };
    std::filesystem::path _dir;
    std::optional<std::string> _folderError;
    std::map<std::filesystem::path, Cached> _cache;
};

} // namespace kt
