#include "support/test_main.h"

#include "core/events.h"
#include "core/i18n.h"
#include "ui/graph/rich_text_item.h"
#include "ui/graph/plot_curve.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

using namespace kt;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A laid-out graph of a fixed size in the given palette.
std::unique_ptr<RoastGraph> make_graph(const char* palette = "dark", QSize size = {1000, 700}) {
    theme::apply(palette, qApp);
    auto g = std::make_unique<RoastGraph>();
    g->resize(size);
    g->show();
    g->plot()->replot();
    return g;
}

void hover(RoastGraph& g, QPointF pos) {
    QMouseEvent move(QEvent::MouseMove, pos, g.plot()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(g.plot(), &move);
}

QPointF temp_pixel(const RoastGraph& g, double x, double y) {
    return {g.temp.x()->coordToPixel(x), g.temp.y()->coordToPixel(y)};
}

std::vector<std::pair<double, double>> points(const QCPGraph* graph) {
    std::vector<std::pair<double, double>> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it) out.emplace_back(it->key, it->value);
    return out;
}

LiveCurves live(Series xs, Series bt, Series et, Series ror, int bridge_samples = 0) {
    LiveCurves c;
    c.xs = std::move(xs);
    c.bt = std::move(bt);
    c.et = std::move(et);
    c.ror = std::move(ror);
    c.bridge_samples = bridge_samples;
    return c;
}

QColor token(const char* name) { return theme::qcolor(theme::color(QString::fromLatin1(name))); }

bool near_colour(QRgb px, const QColor& c, int tolerance = 40) {
    return std::abs(qRed(px) - c.red()) + std::abs(qGreen(px) - c.green()) + std::abs(qBlue(px) - c.blue()) < tolerance;
}

// How many pixels of a column, between two rows, have nearly the colour.
int count_in_column(const QImage& img, int x, int y0, int y1, const QColor& c) {
    int n = 0;
    for (int y = std::max(0, y0); y <= std::min(img.height() - 1, y1); ++y) n += near_colour(img.pixel(x, y), c);
    return n;
}

std::vector<RichTextItem*> chips(const RoastGraph& g) {
    std::vector<RichTextItem*> out;
    for (const auto& d : g.decor())
        if (d.chip) out.push_back(static_cast<RichTextItem*>(d.item));
    return out;
}

} // namespace

// The module-level helpers the comparison plots share: RoR range rule and time axis.
class TestGraphHelpers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ror_range_data() {
        QTest::addColumn<std::vector<double>>("values");
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("top");
        QTest::newRow("none") << std::vector<double>{} << 0.0 << 30.0;
        QTest::newRow("only nan") << std::vector<double>{NaN, NaN} << 0.0 << 30.0;
        QTest::newRow("inside") << std::vector<double>{10, 25} << 0.0 << 30.0;
        QTest::newRow("30") << std::vector<double>{30} << 0.0 << 30.0;
        QTest::newRow("31") << std::vector<double>{31} << 0.0 << 35.0;
        QTest::newRow("40") << std::vector<double>{40} << 0.0 << 45.0;
        QTest::newRow("50") << std::vector<double>{50} << 0.0 << 60.0;
        QTest::newRow("-0.5") << std::vector<double>{-0.5} << -5.0 << 30.0;
        QTest::newRow("-20") << std::vector<double>{-20} << -25.0 << 30.0;
        QTest::newRow("crash and nan") << std::vector<double>{27.3, NaN, -12} << -15.0 << 30.0;
        QTest::newRow("inf ignored") << std::vector<double>{std::numeric_limits<double>::infinity(), 12} << 0.0 << 30.0;
    }
    void ror_range() {
        QFETCH(std::vector<double>, values);
        QFETCH(double, bottom);
        QFETCH(double, top);
        const auto [b, t] = calculate_ror_y_range(values);
        QCOMPARE(b, bottom);
        QCOMPARE(t, top);
    }

    void time_axis_data() {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::newRow("preheat room") << -36.0 << 600.0;
        QTest::newRow("long roast") << -60.0 << 1000.0;
        QTest::newRow("odd start") << -7.3 << 41.0;
        QTest::newRow("zero at left edge") << 0.0 << 300.0;
        QTest::newRow("no zero") << 10.0 << 600.0;
    }
    void time_axis() {
        QFETCH(double, lo);
        QFETCH(double, hi);
        TimeAxis axis;
        QVector<double> ticks, subTicks;
        QVector<QString> labels;
        axis.generate(QCPRange(lo, hi), QLocale::c(), QLatin1Char('g'), 6, ticks, &subTicks, &labels);
        QVERIFY(!ticks.isEmpty());
        for (double t : ticks) QVERIFY2(t >= 0.0, qPrintable(QString::number(t)));
        for (double t : subTicks) QVERIFY(t >= 0.0);
        const bool zeroInView = lo <= 0.0 && 0.0 <= hi;
        QCOMPARE(ticks.contains(0.0), zeroInView);
        if (zeroInView) QCOMPARE(labels[ticks.indexOf(0.0)], QStringLiteral("0:00"));
        for (const QString& l : labels) QVERIFY2(QRegularExpression(QStringLiteral("^\\d+:\\d\\d$")).match(l).hasMatch(), qPrintable(l));
    }
    void time_axis_labels_round_half_even() {
        TimeAxis axis;
        QVector<double> ticks;
        QVector<QString> labels;
        // Ticks at whole multiples of the step: 100 s reads 1:40.
        axis.setTickCount(5);
        axis.generate(QCPRange(0, 500), QLocale::c(), QLatin1Char('g'), 6, ticks, nullptr, &labels);
        for (qsizetype i = 0; i < ticks.size(); ++i) {
            const int s = int(ticks[i]);
            QCOMPARE(labels[i], QString::number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0')));
        }
    }
};
KT_TEST_CLASS(TestGraphHelpers)

// Panels, ranges and their growth rules.
class TestGraphLayout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void panels_stretch_and_align() {
        auto g = make_graph();
        const QRect t = g->temp.rect->outerRect(), r = g->ror.rect->outerRect(), h = g->heat.rect->outerRect();
        // Rows 60 : 18 : 15 of the height left after margins and spacing.
        const double total = t.height() + r.height() + h.height();
        QVERIFY(std::abs(t.height() / total - 60.0 / 93.0) < 0.02);
        QVERIFY(std::abs(r.height() / total - 18.0 / 93.0) < 0.02);
        QVERIFY(std::abs(h.height() / total - 15.0 / 93.0) < 0.02);
        QCOMPARE(r.top() - t.bottom() - 1, 2);
        for (bool power : {false, true}) {
            g->set_power_curve({0, 100}, {500, 900});
            g->set_power_visible(power);
            g->plot()->replot();
            const QRect ti = g->temp.rect->rect(), ri = g->ror.rect->rect(), hi = g->heat.rect->rect();
            QCOMPARE(ti.left(), ri.left());
            QCOMPARE(ti.left(), hi.left());
            QCOMPARE(ti.right(), ri.right());
            QCOMPARE(ti.right(), hi.right());
            QCOMPARE(ti.left() - g->temp.rect->outerRect().left(), 44);
            QCOMPARE(g->temp.rect->axis(QCPAxis::atRight)->visible(), power);
        }
        QVERIFY(!g->temp.x()->tickLabels());
        QVERIFY(!g->ror.x()->tickLabels());
        QVERIFY(g->heat.x()->tickLabels());
        QCOMPARE(g->temp.rect->rect().bottom() + 1 + 4, g->temp.rect->outerRect().bottom() + 1);
    }

    void initial_ranges() {
        auto g = make_graph();
        QCOMPARE(g->temp.y()->range(), QCPRange(50, 250));
        QCOMPARE(g->ror.y()->range(), QCPRange(0, 30));
        QCOMPARE(g->heat.y()->range(), QCPRange(-2, 102));
        QCOMPARE(g->temp.x()->range(), QCPRange(-36, 600));
        QCOMPARE(g->heat.x()->range(), QCPRange(-36, 600));
        QCOMPARE(g->temp.panel_title->text(), QStringLiteral("BT / ET / DRUM °C"));
        QCOMPARE(g->heat.panel_title->text(), QStringLiteral("HEAT %"));
        // The title sits 4 px right and 1 px down from the view box's corner.
        QCOMPARE(g->ror.panel_title->topLeft->pixelPosition(), QPointF(g->ror.rect->rect().topLeft()) + QPointF(4, 1));
    }

    void x_range_data() {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<double>("start");
        QTest::newRow("600") << 0.0 << 600.0 << -36.0;
        QTest::newRow("300") << 0.0 << 300.0 << -30.0;
        QTest::newRow("1000") << 0.0 << 1000.0 << -60.0;
        QTest::newRow("no zero") << 10.0 << 600.0 << 10.0;
        QTest::newRow("lower start kept") << -100.0 << 600.0 << -100.0;
    }
    void x_range() {
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(double, start);
        auto g = make_graph();
        g->set_x_range(lo, hi);
        QCOMPARE(g->temp.x()->range().lower, start);
        QCOMPARE(g->temp.x()->range().upper, hi);
        // The lower panels follow the temperature panel's time view.
        QCOMPARE(g->ror.x()->range(), g->temp.x()->range());
        QCOMPARE(g->heat.x()->range(), g->temp.x()->range());
        QCOMPARE(g->power_curve->keyAxis(), g->temp.x());
    }

    void ensure_visible_grows_only() {
        auto g = make_graph();
        g->ensure_visible(570);
        QCOMPARE(g->temp.x()->range(), QCPRange(-36, 600));
        g->ensure_visible(575);
        QVERIFY(std::abs(g->temp.x()->range().lower - -43.86) < 1e-9);
        QCOMPARE(g->temp.x()->range().upper, 695.0);
        QCOMPARE(g->heat.x()->range(), g->temp.x()->range());

        g->ensure_visible(0, 245);
        QCOMPARE(g->temp.y()->range(), QCPRange(50, 250));
        g->ensure_visible(0, 246);
        QCOMPARE(g->temp.y()->range(), QCPRange(50, 275));
        g->ensure_visible(0, 260);
        QCOMPARE(g->temp.y()->range(), QCPRange(50, 275));
        g->ensure_visible(0, 100);
        QCOMPARE(g->temp.y()->range(), QCPRange(50, 275));
    }

    void ror_range_grows_with_reference() {
        auto g = make_graph();
        const Series xs{0, 10, 20, 30};
        g->set_reference(xs, {200, 190, 180, 185}, {NaN, 10, 40, 20});
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 45.0));
        g->reset_ror_range();
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 45.0));
        g->set_live(live(xs, {}, {}, {NaN, 20, 20, 20}));
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 45.0));
        g->set_live(live(xs, {}, {}, {NaN, 50, 20, 20}));
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 60.0));
        g->set_live(live(xs, {}, {}, {NaN, 5, 5, 5}));
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 60.0));
        g->clear_reference();
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 60.0));
        QCOMPARE(g->ror.y()->range(), QCPRange(0, 60));
        g->reset_ror_range();
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 30.0));
        QCOMPARE(g->ror.y()->range(), QCPRange(0, 30));
        g->set_live(live(xs, {}, {}, {NaN, -12, 5, 5}));
        QCOMPARE(g->ror.y()->range(), QCPRange(-15, 30));
    }
};
KT_TEST_CLASS(TestGraphLayout)

// The curves: fitting, gaps, bridging, step lines, reported heat, power and pending steps.
class TestGraphCurves : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void curve_breaks_at_nan() {
        auto g = make_graph();
        g->set_x_range(0, 600);
        Series xs, bt;
        for (int t = 0; t <= 600; t += 2) {
            xs.push_back(t);
            bt.push_back(t >= 200 && t < 400 ? NaN : 150.0);
        }
        g->set_live(live(xs, bt, {}, {}));
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        const QColor ember = token("EMBER");
        const int y = int(g->temp.y()->coordToPixel(150));
        QVERIFY(count_in_column(img, int(g->temp.x()->coordToPixel(100)), y - 4, y + 4, ember) > 0);
        QVERIFY(count_in_column(img, int(g->temp.x()->coordToPixel(500)), y - 4, y + 4, ember) > 0);
        // Inside the gap: nothing at the curve's height and no line down to zero.
        const int gapX = int(g->temp.x()->coordToPixel(300));
        QCOMPARE(count_in_column(img, gapX, g->temp.rect->rect().top(), g->temp.rect->rect().bottom(), ember), 0);
        // The gap is not bridged without bridge_samples, and a bridged short gap is filled linearly.
        g->set_live(live({0, 10, 20, 30, 40}, {100, NaN, NaN, 130, NaN}, {}, {}, 2));
        const auto p = points(g->bt_curve);
        QCOMPARE(p[1].second, 110.0);
        QCOMPARE(p[2].second, 120.0);
        QVERIFY(std::isnan(p[4].second));  // trailing gaps stay
        g->set_live(live({0, 10, 20, 30, 40}, {100, NaN, NaN, NaN, 140}, {}, {}, 2));
        QVERIFY(std::isnan(points(g->bt_curve)[2].second));  // a longer run stays a gap
    }

    // A device outage as the poller leaves it: two empty samples, then no samples until the device answers
    // again 56 s later. With a bridge of two samples the short gap is drawn through, the outage is not, in
    // the temperatures nor in the rate of rise, which a centred slope keeps finite on the empty samples.
    void outage_stays_a_gap() {
        auto g = make_graph();
        g->set_x_range(0, 300);
        Series xs, bt, et, ror;
        auto add = [&](double t, double v) {
            xs.push_back(t);
            bt.push_back(v);
            et.push_back(std::isfinite(v) ? v + 60.0 : NaN);
            ror.push_back(t < 10 ? NaN : 18.0);
        };
        for (int t = 0; t < 120; ++t) add(t, t == 40 || t == 41 ? NaN : 100.0 + 0.3 * t);
        add(120, NaN);
        add(121, NaN);
        for (int t = 178; t <= 300; ++t) add(t, 100.0 + 0.3 * t);
        g->set_live(live(xs, bt, et, ror, 2));
        g->plot()->replot();
        const QImage img = g->plot()->toPixmap().toImage();
        for (const auto& [panel, colour] : {std::pair{&g->temp, token("EMBER")}, std::pair{&g->ror, token("GREEN")}}) {
            const QByteArray what = panel == &g->temp ? "temperature" : "rate of rise";
            const int top = int(panel->rect->rect().top()), bottom = int(panel->rect->rect().bottom());
            auto column = [&](double t) { return count_in_column(img, int(panel->x()->coordToPixel(t)), top, bottom, colour); };
            QVERIFY2(column(20) > 0, what.constData());
            QVERIFY2(column(40.5) > 0, what.constData());    // the short gap is bridged
            QVERIFY2(column(250) > 0, what.constData());
            for (double t : {125.0, 150.0, 170.0})   // no line across the outage
                QVERIFY2(column(t) == 0, (what + " at " + QByteArray::number(t)).constData());
        }
        // A reference with the same outage: its rate of rise stops with its temperature.
        g->set_reference(xs, bt, ror, 2);
        const auto ref_bt = points(g->ref_bt), ref_ror = points(g->ref_ror);
        QCOMPARE(ref_ror.size(), ref_bt.size());
        for (std::size_t i = 0; i < ref_bt.size(); ++i) {
            const double t = ref_bt[i].first;
            QCOMPARE(std::isfinite(ref_ror[i].second), t >= 10 && std::isfinite(ref_bt[i].second));
            QCOMPARE(std::isfinite(ref_bt[i].second), t < 120 || t >= 178);
        }
    }

    void live_fits_series_and_dot() {
        auto g = make_graph();
        g->set_live(live({0, 1, 2}, {200, 201}, {210, 211, 212, 213}, {NaN, 5, 6}));
        const auto bt = points(g->bt_curve);
        QCOMPARE(bt.size(), std::size_t(3));
        QVERIFY(std::isnan(bt[2].second));
        QCOMPARE(points(g->et_curve).size(), std::size_t(3));  // longer series are cut
        QCOMPARE(g->now_dot->dataCount(), 0);                 // missing last BT: no dot at all
        QVERIFY(!g->now_dot_point());
        g->set_live(live({0, 1, 2}, {200, 201, 202}, {}, {}));
        QCOMPARE(points(g->now_dot), (std::vector<std::pair<double, double>>{{2, 202}}));
        QVERIFY(std::isnan(points(g->et_curve)[0].second));
        g->set_live({});
        QCOMPARE(g->bt_curve->dataCount(), 0);
        QCOMPARE(g->now_dot->dataCount(), 0);
    }

    void controls_step_lines() {
        auto g = make_graph();
        ControlSteps steps;
        steps[Control::AIR] = {{0, 30}};
        g->set_controls(steps, 50);
        QCOMPARE(g->control_curves.at(Control::AIR)->dataCount(), 2);
        steps.clear();
        steps[Control::HEAT] = {{30, 40}, {0, 80}};
        steps[Control::DAMPER] = {{0, 10}};
        g->set_controls(steps, 100);
        QCOMPARE(points(g->control_curves.at(Control::HEAT)),
                 (std::vector<std::pair<double, double>>{{0, 80}, {30, 40}, {100, 40}}));
        QCOMPARE(g->control_curves.at(Control::AIR)->dataCount(), 0);
        QCOMPARE(g->control_curves.at(Control::DRUM)->dataCount(), 0);
        QCOMPARE(g->control_curves.at(Control::HEAT)->lineStyle(), QCPGraph::lsStepLeft);
        steps[Control::HEAT] = {{0, 80}, {120, 60}};
        g->set_controls(steps, 100);
        QCOMPARE(points(g->control_curves.at(Control::HEAT)).back(), std::make_pair(120.0, 60.0));
    }

    // The value set before CHARGE stands at 0 ahead of the charge step recorded there: the step drawn from 0 on
    // is the later record's, whichever value is larger.
    void controls_at_equal_times_data() {
        QTest::addColumn<QList<QPointF>>("records");
        QTest::addColumn<double>("after_charge");
        QTest::addRow("100 then 65") << QList<QPointF>{{0, 100}, {0, 65}, {200, 80}} << 65.0;
        QTest::addRow("30 then 65") << QList<QPointF>{{0, 30}, {0, 65}, {200, 80}} << 65.0;
        QTest::addRow("one step") << QList<QPointF>{{0, 65}, {200, 80}} << 65.0;
        QTest::addRow("equal times later in the batch") << QList<QPointF>{{0, 65}, {90, 100}, {90, 40}} << 65.0;
    }
    void controls_at_equal_times() {
        QFETCH(QList<QPointF>, records);
        QFETCH(double, after_charge);
        auto g = make_graph();
        ControlSteps steps;
        for (const QPointF& p : records) steps[Control::HEAT].emplace_back(p.x(), p.y());
        g->set_controls(steps, 300);
        const std::vector<std::pair<double, double>> drawn = points(g->control_curves.at(Control::HEAT));
        // The value a step line holds at a time is that of the last point at or before it.
        auto held_at = [&](double x) {
            std::optional<double> v;
            for (const auto& [t, value] : drawn)
                if (t <= x) v = value;
            return v;
        };
        QCOMPARE(held_at(1.0), std::optional(after_charge));
        QCOMPARE(held_at(299.0), std::optional(records.back().y()));
    }

    void reported_heat_dashes_heat_line() {
        auto g = make_graph();
        QCPGraph* heatLine = g->control_curves.at(Control::HEAT);
        g->set_reported_heat({0, 10}, {50, 55});
        QVERIFY(g->reported_heat_curve->visible());
        QCOMPARE(heatLine->pen().style(), Qt::DashLine);
        theme::apply("light", qApp);
        QCOMPARE(heatLine->pen().style(), Qt::DashLine);
        QCOMPARE(heatLine->pen().color(), token("AMBER"));
        g->set_reported_heat({}, {});
        QVERIFY(!g->reported_heat_curve->visible());
        QCOMPARE(heatLine->pen().style(), Qt::SolidLine);
    }

    void power_curve_range_data() {
        QTest::addColumn<Series>("values");
        QTest::addColumn<double>("top");
        QTest::newRow("90") << Series{10, 90} << 100.0;
        QTest::newRow("200") << Series{200, NaN} << 220.0;
        QTest::newRow("all nan") << Series{NaN, NaN} << 100.0;
    }
    void power_curve_range() {
        QFETCH(Series, values);
        QFETCH(double, top);
        auto g = make_graph();
        g->set_power_visible(true);
        g->set_power_curve({0, 10}, values);
        QCPAxis* right = g->temp.rect->axis(QCPAxis::atRight);
        QVERIFY(std::abs(right->range().upper - top) < 1e-9);
        QCOMPARE(right->range().lower, 0.0);
        QVERIFY(!g->power_curve->visible());
        QVERIFY(!right->visible());
        g->set_power_visible(true);
        QVERIFY(g->power_curve->visible());
        QVERIFY(right->visible());
        QCOMPARE(right->label(), QStringLiteral("전력 (W, 추정)"));
    }

    void pending_step_lines() {
        auto g = make_graph();
        g->set_pending_steps({201.7, 201.2, 180});
        QCOMPARE(g->pending_step_temps(), (std::vector<int>{180, 201}));
        QCOMPARE(g->step_lines().size(), std::size_t(2));
        QCOMPARE(g->step_lines()[1]->point1->coords().y(), 201.0);
        const auto before = g->step_lines();
        g->set_pending_steps({180.9, 201.1});
        QCOMPARE(g->step_lines(), before);  // same whole degrees: nothing redrawn
        g->set_pending_steps({});
        QVERIFY(g->step_lines().empty());
        QCOMPARE(g->plot()->itemCount(), 2 + 1 + 1 + 3 + 0);  // labels, cursor, chip, titles
    }

    void aux_label_shows_aux() {
        auto g = make_graph();
        QVERIFY(!g->aux_curve->visible());
        g->set_aux_label(QStringLiteral("배기 온도"));
        QVERIFY(g->aux_curve->visible());
        QVERIFY(g->precharge_curves.at(Signal::AUX_TEMP)->visible());
        g->set_aux_label({});
        QVERIFY(!g->aux_curve->visible());
        RoastGraph noDrum(nullptr, false);
        QVERIFY(!noDrum.drum_curve);
        QVERIFY(!noDrum.precharge_curves.count(Signal::DRUM_TEMP));
        LiveCurves withDrum = live({0}, {100}, {}, {});
        withDrum.drum = {120};
        noDrum.set_live(withDrum);
        noDrum.set_precharge({0}, {1}, {2}, {3}, {4});
    }

    void palette_change_recolours_in_place() {
        auto g = make_graph("dark");
        QCPGraph* bt = g->bt_curve;
        QCPGraph* et = g->et_curve;
        g->set_live(live({0, 1}, {200, 201}, {210, 211}, {}));
        QCOMPARE(bt->pen().color(), QColor(QStringLiteral("#de8158")));
        QCOMPARE(bt->pen().widthF(), 3.0);
        theme::apply("high_contrast", qApp);
        QCOMPARE(g->bt_curve, bt);
        QCOMPARE(bt->dataCount(), 2);
        QCOMPARE(bt->pen().color(), QColor(QStringLiteral("#ff9d62")));
        QCOMPARE(bt->pen().widthF(), 4.5);
        QCOMPARE(et->pen().color(), QColor(QStringLiteral("#80caff")));
        QCOMPARE(et->pen().style(), Qt::DashLine);
        QVERIFY(std::abs(g->temp.x()->grid()->pen().color().alphaF() - 0.22) < 0.01);
        QCOMPARE(g->plot()->toPixmap(20, 20).toImage().pixelColor(0, 0).name(), QStringLiteral("#111111"));
        theme::apply("light", qApp);
        QCOMPARE(bt->pen().color(), QColor(QStringLiteral("#9f3209")));
        QVERIFY(std::abs(g->ref_bt->pen().color().alphaF() - 0.7) < 0.01);
        QVERIFY(std::abs(g->temp.x()->grid()->pen().color().alphaF() - 0.12) < 0.01);
        QCOMPARE(g->temp.panel_title->color(), QColor(QStringLiteral("#52616e")));
        for (const auto& [control, curve] : g->control_curves) QCOMPARE(curve->pen().style(), Qt::SolidLine);
    }
};
KT_TEST_CLASS(TestGraphCurves)

// Event lines, chips, phase bands and the preheat marks.
class TestGraphEvents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bands_data() {
        QTest::addColumn<EventMarks>("events");
        QTest::addColumn<std::optional<double>>("x_now");
        QTest::addColumn<QList<QPointF>>("spans");  // dry, browning, develop; (-1, -1) for absent
        const QPointF none(-1, -1);
        QTest::newRow("charge") << EventMarks{{RoastEvent::CHARGE, {0, 200}}} << std::optional<double>(95)
                                << QList<QPointF>{{0, 95}, none, none};
        QTest::newRow("dry end") << EventMarks{{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::DRY_END, {240, 150}}}
                                 << std::optional<double>(300) << QList<QPointF>{{0, 240}, {240, 300}, none};
        QTest::newRow("drop") << EventMarks{{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::DRY_END, {240, 150}},
                                            {RoastEvent::FC_START, {400, 196}}, {RoastEvent::DROP, {500, 210}}}
                              << std::optional<double>(520) << QList<QPointF>{{0, 240}, {240, 400}, {400, 500}};
        QTest::newRow("charge alone at 0") << EventMarks{{RoastEvent::CHARGE, {0, {}}}} << std::optional<double>(0)
                                           << QList<QPointF>{{0, 0}, none, none};
        QTest::newRow("no x_now") << EventMarks{{RoastEvent::CHARGE, {10, {}}}} << std::optional<double>()
                                  << QList<QPointF>{{10, 10}, none, none};
        QTest::newRow("fc before dry end raised") << EventMarks{{RoastEvent::CHARGE, {0, {}}}, {RoastEvent::DRY_END, {300, {}}},
                                                                {RoastEvent::FC_START, {250, {}}}}
                                                  << std::optional<double>(400) << QList<QPointF>{{0, 300}, {300, 300}, {250, 400}};
        QTest::newRow("no charge") << EventMarks{{RoastEvent::DRY_END, {240, {}}}, {RoastEvent::FC_START, {400, {}}}}
                                   << std::optional<double>(500) << QList<QPointF>{none, none, none};
    }
    void bands() {
        QFETCH(EventMarks, events);
        QFETCH(std::optional<double>, x_now);
        QFETCH(QList<QPointF>, spans);
        auto g = make_graph();
        g->set_events(events, x_now);
        const RoastGraph::Band keys[3] = {RoastGraph::Band::DRY, RoastGraph::Band::BROWNING, RoastGraph::Band::DEVELOP};
        for (int b = 0; b < 3; ++b) {
            const auto regions = g->band(keys[b]);
            if (spans[b].x() < 0) {
                for (QCPItemRect* r : regions) QVERIFY(!r);
                continue;
            }
            const QCPAxisRect* panels[3] = {g->temp.rect, g->ror.rect, g->heat.rect};
            for (int p = 0; p < 3; ++p) {
                QVERIFY(regions[p]);
                QCOMPARE(regions[p]->clipAxisRect(), panels[p]);
                QCOMPARE(regions[p]->topLeft->coords().x(), spans[b].x());
                QCOMPARE(regions[p]->bottomRight->coords().x(), spans[b].y());
                QCOMPARE(regions[p]->topLeft->coords().y(), 0.0);     // full height, whatever the y view
                QCOMPARE(regions[p]->bottomRight->coords().y(), 1.0);
            }
        }
    }

    void bands_move_in_place_and_vanish() {
        auto g = make_graph();
        EventMarks ev{{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::DRY_END, {240, 150}}};
        g->set_events(ev, 250);
        const auto dry = g->band(RoastGraph::Band::DRY);
        const auto decor = g->decor();
        std::vector<QPointer<QCPAbstractItem>> kept;
        for (QCPItemRect* r : dry) kept.emplace_back(r);
        for (const auto& d : decor) kept.emplace_back(d.item);
        g->set_events(ev, 300);
        for (const auto& item : kept) QVERIFY(item);    // none deleted (an address alone may be reused)
        QCOMPARE(g->band(RoastGraph::Band::DRY), dry);  // moved, not recreated
        QCOMPARE(g->band(RoastGraph::Band::BROWNING)[0]->bottomRight->coords().x(), 300.0);
        QCOMPARE(g->decor().size(), decor.size());
        for (std::size_t i = 0; i < decor.size(); ++i) QCOMPARE(g->decor()[i].item, decor[i].item);  // no rebuild
        ev.erase(RoastEvent::DRY_END);  // an undone event
        g->set_events(ev, 310);
        for (QCPItemRect* r : g->band(RoastGraph::Band::BROWNING)) QVERIFY(!r);
        QCOMPARE(g->band(RoastGraph::Band::DRY)[0]->bottomRight->coords().x(), 310.0);
        g->set_events({}, std::nullopt);
        QVERIFY(g->decor().empty());
        for (QCPItemRect* r : g->band(RoastGraph::Band::DRY)) QVERIFY(!r);
    }

    void signature_rounding_data() {
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("second");
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("200.04 to 200.06") << 200.04 << 200.06 << true;
        QTest::newRow("200.01 to 200.04") << 200.01 << 200.04 << false;
    }
    void signature_rounding() {
        QFETCH(double, first);
        QFETCH(double, second);
        QFETCH(bool, rebuilt);
        auto g = make_graph();
        g->set_events({{RoastEvent::CHARGE, {0, first}}}, 10);
        // Watched for deletion, not compared by address: a rebuilt chip often takes the freed one's address.
        QPointer<QCPAbstractItem> chip = chips(*g).at(0);
        g->set_events({{RoastEvent::CHARGE, {0, second}}}, 11);
        QCOMPARE(chip.isNull(), rebuilt);
        // A grown temperature view rebuilds the chips too.
        chip = chips(*g).at(0);
        g->ensure_visible(0, 300);
        g->set_events({{RoastEvent::CHARGE, {0, second}}}, 11);
        QVERIFY(chip.isNull());
    }

    void chip_texts_and_rows() {
        auto g = make_graph();
        EventMarks ev{{RoastEvent::CHARGE, {0, 200}},     {RoastEvent::TP, {80, 100}},
                      {RoastEvent::DRY_END, {240, 150}}, {RoastEvent::FC_START, {480, 196.4}},
                      {RoastEvent::FC_END, {560, 205}},  {RoastEvent::SC_START, {600, 215}},
                      {RoastEvent::SC_END, {640, 220}},  {RoastEvent::DROP, {660, {}}},
                      {RoastEvent::COOL_END, {900, 50}}};
        g->set_events(ev, 700, {RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::DROP});
        const auto& decor = g->decor();
        QCOMPARE(decor.size(), std::size_t(7 * 4));  // three lines and a chip per drawn event
        std::vector<std::pair<RoastEvent, int>> rows;
        for (const auto& d : decor)
            if (d.chip) rows.emplace_back(d.chip->event, d.chip->row);
        QCOMPARE(rows.size(), std::size_t(7));
        QCOMPARE(rows[0], std::make_pair(RoastEvent::CHARGE, 0));
        QCOMPARE(rows[1].first, RoastEvent::TP);
        QCOMPARE(rows[2], std::make_pair(RoastEvent::DRY_END, 1));
        QCOMPARE(rows[3], std::make_pair(RoastEvent::FC_START, 2));
        QCOMPARE(rows[4], std::make_pair(RoastEvent::FC_END, 3));
        QCOMPARE(rows[5], std::make_pair(RoastEvent::SC_START, 4));
        QCOMPARE(rows[6], std::make_pair(RoastEvent::DROP, 5));
        const auto c = chips(*g);
        auto plain = [](const RichTextItem* item) {
            QTextDocument doc;
            doc.setHtml(item->html());
            return doc.toPlainText();
        };
        QCOMPARE(plain(c[0]), QStringLiteral("투입 · 0:00 · 200°C"));
        QCOMPARE(plain(c[1]), QStringLiteral("TP · 1:20 · 100°C"));
        QCOMPARE(plain(c[2]), QStringLiteral("마이야르 · 자동 추정 · 4:00 · 150°C"));
        QCOMPARE(plain(c[3]), QStringLiteral("1차팝 · 8:00 · 196°C"));
        QCOMPARE(plain(c[6]), QStringLiteral("배출 · 자동 · 11:00"));
        QVERIFY(c[0]->html().contains(theme::color(QStringLiteral("INK")).text()));
        QVERIFY(c[0]->html().contains(theme::color(QStringLiteral("INK_FAINT")).text()));
        // Each event line stands at its event on all three panels.
        QCOMPARE(static_cast<QCPItemStraightLine*>(decor[4].item)->point1->coords().x(), 80.0);
        QCOMPARE(decor[5].panel, g->ror.rect);
        QCOMPARE(decor[6].panel, g->heat.rect);
    }

    void chips_placed_at_their_events() {
        auto g = make_graph();
        g->set_x_range(0, 600);
        g->plot()->replot();
        g->set_events({{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::TP, {80, 100}},
                       {RoastEvent::DRY_END, {240, 150}}, {RoastEvent::FC_START, {250, 190}},
                       {RoastEvent::FC_END, {260, 200}}, {RoastEvent::DROP, {600, 210}}},
                      600);
        g->plot()->replot();
        const auto c = chips(*g);
        const QRectF bounds = QRectF(g->temp.rect->rect()).adjusted(2, 2, -2, -2);
        const double top = QRectF(g->temp.panel_title->topLeft->pixelPosition(),
                                  g->temp.panel_title->bottomRight->pixelPosition()).bottom() + 3;
        // CHARGE starts at its line, under the title.
        QVERIFY(std::abs(c[0]->pixel_rect().left() - g->temp.x()->coordToPixel(0)) < 0.5);
        QVERIFY(std::abs(c[0]->pixel_rect().top() - top) < 0.5);
        // TP sits 18 °C under its BT.
        QVERIFY(std::abs(c[1]->pixel_rect().top() - g->temp.y()->coordToPixel(82)) < 0.5);
        // DRY_END is on the second row, FC_START on the first; FC_END (second row) overlaps DRY_END and
        // stacks below it with 3 px.
        QVERIFY(std::abs(c[2]->pixel_rect().top() - (top + c[2]->box_size().height() + 3)) < 0.5);
        QVERIFY(std::abs(c[3]->pixel_rect().top() - top) < 0.5);
        QVERIFY(std::abs(c[4]->pixel_rect().top() - (c[2]->pixel_rect().bottom() + 3)) < 0.5);
        // A chip at the right edge starts at its line too: the time axis grows until it fits inside the panel,
        // rather than the chip being pulled left over the earlier events' lines.
        QVERIFY(g->temp.x()->range().upper > 600.0);
        QVERIFY(std::abs(c[5]->pixel_rect().left() - g->temp.x()->coordToPixel(600)) < 0.5);
        QVERIFY(c[5]->pixel_rect().right() <= bounds.right() + 0.5);
        for (const RichTextItem* chip : c) QVERIFY(bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(chip->pixel_rect()));
        // Moving the view moves the chips with the panel, without new items.
        g->set_x_range(0, 1200);
        g->plot()->replot();
        QCOMPARE(chips(*g), c);
        QVERIFY(std::abs(c[3]->pixel_rect().left() - g->temp.x()->coordToPixel(250)) < 0.5);
    }

    // The log detail's graph in a 1024 px window, English labels: events close in time give chips that each
    // move clear of one neighbour onto another unless every move is checked against all of them.
    void crowded_chips_do_not_overlap_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QSize>("size");
        for (const char* lang : {"ko", "en"})
            for (const QSize size : {QSize(560, 520), QSize(420, 460)})
                QTest::addRow("%s %dx%d", lang, size.width(), size.height()) << QString::fromLatin1(lang) << size;
    }
    void crowded_chips_do_not_overlap() {
        QFETCH(QString, lang);
        QFETCH(QSize, size);
        set_language(lang);
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        auto g = make_graph("dark", size);
        g->set_x_range(0, 720);
        g->plot()->replot();
        g->set_events({{RoastEvent::CHARGE, {0, 200}},      {RoastEvent::TP, {70, 95}},
                       {RoastEvent::DRY_END, {250, 150}},   {RoastEvent::FC_START, {470, 195}},
                       {RoastEvent::FC_END, {520, 203}},    {RoastEvent::SC_START, {560, 212}},
                       {RoastEvent::SC_END, {590, 218}},    {RoastEvent::DROP, {610, 221}}},
                      720, {RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::DROP});
        g->plot()->replot();
        const auto c = chips(*g);
        QCOMPARE(c.size(), std::size_t(7));   // SC_END has a line, not a chip
        for (std::size_t i = 0; i < c.size(); ++i)
            for (std::size_t j = i + 1; j < c.size(); ++j)
                QVERIFY2(!c[i]->pixel_rect().intersects(c[j]->pixel_rect()),
                         qPrintable(QStringLiteral("chips %1 and %2 overlap").arg(i).arg(j)));
    }

    // A panel too low for its chips (the dashboard's small graph) shows those that fit, clear of the title and of
    // each other, and leaves the others out rather than pile them up.
    void small_view_shows_what_fits() {
        auto g = make_graph("dark", {420, 156});
        QVERIFY(g->temp.rect->rect().height() < 44);
        g->set_events({{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::DRY_END, {240, 150}},
                       {RoastEvent::FC_START, {250, 195}}, {RoastEvent::DROP, {560, 210}}}, 600);
        g->plot()->replot();
        const auto c = chips(*g);
        const QRectF panel = QRectF(g->temp.rect->rect()).adjusted(2, 2, -2, -2);
        const double top = QRectF(g->temp.panel_title->topLeft->pixelPosition(),
                                  g->temp.panel_title->bottomRight->pixelPosition()).bottom() + 3;
        int shown = 0;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (!c[i]->visible()) continue;
            ++shown;
            const QRectF r = c[i]->pixel_rect();
            QVERIFY(panel.adjusted(-0.5, -0.5, 0.5, 0.5).contains(r));
            QVERIFY(r.top() >= top - 0.5);
            for (std::size_t j = 0; j < i; ++j) QVERIFY(!c[j]->visible() || !r.intersects(c[j]->pixel_rect()));
        }
        // One row under the title: CHARGE at its line, some beside it, not all four.
        QVERIFY(c[0]->visible());
        QVERIFY(std::abs(c[0]->pixel_rect().left() - g->temp.x()->coordToPixel(0)) < 0.5);
        QVERIFY2(shown >= 2 && shown < int(c.size()), qPrintable(QString::number(shown)));
    }

    void preheat_marks() {
        auto g = make_graph();
        g->set_preheat(NaN, 180);
        QVERIFY(!g->preheat_bt_label->visible());
        QCOMPARE(g->now_dot->dataCount(), 0);
        QVERIFY(g->preheat_et_label->visible());
        QCOMPARE(g->preheat_et_label->text(), QStringLiteral("ET 180°"));
        QCOMPARE(points(g->et_dot), (std::vector<std::pair<double, double>>{{8, 180}}));  // shown 8 s to the right
        QCOMPARE(*g->et_dot_point(), QPointF(0, 180));

        g->set_aux_label(QStringLiteral("보조"));
        g->set_preheat(200.4, 199.6, 150);
        QCOMPARE(g->preheat_bt_label->text(), QStringLiteral("BT 200°"));
        QCOMPARE(g->preheat_et_label->text(), QStringLiteral("ET 200°"));
        QCOMPARE(points(g->aux_curve), (std::vector<std::pair<double, double>>{{-1, 150}, {0, 150}}));
        g->plot()->replot();
        const QRectF btRect(g->preheat_bt_label->topLeft->pixelPosition(), g->preheat_bt_label->bottomRight->pixelPosition());
        const QRectF etRect(g->preheat_et_label->topLeft->pixelPosition(), g->preheat_et_label->bottomRight->pixelPosition());
        QVERIFY(!btRect.intersects(etRect));
        QVERIFY(etRect.top() >= btRect.bottom() + 4 - 0.5);  // ET below BT
        QCOMPARE(g->ror_y_range(), std::make_pair(0.0, 30.0));

        // After CHARGE the live curves take over: labels gone, dots back without offset.
        g->set_live(live({0, 1}, {200, 199}, {205, 204}, {}));
        QVERIFY(!g->preheat_bt_label->visible());
        QVERIFY(!g->preheat_et_label->visible());
        QCOMPARE(g->et_dot->dataCount(), 0);
        QCOMPARE(points(g->now_dot), (std::vector<std::pair<double, double>>{{1, 199}}));
    }

    void preheat_label_clears_title() {
        // A dot right under the title pushes the title beside it and the label below the title.
        auto g = make_graph();
        g->set_x_range(0, 600);
        g->temp.y()->setRange(50, 250);
        g->plot()->replot();
        const double yUnderTitle = g->temp.y()->pixelToCoord(g->temp.rect->rect().top() + 6);
        g->set_preheat(yUnderTitle, NaN);
        g->plot()->replot();
        const QRectF title(g->temp.panel_title->topLeft->pixelPosition(), g->temp.panel_title->bottomRight->pixelPosition());
        const QPointF dot(g->temp.x()->coordToPixel(8), g->temp.y()->coordToPixel(yUnderTitle));
        QVERIFY(std::abs(title.left() - (dot.x() + 12)) < 0.5);
        g->set_live({});
        g->plot()->replot();
        QCOMPARE(g->temp.panel_title->topLeft->pixelPosition(), QPointF(g->temp.rect->rect().topLeft()) + QPointF(4, 1));
    }
};
KT_TEST_CLASS(TestGraphEvents)

// The hover cursor: read-out time, chip side, leaving, and recolouring of the owner's text.
class TestGraphCursor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cursor_reads_time() {
        auto g = make_graph();
        QSignalSpy spy(g.get(), &RoastGraph::hovered);
        std::vector<std::optional<double>> seen;
        connect(g.get(), &RoastGraph::hovered, g.get(), [&](std::optional<double> x) {
            seen.push_back(x);
            // The owner answers at once and finds the cursor time already set.
            QCOMPARE(g->cursor_x(), x);
            g->set_cursor_info(x ? std::optional<QString>(QStringLiteral("<b>t</b>")) : std::nullopt);
        });
        const QPointF inRor(g->ror.x()->coordToPixel(120), g->ror.rect->rect().center().y());
        hover(*g, inRor);
        QCOMPARE(seen.size(), std::size_t(1));
        QVERIFY(seen[0]);
        QVERIFY(std::abs(*seen[0] - 120) < 1.0);
        QVERIFY(g->cursor->visible());
        QCOMPARE(g->cursor->point1->coords().x(), *seen[0]);
        QCOMPARE(g->cursor->clipAxisRect(), g->temp.rect);
        QVERIFY(g->cursor_chip->visible());
        // Left half: the chip is right of the line, 20 % below the top.
        QCOMPARE(g->cursor_chip->position->coords(), QPointF(*seen[0] + 10, 250 - 200 * 0.2));
        QVERIFY(g->cursor_chip->alignment() & Qt::AlignLeft);
        // Right half: left of the line.
        hover(*g, temp_pixel(*g, 500, 150));
        QVERIFY(g->cursor_chip->alignment() & Qt::AlignRight);
        QVERIFY(std::abs(g->cursor_chip->pixel_rect().right() - g->temp.x()->coordToPixel(*seen.back() - 10)) < 0.5);
        hover(*g, temp_pixel(*g, 500, 150));
        QCOMPARE(seen.size(), std::size_t(3));  // repeated values are emitted too
        // Over the left axis area, still the panel (axes included).
        hover(*g, QPointF(g->temp.rect->outerRect().left() + 3, g->temp.rect->rect().center().y()));
        QVERIFY(seen.back());
        // Outside every panel: everything hides.
        hover(*g, QPointF(1, 1));
        QVERIFY(!seen.back());
        QVERIFY(!g->cursor->visible());
        QVERIFY(!g->cursor_chip->visible());
        QVERIFY(!g->cursor_x());
        // Text without a cursor time is not shown.
        g->set_cursor_info(QStringLiteral("x"));
        QVERIFY(!g->cursor_chip->visible());
        QCOMPARE(spy.size(), int(seen.size()));
    }

    // A pointer at rest over the live graph: new samples and a moved view hand the owner the time now under the
    // pointer, so its read-out never keeps the values of an earlier moment.
    void resting_pointer_follows_samples_and_view() {
        auto g = make_graph();
        g->set_x_range(0, 600);
        Series xs, bt, et, ror;
        auto grow = [&](int until) {
            for (int t = int(xs.size()); t <= until; ++t) {
                xs.push_back(t);
                bt.push_back(100.0 + 0.2 * t);
                et.push_back(NaN);
                ror.push_back(NaN);
            }
            g->set_live(live(xs, bt, et, ror));
        };
        grow(200);
        g->plot()->replot();
        std::vector<std::optional<double>> seen;
        connect(g.get(), &RoastGraph::hovered, g.get(), [&](std::optional<double> x) {
            seen.push_back(x);
            // The owner's read-out: BT at that time, or a dash past the last sample.
            if (!x) return g->set_cursor_info(std::nullopt);
            const bool sampled = *x >= 0 && *x <= xs.back();
            g->set_cursor_info(sampled ? QStringLiteral("BT %1").arg(100.0 + 0.2 * std::round(*x)) : QStringLiteral("BT —"));
        });
        const QPointF rest = temp_pixel(*g, 300, 150);
        hover(*g, rest);
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(g->cursor_info().value_or(QString()), QStringLiteral("BT —"));
        grow(400);   // samples arrive under the resting pointer
        QTRY_COMPARE(g->cursor_info().value_or(QString()), QStringLiteral("BT 160"));
        QVERIFY(std::abs(*g->cursor_x() - 300.0) < 1.0);
        // The time axis grows: the pointer now stands over a later time, and the line with it.
        g->set_x_range(0, 1200);
        QTRY_VERIFY(g->cursor_x() && *g->cursor_x() > 500.0);
        QVERIFY(std::abs(*g->cursor_x() - g->temp.x()->pixelToCoord(rest.x())) < 1e-6);
        QCOMPARE(g->cursor->point1->coords().x(), *g->cursor_x());
        QCOMPARE(g->cursor_info().value_or(QString()), QStringLiteral("BT —"));
        // Off the panels there is nothing to follow.
        hover(*g, QPointF(1, 1));
        const std::size_t n = seen.size();
        grow(500);
        g->plot()->replot();
        QCOMPARE(seen.size(), n);
        QVERIFY(!g->cursor_x());
    }

    void cursor_chip_avoids_event_chips() {
        auto g = make_graph();
        g->set_x_range(0, 600);
        g->plot()->replot();
        connect(g.get(), &RoastGraph::hovered, g.get(), [&](std::optional<double> x) {
            g->set_cursor_info(x ? std::optional<QString>(QStringLiteral("<b>1:30</b><br>BT 180°C<br>ET 210°C<br>RoR 9.0<br>HEAT 70%<br>AIR 40%")) : std::nullopt);
        });
        // Event chips close together stack down past 20 % of the panel, where the cursor chip starts;
        // it is pushed 8 px below the lowest one it meets.
        EventMarks ev;
        double x = 100;
        for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::FC_END,
                             RoastEvent::SC_START, RoastEvent::DROP})
            ev[e] = {x += 5, 200};
        g->set_events(ev, 200);
        g->plot()->replot();
        hover(*g, temp_pixel(*g, 95, 70));
        const QRectF mine = g->cursor_chip->pixel_rect();
        double lowest = 0;
        for (const RichTextItem* c : chips(*g)) {
            QVERIFY(!c->pixel_rect().intersects(mine.adjusted(-4, -4, 4, 4)));
            lowest = std::max(lowest, c->pixel_rect().bottom());
        }
        QVERIFY(std::abs(mine.top() - (lowest + 8)) < 0.5);
    }

    void theme_change_recolours_owner_text() {
        auto g = make_graph("dark");
        connect(g.get(), &RoastGraph::hovered, g.get(), [&](std::optional<double> x) {
            if (!x) return g->set_cursor_info(std::nullopt);
            g->set_cursor_info(QStringLiteral("<span style=\"color:%1\">BT 180°C</span> <span style=\"color:#123456\">x</span>")
                                   .arg(theme::color(QStringLiteral("INK")).text()));
        });
        hover(*g, temp_pixel(*g, 200, 150));
        QVERIFY(g->cursor_chip->html().contains(QStringLiteral("#e6ebed")));
        theme::apply("light", qApp);
        QVERIFY(g->cursor_chip->html().contains(QStringLiteral("#17212b")));
        QVERIFY(!g->cursor_chip->html().contains(QStringLiteral("#e6ebed")));
        QVERIFY(g->cursor_chip->html().contains(QStringLiteral("#123456")));  // not a palette colour: kept
        QCOMPARE(g->cursor_chip->brush().color().rgb(), token("MIST").rgb());
        QCOMPARE(g->cursor->pen().color().rgb(), token("INK_SOFT").rgb());
        // The event chips come back in the new colours.
        g->set_events({{RoastEvent::CHARGE, {0, 200}}}, 10);
        theme::apply("dark", qApp);
        QVERIFY(chips(*g).at(0)->html().contains(QStringLiteral("#e6ebed")));
        QVERIFY(g->band(RoastGraph::Band::DRY)[0]);
        QCOMPARE(g->band(RoastGraph::Band::DRY)[0]->brush().color().rgb(), QColor(QStringLiteral("#8fae7b")).rgb());
        QVERIFY(std::abs(g->band(RoastGraph::Band::DRY)[0]->brush().color().alphaF() - 0.11) < 0.01);
    }
};
KT_TEST_CLASS(TestGraphCursor)

namespace {

// Counts the redraws that reach the layer it is on.
class DrawCounter : public QCPAbstractItem {
public:
    using QCPAbstractItem::QCPAbstractItem;
    int draws = 0;
    double selectTest(const QPointF&, bool, QVariant*) const override { return -1.0; }

protected:
    void draw(QCPPainter*) override { ++draws; }
};

// Pixels of two images of one size whose colours differ by more than a rounding step.
int differing_pixels(const QImage& a, const QImage& b, QRect* bounds = nullptr, int tolerance = 8) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size()) return -1;
    int n = 0;
    QRect box;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if (p[col] == q[col] || near_colour(p[col], QColor(q[col]), tolerance)) continue;
            ++n;
            box |= QRect(col, row, 1, 1);
        }
    }
    if (bounds) *bounds = box;
    return n;
}

// A graph with curves, bands, event lines and chips, and a hover read-out as the owners give it.
std::unique_ptr<RoastGraph> busy_graph(const char* palette = "dark", QSize size = {900, 600}) {
    auto g = make_graph(palette, size);
    Series xs, bt, et, ror;
    for (int t = 0; t <= 540; t += 2) {
        xs.push_back(t);
        bt.push_back(100.0 + 0.2 * t);
        et.push_back(220.0 - 0.02 * t);
        ror.push_back(12.0 - 0.01 * t);
    }
    g->set_live(live(xs, bt, et, ror));
    g->set_events({{RoastEvent::CHARGE, {0, 200}}, {RoastEvent::DRY_END, {240, 148}}}, 540);
    RoastGraph* raw = g.get();
    QObject::connect(raw, &RoastGraph::hovered, raw, [raw](std::optional<double> x) {
        raw->set_cursor_info(x ? std::optional<QString>(QStringLiteral("<b>t</b><br>BT 190.1°C")) : std::nullopt);
    });
    g->plot()->replot();
    return g;
}

QImage shown(RoastGraph& g) { return g.plot()->grab().toImage(); }

} // namespace

// The graph as painted on screen: what the plot draws, the cursor over it, and nothing left behind.
class TestGraphPaint : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void screen_shows_the_drawing() {
        auto g = busy_graph();
        // Tick labels cached as images land on whole pixels, the export draws them in place: the same here.
        g->plot()->setPlottingHint(QCP::phCacheLabels, false);
        g->plot()->replot();
        const QImage drawn = g->plot()->toPixmap().toImage();
        const QImage screen = shown(*g);
        QCOMPARE(screen.size(), drawn.size());
        QCOMPARE(differing_pixels(screen, drawn), 0);
        // Outside the panels the screen shows the background colour.
        QCOMPARE(QColor(screen.pixel(1, 1)).rgb(), token("SURFACE").rgb());
    }

    void cursor_over_the_drawing_and_gone_after() {
        auto g = busy_graph();
        const QImage before = shown(*g);
        const double x = 300.0;
        hover(*g, temp_pixel(*g, x, 150));
        QVERIFY(g->cursor->visible() && g->cursor_chip->visible());
        const QImage with = shown(*g);
        QRect changed;
        QVERIFY(differing_pixels(with, before, &changed) > 0);
        // Only the line and the chip beside it change, and the line shows down the temperature panel.
        const QRect panel = g->temp.rect->rect();
        const double line = g->temp.x()->coordToPixel(x);
        const QRectF expected = g->cursor_chip->pixel_rect().united(QRectF(line - 2, panel.top(), 4, panel.height()));
        QVERIFY2(expected.adjusted(-2, -2, 2, 2).contains(QRectF(changed)),
                 qPrintable(QStringLiteral("changed %1,%2 %3x%4").arg(changed.x()).arg(changed.y()).arg(changed.width()).arg(changed.height())));
        const QRect strip(int(line) - 1, panel.top(), 3, panel.height());
        QVERIFY(differing_pixels(with.copy(strip), before.copy(strip)) > panel.height() / 4);
        // A full redraw keeps the cursor where it is.
        g->plot()->replot();
        QCOMPARE(differing_pixels(shown(*g), with), 0);
        // Leaving the panels takes line and chip away, after a full redraw too.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(g->plot(), &leave);
        QVERIFY(!g->cursor->visible());
        QCOMPARE(differing_pixels(shown(*g), before), 0);
        g->plot()->replot();
        QCOMPARE(differing_pixels(shown(*g), before), 0);
    }

    void cursor_move_redraws_the_cursor_alone() {
        auto g = busy_graph();
        auto* counter = new DrawCounter(g->plot());
        counter->setLayer(QStringLiteral("main"));
        g->plot()->replot();
        const int after_replot = counter->draws;
        QVERIFY(after_replot > 0);
        for (double x : {100.0, 200.0, 400.0}) hover(*g, temp_pixel(*g, x, 150));
        shown(*g);
        QCOMPARE(counter->draws, after_replot);
        g->plot()->replot();
        QCOMPARE(counter->draws, after_replot + 1);
    }

    // The operate screen hands a running batch over sample by sample: grown that way, with a redraw after
    // each step and the views widening as the batch runs on, the graph holds and shows exactly what the whole
    // batch handed over at once gives, gaps bridged afterwards and the rate of rise from TP included.
    void batch_grown_sample_by_sample_draws_the_whole_batch_data() {
        QTest::addColumn<int>("bridge");
        QTest::addColumn<int>("step");
        QTest::newRow("bridge 2, one sample a step") << 2 << 1;
        QTest::newRow("no bridge, seven samples a step") << 0 << 7;
        QTest::newRow("bridge 3, one sample a step") << 3 << 1;
    }
    void batch_grown_sample_by_sample_draws_the_whole_batch() {
        QFETCH(int, bridge);
        QFETCH(int, step);
        LiveCurves whole;
        whole.bridge_samples = bridge;
        for (int i = 0; i < 900; ++i) {
            const double t = i;
            whole.xs.push_back(t);
            // Gaps of 1 to 4 samples here and there, one in ET alone; a wobble the column reduction must keep.
            const bool gap = (i % 97 >= 90 && i % 97 < 90 + (i / 97) % 5) || i == 899;
            whole.bt.push_back(gap ? NaN : 90.0 + 0.16 * t + 1.5 * std::sin(t / 3.0));
            whole.et.push_back(i % 53 == 7 ? NaN : 230.0 - 0.02 * t + std::cos(t / 5.0));
            whole.ror.push_back(i < 60 ? NaN : 9.6 + 2.0 * std::sin(t / 17.0));
            whole.drum.push_back(180.0 + 0.05 * t);
            whole.aux.push_back(i % 31 == 0 ? NaN : 60.0 + 0.01 * t);
        }
        const auto part = [&](std::size_t from, std::size_t to) {
            LiveCurves c;
            c.bridge_samples = bridge;
            for (auto [out, in] : {std::pair{&c.xs, &whole.xs}, {&c.bt, &whole.bt}, {&c.et, &whole.et}, {&c.ror, &whole.ror},
                                   {&c.drum, &whole.drum}, {&c.aux, &whole.aux}})
                out->assign(in->begin() + std::ptrdiff_t(from), in->begin() + std::ptrdiff_t(to));
            return c;
        };
        auto grown = busy_graph();
        auto at_once = busy_graph();
        for (RoastGraph* g : {grown.get(), at_once.get()}) {
            g->set_aux_label(QStringLiteral("AUX"));
            g->set_x_range(0, 600);
        }
        grown->set_live(part(0, 5));
        for (std::size_t n = 5; n < whole.xs.size();) {
            const std::size_t to = std::min(whole.xs.size(), n + std::size_t(step));
            grown->append_live(part(n, to));
            n = to;
            grown->ensure_visible(whole.xs[n - 1], whole.bt[n - 1]);
            grown->plot()->replot();
        }
        at_once->set_live(whole);
        at_once->ensure_visible(whole.xs.back(), *std::max_element(whole.bt.begin(), whole.bt.end() - 1));
        at_once->temp.x()->setRange(grown->temp.x()->range());
        at_once->temp.y()->setRange(grown->temp.y()->range());
        QCOMPARE(grown->ror_y_range(), at_once->ror_y_range());
        const auto same = [](const QCPGraph* a, const QCPGraph* b) {
            const auto pa = points(a), pb = points(b);
            if (pa.size() != pb.size()) return false;
            for (std::size_t i = 0; i < pa.size(); ++i)
                if (pa[i].first != pb[i].first || !(pa[i].second == pb[i].second || (std::isnan(pa[i].second) && std::isnan(pb[i].second))))
                    return false;
            return true;
        };
        QVERIFY(same(grown->bt_curve, at_once->bt_curve));
        QVERIFY(same(grown->et_curve, at_once->et_curve));
        QVERIFY(same(grown->ror_curve, at_once->ror_curve));
        QVERIFY(same(grown->drum_curve, at_once->drum_curve));
        QVERIFY(same(grown->aux_curve, at_once->aux_curve));
        QCOMPARE(grown->now_dot_point().has_value(), at_once->now_dot_point().has_value());
        grown->plot()->replot();
        at_once->plot()->replot();
        QCOMPARE(differing_pixels(shown(*grown), shown(*at_once), nullptr, 0), 0);
        // What the curves kept of their strokes shows the pixels of every curve stroked whole on the screen, but
        // where Qt's fill of one dash group blends a pixel twice (the kept stroke, blended once, rounds that
        // pixel one step apart): never more than one step, at a few pixels at most.
        {
            set_curve_images(false);
            const auto images_back = qScopeGuard([] { set_curve_images(true); });
            at_once->plot()->replot();
            const QImage kept = shown(*grown), whole_strokes = shown(*at_once);
            QCOMPARE(differing_pixels(kept, whole_strokes, nullptr, 2), 0);  // one step of one channel
            QVERIFY(differing_pixels(kept, whole_strokes, nullptr, 0) <= 2);
        }
        at_once->plot()->replot();
        // The graph also draws afresh: the same picture after the view moved away and back.
        const QCPRange view = grown->temp.x()->range();
        grown->set_x_range(0, 300);
        grown->plot()->replot();
        grown->temp.x()->setRange(view);
        grown->plot()->replot();
        QCOMPARE(differing_pixels(shown(*grown), shown(*at_once), nullptr, 0), 0);
    }

    void grid_as_the_library_draws_it_data() {
        QTest::addColumn<QString>("palette");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("high contrast") << QStringLiteral("high_contrast");
    }
    void grid_as_the_library_draws_it() {
        QFETCH(QString, palette);
        auto g = busy_graph(qPrintable(palette));  // bands below, curves on the grid's layer
        g->set_x_range(-60, 590);  // a zero line in view, ticks that moved since the first layout
        g->ror.y()->setRange(-10, 30);
        g->set_power_curve({0, 590}, {100, 200});  // an axis drawn after the grid on its layer
        g->set_power_visible(true);
        g->plot()->replot();
        const QImage ours = g->plot()->toPixmap().toImage();
        const QImage ours_shown = shown(*g);
        // The library's grids, which keep the pens, back where the lines drawn in their place stand.
        std::vector<QCPGrid*> library;
        for (const RoastGraph::Panel* p : {&g->temp, &g->ror, &g->heat})
            for (QCPAxis* axis : {p->x(), p->y()}) library.push_back(axis->grid());
        QCPLayer* main = g->plot()->layer(QStringLiteral("main"));
        // As the library orders them: each panel's grid lines before its top and right axes (the power axis).
        const QList<QCPLayerable*> children = main->children();
        int panel = 0;
        for (const RoastGraph::Panel* p : {&g->temp, &g->ror, &g->heat}) {
            ++panel;
            for (QCPAxis* axis : {p->rect->axis(QCPAxis::atTop), p->rect->axis(QCPAxis::atRight)}) {
                const qsizetype at = children.indexOf(axis);
                QVERIFY(at >= 0);
                const auto lines = std::count_if(children.begin(), children.begin() + at, [](QCPLayerable* l) {
                    return QByteArray(l->metaObject()->className()) == "QCPLayerable";
                });
                QCOMPARE(int(lines), 2 * panel);
            }
        }
        QCPLayer* aside = g->plot()->layer(QStringLiteral("overlay"));
        std::vector<QCPLayerable*> order;
        std::size_t next = 0;
        for (QCPLayerable* child : main->children()) {
            if (QByteArray(child->metaObject()->className()) != "QCPLayerable") {
                order.push_back(child);
                continue;
            }
            QVERIFY(next < library.size());
            child->setVisible(false);
            order.push_back(library[next++]);
        }
        QCOMPARE(next, library.size());
        for (QCPLayerable* l : order) l->setLayer(aside);
        for (QCPLayerable* l : order) l->setLayer(main);
        g->plot()->replot();
        QCOMPARE(differing_pixels(g->plot()->toPixmap().toImage(), ours, nullptr, 0), 0);
        QCOMPARE(differing_pixels(shown(*g), ours_shown, nullptr, 0), 0);
        // Not two empty grids: without any, the picture differs.
        for (QCPGrid* l : library) l->setVisible(false);
        g->plot()->replot();
        QVERIFY(differing_pixels(g->plot()->toPixmap().toImage(), ours) > 1000);
    }

    void bands_as_the_library_draws_them_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("900 x 600") << QSize(900, 600);
        QTest::newRow("odd rows and band edges between pixels") << QSize(1003, 701);
    }
    void bands_as_the_library_draws_them() {
        QFETCH(QSize, size);
        auto g = busy_graph("dark", size);
        g->set_x_range(0, 583.3);
        g->plot()->replot();
        const QImage exported = g->plot()->toPixmap().toImage();
        const QImage screen = shown(*g);
        // The library's own rectangles in the bands' places, in their order, the bands hidden.
        int replaced = 0;
        for (RoastGraph::Band b : {RoastGraph::Band::DRY, RoastGraph::Band::BROWNING, RoastGraph::Band::DEVELOP}) {
            for (QCPItemRect* band : g->band(b)) {
                if (!band) continue;
                auto* plain = new QCPItemRect(g->plot());
                plain->setLayer(band->layer());
                plain->setClipAxisRect(band->clipAxisRect());
                plain->setAntialiased(band->antialiased());
                for (auto [to, from] : {std::pair{plain->topLeft, band->topLeft}, std::pair{plain->bottomRight, band->bottomRight}}) {
                    to->setAxes(from->keyAxis(), from->valueAxis());
                    to->setAxisRect(from->axisRect());
                    to->setTypeX(from->typeX());
                    to->setTypeY(from->typeY());
                    to->setCoords(from->coords());
                }
                plain->setPen(band->pen());
                plain->setBrush(band->brush());
                band->setVisible(false);
                ++replaced;
            }
        }
        QCOMPARE(replaced, 6);  // the drying and browning bands on all three panels
        g->plot()->replot();
        QCOMPARE(differing_pixels(g->plot()->toPixmap().toImage(), exported, nullptr, 0), 0);
        QCOMPARE(differing_pixels(shown(*g), screen, nullptr, 0), 0);
        // Not two pictures without bands: without them, the picture differs.
        for (QCPLayerable* l : g->plot()->layer(QStringLiteral("bands"))->children()) l->setVisible(false);
        g->plot()->replot();
        QVERIFY(differing_pixels(g->plot()->toPixmap().toImage(), exported) > 1000);
    }

    void other_layers_show_what_they_hold() {
        // A layer of its own above the graph (the library's overlay) shows an item while it is visible.
        auto g = busy_graph();
        const QImage before = shown(*g);
        auto* mark = new QCPItemRect(g->plot());
        mark->setLayer(QStringLiteral("overlay"));
        mark->setClipToAxisRect(false);
        for (QCPItemPosition* pos : {mark->topLeft, mark->bottomRight}) pos->setType(QCPItemPosition::ptAbsolute);
        mark->topLeft->setCoords(100, 100);
        mark->bottomRight->setCoords(140, 130);
        mark->setPen(Qt::NoPen);
        mark->setBrush(QColor(255, 0, 255));
        g->plot()->replot();
        QImage img = shown(*g);
        QCOMPARE(QColor(img.pixel(120, 115)), QColor(255, 0, 255));
        QRect changed;
        QVERIFY(differing_pixels(img, before, &changed) >= 40 * 30);
        QVERIFY(QRect(99, 99, 43, 33).contains(changed));
        mark->setVisible(false);
        g->plot()->layer(QStringLiteral("overlay"))->replot();
        QCOMPARE(differing_pixels(shown(*g), before), 0);
        mark->setVisible(true);
        g->plot()->layer(QStringLiteral("overlay"))->replot();
        QCOMPARE(QColor(shown(*g).pixel(120, 115)), QColor(255, 0, 255));
    }
};
KT_TEST_CLASS(TestGraphPaint)

#include "tst_roast_graph.moc"
