// Roast graph timings: a full redraw with every curve on at 1,200, 3,600 and 7,200 samples, the feeding
// of a whole batch plus redraw (what the operate screen does per sample), and a cursor-only update.
// Usage: bench_graph [ITERATIONS]

#include "fixture_roast.h"

#include "core/pyformat.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times a roast graph widget at three sample counts and prints the median and slowest run of each
// operation. The application, fonts and theme are set up before a graph exists; each size then
// gets its own graph, filled from a fixture roast with the auxiliary and power curves added. The
// measurements run one after another on that same graph, so each starts from the state the one
// before left. Operations are passed as callables that receive the iteration number, which lets
// them vary their input from run to run.
struct Stats {
    double median_ms, max_ms;
};

// Only the call itself is timed; storing and sorting come after the clock is read. At least one
// iteration is required, because the sorted list is indexed without a check. For an even count the
// median is the upper middle value: 30 runs give index 15.
template <class F>
Stats measure(int iterations, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
        QElapsedTimer t;
        t.start();
        f(i);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void print(const char* what, std::size_t n, const Stats& s) {
    std::printf("%-34s %6zu samples  median %s ms  max %s ms\n", what, n, kt::py_fixed(s.median_ms, 3).c_str(),
                kt::py_fixed(s.max_ms, 3).c_str());
}

} // namespace

int main(int argc, char** argv) {
    kt::tool::plain_arguments(argc, argv,
                              "usage: bench_graph [ITERATIONS]\n"
                              "  Times the roast graph at 1600x1000 (offscreen) with 1,200, 3,600 and 7,200 samples:\n"
                              "  full redraw, feeding a whole batch, cursor-only updates. ITERATIONS: at least 3,\n"
                              "  default 30.\n",
                              1);
    int iterations = 30;
    if (argc > 1) {
        char* end = nullptr;
        const long v = std::strtol(argv[1], &end, 10);
        // Trailing characters are refused as well as numbers out of range. The upper limit keeps
        // iterations * 10, used for the cursor runs, at 1,000,000 at most.
        if (!end || *end || v < 3 || v > 100000) {
            std::fputs("bench_graph: ITERATIONS must be one whole number of at least 3 (see --help)\n", stderr);
            return 2;
        }
        iterations = int(v);
    }
    // Qt picks its platform plugin when QApplication is constructed, so the default has to be in
    // the environment before that. A platform already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kt::install_startup_hooks();
    kt::theme::Fonts::init();
    kt::theme::apply("dark", &app);
    std::printf("graph 1600x1000, %d iterations each\n", iterations);
    for (std::size_t n : {std::size_t(1200), std::size_t(3600), std::size_t(7200)}) {
        const kt::fixture::FixtureRoast roast = kt::fixture::make_fixture(n);
        kt::RoastGraph graph;
        graph.resize(1600, 1000);
        graph.show();
        graph.set_aux_label(QStringLiteral("보조"));
        kt::LiveCurves live = roast.live;
        live.aux = roast.live.drum;
        // The auxiliary curve is the drum curve lowered by 20, so it has the same length but is
        // drawn apart from it.
        for (double& v : live.aux) v -= 20.0;
        kt::fixture::FixtureRoast all = roast;
        all.live = live;
        kt::fixture::show_fixture(graph, all, true);
        graph.set_power_curve(roast.live.xs, roast.power);
        graph.set_power_visible(true);
        // Runs inside the cursor measurements whenever the graph reports a hover, so they include
        // setting the info text. The text is constant, which leaves formatting real values out of
        // the figure.
        QObject::connect(&graph, &kt::RoastGraph::hovered, &graph, [&graph](std::optional<double> x) {
            graph.set_cursor_info(x ? std::optional<QString>(QStringLiteral("<b>t</b><br>BT 190.1°C<br>ET 230.4°C"))
                                    : std::nullopt);
        });
        // One redraw and a pass through the event queue take the first-show work out of the
        // measured runs.
        graph.plot()->replot();
        app.processEvents();

        print("full redraw (replot)", n, measure(iterations, [&](int) { graph.plot()->replot(); }));
        print("full redraw + repaint on screen", n, measure(iterations, [&](int) {
                  // Immediate refresh paints the widget before replot returns, which brings the
                  // paint into the measured time.
                  graph.plot()->replot(QCustomPlot::rpImmediateRefresh);
              }));
        if (n == 1200 || n == 7200) std::printf("  (full redraw with its paint: target under %d ms)\n", n == 1200 ? 8 : 10);
        print("feed whole batch + redraw", n, measure(iterations, [&](int i) {
                  graph.set_live(all.live);
                  graph.set_controls(all.steps, all.live.xs.back());
                  graph.set_reported_heat(all.live.xs, all.heat_out);
                  graph.ensure_visible(all.live.xs.back(), 216.0);
                  // The added 0 or 1 alternates, so successive calls do not pass the same end
                  // time.
                  graph.set_events(all.events, all.live.xs.back() + (i % 2), all.autos);
                  graph.plot()->replot();
              }));
        const double y = graph.temp.rect->rect().center().y();
        print("cursor-only update", n, measure(iterations * 10, [&](int i) {
                  // Each event lands 7 pixels further right, from 20 up to at most 1219 pixels
                  // past the left edge, then wraps: i = 171 gives 1217 and i = 172 gives 24.
                  const QPointF pos(graph.temp.rect->rect().left() + 20 + (i * 7) % 1200, y);
                  QMouseEvent move(QEvent::MouseMove, pos, graph.plot()->mapToGlobal(pos), Qt::NoButton,
                                   Qt::NoButton, Qt::NoModifier);
                  // sendEvent delivers directly instead of queueing, so the handlers have finished
                  // when the timer is read.
                  QCoreApplication::sendEvent(graph.plot(), &move);
              }));
        print("cursor-only update + repaint", n, measure(iterations * 10, [&](int i) {
                  const QPointF pos(graph.temp.rect->rect().left() + 20 + (i * 7) % 1200, y);
                  QMouseEvent move(QEvent::MouseMove, pos, graph.plot()->mapToGlobal(pos), Qt::NoButton,
                                   Qt::NoButton, Qt::NoModifier);
                  QCoreApplication::sendEvent(graph.plot(), &move);
                  // repaint draws at once, where update would leave the paint to an event loop
                  // that does not run here.
                  graph.plot()->repaint();
              }));
    }
    return 0;
}
