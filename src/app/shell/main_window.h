#pragma once
// The application window and the coordinator of the run: the page stack with the dashboard and the operate
// screen of the current batch, the safety band and the cancel notice above it, the device link of the selected
// roaster, the batch and its screen. Screens never call it; it connects their signals to its slots and drives
// them through their public methods. Main thread only.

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
class CloudService;
class UploadHandover;
class BatchQueue;
class RecoveryWriter;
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

    // ---- navigation ----
    void _remember_selection();
    void _refresh_dashboard_visibility();
    void _fit_available_geometry(std::optional<QRect> area = std::nullopt);
    void show_control();
    void show_devices();
    void show_operate();
    void show_analysis();
    // The keyboard focus on a page just shown: on target when the operator can reach it, else on the page.
    void _rest_focus(QWidget* page, QWidget* target = nullptr);
    void _save_detail_edits(const RoastLog& log, const std::filesystem::path& path);
    void show_logged_error(const QString& message);

    // ---- device link ----
    void connect_roaster(const RoasterProfile& profile);
    void _refresh_remote_permission();
    bool _link_matches_profile(const RoasterProfile& profile) const;
    void _device_state_changed(const RoasterProfile& profile, const QString& state, const QString& message);
    void _drop_link();
    void _reap_links();
    void _refresh_safety_band();
    void _silence_safety(const QString& key);

    // ---- batch start ----
    bool start_from_control(const BatchValues& values);
    void _warn(const QString& title, const QString& text, bool interactive);
    bool _require_connection_test(const RoasterProfile& profile, bool interactive = true);
    bool start_batch(RunSetup setup, bool interactive = true);

    // ---- CEROFFEE program start (main_window_ceroffee.cpp) ----
    // The operator's choice in the start dialog; none when cancelled, not interactive or not connected.
    std::optional<ProgramStart> confirm_ceroffee_program(const RoastOperation& op, bool interactive);
    // Grants START, hands the roaster's status to `op`, starts it and asks the roaster for the program.
    // On any refusal the operation is stopped and START withdrawn; false when nothing went to the roaster.
    bool begin_ceroffee_program(RoastOperation& op, const ProgramStart& choice, bool interactive);
    // A choice made beforehand (the batch queue); start_batch takes it once in place of the dialog.
    std::optional<ProgramStart> next_ceroffee_program;

    // ---- batch end ----
    void _operation_changed(const RoastOperation* operation, std::string_view kind);
    void _prepare_after_drop(RoastOperation* operation);
    std::optional<std::filesystem::path> finish_batch(bool interactive = true, bool advance_queue = true);
    bool save_properties();
    bool _persist_log_edit(RoastLog log, const std::filesystem::path& path);
    // A roast log of this program's own batches: a file directly in `save_dir`.
    bool is_own_log(const std::filesystem::path& path) const;
    void _load_pending_dashboard_result();

    // ---- cancel and reconnect before charge ----
    void _refresh_preparation();
    void request_cancel_before_charge(bool open_settings = false);
    bool cancel_before_charge(bool open_settings = false, bool interactive = false);
    bool _remember_remote_writes();
    bool reconnect_before_charge();
    void _program_start_failed(const QString& message);

    // ---- close ----
    bool _threads_stopped();
    void _retry_close();
    // The close's questions; true when nothing needs asking or the operator confirmed the discard.
    bool _confirm_close();
    void _discard_on_close();
    bool _close_confirmed = false;

    // ---- application settings and restart ----
    void show_app_settings();
    bool _restart_application(AppSettingsDialog* dialog);
    void show_about();

    // ---- crash recovery ----
    static constexpr std::size_t MAX_SAVED_ROAST_CANDIDATES = 20;
    std::filesystem::path _recovery_file(const QString& roast_id) const;
    void _save_recovery(const RoastOperation* op);
    void _autosave_recovery();
    void _recovery_save_failed(const QString& file_name);
    void _remove_recovery(const QString& roast_id);          // FileError
    // The same, for callers after which nothing may be lost: a failure is logged and told on the status bar.
    bool _remove_recovery_reported(const QString& roast_id);
    std::vector<std::filesystem::path> _recovery_files() const;
    static QString _recovery_summary(const RoastLog& log, int count);
    std::vector<std::filesystem::path> _refresh_recovery_files();
    bool _saved_roast_exists(const QString& roast_id, double roast_epoch) const;
    std::optional<std::filesystem::path> restore_recovery();
    void discard_recovery();
    static QString recovered_log_filename(const RoastLog& log, std::optional<QDateTime> when = std::nullopt);
    RecoveryWriter* _recovery_writer = nullptr;
    QTimer* recovery_timer = nullptr;
    std::optional<std::pair<std::filesystem::path, RoastLog>> _selected_recovery;
    std::optional<std::filesystem::path> _unreadable_recovery;
    bool _roast_id_removed = false;   // the batch's snapshot went with an undone CHARGE: the next CHARGE takes a new id

    // ---- batch queue ----
    static constexpr double QUEUE_AUTO_FINISH_S = 30.0;
    bool start_queue(const BatchValues& values);
    void _queue_tick();
    void _check_auto_finish();
    void _finish_queue_controls();
    void _start_next_in_queue(bool interactive = false);
    void _queue_pause_toggle();
    void _queue_stop_after(bool enabled);
    void _queue_stop();
    void _queue_advance();
    std::optional<double> _current_elapsed() const;
    void _refresh_queue();
    bool _queue_is_ceroffee() const;
    bool _belongs_to_queue(const RoastOperation* op) const;
    // The post-drop branch of a queued batch with another one to follow; false when the finish values apply.
    bool _prepare_next_batch(RoastOperation* op);
    // The confirmed CEROFFEE program also serves the later batches of the setup's queue.
    void _remember_queue_program(const RunSetup& setup, const ProgramStart& program);
    std::shared_ptr<BatchQueue> queue;
    QTimer* queue_timer = nullptr;
    bool _auto_save_notice = false;   // the lasting notice shows a queued batch whose automatic save failed
    std::function<double()> _clock;

    // ---- cloud (main_window_cloud.cpp); every step returns at once without a service ----
    void _wire_cloud();
    void _cloud_status(const QString& status, const QString& message);
    void _cloud_outbox(int pending, int failed);
    // `path`: a path or a path text names the file; anything else means the dashboard's batch.
    void _pin_cloud_reference(const RoastLog& log, const QVariant& path);
    void _cloud_reference_result(const QString& code, const QString& roast_id, bool success, const QString& message);
    void _cloud_notifications(const QVariantList& items);
    void _refresh_cloud_notice();
    void cloud_menu();
    void _refresh_cloud_reference_access();
    void _tell_cloud_machine(const RoasterProfile& profile);
    // Every own batch saved, restored or edited reaches the upload queue once; made before the cloud is wired.
    std::unique_ptr<UploadHandover> uploads;
    QVariantList notifications;
    std::pair<int, int> _outbox_counts{0, 0};
    std::int64_t _outbox_revision = 0;
    std::optional<QString> _cloud_message;

    // ---- fields ----
    ProfileStore& store;
    CloudService* cloud = nullptr;
    double speed = 1.0;
    std::filesystem::path save_dir;
    std::filesystem::path recovery_path;
    bool connect_device = true;
    Settings* settings = nullptr;

    QStackedWidget* stack = nullptr;
    AlertBand* safety_band = nullptr;
    std::vector<std::pair<QString, QPushButton*>> safety_buttons; // by alert key, in button order
    AlertBand* cancel_notice = nullptr;
    ControlScreen* control = nullptr;
    // The analysis page, built at its first use or at the first idle moment after the window is first exposed:
    // most of a start-up's widget work is for a page the operator does not see first.
    AnalysisScreen* analysis_screen();
    bool analysis_built() const { return _analysis != nullptr; }
    // The device settings page (main_window_devices.cpp): no live link is held while it shows.
    DeviceSettingsScreen* devices = nullptr;
    void _create_devices_screen();
    void _build_devices_page();
    void _devices_profiles_changed(const std::vector<RoasterProfile>& profiles);
    // A list that arrived while busy (a cloud machine sync during a batch), applied once the window is not.
    std::optional<std::vector<RoasterProfile>> _pending_machine_profiles;
    void _apply_held_profiles();
    // Rebuilds the link when the dashboard's roaster changed in anything the link depends on (idle only).
    void _follow_dashboard_profile();
    // The registration wizard (main_window_wizard.cpp): refused while busy; no live link while it is open.
    void add_roaster();
    void readd_roaster(const RoasterProfile& profile);
    RoasterWizard* _open_roaster_wizard(const std::optional<RoasterProfile>& previous = std::nullopt);
    void _wire_roaster_wizard();
    std::shared_ptr<ProfileLibrary> library;

    QPointer<DeviceLink> link;
    std::optional<RoasterProfile> link_profile;
    // The link was let go on purpose (the device settings page or the wizard holds the roaster): a
    // changed dashboard roaster is not relinked until the window builds a link again.
    bool _link_let_go = false;
    std::vector<QPointer<DeviceLink>> _old_links;

    std::unique_ptr<RoastOperation> operation;
    QPointer<OperateScreen> operate;
    std::optional<std::string> _active_roast_id;
    struct PendingSave {
        const RoastOperation* operation = nullptr;
        RoastLog log;
        std::filesystem::path path;
    };
    std::optional<PendingSave> pending_save;
    bool _finishing = false;
    bool _cancelling = false;
    bool _batch_start_connection_pending = false;
    std::int64_t _batch_write_count = 0;
    struct DropSeen {
        const RoastOperation* operation = nullptr;
        double at = 0.0;
    };
    std::optional<DropSeen> _drop_seen;
    const RoastOperation* _post_drop_op = nullptr;
    std::optional<Json> _post_drop_signature;

    std::vector<std::filesystem::path> saved;
    // Features the window was built without, one sentence each (already translated); start-up shows them.
    QStringList startup_notices;
    std::optional<RoastLog> last_log;
    std::optional<std::filesystem::path> last_path;
    std::optional<std::pair<RoastLog, std::filesystem::path>> _pending_dashboard_result;
    bool _closing = false;

Q_SIGNALS:
    // The close went through: every thread owner reported stopped.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AnalysisScreen* _analysis = nullptr;
    std::filesystem::path _data_dir;   // resolved at construction: the page reads the same folder whenever it is built
    bool _analysis_prefetch_armed = false;
    std::optional<RoastLog> _read_recovery(const std::filesystem::path& file);
    // At construction, before any writer of these folders runs: what a killed save left in the recovery
    // folder, the roasts folder and the imported folder.
    void _sweep_interrupted_saves(const std::filesystem::path& imported);
    bool _settingsSaveTold = false;   // a failing settings save was told; cleared by the next save that works
    void _wire_shell();
    // Builds the link of a roaster on its driver and makes it the window's link.
    DeviceLink* adopt_link(std::shared_ptr<Driver> driver, const RoasterProfile& profile);
    // The roasters offered on the dashboard, read once: the window itself never registers or removes one.
    std::set<std::string> read_dashboard_ids() const;
    std::set<std::string> _dashboardIds;
    std::unique_ptr<Settings> _ownSettings;
    // Takes the batch's screen off the stack and deletes it later; its operation lives until the screen is gone
    // (the screen holds it by reference).
    void retire_batch();
};

} // namespace kt
