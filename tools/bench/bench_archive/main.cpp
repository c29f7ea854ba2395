// Log archive figures: cold and warm scans of thousands of logs, cache size, cancel latency and a
// folder import. Figures only; nothing is asserted. Run under `taskset -c 0` for the one-core figure.
// With --app the same logs are listed by the real program instead (program_figures.cpp): its first scan,
// its warm start, a filter and its peak memory.

#include "bench_archive.h"
#include "core/atomic_file.h"
#include "engine/content_hash.h"
#include "engine/log_archive.h"
#include "engine/log_metadata.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"
#include "catalog/startup_hooks.h"

#include <QTemporaryDir>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the calling thread: the figure that other load on the same core does not inflate.
double thread_cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// About 100 KB of native log text: 12.5 minutes at 1 s with BT, ET, drum temperature and three control curves.
} // namespace

namespace bench_archive {

kt::RoastLog sample_log()
{
    kt::RoastLog log;
    log.title = QStringLiteral("벤치마크 로스팅");
    log.roaster_name = QStringLiteral("시뮬레이터");
    log.coffee_label = QString::fromUtf8(COFFEES[0]);
    const int n = 760;
    std::vector<double> drum, heat, air, drum_speed;
    for (int i = 0; i < n; ++i) {
        const double t = i + 0.001 * (i % 7);
        log.timex.push_back(t);
        log.bt.push_back(90.0 + 120.0 * double(i) / n + std::sin(t / 9.0));
        log.et.push_back(200.0 + 30.0 * double(i) / n + std::cos(t / 13.0));
        drum.push_back(180.0 + 12.345 * std::sin(i / 31.0));
        heat.push_back(50.0 + 40.0 * std::sin(i / 37.0));
        air.push_back(45.0 + 20.0 * std::cos(i / 41.0));
        drum_speed.push_back(60.0 + 3.0 * std::sin(i / 17.0));
    }
    log.drum_temp = drum;
    log.extra_curves.set("HEAT", heat);
    log.extra_curves.set("AIR", air);
    log.extra_curves.set("DRUM_SPEED", drum_speed);
    for (int i = 10; i < n; i += 30) log.controls.push_back({i, kt::Control::HEAT, double(i % 100), false, "auto_step"});
    log.events = {{kt::RoastEvent::CHARGE, 0}, {kt::RoastEvent::TP, 60}, {kt::RoastEvent::DRY_END, 300},
                  {kt::RoastEvent::FC_START, 600}, {kt::RoastEvent::DROP, 740}};
    log.weight_in_g = 1000;
    log.weight_out_g = 850;
    return log;
}

} // namespace bench_archive

namespace {

using bench_archive::sample_log;

// The same text with a roast id, a roast time and a coffee of its own, so every file has its own hash, id
// and place in the listing, and filters by coffee narrow it.
std::string variant(const std::string& text, const std::string& id, int k)
{
    std::string out = text;
    const std::string fresh = fmt::format("{:032x}", std::uint64_t(k) * 2654435761u + 1);
    for (std::size_t pos = out.find(id); pos != std::string::npos; pos = out.find(id, pos + id.size()))
        out.replace(pos, id.size(), fresh);
    const std::string epoch = "'roastepoch': ";
    if (const std::size_t at = out.find(epoch); at != std::string::npos) {
        const std::size_t from = at + epoch.size(), to = out.find_first_of(",}", from);
        out.replace(from, to - from, std::to_string(1700000000 + std::int64_t(k) * 5400));
    }
    const std::string coffee = "'coffee_label': '" + std::string(bench_archive::COFFEES[0]) + "'";
    if (const std::size_t at = out.find(coffee); at != std::string::npos)
        out.replace(at, coffee.size(), "'coffee_label': '" + std::string(bench_archive::COFFEES[k % bench_archive::COFFEES.size()]) + "'");
    return out;
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void usage(std::FILE* to)
{
    std::fputs("usage: bench_archive [--logs N] [--alogs N] [--import N] [--dir DIR] [--app | --binary PATH] [--rounds N]\n"
               "  Generates native and Artisan logs and prints scan, cache, cancel and import figures.\n"
               "  --dir     keeps the generated logs there and reuses them (default: a temporary folder)\n"
               "  --app     the real program lists the logs instead: first scan, warm start, filter, peak memory, batch start\n"
               "  --binary  the same through this executable (another build of the program)\n"
               "  --rounds  warm starts of the program (default 3)\n",
               to);
}

} // namespace

namespace bench_archive {

// The generated logs of a folder, unless it holds them already: `logs` native logs, the first `alogs` of them
// Artisan files, made from one real-size log.
void generate(const fs::path& folder, int logs, int alogs, int first)
{
    // Beside the folder, what it holds once complete: "<logs> <alogs> <first>".
    const fs::path done = folder.parent_path() / (folder.filename().string() + ".complete");
    {
        int held[3] = {-1, -1, -1};
        std::ifstream in(done);
        in >> held[0] >> held[1] >> held[2];
        if (held[0] == logs && held[1] == alogs && held[2] == first) return;
    }
    fs::remove(done);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Real-size logs at tens of thousands would fill a disk: DISTINCT_LOGS different ones, kept beside the folder
    // for every size, each under many names (hard links). Their bytes are still more than the processor's caches.
    const fs::path distinct = folder.parent_path() / fmt::format("distinct-logs-{}", first);
    const kt::RoastLog log = sample_log();
    const std::string text = kt::dumps(kt::to_alog(log));
    const std::string id = log.roast_id.toStdString();
    fs::create_directories(distinct);
    for (int k = 0; k < logs; ++k) {
        const fs::path one = distinct / fmt::format("{:05d}.ktlog", k % DISTINCT_LOGS);
        if (k < DISTINCT_LOGS && !fs::exists(one)) write(one, variant(text, id, first + k));
        fs::create_hard_link(one, folder / fmt::format("roast-{:05d}.ktlog", k));
    }
    for (int k = 0; k < alogs; ++k) write(folder / fmt::format("artisan-{:04d}.alog", k), variant(text, id, first + logs + k));
    write(done, fmt::format("{} {} {}", logs, alogs, first));
}

} // namespace bench_archive

int main(int argc, char** argv)
{
    int logs = 5000, alogs = 200, imports = 1000, rounds = 3;
    std::string dir, binary;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if ((a == "--logs" || a == "--alogs" || a == "--import" || a == "--rounds") && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > 100000) {
                std::fprintf(stderr, "bench_archive: bad number for %s\n", a.c_str());
                return 2;
            }
            (a == "--logs" ? logs : a == "--alogs" ? alogs : a == "--import" ? imports : rounds) = int(v);
            continue;
        }
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
            continue;
        }
        if (a == "--app" || (a == "--binary" && i + 1 < argc)) {
            binary = a == "--app" ? bench_archive::built_program() : std::string(argv[++i]);
            if (binary.empty()) {
                std::fputs("bench_archive: --app needs the program and the ui driver built beside it\n", stderr);
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "bench_archive: unknown argument %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    kt::install_startup_hooks();

    QTemporaryDir tmp;
    const fs::path root = dir.empty() ? fs::path(tmp.path().toStdString()) : fs::path(dir);
    if (!binary.empty()) {
        fs::create_directories(root);
        auto t0 = Clock::now();
        const fs::path logs_dir = root / fmt::format("program-logs-{}", logs);
        bench_archive::generate(logs_dir, logs, 0, 0);
        fmt::print("{} native logs ready in {:.0f} ms ({})\n", logs, ms_since(t0), logs_dir.string());
        return bench_archive::program_figures(binary, logs_dir, logs, rounds, root);
    }
    const fs::path roasts = root / "roasts", refs = root / "profiles", imported = root / "imported",
                   cache = root / "analysis-cache.json", source = root / "outside";
    fs::remove_all(imported);
    fs::remove(cache);
    fs::remove(root / "cancel-cache.json");
    for (const auto& d : {refs, source}) fs::create_directories(d);

    const kt::RoastLog log = sample_log();
    const std::string text = kt::dumps(kt::to_alog(log));
    const std::string id = log.roast_id.toStdString();
    auto t0 = Clock::now();
    bench_archive::generate(roasts, logs, alogs, 0);
    fs::remove_all(source);
    for (int k = 0; k < imports; ++k) {
        const fs::path sub = source / fmt::format("sub{}", k % 10);
        fs::create_directories(sub);
        write(sub / fmt::format("in-{:04d}.ktlog", k), variant(text, id, 900000 + k));
    }
    fmt::print("generated {} native and {} Artisan logs of {:.1f} KB and {} import files in {:.0f} ms\n", logs, alogs,
               double(text.size()) / 1000.0, imports, ms_since(t0));

    const int total = logs + alogs;
    {
        // As the program's page scans: the rows listed before their hashes, then hashed and cached.
        kt::LogArchive a(roasts, refs, imported, cache);
        t0 = Clock::now();
        const double cpu0 = thread_cpu_ms();
        double listed_ms = 0.0;
        std::size_t listed_rows = 0;
        const auto rows = a.scan(nullptr, {}, [&](std::vector<kt::LogMetadata> listed, std::vector<kt::FilterKeys>) {
            listed_ms = ms_since(t0);
            listed_rows = listed.size();
        });
        const double cold = ms_since(t0), cpu = thread_cpu_ms() - cpu0;
        fmt::print("cold scan: {} rows in {:.0f} ms wall ({:.0f} logs/s) to the listing; hashed and cached in {:.0f} ms wall, "
                   "{:.0f} ms CPU on this thread\n",
                   listed_rows, listed_ms, total / std::max(listed_ms, 1e-3) * 1000.0, cold, cpu);
        if (listed_rows != rows.size()) fmt::print("bench_archive: {} rows listed but {} returned\n", listed_rows, rows.size());
        t0 = Clock::now();
        const double cpu1 = thread_cpu_ms();
        const auto again = a.scan();
        fmt::print("warm scan, same archive: {} rows in {:.1f} ms wall, {:.1f} ms CPU (cache writes {})\n", again.size(),
                   ms_since(t0), thread_cpu_ms() - cpu1, a.cache_writes());
    }
    {
        kt::LogArchive a(roasts, refs, imported, cache);
        t0 = Clock::now();
        const double cpu0 = thread_cpu_ms();
        const auto rows = a.scan();
        fmt::print("warm scan, new archive (cache file read included): {:.1f} ms wall, {:.1f} ms CPU, {} rows\n",
                   ms_since(t0), thread_cpu_ms() - cpu0, rows.size());
    }
    fmt::print("cache file: {:.2f} MB\n", double(fs::file_size(cache)) / 1e6);
    {
        // One entry the archive would not write, first in the file: the others must still be trusted.
        std::string bytes = kt::read_file(cache);
        const std::string head = "{\"version\": 1, \"files\": {";
        if (bytes.rfind(head, 0) == 0) bytes.insert(head.size(), "\"/gone/odd.ktlog\": NaN, ");
        write(cache, bytes);
        kt::LogArchive a(roasts, refs, imported, cache);
        t0 = Clock::now();
        const auto rows = a.scan();
        fmt::print("warm scan, cache with one odd entry: {:.1f} ms wall, {} rows\n", ms_since(t0), rows.size());
    }
    {
        // A scan's row of one log, on one reader as each scan thread keeps: the first scan's cost per log.
        kt::LogReader reader;
        const fs::path one = roasts / "roast-00000.ktlog";
        std::vector<double> us;
        for (int k = 0; k < 300; ++k) {
            t0 = Clock::now();
            const kt::LogMetadata row = kt::LogMetadata::read(one, QStringLiteral("own"), reader);
            us.push_back(ms_since(t0) * 1000.0);
            (void)row;
        }
        std::sort(us.begin(), us.end());
        fmt::print("scan row of one {:.0f} KB native log: median {:.0f} us, best {:.0f} us\n", double(fs::file_size(one)) / 1000.0,
                   us[us.size() / 2], us.front());
        // Its parts, each the best of as many rounds.
        const auto best_us = [](auto&& step) {
            double best = 1e18;
            for (int k = 0; k < 300; ++k) {
                const auto t = Clock::now();
                step();
                best = std::min(best, ms_since(t) * 1000.0);
            }
            return best;
        };
        std::string bytes;
        const double read_us = best_us([&] { bytes = kt::read_file(one, kt::ALOG_MAX_BYTES); });
        const double listing_us = best_us([&] { (void)kt::parse_bytes(bytes, reader, kt::LogRead::listing); });
        const double whole_us = best_us([&] { (void)kt::parse_bytes(bytes, reader); });
        const double hash_us = best_us([&] { (void)kt::sha256_hex(bytes); });
        fmt::print("  its parts, best: bytes read {:.0f} us, read for the listing {:.0f} us (whole {:.0f} us), SHA-256 {:.0f} us\n",
                   read_us, listing_us, whole_us, hash_us);
    }
    // As the detail, the references and the presets read one log: a reader of its own each call. The
    // Artisan form (no product block) has its extra channels judged by name.
    kt::Json artisan = kt::to_alog(log);
    artisan.erase(kt::TVL_KEY);
    write(root / "artisan.alog", kt::dumps(artisan));
    for (const auto& [one, form] : {std::pair{roasts / "roast-00000.ktlog", "native"}, std::pair{root / "artisan.alog", "Artisan"}}) {
        std::vector<double> us;
        for (int k = 0; k < 300; ++k) {
            t0 = Clock::now();
            const kt::RoastLog read = kt::read_log(one);
            us.push_back(ms_since(t0) * 1000.0);
            (void)read;
        }
        std::sort(us.begin(), us.end());
        fmt::print("read_log of one {:.0f} KB {} log: median {:.0f} us, best {:.0f} us\n", double(fs::file_size(one)) / 1000.0,
                   form, us[us.size() / 2], us.front());
    }

    // Cancel latency: a cold scan (a cache file of its own that does not exist yet) cancelled 200 ms in.
    {
        const fs::path cold_cache = root / "cancel-cache.json";
        kt::LogArchive a(roasts, refs, imported, cold_cache);
        kt::CancelFlag cancel;
        std::atomic<bool> finished{false};
        Clock::time_point returned;
        std::size_t rows = 0;
        std::thread worker([&] {
            rows = a.scan(&cancel).size();
            returned = Clock::now();
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto set_at = Clock::now();
        cancel.set();
        worker.join();
        fmt::print("cancel latency: {:.2f} ms (rows {}, no cache written by the cancelled scan: {})\n",
                   std::chrono::duration<double, std::milli>(returned - set_at).count(), rows,
                   fs::exists(cold_cache) ? "no" : "yes");
    }

    {
        kt::LogArchive a(roasts, refs, imported, cache);
        a.scan();
        t0 = Clock::now();
        const auto results = a.import_logs({source}, true);
        std::size_t ok = 0;
        for (const auto& r : results) ok += r.status == QString::fromUtf8(kt::IMPORT_DONE);
        fmt::print("folder import: {} files ({} imported) in {:.0f} ms ({:.1f} ms per file, scan of {} logs included)\n",
                   results.size(), ok, ms_since(t0), ms_since(t0) / std::max<std::size_t>(1, results.size()), total);
    }
    return 0;
}
