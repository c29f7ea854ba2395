// Start-up of the real binary to its first shown window, the cloud service included: the whole process of
// `kalvo-torvela --quit-after 0` (offscreen, a fresh home each run, the simulator), best and median of N runs.
// Usage: bench_startup [--runs N] [--binary PATH]

#include "core/pyformat.h"
#include "catalog/startup_hooks.h"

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
    std::fputs("usage: bench_startup [--runs N] [--binary PATH]\n"
               "  Times `kalvo-torvela --quit-after 0` as a whole process (offscreen, a fresh home each run).\n"
               "  --runs    runs (default 7); best and median are printed\n"
               "  --binary  the executable (default: the one built beside this benchmark)\n",
               to);
}

std::string load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) return "unknown";
    return f.readAll().split(' ').value(0).toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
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
    std::printf("start-up to the first shown window and quit, whole process, %d runs: best %s s, median %s s "
                "(target under 0.3)\n",
                runs, kt::py_fixed(seconds.front(), 3).c_str(), kt::py_fixed(seconds[seconds.size() / 2], 3).c_str());
    return 0;
}
