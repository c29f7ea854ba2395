#include "core/atomic_file.h"

#include "core/errors.h"
#include "core/text_util.h"

#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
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

std::string random_part()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s(8, 'x');
    for (char& c : s) c = alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))];
    return s;
}

[[noreturn]] void fail(const QString& what, const fs::path& path, int err)
{
    throw FileError(what, path.string() + ": " + std::strerror(err), err);
}

#ifndef _WIN32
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
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (options.create_parents) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) fail(QStringLiteral("폴더를 만들지 못했습니다"), folder, ec.value());
    }
#ifndef _WIN32
    const mode_t mode = options.mode ? mode_t(*options.mode) : mode_t(0666);
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = folder / (options.prefix + random_part() + options.suffix);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, errno);
    }
    if (fd < 0) fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, EEXIST);
    auto abandon = [&](const QString& what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(what, target, err);
    };
    // An explicit mode is exact, not reduced by the umask.
    if (options.mode && ::fchmod(fd, mode) != 0) abandon(QStringLiteral("파일 권한을 설정하지 못했습니다"), errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(QStringLiteral("파일을 쓰지 못했습니다"), errno);
        }
        p += n;
        left -= std::size_t(n);
    }
    if (options.sync && ::fsync(fd) != 0) abandon(QStringLiteral("파일을 디스크에 기록하지 못했습니다"), errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("파일을 쓰지 못했습니다"), target, err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("파일을 저장하지 못했습니다"), target, err);
    }
    if (options.sync) sync_folder(folder);
#else
    const fs::path tmp = folder / (options.prefix + random_part() + options.suffix);
    QFile f(path_text(tmp));
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp, EIO);
    if (f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !f.flush()) {
        f.close();
        QFile::remove(path_text(tmp));
        fail(QStringLiteral("파일을 쓰지 못했습니다"), target, EIO);
    }
    f.close();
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("파일을 읽지 못했습니다"), path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        fail(QStringLiteral("파일을 읽지 못했습니다"), path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(QStringLiteral("파일을 읽지 못했습니다"), path, EISDIR);
    }
    if (std::size_t(st.st_size) > max_bytes) {
        ::close(fd);
        fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
    }
    std::string out;
    out.reserve(std::size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            fail(QStringLiteral("파일을 읽지 못했습니다"), path, err);
        }
        if (n == 0) break;
        if (out.size() + std::size_t(n) > max_bytes) {
            ::close(fd);
            fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
        }
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
#else
    QFile f(path_text(path));
    if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("파일을 읽지 못했습니다"), path, ENOENT);
    if (std::size_t(f.size()) > max_bytes) fail(QStringLiteral("파일이 너무 큽니다"), path, EFBIG);
    QByteArray data = f.readAll();
    return std::string(data.constData(), std::size_t(data.size()));
#endif
}

} // namespace kt
