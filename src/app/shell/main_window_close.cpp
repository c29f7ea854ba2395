// Close and shut-down of the main window: the questions before a batch is thrown away, then bounded stops of
// every thread owner, retried every 300 ms with the window hidden until all of them report stopped.
#include "app/shell/main_window.h"

#include "app/shell/roasts_sweep.h"
#include "app/shell/roasts_tally.h"

#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "ui/kit/alarm_sound.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/dashboard/control_screen.h"
#include "ui/kit/dialogs.h"
#include "ui/operate/operate_screen.h"
#include "ui/setup/device_settings.h"
#include "app/shell/recovery_writer.h"

#include <QCloseEvent>
#include <QTimer>

namespace kt {

namespace {

Logger CLOSE_LOG("kt.ui.main_window");

} // namespace

bool MainWindow::_confirm_close()
{
    if (_closing || _close_confirmed) return true;
    const RoastOperation* operation = batch->operation();
    if (batch->pending_save()) {
        if (!ask_yes_no(this, _("프로그램 종료"), _("저장하지 못한 배치가 있습니다. 저장하지 않고 끝낼까요?"))) return false;
    } else if (operation && operation->session.recording() && !operation->session.events().empty()) {
        if (!ask_yes_no(this, _("프로그램 종료"), _("기록 중인 로스팅이 있습니다. 저장하지 않고 끝낼까요?"))) return false;
    }
    // Typed result values (roasted weight, colour) live only in the dashboard's fields until saved; so do the
    // title, coffee and memo typed in the log detail.
    if (control && control->result_is_dirty()
        && !settle_unsaved_edits(this, _("저장되지 않은 결과 입력"), _("현재 배치의 입력이 저장되지 않았습니다. 어떻게 할까요?"),
                                 true, {[this] { (void)save_properties(); }, {}, [this] { return control->result_is_dirty(); }}))
        return false;   // kept editing, or the save failed and said why
    if (devices && !devices->confirm_leave(true)) return false;
    if (_analysis && !_analysis->detail->confirm_leave(true)) return false;
    return true;
}

void MainWindow::_discard_on_close()
{
    std::optional<QString> id;
    if (batch->pending_save()) id = batch->pending_save()->log.roast_id;
    else if (batch->roast_id()) id = qs(*batch->roast_id());
    if (id) {
        (void)_remove_recovery_reported(*id);   // reports its failure; the batch is being discarded anyway
        CLOSE_LOG.info("종료하며 미저장 배치 복구 로그 버림: " + u8(*id));
    }
    batch->forget_roast_id();
    _close_confirmed = true;
}

bool MainWindow::_threads_stopped()
{
    bool stopped = true;
    // First, while the cloud service still takes what waits for the sweep.
    stopped = _roasts_sweep->stop(0.3) && stopped;
    stopped = _roasts_tally->stop(0.3) && stopped;
    stopped = link->stop_all() && stopped;
    if (cloud) stopped = cloud->stop(0.3) && stopped;
    stopped = _recovery_writer->stop(0.3) && stopped;
    if (_analysis) stopped = _analysis->stop(0.3) && stopped;
    return stopped;
}

void MainWindow::_retry_close()
{
    if (_threads_stopped()) close();
    else QTimer::singleShot(300, this, &MainWindow::_retry_close);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!_closing) {
        const RoastOperation* operation = batch->operation();
        const bool asked = !_close_confirmed && (batch->pending_save() || (operation && operation->session.recording() &&
                                                                           !operation->session.events().empty()));
        if (!_confirm_close()) {
            event->ignore();
            return;
        }
        if (asked) _discard_on_close();
        queue_timer->stop();
        recovery_timer->stop();
        if (OperateScreen* operate = batch->screen()) {
            if (operate->alarm_timer) operate->alarm_timer->stop();
            if (operate->alarm_sound) operate->alarm_sound->stop();
            operate->shutdown();
        }
        _closing = true;
    }
    if (_threads_stopped()) {
        event->accept();
        Q_EMIT closed();
        return;
    }
    event->ignore();
    hide();
    QTimer::singleShot(300, this, &MainWindow::_retry_close);
}

} // namespace kt
