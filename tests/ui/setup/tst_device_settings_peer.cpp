// The device settings page's read test against real peers on 127.0.0.1: a pymodbus device (stamps of a
// stored connection at once, the ÷10 hint, no write ever sent) and a TCP peer that never answers (the
// window keeps turning, the test fails by its time-outs).

#include "setup_fixtures.h"
#include "support/test_main.h"
#include "devices/peer_process.h"

#include "core/settings.h"
#include "core/text_util.h"
#include "roasters/profile_store.h"
#include "ui/setup/device_settings.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;
using namespace kt::test;

namespace {

// Runs the settings screen against real sockets. One Modbus peer process is started before the
// cases and shared by them, so a case that reads from it sets the registers first. Each case
// builds its own PeerRig, saves a profile carrying the peer's port, opens the screen, reloads that
// profile, starts the test and waits for the runner's signal; the checks then look at the status
// text and the JSON on disk. Member order in PeerRig matters: the directory comes first and the
// screen last, so the screen is destroyed before the settings and store it was given.
struct PeerRig {
    QTemporaryDir dir;
    std::filesystem::path root = to_path(dir.path());
    ProfileStore store{root / "roasters"};
    Settings settings{root / "settings.json"};
    std::unique_ptr<DeviceSettingsScreen> screen;
    void open()
    {
        DeviceSettingsScreen::Options o;
        o.settings = &settings;
        o.ports = [] { return std::vector<SerialPortEntry>{}; };
        screen = std::make_unique<DeviceSettingsScreen>(store, nullptr, o);
    }
    bool wait_result()
    {
        QSignalSpy spy(screen->runner, &ProbeRunner::finished);
        // At most 300 waits of 100 ms, about 30 s, and each turns the event loop so that the
        // result can arrive. The spy sees only signals sent after its creation, so call this
        // straight after start_test.
        for (int i = 0; i < 300 && spy.isEmpty(); ++i) spy.wait(100);
        return !spy.isEmpty();
    }
    // Reads the file instead of asking the store, so a check sees what was really written.
    Json file(const std::string& id)
    {
        std::ifstream in(root / "roasters" / (id + ".json"));
        return json_parse(std::string((std::istreambuf_iterator<char>(in)), {}));
    }
};

} // namespace

class DeviceSettingsPeerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<JsonPeer> _peer;

    void set_registers(int bt, int et)
    {
        _peer->command({{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {bt, et}}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        install_setup_hooks();
        // A skip here skips every case in the class; _peer is then still null, which
        // cleanupTestCase tolerates.
        if (!python_has(QStringLiteral("pymodbus"))) QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        // Port 0 lets the system choose a free port, so the cases must ask the peer for its
        // number.
        _peer = std::make_unique<JsonPeer>(peer_script("modbus_peer.py"), QStringList{"tcp", "--port", "0"});
    }
    void cleanupTestCase() { _peer.reset(); }

    void stored_connection_stamped_at_once()
    {
        set_registers(150, 210);
        PeerRig rig;
        rig.store.save(modbus_profile("peer-1", "127.0.0.1", _peer->port()));
        rig.open();
        rig.screen->reload("peer-1");
        (void)_peer->command({{"op", "log"}});
        rig.screen->start_test();
        QVERIFY(rig.wait_result());
        QVERIFY2(rig.screen->status->text().startsWith(QStringLiteral("연결 성공 · BT 보정 전 150 → 보정 후 150.0°C")),
                 qPrintable(rig.screen->status->text()));
        // The stamp must already be on disk when the result arrives; the test makes no save call
        // of its own after start_test.
        QVERIFY(rig.file("peer-1")["connection_tested_at"].is_string());
        QCOMPARE(rig.store.get("peer-1")->connection_status(), QStringLiteral("연결 확인됨"));
        // Two reads of the two channels, nothing else (a write would not show as a read; the driver
        // grants none during a test).
        const Json reads = _peer->command({{"op", "log"}}).at("requests");
        QVERIFY2(reads.size() >= 2, reads.dump().c_str());
        // 3 is the Modbus function code for reading holding registers; a write would carry another
        // code, such as 6 or 16.
        for (const Json& r : reads) QVERIFY(r[1] == 3);
    }

    void ten_times_scale_named()
    {
        // 2000 is what a device sending tenths of a degree gives for 200.0°C; read unscaled, it
        // lies far above the 300°C limit.
        set_registers(2000, 210);
        PeerRig rig;
        rig.store.save(modbus_profile("peer-2", "127.0.0.1", _peer->port()));
        rig.open();
        rig.screen->reload("peer-2");
        rig.screen->start_test();
        QVERIFY(rig.wait_result());
        QCOMPARE(rig.screen->status->text(),
                 QStringLiteral("연결 실패: BT 2000.0°C: 기기 범위(0–300°C)를 벗어났습니다. 배율(÷10)·주소·단위를 확인하세요"));
        QVERIFY(rig.file("peer-2")["connection_tested_at"].is_null());
    }

    void silent_peer_keeps_the_window_turning()
    {
        // Accepts and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        std::vector<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] { held.push_back(silent.nextPendingConnection()); });
        PeerRig rig;
        rig.store.save(modbus_profile("peer-3", "127.0.0.1", silent.serverPort()));
        rig.open();
        rig.screen->reload("peer-3");
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
        // The timer fires only while the event loop turns, so its count shows whether the test
        // blocked this thread. Five ticks need about a quarter of a second.
        tick.start(50);
        rig.screen->start_test();
        QVERIFY(rig.wait_result());
        QVERIFY2(rig.screen->status->text().startsWith(QStringLiteral("연결 실패: ")), qPrintable(rig.screen->status->text()));
        QVERIFY2(ticks >= 5, "the event loop stood still during the test");
        // Shows that a connection was accepted, so the failure did not come from a refused
        // connect.
        QVERIFY(!held.empty());
    }
};
KT_TEST_CLASS(DeviceSettingsPeerTest)
KT_TEST_LABELS(DeviceSettingsPeerTest, peer)

#include "tst_device_settings_peer.moc"
