#pragma once
// Roaster channels and controls over Modbus (RTU, ASCII, TCP, UDP). Reads are planned once, at
// construction, into few block reads per unit and function; auxiliary temperature probes get
// blocks of their own, so a broken extra probe is skipped instead of failing every poll.
//
// Threads: the contract's; the client is created, used and closed on the transport thread.

#include "devices/driver.h"
#include "devices/modbus/modbus_client.h"

#include <memory>
#include <vector>

namespace kt {

struct ModbusMember {
    Signal signal;
    int reg = 0;
    std::string format;       // "uint16" for bits
    std::string word_order;
};

struct ModbusBlock {
    int unit = 1;
    int function = 3;
    int start = 0;
    int count = 0;
    std::vector<ModbusMember> members;
    bool aux_only = false;   // every member is AUX_TEMP: a failure skips the block
};

class ModbusDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "modbus";

    // DeviceError for a bad channel address. The factory defaults to the platform master.
    explicit ModbusDriver(ConnectionConfig config, ModbusClientFactory factory = {});
    ~ModbusDriver() override;

    const std::vector<ModbusBlock>& read_plan() const { return _plan; }
    // The client settings the parameters give (also what `_connect` hands the factory).
    // DeviceError with the Modbus messages for a missing port or host, an unknown mode or a bad value.
    ModbusClientSettings client_settings() const;

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    modbus::Response execute(const modbus::Request& request);

    ModbusClientFactory _factory;
    std::vector<ModbusBlock> _plan;
    std::unique_ptr<ModbusClient> _client;
};

} // namespace kt
