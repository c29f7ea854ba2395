// The real binary in support mode on a Modbus TCP device with a heat register: the operator's grant on the
// operate screen lets the step table's heat reach the device, but only from the next row that fires; a revoke
// stops the writes, and a reconnect starts read-only again.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
using namespace kt;
namespace fs = std::filesystem;

// Three seconds on the roast clock, which moves with the device's samples: a write decided before them has
// gone out.
#define AFTER_THREE_POLLS()                                                                        \
    do {                                                                                           \
        const int from = clock_s();                                                                \
        QVERIFY(from >= 0);                                                                        \
        QTRY_VERIFY_WITH_TIMEOUT(clock_s() >= from + 3, wait_ms(20000));                                    \
    } while (false)

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }

constexpr int HEAT_REGISTER = 10;
constexpr int HEAT_READBACK_REGISTER = 11;

QProcessEnvironment env_for(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KALVO_SUPPORT_MODE"), QStringLiteral("1"));
    return env;
}


const QString CONNECTED = QStringLiteral("장치 연결됨");

// A tested roaster on the device: BT and ET read from registers 0 and 1, heat written 0-100 to its register
// and, with `readback`, the heat it holds read from the next one.
void register_roaster(const fs::path& home, int port, bool readback = false)
{
    install_startup_hooks();
    ProfileData d;
    for (const RoasterProfile& p : builtin_presets())
        if (p.data().id == "simulator") d = p.data();
    d.id = "remote-modbus";
    d.name = QStringLiteral("원격 화력 장치");
    d.model.clear();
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
    if (readback) {
        ChannelSpec held;
        held.signal = "HEAT";
        held.address = Json{{"register", HEAT_READBACK_REGISTER}};
        held.unit = QStringLiteral("%");
        d.connection.channels.push_back(held);
    }
    ControlSpec heat;
    heat.control = Control::HEAT;
    heat.command = Json{{"register", HEAT_REGISTER}};
    d.connection.controls = {heat};
    d.control_capabilities = Json{{"heat", "app_write"}, {"air", "unavailable"}, {"drum", "unavailable"}};
    d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
    RoasterProfile p = RoasterProfile::create(d);
    ProfileStore(home / "roasters").save(p);
}

bool call_ok(UiDriverSession& s, const QJsonObject& r, int timeout_ms = wait_ms(10000))
{
    return s.call(r, timeout_ms + 5000)["ok"].toBool();
}

// The roast clock in seconds; -1 while it shows none.
int roast_clock_s(UiDriverSession& s)
{
    const auto m = QRegularExpression(QStringLiteral("(\\d+):(\\d\\d)")).match(s.call(req("find", "readoutTime"))["text"].toString());
    return m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
}

// Sets BT on the device and waits until the screen shows it: every read up to then has been taken.
template <class SetBt>
bool show_bt_on(UiDriverSession& s, SetBt&& set_bt, int bt)
{
    set_bt(bt);
    return call_ok(s, req("wait", "readoutBt", {{"text", QString::number(bt) + QStringLiteral(".0")}, {"timeout_ms", wait_ms(20000)}}),
                   wait_ms(20000));
}

} // namespace

class AppRemoteControlTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void grant_revoke_and_reconnect_on_the_operate_screen()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        auto peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        const int port = peer->port();
        auto set_bt = [&](int bt) {
            peer->command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {bt, 230}}});
        };
        // Values written to the heat register since the last look; anything else written is a fault.
        auto writes = [&] {
            const Json reply = peer->command(Json{{"op", "writes"}});
            if (!reply.contains("writes")) throw std::runtime_error("the peer keeps no write log: " + reply.dump());
            std::vector<int> out;
            for (const Json& w : reply["writes"]) {
                if (w.size() != 4 || w[0] != 1 || w[1] != 6 || w[2] != HEAT_REGISTER)
                    throw std::runtime_error("unexpected write " + w.dump());
                out.push_back(w[3].get<int>());
            }
            return out;
        };
        // The QTRY macros evaluate their condition more than once: what is taken from the peer is kept.
        auto gather = [&](std::vector<int>& into) {
            for (int v : writes()) into.push_back(v);
            return into.size();
        };
        set_bt(150);
        QTemporaryDir home;
        register_roaster(fs::path(home.path().toStdString()), port);
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "remote-modbus"}, env_for(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return call_ok(s, r, timeout_ms); };
        auto find = [&s](const QString& name) { return s.call(req("find", name)); };
        auto clock_s = [&s] { return roast_clock_s(s); };
        auto show_bt = [&](int bt) { return show_bt_on(s, set_bt, bt); };
        const QString OFF = QStringLiteral("원격 제어 꺼짐 · 읽기만");
        const QString ON = QStringLiteral("원격 제어 켜짐");
        auto toggle_to = [&](const QString& text) {
            return ok(req("click", "remoteToggle")) && ok(req("wait", "remoteToggle", {{"text", text}}));
        };

        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(show_bt(150));
        QCOMPARE(find(QStringLiteral("remoteToggle"))["text"].toString(), OFF);
        QVERIFY(find(QStringLiteral("remoteChoice_heat"))["checked"].toBool());

        // CHARGE while read-only: the start row's heat is decided and not sent.
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(show_bt(120));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});

        // The grant inside the start row sends nothing; the dry-end row is the next decision. The simulator's
        // plan charges at 222 °C (±8 with the load), so its dry end falls at BT 164-180.
        QVERIFY(toggle_to(ON));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});
        QVERIFY(show_bt(185));
        std::vector<int> sent;
        QTRY_VERIFY_WITH_TIMEOUT(gather(sent) > 0, wait_ms(20000));
        QCOMPARE(sent, std::vector<int>{50});

        // Revoked, the FC row's heat stays here; granted again, it is still not re-sent.
        QVERIFY(toggle_to(OFF));
        QVERIFY(show_bt(195));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "F"}})));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});
        QVERIFY(toggle_to(ON));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});

        // The device restarts: the new connection starts read-only, and writes need a new grant.
        peer.reset();
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"not", true},
                                                     {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"),
                                                QStringList{"tcp", "--port", QString::number(port)});
        set_bt(200);
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(40000)}}), wait_ms(40000)));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", OFF}})));
        QVERIFY(!find(QStringLiteral("remoteToggle"))["checked"].toBool());
        QVERIFY(show_bt(201));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});
        QVERIFY(toggle_to(ON));
        AFTER_THREE_POLLS();
        QCOMPARE(writes(), std::vector<int>{});
        // DROP is a decision again: its heat off reaches the device.
        QVERIFY(ok(req("key", "operate_screen", {{"key", "D"}})));
        sent.clear();
        QTRY_VERIFY_WITH_TIMEOUT(gather(sent) > 0, wait_ms(20000));

        const QString finish = QStringLiteral("배치 완료 · 저장");
        QVERIFY(ok(req("wait", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("click", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        gather(sent);
        QVERIFY2(std::all_of(sent.begin(), sent.end(), [](int v) { return v == 0; }),
                 qPrintable(QString::fromStdString(Json(sent).dump())));
        // The medium plan: 65 at CHARGE, 65 - 10 - 5 = 50 from the dry end, 65 - 20 + 10 = 55 from FC. The
        // locked decisions left no record: the first write is the dry-end row's and every later one is DROP's off.
        const QStringList logs = QDir(home.filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const RoastLog log = read_log(QDir(home.filePath("roasts")).filePath(logs.first()).toStdString());
        std::vector<double> heat;
        for (const ControlChange& c : log.controls)
            if (c.control == Control::HEAT) heat.push_back(c.value);
        QVERIFY(!heat.empty());
        QCOMPARE(heat.front(), 50.0);
        QVERIFY(std::none_of(heat.begin(), heat.end(), [](double v) { return v == 65.0; }));
        QVERIFY(std::all_of(heat.begin() + 1, heat.end(), [](double v) { return v == 0.0; }));
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }

    // The roaster reads back 20 % heat; CHARGE while read-only decides the start row's 100 % and sends
    // nothing; after the grant one heat-down press steps from what the roaster holds.
    void heat_down_after_a_grant_steps_from_the_read_back()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        test::JsonPeer peer(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        auto set_bt = [&](int bt) {
            peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {bt, 230}}});
        };
        std::vector<int> sent;
        auto gather = [&] {
            // Held by name: a range-for over a member of the temporary reply would read a destroyed array.
            const Json reply = peer.command(Json{{"op", "writes"}});
            for (const Json& w : reply.at("writes")) {
                if (w.size() != 4 || w[2] != HEAT_REGISTER) throw std::runtime_error("unexpected write " + w.dump());
                sent.push_back(w[3].get<int>());
            }
            return sent.size();
        };
        set_bt(150);
        peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_READBACK_REGISTER}, {"values", {20}}});
        QTemporaryDir home;
        register_roaster(fs::path(home.path().toStdString()), peer.port(), true);
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "remote-modbus"}, env_for(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return call_ok(s, r, timeout_ms); };
        auto clock_s = [&s] { return roast_clock_s(s); };
        auto show_bt = [&](int bt) { return show_bt_on(s, set_bt, bt); };
        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(show_bt(150));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(show_bt(120));
        QVERIFY(ok(req("click", "remoteToggle")));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", QStringLiteral("원격 제어 켜짐")}})));
        AFTER_THREE_POLLS();
        QCOMPARE(gather(), std::size_t(0));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "["}})));
        QTRY_VERIFY_WITH_TIMEOUT(gather() > 0, wait_ms(20000));
        AFTER_THREE_POLLS();
        gather();
        QCOMPARE(sent, std::vector<int>{15});
        s.kill_now();   // the batch is left unfinished on purpose
    }
};

KT_TEST_CLASS(AppRemoteControlTest)
KT_TEST_LABELS(AppRemoteControlTest, peer)
#include "tst_app_remote_control.moc"
