#pragma once
// What the reader judges in a foreign Artisan file: the unit, the first extra channel as the
// auxiliary temperature, which extra channels hold temperatures, the controls behind renamed
// special-event types and the zone offset of the roast.

#include "core/json_text.h"
#include "core/signals.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kt {

// "F" when the largest finite reading is above 250.0, else "C".
QString guess_mode(const Json& bean_temperatures);

// The first extra channel of a foreign Artisan file, judged and aligned to the raw rows: by row when
// it holds one value per row (whatever its own clock says), else by time.
struct AuxCurveResult {
    std::optional<std::vector<double>> curve;   // one entry per raw row
    QString label;
    QStringList warnings;
};
AuxCurveResult artisan_aux_curve(const Json& mapping, const Json& raw_times, bool fahrenheit);

namespace foreign {

// Whether an extra channel holds a temperature, by its name and readings (the rule for the
// auxiliary channel and for converting further channels of Fahrenheit imports). Owned by its
// reader: QRegularExpression objects are not shared between threads (the archive scan reads logs
// on its own thread).
class ChannelNames {
public:
    ChannelNames();
    bool is_temperature(const QString& name, const std::vector<double>& values);
    // Whether the name is that of a rate of rise ("ror", "ΔBT", "°C/min" and the like).
    bool is_rate(const QString& name);

private:
    enum class Verdict : std::uint8_t { no, yes, by_readings, rate };
    Verdict judge(const QString& name);

    QRegularExpression _temp, _control, _ambiguous, _rate;
    // The files of one roaster repeat a few names, and matching them again costs a reader of
    // 200 KB files some 4 %: the last verdicts, newest first (and behind them, verdicts shared by
    // every reader of the process, so a reader made for one file compiles no expression again).
    std::vector<std::pair<QString, Verdict>> _recent;
};

// Converts the temperature channels of a Fahrenheit file's extra-device lists in place: the log
// is written back with "mode" "C", so every carried channel must be in °C too.
void convert_extra_channels(Json& unknown, ChannelNames& names);

// The control of each of the four control types. Artisan lets the operator rename the types, so
// once the file's "etypes" differ from the defaults a type keeps its control only under a name
// that means it; a gas pressure or a setpoint would otherwise land on air or damper.
// The name of a type is made only when it is needed: to judge a renamed type, or to name a
// skipped one.
struct SpecialEventTypes {
    std::array<std::optional<Control>, 4> control;
    const Json* listed = nullptr;   // the file's "etypes" when it is a list

    QString name(std::size_t k) const;
};
SpecialEventTypes special_event_types(const Json* etypes);

// Artisan writes the local "roastisodate" and "roasttime" beside the UTC "roastepoch": their
// difference is the offset in force at the roast, daylight saving included. nullopt unless both
// parse and the difference is a whole number of minutes of a plausible zone.
[[nodiscard]] std::optional<std::int64_t> offset_from_local_time(const Json* date_v, const Json* time_v, double epoch);
// "roasttzoffset" as a number of seconds; nullopt when it lies beyond two days (or is no finite number).
[[nodiscard]] std::optional<std::int64_t> stored_offset(const Json& v);

// Whether the largest finite reading is above 250.0 (see guess_mode).
[[nodiscard]] bool guessed_fahrenheit(const Json& bean_temperatures);

// Nearest channel time within the tolerance, the earlier one on a tie.
[[nodiscard]] std::optional<std::size_t> match_time(const std::vector<double>& channel, double t, double tolerance);
// The file's sampling interval in seconds: 1 where it has none, or none that is a finite number (an overflowed
// 4e404 reads as infinity, which a log cannot write back: it would be written as None).
double sampling_interval(const Json* si);
// Half the sampling interval.
double match_tolerance(const Json* si);
// Channel times: all convert, all finite, strictly increasing; nullopt otherwise.
[[nodiscard]] std::optional<std::vector<double>> increasing_times(const Json& list);

const QString& default_aux_label();

// What artisan_aux_curve reads of a mapping: its "extratemp1", "extraname1", "extratimex",
// "extraNoneTempHint1" and "samplinginterval", null when absent.
struct AuxSource {
    const Json* values;
    const Json* names;
    const Json* times;
    const Json* hints;
    const Json* interval;
};
AuxCurveResult aux_curve(const AuxSource& source, const Json& raw_times, bool fahrenheit, ChannelNames& names);

} // namespace foreign

} // namespace kt
