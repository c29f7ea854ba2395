#include "devices/net_socket.h"

#include "core/text_util.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kt {

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
int last_error() { return WSAGetLastError(); }
bool in_progress(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
void close_native(native_socket s) { ::closesocket(s); }
int poll_native(pollfd* p, int ms) { return ::WSAPoll(p, 1, ms); }
bool set_nonblocking(native_socket s)
{
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
constexpr int SEND_FLAGS = 0;
struct WinsockStart {
    WinsockStart()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
void ensure_started() { static WinsockStart start; }
#else
using native_socket = int;
int last_error() { return errno; }
bool in_progress(int e) { return e == EINPROGRESS; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
void close_native(native_socket s) { ::close(s); }
int poll_native(pollfd* p, int ms) { return ::poll(p, 1, ms); }
bool set_nonblocking(native_socket s)
{
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;   // a peer that closed must not kill the process
#else
constexpr int SEND_FLAGS = 0;
#endif
void ensure_started() {}
#endif

QString os_text(int err)
{
    return QString::fromStdString(std::system_category().message(err));
}

[[noreturn]] void fail(int err) { throw SocketError(os_text(err), err); }
[[noreturn]] void fail_timeout() { throw SocketError(QStringLiteral("timed out"), ETIMEDOUT, true); }

// Milliseconds left until the deadline, rounded up so that a wait never ends early; 0 when past.
int remaining_ms(Deadline deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : int(ms);
}

native_socket fd_of(std::intptr_t fd) { return native_socket(fd); }

bool same_peer(const sockaddr_storage& from, const QByteArray& peer)
{
    if (peer.size() < qsizetype(sizeof(sockaddr))) return false;
    sockaddr_storage want{};
    std::memcpy(&want, peer.constData(), std::min<std::size_t>(sizeof want, std::size_t(peer.size())));
    if (from.ss_family != want.ss_family) return false;
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in&>(want);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (from.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(want);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

} // namespace

Deadline deadline_after(double seconds)
{
    const auto now = std::chrono::steady_clock::now();
    if (!std::isfinite(seconds) || seconds <= 0) return now;
    const double capped = std::min(seconds, 1e6);
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

SocketError::SocketError(QString message, int os_error, bool timed_out)
    : DeviceError(std::move(message), std::string(), os_error), _timedOut(timed_out)
{
}

NetSocket::NetSocket() = default;

NetSocket::~NetSocket() { close(); }

NetSocket::NetSocket(NetSocket&& other) noexcept
    : _fd(other._fd), _transport(other._transport), _peer(std::move(other._peer))
{
    other._fd = -1;
}

NetSocket& NetSocket::operator=(NetSocket&& other) noexcept
{
    if (this != &other) {
        close();
        _fd = other._fd;
        _transport = other._transport;
        _peer = std::move(other._peer);
        other._fd = -1;
    }
    return *this;
}

void NetSocket::close() noexcept
{
    if (_fd >= 0) close_native(fd_of(_fd));
    _fd = -1;
    _peer.clear();
}

void NetSocket::wait_ready(bool for_write, Deadline deadline)
{
    for (;;) {
        pollfd p{};
        p.fd = fd_of(_fd);
        p.events = for_write ? POLLOUT : POLLIN;
        const int n = poll_native(&p, remaining_ms(deadline));
        if (n > 0) return;   // ready, or an error the next call reports
        if (n == 0) fail_timeout();
        const int err = last_error();
        if (!interrupted(err)) fail(err);
    }
}

void NetSocket::connect(const std::string& host, int port, Transport transport, Deadline deadline)
{
    close();
    ensure_started();
    if (host.empty()) throw SocketError(QStringLiteral("no host given"), 0);
    if (port < 0 || port > 65535) throw SocketError(QStringLiteral("port out of range"), 0);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = transport == Transport::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
#ifdef _WIN32
        throw SocketError(os_text(last_error()), last_error());
#else
        if (rc == EAI_SYSTEM) fail(errno);
        throw SocketError(QString::fromUtf8(::gai_strerror(rc)) + QStringLiteral(": ") + qs(host), 0);
#endif
    }
    struct Release {
        addrinfo* p;
        ~Release() { ::freeaddrinfo(p); }
    } release{found};

    int last = 0;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const native_socket s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
#ifdef _WIN32
        if (s == INVALID_SOCKET) {
#else
        if (s < 0) {
#endif
            last = last_error();
            continue;
        }
        if (!set_nonblocking(s)) {
            last = last_error();
            close_native(s);
            continue;
        }
#if defined(SO_NOSIGPIPE)
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        _fd = std::intptr_t(s);
        _transport = transport;
        int err = 0;
        if (::connect(s, ai->ai_addr, socklen_t(ai->ai_addrlen)) != 0) {
            err = last_error();
            if (in_progress(err)) {
                try {
                    wait_ready(true, deadline);
                } catch (...) {
                    close();
                    throw;
                }
                int so_error = 0;
                socklen_t len = sizeof so_error;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
                err = so_error;
            }
        }
        if (err == 0) {
            if (transport == Transport::Tcp) {
                const int on = 1;   // requests are small and answered one at a time
                ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            }
            _peer = QByteArray(reinterpret_cast<const char*>(ai->ai_addr), qsizetype(ai->ai_addrlen));
            return;
        }
        close();
        last = err;
        if (remaining_ms(deadline) == 0) break;
    }
    if (last == 0) fail_timeout();
    fail(last);
}

void NetSocket::send(const QByteArray& data, Deadline deadline, const SendGate& gate)
{
    if (!is_open()) throw SocketError(QStringLiteral("socket is not connected"), 0);
    qsizetype done = 0;
    bool handed = false;   // some byte (a UDP datagram, an empty TCP send) went to the system
    // Gives the system what it takes now, never waiting.
    const auto push = [&] {
        while (done < data.size() || !handed) {
            const auto n = ::send(fd_of(_fd), data.constData() + done, int(data.size() - done), SEND_FLAGS);
            if (n >= 0) {
                done += qsizetype(n);
                handed = true;
                if (_transport == Transport::Udp) return;
                continue;
            }
            const int err = last_error();
            if (interrupted(err)) continue;
            if (!would_block(err)) fail(err);
            return;
        }
    };
    // Until the system took a first byte the attempt is not on the wire: each try passes the gate again,
    // and the wait for room runs outside it.
    while (!handed) {
        if (gate) gate(push);
        else push();
        if (!handed) wait_ready(true, deadline);
    }
    while (_transport == Transport::Tcp && done < data.size()) {
        wait_ready(true, deadline);
        push();
    }
}

QByteArray NetSocket::receive(qsizetype max, Deadline deadline)
{
    if (!is_open()) throw SocketError(QStringLiteral("socket is not connected"), 0);
    if (max <= 0) return {};
    QByteArray buffer(_transport == Transport::Udp ? std::max<qsizetype>(max, 65536) : max, Qt::Uninitialized);
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const bool udp = _transport == Transport::Udp;
        const auto n = udp ? ::recvfrom(fd_of(_fd), buffer.data(), int(buffer.size()), 0,
                                        reinterpret_cast<sockaddr*>(&from), &from_len)
                           : ::recv(fd_of(_fd), buffer.data(), int(buffer.size()), 0);
        if (n > 0 || (n == 0 && udp)) {
            if (udp && !same_peer(from, _peer)) continue;   // only the addressed peer may answer
            buffer.truncate(std::min<qsizetype>(qsizetype(n), max));
            return buffer;
        }
        if (n == 0) throw SocketError(QStringLiteral("connection closed by peer"), 0);
        const int err = last_error();
        if (interrupted(err)) continue;
        if (!would_block(err)) fail(err);
        wait_ready(false, deadline);
    }
}

QByteArray NetSocket::receive_exact(qsizetype n, Deadline deadline)
{
    if (_transport == Transport::Udp) {
        QByteArray datagram = receive(65536, deadline);
        if (datagram.size() != n) throw SocketError(QStringLiteral("datagram of unexpected size"), 0);
        return datagram;
    }
    QByteArray out;
    out.reserve(n);
    while (out.size() < n) out += receive(n - out.size(), deadline);
    return out;
}

void NetSocket::discard_pending()
{
    if (!is_open()) return;
    char scratch[4096];
    for (;;) {
        const auto n = ::recv(fd_of(_fd), scratch, int(sizeof scratch), 0);
        if (n > 0) continue;
        if (n == 0 && _transport == Transport::Udp) continue;
        return;   // would block, peer closed or error: the next call reports the latter two
    }
}

} // namespace kt
