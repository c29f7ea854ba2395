#pragma once
// A roaster's baseline computed backwards from a roast log that went well, so the automatic plan
// reproduces that batch for the same level and load.

#include "core/errors.h"
#include "engine/plan_model.h"
#include "roasters/roaster_profile.h"

#include <QStringList>
#include <map>
#include <optional>
#include <string>

namespace kt {

struct RoastLog;

// A log calibration cannot trust. The sentence is not translated when raised.
KT_DECLARE_USER_ERROR(CalibrationError, UserError, "The baseline could not be calculated.");

// The first values after CHARGE would have to stand for the values at CHARGE; ask, then call again
// with allow_after_charge.
class CalibrationNeedsConfirm : public CalibrationError {
public:
    CalibrationNeedsConfirm(QString message, QStringList fields)
        : CalibrationError(std::move(message)), _fields(std::move(fields)) {}
    const QStringList& fields() const { return _fields; }   // "heat", "air", "drum" order

private:
    QStringList _fields;
};

struct CalibrationResult {
    Baseline baseline;
    double load_pct = 0.0;
    RoastLevel level = RoastLevel::MEDIUM;
    bool level_from_log = false;
    std::map<std::string, double> used;   // "heat", "air", "drum", "charge_bt"
    QStringList after_charge;
};

CalibrationResult baseline_from_log(const RoasterProfile& profile, const RoastLog& log,
                                    std::optional<RoastLevel> level = std::nullopt, bool allow_after_charge = false);

} // namespace kt
