// The real binary in English on a 1024x768 screen, walked as a new operator would: every text, tooltip, header,
// title, combo item and placeholder the visible windows show must be free of Hangul, except log data the operator
// typed (the titles and coffee names of the fixture logs below, which are Korean on purpose so that the
// allow-list is exercised), and no button caption, label or tab may be cut short.
#include "catalog/catalog.h"
#include "logfile/ktlog.h"
#include "roasters/profile_store.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
using kt::test::clipped_texts;

namespace {


// Roasters registered from shipped models whose catalog texts the device settings show: a generic reader of the
// support mode and a sensor kit.
void register_models(const QString& home)
{
    kt::install_catalog_hooks();
    const kt::ProfileStore store(kt::to_path(QDir(home).filePath(QStringLiteral("roasters"))));
    for (const char* id : {"generic-modbus-tcp", "phidgets-tmp1101-kit"}) {
        const std::optional<kt::CatalogEntry> entry = kt::catalog_entry(id);
        if (!entry) qFatal("no catalog entry %s", id);
        store.save(entry->to_profile(std::string("r-") + id, QString::fromLatin1(id), 1000.0, kt::Method::DIRECT));
    }
}

// Operator data: shown as typed, in any language.
const QStringList LOG_DATA{QStringLiteral("예가체프 내추럴"), QStringLiteral("오후 배치")};

kt::RoastLog typed_log(int n, double epoch)
{
    kt::RoastLog log;
    for (int i = 0; i <= 300; ++i) {
        log.timex.push_back(double(i * 2));
        log.bt.push_back(90.0 + i * (0.4 + 0.02 * n));
        log.et.push_back(210.0);
    }
    log.events[kt::RoastEvent::CHARGE] = 5;
    log.events[kt::RoastEvent::TP] = 30;
    log.events[kt::RoastEvent::DRY_END] = 120;
    log.events[kt::RoastEvent::FC_START] = 240;
    log.events[kt::RoastEvent::DROP] = 295;
    log.auto_events = {kt::RoastEvent::TP, kt::RoastEvent::DRY_END, kt::RoastEvent::DROP};
    log.roast_epoch = epoch;
    log.title = LOG_DATA[1] + QStringLiteral(" %1").arg(n + 1);
    log.coffee_label = LOG_DATA[0];
    log.weight_in_g = 500.0;
    log.weight_out_g = 430.0 - n * 5;
    return log;
}

// The texts of the visible windows that still hold Hangul once the operator's data is taken out.
QStringList korean_texts(UiDriverSession& s)
{
    const QJsonObject reply = s.call(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("texts")}}, wait_ms(20000));
    if (!reply[QStringLiteral("ok")].toBool()) return {QStringLiteral("texts failed: ") + reply[QStringLiteral("error")].toString()};
    static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}\\x{1100}-\\x{11FF}\\x{3130}-\\x{318F}]"));
    QStringList found;
    for (const QJsonValue& v : reply[QStringLiteral("texts")].toArray()) {
        QString text = v[QStringLiteral("text")].toString();
        for (const QString& typed : LOG_DATA) text.remove(typed);
        // A language is offered under its own name, so that its readers find it in any interface.
        if (v[QStringLiteral("where")].toString() == QStringLiteral("uiLanguageSelector:item") && text == QStringLiteral("한국어"))
            continue;
        if (text.contains(hangul)) found << v[QStringLiteral("where")].toString() + QStringLiteral(": ") + v[QStringLiteral("text")].toString();
    }
    found.removeDuplicates();
    return found;
}

} // namespace

class EnglishWalkTest : public QObject {
    Q_OBJECT
    QStringList _faults;
    QStringList _cut;

    // Collects rather than stops: one run names every screen's Korean at once.
    void look(UiDriverSession& s, const QString& screen)
    {
        // KT_SHOTS_DIR keeps a picture of every screen walked, to be looked at.
        if (const QString keep = qEnvironmentVariable("KT_SHOTS_DIR"); !keep.isEmpty()) {
            QString file = screen;
            file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
            s.call(req("grab", "", {{"path", QDir(keep).filePath(file + QStringLiteral(".png"))}}));
        }
        const QStringList found = korean_texts(s);
        for (const QString& f : found) _faults << screen + QStringLiteral(" | ") + f;
        const QStringList cut = clipped_texts(s);
        for (const QString& c : cut) _cut << screen + QStringLiteral(" | ") + c;
        qInfo("%s: %d texts with Hangul, %d cut", qPrintable(screen), int(found.size()), int(cut.size()));
        // One line each as well: a failure message is cut short after its first kilobyte.
        for (const QString& f : found) qInfo("  Korean: %s", qPrintable(f.left(200)));
        for (const QString& c : cut) qInfo("  cut: %s", qPrintable(c));
    }

    void verify_walk()
    {
        QVERIFY2(_faults.isEmpty(), qPrintable(QStringLiteral("Korean in the English interface:\n") + _faults.join('\n')));
        QVERIFY2(_cut.isEmpty(), qPrintable(QStringLiteral("Cut at 1024x768:\n") + _cut.join('\n')));
    }

    bool click(UiDriverSession& s, const QString& name, const QString& match = {})
    {
        QJsonObject r = req("click", name);
        if (!match.isEmpty()) r.insert(QStringLiteral("match"), match);
        return s.call(r)[QStringLiteral("ok")].toBool();
    }

    bool wait(UiDriverSession& s, const QString& name, int ms = wait_ms(10000))
    {
        return s.call(req("wait", name, {{"timeout_ms", ms}}), ms + 5000)[QStringLiteral("ok")].toBool();
    }

private Q_SLOTS:
    void init()
    {
        _faults.clear();
        _cut.clear();
    }

    void the_english_screens_show_no_korean()
    {
        QTemporaryDir home;
        QDir().mkpath(home.filePath(QStringLiteral("roasts")));
        for (int n = 0; n < 2; ++n)
            kt::write_log(kt::to_path(home.filePath(QStringLiteral("roasts/20240101-10%1000_%2.ktlog").arg(n).arg(n + 1))),
                          typed_log(n, 1.7e9 + n * 3600));
        register_models(home.path());
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "en", "--speed", "20"}, kt::test::app_environment(home.path(), 1024, 768));
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QJsonObject window = s.call(req("find", "main_window"));
        QVERIFY2(window["width"].toInt() <= 1024 && window["height"].toInt() <= 768, qPrintable(QString::number(window["width"].toInt())));
        const QJsonObject connected = req("wait", "connectionLabel", {{"text", QStringLiteral("Device connected")},
                                                                      {"contains", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(connected, wait_ms(25000))["ok"].toBool(), s.output().constData());
        look(s, QStringLiteral("dashboard before a batch"));

        // The settings and About dialogs.
        QVERIFY(click(s, QStringLiteral("settingsButton")));
        QVERIFY2(wait(s, QStringLiteral("appSettingsDialog")), s.output().constData());
        look(s, QStringLiteral("settings"));
        QVERIFY(s.call(req("close", "appSettingsDialog"))["ok"].toBool());
        QVERIFY(click(s, QStringLiteral("versionButton")));
        QVERIFY2(wait(s, QStringLiteral("aboutDialog")), s.output().constData());
        look(s, QStringLiteral("About"));
        QVERIFY(click(s, QStringLiteral("aboutCloseButton")));
        // Not logged in, the cloud button opens the login.
        QVERIFY(click(s, QStringLiteral("cloudButton")));
        QVERIFY2(wait(s, QStringLiteral("login_dialog")), s.output().constData());
        look(s, QStringLiteral("login"));
        QVERIFY(s.call(req("close", "login_dialog"))["ok"].toBool());

        // A batch: the operate screen while it runs and after the drop, then the dashboard with its result.
        QVERIFY(click(s, QStringLiteral("dashboard/primary"), QStringLiteral("Start roasting")));
        QVERIFY2(wait(s, QStringLiteral("operate_screen")), s.output().constData());
        const QJsonObject sampled = req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(sampled, wait_ms(25000))["ok"].toBool(), s.output().constData());
        QVERIFY(click(s, QStringLiteral("event_CHARGE")));
        const QJsonObject later = req("wait", "readoutTime", {{"text", QStringLiteral("0:3")}, {"contains", true}, {"timeout_ms", wait_ms(30000)}});
        QVERIFY2(s.call(later, wait_ms(35000))["ok"].toBool(), s.output().constData());
        look(s, QStringLiteral("operate screen during a batch"));
        QVERIFY(click(s, QStringLiteral("event_DROP")));
        const QString finish = QStringLiteral("Finish batch · save");
        const QJsonObject done = req("wait", "operate_screen/primary", {{"match", finish}, {"timeout_ms", wait_ms(10000)}});
        QVERIFY(s.call(done, wait_ms(15000))["enabled"].toBool());
        look(s, QStringLiteral("operate screen after the drop"));
        QVERIFY(click(s, QStringLiteral("operate_screen/primary"), finish));
        QVERIFY2(wait(s, QStringLiteral("copySentence")), s.output().constData());
        look(s, QStringLiteral("dashboard after a batch"));

        // Analysis: three logs compared (two typed, the batch just roasted), then one opened, every tab.
        QVERIFY(click(s, QStringLiteral("analysisButton")));
        QVERIFY(wait(s, QStringLiteral("analysis")));
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(20000));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(s.call(req("key", "analysisListing", {{"key", "Down"}}))["ok"].toBool());
            QVERIFY(s.call(req("key", "analysisListing", {{"key", "Space"}}))["ok"].toBool());
        }
        QTRY_COMPARE_WITH_TIMEOUT(s.call(req("property", "analysisCompareTable", {{"property", "rowCount"}}))["value"].toString(),
                                  QStringLiteral("3"), wait_ms(10000));
        look(s, QStringLiteral("analysis compare"));
        QVERIFY(click(s, QStringLiteral("analysisDetail")));
        QVERIFY(wait(s, QStringLiteral("detailPanels")));
        for (int tab = 0; tab < 5; ++tab) {
            look(s, QStringLiteral("analysis detail, tab %1").arg(tab + 1));
            QVERIFY(s.call(req("key", "detailPanels", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        }

        // Device settings with a read test of the simulator, then every page of the registration wizard.
        QVERIFY(click(s, QStringLiteral("analysisBack")));
        QTRY_VERIFY_WITH_TIMEOUT(click(s, QStringLiteral("*"), QStringLiteral("Device settings")), wait_ms(10000));
        QVERIFY2(wait(s, QStringLiteral("devices")), s.output().constData());
        QVERIFY(click(s, QStringLiteral("devices/test")));
        QTRY_VERIFY_WITH_TIMEOUT(!s.call(req("text", "devices/status"))["text"].toString().isEmpty(), wait_ms(20000));
        look(s, QStringLiteral("device settings after a read test"));
        // The two registered models, one after the other: their model text and their channels.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(s.call(req("key", "devices/roaster_list", {{"key", "Down"}}))["ok"].toBool());
            look(s, QStringLiteral("device settings, roaster %1").arg(i + 2));
        }
        QVERIFY(click(s, QStringLiteral("devices/add_roaster")));
        QVERIFY2(wait(s, QStringLiteral("roasterWizard")), s.output().constData());
        // A shipped model that every operator may register: its brand row, then the model.
        QVERIFY(s.call(req("type", "catalogSearch", {{"text", "CRF-800"}, {"enter", false}}))["ok"].toBool());
        QVERIFY(s.call(req("key", "catalogList", {{"key", "Down"}}))["ok"].toBool());
        QVERIFY(s.call(req("key", "catalogList", {{"key", "Down"}}))["ok"].toBool());
        auto next = [&] { return click(s, QStringLiteral("roasterWizard/__qt__passive_wizardbutton1")); };
        look(s, QStringLiteral("wizard, model page"));
        QVERIFY(next());
        QVERIFY(wait(s, QStringLiteral("maxLoad")));
        QVERIFY(s.call(req("type", "roasterWizard/maxLoad", {{"text", "800"}, {"replace", true}, {"enter", false}}))["ok"].toBool());
        QVERIFY(s.call(req("key", "roasterWizard/method", {{"key", "Down"}}))["ok"].toBool());
        // Nothing listens on port 1: the read test fails at once, and its failure is read too.
        QVERIFY(s.call(req("type", "roasterWizard/field_host", {{"text", "127.0.0.1"}, {"replace", true}, {"enter", false}}))["ok"].toBool());
        QVERIFY(s.call(req("type", "roasterWizard/field_port", {{"text", "1"}, {"replace", true}, {"enter", false}}))["ok"].toBool());
        look(s, QStringLiteral("wizard, connection page"));
        QVERIFY(next());
        QVERIFY(wait(s, QStringLiteral("readTest")));
        look(s, QStringLiteral("wizard, read test page"));
        QVERIFY(click(s, QStringLiteral("readTest")));
        QTRY_VERIFY_WITH_TIMEOUT(!s.call(req("text", "testResult"))["text"].toString().isEmpty()
                                     && s.call(req("find", "readTest"))["enabled"].toBool(), wait_ms(20000));
        look(s, QStringLiteral("wizard, failed read test"));
        QVERIFY(click(s, QStringLiteral("testLater")));
        QVERIFY2(wait(s, QStringLiteral("roasterName")), "the wizard did not reach its last page");
        look(s, QStringLiteral("wizard, roast settings page"));
        QVERIFY(s.call(req("close", "roasterWizard"))["ok"].toBool());

        verify_walk();
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }

    // A queue of two batches: its card, the operate header of a queued batch before and after CHARGE, and the
    // dashboard after the queue with the second batch's result.
    void a_queue_in_english()
    {
        QTemporaryDir home;
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "en", "--speed", "20"}, kt::test::app_environment(home.path(), 1024, 768));
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QJsonObject connected = req("wait", "connectionLabel", {{"text", QStringLiteral("Device connected")},
                                                                      {"contains", true}, {"timeout_ms", 20000}});
        QVERIFY2(s.call(connected, 25000)["ok"].toBool(), s.output().constData());
        if (!s.call(req("find", "queueBatches"))["visible"].toBool())
            QVERIFY(s.call(req("key", "dashboardTabs", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        QVERIFY2(wait(s, QStringLiteral("queueBatches")), s.output().constData());
        QVERIFY(s.call(req("type", "queueBatches", {{"text", "2"}, {"replace", true}}))["ok"].toBool());
        const QString start = QStringLiteral("Start queue · 2 batches");
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "dashboard/primary", {{"match", start}}))["enabled"].toBool(), 10000);
        look(s, QStringLiteral("queue card"));
        QVERIFY(click(s, QStringLiteral("dashboard/primary"), start));
        for (int batch = 1; batch <= 2; ++batch) {
            QVERIFY2(s.call(req("wait", "operate_screen", {{"timeout_ms", 20000}}), 25000)["ok"].toBool(), s.output().constData());
            QVERIFY2(s.call(req("wait", "event_CHARGE", {{"timeout_ms", 20000}}), 25000)["enabled"].toBool(), s.output().constData());
            QVERIFY2(s.call(req("wait", "cancelBatch", {{"timeout_ms", 10000}}), 15000)["ok"].toBool(), s.output().constData());
            look(s, QStringLiteral("operate screen of queued batch %1 before CHARGE").arg(batch));
            QVERIFY(click(s, QStringLiteral("event_CHARGE")));
            const QJsonObject later = req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true}, {"timeout_ms", 30000}});
            QVERIFY2(s.call(later, 35000)["ok"].toBool(), s.output().constData());
            look(s, QStringLiteral("operate screen of queued batch %1").arg(batch));
            QVERIFY(click(s, QStringLiteral("event_DROP")));
            const QString finish = QStringLiteral("Finish batch · save");
            QVERIFY2(s.call(req("wait", "operate_screen/primary", {{"match", finish}, {"timeout_ms", 10000}}), 15000)["enabled"].toBool(),
                     s.output().constData());
            QVERIFY(click(s, QStringLiteral("operate_screen/primary"), finish));
            if (batch < 2) {
                const QJsonObject fresh = req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true},
                                                                      {"not", true}, {"timeout_ms", 20000}});
                QVERIFY2(s.call(fresh, 25000)["ok"].toBool(), s.output().constData());
            }
        }
        QVERIFY2(s.call(req("wait", "copySentence", {{"timeout_ms", 20000}}), 25000)["ok"].toBool(), s.output().constData());
        look(s, QStringLiteral("dashboard after the queue"));
        verify_walk();
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(EnglishWalkTest)
#include "tst_app_english.moc"
