// Curve diagnostics on hand-made RoR curves: crash and flick windows, stalls, segments at gaps,
// ET below BT, log targets and the live deviation, with their exact texts.

#include "engine/roast_compare.h"
#include "engine/roast_diagnostics.h"
#include "engine/ror.h"
#include "core/i18n.h"
#include "engine_iv_fixtures.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>
#include <functional>

using namespace kt;
using namespace kt::test;

namespace {

using Opt = std::optional<double>;
using Curve = std::function<double(double)>;

// The two vectors run in parallel. Times left out by a gap are missing from both, so after a gap
// an index no longer equals the second it stands for.
struct Series {
    std::vector<double> t, ror;
};

// One sample per second from 0 to `end`, skipping the times in [gap_from, gap_to).
Series series(const Curve& f, int end = 300, double gap_from = -1, double gap_to = -1)
{
    // `end` itself gets a sample, so the default gives 301 of them. With both gap arguments at -1
    // the skip test can't hold, and the series has no gap.
    Series s;
    for (int i = 0; i <= end; ++i) {
        // The skipped samples are left out altogether, not stored as NaN, so a gap shows up only
        // as a jump in time. With 81 and 87 the neighbours are 80 s and 87 s.
        if (i >= gap_from && i < gap_to) continue;
        s.t.push_back(i);
        s.ror.push_back(f(i));
    }
    return s;
}

QString kinds(const std::vector<Diagnosis>& found)
{
    // Joins the kinds in the order they were found, so a comparison checks order and count as
    // well. No findings give an empty string, which is why quiet rows expect "".
    QStringList out;
    for (const Diagnosis& d : found) out << QString::fromUtf8(std::string(to_string(d.kind)));
    return out.join(',');
}

// Input of one table row: the RoR as a function of seconds, then the marks in seconds. An empty
// mark means the event did not happen. Rows fill it by position, so the order of the members
// matters.
struct Case {
    Curve ror;
    Opt fc, drop, tp;
    double gap_from = -1, gap_to = -1;
};

} // namespace

// QtTest stores column values in QVariant, so Case must be a declared metatype before addColumn
// and QFETCH use it. The macro specialises a Qt template and therefore stands outside the
// anonymous namespace.
Q_DECLARE_METATYPE(Case)

class TestCurveDiagnosis : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findings_data()
    {
        QTest::addColumn<Case>("c");
        QTest::addColumn<QString>("expected");   // kinds in order
        QTest::addColumn<QString>("text");       // text of the first finding
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("value");
        // Shared by the crash and flick rows. The search for a peak starts 30 s before first
        // crack, at 70 s here, so peaks at 75 or 80 s count and one at 65 s does not.
        const Opt fc = 100.0, drop = 200.0;
        // A single high sample at 80 s is the peak: 12.0 - 6.5 = 5.5. The finding carries the time
        // of the peak, not that of the low that follows.
        QTest::newRow("crash in 30 s") << Case{[](double t) { return t == 80 ? 12.0 : t > 80 ? 6.5 : 10.0; }, fc, drop, {}}
                                       << "crash" << "1:20부터 30초 안에 RoR이 5.5 °C/분 급락" << 80.0 << 5.5;
        // Both peaks reach 12.0 and both see 6.5 within 30 s, so the falls are equal. The tie must
        // go to 75 s.
        QTest::newRow("earliest of equal peaks")
            << Case{[](double t) { return t == 75 || t == 78 ? 12.0 : t > 78 ? 6.5 : 10.0; }, fc, drop, {}}
            << "crash" << "1:15부터 30초 안에 RoR이 5.5 °C/분 급락" << 75.0 << 5.5;
        // From 70 s on the curve is flat at 10, so the drop from 20 could be reported only if the
        // peak at 65 s were let in.
        QTest::newRow("peak before fc - 30 s is ignored")
            << Case{[](double t) { return t == 65 ? 20.0 : t > 65 ? 10.0 : 12.0; }, fc, drop, {}} << "" << "" << 0.0 << 0.0;
        // The best 30 s stretch falls only 5.5 * 30 / 45 = 3.7. The long window sees the whole
        // 5.5, which is not enough there although it is enough within 30 s.
        QTest::newRow("slow 5.5 fall over 45 s")
            << Case{[](double t) { return t < 75 ? 12.0 : t > 120 ? 6.5 : 12.0 - (t - 75) * 5.5 / 45.0; }, fc, drop, {}}
            << "" << "" << 0.0 << 0.0;
        // Within 30 s the fall is 4.0, but 60 s hold all of it, and 6.0 is enough for the long
        // window. The curve is level at 12 up to 75 s, so the earliest equal peak is the start of
        // the search, 70 s.
        QTest::newRow("6.0 fall over 45 s uses the long window")
            << Case{[](double t) { return t < 75 ? 12.0 : t > 120 ? 6.0 : 12.0 - (t - 75) * 6.0 / 45.0; }, fc, drop, {}}
            << "crash" << "1:10부터 60초 안에 RoR이 6.0 °C/분 급락" << 70.0 << 6.0;
        // The fall of 6.0 would be a crash on unbroken samples. Here 80 s is followed by 87 s, and
        // a peak is not compared with samples beyond such a gap.
        QTest::newRow("fall across a gap is no crash")
            << Case{[](double t) { return t <= 80 ? 12.0 : 6.0; }, fc, drop, {}, 81, 87} << "" << "" << 0.0 << 0.0;
        // After the crash from 12.0 to 4.0 the rate climbs back to 6.0 at 95 s. That rise of
        // exactly 2.0 is enough for a flick, while the next row's 1.9 is not.
        QTest::newRow("flick")
            << Case{[](double t) { return t == 80 ? 12.0 : t > 80 && t < 95 ? 4.0 : t >= 95 ? 6.0 : 10.0; }, fc, drop, {}}
            << "crash,flick" << "1:20부터 30초 안에 RoR이 8.0 °C/분 급락" << 80.0 << 8.0;
        QTest::newRow("no flick at 1.9")
            << Case{[](double t) { return t == 80 ? 12.0 : t > 80 && t < 95 ? 4.0 : t >= 95 ? 5.9 : 10.0; }, fc, drop, {}}
            << "crash" << "1:20부터 30초 안에 RoR이 8.0 °C/분 급락" << 80.0 << 8.0;
        // Duration is the time between the first and last low sample: 100 to 130 s is 30 s,
        // although it takes 31 samples. The next row ends at 129 s and falls one second short.
        QTest::newRow("stall of 30 s")
            << Case{[](double t) { return t >= 100 && t <= 130 ? 1.5 : 3.0; }, 250.0, 300.0, 60.0}
            << "stall" << "1:40부터 RoR이 2 °C/분 아래로 정체" << 100.0 << 1.5;
        QTest::newRow("29 s is no stall")
            << Case{[](double t) { return t >= 100 && t <= 129 ? 1.5 : 3.0; }, 250.0, 300.0, 60.0} << "" << "" << 0.0 << 0.0;
        // The low stretch lasts 40 s, but counting starts at 60 + 20 = 80 s, which leaves only 20
        // s of it.
        QTest::newRow("stall before TP + 20 s does not count")
            << Case{[](double t) { return t >= 60 && t <= 100 ? 1.5 : 3.0; }, 250.0, 300.0, 60.0} << "" << "" << 0.0 << 0.0;
        // First crack at 250 s splits the low stretch into 20 s before and 15 s after. Neither
        // part is long enough for a stall or a development stall, and the two are not added up.
        QTest::newRow("stall cut at first crack")
            << Case{[](double t) { return t >= 230 && t <= 265 ? 1.5 : 3.0; }, 250.0, 300.0, 60.0} << "" << "" << 0.0 << 0.0;
        // Without samples from 115 to 121 s the pieces last 14 s and 18 s. Joined they would span
        // 40 s and be reported.
        QTest::newRow("stall restarts after a gap")
            << Case{[](double t) { return t >= 100 && t <= 140 ? 1.5 : 3.0; }, 250.0, 300.0, 60.0, 115, 122}
            << "" << "" << 0.0 << 0.0;
        // Low samples after first crack give the development kind instead of a plain stall. The
        // run covers 35 s, yet the expected text says 0:30.
        QTest::newRow("development stall")
            << Case{[](double t) { return t >= 260 && t <= 295 ? 1.0 : 3.0; }, 250.0, 300.0, 60.0}
            << "dev_stall" << "4:20부터 0:30 동안 RoR 1.0 °C/분 이하" << 260.0 << 1.0;
        // With neither first crack nor DROP the stall search goes on to the last sample. The same
        // low stretch can't be a development stall, since there is no first crack to start
        // development.
        QTest::newRow("no first crack: stall to the end, no development stall")
            << Case{[](double t) { return t >= 260 ? 1.0 : 10.0; }, {}, {}, 60.0}
            << "stall" << "4:20부터 RoR이 2 °C/분 아래로 정체" << 260.0 << 1.0;
        // The rate is 1.0 throughout, also for the 50 s between first crack and DROP, so this row
        // shows that the development stall depends on TP too.
        QTest::newRow("no TP: no stall") << Case{[](double t) { return 1.0; }, 250.0, 300.0, {}} << "" << "" << 0.0 << 0.0;
        // The peak at 205 s and its fall of 9.0 lie wholly after DROP at 200 s.
        QTest::newRow("after the drop nothing counts")
            << Case{[](double t) { return t == 205 ? 12.0 : t > 205 ? 3.0 : 10.0; }, fc, drop, {}} << "" << "" << 0.0 << 0.0;
    }
    void findings()
    {
        QFETCH(Case, c);
        QFETCH(QString, expected);
        QFETCH(QString, text);
        QFETCH(double, t);
        QFETCH(double, value);
        const Series s = series(c.ror, 300, c.gap_from, c.gap_to);
        const auto found = diagnose_curve(s.t, s.ror, c.fc, c.drop, c.tp);
        // Comparing the kinds first guards the accesses to found[0] below: a failed QCOMPARE
        // returns, and rows that expect nothing leave at the next line without using their text, t
        // and value.
        QCOMPARE(kinds(found), expected);
        if (found.empty()) return;
        QCOMPARE(found[0].text, text);
        QCOMPARE(found[0].t, t);
        // The falls come from computed slopes, so the value is checked within a small tolerance
        // rather than for exact equality.
        QVERIFY2(qAbs(found[0].value - value) < 1e-9, qPrintable(QString::number(found[0].value)));
    }

    void flick_text()
    {
        // Same curve as the "flick" row, whose table can check only the first finding. The flick
        // comes second and starts at 81 s, the first sample at the low of 4.0, not at 95 s where
        // the rate rises.
        const Series s = series([](double t) { return t == 80 ? 12.0 : t > 80 && t < 95 ? 4.0 : t >= 95 ? 6.0 : 10.0; });
        const auto found = diagnose_curve(s.t, s.ror, 100.0, 200.0, std::nullopt);
        QCOMPARE(found.at(1).text, QStringLiteral("1:21 이후 RoR이 2.0 °C/분 다시 상승"));
        QCOMPARE(found.at(1).t, 81.0);
    }

    void et_below_bt()
    {
        // A flat rate keeps crash and stall findings out, so whatever is reported comes from the
        // two temperature curves. There is no gap, so index and second are the same here.
        const Series s = series([](double) { return 10.0; });
        std::vector<double> bt(s.t.size(), 150.0), et(s.t.size(), 200.0);
        for (std::size_t i = 100; i <= 130; ++i) et[i] = 149.0;
        // Makes one sample 2 °C below BT while the rest are 1 °C below; the finding's value must
        // be the largest difference, not the first or the mean.
        et[120] = 148.0;
        auto found = diagnose_curve(s.t, s.ror, std::nullopt, 200.0, 60.0, nullptr, &bt, &et);
        QCOMPARE(kinds(found), QStringLiteral("et_below_bt"));
        QCOMPARE(found[0].text, QStringLiteral("1:40부터 ET가 BT보다 낮은 상태가 0:30 이어짐"));
        QCOMPARE(found[0].value, 2.0);
        // One sample with ET equal to BT restarts the run.
        et[115] = 150.0;
        // The equal sample leaves runs of 100 to 114 s and 116 to 130 s, 14 s each, and neither is
        // reported.
        found = diagnose_curve(s.t, s.ror, std::nullopt, 200.0, 60.0, nullptr, &bt, &et);
        QCOMPARE(kinds(found), QString());
        // Without TP nothing is looked for.
        et[115] = 149.0;
        QCOMPARE(kinds(diagnose_curve(s.t, s.ror, std::nullopt, 200.0, std::nullopt, nullptr, &bt, &et)), QString());
    }

    // A run past the threshold is reported with the span found, up to its last sample below BT, and
    // the largest difference over all of it.
    void et_below_bt_span_data()
    {
        QTest::addColumn<int>("from");   // ET one below BT on [from, to], 10 below at `dip`
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("dip");
        QTest::addColumn<double>("gap_from");
        QTest::addColumn<double>("gap_to");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        // The run starts 5 s after TP and is reported from there, so this check doesn't wait for
        // TP + 20 s as the stall check does. 275 - 65 = 210 s gives 3:30.
        QTest::newRow("ended by ET above BT") << 65 << 275 << 270 << -1.0 << -1.0
                                             << "1:05부터 ET가 BT보다 낮은 상태가 3:30 이어짐" << 10.0;
        // DROP is at 300 s and its own sample is left out, so the last one counted is 299 s: 199
        // s, or 3:19. The dip at 299 s is still inside.
        QTest::newRow("up to DROP") << 100 << 300 << 299 << -1.0 << -1.0 << "1:40부터 ET가 BT보다 낮은 상태가 3:19 이어짐" << 10.0;
        QTest::newRow("the dip at DROP does not count") << 100 << 300 << 300 << -1.0 << -1.0
                                                         << "1:40부터 ET가 BT보다 낮은 상태가 3:19 이어짐" << 1.0;
        // The samples go from 149 s to 157 s, so the run ends after 49 s and the dip at 180 s
        // doesn't reach its value. The later piece, 157 to 190 s, gives no second finding.
        QTest::newRow("cut by a sample gap") << 100 << 190 << 180 << 150.0 << 157.0
                                            << "1:40부터 ET가 BT보다 낮은 상태가 0:49 이어짐" << 1.0;
    }
    void et_below_bt_span()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, dip);
        QFETCH(double, gap_from);
        QFETCH(double, gap_to);
        QFETCH(QString, text);
        QFETCH(double, value);
        const Series s = series([](double) { return 10.0; }, 300, gap_from, gap_to);
        std::vector<double> bt(s.t.size(), 150.0), et(s.t.size(), 200.0);
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            // Selects by time and not by index, because a gap shifts the two apart. The dip is set
            // afterwards so that it wins over the 149.0 at the same sample.
            if (s.t[i] >= from && s.t[i] <= to) et[i] = 149.0;
            if (s.t[i] == dip) et[i] = 140.0;
        }
        const auto found = diagnose_curve(s.t, s.ror, std::nullopt, 300.0, 60.0, nullptr, &bt, &et);
        QCOMPARE(kinds(found), QStringLiteral("et_below_bt"));
        QCOMPARE(found[0].text, text);
        QCOMPARE(found[0].t, double(from));
        QCOMPARE(found[0].value, value);
    }

    void length_checks()
    {
        // The rate is one value short of the times. Indexing both by the same position would run
        // past its end, so the call must throw before it looks at the data.
        const std::vector<double> t{0, 1, 2}, r{1, 2};
        try {
            diagnose_curve(t, r, std::nullopt, std::nullopt, std::nullopt);
            QFAIL("no error");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("times와 ror의 길이가 같아야 합니다"));
        }
        // The rate now has the right length, so the first check passes and only the short BT curve
        // can cause the error.
        const std::vector<double> r3{1, 2, 3}, bt{1, 2};
        try {
            diagnose_curve(t, r3, std::nullopt, std::nullopt, std::nullopt, nullptr, &bt, &r3);
            QFAIL("no error");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("온도 곡선과 times의 길이가 같아야 합니다"));
        }
    }
};
KT_TEST_CLASS(TestCurveDiagnosis)

class TestLogDiagnosis : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void targets()
    {
        RoastLog log = linear_roast(400.0, 500.0);
        const double dtr = *log.dtr();
        const double drop = *log.event_bt(RoastEvent::DROP);
        // Both targets are derived from the log's own figures, so the differences are known: +3.5
        // points of DTR and -8 °C at DROP. Each is the log's value minus the target.
        log.plan = Json{{"effective", {{"dtr", dtr - 3.5}, {"drop_bt", drop + 8.0}}}};
        DiagnosisResult r = diagnose_log(log);
        QCOMPARE(r.findings.size(), std::size_t(2));
        QCOMPARE(r.findings[0].kind, Finding::TARGET_DTR);
        // First crack at 400 s and DROP at 500 s give 100 / 500 = 20.0 %. Target findings carry
        // the time of DROP.
        QCOMPARE(r.findings[0].text, QStringLiteral("DTR 20.0% · 목표 16.5% 대비 +3.5%p"));
        QCOMPARE(r.findings[0].t, 500.0);
        // The escape takes exactly four hex digits, so the 8 after 2212 is the number itself. The
        // text uses the typographic minus sign and not a hyphen.
        QCOMPARE(r.findings[1].text, QStringLiteral("배출 163°C · 목표 171°C 대비 \u22128°C"));
        QVERIFY(qAbs(r.findings[1].value + 8.0) < 1e-9);
        QCOMPARE(r.info_count(), 2);
        QCOMPARE(r.summary(), QStringLiteral("주의 2개"));

        // Exactly at the limits nothing is reported; booleans and texts are no targets.
        log.plan = Json{{"effective", {{"dtr", dtr - 3.0}, {"drop_bt", drop - 5.0}}}};
        // The differences are 3.0 points and 5.0 °C, which shows that a target must be missed by
        // more than the limit.
        QVERIFY(diagnose_log(log).clean());
        log.plan = Json{{"effective", {{"dtr", true}, {"drop_bt", "208"}}}};
        QVERIFY(diagnose_log(log).clean());
        log.plan = Json();
        QVERIFY(diagnose_log(log).clean());
        QCOMPARE(diagnose_log(log).summary(), QStringLiteral("CLEAN · 크래시/플릭 없음"));
    }

    // Without TP no rate of rise is computed, so the summary says the curve was not examined and
    // why, rather than calling it clean; findings that need no curve still show.
    void summary_says_what_was_examined_data()
    {
        QTest::addColumn<bool>("tp");
        QTest::addColumn<double>("dtr_off");   // DTR target this far below the log's DTR
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("examined");
        QTest::addColumn<bool>("charge");
        QTest::newRow("with TP, clean") << true << 0.0 << "CLEAN · 크래시/플릭 없음" << true << true;
        QTest::newRow("without TP") << false << 0.0 << "곡선 미검사 · TP가 없어 RoR을 보지 않았습니다" << false << true;
        // 4.0 is above the 3.0 point limit, so the target finding appears although the curve was
        // not examined. The summary must then give both the count and the reason.
        QTest::newRow("without TP, a target missed")
            << false << 4.0 << "주의 1개 · 곡선 미검사 · TP가 없어 RoR을 보지 않았습니다" << false << true;
        QTest::newRow("without CHARGE") << true << 0.0 << "곡선 미검사 · 투입이 없어 곡선을 보지 않았습니다" << false << false;
    }
    void summary_says_what_was_examined()
    {
        QFETCH(bool, tp);
        QFETCH(double, dtr_off);
        QFETCH(QString, summary);
        QFETCH(bool, examined);
        QFETCH(bool, charge);
        RoastLog log = linear_roast(400.0, 500.0);
        if (!tp) log.events.erase(RoastEvent::TP);
        if (!charge) log.events.erase(RoastEvent::CHARGE);
        // An offset of 0 leaves the plan as it is. The row without CHARGE uses 0, so dtr() is not
        // dereferenced there.
        if (dtr_off > 0) log.plan = Json{{"effective", {{"dtr", *log.dtr() - dtr_off}}}};
        const DiagnosisResult r = diagnose_log(log);
        QCOMPARE(r.summary(), summary);
        // not_examined holds the reason as text; empty means that the curve was looked at.
        QCOMPARE(r.not_examined.isEmpty(), examined);
    }

    void curve_findings_need_tp_and_charge()
    {
        // A crash in the log's own BT: rising at 10 °C/min, then flat from 15 s before first crack.
        RoastLog log = linear_roast(400.0, 500.0);
        // The log has one sample per second, so index 385 is 15 s before first crack at 400 s.
        // Holding BT at its last value takes the rate from 10 to 0 inside the crash search.
        for (std::size_t i = 385; i < log.bt.size(); ++i) log.bt[i] = log.bt[384];
        log.plan = Json{{"effective", {{"dtr", 10.0}}}};
        DiagnosisResult r = diagnose_log(log);
        QVERIFY(r.has(Finding::CRASH));
        QVERIFY(r.has(Finding::TARGET_DTR));
        // Target findings come after those of the curve, and the summary lists its labels in that
        // order.
        QCOMPARE(r.findings.back().kind, Finding::TARGET_DTR);
        QVERIFY(r.summary().startsWith(QStringLiteral("RoR 크래시")));
        QVERIFY(r.summary().endsWith(QStringLiteral(" · DTR 목표 차이")));
        QVERIFY(r.warn_count() >= 1);

        RoastLog no_tp = log;
        no_tp.events.erase(RoastEvent::TP);
        QVERIFY(!diagnose_log(no_tp).has(Finding::CRASH));
        RoastLog no_charge = log;
        no_charge.events.erase(RoastEvent::CHARGE);
        // Without CHARGE the target is not compared either. clean() is true here because nothing
        // was found, although the summary would say that the curve was not examined.
        QVERIFY(diagnose_log(no_charge).clean());
    }

    // The rate near DROP takes no sample after DROP: a probe falling in the emptying drum makes
    // no crash, and the rate before DROP is that of the roast cut at DROP.
    void rate_near_drop_data()
    {
        QTest::addColumn<double>("fall");   // °C per second after DROP
        QTest::newRow("falling 2 °C/s") << 2.0;
        QTest::newRow("falling 0.5 °C/s") << 0.5;
        QTest::newRow("flat") << 0.0;
    }
    void rate_near_drop()
    {
        QFETCH(double, fall);
        RoastLog log = linear_roast(480.0, 600.0, 10.0, 660.0);
        // Index 600 is DROP, so only later samples change, and the fall grows by `fall` degrees
        // each second from BT at DROP.
        for (std::size_t i = 601; i < log.bt.size(); ++i) log.bt[i] = log.bt[600] - fall * double(i - 600);
        RoastLog cut = log;
        // 601 entries keep samples 0 to 600, DROP included. The three vectors are parallel and
        // must be cut to the same length.
        cut.timex.resize(601);
        cut.bt.resize(601);
        cut.et.resize(601);
        const DiagnosisResult r = diagnose_log(log);
        QVERIFY2(!r.has(Finding::CRASH), qPrintable(r.summary()));
        QVERIFY(r.findings == diagnose_log(cut).findings);
        const auto ror = log_bt_ror(log, 60);
        const auto cut_ror = log_bt_ror(cut, 60);
        // 595 s is 5 s before DROP. A window reaching further ahead than that would mix in the
        // falling samples and pull the rate below 10.
        QCOMPARE(ror[595], cut_ror[595]);
        QVERIFY(std::fabs(ror[595] - 10.0) < 1e-6);
        QVERIFY(std::isnan(ror[601]));
    }

    // A BT step no roast makes (a controller restarted in °F): no rate across it, so no crash;
    // a small real step changes nothing.
    void rate_across_an_impossible_step_data()
    {
        QTest::addColumn<double>("step");
        QTest::addColumn<bool>("impossible");
        QTest::newRow("+170 °C") << 170.0 << true;
        QTest::newRow("-100 °C mid-roast") << -100.0 << true;
        QTest::newRow("-5 °C") << -5.0 << false;
    }
    void rate_across_an_impossible_step()
    {
        QFETCH(double, step);
        QFETCH(bool, impossible);
        RoastLog log = linear_roast(480.0, 600.0, 10.0, 600.0);
        // Shifts the rest of the curve, so there is one jump between 469 and 470 and the slope is
        // 10 °C/min on both sides. The step is named by its first sample after the jump.
        for (std::size_t i = 470; i < log.bt.size(); ++i) log.bt[i] += step;
        QCOMPARE(impossible_bt_steps(log), impossible ? std::vector<std::size_t>{470} : std::vector<std::size_t>{});
        const auto ror = log_bt_ror(log, 60);
        if (impossible) {
            QVERIFY(std::isnan(ror[470]));
            // The samples next to the jump must also show 10, so a window may not take values from
            // its other side. Only 470 itself is left without a rate.
            for (std::size_t i = 61; i < 600; ++i)
                if (i != 470) QVERIFY2(std::fabs(ror[i] - 10.0) < 1e-6, qPrintable(QString::number(i)));
            QVERIFY(!diagnose_log(log).has(Finding::CRASH));
        } else {
            // With a step that a roast can make, the result must equal the plain centred rate
            // sample by sample. NaN is unequal to itself, so positions without a rate need their
            // own test below.
            const auto plain = centered_ror(log.timex, log.bt, log.ror_window(), 60, log.ror_min_points());
            QCOMPARE(ror.size(), plain.size());
            for (std::size_t i = 0; i < ror.size(); ++i)
                QVERIFY(ror[i] == plain[i] || (std::isnan(ror[i]) && std::isnan(plain[i])));
            QVERIFY(ror[470] < 0.0);   // the small step shows in the rate
        }
    }

    void deviation()
    {
        // The limit of 5.0 is included, while 4.99 in either direction gives no alert. The text
        // shows the size and a direction word; the sign stays in `value`.
        QCOMPARE(deviation_alert(5.0)->text, QStringLiteral("기준보다 BT가 5.0 °C 높음"));
        QVERIFY(!deviation_alert(-4.99));
        QVERIFY(!deviation_alert(std::nullopt));
        const auto low = deviation_alert(-6.0);
        QCOMPARE(low->text, QStringLiteral("기준보다 BT가 6.0 °C 낮음"));
        QCOMPARE(low->value, -6.0);
        QCOMPARE(low->t, 0.0);
        QCOMPARE(finding_level(Finding::DEVIATION), std::string_view("warn"));
        QCOMPARE(finding_label(Finding::ET_BELOW_BT), QStringLiteral("ET가 BT보다 낮음"));
        QCOMPARE(finding_from_string("dev_stall"), std::optional<Finding>(Finding::DEV_STALL));
    }
};
KT_TEST_CLASS(TestLogDiagnosis)

class TestComparison : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entries()
    {
        const RoastLog no_fc = linear_roast(std::nullopt, 500.0);
        // Aligning on first crack needs that event, whereas the same log can be aligned on CHARGE.
        // Without CHARGE no entry is made for either alignment, even if first crack is marked.
        QVERIFY(!make_entry(QStringLiteral("a"), no_fc, CompareAlign::FCS));
        QVERIFY(make_entry(QStringLiteral("a"), no_fc, CompareAlign::CHARGE));
        RoastLog no_charge = linear_roast();
        no_charge.events.erase(RoastEvent::CHARGE);
        QVERIFY(!make_entry(QStringLiteral("a"), no_charge, CompareAlign::CHARGE));
        QVERIFY(!make_entry(QStringLiteral("a"), no_charge, CompareAlign::FCS));

        RoastLog no_tp = linear_roast();
        no_tp.events.erase(RoastEvent::TP);
        const auto e = make_entry(QStringLiteral("b"), no_tp);
        QVERIFY(e);
        // A missing TP doesn't prevent an entry. The rate is NaN throughout, while the total time,
        // which needs no TP, is still filled in.
        QVERIFY(std::all_of(e->ror.begin(), e->ror.end(), [](double v) { return std::isnan(v); }));
        QCOMPARE(e->summary.total_s, Opt(500.0));
        QVERIFY(e->diagnosis.clean());
        const auto fcs = make_entry(QStringLiteral("c"), linear_roast(), CompareAlign::FCS);
        // Times are shifted so that first crack is 0. CHARGE, 400 s earlier, becomes -400.
        QCOMPARE(fcs->times.front(), -400.0);
    }

    void deltas_on_first_crack()
    {
        RoastLog a = linear_roast(400.0, 500.0, 10.0);
        RoastLog b = linear_roast(380.0, 480.0, 12.0);
        // The mark is a sample index, which equals seconds here. The comparison points of delta()
        // come from the base, so this mark on `b` makes the first of them.
        b.events[RoastEvent::DRY_END] = 250;
        a.weight_out_g = 0.0;
        const auto entry = make_entry(QStringLiteral("a"), a, CompareAlign::FCS);
        const auto base = make_entry(QStringLiteral("b"), b, CompareAlign::FCS);
        const Delta d = delta(*entry, *base);
        // Differences are entry minus base: 500 - 480 s in total and 400 - 380 s to first crack.
        QCOMPARE(d.total_s, Opt(20.0));
        QCOMPARE(d.fc_s, Opt(20.0));
        QVERIFY(!d.loss_pct);   // the entry has no roasted weight: absent, not zero
        QCOMPARE(d.bt_at.size(), std::size_t(3));
        QCOMPARE(d.bt_at[0].first, QStringLiteral("마이야르"));
        // Dry end of the base is 130 s before its first crack: A at 270 s against B at 250 s.
        QVERIFY(qAbs(*d.bt_at[0].second - (125.0 - 128.0)) < 1e-9);
        // At aligned 0: both first cracks.
        QVERIFY(qAbs(*d.bt_at[1].second - ((90.0 + 10.0 * 340.0 / 60.0) - (90.0 + 12.0 * 320.0 / 60.0))) < 1e-9);
        QVERIFY(d.bt_at[2].second);
    }

    void absent_differences()
    {
        // This log stops at 450 s without a DROP. Both entries are aligned on CHARGE, so the
        // base's DROP at 500 s lies beyond its samples and nothing is extrapolated.
        const auto shortened = make_entry(QStringLiteral("a"), linear_roast(400.0, std::nullopt, 10.0, 450.0));
        const auto base = make_entry(QStringLiteral("b"), linear_roast(400.0, 500.0));
        const Delta d = delta(*shortened, *base);
        QCOMPARE(d.bt_at[2].first, QStringLiteral("배출"));
        QVERIFY(!d.bt_at[2].second);   // the entry ends before the base's drop
        QVERIFY(d.bt_at[1].second);
        // Up to 450 s the two logs are the same line, so at first crack the difference is present
        // and zero, which is not the same as absent.
        QCOMPARE(*d.bt_at[1].second, 0.0);

        const auto no_drop = make_entry(QStringLiteral("c"), linear_roast(400.0, std::nullopt));
        // The roles are swapped: now the base lacks DROP, so that comparison point has no time and
        // its difference is absent, along with the total and the DTR.
        const Delta e = delta(*base, *no_drop);
        QVERIFY(!e.total_s && !e.dtr && !e.bt_at[2].second);
        // bt_at interpolates and refuses gaps.
        RoastLog gap = linear_roast();
        // One NaN sample is enough: 100.5 s lies between 100 and 101 and can't be interpolated.
        // Halfway between two good samples, 200.5 s gives 90 + 10 * 140.5 / 60 = 113.4.
        gap.bt[101] = std::nan("");
        const auto g = make_entry(QStringLiteral("g"), gap);
        QVERIFY(!g->bt_at(100.5));
        QVERIFY(qAbs(*g->bt_at(200.5) - (90.0 + 10.0 * 140.5 / 60.0)) < 1e-9);
        QVERIFY(!g->bt_at(-0.5));
        QVERIFY(!g->bt_at(520.5));
    }
};
KT_TEST_CLASS(TestComparison)

class TestDiagnosisDisplay : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest calls this after each test function, also when a check failed and returned early. The
    // language is global, so the tests that expect Korean texts would break if it stayed English.
    void cleanup() { set_language("ko"); }
    void english()
    {
        // The text is Korean, as a stored finding would have it, and translation happens only when
        // it is displayed.
        const Diagnosis crash{Finding::CRASH, 80.0, 5.5, QStringLiteral("1:20부터 30초 안에 RoR이 5.5 °C/분 급락")};
        set_language("en");
        // Built in English mode only the direction word is English; the display translates the rest.
        const auto high = deviation_alert(5.0);
        QCOMPARE(high->text, QStringLiteral("기준보다 BT가 5.0 °C higher"));
        QCOMPARE(finding_text_for_display(high->text), QStringLiteral("BT is 5.0 °C higher than the reference"));
        QCOMPARE(finding_text_for_display(crash.text), QStringLiteral("RoR fell 5.5 °C/min within 30 s from 1:20"));
        QCOMPARE(finding_label_for_display(Finding::DEV_STALL), QStringLiteral("Development stall"));
        DiagnosisResult infos;
        // With target and ET findings alone the summary gives just their number. As soon as a
        // crash is among them it lists the labels instead.
        infos.findings = {{Finding::TARGET_DTR, 0, 0, {}}, {Finding::ET_BELOW_BT, 0, 0, {}}};
        QCOMPARE(infos.summary(), QStringLiteral("2 notes"));
        DiagnosisResult mixed;
        // The crash appears twice but its label is expected only once, in first position.
        mixed.findings = {crash, {Finding::TARGET_DTR, 0, 0, {}}, crash};
        QCOMPARE(mixed.summary(), QStringLiteral("RoR crash · DTR off target"));
        QCOMPARE(DiagnosisResult{}.summary(), QStringLiteral("CLEAN · no crash or flick"));
    }
};
KT_TEST_CLASS(TestDiagnosisDisplay)

#include "tst_diagnostics.moc"
