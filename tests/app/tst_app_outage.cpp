// The real binary through a batch on a Modbus TCP device that hangs for 60 s (connections accepted, nothing
// answered) and is then killed for 25 s: the header never says connected before a read works, a silenced
// disconnection alarm stays silenced (also when it returns soon after the connection came back), and the
// saved log holds no samples across the outages.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <cmath>

using kt::test::req;
using kt::test::app_environment;
using kt::test::UiDriverSession;
using namespace kt;
namespace fs = std::filesystem;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }

const QString CONNECTED = QStringLiteral("장치 연결됨");

// A registered, tested, read-only roaster on a Modbus TCP device at the port; reads give up after 1 s.
void register_roaster(const fs::path& home, int port)
{
    install_startup_hooks();
    ProfileData d;
    for (const RoasterProfile& p : builtin_presets())
        if (p.data().id == "simulator") d = p.data();
    d.id = "hanging-modbus";
    d.name = QStringLiteral("멈추는 장치");
    d.model.clear();
    d.control_capabilities = Json::object();
    d.connection = ConnectionConfig{};
    d.connection.driver = "modbus";
    d.connection.params = Json{{"mode", "tcp"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 1.0}, {"retries", 0}};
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

void set_temperatures(test::JsonPeer& peer)
{
    peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {150, 210}}});
}

int shown_seconds(const QString& text)
{
    const auto m = QRegularExpression(QStringLiteral("(\\d+):(\\d\\d)")).match(text);
    return m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
}

} // namespace

class AppOutageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_batch_through_a_hang_and_a_kill()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        auto peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        const int port = peer->port();
        set_temperatures(*peer);
        QTemporaryDir home;
        register_roaster(fs::path(home.path().toStdString()), port);
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "hanging-modbus"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = 10000) { return s.call(r, timeout_ms + 5000)["ok"].toBool(); };
        auto find = [&s](const QString& name) { return s.call(req("find", name)); };
        // The roast clock (real time on a real device, moving with the samples) on by at least `ahead` seconds.
        auto roast_for = [&](int ahead) {
            const int from = shown_seconds(find(QStringLiteral("readoutTime"))["text"].toString());
            if (from < 0) return false;
            const int until = (from + ahead + 9) / 10 * 10;
            const QString prefix = QStringLiteral("%1:%2").arg(until / 60).arg((until % 60) / 10);
            const int ms = (ahead + 20) * 1000;
            return ok(req("wait", "readoutTime", {{"text", prefix}, {"contains", true}, {"timeout_ms", ms}}), ms);
        };
        auto click_silence = [&] {
            return ok(req("wait", "silence_disconnected", {{"timeout_ms", 30000}}), 30000)
                   && find(QStringLiteral("silence_disconnected"))["enabled"].toBool()
                   && ok(req("click", "silence_disconnected"));
        };
        auto silenced = [&] { return !find(QStringLiteral("silence_disconnected"))["enabled"].toBool(); };
        // Watching the header for `ms`: false when it said connected meanwhile.
        auto never_connected_for = [&](int ms) {
            return !ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", ms}}), ms);
        };

        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", 20000}}), 20000),
                 s.output().constData());
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(ok(req("wait", "readoutBt", {{"text", QStringLiteral("150.0")}, {"timeout_ms", 20000}}), 20000));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(roast_for(8));

        // The hang: every reconnect is accepted by the device and never answered.
        QElapsedTimer hang;
        hang.start();
        peer->command(Json{{"op", "stall"}, {"seconds", 60}});
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"not", true},
                                                     {"timeout_ms", 20000}}), 20000));
        QVERIFY(ok(req("wait", "readoutRor", {{"text", QStringLiteral("—")}})));   // no rate without a BT
        QVERIFY(click_silence());
        QTRY_VERIFY(silenced());
        // Until the hang ends, the header never says connected, and the alarm stays silenced.
        const int rest_ms = int(60000 - hang.elapsed()) - 2000;
        QVERIFY(rest_ms > 10000);
        QVERIFY2(never_connected_for(rest_ms), "the header said connected while the device answered nothing");
        QVERIFY(silenced());
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", 40000}}), 40000));
        QVERIFY(roast_for(5));

        // The kill, a few seconds after the connection came back: the device is gone for 25 s, then answers
        // again on the same port. The same alert returning this soon is a flap: it comes back silenced.
        peer.reset();
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"not", true},
                                                     {"timeout_ms", 20000}}), 20000));
        QVERIFY(ok(req("wait", "silence_disconnected", {{"timeout_ms", 30000}}), 30000));
        QVERIFY(silenced());
        QElapsedTimer gone;
        gone.start();
        QVERIFY(never_connected_for(int(25000 - gone.elapsed())));
        QVERIFY(silenced());
        peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"),
                                                QStringList{"tcp", "--port", QString::number(port)});
        set_temperatures(*peer);
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", 40000}}), 40000));
        QVERIFY(roast_for(5));

        QVERIFY(ok(req("key", "operate_screen", {{"key", "D"}})));
        const QString finish = QStringLiteral("배치 완료 · 저장");
        QVERIFY(ok(req("wait", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("click", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", 10000}})));

        // The log: no samples inside the two outages, so nothing a graph could draw a line through.
        const QStringList logs = QDir(home.filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const RoastLog log = read_log(QDir(home.filePath("roasts")).filePath(logs.first()).toStdString());
        int long_gaps = 0;
        for (std::size_t i = 1; i < log.timex.size(); ++i) long_gaps += log.timex[i] - log.timex[i - 1] > 10.0;
        QVERIFY2(long_gaps >= 2, qPrintable(QString::number(long_gaps)));
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppOutageTest)
KT_TEST_LABELS(AppOutageTest, peer)
#include "tst_app_outage.moc"
