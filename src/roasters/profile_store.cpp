/*
 * Keeps roaster profiles as one JSON file each in a single folder, where the file name without
 * ".json" must equal the id inside. Lookups by id, saves and deletes get their path from path_for,
 * which rejects an invalid id before the disk is touched. Reads go through load_named, so listing,
 * fetching and the check before an overwrite apply the same id rule. Nothing is cached here: each
 * call works on the folder as it is at that moment.
 */
#include "roasters/profile_store.h"

#include "roasters/profile_checks.h"
#include "roasters/profile_file.h"

#include "core/atomic_file.h"
#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kt {

namespace {
[[noreturn]] void file_error(const char* what, const std::filesystem::path& path, const std::error_code& ec) {
    throw FileError(QString::fromUtf8(what), path.string() + ": " + ec.message(), ec.value());
}

const Logger& store_log() {
    static const Logger log{"kt.roasters.profile_store"};
    return log;
}
} // namespace

ProfileStore::ProfileStore(std::filesystem::path directory) : _directory(std::move(directory)) {
    std::error_code ec;
    std::filesystem::create_directories(_directory, ec);
    if (ec) file_error("폴더를 만들 수 없습니다", _directory, ec);
    (void)clean_stale_temporaries(_directory);
}

std::filesystem::path ProfileStore::path_for(std::string_view id) const {
    if (!is_valid_id(id)) profile_detail::fail("잘못된 id: {profile_id!r}", {{"profile_id", std::string(id)}});
    return _directory / (std::string(id) + ".json");
}

RoasterProfile ProfileStore::load_named(const std::filesystem::path& path, std::string_view id) const {
    RoasterProfile profile = load_profile(path);
    // Another id would be saved to another file, leaving this one behind as a duplicate.
    if (profile.id() != id)
        profile_detail::fail("프로필 id가 파일 이름과 다릅니다: {profile_id!r}", {{"profile_id", profile.id()}});
    return profile;
}

// One bad file does not hide the others: its UserError is logged and returned in failures beside
// the profiles that loaded. An unreadable folder throws instead, so it cannot pass for an empty
// store.
ProfileListing ProfileStore::list() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(_directory, ec), end;
    if (ec) file_error("폴더를 읽을 수 없습니다", _directory, ec);
    for (; it != end; it.increment(ec)) {
        if (ec) file_error("폴더를 읽을 수 없습니다", _directory, ec);
        // A folder (or anything else) in a profile file's place is reported, not skipped.
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting the paths keeps the listing the same
    // between calls.
    std::sort(files.begin(), files.end());
    ProfileListing out;
    out.profiles.reserve(files.size());
    for (const auto& file : files) {
        try {
            // For "my-roaster.json" the stem is "my-roaster", and the profile inside must carry
            // that id.
            out.profiles.push_back(load_named(file, file.stem().string()));
        } catch (const UserError& e) {
            store_log().warning("Roaster profile " + file.string() + " not loaded: " + e.message().toStdString() +
                                (e.cause().empty() ? std::string() : " (" + e.cause() + ")"));
            out.failures.push_back({file, e.message(), e.cause()});
        }
    }
    return out;
}

std::optional<RoasterProfile> ProfileStore::get(std::string_view id) const {
    std::filesystem::path path = path_for(id);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // load_named rather than being reported as no profile.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    return load_named(path, id);
}

void ProfileStore::save(const RoasterProfile& profile) const {
    std::filesystem::path path = path_for(profile.id());
    RoasterProfile::validate(profile.data()); // a refused profile moves nothing aside
    std::error_code ec;
    // Only a stored file is kept aside; a folder in its place makes the rename fail below.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
        // The old file is loaded only to see whether it still can be. If not, or if it holds
        // another id, keep_damaged sets it aside before save_profile replaces it.
        try {
            (void)load_named(path, profile.id());
        } catch (const UserError& e) {
            const std::filesystem::path kept = keep_damaged(path);
            store_log().warning("Roaster profile " + path.string() + " did not load (" + e.message().toStdString() +
                                "); kept as " + kept.string() + " before saving " + profile.id());
        }
    }
    save_profile(path, profile);
}
void ProfileStore::delete_(std::string_view id) const {
    std::filesystem::path path = path_for(id);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Deleting a profile that has no file succeeds quietly.
    if (ec && ec != std::errc::no_such_file_or_directory) file_error("파일을 지울 수 없습니다", path, ec);
}

} // namespace kt
