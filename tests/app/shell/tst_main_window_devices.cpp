// The main window's device settings page: the window's own link lets go of the roaster while the page
// shows (a read test opens its own connection) and comes back on the dashboard.

#include "support/test_main.h"

#include "core/settings.h"
#include "devices/device_link.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "app/shell/main_window.h"

#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;

// Takes a main window through the device settings page and back, with its store, settings and save
// paths inside a temporary directory. The link's current() must be set on the dashboard, empty
// while the page shows, and set again after the back button. The startup hooks are installed
// before the window is built.
class MainWindowDevicesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_startup_hooks(); }

    void page_holds_no_live_link()
    {
        // Declared first, so the directory goes away only after the window, settings and store
        // that use it are destroyed.
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        ProfileStore store(root / "roasters");
        Settings settings(root / "settings.json");
        MainWindowOptions o;
        o.save_dir = root / "roasts";
        o.recovery_path = root / "recovery";
        o.settings = &settings;
        o.connect_device = false;
        MainWindow window(store, o);
        QVERIFY(window.devices);
        QVERIFY(window.link->current());
        // The window isn't shown here, so isVisible() would be false either way; a button without
        // a parent counts as hidden until shown, which the second half allows for.
        QVERIFY(!window.control->devices_btn->isHidden() || !window.control->devices_btn->parentWidget());
        window.show_devices();
        QCOMPARE(window.stack->currentWidget(), static_cast<QWidget*>(window.devices));
        QVERIFY(!window.link->current());
        QVERIFY(window.devices->current);
        QTest::mouseClick(window.devices->back_btn, Qt::LeftButton);
        QCOMPARE(window.stack->currentWidget(), static_cast<QWidget*>(window.control));
        QVERIFY(window.link->current());
    }
};
KT_TEST_CLASS(MainWindowDevicesTest)

#include "tst_main_window_devices.moc"
