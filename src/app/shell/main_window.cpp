#include "app/shell/main_window.h"

#include "cloud/cloud_service.h"
#include "app/shell/upload_handover.h"
#include "core/pyformat.h"
#include "core/clock.h"
#include "core/failure_report.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "devices/device_link.h"
#include "devices/driver_registry.h"
#include "engine/plan_model.h"
#include "engine/roast_diagnostics.h"
#include "engine/roast_library.h"
#include "logfile/ktlog.h"
#include "catalog/dashboard_policy.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "ui/analysis/analysis_screen.h"
#include "ui/analysis/log_detail.h"
#include "ui/kit/catalog_labels.h"
#include "ui/dashboard/control_screen.h"
#include "ui/setup/device_settings.h"
#include "ui/kit/dialogs.h"
#include "app/shell/log_naming.h"
#include "ui/operate/operate_screen.h"
#include "app/shell/recovery_writer.h"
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
#include <QUuid>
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

bool is_simulator(const RoasterProfile& p) { return p.connection().driver == "simulator"; }

// Both name one existing file or folder; false when either is missing.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

// A profile's connection as its link is built: the simulator also learns the run's speed and the heating method.
ConnectionConfig link_connection(const RoasterProfile& profile, double speed)
{
    ConnectionConfig conn = profile.connection();
    if (is_simulator(profile)) {
        conn.params["speed"] = speed;
        conn.params["method"] = std::string(to_string(profile.method()));
    }
    return conn;
}

double link_interval(const RoasterProfile& profile, double speed)
{
    const double interval = profile.data().sampling_interval;
    return is_simulator(profile) ? interval / speed : interval;
}


} // namespace

MainWindow::MainWindow(ProfileStore& profile_store, Options options, QWidget* parent)
    : QMainWindow(parent), store(profile_store)
{
    // 1-2. Title, geometry, arguments, folders, settings, theme.
    setWindowTitle(QStringLiteral("Kalvo Torvela " KT_VERSION));
    setObjectName(QStringLiteral("main_window"));
    _fit_available_geometry();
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

    _sweep_interrupted_saves(options.save_dir ? *options.save_dir / "imported" : app_data_dir() / "imported");

    // 4. The recovery writer and the two timers.
    _recovery_writer = new RecoveryWriter(this);
    connect(_recovery_writer, &RecoveryWriter::saveFailed, this, &MainWindow::_recovery_save_failed);
    queue_timer = new QTimer(this);
    queue_timer->setInterval(1000);
    connect(queue_timer, &QTimer::timeout, this, &MainWindow::_queue_tick);
    recovery_timer = new QTimer(this);
    recovery_timer->setInterval(30000);
    connect(recovery_timer, &QTimer::timeout, this, &MainWindow::_autosave_recovery);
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
    new PageChangeGuard(stack);
    safety_band->hide();
    cancel_notice->hide();
    column->addWidget(safety_band);
    column->addWidget(cancel_notice);
    column->addWidget(stack, 1);
    setCentralWidget(central);
    connect(safety_band->action, &QPushButton::clicked, this, &MainWindow::show_operate);
    connect(stack, &QStackedWidget::currentChanged, this, [this](int) { _refresh_safety_band(); });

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
        control->_set_level(qs(choice->level));
        control->set_load_g(choice->load_g);
    }

    // 8. Only now is a selection change remembered, so the restore writes nothing.
    _refresh_dashboard_visibility();
    connect(control, &ControlScreen::selectionChanged, this, &MainWindow::_remember_selection);

    // 9-10. Pages and the dashboard's wiring. Screens of later parts of the shell are not offered yet.
    stack->addWidget(control);
    connect(control, &ControlScreen::analysisRequested, this, &MainWindow::show_analysis);
    connect(control, &ControlScreen::startRequested, this, [this](const BatchValues& v) { start_from_control(v); });
    connect(control, &ControlScreen::cancelRequested, this, [this] { request_cancel_before_charge(); });
    connect(control, &ControlScreen::deviceSettingsDuringRoastRequested, this,
            [this] { request_cancel_before_charge(true); });
    connect(control, &ControlScreen::operateRequested, this, &MainWindow::show_operate);
    connect(control, &ControlScreen::devicesRequested, this, &MainWindow::show_devices);
    connect(control, &ControlScreen::resultSaveRequested, this, [this] { save_properties(); });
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
    // Screens hold their operation by reference: they go first.
    for (OperateScreen* screen : findChildren<OperateScreen*>()) delete screen;
    if (link) {
        (void)link->stop(0.3);
        delete link.data();
    }
    for (const auto& old : _old_links)
        if (old) delete old.data();
}

// ---- state ----

bool MainWindow::roasting() const { return operation && operation->session.recording(); }

bool MainWindow::busy() const { return roasting() || queue_active() || pending_save.has_value(); }

bool MainWindow::can_cancel_preparation() const
{
    if (operation && operation->can_cancel_before_charge()) return true;
    if (!queue || queue->finished()) return false;
    if (queue->state() == QueueState::WAITING || queue->state() == QueueState::PAUSED) return true;
    return operation && _belongs_to_queue(operation.get()) && operation->session.has_event(RoastEvent::DROP) &&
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
    if ((operation && roasting()) || queue_active() || pending_save) {
        if (operation) active.insert(operation->setup.profile.id());
    }
    control->set_dashboard_visibility(_dashboardIds, active);
}

void MainWindow::_fit_available_geometry(std::optional<QRect> area)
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
    _link_let_go = false;
    if (!busy() && link_profile && control->profile && !_link_matches_profile(*control->profile))
        connect_roaster(*control->profile);
    _refresh_remote_permission();
    _refresh_recovery_files();
    const bool arriving = stack->currentWidget() != control;
    stack->setCurrentWidget(control);
    _refresh_preparation();
    if (arriving) _rest_focus(control);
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
    _drop_link();
    _link_let_go = true;
    control->set_connection(QStringLiteral("stopped"), QString());
    if (devices) {
        devices->reload(control->profile ? std::optional(control->profile->id()) : std::nullopt);
        stack->setCurrentWidget(devices);
        _rest_focus(devices);
    }
}

void MainWindow::show_operate()
{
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
            [this](const RoastLog& log, const QString& path) { _save_detail_edits(log, to_path(path)); });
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
    if (operate && stack->currentWidget() == operate && operate->take_key(event)) return;
    QMainWindow::keyPressEvent(event);
}

void MainWindow::show_logged_error(const QString& message) { statusBar()->showMessage(_(message), 15000); }

// ---- device link ----

void MainWindow::connect_roaster(const RoasterProfile& profile)
{
    if (operation && operation->session.recording()) return;
    _drop_link();
    _link_let_go = false;
    control->set_remote_permission(false);
    _refresh_cloud_notice();
    _tell_cloud_machine(profile);
    if (!has_connection_info(profile.connection())) {
        link_profile = profile;
        control->set_connection(QStringLiteral("stopped"), QStringLiteral("연결 정보 없음 · 장치 설정에서 입력"));
        return;
    }
    std::shared_ptr<Driver> driver;
    try {
        driver = create_driver(link_connection(profile, speed));
    } catch (const DeviceError& e) {
        control->set_connection(QStringLiteral("error"), e.message());
        WINDOW_LOG.info("장치 연결 상태: " + profile.id() + " · error");
        link_profile = profile;
        return;
    }
    DeviceLink* fresh = adopt_link(std::move(driver), profile);
    if (connect_device) {
        fresh->start();
    } else {
        control->set_connection(QStringLiteral("stopped"), QString());
        WINDOW_LOG.info("장치 연결 상태: " + profile.id() + " · stopped");
    }
}

DeviceLink* MainWindow::adopt_link(std::shared_ptr<Driver> driver, const RoasterProfile& profile)
{
    const bool sim = is_simulator(profile);
    auto* fresh = new DeviceLink(std::move(driver), link_interval(profile, speed), this, sim ? speed : 1.0, profile.share());
    // Reports of a link that has since been replaced are dropped.
    QPointer<DeviceLink> guard(fresh);
    connect(fresh, &DeviceLink::stateChanged, this, [this, guard, profile](const QString& state, const QString& msg) {
        if (guard && guard == link) _device_state_changed(profile, state, msg);
    });
    connect(fresh, &DeviceLink::permissionsChanged, this, &MainWindow::_refresh_remote_permission);
    link = fresh;
    link_profile = profile;
    return fresh;
}

void MainWindow::_refresh_remote_permission()
{
    bool any = false;
    if (link && control->profile)
        for (Control c : ALL_CONTROLS) any = any || link->can_write_for(*control->profile, c);
    control->set_remote_permission(any);
}

bool MainWindow::_link_matches_profile(const RoasterProfile& profile) const
{
    if (!link || !link_profile) return false;
    return link->driver().matches_profile(profile) && link_profile->method() == profile.method() &&
           link_profile->data().sampling_interval == profile.data().sampling_interval &&
           link_profile->traits().digest() == profile.traits().digest() &&
           link_profile->connection_status() == profile.connection_status();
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

void MainWindow::_drop_link()
{
    QPointer<DeviceLink> old = link;
    link = nullptr;
    if (!old) return;
    if (old->stop(0.3)) {
        old->deleteLater();
        return;
    }
    _old_links.push_back(old);
    QTimer::singleShot(500, this, &MainWindow::_reap_links);
}

void MainWindow::_reap_links()
{
    std::vector<QPointer<DeviceLink>> still;
    for (const auto& old : _old_links) {
        if (!old) continue;
        if (old->stop(0.1)) old->deleteLater();
        else still.push_back(old);
    }
    _old_links = std::move(still);
    if (!_old_links.empty()) QTimer::singleShot(500, this, &MainWindow::_reap_links);
}

void MainWindow::_refresh_safety_band()
{
    const auto hide_buttons = [this] {
        for (auto& [key, button] : safety_buttons) button->hide();
    };
    if (!operation) {
        safety_band->hide();
        hide_buttons();
        return;
    }
    const auto& active = operation->safety.active();
    const auto& silenced = operation->safety.silenced();
    const QString hold_message = operation->preheat_safety_message.value_or(QString());
    const bool held = operation->preheat_active() && operation->preheat_status().control == "safety_hold" &&
                      !hold_message.isEmpty();
    if ((active.empty() && !held) || (operate && stack->currentWidget() == operate)) {
        safety_band->hide();
        hide_buttons();
        return;
    }
    const QString to_screen = QStringLiteral("운전 화면으로");
    std::vector<AlertBand::Alert> alerts;
    for (const auto& [key, alert] : active) alerts.push_back({qs(key), alert.text});
    if (held && !alerts.empty()) {
        safety_band->show_safety(alerts, {}, to_screen,
                                 _("예열 자동 조절 중지 · 안전 경보: ") + qs(std::to_string(alerts.size())) + _("건"));
        safety_band->setToolTip(_(hold_message));
    } else if (held) {
        safety_band->show_message(QStringLiteral("SAFETY"), _(hold_message),
                                  _("경보가 해제됐습니다 · 운전 화면에서 자동값으로 되돌려 예열을 재개하세요."),
                                  QStringLiteral("error"), to_screen);
    } else {
        safety_band->show_safety(alerts, {}, to_screen);
    }
    for (auto& [key, button] : safety_buttons) {
        const auto it = active.find(key.toStdString());
        button->setVisible(it != active.end());
        button->setEnabled(!silenced.count(key.toStdString()));
        if (it != active.end()) button->setToolTip(_(it->second.text));
    }
}

void MainWindow::_silence_safety(const QString& key)
{
    if (!operate) return;
    operate->_silence_safety(key);
    _refresh_safety_band();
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
    if (!_link_matches_profile(values.profile)) connect_roaster(values.profile);
    RunSetup setup(values.profile);
    setup.level = values.level;
    setup.load_g = values.load_g;
    setup.reference = values.reference;
    setup.reference_name = values.reference_name;
    setup.coffee_label = values.coffee_label;
    setup.title = values.coffee_label;
    setup.coffee_code = values.coffee_code;
    setup.location_code = values.location_code;
    setup.location_label = values.location_label;
    setup.blend = values.blend;
    setup.schedule_id = values.schedule_id;
    if (!values.adjust.is_empty()) setup.adjust = values.adjust;
    setup.preset_id = values.preset_id;
    setup.preset_name = values.preset_name;
    setup.batch_number = next_batch_number(save_dir, {}, recovery_path);
    return start_batch(std::move(setup), true);
}

bool MainWindow::start_batch(RunSetup setup, bool interactive)
{
    _batch_start_connection_pending = false;
    setup.simulator_speed = is_simulator(setup.profile) ? speed : 1.0;
    const QString cannot = QStringLiteral("시작할 수 없습니다");
    if (const QString notice = catalog_revision_notice(setup.profile); !notice.isEmpty()) {
        _warn(QStringLiteral("기종 사양 갱신 필요"), notice, interactive);
        return false;
    }
    if (pending_save) {
        _warn(cannot, QStringLiteral("저장하지 못한 배치가 있습니다. 먼저 '배치 완료 · 저장'을 다시 누르세요."), interactive);
        show_operate();
        return false;
    }
    if (roasting()) {
        _warn(cannot, QStringLiteral("진행 중인 배치가 있습니다."), interactive);
        return false;
    }
    if (!_require_connection_test(setup.profile, interactive)) return false;
    if (!link && has_connection_info(setup.profile.connection())) {
        _warn(cannot, QStringLiteral("로스터기 연결 설정을 확인하세요 (장치 설정)."), interactive);
        return false;
    }
    if (connect_device && link &&
        (link->state() != PollerState::CONNECTED || link->poller().state() != PollerState::CONNECTED)) {
        _batch_start_connection_pending = true;
        _warn(cannot, QStringLiteral("로스터기 연결이 완료된 뒤 로스팅을 시작하세요."), interactive);
        return false;
    }
    _batch_write_count = link ? link->poller().writes_sent() : 0;
    cancel_notice->hide();
    if (setup.profile.connection().driver == "ceroffee" && control) {
        if (!setup.extra.is_object()) setup.extra = Json::object();
        if (!setup.extra.contains("ceroffee_program")) setup.extra["ceroffee_program"] = u8(control->ceroffee_program);
    }

    OperationOptions io;
    const RoasterProfile roaster = setup.profile;
    if (QPointer<DeviceLink> l = link) {
        io.send_control = [l](Control c, double pct) -> SendResult {
            if (!l) return false;
            return l->set_control(c, pct);
        };
        io.send_control_reason = [l](Control c, double pct, const QString& reason) -> SendResult {
            if (!l) return false;
            return l->set_control(c, pct, reason);
        };
        io.notify_device = [l](RoastEvent e) {
            if (l) l->notify_event(e);
        };
        io.can_write = [l, roaster](Control c) { return l && l->can_write_for(roaster, c); };
        io.send_action = [l](DeviceAction a, const OperationActionValue& v, const QString& reason) {
            if (!l) return false;
            if (const auto* text = std::get_if<std::string>(&v)) return l->request_action(a, *text, reason);
            return l->request_action(a, ActionValue(std::get<ProgramStart>(v)), reason);
        };
        io.can_action = [l, roaster](DeviceAction a) { return l && l->can_action_for(roaster, a); };
    } else {
        io.can_write = [](Control) { return false; };
    }
    // Construction errors (interval, plan) reach the error report; nothing of the window has changed yet.
    auto fresh = std::make_unique<RoastOperation>(std::move(setup), std::move(io));
    std::optional<ProgramStart> program;
    if (fresh->ceroffee()) {
        program = std::exchange(next_ceroffee_program, std::nullopt);
        if (!program) program = confirm_ceroffee_program(*fresh, interactive);
        if (!program) return false;
        _remember_queue_program(fresh->setup, *program);
    }
    // The next batch of a queue prepared on the previous screen after its DROP takes over its preheat and alarm.
    std::shared_ptr<PreheatAlarm> carried_alarm;
    if (operate && operation && operation->setup.profile.id() == fresh->setup.profile.id() &&
        operate->_post_drop_next == std::make_pair(fresh->setup.batch_number, fresh->plan.charge_temp)) {
        fresh->inherit_preheat(*operation);
        if (operation->profile.data().preheat_alarm_min == fresh->profile.data().preheat_alarm_min)
            carried_alarm = operate->preheat_alarm;
    }
    try {
        if (program) {
            if (!begin_ceroffee_program(*fresh, *program, interactive)) return false;
        } else {
            fresh->start();
        }
    } catch (const OperationBlocked& e) {
        _warn(cannot, e.message(), interactive);
        return false;
    }
    if (carried_alarm) carried_alarm->handoff(OperateScreen::preheat_context(*fresh));
    _active_roast_id = kt::new_roast_id().toStdString();
    _roast_id_removed = false;
    _post_drop_op = nullptr;
    _post_drop_signature.reset();
    RoastOperation* op = fresh.get();
    op->add_listener([this, op](std::string_view kind) { _operation_changed(op, kind); });

    retire_batch();
    operation = std::move(fresh);
    OperateScreen::Options screen_options;
    screen_options.clock = _clock;
    screen_options.curve_diagnosis = [](const CurveInput& in) {
        return diagnose_curve(in.times, in.ror, in.fc_time, in.drop_time, in.tp_time, nullptr, &in.bt, &in.et);
    };
    auto* screen = new OperateScreen(*operation, link.data(), stack, carried_alarm, std::move(screen_options));
    screen->setObjectName(QStringLiteral("operate_screen"));
    connect(screen, &OperateScreen::finishRequested, this, [this] { finish_batch(true, true); });
    connect(screen, &OperateScreen::backRequested, this, &MainWindow::show_control);
    connect(screen, &OperateScreen::cancelRequested, this, [this] { request_cancel_before_charge(); });
    connect(screen, &OperateScreen::programStartFailed, this, &MainWindow::_program_start_failed);
    connect(screen, &OperateScreen::reconnectRequested, this, [this] { reconnect_before_charge(); });
    connect(screen, &OperateScreen::deviceSettingsRequested, this, [this] { request_cancel_before_charge(true); });
    connect(screen, &OperateScreen::safetyChanged, this, &MainWindow::_refresh_safety_band);
    operate = screen;
    stack->addWidget(screen);
    show_operate();
    _refresh_recovery_files();
    _refresh_preparation();
    if (link) link->prepare_batch(operation->setup.load_g);
    WINDOW_LOG.info("로스팅 배치 시작: " + *_active_roast_id);
    return true;
}

void MainWindow::retire_batch()
{
    OperateScreen* old = operate.data();
    operate = nullptr;
    std::shared_ptr<RoastOperation> old_op(operation.release());
    if (!old) return;
    old->shutdown();
    stack->removeWidget(old);
    // The operation goes with the last reference: the slot object of this connection, dropped after destroyed.
    connect(old, &QObject::destroyed, this, [old_op] {});
    old->deleteLater();
}

// ---- batch end ----

void MainWindow::_operation_changed(const RoastOperation* op, std::string_view kind)
{
    if (kind != "events" || op != operation.get()) return;
    _refresh_preparation();
    if (operation->session.has_event(RoastEvent::CHARGE)) {
        // A CHARGE marked again after its undo is a new roast: its id was blocked with the removed snapshot.
        if (_roast_id_removed) {
            _active_roast_id = kt::new_roast_id().toStdString();
            _roast_id_removed = false;
        }
        _save_recovery(operation.get());
    } else if (_active_roast_id && !_roast_id_removed) {
        _remove_recovery_reported(qs(*_active_roast_id));
        _roast_id_removed = true;
    }
    if (operation->session.has_event(RoastEvent::DROP)) {
        _prepare_after_drop(operation.get());
    } else if (_post_drop_op == operation.get()) {
        operation->resume_roasting_controls();
        _post_drop_op = nullptr;
        _post_drop_signature.reset();
        if (operate) operate->set_post_drop_next(std::nullopt, std::nullopt);
        _refresh_queue();
    }
}

void MainWindow::_prepare_after_drop(RoastOperation* op)
{
    if (!operate || op != operation.get()) return;
    if (_prepare_next_batch(op)) return;
    // Without a queue to continue, the roaster gets the plan's finish values, once per set of values.
    const PhaseSetting finish = op->plan.setting(PlanPhase::FINISH);
    const std::map<Control, double> values{{Control::HEAT, finish.heat}, {Control::AIR, finish.air},
                                           {Control::DRUM, finish.drum}};
    const Json signature{reinterpret_cast<std::uintptr_t>(op), nullptr, nullptr,
                         Json::array({Json::array({"heat", finish.heat}), Json::array({"air", finish.air}),
                                      Json::array({"drum", finish.drum})}),
                         "finish"};
    if (!_post_drop_signature || *_post_drop_signature != signature) op->prepare_after_drop(values, PlanPhase::FINISH);
    operate->set_post_drop_next(std::nullopt, std::nullopt);
    _post_drop_op = op;
    _post_drop_signature = signature;
    _drop_seen = DropSeen{op, _clock()};
    _refresh_queue();
}

std::optional<std::filesystem::path> MainWindow::finish_batch(bool interactive, bool advance_queue)
{
    if (!operation || _finishing || !operation->session.has_event(RoastEvent::DROP)) return std::nullopt;
    const bool ours = pending_save && pending_save->operation == operation.get();
    if (!operation->session.recording() && !ours) return std::nullopt;
    _finishing = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_finishing};

    if (!ours) {
        operation->stop();
        Json extras = Json::object();
        if (_active_roast_id) extras["roast_id"] = *_active_roast_id;
        RoastLog log = operation->to_log(extras);
        const auto path = save_dir / to_path(log_filename(operation->setup.batch_prefix, operation->setup.batch_number));
        pending_save = PendingSave{operation.get(), std::move(log), path};
        _refresh_recovery_files();
    }
    try {
        std::filesystem::create_directories(save_dir);
        uploads->promise(pending_save->path);
        write_log(pending_save->path, pending_save->log);
    } catch (const std::exception& e) {
        _warn(QStringLiteral("저장 실패"),
              _("로그를 저장하지 못했습니다. 저장 공간을 확인한 뒤 다시 누르세요. {ex}", {{"ex", error_text(e)}}), interactive);
        _refresh_preparation();
        return std::nullopt;
    }
    const RoastLog log = pending_save->log;
    const std::filesystem::path path = pending_save->path;
    pending_save.reset();
    _remove_recovery_reported(log.roast_id);
    _active_roast_id.reset();
    _refresh_recovery_files();
    saved.push_back(path);
    WINDOW_LOG.info("로스트 로그 저장 완료: " + u8(path_text(path.filename())));
    const bool queued = queue && queue->state() == QueueState::ROASTING && _belongs_to_queue(operation.get());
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
    // The file is written: a queue that cannot take it yet takes it at a later cloud report.
    QString cloud_error;
    const bool cloud_failed = !uploads->hand_over(log, path, operation->setup.profile.name(), false, &cloud_error);
    statusBar()->showMessage(_("저장됨 · {path}", {{"path", path_text(path)}}), 8000);
    if (cloud_failed)
        statusBar()->showMessage(_("저장됨 · {path} · 업로드 대기열에 넣지 못했습니다: {ex} · 자동으로 다시 시도합니다",
                                   {{"path", path_text(path)}, {"ex", cloud_error}}),
                                 15000);
    show_control();
    // The roasted weight is what the operator types next.
    _rest_focus(control, control->result_weight_out);
    _finish_queue_controls();
    if (advance_queue && queue && queue->ready()) _start_next_in_queue();
    return path;
}

bool MainWindow::save_properties()
{
    if (!last_log || !last_path) return false;
    const ControlScreen::ResultValues v = control->_result_values();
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
    if (!_persist_log_edit(std::move(edited), *last_path)) return false;
    control->show_result_saved();
    return true;
}

bool MainWindow::_persist_log_edit(RoastLog log, const std::filesystem::path& path)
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
        control->set_last_log(log, false);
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

void MainWindow::_save_detail_edits(const RoastLog& log, const std::filesystem::path& path)
{
    if (_persist_log_edit(log, path)) analysis_screen()->detail->save_completed(log);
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

// ---- cancel and reconnect before charge ----

void MainWindow::_refresh_preparation()
{
    // The batch or queue may just have ended: a roaster list held back meanwhile applies now.
    _apply_held_profiles();
    _refresh_dashboard_visibility();
    control->set_active(roasting(), queue_active());
    control->set_preparation(can_cancel_preparation(), queue_active(), !link || link->state() != PollerState::CONNECTED);
    if (operate) operate->refresh_preparation();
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
    if (operation && operation->ceroffee()) text += QStringLiteral("\n\n") + _("로스터기는 예열을 계속합니다. 로스터기 화면에서 정지하세요");
    if (ask_yes_no(this, _("로스팅 취소"), text)) cancel_before_charge(open_settings, true);
}

bool MainWindow::_remember_remote_writes()
{
    if (!operation) return false;
    if (link && link->poller().writes_sent() > _batch_write_count)
        operation->remote_write_sent = true;
    return operation->remote_write_sent;
}

bool MainWindow::cancel_before_charge(bool open_settings, bool interactive)
{
    if (!can_cancel_preparation()) {
        _warn(QStringLiteral("취소할 수 없습니다"), QStringLiteral("투입 전 예열 중일 때만 취소할 수 있습니다."), interactive);
        return false;
    }
    if (operation && operation->session.has_event(RoastEvent::DROP) && (operation->session.recording() || pending_save)) {
        if (!finish_batch(interactive, false)) {
            _warn(QStringLiteral("취소 보류"), QStringLiteral("앞 배치를 저장하지 못했습니다. 저장 공간을 확인하고 다시 취소하세요."),
                  interactive);
            return false;
        }
    }
    const bool ceroffee = operation && operation->ceroffee();
    // A simulated roaster keeps the heat it was given, as a real one does: the next start begins from it.
    const bool simulated = operation ? is_simulator(operation->setup.profile) : (link && link->driver().simulated());
    bool remote = _remember_remote_writes();
    if (link) {
        link->discard_commands();
        remote = _remember_remote_writes();
    }
    if (operation && operation->can_cancel_before_charge()) operation->cancel_before_charge();
    if (_active_roast_id) _remove_recovery_reported(qs(*_active_roast_id));
    _active_roast_id.reset();
    if (queue_active()) {
        queue->cancel_preparation();
        queue_timer->stop();
        _finish_queue_controls();
    }
    _post_drop_op = nullptr;
    _post_drop_signature.reset();
    _drop_seen.reset();
    retire_batch();
    _refresh_queue();
    _refresh_safety_band();
    show_control();
    _rest_focus(control);
    QString message = _("투입 전 로스팅을 취소했습니다 · 기록하지 않았습니다");
    if (ceroffee) message += QStringLiteral(" · ") + _("로스터기는 예열을 계속합니다. 로스터기 화면에서 정지하세요");
    statusBar()->showMessage(message, 10000);
    if (remote)
        cancel_notice->show_message(_("제어 해제"),
                                    simulated ? _("시뮬레이터는 취소 전 화력·배기·드럼 속도를 그대로 유지합니다. 다음 배치는 그 열에서 시작합니다")
                                              : _("원격 제어를 해제했습니다. 기기의 화력·배기·드럼 속도를 직접 확인하세요"),
                                    {}, QStringLiteral("warn"));
    if (open_settings) show_devices();
    return true;
}

bool MainWindow::reconnect_before_charge()
{
    if (!can_cancel_preparation() || !link || !operation) return false;
    const RoasterProfile roaster = operation->setup.profile;
    _remember_remote_writes();
    std::optional<double> origin = link->poller().time_origin();
    if (origin && *origin == 0.0) origin.reset();
    std::shared_ptr<Driver> driver;
    try {
        driver = create_driver(link_connection(roaster, speed));
    } catch (const DeviceError& e) {
        _warn(QStringLiteral("다시 연결 실패"), e.message(), false);
        return false;
    }
    link->discard_commands();
    _remember_remote_writes();
    _drop_link();
    DeviceLink* fresh = adopt_link(std::move(driver), roaster);
    _batch_write_count = 0;
    if (operate) operate->attach_link(fresh);
    if (connect_device) fresh->start(origin);
    _refresh_remote_permission();
    _refresh_preparation();
    return true;
}

void MainWindow::_program_start_failed(const QString& message)
{
    if (!operation || !operation->ceroffee() || !can_cancel_preparation()) return;
    cancel_before_charge(false, false);
    cancel_notice->show_message(_("세로피 프로그램 시작"), message, {}, QStringLiteral("warn"));
    statusBar()->showMessage(message, 15000);
}

} // namespace kt
