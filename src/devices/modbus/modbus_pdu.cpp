/*
 * Builds request PDUs, checks answers against the request they belong to, and computes the two
 * frame checksums. The request builders validate their numbers and throw std::invalid_argument for
 * bad ones; parse_response throws ModbusProtocolError for an answer that does not fit, while a
 * well-formed exception answer comes back as a normal Response with exception set. The unit id
 * travels in Request beside the PDU, because the framer writes it. The functions share no state.
 */
#include "devices/modbus/modbus_pdu.h"

#include "core/strformat.h"

#include <stdexcept>

namespace kt::modbus {

namespace {

void put16(QByteArray& out, int v)
{
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

int pdu_get16(QByteArrayView b, qsizetype at) { return (std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]); }

void check_unit_and_address(int unit, int address)
{
    if (unit < 0 || unit > 255) throw std::invalid_argument("unit id outside 0-255");
    if (address < 0 || address > 0xFFFF) throw std::invalid_argument("address outside 0-65535");
}

[[noreturn]] void bad(const char* tmpl, const FmtArgs& args = {})
{
    throw ModbusProtocolError(format_named(QString::fromUtf8(tmpl), args));
}

const char* exception_name(int code)
{
    switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "SlaveDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "SlaveDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDeviceFailedToRespond";
    default: return "Unknown";
    }
}

} // namespace

Request read_request(int unit, std::uint8_t function, int start, int count)
{
    check_unit_and_address(unit, start);
    const int limit = function <= READ_DISCRETE_INPUTS ? MAX_READ_BITS : MAX_READ_REGISTERS;
    if (function < READ_COILS || function > READ_INPUT_REGISTERS) throw std::invalid_argument("not a read function");
    // The block may end at 65535 but not pass it: start 65535 with count 1 passes, with count 2 it
    // throws.
    if (count < 1 || count > limit || start + count > 0x10000) throw std::invalid_argument("read count out of range");
    Request r;
    r.unit = std::uint8_t(unit);
    r.pdu.append(char(function));
    put16(r.pdu, start);
    put16(r.pdu, count);
    return r;
}

Request write_coil_request(int unit, int address, bool on)
{
    check_unit_and_address(unit, address);
    Request r;
    r.unit = std::uint8_t(unit);
    r.pdu.append(char(WRITE_SINGLE_COIL));
    put16(r.pdu, address);
    // The protocol knows just these two values for a coil write, on and off.
    put16(r.pdu, on ? 0xFF00 : 0x0000);
    return r;
}

Request write_register_request(int unit, int address, std::uint16_t value)
{
    check_unit_and_address(unit, address);
    Request r;
    r.unit = std::uint8_t(unit);
    r.pdu.append(char(WRITE_SINGLE_REGISTER));
    put16(r.pdu, address);
    put16(r.pdu, value);
    return r;
}

Request write_registers_request(int unit, int address, std::span<const std::uint16_t> values)
{
    check_unit_and_address(unit, address);
    const auto n = qsizetype(values.size());
    if (n < 1 || n > MAX_WRITE_REGISTERS || address + n > 0x10000) throw std::invalid_argument("write count out of range");
    Request r;
    r.unit = std::uint8_t(unit);
    r.pdu.append(char(WRITE_MULTIPLE_REGISTERS));
    put16(r.pdu, address);
    put16(r.pdu, int(n));
    // One byte counts the value bytes that follow, so two registers give 4.
    r.pdu.append(char(n * 2));
    for (std::uint16_t v : values) put16(r.pdu, v);
    return r;
}

QString Response::text() const
{
    if (exception)
        return format_named(QStringLiteral("ExceptionResponse(function {fn}, code {code}: {name})"),
                            {{"fn", int(function)}, {"code", int(*exception)}, {"name", exception_name(*exception)}});
    return format_named(QStringLiteral("Response(function {fn})"), {{"fn", int(function)}});
}

// Tells from the first one or two bytes how long an answer is: 0 means the prefix is too short to
// tell, -1 that the function is not supported. The bytes 03 04 give 2 + 4 = 6; an exception such
// as 83 gives 2.
qsizetype response_pdu_length(QByteArrayView prefix)
{
    if (prefix.isEmpty()) return 0;
    const auto fn = std::uint8_t(prefix[0]);
    if (fn & 0x80) {
        const auto base = std::uint8_t(fn & 0x7F);
        return base >= READ_COILS && base <= WRITE_MULTIPLE_REGISTERS ? 2 : -1;
    }
    switch (fn) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS:
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS:
        if (prefix.size() < 2) return 0;
        return 2 + std::uint8_t(prefix[1]);
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_REGISTERS:
        return 5;
    default:
        return -1;
    }
}

Response parse_response(const Request& request, QByteArrayView pdu)
{
    const std::uint8_t want = request.function();
    if (pdu.isEmpty()) bad("빈 Modbus 응답");
    const auto fn = std::uint8_t(pdu[0]);
    Response r;
    r.function = std::uint8_t(fn & 0x7F);
    // Tested before the mismatch check, which would otherwise reject an exception answer because
    // of its top bit.
    if (fn == (want | 0x80)) {
        if (pdu.size() != 2) bad("Modbus 예외 응답의 길이가 잘못됐습니다");
        r.exception = std::uint8_t(pdu[1]);
        return r;
    }
    if (fn != want) bad("Modbus 응답의 기능 코드 {got}가 요청 {want}와 다릅니다", {{"got", int(fn)}, {"want", int(want)}});
    // Used by the write check: bytes 1 to 4 hold address and value, or address and count for a
    // multiple write, so one comparison serves the three functions.
    const QByteArrayView req(request.pdu);
    switch (fn) {
    case READ_COILS:
    case READ_DISCRETE_INPUTS:
    case READ_HOLDING_REGISTERS:
    case READ_INPUT_REGISTERS: {
        if (pdu.size() < 2) bad("Modbus 응답이 잘렸습니다");
        const int bytes = std::uint8_t(pdu[1]);
        // The byte count is held against the PDU's own size, not against the count requested; the
        // driver refuses an answer with too few values.
        if (pdu.size() != 2 + bytes) bad("Modbus 응답의 바이트 수가 맞지 않습니다");
        if (fn >= READ_HOLDING_REGISTERS) {
            if (bytes % 2) bad("Modbus 레지스터 응답의 바이트 수가 홀수입니다");
            for (int i = 0; i < bytes; i += 2) r.registers.push_back(std::uint16_t(pdu_get16(pdu, 2 + i)));
        } else {
            // The lowest bit belongs to the first address: byte 0x05 gives 1, 0, 1 and five zeros.
            // Padding bits of the last byte are included, so bits can be longer than the count
            // asked for.
            for (int i = 0; i < bytes; ++i)
                for (int b = 0; b < 8; ++b) r.bits.push_back((std::uint8_t(pdu[2 + i]) >> b) & 1);
        }
        return r;
    }
    case WRITE_SINGLE_COIL:
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_REGISTERS:
        // The device echoes the address and the value (or the count); anything else was not our write.
        if (pdu.size() != 5 || pdu.sliced(1, 4) != req.sliced(1, 4)) bad("Modbus 쓰기 응답이 요청과 다릅니다");
        return r;
    default:
        bad("지원하지 않는 Modbus 기능 코드 {fn}", {{"fn", int(fn)}});
    }
}

// Works bit by bit, lowest bit first, starting from 0xFFFF with the reversed polynomial 0xA001.
// The single byte 0x01 gives 0x807E.
std::uint16_t crc16(QByteArrayView bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

std::uint8_t lrc(QByteArrayView bytes)
{
    std::uint8_t sum = 0;
    for (char c : bytes) sum = std::uint8_t(sum + std::uint8_t(c));
    // The negated sum makes the bytes and their LRC add up to 0 modulo 256: 01 03 00 00 00 02 sums
    // to 6 and gives 0xFA.
    return std::uint8_t(-sum);
}

} // namespace kt::modbus
