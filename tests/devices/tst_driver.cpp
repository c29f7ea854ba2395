// Driver contract: per-connection write and action permissions, tokens, conversions and range checks.

#include "device_fixtures.h"
#include "core/pyformat.h"
#include "devices/driver_registry.h"
#include "devices/simulator/simulator_driver.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <cmath>
#include <thread>

using namespace kt;
using namespace kt::test;

namespace {

// The DeviceError text of the call, or a null QString when it did not throw.
QString refusal(const std::function<void()>& f)
{
    // Only DeviceError is turned into text. Any other exception passes through and fails the test,
    // so an unexpected error cannot look like a refusal.
    try {
        f();
    } catch (const DeviceError& e) {
        return e.message();
    }
    // Callers use isNull() on this result to tell a call that went through from a refused one.
    return {};
}

// Drives a FakeDriver directly, with no link or poller, so calls run on the test's own thread. The
// script and the clock are declared before the driver and therefore outlive it.
struct Rig {
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    ManualClock clock;
    std::unique_ptr<FakeDriver> driver;
    std::shared_ptr<const RoasterProfile> profile;

    explicit Rig(ConnectionConfig conn = make_connection("modbus", {Control::HEAT, Control::AIR}), bool bind = true,
                 bool tested = true, std::set<DeviceAction> actions = {DeviceAction::START, DeviceAction::EJECT})
    {
        // The profile is made from the same connection the driver gets, because binding refuses
        // one made for different settings. With bind false the driver stays without a profile.
        if (bind) profile = make_profile(conn, tested);
        driver = std::make_unique<FakeDriver>(conn, script, clock, actions);
        if (bind) driver->bind_profile(profile);
    }
    std::size_t writes() const
    {
        // One test writes from a second thread, so the count is taken under the script's mutex.
        std::lock_guard<std::mutex> l(script->mutex);
        return script->writes.size();
    }
};

} // namespace

class DriverPermissionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Having a tested profile bound is not enough: without a connection every control is locked
    // and a grant is refused too.
    void neverConnectedRefusesWrites()
    {
        Rig rig;
        for (Control c : ALL_CONTROLS) QVERIFY(!rig.driver->can_write(c));
        QCOMPARE(refusal([&] { rig.driver->grant_writes({Control::HEAT}); }),
                 QStringLiteral("연결 사양이 바뀌었거나 연결되지 않았습니다. 읽기만으로 다시 연결하세요"));
    }

    // A token outlives neither the connection nor the grant it was taken under. The two refusals
    // differ because the lock is checked before the token.
    void tokenFromBeforeReconnectIsRefused()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        const WriteToken old = rig.driver->write_token(Control::HEAT, 50);
        rig.driver->connect();
        // Connecting again drops the grant, so each connection starts read-only.
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QCOMPARE(refusal([&] { rig.driver->write(Control::HEAT, 50, old); }), QStringLiteral("heat 원격 제어 잠김 · 읽기만"));
        rig.driver->grant_writes({Control::HEAT});
        // HEAT is allowed again at this point, so the only thing left to refuse is the old token
        // itself.
        QCOMPARE(refusal([&] { rig.driver->write(Control::HEAT, 50, old); }),
                 QStringLiteral("이전 연결/허용의 제어 명령은 폐기했습니다"));
        // Both refusals came before the transport: the script has recorded nothing.
        QCOMPARE(rig.writes(), std::size_t(0));
        // A fresh token of the new grant goes through.
        QCOMPARE(rig.driver->write(Control::HEAT, 50), 50.0);
        QCOMPARE(rig.writes(), std::size_t(1));
    }

    // Granting the very same set again still starts a new generation, so a command prepared under
    // the earlier grant cannot slip through under the later one.
    void everyGrantMakesEarlierTokensStale()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT, Control::AIR});
        const WriteToken before = rig.driver->write_token(Control::AIR, 10);
        rig.driver->grant_writes({Control::HEAT, Control::AIR});
        QCOMPARE(refusal([&] { rig.driver->write(Control::AIR, 10, before); }),
                 QStringLiteral("이전 연결/허용의 제어 명령은 폐기했습니다"));
        const auto generation = rig.driver->generation();
        // An empty set is a valid grant. It locks every control and raises the generation like any
        // other.
        rig.driver->grant_writes({});
        QVERIFY(rig.driver->generation() > generation);
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QCOMPARE(rig.writes(), std::size_t(0));
    }

    // A grant is all or nothing. HEAT alone would be accepted, but together with the unsupported
    // DAMPER the whole request is refused before anything changes.
    void refusedGrantKeepsEarlierGrant()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        const auto generation = rig.driver->generation();
        QCOMPARE(refusal([&] { rig.driver->grant_writes({Control::HEAT, Control::DAMPER}); }),
                 QStringLiteral("이 로스터기는 damper 원격 제어를 지원하지 않습니다"));
        QCOMPARE(refusal([&] { rig.driver->grant_writes({Control::DRUM}); }),
                 QStringLiteral("이 로스터기는 drum 원격 제어를 지원하지 않습니다"));
        QVERIFY(rig.driver->can_write(Control::HEAT));
        // With the generation unchanged, tokens taken under the earlier grant remain current as
        // well.
        QCOMPARE(rig.driver->generation(), generation);
    }

    // The connection has a control entry for AIR, but the profile marks it as operated on the
    // device. The profile's capability decides, and it affects that control alone.
    void capabilityOtherThanAppWriteRefusesGrant()
    {
        const auto conn = make_connection("modbus", {Control::HEAT, Control::AIR});
        auto script = std::make_shared<FakeScript>();
        ManualClock clock;
        FakeDriver driver(conn, script, clock);
        driver.bind_profile(make_profile(conn, true, "test-roaster", Json{{"air", "device_manual"}}));
        driver.connect();
        QCOMPARE(refusal([&] { driver.grant_writes({Control::AIR}); }),
                 QStringLiteral("이 로스터기는 air 원격 제어를 지원하지 않습니다"));
        driver.grant_writes({Control::HEAT});
        QVERIFY(driver.can_write(Control::HEAT));
        QVERIFY(!driver.can_write(Control::AIR));
    }

    // Controls and actions are granted separately, and replacing one set leaves the other as it
    // was. Only revoke_writes() clears both, despite its name.
    void controlAndActionGrantsAreIndependent()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        rig.driver->grant_actions({DeviceAction::EJECT});
        QVERIFY(rig.driver->can_write(Control::HEAT));
        // Locking all controls with an empty grant must not take EJECT away.
        rig.driver->grant_writes({});
        QVERIFY(rig.driver->can_action(DeviceAction::EJECT));
        rig.driver->grant_writes({Control::AIR});
        QCOMPARE(rig.driver->granted_actions(), std::set<DeviceAction>{DeviceAction::EJECT});
        rig.driver->revoke_writes();
        QVERIFY(!rig.driver->can_write(Control::AIR));
        QVERIFY(!rig.driver->can_action(DeviceAction::EJECT));
    }

    // Actions follow the same token rules as controls: no token without a grant, and a repeated
    // grant makes the earlier token stale.
    void actionTokensFollowTheConnection()
    {
        Rig rig;
        rig.driver->connect();
        QCOMPARE(refusal([&] { rig.driver->action_token(DeviceAction::START); }),
                 QStringLiteral("시작·배출 원격 제어 잠김 · 연결마다 별도 허용 필요"));
        rig.driver->grant_actions({DeviceAction::START});
        const WriteToken token = rig.driver->action_token(DeviceAction::START);
        rig.driver->grant_actions({DeviceAction::START});
        QCOMPARE(refusal([&] { rig.driver->request_action(DeviceAction::START, std::string(), token); }),
                 QStringLiteral("이전 연결/허용의 제어 명령은 폐기했습니다"));
        // The token is taken after the second grant, so this request is the one that reaches the
        // script.
        rig.driver->request_action(DeviceAction::START, std::string(), rig.driver->action_token(DeviceAction::START));
        // A single entry shows that the request with the stale token was stopped before the
        // transport.
        QCOMPARE(rig.script->actions, std::vector<std::string>{"start"});
        rig.driver->close();
        // Closing ends the connection, and a new action grant needs a live one.
        QCOMPARE(refusal([&] { rig.driver->grant_actions({DeviceAction::START}); }),
                 QStringLiteral("연결 시험을 완료한 현재 연결에서만 시작·배출을 허용할 수 있습니다"));
    }

    // The connection is up, so these refusals come from the untested profile. Controls and actions
    // report it with different texts.
    void untestedProfileRefusesEverything()
    {
        Rig rig(make_connection("modbus"), true, false);
        rig.driver->connect();
        QCOMPARE(refusal([&] { rig.driver->grant_writes({Control::HEAT}); }),
                 QStringLiteral("연결 시험 전에는 원격 제어를 허용할 수 없습니다 · 장치 설정에서 연결 시험"));
        QCOMPARE(refusal([&] { rig.driver->grant_actions({DeviceAction::START}); }),
                 QStringLiteral("연결 시험을 완료한 현재 연결에서만 시작·배출을 허용할 수 있습니다"));
        // Asking for a token already fails on a locked control, so no token exists that could be
        // used later.
        QCOMPARE(refusal([&] { rig.driver->write_token(Control::HEAT, 1); }),
                 QStringLiteral("heat 원격 제어 잠김 · 읽기만 (연결마다 허용 필요)"));
    }

    // Binding compares the profile's connection settings with the driver's own. A refused profile
    // leaves the driver unbound, so a matching one can still be bound afterwards.
    void bindingChecksTheRecipe()
    {
        Rig rig(make_connection("modbus"), false);
        auto other = make_connection("modbus", {Control::HEAT}, Json{{"host", "127.0.0.1"}, {"port", 503}});
        QCOMPARE(refusal([&] { rig.driver->bind_profile(make_profile(other)); }),
                 QStringLiteral("운전 프로필과 장치 연결 사양이 다릅니다"));
        QVERIFY(!rig.driver->profile());
        const auto profile = make_profile(make_connection("modbus"));
        rig.driver->bind_profile(profile);
        QVERIFY(rig.driver->matches_profile(*profile));
        // The connection is identical here; the different id alone is enough for a mismatch.
        QVERIFY(!rig.driver->matches_profile(*make_profile(make_connection("modbus"), true, "another-id")));
    }

    // A driver used without a profile can still be granted writes. Its tokens carry a fixed
    // instance id but the real session, so they remain tied to one connection.
    void withoutProfileTokensSayDirectDriver()
    {
        Rig rig(make_connection("modbus", {Control::HEAT, Control::AIR}), false);
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        const WriteToken t = rig.driver->write_token(Control::HEAT, 20);
        QCOMPARE(t.instance_id, std::string("direct-driver"));
        QCOMPARE(t.endpoint.size(), std::size_t(64));
        QCOMPARE(t.session_id, rig.driver->session_id());
        QCOMPARE(t.session_id.size(), std::size_t(32));
    }

    // After a failed transport write the state of the device is unknown, so every control and
    // action is locked, not just the one that failed.
    void failingTransportWriteRevokesEverything()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT, Control::AIR});
        rig.driver->grant_actions({DeviceAction::EJECT});
        // This token is taken before the failure and would be current without it, so its refusal
        // below shows that the failure reached AIR too.
        const WriteToken next = rig.driver->write_token(Control::AIR, 30);
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->write_failure = QStringLiteral("link lost");
        }
        QCOMPARE(refusal([&] { rig.driver->write(Control::HEAT, 40); }), QStringLiteral("link lost"));
        QVERIFY(!rig.driver->can_write(Control::HEAT));
        QVERIFY(!rig.driver->can_action(DeviceAction::EJECT));
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // The transport works again from here, so the next refusal can come only from the lost
            // permission.
            rig.script->write_failure.reset();
        }
        QCOMPARE(refusal([&] { rig.driver->write(Control::AIR, 30, next); }), QStringLiteral("air 원격 제어 잠김 · 읽기만"));
        // The script records completed writes only, so the failed HEAT write does not count
        // either.
        QCOMPARE(rig.writes(), std::size_t(0));
    }

    // The simulator accepts control writes without a connection or a grant, and revoking does not
    // lock it. Two rules still hold: start and eject stay refused, and an untested profile blocks
    // writes.
    void simulatorNeedsNoGrant()
    {
        ConnectionConfig conn = make_connection("simulator", {Control::HEAT});
        auto profile = make_profile(conn);
        ManualClock clock;
        SimulatorDriver sim(conn, clock);
        sim.bind_profile(profile);
        QVERIFY(sim.can_write(Control::HEAT));   // not even connected
        sim.connect();
        sim.revoke_writes();
        QCOMPARE(sim.write(Control::HEAT, 70), 70.0);
        QCOMPARE(sim.model().heat, 70.0);
        QCOMPARE(refusal([&] { sim.grant_actions({DeviceAction::START}); }),
                 QStringLiteral("연결 시험을 완료한 현재 연결에서만 시작·배출을 허용할 수 있습니다"));
        SimulatorDriver untested(conn, clock);
        untested.bind_profile(make_profile(conn, false));
        QVERIFY(!untested.can_write(Control::HEAT));
    }

    // The first two rows lie just outside 0 to 100. NaN compares false with both limits, so a
    // plain "below or above" test would let it pass; it needs a check of its own.
    void percentMustBeFinite_data()
    {
        QTest::addColumn<double>("pct");
        QTest::newRow("negative") << -0.5;
        QTest::newRow("above") << 100.01;
        QTest::newRow("nan") << std::nan("");
        QTest::newRow("inf") << HUGE_VAL;
    }
    void percentMustBeFinite()
    {
        QFETCH(double, pct);
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        QCOMPARE(refusal([&] { rig.driver->write(Control::HEAT, pct); }),
                 QStringLiteral("제어 값은 0–100%의 유한한 숫자여야 합니다"));
        // A bad value is the caller's mistake and says nothing about the link, so the grant stays,
        // unlike after a failed transport write.
        QVERIFY(rig.driver->can_write(Control::HEAT));
    }
};
KT_TEST_CLASS(DriverPermissionTest)

class DriverRawWriteTest : public QObject {
    Q_OBJECT

    static std::unique_ptr<Rig> rig_with(ControlSpec spec)
    {
        // The connection starts without controls and gets exactly the given spec. The driver
        // accepts raw writes only for a spec it has registered, so the tests must pass this same
        // one back.
        ConnectionConfig conn = make_connection("modbus", {});
        conn.controls = {spec};
        auto rig = std::make_unique<Rig>(conn);
        rig->driver->connect();
        rig->driver->grant_writes({spec.control});
        return rig;
    }

private Q_SLOTS:
    // Limits and the whole-number rule apply to the value without its offset. With offset 0.5,
    // 40.5 leaves 40 and passes, while 40.7 leaves 40.2 and is refused. With offset 5, the range 0
    // to 10 becomes 5 to 15, so 15 passes and 4 does not.
    void rawChecks_data()
    {
        QTest::addColumn<double>("rawMin");
        QTest::addColumn<double>("rawMax");
        QTest::addColumn<double>("offset");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<double>("raw");
        QTest::addColumn<QString>("error");
        const QString range = QStringLiteral("제어 원시값이 기기 범위를 벗어났습니다");
        QTest::newRow("offset half accepted") << 0.0 << 100.0 << 0.5 << true << 40.5 << QString();
        QTest::newRow("offset half, not whole") << 0.0 << 100.0 << 0.5 << true << 40.7 << range;
        // raw_min may be larger than raw_max when a device counts downwards; the range is then
        // still 0 to 10, so 3 passes and 11 does not.
        QTest::newRow("reversed, inside") << 10.0 << 0.0 << 0.0 << true << 3.0 << QString();
        QTest::newRow("reversed, outside") << 10.0 << 0.0 << 0.0 << true << 11.0 << range;
        QTest::newRow("offset shifts range") << 0.0 << 10.0 << 5.0 << true << 15.0 << QString();
        QTest::newRow("offset shifts range, below") << 0.0 << 10.0 << 5.0 << true << 4.0 << range;
        // The same kind of fraction is accepted once the spec is not an integer one.
        QTest::newRow("non-integer fraction") << 0.0 << 1.0 << 0.0 << false << 0.37 << QString();
        QTest::newRow("nan raw") << 0.0 << 100.0 << 0.0 << true << std::nan("") << QStringLiteral("제어 원시값/범위가 잘못됐습니다");
    }
    void rawChecks()
    {
        QFETCH(double, rawMin);
        QFETCH(double, rawMax);
        QFETCH(double, offset);
        QFETCH(bool, integer);
        QFETCH(double, raw);
        QFETCH(QString, error);
        ControlSpec spec;
        spec.control = Control::HEAT;
        spec.raw_min = rawMin;
        spec.raw_max = rawMax;
        spec.offset = offset;
        spec.integer = integer;
        auto rig = rig_with(spec);
        QCOMPARE(refusal([&] { rig->driver->write_raw(spec, raw); }), error);
        // Exactly one write for an accepted value and none for a refused one, so a refusal cannot
        // have sent anything first.
        QCOMPARE(rig->writes(), std::size_t(error.isNull() ? 1 : 0));
        QVERIFY(rig->driver->can_write(Control::HEAT));   // a refused value revokes nothing
    }

    // write() returns the raw value that was sent, not the percentage. At 100% that is raw_max 0
    // plus offset 2. At 25% it is 10 minus a quarter of the span, 7.5, before rounding and offset.
    void reversedRangeAtFullPercent()
    {
        ControlSpec spec;
        spec.control = Control::HEAT;
        spec.raw_min = 10;
        spec.raw_max = 0;
        spec.offset = 2;
        auto rig = rig_with(spec);
        QCOMPARE(rig->driver->write(Control::HEAT, 100), 2.0);
        QCOMPARE(rig->driver->write(Control::HEAT, 25), 10.0);   // 7.5 rounds to 8, plus 2
    }

    // The copy differs in raw_max alone and would allow 150. It is refused because the spec must
    // equal the registered one, so a caller cannot widen the limits by passing its own.
    void unregisteredSpecRefused()
    {
        ControlSpec spec;
        spec.control = Control::HEAT;
        auto rig = rig_with(spec);
        ControlSpec other = spec;
        other.raw_max = 200;
        QCOMPARE(refusal([&] { rig->driver->write_raw(other, 150); }), QStringLiteral("등록되지 않은 제어 명령입니다"));
    }

    // Every value the app's own conversion produces must pass the range and whole-number checks,
    // however the floating-point arithmetic of the offset and span rounds.
    void ownConversionsNeverRefused_data()
    {
        // The rows use offsets and limits such as 0.1, 0.3 and 1000.7, which have no exact binary
        // form. Taking the offset off again can miss a whole number or a limit by a tiny amount,
        // and the checks must tolerate that.
        QTest::addColumn<double>("rawMin");
        QTest::addColumn<double>("rawMax");
        QTest::addColumn<double>("offset");
        QTest::addColumn<bool>("integer");
        QTest::newRow("offset 0.1 integer") << 0.0 << 100.0 << 0.1 << true;
        QTest::newRow("offset 0.7 large") << 0.0 << 4000.0 << 1000.7 << true;
        QTest::newRow("tenths span") << 0.1 << 0.3 << 0.0 << false;
        // Covers a downward range together with an inexact offset.
        QTest::newRow("reversed with offset") << 255.0 << 0.0 << 0.3 << true;
        QTest::newRow("negative offset") << -40.0 << 60.0 << -0.1 << true;
    }
    void ownConversionsNeverRefused()
    {
        QFETCH(double, rawMin);
        QFETCH(double, rawMax);
        QFETCH(double, offset);
        QFETCH(bool, integer);
        ControlSpec spec;
        spec.control = Control::AIR;
        spec.raw_min = rawMin;
        spec.raw_max = rawMax;
        spec.offset = offset;
        spec.integer = integer;
        auto rig = rig_with(spec);
        // An integer counter divided by ten avoids the error that adding 0.1 repeatedly would
        // build up, and makes the last step exactly 100. Both ends are included, which gives 1001
        // values.
        for (int i = 0; i <= 1000; ++i) {
            const double pct = i / 10.0;
            const QString e = refusal([&] { rig->driver->write(Control::AIR, pct); });
            // The percentage goes into the message, since the data row alone would not tell which
            // of the steps was refused.
            if (!e.isNull()) QFAIL(qPrintable(QString::fromStdString(py_repr(pct)) + QStringLiteral(" %: ") + e));
        }
        // Each step must also have reached the script, so a write that was silently skipped would
        // be noticed.
        QCOMPARE(rig->writes(), std::size_t(1001));
    }
};
KT_TEST_CLASS(DriverRawWriteTest)

class DriverContractTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Readings are converted per channel: 2000 times 0.1 gives 200 for BT, and 212 °F becomes 100
    // °C for ET. A value the transport delivers for a signal without a channel is dropped.
    void readConvertsConfiguredChannels()
    {
        ConnectionConfig conn = make_connection("modbus");
        conn.channels[0].scale = 0.1;
        conn.channels[1].unit = QStringLiteral("f");
        Rig rig(conn, false);
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->values = {{Signal::BT, 2000.0}, {Signal::ET, 212.0}, {Signal::AIR, 50.0}};
        }
        rig.driver->connect();
        const Readings r = rig.driver->read();
        QCOMPARE(r.size(), std::size_t(2));   // AIR has no channel
        QCOMPARE(r.at(Signal::BT), 200.0);
        QCOMPARE(r.at(Signal::ET), 100.0);
        // The raw value stays available as it was delivered, before scaling.
        QCOMPARE(rig.driver->last_raw().at(Signal::BT), 2000.0);
    }

    // The same timeout is handled in two ways. With read(true) it is reported but connection and
    // grant survive; with a plain read() the driver disconnects and locks its controls.
    void untoleratedReadFailureDisconnects()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // One failure is queued for each of the two reads below.
            rig.script->reads = {QStringLiteral("timeout"), QStringLiteral("timeout")};
        }
        QCOMPARE(refusal([&] { rig.driver->read(true); }), QStringLiteral("timeout"));
        QVERIFY(rig.driver->can_write(Control::HEAT));
        QCOMPARE(refusal([&] { rig.driver->read(); }), QStringLiteral("timeout"));
        QVERIFY(!rig.driver->connected());
        QVERIFY(!rig.driver->can_write(Control::HEAT));
    }

    // The driver has a session id even before its first connection, and connecting replaces it.
    // Tokens and program answers carry that id, which ties them to one connection.
    void connectDrawsNewSession()
    {
        Rig rig;
        const std::string first = rig.driver->session_id();
        rig.driver->connect();
        QVERIFY(rig.driver->session_id() != first);
        QVERIFY(rig.driver->connected());
        rig.driver->close();
        QVERIFY(!rig.driver->connected());
    }

    // Keys must match exactly: "modbus_tcp" begins with a registered key and is still refused.
    void registryRefusesUnknownKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("near miss") << "modbus_tcp";
        QTest::newRow("unknown") << "telnet";
    }
    void registryRefusesUnknownKeys()
    {
        QFETCH(QString, key);
        ConnectionConfig c = make_connection("simulator");
        c.driver = key.toStdString();
        // The refused key is appended to the text, so the user can see which setting is wrong.
        QCOMPARE(refusal([&] { (void)create_driver(c); }), QStringLiteral("아직 지원하지 않는 연결 방식입니다: ") + key);
    }

    void registryBuildsSimulator()
    {
        // Registered keys follow the table order of the seven driver keys.
        static constexpr std::string_view ORDER[] = {"simulator", "modbus", "s7", "websocket", "serial", "phidgets", "ceroffee"};
        // The position only moves forward, so a registered key that is unknown or out of order
        // runs off the end and fails. Keys may be left out: simulator, s7 and serial would stop at
        // 0, 2 and 4.
        std::size_t at = 0;
        for (const DriverClass& cls : DRIVER_CLASSES) {
            while (at < std::size(ORDER) && ORDER[at] != cls.key) ++at;
            QVERIFY2(at < std::size(ORDER), std::string(cls.key).c_str());
        }
        QCOMPARE(DRIVER_CLASSES.front().key, std::string_view("simulator"));
        auto d = create_driver(make_connection("simulator"));
        // Creating a driver does not connect it; that remains a separate step.
        QVERIFY(d->simulated());
        QVERIFY(!d->connected());
        // Bad settings are refused when the driver is created, before any connection. Only the
        // start of the text is compared, so its remaining wording is free to change.
        ConnectionConfig bad = make_connection("simulator", {}, Json{{"speed", -1}});
        QVERIFY(refusal([&] { (void)create_driver(bad); }).startsWith(QStringLiteral("시뮬레이터 설정 speed")));
    }
};
KT_TEST_CLASS(DriverContractTest)

// The main thread's permission questions never wait for a transport write: a write blocked on a latch
// holds the permission lock while the answers come; the latch opens only after them.
class DriverPermissionSnapshotTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Holds one write inside the transport on a second thread and asks the permission questions
    // meanwhile. If any of them waited for the write, the test would hang, because the latch opens
    // only after the last answer.
    void questionsAnsweredWhileAWriteBlocks()
    {
        Rig rig;
        rig.driver->connect();
        rig.driver->grant_writes({Control::HEAT});
        rig.driver->grant_actions({DeviceAction::START});
        // Set before the second thread starts, so no lock is needed here.
        rig.script->hang_write = true;
        // Written by the sender and read only after join(), which orders the two accesses without
        // a mutex.
        std::optional<QString> write_error;
        std::thread sender([&] {
            // An exception leaving a thread function would end the whole program, so the refusal
            // is caught here and carried out as text.
            try {
                rig.driver->write(Control::HEAT, 50.0);
            } catch (const DeviceError& e) {
                write_error = e.message();
            }
        });
        // Without this wait the questions might be answered before the write has begun, and the
        // test would prove nothing.
        QVERIFY(rig.script->wait_hanging());
        QVERIFY(rig.driver->can_write(Control::HEAT));
        QVERIFY(!rig.driver->can_write(Control::AIR));
        QVERIFY(rig.driver->can_action(DeviceAction::START));
        // Questions with a negative answer must not wait either, so both kinds are asked.
        QVERIFY(!rig.driver->can_action(DeviceAction::EJECT));
        QCOMPARE(rig.driver->granted_actions(), std::set<DeviceAction>{DeviceAction::START});
        // Taking a token is part of the promise too: the next command can be prepared while the
        // previous one is still being sent.
        const WriteToken token = rig.driver->write_token(Control::HEAT, 40.0);
        QCOMPARE(token.generation, rig.driver->generation());
        QVERIFY(rig.driver->connected());
        rig.script->release();
        sender.join();
        QVERIFY(!write_error);
        // Exactly the blocked write arrived. The questions and the new token sent nothing
        // themselves.
        QCOMPARE(rig.script->writes, (std::vector<std::pair<Control, double>>{{Control::HEAT, 50.0}}));
        // The token taken during the write is still current: it carries the next write.
        rig.script->hang_write = false;
        // A write that succeeds does not start a new generation, so a token taken while it was
        // running stays valid afterwards.
        QCOMPARE(rig.driver->write(Control::HEAT, 40.0, token), 40.0);
    }
};
KT_TEST_CLASS(DriverPermissionSnapshotTest)

#include "tst_driver.moc"
