/*
 * Checks the batch queue card by setting its inputs and comparing the texts, button states and
 * table cells it shows. Without a queue, the card works out its estimates from set_limits(),
 * set_quantity() and set_plan_total(). With one, it also reads the BatchQueue passed to
 * set_queue(), and the tests pass the queue again after changing it so that the card catches up.
 * Each BatchQueue takes its time from a lambda, so waiting is simulated by assigning a variable
 * instead of sleeping.
 */
#include "support/fixtures/catalog_fixtures.h"
#include "support/test_main.h"

#include "core/i18n.h"
#include "engine/batch_queue.h"
#include "catalog/catalog.h"
#include "ui/dashboard/queue_panel.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QHeaderView>
#include <QScopeGuard>
#include <QStyle>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

namespace {

// 600 s from charge to drop, first crack at 480 s, 1000 g in and 850 g out.
RoastLog finished_log()
{
    // There is one sample per second, so an event's index is also its time. Charge at 10 puts
    // first crack (490) at 480 s and drop (610) at 600 s, shown as 8:00 and 10:00 in runningQueue.
    // Weights of 600 g and 510 g give the 15.0% loss there.
    RoastLog log;
    // The samples run past the drop at 610, so every event index points at an existing sample.
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(200.0);
    }
    log.events[RoastEvent::CHARGE] = 10;
    log.events[RoastEvent::FC_START] = 490;
    log.events[RoastEvent::DROP] = 610;
    log.weight_in_g = 600.0;
    log.weight_out_g = 510.0;
    return log;
}

} // namespace

class QueuePanelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolate_app_data(); install_catalog_hooks(); set_catalog_dir(std::nullopt); }

    // The recommendation counts its batches in the language's own number.
    void recommendation_counts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("total_kg");
        QTest::addColumn<QString>("text");
        // The recommendation is the smallest count that keeps a batch within 800 g, which is 80%
        // of the 1000 g maximum: 0.6 kg needs one batch and 1.8 kg needs three (2.25 rounded up),
        // both at 600 g.
        QTest::newRow("ko, one") << "ko" << 0.6 << QStringLiteral("추천 1배치 적용 · 배치당 600 g (60%)");
        QTest::newRow("en, one") << "en" << 0.6 << QStringLiteral("Apply the recommended 1 batch · 600 g per batch (60%)");
        QTest::newRow("en, three") << "en" << 1.8 << QStringLiteral("Apply the recommended 3 batches · 600 g per batch (60%)");
    }
    void recommendation_counts()
    {
        QFETCH(QString, language);
        QFETCH(double, total_kg);
        QFETCH(QString, text);
        set_language(language);
        // The guard puts Korean back even if the comparison fails and leaves the function, because
        // the other tests compare Korean texts.
        const auto restore = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        QueuePanel p;
        // The count of 2 differs from the recommended count in every case, so the text can't pass
        // by showing the current count.
        p.set_quantity(total_kg, 2);
        QCOMPARE(p.recommend_btn->text(), text);
    }

    void construction()
    {
        QueuePanel p;
        // The defaults are 1.8 kg in 3 batches, so 600 g each. That is already the recommended
        // split, which is why the recommend button is disabled.
        QCOMPARE(p.quantity(), std::make_pair(1.8, 3));
        QCOMPARE(p.per_batch->text(), QStringLiteral("600 g · 60%"));
        QCOMPARE(p.recommend_btn->text(), QStringLiteral("추천 3배치 적용 · 배치당 600 g (60%)"));
        QVERIFY(!p.recommend_btn->isEnabled());
        // Without a reference or plan total a batch counts 540 s, and here there is no wait: 3 ×
        // 540 = 1620 s, or 27 minutes.
        QCOMPARE(p.eta_value->text(), QStringLiteral("27분"));
        // The roasted weight assumes a 15% loss: 1.8 kg × 0.85 = 1.53 kg, shown as 1.5.
        QCOMPARE(p.roasted_value->text(), QStringLiteral("1.5 kg"));
        QCOMPARE(p.stock_after_value->text(), QStringLiteral("—"));
        QCOMPARE(p.stock_text->text(), QStringLiteral("재고 · 클라우드 연결 후 표시"));
        QCOMPARE(p.wait_value->text(), QStringLiteral("최소 대기 0:00"));
        QCOMPARE(p.start_btn->text(), QStringLiteral("큐 시작 · 3배치"));
        QVERIFY(p.start_btn->isEnabled());
        QVERIFY(!p.pause_btn->isEnabled() && !p.stop_btn->isEnabled() && !p.stop_after_btn->isEnabled());
        QVERIFY(p.wait_box->isHidden());
        QVERIFY(p.pin->isChecked() && !p.comp->isChecked() && !p.auto_charge->isEnabled());
        QCOMPARE(p.table->rowCount(), 0);
        QCOMPARE(p.table->height(), 34);
        QCOMPARE(p.status->text(), QStringLiteral("대기"));
        QCOMPARE(p.tag_label->text(), QStringLiteral("BATCH QUEUE · 대기"));
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("31 minutes") << 1860.0 << "31분";
        QTest::newRow("one hour") << 3600.0 << "1시간 0분";
        // Half minutes round to the even minute: 1.5 becomes 2, and 2.5 becomes 2 as well, where
        // rounding half up would give 3. In the last case 121.5 becomes 122, which is 2 hours 2
        // minutes.
        QTest::newRow("90 s ties to even") << 90.0 << "2분";
        QTest::newRow("150 s ties to even") << 150.0 << "2분";
        QTest::newRow("long") << 7290.0 << "2시간 2분";
    }
    void durations()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(queue_duration_text(seconds), text);
    }

    void estimatesWithoutQueue()
    {
        QueuePanel p;
        // The arguments are the largest batch in grams, the stock in kg, the wait in seconds and
        // the reference's total time. The stock left is 5.0 − 1.8 = 3.2 kg.
        p.set_limits(1000.0, 5.0, 120.0, std::nullopt);
        QCOMPARE(p.eta_value->text(), QStringLiteral("31분"));  // 3 × 540 + 2 × 120
        QCOMPARE(p.stock_after_value->text(), QStringLiteral("3.2 kg"));
        QCOMPARE(p.stock_text->text(), QStringLiteral("재고 5.0 kg"));
        QCOMPARE(p.wait_value->text(), QStringLiteral("최소 대기 2:00"));
        // The wait falls between batches, so three batches have two waits: 3 × 600 + 2 × 120 =
        // 2040 s, or 34 minutes.
        p.set_limits(1000.0, 5.0, 120.0, 600.0);
        QCOMPARE(p.eta_value->text(), QStringLiteral("34분"));
        p.set_limits(1000.0, 5.0, 120.0, 0.0);  // a reference without total time counts 540 s
        QCOMPARE(p.eta_value->text(), QStringLiteral("31분"));
    }

    void overMaximumRecommendation()
    {
        QueuePanel p;
        // 999 kg at no more than 800 g a batch needs 1248.75, so 1249 batches. That is over the
        // limit of 200, and the button then explains the refusal instead of offering the split.
        p.set_quantity(999.0, 3);
        QCOMPARE(p.recommend_btn->text(), QStringLiteral("추천 1249배치는 최대 200배치를 넘습니다 · 총량을 줄이세요"));
        QVERIFY(!p.recommend_btn->isEnabled());
        QVERIFY(!p.start_btn->isEnabled());
        QVERIFY(p.message->styleSheet().contains(theme::color("ERR_TEXT").text()));
    }

    void quantitySignals()
    {
        QueuePanel p;
        QSignalSpy spy(&p, &QueuePanel::quantityChanged);
        // set_quantity() is the way in for values that come from elsewhere. If it emitted
        // quantityChanged, a receiver that sets the quantity in turn could be called back without
        // end.
        p.set_quantity(2.345, 500);  // rounded and clamped, never emitted
        QCOMPARE(spy.count(), 0);
        QCOMPARE(p.quantity(), std::make_pair(2.35, MAX_BATCHES));
        p.set_quantity(3.0, 2);
        QCOMPARE(p.per_batch->text(), QStringLiteral("1,500 g · 150%"));
        QVERIFY(!p.start_btn->isEnabled());
        QVERIFY(p.recommend_btn->isEnabled());  // 4 batches of 750 g
        // Taking the recommendation keeps the total and changes the count, and reports both in a
        // single signal.
        p.recommend_btn->click();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toDouble(), 3.0);
        QCOMPARE(spy.at(0).at(1).toInt(), 4);
        // A change of the box itself does emit, unlike set_quantity(), so setting the widget
        // stands for the operator's edit.
        p.total->setValue(2.0);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toDouble(), 2.0);
    }

    // A change of the count or the total moves the batch load, and the dashboard's load with it: the card says so.
    void loadMoveIsTold()
    {
        QueuePanel p;
        p.set_quantity(1.8, 3);
        QVERIFY(p.load_note->isHidden());
        // 1.8 kg in four batches is 450 g, down from 600 g. The next change to 2.0 kg makes 500 g,
        // and the note then starts from 450, the load just before it, not from the first one.
        p.batches->setValue(4);
        QVERIFY(!p.load_note->isHidden());
        QCOMPARE(p.load_note->text(), QStringLiteral("배치당 투입량이 600 g에서 450 g로 바뀌었습니다 · 로스팅 조건의 투입량도 같이 바뀝니다"));
        p.total->setValue(2.0);
        QVERIFY(p.load_note->text().contains(QStringLiteral("450 g에서 500 g로")));
        // The load set from the dashboard (slider, schedule) is the operator's own move there: nothing to tell.
        p.set_quantity(2.4, 4);
        QVERIFY(p.load_note->isHidden());
    }

    void stockBlocks()
    {
        QueuePanel p;
        // The total of 1.8 kg exceeds the 1.0 kg in stock, which blocks the start even though 600
        // g is a fine batch.
        p.set_limits(1000.0, 1.0, 0.0, std::nullopt);
        QVERIFY(!p.start_btn->isEnabled());
        QVERIFY(p.message->text().contains(QStringLiteral("총량 1.8 kg이 선택한 생두 재고 1.0 kg보다 많습니다.")));
        QVERIFY(p.check().blocked);
        p.set_locked(true);
        // 0.9 kg fits the stock and the maximum, so the lock is now the one thing that keeps the
        // start button disabled.
        p.set_quantity(0.9, 3);
        QVERIFY(!p.start_btn->isEnabled());  // fine quantity, but a batch is roasting
        p.set_locked(false);
        QVERIFY(p.start_btn->isEnabled());
    }

    void runningQueue()
    {
        double clock = 0.0;
        QueueConfig config(sim_profile(), RoastLevel::MEDIUM, 1.8, 3);
        config.wait_s = 120.0;
        // The lambda captures clock by reference, so clock must be declared before the queue and
        // outlive it.
        auto shared = std::make_shared<BatchQueue>(config, [&] { return clock; });
        BatchQueue& q = *shared;
        QueuePanel p;
        QSignalSpy after(&p, &QueuePanel::stopAfterCurrent);
        (void)q.start();
        // The second argument is the time already roasted in the current batch. The same 100 s
        // goes into eta_s() below, so both figures must agree.
        p.set_queue(shared, 100.0);
        QCOMPARE(p.status->text(), QStringLiteral("진행 중 · 1/3"));
        QVERIFY(!p.start_btn->isEnabled() && !p.total->isEnabled() && !p.pin->isEnabled());
        // Pausing is not offered while a batch is roasting. It becomes available in the wait
        // between batches.
        QVERIFY(!p.pause_btn->isEnabled());
        QVERIFY(p.stop_btn->isEnabled() && p.stop_after_btn->isEnabled());
        QVERIFY(p.wait_box->isHidden());
        QCOMPARE(p.table->rowCount(), 3);
        QCOMPARE(p.table->item(0, 1)->text(), QStringLiteral("진행 중"));
        QCOMPARE(p.table->item(0, 1)->foreground().color(), theme::qcolor(theme::color("EMBER")));
        QCOMPARE(p.table->item(1, 1)->foreground().color(), theme::qcolor(theme::color("INK_FAINT")));
        QCOMPARE(p.table->item(0, 3)->text(), QStringLiteral("600 g"));
        QCOMPARE(p.eta_value->text(), queue_duration_text(q.eta_s(100.0)));

        // The 120 s wait starts when the batch finishes at clock 0. At 30 s there are 90 s left,
        // hence 1:30.
        q.batch_finished(finished_log());
        clock = 30.0;
        p.set_queue(shared);
        QVERIFY(!p.wait_box->isHidden());
        QCOMPARE(p.countdown->text(), QStringLiteral("다음 배치 준비까지 1:30"));
        QVERIFY(p.pause_btn->isEnabled());
        QCOMPARE(p.pause_btn->text(), QStringLiteral("일시 정지"));
        QCOMPARE(p.table->item(0, 1)->text(), QStringLiteral("완료"));
        QCOMPARE(p.table->item(0, 6)->text(), QStringLiteral("8:00"));
        QCOMPARE(p.table->item(0, 8)->text(), QStringLiteral("10:00"));
        QCOMPARE(p.table->item(0, 10)->text(), QStringLiteral("15.0%"));
        QCOMPARE(p.table->item(0, 5)->text(), QStringLiteral("—"));

        // A paused queue keeps its countdown on show, marked as paused, and the same button now
        // offers to resume.
        q.pause();
        p.set_queue(shared);
        QCOMPARE(p.pause_btn->text(), QStringLiteral("재개"));
        QCOMPARE(p.countdown->text(), QStringLiteral("다음 배치 준비까지 1:30 (일시정지)"));
        QCOMPARE(p.status->text(), QStringLiteral("일시정지 · 2/3"));

        p.stop_after_btn->click();  // the operator's toggle is reported
        QCOMPARE(after.count(), 1);
        q.stop();
        // After a stop the refresh clears the stop-after toggle by itself. The signal stands for
        // the operator's click, so this must not emit it.
        p.set_queue(shared);
        QCOMPARE(after.count(), 1);  // unchecked by the refresh: nothing emitted
        QVERIFY(!p.stop_after_btn->isChecked());
        QVERIFY(p.start_btn->isEnabled());
        QCOMPARE(p.table->rowCount(), 3);
        QCOMPARE(p.status->text(), QStringLiteral("중지됨 · 2/3"));
        // Ended, the queue's figures are no plan any more: the card estimates the one being prepared.
        QCOMPARE(p.eta_value->text(), QStringLiteral("27분"));
        QCOMPARE(p.roasted_value->text(), QStringLiteral("1.5 kg"));
    }

    // Before a new queue the card shows the plan being prepared, not the last queue's figures; where no reference
    // gives a batch's time, the plan card's expected total does, before and during the queue.
    void figures_of_the_plan_prepared()
    {
        double clock = 0.0;
        // A queue of a single batch is finished as soon as that batch is, which leaves an ended
        // queue for the card to ignore.
        QueueConfig config(sim_profile(), RoastLevel::MEDIUM, 0.6, 1);
        auto shared = std::make_shared<BatchQueue>(config, [&] { return clock; });
        (void)shared->start();
        shared->batch_finished(finished_log());
        QueuePanel p;
        p.set_limits(1000.0, std::nullopt, 120.0, std::nullopt);
        p.set_quantity(0.75, 3);
        p.set_queue(shared);
        QVERIFY(shared->finished());
        QCOMPARE(p.roasted_value->text(), QStringLiteral("0.6 kg"));   // 0.75 kg × 0.85
        QCOMPARE(p.eta_value->text(), QStringLiteral("31분"));          // 3 × 540 + 2 × 120
        p.set_plan_total(670.0);                                        // the plan card's 11:10
        // 2250 s is 37.5 minutes, and the tie goes to the even 38.
        QCOMPARE(p.eta_value->text(), QStringLiteral("38분"));          // 3 × 670 + 2 × 120 = 2250 s
        p.set_limits(1000.0, std::nullopt, 120.0, 600.0);               // a reference's total comes first
        QCOMPARE(p.eta_value->text(), QStringLiteral("34분"));

        QueueConfig planned(sim_profile(), RoastLevel::MEDIUM, 0.75, 3);
        planned.wait_s = 120.0;
        planned.plan_total_s = 670.0;
        BatchQueue q(planned, [&] { return clock; });
        QCOMPARE(q.eta_s(), 2250.0);
        (void)q.start();
        // 70 s into the first batch, 600 of its 670 s remain. Each of the two batches to come adds
        // its wait and its full time.
        QCOMPARE(q.eta_s(70.0), 600.0 + 2 * (120.0 + 670.0));
    }

    void connectionWaiting()
    {
        QueueConfig config(sim_profile(), RoastLevel::MEDIUM, 1.8, 3);
        auto shared = std::make_shared<BatchQueue>(config, [] { return 0.0; });
        BatchQueue& q = *shared;
        (void)q.start();
        // The start fails for want of a connection, so the queue waits instead of ending. The card
        // shows that in amber, not in the error colour.
        q.batch_start_failed(true);
        QueuePanel p;
        p.set_queue(shared);
        QCOMPARE(p.status->text(), QStringLiteral("연결 대기"));
        QCOMPARE(p.message->text(), QStringLiteral("연결 대기 · 연결되면 다음 배치를 시작하세요"));
        QVERIFY(p.message->styleSheet().contains(theme::color("AMBER").text()));
    }

    void manyResultsScroll()
    {
        QueueConfig config(sim_profile(), RoastLevel::MEDIUM, 6.0, 12);
        auto shared = std::make_shared<BatchQueue>(config, [] { return 0.0; });
        QueuePanel p;
        p.set_queue(shared);
        shared.reset();  // the main window dropped it: the card still holds what it shows
        p.refresh();
        QCOMPARE(p.table->rowCount(), 12);
        int header = p.table->horizontalHeader()->height();
        // The card is never shown in this test, so the header may have no height yet. The fallback
        // of 34 is the height an empty table has in construction().
        if (header <= 0) header = 34;
        // Eight rows and room for the sideways scroll bar, which must not cover the last row.
        const int scroll = p.table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, p.table);
        // Rows are 30 high and no more than eight are given room, so the other four of the twelve
        // are reached by scrolling.
        QCOMPARE(p.table->height(), header + 30 * 8 + 4 + scroll);
    }
};
KT_TEST_CLASS(QueuePanelTest)

#include "tst_queue_panel.moc"
