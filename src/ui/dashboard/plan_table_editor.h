#pragma once
// The modal editor of the automatic plan's five targets and its step table. It edits a candidate
// adjustment that holds only what differs from the automatic values, re-validated on every edit.
// Main thread only.

#include "engine/plan_model.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <QDialog>
#include <QSize>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace kt {

class SpinDragFilter;
class ValueSlider;

class ScheduleEditDialog : public QDialog {
    Q_OBJECT
public:
    ScheduleEditDialog(QWidget* parent, RoasterProfile profile, RoastPlan plan, PlanAdjust adjust,
                       const RoastLog* reference = nullptr, std::optional<QSize> available = std::nullopt);

    // min(1100, W − 24) × min(760, H − 24) of the given size, else the primary screen's, else 900 × 600.
    static QSize dialog_size(std::optional<QSize> available);

    // One table row as its widgets hold it; −1 is an empty control cell, 0 no pause.
    struct Row {
        StepTrigger trigger = StepTrigger::BT;
        int bt = 0;
        int heat = -1, air = -1, drum = -1;
        int pause = 0;
        bool operator==(const Row&) const = default;
    };

    const RoasterProfile profile;
    const RoastPlan plan;
    const std::optional<RoastLog> reference;
    PlanAdjust result_adjust;
    std::map<QString, QPushButton*> auto_buttons;
    std::vector<QPushButton*> move_up_buttons, move_down_buttons, delete_buttons;

    QTableWidget* table;
    QLabel* message;
    QPushButton* add_btn;
    QPushButton* import_btn;
    QPushButton* reset_btn;
    QPushButton* apply_btn;
    QPushButton* cancel_btn;

    std::vector<Row> rows() const;
    // The table or a target differs from what the dialog opened with.
    bool has_edits() const;
    // Escape and the window's close: typed edits are not dropped without a question. "취소" drops them.
    void reject() override;

    QComboBox* condition_box(int row) const;
    ValueSlider* bt_slider(int row) const;
    QSpinBox* control_box(int row, Control c) const;
    QSpinBox* pause_box(int row) const;
    int max_bt() const { return _maxBt; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The tests' seam into the table's steps and targets.
    friend class ScheduleEditDialogProbe;

    std::map<QString, ValueSlider*> _scalar_spins;   // charge_temp, drop_bt, dtr, maillard_bt, fc_bt
    std::set<QString> _scalar_touched;
    int _selected_row = 0;
    // Throws PlanValidationError when the rows break the table rules.
    ControlSchedule _read_schedule() const;
    // Nothing when the table cannot be read; the refusal's text goes to `error`.
    std::optional<PlanAdjust> _candidate(QString* error = nullptr) const;
    std::map<QString, double> _automatic_values() const;
    void _refresh_automatic();
    void _refresh_triggers();
    void _validate();
    void _scalar_changed(const QString& key);
    void _restore_scalar(const QString& key);
    void _add_bt_step();
    void _delete_row(int row);
    void _move_row(int row, int delta);
    void _reset_all();
    void _import_reference();
    void _apply();
    void _set_schedule(const std::vector<Row>& rows);
    void build_scalars(QGridLayout* grid);
    void select_row(int row);
    void watch(QWidget* cell, int row);
    int row_of(QObject* watched) const;
    static std::vector<Row> rows_of(const ControlSchedule& table);
    int _maxBt = 0;
    bool _filling = false;
    std::vector<Row> _opened_rows;
    std::map<QString, double> _opened_scalars;
    SpinDragFilter* _drag = nullptr;
};

} // namespace kt
