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

class ProfileStore {
public:
    // Creates the folder with its parents (FileError).
    explicit ProfileStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return _directory; }

    // Every *.json of the folder in path order, loaded; the first broken file fails the call.
    std::vector<RoasterProfile> list() const;
    // ProfileError "잘못된 id: {profile_id!r}" for an id off the id rule, before any path is built.
    std::optional<RoasterProfile> get(std::string_view id) const;
    void save(const RoasterProfile& profile) const;
    // A missing file is not an error.
    void delete_(std::string_view id) const;

private:
    std::filesystem::path path_for(std::string_view id) const;
    std::filesystem::path _directory;
};

} // namespace kt
