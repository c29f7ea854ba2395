#pragma once
// The page on which the operator looks after registered roasters: the list (built-in presets and the
// operator's own profiles) and the edit form of the selected one, with the read-only connection test on
// a worker thread, the baseline from a good batch's log, save and delete. The form is turned back into
// a validated profile by profile_from_form under the editing rules (what only support mode may change).
// Speaks outward only through signals; the main window drives it through its public methods.
// Main thread only; the test's thread touches no widget.
#include "core/clock.h"
#include "core/json_text.h"
#include "catalog/catalog.h"
#include "roasters/profile_store.h"
#include "roasters/roaster_profile.h"
#include "ui/setup/connection_fields.h"
#include "ui/setup/read_probe.h"

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTimer;

namespace kt {

class CatalogRevisionCard;
class CloudService;
class ConnectionGuide;
class MachineRegistration;
class RoasterWizard;
class TroubleshootingHelp;
class Card;
class ManualUnitsEditor;
class ProfileStore;
class RoastSettingsEditor;
class Settings;
class SiteSettingsEditor;

// The same read test as the page's, on the calling thread (blocking): only the values by signal name.
// The probe's error passes through.
SignalValues test_connection(const RoasterProfile& profile, const DriverFactory& factory = default_driver_factory());

struct DeviceSettingsOptions {
    Settings* settings = nullptr;        // absent: settings.json beside the store's folder
    bool defer_initial_form = false;
    DriverFactory driver_factory = default_driver_factory(); // the read test's own driver
    std::shared_ptr<const Clock> clock;  // absent: the system clock
    PortEnumerator ports = system_ports();
    CloudService* cloud = nullptr;       // absent: no cloud feature on the page
    // Shows a folder in the desktop's file browser; absent: QDesktopServices.
    std::function<void(const std::filesystem::path&)> open_folder;
};

class DeviceSettingsScreen : public QWidget {
    Q_OBJECT
public:
    using Options = DeviceSettingsOptions;
    // Status line kinds; the colour follows the theme.
    enum class Tone { NEUTRAL, SUCCESS, WARNING, ERROR };

    explicit DeviceSettingsScreen(ProfileStore& store, QWidget* parent = nullptr, Options options = {});
    ~DeviceSettingsScreen() override;

    // Visible stored profiles merged with the listed built-ins; read errors name each bad file.
    std::vector<RoasterProfile> profiles();
    // Lists the roasters again, on `select` (else the form's roaster). Over typed edits it asks first; kept,
    // the list is rebuilt on the form's roaster and the form stays as typed.
    void reload(const std::optional<std::string>& select = std::nullopt);
    std::set<std::string> dashboard_ids() const;
    // The operator's text when the settings file cannot take the list: the roaster stays saved, and the
    // list stays as it was for this run.
    [[nodiscard]] std::optional<QString> include_on_dashboard(const std::string& id);
    void show_profile(const RoasterProfile& profile);
    // ProfileError with one sentence.
    RoasterProfile profile_from_form(bool validate_driver = true);

    // Actions (each reports in the status line).
    // `recreate`: register again a machine the cloud deleted or retired.
    void save(bool recreate = false);
    // With `confirm` each question is answered by the callable instead of a dialog (tests).
    void delete_current(const std::function<bool(const QString&)>& confirm = {});
    // The import dialog, then the wizard prefilled from the chosen machine (shown, not waited for);
    // the wizard, or null when nothing was imported or the machine cannot be added.
    RoasterWizard* import_from_cloud();
    void start_test();
    void calculate_baseline(const std::optional<std::filesystem::path>& path = std::nullopt,
                            const std::function<bool(const QString&)>& confirm = {});
    void evaluate_gate();
    // The form differs from the roaster as it was shown or last saved (what the test and the cloud write
    // into the file meanwhile does not count).
    bool has_unsaved_edits();
    // Before the edits would be left behind: asks to save, discard (the form shows the stored roaster again)
    // or keep editing. True when nothing is left to keep. `closing`: the program ends, nothing is switched to.
    [[nodiscard]] bool confirm_leave(bool closing = false);

    ProfileStore& store;
    CloudService* const cloud;
    std::optional<RoasterProfile> current;
    bool support_mode_at_start = false;

    // ---- widgets ----
    QListWidget* list;
    QPushButton* back_btn;
    QPushButton* add_btn;
    QPushButton* import_btn;
    Card* notice;
    QLabel* notice_text;
    QPushButton* notice_test_btn;
    QCheckBox* dashboard_check;
    QLabel* unlisted_note;
    CatalogRevisionCard* revision_card;
    QLineEdit* name_edit;
    QLineEdit* id_edit;
    QLineEdit* model_edit;
    QComboBox* method_box;
    QDoubleSpinBox* max_load;
    QSpinBox* wait_box;
    MachineRegistration* registration;
    QLabel* interval_caption;
    QComboBox* interval_box;
    QPushButton* interval_reset;
    ConnectionFields* connection_fields;
    SiteSettingsEditor* site_editor;
    QLabel* site_note;
    // How to connect the shown model, and the symptom buttons that focus the matching site field.
    ConnectionGuide* connection_guide;
    TroubleshootingHelp* troubleshooting;
    void focus_symptom(const QString& key);
    RoastSettingsEditor* roast_settings;
    QDoubleSpinBox* offset_bt;
    QDoubleSpinBox* offset_et;
    QLabel* preview_bt;
    QLabel* preview_et;
    QPushButton* read_now_btn;
    QPushButton* baseline_toggle;
    Card* baseline_card;
    QLabel* charge_caption;
    QDoubleSpinBox* base_heat;
    QDoubleSpinBox* base_air;
    QDoubleSpinBox* base_drum;
    QDoubleSpinBox* base_charge;
    QDoubleSpinBox* coef_heat;
    QDoubleSpinBox* coef_air;
    QDoubleSpinBox* coef_drum;
    QDoubleSpinBox* coef_charge;
    QComboBox* level_box;
    QPushButton* calculate_btn;
    QPushButton* baseline_reset;
    ManualUnitsEditor* manual_units;
    QPushButton* json_toggle;
    QPlainTextEdit* notes_edit;
    Card* json_card;
    QPlainTextEdit* json_edit;
    QPushButton* test_btn;
    QPushButton* journal_btn;   // CEROFFEE roasters only: the communication journal's folder
    QLabel* journal_hint;
    QPushButton* delete_btn;
    QPushButton* save_btn;
    QLabel* status;
    QScrollArea* scroll;
    ProbeRunner* runner;
    QTimer* gate_timer;

    // ---- state read by tests ----
    bool form_valid() const { return _form_valid; }
    bool save_controls_changed() const { return _save_controls_changed; }
    Tone status_tone() const { return _tone; }
    const std::optional<QString>& successful_test_at() const { return _successful_test_at; }

Q_SIGNALS:
    void backRequested();
    void roasterAddRequested();
    void roasterReaddRequested(const kt::RoasterProfile& profile);
    void recipeChanged(const QString& id);
    void profilesChanged(const std::vector<kt::RoasterProfile>& profiles);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool support() const; // both readings of support mode
    bool is_builtin(const RoasterProfile& p) const;
    // A stored profile of another cloud account is treated as absent.
    bool visible(const RoasterProfile& stored) const;
    void refresh_cloud_actions();
    // The keys the cloud sync and the read test write into the file while the form is open.
    static void carry_stored_keys(Json& target, const Json& stored);
    void machine_profiles_synced();
    std::optional<RoasterProfile> stored_profile(const std::string& id) const;
    // The stored profile as last read, with the file's identity then: every keystroke carries the stored keys,
    // and the file is read again only when it was replaced or changed.
    struct StoredRead {
        std::string id;
        std::uint64_t inode = 0;
        std::int64_t mtime_ns = 0, size = 0;
        RoasterProfile profile;
    };
    mutable std::optional<StoredRead> _storedRead;
    void selected(int row);
    void dashboard_toggled(bool on);
    void validate_form();
    // The form built once: its validity, the save gate, the interval mark and the notice; returns the form's
    // text (as form_text), empty when it does not build.
    std::string judge_form();
    void connection_changed();
    void reset_interval();
    void reset_baseline();
    double interval_value() const;
    void update_notice(const RoasterProfile& p);
    void refresh_preview();
    void forget_test();
    void test_finished(std::shared_ptr<const ReadProbe> probe, const QString& error);
    void set_status(const QString& text, Tone tone);
    void load_pending();
    std::vector<QWidget*> form_widgets() const;
    // The form's roaster as text, without the keys written behind the form's back; empty when it does not build.
    std::string form_text();
    static std::string text_of(const RoasterProfile& built);
    // The driver trial of a built form; ProfileError when no driver takes its connection.
    static void try_driver(const RoasterProfile& built);
    // `text`: the form's text where the caller has just built it.
    void refresh_unsaved_status(std::optional<std::string> text = std::nullopt);

    std::unique_ptr<Settings> _ownSettings;
    Settings* _settings;
    Options _options;
    std::set<std::string> _builtinIds;
    bool _loading = false;
    bool _listing = false;        // the list is rebuilt: its row changes are no operator's pick
    bool _keep_form = false;      // the list is rebuilt under typed edits the operator keeps
    // The list rebuilt on `select`, without a question (the form's edits are saved, discarded or kept).
    void _relist(const std::optional<std::string>& select);
    // After "keep editing": the list marks the form's roaster again once the click that picked another is over.
    void _point_list_at_form();
    std::string _shown_form;      // form_text of the roaster as shown or last saved
    bool _defer = false;
    std::optional<RoasterProfile> _pending;
    QString _displayName, _displayModel, _displayNotes;
    double _displayMax = 0.0;
    Baseline _displayBaseline, _authorizedBaseline;
    LoadCoefficients _displayCoefficients, _authorizedCoefficients;
    bool _chargeBaseEdited = false;
    bool _save_editable = false;
    bool _form_valid = false;
    bool _save_controls_changed = false;
    std::shared_ptr<const ReadProbe> _probe;
    std::optional<QString> _successful_test_at;
    std::optional<std::string> _tested_connection;
    std::optional<std::string> _testing_connection;
    std::optional<RoasterProfile> _testing_profile;
    std::map<std::string, double> _preview_values;
    Tone _tone = Tone::NEUTRAL;
    QString _listWarning; // unreadable files of the last listing, kept in the status line
    std::set<std::string> _listedStoredIds; // the stored roasters of the last listing that this account sees
    std::optional<ProfileListing> _prefetched; // a listing read for the constructor, used by the first reload
    // The store's listing; reused while the folder holds the same files unchanged.
    ProfileListing list_store();
    // A profile file of the folder by name, with its whole text.
    struct FileStamp {
        std::string name;
        std::string text;
        bool operator==(const FileStamp&) const = default;
    };
    std::optional<std::pair<std::vector<FileStamp>, ProfileListing>> _listed; // the last clean listing and its files
};

} // namespace kt
