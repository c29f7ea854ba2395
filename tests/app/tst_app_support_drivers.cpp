// The real binary in support mode: the S7 template against the node-snap7 peer and the WebSocket template
// against the websockets peer are found in the wizard, pass their read tests, are saved as tested roasters
// and connect from the dashboard.
#include "devices/line_peer.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
using namespace kt;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }
QString peers_dir() { return QDir(QStringLiteral(KT_SOURCE_ROOT_DIR)).filePath(QStringLiteral("tests/peers")); }


// True only when the program starts, ends within the limits and returns 0. A program that isn't
// installed gives false instead of failing the test, so callers can use this as a probe; on a
// timeout the QProcess destructor kills what is still running.
bool runs(const QString& program, const QStringList& args, const QString& dir = {})
{
    QProcess p;
    // Node resolves a require() in -e code from the working directory, so the node-snap7 probe has
    // to run inside the peer's own folder.
    if (!dir.isEmpty()) p.setWorkingDirectory(dir);
    p.start(program, args);
    return p.waitForStarted(wait_ms(10000)) && p.waitForFinished(wait_ms(30000)) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// Both rows take the same route through the wizard and differ only in peer, search word, proposed
// name and expected reading. The driver column is consulted only before the app starts; every step
// after that is shared.
class AppSupportDriversTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each bt text follows from what the test later loads into the peer, so the two must change
    // together.
    void registered_and_read_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("bt");
        QTest::newRow("S7 on node-snap7") << "s7" << "S7" << "Siemens S7 PLC" << "BT: 200.0 °C";
        QTest::newRow("WebSocket JSON") << "websocket" << "WebSocket" << "WebSocket JSON Roaster controller" << "BT: 201.5 °C";
    }
    void registered_and_read()
    {
        QFETCH(QString, driver);
        QFETCH(QString, search);
        QFETCH(QString, name);
        QFETCH(QString, bt);
        // Declared before the app session and so destroyed after it: the peer outlives the app
        // that is connected to it.
        test::PeerProcess peer;
        if (driver == QLatin1String("s7")) {
            const QString dir = QDir(peers_dir()).filePath(QStringLiteral("s7"));
            // QSKIP leaves only the current row, so the other driver is still tested.
            if (!runs(QStringLiteral("node"), {QStringLiteral("-e"), QStringLiteral("require('node-snap7')")}, dir))
                QSKIP("node or node-snap7 is missing in tests/peers/s7 (scripts/setup installs both)");
            QVERIFY(peer.start(QStringLiteral("node"), {QDir(dir).filePath(QStringLiteral("s7_peer.js"))}));
        } else {
            if (!runs(QStringLiteral(KT_PYTHON), {QStringLiteral("-c"), QStringLiteral("import websockets")}))
                QSKIP("python3-websockets is not installed (scripts/setup installs it)");
            QVERIFY(peer.start(QStringLiteral(KT_PYTHON), {QDir(peers_dir()).filePath(QStringLiteral("ws_peer.py"))}));
        }
        // The peer reports its port on its output; that number is typed into the wizard and looked
        // for in the saved file.
        const auto port_line = peer.port_line();
        QVERIFY2(port_line.has_value(), peer.stderr_text().constData());
        const int port = port_line->at("port").get<int>();
        // The values are set before the app connects, so the first read already finds them. The
        // hex holds two big-endian 16-bit words: 00c8 is 200, the BT this row expects, and 00b4 is
        // 180.
        if (driver == QLatin1String("s7"))
            QVERIFY(peer.command(Json{{"set", {{"area", "DB"}, {"db", 1}, {"start", 0}, {"hex", "00c800b4"}}}}));   // 200, 180
        else
            QVERIFY(peer.command(Json{{"data", {{"BT", 201.5}, {"ET", 180}}}}));

        // An empty home per row is what lets the test expect exactly one roaster file after
        // saving.
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KALVO_TVL_HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KALVO_SUPPORT_MODE"), QStringLiteral("1"));
        UiDriverSession s(binary(), {"--lang", "ko"}, env);
        QVERIFY2(s.start(), qPrintable(s.error()));
        // The call waits 5 s longer than the step itself, so a step that times out can still
        // report its own failure. Steps with a longer timeout_ms pass the same value here.
        auto ok = [&s](const QJsonObject& r, int timeout_ms = wait_ms(10000)) { return s.call(r, timeout_ms + 5000)["ok"].toBool(); };
        // Buttons are found by their Korean captions, which is why the app is started with --lang
        // ko.
        auto next = [&] { return ok(req("click", "roasterWizard/*", {{"match", QStringLiteral("다음")}})); };
        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 s.output().constData());

        QVERIFY(ok(req("click", "*", {{"match", QStringLiteral("+ 로스터기 추가")}})));
        QVERIFY(ok(req("wait", "roasterWizard")));
        QVERIFY(ok(req("type", "catalogSearch", {{"text", search}, {"enter", false}})));
        // The entry is chosen by position in the filtered list, so a change in its rows can shift
        // the choice; the wait for roasterName below then fails.
        QVERIFY(ok(req("key", "catalogList", {{"key", "Down"}})));
        QVERIFY(ok(req("key", "catalogList", {{"key", "Down"}})));
        QVERIFY(next());
        // Every control of the template is unavailable until the site's staff fill it in.
        QVERIFY(ok(req("wait", "entryDescription", {{"text", QStringLiteral("화력 미지원 · 배기 미지원 · 드럼 속도 미지원")},
                                                    {"contains", true}})));
        // The load and the method chosen here come back in the dashboard button's caption, which
        // is matched at the end.
        QVERIFY(ok(req("type", "maxLoad", {{"text", "500"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("key", "method", {{"key", "Down"}})));
        QVERIFY(ok(req("type", "field_host", {{"text", "127.0.0.1"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("type", "field_port", {{"text", QString::number(port)}, {"replace", true}, {"enter", false}})));
        // Polls until the field shows the whole port, so Next isn't pressed on a partly typed
        // number.
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "field_port"))["text"].toString() == QString::number(port), wait_ms(5000));
        QVERIFY(next());
        QVERIFY(ok(req("click", "readTest")));
        QVERIFY2(ok(req("wait", "testResult", {{"text", QStringLiteral("읽기 시험 성공")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 qPrintable(s.call(req("find", "testResult"))["text"].toString()));
        // The success text alone doesn't show which values were read; the BT figure ties the
        // result to this peer.
        QVERIFY(s.call(req("find", "testResult"))["text"].toString().contains(bt));
        QVERIFY(next());
        QVERIFY(ok(req("wait", "roasterName", {{"text", name}})));
        QVERIFY(ok(req("click", "roasterWizard/*", {{"match", QStringLiteral("저장")}})));
        // The folder is read only once the wizard is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!s.call(req("find", "roasterWizard"))["ok"].toBool(), wait_ms(5000));

        // Saved tested, with the peer's address.
        const QDir roasters(home.filePath(QStringLiteral("roasters")));
        const QStringList files = roasters.entryList({"*.json"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile file(roasters.filePath(files.first()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
        // A missing or null time isn't a string, so a roaster saved untested fails here.
        QVERIFY2(stored.value(QStringLiteral("connection_tested_at")).isString(), qPrintable(files.first()));
        // Searches the JSON text for the digits, whichever key holds the port and whether it is
        // stored as a number or a string.
        QVERIFY(QJsonDocument(stored).toJson().contains(QByteArray::number(port)));

        // The dashboard offers it, marked as outside the list, and connects to the peer.
        QVERIFY(ok(req("click", "roasterButton", {{"match", name + QStringLiteral("\n직화식 · 최대 500 g\n목록 외 기기")}})));
        // The label already said connected before the wizard was opened, so the roaster's name
        // must be part of the match.
        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨 · ") + name}, {"contains", true},
                                                    {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 qPrintable(s.call(req("find", "connectionLabel"))["text"].toString()));
        QVERIFY(ok(req("close", "main_window")));
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppSupportDriversTest)
KT_TEST_LABELS(AppSupportDriversTest, peer)
#include "tst_app_support_drivers.moc"
