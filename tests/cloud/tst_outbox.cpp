#include "cloud/outbox.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "support/test_main.h"
#include "cloud/scripted_transport.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sys/fsuid.h>
#include <unistd.h>
#include <latch>
#include <set>
#include <thread>

using namespace kt;
using kt::test::ScriptedTransport;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    QTemporaryDir dir;
    double now = 1.7e9;
    std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
    CloudClient client{QStringLiteral("https://127.0.0.1:1"), t, std::string("tok")};
    std::unique_ptr<Outbox> outbox;
    fs::path curve;
    Fixture()
    {
        outbox = std::make_unique<Outbox>(fs::path(dir.path().toStdString()) / "outbox", [this] { return now; });
        curve = fs::path(dir.path().toStdString()) / "roasts" / "r1.ktlog";
        write_file_atomic(curve, "curve text\n");
    }
    void queue_batch(const std::string& id = "r1")
    {
        outbox->add_roast(Json{{"roast_id", id}, {"amount", 1.2}}, curve);
    }
    std::vector<std::string> pending_kinds()
    {
        std::vector<std::string> out;
        for (auto& [p, item] : outbox->items()) out.push_back(item["kind"].get<std::string>() + ":" + item["roast_id"].get<std::string>());
        return out;
    }
};

} // namespace

class OutboxSendingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void record_and_curve_in_one_flush()
    {
        Fixture f;
        f.queue_batch();
        QCOMPARE(f.outbox->size(), std::size_t(2));
        // Record and curve are one batch to send; a second batch is a second.
        QCOMPARE(f.outbox->pending_uploads(), std::size_t(1));
        QVERIFY(f.outbox->items().front().first.filename().string().rfind("00000001-", 0) == 0);
        f.t->script.push_back(ScriptedTransport::ok(R"({"roast_id": "r1"})"));
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        QVERIFY(f.t->requests[0].url.ends_with("/kroast"));
        QVERIFY(f.t->requests[1].url.ends_with("/kroast/r1/profile"));
        QCOMPARE(f.outbox->pending_uploads(), std::size_t(0));
        f.queue_batch("r2");
        f.queue_batch("r3");
        f.outbox->add_reference("C1", "r3");
        QCOMPARE(f.outbox->pending_uploads(), std::size_t(3));
    }

    void record_422_fails_with_its_curve_and_pin()
    {
        Fixture f;
        f.queue_batch();
        f.outbox->add_reference("C1", "r1");
        f.t->script.push_back(ScriptedTransport::status(422, R"({"success": false, "error": "형식 오류", "details": {"amount": "bad"}})"));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::FailedItem);
        QCOMPARE(f.outbox->size(), std::size_t(0));
        const auto failed = f.outbox->failed();
        QCOMPARE(failed.size(), std::size_t(3));
        // The batch and its pin: two failed uploads, not three.
        QCOMPARE(f.outbox->failed_uploads(), std::size_t(2));
        QCOMPARE(failed[0]["last_error"].get<std::string>(), std::string("형식 오류"));
        QCOMPARE(failed[0]["error_fields"], Json::array({"amount"}));
        QCOMPARE(QString::fromStdString(failed[1]["last_error"].get<std::string>()), QStringLiteral("기록 실패로 보류: 형식 오류"));
        QCOMPARE(QString::fromStdString(failed[2]["last_error"].get<std::string>()), QStringLiteral("기준 배치 전송 실패: 형식 오류"));
        // Re-queued in the same order: record, curve, pin.
        QCOMPARE(f.outbox->retry_failed(), 3);
        QCOMPARE(f.pending_kinds(), (std::vector<std::string>{"record:r1", "profile:r1", "reference:r1"}));
    }

    void curve_404_backs_off_and_blocks_the_queue()
    {
        Fixture f;
        f.queue_batch();
        f.outbox->add_roast(Json{{"roast_id", "r2"}}, std::nullopt);
        f.t->script.push_back(ScriptedTransport::ok());
        f.t->script.push_back(ScriptedTransport::status(404));
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Waiting);
        auto head = f.outbox->items().front().second;
        QCOMPARE(head["next_try"].get<double>(), f.now + 5);
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Waiting); // not due, r2 not sent
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        f.now += 5;
        f.t->script.push_back(ScriptedTransport::status(404));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Waiting);
        QCOMPARE(f.outbox->items().front().second["next_try"].get<double>(), f.now + 10);
        QCOMPARE(f.t->requests.size(), std::size_t(3));
    }

    void cut_answer_resends_with_the_same_key()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        const std::string key = f.outbox->items().front().second["idempotency_key"];
        f.t->script.push_back(ScriptedTransport::cut());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Waiting);
        const auto item = f.outbox->items().front().second;
        QCOMPARE(item["error_status"].get<int>(), 0);
        QCOMPARE(item["refusals"].get<int>(), 0); // no connection never counts as a refusal
        f.now += 5;
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.t->header(0, "Idempotency-Key"), key);
        QCOMPARE(f.t->header(1, "Idempotency-Key"), key);
        QCOMPARE(f.outbox->size(), std::size_t(0));
    }

    void endless_refusals_fail_after_a_day()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        int steps = 0;
        OutboxStatus s = OutboxStatus::Waiting;
        while (s == OutboxStatus::Waiting && steps < 500) {
            f.t->script.push_back(ScriptedTransport::status(503));
            s = f.outbox->process_once(f.client);
            f.now += 300;
            ++steps;
        }
        QCOMPARE(s, OutboxStatus::FailedItem);
        QVERIFY(steps >= 24 * 12); // 24 h at the 300 s cap
        QCOMPARE(f.outbox->failed().size(), std::size_t(1));
    }

    void unreadable_curve_fails_like_a_missing_one()
    {
        Fixture f;
        f.queue_batch();
        write_file_atomic(f.curve, "caf\xe9");
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(QString::fromStdString(f.outbox->failed().at(0)["last_error"].get<std::string>()), QStringLiteral("곡선 파일이 없습니다"));
    }

    void replaced_during_request_keeps_the_new_item()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, std::nullopt);
        auto step = ScriptedTransport::ok();
        step.before = [&] { f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 2}}, std::nullopt); };
        f.t->script.push_back(step);
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.outbox->items().at(0).second["payload"]["v"].get<int>(), 2);
        auto fail = ScriptedTransport::status(422);
        fail.before = [&] { f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 3}}, std::nullopt); };
        f.t->script.push_back(fail);
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.outbox->failed().size(), std::size_t(0));
        QCOMPARE(f.outbox->items().at(0).second["payload"]["v"].get<int>(), 3);
    }

    void damaged_and_nan_files()
    {
        Fixture f;
        write_file_atomic(f.outbox->folder() / "00000001-aaaaaaaa.json", "[]");
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"x", std::nan("")}}, std::nullopt);
        const auto items = f.outbox->items();
        QCOMPARE(items.size(), std::size_t(1));
        QVERIFY(std::isnan(items[0].second["payload"]["x"].get<double>()));
        QVERIFY(fs::exists(f.outbox->folder() / "failed" / "00000001-aaaaaaaa.json"));
        QCOMPARE(f.outbox->failed().size(), std::size_t(0)); // never listed
        // A record strict JSON cannot carry fails before sending and does not block the queue.
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::FailedItem);
        QVERIFY(f.t->requests.empty());
    }

    void need_login_keeps_next_try()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        f.t->script.push_back(ScriptedTransport::status(401));
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::NeedLogin);
        QCOMPARE(f.outbox->items().at(0).second["next_try"].get<double>(), 0.0);
    }

    // A queue of only held-back items is not a connection problem: its own result, not "waiting".
    void only_held_back_items_are_held()
    {
        Fixture f;
        f.outbox->set_machine_account(std::string(""));
        write_file_atomic(f.outbox->folder() / "00000001-bbbbbbbb.json",
                          R"({"kind": "machine_delete", "roast_id": "0123456789abcdef0123456789abcdef"})");
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Held);
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Held);
        QVERIFY(f.t->requests.empty());
    }
};
KT_TEST_CLASS(OutboxSendingTest)

namespace {

const std::string MACHINE = "0123456789abcdef0123456789abcdef";

// Queues one item of `kind` so that it is the next one to send (a curve's record goes first).
void queue_head(Fixture& f, const QString& kind)
{
    if (kind == "record") f.outbox->add_roast(Json{{"roast_id", "r1"}, {"amount", 1.2}}, std::nullopt);
    if (kind == "profile") {
        f.queue_batch();
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
    }
    if (kind == "reference") f.outbox->add_reference("C1", "r1");
    if (kind == "machine_put") f.outbox->add_machine(MACHINE, Json{{"name", "R1"}}, {}, std::nullopt);
    if (kind == "machine_delete") f.outbox->retire_machine(MACHINE, std::nullopt);
}

// The test runs as root in some places: the file-system checks of this thread then act as an
// ordinary user, for whom a mode 000 file is unreadable. Everything else in the folder is theirs.
class AsOrdinaryUser {
public:
    explicit AsOrdinaryUser(const fs::path& tree)
    {
        if (::geteuid() != 0) return;
        ::chown(tree.c_str(), NOBODY, NOBODY);
        for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), NOBODY, NOBODY);
        _dropped = true;
        ::setfsuid(NOBODY);
        ::setfsgid(NOBODY);
    }
    ~AsOrdinaryUser()
    {
        if (!_dropped) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }

private:
    static constexpr uid_t NOBODY = 65534;
    bool _dropped = false;
};

} // namespace

// The Part's table of failures, one row per status: what each does to the item and the step.
class OutboxStatusTableTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failure_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status"); // 0: the connection is cut
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("place"); // "pending", "failed" or "gone"
        QTest::addColumn<double>("delay");  // next_try - now for a pending item; -1: next_try stays 0
        const int need_login = int(OutboxStatus::NeedLogin), waiting = int(OutboxStatus::Waiting),
                  failed = int(OutboxStatus::FailedItem), sent = int(OutboxStatus::Sent);
        QTest::newRow("401 keeps its time") << "record" << 401 << need_login << "pending" << -1.0;
        QTest::newRow("404 curve waits for its record") << "profile" << 404 << waiting << "pending" << 5.0;
        for (int s : {400, 403, 409, 412, 413, 422})
            QTest::addRow("%d fails for good", s) << "record" << s << failed << "failed" << 0.0;
        QTest::newRow("404 machine upload fails") << "machine_put" << 404 << failed << "failed" << 0.0;
        QTest::newRow("404 pin fails") << "reference" << 404 << failed << "failed" << 0.0;
        QTest::newRow("404 machine retirement is done") << "machine_delete" << 404 << sent << "gone" << 0.0;
        QTest::newRow("no connection retries") << "record" << 0 << waiting << "pending" << 5.0;
        for (int s : {404, 418, 429, 500, 503})
            QTest::addRow("%d record retries", s) << "record" << s << waiting << "pending" << 5.0;
        QTest::newRow("503 machine upload retries sooner") << "machine_put" << 503 << waiting << "pending" << 1.0;
    }
    void failure()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(int, result);
        QFETCH(QString, place);
        QFETCH(double, delay);
        Fixture f;
        queue_head(f, kind);
        const auto head = f.outbox->items().at(0);
        QCOMPARE(QString::fromStdString(head.second["kind"]), kind);
        f.t->script.push_back(status == 0 ? ScriptedTransport::cut() : ScriptedTransport::status(status));
        QCOMPARE(int(f.outbox->process_once(f.client)), result);
        const auto pending = f.outbox->items();
        const bool still = !pending.empty() && pending.front().first == head.first;
        const auto failed = f.outbox->failed_with_paths();
        const bool moved = !failed.empty() && failed.front().first.filename() == head.first.filename();
        QCOMPARE(still, place == "pending");
        QCOMPARE(moved, place == "failed");
        if (still) {
            const Json& item = pending.front().second;
            QCOMPARE(item["error_status"].get<int>(), status);
            if (delay < 0) QCOMPARE(item["next_try"].get<double>(), 0.0);
            else QCOMPARE(item["next_try"].get<double>(), f.now + delay);
        }
        if (moved) QCOMPARE(failed.front().second["error_status"].get<int>(), status);
    }
};
KT_TEST_CLASS(OutboxStatusTableTest)

// Rules of the queue that only show in what reaches the server.
class OutboxRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An edit after a lost answer must reach the server, which would drop a repeated key.
    void replacing_a_pending_record_gives_it_a_new_key()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, std::nullopt);
        f.t->script.push_back(ScriptedTransport::cut());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Waiting);
        const std::string first = f.outbox->items().at(0).second["idempotency_key"];
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 2}}, std::nullopt);
        const auto items = f.outbox->items();
        QCOMPARE(items.size(), std::size_t(1));
        const std::string second = items[0].second["idempotency_key"];
        QVERIFY(second != first);
        QCOMPARE(items[0].second["attempts"].get<int>(), 0);
        QCOMPARE(items[0].second["next_try"].get<double>(), 0.0);
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.t->header(1, "Idempotency-Key"), second);
    }

    // A hand-over whose curve item met a full disk: its record went out meanwhile; the retry adds only the curve,
    // and a record written again for it (a restart that cannot tell) carries the first key, which the server
    // recognises.
    void a_half_failed_hand_over_completes_only_the_curve()
    {
        Fixture f;
        RoastHandover h;
        const fs::path outbox = f.outbox->folder();
        set_before_rename_hook([&](const fs::path& tmp, const fs::path& target) {
            if (target.parent_path() != outbox || read_file(tmp).find("\"profile\"") == std::string::npos) return;
            fs::remove(tmp);
            throw FileError(QStringLiteral("파일을 쓰지 못했습니다"), "No space left on device", ENOSPC);
        });
        QVERIFY_THROWS_EXCEPTION(FileError, f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, f.curve, &h));
        set_before_rename_hook(nullptr);
        QVERIFY(h.record_queued && !h.curve_queued);
        QCOMPARE(f.outbox->items().at(0).second["idempotency_key"].get<std::string>(), h.idempotency_key);
        QVERIFY(f.outbox->holds_record_key(h.idempotency_key));
        f.t->script.push_back(ScriptedTransport::ok(R"({"roast_id": "r1"})"));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QVERIFY(!f.outbox->holds_record_key(h.idempotency_key));

        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, f.curve, &h);
        QCOMPARE(f.pending_kinds(), (std::vector<std::string>{"profile:r1"}));
        QVERIFY(h.curve_queued);

        RoastHandover again{h.idempotency_key};
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, f.curve, &again);
        const auto items = f.outbox->items();
        QCOMPARE(f.pending_kinds(), (std::vector<std::string>{"profile:r1", "record:r1"}));
        QCOMPARE(items.at(1).second["idempotency_key"].get<std::string>(), h.idempotency_key);
    }

    // An item that stands ahead of its roast's newer record in the queue waits for it: a pin queued before
    // an edit of its roast (record and curve queued again behind it), and a curve waiting after a 404
    // when the batch is saved again (its newer record queued behind it).
    void held_item_goes_after_its_roasts_record_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QStringList>("order"); // the requests once the roast is queued again
        QTest::newRow("pin") << "reference" << QStringList{"/kroast", "/kroast/r1/profile", "/kprofiles/reference"};
        QTest::newRow("curve") << "profile" << QStringList{"/kroast", "/kroast/r1/profile"};
    }
    void held_item_goes_after_its_roasts_record()
    {
        QFETCH(QString, held);
        QFETCH(QStringList, order);
        Fixture f;
        if (held == "reference") {
            f.outbox->add_reference("C1", "r1");
        } else {
            f.queue_batch("r1");
            f.t->script.push_back(ScriptedTransport::ok());
            f.t->script.push_back(ScriptedTransport::status(404));
            QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Waiting);
            f.t->requests.clear();
        }
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"amount", 1.3}}, f.curve);
        QCOMPARE(f.pending_kinds().front(), QStringLiteral("%1:r1").arg(held).toStdString());
        f.now += 5; // the curve's retry is due
        for (int i = 0; i < order.size(); ++i) f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QStringList sent;
        for (const auto& r : f.t->requests) sent << QString::fromStdString(r.url).section(QLatin1Char('/'), 3).prepend('/');
        QCOMPARE(sent, order);
        QVERIFY(f.t->requests[0].body.find("1.3") != std::string::npos); // the newer record
    }

    // A 412 to a record whose copy the server already holds: sent, and the curve follows.
    void record_412_with_the_servers_copy_data()
    {
        QTest::addColumn<QString>("copy");
        QTest::addColumn<bool>("sent");
        QTest::newRow("same, with the server's own members")
            << R"({"roast_id": "r1", "amount": 1.2, "uploaded_at": "2026-01-01"})" << true;
        QTest::newRow("same numbers, other form") << R"({"roast_id": "r1", "amount": 1.20})" << true;
        QTest::newRow("another value") << R"({"roast_id": "r1", "amount": 1.3})" << false;
        QTest::newRow("a member missing") << R"({"roast_id": "r1"})" << false;
        QTest::newRow("no copy") << "null" << false;
    }
    void record_412_with_the_servers_copy()
    {
        QFETCH(QString, copy);
        QFETCH(bool, sent);
        Fixture f;
        f.queue_batch();
        f.t->script.push_back(ScriptedTransport::status(
            412, R"({"success": false, "error": "이미 있습니다", "details": )" + copy.toStdString() + "}"));
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.outbox->size(), std::size_t(0));
        QCOMPARE(f.t->requests.size(), std::size_t(sent ? 2 : 1));
        if (sent) QVERIFY(f.t->requests[1].url.ends_with("/kroast/r1/profile"));
        QCOMPARE(f.outbox->failed().size(), std::size_t(sent ? 0 : 2));
    }

    // Only the program's own roast logs leave the computer, whatever an item file names.
    void curve_outside_roasts_is_refused_data()
    {
        QTest::addColumn<QString>("where"); // relative to the data folder
        QTest::addColumn<bool>("sent");
        QTest::newRow("in roasts") << "roasts/r1.ktlog" << true;
        QTest::newRow("in a sub-folder of roasts") << "roasts/2026/r1.ktlog" << true;
        QTest::newRow("beside roasts") << "imported/r1.ktlog" << false;
        QTest::newRow("out through ..") << "roasts/../r1.ktlog" << false;
        QTest::newRow("a link out of roasts") << "link" << false;
        QTest::newRow("a relative path") << "relative" << false;
        QTest::newRow("a folder named like roasts") << "roasts-old/r1.ktlog" << false;
    }
    void curve_outside_roasts_is_refused()
    {
        QFETCH(QString, where);
        QFETCH(bool, sent);
        Fixture f;
        const fs::path root(f.dir.path().toStdString());
        fs::path curve = root / where.toStdString();
        if (where == "link") {
            write_file_atomic(root / "secret.ktlog", "not a roast\n");
            fs::create_directories(root / "roasts");
            curve = root / "roasts" / "link.ktlog";
            fs::create_symlink(root / "secret.ktlog", curve);
        } else if (where == "relative") {
            curve = fs::relative(f.curve);
        } else {
            write_file_atomic(curve, "curve text\n");
        }
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, curve);
        f.t->script.push_back(ScriptedTransport::ok());
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(sent ? 2 : 1));
        const auto failed = f.outbox->failed();
        QCOMPARE(failed.size(), std::size_t(sent ? 0 : 1));
        if (!sent)
            QCOMPARE(QString::fromStdString(failed[0]["last_error"]), QStringLiteral("곡선 파일이 roasts 폴더 밖에 있어 보내지 않습니다"));
    }
};
KT_TEST_CLASS(OutboxRulesTest)

// The queue's files: read once and kept in memory, yet what another writer changes is seen.
class OutboxFolderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A valid item that cannot be read for a moment keeps its place; nothing behind it goes first.
    void unreadable_item_waits_in_place()
    {
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        f.outbox->add_roast(Json{{"roast_id", "r2"}}, std::nullopt);
        const fs::path first = f.outbox->items().at(0).first;
        Outbox fresh(f.outbox->folder(), [&f] { return f.now; }); // reads the folder from scratch
        fs::permissions(first, fs::perms::none);
        {
            AsOrdinaryUser user(fs::path(f.dir.path().toStdString()));
            QCOMPARE(fresh.process_once(f.client), OutboxStatus::Waiting);
            QCOMPARE(fresh.flush(f.client), OutboxStatus::Waiting);
            QCOMPARE(fresh.size(), std::size_t(2));
        }
        QVERIFY(f.t->requests.empty());
        QVERIFY(fs::exists(first));
        QVERIFY(fs::is_empty(f.outbox->folder() / "failed"));
        fs::permissions(first, fs::perms::owner_read | fs::perms::owner_write);
        f.t->script.push_back(ScriptedTransport::ok());
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(fresh.flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        QCOMPARE(f.t->requests[0].body.find("\"r1\"") != std::string::npos, true);
    }

    // Content that can never be read leaves the queue unchanged, into the failed folder.
    void unreadable_content_is_moved_aside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("kept"); // in the failed folder; an empty file is a write a power cut never finished
        QTest::newRow("cut short") << QByteArray("{\"kind\": \"record\", \"roast_") << true;
        QTest::newRow("a list") << QByteArray("[]") << true;
        QTest::newRow("without kind") << QByteArray(R"({"roast_id": "r9"})") << true;
        QTest::newRow("not UTF-8") << QByteArray("{\"kind\": \"record\", \"roast_id\": \"r\xe9\"}") << true;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void unreadable_content_is_moved_aside()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        Fixture f;
        f.outbox->add_roast(Json{{"roast_id", "r1"}}, std::nullopt);
        const fs::path bad = f.outbox->folder() / "00000000-deadbeef.json";
        write_file_atomic(bad, content.toStdString());
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(1));
        QVERIFY(!fs::exists(bad));
        QCOMPARE(fs::exists(f.outbox->folder() / "failed" / bad.filename()), kept);
        if (kept) QCOMPARE(QByteArray::fromStdString(read_file(f.outbox->folder() / "failed" / bad.filename())), content);
    }

    // A hand-over during the worker's first pass over a long queue reads no item and lists nothing: the pass lists
    // the names at once and reads the items itself. An edit of a batch the pass has not read yet leaves the batch
    // queued once, with the edit's record.
    void a_hand_over_during_the_first_pass_reads_no_item()
    {
        Fixture f;
        for (int i = 0; i < 300; ++i)
            f.outbox->add_roast(Json{{"roast_id", "r" + std::to_string(i)}}, f.curve, nullptr, nullptr);
        Outbox fresh(f.outbox->folder(), [&f] { return f.now; });
        int looked = 0;
        std::size_t reads = 0, listings = 0;
        bool whole = fresh.load([&] {
            if (looked++ != 10) return false;
            reads = fresh.item_reads();
            listings = fresh.listings();
            std::vector<fs::path> unsynced;
            RoastHandover fresh_batch, edit;
            fresh.add_roast(Json{{"roast_id", "new"}}, f.curve, &fresh_batch, &unsynced);
            fresh.add_roast(Json{{"roast_id", "r250"}, {"edited", true}}, f.curve, &edit, &unsynced);
            reads = fresh.item_reads() - reads;
            listings = fresh.listings() - listings;
            return false;
        });
        QVERIFY(whole);
        QCOMPARE(reads, std::size_t(0));
        QCOMPARE(listings, std::size_t(0));
        QCOMPARE(fresh.pending_uploads(), std::size_t(301));
        std::map<std::string, int> r250;
        for (const auto& [p, item] : fresh.items())
            if (item["roast_id"] == "r250") {
                ++r250[item["kind"].get<std::string>()];
                if (item["kind"] == "record") QCOMPARE(item["payload"].value("edited", false), true);
            }
        QVERIFY((r250 == std::map<std::string, int>{{"profile", 1}, {"record", 1}}));
    }

    // A hand-over that comes while the worker makes the first listing waits for those names and lists nothing itself;
    // its record still comes after every item queued before.
    void a_hand_over_during_the_first_listing_lists_nothing()
    {
        Fixture f;
        std::vector<fs::path> unsynced;
        for (int i = 0; i < 2000; ++i) f.outbox->add_roast(Json{{"roast_id", "r" + std::to_string(i)}}, std::nullopt, nullptr, &unsynced);
        for (int round = 0; round < 20; ++round) {
            Outbox fresh(f.outbox->folder(), [&f] { return f.now; });
            std::latch go(2);
            std::thread worker([&] {
                go.arrive_and_wait();
                fresh.list_pending();
            });
            go.arrive_and_wait();
            RoastHandover h;
            std::vector<fs::path> written;
            fresh.add_roast(Json{{"roast_id", "new" + std::to_string(round)}}, std::nullopt, &h, &written);
            worker.join();
            QCOMPARE(fresh.listings(), std::size_t(1));
            QCOMPARE(written.size(), std::size_t(1));
            const auto items = fresh.items();
            QCOMPARE(items.size(), std::size_t(2001 + round));
            QCOMPARE(items.back().first, written.front());
        }
    }

    // A hand-over made once the worker's first listing has read the names, before they are sorted and merged, waits
    // for neither: it names its items after every listed one and after whatever another writer did meanwhile, and
    // the merge loses nothing of either. An edit of a listed batch not read yet still replaces its record.
    void a_hand_over_before_the_first_listing_is_merged_data()
    {
        QTest::addColumn<QString>("meanwhile"); // what another writer does once the names are read
        QTest::addColumn<bool>("threaded");     // the hand-over on another thread than the listing's
        QTest::newRow("nothing") << QString() << false;
        QTest::newRow("nothing, threaded") << QString() << true;
        QTest::newRow("another writer adds") << QStringLiteral("add") << false;
        QTest::newRow("another writer adds, threaded") << QStringLiteral("add") << true;
        QTest::newRow("another writer removes the last") << QStringLiteral("remove") << false;
    }
    void a_hand_over_before_the_first_listing_is_merged()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, threaded);
        Fixture f;
        std::vector<fs::path> unsynced;
        for (int i = 0; i < 150; ++i) f.outbox->add_roast(Json{{"roast_id", "r" + std::to_string(i)}}, f.curve, nullptr, &unsynced);
        std::multiset<std::string> expected;
        for (const auto& kind : f.pending_kinds()) expected.insert(kind);
        Outbox fresh(f.outbox->folder(), [&f] { return f.now; });
        std::vector<fs::path> written;
        std::size_t listings = 0, reads = 0;
        const auto hand_over = [&] {
            RoastHandover batch, edit;
            fresh.add_roast(Json{{"roast_id", "new"}}, f.curve, &batch, &written);
            fresh.add_roast(Json{{"roast_id", "r5"}, {"edited", true}}, f.curve, &edit, &written);
            listings = fresh.listings();
            reads = fresh.item_reads();
        };
        std::latch read(1), handed(1);
        fresh.set_first_listing_hook([&] {
            if (meanwhile == "add") {
                f.outbox->add_roast(Json{{"roast_id", "late"}}, std::nullopt);
                expected.insert("record:late");
            } else if (meanwhile == "remove") {
                const auto last = f.outbox->items().back();
                fs::remove(last.first);
                expected.erase(expected.find(last.second["kind"].get<std::string>() + ":" + last.second["roast_id"].get<std::string>()));
            }
            if (!threaded) return hand_over();
            read.count_down();
            handed.wait();
        });
        std::thread worker;
        if (threaded) {
            worker = std::thread([&] { fresh.list_pending(); });
            read.wait();
            hand_over();
            handed.count_down();
            worker.join();
        } else {
            fresh.list_pending();
        }
        if (meanwhile.isEmpty()) {
            QCOMPARE(listings, std::size_t(0));
            QCOMPARE(reads, std::size_t(0));
        }
        expected.insert({"record:new", "profile:new"});
        QCOMPARE(written.size(), std::size_t(4));
        // Counted from what the merge left, before any item is read; the first pass then reads the rest.
        QCOMPARE(fresh.size(), expected.size() + 2);
        // The merge keeps the stamp the hand-overs kept: the count lists nothing.
        if (meanwhile.isEmpty()) QCOMPARE(fresh.listings(), std::size_t(1));
        QVERIFY(fresh.load({}));
        QCOMPARE(fresh.size(), expected.size());
        const auto items = fresh.items();
        std::multiset<std::string> kinds;
        for (const auto& [p, item] : items) kinds.insert(item["kind"].get<std::string>() + ":" + item["roast_id"].get<std::string>());
        QCOMPARE(kinds, expected);
        // The hand-overs' items that are left (the edit's curve was one too many) come after every other one.
        QCOMPARE(items.at(items.size() - 3).first, written.at(0));
        QCOMPARE(items.at(items.size() - 2).first, written.at(1));
        QCOMPARE(items.back().first, written.at(2));
        QCOMPARE(items.back().second["payload"].value("edited", false), true);
        // Whatever another writer does after is found.
        f.outbox->add_roast(Json{{"roast_id", "later"}}, std::nullopt);
        QCOMPARE(fresh.size(), expected.size() + 1);
    }

    // Neither a hand-over nor a failed item lists or reads the queue: a logged-in flush with failures among the items
    // lists the folder once, reads only the items it sends and those of the failed batch, at 100 and at 1,000 items.
    void the_queue_is_listed_as_often_whatever_its_length()
    {
        std::vector<std::pair<std::size_t, std::size_t>> costs; // (listings, reads) per size
        for (const int batches : {100, 1000}) {
            Fixture f;
            std::vector<fs::path> unsynced;
            for (int i = 0; i < batches; ++i)
                f.outbox->add_roast(Json{{"roast_id", "r" + std::to_string(i)}}, f.curve, nullptr, &unsynced);
            f.outbox->add_reference("C1", "r0");
            const std::size_t listings = f.outbox->listings(), reads = f.outbox->item_reads();
            RoastHandover h;
            f.outbox->add_roast(Json{{"roast_id", "handed"}}, f.curve, &h, &unsynced);
            // The first record is refused for good (its curve and pin follow it), the next batch is sent.
            f.t->script.push_back(ScriptedTransport::status(422, R"({"success": false, "error": "형식 오류"})"));
            f.t->script.push_back(ScriptedTransport::ok());
            f.t->script.push_back(ScriptedTransport::ok());
            QCOMPARE(f.outbox->flush(f.client, 3), OutboxStatus::Sent);
            RoastHandover h2;
            f.outbox->add_roast(Json{{"roast_id", "handed2"}}, f.curve, &h2, &unsynced);
            QCOMPARE(f.outbox->pending_uploads(), std::size_t(batches));
            QCOMPARE(f.outbox->failed_uploads(), std::size_t(2));
            costs.emplace_back(f.outbox->listings() - listings, f.outbox->item_reads() - reads);
        }
        QCOMPARE(costs[0], costs[1]);
        QCOMPARE(costs[0].first, std::size_t(1));
    }

    // The first pass over a long queue may be stopped at any file: what it did not read is read by the next listing,
    // so nothing is lost or reordered, and a file it cannot parse still goes aside.
    void a_first_pass_stopped_early_loses_nothing_data()
    {
        QTest::addColumn<int>("stop_at");   // files looked at before the stop; -1: never stopped
        QTest::newRow("stopped at once") << 0;
        QTest::newRow("stopped within the first step") << 7;
        QTest::newRow("stopped after the first step") << 70;
        QTest::newRow("never stopped") << -1;
    }
    void a_first_pass_stopped_early_loses_nothing()
    {
        QFETCH(int, stop_at);
        Fixture f;
        for (int i = 0; i < 50; ++i) f.queue_batch("r" + std::to_string(i));
        const fs::path bad = f.outbox->folder() / "00000031-deadbeef.json";
        write_file_atomic(bad, "[]");
        const std::vector<std::string> queued = f.pending_kinds();
        Outbox fresh(f.outbox->folder(), [&f] { return f.now; });
        int looked = 0;
        const bool whole = fresh.load([&] { return stop_at >= 0 && looked++ >= stop_at; });
        QCOMPARE(whole, stop_at < 0);
        // Sent step by step, as the worker does between its flushes' full listings; its first step reads what the
        // pass left (a count on any thread reads nothing).
        for (int i = 0; i < 100; ++i) f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(fresh.process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(fresh.pending_uploads(), std::size_t(50));
        int steps = 1;
        while (steps < 200 && fresh.process_once(f.client) == OutboxStatus::Sent) ++steps;
        QCOMPARE(steps, 100);
        QCOMPARE(f.t->requests.size(), std::size_t(100));
        // Each record before its own curve, batches in the order queued.
        for (int i = 0; i < 50; ++i) {
            QVERIFY(f.t->requests[std::size_t(2 * i)].url.ends_with("/kroast"));
            QVERIFY(f.t->requests[std::size_t(2 * i + 1)].url.ends_with("/kroast/r" + std::to_string(i) + "/profile"));
        }
        QCOMPARE(queued.size(), std::size_t(100));
        QCOMPARE(fresh.size(), std::size_t(0));
        QVERIFY(!fs::exists(bad));
        QVERIFY(fs::exists(f.outbox->folder() / "failed" / bad.filename()));
    }

    // A hand-over that does not wait for the disk names every file it wrote, the record rewritten in place too, so
    // that the caller can make exactly those durable.
    void an_unsynced_hand_over_names_what_it_wrote()
    {
        Fixture f;
        std::vector<fs::path> written;
        RoastHandover h;
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, f.curve, &h, &written);
        auto paths = [&] {
            std::vector<fs::path> out;
            for (auto& [p, item] : f.outbox->items()) out.push_back(p);
            return out;
        };
        QCOMPARE(written, paths());
        written.clear();
        RoastHandover edit;
        f.outbox->add_roast(Json{{"roast_id", "r1"}, {"v", 2}}, f.curve, &edit, &written);
        QCOMPARE(written, std::vector<fs::path>{paths().at(0)});
        QCOMPARE(f.outbox->items().at(0).second["payload"]["v"].get<int>(), 2);
        Outbox::sync_items(written);
        QCOMPARE(f.outbox->size(), std::size_t(2));
    }

    // Another writer on the folder (an older run's files, a second object): its changes are seen.
    void another_writers_changes_are_seen()
    {
        Fixture f;
        Outbox other(f.outbox->folder(), [&f] { return f.now; });
        QCOMPARE(f.outbox->size(), std::size_t(0));
        other.add_roast(Json{{"roast_id", "r1"}, {"v", 1}}, std::nullopt);
        QCOMPARE(f.outbox->size(), std::size_t(1));
        other.add_roast(Json{{"roast_id", "r1"}, {"v", 2}}, std::nullopt); // rewritten in place
        QCOMPARE(f.outbox->items().at(0).second["payload"]["v"].get<int>(), 2);
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QVERIFY(f.t->requests[0].body.find("\"v\":2") != std::string::npos
                || f.t->requests[0].body.find("\"v\": 2") != std::string::npos);
        other.add_roast(Json{{"roast_id", "r2"}}, std::nullopt);
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        QCOMPARE(other.size(), std::size_t(0));
        // Names go on from the last pending file, whoever wrote it.
        other.add_roast(Json{{"roast_id", "r3"}}, std::nullopt);
        f.outbox->add_roast(Json{{"roast_id", "r4"}}, std::nullopt);
        const auto items = f.outbox->items();
        QCOMPARE(items.size(), std::size_t(2));
        QVERIFY(items[0].first.filename().string().rfind("00000001-", 0) == 0);
        QVERIFY(items[1].first.filename().string().rfind("00000002-", 0) == 0);
    }

    // Temporaries of writes killed before their rename are swept when the outbox is made.
    void leftover_temporaries_are_swept_at_start()
    {
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "outbox";
        const fs::path kept = folder / "00000001-aaaaaaaa.json";
        write_file_atomic(kept, R"({"kind": "record", "roast_id": "r1"})");
        const fs::path stale = folder / ".tmp-abcdefgh.kt~00000001-aaaaaaaa.json~.tmp";
        const fs::path lost = folder / ".tmp-ijklmnop.kt~00000002-bbbbbbbb.json~.tmp";
        const fs::path failed_stale = folder / "failed" / ".tmp-qrstuvwx.kt~00000003-cccccccc.json~.tmp";
        for (const auto& p : {stale, lost, failed_stale}) {
            write_file_atomic(p, R"({"kind": "record", "roast_id": "r2"})");
            fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        write_file_atomic(folder / "failed" / "00000003-cccccccc.json", R"({"kind": "record", "roast_id": "r3"})");
        Outbox outbox(folder);
        QVERIFY(!fs::exists(stale));
        QVERIFY(!fs::exists(failed_stale));
        QVERIFY(!fs::exists(lost));
        QVERIFY(fs::exists(folder / "00000002-bbbbbbbb.json.orphan")); // the only copy of that save
        QVERIFY(fs::exists(kept));
        QCOMPARE(outbox.size(), std::size_t(1));
        QCOMPARE(outbox.failed().size(), std::size_t(1));
    }
};
KT_TEST_CLASS(OutboxFolderTest)

#include "tst_outbox.moc"
