#include "devices/simulator/simulator_driver.h"

#include "core/pyformat.h"
#include "core/strformat.h"

#include <cmath>

namespace kt {

namespace {

[[noreturn]] void bad_param(const char* key, const Json& value)
{
    throw DeviceError(format_named(QStringLiteral("시뮬레이터 설정 {key} 값이 잘못됐습니다: {value}"),
                                   {{"key", key}, {"value", value.dump()}}));
}

double number(const Json& params, const char* key, double fallback, bool positive, bool non_negative = false)
{
    if (!params.is_object() || !params.contains(key) || params.at(key).is_null()) return fallback;
    const Json& v = params.at(key);
    if (!v.is_number()) bad_param(key, v);   // booleans are not numbers here
    const double x = v.get<double>();
    if (!std::isfinite(x) || (positive && x <= 0) || (non_negative && x < 0)) bad_param(key, v);
    return x;
}

std::optional<std::uint64_t> seed_of(const Json& params)
{
    if (!params.is_object() || !params.contains("seed")) return 1;
    const Json& v = params.at("seed");
    if (v.is_null()) return std::nullopt;
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    bad_param("seed", v);
}

std::string method_of(const Json& params)
{
    if (!params.is_object() || !params.contains("method") || params.at("method").is_null()) return "semi_hot_air";
    const Json& v = params.at("method");
    if (!v.is_string()) bad_param("method", v);
    return v.get<std::string>();
}

} // namespace

SimulatorDriver::SimulatorDriver(ConnectionConfig config, const Clock& clock)
    : Driver(DRIVER_NAME, std::move(config)), _clock(clock),
      _speed(number(params(), "speed", 1.0, true)),
      _noise(number(params(), "noise", 0.0, false, true)),
      _model(number(params(), "max_load_g", 1000.0, true), seed_of(params()), number(params(), "ambient_c", 26.0, false),
             method_of(params()), number(params(), "burner_max_kw", BURNER_MAX_KW, false, true))
{
}

void SimulatorDriver::advance()
{
    const double now = _clock.now();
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
