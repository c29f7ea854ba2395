#include "engine/log_archive.h"

#include "core/atomic_file.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/archive_files.h"
#include "engine/capped_json.h"
#include "engine/content_hash.h"
#include "logfile/alogfmt.h"

#include <algorithm>

namespace kt {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t INDEX_MAX_BYTES = std::size_t(64) << 20;

// The index entry of a copy whose source path is not known (an index rebuilt, an import cut short): dated
// by the copy's own time.
Json copy_entry(std::int64_t mtime_ns, const std::string& sha, const QString& roast_id)
{
    return {{"source", ""}, {"imported_at", u8(archive_utc_iso(mtime_ns / 1000))}, {"sha256", sha}, {"roast_id", u8(roast_id)}};
}

bool is_text_object(const Json& v)
{
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.items())
        if (!x.is_string()) return false;
    return true;
}

} // namespace

Json LogArchive::read_index() const
{
    const fs::path path = index_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return Json::object();
    const Json doc = read_json_capped(path, INDEX_MAX_BYTES);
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

void LogArchive::index_unlisted_copies(const std::vector<const LogMetadata*>& rows)
{
    std::error_code ec;
    const fs::path folder = fs::canonical(_imported, ec);
    if (ec) return;
    std::vector<const LogMetadata*> copies;
    bool all_known = true;
    for (const LogMetadata* r : rows) {
        if (r->source != QLatin1String("imported")) continue;
        const fs::path p = to_path(r->path);
        // A link into the folder is no copy of ours.
        if (p.parent_path() != folder) continue;
        copies.push_back(r);
        all_known = all_known && _indexNames.count(p.filename().string());
    }
    if (copies.empty() || (all_known && _indexStamp && file_stamp(index_path()) == _indexStamp)) return;
    try {
        // A damaged index is left to the next import or deletion, which keeps it aside and rebuilds it.
        Json files = read_index();
        bool added = false;
        std::optional<std::unordered_map<std::string, Json>> journal;
        for (const LogMetadata* r : copies) {
            const std::string name = to_path(r->path).filename().string();
            if (files.contains(name)) continue;
            if (!journal) journal = journal_entries();
            const auto noted = journal->find(name);

            // The journal's entry stands only for the bytes it was written for.
            if (noted != journal->end() && noted->second.value("sha256", std::string()) == u8(r->sha256)) {
                Json entry = noted->second;
                entry.erase("name");
                files[name] = std::move(entry);
            } else {
                files[name] = copy_entry(r->mtime_ns, u8(r->sha256), r->roast_id);
            }
            added = true;
            ARCHIVE_LOG.warning("불러오기가 중단된 사본을 index에 넣습니다: " + name);
        }
        if (added) _ops.write_atomic(index_path(), json_dumps(Json{{"version", 1}, {"files", files}}, archive_layout()));
        remember_index(files);
        if (journal) {
            std::error_code rc;
            fs::remove(sources_journal(), rc);
        }
    } catch (const std::exception& e) {
        _indexStamp.reset();
        ARCHIVE_LOG.warning(format_named(std::string_view("불러온 사본을 index에 넣지 못했습니다: {error}"), {{"error", u8(archive_error_text(e))}}));
    }
}

std::unordered_map<std::string, Json> LogArchive::journal_entries() const
{
    std::unordered_map<std::string, Json> out;
    std::string text;
    try {
        text = read_file(sources_journal(), INDEX_MAX_BYTES);
    } catch (const std::exception&) {
        return out;   // none, or unreadable: the sources stay unknown
    }
    // A kill may have cut the last line short: a line that is no entry is passed over.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        try {
            Json entry = parse_json_capped(std::string_view(text).substr(at, end - at));
            if (is_text_object(entry) && entry.contains("name") && entry.contains("source") && entry.contains("sha256")) {
                std::string name = entry["name"].get<std::string>();
                out[std::move(name)] = std::move(entry);
            }
        } catch (const std::exception&) {
        }
        at = end + 1;
    }
    return out;
}

void LogArchive::remember_index(const Json& files)
{
    _indexNames.clear();
    for (const auto& [name, entry] : files.items()) _indexNames.insert(name);
    _indexStamp = file_stamp(index_path());
}

Json LogArchive::rebuild_index(const std::exception& why)
{
    const fs::path path = index_path();
    const fs::path kept = keep_damaged(path);
    ARCHIVE_LOG.warning(format_named(std::string_view("불러오기 index를 읽지 못해 {kept}(으)로 보관하고 다시 만듭니다 ({error})"),
                             {{"kept", kept.string()}, {"error", u8(archive_error_text(why))}}));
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
            ARCHIVE_LOG.warning(format_named(std::string_view("불러온 로그를 index에 다시 넣지 못했습니다: {file} ({error})"),
                                     {{"file", copy.string()}, {"error", u8(archive_error_text(e))}}));
        }
    }
    _ops.write_atomic(path, json_dumps(Json{{"version", 1}, {"files", files}}, archive_layout()));
    _notices.emplace_back(NOTICE_INDEX_REBUILT, path_text(kept.filename()), why);   // the log has the whole path
    return files;
}

} // namespace kt
