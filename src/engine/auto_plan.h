#pragma once
// The automatic plan of a batch from the roaster's baseline, load and level figures, with the
// operator's fixed overrides laid over it; the load check, adjustment validation and step-table rules.
// Stateless; no side effects.

#include "engine/plan_model.h"

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>

namespace kt {

class RoasterProfile;
struct RoastLog;

// charge_offset: the queue's inter-batch correction (°C); reference: the reference log whose
// first-crack BT may set the expected first-crack BT.
RoastPlan make_plan(const RoasterProfile& profile, RoastLevel level, double load_g, double charge_offset = 0.0,
                    const std::optional<PlanAdjust>& adjust = std::nullopt, const RoastLog* reference = nullptr);

LoadCheck check_load(double load_g, double max_load_g);

// Translated error texts; empty when the adjustment may be saved and used. `plan` is the plan made with
// this adjustment (else the medium plan at half load is made). The automatic table is accepted for the
// callers that hold one and is not needed here.
QStringList validate_adjust(const PlanAdjust& adjust, const RoasterProfile& profile, const RoastPlan* plan = nullptr,
                            const ControlSchedule* automatic_schedule = nullptr);

// (BT °C, "adjust" | "reference" | "profile").
std::pair<double, QString> expected_fc_bt(const RoasterProfile& profile, const PlanAdjust* adjust = nullptr,
                                          const RoastLog* reference = nullptr);

// Whether a step table may use the control on this roaster.
[[nodiscard]] bool supports_control(const RoasterProfile& profile, Control control);

// A copy with the cells of unsupported controls blanked; with notify, the controls whose removed cells
// carried a value of the operator's own (not the automatic table's) join ignored_controls.
PlanAdjust drop_unsupported_controls(const PlanAdjust& adjust, const RoasterProfile& profile, bool notify = false,
                                     const ControlSchedule* automatic_schedule = nullptr);

// Translated warnings about rows that may fire out of order.
QStringList schedule_warnings(const ControlSchedule& table,
                              const std::map<StepTrigger, double>& expected_bt = {});

} // namespace kt
