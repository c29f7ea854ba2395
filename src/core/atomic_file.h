#pragma once
// The one way every file is written: whole, to a temporary file in the same folder, then renamed over the target.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
//
// The temporary file is named <prefix><8 random characters>.kt~<target file name><suffix>, so a
// process killed between write and rename leaves a file that clean_stale_temporaries recognises and
// can match to its target. (A target name too long for that keeps only the random part.)
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The target file name encoded in a temporary name of write_file_atomic ("" when the name carries
// none); nullopt for a name the writer never makes.
[[nodiscard]] std::optional<std::string> temporary_target(std::string_view file_name);

struct StaleCleanup {
    std::vector<std::filesystem::path> removed; // stale copies of a target that exists
    std::vector<std::filesystem::path> kept;    // complete saves whose target is missing, now "<target>.orphan"
};

// Run by each data folder's owner at start: the writer's temporary files in `folder` (not below it)
// older than `max_age` are removed when their target exists; one whose target is missing may be the
// only copy of a save that was killed before its rename, so it is kept as "<target>.orphan" (never
// replacing a file) and logged. Younger files may belong to a writer still running and are left.
// Never throws; faults are logged.
StaleCleanup clean_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds max_age = std::chrono::hours(1));

// Moves a stored file (or whatever stands in its place) that failed to load aside as
// "<name>.damaged-<UTC time>" in the same folder, never replacing an existing file, so that the owner
// may write a fresh one. Returns the new path; FileError when it cannot be moved.
std::filesystem::path keep_damaged(const std::filesystem::path& path);

// Test hook: called with (temporary, target) after the temporary file is complete and before the
// rename. A test helper program sets it to stop itself at exactly that point; nothing else may.
void set_before_rename_hook(std::function<void(const std::filesystem::path&, const std::filesystem::path&)> hook);

// Reads a whole file; throws FileError. Refuses files larger than `max_bytes`, and anything but a regular file
// (a folder, a FIFO, a device) without waiting on it.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 31);

} // namespace kt
