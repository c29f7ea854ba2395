#include "devices/driver_registry.h"

#include "core/strformat.h"
#include "devices/modbus/modbus_driver.h"
#include "devices/serial/serial_line_driver.h"
#include "devices/simulator/simulator_driver.h"

namespace kt {

const std::vector<DriverClass>& driver_classes()
{
    static const std::vector<DriverClass> classes = {
        {SimulatorDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<SimulatorDriver>(c); }},
        {ModbusDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<ModbusDriver>(c); }},
        {SerialLineDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<SerialLineDriver>(c); }},
    };
    return classes;
}

std::unique_ptr<Driver> create_driver(const ConnectionConfig& config)
{
    for (const DriverClass& cls : driver_classes())
        if (cls.key == config.driver) return cls.make(config);
    throw DeviceError(format_named(QStringLiteral("아직 지원하지 않는 연결 방식입니다: {driver}"), {{"driver", config.driver}}));
}

} // namespace kt
