// The serial line driver: replies and fields over a scripted port, then against an instrument
// script on a socat pty pair (request mode, streaming at 5 lines a second, partial lines, writes).

#include "core/logging.h"
#include "core/pyformat.h"
#include "devices/device_poller.h"
#include "devices/driver_registry.h"
#include "devices/serial/serial_line_driver.h"
#include "device_fixtures.h"
#include "peer_process.h"
#include "support/test_main.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

using namespace kt;
using namespace kt::test;

namespace {

// Bytes already received (`buffered`) and bytes that arrive one chunk per wait (`later`); the reply
// to a request is queued when the request is written.
struct FakeLine {
    // These bytes count as already received: a read hands them over whole, and discard_input drops
    // them.
    QByteArray buffered;
    // Each read_some with nothing buffered takes one chunk from the front; an empty queue plays
    // the part of a silent line.
    std::deque<QByteArray> later;
    // It stays set after use, so every committed write queues the same reply again. Unset means
    // the instrument does not answer.
    std::optional<QByteArray> reply;
    QByteArray written;
};

class FakePort final : public LinePort {
public:
    // The port shares the line with the test, which can go on feeding bytes and reading `written`
    // after the driver has taken the port.
    explicit FakePort(std::shared_ptr<FakeLine> l) : _l(std::move(l)) {}
    void write(const QByteArray& data, Deadline, const SendGate& gate) override
    {
        // Recording the bytes and queueing the reply form one step that is handed to the gate. If
        // the gate does not run it, nothing counts as sent and no reply arrives.
        const auto commit = [&] {
            _l->written += data;
            if (_l->reply) _l->later.push_back(*_l->reply);
        };
        if (gate) gate(commit);
        else commit();
    }
    QByteArray read_available() override { return std::exchange(_l->buffered, {}); }
    // Never waits, so the deadline is ignored: an empty result stands for a wait that brought
    // nothing, and the timeout cases take no real time.
    QByteArray read_some(Deadline) override
    {
        if (!_l->buffered.isEmpty()) return read_available();
        if (_l->later.empty()) return {};
        QByteArray b = _l->later.front();
        _l->later.pop_front();
        return b;
    }
    // Chunks in `later` survive this, since they have not arrived yet.
    void discard_input() override { _l->buffered.clear(); }

private:
    std::shared_ptr<FakeLine> _l;
};

// The default fields skip index 0, so "24.5,187.2,203.9" gives BT 187.2 and ET 203.9 and leaves
// 24.5 unread.
ConnectionConfig serial_config(Json params, std::vector<std::pair<const char*, Json>> fields = {{"BT", 1}, {"ET", 2}})
{
    ConnectionConfig c;
    c.driver = "serial";
    // Fills in a missing port only. An empty one given by the caller stays empty, which the
    // no-port check below relies on.
    if (!params.contains("port")) params["port"] = "/dev/fake";
    c.params = std::move(params);
    for (auto& [sig, index] : fields) {
        ChannelSpec ch;
        ch.signal = sig;
        // A null index becomes an address without the key, not a key holding null; the "absent"
        // row is built this way.
        ch.address = index.is_null() ? Json::object() : Json{{"index", index}};
        c.channels.push_back(ch);
    }
    return c;
}

// A driver already connected over a scripted line. The rig keeps its own hold on the line, so a
// test can script bytes before a read and inspect what was written after it.
struct SerialRig {
    std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
    std::unique_ptr<SerialLineDriver> driver;
    explicit SerialRig(ConnectionConfig c)
    {
        // The factory captures a copy of the pointer, so any port it makes works on the same line
        // and does not depend on the rig's address.
        auto l = line;
        driver = std::make_unique<SerialLineDriver>(std::move(c), [l](const SerialSettings&) {
            return std::unique_ptr<LinePort>(new FakePort(l));
        });
        driver->connect();
    }
};

// A call that raises nothing yields a marker text, so the comparison fails and shows it.
// Exceptions other than DeviceError pass through.
QString serial_message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const DeviceError& e) {
        return e.message();
    }
    return QStringLiteral("<nothing raised>");
}

// A signal without a value is simply missing from the text, so an empty reading gives an empty
// string. Numbers are written Python style: 150 as a double reads "150.0".
QString values_text(const Readings& r)
{
    QStringList out;
    for (const auto& [sig, v] : r) out << QString::fromLatin1(to_string(sig).data()) + '=' + QString::fromStdString(py_repr(v));
    return out.join(' ');
}

} // namespace

class SerialLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void requestReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("values");   // or the error text
        QTest::newRow("three fields") << QByteArray("24.5,187.2,203.9\r\n") << "BT=187.2 ET=203.9";
        // A field that is no number drops its own signal; the rest of the line still counts.
        QTest::newRow("ERR field") << QByteArray("24.5,ERR,203.9\r\n") << "ET=203.9";
        // Indexes 1 and 2 lie past the end of this line, which gives an empty reading and no
        // error.
        QTest::newRow("one field") << QByteArray("24.5\r\n") << "";
        QTest::newRow("spaces and exponent") << QByteArray("  24.5 , +1.5e2 ,-3\n") << "BT=150.0 ET=-3.0";
        QTest::newRow("two lines, newest wins") << QByteArray("1,2,3\r\n4,5,6\r\n") << "BT=5.0 ET=6.0";
        QTest::newRow("blank line after") << QByteArray("1,2,3\r\n\r\n") << "BT=2.0 ET=3.0";
        // The 187 might be the start of 187.2, so a line without its end is refused whole, even
        // though it has a readable number at index 1.
        QTest::newRow("cut off") << QByteArray("24.5,187") << "시리얼 계측기 응답이 줄 끝 없이 끊겼습니다";
        QTest::newRow("silent") << QByteArray() << "시리얼 계측기 응답이 없습니다";
    }
    void requestReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, values);
        SerialRig rig(serial_config(Json::object()));
        // Were it not discarded before the request, the "silent" row would read BT=999.0 ET=999.0
        // instead of raising an error.
        rig.line->buffered = "stale,999,999\r\n";   // a late line that must not be taken for the answer
        if (!reply.isEmpty()) rig.line->reply = reply;
        QString got;
        try {
            got = values_text(rig.driver->read(true));
        } catch (const DeviceError& e) {
            got = e.message();
        }
        QCOMPARE(got, values);
        // Holds for the failing rows too: one read sends one request, with no second try after a
        // bad or missing reply.
        QCOMPARE(rig.line->written, QByteArray("READ\n"));
    }

    // Without a request the driver only listens: it takes the newest complete line, keeps the start
    // of an unfinished one for the next poll, and never takes a partial line.
    void streamingTakesNewestCompleteLine()
    {
        SerialRig rig(serial_config(Json{{"request", ""}}, {{"BT", 0}}));
        rig.line->buffered = "1\r\n2\r\n3";
        QCOMPARE(values_text(rig.driver->read(true)), QStringLiteral("BT=2.0"));
        // The held 3 joins this chunk to make the line "34".
        rig.line->later.push_back("4\r\n");
        QCOMPARE(values_text(rig.driver->read(true)), QStringLiteral("BT=34.0"));
        // With no complete line the poll fails, but the 5 must survive the error: the next chunk
        // turns it into "56".
        rig.line->later.push_back("5");
        QCOMPARE(serial_message_of([&] { rig.driver->read(true); }), QStringLiteral("시리얼 계측기 응답이 줄 끝 없이 끊겼습니다"));
        rig.line->later.push_back("6\n");
        QCOMPARE(values_text(rig.driver->read(true)), QStringLiteral("BT=56.0"));
        QVERIFY(rig.line->written.isEmpty());
    }

    void writesFromTheTemplate_data()
    {
        QTest::addColumn<bool>("integer");
        QTest::addColumn<double>("raw");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("integer") << true << 42.0 << QByteArray("SET,42\n");
        QTest::newRow("integer cuts") << true << 42.9 << QByteArray("SET,42\n");
        QTest::newRow("real") << false << 42.5 << QByteArray("SET,42.5\n");
        // A real control keeps the ".0" that an integer control leaves out.
        QTest::newRow("whole real") << false << 50.0 << QByteArray("SET,50.0\n");
    }
    void writesFromTheTemplate()
    {
        QFETCH(bool, integer);
        QFETCH(double, raw);
        QFETCH(QByteArray, sent);
        ConnectionConfig c = serial_config(Json::object());
        ControlSpec heat;
        heat.control = Control::HEAT;
        heat.command = Json{{"template", "SET,{value}\n"}};
        heat.integer = integer;
        c.controls = {heat};
        auto l = std::make_shared<FakeLine>();
        SerialLineDriver d(c, [l](const SerialSettings&) { return std::unique_ptr<LinePort>(new FakePort(l)); });
        // The profile is bound before the connect and the write permission granted after it, as in
        // the pty write test below.
        d.bind_profile(make_profile(c));
        d.connect();
        d.grant_writes({Control::HEAT});
        // Picks out 42.9, whose floor is 42; 42.0 equals its floor and goes on to be sent.
        if (integer && raw != std::floor(raw)) {
            // The contract refuses a fraction for an integer control before the transport sees it.
            QVERIFY_THROWS_EXCEPTION(DeviceError, d.write_raw(heat, raw));
            return;
        }
        d.write_raw(heat, raw);
        QCOMPARE(l->written, sent);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("index");   // JSON, "absent" for no index
        QTest::addColumn<QString>("message");
        QTest::newRow("text") << R"("1")" << "BT 채널의 index는 0 이상의 정수여야 합니다: 1";
        QTest::newRow("negative") << "-1" << "BT 채널의 index는 0 이상의 정수여야 합니다: -1";
        QTest::newRow("boolean") << "true" << "BT 채널의 index는 0 이상의 정수여야 합니다: true";
        // A whole value is not enough: 1.0 is refused because its JSON type is real.
        QTest::newRow("real") << "1.0" << "BT 채널의 index는 0 이상의 정수여야 합니다: 1.0";
        QTest::newRow("absent") << "absent" << "BT 채널의 index는 0 이상의 정수여야 합니다: None";
    }
    void refusals()
    {
        QFETCH(QString, index);
        QFETCH(QString, message);
        const Json i = index == "absent" ? Json() : json_parse(index.toStdString());
        // The refusal comes from creating the driver, before any connect, so no port is needed
        // here.
        QCOMPARE(serial_message_of([&] { create_driver(serial_config(Json::object(), {{"BT", i}})); }), message);
    }

    void badCommandAndPort()
    {
        ConnectionConfig c = serial_config(Json::object());
        ControlSpec heat;
        heat.control = Control::HEAT;
        // The command has no "template" entry. It is accepted at connect, and the write is what
        // fails, quoting the command.
        heat.command = Json{{"op", "send"}, {"text", "SET"}};
        c.controls = {heat};
        SerialRig rig(c);
        rig.driver->bind_profile(make_profile(c));
        // The rig connected before any profile was bound, so it connects again with the profile in
        // place.
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        QCOMPARE(serial_message_of([&] { rig.driver->write_raw(heat, 10); }),
                 QStringLiteral(R"(heat 시리얼 제어 명령이 잘못됐습니다: {"op": "send", "text": "SET"})"));
        SerialLineDriver no_port(serial_config(Json{{"port", ""}}));
        QCOMPARE(serial_message_of([&] { no_port.connect(); }), QStringLiteral("시리얼 포트를 지정하세요"));
        // No port factory is passed, so the driver tries to open a real device. Only the start of
        // the message is compared, as the rest is the reason for the failure.
        SerialLineDriver missing(serial_config(Json{{"port", "/dev/kt-no-such-port"}}));
        QVERIFY(serial_message_of([&] { missing.connect(); }).startsWith(QStringLiteral("시리얼 포트를 열지 못했습니다: ")));
        SerialLineDriver closed(serial_config(Json::object()));
        QCOMPARE(serial_message_of([&] { closed.read(true); }), QStringLiteral("시리얼 포트가 열리지 않았습니다"));
    }
};

// Each test gets its own pty pair and instrument process: the script holds end a, the driver opens
// end b, and JSON commands set the script's behaviour and ask what it received.
class SerialInstrumentTest : public QObject {
    Q_OBJECT
    std::unique_ptr<PtyPair> _pty;
    std::unique_ptr<JsonPeer> _peer;

    ConnectionConfig connection(Json extra) const
    {
        Json p{{"port", _pty->b().toStdString()}, {"baudrate", 115200}, {"timeout", 0.3}};
        // Extra entries replace defaults of the same name, so a test can shorten the timeout or
        // empty the request.
        for (auto& [k, v] : extra.items()) p[k] = v;
        return serial_config(p);
    }

private Q_SLOTS:
    void init()
    {
        if (!socat_available()) QSKIP("socat is not installed (scripts/setup installs it)");
        _pty = std::make_unique<PtyPair>();
        _peer = std::make_unique<JsonPeer>(peer_script("serial_instrument.py"), QStringList{_pty->a()});
    }
    void cleanup()
    {
        // The instrument goes before the pty pair it is attached to.
        _peer.reset();
        _pty.reset();
    }

    void requestMode()
    {
        SerialLineDriver d(connection(Json::object()));
        d.connect();
        for (int n = 1; n <= 3; ++n) {
            const Readings r = d.read();
            QCOMPARE(r.at(Signal::BT), double(n));   // the answer to this poll's own request
            QCOMPARE(r.at(Signal::ET), 203.9);
        }
        QCOMPARE(_peer->command({{"op", "received"}}).at("received").get<std::string>(), std::string("READ\nREAD\nREAD\n"));
    }

    void partialReplyIsRefused()
    {
        QVERIFY(_peer->command({{"op", "reply"}, {"text", "24.5,18"}}).value("ok", false));
        SerialLineDriver d(connection(Json::object()));
        d.connect();
        QCOMPARE(serial_message_of([&] { d.read(true); }), QStringLiteral("시리얼 계측기 응답이 줄 끝 없이 끊겼습니다"));
    }

    // Streaming at 5 lines a second: each poll reads the newest line (one line may still be on its
    // way through the pty pair), never an older buffered one, and sends nothing.
    void streamingHasNoLag()
    {
        SerialLineDriver d(connection(Json{{"request", ""}}));
        d.connect();
        QVERIFY(_peer->command({{"op", "stream"}, {"rate", 5}}).value("ok", false));
        int last = 0;
        for (int round = 0; round < 3; ++round) {
            int newest = 0;
            // Four lines at 5 a second take about 0.8 s, so older lines pile up between polls and
            // a driver reading them in order would fall behind.
            for (int i = 0; i < 4; ++i) newest = _peer->next_event().at("n").get<int>();
            const Json later = _peer->drain_events();
            if (!later.is_null()) newest = later.at("n").get<int>();
            const double bt = d.read().at(Signal::BT);
            QVERIFY2(bt >= newest - 1 && bt > last, (py_repr(bt) + " read, newest sent " + py_repr(newest)).c_str());
            last = int(bt);
        }
        QVERIFY(_peer->command({{"op", "stream"}, {"rate", 0}}).value("ok", false));
        QCOMPARE(_peer->command({{"op", "received"}}).at("received").get<std::string>(), std::string());
    }

    // A setting the system cannot do fails the connect, never runs as another one.
    void unsupportedSettingFailsTheConnect()
    {
        SerialLineDriver d(connection(Json{{"stopbits", 1.5}}));
        QCOMPARE(serial_message_of([&] { d.connect(); }),
                 QStringLiteral("시리얼 포트를 열지 못했습니다: 1.5 stop bits are not available on this system's serial ports"));
    }

    // The poller's thread is no QThread: a port opened there must not make Qt warn at each connect,
    // where an operator reading the program's log would lose a real warning among them.
    void reconnectsLeaveNoQtWarning()
    {
        QTemporaryDir dir;
        const std::filesystem::path log_file = dir.filePath(QStringLiteral("program.log")).toStdString();
        configure_app_logging(log_file);
        // A failed QVERIFY returns from the function early, so the logging is restored by a guard
        // and not by a last statement.
        const auto restore = qScopeGuard([] { reset_app_logging(); });
        LogCapture capture;
        // Every poll's reply is cut off, so each read fails and the poller closes the port and opens it
        // again: eleven failed connections are ten reconnects.
        QVERIFY(_peer->command({{"op", "reply"}, {"text", "24.5,18"}}).value("ok", false));
        std::mutex mutex;   // guards failed
        std::condition_variable changed;
        int failed = 0;
        PollerCallbacks callbacks;
        // Called from the poller's thread, hence the lock. The mutex, condition and counter are
        // declared before the poller so that they outlive it.
        callbacks.on_state = [&](PollerState state, const QString&) {
            if (state != PollerState::ERROR) return;
            std::lock_guard lock(mutex);
            ++failed;
            changed.notify_all();
        };
        PollerOptions options;
        options.failure_tolerance = 1;
        // Equal first and maximum delays leave the wait between reconnects no room to grow.
        options.reconnect_delay = options.max_reconnect_delay = 0.01;
        auto driver = std::make_shared<SerialLineDriver>(connection(Json{{"timeout", 0.05}}));
        DevicePoller poller(driver, 0.01, callbacks, options);
        poller.start();
        {
            // The block releases the lock before stop(); a callback waiting for the mutex could
            // otherwise hold up the poller's thread while it is being stopped.
            std::unique_lock lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::milliseconds(wait_ms(60000)), [&] { return failed >= 11; }));
        }
        // Stopped before the records are examined, so that the last reconnects are covered as
        // well.
        QVERIFY(poller.stop());
        QStringList qt;
        for (const LogRecord& r : capture.records())
            if (r.name == "qt") qt << QString::fromStdString(r.message);
        QVERIFY2(qt.isEmpty(), qPrintable(qt.join(QLatin1Char('\n'))));
        // The log file is searched as well as the captured records, since it is what the operator
        // reads.
        std::ifstream in(log_file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QVERIFY2(text.find("QSocketNotifier") == std::string::npos, text.c_str());
    }

    void writeReachesTheInstrument()
    {
        ConnectionConfig c = connection(Json::object());
        ControlSpec heat;
        heat.control = Control::HEAT;
        heat.command = Json{{"op", "send"}, {"template", "OT1,{value}\n"}};
        c.controls = {heat};
        SerialLineDriver d(c);
        d.bind_profile(make_profile(c));
        d.connect();
        d.grant_writes({Control::HEAT});
        d.write(Control::HEAT, 55);
        d.read();   // the instrument has handled everything sent before this poll's request
        // The exact text also fixes the order: the write goes out once, ahead of the poll's
        // request.
        QCOMPARE(_peer->command({{"op", "received"}}).at("received").get<std::string>(), std::string("OT1,55\nREAD\n"));
    }
};

KT_TEST_CLASS(SerialLineTest)
KT_TEST_CLASS(SerialInstrumentTest)
KT_TEST_LABELS(SerialInstrumentTest, peer)
#include "tst_serial_line.moc"
