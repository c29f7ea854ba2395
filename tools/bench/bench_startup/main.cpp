// Start-up of the real binary to its first shown window, the cloud service included: the whole process of
// `kalvo-torvela --quit-after 0` (offscreen, a fresh home each run, the simulator), best and median of N runs.
// With --pending N the fresh home holds N items waiting in the upload queue, with --roasters N that many stored
// roasters and with --logs N that many saved logs, so that what start-up does per item, roaster or log shows.
// Usage: bench_startup [--runs N] [--binary PATH] [--pending N] [--roasters N] [--logs N]

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "logfile/ktlog.h"
#include "catalog/startup_hooks.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage(FILE* to)
{
    std::fputs("usage: bench_startup [--runs N] [--binary PATH] [--pending N] [--roasters N] [--logs N]\n"
               "  Times `kalvo-torvela --quit-after 0` as a whole process (offscreen, a fresh home each run).\n"
               "  --runs      runs (default 7); best and median are printed\n"
               "  --binary    the executable (default: the one built beside this benchmark)\n"
               "  --pending   items waiting in the upload queue of the home (default 0)\n"
               "  --roasters  roasters stored in the home (default 0)\n"
               "  --logs      saved roast logs in the home's roasts folder (default 0)\n",
               to);
}

std::string load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) return "unknown";
    return f.readAll().split(' ').value(0).toStdString();
}

// N upload items as the queue stores them, each its own batch.
void fill_outbox(const std::filesystem::path& folder, int n)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < n; ++i) {
        const kt::Json item{{"kind", "record"}, {"roast_id", fmt::format("{:032x}", i + 1)}, {"attempts", 0}, {"next_try", 0.0},
                            {"payload", {{"roast_id", fmt::format("{:032x}", i + 1)}, {"title", fmt::format("Batch {}", i)}}}};
        kt::write_file_atomic(folder / fmt::format("{:08d}-{:08x}.json", i + 1, i), kt::json_dumps(item));
    }
}

// N stored roasters, copies of the first built-in preset under their own ids and names.
void fill_roasters(const std::filesystem::path& folder, int n)
{
    const kt::ProfileStore store(folder);
    const kt::Json base = kt::builtin_presets().front().to_dict();
    for (int i = 0; i < n; ++i) {
        kt::Json d = base;
        d["id"] = fmt::format("bench-roaster-{:04d}", i);
        d["name"] = fmt::format("Bench roaster {}", i);
        store.save(kt::RoasterProfile::from_dict(d));
    }
}

// N saved logs in the roasts folder, links of one small log under names of their own (a folder of N entries
// for what start-up lists; the archive's scan behind it reads one file's bytes).
void fill_logs(const std::filesystem::path& folder, int n)
{
    std::filesystem::create_directories(folder);
    kt::RoastLog log;
    for (int i = 0; i < 60; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(150.0 + i);
        log.et.push_back(200.0 + i);
    }
    log.events = {{kt::RoastEvent::CHARGE, 0}};
    const std::filesystem::path first = folder / "20250101-000000.ktlog";
    kt::write_log(first, log);
    for (int i = 1; i < n; ++i)
        std::filesystem::create_hard_link(first, folder / fmt::format("2025{:02d}{:02d}-{:06d}.ktlog", 1 + i % 12, 1 + i % 28, i));
    // A folder as start-up meets it: not changed within the last seconds.
    std::filesystem::last_write_time(folder, std::filesystem::last_write_time(folder) - std::chrono::minutes(1));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7, pending = 0, roasters = 0, logs = 0;
    QString binary = QStringLiteral(KT_APP_BINARY);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--runs" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > 1000) {
                std::fputs("bench_startup: --runs must be a whole number from 1 to 1000\n", stderr);
                return 2;
            }
            runs = int(v);
            continue;
        }
        if ((a == "--pending" || a == "--roasters" || a == "--logs") && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 0 || v > 1000000) {
                std::fprintf(stderr, "bench_startup: %s must be a whole number from 0 to 1000000\n", a.c_str());
                return 2;
            }
            (a == "--pending" ? pending : a == "--roasters" ? roasters : logs) = int(v);
            continue;
        }
        if (a == "--binary" && i + 1 < argc) {
            binary = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        std::fprintf(stderr, "bench_startup: unknown argument %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        QTemporaryDir home;
        const std::filesystem::path root = home.path().toStdString();
        if (pending) fill_outbox(root / "outbox", pending);
        if (roasters) fill_roasters(root / "roasters", roasters);
        if (logs) fill_logs(root / "roasts", logs);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KALVO_TVL_HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        p.start(binary, {QStringLiteral("--lang"), QStringLiteral("ko"), QStringLiteral("--quit-after"), QStringLiteral("0")});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            std::fprintf(stderr, "bench_startup: %s did not start and quit cleanly (exit %d)\n",
                         qPrintable(binary), p.exitCode());
            return 1;
        }
        seconds.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("load average: %s\n", load_average().c_str());
    std::printf("start-up to the first shown window and quit, whole process, %d runs%s: best %s s, median %s s "
                "(target under 0.3)\n",
                runs, pending || roasters || logs ? fmt::format(", {} pending items, {} roasters, {} logs", pending, roasters, logs).c_str() : "",
                kt::py_fixed(seconds.front(), 3).c_str(), kt::py_fixed(seconds[seconds.size() / 2], 3).c_str());
    return 0;
}
