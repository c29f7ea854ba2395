// The main window's side of the registration wizard.
#include "app/shell/main_window.h"

#include "core/i18n.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "ui/kit/dialogs.h"
#include "ui/setup/roaster_wizard.h"

#include <QStackedWidget>
#include <QStatusBar>

namespace kt {

void MainWindow::_wire_roaster_wizard()
{
    connect(control, &ControlScreen::roasterAddRequested, this, &MainWindow::add_roaster);
    connect(control, &ControlScreen::roasterReaddRequested, this, &MainWindow::readd_roaster);
    if (devices) {
        connect(devices, &DeviceSettingsScreen::roasterAddRequested, this, &MainWindow::add_roaster);
        connect(devices, &DeviceSettingsScreen::roasterReaddRequested, this, &MainWindow::readd_roaster);
    }
}

void MainWindow::add_roaster() { open_roaster_wizard(); }

void MainWindow::readd_roaster(const RoasterProfile& profile) { open_roaster_wizard(profile); }

RoasterWizard* MainWindow::open_roaster_wizard(const std::optional<RoasterProfile>& previous)
{
    if (busy()) {
        statusBar()->showMessage(_("배치·큐를 마친 뒤 로스터기를 추가하세요."), 5000);
        return nullptr;
    }
    auto* wizard = new RoasterWizard(devices ? devices->store : store, this, {}, default_driver_factory(), cloud);
    if (previous) {
        try {
            wizard->prefill(*previous);
        } catch (const ProfileError& e) {
            delete wizard;
            show_warning(this, QStringLiteral("로스터기를 추가할 수 없습니다"), e.message());
            return nullptr;
        }
    }
    // The read test opens its own connection: a serial line, an RS-485 bus or a single-client socket
    // takes one master, so the window's link lets go of the roaster while the wizard is open.
    _let_go_of_roaster();
    const bool readd = previous.has_value();
    connect(wizard, &RoasterWizard::saved, this, [this, readd](const RoasterProfile& saved) {
        if (!devices) return;
        const std::optional<QString> unlisted = devices->include_on_dashboard(saved.id());
        devices->reload(saved.id());
        if (unlisted) statusBar()->showMessage(*unlisted, 15000);
        if (readd) control->select_roaster(saved.id(), true);
    });
    connect(wizard, &QDialog::finished, this, [this] {
        if (stack->currentWidget() == control) show_control(); // reconnects the dashboard's roaster
    });
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    wizard->setWindowModality(Qt::WindowModal);
    wizard->show();
    return wizard;
}

} // namespace kt
