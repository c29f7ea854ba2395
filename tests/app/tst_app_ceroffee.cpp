// The real binary with the fake CEROFFEE roaster: a CRF-800 registered in the wizard without support mode,
// started through the program dialog (the CS PH01 rewritten on the roaster), charged and ejected by the
// roaster's own modes; and a CRF-1600 answering a CRF-800 entry, refused by name at every connect.
#include "devices/peer_process.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <cmath>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
using namespace kt;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }

QProcessEnvironment env_for(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("KALVO_SUPPORT_MODE"));
    return env;
}


const QString MISMATCH = QStringLiteral("세로피 모델 불일치 · 설정 CRF-800 / 연결 CRF-1600");
const QString EJECT_ALLOW = QStringLiteral("이 연결에서 배출을 허용합니다");

// A frame the fake received: its letters between STX and ETX, and the fake's clock.
struct Frame {
    QString text;
    double t = 0.0;
};

std::vector<Frame> frames_of(test::JsonPeer& peer)
{
    std::vector<Frame> out;
    const Json reply = peer.command(Json{{"cmd", "frames"}});
    for (const Json& f : reply["frames"]) {
        const QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(f["hex"].get<std::string>()));
        out.push_back({QString::fromLatin1(b.mid(1, b.size() - 2)), f["t"].get<double>()});
    }
    return out;
}

// The time of the first status poll at or after frame index `from`: the first poll to see a mode set then.
double first_poll_from(const std::vector<Frame>& frames, std::size_t from)
{
    for (std::size_t i = from; i < frames.size(); ++i)
        if (frames[i].text == QLatin1String("O")) return frames[i].t;
    return NAN;
}

} // namespace

class AppCeroffeeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<UiDriverSession> _s;
    std::unique_ptr<test::JsonPeer> _peer;
    std::unique_ptr<QTemporaryDir> _home_dir;
    QTemporaryDir& home() { return *_home_dir; }

    bool ok(const QJsonObject& request, int timeout_ms = wait_ms(10000)) { return _s->call(request, timeout_ms + 5000)["ok"].toBool(); }
    QJsonObject find(const QString& name, const QString& match = {})
    {
        return _s->call(match.isEmpty() ? req("find", name) : req("find", name, {{"match", match}}));
    }
    bool wizard_next() { return ok(req("click", "roasterWizard/*", {{"match", QStringLiteral("다음")}})); }
    std::size_t frames_so_far() { return _peer->command(Json{{"cmd", "state"}})["frames"].get<std::size_t>(); }
    void set_fields(const Json& fields) { _peer->command(Json{{"cmd", "set"}, {"fields", fields}}); }
    bool received(const QString& text)
    {
        for (const Frame& f : frames_of(*_peer))
            if (f.text == text) return true;
        return false;
    }

    // The fake roaster answering as the model code ("0" CRF-800, "1" CRF-1600), waiting in mode 51 with its
    // CS program's PH01 at 160 °C; the binary on the simulator, as a fresh install starts.
    void start(const std::string& model)
    {
        if (!QFile::exists(QStringLiteral(KT_PYTHON))) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
        _home_dir = std::make_unique<QTemporaryDir>();
        _peer = std::make_unique<test::JsonPeer>(test::peer_script("fake_ceroffee.py"), QStringList{});
        _peer->command(Json{{"cmd", "device"}, {"model", model}});
        _peer->command(Json{{"cmd", "record"}, {"slot", "B"}, {"ph01", 160}, {"trigger", 140}});
        set_fields(Json{{"mode", "51"}, {"tempSensor1", "168"}});
        _s = std::make_unique<UiDriverSession>(binary(), QStringList{"--lang", "ko"}, env_for(home().path()));
        QVERIFY2(_s->start(), qPrintable(_s->error()));
        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 _s->output().constData());
    }

    // The wizard from the dashboard: the CRF-800 entry found by search, 800 g, the first heating method,
    // the fake's address, the read test until `result` shows, saved under the entry's name.
    void register_crf800(const QString& result)
    {
        QVERIFY(ok(req("click", "*", {{"match", QStringLiteral("+ 로스터기 추가")}})));
        QVERIFY(ok(req("wait", "roasterWizard")));
        QVERIFY(ok(req("type", "catalogSearch", {{"text", "CRF-800"}, {"enter", false}})));
        QVERIFY(ok(req("key", "catalogList", {{"key", "Down"}})));   // the brand row
        QVERIFY(ok(req("key", "catalogList", {{"key", "Down"}})));   // its one model
        QVERIFY(wizard_next());
        QVERIFY(ok(req("wait", "entryDescription", {{"text", QStringLiteral("세로피 CRF-800")}, {"contains", true}})));
        QVERIFY(ok(req("type", "maxLoad", {{"text", "800"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("key", "method", {{"key", "Down"}})));
        QVERIFY(ok(req("type", "field_host", {{"text", "127.0.0.1"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("type", "field_port", {{"text", QString::number(_peer->port())}, {"replace", true}, {"enter", false}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("field_port"))["text"].toString() == QString::number(_peer->port()), wait_ms(5000));
        QVERIFY(wizard_next());
        QVERIFY(ok(req("wait", "readTest")));
        QVERIFY(ok(req("click", "readTest")));
        QVERIFY2(ok(req("wait", "testResult", {{"text", result}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)),
                 qPrintable(find(QStringLiteral("testResult"))["text"].toString()));
        QVERIFY(wizard_next());
        QVERIFY(ok(req("wait", "roasterName", {{"text", QStringLiteral("세로피 CRF-800")}})));
        QVERIFY(ok(req("click", "roasterWizard/*", {{"match", QStringLiteral("저장")}})));
        QTRY_VERIFY_WITH_TIMEOUT(!find(QStringLiteral("roasterWizard"))["ok"].toBool(), wait_ms(5000));
        QCOMPARE(QDir(home().filePath("roasters")).entryList({"*.json"}, QDir::Files).size(), 1);
        // Listed for everyone: the dashboard offers it at once.
        QVERIFY(ok(req("click", "roasterButton", {{"match", QStringLiteral("세로피 CRF-800\n직화식 · 최대 800 g")}})));
    }

private Q_SLOTS:
    void cleanup()
    {
        _s.reset();
        _peer.reset();
        _home_dir.reset();
    }

    void a_crf800_from_the_wizard_to_the_roasters_discharge()
    {
        start("0");
        register_crf800(QStringLiteral("읽기 시험 성공"));
        QVERIFY(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨 · 세로피 CRF-800")}, {"contains", true},
                                                   {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));

        // The start dialog reads the roaster's programs; the plan's PH01 goes to the roaster before the start.
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY(ok(req("wait", "ceroffee_program_note", {{"text", QStringLiteral("CS · 로스터기 PH01 160°C")}, {"contains", true}})));
        const QJsonObject send = find(QStringLiteral("ceroffee_send_ph01"));
        QVERIFY2(send["checked"].toBool() && send["enabled"].toBool(), qPrintable(send["text"].toString()));
        QVERIFY(!find(QStringLiteral("ceroffee_start_ok"))["enabled"].toBool());
        QVERIFY(ok(req("click", "ceroffee_allow_start")));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("ceroffee_start_ok"))["enabled"].toBool(), wait_ms(5000));
        QVERIFY(ok(req("click", "ceroffee_start_ok")));
        QVERIFY(ok(req("wait", "operate_screen")));
        QTRY_VERIFY_WITH_TIMEOUT(_peer->command(Json{{"cmd", "state"}})["fields"]["mode"] == "01", wait_ms(15000));
        QStringList sent;
        for (const Frame& f : frames_of(*_peer))
            if (f.text != QLatin1String("O") && !f.text.startsWith(QLatin1Char('B')) && f.text != QLatin1String("A")
                && f.text != QLatin1String("u"))
                sent << (f.text.startsWith(QLatin1Char('W')) ? f.text.left(11) : f.text);
        // The dialog's read, then the one-shot rewrite: read, write, activate, read back, start.
        const QString order = sent.join(QLatin1Char(' '));
        QVERIFY2(order.endsWith(QStringLiteral("RB RC RB W0000000170 gB RB GB00")), qPrintable(order));
        QCOMPARE(_peer->command(Json{{"cmd", "frames"}})["violations"].size(), std::size_t(0));

        // Heat and eject allowed while the roaster preheats; nothing is sent before its first segment.
        QVERIFY(ok(req("click", "operate_screen/*", {{"match", EJECT_ALLOW}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("operate_screen/*"), EJECT_ALLOW)["checked"].toBool(), wait_ms(5000));
        if (!find(QStringLiteral("remoteChoice_heat"))["checked"].toBool()) QVERIFY(ok(req("click", "remoteChoice_heat")));
        QVERIFY(ok(req("click", "remoteToggle")));
        set_fields(Json{{"mode", "02"}});
        const std::size_t at02 = frames_so_far();
        QTRY_VERIFY_WITH_TIMEOUT(!std::isnan(first_poll_from(frames_of(*_peer), at02 + 1)), wait_ms(10000));
        QVERIFY(find(QStringLiteral("event_CHARGE"))["text"].toString().contains(QStringLiteral("누르기")));

        // Mode 3: the beans are in. CHARGE is the roaster's, and the plan's heat reaches it.
        const std::size_t at03 = frames_so_far();
        set_fields(Json{{"mode", "03"}, {"tempSensor1", "150"}});
        QVERIFY(ok(req("wait", "event_CHARGE", {{"text", QStringLiteral("누르기")}, {"contains", true}, {"not", true}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("remoteToggle"))["text"].toString() == QStringLiteral("원격 제어 켜짐"), wait_ms(10000));
        auto heat_frames = [this] {
            std::vector<Frame> out;
            for (const Frame& f : frames_of(*_peer))
                if (f.text.startsWith(QLatin1Char('P'))) out.push_back(f);
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!heat_frames().empty(), wait_ms(15000));
        QVERIFY(ok(req("wait", "event_DROP", {{"text", QStringLiteral("배출 요청 · 기기 확인 후 기록")}, {"contains", true}})));
        for (int bt = 151; bt <= 156; ++bt) {
            const std::size_t n = frames_so_far();
            set_fields(Json{{"tempSensor1", std::to_string(bt)}, {"mode", bt < 154 ? "03" : "05"}});
            QTRY_VERIFY_WITH_TIMEOUT(!std::isnan(first_poll_from(frames_of(*_peer), n + 1)), wait_ms(10000));
        }

        // DROP asks the roaster to eject; the roaster takes its time to report the discharge.
        _peer->command(Json{{"cmd", "fault"}, {"no_eject", true}});
        QVERIFY(ok(req("key", "operate_screen", {{"key", "D"}})));
        QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("Z00")), wait_ms(10000));
        QVERIFY(ok(req("wait", "event_DROP", {{"text", QStringLiteral("기기 확인 대기")}, {"contains", true}})));
        const std::size_t before = frames_so_far();
        QTRY_VERIFY_WITH_TIMEOUT(!std::isnan(first_poll_from(frames_of(*_peer), before + 2)), wait_ms(10000));
        QVERIFY2(find(QStringLiteral("event_DROP"))["text"].toString().contains(QStringLiteral("기기 확인 대기")),
                 "DROP was recorded before the roaster reported the discharge");
        const std::size_t at47 = frames_so_far();
        set_fields(Json{{"mode", "47"}});
        const QString finish = QStringLiteral("배치 완료 · 저장");
        QVERIFY(ok(req("wait", "operate_screen/primary", {{"match", finish}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("operate_screen/primary"), finish)["enabled"].toBool(), wait_ms(10000));
        // A few more polls in mode 47, then cooling: no heat goes out after the discharge.
        for (const char* mode : {"47", "48"}) {
            const std::size_t n = frames_so_far();
            set_fields(Json{{"mode", mode}});
            QTRY_VERIFY_WITH_TIMEOUT(!std::isnan(first_poll_from(frames_of(*_peer), n + 1)), wait_ms(10000));
        }
        const std::vector<Frame> all = frames_of(*_peer);
        const double charged = first_poll_from(all, at03);
        const double discharged = first_poll_from(all, at47);
        QVERIFY(!std::isnan(charged) && !std::isnan(discharged));
        for (const Frame& f : heat_frames())
            QVERIFY2(f.t < discharged, qPrintable(QStringLiteral("%1 at %2 s, discharge at %3 s").arg(f.text).arg(f.t).arg(discharged)));

        QVERIFY(ok(req("click", "operate_screen/primary", {{"match", finish}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        const QStringList logs = QDir(home().filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const RoastLog log = read_log(QDir(home().filePath("roasts")).filePath(logs.first()).toStdString());
        const auto charge = log.charge_index();
        const auto drop = log.event_index(RoastEvent::DROP);
        QVERIFY(charge && drop);
        // CHARGE and DROP sit on the samples of the polls that saw modes 3 and 47: their distance is the
        // roaster's, within one poll, and not the key press's.
        const double logged = log.timex[*drop] - log.timex[*charge];
        QVERIFY2(std::abs(logged - (discharged - charged)) < 1.2,
                 qPrintable(QStringLiteral("log %1 s, roaster %2 s").arg(logged).arg(discharged - charged)));
        QVERIFY(ok(req("close", "main_window")));
        QCOMPARE(_s->wait_exit(), 0);
    }

    // The wizard's read test names both models; the roaster saved anyway stays untested, and every connect
    // from the dashboard fails with the same text.
    void a_crf1600_answering_a_crf800_entry()
    {
        start("1");
        register_crf800(MISMATCH);
        QVERIFY(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결 오류 · 세로피 CRF-800")}, {"contains", true},
                                                   {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        const QJsonObject tip = _s->call(req("property", "connectionLabel", {{"property", "toolTip"}}));
        QVERIFY2(tip["value"].toString().contains(MISMATCH), qPrintable(tip["value"].toString()));
        for (const Frame& f : frames_of(*_peer))
            QVERIFY2(f.text == QLatin1String("B00") || f.text == QLatin1String("A") || f.text == QLatin1String("u"),
                     qPrintable(f.text));
    }
};

KT_TEST_CLASS(AppCeroffeeTest)
KT_TEST_LABELS(AppCeroffeeTest, peer)
#include "tst_app_ceroffee.moc"
