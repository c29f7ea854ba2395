// libFuzzer target over the analysis cache's reader. The input is one entry's value in the archive's own layout,
// "@PATH", "@MTIME" and "@SIZE" standing for a listed log's path and stamp; the log's bytes are garbage, so a
// row listed for it can only come from the cache. The entry read in the own layout must list what the general
// JSON reader lists for the same entry in a cache indented (or, where it is no JSON, for a cache that cannot
// be read). A finding aborts.
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "engine/capped_json.h"
#include "engine/log_archive.h"
#include "logfile/ktlog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Place {
    fs::path root, cache;
    std::string key, mtime, size;
};

const Place& place()
{
    static const Place p = [] {
        Place p;
        std::string dir = (fs::temp_directory_path() / "fuzz-archive-cache-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        p.root = dir;
        for (const char* sub : {"roasts", "profiles", "imported"}) fs::create_directories(p.root / sub);
        p.cache = p.root / "analysis-cache.json";
        const fs::path log = p.root / "roasts" / "c.ktlog";
        kt::RoastLog r;
        for (int i = 0; i <= 30; ++i) {
            r.timex.push_back(i);
            r.bt.push_back(150.0 + i);
            r.et.push_back(190.0 + i);
        }
        r.events[kt::RoastEvent::CHARGE] = 0;
        r.events[kt::RoastEvent::DROP] = 30;
        r.title = QStringLiteral("c");
        kt::write_log(log, r);
        const auto time = fs::last_write_time(log);
        kt::write_file_atomic(log, std::string(fs::file_size(log), 'x'));
        fs::last_write_time(log, time);
        struct stat st {};
        if (::stat(log.c_str(), &st) != 0) std::abort();
        p.key = fs::canonical(log).string();
        p.mtime = std::to_string(std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        p.size = std::to_string(st.st_size);
        std::atexit([] { std::error_code ec; fs::remove_all(place().root, ec); });
        return p;
    }();
    return p;
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

std::vector<kt::LogMetadata> rows_with(const std::string& cache_text)
{
    const Place& p = place();
    kt::write_file_atomic(p.cache, cache_text);
    kt::LogArchive archive(p.root / "roasts", p.root / "profiles", p.root / "imported", p.cache);
    return archive.scan();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Place& p = place();
    std::string entry(reinterpret_cast<const char*>(data), size);
    replace_all(entry, "@PATH", p.key);
    replace_all(entry, "@MTIME", p.mtime);
    replace_all(entry, "@SIZE", p.size);
    const std::string key = kt::json_dumps(kt::Json(p.key));
    const auto own = rows_with("{\"version\": 1, \"files\": {" + key + ": " + entry + "}}");
    std::string other = "not a cache";
    try {
        kt::JsonLayout indented;
        indented.indent = 2;
        other = kt::json_dumps(kt::Json{{"version", 1}, {"files", {{p.key, kt::parse_json_capped(entry)}}}}, indented);
    } catch (const std::exception&) {
    }
    const auto any = rows_with(other);
    if (own != any) {
        std::fprintf(stderr, "the own layout lists %zu rows, the general reader %zu, for the entry:\n%s\n", own.size(), any.size(),
                     entry.c_str());
        std::abort();
    }
    return 0;
}
