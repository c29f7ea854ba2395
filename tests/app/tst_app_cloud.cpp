// The real binary with the fake cloud, as a new operator meets it: log in from the cloud button, roast and finish a
// simulator batch, the record and then its curve reach the cloud; under a private session bus with an unlocked
// keyring the next start is still logged in. Also the cloud dialogs and the CLOUD menu in each palette.
#include "../cloud/fake_cloud_peer.h"
#include "core/atomic_file.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QTest>

using kt::Json;
using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;

namespace {

QString binary() { return QStringLiteral(KT_APP_BINARY); }


// Both programs must be on the PATH; findExecutable returns an empty string for one it cannot
// find. The answer decides whether the login test goes on to its restart half.
bool keyring_tools()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty();
}

// Everything of the run lives in `home`: the data folder and, for the keyring, HOME and the XDG folders.
QProcessEnvironment env_for(const QString& home, const kt::test::FakeCloud& cloud)
{
    // Starts from the caller's environment, so PATH and DISPLAY carry over; insert replaces a
    // value that is already set.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home + "/data");
    env.insert(QStringLiteral("KALVO_CLOUD_API"), cloud.base());
    env.insert(QStringLiteral("KALVO_CLOUD_CA_BUNDLE"), cloud.certificate());
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/xdg-data");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/xdg-config");
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + "/run");
    // The program must not reach the session bus of the desktop the test runs on. With a keyring,
    // dbus-run-session sets the address of its private bus afterwards; without one the variable
    // stays unset.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QDir().mkpath(home + "/run");
    // The XDG rules want the runtime folder open to its owner only. mkpath creates it with the
    // default permissions, so they are narrowed once it exists.
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Under Xvfb the real X11 platform, else offscreen.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), env.contains(QStringLiteral("DISPLAY")) ? QStringLiteral("xcb")
                                                                                           : QStringLiteral("offscreen"));
    return env;
}

// The program, inside a private session bus with a keyring unlocked by its password when `keyring`.
std::unique_ptr<UiDriverSession> session(const QStringList& args, const QProcessEnvironment& env, bool keyring)
{
    // Without a keyring the program is the direct child of the session, with no shell and no bus
    // around it.
    if (!keyring) return std::make_unique<UiDriverSession>(binary(), args, env);
    QProcessEnvironment e = env;
    // The path of the binary travels in a variable that the shell expands inside double quotes, so
    // spaces in it do no harm.
    e.insert(QStringLiteral("KT_APP"), binary());
    // printf adds no newline, so the keyring password is exactly "pw" in both runs and the second
    // can unlock what the first created. exec puts the program in the shell's place, so its exit
    // code is what dbus-run-session passes on to wait_exit.
    QString command = QStringLiteral("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                                     "exec \"$KT_APP\"");
    // Each argument is wrapped in single quotes: --lang ko gives exec "$KT_APP" '--lang' 'ko'. An
    // argument must therefore not contain a single quote itself.
    for (const QString& a : args) command += QStringLiteral(" '") + a + QLatin1Char('\'');
    return std::make_unique<UiDriverSession>(QStringLiteral("dbus-run-session"),
                                             QStringList{"--", "sh", "-c", command}, e);
}

// Index of the first request at or after `from` whose method and path both match exactly, or -1.
// Passing the journal's earlier size as `from` leaves out the requests of a previous run; a `from`
// at or past the end gives -1.
int journal_index(const Json& journal, const std::string& method, const std::string& path, std::size_t from = 0)
{
    for (std::size_t i = from; i < journal.size(); ++i)
        if (journal[i]["method"] == method && journal[i]["path"] == path) return int(i);
    return -1;
}

// Evaluates `done` repeatedly, handling events in between, until it is true or the time is up.
// Callers let the predicate fill a captured variable and read it afterwards, so it holds the
// result of the last try.
bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    return QTest::qWaitFor(done, timeout_ms);
}

// Copies a screenshot out of the temporary folder, which is deleted with the test, when
// KT_SHOTS_DIR names a folder. The results are not checked, so a failed copy does not fail the
// test.
void keep_shot(const QString& png, const QString& name)
{
    if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty()) {
        const QString target = QDir(QString::fromLocal8Bit(keep)).filePath(name);
        // QFile::copy does not overwrite, so the picture of an earlier run has to go first.
        QFile::remove(target);
        QFile::copy(png, target);
    }
}

} // namespace

// One fake cloud serves the whole class, while each test function or data row gets its own home
// folder and its own program process. What the cloud holds is shared state, so init() puts it back
// before each of them.
class AppCloudTest : public QObject {
    Q_OBJECT
    std::unique_ptr<kt::test::FakeCloud> fake;

    // Through the cloud button: the e-mail alone is refused on the spot (Return presses the login button), then
    // the password completes it.
    static bool log_in(UiDriverSession& s, const QString& connected_caption)
    {
        // Returns false at the first step that fails, since QVERIFY cannot be used in a function
        // that returns a value; the caller adds the program's output. Each call that waits gets 5
        // s more than the wait it asks for, so the driver's own answer arrives before the client
        // gives up.
        if (!s.call(req("click", "cloudButton"))["ok"].toBool()) return false;
        if (!s.call(req("wait", "login_dialog", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool()) return false;
        if (!s.call(req("type", "login_dialog/email", {{"text", "op@example.com"}}))["ok"].toBool()) return false;
        const QJsonObject refused = req("wait", "loginMessage", {{"text", QStringLiteral("이메일과 비밀번호를 입력하세요.")},
                                                                 {"timeout_ms", wait_ms(5000)}});
        // Seeing the refusal first shows that the Return sent with the e-mail has been handled, so
        // the password is typed into a dialog that is still open.
        if (!s.call(refused, wait_ms(10000))["ok"].toBool()) return false;
        if (!s.call(req("type", "login_dialog/password", {{"text", "pw"}}))["ok"].toBool()) return false;
        // Compared with contains, because the button may carry more after the caption, such as a
        // count of failed uploads.
        const QJsonObject online = req("wait", "cloudButton", {{"text", connected_caption}, {"contains", true},
                                                               {"timeout_ms", wait_ms(20000)}});
        return s.call(online, wait_ms(25000))["ok"].toBool();
    }

private Q_SLOTS:
    void initTestCase()
    {
        try {
            fake = std::make_unique<kt::test::FakeCloud>();
        } catch (const std::exception& e) {
            // A skip in initTestCase skips every test of the class, so a machine that cannot run
            // the fake reports a skip and not failures.
            QSKIP(e.what());
        }
    }
    void init()
    {
        // Runs before each test function and each data row. The account is seeded after the reset,
        // and its e-mail and password must stay the same as the ones the tests type.
        fake->control("reset");
        fake->seed({{"users", Json::array({Json{{"email", "op@example.com"}, {"password", "pw"}, {"nickname", "op"}}})}});
    }
    void cleanupTestCase() { fake.reset(); }

    void a_new_operator_logs_in_roasts_and_stays_logged_in()
    {
        QTemporaryDir home;
        const bool keyring = keyring_tools();
        // Both runs get the same environment: the data folder and the keyring's folders lie in
        // `home`, so the second start finds what the first one stored.
        const QProcessEnvironment env = env_for(home.path(), *fake);
        {
            // The inner block ends the first session before the second one is started on the same
            // folders.
            auto s = session({"--lang", "ko", "--speed", "20"}, env, keyring);
            QVERIFY2(s->start(), qPrintable(s->error()));
            const QJsonObject offline = req("wait", "cloudButton", {{"text", QStringLiteral("CLOUD 로그인")},
                                                                    {"contains", true}, {"timeout_ms", wait_ms(10000)}});
            QVERIFY2(s->call(offline, wait_ms(15000))["ok"].toBool(), s->output().constData());
            // Nothing was asked of the cloud before the login.
            QCOMPARE(fake->journal().size(), std::size_t(0));
            QVERIFY2(log_in(*s, QStringLiteral("CLOUD 연결됨")), s->output().constData());

            const QJsonObject connected = req("wait", "connectionLabel", {{"text", QStringLiteral("장치 연결됨")},
                                                                          {"contains", true}, {"timeout_ms", wait_ms(20000)}});
            QVERIFY2(s->call(connected, wait_ms(25000))["ok"].toBool(), s->output().constData());
            QVERIFY(s->call(req("click", "dashboard/primary", {{"match", QStringLiteral("로스팅 시작")}}))["ok"].toBool());
            QVERIFY2(s->wait_for(QStringLiteral("operate_screen"))["ok"].toBool(), s->output().constData());
            // CHARGE is clicked only once the temperature readout shows something other than the
            // dash.
            const QJsonObject sampled = req("wait", "readoutBt", {{"text", QStringLiteral("—")}, {"not", true},
                                                                  {"timeout_ms", wait_ms(20000)}});
            QVERIFY(s->call(sampled, wait_ms(25000))["ok"].toBool());
            QVERIFY(s->call(req("click", "event_CHARGE"))["ok"].toBool());
            // A text such as 0:20 or 00:25 contains "0:2", while 0:02 does not, so DROP waits
            // until the readout is in its twenties of seconds.
            const QJsonObject later = req("wait", "readoutTime", {{"text", QStringLiteral("0:2")}, {"contains", true},
                                                                  {"timeout_ms", wait_ms(20000)}});
            QVERIFY(s->call(later, wait_ms(25000))["ok"].toBool());
            QVERIFY(s->call(req("click", "event_DROP"))["ok"].toBool());
            const QString finish = QStringLiteral("배치 완료 · 저장");
            // The button is looked up by its caption too, so the click cannot land on it while it
            // still says something else.
            QVERIFY(s->call(req("wait", "operate_screen/primary", {{"match", finish}, {"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
            QVERIFY(s->call(req("click", "operate_screen/primary", {{"match", finish}}))["ok"].toBool());
            QVERIFY(s->call(req("wait", "dashboard", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());

            // The saved batch's record, then its curve.
            QStringList logs;
            // The folder is polled until it holds exactly one log; `logs` keeps that last listing
            // for the read below.
            QVERIFY(wait_until([&] {
                logs = QDir(home.filePath("data/roasts")).entryList({"*.ktlog"}, QDir::Files);
                return logs.size() == 1;
            }, wait_ms(10000)));
            // The roast id in the saved file links it to the cloud: the same id must appear in the
            // path of the curve's request and as the key of the stored roast.
            const kt::RoastLog log = kt::read_log(home.filePath("data/roasts/" + logs.first()).toStdString());
            const std::string id = log.roast_id.toStdString();
            Json journal;
            // The curve is the later of the two requests, so once it is in the journal the record
            // must be in that same copy.
            QVERIFY(wait_until([&] {
                journal = fake->journal();
                return journal_index(journal, "PUT", "/kroast/" + id + "/profile") >= 0;
            }, wait_ms(30000)));
            const int record = journal_index(journal, "POST", "/kroast");
            const int curve = journal_index(journal, "PUT", "/kroast/" + id + "/profile");
            // Both halves are needed: a missing record gives -1, which is also less than the
            // curve's index.
            QVERIFY2(record >= 0 && record < curve, journal.dump().c_str());
            QCOMPARE(fake->state()["roasts"][id]["roast_id"].get<std::string>(), id);

            QVERIFY(s->call(req("close", "main_window"))["ok"].toBool());
            QCOMPARE(s->wait_exit(), 0);
        }
        // Skipping only here keeps the first half in force without the keyring tools: a failure
        // above has already ended the test.
        if (!keyring) QSKIP("dbus-run-session or gnome-keyring-daemon is missing: the restart keeps no login");

        // The restart reads the token from the keyring: logged in without a dialog, and the cloud sees the token.
        const std::size_t before = fake->journal().size();
        auto s = session({"--lang", "ko"}, env, keyring);
        QVERIFY2(s->start(), qPrintable(s->error()));
        const QJsonObject online = req("wait", "cloudButton", {{"text", QStringLiteral("CLOUD 연결됨")}, {"contains", true},
                                                               {"timeout_ms", wait_ms(15000)}});
        QVERIFY2(s->call(online, wait_ms(20000))["ok"].toBool(), s->output().constData());
        Json journal;
        // Searching from `before` on counts only requests made since the restart; the first run
        // may have asked for the same path.
        QVERIFY2(wait_until([&] {
            journal = fake->journal();
            return journal_index(journal, "GET", "/kcoffees", before) >= 0;
        }, wait_ms(20000)), s->output().constData());
        const Json& asked = journal[std::size_t(journal_index(journal, "GET", "/kcoffees", before))];
        // rfind with position 0 tests for a prefix. A missing header yields an empty string, so
        // the comparison fails instead of throwing.
        QVERIFY(asked["headers"].value("authorization", std::string()).rfind("Bearer ", 0) == 0);
        // The first request after the restart must not go to a path under /accounts. Only that one
        // entry is looked at.
        QCOMPARE(fake->journal()[before]["path"].get<std::string>().rfind("/accounts", 0), std::string::npos);
        QVERIFY(s->call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s->wait_exit(), 0);
    }

    // Three palettes in Korean, then the dark one again in English; that last row also searches
    // the visible texts for Korean left over.
    void cloud_dialogs_in_each_palette_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("lang");
        QTest::newRow("dark") << "dark" << "ko";
        QTest::newRow("light") << "light" << "ko";
        QTest::newRow("high contrast") << "high_contrast" << "ko";
        QTest::newRow("English") << "dark" << "en";
    }
    void cloud_dialogs_in_each_palette()
    {
        QFETCH(QString, theme);
        QFETCH(QString, lang);
        QTemporaryDir home;
        const QString data = home.filePath("data");
        // The failed uploads and the theme are written before the program starts, so it finds them
        // as if left by an earlier run. mkpath makes the data folder on the way.
        QDir().mkpath(data + "/outbox/failed");
        kt::write_file_atomic((data + "/settings.json").toStdString(), Json{{"ui_theme", theme.toStdString()}}.dump());
        kt::write_file_atomic((data + "/outbox/failed/1-a.json").toStdString(),
                              Json{{"kind", "record"}, {"roast_id", "r0123456789"}, {"error_status", 422},
                                   {"last_error", "title missing"}, {"error_fields", Json::array({"title"})}}
                                  .dump());
        // Shares its roast_id with the record above, which is why the button counts one failure
        // for two files. The reason is stored in Korean, so the English row also covers how the
        // dialog shows a stored text.
        kt::write_file_atomic((data + "/outbox/failed/2-b.json").toStdString(),
                              Json{{"kind", "profile"}, {"roast_id", "r0123456789"}, {"last_error", "곡선 파일이 없습니다"}}
                                  .dump());
        // No keyring here, so every row logs in through the dialog.
        auto s = session({"--lang", lang}, env_for(home.path(), *fake), false);
        QVERIFY2(s->start(), qPrintable(s->error()));
        const bool en = lang == "en";
        QTemporaryDir shots;
        const QString suffix = QStringLiteral("-") + theme + QStringLiteral("-") + lang + QStringLiteral(".png");
        // Succeeds when the driver reports the grab and the PNG loads as an image. The copy is
        // made before that check. For the dark Korean row the login picture is named
        // login-dialog-dark-ko.png.
        auto grab = [&](const QString& name, const QString& file) {
            const QString png = shots.filePath(file + suffix);
            const QJsonObject r = s->call(req("grab", name, {{"path", png}}));
            keep_shot(png, file + suffix);
            return r["ok"].toBool() && !QImage(png).isNull();
        };

        QVERIFY(s->call(req("wait", "cloudButton", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QVERIFY(s->call(req("click", "cloudButton"))["ok"].toBool());
        // The login is spelled out instead of calling log_in, because the dialog is grabbed while
        // it shows the refusal and the expected texts depend on the language.
        QVERIFY(s->call(req("wait", "login_dialog", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QVERIFY(s->call(req("type", "login_dialog/email", {{"text", "op@example.com"}}))["ok"].toBool());
        const QString missing = en ? QStringLiteral("Enter your e-mail and password.") : QStringLiteral("이메일과 비밀번호를 입력하세요.");
        QVERIFY(s->call(req("wait", "loginMessage", {{"text", missing}, {"timeout_ms", wait_ms(5000)}}), wait_ms(10000))["ok"].toBool());
        QVERIFY(grab("login_dialog", "login-dialog"));
        QVERIFY(s->call(req("type", "login_dialog/password", {{"text", "pw"}}))["ok"].toBool());
        const QString online = en ? QStringLiteral("CLOUD connected") : QStringLiteral("CLOUD 연결됨");
        const QJsonObject shown = req("wait", "cloudButton", {{"text", online}, {"contains", true}, {"timeout_ms", wait_ms(20000)}});
        QVERIFY2(s->call(shown, wait_ms(25000))["ok"].toBool(), s->output().constData());
        // The record and the curve of one batch failed: two items, but one upload to the operator.
        const QString failed = en ? QStringLiteral(" · 1 failed") : QStringLiteral(" · 전송 실패 1");
        const QString button = s->call(req("text", "cloudButton"))["text"].toString();
        // The count must close the caption, as in "CLOUD 연결됨 · 전송 실패 1"; counting the two files
        // separately would end in 2 and fail.
        QVERIFY2(button.endsWith(failed), qPrintable(button));
        QVERIFY(grab("main_window", "dashboard-cloud"));

        // The CLOUD menu; the first entry that can be chosen opens the failed uploads.
        QVERIFY(s->call(req("click", "cloudButton"))["ok"].toBool());
        QVERIFY(s->call(req("wait", "cloudMenu", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QVERIFY(grab("cloudMenu", "cloud-menu"));
        QVERIFY(s->call(req("key", "cloudMenu", {{"key", "Down"}}))["ok"].toBool());
        QVERIFY(s->call(req("key", "cloudMenu", {{"key", "Return"}}))["ok"].toBool());
        QVERIFY2(s->call(req("wait", "cloud_failures", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(), s->output().constData());
        QVERIFY(grab("cloud_failures", "cloud-failures"));
        if (en) {
            // The dialog in English, the stored reasons included.
            const QJsonObject texts = s->call(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("texts")}}, wait_ms(20000));
            QVERIFY(texts["ok"].toBool());
            // The ranges are the Hangul syllables, the Jamo and the compatibility Jamo, so single
            // letters are caught as well as whole syllables.
            static const QRegularExpression hangul(QStringLiteral("[\\x{AC00}-\\x{D7A3}\\x{1100}-\\x{11FF}\\x{3130}-\\x{318F}]"));
            QStringList korean;
            // Collects every hit with its place before failing, so one run lists all texts that
            // are still Korean.
            for (const QJsonValue& v : texts["texts"].toArray()) {
                if (v["text"].toString().contains(hangul)) korean << v["where"].toString() + QStringLiteral(": ") + v["text"].toString();
            }
            QVERIFY2(korean.isEmpty(), qPrintable(korean.join('\n')));
        }
        QVERIFY(s->call(req("click", "cloud_failures/close"))["ok"].toBool());
        const QJsonObject closed = s->call(req("close", "main_window"));
        // When the close is not accepted, the exit code and the last 3000 bytes of the program's
        // log are printed first, because the check below ends the test and the home folder is
        // deleted with it.
        if (!closed["ok"].toBool()) { qWarning() << "exit" << s->wait_exit(); QFile lf(home.filePath("data/logs/kalvo-torvela.log")); lf.open(QIODevice::ReadOnly); qWarning().noquote() << lf.readAll().right(3000); }
        QVERIFY2(closed["ok"].toBool(), s->output().constData());
        QCOMPARE(s->wait_exit(), 0);
    }
};

KT_TEST_CLASS(AppCloudTest)
KT_TEST_LABELS(AppCloudTest, peer)
#include "tst_app_cloud.moc"
