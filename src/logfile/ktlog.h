#pragma once
// Native roast log files (".ktlog") and the one reader for native and Artisan ".alog" files.

#include "core/json_text.h"
#include "logfile/alogfmt.h"
#include "logfile/roast_log.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kt {

inline constexpr const char* KTLOG_EXTENSION = ".ktlog";

// validate, then the file mapping in the key order of the native format. Device metadata is
// sanitized again here, whatever the log holds. Throws RoastLogError.
Json to_alog(const RoastLog& log);

// The conversion of a file mapping (native or Artisan) into a log. Every content failure is
// AlogFormatError. A file without a valid roast id gets an id derived from the mapping's text form,
// so the same file always reads with the same id, whichever way it was parsed.
RoastLog from_alog(const Json& mapping);
// The same for a mapping just read by loads(text, canonical): the id is derived from the traced
// text instead of serialising the mapping again (same id). `canonical` must be that of `mapping`.
RoastLog from_alog(const Json& mapping, const CanonicalText& canonical);

// Reads roast logs, keeping its buffers from one read to the next: a caller that reads many (the
// archive scan, the cloud service) owns one and reuses it. One thread at a time.
class LogReader {
public:
    LogReader();
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // log_from_text and read_log on this reader's buffers.
    RoastLog read_text(std::string_view text);
    RoastLog read_file(const std::filesystem::path& path);
    // The reader of the mappings beneath, for a caller that also looks at a file's mapping.
    AlogReader& mappings() { return _alog; }

private:
    RoastLog read(std::string_view text, bool utf8_checked);

    AlogReader _alog;
    LogTop _top;
    CanonicalText _canonical;
};

// loads + from_alog of a text in memory (the byte-order mark already removed), the parsed mapping
// consumed on the way: cheaper than the two calls, whose mapping is copied from and freed node by
// node. Throws AlogFormatError.
RoastLog log_from_text(std::string_view text);
// read_dict + from_alog (each on a reader of its own). FileError and TextDecodeError pass through; everything else is AlogFormatError.
RoastLog read_log(const std::filesystem::path& path);

// Refuses a path not ending in ".ktlog" (RoastLogError, nothing written); else writes to_alog
// atomically and synced.
void write_log(const std::filesystem::path& path, const RoastLog& log);

// "F" when the largest finite reading is above 250.0, else "C".
QString guess_mode(const Json& bean_temperatures);

// The first extra channel of a foreign Artisan file, judged and aligned to the raw rows: by row when
// it holds one value per row (whatever its own clock says), else by time.
struct AuxCurveResult {
    std::optional<std::vector<double>> curve;   // one entry per raw row
    QString label;
    QStringList warnings;
};
AuxCurveResult artisan_aux_curve(const Json& mapping, const Json& raw_times, bool fahrenheit);

// Whether an extra channel of that name and those readings holds a temperature (the rule used for
// the auxiliary channel and for converting further channels of Fahrenheit imports).
bool is_temperature_channel(const QString& name, const std::vector<double>& values);

} // namespace kt
