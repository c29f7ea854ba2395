#pragma once
// Instruments that talk in lines of text over a serial port: each poll takes the newest complete
// reply line (after sending the request, when there is one) and splits it into numbered fields;
// each control write sends one command line made from a template.
//
// Threads: the contract's; the port is opened, used and closed on the transport thread.

#include "devices/driver.h"
#include "devices/serial/serial_port.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <functional>
#include <memory>

namespace kt {

// The byte pipe the driver reads and writes; the default opens the platform's serial port.
class LinePort {
public:
    virtual ~LinePort() = default;
    // `gate` wraps the hand-over to the line (see SerialPort::write); empty for requests.
    virtual void write(const QByteArray& data, Deadline deadline, const SendGate& gate) = 0;
    virtual QByteArray read_available() = 0;
    // At least one byte, or empty at the deadline.
    virtual QByteArray read_some(Deadline deadline) = 0;
    virtual void discard_input() = 0;
};
using LinePortFactory = std::function<std::unique_ptr<LinePort>(const SerialSettings&)>;

class SerialLineDriver : public Driver {
public:
    static constexpr const char* DRIVER_NAME = "serial";

    // DeviceError for a channel index that is missing, not an integer or negative.
    explicit SerialLineDriver(ConnectionConfig config, LinePortFactory factory = {});
    ~SerialLineDriver() override;

protected:
    void _connect() override;
    void _close() override;
    Readings read_raw() override;
    void _write_raw(const ControlSpec& spec, double raw) override;

private:
    QByteArray encode(const QString& text) const;
    double timeout() const;

    LinePortFactory _factory;
    QString _request;
    QString _separator;
    std::string _encoding;
    std::vector<std::pair<Signal, int>> _fields;   // channel signal and its field index
    std::unique_ptr<LinePort> _port;
    QByteArray _pending;   // the start of a line not yet ended
};

} // namespace kt
