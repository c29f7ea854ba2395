#pragma once
// Tells the operator that the roaster has been ready to charge for a while: once BT has stayed within
// the ready tolerance of the target for the delay, it rings every repeat_s until silenced, BT leaves the
// band or the waiting context changes. Time and BT come in with every tick. Main thread only.

#include "core/json_text.h"
#include "roasters/device_traits.h"

#include <optional>

namespace kt {

class PreheatAlarm {
public:
    // minutes: none takes the traits' preheat.alarm_default_min; traits: none gives the "semi_hot_air"
    // class defaults.
    explicit PreheatAlarm(std::optional<int> minutes = std::nullopt, double repeat_s = 10.0,
                          std::optional<DeviceTraits> traits = std::nullopt);

    // context: the waiting situation, compared by equality (a JSON array such as ["preheat", run id]);
    // null means none. Returns whether to play the sound now.
    bool update(double now, std::optional<double> bt, double target, const Json& context = nullptr);
    void silence();
    // Adopts a new context keeping the ready time, ringing and silence.
    void handoff(const Json& context) { _context = context; }

    double delay_s() const { return _delayS; }
    double repeat_s() const { return _repeatS; }
    const Json& context() const { return _context; }
    std::optional<double> ready_since() const { return _readySince; }
    double elapsed_s() const { return _elapsed; }
    bool ringing() const { return _ringing; }
    bool silenced() const { return _silenced; }

private:
    DeviceTraits _traits;
    double _delayS;
    double _repeatS;
    Json _context = nullptr;
    std::optional<double> _readySince;
    double _elapsed = 0.0;
    bool _ringing = false;
    bool _silenced = false;
    std::optional<double> _nextSound;
};

} // namespace kt
