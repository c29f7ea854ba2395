#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/capped_json.h"
#include "engine/content_hash.h"
#include "engine/roast_library.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"

#include <QDate>
#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_set>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace kt {

namespace fs = std::filesystem;

namespace {

const Logger LOG{"kt.engine.archive"};
constexpr std::size_t CACHE_MAX_BYTES = std::size_t(256) << 20;
constexpr std::size_t INDEX_MAX_BYTES = std::size_t(64) << 20;
// Threads that read files beside the scan's own for a scan with many files to read.
constexpr std::size_t SCAN_HELPERS = 3;

JsonLayout file_layout()
{
    JsonLayout l;
    l.allow_nan = false;
    return l;
}

// The one read of each JSON format the archive keeps; the integrator may switch them to the core reader.
Json read_cache_json(const fs::path& path, std::string* bytes)
{
    *bytes = read_file(path, CACHE_MAX_BYTES);
    return parse_json_capped(*bytes);
}
Json read_index_json(const fs::path& path) { return read_json_capped(path, INDEX_MAX_BYTES); }

QString error_text(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) {
        if (u->cause().empty()) return u->message();
        return u->message() + QStringLiteral(" (") + qs(u->cause()) + QLatin1Char(')');
    }
    return QString::fromUtf8(e.what());
}

std::string lower_ext(const fs::path& p)
{
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

QString two(std::int64_t v, const char* spec) { return qs(format_value(FmtValue(v), spec)); }

std::optional<QString> date_in_offset(double epoch, std::int64_t offset_s)
{
    if (!std::isfinite(epoch) || std::llabs(offset_s) >= 86400) return std::nullopt;
    const double t = epoch + double(offset_s);
    // datetime's range: year 1 to 9999.
    if (!(t >= -62135596800.0 && t < 253402300800.0)) return std::nullopt;
    const QDate d = QDate(1970, 1, 1).addDays(std::int64_t(std::floor(t / 86400.0)));
    return two(d.year(), "04d") + QLatin1Char('-') + two(d.month(), "02d") + QLatin1Char('-') + two(d.day(), "02d");
}

QString utc_iso(std::int64_t us)
{
    const std::int64_t secs = us / 1000000;
    const std::int64_t frac = us % 1000000;
    QString s = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (frac) s += QLatin1Char('.') + two(frac, "06d");
    return s + QStringLiteral("+00:00");
}

QString utc_now_iso()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_iso(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// The index entry of a copy whose source path is not known (an index rebuilt, an import cut short): dated
// by the copy's own time.
Json copy_entry(std::int64_t mtime_ns, const std::string& sha, const QString& roast_id)
{
    return {{"source", ""}, {"imported_at", u8(utc_iso(mtime_ns / 1000))}, {"sha256", sha}, {"roast_id", u8(roast_id)}};
}

bool is_text_object(const Json& v)
{
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.items())
        if (!x.is_string()) return false;
    return true;
}

bool int_field(const Json& o, const char* k, std::int64_t& out)
{
    const auto it = o.find(k);
    if (it == o.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool text_field(const Json& o, const char* k, QString& out)
{
    const auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = qs(it->get_ref<const std::string&>());
    return true;
}

void default_write(const fs::path& p, std::string_view bytes) { atomic_bytes(p, bytes); }

// Whether `word` stands in `text` as a whole quoted text.
bool quoted_in(std::string_view text, std::string_view word)
{
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if (at > 0 && end < text.size() && (text[at - 1] == '\'' || text[at - 1] == '"') && text[end] == text[at - 1])
            return true;
    }
    return false;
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

void default_rename(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw FileError(QStringLiteral("파일을 옮기지 못했습니다"), from.string() + ": " + ec.message(), ec.value());
}

} // namespace

ArchiveNotice::ArchiveNotice(const char* text_, QString file_, const std::exception& failure)
    : text(text_), file(std::move(file_))
{
    if (const auto* u = dynamic_cast<const UserError*>(&failure)) {
        error = u->message();
        cause = qs(u->cause());
    } else {
        error = QString::fromUtf8(failure.what());
    }
}

bool is_log_extension(const fs::path& path)
{
    const std::string e = lower_ext(path);
    return e == KTLOG_EXTENSION || e == ".alog";
}

void atomic_bytes(const fs::path& path, std::string_view bytes)
{
    AtomicWriteOptions o;
    o.sync = true;
    o.prefix = "." + path.filename().string() + ".";
    o.suffix = ".tmp";
    write_file_atomic(path, bytes, o);
}

void atomic_json(const fs::path& path, const Json& value) { atomic_bytes(path, json_dumps(value, file_layout())); }

std::pair<RoastLog, QString> parse_bytes(std::string_view bytes, LogReader& reader)
{
    std::string_view text = bytes;
    const std::size_t bom = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    text.remove_prefix(bom);
    // The reader builds only what the log keeps (no whole mapping).
    RoastLog log;
    try {
        log = reader.read_text(text);
    } catch (const AlogFormatError&) {
        // Text that is not UTF-8 is named as the reader names it; checked only on a refusal, so a good
        // file is not scanned twice.
        refuse_text_not_utf8(text, bom);
        throw;
    }
    if (!log.charge_index()) throw ArchiveError(QStringLiteral("투입 이벤트가 없습니다"));
    // The log keeps a valid stored id as it stands and derives one otherwise: a derived id is no text of the file.
    QString id;
    if (is_valid_roast_id(log.roast_id) && quoted_in(text, u8(log.roast_id)))
        id = QString(log.roast_id).remove(QLatin1Char('-')).toLower();
    return {std::move(log), id};
}

// ---------------------------------------------------------------- rows

QString LogMetadata::batch() const
{
    return batch_number == 0 ? batch_prefix : batch_prefix + qs(format_value(FmtValue(batch_number), ""));
}

Json LogMetadata::to_dict() const
{
    Json o = Json::object();
    o["path"] = u8(path);
    o["source"] = u8(source);
    o["mtime_ns"] = mtime_ns;
    o["size"] = size;
    o["title"] = u8(title);
    o["coffee"] = u8(coffee);
    o["roaster"] = u8(roaster);
    o["batch_prefix"] = u8(batch_prefix);
    o["batch_number"] = batch_number;
    o["epoch"] = epoch;
    o["date"] = u8(date);
    o["notes"] = u8(notes);
    o["roast_id"] = u8(roast_id);
    o["sha256"] = u8(sha256);
    o["simulator_speed"] = simulator_speed ? Json(*simulator_speed) : Json();
    return o;
}

std::optional<LogMetadata> LogMetadata::from_dict(const Json& v)
{
    if (!v.is_object()) return std::nullopt;
    LogMetadata m;
    bool ok = text_field(v, "path", m.path) && text_field(v, "source", m.source) && int_field(v, "mtime_ns", m.mtime_ns) &&
              int_field(v, "size", m.size) && text_field(v, "title", m.title) && text_field(v, "coffee", m.coffee) &&
              text_field(v, "roaster", m.roaster) && text_field(v, "batch_prefix", m.batch_prefix) &&
              int_field(v, "batch_number", m.batch_number) && text_field(v, "date", m.date) &&
              text_field(v, "notes", m.notes) && text_field(v, "roast_id", m.roast_id) && text_field(v, "sha256", m.sha256);
    if (!ok) return std::nullopt;
    const auto epoch = v.find("epoch");
    if (epoch == v.end() || !epoch->is_number() || !std::isfinite(epoch->get<double>())) return std::nullopt;
    m.epoch = epoch->get<double>();
    const auto speed = v.find("simulator_speed");
    if (speed == v.end()) return std::nullopt;
    if (!speed->is_null()) {
        if (!speed->is_number()) return std::nullopt;
        m.simulator_speed = speed->get<double>();
    }
    return m;
}

LogMetadata LogMetadata::read(const fs::path& path, const QString& source)
{
    LogReader reader;
    return read(path, source, reader);
}

LogMetadata LogMetadata::read(const fs::path& path, const QString& source, LogReader& reader)
{
    const std::string bytes = read_file(path, ALOG_MAX_BYTES);
    const auto stamp = file_stamp(path);
    if (!stamp) throw FileError(QStringLiteral("파일 상태를 읽지 못했습니다"), path.string());
    const auto [log, id] = parse_bytes(bytes, reader);
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return row_of(ec ? fs::absolute(path) : resolved, source, *stamp, log, id, sha256_hex(bytes));
}

LogMetadata LogMetadata::row_of(const fs::path& resolved, const QString& source, const FileStamp& stamp, const RoastLog& log,
                                const QString& id, const std::string& sha256)
{
    LogMetadata m;
    m.path = path_text(resolved);
    m.source = source;
    m.mtime_ns = stamp.mtime_ns;
    m.size = stamp.size;
    const double mtime_s = double(stamp.mtime_ns) / 1e9;
    m.epoch = !log.roast_epoch_missing && std::isfinite(log.roast_epoch) ? log.roast_epoch : mtime_s;
    if (const auto d = date_in_offset(m.epoch, log.tz_offset_s)) {
        m.date = *d;
    } else {
        m.epoch = mtime_s;
        m.date = date_in_offset(mtime_s, 0).value_or(QString());
    }
    m.title = log.title;
    m.coffee = log.coffee_label;
    m.roaster = log.roaster_name;
    m.batch_prefix = log.batch_prefix;
    m.batch_number = log.batch_number;
    m.notes = log.notes;
    m.roast_id = id;
    m.sha256 = QString::fromLatin1(sha256);
    m.simulator_speed = log.simulator_speed;
    return m;
}

QString LogMetadata::roaster_shown() const { return shown_roaster_name(roaster); }

QString shown_roaster_name(const QString& stored)
{
    const QString name = stored.trimmed();
    const QString folded = name.toCaseFolded();
    if (folded == QStringLiteral("시뮬레이터") || folded == QStringLiteral("simulator")) return _("시뮬레이터");
    return name;
}

bool ArchiveFilter::matches(const LogMetadata& row) const
{
    if (!source.isEmpty() && source != row.source) return false;
    if (!start.isEmpty() && row.date < start) return false;
    if (!end.isEmpty() && row.date > end) return false;
    auto has = [](const QString& hay, const QString& needle) {
        return needle.isEmpty() || hay.toCaseFolded().contains(needle.toCaseFolded());
    };
    // An empty field matches without the texts it would search being built.
    return has(row.coffee, coffee) && (roaster.isEmpty() || has(row.roaster_shown(), roaster)) && (batch.isEmpty() || has(row.batch(), batch)) &&
           (text.isEmpty() || has(row.title + QLatin1Char('\n') + row.coffee + QLatin1Char('\n') + row.notes, text));
}

namespace {
bool newer_first(const LogMetadata& a, const LogMetadata& b)
{
    if (a.epoch != b.epoch) return a.epoch > b.epoch;
    return a.path > b.path;
}
} // namespace

std::vector<LogMetadata> filter_logs(std::vector<LogMetadata> rows, const ArchiveFilter& query)
{
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const LogMetadata& r) { return !query.matches(r); }),
               rows.end());
    std::sort(rows.begin(), rows.end(), newer_first);
    return rows;
}

std::vector<const LogMetadata*> matching_logs(const std::vector<LogMetadata>& rows, const ArchiveFilter& query)
{
    std::vector<const LogMetadata*> out;
    out.reserve(rows.size());
    for (const LogMetadata& r : rows)
        if (query.matches(r)) out.push_back(&r);
    // A scan's rows come newest first already: filtering keeps that order.
    const auto newer = [](const LogMetadata* a, const LogMetadata* b) { return newer_first(*a, *b); };
    if (!std::is_sorted(out.begin(), out.end(), newer)) std::sort(out.begin(), out.end(), newer);
    return out;
}

// ---------------------------------------------------------------- archive

LogArchive::LogArchive(fs::path roasts, fs::path references, fs::path imported, fs::path cache_file, ArchiveFileOps ops)
    : _roots{{{"own", std::move(roasts)}, {"imported", imported}, {"reference", std::move(references)}}},
      _imported(std::move(imported)), _cacheFile(std::move(cache_file)), _ops(std::move(ops))
{
    if (!_ops.write_atomic) _ops.write_atomic = default_write;
    if (!_ops.rename) _ops.rename = default_rename;
}

void LogArchive::load_cache()
{
    if (_cacheLoaded) return;
    _cacheLoaded = true;
    std::string bytes;
    Json doc;
    try {
        doc = read_cache_json(_cacheFile, &bytes);
    } catch (const std::exception&) {
        return;   // missing or unreadable: start empty
    }
    if (!doc.is_object()) return;
    const auto version = doc.find("version");
    const auto files = doc.find("files");
    if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
        files == doc.end() || !files->is_object())
        return;
    for (auto& [key, v] : files->items()) {
        auto e = std::make_shared<CacheEntry>();
        if (!v.is_object() || !int_field(v, "mtime_ns", e->mtime_ns) || !int_field(v, "size", e->size)) continue;
        const auto src = v.find("source");
        const auto summary = v.find("summary");
        if (src == v.end() || !src->is_string() || summary == v.end()) continue;
        e->source = src->get<std::string>();
        if (summary->is_null()) e->unusable = true;
        else e->summary = LogMetadata::from_dict(*summary);
        // A summary that names another file or stamp than its entry does not fit: the file is read again.
        if (e->summary && (u8(e->summary->path) != key || u8(e->summary->source) != e->source ||
                           e->summary->mtime_ns != e->mtime_ns || e->summary->size != e->size))
            e->summary.reset();
        e->value = std::move(v);
        if (_cache.emplace(key, std::move(e)).second) _cacheOrder.push_back(key);
    }
    _cacheSize = std::int64_t(bytes.size());
}

std::vector<LogMetadata> LogArchive::scan(const CancelFlag* cancel, const ProgressFn& progress)
{
    ProgressThrottle throttle(progress);
    return scan_with(cancel, throttle);
}

std::vector<LogMetadata> LogArchive::scan_with(const CancelFlag* cancel, ProgressThrottle& progress)
{
    load_cache();
    std::vector<std::pair<const std::string*, fs::path>> files;
    std::unordered_set<std::string> seen;
    for (const auto& [word, dir] : _roots) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        const fs::path root = fs::canonical(dir, ec);
        if (ec) continue;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (cancelled(cancel)) return {};
            entries.push_back(*it);
        }
        // Entries of one folder share its path up to their names, so their texts sort as the paths do, much faster.
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.path().native() < b.path().native();
        });
        for (const fs::directory_entry& entry : entries) {
            if (cancelled(cancel)) return {};
            std::error_code rc;
            if (!is_log_extension(entry.path()) || !entry.is_regular_file(rc)) continue;
            fs::path resolved = entry.path();
            if (entry.is_symlink(rc)) {
                resolved = fs::canonical(entry.path(), rc);
                if (rc) continue;
            }
            if (seen.insert(resolved.string()).second) files.emplace_back(&word, std::move(resolved));
        }
    }

    // Cache hits cost a status read; the files to read are parsed on a few threads at once (each file on
    // its own), their results taken in scan order below.
    const std::size_t n = files.size();
    std::vector<EntryPtr> entries(n);
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < n; ++i) {
        if (cancelled(cancel)) return {};
        const auto stamp = file_stamp(files[i].second);
        if (!stamp) continue;
        const auto hit = _cache.find(files[i].second.string());
        if (hit != _cache.end() && hit->second->mtime_ns == stamp->mtime_ns && hit->second->size == stamp->size &&
            hit->second->source == *files[i].first && (hit->second->unusable || hit->second->summary))
            entries[i] = hit->second;
        else
            misses.push_back(i);
    }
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
            e->value = Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", source}, {"summary", row.to_dict()}};
            e->summary = std::move(row);
            entries[i] = std::move(e);
        } catch (const std::exception& ex) {
            failures[i] = error_text(ex);
            if (const auto again = file_stamp(path)) {
                e->mtime_ns = again->mtime_ns;
                e->size = again->size;
                e->unusable = true;
                e->value = Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", source}, {"summary", nullptr}};
                entries[i] = std::move(e);
            }
        }
    };
    std::atomic<std::size_t> next_miss{0}, read{0};
    std::atomic<bool> stop{false};
    auto read_misses = [&] {
        LogReader reader;
        for (std::size_t k; !stop.load() && (k = next_miss.fetch_add(1)) < misses.size();) {
            if (cancelled(cancel)) {
                stop = true;
                break;
            }
            read_one(misses[k], reader);
            read.fetch_add(1);
        }
    };
    {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t helpers = std::min({cores - 1, SCAN_HELPERS, misses.size() / 16});
        std::vector<std::jthread> pool;
        for (std::size_t h = 0; h < helpers; ++h)
            pool.emplace_back([&] {
#ifdef __linux__
                pthread_setname_np(pthread_self(), "archive-read");
#endif
                read_misses();
            });
        // This thread reads too, and reports: the progress callable is called from this thread only.
        // Reported as the files are read every tenth (1, 11, 21, ...), whichever thread read them.
        const std::size_t hits = n - misses.size();
        std::size_t reported = 0;
        LogReader reader;
        for (std::size_t k; !stop.load() && (k = next_miss.fetch_add(1)) < misses.size();) {
            if (cancelled(cancel)) {
                stop = true;
                break;
            }
            read_one(misses[k], reader);
            const std::size_t done = hits + read.fetch_add(1) + 1;
            const std::size_t tenth = (done - 1) / 10 * 10 + 1;
            if (tenth > reported && done < n) {
                // The first report says one file, however many the other threads have read meanwhile.
                reported = reported ? tenth : 1;
                progress.report(std::int64_t(reported), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
            }
        }
    }   // joined here
    if (n && !stop.load()) progress.report(std::int64_t(n), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
    if (stop.load() || cancelled(cancel)) return {};

    std::unordered_map<std::string, EntryPtr> next;
    std::vector<std::string> order;
    std::vector<LogMetadata> rows;
    bool changed = !misses.empty();
    for (std::size_t i = 0; i < n; ++i) {
        std::string key = files[i].second.string();
        if (!failures[i].isEmpty())
            LOG.warning(format_named(std::string_view("기록을 읽지 못해 건너뜁니다: {file} ({error})"),
                                     {{"file", key}, {"error", u8(failures[i])}}));
        const EntryPtr& entry = entries[i];
        if (entry) {
            if (entry->summary) rows.push_back(*entry->summary);
            if (next.emplace(key, entry).second) order.push_back(std::move(key));
        }
    }

    // A complete scan that found everything as cached leaves the file alone (no rewrite, no sync),
    // unless the file itself went missing or was changed behind the archive's back.
    changed = changed || order != _cacheOrder;
    const auto on_disk = file_stamp(_cacheFile);
    if (changed || !on_disk || !_cacheSize || on_disk->size != *_cacheSize) {
        std::string text = "{\"version\": 1, \"files\": {";
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k) text += ", ";
            text += json_dumps(Json(order[k]), file_layout());
            text += ": ";
            text += json_dumps(next.at(order[k])->value, file_layout());
        }
        text += "}}";
        try {
            _ops.write_atomic(_cacheFile, text);
            ++_cacheWrites;
            _cacheSize = std::int64_t(text.size());
            _cacheUnsaved = false;
        } catch (const std::exception& e) {
            // The cache only saves reading the files again; the next scan tries once more.
            _cacheSize.reset();
            if (!_cacheUnsaved) {
                LOG.warning(format_named(std::string_view("분석 목록 캐시를 저장하지 못했습니다: {file} ({error})"),
                                         {{"file", _cacheFile.string()}, {"error", u8(error_text(e))}}));
                _notices.emplace_back(NOTICE_CACHE_UNSAVED, path_text(_cacheFile.filename()), e);
            }
            _cacheUnsaved = true;
        }
    }
    _cache = std::move(next);
    _cacheOrder = std::move(order);
    index_unlisted_copies(rows);
    return filter_logs(std::move(rows), {});
}

Json LogArchive::read_index() const
{
    const fs::path path = index_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return Json::object();
    const Json doc = read_index_json(path);
    const auto version = doc.is_object() ? doc.find("version") : doc.end();
    if (!doc.is_object() || version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
        !doc.contains("files") || !doc.at("files").is_object())
        throw ArchiveError(QStringLiteral("불러오기 index 형식이 잘못됐습니다"));
    for (const auto& [k, v] : doc.at("files").items())
        if (!is_text_object(v)) throw ArchiveError(QStringLiteral("불러오기 index 항목이 잘못됐습니다"));
    return doc.at("files");
}

Json LogArchive::index()
{
    try {
        return read_index();
    } catch (const std::exception& e) {
        return rebuild_index(e);
    }
}

void LogArchive::index_unlisted_copies(const std::vector<LogMetadata>& rows)
{
    std::error_code ec;
    const fs::path folder = fs::canonical(_imported, ec);
    if (ec) return;
    std::vector<const LogMetadata*> copies;
    bool all_known = true;
    for (const LogMetadata& r : rows) {
        const fs::path p = to_path(r.path);
        // A link into the folder is no copy of ours.
        if (r.source != QStringLiteral("imported") || p.parent_path() != folder) continue;
        copies.push_back(&r);
        all_known = all_known && _indexNames.count(p.filename().string());
    }
    if (copies.empty() || (all_known && _indexStamp && file_stamp(index_path()) == _indexStamp)) return;
    try {
        // A damaged index is left to the next import or deletion, which keeps it aside and rebuilds it.
        Json files = read_index();
        bool added = false;
        for (const LogMetadata* r : copies) {
            const std::string name = to_path(r->path).filename().string();
            if (files.contains(name)) continue;
            files[name] = copy_entry(r->mtime_ns, u8(r->sha256), r->roast_id);
            added = true;
            LOG.warning("불러오기가 중단된 사본을 index에 넣습니다: " + name);
        }
        if (added) _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, file_layout()));
        _indexNames.clear();
        for (const auto& [name, entry] : files.items()) _indexNames.insert(name);
        _indexStamp = file_stamp(index_path());
    } catch (const std::exception& e) {
        _indexStamp.reset();
        LOG.warning(format_named(std::string_view("불러온 사본을 index에 넣지 못했습니다: {error}"), {{"error", u8(error_text(e))}}));
    }
}

Json LogArchive::rebuild_index(const std::exception& why)
{
    const fs::path path = index_path();
    const fs::path kept = keep_damaged(path);
    LOG.warning(format_named(std::string_view("불러오기 index를 읽지 못해 {kept}(으)로 보관하고 다시 만듭니다 ({error})"),
                             {{"kept", kept.string()}, {"error", u8(error_text(why))}}));
    // What each copy is can be read again; where it came from cannot.
    std::vector<fs::path> copies;
    std::error_code ec;
    for (fs::directory_iterator it(_imported, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rc;
        if (is_log_extension(it->path()) && !it->is_symlink(rc) && it->is_regular_file(rc)) copies.push_back(it->path());
    }
    std::sort(copies.begin(), copies.end());
    Json files = Json::object();
    LogReader reader;
    for (const fs::path& copy : copies) {
        try {
            const std::string bytes = read_file(copy, ALOG_MAX_BYTES);
            const auto stamp = file_stamp(copy);
            QString id;
            try {
                id = parse_bytes(bytes, reader).second;
            } catch (const std::exception&) {
                // A copy that no longer parses is still a copy: listed without a roast id.
            }
            files[copy.filename().string()] = copy_entry(stamp ? stamp->mtime_ns : 0, sha256_hex(bytes), id);
        } catch (const std::exception& e) {
            LOG.warning(format_named(std::string_view("불러온 로그를 index에 다시 넣지 못했습니다: {file} ({error})"),
                                     {{"file", copy.string()}, {"error", u8(error_text(e))}}));
        }
    }
    _ops.write_atomic(path, json_dumps(Json{{"version", 1}, {"files", files}}, file_layout()));
    _notices.emplace_back(NOTICE_INDEX_REBUILT, path_text(kept.filename()), why);   // the log has the whole path
    return files;
}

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
                    // Renamed into place whole, so a kill leaves either no copy or a complete one, which the
                    // next scan lists and names in the index; the one sync at the end makes them durable.
                    copy_bytes(dest, bytes);
                    const std::string name = dest.filename().string();
                    std::error_code sc;
                    const fs::path source = fs::canonical(candidate, sc);
                    files[name] = Json{{"source", (sc ? fs::absolute(candidate) : source).string()},
                                       {"imported_at", u8(utc_now_iso())},
                                       {"sha256", hash},
                                       {"roast_id", u8(id)}};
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
            r.reason = error_text(e);
        }
        results.push_back(std::move(r));
        throttle.report(std::int64_t(i + 1), std::int64_t(n), QString::fromUtf8(STAGE_IMPORT));
    }
    if (copies.empty()) return results;

    try {
        sync_folder_contents(_imported);
        _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, file_layout()));
    } catch (const std::exception& e) {
        // The index on disk stays the one before the import: the copies it does not name go again.
        const QString why = error_text(e);
        for (const Copy& c : copies) {
            std::error_code rc;
            fs::remove(c.dest, rc);
            ImportResult& r = results[c.result];
            r.status = QString::fromUtf8(IMPORT_FAILED);
            r.reason = why;
            r.destination.clear();
        }
        return results;
    }
    _indexNames.clear();
    for (const auto& [name, entry] : files.items()) _indexNames.insert(name);
    _indexStamp = file_stamp(index_path());
    // The scan that follows an import takes the copies' rows from here instead of reading them again.
    for (Copy& c : copies) {
        if (c.row.path.isEmpty()) continue;
        auto e = std::make_shared<CacheEntry>();
        e->mtime_ns = c.row.mtime_ns;
        e->size = c.row.size;
        e->source = "imported";
        e->value = Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", e->source}, {"summary", c.row.to_dict()}};
        const std::string key = u8(c.row.path);
        e->summary = std::move(c.row);
        if (_cache.insert_or_assign(key, std::move(e)).second) _cacheOrder.push_back(key);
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
        _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, file_layout()));
    } catch (const std::exception& write_error) {
        try {
            _ops.rename(tmp, folder / abs.filename());
        } catch (const std::exception& back) {
            // The index still names the copy and the place-holder now holds its only bytes: keep it.
            LOG.critical(format_named(std::string_view("불러온 로그를 되돌리지 못했습니다: {file} -> {tmp} ({error})"),
                                      {{"file", abs.string()}, {"tmp", tmp.string()}, {"error", std::string(back.what())}}));
        }
        throw;
    }
    std::error_code rc;
    fs::remove(tmp, rc);
}

} // namespace kt
