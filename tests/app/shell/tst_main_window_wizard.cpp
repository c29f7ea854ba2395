// The registration wizard as the main window opens it, and the connection guide on the device settings page.

#include "support/test_main.h"

#include "cloud/cloud_service.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/device_link.h"
#include "catalog/catalog.h"
#include "catalog/connection_notes.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/cloud/cloud_machines.h"
#include "ui/setup/connection_guide.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"
#include "ui/setup/roaster_wizard.h"
#include "ui/setup/site_settings_editor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Member order matters here. The temporary folder comes first because every path derives from it,
// and the window comes last so that it is destroyed first, while the settings its options point to
// still exist.
struct Window {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    std::unique_ptr<MainWindow> window;

    Window()
    {
        MainWindowOptions o;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        // Even with this off, link->current() is set as soon as the window exists, which
        // dashboardLinkLetsGoWhileOpen relies on.
        o.connect_device = false;
        window = std::make_unique<MainWindow>(store, o);
    }
    // Searches the window's children anew on each call, so it gives null before a wizard is opened
    // and again once it has been deleted.
    RoasterWizard* wizard() const { return window->findChild<RoasterWizard*>(); }
};

// Compares the catalog id kept in each item's data rather than its label, so translated names do
// not matter. An id that is not listed gives null.
QTreeWidgetItem* item_of(RoasterWizard& w, const std::string& id)
{
    for (QTreeWidgetItem* item : w.model_items)
        if (item->data(0, CATALOG_ID_ROLE).toString() == qs(id)) return item;
    return nullptr;
}

} // namespace

class MainWindowWizardTest : public QObject {
    Q_OBJECT
    // The wizard from the device settings page, on the simulator, read-tested and named, one click from Finish.
    static void open_simulator_wizard(Window& w, QPointer<RoasterWizard>& wizard, std::string& id)
    {
        w.window->show_devices();
        QVERIFY(!w.window->link->current());
        // A real mouse click goes through the button's own signal, so the page's wiring to the
        // wizard is tested along with the wizard.
        QTest::mouseClick(w.window->devices->add_btn, Qt::LeftButton);
        wizard = w.wizard();
        QVERIFY(wizard);
        QVERIFY(wizard->isVisible());
        QVERIFY(!w.window->link->current()); // the test may own the device while the wizard is open

        wizard->catalog_list->setCurrentItem(item_of(*wizard, "simulator"));
        wizard->next();
        wizard->next();
        // The spy has to be connected before the click. Its wait runs the event loop, which lets
        // the probe finish, and gives up after 20 seconds.
        QSignalSpy done(wizard->runner, &ProbeRunner::finished);
        wizard->test_button->click();
        QVERIFY(done.wait(20000));
        wizard->next();
        wizard->name->setText(QStringLiteral("새 시뮬레이터"));
        // Read now because the wizard is deleted after it closes, while the callers need the id to
        // look the roaster up.
        id = wizard->instance_id();
    }

private Q_SLOTS:
    // QtTest runs this once before the first test, so the hooks and the catalog setting are in
    // place before a window is built.
    void initTestCase()
    {
        install_startup_hooks();
        set_catalog_dir(std::nullopt);
    }

    void addedRoasterReachesListAndDashboard()
    {
        Window w;
        QPointer<RoasterWizard> wizard;
        std::string id;
        open_simulator_wizard(w, wizard, id);
        // A failed QVERIFY in the helper returns only from the helper. Without this check the test
        // would go on and dereference a wizard that may be null.
        if (QTest::currentTestFailed()) return;
        wizard->button(QWizard::FinishButton)->click();

        const auto stored = w.store.get(id);
        QVERIFY(stored);
        QCOMPARE(stored->connection_status(), QStringLiteral("연결 확인됨"));
        QVERIFY(w.window->devices->dashboard_ids().count(id));
        // With no stored list the default is null, which has no elements, so the search below
        // fails and its message shows "null".
        const Json ids = w.settings.get("dashboard_roasters", Json());
        QVERIFY2(std::find(ids.begin(), ids.end(), Json(id)) != ids.end(), ids.dump().c_str());
        bool listed = false;
        for (const RoasterProfile& p : w.window->devices->profiles()) listed = listed || p.id() == id;
        QVERIFY(listed);
        QCOMPARE(w.window->devices->current->id(), id);
        // QTRY_VERIFY keeps running the event loop, which a deferred deletion needs. The QPointer
        // turns null by itself once the wizard is gone.
        QTRY_VERIFY(!wizard); // deleted on close
    }

    // A settings file that cannot take the dashboard list: the roaster is saved and shown all the same, and the
    // operator learns what was not stored.
    void addedRoasterWithSettingsThatCannotBeSaved()
    {
        Window w;
        QPointer<RoasterWizard> wizard;
        std::string id;
        open_simulator_wizard(w, wizard, id);
        if (QTest::currentTestFailed()) return;
        // Spoiled only now, after the wizard has been walked through, so that Finish is the step
        // that meets the failure. Removing a file that does not exist is no error, so this works
        // whether or not settings were saved before.
        fs::remove(w.root / "settings.json");
        fs::create_directories(w.root / "settings.json" / "inside");   // no rename replaces it
        wizard->button(QWizard::FinishButton)->click();

        QVERIFY(w.store.get(id));
        QCOMPARE(w.window->devices->current->id(), id);
        const QString shown = w.window->statusBar()->currentMessage();
        // Only the fixed opening is compared, because the text after the colon depends on the
        // error.
        QVERIFY2(shown.startsWith(QStringLiteral("대시보드 표시 설정을 저장하지 못했습니다: ")), qPrintable(shown));
        // The blocking folder must still be there and empty: is_empty throws if it has gone, and a
        // file left inside would make it false.
        QVERIFY(fs::is_empty(w.root / "settings.json" / "inside"));
        QTRY_VERIFY(!wizard);
    }

    void dashboardLinkLetsGoWhileOpen()
    {
        // The read test may use the same serial line or single-client socket as the window's link.
        Window w;
        // The link must hold a device at the start, or finding it empty after the wizard opens
        // would prove nothing.
        QVERIFY(w.window->link->current());
        QVERIFY(w.window->open_roaster_wizard());
        QPointer<RoasterWizard> wizard = w.wizard();
        QVERIFY(wizard);
        QVERIFY(!w.window->link->current());
        wizard->button(QWizard::CancelButton)->click();
        // Checked without running the event loop, so the link has to be back by the time the
        // Cancel click returns, before the wizard is deleted.
        QVERIFY(w.window->link->current()); // back on the dashboard's roaster
        QTRY_VERIFY(!wizard);
        // Cancelling stores nothing. The dashboard's own roaster is not in the store either, so
        // the expected count is zero.
        QCOMPARE(w.store.list().profiles.size(), size_t(0));
    }

    void cloudServiceReachesDevicesAndWizard()
    {
        // Built by hand because Window passes no cloud service. The service is declared before the
        // main window, so it outlives the window that holds a pointer to it.
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        ProfileStore store(root / "roasters");
        Settings settings(root / "settings.json");
        CloudServiceDeps deps;
        deps.token_store = std::make_shared<MemoryTokenStore>(std::nullopt);
        deps.client_factory = [](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(QStringLiteral("https://127.0.0.1:9"), std::make_shared<CurlTransport>(), t,
                                                 std::move(cb));
        };
        CloudService service(settings, root / "outbox", deps); // never started: nothing goes out
        MainWindowOptions o;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        o.connect_device = false;
        o.cloud = &service;
        MainWindow window(store, o);
        // Pointers are compared, so the page must use this very service and not one of its own.
        // The registration view and the wizard are held to the same rule below.
        QCOMPARE(window.devices->cloud, &service);
        QVERIFY(window.devices->registration->service() == &service);
        QPointer<RoasterWizard> wizard = window.open_roaster_wizard();
        QVERIFY(wizard);
        QCOMPARE(wizard->cloud(), &service);
        wizard->button(QWizard::CancelButton)->click();
        QTRY_VERIFY(!wizard);
    }

    // The warning box blocks readd_roaster in its own event loop, so the answer has to be
    // scheduled before the call. The zero timer fires inside that loop, notes the text and closes
    // the box.
    void unlistedReaddWarnsAndLeavesNoWizard()
    {
        Window w;
        // Starts from the profile the dashboard already uses and changes only the id and the
        // catalog id, so the unknown model is what the warning is about.
        ProfileData d = w.window->control->profile->data();
        d.id = "old-one";
        d.catalog_id = "no-such-model";
        const RoasterProfile old = RoasterProfile::create(d);
        QString warning;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // With no message box the warning stays empty and the comparison below fails, instead
            // of a null pointer being used.
            if (!box) return;
            warning = box->text();
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
        });
        w.window->readd_roaster(old);
        QCOMPARE(warning, QStringLiteral("같은 기종의 지원 사양을 찾을 수 없습니다"));
        // Carries out pending deferred deletions first, so a wizard that was created and then
        // dropped is not mistaken for one left open.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!w.wizard());
    }
};

class DeviceSettingsGuideTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        install_startup_hooks();
        set_catalog_dir(std::nullopt);
    }

    void guideFollowsTheProfileAndSymptomsFocus()
    {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        ProfileStore store(root / "roasters");
        Settings settings(root / "settings.json");
        DeviceSettingsScreen::Options o;
        o.settings = &settings;
        // An empty port list keeps the result independent of the serial ports on the machine
        // running the test.
        o.ports = [] { return std::vector<SerialPortEntry>{}; };
        DeviceSettingsScreen screen(store, nullptr, o);
        screen.show();
        QVERIFY(screen.current);
        const auto& conn = screen.current->connection();
        // The expected text is built from the current profile's own driver and parameters, so the
        // check follows the profile instead of fixing the wording.
        QCOMPARE(screen.connection_guide->body->text(), protocol_guide(conn.driver, conn.params));
        screen.troubleshooting->buttons.at(QStringLiteral("scale"))->click();
        // The screen's focusWidget() is the child that last asked for focus, so this holds even
        // when the test window is not the active one.
        QCOMPARE(screen.focusWidget(), screen.site_editor->channel_form("BT")->fields.at("scale"));
        // A second symptom in the same BT form shows that the focus moves with the button pressed
        // and does not just stay on the first field.
        screen.troubleshooting->buttons.at(QStringLiteral("unit"))->click();
        QCOMPARE(screen.focusWidget(), screen.site_editor->channel_form("BT")->fields.at("unit"));
    }
};

KT_TEST_CLASS(MainWindowWizardTest)
KT_TEST_CLASS(DeviceSettingsGuideTest)
#include "tst_main_window_wizard.moc"
