#include "engine/log_metadata.h"

#include "core/i18n.h"
#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/archive_threads.h"
#include "engine/content_hash.h"
#include "engine/log_archive.h"
#include "logfile/alogfmt.h"

#include <QDate>
#include <algorithm>
#include <cmath>
#include <functional>

namespace kt {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string lower_ext(const fs::path& p)
{
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}
#endif

QString row_digits(std::int64_t v, const char* spec) { return qs(format_value(FmtValue(v), spec)); }

std::optional<QString> date_in_offset(double epoch, std::int64_t offset_s)
{
    if (!std::isfinite(epoch) || std::llabs(offset_s) >= 86400) return std::nullopt;
    const double t = epoch + double(offset_s);
    // datetime's range: year 1 to 9999.
    if (!(t >= -62135596800.0 && t < 253402300800.0)) return std::nullopt;
    const QDate d = QDate(1970, 1, 1).addDays(std::int64_t(std::floor(t / 86400.0)));
    return row_digits(d.year(), "04d") + QLatin1Char('-') + row_digits(d.month(), "02d") + QLatin1Char('-') + row_digits(d.day(), "02d");
}

// Whether `word` stands in `text` as a whole quoted text. Searched with its quotes: a search for the
// id alone stops at every digit of the curves that starts it.
bool quoted_in(std::string_view text, std::string_view word)
{
    std::string quoted;
    quoted.reserve(word.size() + 2);
    for (const char q : {'\'', '"'}) {
        quoted.assign(1, q).append(word).push_back(q);
        if (text.find(quoted) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace

#ifndef _WIN32
bool is_log_name(std::string_view name)
{
    // On the name's text, as extension() has it (no extension for ".alog" itself): the scan asks it of every
    // entry of folders of thousands.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    const std::string_view ext = name.substr(dot);
    const auto same = [ext](std::string_view want) {
        return ext.size() == want.size() &&
               std::equal(ext.begin(), ext.end(), want.begin(), [](char a, char b) { return std::tolower((unsigned char)a) == b; });
    };
    return same(KTLOG_EXTENSION) || same(".alog");
}
#endif

bool is_log_extension(const fs::path& path)
{
#ifndef _WIN32
    const std::string_view full = path.native();
    return is_log_name(full.substr(full.rfind('/') + 1));
#else
    const std::string e = lower_ext(path);
    return e == KTLOG_EXTENSION || e == ".alog";
#endif
}

std::pair<RoastLog, QString> parse_bytes(std::string_view bytes, LogReader& reader, LogRead depth)
{
    std::string_view text = bytes;
    const std::size_t bom = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    text.remove_prefix(bom);
    // The reader builds only what the log keeps (no whole mapping). The log is the reader's own: a log
    // made first to be assigned would draw a new id and ask the local time zone, which the C library
    // rereads under a lock of its own on every call while TZ is unset, on every reader thread at once.
    RoastLog log = [&] {
        try {
            return depth == LogRead::listing ? reader.read_listing(text) : reader.read_text(text);
        } catch (const AlogFormatError&) {
            // Text that is not UTF-8 is named as the reader names it; checked only on a refusal, so a
            // good file is not scanned twice.
            refuse_text_not_utf8(text, bom);
            throw;
        }
    }();
    if (!log.charge_index()) throw ArchiveError(QStringLiteral("투입 이벤트가 없습니다"));
    // The log keeps a valid stored id as it stands and derives one otherwise: a derived id is no text of the file.
    QString id;
    if (is_valid_roast_id(log.roast_id) && quoted_in(text, u8(log.roast_id)))
        id = QString(log.roast_id).remove(QLatin1Char('-')).toLower();
    return {std::move(log), id};
}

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
    bool ok = archive_text(v, "path", m.path) && archive_text(v, "source", m.source) && archive_int(v, "mtime_ns", m.mtime_ns) &&
              archive_int(v, "size", m.size) && archive_text(v, "title", m.title) && archive_text(v, "coffee", m.coffee) &&
              archive_text(v, "roaster", m.roaster) && archive_text(v, "batch_prefix", m.batch_prefix) &&
              archive_int(v, "batch_number", m.batch_number) && archive_text(v, "date", m.date) &&
              archive_text(v, "notes", m.notes) && archive_text(v, "roast_id", m.roast_id) && archive_text(v, "sha256", m.sha256);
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

namespace {
// The row of the file at `path`, named `resolved` in it.
LogMetadata read_row(const fs::path& path, const std::function<fs::path()>& resolved, const QString& source, LogReader& reader,
                     bool hash)
{
    const std::string bytes = read_file(path, ALOG_MAX_BYTES);
    const auto stamp = file_stamp(path);
    if (!stamp) throw FileError(QStringLiteral("파일 상태를 읽지 못했습니다"), path.string());
    const auto [log, id] = parse_bytes(bytes, reader, LogRead::listing);
    return LogMetadata::row_of(resolved(), source, *stamp, log, id, hash ? sha256_hex(bytes) : std::string());
}
} // namespace

LogMetadata LogMetadata::read(const fs::path& path, const QString& source, LogReader& reader, bool hash)
{
    return read_row(path, [&] {
        std::error_code ec;
        const fs::path resolved = fs::canonical(path, ec);
        return ec ? fs::absolute(path) : resolved;
    }, source, reader, hash);
}

LogMetadata LogMetadata::read_resolved(const fs::path& resolved, const QString& source, LogReader& reader, bool hash)
{
    return read_row(resolved, [&] { return resolved; }, source, reader, hash);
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

namespace {
// The places of n rows newest first by (epoch, path), `at(i)` the i-th row: their times and places sorted, then
// each row taken once, since a row is too large to be swapped about by the sort and too far from the next one
// to be looked at for its time.
template <class At>
std::vector<std::pair<double, std::uint32_t>> newest_first_places(std::size_t n, const At& at)
{
    std::vector<std::pair<double, std::uint32_t>> order(n);
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {at(i).epoch, i};
    // By time alone first: a comparison that looks at two paths reaches two rows far apart in memory, and the
    // sort made tens of thousands of them where many logs share a time. Each run of one time then gets its path
    // order, from neighbours only: a folder lists its names sorted, so a run usually is in order already.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    const auto path_before = [&](const auto& a, const auto& b) { return at(a.second).path < at(b.second).path; };
    for (auto run = order.begin(); run != order.end();) {
        const auto end = std::find_if(run + 1, order.end(), [&](const auto& o) { return o.first != run->first; });
        if (end - run > 1) {
            if (std::is_sorted(run, end, path_before)) std::reverse(run, end);
            else std::sort(run, end, [&](const auto& a, const auto& b) { return path_before(b, a); });
        }
        run = end;
    }
    return order;
}
} // namespace

std::vector<LogMetadata> filter_logs(std::vector<LogMetadata> rows, const ArchiveFilter& query)
{
    const FoldedQuery folded(query);
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const LogMetadata& r) { return !folded.matches(r, folded.keys_of(r)); }),
               rows.end());
    std::vector<LogMetadata> sorted;
    sorted.reserve(rows.size());
    for (const auto& [epoch, i] : newest_first_places(rows.size(), [&](std::size_t i) -> const LogMetadata& { return rows[i]; }))
        sorted.push_back(std::move(rows[i]));
    return sorted;
}

std::vector<LogMetadata> newest_first(const std::vector<const LogMetadata*>& rows, std::vector<FilterKeys>* keys)
{
    const auto order = newest_first_places(rows.size(), [&](std::size_t i) -> const LogMetadata& { return *rows[i]; });
    // Tens of thousands of rows, each far from the next in memory: copied (and their keys made) on a few threads.
    std::vector<LogMetadata> sorted(order.size());
    if (keys) keys->assign(order.size(), FilterKeys{});
    in_parallel(order.size(), 2048, [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            sorted[k] = *rows[order[k].second];
            if (keys) (*keys)[k] = filter_keys(sorted[k]);
        }
    });
    return sorted;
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

} // namespace kt
