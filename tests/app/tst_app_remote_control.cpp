// The real binary in support mode on a Modbus TCP device with a heat register: the operator's grant on the
// operate screen lets the step table's heat reach the device, but only from the next row that fires; a revoke
// stops the writes, and a reconnect starts read-only again.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "engine/roast_presets.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <cstdio>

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
// `tolerance`: the failed reads in a row that count as a lost link.
void register_roaster(const fs::path& home, int port, bool readback = false, int tolerance = 0)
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
    if (tolerance > 0) {
        Json traits = p.traits().to_dict();
        traits["comms"]["failure_tolerance"] = Json{{"value", tolerance}, {"source", "user_override"}};
        d.traits_snapshot = traits;
        p = RoasterProfile::create(d);
    }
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

const QString REMOTE_OFF = QStringLiteral("원격 제어 꺼짐 · 읽기만");
const QString REMOTE_ON = QStringLiteral("원격 제어 켜짐");

// Clicks the remote-control toggle and waits for its caption.
bool toggle_remote_to(UiDriverSession& s, const QString& text)
{
    return call_ok(s, req("click", "remoteToggle")) && call_ok(s, req("wait", "remoteToggle", {{"text", text}}));
}

// Ends the batch on the operate screen and waits for the saved result.
bool finish_and_save(UiDriverSession& s)
{
    const QString finish = QStringLiteral("배치 완료 · 저장");
    return call_ok(s, req("wait", "operate_screen/primary", {{"match", finish}}))
           && call_ok(s, req("click", "operate_screen/primary", {{"match", finish}}))
           && call_ok(s, req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}}));
}

// BT on the device's register 0, ET at 230 °C on register 1.
void set_peer_bt(test::JsonPeer& peer, int bt)
{
    peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"values", {bt, 230}}});
}

// Sets BT on the device and waits until the screen shows it: every read up to then has been taken.
template <class SetBt>
bool show_bt_on(UiDriverSession& s, SetBt&& set_bt, int bt)
{
    set_bt(bt);
    return call_ok(s, req("wait", "readoutBt", {{"text", QString::number(bt) + QStringLiteral(".0")}, {"timeout_ms", wait_ms(20000)}}),
                   wait_ms(20000));
}

// The heat row as the operator reads it: the held value, the line below it and the tag.
struct HeatRow {
    QString value, line, tag;
};
HeatRow heat_row(UiDriverSession& s)
{
    HeatRow r;
    const QJsonArray texts = s.call(req("texts", {}))["texts"].toArray();
    for (const QJsonValue& t : texts) {
        const QString where = t["where"].toString(), text = t["text"].toString();
        if (where == QLatin1String("controlValue:text")) r.value = text;
        else if (where == QLatin1String("controlTag:text")) r.tag = text;
        else if (where == QLatin1String("soft:text") && (text.startsWith(QStringLiteral("요청 ")) || text.startsWith(QStringLiteral("권장 "))))
            r.line = text;
    }
    return r;
}

// The heat records of the saved log, handed out to the steps that made them in the order they ran: each step
// gets the text of its records (`want` gives how many and what they must be); what does not match is told.
using HeatLog = std::vector<std::pair<double, std::string>>;
QStringList match_heat_log(const RoastLog& log, const std::vector<std::pair<QString, HeatLog>>& want, std::vector<QString>& texts)
{
    std::vector<const ControlChange*> heat;
    for (const ControlChange& c : log.controls)
        if (c.control == Control::HEAT) heat.push_back(&c);
    std::size_t next = 0;
    QStringList mismatches;
    for (const auto& [name, records] : want) {
        QStringList seen;
        bool match = next + records.size() <= heat.size();
        for (std::size_t i = 0; i < records.size() && next + i < heat.size(); ++i) {
            const ControlChange& c = *heat[next + i];
            seen << QStringLiteral("%1 % %2").arg(c.value).arg(QString::fromStdString(c.delivery));
            match = match && c.value == records[i].first && c.delivery == records[i].second;
        }
        next += records.size();
        texts.push_back(seen.isEmpty() ? QStringLiteral("—") : seen.join(QStringLiteral(", ")));
        if (!match) mismatches << QStringLiteral("step \"%1\": log %2").arg(name, texts.back());
    }
    for (; next < heat.size(); ++next)
        mismatches << QStringLiteral("a heat record no step made: %1 % %2").arg(heat[next]->value).arg(QString::fromStdString(heat[next]->delivery));
    return mismatches;
}

// The one log saved under `home`.
RoastLog saved_log(const QTemporaryDir& home)
{
    const QStringList logs = QDir(home.filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
    if (logs.size() != 1) throw std::runtime_error("not one saved log but " + std::to_string(logs.size()));
    return read_log(QDir(home.filePath("roasts")).filePath(logs.first()).toStdString());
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
        auto set_bt = [&](int bt) { set_peer_bt(*peer, bt); };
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
        const QString OFF = REMOTE_OFF, ON = REMOTE_ON;
        auto toggle_to = [&](const QString& text) { return toggle_remote_to(s, text); };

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

        QVERIFY(finish_and_save(s));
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

    // The roaster reads back the heat it holds; CHARGE while read-only decides the start row's 100 % and sends
    // nothing; after the grant one heat-down press steps from what the roaster holds. When the read-back then
    // reads 150 %, beyond the range, the row says so and the next press steps from the value last confirmed.
    void heat_down_after_a_grant_steps_from_the_read_back_data()
    {
        QTest::addColumn<int>("heat");           // held and read back at the start
        QTest::addColumn<bool>("outOfRange");    // after the first step the read-back reads 150 %
        QTest::addColumn<std::vector<int>>("written");
        QTest::newRow("read-back 20 %") << 20 << false << std::vector<int>{15};
        QTest::newRow("read-back 150 % after a step to 30 %") << 35 << true << std::vector<int>{30, 25};
    }
    void heat_down_after_a_grant_steps_from_the_read_back()
    {
        QFETCH(int, heat);
        QFETCH(bool, outOfRange);
        QFETCH(std::vector<int>, written);
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        test::JsonPeer peer(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        auto set_bt = [&](int bt) { set_peer_bt(peer, bt); };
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
        peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_REGISTER}, {"values", {heat, heat}}});
        peer.command(Json{{"op", "mirror"}, {"unit", 1}, {"table", "hr"}, {"from", HEAT_REGISTER}, {"to", HEAT_READBACK_REGISTER}});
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
        auto heat_tag = [&] {
            for (const QJsonValue& t : s.call(req("texts", {}))["texts"].toArray())
                if (t["where"].toString() == QLatin1String("controlTag:text")) return t["text"].toString();
            return QString();
        };
        QString shown;   // the row's tag while the read-back reads 150 %
        if (outOfRange) {
            peer.command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_READBACK_REGISTER}, {"values", {150}}});
            AFTER_THREE_POLLS();
            shown = heat_tag();
            QVERIFY(ok(req("key", "operate_screen", {{"key", "["}})));
            QTRY_VERIFY_WITH_TIMEOUT(gather() > 1, wait_ms(20000));
            AFTER_THREE_POLLS();
            gather();
        }
        QCOMPARE(sent, written);
        if (outOfRange) QVERIFY2(shown == QStringLiteral("기기 읽기값 150% · 범위 밖이라 무시"), qPrintable(shown));
        s.kill_now();   // the batch is left unfinished on purpose
    }
};

// A whole batch against a Modbus roaster that reads back the heat it holds, driven through the real binary: a
// grant, steps, a revoke, a refused and an unanswered write, a heat pause cut short by a stall, and DROP with a
// refused heat-off. After every step the roaster's register, the operate screen's heat row and the saved log's
// control records must agree; the table of all three is printed for the record.
class AppWholeBatchTest : public QObject {
    Q_OBJECT

    // What one step left behind: the roaster's heat, what the row showed, what the log must hold for it.
    struct StepRecord {
        QString name;
        int reg = -1;          // heat register
        int readback = -1;     // the register the roaster reads its heat back from
        QString value;         // the row's held value
        QString line;          // "요청 …" / "권장 …", empty when hidden
        QString tag;
        std::vector<int> writes;    // taken by the roaster during the step
        int refused = 0;            // writes the roaster refused during the step
        std::vector<std::pair<double, std::string>> want_log;   // heat records (value, delivery) this step adds
        QString log;                // filled from the saved log
    };

private Q_SLOTS:
    void roaster_row_and_log_agree_through_a_whole_batch()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        auto peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        const int port = peer->port();
        auto set_bt = [&](int bt) { set_peer_bt(*peer, bt); };
        auto peer_reg = [&](int address) {
            const Json reply = peer->command(Json{{"op", "get"}, {"unit", 1}, {"table", "hr"}, {"address", address}, {"count", 1}});
            return reply.at("values").at(0).get<int>();
        };
        // The roaster holds `heat` and reads back whatever it takes (`mirror`), or keeps its read-back where it is.
        auto hold = [&](int heat) {
            peer->command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_REGISTER}, {"values", {heat, heat}}});
        };
        auto mirror = [&](bool on) {
            peer->command(Json{{"op", "mirror"}, {"unit", 1}, {"table", "hr"}, {"from", HEAT_REGISTER},
                               {"to", on ? Json(HEAT_READBACK_REGISTER) : Json(nullptr)}});
        };
        auto read_back = [&](int value) {
            peer->command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_READBACK_REGISTER}, {"values", {value}}});
        };
        hold(20);
        mirror(true);
        set_bt(150);

        QTemporaryDir home;
        const fs::path home_path(home.path().toStdString());
        // Failed reads during the stalls below must not end the link: its grant would end with it.
        register_roaster(home_path, port, true, 30);
        // Start 60 %; at BT 190 a heat pause of 10 s, then 40 %. A pause's resume is what the stall will cut.
        {
            PresetFields f;
            f.name = QStringLiteral("시험 배치");
            f.roaster_id = QStringLiteral("remote-modbus");
            f.roaster_name = QStringLiteral("원격 화력 장치");
            PlanAdjust adjust;
            adjust.schedule = ControlSchedule({ControlStep(StepTrigger::START, std::nullopt, 60),
                                               ControlStep(StepTrigger::BT, 190, 40, std::nullopt, std::nullopt, 10)});
            f.adjust = adjust;
            PresetStore(home_path / "presets").save(RoastPreset::create(f));
        }
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "remote-modbus"}, env_for(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return call_ok(s, r, timeout_ms); };
        auto clock_s = [&s] { return roast_clock_s(s); };
        auto show_bt = [&](int bt) { return show_bt_on(s, set_bt, bt); };
        const QString OFF = REMOTE_OFF, ON = REMOTE_ON;
        auto toggle_to = [&](const QString& text) { return toggle_remote_to(s, text); };
        auto key = [&](const char* k) { return ok(req("key", "operate_screen", {{"key", QString::fromLatin1(k)}})); };

        using Row = HeatRow;
        auto row = [&] { return heat_row(s); };
        auto pct = [](int v) { return QString::number(v) + QLatin1Char('%'); };

        // A condition met before the deadline; the driver's answers pace the polling.
        auto eventually = [](auto&& condition) {
            QDeadlineTimer deadline(wait_ms(20000));
            while (!condition()) {
                if (deadline.hasExpired()) return false;
                QTest::qWait(50);
            }
            return true;
        };
        std::vector<StepRecord> steps;
        std::optional<int> readback_at;   // the next check's read-back, when it differs from the roaster's heat
        std::vector<int> taken;
        int refused = 0;
        // The QTRY macros evaluate their condition more than once: what is taken from the peer is kept.
        auto gather = [&] {
            const Json reply = peer->command(Json{{"op", "writes"}});
            for (const Json& w : reply.at("writes")) {
                if (w.size() != 4 || w[0] != 1 || w[1] != 6 || w[2] != HEAT_REGISTER)
                    throw std::runtime_error("unexpected write " + w.dump());
                taken.push_back(w[3].get<int>());
            }
            refused += int(reply.at("refused").size());
        };
        // Ends a step: the roaster holds `heat` (its register and its read-back), the row shows it as held and
        // `line` below it, the roaster took `writes` and refused `refusals` since the last step, and the log
        // must hold `log` for this step. Without `writes` it is a look while the roaster hangs, whose reads
        // fail: no roast time passes to settle on, what stands now is compared, and the writes on their way
        // are left to the next step.
        auto check = [&](const QString& name, int heat, const QString& line, std::optional<std::vector<int>> writes,
                         int refusals, std::vector<std::pair<double, std::string>> log) -> bool {
            const QString want = pct(heat);
            const int want_readback = readback_at.value_or(heat);
            readback_at.reset();
            if (writes) {
                // The row follows the read-back a poll later: wait for it, then two more seconds of roast (two
                // polls) for anything still on its way, then take what stands.
                (void)eventually([&] {
                    const Row r = row();
                    return r.value == want && r.line == line;
                });
                const int from = clock_s();
                (void)eventually([&] { return from >= 0 && clock_s() >= from + 2; });
                gather();
            }
            StepRecord r;
            r.name = name;
            const Row shown = row();
            r.reg = peer_reg(HEAT_REGISTER);
            r.readback = peer_reg(HEAT_READBACK_REGISTER);
            r.value = shown.value;
            r.line = shown.line;
            r.tag = shown.tag;
            r.want_log = std::move(log);
            if (writes) {
                r.writes = taken;
                r.refused = refused;
                taken.clear();
                refused = 0;
            }
            steps.push_back(r);
            const bool agree = r.reg == heat && r.readback == want_readback && r.value == want && r.line == line
                               && (!writes || (r.writes == *writes && r.refused == refusals));
            if (!agree) {
                const QString seen = QStringLiteral("step \"%1\": roaster %2 (read-back %3), row %4 / %5 / %6, took %7, refused %8; want %9, line %10, took %11, refused %12")
                                         .arg(name).arg(r.reg).arg(r.readback).arg(r.value, r.line, r.tag)
                                         .arg(QString::fromStdString(Json(r.writes).dump())).arg(r.refused)
                                         .arg(heat).arg(line, QString::fromStdString(Json(writes.value_or(std::vector<int>{})).dump())).arg(refusals);
                QTest::qFail(qPrintable(seen), __FILE__, __LINE__);
            }
            return agree;
        };
        auto step = [&](const QString& name, int heat, const QString& line, std::vector<int> writes, int refusals,
                        std::vector<std::pair<double, std::string>> log) {
            return check(name, heat, line, std::move(writes), refusals, std::move(log));
        };
        // The row can then only go from the last value the roaster confirmed.
        auto glimpse = [&](const QString& name, int heat, const QString& line, std::vector<std::pair<double, std::string>> log) {
            return check(name, heat, line, std::nullopt, 0, std::move(log));
        };

        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());
        QVERIFY(ok(req("key", "presetCombo", {{"key", "Down"}})));
        QVERIFY(ok(req("wait", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(show_bt(150));
        QCOMPARE(s.call(req("find", "remoteToggle"))["text"].toString(), OFF);
        if (!step(QStringLiteral("read-only start"), 20, QStringLiteral("권장 0%"), {}, 0, {})) return;

        // The start row decides 60 % and sends nothing.
        QVERIFY(key("C"));
        QVERIFY(show_bt(120));
        if (!step(QStringLiteral("CHARGE, read-only"), 20, QStringLiteral("권장 60%"), {}, 0, {})) return;

        QVERIFY(toggle_to(ON));
        if (!step(QStringLiteral("grant"), 20, QStringLiteral("요청 60%"), {}, 0, {})) return;

        // Steps go from what the roaster holds, not from the 60 % decided.
        QVERIFY(key("["));
        if (!step(QStringLiteral("step down"), 15, QStringLiteral("요청 15%"), {15}, 0, {{15, "submitted"}})) return;
        QVERIFY(key("]"));
        if (!step(QStringLiteral("step up"), 20, QStringLiteral("요청 20%"), {20}, 0, {{20, "submitted"}})) return;

        // Read-only, a press neither sends nor records anything: what the operator set on the roaster is the
        // record button's.
        QVERIFY(toggle_to(OFF));
        QVERIFY(key("]"));
        if (!step(QStringLiteral("revoke, step"), 20, QStringLiteral("권장 60%"), {}, 0, {})) return;
        QVERIFY(toggle_to(ON));
        if (!step(QStringLiteral("grant again"), 20, QStringLiteral("요청 20%"), {}, 0, {})) return;

        // A refused write changes the decision only and, as every failed write, ends the grant; the next step
        // goes from the 20 % still held.
        peer->command(Json{{"op", "refuse_writes"}, {"count", 1}});
        QVERIFY(key("]"));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", OFF}})));
        if (!step(QStringLiteral("refused write"), 20, QStringLiteral("권장 60%"), {}, 1, {{25, "failed"}})) return;
        QVERIFY(toggle_to(ON));
        QVERIFY(key("]"));
        if (!step(QStringLiteral("grant, step after the refusal"), 25, QStringLiteral("요청 25%"), {25}, 0, {{25, "submitted"}})) return;

        // An unanswered write: the roaster hangs, the step goes out into it and times out (logged failed, the
        // grant ended). The roaster takes it late, when it wakes: its read-back then shows it, and so does the row.
        peer->command(Json{{"op", "stall"}, {"seconds", 7}});
        QVERIFY(ok(req("wait", "operateConnection", {{"text", QStringLiteral("통신 불안정")}, {"contains", true},
                                                     {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        QVERIFY(key("["));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", OFF}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        if (!glimpse(QStringLiteral("unanswered write, roaster still hung"), 25, QStringLiteral("권장 60%"), {{20, "failed"}})) return;
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(30000)}}), wait_ms(30000)));
        if (!step(QStringLiteral("roaster wakes, takes it late"), 20, QStringLiteral("권장 60%"), {20}, 0, {})) return;
        QVERIFY(toggle_to(ON));
        if (!step(QStringLiteral("grant again"), 20, QStringLiteral("요청 20%"), {}, 0, {})) return;
        // Steps made the heat the operator's: back to the plan, whose rows drive it again.
        QVERIFY(ok(req("click", "*", {{"match", QStringLiteral("자동값으로 되돌리기")}})));
        if (!step(QStringLiteral("back to the plan"), 60, QStringLiteral("요청 60%"), {60}, 0, {{60, "submitted"}})) return;

        // The read-back goes out of range and freezes there: it is not what the roaster holds. The row keeps the
        // 60 % last confirmed and says why; a step goes from that, not from 150 %; then the read-back comes back.
        const QString ignored = QStringLiteral("기기 읽기값 150% · 범위 밖이라 무시");
        mirror(false);
        read_back(150);
        readback_at = 150;
        if (!step(QStringLiteral("read-back out of range"), 60, QStringLiteral("요청 60%"), {}, 0, {})) return;
        QVERIFY2(row().tag == ignored, qPrintable(row().tag));
        QVERIFY(key("["));
        readback_at = 150;
        if (!step(QStringLiteral("step down, read-back frozen at 150 %"), 55, QStringLiteral("요청 55%"), {55}, 0, {{55, "submitted"}})) return;
        QVERIFY2(row().tag == ignored, qPrintable(row().tag));
        mirror(true);
        read_back(55);
        if (!step(QStringLiteral("read-back back"), 55, QStringLiteral("요청 55%"), {}, 0, {})) return;

        // The roaster restarts and comes back at 35 %: the new connection holds nothing of the old one, starts
        // read-only, and the first step after the grant goes from the roaster's own reading.
        peer.reset();
        // Lost once its failed reads pass the tolerance: no longer connected, nor only unsteady.
        {
            QDeadlineTimer lost(wait_ms(90000));
            for (;;) {
                const QString conn = s.call(req("find", "operateConnection"))["text"].toString();
                if (!conn.contains(CONNECTED) && !conn.contains(QStringLiteral("통신 불안정"))) break;
                QVERIFY2(!lost.hasExpired(), qPrintable(conn));
                QTest::qWait(100);
            }
        }
        peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"), QStringList{"tcp", "--port", QString::number(port)});
        set_bt(189);
        hold(35);
        mirror(true);
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(60000)}}), wait_ms(60000)));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", OFF}})));
        if (!step(QStringLiteral("reconnected, the roaster at 35 %"), 35, QStringLiteral("권장 60%"), {}, 0, {})) return;
        QVERIFY(toggle_to(ON));
        QVERIFY(key("]"));
        if (!step(QStringLiteral("grant, step from the new connection's 35 %"), 40, QStringLiteral("요청 40%"), {40}, 0, {{40, "submitted"}})) return;
        QVERIFY(ok(req("click", "*", {{"match", QStringLiteral("자동값으로 되돌리기")}})));
        if (!step(QStringLiteral("back to the plan again"), 60, QStringLiteral("요청 60%"), {60}, 0, {{60, "submitted"}})) return;

        // The pause row: heat off now, 40 % due in 10 s of roast.
        QVERIFY(show_bt(191));
        if (!step(QStringLiteral("heat pause starts"), 0, QStringLiteral("요청 0%"), {0}, 0, {{0, "submitted"}})) return;
        // The roaster hangs in the last seconds before the resume and stays silent past it: whether its reads
        // have failed by then or one is still outstanding, the pause is cut, not resumed (the operation's own
        // tests hold the two cases apart on virtual time). The tag is watched in the program: a client polling
        // the window on a loaded machine can miss a state shown for a second.
        QVERIFY(ok(req("wait", "controlTag", {{"pattern", QStringLiteral("남은 [12]초")}, {"timeout_ms", wait_ms(20000)}}),
                   wait_ms(20000)));
        peer->command(Json{{"op", "stall"}, {"seconds", 5}});
        QVERIFY(ok(req("wait", "operateConnection", {{"text", QStringLiteral("통신 불안정")}, {"contains", true},
                                                     {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(40000)}}), wait_ms(40000)));
        QVERIFY(show_bt(193));
        if (!step(QStringLiteral("pause cut by a stall"), 0, QStringLiteral("요청 0%"), {}, 0, {})) return;

        QVERIFY(key("]"));
        if (!step(QStringLiteral("step after the cut"), 5, QStringLiteral("요청 5%"), {5}, 0, {{5, "submitted"}})) return;

        // DROP: the roaster refuses the heat-off, which ends the grant; the band tells the operator, and the
        // next grant sends it again.
        auto band_says = [&](const QString& text) {
            const QJsonArray texts = s.call(req("texts", {}))["texts"].toArray();
            return std::any_of(texts.begin(), texts.end(), [&](const QJsonValue& t) { return t["text"].toString().contains(text); });
        };
        const QString refused_off = QStringLiteral("배출 후 화력 끄기를 로스터기가 받지 않았습니다");
        peer->command(Json{{"op", "refuse_writes"}, {"count", 1}});
        QVERIFY(key("D"));
        QVERIFY(ok(req("wait", "remoteToggle", {{"text", OFF}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        if (!step(QStringLiteral("DROP, heat-off refused"), 5, QStringLiteral("권장 0%"), {}, 1, {{0, "failed"}})) return;
        QVERIFY2(band_says(refused_off), "the band does not say the heat-off was refused");
        QVERIFY(toggle_to(ON));
        if (!step(QStringLiteral("grant, heat-off sent again"), 0, QStringLiteral("요청 0%"), {0}, 0, {{0, "submitted"}})) return;
        QVERIFY2(!band_says(refused_off), "the band still says the heat-off was refused");

        QVERIFY(finish_and_save(s));
        gather();
        QCOMPARE(taken, std::vector<int>{});
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);

        // The saved log, step by step, in the order the steps ran.
        const RoastLog log = saved_log(home);
        std::vector<std::pair<QString, HeatLog>> want;
        for (const StepRecord& r : steps) want.emplace_back(r.name, r.want_log);
        std::vector<QString> texts;
        QStringList mismatches = match_heat_log(log, want, texts);
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i].log = texts[i];
        // The pause row's record says why its resume was never sent.
        const Json fired = log.plan.is_object() ? log.plan.value("fired_steps", Json::array()) : Json::array();
        QString cut;
        for (const Json& f : fired)
            if (f.contains("pause_resume_due_at")) cut = QString::fromStdString(f.value("pause_cancel_reason", std::string("not cancelled")));
        if (cut != QLatin1String("disconnected")) mismatches << QStringLiteral("step \"pause cut by a stall\": pause %1").arg(cut);
        for (StepRecord& r : steps)
            if (r.name == QLatin1String("pause cut by a stall")) r.log = QStringLiteral("— (pause cancelled: %1)").arg(cut);

        std::fprintf(stdout, "step | peer heat register (read-back) | heat row (held · line · tag) | log\n");
        for (const StepRecord& r : steps)
            std::fprintf(stdout, "%s | %d (%d) | %s · %s · %s | %s\n", qPrintable(r.name), r.reg, r.readback, qPrintable(r.value),
                         qPrintable(r.line.isEmpty() ? QStringLiteral("—") : r.line), qPrintable(r.tag), qPrintable(r.log));
        std::fflush(stdout);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
    }
};

// The same roaster answering each write 0.4 s late (a gateway, a serial line) with a read-back that follows its
// set value over 3 s: presses queued behind a late step, presses while the read-back is on its way, and ] ] D.
// At every step the roaster's heat, the row and the saved log agree; DROP leaves the roaster at the heat-off.
class AppLateRoasterBatchTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void late_answers_and_a_lagging_read_back_through_a_batch()
    {
        if (!test::python_has(QStringLiteral("pymodbus")))
            QSKIP("python3-pymodbus is not installed (scripts/setup installs it)");
        auto peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"), QStringList{"tcp"});
        auto set_bt = [&](int bt) { set_peer_bt(*peer, bt); };
        auto reg = [&](int address) {
            return peer->command(Json{{"op", "get"}, {"unit", 1}, {"table", "hr"}, {"address", address}, {"count", 1}})
                .at("values").at(0).get<int>();
        };
        peer->command(Json{{"op", "set"}, {"unit", 1}, {"table", "hr"}, {"address", HEAT_REGISTER}, {"values", {20, 20}}});
        peer->command(Json{{"op", "follow"}, {"unit", 1}, {"table", "hr"}, {"from", HEAT_REGISTER}, {"to", HEAT_READBACK_REGISTER}, {"seconds", 3}});
        peer->command(Json{{"op", "write_delay"}, {"seconds", 0.4}});
        set_bt(150);

        QTemporaryDir home;
        const fs::path home_path(home.path().toStdString());
        register_roaster(home_path, peer->port(), true, 30);
        {
            PresetFields f;
            f.name = QStringLiteral("늦은 응답 배치");
            f.roaster_id = QStringLiteral("remote-modbus");
            f.roaster_name = QStringLiteral("원격 화력 장치");
            PlanAdjust adjust;
            adjust.schedule = ControlSchedule({ControlStep(StepTrigger::START, std::nullopt, 60)});
            f.adjust = adjust;
            PresetStore(home_path / "presets").save(RoastPreset::create(f));
        }
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "remote-modbus"}, env_for(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return call_ok(s, r, timeout_ms); };
        auto key = [&](const char* k) { return ok(req("key", "operate_screen", {{"key", QString::fromLatin1(k)}})); };
        std::vector<int> taken;
        auto gather = [&] {
            const Json reply = peer->command(Json{{"op", "writes"}});
            for (const Json& w : reply.at("writes")) taken.push_back(w.at(3).get<int>());
        };
        struct Step {
            QString name;
            int reg = -1, readback = -1;
            HeatRow row;
            std::vector<int> writes;
            std::vector<double> want_log;   // heat records this step adds, each "submitted"
            QString log;
        };
        std::vector<Step> steps;
        // The roaster settles at `heat` (register and read-back), the row shows it, then two more seconds of
        // roast for anything still on its way; the roaster took `writes` since the last step.
        auto settle = [&](const QString& name, int heat, std::vector<int> writes, std::vector<double> log) {
            const QString want = QString::number(heat) + QLatin1Char('%');
            QDeadlineTimer deadline(wait_ms(30000));
            while (!(reg(HEAT_REGISTER) == heat && reg(HEAT_READBACK_REGISTER) == heat && heat_row(s).value == want)) {
                if (deadline.hasExpired()) break;
                QTest::qWait(50);
            }
            const int from = roast_clock_s(s);
            while (!deadline.hasExpired() && roast_clock_s(s) < from + 2) QTest::qWait(50);
            gather();
            Step st{name, reg(HEAT_REGISTER), reg(HEAT_READBACK_REGISTER), heat_row(s), taken, std::move(log), {}};
            taken.clear();
            const bool agree = st.reg == heat && st.readback == heat && st.row.value == want && st.writes == writes;
            steps.push_back(st);
            if (!agree)
                QTest::qFail(qPrintable(QStringLiteral("step \"%1\": roaster %2 (read-back %3), row %4, took %5; want %6, took %7")
                                            .arg(name).arg(st.reg).arg(st.readback).arg(st.row.value)
                                            .arg(QString::fromStdString(Json(st.writes).dump())).arg(heat)
                                            .arg(QString::fromStdString(Json(writes).dump()))),
                             __FILE__, __LINE__);
            return agree;
        };
        // Waits until the roaster's register holds `heat` while its read-back is still on its way there.
        auto taken_not_read_back = [&](int heat) {
            QDeadlineTimer deadline(wait_ms(20000));
            while (!deadline.hasExpired()) {
                if (reg(HEAT_REGISTER) == heat) return reg(HEAT_READBACK_REGISTER) != heat;
                QTest::qWait(20);
            }
            return false;
        };

        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());
        QVERIFY(ok(req("key", "presetCombo", {{"key", "Down"}})));
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(show_bt_on(s, set_bt, 150));
        QVERIFY(key("C"));
        QVERIFY(show_bt_on(s, set_bt, 120));
        QVERIFY(toggle_remote_to(s, REMOTE_ON));
        if (!settle(QStringLiteral("charged, granted"), 20, {}, {})) return;

        // Two presses, the first answered late: the second goes from the first's value once the roaster took it.
        QVERIFY(key("]"));
        QVERIFY(key("]"));
        if (!settle(QStringLiteral("] ] with the first answered late"), 30, {25, 30}, {25, 30})) return;

        // Presses while the read-back is still on its way to the value the roaster took: from the value taken.
        QVERIFY(key("]"));
        QVERIFY(taken_not_read_back(35));
        QVERIFY(key("]"));
        if (!settle(QStringLiteral("] while the read-back climbs to 35"), 40, {35, 40}, {35, 40})) return;
        QVERIFY(key("["));
        QVERIFY(taken_not_read_back(35));
        QVERIFY(key("["));
        if (!settle(QStringLiteral("[ while the read-back falls to 35"), 30, {35, 30}, {35, 30})) return;

        // ] ] D: the step on its way is taken, the one queued behind it never goes, the heat-off does.
        QVERIFY(key("]"));
        QVERIFY(key("]"));
        QVERIFY(key("D"));
        if (!settle(QStringLiteral("] ] D"), 0, {35, 0}, {35, 0})) return;

        QVERIFY(finish_and_save(s));
        gather();
        QCOMPARE(taken, std::vector<int>{});
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);

        std::vector<std::pair<QString, HeatLog>> want;
        for (const Step& st : steps) {
            HeatLog records;
            for (double v : st.want_log) records.emplace_back(v, "submitted");
            want.emplace_back(st.name, records);
        }
        std::vector<QString> texts;
        const QStringList mismatches = match_heat_log(saved_log(home), want, texts);
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i].log = texts[i];
        std::fprintf(stdout, "step | peer heat register (read-back) | heat row (held · line · tag) | taken | log\n");
        for (const Step& st : steps)
            std::fprintf(stdout, "%s | %d (%d) | %s · %s · %s | %s | %s\n", qPrintable(st.name), st.reg, st.readback,
                         qPrintable(st.row.value), qPrintable(st.row.line), qPrintable(st.row.tag),
                         Json(st.writes).dump().c_str(), qPrintable(st.log));
        std::fflush(stdout);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
    }
};

KT_TEST_CLASS(AppRemoteControlTest)
KT_TEST_LABELS(AppRemoteControlTest, peer)
KT_TEST_CLASS(AppWholeBatchTest)
KT_TEST_LABELS(AppWholeBatchTest, peer)
KT_TEST_CLASS(AppLateRoasterBatchTest)
KT_TEST_LABELS(AppLateRoasterBatchTest, peer)
#include "tst_app_remote_control.moc"
