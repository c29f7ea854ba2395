#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/archive_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#ifdef __linux__
#include <dirent.h>
#include <pthread.h>
#endif

namespace kt {

namespace fs = std::filesystem;

std::vector<LogMetadata> LogArchive::scan(const CancelFlag* cancel, const ProgressFn& progress)
{
    ProgressThrottle throttle(progress);
    return scan_with(cancel, throttle);
}

std::vector<LogMetadata> LogArchive::scan_with(const CancelFlag* cancel, ProgressThrottle& progress)
{
    // The cache file is read while the folders are listed: at thousands of logs each takes a while. Nothing
    // here touches the cache until the reading thread is joined.
    std::optional<std::jthread> loading;
    if (!_cacheLoaded)
        loading.emplace([this] {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "archive-cache");
#endif
            try {
                load_cache();
            } catch (const std::exception& e) {
                ARCHIVE_LOG.warning(format_named(std::string_view("분석 목록 캐시를 읽지 못했습니다: {error}"), {{"error", std::string(e.what())}}));
            }
        });
    std::vector<std::pair<const std::string*, fs::path>> files;
    // The direct entries of distinct folders are distinct files: only a link or a folder named twice lists one again.
    bool may_repeat = false;
    std::vector<fs::path> listed;
    for (const auto& [word, dir] : _roots) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        const fs::path root = fs::canonical(dir, ec);
        if (ec) continue;
        may_repeat = may_repeat || std::find(listed.begin(), listed.end(), root) != listed.end();
        listed.push_back(root);
        // The names of the folder's log files with their kind as the folder gives it: a path and its status are
        // made only for those kept, in folders of tens of thousands.
        enum class Kind : unsigned char { file, ask, other };   // ask: a link, or a folder that names no kinds
        std::vector<std::pair<std::string, Kind>> names;
#ifdef __linux__
        if (DIR* d = ::opendir(root.c_str())) {
            for (const dirent* e; (e = ::readdir(d));) {
                if (cancelled(cancel)) {
                    ::closedir(d);
                    return {};
                }
                if (is_log_name(e->d_name))
                    names.emplace_back(e->d_name, e->d_type == DT_REG                              ? Kind::file
                                                  : e->d_type == DT_LNK || e->d_type == DT_UNKNOWN ? Kind::ask
                                                                                                   : Kind::other);
            }
            ::closedir(d);
        }
#else
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (cancelled(cancel)) return {};
            if (is_log_extension(it->path())) names.emplace_back(it->path().filename().string(), Kind::ask);
        }
#endif
        // Entries of one folder share its path up to their names, so their names sort as the paths do.
        std::sort(names.begin(), names.end());
        for (const auto& [name, kind] : names) {
            if (cancelled(cancel)) return {};
            if (kind == Kind::other) continue;
            fs::path path = root / name;
            if (kind == Kind::file) {
                files.emplace_back(&word, std::move(path));
                continue;
            }
            std::error_code rc;
            const fs::directory_entry entry(path, rc);
            if (rc || !entry.is_regular_file(rc)) continue;
            if (!entry.is_symlink(rc)) {
                files.emplace_back(&word, std::move(path));
                continue;
            }
            fs::path resolved = fs::canonical(path, rc);
            if (rc) continue;
            may_repeat = true;
            files.emplace_back(&word, std::move(resolved));
        }
    }
    if (may_repeat) {
        // The first listing of a file stands.
        std::unordered_set<std::string> seen;
        std::erase_if(files, [&](const auto& f) { return !seen.insert(f.second.native()).second; });
    }
    // Cache hits cost a status read, taken while the cache file is still being read; the files to read are
    // parsed on a few threads at once (each file on its own), their results taken in scan order below.
    const std::size_t n = files.size();
    std::vector<std::optional<FileStamp>> stamps(n);
    std::atomic<bool> stopped{false};
    in_parallel(n, 2048, [&](std::size_t from, std::size_t to) {
        if (stopped.load(std::memory_order_relaxed) || cancelled(cancel)) {
            stopped = true;
            return;
        }
        for (std::size_t i = from; i < to; ++i) stamps[i] = file_stamp(files[i].second);
    });
    loading.reset();   // joined
    if (stopped.load()) return {};

    std::vector<EntryPtr> entries(n);
    // 0: gone since it was listed, 1: as cached, 2: to read.
    std::vector<char> state(n, 0);
    in_parallel(n, 2048, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto& stamp = stamps[i];
            if (!stamp) continue;
            const auto hit = _cache.find(files[i].second.native());
            const bool same = hit != _cache.end() && hit->second->mtime_ns == stamp->mtime_ns && hit->second->size == stamp->size &&
                              hit->second->source == *files[i].first && (hit->second->unusable || hit->second->summary);
            if (same) entries[i] = hit->second;
            state[i] = same ? 1 : 2;
        }
    });
    if (stopped.load()) return {};
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < n; ++i)
        if (state[i] == 2) misses.push_back(i);
    std::vector<QString> failures(n);
    // Each thread reads with a reader of its own.
    auto read_one = [&](std::size_t i, LogReader& reader) {
        const std::string& source = *files[i].first;
        const fs::path& path = files[i].second;
        auto e = std::make_shared<CacheEntry>();
        e->source = source;
        try {
            LogMetadata row = LogMetadata::read(path, qs(source), reader);
            e->mtime_ns = row.mtime_ns;
            e->size = row.size;
            e->text = json_dumps(Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", source}, {"summary", row.to_dict()}},
                                 archive_layout());
            e->summary = std::move(row);
            entries[i] = std::move(e);
        } catch (const std::exception& ex) {
            failures[i] = archive_error_text(ex);
            if (const auto again = file_stamp(path)) {
                e->mtime_ns = again->mtime_ns;
                e->size = again->size;
                e->unusable = true;
                e->text = json_dumps(Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", source}, {"summary", nullptr}},
                                     archive_layout());
                entries[i] = std::move(e);
            }
        }
    };
    std::atomic<std::size_t> next_miss{0}, read{0};
    std::atomic<bool> stop{false};
    // Every reading thread runs this one loop with a reader of its own; `after` is told the number read
    // so far (by every thread) after each file this thread read.
    const auto read_misses = [&](const std::function<void(std::size_t)>& after) {
        LogReader reader;
        for (std::size_t k; !stop.load() && (k = next_miss.fetch_add(1)) < misses.size();) {
            if (cancelled(cancel)) {
                stop = true;
                break;
            }
            read_one(misses[k], reader);
            const std::size_t count = read.fetch_add(1) + 1;
            if (after) after(count);
        }
    };
    // This thread reads too, and reports: the progress callable is called from this thread only.
    // Reported as the files are read every tenth (1, 11, 21, ...), whichever thread read them.
    const std::size_t hits = n - misses.size();
    std::size_t reported = 0;
    const auto report = [&](std::size_t count) {
        const std::size_t done = hits + count;
        const std::size_t tenth = (done - 1) / 10 * 10 + 1;
        if (tenth > reported && done < n) {
            // The first report says one file, however many the other threads have read meanwhile.
            reported = reported ? tenth : 1;
            progress.report(std::int64_t(reported), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
        }
    };
    with_helpers(misses.size() / 16, [&] { read_misses({}); }, [&] { read_misses(report); }, true);
    if (n && !stop.load()) progress.report(std::int64_t(n), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
    if (stop.load() || cancelled(cancel)) return {};

    std::vector<LogMetadata> rows;
    rows.reserve(n);
    // The same files in the same order, all as cached: the cache stays as it is.
    bool same = misses.empty() && n == _cacheOrder.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!failures[i].isEmpty())
            ARCHIVE_LOG.warning(format_named(std::string_view("기록을 읽지 못해 건너뜁니다: {file} ({error})"),
                                     {{"file", files[i].second.string()}, {"error", u8(failures[i])}}));
        if (entries[i] && entries[i]->summary) rows.push_back(*entries[i]->summary);
        same = same && entries[i] && files[i].second.native() == _cacheOrder[i];
    }
    std::unordered_map<std::string, EntryPtr> next;
    std::vector<std::string> order;
    if (!same) {
        next.reserve(n);
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (entries[i] && next.emplace(files[i].second.string(), entries[i]).second) order.push_back(files[i].second.string());
    }

    const bool changed = !same && (!misses.empty() || order != _cacheOrder);
    if (!same) {
        _cache = std::move(next);
        _cacheOrder = std::move(order);
    }
    save_cache(changed);
    index_unlisted_copies(rows);
    return filter_logs(std::move(rows), {});
}

} // namespace kt
