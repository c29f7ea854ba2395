#include "devices/serial/serial_port.h"

#include "core/strformat.h"
#include "core/text_util.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QSerialPort>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kt {

namespace {

int remaining_ms(Deadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : int(ms);
}

const Json* port_member(const Json& params, const char* key)
{
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() || it->is_null() ? nullptr : &*it;
}

std::int64_t integer_of(const Json& v, const char* key)
{
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e12) return std::int64_t(d);
    }
    throw std::invalid_argument(std::string(key) + " must be an integer");
}

} // namespace

SerialSettings serial_settings(const Json& params, qint32 default_baudrate)
{
    SerialSettings s;
    s.baudrate = default_baudrate;
    if (const Json* v = port_member(params, "port")) {
        if (!v->is_string()) throw std::invalid_argument("port must be text");
        s.port = qs(v->get<std::string>()).trimmed();
    }
    if (const Json* v = port_member(params, "baudrate")) {
        const std::int64_t b = integer_of(*v, "baudrate");
        if (b < 1 || b > 0x7FFFFFFF) throw std::invalid_argument("baudrate out of range");
        s.baudrate = qint32(b);
    }
    if (const Json* v = port_member(params, "bytesize")) {
        const std::int64_t b = integer_of(*v, "bytesize");
        if (b < 5 || b > 8) throw std::invalid_argument("bytesize must be 5, 6, 7 or 8");
        s.bytesize = int(b);
    }
    if (const Json* v = port_member(params, "parity")) {
        const std::string p = v->is_string() ? v->get<std::string>() : std::string();
        if (p != "N" && p != "E" && p != "O") throw std::invalid_argument("parity must be N, E or O");
        s.parity = p[0];
    }
    if (const Json* v = port_member(params, "stopbits")) {
        if (!v->is_number() || v->is_boolean()) throw std::invalid_argument("stopbits must be 1, 1.5 or 2");
        const double b = v->get<double>();
        if (b != 1 && b != 1.5 && b != 2) throw std::invalid_argument("stopbits must be 1, 1.5 or 2");
        s.stopbits = b;
    }
    return s;
}

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return _port && _port->isOpen(); }

void SerialPort::close() noexcept
{
    if (_port) _port->close();
    _port.reset();
}

void SerialPort::fail(const QString& what)
{
    const QString text = _port ? _port->errorString() : what;
    throw SerialError(what.isEmpty() ? text : what + QStringLiteral(": ") + text);
}

void SerialPort::open(const SerialSettings& s)
{
    close();
#ifndef _WIN32
    // termios knows one or two stop bits only; 1.5 would quietly run as something else.
    if (s.stopbits == 1.5) throw SerialError(QStringLiteral("1.5 stop bits are not available on this system's serial ports"));
#endif
    // The port makes socket notifiers as it opens and writes, which need an event dispatcher on their
    // thread; the driver's thread is no QThread and has none, and Qt warned twice at every connect. The
    // blocking calls used here never wait on them: a dispatcher that no loop runs is all they need.
    // Creating an event loop installs the thread's dispatcher, which Qt deletes when the thread ends.
    if (!QAbstractEventDispatcher::instance()) {
        const QEventLoop installs_the_dispatcher;
    }
    _port = std::make_unique<QSerialPort>();
    _port->setPortName(s.port);
    if (!_port->open(QIODevice::ReadWrite)) {
        const QString text = _port->errorString();
        _port.reset();
        throw SerialError(text);
    }
    // The rate is set after opening so that the port itself answers whether it accepts it.
    if (!_port->setBaudRate(s.baudrate) || _port->baudRate() != s.baudrate) {
        const QString text = format_named(QStringLiteral("baud rate {rate} not accepted by the port ({error})"),
                                          {{"rate", int(s.baudrate)}, {"error", _port->errorString()}});
        close();
        throw SerialError(text);
    }
    const auto bits = s.bytesize == 5 ? QSerialPort::Data5 : s.bytesize == 6 ? QSerialPort::Data6
                    : s.bytesize == 7 ? QSerialPort::Data7 : QSerialPort::Data8;
    const auto parity = s.parity == 'E' ? QSerialPort::EvenParity : s.parity == 'O' ? QSerialPort::OddParity
                                                                                      : QSerialPort::NoParity;
    const auto stop = s.stopbits == 2 ? QSerialPort::TwoStop : s.stopbits == 1.5 ? QSerialPort::OneAndHalfStop
                                                                                    : QSerialPort::OneStop;
    if (!_port->setDataBits(bits) || !_port->setParity(parity) || !_port->setStopBits(stop)
        || !_port->setFlowControl(QSerialPort::NoFlowControl)) {
        const QString text = _port->errorString();
        close();
        throw SerialError(text);
    }
}

void SerialPort::write(const QByteArray& data, Deadline deadline, const SendGate& gate)
{
    if (!is_open()) throw SerialError(QStringLiteral("port not open"));
    // Handed over and pushed once without waiting: what the line does not take now follows outside the gate.
    const auto commit = [&] {
        if (_port->write(data) != data.size()) fail(QStringLiteral("write"));
        if (!_port->waitForBytesWritten(0)) _port->clearError();
    };
    if (gate) gate(commit);
    else commit();
    while (_port->bytesToWrite() > 0) {
        if (!_port->waitForBytesWritten(remaining_ms(deadline))) {
            const bool timed_out = _port->error() == QSerialPort::TimeoutError || remaining_ms(deadline) == 0;
            const QString text = _port->errorString();
            // Bytes a stalled line never took must not go out with a later request, long after this failed.
            _port->clear(QSerialPort::Output);
            _port->clearError();
            if (timed_out) throw SerialError(QStringLiteral("write timed out"), 0, true);
            throw SerialError(QStringLiteral("write: ") + text);
        }
    }
}

QByteArray SerialPort::read_available()
{
    if (!is_open()) throw SerialError(QStringLiteral("port not open"));
    return _port->readAll();
}

QByteArray SerialPort::read_some(Deadline deadline)
{
    if (!is_open()) throw SerialError(QStringLiteral("port not open"));
    QByteArray got = _port->readAll();
    while (got.isEmpty()) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) return got;
        if (!_port->waitForReadyRead(ms)) {
            const auto err = _port->error();
            if (err != QSerialPort::NoError && err != QSerialPort::TimeoutError) fail(QStringLiteral("read"));
            _port->clearError();
        }
        got = _port->readAll();
    }
    return got;
}

void SerialPort::discard_input()
{
    if (!is_open()) return;
    _port->readAll();
    _port->clear(QSerialPort::Input);
}

} // namespace kt
