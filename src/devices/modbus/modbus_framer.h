#pragma once
// Modbus framings around the one PDU codec: RTU (CRC), ASCII (hex with LRC), TCP and UDP (MBAP
// header). Each framer encodes requests and cuts checked answers out of received bytes, dropping
// garbage and frames whose check fails so that it finds the next good frame.

#include "devices/modbus/modbus_pdu.h"

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kt::modbus {

enum class Framing { Rtu, Ascii, Tcp, Udp };

// One frame taken from the line: its unit, its transaction id (MBAP only, else 0) and the PDU.
struct Adu {
    std::uint8_t unit = 0;
    std::uint16_t transaction = 0;
    QByteArray pdu;
};

class Framer {
public:
    virtual ~Framer() = default;
    Framing framing() const { return _framing; }
    // Whether answers carry the transaction id of their request.
    bool has_transaction_id() const { return _framing == Framing::Tcp || _framing == Framing::Udp; }

    virtual QByteArray encode(const Request& request, std::uint16_t transaction) const = 0;

    void feed(QByteArrayView bytes) { _buffer.append(bytes.data(), bytes.size()); }
    // The next whole frame with a good check in the buffer, else nothing (more bytes needed).
    // `expected` lets the RTU framer, whose frames carry no length, tell a frame start from noise.
    [[nodiscard]] virtual std::optional<Adu> take(const Request& expected) = 0;
    void reset() { _buffer.clear(); }
    qsizetype buffered() const { return _buffer.size(); }
    // Bytes dropped as garbage or as frames with a bad check since construction.
    qsizetype dropped() const { return _dropped; }

protected:
    explicit Framer(Framing f) : _framing(f) {}
    void drop(qsizetype n)
    {
        _buffer.remove(0, n);
        _dropped += n;
    }

    QByteArray _buffer;

private:
    Framing _framing;
    qsizetype _dropped = 0;
};

std::unique_ptr<Framer> make_framer(Framing framing);

// The answer length a request expects, in PDU bytes (without the exception case).
qsizetype expected_pdu_length(const Request& request);

} // namespace kt::modbus
