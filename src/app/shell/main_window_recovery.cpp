// Crash recovery of the main window: snapshots of the batch from CHARGE on, the dashboard's offer of files an
// earlier run left behind, and their restore or discard.
#include "app/shell/main_window.h"

#include "core/atomic_file.h"
#include "core/case_fold.h"
#include "core/failure_report.h"
#include "cloud/cloud_service.h"
#include "app/shell/upload_handover.h"
#include "app/shell/batch_runner.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/text_util.h"
#include "engine/log_archive.h"
#include "logfile/ktlog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/reference_picker.h"
#include "ui/kit/widgets.h"
#include "app/shell/log_naming.h"
#include "app/shell/recovery_writer.h"
#include "app/shell/roasts_sweep.h"
#include "app/shell/roasts_tally.h"
#include "ui/analysis/analysis_screen.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStatusBar>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kt {

namespace {

Logger RECOVERY_LOG("kt.ui.main_window");

std::string name_of(const std::filesystem::path& p) { return u8(path_text(p.filename())); }

// Local time of an epoch in seconds, or nothing when it cannot be represented.
std::optional<QDateTime> local_time(double epoch)
{
    if (!std::isfinite(epoch) || std::abs(epoch) > 253402300799.0) return std::nullopt;   // beyond year 9999
    const QDateTime t = QDateTime::fromSecsSinceEpoch(std::int64_t(std::floor(epoch)));
    if (!t.isValid()) return std::nullopt;
    return t;
}

struct Entry {
    QFileInfo info;
    qint64 mtime_ms = 0;
};

// The ".ktlog" files directly in the folder whose modification time reads, oldest first, then by name.
std::vector<Entry> ktlog_entries(const std::filesystem::path& folder)
{
    std::vector<Entry> out;
    const QDir dir(path_text(folder));
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (!info.fileName().endsWith(QLatin1String(KTLOG_EXTENSION))) continue;
        const QDateTime m = info.lastModified();
        if (!m.isValid()) continue;
        out.push_back({info, m.toMSecsSinceEpoch()});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.mtime_ms != b.mtime_ms ? a.mtime_ms < b.mtime_ms : a.info.fileName() < b.info.fileName();
    });
    return out;
}

// The batch-number scan reads a prefix of ASCII letters only; anything else would also leave save_dir.
bool ascii_letters(const QString& s)
{
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    });
}

} // namespace

void MainWindow::_sweep_interrupted_saves(const std::filesystem::path& imported)
{
    // A snapshot written whole but killed before its rename, and newer than the file it was to replace, is the
    // batch's latest state (a kill right after DROP leaves exactly that): it takes the file's place. Here, before
    // the recovery writer starts: a snapshot being written is never mistaken for a killed one.
    std::vector<InterruptedSave> snapshots;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(recovery_path, ec), end; !ec && it != end; it.increment(ec))
        if (auto save = whole_interrupted_save(*it)) snapshots.push_back(std::move(*save));
    (void)take_place(snapshots, "중단된 복구 저장을 이어받지 못했습니다: ", "중단된 복구 저장을 이어받음: ");
    (void)clean_stale_temporaries(recovery_path);
    // The restore's check needs the logs' times: taken only while a snapshot waits to be offered.
    _roasts_tally = new RoastsTally(save_dir, this);
    _roasts_sweep = new RoastsSweep(save_dir, imported, !ktlog_entries(recovery_path).empty(), this);
    connect(_roasts_sweep, &RoastsSweep::swept, this, &MainWindow::_roasts_swept);
}

std::int64_t MainWindow::_next_batch_number()
{
    _settle_roasts_folder();   // a killed save's batch number counts
    if (const FolderTally* tally = _roasts_tally->current()) return next_batch_number(tally->numbers, {}, recovery_path);
    return next_batch_number(save_dir, {}, recovery_path);
}

void MainWindow::_settle_roasts_folder()
{
    if (!_roasts_sweep->settle())
        RECOVERY_LOG.warning("로스트 로그 폴더를 아직 살피는 중이라 기다리지 않고 진행합니다: " + u8(path_text(save_dir)));
}

void MainWindow::_roasts_swept(bool moved)
{
    // The sweep listed the roasts folder for the reference card too; a save moved into it since is listed anew.
    control->references->recent->take_listing(_roasts_sweep->listing());
    _roasts_tally->take(_roasts_sweep->take_tally());
    if (moved && _analysis) _analysis->reload();
}

std::filesystem::path MainWindow::_recovery_file(const QString& roast_id) const
{
    return recovery_path / to_path(roast_id + QLatin1String(KTLOG_EXTENSION));
}

void MainWindow::_save_recovery(const RoastOperation* op)
{
    const std::optional<std::string>& roast_id = batch->roast_id();
    if (!op || op != batch->operation() || !roast_id || !op->session.has_event(RoastEvent::CHARGE)) return;
    std::unique_ptr<RoastLog> log;
    try {
        log = std::make_unique<RoastLog>(op->to_log(Json{{"roast_id", *roast_id}}));
    } catch (const std::exception&) {
        RECOVERY_LOG.error("자동 복구 로그 저장 실패", current_failure_text());
        statusBar()->showMessage(_("자동 복구 저장에 실패했습니다 · 저장 공간을 확인하세요"), 15000);
        return;
    }
    (void)_recovery_writer->submit(_recovery_file(qs(*roast_id)), std::move(log));
}

void MainWindow::autosave_recovery()
{
    if (batch->recording()) _save_recovery(batch->operation());
}

void MainWindow::_recovery_save_failed(const QString& file_name)
{
    statusBar()->showMessage(_("자동 복구 저장에 실패했습니다 · {filename}", {{"filename", file_name}}), 15000);
}

void MainWindow::_remove_recovery(const QString& roast_id)
{
    _recovery_writer->remove(_recovery_file(roast_id), roast_id);
}

bool MainWindow::_remove_recovery_reported(const QString& roast_id)
{
    try {
        _remove_recovery(roast_id);
        return true;
    } catch (const std::exception&) {
        // Whatever was saved stays; only the snapshot lingers and is offered again at the next start.
        RECOVERY_LOG.error("복구 로그를 지우지 못했습니다: " + u8(roast_id), current_failure_text());
        statusBar()->showMessage(_("복구 파일을 지우지 못했습니다 · 다음 시작 때 다시 확인하세요"), 15000);
        return false;
    }
}

std::vector<std::filesystem::path> MainWindow::recovery_files() const
{
    std::set<QString> hidden;
    if (batch->roast_id()) hidden.insert(qs(*batch->roast_id()));
    if (batch->pending_save()) hidden.insert(batch->pending_save()->log.roast_id);
    std::vector<std::filesystem::path> out;
    for (const Entry& e : ktlog_entries(recovery_path)) {
        if (hidden.count(e.info.completeBaseName())) continue;
        out.push_back(to_path(e.info.filePath()));
    }
    return out;
}

QString MainWindow::_recovery_summary(const RoastLog& log, int count)
{
    const QString coffee = !log.coffee_label.isEmpty() ? log.coffee_label
                           : (log.coffee_code && !log.coffee_code->isEmpty()) ? *log.coffee_code
                                                                               : _("생두 정보 없음");
    // The simulator's name was stored in the language of its recording; it reads in the current one.
    const QString roaster = !log.roaster_name.trimmed().isEmpty() ? shown_roaster_name(log.roaster_name) : _("로스터기 정보 없음");
    const auto when = local_time(log.roast_epoch);
    const QString started = when ? when->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : _("일시 미상");
    const QString weight = log.weight_in_g > 0 ? _("투입 {weight:g} g", {{"weight", log.weight_in_g}}) : _("투입량 미상");
    QString text = _("복구 대상 — 생두: {coffee} · 로스터기: {roaster} · {started} · {weight}",
                     {{"coffee", coffee}, {"roaster", roaster}, {"started", started}, {"weight", weight}});
    // What the operator weighs before restoring: which batch of a queue it was, and how far it got.
    if (log.queue_id && log.batch_pos > 0) text += _(" · 큐의 {position}번째 배치", {{"position", log.batch_pos}});
    if (const auto charge = log.charge_index(); charge && !log.timex.empty() && std::size_t(*charge) < log.timex.size()) {
        const double recorded = log.timex.back() - log.timex[std::size_t(*charge)];
        text += log.events.count(RoastEvent::DROP) ? _(" · 배출까지 {time} 기록", {{"time", fmt_time(recorded)}})
                                                   : _(" · 투입 후 {time} 기록 · 배출 전", {{"time", fmt_time(recorded)}});
    }
    if (count > 1) text = _("{summary} · 외 {count}건", {{"summary", text}, {"count", count - 1}});
    return text;
}

std::optional<RoastLog> MainWindow::_read_recovery(const std::filesystem::path& file)
{
    try {
        RoastLog log = read_log(file);
        _selected_recovery = std::make_pair(file, log);
        return log;
    } catch (const std::exception&) {
        _unreadable_recovery = file;
        _selected_recovery.reset();
        RECOVERY_LOG.error("복구 로그를 읽지 못했습니다: " + name_of(file), current_failure_text());
        statusBar()->showMessage(_("복구 로그를 읽지 못했습니다 · 버리기를 눌러 다음 항목을 처리하세요"), 15000);
        return std::nullopt;
    }
}

std::vector<std::filesystem::path> MainWindow::_refresh_recovery_files()
{
    const auto files = recovery_files();
    if (files.empty()) {
        _selected_recovery.reset();
        _unreadable_recovery.reset();
        control->set_recovery_summary(0, QString());
    } else {
        const auto& oldest = files.front();
        const int count = int(files.size());
        if (_unreadable_recovery && *_unreadable_recovery != oldest) _unreadable_recovery.reset();
        const auto unreadable_text = [&] {
            QString text = _("읽을 수 없는 복구 로그 · {name}", {{"name", path_text(oldest.filename())}});
            if (count > 1) text += _(" · 외 {count}건", {{"count", count - 1}});
            return text;
        };
        if (_selected_recovery && _selected_recovery->first == oldest) {
            control->set_recovery_summary(count, _recovery_summary(_selected_recovery->second, count));
        } else if (_unreadable_recovery) {
            control->set_recovery_summary(count, unreadable_text(), false);
        } else if (const auto log = _read_recovery(oldest)) {
            control->set_recovery_summary(count, _recovery_summary(*log, count));
        } else {
            control->set_recovery_summary(count, unreadable_text(), false);
        }
    }
    control->set_recovery_actions_enabled(!busy());
    return files;
}

bool MainWindow::_saved_roast_exists(const QString& roast_id, double roast_epoch) const
{
    std::vector<std::filesystem::path> candidates;
    const auto keep = [&](std::int64_t mtime_ms, const auto& path) {
        if (double(mtime_ms) / 1000.0 >= roast_epoch && candidates.size() < MAX_SAVED_ROAST_CANDIDATES) candidates.push_back(path());
    };
    if (const FolderTally* tally = _roasts_tally->current(true))
        for (const FolderTally::Saved& s : *tally->times) keep(s.mtime_ms, [&] { return save_dir / to_path(s.name); });
    else
        for (const Entry& e : ktlog_entries(save_dir)) keep(e.mtime_ms, [&] { return to_path(e.info.filePath()); });
    const QString wanted = full_case_fold(roast_id);
    for (const auto& candidate : candidates) {
        try {
            if (full_case_fold(read_log(candidate).roast_id) == wanted) return true;
        } catch (const std::exception&) {
            // an unreadable candidate proves nothing either way
        }
    }
    return false;
}

QString MainWindow::recovered_log_filename(const RoastLog& log, std::optional<QDateTime> when)
{
    if (!when) when = local_time(log.roast_epoch);
    if (!when) when = QDateTime::currentDateTime();
    const QString prefix = ascii_letters(log.batch_prefix) ? log.batch_prefix : QString();
    return log_filename(prefix, log.batch_number, *when);
}

std::optional<std::filesystem::path> MainWindow::restore_recovery()
{
    if (busy()) return std::nullopt;
    // A batch whose final save was killed is found saved once the sweep has put that save in place.
    _settle_roasts_folder();
    const auto files = _refresh_recovery_files();
    if (files.empty()) return std::nullopt;
    const std::filesystem::path file = files.front();
    if (_unreadable_recovery && *_unreadable_recovery == file) return std::nullopt;
    std::optional<RoastLog> read;
    if (_selected_recovery && _selected_recovery->first == file) read = _selected_recovery->second;
    else read = _read_recovery(file);
    if (!read) {
        _refresh_recovery_files();
        return std::nullopt;
    }
    const RoastLog log = *read;
    // The band offers the file by its name, so that name is what goes, whatever id the file holds.
    const QString file_id = path_text(file.stem());

    if (_saved_roast_exists(log.roast_id, log.roast_epoch)) {
        try {
            _remove_recovery(file_id);
        } catch (const std::exception&) {
            RECOVERY_LOG.error("이미 저장된 배치의 복구 파일을 지우지 못했습니다: " + name_of(file), current_failure_text());
            statusBar()->showMessage(_("이미 저장된 배치입니다 · 복구 파일을 지우지 못했습니다"), 15000);
            return std::nullopt;
        }
        _selected_recovery.reset();
        _unreadable_recovery.reset();
        RECOVERY_LOG.info("이미 저장된 복구 배치를 제거: " + name_of(file));
        statusBar()->showMessage(_("이미 저장된 배치입니다"), 10000);
        _refresh_recovery_files();
        return std::nullopt;
    }

    QDateTime when = local_time(log.roast_epoch).value_or(QDateTime::currentDateTime());
    std::filesystem::path target = save_dir / to_path(recovered_log_filename(log, when));
    while (std::filesystem::exists(target)) {
        when = when.addSecs(1);
        target = save_dir / to_path(recovered_log_filename(log, when));
    }
    try {
        std::filesystem::create_directories(save_dir);
        uploads->promise(target);
        write_log(target, log);
    } catch (const std::exception&) {
        RECOVERY_LOG.error("복구 로그 저장 실패: " + name_of(target), current_failure_text());
        statusBar()->showMessage(_("복구 로그를 저장하지 못했습니다 · 저장 공간을 확인하세요"), 15000);
        return std::nullopt;
    }
    const bool removed = _remove_recovery_reported(file_id);
    _selected_recovery.reset();
    saved.push_back(target);
    _roasts_tally->refresh();
    if (control->set_last_log(log, true)) {
        last_log = log;
        last_path = target;
        _pending_dashboard_result.reset();
    } else {
        _pending_dashboard_result = std::make_pair(log, target);
    }
    // A queue that cannot take the batch yet takes it at a later cloud report.
    bool cloud_failed = false;
    if (cloud && !uploads->hand_over(log, target, log.roaster_name, false, nullptr, "복구 배치 업로드 큐 등록 실패")) {
        cloud_failed = true;
        statusBar()->showMessage(_("복구해 저장했습니다 · 업로드 큐 등록에 실패했습니다"), 15000);
    }
    RECOVERY_LOG.info("복구 로그 저장 완료: " + name_of(target));
    if (removed && !cloud_failed) statusBar()->showMessage(_("복구해 저장했습니다 · {target}", {{"target", path_text(target)}}), 10000);
    _refresh_recovery_files();
    return target;
}

void MainWindow::discard_recovery()
{
    if (busy()) return;
    const auto files = _refresh_recovery_files();
    if (files.empty()) return;
    const std::filesystem::path file = files.front();
    if (!_remove_recovery_reported(path_text(file.stem()))) return;
    if (_selected_recovery && _selected_recovery->first == file) _selected_recovery.reset();
    RECOVERY_LOG.info("복구 로그 버림: " + name_of(file));
    statusBar()->showMessage(_("복구 로그를 버렸습니다"), 8000);
    _refresh_recovery_files();
}

} // namespace kt
