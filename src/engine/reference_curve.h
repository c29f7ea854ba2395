#pragma once
// A saved roast prepared once for live comparison: reference BT and rate of rise at any time since
// charge, the live deviation, the turning-point difference and the next reference event still to come.
// Immutable after construction; main thread only.

#include "core/errors.h"
#include "core/events.h"
#include "logfile/roast_log.h"

#include <QString>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kt {

// The reference log cannot be used (it has no CHARGE).
KT_DECLARE_USER_ERROR(ReferenceError, UserError, "The reference profile cannot be used.");

enum class Alignment : std::uint8_t { CHARGE, TP };
std::string_view to_string(Alignment a);   // "charge", "tp"
[[nodiscard]] std::optional<Alignment> alignment_from_string(std::string_view word);

inline constexpr std::array<RoastEvent, 3> NEXT_EVENTS = {RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP};

struct NextEvent {
    RoastEvent event = RoastEvent::DRY_END;
    double remaining_s = 0.0;          // negative once the reference time has passed
    double ref_time_s = 0.0;           // on the live axis, shift included
    std::optional<double> ref_bt;
    friend bool operator==(const NextEvent&, const NextEvent&) = default;
};

class ReferenceCurve {
public:
    // Throws ReferenceError "기준 프로파일에 투입 이벤트가 없습니다" without a CHARGE event.
    explicit ReferenceCurve(const RoastLog& log, const QString& name = {});

    const QString& name() const { return _name; }
    const QString& roast_id() const { return _roastId; }
    int bridge_samples() const { return _bridgeSamples; }
    // Seconds since the reference's CHARGE (negative before it).
    const std::vector<double>& times() const { return _times; }
    const std::vector<double>& bt() const { return _bt; }
    const std::vector<double>& ror() const { return _ror; }
    std::optional<double> tp_time() const { return _tpTime; }
    const std::map<RoastEvent, double>& event_times() const { return _eventTimes; }
    const std::map<RoastEvent, double>& event_bt() const { return _eventBt; }

    // Seconds the reference moves right on the live axis; 0 unless TP alignment and both TPs are known.
    double shift(Alignment alignment, std::optional<double> live_tp_time) const;
    std::optional<double> bt_at(double t, double shift = 0.0) const;
    std::optional<double> ror_at(double t, double shift = 0.0) const;
    std::optional<double> deviation(double t, std::optional<double> live_bt, double shift = 0.0) const;
    std::optional<NextEvent> next_event(double t, const std::set<RoastEvent>& done, double shift = 0.0) const;
    std::optional<double> tp_delay(std::optional<double> live_tp_time) const;

private:
    std::optional<double> interpolate(const std::vector<double>& series, double ref_t) const;

    QString _name;
    QString _roastId;
    int _bridgeSamples = 0;
    std::vector<double> _times;
    std::vector<double> _bt;
    std::optional<double> _tpTime;
    std::vector<double> _ror;
    std::map<RoastEvent, double> _eventTimes;
    std::map<RoastEvent, double> _eventBt;
};

} // namespace kt
