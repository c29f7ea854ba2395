#pragma once
// The tests' seam into the plan table editor: its target sliders and their touched marks, the selected row, the
// table's steps and the adjustment it would apply, which the dialog keeps to itself.

#include "ui/dashboard/plan_table_editor.h"

namespace kt {

class ScheduleEditDialogProbe {
public:
    explicit ScheduleEditDialogProbe(ScheduleEditDialog& dialog) : d(dialog) {}

    std::map<QString, ValueSlider*>& scalar_spins() { return d._scalar_spins; }
    std::set<QString>& scalar_touched() { return d._scalar_touched; }
    int& selected_row() { return d._selected_row; }
    std::optional<PlanAdjust> candidate(QString* error = nullptr) const { return d._candidate(error); }
    void add_bt_step() { d._add_bt_step(); }
    void move_row(int row, int delta) { d._move_row(row, delta); }

private:
    ScheduleEditDialog& d;
};

inline ScheduleEditDialogProbe probe(ScheduleEditDialog& dialog) { return ScheduleEditDialogProbe(dialog); }

} // namespace kt
