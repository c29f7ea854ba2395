/*
 * Chooses the folders for user data and shipped data, and creates the user ones on demand.
 * app_data_dir() takes KALVO_TVL_HOME first and the platform's usual place second; the named
 * subfolders call it each time, so their parent exists before they are made. Shipped data is
 * looked up once by resources(), and resource_root(), is_packaged_build() and source_root() share
 * that cached answer. Outside Linux the first of these calls must come after the QCoreApplication
 * exists, or the build tree paths are kept for the whole run.
 */
#include "core/paths.h"

#include "core/errors.h"
#include "core/package_identity.h"
#include "core/strformat.h"
#include "core/text_util.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt {

namespace {

// Set and not empty.
std::optional<std::filesystem::path> env(const char* name)
{
    const QString v = qEnvironmentVariable(name);
    if (v.isEmpty()) return std::nullopt;
    return to_path(v);
}

std::filesystem::path home_dir()
{
#ifdef _WIN32
    if (auto p = env("USERPROFILE")) return *p;
    return to_path(qEnvironmentVariable("HOMEDRIVE") + qEnvironmentVariable("HOMEPATH"));
#else
    if (auto p = env("HOME")) return *p;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
#endif
}

[[noreturn]] void folder_error(const std::filesystem::path& folder, const std::error_code& ec)
{
    const QString text = format_named(QStringLiteral("데이터 폴더를 만들 수 없습니다: {path}"), {{"path", path_text(folder)}});
    throw FileError(text, ec.message(), ec.value());
}

// Creates the folder and its missing parents; the folder itself user-only when `private_mode`.
void make_folder(const std::filesystem::path& folder, bool private_mode)
{
    std::error_code ec;
    // An existing folder is left as it is, mode included; callers that need it narrowed call
    // restrict_to_owner afterwards.
    if (std::filesystem::is_directory(folder, ec)) return;
    const auto parent = folder.parent_path();
    // Missing parents get default permissions; the private mode applies to the last folder alone,
    // which is why it is made separately below.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec) folder_error(folder, ec);
    }
#ifndef _WIN32
    // Passing the mode to mkdir closes the folder to others from the start, with no gap before a
    // later permission change.
    if (::mkdir(folder.c_str(), private_mode ? 0700 : 0777) != 0) {
        // Saved at once, since the is_directory call below may overwrite errno.
        const int code = errno;
        // Another process may create the folder between the first check and mkdir; that counts as
        // success, while a plain file of that name is an error.
        if (!(code == EEXIST && std::filesystem::is_directory(folder, ec)))
            folder_error(folder, std::error_code(code, std::generic_category()));
    }
#else
    (void)private_mode;
    std::filesystem::create_directory(folder, ec);
    if (ec && !std::filesystem::is_directory(folder)) folder_error(folder, ec);
#endif
}

void restrict_to_owner(const std::filesystem::path& folder)
{
#ifndef _WIN32
    // A failed permission change is dropped, so the folder is still used with the mode it has.
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ignored);
#else
    (void)folder;
#endif
}

std::filesystem::path platform_data_dir()
{
#if defined(Q_OS_MACOS)
    return home_dir() / "Library" / "Application Support" / APP_DIR_NAME;
#elif defined(_WIN32)
    // A packaged run keeps its data under its own family name, apart from that of an unpackaged
    // run.
    if (const auto family = package_family_name()) {
        const auto base = env("LOCALAPPDATA").value_or(home_dir() / "AppData" / "Local");
        return base / "Packages" / to_path(*family) / "LocalState" / APP_DIR_NAME;
    }
    const auto base = env("APPDATA").value_or(home_dir() / "AppData" / "Roaming");
    return base / APP_DIR_NAME;
#else
    const auto base = env("XDG_DATA_HOME").value_or(home_dir() / ".local" / "share");
    return base / APP_DIR_NAME;
#endif
}

std::filesystem::path subfolder(const char* name, bool private_mode)
{
    const auto folder = app_data_dir() / name;
    make_folder(folder, private_mode);
    // Repeated on each call, because make_folder does not touch the mode of a folder that was
    // already there.
    if (private_mode) restrict_to_owner(folder);
    return folder;
}

std::filesystem::path executable_dir()
{
    if (QCoreApplication::instance()) return to_path(QCoreApplication::applicationDirPath());
#if defined(__linux__)
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
#endif
    // An empty path means the location is unknown, and resources() then falls back to the build
    // tree.
    return {};
}

struct Resources {
    bool packaged = false;
    std::filesystem::path root;
};

const Resources& resources()
{
    // A function-local static is initialised once, even when several threads arrive together.
    static const Resources r = [] {
        Resources res;
        const auto dir = executable_dir();
        std::error_code ec;
        if (!dir.empty()) {
            // For a program in /usr/bin this gives /usr/share/kalvo-torvela. The ".." is removed
            // from the text alone, without following links.
            const auto installed = (dir / ".." / "share" / "kalvo-torvela").lexically_normal();
            if (std::filesystem::is_directory(installed, ec)) {
                res.packaged = true;
                res.root = installed;
                return res;
            }
        }
        res.root = std::filesystem::path(KT_SOURCE_DATA_DIR);
        return res;
    }();
    return r;
}

} // namespace

std::filesystem::path app_data_dir()
{
    if (const auto home = env("KALVO_TVL_HOME")) {
        // A folder named by the variable is created user-only, but one that already exists keeps
        // its permissions, unlike the platform folder below.
        make_folder(*home, true);
        return *home;
    }
    const auto folder = platform_data_dir();
    make_folder(folder, true);
    restrict_to_owner(folder);
    return folder;
}

std::filesystem::path roasts_dir() { return subfolder("roasts", false); }
std::filesystem::path imported_dir() { return subfolder("imported", false); }
std::filesystem::path roasters_dir() { return subfolder("roasters", false); }
std::filesystem::path recovery_dir() { return subfolder("recovery", true); }
std::filesystem::path logs_dir() { return subfolder("logs", true); }

std::filesystem::path resource_root() { return resources().root; }
bool is_packaged_build() { return resources().packaged; }
std::filesystem::path source_root()
{
    if (resources().packaged) return {};
    return std::filesystem::path(KT_SOURCE_ROOT);
}

} // namespace kt
