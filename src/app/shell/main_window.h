#pragma once
// The application window: the page stack with the dashboard and the operate screen of the current batch, the
// keyboard focus, the safety band and the cancel notice above the pages, and the wiring between the parts (the
// dashboard's link, the batch, the queue, recovery, uploads, the cloud). Screens never call it; it connects their
// signals to its slots and drives them through their public methods. Main thread only.

#include "core/json_text.h"
#include "engine/roast_operation.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <QDateTime>
#include <QMainWindow>
#include <QVariant>
#include <QPointer>
#include <QRect>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QStackedWidget;
class QPushButton;
class QTimer;


namespace kt {

// Set in the environment of the process a language restart starts: it waits for the data folder's lock.
inline constexpr const char* RESTARTED_ENV = "KALVO_TVL_RESTARTED";

class AlertBand;
class AnalysisScreen;
class AppSettingsDialog;
class BatchRunner;
class CloudService;
class DashboardLink;
class UploadHandover;
class BatchQueue;
class RecoveryWriter;
class RoastsSweep;
class RoastsTally;
class ControlScreen;
class DeviceLink;
class DeviceSettingsScreen;
class RoasterWizard;
class Driver;
class OperateScreen;
class ProfileLibrary;
class ProfileStore;
class Settings;
struct BatchValues;

// The operate screen's queue position: "BATCH {index}/{count} · 남은 약 {minutes}분", the remaining seconds shown in
// whole minutes rounded half to even; `index` counts from 0.
QString queue_status_text(std::int64_t index, std::int64_t count, double eta_s);

struct MainWindowOptions {
    double speed = 1.0;                               // simulator speed factor
    std::optional<std::filesystem::path> save_dir;    // absent: the roasts folder
    std::optional<std::string> roaster_id;            // absent: the remembered roaster
    bool connect_device = true;                       // false: links are built, never started
    std::optional<std::filesystem::path> recovery_path;
    Settings* settings = nullptr;                     // absent: settings.json in save_dir, else the default
    std::function<double()> clock;                    // monotonic seconds for the queue; absent: the system's
    CloudService* cloud = nullptr;                    // absent: no cloud; every cloud step is skipped
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using Options = MainWindowOptions;
    explicit MainWindow(ProfileStore& store, Options options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- state ----
    bool roasting() const;
    bool queue_active() const;
    bool busy() const;
    bool can_cancel_preparation() const;
    // The close went through its questions: the window is stopping its threads.
    bool closing() const { return _closing; }

    // ---- pages ----
    void fit_available_geometry(std::optional<QRect> area = std::nullopt);
    void show_control();
    void show_devices();
    void show_operate();
    void show_analysis();
    void show_app_settings();
    void show_about();
    void show_logged_error(const QString& message);
    // The analysis page, built at its first use or at the first idle moment after the window is first exposed:
    // most of a start-up's widget work is for a page the operator does not see first.
    AnalysisScreen* analysis_screen();
    bool analysis_built() const { return _analysis != nullptr; }

    // ---- the dashboard's roaster and its batch ----
    void connect_roaster(const RoasterProfile& profile);
    [[nodiscard]] bool start_from_control(const BatchValues& values);
    [[nodiscard]] bool start_batch(RunSetup setup, bool interactive = true);
    [[nodiscard]] std::optional<std::filesystem::path> finish_batch(bool interactive = true, bool advance_queue = true);
    void request_cancel_before_charge(bool open_settings = false);
    [[nodiscard]] bool cancel_before_charge(bool open_settings = false, bool interactive = false);
    [[nodiscard]] bool reconnect_before_charge();

    // ---- results and edits of saved logs (main_window_results.cpp) ----
    [[nodiscard]] bool save_properties();
    [[nodiscard]] bool persist_log_edit(RoastLog log, const std::filesystem::path& path);
    void save_detail_edits(const RoastLog& log, const std::filesystem::path& path);
    // A roast log of this program's own batches: a file directly in `save_dir`.
    bool is_own_log(const std::filesystem::path& path) const;

    // ---- crash recovery (main_window_recovery.cpp) ----
    static constexpr std::size_t MAX_SAVED_ROAST_CANDIDATES = 20;
    [[nodiscard]] std::optional<std::filesystem::path> restore_recovery();
    void discard_recovery();
    void autosave_recovery();
    // The snapshots an earlier run left, oldest first; the batch of this run is not among them.
    std::vector<std::filesystem::path> recovery_files() const;
    static QString recovered_log_filename(const RoastLog& log, std::optional<QDateTime> when = std::nullopt);
    RecoveryWriter& recovery_writer() const { return *_recovery_writer; }
    // The start-up sweep of the roasts folder, which ends after the window is up.
    RoastsSweep& roasts_sweep() const { return *_roasts_sweep; }

    // ---- batch queue (main_window_queue.cpp) ----
    static constexpr double QUEUE_AUTO_FINISH_S = 30.0;
    [[nodiscard]] bool start_queue(const BatchValues& values);
    // The 1 s tick: the automatic save after DROP, then the next batch once the wait is over.
    void queue_tick();
    void queue_pause_toggle();
    void queue_stop_after(bool enabled);
    void queue_stop();
    void queue_advance();

    // ---- cloud (main_window_cloud.cpp); every step returns at once without a service ----
    void cloud_menu();
    void cloud_outbox(int pending, int failed);
    void cloud_notifications(const QVariantList& items);

    // ---- registration wizard (main_window_wizard.cpp): refused while busy; no live link while it is open ----
    void add_roaster();
    void readd_roaster(const RoasterProfile& profile);
    RoasterWizard* open_roaster_wizard(const std::optional<RoasterProfile>& previous = std::nullopt);

    // ---- the parts and the pages, owned by the window ----
    ProfileStore& store;
    CloudService* cloud = nullptr;
    Settings* settings = nullptr;
    DashboardLink* link = nullptr;
    BatchRunner* batch = nullptr;
    std::shared_ptr<BatchQueue> queue;
    // Every own batch saved, restored or edited reaches the upload queue once; made before the cloud is wired.
    std::unique_ptr<UploadHandover> uploads;
    std::shared_ptr<ProfileLibrary> library;
    QStackedWidget* stack = nullptr;
    AlertBand* safety_band = nullptr;
    AlertBand* cancel_notice = nullptr;
    ControlScreen* control = nullptr;
    // The device settings page (main_window_devices.cpp): no live link is held while it shows.
    DeviceSettingsScreen* devices = nullptr;
    QTimer* queue_timer = nullptr;
    QTimer* recovery_timer = nullptr;
    QVariantList notifications;
    std::vector<std::filesystem::path> saved;
    // Features the window was built without, one sentence each (already translated); start-up shows them.
    QStringList startup_notices;
    std::optional<RoastLog> last_log;
    std::optional<std::filesystem::path> last_path;

Q_SIGNALS:
    // The close went through: every thread owner reported stopped.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // ---- navigation ----
    void _remember_selection();
    void _refresh_dashboard_visibility();
    // The keyboard focus on a page just shown: on target when the operator can reach it, else on the page.
    void _rest_focus(QWidget* page, QWidget* target = nullptr);

    // ---- device link ----
    void _refresh_remote_permission();
    void _device_state_changed(const RoasterProfile& profile, const QString& state, const QString& message);
    // Lets go of the roaster for a page that opens its own connection; show_control relinks.
    void _let_go_of_roaster();

    // ---- safety band (main_window_band.cpp) ----
    void _refresh_safety_band();
    void _silence_safety(const QString& key);
    std::vector<std::pair<QString, QPushButton*>> safety_buttons; // by alert key, in button order

    // ---- the batch ----
    void _wire_batch();
    void _warn(const QString& title, const QString& text, bool interactive);
    [[nodiscard]] bool _require_connection_test(const RoasterProfile& profile, bool interactive = true);
    void _batch_screen_made(OperateScreen* screen);
    void _batch_saved(const RoastLog& log, const std::filesystem::path& path, bool interactive);
    void _prepare_after_drop();
    void _load_pending_dashboard_result();
    void _refresh_preparation();
    void _program_start_failed(const QString& message);
    // A cancel question is open: the queue's tick waits for its answer.
    bool _cancelling = false;
    std::optional<std::pair<RoastLog, std::filesystem::path>> _pending_dashboard_result;

    // ---- close (main_window_close.cpp) ----
    [[nodiscard]] bool _threads_stopped();
    void _retry_close();
    // The close's questions; true when nothing needs asking or the operator confirmed the discard.
    [[nodiscard]] bool _confirm_close();
    void _discard_on_close();
    bool _close_confirmed = false;
    bool _closing = false;

    // ---- application settings and restart (main_window_shell.cpp) ----
    void _wire_shell();
    [[nodiscard]] bool _restart_application(AppSettingsDialog* dialog);

    // ---- crash recovery ----
    std::filesystem::path _recovery_file(const QString& roast_id) const;
    void _save_recovery(const RoastOperation* op);
    void _recovery_save_failed(const QString& file_name);
    void _remove_recovery(const QString& roast_id);          // FileError
    // The same, for callers after which nothing may be lost: a failure is logged and told on the status bar.
    [[nodiscard]] bool _remove_recovery_reported(const QString& roast_id);
    static QString _recovery_summary(const RoastLog& log, int count);
    std::vector<std::filesystem::path> _refresh_recovery_files();
    bool _saved_roast_exists(const QString& roast_id, double roast_epoch) const;
    [[nodiscard]] std::optional<RoastLog> _read_recovery(const std::filesystem::path& file);
    // At construction, before any writer of these folders runs: what a killed save left in the recovery folder,
    // and the start of the sweep of the roasts and imported folders, which ends on a thread of its own.
    void _sweep_interrupted_saves(const std::filesystem::path& imported);
    // Before what must see the roasts folder as the sweep leaves it.
    void _settle_roasts_folder();
    void _roasts_swept(bool moved);
    // The next free batch number without a prefix, from the roasts folder's tally while it holds.
    std::int64_t _next_batch_number();
    RecoveryWriter* _recovery_writer = nullptr;
    RoastsSweep* _roasts_sweep = nullptr;
    RoastsTally* _roasts_tally = nullptr;
    std::optional<std::pair<std::filesystem::path, RoastLog>> _selected_recovery;
    std::optional<std::filesystem::path> _unreadable_recovery;

    // ---- batch queue ----
    void _check_auto_finish();
    void _finish_queue_controls();
    void _start_next_in_queue(bool interactive = false);
    std::optional<double> _current_elapsed() const;
    void _refresh_queue();
    bool _queue_is_ceroffee() const;
    bool _belongs_to_queue(const RoastOperation* op) const;
    // The post-drop branch of a queued batch with another one to follow; false when the finish values apply.
    [[nodiscard]] bool _prepare_next_batch(RoastOperation* op);
    // The confirmed CEROFFEE program also serves the later batches of the setup's queue.
    void _remember_queue_program(const RunSetup& setup, const ProgramStart& program);
    struct DropSeen {
        const RoastOperation* operation = nullptr;
        double at = 0.0;
    };
    std::optional<DropSeen> _drop_seen;
    bool _auto_save_notice = false;   // the lasting notice shows a queued batch whose automatic save failed
    std::function<double()> _clock;

    // ---- cloud ----
    void _wire_cloud();
    void _cloud_status(const QString& status, const QString& message);
    // `path`: a path or a path text names the file; anything else means the dashboard's batch.
    void _pin_cloud_reference(const RoastLog& log, const QVariant& path);
    void _cloud_reference_result(const QString& code, const QString& roast_id, bool success, const QString& message);
    void _refresh_cloud_notice();
    void _refresh_cloud_reference_access();
    void _tell_cloud_machine(const RoasterProfile& profile);
    std::pair<int, int> _outbox_counts{0, 0};
    std::int64_t _outbox_revision = 0;
    std::optional<QString> _cloud_message;

    // ---- device settings page and wizard ----
    void _create_devices_screen();
    void _build_devices_page();
    void _devices_profiles_changed(const std::vector<RoasterProfile>& profiles);
    // A list that arrived while busy (a cloud machine sync during a batch), applied once the window is not.
    std::optional<std::vector<RoasterProfile>> _pending_machine_profiles;
    void _apply_held_profiles();
    // Rebuilds the link when the dashboard's roaster changed in anything the link depends on (idle only).
    void _follow_dashboard_profile();
    void _wire_roaster_wizard();

    // ---- fields ----
    double speed = 1.0;
    std::filesystem::path save_dir;
    std::filesystem::path recovery_path;
    bool connect_device = true;
    AnalysisScreen* _analysis = nullptr;
    std::filesystem::path _data_dir;   // resolved at construction: the page reads the same folder whenever it is built
    bool _analysis_prefetch_armed = false;
    bool _settingsSaveTold = false;   // a failing settings save was told; cleared by the next save that works
    // The roasters offered on the dashboard, read once: the window itself never registers or removes one.
    std::set<std::string> read_dashboard_ids() const;
    std::set<std::string> _dashboardIds;
    std::unique_ptr<Settings> _ownSettings;
};

} // namespace kt
