// Input filter, rate of rise and curve bridging.

#include "engine/input_filter.h"
#include "engine/ror.h"
#include "engine_fixtures.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// Slot 0 of both arrays is the one BT is held against: a BT of 400 is out of range in the cases
// below although the other slots reach 450. A reading may move 25 degrees per second since the
// last accepted one, so 75 degrees after three seconds.
FilterSettings settings()
{
    FilterSettings s;
    s.valid_min = {0.0, 0.0, 0.0, 0.0};
    s.valid_max = {300.0, 450.0, 450.0, 450.0};
    s.spike_limit_c_per_s = 25.0;
    s.max_interval_s = 5.0;
    return s;
}

// "t:v" pairs; "x" for an absent value.
std::vector<std::pair<double, std::optional<double>>> parse_points(const QString& text)
{
    std::vector<std::pair<double, std::optional<double>>> out;
    // Each item must contain a colon, because p[1] is read directly. SkipEmptyParts lets the text
    // be empty or hold extra blanks.
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts)) {
        const QStringList p = item.split(':');
        out.emplace_back(p[0].toDouble(), p[1] == "x" ? std::nullopt : std::optional<double>(p[1].toDouble()));
    }
    return out;
}

// NaN has to be caught first, since converting it to int is undefined. Other values are cut to
// whole numbers, so the expected texts cannot tell 100 from 100.9.
QString num_text(double v) { return std::isnan(v) ? QStringLiteral("nan") : QString::fromStdString(std::to_string(int(v))); }

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name plus
// _data, whose rows QFETCH reads by column name. Renaming one slot or column alone breaks the
// pair.
class InputFilterTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bt_sequence_data()
    {
        QTest::addColumn<QString>("points");
        QTest::addColumn<double>("charge_at");      // device time of CHARGE, -1: none
        QTest::addColumn<double>("transition_at");  // device time of the charge transition, -1: none
        QTest::addColumn<QString>("expected");
        // 160 is 59 above 101 after one second and is refused. 102 is then measured from 101, the
        // last accepted value, and passes.
        QTest::newRow("single outlier") << "0:100 1:101 2:160 3:102" << -1.0 << -1.0 << "100 101 nan 102";
        // 190 is 90 above 100 after one second and comes out as NaN, but it is remembered as a
        // candidate. The steps that follow it are 60, 40 and 10, each smaller than the one before,
        // and they are accepted although 60 and 40 are past the plain limit of 25.
        QTest::newRow("step then slower ramp") << "0:100 1:190 2:250 3:290 4:300" << -1.0 << -1.0 << "100 nan 250 290 300";
        // Here the last step is 90 down after one of 40 up, so the run no longer slows and the
        // value is refused.
        QTest::newRow("ramp must slow down") << "0:100 1:190 2:250 3:290 4:200" << -1.0 << -1.0 << "100 nan 250 290 nan";
        QTest::newRow("same device time") << "0:100 0:100 1:101" << -1.0 << -1.0 << "100 nan 101";
        QTest::newRow("charge cooling") << "0:200 1:160 2:125 3:80" << 0.0 << -1.0 << "200 160 125 80";
        // Shortly after CHARGE a faster fall is allowed: 40, 35 and 45 in a second pass in the row
        // above, while 60 fails here. 130 passes because it is 70 below the last accepted 200
        // after two seconds, 35 per second.
        QTest::newRow("charge fall too fast") << "0:200 1:140 2:130" << 0.0 << -1.0 << "200 nan 130";
        QTest::newRow("no charge, no cooling") << "0:200 1:160" << -1.0 << -1.0 << "200 nan";
        QTest::newRow("cooling ends 10 s after charge") << "0:200 11:200 12:160" << 0.0 << -1.0 << "200 200 nan";
        QTest::newRow("charge transition takes any fall") << "0:200 1:80" << -1.0 << 1.0 << "200 80";
        QTest::newRow("candidate confirms step") << "0:100 1:190 3:250" << -1.0 << -1.0 << "100 nan 250";
        // 400 is out of range and wipes the remembered 190. 250 is then judged from 100 alone, and
        // 150 degrees in three seconds is past the allowed 75. In the row above the candidate
        // survives and the same 250 is accepted.
        QTest::newRow("out of range clears candidate") << "0:100 1:190 2:400 3:250" << -1.0 << -1.0 << "100 nan nan nan";
        QTest::newRow("first in-range value accepted") << "0:500 1:280" << -1.0 << -1.0 << "nan 280";
        QTest::newRow("absent keeps last accepted") << "0:100 1:x 2:101" << -1.0 << -1.0 << "100 nan 101";
        // 70 degrees in three seconds stay below 3 * 25 = 75.
        QTest::newRow("longer gap allows more") << "0:100 3:170" << -1.0 << -1.0 << "100 170";
    }
    void bt_sequence()
    {
        QFETCH(QString, points);
        QFETCH(double, charge_at);
        QFETCH(double, transition_at);
        QFETCH(QString, expected);
        // One filter serves the whole row, because its verdicts depend on the samples it has
        // already seen. A new one for each sample would accept every jump within range.
        InputFilter f(settings());
        QStringList got;
        for (const auto& [t, v] : parse_points(points)) {
            Sample s(t);
            if (v) s = s.with(Signal::BT, *v);
            std::optional<double> elapsed;
            // The sample at the moment of CHARGE still gets no elapsed time; the first later one
            // does. With charge_at at -1 the value stays empty for the whole row.
            if (charge_at >= 0 && t > charge_at) elapsed = t - charge_at;
            const Sample out = f.apply(s, elapsed, t == transition_at);
            // BT must be present in the output even where the input had none; an absent reading
            // shows up as NaN, not as a missing signal.
            QVERIFY(out.has(Signal::BT));
            QCOMPARE(out.t(), t);
            got << num_text(out.raw(Signal::BT).value());
        }
        QCOMPARE(got.join(' '), expected);
    }

    void signals_are_independent()
    {
        InputFilter f(settings());
        // The first sample only sets the starting values. In the next one, a second later, BT
        // jumps by 80 and is refused while ET moves by 10 and passes, so one signal's refusal must
        // not spill over to another.
        f.apply(Sample(0).with(Signal::BT, 100).with(Signal::ET, 200).with(Signal::HEAT, 50), std::nullopt);
        const Sample out = f.apply(Sample(1).with(Signal::BT, 180).with(Signal::ET, 210).with(Signal::HEAT, 95),
                                   std::nullopt);
        QVERIFY(std::isnan(*out.raw(Signal::BT)));
        QCOMPARE(*out.raw(Signal::ET), 210.0);
        QCOMPARE(*out.raw(Signal::HEAT), 95.0);      // not a temperature: untouched
        QVERIFY(std::isnan(*out.raw(Signal::DRUM_TEMP)));  // absent temperature comes out as NaN
    }

    void settings_come_from_traits()
    {
        const FilterSettings s = FilterSettings::from_traits(test::semi_hot_air_traits());
        QCOMPARE(s.valid_max[0], 300.0);
        QCOMPARE(s.spike_limit_c_per_s, 25.0);
        QCOMPARE(s.max_interval_s, 5.0);
    }
};
KT_TEST_CLASS(InputFilterTest)

class RateOfRiseTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void trailing()
    {
        std::vector<double> t, v;
        for (int i = 0; i <= 20; ++i) {
            t.push_back(i);
            // A rise of 2 degrees per second, which is the 120 per minute expected below.
            v.push_back(100 + 2.0 * i);
        }
        QCOMPARE(trailing_ror(t, v), 120.0);
        // Only the window counts: a different past does not change the value.
        std::vector<double> bent = v;
        // The last sample is at 20 s, so a window of 15 s reaches back to 5 s. Samples 0 to 4 lie
        // just outside it and may hold anything.
        for (int i = 0; i < 5; ++i) bent[std::size_t(i)] = 0.0;
        QCOMPARE(trailing_ror(t, bent, 15.0), 120.0);
        // The sample exactly one window back is included.
        bent[5] = 0.0;
        QVERIFY(trailing_ror(t, bent, 15.0) != 120.0);
        // NaN readings are skipped.
        std::vector<double> gaps = v;
        // The readings that remain still lie on the same straight line, so leaving two out cannot
        // change the slope.
        gaps[18] = gaps[19] = std::nan("");
        QCOMPARE(trailing_ror(t, gaps), 120.0);
        // A later start through a subspan, without copying.
        QVERIFY(std::isnan(
            trailing_ror(std::span<const double>(t).subspan(19), std::span<const double>(v).subspan(19))));
    }

    void not_computable_data()
    {
        QTest::addColumn<QString>("times");
        QTest::addColumn<QString>("temps");
        QTest::newRow("empty") << "" << "";
        // Two finite readings are too few for a slope, however many samples there are. The
        // two-sample subspan in trailing() gives NaN for the same reason.
        QTest::newRow("two finite points") << "0 1 2" << "1 nan 3";
        // With no spread in time a fitted slope would divide by zero.
        QTest::newRow("same time") << "5 5 5" << "1 2 3";
    }
    void not_computable()
    {
        QFETCH(QString, times);
        QFETCH(QString, temps);
        std::vector<double> t, v;
        for (const QString& x : times.split(' ', Qt::SkipEmptyParts)) t.push_back(x.toDouble());
        for (const QString& x : temps.split(' ', Qt::SkipEmptyParts)) v.push_back(x == "nan" ? std::nan("") : x.toDouble());
        QVERIFY(std::isnan(trailing_ror(t, v)));
    }

    void centered()
    {
        std::vector<double> t, v;
        for (int i = 0; i <= 40; ++i) {
            t.push_back(i);
            v.push_back(double(i) * i);
        }
        // A window of 10 s takes five samples to each side, and the last argument is the first
        // index that gets a value. Indexes 10 to 35 have whole windows within samples 5 to 40; at
        // index 10 the slope is 20 per second, or 1200 per minute. Index 5 sees only samples 5 to
        // 10, and its slope is 15 per second instead of 10.
        const std::vector<double> r = centered_ror(t, v, 10.0, 5);
        QCOMPARE(r.size(), t.size());
        for (int i = 0; i < 5; ++i) QVERIFY(std::isnan(r[std::size_t(i)]));
        // A symmetric window on a parabola gives the exact derivative.
        for (int i = 10; i <= 35; ++i) QCOMPARE(r[std::size_t(i)], 2.0 * i * 60.0);
        // At the start index the window reaches back no further than the start: samples 5..10.
        QCOMPARE(r[5], ls_slope(t, v, 5, 11));
        // Index 0 uses only samples up to half a window later.
        QCOMPARE(centered_ror(t, v, 10.0)[0], ls_slope(t, v, 0, 6));
        // A start equal to the length leaves no index to compute, yet the result keeps its full
        // size.
        for (double x : centered_ror(t, v, 10.0, t.size())) QVERIFY(std::isnan(x));
    }

    void bridge()
    {
        const double n = std::nan("");
        const std::vector<double> t = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        const std::vector<double> v = {n, 10, n, n, 40, n, n, n, 80, 90, n, n};
        // With a limit of two samples only the gap at 2 and 3 is filled, from 10 to 40 in steps of
        // 10. The gap of three is too long, and those at either end have a finite neighbour on one
        // side only.
        const std::vector<double> out = bridge_curve(t, v, 2);
        const std::vector<double> want = {n, 10, 20, 30, 40, n, n, n, 80, 90, n, n};
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) QVERIFY2(std::isnan(out[i]), qPrintable(QString::number(i)));
            else QCOMPARE(out[i], want[i]);
        }
        const std::vector<double> same = bridge_curve(t, v, 0);
        for (std::size_t i = 0; i < v.size(); ++i) QCOMPARE(std::isnan(same[i]), std::isnan(v[i]));
        // Uneven spacing interpolates in time, not by position.
        const std::vector<double> out2 = bridge_curve(std::vector<double>{0, 1, 4}, std::vector<double>{0, n, 40}, 1);
        // One second out of four gives a quarter of the way from 0 to 40, so 10. Halfway by
        // position would give 20.
        QCOMPARE(out2[1], 10.0);
    }

    // A device outage leaves at most a couple of empty samples followed by silence: counted in samples it
    // looks short, measured in time it is not.
    void bridge_in_time_data()
    {
        QTest::addColumn<QList<double>>("times");
        QTest::addColumn<int>("maxSamples");
        QTest::addColumn<bool>("bridged");
        QTest::newRow("stall of 56 s after two empty samples")
            << QList<double>{0, 1, 2, 3, 4, 5, 6, 63, 64, 65, 66} << 2 << false;
        QTest::newRow("two empty samples at the normal rate") << QList<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 2 << true;
        QTest::newRow("slow sampling, two empty samples") << QList<double>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20} << 2 << true;
        // The gap runs from 4 s to 7.5 s, 3.5 steps where two empty samples normally take three,
        // and is still bridged. In the first row it runs from 4 s to 63 s.
        QTest::newRow("late reads within half a step") << QList<double>{0, 1, 2, 3, 4, 5.4, 6.4, 7.5, 8, 9, 10} << 2 << true;
        QTest::newRow("a wide limit, then 24 s of silence") << QList<double>{0, 1, 2, 3, 4, 5, 6, 30, 31, 32, 33} << 5 << false;
    }
    void bridge_in_time()
    {
        QFETCH(QList<double>, times);
        QFETCH(int, maxSamples);
        QFETCH(bool, bridged);
        const double n = std::nan("");
        // Samples 5 and 6 are empty; the gap ends at index 7.
        const std::vector<double> t(times.begin(), times.end());
        const std::vector<double> v = {10, 11, 12, 13, 14, n, n, 40, 41, 42, 43};
        const std::vector<double> out = bridge_curve(t, v, maxSamples);
        // The two checks together refuse a half-filled gap: with one of the samples finite and the
        // other NaN, one of them fails whichever result the row expects.
        QCOMPARE(std::isfinite(out[5]) && std::isfinite(out[6]), bridged);
        QCOMPARE(std::isnan(out[5]) && std::isnan(out[6]), !bridged);
        // 26 is the rise from 14 to 40 across the gap. For the late reads this gives 14 + 26 * 1.4
        // / 3.5 = 24.4.
        if (bridged) QCOMPARE(out[5], 14.0 + 26.0 * (t[5] - t[4]) / (t[7] - t[4]));
        // The rate of rise drawn beside it stops where the drawn curve stops; rows past its end stay.
        std::vector<double> ror(t.size() + 1, 30.0);
        // The curve is finite at index 0, so this checks that a missing rate stays missing and is
        // not filled in from the curve.
        ror[0] = n;
        const std::vector<double> drawn = ror_beside(ror, out);
        QCOMPARE(drawn.size(), ror.size());
        for (std::size_t i = 0; i < drawn.size(); ++i)
            QCOMPARE(std::isfinite(drawn[i]), i != 0 && (i >= out.size() || std::isfinite(out[i])));
    }
};
KT_TEST_CLASS(RateOfRiseTest)

#include "tst_signal_path.moc"
