// Folder import figures: folders of generated Artisan recordings (tools/bench/gen-artisan, about 118 KB each)
// imported into an archive of own logs whose cache is present, as the analysis screen runs it: the import,
// then the scan that follows it. Prints the best of several runs per folder size, and the per-file cost, so
// growth with the number of files shows. Figures only; nothing is asserted.
// With --app the same folders are imported through the real binary as an operator does it (the page's folder
// button, the folder typed into the dialog, until the summary shows and the page is idle), while the main
// thread is pinged through the ui driver; the longest answer is the longest the window could not react.

#include "catalog/startup_hooks.h"
#include "engine/log_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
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

#ifdef KT_APP_BINARY
#include "support/ui_driver/ui_driver_client.h"
#include <QThread>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void usage(std::FILE* to)
{
    std::fputs("usage: bench_import [--archive N] [--files N[,N...]] [--runs N] [--dir DIR] [--app | --binary PATH]\n"
               "  Imports folders of generated Artisan files into an archive of own logs (cache present) and times\n"
               "  the import and the scan after it; the best of the runs is printed.\n"
               "  --archive  own logs in the archive (default 5000)\n"
               "  --files    files per imported folder (default 250,1000,2000)\n"
               "  --runs     runs per folder (default 3)\n"
               "  --dir      keeps the generated files there and reuses them (default: a temporary folder)\n"
               "  --app      imports through the real binary's analysis page, pinging its main thread every 100 ms\n"
               "  --binary   the same through this executable (another build of the application)\n",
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

#ifdef KT_APP_BINARY
using kt::test::req;

// The real binary over a data folder whose roasts folder is the generated archive. Every request is answered
// by the program's main thread; its round trip, at most every 100 ms for the pings, bounds how long the window
// did not react.
class App {
public:
    App(const QString& binary, const fs::path& home) : _s(binary, {QStringLiteral("--lang"), QStringLiteral("ko")}, env(home)) {}
    ~App()
    {
        _s.call(req("close_all", QString()));
        if (_s.wait_exit(20000) < 0) _s.kill_now();
    }
    bool start()
    {
        // The folder dialog opens in the working folder; at the root it takes a typed absolute folder alike wherever
        // the build lies.
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(QDir::rootPath());
        const bool started = _s.start();
        QDir::setCurrent(cwd);
        return started && ok(req("wait", "analysisButton", {{"timeout_ms", 30000}})) && ok(req("click", "analysisButton")) &&
               ok(req("wait", "analysis", {{"timeout_ms", 30000}}));
    }
    bool ok(const QJsonObject& r) { return _s.call(r, 40000)[QStringLiteral("ok")].toBool(); }
    // Polls `done` every 10 ms and pings every 100 ms until it holds; the time it took and the longest answer.
    std::pair<double, double> until(const std::function<bool(const QJsonObject& summary, bool idle)>& done)
    {
        QElapsedTimer t, since_ping;
        t.start();
        since_ping.start();
        double longest = 0.0;
        auto timed = [&](const QJsonObject& r) {
            QElapsedTimer a;
            a.start();
            QJsonObject reply = _s.call(r, 60000);
            longest = std::max(longest, double(a.nsecsElapsed()) / 1e6);
            return reply;
        };
        while (t.elapsed() < 600000) {
            if (since_ping.elapsed() >= 100) {
                since_ping.restart();
                timed(req("ping", QString()));
            }
            const QJsonObject summary = timed(req("find", "analysisImportSummary"));
            // The import buttons are enabled as soon as a first scan's rows are listed, before their hashes and the
            // cache are in; the reload button only once the page's job has ended.
            const bool idle = timed(req("find", "analysisReload"))[QStringLiteral("enabled")].toBool();
            if (done(summary, idle)) break;
            QThread::msleep(10);
        }
        return {double(t.nsecsElapsed()) / 1e6, longest};
    }

private:
    static QProcessEnvironment env(const fs::path& home)
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("KALVO_TVL_HOME"), QString::fromStdString(home.string()));
        if (!e.contains(QStringLiteral("QT_QPA_PLATFORM"))) e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return e;
    }
    kt::test::UiDriverSession _s;
};
#endif

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int archive = 5000, runs = 3;
    std::vector<int> sizes{250, 1000, 2000};
    std::string dir;
    bool through_app = false;
    QString binary;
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
        } else if (a == "--app" || (a == "--binary" && has_value)) {
#ifndef KT_APP_BINARY
            std::fputs("bench_import: --app needs the application and the ui driver built beside it\n", stderr);
            return 2;
#else
            through_app = true;
            binary = a == "--app" ? QStringLiteral(KT_APP_BINARY) : QString::fromLocal8Bit(argv[++i]);
#endif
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

#ifdef KT_APP_BINARY
    if (through_app) {
        // The page's own cache of the archive, made by a first start, is put back before every run.
        const fs::path home = root / "app-home", kept = root / "app-cache.json";
        auto fresh_home = [&](bool with_cache) {
            fs::remove_all(home);
            fs::create_directories(home);
            fs::create_directory_symlink(fs::absolute(own), home / "roasts");
            if (with_cache) fs::copy_file(kept, home / "analysis-cache.json");
        };
        auto page_idle = [](const QJsonObject&, bool idle) { return idle; };
        fresh_home(false);
        {
            App app(binary, home);
            if (!app.start()) {
                std::fputs("bench_import: the application did not show its analysis page\n", stderr);
                return 1;
            }
            const auto [took, longest] = app.until(page_idle);
            fmt::print("app: first scan of {} logs (no cache) until the page is idle: {:.0f} ms; longest main-thread answer {:.0f} ms\n",
                       archive, took, longest);
        }
        fs::copy_file(home / "analysis-cache.json", kept, fs::copy_options::overwrite_existing);
        for (const int n : sizes) {
            double best = 1e300, worst_answer = 0.0, best_warm = 1e300;
            const QString want = QStringLiteral("불러옴 %1개").arg(n);
            for (int run = 0; run < runs; ++run) {
                fresh_home(true);
                App app(binary, home);
                if (!app.start()) {
                    std::fputs("bench_import: the application did not show its analysis page\n", stderr);
                    return 1;
                }
                const auto warm = app.until(page_idle);
                best_warm = std::min(best_warm, warm.first);
                worst_answer = std::max(worst_answer, warm.second);
                const QString folder = QString::fromStdString(fs::absolute(root / fmt::format("in-{}", n)).string());
                if (!app.ok(req("click", "analysisImportFolder")) || !app.ok(req("wait", "fileNameEdit", {{"timeout_ms", 20000}}))) {
                    std::fputs("bench_import: the folder dialog did not open\n", stderr);
                    return 1;
                }
                // Timed from the typed folder's acceptance to the summary shown with the page idle again.
                app.ok(req("type", "fileNameEdit", {{"text", folder}, {"replace", true}}));
                const auto [took, longest] = app.until([&](const QJsonObject& summary, bool idle) {
                    return idle && summary[QStringLiteral("text")].toString().contains(want);
                });
                best = std::min(best, took);
                worst_answer = std::max(worst_answer, longest);
            }
            fmt::print("app: import of {} files into a {}-log archive, until the summary shows: best {:.0f} ms, {:.2f} ms per file; "
                       "longest main-thread answer {:.0f} ms (its start with the cache present: best {:.0f} ms)\n",
                       n, archive, best, best / n, worst_answer, best_warm);
        }
        fs::remove_all(home);
        fs::remove(kept);
        return 0;
    }
#endif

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
