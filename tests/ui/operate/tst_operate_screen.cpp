// The operate screen on a real roast operation: lifecycle and bands, readouts after each sample, the NEXT
// prediction and TP card, event buttons through a batch, the keyboard table, remote-control grants on a
// driver that needs them, the alert band's priorities and the alarm tick.

#include "ui/kit/box_answerer.h"
#include "ui/kit/control_values.h"
#include "operate_fixtures.h"
#include "core/i18n.h"
#include "engine/preheat_controller.h"
#include "roasters/device_traits.h"
#include "support/test_main.h"
#include "ui/graph/roast_graph.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>
#include <cmath>

using namespace kt;
using namespace kt::test;

namespace {

// Asks whether the widget would be visible if its window were, so the checks work on a screen that
// was never shown and still notice a hidden parent.
bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

// Records a whole batch on the synthetic curve, charged at 30 s and dropped at 600 s, so 9:30
// long. A rig that later runs the same curve against this log should show almost no difference
// from it. The log is returned by value and outlives the rig.
RoastLog reference_log()
{
    SampleRig rig;
    rig.run_charged(600.0);
    probe(*rig.screen).press(RoastEvent::DROP);
    SampleRig::pump();
    return rig.op->to_log();
}

// Counts the events of one type that reach the watched widgets.
class EventCounter : public QObject {
public:
    explicit EventCounter(QEvent::Type type) : _type(type) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == _type) ++count;
        // Returning false passes the event on, so watching a widget does not change how it
        // behaves.
        return false;
    }
    int count = 0;

private:
    QEvent::Type _type;
};

// An event without a case of its own falls through to D, so a new row in the key test needs its
// key added here or it will press DROP.
int key_for(RoastEvent e)
{
    switch (e) {
    case RoastEvent::CHARGE: return Qt::Key_C;
    case RoastEvent::DRY_END: return Qt::Key_M;
    case RoastEvent::FC_START: return Qt::Key_F;
    case RoastEvent::SC_START: return Qt::Key_S;
    default: return Qt::Key_D;
    }
}

} // namespace

// ---------------------------------------------------------------- lifecycle and bands

class OperateLifecycleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withoutLinkShowsNoConnection()
    {
        // No link is given to this rig, so the screen has neither a state nor connection details
        // to show. The band therefore points to the device settings and offers no reconnect.
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        QVERIFY(s.conn->text().contains(QStringLiteral("연결 안 함")));
        QCOMPARE(s.conn->toolTip(), QStringLiteral("연결 정보 없음"));
        QVERIFY(s.preparing());
        QVERIFY(shown(s.connection_band));
        QCOMPARE(s.connection_band->text->text(), QStringLiteral("연결 정보 없음 · 장치 설정에서 입력"));
        QVERIFY(shown(s.device_settings_btn));
        QVERIFY(!shown(s.connection_band->action));
        QCOMPARE(s.cancel_btn->text(), QStringLiteral("로스팅 취소"));
        QVERIFY(shown(s.cancel_btn));
        // After CHARGE no preparation band and no cancel, whatever the connection.
        rig.run_charged(40.0);
        QVERIFY(!s.preparing());
        QVERIFY(!shown(s.connection_band));
        QVERIFY(!shown(s.cancel_btn));
    }

    void queueBatchAndPostDropNext()
    {
        ScreenRigOptions o;
        o.queue_id = QStringLiteral("q1");
        SampleRig rig(tested_simulator(), o);
        OperateScreen& s = *rig.screen;
        // The caption follows the queue id in the setup: cancelling a queued batch also stops the
        // queue, so the button says both.
        QCOMPARE(s.cancel_btn->text(), QStringLiteral("이 배치 취소·큐 중지"));
        s.set_queue_status(QStringLiteral("BATCH 1/3 · 남은 약 30분"));
        QVERIFY(shown(s.queue_label));
        s.set_queue_status({});
        QVERIFY(!shown(s.queue_label));
        rig.run_charged(600.0);
        probe(s).press(RoastEvent::DROP);
        SampleRig::pump();
        // A next batch without a charge temperature is not enough to prepare for. The screen stays
        // on the finished roast until the second call brings 205 °C, and then it counts as
        // preparing again.
        s.set_post_drop_next(2, std::nullopt);
        QVERIFY(!s.post_drop_next());
        QVERIFY(!s.preparing());
        s.set_post_drop_next(2, 205.0);
        QVERIFY(s.preparing());
        QVERIFY(s.r_bt->sub->text().startsWith(QStringLiteral("다음 투입 205°C")));
        QCOMPARE(s.r_next->value->text(), QStringLiteral("준비"));
        QVERIFY(s.phase_pill->text().contains(QStringLiteral("다음 배치 준비")));
    }

    void shutdownStopsEverything()
    {
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        // Kept as the text to compare with: after shutdown a new sample must leave the readout as
        // it was.
        const QString before = s.r_bt->value->text();
        s.shutdown();
        QVERIFY(!s.alarm_timer->isActive());
        rig.feed(41.0, 150.0);
        QCOMPARE(s.r_bt->value->text(), before);
        // run_charged(40) feeds 0 to 40 s, 41 samples, and the one at 41 s makes 42. Only the
        // screen has stopped following; the operation goes on recording.
        QCOMPARE(rig.op->session.timex().size(), std::size_t(42));   // the operation recorded it
        s.shutdown();   // again: nothing more
        QVERIFY(!s.alarm_timer->isActive());
    }

    void linkStatesAndErrorBookkeeping()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        // One and a half seconds let the link connect and read before any failure is scripted.
        QVERIFY(rig.run(1.5));
        QVERIFY(s.conn->text().contains(QStringLiteral("장치 연결됨")));
        QVERIFY(!shown(s.connection_band));
        {
            // The script is shared with the link's polling, so it is changed only under its mutex.
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->reads = {QStringLiteral("응답 없음"), QStringLiteral("응답 없음"), QStringLiteral("응답 없음")};
            rig.script->connects = {QStringLiteral("거부됨")};
        }
        QVERIFY(rig.run(4.6));
        QVERIFY(s.conn->text().contains(QStringLiteral("연결 오류")));
        // Two different texts were scripted, one for the reads and one for the connect. The
        // message kept for the operator is the one from the failed reads, not the one from the
        // refused reconnect.
        QCOMPARE(probe(s).connection_error_message(), std::optional<QString>(QStringLiteral("응답 없음")));
        // Preparing and disconnected: the band offers the reconnect.
        QVERIFY(shown(s.connection_band));
        QVERIFY(s.connection_band->text->text().startsWith(QStringLiteral("장치 연결 안 됨 · ")));
        QVERIFY(shown(s.connection_band->action));
        // Reconnected: error text and DEVICE band are gone.
        QVERIFY(rig.run(12.0));
        QVERIFY(s.conn->text().contains(QStringLiteral("장치 연결됨")));
        QVERIFY(!probe(s).connection_error_message());
        QVERIFY(!shown(s.connection_band));
        QVERIFY(s.band_key() != QStringLiteral("DEVICE"));
    }

    // The batch has started when the screen is built: a profile the link refuses shows in the caption and
    // the screen still works; nothing can be written.
    void refusedProfileStillGivesAScreen()
    {
        auto waiter = std::make_shared<VirtualWaiter>(0.0);
        auto script = std::make_shared<FakeScript>();
        // This connection has a host and port that the profile's connection does not have. The
        // difference is what makes give_link_access refuse below.
        const ConnectionConfig other = make_connection("modbus", {Control::HEAT}, Json{{"host", "127.0.0.2"}, {"port", 502}});
        auto driver = std::make_shared<FakeDriver>(other, script, waiter->clock());
        DeviceLink link(driver, 1.0, nullptr, 1.0, nullptr, waiter);
        const auto profile = make_profile(make_connection("modbus", {Control::HEAT}), true);
        OperationOptions opts;
        opts.clock = [] { return 0.0; };
        opts.wall_clock = [] { return 1.7e9; };
        RunSetup setup(*profile);
        setup.load_g = 500.0;
        RoastOperation op(setup, opts);
        op.start();
        // The operation has already started when the access is refused. The refusal must therefore
        // show up as a connection error, not stop the batch or the building of the screen.
        give_link_access(op, &link);
        std::unique_ptr<OperateScreen> screen;
        screen = std::make_unique<OperateScreen>(op, &link);
        QVERIFY(screen->conn->text().contains(QStringLiteral("연결 오류")));
        QCOMPARE(screen->conn->toolTip(), QStringLiteral("운전 프로필과 장치 연결 사양이 다릅니다"));
        QVERIFY(!op.can_write(Control::HEAT));
        // The link was never started, so the sample is handed to the operation directly. It shows
        // that readouts do not depend on an accepted link.
        op.on_sample(Sample(0.0).with(Signal::BT, 150.0).with(Signal::ET, 170.0));
        SampleRig::pump();
        QCOMPARE(screen->r_bt->value->text(), QStringLiteral("150.0"));
        // The screen refers to both the operation and the link, so it is taken down while they
        // still exist.
        screen.reset();
        script->release();
    }

    void healthCaptionAndRecovery()
    {
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        // The report is given to the screen directly, as this rig has no link. The count goes into
        // the caption and the reason into the tooltip.
        probe(s).on_health(3, QStringLiteral("응답 없음"));
        QVERIFY(s.conn->text().contains(QStringLiteral("통신 불안정(3회)")));
        QCOMPARE(s.conn->toolTip(), QStringLiteral("응답 없음"));
    }

    void attachLinkDropsOldErrorsAndSignals()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.run(1.5));
        // A failed write is told by its error text; the NaN only fills the place of a value.
        probe(s).on_write(Control::HEAT, std::nan(""), QStringLiteral("쓰기 실패"));
        QCOMPARE(probe(s).control_errors().size(), std::size_t(1));
        DeviceLink* old = rig.link.get();
        auto script = std::make_shared<FakeScript>();
        // The new driver has the same configuration and the same virtual clock, so the profile
        // still fits it and only the link itself is different.
        auto driver = std::make_shared<FakeDriver>(rig.driver->config(), script, rig.waiter->clock());
        DeviceLink fresh(driver, 1.0, nullptr, 1.0, rig.profile, rig.waiter);
        rig.attach(&fresh);
        QVERIFY(probe(s).control_errors().empty());
        QVERIFY(probe(s).control_error_messages().empty());
        // The new link was never started, so "not connected" shows that the caption comes from it
        // and not from the old link's last state.
        QVERIFY(s.conn->text().contains(QStringLiteral("연결 안 함")));
        const std::size_t samples = rig.op->session.timex().size();
        // The old link still exists and can still emit. An unchanged sample count proves that its
        // reports were disconnected from the operation.
        Q_EMIT old->sampleReceived(Sample(99.0).with(Signal::BT, 150.0));
        QCOMPARE(rig.op->session.timex().size(), samples);
        // The new link is a local and dies at the end of this test, before the rig does. Going
        // back to the old one keeps the operation and the screen from holding a link that is gone.
        rig.attach(old);
    }
};
KT_TEST_CLASS(OperateLifecycleTest)

// ---------------------------------------------------------------- readouts

class OperateReadoutTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void beforeCharge()
    {
        SampleRig rig;
        // Ten seconds of a constant 200 °C. A rate of rise could be worked out from this, but
        // before CHARGE the readout must show a dash.
        rig.run_to(10.0);
        OperateScreen& s = *rig.screen;
        QCOMPARE(s.r_time->sub->text(), QStringLiteral("예열 경과"));
        QCOMPARE(s.r_next->value->text(), QStringLiteral("예열"));
        QCOMPARE(s.r_ror->value->text(), QString::fromUtf8("—"));
        QCOMPARE(s.r_dev->value->text(), QString::fromUtf8("—"));
        QCOMPARE(s.r_dev->sub->text(), QStringLiteral("기준 없음"));
        QCOMPARE(s.r_bt->value->text(), QStringLiteral("200.0"));
        QVERIFY(s.next_line->text().startsWith(QStringLiteral("예열 · ")));
        QVERIFY(s.next_line->text().endsWith(QStringLiteral(" · 주위 26°C")));   // the simulator's ambient
        QCOMPARE(s.graph->temp.x()->range().upper, 600.0);
    }

    // A probe reading past the valid range (0-300 °C) is shown as read and marked, not as a missing BT;
    // the band carries the overheat alert alone, and the preheat clock does not restart once BT is back in range.
    void bt_above_the_valid_range_data()
    {
        QTest::addColumn<double>("bt");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("sub");
        QTest::addColumn<QString>("alert");
        QTest::newRow("above the range") << 372.4 << "372.4" << QString::fromUtf8("유효 범위 초과")
                                         << QString::fromUtf8("BT 센서 이상 또는 과열 · 372.4°C");
        QTest::newRow("back in range") << 299.8 << "299.8" << QString::fromUtf8("원두")
                                       << QString::fromUtf8("BT 안전 온도 초과 · 299.8°C");
    }
    void bt_above_the_valid_range()
    {
        QFETCH(double, bt);
        QFETCH(QString, value);
        QFETCH(QString, sub);
        QFETCH(QString, alert);
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        // 273 samples, 0 to 272 s, lie above the range; the row's own value comes at 273 s. 4 × 60
        // + 33 = 273, so a clock reading 4:33 has run from the very first sample, out of range or
        // not.
        for (double t = 0.0; t < 273.0; t += 1.0) rig.feed(t, 372.4, 300.0);
        rig.feed(273.0, bt, 300.0);
        QCOMPARE(s.r_bt->value->text(), value);
        QCOMPARE(s.r_bt->sub->text(), sub);
        QCOMPARE(s.r_time->value->text(), QStringLiteral("4:33"));
        QCOMPARE(s.band_key(), QStringLiteral("SAFETY"));
        // The alert may stand in the band's text, its sub line or its tooltip, so the three are
        // searched as one. This also makes the two checks for unwanted words cover the whole band.
        const QString band = s.band->text->text() + QLatin1Char('\n') + s.band->sub->text() + QLatin1Char('\n') + s.band->toolTip();
        QVERIFY2(band.contains(alert), qPrintable(band));
        QVERIFY2(!band.contains(QStringLiteral("데이터 없음")), qPrintable(band));
        QVERIFY2(!band.contains(QStringLiteral("유효 범위")), qPrintable(band));
    }

    void everySampleRedrawsFromTheOperation()
    {
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        for (int i = 1; i <= 90; ++i) {
            rig.feed(40.0 + i, roast_bt(40.0 + i));
            // The expected texts are formatted from the operation's own readouts, so the test
            // finds a screen that lags a sample behind without repeating any calculation.
            const OperationReadouts r = rig.op->readouts();
            QCOMPARE(s.r_bt->value->text(), fmt_num(r.bt, 1));
            QCOMPARE(s.r_et->value->text(), fmt_num(r.et, 0));
            QCOMPARE(s.r_ror->value->text(), fmt_num(r.bt_ror, 1));
            QCOMPARE(s.r_time->value->text(), fmt_time(r.elapsed_s));
            // The 30 samples from 0 to 29 s lie before CHARGE and are not on this curve. At 41 s
            // the session has 42 samples and the curve 12, those from 30 to 41 s.
            QCOMPARE(s.graph->bt_curve->dataCount(), int(rig.op->session.timex().size()) - 30);
        }
    }

    // Three samples in one turn of the event loop: nothing is drawn until the turn ends, then the latest state.
    void samplesOfOneTurnRedrawOnce()
    {
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        const QString before = s.r_bt->value->text();
        const int points = s.graph->bt_curve->dataCount();
        // Fed without turning the event loop. The operation has the samples at once, but the
        // screen's redraw is only queued.
        for (int i = 1; i <= 3; ++i) rig.feed(40.0 + i, 100.0 + i, std::nullopt, false);
        QCOMPARE(s.r_bt->value->text(), before);
        QCOMPARE(s.graph->bt_curve->dataCount(), points);
        SampleRig::pump();
        QCOMPARE(s.r_bt->value->text(), fmt_num(rig.op->readouts().bt, 1));
        // All three samples must be on the curve after the single redraw, not just the latest one.
        QCOMPARE(s.graph->bt_curve->dataCount(), points + 3);
    }

    void nextAgainstReferenceAndPlan()
    {
        ScreenRigOptions o;
        o.reference = reference_log();
        SampleRig rig(tested_simulator(), o);
        // CHARGE is at 30 s, so the batch is 70 s old here. The curve has passed its lowest point
        // and Maillard is the next event to expect.
        rig.run_charged(100.0);
        OperateScreen& s = *rig.screen;
        const OperationReadouts r = rig.op->readouts();
        QVERIFY(r.next_event);
        QCOMPARE(r.next_event->event, RoastEvent::DRY_END);
        // With a reference the remaining time is the operation's prediction. The rig without one,
        // further down, has to count down to the planned time instead and say so in its sub line.
        QCOMPARE(s.r_next->value->text(), fmt_remaining(r.next_event->remaining_s));
        QCOMPARE(s.r_next->sub->text(), QStringLiteral("마이야르 예상까지"));
        QVERIFY(s.r_dev->sub->text().startsWith(QStringLiteral("시간 ")));
        QCOMPARE(s.r_dev->value->text(), fmt_num(r.deviation, 1, true));

        SampleRig plain;
        plain.run_charged(100.0);
        // Read once and dereferenced: after CHARGE an elapsed time has to exist, and the plan's
        // time counts from CHARGE too.
        const double elapsed = *plain.op->readouts().elapsed_s;
        QCOMPARE(plain.screen->r_next->value->text(), fmt_remaining(plain.op->plan.dry_s - elapsed));
        QCOMPARE(plain.screen->r_next->sub->text(), QStringLiteral("마이야르 예상까지 (플랜)"));
    }

    void tpCard()
    {
        ScreenRigOptions o;
        o.reference = reference_log();
        SampleRig rig(tested_simulator(), o);
        // At 60 s BT is still falling, since the synthetic curve turns at 90 s, so the card can
        // show only the reference's TP and that it is waiting.
        rig.run_charged(60.0);
        OperateScreen& s = *rig.screen;
        QCOMPARE(s.tp_comp->text(), QStringLiteral("자동 보정 · TP 감지 대기"));
        QVERIFY(s.tp_ref->text().startsWith(QStringLiteral("기준 ")));
        rig.run_to(200.0);
        // Nobody pressed TP. It was detected from the samples between 60 and 200 s, and the card
        // must show the time the operation found.
        QVERIFY(rig.op->session.has_event(RoastEvent::TP));
        const QString cur = s.tp_cur->text();
        QVERIFY2(cur.startsWith(QStringLiteral("현재 ") + fmt_time(rig.op->tp_time())), qPrintable(cur));
        QVERIFY(cur.endsWith(QStringLiteral("°")));
        // Same curve as the reference: TP on time, no compensation.
        QCOMPARE(s.tp_comp->text(), QStringLiteral("자동 보정 · 차이 3초 이내 · 보정 안 함"));
    }

    // Past the planned Maillard time the NEXT readout turns amber; the samples that follow keep the colour
    // without restyling the readout (each restyle re-polishes the card and its labels), and a change of
    // colour still restyles it.
    void overdueAccentRestylesOnlyOnAChange()
    {
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        s.show();
        // In session time: CHARGE at 30 s, plus the planned Maillard time, plus 5 s of delay. The
        // plan's own figure is used, so a changed default does not break the test.
        const double overdue = 30.0 + rig.op->plan.dry_s + 5.0;
        rig.run_charged(overdue);
        QVERIFY2(s.r_next->value->text().startsWith(QLatin1Char('+')), qPrintable(s.r_next->value->text()));
        const QString amber = theme::color("AMBER").text(), ember = theme::color("EMBER").text();
        // If the theme gave both accents one colour, the style checks below would pass without
        // testing anything.
        QVERIFY(amber != ember);
        QVERIFY2(s.r_next->caption->styleSheet().contains(amber), qPrintable(s.r_next->caption->styleSheet()));

        // Installed only now that the readout is amber, so the restyle that made it amber is not
        // counted. The five samples that follow must then add none.
        EventCounter restyles(QEvent::StyleChange);
        s.r_next->installEventFilter(&restyles);
        s.r_next->caption->installEventFilter(&restyles);
        rig.run_to(overdue + 5.0);
        QCOMPARE(restyles.count, 0);
        QVERIFY(s.r_next->caption->styleSheet().contains(amber));

        // With Maillard recorded the next event lies ahead again, so the "+" goes and the colour
        // has to change. This shows that the zero above did not come from a counter that never
        // counts.
        probe(s).press(RoastEvent::DRY_END);
        rig.run_to(overdue + 6.0);
        QVERIFY2(!s.r_next->value->text().startsWith(QLatin1Char('+')), qPrintable(s.r_next->value->text()));
        QVERIFY(restyles.count > 0);
        QVERIFY2(s.r_next->caption->styleSheet().contains(ember), qPrintable(s.r_next->caption->styleSheet()));
    }

    void afterDropFrozenAndFinal()
    {
        SampleRig rig;
        rig.run_charged(400.0);
        probe(*rig.screen).press(RoastEvent::FC_START);
        rig.run_to(600.0);
        probe(*rig.screen).press(RoastEvent::DROP);
        SampleRig::pump();
        // The time as DROP left it. Another 20 s of samples follow, in which BT falls 5 °C each
        // second, and neither the clock nor the captions may move with them.
        const QString t = rig.screen->r_time->value->text();
        rig.run_to(620.0);
        OperateScreen& s = *rig.screen;
        QCOMPARE(s.r_time->value->text(), t);
        QCOMPARE(s.r_time->sub->text(), QStringLiteral("배출"));
        QCOMPARE(s.r_bt->sub->text(), QStringLiteral("배출 시"));
        QCOMPARE(s.next_k->text(), QStringLiteral("최종 DTR"));
        QVERIFY(s.finish_btn->isEnabled());
        QVERIFY(s.next_line->text().startsWith(QStringLiteral("로스팅 완료 · 화력 0% · 배기 100%")));
    }
};
KT_TEST_CLASS(OperateReadoutTest)

// ---------------------------------------------------------------- event buttons

class OperateEventButtonTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void throughABatch()
    {
        SampleRig rig;
        rig.run_to(30.0);
        OperateScreen& s = *rig.screen;
        QCOMPARE(s.event_buttons.at(RoastEvent::CHARGE)->state(), QStringLiteral("next"));
        // TP is locked rather than waiting its turn: it is found from the curve and is never the
        // operator's to press.
        QCOMPARE(s.event_buttons.at(RoastEvent::TP)->state(), QStringLiteral("locked"));
        QVERIFY(!s.event_buttons.at(RoastEvent::TP)->isEnabled());
        QVERIFY(!s.finish_btn->isEnabled());
        s.event_buttons.at(RoastEvent::CHARGE)->click();
        // Long enough for the fall and the turn at 90 s, so TP becomes "done" by itself and the
        // mark moves on to Maillard.
        rig.run_to(200.0);
        QCOMPARE(s.event_buttons.at(RoastEvent::CHARGE)->state(), QStringLiteral("done"));
        QCOMPARE(s.event_buttons.at(RoastEvent::TP)->state(), QStringLiteral("done"));
        QCOMPARE(s.event_buttons.at(RoastEvent::DRY_END)->state(), QStringLiteral("next"));
        // Second crack can be pressed but is not expected next. It stays "idle" even after first
        // crack, when DROP becomes the next event.
        QCOMPARE(s.event_buttons.at(RoastEvent::SC_START)->state(), QStringLiteral("idle"));
        QVERIFY(!s.event_buttons.at(RoastEvent::TP)->isEnabled());
        s.event_buttons.at(RoastEvent::DRY_END)->click();
        rig.run_to(450.0);
        s.event_buttons.at(RoastEvent::FC_START)->click();
        rig.run_to(460.0);
        QCOMPARE(s.event_buttons.at(RoastEvent::DROP)->state(), QStringLiteral("next"));
        QCOMPARE(s.event_buttons.at(RoastEvent::SC_START)->state(), QStringLiteral("idle"));
        QVERIFY(!shown(s.fc_expected_hint));
        rig.run_to(600.0);
        s.event_buttons.at(RoastEvent::DROP)->click();
        SampleRig::pump();
        // After DROP no event can be marked any more, not even second crack, which was skipped;
        // finishing the batch is what remains.
        for (const auto& [e, b] : s.event_buttons) QVERIFY(!b->isEnabled());
        QCOMPARE(s.event_buttons.at(RoastEvent::DROP)->state(), QStringLiteral("done"));
        QVERIFY(s.finish_btn->isEnabled());
        QCOMPARE(s.band_key(), QStringLiteral("DROP"));
    }

    // A false automatic DROP is taken back from the band, and the batch roasts on.
    void automaticDropUndoneFromTheBand()
    {
        SampleRig rig;
        rig.run_charged(600.0);
        rig.run_to(640.0);   // the synthetic discharge: 5 °C less per second
        // The detection is recorded as an automatic event. That is what separates it from a
        // pressed DROP and what makes the undo available.
        QVERIFY(rig.op->session.auto_events().count(RoastEvent::DROP));
        OperateScreen& s = *rig.screen;
        QCOMPARE(s.band_key(), QStringLiteral("DROP DETECTED"));
        QVERIFY(shown(s.band->action));
        s.band->action->click();
        SampleRig::pump();
        // The undo must take the event out of the session, not just hide the band. DROP can then
        // be pressed again and the batch can no longer be finished.
        QVERIFY(!rig.op->session.has_event(RoastEvent::DROP));
        QVERIFY(s.band_key() != QStringLiteral("DROP DETECTED"));
        QVERIFY(s.event_buttons.at(RoastEvent::DROP)->isEnabled());
        QVERIFY(!s.finish_btn->isEnabled());
    }

    // The DROP band says how the discharge came to be recorded, and offers its undo only to a steep-fall
    // detection: a discharge the roaster reported has emptied the drum.
    void dropBandSaysWhoRecordedIt_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("text");   // its beginning
        QTest::addColumn<QString>("sub");
        QTest::addColumn<bool>("undo");
        QTest::newRow("button") << "button" << "DROP" << "배출 (수동) · 9:30 · " << "버튼 기록" << false;
        QTest::newRow("D key") << "key" << "DROP" << "배출 (수동) · 9:30 · " << "D 키 기록" << false;
        QTest::newRow("steep fall") << "detected" << "DROP DETECTED" << "배출 감지 · "
                                    << "급강하 시작점으로 기록 · 배치 완료를 누르면 저장합니다" << true;
        QTest::newRow("CEROFFEE report") << "roaster" << "DROP" << "로스터기 배출 · 9:30 · "
                                         << "로스터기가 배출을 알렸습니다 · 배치 완료를 누르면 저장합니다" << false;
    }
    void dropBandSaysWhoRecordedIt()
    {
        QFETCH(QString, how);
        QFETCH(QString, tag);
        QFETCH(QString, text);
        QFETCH(QString, sub);
        QFETCH(bool, undo);
        const bool ceroffee = how == QLatin1String("roaster");
        // A discharge reported by the device needs the CEROFFEE profile; the other three ways are
        // tried on the simulator.
        SampleRig rig(ceroffee ? *make_profile(make_connection("ceroffee", {Control::HEAT}, Json{{"host", "127.0.0.1"}}), true)
                               : tested_simulator());
        OperateScreen& s = *rig.screen;
        // The D key row needs this, as the screen ignores keys while it is not visible.
        s.show();
        rig.run_charged(600.0);
        // CHARGE at 30 s and DROP at 600 s give the 9:30 in the texts. The detected row leaves the
        // time out of its text, because the detection itself chooses the start of the fall.
        if (how == QLatin1String("button")) s.event_buttons.at(RoastEvent::DROP)->click();
        else if (how == QLatin1String("key")) QTest::keyClick(&s, Qt::Key_D);
        else if (how == QLatin1String("detected")) rig.run_to(640.0);
        else rig.op->on_device_event(RoastEvent::DROP);
        SampleRig::pump();
        QVERIFY(rig.op->session.has_event(RoastEvent::DROP));
        QCOMPARE(s.band_key(), tag);
        QVERIFY2(s.band->text->text().startsWith(text), qPrintable(s.band->text->text()));
        QCOMPARE(s.band->sub->text(), sub);
        QCOMPARE(shown(s.band->action), undo);
        // A safety alert on top keeps the same account in its context line.
        if (ceroffee) {
            // The alert is set from outside the samples, so the monitor and the screen's tick are
            // each called by hand to bring it to the band.
            rig.op->safety.set_external_alert("ceroffee_error", QStringLiteral("기기 오류"));
            rig.op->safety_tick();
            probe(*rig.screen).preheat_tick();
            QCOMPARE(s.band_key(), QStringLiteral("SAFETY"));
            QVERIFY2(s.band->text->text().contains(QStringLiteral("로스터기 배출 · 확정"))
                         || s.band->sub->text().contains(QStringLiteral("로스터기 배출 · 확정")),
                     qPrintable(s.band->text->text() + " | " + s.band->sub->text()));
        }
    }
};
KT_TEST_CLASS(OperateEventButtonTest)

// ---------------------------------------------------------------- keyboard

class OperateKeyboardTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void eventKeys_data()
    {
        QTest::addColumn<int>("event");
        QTest::newRow("M dry end") << int(RoastEvent::DRY_END);
        QTest::newRow("F first crack") << int(RoastEvent::FC_START);
        QTest::newRow("D drop") << int(RoastEvent::DROP);
    }
    void eventKeys()
    {
        QFETCH(int, event);
        const auto e = RoastEvent(event);
        // The batch is charged with its key too, so each row also tests C. The screen is shown
        // first because a hidden one ignores keys.
        SampleRig rig;
        rig.screen->show();
        rig.run_to(30.0);
        QTest::keyClick(rig.screen.get(), Qt::Key_C);
        QVERIFY(rig.op->session.has_event(RoastEvent::CHARGE));
        rig.run_to(300.0);
        // D is tried at the end of a usual batch, with Maillard and first crack marked before it.
        // M and F are pressed at 300 s with nothing marked in between.
        if (e == RoastEvent::DROP) {
            QTest::keyClick(rig.screen.get(), Qt::Key_M);
            rig.run_to(450.0);
            QTest::keyClick(rig.screen.get(), Qt::Key_F);
            rig.run_to(560.0);
        }
        QTest::keyClick(rig.screen.get(), Qt::Key(key_for(e)));
        QVERIFY(rig.op->session.has_event(e));
    }

    void controlKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("control");
        QTest::addColumn<double>("sign");
        QTest::newRow("[ heat down") << int(Qt::Key_BracketLeft) << int(Control::HEAT) << -1.0;
        QTest::newRow("] heat up") << int(Qt::Key_BracketRight) << int(Control::HEAT) << 1.0;
        QTest::newRow("; air down") << int(Qt::Key_Semicolon) << int(Control::AIR) << -1.0;
        QTest::newRow("' air up") << int(Qt::Key_Apostrophe) << int(Control::AIR) << 1.0;
        QTest::newRow(", drum down") << int(Qt::Key_Comma) << int(Control::DRUM) << -1.0;
        QTest::newRow(". drum up") << int(Qt::Key_Period) << int(Control::DRUM) << 1.0;
    }
    // On the simulator every control is written by the app, so a step key steps the commanded value.
    void controlKeys()
    {
        QFETCH(int, key);
        QFETCH(int, control);
        QFETCH(double, sign);
        LinkRig rig(1.0);
        rig.screen->show();
        QVERIFY(rig.run(31.0));
        probe(*rig.screen).press(RoastEvent::CHARGE);
        QVERIFY(rig.run(40.0));
        // The simulator dries at full heat, where heat up cannot step: its dry-end row takes heat off full.
        probe(*rig.screen).press(RoastEvent::DRY_END);
        QVERIFY(rig.run(45.0));
        const auto c = Control(control);
        // The step is measured from the value the automatic control holds at this moment, and its
        // size comes from the profile, so the test holds no fixed percentages.
        const double before = rig.op->auto_.value(c).value_or(0.0);
        const double step = rig.profile->connection().control(c)->step_pct;
        const double expected = before + sign * step;
        // At 0 or 100 % a step would be cut off and the comparison would mislead. This says so
        // plainly instead of failing on the value.
        QVERIFY2(expected >= 0.0 && expected <= 100.0,
                 qPrintable(QStringLiteral("no room to step from %1 by %2").arg(before).arg(sign * step)));
        QTest::keyClick(rig.screen.get(), Qt::Key(key));
        // The fallback of -1 can never equal the expected value, which was just checked to be at
        // least 0, so a missing value fails the test.
        QCOMPARE(rig.op->auto_.value(c).value_or(-1.0), expected);
        // Stepping by key also takes the control out of the automatic's hands, as any setting by
        // the operator does.
        QVERIFY(rig.op->auto_.is_manual(c));
    }

    void modifiersRepeatsAndVisibility()
    {
        SampleRig rig;
        rig.run_to(30.0);
        OperateScreen& s = *rig.screen;
        // The screen has not been shown yet. Keys must do nothing then, or a screen in the
        // background could record events.
        QTest::keyClick(&s, Qt::Key_C);   // not visible: nothing
        QVERIFY(!rig.op->session.has_event(RoastEvent::CHARGE));
        s.show();
        // With Ctrl, Alt or Meta a letter belongs to a shortcut. Shift is not in this list: it
        // gives a capital C and must still charge, as the last key press shows.
        for (auto m : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
            QTest::keyClick(&s, Qt::Key_C, m);
            QVERIFY(!rig.op->session.has_event(RoastEvent::CHARGE));
        }
        // The last argument marks the event as an automatic repeat. A key held down must not count
        // as further presses, because a second CHARGE can remove the first.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"), true);
        QApplication::sendEvent(&s, &repeat);
        QVERIFY(!rig.op->session.has_event(RoastEvent::CHARGE));
        QTest::keyClick(&s, Qt::Key_C, Qt::ShiftModifier);
        QVERIFY(rig.op->session.has_event(RoastEvent::CHARGE));
    }

    void afterDropEventKeysDoNothing()
    {
        SampleRig rig;
        rig.screen->show();
        rig.run_charged(600.0);
        probe(*rig.screen).press(RoastEvent::DROP);
        SampleRig::pump();
        // A copy of the recorded events. Comparing the whole record shows that the keys neither
        // added an event nor removed or moved one.
        const auto events = rig.op->session.events();
        QTest::keyClick(rig.screen.get(), Qt::Key_C);
        QTest::keyClick(rig.screen.get(), Qt::Key_D);
        QCOMPARE(rig.op->session.events(), events);
        QVERIFY(!rig.screen->ctl_rows.at(Control::HEAT)->up->isEnabled());
    }

    void textInputs()
    {
        QLineEdit line;
        QPlainTextEdit plain;
        QSpinBox spin;
        QTextEdit rich;
        QComboBox editable, fixed;
        editable.setEditable(true);
        QPushButton button;
        // An editable combo box takes typing and counts as a text input. A fixed one does not, nor
        // does a button or a null pointer, which is what there is when nothing has the focus.
        for (QWidget* w : std::initializer_list<QWidget*>{&line, &plain, &spin, &rich, &editable})
            QVERIFY(OperateScreenProbe::is_text_input(w));
        for (QWidget* w : std::initializer_list<QWidget*>{&fixed, &button, nullptr})
            QVERIFY(!OperateScreenProbe::is_text_input(w));
    }

    void focusedLineEditKeepsTheKey()
    {
        SampleRig rig;
        rig.run_to(30.0);
        OperateScreen& s = *rig.screen;
        auto* edit = new QLineEdit(&s);
        s.show();
        QApplication::setActiveWindow(&s);
        edit->setFocus();
        // The focus becomes real only in an active window, so the test waits for that before it
        // relies on the focused widget.
        QVERIFY(QTest::qWaitForWindowActive(&s));
        QCOMPARE(QApplication::focusWidget(), edit);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"));
        // Sent to the screen and not to the line edit, so it is the screen's own look at the
        // focused widget that holds the key back.
        QApplication::sendEvent(&s, &press);
        QVERIFY(!rig.op->session.has_event(RoastEvent::CHARGE));
    }
};
KT_TEST_CLASS(OperateKeyboardTest)

// ---------------------------------------------------------------- presses that remove, and the finish by keyboard

class OperatePressTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // CHARGE pressed at clock offsets (seconds) from its first press; every question gets `answer`.
    void charge_presses_data()
    {
        QTest::addColumn<QList<double>>("at");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("charged");
        QTest::newRow("double press 0.3 s apart") << QList<double>{0, 0.3} << "예" << 0 << true;
        // 0.3 s after the first press counts as a bounce of it: no question and no removal.
        QTest::newRow("second press declined") << QList<double>{0, 2} << "아니요" << 1 << true;
        QTest::newRow("second press confirmed") << QList<double>{0, 2} << "예" << 1 << false;
        QTest::newRow("bounce, then confirmed") << QList<double>{0, 0.5, 2} << "예" << 1 << false;
        // The press at 2 s asks and removes CHARGE. The one at 2.4 s comes 0.4 s later and is
        // taken as a bounce, so CHARGE is not set again by accident.
        QTest::newRow("quick press after the answer") << QList<double>{0, 2, 2.4} << "예" << 1 << false;
        // Here 1.5 s have passed since the removal, so the last press is a new one. Setting an
        // event needs no question, which keeps the count at 1.
        QTest::newRow("removed, then set again") << QList<double>{0, 2, 3.5} << "예" << 1 << true;
    }
    void charge_presses()
    {
        QFETCH(QList<double>, at);
        QFETCH(QString, answer);
        QFETCH(int, questions);
        QFETCH(bool, charged);
        SampleRig rig;
        rig.run_to(30.0);
        BoxAnswerer box(answer);
        for (double offset : at) {
            // Only the clock moves, and no sample is fed, so the gap between presses alone decides
            // the outcome.
            rig.clock.set(30.0 + offset);
            probe(*rig.screen).press(RoastEvent::CHARGE);
            SampleRig::pump();
        }
        QCOMPARE(box.texts.size(), questions);
        // The question says what a removal does to the heat.
        for (const QString& text : box.texts)
            QCOMPARE(text, QStringLiteral("투입 기록을 취소할까요? 화력이 다시 예열 제어로 돌아갑니다."));
        QCOMPARE(rig.op->session.has_event(RoastEvent::CHARGE), charged);
    }

    // Other recorded events ask with their name; an automatic DRY_END is moved to now without a question.
    void other_events_ask_by_name()
    {
        SampleRig rig;
        rig.run_charged(200.0);
        BoxAnswerer box(QStringLiteral("예"));
        probe(*rig.screen).press(RoastEvent::DRY_END);
        QVERIFY(rig.op->session.has_event(RoastEvent::DRY_END));
        // Two seconds later the press is no longer a bounce, so it reaches the question. The
        // wording names the event and, unlike that for CHARGE, says nothing of the heat.
        rig.clock.set(rig.clock.now() + 2.0);
        probe(*rig.screen).press(RoastEvent::DRY_END);
        SampleRig::pump();
        QCOMPARE(box.texts, QStringList{QStringLiteral("마이야르 기록을 취소할까요?")});
        QVERIFY(!rig.op->session.has_event(RoastEvent::DRY_END));
    }

    // After DROP the focus is on "finish", wherever it was, and Return presses it as Space would.
    void finish_by_keyboard_after_drop_data()
    {
        QTest::addColumn<QString>("focusBefore");
        QTest::newRow("DROP button pressed with Space") << "drop";
        QTest::newRow("focus on the way back, D key") << "back";
    }
    void finish_by_keyboard_after_drop()
    {
        QFETCH(QString, focusBefore);
        ReturnPressesButton returns;
        // Installed on the application, so it sees the Return key wherever the focus is. It is a
        // local object, and it is taken off again at the end of the test.
        qApp->installEventFilter(&returns);
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        s.show();
        s.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&s));
        rig.run_charged(600.0);
        QPushButton* drop = s.event_buttons.at(RoastEvent::DROP);
        if (focusBefore == QLatin1String("drop")) {
            // Space is sent to the button itself. After the press DROP is disabled, so the focus
            // has to go somewhere, and that must not be left to chance.
            drop->setFocus();
            QTest::keyClick(drop, Qt::Key_Space);
        } else {
            // The focus is put on the way out of the screen, where a Return after DROP would leave
            // the batch instead of finishing it.
            s.back_btn->setFocus();
            QTest::keyClick(&s, Qt::Key_D);
        }
        SampleRig::pump();
        QVERIFY(rig.op->session.has_event(RoastEvent::DROP));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(s.finish_btn));
        // The spy is set up after DROP, so it counts only what the Return key does.
        QSignalSpy finish(&s, &OperateScreen::finishRequested);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(finish.count(), 1);
        qApp->removeEventFilter(&returns);
    }
};
KT_TEST_CLASS(OperatePressTest)

// ---------------------------------------------------------------- preheat estimate

// BT traces of an empty drum heating up, against the preheat line's text for a 200 °C target (ready band
// ±3 °C): the estimate follows the slowing approach, not a straight line through the last minute.
class OperatePreheatEtaTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void traces_data()
    {
        QTest::addColumn<QString>("kind");   // "first-order": T = eq - (eq - 25) e^(-t/tau); "line": 100 + rate t
        QTest::addColumn<double>("a");       // eq, or rate in °C/s
        QTest::addColumn<double>("tau");
        QTest::addColumn<double>("now");     // seconds since the start of the trace
        QTest::addColumn<QString>("text");
        // BT 107 °C, 8.7 min from the target on this curve; a line through the last minute said 5 min.
        QTest::newRow("slowing approach, far below") << "first-order" << 230.0 << 370.0 << 190.0 << "목표 200°C까지 약 9분";
        // 312 s at 1/6 °C/s gives 152 °C. The missing 48 °C take 288 s, which is 4.8 min and shown
        // as 5.
        QTest::newRow("steady rise") << "line" << 1.0 / 6.0 << 0.0 << 312.0 << "목표 200°C까지 약 5분";
        // The curve levels off at 190 °C and never gets to 200, so no time may be given although
        // BT, about 129 °C here, is still rising.
        QTest::newRow("equilibrium below the target") << "first-order" << 190.0 << 200.0 << 200.0 << "목표 200°C까지 · 도달 시간 예측 없음";
        QTest::newRow("not rising") << "line" << 0.0 << 0.0 << 300.0 << "목표 200°C까지 · 도달 시간 예측 없음";
        // 100 + 0.25 × 394 = 198.5 °C, which is 1.5 °C short of the target and inside the band of
        // 197 to 203 °C.
        QTest::newRow("within the ready band") << "line" << 0.25 << 0.0 << 394.0 << "목표 200°C ±3°C 안";
        // 100 + 0.25 × 448 = 212 °C, outside the band on the upper side, so the text gives the
        // distance and no time.
        QTest::newRow("above the ready band") << "line" << 0.25 << 0.0 << 448.0 << "목표 200°C보다 12°C 높음";
        // 100 + 0.25 × 386 = 196.5 °C, half a degree below the band. Even the 14 s to the target
        // itself are shown as a full minute.
        QTest::newRow("just below the band") << "line" << 0.25 << 0.0 << 386.0 << "목표 200°C까지 약 1분";
    }
    void traces()
    {
        QFETCH(QString, kind);
        QFETCH(double, a);
        QFETCH(double, tau);
        QFETCH(double, now);
        QFETCH(QString, text);
        PreheatController c(resolve_traits("direct"), 200.0);
        c.samples.clear();
        // The trace is cut to its last 120 samples, one a second, and put into the controller
        // directly. No roast is run; the estimate sees just these two minutes and the last BT.
        for (double t = std::max(0.0, now - 119.0); t <= now; t += 1.0) {
            const double bt = kind == QLatin1String("line") ? 100.0 + a * t : a - (a - 25.0) * std::exp(-t / tau);
            c.samples.emplace_back(t, bt);
        }
        const double bt = c.samples.back().second;
        c.last_bt = bt;
        QCOMPARE(OperateScreenProbe::preheat_eta_text(200.0, bt, 3.0, c.eta_s(bt)), text);
    }

    void english()
    {
        set_language(QStringLiteral("en"));
        QCOMPARE(OperateScreenProbe::preheat_eta_text(200.0, 198.0, 3.0, 0.0), QStringLiteral("within ±3°C of 200°C"));
        QCOMPARE(OperateScreenProbe::preheat_eta_text(200.0, 215.0, 3.0, 0.0), QStringLiteral("15°C above 200°C"));
        // 125 s is a little over two minutes and is given as 3: the text rounds up, so the drum is
        // not promised too early.
        QCOMPARE(OperateScreenProbe::preheat_eta_text(200.0, 150.0, 3.0, 125.0), QStringLiteral("about 3 min to 200°C"));
        QCOMPARE(OperateScreenProbe::preheat_eta_text(200.0, 150.0, 3.0, std::nullopt), QStringLiteral("to 200°C · no time estimate"));
        // The language is shared by the whole program, and the tests after this one compare Korean
        // texts.
        set_language(QStringLiteral("ko"));
    }
};
KT_TEST_CLASS(OperatePreheatEtaTest)

// ---------------------------------------------------------------- remote-control permissions

namespace {

// The scripted driver's batch charged at 31 s, with heat granted on the operate screen.
// Charged while read-only, the heat the operator set on the roaster recorded (so a step has a value to go
// from), then heat granted.
bool charged_with_heat_granted(LinkRig& rig)
{
    // False means only that virtual time could not be brought to 31 s. Whether the grant took
    // effect is not checked here and is left to the tests.
    if (!rig.run(31.0)) return false;
    probe(*rig.screen).press(RoastEvent::CHARGE);
    rig.op->record_physical(Control::HEAT, 50.0);
    // The tick comes before the toggle: switching on grants what is ticked at that moment.
    rig.screen->remote_choices.at(Control::HEAT)->setChecked(true);
    rig.screen->remote_toggle->click();
    return true;
}

} // namespace

// Follows remote control from the ticks and the toggle on the screen down to the driver. The tests
// change the script's failures and compare three things: what the driver may write, what it was
// given to write, and what the toggle, badge and rows say. Most use a scripted driver that needs a
// grant for each control; the others use the simulator, which needs none, or an operation whose
// write policy is set by hand. Script data is touched under its mutex, and virtual time must run
// on before a result is read.
class OperatePermissionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Grants given, refused and revoked mid-batch: no write reaches the driver without the grant.
    void noWriteWithoutTheGrant()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        s.show();
        QVERIFY(rig.run(31.0));
        probe(s).press(RoastEvent::CHARGE);
        QVERIFY(rig.run(40.0));
        // Takes the count under the script's mutex, because the list belongs to the driver side.
        // Each call gives the number at that moment.
        auto writes = [&] {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            return rig.script->writes.size();
        };
        QCOMPARE(writes(), std::size_t(0));
        QVERIFY(shown(s.remote_toggle));
        QVERIFY(s.remote_toggle->isEnabled());
        QVERIFY(!s.remote_toggle->isChecked());
        QCOMPARE(s.permission_badge->text(), QStringLiteral("읽기만"));
        QCOMPARE(s.ctl_rows.at(Control::HEAT)->tag->text(), QStringLiteral("잠김 · 읽기만"));
        // The roaster's heat is unknown: the tooltip names no device value and no record it never had,
        // and "]" has nothing to step from.
        const QString unknown_device = s.ctl_rows.at(Control::HEAT)->toolTip();
        QVERIFY2(unknown_device.contains(QStringLiteral("기기 —")), qPrintable(unknown_device));
        QVERIFY2(!unknown_device.contains(QStringLiteral("기록 ")), qPrintable(unknown_device));
        QCOMPARE(s.ctl_rows.at(Control::HEAT)->value->text(), QStringLiteral("—"));
        // The number of recorded control changes. A key without a known value to step from must
        // add neither a record nor a write.
        const std::size_t before = rig.op->session.controls().size();
        QTest::keyClick(&s, Qt::Key_BracketRight);
        QVERIFY(rig.run(42.0));
        QCOMPARE(rig.op->session.controls().size(), before);
        // Set on the roaster and recorded: "]" still records nothing, what was set there is the record button's.
        rig.op->record_physical(Control::HEAT, 40.0);
        SampleRig::pump();
        QCOMPARE(s.ctl_rows.at(Control::HEAT)->value->text(), control_value_text(40.0, rig.op->profile.display_spec(Control::HEAT)));
        QTest::keyClick(&s, Qt::Key_BracketRight);
        QVERIFY(rig.run(43.0));
        QCOMPARE(writes(), std::size_t(0));
        const ControlChange& recorded = rig.op->session.controls().back();
        // Still the 40 % that was read off the roaster. Had "]" stepped, the last record would
        // hold another value.
        QCOMPARE(recorded.value, 40.0);
        QCOMPARE(recorded.control, Control::HEAT);
        QCOMPARE(recorded.delivery, std::string("record_only"));
        // Makes sure that the row's value, compared below, can be told apart from the
        // recommendation; if the two were equal, the wrong one could be on show unnoticed.
        QVERIFY(recorded.value != rig.op->auto_.recommendations().at(Control::HEAT));
        QCOMPARE(s.ctl_rows.at(Control::HEAT)->tag->text(), QStringLiteral("기기 조작 기록"));
        QCOMPARE(s.ctl_rows.at(Control::HEAT)->value->text(), control_value_text(recorded.value, rig.op->profile.display_spec(Control::HEAT)));

        // Granted: heat only (air not ticked).
        s.remote_choices.at(Control::HEAT)->setChecked(true);
        s.remote_choices.at(Control::AIR)->setChecked(false);
        QVERIFY(!rig.driver->can_write(Control::HEAT));   // a tick alone grants nothing
        s.remote_toggle->click();
        QVERIFY(rig.run(44.0));
        QVERIFY(rig.driver->can_write(Control::HEAT));
        QVERIFY(!rig.driver->can_write(Control::AIR));
        QVERIFY(s.remote_toggle->isChecked());
        QCOMPARE(s.permission_badge->text(), QStringLiteral("원격 제어 켜짐 · 이 연결 동안 유지"));
        const std::size_t granted_before = writes();
        QTest::keyClick(&s, Qt::Key_BracketRight);
        QVERIFY(rig.run(47.0));
        // Compared with the count just before the key, so a write caused by the grant itself would
        // not pass for the step's.
        QVERIFY(writes() > granted_before);
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // Air was left unticked, so no write for it may have got through, even though its
            // recommendations go on.
            for (const auto& [c, v] : rig.script->writes) QCOMPARE(c, Control::HEAT);
        }

        // The connection fails and comes back: grants are gone, the ticks stay, nothing more is written.
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->reads = {QStringLiteral("끊김"), QStringLiteral("끊김"), QStringLiteral("끊김")};
        }
        // By now the three failed reads have broken the connection and the link has come back,
        // which the next line confirms. The lost grant is therefore not just a link that is still
        // down.
        QVERIFY(rig.run(56.0));
        QVERIFY(rig.link->state() == PollerState::CONNECTED);
        QVERIFY(!s.remote_toggle->isChecked());
        QVERIFY(s.remote_choices.at(Control::HEAT)->isChecked());
        // The key and four more seconds must add nothing to this. A grant belongs to one
        // connection, and reconnecting does not bring it back.
        const std::size_t after_drop = writes();
        QTest::keyClick(&s, Qt::Key_BracketRight);
        QVERIFY(rig.run(60.0));
        QCOMPARE(writes(), after_drop);
    }

    // The heat row of a written control shows what the roaster holds, never what was asked of it; while that
    // is unknown it offers the hand reading and no step; a read-back beyond the range is said and ignored.
    void heatRowShowsWhatTheRoasterHolds_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<double>("held");      // -1: unknown
        QTest::addColumn<QString>("tagHas");
        QTest::newRow("asked, never confirmed") << "unconfirmed" << -1.0 << "기기 값 모름";
        QTest::newRow("30 % confirmed, 50 % refused") << "refused" << 30.0 << "앱 직접 조절";
        QTest::newRow("read-back 150 %, 30 % confirmed") << "wild" << 30.0 << "기기 읽기값 150% · 범위 밖이라 무시";
        QTest::newRow("read-back 150 %, nothing confirmed") << "wild unconfirmed" << -1.0 << "기기 읽기값 150% · 범위 밖 · 기기 값을";
    }
    void heatRowShowsWhatTheRoasterHolds()
    {
        QFETCH(QString, state);
        QFETCH(double, held);
        QFETCH(QString, tagHas);
        ProfileData d = tested_simulator().data();
        ChannelSpec readback;
        readback.signal = "HEAT";
        readback.address = Json{{"signal", "HEAT"}};
        readback.unit = QStringLiteral("%");
        d.connection.channels.push_back(readback);
        // The fingerprint is made again after the read-back channel is added. The old one was for
        // a connection without it, and the profile would no longer count as tested.
        d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
        SampleRig rig(RoasterProfile::create(d));
        OperateScreen& s = *rig.screen;
        RoastOperation& op = *rig.op;
        op.set_write_policy([](Control) { return true; });   // as a granted link's
        s.show();
        rig.run_charged(60.0);
        QVERIFY(op.can_write(Control::HEAT));
        // Both states ending in "unconfirmed" skip this. For the other two the roaster has
        // accepted 30 %, and that is the value the row must hold on to.
        if (!state.endsWith(QLatin1String("unconfirmed"))) {
            op.set_control(Control::HEAT, 30.0);
            op.control_delivery(Control::HEAT, 30.0, std::nullopt);
        }
        if (state == "refused") {
            op.set_control(Control::HEAT, 50.0);
            // The error text makes this a refused write. The 50 % was asked for but never taken,
            // so the row has to stay at 30 %.
            op.control_delivery(Control::HEAT, 50.0, QStringLiteral("illegal data value"));
        }
        if (state.startsWith(QLatin1String("wild"))) {
            rig.clock.set(61.0);
            // Built by hand because the rig's feed carries only BT and ET. The 150 % lies outside
            // the control's range and must not replace the known value or pass for one.
            op.on_sample(Sample(61.0).with(Signal::BT, roast_bt(61.0)).with(Signal::ET, roast_bt(61.0) + 20.0).with(Signal::HEAT, 150.0));
        }
        SampleRig::pump();
        const bool known = held >= 0.0;
        ControlRow* row = s.ctl_rows.at(Control::HEAT);
        QCOMPARE(row->value->text(), known ? control_value_text(held, op.profile.display_spec(Control::HEAT)) : QStringLiteral("—"));
        QVERIFY2(row->tag->text().contains(tagHas), qPrintable(row->tag->text()));
        // The two ways to a value exclude each other: with a known value the row offers steps, and
        // without one it offers the button for a reading by hand.
        QCOMPARE(shown(s.record_buttons.at(Control::HEAT)), !known);
        QCOMPARE(row->up->isEnabled(), known);
        QCOMPARE(row->down->isEnabled(), known);
        // The record button takes a hand reading of a written control only while its value is unknown.
        bool asked = false;
        // Queued before the click, as an input dialog would hold the click up in its own event
        // loop. The timer then fires inside that loop, notes the dialog and closes it.
        QTimer::singleShot(0, &s, [&asked] {
            if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                asked = true;
                dialog->reject();
            }
        });
        s.record_buttons.at(Control::HEAT)->click();
        // If no dialog came up, the timer is still waiting. It has to run here, while the flag it
        // refers to exists.
        SampleRig::pump();
        QCOMPARE(asked, !known);
    }

    // A grant while a step runs moves nothing by itself: the values decided while heat was locked stay
    // unsent, and the first write is that of the next row that fires.
    void grantMidRoastWaitsForTheNextRow()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        // The scripted roaster follows the synthetic roast, one second at a time.
        auto to = [&](double t) {
            {
                std::lock_guard<std::mutex> l(rig.script->mutex);
                // The values are set before time moves on, so the poll at t reads the temperatures
                // that belong to t.
                rig.script->values = {{Signal::BT, roast_bt(t)}, {Signal::ET, roast_bt(t) + 20.0}};
            }
            return rig.run(t);
        };
        QVERIFY(to(30.0));
        probe(s).press(RoastEvent::CHARGE);
        for (double t = 31.0; t <= 100.0; t += 1.0) QVERIFY(to(t));
        // Steps that fired while heat was locked. Their values were decided but not sent, and the
        // grant below must not send them afterwards.
        const std::size_t fired = rig.op->auto_.fired_steps().size();
        QVERIFY(fired >= 1);
        auto writes = [&] {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            return rig.script->writes;
        };
        s.remote_choices.at(Control::HEAT)->setChecked(true);
        s.remote_choices.at(Control::AIR)->setChecked(false);
        s.remote_toggle->click();
        double t = 100.0;
        while (t < 590.0) {
            QVERIFY(to(t += 1.0));
            // The loop is left as soon as a row fires, before the check for no writes, because
            // from then on a write is expected.
            if (rig.op->auto_.fired_steps().size() > fired) break;
            QVERIFY2(writes().empty(), qPrintable(QStringLiteral("a write at %1 s before any row fired").arg(t)));
        }
        QVERIFY(rig.op->auto_.fired_steps().size() > fired);
        const std::optional<double> decided = rig.op->auto_.value(Control::HEAT);
        QVERIFY(decided);
        // Three more seconds give the link time to send. The value was read before this, so it is
        // the one that the fired row decided.
        QVERIFY(to(t + 3.0));
        const auto sent = writes();
        QVERIFY(!sent.empty());
        QCOMPARE(sent.front().first, Control::HEAT);
        // The first write of the whole batch carries the new row's heat, not a value left over
        // from the time before the grant.
        QCOMPARE(sent.front().second, *decided);
    }

    // On CEROFFEE a heat grant takes effect only while the roaster's program runs after CHARGE: the
    // toggle shows the grant at once and what it waits for, and switching off ends it.
    void ceroffeeGrantShowsWhatItWaitsFor_data()
    {
        QTest::addColumn<bool>("charged");
        QTest::addColumn<QString>("caption");
        QTest::newRow("preheat") << false << QStringLiteral("원격 제어 켜짐 · 투입 대기");
        QTest::newRow("charged, no roaster status yet") << true << QStringLiteral("원격 제어 켜짐 · 기기 조건 대기");
    }
    void ceroffeeGrantShowsWhatItWaitsFor()
    {
        QFETCH(bool, charged);
        QFETCH(QString, caption);
        LinkRig rig("ceroffee", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.op->ceroffee());
        QVERIFY(rig.run(31.0));
        // CHARGE is what separates the rows. Before it the grant waits for the charge; after it
        // the grant waits for the roaster's status, which the scripted driver has not reported.
        if (charged) probe(s).press(RoastEvent::CHARGE);
        QVERIFY(s.remote_toggle->isEnabled());
        s.remote_choices.at(Control::HEAT)->setChecked(true);
        s.remote_toggle->click();
        QVERIFY(rig.run(32.0));
        // The grant is there, but nothing can be written yet. The toggle has to show the
        // operator's choice, not whether a write would pass at this moment.
        QVERIFY(!rig.op->can_write(Control::HEAT));
        QVERIFY(s.remote_toggle->isChecked());
        QCOMPARE(s.remote_toggle->text(), caption);
        QCOMPARE(s.permission_badge->text(), caption);   // the header says what the grant waits for
        s.remote_toggle->click();
        QVERIFY(rig.run(33.0));
        // Looks at the driver's list of allowed controls and not at can_write, which was false
        // even while the grant was on and would prove nothing.
        QVERIFY(!rig.driver->permissions()->allowed.count(Control::HEAT));
        QVERIFY(!s.remote_toggle->isChecked());
        QCOMPARE(s.remote_toggle->text(), QStringLiteral("원격 제어 꺼짐 · 읽기만"));
    }

    void switchingOffEndsAllGrants()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.run(2.0));
        s.remote_choices.at(Control::HEAT)->setChecked(true);
        s.remote_choices.at(Control::AIR)->setChecked(true);
        s.remote_toggle->click();
        QVERIFY(rig.run(3.0));
        QVERIFY(rig.driver->can_write(Control::AIR));
        // Unticking a choice while on re-grants exactly the rest.
        s.remote_choices.at(Control::AIR)->setChecked(false);
        // Checked without running time on: the new set of grants has to be in force as soon as the
        // box is unticked, not at the next poll.
        QVERIFY(rig.driver->can_write(Control::HEAT));
        QVERIFY(!rig.driver->can_write(Control::AIR));
        s.remote_toggle->click();
        // Time runs on before the check, so the end of the grant is seen as it stands after a
        // further poll.
        QVERIFY(rig.run(4.0));
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QVERIFY(!s.remote_toggle->isChecked());
        // On with nothing ticked grants nothing and shows off.
        s.remote_choices.at(Control::HEAT)->setChecked(false);
        s.remote_toggle->click();
        QVERIFY(rig.run(5.0));
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QVERIFY(!s.remote_toggle->isChecked());
    }

    void untestedConnectionRefuses()
    {
        LinkRig rig("modbus", false);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.run(2.0));
        QVERIFY(shown(s.remote_reason));
        QVERIFY(!s.remote_toggle->isEnabled());
        // The boxes are unticked as well as disabled, so no choice is left waiting that a later
        // successful test would turn into a grant.
        for (const auto& [c, box] : s.remote_choices) {
            QVERIFY(!box->isEnabled());
            QVERIFY(!box->isChecked());
        }
        // Even forced, the link refuses and the refusal shows as a notice.
        s.remote_toggle->setChecked(true);
        SampleRig::pump();
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QVERIFY(!s.remote_toggle->isChecked());
        QCOMPARE(s.band_key(), QStringLiteral("알림"));
        QCOMPARE(s.band->text->text(), QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"));
    }

    void failedWriteShowsOnTheScreen()
    {
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(charged_with_heat_granted(rig));
        {
            // From here on the script refuses writes. The lock is held just for the change, since
            // the link needs the same mutex to go on.
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->write_failure = QStringLiteral("레지스터 쓰기 거부");
        }
        // A step from the 50 % that the helper recorded; without a recorded value the button would
        // have nothing to step from.
        s.ctl_rows.at(Control::HEAT)->up->click();
        QVERIFY(rig.run(35.0));
        QCOMPARE(s.band_key(), QStringLiteral("CONTROL"));
        QCOMPARE(s.band->sub->text(), QStringLiteral("레지스터 쓰기 거부"));
        QVERIFY(!rig.op->remote_write_sent);
        // The failed write ended the grant: remote control shows off until the operator grants again.
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QVERIFY(!s.remote_toggle->isChecked());
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->write_failure.reset();
        }
        // One click is enough: the failure ended the grant but left heat ticked.
        s.remote_toggle->click();
        s.ctl_rows.at(Control::HEAT)->up->click();
        QVERIFY(rig.run(38.0));
        // The write that got through clears the earlier error of the same control, and with it the
        // band. The flag for remote writes is set only now, not by the failed attempt.
        QVERIFY(!probe(s).control_errors().count(Control::HEAT));
        QVERIFY(s.band_key() != QStringLiteral("CONTROL"));
        QVERIFY(rig.op->remote_write_sent);
    }

    // Only a command that reached the roaster counts as a remote write: a value the roaster already held is
    // delivered without a send and leaves the flag as it was.
    void remoteWriteOnlyWhenSent_data()
    {
        QTest::addColumn<bool>("in_force");
        QTest::addColumn<bool>("remote");
        QTest::newRow("sent") << false << true;
        QTest::newRow("already held") << true << false;
    }
    void remoteWriteOnlyWhenSent()
    {
        QFETCH(bool, in_force);
        QFETCH(bool, remote);
        LinkRig rig("modbus", true);
        OperateScreen& s = *rig.screen;
        QVERIFY(charged_with_heat_granted(rig));
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // With this set the scripted roaster already holds what it is asked for, so the
            // command succeeds without anything being sent.
            rig.script->writes_in_force = in_force;
        }
        s.ctl_rows.at(Control::HEAT)->up->click();
        QVERIFY(rig.run(35.0));
        const ControlChange& last = rig.op->session.controls().back();
        QCOMPARE(last.control, Control::HEAT);
        // The same in both rows: for the record the command was delivered. Only the flag and the
        // script's list of writes tell the two apart.
        QCOMPARE(last.delivery, std::string("submitted"));
        QVERIFY(!probe(s).control_errors().count(Control::HEAT));
        QCOMPARE(rig.op->remote_write_sent, remote);
        // This lock lasts to the end of the test. It is declared after the rig and so released
        // before the rig stops its link.
        std::lock_guard<std::mutex> l(rig.script->mutex);
        QCOMPARE(rig.script->writes.empty(), in_force);
    }

    void simulatorNeedsNoGrant()
    {
        LinkRig rig(1.0);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.run(3.0));
        QVERIFY(!shown(s.remote_toggle));
        QVERIFY(!shown(s.remote_caption));
        for (const auto& [c, box] : s.remote_choices) QVERIFY(!shown(box));
        QCOMPARE(s.permission_badge->text(), QStringLiteral("가상 기기"));
        // Set to a known false first, so the check after the report cannot depend on what the
        // three seconds before it did.
        rig.op->remote_write_sent = false;
        Q_EMIT rig.link->writeResult(Control::HEAT, 40.0, std::nullopt);
        QVERIFY(!rig.op->remote_write_sent);   // writes to the simulated roaster never count
    }
};
KT_TEST_CLASS(OperatePermissionTest)

// ---------------------------------------------------------------- alert band

namespace {

// Fills in only the kind and the text, which is what the band's wording is checked against; the
// rest keeps its defaults.
Diagnosis finding(Finding kind, const char* text)
{
    Diagnosis d;
    d.kind = kind;
    d.text = QString::fromUtf8(text);
    return d;
}

} // namespace

// Drives the one band that several sources compete for: roast diagnosis, failed writes, messages,
// DROP and safety. The diagnosis is replaced by a function that returns a list the test changes
// between samples, and write results and connection reports are given directly, so each text can
// be foreseen. The tests check who wins when two sources are active, how several findings are
// joined, and that the band falls back to the next cause or hides once a cause is gone.
class OperateAlertBandTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findingsWordedByPriority()
    {
        // The function below refers to these three, so they are declared before the rig and
        // outlive the screen that calls it.
        std::vector<Diagnosis> found;
        int runs = 0;
        std::vector<std::size_t> counts;
        ScreenRigOptions o;
        o.diagnosis = [&](const CurveInput& in) {
            ++runs;
            counts.push_back(in.times.size());
            return found;
        };
        SampleRig rig(tested_simulator(), o);
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        QVERIFY(runs > 0);
        // The crash stands second in the list but must lead the band. The other two follow by
        // their short names, in the order in which they were found.
        found = {finding(Finding::FLICK, "플릭 상세"), finding(Finding::CRASH, "크래시 상세"),
                 finding(Finding::ET_BELOW_BT, "ET 상세")};
        // Five more samples. The diagnosis runs on every fifth one, so this makes sure the changed
        // list is picked up.
        rig.run_to(45.0);
        QCOMPARE(s.band_key(), QStringLiteral("ALERT"));
        QCOMPARE(s.band->text->text(), QStringLiteral("RoR 크래시 · 크래시 상세 외 RoR 플릭·ET < BT"));
        QCOMPARE(s.band->sub->text(), QStringLiteral("로스팅 진단"));
        found = {finding(Finding::ET_BELOW_BT, "ET 상세")};
        rig.run_to(50.0);
        // The band names its primary finding by its display label, not by the short name of the list.
        QCOMPARE(s.band_key(), QStringLiteral("INFO"));
        QCOMPARE(s.band->text->text(), QStringLiteral("주의 · ET가 BT보다 낮음 · ET 상세"));
        // A deviation outranks ET below BT and turns the band from INFO back to ALERT, so the
        // strongest finding decides the tag.
        found = {finding(Finding::DEVIATION, "편차 상세"), finding(Finding::ET_BELOW_BT, "ET 상세")};
        rig.run_to(55.0);
        QCOMPARE(s.band_key(), QStringLiteral("ALERT"));
        QCOMPARE(s.band->text->text(), QStringLiteral("기준 대비 편차 · 편차 상세 외 ET < BT"));
        // Uncharging (confirmed) empties the findings and hides the band.
        const int before = runs;
        BoxAnswerer yes(QStringLiteral("예"));
        // The clock is at 55 s, long after the first press, so this one asks and the answer takes
        // CHARGE away.
        probe(s).press(RoastEvent::CHARGE);
        SampleRig::pump();
        rig.feed(56.0, 200.0);
        QVERIFY(s.alerts.empty());
        QVERIFY(s.band_key().isEmpty());
        // A sample came in after the removal, but without CHARGE there is no roast to diagnose, so
        // the function must not have been called again.
        QCOMPARE(runs, before);
    }

    // In English the joined band reads as one English sentence: every part translated before the join.
    void findingsJoinedInEnglish()
    {
        std::vector<Diagnosis> found;
        ScreenRigOptions o;
        o.diagnosis = [&](const CurveInput&) { return found; };
        // Set before the rig is built, so that the widgets too get their fixed texts in English.
        set_language(QStringLiteral("en"));
        SampleRig rig(tested_simulator(), o);
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        found = {finding(Finding::FLICK, "플릭 상세"), finding(Finding::CRASH, "0:40부터 30초 안에 RoR이 12.5 °C/분 급락"),
                 finding(Finding::ET_BELOW_BT, "ET 상세")};
        rig.run_to(45.0);
        // Both texts are copied while the language is still English, and compared only after
        // Korean is back. A failed comparison leaves the test at once and would otherwise leave
        // English to the tests that follow.
        const QString band = s.band->text->text();
        const QString sub = s.band->sub->text();
        set_language(QStringLiteral("ko"));
        QCOMPARE(band, QStringLiteral("RoR crash · RoR fell 12.5 °C/min within 30 s from 0:40 and RoR flick·ET < BT"));
        QCOMPARE(sub, QStringLiteral("Roast diagnosis"));
    }

    void fifteenSamplesDiagnoseFourteenDoNot()
    {
        std::vector<std::size_t> counts;
        ScreenRigOptions o;
        o.diagnosis = [&](const CurveInput& in) {
            counts.push_back(in.times.size());
            return std::vector<Diagnosis>{};
        };
        SampleRig rig(tested_simulator(), o);
        rig.feed(0.0, 100.0);
        // Charged on the first sample, so the curve given to the diagnosis counts from the start
        // of the session.
        probe(*rig.screen).press(RoastEvent::CHARGE);
        for (int i = 1; i < 14; ++i) rig.feed(double(i), 100.0);
        QCOMPARE(rig.op->session.timex().size(), std::size_t(14));
        // 14 samples have led to two runs, with 5 and 10 of them. The next sample makes 15 and the
        // third run, so the work is done on every fifth sample and not on each one.
        QCOMPARE(counts, (std::vector<std::size_t>{5, 10}));
        rig.feed(14.0, 100.0);
        QCOMPARE(counts, (std::vector<std::size_t>{5, 10, 15}));
    }

    void dropBandListsErrors()
    {
        SampleRig rig;
        rig.run_charged(600.0);
        OperateScreen& s = *rig.screen;
        probe(s).press(RoastEvent::DROP);
        SampleRig::pump();
        // The error as the link's error report leaves it, without the disconnection alarm of the safety monitor.
        probe(s).connection_error_message() = QStringLiteral("끊김");
        // Air fails first and heat second. The band has room for one write error and takes the
        // newest, so air is missing from the text expected below.
        probe(s).on_write(Control::AIR, std::nan(""), QStringLiteral("배기 실패"));
        probe(s).on_write(Control::HEAT, std::nan(""), QStringLiteral("화력 실패"));
        QCOMPARE(s.band_key(), QStringLiteral("DROP"));
        QCOMPARE(s.band->sub->text(), QStringLiteral("버튼 기록 · 장치 연결 오류 중: 끊김 · 제어 값 전송 실패: 화력 실패"));
    }

    void controlErrorsNewestFirstAndCleared()
    {
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        probe(s).on_write(Control::HEAT, std::nan(""), QStringLiteral("화력 실패"));
        probe(s).on_write(Control::AIR, std::nan(""), QStringLiteral("배기 실패"));
        // The second failure of heat replaces its first and moves it to the front. Three reports
        // therefore leave two messages, one for each control.
        probe(s).on_write(Control::HEAT, std::nan(""), QStringLiteral("화력 다시 실패"));
        QCOMPARE(probe(s).control_error_messages().size(), std::size_t(2));
        QCOMPARE(s.band->sub->text(), QStringLiteral("화력 다시 실패"));
        // A success removes only the error of its own control. The band stays and falls back to
        // air, the older failure that still stands.
        probe(s).on_write(Control::HEAT, 40.0, std::nullopt);
        QCOMPARE(s.band_key(), QStringLiteral("CONTROL"));
        QCOMPARE(s.band->sub->text(), QStringLiteral("배기 실패"));
        probe(s).on_write(Control::AIR, 40.0, std::nullopt);
        QVERIFY(s.band_key().isEmpty());
        QVERIFY(!shown(s.band));
    }

    // Overheat after DROP: the safety band wins and names the drop; its silence button follows the alert.
    void safetyOutranksDrop()
    {
        SampleRig rig;
        rig.run_charged(600.0);
        OperateScreen& s = *rig.screen;
        probe(s).press(RoastEvent::DROP);
        SampleRig::pump();
        // BT climbs past the profile's own limit, not a fixed figure, in three samples.
        const double limit = rig.op->traits.real("safety.max_bt_c");
        // Three equal steps from the 208 °C at DROP to 5 °C above the limit. ET is given as a
        // fixed 260 °C, so it does not follow BT upwards.
        for (int i = 1; i <= 3; ++i) rig.feed(600.0 + i, 208.0 + (limit + 5.0 - 208.0) * i / 3.0, 260.0);
        QVERIFY(rig.op->safety.active().count("overheat_bt"));
        QCOMPARE(s.band_key(), QStringLiteral("SAFETY"));
        QVERIFY(s.band->sub->text().contains(QStringLiteral("배출 · 확정")));
        QPushButton* silence = s.safety_buttons.front().second;
        QVERIFY(shown(silence));
        QVERIFY(silence->isEnabled());
        // The count must be above 0 here: "no further sound" after silencing means something only
        // if there was a sound before.
        const int plays = rig.sink->plays;
        QVERIFY(plays > 0);
        silence->click();
        // The alert itself is still active. Silencing ends the sound and uses up the button, but
        // it does not clear the danger from the band.
        QVERIFY(!silence->isEnabled());
        rig.feed(604.0, limit + 3.0, 260.0);   // still over the limit: the silenced alarm stays quiet
        QVERIFY(rig.op->safety.active().count("overheat_bt"));
        QCOMPARE(rig.sink->plays, plays);
    }

    void messageNoticeYieldsToSafety()
    {
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        rig.op->post_message("warn", QStringLiteral("알림 시험"));
        QCOMPARE(s.band_key(), QStringLiteral("알림"));
        QCOMPARE(s.band->text->text(), QStringLiteral("알림 시험"));
        // Reported to the operation first and then to the screen, which is how the safety monitor
        // learns of the lost connection.
        rig.connection(QStringLiteral("error"), QStringLiteral("끊김"));
        QVERIFY(rig.op->safety.active().count("disconnected"));
        QCOMPARE(s.band_key(), QStringLiteral("SAFETY"));
        // A newer message does not win by being newer: while the safety alert stands, the band
        // keeps it.
        rig.op->post_message("warn", QStringLiteral("두 번째 알림"));
        QCOMPARE(s.band_key(), QStringLiteral("SAFETY"));
    }
};
KT_TEST_CLASS(OperateAlertBandTest)

// ---------------------------------------------------------------- alarm tick

class OperateAlarmTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // BT held at the charge temperature: rings after the alarm delay, every 10 s, until silenced.
    void ringsOnCadenceUntilSilenced()
    {
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        const double target = rig.op->plan.charge_temp;
        const double delay = s.preheat_alarm->delay_s();
        QVERIFY(delay > 0);
        // The last sample of this loop comes one second before the delay is over, so an alarm that
        // rings early is caught.
        for (double t = 0; t < delay; t += 1.0) rig.feed(t, target);
        QVERIFY(!s.preheat_alarm->ringing());
        QCOMPARE(rig.sink->plays, 0);
        for (double t = delay; t <= delay + 35.0; t += 1.0) rig.feed(t, target);
        QVERIFY(s.preheat_alarm->ringing());
        // 35 s after the first ring the fourth repeat, due at 40 s, has not come yet, which makes
        // the count exact.
        QCOMPARE(rig.sink->plays, 4);   // at the delay and 10, 20, 30 s later
        QCOMPARE(s.band_key(), QStringLiteral("PREHEAT"));
        QCOMPARE(s.band_action_key(), QStringLiteral("알람 끄기"));
        // Kept because the sound may have been stopped before; only a further stop shows that the
        // click did it.
        const int stops = rig.sink->stops;
        s.band->action->click();
        QVERIFY(!s.preheat_alarm->ringing());
        QVERIFY(rig.sink->stops > stops);
        // Another 25 s at the target would bring two or three more rings if the silence did not
        // hold.
        for (double t = delay + 36.0; t <= delay + 60.0; t += 1.0) rig.feed(t, target);
        QCOMPARE(rig.sink->plays, 4);
        QVERIFY(s.band_key() != QStringLiteral("PREHEAT"));
    }

    // The alarm's minutes are roast minutes: on the simulator at x20 it rings after a twentieth of the clock
    // time, as the curve counts it, and its sound still repeats every 10 s of the clock.
    void alarmCountsRoastTime_data()
    {
        QTest::addColumn<double>("speed");
        QTest::newRow("roaster at its own pace") << 1.0;
        QTest::newRow("simulator at x20") << 20.0;
    }
    void alarmCountsRoastTime()
    {
        QFETCH(double, speed);
        ScreenRigOptions o;
        o.simulator_speed = speed;
        SampleRig rig(tested_simulator(), o);
        OperateScreen& s = *rig.screen;
        const double target = rig.op->plan.charge_temp;
        // A delay of 300 s of roast time, for example, would be 15 s on the clock at x20. The
        // samples are fed in clock time, so this is when the alarm is due.
        const double clock_delay = s.preheat_alarm->delay_s() / speed;
        // The samples come every half second, so a shorter delay would leave too few of them to
        // tell "not yet" from "now".
        QVERIFY(clock_delay >= 2.0);
        for (double t = 0; t < clock_delay; t += 0.5) rig.feed(t, target);
        QVERIFY(!s.preheat_alarm->ringing());
        rig.feed(clock_delay, target);
        QVERIFY(s.preheat_alarm->ringing());
        QCOMPARE(rig.sink->plays, 1);
        // Up to just under 10 s of clock time there must be no second ring. If the repeat were
        // counted in roast time, x20 would ring again after half a second.
        for (double t = clock_delay + 0.5; t < clock_delay + 10.0; t += 0.5) rig.feed(t, target);
        QCOMPARE(rig.sink->plays, 1);
        rig.feed(clock_delay + 10.0, target);
        QCOMPARE(rig.sink->plays, 2);
    }

    void zeroMinutesNeverRings()
    {
        ProfileData d = tested_simulator().data();
        d.preheat_alarm_min = 0;
        SampleRig rig(RoasterProfile::create(d));
        // Fed without turning the event loop each time, as 400 redraws would add nothing: the
        // alarm must still be silent at the end.
        for (double t = 0; t < 400.0; t += 1.0) rig.feed(t, rig.op->plan.charge_temp, std::nullopt, false);
        SampleRig::pump();
        QVERIFY(!rig.screen->preheat_alarm->ringing());
        QCOMPARE(rig.sink->plays, 0);
    }

    void connectionErrorTakesTheBtAway()
    {
        SampleRig rig;
        OperateScreen& s = *rig.screen;
        const double target = rig.op->plan.charge_temp;
        for (double t = 0; t <= s.preheat_alarm->delay_s() + 1.0; t += 1.0) rig.feed(t, target);
        QVERIFY(s.preheat_alarm->ringing());
        const int stops = rig.sink->stops;
        // With the connection gone there is no BT to hold the alarm, so it ends by itself, without
        // being silenced.
        rig.connection(QStringLiteral("error"), QStringLiteral("끊김"));
        QVERIFY(!s.preheat_alarm->ringing());
        // The disconnection alarm keeps the sound until it is silenced too.
        QVERIFY(rig.op->safety.active().count("disconnected"));
        // Both alarms share one sound. The preheat alarm must not switch it off while the
        // disconnection still needs it, so the number of stops is unchanged.
        QCOMPARE(rig.sink->stops, stops);
        s.silence_safety(QStringLiteral("disconnected"));
        QVERIFY(rig.sink->stops > stops);
    }

    // A carried alarm keeps its silence on the next screen while the context matches.
    void carriedSilenceSurvives()
    {
        // One minute of delay and a repeat every 10 s. The object is shared by the two screens, so
        // its state outlives the first one.
        auto alarm = std::make_shared<PreheatAlarm>(1, 10.0);
        {
            ScreenRigOptions o;
            o.alarm = alarm;
            SampleRig first(tested_simulator(), o);
            for (double t = 0; t <= 61.0; t += 1.0) first.feed(t, first.op->plan.charge_temp);
            QVERIFY(alarm->ringing());
            // The first screen is destroyed right after this, while its alarm is silenced but BT
            // is still at the target.
            alarm->silence();
        }
        ScreenRigOptions o;
        o.alarm = alarm;
        SampleRig next(tested_simulator(), o);
        QVERIFY(!alarm->ringing());
        // The alarm is told what the next batch preheats for. As that matches the batch before,
        // the silence is kept and not reset.
        alarm->handoff(OperateScreen::preheat_context(*next.op));
        probe(*next.screen).preheat_tick(0.0);   // no sample yet: the carried state stays as it is
        QVERIFY(alarm->silenced());
        // 70 s are past the one minute of delay, so an alarm that had lost its silence would ring
        // within this loop.
        for (double t = 0; t <= 70.0; t += 1.0) next.feed(t, next.op->plan.charge_temp);
        QVERIFY(alarm->silenced());
        QCOMPARE(next.sink->plays, 0);
    }
};
KT_TEST_CLASS(OperateAlarmTest)

// ---------------------------------------------------------------- graph feed and hover

class OperateGraphFeedTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void controlRecordBeforeChargeStartsAtZero()
    {
        LinkRig rig(1.0);
        OperateScreen& s = *rig.screen;
        QVERIFY(rig.run(20.0));
        // Changed before CHARGE, so the record itself has a time earlier than the graph's 0:00.
        s.ctl_rows.at(Control::AIR)->up->click();
        QVERIFY(rig.run(25.0));
        probe(s).press(RoastEvent::CHARGE);
        QVERIFY(rig.run(40.0));
        QCPGraph* air = s.graph->control_curves.at(Control::AIR);
        QVERIFY(air->dataCount() > 0);
        // The setting made before CHARGE still applies at CHARGE, so the curve has to begin with
        // it at 0 and not with the next change.
        QCOMPARE(air->data()->constBegin()->key, 0.0);
        QCOMPARE(air->data()->constBegin()->value, *rig.op->session.control_value(Control::AIR));
    }

    // Before CHARGE on a CEROFFEE roaster "now" is 0:00: the reported heat is drawn up to 0:00, not at session times.
    void reportedHeatBeforeChargeEndsAtZero()
    {
        const ConnectionConfig conn = make_connection("ceroffee", {Control::HEAT}, Json{{"host", "127.0.0.1"}});
        SampleRig rig(*make_profile(conn, true));
        QVERIFY(rig.op->ceroffee());
        // 41 samples, 0 to 40 s, put together by hand because the rig's feed has no place for the
        // reported heat.
        for (double t = 0; t <= 40.0; t += 1.0) {
            rig.clock.set(t);
            rig.op->on_sample(Sample(t).with(Signal::BT, 150.0).with(Signal::ET, 170.0).with(Signal::HEAT_OUT, 40.0));
        }
        SampleRig::pump();
        QCPGraph* heat = rig.screen->graph->reported_heat_curve;
        QVERIFY(heat->dataCount() > 0);
        QCOMPARE((heat->data()->constEnd() - 1)->key, 0.0);
        // The newest sample, at 40 s, stands at 0, so the first one lies 40 s to the left of it.
        QCOMPARE(heat->data()->constBegin()->key, -40.0);
        // No ET, air or drum entries in the legend of a CEROFFEE batch.
        for (QLabel* l : rig.screen->legend_items) QVERIFY(!l->text().endsWith(QStringLiteral("> ET")));
        // The same readout stays in use, but on this roaster the second temperature is named as
        // that of the drum.
        QCOMPARE(rig.screen->r_et->caption->text(), QStringLiteral("드럼 온도"));
    }

    // DROP on a CEROFFEE batch asks the roaster to eject while that is allowed; the button says so and then
    // waits for the roaster, and DROP is not recorded by the press.
    void ceroffeeDropAsksForTheEject()
    {
        const ConnectionConfig conn = make_connection("ceroffee", {Control::HEAT}, Json{{"host", "127.0.0.1"}});
        SampleRig rig(*make_profile(conn, true));
        int ejects = 0;
        bool allowed = true;
        rig.op->set_device_callbacks({}, {}, {},
                                     [&](DeviceAction a, const OperationActionValue&, const QString&) {
                                         // Adds 1 only for the eject, so another action asked for
                                         // along the way would not disturb the count. The second
                                         // function stands for the roaster's permission, which the
                                         // test takes away later.
                                         ejects += a == DeviceAction::EJECT;
                                         return true;
                                     },
                                     [&](DeviceAction) { return allowed; });
        rig.run_charged(60.0);
        EventButton* drop = rig.screen->event_buttons.at(RoastEvent::DROP);
        QVERIFY2(drop->text().contains(QStringLiteral("배출 요청 · 기기 확인 후 기록")), qPrintable(drop->text()));
        probe(*rig.screen).press(RoastEvent::DROP);
        SampleRig::pump();
        QCOMPARE(ejects, 1);
        // The press is only a request. DROP is recorded when the roaster reports it, and this test
        // never sends such a report.
        QVERIFY(!rig.op->session.has_event(RoastEvent::DROP));
        QVERIFY2(drop->text().contains(QStringLiteral("기기 확인 대기")), qPrintable(drop->text()));
        QVERIFY(drop->isEnabled());
        // The eject permission withdrawn: DROP is marked as on any roaster.
        allowed = false;
        // The operation cannot see the variable change, so it has to be told before the button
        // takes on its other meaning.
        rig.op->permissions_changed();
        SampleRig::pump();
        QVERIFY2(drop->text().contains(QStringLiteral("눌러서 기록")), qPrintable(drop->text()));
        rig.clock.advance(OperateScreen::REPEAT_PRESS_S + 0.5);   // a new press, not a bounce of the first
        probe(*rig.screen).press(RoastEvent::DROP);
        QVERIFY(rig.op->session.has_event(RoastEvent::DROP));
        // The second press recorded DROP by itself and did not ask the roaster again.
        QCOMPARE(ejects, 1);
    }

    void hoverLines()
    {
        SampleRig rig;
        rig.run_to(20.0);
        OperateScreen& s = *rig.screen;
        // Stands for the mouse: it sends the graph's hover signal and returns the text the screen
        // puts at the cursor, or a marker if there is none.
        auto info = [&](std::optional<double> x) {
            Q_EMIT s.graph->hovered(x);
            return s.graph->cursor_info().value_or(QStringLiteral("<none>"));
        };
        // Before CHARGE: up to 20 s the last sample at 0:00, further right no sample.
        QString h = info(10.0);
        QVERIFY2(h.contains(QStringLiteral("0:00 · BT 200.0°")), qPrintable(h));
        h = info(25.0);
        QVERIFY2(h.contains(QString::fromUtf8("0:25 · BT — ")), qPrintable(h));
        QCOMPARE(h.count(QStringLiteral("<div")), 1);
        rig.run_charged(120.0);
        // The axis now counts from CHARGE, so 60 here is 90 s of the session. The second line
        // holds the control values, which did not exist before CHARGE.
        h = info(60.0);
        QVERIFY2(h.contains(QStringLiteral("1:00 · BT ")), qPrintable(h));
        QCOMPARE(h.count(QStringLiteral("<div")), 2);
        QVERIFY2(h.contains(QStringLiteral("배기 ")), qPrintable(h));
        // 27 s of the session. The curve keeps a short piece from before CHARGE, so BT has a
        // value, but the rate of rise starts with the roast.
        h = info(-3.0);   // the pre-charge tail: a sample, but no rate of rise
        QVERIFY2(h.contains(QString::fromUtf8("RoR —")), qPrintable(h));
        QVERIFY(!h.contains(QString::fromUtf8("BT —")));
        // 15 s of the session. A sample was recorded then, but it lies outside the short piece
        // that is drawn, so the cursor shows no BT.
        h = info(-15.0);
        QVERIFY2(h.contains(QString::fromUtf8("BT — ")), qPrintable(h));
        QCOMPARE(h.count(QStringLiteral("<div")), 1);
        QCOMPARE(info(std::nullopt), QStringLiteral("<none>"));
    }
};
KT_TEST_CLASS(OperateGraphFeedTest)

// ---------------------------------------------------------------- header and responsive layout

class OperateLayoutTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void modesByHeight_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("small");
        // 980 and 979 lie on the two sides of one limit. The row at 899 adds the smaller spacing
        // and buttons to the compact layout and does not replace it.
        QTest::newRow("980 normal") << 980 << false << false;
        QTest::newRow("979 compact") << 979 << true << false;
        QTest::newRow("899 small") << 899 << true << true;
    }
    void modesByHeight()
    {
        QFETCH(int, height);
        QFETCH(bool, compact);
        QFETCH(bool, small);
        SampleRig rig;
        rig.run_charged(40.0);
        OperateScreen& s = *rig.screen;
        s.resize(1600, height);
        // Makes the screen take up its new size at once; the checks below read the layout
        // directly.
        s.refresh_all();
        QCOMPARE(!s.tp_details->isHidden(), !compact);
        QCOMPARE(!s.next_box->isHidden(), !compact);
        QCOMPARE(s.main_layout->spacing(), small ? 6 : 12);
        QCOMPARE(s.event_buttons.at(RoastEvent::DROP)->minimumHeight(), small ? 64 : 72);
        // No reference: the compact layout has no TP card.
        QCOMPARE(!s.tp_card->isHidden(), !compact);
        QVERIFY(!s.event_buttons.at(RoastEvent::DROP)->compact());   // Korean: the width never matters
    }

    void narrowEnglishCompactsButtonsAndLegend()
    {
        set_language(QStringLiteral("en"));
        struct Korean {
            // A check that fails leaves the function early, and only a destructor still runs then.
            // The rig lives in the inner block, so it is gone before the language changes back.
            ~Korean() { set_language(QStringLiteral("ko")); }   // also when a check fails
        } restore;
        {
            SampleRig rig;
            OperateScreen& s = *rig.screen;
            // One pixel below the width of 1500 used further down, where the buttons must no
            // longer be compact.
            s.resize(1499, 1000);
            s.refresh_all();
            QVERIFY(s.event_buttons.at(RoastEvent::CHARGE)->compact());
            int row1 = 0;
            for (QLabel* l : s.legend_items) {
                int r, c, rs, cs;
                s.legend_layout->getItemPosition(s.legend_layout->indexOf(l), &r, &c, &rs, &cs);
                // Counts the legend entries on the second row. With at most four columns the
                // legend has to wrap, so there must be at least one.
                row1 += r == 1;
                QVERIFY(c < 4);
            }
            QVERIFY(row1 > 0);
            s.resize(1500, 1000);
            s.refresh_all();
            QVERIFY(!s.event_buttons.at(RoastEvent::CHARGE)->compact());
        }
    }

    void headerNamesTheBatch()
    {
        // The profile has a speed of 2, while the run setup keeps its default of 1. A missing
        // badge shows that the setup decides.
        ProfileData d = tested_simulator(2.0).data();
        SampleRig rig(RoasterProfile::create(d));
        OperateScreen& s = *rig.screen;
        // 600 g is the default load of the rig's options, and the last part says that no reference
        // was chosen.
        QVERIFY2(s.info->text() == s.op.profile.name() + QStringLiteral(" · 600 g · 기준 없음"), qPrintable(s.info->text()));
        QVERIFY(s.phase_pill->text().contains(QStringLiteral("예열")));
        QVERIFY(s.phase_pill->text().contains(QStringLiteral("PREHEAT")));
        // Speed 1.0 of the run setup: no badge.
        QVERIFY(s.speed_badge->isHidden());
        rig.run_charged(400.0);
        // Pressed by hand; one more run of samples then brings the new phase to the header in both
        // languages.
        probe(*rig.screen).press(RoastEvent::DRY_END);
        rig.run_to(405.0);
        QVERIFY(s.phase_pill->text().contains(QStringLiteral("마이야르")));
        QVERIFY(s.phase_pill->text().contains(QStringLiteral("MAILLARD")));
    }
};
KT_TEST_CLASS(OperateLayoutTest)

#include "tst_operate_screen.moc"
