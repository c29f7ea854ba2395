#pragma once
// A small S7 client over ISO-on-TCP, shaped like the snap7 client calls the S7 driver needs:
// connect by host, rack, slot and port (with PDU negotiation), read an area, write an area (bits
// included), disconnect. Every request is split by the negotiated PDU size.
//
// Threads: one thread at a time (the driver's polling thread).

#include "devices/driver.h"
#include "devices/s7/s7_protocol.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kt {

class NetSocket;

// The client calls the driver uses; replaceable for tests. Errors are exceptions whose text says
// what failed (socket errors keep the OS error number). While a send gate is set (a write's), every
// request passes it as it goes on the wire: the read of a read-modify-write and each part of a split write.
class S7ClientApi : public GatedTransport {
public:
    virtual ~S7ClientApi() = default;
    virtual void connect_to(const std::string& host, int rack, int slot, int port) = 0;
    virtual void disconnect() = 0;
    // `amount` elements of `wordlen` from `start` (addressing as in s7::read_request).
    virtual QByteArray read_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen) = 0;
    virtual void write_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen,
                            const QByteArray& data) = 0;
    // Whether write_area accepts the bit word length, so one bit changes without touching its byte.
    virtual bool can_write_bits() const { return true; }
};

using S7ClientFactory = std::function<std::unique_ptr<S7ClientApi>()>;

class S7Client final : public S7ClientApi {
public:
    // Seconds for connecting (TCP and both handshakes) and for each answer.
    explicit S7Client(double connect_timeout_s = 3.0, double answer_timeout_s = 3.0);
    ~S7Client() override;

    void connect_to(const std::string& host, int rack, int slot, int port) override;
    void disconnect() override;
    QByteArray read_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen) override;
    void write_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen, const QByteArray& data) override;

    int pdu_length() const { return _pdu; }

private:
    QByteArray exchange(const QByteArray& s7pdu, double timeout_s);
    QByteArray next_frame(double timeout_s);
    std::uint16_t next_ref() { return ++_ref == 0 ? ++_ref : _ref; }

    double _connectTimeout, _answerTimeout;
    std::unique_ptr<NetSocket> _socket;
    s7::TpktReader _reader;
    int _pdu = 0;
    std::uint16_t _ref = 0;
};

std::unique_ptr<S7ClientApi> make_s7_client();

} // namespace kt
