/*
 * Keeps named reference roasts as log files in one folder and lists them without parsing unchanged
 * files again. Saving writes a retitled copy of a log and drops the cached entry for its path.
 * Listing scans the folder, compares each file's stamp with the cached one and parses on a
 * mismatch, so changes made from outside show up at the next listing. Deleting accepts direct
 * children of the folder and nothing else.
 */
#include "engine/roast_library.h"

#include "core/atomic_file.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"

#include <algorithm>
#include <sys/stat.h>

namespace kt {

namespace fs = std::filesystem;

std::optional<FileStamp> file_stamp(const fs::path& path)
{
#ifndef _WIN32
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Integer arithmetic keeps the nanoseconds, which a double could not hold at this magnitude: 2
    // s and 5 ns give 2000000005.
    return FileStamp{std::int64_t(st.st_mtim.tv_sec) * 1000000000 + std::int64_t(st.st_mtim.tv_nsec),
                     std::int64_t(st.st_size)};
#else
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
    return FileStamp{std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count(),
                     std::int64_t(size)};
#endif
}

QString library_slug(const QString& name)
{
    const QString trimmed = name.trimmed();
    QString out;
    bool in_run = false;
    for (const QChar c : trimmed) {
        const char16_t u = c.unicode();
        // The last range is the Hangul syllables, so Korean names survive. In the header's example
        // " / " is one run of other characters and becomes one dash.
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                          u == '_' || u == '-' || (u >= 0xAC00 && u <= 0xD7A3);
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += QLatin1Char('-');
            in_run = true;
        }
    }
    while (out.startsWith(QLatin1Char('-'))) out.remove(0, 1);
    while (out.endsWith(QLatin1Char('-'))) out.chop(1);
    // Kept characters each take one UTF-16 unit, so the cut cannot split a surrogate pair.
    out = out.left(40);
    return out.isEmpty() ? QStringLiteral("profile") : out;
}

ProfileLibrary::ProfileLibrary(fs::path dir) : _dir(std::move(dir))
{
    std::error_code ec;
    fs::create_directories(_dir, ec);
    if (ec) _folderError = _dir.string() + ": " + ec.message();
    else (void)clean_stale_temporaries(_dir);
}

fs::path ProfileLibrary::save(const RoastLog& log, const QString& name, const std::optional<QString>& coffee_label)
{
    const QString title = name.trimmed();
    if (title.isEmpty()) throw LibraryError(QStringLiteral("기준 프로파일 이름을 입력하세요"));
    if (!log.charge_index()) throw LibraryError(QStringLiteral("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다"));
    RoastLog copy = log;
    copy.title = title;
    if (coffee_label) copy.coffee_label = *coffee_label;
    // Part of the roast id keeps two roasts with the same name apart; saving the same roast under
    // the same name again lands on the same path.
    const fs::path path =
        _dir / to_path(library_slug(title) + QLatin1Char('-') + copy.roast_id.left(8) + QString::fromUtf8(KTLOG_EXTENSION));
    write_log(path, copy);
    invalidate(path);
    return path;
}

std::vector<LibraryEntry> ProfileLibrary::entries(const std::optional<QString>& coffee)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // An error ends the scan, and the files found so far are still listed.
    for (fs::directory_iterator it(_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        std::error_code rc;
        if (n.size() > 6 && n.compare(n.size() - 6, 6, KTLOG_EXTENSION) == 0 && it->is_regular_file(rc))
            files.push_back(it->path());
    }
    // The order serves the binary search below, which drops cache entries whose file has gone, and
    // it is also the order of the result.
    std::sort(files.begin(), files.end());
    for (auto it = _cache.begin(); it != _cache.end();)
        it = std::binary_search(files.begin(), files.end(), it->first) ? std::next(it) : _cache.erase(it);

    std::vector<LibraryEntry> out;
    for (const fs::path& p : files) {
        // The stamp is taken before the read: if the file changes in between, the next listing
        // sees another stamp and reads again.
        const auto stamp = file_stamp(p);
        if (!stamp) continue;
        const auto cached = _cache.find(p);
        if (cached != _cache.end() && cached->second.stamp == *stamp) {
            out.push_back(cached->second.entry);
            continue;
        }
        try {
            const RoastLog log = read_log(p);
            LibraryEntry e{p, log.title.isEmpty() ? path_text(p.stem()) : log.title, log.coffee_label, log.level_target,
                           log.roast_id};
            _cache[p] = Cached{*stamp, e};
            out.push_back(std::move(e));
        } catch (const std::exception&) {
            // An unreadable file is left out instead of failing the whole listing. Nothing stays
            // cached for it, so the next call tries again.
            _cache.erase(p);
        }
    }
    // Filtering comes after caching, so the cache serves later calls for other coffees. The match
    // is a case-sensitive substring.
    if (coffee && !coffee->isEmpty())
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const LibraryEntry& e) { return !e.coffee_label.contains(*coffee); }),
                  out.end());
    return out;
}

void ProfileLibrary::invalidate(const fs::path& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    for (auto it = _cache.begin(); it != _cache.end();) {
        std::error_code rc;
        // The same file may be cached under another spelling, so resolved paths are compared when
        // the plain ones differ.
        const bool same = it->first == path || (!ec && fs::weakly_canonical(it->first, rc) == resolved);
        it = same ? _cache.erase(it) : std::next(it);
    }
}

void ProfileLibrary::delete_(const fs::path& path)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    std::error_code dc;
    const fs::path folder = fs::weakly_canonical(_dir, dc);
    // Links and ".." are resolved before the comparison, so a path that starts in the folder but
    // leads out of it is refused, as is a file in a subfolder.
    if (ec || dc || resolved.parent_path() != folder)
        throw LibraryError(QStringLiteral("보관함 밖의 파일은 지울 수 없습니다"));
    invalidate(path);
    invalidate(resolved);
    std::error_code rc;
    // A file that is already gone is no error here.
    fs::remove(resolved, rc);
    if (rc) throw FileError(QStringLiteral("파일을 지우지 못했습니다"), rc.message(), rc.value());
}

} // namespace kt
