#pragma once
// The Modbus PDU codec shared by the RTU, ASCII, TCP and UDP framers: requests of the functions the
// drivers use, and the checked parse of a device's answer to one of them.

#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt {

// An answer that does not fit the request (wrong function, lengths, echo); the text says why.
KT_DECLARE_USER_ERROR(ModbusProtocolError, UserError, "The device response has an invalid format.");

namespace modbus {

inline constexpr std::uint8_t READ_COILS = 1;
inline constexpr std::uint8_t READ_DISCRETE_INPUTS = 2;
inline constexpr std::uint8_t READ_HOLDING_REGISTERS = 3;
inline constexpr std::uint8_t READ_INPUT_REGISTERS = 4;
inline constexpr std::uint8_t WRITE_SINGLE_COIL = 5;
inline constexpr std::uint8_t WRITE_SINGLE_REGISTER = 6;
inline constexpr std::uint8_t WRITE_MULTIPLE_REGISTERS = 16;
// The exception code of a device that cannot take the request now and wants it again later.
inline constexpr std::uint8_t EXCEPTION_DEVICE_BUSY = 6;

// Most bits and registers one read may ask for, and registers one write may carry.
inline constexpr int MAX_READ_BITS = 2000;
inline constexpr int MAX_READ_REGISTERS = 125;
inline constexpr int MAX_WRITE_REGISTERS = 123;

struct Request {
    std::uint8_t unit = 1;
    QByteArray pdu;   // function code and data
    std::uint8_t function() const { return std::uint8_t(pdu.isEmpty() ? 0 : pdu.at(0)); }
};

// Throws std::invalid_argument for an address, count or unit the protocol cannot carry.
Request read_request(int unit, std::uint8_t function, int start, int count);
Request write_coil_request(int unit, int address, bool on);
Request write_register_request(int unit, int address, std::uint16_t value);
Request write_registers_request(int unit, int address, std::span<const std::uint16_t> values);

struct Response {
    std::uint8_t function = 0;
    std::optional<std::uint8_t> exception;   // the exception code of an exception answer
    std::vector<std::uint16_t> registers;    // functions 3 and 4
    std::vector<bool> bits;                  // functions 1 and 2, every bit of the returned bytes

    // "ExceptionResponse(function 3, code 2: IllegalDataAddress)" or a short description.
    QString text() const;
};

// Length of a whole response PDU from its first bytes: 0 while more bytes are needed to tell,
// -1 when the first byte is no function this master ever asks for.
qsizetype response_pdu_length(QByteArrayView prefix);

// Throws ModbusProtocolError when the PDU is not a valid answer to the request.
Response parse_response(const Request& request, QByteArrayView pdu);

// CRC-16/MODBUS, sent low byte first.
std::uint16_t crc16(QByteArrayView bytes);
// Two's complement of the byte sum.
std::uint8_t lrc(QByteArrayView bytes);

} // namespace modbus
} // namespace kt
