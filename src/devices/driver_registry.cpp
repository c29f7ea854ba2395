/*
 * Maps the driver key of a configuration to the class that implements it. A fixed table pairs each
 * DRIVER_NAME with a function that constructs that driver, and create_driver walks it until a key
 * matches, so a new protocol becomes available by adding its include and one entry.
 */
#include "devices/driver_registry.h"

#include "core/strformat.h"
#include "devices/ceroffee/ceroffee_driver.h"
#include "devices/modbus/modbus_driver.h"
#include "devices/phidgets/phidgets_driver.h"
#include "devices/s7/s7_driver.h"
#include "devices/serial/serial_line_driver.h"
#include "devices/simulator/simulator_driver.h"
#include "devices/websocket/websocket_driver.h"

namespace kt {

const std::vector<DriverClass>& driver_classes()
{
    // Built on the first call, so the header's DRIVER_CLASSES reference can be initialised from
    // whichever source file comes first during static initialisation.
    static const std::vector<DriverClass> classes = {
        {SimulatorDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<SimulatorDriver>(c); }},
        {ModbusDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<ModbusDriver>(c); }},
        {S7Driver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<S7Driver>(c); }},
        {WebSocketDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<WebSocketDriver>(c); }},
        {SerialLineDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<SerialLineDriver>(c); }},
        {PhidgetsDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<PhidgetsDriver>(c); }},
        {CeroffeeDriver::DRIVER_NAME,
         [](const ConnectionConfig& c) -> std::unique_ptr<Driver> { return std::make_unique<CeroffeeDriver>(c); }},
    };
    return classes;
}

std::unique_ptr<Driver> create_driver(const ConnectionConfig& config)
{
    // Keys must match exactly, and the first match wins, so a duplicate key later in the table
    // would never be reached.
    for (const DriverClass& cls : driver_classes())
        if (cls.key == config.driver) return cls.make(config);
    throw DeviceError(format_named(QStringLiteral("아직 지원하지 않는 연결 방식입니다: {driver}"), {{"driver", config.driver}}));
}

} // namespace kt
