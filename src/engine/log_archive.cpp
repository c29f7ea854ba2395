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
#include <sys/resource.h>
#include <sys/syscall.h>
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
Json read_index_json(const fs::path& path) { return read_json_capped(path, INDEX_MAX_BYTES); }

QString error_text(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) {
        if (u->cause().empty()) return u->message();
        return u->message() + QStringLiteral(" (") + qs(u->cause()) + QLatin1Char(')');
    }
    return QString::fromUtf8(e.what());
}

#ifdef _WIN32
std::string lower_ext(const fs::path& p)
{
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}
#endif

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
#ifndef _WIN32
    // On the name's text, as extension() has it (no extension for ".alog" itself): the scan asks it of every
    // entry of folders of thousands.
    const std::string_view full = path.native();
    const std::string_view name = full.substr(full.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    const std::string_view ext = name.substr(dot);
    const auto same = [ext](std::string_view want) {
        return ext.size() == want.size() &&
               std::equal(ext.begin(), ext.end(), want.begin(), [](char a, char b) { return std::tolower((unsigned char)a) == b; });
    };
    return same(KTLOG_EXTENSION) || same(".alog");
#else
    const std::string e = lower_ext(path);
    return e == KTLOG_EXTENSION || e == ".alog";
#endif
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

FilterKeys filter_keys(const LogMetadata& row)
{
    FilterKeys k;
    k.text = (row.title + QLatin1Char('\n') + row.coffee + QLatin1Char('\n') + row.notes).toCaseFolded();
    k.coffee = row.coffee.toCaseFolded();
    k.roaster = row.roaster.trimmed().toCaseFolded();
    k.simulator = k.roaster == QStringLiteral("시뮬레이터") || k.roaster == QStringLiteral("simulator");
    k.batch = row.batch().toCaseFolded();
    return k;
}

std::vector<FilterKeys> filter_keys(const std::vector<LogMetadata>& rows)
{
    std::vector<FilterKeys> keys(rows.size());
    in_parallel(rows.size(), 2048, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) keys[i] = filter_keys(rows[i]);
    });
    return keys;
}

namespace {

// A query's texts folded once for all the rows it is matched against.
struct FoldedQuery {
    explicit FoldedQuery(const ArchiveFilter& q)
        : query(q), text(q.text.toCaseFolded()), coffee(q.coffee.toCaseFolded()), roaster(q.roaster.toCaseFolded()),
          batch(q.batch.toCaseFolded()), simulator(roaster.isEmpty() ? QString() : shown_roaster_name(QStringLiteral("simulator")).toCaseFolded())
    {
    }
    bool matches(const LogMetadata& row, const FilterKeys& keys) const
    {
        if (!query.source.isEmpty() && query.source != row.source) return false;
        if (!query.start.isEmpty() && row.date < query.start) return false;
        if (!query.end.isEmpty() && row.date > query.end) return false;
        const auto has = [](const QString& hay, const QString& needle) { return needle.isEmpty() || hay.contains(needle); };
        return has(keys.coffee, coffee) && has(keys.simulator ? simulator : keys.roaster, roaster) && has(keys.batch, batch) &&
               has(keys.text, text);
    }
    // Whether a row's keys matter: a query of source and dates only is matched without them.
    bool uses_texts() const { return !(text.isEmpty() && coffee.isEmpty() && roaster.isEmpty() && batch.isEmpty()); }
    FilterKeys keys_of(const LogMetadata& row) const { return uses_texts() ? filter_keys(row) : FilterKeys{}; }
    const ArchiveFilter& query;
    QString text, coffee, roaster, batch;
    QString simulator;   // the simulator's shown name, folded
};

} // namespace

bool ArchiveFilter::matches(const LogMetadata& row) const
{
    const FoldedQuery folded(*this);
    return folded.matches(row, folded.keys_of(row));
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
    const FoldedQuery folded(query);
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const LogMetadata& r) { return !folded.matches(r, folded.keys_of(r)); }),
               rows.end());
    std::sort(rows.begin(), rows.end(), newer_first);
    return rows;
}

std::vector<const LogMetadata*> matching_logs(const std::vector<LogMetadata>& rows, const ArchiveFilter& query,
                                              const std::vector<FilterKeys>* keys)
{
    std::vector<const LogMetadata*> out;
    out.reserve(rows.size());
    const FoldedQuery folded(query);
    if (keys && keys->size() == rows.size()) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (folded.matches(rows[i], (*keys)[i])) out.push_back(&rows[i]);
    } else {
        for (const LogMetadata& r : rows)
            if (folded.matches(r, folded.keys_of(r))) out.push_back(&r);
    }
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

std::shared_ptr<LogArchive::CacheEntry> LogArchive::cache_entry(const std::string& key, const Json& v, std::string text)
{
    auto e = std::make_shared<CacheEntry>();
    if (!v.is_object() || !int_field(v, "mtime_ns", e->mtime_ns) || !int_field(v, "size", e->size)) return nullptr;
    const Json* src = json_member(v, "source");
    const Json* summary = json_member(v, "summary");
    if (!src || !src->is_string() || !summary) return nullptr;
    e->source = src->get<std::string>();
    if (summary->is_null()) e->unusable = true;
    else e->summary = LogMetadata::from_dict(*summary);
    // A summary that names another file or stamp than its entry does not fit: the file is read again.
    if (e->summary && (u8(e->summary->path) != key || u8(e->summary->source) != e->source ||
                       e->summary->mtime_ns != e->mtime_ns || e->summary->size != e->size))
        e->summary.reset();
    e->text = std::move(text);
    return e;
}

namespace {

// The (key, value) texts of the "files" of a cache file in the layout the archive writes, found by matching
// braces outside strings; each is parsed on its own (and on several threads) by the one JSON reader. Nothing
// for any other layout, which is then parsed whole.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> cache_slices(std::string_view text)
{
    constexpr std::string_view head = "{\"version\": 1, \"files\": {";
    if (text.substr(0, head.size()) != head) return std::nullopt;
    constexpr auto npos = std::string_view::npos;
    // The end of the string opening at `at`, past its closing quote.
    const auto string_end = [&](std::size_t at) {
        for (std::size_t k = at + 1; k < text.size(); ++k) {
            if (text[k] == '\\') ++k;
            else if (text[k] == '"') return k + 1;
        }
        return npos;
    };
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::size_t i = head.size();
    if (text.substr(i) == "}}") return out;
    for (;;) {
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        const std::size_t key_end = string_end(i);
        if (key_end == npos || text.substr(key_end, 3) != ": {") return std::nullopt;
        const std::size_t from = key_end + 2;
        int depth = 0;
        std::size_t k = from;
        for (; k < text.size(); ++k) {
            const char c = text[k];
            if (c == '"') {
                k = string_end(k);
                if (k == npos) return std::nullopt;
                --k;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                break;
            }
        }
        if (k >= text.size()) return std::nullopt;
        out.emplace_back(text.substr(i, key_end - i), text.substr(from, k + 1 - from));
        i = k + 1;
        if (text.substr(i, 2) == ", ") {
            i += 2;
            continue;
        }
        if (text.substr(i) == "}}") return out;
        return std::nullopt;
    }
}

} // namespace

namespace {

// Runs `helper` on up to `wanted` other threads (no more than the cores leave) while this thread runs `own`;
// `below` puts them below the window's thread, for work long enough to fill every core the machine gives.
void with_helpers(std::size_t wanted, const std::function<void()>& helper, const std::function<void()>& own, bool below)
{
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> pool;
    for (std::size_t h = 0; h < std::min({cores - 1, SCAN_HELPERS, wanted}); ++h)
        pool.emplace_back([&] {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "archive-read");
            if (below) setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), std::min(19, getpriority(PRIO_PROCESS, 0) + 5));
#endif
            helper();
        });
    own();
}

} // namespace

void in_parallel(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t, std::size_t)>& work)
{
    constexpr std::size_t BLOCK = 256;
    std::atomic<std::size_t> next{0};
    const std::function<void()> run = [&] {
        for (std::size_t from; (from = next.fetch_add(BLOCK)) < n;) work(from, std::min(n, from + BLOCK));
    };
    with_helpers(n / std::max<std::size_t>(1, per_thread), run, run, false);
}

void LogArchive::load_cache()
{
    if (_cacheLoaded) return;
    _cacheLoaded = true;
    std::string bytes;
    try {
        bytes = read_file(_cacheFile, CACHE_MAX_BYTES);
    } catch (const std::exception&) {
        return;   // missing or unreadable: start empty
    }
    std::vector<std::string> keys;
    std::vector<EntryPtr> loaded;
    bool whole = true;
    if (const auto slices = cache_slices(bytes)) {
        keys.resize(slices->size());
        loaded.resize(slices->size());
        std::atomic<bool> unread{false};
        in_parallel(slices->size(), 512, [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && !unread.load(std::memory_order_relaxed); ++k) {
                const auto key = read_plain_json((*slices)[k].first, 1);
                const auto value = read_plain_json((*slices)[k].second, ENGINE_JSON_MAX_DEPTH);
                if (!key || !key->is_string() || !value) {
                    unread = true;   // left to the whole read, which refuses it or reads what this one does not
                    return;
                }
                keys[k] = key->get<std::string>();
                loaded[k] = cache_entry(keys[k], *value, std::string((*slices)[k].second));
            }
        });
        whole = unread.load();
    }
    if (whole) {
        keys.clear();
        loaded.clear();
        Json doc;
        try {
            doc = parse_json_capped(bytes);
        } catch (const std::exception&) {
            return;   // not JSON: start empty
        }
        const Json* version = json_member(doc, "version");
        const Json* files = json_member(doc, "files");
        if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1 || !files || !files->is_object())
            return;
        for (const auto& [key, v] : files->items()) {
            keys.push_back(key);
            loaded.push_back(cache_entry(key, v, json_dumps(v, file_layout())));
        }
    }
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (loaded[k] && _cache.emplace(keys[k], std::move(loaded[k])).second) _cacheOrder.push_back(std::move(keys[k]));
    _cacheSize = std::int64_t(bytes.size());
}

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
                LOG.warning(format_named(std::string_view("분석 목록 캐시를 읽지 못했습니다: {error}"), {{"error", std::string(e.what())}}));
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
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (cancelled(cancel)) return {};
            if (is_log_extension(it->path())) entries.push_back(*it);
        }
        // Entries of one folder share its path up to their names, so their texts sort as the paths do, much faster.
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.path().native() < b.path().native();
        });
        for (const fs::directory_entry& entry : entries) {
            if (cancelled(cancel)) return {};
            std::error_code rc;
            if (!entry.is_regular_file(rc)) continue;
            if (!entry.is_symlink(rc)) {
                files.emplace_back(&word, entry.path());
                continue;
            }
            fs::path resolved = fs::canonical(entry.path(), rc);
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
    loading.reset();   // joined

    // Cache hits cost a status read; the files to read are parsed on a few threads at once (each file on
    // its own), their results taken in scan order below.
    const std::size_t n = files.size();
    std::vector<EntryPtr> entries(n);
    // 0: gone since it was listed, 1: as cached, 2: to read.
    std::vector<char> state(n, 0);
    std::atomic<bool> stopped{false};
    in_parallel(n, 2048, [&](std::size_t from, std::size_t to) {
        if (stopped.load(std::memory_order_relaxed) || cancelled(cancel)) {
            stopped = true;
            return;
        }
        for (std::size_t i = from; i < to; ++i) {
            const auto stamp = file_stamp(files[i].second);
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
                                 file_layout());
            e->summary = std::move(row);
            entries[i] = std::move(e);
        } catch (const std::exception& ex) {
            failures[i] = error_text(ex);
            if (const auto again = file_stamp(path)) {
                e->mtime_ns = again->mtime_ns;
                e->size = again->size;
                e->unusable = true;
                e->text = json_dumps(Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", source}, {"summary", nullptr}},
                                     file_layout());
                entries[i] = std::move(e);
            }
        }
    };
    std::atomic<std::size_t> next_miss{0}, read{0};
    std::atomic<bool> stop{false};
    const std::function<void()> read_misses = [&] {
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
    // This thread reads too, and reports: the progress callable is called from this thread only.
    // Reported as the files are read every tenth (1, 11, 21, ...), whichever thread read them.
    with_helpers(misses.size() / 16, read_misses, [&] {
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
    }, true);
    if (n && !stop.load()) progress.report(std::int64_t(n), std::int64_t(n), QString::fromUtf8(STAGE_SCAN));
    if (stop.load() || cancelled(cancel)) return {};

    std::vector<LogMetadata> rows;
    rows.reserve(n);
    // The same files in the same order, all as cached: the cache stays as it is.
    bool same = misses.empty() && n == _cacheOrder.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!failures[i].isEmpty())
            LOG.warning(format_named(std::string_view("기록을 읽지 못해 건너뜁니다: {file} ({error})"),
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

    // A complete scan that found everything as cached leaves the file alone (no rewrite, no sync),
    // unless the file itself went missing or was changed behind the archive's back.
    const bool changed = !same && (!misses.empty() || order != _cacheOrder);
    if (!same) {
        _cache = std::move(next);
        _cacheOrder = std::move(order);
    }
    const auto on_disk = file_stamp(_cacheFile);
    if (changed || !on_disk || !_cacheSize || on_disk->size != *_cacheSize) {
        std::string text = "{\"version\": 1, \"files\": {";
        for (std::size_t k = 0; k < _cacheOrder.size(); ++k) {
            if (k) text += ", ";
            text += json_dumps(Json(_cacheOrder[k]), file_layout());
            text += ": ";
            text += _cache.at(_cacheOrder[k])->text;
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
        if (r.source != QLatin1String("imported")) continue;
        const fs::path p = to_path(r.path);
        // A link into the folder is no copy of ours.
        if (p.parent_path() != folder) continue;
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
        e->text = json_dumps(Json{{"mtime_ns", e->mtime_ns}, {"size", e->size}, {"source", e->source}, {"summary", c.row.to_dict()}},
                             file_layout());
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
