#include "roasters/profile_store.h"

#include "roasters/profile_checks.h"
#include "roasters/profile_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kt {

namespace {
[[noreturn]] void file_error(const char* what, const std::filesystem::path& path, const std::error_code& ec) {
    throw FileError(QString::fromUtf8(what), path.string() + ": " + ec.message(), ec.value());
}
} // namespace

ProfileStore::ProfileStore(std::filesystem::path directory) : _directory(std::move(directory)) {
    std::error_code ec;
    std::filesystem::create_directories(_directory, ec);
    if (ec) file_error("폴더를 만들 수 없습니다", _directory, ec);
}

std::filesystem::path ProfileStore::path_for(std::string_view id) const {
    if (!is_valid_id(id)) profile_detail::fail("잘못된 id: {profile_id!r}", {{"profile_id", std::string(id)}});
    return _directory / (std::string(id) + ".json");
}

std::vector<RoasterProfile> ProfileStore::list() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(_directory, ec), end;
    if (ec) file_error("폴더를 읽을 수 없습니다", _directory, ec);
    for (; it != end; it.increment(ec)) {
        if (ec) file_error("폴더를 읽을 수 없습니다", _directory, ec);
        std::error_code type_ec;
        if (it->path().extension() == ".json" && it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<RoasterProfile> out;
    out.reserve(files.size());
    for (const auto& file : files) out.push_back(load_profile(file));
    return out;
}

std::optional<RoasterProfile> ProfileStore::get(std::string_view id) const {
    std::filesystem::path path = path_for(id);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return load_profile(path);
}

void ProfileStore::save(const RoasterProfile& profile) const {
    std::filesystem::path path = path_for(profile.id());
    save_profile(path, profile);
}

void ProfileStore::delete_(std::string_view id) const {
    std::filesystem::path path = path_for(id);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) file_error("파일을 지울 수 없습니다", path, ec);
}

} // namespace kt
