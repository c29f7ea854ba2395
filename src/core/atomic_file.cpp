/*
 * Replaces a file by writing a complete temporary beside it and renaming that over the target, so
 * a reader sees either the old or the new contents. The temporary's name carries the target's file
 * name; the start-up cleaner parses it back to tell a superfluous copy from what may be the only
 * copy of a save, deleting the first and moving the second to a free name. Damaged files are set
 * aside through the same no-replace move. Failures surface as FileError carrying an error number,
 * except in the cleaner, which logs them. The rename hook is the one piece of changeable state
 * shared between calls, and a mutex guards it.
 */
#include "core/atomic_file.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <QFile>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt {

namespace fs = std::filesystem;

namespace {

// Used both to make the random part and to recognise it, so changing it or the length makes
// temporaries already on disk unrecognisable to the cleaner. It holds neither '.' nor '~', so a
// random part can never contain TARGET_MARK.
constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t RANDOM_LENGTH = 8;
constexpr std::string_view TARGET_MARK = ".kt~"; // then the target's file name, then "~"
constexpr std::size_t NAME_MAX_BYTES = 255;

const Logger& file_log()
{
    static const Logger log{"kt.core.atomic_file"};
    return log;
}

std::string random_part()
{
    std::string s(RANDOM_LENGTH, 'x');
    for (char& c : s) c = RANDOM_ALPHABET[std::size_t(QRandomGenerator::global()->bounded(int(RANDOM_ALPHABET.size())))];
    return s;
}

// With the default options and target "notes.json" this gives ".tmp-a1b2c3d4.kt~notes.json~.tmp".
// The default parts take 22 bytes, so a target name above 233 bytes passes the limit and is left
// out, giving ".tmp-a1b2c3d4.kt~~.tmp", from which temporary_target returns "".
std::string temporary_name(const fs::path& target, const AtomicWriteOptions& options)
{
    const std::string random = random_part();
    std::string name = options.prefix + random + std::string(TARGET_MARK) + target.filename().string() + "~" + options.suffix;
    if (name.size() > NAME_MAX_BYTES) name = options.prefix + random + std::string(TARGET_MARK) + "~" + options.suffix;
    return name;
}

struct HookState {
    std::mutex mutex; // guards hook
    std::function<void(const fs::path&, const fs::path&)> hook;
};
HookState& hook_state()
{
    static HookState s;
    return s;
}

// The hook is copied under the lock and called after its release, so a hook that itself writes a
// file or sets another hook does not deadlock on the mutex.
void before_rename(const fs::path& tmp, const fs::path& target)
{
    std::function<void(const fs::path&, const fs::path&)> hook;
    {
        std::lock_guard lock(hook_state().mutex);
        hook = hook_state().hook;
    }
    if (hook) hook(tmp, target);
}

// rename() that fails with EEXIST instead of replacing `to`. Returns 0 or the error number.
int rename_no_replace(const fs::path& from, const fs::path& to)
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the kernel or the file system lacks the flag, so the check below
    // takes over. Every other error, EEXIST among them, is the real answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // The file system cannot refuse for us: check first (a race here needs two cleaners at once).
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as an occupied name.
    if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
    fs::rename(from, to, ec);
    return ec.value();
}

// Moves `from` to the first free name of `base`, `base`-2, `base`-3, ...
fs::path move_to_free_name(const fs::path& from, const fs::path& base)
{
    // Only EEXIST leads to the next name: "a.orphan", then "a.orphan-2", up to "a.orphan-999". Any
    // other error would meet the next name too, so it ends the search at once.
    for (int n = 1; n < 1000; ++n) {
        const fs::path to = n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
        const int err = rename_no_replace(from, to);
        if (err == 0) return to;
        if (err != EEXIST) throw FileError(QStringLiteral("파일을 옮기지 못했습니다"), from.string() + ": " + std::strerror(err), err);
    }
    throw FileError(QStringLiteral("파일을 옮기지 못했습니다"), from.string() + ": " + std::strerror(EEXIST), EEXIST);
}

[[noreturn]] void fail(const QString& what, const fs::path& path, int err)
{
    throw FileError(what, path.string() + ": " + std::strerror(err), err);
}

#ifndef _WIN32
// Makes the rename itself durable, since the new name is an entry of the folder. Failures are
// ignored: the target has already been replaced, so there is nothing left to undo.
void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

} // namespace

void write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options)
{
    // A bare file name has an empty parent path, which could not be opened for syncing; "." stands
    // for the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (options.create_parents) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) fail(QStringLiteral("폴더를 만들지 못했습니다"), folder, ec.value());
    }
#ifndef _WIN32
    // Without an explicit mode the umask still applies: 0666 under umask 022 creates a 0644 file.
    const mode_t mode = options.mode ? mode_t(*options.mode) : mode_t(0666);
    fs::path tmp;
    int fd = -1;
    // O_EXCL refuses an existing file or link, so another writer's temporary is never opened. Only
    // such a name clash earns a new random name; after 100 clashes the write fails with EEXIST.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = folder / temporary_name(target, options);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, errno);
    }
    if (fd < 0) fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, EEXIST);
    // For failures while fd is still open. The error number comes in by value, so close and unlink
    // cannot overwrite it before it is reported.
    auto abandon = [&](const QString& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(what, target, err);
    };
    // An explicit mode is exact, not reduced by the umask.
    if (options.mode && ::fchmod(fd, mode) != 0) abandon(QStringLiteral("파일 권한을 설정하지 못했습니다"), errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than asked, so the pointer and the remainder advance by what it
    // took. Empty input skips the loop and leaves an empty file.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(QStringLiteral("파일을 쓰지 못했습니다"), errno);
        }
        p += n;
        left -= std::size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file whose contents were never stored.
    if (options.sync && ::fsync(fd) != 0) abandon(QStringLiteral("파일을 디스크에 기록하지 못했습니다"), errno);
    // close can report a delayed write error. abandon is not used here because it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("파일을 쓰지 못했습니다"), target, err);
    }
    before_rename(tmp, target);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("파일을 저장하지 못했습니다"), target, err);
    }
    if (options.sync) sync_folder(folder);
#else
    // One attempt only: NewOnly refuses an existing file, and a name clash is reported like any
    // other failure to open.
    const fs::path tmp = folder / temporary_name(target, options);
    QFile f(path_text(tmp));
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, EIO);
    if (f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !f.flush()) {
        f.close();
        QFile::remove(path_text(tmp));
        fail(QStringLiteral("파일을 쓰지 못했습니다"), target, EIO);
    }
    // Closed before the rename, because Windows normally refuses to rename a file that is still
    // open.
    f.close();
    before_rename(tmp, target);
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        QFile::remove(path_text(tmp));
        fail(QStringLiteral("파일을 저장하지 못했습니다"), target, ec.value());
    }
#endif
}

std::string read_file(const fs::path& path, std::size_t max_bytes)
{
#ifndef _WIN32
    // Without O_NONBLOCK, opening a FIFO (or a device) waits for a writer for ever; with it the open returns at
    // once and the type is checked on the descriptor itself, so nothing can be swapped in between. Reads of a
    // regular file ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail(QStringLiteral("파일을 읽지 못했습니다"), path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        fail(QStringLiteral("파일을 읽지 못했습니다"), path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(QStringLiteral("파일을 읽지 못했습니다"), path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // An early refusal, before memory is reserved for the contents. The check inside the loop
    // covers a file whose reported size was too small.
    if (std::size_t(st.st_size) > max_bytes) {
        ::close(fd);
        fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
    }
    // Read straight into the string, sized one byte past what fstat said so that the end is seen
    // without growing it; a file that grew since (or one the system gives no size for) is read on
    // in larger steps, never beyond max_bytes + 1 bytes held.
    const std::size_t held_max = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
    std::string out;
    out.resize(std::size_t(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        // A file of reported size 0 starts with a 1-byte buffer, then grows to 65536 and 131072
        // bytes, capped by held_max. With a limit of 100 the buffer can reach 101 bytes: reading
        // the 101st proves the file too large.
        if (got == out.size()) out.resize(std::min(held_max, std::max(out.size() * 2, std::size_t(65536))));
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail(QStringLiteral("파일을 읽지 못했습니다"), path, err);
        }
        if (n == 0) break;
        if (got + std::size_t(n) > max_bytes) {
            ::close(fd);
            fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
        }
        got += std::size_t(n);
        // A file read short once all the bytes its size promised are in is at its end: no further
        // call just to be told so. One that gives no size (as in /proc) may read short before it.
        if (st.st_size > 0 && got < out.size() && got >= std::size_t(st.st_size)) break;
    }
    ::close(fd);
    out.resize(got);
    return out;
#else
    QFile f(path_text(path));
    if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("파일을 읽지 못했습니다"), path, ENOENT);
    if (std::size_t(f.size()) > max_bytes) fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
    QByteArray data = f.readAll();
    return std::string(data.constData(), std::size_t(data.size()));
#endif
}

// The inverse of temporary_name. In ".tmp-a1b2c3d4.kt~notes.json~.tmp" the mark is at 13, the
// random part at 5 to 12, the target starts at 17 and the last '~' is at 27, which yields
// "notes.json".
std::optional<std::string> temporary_target(std::string_view name)
{
    const std::size_t mark = name.find(TARGET_MARK);
    if (mark == std::string_view::npos || mark < RANDOM_LENGTH || name.empty() || name.front() != '.') return std::nullopt;
    const std::string_view random = name.substr(mark - RANDOM_LENGTH, RANDOM_LENGTH);
    if (random.find_first_not_of(RANDOM_ALPHABET) != std::string_view::npos) return std::nullopt;
    const std::size_t start = mark + TARGET_MARK.size();
    // Searching from the back lets the target name contain '~' itself. If the only '~' is the
    // mark's own, end falls one short of start and the name is rejected.
    const std::size_t end = name.rfind('~');
    if (end == std::string_view::npos || end < start) return std::nullopt;
    return std::string(name.substr(start, end - start));
}

StaleCleanup clean_stale_temporaries(const fs::path& folder, std::chrono::seconds max_age)
{
    StaleCleanup result;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            file_log().warning("Cannot look for stale temporary files in " + folder.string() + ": " + ec.message());
        return result;
    }
    const auto now = fs::file_time_type::clock::now();
    // Collected first and changed afterwards, so that removing and renaming entries does not
    // disturb the running directory iteration.
    std::vector<fs::path> candidates;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // is_regular_file follows links, so links are excluded separately.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (!temporary_target(it->path().filename().string())) continue;
        const auto modified = it->last_write_time(type_ec);
        // A modification time in the future gives a negative age, which counts as young, so the
        // file is left alone.
        if (type_ec || now - modified < max_age) continue;
        candidates.push_back(it->path());
    }
    for (const auto& tmp : candidates) {
        const std::string target_name = *temporary_target(tmp.filename().string());
        // Without a target name the temporary's own name is used, minus its leading dot.
        // temporary_target demands that dot, so the kept file is not picked up again at the next
        // start.
        const fs::path target = folder / (target_name.empty() ? tmp.filename().string().substr(1) : target_name);
        std::error_code exists_ec;
        // A temporary that names no target is never removed, since nothing shows whether its save
        // was completed.
        if (!target_name.empty() && fs::exists(fs::symlink_status(target, exists_ec))) {
            std::error_code rm_ec;
            if (fs::remove(tmp, rm_ec)) result.removed.push_back(tmp);
            else file_log().warning("Cannot remove stale temporary file " + tmp.string() + ": " + rm_ec.message());
            continue;
        }
        try {
            const fs::path kept = move_to_free_name(tmp, fs::path(target.string() + ".orphan"));
            file_log().warning("Kept an interrupted save whose target " + target.string() + " is missing as " + kept.string());
            result.kept.push_back(kept);
        } catch (const FileError& e) {
            file_log().warning("Cannot keep interrupted save " + tmp.string() + ": " + e.cause());
        }
    }
    return result;
}

// The stamp counts whole seconds, so a second damaged copy within the same second gets "-2"
// appended by move_to_free_name.
fs::path keep_damaged(const fs::path& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    return move_to_free_name(path, fs::path(path.string() + ".damaged-" + stamp.toStdString()));
}

// An empty function switches the hook off, as before_rename tests it before calling.
void set_before_rename_hook(std::function<void(const fs::path&, const fs::path&)> hook)
{
    std::lock_guard lock(hook_state().mutex);
    hook_state().hook = std::move(hook);
}

} // namespace kt
