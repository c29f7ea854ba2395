#pragma once
// The dashboard's roast level target and load inputs: the level toggles with the level's DTR, the load
// slider with its step buttons and scale, and the warning of a load the plan or the stock refuses. The
// values themselves are the screen's selection; it connects the inputs. Main thread only.

#include "engine/plan_model.h"

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace kt {

class SingleStepSlider;
class ToggleGroup;

class LevelLoadInputs : public QWidget {
    Q_OBJECT
public:
    explicit LevelLoadInputs(QWidget* parent = nullptr);

    void show_selection(RoastLevel level, double dtr, double load_pct, double load_g);
    // A warning that blocks the start is drawn as an error; empty text hides it.
    void show_warning(const QString& text, bool blocking);
    // No roaster.
    void clear();
    void set_max_load(double grams);
    // The slider at the load, without a change of its own.
    void show_load_pct(double pct);
    void set_inputs_enabled(bool enabled);

    ToggleGroup* levels = nullptr;
    QLabel* level_tag = nullptr;
    QLabel* load_value = nullptr;
    QPushButton* load_down = nullptr;
    QPushButton* load_up = nullptr;
    SingleStepSlider* load_slider = nullptr;
    QLabel* load_max_label = nullptr;
    QLabel* load_warning = nullptr;
};

} // namespace kt
