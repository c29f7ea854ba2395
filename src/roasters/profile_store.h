#pragma once
// The folder of registered roaster profiles, one <id>.json per profile, shared by the main window,
// the setup screens and the cloud service. Main thread only; atomic replacement keeps concurrent
// readers of the folder from ever seeing a half-written file.

#include "roasters/roaster_profile.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kt {

// A file of the folder that could not be loaded, with the error's sentence (and its cause).
struct ProfileLoadFailure {
    std::filesystem::path path;
    QString message;
    std::string cause;
};

struct ProfileListing {
    std::vector<RoasterProfile> profiles; // every readable profile, in path order
    std::vector<ProfileLoadFailure> failures;
};

class ProfileStore {
public:
    // Creates the folder with its parents (FileError) and removes stale temporary files of earlier
    // saves (clean_stale_temporaries: a killed save whose target is missing is kept as an orphan).
    explicit ProfileStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return _directory; }

    // Every *.json of the folder in path order: one broken file never hides the others. FileError
    // only when the folder itself cannot be read.
    ProfileListing list() const;
    // ProfileError "잘못된 id: {profile_id!r}" for an id off the id rule, before any path is built.
    // A file whose profile id differs from its name is refused with
    // "프로필 id가 파일 이름과 다릅니다: {profile_id!r}".
    std::optional<RoasterProfile> get(std::string_view id) const;
    // An existing file that does not load is kept aside ("<id>.json.damaged-<UTC time>") and logged
    // before the new profile replaces it.
    void save(const RoasterProfile& profile) const;
    // A missing file is not an error.
    void delete_(std::string_view id) const;

private:
    std::filesystem::path path_for(std::string_view id) const;
    RoasterProfile load_named(const std::filesystem::path& path, std::string_view id) const;
    std::filesystem::path _directory;
};

} // namespace kt
