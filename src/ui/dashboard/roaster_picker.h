#pragma once
// The dashboard's roaster choice: a button per roaster shown on the dashboard (those chosen in the device
// settings, the current one and any in use), what the current one can do, its catalog revision, and the
// door to adding one. Choosing goes through the screen, which holds the current roaster. Main thread only.

#include "roasters/roaster_profile.h"

#include <QWidget>
#include <map>
#include <optional>
#include <set>
#include <string>

class QGridLayout;
class QLabel;
class QPushButton;

namespace kt {

class CatalogRevisionCard;
class ControlScreen;

class RoasterPicker : public QWidget {
    Q_OBJECT
public:
    // usable_width: the card's inner width, which the buttons share two to a row where their captions fit.
    RoasterPicker(ControlScreen& screen, int usable_width, QWidget* parent = nullptr);

    // A button per roaster shown, the current one checked.
    void fill();
    // ids: the roasters chosen for the dashboard; active_ids: those in use, shown besides.
    void set_visibility(const std::set<std::string>& ids, const std::optional<std::set<std::string>>& active_ids);
    // After the current roaster changed (changed) or was chosen again.
    void show_current(bool changed);
    void set_remote_permission(bool enabled);
    void set_active(bool active);
    void show_empty(bool empty);

    std::map<std::string, QPushButton*> roaster_buttons;
    QLabel* roaster_tag = nullptr;
    QLabel* empty_label = nullptr;
    QLabel* roaster_hint = nullptr;
    QLabel* capability_label = nullptr;
    CatalogRevisionCard* revision_card = nullptr;
    QPushButton* add_roaster_btn = nullptr;

private:
    QString display_name(const RoasterProfile& p) const;

    ControlScreen& _screen;
    int _usable_width = 0;
    QGridLayout* _grid = nullptr;
    std::optional<std::set<std::string>> _dashboard_ids;
    std::set<std::string> _active_profile_ids;
};

} // namespace kt
