// The real binary's analysis page, driven as an operator would: import a folder of logs, tick three for the
// comparison, open one, edit its title, save, and find the edit in that file and nowhere else.
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QImage>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;

namespace {

// Builds roast files in a temporary folder, has the running program import them, and compares both
// the screen and the files in the data folder with what the generators wrote. The tests share one
// path: write the files, call start_and_import_folder, move through the listing and the detail
// tabs by keys and clicks, then close the program. Expected texts and times are worked out from
// the row numbers in the generators, so the two must change together. Checks inside a helper
// return only from that helper, which is why the tests ask for a failure before they go on.
QProcessEnvironment env_for(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home);
    // Fills in the platform only when the environment names none, so the tests run without a
    // display, yet a developer can still choose a real one and watch the windows.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}


// Makes 301 samples 2 s apart, from 0 to 600 s. The number n sets both the title's last letter (0
// gives A, 2 gives C) and the slope of BT, so the three logs differ in name and curve.
kt::RoastLog small_log(int n, double epoch) {
    kt::RoastLog log;
    for (int i = 0; i <= 300; ++i) {
        log.timex.push_back(double(i * 2));
        // With n = 0 BT rises 0.40 per row and ends at 210; with n = 2 it rises 0.44 and ends at
        // 222.
        log.bt.push_back(90.0 + i * (0.4 + 0.02 * n));
        log.et.push_back(210.0);
    }
    // Events hold row indexes and not seconds: row 5 is at 10 s and row 295 at 590 s.
    log.events[kt::RoastEvent::CHARGE] = 5;
    log.events[kt::RoastEvent::TP] = 30;
    log.events[kt::RoastEvent::FC_START] = 240;
    log.events[kt::RoastEvent::DROP] = 295;
    log.roast_epoch = epoch;
    log.title = QStringLiteral("원래 제목 %1").arg(QChar(u'A' + n));
    log.coffee_label = QStringLiteral("Guji");
    log.weight_in_g = 500.0;
    log.weight_out_g = 430.0;
    return log;
}

// Starts the program, opens the analysis page and imports `folder` through the folder dialog until
// the import summary reads `summary` and the import button is enabled again. The caller checks
// QTest::currentTestFailed() after it.
void start_and_import_folder(UiDriverSession& s, const QString& folder, const QString& summary) {
    // The folder dialog opens in the program's working folder. Started in some folders under the
    // temporary folder (the build folder of a tree there, a sibling of the typed folder), the dialog
    // did not accept the typed folder; starting at the root makes it the same wherever the tree lies.
    const QString cwd = QDir::currentPath();
    // The child process inherits the working folder at its start, so it has to be changed before
    // start() and not after.
    QVERIFY(QDir::setCurrent(QDir::rootPath()));
    const bool started = s.start();
    // The folder is restored before the result of the start is checked, so a failed start does not
    // leave the test process at the root for the tests that follow.
    QVERIFY(QDir::setCurrent(cwd));
    QVERIFY2(started, qPrintable(s.error()));
    QVERIFY2(s.call(req("wait", "analysisButton", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(), s.output().constData());
    QVERIFY(s.call(req("click", "analysisButton"))["ok"].toBool());
    QVERIFY(s.call(req("wait", "analysis", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
    // The first scan of an empty archive has finished once the import button is enabled again.
    const QJsonObject idle = s.call(req("wait", "analysisImportFolder", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000));
    QVERIFY(idle["ok"].toBool());
    // The ok of the wait above is not taken as proof that the button is enabled, so its state is
    // asked for repeatedly.
    QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(10000));

    // The folder dialog: type the folder and accept it.
    QVERIFY(s.call(req("click", "analysisImportFolder"))["ok"].toBool());
    // fileNameEdit is the object name of the line edit in Qt's own file dialog, so this step needs
    // that dialog and not the platform's native one.
    QVERIFY2(s.call(req("wait", "fileNameEdit", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(), s.output().constData());
    // Replacing matters because text already in the field would otherwise become part of the path.
    QVERIFY(s.call(req("type", "fileNameEdit", {{"text", folder}, {"replace", true}}))["ok"].toBool());
    // The label is compared as a whole, counts included. An import with one more skipped or failed
    // file therefore runs into the time limit instead of passing.
    const QJsonObject done =
        s.call(req("wait", "analysisImportSummary", {{"text", summary}, {"timeout_ms", wait_ms(20000)}}), wait_ms(25000));
    QVERIFY2(done["ok"].toBool(), s.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(10000));
}

// An Artisan recording as other roasters leave them: the heat type renamed "Heater", steps to 0 %
// (internal 0.0), and a heat step on a row whose time the roaster did not log.
QByteArray heater_recording() {
    QStringList t, bt, et;
    // Row i is at i seconds, except row 300, whose time is written as None. Its temperatures stay
    // in place, so the three lists keep equal lengths of 601.
    for (int i = 0; i <= 600; ++i) {
        t << (i == 300 ? QStringLiteral("None") : QString::number(i) + QStringLiteral(".0"));
        // BT falls from 200 to 96.5 at row 69, is 95 at row 70, which the text below names as the
        // turning point, and then climbs to 206.3 at the last row.
        const double b = i < 70 ? 200.0 - i * 1.5 : 95.0 + (i - 70) * 0.21;
        bt << QString::number(b, 'f', 1);
        et << QString::number(230.0 + i * 0.02, 'f', 1);
    }
    // The three specialevents lists and the strings belong together by position. A type is an
    // index into etypes, so 3 is Heater and 0 is Air. A stored value v above zero stands for (v -
    // 1) * 10 percent: 8.5 is 75 % and 5.0 is 40 %, while 0.0 is 0 %. Five entries have type 3,
    // and the one on row 300 sits on the row without a time.
    const QString text = QStringLiteral(
        "{'recording_version': '3.2.0', 'mode': 'C', 'title': 'Heater roast', 'roastertype': 'Kaleido', "
        "'samplinginterval': 1.0, 'roastepoch': 1700000000, 'roastbatchnr': 0, 'roastbatchprefix': '#', "
        "'timex': [%1], 'temp2': [%2], 'temp1': [%3], 'timeindex': [10, 190, 420, 0, 0, 0, 590, 0], "
        "'computed': {'TP_idx': 70}, 'etypes': ['Air', 'Drum', 'Damper', 'Heater', '--'], "
        "'specialevents': [10, 10, 200, 300, 420, 450, 590], 'specialeventstype': [3, 0, 3, 3, 0, 3, 3], "
        "'specialeventsvalue': [8.5, 4.0, 7.0, 5.0, 0.0, 3.0, 0.0], "
        "'specialeventsStrings': ['HP=75%', 'SM=30%', 'HP=60%', 'HP=40%', 'SM=0%', 'HP=20%', 'HP=0%'], "
        "'weight': [250.0, 212.0, 'g']}")
                             .arg(t.join(QStringLiteral(", ")), bt.join(QStringLiteral(", ")), et.join(QStringLiteral(", ")));
    return text.toUtf8();
}

// A roast of 600 rows 1 s apart as Artisan records one, with the probe falling 2 °C/s in the emptying
// drum after DROP; `change` alters its rows (a time, a reading) before it is written.
struct Recording {
    QString title;
    QStringList t, bt, et;
    QString mode = QStringLiteral("C");
    // Row numbers by event: the first entry is CHARGE, the third the start of first crack and the
    // seventh DROP. It is kept as text so that a test file can swap the marks without touching the
    // samples.
    QString timeindex = QStringLiteral("[10, 190, 420, 0, 0, 0, 560, 0]");
    // Further dictionary entries, inserted directly before the closing brace. A text that is not
    // empty must therefore begin with a comma.
    QString more;
    double epoch = 1700000000;
    // BT goes into temp2 and ET into temp1, as the Artisan format has them. All values are
    // inserted by one arg call, so a percent sign inside an inserted text is not taken for a
    // placeholder. Texts are put between single quotes without escaping, so a title must not
    // contain one.
    QByteArray text() const {
        return QStringLiteral("{'recording_version': '3.2.0', 'mode': '%1', 'title': '%2', 'roastertype': 'Line 1', "
                              "'samplinginterval': 1.0, 'roastepoch': %3, 'timex': [%4], 'temp2': [%5], 'temp1': [%6], "
                              "'timeindex': %7, 'computed': {'TP_idx': 70}, 'weight': [250.0, 212.0, 'g']%8}")
            .arg(mode, title, QString::number(epoch, 'f', 0), t.join(QStringLiteral(", ")), bt.join(QStringLiteral(", ")),
                 et.join(QStringLiteral(", ")), timeindex, more)
            .toUtf8();
    }
};

// The pieces meet without a jump: 200 up to row 10, 95 at row 70, 210 at row 560, then a fall of 2
// per row. The exponent below 1 makes the rise slow down steadily, so the roast itself has no
// sudden drop in its rate. The test's check that no crash is diagnosed rests on this.
double roast_bt(int i) {
    if (i < 10) return 200.0;
    if (i < 70) return 200.0 - (i - 10) * 1.75;
    if (i <= 560) return 95.0 + 115.0 * std::pow((i - 70) / 490.0, 0.85);
    return 210.0 - 2.0 * (i - 560);
}

Recording recording(const QString& title, double epoch) {
    Recording r;
    r.title = title;
    r.epoch = epoch;
    for (int i = 0; i < 600; ++i) {
        // Every time ends in .57, so CHARGE on row 10 is at 10.57 s and row i lies i - 10 seconds
        // into the roast. Row 300 is thus 4:50, the time the expected texts name.
        r.t << QString::number(i) + QStringLiteral(".57");
        r.bt << QString::number(roast_bt(i), 'f', 1);
        r.et << QString::number(i < 560 ? 240.0 - i * 0.02 : 180.0, 'f', 1);
    }
    return r;
}

// The folder of recordings with the defects operators meet, one per file.
void write_defects_folder(const QString& folder) {
    // Each recording gets a start time 3600 s after the one before it. A failed open returns from
    // this lambda only, so the caller has to look at currentTestFailed.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(QDir(folder).filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    Recording ahead = recording(QStringLiteral("far ahead"), 1700000000);
    // The rows after it go on at 151.57, so this time is later than its successors. The expected
    // text gives 2:21, which is the roast time of row 151.
    ahead.t[150] = QStringLiteral("1150.57");   // one leading digit too many
    // Rows 421 to 428 still have earlier times than this one. The row also carries the first crack
    // mark, so dropping it means moving the event to row 421, at 411 s or 6:51 of the roast.
    ahead.t[420] = QStringLiteral("429.57");    // 9 s ahead on the FCs row
    write(QStringLiteral("far-ahead.alog"), ahead.text());
    Recording restart = recording(QStringLiteral("restarted in F"), 1700003600);
    // From row 300 on BT is written in Fahrenheit while the mode stays C, so it jumps from about
    // 155 to about 312 within one sample. ET keeps its Celsius values.
    for (int i = 300; i < 600; ++i) restart.bt[i] = QString::number(roast_bt(i) * 1.8 + 32.0, 'f', 1);
    write(QStringLiteral("restarted-in-f.alog"), restart.text());
    Recording celsius = recording(QStringLiteral("marked F"), 1700007200);
    // Only the mark changes: the readings remain the Celsius ones, with a peak of 210.
    celsius.mode = QStringLiteral("F");
    write(QStringLiteral("marked-f.alog"), celsius.text());
    Recording rate = recording(QStringLiteral("ror channel"), 1700010800);
    QStringList ror;
    // The channel runs from -112 up to -1.6 at row 69, starts again at 73 on row 70 and sinks to
    // about 9.5. These are values no temperature curve of this roast has.
    for (int i = 0; i < 600; ++i) ror << QString::number(i < 70 ? -112.0 + i * 1.6 : 73.0 - (i - 70) * 0.12, 'f', 1);
    // extratimex and both extratemp entries are lists with one inner list per extra device, hence
    // the double brackets. The single arg call puts the same readings into both channels.
    rate.more = QStringLiteral(", 'extradevices': [25], 'extraname1': ['ror'], 'extraname2': ['x'], 'extratimex': [[%1]], "
                               "'extratemp1': [[%2]], 'extratemp2': [[%2]], 'extraNoneTempHint1': [False], 'extraNoneTempHint2': [False]")
                    .arg(rate.t.join(QStringLiteral(", ")), ror.join(QStringLiteral(", ")));
    write(QStringLiteral("ror-channel.alog"), rate.text());
    Recording early = recording(QStringLiteral("drop before FCs"), 1700014400);
    // DROP and the start of first crack trade places, so DROP is on row 420 and first crack on row
    // 560. The temperatures still peak at row 560.
    early.timeindex = QStringLiteral("[10, 190, 560, 0, 0, 0, 420, 0]");
    write(QStringLiteral("drop-before-fcs.alog"), early.text());
    Recording coarse = recording(QStringLiteral("coarse exhaust"), 1700018000);
    QStringList ct, cv;
    // The extra curve has samples on the even rows 0 to 598 only. The 299 odd rows from 1 to 597
    // lie between two of its samples, which is the count the test expects to be reported.
    for (int i = 0; i < 600; i += 2) {
        ct << coarse.t[i];
        cv << QString::number(180.0 + i * 0.05, 'f', 1);
    }
    coarse.more = QStringLiteral(", 'extradevices': [25], 'extraname1': ['Exhaust'], 'extraname2': ['x'], 'extratimex': [[%1]], "
                                 "'extratemp1': [[%2]], 'extratemp2': [[%2]]")
                      .arg(ct.join(QStringLiteral(", ")), cv.join(QStringLiteral(", ")));
    write(QStringLiteral("coarse-exhaust.alog"), coarse.text());
    const QString plain = QString::fromUtf8(recording(QStringLiteral("utf-16"), 1700021600).text());
    // The two leading bytes are the little-endian byte order mark, and the code units follow in
    // the byte order of the machine, so the two agree on a little-endian host. Both arrays are
    // built with explicit lengths, because UTF-16 text of this kind is full of zero bytes that
    // would otherwise end it. This is the one file of the seven expected to fail.
    write(QStringLiteral("utf16.alog"), QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(plain.utf16()), plain.size() * 2));
}

} // namespace

class AppAnalysisTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Goes through the whole path of an edit: comparison first, then the detail of one log, then a
    // look at the files on disk. The program is closed before the files are read, so it cannot
    // still be writing them.
    void import_compare_edit_and_save() {
        QTemporaryDir home, outside;
        for (int n = 0; n < 3; ++n)
            kt::write_log(kt::to_path(outside.filePath(QStringLiteral("batch-%1.ktlog").arg(n))), small_log(n, 1.7e9 + n * 3600));

        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko"}, env_for(home.path()));
        start_and_import_folder(s, outside.path(), QStringLiteral("불러옴 3개 · 건너뜀 0개 · 실패 0개"));
        if (QTest::currentTestFailed()) return;
        const QString imported = QDir(home.path()).filePath(QStringLiteral("imported"));
        QTRY_COMPARE_WITH_TIMEOUT(QDir(imported).entryList({"*.ktlog"}, QDir::Files).size(), 3, wait_ms(10000));

        // Tick three logs with the keyboard: the cursor skips the source heading.
        for (int i = 0; i < 3; ++i) {
            // Each round moves first and ticks second, so the cursor rests on the third log
            // afterwards. The detail opened below is the one for that log.
            QVERIFY(s.call(req("key", "analysisListing", {{"key", "Down"}}))["ok"].toBool());
            QVERIFY(s.call(req("key", "analysisListing", {{"key", "Space"}}))["ok"].toBool());
        }
        // The driver hands the property back as text, hence the comparison with a string.
        QTRY_COMPARE_WITH_TIMEOUT(s.call(req("property", "analysisCompareTable", {{"property", "rowCount"}}))["value"].toString(),
                                  QStringLiteral("3"), wait_ms(10000));
        const QString legend = s.call(req("text", "compareLegend"))["text"].toString();
        // One line sign per ticked log; the mark checked next names the log the others are
        // compared with.
        QCOMPARE(legend.count(QStringLiteral("━")), 3);
        QVERIFY2(legend.contains(QStringLiteral("(기준)")), qPrintable(legend));

        // Open the current (third ticked) log, go to the memo tab, edit the title and save.
        QVERIFY(s.call(req("click", "analysisDetail"))["ok"].toBool());
        QVERIFY(s.call(req("wait", "detailPanels", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        const QString heading = s.call(req("text", "logDetail/soft"))["text"].toString();
        // Only the common beginning is checked, because which of the three titles comes third
        // depends on the order of the listing.
        QVERIFY2(heading.startsWith(QStringLiteral("원래 제목 ")), qPrintable(heading));
        // The number of steps depends on the order of the tabs: four lead from the tab the page
        // opens on to the memo tab. A tab added before it changes the count here and in the other
        // tests.
        for (int i = 0; i < 4; ++i) QVERIFY(s.call(req("key", "detailPanels", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "detailTitle", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(), s.output().constData());
        const QString before = s.call(req("text", "detailTitle"))["text"].toString();
        // The angle brackets show that the title is treated as plain text: the field, and later
        // the file, must give back exactly these characters.
        QVERIFY(s.call(req("type", "detailTitle", {{"text", QStringLiteral("케냐 워시드 <b>")}, {"replace", true}}))["ok"].toBool());
        QTRY_COMPARE_WITH_TIMEOUT(s.call(req("text", "detailTitle"))["text"].toString(), QStringLiteral("케냐 워시드 <b>"), wait_ms(10000));
        QVERIFY(s.call(req("click", "detailSave"))["ok"].toBool());
        // The close request must wait for this message, since otherwise the program could be told
        // to close before the save is done.
        QVERIFY2(s.call(req("wait", "logDetail/soft", {{"match", QStringLiteral("저장됨")}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(),
                 s.output().constData());

        // Pictures are taken only when this variable names a folder; the checks of the test do not
        // depend on them.
        if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty()) {
            const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("analysis-detail-saved.png"));
            QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
            QVERIFY(!QImage(png).isNull());
        }
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);

        // The edited title is in exactly that imported copy; the other copies and the originals are untouched.
        int edited = 0;
        for (const QString& name : QDir(imported).entryList({"*.ktlog"}, QDir::Files)) {
            const kt::RoastLog log = kt::read_log(kt::to_path(QDir(imported).filePath(name)));
            if (log.title == QStringLiteral("케냐 워시드 <b>")) {
                ++edited;
                QCOMPARE(log.coffee_label, QStringLiteral("Guji"));
                // Saving a title must leave the samples alone: all 301 rows of small_log have to
                // be there.
                QCOMPARE(log.bt.size(), std::size_t(301));
            } else {
                QVERIFY2(log.title.startsWith(QStringLiteral("원래 제목 ")), qPrintable(log.title));
            }
        }
        // Zero would mean that the edit was lost, and more than one that it reached other copies.
        QCOMPARE(edited, 1);
        QVERIFY(before.startsWith(QStringLiteral("원래 제목 ")));
        // The originals lie outside the data folder, and the import works on copies, so their
        // titles still follow the letters A to C.
        for (int n = 0; n < 3; ++n) {
            const kt::RoastLog original = kt::read_log(kt::to_path(outside.filePath(QStringLiteral("batch-%1.ktlog").arg(n))));
            QCOMPARE(original.title, QStringLiteral("원래 제목 %1").arg(QChar(u'A' + n)));
        }
    }

    // Imported through the folder import, every heat step of the recording is a heat step of the
    // log shown, 0 % included, and the detail says in roast time which step moved off the unusable row.
    void artisan_heater_recording_keeps_every_step_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("heat");
        QTest::addColumn<QString>("moved");
        QTest::addColumn<QString>("copied");
        // The time 4:51 follows from the rows: CHARGE is at 10 s, the event leaves row 300 for row
        // 301, and 301 - 10 = 291 s.
        QTest::newRow("ko") << "ko" << QStringLiteral("불러옴 1개 · 건너뜀 0개 · 실패 0개") << QStringLiteral("화력")
                            << QStringLiteral("시간을 쓸 수 없는 샘플 1개를 버렸습니다: 행 300; 옮긴 이벤트: 화력(40%): 시간 없음 → 4:51")
                            << QStringLiteral("앱 폴더에 원본 그대로 복사");
        QTest::newRow("en") << "en" << QStringLiteral("imported 1 · skipped 0 · failed 0") << QStringLiteral("Heat")
                            << QStringLiteral("Dropped 1 sample(s) whose time cannot be used: rows 300; events moved: "
                                              "Heat (40%): (no time) → 4:51")
                            << QStringLiteral("Copied unchanged into the app folder");
    }
    void artisan_heater_recording_keeps_every_step() {
        QFETCH(QString, lang);
        QFETCH(QString, summary);
        QFETCH(QString, heat);
        QFETCH(QString, moved);
        QFETCH(QString, copied);
        QTemporaryDir home, outside;
        QFile file(outside.filePath(QStringLiteral("kaleido.alog")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(heater_recording());
        // Closing flushes the bytes to disk before the program reads the file.
        file.close();

        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", lang}, env_for(home.path()));
        start_and_import_folder(s, outside.path(), summary);
        if (QTest::currentTestFailed()) return;
        // The import results, shown once the import ends, name the same warning after the copy.
        QStringList reasons;
        // The lambda is evaluated anew on each attempt. The list is declared outside it so that
        // the failure message can show what the last attempt found.
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                reasons.clear();
                for (const QJsonValue& v : s.call(req("texts", QString()))["texts"].toArray())
                    if (v.toObject()["where"].toString() == QLatin1String("QTableWidget:item")) reasons << v.toObject()["text"].toString();
                // The list's contains asks for an entry equal to the whole text, so the copy note
                // and the warning must stand in one cell, joined by this separator.
                return reasons.contains(copied + QStringLiteral(" · ") + moved);
            }(),
            qPrintable(reasons.join(QStringLiteral(" | "))), wait_ms(10000));

        QVERIFY(s.call(req("key", "analysisListing", {{"key", "Down"}}))["ok"].toBool());
        QVERIFY(s.call(req("click", "analysisDetail"))["ok"].toBool());
        QVERIFY(s.call(req("wait", "detailPanels", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        // Two steps lead to the tab whose table lists the control changes.
        for (int i = 0; i < 2; ++i) QVERIFY(s.call(req("key", "detailPanels", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        int heat_rows = 0, batch_marks = 0;
        bool warned = false;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                // Counters start from zero on each attempt; otherwise several polls of the same
                // table would add up to five.
                heat_rows = batch_marks = 0;
                warned = false;
                for (const QJsonValue& v : s.call(req("texts", QString()))["texts"].toArray()) {
                    const QJsonObject o = v.toObject();
                    const QString text = o["text"].toString();
                    if (o["where"].toString() == QLatin1String("QTableWidget:item") && text == heat) ++heat_rows;
                    // The warning counts only when it is a widget's own text. The cells of the
                    // import results end in :item and so cannot satisfy this check.
                    if (o["where"].toString().endsWith(QLatin1String(":text")) && text == moved) warned = true;
                    if (text.contains(QStringLiteral(" · #"))) ++batch_marks;
                }
                // Five is the number of Heater entries in the recording, including the step to 0 %
                // and the one moved off row 300.
                return heat_rows == 5 && warned;
            }(),
            qPrintable(QStringLiteral("%1 heat rows, warning shown: %2").arg(heat_rows).arg(warned)), wait_ms(10000));
        QCOMPARE(batch_marks, 0);   // batch number 0: the listing names no batch

        if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty()) {
            const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("analysis-heater-recording-%1.png").arg(lang));
            QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
            QVERIFY(!QImage(png).isNull());
        }
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);

        const QStringList copies = QDir(QDir(home.path()).filePath(QStringLiteral("imported"))).entryList({"*.alog"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        // The copy's name is taken from the folder, so the test does not rely on how the import
        // names it. The size check above makes the access to the first entry valid.
        const kt::RoastLog log = kt::read_log(kt::to_path(QDir(home.path()).filePath(QStringLiteral("imported/") + copies[0])));
        QStringList steps;
        // Writes each step as control@seconds=percent. The seconds come from the time list through
        // the step's index, so the result does not depend on how rows were renumbered after row
        // 300 was dropped.
        for (const kt::ControlChange& c : log.controls)
            steps << QString::fromStdString(std::string(kt::to_string(c.control))) + QLatin1Char('@') +
                         QString::number(log.timex[std::size_t(c.index)]) + QLatin1Char('=') + QString::number(c.value);
        // The step recorded on row 300 appears at 301 with its 40 %, and the zero steps are kept
        // as 0. Both kinds of control stay in the order of the recording.
        QCOMPARE(steps.join(' '), QStringLiteral("heat@10=75 air@10=30 heat@200=60 heat@301=40 air@420=0 heat@450=20 heat@590=0"));
    }

    // A folder of recordings with the defects operators meet imports through the program, and each
    // roast is drawn and diagnosed as it went: the import results and the detail name each defect.
    void artisan_defects_folder_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("reasons");   // each in some import result
        // The folder holds seven files: six are imported and the UTF-16 one fails. Each text in
        // the list belongs to one kind of defect, and the first also covers the moved first crack
        // mark.
        QTest::newRow("ko") << "ko" << QStringLiteral("불러옴 6개 · 건너뜀 0개 · 실패 1개")
                            << QStringList{QStringLiteral("뒤 행들보다 늦은 시간이 적힌 샘플 2개를 버렸습니다: 행 150, 420, 로스팅 시간 2:21, 6:51; "
                                                          "옮긴 이벤트: 1차팝: 행 420 → 6:51"),
                                           QStringLiteral("BT가 행 300(4:50)에서 한 샘플 만에"),
                                           QStringLiteral("°F로 표시된 파일이지만"),
                                           QStringLiteral("배출이 1차팝보다 앞에 있습니다"),
                                           QStringLiteral("보조 곡선이 샘플과 다른 간격으로 기록되어 299개 행에 값이 없습니다"),
                                           QStringLiteral("로그 파일이 UTF-16 텍스트입니다")};
        QTest::newRow("en") << "en" << QStringLiteral("imported 6 · skipped 0 · failed 1")
                            << QStringList{QStringLiteral("Dropped 2 sample(s) whose time was written later than the rows after them: rows 150, 420, "
                                                          "at roast time 2:21, 6:51; events moved: First crack: row 420 → 6:51"),
                                           QStringLiteral("within one sample at row 300 (4:50)"),
                                           QStringLiteral("The file is marked °F"),
                                           QStringLiteral("The drop comes before first crack"),
                                           QStringLiteral("299 row(s) have no value"),
                                           QStringLiteral("UTF-16")};
    }
    void artisan_defects_folder() {
        QFETCH(QString, lang);
        QFETCH(QString, summary);
        QFETCH(QStringList, reasons);
        QTemporaryDir home, outside;
        write_defects_folder(outside.path());
        // Catches a file that could not be written, before the program is started on an incomplete
        // folder.
        if (QTest::currentTestFailed()) return;
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", lang}, env_for(home.path()));
        start_and_import_folder(s, outside.path(), summary);
        if (QTest::currentTestFailed()) return;
        QStringList items;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                items.clear();
                for (const QJsonValue& v : s.call(req("texts", QString()))["texts"].toArray())
                    if (v.toObject()["where"].toString() == QLatin1String("QTableWidget:item")) items << v.toObject()["text"].toString();
                const QString all = items.join(QStringLiteral(" | "));
                // Each reason may be part of any cell, so neither the order of the files nor the
                // text around a reason matters. All of them must be present in the same attempt.
                return std::all_of(reasons.begin(), reasons.end(), [&](const QString& r) { return all.contains(r); });
            }(),
            qPrintable(items.join(QStringLiteral(" | "))), wait_ms(10000));
        const QByteArray keep = qgetenv("KT_SHOTS_DIR");
        if (!keep.isEmpty()) {
            const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("defects-results-%1.png").arg(lang));
            QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
        }
        // Each imported roast in the detail: none is diagnosed with a crash it did not have.
        for (int n = 0; n < 6; ++n) {
            QVERIFY(s.call(req("key", "analysisListing", {{"key", "Down"}}))["ok"].toBool());
            QVERIFY(s.call(req("click", "analysisDetail"))["ok"].toBool());
            QVERIFY(s.call(req("wait", "detailPanels", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
            QStringList texts;
            for (const QJsonValue& v : s.call(req("texts", QString()))["texts"].toArray()) texts << v.toObject()["text"].toString();
            const QString all = texts.join(QStringLiteral(" | "));
            // Both languages are checked in both runs, so the same line serves each row of the
            // table.
            QVERIFY2(!all.contains(QStringLiteral("RoR 크래시")) && !all.contains(QStringLiteral("RoR crash")), qPrintable(all));
            if (!keep.isEmpty()) {
                const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("defects-detail-%1-%2.png").arg(lang).arg(n));
                QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
            }
        }
        // The copy is the Artisan file itself: its notes tab offers no edit that could not be saved.
        for (int i = 0; i < 4; ++i) QVERIFY(s.call(req("key", "detailPanels", {{"key", "Ctrl+Tab"}}))["ok"].toBool());
        // The title field shows that the notes tab is open before the state of the save button is
        // read.
        QVERIFY(s.call(req("wait", "detailTitle", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QVERIFY(!s.call(req("find", "detailSave"))["enabled"].toBool());
        if (!keep.isEmpty()) {
            const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("defects-notes-%1.png").arg(lang));
            QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
        }
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppAnalysisTest)
#include "tst_app_analysis.moc"
