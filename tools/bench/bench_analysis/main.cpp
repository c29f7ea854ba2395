// Analysis screen timing over a generated archive: the real screen, offscreen, on the main thread's event
// loop. Prints the cold scan rate to the shown listing, the longest main-thread stall during that scan, the
// warm start with the metadata cache present, a filter applied to the redrawn listing and a long log opened
// in the detail.
// Usage: bench_analysis [--logs N] [--alogs N] [--samples N] [--dir DIR] [--keep]

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/roast_library.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace kt;

namespace {

void out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage_error(const std::string& text) {
    std::fputs(("bench_analysis: " + text + "\n").c_str(), stderr);
    std::exit(2);
}

std::string ms(double seconds) { return py_fixed(seconds * 1000.0, 1); }

// A plausible roast of `samples` samples every 2 s with a few control changes; `n` varies it.
RoastLog make_log(int n, int samples) {
    RoastLog log;
    const double rise = 0.35 + 0.001 * (n % 50);
    for (int i = 0; i < samples; ++i) {
        const double t = 2.0 * i;
        log.timex.push_back(t);
        log.bt.push_back(i < 20 ? 200.0 - 4.0 * i : 120.0 + rise * (i - 20) * 0.9 + 0.13 * (i % 7));
        log.et.push_back(230.0 + 0.05 * i + 0.21 * (i % 5));
    }
    const int last = samples - 1;
    log.events[RoastEvent::CHARGE] = 3;
    log.events[RoastEvent::TP] = std::min(last, 25);
    log.events[RoastEvent::DRY_END] = std::min(last, samples * 45 / 100);
    log.events[RoastEvent::FC_START] = std::min(last, samples * 75 / 100);
    log.events[RoastEvent::DROP] = std::min(last, samples * 92 / 100);
    for (int k = 0; k < 12; ++k) log.controls.push_back({std::int64_t(k * samples / 12), Control::HEAT, 40.0 + 3 * (k % 5)});
    log.roast_epoch = 1.6e9 + n * 5400.0;
    log.title = QStringLiteral("Batch %1").arg(n);
    log.coffee_label = n % 3 ? QStringLiteral("Ethiopia Guji") : QStringLiteral("Kenya AA");
    log.roaster_name = QStringLiteral("Line %1").arg(n % 4);
    log.batch_prefix = QStringLiteral("B");
    log.batch_number = n + 1;
    log.weight_in_g = 6000.0;
    log.weight_out_g = 5100.0;
    log.notes = QStringLiteral("generated");
    return log;
}

// Runs the event loop until `done`, recording the longest gap between the ticks of a 1 ms timer.
double run_until(QApplication& app, const std::function<bool()>& done, double& longest_gap) {
    QElapsedTimer total, gap;
    total.start();
    gap.start();
    longest_gap = 0.0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest_gap = std::max(longest_gap, double(gap.nsecsElapsed()) / 1e9);
        gap.restart();
    });
    tick.start();
    while (!done()) app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    longest_gap = std::max(longest_gap, double(gap.nsecsElapsed()) / 1e9);
    return double(total.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Timing of the analysis screen over a generated archive."));
    parser.addHelpOption();
    parser.addOption({"logs", "Native logs to generate.", "n", "5000"});
    parser.addOption({"alogs", "Artisan .alog files to generate.", "n", "200"});
    parser.addOption({"samples", "Samples per generated log (about 100 KB at 1,200).", "n", "1200"});
    parser.addOption({"dir", "Folder for the generated archive (default: a temporary folder).", "dir"});
    parser.addOption({"keep", "Keep the generated folder."});
    parser.process(app);
    bool ok = false;
    const int logs = parser.value("logs").toInt(&ok);
    if (!ok || logs < 1) usage_error("--logs must be a positive whole number");
    const int alogs = parser.value("alogs").toInt(&ok);
    if (!ok || alogs < 0) usage_error("--alogs must be a whole number of at least 0");
    const int samples = parser.value("samples").toInt(&ok);
    if (!ok || samples < 40) usage_error("--samples must be a whole number of at least 40");
    theme::apply("dark", &app);

    QTemporaryDir temp;
    std::filesystem::path root = parser.isSet("dir") ? to_path(parser.value("dir")) : to_path(temp.path());
    temp.setAutoRemove(!parser.isSet("keep"));
    const auto roasts = root / "roasts";
    const auto data = root / "data";
    std::filesystem::create_directories(roasts);
    std::filesystem::create_directories(data / "imported");
    std::filesystem::create_directories(root / "profiles");
    std::filesystem::remove(data / "analysis-cache.json");

    std::uintmax_t bytes = 0;
    for (int n = 0; n < logs; ++n) {
        const auto path = roasts / ("r" + std::to_string(100000 + n) + ".ktlog");
        if (!std::filesystem::exists(path)) write_log(path, make_log(n, samples));
        bytes += std::filesystem::file_size(path);
    }
    for (int n = 0; n < alogs; ++n) {
        const auto path = data / "imported" / ("a" + std::to_string(1000 + n) + ".alog");
        if (!std::filesystem::exists(path)) write_dict(path, to_alog(make_log(logs + n, samples)));
    }
    const auto longLog = root / "long.ktlog";
    write_log(longLog, make_log(7, 3600));
    out("archive: " + std::to_string(logs) + " native logs (mean " + py_fixed(double(bytes) / logs / 1024.0, 1) +
        " KiB), " + std::to_string(alogs) + " .alog files");

    ProfileLibrary library(root / "profiles");
    const int total = logs + alogs;
    auto listed = [&](AnalysisScreen& s) { return !s.busy() && int(s.metadata.size()) == total; };

    double stall = 0.0;
    double cold = 0.0;
    {
        QElapsedTimer t;
        t.start();
        AnalysisScreen screen(roasts, library, nullptr, data);
        screen.resize(1600, 1000);
        screen.show();
        const double built = double(t.nsecsElapsed()) / 1e9;
        double loop = run_until(app, [&] { return listed(screen); }, stall);
        cold = built + loop;
        out("cold scan to the shown listing: " + ms(cold) + " ms, " + py_fixed(total / cold, 0) + " logs/s");
        out("longest main-thread stall during the cold scan: " + ms(stall) + " ms (before it, the first construction " +
            ms(built) + " ms)");
        screen.stop(5.0);
    }
    {
        QElapsedTimer t;
        t.start();
        AnalysisScreen screen(roasts, library, nullptr, data);
        screen.resize(1600, 1000);
        screen.show();
        double gap = 0.0;
        run_until(app, [&] { return listed(screen); }, gap);
        out("warm start (cache present) to the shown listing: " + ms(double(t.nsecsElapsed()) / 1e9) + " ms");

        double worst = 0.0;
        for (const char* text : {"kenya", "batch 12", "", "guji"}) {
            screen.search->setText(QString::fromLatin1(text));
            QElapsedTimer f;
            f.start();
            screen.apply_filters();
            screen.listing->repaint();
            worst = std::max(worst, double(f.nsecsElapsed()) / 1e9);
        }
        out("filter applied to the redrawn listing: worst of 4 " + ms(worst) + " ms");

        QElapsedTimer d;
        d.start();
        const bool opened = screen.open_detail(path_text(longLog));
        const double opening = double(d.nsecsElapsed()) / 1e9;
        app.processEvents();
        screen.detail->repaint();
        out("3,600-sample log opened in the detail: " + ms(double(d.nsecsElapsed()) / 1e9) + " ms (read and view " +
            ms(opening) + " ms)" + (opened ? "" : " (FAILED: " + u8(screen.status->text()) + ")"));
        {
            QElapsedTimer r;
            r.start();
            const RoastLog log = read_log(longLog);
            const double read = double(r.nsecsElapsed()) / 1e9;
            r.restart();
            screen.detail->open_log(longLog, log);
            const double view = double(r.nsecsElapsed()) / 1e9;
            r.restart();
            app.processEvents();
            screen.detail->repaint();
            out("  of which: file read " + ms(read) + " ms, view " + ms(view) + " ms, paint " +
                ms(double(r.nsecsElapsed()) / 1e9) + " ms");
        }
        screen.stop(5.0);
    }
    return 0;
}
