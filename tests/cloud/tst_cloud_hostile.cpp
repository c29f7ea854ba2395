// The cloud service against a broken or hostile server (the fake cloud's faults): an answer far too large, with
// or without its length, chunked; one that drips; error texts that repeat the request with its token or password.
// Each row: the process's memory stays bounded, the request ends by its deadline, nothing queued is lost or posted
// twice, and no piece of the token or password is kept in the data folder or shown.
#include "cloud/cloud_service.h"
#include "cloud/fake_cloud_peer.h"
#include "core/atomic_file.h"
#include "core/settings.h"
#include "logfile/log_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

using namespace kt;
using kt::test::FakeCloud;
namespace fs = std::filesystem;

namespace {

const std::string ACCOUNT_EMAIL = "op@example.com";
const std::string SECRET_TOKEN = "hostile-7Qp2xV9mK4tR8wZ1";
const std::string SECRET_PASSWORD = "Sesame-9vL3qT7pX";
// Short, so that a row ends soon; the product's is 10 s, which a huge answer gets: within it the whole body would
// arrive if it were read on.
constexpr double DEADLINE_S = 1.0;
constexpr double PRODUCT_DEADLINE_S = 10.0;
const QString TOO_LARGE = QStringLiteral("서버 응답이 너무 커서 받기를 멈췄습니다");
const QString TIMED_OUT = QStringLiteral("서버가 제한 시간 안에 답을 마치지 않았습니다");
constexpr qint64 HUGE_BYTES = 300ll << 20;
// What an answer kept whole up to the largest accepted one may cost, with the string's growth.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine (256 MiB), so a body's freed growth still counts; an uncapped
// body grows by more than 500 MiB either way.
constexpr qint64 MEMORY_BOUND_KB = 300 << 10;
#else
constexpr qint64 MEMORY_BOUND_KB = 100 << 10;
#endif

qint64 status_kb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

// Starts the peak anew at the present size.
bool reset_peak_memory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear.flush());
}

// The secrets as a text may hold them: whole, any eight characters of them, and either in base64 at each byte
// alignment it can take inside a longer encoded text.
std::vector<std::string> needles()
{
    std::vector<std::string> plain;
    for (const std::string& s : {SECRET_TOKEN, SECRET_PASSWORD}) {
        plain.push_back(s);
        for (std::size_t i = 0; i + 8 <= s.size(); ++i) plain.push_back(s.substr(i, 8));
    }
    std::vector<std::string> out = plain;
    for (const std::string& p : plain)
        for (std::size_t skip = 0; skip < 3; ++skip) {
            std::string aligned = p.substr(skip);
            aligned.resize(aligned.size() - aligned.size() % 3);
            if (aligned.size() >= 6) out.push_back(QByteArray::fromStdString(aligned).toBase64().toStdString());
        }
    return out;
}

// The first secret found in `text`, or "".
std::string secret_in(const std::string& text)
{
    for (const std::string& n : needles())
        if (text.find(n) != std::string::npos) return n;
    return {};
}

} // namespace

class HostileCloudTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeCloud> _cloud;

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
        _cloud->seed({{"users", {{{"email", ACCOUNT_EMAIL}, {"password", SECRET_PASSWORD}, {"token", SECRET_TOKEN}, {"nickname", "op"}}}}});
    }

    void bounded_and_masked_data()
    {
        QTest::addColumn<QString>("op");        // "record": a batch queued; "login"; "inventory": the start's download
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("outcome");   // "pending" (sent later, once), "failed" (kept as failed), "shown"
        QTest::addColumn<double>("deadline");
        QTest::addColumn<QString>("reason");    // in the item's error, for the transport's own failures
        const QByteArray huge = "{\"path\": \"/kroast\", \"method\": \"POST\", \"kind\": \"huge\", \"size\": "
                                + QByteArray::number(HUGE_BYTES) + ", \"framing\": \"";
        const double d = DEADLINE_S;
        QTest::newRow("huge answer with its length")
            << "record" << huge + "length\"}" << "pending" << PRODUCT_DEADLINE_S << TOO_LARGE;
        QTest::newRow("huge answer without a length")
            << "record" << huge + "close\"}" << "pending" << PRODUCT_DEADLINE_S << TOO_LARGE;
        QTest::newRow("huge answer chunked")
            << "record" << huge + "chunked\"}" << "pending" << PRODUCT_DEADLINE_S << TOO_LARGE;
        // Refused at the announcement or at the cap: either read on would outlast the deadline.
        QTest::newRow("answer announced over the limit, sent slowly")
            << "record"
            << QByteArray(R"({"path": "/kroast", "method": "POST", "kind": "huge", "size": 41943040, "framing": "length", "slow": true})")
            << "pending" << PRODUCT_DEADLINE_S << TOO_LARGE;
        QTest::newRow("endless headers")
            << "record" << QByteArray(R"({"path": "/kroast", "method": "POST", "kind": "headers"})") << "pending"
            << PRODUCT_DEADLINE_S << TOO_LARGE;
        QTest::newRow("dripping answer")
            << "record" << QByteArray(R"({"path": "/kroast", "method": "POST", "kind": "drip", "seconds": 30})") << "pending"
            << d << TIMED_OUT;
        QTest::newRow("record refusal echoing the request")
            << "record" << QByteArray(R"({"path": "/kroast", "method": "POST", "kind": "echo", "status": 502})") << "pending"
            << d << QString();
        QTest::newRow("record rejection echoing the request")
            << "record" << QByteArray(R"({"path": "/kroast", "method": "POST", "kind": "echo", "status": 422})") << "failed"
            << d << QString();
        QTest::newRow("login refusal echoing the password")
            << "login" << QByteArray(R"({"path": "/accounts/users/authenticate", "kind": "echo", "status": 401})") << "shown"
            << d << QString();
        QTest::newRow("download error echoing the token")
            << "inventory" << QByteArray(R"({"path": "/kcoffees", "kind": "echo", "status": 502})") << "shown" << d << QString();
    }
    void bounded_and_masked()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, fault);
        QFETCH(QString, outcome);
        QFETCH(double, deadline);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        Settings settings(root / "settings.json");
        CloudServiceDeps deps;
        deps.token_store = std::make_shared<MemoryTokenStore>(op == "login" ? std::nullopt : std::optional(SECRET_TOKEN));
        const QString base = _cloud->base();
        deps.client_factory = [base, deadline](const std::optional<std::string>& t, CloudClient::TokenCallback cb) {
            return std::make_unique<CloudClient>(base, std::make_shared<CurlTransport>(), t, std::move(cb), deadline);
        };
        CloudService service(settings, root / "outbox", deps, QStringLiteral("R1"));
        QStringList shown;
        connect(&service, &CloudService::statusChanged, this, [&](const QString&, const QString& m) { shown << m; });
        bool login_answered = false;
        connect(&service, &CloudService::loginFinished, this, [&](bool, const QString& m) {
            shown << m;
            login_answered = true;
        });
        _cloud->fault(parse_json(fault.toStdString()));

        // The peak as the reset leaves it: the size read before the reset could be larger than the peak after it
        // (memory the service's threads free in between), and a growth below zero then.
        QVERIFY(reset_peak_memory());
        const qint64 before_kb = status_kb("VmHWM:");
        QElapsedTimer took;
        took.start();
        service.start();
        std::function<bool()> ended;
        if (op == "record") {
            const fs::path log_path = root / "roasts" / "r1.ktlog";
            write_file_atomic(log_path, "curve of r1\n");
            RoastLog log = test::golden_log();
            log.roast_id = QStringLiteral("r1");
            service.enqueue_roast(log, log_path, QStringLiteral("R1"));
            ended = [&] {
                if (outcome == "failed") return !service.outbox().failed().empty();
                const auto items = service.outbox().items();
                return !items.empty() && !items.front().second.value("last_error", std::string()).empty();
            };
        } else if (op == "login") {
            service.login(QString::fromStdString(ACCOUNT_EMAIL), QString::fromStdString(SECRET_PASSWORD));
            ended = [&] { return login_answered; };
        } else {
            ended = [&] { return service.status() == "error"; };
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 15000);
        const double seconds = double(took.elapsed()) / 1000.0;
        const qint64 grew_kb = status_kb("VmHWM:") - before_kb;
        QVERIFY(service.stop());
        // Each request of the row (the start's downloads, then the faulty one) ended by its deadline.
        QVERIFY2(seconds < 4 * deadline, qPrintable(QStringLiteral("took %1 s").arg(seconds)));
        QVERIFY2(grew_kb >= 0 && grew_kb < MEMORY_BOUND_KB, qPrintable(QStringLiteral("grew %1 kB").arg(grew_kb)));

        if (!reason.isEmpty()) {
            const auto items = service.outbox().items();
            QVERIFY(!items.empty());
            const QString error = QString::fromStdString(items.front().second.value("last_error", std::string()));
            QVERIFY2(error.contains(reason), qPrintable(error));
        }
        shown << service.status_message();
        for (const QString& text : shown) QVERIFY2(secret_in(text.toStdString()).empty(), qPrintable(text));
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const std::string found = secret_in(read_file(e.path()));
            QVERIFY2(found.empty(), qPrintable(QString::fromStdString(e.path().string() + " holds " + found)));
        }

        // Nothing queued was lost: sent later, the server has it once.
        Outbox outbox(root / "outbox", [] { return 1e10; });
        CloudClient client(base, std::make_shared<CurlTransport>(), SECRET_TOKEN, {}, DEADLINE_S);
        QCOMPARE(outbox.flush(client), OutboxStatus::Idle);
        const Json state = _cloud->state();
        if (outcome == "pending") {
            QCOMPARE(state["roast_posts"].value("r1", 0), 1);
            QVERIFY(state["curves"].contains("r1"));
        } else if (outcome == "failed") {
            QCOMPARE(outbox.failed().size(), std::size_t(2));   // the record and its curve behind it
            QVERIFY(!state["roasts"].contains("r1"));
        }
    }
};
KT_TEST_CLASS(HostileCloudTest)
KT_TEST_LABELS(HostileCloudTest, peer)

#include "tst_cloud_hostile.moc"
