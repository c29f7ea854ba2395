#pragma once
// Which build is running: build-info.json of an installed build, or the git revision of a source tree.

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

namespace kt {

inline constexpr const char* PROGRAM_VERSION = "1.17.2";

struct BuildInfo {
    std::string commit;
    std::string built_at;
    bool dirty = false;
};

// Without a path: nullopt unless packaged, then build-info.json in resource_root(). Never throws.
[[nodiscard]] std::optional<BuildInfo> read_build_info(const std::optional<std::filesystem::path>& path = std::nullopt);
// `git rev-parse --short=7 HEAD` in `folder` (2 s timeout); "" on any failure.
std::string git_revision(const std::filesystem::path& folder);
// The two-line build text of the About dialog (translated).
QString build_description();

} // namespace kt
