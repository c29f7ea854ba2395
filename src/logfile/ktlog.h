#pragma once
// Native roast log files (".ktlog") and the one reader for native and Artisan ".alog" files.

#include "core/json_text.h"
#include "logfile/alogfmt.h"
#include "logfile/artisan_import.h"
#include "logfile/roast_log.h"

#include <QString>
#include <filesystem>
#include <string_view>

namespace kt {

inline constexpr const char* KTLOG_EXTENSION = ".ktlog";
// Whether write_log writes to the path: only a native log's own name; an imported ".alog" is read only.
[[nodiscard]] bool saves_as_log(const std::filesystem::path& path);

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
    // read_text for a listing: refused or accepted alike, with the same fields and times, but the values of
    // BT, ET, the drum temperature and the extra curves not read (a reading stays one, of no meaning).
    RoastLog read_listing(std::string_view text);
    RoastLog read_file(const std::filesystem::path& path);
    // The reader of the mappings beneath, for a caller that also looks at a file's mapping.
    AlogReader& mappings() { return _alog; }

private:
    RoastLog read(std::string_view text, bool utf8_checked, const LogTopSpec& spec);

    AlogReader _alog;
    LogTop _top;
    CanonicalText _canonical;
    foreign::ChannelNames _channel_names;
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

} // namespace kt
