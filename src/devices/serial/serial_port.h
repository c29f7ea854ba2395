#pragma once
// One serial port opened from connection parameters, with blocking reads and writes bounded by
// deadlines. Shared by the Modbus serial framings and the serial line driver.
//
// Threads: created, used and destroyed on the one thread that drives the transport (QSerialPort is
// a QObject; its blocking API needs no event loop, but its notifiers need a dispatcher on that thread,
// which open() installs where there is none).

#include "core/json_text.h"
#include "devices/net_socket.h"

#include <QByteArray>
#include <QString>
#include <memory>

class QSerialPort;

namespace kt {

struct SerialSettings {
    QString port;
    qint32 baudrate = 9600;
    int bytesize = 8;
    char parity = 'N';     // 'N', 'E' or 'O'
    double stopbits = 1;   // 1, 1.5 or 2
};

// Reads port, baudrate, bytesize, parity and stopbits (booleans never count as numbers). Throws
// std::invalid_argument with a short English reason for a value of the wrong kind or range.
SerialSettings serial_settings(const Json& params, qint32 default_baudrate);

// A serial failure; os_error() carries the system error number where the port reported one.
class SerialError : public DeviceError {
public:
    SerialError(QString message, int os_error = 0, bool timed_out = false)
        : DeviceError(std::move(message), std::string(), os_error), _timedOut(timed_out) {}
    bool timed_out() const noexcept { return _timedOut; }

private:
    bool _timedOut;
};

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the port; a baud rate the port refuses fails, never another one.
    // Throws SerialError.
    void open(const SerialSettings& settings);
    bool is_open() const;
    void close() noexcept;

    // Every byte by the deadline. `gate` wraps the hand-over to the port, never the wait for the line; at
    // a failure whatever the line has not taken is dropped, so it never goes out later.
    void write(const QByteArray& data, Deadline deadline, const SendGate& gate = {});
    // Bytes already received, without waiting.
    QByteArray read_available();
    // Waits until at least one byte is there or the deadline passes; returns what arrived (empty at
    // the deadline). Throws SerialError for a port error.
    QByteArray read_some(Deadline deadline);
    // Drops every byte received and not yet read.
    void discard_input();

private:
    [[noreturn]] void fail(const QString& what);
    std::unique_ptr<QSerialPort> _port;
};

} // namespace kt
