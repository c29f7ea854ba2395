// Queue driving on a virtual clock: the automatic save 30 s of roast time after DROP (counted without samples) and
// the wait between batches, both at the simulator's speed; the next batch
// at once for a wait of 0 s with the preheat and its alarm carried over, the tick idle under a cancel question,
// stop and stop-after-current, a refused start while the link connects, and the header's position text.
#include "engine/batch_queue.h"
#include "roasters/roaster_profile.h"
#include "logfile/ktlog.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include "core/i18n.h"
#include "shell_ii_fixture.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "support/operate_probe.h"
#include "ui/operate/operate_screen.h"
#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QScopeGuard>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

class MainWindowQueueTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void queued_batches_save_themselves_and_the_next_starts_at_once()
    {
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 2)));
        QVERIFY(f.window->queue_active());
        QVERIFY(f.window->busy());
        QVERIFY(f.window->queue_timer->isActive());
        QVERIFY(f.window->batch->screen()->queue_label->text().startsWith("BATCH 1/2 · 남은 약 "));
        // No second queue and no single batch while this one runs.
        QVERIFY(!f.window->start_queue(queue_values(f, 2)));

        QVERIFY(charge_and_drop(f));
        const RoastOperation* first = f.window->batch->operation();
        QVERIFY(f.window->batch->screen()->post_drop_next());
        QCOMPARE(f.window->batch->screen()->post_drop_next()->first, std::int64_t(2));
        const auto alarm = f.window->batch->screen()->preheat_alarm;

        // Samples may stop: the count is on the clock alone, 30 s of roast time at the simulator's ×50.
        f.window->queue_tick();
        f.clock.advance(0.59);
        f.window->queue_tick();
        QVERIFY(ktlogs(f.roasts()).isEmpty());
        // A cancel question open meanwhile: nothing happens at all; declined, the tick saves.
        f.clock.advance(0.02);
        bool asked = false;
        qsizetype saved_while_asked = -1;
        QTimer tick_while_asked;
        tick_while_asked.setInterval(10);
        QObject::connect(&tick_while_asked, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (asked || !box || QApplication::activeWindow() != box) return;
            asked = true;
            f.window->queue_tick();
            saved_while_asked = ktlogs(f.roasts()).size();
            box->reject();
        });
        tick_while_asked.start();
        f.window->request_cancel_before_charge();
        tick_while_asked.stop();
        QVERIFY(asked);
        QCOMPARE(saved_while_asked, qsizetype(0));
        QVERIFY(f.window->batch->operation() == first);
        f.window->queue_tick();

        // Saved once, and the simulator's wait of 0 s starts batch 2 on a new screen that keeps the preheat alarm.
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QVERIFY(f.window->batch->operation() != first);
        QCOMPARE(f.window->queue->index(), std::int64_t(1));
        QCOMPARE(f.window->queue->state(), QueueState::ROASTING);
        QCOMPARE(f.window->batch->operation()->setup.batch_number, std::int64_t(2));
        QVERIFY(probe(*f.window->batch->screen()).alarm_handoff());
        QCOMPARE(f.window->batch->screen()->preheat_alarm, alarm);
        QVERIFY(f.window->batch->screen()->queue_label->text().startsWith("BATCH 2/2 · "));
        QVERIFY(!f.window->finish_batch(false));   // nothing of batch 2 to save yet

        // Back on the dashboard while batch 2 preheats, the operator weighs batch 1: what is typed at once goes
        // into its weight box, and its save writes it into batch 1's file.
        f.window->show();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        f.window->batch->screen()->setFocus();
        f.window->show_control();
        QDoubleSpinBox* weight = f.window->control->result_weight_out;
        QVERIFY(weight && weight->isVisible());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(weight));
        EmptyBoxTakesTyping empty_box_takes_typing;   // as the application does
        qApp->installEventFilter(&empty_box_takes_typing);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("214"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);   // Return in a result box saves
        qApp->removeEventFilter(&empty_box_takes_typing);
        QCOMPARE(read_log(f.roasts() / ktlogs(f.roasts()).front().toStdString()).weight_out_g, 214.0);
        f.window->show_operate();

        // The last batch gets the finish values and ends the queue with its save.
        QVERIFY(charge_and_drop(f));
        QVERIFY(!f.window->batch->screen()->post_drop_next());
        f.clock.advance(10.0);
        QVERIFY(f.window->finish_batch(false));
        QCOMPARE(ktlogs(f.roasts()).size(), 2);
        QCOMPARE(f.window->queue->state(), QueueState::DONE);
        QVERIFY(!f.window->queue_active());
        QVERIFY(!f.window->queue_timer->isActive());
        f.clock.advance(60.0);
        f.window->queue_tick();
        QCOMPARE(ktlogs(f.roasts()).size(), 2);
        QVERIFY(ktlogs(f.recovery()).isEmpty());
        const QStringList names = ktlogs(f.roasts());
        QVERIFY(names[0].endsWith("_1.ktlog") || names[1].endsWith("_1.ktlog"));
        QVERIFY(names[0].endsWith("_2.ktlog") || names[1].endsWith("_2.ktlog"));
    }

    // The queue's timers count roast time, which on the simulator at ×20 runs twenty times the clock.
    void queue_timers_count_roast_time_data()
    {
        QTest::addColumn<bool>("wait");
        QTest::newRow("automatic finish 30 s after DROP") << false;
        QTest::newRow("wait of 60 s between batches") << true;
    }
    void queue_timers_count_roast_time()
    {
        QFETCH(bool, wait);
        ShellFixture f(20.0);
        if (wait) {
            ProfileData d = f.window->control->profile->data();
            d.inter_batch_wait_s = 60;
            f.store.save(RoasterProfile::create(d));
            f.open();
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 2)));
        QVERIFY(charge_and_drop(f));
        const RoastOperation* first = f.window->batch->operation();
        f.window->queue_tick();
        f.clock.advance(1.45);   // 29 s of roast time
        f.window->queue_tick();
        QVERIFY(ktlogs(f.roasts()).isEmpty());
        f.clock.advance(0.1);
        f.window->queue_tick();
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        if (!wait) {
            QVERIFY(f.window->batch->operation() != first);   // the wait of 0 s: batch 2 at once
            return;
        }
        QCOMPARE(f.window->queue->state(), QueueState::WAITING);
        f.clock.advance(2.9);   // 58 s
        f.window->queue_tick();
        QCOMPARE(f.window->queue->state(), QueueState::WAITING);
        QVERIFY(f.window->batch->operation() == first);
        f.clock.advance(0.2);
        f.window->queue_tick();
        QCOMPARE(f.window->queue->state(), QueueState::ROASTING);
        QCOMPARE(f.window->queue->index(), std::int64_t(1));
        QVERIFY(f.window->batch->operation() != first);
    }

    void stop_lets_the_running_batch_finish_and_stop_after_current_ends_a_waiting_queue()
    {
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 3)));
        QVERIFY(charge_and_drop(f));
        QVERIFY(f.window->batch->screen()->post_drop_next());
        // Stop after this batch: the post-drop values become the finish values at once; off again restores them.
        f.window->queue_stop_after(true);
        QVERIFY(!f.window->batch->screen()->post_drop_next());
        f.window->queue_stop_after(false);
        QVERIFY(f.window->batch->screen()->post_drop_next());

        f.window->queue_stop();
        QCOMPARE(f.window->queue->state(), QueueState::ROASTING);
        QVERIFY(!f.window->batch->screen()->post_drop_next());
        f.clock.advance(30.0);
        f.window->queue_tick();
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QCOMPARE(f.window->queue->state(), QueueState::STOPPED);
        QVERIFY(!f.window->queue_timer->isActive());
        QVERIFY(!f.window->busy());
    }

    void a_start_refused_while_connecting_pauses_and_resumes_after_the_connection()
    {
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 2)));
        QVERIFY(charge_and_drop(f));
        // The link goes down and comes back as the batch is saved and the next one is due.
        const RoasterProfile roaster = f.window->queue->config().profile;
        f.window->link->drop();
        f.window->connect_roaster(roaster);
        QVERIFY(!f.connected());
        f.clock.advance(30.0);
        f.window->queue_tick();
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QCOMPARE(f.window->queue->state(), QueueState::PAUSED);
        QVERIFY(f.window->queue->connection_waiting());
        QVERIFY(f.window->queue_active());
        QVERIFY(f.window->statusBar()->currentMessage().contains("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."));

        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        f.window->queue_pause_toggle();
        f.window->queue_tick();
        QCOMPARE(f.window->queue->state(), QueueState::ROASTING);
        QCOMPARE(f.window->batch->operation()->setup.batch_number, std::int64_t(2));
    }

    void a_failed_automatic_save_stays_in_the_lasting_notice_until_written()
    {
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        QVERIFY(f.window->start_queue(queue_values(f, 2)));
        QVERIFY(charge_and_drop(f));
        fs::remove_all(f.roasts());
        { std::ofstream(f.roasts()) << "a file where the folder should be"; }
        f.clock.advance(30.0);
        f.window->queue_tick();
        QVERIFY(f.window->batch->pending_save());
        QCOMPARE(f.window->queue->state(), QueueState::ROASTING);
        QVERIFY(f.window->cancel_notice->isVisibleTo(f.window.get()));
        QVERIFY(f.window->cancel_notice->text->text().contains("큐 배치를 자동 저장하지 못했습니다"));
        // Long after the status bar's message: still shown, and the tick does not try again by itself.
        f.clock.advance(120.0);
        f.window->queue_tick();
        QVERIFY(f.window->batch->pending_save());
        QVERIFY(f.window->cancel_notice->isVisibleTo(f.window.get()));

        fs::remove(f.roasts());
        QVERIFY(f.window->finish_batch(false));
        QVERIFY(!f.window->batch->pending_save());
        QCOMPARE(ktlogs(f.roasts()).size(), 1);
        QCOMPARE(f.window->batch->operation()->setup.batch_number, std::int64_t(2));   // the queue went on at once
        QVERIFY(!f.window->cancel_notice->isVisibleTo(f.window.get()));
    }

    void a_ceroffee_queue_never_starts_the_next_batch_by_itself()
    {
        ShellFixture f;
        ProfileData d = f.window->control->profile->data();
        d.id = "cero-queue";
        d.connection.driver = "ceroffee";
        d.connection.params = Json{{"host", "127.0.0.1"}, {"port", 2500}};
        d.control_capabilities = Json::object();
        d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
        QueueConfig config(RoasterProfile::create(d), RoastLevel::MEDIUM, 1.0, 2);
        f.window->queue = std::make_shared<BatchQueue>(config, f.clock.fn());
        (void)f.window->queue->start();
        RoastLog done = f.window->queue->config().reference.value_or(RoastLog());
        f.window->queue->batch_finished(done);
        QCOMPARE(f.window->queue->state(), QueueState::WAITING);
        f.window->queue_timer->start();

        // The wait is over: the tick only pauses the queue and says why.
        f.clock.advance(3600.0);
        f.window->queue_tick();
        QCOMPARE(f.window->queue->state(), QueueState::PAUSED);
        QVERIFY(!f.window->batch->operation());
        QVERIFY(f.window->statusBar()->currentMessage().startsWith("다음 배치는 로스터기 시작 확인이 필요합니다"));
        f.window->queue_advance();   // advancing by hand is no start either
        QCOMPARE(f.window->queue->state(), QueueState::PAUSED);
        QVERIFY(!f.window->batch->operation());

        // Resume with the roaster not ready (here: not even linked) is refused with its message.
        f.window->queue_pause_toggle();
        QCOMPARE(f.window->queue->state(), QueueState::PAUSED);
        QCOMPARE(f.window->statusBar()->currentMessage(),
                 QStringLiteral("로스터기가 아직 시작 대기 상태가 아닙니다 · 기기 화면을 확인하고 다시 재개하세요"));
        QVERIFY(!f.window->batch->operation());
    }

    // The focus put where an operator's last click or a hidden page could have left it, then C, Space or
    // Return sent as the keyboard sends them (to the window, which gives them to its focus widget) on the batch
    // screen and again on the dashboard it ends on: C charges, Space and Return press nothing, and after the
    // batch nothing starts, whatever the focus was before.
    // The cancel question before charge says what the cancel ends: in a queue, the queue stops with it.
    void the_cancel_question_says_the_queue_stops_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<QString>("said");
        QTest::newRow("ko, single batch") << "ko" << false << QString();
        QTest::newRow("ko, queue") << "ko" << true << QStringLiteral("큐도 멈춥니다 · 남은 배치는 시작하지 않습니다.");
        QTest::newRow("en, queue") << "en" << true << QStringLiteral("The queue stops too · the remaining batches are not started.");
    }
    void the_cancel_question_says_the_queue_stops()
    {
        QFETCH(QString, language);
        QFETCH(bool, queued);
        QFETCH(QString, said);
        set_language(language);
        const auto restore = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        ShellFixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        if (queued) QVERIFY(f.window->start_queue(queue_values(f, 2)));
        else f.window->control->start_btn->click();
        QVERIFY(f.window->batch->operation());
        {
            BoxAnswerer keep(language == QLatin1String("en") ? QStringLiteral("No") : QStringLiteral("아니요"));
            f.window->request_cancel_before_charge();
            QCOMPARE(keep.texts.size(), 1);
            const QString text = keep.texts.first();
            if (said.isEmpty()) QVERIFY2(!text.contains(QStringLiteral("큐")) && !text.contains(QStringLiteral("queue")), qPrintable(text));
            else QVERIFY2(text.contains(said), qPrintable(text));
        }
        QVERIFY(f.window->batch->operation());   // kept: the answer was no
        QCOMPARE(f.window->queue_active(), queued);
        QVERIFY(f.window->cancel_before_charge(false, false));
    }

    // Back on the dashboard from another page, the focus is not on the button that led away (the page would hand
    // it back): Space and Return there start nothing, open nothing and ask nothing.
    void a_return_to_the_dashboard_rests_the_focus_on_nothing_that_starts_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("key");
        for (const char* page : {"analysis", "devices"})
            for (const char* key : {"Space", "Return"}) QTest::addRow("from %s, %s", page, key) << page << key;
    }
    void a_return_to_the_dashboard_rests_the_focus_on_nothing_that_starts()
    {
        QFETCH(QString, page);
        QFETCH(QString, key);
        ShellFixture f;
        ReturnPressesButton return_presses;
        qApp->installEventFilter(&return_presses);
        auto cleanup = qScopeGuard([&] { qApp->removeEventFilter(&return_presses); });
        BoxAnswerer no(QStringLiteral("아니요"));
        f.window->show();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        ControlScreen* control = f.window->control;
        QPushButton* away = page == QLatin1String("analysis") ? control->analysis_btn : control->devices_btn;
        away->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(away->hasFocus());
        away->click();
        QWidget* other = page == QLatin1String("analysis") ? static_cast<QWidget*>(f.window->analysis_screen())
                                                           : static_cast<QWidget*>(f.window->devices);
        QCOMPARE(f.window->stack->currentWidget(), other);
        if (page == QLatin1String("analysis")) Q_EMIT f.window->analysis_screen()->backRequested();
        else f.window->devices->back_btn->click();
        QCOMPARE(f.window->stack->currentWidget(), static_cast<QWidget*>(control));
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        QVERIFY2(!qobject_cast<QAbstractButton*>(focus), qPrintable(focus->objectName()));
        QTest::keyClick(f.window->windowHandle(), key == QLatin1String("Space") ? Qt::Key_Space : Qt::Key_Return);
        QCOMPARE(f.window->stack->currentWidget(), static_cast<QWidget*>(control));
        QVERIFY(!f.window->batch->operation());
        QVERIFY(!f.window->busy());
        QVERIFY2(no.texts.isEmpty(), qPrintable(no.texts.join(" | ")));
    }

    void operate_keys_act_wherever_the_focus_is_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("end");
        for (const char* focus : {"nothing", "header button", "hidden button", "start"}) {
            for (const char* key : {"C", "Space", "Return"})
                QTest::addRow("%s, %s, finished by %s", focus, key, key[1] ? key : "a click")
                    << focus << key << (key[1] ? "key" : "click");
            QTest::addRow("%s, Space, the queue's own end", focus) << focus << "Space" << "queue";
            QTest::addRow("%s, Space, cancelled", focus) << focus << "Space" << "cancel";
        }
    }
    void operate_keys_act_wherever_the_focus_is()
    {
        QFETCH(QString, focus);
        QFETCH(QString, key);
        QFETCH(QString, end);
        ShellFixture f;
        // As the application does: Return on a focused button presses it.
        ReturnPressesButton return_presses;
        qApp->installEventFilter(&return_presses);
        auto no = std::make_unique<BoxAnswerer>(QStringLiteral("아니요"));   // any question a stray key would open
        f.window->show();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), 20000);
        ControlScreen* control = f.window->control;
        const Qt::Key k = key == QLatin1String("C") ? Qt::Key_C : key == QLatin1String("Space") ? Qt::Key_Space : Qt::Key_Return;
        auto send = [&](Qt::Key sent) { QTest::keyClick(f.window->windowHandle(), sent); };
        auto on_operate = [&] { return f.window->batch->screen() && f.window->stack->currentWidget() == f.window->batch->screen(); };

        if (focus == QLatin1String("nothing")) {
            if (QWidget* w = QApplication::focusWidget()) w->clearFocus();
            QVERIFY(!QApplication::focusWidget());
        } else {
            QPushButton* target = focus == QLatin1String("header button") ? control->analysis_btn
                                  : focus == QLatin1String("hidden button") ? control->cancel_btn
                                                                            : control->start_btn;
            QCOMPARE(target->isVisible(), focus != QLatin1String("hidden button"));
            target->setFocus(Qt::MouseFocusReason);
        }
        if (end == QLatin1String("queue")) QVERIFY(f.window->start_queue(queue_values(f, 1)));
        else control->start_btn->click();   // a click by code: the focus stays where it was put
        QVERIFY(on_operate());
        // The screen itself holds the focus: its keys act at once, and no button of it is under Space or Return.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.window->batch->screen()));
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 2, 20000);
        RoastOperation* op = f.window->batch->operation();

        send(k);
        QVERIFY(on_operate());
        QCOMPARE(f.window->batch->operation(), op);
        QCOMPARE(op->session.events().size(), std::size_t(k == Qt::Key_C ? 1 : 0));
        QCOMPARE(op->session.has_event(RoastEvent::CHARGE), k == Qt::Key_C);
        for (Control c : ROAST_CONTROLS) QVERIFY2(!op->auto_.is_manual(c), to_string(c).data());   // no step pressed
        QVERIFY2(no->texts.isEmpty(), qPrintable(no->texts.join(" | ")));

        if (end == QLatin1String("cancel")) {
            no.reset();
            {
                BoxAnswerer yes(QStringLiteral("예"));
                f.window->batch->screen()->cancel_btn->click();
                QCOMPARE(yes.texts.size(), 1);
            }
            no = std::make_unique<BoxAnswerer>(QStringLiteral("아니요"));
            // The window manager's part offscreen: the window is active again once the box is gone. Waited on as
            // the widgets see it: qWaitForWindowActive holds already while the closed box, a transient of the
            // window, still has the window system's focus.
            f.window->activateWindow();
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == f.window.get(), wait_ms(5000));
            QVERIFY(!f.window->batch->operation());
        } else {
            if (!op->session.has_event(RoastEvent::CHARGE)) QVERIFY(op->press(RoastEvent::CHARGE));
            const std::size_t at = f.samples();
            QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= at + 2, 20000);
            send(Qt::Key_D);
            QVERIFY(op->session.has_event(RoastEvent::DROP));
            if (end == QLatin1String("queue")) {
                f.window->queue_tick();
                f.clock.advance(30.5);
                f.window->queue_tick();
                QCOMPARE(f.window->queue->state(), QueueState::DONE);
            } else if (end == QLatin1String("click")) {
                f.window->batch->screen()->finish_btn->click();
            } else {
                QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.window->batch->screen()->finish_btn));
                send(k);
            }
            QCOMPARE(ktlogs(f.roasts()).size(), 1);
        }
        QCOMPARE(f.window->stack->currentWidget(), static_cast<QWidget*>(control));
        QWidget* rest = end == QLatin1String("cancel") ? static_cast<QWidget*>(control) : control->result_weight_out;
        if (!rest->isVisibleTo(control)) rest = control;
        QCOMPARE(QApplication::focusWidget(), rest);

        // The same key once more, on the dashboard: nothing starts, no page opens, nothing is asked.
        const RoastOperation* after = f.window->batch->operation();
        send(k);
        QCOMPARE(f.window->stack->currentWidget(), static_cast<QWidget*>(control));
        QCOMPARE(f.window->batch->operation(), after);
        QVERIFY(!f.window->busy());
        QVERIFY2(no->texts.isEmpty(), qPrintable(no->texts.join(" | ")));
        QCOMPARE(ktlogs(f.roasts()).size(), end == QLatin1String("cancel") ? 0 : 1);
        qApp->removeEventFilter(&return_presses);
    }

    void position_text_rounds_minutes_half_to_even_data()
    {
        QTest::addColumn<double>("minutes");
        QTest::addColumn<QString>("text");
        QTest::newRow("29.5") << 29.5 << "BATCH 2/6 · 남은 약 30분";
        QTest::newRow("30.5") << 30.5 << "BATCH 2/6 · 남은 약 30분";
        QTest::newRow("31.5") << 31.5 << "BATCH 2/6 · 남은 약 32분";
        QTest::newRow("0.4") << 0.4 << "BATCH 2/6 · 남은 약 0분";
    }
    void position_text_rounds_minutes_half_to_even()
    {
        QFETCH(double, minutes);
        QFETCH(QString, text);
        QCOMPARE(queue_status_text(1, 6, minutes * 60.0), text);
    }
};

KT_TEST_CLASS(MainWindowQueueTest)
#include "tst_main_window_queue.moc"
