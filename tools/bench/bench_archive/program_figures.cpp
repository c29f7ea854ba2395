// The archive's figures through the real program, as the operator meets them: the program started over a roasts
// folder of generated logs, its analysis page opened as soon as the window shows, until the listing counts every
// log. The first start finds no cache; the warm starts find the one it left. Filters are typed into the search
// field of the idle page while the main thread is pinged back to back: the longest answer is the longest the
// window froze. The peak memory is the program's own (VmHWM), read before it quits. Last, a batch is started from the
// dashboard of a program listing the same folder, and the main thread's answer to the start click is timed.

#include "bench_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#ifdef KT_APP_BINARY
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QThread>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace bench_archive {

#ifndef KT_APP_BINARY
std::string built_program() { return {}; }
int program_figures(const std::string&, const fs::path&, int, int, const fs::path&) { return 2; }
#else

std::string built_program() { return KT_APP_BINARY; }

namespace {

using Clock = std::chrono::steady_clock;
using kt::test::req;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "unknown" : first;
}

// "20,000": the count line's grouping.
std::string grouped(long n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The count line of the first page with `shown` of `total` rows listed.
QString count_text(long shown, long total)
{
    const long pages = std::max(1L, (shown + 99) / 100);
    return QString::fromStdString(fmt::format("{} / {}개 · 1/{} 페이지", grouped(shown), grouped(total), pages));
}

// A field of /proc/<pid>/status in MB (the kB figure divided by 1024), or a negative number.
double status_mb(long pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1.0;
}

// The process this one started last whose command is `binary`'s name (the ui driver session starts it directly).
long child_pid(const std::string& binary)
{
    const std::string name = fs::path(binary).filename().string().substr(0, 15);
    long found = -1;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        long ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == long(::getpid()) && line.substr(open + 1, close - open - 1) == name) found = std::max(found, std::stol(pid));
    }
    return found;
}

struct Run {
    bool ok = false;
    double window_ms = 0.0;   // the start to the first shown window
    double listed_ms = 0.0;   // the first shown window to the listing of every log
    double ended_ms = 0.0;    // the first shown window to the end of the page's jobs
    double peak_mb = -1.0;
    double filter_worst_ms = 0.0;
    std::string failure;
};

class Program {
public:
    Program(const std::string& binary, const fs::path& home)
        : _binary(binary), _s(QString::fromStdString(binary), {QStringLiteral("--lang"), QStringLiteral("ko")},
                              kt::test::app_environment(QString::fromStdString(home.string())))
    {
    }
    ~Program()
    {
        _s.call(req("close_all", QString()));
        if (_s.wait_exit(60000) < 0) _s.kill_now();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Started, the window shown, the analysis page opened and listing `total` logs.
    Run first_listing(long total)
    {
        Run r;
        const auto t0 = Clock::now();
        if (!_s.start(60000) || !until_shown("analysisButton", 60000)) return fail(r, "the window did not show");
        const auto shown = Clock::now();
        _shown = shown;
        if (!ok(req("click", "analysisButton"))) return fail(r, "the analysis button did not answer");
        if (!until_count(count_text(total, total), 600000)) return fail(r, "the listing did not count every log");
        const auto listed = Clock::now();
        r.window_ms = ms_between(t0, shown);
        r.listed_ms = ms_between(shown, listed);
        _pid = child_pid(_binary);
        r.ok = true;
        return r;
    }

    // Each query typed into the search field of the idle page; the longest main-thread answer from the typing
    // until the count line shows its rows and 100 ms after.
    double filters(const std::vector<std::pair<QString, long>>& queries, long total)
    {
        // The scan asked for by opening the page while the first one ran goes first: the operator types into a page
        // that reads nothing.
        if (!until_idle()) return -1.0;
        double worst = 0.0;
        for (const auto& [text, rows] : queries) {
            if (!ok(req("type", "analysisSearch", {{"text", text}, {"replace", true}, {"enter", false}}))) return -1.0;
            const QJsonObject want = req("find", "analysis/*", {{"match", count_text(rows, total)}});
            Clock::time_point seen{};
            const auto start = Clock::now();
            while (ms_between(start, Clock::now()) < 20000) {
                const auto a = Clock::now();
                const QJsonObject reply = _s.call(req("ping", QString()), 60000);
                worst = std::max(worst, ms_between(a, Clock::now()));
                if (!reply[QStringLiteral("ok")].toBool()) return -1.0;
                if (seen == Clock::time_point{}) {
                    const auto b = Clock::now();
                    const QJsonObject found = _s.call(want, 60000);
                    worst = std::max(worst, ms_between(b, Clock::now()));
                    if (found[QStringLiteral("ok")].toBool() && found[QStringLiteral("visible")].toBool()) seen = Clock::now();
                } else if (ms_between(seen, Clock::now()) > 100) {
                    break;
                }
            }
            if (seen == Clock::time_point{}) return -1.0;
        }
        return worst;
    }

    // Until the page's jobs have ended (its reload button is enabled again): a first scan lists its rows before
    // their hashes are in and writes the cache only after.
    bool until_idle()
    {
        const auto start = Clock::now();
        while (!_s.call(req("find", "analysisReload"), 60000)[QStringLiteral("enabled")].toBool()) {
            if (ms_between(start, Clock::now()) > 600000) return false;
            QThread::msleep(10);
        }
        return true;
    }

    // The dashboard's batch start clicked once the roaster is connected and the page's jobs have ended (the start-up
    // sweep of the roasts folder is long done by then): the time the main thread took to answer the click, the
    // start's own work on it included. Negative when the start failed.
    double batch_start()
    {
        if (!until_idle()) return fail_at("the page's jobs did not end");
        if (!ok(req("click", "analysisBack")) || !_s.wait_for(QStringLiteral("dashboard"))[QStringLiteral("ok")].toBool())
            return fail_at("the dashboard did not show");
        const QJsonObject connected = req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", 60000}});
        if (!_s.call(connected, 65000)[QStringLiteral("ok")].toBool()) return fail_at("the roaster did not connect");
        const auto a = Clock::now();
        // The click is carried out after its answer: a ping behind it answers once the start's work is done.
        if (!ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})) || !ok(req("ping", QString())))
            return fail_at("the start did not answer");
        const double answered = ms_between(a, Clock::now());
        if (!_s.wait_for(QStringLiteral("operate_screen"))[QStringLiteral("ok")].toBool()) return fail_at("the batch screen did not show");
        return answered;
    }

    static double fail_at(const char* what)
    {
        fmt::print("program: the batch start failed: {}\n", what);
        return -1.0;
    }
    Clock::time_point shown_at() const { return _shown; }
    double peak_mb() const { return _pid > 0 ? status_mb(_pid, "VmHWM") : -1.0; }

private:
    bool ok(const QJsonObject& r) { return _s.call(r, 60000)[QStringLiteral("ok")].toBool(); }
    // Polls a widget every 2 ms until it shows: the moment the window first shows, more closely than "wait" has it.
    bool until_shown(const QString& name, int timeout_ms)
    {
        const auto start = Clock::now();
        while (ms_between(start, Clock::now()) < timeout_ms) {
            const QJsonObject r = _s.call(req("find", name), 60000);
            if (r[QStringLiteral("ok")].toBool() && r[QStringLiteral("visible")].toBool()) return true;
            QThread::msleep(2);
        }
        return false;
    }
    // Polls the count line, each poll answered by the program's main thread. A poll walks every widget of the page
    // on that thread, which the scan needs too: every 5 ms at first, then less often as the wait grows (a fortieth
    // of it), so that the polls neither blur a short wait nor slow a long one.
    bool until_count(const QString& text, int timeout_ms)
    {
        const QJsonObject want = req("find", "analysis/*", {{"match", text}});
        const auto start = Clock::now();
        for (double waited = 0.0; waited < timeout_ms; waited = ms_between(start, Clock::now())) {
            const QJsonObject r = _s.call(want, 60000);
            if (r[QStringLiteral("ok")].toBool() && r[QStringLiteral("visible")].toBool()) return true;
            QThread::msleep(std::clamp(static_cast<unsigned long>(waited / 40.0), 5UL, 50UL));
        }
        return false;
    }
    static Run fail(Run& r, const char* what)
    {
        r.failure = what;
        return r;
    }

    std::string _binary;
    kt::test::UiDriverSession _s;
    long _pid = -1;
    Clock::time_point _shown{};
};

std::string mb(double v) { return v < 0 ? "unknown" : fmt::format("{:.1f}", v); }

} // namespace

int program_figures(const std::string& binary, const fs::path& logs_dir, int logs, int rounds, const fs::path& work)
{
    // A home of its own whose roasts folder is the generated one; its library and imported folder stay empty.
    const fs::path home = work / fmt::format("program-home-{}", logs);
    fs::remove_all(home);
    fs::create_directories(home);
    fs::create_directory_symlink(fs::absolute(logs_dir), home / "roasts");
    // The file dialog's folder and relative paths alike wherever the build lies.
    QDir::setCurrent(QDir::rootPath());
    const long total = logs;
    fmt::print("load average before the first start: {}\n", load_average());
    Run cold;
    {
        Program p(binary, home);
        cold = p.first_listing(total);
        // The warm starts find the cache the first start wrote once its scan was done; the peak memory is the whole scan's.
        if (cold.ok && !p.until_idle()) {
            cold.ok = false;
            cold.failure = "the first scan did not end";
        }
        cold.ended_ms = ms_between(p.shown_at(), Clock::now());
        cold.peak_mb = p.peak_mb();
    }
    if (!cold.ok) {
        fmt::print("program: the first start failed: {}\n", cold.failure);
        return 1;
    }
    fmt::print("program: first scan of {} logs (no cache): listing shown {:.0f} ms after the first window "
               "({:.0f} ms after the start), the page idle again (hashes in, cache written) {:.0f} ms after it; peak memory {} MB\n",
               logs, cold.listed_ms, cold.window_ms + cold.listed_ms, cold.ended_ms, mb(cold.peak_mb));

    const long kenya = (total + long(COFFEES.size()) - 1) / long(COFFEES.size());
    const std::vector<std::pair<QString, long>> queries = {
        {QString::fromUtf8(COFFEES[0]).left(2), kenya}, {QStringLiteral("없는 생두"), 0}, {QString(), total}};
    std::vector<Run> warm;
    for (int k = 0; k < rounds; ++k) {
        Program p(binary, home);
        Run r = p.first_listing(total);
        if (!r.ok) {
            fmt::print("program: warm start {} failed: {}\n", k + 1, r.failure);
            return 1;
        }
        r.filter_worst_ms = p.filters(queries, total);
        r.peak_mb = p.peak_mb();
        warm.push_back(r);
        fmt::print("  warm start {}: listing shown {:.0f} ms after the first window ({:.0f} ms after the start), "
                   "filters' longest main-thread answer {:.1f} ms, peak memory {} MB\n",
                   k + 1, r.listed_ms, r.window_ms + r.listed_ms, r.filter_worst_ms, mb(r.peak_mb));
    }
    std::vector<double> listed, filter, peak;
    for (const Run& r : warm) {
        listed.push_back(r.listed_ms);
        filter.push_back(r.filter_worst_ms);
        peak.push_back(r.peak_mb);
    }
    std::sort(listed.begin(), listed.end());
    fmt::print("program: warm start with {} logs (cache present): listing shown {:.0f} ms after the first window "
               "(best of {}; median {:.0f} ms)\n",
               logs, listed.front(), rounds, listed[listed.size() / 2]);
    fmt::print("program: filter at {} logs, longest main-thread answer while it applies: {:.1f} ms (worst of {} starts, "
               "3 queries each)\n",
               logs, *std::max_element(filter.begin(), filter.end()), rounds);
    fmt::print("program: peak memory with {} logs listed: {} MB (first start), {} MB (warm, highest)\n", logs, mb(cold.peak_mb),
               mb(*std::max_element(peak.begin(), peak.end())));
    // The batch start finds the next batch number among the folder's names: at tens of thousands of logs a listing of
    // the folder on the main thread shows in the click's answer.
    std::vector<double> starts;
    for (int k = 0; k < rounds; ++k) {
        Program p(binary, home);
        Run r = p.first_listing(total);
        const double answered = r.ok ? p.batch_start() : -1.0;
        if (answered < 0) {
            return 1;
        }
        starts.push_back(answered);
        fmt::print("  batch start {}: the start click answered in {:.1f} ms\n", k + 1, answered);
    }
    std::sort(starts.begin(), starts.end());
    fmt::print("program: batch start with {} logs, the main thread's answer to the start click: {:.1f} ms (best of {}; median "
               "{:.1f} ms)\n",
               logs, starts.front(), rounds, starts[starts.size() / 2]);
    fmt::print("load average after the runs: {}\n", load_average());
    fs::remove_all(home);
    return 0;
}

#endif

} // namespace bench_archive
