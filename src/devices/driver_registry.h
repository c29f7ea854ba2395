#pragma once
// Connection configuration to driver: the driver key selects the class, whose construction
// validates the configuration.

#include "devices/driver.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kt {

struct DriverClass {
    std::string_view key;
    std::function<std::unique_ptr<Driver>(const ConnectionConfig&)> make;
};

// Every registered driver, in registry order. Each driver registers here when it exists; there are
// no placeholders.
const std::vector<DriverClass>& driver_classes();
inline const std::vector<DriverClass>& DRIVER_CLASSES = driver_classes();

// Unconnected driver for the configuration. DeviceError "아직 지원하지 않는 연결 방식입니다: {driver}"
// for an unregistered key; construction errors propagate unchanged.
std::unique_ptr<Driver> create_driver(const ConnectionConfig& config);

} // namespace kt
