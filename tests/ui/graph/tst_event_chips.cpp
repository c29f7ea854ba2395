#include "support/test_main.h"

#include "ui/graph/event_chips.h"
#include "ui/graph/plot_curve.h"

#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <random>

using namespace kt;

namespace {

using Places = std::vector<std::optional<QRectF>>;

// The seven chips of a whole roast (CHARGE, TP, DRY_END, FC_START, FC_END, SC_START, DROP) with widths of
// their texts at 8 pt, the events `spacing` seconds apart on a 12-minute view `width` pixels wide.
struct ChipRoast {
    QRectF panel;
    QRectF title;
    std::vector<ChipRequest> chips;
};

ChipRoast chip_roast(double width, double height, double spacing) {
    ChipRoast r;
    r.panel = QRectF(44.0, 8.0, width, height);
    r.title = QRectF(r.panel.left() + 4.0, r.panel.top() + 1.0, 110.0, 12.0);
    const double widths[] = {120.0, 104.0, 250.0, 150.0, 150.0, 150.0, 170.0};
    int row = 0;
    for (int i = 0; i < 7; ++i) {
        ChipRequest c;
        c.size = QSizeF(widths[i], 16.0);
        c.anchor_x = r.panel.left() + (60.0 + i * spacing) / 720.0 * width;
        if (i == 1) {
            // TP under its BT, low in the panel.
            c.anchor_y = r.panel.bottom() - 0.3 * height;
            c.below_curves_first = true;
        } else {
            c.row = row++;
        }
        r.chips.push_back(c);
    }
    return r;
}

// BT rising from the bottom left to near the top right: the rows it covers between two columns.
CurveRows rising_curve(const QRectF& panel) {
    return [panel](double left, double right) -> std::optional<std::pair<double, double>> {
        auto y = [&](double x) {
            const double f = std::clamp((x - panel.left()) / panel.width(), 0.0, 1.0);
            return panel.bottom() - 0.1 * panel.height() - f * 0.8 * panel.height();
        };
        return std::pair{y(right), y(left)};
    };
}

CurveRows flat_curve(double top, double bottom) {
    return [=](double, double) -> std::optional<std::pair<double, double>> { return std::pair{top, bottom}; };
}

} // namespace

// Every size of panel the screens show at 1024 and 1280 px wide (the dashboard's small graph, the operate
// screen, the log detail) and every spacing of events, with and without a curve to keep off: no chip covers
// another or the title, none leaves its panel, and where the panel has the room every chip shows at its line.
class TestEventChips : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chips_fit_their_panel_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("spacing");
        QTest::addColumn<bool>("curve");
        for (const double width : {300.0, 380.0, 520.0, 700.0, 1100.0})
            for (const double height : {60.0, 120.0, 190.0, 360.0})
                for (const double spacing : {0.0, 8.0, 25.0, 60.0, 110.0})
                    for (const bool curve : {false, true})
                        QTest::addRow("%gx%g, %g s apart%s", width, height, spacing, curve ? ", rising BT" : "")
                            << width << height << spacing << curve;
    }
    void chips_fit_their_panel() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, spacing);
        QFETCH(bool, curve);
        const ChipRoast r = chip_roast(width, height, spacing);
        const Places places = place_event_chips(r.panel, r.title, r.chips, curve ? rising_curve(r.panel) : CurveRows{});
        QCOMPARE(places.size(), r.chips.size());
        const QRectF inside = r.panel.adjusted(CHIP_INSET - 1e-6, CHIP_INSET - 1e-6, 1e-6 - CHIP_INSET, 1e-6 - CHIP_INSET);
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (!places[i]) continue;
            const QRectF& p = *places[i];
            QVERIFY2(inside.contains(p), qPrintable(QStringLiteral("chip %1 leaves the panel").arg(i)));
            QVERIFY2(p.top() >= r.title.bottom() + CHIP_GAP - 1e-6, qPrintable(QStringLiteral("chip %1 on the title").arg(i)));
            QCOMPARE(p.size(), r.chips[i].size);
            for (std::size_t j = 0; j < i; ++j)
                QVERIFY2(!places[j] || !p.intersects(*places[j]), qPrintable(QStringLiteral("chips %1 and %2 overlap").arg(j).arg(i)));
        }
        // A column holding all seven stacked has room for every chip, each at its event line (pulled inside at
        // the right edge).
        const double room = r.panel.bottom() - CHIP_INSET - (r.title.bottom() + CHIP_GAP);
        if (room >= 7 * (16.0 + CHIP_GAP) && width >= 250.0 + 2 * CHIP_INSET) {
            for (std::size_t i = 0; i < places.size(); ++i) {
                QVERIFY2(places[i], qPrintable(QStringLiteral("chip %1 left out").arg(i)));
                const double line = std::min(r.chips[i].anchor_x, r.panel.right() - CHIP_INSET - r.chips[i].size.width());
                QCOMPARE(places[i]->left(), line);
            }
        }
    }

    // Where there is room, a chip starts exactly at its place: even rows right under the title, odd rows one
    // chip lower, TP at its own height; overlapping chips stack downwards with the gap.
    void chips_start_at_their_rows() {
        const QRectF panel(0, 0, 800, 300), title(4, 1, 100, 12);
        const double top = title.bottom() + CHIP_GAP;
        auto chip = [](double x, int row, std::optional<double> y = std::nullopt) {
            ChipRequest c;
            c.size = QSizeF(100, 16);
            c.anchor_x = x;
            c.row = row;
            c.anchor_y = y;
            return c;
        };
        const Places p = place_event_chips(panel, title, {chip(10, 0), chip(300, 1), chip(200, 0, 200.0), chip(350, 2), chip(360, 3)}, {});
        QCOMPARE(p[0]->topLeft(), QPointF(10, top));
        QCOMPARE(p[1]->topLeft(), QPointF(300, top + 16 + CHIP_GAP));
        QCOMPARE(p[2]->topLeft(), QPointF(200, 200));
        QCOMPARE(p[3]->topLeft(), QPointF(350, top));
        // Row 3 lands on the chip of row 1: it stacks below it.
        QCOMPARE(p[4]->topLeft(), QPointF(360, p[1]->bottom() + CHIP_GAP));
        // Near the right edge a chip is pulled inside, ending at the inset.
        const Places edge = place_event_chips(panel, title, {chip(790, 0)}, {});
        QCOMPARE(edge[0]->right(), panel.right() - CHIP_INSET);
    }

    // A chip over BT or ET goes above them, TP below them; where neither side has room it keeps its row.
    void chips_keep_off_the_curves() {
        const QRectF panel(0, 0, 800, 300), title(4, 1, 100, 12);
        ChipRequest row0;
        row0.size = QSizeF(100, 16);
        row0.anchor_x = 100;
        ChipRequest tp = row0;
        tp.anchor_x = 400;
        tp.anchor_y = 150;
        tp.below_curves_first = true;
        const Places p = place_event_chips(panel, title, {row0, tp}, flat_curve(10, 160));
        // Above the curve is no room under the title (10 < 16 + 3): the chip goes below it.
        QCOMPARE(p[0]->top(), 160 + CHIP_GAP);
        QCOMPARE(p[1]->top(), 160 + CHIP_GAP);
        // The second row crosses a curve from 40 down: above it there is room.
        ChipRequest row1 = row0;
        row1.row = 1;
        const Places q = place_event_chips(panel, title, {row1, tp}, flat_curve(40, 160));
        QCOMPARE(q[0]->bottom(), 40 - CHIP_GAP);
        QCOMPARE(q[1]->top(), 160 + CHIP_GAP);
        const Places full = place_event_chips(panel, title, {row0}, flat_curve(0, 300));
        QCOMPARE(full[0]->top(), title.bottom() + CHIP_GAP);
    }

    // A panel with no room left for a chip leaves it out rather than lay it over another or the title.
    void no_room_leaves_chips_out_data() {
        QTest::addColumn<QSizeF>("panel");
        QTest::addColumn<int>("shown");
        QTest::addRow("lower than a chip") << QSizeF(600, 30) << 0;
        QTest::addRow("narrower than a chip") << QSizeF(90, 300) << 0;
        QTest::addRow("one row, chips side by side") << QSizeF(330, 40) << 3;
    }
    void no_room_leaves_chips_out() {
        QFETCH(QSizeF, panel);
        QFETCH(int, shown);
        const QRectF rect(QPointF(0, 0), panel), title(4, 1, 60, 12);
        std::vector<ChipRequest> chips;
        for (int i = 0; i < 5; ++i) {
            ChipRequest c;
            c.size = QSizeF(100, 16);
            c.anchor_x = 10 + i * 5;
            c.row = i;
            chips.push_back(c);
        }
        const Places p = place_event_chips(rect, title, chips, {});
        QCOMPARE(int(std::count_if(p.begin(), p.end(), [](const auto& r) { return r.has_value(); })), shown);
        for (std::size_t i = 0; i < p.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                QVERIFY(!p[i] || !p[j] || !p[i]->intersects(*p[j]));
    }

    // The chips ask a curve for its extremes between two times on every redraw; the curve answers from blocks it
    // keeps as its data is set whole, from an index on (in order or not) or cleared. Each answer must be the one a
    // scan of its samples gives, over blocks' edges, NaN runs and times outside the data.
    void curve_extremes_follow_every_change() {
        QCustomPlot plot;
        QCPGraph* curve = make_curve(plot.axisRect());
        const auto scanned = [&](double x0, double x1) {
            std::optional<std::pair<double, double>> values;
            const auto data = curve->data();
            for (auto it = data->findBegin(x0, true), end = data->findEnd(x1, true); it != end; ++it)
                if (std::isfinite(it->value))
                    values = values ? std::pair{std::min(values->first, it->value), std::max(values->second, it->value)}
                                    : std::pair{it->value, it->value};
            return values;
        };
        std::mt19937 rng(92);
        const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const auto value = [&] { return uniform(0, 9) == 0 ? std::nan("") : double(uniform(-500, 500)) / 4.0; };
        int asked = 0;
        for (int step = 0; step < 400; ++step) {
            const int n = curve->data()->size();
            const int kind = uniform(0, 9);
            if (kind == 0) {
                QVector<double> keys, values;
                for (int i = 0, count = uniform(0, 700); i < count; ++i) {
                    keys << double(i);
                    values << value();
                }
                set_curve_data(curve, keys, values);
            } else if (kind == 1) {
                clear_curve(curve);
            } else {
                // A tail from an index on: usually after the last kept key, now and then before it (the whole is
                // sorted again).
                const int from = uniform(std::max(0, n - 80), n);
                const double start = from == 0 ? 0.0 : (curve->data()->constBegin() + (from - 1))->key + (uniform(0, 7) ? 1.0 : -30.5);
                QVector<double> keys, values;
                for (int i = 0, count = uniform(0, 150); i < count; ++i) {
                    keys << start + i;
                    values << value();
                }
                set_curve_tail(curve, std::size_t(from), keys, values);
            }
            const double last = curve->data()->isEmpty() ? 0.0 : (curve->data()->constEnd() - 1)->key;
            for (int q = 0; q < 12; ++q) {
                const double x0 = double(uniform(-20, int(last) + 20)) + 0.5 * uniform(0, 1);
                const double x1 = x0 + double(uniform(0, 300));
                const auto want = scanned(x0, x1);
                const auto got = curve_values_between(curve, x0, x1);
                QVERIFY2(got == want, qPrintable(QStringLiteral("step %1, %2 samples, %3 to %4").arg(step).arg(curve->data()->size()).arg(x0).arg(x1)));
                asked += want.has_value();
            }
        }
        QVERIFY(asked > 1000);
    }
};
KT_TEST_CLASS(TestEventChips)

#include "tst_event_chips.moc"
