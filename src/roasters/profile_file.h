#pragma once
// The roaster profile file: the JSON form of a RoasterProfile (always schema 2), reading of schema 1
// and 2 files with defaults and repairs, the atomic writer and the built-in presets.
// RoasterProfile::from_dict and RoasterProfile::to_dict are defined with this module.

#include "roasters/roaster_profile.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kt {

// Built-in presets of physical roasters: such a profile never inherits a tested state it did not earn.
inline constexpr std::array<std::string_view, 3> BUILTIN_PHYSICAL_IDS = {"giesen-w1a", "taehwan-proaster",
                                                                         "probat-p-series-iii"};

// A profile file is a few kilobytes; anything far larger is not one.
inline constexpr std::size_t PROFILE_MAX_BYTES = std::size_t(4) << 20;

// The file's keys in their written order (without unknown keys, which come first).
const std::vector<std::string>& profile_file_keys();

// Reads, builds with legacy sampling and links a schema-1 file to the catalog. FileError when the file
// cannot be read; ProfileError for everything else.
RoasterProfile load_profile(const std::filesystem::path& path);

// Writes the file whole through a synced temporary file in the same folder (not ending in ".json").
// A failure leaves the old file as it was; FormatError for a non-finite number anywhere, FileError
// for input/output faults.
void save_profile(const std::filesystem::path& path, const RoasterProfile& profile);

// The JSON text written to disk: two-space indentation, UTF-8, one trailing line feed.
std::string profile_file_text(const RoasterProfile& profile);

// Every *.json of presets/ under resource_root(), in file-name order, built and linked to the catalog.
// Read afresh on every call; one broken preset fails the call.
// The regular "*.json" files directly in `dir`, sorted by file name; none when it is not a folder.
std::vector<std::filesystem::path> json_files(const std::filesystem::path& dir);

std::vector<RoasterProfile> builtin_presets();
std::vector<RoasterProfile> builtin_presets(const std::filesystem::path& folder);

// Links a schema-1 profile to the catalog when its connection equals the built-in preset of its id
// (presets/<id with "_" for "-">.json). Returns the profile unchanged otherwise.
RoasterProfile link_legacy_catalog(const RoasterProfile& profile, const std::filesystem::path& presets_folder);

} // namespace kt
