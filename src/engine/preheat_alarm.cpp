/*
 * Counts how long a ready roaster has waited, from the time and BT passed with each tick, and
 * returns true on ticks when a sound is due. A changed context clears everything, including the
 * silence.
 */
#include "engine/preheat_alarm.h"

#include "core/logging.h"
#include "core/pyformat.h"

#include <algorithm>
#include <cmath>

namespace kt {

namespace {
const Logger ALARM_LOG{"kt.engine.preheat"};
}

PreheatAlarm::PreheatAlarm(std::optional<int> minutes, double repeat_s, std::optional<DeviceTraits> traits)
    : _traits(traits ? *traits : resolve_traits("semi_hot_air")), _repeatS(repeat_s)
{
    const double min = minutes ? double(*minutes) : double(_traits.integer("preheat.alarm_default_min"));
    _delayS = min * 60.0;
}

bool PreheatAlarm::update(double now, std::optional<double> bt, double target, const Json& context)
{
    if (context != _context) {
        _context = context;
        _readySince.reset();
        _elapsed = 0.0;
        _ringing = false;
        _silenced = false;
        _nextSound.reset();
    }
    // A delay of zero or less keeps this false, so the alarm never rings.
    const bool ready = !_context.is_null() && _delayS > 0.0 && bt && std::isfinite(*bt) && std::isfinite(target) &&
                       _traits.ready(bt, target);
    // Leaving the band restarts the full delay but keeps _silenced, so BT returning in the same
    // context stays quiet.
    if (!ready) {
        _readySince.reset();
        _elapsed = 0.0;
        _ringing = false;
        _nextSound.reset();
        return false;
    }
    if (!_readySince) _readySince = now;
    _elapsed = std::max(0.0, now - *_readySince);
    if (_silenced || _elapsed < _delayS) return false;
    if (!_ringing) {
        _ringing = true;
        _nextSound = now;
        ALARM_LOG.info("투입 대기 알람: 목표 " + py_fixed(target, 1) + "°C 도달 뒤 " + py_fixed(_elapsed, 0) + "초 경과");
    }
    // Counted from now, so late ticks cause no burst: due at 310, called at 313, next at 323 with
    // a 10 s repeat.
    if (_nextSound && now >= *_nextSound) {
        _nextSound = now + _repeatS;
        return true;
    }
    return false;
}

void PreheatAlarm::silence()
{
    _silenced = true;
    _ringing = false;
    _nextSound.reset();
}

} // namespace kt
