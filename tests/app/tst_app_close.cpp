// The real binary's close: on a Modbus device that holds every answer 2 s the window hides at once and the process
// exits 0 without hanging; closed while the analysis screen scans a cold archive it exits promptly and leaves a
// valid cache file.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>
#include <nlohmann/json.hpp>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::app_environment;
using kt::test::UiDriverSession;
using namespace kt;
namespace fs = std::filesystem;

namespace {

QString close_binary() { return QStringLiteral(KT_APP_BINARY); }

// A registered, tested roaster on a Modbus TCP device at the port.
void register_modbus_roaster(const fs::path& home, int port)
{
    install_startup_hooks();
    ProfileData d;
    for (const RoasterProfile& p : builtin_presets())
        if (p.data().id == "simulator") d = p.data();
    d.id = "slow-modbus";
    d.name = QStringLiteral("느린 장치");
    d.model.clear();
    d.control_capabilities = Json::object();   // read-only: the device writes nothing
    d.connection = ConnectionConfig{};
    d.connection.driver = "modbus";
    d.connection.params = Json{{"mode", "tcp"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 3.0}, {"retries", 0}};
    ChannelSpec bt;
    bt.signal = "BT";
    bt.address = Json{{"register", 0}};
    ChannelSpec et;
    et.signal = "ET";
    et.address = Json{{"register", 1}};
    d.connection.channels = {bt, et};
    d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
    ProfileStore(home / "roasters").save(RoasterProfile::create(d));
}

} // namespace

class AppCloseTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_slow_device_does_not_hold_the_close()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        test::JsonPeer peer(test::peer_script("modbus_peer.py"), {"tcp", "--delay", "2"});
        QTemporaryDir home;
        register_modbus_roaster(fs::path(home.path().toStdString()), peer.port());
        UiDriverSession s(close_binary(), {"--lang", "ko", "--roaster", "slow-modbus"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        // Connected: the poller now spends most of its time inside a held read.
        const QJsonObject connected = req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true},
                                                                      {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(connected, wait_ms(25000))["ok"].toBool(), s.output().constData());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        // Right after the close the window is hidden (or the process has already ended).
        const QJsonObject window = s.call(req("find", "main_window"), wait_ms(2000));
        if (window["ok"].toBool()) QVERIFY(!window["visible"].toBool());
        // The window is gone well before the device answers; the process ends once the read is over.
        const int code = s.wait_exit(wait_ms(15000));
        QCOMPARE(code, 0);
        QVERIFY2(clock.elapsed() < wait_ms(10000), "the close waited on the device");
        const QString out = QString::fromUtf8(s.output());
        QVERIFY2(!out.contains("terminate called") && !out.contains("Aborted"), qPrintable(out.right(2000)));
        QFile log(QDir(home.path()).filePath("logs/kalvo-torvela.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(log.readAll()).contains("종료 코드: 0"));
    }

    void closed_during_a_cold_archive_scan_it_exits_promptly()
    {
        QTemporaryDir home;
        const fs::path roasts = fs::path(home.path().toStdString()) / "roasts";
        fs::create_directories(roasts);
        RoastLog log = test::minimal_log();
        log.timex.clear();
        log.bt.clear();
        log.et.clear();
        for (int i = 0; i < 900; ++i) {
            log.timex.push_back(i);
            log.bt.push_back(150.0 + 0.05 * i);
            log.et.push_back(200.0 + 0.03 * i);
        }
        log.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::DROP, 800}};
        write_log(roasts / "seed.ktlog", log);
        for (int i = 0; i < 1500; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "20250101-%06d_%d.ktlog", i, i + 1);
            fs::copy_file(roasts / "seed.ktlog", roasts / name);
        }
        UiDriverSession s(close_binary(), {"--lang", "ko"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        // The driver answers from the first event loop on, which can run before the window exists.
        QVERIFY2(s.wait_for(QStringLiteral("analysisButton"))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("click", "analysisButton"))["ok"].toBool());
        QVERIFY(s.call(req("wait", "analysis", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(wait_ms(20000)), 0);
        QVERIFY2(clock.elapsed() < wait_ms(10000), "the close waited for the whole scan");
        const fs::path cache = fs::path(home.path().toStdString()) / "analysis-cache.json";
        if (fs::exists(cache)) {
            std::ifstream in(cache);
            const auto parsed = nlohmann::json::parse(in, nullptr, false);
            QVERIFY2(!parsed.is_discarded(), "the archive cache was left half written");
        }
        // The logs themselves are untouched.
        QCOMPARE(QDir(home.path() + "/roasts").entryList({"*.ktlog"}, QDir::Files).size(), 1501);
    }
};

KT_TEST_CLASS(AppCloseTest)
KT_TEST_LABELS(AppCloseTest, peer)
#include "tst_app_close.moc"
