/*
 * Speaks S7 over a single TCP connection, one request and its answer at a time. connect_to goes
 * through the TCP connect, the connection request and the S7 setup in that order, and keeps the
 * agreed PDU length in _pdu. read_area and write_area use that length to cut a transfer into
 * parts, each sent through exchange. An error that may leave the stream out of step drops the
 * connection, while item errors and refused sends keep it.
 */
#include "devices/s7/s7_client.h"

#include "devices/net_socket.h"

#include <algorithm>
#include <stdexcept>

namespace kt {

using namespace s7;

S7Client::S7Client(double connect_timeout_s, double answer_timeout_s)
    : _connectTimeout(connect_timeout_s), _answerTimeout(answer_timeout_s)
{
}

S7Client::~S7Client() { disconnect(); }

std::unique_ptr<S7ClientApi> make_s7_client() { return std::make_unique<S7Client>(); }

void S7Client::disconnect()
{
    if (_socket) _socket->close();
    _socket.reset();
    // Bytes left from the old connection must not be taken for the start of the next one's first
    // frame.
    _reader = TpktReader();
    _pdu = 0;
}

QByteArray S7Client::next_frame(double timeout_s)
{
    // One deadline covers all the receives a frame needs, so data trickling in cannot extend the
    // wait.
    const Deadline deadline = deadline_after(timeout_s);
    while (true) {
        if (auto frame = _reader.next()) return *frame;
        _reader.feed(_socket->receive(MAX_TPKT, deadline));
    }
}

// The timeout starts anew for the send and for each data unit, so a long answer may take longer in
// total.
QByteArray S7Client::exchange(const QByteArray& s7pdu, double timeout_s)
{
    if (!_socket || !_socket->is_open()) throw S7ProtocolError("ISO : Not connected");
    _socket->send(data_frame(s7pdu), deadline_after(timeout_s), send_gate());
    QByteArray answer;
    // An answer may come in several data units; the last carries the end mark.
    while (true) {
        const CotpData part = parse_data_frame(next_frame(timeout_s));
        answer += part.payload;
        if (answer.size() > MAX_TPKT) throw S7ProtocolError("ISO : Answer too long");
        if (part.last) return answer;
    }
}

void S7Client::connect_to(const std::string& host, int rack, int slot, int port)
{
    disconnect();
    try {
        auto socket = std::make_unique<NetSocket>();
        socket->connect(host, port, NetSocket::Transport::Tcp, deadline_after(_connectTimeout));
        // Stored before the handshakes, because next_frame and exchange read from _socket.
        _socket = std::move(socket);
        _socket->send(connection_request(rack, slot), deadline_after(_connectTimeout));
        check_connection_confirm(next_frame(_connectTimeout));
        const std::uint16_t ref = next_ref();
        _pdu = parse_setup_response(exchange(setup_request(ref, REQUESTED_PDU), _connectTimeout), ref);
    } catch (...) {
        disconnect();
        throw;
    }
}

QByteArray S7Client::read_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen)
{
    const int size = element_size(wordlen);
    // At least one element per part, so the loop always advances. With 222 bytes left after the
    // overhead, two-byte elements go 111 to a part.
    const int per_request = std::max(1, (_pdu - READ_OVERHEAD) / size);
    QByteArray out;
    int done = 0;
    while (done < amount) {
        const int n = std::min(per_request, amount - done);
        const int at = start + done;   // bytes, or elements for counters and timers
        const std::uint16_t ref = next_ref();
        try {
            out += parse_read_response(exchange(read_request(ref, area, db, at, n, wordlen), _answerTimeout), ref, n * size);
        } catch (const S7ItemError&) {
            throw;
        } catch (const SendRefused&) {
            throw;
        } catch (...) {
            disconnect();   // the stream is out of step after a lost or garbled answer
            throw;
        }
        done += n;
    }
    return out;
}

// Parts go out in ascending order, and when a later one fails the earlier ones stay written.
void S7Client::write_area(std::uint8_t area, int db, int start, int amount, std::uint8_t wordlen, const QByteArray& data)
{
    const int size = element_size(wordlen);
    if (data.size() != qsizetype(amount) * size) throw std::invalid_argument("S7 write data does not match its amount");
    const int per_request = std::max(1, (_pdu - WRITE_OVERHEAD) / size);
    int done = 0;
    while (done < amount) {
        const int n = std::min(per_request, amount - done);
        const std::uint16_t ref = next_ref();
        try {
            // Elements become byte offsets here: part two of the 111-element case starts at
            // element 111, byte 222.
            parse_write_response(exchange(write_request(ref, area, db, start + done, n, wordlen,
                                                        data.mid(qsizetype(done) * size, qsizetype(n) * size)),
                                          _answerTimeout),
                                 ref);
        } catch (const S7ItemError&) {
            throw;
        } catch (const SendRefused&) {
            throw;   // nothing of this part went out: the stream is in step
        } catch (...) {
            disconnect();
            throw;
        }
        done += n;
    }
}

} // namespace kt
