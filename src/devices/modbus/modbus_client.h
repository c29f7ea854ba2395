#pragma once
// A synchronous Modbus master: one request at a time over a serial port (RTU, ASCII) or a socket
// (TCP, UDP), each try bounded by the timeout and repeated `retries` times when no answer came.
//
// Threads: one thread at a time, the driver's transport thread.

#include "devices/modbus/modbus_framer.h"
#include "devices/modbus/modbus_pdu.h"
#include "devices/serial/serial_port.h"

#include <functional>
#include <memory>
#include <string>

namespace kt {

// A request that got no usable answer: timeout, broken connection, port error. The os_error() of a
// socket failure is kept.
class ModbusIoError : public DeviceError {
public:
    ModbusIoError(QString message, int os_error = 0, bool timed_out = false)
        : DeviceError(std::move(message), std::string(), os_error), _timedOut(timed_out) {}
    bool timed_out() const noexcept { return _timedOut; }

private:
    bool _timedOut;
};

struct ModbusClientSettings {
    modbus::Framing framing = modbus::Framing::Tcp;
    double timeout = 1.0;   // seconds per try
    int retries = 1;        // further tries after a try without an answer
    SerialSettings serial;  // RTU and ASCII
    std::string host;       // TCP and UDP
    int port = 502;
};

// Each attempt's hand-over to the wire passes the send gate while one is set (a write's); an attempt it
// refuses ends the request.
class ModbusClient : public GatedTransport {
public:
    virtual ~ModbusClient() = default;
    // Throws ModbusIoError (or another DeviceError) when the transport cannot be opened.
    virtual void connect() = 0;
    virtual void close() noexcept = 0;
    // The device's answer, an exception answer included. Throws ModbusIoError when no answer came
    // and ModbusProtocolError when the answer did not fit the request. Broadcasts (unit 0 on a
    // serial line) get no answer and return an empty response.
    virtual modbus::Response execute(const modbus::Request& request) = 0;
};

using ModbusClientFactory = std::function<std::unique_ptr<ModbusClient>(const ModbusClientSettings&)>;

// The master over the platform's serial port or the socket helper.
std::unique_ptr<ModbusClient> make_modbus_client(const ModbusClientSettings& settings);

} // namespace kt
