// Recording session: event ordering rules, sample handling, control records and the roast log.

#include "core/text_util.h"
#include "engine/roast_session.h"
#include "engine_fixtures.h"
#include "logfile/device_metadata.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

// Reads "CHARGE@2 DROP@10" into pairs and keeps the written order, because the session checks each
// event against those already set. The words must be valid event names: the parsed value is used
// without a check.
std::vector<std::pair<RoastEvent, std::int64_t>> parse_events(const QString& text)
{
    std::vector<std::pair<RoastEvent, std::int64_t>> out;
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts)) {
        const QStringList p = item.split('@');
        out.emplace_back(*event_from_string(u8(p[0])), p[1].toLongLong());
    }
    return out;
}

// Lists the events in the order of ALL_EVENTS, not by index, so a late TP still comes second:
// "CHARGE@2 TP@12 FCs@8".
QString events_text(const RoastSession& s)
{
    QStringList out;
    for (RoastEvent e : ALL_EVENTS)
        if (const auto i = s.event_index(e)) out << qs(to_string(e)) + "@" + QString::number(*i);
    return out.join(' ');
}

// Uses the number of samples as the next time, so it continues a series that has one sample per
// second from 0. A constant BT gives the automatic detection neither a turning point nor a fall.
void add_flat(RoastSession& s, int count, double bt = 150.0)
{
    for (int i = 0; i < count; ++i) s.add_sample(test::bt_sample(double(s.timex().size()), bt));
}

} // namespace

// These tests cover which events a session accepts, and when. Sample processing and the finished
// log are covered by SessionRecordingTest.
class SessionEventsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ordering_data()
    {
        QTest::addColumn<QString>("state");    // "idle": never started, "empty": no samples, else 20 samples
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("op");       // "set EV[@i]", "mark EV", "unmark EV", "undo"
        QTest::addColumn<QString>("message");  // empty: allowed
        QTest::addColumn<QString>("after");    // events afterwards when allowed

        QTest::newRow("not recording") << "idle" << "" << "set CHARGE@0" << "기록을 시작한 뒤 누르세요" << "";
        QTest::newRow("no samples") << "empty" << "" << "set CHARGE" << "아직 샘플이 없습니다" << "";
        // The rows without a state have 20 samples, so the valid indices are 0 to 19.
        QTest::newRow("index out of range") << "" << "" << "set CHARGE@25" << "인덱스 25가 범위를 벗어났습니다" << "";
        QTest::newRow("negative index") << "" << "" << "set CHARGE@-1" << "인덱스 -1가 범위를 벗어났습니다" << "";
        QTest::newRow("charge first") << "" << "" << "set DRY_END@5" << "투입을 먼저 누르세요" << "";
        QTest::newRow("TP needs charge") << "" << "" << "set TP@5" << "투입을 먼저 누르세요" << "";
        // An event must come after CHARGE, not merely not before it: the same sample is refused.
        QTest::newRow("at the charge sample") << "" << "CHARGE@5" << "set DRY_END@5" << "투입보다 앞선 시점에는 기록할 수 없습니다" << "";
        QTest::newRow("FC after drop") << "" << "CHARGE@2 DROP@10" << "set FCs@12" << "배출 뒤에는 로스팅 이벤트를 기록할 수 없습니다" << "";
        // Index 5 lies before the drop, yet TP is refused: once DROP is set, what counts is that
        // it exists, not where the new event would go.
        QTest::newRow("TP after drop") << "" << "CHARGE@2 DROP@10" << "set TP@5" << "배출 뒤에는 로스팅 이벤트를 기록할 수 없습니다" << "";
        // CHARGE cannot be moved by setting it again, unlike DRY_END in the "move dry end" row. It
        // has to be removed first.
        QTest::newRow("charge twice") << "" << "CHARGE@2" << "set CHARGE@4" << "이미 투입했습니다" << "";
        QTest::newRow("FC end needs FC") << "" << "CHARGE@2" << "set FCe@8" << "1차팝을 먼저 기록하세요" << "";
        QTest::newRow("SC end needs SC") << "" << "CHARGE@2" << "set SCe@8" << "2차팝을 먼저 기록하세요" << "";
        QTest::newRow("cooling needs drop") << "" << "CHARGE@2" << "set COOL@8" << "배출을 먼저 기록하세요" << "";
        // Two events in order may not share a sample, so index 8 is already too early.
        QTest::newRow("before an earlier event") << "" << "CHARGE@2 DRY_END@8" << "set FCs@8" << "마이야르보다 앞선 시점에는 기록할 수 없습니다" << "";
        QTest::newRow("after a later event") << "" << "CHARGE@2 FCs@8" << "set DRY_END@9" << "1차팝보다 늦은 시점에는 기록할 수 없습니다" << "";
        // FCs at 5 does not conflict with index 9, so the message names SCs, the event that does.
        QTest::newRow("first offending event named") << "" << "CHARGE@2 FCs@5 SCs@9" << "set DROP@9" << "2차팝보다 앞선 시점에는 기록할 수 없습니다" << "";
        // Here the conflict is with an event that belongs earlier but has a later index, 6 against
        // 5.
        QTest::newRow("earlier event at a later index") << "" << "CHARGE@2 DRY_END@6 SCs@7" << "set FCs@5" << "마이야르보다 앞선 시점에는 기록할 수 없습니다" << "";
        // The event's own old index does not count as a conflict, so it can move freely between
        // its neighbours.
        QTest::newRow("move dry end") << "" << "CHARGE@2 DRY_END@5 FCs@10" << "set DRY_END@7" << "" << "CHARGE@2 DRY_END@7 FCs@10";
        QTest::newRow("FC without dry end") << "" << "CHARGE@2" << "set FCs@9" << "" << "CHARGE@2 FCs@9";
        // TP is exempt from the order of the other events and may even land after first crack; it
        // needs only CHARGE before it.
        QTest::newRow("TP by hand anywhere after charge") << "" << "CHARGE@2 FCs@8" << "set TP@12" << "" << "CHARGE@2 TP@12 FCs@8";
        QTest::newRow("cooling after drop") << "" << "CHARGE@2 DROP@10" << "set COOL@15" << "" << "CHARGE@2 DROP@10 COOL@15";
        // Marking an event that is already set removes it, unlike setting it, which moves it.
        QTest::newRow("mark toggles off") << "" << "CHARGE@2 DRY_END@5" << "mark DRY_END" << "" << "CHARGE@2";
        // Without an index the last sample is used, here 19.
        QTest::newRow("mark sets at last sample") << "" << "CHARGE@2" << "mark FCs" << "" << "CHARGE@2 FCs@19";
        QTest::newRow("unmark charge with events") << "" << "CHARGE@2 DRY_END@5" << "unmark CHARGE" << "다른 이벤트가 있어 투입을 취소할 수 없습니다" << "";
        // TP does not hold CHARGE back as other events do. It has no meaning without CHARGE and is
        // removed together with it.
        QTest::newRow("unmark charge takes TP") << "" << "CHARGE@2 TP@6" << "unmark CHARGE" << "" << "";
        // An end mark needs its start, so the end has to be removed first; the next two rows apply
        // the same rule to SC and DROP.
        QTest::newRow("unmark FC with FC end") << "" << "CHARGE@2 FCs@5 FCe@8" << "unmark FCs" << "1차팝 끝을 먼저 취소하세요" << "";
        QTest::newRow("unmark SC with SC end") << "" << "CHARGE@2 SCs@5 SCe@8" << "unmark SCs" << "2차팝 끝을 먼저 취소하세요" << "";
        QTest::newRow("unmark drop with cooling") << "" << "CHARGE@2 DROP@10 COOL@12" << "unmark DROP" << "냉각 끝을 먼저 취소하세요" << "";
        QTest::newRow("unmark unset event") << "" << "CHARGE@2" << "unmark FCs" << "" << "CHARGE@2";
        // Events can still be corrected after recording has stopped, at least by removing them.
        QTest::newRow("unmark needs no recording") << "stopped" << "CHARGE@2 DRY_END@5" << "unmark DRY_END" << "" << "CHARGE@2";
        QTest::newRow("undo without auto drop") << "" << "CHARGE@2 DROP@10" << "undo" << "자동 감지된 배출이 없습니다" << "";
    }

    void ordering()
    {
        QFETCH(QString, state);
        QFETCH(QString, setup);
        QFETCH(QString, op);
        QFETCH(QString, message);
        QFETCH(QString, after);
        RoastSession s;
        if (state != "idle") s.start();
        // Both the default and the "stopped" state get samples; stopping comes after the setup,
        // which needs a running session.
        if (state != "empty" && state != "idle") add_flat(s, 20);
        // The setup goes through the same checks as the operation under test, so its events must
        // be listed in an order the session accepts.
        for (const auto& [e, i] : parse_events(setup)) s.set_event(e, i);
        if (state == "stopped") s.stop();
        const QString before = events_text(s);

        const QStringList words = op.split(' ');
        QString got;
        try {
            if (words[0] == "undo") {
                s.undo_auto_drop();
            } else {
                const QStringList target = words[1].split('@');
                const RoastEvent e = *event_from_string(u8(target[0]));
                // Left empty when the script gives no "@index", which lets the session choose the
                // sample.
                std::optional<std::int64_t> idx;
                if (target.size() > 1) idx = target[1].toLongLong();
                if (words[0] == "set") s.set_event(e, idx);
                else if (words[0] == "mark") (void)s.mark(e, idx);   // a refused mark is what some scripts check
                else s.unmark(e);
            }
        } catch (const SessionError& err) {
            got = err.message();
        }
        QCOMPARE(got, message);
        // A refused operation must leave the events as they were, so the state is compared even
        // when an error is expected.
        QCOMPARE(events_text(s), message.isEmpty() ? after : before);
    }

    // The Korean object particle depends on the last syllable: 을 after a final consonant, 를 after
    // a vowel. Where the ending is not Hangul, or there is none, both forms are written.
    void object_particle_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("expected");
        QTest::newRow("final consonant") << "1차팝" << "1차팝을";
        QTest::newRow("vowel") << "마이야르" << "마이야르를";
        QTest::newRow("latin") << "TP" << "TP을(를)";
        QTest::newRow("empty") << "" << "을(를)";
    }
    void object_particle()
    {
        QFETCH(QString, word);
        QFETCH(QString, expected);
        QCOMPARE(with_object_particle(word), expected);
    }

    // The search for TP starts anew with each CHARGE. A finished search stays finished until then,
    // so an automatic TP that was removed by hand does not come back by itself.
    void charge_resets_detectors()
    {
        RoastSession s;
        s.start();
        add_flat(s, 5, 200.0);
        QVERIFY(s.mark(RoastEvent::CHARGE));
        // The search begins with the next sample: a fall, the lowest point, a rise.
        for (int i = 0; i < 30; ++i) s.add_sample(test::bt_sample(5 + i, 200.0 - 3.0 * i));
        // BT reaches its lowest value, 113, at 34 s and then climbs 2 degrees per second. TP is
        // placed on the lowest sample, not on the later one that confirms it.
        for (int i = 1; i < 10; ++i) s.add_sample(test::bt_sample(34 + i, 113.0 + 2.0 * i));
        QCOMPARE(s.event_index(RoastEvent::TP).value_or(-1), std::int64_t(34));
        // Removing an automatic TP leaves the detector finished: no new TP on further rising samples.
        s.unmark(RoastEvent::TP);
        add_flat(s, 10, 140.0);
        QVERIFY(!s.has_event(RoastEvent::TP));
        // Removing CHARGE and setting it anew restarts the search.
        s.unmark(RoastEvent::CHARGE);
        // CHARGE now falls on the latest sample, so the earlier turning point lies before it and
        // cannot be found again.
        QVERIFY(s.mark(RoastEvent::CHARGE));
        // A second fall, from 130 to 111, with a rise after it in the next loop, gives the new
        // search a turning point of its own.
        for (int i = 0; i < 20; ++i) s.add_sample(test::bt_sample(double(s.timex().size()), 130.0 - i));
        for (int i = 1; i < 10; ++i) s.add_sample(test::bt_sample(double(s.timex().size()), 111.0 + 2.0 * i));
        QVERIFY(s.has_event(RoastEvent::TP));
    }

    void phase_and_next_event()
    {
        RoastSession s;
        QCOMPARE(s.phase(), Phase::IDLE);
        QVERIFY(!s.next_event());
        s.start();
        QCOMPARE(s.phase(), Phase::PRE_CHARGE);
        add_flat(s, 20);
        // The proposal follows what is missing, so the samples before CHARGE lead to CHARGE
        // itself.
        QCOMPARE(s.next_event().value(), RoastEvent::CHARGE);
        s.set_event(RoastEvent::CHARGE, 2);
        QCOMPARE(s.phase(), Phase::DRYING);
        QCOMPARE(s.next_event().value(), RoastEvent::DRY_END);
        s.set_event(RoastEvent::FC_START, 10);
        // The phase follows the latest stage reached, even though DRY_END was never set.
        QCOMPARE(s.phase(), Phase::DEVELOPMENT);
        QCOMPARE(s.next_event().value(), RoastEvent::DRY_END);   // dry end is still proposed before the drop
        s.set_event(RoastEvent::DRY_END, 6);
        QCOMPARE(s.next_event().value(), RoastEvent::DROP);
        s.set_event(RoastEvent::DROP, 15);
        QCOMPARE(s.phase(), Phase::COOLING);
        // After DROP nothing more is proposed, although COOL could still be recorded.
        QVERIFY(!s.next_event());
        // Event times count from CHARGE: 15 - 2 = 13 s. Samples before it get negative times, as
        // the next line shows.
        QCOMPARE(s.event_time(RoastEvent::DROP).value(), 13.0);
        QCOMPARE(s.time_since_charge(0).value(), -2.0);
        s.stop();
        QCOMPARE(s.phase(), Phase::FINISHED);
        QCOMPARE(QString::fromUtf8(phase_label(Phase::COOLING).ko), QStringLiteral("로스팅 완료"));
    }
};
KT_TEST_CLASS(SessionEventsTest)

class SessionRecordingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refuses_bad_interval()
    {
        SessionOptions o;
        o.sampling_interval = 0.1;   // below the traits' 0.5 s
        try {
            RoastSession s(o);
            QFAIL("accepted");
        } catch (const SessionSetupError& e) {
            QCOMPARE(e.message(), QStringLiteral("샘플 간격이 기종 특성 범위 밖입니다"));
        }
        // NaN is neither below the minimum nor above the maximum, so a plain range comparison
        // would accept it.
        o.sampling_interval = std::nan("");
        QVERIFY_THROWS_EXCEPTION(SessionSetupError, RoastSession{o});
        RoastSession idle;
        // A session that was never started takes no samples.
        QVERIFY_THROWS_EXCEPTION(SessionError, idle.add_sample(test::bt_sample(0, 100)));
    }

    // Stored times must strictly increase even if the device clock stands still or runs backwards,
    // since slopes divide by time differences.
    void sample_times()
    {
        RoastSession s;
        s.start();
        s.add_sample(test::bt_sample(1000.0, 100.0));
        const SessionUpdate same = s.add_sample(test::bt_sample(1000.0, 100.5));
        s.add_sample(test::bt_sample(999.0, 100.5));   // backwards
        s.add_sample(test::bt_sample(1002.0, 101.0));
        QCOMPARE(s.timex()[0], 0.0);
        // Times count from the first sample. One that is not later than its predecessor is placed
        // 0.001 s after it, so the reading at 999 s lands at 0.002.
        QCOMPARE(s.timex()[1], 0.001);
        QCOMPARE(s.timex()[2], 0.002);
        // The small steps do not pile up: once the device clock is ahead again, the true offset of
        // 2 s is used.
        QCOMPARE(s.timex()[3], 2.0);
        // No device time passed: the filter rejects the repeated readings.
        QVERIFY(!same.bt);
        QVERIFY(std::isnan(s.bt()[1]));
        QCOMPARE(s.bt()[3], 101.0);
    }

    void ror_starts_at_tp()
    {
        RoastSession s;
        s.start();
        for (int i = 0; i < 10; ++i) s.add_sample(test::bt_sample(i, 180.0 + i));
        // One degree per second is 60 per minute.
        QCOMPARE(s.bt_ror().back(), 60.0);   // follows the preheat curve before CHARGE
        QVERIFY(s.mark(RoastEvent::CHARGE));
        // Falls 3 degrees per second from 189 to 99, with the lowest sample at index 39.
        for (int i = 10; i < 40; ++i) s.add_sample(test::bt_sample(i, 189.0 - 3.0 * (i - 9)));
        QVERIFY(std::isnan(s.bt_ror().back()));   // between CHARGE and TP
        for (int i = 40; i < 60; ++i) s.add_sample(test::bt_sample(i, 99.0 + 2.0 * (i - 39)));
        const auto tp = s.event_index(RoastEvent::TP);
        // The rise of 2 degrees per second starts from here, so the expected rate is 120 per
        // minute. Any sample of the fall in the window would pull it down.
        QCOMPARE(tp.value_or(-1), std::int64_t(39));
        // Only samples from TP on: exactly the rise.
        QCOMPARE(s.bt_ror().back(), 120.0);
        // TP is confirmed at 44 s; the sample before still has none, the confirming one starts at TP.
        QVERIFY(std::isnan(s.bt_ror()[43]));
        // The value at 44 can reach back to TP at 39, but the values already stored for 40 to 43
        // are not filled in afterwards.
        QCOMPARE(s.bt_ror()[44], 120.0);
    }

    // A control record keeps value, sample index, origin and delivery. Repeating the same setting
    // adds nothing, while the same value from another source is a new record.
    void control_records()
    {
        RoastSession s;
        s.record_control(Control::HEAT, 70.0);        // before start: value only
        s.record_control(Control::AIR, 140.0);        // clamped
        QVERIFY(s.controls().empty());
        s.start();
        s.add_sample(test::bt_sample(0, 150));
        // Settings made before the start are held back and appear as records once the recording
        // has a sample to attach them to.
        QCOMPARE(s.controls().size(), std::size_t(2));
        QCOMPARE(s.controls()[0].control, Control::HEAT);
        // The 140 given above was limited to 100.
        QCOMPARE(s.controls()[1].value, 100.0);
        QCOMPARE(s.controls()[0].origin, std::string("legacy_unknown"));
        QCOMPARE(s.controls()[0].delivery, std::string("record_only"));
        add_flat(s, 3);
        const ControlChange same = s.record_control(Control::HEAT, 70.0);
        QCOMPARE(same.index, std::int64_t(0));                   // the existing record returned
        QCOMPARE(s.controls().size(), std::size_t(2));
        s.record_control(Control::HEAT, 70.0, true, "app_override", "submitted");   // other flags: recorded
        // The last argument turns the comparison off, so an identical record is added as well.
        s.record_control(Control::HEAT, 70.0, true, "app_override", "submitted", false);   // no dedup
        QCOMPARE(s.controls().size(), std::size_t(4));
        // Four samples exist by now, so the record belongs to the last one, index 3.
        QCOMPARE(s.controls()[2].index, std::int64_t(3));
        QCOMPARE(s.control_value(Control::HEAT).value(), 70.0);
    }

    // An automatic DROP whose fall began a sample or two before the operator marked FC must not cut
    // the FC mark out of the log.
    void auto_drop_never_before_marked_event()
    {
        RoastSession s;
        s.start();
        for (int i = 0; i <= 60; ++i) s.add_sample(test::bt_sample(i, 200.0 - 110.0 * i / 60.0));
        // CHARGE is set at index 0 only after these samples were added. TP can still be found,
        // since the rise that confirms it comes afterwards.
        s.set_event(RoastEvent::CHARGE, 0);
        for (int i = 61; i <= 300; ++i) s.add_sample(test::bt_sample(i, 90.0 + 0.4 * (i - 60)));
        QVERIFY(s.has_event(RoastEvent::TP));
        // Peak 186 at 300 s: not armed by temperature. The fall starts, FC is marked one sample in.
        s.add_sample(test::bt_sample(301, 183.0));
        QVERIFY(s.mark(RoastEvent::FC_START));
        const std::int64_t fc = *s.event_index(RoastEvent::FC_START);
        SessionUpdate up;
        // Stops at the sample that confirms the drop, so that "up" holds the update which reports
        // it.
        for (int i = 302; i <= 305 && !s.has_event(RoastEvent::DROP); ++i)
            up = s.add_sample(test::bt_sample(i, 183.0 - 4.0 * (i - 301)));
        QVERIFY(s.has_event(RoastEvent::DROP));
        QCOMPARE(up.auto_events, std::vector<RoastEvent>{RoastEvent::DROP});
        // Two ordered events may not share a sample, so the one after FC is the earliest place
        // left for DROP.
        QCOMPARE(*s.event_index(RoastEvent::DROP), fc + 1);
        // The log ends at DROP, so an earlier DROP would take the FC mark with it.
        const RoastLog log = s.to_log();
        QCOMPARE(log.events.at(RoastEvent::FC_START), fc);
        QCOMPARE(log.drop_detection, QStringLiteral("auto"));
    }

    void auto_drop_off_and_undo()
    {
        RoastSession s;
        // Switched off before the start, so the first part of the fall must pass without an event.
        s.auto_drop = false;
        s.start();
        for (int i = 0; i <= 60; ++i) s.add_sample(test::bt_sample(i, 200.0 - 110.0 * i / 60.0));
        s.set_event(RoastEvent::CHARGE, 0);
        // BT reaches 90 + 0.4 * 280 = 202 at 340 s, the peak from which the fall begins.
        for (int i = 61; i <= 340; ++i) s.add_sample(test::bt_sample(i, 90.0 + 0.4 * (i - 60)));
        s.set_event(RoastEvent::FC_START, 300);
        for (int i = 341; i <= 346; ++i) s.add_sample(test::bt_sample(i, 202.0 - 4.0 * (i - 340)));
        QVERIFY(!s.has_event(RoastEvent::DROP));
        // Detection can be switched on during a running fall and still catches it.
        s.auto_drop = true;
        for (int i = 347; i <= 352 && !s.has_event(RoastEvent::DROP); ++i)
            s.add_sample(test::bt_sample(i, 178.0 - 4.0 * (i - 346)));
        QVERIFY(s.auto_events().count(RoastEvent::DROP));
        s.undo_auto_drop();
        QVERIFY(!s.has_event(RoastEvent::DROP));
        // Undoing also silences the detector. Without that, the continuing fall would set DROP
        // again at once.
        QVERIFY(s.drop_detector().suppressed());
        // The same fall continuing is not taken again.
        for (int i = 353; i <= 360; ++i) s.add_sample(test::bt_sample(i, 154.0 - 1.0 * (i - 352)));
        QVERIFY(!s.has_event(RoastEvent::DROP));
    }

    void readouts()
    {
        RoastSession s;
        // Before the start there is nothing to show, so the readouts equal a default object.
        QCOMPARE(s.readouts(), Readouts{});
        s.start();
        for (int i = 0; i < 10; ++i) s.add_sample(test::bt_sample(i, 150.0 + i));
        Readouts r = s.readouts();
        QVERIFY(!r.elapsed_s && !r.bt_ror);   // no RoR shown before CHARGE
        QCOMPARE(r.bt.value(), 159.0);
        s.set_event(RoastEvent::CHARGE, 4);
        s.set_event(RoastEvent::DROP, 7);
        r = s.readouts();
        // The elapsed time keeps running past DROP: the last sample is at 9 s and CHARGE at 4 s.
        // The time since the drop is 9 - 7 = 2 s.
        QCOMPARE(r.elapsed_s.value(), 5.0);
        QCOMPARE(r.since_drop_s.value(), 2.0);
        // BT at sample 7 is 150 + 7. The latest reading, 159, is no longer shown.
        QCOMPARE(r.bt.value(), 157.0);        // frozen at the DROP sample
        QCOMPARE(r.et.value(), 199.0);
        QVERIFY(!r.bt_ror);
    }

    // A lost BT: the trailing slope still has older points, but the readout shows no rate without a BT.
    void ror_readout_follows_bt()
    {
        RoastSession s;
        s.start();
        s.add_sample(test::bt_sample(0, 189.0));
        QVERIFY(s.mark(RoastEvent::CHARGE));
        for (int i = 1; i < 30; ++i) s.add_sample(test::bt_sample(i, 189.0 - 3.0 * i));
        for (int i = 30; i < 50; ++i) s.add_sample(test::bt_sample(i, 102.0 + 0.5 * (i - 29)));
        // Without a TP there would be no rate in the first place, and the checks on the lost
        // reading would prove nothing.
        QVERIFY(s.has_event(RoastEvent::TP));
        QVERIFY(s.readouts().bt_ror.has_value());
        // The sample arrives on time, but both temperatures are NaN, as when a probe drops out.
        s.add_sample(Sample(50.0).with(Signal::BT, std::nan("")).with(Signal::ET, std::nan("")));
        QVERIFY(std::isfinite(s.bt_ror().back()));   // the series itself keeps the slope of the points it has
        const Readouts lost = s.readouts();
        QVERIFY(!lost.bt && !lost.bt_ror);
        // One valid reading is enough to bring the rate back.
        s.add_sample(test::bt_sample(51.0, 113.0));
        QVERIFY(s.readouts().bt_ror.has_value());
    }

    // A log can be made from a session that never started. It shows which curves are optional and
    // which are present even without data.
    void empty_log()
    {
        RoastSession s;
        s.add_feedback(Signal::POWER_W);
        const RoastLog log = s.to_log();
        QVERIFY(log.timex.empty());
        QVERIFY(!log.drum_temp && !log.aux_temp);
        QVERIFY(log.extra_curves.contains("POWER_W"));   // electrical curves always, even empty
        QVERIFY(!log.extra_curves.contains("HEAT"));
        // The default sensitivity is written to the log even when nothing was detected.
        QCOMPARE(log.drop_sensitivity.value(), 10.0);
    }

    // A 12-minute generated roast: the log validates, writes and reads back equal.
    void twelve_minute_roast()
    {
        RoastSession s;
        // Set before the start, this becomes the first of the two control records counted below.
        s.record_control(Control::HEAT, 60.0, false, "auto_plan", "submitted");
        s.start();
        const std::vector<Sample> samples = test::generated_roast(720);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            s.add_sample(samples[i]);
            // The sample is added before the mark, so the event lands on index i itself.
            if (i == 30) QVERIFY(s.mark(RoastEvent::CHARGE));
            if (i == 330) QVERIFY(s.mark(RoastEvent::DRY_END));
            if (i == 560) {
                QVERIFY(s.mark(RoastEvent::FC_START));
                s.record_control(Control::HEAT, 45.0, true, "app_override", "submitted");
            }
            // The roast ends when the session finds the drop by itself; no mark for DROP is made
            // here.
            if (s.has_event(RoastEvent::DROP)) break;
        }
        s.stop();
        QVERIFY(s.auto_events().count(RoastEvent::TP));
        QVERIFY(s.auto_events().count(RoastEvent::DROP));
        QCOMPARE(s.timex()[std::size_t(*s.event_index(RoastEvent::TP))], 90.0);
        // Only five seconds before the end of the 720 s profile, so the detector has few samples
        // left to confirm the fall.
        QCOMPARE(s.timex()[std::size_t(*s.event_index(RoastEvent::DROP))], 715.0);

        // Carries the descriptive values a session does not know. to_log() combines them with the
        // recorded series.
        RoastLog fields;
        fields.title = QStringLiteral("12분 배치");
        fields.roaster_name = QStringLiteral("시뮬레이터");
        fields.weight_in_g = 500.0;
        fields.level_target = QStringLiteral("medium");
        // As the operation fills them: the file keeps whole seconds and the sanitized capability shape.
        fields.roast_epoch = 1765800000.0;
        fields.device_capabilities = safe_capabilities(Json::object());
        const RoastLog log = s.to_log(fields);
        log.validate();
        // Samples after DROP are cut off. The DROP sample itself stays, hence index plus one.
        QCOMPARE(log.sample_count(), std::size_t(*s.event_index(RoastEvent::DROP)) + 1);
        QCOMPARE(log.controls.size(), std::size_t(2));
        QVERIFY(log.extra_curves.contains("HEAT") && log.extra_curves.contains("AIR"));
        QVERIFY(!log.extra_curves.contains("DRUM_SPEED"));   // never reported: left out
        QCOMPARE(log.title, fields.title);

        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "roast.ktlog";
        write_log(path, log);
        const RoastLog back = read_log(path);
        // Missing readings are NaN, which is unequal to itself, so a plain comparison of the
        // vectors could fail on identical data.
        QVERIFY(series_equal(back.timex, log.timex) && series_equal(back.bt, log.bt) && series_equal(back.et, log.et));
        QCOMPARE(back.events, log.events);
        QCOMPARE(back.auto_events, log.auto_events);
        QCOMPARE(back.controls, log.controls);
        QCOMPARE(back.extra_curves.size(), log.extra_curves.size());
        QVERIFY(back.extra_curves == log.extra_curves);
        QCOMPARE(back.drop_sensitivity, log.drop_sensitivity);
        QCOMPARE(back.drop_detection, log.drop_detection);
        // The whole record is compared last; the separate checks above tell which part differs
        // when this one would fail.
        QVERIFY(back == log);
    }
};
KT_TEST_CLASS(SessionRecordingTest)

#include "tst_roast_session.moc"
