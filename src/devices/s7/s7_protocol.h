#pragma once
// Frames of the S7 protocol over ISO-on-TCP (RFC 1006): TPKT, the COTP connection and data units,
// and the S7 jobs the client uses (PDU negotiation, read area, write area). Pure functions over
// bytes; every parser checks lengths before it reads and throws S7ProtocolError.

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace kt::s7 {

class S7ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The CPU refused one request (missing data block, address out of range); the connection is fine.
class S7ItemError : public S7ProtocolError {
public:
    using S7ProtocolError::S7ProtocolError;
};

// Area codes of the protocol.
inline constexpr std::uint8_t AREA_PE = 0x81, AREA_PA = 0x82, AREA_MK = 0x83, AREA_DB = 0x84, AREA_CT = 0x1C,
                              AREA_TM = 0x1D;
// Word lengths (transport sizes of a request item).
inline constexpr std::uint8_t WL_BIT = 0x01, WL_BYTE = 0x02, WL_COUNTER = 0x1C, WL_TIMER = 0x1D;

inline constexpr int TPKT_HEADER = 4;
inline constexpr int MAX_TPKT = 4096;   // larger than any PDU a CPU negotiates (at most 960 bytes)
inline constexpr int REQUESTED_PDU = 960;
// Per-request overheads inside a negotiated PDU (header, parameters, item and data headers).
inline constexpr int READ_OVERHEAD = 18;
inline constexpr int WRITE_OVERHEAD = 35;

// Bytes per element of a word length: counters and timers are 2-byte elements, bits and bytes 1.
int element_size(std::uint8_t wordlen);

// A TPKT frame around a payload.
QByteArray tpkt(const QByteArray& payload);

// Cuts TPKT frames out of a byte stream however it arrives (whole, split, byte by byte).
class TpktReader {
public:
    // Throws S7ProtocolError for a frame header that is not TPKT version 3 or has an impossible
    // length; the stream cannot be resynchronised after that.
    void feed(const QByteArray& bytes);
    // The next complete frame, header included.
    [[nodiscard]] std::optional<QByteArray> next();
    bool empty() const { return _buffer.isEmpty() && _frames.empty(); }

private:
    QByteArray _buffer;
    std::deque<QByteArray> _frames;
};

// COTP connection request of a PG connection to the CPU in `rack`/`slot`, in its TPKT frame.
QByteArray connection_request(int rack, int slot);
// Throws unless the frame is a COTP connection confirm.
void check_connection_confirm(const QByteArray& frame);

// COTP data unit (last fragment) carrying an S7 PDU, in its TPKT frame.
QByteArray data_frame(const QByteArray& s7pdu);
struct CotpData {
    QByteArray payload;
    bool last = true;
};
CotpData parse_data_frame(const QByteArray& frame);

QByteArray setup_request(std::uint16_t ref, int pdu_length);
// The negotiated PDU length.
int parse_setup_response(const QByteArray& pdu, std::uint16_t ref);

// `start` is a byte offset, except for bits (start × 8 + bit) and counters and timers (element
// number), as the protocol addresses them. `amount` counts elements of the word length.
QByteArray read_request(std::uint16_t ref, std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen);
// The data of the one item, exactly `expected_bytes` long.
QByteArray parse_read_response(const QByteArray& pdu, std::uint16_t ref, int expected_bytes);

QByteArray write_request(std::uint16_t ref, std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen,
                         const QByteArray& data);
void parse_write_response(const QByteArray& pdu, std::uint16_t ref);

// The text of an item return code, in the CPU's terms ("CPU : Item not available").
std::string item_error_text(std::uint8_t code);

} // namespace kt::s7
