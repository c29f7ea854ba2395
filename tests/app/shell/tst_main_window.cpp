// The main window on the simulator: batch start guards, cancel and reconnect before charge, the batch end with a
// save that fails and is retried under the first attempt's name.
#include "core/settings.h"
#include "devices/device_link.h"
#include "devices/device_poller.h"
#include "logfile/ktlog.h"
#include "catalog/startup_hooks.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "support/test_main.h"
#include "support/test_support.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/dashboard/control_screen.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"
#include "ui/dashboard/batch_summary.h"
#include "ui/operate/operate_screen.h"

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    std::unique_ptr<MainWindow> window;

    explicit Fixture(double speed = 50.0, bool connect_device = true)
    {
        MainWindowOptions o;
        o.speed = speed;
        o.connect_device = connect_device;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        window = std::make_unique<MainWindow>(store, o);
    }

    bool connected() const
    {
        return window->link->current() && window->link->current()->state() == PollerState::CONNECTED &&
               window->link->current()->poller().state() == PollerState::CONNECTED;
    }

    RunSetup setup() const
    {
        RunSetup s(*window->control->profile);
        s.load_g = 500.0;
        return s;
    }

    std::size_t samples() const { return window->batch->operation() ? window->batch->operation()->session.timex().size() : 0; }
};

// Roast logs only: the analysis screen keeps its cache beside them when the window is given a folder.
QStringList files_in(const fs::path& folder)
{
    return QDir(QString::fromStdString(folder.string())).entryList({"*.ktlog"}, QDir::Files);
}

} // namespace

class MainWindowBatchTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void start_is_refused_until_connected_then_cancel_records_nothing()
    {
        Fixture f;
        QVERIFY(f.window->link->current());
        if (!f.connected()) {
            QVERIFY(!f.window->start_batch(f.setup(), false));
            QVERIFY(f.window->batch->start_waited_for_connection());
            QVERIFY(f.window->statusBar()->currentMessage().contains("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."));
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), test::wait_ms(20000));
        QVERIFY(f.window->start_batch(f.setup(), false));
        QVERIFY(f.window->batch->screen());
        QVERIFY(f.window->batch->roast_id() && f.window->batch->roast_id()->size() == 32);
        QVERIFY(f.window->stack->currentWidget() == f.window->batch->screen());
        QVERIFY(f.window->can_cancel_preparation());
        // A second start while the first one records.
        QVERIFY(!f.window->start_batch(f.setup(), false));
        QVERIFY(f.window->statusBar()->currentMessage().contains("진행 중인 배치가 있습니다."));

        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 3, test::wait_ms(20000));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->link->current()->poller().writes_sent() > 0, test::wait_ms(20000));   // preheat heat
        QVERIFY(f.window->cancel_before_charge(false, false));
        QVERIFY(!f.window->batch->operation());
        QVERIFY(!f.window->batch->screen());
        QVERIFY(!f.window->batch->roast_id());
        QVERIFY(f.window->stack->currentWidget() == f.window->control);
        QVERIFY(f.window->statusBar()->currentMessage().contains("투입 전 로스팅을 취소했습니다 · 기록하지 않았습니다"));
        QVERIFY(files_in(f.root / "roasts").isEmpty());
        QVERIFY(files_in(f.root / "recovery").isEmpty());
        // Nothing left to cancel.
        QVERIFY(!f.window->cancel_before_charge(false, false));
        // The simulated burner keeps the preheat's heat, as a real roaster's would: the lasting notice says so.
        QVERIFY(f.window->cancel_notice->isVisibleTo(f.window.get()));
        QVERIFY(f.window->cancel_notice->text->text().startsWith("시뮬레이터는 취소 전 화력"));
    }

    void reconnect_keeps_the_time_axis()
    {
        Fixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), test::wait_ms(20000));
        QVERIFY(f.window->start_batch(f.setup(), false));
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 5, test::wait_ms(20000));
        DeviceLink* old = f.window->link->current();
        const std::size_t before = f.samples();
        const double last = f.window->batch->operation()->session.timex().back();
        QVERIFY(f.window->reconnect_before_charge());
        QVERIFY(f.window->link->current() && f.window->link->current() != old);
        QCOMPARE(f.window->batch->screen()->link.data(), f.window->link->current());
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= before + 5, test::wait_ms(20000));
        const auto& t = f.window->batch->operation()->session.timex();
        for (std::size_t i = 1; i < t.size(); ++i) QVERIFY2(t[i] > t[i - 1], "sample times go back");
        // No jump back to the start of the axis: the new link continues where the old one stopped.
        QVERIFY(t[before] > last);
        QVERIFY(t[before] - last < 10.0);
    }

    // The operation hears the fresh link, with no screen relaying it: not connected at once, connected once it is.
    void reconnect_puts_the_operation_on_the_fresh_link()
    {
        Fixture f;
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), test::wait_ms(20000));
        QVERIFY(f.window->start_batch(f.setup(), false));
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 2, test::wait_ms(20000));
        const RoastOperation* op = f.window->batch->operation();
        QVERIFY(op->safety.connected());
        QVERIFY(f.window->reconnect_before_charge());
        QVERIFY(!op->safety.connected());
        QTRY_VERIFY_WITH_TIMEOUT(f.connected() && op->safety.connected(), test::wait_ms(20000));
        QCOMPARE(f.window->batch->operation(), op);
    }

    // A write still waiting in the old link's slot when the operator reconnects before charge is dropped with
    // that link: the operation hears so before the fresh link takes over, and the record says no write was made.
    void reconnect_reports_the_old_links_dropped_writes()
    {
        Fixture f(50.0, false);   // links never started: a write waits in its slot
        QVERIFY(f.window->start_batch(f.setup(), false));
        RoastOperation* op = f.window->batch->operation();
        QVERIFY(op && op->can_write(Control::AIR));
        op->set_control(Control::AIR, 70.0);
        const std::size_t record = op->session.controls().size() - 1;
        QCOMPARE(op->session.controls()[record].delivery, std::string("submitted"));
        QVERIFY(f.window->reconnect_before_charge());
        QCoreApplication::processEvents();
        QCOMPARE(op->session.controls()[record].value, 70.0);
        QCOMPARE(op->session.controls()[record].delivery, std::string("record_only"));
    }

    // What the replaced link still reports once the batch is on a fresh one reaches neither the operation nor
    // the dashboard, and what a batch cancelled before charge left queued never goes to the roaster.
    void nothing_outlives_a_reconnect_or_a_cancel_data()
    {
        QTest::addColumn<QString>("late");
        QTest::newRow("old link's late sample") << QStringLiteral("sample");
        QTest::newRow("old link's late state") << QStringLiteral("state");
        QTest::newRow("writes queued before a cancel") << QStringLiteral("cancel");
    }
    void nothing_outlives_a_reconnect_or_a_cancel()
    {
        QFETCH(QString, late);
        Fixture f(50.0, false);   // links never started: writes wait in their slot
        QVERIFY(f.window->start_batch(f.setup(), false));
        RoastOperation* op = f.window->batch->operation();
        QVERIFY(op && op->can_write(Control::AIR));
        op->set_control(Control::AIR, 70.0);
        if (late == QLatin1String("cancel")) {
            QVERIFY(f.window->cancel_before_charge(false, false));
            DeviceLink* link = f.window->link->current();
            QSignalSpy samples(link, &DeviceLink::sampleReceived);
            link->start();
            // The poller sends what waits in its slot between reads: three reads in, nothing has gone out.
            QTRY_VERIFY_WITH_TIMEOUT(samples.size() >= 3, test::wait_ms(20000));
            QCOMPARE(link->poller().writes_sent(), std::int64_t(0));
            QVERIFY(link->stop(5.0));
            return;
        }
        QPointer<DeviceLink> old = f.window->link->current();
        QVERIFY(f.window->reconnect_before_charge());
        QVERIFY(old && old != f.window->link->current());
        QSignalSpy dashboard(f.window->link, &DashboardLink::stateChanged);
        const std::size_t samples = f.samples();
        // Reports the old link's thread posted before it stopped, handled after the fresh link took over.
        if (late == QLatin1String("sample"))
            Q_EMIT old->sampleReceived(Sample(99.0).with(Signal::BT, 150.0).with(Signal::ET, 170.0));
        else
            Q_EMIT old->stateChanged(QStringLiteral("connected"), QString());
        QCOMPARE(f.samples(), samples);
        QVERIFY(!op->safety.connected());   // the fresh link never started
        QVERIFY(dashboard.isEmpty());
    }

    void a_failed_save_stays_pending_and_is_retried_under_the_same_name()
    {
        Fixture f;
        // A file where the roasts folder should be.
        fs::remove_all(f.root / "roasts");
        { std::ofstream(f.root / "roasts") << "not a folder"; }
        QVERIFY(fs::is_regular_file(f.root / "roasts"));
        QTRY_VERIFY_WITH_TIMEOUT(f.connected(), test::wait_ms(20000));
        RunSetup s = f.setup();
        s.batch_number = 7;
        QVERIFY(f.window->start_batch(std::move(s), false));
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 2, test::wait_ms(20000));
        QVERIFY(f.window->batch->operation()->press(RoastEvent::CHARGE));
        const std::size_t at_charge = f.samples();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= at_charge + 3, test::wait_ms(20000));
        QVERIFY(f.window->batch->operation()->press(RoastEvent::DROP));

        QVERIFY(!f.window->finish_batch(false));
        QVERIFY(f.window->batch->pending_save());
        QVERIFY(f.window->busy());
        QVERIFY(f.window->statusBar()->currentMessage().contains("저장 실패"));
        const fs::path first = f.window->batch->pending_save()->path;
        QVERIFY(QString::fromStdString(first.filename().string()).endsWith("_7.ktlog"));
        // While it waits, no other batch may start.
        QVERIFY(!f.window->start_batch(f.setup(), false));
        QVERIFY(f.window->statusBar()->currentMessage().contains("저장하지 못한 배치가 있습니다"));

        fs::remove(f.root / "roasts");
        const auto saved = f.window->finish_batch(false);
        QVERIFY(saved);
        QCOMPARE(*saved, first);
        QVERIFY(!f.window->batch->pending_save());
        QVERIFY(!f.window->busy());
        const RoastLog log = read_log(*saved);
        QVERIFY(log.charge_index() && log.event_index(RoastEvent::DROP));
        QCOMPARE(QDir(QString::fromStdString((f.root / "roasts").string())).entryList({"*.ktlog"}, QDir::Files),
                 QStringList{QString::fromStdString(first.filename().string())});
        // The dashboard shows it; a second finish does nothing.
        QVERIFY(f.window->last_log && f.window->last_log->roast_id == log.roast_id);
        QVERIFY(f.window->control->summary->copy_sentence_btn->isEnabled());
        QVERIFY(!f.window->finish_batch(false));
        QCOMPARE(QDir(QString::fromStdString((f.root / "roasts").string())).entryList({"*.ktlog"}, QDir::Files).size(), 1);
        // The log's name gave the number: the next single batch is 8.
        QVERIFY(f.window->stack->currentWidget() == f.window->control);
    }

    void an_untested_roaster_is_refused_by_the_gate()
    {
        Fixture f;
        Json data = builtin_presets().front().to_dict();
        data["id"] = "sim-untested";
        data["connection_tested_fingerprint"] = nullptr;
        const RoasterProfile untested = RoasterProfile::from_dict(data);
        QVERIFY(!untested.connection_tested());
        RunSetup s(untested);
        s.load_g = 500.0;
        QVERIFY(!f.window->start_batch(std::move(s), false));
        QVERIFY(f.window->statusBar()->currentMessage().contains("연결 시험 필요"));
        QVERIFY(!f.window->batch->operation());
    }

    // The analysis page is not built while the window starts: a window never shown builds it when the
    // operator asks for it, a shown one right after its first frame; either way once, wired and scanning.
    void the_analysis_page_is_built_after_start_up_and_wired_once_built()
    {
        Fixture f;
        QVERIFY(fs::is_directory(f.root / "roasts" / "imported"));   // the start-up notice's folder, made anyway
        QCoreApplication::processEvents();
        QVERIFY(!f.window->analysis_built());
        QVERIFY(!f.window->findChild<AnalysisScreen*>());

        Q_EMIT f.window->control->analysisRequested();
        QVERIFY(f.window->analysis_built());
        AnalysisScreen* page = f.window->analysis_screen();
        QCOMPARE(page->objectName(), QStringLiteral("analysis"));
        QVERIFY(f.window->stack->currentWidget() == page);
        QVERIFY(page->scans_started >= 1);
        Q_EMIT page->backRequested();
        QVERIFY(f.window->stack->currentWidget() == f.window->control);
        Q_EMIT f.window->control->analysisRequested();
        QVERIFY(f.window->stack->currentWidget() == page);
        QCOMPARE(f.window->findChildren<AnalysisScreen*>().size(), 1);

        Fixture shown;
        QVERIFY(!shown.window->analysis_built());
        shown.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(shown.window->analysis_built(), test::wait_ms(5000));
        // Built behind the dashboard: what the operator sees does not change.
        QVERIFY(shown.window->stack->currentWidget() == shown.window->control);
        QCOMPARE(shown.window->findChildren<AnalysisScreen*>().size(), 1);
    }
};

KT_TEST_CLASS(MainWindowBatchTest)
#include "tst_main_window.moc"
