#pragma once
// The per-roaster settings that steer a batch's run (drop detection and its sensitivity, the
// charge-wait alarm, the Maillard reference and the expected first crack), shown from a profile and
// handed back under the profile's field names. Validation is the profile's. Main thread only.
#include "core/json_text.h"
#include "roasters/roaster_profile.h"

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;

namespace kt {

class RoastSettingsEditor : public QWidget {
    Q_OBJECT
public:
    explicit RoastSettingsEditor(QWidget* parent = nullptr);
    void load(const RoasterProfile& profile);
    // {"auto_drop", "drop_sensitivity", "preheat_alarm_min", "fc_bt_c", "maillard_bt_c",
    // "maillard_ref_charge_c"}; drop_sensitivity is null when no choice is selected.
    Json values() const;

    QComboBox* mode;
    QComboBox* sensitivity;
    QSpinBox* alarm;
    QDoubleSpinBox* maillard_ref_charge;
    QDoubleSpinBox* maillard_bt;
    QDoubleSpinBox* fc_bt;
    QLabel* example;

    // The charge-wait tooltip for the roaster's ready band (preheat.ready_tolerance_c).
    void set_ready_band(double tolerance_c);

private:
    void apply_sensitivity_rule();
    void update_example();

    // The roaster's own planned charge (medium level, 50 % load), so the example matches its plans.
    double _planned_charge_c = 165.0;
};

} // namespace kt
