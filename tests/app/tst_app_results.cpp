// The real binary with the fake cloud, on a fresh data folder: an edit of an imported copy of a batch stays in the
// copy while the batch's weights go into its own file and only that batch reaches the cloud; a batch the upload
// queue refused is uploaded once after a restart; a start-up reference without CHARGE is told on the dashboard.
#include "../cloud/fake_cloud_peer.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <filesystem>

using kt::Json;
using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
namespace fs = std::filesystem;

namespace {


// Starts from the test process's environment and overrides what decides where the program keeps
// data and which cloud it talks to, so a run stays inside the given home folder. Two sessions
// built with the same home share their data, which is how a restart is played.
QProcessEnvironment env_for(const QString& home, const kt::test::FakeCloud& cloud)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tests build paths below this folder by hand (data/roasts, data/imported, data/outbox),
    // so a change here must be made there too.
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home + "/data");
    env.insert(QStringLiteral("KALVO_CLOUD_API"), cloud.base());
    env.insert(QStringLiteral("KALVO_CLOUD_CA_BUNDLE"), cloud.certificate());
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/xdg-data");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/xdg-config");
    // No session bus: the login lives only as long as the run.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Compares the whole path: "/kroast" does not count a request to "/kroast/<id>/profile".
int count_of(const Json& journal, const std::string& method, const std::string& path)
{
    int n = 0;
    for (const Json& e : journal)
        if (e["method"] == method && e["path"] == path) ++n;
    return n;
}

// An answer without an "ok" field counts as failure. For a "wait" request, ms has to be larger
// than the request's own timeout_ms, for example 15000 against 10000, so that the driver can still
// answer that the wait ran out.
bool call_ok(UiDriverSession& s, const QJsonObject& r, int ms = wait_ms(10000)) { return s.call(r, ms)["ok"].toBool(); }

bool log_in(UiDriverSession& s)
{
    // The order matters: each wait confirms the state the next step types or clicks into. No step
    // clicks the login button, since Return does that after each typed field. E-mail and password
    // must equal the user seeded in init().
    const QJsonObject steps[] = {
        req("wait", "cloudButton", {{"timeout_ms", wait_ms(15000)}}),
        req("click", "cloudButton"),
        req("wait", "login_dialog", {{"timeout_ms", wait_ms(10000)}}),
        req("type", "login_dialog/email", {{"text", "op@example.com"}}),
        // Return in the e-mail field presses the login button, which asks for the password first.
        req("wait", "loginMessage", {{"text", QStringLiteral("이메일과 비밀번호를 입력하세요.")}, {"timeout_ms", wait_ms(5000)}}),
        req("type", "login_dialog/password", {{"text", "pw"}}),
        req("wait", "cloudButton", {{"text", QStringLiteral("CLOUD 연결됨")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}),
    };
    for (const QJsonObject& step : steps) {
        // One limit for all steps, above the longest wait among them (20 s).
        const QJsonObject answer = s.call(step, wait_ms(25000));
        if (!answer["ok"].toBool()) {
            qWarning() << "login step failed:" << step << answer << s.call(req("text", "cloudButton"))["text"].toString();
            return false;
        }
    }
    return true;
}

// One simulator batch from the dashboard's start button to the saved file.
bool roast_and_finish(UiDriverSession& s)
{
    const QString finish = QStringLiteral("배치 완료 · 저장");
    // The && chain stops at the first failing step, so no later click lands on the wrong screen.
    // CHARGE is pressed only once the BT readout shows something other than the dash. The wait for
    // "0:2" is a substring match: 0:02 does not fit, 0:20 to 0:29 do, so DROP comes after at least
    // twenty seconds of roast time.
    return call_ok(s, req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true},
                                                      {"timeout_ms", wait_ms(20000)}}), wait_ms(25000)) &&
           call_ok(s, req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}})) &&
           call_ok(s, req("wait", "operate_screen", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000)) &&
           call_ok(s, req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true}, {"timeout_ms", wait_ms(20000)}}), wait_ms(25000)) &&
           call_ok(s, req("click", "event_CHARGE")) &&
           call_ok(s, req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true}, {"timeout_ms", wait_ms(20000)}}),
                   wait_ms(25000)) &&
           call_ok(s, req("click", "event_DROP")) &&
           call_ok(s, req("wait", "operate_screen/primary", {{"match", finish}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000)) &&
           call_ok(s, req("click", "operate_screen/primary", {{"match", finish}})) &&
           call_ok(s, req("wait", "dashboard", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000));
}

QStringList own_logs(const QString& home)
{
    // Looks only at data/roasts, so the copy placed in data/imported is not counted. A folder that
    // does not exist yet gives an empty list, which lets callers poll.
    return QDir(home + "/data/roasts").entryList({"*.ktlog"}, QDir::Files);
}

} // namespace

// One fake cloud serves all tests and is put back to a known state before each; every test has its
// own temporary home. The tests drive the program through its widgets, then judge the outcome by
// the log files on disk, the cloud's journal and state, or the text shown.
class AppResultsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<kt::test::FakeCloud> fake;

private Q_SLOTS:
    void initTestCase()
    {
        try {
            fake = std::make_unique<kt::test::FakeCloud>();
        } catch (const std::exception& e) {
            // A skip in initTestCase() skips every test of the class, so a machine where the fake
            // cloud cannot start reports a skip with the reason, not failures.
            QSKIP(e.what());
        }
    }
    void init()
    {
        // The tests expect exact request counts, so the reset comes before each one, and before
        // the seed, which it would otherwise undo.
        fake->control("reset");
        fake->seed({{"users", Json::array({Json{{"email", "op@example.com"}, {"password", "pw"}, {"nickname", "op"}}})}});
    }
    void cleanupTestCase() { fake.reset(); }

    void an_imported_copy_edited_and_the_own_batch_weighed()
    {
        QTemporaryDir home;
        // Declared after the temporary folder, so the session is destroyed before the folder is
        // removed. The texts waited for are Korean, hence the fixed language.
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko", "--speed", "20"}, env_for(home.path(), *fake));
        QVERIFY2(s.start(), qPrintable(s.error()));
        QVERIFY2(roast_and_finish(s), s.output().constData());
        // Polled, because the file may appear after the dashboard does; the first() below needs a
        // non-empty list.
        QTRY_COMPARE_WITH_TIMEOUT(own_logs(home.path()).size(), 1, wait_ms(10000));
        const QString own_path = home.path() + "/data/roasts/" + own_logs(home.path()).first();
        const kt::RoastLog own = kt::read_log(kt::to_path(own_path));

        // A copy of the batch under another title, as it came back from another computer: same roast id.
        QDir().mkpath(home.path() + "/data/imported");
        const QString copy_path = home.path() + "/data/imported/copy.ktlog";
        // Only the title differs and the roast id stays the same, so an edit or upload that goes
        // by id alone could hit the wrong file.
        kt::RoastLog copy = own;
        copy.title = QStringLiteral("사본");
        kt::write_log(kt::to_path(copy_path), copy);

        QVERIFY(call_ok(s, req("click", "analysisButton")));
        QVERIFY(call_ok(s, req("wait", "analysis", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000)));
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(10000));
        // The cursor walks the listing (skipping source headings) until the detail shows the copy.
        bool opened = false;
        QStringList seen;
        // At most four steps down. A row that shows no detail panels in time is passed over; the
        // headings seen are kept for the failure message.
        for (int i = 0; i < 4 && !opened; ++i) {
            QVERIFY(call_ok(s, req("key", "analysisListing", {{"key", "Down"}})));
            QVERIFY(call_ok(s, req("click", "analysisDetail")));
            if (!call_ok(s, req("wait", "detailPanels", {{"timeout_ms", wait_ms(5000)}}), wait_ms(8000))) continue;
            const QString heading = s.call(req("text", "logDetail/soft"))["text"].toString();
            seen << heading;
            opened = heading.startsWith(QStringLiteral("사본"));
        }
        QVERIFY2(opened, qPrintable(seen.join(QStringLiteral(" | "))));
        // Four tab changes lead to the panel with the title field; another number or order of
        // panels changes this count.
        for (int i = 0; i < 4; ++i) QVERIFY(call_ok(s, req("key", "detailPanels", {{"key", "Ctrl+Tab"}})));
        QVERIFY(call_ok(s, req("wait", "detailTitle", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000)));
        QVERIFY(call_ok(s, req("type", "detailTitle", {{"text", QStringLiteral("사본 편집")}, {"replace", true}})));
        QVERIFY(call_ok(s, req("click", "detailSave")));
        // The copy is read back from disk at the end, so the test must see the save confirmed
        // before it moves on.
        QVERIFY2(call_ok(s, req("wait", "logDetail/soft", {{"match", QStringLiteral("저장됨")}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000)),
                 s.output().constData());

        // Back on the dashboard the own batch takes its roasted weight (Return saves it).
        QVERIFY(call_ok(s, req("click", "analysisBack")));
        QVERIFY(call_ok(s, req("type", "resultWeightOut", {{"text", QStringLiteral("100")}, {"replace", true}})));
        QVERIFY2(call_ok(s, req("wait", "resultStatus", {{"text", QStringLiteral("저장됨")}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000)),
                 s.output().constData());

        // Logged in only now: the queue holds one record of the own batch, with its own title and the weight.
        QVERIFY2(log_in(s), s.output().constData());
        const std::string id = own.roast_id.toStdString();
        // The curve's arrival is the sign that the upload went through; closing the program
        // earlier could cut it short.
        QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), wait_ms(30000));
        QVERIFY(call_ok(s, req("close", "main_window")));
        QCOMPARE(s.wait_exit(), 0);

        const Json journal = fake->journal();
        // A second POST would mean that the edited copy, or the weighing, had produced a record of
        // its own.
        QCOMPARE(count_of(journal, "POST", "/kroast"), 1);
        QCOMPARE(count_of(journal, "PUT", "/kroast/" + id + "/profile"), 1);
        const Json record = fake->state()["roasts"][id];
        // The expected label falls back from title to coffee label to a fixed word, so the check
        // holds whichever of them the batch carries.
        QString label = own.title.isEmpty() ? own.coffee_label : own.title;
        if (label.isEmpty()) label = QStringLiteral("로스트");
        QCOMPARE(QString::fromStdString(record["label"].get<std::string>()), label);
        // The log holds grams and the record a thousandth of that: 100 becomes 0.1.
        QCOMPARE(record["end_weight"].get<double>(), 0.1);

        // Both files are read after the program has exited, so its last writes are included.
        const kt::RoastLog own_back = kt::read_log(kt::to_path(own_path));
        const kt::RoastLog copy_back = kt::read_log(kt::to_path(copy_path));
        QCOMPARE(own_back.title, own.title);
        QCOMPARE(own_back.weight_out_g, 100.0);
        QCOMPARE(copy_back.title, QStringLiteral("사본 편집"));
        // Compared with the log as read before the weighing: the 100 g must not have reached the
        // copy.
        QCOMPARE(copy_back.weight_out_g, own.weight_out_g);
    }

    void a_refused_batch_is_uploaded_once_after_a_restart()
    {
        QTemporaryDir home;
        const QProcessEnvironment env = env_for(home.path(), *fake);
        const QString outbox = home.path() + "/data/outbox";
        {
            // The inner block ends this session before the queue folder is put back and the next
            // run starts.
            UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko", "--speed", "20"}, env);
            QVERIFY2(s.start(), qPrintable(s.error()));
            // The upload queue stops taking files: a file stands where its folder was.
            QVERIFY(call_ok(s, req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")}, {"contains", true},
                                                               {"timeout_ms", wait_ms(20000)}}), wait_ms(25000)));
            // Renaming needs an existing folder, so it waits until the program is up and shows the
            // device connected. The empty file then created under the same name prevents any file
            // from being made below that path.
            QVERIFY(QDir().rename(outbox, outbox + ".away"));
            QFile blocker(outbox);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            QVERIFY2(roast_and_finish(s), s.output().constData());
            // The batch's own log must be saved even though the queue takes nothing; the next run
            // has only this file to work from.
            QTRY_COMPARE_WITH_TIMEOUT(own_logs(home.path()).size(), 1, wait_ms(10000));
            QVERIFY(call_ok(s, req("close", "main_window")));
            QCOMPARE(s.wait_exit(), 0);
        }
        // The file has to go first, since a rename onto an existing name fails.
        QVERIFY(QFile::remove(outbox));
        QVERIFY(QDir().rename(outbox + ".away", outbox));
        const kt::RoastLog log = kt::read_log(kt::to_path(home.path() + "/data/roasts/" + own_logs(home.path()).first()));
        const std::string id = log.roast_id.toStdString();

        // Lists the folder anew on each call, so the polling check below sees the queue shrink.
        const auto pending = [&] { return QDir(outbox).entryList({"*.json"}, QDir::Files).size(); };
        {
            UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko"}, env);
            QVERIFY2(s.start(), qPrintable(s.error()));
            QVERIFY2(log_in(s), s.output().constData());
            QTRY_VERIFY_WITH_TIMEOUT(fake->state()["curves"].contains(id), wait_ms(30000));
            // Checked after the curve has arrived: an empty queue alone proves nothing, as it is
            // also empty before the batch is handed over.
            QTRY_COMPARE_WITH_TIMEOUT(pending(), qsizetype(0), wait_ms(20000));
            QVERIFY(call_ok(s, req("close", "main_window")));
            QCOMPARE(s.wait_exit(), 0);
        }
        // Two counts: the posts for this id, with 0 if there were none, and the posts for all ids
        // together, which would also reveal a duplicate under another id.
        QCOMPARE(fake->state()["roast_posts"].value(id, 0), 1);
        QCOMPARE(count_of(fake->journal(), "POST", "/kroast"), 1);
        // The next start has nothing to hand over again.
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko"}, env);
        QVERIFY2(s.start(), qPrintable(s.error()));
        // Waits for the window to be up, so the queue is looked at after start-up has got that
        // far.
        QVERIFY(call_ok(s, req("wait", "cloudButton", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000)));
        QCOMPARE(pending(), qsizetype(0));
        QVERIFY(call_ok(s, req("close", "main_window")));
        QCOMPARE(s.wait_exit(), 0);
    }

    void a_reference_without_charge_is_told_on_the_dashboard()
    {
        QTemporaryDir home;
        kt::RoastLog ref;
        // Twenty samples, one per second from 0 to 19, with BT rising from 150 to 169 and ET
        // steady at 200. The curve is usable and no event is set, so the missing CHARGE is what
        // the program has to report.
        for (int i = 0; i < 20; ++i) {
            ref.timex.push_back(double(i));
            ref.bt.push_back(150.0 + i);
            ref.et.push_back(200.0);
        }
        ref.title = QStringLiteral("투입 없는 로그");
        const QString path = home.filePath(QStringLiteral("no-charge.ktlog"));
        kt::write_log(kt::to_path(path), ref);
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", "ko", "--reference", path}, env_for(home.path(), *fake));
        QVERIFY2(s.start(), qPrintable(s.error()));
        const QJsonObject told = req("wait", "refInfo", {{"text", QStringLiteral("투입 이벤트가 없는 로그는 기준으로 쓸 수 없습니다")},
                                                         {"contains", true}, {"timeout_ms", wait_ms(15000)}});
        // On failure the message shows what the label really said.
        QVERIFY2(call_ok(s, told, wait_ms(20000)), qPrintable(s.call(req("text", "refInfo"))["text"].toString()));
        QVERIFY(call_ok(s, req("close", "main_window")));
        QCOMPARE(s.wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppResultsTest)
KT_TEST_LABELS(AppResultsTest, peer)
#include "tst_app_results.moc"
