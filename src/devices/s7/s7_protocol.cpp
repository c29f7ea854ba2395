/*
 * Builds the requests of an S7 link and takes its answers apart. A job is built from the inside
 * out: parameters and data first, then the S7 header that states their lengths, then data_frame
 * adds the COTP and TPKT layers. Received bytes pass through TpktReader, the one piece with state,
 * which yields whole frames; parse_data_frame strips the outer layers and the response parsers
 * check the rest through parse_ack. The `ref` given to a request must be given again to its
 * parser. On the wire the connection request comes first, then the PDU negotiation, then reads and
 * writes.
 */
#include "devices/s7/s7_protocol.h"

#include <fmt/format.h>

namespace kt::s7 {

namespace {

constexpr std::uint8_t PROTOCOL_ID = 0x32;
constexpr std::uint8_t ROSCTR_JOB = 0x01, ROSCTR_ACK = 0x02, ROSCTR_ACK_DATA = 0x03;
constexpr std::uint8_t FN_SETUP = 0xF0, FN_READ = 0x04, FN_WRITE = 0x05;
// The high four bits select the unit type; the parsers mask off the low four before comparing.
constexpr std::uint8_t COTP_CR = 0xE0, COTP_CC = 0xD0, COTP_DT = 0xF0, COTP_DR = 0x80;
// Two bytes longer than a job header: error class and error code follow the two lengths.
constexpr int ACK_HEADER = 12;
constexpr int JOB_HEADER = 10;

[[noreturn]] void fail(const std::string& what) { throw S7ProtocolError(what); }

// High byte first, as all three layers expect: 0x0102 goes out as 01 02. Bits above the low 16 are
// dropped without an error, so ranges are the caller's concern.
void put16(QByteArray& b, int v)
{
    b.append(char((v >> 8) & 0xFF));
    b.append(char(v & 0xFF));
}

// The cast prevents sign extension: a plain char 0xFF could turn into -1 and never equal the
// success code 0xFF. There is no bounds check; callers test the size first.
int get8(const QByteArray& b, qsizetype at) { return std::uint8_t(b.at(at)); }
int get16(const QByteArray& b, qsizetype at) { return (get8(b, at) << 8) | get8(b, at + 1); }

QByteArray job_header(std::uint16_t ref, int param_length, int data_length)
{
    QByteArray h;
    h.append(char(PROTOCOL_ID));
    h.append(char(ROSCTR_JOB));
    put16(h, 0);
    put16(h, ref);
    put16(h, param_length);
    put16(h, data_length);
    return h;
}

void put_item(QByteArray& b, std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen)
{
    // Amount and block number travel in 16 bits each, so a larger value would be cut to a
    // different, valid-looking one.
    if (amount < 0 || amount > 0xFFFF || db < 0 || db > 0xFFFF || start < 0) fail("ISO : Invalid parameter");
    const bool element_addressed = wordlen == WL_BIT || wordlen == WL_COUNTER || wordlen == WL_TIMER;
    // Byte addresses travel as bit numbers: start 10 becomes 80, sent as 00 00 50. Bits arrive
    // already in that form, and counters and timers go by element number. The product is 64-bit
    // because start * 8 can overflow an int.
    const std::int64_t address = element_addressed ? std::int64_t(start) : std::int64_t(start) * 8;
    // The address field has three bytes, so the highest byte offset is 2097151.
    if (address > 0xFFFFFF) fail("ISO : Address out of range");
    b.append(char(0x12));   // item header of an address in S7ANY syntax
    b.append(char(0x0A));   // length of the address that follows
    b.append(char(0x10));   // syntax: S7ANY
    b.append(char(wordlen));
    put16(b, amount);
    put16(b, area == AREA_DB ? db : 0);
    b.append(char(area));
    b.append(char((address >> 16) & 0xFF));
    b.append(char((address >> 8) & 0xFF));
    b.append(char(address & 0xFF));
}

// The parameter and data parts of an acknowledgement after its header checks.
struct Ack {
    QByteArray param;
    QByteArray data;
};

Ack parse_ack(const QByteArray& pdu, std::uint16_t ref)
{
    if (pdu.size() < ACK_HEADER) fail("ISO : Short S7 PDU received");
    if (get8(pdu, 0) != PROTOCOL_ID) fail("ISO : Invalid S7 PDU received");
    const int rosctr = get8(pdu, 1);
    if (rosctr != ROSCTR_ACK && rosctr != ROSCTR_ACK_DATA) fail("ISO : Unexpected S7 PDU type");
    // Without this match, a late answer to an earlier job could pass as the answer to this one.
    if (get16(pdu, 4) != ref) fail("ISO : S7 PDU reference mismatch");
    const int param_length = get16(pdu, 6), data_length = get16(pdu, 8);
    const int err_class = get8(pdu, 10), err_code = get8(pdu, 11);
    // Tested before the length check, so a refusal is reported as S7ItemError, which leaves the
    // connection usable, even when the rest of the PDU is short.
    if (err_class != 0 || err_code != 0)
        throw S7ItemError(fmt::format("CPU : Function refused (error class 0x{:02X}, code 0x{:02X})", err_class, err_code));
    if (pdu.size() < ACK_HEADER + qsizetype(param_length) + data_length) fail("ISO : Short S7 PDU received");
    return {pdu.mid(ACK_HEADER, param_length), pdu.mid(ACK_HEADER + param_length, data_length)};
}

} // namespace

int element_size(std::uint8_t wordlen) { return wordlen == WL_COUNTER || wordlen == WL_TIMER ? 2 : 1; }

std::string item_error_text(std::uint8_t code)
{
    switch (code) {
    case 0x01: return "CPU : Hardware fault";
    case 0x03: return "CPU : Access denied";
    case 0x05: return "CPU : Address out of range";
    case 0x06: return "CPU : Invalid transport size";
    case 0x07: return "CPU : Data size mismatch";
    case 0x0A: return "CPU : Item not available";
    default: return fmt::format("CPU : Item error 0x{:02X}", code);
    }
}

QByteArray tpkt(const QByteArray& payload)
{
    QByteArray b;
    b.append(char(0x03));
    b.append(char(0x00));
    // The length includes the header itself: the 18-byte connection request gives 22.
    put16(b, int(payload.size()) + TPKT_HEADER);
    return b + payload;
}

void TpktReader::feed(const QByteArray& bytes)
{
    _buffer += bytes;
    while (_buffer.size() >= TPKT_HEADER) {
        // The bad bytes stay in the buffer, so each later feed throws again; a new connection
        // needs a new reader.
        if (get8(_buffer, 0) != 0x03 || get8(_buffer, 1) != 0x00) fail("ISO : Invalid TPKT header");
        const int length = get16(_buffer, 2);
        // Checked before waiting for the rest, so an impossible length fails at once instead of
        // stalling the stream. The minimum of 7 is the header plus a 3-byte COTP data header.
        if (length < TPKT_HEADER + 3 || length > MAX_TPKT) fail("ISO : Invalid TPKT length");
        // An incomplete frame stays buffered until a later feed completes it.
        if (_buffer.size() < length) break;
        _frames.push_back(_buffer.left(length));
        _buffer.remove(0, length);
    }
}

std::optional<QByteArray> TpktReader::next()
{
    if (_frames.empty()) return std::nullopt;
    QByteArray f = std::move(_frames.front());
    _frames.pop_front();
    return f;
}

QByteArray connection_request(int rack, int slot)
{
    // Rack and slot share one byte, three bits for the rack and five for the slot; larger values
    // would run into each other.
    if (rack < 0 || rack > 7 || slot < 0 || slot > 31) fail("ISO : Invalid rack or slot");
    QByteArray cotp;
    cotp.append(char(17));        // length of what follows
    cotp.append(char(COTP_CR));
    put16(cotp, 0);               // destination reference
    put16(cotp, 1);               // source reference
    cotp.append(char(0x00));      // class 0
    cotp.append(char(0xC0));      // TPDU size: 1024
    cotp.append(char(0x01));
    cotp.append(char(0x0A));
    cotp.append(char(0xC1));      // calling TSAP: 0x0100
    cotp.append(char(0x02));
    put16(cotp, 0x0100);
    cotp.append(char(0xC2));      // called TSAP: PG connection, rack × 32 + slot
    cotp.append(char(0x02));
    // Rack 1, slot 3 gives 0x0123.
    put16(cotp, 0x0100 | (rack << 5) | slot);
    return tpkt(cotp);
}

void check_connection_confirm(const QByteArray& frame)
{
    if (frame.size() < TPKT_HEADER + 2) fail("ISO : Short connection confirm");
    const int length = get8(frame, TPKT_HEADER);
    // The COTP length byte does not count itself, hence the extra 1.
    if (length < 1 || TPKT_HEADER + 1 + length > frame.size()) fail("ISO : Invalid COTP length");
    const int type = get8(frame, TPKT_HEADER + 1) & 0xF0;
    if (type == COTP_DR) fail("ISO : Connection refused by the CPU (check rack and slot)");
    if (type != COTP_CC) fail("ISO : Invalid connection confirm");
}

QByteArray data_frame(const QByteArray& s7pdu)
{
    QByteArray cotp;
    cotp.append(char(0x02));
    cotp.append(char(COTP_DT));
    cotp.append(char(0x80));   // last data unit
    return tpkt(cotp + s7pdu);
}

CotpData parse_data_frame(const QByteArray& frame)
{
    if (frame.size() < TPKT_HEADER + 3) fail("ISO : Short data unit");
    const int length = get8(frame, TPKT_HEADER);
    if (length < 2 || TPKT_HEADER + 1 + length > frame.size()) fail("ISO : Invalid COTP length");
    if ((get8(frame, TPKT_HEADER + 1) & 0xF0) != COTP_DT) fail("ISO : Unexpected COTP unit");
    CotpData out;
    // Fragments are not joined here; the caller must collect payloads until `last` is true.
    out.last = (get8(frame, TPKT_HEADER + 2) & 0x80) != 0;
    out.payload = frame.mid(TPKT_HEADER + 1 + length);
    return out;
}

QByteArray setup_request(std::uint16_t ref, int pdu_length)
{
    QByteArray p;
    p.append(char(FN_SETUP));
    p.append(char(0x00));
    put16(p, 1);   // parallel jobs calling
    put16(p, 1);   // parallel jobs called
    put16(p, pdu_length);
    return job_header(ref, int(p.size()), 0) + p;
}

int parse_setup_response(const QByteArray& pdu, std::uint16_t ref)
{
    const Ack ack = parse_ack(pdu, ref);
    if (ack.param.size() < 8 || get8(ack.param, 0) != FN_SETUP) fail("ISO : Invalid PDU negotiation answer");
    const int length = get16(ack.param, 6);
    // The lower limit of 20 leaves a read room for one 2-byte element. The upper limit of 4080
    // keeps a full PDU, with its 7 bytes of outer headers, within what TpktReader accepts.
    if (length < READ_OVERHEAD + 2 || length > MAX_TPKT - 16) fail("ISO : Invalid negotiated PDU length");
    return length;
}

QByteArray read_request(std::uint16_t ref, std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen)
{
    QByteArray p;
    p.append(char(FN_READ));
    p.append(char(0x01));
    put_item(p, area, db, start, amount, wordlen);
    return job_header(ref, int(p.size()), 0) + p;
}

QByteArray parse_read_response(const QByteArray& pdu, std::uint16_t ref, int expected_bytes)
{
    const Ack ack = parse_ack(pdu, ref);
    if (ack.param.size() < 2 || get8(ack.param, 0) != FN_READ) fail("ISO : Invalid read answer");
    if (ack.data.size() < 1) fail("ISO : Short read answer");
    // A refused item may consist of little more than its code, so the code is judged before the
    // 4-byte data header is required.
    const int code = get8(ack.data, 0);
    if (code != 0xFF) throw S7ItemError(item_error_text(std::uint8_t(code)));
    if (ack.data.size() < 4) fail("ISO : Short read answer");
    const int tsize = get8(ack.data, 1);
    // Ten bytes announced in bits arrive as 80 and become 10; as an octet string they arrive as 10
    // and stay so.
    int length = get16(ack.data, 2);
    // Bit, real and octet-string answers count bytes; the others count bits.
    if (tsize != 0x03 && tsize != 0x07 && tsize != 0x09) length /= 8;
    if (length != expected_bytes) fail("CPU : Data size mismatch");
    if (ack.data.size() < 4 + qsizetype(length)) fail("ISO : Short read answer");
    return ack.data.mid(4, length);
}

// `data` must hold exactly `amount` elements, as the two are not compared here, and the whole job
// must fit the negotiated PDU.
QByteArray write_request(std::uint16_t ref, std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen,
                         const QByteArray& data)
{
    QByteArray p;
    p.append(char(FN_WRITE));
    p.append(char(0x01));
    put_item(p, area, db, start, amount, wordlen);
    QByteArray d;
    d.append(char(0x00));
    if (wordlen == WL_BIT) {
        d.append(char(0x03));   // bit: length in bits, which is 1
        put16(d, int(data.size()));
    } else if (wordlen == WL_COUNTER || wordlen == WL_TIMER) {
        d.append(char(0x09));   // octet string: length in bytes
        put16(d, int(data.size()));
    } else {
        d.append(char(0x04));   // bytes: length in bits
        // Four bytes are announced as 32.
        put16(d, int(data.size()) * 8);
    }
    d += data;
    return job_header(ref, int(p.size()), int(d.size())) + p + d;
}

void parse_write_response(const QByteArray& pdu, std::uint16_t ref)
{
    const Ack ack = parse_ack(pdu, ref);
    if (ack.param.size() < 2 || get8(ack.param, 0) != FN_WRITE) fail("ISO : Invalid write answer");
    // A write answer has just a return code per item, with no data header after it, so one byte is
    // enough.
    if (ack.data.size() < 1) fail("ISO : Short write answer");
    const int code = get8(ack.data, 0);
    if (code != 0xFF) throw S7ItemError(item_error_text(std::uint8_t(code)));
}

} // namespace kt::s7
