// Reference curve on a small hand-written log: values between samples, deviation, shift and the
// next-event prediction.

#include "engine/reference_curve.h"
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// 21 samples at 1 s; CHARGE at index 2 (so two samples before it), TP 6, DRY_END 10, FC_START 15, DROP 19;
// BT missing at index 9.
RoastLog fixture(bool with_tp = true, bool with_dry_end = true)
{
    // One sample per second makes indices and times easy to convert: time since CHARGE is the
    // index minus 2. Dropping TP or DRY_END gives the variants in which the reference lacks that
    // event.
    RoastLog log;
    log.roast_id = QStringLiteral("0123456789abcdef0123456789abcdef");
    const double nan = std::nan("");
    log.bt = {200, 200, 200, 150, 120, 100, 95, 98, 104, nan, 116, 122, 128, 134, 140, 146, 152, 158, 164, 170, 160};
    // Sized from bt, so the time and temperature series keep equal length when the values are
    // edited.
    for (std::size_t i = 0; i < log.bt.size(); ++i) log.timex.push_back(double(i));
    log.et = std::vector<double>(log.bt.size(), 250.0);
    log.events = {{RoastEvent::CHARGE, 2}, {RoastEvent::FC_START, 15}, {RoastEvent::DROP, 19}};
    if (with_tp) log.events[RoastEvent::TP] = 6;
    if (with_dry_end) log.events[RoastEvent::DRY_END] = 10;
    return log;
}

using Opt = std::optional<double>;

} // namespace

// Lets the optional travel through the QVariant based test table. It has to stand at global scope
// and before the first addColumn<Opt>.
Q_DECLARE_METATYPE(std::optional<double>)

class TestReferenceCurve : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction()
    {
        const ReferenceCurve ref(fixture());
        // Times are counted from CHARGE at index 2, so index 0 becomes -2, TP at 6 becomes 4 and
        // DROP at 19 becomes 17.
        QCOMPARE(ref.times().front(), -2.0);
        QCOMPARE(ref.times()[2], 0.0);
        QCOMPARE(ref.tp_time(), Opt(4.0));
        QCOMPARE(ref.event_times().at(RoastEvent::DROP), 17.0);
        QCOMPARE(ref.event_bt().at(RoastEvent::FC_START), 146.0);
        // The name comes from the explicit argument if there is one, then from the title, and last
        // from the roast id.
        QCOMPARE(ref.name(), QStringLiteral("0123456789abcdef0123456789abcdef"));
        RoastLog titled = fixture();
        titled.title = QStringLiteral("케냐 AA");
        QCOMPARE(ReferenceCurve(titled).name(), QStringLiteral("케냐 AA"));
        QCOMPARE(ReferenceCurve(titled, QStringLiteral("기준")).name(), QStringLiteral("기준"));
        // Rate of rise only from TP on.
        QVERIFY(std::isnan(ref.ror()[5]));
        QVERIFY(std::isfinite(ref.ror()[12]));

        RoastLog no_charge = fixture();
        no_charge.events.erase(RoastEvent::CHARGE);
        QVERIFY_THROWS_EXCEPTION(ReferenceError, ReferenceCurve{no_charge});
        try {
            // The braces matter: with round brackets this statement would declare a variable named
            // no_charge.
            ReferenceCurve{no_charge};
        } catch (const ReferenceError& e) {
            QCOMPARE(e.message(), QStringLiteral("기준 프로파일에 투입 이벤트가 없습니다"));
        }
    }

    void bt_at_data()
    {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("shift");
        QTest::addColumn<Opt>("expected");
        QTest::newRow("at a sample") << 4.0 << 0.0 << Opt(95.0);
        // Halfway between 95 at 4 s and 98 at 5 s.
        QTest::newRow("halfway") << 4.5 << 0.0 << Opt(96.5);
        // A quarter of the way from 150 at 1 s to 120 at 2 s: 150 - 7.5 = 142.5.
        QTest::newRow("quarter") << 1.25 << 0.0 << Opt(142.5);
        QTest::newRow("at the missing sample") << 7.0 << 0.0 << Opt();
        // One neighbour is missing, so there is no value; the gap is not bridged from the samples
        // around it.
        QTest::newRow("next to the missing sample") << 6.5 << 0.0 << Opt();
        QTest::newRow("first sample, before charge") << -2.0 << 0.0 << Opt(200.0);
        // Nothing is extended beyond the ends, here and in the next row: the curve runs from -2 to
        // 18 s.
        QTest::newRow("before the first sample") << -2.5 << 0.0 << Opt();
        QTest::newRow("after the last sample") << 18.5 << 0.0 << Opt();
        // The curve is read at t - shift, here 10 - 6 = 4 s.
        QTest::newRow("shifted") << 10.0 << 6.0 << Opt(95.0);
    }
    void bt_at()
    {
        QFETCH(double, t);
        QFETCH(double, shift);
        QFETCH(Opt, expected);
        const ReferenceCurve ref(fixture());
        QCOMPARE(ref.bt_at(t, shift), expected);
    }

    // The reference's rate near DROP takes no sample after DROP (BT falls from 170 to 160 after it),
    // and there is none after DROP.
    void ror_near_drop_stops_at_drop()
    {
        const ReferenceCurve ref(fixture());
        // BT climbs 6 degrees per second up to DROP, which is 360 per minute. Taking in the 160
        // after DROP would lower the slope.
        QVERIFY2(std::fabs(ref.ror()[18] - 360.0) < 1e-9, qPrintable(QString::number(ref.ror()[18])));
        QVERIFY(std::isnan(ref.ror()[20]));
    }

    void ror_at_follows_the_same_rule()
    {
        const ReferenceCurve ref(fixture());
        QCOMPARE(ref.ror_at(10.0), Opt(ref.ror()[12]));
        // Between two samples the rate is interpolated like BT, so the midpoint is their mean.
        QVERIFY(std::fabs(*ref.ror_at(10.5) - (ref.ror()[12] + ref.ror()[13]) / 2.0) < 1e-12);
        QCOMPARE(ref.ror_at(3.0), Opt());   // before TP
    }

    void shift_deviation_and_tp_delay()
    {
        const ReferenceCurve ref(fixture());
        // The live TP came at 10 s and the reference TP at 4 s, so the reference moves 6 s later.
        QCOMPARE(ref.shift(Alignment::TP, 10.0), 6.0);
        QCOMPARE(ref.shift(Alignment::CHARGE, 10.0), 0.0);
        QCOMPARE(ref.shift(Alignment::TP, std::nullopt), 0.0);
        // The live value minus the reference read at 10 - 6 = 4 s: 100 - 95 = 5.
        QCOMPARE(ref.deviation(10.0, 100.0, 6.0), Opt(5.0));
        QCOMPARE(ref.deviation(10.0, qQNaN(), 6.0), Opt());
        QCOMPARE(ref.deviation(7.0, 100.0), Opt());   // reference value missing
        QCOMPARE(ref.tp_delay(10.0), Opt(6.0));
        QCOMPARE(ref.tp_delay(std::nullopt), Opt());

        // Without a TP in the reference there is nothing to align, so the shift is 0 and the delay
        // has no value. The rate then starts at CHARGE instead.
        const ReferenceCurve no_tp(fixture(false));
        QCOMPARE(no_tp.shift(Alignment::TP, 10.0), 0.0);
        QCOMPARE(no_tp.tp_delay(10.0), Opt());
        QVERIFY(std::isnan(no_tp.ror()[1]));
        // Either index will do, since the very first sample after the start may not yet have
        // enough points for a slope.
        QVERIFY(std::isfinite(no_tp.ror()[2]) || std::isfinite(no_tp.ror()[3]));
    }

    void next_event_data()
    {
        QTest::addColumn<bool>("ref_has_dry_end");
        QTest::addColumn<QString>("done");
        QTest::addColumn<double>("t");
        QTest::addColumn<QString>("expected");   // event word, remaining, ref time, ref BT
        // DRY_END lies 8 s after CHARGE and the shift of 1 s makes it 9, so 4 s remain at t = 5.
        // BT is read from the event's own sample and does not move with the shift.
        QTest::newRow("before dry end") << true << "" << 5.0 << "DRY_END 4 9 116";
        // An overdue event stays the next one, with negative time left, until it is recorded.
        QTest::newRow("dry end overdue") << true << "" << 11.0 << "DRY_END -2 9 116";
        QTest::newRow("after dry end") << true << "DRY_END" << 11.0 << "FCs 3 14 146";
        QTest::newRow("after first crack") << true << "DRY_END FCs" << 15.0 << "DROP 3 18 170";
        QTest::newRow("all recorded") << true << "DRY_END FCs DROP" << 19.0 << "none";
        // An event that the reference lacks is passed over: first crack is at 13 + 1 = 14 s, so 9
        // s remain.
        QTest::newRow("reference lacks dry end") << false << "" << 5.0 << "FCs 9 14 146";
    }
    void next_event()
    {
        QFETCH(bool, ref_has_dry_end);
        QFETCH(QString, done);
        QFETCH(double, t);
        QFETCH(QString, expected);
        const ReferenceCurve ref(fixture(true, ref_has_dry_end));
        std::set<RoastEvent> recorded = {RoastEvent::CHARGE, RoastEvent::TP};
        for (const QString& w : done.split(' ', Qt::SkipEmptyParts))
            recorded.insert(*event_from_string(w.toStdString()));
        // The last argument is the shift that the expected times include.
        const auto n = ref.next_event(t, recorded, 1.0);
        QString got = QStringLiteral("none");
        if (n)
            got = QString::fromUtf8(to_string(n->event).data()) + " " + QString::number(n->remaining_s) + " " +
                  QString::number(n->ref_time_s) + " " + (n->ref_bt ? QString::number(*n->ref_bt) : "-");
        QCOMPARE(got, expected);
    }
};
KT_TEST_CLASS(TestReferenceCurve)

#include "tst_reference.moc"
