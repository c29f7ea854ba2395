#pragma once
// The log archive: the application's own logs, the reference library and imported logs, listed with
// light metadata kept in a cache file; import of outside files by copy, skipping duplicates by content
// hash and roast id, with an index of where each copy came from; deletion of imported copies.
//
// Threading: after construction every call runs on one worker thread, one job at a time. Nothing here
// translates texts or shares a regular expression: stage texts, statuses and reasons are Korean source
// texts that the screen translates.

#include "core/errors.h"
#include "core/json_text.h"
#include "engine/archive_threads.h"
#include "engine/job_control.h"
#include "engine/log_metadata.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kt {

KT_DECLARE_USER_ERROR(ArchiveError, UserError, "The log archive could not complete the action.");

struct ArchiveSource {
    const char* word;
    const char* heading;   // Korean source text
};
inline constexpr std::array<ArchiveSource, 3> ARCHIVE_SOURCES = {
    {{"own", "내 배치"}, {"imported", "불러온 로그"}, {"reference", "기준 프로파일"}}};

inline constexpr const char* STAGE_SCAN = "기록 탐색";
inline constexpr const char* STAGE_WALK = "파일 찾기";
inline constexpr const char* STAGE_IMPORT = "로그 불러오기";

inline constexpr const char* IMPORT_DONE = "불러옴";
inline constexpr const char* IMPORT_SKIPPED = "건너뜀";
inline constexpr const char* IMPORT_FAILED = "실패";

// Something the operator should hear about once, apart from a job's result: the source text (Korean, with
// the placeholders {file} and {error}) and its values; the screen translates the text and the error's message.
struct ArchiveNotice {
    const char* text;
    QString file;    // the file's name: the log names its whole path
    QString error;   // the failure's message (a Korean source text for the program's own errors)
    QString cause;   // its technical cause, shown as it is; may be empty
    ArchiveNotice(const char* text, QString file, const std::exception& failure);
};
// The index notice leaves the cause to the log: a parser's message is long and tells the operator nothing.
inline constexpr const char* NOTICE_INDEX_REBUILT =
    "불러오기 목록(index.json)을 읽지 못해 {file}(으)로 보관하고 불러온 파일로 다시 만들었습니다.";
inline constexpr const char* NOTICE_CACHE_UNSAVED = "분석 목록 캐시를 저장할 수 없어 캐시 없이 목록을 만듭니다: {error}";

struct ImportResult {
    QString source;
    QString status;          // IMPORT_DONE, IMPORT_SKIPPED or IMPORT_FAILED
    QString reason;
    QString destination;
};

// Written whole to "." + name + "." + random + ".tmp" beside the target, synced and renamed over it.
void atomic_bytes(const std::filesystem::path& path, std::string_view bytes);
// UTF-8 JSON on one line (", " and ": "), non-ASCII as is; NaN and infinities refused.
void atomic_json(const std::filesystem::path& path, const Json& value);

// File operations the archive uses for its own files, replaceable so tests can make them fail.
struct ArchiveFileOps {
    std::function<void(const std::filesystem::path&, std::string_view)> write_atomic;   // default atomic_bytes
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

class SharedTexts;

class LogArchive {
public:
    // The cache file is read by the first scan, on the worker thread: a cache of thousands of logs takes
    // a noticeable time to parse, which the main thread (that constructs the archive) should not wait for.
    LogArchive(std::filesystem::path roasts, std::filesystem::path references, std::filesystem::path imported,
               std::filesystem::path cache_file, ArchiveFileOps ops = {});

    const std::filesystem::path& imported() const { return _imported; }
    std::filesystem::path index_path() const { return _imported / "index.json"; }

    // A cache file that cannot be written (a folder in its place, a read-only folder) does not stop the scan:
    // the rows come from the files and the in-memory cache, and the first failure in a row is noticed.
    //
    // With `listed`, the files the cache does not hold are listed before they are hashed: `listed` gets every row
    // (newest first, those rows' sha256 empty) with its filter_keys as soon as all are read, then their bytes are
    // read again and hashed, and only then is the cache written and the whole rows returned. A file changed in
    // between is read again whole. `keys`, when given, gets filter_keys of every row returned, in their order.
    using ListedFn = std::function<void(std::vector<LogMetadata> rows, std::vector<FilterKeys> keys)>;
    std::vector<LogMetadata> scan(const CancelFlag* cancel = nullptr, const ProgressFn& progress = {}, const ListedFn& listed = {},
                                  std::vector<FilterKeys>* keys = nullptr);
    // An index that cannot be read or is not one is kept aside as a damaged copy and rebuilt from the
    // imported files (their source paths are then unknown: empty); only a failure to keep it aside or to
    // write the rebuilt one fails.
    Json index();
    std::vector<ImportResult> import_logs(const std::vector<std::filesystem::path>& paths, bool folder = false,
                                          const CancelFlag* cancel = nullptr, const ProgressFn& progress = {});
    void delete_imported(const std::filesystem::path& path);

    // How many times the cache file was written (a scan that changes nothing writes nothing).
    int cache_writes() const { return _cacheWrites; }
    // The notices gathered since the last call.
    std::vector<ArchiveNotice> take_notices() { return std::exchange(_notices, {}); }

private:
    struct CacheEntry {
        std::int64_t mtime_ns = 0;
        std::int64_t size = 0;
        std::string source;
        bool unusable = false;                 // stored with a null summary
        std::optional<LogMetadata> summary;    // absent with unusable == false: read again
        std::string text;                      // the entry's value as the cache file holds it, or
        std::string_view stored;               // that value in the cache file as read (`_cacheText`)
        std::string_view value_text() const { return stored.empty() ? std::string_view(text) : stored; }
    };
    // The entry of one stored value; nothing when it does not fit an entry.
    static std::shared_ptr<CacheEntry> cache_entry(const std::string& key, const Json& value, std::string text);
    // The same for the texts of a key and its value in the layout the archive writes, read without a JSON
    // tree; nothing for any other text (read as cache_entry has it). The key's text into `key`.
    // Texts that many entries share are made once among `shared`.
    static std::shared_ptr<CacheEntry> direct_cache_entry(std::string_view key_text, std::string_view value_text, std::string& key,
                                                          SharedTexts& shared);
    // Shared so a scan reuses unchanged entries without copying and a cancelled scan leaves the old cache whole.
    using EntryPtr = std::shared_ptr<const CacheEntry>;
    void load_cache();
    // Writes the cache file when `changed`, or when the file is not the one last read or written.
    void save_cache(bool changed);
    // The index's "files" as stored; throws for a damaged one.
    Json read_index() const;
    Json rebuild_index(const std::exception& why);
    // The names of the index's "files" just read or written, and the index's stamp now.
    void remember_index(const Json& files);
    // Where the copies of an import not yet named in the index came from: one line of JSON per copy (its
    // index entry and "name"), appended before the copy is renamed into place and removed once the index
    // names them, so the copies of an import cut off by a kill keep their source.
    std::filesystem::path sources_journal() const { return _imported / ".import-sources.jsonl"; }
    // The journal's entries by copy name; empty when there is none or it cannot be read.
    std::unordered_map<std::string, Json> journal_entries() const;
    // A copy in the imported folder that the index does not name (its import was cut off between the copy
    // and the index write) is named now, with its source unknown. Never throws: the scan goes on.
    void index_unlisted_copies(const std::vector<const LogMetadata*>& rows);
    std::vector<LogMetadata> scan_with(const CancelFlag* cancel, ProgressThrottle& progress, const ListedFn& listed = {},
                                       std::vector<FilterKeys>* keys = nullptr);

    std::array<std::pair<std::string, std::filesystem::path>, 3> _roots;
    std::filesystem::path _imported;
    std::filesystem::path _cacheFile;
    ArchiveFileOps _ops;
    struct Cached {
        std::string key;
        EntryPtr entry;
    };
    // The entries in the cache file's order, which is the listing's: a scan finds file i's entry at place i as long
    // as no file came or went, without a table of tens of thousands of keys made first.
    std::vector<Cached> _cache;
    // Each key's place in `_cache`, made on the first lookup that is not by place; empty otherwise.
    std::unordered_map<std::string, std::size_t> _cacheAt;
    // Makes `_cacheAt` when it is not made, leaving out any later entry of a key already seen (the first one stands).
    void index_cache();
    // The entry of `key`, replaced or added at the end.
    void put_cache(const std::string& key, EntryPtr entry);
    // The cache file as read, which the entries read from it view: kept, not copied entry by entry. Its bytes stay
    // where they are for the archive's life (the file's head alone is longer than a string holds in place).
    std::string _cacheText;
    std::optional<std::int64_t> _cacheSize;    // size of the cache file as last read or written
    bool _cacheLoaded = false;
    bool _cacheUnsaved = false;                // the last attempt to write the cache file failed
    int _cacheWrites = 0;
    std::vector<ArchiveNotice> _notices;
    // The names the index held when last read or written, and its stamp then: a scan that finds every copy
    // among them, with the index unchanged, does not read the index again.
    std::unordered_set<std::string> _indexNames;
    std::optional<FileStamp> _indexStamp;
};

} // namespace kt
