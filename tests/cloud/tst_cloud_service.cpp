/*
 * Runs the cloud service, the outbox and the curl transport against a fake cloud server, in three
 * test classes. A service test prepares an Env, builds the service with make(), starts it, and
 * then waits on Qt signals or on the server's journal of requests, because the service works on
 * threads of its own. The outbox tests need no service: they call the queue directly and move its
 * clock by hand. A test sets a fault on the server before the request it is meant for, and the two
 * classes that share one server reset and seed it again before each test.
 */
#include "cloud/cloud_service.h"
#include "cloud/fake_cloud_peer.h"
#include "cloud/profile_cache.h"
#include "cloud/roast_record.h"
#include "core/atomic_file.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "logfile/roast_log.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kt;
using kt::test::FakeCloud;
namespace fs = std::filesystem;

namespace {

// Searched for as plain text in the data folder and the log, so it has to be a string that would
// not turn up there by chance. The same goes for the password.
const std::string TOKEN = "tok-7f3a9c1e55d2";
const std::string PASSWORD = "pw-Zq81!x";

// Waits for the signal until `done` holds, at most `ms` in total.
template <typename Pred>
bool wait_until(QSignalSpy& spy, Pred done, int ms = 15000)
{
    // One clock for the whole wait: signals that come without fulfilling the condition do not
    // extend it.
    QElapsedTimer t;
    t.start();
    // The condition is looked at before the first wait, so a state reached earlier returns at
    // once, and again after a wait that timed out. A change that comes without the signal is
    // therefore noticed, but only when the current wait ends.
    while (!done()) {
        const int left = ms - int(t.elapsed());
        if (left <= 0) return false;
        // Runs the event loop, which is what delivers signals queued from the service's threads to
        // the test.
        spy.wait(left);
    }
    return true;
}

// Thirty samples at 0 to 29 s. The events hold sample indexes, so DROP at 29 is the last sample; a
// change to the loop's length has to move it too.
RoastLog small_log(const QString& id)
{
    RoastLog log;
    log.roast_id = id;
    for (int i = 0; i < 30; ++i) {
        log.timex.push_back(i);
        log.bt.push_back(100.0 + i);
        log.et.push_back(150.0 + i);
    }
    log.events[RoastEvent::CHARGE] = 0;
    log.events[RoastEvent::DROP] = 29;
    log.weight_in_g = 1000.0;
    log.weight_out_g = 850.0;
    return log;
}

// One station's data folder and what the service is built from. The service is declared after the
// folder, the settings and the token store, so it is destroyed before them. The server is held by
// reference and has to outlive the Env.
struct Env {
    FakeCloud& cloud;
    QTemporaryDir dir;
    fs::path root = fs::path(dir.path().toStdString());
    Settings settings{root / "settings.json"};
    std::shared_ptr<MemoryTokenStore> tokens;
    std::unique_ptr<CloudService> service;
    QString base;
    double timeout_s = 3.0;   // of each request

    // Does not build the service yet, so that a test can first write settings, queue files or a
    // cache for it to find. Without a token the station starts logged out; without an address it
    // talks to the given fake server.
    explicit Env(FakeCloud& c, std::optional<std::string> token = std::nullopt, QString base_url = {})
        : cloud(c), tokens(std::make_shared<MemoryTokenStore>(std::move(token))), base(base_url.isEmpty() ? c.base() : base_url)
    {
    }
    // Address and timeout are copied into the client factory here, so a test that changes either
    // has to do so before this call.
    void make()
    {
        CloudServiceDeps deps;
        deps.token_store = tokens;
        const QString b = base;
        deps.client_factory = [b, timeout = timeout_s](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(b, std::make_shared<CurlTransport>(), t, std::move(cb), timeout);
        };
        service = std::make_unique<CloudService>(settings, root / "outbox", deps, QStringLiteral("R1"));
    }
    // Writes a short text instead of a real log. Its content names the roast, so a test can tell
    // from the curve the server holds which file was uploaded.
    fs::path save_log(const RoastLog& log)
    {
        const fs::path p = root / "roasts" / (log.roast_id.toStdString() + ".ktlog");
        write_file_atomic(p, "curve of " + log.roast_id.toStdString() + "\n");
        return p;
    }
    // Gives the requests the server has received as "METHOD /path", in the journal's order. A
    // request is listed on arrival, before its answer, which lets tests act while one is still in
    // flight.
    std::vector<std::string> paths()
    {
        std::vector<std::string> out;
        for (const auto& e : cloud.journal()) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
        return out;
    }
};

// Whether a thread of this process carries the name.
bool thread_named(const std::string& name)
{
    // With the error code, a task folder that cannot be opened gives an empty loop and the answer
    // false instead of an exception.
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        try {
            comm = read_file(t.path() / "comm");
        } catch (const std::exception&) {
            continue;   // ended meanwhile
        }
        // The kernel ends the name in this file with a line feed.
        if (comm == name + "\n") return true;
    }
    return false;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Joins the contents of the regular files at any depth, so one search covers the settings, the
// queue and whatever else was written there. File names are not part of it.
std::string all_files_text(const fs::path& root)
{
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) all += read_file(e.path());
    return all;
}

} // namespace

class CloudServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;
    // Made anew before each test, so a search of the records sees that test's lines alone.
    std::unique_ptr<kt::test::LogCapture> _logs;

private Q_SLOTS:
    void initTestCase()
    {
        QString skip;
        _cloud = kt::test::start_fake_cloud(skip);
        // A skip in initTestCase skips the whole class, so the tests need not check the pointer.
        if (!_cloud) QSKIP(qPrintable(skip));
    }
    void init()
    {
        _cloud->control("reset");
        // The address is seeded in mixed case while most logins below use small letters. The
        // permission is there so that a test can see it withdrawn, and the 12.5 kg of stock is the
        // total the inventory test expects.
        _cloud->seed({{"users", {{{"email", "Op@Example.com"}, {"password", PASSWORD}, {"token", TOKEN}, {"nickname", "op"},
                                  {"permissions", {"reference_profile"}}}}},
                      {"coffees", {{{"hr_id", "C1"}, {"label", "Kenya"}, {"stock", {{{"location_hr_id", "W1"}, {"amount", 12.5}}}}}}}});
        _logs = std::make_unique<kt::test::LogCapture>();
    }
    // Ends the capture before the next test starts its own.
    void cleanup() { _logs.reset(); }

    void start_with_token_goes_online_and_downloads()
    {
        Env env(*_cloud, TOKEN);
        env.make();
        // A stored token is enough to count as online, even before start() has sent a request.
        QCOMPARE(env.service->status(), QStringLiteral("online"));
        // Connected before start(), or a quick download could finish before the spy exists.
        QSignalSpy inv(env.service.get(), &CloudService::inventoryChanged);
        env.service->start();
        QVERIFY(wait_until(inv, [&] { return inv.count() >= 1; }));
        const auto got = env.service->inventory();
        QVERIFY(got);
        QCOMPARE(got->coffees.at(0).total_kg(), 12.5);
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        // No status change is bound to follow the machines request, so the journal is looked at
        // once more after the wait.
        QVERIFY(wait_until(status, [&] { return has(env.paths(), "GET /kmachines"); }, 5000) || has(env.paths(), "GET /kmachines"));
        QVERIFY(env.service->stop());
    }

    void start_without_token_sends_nothing()
    {
        Env env(*_cloud);
        env.make();
        QCOMPARE(env.service->status(), QStringLiteral("offline"));
        QSignalSpy counts(env.service.get(), &CloudService::outboxChanged);
        env.service->start();
        env.service->notify_outbox_changed(); // forces one flush through the worker
        // Two counts show that the worker had its turn; an empty journal would otherwise prove
        // little.
        QVERIFY(wait_until(counts, [&] { return counts.count() >= 2; }));
        QVERIFY(env.service->stop());
        // Read after the stop, when no late request can follow.
        QVERIFY(env.paths().empty());
    }

    void batch_queued_offline_goes_out_after_login()
    {
        Env env(*_cloud);
        env.make();
        QSignalSpy counts(env.service.get(), &CloudService::outboxChanged);
        QSignalSpy login(env.service.get(), &CloudService::loginFinished);
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        const RoastLog log = small_log(QStringLiteral("r-offline"));
        env.service->enqueue_roast(log, env.save_log(log), QStringLiteral("R1"));
        // One batch is one upload to the operator, though its record and its curve are two items.
        QVERIFY(wait_until(counts, [&] { return !counts.isEmpty() && counts.last().at(0).toInt() == 1; }));
        // The signal counted one upload for the batch, while the queue itself holds the record and
        // the curve separately.
        QCOMPARE(env.service->outbox().size(), std::size_t(2));
        QVERIFY(env.paths().empty());
        // Small letters here, mixed case on the server: the account is found all the same.
        env.service->login(QStringLiteral("op@example.com"), QString::fromStdString(PASSWORD));
        QVERIFY(wait_until(login, [&] { return login.count() == 1; }));
        QCOMPARE(login.at(0).at(0).toBool(), true);
        // The login alone has to set the waiting queue in motion; the test does not ask for a
        // flush.
        QVERIFY(wait_until(counts, [&] { return counts.last().at(0).toInt() == 0; }));
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("online"); }));
        const Json state = _cloud->state();
        // Exactly one post: the flush after the login must not send the record a second time.
        QCOMPARE(state["roast_posts"]["r-offline"], Json(1));
        QCOMPARE(state["curves"]["r-offline"], Json("curve of r-offline\n"));
        QVERIFY(env.service->stop());
        QCOMPARE(env.tokens->stored(), std::optional<std::string>(TOKEN));
        QCOMPARE(env.settings.get("cloud_email"), Json("op@example.com"));
        // Neither the token nor the password reaches our files or the log.
        const std::string files = all_files_text(env.root);
        QVERIFY(files.find(TOKEN) == std::string::npos);
        QVERIFY(files.find(PASSWORD) == std::string::npos);
        // The records are formatted first, so the search covers the finished line and not just the
        // message.
        for (const auto& r : _logs->records()) {
            const std::string line = format_log_record(r);
            QVERIFY2(line.find(TOKEN) == std::string::npos && line.find(PASSWORD) == std::string::npos, line.c_str());
        }
    }

    // A settings file that cannot take the account's address does not stop the login: it holds for the run.
    void login_with_settings_that_cannot_be_saved()
    {
        Env env(*_cloud);
        env.make();
        // Placed after the settings object and the service exist, so that it is the saving after
        // the login that meets the obstacle, not the loading.
        fs::create_directories(env.root / "settings.json" / "inside");   // a folder in its place, which no rename replaces
        QSignalSpy login(env.service.get(), &CloudService::loginFinished);
        env.service->start();
        env.service->login(QStringLiteral("op@example.com"), QString::fromStdString(PASSWORD));
        QVERIFY(wait_until(login, [&] { return login.count() == 1; }));
        QCOMPARE(login.at(0).at(0).toBool(), true);
        // The address is known to the running service although the file could not take it.
        QCOMPARE(env.service->email(), QStringLiteral("op@example.com"));
        QVERIFY(env.service->stop());
        QCOMPARE(env.tokens->stored(), std::optional<std::string>(TOKEN));
        // The failed save left the folder and its content in place.
        QVERIFY(fs::is_empty(env.root / "settings.json" / "inside"));
    }

    void login_failures_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("deadPort");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << "nope" << false << "이메일 또는 비밀번호가 올바르지 않습니다";
        // An empty message means that the text is not compared, because it depends on how the
        // connection failed.
        QTest::newRow("no connection") << QString::fromStdString(PASSWORD) << true << "";
    }
    void login_failures()
    {
        QFETCH(QString, password);
        QFETCH(bool, deadPort);
        QFETCH(QString, message);
        // Port 1 on loopback: nobody listens, the connection is refused at once (status 0).
        Env env(*_cloud, std::nullopt, deadPort ? QStringLiteral("https://127.0.0.1:1") : QString());
        env.make();
        QSignalSpy login(env.service.get(), &CloudService::loginFinished);
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        env.service->login(QStringLiteral("op@example.com"), password);
        QVERIFY(wait_until(login, [&] { return login.count() == 1; }));
        QCOMPARE(login.at(0).at(0).toBool(), false);
        if (!message.isEmpty()) QCOMPARE(login.at(0).at(1).toString(), message);
        // Both failures lead to the same state: a login without a connection asks for the login
        // again as well.
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("need_login"); }));
        QVERIFY(env.service->stop());
        // A failed login must leave no token behind for the next start to use.
        QVERIFY(!env.tokens->stored());
        QVERIFY(!env.service->logged_in());
    }

    // A damaged account file at start neither empties the cache nor stays in place; the next login decides.
    void damaged_account_file_keeps_the_cache_until_a_login_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("cleared");
        // The cache was bound in small letters, so this row also checks that a difference in case
        // does not make it another account.
        QTest::newRow("the same account logs in") << "Op@Example.com" << false;
        QTest::newRow("another account logs in") << "someone@example.com" << true;
    }
    void damaged_account_file_keeps_the_cache_until_a_login()
    {
        QFETCH(QString, email);
        QFETCH(bool, cleared);
        Env env(*_cloud);
        env.settings.set("cloud_email", "op@example.com");
        const fs::path cache_dir = env.root / "cloud_profiles";
        {
            // Has a scope of its own, so this cache object is gone before its account file is
            // damaged and the service opens the folder.
            CloudProfileCache before(cache_dir);
            before.bind_account(QStringLiteral("op@example.com"));
            before.write_profile(QStringLiteral("r1"), QStringLiteral("u1"), QStringLiteral("cached log\n"));
        }
        // Cut off in the middle, as JSON that no longer parses.
        write_file_atomic(cache_dir / "account.json", "{\"email\": \"op@exam");
        // Building the objects is enough to deal with the damaged file: the checks down to the
        // login run before start().
        env.make();
        const CloudProfileCache look(cache_dir);
        QCOMPARE(look.read_profile(QStringLiteral("r1")), std::optional<QString>(QStringLiteral("cached log\n")));
        int aside = 0;
        for (const auto& e : fs::directory_iterator(cache_dir))
            if (e.path().filename().string().rfind("account.json.damaged-", 0) == 0) {
                // The damaged text is set aside unchanged, so it can still be looked at.
                QCOMPARE(read_file(e.path()), std::string("{\"email\": \"op@exam"));
                ++aside;
            }
        // Exactly one copy, although two cache objects have opened the folder since the damage.
        QCOMPARE(aside, 1);

        QSignalSpy login(env.service.get(), &CloudService::loginFinished);
        QSignalSpy emptied(env.service.get(), &CloudService::profileCacheCleared);
        env.service->start();
        env.service->login(email, QString::fromStdString(PASSWORD));
        QVERIFY(wait_until(login, [&] { return login.count() == 1; }));
        QVERIFY(env.service->stop());
        QCOMPARE(emptied.count(), cleared ? 1 : 0);
        // Reads through an object created before the login and sees the outcome on disk.
        QCOMPARE(look.read_profile(QStringLiteral("r1")).has_value(), !cleared);
    }

    // The own batch's record waits in the queue when its roast is pinned: a pin through the batch's own
    // file rebuilds the record from it, a pin through a copy of the batch leaves the record as it is.
    void pin_rebuilds_only_from_the_own_file_data()
    {
        QTest::addColumn<bool>("copy");
        QTest::newRow("pinned through the own file") << false;
        QTest::newRow("pinned through an imported copy") << true;
    }
    void pin_rebuilds_only_from_the_own_file()
    {
        QFETCH(bool, copy);
        Env env(*_cloud); // logged out: everything stays queued
        env.make();
        // A copy is taken for the pin below, which differs from this log in its final weight
        // alone: 700 g instead of 850 g.
        RoastLog own = small_log(QStringLiteral("0123456789abcdef0123456789abcdef"));
        own.coffee_code = QStringLiteral("C1");
        const fs::path own_file = env.save_log(own);
        env.service->enqueue_roast(own, own_file, QStringLiteral("R1"));
        RoastLog pinned = own;
        pinned.weight_out_g = 700.0;
        fs::path pinned_file = own_file;
        if (copy) {
            pinned_file = env.root / "imported" / "copy.ktlog";
            write_file_atomic(pinned_file, "copy of the batch\n");
        }
        // The service is not started, so nothing is sent and the queue can be read right after the
        // call.
        env.service->set_reference_for_roast(QStringLiteral("C1"), own.roast_id, pinned, pinned_file, QStringLiteral("R1"));
        std::vector<std::string> kinds;
        Json record, curve;
        // Items come in queue order. The two values are picked out by kind, and the list of kinds
        // shows whether the pin added a second record.
        for (const auto& [p, item] : env.service->outbox().items()) {
            kinds.push_back(item["kind"].get<std::string>());
            if (item["kind"] == "record") record = item["payload"];
            if (item["kind"] == "profile") curve = item["profile_path"];
        }
        // One record, not two: the pin rewrites the waiting one in place and adds just the
        // reference behind it.
        QCOMPARE(kinds, (std::vector<std::string>{"record", "profile", "reference"}));
        // In both rows the curve still points to the batch's own file, even when the pin named the
        // imported copy.
        QCOMPARE(curve, Json(own_file.string()));
        // Pinned through the own file, the record must carry the 700 g of the pinned log; pinned
        // through the copy, it keeps the 850 g of the original.
        const Json expected = roast_record(copy ? own : pinned, QStringLiteral("R1"), 0.0);
        QCOMPARE(record["end_weight"], expected["end_weight"]);
        // Makes sure that the two logs give different weights in a record; if they did not, the
        // comparison above would pass in either case.
        QVERIFY(record["end_weight"] != roast_record(copy ? pinned : own, QStringLiteral("R1"), 0.0)["end_weight"]);
    }

    void refused_pin_turns_the_permission_off()
    {
        Env env(*_cloud, TOKEN);
        env.make();
        QSignalSpy result(env.service.get(), &CloudService::referenceResult);
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        // The status reads "online" as soon as the service is built, so the count is needed as
        // well: it shows that the started service has reported by itself.
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("online") && status.count() > 0; }));
        // Set after the service is online, so that the permission is held first and then lost
        // through the server's refusal.
        _cloud->fault({{"path", "/kprofiles/reference"}, {"kind", "403"}});
        const RoastLog log = small_log(QStringLiteral("r-pin"));
        env.service->set_reference_for_roast(QStringLiteral("C1"), QStringLiteral("r-pin"), log, env.save_log(log), QStringLiteral("R1"));
        QVERIFY(wait_until(result, [&] { return result.count() == 1; }));
        QCOMPARE(result.at(0).at(0).toString(), QStringLiteral("C1"));
        // The arguments are the coffee, the roast and whether the pin succeeded.
        QCOMPARE(result.at(0).at(2).toBool(), false);
        // One refusal is enough: the service does not go on offering a pin that the server
        // rejects.
        QVERIFY(!env.service->can_set_reference());
        QCOMPARE(env.service->reference_permission_reason(), QStringLiteral("reference_profile 권한이 없습니다."));
        QVERIFY(env.service->stop());
    }

    // A pin queued while a flush is sending the batch's record goes out within that same flush; it is answered all the same.
    void pin_queued_during_a_flush_is_answered()
    {
        Env env(*_cloud, TOKEN);
        env.make();
        QSignalSpy result(env.service.get(), &CloudService::referenceResult);
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("online") && status.count() > 0; }));
        // Holds the record's answer back for a second, which leaves time to queue the pin while
        // the flush is still running.
        _cloud->fault({{"path", "/kroast"}, {"method", "POST"}, {"kind", "delay"}, {"seconds", 1.0}});
        const RoastLog log = small_log(QStringLiteral("r-busy"));
        const fs::path file = env.save_log(log);
        env.service->enqueue_roast(log, file, QStringLiteral("R1"));
        // The arrival of a request has no signal, so the journal is polled. Pinning before this
        // point could put the item in the queue before the flush began, which is not the case
        // meant here.
        QVERIFY(QTest::qWaitFor([&] { return has(env.paths(), "POST /kroast"); }, 10000));
        env.service->set_reference_for_roast(QStringLiteral("C1"), QStringLiteral("r-busy"), log, file, QStringLiteral("R1"));
        QVERIFY(wait_until(result, [&] { return result.count() == 1; }, 15000));
        QCOMPARE(result.at(0).at(1).toString(), QStringLiteral("r-busy"));
        QCOMPARE(result.at(0).at(2).toBool(), true);
        // The answer to the caller is not enough; the server must really hold the pin.
        QCOMPARE(_cloud->state()["references"]["C1"].get<std::string>(), std::string("r-busy"));
        QVERIFY(env.service->stop());
    }

    // A hand-over's items are made durable while the worker waits on a slow server: the promise ends before the
    // record being sent is even answered, not after the worker's flush of the whole queue.
    void a_hand_over_is_synced_while_the_worker_waits_on_the_server()
    {
        Env env(*_cloud, TOKEN);
        env.make();
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("online") && status.count() > 0; }));
        _cloud->fault({{"path", "/kroast"}, {"method", "POST"}, {"kind", "delay"}, {"seconds", 3.0}});
        const RoastLog first = small_log(QStringLiteral("r-slow"));
        env.service->enqueue_roast(first, env.save_log(first), QStringLiteral("R1"));
        // From here the worker is waiting for the delayed answer and cannot take care of the
        // second roast.
        QVERIFY(QTest::qWaitFor([&] { return has(env.paths(), "POST /kroast"); }, 10000));
        const RoastLog log = small_log(QStringLiteral("r-handed"));
        bool durable = false;
        RoastHandover handover;
        env.service->enqueue_roast(log, env.save_log(log), QStringLiteral("R1"), &handover, [&] { durable = true; });
        // The wait runs the event loop, so a promise reported through it can arrive.
        QVERIFY(QTest::qWaitFor([&] { return durable; }, 10000));
        // The first record is still not stored on the server, so the promise ended without waiting
        // for the worker. After the delay this check would prove nothing.
        QCOMPARE(_cloud->state()["roast_posts"].value("r-slow", 0), 0);
        QVERIFY(env.service->stop());
    }

    // A hand-over made while the sync thread is busy with the one before may have no turn before the stop: the stop
    // syncs it and ends its promise, as it ends the promises synced and not yet reported.
    void a_hand_over_the_sync_had_no_turn_for_ends_its_promise_at_stop()
    {
        Env env(*_cloud);
        env.make();
        env.service->start();
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::vector<std::thread::id> synced_on;   // by sync, in order
        // Runs on whichever thread does the sync and notes it. The first sync is held in the hook
        // until the test releases it; the second finds two entries in the list and passes straight
        // through.
        Outbox::set_before_sync_hook([&](const std::vector<fs::path>&) {
            std::unique_lock l(m);
            synced_on.push_back(std::this_thread::get_id());
            cv.notify_all();
            if (synced_on.size() == 1) cv.wait(l, [&] { return release; });
        });
        bool first = false;
        bool second = false;
        const RoastLog a = small_log(QStringLiteral("r-synced"));
        const RoastLog b = small_log(QStringLiteral("r-no-turn"));
        RoastHandover ha;
        RoastHandover hb;
        env.service->enqueue_roast(a, env.save_log(a), QStringLiteral("R1"), &ha, [&] { first = true; });
        {
            std::unique_lock l(m);
            // The second hand-over has to come after the first sync has begun. Earlier, both could
            // be taken in the same turn and there would be nothing left for the stop.
            QVERIFY(cv.wait_for(l, std::chrono::seconds(10), [&] { return !synced_on.empty(); }));
        }
        env.service->enqueue_roast(b, env.save_log(b), QStringLiteral("R1"), &hb, [&] { second = true; });
        bool stopped = false;
        std::thread::id stopper_id;
        // The stop needs a thread of its own: it waits for the sync that the hook is holding, and
        // the release comes from this thread.
        std::thread stopper([&] {
            // Noted to compare with the thread of the second sync; it is read after the join.
            stopper_id = std::this_thread::get_id();
            stopped = env.service->stop();
        });
        // Once the worker's thread is gone the stop ends the sync thread's turns, with the second hand-over left.
        const bool worker_gone = QTest::qWaitFor([] { return !thread_named("cloud"); }, 10000);
        {
            std::lock_guard l(m);
            // Changed under the lock, so the waiting sync cannot miss it between testing the
            // condition and going to sleep.
            release = true;
        }
        cv.notify_all();
        stopper.join();
        // The hook is shared by all outboxes and refers to variables of this function, so it has
        // to go before the function returns.
        Outbox::set_before_sync_hook(nullptr);
        // Checked this late because a failing check returns at once: with the stopper not yet
        // joined, the thread's destructor would end the whole program.
        QVERIFY(worker_gone);
        QVERIFY(stopped);
        QVERIFY(first);
        QVERIFY(second);
        // One sync for each hand-over; the stop does not repeat the first.
        QCOMPARE(synced_on.size(), std::size_t(2));
        QVERIFY(synced_on[1] == stopper_id);   // the stop synced it: the sync thread had no turn for it
    }

    // Machine items queued before the accounts were recorded belong to the account the settings name: the start
    // stamps them before its first flush, the failed ones too, so that another account's login never takes them.
    void machine_items_queued_before_the_accounts_belong_to_the_stored_one()
    {
        Env env(*_cloud, TOKEN);
        // Written in mixed case, while the stamp expected below is in small letters.
        env.settings.set("cloud_email", "Op@Example.com");
        const fs::path outbox = env.root / "outbox";
        fs::create_directories(outbox / "failed");
        // Writes an item as it looked before accounts were recorded: normalised like a queued one,
        // then stripped of its account. The extra fields turn the second item into a failed one.
        const auto older = [&](const fs::path& file, const std::string& id, Json extra) {
            Json item{{"kind", "machine_put"}, {"roast_id", id},
                      {"payload", {{"name", "Roaster " + id.substr(0, 2)}, {"sensors", {"BT", "ET"}}, {"share_connection", false},
                                   {"site_overrides", Json::object()}}}};
            item.update(extra);
            Json d = Outbox::normalise_item(item, 1.7e9);
            d.erase("machine_account");
            write_file_atomic(file, json_dumps(d));
        };
        const std::string pending = "0123456789abcdef0123456789abcdef";
        older(outbox / "00000001-aaaaaaaa.json", pending, Json::object());
        older(outbox / "failed" / "00000002-bbbbbbbb.json", "fedcba9876543210fedcba9876543210",
              {{"error_status", 422}, {"last_error", "invalid"}, {"attempts", 1}});
        env.make();
        env.service->start();
        // The waiting item goes out under its own id, so the stamp made it the property of the
        // account logged in.
        QVERIFY(QTest::qWaitFor([&] { return has(env.paths(), "PUT /kmachines/" + pending); }, 10000));
        // The failed item is not sent, so its stamp is read from the file. By now the first
        // request has arrived, which shows that the stamping came before the flush.
        QCOMPARE(parse_json(read_file(outbox / "failed" / "00000002-bbbbbbbb.json"))["machine_account"], Json("op@example.com"));
        QVERIFY(env.service->stop());
    }

    // The count of waiting uploads takes in a roast as soon as it is queued, even while the worker's flush hangs on
    // a server that does not answer.
    void an_enqueued_roast_is_counted_while_the_flush_hangs()
    {
        Env env(*_cloud, TOKEN);
        // Set before make(), which copies the value into the client factory.
        env.timeout_s = 120.0;   // the hanging request outlasts the test
        env.make();
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        QVERIFY(wait_until(status, [&] { return env.service->status() == QStringLiteral("online") && status.count() > 0; }));
        _cloud->fault({{"path", "/kroast"}, {"method", "POST"}, {"kind", "hang"}});
        const RoastLog first = small_log(QStringLiteral("r-hanging"));
        env.service->enqueue_roast(first, env.save_log(first), QStringLiteral("R1"));
        QVERIFY(QTest::qWaitFor([&] { return has(env.paths(), "POST /kroast"); }, 10000));
        // Connected after the first roast is on its way. The worker is stuck in that request, so a
        // count of 2 cannot come from a finished flush.
        QSignalSpy counts(env.service.get(), &CloudService::outboxChanged);
        const RoastLog second = small_log(QStringLiteral("r-counted"));
        env.service->enqueue_roast(second, env.save_log(second), QStringLiteral("R1"));
        // Two roasts, each counted once although it is queued as a record and a curve.
        QVERIFY(wait_until(counts, [&] { return !counts.isEmpty() && counts.last().at(0).toInt() == 2; }, 5000));
        // The first post is still unanswered, so the count did not wait for it.
        QCOMPARE(_cloud->state()["roast_posts"].value("r-hanging", 0), 0);
        QVERIFY(env.service->stop());
    }

    void stop_cuts_a_hanging_request()
    {
        Env env(*_cloud, TOKEN);
        env.make();
        // Set before start(), because the inventory download begins right after it.
        _cloud->fault({{"path", "/kcoffees"}, {"kind", "hang"}});
        env.service->start(); // the inventory download hangs
        QElapsedTimer t;
        // Stopping before the request has arrived would leave nothing to cut, so the journal is
        // watched first, for at most 10 s.
        t.start();
        while (!has(env.paths(), "GET /kcoffees") && t.elapsed() < 10000) QTest::qWait(20);
        t.restart();
        // The stop gives up after 0.3 s and may return false, so it is repeated until 1.5 s have
        // passed. The request's own timeout is 3 s: a stop that succeeds within 1.5 s has cut the
        // request and not waited for it to expire.
        bool stopped = env.service->stop(0.3);
        QVERIFY(!stopped || t.elapsed() < 1500);
        while (!stopped && t.elapsed() < 1500) stopped = env.service->stop(0.3);
        QVERIFY(stopped);
        QVERIFY(t.elapsed() < 1500);
    }

    void held_back_queue_is_not_an_error()
    {
        Env env(*_cloud, TOKEN);
        env.settings.set("cloud_email", "op@example.com");
        env.make();
        // Belongs to another account than the one in the settings, so the flush has to leave it
        // alone.
        env.service->outbox().add_machine("0123456789abcdef0123456789abcdef", Json{{"name", "R"}}, {}, std::string("someone-else"));
        QSignalSpy status(env.service.get(), &CloudService::statusChanged);
        env.service->start();
        env.service->notify_outbox_changed();
        // A second status change is awaited so that the outcome after the first report is seen
        // too.
        QVERIFY(wait_until(status, [&] { return status.count() >= 2; }));
        QVERIFY(env.service->stop());
        for (const auto& s : status) QVERIFY2(s.at(0).toString() != QStringLiteral("error"), qPrintable(s.at(1).toString()));
        // Held back, not dropped: the item is still there for its own account.
        QCOMPARE(env.service->outbox().size(), std::size_t(1));
    }
};
KT_TEST_CLASS(CloudServiceTest)
KT_TEST_LABELS(CloudServiceTest, peer)

class CloudTransportPeerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void foreign_certificate_refused()
    {
        if (!kt::test::python_available()) QSKIP("/usr/bin/python3 is missing");
        QTemporaryDir other;
        // Makes a certificate unrelated to the server's. With it as the bundle, the server's own
        // certificate has nothing to vouch for it.
        QVERIFY(kt::test::make_certificate(other.path(), QStringLiteral("other")));
        FakeCloud cloud(false);
        qputenv("KALVO_CLOUD_CA_BUNDLE", (other.path() + "/other-cert.pem").toUtf8());
        CloudClient client(cloud.base(), std::make_shared<CurlTransport>());
        try {
            client.login(QStringLiteral("a@b.c"), QStringLiteral("x"));
            QFAIL("a certificate from another authority was accepted");
        } catch (const CloudError& e) {
            // The TLS handshake failed, so there is no HTTP status.
            QCOMPARE(e.status, 0);
            QVERIFY2(e.message().startsWith(QStringLiteral("서버에 연결하지 못했습니다: 보안 연결(TLS)을 맺지 못했습니다: ")),
                     qPrintable(e.message()));
        }
        // In English our sentence is translated around the library's own text, which stays as its detail.
        set_language(QStringLiteral("en"));
        QString english;
        try {
            client.login(QStringLiteral("a@b.c"), QStringLiteral("x"));
        } catch (const CloudError& e) {
            english = e.message();
        }
        // Put back before the checks, since a failing check returns and would leave the later
        // tests in English.
        set_language(QStringLiteral("ko"));
        const QString head = QStringLiteral("Could not connect to the server: the secure (TLS) connection failed: ");
        // The length is compared as well, so that a sentence without the library's detail after
        // the colon fails.
        QVERIFY2(english.startsWith(head) && english.size() > head.size(), qPrintable(english));
        qputenv("KALVO_CLOUD_CA_BUNDLE", cloud.certificate().toUtf8());
        // Both logins ended before an HTTP request got through, so the server saw neither address
        // nor password.
        QVERIFY(cloud.journal().empty());
        // The same client trusts the fake once its own certificate is the bundle.
        QVERIFY_THROWS_EXCEPTION(CloudError, client.login(QStringLiteral("a@b.c"), QStringLiteral("x")));
        // The login is still refused, but now by the server: the request arrived. The client was
        // built before the variable changed, so the bundle is looked up anew and not fixed at
        // construction.
        QCOMPARE(cloud.journal().size(), std::size_t(1));
    }
};
KT_TEST_CLASS(CloudTransportPeerTest)
KT_TEST_LABELS(CloudTransportPeerTest, peer)

// The outbox's sending rules through the real transport against the fake, on a manual wall clock.
class OutboxPeerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;
    // A queue and a client on a temporary folder. The outbox reads the time through a pointer to
    // this object, so "now" is declared before it and a Rig must stay where it was built.
    struct Rig {
        QTemporaryDir dir;
        // Stands still until a test moves it, so retry times can be compared exactly and no test
        // has to wait for them.
        double now = 1.7e9;
        CloudClient client;
        Outbox outbox;
        fs::path curve;
        explicit Rig(const QString& base)
            : client(base, std::make_shared<CurlTransport>(), TOKEN, {}, 3.0),
              outbox(fs::path(dir.path().toStdString()) / "outbox", [this] { return now; })
        {
            curve = fs::path(dir.path().toStdString()) / "roasts" / "r1.ktlog";
            // The file has to exist, because the outbox reads the curve from it when its turn to
            // be sent comes.
            write_file_atomic(curve, "curve r1\n");
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        QString skip;
        _cloud = kt::test::start_fake_cloud(skip);
        if (!_cloud) QSKIP(qPrintable(skip));
    }
    void init()
    {
        _cloud->control("reset");
        _cloud->seed({{"users", {{{"email", "op@example.com"}, {"password", PASSWORD}, {"token", TOKEN}}}}});
    }

    void record_refused_fails_its_curve_and_pin()
    {
        Rig rig(_cloud->base());
        rig.outbox.add_roast(Json{{"roast_id", "r1"}, {"amount", 1.0}}, rig.curve);
        // Gives the queue three items that depend on each other: the record, its curve, and the
        // pin of the same roast.
        rig.outbox.add_reference("C1", "r1");
        _cloud->fault({{"path", "/kroast"}, {"kind", "422"}, {"details", {{"amount", "bad"}}}});
        // Idle although the record was refused: failed items leave the queue, and nothing is left
        // waiting.
        QCOMPARE(rig.outbox.flush(rig.client), OutboxStatus::Idle);
        const auto failed = rig.outbox.failed();
        QCOMPARE(failed.size(), std::size_t(3));
        // The names come from the keys of the "details" in the server's answer.
        QCOMPARE(failed[0]["error_fields"], Json({"amount"}));
        QCOMPARE(QString::fromStdString(failed[1]["last_error"]), QStringLiteral("기록 실패로 보류: fault 422"));
        QCOMPARE(QString::fromStdString(failed[2]["last_error"]), QStringLiteral("기준 배치 전송 실패: fault 422"));
        // A single request: the curve and the pin fail together with the record and are not sent.
        QCOMPARE(_cloud->journal().size(), std::size_t(1));
    }

    void curve_not_found_backs_off_and_blocks()
    {
        Rig rig(_cloud->base());
        rig.outbox.add_roast(Json{{"roast_id", "r1"}}, rig.curve);
        // A second roast without a curve, queued behind the first to show whether it can overtake.
        rig.outbox.add_roast(Json{{"roast_id", "r2"}}, std::nullopt);
        // The first two uploads of the curve get a 404. The record itself has gone through, so the
        // curve is then at the front of the queue.
        _cloud->fault({{"path", "/kroast/r1/profile"}, {"kind", "404"}, {"count", 2}});
        QCOMPARE(rig.outbox.flush(rig.client), OutboxStatus::Waiting);
        // The wait doubles: the first 404 at 1.7e9 sets the next try 5 s later, and the second,
        // met at that moment, sets it 10 s after that.
        QCOMPARE(rig.outbox.items().front().second["next_try"].get<double>(), rig.now + 5);
        rig.now += 5;
        QCOMPARE(rig.outbox.flush(rig.client), OutboxStatus::Waiting);
        QCOMPARE(rig.outbox.items().front().second["next_try"].get<double>(), rig.now + 10);
        QVERIFY(!_cloud->state()["roasts"].contains("r2")); // nothing behind it went out
        rig.now += 10;
        // The third upload succeeds, and the roast behind it goes out in the same flush.
        QCOMPARE(rig.outbox.flush(rig.client), OutboxStatus::Idle);
        QVERIFY(_cloud->state()["roasts"].contains("r2"));
    }

    void answer_lost_after_storing_is_applied_once()
    {
        Rig rig(_cloud->base());
        rig.outbox.add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        // The server stores the record but its answer is lost, so the client cannot tell this from
        // a failed post and has to send again.
        _cloud->fault({{"path", "/kroast"}, {"kind", "cut"}});
        QCOMPARE(rig.outbox.process_once(rig.client), OutboxStatus::Waiting);
        // Moves the clock to the end of the first wait of 5 s; before that the item is not due.
        rig.now += 5;
        QCOMPARE(rig.outbox.process_once(rig.client), OutboxStatus::Sent);
        const Json journal = _cloud->journal();
        QCOMPARE(journal.size(), std::size_t(2));
        // The repeated post has to carry the same key, or the server would take it for a new
        // record. It recognises the key, reports the second post as not applied, and counts one.
        QCOMPARE(journal[0]["headers"]["idempotency-key"], journal[1]["headers"]["idempotency-key"]);
        QCOMPARE(journal[1]["applied"], Json(false));
        QCOMPARE(_cloud->state()["roast_posts"]["r1"], Json(1));
    }

    void faulty_answers_are_transient_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        // Status 0 stands for an answer that did not arrive whole. The garbage row keeps its 200:
        // the answer came in full but could not be read.
        QTest::newRow("cut mid-body") << "cut_mid" << 0;
        QTest::newRow("cut before answer") << "cut_before" << 0;
        QTest::newRow("garbage json") << "garbage" << 200;
        QTest::newRow("server error") << "500" << 500;
    }
    void faulty_answers_are_transient()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        Rig rig(_cloud->base());
        rig.outbox.add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        _cloud->fault({{"path", "/kroast"}, {"kind", kind.toStdString()}});
        // None of these faults says that the record itself is wrong, so it stays in the queue for
        // another try after 5 s instead of moving to the failed ones.
        QCOMPARE(rig.outbox.process_once(rig.client), OutboxStatus::Waiting);
        const Json item = rig.outbox.items().at(0).second;
        QCOMPARE(item["error_status"].get<int>(), status);
        QCOMPARE(item["next_try"].get<double>(), rig.now + 5);
    }

    // A redirect is an answer like any other: never followed, so nothing is sent anywhere else.
    void redirect_is_not_followed()
    {
        Rig rig(_cloud->base());
        rig.outbox.add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        _cloud->fault({{"path", "/kroast"}, {"kind", "302"}});
        // A 302 leaves the record waiting for a later try; it counts neither as sent nor as
        // refused for good.
        QCOMPARE(rig.outbox.process_once(rig.client), OutboxStatus::Waiting);
        QCOMPARE(_cloud->journal().size(), std::size_t(1));
        QCOMPARE(rig.outbox.items().at(0).second["error_status"].get<int>(), 302);
        QVERIFY(!_cloud->state()["roasts"].contains("r1"));
        // The same for a read, which a followed redirect would have answered.
        _cloud->fault({{"path", "/kcoffees"}, {"kind", "302"}});
        QVERIFY_THROWS_EXCEPTION(CloudError, rig.client.inventory("2026-01-01"));
        // One request for the post and one for the read. A redirect followed back to this server
        // would show up as a further entry.
        QCOMPARE(_cloud->journal().size(), std::size_t(2));
    }

    void busy_answer_carries_retry_after()
    {
        Rig rig(_cloud->base());
        _cloud->fault({{"path", "/kcoffees"}, {"kind", "503"}, {"retry_after", 7}});
        try {
            (void)rig.client.inventory("2026-01-01");   // only the refusal is looked at
            QFAIL("a 503 was taken as an answer");
        } catch (const CloudError& e) {
            QCOMPARE(e.status, 503);
            QVERIFY(e.retryable());
            // The 7 s are passed on as they came, being under the limit of 60 s.
            QCOMPARE(e.retry_after, std::optional<double>(7.0));
        }
    }
};
KT_TEST_CLASS(OutboxPeerTest)
KT_TEST_LABELS(OutboxPeerTest, peer)

#include "tst_cloud_service.moc"
