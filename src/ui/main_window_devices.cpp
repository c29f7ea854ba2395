// The main window's side of the device settings page.
#include "ui/main_window.h"

#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "ui/control.h"
#include "ui/device_settings.h"

#include <QStackedWidget>

namespace kt {

void MainWindow::_build_devices_page()
{
    DeviceSettingsScreen::Options o;
    o.settings = settings;
    o.defer_initial_form = true;
    o.cloud = cloud;
    devices = new DeviceSettingsScreen(store, nullptr, o);
    devices->setObjectName(QStringLiteral("devices"));
    stack->addWidget(devices);
    connect(devices, &DeviceSettingsScreen::backRequested, this, &MainWindow::show_control);
    connect(devices, &DeviceSettingsScreen::profilesChanged, this, &MainWindow::_devices_profiles_changed);
    connect(devices, &DeviceSettingsScreen::recipeChanged, this, [this](const QString& id) {
        // Remote control of a roaster whose connection changed is not offered until it is linked again.
        if (link_profile && qs(link_profile->id()) == id) {
            _drop_link();
            control->set_remote_permission(false);
        }
    });
}

void MainWindow::_devices_profiles_changed(const std::vector<RoasterProfile>& profiles)
{
    if (busy()) return; // the running batch keeps the list it started with
    _dashboardIds = devices->dashboard_ids();
    control->set_profiles(profiles);
    _refresh_dashboard_visibility();
}

} // namespace kt
