#pragma once
// The simulated roaster behind the driver contract: a thermal model advanced by the clock times the
// speed factor. Used only on its link's polling thread; no locking.

#include "core/clock.h"
#include "devices/driver.h"
#include "devices/simulator/thermal_model.h"
#include "roasters/simulator_params.h"

#include <optional>

namespace kt {

class SimulatorDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "simulator";

    // Parameters: seed (1; null unseeded), speed (1.0), noise (0.0 °C), max_load_g (1000.0),
    // ambient_c (26.0), method ("semi_hot_air"), burner_max_kw (6.0), within the ranges of
    // simulator_params (roasters/simulator_params.h). DeviceError for a bad value.
    explicit SimulatorDriver(ConnectionConfig config, const Clock& clock = SystemClock::instance());

    void notify_event(RoastEvent event) override;
    void prepare_batch(double load_g) override;

    const ThermalModel& model() const { return _model; }
    ThermalModel& model() { return _model; }
    double speed() const { return _speed; }
    double noise() const { return _noise; }

protected:
    void _connect() override;
    void _close() override {}
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    SimulatorDriver(ConnectionConfig&& config, const Clock& clock, const SimulatorParams& params);
    void advance();

    const Clock& _clock;
    double _speed;
    double _noise;
    ThermalModel _model;
    std::optional<double> _lastAdvance;
};

} // namespace kt
