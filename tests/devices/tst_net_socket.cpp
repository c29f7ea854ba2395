// The blocking socket helper against listening sockets made by the test on loopback.

#include "devices/net_socket.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kt;

namespace {

// A loopback socket of the test, closed on scope exit; port() is the ephemeral port it is bound to.
struct Endpoint {
    // -1 stands for no socket, so the destructor closes nothing when socket() failed.
    int fd = -1;
    explicit Endpoint(int type)
    {
        fd = ::socket(AF_INET, type, 0);
        // Zero-initialised, so the port handed to bind is 0 and the kernel picks a free one;
        // port() reads that choice back with getsockname.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The kernel completes handshakes into this backlog, which lets a test connect first and
        // call accept afterwards on the same thread.
        if (type == SOCK_STREAM) ::listen(fd, 4);
    }
    ~Endpoint() { if (fd >= 0) ::close(fd); }
    int port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

// A port nobody listens on: bound and closed again.
int free_port()
{
    Endpoint e(SOCK_STREAM);
    // The number is read before e is destroyed; the close in its destructor then leaves the port
    // without a listener.
    return e.port();
}

} // namespace

class NetSocketTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tcpRoundTripAndSplitReceive()
    {
        Endpoint server(SOCK_STREAM);
        NetSocket s;
        s.connect("127.0.0.1", server.port(), NetSocket::Transport::Tcp, deadline_after(2));
        QVERIFY(s.is_open());
        // connect has already returned, so the connection is waiting in the backlog and accept
        // does not block.
        const int peer = ::accept(server.fd, nullptr, nullptr);
        QVERIFY(peer >= 0);
        s.send(QByteArray("ping"), deadline_after(2));
        char buf[8] = {};
        QCOMPARE(::recv(peer, buf, 4, MSG_WAITALL), ssize_t(4));
        QCOMPARE(QByteArray(buf, 4), QByteArray("ping"));
        QCOMPARE(::send(peer, "abcdef", 6, 0), ssize_t(6));
        // One six-byte send is taken in two parts, 2 and 4 bytes: what the first call does not
        // return must stay available to the second.
        QCOMPARE(s.receive_exact(2, deadline_after(2)), QByteArray("ab"));
        QCOMPARE(s.receive_exact(4, deadline_after(2)), QByteArray("cdef"));
        // One loopback segment: once its first byte is read the rest is buffered, and discarding drops it.
        ::send(peer, "stale", 5, 0);
        QCOMPARE(s.receive_exact(1, deadline_after(2)), QByteArray("s"));
        s.discard_pending();
        ::send(peer, "XY", 2, 0);
        // 16 is a maximum: the call returns the 2 bytes that came. A leftover of the discarded
        // text would show up in front of them.
        QCOMPARE(s.receive(16, deadline_after(2)), QByteArray("XY"));
        ::close(peer);
        try {
            // Everything sent was already read, so this call meets the end of the stream, which
            // must be told apart from a timeout.
            s.receive(10, deadline_after(2));
            QFAIL("a closed peer must raise");
        } catch (const SocketError& e) {
            QVERIFY(!e.timed_out());
            QVERIFY(e.message().contains(QStringLiteral("closed")));
        }
    }

    void refusedConnectKeepsErrno()
    {
        const int port = free_port();
        NetSocket s;
        try {
            s.connect("127.0.0.1", port, NetSocket::Transport::Tcp, deadline_after(2));
            QFAIL("connect to a closed port must fail");
        } catch (const SocketError& e) {
            QCOMPARE(e.os_error(), ECONNREFUSED);
            QVERIFY(!e.message().isEmpty());
        }
        QVERIFY(!s.is_open());
    }

    void silentPeerTimesOut()
    {
        Endpoint server(SOCK_STREAM);
        NetSocket s;
        s.connect("127.0.0.1", server.port(), NetSocket::Transport::Tcp, deadline_after(2));
        try {
            // The kernel completed the handshake although nobody calls accept, so the connection
            // is up but no byte ever comes.
            s.receive(4, deadline_after(0.05));
            QFAIL("no bytes must time out");
        } catch (const SocketError& e) {
            QVERIFY(e.timed_out());
            QCOMPARE(e.os_error(), ETIMEDOUT);
        }
        // An already passed deadline still takes what is there, but nothing is.
        QVERIFY_THROWS_EXCEPTION(SocketError, s.receive(4, deadline_after(0)));
    }

    void udpTakesOnlyThePeersDatagrams()
    {
        Endpoint server(SOCK_DGRAM);
        Endpoint stranger(SOCK_DGRAM);
        NetSocket s;
        s.connect("127.0.0.1", server.port(), NetSocket::Transport::Udp, deadline_after(1));
        // The request goes first because the server learns the client's address from it, through
        // recvfrom.
        s.send(QByteArray("req"), deadline_after(1));
        sockaddr_in client{};
        socklen_t len = sizeof client;
        char buf[16];
        QCOMPARE(::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len), ssize_t(3));
        // A datagram from another socket to the client's address must never count as the answer.
        QCOMPARE(::sendto(stranger.fd, "evil", 4, 0, reinterpret_cast<sockaddr*>(&client), len), ssize_t(4));
        // Sent after the stranger's datagram, so a socket that took datagrams from anyone would
        // return "evil" first.
        QCOMPARE(::sendto(server.fd, "good", 4, 0, reinterpret_cast<sockaddr*>(&client), len), ssize_t(4));
        QCOMPARE(s.receive(64, deadline_after(1)), QByteArray("good"));
        // Nothing may be left now: the stranger's datagram must not be handed out late either, so
        // the short deadline runs out.
        QVERIFY_THROWS_EXCEPTION(SocketError, s.receive(64, deadline_after(0.05)));
    }

    void unresolvableHostFails()
    {
        NetSocket s;
        QVERIFY_THROWS_EXCEPTION(SocketError, s.connect("", 502, NetSocket::Transport::Tcp, deadline_after(1)));
        // The .invalid domain is reserved for names that must not resolve, so the error comes from
        // the lookup and not from a device.
        QVERIFY_THROWS_EXCEPTION(SocketError, s.connect("no-such-host.invalid", 502, NetSocket::Transport::Tcp,
                                                        deadline_after(1)));
    }
};

KT_TEST_CLASS(NetSocketTest)
#include "tst_net_socket.moc"
