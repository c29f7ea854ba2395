// The main window's cloud wiring: the service's status and outbox counters on the dashboard's cloud button, the
// log detail's pin action kept in step with the account's permission, reference pins, notifications, the CLOUD
// menu; the upload hand-over is told of each cloud report.
#include "app/shell/main_window.h"

#include "app/shell/roasts_sweep.h"

#include "app/shell/upload_handover.h"

#include "cloud/cloud_api.h"
#include "cloud/machines.h"
#include "cloud/cloud_service.h"
#include "core/failure_report.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/driver.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/cloud/cloud_failures.h"
#include "ui/dashboard/control_screen.h"
#include "ui/cloud/login_dialog.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <algorithm>

namespace kt {

namespace {

Logger LOG("kt.ui.main_window");

QString text_of(const QVariantMap& item, const char* key)
{
    const QVariant v = item.value(QString::fromLatin1(key));
    return v.isValid() && !v.isNull() ? v.toString() : QString();
}

} // namespace

void MainWindow::_wire_cloud()
{
    // The counts come with the worker's first pass over the outbox (outboxChanged): counting here would make the
    // window wait for that pass, which reads every item.
    _outbox_counts = std::make_pair(0, 0);
    _outbox_revision = cloud ? cloud->outbox_revision() : 0;
    notifications.clear();
    if (!cloud) {
        if (control->cloud) control->cloud->hide();
        return;
    }
    control->bind_cloud_service(cloud);
    if (control->profile) _tell_cloud_machine(*control->profile);
    connect(cloud, &CloudService::statusChanged, this, &MainWindow::_cloud_status);
    connect(cloud, &CloudService::outboxChanged, this, &MainWindow::cloud_outbox);
    connect(cloud, &CloudService::inventoryChanged, this, [this](const InventoryPtr& inventory) {
        control->set_inventory(inventory ? std::optional<Inventory>(*inventory) : std::nullopt);
    });
    connect(cloud, &CloudService::notificationsArrived, this, &MainWindow::cloud_notifications);
    connect(cloud, &CloudService::referenceResult, this, &MainWindow::_cloud_reference_result);
    connect(control, &ControlScreen::cloudRequested, this, &MainWindow::cloud_menu);
    connect(control, &ControlScreen::pinReferenceRequested, this, &MainWindow::_pin_cloud_reference);
    _cloud_status(cloud->status(), cloud->status_message());
    _refresh_cloud_reference_access();
    if (const InventoryPtr inventory = cloud->inventory()) control->set_inventory(*inventory);
    if (control->cloud) control->cloud->show();
    // Once the worker has read the queue: asking it here would read the whole queue on this thread.
    // And once the roasts folder is swept: a batch whose save was killed is handed over as the sweep put it in place.
    const auto requeue = [this] { _roasts_sweep->after_settled([this] { uploads->requeue_marked(); }); };
    if (cloud->queue_read()) requeue();
    else connect(cloud, &CloudService::queueRead, this, requeue, Qt::SingleShotConnection);
}

void MainWindow::_tell_cloud_machine(const RoasterProfile& profile)
{
    if (cloud) cloud->set_machine(profile.name(), machine_id_text(profile));
}

void MainWindow::_refresh_cloud_reference_access()
{
    if (cloud && _analysis) _analysis->detail->set_cloud_reference_access(cloud->can_set_reference(), cloud->reference_permission_reason());
}

void MainWindow::_cloud_status(const QString& status, const QString& message)
{
    _cloud_message = message;
    // The failed items are read only when the worker's last count has some: at start the worker may still be
    // reading the queue, and the window would wait for it.
    control->set_cloud_status(status, message, _outbox_counts.first, _outbox_counts.second,
                              cloud ? cloud->email() : QString(),
                              cloud && _outbox_counts.second > 0 ? failure_summary(*cloud) : QStringList());
    if (!cloud) return;
    _refresh_cloud_reference_access();
    uploads->retry();
}

void MainWindow::cloud_outbox(int pending, int failed)
{
    const std::pair<int, int> counts{pending, failed};
    bool changed = counts != _outbox_counts;
    _outbox_counts = counts;
    if (!cloud) return;
    if (cloud->outbox_revision() != _outbox_revision) changed = true;
    _outbox_revision = cloud->outbox_revision();
    if (changed) {
        _cloud_status(cloud->status(), _cloud_message.value_or(cloud->status_message()));
        return;
    }
    _refresh_cloud_reference_access();
    uploads->retry();
}

void MainWindow::_pin_cloud_reference(const RoastLog& log, const QVariant& path)
{
    if (!cloud) return;
    if (!log.coffee_code || log.coffee_code->isEmpty()) {
        statusBar()->showMessage(_("생두 코드가 기록된 배치만 기준으로 지정할 수 있습니다."), 8000);
        return;
    }
    if (!cloud->can_set_reference()) {
        statusBar()->showMessage(_(cloud->reference_permission_reason()), 8000);
        return;
    }
    std::optional<std::filesystem::path> target;
    if (path.typeId() == QMetaType::QString && !path.toString().isEmpty()) target = to_path(path.toString());
    else if (last_log && last_path && last_log->roast_id == log.roast_id) target = last_path;
    if (!target) {
        statusBar()->showMessage(_("기준으로 지정할 로스트 파일을 찾지 못했습니다."), 8000);
        return;
    }
    try {
        cloud->set_reference_for_roast(*log.coffee_code, log.roast_id, log, *target, log.roaster_name);
    } catch (const std::exception& e) {
        LOG.error("생두 기준 지정 대기열 등록 실패: " + u8(log.roast_id), current_failure_text());
        statusBar()->showMessage(_("생두 기준 지정 실패 · {message}", {{"message", error_text(e)}}), 15000);
        return;
    }
    statusBar()->showMessage(_("생두 기준 지정 대기 중 · 배치 기록과 곡선을 먼저 보냅니다."), 8000);
}

void MainWindow::_cloud_reference_result(const QString& code, const QString& roast_id, bool success,
                                         const QString& message)
{
    (void)code;
    // The server's text is a value of the template, never a template itself.
    if (success)
        statusBar()->showMessage(_("생두 기준으로 지정했습니다 · {roast}", {{"roast", roast_id.left(8)}}), 10000);
    else
        statusBar()->showMessage(_("생두 기준 지정 실패 · {message}", {{"message", message}}), 15000);
    _refresh_cloud_reference_access();
}

void MainWindow::cloud_notifications(const QVariantList& items)
{
    notifications.append(items);
    _refresh_cloud_notice();
    if (!items.isEmpty())
        statusBar()->showMessage(_("알림 · {text}", {{"text", text_of(items.back().toMap(), "title")}}), 15000);
}

void MainWindow::_refresh_cloud_notice()
{
    if (notifications.isEmpty()) return;
    const QVariantMap newest = notifications.back().toMap();
    const QString machine = text_of(newest, "machine");
    const QString machine_id = text_of(newest, "machine_id");
    bool other = false;
    if (!machine.isEmpty() || !machine_id.isEmpty()) {
        other = !control->profile ||
                !matches_machine(control->profile->name(), machine_id_text(*control->profile), machine,
                                 machine_id.isEmpty() ? std::nullopt : std::optional<QString>(machine_id));
    }
    const QString prefix = other ? QStringLiteral("다른 로스터기 · ") : QString();
    control->set_notice(prefix + text_of(newest, "title") + QStringLiteral(" · ") + text_of(newest, "text"));
}

void MainWindow::cloud_menu()
{
    if (!cloud) return;
    const QString status = cloud->status();
    if (status == QLatin1String("offline")) {
        LoginDialog dialog(*cloud, this);
        dialog.exec();
        return;
    }
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("cloudMenu"));
    menu.addAction(_("계정: {email}", {{"email", cloud->email()}}))->setEnabled(false);
    menu.addSeparator();
    QAction* relogin = status == QLatin1String("need_login") ? menu.addAction(_("CLOUD 다시 로그인")) : nullptr;
    // Batches, as the cloud button counts them.
    const int failed = int(cloud->outbox().failed_uploads());
    QAction* failures = failed > 0 ? menu.addAction(_("전송 실패 {count}건 보기…", {{"count", failed}})) : nullptr;
    QAction* refresh = menu.addAction(_("재고·스케줄 새로고침"));
    QAction* logout = menu.addAction(_("로그아웃"));
    QWidget* anchor = control->cloud ? static_cast<QWidget*>(control->cloud) : static_cast<QWidget*>(control);
    QAction* chosen = menu.exec(anchor->mapToGlobal(anchor->rect().bottomLeft()));
    if (!chosen) return;
    if (chosen == relogin) {
        LoginDialog dialog(*cloud, this);
        dialog.exec();
    } else if (chosen == failures) {
        // The dialog deletes itself when closed.
        auto* dialog = new CloudFailuresDialog(*cloud, this, [this] {
            MachineNames names;
            for (const auto& [id, name] : cloud->machine_names()) names[qs(id)] = name;
            return names;
        });
        dialog->exec();
    } else if (chosen == refresh) {
        cloud->refresh_inventory();
    } else if (chosen == logout) {
        cloud->logout();
        control->set_inventory(std::nullopt);
    }
}

} // namespace kt
