// The main window's side of the device settings page.
#include "app/shell/main_window.h"

#include "core/text_util.h"
#include "app/shell/dashboard_link.h"
#include "roasters/profile_store.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"

#include <QStackedWidget>

namespace kt {

void MainWindow::_create_devices_screen()
{
    DeviceSettingsScreen::Options o;
    o.settings = settings;
    o.defer_initial_form = true;
    o.cloud = cloud;
    devices = new DeviceSettingsScreen(store, stack, o);
    devices->setObjectName(QStringLiteral("devices"));
}

void MainWindow::_build_devices_page()
{
    stack->addWidget(devices);
    connect(devices, &DeviceSettingsScreen::backRequested, this, &MainWindow::show_control);
    connect(devices, &DeviceSettingsScreen::profilesChanged, this, &MainWindow::_devices_profiles_changed);
    connect(devices, &DeviceSettingsScreen::recipeChanged, this, [this](const QString& id) {
        // Remote control of a roaster whose connection changed is not offered until it is linked again.
        if (link->profile() && qs(link->profile()->id()) == id) {
            link->let_go();
            control->set_remote_permission(false);
        }
    });
}

void MainWindow::_devices_profiles_changed(const std::vector<RoasterProfile>& profiles)
{
    // The running batch or queue keeps the list it started with; the newest list waits for its end.
    if (busy()) {
        _pending_machine_profiles = profiles;
        return;
    }
    _pending_machine_profiles.reset();
    _dashboardIds = devices->dashboard_ids();
    control->set_profiles(profiles);
    _refresh_dashboard_visibility();
    // The device settings page owns the roaster while it shows; returning to the dashboard relinks.
    if (stack->currentWidget() != devices) _follow_dashboard_profile();
}

void MainWindow::_follow_dashboard_profile()
{
    // The live link follows a changed connection, interval, traits or test state of the dashboard's roaster,
    // and a link never built (no host yet, a driver error) is built once the connection changes. A link let
    // go on purpose stays let go: returning to the dashboard relinks.
    if (busy() || link->held_elsewhere() || !control->profile) return;
    if (link->must_follow(*control->profile)) connect_roaster(*control->profile);
}

void MainWindow::_apply_held_profiles()
{
    if (!_pending_machine_profiles || busy()) return;
    const std::vector<RoasterProfile> held = std::move(*_pending_machine_profiles);
    _pending_machine_profiles.reset();
    _devices_profiles_changed(held);
}

} // namespace kt
