#pragma once
// The dashboard's reference card: the list of references (none, the last batch, the library, recent logs,
// the chosen coffee's cloud roasts, a file) with their keys, and the cloud references: roast lists and logs
// downloaded by the cloud service, the automatic reference of a coffee without preset, and the pin of the
// last batch. The reference itself is the screen's selection; this card lists it and changes it through it.
// Main thread only.

#include "cloud/cloud_data.h"
#include "ui/dashboard/control_screen.h"
#include "ui/dashboard/preset_panel.h"
#include "ui/dashboard/recent_logs.h"
#include "ui/kit/widgets.h"

#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;

namespace kt {

class CloudService;

class ReferencePicker : public Card {
    Q_OBJECT
public:
    explicit ReferencePicker(ControlScreen& screen, QWidget* parent = nullptr);

    // Fills the list again and selects the current reference's item.
    void fill();
    void select_key();
    // The list's item at index chosen (a file item opens the file dialog).
    void activate(int index);
    [[nodiscard]] bool load_file(const std::filesystem::path& path);
    // The ten newest logs of the recent folder, listed off the main thread; the list says it is loading meanwhile
    // and is filled again when they arrive.
    RecentLogs* recent = nullptr;
    QString info_text() const;
    void show_info();
    void show_info(const QString& text);
    const std::vector<std::optional<RefKey>>& keys() const { return _ref_keys; }
    // A queue in force (locked) keeps the reference it started with.
    void lock_changed();
    // Opens the file-open dialog: (parent, title, folder, filter) -> the chosen path or empty.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> open_file_dialog;

    // ---- cloud references ----
    // Answers are matched to their question by request id; a selection change since the question
    // (a newer generation) makes a roast-log answer stale.
    void bind_cloud_service(CloudService* service);
    CloudService* cloud_service() const { return _cloud_service; }
    // The latest roast list of each coffee (by code), as it arrived.
    const std::map<QString, CoffeeProfiles>& cloud_profiles() const { return _cloud_profiles; }
    // The cloud items of the list with the roast each stands for.
    const std::vector<std::pair<RefKey, CoffeeProfile>>& cloud_choices() const { return _cloud_choice_by_key; }
    std::int64_t cloud_profiles_request_id() const { return _cloud_profiles_request_id; }
    // An automatic reference is being looked for, or a roast log is on its way.
    bool auto_reference_pending() const { return _pending_cloud_auto.has_value(); }
    bool cloud_profile_requests_pending() const { return !_pending_cloud_profiles.empty(); }
    void invalidate_cloud_requests();
    void request_cloud_profiles(const QString& code);
    // A coffee without preset: whether its cloud reference can be looked for, and looking for it (the
    // undo going back to before). announce shows that the search runs before any answer can end it.
    bool can_look_for_cloud_reference(const QString& code) const;
    void look_for_cloud_reference(const QString& code, PresetPanel::Snapshot before, const std::function<void()>& announce);
    // The load of a cloud reference that arrived while the slider was held, taken once.
    [[nodiscard]] std::optional<double> take_held_cloud_load();
    void drop_held_cloud_load() { _held_cloud_load.reset(); }
    void update_cloud_reference_action();
    void pin_reference_clicked();

    void cloud_profiles_arrived(const QString& code, qint64 request_id, const CoffeeProfilesPtr& list, bool from_cache,
                                const QString& message);
    void cloud_profile_arrived(qint64 request_id, const QString& roast_id, const RoastLogPtr& log, bool from_cache,
                               const QString& message);
    void cloud_reference_result(const QString& code, const QString& roast_id, bool success, const QString& message);
    void cloud_cache_cleared();

    QComboBox* ref_combo = nullptr;
    QLabel* ref_info = nullptr;
    QLabel* cloud_ref_notice = nullptr;

private:
    struct PendingCloudProfile {
        QString code;
        CoffeeProfile profile;
        bool automatic = false;
        std::int64_t generation = 0;
    };
    void try_auto_cloud_reference(const QString& code, std::int64_t generation);
    void request_cloud_profile(const QString& code, const CoffeeProfile& cloud_profile, bool automatic);
    void clear_cloud_auto_check_notice();
    void render_cloud_reference_notice();
    void cloud_auto_failed(const QString& message);
    bool chosen_single_coffee(const QString& code) const;
    // The cloud reference log's level, load and overrides for the current roaster; returns the warnings.
    QStringList apply_cloud_reference_plan(const RoastLog& log);

    ControlScreen& _screen;
    std::vector<std::optional<RefKey>> _ref_keys;
    std::map<QString, CoffeeProfiles> _cloud_profiles;   // by coffee code
    std::vector<std::pair<RefKey, CoffeeProfile>> _cloud_choice_by_key;
    std::int64_t _cloud_selection_generation = 0;
    std::optional<double> _held_cloud_load;   // a cloud reference's load that arrived while the slider was held
    CloudService* _cloud_service = nullptr;
    std::int64_t _cloud_profiles_request_id = 0;
    std::int64_t _cloud_request_sequence = 0;
    std::map<std::int64_t, PendingCloudProfile> _pending_cloud_profiles;
    std::optional<std::pair<QString, std::int64_t>> _pending_cloud_auto;   // (coffee code, generation)
    std::optional<PresetPanel::Snapshot> _cloud_previous_snapshot;
    QString _cloud_reference_notice;   // translated; shown by render_cloud_reference_notice
};

} // namespace kt
