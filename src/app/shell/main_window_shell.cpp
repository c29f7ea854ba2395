// The main window's wiring of crash recovery, the batch queue, the application settings dialog with its
// language restart, and the About dialog.
#include "app/shell/main_window.h"

#include "core/i18n.h"
#include "core/logging.h"
#include "app/shell/about_dialog.h"
#include "app/shell/batch_runner.h"
#include "app/shell/app_settings_dialog.h"
#include "ui/dashboard/control_screen.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>

namespace kt {

namespace {

Logger SHELL_LOG("kt.ui.main_window");

} // namespace

void MainWindow::_wire_shell()
{
    connect(control, &ControlScreen::recoveryRestoreRequested, this, [this] {
        (void)restore_recovery();   // what could not be restored stays offered on the recovery band
    });
    connect(control, &ControlScreen::recoveryDiscardRequested, this, &MainWindow::discard_recovery);
    connect(control, &ControlScreen::queueStartRequested, this, [this](const BatchValues& v) {
        (void)start_queue(v);   // a refused start was told to the operator
    });
    connect(control, &ControlScreen::queuePauseToggled, this, &MainWindow::queue_pause_toggle);
    connect(control, &ControlScreen::queueStopAfterCurrent, this, &MainWindow::queue_stop_after);
    connect(control, &ControlScreen::queueStopRequested, this, &MainWindow::queue_stop);
    connect(control, &ControlScreen::queueAdvanceRequested, this, &MainWindow::queue_advance);
    connect(control, &ControlScreen::appSettingsRequested, this, &MainWindow::show_app_settings);
    if (auto* version = control->findChild<QPushButton*>(QStringLiteral("versionButton")))
        connect(version, &QPushButton::clicked, this, &MainWindow::show_about);
    // Names the ui driver and the crash trials find them by.
    statusBar()->setObjectName(QStringLiteral("statusBar"));
    control->recovery_text->setObjectName(QStringLiteral("recoveryText"));
    if (control->settings_btn) control->settings_btn->setObjectName(QStringLiteral("settingsButton"));
    _refresh_recovery_files();
}

void MainWindow::show_app_settings()
{
    AppSettingsDialog dialog(*settings, this);
    connect(&dialog, &AppSettingsDialog::restartRequested, this, [this, &dialog] {
        (void)_restart_application(&dialog);   // a refused restart leaves the dialog open, and says why
    });
    dialog.exec();
}

bool MainWindow::_restart_application(AppSettingsDialog* dialog)
{
    // The close's questions come first: a declined close must not leave a second process on the data folder.
    if (!_confirm_close()) return false;
    const bool discard = !_closing && !_close_confirmed &&
                         (batch->pending_save() || (batch->operation() && batch->operation()->session.recording() &&
                                                    !batch->operation()->session.events().empty()));
    const QVariant given = qApp ? qApp->property("kalvo_arguments") : QVariant();
    const QStringList args = given.isValid() ? given.toStringList() : QCoreApplication::arguments().mid(1);
    QStringList kept;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--lang")) {
            ++i;
            continue;
        }
        if (args[i].startsWith(QLatin1String("--lang="))) continue;
        kept << args[i];
    }
    const QString program = QCoreApplication::applicationFilePath();
    QProcess next;
    next.setProgram(program);
    next.setArguments(kept);
    // The new process waits for this one to let go of the data folder instead of refusing to start beside it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(RESTARTED_ENV), QStringLiteral("1"));
    next.setProcessEnvironment(env);
    if (!next.startDetached()) {
        SHELL_LOG.warning("다시 시작하지 못함: " + program.toStdString());
        if (dialog && dialog->language_notice)
            dialog->language_notice->setText(
                QStringLiteral("Could not start the application again. Close and reopen it manually."));
        return false;
    }
    if (discard) _discard_on_close();
    _close_confirmed = true;
    if (dialog) dialog->accept();
    close();
    return true;
}

void MainWindow::show_about()
{
    AboutDialog dialog(this);
    dialog.exec();
}

} // namespace kt
