#pragma once
// The display unit and range of each hand-operated control of one roaster, as its own display shows
// them; the values go into the profile's manual units. Hidden until a profile with hand-operated
// controls is loaded. Main thread only.
#include "roasters/roaster_profile.h"

#include <QWidget>
#include <map>
#include <set>
#include <string>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;

namespace kt {

// The stored unit words, in the order offered.
inline const std::array<const char*, 6> MANUAL_UNITS = {"%", "Hz", "RPM", "Pa", "mmH₂O", "단계"};

class ManualUnitsEditor : public QWidget {
    Q_OBJECT
public:
    struct Row {
        QWidget* widget = nullptr;
        QLabel* label = nullptr;
        QComboBox* unit = nullptr;
        QCheckBox* range = nullptr;
        QDoubleSpinBox* minimum = nullptr;
        QDoubleSpinBox* maximum = nullptr;
    };

    explicit ManualUnitsEditor(QWidget* parent = nullptr);
    void load(const RoasterProfile& profile);
    // Control word -> validated unit, for the active controls only. ProfileError for an invalid row.
    std::map<std::string, ManualControlUnit> values() const;
    const std::set<Control>& active() const { return _active; }
    Row& row(Control c) { return _rows.at(c); }

Q_SIGNALS:
    void changed();

private:
    void unit_changed(Control c);
    std::map<Control, Row> _rows;
    std::set<Control> _active;
    bool _loading = false;
};

} // namespace kt
