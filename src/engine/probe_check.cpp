/*
 * Checks the readings of a probe test one signal at a time against the valid range in the
 * profile's device traits. BT is required, while the other signals count only when the profile
 * measures them. The first missing or out-of-range signal ends the check with an exception, so
 * later ones are not looked at; a silent AUX_TEMP merely adds a warning.
 */
#include "engine/probe_check.h"

#include "core/i18n.h"
#include "core/strformat.h"
#include "roasters/roaster_profile.h"

#include <cmath>
#include <optional>

namespace kt {

QStringList validate_probe_readings(const RoasterProfile& profile, const std::map<std::string, double>& readings)
{
    QStringList warnings;
    const DeviceTraits& traits = profile.traits();
    for (const char* signal : {"BT", "ET", "DRUM_TEMP", "AUX_TEMP"}) {
        const std::string name(signal);
        if (name != "BT" && !profile.measurement(name)) continue;
        std::optional<double> value;
        // A NaN or infinite reading is treated like an absent one, so the range comparisons below
        // see finite numbers only.
        if (auto it = readings.find(name); it != readings.end() && std::isfinite(it->second)) value = it->second;
        if (!value) {
            if (name == "AUX_TEMP") {
                warnings << _("보조 온도 응답 없음");
                continue;
            }
            throw ProbeValidationError(format_named(
                QStringLiteral("{signal}: 유한한 온도 응답이 없습니다. 주소·단위·센서를 확인하세요"), {{"signal", name}}));
        }
        const double low = traits.real("signals." + name + ".valid_min_c");
        const double high = traits.real("signals." + name + ".valid_max_c");
        const double v = *value;
        if (v >= low && v <= high) continue;
        QString hint;
        // Guesses a scaling error only when the divided value would be in range. With a high limit
        // of 300, a reading of 2050 lies between 1500 and 4500 and gives 205, so the hint names
        // ÷10. The hint changes the message, not the outcome.
        for (int divisor : {10, 100}) {
            if (high > 0.0 && v >= 0.5 * high * divisor && v <= 1.5 * high * divisor && v / divisor >= low
                && v / divisor <= high) {
                hint = format_named(QStringLiteral("배율(÷{divisor})·"), {{"divisor", divisor}});
                break;
            }
        }
        throw ProbeValidationError(format_named(
            QStringLiteral("{signal} {value:.1f}°C: 기기 범위({low:g}–{high:g}°C)를 벗어났습니다. {hint}주소·단위를 확인하세요"),
            {{"signal", name}, {"value", v}, {"low", low}, {"high", high}, {"hint", hint}}));
    }
    return warnings;
}

} // namespace kt
