/*
 * Checks how a login token is read, saved and deleted in a credential store, and how the cloud
 * service follows that store. Two of the test classes use in-memory backends: one kind holds its
 * answer until the test releases it, the other fails chosen jobs. The third class starts separate
 * probe processes under a private session bus, so the token has to outlive the process that saved
 * it. Backend answers arrive as callbacks, so a test waits with wait_idle or the QTRY macros
 * before it looks at results that come later.
 */
#include "cloud/cloud_service.h"
#include "cloud/token_store.h"
#include "held_backend.h"
#include "scripted_transport.h"
#include "core/settings.h"
#include "support/test_main.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <set>

namespace {

// Runs the shell script under a private session bus with an unlocked keyring in a scratch home.
QString run_in_session(const QString& script, const QTemporaryDir& home, bool with_bus)
{
    // The child gets the test's own environment with its home, data, config and runtime folders
    // moved into the scratch folder, so keyring files land there and not in the user's home.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    env.insert("PROBE", QStringLiteral(KT_TOKEN_PROBE));
    // Otherwise the child could inherit the address of the desktop's session bus and reach the
    // user's own keyring, and the run without a bus would still find one.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    p.setProcessEnvironment(env);
    QDir().mkpath(home.path() + "/run");
    QFile::setPermissions(home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (with_bus) {
        // The daemon reads the keyring password from standard input, which unlocks it without a
        // prompt. Its output is thrown away so that only the script's lines reach the caller.
        const QString start = QStringLiteral("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ");
        // dbus-run-session starts a bus, runs the command after -- and ends the bus with it, so
        // the daemon and the script share one bus for just this call.
        p.start(QStringLiteral("dbus-run-session"), {"--", "sh", "-c", start + script});
    } else {
        p.start(QStringLiteral("sh"), {"-c", script});
    }
    // A process that could not be started ends up here too, since waitForFinished returns false
    // for it. The marker is a single line, so callers that expect 4 or 2 lines fail on it.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        return QStringLiteral("<timed out>");
    }
    // The exit code is not looked at. Trimming drops the last newline, so a split at newlines
    // gives no empty last line.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A credential store in memory whose chosen jobs fail; it answers later, as a real one does.
class FlakyBackend final : public kt::CredentialBackend {
public:
    // Shared between test and backend: the test sets outcomes beforehand and still reads the entry
    // and counters after the store has taken ownership of the backend.
    struct State {
        std::optional<QString> entry;
        Outcome read_outcome = Outcome::Ok;
        std::set<int> failing; // jobs after the read, counted from 0, that fail
        // Counts writes and removals together: a save followed by a logout are jobs 0 and 1.
        int jobs = 0;
        int removals = 0;
    };
    explicit FlakyBackend(std::shared_ptr<State> state) : _s(std::move(state)) {}
    void read(Done done) override
    {
        // The answer is fixed at the time of the call, so a change of the entry before the timer
        // fires does not alter it.
        Answer a{_s->read_outcome, _s->entry.value_or(QString()), QStringLiteral("read refused")};
        // A read meant to succeed becomes NotFound when there is no entry; a chosen Failed or
        // NoStore passes through unchanged.
        if (a.outcome == Outcome::Ok && !_s->entry) a.outcome = Outcome::NotFound;
        later([=] { done(a); });
    }
    void write(const QString& token, Done done) override
    {
        // The counter moves on whether or not the job fails. With failing = {0} the first job
        // looks up 0 and fails, the second looks up 1 and succeeds.
        const bool fail = _s->failing.count(_s->jobs++) > 0;
        // The entry changes at once and only the answer comes later. A refused write keeps the
        // previous token, which the row with the failed save relies on.
        if (!fail) _s->entry = token;
        later([=] { done({fail ? Outcome::Failed : Outcome::Ok, {}, QStringLiteral("write refused")}); });
    }
    void remove(Done done) override
    {
        ++_s->removals;
        const bool fail = _s->failing.count(_s->jobs++) > 0;
        // Noted before the reset; afterwards a deletion that found an entry could not be told from
        // one that found none.
        const bool had = _s->entry.has_value();
        if (!fail) _s->entry.reset();
        later([=] { done({fail ? Outcome::Failed : had ? Outcome::Ok : Outcome::NotFound, {}, QStringLiteral("delete refused")}); });
    }

private:
    // A zero timer runs the answer on a later turn of the event loop, so the store does not get
    // its callback from within read, write or remove.
    static void later(std::function<void()> f) { QTimer::singleShot(0, std::move(f)); }
    std::shared_ptr<State> _s;
};

} // namespace

// The read at construction does not hold up the caller; what it finds arrives later, unless this run
// has already decided otherwise.
class TokenStoreReadTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The backend holds tok-A and a save uses tok-B, so the value held at the end shows which side
    // won.
    void the_store_answers_later_data()
    {
        QTest::addColumn<QString>("meanwhile"); // "", "save" or "remove" before the read answers
        QTest::addColumn<QString>("held");      // what stored() holds afterwards ("" none)
        QTest::newRow("nothing meanwhile: the stored token") << "" << "tok-A";
        QTest::newRow("a login meanwhile wins") << "save" << "tok-B";
        QTest::newRow("a logout meanwhile wins") << "remove" << "";
    }
    void the_store_answers_later()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QString, held);
        auto backend = std::make_unique<kt::test::HeldBackend>(QStringLiteral("tok-A"));
        // Taken before the backend is moved into the store; calling it releases the held read.
        const auto answer = backend->answer();
        kt::KeychainTokenStore store(std::move(backend), 60000);
        QVERIFY(!store.read_done());
        QVERIFY(!store.stored());
        int told = 0;
        store.on_read([&] { ++told; });
        // Both run before the read answers. The late tok-A must then neither replace tok-B nor
        // bring a token back after the removal.
        if (meanwhile == "save") store.save("tok-B");
        if (meanwhile == "remove") store.remove();
        answer();
        QVERIFY(store.read_done());
        QCOMPARE(told, 1);
        QCOMPARE(QString::fromStdString(store.stored().value_or("")), held);
        QVERIFY(store.available());
        QVERIFY(store.wait_idle(5000));
    }

    // A limit of 50 instead of 60000 lets the store give up while the backend still holds its
    // answer. Giving up counts as the end of the read: the listener is told once and the store is
    // unavailable.
    void a_store_that_never_answers_is_given_up()
    {
        auto backend = std::make_unique<kt::test::HeldBackend>(QStringLiteral("tok-A"));
        const auto answer = backend->answer();
        kt::KeychainTokenStore store(std::move(backend), 50);
        int told = 0;
        store.on_read([&] { ++told; });
        QTRY_VERIFY(store.read_done());
        QCOMPARE(told, 1);
        QVERIFY(!store.available());
        answer(); // too late: it no longer counts
        QVERIFY(!store.stored());
        QCOMPARE(told, 1);
    }

    // The service starts logged out and follows the store when it answers: online, and its worker sends the
    // stored token with the start's downloads.
    void the_service_follows_the_late_read()
    {
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        kt::Settings settings(root / "settings.json");
        settings.set("cloud_email", "op@example.com");
        auto backend = std::make_unique<kt::test::HeldBackend>(QStringLiteral("tok-A"));
        const auto answer = backend->answer();
        auto transport = std::make_shared<kt::test::ScriptedTransport>();
        kt::CloudServiceDeps deps;
        deps.token_store = std::make_shared<kt::KeychainTokenStore>(std::move(backend), 60000);
        // The lambda holds its own reference to the transport; the test keeps another to script
        // replies and inspect requests.
        deps.client_factory = [transport](const std::optional<std::string>& t, kt::CloudClient::TokenCallback cb) {
            return std::make_unique<kt::CloudClient>(QStringLiteral("https://cloud.test"), transport, t, std::move(cb));
        };
        kt::CloudService service(settings, root / "outbox", deps);
        service.start();
        // The read is still held, so start finds no token and has to leave the service offline
        // rather than wait.
        QCOMPARE(service.status(), QStringLiteral("offline"));
        QVERIFY(!service.logged_in());
        // The spies begin after start, so the count of 1 below covers just the change that the
        // answer causes.
        QSignalSpy statuses(&service, &kt::CloudService::statusChanged);
        QSignalSpy inventories(&service, &kt::CloudService::inventoryChanged);
        // The reply must be in place before the answer, because going online lets the worker begin
        // its downloads.
        transport->script.push_back(kt::test::ScriptedTransport::ok("{\"coffees\": []}"));
        answer();
        // These checks do not wait, so the service must have followed the store by the time
        // answer() returns.
        QVERIFY(service.logged_in());
        QCOMPARE(service.status(), QStringLiteral("online"));
        QCOMPARE(statuses.count(), 1);
        QCOMPARE(statuses.first().at(0).toString(), QStringLiteral("online"));
        QTRY_VERIFY_WITH_TIMEOUT(inventories.count() >= 1, 10000);
        // The worker is stopped before the test reads the transport's list of requests.
        QVERIFY(service.stop(3.0));
        QVERIFY(!transport->requests.empty());
        QCOMPARE(transport->header(0, "Authorization"), std::string("Bearer tok-A"));
    }

    void a_logout_before_the_read_answers_stays()
    {
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        kt::Settings settings(root / "settings.json");
        auto backend = std::make_unique<kt::test::HeldBackend>(QStringLiteral("tok-A"));
        const auto answer = backend->answer();
        kt::CloudServiceDeps deps;
        // Kept beside the copy in deps so that the test can ask the store itself after the logout.
        auto store = std::make_shared<kt::KeychainTokenStore>(std::move(backend), 60000);
        deps.token_store = store;
        deps.client_factory = [](const std::optional<std::string>& t, kt::CloudClient::TokenCallback cb) {
            return std::make_unique<kt::CloudClient>(QStringLiteral("https://cloud.test"),
                                                     std::make_shared<kt::test::ScriptedTransport>(), t, std::move(cb));
        };
        kt::CloudService service(settings, root / "outbox", deps);
        service.start();
        service.logout();
        answer();
        QVERIFY(!service.logged_in());
        QCOMPARE(service.status(), QStringLiteral("offline"));
        // The logout's removal reaches the store before or after its answer; either way the token is gone.
        QTRY_VERIFY(!store->stored());
        QVERIFY(store->wait_idle(5000));
        QVERIFY(service.stop(3.0));
        QVERIFY(!service.logged_in());
    }
};
KT_TEST_CLASS(TokenStoreReadTest)

// The jobs of the credential store: one failure never stops a later logout from deleting the token.
class TokenStoreJobsTest : public QObject {
    Q_OBJECT
    using Outcome = kt::CredentialBackend::Outcome;
private Q_SLOTS:
    // Each row starts with tok-A as the entry. In the first row job 0 refuses tok-B, so tok-A is
    // still there when job 1, the logout, deletes it: nothing left, no report, one removal.
    void logout_deletes_or_tells_data()
    {
        QTest::addColumn<int>("read");          // outcome of the read at start
        QTest::addColumn<QStringList>("jobs");   // "save:<token>" or "remove", in order
        QTest::addColumn<QList<int>>("failing"); // which of those jobs fail
        QTest::addColumn<QString>("left");      // the entry afterwards ("" none)
        QTest::addColumn<int>("told");          // removal failures reported
        QTest::addColumn<int>("removals");      // deletions asked of the store
        QTest::newRow("a failed save, then logout") << int(Outcome::Ok) << QStringList{"save:tok-B", "remove"} << QList<int>{0}
                                                     << "" << 0 << 1;
        QTest::newRow("a failed deletion is told, the next one done")
            << int(Outcome::Ok) << QStringList{"remove", "remove"} << QList<int>{0} << "" << 1 << 2;
        QTest::newRow("a failed deletion leaves the token") << int(Outcome::Ok) << QStringList{"remove"} << QList<int>{0}
                                                             << "tok-A" << 1 << 1;
        // A failed read says nothing about the entry, so the logout still has to ask for its
        // deletion.
        QTest::newRow("the start's read failed once") << int(Outcome::Failed) << QStringList{"remove"} << QList<int>{} << ""
                                                       << 0 << 1;
        // Neither job may reach the backend here: tok-A is untouched and the removal count stays
        // 0.
        QTest::newRow("no store at all") << int(Outcome::NoStore) << QStringList{"save:tok-B", "remove"} << QList<int>{}
                                          << "tok-A" << 0 << 0;
    }
    void logout_deletes_or_tells()
    {
        QFETCH(int, read);
        QFETCH(QStringList, jobs);
        QFETCH(QList<int>, failing);
        QFETCH(QString, left);
        QFETCH(int, told);
        QFETCH(int, removals);
        auto state = std::make_shared<FlakyBackend::State>();
        state->entry = QStringLiteral("tok-A");
        state->read_outcome = Outcome(read);
        state->failing = {failing.begin(), failing.end()};
        kt::KeychainTokenStore store(std::make_unique<FlakyBackend>(state), 2000);
        int reports = 0;
        // On a mismatch QCOMPARE returns from this lambda alone; the failure is recorded and the
        // report goes uncounted.
        store.on_removal_failed([&](const QString& why) {
            QCOMPARE(why, QStringLiteral("delete refused"));
            ++reports;
        });
        for (const QString& job : jobs) {
            if (job.startsWith("save:")) store.save(job.mid(5).toStdString());
            else store.remove();
            // Each job is finished before the next is asked for, so jobs that reach the backend do
            // so in list order and match the numbers in failing.
            QVERIFY(store.wait_idle(5000));
        }
        QCOMPARE(state->entry.value_or(QString()), left);
        QCOMPARE(reports, told);
        QCOMPARE(state->removals, removals);
        // Holds for the rows with a surviving entry too: after a logout this run no longer uses
        // the token, even when its deletion failed.
        QVERIFY(!store.stored());
    }

    // The operator reads it on the cloud status after logging out.
    void service_says_when_the_token_stays()
    {
        auto state = std::make_shared<FlakyBackend::State>();
        state->entry = QStringLiteral("tok-A");
        // Job 0 is the logout's deletion, since the read is not counted and nothing is saved here.
        state->failing = {0};
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        kt::Settings settings(root / "settings.json");
        kt::CloudServiceDeps deps;
        deps.token_store = std::make_shared<kt::KeychainTokenStore>(std::make_unique<FlakyBackend>(state), 2000);
        deps.client_factory = [](const std::optional<std::string>& t, kt::CloudClient::TokenCallback cb) {
            // Nothing listens there: the start's downloads fail at once, and logout sends nothing.
            return std::make_unique<kt::CloudClient>(QStringLiteral("https://127.0.0.1:1"),
                                                     std::make_shared<kt::CurlTransport>(), t, std::move(cb), 2.0);
        };
        kt::CloudService service(settings, root / "outbox", deps);
        // Lets the event loop deliver the read's answer; there has to be a login before the logout
        // can delete one.
        QTRY_COMPARE(service.status(), QStringLiteral("online"));
        QSignalSpy statuses(&service, &kt::CloudService::statusChanged);
        // Queued before the start's downloads, which then find no token and send nothing.
        service.logout();
        service.start();
        const QString notice = QStringLiteral("로그아웃했지만 저장된 로그인 정보를 지우지 못했습니다 · 다음 시작 때 이 계정으로 다시 로그인될 수 있습니다");
        // The window's report, the worker's and the failed deletion's, in whatever order they land.
        QTRY_VERIFY_WITH_TIMEOUT(statuses.count() >= 3, 15000);
        // The last report must carry the notice whichever of the three it is, otherwise a plain
        // offline report would hide it from the operator.
        QCOMPARE(statuses.last().at(1).toString(), notice);
        QCOMPARE(service.status_message(), notice);
        QCOMPARE(service.status(), QStringLiteral("offline"));
        // The refused deletion left the entry in place, which is what the notice warns of, and the
        // count of 1 shows no second attempt up to here.
        QCOMPARE(state->entry, std::optional<QString>(QStringLiteral("tok-A")));
        QCOMPARE(state->removals, 1);
        QVERIFY(service.stop(3.0));
    }
};
KT_TEST_CLASS(TokenStoreJobsTest)

class TokenStoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each call of the probe is a process of its own, so the token that the second one prints
    // cannot come from the memory of the first.
    void token_outlives_the_process_and_logout_removes_it()
    {
        if (QStandardPaths::findExecutable("dbus-run-session").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is missing (scripts/setup installs them)");
        QTemporaryDir home;
        const QString out = run_in_session(
            "\"$PROBE\" save tok-41; \"$PROBE\" read; \"$PROBE\" remove; \"$PROBE\" read", home, true);
        const QStringList lines = out.split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[1], QStringLiteral("available=1 token=tok-41")); // a new process reads it back
        QCOMPARE(lines[3], QStringLiteral("available=1 token=none"));
        // Nothing in the scratch home holds the token in clear.
        QProcess grep;
        grep.start("grep", {"-r", "-l", "tok-41", home.path()});
        grep.waitForFinished(30000);
        QCOMPARE(QString::fromUtf8(grep.readAllStandardOutput()).trimmed(), QString());
    }

    // No bus and no daemon are started, so both processes report available=0. Saving still works
    // for the life of the process that did it, and the second one has nothing to find.
    void without_a_bus_the_login_lasts_for_the_run()
    {
        QTemporaryDir home;
        const QString out = run_in_session("\"$PROBE\" save tok-42; \"$PROBE\" read", home, false);
        const QStringList lines = out.split('\n');
        QCOMPARE(lines.size(), 2);
        // In the run that saved it the token is held; it is stored nowhere else.
        QCOMPARE(lines[0], QStringLiteral("available=0 token=tok-42"));
        QCOMPARE(lines[1], QStringLiteral("available=0 token=none"));
    }
};
KT_TEST_CLASS(TokenStoreTest)
KT_TEST_LABELS(TokenStoreTest, peer)

#include "tst_token_store.moc"
