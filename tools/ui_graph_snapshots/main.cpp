// Writes PNG snapshots of the roast graph showing a fixture roast in every palette, for people to look at.
// Usage: ui_graph_snapshots [output folder]   (default /tmp/kt-graph-snapshots; never the source tree)

#include "fixture_roast.h"

#include "core/pyformat.h"
#include "core/text_util.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <cstdio>

namespace {

// Moves the mouse to a time on the temperature panel so the hover line and chip show.
void hover_at(kt::RoastGraph& g, double x) {
    // The pixel position depends on the current axis range and layout, so the plot must have been
    // replotted before this call.
    const QPointF pos(g.temp.x()->coordToPixel(x), g.temp.rect->rect().center().y());
    QMouseEvent move(QEvent::MouseMove, pos, g.plot()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once, so the plot has handled the move when this returns, with no
    // event loop running.
    QCoreApplication::sendEvent(g.plot(), &move);
}

// Replots first so that the image holds the latest changes. A failure is reported and returned
// rather than ending the run, so the remaining snapshots are still tried.
bool save(kt::RoastGraph& g, const QString& path) {
    g.plot()->replot();
    const bool ok = g.plot()->savePng(path);
    std::fputs(qPrintable((ok ? QStringLiteral("wrote ") : QStringLiteral("FAILED ")) + path + QStringLiteral("\n")),
               ok ? stdout : stderr);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    kt::tool::plain_arguments(argc, argv,
                              "usage: ui_graph_snapshots [FOLDER]\n"
                              "  Writes PNG snapshots of the roast graph with a fixture roast in every palette into\n"
                              "  FOLDER (default /tmp/kt-graph-snapshots).\n",
                              1);
    // Has to precede QApplication, which picks its platform plugin in the constructor. A value the
    // user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kt::install_startup_hooks();
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/kt-graph-snapshots");
    if (!QDir().mkpath(out)) {
        std::fputs("cannot create the output folder\n", stderr);
        return 1;
    }
    kt::theme::Fonts::init();
    // One sample per second, shared by all palettes, so the pictures differ in style and extras
    // but not in data.
    const kt::fixture::FixtureRoast roast = kt::fixture::make_fixture(1200);
    bool ok = true;
    for (const char* name : {"dark", "light", "high_contrast"}) {
        kt::theme::apply(name, &app);
        kt::RoastGraph graph(nullptr, true);
        graph.resize(1400, 800);
        graph.show();
        graph.set_aux_label({});
        const bool hc = QString::fromLatin1(name) == QStringLiteral("high_contrast");
        // Only the light picture gets the reported heat and only the high contrast one the power
        // curve, so the set covers both extras.
        kt::fixture::show_fixture(graph, roast, QString::fromLatin1(name) == QStringLiteral("light"));
        if (hc) {
            graph.set_power_curve(roast.live.xs, roast.power);
            graph.set_power_visible(true);
        }
        // Connected before hover_at, which triggers it. The temperature comes from the formula and
        // not from the samples, so it exists within the dropout too: at 450 s the chip reads
        // 187.5.
        QObject::connect(&graph, &kt::RoastGraph::hovered, &graph, [&graph](std::optional<double> x) {
            if (!x) return graph.set_cursor_info(std::nullopt);
            const QString ink = kt::theme::color(QStringLiteral("INK")).text();
            const QString ember = kt::theme::color(QStringLiteral("EMBER")).text();
            graph.set_cursor_info(QStringLiteral("<span style=\"color:%1\"><b>%2</b><br>"
                                                 "<span style=\"color:%3\">BT %4°C</span></span>")
                                      .arg(ink, kt::fmt_time(*x), ember,
                                           kt::qs(kt::py_fixed(kt::fixture::fixture_bt(*x), 1))));
        });
        // Brings the axes up to date for the coordinate conversion in hover_at.
        graph.plot()->replot();
        hover_at(graph, 450.0);
        // &= does not short-circuit, so one failed file does not stop later ones from being saved.
        ok &= save(graph, out + QStringLiteral("/roast-graph-") + QString::fromLatin1(name) + QStringLiteral(".png"));
        if (!hc) continue;
        // Switch the live graph to dark to show that a palette change recolours it in place.
        kt::theme::apply("dark", &app);
        // The same graph object is saved again, with its data and hover state kept, under a second
        // file name.
        ok &= save(graph, out + QStringLiteral("/roast-graph-high_contrast-to-dark.png"));
    }
    {
        // Sets the palette itself, so this picture does not depend on how the loop above ended.
        // The graph is a new one without roast data, for the state before CHARGE.
        kt::theme::apply("dark", &app);
        kt::RoastGraph graph(nullptr, true);
        graph.resize(1400, 800);
        graph.show();
        graph.plot()->replot();
        graph.set_preheat(200.4, 199.6);
        graph.set_x_range(0.0, 600.0);
        graph.ensure_visible(0.0, 200.4);
        graph.set_events({}, 0.0);
        ok &= save(graph, out + QStringLiteral("/roast-graph-preheat-dark.png"));
    }
    // One failed snapshot is enough for exit status 1, though the others have been written.
    return ok ? 0 : 1;
}
