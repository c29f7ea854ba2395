// WebSocket JSON driver: message format and push handling on a captured connection, then the real
// transport against a python3-websockets controller on loopback (plain and TLS).

#include "devices/driver_registry.h"
#include "devices/websocket/websocket_driver.h"
#include "line_peer.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <thread>

using namespace kt;

namespace {

ChannelSpec node_channel(const char* signal, const char* node)
{
    ChannelSpec ch;
    ch.signal = signal;
    ch.address = Json{{"node", node}};
    return ch;
}

ConnectionConfig ws_connection(const std::string& url, Json extra = Json::object())
{
    ConnectionConfig c;
    c.driver = "websocket";
    c.params = Json{{"url", url}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c.params[it.key()] = it.value();
    c.channels = {node_channel("BT", "beanTemp"), node_channel("ET", "env.t"), node_channel("DRUM_TEMP", "flag"),
                  node_channel("AUX_TEMP", "label"), node_channel("HEAT", "beanTemp.inner")};
    ControlSpec heat;
    heat.control = Control::HEAT;
    heat.command = json_parse(R"({"op": "send", "message": {"cmd": "setHeat", "value": "{value}",
                                   "list": ["{value}", "x{value}", 3]}})");
    c.controls = {heat};
    return c;
}

// A connection that records what is sent and exposes the handlers the reader thread would call.
struct CapturedWs {
    std::vector<std::string> sent;
    WsHandlers handlers;
    int opened = 0;

    WsConnectionFactory factory()
    {
        return [this](const QString&, double, WsHandlers h) -> std::unique_ptr<WsConnection> {
            struct Conn : WsConnection {
                CapturedWs* owner;
                void send(const std::string& text, const SendGate& gate) override
                {
                    const auto commit = [&] { owner->sent.push_back(text); };
                    if (gate) gate(commit);
                    else commit();
                }
                void close(double) override {}
            };
            ++opened;
            handlers = std::move(h);
            auto conn = std::make_unique<Conn>();
            conn->owner = this;
            return conn;
        };
    }
};

bool websockets_available()
{
    QProcess p;
    p.start(QStringLiteral(KT_PYTHON), {QStringLiteral("-c"), QStringLiteral("import websockets")});
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString peer_script()
{
    return QDir(QStringLiteral(KT_SOURCE_ROOT_DIR)).filePath(QStringLiteral("tests/peers/ws_peer.py"));
}

QString message_of(const std::exception& e) { return error_text(e); }

// Names of this process's threads (Linux); empty elsewhere.
QStringList thread_names()
{
    QStringList names;
#ifdef Q_OS_LINUX
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/comm"));
        if (f.open(QIODevice::ReadOnly)) names << QString::fromUtf8(f.readAll()).trimmed();
    }
#endif
    return names;
}

} // namespace

class WebSocketFormatTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refuses_other_schemes_before_connecting_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("message");
        QTest::newRow("http") << "http://127.0.0.1:9/x" << "WebSocket 주소가 잘못됐습니다: 'http://127.0.0.1:9/x'";
        QTest::newRow("empty") << "" << "WebSocket 주소가 잘못됐습니다: ''";
        QTest::newRow("secret kept out") << "http://user:pw@host/p?token=abc"
                                         << "WebSocket 주소가 잘못됐습니다: 'http://host/p'";
    }
    void refuses_other_schemes_before_connecting()
    {
        QFETCH(QString, url);
        QFETCH(QString, message);
        CapturedWs ws;
        WebSocketDriver d(ws_connection(url.toStdString()), ws.factory());
        try {
            d.connect();
            QFAIL("connect succeeded");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(ws.opened, 0);
        QVERIFY(!d.connected());
    }

    void display_url_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "ws://10.0.0.5:8080/ws" << "ws://10.0.0.5:8080/ws";
        QTest::newRow("user info") << "wss://admin:secret@roaster.local/ws" << "wss://roaster.local/ws";
        QTest::newRow("query and fragment") << "ws://h:1/p?token=t0k&x=1#frag" << "ws://h:1/p";
        QTest::newRow("@ in path only") << "ws://h/p@q" << "ws://h/p@q";
        QTest::newRow("user, no path") << "ws://u:p@h:81?k=v" << "ws://h:81";
    }
    void display_url()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QCOMPARE(WebSocketDriver::display_url(url.toStdString()), shown);
    }

    void connect_failure_hides_credentials()
    {
        const WsConnectionFactory refuse = [](const QString&, double, WsHandlers) -> std::unique_ptr<WsConnection> {
            throw std::runtime_error("Connection refused");
        };
        WebSocketDriver d(ws_connection("ws://op:hunter2@127.0.0.1:9/ws?key=K"), refuse);
        try {
            d.connect();
            QFAIL("connect succeeded");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), QStringLiteral("WebSocket 연결 실패 (ws://127.0.0.1:9/ws): Connection refused"));
            QVERIFY(!QString::fromUtf8(e.what()).contains(QStringLiteral("hunter2")));
        }
    }

    void substitution_replaces_exact_placeholders_only()
    {
        const Json templ = json_parse(R"({"a": "{value}", "b": ["{value}", {"c": "{value}"}, "v={value}"], "d": 1})");
        QCOMPARE(json_dumps(WebSocketDriver::substitute(templ, Json(55))),
                 std::string(R"({"a": 55, "b": [55, {"c": 55}, "v={value}"], "d": 1})"));
    }

    void write_sends_template_with_id_and_machine()
    {
        CapturedWs ws;
        WebSocketDriver d(ws_connection("ws://127.0.0.1:9", Json{{"machine_id", 7}}), ws.factory());
        d.connect();
        d.grant_writes({Control::HEAT});
        QCOMPARE(d.write(Control::HEAT, 55.0), 55.0);
        QCOMPARE(ws.sent.size(), std::size_t(1));
        QCOMPARE(ws.sent[0], std::string(R"({"cmd": "setHeat", "value": 55, "list": [55, "x{value}", 3], "id": 1, "roasterID": 7})"));
    }

    void invalid_command_is_refused()
    {
        ConnectionConfig c = ws_connection("ws://127.0.0.1:9");
        c.controls[0].command = Json{{"op", "post"}, {"message", Json::object()}};
        CapturedWs ws;
        WebSocketDriver d(c, ws.factory());
        d.connect();
        d.grant_writes({Control::HEAT});
        try {
            d.write(Control::HEAT, 10.0);
            QFAIL("write succeeded");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), QStringLiteral(R"(heat WebSocket 제어 명령이 잘못됐습니다: {"op": "post", "message": {}})"));
        }
        QVERIFY(ws.sent.empty());
        QVERIFY(!d.can_write(Control::HEAT));   // a failed transport write revokes
    }

    void pushes_become_events_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("event");   // empty: nothing queued
        QTest::newRow("mapped push") << R"({"pushMessage": "charge"})" << "CHARGE";
        QTest::newRow("generic event") << R"({"pushMessage": "addEvent", "data": {"event": "FirstCrack"}})" << "FCs";
        QTest::newRow("nested event name") << R"({"pushMessage": "addEvent", "data": {"event": {"name": "x"}}})" << "";
        QTest::newRow("numeric push value") << R"({"pushMessage": 5})" << "DROP";
        QTest::newRow("mapped to no event") << R"({"pushMessage": "bad"})" << "";
        QTest::newRow("event name mapped to no event") << R"({"pushMessage": "addEvent", "data": {"event": "Odd"}})" << "";
        QTest::newRow("null push") << R"({"pushMessage": null})" << "";
        QTest::newRow("no push") << R"({"beanTemp": 1})" << "";
        QTest::newRow("reply to nobody with push") << R"({"id": 99, "pushMessage": "charge"})" << "CHARGE";
        QTest::newRow("not json") << "charge" << "";
        QTest::newRow("array") << R"(["pushMessage", "charge"])" << "";
        QTest::newRow("too deep") << QString(200, QChar('[')) + QString(200, QChar(']')) << "";
    }
    void pushes_become_events()
    {
        QFETCH(QString, message);
        QFETCH(QString, event);
        CapturedWs ws;
        const Json params{{"push_messages", {{"charge", "CHARGE"}, {"bad", "NOPE"}, {"5", "DROP"}}},
                          {"event_names", {{"FirstCrack", "FCs"}, {"Odd", "crack"}}}};
        WebSocketDriver d(ws_connection("ws://127.0.0.1:9", params), ws.factory());
        d.connect();
        ws.handlers.message(message.toStdString());
        const auto events = d.drain_events();
        if (event.isEmpty()) {
            QVERIFY(events.empty());
        } else {
            QCOMPARE(events.size(), std::size_t(1));
            QCOMPARE(QString::fromUtf8(to_string(events[0]).data()), event);
        }
        QVERIFY(d.drain_events().empty());
    }

    void drain_discards_events_older_than_max_age()
    {
        CapturedWs ws;
        VirtualWaiter waiter(100.0);
        WebSocketDriver d(ws_connection("ws://127.0.0.1:9", Json{{"push_messages", {{"c", "CHARGE"}, {"f", "FCs"}}}}),
                          ws.factory(), waiter);
        d.connect();
        ws.handlers.message(R"({"pushMessage": "c"})");
        waiter.set_time(101.0);
        ws.handlers.message(R"({"pushMessage": "f"})");
        waiter.set_time(131.0);   // the first is 31 s old, the second 30 s
        QCOMPARE(d.drain_events(), std::vector<RoastEvent>{RoastEvent::FC_START});
    }

    void silent_server_times_out_the_handshake()
    {
        // The listener never accepts: TCP connects through the backlog, the upgrade is never answered.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const std::string url = "ws://127.0.0.1:" + std::to_string(silent.serverPort()) + "/ws";
        WebSocketDriver d(ws_connection(url, Json{{"connect_timeout", 0.2}}));
        try {
            d.connect();
            QFAIL("connect succeeded without a handshake");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), QString::fromStdString("WebSocket 연결 실패 (" + url + "): timed out"));
        }
        QVERIFY(!d.connected());
    }

    void registry_builds_it() { QCOMPARE(create_driver(ws_connection("ws://h:1"))->driver_name(), std::string("websocket")); }
};
KT_TEST_CLASS(WebSocketFormatTest)

class WebSocketPeerTest : public QObject {
    Q_OBJECT
    test::PeerProcess _peer;
    std::string _url;

    void start_peer(const QStringList& extra = {})
    {
        if (!websockets_available()) QSKIP("python3-websockets is missing (scripts/setup installs it)");
        QVERIFY2(_peer.start(QStringLiteral(KT_PYTHON), QStringList{peer_script()} + extra), qPrintable(_peer.error()));
        const auto port = _peer.port_line();
        QVERIFY2(port.has_value(), _peer.stderr_text().constData());
        _url = "ws://127.0.0.1:" + std::to_string(port->at("port").get<int>()) + "/roaster";
    }

private Q_SLOTS:
    void init() { start_peer(); }
    void cleanup() { _peer.stop(); }

    void reads_reply_with_matching_id()
    {
        QVERIFY(_peer.command(json_parse(R"({"data": {"beanTemp": 201.5, "env": {"t": 180}, "flag": true, "label": "x"}})")));
        WebSocketDriver d(ws_connection(_url));
        d.connect();
#ifdef Q_OS_LINUX
        QVERIFY(thread_names().contains(QStringLiteral("ws-reader")));
#endif
        const Readings r = d.read();
        QCOMPARE(r, (Readings{{Signal::BT, 201.5}, {Signal::ET, 180.0}}));
        const auto recv = _peer.next_with("recv");
        QVERIFY(recv);
        QCOMPARE(json_dumps(recv->at("recv")), std::string(R"({"command": "getData", "id": 1, "roasterID": 0})"));
        QCOMPARE(d.read().at(Signal::BT), 201.5);
        QCOMPARE(_peer.next_with("recv")->at("recv").at("id").get<int>(), 2);
    }

    void write_reaches_the_controller()
    {
        WebSocketDriver d(ws_connection(_url, Json{{"machine_id", 12}}));
        d.connect();
        d.grant_writes({Control::HEAT});
        QCOMPARE(d.write(Control::HEAT, 40.0), 40.0);
        const auto recv = _peer.next_with("recv");
        QVERIFY(recv);
        QCOMPARE(json_dumps(recv->at("recv")),
                 std::string(R"({"cmd": "setHeat", "value": 40, "list": [40, "x{value}", 3], "id": 1, "roasterID": 12})"));
    }

    void silent_controller_times_out_and_late_reply_is_ignored()
    {
        QVERIFY(_peer.command(json_parse(R"({"data": {"beanTemp": 99}})")));
        QVERIFY(_peer.command(Json{{"mode", "hold"}}));
        VirtualWaiter waiter;
        WebSocketDriver d(ws_connection(_url), open_qt_websocket, waiter);
        d.connect();
        std::optional<QString> failure;
        std::thread reader([&] {
            try {
                d.read(true);
            } catch (const std::exception& e) {
                failure = message_of(e);
            }
        });
        QVERIFY(_peer.next_with("recv"));   // the request reached the peer, which holds it
        QVERIFY(waiter.settle(1));
        waiter.advance(0.5);
        reader.join();
        QCOMPARE(failure.value_or(QString()), QStringLiteral("WebSocket 응답 시간 초과 (0.5초)"));

        QVERIFY(_peer.command(Json{{"release", true}}));   // the reply to request 1 arrives late
        QVERIFY(_peer.command(Json{{"mode", "reply"}}));
        QVERIFY(_peer.command(json_parse(R"({"data": {"beanTemp": 120}})")));
        QCOMPARE(d.read().at(Signal::BT), 120.0);
        QVERIFY(d.drain_events().empty());
    }

    void pushed_event_reaches_drain()
    {
        WebSocketDriver d(ws_connection(_url, Json{{"push_messages", {{"drop", "DROP"}}}}));
        d.connect();
        d.read();   // the connection is up on both sides
        QVERIFY(_peer.command(json_parse(R"({"push": {"pushMessage": "drop"}})")));
        QVERIFY(_peer.command(json_parse(R"({"raw": "not json at all"})")));
        d.read();   // its reply comes after the push on the same stream
        QCOMPARE(d.drain_events(), std::vector<RoastEvent>{RoastEvent::DROP});
    }

    void server_close_fails_next_read_and_reconnect_resumes()
    {
        WebSocketDriver d(ws_connection(_url));
        d.connect();
        d.read();
        QVERIFY(_peer.command(Json{{"close", true}}));
        try {
            d.read(true);
            QFAIL("read succeeded on a closed connection");
        } catch (const DeviceError& e) {
            QCOMPARE(e.message(), QStringLiteral("WebSocket 연결이 끊겼습니다"));
        }
        _peer.clear();
        d.connect();
        d.read();
        // The id counter runs on across the reconnect.
        const auto recv = _peer.next([](const Json& j) { return j.contains("recv"); });
        QVERIFY(recv);
        QVERIFY(recv->at("recv").at("id").get<int>() >= 3);
    }

    void connect_refused_names_the_address()
    {
        _peer.stop();   // nothing listens on the port any more
        WebSocketDriver d(ws_connection(_url));
        try {
            d.connect();
            QFAIL("connect succeeded");
        } catch (const DeviceError& e) {
            QVERIFY2(e.message().startsWith(QString::fromStdString("WebSocket 연결 실패 (" + _url + "): ")),
                     qPrintable(e.message()));
        }
        QVERIFY(!d.connected());
    }
};
KT_TEST_CLASS(WebSocketPeerTest)
KT_TEST_LABELS(WebSocketPeerTest, peer)

class WebSocketTlsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void self_signed_certificate_is_refused()
    {
        if (!websockets_available()) QSKIP("python3-websockets is missing (scripts/setup installs it)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString cert = dir.filePath(QStringLiteral("cert.pem")), key = dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        if (!openssl.waitForStarted(10000)) QSKIP("openssl is missing (scripts/setup installs it)");
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);

        test::PeerProcess peer;
        QVERIFY(peer.start(QStringLiteral(KT_PYTHON), {peer_script(), QStringLiteral("--cert"), cert, QStringLiteral("--key"), key}));
        const auto port = peer.port_line();
        QVERIFY2(port.has_value(), peer.stderr_text().constData());
        const std::string url = "wss://127.0.0.1:" + std::to_string(port->at("port").get<int>()) + "/ws";
        WebSocketDriver d(ws_connection(url));
        try {
            d.connect();
            QFAIL("a self-signed certificate was accepted");
        } catch (const DeviceError& e) {
            QVERIFY2(e.message().startsWith(QString::fromStdString("WebSocket 연결 실패 (" + url + "): ")), qPrintable(e.message()));
            // Refused for the certificate, not for some other fault of the handshake.
            QVERIFY2(e.message().contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(e.message()));
        }
        QVERIFY(!d.connected());
        // The peer saw no WebSocket message: the handshake never completed.
        peer.stop();
        QVERIFY(!peer.next_with("recv", 1000));
    }
};
KT_TEST_CLASS(WebSocketTlsTest)
KT_TEST_LABELS(WebSocketTlsTest, peer)

#include "tst_websocket_driver.moc"
