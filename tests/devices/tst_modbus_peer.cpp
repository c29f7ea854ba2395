// The Modbus driver against a pymodbus device in all four framings: TCP and UDP on 127.0.0.1, RTU
// and ASCII through a socat pty pair.

#include "devices/device_poller.h"
#include "devices/modbus/modbus_driver.h"
#include "device_fixtures.h"
#include "peer_process.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QtTest/QTest>
#include <fmt/format.h>

#include <mutex>

using namespace kt;
using namespace kt::test;

namespace {

ChannelSpec peer_channel(const char* signal, Json address)
{
    ChannelSpec c;
    c.signal = signal;
    c.address = std::move(address);
    return c;
}

// The default raw_max of 1000 makes percentages easy to follow: 42.5 % becomes 425. Coil controls
// pass 1 instead.
ControlSpec control(Control which, Json command, double raw_max = 1000)
{
    ControlSpec s;
    s.control = which;
    s.command = std::move(command);
    s.raw_max = raw_max;
    return s;
}

// A pymodbus device in one framing, with the connection parameters that reach it.
struct ModbusRig {
    QString framing;
    // Set for rtu and ascii and null for tcp and udp; start uses that to choose its arguments. It
    // is declared before peer, so on destruction the peer object goes first and the pty pair it
    // was started on goes after it.
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<JsonPeer> peer;
    Json params;

    // Port 0 leaves the choice to the peer. That is why the peer starts before params is filled:
    // the real number comes from peer->port().
    explicit ModbusRig(const QString& f, int port = 0) : framing(f)
    {
        const bool serial = f == "rtu" || f == "ascii";
        if (serial && !pty) pty = std::make_unique<PtyPair>();
        start(port);
        // The peer gets end a of the pair and the driver end b, both at 19200 baud. Tests may
        // change params afterwards, but only before they call connection, which copies it.
        params = serial ? Json{{"mode", f.toStdString()}, {"port", pty->b().toStdString()}, {"baudrate", 19200},
                               {"timeout", 0.5}, {"retries", 1}}
                        : Json{{"mode", f.toStdString()}, {"host", "127.0.0.1"}, {"port", peer->port()},
                               {"timeout", 0.5}, {"retries", 1}};
    }
    // Also used to bring a stopped device back on its old port. The new peer is created before the
    // old object is released, so the old one must be stopped first or it would still hold the
    // port.
    void start(int port)
    {
        QStringList args{framing};
        if (pty) args << QStringLiteral("--serial") << pty->a() << QStringLiteral("--baud") << QStringLiteral("19200");
        else args << QStringLiteral("--port") << QString::fromStdString(fmt::format("{}", port));
        peer = std::make_unique<JsonPeer>(peer_script("modbus_peer.py"), args);
    }
    void set(const char* table, int address, std::vector<int> values, int unit = 1)
    {
        const Json r = peer->command({{"op", "set"}, {"unit", unit}, {"table", table}, {"address", address}, {"values", values}});
        // QVERIFY2 returns from this helper alone. The failure is recorded, but the calling test
        // carries on with its next line.
        QVERIFY2(r.value("ok", false), r.dump().c_str());
    }
    // A reply without "values" makes at throw, so a failed lookup cannot pass for an empty table.
    std::vector<int> get(const char* table, int address, int count, int unit = 1)
    {
        return peer->command({{"op", "get"}, {"unit", unit}, {"table", table}, {"address", address}, {"count", count}})
            .at("values")
            .get<std::vector<int>>();
    }
    // Asking for the log also empties it, which the framings test uses to throw away what came
    // before its poll.
    Json reads() { return peer->command({{"op", "log"}}).at("requests"); }

    // Takes a copy of params as they are now. A timeout changed after this call does not reach the
    // configuration already handed out.
    ConnectionConfig connection(std::vector<ChannelSpec> channels, std::vector<ControlSpec> controls = {}) const
    {
        ConnectionConfig c;
        c.driver = "modbus";
        c.params = params;
        c.channels = std::move(channels);
        c.controls = std::move(controls);
        return c;
    }
};

QString peer_message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const DeviceError& e) {
        return e.message();
    }
    return QStringLiteral("<nothing raised>");
}

// Fills why only when it returns true. Socat serves the two serial framings alone, but without it
// the whole class is skipped, TCP and UDP included.
bool peers_missing(QString& why)
{
    if (!python_has(QStringLiteral("pymodbus, serial_asyncio"))) {
        why = QStringLiteral("python3-pymodbus or python3-serial-asyncio is not installed (scripts/setup installs them)");
        return true;
    }
    if (!socat_available()) {
        why = QStringLiteral("socat is not installed (scripts/setup installs it)");
        return true;
    }
    return false;
}

} // namespace

class ModbusPeerTest : public QObject {
    Q_OBJECT
    QString _missing;
private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase makes QtTest pass over the other test functions of the class as
        // well.
        if (peers_missing(_missing)) QSKIP(qPrintable(_missing));
    }

    void framings_data()
    {
        QTest::addColumn<QString>("framing");
        for (const char* f : {"tcp", "udp", "rtu", "ascii"}) QTest::newRow(f) << QString::fromLatin1(f);
    }

    // Block plan seen by the device, decoded values, writes read back from its registers.
    void framings()
    {
        QFETCH(QString, framing);
        ModbusRig rig(framing);
        rig.set("hr", 0, {2150, 1830});
        rig.set("hr", 10, {0x4148, 0x0000});   // float32 12.5
        // 0xFF9C is 65436, and as int16 65436 - 65536 = -100.
        rig.set("hr", 120, {0xFF9C});          // int16 -100
        rig.set("co", 3, {1});
        ChannelSpec bt = peer_channel("BT", {{"register", 0}, {"format", "int16"}});
        // The device holds tenths of a degree: 2150 * 0.1 = 215.0. ET has no scale and comes out
        // as the plain 1830.
        bt.scale = 0.1;
        // AIR appears twice without a link between the two: it is read from coil 3 and written to
        // registers 60 and 61.
        const ConnectionConfig c = rig.connection(
            {bt, peer_channel("ET", {{"register", 1}}), peer_channel("AUX_TEMP", {{"register", 10}, {"format", "float32"}}),
             peer_channel("DRUM_TEMP", {{"register", 120}, {"format", "int16"}}), peer_channel("AIR", {{"register", 3}, {"function", 1}})},
            {control(Control::HEAT, {{"register", 50}}), control(Control::AIR, {{"register", 60}, {"format", "int32"}}),
             control(Control::DRUM, {{"op", "write_coil"}, {"register", 7}}, 1)});
        ModbusDriver d(c);
        d.bind_profile(make_profile(c));
        d.connect();
        rig.reads();   // only this poll's requests below
        const Readings r = d.read();
        QCOMPARE(r.at(Signal::BT), 215.0);
        QCOMPARE(r.at(Signal::ET), 1830.0);
        QCOMPARE(r.at(Signal::AUX_TEMP), 12.5);
        QCOMPARE(r.at(Signal::DRUM_TEMP), -100.0);
        QCOMPARE(r.at(Signal::AIR), 1.0);
        const Json seen = rig.reads();
        // Each entry is unit, function, start and count. The coil comes first, BT and ET share one
        // read, and the auxiliary block at 10 comes after the one at 120.
        QVERIFY2(seen == Json::parse("[[1,1,3,1],[1,3,0,2],[1,3,120,1],[1,3,10,2]]"), seen.dump().c_str());

        d.grant_writes({Control::HEAT, Control::AIR, Control::DRUM});
        // write takes a percentage and returns the raw value sent: 42.5 % of 0 to 1000 is 425.
        QCOMPARE(d.write(Control::HEAT, 42.5), 425.0);
        d.write(Control::AIR, 100);
        // This control's raw_max is 1, so 100 % becomes 1 and switches the coil on.
        d.write(Control::DRUM, 100);
        QCOMPARE(rig.get("hr", 50, 1), std::vector<int>{425});
        // 100 % is 1000, which as an int32 fits into the low word. The high word comes first,
        // hence 0 and then 1000.
        QCOMPARE(rig.get("hr", 60, 2), (std::vector<int>{0, 1000}));
        QCOMPARE(rig.get("co", 7, 1), std::vector<int>{1});
        d.write(Control::DRUM, 0);
        QCOMPARE(rig.get("co", 7, 1), std::vector<int>{0});
        d.close();
    }

    // An exception answer: an auxiliary probe beyond the device's table is skipped, a main probe fails the poll.
    void exceptionAnswer()
    {
        ModbusRig rig(QStringLiteral("tcp"));
        rig.set("hr", 0, {2000});
        // The float32 needs registers 199 and 200, and the device refuses the read as a whole,
        // even if one of them exists.
        ModbusDriver aux(rig.connection({peer_channel("BT", {{"register", 0}}), peer_channel("AUX_TEMP", {{"register", 199}, {"format", "float32"}})}));
        aux.connect();
        const Readings r = aux.read();
        // Only BT is left; the refused probe has no entry at all.
        QCOMPARE(r.size(), std::size_t(1));
        QCOMPARE(r.at(Signal::BT), 2000.0);
        // The same refusal, but now it hits ET. The two addresses are too far apart for one block,
        // so BT's own read is fine and the poll still has to fail.
        ModbusDriver main(rig.connection({peer_channel("BT", {{"register", 0}}), peer_channel("ET", {{"register", 250}})}));
        main.connect();
        QCOMPARE(peer_message_of([&] { main.read(true); }),
                 QStringLiteral("Modbus 응답 오류: ExceptionResponse(function 3, code 2: IllegalDataAddress)"));
    }

    // A device that answers "busy" five times in a row, more often than the failure tolerance: the
    // poller keeps its connection and loses only those five reads.
    void busyAnswersKeepTheLink()
    {
        ModbusRig rig(QStringLiteral("tcp"));
        rig.set("hr", 0, {2000});
        // The poller calls back from its own thread while the test reads the lists, so both sides
        // take the mutex. The callbacks hold a shared pointer and keep the object alive for as
        // long as they exist.
        struct Seen {
            std::mutex mutex;
            std::vector<PollerState> states;
            std::vector<double> bt;   // NaN for a lost read
        };
        auto seen = std::make_shared<Seen>();
        PollerCallbacks cb;
        cb.on_state = [seen](PollerState s, const QString&) {
            std::lock_guard<std::mutex> l(seen->mutex);
            seen->states.push_back(s);
        };
        cb.on_sample = [seen](const Sample& s) {
            std::lock_guard<std::mutex> l(seen->mutex);
            // A sample without BT is stored as -1, which is neither the good 2000 nor the NaN of a
            // lost read. The check for stray values after the stop would catch it.
            seen->bt.push_back(s.raw(Signal::BT).value_or(-1.0));
        };
        auto driver = std::make_shared<ModbusDriver>(rig.connection({peer_channel("BT", {{"register", 0}})}));
        DevicePoller poller(driver, 0.05, cb);
        // Locks the mutex itself, and std::mutex is not recursive, so it must not be called while
        // the test already holds the lock.
        const auto count = [&](auto pred) {
            std::lock_guard<std::mutex> l(seen->mutex);
            return int(std::count_if(seen->bt.begin(), seen->bt.end(), pred));
        };
        poller.start();
        // Wait for two good samples first, so that the busy answers hit a running poll and not the
        // connect.
        QTRY_VERIFY_WITH_TIMEOUT(count([](double v) { return v == 2000.0; }) >= 2, 10000);
        QVERIFY(rig.peer->command({{"op", "busy"}, {"count", 5}}).value("ok", false));
        const auto recovered = [&] {
            std::lock_guard<std::mutex> l(seen->mutex);
            return !seen->bt.empty() && seen->bt.back() == 2000.0;
        };
        // Waits for both conditions: exactly five lost reads and a good one as the latest sample.
        // The count alone would be met before the poller has recovered.
        QTRY_VERIFY_WITH_TIMEOUT(count([](double v) { return std::isnan(v); }) == 5 && recovered(), 10000);
        QVERIFY(poller.stop(5.0));
        QCOMPARE(count([](double v) { return v != 2000.0 && !std::isnan(v); }), 0);
        std::lock_guard<std::mutex> l(seen->mutex);
        // One connection for the whole run: connecting, connected, then only the stop.
        QCOMPARE(seen->states, (std::vector<PollerState>{PollerState::CONNECTING, PollerState::CONNECTED, PollerState::STOPPED}));
        const auto first_lost = std::find_if(seen->bt.begin(), seen->bt.end(), [](double v) { return std::isnan(v); });
        // The five lost reads must follow one another. Stepping five on from the first is within
        // the list because five NaN samples were counted above.
        QVERIFY(std::all_of(first_lost, first_lost + 5, [](double v) { return std::isnan(v); }));
    }

    // A unit the device never answers: every try times out, then the poll fails; retries are sent.
    void timeoutAfterRetries_data() { framings_data(); }
    void timeoutAfterRetries()
    {
        QFETCH(QString, framing);
        ModbusRig rig(framing);
        // Three tries of 0.2 s keep the row short. Both values must be set before connection
        // copies the parameters.
        rig.params["timeout"] = 0.2;
        rig.params["retries"] = 2;
        ModbusDriver d(rig.connection({peer_channel("BT", {{"register", 0}, {"unit_id", 9}})}));
        // Connecting does not ask for unit 9, so it succeeds, and the missing unit shows only at
        // the first read.
        d.connect();
        const QString m = peer_message_of([&] { d.read(true); });
        QVERIFY2(m.startsWith(QStringLiteral("Modbus 통신 오류: 장치 9이(가) ")), qPrintable(m));
        // Two retries after the first try make three in total.
        QVERIFY2(m.contains(QStringLiteral("3회 시도")), qPrintable(m));
        // The device is still fine for units it has (a serial port has one user at a time).
        d.close();
        ModbusDriver ok(rig.connection({peer_channel("BT", {{"register", 0}})}));
        ok.connect();
        QCOMPARE(ok.read().size(), std::size_t(1));
    }

    // A revoke while a write hangs (the roaster never answers it) answers at once, and the write's retry is
    // never sent: the write fails after its first try.
    void revokeWhileAWriteHangs()
    {
        ModbusRig rig(QStringLiteral("tcp"));
        // The full second gives the test time to revoke while the first try is still waiting. With
        // one retry allowed, a second write would follow if the revoke did not stop it.
        rig.params["timeout"] = 1.0;
        rig.params["retries"] = 1;
        const ConnectionConfig c = rig.connection({peer_channel("BT", {{"register", 0}})}, {control(Control::HEAT, {{"register", 50}})});
        auto driver = std::make_shared<ModbusDriver>(c);
        driver->bind_profile(make_profile(c));
        struct Seen {
            std::mutex mutex;
            // One entry for each finished write: empty on success, the error text on failure.
            std::vector<std::optional<QString>> deliveries;
            PollerState state = PollerState::STOPPED;
        };
        auto seen = std::make_shared<Seen>();
        PollerCallbacks cb;
        cb.on_state = [seen](PollerState s, const QString&) {
            std::lock_guard<std::mutex> l(seen->mutex);
            seen->state = s;
        };
        cb.on_delivery = [seen](Control, double, const std::optional<QString>& error, WriteTicket) {
            std::lock_guard<std::mutex> l(seen->mutex);
            seen->deliveries.push_back(error);
        };
        DevicePoller poller(driver, 0.2, cb);
        poller.start();
        const auto state = [&] {
            std::lock_guard<std::mutex> l(seen->mutex);
            return seen->state;
        };
        QTRY_COMPARE_WITH_TIMEOUT(state(), PollerState::CONNECTED, 10000);
        poller.allow_controls({Control::HEAT});
        // Ten is more than the two tries possible here, so a retry would be swallowed too and
        // could not succeed by chance.
        QVERIFY(rig.peer->command({{"op", "swallow_writes"}, {"count", 10}}).value("ok", false));
        QVERIFY(poller.set_control(Control::HEAT, 40.0));
        const auto arrived = [&] { return rig.peer->command({{"op", "arrived"}}).at("writes").get<int>(); };
        // Waiting until the peer has seen the write makes sure that the revoke falls into the
        // hanging write and not before it.
        QTRY_COMPARE_WITH_TIMEOUT(arrived(), 1, 10000);
        QElapsedTimer took;
        took.start();
        poller.revoke_controls();
        const qint64 ms = took.elapsed();
        // The time is only logged, as a fixed limit would depend on the machine. The proof is the
        // check below that no delivery has been reported yet.
        qInfo("revoke during a hanging write answered in %lld ms", ms);
        QVERIFY(!driver->can_write(Control::HEAT));
        const auto delivered = [&] {
            std::lock_guard<std::mutex> l(seen->mutex);
            return seen->deliveries.size();
        };
        QCOMPARE(delivered(), std::size_t(0));   // the revoke did not wait for the write: it still hangs
        QTRY_COMPARE_WITH_TIMEOUT(delivered(), std::size_t(1), 10000);
        {
            std::lock_guard<std::mutex> l(seen->mutex);
            // The swallowed write must be reported as failed, since the device never confirmed it.
            QVERIFY(seen->deliveries.front().has_value());
        }
        // Checked after the failure was delivered, because until then a retry could still have
        // been on its way.
        QCOMPARE(arrived(), 1);   // no retry went out after the revoke
        QVERIFY(poller.stop(5.0));
    }

    // The device restarts: the poll fails while it is gone, and after a new connect reads go on.
    void peerRestartAndReconnect_data()
    {
        QTest::addColumn<QString>("framing");
        QTest::newRow("tcp") << QStringLiteral("tcp");
        QTest::newRow("udp") << QStringLiteral("udp");
    }
    void peerRestartAndReconnect()
    {
        QFETCH(QString, framing);
        ModbusRig rig(framing);
        // Noted before the stop, since the driver's parameters hold this number and the restarted
        // device has to be found under it.
        const int port = rig.peer->port();
        rig.set("hr", 0, {111});
        rig.params["timeout"] = 0.2;
        ModbusDriver d(rig.connection({peer_channel("BT", {{"register", 0}})}));
        d.connect();
        QCOMPARE(d.read().at(Signal::BT), 111.0);
        rig.peer->stop();
        const QString gone = peer_message_of([&] { d.read(true); });
        QVERIFY2(gone.startsWith(QStringLiteral("Modbus 통신 오류: ")), qPrintable(gone));
        // UDP is left out because its connect exchanges nothing with the other side and so has no
        // listener to miss.
        if (framing == "tcp") {
            // Nobody listens now: the reconnect fails with the system's refusal.
            const QString refused = peer_message_of([&] { d.connect(); });
            QVERIFY2(refused.startsWith(QStringLiteral("Modbus 연결 실패: ")), qPrintable(refused));
        }
        rig.start(port);
        rig.set("hr", 0, {222});
        // The same driver object connects again without a close in between, so connect must be
        // able to replace a dead link.
        d.connect();
        // A new value, 222 instead of 111, shows that the answer comes from the restarted device
        // and is not a reading kept from before.
        QCOMPARE(d.read().at(Signal::BT), 222.0);
    }
};

KT_TEST_CLASS(ModbusPeerTest)
KT_TEST_LABELS(ModbusPeerTest, peer)
#include "tst_modbus_peer.moc"
