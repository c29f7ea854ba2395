#pragma once
// The few Phidget22 device objects the Phidgets driver uses, over the maker's C library loaded at
// run time with QLibrary. The library is an outside platform library: its absence is reported to
// the user, never a build or start-up failure.

#include <QString>
#include <functional>
#include <memory>

namespace kt {

enum class PhidgetKind { TEMPERATURE_SENSOR, VOLTAGE_OUTPUT, DIGITAL_OUTPUT };

// One Phidget22 channel object. Every operation throws std::runtime_error with the library's text
// when the library reports a failure.
class PhidgetDevice {
public:
    virtual ~PhidgetDevice() = default;
    virtual void set_device_serial_number(int serial) = 0;
    virtual void set_hub_port(int port) = 0;
    virtual void set_is_hub_port_device(bool on) = 0;
    virtual void set_channel(int channel) = 0;
    virtual void open_wait_for_attachment(int timeout_ms) = 0;
    virtual void close() = 0;
    virtual double temperature() = 0;       // °C; temperature sensors only
    virtual void set_enabled(bool on) = 0;  // voltage outputs only
    virtual void set_voltage(double volts) = 0;
    virtual void set_state(bool on) = 0;    // digital outputs only
};

// Makes a device object of a kind. DeviceError "Phidget22 라이브러리가 설치되지 않았습니다" when the
// library cannot be loaded.
using PhidgetFactory = std::function<std::unique_ptr<PhidgetDevice>(PhidgetKind)>;

// The factory over the Phidget22 library at `library_path`, or, when empty, the system's library:
// on Windows phidget22.dll from the system folder (never by bare name, which would search the
// working directory), on macOS the Phidget22 framework, elsewhere libphidget22. The library is
// loaded at the first device made and stays loaded for the factory's life.
PhidgetFactory phidget22_factory(const QString& library_path = {});

} // namespace kt
