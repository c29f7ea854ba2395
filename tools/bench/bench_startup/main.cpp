// Start-up of the real binary to its first shown window, the cloud service included: the whole process of
// `kalvo-torvela --quit-after 0` (offscreen, a fresh home each run, the simulator), best and median of N runs.
// With --pending N the fresh home holds N items waiting in the upload queue, with --roasters N that many stored
// roasters and with --logs N that many saved logs of a real recording's size, so that what start-up does per item,
// roaster or log shows; --logs N,M times both folder sizes, run by run in turn, and prints the growth from N to M.
// Usage: bench_startup [--runs N] [--binary PATH] [--pending N] [--roasters N] [--logs N[,M]]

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
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage(FILE* to)
{
    std::fputs("usage: bench_startup [--runs N] [--binary PATH] [--pending N] [--roasters N] [--logs N[,M]]\n"
               "  Times `kalvo-torvela --quit-after 0` as a whole process (offscreen, a fresh home each run).\n"
               "  --runs      runs (default 7); best and median are printed\n"
               "  --binary    the executable (default: the one built beside this benchmark)\n"
               "  --pending   items waiting in the upload queue of the home (default 0)\n"
               "  --roasters  roasters stored in the home (default 0)\n"
               "  --logs      saved roast logs in the home's roasts folder, each of a 14-minute recording's size (default\n"
               "              0); with N,M both counts in turn and the growth from N to M\n",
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

// A 14-minute recording at two samples a second with its drum and two control curves, as a batch leaves it.
kt::RoastLog recorded_log()
{
    kt::RoastLog log;
    log.sampling_interval = 0.5;
    std::vector<double> drum, heat, air;
    for (int i = 0; i < 14 * 60 * 2; ++i) {
        const double t = i * 0.5;
        log.timex.push_back(t);
        log.bt.push_back(kt::round_half_even(90.0 + 0.13 * t + 3.0 * std::sin(t / 40.0), 1));
        log.et.push_back(kt::round_half_even(180.0 + 0.08 * t + 2.0 * std::cos(t / 30.0), 1));
        drum.push_back(kt::round_half_even(160.0 + 0.05 * t, 1));
        heat.push_back(double(60 + (i / 120) % 40));
        air.push_back(double(30 + (i / 240) % 50));
    }
    log.drum_temp = std::move(drum);
    log.extra_curves.set("heat", std::move(heat));
    log.extra_curves.set("air", std::move(air));
    log.events = {{kt::RoastEvent::CHARGE, 60}, {kt::RoastEvent::DROP, int(log.timex.size()) - 1}};
    return log;
}

// N saved logs in the roasts folder, links of one recorded log under names of their own: a folder of N entries of a
// real log's size for what start-up lists, without N times its bytes on the disk (the archive's scan behind it reads
// one file's bytes).
std::uintmax_t fill_logs(const std::filesystem::path& folder, int n)
{
    std::filesystem::create_directories(folder);
    const std::filesystem::path first = folder / "20250101-000000.ktlog";
    kt::write_log(first, recorded_log());
    const std::uintmax_t size = std::filesystem::file_size(first);
    for (int i = 1; i < n; ++i)
        std::filesystem::create_hard_link(first, folder / fmt::format("2025{:02d}{:02d}-{:06d}.ktlog", 1 + i % 12, 1 + i % 28, i));
    // A folder as start-up meets it: not changed within the last seconds.
    std::filesystem::last_write_time(folder, std::filesystem::last_write_time(folder) - std::chrono::minutes(1));
    return size;
}

std::optional<int> count_of(const std::string& text)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || v < 0 || v > 1000000) return std::nullopt;
    return int(v);
}

// One start of the binary over a fresh home; its seconds, or nothing when it did not start and quit cleanly.
std::optional<double> run_once(const QString& binary, int pending, int roasters, int logs, std::uintmax_t& log_bytes)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    if (pending) fill_outbox(root / "outbox", pending);
    if (roasters) fill_roasters(root / "roasters", roasters);
    if (logs) log_bytes = fill_logs(root / "roasts", logs);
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
        std::fprintf(stderr, "bench_startup: %s did not start and quit cleanly (exit %d)\n", qPrintable(binary), p.exitCode());
        return std::nullopt;
    }
    return double(t.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7, pending = 0, roasters = 0;
    std::vector<int> logs{0};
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
        if ((a == "--pending" || a == "--roasters") && i + 1 < argc) {
            const auto v = count_of(argv[++i]);
            if (!v) {
                std::fprintf(stderr, "bench_startup: %s must be a whole number from 0 to 1000000\n", a.c_str());
                return 2;
            }
            (a == "--pending" ? pending : roasters) = *v;
            continue;
        }
        if (a == "--logs" && i + 1 < argc) {
            const std::string text = argv[++i];
            const auto comma = text.find(',');
            const auto first = count_of(text.substr(0, comma));
            const auto second = comma == std::string::npos ? first : count_of(text.substr(comma + 1));
            if (!first || !second) {
                std::fputs("bench_startup: --logs must be N or N,M, whole numbers from 0 to 1000000\n", stderr);
                return 2;
            }
            logs = {*first};
            if (comma != std::string::npos) logs.push_back(*second);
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
    // Sizes in turn, run by run, so that a change of the machine's load falls on both alike.
    std::vector<std::vector<double>> seconds(logs.size());
    std::uintmax_t log_bytes = 0;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t k = 0; k < logs.size(); ++k) {
            const auto s = run_once(binary, pending, roasters, logs[k], log_bytes);
            if (!s) return 1;
            seconds[k].push_back(*s);
        }
    }
    std::printf("load average: %s\n", load_average().c_str());
    std::vector<double> medians;
    for (std::size_t k = 0; k < logs.size(); ++k) {
        std::sort(seconds[k].begin(), seconds[k].end());
        medians.push_back(seconds[k][seconds[k].size() / 2]);
        std::printf("start-up to the first shown window and quit, whole process, %d runs%s: best %s s, median %s s "
                    "(target under 0.3)\n",
                    runs,
                    pending || roasters || logs[k]
                        ? fmt::format(", {} pending items, {} roasters, {} logs of {} KB", pending, roasters, logs[k],
                                      (log_bytes + 512) / 1024).c_str()
                        : "",
                    kt::py_fixed(seconds[k].front(), 3).c_str(), kt::py_fixed(medians.back(), 3).c_str());
    }
    if (logs.size() == 2 && medians[0] > 0)
        std::printf("growth from %d to %d logs: %s s of the median, %s times\n", logs[0], logs[1],
                    fmt::format("{:+.3f}", medians[1] - medians[0]).c_str(), kt::py_fixed(medians[1] / medians[0], 2).c_str());
    return 0;
}
