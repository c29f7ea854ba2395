// Batch queue on a fake clock: quantity check, charge compensation, every state transition and the
// refusals with their messages.

#include "core/i18n.h"
#include "engine/batch_queue.h"
#include "engine_fixtures.h"
#include "engine_iv_fixtures.h"
#include "support/test_main.h"

#include <QtTest>

using namespace kt;
using namespace kt::test;

namespace {

// Starts from the simulator profile and overrides the two figures the queue tests count on. With
// the defaults, a batch may hold up to 1,000 g and batches are 120 s apart, which is where the 120
// in the time estimates below comes from.
RoasterProfile roaster(double max_load_g = 1000.0, std::int64_t wait_s = 120)
{
    ProfileData d = simulator_profile_data();
    d.max_load_g = max_load_g;
    d.inter_batch_wait_s = wait_s;
    return RoasterProfile::create(d);
}

// The defaults give 800 g a batch, within the roaster's 1,000 g. Callers that change the count
// should keep the total in step, as in config(1, 0.8) or config(2, 1.6): a single batch of 2.4 kg
// would be over the limit and start() would refuse it.
QueueConfig config(std::int64_t batches = 3, double total_kg = 2.4)
{
    return QueueConfig(roaster(), RoastLevel::MEDIUM, total_kg, batches);
}

// Time moves when a test changes t. The function returned by fn() holds a pointer to this object,
// so a Fake must outlive the queue and must not be copied or moved in between; the tests declare
// it before the queue for that reason.
struct Fake {
    double t = 1000.0;
    BatchQueue::ClockFn fn() { return [this] { return t; }; }
};

// The index is zero-based, so status(q, 1) is batch number 2. An index past the last batch throws
// from at().
QString status(const BatchQueue& q, std::size_t i) { return q.results().at(i).status; }

} // namespace

class TestQuantityCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void check_data()
    {
        // The count column is a double because one row passes a fractional number of batches.
        QTest::addColumn<double>("total_kg");
        QTest::addColumn<double>("batches");
        QTest::addColumn<double>("max_g");
        QTest::addColumn<double>("stock");   // negative: no stock known
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<qint64>("recommended");
        // The last message expected; an empty text means that no message at all may be given.
        QTest::addColumn<QString>("message");
        QTest::newRow("10 kg in 3") << 10.0 << 3.0 << 5000.0 << -1.0 << false << qint64(3) << QString();
        // The recommendation is not simply the smallest count that fits: two batches of 5,000 g
        // would hold 10 kg, yet three are expected.
        QTest::newRow("10 kg in 1") << 10.0 << 1.0 << 5000.0 << -1.0 << true << qint64(3)
                                    << QStringLiteral("배치당 10,000 g은 최대 5,000 g을 넘습니다. 3배치 이상으로 나누세요.");
        // 1,000 g in 20 batches is 50 g each, 5 % of the maximum.
        QTest::newRow("under 20 %") << 1.0 << 20.0 << 1000.0 << -1.0 << true << qint64(2)
                                    << QStringLiteral("배치당 50 g은 최대 대비 20% 미만이라 투입할 수 없습니다.");
        // With no coffee entered the recommendation is still 1, not 0.
        QTest::newRow("nothing") << 0.0 << 2.0 << 1000.0 << -1.0 << true << qint64(1)
                                 << QStringLiteral("총 생두량을 입력하세요.");
        // The comparison uses the unrounded stock: 10.0 is more than 9.99, although the message
        // rounds both to 10.0 kg.
        QTest::newRow("over stock") << 10.0 << 3.0 << 5000.0 << 9.99 << true << qint64(3)
                                    << QStringLiteral("총량 10.0 kg이 선택한 생두 재고 10.0 kg보다 많습니다.");
        // Using up the whole stock is allowed; the limit is inclusive.
        QTest::newRow("equal to stock") << 10.0 << 3.0 << 5000.0 << 10.0 << false << qint64(3) << QString();
        // 1,600 g in two batches is exactly 800 g each. The recommendation must stay at 2 and not
        // tip over to 3 through rounding.
        QTest::newRow("exact quotient") << 1.6 << 2.0 << 1000.0 << -1.0 << false << qint64(2) << QString();
        // Whether 3.9 is taken as it is or cut to 3, the load lies between about 2,564 g and 3,333
        // g, inside the limits for 5,000 g.
        QTest::newRow("fractional count") << 10.0 << 3.9 << 5000.0 << -1.0 << false << qint64(3) << QString();
        // 300 g of 1,000 g is 30 %, between the 20 % that blocks and the 35 % that warns, so there
        // is a message without a block.
        QTest::newRow("light load warns") << 0.6 << 2.0 << 1000.0 << -1.0 << false << qint64(1)
                                          << QStringLiteral("최대 대비 35% 미만은 드럼 열 관성이 상대적으로 커서 RoR이 흔들리기 쉽습니다. 화력을 낮춰 잡았습니다.");
    }
    void check()
    {
        QFETCH(double, total_kg);
        QFETCH(double, batches);
        QFETCH(double, max_g);
        QFETCH(double, stock);
        QFETCH(bool, blocked);
        QFETCH(qint64, recommended);
        QFETCH(QString, message);
        // The negative marker of the data table becomes an empty optional here, so that the stock
        // comparison does not apply.
        const QuantityCheck q =
            check_quantity(total_kg, batches, max_g, stock < 0 ? std::nullopt : std::optional<double>(stock));
        QCOMPARE(q.blocked, blocked);
        QCOMPARE(q.recommended_batches, recommended);
        // A check can give several messages, and the rows pin the last one. If the list is empty,
        // value() returns an empty text for index -1, so the comparison fails normally instead of
        // reading out of range.
        if (message.isEmpty()) QVERIFY2(q.messages.isEmpty(), qPrintable(q.messages.join('|')));
        else QCOMPARE(q.messages.value(q.messages.size() - 1), message);
    }
    void per_batch_figures()
    {
        const QuantityCheck q = check_quantity(10.0, 3, 5000.0, std::nullopt);
        // Both figures are compared to a tenth: 10,000 g / 3 = 3,333.3 g, and 3,333.3 g of 5,000 g
        // is 66.7 %.
        QCOMPARE(qRound(q.per_batch_g * 10), 33333);
        QCOMPARE(qRound(q.load_pct * 10), 667);
    }
};
KT_TEST_CLASS(TestQuantityCheck)

class TestChargeCompensation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows follow one pattern: ten seconds of first crack delay are worth one degree, rounded
    // to a whole degree, added to the current offset and held within -8 to 8.
    void offset_data()
    {
        QTest::addColumn<double>("delay");
        QTest::addColumn<double>("log_ror");
        QTest::addColumn<double>("ref_ror");
        QTest::addColumn<double>("current");
        QTest::addColumn<double>("expected");
        // 25 s gives 2.5, which goes to the even 2; together with the next row, where 3.5 goes to
        // 4, this tells rounding half to even from rounding half up or half down.
        QTest::newRow("25 s late, 2.5 to even") << 25.0 << 10.0 << 10.0 << 0.0 << 2.0;
        QTest::newRow("35 s late") << 35.0 << 10.0 << 10.0 << 0.0 << 4.0;
        QTest::newRow("5 s late, dead band") << 5.0 << 10.0 << 10.0 << 0.0 << 0.0;
        // -6 s gives -0.6, which rounds to -1.
        QTest::newRow("6 s early") << -6.0 << 10.0 << 10.0 << 0.0 << -1.0;
        // First crack is on time here, so the whole degree comes from the lower rate of rise. The
        // next row shows that a gap of 1.5 adds nothing.
        QTest::newRow("ror 2.5 below") << 0.0 << 7.5 << 10.0 << 0.0 << 1.0;
        QTest::newRow("ror 1.5 below is not enough") << 0.0 << 8.5 << 10.0 << 0.0 << 0.0;
        // 7 + 3 would be 10 and is cut to 8. In the next row -5 - 6 would be -11 and is cut to -8.
        QTest::newRow("clamped high") << 30.0 << 10.0 << 10.0 << 7.0 << 8.0;
        QTest::newRow("clamped low") << -60.0 << 10.0 << 10.0 << -5.0 << -8.0;
        // The correction is added to the offset already in force: 3 - 2 = 1.
        QTest::newRow("accumulates") << -20.0 << 10.0 << 10.0 << 3.0 << 1.0;
    }
    void offset()
    {
        QFETCH(double, delay);
        QFETCH(double, log_ror);
        QFETCH(double, ref_ror);
        QFETCH(double, current);
        QFETCH(double, expected);
        // The two logs differ in first crack and rate of rise alone; the remaining arguments are
        // equal so that nothing else can move the offset.
        const RoastLog ref = linear_roast(400.0, 500.0, ref_ror, 560.0);
        const RoastLog log = linear_roast(400.0 + delay, 500.0, log_ror, 560.0);
        // QCOMPARE compares doubles relative to their size, so the rows that expect 0 need an
        // exact zero.
        QCOMPARE(next_charge_offset(current, log, &ref), expected);
    }
    // Without a reference, without first crack in the log or without it in the reference there is
    // nothing to compare, and the offset is returned as it was rather than reset to 0. With all
    // inputs present, the 40 s delay would have added 4.
    void missing_inputs_keep_the_offset()
    {
        const RoastLog ref = linear_roast(400.0, 500.0);
        QCOMPARE(next_charge_offset(3.0, linear_roast(440.0, 500.0), nullptr), 3.0);
        QCOMPARE(next_charge_offset(3.0, linear_roast(std::nullopt, 500.0), &ref), 3.0);
        const RoastLog no_fc = linear_roast(std::nullopt);
        QCOMPARE(next_charge_offset(-2.0, linear_roast(440.0, 500.0), &no_fc), -2.0);
    }
};
KT_TEST_CLASS(TestChargeCompensation)

class TestQueueLifecycle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction()
    {
        QueueConfig c = config(3, 2.4);
        // The batch number continues the user's own count, while the position counts within the
        // queue: the first setup below carries number 7 and position 1.
        c.first_batch_number = 7;
        c.coffee_label = QStringLiteral("케냐");
        c.batch_prefix = QStringLiteral("K");
        Fake clock;
        BatchQueue q(c, clock.fn());
        QCOMPARE(q.state(), QueueState::IDLE);
        QCOMPARE(q.queue_id().size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(q.queue_id()).hasMatch());
        QCOMPARE(q.results().size(), std::size_t(3));
        QCOMPARE(q.results()[2].n, 3);
        QCOMPARE(q.results()[0].grams, 800.0);
        QCOMPARE(status(q, 1), QStringLiteral("대기"));
        QCOMPARE(q.results()[0].reference_name, QStringLiteral("기준 없음"));
        // Idle estimate: 3 × 540 + 2 × 120.
        QCOMPARE(q.eta_s(), 1860.0);
        // Before any batch has been weighed the yield is taken as 85 %, so 2.4 kg of green coffee
        // gives 2.04 kg.
        QCOMPARE(q.expected_roasted_kg(), 2.4 * 0.85);
        // No stock was given in the configuration, so there is no remainder to report, not even 0.
        QVERIFY(!q.stock_after_kg());

        const RunSetup s = q.start();
        QCOMPARE(q.state(), QueueState::ROASTING);
        QCOMPARE(status(q, 0), QStringLiteral("진행 중"));
        QCOMPARE(s.title, QStringLiteral("케냐 1/3"));
        QCOMPARE(s.batch_number, 7);
        QCOMPARE(s.batch_pos, 1);
        QCOMPARE(s.load_g, 800.0);
        QCOMPARE(s.queue_id, std::optional<QString>(q.queue_id()));
        QCOMPARE(s.batch_prefix, QStringLiteral("K"));
        QVERIFY(!s.reference);
    }

    // Without a coffee a batch is named by its position, in the language of the window that roasts it.
    void title_without_coffee_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("title");
        QTest::newRow("ko") << QStringLiteral("ko") << QStringLiteral("배치 1/3");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("Batch 1/3");
    }
    void title_without_coffee()
    {
        QFETCH(QString, lang);
        QFETCH(QString, title);
        set_language(lang);
        Fake clock;
        BatchQueue q(config(3, 2.4), clock.fn());
        const RunSetup s = q.start();
        // The title was built by start(), so switching back does not change it. The language is
        // restored before the comparison because QCOMPARE leaves the function on failure, and the
        // later tests expect Korean texts.
        set_language("ko");
        QCOMPARE(s.title, title);
    }

    // Follows one queue of three from start to done. The wait is a countdown that starts when a
    // batch finishes, stands still while paused and goes on from the same value after resume.
    void wait_pause_resume_advance()
    {
        Fake clock;
        QueueConfig c = config(3);
        // Replaces the 120 s of the roaster profile, as the 300 s below show.
        c.wait_s = 300.0;
        BatchQueue q(c, clock.fn());
        q.start();
        QVERIFY(!q.remaining_wait());
        RoastLog first = linear_roast();
        q.batch_finished(first, QStringLiteral("/r/1.ktlog"));
        QCOMPARE(q.state(), QueueState::WAITING);
        // The index already points at the next batch, zero-based, while the queue still waits for
        // it.
        QCOMPARE(q.index(), 1);
        QCOMPARE(q.results()[0].path, std::optional<QString>(QStringLiteral("/r/1.ktlog")));
        QCOMPARE(q.results()[0].roast_id, std::optional<QString>(first.roast_id));
        QCOMPARE(q.results()[0].total_s, std::optional<double>(500.0));
        QCOMPARE(q.results()[0].fc_s, std::optional<double>(400.0));
        QCOMPARE(q.results()[0].charge_bt, std::optional<double>(200.0));
        QVERIFY(qAbs(*q.results()[0].loss_pct - 15.0) < 1e-9);
        QCOMPARE(q.remaining_wait(), std::optional<double>(300.0));
        clock.t += 100.0;
        QCOMPARE(q.remaining_wait(), std::optional<double>(200.0));
        QVERIFY(!q.ready());
        q.pause();
        QCOMPARE(q.state(), QueueState::PAUSED);
        // Time spent in the pause does not count: 200 s are left before and after these 1,000 s.
        clock.t += 1000.0;
        QCOMPARE(q.remaining_wait(), std::optional<double>(200.0));
        q.resume();
        QCOMPARE(q.remaining_wait(), std::optional<double>(200.0));
        // One second is left, so the queue is not ready yet; the second added next brings the wait
        // to exactly 0, which counts as ready.
        clock.t += 199.0;
        QVERIFY(!q.ready());
        clock.t += 1.0;
        QVERIFY(q.ready());
        // A wait that has run over is reported as 0, not as -50.
        clock.t += 50.0;
        QCOMPARE(q.remaining_wait(), std::optional<double>(0.0));

        // advance during a wait starts at once.
        const RunSetup s2 = q.advance();
        QCOMPARE(q.state(), QueueState::ROASTING);
        QCOMPARE(s2.batch_pos, 2);
        QCOMPARE(status(q, 1), QStringLiteral("진행 중"));
        // A batch may finish without a file path. The new wait starts again from the full 300 s,
        // so after 10 s there are 290 left.
        q.batch_finished(linear_roast(), std::nullopt);
        clock.t += 10.0;
        QCOMPARE(q.remaining_wait(), std::optional<double>(290.0));
        // Goes on with 290 s still to wait: advance() does not require ready().
        q.advance();
        // After the last batch there is nothing to wait for, so the queue goes straight to DONE.
        q.batch_finished(linear_roast());
        QCOMPARE(q.state(), QueueState::DONE);
        QVERIFY(q.finished());
        QCOMPARE(q.completed(), 3);
        QCOMPARE(q.eta_s(), 0.0);
        QVERIFY(!q.remaining_wait());
    }

    void estimates_while_running()
    {
        Fake clock;
        QueueConfig c = config(3);
        // A reference of 480 s takes the place of the 540 s used per batch when there is none.
        c.reference = linear_roast(400.0, 480.0);
        BatchQueue q(c, clock.fn());
        QCOMPARE(q.eta_s(), 3 * 480.0 + 2 * 120.0);
        q.start();
        // 100 s into the first batch, 480 - 100 = 380 s of it remain, and each of the two further
        // batches adds a wait and a roast.
        QCOMPARE(q.eta_s(100.0), 380.0 + 2 * (120.0 + 480.0));
        // A batch that runs past the reference counts as 0 s remaining, so it does not shorten the
        // estimate for the others.
        QCOMPARE(q.eta_s(900.0), 2 * (120.0 + 480.0));
        q.request_stop_after_current();
        QCOMPARE(q.eta_s(100.0), 380.0);
        // Takes the request back. Otherwise the queue would stop when the batch finishes and there
        // would be no wait to estimate.
        q.request_stop_after_current(false);
        q.batch_finished(linear_roast());
        clock.t += 20.0;
        // 120 - 20 = 100 s of wait are left. The estimate keeps to the 480 s of the reference,
        // although the batch just finished took 500 s.
        QCOMPARE(q.eta_s(), 100.0 + 480.0 + 1 * (120.0 + 480.0));
        c.stock_kg = 3.0;
        BatchQueue with_stock(c, clock.fn());
        QVERIFY(qAbs(*with_stock.stock_after_kg() - 0.6) < 1e-12);
    }

    // stop() during a roast does not interrupt it: the batches not yet started are marked as
    // stopped at once, and the queue itself stops when the running batch is handed in.
    void stop_while_roasting_finishes_the_batch()
    {
        Fake clock;
        BatchQueue q(config(3), clock.fn());
        q.start();
        q.stop();
        QCOMPARE(q.state(), QueueState::ROASTING);
        QVERIFY(q.stop_after_current());
        QCOMPARE(status(q, 0), QStringLiteral("진행 중"));
        QCOMPARE(status(q, 1), QStringLiteral("중지"));
        QCOMPARE(status(q, 2), QStringLiteral("중지"));
        q.batch_finished(linear_roast());
        QCOMPARE(q.state(), QueueState::STOPPED);
        QCOMPARE(status(q, 0), QStringLiteral("완료"));
        // Nothing happens on a finished queue.
        q.stop();
        QCOMPARE(q.state(), QueueState::STOPPED);
    }

    // "Stop after this batch" by the queue's state when it is pressed: between batches the queue stops at
    // once, a running batch finishes first, and the last batch ends the queue as done.
    void stop_after_current_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<int>("state");         // right after the request
        QTest::addColumn<int>("after_batch");   // once the running batch is saved; -1: none runs
        const int roasting = int(QueueState::ROASTING), stopped = int(QueueState::STOPPED), done = int(QueueState::DONE);
        QTest::newRow("waiting") << "waiting" << stopped << -1;
        QTest::newRow("paused") << "paused" << stopped << -1;
        QTest::newRow("paused after a failed start") << "failed start" << stopped << -1;
        QTest::newRow("roasting") << "roasting" << roasting << stopped;
        QTest::newRow("last batch") << "last batch" << roasting << done;
    }
    void stop_after_current()
    {
        QFETCH(QString, at);
        QFETCH(int, state);
        QFETCH(int, after_batch);
        Fake clock;
        const bool last = at == QStringLiteral("last batch");
        // A single batch of 0.8 kg makes the first batch also the last, at the usual 800 g.
        BatchQueue q(last ? config(1, 0.8) : config(3), clock.fn());
        q.start();
        // Brings the queue to waiting, from which the paused and failed start cases go further.
        if (at != QStringLiteral("roasting") && !last) q.batch_finished(linear_roast());
        if (at == QStringLiteral("paused")) q.pause();
        if (at == QStringLiteral("failed start")) {
            q.advance();
            q.batch_start_failed(true);
            QCOMPARE(q.state(), QueueState::PAUSED);
        }
        q.request_stop_after_current();
        QCOMPARE(int(q.state()), state);
        // A running batch still has to be handed in after the request. In the other cases the
        // queue has stopped already, and no wait may be left over.
        if (after_batch >= 0) q.batch_finished(linear_roast());
        else QVERIFY(!q.remaining_wait());
        QCOMPARE(int(q.state()), after_batch >= 0 ? after_batch : state);
        QVERIFY(q.finished());
        // Matters for the failed start, which sets this flag; stopping has to clear it.
        QVERIFY(!q.connection_waiting());
        if (!last) QCOMPARE(status(q, 1), QStringLiteral("중지"));
        QCOMPARE(status(q, last ? 0 : 2), last ? QStringLiteral("완료") : QStringLiteral("중지"));
    }

    // The first argument of batch_start_failed marks a failure of the connection, which pauses the
    // queue for another try. The second, when false, also pauses it but without that mark. With
    // neither given, the failure stops the queue.
    void failed_starts()
    {
        Fake clock;
        BatchQueue q(config(3), clock.fn());
        q.start();
        q.batch_finished(linear_roast());
        // Longer than the 120 s wait, so nothing is left to count down when the failed start
        // pauses the queue.
        clock.t += 500.0;
        q.advance();
        q.batch_start_failed(true);
        QCOMPARE(q.state(), QueueState::PAUSED);
        QVERIFY(q.connection_waiting());
        QCOMPARE(q.remaining_wait(), std::optional<double>(0.0));
        // The batch goes back to waiting, so that it can be started again; the retry below gets
        // the same position 2.
        QCOMPARE(status(q, 1), QStringLiteral("대기"));
        q.resume();
        QVERIFY(!q.connection_waiting());
        QVERIFY(q.ready());
        const RunSetup retry = q.advance();
        QCOMPARE(retry.batch_pos, 2);
        // A CEROFFEE-style failure that must not stop the queue.
        q.batch_start_failed(false, false);
        QCOMPARE(q.state(), QueueState::PAUSED);
        // advance() is accepted straight from the pause, without resume().
        q.advance();
        // A real failure stops it.
        q.batch_start_failed();
        QCOMPARE(q.state(), QueueState::STOPPED);
        QCOMPARE(status(q, 1), QStringLiteral("중지"));
        QCOMPARE(status(q, 2), QStringLiteral("중지"));
        QVERIFY(!q.connection_waiting());
    }

    void cancel_preparation()
    {
        Fake clock;
        BatchQueue q(config(4), clock.fn());
        q.start();
        q.batch_finished(linear_roast());
        q.advance();
        q.cancel_preparation();
        // The message counts batches from 1. The cancelled batch gets a status of its own, apart
        // from the later ones, which are simply stopped.
        QCOMPARE(q.cancellation_message(), QStringLiteral("2번째 배치 투입 전 취소"));
        QCOMPARE(status(q, 0), QStringLiteral("완료"));
        QCOMPARE(status(q, 1), QStringLiteral("투입 전 취소"));
        QCOMPARE(status(q, 2), QStringLiteral("중지"));
        QCOMPARE(status(q, 3), QStringLiteral("중지"));
        QCOMPARE(q.state(), QueueState::STOPPED);
        QVERIFY(q.stop_after_current());
    }

    void reference_follows_previous_batch()
    {
        Fake clock;
        QueueConfig c = config(3);
        c.reference = linear_roast(410.0, 510.0);
        c.reference_name = QStringLiteral("케냐 기준");
        // Without the pin each batch is measured against the log of the batch before it, and only
        // the first against the configured reference.
        c.pin_reference = false;
        c.compensate = true;
        BatchQueue q(c, clock.fn());
        QCOMPARE(q.results()[0].reference_name, QStringLiteral("케냐 기준"));
        // The name is shown ahead of time, before batch 1 has produced a log.
        QCOMPARE(q.results()[1].reference_name, QStringLiteral("배치 1 로그"));
        RunSetup s1 = q.start();
        QCOMPARE(s1.reference_name, QStringLiteral("케냐 기준"));
        QCOMPARE(s1.charge_offset, 0.0);
        // First crack 30 s later than the reference: +3 °C for the next batch.
        RoastLog first = linear_roast(440.0, 530.0, 10.0, 560.0);
        first.title = QStringLiteral("first");
        q.batch_finished(first);
        // The deviation compares total times, 530 - 510 = 20 s, whereas the offset comes from
        // first crack, 440 - 410 = 30 s.
        QCOMPARE(q.results()[0].deviation_s, std::optional<double>(20.0));
        // The result keeps the offset this batch was charged with; q.charge_offset() is already
        // the one for the next batch.
        QCOMPARE(q.results()[0].charge_offset, 0.0);
        QCOMPARE(q.charge_offset(), 3.0);
        QCOMPARE(q.results()[1].reference_name, QStringLiteral("배치 1 로그"));
        const auto [ref, name] = q.reference_for_next();
        QVERIFY(ref);
        QCOMPARE(ref->title, QStringLiteral("first"));
        QCOMPARE(name, QStringLiteral("배치 1 로그"));
        RunSetup s2 = q.advance();
        QCOMPARE(s2.reference->title, QStringLiteral("first"));
        QCOMPARE(s2.reference_name, QStringLiteral("배치 1 로그"));
        QCOMPARE(s2.charge_offset, 3.0);
        // Second batch follows the first: 10 s earlier first crack gives −1.
        RoastLog second = linear_roast(430.0, 520.0, 10.0, 560.0);
        q.batch_finished(second);
        // The first log is now the reference: first crack at 430 instead of 440 s gives -1, and 3
        // - 1 = 2 is carried to the third batch.
        QCOMPARE(q.results()[1].charge_offset, 3.0);
        QCOMPARE(q.results()[1].deviation_s, std::optional<double>(-10.0));
        QCOMPARE(q.charge_offset(), 2.0);
        QCOMPARE(q.results()[2].reference_name, QStringLiteral("배치 2 로그"));
    }

    void pinned_reference_and_update_result()
    {
        Fake clock;
        QueueConfig c = config(2, 1.6);
        c.reference = linear_roast(400.0, 500.0);
        BatchQueue q(c, clock.fn());
        QCOMPARE(q.results()[1].reference_name, QStringLiteral("기준"));
        q.start();
        // First crack is 50 s after the reference, enough to move the offset if compensation were
        // on.
        RoastLog first = linear_roast(450.0, 520.0);
        q.batch_finished(first);
        // Compensation is off: the offset stays.
        QCOMPARE(q.charge_offset(), 0.0);
        QVERIFY(!q.reference_for_next().first->title.contains(QStringLiteral("first")));
        // 400 s is the configured reference; had the finished batch taken its place, this would be
        // 450 s.
        QCOMPARE(q.reference_for_next().first->event_time(RoastEvent::FC_START), std::optional<double>(400.0));
        first.weight_out_g = 800.0;
        // Weighing can follow after the batch was handed in: the same log is passed again, and the
        // loss in its result is worked out anew.
        q.update_result(first);
        QVERIFY(qAbs(*q.results()[0].loss_pct - 20.0) < 1e-9);
        // The measured loss of 20 % replaces the assumed 15 % for the whole 1.6 kg, including the
        // batch not yet roasted.
        QVERIFY(qAbs(q.expected_roasted_kg() - 1.6 * 0.8) < 1e-12);
    }
};
KT_TEST_CLASS(TestQueueLifecycle)

class TestQueueRefusals : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refused_data()
    {
        QTest::addColumn<QString>("state");     // how far the queue is driven first
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("message");
        QTest::newRow("start twice") << "roasting" << "start" << "이미 시작한 큐입니다";
        QTest::newRow("finished while idle") << "idle" << "batch_finished" << "진행 중인 배치가 없습니다";
        QTest::newRow("finished while waiting") << "waiting" << "batch_finished" << "진행 중인 배치가 없습니다";
        QTest::newRow("advance while idle") << "idle" << "advance" << "다음 배치를 기다리는 중이 아닙니다";
        QTest::newRow("advance while roasting") << "roasting" << "advance" << "다음 배치를 기다리는 중이 아닙니다";
        QTest::newRow("start failed while waiting") << "waiting" << "batch_start_failed" << "진행 중으로 전환한 배치가 없습니다";
        QTest::newRow("pause while roasting") << "roasting" << "pause" << "대기 중일 때만 일시정지할 수 있습니다";
        QTest::newRow("pause while paused") << "paused" << "pause" << "대기 중일 때만 일시정지할 수 있습니다";
        QTest::newRow("resume while waiting") << "waiting" << "resume" << "일시정지 상태가 아닙니다";
        QTest::newRow("cancel while idle") << "idle" << "cancel_preparation" << "취소할 준비 배치가 없습니다";
        QTest::newRow("cancel when done") << "done" << "cancel_preparation" << "취소할 준비 배치가 없습니다";
        QTest::newRow("advance when stopped") << "stopped" << "advance" << "다음 배치를 기다리는 중이 아닙니다";
    }
    // Drives the queue to the named state, makes one call that does not fit it and checks the
    // message. A refused call must leave the state and the number of results as they were.
    void refused()
    {
        QFETCH(QString, state);
        QFETCH(QString, operation);
        QFETCH(QString, message);
        Fake clock;
        // The done state takes one finished batch, so that case uses a queue of one.
        BatchQueue q(config(state == QStringLiteral("done") ? 1 : 3, state == QStringLiteral("done") ? 0.8 : 2.4), clock.fn());
        if (state != QStringLiteral("idle")) q.start();
        if (state == QStringLiteral("waiting") || state == QStringLiteral("paused") || state == QStringLiteral("done"))
            q.batch_finished(linear_roast());
        if (state == QStringLiteral("paused")) q.pause();
        // stop() during the roast is just a request; the batch has to finish before the state is
        // really STOPPED.
        if (state == QStringLiteral("stopped")) q.stop(), q.batch_finished(linear_roast());
        const QueueState before = q.state();
        const auto results_before = q.results().size();
        try {
            if (operation == QStringLiteral("start")) q.start();
            else if (operation == QStringLiteral("batch_finished")) q.batch_finished(linear_roast());
            else if (operation == QStringLiteral("advance")) q.advance();
            else if (operation == QStringLiteral("batch_start_failed")) q.batch_start_failed();
            else if (operation == QStringLiteral("pause")) q.pause();
            else if (operation == QStringLiteral("resume")) q.resume();
            else if (operation == QStringLiteral("cancel_preparation")) q.cancel_preparation();
            // Reached when the call returned without an exception, and also when the operation
            // name in the row matches none of the branches.
            QFAIL("not refused");
        } catch (const QueueError& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(q.state(), before);
        QCOMPARE(q.results().size(), results_before);
    }

    void blocked_start()
    {
        // One batch of 3,000 g breaks the load limit, and the 2 kg of stock break the second rule,
        // so that two reasons apply at once.
        QueueConfig c(roaster(1000.0), RoastLevel::MEDIUM, 3.0, 1);
        c.stock_kg = 2.0;
        BatchQueue q(c);
        try {
            q.start();
            QFAIL("not refused");
        } catch (const QueueError& e) {
            // All reasons are joined into one text, separated by a space, in the order in which
            // the quantity check gives them.
            QCOMPARE(e.message(), QStringLiteral("배치당 3,000 g은 최대 1,000 g을 넘습니다. 4배치 이상으로 나누세요. "
                                                 "총량 3.0 kg이 선택한 생두 재고 2.0 kg보다 많습니다."));
            QCOMPARE(e.fallback(), QStringLiteral("This batch queue action is not available."));
        }
        // The refusal comes before any change, so the user can correct the figures and the first
        // batch is still waiting.
        QCOMPARE(q.state(), QueueState::IDLE);
        QCOMPARE(status(q, 0), QStringLiteral("대기"));
    }

    void invalid_adjustment_refuses_start()
    {
        QueueConfig c = config(2, 1.6);
        PlanAdjust a;
        // The constructor accepts this temperature; the plan is refused at start(), as a
        // QueueError like the other refusals, and the queue stays idle.
        a.charge_temp = 900.0;
        c.adjust = a;
        BatchQueue q(c);
        QVERIFY_THROWS_EXCEPTION(QueueError, q.start());
        QCOMPARE(q.state(), QueueState::IDLE);
    }
};
KT_TEST_CLASS(TestQueueRefusals)

#include "tst_batch_queue.moc"
