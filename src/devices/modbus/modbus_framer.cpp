/*
 * Wraps requests for the line and finds checked answers in the bytes collected in _buffer. The
 * three framers follow one pattern: take looks at the front of the buffer, returns nothing while a
 * frame may still be incomplete, drops bytes that cannot start a good frame, and removes a good
 * frame before returning it. Bytes behind that frame stay for the next call, so callers repeat
 * take until it gives nothing, then feed more. RTU frames carry no length, hence
 * expected_pdu_length derives it from the request.
 */
#include "devices/modbus/modbus_framer.h"

namespace kt::modbus {

namespace {

// High byte first. The caller makes sure that two bytes exist from at on; the casts stop a
// negative char from spreading its sign.
int get16(QByteArrayView b, qsizetype at) { return (std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]); }

class RtuFramer final : public Framer {
public:
    RtuFramer() : Framer(Framing::Rtu) {}

    QByteArray encode(const Request& request, std::uint16_t) const override
    {
        QByteArray out;
        out.append(char(request.unit));
        out.append(request.pdu);
        const std::uint16_t crc = crc16(out);
        // The CRC goes out low byte first, unlike the 16-bit fields of the PDU, and take reads it
        // back in that order.
        out.append(char(crc & 0xFF));
        out.append(char(crc >> 8));
        return out;
    }

    std::optional<Adu> take(const Request& expected) override
    {
        const auto fn = expected.function();
        const qsizetype normal = expected_pdu_length(expected);
        for (;;) {
            if (_buffer.size() < 2) return std::nullopt;
            const auto unit = std::uint8_t(_buffer[0]);
            const auto got = std::uint8_t(_buffer[1]);
            qsizetype pdu_len = -1;
            if (unit == expected.unit && got == fn) pdu_len = normal;
            else if (unit == expected.unit && got == (fn | 0x80)) pdu_len = 2;
            if (pdu_len < 0) {
                drop(1);   // no frame starts here
                continue;
            }
            // Reads must announce exactly the byte count asked for; another count is noise.
            if (got == fn && fn <= READ_INPUT_REGISTERS && _buffer.size() >= 3
                && std::uint8_t(_buffer[2]) != normal - 2) {
                drop(1);
                continue;
            }
            // Unit, PDU and two CRC bytes: a read of two registers has a PDU of 2 + 4 = 6 and a
            // frame of 9.
            const qsizetype total = 1 + pdu_len + 2;
            if (_buffer.size() < total) return std::nullopt;
            const QByteArrayView frame(_buffer.constData(), total - 2);
            const std::uint16_t crc = std::uint8_t(_buffer[total - 2]) | (std::uint8_t(_buffer[total - 1]) << 8);
            if (crc16(frame) != crc) {
                // One byte goes and not the whole stretch, since a good frame may begin inside it.
                drop(1);
                continue;
            }
            Adu adu{unit, 0, QByteArray(_buffer.constData() + 1, pdu_len)};
            _buffer.remove(0, total);
            return adu;
        }
    }
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

class AsciiFramer final : public Framer {
public:
    AsciiFramer() : Framer(Framing::Ascii) {}

    QByteArray encode(const Request& request, std::uint16_t) const override
    {
        QByteArray body;
        body.append(char(request.unit));
        body.append(request.pdu);
        body.append(char(lrc(body)));
        return ':' + body.toHex().toUpper() + "\r\n";
    }

    std::optional<Adu> take(const Request&) override
    {
        for (;;) {
            const qsizetype colon = _buffer.indexOf(':');
            if (colon < 0) {
                drop(_buffer.size());
                return std::nullopt;
            }
            if (colon > 0) drop(colon);
            const qsizetype end = _buffer.indexOf("\r\n");
            // A new start inside an unfinished frame means that frame was cut off.
            const qsizetype next_colon = _buffer.indexOf(':', 1);
            if (next_colon > 0 && (end < 0 || next_colon < end)) {
                drop(next_colon);
                continue;
            }
            if (end < 0) {
                // No second colon is left at this point, so dropping this one makes the next round
                // discard the rest.
                if (_buffer.size() > 1 + 2 * 256 + 2) drop(1);   // longer than any frame: noise
                else return std::nullopt;
                continue;
            }
            const qsizetype hex_len = end - 1;
            QByteArray body;
            // Unit, function and LRC take at least 3 bytes, or 6 digits; the even length also
            // keeps i + 1 before end in the loop.
            bool ok = hex_len >= 6 && hex_len % 2 == 0;
            for (qsizetype i = 1; ok && i < end; i += 2) {
                const int hi = hex_value(_buffer[i]);
                const int lo = hex_value(_buffer[i + 1]);
                if (hi < 0 || lo < 0) ok = false;
                else body.append(char(hi * 16 + lo));
            }
            if (ok) ok = lrc(QByteArrayView(body).first(body.size() - 1)) == std::uint8_t(body.back());
            if (!ok) {
                drop(end + 2);
                continue;
            }
            _buffer.remove(0, end + 2);
            return Adu{std::uint8_t(body[0]), 0, body.mid(1, body.size() - 2)};
        }
    }
};

class MbapFramer final : public Framer {
public:
    explicit MbapFramer(Framing f) : Framer(f) {}

    QByteArray encode(const Request& request, std::uint16_t transaction) const override
    {
        QByteArray out;
        out.append(char(transaction >> 8));
        out.append(char(transaction & 0xFF));
        out.append('\0');
        out.append('\0');
        // The length counts the unit and the PDU: a 5-byte read request gives 6, and the whole
        // frame has 12 bytes.
        const int len = int(request.pdu.size()) + 1;
        out.append(char(len >> 8));
        out.append(char(len & 0xFF));
        out.append(char(request.unit));
        out.append(request.pdu);
        return out;
    }

    std::optional<Adu> take(const Request&) override
    {
        for (;;) {
            if (_buffer.size() < 7) return std::nullopt;
            const int protocol = get16(_buffer, 2);
            const int len = get16(_buffer, 4);
            // The protocol id must be 0, and the length must cover at least unit and function (2)
            // and at most the unit with a 253-byte PDU (254). Otherwise no header starts here, and
            // the search moves on by one byte.
            if (protocol != 0 || len < 2 || len > 254) {
                drop(1);
                continue;
            }
            if (_buffer.size() < 6 + len) return std::nullopt;
            Adu adu{std::uint8_t(_buffer[6]), std::uint16_t(get16(_buffer, 0)), _buffer.mid(7, len - 1)};
            _buffer.remove(0, 6 + len);
            return adu;
        }
    }
};

} // namespace

qsizetype expected_pdu_length(const Request& request)
{
    const auto fn = request.function();
    if (fn >= READ_COILS && fn <= READ_INPUT_REGISTERS && request.pdu.size() >= 5) {
        // The count sits behind the function and start address, at offset 3. Ten coils need (10 +
        // 7) / 8 = 2 data bytes, so 4 in all; three registers need 2 + 6 = 8.
        const int count = get16(request.pdu, 3);
        return 2 + (fn <= READ_DISCRETE_INPUTS ? (count + 7) / 8 : 2 * count);
    }
    // The echo of a write: function, address, and value or count.
    return 5;
}

std::unique_ptr<Framer> make_framer(Framing framing)
{
    switch (framing) {
    case Framing::Rtu: return std::make_unique<RtuFramer>();
    case Framing::Ascii: return std::make_unique<AsciiFramer>();
    case Framing::Tcp:
    case Framing::Udp: return std::make_unique<MbapFramer>(framing);
    }
    return nullptr;
}

} // namespace kt::modbus
