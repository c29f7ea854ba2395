// The real binary as an operator meets it, through the ui driver on the simulator: the wheel over the load
// slider or a combo box scrolls the column, a double press keeps CHARGE, a removal asks first (keys and a
// focused button alike), the finish is one Return after DROP, and a typed result is asked about at the close.
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::app_environment;
using kt::test::UiDriverSession;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }

const QString CHARGE_QUESTION = QStringLiteral("투입 기록을 취소할까요? 화력이 다시 예열 제어로 돌아갑니다.");
const QString NOT_PRESSED = QStringLiteral("누르기");

// Seconds shown by a readout as m:ss.
int shown_seconds(const QString& text)
{
    const auto m = QRegularExpression(QStringLiteral("(\\d+):(\\d\\d)")).match(text);
    return m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
}

} // namespace

class AppOperatorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<UiDriverSession> _s;
    QTemporaryDir _home;

    bool ok(const QJsonObject& request, int timeout_ms = wait_ms(10000)) { return _s->call(request, timeout_ms + 5000)["ok"].toBool(); }
    QJsonObject find(const QString& name) { return _s->call(req("find", name)); }
    bool box_shown() { return find(QStringLiteral("qt_msgbox_label"))["visible"].toBool(); }
    bool charged() { return !find(QStringLiteral("event_CHARGE"))["text"].toString().contains(NOT_PRESSED); }

    // Waits inside the program until the roast clock shown has moved on by at least `ahead` seconds of
    // simulated time: the one-second repeat guard counts real time, and at speed 20 40 s pass in 2 s.
    bool let_time_pass(int ahead = 40)
    {
        const int from = shown_seconds(find(QStringLiteral("readoutTime"))["text"].toString());
        if (from < 0) return false;
        const int until = (from + ahead + 9) / 10 * 10;   // a whole ten: shown for half a real second
        const QString prefix = QStringLiteral("%1:%2").arg(until / 60).arg((until % 60) / 10);
        return ok(req("wait", "readoutTime", {{"text", prefix}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000));
    }
    // Start, charge by key, some roast time, drop by key: the finish button has the focus.
    bool roast_to_drop()
    {
        auto key = [&](const char* k) { return ok(req("key", "main_window", {{"key", k}, {"focused", true}})); };
        if (!ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}}))) return false;
        if (!_s->wait_for(QStringLiteral("operate_screen"))["ok"].toBool()) return false;
        if (!ok(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)))
            return false;
        if (!key("C") || !ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}})))
            return false;
        if (!let_time_pass(60) || !key("D")) return false;
        if (!ok(req("wait", "event_DROP", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}}))) return false;
        const QJsonObject finish = req("find", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}});
        QDeadlineTimer until(wait_ms(5000));
        while (!_s->call(finish)["focus"].toBool())
            if (until.hasExpired()) return false;
        return true;
    }
    bool answer(const QString& button)
    {
        return ok(req("wait", "qt_msgbox_label", {{"timeout_ms", wait_ms(10000)}}))
               && ok(req("click", "qt_msgbox_buttonbox/*", {{"match", button}}));
    }

private Q_SLOTS:
    void init()
    {
        _s = std::make_unique<UiDriverSession>(binary(), QStringList{"--lang", "ko", "--speed", "20"}, app_environment(_home.path()));
        QVERIFY2(_s->start(), qPrintable(_s->error()));
        const QJsonObject connected =
            req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(ok(connected, wait_ms(20000)), _s->output().constData());
    }
    void cleanup() { _s.reset(); }

    void a_batch_by_keys_and_clicks()
    {
        // The wheel over the load slider, which has no focus, scrolls the column and leaves the load alone.
        const QJsonObject slider = find(QStringLiteral("loadSlider"));
        QVERIFY(slider["ok"].toBool() && slider["visible"].toBool());
        QVERIFY(!slider["focus"].toBool());
        const int load = slider["value"].toInt();
        const QString load_text = find(QStringLiteral("loadValue"))["text"].toString();
        const int scrolled = find(QStringLiteral("dashboardColumn"))["scroll_y"].toInt();
        for (int notch = 0; notch < 3; ++notch) QVERIFY(ok(req("wheel", "loadSlider", {{"delta", -120}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("dashboardColumn"))["scroll_y"].toInt() > scrolled, wait_ms(5000));
        QCOMPARE(find(QStringLiteral("loadSlider"))["value"].toInt(), load);
        QCOMPARE(find(QStringLiteral("loadValue"))["text"].toString(), load_text);
        // So does the wheel over a combo box without focus, back up the column.
        const QJsonObject combo = find(QStringLiteral("referenceCombo"));
        QVERIFY(combo["ok"].toBool() && !combo["focus"].toBool());
        const int down = find(QStringLiteral("dashboardColumn"))["scroll_y"].toInt();
        QVERIFY(ok(req("wheel", "referenceCombo", {{"delta", 120}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("dashboardColumn"))["scroll_y"].toInt() < down, wait_ms(5000));
        QCOMPARE(find(QStringLiteral("referenceCombo"))["text"].toString(), combo["text"].toString());

        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})));
        QVERIFY2(_s->wait_for(QStringLiteral("operate_screen"))["ok"].toBool(), _s->output().constData());
        QVERIFY(ok(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));

        // C twice at once: one CHARGE, no question.
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}})));
        QVERIFY(!box_shown());
        QVERIFY(charged());

        // Space on the focused CHARGE button asks too; "no" keeps it.
        QVERIFY(let_time_pass());
        QVERIFY(ok(req("focus", "event_CHARGE")));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("event_CHARGE"))["focus"].toBool(), wait_ms(5000));
        QVERIFY(ok(req("key", "event_CHARGE", {{"key", "Space"}, {"focused", true}})));
        QVERIFY(ok(req("wait", "qt_msgbox_label", {{"text", CHARGE_QUESTION}})));
        QVERIFY(answer(QStringLiteral("아니요")));
        QTRY_VERIFY_WITH_TIMEOUT(!box_shown(), wait_ms(5000));
        QVERIFY(charged());

        // C, then "yes": CHARGE is removed.
        QVERIFY(let_time_pass());
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(ok(req("wait", "qt_msgbox_label", {{"text", CHARGE_QUESTION}})));
        QVERIFY(answer(QStringLiteral("예")));
        QVERIFY(ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}})));

        // Charged again, roasted a little, dropped: the focus waits on "finish", and Return saves.
        QVERIFY(let_time_pass());
        QVERIFY(ok(req("key", "operate_screen", {{"key", "C"}})));
        QVERIFY(ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}})));
        QVERIFY(!box_shown());
        QVERIFY(let_time_pass(60));
        QVERIFY(ok(req("focus", "backToDashboard")));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "D"}})));
        const QString finish = QStringLiteral("배치 완료 · 저장");
        QTRY_VERIFY_WITH_TIMEOUT(_s->call(req("find", "operate_screen/primary", {{"match", finish}}))["focus"].toBool(), wait_ms(5000));
        QVERIFY(ok(req("key", "operate_screen", {{"key", "Return"}, {"focused", true}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        const QStringList logs = QDir(_home.filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const kt::RoastLog log = kt::read_log(QDir(_home.filePath("roasts")).filePath(logs.first()).toStdString());
        QVERIFY(log.charge_index().has_value() && log.event_index(kt::RoastEvent::DROP).has_value());

        // A typed roasted weight, not saved: the close asks; keeping it keeps the window, discarding ends the run.
        QVERIFY(ok(req("type", "resultWeightOut", {{"text", "812.5"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("wait", "resultStatus", {{"text", QStringLiteral("저장 안 됨")}})));
        QVERIFY(ok(req("close", "main_window")));
        QVERIFY(ok(req("wait", "qt_msgbox_label",
                       {{"text", QStringLiteral("현재 배치의 입력이 저장되지 않았습니다. 어떻게 할까요?")}})));
        QVERIFY(answer(QStringLiteral("계속 편집")));
        QTRY_VERIFY_WITH_TIMEOUT(!box_shown(), wait_ms(5000));
        QVERIFY(find(QStringLiteral("main_window"))["visible"].toBool());
        QVERIFY(ok(req("close", "main_window")));
        QVERIFY(answer(QStringLiteral("버리고 종료")));
        QCOMPARE(_s->wait_exit(), 0);
    }

    // Start pressed with the mouse keeps the focus, as a click leaves it; the batch charged and dropped by keys
    // and finished by a click: the dashboard comes back with the focus on the roasted weight, and one Space
    // starts no new batch.
    void a_space_after_a_clicked_finish_starts_nothing()
    {
        const QDir roasts(_home.filePath("roasts"));
        const qsizetype earlier = roasts.entryList({"*.ktlog"}, QDir::Files).size();
        const QString start = QStringLiteral("로스팅 시작");
        QVERIFY(ok(req("focus", "dashboard/primary", {{"match", start}})));
        QTRY_VERIFY_WITH_TIMEOUT(_s->call(req("find", "dashboard/primary", {{"match", start}}))["focus"].toBool(), wait_ms(5000));
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", start}})));
        QVERIFY2(_s->wait_for(QStringLiteral("operate_screen"))["ok"].toBool(), _s->output().constData());
        QVERIFY(ok(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(20000)));
        auto key = [&](const char* k) { return ok(req("key", "main_window", {{"key", k}, {"focused", true}})); };
        QVERIFY(key("C"));
        QVERIFY(ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}})));
        QVERIFY(let_time_pass(60));
        QVERIFY(key("D"));
        QVERIFY(ok(req("wait", "event_DROP", {{"text", NOT_PRESSED}, {"contains", true}, {"not", true}})));
        QVERIFY(ok(req("click", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        QCOMPARE(roasts.entryList({"*.ktlog"}, QDir::Files).size(), earlier + 1);
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("resultWeightOut"))["focus"].toBool(), wait_ms(5000));
        QVERIFY(!_s->call(req("find", "dashboard/primary", {{"match", start}}))["focus"].toBool());

        QVERIFY(key("Space"));
        // Requests are served in order: a batch started by that Space would show its screen by now.
        QVERIFY(find(QStringLiteral("dashboard"))["visible"].toBool());
        QVERIFY(!find(QStringLiteral("operate_screen"))["visible"].toBool());
        QVERIFY(!box_shown());
        QVERIFY(find(QStringLiteral("resultWeightOut"))["focus"].toBool());
        QCOMPARE(roasts.entryList({"*.ktlog"}, QDir::Files).size(), earlier + 1);
    }

    // A batch charged and dropped by keys: the finish returns with the focus on the roasted weight, empty ("—"),
    // and the digits typed at once are the weight; Return saves it.
    void a_weight_typed_at_once_after_the_finish()
    {
        const QDir roasts(_home.filePath("roasts"));
        const QStringList earlier = roasts.entryList({"*.ktlog"}, QDir::Files);
        QVERIFY(roast_to_drop());
        QVERIFY(ok(req("key", "main_window", {{"key", "Return"}, {"focused", true}})));
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("resultWeightOut"))["focus"].toBool(), wait_ms(5000));
        QCOMPARE(find(QStringLiteral("resultWeightOut"))["text"].toString(), QStringLiteral("—"));
        // The focus the finish put there is for typing, not for the wheel: a page scroll passing over the box
        // leaves it empty.
        for (int notch = 0; notch < 3; ++notch) QVERIFY(ok(req("wheel", "resultWeightOut", {{"delta", 120}})));
        QCOMPARE(find(QStringLiteral("resultWeightOut"))["text"].toString(), QStringLiteral("—"));
        QVERIFY(find(QStringLiteral("resultWeightOut"))["focus"].toBool());
        for (const char* digit : {"4", "2", "5"}) QVERIFY(ok(req("key", "main_window", {{"key", digit}, {"focused", true}})));
        QTRY_COMPARE_WITH_TIMEOUT(find(QStringLiteral("resultWeightOut"))["text"].toString(), QStringLiteral("425 g"), wait_ms(5000));
        QVERIFY(ok(req("key", "main_window", {{"key", "Return"}, {"focused", true}})));
        QVERIFY(ok(req("wait", "resultWeightOut", {{"text", QStringLiteral("425.0 g")}})));
        QVERIFY(ok(req("wait", "resultStatus", {{"text", QStringLiteral("저장됨")}})));
        // Nor after the save: the saved weight stays what was typed, and saved.
        for (int notch = 0; notch < 3; ++notch) QVERIFY(ok(req("wheel", "resultWeightOut", {{"delta", 120}})));
        QCOMPARE(find(QStringLiteral("resultWeightOut"))["text"].toString(), QStringLiteral("425.0 g"));
        QCOMPARE(find(QStringLiteral("resultStatus"))["text"].toString(), QStringLiteral("저장됨"));
        // A queue count typed into its box: the wheel over it afterwards scrolls the page, the count stays.
        if (!find(QStringLiteral("queueBatches"))["visible"].toBool()) {
            // The queue shares a tab with the summary on this screen: its tab by the keys.
            QVERIFY(ok(req("focus", "dashboardTabs/qt_tabwidget_tabbar")));
            QVERIFY(ok(req("key", "dashboardTabs/qt_tabwidget_tabbar", {{"key", "Right"}})));
            QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("queueBatches"))["visible"].toBool(), wait_ms(5000));
        }
        QVERIFY(ok(req("type", "queueBatches", {{"text", "3"}, {"replace", true}, {"enter", false}})));
        QVERIFY(ok(req("wait", "queueBatches", {{"text", "3"}, {"contains", true}})));
        const QString batches = find(QStringLiteral("queueBatches"))["text"].toString();
        for (int notch = 0; notch < 3; ++notch) QVERIFY(ok(req("wheel", "queueBatches", {{"delta", 120}})));
        QCOMPARE(find(QStringLiteral("queueBatches"))["text"].toString(), batches);
        QStringList logs = roasts.entryList({"*.ktlog"}, QDir::Files);
        for (const QString& name : earlier) logs.removeAll(name);
        QCOMPARE(logs.size(), 1);
        QCOMPARE(kt::read_log(roasts.filePath(logs.first()).toStdString()).weight_out_g, 425.0);
    }

    // A double click on "finish": the first click saves, the second lands on the dashboard now under the pointer
    // and acts on nothing: no device settings, the roaster link kept.
    void a_double_click_on_finish_saves_once()
    {
        // On a 1920 x 1080 desktop the finish button lies where the dashboard's device-settings button comes.
        _s = std::make_unique<UiDriverSession>(binary(), QStringList{"--lang", "ko", "--speed", "20"},
                                               app_environment(_home.path(), 1920, 1080));
        QVERIFY2(_s->start(), qPrintable(_s->error()));
        QVERIFY2(ok(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}),
                    wait_ms(20000)),
                 _s->output().constData());
        const QDir roasts(_home.filePath("roasts"));
        const qsizetype earlier = roasts.entryList({"*.ktlog"}, QDir::Files).size();
        QVERIFY(roast_to_drop());
        const QString finish = QStringLiteral("배치 완료 · 저장");
        QVERIFY(ok(req("double_click", "operate_screen/primary", {{"match", finish}})));
        // Answered just before the second click: what follows is served after it.
        QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}})));
        QVERIFY(find(QStringLiteral("dashboard"))["visible"].toBool());
        QVERIFY(!find(QStringLiteral("devices"))["visible"].toBool());
        QVERIFY(!box_shown());
        QVERIFY(find(QStringLiteral("connectionLabel"))["text"].toString().contains(QStringLiteral("장치 연결됨")));
        QCOMPARE(roasts.entryList({"*.ktlog"}, QDir::Files).size(), earlier + 1);
        QVERIFY(find(QStringLiteral("resultWeightOut"))["focus"].toBool());
    }

    // A two-batch queue roasted by the keyboard alone, every key sent where the keyboard sends it: CHARGE, first
    // crack and DROP of each batch, the first saved by the queue itself 30 s after its DROP, the second by
    // Return; Space mid-batch leaves nothing.
    void a_two_batch_queue_by_keys_alone()
    {
        // The data folder lives as long as the test class: the logs of earlier walks are not this one's.
        const QDir roasts(_home.filePath("roasts"));
        const QStringList earlier = roasts.entryList({"*.ktlog"}, QDir::Files);
        // Below the dashboard's small height (the offscreen screen is one) the queue card has a tab of its own.
        if (!find(QStringLiteral("queueTotal"))["visible"].toBool())
            QVERIFY(ok(req("key", "dashboardTabs", {{"key", "Ctrl+Tab"}})));
        QVERIFY(ok(req("wait", "queueTotal", {{"timeout_ms", wait_ms(5000)}})));
        QVERIFY(ok(req("type", "queueTotal", {{"text", "1"}, {"replace", true}})));
        QVERIFY(ok(req("type", "queueBatches", {{"text", "2"}, {"replace", true}})));
        QVERIFY(ok(req("click", "dashboard/primary", {{"match", QStringLiteral("큐 시작 · 2배치")}})));
        auto key = [&](const char* k) { return ok(req("key", "main_window", {{"key", k}, {"focused", true}})); };
        auto pressed = [&](const char* event, bool done) {
            return ok(req("wait", event, {{"text", NOT_PRESSED}, {"contains", true}, {"not", done}, {"timeout_ms", 15000}}), 15000);
        };
        for (int batch = 1; batch <= 2; ++batch) {
            QVERIFY2(_s->wait_for(QStringLiteral("operate_screen"), 45000)["ok"].toBool(), _s->output().constData());
            QVERIFY2(pressed("event_CHARGE", false), qPrintable(QStringLiteral("batch %1 did not start").arg(batch)));
            QVERIFY(ok(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", 20000}}), 20000));
            QVERIFY(key("C"));
            QVERIFY2(pressed("event_CHARGE", true), qPrintable(QStringLiteral("no CHARGE by key in batch %1").arg(batch)));
            QVERIFY(key("Space"));
            QVERIFY(key("Return"));
            QVERIFY(find(QStringLiteral("operate_screen"))["visible"].toBool());
            QVERIFY(!box_shown());
            QVERIFY(let_time_pass(60));
            QVERIFY(key("F"));
            QVERIFY2(pressed("event_FCs", true), qPrintable(QStringLiteral("no first crack by key in batch %1").arg(batch)));
            QVERIFY(let_time_pass(60));
            QVERIFY(key("D"));
            QVERIFY2(pressed("event_DROP", true), qPrintable(QStringLiteral("no DROP by key in batch %1").arg(batch)));
            if (batch == 1) {
                // The queue saves it and starts the second batch on a new screen.
                QVERIFY(ok(req("wait", "event_CHARGE", {{"text", NOT_PRESSED}, {"contains", true}, {"timeout_ms", 45000}}), 45000));
            } else {
                QTRY_VERIFY(_s->call(req("find", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}}))["focus"].toBool());
                QVERIFY(key("Return"));
                QVERIFY(ok(req("wait", "copySentence", {{"timeout_ms", 10000}})));
            }
        }
        QStringList logs = roasts.entryList({"*.ktlog"}, QDir::Files);
        for (const QString& name : earlier) logs.removeAll(name);
        QCOMPARE(logs.size(), 2);
        for (const QString& name : logs) {
            const kt::RoastLog log = kt::read_log(roasts.filePath(name).toStdString());
            QVERIFY(log.charge_index().has_value());
            QVERIFY(log.event_index(kt::RoastEvent::FC_START).has_value());
            QVERIFY(log.event_index(kt::RoastEvent::DROP).has_value());
        }
    }
};

KT_TEST_CLASS(AppOperatorTest)
#include "tst_app_operator.moc"
