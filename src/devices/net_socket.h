#pragma once
// The one blocking socket of the network drivers: TCP or UDP to one peer, every call bounded by a
// deadline, failures raised with the operating system's error number kept for the network hints.
//
// Threads: one thread at a time (the driver's transport thread); nothing is shared.

#include "devices/driver.h"

#include <QByteArray>
#include <chrono>
#include <string>

namespace kt {

using Deadline = std::chrono::steady_clock::time_point;

// The deadline `seconds` from now; negative or non-finite values mean "now".
Deadline deadline_after(double seconds);

// A failed socket call. os_error() is the system error number (errno, or the WSA code on Windows);
// a deadline that passed gives ETIMEDOUT with timed_out() true; a TCP peer that closed gives 0.
class SocketError : public DeviceError {
public:
    SocketError(QString message, int os_error, bool timed_out = false);
    bool timed_out() const noexcept { return _timedOut; }

private:
    bool _timedOut;
};

class NetSocket {
public:
    enum class Transport { Tcp, Udp };

    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;
    NetSocket(NetSocket&& other) noexcept;
    NetSocket& operator=(NetSocket&& other) noexcept;

    // Resolves `host` (an address or a name) and connects to the first address that answers. For
    // UDP the peer is fixed, so the system delivers only that peer's datagrams (checked again on
    // receipt). Closes whatever was open first. Throws SocketError.
    void connect(const std::string& host, int port, Transport transport, Deadline deadline);
    bool is_open() const noexcept { return _fd >= 0; }
    Transport transport() const noexcept { return _transport; }
    // Safe when nothing is open.
    void close() noexcept;

    // TCP: every byte; UDP: one datagram. `gate` wraps each try that has put nothing on the wire yet, never
    // the waits; once a byte went, the rest follows without it (a frame is never cut short).
    void send(const QByteArray& data, Deadline deadline, const SendGate& gate = {});
    // TCP: what has arrived, at least one byte and at most `max`; UDP: one datagram from the peer,
    // cut to `max`. Throws SocketError on timeout, peer close or error.
    QByteArray receive(qsizetype max, Deadline deadline);
    // TCP: exactly `n` bytes (a UDP socket receives one datagram and checks its size).
    QByteArray receive_exact(qsizetype n, Deadline deadline);
    // Drops every byte or datagram already received and not read.
    void discard_pending();

private:
    void wait_ready(bool for_write, Deadline deadline);

    std::intptr_t _fd = -1;
    Transport _transport = Transport::Tcp;
    // The connected peer's address (sockaddr_storage bytes), for the UDP sender check.
    QByteArray _peer;
};

} // namespace kt
