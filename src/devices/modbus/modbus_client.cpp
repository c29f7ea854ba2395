/*
 * Sends a Modbus request over a socket or serial port and waits for its answer, trying again on
 * silence. Master owns a Link, which moves bytes, and a Framer, which wraps requests and cuts
 * answers out of the received bytes; the framing setting picks both. connect must succeed before
 * execute, which encodes and sends the request, feeds what arrives to the framer and hands the
 * matching PDU to parse_response. Socket and serial failures during execute leave as
 * ModbusIoError, so callers need not know the transport.
 */
#include "devices/modbus/modbus_client.h"

#include "core/strformat.h"

namespace kt {

namespace {

using modbus::Framing;

// The byte pipe under the framer.
class Link {
public:
    virtual ~Link() = default;
    virtual void open(Deadline deadline) = 0;
    virtual void close() noexcept = 0;
    virtual bool is_open() const = 0;
    virtual void send(const QByteArray& bytes, Deadline deadline, const SendGate& gate) = 0;
    // Some bytes (one datagram for UDP); empty at the deadline.
    virtual QByteArray receive(Deadline deadline) = 0;
    virtual void discard() = 0;
};

class SocketLink final : public Link {
public:
    SocketLink(std::string host, int port, bool udp) : _host(std::move(host)), _port(port), _udp(udp) {}
    void open(Deadline deadline) override
    {
        _socket.connect(_host, _port, _udp ? NetSocket::Transport::Udp : NetSocket::Transport::Tcp, deadline);
    }
    void close() noexcept override { _socket.close(); }
    bool is_open() const override { return _socket.is_open(); }
    void send(const QByteArray& bytes, Deadline deadline, const SendGate& gate) override { _socket.send(bytes, deadline, gate); }
    QByteArray receive(Deadline deadline) override
    {
        // A timeout becomes an empty array, as Link::receive promises at the deadline, so execute
        // ends the try the same way for sockets and serial ports. Other socket errors pass on, and
        // execute closes the link for them.
        try {
            return _socket.receive(4096, deadline);
        } catch (const SocketError& e) {
            if (e.timed_out()) return {};
            throw;
        }
    }
    void discard() override { _socket.discard_pending(); }

private:
    NetSocket _socket;
    std::string _host;
    int _port;
    bool _udp;
};

class SerialLink final : public Link {
public:
    explicit SerialLink(SerialSettings settings) : _settings(std::move(settings)) {}
    void open(Deadline) override { _port.open(_settings); }
    void close() noexcept override { _port.close(); }
    bool is_open() const override { return _port.is_open(); }
    void send(const QByteArray& bytes, Deadline deadline, const SendGate& gate) override { _port.write(bytes, deadline, gate); }
    QByteArray receive(Deadline deadline) override { return _port.read_some(deadline); }
    void discard() override { _port.discard_input(); }

private:
    SerialPort _port;
    SerialSettings _settings;
};

class Master final : public ModbusClient {
public:
    explicit Master(const ModbusClientSettings& s) : _settings(s), _framer(modbus::make_framer(s.framing))
    {
        const bool serial = s.framing == Framing::Rtu || s.framing == Framing::Ascii;
        if (serial) _link = std::make_unique<SerialLink>(s.serial);
        else _link = std::make_unique<SocketLink>(s.host, s.port, s.framing == Framing::Udp);
    }

    void connect() override
    {
        try {
            _link->open(deadline_after(_settings.timeout));
        } catch (const UserError& e) {
            // The third argument tells a connect timeout from other failures; an error that is not
            // a SocketError, such as one from the serial port, counts as not timed out.
            throw ModbusIoError(e.message(), e.os_error(),
                                dynamic_cast<const SocketError*>(&e) && static_cast<const SocketError&>(e).timed_out());
        }
    }

    void close() noexcept override { _link->close(); }

    modbus::Response execute(const modbus::Request& request) override
    {
        if (!_link->is_open()) throw ModbusIoError(QStringLiteral("연결되지 않았습니다"));
        const bool serial = !_framer->has_transaction_id();
        // A negative retries setting still gives one try; retries = 1 gives two, so with a timeout
        // of 1.0 the call can wait about 2 seconds.
        const int tries = 1 + std::max(0, _settings.retries);
        for (int attempt = 0; attempt < tries; ++attempt) {
            // A fresh id per try lets the check below reject an answer to an earlier one. The
            // counter wraps from 65535 to 0; RTU and ASCII frames do not carry it.
            const std::uint16_t tid = ++_transaction;
            const Deadline deadline = deadline_after(_settings.timeout);
            try {
                // A late answer to an earlier try must not be taken for this one.
                _link->discard();
                _framer->reset();
                _link->send(_framer->encode(request, tid), deadline, send_gate());
                if (serial && request.unit == 0) return {};   // broadcast: devices do not answer
                for (;;) {
                    const QByteArray bytes = _link->receive(deadline);
                    if (bytes.isEmpty()) break;   // deadline passed
                    _framer->feed(bytes);
                    // One receive can hold several frames, so take runs until it finds nothing
                    // more. Frames from another unit or with an old transaction id are skipped,
                    // and waiting goes on under the same deadline.
                    while (auto adu = _framer->take(request)) {
                        if (adu->unit != request.unit) continue;
                        if (_framer->has_transaction_id() && adu->transaction != tid) continue;
                        // A ModbusProtocolError from here is caught by neither handler below, so a
                        // malformed answer ends the request without a further try.
                        return modbus::parse_response(request, adu->pdu);
                    }
                    if (_settings.framing == Framing::Udp) _framer->reset();   // datagrams never continue
                }
            } catch (const SocketError& e) {
                // A timed-out send falls through to the next try.
                if (!e.timed_out()) {
                    // The stream is broken; the poller reconnects.
                    _link->close();
                    throw ModbusIoError(e.message(), e.os_error());
                }
            } catch (const SerialError& e) {
                if (!e.timed_out()) throw ModbusIoError(e.message(), e.os_error());
            }
        }
        throw ModbusIoError(format_named(QStringLiteral("장치 {unit}이(가) {timeout}초 안에 응답하지 않았습니다 ({tries}회 시도)"),
                                         {{"unit", int(request.unit)}, {"timeout", _settings.timeout}, {"tries", tries}}),
                            0, true);
    }

private:
    ModbusClientSettings _settings;
    std::unique_ptr<modbus::Framer> _framer;
    std::unique_ptr<Link> _link;
    std::uint16_t _transaction = 0;
};

} // namespace

std::unique_ptr<ModbusClient> make_modbus_client(const ModbusClientSettings& settings)
{
    return std::make_unique<Master>(settings);
}

} // namespace kt
