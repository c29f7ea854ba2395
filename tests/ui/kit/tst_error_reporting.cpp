/*
 * Checks that exceptions escaping from slots, event delivery and threads, as well as Qt's own
 * messages, are logged and announced where they should be, and that the hooks put the earlier
 * handlers back. A test installs the hooks, keeps the returned pointer for as long as it needs
 * them, captures the log, causes a failure and counts the records. The handlers belong to the
 * whole process, so a test that checks restoring notes them before installing, and cleanup
 * restores hooks that are still active.
 */
#include "support/test_main.h"
#include "support/test_support.h"
#include "core/errors.h"
#include "ui/kit/error_reporting.h"

#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QtTest/QTest>
#include <stdexcept>
#include <thread>

using namespace kt;

namespace {

// Counts records, not occurrences: a message that contains the needle twice still adds one.
int critical_count(const test::LogCapture& logs, const std::string& needle)
{
    int n = 0;
    for (const auto& r : logs.records())
        if (r.level == LogLevel::CRITICAL && r.message.find(needle) != std::string::npos) ++n;
    return n;
}

// Gives the first critical message, or an empty string if there is none, in which case the
// callers' searches find nothing and their checks fail.
std::string critical_text(const test::LogCapture& logs)
{
    for (const auto& r : logs.records())
        if (r.level == LogLevel::CRITICAL) return r.message;
    return {};
}

[[noreturn]] void fail_deep_inside() { throw FileError(QStringLiteral("파일을 읽지 못했습니다"), "disk on fire"); }

QtMessageHandler current_qt_handler()
{
    // Qt offers no getter, so the handler is read by replacing it and putting it straight back.
    // Between the two calls Qt's default handler is in place.
    QtMessageHandler h = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(h);
    return h;
}

// Does nothing; only its address matters, to tell it apart from the handler the hooks restore.
void foreign_qt_handler(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

class ErrorReportingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        if (auto hooks = active_error_hooks()) hooks->restore();
    }

    void failing_slot_is_logged_and_announced()
    {
        auto hooks = install_error_hooks();
        QSignalSpy notices(hooks->notifier(), &ErrorNotifier::errorRaised);
        test::LogCapture logs;
        QPushButton button;
        int clicks = 0;
        // guarded keeps the exception from travelling through Qt's signal delivery. The connection
        // is direct, so the failure has been handled when click returns, and the second click
        // shows that the slot is still connected.
        QObject::connect(&button, &QPushButton::clicked, &button, guarded([&] {
            ++clicks;
            fail_deep_inside();
        }));
        button.click();
        button.click();  // the window keeps working
        QCOMPARE(clicks, 2);
        QCOMPARE(critical_count(logs, "처리되지 않은 예외\nTraceback (most recent call last):\n"), 2);
        const std::string text = critical_text(logs);
        QVERIFY2(text.find("kt::FileError: ") != std::string::npos, text.c_str());
        QVERIFY2(text.find("report_main_failure") != std::string::npos || text.find("tst_ui") != std::string::npos,
                 text.c_str());  // stack frames follow the heading
        QCOMPARE(notices.count(), 2);
        QCOMPARE(notices.first().at(0).toString(), QString::fromUtf8("오류가 기록되었습니다"));
    }

    void failing_event_delivery_returns_false()
    {
        auto hooks = install_error_hooks();
        test::LogCapture logs;
        // The return type is written out because a lambda that only throws would be deduced as
        // void. The failure turns into false, and the successful delivery after it adds no record.
        QVERIFY(!deliver_guarded([]() -> bool { throw 42; }));
        QVERIFY(deliver_guarded([] { return true; }));
        QCOMPARE(critical_count(logs, "처리되지 않은 예외"), 1);
        QVERIFY(critical_text(logs).find("\nint") != std::string::npos);  // a non-std failure names its type
    }

    void failing_worker_thread_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("logged");
        QTest::newRow("named by the owner") << "archive-scan" << "" << "archive-scan";
        QTest::newRow("named by its QThread") << "" << "cloud-worker" << "cloud-worker";
    }
    void failing_worker_thread()
    {
        QFETCH(QString, given);
        QFETCH(QString, objectName);
        QFETCH(QString, logged);
        auto hooks = install_error_hooks();
        test::LogCapture logs;
        Qt::HANDLE receivedOn = nullptr;
        int received = 0;
        QObject receiver;
        // receiver lives on the main thread, so a notice raised on the worker is queued and the
        // handler runs here once events are processed.
        QObject::connect(hooks->notifier(), &ErrorNotifier::errorRaised, &receiver, [&](const QString& text) {
            ++received;
            receivedOn = QThread::currentThreadId();
            QCOMPARE(text, QString::fromUtf8("오류가 기록되었습니다"));
        });
        bool after = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            // An empty given becomes nullopt, and the name in the log then has to come from the
            // QThread's objectName.
            run_thread_body(given.isEmpty() ? std::nullopt : std::optional<std::string>(given.toStdString()),
                            [] { throw std::runtime_error("worker blew up"); });
            after = true;  // the body's failure ends the body, not the thread function
        }));
        thread->setObjectName(objectName);
        thread->start();
        // Waiting blocks this thread without handling events, which is why received must still be
        // 0 below. It also ends the worker's access to the captured locals before they are read.
        QVERIFY(thread->wait(10000));
        QVERIFY(after);
        QCOMPARE(critical_count(logs, "처리되지 않은 스레드 예외 (" + logged.toStdString() + ")\nTraceback"), 1);
        QVERIFY(critical_text(logs).find("std::runtime_error: worker blew up") != std::string::npos);
        QCOMPARE(received, 0);  // queued to the main thread
        // Runs the event loop until the queued notice arrives or the time limit is reached.
        QTRY_COMPARE(received, 1);
        QCOMPARE(receivedOn, QThread::currentThreadId());
    }

    void unnamed_thread()
    {
        auto hooks = install_error_hooks();
        test::LogCapture logs;
        std::thread t([] {
            // An std::thread has no QThread name; the OS name of a fresh thread is the program's.
            run_thread_body(std::nullopt, [] { throw std::logic_error("x"); });
        });
        t.join();
        // The name after the bracket depends on the system, so the needle stops at the bracket.
        QCOMPARE(critical_count(logs, "처리되지 않은 스레드 예외 ("), 1);
        // An empty name is logged with a placeholder. The count of 1 below covers only this
        // record, because the thread's record above carries a different name.
        report_thread_failure(std::make_exception_ptr(std::logic_error("y")), std::string());
        QCOMPARE(critical_count(logs, "처리되지 않은 스레드 예외 (이름 없음)"), 1);
    }

    void qt_messages()
    {
        auto hooks = install_error_hooks();
        QSignalSpy notices(hooks->notifier(), &ErrorNotifier::errorRaised);
        test::LogCapture logs;
        qWarning("disk almost full");
        QVERIFY(logs.contains(LogLevel::WARNING, "Qt warning: disk almost full"));
        QCOMPARE(notices.count(), 0);
        // Qt's critical level is logged as ERROR, not CRITICAL, and is the only one of the three
        // levels tried here that also raises a notice.
        qCritical("socket gone");
        QVERIFY(logs.contains(LogLevel::ERROR, "Qt critical: socket gone"));
        QCOMPARE(notices.count(), 1);
        qDebug("chatter");
        QVERIFY(logs.contains(LogLevel::DEBUG, "Qt debug: chatter"));
        QCOMPARE(notices.count(), 1);
    }

    // The installer is the hooks' only owner: letting go restores everything and frees a parentless notifier,
    // and the active slot does not keep them for a static's destruction after main returns.
    void hooks_end_with_their_owner()
    {
        const MainFailureHandlerRef mainBefore = main_failure_handler();
        const ThreadFailureHandlerRef threadBefore = thread_failure_handler();
        const QtMessageHandler qtBefore = current_qt_handler();
        // A QPointer turns null when its object is deleted, so it shows whether the notifier
        // outlived the hooks.
        QPointer<ErrorNotifier> orphan, child;
        QObject parent;
        {
            // The block ends the life of the only owning pointer, without a call to restore, so
            // the checks after it see what destruction alone puts back.
            auto hooks = install_error_hooks();
            orphan = hooks->notifier();
            QVERIFY(active_error_hooks() == hooks);
            QVERIFY(main_failure_handler() != mainBefore);
        }
        QVERIFY(!active_error_hooks());
        QVERIFY(orphan.isNull());
        QVERIFY(main_failure_handler() == mainBefore);
        QVERIFY(thread_failure_handler() == threadBefore);
        QVERIFY(current_qt_handler() == qtBefore);
        {
            auto hooks = install_error_hooks(&parent);
            child = hooks->notifier();
        }
        QVERIFY(!child.isNull());   // the parent's to delete
        QVERIFY(main_failure_handler() == mainBefore);
    }

    void reinstall_and_restore_chain_to_the_originals()
    {
        const MainFailureHandlerRef mainBefore = main_failure_handler();
        const ThreadFailureHandlerRef threadBefore = thread_failure_handler();
        const QtMessageHandler qtBefore = current_qt_handler();

        auto first = install_error_hooks();
        // Installed while first is still held. Restoring second must lead back to the original
        // handlers, not to those of first, and first does not become active again.
        auto second = install_error_hooks();
        QVERIFY(active_error_hooks() == second);
        QVERIFY(main_failure_handler() != mainBefore);
        second->restore();
        QVERIFY(!active_error_hooks());
        QVERIFY(main_failure_handler() == mainBefore);
        QVERIFY(thread_failure_handler() == threadBefore);
        QVERIFY(current_qt_handler() == qtBefore);

        // Installed by someone else after the hooks: their failure handler stays, the Qt handler does not.
        auto third = install_error_hooks();
        // The handler references are compared by identity, so this object is recognisably not the
        // one the hooks installed.
        auto mine = std::make_shared<const MainFailureHandler>([](std::exception_ptr, const std::string&) {});
        set_main_failure_handler(mine);
        qInstallMessageHandler(foreign_qt_handler);
        third->restore();
        QVERIFY(main_failure_handler() == mine);
        QVERIFY(current_qt_handler() == qtBefore);
        // restore left this handler in place, so the test has to put the original back itself, or
        // later tests would inherit it.
        set_main_failure_handler(mainBefore);
    }
};
KT_TEST_CLASS(ErrorReportingTest)

#include "tst_error_reporting.moc"
