// A revoke while a write hangs, for every driver that writes, against its peer on loopback or a pty: the
// revoke answers at once, and nothing of the write reaches the roaster after it, however the write's
// time-out, retries and later parts end.

#include "devices/ceroffee/ceroffee_driver.h"
#include "devices/device_poller.h"
#include "devices/modbus/modbus_driver.h"
#include "devices/s7/s7_driver.h"
#include "devices/serial/serial_line_driver.h"
#include "devices/websocket/websocket_driver.h"
#include "device_fixtures.h"
#include "line_peer.h"
#include "peer_process.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kt;
using namespace kt::test;

// Named: the test sources of this executable are compiled together.
namespace revoke_during_write {

const QString REASON = QStringLiteral("revoke test write");

ControlSpec heat_control(Json command, double raw_max = 100.0, bool integer = true)
{
    ControlSpec s;
    s.control = Control::HEAT;
    s.command = std::move(command);
    s.raw_max = raw_max;
    s.integer = integer;
    return s;
}

ConnectionConfig config_of(const char* driver, Json params, Json bt_address, ControlSpec heat)
{
    ConnectionConfig c;
    c.driver = driver;
    c.params = std::move(params);
    ChannelSpec bt;
    bt.signal = "BT";
    bt.address = std::move(bt_address);
    c.channels = {bt};
    c.controls = {std::move(heat)};
    return c;
}

// One driver and its peer, steered so that a write hangs.
class Rig {
public:
    virtual ~Rig() = default;
    std::shared_ptr<Driver> driver;

    virtual void grant(DevicePoller& poller) { poller.allow_controls({Control::HEAT}); }
    [[nodiscard]] virtual bool start_write(DevicePoller& poller) { return poller.set_control(Control::HEAT, 40.0, REASON).has_value(); }
    virtual void hold() = 0;
    // The write is on its way and hangs now.
    virtual bool under_way() = 0;
    // What the peer held goes now: late answers that would let a retry or a further part out.
    virtual void release() {}
    // A stalled line moves again only after the write gave up, so that what it left queued would show.
    virtual bool release_after_outcome() const { return false; }
    // Write frames (and parts, and retries) the peer received so far.
    virtual int write_frames() = 0;

protected:
    void adopt(std::shared_ptr<Driver> d)
    {
        driver = std::move(d);
        driver->bind_profile(make_profile(driver->config()));
    }
};

// Swallows write requests; the write's retry after its time-out is the attempt that must not go.
class ModbusRig final : public Rig {
    std::unique_ptr<JsonPeer> _peer;

public:
    ModbusRig()
    {
        _peer = std::make_unique<JsonPeer>(peer_script("modbus_peer.py"), QStringList{QStringLiteral("tcp"), QStringLiteral("--port"), QStringLiteral("0")});
        adopt(std::make_shared<ModbusDriver>(config_of("modbus", Json{{"mode", "tcp"}, {"host", "127.0.0.1"}, {"port", _peer->port()},
                                                                     {"timeout", 1.0}, {"retries", 1}},
                                                      Json{{"register", 0}}, heat_control(Json{{"register", 50}}, 1000.0))));
    }
    void hold() override { QVERIFY(_peer->command({{"op", "swallow_writes"}, {"count", 10}}).value("ok", false)); }
    bool under_way() override { return write_frames() >= 1; }
    int write_frames() override { return _peer->command({{"op", "arrived"}}).at("writes").get<int>(); }
};

// A PDU so small that a 4-byte value goes in two requests: the CPU holds the first answer, and the second
// part must not follow it once the grant is gone.
class S7Rig final : public Rig {
    std::unique_ptr<JsonPeer> _peer;

public:
    S7Rig()
    {
        _peer = std::make_unique<JsonPeer>(peer_script("s7_cpu.py"), QStringList{QStringLiteral("--pdu"), QStringLiteral("37")});
        adopt(std::make_shared<S7Driver>(config_of("s7", Json{{"host", "127.0.0.1"}, {"port", _peer->port()}, {"rack", 0}, {"slot", 1}},
                                                  Json{{"db", 1}, {"start", 0}},
                                                  heat_control(Json{{"op", "write_real"}, {"db", 1}, {"start", 20}}, 100.0, false))));
    }
    void hold() override { QVERIFY(_peer->command({{"op", "hold"}}).value("ok", false)); }
    bool under_way() override { return write_frames() >= 1; }
    void release() override { QVERIFY(_peer->command({{"op", "release"}}).value("ok", false)); }
    int write_frames() override { return _peer->command({{"op", "writes"}}).at("writes").get<int>(); }
};

// The instrument's line stops taking bytes, as under flow control: the command waits in the port until the
// write's time-out, and must not go out with the next request once the line moves again.
class SerialRig final : public Rig {
    std::unique_ptr<PtyPair> _pty;
    std::unique_ptr<JsonPeer> _peer;

public:
    SerialRig()
    {
        _pty = std::make_unique<PtyPair>();
        _peer = std::make_unique<JsonPeer>(peer_script("serial_instrument.py"), QStringList{_pty->a(), _pty->b()});
        adopt(std::make_shared<SerialLineDriver>(config_of("serial", Json{{"port", _pty->b().toStdString()}, {"timeout", 1.0}},
                                                          Json{{"index", 1}}, heat_control(Json{{"template", "SET,{value}\n"}}))));
    }
    void hold() override { QVERIFY(_peer->command({{"op", "stall"}}).value("ok", false)); }
    bool under_way() override { return driver->write_reason() == REASON; }
    void release() override { QVERIFY(_peer->command({{"op", "resume"}}).value("ok", false)); }
    bool release_after_outcome() const override { return true; }
    int write_frames() override
    {
        const QString received = QString::fromStdString(_peer->command({{"op", "received"}}).at("received").get<std::string>());
        return int(received.count(QStringLiteral("SET,")));
    }
};

// A WebSocket write waits only for its connection's reader thread, which no peer can hold up: the hold stands
// in front of the real connection to the real controller, where a busy reader thread would keep the write.
struct SendHold {
    std::mutex mutex;   // guards held and entered
    std::condition_variable cv;
    bool held = false;
    bool entered = false;
};

class HeldWsConnection final : public WsConnection {
public:
    HeldWsConnection(std::unique_ptr<WsConnection> real, std::shared_ptr<SendHold> hold)
        : _real(std::move(real)), _hold(std::move(hold)) {}
    void send(const std::string& text, const SendGate& gate) override
    {
        if (text.find("getData") == std::string::npos) {
            std::unique_lock<std::mutex> lock(_hold->mutex);
            _hold->entered = true;
            _hold->cv.wait_for(lock, std::chrono::milliseconds(wait_ms(5000)), [&] { return !_hold->held; });
        }
        _real->send(text, gate);
    }
    void close(double join_s) override { _real->close(join_s); }

private:
    std::unique_ptr<WsConnection> _real;
    std::shared_ptr<SendHold> _hold;
};

class WebSocketRig final : public Rig {
    PeerProcess _peer;
    std::shared_ptr<SendHold> _hold = std::make_shared<SendHold>();

public:
    WebSocketRig()
    {
        if (!_peer.start(QStringLiteral(KT_PYTHON), {peer_script("ws_peer.py")})) throw std::runtime_error("ws peer did not start");
        const auto port = _peer.port_line();
        if (!port) throw std::runtime_error("ws peer named no port");
        const std::string url = "ws://127.0.0.1:" + std::to_string(port->at("port").get<int>()) + "/roaster";
        const auto hold = _hold;
        WsConnectionFactory factory = [hold](const QString& u, double timeout_s, WsHandlers handlers) -> std::unique_ptr<WsConnection> {
            return std::make_unique<HeldWsConnection>(open_qt_websocket(u, timeout_s, std::move(handlers)), hold);
        };
        adopt(std::make_shared<WebSocketDriver>(config_of("websocket", Json{{"url", url}}, Json{{"node", "bt"}},
                                                         heat_control(Json{{"op", "send"}, {"message", {{"heat", "{value}"}}}})),
                                               factory));
        QVERIFY(_peer.command(Json{{"data", {{"bt", 180.0}}}}));
    }
    void hold() override
    {
        std::lock_guard<std::mutex> lock(_hold->mutex);
        _hold->held = true;
    }
    bool under_way() override
    {
        std::lock_guard<std::mutex> lock(_hold->mutex);
        return _hold->entered;
    }
    void release() override
    {
        {
            std::lock_guard<std::mutex> lock(_hold->mutex);
            _hold->held = false;
        }
        _hold->cv.notify_all();
    }
    int write_frames() override
    {
        _peer.write_line(Json{{"writes", true}});
        const auto ack = _peer.next([](const Json& j) { return j.is_object() && j.value("ack", "") == "writes"; });
        return ack ? ack->at("writes").get<int>() : -1;
    }
};

// The write is the program start's CS record: the roaster holds its acknowledgement, and neither the
// activation nor the start frame may follow it once the grant is gone.
class CeroffeeRig final : public Rig {
    std::unique_ptr<JsonPeer> _peer;
    QTemporaryDir _journal;

public:
    CeroffeeRig()
    {
        _peer = std::make_unique<JsonPeer>(peer_script("fake_ceroffee.py"), QStringList{});
        ConnectionConfig c;
        c.driver = "ceroffee";
        c.params = Json{{"host", "127.0.0.1"}, {"port", _peer->port()}, {"timeout", 2.0}, {"expected_model", "CRF-800"}};
        ChannelSpec bt;
        bt.signal = "BT";
        c.channels = {bt};
        c.controls = {heat_control(Json{{"op", "heat"}})};
        JournalOptions j;
        const std::filesystem::path dir = _journal.path().toStdString();
        j.dir = [dir] { return dir; };
        adopt(std::make_shared<CeroffeeDriver>(c, CeroffeeDriver::ClockFn{}, CeroffeeDriver::WaitFn{}, j));
    }
    void grant(DevicePoller& poller) override { poller.allow_actions({DeviceAction::START}); }
    bool start_write(DevicePoller& poller) override
    {
        return poller.request_action(DeviceAction::START, ProgramStart{"CS", 185, true, 170}, REASON);
    }
    void hold() override { QVERIFY(_peer->command({{"cmd", "hold"}, {"letter", "W"}}).value("ok", false)); }
    bool under_way() override { return count("W") >= 1; }
    void release() override { QVERIFY(_peer->command({{"cmd", "release"}}).value("ok", false)); }
    int write_frames() override { return count("PGZWg"); }

private:
    int count(const std::string& letters)
    {
        int n = 0;
        const Json all = _peer->command({{"cmd", "frames"}});
        for (const Json& f : all.at("frames"))
            if (letters.find(f.at("letter").get<std::string>()) != std::string::npos) ++n;
        return n;
    }
};

std::unique_ptr<Rig> make_rig(const QString& driver)
{
    if (driver == "modbus") return std::make_unique<ModbusRig>();
    if (driver == "s7") return std::make_unique<S7Rig>();
    if (driver == "serial") return std::make_unique<SerialRig>();
    if (driver == "websocket") return std::make_unique<WebSocketRig>();
    return std::make_unique<CeroffeeRig>();
}

// What the poller reported, from its thread; the test waits on it without an event loop.
struct Reports {
    std::mutex mutex;   // guards samples and outcomes
    std::condition_variable cv;
    int samples = 0;
    std::vector<std::optional<QString>> outcomes;   // of writes and actions

    PollerCallbacks callbacks(const std::shared_ptr<Reports>& self)
    {
        PollerCallbacks cb;
        cb.on_sample = [self](const Sample&) { self->note([&] { ++self->samples; }); };
        cb.on_delivery = [self](Control, double, const std::optional<QString>& error, WriteTicket) {
            self->note([&] { self->outcomes.push_back(error); });
        };
        cb.on_action = [self](DeviceAction, const std::optional<QString>& error) {
            self->note([&] { self->outcomes.push_back(error); });
        };
        return cb;
    }
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            change();
        }
        cv.notify_all();
    }
    // Whether `done` (asked under the lock) came true within the limit.
    [[nodiscard]] bool wait(const std::function<bool()>& done, int limit_ms = wait_ms(20000))
    {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, std::chrono::milliseconds(limit_ms), done);
    }
    int sample_count()
    {
        std::lock_guard<std::mutex> l(mutex);
        return samples;
    }
    std::vector<std::optional<QString>> outcome_list()
    {
        std::lock_guard<std::mutex> l(mutex);
        return outcomes;
    }
};

// Asks again until `done` holds or the limit passes; every question is a round trip to the peer or the driver.
[[nodiscard]] bool comes_true(const std::function<bool()>& done, int limit_ms = wait_ms(20000))
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms) return false;
        std::this_thread::yield();
    }
    return true;
}

QString missing_packages(const QString& driver)
{
    if (!QFile::exists(QStringLiteral(KT_PYTHON))) return QStringLiteral("/usr/bin/python3 is missing");
    if (driver == "modbus" && !python_has(QStringLiteral("pymodbus")))
        return QStringLiteral("python3-pymodbus is not installed (scripts/setup installs it)");
    if (driver == "websocket" && !python_has(QStringLiteral("websockets")))
        return QStringLiteral("python3-websockets is not installed (scripts/setup installs it)");
    if (driver == "serial" && !socat_available()) return QStringLiteral("socat is not installed (scripts/setup installs it)");
    return {};
}

} // namespace revoke_during_write

namespace rdw = revoke_during_write;

class RevokeDuringWriteTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void revokeWhileAWriteHangs_data()
    {
        QTest::addColumn<QString>("driver");
        for (const char* d : {"modbus", "s7", "serial", "websocket", "ceroffee"}) QTest::newRow(d) << QString::fromLatin1(d);
    }

    void revokeWhileAWriteHangs()
    {
        QFETCH(QString, driver);
        const QString missing = rdw::missing_packages(driver);
        if (!missing.isEmpty()) QSKIP(qPrintable(missing));
        const std::unique_ptr<rdw::Rig> rig = rdw::make_rig(driver);
        auto reports = std::make_shared<rdw::Reports>();
        DevicePoller poller(rig->driver, 0.1, reports->callbacks(reports));
        poller.set_retry_policy(20, 0.2, 1.0);   // polls a stalled line fails are no reason to reconnect here
        poller.start();
        QVERIFY(reports->wait([&] { return reports->samples >= 2; }));
        rig->grant(poller);
        rig->hold();
        QVERIFY(rig->start_write(poller));
        QVERIFY2(rdw::comes_true([&] { return rig->under_way(); }), "the write never started");
        const int before = rig->write_frames();

        QElapsedTimer took;
        took.start();
        poller.revoke_controls();
        const double ms = double(took.nsecsElapsed()) / 1e6;
        qInfo("%s: the revoke answered in %.3f ms while the write hung", qPrintable(driver), ms);
        QVERIFY(!rig->driver->can_write(Control::HEAT));
        QVERIFY(rig->driver->granted_actions().empty());
        // The write still hangs: neither the revoke nor the test's own questions to the driver waited for it.
        QVERIFY2(reports->outcome_list().empty(), "the write had ended before the revoke: something waited for it");

        if (!rig->release_after_outcome()) rig->release();
        QVERIFY(reports->wait([&] { return !reports->outcomes.empty(); }));
        QCOMPARE(reports->outcome_list().size(), std::size_t(1));
        const auto outcome = reports->outcome_list().front();
        QVERIFY2(outcome.has_value(), "the write reported success after the revoke");
        qInfo("%s: the write ended with: %s", qPrintable(driver), qPrintable(*outcome));
        if (rig->release_after_outcome()) rig->release();
        // Polls go on over the same link: whatever the write left behind would go out with them.
        const int samples = reports->sample_count();
        QVERIFY(reports->wait([&] { return reports->samples >= samples + 2; }));
        QCOMPARE(rig->write_frames(), before);
        QVERIFY(poller.stop(5.0));
    }
};

KT_TEST_CLASS(RevokeDuringWriteTest)
KT_TEST_LABELS(RevokeDuringWriteTest, peer)
#include "tst_revoke_during_write.moc"
