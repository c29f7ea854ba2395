#pragma once
// The dashboard: the preparation screen on which the operator picks the roaster, the roast level target
// and the load, sees the automatic plan with its start gating, and hands the main window the batch values
// of a batch or a batch queue. Every request leaves it as a signal. Main thread only; it starts no thread.

#include "cloud/cloud_data.h"
#include "core/json_text.h"
#include "engine/roast_presets.h"
#include "engine/auto_plan.h"
#include "engine/plan_model.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"
#include "ui/dashboard/result_form.h"
#include "ui/kit/widgets.h"

#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QDoubleSpinBox;
class QLineEdit;
class QTabWidget;
class QTimer;

namespace kt {

class PresetStore;
class ProfileLibrary;
class QueuePanel;
class SpinDragFilter;
class CloudService;

using RoastLogPtr = std::shared_ptr<const RoastLog>;   // as the cloud service hands it over

inline constexpr double LOAD_STEP_PCT = 5.0;
// Roaster loads may reach 1,000,000 g; the result inputs take that range.
inline constexpr double MAX_WEIGHT_G = 1'000'000.0;

// The record that starts one batch or, with the queue members set, a batch queue.
struct BatchValues {
    RoasterProfile profile;
    RoastLevel level = RoastLevel::MEDIUM;
    double load_g = 0.0;                  // per batch, rounded to 0.1 g
    PlanAdjust adjust;                    // cleaned for this roaster; empty when nothing is adjusted
    std::optional<QString> preset_id;
    std::optional<QString> preset_name;
    std::optional<RoastLog> reference;
    QString reference_name;
    QString coffee_label;
    std::optional<QString> coffee_code;
    Json blend;                           // {"label", "hr_id", "ingredients": [{"coffee", "ratio"}]}; null: none
    std::optional<QString> location_code;
    QString location_label;
    std::optional<QString> schedule_id;
    // Queue members, set for queueStartRequested only.
    std::optional<double> total_kg;
    std::optional<int> batches;
    std::optional<bool> pin;
    std::optional<bool> comp;
};

// The blend of the inventory with that code, or nothing.
const Blend* inventory_blend(const Inventory& inventory, const QString& code);

// The key of a reference-list item: what the current reference stands for.
struct RefKey {
    // NOTICE: an item that only tells something (the recent logs being loaded), like a heading.
    enum Kind : std::uint8_t { EXTERNAL, LAST, PATH, HEADING, CLOUD, FILE, NOTICE } kind = EXTERNAL;
    QString path;       // PATH
    QString code;       // CLOUD: coffee code
    QString roast_id;   // CLOUD
    static RefKey external() { return {EXTERNAL}; }
    static RefKey last() { return {LAST}; }
    static RefKey file_item() { return {FILE}; }
    static RefKey heading() { return {HEADING}; }
    static RefKey notice() { return {NOTICE}; }
    static RefKey of_path(const QString& p) { return {PATH, p}; }
    static RefKey cloud(const QString& c, const QString& r) { return {CLOUD, {}, c, r}; }
    friend bool operator==(const RefKey&, const RefKey&) = default;
};

class ActiveBand;
class BatchSummary;
class CoffeePicker;
class DashboardHeader;
class LevelLoadInputs;
class PlanCard;
class PresetPanel;
class RecoveryBand;
class ReferencePicker;
class ResultForm;
class RoasterPicker;

// The dashboard holds the selection (roaster, level, load, adjustments, reference) and the signals to the
// main window; its parts (header, bands, roaster choice, level and load inputs, presets, coffee choice, plan
// card, reference card, the last batch's summary with the result form) keep their own state and widgets,
// read the selection here and change it through these methods.
class ControlScreen : public QWidget {
    Q_OBJECT
public:
    // An empty list shows the empty state: nothing to choose, nothing to start.
    // Without a preset store, presets live in "presets" beside a "roasts" recent_dir, else inside recent_dir,
    // else in the application data folder.
    explicit ControlScreen(std::vector<RoasterProfile> profiles,
                           std::optional<std::filesystem::path> recent_dir = std::nullopt, QWidget* parent = nullptr,
                           std::shared_ptr<ProfileLibrary> library = nullptr,
                           std::shared_ptr<PresetStore> preset_store = nullptr, double simulator_speed = 1.0);
    ~ControlScreen() override;

    // ---- selection state (read by the main window and the parts) ----
    std::vector<RoasterProfile> profiles;
    std::optional<RoasterProfile> profile;     // none only with an empty list
    RoastLevel level = RoastLevel::MEDIUM;
    PlanAdjust adjust;
    std::optional<double> stock_kg;
    std::optional<RoastLog> reference;
    QString reference_name;
    std::optional<RefKey> ref_key;             // what the reference stands for in the reference list
    QString ceroffee_program = QStringLiteral("CS");
    double simulator_speed = 1.0;
    bool active = false;
    std::optional<std::filesystem::path> recent_dir;
    std::shared_ptr<ProfileLibrary> library;
    std::shared_ptr<PresetStore> preset_store;   // none when its folder cannot be made
    std::optional<RoastLog> last_log;

    double load_pct() const;   // of the current maximum, 3 decimals
    double load_g() const;     // 0.1 g

    // ---- roaster, level, load ----
    void select_roaster(const std::string& id, bool emit = false);
    void set_profiles(std::vector<RoasterProfile> list);
    void set_dashboard_visibility(const std::set<std::string>& ids,
                                  const std::optional<std::set<std::string>>& active_ids = std::nullopt);
    void set_remote_permission(bool enabled);
    void set_level(RoastLevel l);
    void set_level(const QString& word);
    void set_load_pct(double pct);
    void set_load_g(double grams);
    // The load from a preset, an undo or a cloud reference, with the queue card's total following as the
    // slider does; no plan refresh, no selection change.
    void set_load_in_step(double grams);
    void sync_slider();
    void refresh_queue_limits();
    // Emits the selectionChanged held back while the load slider moved; nothing when none is due.
    void flush_selection();
    void emit_selection();

    // ---- plan ----
    RoastPlan plan() const;
    RoastPlan refresh_plan();
    void clear_adjust();
    bool start_blocked() const { return _blocked; }

    // ---- batch values and queue start ----
    // Only with a current roaster (never in the empty state).
    BatchValues batch_values() const;
    void set_stock(std::optional<double> kg);
    std::optional<QString> schedule_id() const;
    void start_queue();

    // ---- reference (the selection; the reference card lists it) ----
    [[nodiscard]] bool set_reference(std::optional<RoastLog> log, const QString& name = {},
                       const RefKey& key = RefKey::external());
    void refresh_references();
    void set_reference_locked(bool locked);
    bool reference_locked() const;

    // ---- green coffee and the cloud ----
    void set_inventory(std::optional<Inventory> inv);
    void set_cloud_status(const QString& status, const QString& message = {}, int pending = 0, int failed = 0,
                          const QString& email = {}, const QStringList& failure_lines = {});
    // Without a service (the main window binds none) nothing of the cloud references happens.
    void bind_cloud_service(CloudService* service);

    // ---- header state ----
    void set_connection(const QString& state, const QString& message);
    void set_active(bool roasting, bool queue_running = false);

    // ---- batch result inputs (the result form) ----
    using ResultValues = ResultFormValues;
    ResultValues result_values() const;
    bool result_is_dirty() const;
    void set_result_error(const QString& message);
    void show_result_saved();
    void set_notice(const QString& text);

    // ---- application state and the last batch (main window) ----
    // Words the active band; calls set_active first.
    void set_preparation(bool preparing, bool queue = false, bool disconnected = false);
    void set_recovery_summary(int count, const QString& summary, bool can_restore = true);
    void set_recovery_actions_enabled(bool enabled);
    // True when the log is shown now (or the view cleared); false when it was kept pending.
    [[nodiscard]] bool set_last_log(const std::optional<RoastLog>& log, bool confirm_unsaved = false);
    bool stock_blocked() const;

    // ---- the parts ----
    RoasterPicker* roasters = nullptr;
    LevelLoadInputs* inputs = nullptr;
    DashboardHeader* header = nullptr;
    ActiveBand* active_band = nullptr;
    RecoveryBand* recovery = nullptr;
    PresetPanel* presets = nullptr;
    CoffeePicker* coffee = nullptr;
    PlanCard* plan_card = nullptr;
    ReferencePicker* references = nullptr;
    BatchSummary* summary = nullptr;
    ResultForm* result_form = nullptr;   // inside the summary's graph card

    // ---- widgets the main window and tests reach ----
    ToggleGroup* levels = nullptr;
    QueuePanel* queue_panel = nullptr;
    QPushButton* start_btn = nullptr;
    // The header's, as the main window reaches them.
    QPushButton* cloud = nullptr;
    QPushButton* devices_btn = nullptr;
    QPushButton* analysis_btn = nullptr;
    QPushButton* settings_btn = nullptr;
    QLineEdit* coffee_name = nullptr;
    // The bands', as the main window reaches them.
    QPushButton* cancel_btn = nullptr;
    QPushButton* band_devices_btn = nullptr;
    QLabel* active_label = nullptr;
    QFrame* recovery_band = nullptr;
    QLabel* recovery_text = nullptr;
    QPushButton* recovery_restore_btn = nullptr;
    QPushButton* recovery_discard_btn = nullptr;
    // The result inputs, as the main window reaches them (owned by the result form).
    QDoubleSpinBox* result_weight_out = nullptr;
    QLabel* result_status = nullptr;
    QTabWidget* tabs = nullptr;
    QTimer* selection_timer = nullptr;

Q_SIGNALS:
    void startRequested(const kt::BatchValues& values);
    void queueStartRequested(const kt::BatchValues& values);
    void cancelRequested();
    void deviceSettingsDuringRoastRequested();
    void operateRequested();
    void devicesRequested();
    void analysisRequested();
    void appSettingsRequested();
    void cloudRequested();
    // The last batch to pin as its coffee's cloud reference; the second value is always empty.
    void pinReferenceRequested(const kt::RoastLog& log, const QVariant& path);
    void selectionChanged();
    void roasterChanged(const kt::RoasterProfile& profile);
    void roasterAddRequested();
    void roasterReaddRequested(const kt::RoasterProfile& profile);
    void resultSaveRequested();
    void pendingResultRequested();
    void recoveryRestoreRequested();
    void recoveryDiscardRequested();
    void queuePauseToggled();
    void queueStopAfterCurrent(bool stop);
    void queueStopRequested();
    void queueAdvanceRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    Card* build_conditions();
    void queue_quantity_changed(double total_kg, int batches);
    void refresh_simulator_speed();
    void update_empty_state();
    void apply_layout_mode();

    double _load_g = 0.0;
    bool _blocked = true;
    bool _built = false;
    bool _selection_pending = false;
    bool _reference_locked = false;

    QWidget* _queue_tab = nullptr;
    QLabel* _start_hint = nullptr;
    SpinDragFilter* _spin_filter = nullptr;
};

} // namespace kt

Q_DECLARE_METATYPE(kt::BatchValues)
Q_DECLARE_METATYPE(kt::RoasterProfile)
