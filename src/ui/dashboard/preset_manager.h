#pragma once
// The dashboard's preset manager: every stored preset with rename, unlink from its coffee and delete.
// Modal, main thread only; the dashboard rebuilds its own list when it closes.

#include "engine/roast_presets.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>

class QListWidget;
class QPushButton;

namespace kt {

class PresetManagerDialog : public QDialog {
    Q_OBJECT
public:
    // count_of gives the adjustment count shown per line; on_deleted is told the id of a deleted preset.
    PresetManagerDialog(std::shared_ptr<PresetStore> store, std::function<int(const RoastPreset&)> count_of,
                        std::function<void(const QString&)> on_deleted, QWidget* parent = nullptr);

    void refill();
    void rename_selected();
    void unlink_selected();
    void delete_selected();
    std::optional<QString> selected_id() const;
    static QString line_text(const RoastPreset& preset, int count);

    // Asked for a new name (none: cancelled) and for the delete confirmation; dialogs by default.
    std::function<std::optional<QString>(const QString& current)> ask_name;
    std::function<bool(const QString& name)> confirm_delete;

    QListWidget* list;
    QPushButton* rename_btn;
    QPushButton* unlink_btn;
    QPushButton* delete_btn;
    QPushButton* close_btn;

private:
    std::shared_ptr<PresetStore> _store;
    std::function<int(const RoastPreset&)> _countOf;
    std::function<void(const QString&)> _onDeleted;
    std::vector<QString> _ids;
};

} // namespace kt
