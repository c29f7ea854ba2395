#pragma once
// The setup of one batch as the main window or the batch queue hands it to the roast operation, the
// operation's refusal error, and the roast-log fields that a setup's extras may name.

#include "core/errors.h"
#include "core/json_text.h"
#include "engine/plan_model.h"
#include "logfile/roast_log.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kt {

// The operation refuses to start, cancel or produce a log; the message is fit to show.
KT_DECLARE_USER_ERROR(OperationBlocked, UserError, "The roast operation is currently blocked.");

// A mutable record: the operation itself changes only `adjust` (unsupported cells blanked), the
// "ceroffee_program" extra and, on a plan change, `level` and `load_g`.
struct RunSetup {
    explicit RunSetup(RoasterProfile p) : profile(std::move(p)) {}

    RoasterProfile profile;
    RoastLevel level = RoastLevel::MEDIUM;
    double load_g = 0.0;
    std::optional<RoastLog> reference;     // must contain a CHARGE event
    QString reference_name;
    QString title;
    std::optional<QString> coffee_code;
    QString coffee_label;
    std::optional<QString> location_code;
    QString location_label;
    Json blend;                            // the dashboard's blend mapping, carried unread; null: none
    std::optional<QString> schedule_id;
    std::optional<QString> queue_id;
    QString batch_prefix;
    std::int64_t batch_number = 0;
    std::int64_t batch_pos = 0;            // 1-based within a queue; 0 for a single batch
    double charge_offset = 0.0;            // °C the planner adds to the charge temperature
    std::optional<PlanAdjust> adjust;
    std::optional<QString> preset_id;
    std::optional<QString> preset_name;
    Json extra = Json::object();           // RoastLog field name -> value, merged into the log
    double simulator_speed = 1.0;
};

// Whether `name` names a RoastLog field.
bool is_log_field(std::string_view name);
// Fields the recording itself produces (curves, events, control records, detection settings, the batch's
// start time): an extra of that name never replaces the recorded data.
bool is_recorded_log_field(std::string_view name);
// Sets the field `name` of the log from its JSON form. std::invalid_argument for a name that is not a
// field or a value of the wrong kind: both are errors of the caller. Recorded fields are left alone.
void apply_log_field(RoastLog& log, std::string_view name, const Json& value);

} // namespace kt
