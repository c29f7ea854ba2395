// The real binary through the ui driver: a preset and a reference chosen on the dashboard, then a queue of
// three batches on the simulator; every saved log carries the preset's load, the reference and the coffee.
#include "engine/roast_presets.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>

using namespace kt;
using kt::test::req;
using kt::test::UiDriverSession;

namespace {


// Builds a log of 621 samples, one a second, so an index and its time in seconds are the same
// number and an event value such as 490 reads the same either way. Bean temperature climbs 0.18 a
// sample: 188.2 at first crack (490) and 209.8 at the drop (610).
RoastLog reference_log()
{
    RoastLog log;
    for (int i = 0; i <= 620; ++i) {
        log.timex.push_back(double(i));
        log.bt.push_back(100.0 + i * 0.18);
        log.et.push_back(200.0);
    }
    log.events = {{RoastEvent::CHARGE, 10}, {RoastEvent::TP, 60}, {RoastEvent::FC_START, 490}, {RoastEvent::DROP, 610}};
    log.weight_in_g = 600.0;
    log.weight_out_g = 510.0;
    log.roast_epoch = 1.7e9;
    log.title = QStringLiteral("Reference Guji");
    return log;
}

} // namespace

class DashboardAppTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void presetReferenceAndThreeBatchQueue()
    {
        // Declared before the driver session, so it is destroyed after it: the folder outlives the
        // program that works in it.
        QTemporaryDir home;
        const QDir dir(home.path());
        dir.mkpath(QStringLiteral("roasts"));
        // Kept for the whole test, because its roast_id is compared with the reference id in the
        // saved logs.
        const RoastLog ref = reference_log();
        // Written before the program starts. The file's stem, ref-guji, is what the reference line
        // shows later, not the log's title.
        write_log(dir.filePath(QStringLiteral("roasts/ref-guji.ktlog")).toStdString(), ref);
        PresetStore store(dir.filePath(QStringLiteral("presets")).toStdString());
        PresetFields f;
        f.name = QStringLiteral("Queue preset");
        f.roaster_id = QStringLiteral("simulator");
        f.roaster_name = QStringLiteral("시뮬레이터");
        f.coffee_label = QStringLiteral("Kenya AA");
        f.level = RoastLevel::LIGHT;
        f.load_g = 600.0;
        // The preset belongs to the roaster id "simulator"; its load, coffee, level and name are
        // what the saved logs are checked against at the end.
        store.save(RoastPreset::create(f));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the child process at the temporary folder, so it finds the roasts and presets
        // written above and saves its own logs where this test looks for them.
        env.insert(QStringLiteral("KALVO_TVL_HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The language is fixed to Korean because the waits and button matches below compare
        // Korean texts.
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko", "--speed", "20"}, env);
        QVERIFY2(s.start(), qPrintable(s.error()));
        // The driver's own limit (20000 ms) is shorter than the call's (25000 ms), so a wait that
        // runs out can still answer before the call gives up. The other waits keep the same
        // margin.
        QVERIFY2(s.call(req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true}, {"timeout_ms", 20000}}), 25000)["ok"].toBool(),
                 s.output().constData());

        // The preset: its load and its coffee.
        { const QJsonObject r = s.call(req("key", "presetCombo", {{"key", "Down"}})); QVERIFY2(r["ok"].toBool(), qPrintable(r["error"].toString())); }
        QVERIFY2(s.call(req("wait", "presetCombo", {{"text", QStringLiteral("Queue preset")}, {"contains", true}, {"timeout_ms", 5000}}), 8000)["ok"].toBool(),
                 s.output().constData());
        QVERIFY(s.call(req("wait", "loadValue", {{"text", QStringLiteral("600 g")}, {"contains", true}, {"timeout_ms", 5000}}), 8000)["ok"].toBool());
        QCOMPARE(s.call(QStringLiteral("text"), QStringLiteral("coffeeName"))["text"].toString(), QStringLiteral("Kenya AA"));
        // The reference: the recent log after "no reference".
        QVERIFY(s.call(req("key", "referenceCombo", {{"key", "Down"}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "refInfo", {{"text", QStringLiteral("ref-guji · 1C")}, {"contains", true}, {"timeout_ms", 5000}}), 8000)["ok"].toBool(),
                 s.output().constData());

        // Three batches of 600 g.
        // On a low window the queue card has a tab of its own.
        if (!s.call(req("find", "queueBatches"))["visible"].toBool())
            QVERIFY(s.call(req("key", "dashboardTabs", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "queueBatches", {{"timeout_ms", 5000}}), 8000)["ok"].toBool(), s.output().constData());
        // The card starts from the batch load as one batch: three of them, and the total that keeps 600 g each.
        QVERIFY(s.call(req("type", "queueBatches", {{"text", "3"}, {"replace", true}}))["ok"].toBool());
        // 1.8 kg over 3 batches is 0.6 kg each, the 600 g the next wait looks for.
        QVERIFY(s.call(req("type", "queueTotal", {{"text", "1.8"}, {"replace", true}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "loadValue", {{"text", QStringLiteral("600 g")}, {"contains", true}, {"timeout_ms", 5000}}), 8000)["ok"].toBool(),
                 s.output().constData());
        {
            // The match ties the click to the button's label, so it goes through only when the
            // card has taken the count of three. On failure the queue's own message is added to
            // the error.
            const QJsonObject r = s.call(req("click", "dashboard/primary", {{"match", QStringLiteral("큐 시작 · 3배치")}}));
            QVERIFY2(r["ok"].toBool(), qPrintable(r["error"].toString() + QStringLiteral(" · ") + s.call(req("find", "queueMessage"))["text"].toString()));
        }
        for (int batch = 1; batch <= 3; ++batch) {
            QVERIFY2(s.call(req("wait", "operate_screen", {{"timeout_ms", 20000}}), 25000)["ok"].toBool(), s.output().constData());
            // With "not" the wait is turned round: it ends once the readout no longer shows the
            // dash, that is, when a bean temperature has arrived.
            QVERIFY2(s.call(req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", 20000}}), 25000)["ok"].toBool(),
                     s.output().constData());
            // Checks "enabled" and not just "ok": the button must be usable, not merely present,
            // before the click.
            QVERIFY2(s.call(req("wait", "event_CHARGE", {{"timeout_ms", 20000}}), 25000)["enabled"].toBool(), s.output().constData());
            QVERIFY(s.call(req("click", "event_CHARGE"))["ok"].toBool());
            // Looks for a part of the text, so 0:20 to 0:29 all match and the wait does not hang
            // on catching one single reading.
            QVERIFY2(s.call(req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true}, {"timeout_ms", 20000}}), 25000)["ok"].toBool(),
                     s.output().constData());
            QVERIFY(s.call(req("click", "event_DROP"))["ok"].toBool());
            // The primary button is recognised by its label, so the wait ends at the finish step
            // and not at an earlier use of the same button.
            const QJsonObject finish = req("wait", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}, {"timeout_ms", 10000}});
            QVERIFY2(s.call(finish, 15000)["enabled"].toBool(), s.output().constData());
            QVERIFY(s.call(req("click", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}}))["ok"].toBool());
            if (batch < 3) {
                // The finished operate screen goes when the next batch starts: wait for a fresh one without samples.
                QVERIFY2(s.call(req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true}, {"not", true}, {"timeout_ms", 20000}}), 25000)["ok"].toBool(),
                         s.output().constData());
            }
        }
        // After the third batch there is no next operate screen; the program has to come back to
        // the dashboard by itself.
        QVERIFY2(s.call(req("wait", "dashboard", {{"timeout_ms", 15000}}), 20000)["ok"].toBool(), s.output().constData());

        // Saved batches are named by eight digits, a dash, six digits, an underscore and a number.
        // The pattern keeps ref-guji.ktlog, which lies in the same folder, out of the count.
        const QRegularExpression saved(QStringLiteral("^\\d{8}-\\d{6}_\\d+\\.ktlog$"));
        QStringList logs;
        for (const QString& name : QDir(dir.filePath(QStringLiteral("roasts"))).entryList({"*.ktlog"}, QDir::Files, QDir::Name))
            if (saved.match(name).hasMatch()) logs << name;
        QCOMPARE(logs.size(), 3);
        for (const QString& name : logs) {
            const RoastLog log = read_log(dir.filePath(QStringLiteral("roasts/") + name).toStdString());
            QCOMPARE(log.weight_in_g, 600.0);
            QCOMPARE(log.coffee_label, QStringLiteral("Kenya AA"));
            QCOMPARE(log.reference_roast_id.value_or(QString()), ref.roast_id);
            // A missing name becomes an empty string here, so it fails as a plain comparison
            // instead of reading an empty optional.
            QCOMPARE(log.preset_name.value_or(QString()), QStringLiteral("Queue preset"));
            QCOMPARE(log.level_target.value_or(QString()), QStringLiteral("light"));
            QVERIFY(log.queue_id.has_value());
        }
        // Closing the window must end the process by itself with exit code 0.
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};
KT_TEST_CLASS(DashboardAppTest)

#include "tst_dashboard_app.moc"
