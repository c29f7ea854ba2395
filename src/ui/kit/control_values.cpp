/*
 * Formats a percent, converted to the device's units when a spec allows it, as text. The overloads
 * all lead to the one taking an optional DisplaySpec, which falls back to a whole percent whenever
 * a step yields nothing usable.
 */
#include "ui/kit/control_values.h"

#include "core/pyformat.h"
#include "core/text_util.h"

#include <cmath>

namespace kt {

namespace {

QString whole_percent(double pct) { return qs(py_fixed(pct, 0)) + QLatin1Char('%'); }

QString with_unit(double device_value, const QString& unit)
{
    const QString number = qs(py_g(device_value, 6));
    if (unit == QLatin1String("%")) return number + unit;
    return number + QLatin1Char(' ') + unit;
}

QString unit_of(const DisplaySpec& spec)
{
    return std::visit([](const auto& s) { return s.unit.trimmed(); }, spec);
}

// Handles exactly two alternatives: if DisplaySpec gains a third, std::get throws here until a
// branch is added.
std::optional<double> raw_of(const DisplaySpec& spec, double pct)
{
    if (const auto* c = std::get_if<ControlSpec>(&spec)) return c->to_raw(pct);
    return std::get<ManualControlUnit>(spec).to_raw(pct);
}

} // namespace

QString control_value_text(std::optional<double> pct, const std::optional<DisplaySpec>& spec)
{
    // A NaN is as missing as no value: "nan%" would help nobody at the roaster.
    if (!pct || !std::isfinite(*pct)) return QString::fromUtf8("—");
    if (!spec) return whole_percent(*pct);
    const QString unit = unit_of(*spec);
    if (unit.isEmpty()) return whole_percent(*pct);
    const std::optional<double> raw = raw_of(*spec, *pct);
    // The conversion can fail or overflow even for a finite percent, so its result is checked
    // again.
    if (!raw || !std::isfinite(*raw)) return whole_percent(*pct);
    return with_unit(*raw, unit);
}

QString control_value_text(std::optional<double> pct, const ControlSpec& spec)
{
    return control_value_text(pct, std::optional<DisplaySpec>(spec));
}

QString control_value_text(std::optional<double> pct, const ManualControlUnit& spec)
{
    return control_value_text(pct, std::optional<DisplaySpec>(spec));
}

QString physical_value_text(std::optional<double> value, const QString& unit)
{
    // A raw range of 0 to 100 matches the percent scale, so a reading of 42 stays 42 and only the
    // formatting is reused.
    ManualControlUnit identity;
    identity.unit = unit;
    identity.raw_min = 0.0;
    identity.raw_max = 100.0;
    return control_value_text(value, identity);
}

} // namespace kt
