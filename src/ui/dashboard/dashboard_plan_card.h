#pragma once
// The dashboard's plan card: the automatic plan for the selection (charge, drop, DTR, Maillard, first crack,
// total), its step table with what was adjusted, the adjustment count, errors and warnings, and the door to
// the step-table editor. It reads the selection from the screen and changes it only through it.
// Main thread only.

#include "engine/auto_plan.h"
#include "engine/plan_model.h"
#include "ui/kit/widgets.h"

#include <QStringList>
#include <map>
#include <optional>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace kt {

class ControlScreen;

class PlanCard : public Card {
    Q_OBJECT
public:
    explicit PlanCard(ControlScreen& screen, QWidget* parent = nullptr);

    // The plan of the current roaster; errors are the adjustments' validation errors.
    void show_plan(const RoastPlan& plan, const QStringList& errors);
    // No roaster: dashes and an empty table.
    void show_empty();
    void render_schedule(const RoastPlan& plan);
    void show_errors(const QStringList& errors);
    void clear_errors();
    // "N adjustments kept" for a while, after a change of level or load kept them.
    void show_adjustment_notice(const std::optional<RoastPlan>& plan = std::nullopt);
    void clear_adjustment_notice();
    // The BT at which the table's DRY_END and FC_START steps are expected (those the table needs; all
    // without a table).
    std::map<StepTrigger, double> expected_event_bt(const ControlSchedule* table = nullptr) const;
    void edit_schedule();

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

Q_SIGNALS:
    void clearAdjustRequested();

private:
    ControlScreen& _screen;
};

} // namespace kt
