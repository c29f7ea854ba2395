/*
 * Takes a roasting batch from the dashboard's values through its start, its events and the
 * preparation after DROP to the saved log and its upload. start() builds a new operation beside
 * the old one and swaps operation, feed and screen only once the new one runs; finish() needs a
 * DROP and keeps an unsaved log in _pending for another try. The link feed is bound to one link
 * and one operation, so it is undone before either is replaced. The roast id ties the snapshots to
 * the log, and _write_count is the mark from which writes to the roaster are counted.
 */
#include "app/shell/batch_runner.h"

#include "app/shell/dashboard_link.h"
#include "app/shell/log_naming.h"
#include "app/shell/upload_handover.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/device_link.h"
#include "engine/link_feed.h"
#include "engine/roast_diagnostics.h"
#include "logfile/ktlog.h"
#include "ui/dashboard/control_screen.h"
#include "ui/kit/catalog_labels.h"
#include "ui/operate/ceroffee_start_dialog.h"
#include "ui/operate/operate_screen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStackedWidget>

namespace kt {

namespace {

Logger BATCH_LOG("kt.ui.main_window");

const char* const CEROFFEE_TITLE = "세로피 프로그램 시작";

// What a run and a queue take alike from the dashboard.
template <class Run>
void take_common(const BatchValues& v, Run& run)
{
    run.reference = v.reference;
    run.reference_name = v.reference_name;
    run.coffee_label = v.coffee_label;
    run.coffee_code = v.coffee_code;
    run.location_code = v.location_code;
    run.location_label = v.location_label;
    run.blend = v.blend;
    run.schedule_id = v.schedule_id;
    // An empty adjustment leaves the run's own default in place.
    if (!v.adjust.is_empty()) run.adjust = v.adjust;
    run.preset_id = v.preset_id;
    run.preset_name = v.preset_name;
}

} // namespace

RunSetup run_setup(const BatchValues& values)
{
    RunSetup setup(values.profile);
    setup.level = values.level;
    setup.load_g = values.load_g;
    take_common(values, setup);
    setup.title = values.coffee_label;
    return setup;
}

QueueConfig queue_config(const BatchValues& values)
{
    // A missing weight or batch count becomes 0; further down, a missing pin counts as true and a
    // missing comp as false.
    QueueConfig config(values.profile, values.level, values.total_kg.value_or(0.0), values.batches.value_or(0));
    take_common(values, config);
    config.pin_reference = values.pin.value_or(true);
    config.compensate = values.comp.value_or(false);
    return config;
}

BatchRunner::BatchRunner(Context context, QObject* parent) : QObject(parent), _ctx(std::move(context)) {}

OperateScreen* BatchRunner::screen() const { return _screen.data(); }

BatchRunner::~BatchRunner()
{
    // The feed goes first, so that no link report reaches the screen or the operation while they
    // are being taken down.
    unbind();
    // The screen holds its operation by reference: it goes first.
    delete _screen.data();
}

// Any earlier feed is dropped first, so reports are not heard twice. With no link or no operation,
// nothing is bound afterwards.
void BatchRunner::bind(DeviceLink* link, bool tell_stopped)
{
    unbind();
    if (link && _operation) _feed = bind_batch_link(*link, *_operation, this, tell_stopped);
}

void BatchRunner::unbind()
{
    for (const auto& c : _feed) disconnect(c);
    _feed.clear();
}

// The checks and the start itself work beside the current batch: until retire() is called, a
// refusal returns false and leaves the earlier operation and screen in place.
bool BatchRunner::start(RunSetup setup, bool interactive, const QString& dashboard_program)
{
    // Each attempt clears this; in this method only the refusal for a link that is not connected
    // yet sets it.
    _start_waits = false;
    setup.simulator_speed = is_simulator(setup.profile) ? _ctx.speed : 1.0;
    const QString cannot = QStringLiteral("시작할 수 없습니다");
    if (const QString notice = catalog_revision_notice(setup.profile); !notice.isEmpty()) {
        _ctx.warn(QStringLiteral("기종 사양 갱신 필요"), notice, interactive);
        return false;
    }
    // Starting anyway would replace the operation that finish() compares with the pending save,
    // and the unsaved log could no longer be retried.
    if (_pending) {
        _ctx.warn(cannot, QStringLiteral("저장하지 못한 배치가 있습니다. 먼저 '배치 완료 · 저장'을 다시 누르세요."), interactive);
        Q_EMIT unsavedBatchWaits();
        return false;
    }
    if (recording()) {
        _ctx.warn(cannot, QStringLiteral("진행 중인 배치가 있습니다."), interactive);
        return false;
    }
    if (!_ctx.require_connection_test(setup.profile, interactive)) return false;
    DeviceLink* const current = _ctx.link->current();
    // A profile without connection info may run with no link at all; one that has it must have a
    // link by now.
    if (!current && has_connection_info(setup.profile.connection())) {
        _ctx.warn(cannot, QStringLiteral("로스터기 연결 설정을 확인하세요 (장치 설정)."), interactive);
        return false;
    }
    if (_ctx.connect_device && current && !_ctx.link->connected()) {
        _start_waits = true;
        _ctx.warn(cannot, QStringLiteral("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."), interactive);
        return false;
    }
    // Taken before anything is granted or started, so that commands sent by the start itself count
    // as writes of this batch.
    _write_count = current ? current->poller().writes_sent() : 0;
    Q_EMIT startAttempted();
    if (setup.profile.connection().driver == "ceroffee") {
        if (!setup.extra.is_object()) setup.extra = Json::object();
        // A program already named in the setup wins over the dashboard's.
        if (!setup.extra.contains("ceroffee_program")) setup.extra["ceroffee_program"] = u8(dashboard_program);
    }

    // Construction errors (interval, plan) reach the error report; nothing of the batch has changed yet.
    auto fresh = std::make_unique<RoastOperation>(std::move(setup), OperationOptions{});
    give_link_access(*fresh, current);
    std::optional<ProgramStart> program;
    if (fresh->ceroffee()) {
        // A program set ahead serves one start: the exchange empties it, so the next start asks
        // through confirm_ceroffee again. An empty answer there ends the start.
        program = std::exchange(next_ceroffee_program, std::nullopt);
        if (!program) program = confirm_ceroffee(*fresh, interactive);
        if (!program) return false;
        if (_ctx.program_confirmed) _ctx.program_confirmed(fresh->setup, *program);
    }
    // The next batch of a queue prepared on the previous screen after its DROP takes over its preheat and alarm.
    std::shared_ptr<PreheatAlarm> carried_alarm;
    // Both batch number and charge temperature must match: a screen prepared for batch 8 at 200
    // passes its preheat to batch 8 at 200, but not to batch 8 at 205. The alarm also needs the
    // same alarm minutes.
    if (_screen && _operation && _operation->setup.profile.id() == fresh->setup.profile.id() &&
        _screen->post_drop_next() == std::make_pair(fresh->setup.batch_number, fresh->plan.charge_temp)) {
        fresh->inherit_preheat(*_operation);
        if (_operation->profile.data().preheat_alarm_min == fresh->profile.data().preheat_alarm_min)
            carried_alarm = _screen->preheat_alarm;
    }
    try {
        if (program) {
            if (!start_ceroffee(*fresh, *program, interactive)) return false;
        } else {
            fresh->start();
        }
    } catch (const OperationBlocked& e) {
        _ctx.warn(cannot, e.message(), interactive);
        return false;
    }
    // Handed over only after the start has succeeded; the shared pointer keeps the alarm alive
    // when the old screen is retired below.
    if (carried_alarm) carried_alarm->handoff(OperateScreen::preheat_context(*fresh));
    _roast_id = kt::new_roast_id().toStdString();
    _roast_id_removed = false;
    // The mark and signature belong to the operation that is about to go.
    _post_drop_op = nullptr;
    _post_drop_signature.reset();
    // The listener keeps a plain pointer, which events_changed compares with the current
    // operation, so a retired one is ignored.
    RoastOperation* op = fresh.get();
    op->add_listener([this, op](std::string_view kind) {
        if (kind == "events") events_changed(op);
    });

    // Must come before the assignment: it releases the old operation to its screen instead of
    // letting the assignment destroy it.
    retire();
    _operation = std::move(fresh);
    // Before the screen's own connections: the operation has heard each report when the screen shows it.
    bind(current, false);
    OperateScreen::Options screen_options;
    screen_options.clock = _ctx.clock;
    screen_options.curve_diagnosis = [](const CurveInput& in) {
        return diagnose_curve(in.times, in.ror, in.fc_time, in.drop_time, in.tp_time, nullptr, &in.bt, &in.et);
    };
    auto* screen = new OperateScreen(*_operation, current, _ctx.stack, carried_alarm, std::move(screen_options));
    screen->setObjectName(QStringLiteral("operate_screen"));
    _screen = screen;
    _ctx.stack->addWidget(screen);
    Q_EMIT screenMade(screen);
    if (current) current->prepare_batch(_operation->setup.load_g);
    BATCH_LOG.info("로스팅 배치 시작: " + *_roast_id);
    return true;
}

std::optional<ProgramStart> BatchRunner::confirm_ceroffee(const RoastOperation& op, bool interactive)
{
    DeviceLink* link = _ctx.link->current();
    if (!interactive || !link || link->state() != PollerState::CONNECTED) {
        _ctx.warn(QString::fromUtf8(CEROFFEE_TITLE), QStringLiteral("세로피 프로그램은 연결 후 사용자 확인으로 시작하세요."),
                  interactive);
        return std::nullopt;
    }
    // Halves go to the even number: 200.5 becomes 200 and 201.5 becomes 202.
    const int planned = int(round_half_even(op.plan.charge_temp));
    return confirm_ceroffee_start(_ctx.window, op.ceroffee_program(), planned, link);
}

// Grants START, starts the operation and then requests the program. A failure at a later step
// takes back the earlier ones, so no grant or running operation is left behind.
bool BatchRunner::start_ceroffee(RoastOperation& op, const ProgramStart& choice, bool interactive)
{
    const QString title = QString::fromUtf8(CEROFFEE_TITLE);
    DeviceLink* link = _ctx.link->current();
    if (!link || link->state() != PollerState::CONNECTED) {
        _ctx.warn(title, QStringLiteral("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."), interactive);
        return false;
    }
    // Starts from the actions already granted, so that adding START does not remove them.
    std::set<DeviceAction> granted = link->driver().granted_actions();
    granted.insert(DeviceAction::START);
    try {
        link->allow_actions(granted);
    } catch (const DeviceError& e) {
        _ctx.warn(title, e.message(), interactive);
        return false;
    }
    // The operation is not bound to the link's feed until later in start(), so the current status
    // is passed in by hand.
    op.on_device_status(link->driver().device_status());
    try {
        op.start();
    } catch (const OperationBlocked&) {
        withdraw_start_grant(*link);
        // Passed on to start(), which shows the message.
        throw;
    }
    if (!op.request_program_start(choice, true)) {
        op.stop();
        withdraw_start_grant(*link);
        _ctx.warn(title, QStringLiteral("세로피 시작 조건을 확인하세요. 명령은 보내지 않았습니다."), interactive);
        return false;
    }
    return true;
}

void BatchRunner::retire()
{
    unbind();
    OperateScreen* old = _screen.data();
    _screen = nullptr;
    // The screen is deleted later and refers to the operation until then, so ownership moves to a
    // shared pointer. Without a screen, the operation is destroyed when this method returns.
    std::shared_ptr<RoastOperation> old_op(_operation.release());
    if (!old) return;
    old->shutdown();
    _ctx.stack->removeWidget(old);
    // The operation goes with the last reference: the slot object of this connection, dropped after destroyed.
    connect(old, &QObject::destroyed, this, [old_op] {});
    old->deleteLater();
}

// Brings the snapshot and the post-DROP state in line with the events as they stand, so marking
// and undoing take the same path. The snapshot is saved at each change while CHARGE is marked, and
// dropped once when it is not.
void BatchRunner::events_changed(const RoastOperation* op)
{
    if (op != _operation.get()) return;
    Q_EMIT eventsChanged();
    if (_operation->session.has_event(RoastEvent::CHARGE)) {
        // A CHARGE marked again after its undo is a new roast: its id was blocked with the removed snapshot.
        if (_roast_id_removed) {
            _roast_id = kt::new_roast_id().toStdString();
            _roast_id_removed = false;
        }
        _ctx.save_snapshot(_operation.get());
    } else if (_roast_id && !_roast_id_removed) {
        _ctx.drop_snapshot(qs(*_roast_id));
        _roast_id_removed = true;
    }
    if (_operation->session.has_event(RoastEvent::DROP)) {
        // Emitted again at later event changes while DROP stays marked, not just at the first.
        Q_EMIT dropped();
    } else if (_post_drop_op == _operation.get()) {
        // Reached when DROP is gone after a preparation was made for this operation: the controls
        // return to roasting and the prepared next batch is forgotten.
        _operation->resume_roasting_controls();
        _post_drop_op = nullptr;
        _post_drop_signature.reset();
        if (_screen) _screen->set_post_drop_next(std::nullopt, std::nullopt);
        Q_EMIT dropUndone();
    }
}

void BatchRunner::mark_post_drop(const Json& signature)
{
    _post_drop_op = _operation.get();
    _post_drop_signature = signature;
}

void BatchRunner::prepare_finish()
{
    RoastOperation* op = _operation.get();
    if (!op || !_screen) return;
    const PhaseSetting finish = op->plan.setting(PlanPhase::FINISH);
    const std::map<Control, double> values{{Control::HEAT, finish.heat}, {Control::AIR, finish.air},
                                           {Control::DRUM, finish.drum}};
    // Operation address, batch number, charge temperature, control values and phase, in the same
    // layout as in prepare_next; the two nulls mean no next batch. Moving between the two
    // preparations therefore always counts as a change.
    const Json signature{reinterpret_cast<std::uintptr_t>(op), nullptr, nullptr,
                         Json::array({Json::array({"heat", finish.heat}), Json::array({"air", finish.air}),
                                      Json::array({"drum", finish.drum})}),
                         "finish"};
    // The same settings are not prepared a second time, but the screen and the mark below are
    // still renewed.
    if (!_post_drop_signature || *_post_drop_signature != signature) op->prepare_after_drop(values, PlanPhase::FINISH);
    _screen->set_post_drop_next(std::nullopt, std::nullopt);
    mark_post_drop(signature);
}

void BatchRunner::prepare_next(std::int64_t batch_number, double charge_temp, double air, double drum)
{
    RoastOperation* op = _operation.get();
    if (!op || !_screen) return;
    const Json signature{reinterpret_cast<std::uintptr_t>(op), batch_number, charge_temp,
                         Json::array({Json::array({"air", air}), Json::array({"drum", drum})}), "drying"};
    if (!_post_drop_signature || *_post_drop_signature != signature) op->prepare_next_preheat(charge_temp, air, drum);
    // start() later compares its batch with this pair to decide whether the preheat carries over.
    _screen->set_post_drop_next(batch_number, charge_temp);
    mark_post_drop(signature);
}

std::optional<BatchRunner::Saved> BatchRunner::finish(bool interactive)
{
    // _finishing turns away a nested call made while this one is still in its signals or messages.
    if (!_operation || _finishing || !_operation->session.has_event(RoastEvent::DROP)) return std::nullopt;
    const bool ours = _pending && _pending->operation == _operation.get();
    // A batch that is not recording goes on only if its own save is still pending.
    if (!_operation->session.recording() && !ours) return std::nullopt;
    _finishing = true;
    // Resets the flag on every way out, including the early returns and exceptions.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_finishing};

    // Stop and log building happen once; a retry writes the kept log to the same path.
    if (!ours) {
        _operation->stop();
        Json extras = Json::object();
        if (_roast_id) extras["roast_id"] = *_roast_id;
        RoastLog log = _operation->to_log(extras);
        const auto path = _ctx.save_dir / to_path(log_filename(_operation->setup.batch_prefix, _operation->setup.batch_number));
        _pending = PendingSave{_operation.get(), std::move(log), path};
    }
    try {
        std::filesystem::create_directories(_ctx.save_dir);
        _ctx.uploads->promise(_pending->path);
        write_log(_pending->path, _pending->log);
    } catch (const std::exception& e) {
        // _pending stays set, so start() refuses a new batch and the next finish() tries the
        // writing again.
        Q_EMIT saveFailed();
        _ctx.warn(QStringLiteral("저장 실패"),
                  _("로그를 저장하지 못했습니다. 저장 공간을 확인한 뒤 다시 누르세요. {ex}", {{"ex", error_text(e)}}), interactive);
        return std::nullopt;
    }
    Saved done{_pending->log, _pending->path, std::nullopt};
    _pending.reset();
    // Only after the log is written, so a failed save still has its snapshot.
    _ctx.drop_snapshot(done.log.roast_id);
    _roast_id.reset();
    BATCH_LOG.info("로스트 로그 저장 완료: " + u8(path_text(done.path.filename())));
    Q_EMIT saved(done.log, done.path, interactive);
    // The file is written: a queue that cannot take it yet takes it at a later cloud report.
    QString cloud_error;
    // A failed hand-over does not undo the save: the result is returned with the error in it.
    if (!_ctx.uploads->hand_over(done.log, done.path, _operation->setup.profile.name(), false, &cloud_error))
        done.upload_error = cloud_error;
    return done;
}

bool BatchRunner::remember_remote_writes()
{
    if (!_operation) return false;
    DeviceLink* link = _ctx.link->current();
    // The mark is only ever set here, not cleared: with a baseline of 12, a count of 13 sets it,
    // and it outlasts a change of link.
    if (link && link->poller().writes_sent() > _write_count) _operation->remote_write_sent = true;
    return _operation->remote_write_sent;
}

BatchRunner::Cancelled BatchRunner::cancel_preparation()
{
    Cancelled out;
    out.ceroffee = _operation && _operation->ceroffee();
    // A simulated roaster keeps the heat it was given, as a real one does: the next start begins from it.
    DeviceLink* link = _ctx.link->current();
    out.simulated = _operation ? is_simulator(_operation->setup.profile) : (link && link->driver().simulated());
    out.remote = remember_remote_writes();
    if (link) {
        link->discard_commands();
        // Asked again to take in a write that went out between the first count and the emptying of
        // the queue.
        out.remote = remember_remote_writes();
    }
    if (_operation && _operation->can_cancel_before_charge()) _operation->cancel_before_charge();
    if (_roast_id) _ctx.drop_snapshot(qs(*_roast_id));
    _roast_id.reset();
    _post_drop_op = nullptr;
    _post_drop_signature.reset();
    return out;
}

bool BatchRunner::reconnect()
{
    DeviceLink* link = _ctx.link->current();
    if (!link || !_operation) return false;
    const RoasterProfile roaster = _operation->setup.profile;
    // Only the mark on the operation is wanted here, before the old link's count is lost.
    (void)remember_remote_writes();
    // The new link is started with the old time origin, so that the batch keeps its time axis; 0.0
    // counts as no origin.
    std::optional<double> origin = link->poller().time_origin();
    if (origin && *origin == 0.0) origin.reset();
    std::shared_ptr<Driver> driver;
    try {
        // Made before the old link is touched: if it fails, the old link and its feed carry on.
        driver = _ctx.link->make_driver(roaster);
    } catch (const DeviceError& e) {
        _ctx.warn(QStringLiteral("다시 연결 실패"), e.message(), false);
        return false;
    }
    link->discard_commands();
    // The old link's reports of the writes it just dropped are queued on it: heard now, while its feed is still
    // bound, so their records do not stay submitted.
    QCoreApplication::sendPostedEvents(link, QEvent::MetaCall);
    (void)remember_remote_writes();
    DeviceLink* fresh = _ctx.link->replace(std::move(driver), roaster);
    // The old baseline does not fit the new link's poller: a leftover 12 would hide its first 12
    // writes.
    _write_count = 0;
    // Until it connects, the roaster counts as disconnected.
    _operation->link_replaced();
    bind(fresh, true);
    give_link_access(*_operation, fresh);
    if (_screen) _screen->attach_link(fresh);
    // Started last, once the feed, the access and the screen are attached, so that its first
    // reports are heard.
    if (_ctx.connect_device) fresh->start(origin);
    return true;
}

} // namespace kt
