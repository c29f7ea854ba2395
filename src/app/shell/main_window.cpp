#include "app/shell/main_window.h"

#include "app/shell/batch_runner.h"
#include "app/shell/dashboard_link.h"

#include "cloud/cloud_service.h"
#include "app/shell/upload_handover.h"
#include "core/pyformat.h"
#include "ui/dashboard/queue_panel.h"
#include "core/clock.h"
#include "core/failure_report.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/device_link.h"
#include "engine/plan_model.h"
#include "engine/roast_library.h"
#include "catalog/dashboard_policy.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "ui/kit/dialogs.h"
#include "app/shell/log_naming.h"
#include "app/shell/roasts_tally.h"
#include "ui/operate/operate_screen.h"
#include "app/shell/recovery_writer.h"
#include "app/shell/roasts_sweep.h"
#include "ui/dashboard/reference_picker.h"
#include "engine/batch_queue.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kt {

namespace {

Logger WINDOW_LOG("kt.ui.main_window");

// Alert keys of the safety band, in button order, with the name of each button's caption.
const std::vector<std::pair<QString, QString>>& safety_keys()
{
    static const std::vector<std::pair<QString, QString>> keys{
        {QStringLiteral("overheat_bt"), QStringLiteral("BT")},
        {QStringLiteral("overheat_et"), QStringLiteral("ET")},
        {QStringLiteral("stale"), QStringLiteral("데이터")},
        {QStringLiteral("disconnected"), QStringLiteral("연결")},
        {QStringLiteral("preheat_probe"), QStringLiteral("BT 프로브")},
        {QStringLiteral("ceroffee_error"), QStringLiteral("장치 오류")},
    };
    return keys;
}


} // namespace

MainWindow::MainWindow(ProfileStore& profile_store, Options options, QWidget* parent)
    : QMainWindow(parent), store(profile_store)
{
    // 1-2. Title, geometry, arguments, folders, settings, theme.
    setWindowTitle(QStringLiteral("Kalvo Torvela " KT_VERSION));
    setObjectName(QStringLiteral("main_window"));
    fit_available_geometry();
    speed = options.speed;
    connect_device = options.connect_device;
    cloud = options.cloud;
    save_dir = options.save_dir ? *options.save_dir : roasts_dir();
    recovery_path = options.recovery_path ? *options.recovery_path : recovery_dir();
    std::filesystem::create_directories(recovery_path);
    std::filesystem::permissions(recovery_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    if (options.settings) {
        settings = options.settings;
    } else {
        _ownSettings = std::make_unique<Settings>(options.save_dir ? std::optional(*options.save_dir / "settings.json")
                                                                   : std::nullopt);
        settings = _ownSettings.get();
    }
    const Json theme_name = settings->get("ui_theme", "dark");
    theme::apply(qs(theme_name.is_string() ? theme_name.get<std::string>() : std::string("dark")));
    _clock = options.clock ? options.clock : std::function<double()>([] { return SystemClock::instance().now(); });
    uploads = std::make_unique<UploadHandover>(*settings, cloud, save_dir);
    link = new DashboardLink(speed, connect_device, this);
    connect(link, &DashboardLink::stateChanged, this, &MainWindow::_device_state_changed);
    connect(link, &DashboardLink::permissionsChanged, this, &MainWindow::_refresh_remote_permission);

    _sweep_interrupted_saves(options.save_dir ? *options.save_dir / "imported" : app_data_dir() / "imported");

    // 4. The recovery writer and the two timers.
    _recovery_writer = new RecoveryWriter(this);
    connect(_recovery_writer, &RecoveryWriter::saveFailed, this, &MainWindow::_recovery_save_failed);
    queue_timer = new QTimer(this);
    queue_timer->setInterval(1000);
    connect(queue_timer, &QTimer::timeout, this, &MainWindow::queue_tick);
    recovery_timer = new QTimer(this);
    recovery_timer->setInterval(30000);
    connect(recovery_timer, &QTimer::timeout, this, &MainWindow::autosave_recovery);
    recovery_timer->start();

    // 5. Central widget: safety band, cancel notice, page stack.
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    safety_band = new AlertBand(central);
    safety_band->setObjectName(QStringLiteral("safety_band"));
    safety_band->text->setWordWrap(true);
    safety_band->text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (auto* row = qobject_cast<QBoxLayout*>(safety_band->layout())) {
        row->setStretch(1, 1);
        for (const auto& [key, name] : safety_keys()) {
            auto* button = new QPushButton(_("{name} 알람 끄기", {{"name", _(name)}}), safety_band);
            button->setObjectName(QStringLiteral("silence_") + key);
            theme::bind_style(button, [] {
                return QStringLiteral("min-height: 32px; max-height: 32px; padding: 0 6px; font-size: 12px;");
            });
            button->hide();
            row->addWidget(button);
            safety_buttons.emplace_back(key, button);
            connect(button, &QPushButton::clicked, this, [this, key = key] { _silence_safety(key); });
        }
    }
    cancel_notice = new AlertBand(central);
    cancel_notice->setObjectName(QStringLiteral("cancel_notice"));
    cancel_notice->text->setWordWrap(true);
    stack = new QStackedWidget(central);
    stack->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The second click of a double click on Finish would land on the dashboard's button beneath it.
    InputGuard::watch_pages(stack);
    safety_band->hide();
    cancel_notice->hide();
    column->addWidget(safety_band);
    column->addWidget(cancel_notice);
    column->addWidget(stack, 1);
    setCentralWidget(central);
    connect(safety_band->action, &QPushButton::clicked, this, &MainWindow::show_operate);
    connect(stack, &QStackedWidget::currentChanged, this, [this](int) { _refresh_safety_band(); });
    _wire_batch();

    // 6. The reference library and the dashboard.
    library = std::make_shared<ProfileLibrary>(options.save_dir ? *options.save_dir / "profiles" : app_data_dir() / "profiles");
    if (library->folder_error()) {
        WINDOW_LOG.error("기준 프로파일 폴더를 만들지 못했습니다: " + *library->folder_error());
        startup_notices << _("기준 프로파일 폴더를 쓸 수 없어 기준 프로파일 없이 시작합니다: {path}",
                             {{"path", path_text(library->dir())}});
    }
    _dashboardIds = read_dashboard_ids();
    // The dashboard's first list is the device settings screen's, filtered by the same account rule.
    // Each page is made inside the stack: a finished page moved into it would have its whole widget tree
    // restyled once more (the application's style sheet is inherited on every change of parent).
    _create_devices_screen();
    control = new ControlScreen(devices->profiles(), save_dir, stack, library, nullptr, speed);
    control->setObjectName(QStringLiteral("dashboard"));
    // The sweep lists the roasts folder now: the reference card takes its listing rather than listing it again.
    control->references->recent->await_listing();

    _data_dir = options.save_dir ? *options.save_dir : app_data_dir();
    // Made here, not by the analysis page, which may be built only later: the notice belongs to start-up.
    if (const auto imported = _data_dir / "imported"; [&] {
            std::error_code ec;
            std::filesystem::create_directories(imported, ec);
            return !std::filesystem::is_directory(imported, ec);
        }()) {
        WINDOW_LOG.error("가져온 로그 폴더를 만들지 못했습니다: " + u8(path_text(imported)));
        startup_notices << _("가져온 로그 폴더를 쓸 수 없어 로그 가져오기 없이 시작합니다: {path}", {{"path", path_text(imported)}});
    }

    // 7. The remembered choice, with the command line's roaster in its place.
    Json saved_choice = settings->get("dashboard_selection", Json::object());
    if (!saved_choice.is_object()) saved_choice = Json::object();
    if (options.roaster_id) saved_choice["roaster_id"] = *options.roaster_id;
    if (const auto choice = restore_dashboard_choice(control->profiles, saved_choice)) {
        control->select_roaster(choice->profile.id());
        control->levels->select(qs(choice->level));
        control->set_level(qs(choice->level));
        control->set_load_g(choice->load_g);
        control->queue_panel->set_quantity(round_half_even(choice->load_g / 1000.0, 2), 1);
    }

    // 8. Only now is a selection change remembered, so the restore writes nothing.
    _refresh_dashboard_visibility();
    connect(control, &ControlScreen::selectionChanged, this, &MainWindow::_remember_selection);

    // 9-10. Pages and the dashboard's wiring. Screens of later parts of the shell are not offered yet.
    stack->addWidget(control);
    connect(control, &ControlScreen::analysisRequested, this, &MainWindow::show_analysis);
    connect(control, &ControlScreen::startRequested, this, [this](const BatchValues& v) {
        (void)start_from_control(v);   // a refused start was told to the operator
    });
    connect(control, &ControlScreen::cancelRequested, this, [this] { request_cancel_before_charge(); });
    connect(control, &ControlScreen::deviceSettingsDuringRoastRequested, this,
            [this] { request_cancel_before_charge(true); });
    connect(control, &ControlScreen::operateRequested, this, &MainWindow::show_operate);
    connect(control, &ControlScreen::devicesRequested, this, &MainWindow::show_devices);
    connect(control, &ControlScreen::resultSaveRequested, this, [this] {
        (void)save_properties();   // a refused save shows its reason on the result form
    });
    connect(control, &ControlScreen::pendingResultRequested, this, &MainWindow::_load_pending_dashboard_result);
    connect(control, &ControlScreen::roasterChanged, this, [this](const RoasterProfile& p) { connect_roaster(p); });
    _build_devices_page();
    _wire_roaster_wizard();
    // 11. Cloud: the button shows only with a service.
    _wire_cloud();

    // 13. Recovery, queue, settings and About.
    _wire_shell();
    // 14. Machine sync binds the roaster store; its failures come back as an "error" status.
    if (cloud) {
        try {
            cloud->bind_machine_store(store);
        } catch (const std::exception& e) {
            WINDOW_LOG.error("클라우드 장비 동기화를 시작하지 못했습니다", e.what());
        }
    }

    // 15. Connect the dashboard's roaster and show the dashboard.
    if (control->profile) connect_roaster(*control->profile);
    show_control();
    // A settings file that could not be read is kept as it is; the operator learns why nothing is remembered.
    if (settings->load_error()) statusBar()->showMessage(_(*settings->load_error()), 15000);
}

MainWindow::~MainWindow()
{
    // Screens hold their operation by reference: they go first, then the batch and the link.
    for (OperateScreen* screen : findChildren<OperateScreen*>()) delete screen;
    delete batch;
    delete link;
}

// ---- state ----

bool MainWindow::roasting() const { return batch->recording(); }

bool MainWindow::busy() const { return roasting() || queue_active() || batch->pending_save().has_value(); }

bool MainWindow::can_cancel_preparation() const
{
    const RoastOperation* operation = batch->operation();
    if (operation && operation->can_cancel_before_charge()) return true;
    if (!queue || queue->finished()) return false;
    if (queue->state() == QueueState::WAITING || queue->state() == QueueState::PAUSED) return true;
    return operation && _belongs_to_queue(operation) && operation->session.has_event(RoastEvent::DROP) &&
           !queue->stop_after_current() && queue->index() + 1 < queue->config().batches;
}

std::set<std::string> MainWindow::read_dashboard_ids() const
{
    const Json stored = settings->get("dashboard_roasters");
    std::vector<std::string> ids;
    if (stored.is_array()) {
        for (const Json& v : stored)
            if (v.is_string()) ids.push_back(v.get<std::string>());
    } else {
        ids = initial_dashboard_roasters(store.list().profiles);
    }
    return {ids.begin(), ids.end()};
}

// ---- navigation ----

void MainWindow::_remember_selection()
{
    if (!control->profile) return;
    try {
        settings->set("dashboard_selection",
                      Json{{"roaster_id", control->profile->id()},
                           {"level", std::string(to_string(control->level))},
                           {"load_g", round_half_even(control->load_g(), 1)}});
        _settingsSaveTold = false;
    } catch (const std::exception&) {
        // The choice holds for this run; telling it at every click of a failing disk would drown the dashboard.
        if (!_settingsSaveTold) {
            _settingsSaveTold = true;
            WINDOW_LOG.error("설정을 저장하지 못했습니다: " + u8(path_text(settings->path())), current_failure_text());
            statusBar()->showMessage(_("설정을 저장하지 못했습니다 · 고른 값은 이번 실행 동안 유지됩니다"), 15000);
        }
    }
    _refresh_dashboard_visibility();
}

void MainWindow::_refresh_dashboard_visibility()
{
    std::set<std::string> active;
    const RoastOperation* operation = batch->operation();
    if ((operation && roasting()) || queue_active() || batch->pending_save()) {
        if (operation) active.insert(operation->setup.profile.id());
    }
    control->set_dashboard_visibility(_dashboardIds, active);
}

void MainWindow::fit_available_geometry(std::optional<QRect> area)
{
    if (!area) {
        QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
        if (!s) return;
        area = s->availableGeometry();
    }
    const int frame_w = std::max(16, frameGeometry().width() - width());
    const int frame_h = std::max(40, frameGeometry().height() - height());
    const int w = std::max(1, area->width() - frame_w);
    const int h = std::max(1, area->height() - frame_h);
    setMinimumSize(std::min(1000, w), std::min(600, h));
    resize(std::min(1440, w), std::min(900, h));
    move(area->topLeft());
}

void MainWindow::show_control()
{
    _apply_held_profiles();
    control->set_active(roasting(), queue_active());
    link->end_hold();
    if (!busy() && link->profile() && control->profile && !link->matches(*control->profile))
        connect_roaster(*control->profile);
    _refresh_remote_permission();
    _refresh_recovery_files();
    const bool arriving = stack->currentWidget() != control;
    stack->setCurrentWidget(control);
    _refresh_preparation();
    // During a queue the dashboard is opened to weigh the batch just finished while the next one preheats.
    if (arriving) _rest_focus(control, queue_active() ? control->result_weight_out : nullptr);
}

void MainWindow::_rest_focus(QWidget* page, QWidget* target)
{
    // Left alone, the stack hands the focus back to the page's last focused child, often the button that
    // led away (Start): one Space would start the next batch.
    QWidget* to = target && target->isVisibleTo(page) && target->isEnabled() ? target : page;
    to->setFocus(Qt::OtherFocusReason);
}

void MainWindow::show_devices()
{
    if (busy()) {
        statusBar()->showMessage(_("배치·큐를 마친 뒤 장치 설정을 여세요."), 5000);
        return;
    }
    // A test opens its own connection: the window's link lets go of the roaster first (show_control reconnects).
    _let_go_of_roaster();
    if (devices) {
        devices->reload(control->profile ? std::optional(control->profile->id()) : std::nullopt);
        stack->setCurrentWidget(devices);
        _rest_focus(devices);
    }
}

void MainWindow::show_operate()
{
    OperateScreen* operate = batch->screen();
    if (!operate) return;
    stack->setCurrentWidget(operate);
    // The page change leaves the focus on the page's first button, or on none at all: the screen takes it,
    // so its keys act at once and Space or Return presses nothing.
    operate->setFocus(Qt::OtherFocusReason);
}

void MainWindow::show_analysis()
{
    // Also during a batch: the archive is read on the screen's own worker.
    AnalysisScreen* page = analysis_screen();
    page->reload();
    stack->setCurrentWidget(page);
    _rest_focus(page);
}

AnalysisScreen* MainWindow::analysis_screen()
{
    if (_analysis) return _analysis;
    // Made inside the stack, like every page: moved into it later its tree would be restyled once more.
    _analysis = new AnalysisScreen(save_dir, *library, stack, _data_dir);
    _analysis->setObjectName(QStringLiteral("analysis"));
    stack->addWidget(_analysis);
    connect(_analysis, &AnalysisScreen::backRequested, this, &MainWindow::show_control);
    connect(_analysis, &AnalysisScreen::referenceSaved, control, [this] { control->refresh_references(); });
    connect(_analysis->detail, &LogDetail::saveRequested, this,
            [this](const RoastLog& log, const QString& path) { save_detail_edits(log, to_path(path)); });
    // Also without a service: the request then ends at once.
    connect(_analysis->detail, &LogDetail::cloudReferenceRequested, this,
            [this](const RoastLog& log, const QString& path) { _pin_cloud_reference(log, QVariant(path)); });
    _refresh_cloud_reference_access();
    return _analysis;
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (_analysis || _analysis_prefetch_armed) return;
    if (QWindow* handle = windowHandle()) {
        _analysis_prefetch_armed = true;
        handle->installEventFilter(this);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The first frame is drawn while the expose is handled; the page is built at the next turn of the loop,
    // unless the window was closed before it came.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && !_closing) (void)analysis_screen();
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // A key that no widget took, or that came with no focus widget at all, still reaches the shown batch screen.
    OperateScreen* operate = batch->screen();
    if (operate && stack->currentWidget() == operate && operate->take_key(event)) return;
    QMainWindow::keyPressEvent(event);
}

void MainWindow::show_logged_error(const QString& message) { statusBar()->showMessage(_(message), 15000); }

// ---- device link ----

void MainWindow::connect_roaster(const RoasterProfile& profile)
{
    if (roasting()) return;
    link->drop();
    link->end_hold();
    control->set_remote_permission(false);
    _refresh_cloud_notice();
    _tell_cloud_machine(profile);
    if (const auto status = link->build(profile)) control->set_connection(status->state, status->message);
}

void MainWindow::_let_go_of_roaster()
{
    link->let_go();
    control->set_connection(QStringLiteral("stopped"), QString());
}

void MainWindow::_refresh_remote_permission()
{
    control->set_remote_permission(control->profile && link->can_write_any(*control->profile));
}

void MainWindow::_device_state_changed(const RoasterProfile& profile, const QString& state, const QString& message)
{
    control->set_connection(state, message);
    if (state == QLatin1String("connected") && cloud) {
        RoasterProfile connected = profile;
        try {
            cloud->machine_connected(connected, store);
        } catch (const std::exception& e) {
            WINDOW_LOG.error("연결 기록을 남기지 못했습니다: " + profile.id(), e.what());
        }
        if (control->profile && control->profile->id() == profile.id()) _tell_cloud_machine(connected);
    }
    _refresh_remote_permission();
    _refresh_preparation();
    WINDOW_LOG.info("장치 연결 상태: " + profile.id() + " · " + state.toStdString());
}

// ---- batch start ----

void MainWindow::_warn(const QString& title, const QString& text, bool interactive)
{
    const QString t = error_message(title, QStringLiteral("Warning"));
    const QString x = error_message(text, QStringLiteral("The operation could not be completed. Check the details and try again."));
    if (interactive) show_warning(this, t, x);
    else statusBar()->showMessage(t + QStringLiteral(" · ") + x, 15000);
}

bool MainWindow::_require_connection_test(const RoasterProfile& profile, bool interactive)
{
    if (profile.connection_tested()) return true; // "연결 확인됨"
    _warn(QStringLiteral("연결 시험 필요"),
          QStringLiteral("연결 시험을 완료한 뒤 로스팅을 시작하세요. 장치 설정에서 연결 정보를 확인하고 '연결 시험'을 누르세요."),
          interactive);
    if (interactive && !busy()) show_devices();
    return false;
}

bool MainWindow::start_from_control(const BatchValues& values)
{
    if (queue_active()) {
        show_warning(this, _("시작할 수 없습니다"), _("배치 큐가 진행 중입니다. 큐를 마치거나 중지한 뒤 시작하세요."));
        return false;
    }
    if (!_require_connection_test(values.profile, true)) return false;
    if (!link->matches(values.profile)) connect_roaster(values.profile);
    RunSetup setup = run_setup(values);
    setup.batch_number = _next_batch_number();
    return start_batch(std::move(setup), true);
}

bool MainWindow::start_batch(RunSetup setup, bool interactive)
{
    return batch->start(std::move(setup), interactive, control ? control->ceroffee_program : QString());
}

void MainWindow::_wire_batch()
{
    BatchRunner::Context c;
    c.stack = stack;
    c.window = this;
    c.link = link;
    c.uploads = uploads.get();
    c.clock = _clock;
    c.save_dir = save_dir;
    c.speed = speed;
    c.connect_device = connect_device;
    c.warn = [this](const QString& title, const QString& text, bool interactive) { _warn(title, text, interactive); };
    c.require_connection_test = [this](const RoasterProfile& p, bool interactive) {
        return _require_connection_test(p, interactive);
    };
    c.save_snapshot = [this](const RoastOperation* op) { _save_recovery(op); };
    c.drop_snapshot = [this](const QString& roast_id) { (void)_remove_recovery_reported(roast_id); };   // reports its failure
    c.program_confirmed = [this](const RunSetup& setup, const ProgramStart& program) {
        _remember_queue_program(setup, program);
    };
    batch = new BatchRunner(std::move(c), this);
    connect(batch, &BatchRunner::startAttempted, cancel_notice, &QWidget::hide);
    connect(batch, &BatchRunner::unsavedBatchWaits, this, &MainWindow::show_operate);
    connect(batch, &BatchRunner::screenMade, this, &MainWindow::_batch_screen_made);
    connect(batch, &BatchRunner::eventsChanged, this, &MainWindow::_refresh_preparation);
    connect(batch, &BatchRunner::dropped, this, &MainWindow::_prepare_after_drop);
    connect(batch, &BatchRunner::dropUndone, this, &MainWindow::_refresh_queue);
    connect(batch, &BatchRunner::saveFailed, this, [this] {
        _refresh_recovery_files();
        _refresh_preparation();
    });
    connect(batch, &BatchRunner::saved, this, &MainWindow::_batch_saved);
}

void MainWindow::_batch_screen_made(OperateScreen* screen)
{
    connect(screen, &OperateScreen::finishRequested, this, [this] {
        (void)finish_batch(true, true);   // a failed save was told and stays pending for the next press
    });
    connect(screen, &OperateScreen::backRequested, this, &MainWindow::show_control);
    connect(screen, &OperateScreen::cancelRequested, this, [this] { request_cancel_before_charge(); });
    connect(screen, &OperateScreen::programStartFailed, this, &MainWindow::_program_start_failed);
    connect(screen, &OperateScreen::reconnectRequested, this, [this] {
        (void)reconnect_before_charge();   // a failed reconnection was told; the batch keeps its link
    });
    connect(screen, &OperateScreen::deviceSettingsRequested, this, [this] { request_cancel_before_charge(true); });
    connect(screen, &OperateScreen::safetyChanged, this, &MainWindow::_refresh_safety_band);
    show_operate();
    _refresh_recovery_files();
    _refresh_preparation();
}

// ---- batch end ----

void MainWindow::_prepare_after_drop()
{
    RoastOperation* op = batch->operation();
    if (!batch->screen() || !op) return;
    if (_prepare_next_batch(op)) return;
    // Without a queue to continue, the roaster gets the plan's finish values.
    batch->prepare_finish();
    _drop_seen = DropSeen{op, _clock()};
    _refresh_queue();
}

std::optional<std::filesystem::path> MainWindow::finish_batch(bool interactive, bool advance_queue)
{
    const auto done = batch->finish(interactive);
    if (!done) return std::nullopt;
    const std::filesystem::path& path = done->path;
    statusBar()->showMessage(_("저장됨 · {path}", {{"path", path_text(path)}}), 8000);
    if (done->upload_error)
        statusBar()->showMessage(_("저장됨 · {path} · 업로드 대기열에 넣지 못했습니다: {ex} · 자동으로 다시 시도합니다",
                                   {{"path", path_text(path)}, {"ex", *done->upload_error}}),
                                 15000);
    show_control();
    // The roasted weight is what the operator types next.
    _rest_focus(control, control->result_weight_out);
    _finish_queue_controls();
    if (advance_queue && queue && queue->ready()) _start_next_in_queue();
    return path;
}

void MainWindow::_batch_saved(const RoastLog& log, const std::filesystem::path& path, bool interactive)
{
    _roasts_tally->refresh();   // for the next batch's number
    _refresh_recovery_files();
    saved.push_back(path);
    const bool queued = queue && queue->state() == QueueState::ROASTING && _belongs_to_queue(batch->operation());
    if (queued) {
        queue->batch_finished(log, path_text(path));
        _refresh_queue();
    }
    if (control->set_last_log(log, interactive)) {
        last_log = log;
        last_path = path;
        _pending_dashboard_result.reset();
    } else {
        _pending_dashboard_result = std::make_pair(log, path);
    }
}

// ---- cancel and reconnect before charge ----

void MainWindow::_refresh_preparation()
{
    // The batch or queue may just have ended: a roaster list held back meanwhile applies now.
    _apply_held_profiles();
    _refresh_dashboard_visibility();
    control->set_active(roasting(), queue_active());
    DeviceLink* current = link->current();
    control->set_preparation(can_cancel_preparation(), queue_active(), !current || current->state() != PollerState::CONNECTED);
    if (OperateScreen* operate = batch->screen()) operate->refresh_preparation();
}

void MainWindow::request_cancel_before_charge(bool open_settings)
{
    if (!can_cancel_preparation() || _cancelling) return;
    _cancelling = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_cancelling};
    QString text = _("예열을 취소하고 대시보드로 돌아갈까요? 이 배치는 기록하지 않습니다.");
    if (queue_active()) text += QStringLiteral("\n\n") + _("큐도 멈춥니다 · 남은 배치는 시작하지 않습니다.");
    if (batch->operation() && batch->operation()->ceroffee())
        text += QStringLiteral("\n\n") + _("로스터기는 예열을 계속합니다. 로스터기 화면에서 정지하세요");
    // A refused cancel was told to the operator, who may ask again.
    if (ask_yes_no(this, _("로스팅 취소"), text)) (void)cancel_before_charge(open_settings, true);
}

bool MainWindow::cancel_before_charge(bool open_settings, bool interactive)
{
    if (!can_cancel_preparation()) {
        _warn(QStringLiteral("취소할 수 없습니다"), QStringLiteral("투입 전 예열 중일 때만 취소할 수 있습니다."), interactive);
        return false;
    }
    const RoastOperation* operation = batch->operation();
    if (operation && operation->session.has_event(RoastEvent::DROP) && (operation->session.recording() || batch->pending_save())) {
        if (!finish_batch(interactive, false)) {
            _warn(QStringLiteral("취소 보류"), QStringLiteral("앞 배치를 저장하지 못했습니다. 저장 공간을 확인하고 다시 취소하세요."),
                  interactive);
            return false;
        }
    }
    const BatchRunner::Cancelled cancelled = batch->cancel_preparation();
    if (queue_active()) {
        queue->cancel_preparation();
        queue_timer->stop();
        _finish_queue_controls();
    }
    _drop_seen.reset();
    batch->retire();
    _refresh_queue();
    _refresh_safety_band();
    show_control();
    _rest_focus(control);
    QString message = _("투입 전 로스팅을 취소했습니다 · 기록하지 않았습니다");
    if (cancelled.ceroffee) message += QStringLiteral(" · ") + _("로스터기는 예열을 계속합니다. 로스터기 화면에서 정지하세요");
    statusBar()->showMessage(message, 10000);
    if (cancelled.remote)
        cancel_notice->show_message(_("제어 해제"),
                                    cancelled.simulated ? _("시뮬레이터는 취소 전 화력·배기·드럼 속도를 그대로 유지합니다. 다음 배치는 그 열에서 시작합니다")
                                                        : _("원격 제어를 해제했습니다. 기기의 화력·배기·드럼 속도를 직접 확인하세요"),
                                    {}, QStringLiteral("warn"));
    if (open_settings) show_devices();
    return true;
}

bool MainWindow::reconnect_before_charge()
{
    if (!can_cancel_preparation() || !batch->reconnect()) return false;
    _refresh_remote_permission();
    _refresh_preparation();
    return true;
}

void MainWindow::_program_start_failed(const QString& message)
{
    if (!batch->operation() || !batch->operation()->ceroffee() || !can_cancel_preparation()) return;
    (void)cancel_before_charge(false, false);   // a refusal is on the status bar; the notice tells the failed start
    cancel_notice->show_message(_("세로피 프로그램 시작"), message, {}, QStringLiteral("warn"));
    statusBar()->showMessage(message, 15000);
}

} // namespace kt
