#pragma once
// The dashboard's presets: the list for the current roaster (those of the chosen coffee first), applying
// one by hand or for the chosen coffee, undo, the modified mark, saving the current choices or the last
// batch, and the manager. It changes the selection through the screen. Main thread only.

#include "engine/plan_model.h"
#include "engine/roast_presets.h"
#include "logfile/roast_log.h"
#include "ui/dashboard/control_screen.h"

#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace kt {

class PresetPanel : public QWidget {
    Q_OBJECT
public:
    // What an undo goes back to.
    struct Snapshot {
        RoastLevel level = RoastLevel::MEDIUM;
        double load_g = 0.0;
        PlanAdjust adjust;
        std::optional<RoastLog> reference;
        QString reference_name;
        std::optional<RefKey> ref_key;
        QString coffee_text;
        std::optional<RoastPreset> current_preset;
        bool preset_dirty = false;
        std::optional<std::pair<QString, QString>> stock_key;
    };

    explicit PresetPanel(ControlScreen& screen, QWidget* parent = nullptr);
    // The store in "presets" beside a "roasts" recent folder, else inside it, else in the application data
    // folder; none when that folder cannot be made.
    static std::shared_ptr<PresetStore> default_store(const std::optional<std::filesystem::path>& recent_dir);

    std::optional<RoastPreset> current_preset;
    bool preset_dirty = false;

    // Fills the list again (selecting the current preset).
    void refresh();
    // The list's item at index chosen: no preset, or that preset applied.
    void choose(int index);
    // After a coffee was chosen: its linked preset applied (undo offered), else its cloud reference looked
    // for, else a hint to save one.
    void apply_coffee_preset(const std::optional<QString>& code, const QString& label);
    // Puts the preset's choices in force; returns the warnings. Throws PresetError for another roaster's.
    QStringList apply(const RoastPreset& preset);
    bool can_undo() const { return _undo.has_value(); }
    void undo();
    void offer_undo(Snapshot before);
    void forget_undo() { _undo.reset(); }
    void clear_banner();
    // A selection change while a preset is current marks it modified (not while one is being applied).
    void mark_dirty();
    void forget_current();
    Snapshot snapshot() const;
    void save_dialog();
    void manage_dialog();
    void save_log_as_preset_dialog();
    // Throws UserError (validation, store and file refusals).
    RoastPreset save_values(const QString& name, const std::optional<QString>& overwrite, RoastLevel lvl,
                            std::optional<double> load, const PlanAdjust& overrides, const QString& coffee_label,
                            const std::optional<QString>& coffee_code, const RoastLog* ref, bool include,
                            const QString& ref_name, const QString& notes);
    // The adjustments the preset makes on its roaster (the current reference counts on the current one).
    int adjustment_count(const RoastPreset& preset) const;
    void refresh_buttons();

    QComboBox* preset_combo = nullptr;
    QPushButton* preset_save_btn = nullptr;
    QPushButton* preset_manage_btn = nullptr;
    QLabel* preset_notice = nullptr;
    QPushButton* preset_undo_btn = nullptr;

private:
    void select_preset_coffee(const RoastPreset& preset);
    Json reference_record(const RoastLog* log, bool include, const QString& name);

    ControlScreen& _screen;
    std::optional<Snapshot> _undo;
    bool _applying = false;
    std::vector<std::optional<QString>> _keys;
};

} // namespace kt
