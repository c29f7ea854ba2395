// The real binary: the command line's exits and texts, what a first start leaves in a fresh data folder, and one
// whole batch on the simulator driven through the ui driver (start, CHARGE, DROP, finish, saved log).
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>
#include <nlohmann/json.hpp>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::app_environment;
using kt::test::UiDriverSession;

namespace {

// Runs the built program as a separate process and judges it by exit code, printed text and the
// files left in its data folder. Runs that end by themselves go through run_app, which waits and
// collects both output streams. Runs that need a window go through UiDriverSession, where one
// request follows another and each step relies on the screen the step before it opened. Each test
// gives its runs a temporary data folder through app_environment. Where one test starts the
// program several times on the same folder, settings.json carries state from run to run, so the
// order of those runs matters.
QString binary() { return QStringLiteral(KT_APP_BINARY); }

// The code stays -1 when the program timed out, could not be started or crashed. No table row
// expects -1, so such a run fails the comparison of exit codes.
struct Run {
    int code = -1;
    QString out, err;
};

Run run_app(const QStringList& args, const QString& home)
{
    QProcess p;
    p.setProcessEnvironment(app_environment(home));
    p.start(binary(), args);
    Run r;
    // A program that could not be started also ends here, since waitForFinished then returns
    // false. The second wait lets the killed process end before QProcess is destroyed.
    if (!p.waitForFinished(wait_ms(60000))) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // exitCode has a meaning only after a normal exit, so a crash is turned into -1 instead of
    // being read as a code.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Gives a JSON null when the file cannot be opened and a discarded value when its text is not
// JSON, because parsing runs with exceptions off. Callers can tell the cases apart with is_null
// and is_object.
nlohmann::json read_settings(const QString& home)
{
    std::ifstream in(QDir(home).filePath(QStringLiteral("settings.json")).toStdString());
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

} // namespace

class AppCommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // In these rows, code 2 stands for refused arguments and code 1 for a failure after the
    // arguments were accepted. The stream column says where exits() looks for the text: standard
    // output, standard error or the log file in the data folder.
    void exits_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("file_for_folder");   // a file put where this folder of the data folder goes
        QTest::newRow("help") << QStringList{"--help"} << 0 << "out" << "usage: kalvo-torvela" << QString();
        QTest::newRow("help is Korean") << QStringList{"-h"} << 0 << "out" << "투입량, 최대 대비 % (20–100)" << QString();
        QTest::newRow("help in English") << QStringList{"-h", "--lang", "en"} << 0 << "out" << "Load, in % of the maximum (20–100)"
                                         << QString();
        QTest::newRow("error in English") << QStringList{"--load", "abc", "--lan=en"} << 2 << "err"
                                          << "argument --load: Not a number: abc" << QString();
        QTest::newRow("load text") << QStringList{"--load", "abc"} << 2 << "err" << "argument --load: 숫자가 아닙니다: abc" << QString();
        QTest::newRow("load zero") << QStringList{"--load", "0"} << 2 << "err"
                                   << "argument --load: 0보다 큰 유한한 수여야 합니다: 0" << QString();
        QTest::newRow("speed inf") << QStringList{"--speed", "inf"} << 2 << "err"
                                   << "argument --speed: 0보다 큰 유한한 수여야 합니다: inf" << QString();
        QTest::newRow("level") << QStringList{"--level", "burnt"} << 2 << "err" << "invalid choice: 'burnt'" << QString();
        QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "err" << "unrecognized arguments: --colour" << QString();
        QTest::newRow("unknown roaster") << QStringList{"--lang", "ko", "--roaster", "nope", "--quit-after", "0"} << 1 << "err"
                                         << "로스터기를 찾을 수 없습니다: nope" << QString();
        QTest::newRow("unknown roaster, English") << QStringList{"--lang", "en", "--roaster", "nope", "--quit-after", "0"} << 1
                                                  << "err" << "Roaster not found: nope" << QString();
        QTest::newRow("unreadable reference") << QStringList{"--reference", "/nonexistent/x.ktlog", "--quit-after", "0"}
                                              << 1 << "log" << "Traceback" << QString();
        // Any string contains the empty text, so this row checks the exit code alone.
        QTest::newRow("simulator needs no profile") << QStringList{"--roaster", "simulator", "--quit-after", "0"} << 0
                                                    << "err" << "" << QString();
        // The window's build fails after the cloud worker started: an ordinary exit 1 with every thread stopped.
        QTest::newRow("main window fails") << QStringList{"--lang", "ko", "--quit-after", "0"} << 1 << "err"
                                           << "Kalvo Torvela를 시작하지 못했습니다" << "recovery";
    }

    void exits()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, stream);
        QFETCH(QString, text);
        QFETCH(QString, file_for_folder);
        QTemporaryDir home;
        if (!file_for_folder.isEmpty()) {
            // Opening for writing creates an empty regular file, which occupies the name the
            // program needs for a folder. The file is closed at the end of this block, before the
            // program starts.
            QFile blocker(QDir(home.path()).filePath(file_for_folder));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        const Run r = run_app(args, home.path());
        QCOMPARE(r.code, code);
        // A run that only prints its help or a refusal of its arguments touches no folder.
        if (stream == "out" || code == 2)
            QVERIFY2(QDir(home.path()).isEmpty(), qPrintable(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ")));
        // For a log row this first takes standard error, then the block below replaces it with the
        // log file's content.
        QString got = stream == "out" ? r.out : r.err;
        if (stream == "log") {
            QFile file(QDir(home.path()).filePath("logs/kalvo-torvela.log"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            got = QString::fromUtf8(file.readAll());
        }
        // A substring is enough, so the wording around the expected text may change. The failure
        // message shows both streams, for log rows too.
        QVERIFY2(got.contains(text), qPrintable(r.out + r.err));
    }

    // The runs share one data folder, and each check builds on what the earlier runs stored there.
    // Reordering them changes what is being tested.
    void first_start_writes_no_choice_and_load_is_remembered()
    {
        QTemporaryDir home;
        QCOMPARE(run_app({"--quit-after", "0"}, home.path()).code, 0);
        // The restore of the remembered choice writes nothing back.
        QVERIFY(read_settings(home.path()).is_null() || !read_settings(home.path()).contains("dashboard_selection"));

        // --load reports a selection change: clamped to 100 % of the simulator's 1,000 g and stored at once.
        QCOMPARE(run_app({"--load", "150", "--quit-after", "0"}, home.path()).code, 0);
        const auto stored = read_settings(home.path());
        QVERIFY2(stored.is_object() && stored.contains("dashboard_selection"), stored.dump().c_str());
        QCOMPARE(stored["dashboard_selection"]["roaster_id"].get<std::string>(), std::string("simulator"));
        QCOMPARE(stored["dashboard_selection"]["load_g"].get<double>(), 1000.0);
        // The command line named no level, so the value stored is the one the program had selected
        // itself. The last check below relies on it.
        QCOMPARE(stored["dashboard_selection"]["level"].get<std::string>(), std::string("medium"));

        // The queue card starts from the restored load as one batch, not from a quantity of its own.
        {
            // This start passes no load, so the quantity can only come from the stored 1000 g,
            // shown as 1.00 kg and one batch. The braces end the session object's life before the
            // next run uses the folder.
            UiDriverSession s(binary(), {"--lang", "ko"}, app_environment(home.path()));
            QVERIFY2(s.start(), qPrintable(s.error()));
            QCOMPARE(s.call(QStringLiteral("text"), QStringLiteral("queueTotal"))["text"].toString(), QStringLiteral("1.00 kg"));
            QCOMPARE(s.call(QStringLiteral("text"), QStringLiteral("queueBatches"))["text"].toString(), QStringLiteral("1 배치"));
        }

        // --level alone is not remembered.
        QCOMPARE(run_app({"--level", "dark", "--quit-after", "0"}, home.path()).code, 0);
        QCOMPARE(read_settings(home.path())["dashboard_selection"]["level"].get<std::string>(), std::string("medium"));
    }
};

class AppBatchTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_whole_batch_is_roasted_saved_and_shown()
    {
        QTemporaryDir home;
        UiDriverSession s(binary(), {"--lang", "ko", "--speed", "20"}, app_environment(home.path()));
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QString connected = QStringLiteral("장치 연결됨");
        // The request carries its own limit of 20 s and the call allows 25 s, so a wait that runs
        // out can still be answered before the call gives up. The later waits keep the same
        // distance.
        QJsonObject wait = req("wait", "connectionLabel", {{"text", connected}, {"contains", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(wait, wait_ms(25000))[QStringLiteral("ok")].toBool(), s.output().constData());

        QVERIFY(s.call(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}}))["ok"].toBool());
        QVERIFY2(s.wait_for(QStringLiteral("operate_screen"))["ok"].toBool(), s.output().constData());

        // CHARGE marks the latest sample: wait for the first one.
        const QJsonObject sampled = req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(sampled, wait_ms(25000))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("click", "event_CHARGE"))["ok"].toBool());
        // A few seconds of roast at speed 20 before the drop.
        const QJsonObject minute = req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true},
                                                              {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s.call(minute, wait_ms(25000))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("click", "event_DROP"))["ok"].toBool());
        const QJsonObject finish = req("wait", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}, {"timeout_ms", wait_ms(10000)}});
        // A reply without this key reads as false, so the check covers both a wait that ran out
        // and a button that is still disabled.
        QVERIFY(s.call(finish, wait_ms(15000))["enabled"].toBool());
        QVERIFY(s.call(req("click", "operate_screen/primary", {{"match", QStringLiteral("배치 완료 · 저장")}}))["ok"].toBool());

        // The dashboard shows the finished batch.
        const QJsonObject shown = req("wait", "dashboard", {{"timeout_ms", wait_ms(10000)}});
        QVERIFY(s.call(shown, wait_ms(15000))["ok"].toBool());
        const QJsonObject copy = req("wait", "copySentence", {{"timeout_ms", wait_ms(10000)}});
        QVERIFY(s.call(copy, wait_ms(15000))["enabled"].toBool());

        QTemporaryDir shots;
        const QString png = shots.filePath("finished.png");
        QJsonObject grab = req("grab", "main_window", {{"path", png}});
        QVERIFY(s.call(grab)["ok"].toBool());
        // Loading the file back shows that a decodable picture was written, beyond the driver's
        // report of success.
        QVERIFY(!QImage(png).isNull());
        if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty())
            QFile::copy(png, QDir(QString::fromLocal8Bit(keep)).filePath("dashboard-finished.png"));

        // One roast log under the time-stamped name with batch number 1; it reads back with its events.
        const QStringList logs = QDir(QDir(home.path()).filePath("roasts")).entryList({"*.ktlog"}, QDir::Files);
        // The count must be checked before first() is called, which needs a list that is not
        // empty.
        QCOMPARE(logs.size(), 1);
        QVERIFY2(QRegularExpression("^\\d{8}-\\d{6}_1\\.ktlog$").match(logs.first()).hasMatch(), qPrintable(logs.first()));
        const kt::RoastLog log = kt::read_log(QDir(home.path()).filePath("roasts/" + logs.first()).toStdString());
        // Both events must be present before the comparison below dereferences their indexes.
        QVERIFY(log.charge_index().has_value());
        QVERIFY(log.event_index(kt::RoastEvent::DROP).has_value());
        QVERIFY(*log.event_index(kt::RoastEvent::DROP) > *log.charge_index());
        QCOMPARE(log.roaster_name, QStringLiteral("시뮬레이터"));

        // The analysis page opens beside a finished batch and goes back to the dashboard.
        QVERIFY(s.call(req("click", "analysisButton"))["ok"].toBool());
        QVERIFY(s.call(req("wait", "analysis", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());

        // The close request only has to be accepted here; the exit code shows whether the program
        // then ended normally.
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppCommandLineTest)
KT_TEST_CLASS(AppBatchTest)
#include "tst_app.moc"
