#pragma once
// The application data folder, its fixed subfolders and the shipped data folder.

#include <filesystem>

namespace kt {

inline constexpr const char* APP_DIR_NAME = "KalvoTorvela";

// Created (user-only) on every call; throws FileError when it cannot be created.
std::filesystem::path app_data_dir();
std::filesystem::path roasts_dir();
std::filesystem::path imported_dir();
std::filesystem::path roasters_dir();
std::filesystem::path recovery_dir();   // user-only
std::filesystem::path logs_dir();       // user-only

// Shipped data (catalog, presets, i18n): the source data/ folder in a build tree,
// <prefix>/share/kalvo-torvela when installed.
std::filesystem::path resource_root();
// True when running from an installed (packaged) build rather than a build tree.
bool is_packaged_build();
// The source tree root in a build tree; empty when installed.
std::filesystem::path source_root();

} // namespace kt
