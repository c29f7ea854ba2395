#pragma once
// The one way every file is written: whole, to a temporary file in the same folder, then renamed over the target.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

struct AtomicWriteOptions {
    bool sync = false;                     // fsync the file (and its folder) before and after the rename
    std::optional<unsigned> mode;          // POSIX permission bits of the new file (default 0644 minus umask)
    std::string prefix = ".tmp-";          // temporary file name prefix (a random part follows)
    std::string suffix = ".tmp";
    bool create_parents = true;
};

// Writes `bytes` to `target` atomically. On any failure the temporary file is removed, the old
// target is untouched and FileError is thrown (with the OS error number).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// Reads a whole file; throws FileError. Refuses files larger than `max_bytes`.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 31);

} // namespace kt
