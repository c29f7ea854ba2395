// The roast graph keeps every temperature curve in view, labels each panel's top value, spaces its time
// labels by its width, and really draws its dashed and dotted curves and a one-sample spike of a long batch.

#include "support/test_main.h"

#include "ui/graph/roast_graph.h"
#include "ui/theme.h"

#include <QApplication>
#include <QtTest/QTest>
#include <cmath>
#include <limits>
#include <memory>

using namespace kt;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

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
        c.ror.push_back(NaN);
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

} // namespace

class TestGraphView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ET runs far above BT on real roasters: after CHARGE the panel must grow for it, not for BT alone.
    void hotEtStaysInView()
    {
        auto g = graph_of();
        LiveCurves c = flat(180.0, 290.0);
        g->set_live(c);
        g->ensure_visible(c.xs.back(), c.bt.back());   // what the operate screen asks with the BT
        QVERIFY2(g->temp.y()->range().upper >= 290.0, qPrintable(QString::number(g->temp.y()->range().upper)));
        // A reference above both counts too.
        g->set_reference({0, 300, 600}, {150, 300, 310}, {NaN, NaN, NaN});
        QVERIFY(g->temp.y()->range().upper >= 310.0);
        // Before CHARGE the pre-charge tail of a hot drum.
        auto h = graph_of();
        h->set_precharge({-4, -2, 0}, {200, 200, 200}, {270, 275, 280}, {}, {});
        QVERIFY(h->temp.y()->range().upper >= 280.0);
    }

    void topValuesLabelled()
    {
        auto g = graph_of();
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

    // The dashed ET and the dotted reference are drawn along their whole length (in dashes), not dropped.
    void dashedAndDottedCurvesDraw()
    {
        auto g = graph_of({1200, 800});
        g->set_x_range(0.0, 600.0);
        LiveCurves c = flat(NaN, 212.0);
        g->set_live(c);
        g->set_reference({0, 600}, {137.0, 137.0}, {NaN, NaN});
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
            c.et.push_back(NaN);
            c.ror.push_back(NaN);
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
