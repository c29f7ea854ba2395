// CPU of the whole application process while it records a batch on the simulated roaster: the real binary
// (offscreen, a fresh home) starts a batch, charges it, and its user plus system time is read from /proc over
// a window of wall time. At --speed 1 that is a real-time roast at one sample a second. With --shot the
// window is saved at the end (a long batch at --speed 20 shows the graph after hours of samples). With --idle no
// batch starts: the window is left alone on the dashboard, connected, as between batches.
// Usage: bench_realtime_cpu [--seconds S] [--speed F] [--idle] [--shot PNG] [--binary PATH]

#include "core/pyformat.h"
#include "catalog/startup_hooks.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

using kt::test::UiDriverSession;

namespace {

void usage(FILE* to)
{
    std::fputs("usage: bench_realtime_cpu [--seconds S] [--speed F] [--idle] [--shot PNG] [--binary PATH]\n"
               "  Starts kalvo-torvela on the simulator (offscreen), starts and charges a batch, and prints the\n"
               "  process's CPU (user + system) over S seconds of wall time as a percentage of one core.\n"
               "  --seconds  measuring window (default 60)\n"
               "  --speed    simulator speed (default 1: one sample a second, real time)\n"
               "  --idle     start no batch: the dashboard left alone, connected\n"
               "  --shot     save the window to this PNG at the end\n"
               "  --binary   the executable (default: the one built beside this benchmark)\n",
               to);
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "bench_realtime_cpu: %s\n", why.c_str());
    std::exit(1);
}

QJsonObject req(const QString& cmd, const QString& name, std::initializer_list<std::pair<QString, QJsonValue>> more = {})
{
    QJsonObject o{{QStringLiteral("cmd"), cmd}, {QStringLiteral("name"), name}};
    for (const auto& [k, v] : more) o.insert(k, v);
    return o;
}

// The one child of this process running the binary (the driver session hides its QProcess).
std::optional<long> child_pid()
{
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const long pid = entry.toLong(&numeric);
        if (!numeric) continue;
        QFile f(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');   // fields from the state on
        if (fields.size() > 1 && fields[1] == self.toLatin1()) return pid;
    }
    return std::nullopt;
}

// User plus system time of the process, in seconds.
double cpu_seconds(long pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) fail("cannot read /proc of the application");
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of stat(5); the list starts at field 3.
    if (fields.size() < 13) fail("unexpected /proc stat line");
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60.0;
    QString speed = QStringLiteral("1"), shot, binary = QStringLiteral(KT_APP_BINARY);
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--idle") {
            idle = true;
            continue;
        }
        if (i + 1 < argc && (a == "--seconds" || a == "--speed" || a == "--shot" || a == "--binary")) {
            const QString v = QString::fromLocal8Bit(argv[++i]);
            bool ok = true;
            if (a == "--seconds") seconds = v.toDouble(&ok);
            else if (a == "--speed") {
                speed = v;
                ok = v.toDouble() > 0.0;
            }
            else if (a == "--shot") shot = QDir::current().absoluteFilePath(v);
            else binary = v;
            if (ok && seconds >= 1.0) continue;
        }
        std::fprintf(stderr, "bench_realtime_cpu: bad argument %s\n", a.c_str());
        usage(stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home.path());
    // Offscreen unless a platform is chosen (xcb under Xvfb gives the window a desktop-sized screen).
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    UiDriverSession s(binary, {QStringLiteral("--lang"), QStringLiteral("ko"), QStringLiteral("--speed"), speed}, env);
    if (!s.start()) fail("start: " + s.error().toStdString());
    auto ok = [&s](const QJsonObject& r, int timeout = 30000) { return s.call(r, timeout)[QStringLiteral("ok")].toBool(); };
    if (!ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", 25000}})))
        fail("the simulator never connected");
    if (!idle) {
        ok(req("type", "coffeeName", {{"text", QStringLiteral("케냐 AA")}, {"replace", true}}));
        if (!ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}}))) fail("no start button");
        if (!ok(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", 25000}})))
            fail("no samples on the operate screen");
        if (!ok(req("click", "event_CHARGE"))) fail("no CHARGE button");
    }
    const std::optional<long> pid = child_pid();
    if (!pid) fail("the application's process was not found");
    QThread::sleep(3);   // the start of the batch (files, first redraws) is not the steady state measured
    const double cpu0 = cpu_seconds(*pid);
    QElapsedTimer wall;
    wall.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000.0));
    const double cpu = cpu_seconds(*pid) - cpu0;
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    QFile load(QStringLiteral("/proc/loadavg"));
    const std::string avg = load.open(QIODevice::ReadOnly) ? load.readAll().split(' ').value(0).toStdString() : "unknown";
    std::printf("load average: %s\n", avg.c_str());
    std::printf("application CPU %s on the simulator at speed %s over %s s: %s %% of a core "
                "(%s s of CPU; target under 1 at speed 1)\n",
                idle ? "idle on the dashboard" : "during a batch", speed.toStdString().c_str(), kt::py_fixed(elapsed, 1).c_str(),
                kt::py_fixed(100.0 * cpu / elapsed, 2).c_str(), kt::py_fixed(cpu, 3).c_str());
    if (!shot.isEmpty()) {
        if (!ok(req("grab", QString(), {{"path", shot}}))) fail("cannot save " + shot.toStdString());
        std::printf("wrote %s\n", shot.toStdString().c_str());
    }
    ok(req("close_all", QString()));
    if (s.wait_exit(20000) < 0) s.kill_now();
    return 0;
}
