#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/content_hash.h"
#include "logfile/alogfmt.h"

#include <QRandomGenerator>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <unordered_set>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kt {

namespace fs = std::filesystem;

namespace {

QString utc_now_iso()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return archive_utc_iso(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// An import's copy: whole and renamed into place like atomic_bytes, but not synced one by one.
void copy_bytes(const fs::path& path, std::string_view bytes)
{
    AtomicWriteOptions o;
    o.prefix = "." + path.filename().string() + ".";
    o.suffix = ".tmp";
    write_file_atomic(path, bytes, o);
}

// One sync for all the copies of an import (the file system holding them), before the index names them.
void sync_folder_contents(const fs::path& folder)
{
#ifndef _WIN32
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError(QStringLiteral("파일을 디스크에 기록하지 못했습니다"), folder.string(), errno);
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw FileError(QStringLiteral("파일을 디스크에 기록하지 못했습니다"), folder.string(), err);
#else
    (void)folder;
#endif
}

// The import's side of LogArchive::sources_journal: opened at the first copy, a line written (not synced:
// the journal stands against a kill, the index's sync against a power cut) before each copy is renamed.
class SourcesJournal {
public:
    explicit SourcesJournal(fs::path path) : _path(std::move(path)) {}
    void note(const std::string& name, const Json& entry)
    {
        if (!_out.is_open()) _out.open(_path, std::ios::binary | std::ios::app);
        Json line = entry;
        line["name"] = name;
        _out << json_dumps(line, archive_layout()) << '\n' << std::flush;
        if (!_out && !_failed) {
            _failed = true;   // the copies go on; only a kill's copies would lose their source
            ARCHIVE_LOG.warning("불러오기 사본의 원본 경로를 기록하지 못했습니다: " + _path.string());
        }
    }
    void remove()
    {
        if (!_out.is_open()) return;
        _out.close();
        std::error_code rc;
        fs::remove(_path, rc);
    }

private:
    fs::path _path;
    std::ofstream _out;
    bool _failed = false;
};

} // namespace

std::vector<ImportResult> LogArchive::import_logs(const std::vector<fs::path>& paths, bool folder,
                                                  const CancelFlag* cancel, const ProgressFn& progress)
{
    ProgressThrottle throttle(progress);
    std::vector<fs::path> candidates;
    if (folder) {
        for (const fs::path& top : paths) {
            std::vector<fs::path> stack{top};
            while (!stack.empty()) {
                if (cancelled(cancel)) return {};
                const fs::path dir = std::move(stack.back());
                stack.pop_back();
                std::vector<fs::directory_entry> entries;
                std::error_code ec;
                for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
                std::sort(entries.begin(), entries.end(),
                          [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
                std::vector<fs::path> subdirs;
                for (const fs::directory_entry& e : entries) {
                    std::error_code rc;
                    if (e.is_symlink(rc)) {
                        if (!e.is_directory(rc) && e.is_regular_file(rc) && is_log_extension(e.path()))
                            candidates.push_back(e.path());
                    } else if (e.is_directory(rc)) {
                        subdirs.push_back(e.path());
                    } else if (e.is_regular_file(rc) && is_log_extension(e.path())) {
                        candidates.push_back(e.path());
                    }
                }
                // Visited in name order: the stack takes them last first.
                for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
                throttle.report(0, std::int64_t(candidates.size()), QString::fromUtf8(STAGE_WALK));
            }
        }
    } else {
        candidates = paths;
    }

    const std::vector<LogMetadata> rows = scan_with(cancel, throttle);
    if (cancelled(cancel)) return {};
    Json files = index();
    std::unordered_set<std::string> hashes, ids;
    for (const LogMetadata& r : rows) {
        if (r.source == QStringLiteral("reference")) continue;
        hashes.insert(u8(r.sha256));
        if (!r.roast_id.isEmpty()) ids.insert(u8(r.roast_id));
    }
    std::error_code ec;
    fs::create_directories(_imported, ec);
    if (ec) throw FileError(QStringLiteral("폴더를 만들지 못했습니다"), _imported.string() + ": " + ec.message(), ec.value());

    std::error_code fc;
    const fs::path folder_resolved = fs::canonical(_imported, fc);
    const fs::path& folder_key = fc ? _imported : folder_resolved;

    // The copies of this import, named in the index by one write at its end.
    struct Copy {
        std::size_t result;
        fs::path dest;
        LogMetadata row;
    };
    std::vector<Copy> copies;
    std::vector<ImportResult> results;
    const std::size_t n = candidates.size();
    LogReader reader;
    SourcesJournal journal(sources_journal());
    for (std::size_t i = 0; i < n; ++i) {
        if (cancelled(cancel)) break;
        const fs::path& candidate = candidates[i];
        ImportResult r{path_text(candidate), QString::fromUtf8(IMPORT_FAILED), {}, {}};
        try {
            if (!is_log_extension(candidate)) throw ArchiveError(QStringLiteral(".ktlog·.alog 파일만 불러올 수 있습니다"));
            const std::string bytes = read_file(candidate, ALOG_MAX_BYTES);
            const std::string hash = sha256_hex(bytes);
            if (hashes.count(hash)) {
                r.status = QString::fromUtf8(IMPORT_SKIPPED);
                r.reason = QStringLiteral("이미 불러온 로그 (SHA-256 중복)");
            } else {
                auto [log, id] = parse_bytes(bytes, reader);
                if (!id.isEmpty() && ids.count(u8(id))) {
                    r.status = QString::fromUtf8(IMPORT_SKIPPED);
                    r.reason = QStringLiteral("이미 있는 roast_id (roastUUID 중복)");
                } else {
                    const std::string stem = candidate.stem().string();
                    const std::string ext = candidate.extension().string();
                    fs::path dest = _imported / candidate.filename();
                    std::error_code xc;
                    for (std::size_t digits = 8; fs::exists(fs::symlink_status(dest, xc)); digits += 4) {
                        if (digits > 64) throw ArchiveError(QStringLiteral("파일 이름 충돌을 해결하지 못했습니다"));
                        dest = _imported / (stem + "-" + hash.substr(0, digits) + ext);
                    }
                    const std::string name = dest.filename().string();
                    std::error_code sc;
                    const fs::path source = fs::canonical(candidate, sc);
                    Json entry{{"source", (sc ? fs::absolute(candidate) : source).string()},
                               {"imported_at", u8(utc_now_iso())},
                               {"sha256", hash},
                               {"roast_id", u8(id)}};
                    journal.note(name, entry);
                    // Renamed into place whole, so a kill leaves either no copy or a complete one, which the
                    // next scan lists and names in the index with the journal's source; the one sync at the
                    // end makes them durable.
                    copy_bytes(dest, bytes);
                    files[name] = std::move(entry);
                    hashes.insert(hash);
                    if (!id.isEmpty()) ids.insert(u8(id));
                    QStringList reason{QStringLiteral("앱 폴더에 원본 그대로 복사")};
                    reason += log.import_warnings;
                    r.status = QString::fromUtf8(IMPORT_DONE);
                    r.reason = reason.join(QStringLiteral(" \u00B7 "));
                    r.destination = path_text(dest);
                    // The row the next scan would read from the copy, made from this parse.
                    const auto stamp = file_stamp(dest);
                    copies.push_back({results.size(), dest,
                                      stamp ? LogMetadata::row_of(folder_key / name, QStringLiteral("imported"), *stamp, log, id, hash)
                                            : LogMetadata{}});
                }
            }
        } catch (const std::exception& e) {
            r.status = QString::fromUtf8(IMPORT_FAILED);
            r.reason = archive_error_text(e);
        }
        results.push_back(std::move(r));
        throttle.report(std::int64_t(i + 1), std::int64_t(n), QString::fromUtf8(STAGE_IMPORT));
    }
    if (copies.empty()) {
        journal.remove();
        return results;
    }

    try {
        sync_folder_contents(_imported);
        _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, archive_layout()));
    } catch (const std::exception& e) {
        // The index on disk stays the one before the import: the copies it does not name go again.
        const QString why = archive_error_text(e);
        for (const Copy& c : copies) {
            std::error_code rc;
            fs::remove(c.dest, rc);
            ImportResult& r = results[c.result];
            r.status = QString::fromUtf8(IMPORT_FAILED);
            r.reason = why;
            r.destination.clear();
        }
        journal.remove();
        return results;
    }
    remember_index(files);
    journal.remove();
    // The scan that follows an import takes the copies' rows from here instead of reading them again.
    for (Copy& c : copies) {
        if (c.row.path.isEmpty()) continue;
        auto e = std::make_shared<CacheEntry>();
        e->mtime_ns = c.row.mtime_ns;
        e->size = c.row.size;
        e->source = "imported";
        e->text = json_dumps(Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", e->source}, {"summary", c.row.to_dict()}},
                             archive_layout());
        const std::string key = u8(c.row.path);
        e->summary = std::move(c.row);
        put_cache(key, std::move(e));
    }
    return results;
}

void LogArchive::delete_imported(const fs::path& path)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    std::error_code pc, ic;
    const fs::path parent = fs::weakly_canonical(abs.parent_path(), pc);
    const fs::path folder = fs::weakly_canonical(_imported, ic);
    if (ec || pc || ic || parent != folder || !is_log_extension(abs) || abs.filename() == "index.json")
        throw ArchiveError(QStringLiteral("앱 폴더의 불러온 로그만 지울 수 있습니다"));
    if (fs::is_symlink(fs::symlink_status(abs, ec))) throw ArchiveError(QStringLiteral("링크 파일은 지울 수 없습니다"));
    Json files = index();
    files.erase(abs.filename().string());

    // An empty place-holder the log is moved onto in one step, so the copy and its index entry go together.
    fs::path tmp;
#ifndef _WIN32
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = folder / (".delete-" + format_value(FmtValue(std::int64_t(QRandomGenerator::global()->generate64() >> 1)), "x") + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) throw FileError(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp.string(), errno);
    }
    if (fd < 0) throw FileError(QStringLiteral("임시 파일을 만들지 못했습니다"), tmp.string(), EEXIST);
    ::close(fd);
#else
    tmp = folder / (".delete-" + format_value(FmtValue(std::int64_t(QRandomGenerator::global()->generate64() >> 1)), "x") + ".tmp");
    atomic_bytes(tmp, {});
#endif
    try {
        _ops.rename(folder / abs.filename(), tmp);
    } catch (...) {
        std::error_code rc;
        fs::remove(tmp, rc);
        throw;
    }
    try {
        _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, archive_layout()));
    } catch (const std::exception& write_error) {
        try {
            _ops.rename(tmp, folder / abs.filename());
        } catch (const std::exception& back) {
            // The index still names the copy and the place-holder now holds its only bytes: keep it.
            ARCHIVE_LOG.critical(format_named(std::string_view("불러온 로그를 되돌리지 못했습니다: {file} -> {tmp} ({error})"),
                                      {{"file", abs.string()}, {"tmp", tmp.string()}, {"error", std::string(back.what())}}));
        }
        throw;
    }
    std::error_code rc;
    fs::remove(tmp, rc);
}

} // namespace kt
