#pragma once
// The dashboard: the preparation screen on which the operator picks the roaster, the roast level target
// and the load, sees the automatic plan with its start gating, and hands the main window the batch values
// of a batch or a batch queue. It holds selection state only; every request leaves it as a signal.
// Main thread only; it starts no thread.

#include "cloud/cloud_data.h"
#include "core/json_text.h"
#include "engine/roast_presets.h"
#include "engine/auto_plan.h"
#include "engine/plan_model.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"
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

class QBoxLayout;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace kt {

class CatalogRevisionCard;
class PresetStore;
class ProfileLibrary;
class QueuePanel;
class RoastGraph;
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

// One key-figure tile.
class KpiCard : public QFrame {
    Q_OBJECT
public:
    explicit KpiCard(const QString& caption, QWidget* parent = nullptr);
    void set(const QString& value, const QString& extra = {}, const theme::TokenColor& colour = {},
             const std::optional<QString>& caption = std::nullopt, const QString& tooltip = {});

    QLabel* value;
    QLabel* extra;
    QLabel* caption;

private:
    int value_size() const;
    QString _caption;
};

// The blend of the inventory with that code, or nothing.
const Blend* inventory_blend(const Inventory& inventory, const QString& code);

// The key of a reference-list item: what the current reference stands for.
struct RefKey {
    enum Kind : std::uint8_t { EXTERNAL, LAST, PATH, HEADING, CLOUD, FILE } kind = EXTERNAL;
    QString path;       // PATH
    QString code;       // CLOUD: coffee code
    QString roast_id;   // CLOUD
    static RefKey external() { return {EXTERNAL}; }
    static RefKey last() { return {LAST}; }
    static RefKey file_item() { return {FILE}; }
    static RefKey heading() { return {HEADING}; }
    static RefKey of_path(const QString& p) { return {PATH, p}; }
    static RefKey cloud(const QString& c, const QString& r) { return {CLOUD, {}, c, r}; }
    friend bool operator==(const RefKey&, const RefKey&) = default;
};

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

    // ---- selection state (read by the main window) ----
    std::vector<RoasterProfile> profiles;
    std::optional<RoasterProfile> profile;     // none only with an empty list
    RoastLevel level = RoastLevel::MEDIUM;
    PlanAdjust adjust;
    std::optional<double> stock_kg;
    std::optional<RoastLog> reference;
    QString reference_name;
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
    void _set_level(RoastLevel l);
    void _set_level(const QString& word);
    void set_load_pct(double pct);
    void set_load_g(double grams);
    void _queue_quantity_changed(double total_kg, int batches);
    void _refresh_queue_limits();
    // Emits the selectionChanged held back while the load slider moved; nothing when none is due.
    void flush_selection();

    // ---- plan card ----
    RoastPlan plan() const;
    RoastPlan refresh_plan();
    void _clear_adjust();
    void _show_adjustment_notice(const std::optional<RoastPlan>& plan = std::nullopt);
    void _clear_adjustment_notice();
    std::map<StepTrigger, double> _expected_event_bt(const ControlSchedule* table = nullptr) const;
    bool start_blocked() const { return _blocked; }

    // ---- batch values and queue start ----
    // Only with a current roaster (never in the empty state).
    BatchValues _values() const;
    void set_stock(std::optional<double> kg);
    std::optional<QString> schedule_id() const;
    void _start_queue();

    // ---- header state ----
    void set_connection(const QString& state, const QString& message);
    void set_active(bool roasting, bool queue_running = false);

    // ---- batch result inputs ----
    struct ResultValues {
        double weight_in = 0.0;
        double weight_out = 0.0;
        std::optional<double> agtron;
        std::optional<double> agtron_ground;
    };
    ResultValues _result_values() const;
    void _set_result_inputs(const RoastLog* log);
    bool result_is_dirty() const;
    void set_result_error(const QString& message);
    void show_result_saved();
    void set_notice(const QString& text);

    // ---- widgets the main window and tests reach ----
    ToggleGroup* levels = nullptr;
    QueuePanel* queue_panel = nullptr;
    QPushButton* cloud = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* devices_btn = nullptr;
    QPushButton* analysis_btn = nullptr;
    QPushButton* settings_btn = nullptr;
    QPushButton* add_roaster_btn = nullptr;
    ElidedLabel* connection_label = nullptr;   // gives way in a narrow header; the buttons keep their captions
    QLabel* speed_badge = nullptr;
    QLabel* empty_label = nullptr;
    std::map<std::string, QPushButton*> roaster_buttons;
    QLabel* roaster_hint = nullptr;
    QLabel* capability_label = nullptr;
    CatalogRevisionCard* revision_card = nullptr;
    QLabel* level_tag = nullptr;
    QLabel* roaster_tag = nullptr;
    QLabel* load_value = nullptr;
    QPushButton* load_down = nullptr;
    QPushButton* load_up = nullptr;
    SingleStepSlider* load_slider = nullptr;
    QLabel* load_max_label = nullptr;
    QLabel* load_warning = nullptr;
    QLineEdit* coffee_name = nullptr;

    Card* plan_card = nullptr;
    QPushButton* edit_schedule_btn = nullptr;
    QPushButton* clear_adjust_btn = nullptr;
    QLabel* adjust_count_tag = nullptr;
    QLabel* adjust_error = nullptr;
    QLabel* adjust_notice = nullptr;
    QTimer* adjust_notice_timer = nullptr;
    std::map<QString, QLabel*> plan_values;     // "charge", "drop", "dtr", "maillard", "fc", "total"
    QLabel* fc_caption = nullptr;
    QLabel* charge_hint = nullptr;
    QTableWidget* schedule_table = nullptr;
    QLabel* plan_note = nullptr;

    QDoubleSpinBox* result_weight_in = nullptr;
    QDoubleSpinBox* result_weight_out = nullptr;
    QLabel* result_loss = nullptr;
    QDoubleSpinBox* result_agtron = nullptr;
    QDoubleSpinBox* result_agtron_ground = nullptr;
    QPushButton* result_save_btn = nullptr;
    QLabel* result_status = nullptr;
    QPushButton* pending_result_btn = nullptr;
    QLabel* notice_label = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* band_devices_btn = nullptr;
    QFrame* recovery_band = nullptr;
    QPushButton* save_preset_btn = nullptr;
    QPushButton* pin_reference_btn = nullptr;
    std::vector<KpiCard*> kpis;

    // ---- application state and the last batch (main window) ----
    // Words the active band; calls set_active first.
    void set_preparation(bool preparing, bool queue = false, bool disconnected = false);
    void set_recovery_summary(int count, const QString& summary, bool can_restore = true);
    void set_recovery_actions_enabled(bool enabled);
    // True when the log is shown now (or the view cleared); false when it was kept pending.
    bool set_last_log(const std::optional<RoastLog>& log, bool confirm_unsaved = false);
    bool stock_blocked() const;
    void _hover(std::optional<double> time);
    void _copy_sentence();
    void _save_csv();
    QLabel* active_label = nullptr;
    QLabel* recovery_text = nullptr;
    QPushButton* recovery_restore_btn = nullptr;
    QPushButton* recovery_discard_btn = nullptr;
    QLabel* status_title = nullptr;
    QLabel* status_level = nullptr;
    std::vector<QLabel*> phase_values;      // drying, Maillard, development
    QLabel* sentence_label = nullptr;
    QPushButton* copy_sentence_btn = nullptr;
    QPushButton* csv_btn = nullptr;
    QVBoxLayout* event_list = nullptr;
    std::map<QString, QLabel*> hover_values; // TIME, BT, ET, AUX_TEMP, DRUM, ROR, HEAT

private:
    void _show_pending_result();
    void _draw_log(const RoastLog& log);
    std::optional<RoastLog> _pending_result_log;
    std::optional<RoastLog> _log;            // drawn in the graph
    std::vector<double> _xs;                 // drawn times, seconds from CHARGE
    std::int64_t _log_start_idx = 0;
    std::int64_t _log_end_idx = -1;
    std::vector<double> _ror;                // of the whole log


    // ---- green coffee, blend and schedule (control_coffee.cpp) ----
public:
    // ("coffee" | "blend", code): how a choice is kept across inventory refreshes.
    using StockKey = std::pair<QString, QString>;
    struct CoffeeEntry {
        enum Kind : std::uint8_t { NONE, COFFEE, BLEND } kind = NONE;
        Coffee coffee;
        Blend blend;
        std::optional<StockKey> key() const;
    };
    struct BlendStock {
        std::vector<CoffeeStock> options;   // largest first
        QString error;                      // source text; empty when usable
    };
    std::optional<Inventory> inventory;
    std::optional<ScheduleItem> schedule_item;
    std::optional<StockKey> _selected_stock_key;

    void set_cloud_status(const QString& status, const QString& message = {}, int pending = 0, int failed = 0,
                          const QString& email = {}, const QStringList& failure_lines = {});
    void set_inventory(std::optional<Inventory> inv);
    void _coffee_chosen(bool apply_preset = false, const std::optional<QString>& preferred_location_code = std::nullopt);
    void _location_chosen();
    void _schedule_chosen(int index);
    void _fill_schedule();
    void _set_schedule(const std::optional<ScheduleItem>& item);
    bool _schedule_matches(const ScheduleItem& item) const;
    BlendStock _blend_stock_options(const Blend& blend) const;
    const CoffeeEntry* current_coffee_entry() const;   // nothing without an inventory

    QComboBox* coffee_combo = nullptr;
    QComboBox* location_combo = nullptr;
    QComboBox* schedule_combo = nullptr;
    QLabel* stock_notice = nullptr;
    QLabel* stock_tag = nullptr;
    QLabel* schedule_warning = nullptr;
    QString cloud_host;   // named by the cloud button's default tooltip

private:
    void build_coffee_widgets(Card* card);
    void fill_choice_values(BatchValues& v) const;
    void show_stock_notice(const QString& text);
    void select_coffee_key(const std::optional<StockKey>& key);
    std::vector<CoffeeEntry> _coffee_entries;
    std::vector<CoffeeStock> _location_entries;
    std::vector<std::optional<ScheduleItem>> _schedule_entries;
    QString _cloud_status;

    // ---- presets (control_presets.cpp) ----
public:
    struct PresetSnapshot {
        RoastLevel level = RoastLevel::MEDIUM;
        double load_g = 0.0;
        PlanAdjust adjust;
        std::optional<RoastLog> reference;
        QString reference_name;
        std::optional<RefKey> ref_key;
        int coffee_index = -1;
        QString coffee_text;
        std::optional<RoastPreset> current_preset;
        bool preset_dirty = false;
        std::optional<StockKey> stock_key;
    };
    std::optional<RoastPreset> current_preset;
    bool preset_dirty = false;
    std::optional<PresetSnapshot> _preset_undo;
    bool _applying_preset = false;

    void _refresh_presets();
    void _preset_chosen(int index);
    void _apply_coffee_preset(const std::optional<QString>& code, const QString& label);
    QStringList _apply_preset(const RoastPreset& preset);
    void _undo_auto_preset();
    void _clear_preset_banner();
    void _mark_preset_dirty();
    PresetSnapshot _preset_snapshot() const;
    void _save_preset_dialog();
    void _manage_presets_dialog();
    void _save_log_as_preset_dialog();
    // Throws UserError (validation, store and file refusals).
    RoastPreset _save_preset_values(const QString& name, const std::optional<QString>& overwrite, RoastLevel lvl,
                                    std::optional<double> load, const PlanAdjust& overrides, const QString& coffee_label,
                                    const std::optional<QString>& coffee_code, const RoastLog* ref, bool include,
                                    const QString& ref_name, const QString& notes);
    Json _preset_reference_record(const RoastLog* log, bool include, const QString& name);
    int _preset_adjustment_count(const RoastPreset& preset) const;
    void refresh_preset_buttons();
    void _edit_schedule();

    QComboBox* preset_combo = nullptr;
    QPushButton* preset_save_btn = nullptr;
    QPushButton* preset_manage_btn = nullptr;
    QLabel* preset_notice = nullptr;
    QPushButton* preset_undo_btn = nullptr;

private:
    void build_preset_widgets(Card* card);
    void select_preset_coffee(const RoastPreset& preset);
    // The load from a preset or an undo, with the queue card's total following as the slider does.
    void set_load_in_step(double grams);
    std::vector<std::optional<QString>> _preset_keys;

    // ---- reference choice (control_reference.cpp) ----
public:
    std::optional<RefKey> _ref_key;
    bool _reference_locked = false;
    std::map<QString, CoffeeProfiles> _cloud_profiles;   // by coffee code
    std::vector<std::pair<RefKey, CoffeeProfile>> _cloud_choice_by_key;
    std::int64_t _cloud_selection_generation = 0;
    std::optional<double> _held_cloud_load;   // a cloud reference's load that arrived while the slider was held
    // Opens the file-open dialog: (parent, title, folder, filter) -> the chosen path or empty.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> open_file_dialog;

    bool set_reference(std::optional<RoastLog> log, const QString& name = {},
                       const RefKey& key = RefKey::external());
    void refresh_references();
    void set_reference_locked(bool locked);
    void _fill_reference_choices();
    void _select_ref_key();
    void _reference_activated(int index);
    bool _load_reference_file(const std::filesystem::path& path);
    std::vector<std::filesystem::path> _recent_logs() const;
    // The last listing of recent_dir and the folder's modification time then: the choices are filled again on
    // every coffee, preset, state and cloud change, and a folder of thousands of logs is listed only when it changed.
    struct RecentListing {
        std::filesystem::path folder;
        std::filesystem::file_time_type stamp;
        std::vector<std::filesystem::path> newest;
    };
    mutable std::optional<RecentListing> _recent_listing;
    QString _reference_info_text() const;
    void _invalidate_cloud_requests();
    const std::vector<std::optional<RefKey>>& reference_keys() const { return _ref_keys; }

    QComboBox* ref_combo = nullptr;
    QLabel* ref_info = nullptr;
    QLabel* cloud_ref_notice = nullptr;

    // ---- cloud references (control_cloud.cpp) ----
    // Without a service (the main window binds none) nothing of the cloud references happens.
    // Answers are matched to their question by request id; a selection change since the question
    // (a newer generation) makes a roast-log answer stale.
    void bind_cloud_service(CloudService* service);
    CloudService* _cloud_service = nullptr;

    struct PendingCloudProfile {
        QString code;
        CoffeeProfile profile;
        bool automatic = false;
        std::int64_t generation = 0;
    };
    std::int64_t _cloud_profiles_request_id = 0;
    std::int64_t _cloud_request_sequence = 0;
    std::map<std::int64_t, PendingCloudProfile> _pending_cloud_profiles;
    std::optional<std::pair<QString, std::int64_t>> _pending_cloud_auto;   // (coffee code, generation)
    std::optional<PresetSnapshot> _cloud_previous_snapshot;
    QString _cloud_reference_notice;   // translated; shown by _render_cloud_reference_notice

    void _request_cloud_profiles(const QString& code);
    void _try_auto_cloud_reference(const QString& code, std::int64_t generation);
    void _request_cloud_profile(const QString& code, const CoffeeProfile& cloud_profile, bool automatic);
    void _clear_cloud_auto_check_notice();
    void _render_cloud_reference_notice();
    void _update_cloud_reference_action();
    // The cloud reference log's level, load and overrides for the current roaster; returns the warnings.
    QStringList _apply_cloud_reference_plan(const RoastLog& log);

    void _cloud_profiles_arrived(const QString& code, qint64 request_id, const CoffeeProfilesPtr& list,
                                 bool from_cache, const QString& message);
    void _cloud_profile_arrived(qint64 request_id, const QString& roast_id, const RoastLogPtr& log, bool from_cache,
                                const QString& message);
    void _cloud_reference_result(const QString& code, const QString& roast_id, bool success, const QString& message);
    void _cloud_cache_cleared();
    void _pin_reference_clicked();

private:
    void _cloud_auto_failed(const QString& message);
    bool chosen_single_coffee(const QString& code) const;
    std::vector<std::optional<RefKey>> _ref_keys;

public:
    RoastGraph* graph = nullptr;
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
    QWidget* build_header();
    Card* build_conditions();
    Card* build_plan_card();
    Card* build_reference_card();
    QWidget* build_summary_column();
    Card* build_graph_card();
    void fill_roasters();
    void sync_slider();
    void emit_selection();
    void render_schedule(const RoastPlan& plan);
    void refresh_result_state();
    void layout_result_inputs();
    void apply_layout_mode();
    void layout_kpis(int columns);
    void refresh_simulator_speed();
    void set_graph_aux_label(const std::optional<QString>& text);
    void update_empty_state();
    QString display_name(const RoasterProfile& p) const;

    double _load_g = 0.0;
    std::optional<std::set<std::string>> _dashboard_ids;
    std::set<std::string> _active_profile_ids;
    std::optional<ResultValues> _result_base;   // at the inputs' precision
    std::optional<ResultValues> _result_stored; // the shown log's own values
    bool _blocked = true;
    bool _built = false;
    bool _selection_pending = false;
    int _result_columns = 0;

    QGridLayout* _roaster_grid = nullptr;
    QGridLayout* _result_grid = nullptr;
    std::vector<QWidget*> _result_fields;
    QVBoxLayout* _summary_column = nullptr;
    // Rows that fold on a narrow page so the summary column never needs a horizontal scroll bar.
    QHBoxLayout* _header_row = nullptr;
    QBoxLayout* _status_buttons = nullptr;
    QBoxLayout* _bottom_row = nullptr;
    QGridLayout* _kpi_grid = nullptr;
    QHBoxLayout* _hover_strip = nullptr;
    std::vector<QPushButton*> _header_buttons;
    const char* _cloud_token = nullptr;   // none until the first cloud status
    bool _narrow_header = false;
    void _style_cloud_button();
    int _kpi_columns = 0;
    QWidget* _queue_tab = nullptr;
    QWidget* _graph_hint = nullptr;
    QLabel* _start_hint = nullptr;
    QWidget* _active_band = nullptr;
    QPushButton* _operate_btn = nullptr;
    Card* _conditions_card = nullptr;
    QWidget* _aux_readout = nullptr;
    QLabel* _aux_caption = nullptr;
    QLabel* _aux_value = nullptr;
    Card* _graph_card = nullptr;
    SpinDragFilter* _spin_filter = nullptr;
    std::vector<Card*> _summary_cards;
};

} // namespace kt

Q_DECLARE_METATYPE(kt::BatchValues)
Q_DECLARE_METATYPE(kt::RoasterProfile)
