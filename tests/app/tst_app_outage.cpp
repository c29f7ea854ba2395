// The real binary through a batch on a heating Modbus TCP device that hangs for 60 s (connections accepted,
// nothing answered) and is then killed for 25 s: the header never says connected before a read works, a
// silenced disconnection alarm stays silenced (also when it returns soon after the connection came back),
// the saved log holds no samples across the outages, and neither the live graph nor the finished batch's
// graph on the dashboard draws a line across them, in BT or in the rate of rise.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "roasters/profile_store.h"
#include "catalog/startup_hooks.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"
#include "ui/kit/theme.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <cmath>

using kt::test::req;
using kt::test::wait_ms;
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

// BT heats from `from` at a quarter of a degree per second, as the drum after the charge's dip.
void heat_from(test::JsonPeer& peer, double from)
{
    peer.command(Json{{"op", "ramp"}, {"unit", 1}, {"table", "hr"}, {"address", 0}, {"from", from}, {"per_s", 0.25}});
}

bool near_colour(QRgb px, QRgb c)
{
    return std::abs(qRed(px) - qRed(c)) + std::abs(qGreen(px) - qGreen(c)) + std::abs(qBlue(px) - qBlue(c)) < 40;
}

// Widths of the runs of pixel columns without the colour between its first and last column: where a curve of
// that colour stops and starts again. Runs narrower than four columns (antialiasing, the dot) are left out.
QList<int> column_gaps(const QImage& img, QRgb colour)
{
    QList<int> gaps;
    int last = -1;
    for (int x = 0; x < img.width(); ++x) {
        bool hit = false;
        for (int y = 0; y < img.height() && !hit; ++y) hit = near_colour(img.pixel(x, y), colour);
        if (!hit) continue;
        if (last >= 0 && x - last - 1 >= 4) gaps.append(x - last - 1);
        last = x;
    }
    return gaps;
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
        // A screen of 1440 x 900, so that the window and its graphs have the size an operator sees.
        const QString screen = home.filePath(QStringLiteral("screen.json"));
        {
            QFile f(screen);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"({"screens": [{"name": "main", "x": 0, "y": 0, "width": 1440, "height": 900, "logicalDpi": 96}]})");
        }
        QProcessEnvironment env = app_environment(home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screen);
        UiDriverSession s(binary(), {"--lang", "ko", "--roaster", "hanging-modbus"}, env);
        QVERIFY2(s.start(), qPrintable(s.error()));
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return s.call(r, timeout_ms + 5000)["ok"].toBool(); };
        auto find = [&s](const QString& name) { return s.call(req("find", name)); };
        // The roast clock (real time on a real device, moving with the samples) on by at least `ahead` seconds.
        auto roast_for = [&](int ahead) {
            const int from = shown_seconds(find(QStringLiteral("readoutTime"))["text"].toString());
            if (from < 0) return false;
            const int until = (from + ahead + 9) / 10 * 10;
            const QString prefix = QStringLiteral("%1:%2").arg(until / 60).arg((until % 60) / 10);
            const int ms = ahead * 1000 + wait_ms(20000);
            return ok(req("wait", "readoutTime", {{"text", prefix}, {"contains", true}, {"timeout_ms", ms}}), ms);
        };
        auto click_silence = [&] {
            return ok(req("wait", "silence_disconnected", {{"timeout_ms", wait_ms(30000)}}), wait_ms(30000))
                   && find(QStringLiteral("silence_disconnected"))["enabled"].toBool()
                   && ok(req("click", "silence_disconnected"));
        };
        auto silenced = [&] { return !find(QStringLiteral("silence_disconnected"))["enabled"].toBool(); };
        // Watching the header for `ms`: false when it said connected meanwhile.
        auto never_connected_for = [&](int ms) {
            return !ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", ms}}), ms);
        };

        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool());
        QVERIFY(ok(req("wait", "readoutBt", {{"text", QStringLiteral("150.0")}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QElapsedTimer heating;
        heating.start();
        heat_from(*peer, 120.0);
        QVERIFY(roast_for(20));   // past the turning point: a rate of rise is drawn before the hang

        // The hang: every reconnect is accepted by the device and never answered.
        QElapsedTimer hang;
        hang.start();
        peer->command(Json{{"op", "stall"}, {"seconds", 60}});
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"not", true},
                                                     {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        QVERIFY(ok(req("wait", "readoutRor", {{"text", QStringLiteral("—")}})));   // no rate without a BT
        QVERIFY(click_silence());
        QTRY_VERIFY_WITH_TIMEOUT(silenced(), wait_ms(5000));
        // Until the hang ends, the header never says connected, and the alarm stays silenced.
        const int rest_ms = int(60000 - hang.elapsed()) - 2000;
        QVERIFY(rest_ms > 10000);
        QVERIFY2(never_connected_for(rest_ms), "the header said connected while the device answered nothing");
        QVERIFY(silenced());
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(40000)}}), wait_ms(40000)));
        QVERIFY(roast_for(5));

        // The kill, a few seconds after the connection came back: the device is gone for 25 s, then answers
        // again on the same port. The same alert returning this soon is a flap: it comes back silenced.
        peer.reset();
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"not", true},
                                                     {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        QVERIFY(ok(req("wait", "silence_disconnected", {{"timeout_ms", wait_ms(30000)}}), wait_ms(30000)));
        QVERIFY(silenced());
        QElapsedTimer gone;
        gone.start();
        QVERIFY(never_connected_for(int(25000 - gone.elapsed())));
        QVERIFY(silenced());
        peer = std::make_unique<test::JsonPeer>(test::peer_script("modbus_peer.py"),
                                                QStringList{"tcp", "--port", QString::number(port)});
        set_temperatures(*peer);
        heat_from(*peer, 120.0 + 0.25 * double(heating.elapsed()) / 1000.0);
        QVERIFY(ok(req("wait", "operateConnection", {{"text", CONNECTED}, {"contains", true}, {"timeout_ms", wait_ms(40000)}}), wait_ms(40000)));
        QVERIFY(roast_for(10));

        // The graph, live and then as the dashboard shows the finished batch: the curves stop at both outages
        // and start again after them. The dashboard's graph is short, and its event chips cover BT there; its
        // rate of rise, a centred slope that stays finite on the empty samples, is the curve checked.
        const QString shots = qEnvironmentVariable("KT_SHOTS_DIR", home.path());
        auto outages_drawn_as_gaps = [&](const QString& file, const QStringList& tokens) -> QString {
            const QString png = QDir(shots).filePath(file);
            if (!s.call(req("grab", "roastGraph", {{"path", png}}))["ok"].toBool()) return QStringLiteral("no graph to grab");
            const QImage img(png);
            for (const QString& token : tokens) {
                const QList<int> gaps = column_gaps(img, theme::qcolor(theme::color(token)).rgb());
                if (gaps.size() < 2) return QStringLiteral("%1 in %2: %3 gaps").arg(token, png).arg(gaps.size());
            }
            return {};
        };
        QVERIFY(ok(req("key", "operate_screen", {{"key", "D"}})));
        const QString finish = QStringLiteral("배치 완료 · 저장");
        QVERIFY(ok(req("wait", "operate_screen/primary", {{"match", finish}})));
        QString fault = outages_drawn_as_gaps(QStringLiteral("outage-live.png"), {QStringLiteral("EMBER"), QStringLiteral("GREEN")});
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QVERIFY(ok(req("click", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        fault = outages_drawn_as_gaps(QStringLiteral("outage-dashboard.png"), {QStringLiteral("GREEN")});
        QVERIFY2(fault.isEmpty(), qPrintable(fault));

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
