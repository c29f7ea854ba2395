/*
 * Adapts the thermal model to the driver contract without a timer: the model moves only when a
 * read, a write or a roast event arrives. Those calls first catch it up with the clock, so the
 * elapsed time is simulated under the settings that were in force during it. Connecting restarts
 * the time base, so time spent disconnected is not simulated.
 */
#include "devices/simulator/simulator_driver.h"

#include "core/pyformat.h"
#include "core/strformat.h"

#include <cmath>

namespace kt {

namespace {

// The ranges live with the profile model, so validation refuses what this constructor would.
SimulatorParams checked(const Json& params)
{
    try {
        return simulator_params(params);
    } catch (const ProfileError& e) {
        throw DeviceError(e.message());
    }
}

} // namespace

SimulatorDriver::SimulatorDriver(ConnectionConfig config, const Clock& clock)
    : SimulatorDriver(std::move(config), clock, checked(config.params))
{
}

SimulatorDriver::SimulatorDriver(ConnectionConfig&& config, const Clock& clock, const SimulatorParams& p)
    : Driver(DRIVER_NAME, std::move(config)), _clock(clock), _speed(p.speed), _noise(p.noise),
      _model(p.max_load_g, p.seed, p.ambient_c, p.method, p.burner_max_kw)
{
}

void SimulatorDriver::advance()
{
    const double now = _clock.now();
    // With no time base yet, the call only records the time. At speed 10, 0.5 s on the clock steps
    // the model 5 s; a clock that went back steps it 0 s.
    if (_lastAdvance) _model.step(std::max(0.0, now - *_lastAdvance) * _speed);
    _lastAdvance = now;
}

void SimulatorDriver::_connect() { _lastAdvance = _clock.now(); }

Readings SimulatorDriver::read_raw()
{
    advance();
    Readings out;
    for (const auto& [sig, v] : _model.readings(_noise)) out[sig] = v;
    return out;
}

void SimulatorDriver::_write_raw(const ControlSpec& spec, double raw)
{
    advance();
    switch (spec.control) {
    case Control::HEAT: _model.heat = raw; break;
    case Control::AIR: _model.air = raw; break;
    case Control::DRUM: _model.drum = raw; break;
    // The model has no damper, so this write only brings it up to date.
    case Control::DAMPER: break;
    }
}

void SimulatorDriver::notify_event(RoastEvent event)
{
    advance();
    if (event == RoastEvent::CHARGE) _model.charge();
    else if (event == RoastEvent::DROP) _model.drop();
}

void SimulatorDriver::prepare_batch(double load_g)
{
    _model.reset_for_next_batch();
    _model.set_load(load_g);
}

} // namespace kt
