#pragma once
// A row of the log archive: the light metadata of one log file as the listing shows and filters it.

#include "core/json_text.h"
#include "engine/roast_library.h"
#include "logfile/ktlog.h"
#include "logfile/roast_log.h"

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

// ".ktlog" or ".alog", compared in lower case.
bool is_log_extension(const std::filesystem::path& path);
#ifndef _WIN32
// The same for a file's name alone.
bool is_log_name(std::string_view name);
#endif

struct LogMetadata {
    QString path;            // absolute, links resolved
    QString source;          // "own", "imported", "reference"
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    QString title;
    QString coffee;
    QString roaster;
    QString batch_prefix;
    std::int64_t batch_number = 0;
    double epoch = 0.0;      // seconds since 1970
    QString date;            // yyyy-mm-dd
    QString notes;
    QString roast_id;        // 32 lowercase hex digits or empty
    QString sha256;
    std::optional<double> simulator_speed;

    QString batch() const;
    // The roaster as the listing shows it and the filter matches it (shown_roaster_name).
    QString roaster_shown() const;
    Json to_dict() const;
    // Nothing when the value does not fit the record.
    [[nodiscard]] static std::optional<LogMetadata> from_dict(const Json& value);
    // The row of one file; throws (UserError or another std::exception) when the file is unusable. Without
    // `hash` its sha256 stays empty.
    static LogMetadata read(const std::filesystem::path& path, const QString& source, LogReader& reader, bool hash = true);
    static LogMetadata read(const std::filesystem::path& path, const QString& source);
    // The same for a path known to be absolute with its links resolved (a listing made it so).
    static LogMetadata read_resolved(const std::filesystem::path& resolved, const QString& source, LogReader& reader, bool hash = true);
    // The row of a file already read and parsed.
    static LogMetadata row_of(const std::filesystem::path& resolved, const QString& source, const FileStamp& stamp,
                              const RoastLog& log, const QString& id, const std::string& sha256);
    friend bool operator==(const LogMetadata&, const LogMetadata&) = default;
};

// A log's stored roaster name as the screens show it: the simulator's name was stored in the interface
// language of its recording and shows in the current one; any other name as stored, trimmed.
QString shown_roaster_name(const QString& stored);

// A row's texts as the filter compares them, case-folded once, so filtering thousands of rows folds only the query.
struct FilterKeys {
    QString text;      // title, coffee and notes joined by line feeds
    QString coffee;
    QString roaster;   // the stored name, trimmed; the simulator's is matched by its shown name in the language of the query
    QString batch;
    bool simulator = false;
};
FilterKeys filter_keys(const LogMetadata& row);

struct ArchiveFilter {
    QString text, coffee, roaster, batch, source, start, end;
    bool matches(const LogMetadata& row) const;
};
// Matching rows, newest first by (epoch, path).
std::vector<LogMetadata> filter_logs(std::vector<LogMetadata> rows, const ArchiveFilter& query);
// The rows newest first as filter_logs orders them, each copied once: for rows held elsewhere. `keys`, when
// given, gets filter_keys of each row, made while the copy has its texts at hand.
std::vector<LogMetadata> newest_first(const std::vector<const LogMetadata*>& rows, std::vector<FilterKeys>* keys = nullptr);
// The same order, without copying the rows: pointers into `rows`. `keys`, when given, are filter_keys(rows).
std::vector<const LogMetadata*> matching_logs(const std::vector<LogMetadata>& rows, const ArchiveFilter& query,
                                              const std::vector<FilterKeys>* keys = nullptr);

// (log, normalised roastUUID or empty), read by `reader` (a caller reading many files keeps one).
// Throws when the bytes are no usable log (no CHARGE included).
// `listing`: read as LogReader::read_listing has it, for the row alone.
enum class LogRead { whole, listing };
std::pair<RoastLog, QString> parse_bytes(std::string_view bytes, LogReader& reader, LogRead depth = LogRead::whole);

} // namespace kt
