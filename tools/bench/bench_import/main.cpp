// Folder import figures: folders of generated Artisan recordings (tools/bench/gen-artisan, about 118 KB each)
// imported into an archive of own logs whose cache is present, as the analysis screen runs it: the import,
// then the scan that follows it. Prints the best of several runs per folder size, and the per-file cost, so
// growth with the number of files shows. Figures only; nothing is asserted.

#include "catalog/startup_hooks.h"
#include "engine/log_archive.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void usage(std::FILE* to)
{
    std::fputs("usage: bench_import [--archive N] [--files N[,N...]] [--runs N] [--dir DIR]\n"
               "  Imports folders of generated Artisan files into an archive of own logs (cache present) and times\n"
               "  the import and the scan after it; the best of the runs is printed.\n"
               "  --archive  own logs in the archive (default 5000)\n"
               "  --files    files per imported folder (default 250,1000,2000)\n"
               "  --runs     runs per folder (default 3)\n"
               "  --dir      keeps the generated files there and reuses them (default: a temporary folder)\n",
               to);
}

bool parse_count(const std::string& text, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (!end || *end || v < 1 || v > 200000) return false;
    out = int(v);
    return true;
}

// Writes `n` files numbered from `start` with the generator, unless the folder already holds them.
bool generate(const fs::path& folder, int n, int start, int subfolders)
{
    const fs::path done = folder / ".complete";
    if (fs::exists(done)) return true;
    fs::remove_all(folder);
    QProcess gen;
    gen.setProcessChannelMode(QProcess::ForwardedChannels);
    gen.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral(KT_GEN_ARTISAN), QStringLiteral("--start"), QString::number(start), QStringLiteral("--subfolders"),
               QString::number(subfolders), QString::number(n), QString::fromStdString(folder.string())});
    if (!gen.waitForFinished(-1) || gen.exitCode() != 0) return false;
    std::FILE* f = std::fopen(done.c_str(), "w");
    if (f) std::fclose(f);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int archive = 5000, runs = 3;
    std::vector<int> sizes{250, 1000, 2000};
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        const bool has_value = i + 1 < argc;
        if (a == "--archive" && has_value && parse_count(argv[i + 1], archive)) {
            ++i;
        } else if (a == "--runs" && has_value && parse_count(argv[i + 1], runs)) {
            ++i;
        } else if (a == "--dir" && has_value) {
            dir = argv[++i];
        } else if (a == "--files" && has_value) {
            sizes.clear();
            std::string list = argv[++i];
            for (std::size_t pos = 0; pos <= list.size();) {
                const std::size_t comma = std::min(list.find(',', pos), list.size());
                int v = 0;
                if (!parse_count(list.substr(pos, comma - pos), v)) {
                    std::fprintf(stderr, "bench_import: bad number in --files %s\n", list.c_str());
                    return 2;
                }
                sizes.push_back(v);
                pos = comma + 1;
            }
        } else {
            std::fprintf(stderr, "bench_import: bad argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    kt::install_startup_hooks();

    QTemporaryDir tmp;
    const fs::path root = dir.empty() ? fs::path(tmp.path().toStdString()) : fs::path(dir);
    fs::create_directories(root);
    const fs::path own = root / fmt::format("own-{}", archive), refs = root / "references";
    fs::create_directories(refs);
    auto t0 = Clock::now();
    if (!generate(own, archive, 0, 1)) {
        std::fputs("bench_import: the generator failed\n", stderr);
        return 1;
    }
    int start = 1000000;
    for (const int n : sizes) {
        if (!generate(root / fmt::format("in-{}", n), n, start, 10)) {
            std::fputs("bench_import: the generator failed\n", stderr);
            return 1;
        }
        start += 1000000;
    }
    fmt::print("inputs ready in {:.0f} ms ({})\n", ms_since(t0), root.string());

    // The archive's own cache, made once by a first scan, as the page leaves it before an import.
    const fs::path cache = root / "work-cache.json";
    fs::remove(cache);
    {
        kt::LogArchive a(own, refs, root / "work-none", cache);
        t0 = Clock::now();
        const auto rows = a.scan();
        fmt::print("first scan of {} logs (no cache): {:.0f} ms\n", rows.size(), ms_since(t0));
    }

    for (const int n : sizes) {
        double best = 1e300, best_scan = 1e300;
        std::size_t imported = 0;
        for (int run = 0; run < runs; ++run) {
            const fs::path work = root / "work";
            fs::remove_all(work);
            fs::create_directories(work);
            fs::copy_file(cache, work / "cache.json");
            kt::LogArchive a(own, refs, work / "imported", work / "cache.json");
            a.scan();
            t0 = Clock::now();
            const auto results = a.import_logs({root / fmt::format("in-{}", n)}, true);
            const double took = ms_since(t0);
            t0 = Clock::now();
            const auto rows = a.scan();
            const double scan = ms_since(t0);
            imported = 0;
            for (const auto& r : results) imported += r.status == QString::fromUtf8(kt::IMPORT_DONE);
            if (imported != std::size_t(n) || rows.size() != std::size_t(archive + n))
                fmt::print("run {}: {} of {} imported, {} rows listed\n", run, imported, n, rows.size());
            best = std::min(best, took);
            best_scan = std::min(best_scan, scan);
        }
        fmt::print("import of {} files into a {}-log archive: best {:.0f} ms, {:.2f} ms per file; the scan after it {:.0f} ms; "
                   "import + scan {:.2f} ms per file\n",
                   n, archive, best, best / n, best_scan, (best + best_scan) / n);
    }
    fs::remove_all(root / "work");
    fs::remove(cache);
    return 0;
}
