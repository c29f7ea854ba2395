// The real binary on a 1024x768 screen in both languages, walked through the screens an operator uses during a
// day: nothing may be cut short or painted shortened with "…" on the dashboard, the operate screen (before
// CHARGE, mid-roast, after the drop, in a queue), the analysis page and the log detail.
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::test::clipped_texts;
using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;

namespace {

// Seeds a data folder with finished logs, starts the program at 20 times speed and drives it
// through its named widgets, once per language. Each test moves from screen to screen by clicks,
// keys and waits, and at each stop asks which texts are cut. The cuts gather in one list shared by
// the whole walk and are judged only near its end, so a single run reports them screen by screen.
// The button captions here must equal what the program shows, because clicks and waits find their
// target by them.
struct Texts {
    QString connected, start, finish, queue_start;
};

// Any language other than "en" gets the Korean texts. The queue caption carries the count, so it
// fits only a queue of exactly two batches.
Texts texts(const QString& lang)
{
    if (lang == QLatin1String("en"))
        return {QStringLiteral("Device connected"), QStringLiteral("Start roasting"), QStringLiteral("Finish batch · save"),
                QStringLiteral("Start queue · 2 batches")};
    return {QStringLiteral("장치 연결됨"), QStringLiteral("로스팅 시작"), QStringLiteral("배치 완료 · 저장"),
            QStringLiteral("큐 시작 · 2배치")};
}

// A finished roast for the listing and the detail, with events whose chips crowd the graph.
kt::RoastLog finished_log(int n)
{
    kt::RoastLog log;
    // 331 samples two seconds apart: times run from 0 to 660 s and the bean curve climbs from 95
    // to 95 + 330 * 0.38 = 220.4.
    for (int i = 0; i <= 330; ++i) {
        log.timex.push_back(double(i * 2));
        log.bt.push_back(95.0 + i * 0.38);
        log.et.push_back(215.0);
    }
    // Events are stored as sample indices, not seconds: 5 is 10 s and 320 is 640 s, which makes
    // 630 s from CHARGE to DROP. Each index must stay below the 331 samples above.
    log.events[kt::RoastEvent::CHARGE] = 5;
    log.events[kt::RoastEvent::TP] = 30;
    log.events[kt::RoastEvent::DRY_END] = 140;
    log.events[kt::RoastEvent::FC_START] = 260;
    log.events[kt::RoastEvent::FC_END] = 285;
    log.events[kt::RoastEvent::DROP] = 320;
    log.auto_events = {kt::RoastEvent::TP, kt::RoastEvent::DRY_END, kt::RoastEvent::DROP};
    log.roast_epoch = 1.7e9 + n * 3600;
    log.title = QStringLiteral("Batch %1").arg(n + 1);
    log.coffee_label = QStringLiteral("Ethiopia Guji natural washed");
    log.weight_in_g = 1500.0;
    log.weight_out_g = 1280.0;
    return log;
}

} // namespace

class FitWalkTest : public QObject {
    Q_OBJECT
    QStringList _cut;

    // Records cuts without failing, so the walk goes on to the later screens; the test itself
    // checks the list. Each entry is prefixed with the screen's name to tell where it was found.
    void look(UiDriverSession& s, const QString& screen)
    {
        // KT_SHOTS_DIR keeps a picture of every screen walked, to be looked at.
        if (const QString keep = qEnvironmentVariable("KT_SHOTS_DIR"); !keep.isEmpty()) {
            // The data tag, "ko" or "en", keeps the two languages from overwriting each other's
            // pictures.
            QString file = QStringLiteral("fit-") + QTest::currentDataTag() + QLatin1Char('-') + screen;
            // Each run of other characters becomes one dash: "fit-ko-log detail, tab 1" turns into
            // "fit-ko-log-detail-tab-1".
            file.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
            s.call(req("grab", "", {{"path", QDir(keep).filePath(file + QStringLiteral(".png"))}}));
        }
        const QStringList cut = clipped_texts(s);
        for (const QString& c : cut) _cut << screen + QStringLiteral(" | ") + c;
        qInfo("%s: %d cut", qPrintable(screen), int(cut.size()));
        for (const QString& c : cut) qInfo("  cut: %s", qPrintable(c));
    }

    bool click(UiDriverSession& s, const QString& name, const QString& match = {})
    {
        QJsonObject r = req("click", name);
        if (!match.isEmpty()) r.insert(QStringLiteral("match"), match);
        return s.call(r)[QStringLiteral("ok")].toBool();
    }

    bool wait(UiDriverSession& s, const QString& name, std::initializer_list<std::pair<QString, QJsonValue>> more = {},
              int ms = wait_ms(20000))
    {
        QJsonObject r = req("wait", name, more);
        // Two limits apply: the program gives up after ms, the client 5 s later, so a wait that
        // runs out still comes back as an answer.
        r.insert(QStringLiteral("timeout_ms"), ms);
        return s.call(r, ms + 5000)[QStringLiteral("ok")].toBool();
    }

    // The batch on the operate screen: before CHARGE, a few minutes in with first crack, after the drop.
    void roast(UiDriverSession& s, const Texts& t, const QString& which, bool pressFirstCrack)
    {
        QVERIFY2(wait(s, QStringLiteral("operate_screen")), s.output().constData());
        // Called directly because wait() passes on only "ok", while this step needs the button's
        // "enabled" state.
        QVERIFY2(s.call(req("wait", "event_CHARGE", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["enabled"].toBool(),
                 s.output().constData());
        // With "not" set, the wait ends once the readout shows something other than the dash, so
        // the screen is looked at with a reading on it.
        QVERIFY2(wait(s, QStringLiteral("readoutBt"), {{"text", QStringLiteral("—")}, {"not", true}}), s.output().constData());
        look(s, which + QStringLiteral(" before CHARGE"));
        QVERIFY(click(s, QStringLiteral("event_CHARGE")));
        // "1:3" matches any time from 1:30 to 1:39. At speed 20 those ten roast seconds last half
        // a real second, and 1:30 comes about 4.5 real seconds after CHARGE.
        QVERIFY2(wait(s, QStringLiteral("readoutTime"), {{"text", QStringLiteral("1:3")}, {"contains", true}}, wait_ms(40000)),
                 s.output().constData());
        if (pressFirstCrack) {
            QVERIFY(click(s, QStringLiteral("event_FCs")));
            // The drop some roast seconds after first crack, as an operator presses it, never in its sample.
            QVERIFY2(wait(s, QStringLiteral("readoutTime"), {{"text", QStringLiteral("1:4")}, {"contains", true}}, wait_ms(40000)),
                     s.output().constData());
        }
        look(s, which + QStringLiteral(" mid-roast"));
        QVERIFY(click(s, QStringLiteral("event_DROP")));
        // The primary button is matched by its finish caption, so the look below waits until that
        // caption is up.
        QVERIFY2(s.call(req("wait", "operate_screen/primary", {{"match", t.finish}, {"timeout_ms", wait_ms(10000)}}),
                        wait_ms(15000))["enabled"].toBool(),
                 s.output().constData());
        look(s, which + QStringLiteral(" after the drop"));
        QVERIFY(click(s, QStringLiteral("operate_screen/primary"), t.finish));
    }

    static void languages()
    {
        // The column name must match the one in QFETCH. This helper stays outside the private
        // slots, since QtTest would run it as a test there.
        QTest::addColumn<QString>("lang");
        QTest::newRow("ko") << QStringLiteral("ko");
        QTest::newRow("en") << QStringLiteral("en");
    }

private Q_SLOTS:
    // Runs before each data row, so cuts found in one language are not charged to the next.
    void init() { _cut.clear(); }

    void a_day_fits_1024x768_data() { languages(); }
    void a_day_fits_1024x768()
    {
        QFETCH(QString, lang);
        const Texts t = texts(lang);
        QTemporaryDir home;
        // The logs are written before the program starts, so they are already there when it first
        // reads the folder.
        QDir().mkpath(home.filePath(QStringLiteral("roasts")));
        for (int n = 0; n < 2; ++n)
            kt::write_log(kt::to_path(home.filePath(QStringLiteral("roasts/20240101-10%1000_%2.ktlog").arg(n).arg(n + 1))),
                          finished_log(n));
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", lang, "--speed", "20"},
                          kt::test::app_environment(home.path(), 1024, 768));
        QVERIFY2(s.start(), qPrintable(s.error()));
        QVERIFY2(wait(s, QStringLiteral("connectionLabel"), {{"text", t.connected}, {"contains", true}}), s.output().constData());
        look(s, QStringLiteral("dashboard before a batch"));

        QVERIFY(click(s, QStringLiteral("dashboard/primary"), t.start));
        roast(s, t, QStringLiteral("operate screen"), true);
        QVERIFY2(wait(s, QStringLiteral("copySentence")), s.output().constData());
        look(s, QStringLiteral("dashboard after a batch"));

        QVERIFY(click(s, QStringLiteral("analysisButton")));
        QVERIFY(wait(s, QStringLiteral("analysis")));
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(20000));
        look(s, QStringLiteral("analysis listing"));
        // The first row opened in the detail, then every side tab of the detail.
        QVERIFY(s.call(req("key", "analysisListing", {{"key", "Down"}}))["ok"].toBool());
        QVERIFY(click(s, QStringLiteral("analysisDetail")));
        QVERIFY(wait(s, QStringLiteral("detailPanels")));
        // The look comes before the key, so the tab open at first is covered and the fifth
        // Ctrl+Tab follows the last look. The count must grow with the number of tabs.
        for (int tab = 0; tab < 5; ++tab) {
            look(s, QStringLiteral("log detail, tab %1").arg(tab + 1));
            QVERIFY(s.call(req("key", "detailPanels", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        }
        QVERIFY2(_cut.isEmpty(), qPrintable(QStringLiteral("Cut at 1024x768:\n") + _cut.join('\n')));
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }

    // A queue of two batches: its card, both batches' operate screens with the queue in the header, the dashboard
    // after it.
    void a_queue_fits_1024x768_data() { languages(); }
    void a_queue_fits_1024x768()
    {
        QFETCH(QString, lang);
        const Texts t = texts(lang);
        QTemporaryDir home;
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", lang, "--speed", "20"},
                          kt::test::app_environment(home.path(), 1024, 768));
        QVERIFY2(s.start(), qPrintable(s.error()));
        QVERIFY2(wait(s, QStringLiteral("connectionLabel"), {{"text", t.connected}, {"contains", true}}), s.output().constData());
        // The queue card may sit on a tab that is not showing; one Ctrl+Tab is then expected to
        // bring it up, which the wait below confirms.
        if (!s.call(req("find", "queueBatches"))["visible"].toBool())
            QVERIFY(s.call(req("key", "dashboardTabs", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        QVERIFY2(wait(s, QStringLiteral("queueBatches")), s.output().constData());
        QVERIFY(s.call(req("type", "queueBatches", {{"text", "2"}, {"replace", true}}))["ok"].toBool());
        // The caption includes the batch count, so finding it enabled also shows that the typed 2
        // was taken.
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "dashboard/primary", {{"match", t.queue_start}}))["enabled"].toBool(), wait_ms(10000));
        look(s, QStringLiteral("queue card"));
        QVERIFY(click(s, QStringLiteral("dashboard/primary"), t.queue_start));
        for (int batch = 1; batch <= 2; ++batch) {
            roast(s, t, QStringLiteral("queued batch %1").arg(batch), false);
            // The first batch was dropped around 1:3x. That reading has to go before roast() runs
            // again, or its own wait for "1:3" could be met by the old clock.
            if (batch < 2)
                QVERIFY2(wait(s, QStringLiteral("readoutTime"), {{"text", QStringLiteral("1:3")}, {"contains", true}, {"not", true}}),
                         s.output().constData());
        }
        QVERIFY2(wait(s, QStringLiteral("copySentence")), s.output().constData());
        look(s, QStringLiteral("dashboard after the queue"));
        QVERIFY2(_cut.isEmpty(), qPrintable(QStringLiteral("Cut at 1024x768:\n") + _cut.join('\n')));
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};

// The class is declared in a .cpp file, so its moc output is included below, after the full
// definition.
KT_TEST_CLASS(FitWalkTest)
#include "tst_app_fit.moc"
