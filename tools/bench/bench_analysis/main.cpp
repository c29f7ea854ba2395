// Analysis screen timing over a generated archive: the real screen, offscreen, on the main thread's event
// loop. Prints the cold scan rate to the shown listing, the longest main-thread stall during that scan, the
// warm start with the metadata cache present, a filter applied to the redrawn listing and a long log opened
// in the detail.
// With --shots DIR it also saves screenshots of three compared logs, the detail with its hover chip and the
// import results, in the three palettes.
// Usage: bench_analysis [--logs N] [--alogs N] [--samples N] [--dir DIR] [--keep] [--shots DIR]

#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "engine/roast_library.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

using namespace kt;

namespace {

using kt::tool::print_line;
using kt::tool::usage_error;


// Takes seconds and gives milliseconds with one decimal: 0.01234 becomes "12.3".
std::string ms(double seconds) { return py_fixed(seconds * 1000.0, 1); }

// Counts the calling thread alone, so the archive worker's CPU time stays out of the figure. Only
// the difference between two calls on the same thread means anything.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Other load on the machine stretches wall-clock figures; it is printed beside them.
std::string load_average() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) return "unknown";
    return f.readAll().split(' ').value(0).toStdString();
}

// A plausible roast of `samples` samples every 2 s with a few control changes; `n` varies it.
RoastLog make_log(int n, int samples) {
    RoastLog log;
    // BT falls to a turning point, then rises to about 210 °C at the drop, whatever the number of samples.
    const double end = 205.0 + 0.2 * (n % 40);
    // With 1,200 samples this is 40, so BT falls from 200 to 120 °C in 80 s. At the smallest
    // accepted count, 40, the division gives 1 and the lower bound makes it 2.
    const int tp = std::max(2, samples / 30);
    for (int i = 0; i < samples; ++i) {
        const double t = 2.0 * i;
        // Progress after the turning point, from 0 to just under 1: with 1,200 samples the last
        // one gives 1159/1160. Raised to 0.75 below, it makes BT climb fastest at first and
        // flatten towards the end.
        const double f = i <= tp ? 0.0 : double(i - tp) / double(samples - tp);
        log.timex.push_back(t);
        log.bt.push_back(i <= tp ? 200.0 - 80.0 * i / tp : 120.0 + (end - 120.0) * std::pow(f, 0.75) + 0.05 * std::sin(i * 0.3));
        log.et.push_back(225.0 + 15.0 * f + 0.1 * std::sin(i * 0.2));
    }
    // Events are stored as sample indices, not seconds, and are held within the curves by this
    // bound. With 1,200 samples DRY_END is 540, FC_START 900 and DROP 1104.
    const int last = samples - 1;
    log.events[RoastEvent::CHARGE] = 3;
    log.events[RoastEvent::TP] = std::min(last, tp);
    log.events[RoastEvent::DRY_END] = std::min(last, samples * 45 / 100);
    log.events[RoastEvent::FC_START] = std::min(last, samples * 75 / 100);
    log.events[RoastEvent::DROP] = std::min(last, samples * 92 / 100);
    // Multiplying before dividing spreads the twelve changes over the whole log even when it is
    // short: 1,200 samples give indices 0, 100 and so on to 1100. The heat repeats 40, 43, 46, 49,
    // 52.
    for (int k = 0; k < 12; ++k) log.controls.push_back({std::int64_t(k * samples / 12), Control::HEAT, 40.0 + 3 * (k % 5)});
    // Roasts lie 5,400 s, or 90 minutes, apart, so each n has a roast time of its own.
    log.roast_epoch = 1.6e9 + n * 5400.0;
    log.title = QStringLiteral("Batch %1").arg(n);
    // Every third log, from n = 0, is the Kenya one and the rest are Guji, the two words that the
    // filter timing in main searches for.
    log.coffee_label = n % 3 ? QStringLiteral("Ethiopia Guji") : QStringLiteral("Kenya AA");
    log.roaster_name = QStringLiteral("Line %1").arg(n % 4);
    log.batch_prefix = QStringLiteral("B");
    log.batch_number = n + 1;
    log.weight_in_g = 6000.0;
    log.weight_out_g = 5100.0;
    log.notes = QStringLiteral("generated");
    return log;
}

// Runs the event loop until `done`, recording the longest gap between the ticks of a 1 ms timer (and when,
// in seconds from the start, it ended).
double run_until(QApplication& app, const std::function<bool()>& done, double& longest_gap, double* gap_end = nullptr) {
    // Work that holds the main thread delays the next tick, so a stall shows up as a long gap. The
    // result is the total time in seconds. There is no time limit: `done` has to come true through
    // events handled here.
    QElapsedTimer total, gap;
    total.start();
    gap.start();
    longest_gap = 0.0;
    // Declared after the two clocks, so it is destroyed before them and its callback, which refers
    // to these locals, cannot run once they are gone.
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double g = double(gap.nsecsElapsed()) / 1e9;
        // Has to come before the maximum is updated, because it compares the new gap with the old
        // maximum.
        if (g > longest_gap && gap_end) *gap_end = double(total.nsecsElapsed()) / 1e9;
        longest_gap = std::max(longest_gap, g);
        gap.restart();
    });
    tick.start();
    // Blocks until an event comes (the 1 ms tick at the latest): a spinning loop would take a core from the worker.
    while (!done()) app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The loop can end between two ticks, so the stretch since the last tick is counted here;
    // otherwise a stall in the final step would be missed.
    longest_gap = std::max(longest_gap, double(gap.nsecsElapsed()) / 1e9);
    return double(total.nsecsElapsed()) / 1e9;
}

void grab(QApplication& app, QWidget& w, const std::filesystem::path& file) {
    // Handling one event can post others, such as a layout followed by a paint, so several rounds
    // run before the picture is taken.
    for (int i = 0; i < 3; ++i) app.processEvents();
    w.grab().save(path_text(file), "PNG");
    print_line("wrote " + u8(path_text(file)));
}

// Three compared logs (one without first crack, one with an auxiliary probe), the detail of a long log with the
// hover chip at minute 5, and the results of importing a folder with a good, a duplicate and a broken file.
void save_shots(QApplication& app, AnalysisScreen& screen, const std::filesystem::path& dir,
                const std::filesystem::path& root, const std::filesystem::path& longLog) {
    std::filesystem::create_directories(dir);
    // The filter timing in main leaves "guji" in the search box, which would otherwise still
    // narrow the listing in the shots.
    screen.search->clear();
    screen.apply_filters();
    const auto folder = root / "to-import";
    std::filesystem::create_directories(folder);
    RoastLog probe = make_log(3, 700);
    // The auxiliary curve gets one value per BT sample, each 12 °C below BT.
    probe.aux_temp = std::vector<double>(probe.bt.size(), 0.0);
    for (std::size_t i = 0; i < probe.bt.size(); ++i) (*probe.aux_temp)[i] = probe.bt[i] - 12.0;
    probe.aux_temp_label = QStringLiteral("배기 온도");
    write_log(folder / "probe <aux>.ktlog", probe);
    RoastLog noFc = make_log(5, 650);
    noFc.events.erase(RoastEvent::FC_START);
    write_log(folder / "no-first-crack.ktlog", noFc);
    write_log(folder / "faster.ktlog", make_log(9, 560));
    {
        // The inner block closes the file, and so flushes it, before the import reads it. Its text
        // stops inside a list, so it cannot be parsed as a complete dictionary.
        QFile broken(path_text(folder / "broken.alog"));
        if (broken.open(QIODevice::WriteOnly)) broken.write("{'timex': [1, 2,");
    }
    double gap = 0.0;
    // Each import has to finish before the next step: the second run meets duplicates only once
    // the first has stored its files, and the rows are read from the metadata after both.
    if (screen.import_paths({folder}, true)) run_until(app, [&] { return !screen.busy(); }, gap);
    if (screen.import_paths({folder}, true)) run_until(app, [&] { return !screen.busy(); }, gap);   // duplicates skipped
    // The paths are gathered first, so the walk over the screen's metadata is over before add_log
    // is called on that screen. Leaving out .alog skips the generated Artisan files that main puts
    // in the imported folder.
    std::vector<QString> picked;
    for (const auto& row : screen.metadata)
        if (row.source == QLatin1String("imported") && !row.path.endsWith(QLatin1String(".alog"))) picked.push_back(row.path);
    for (const QString& p : picked) (void)screen.add_log(p);
    screen.controls_check->setChecked(true);
    screen.et_check->setChecked(true);
    (void)screen.open_detail(path_text(longLog));
    for (const char* palette : {"dark", "light", "high_contrast"}) {
        theme::apply(palette, &app);
        const std::string name(palette);
        // The tabs are chosen by position: 2 holds the import results, 0 the comparison and 1 the
        // detail. A change in their order would put the wrong page under a file name.
        screen.tabs->setCurrentIndex(2);
        grab(app, screen, dir / ("analysis-import-" + name + ".png"));
        screen.tabs->setCurrentIndex(0);
        grab(app, screen, dir / ("analysis-compare-" + name + ".png"));
        screen.tabs->setCurrentIndex(1);
        // The pixel position below depends on the size of the plot, so the newly shown tab has to
        // be laid out before it is computed.
        for (int i = 0; i < 3; ++i) app.processEvents();
        QCustomPlot* plot = screen.detail->graph->plot();
        const QCPAxis* x = screen.detail->graph->temp.x();
        // The time axis is in seconds, so 300 is minute 5. The height is the middle of the
        // temperature plot, which keeps the pointer inside it.
        const QPointF at(x->coordToPixel(300.0), screen.detail->graph->temp.rect->center().y());
        QMouseEvent move(QEvent::MouseMove, at, plot->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // sendEvent delivers the event before it returns, so the event can live on the stack and
        // the hover is in place when the shot is taken.
        QApplication::sendEvent(plot, &move);
        grab(app, screen, dir / ("analysis-detail-" + name + ".png"));
    }
    theme::apply("dark", &app);
}

} // namespace

int main(int argc, char** argv) {
    // Qt reads the platform when QApplication is constructed, so this has to come first. A
    // platform already set by the caller is kept.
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
    parser.addOption({"shots", "Folder for screenshots of the comparison, the detail and the import results.", "dir"});
    parser.process(app);
    bool ok = false;
    // toInt clears `ok` and returns 0 for text that is not a number. At least one native log is
    // needed, since the mean size below divides by this count.
    const int logs = parser.value("logs").toInt(&ok);
    if (!ok || logs < 1) usage_error("--logs must be a positive whole number");
    const int alogs = parser.value("alogs").toInt(&ok);
    if (!ok || alogs < 0) usage_error("--alogs must be a whole number of at least 0");
    const int samples = parser.value("samples").toInt(&ok);
    if (!ok || samples < 40) usage_error("--samples must be a whole number of at least 40");
    install_startup_hooks();
    theme::apply("dark", &app);

    QTemporaryDir temp;
    std::filesystem::path root = parser.isSet("dir") ? to_path(parser.value("dir")) : to_path(temp.path());
    // Applies to the temporary folder alone; a folder given with --dir is left in place with or
    // without --keep.
    temp.setAutoRemove(!parser.isSet("keep"));
    const auto roasts = root / "roasts";
    const auto data = root / "data";
    std::filesystem::create_directories(roasts);
    std::filesystem::create_directories(data / "imported");
    std::filesystem::create_directories(root / "profiles");
    // A cache left by an earlier run in the same --dir would turn the cold scan into a warm one.
    std::filesystem::remove(data / "analysis-cache.json");

    std::uintmax_t bytes = 0;
    for (int n = 0; n < logs; ++n) {
        const auto path = roasts / ("r" + std::to_string(100000 + n) + ".ktlog");
        // A file already there is reused as it is, which saves generating the archive again for a
        // repeated --dir.
        if (!std::filesystem::exists(path)) write_log(path, make_log(n, samples));
        bytes += std::filesystem::file_size(path);
    }
    for (int n = 0; n < alogs; ++n) {
        const auto path = data / "imported" / ("a" + std::to_string(1000 + n) + ".alog");
        // The numbering goes on after the native logs, so with the defaults these are batches 5000
        // to 5199 by title and no roast time repeats.
        if (!std::filesystem::exists(path)) write_dict(path, to_alog(make_log(logs + n, samples)));
    }
    // Lies in the root, outside the two folders that hold the archive, so it is not part of the
    // total the listing is checked against. Its 3,600 samples at 2 s make a two-hour log.
    const auto longLog = root / "long.ktlog";
    write_log(longLog, make_log(7, 3600));
    print_line("archive: " + std::to_string(logs) + " native logs (mean " + py_fixed(double(bytes) / logs / 1024.0, 1) +
        " KiB), " + std::to_string(alogs) + " .alog files");

    ProfileLibrary library(root / "profiles");
    const int total = logs + alogs;
    // Both conditions are needed: an idle screen with too few rows is not finished, nor is a full
    // one whose worker is still busy. The count has to match exactly, 5,200 with the defaults, so
    // the archive must hold the generated logs and nothing else.
    auto listed = [&](AnalysisScreen& s) { return !s.busy() && int(s.metadata.size()) == total; };

    double stall = 0.0;
    double cold = 0.0;
    {
        QElapsedTimer t;
        t.start();
        // Taken before the screen is constructed, so the CPU figure covers construction and first
        // paint as well as the scan.
        const double cpu0 = thread_cpu_s();
        AnalysisScreen screen(roasts, library, nullptr, data);
        screen.resize(1600, 1000);
        screen.show();
        // The page's first paint (styles, fonts) is the construction's, not the scan's: it is counted there.
        app.processEvents();
        const double built = double(t.nsecsElapsed()) / 1e9;
        double stall_end = 0.0;
        double loop = run_until(app, [&] { return listed(screen); }, stall, &stall_end);
        // The rate is based on both parts: 0.3 s of construction and 0.9 s of loop for 5,200 logs
        // give 4333 logs/s. The stall comes from the loop alone.
        cold = built + loop;
        print_line("load average at start of the cold scan: " + load_average());
        print_line("cold scan to the shown listing: " + ms(cold) + " ms, " + py_fixed(total / cold, 0) + " logs/s (main-thread CPU " +
            ms(thread_cpu_s() - cpu0) + " ms, including a 1 ms probe timer)");
        print_line("longest main-thread stall during the cold scan: " + ms(stall) + " ms, ending " + ms(stall_end) + " ms into the " +
            ms(loop) + " ms scan (before it, the first construction and paint " + ms(built) + " ms)");
        // The worker is stopped before the screen goes out of scope and before the second screen
        // opens the same folders.
        if (!screen.stop(5.0)) print_line("the archive worker did not stop within 5 s");
    }
    {
        QElapsedTimer t;
        t.start();
        // A new screen starts without the first one's rows, so what it can reuse is what the cold
        // run left on disk.
        AnalysisScreen screen(roasts, library, nullptr, data);
        screen.resize(1600, 1000);
        screen.show();
        app.processEvents();
        const double built = double(t.nsecsElapsed()) / 1e9;
        double gap = 0.0;
        run_until(app, [&] { return listed(screen); }, gap);
        print_line("warm start (cache present) to the shown listing: " + ms(double(t.nsecsElapsed()) / 1e9) +
            " ms (of which the construction and first paint " + ms(built) + " ms; longest main-thread stall " + ms(gap) + " ms)");

        double worst = 0.0;
        // The empty text brings the full listing back between two narrow ones, so the worst case
        // covers widening as well as narrowing.
        for (const char* text : {"kenya", "batch 12", "", "guji"}) {
            screen.search->setText(QString::fromLatin1(text));
            QElapsedTimer f;
            // Started after setText, so the figure is the filter pass plus the repaint. repaint()
            // draws at once, where update() would leave the drawing to the event loop, outside the
            // measured time.
            f.start();
            screen.apply_filters();
            screen.listing->repaint();
            worst = std::max(worst, double(f.nsecsElapsed()) / 1e9);
        }
        print_line("filter applied to the redrawn listing: worst of 4 " + ms(worst) + " ms");

        QElapsedTimer d;
        d.start();
        const bool opened = screen.open_detail(path_text(longLog));
        const double opening = double(d.nsecsElapsed()) / 1e9;
        // Opening may leave layout and paint events pending; they are handled within the measured
        // time, so the total exceeds the "read and view" part.
        app.processEvents();
        screen.detail->repaint();
        print_line("3,600-sample log opened in the detail: " + ms(double(d.nsecsElapsed()) / 1e9) + " ms (read and view " +
            ms(opening) + " ms)" + (opened ? "" : " (FAILED: " + u8(screen.status->text()) + ")"));
        {
            // Opens the same log a second time, step by step, restarting the clock after each one.
            // The parts therefore need not add up to the total printed above.
            QElapsedTimer r;
            r.start();
            const RoastLog log = read_log(longLog);
            const double read = double(r.nsecsElapsed()) / 1e9;
            r.restart();
            screen.detail->open_log(longLog, log);
            const double view = double(r.nsecsElapsed()) / 1e9;
            r.restart();
            // With rpImmediateRefresh the plot is also repainted before the call returns, so its
            // drawing is counted here and not in the rest of the paint.
            screen.detail->graph->plot()->replot(QCustomPlot::rpImmediateRefresh);
            const double plot = double(r.nsecsElapsed()) / 1e9;
            r.restart();
            app.processEvents();
            screen.detail->repaint();
            print_line("  of which: file read " + ms(read) + " ms, view " + ms(view) + " ms, graph replot " + ms(plot) +
                " ms, rest of the paint " + ms(double(r.nsecsElapsed()) / 1e9) + " ms");
        }
        // Comes after the timings because it imports files, which adds rows to the archive and
        // would change the figures.
        if (parser.isSet("shots")) save_shots(app, screen, to_path(parser.value("shots")), root, longLog);
        if (!screen.stop(5.0)) print_line("the archive worker did not stop within 5 s");
    }
    return 0;
}
