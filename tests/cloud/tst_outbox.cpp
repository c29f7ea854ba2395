#include "cloud/outbox.h"
#include "core/atomic_file.h"
#include "support/test_main.h"
#include "cloud/scripted_transport.h"

#include <QTemporaryDir>
#include <QtTest>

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
        curve = fs::path(dir.path().toStdString()) / "r1.ktlog";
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
        QVERIFY(f.outbox->items().front().first.filename().string().rfind("00000001-", 0) == 0);
        f.t->script.push_back(ScriptedTransport::ok(R"({"roast_id": "r1"})"));
        f.t->script.push_back(ScriptedTransport::ok());
        QCOMPARE(f.outbox->flush(f.client), OutboxStatus::Idle);
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        QVERIFY(f.t->requests[0].url.ends_with("/kroast"));
        QVERIFY(f.t->requests[1].url.ends_with("/kroast/r1/profile"));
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

#include "tst_outbox.moc"
