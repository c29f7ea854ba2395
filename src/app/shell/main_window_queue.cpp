// Batch queue driving of the main window: the queue built from the dashboard, its 1 s tick (automatic save after
// DROP, the next batch once the wait is over), the dashboard's queue buttons and the operate screen's position text.
// A CEROFFEE queue never starts a batch by itself: the operator confirms every program start on the roaster.
#include "app/shell/main_window.h"

#include "app/shell/roasts_sweep.h"

#include "cloud/cloud_service.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "devices/ceroffee/ceroffee_driver.h"
#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"
#include "devices/device_link.h"
#include "devices/device_poller.h"
#include "devices/driver.h"
#include "engine/auto_controller.h"
#include "engine/auto_plan.h"
#include "engine/batch_queue.h"
#include "ui/dashboard/control_screen.h"
#include "ui/kit/dialogs.h"
#include "app/shell/log_naming.h"
#include "ui/operate/operate_screen.h"
#include "ui/dashboard/queue_panel.h"
#include "ui/kit/widgets.h"

#include <QDate>
#include <QStatusBar>
#include <QTimer>

namespace kt {

namespace {

// Drives a batch queue from its first start to its end. start_queue builds the queue and starts
// batch one; queue_tick then saves a dropped batch and starts the next when the queue is ready,
// while the button handlers pause, resume, advance or stop it. They share the queue, the runner's
// batch and _drop_seen, the moment from which the automatic save is counted. A start that fails
// after the queue has moved on is reported back with batch_start_failed, and _refresh_queue brings
// the screens in line with the result.
Logger QUEUE_LOG("kt.ui.main_window");

bool ceroffee_profile(const RoasterProfile& p) { return p.connection().driver == "ceroffee"; }

} // namespace

// The index counts from 0 and is shown from 1: index 0 of 5 with 100 s left gives 1/5 and 2
// minutes, and 20 s left gives 0 minutes.
QString queue_status_text(std::int64_t index, std::int64_t count, double eta_s)
{
    const double minutes = round_half_even(eta_s / 60.0, 0);
    return _("BATCH {index}/{count} · 남은 약 {minutes}분",
             {{"index", index + 1}, {"count", count}, {"minutes", std::int64_t(minutes)}});
}

// A finished queue stays in the pointer, so a non-null queue alone does not mean that one is
// running.
bool MainWindow::queue_active() const { return queue && !queue->finished(); }

bool MainWindow::_queue_is_ceroffee() const { return queue && ceroffee_profile(queue->config().profile); }

// A batch can run outside the queue while one is held, so the ids are compared; a null operation
// or a setup without a queue id does not belong.
bool MainWindow::_belongs_to_queue(const RoastOperation* op) const
{
    return op && queue && op->setup.queue_id && *op->setup.queue_id == queue->queue_id();
}

bool MainWindow::start_queue(const BatchValues& values)
{
    if (busy()) return false;
    if (!_require_connection_test(values.profile, true)) return false;
    if (!link->matches(values.profile)) connect_roaster(values.profile);

    QueueConfig config = queue_config(values);
    config.stock_kg = control->stock_kg;
    config.plan_total_s = control->queue_panel->plan_total_s;
    config.first_batch_number = _next_batch_number();

    // The wait between batches is roast time, on the simulator's faster axis like the curve.
    const double scale = values.profile.connection().driver == "simulator" ? speed : 1.0;
    // Kept in a local until start() succeeds, so a QueueError leaves the earlier queue in place.
    auto fresh = std::make_shared<BatchQueue>(std::move(config), scaled_clock(_clock, scale));
    std::optional<RunSetup> first;
    try {
        first = fresh->start();
    } catch (const QueueError& e) {
        show_warning(this, _("큐를 시작할 수 없습니다"), e.display_text());
        return false;
    }
    // Set before start_batch, so that the batch being started can already be matched to this queue
    // by its id.
    queue = fresh;
    if (!start_batch(std::move(*first), true)) {
        queue->batch_start_failed();
        _finish_queue_controls();
        _refresh_queue();
        return false;
    }
    // The timer, the reference lock and the schedule lock taken from here on are released together
    // in _finish_queue_controls.
    queue_timer->start();
    control->set_reference_locked(true);
    if (cloud && queue->config().schedule_id)
        cloud->set_schedule_lock(QDate::currentDate().toString(Qt::ISODate));
    QUEUE_LOG.info("배치 큐 시작: " + u8(queue->queue_id()));
    _refresh_queue();
    return true;
}

void MainWindow::queue_tick()
{
    if (_cancelling || batch->finishing()) return;
    if (!queue) {
        queue_timer->stop();
        return;
    }
    _check_auto_finish();
    // The queue is tested again because the check above can finish and save a batch. A batch still
    // roasting holds the next one back even if the queue is ready.
    if (queue && queue->ready() && !roasting()) _start_next_in_queue(false);
    _finish_queue_controls();
    _refresh_queue();
}

void MainWindow::_check_auto_finish()
{
    const RoastOperation* operation = batch->operation();
    if (!operation || !queue || queue->state() != QueueState::ROASTING || !operation->session.recording()) {
        _drop_seen.reset();
        return;
    }
    if (!_belongs_to_queue(operation) || !operation->session.has_event(RoastEvent::DROP)) {
        _drop_seen.reset();
        return;
    }
    const double now = _clock();
    // The time belongs to one operation, so a new batch starts its own count. If
    // _prepare_next_batch has already set it for this operation, that earlier time stands. At
    // simulator speed 10, 3 s on the clock count as 30 s of roast.
    if (!_drop_seen || _drop_seen->operation != operation) _drop_seen = DropSeen{operation, now};
    // Roast time, as the curve counts it: the simulator's runs faster than the clock.
    if ((now - _drop_seen->at) * operation->setup.simulator_speed < QUEUE_AUTO_FINISH_S) return;
    if (!finish_batch(false, true) && batch->pending_save()) {
        // The status bar forgets after 15 s; an unattended queue's unsaved batch stays in view until written.
        cancel_notice->show_message(_("저장 실패"),
                                    _("큐 배치를 자동 저장하지 못했습니다. 저장 공간을 확인한 뒤 운전 화면에서 '배치 완료 · 저장'을 누르세요."),
                                    {}, QStringLiteral("warn"));
        // Marks the notice as this queue's own, so that _refresh_queue hides it once the save is
        // done and leaves other uses of cancel_notice alone.
        _auto_save_notice = true;
    }
}

// Callers can run this after any step: it does nothing until the queue is finished and no batch is
// roasting, so the locks outlast a queue stopped in mid-batch.
void MainWindow::_finish_queue_controls()
{
    if (!queue || !queue->finished() || roasting()) return;
    queue_timer->stop();
    control->set_reference_locked(false);
    if (cloud) cloud->set_schedule_lock(std::nullopt);
}

void MainWindow::_start_next_in_queue(bool interactive)
{
    // An unsaved batch blocks the next start until it is written or given up.
    if (!queue || roasting() || batch->pending_save()) return;
    const bool ceroffee = _queue_is_ceroffee();
    if (ceroffee && !interactive) {
        // Pausing hands the start to the resume button, since queue_pause_toggle is the path that
        // calls back here with interactive set.
        if (queue->state() == QueueState::WAITING) {
            try {
                queue->pause();
            } catch (const QueueError&) {
                // not waiting after all: nothing to hold
            }
        }
        statusBar()->showMessage(_("다음 배치는 로스터기 시작 확인이 필요합니다 · 기기가 대기 상태가 되면 재개를 누르세요"));
        _refresh_queue();
        return;
    }
    // The queue moves on before the quantity check and the start, so both failure branches below
    // have to report back with batch_start_failed.
    RunSetup setup = queue->advance();
    if (ceroffee) setup.extra["ceroffee_program"] = u8(queue->config().ceroffee_program);
    const QuantityCheck check = queue->config().check();
    if (check.blocked) {
        QStringList parts;
        for (const QString& m : check.messages) parts << _(m);
        _warn(QStringLiteral("큐를 시작할 수 없습니다"), parts.join(QLatin1Char(' ')), false);
        queue->batch_start_failed(false, !ceroffee);
    } else {
        if (!link->matches(queue->config().profile)) connect_roaster(queue->config().profile);
        if (!start_batch(std::move(setup), interactive)) {
            const bool waiting = batch->start_waited_for_connection();
            queue->batch_start_failed(waiting, !ceroffee);
            if (ceroffee && !waiting)
                statusBar()->showMessage(_("세로피 시작에 실패했습니다 · 기기가 대기 상태가 되면 다시 재개하세요"), 10000);
        }
    }
    _finish_queue_controls();
    _refresh_queue();
}

void MainWindow::queue_pause_toggle()
{
    if (!queue) return;
    if (_queue_is_ceroffee() && queue->state() == QueueState::PAUSED) {
        if (roasting() || batch->pending_save()) {
            statusBar()->showMessage(_("배치 기록이나 저장 중에는 큐를 재개할 수 없습니다 · 완료 뒤 다시 누르세요"), 10000);
            return;
        }
        // With wait left, say 40 s, resuming only lets the countdown go on; when it ends, the tick
        // pauses the queue again for the operator. No wait, or an unknown one, goes on to the
        // start checks.
        if (queue->remaining_wait().value_or(0.0) > 0.0) {
            queue->resume();
            _refresh_queue();
            return;
        }
        const RoasterProfile& roaster = queue->config().profile;
        DeviceLink* current = link->current();
        bool ready = current && connect_device && link->matches(roaster) && link->connected();
        if (ready) {
            const auto status = current->driver().device_status();
            const std::optional<int> mode = status ? status->mode() : std::nullopt;
            // A driver that cannot say whether a start is possible now counts as no.
            const auto* cer = dynamic_cast<const CeroffeeDriver*>(&current->driver());
            // Without a status the mode is empty and matches neither number, so the roaster counts
            // as not ready. A matching mode is not enough either: START must be possible for this
            // roaster, or the driver must say that it can start now.
            ready = (mode == 50 || mode == 51) &&
                    (current->can_action_for(roaster, DeviceAction::START) || (cer && cer->can_start_now()));
        }
        if (!ready) {
            statusBar()->showMessage(_("로스터기가 아직 시작 대기 상태가 아닙니다 · 기기 화면을 확인하고 다시 재개하세요"), 10000);
            return;
        }
        _start_next_in_queue(true);
        return;
    }
    try {
        if (queue->state() == QueueState::PAUSED) queue->resume();
        else queue->pause();
    } catch (const QueueError& e) {
        statusBar()->showMessage(e.display_text(), 5000);
    }
    _refresh_queue();
}

void MainWindow::queue_stop_after(bool enabled)
{
    if (queue) queue->request_stop_after_current(enabled);
    // After DROP the next batch may already be prepared, so the preparation is run again under the
    // new setting; with the stop requested, _prepare_next_batch returns false.
    if (batch->operation() && batch->operation()->session.has_event(RoastEvent::DROP)) _prepare_after_drop();
    _refresh_queue();
}

void MainWindow::queue_stop()
{
    if (queue) queue->stop();
    if (batch->operation() && batch->operation()->session.has_event(RoastEvent::DROP)) _prepare_after_drop();
    _finish_queue_controls();
    _refresh_queue();
}

void MainWindow::queue_advance()
{
    if (!queue || roasting()) return;
    if (queue->state() != QueueState::WAITING && queue->state() != QueueState::PAUSED) return;
    // Skips the remaining wait. A CEROFFEE queue does not start from here: the call is not
    // interactive, so it ends paused with the message that asks for confirmation.
    _start_next_in_queue(false);
    _refresh_queue();
}

std::optional<double> MainWindow::_current_elapsed() const
{
    // Empty means that nothing is recording, while 0 means recording before charge.
    if (!batch->recording()) return std::nullopt;
    return batch->operation()->session.time_since_charge().value_or(0.0);
}

void MainWindow::_refresh_queue()
{
    if (_auto_save_notice && !batch->pending_save()) {
        cancel_notice->hide();
        _auto_save_notice = false;
    }
    const std::optional<double> elapsed = _current_elapsed();
    control->queue_panel->set_queue(queue, elapsed);
    control->set_recovery_actions_enabled(!busy());
    if (OperateScreen* operate = batch->screen()) {
        // Stays empty for a batch outside the queue, which clears a position text left from
        // before.
        QString text;
        if (queue && !queue->finished() && _belongs_to_queue(batch->operation()))
            text = queue_status_text(queue->index(), queue->config().batches, queue->eta_s(elapsed));
        operate->set_queue_status(text);
    }
    _refresh_preparation();
}

void MainWindow::_remember_queue_program(const RunSetup& setup, const ProgramStart& program)
{
    control->ceroffee_program = qs(program.program);
    // Kept in the queue's config because _start_next_in_queue copies it from there into the setup
    // of each later batch.
    if (queue && setup.queue_id && *setup.queue_id == queue->queue_id()) queue->config().ceroffee_program = qs(program.program);
}

bool MainWindow::_prepare_next_batch(RoastOperation* op)
{
    // The index counts from 0: with 5 batches, index 4 is the last, as 4 + 1 >= 5, and nothing is
    // prepared.
    if (!queue || queue->state() != QueueState::ROASTING || queue->stop_after_current() ||
        queue->index() + 1 >= queue->config().batches)
        return false;
    const auto [reference, reference_name] = queue->reference_for_next();
    (void)reference_name;
    double offset = queue->charge_offset();
    // The correction compares the batch just dropped with the next reference; if it throws, the
    // queue's present offset is used and the preparation goes on.
    if (queue->config().compensate) {
        try {
            offset = next_charge_offset(offset, op->to_log(), reference);
        } catch (const std::exception& e) {
            QUEUE_LOG.warning(std::string("다음 배치 투입 온도 보정을 건너뜀: ") + e.what());
        }
    }
    const QueueConfig& c = queue->config();
    const RoastPlan next = make_plan(c.profile, c.level, c.per_batch_g(), offset, c.adjust, reference);
    const PhaseSetting drying = next.setting(PlanPhase::DRYING);
    // The drying setting is the fallback: the first schedule step replaces air and drum
    // separately, each only if the step sets it.
    double air = drying.air;
    double drum = drying.drum;
    if (!next.schedule.steps().empty()) {
        const ControlStep& row = next.schedule.steps().front();
        if (row.air()) air = *row.air();
        if (row.drum()) drum = *row.drum();
    }
    // With first batch number 12 and index 0, the batch being prepared is 13.
    batch->prepare_next(c.first_batch_number + queue->index() + 1, next.charge_temp, air, drum);
    _drop_seen = DropSeen{op, _clock()};
    _refresh_queue();
    return true;
}

} // namespace kt
