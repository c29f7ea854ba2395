// The dashboard's result form of the last batch and the edits of saved logs: written whole, then the copies that
// show the same file follow, and an own batch goes to the upload queue again.
#include "app/shell/main_window.h"

#include "app/shell/upload_handover.h"
#include "core/i18n.h"
#include "core/text_util.h"
#include "engine/batch_queue.h"
#include "logfile/ktlog.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/dashboard/control_screen.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QStatusBar>

namespace kt {

namespace {

// Both name one existing file or folder; false when either is missing.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

} // namespace

bool MainWindow::save_properties()
{
    if (!last_log || !last_path) return false;
    const ControlScreen::ResultValues v = control->result_values();
    if (v.weight_out > v.weight_in) {
        control->set_result_error(QStringLiteral("배출 중량은 투입 중량보다 클 수 없습니다"));
        if (control->result_weight_out) control->result_weight_out->setFocus();
        return false;
    }
    RoastLog edited = *last_log;
    edited.weight_in_g = v.weight_in;
    edited.weight_out_g = v.weight_out;
    edited.agtron = v.agtron;
    edited.agtron_ground = v.agtron_ground;
    if (!persist_log_edit(std::move(edited), *last_path)) return false;
    control->show_result_saved();
    return true;
}

bool MainWindow::persist_log_edit(RoastLog log, const std::filesystem::path& path)
{
    // Only an own batch goes to the cloud and the queue; a copy elsewhere is the operator's private file.
    const bool own = is_own_log(path);
    try {
        // Promised like a save: a kill between the write and the hand-over must not lose the update.
        if (own) uploads->promise(path);
        write_log(path, log);
    } catch (const std::exception& e) {
        control->set_result_error(_("저장 실패 · {ex}", {{"ex", error_text(e)}}));
        return false;
    }
    if (_analysis) _analysis->drop_cached(path);
    // An imported or reference copy keeps the roast id of its batch: only the very file the dashboard shows
    // may change the dashboard's batch.
    if (last_log && last_path && same_file(*last_path, path)) {
        last_log = log;
        (void)control->set_last_log(log, false);   // the batch it shows already: never kept pending
    }
    // A newer batch waiting behind unsaved inputs opens later from this copy: its weights must not bring back
    // what the edit replaced.
    if (_pending_dashboard_result && same_file(_pending_dashboard_result->second, path))
        _pending_dashboard_result->first = log;
    if (!own) return true;
    QString cloud_error;
    if (!uploads->hand_over(log, path, log.roaster_name, true, &cloud_error))
        statusBar()->showMessage(_("업로드 대기열에 넣지 못했습니다: {ex} · 자동으로 다시 시도합니다", {{"ex", cloud_error}}),
                                 15000);
    if (queue) {
        queue->update_result(log);
        _refresh_queue();
    }
    return true;
}

bool MainWindow::is_own_log(const std::filesystem::path& path) const
{
    return same_file(path.parent_path(), save_dir);
}

void MainWindow::save_detail_edits(const RoastLog& log, const std::filesystem::path& path)
{
    if (persist_log_edit(log, path)) analysis_screen()->detail->save_completed(log);
    else analysis_screen()->detail->save_failed(control->result_status->text());
}

void MainWindow::_load_pending_dashboard_result()
{
    if (!_pending_dashboard_result) return;
    auto [log, path] = *_pending_dashboard_result;
    if (control->set_last_log(log, true)) {
        last_log = log;
        last_path = path;
        _pending_dashboard_result.reset();
        statusBar()->showMessage(_("새 배치 결과를 불러왔습니다"), 6000);
    }
}

} // namespace kt
