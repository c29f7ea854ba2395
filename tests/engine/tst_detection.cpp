// Turning-point and drop detection through the recording session, from small BT tables.

#include "engine/roast_session.h"
#include "engine_fixtures.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>
#include <map>

using namespace kt;

namespace {

// CSV "t,bt[,note]": BT is linear between rows at 1 s; note "spike" makes a single sample that is not
// part of the line, "FCs" marks first crack at that sample. CHARGE is marked at the first sample.
struct Fixture {
    std::vector<std::pair<double, double>> line;
    std::map<int, double> spikes;
    std::vector<int> fc_marks;
};

Fixture parse(const QString& csv)
{
    Fixture f;
    for (const QString& raw : csv.split('\n', Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith("t,")) continue;
        const QStringList c = line.split(',');
        const double t = c[0].toDouble(), bt = c[1].toDouble();
        const QString note = c.size() > 2 ? c[2].trimmed() : QString();
        if (note == "spike") {
            f.spikes[int(t)] = bt;
            continue;
        }
        f.line.emplace_back(t, bt);
        if (note == "FCs") f.fc_marks.push_back(int(t));
    }
    return f;
}

double line_at(const Fixture& f, double t)
{
    for (std::size_t i = 1; i < f.line.size(); ++i) {
        const auto [t0, v0] = f.line[i - 1];
        const auto [t1, v1] = f.line[i];
        if (t <= t1) return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
    }
    return f.line.back().second;
}

const char* CLEAN = R"(t,bt,note
0,200
60,90
240,185
300,196,FCs
420,210
424,195
430,190)";

} // namespace

class DetectionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fixtures_data()
    {
        QTest::addColumn<QString>("csv");
        QTest::addColumn<double>("sensitivity");
        QTest::addColumn<double>("noise");        // alternating ± on every sample
        QTest::addColumn<int>("tp_t");            // -1: no TP
        QTest::addColumn<int>("tp_tolerance");
        QTest::addColumn<int>("tp_reported_t");   // -1: not checked
        QTest::addColumn<int>("drop_t");          // -1: no DROP
        QTest::addColumn<int>("nan_count");

        // TP at the lowest sample, confirmed once BT held 1.5 °C above it for 4 s (91.5 reached at 63 s).
        // The fall after FC starts at 420 s; 10 °C below the peak is first reached at 423 s.
        QTest::newRow("clean roast") << CLEAN << 10.0 << 0.0 << 60 << 0 << 67 << 420 << 0;
        QTest::newRow("noisy roast") << CLEAN << 10.0 << 0.4 << 60 << 2 << -1 << 420 << 0;
        QTest::newRow("early turning point") << "0,200\n30,120\n200,190\n300,205,FCs\n400,212\n404,196\n410,190"
                                             << 10.0 << 0.0 << 30 << 0 << -1 << 400 << 0;
        // No clear rise within 180 s: the lowest plausible sample so far, reported at 180 s.
        QTest::newRow("late turning point") << "0,200\n100,95\n150,94\n200,94.8\n400,200\n405,202.5,FCs\n410,205\n414,190\n420,188"
                                            << 10.0 << 0.0 << 150 << 0 << 180 << 410 << 0;
        QTest::newRow("implausible minimum") << "0,100\n60,35\n240,120" << 10.0 << 0.0 << -1 << 0 << -1 << -1 << 0;
        // Without FC, the peak must reach 190 °C after TP to arm the detector.
        QTest::newRow("drop armed by peak") << "0,200\n60,90\n400,195\n404,180\n410,175" << 10.0 << 0.0 << 60 << 0 << -1
                                            << 400 << 0;
        QTest::newRow("fall at 170 without FC") << "0,200\n60,90\n400,170\n404,155\n410,150" << 10.0 << 0.0 << 60 << 0
                                                << -1 << -1 << 0;
        // The same 15 °C spread over 20 s never falls 10 °C within the window.
        QTest::newRow("slow fall is not a drop") << "0,200\n60,90\n300,196,FCs\n420,210\n440,195" << 10.0 << 0.0 << 60
                                                 << 0 << -1 << -1 << 0;
        const char* eight = "0,200\n60,90\n300,196,FCs\n420,210\n424,202\n440,201";
        QTest::newRow("8 °C fall, high sensitivity") << eight << 6.0 << 0.0 << 60 << 0 << -1 << 420 << 0;
        QTest::newRow("8 °C fall, medium sensitivity") << eight << 10.0 << 0.0 << 60 << 0 << -1 << -1 << 0;
        QTest::newRow("8 °C fall, low sensitivity") << eight << 15.0 << 0.0 << 60 << 0 << -1 << -1 << 0;
        // A downward spike after FC would be a drop and an upward one a false minimum region; both rejected.
        QTest::newRow("spikes rejected")
            << QString(CLEAN) + "\n150,170,spike\n380,160,spike" << 10.0 << 0.0 << 60 << 0 << 67 << 420 << 2;
        QTest::newRow("spike at the bottom") << QString(CLEAN) + "\n59,20,spike" << 10.0 << 0.0 << 60 << 0 << 67 << 420
                                             << 1;
    }

    void fixtures()
    {
        QFETCH(QString, csv);
        QFETCH(double, sensitivity);
        QFETCH(double, noise);
        QFETCH(int, tp_t);
        QFETCH(int, tp_tolerance);
        QFETCH(int, tp_reported_t);
        QFETCH(int, drop_t);
        QFETCH(int, nan_count);

        const Fixture f = parse(csv);
        SessionOptions o;
        o.drop_sensitivity = sensitivity;
        RoastSession s(o);
        s.start();
        std::optional<int> tp_reported;
        const int end = int(f.line.back().first);
        for (int t = 0; t <= end; ++t) {
            double bt = line_at(f, t) + (t % 2 ? noise : -noise);
            if (auto it = f.spikes.find(t); it != f.spikes.end()) bt = it->second;
            const SessionUpdate up = s.add_sample(test::bt_sample(t, bt));
            if (t == 0) QVERIFY(s.mark(RoastEvent::CHARGE));
            if (std::find(f.fc_marks.begin(), f.fc_marks.end(), t) != f.fc_marks.end()) QVERIFY(s.mark(RoastEvent::FC_START));
            if (std::find(up.auto_events.begin(), up.auto_events.end(), RoastEvent::TP) != up.auto_events.end())
                tp_reported = t;
            if (s.has_event(RoastEvent::DROP)) break;
        }
        const auto tp = s.event_index(RoastEvent::TP);
        if (tp_t < 0) {
            QVERIFY(!tp);
        } else {
            QVERIFY(tp);
            QVERIFY2(std::abs(s.timex()[std::size_t(*tp)] - tp_t) <= tp_tolerance,
                     qPrintable(QString("TP at %1").arg(s.timex()[std::size_t(*tp)])));
            QVERIFY(s.auto_events().count(RoastEvent::TP));
            if (tp_reported_t >= 0) QCOMPARE(tp_reported.value_or(-1), tp_reported_t);
        }
        const auto drop = s.event_index(RoastEvent::DROP);
        if (drop_t < 0) {
            QVERIFY(!drop);
        } else {
            QVERIFY(drop);
            QCOMPARE(s.timex()[std::size_t(*drop)], double(drop_t));
            QVERIFY(s.auto_events().count(RoastEvent::DROP));
        }
        QCOMPARE(int(std::count_if(s.bt().begin(), s.bt().end(), [](double v) { return std::isnan(v); })), nan_count);
    }

    // Direct detector rules the table cannot reach.
    void drop_suppression()
    {
        DropDetector d;
        d.min_points = 3;
        // After an undo at 200 °C, BT falls to 180 and holds 2 °C above that for 3 s: suppression ends early.
        d.suppress(0.0, 200.0);
        double t = 0;
        for (double bt : {195.0, 190.0, 185.0, 180.0, 182.0, 182.0, 182.0, 182.0}) {
            t += 1.0;
            QVERIFY(!d.update(std::int64_t(t), t, bt, true));
        }
        QVERIFY(!d.suppressed());
        QCOMPARE(t, 8.0);  // well before the 15 s rearm time
        // The window restarted with the sample that ended it: two more samples before anything is judged.
        QVERIFY(!d.update(9, 9, 170.0, true));
        QVERIFY(d.update(10, 10, 168.0, true).has_value());

        // A NaN minimum never compares: only the rearm time ends the suppression.
        DropDetector n;
        n.min_points = 3;
        n.suppress(0.0, std::nan(""));
        for (int i = 1; i < 15; ++i) n.update(i, i, 150.0 + i * 3.0, true);
        QVERIFY(n.suppressed());
        n.update(15, 15, 200.0, true);
        QVERIFY(!n.suppressed());
    }

    void turning_point_rules()
    {
        TurningPointDetector d;
        d.start(0.0);
        QVERIFY(!d.update(0, 0, 100.0));
        QVERIFY(!d.update(1, 1, 102.0));
        QVERIFY(!d.update(2, 2, 100.0));   // equal to the minimum: not a new one, and the rise stops
        for (int i = 3; i <= 6; ++i) QVERIFY(!d.update(i, i, 102.0));
        QCOMPARE(d.update(7, 7, 102.0).value_or(-1), 0);
        // A gap larger than max_gap_s restarts the confirmation.
        TurningPointDetector g;
        g.start(0.0);
        g.update(0, 0, 100.0);
        g.update(1, 1, 102.0);
        g.update(2, 2, 102.0);
        QVERIFY(!g.update(3, 6.5, 102.0));
        QVERIFY(!g.update(4, 7.5, 102.0));
        QCOMPARE(g.update(5, 10.5, 102.0).value_or(-1), 0);
    }
};
KT_TEST_CLASS(DetectionTest)

#include "tst_detection.moc"
