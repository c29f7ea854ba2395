// The roast graph keeps every temperature curve in view, labels each panel's top value, spaces its time
// labels by its width, and really draws its dashed and dotted curves and a one-sample spike of a long batch.

#include "support/test_main.h"

#include "ui/graph/buffered_plot.h"
#include "ui/graph/rich_text_item.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <cmath>
#include <limits>
#include <memory>

using namespace kt;

namespace {

constexpr double VIEW_NAN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<RoastGraph> graph_of(QSize size = {1000, 700})
{
    theme::apply("dark", qApp);
    auto g = std::make_unique<RoastGraph>();
    g->resize(size);
    g->show();
    g->plot()->replot();
    return g;
}

LiveCurves flat(double bt, double et, double until = 600.0)
{
    LiveCurves c;
    for (double t = 0; t <= until; t += 2.0) {
        c.xs.push_back(t);
        c.bt.push_back(bt);
        c.et.push_back(et);
        c.ror.push_back(VIEW_NAN);
    }
    return c;
}

int distance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// Columns between x0 and x1 (data) with a pixel near the row of y that is nearer `ink` than the background.
double coverage(const RoastGraph& g, const QImage& img, double x0, double x1, double y, const QColor& ink)
{
    const QColor bg = theme::qcolor(theme::color("SURFACE"));
    const int row = int(std::lround(g.temp.y()->coordToPixel(y)));
    const int c0 = int(g.temp.x()->coordToPixel(x0)), c1 = int(g.temp.x()->coordToPixel(x1));
    int hit = 0;
    for (int x = c0; x <= c1; ++x) {
        bool found = false;
        for (int r = row - 3; r <= row + 3 && !found; ++r) {
            const QColor px = img.pixelColor(x, r);
            found = distance(px, bg) > 40 && distance(px, ink) < distance(px, bg);
        }
        hit += found;
    }
    return double(hit) / double(c1 - c0 + 1);
}

QStringList labels(QCPAxis* axis)
{
    QStringList out;
    for (const QString& l : axis->tickVectorLabels())
        if (!l.isEmpty()) out << l;
    return out;
}


// A roast whose ET runs high and flat, so chips under the panel title would sit on it: BT falls from 200 °C
// to `tp` at 60 s and rises to 235 °C at 600 s; ET stays at 260 °C.
LiveCurves roast(double tp = 90.0)
{
    LiveCurves c;
    for (double t = 0; t <= 620; t += 1.0) {
        c.xs.push_back(t);
        c.bt.push_back(t < 60 ? 200.0 - (200.0 - tp) * t / 60.0 : tp + (235.0 - tp) * (t - 60.0) / 540.0);
        c.et.push_back(260.0);
        c.ror.push_back(VIEW_NAN);
    }
    return c;
}

EventMarks roast_events(const LiveCurves& c)
{
    auto at = [&](int t) { return EventMark{double(t), c.bt[std::size_t(t)]}; };
    return {{RoastEvent::CHARGE, at(0)}, {RoastEvent::TP, at(60)}, {RoastEvent::DRY_END, at(240)},
            {RoastEvent::FC_START, at(480)}, {RoastEvent::FC_END, at(540)}, {RoastEvent::DROP, at(600)}};
}

std::vector<const RichTextItem*> chips_of(const RoastGraph& g)
{
    std::vector<const RichTextItem*> out;
    for (const auto& d : g.decor())
        if (d.chip) out.push_back(static_cast<const RichTextItem*>(d.item));
    return out;
}

// The pixel rows a series covers between two pixel columns.
std::pair<double, double> rows_of(const RoastGraph& g, const Series& xs, const Series& ys, double left, double right)
{
    double lo = 1e9, hi = -1e9;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double px = g.temp.x()->coordToPixel(xs[i]);
        if (px < left - 2.0 || px > right + 2.0 || !std::isfinite(ys[i])) continue;
        const double py = g.temp.y()->coordToPixel(ys[i]);
        lo = std::min(lo, py);
        hi = std::max(hi, py);
    }
    return {lo, hi};
}

} // namespace

class TestGraphView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { theme::Fonts::init(); }

    // ET runs far above BT on real roasters: after CHARGE the panel must grow for it, not for BT alone.
    void hotEtStaysInView()
    {
        auto g = graph_of();
        LiveCurves c = flat(180.0, 290.0);
        g->set_live(c);
        g->ensure_visible(c.xs.back(), c.bt.back());   // what the operate screen asks with the BT
        QVERIFY2(g->temp.y()->range().upper >= 290.0, qPrintable(QString::number(g->temp.y()->range().upper)));
        // A reference above both counts too.
        g->set_reference({0, 300, 600}, {150, 300, 310}, {VIEW_NAN, VIEW_NAN, VIEW_NAN});
        QVERIFY(g->temp.y()->range().upper >= 310.0);
        // Before CHARGE the pre-charge tail of a hot drum.
        auto h = graph_of();
        h->set_precharge({-4, -2, 0}, {200, 200, 200}, {270, 275, 280}, {}, {});
        QVERIFY(h->temp.y()->range().upper >= 280.0);
    }

    // Every chip lies clear of BT and ET over its width, and BT shows in every pixel column a chip spans.
    void chipsLeaveTheCurvesVisible()
    {
        auto g = graph_of({1000, 700});
        g->set_x_range(0.0, 700.0);
        const LiveCurves c = roast();
        g->set_live(c);
        g->set_events(roast_events(c), 620.0);
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const QColor bt = theme::qcolor(theme::color("EMBER"));
        const QColor bg = theme::qcolor(theme::color("SURFACE"));
        const QRect panel = g->temp.rect->rect();
        const auto chips = chips_of(*g);
        QCOMPARE(int(chips.size()), 6);
        for (const RichTextItem* chip : chips) {
            const QRectF r = chip->pixel_rect();
            const QString where = QStringLiteral("chip at %1,%2").arg(r.left()).arg(r.top());
            QVERIFY2(QRectF(panel).adjusted(-0.5, -0.5, 0.5, 0.5).contains(r), qPrintable(where));
            for (const Series* ys : {&c.bt, &c.et}) {
                const auto [top, bottom] = rows_of(*g, c.xs, *ys, r.left(), r.right());
                QVERIFY2(r.bottom() < top || r.top() > bottom, qPrintable(where));
            }
            const int last = std::min(int(r.right()), int(g->temp.x()->coordToPixel(c.xs.back())) - 1);
            for (int x = int(std::ceil(r.left())); x <= last; ++x) {
                bool seen = false;
                for (int y = panel.top(); y <= panel.bottom() && !seen; ++y) {
                    const QColor px = img.pixelColor(x, y);
                    seen = distance(px, bg) > 40 && distance(px, bt) < distance(px, bg);
                }
                QVERIFY2(seen, qPrintable(where + QStringLiteral(": BT hidden in column %1").arg(x)));
            }
        }
    }

    // A cold charge: BT falls to 30 °C, under the usual 50 °C floor; the panel follows it down so the turning
    // point and its chip stay in view, and a later warm batch does not raise the floor under them again.
    void coldChargeKeepsBtInView()
    {
        auto g = graph_of({1000, 700});
        g->set_x_range(0.0, 700.0);
        const LiveCurves c = roast(30.0);
        g->set_live(c);
        QVERIFY2(g->temp.y()->range().lower <= 25.0, qPrintable(QString::number(g->temp.y()->range().lower)));
        QVERIFY(g->temp.y()->range().upper >= 260.0);
        g->set_events(roast_events(c), 620.0);
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const double tp = coverage(*g, img, 59.0, 64.0, 30.0, theme::qcolor(theme::color("EMBER")));
        QVERIFY2(tp > 0.5, qPrintable(QString::number(tp)));
        const RichTextItem* chip = chips_of(*g)[1];   // TP
        QVERIFY(QRectF(g->temp.rect->rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(chip->pixel_rect()));
        g->ensure_visible(620.0, 240.0);
        QVERIFY(g->temp.y()->range().lower <= 25.0);
    }

    // The top value keeps its label in the font the axes have: the interface's monospace family, and a taller
    // one (at 9 pt Noto Sans CJK KR stands 17 px high, DejaVu Sans Mono 14).
    void topValuesLabelled_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("the interface's monospace") << QString();
        QTest::newRow("a taller family") << QStringLiteral("Noto Sans CJK KR");
    }
    void topValuesLabelled()
    {
        QFETCH(QString, family);
        auto g = graph_of();
        if (!family.isEmpty()) {
            QFont font = g->temp.y()->tickLabelFont();
            font.setFamily(family);
            for (QCPAxis* axis : {g->temp.y(), g->ror.y(), g->heat.y()}) axis->setTickLabelFont(font);
        }
        QCOMPARE(QFontInfo(g->temp.y()->tickLabelFont()).family(),
                 family.isEmpty() ? QStringLiteral("DejaVu Sans Mono") : family);
        g->set_live(flat(150.0, 170.0));
        g->plot()->replot();
        QVERIFY2(labels(g->temp.y()).contains(QStringLiteral("250")), qPrintable(labels(g->temp.y()).join(',')));
        QVERIFY2(labels(g->ror.y()).contains(QStringLiteral("30")), qPrintable(labels(g->ror.y()).join(',')));
        QVERIFY2(labels(g->heat.y()).contains(QStringLiteral("100")), qPrintable(labels(g->heat.y()).join(',')));
        // A range grown to an odd top still names it.
        g->ensure_visible(0.0, 262.0);
        g->plot()->replot();
        const double top = g->temp.y()->range().upper;
        QVERIFY(labels(g->temp.y()).contains(QString::number(int(top))));
    }

    // A graph drawn at one size and then shown at another, which redraws no more by itself (the log detail),
    // labels its value axes for the size it is shown at, not only at their tops, in the one replot of that size:
    // a second one to relabel cost the detail a third of its opening time.
    void stillGraphLabelsItsAxesAfterAResize()
    {
        auto g = graph_of({500, 110});
        g->set_live(flat(150.0, 170.0));
        g->plot()->replot();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        int replots = 0;
        connect(g->plot(), &QCustomPlot::beforeReplot, g.get(), [&replots] { ++replots; });
        g->resize(1000, 700);
        QTRY_VERIFY(replots >= 1);
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        QCOMPARE(replots, 1);
        QVERIFY2(labels(g->temp.y()).size() >= 4 && labels(g->ror.y()).size() >= 2 && labels(g->heat.y()).size() >= 2,
                 qPrintable(labels(g->temp.y()).join(',') + " | " + labels(g->ror.y()).join(',') + " | "
                            + labels(g->heat.y()).join(',')));
    }

    // Resizes that come together (a page's first show, then its layout) replot once, at the newest size; a
    // paint asked for before that replot draws the newest size too, not the buffers of the old one.
    void resizesReplotOnceAtTheNewestSize()
    {
        BufferedPlot plot;
        const QColor fill(10, 200, 30);
        plot.setBackground(fill);
        plot.resize(400, 300);
        plot.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plot));
        QCoreApplication::processEvents();
        int replots = 0;
        connect(&plot, &QCustomPlot::beforeReplot, &plot, [&replots] { ++replots; });
        plot.resize(700, 400);
        plot.resize(900, 600);
        QCOMPARE(replots, 0);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        QCOMPARE(replots, 1);
        QCOMPARE(plot.viewport(), QRect(0, 0, 900, 600));

        plot.resize(1000, 700);
        const QImage shown = plot.grab().toImage();
        QCOMPARE(replots, 2);
        QCOMPARE(shown.size(), QSize(1000, 700));
        QCOMPARE(shown.pixelColor(995, 695), fill);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        QCOMPARE(replots, 2);
    }

    void timeLabelsFollowTheWidth()
    {
        auto step_at = [](int width) {
            auto g = graph_of({width, 700});
            g->set_x_range(0.0, 780.0);
            g->plot()->replot();
            g->plot()->replot();   // the tick count follows the size from the next replot on
            const QVector<double> ticks = g->heat.x()->tickVector();
            return ticks.size() > 1 ? ticks[1] - ticks[0] : 0.0;
        };
        const double wide = step_at(1600), narrow = step_at(700);
        QVERIFY2(wide <= 60.0 && wide > 0, qPrintable(QString::number(wide)));
        QVERIFY2(narrow > wide, qPrintable(QString::number(narrow)));
    }

    // A graph squeezed beside a table (the log detail at 1024 px) still reads: no two time labels touch.
    void timeLabelsNeverOverlap_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("until");
        QTest::newRow("squeezed, short batch") << 180 << 130.0;
        QTest::newRow("squeezed, long batch") << 180 << 900.0;
        QTest::newRow("narrow") << 300 << 780.0;
        QTest::newRow("medium") << 700 << 780.0;
        QTest::newRow("wide, an hour") << 1600 << 3600.0;
    }
    void timeLabelsNeverOverlap()
    {
        QFETCH(int, width);
        QFETCH(double, until);
        auto g = graph_of({width, 480});
        g->set_x_range(0.0, until);
        g->plot()->replot();
        g->plot()->replot();
        QCPAxis* axis = g->heat.x();
        const QFontMetrics fm(axis->tickLabelFont());
        const QVector<double> ticks = axis->tickVector();
        const QVector<QString> texts = axis->tickVectorLabels();
        QVERIFY2(ticks.size() >= 2, qPrintable(QString::number(ticks.size())));
        for (qsizetype i = 1; i < ticks.size(); ++i) {
            const double gap = axis->coordToPixel(ticks[i]) - axis->coordToPixel(ticks[i - 1]);
            const double room = (fm.horizontalAdvance(texts[i - 1]) + fm.horizontalAdvance(texts[i])) / 2.0 + 4.0;
            QVERIFY2(gap >= room, qPrintable(texts[i - 1] + " " + texts[i] + ": " + QString::number(gap) + " px apart, "
                                             + QString::number(room) + " needed"));
        }
    }

    // A temperature panel as short as the operate screen's at 1024 x 768, with its top raised to 275 by a hot
    // ET: no two value labels overlap, the top's included.
    void valueLabelsNeverOverlap_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<double>("top");
        QTest::newRow("1024 x 768, top 275") << 300 << 275.0;
        QTest::newRow("1024 x 768, top 250") << 300 << 250.0;
        QTest::newRow("short, top 275") << 220 << 275.0;
        QTest::newRow("tall, top 275") << 800 << 275.0;
        QTest::newRow("tall, top 325") << 800 << 325.0;
    }
    void valueLabelsNeverOverlap()
    {
        QFETCH(int, height);
        QFETCH(double, top);
        auto g = graph_of({640, height});
        g->set_x_range(0.0, 600.0);
        g->temp.y()->setRange(50.0, top);
        g->plot()->replot();
        g->plot()->replot();
        QCPAxis* axis = g->temp.y();
        const double label_h = QFontMetricsF(axis->tickLabelFont()).height();
        QVector<double> shown;
        for (qsizetype i = 0; i < axis->tickVector().size(); ++i)
            if (!axis->tickVectorLabels()[i].isEmpty()) shown << axis->tickVector()[i];
        QVERIFY2(shown.size() >= 2, qPrintable(QString::number(shown.size())));
        QCOMPARE(shown.last(), top);   // the top stays labelled
        for (qsizetype i = 1; i < shown.size(); ++i) {
            const double gap = std::abs(axis->coordToPixel(shown[i]) - axis->coordToPixel(shown[i - 1]));
            QVERIFY2(gap >= label_h, qPrintable(QStringLiteral("%1 and %2: %3 px apart, %4 needed")
                                                     .arg(shown[i - 1]).arg(shown[i]).arg(gap).arg(label_h)));
        }
    }

    // The dashboard's summary graph is 220 px high on a 1024 x 768 screen: the temperature panel takes most of
    // it, with room for its chips above BT, rather than what the two lower panels' floors leave.
    void aShortGraphKeepsItsTemperaturePanel_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("least");   // px of the temperature panel
        QTest::newRow("220 px, the summary at 1024 x 768") << 220 << 100;
        QTest::newRow("260 px") << 260 << 130;
        QTest::newRow("360 px") << 360 << 200;
    }
    void aShortGraphKeepsItsTemperaturePanel()
    {
        QFETCH(int, height);
        QFETCH(int, least);
        auto g = graph_of({640, height});
        g->plot()->replot();
        const int temp = g->temp.rect->height(), ror = g->ror.rect->height(), heat = g->heat.rect->height();
        QVERIFY(ror >= 24 && heat >= 24);   // the lower panels still show their titles and curves
        QVERIFY2(temp >= least, qPrintable(QStringLiteral("%1 of %2 px (RoR %3, heat %4)").arg(temp).arg(height).arg(ror).arg(heat)));
        QVERIFY2(temp >= 2 * ror && temp >= 2 * heat, qPrintable(QStringLiteral("%1 / %2 / %3").arg(temp).arg(ror).arg(heat)));
    }

    // ET and the drum curve running at the height of a panel title pass under it: the title stays readable.
    void curvesPassUnderThePanelTitles()
    {
        auto g = graph_of({1000, 700});
        g->set_x_range(0.0, 600.0);
        g->temp.y()->setRange(50.0, 250.0);
        g->plot()->replot();
        const QRectF title(g->temp.panel_title->topLeft->pixelPosition(), g->temp.panel_title->bottomRight->pixelPosition());
        const double at_title = g->temp.y()->pixelToCoord(title.center().y());
        g->set_live(flat(VIEW_NAN, at_title));
        g->temp.y()->setRange(50.0, 250.0);   // as it was, not raised for the high ET
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const QColor blue = theme::qcolor(theme::color("BLUE"));
        const QColor bg = theme::qcolor(theme::color("SURFACE"));
        const QColor letters = theme::qcolor(theme::color("INK_FAINT"));
        // The curve is there beside the title, and nowhere inside it.
        QVERIFY(coverage(*g, img, g->temp.x()->pixelToCoord(title.right() + 10), 540.0, at_title, blue) > 0.3);
        int inside = 0;
        for (int y = int(title.top()) + 1; y < int(title.bottom()); ++y)
            for (int x = int(title.left()) + 1; x < int(title.right()); ++x) {
                const QColor px = img.pixelColor(x, y);
                inside += distance(px, bg) > 40 && distance(px, blue) < std::min(distance(px, bg), distance(px, letters));
            }
        QCOMPARE(inside, 0);
    }

    // A panel title longer than a squeezed graph is wide (the log detail's "Heat / air / drum speed %" at
    // 1024 px) is cut with "…" inside its panel, and whole again once the graph is wide enough.
    void aLongPanelTitleIsCutWithAnEllipsis()
    {
        auto g = graph_of({180, 480});
        const QString whole = QStringLiteral("Heat / air / drum speed %");
        g->heat.panel_title->setText(whole);
        g->plot()->replot();
        g->plot()->replot();
        const QString cut = g->heat.panel_title->text();
        QVERIFY2(cut.endsWith(QStringLiteral("…")) && cut.size() < whole.size(), qPrintable(cut));
        QVERIFY(whole.startsWith(cut.chopped(1)));
        const QRectF panel(g->heat.rect->rect());
        const QRectF title(g->heat.panel_title->topLeft->pixelPosition(), g->heat.panel_title->bottomRight->pixelPosition());
        QVERIFY2(title.right() <= panel.right() + 0.5, qPrintable(QStringLiteral("%1 > %2").arg(title.right()).arg(panel.right())));
        g->resize(1000, 480);
        QApplication::processEvents();
        g->plot()->replot();
        QCOMPARE(g->heat.panel_title->text(), whole);
    }

    // A page scrolled with the wheel over a graph keeps scrolling: the graph neither zooms nor takes the wheel.
    void theWheelScrollsThePageOverAGraph()
    {
        theme::apply("dark", qApp);
        QScrollArea page;
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        auto* g = new RoastGraph;
        g->setFixedHeight(400);
        column->addWidget(g);
        column->addSpacing(2000);
        page.setWidget(content);
        page.setWidgetResizable(true);
        page.resize(600, 300);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QScrollBar* bar = page.verticalScrollBar();
        QCOMPARE(bar->value(), 0);
        const double lower = g->temp.x()->range().lower, upper = g->temp.x()->range().upper;
        // As the window system delivers it (spontaneous), so that an ignored wheel travels up to the page.
        const QPoint local = g->plot()->rect().center();
        QWheelEvent e(local, g->plot()->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&e);
        qApp->notify(g->plot(), &e);
        QVERIFY2(bar->value() > 0, qPrintable(QString::number(bar->value())));
        QCOMPARE(g->temp.x()->range().lower, lower);
        QCOMPARE(g->temp.x()->range().upper, upper);
    }

    // The dashed ET and the dotted reference are drawn along their whole length (in dashes), not dropped.
    void dashedAndDottedCurvesDraw()
    {
        auto g = graph_of({1200, 800});
        g->set_x_range(0.0, 600.0);
        LiveCurves c = flat(VIEW_NAN, 212.0);
        g->set_live(c);
        g->set_reference({0, 600}, {137.0, 137.0}, {VIEW_NAN, VIEW_NAN});
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const double et = coverage(*g, img, 60.0, 540.0, 212.0, theme::qcolor(theme::color("BLUE")));
        const double ref = coverage(*g, img, 60.0, 540.0, 137.0, theme::qcolor(theme::color("INK")));
        QVERIFY2(et > 0.3, qPrintable(QString::number(et)));
        QVERIFY2(et < 0.95, qPrintable(QString::number(et)));   // dashes, not a solid line
        QVERIFY2(ref > 0.2, qPrintable(QString::number(ref)));
        // Nothing of either where neither runs.
        QCOMPARE(coverage(*g, img, 60.0, 540.0, 175.0, theme::qcolor(theme::color("BLUE"))), 0.0);
    }

    void redrawFollowsEveryChange_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("values") << QStringLiteral("values");
        QTest::newRow("temperature range") << QStringLiteral("temperature range");
        QTest::newRow("time range") << QStringLiteral("time range");
        QTest::newRow("size") << QStringLiteral("size");
    }

    // A redraw after a change shows the curve where it now belongs, never where it was drawn before: a long
    // flat BT whose values, axes or panel size change between two redraws.
    void redrawFollowsEveryChange()
    {
        QFETCH(QString, change);
        auto g = graph_of({1000, 700});
        g->set_x_range(0.0, 600.0);
        g->temp.y()->setRange(50.0, 250.0);
        LiveCurves c;
        for (int i = 0; i <= 3000; ++i) {
            c.xs.push_back(i * 0.2);
            c.bt.push_back(150.0);
            c.et.push_back(VIEW_NAN);
            c.ror.push_back(VIEW_NAN);
        }
        g->set_live(c);
        g->plot()->replot();
        const QColor bt = theme::qcolor(theme::color("EMBER"));
        QVERIFY(coverage(*g, g->plot()->toPixmap().toImage(), 60.0, 540.0, 150.0, bt) > 0.9);
        double level = 150.0, until = 600.0;
        if (change == QLatin1String("values")) {
            for (double& v : c.bt) v = 200.0;
            g->set_live(c);
            level = 200.0;
        } else if (change == QLatin1String("temperature range")) {
            g->temp.y()->setRange(0.0, 400.0);
        } else if (change == QLatin1String("time range")) {
            g->set_x_range(0.0, 1200.0);
        } else {
            const QRect before = g->temp.rect->rect();
            g->resize(1400, 900);
            QTRY_COMPARE(g->plot()->width(), 1400);
            g->plot()->replot();
            QVERIFY(g->temp.rect->rect() != before);
        }
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        QVERIFY2(coverage(*g, img, 60.0, 0.9 * until, level, bt) > 0.9, "the curve is not where it belongs");
        if (change == QLatin1String("values"))
            QCOMPARE(coverage(*g, img, 60.0, 540.0, 150.0, bt), 0.0);
        if (change == QLatin1String("time range"))
            QCOMPARE(coverage(*g, img, 660.0, 1100.0, level, bt), 0.0);
    }

    void oneSampleSpikeSurvivesAtLongBatches_data()
    {
        QTest::addColumn<double>("spike");
        QTest::newRow("up") << 240.0;
        QTest::newRow("down") << 60.0;
    }

    // Two hours at 1 s put several samples in each pixel column; the one hotter (or colder) sample still
    // draws its full height, and nowhere else does the curve leave its level.
    void oneSampleSpikeSurvivesAtLongBatches()
    {
        QFETCH(double, spike);
        auto g = graph_of({1600, 1000});
        LiveCurves c;
        const int n = 7200, at = 4321;
        for (int i = 0; i < n; ++i) {
            c.xs.push_back(double(i));
            c.bt.push_back(i == at ? spike : 150.0);
            c.et.push_back(VIEW_NAN);
            c.ror.push_back(VIEW_NAN);
        }
        g->set_live(c);
        g->set_x_range(0.0, double(n));
        g->temp.y()->setRange(0.0, 300.0);
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const QColor bt = theme::qcolor(theme::color("EMBER"));
        const double x = double(at), tip = spike + (spike > 150.0 ? -4.0 : 4.0);
        QVERIFY2(coverage(*g, img, x - 2.0, x + 2.0, tip, bt) > 0.0, "the spike's tip is not drawn");
        QCOMPARE(coverage(*g, img, x - 200.0, x - 20.0, tip, bt), 0.0);
        QVERIFY(coverage(*g, img, x - 200.0, x - 20.0, 150.0, bt) > 0.9);
    }
};
KT_TEST_CLASS(TestGraphView)

#include "tst_graph_view.moc"
