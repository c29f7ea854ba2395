#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/archive_threads.h"
#include "engine/content_hash.h"
#include "logfile/alogfmt.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#ifdef __linux__
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt {

namespace fs = std::filesystem;

std::vector<LogMetadata> LogArchive::scan(const CancelFlag* cancel, const ProgressFn& progress, const ListedFn& listed,
                                          std::vector<FilterKeys>* keys)
{
    ProgressThrottle throttle(progress);
    return scan_with(cancel, throttle, listed, keys);
}

std::vector<LogMetadata> LogArchive::scan_with(const CancelFlag* cancel, ProgressThrottle& progress, const ListedFn& listed,
                                               std::vector<FilterKeys>* keys)
{
    if (keys) keys->clear();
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
    // Each file's source word and whole path (links resolved), kept as text: a path object parses its every
    // component, which in folders of tens of thousands of logs cost more than the listing itself.
    struct Listed {
        const std::string* source;
        std::string path;
        int dir = -1;              // the listed folder's descriptor its name is looked up in, or -1 for the whole path
        std::size_t name_at = 0;   // where the name begins in `path`
    };
    std::vector<Listed> files;
    // The listed folders stay open until their files' stamps are read: a name looked up in its folder is not
    // walked to again from the root for each of them.
    struct OpenDirs {
        std::vector<int> fds;
        void close_all()
        {
#ifdef __linux__
            for (const int fd : fds) ::close(fd);
#endif
            fds.clear();
        }
        ~OpenDirs() { close_all(); }
    } dirs;
    // The direct entries of distinct folders are distinct files: only a link or a folder named twice lists one again.
    bool may_repeat = false;
    std::vector<fs::path> roots_seen;
    for (const auto& [word, dir] : _roots) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        const fs::path root = fs::canonical(dir, ec);
        if (ec) continue;
        may_repeat = may_repeat || std::find(roots_seen.begin(), roots_seen.end(), root) != roots_seen.end();
        roots_seen.push_back(root);
        // The names of the folder's log files with their kind as the folder gives it: a path and its status are
        // made only for those kept, in folders of tens of thousands.
        enum class Kind : unsigned char { file, ask, other };   // ask: a link, or a folder that names no kinds
        std::vector<std::pair<std::string, Kind>> names;
        int dir_fd = -1;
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
            dir_fd = ::dup(::dirfd(d));
            ::closedir(d);
            if (dir_fd >= 0) dirs.fds.push_back(dir_fd);
        }
#else
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (cancelled(cancel)) return {};
            if (is_log_extension(it->path())) names.emplace_back(it->path().filename().string(), Kind::ask);
        }
#endif
        // Entries of one folder share its path up to their names, so their names sort as the paths do.
        std::sort(names.begin(), names.end());
        const std::string prefix = (root / "").native();
        files.reserve(files.size() + names.size());
        for (const auto& [name, kind] : names) {
            if (cancelled(cancel)) return {};
            if (kind == Kind::other) continue;
            if (kind == Kind::file) {
                files.push_back({&word, prefix + name, dir_fd, prefix.size()});
                continue;
            }
            const fs::path path = root / name;
            std::error_code rc;
            const fs::directory_entry entry(path, rc);
            if (rc || !entry.is_regular_file(rc)) continue;
            if (!entry.is_symlink(rc)) {
                files.push_back({&word, path.native(), dir_fd, prefix.size()});
                continue;
            }
            fs::path resolved = fs::canonical(path, rc);
            if (rc) continue;
            may_repeat = true;
            files.push_back({&word, std::move(resolved).native()});
        }
    }
    if (may_repeat) {
        // The first listing of a file stands.
        std::unordered_set<std::string> seen;
        std::erase_if(files, [&](const Listed& f) { return !seen.insert(f.path).second; });
    }
    // A file's stamp as file_stamp has it, looked up in its folder where it was listed in one.
    const auto stamp_of = [](const Listed& f) -> std::optional<FileStamp> {
#ifdef __linux__
        if (f.dir >= 0) {
            struct stat st {};
            if (::fstatat(f.dir, f.path.c_str() + f.name_at, &st, 0) != 0) return std::nullopt;
            return FileStamp{std::int64_t(st.st_mtim.tv_sec) * 1000000000 + std::int64_t(st.st_mtim.tv_nsec),
                             std::int64_t(st.st_size)};
        }
#endif
        return file_stamp(f.path);
    };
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
        for (std::size_t i = from; i < to; ++i) stamps[i] = stamp_of(files[i]);
    });
    dirs.close_all();
    loading.reset();   // joined
    if (stopped.load()) return {};

    std::vector<EntryPtr> entries(n);
    // 0: gone since it was listed, 1: as cached, 2: to read.
    std::vector<char> state(n, 0);
    const auto take = [&](std::size_t i, const EntryPtr& hit) {
        const auto& stamp = stamps[i];
        if (!stamp) return;
        const bool same = hit && hit->mtime_ns == stamp->mtime_ns && hit->size == stamp->size && hit->source == *files[i].source &&
                          (hit->unusable || hit->summary);
        entries[i] = same ? hit : nullptr;
        state[i] = same ? 1 : 2;
    };
    // The cache holds the files in the listing's order: each file's entry is the one at its place, up to the first
    // file that is not where the cache has it (files came or went); from there on, entries are looked up by key.
    std::atomic<std::size_t> out_of_place{n};
    in_parallel(n, 2048, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (i < _cache.size() && _cache[i].key == files[i].path) {
                take(i, _cache[i].entry);
                continue;
            }
            for (std::size_t seen = out_of_place.load(); i < seen && !out_of_place.compare_exchange_weak(seen, i);) {
            }
            break;
        }
    });
    const std::size_t in_place = out_of_place.load();
    // A cache longer than the listing may name a file twice (a cache not written by the archive): the first stands.
    if (in_place < n || _cache.size() != n) index_cache();
    if (in_place < n)
        in_parallel(n - in_place, 2048, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = in_place + from; i < in_place + to; ++i) {
                const auto at = _cacheAt.find(files[i].path);
                take(i, at == _cacheAt.end() ? nullptr : _cache[at->second].entry);
            }
        });
    if (stopped.load()) return {};
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < n; ++i)
        if (state[i] == 2) misses.push_back(i);
    std::vector<QString> failures(n);
    // The entries of the files read, completed (hashed, their text made) before they join `entries`.
    std::vector<std::shared_ptr<CacheEntry>> made(n);
    const auto entry_text = [](const CacheEntry& e) {
        return json_dumps(Json{{"mtime_ns", e.mtime_ns}, {"size", e.size}, {"source", e.source},
                               {"summary", e.summary ? e.summary->to_dict() : Json()}},
                          archive_layout());
    };
    // Each thread reads with a reader of its own.
    auto read_one = [&](std::size_t i, LogReader& reader, bool hash) {
        const std::string& source = *files[i].source;
        const fs::path path = files[i].path;
        auto e = std::make_shared<CacheEntry>();
        e->source = source;
        try {
            LogMetadata row = LogMetadata::read_resolved(path, qs(source), reader, hash);
            e->mtime_ns = row.mtime_ns;
            e->size = row.size;
            e->summary = std::move(row);
            if (hash) e->text = entry_text(*e);
            made[i] = std::move(e);
        } catch (const std::exception& ex) {
            failures[i] = archive_error_text(ex);
            if (const auto again = file_stamp(path)) {
                e->mtime_ns = again->mtime_ns;
                e->size = again->size;
                e->unusable = true;
                e->text = entry_text(*e);
                made[i] = std::move(e);
            }
        }
    };
    // The bytes of a row listed without its hash, read again. A file whose stamp is no longer the row's is read
    // again whole: the row's fields and its hash come from the same bytes.
    auto hash_one = [&](std::size_t i, LogReader& reader) {
        CacheEntry& e = *made[i];
        try {
            const std::string bytes = read_file(files[i].path, ALOG_MAX_BYTES);
            const auto stamp = file_stamp(files[i].path);
            if (stamp && stamp->mtime_ns == e.mtime_ns && stamp->size == e.size) {
                e.summary->sha256 = QString::fromLatin1(sha256_hex(bytes));
                e.text = entry_text(e);
                return;
            }
        } catch (const std::exception&) {
        }
        made[i].reset();
        read_one(i, reader, true);
    };
    // Hashed with the listing, unless the rows are wanted before their hashes.
    const bool hash_first = !listed;
    std::atomic<std::size_t> next_miss{0}, read{0};
    std::atomic<bool> stop{false};
    // Every reading thread runs this one loop over `todo` with a reader of its own; `after` is told the number
    // done so far (by every thread) after each file this thread did.
    const auto work_through = [&](const std::vector<std::size_t>& todo, const std::function<void(std::size_t, LogReader&)>& one,
                                  const std::function<void(std::size_t)>& after) {
        LogReader reader;
        for (std::size_t k; !stop.load() && (k = next_miss.fetch_add(1)) < todo.size();) {
            if (cancelled(cancel)) {
                stop = true;
                break;
            }
            one(todo[k], reader);
            const std::size_t count = read.fetch_add(1) + 1;
            if (after) after(count);
        }
    };
    const auto list_one = [&](std::size_t i, LogReader& reader) { read_one(i, reader, hash_first); };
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
    with_helpers(misses.size() / 16, [&] { work_through(misses, list_one, {}); }, [&] { work_through(misses, list_one, report); }, true);
    if (n && !stop.load()) progress.report(std::int64_t(n), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
    if (stop.load() || cancelled(cancel)) return {};

    // As the scan's end gives them: each row copied once, in order.
    const auto rows_now = [&](std::vector<FilterKeys>* keys_now) {
        std::vector<const LogMetadata*> rows;
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const CacheEntry* e = made[i] ? made[i].get() : entries[i].get();
            if (e && e->summary) rows.push_back(&*e->summary);
        }
        return newest_first(rows, keys_now);
    };
    std::vector<std::size_t> unhashed;
    if (!hash_first)
        for (const std::size_t i : misses)
            if (made[i] && made[i]->summary) unhashed.push_back(i);
    if (!unhashed.empty()) {
        std::vector<FilterKeys> keys_now;
        std::vector<LogMetadata> rows_listed = rows_now(&keys_now);
        listed(std::move(rows_listed), std::move(keys_now));
        next_miss = 0;
        with_helpers(unhashed.size() / 16, [&] { work_through(unhashed, hash_one, {}); }, [&] { work_through(unhashed, hash_one, {}); }, true);
        if (stop.load() || cancelled(cancel)) return {};
    }
    for (const std::size_t i : misses) entries[i] = std::move(made[i]);

    // The rows where the entries hold them (the cache keeps those entries), copied only once they are in order.
    std::vector<const LogMetadata*> rows;
    rows.reserve(n);
    // The same files in the same order, all as cached: the cache stays as it is.
    bool same = misses.empty() && n == _cache.size() && in_place == n;
    for (std::size_t i = 0; i < n; ++i) {
        if (!failures[i].isEmpty())
            ARCHIVE_LOG.warning(format_named(std::string_view("기록을 읽지 못해 건너뜁니다: {file} ({error})"),
                                     {{"file", files[i].path}, {"error", u8(failures[i])}}));
        if (entries[i] && entries[i]->summary) rows.push_back(&*entries[i]->summary);
        same = same && entries[i];
    }
    if (!same) {
        // The listing names each file once, so the new cache holds each key once.
        std::vector<Cached> next;
        next.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (entries[i]) next.push_back({files[i].path, std::move(entries[i])});
        const bool reordered = next.size() != _cache.size() ||
                               !std::equal(next.begin(), next.end(), _cache.begin(), [](const Cached& a, const Cached& b) { return a.key == b.key; });
        _cache = std::move(next);
        _cacheAt.clear();
        save_cache(!misses.empty() || reordered);
    } else {
        save_cache(false);
    }
    index_unlisted_copies(rows);
    return newest_first(rows, keys);
}

} // namespace kt
