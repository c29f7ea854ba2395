#pragma once
// Phidget22 temperature sensors as measuring channels, and voltage or digital outputs driving heat,
// air or drum. Used only on its link's polling thread; no locking.

#include "devices/driver.h"
#include "devices/phidgets/phidget_library.h"

#include <map>
#include <optional>
#include <vector>

namespace kt {

class PhidgetsDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "phidgets";

    // DeviceError "Phidgets timeout_ms는 양의 정수여야 합니다" for a bad timeout.
    explicit PhidgetsDriver(ConnectionConfig config, PhidgetFactory factory = phidget22_factory());
    ~PhidgetsDriver() override;

    struct Address {
        int channel = 0;
        std::optional<int> hub_port;
        std::optional<int> serial_number;
        std::optional<bool> hub_port_device;
    };
    // The address with the parameters filled in where it gives none (a null member stays unset).
    Address address(const Json& address) const;
    int timeout_ms() const { return _timeoutMs; }

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    struct Output {
        PhidgetKind kind;
        PhidgetDevice* device;
    };
    PhidgetDevice* open_device(PhidgetKind kind, const Address& at);

    PhidgetFactory _factory;
    int _timeoutMs;
    bool _open = false;
    std::vector<std::unique_ptr<PhidgetDevice>> _opened;   // in opening order
    std::vector<PhidgetDevice*> _enabled;                  // voltage outputs switched on
    std::vector<std::pair<Signal, PhidgetDevice*>> _sensors;
    std::map<Control, Output> _outputs;
};

} // namespace kt
