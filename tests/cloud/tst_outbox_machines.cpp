/*
 * Checks how queued machine registrations are replaced, sent, merged on conflict, delayed and
 * repaired, without a real server or clock. Each test builds its own fixture: a temporary folder
 * for the queue, a clock that the test moves by hand, and a client whose transport replays
 * scripted answers and records the requests. State goes in through the outbox methods or as item
 * files written straight into its folder. Results are read back from the pending items, the failed
 * items and the recorded requests. Answers have to be scripted before process_once runs, and they
 * are consumed in the order they were pushed.
 */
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

const std::string ID = "0123456789abcdef0123456789abcdef";
// An entity tag in its quotes.
std::string quoted(const std::string& s) { return std::string(1, char(34)) + s + std::string(1, char(34)); }

// Member order matters here: t must exist before client is built from it, and outbox is destroyed
// before dir removes the folder it works in. The clock lambda captures this, so a fixture must
// stay where it was constructed; a copied or moved one would leave the outbox reading the old
// object's time.
struct MachinesOutboxFixture {
    QTemporaryDir dir;
    double now = 1.7e9;
    std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
    CloudClient client{QStringLiteral("https://127.0.0.1:1"), t, std::string("tok")};
    std::unique_ptr<Outbox> outbox;
    MachinesOutboxFixture()
    {
        // The outbox asks this lambda for the time, so assigning to now in a test moves its clock
        // at once and no test has to sleep.
        outbox = std::make_unique<Outbox>(fs::path(dir.path().toStdString()) / "outbox", [this] { return now; });
        outbox->set_machine_account(std::string("me@example.com"));
        client.machines_supported = true;
    }
    Json body(const std::string& name = "Roaster 1") const
    {
        return Json{{"name", name}, {"sensors", {"BT", "ET"}}, {"share_connection", false}, {"site_overrides", Json::object()}};
    }
    // Plants a failure directly on disk, so a test can start from one without scripting the
    // request that led to it. The item goes through normalise_item first, which lets callers give
    // just the fields they care about. The name needs to differ between calls, or the later file
    // replaces the earlier one.
    void put_failed(const std::string& name, Json item)
    {
        Json d = Outbox::normalise_item(item, now);
        write_file_atomic(outbox->folder() / "failed" / name, json_dumps(d));
    }
    std::vector<std::string> pending_kinds()
    {
        std::vector<std::string> out;
        for (auto& [p, item] : outbox->items()) out.push_back(item["kind"]);
        return out;
    }
    // The use of at() makes a request that was not sent end in an exception instead of an
    // out-of-range read.
    Json sent_body(std::size_t i) const { return parse_json(t->requests.at(i).body); }
};

} // namespace

class OutboxMachineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void last_change_per_machine_wins()
    {
        MachinesOutboxFixture f;
        // This old failure is for the same machine, to show that a newer change also clears what
        // had failed before it.
        f.put_failed("00000001-aaaaaaaa.json", {{"kind", "machine_put"}, {"roast_id", ID}, {"server_missing", true}});
        f.outbox->add_machine(ID, f.body("A"), std::int64_t(3), std::string("me@example.com"));
        // The third argument is either a number, stored as the revision, or text, stored as the
        // etag. Replacing the item must not mix the two: after A with revision 3 and B with etag
        // 7, the etag is set and the revision is null.
        f.outbox->add_machine(ID, f.body("B"), quoted("7"), std::string("me@example.com"));
        const auto items = f.outbox->items();
        QCOMPARE(items.size(), std::size_t(1));
        QCOMPARE(items[0].second["payload"]["name"], Json("B"));
        QCOMPARE(items[0].second["etag"], Json(quoted("7")));
        QVERIFY(items[0].second["revision"].is_null());
        QCOMPARE(f.outbox->failed().size(), std::size_t(0));
        // Retiring follows the same rule as saving: the pending put is replaced, so one delete is
        // left and the put for B is not sent first.
        f.outbox->retire_machine(ID, std::string("me@example.com"));
        QCOMPARE(f.pending_kinds(), std::vector<std::string>{"machine_delete"});
    }

    // Cancelling drops the pending put and the ordinary 422 failure of this machine, but keeps the
    // failure marked server_missing, since that mark is what machine_missing and the status text
    // report. Four items go in; one pending item, which belongs to another machine, and one failed
    // item remain.
    void cancel_keeps_the_server_missing_mark()
    {
        MachinesOutboxFixture f;
        f.put_failed("00000001-aaaaaaaa.json", {{"kind", "machine_put"}, {"roast_id", ID}, {"server_missing", true}});
        f.put_failed("00000002-aaaaaaaa.json", {{"kind", "machine_put"}, {"roast_id", ID}, {"error_status", 422}});
        f.outbox->add_machine("ffffffffffffffffffffffffffffffff", f.body(), {}, std::nullopt);
        // Written as a file because add_machine for this ID would clear the two failed items
        // planted above, and the test needs all of them present at once.
        write_file_atomic(f.outbox->folder() / "00000009-bbbbbbbb.json",
                          json_dumps(Outbox::normalise_item({{"kind", "machine_put"}, {"roast_id", ID}}, f.now)));
        f.outbox->cancel_machine(ID);
        QCOMPARE(f.outbox->items().size(), std::size_t(1));
        QCOMPARE(f.outbox->failed().size(), std::size_t(1));
        QVERIFY(f.outbox->machine_missing(ID));
        QCOMPARE(f.outbox->machine_status(ID), QStringLiteral("서버에서 삭제됨 · 다시 등록하려면 확인하세요."));
    }

    void machine_status_texts_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("text");
        QTest::newRow("forbidden") << R"({"error_status": 403})" << "이 계정은 장비를 등록할 권한이 없습니다";
        QTest::newRow("too large") << R"({"error_status": 413})" << "오류 · 현장 맞춤 설정(site_overrides)을 줄여서 다시 저장하세요.";
        QTest::newRow("repeated conflict") << R"({"error_status": 412, "conflict_retried": true})"
                                           << "오류 · 동시 수정이 반복됐습니다. 내용을 확인하고 다시 저장하세요.";
        // The name conflict is recognised in two ways: by error_code, or, when there is no code,
        // by finding name_taken inside the error text. Both rows must give the same short label.
        QTest::newRow("name code") << R"({"error_status": 409, "error_code": "name_taken"})" << "이름 충돌";
        QTest::newRow("name text") << R"({"error_status": 409, "last_error": "x name_taken y"})" << "이름 충돌";
        // A status without a text of its own falls back to the stored last_error behind the
        // general error prefix.
        QTest::newRow("other") << R"({"error_status": 400, "last_error": "나쁨"})" << "오류 · 나쁨";
    }
    void machine_status_texts()
    {
        QFETCH(QString, item);
        QFETCH(QString, text);
        MachinesOutboxFixture f;
        // With nothing pending or failed for the machine, the status reads as registered.
        QCOMPARE(f.outbox->machine_status(ID), QStringLiteral("등록됨"));
        Json d = parse_json(item.toStdString());
        d["kind"] = "machine_put";
        d["roast_id"] = ID;
        f.put_failed("00000001-aaaaaaaa.json", d);
        QCOMPARE(f.outbox->machine_status(ID), text);
        // A fresh save takes the status from the failure text to waiting, so the user does not
        // keep seeing an error that the new change has replaced.
        f.outbox->add_machine(ID, f.body(), {}, std::string("me@example.com"));
        QCOMPARE(f.outbox->machine_status(ID), QStringLiteral("대기 중"));
    }

    // A 412 that carries the server's record is merged and resent within the same process_once
    // call. The first request goes out with If-Match 3, the record says revision 5, and the second
    // goes out with If-Match 5. The local name "Mine" wins over "Theirs", while the unknown field
    // vendor is taken over so that saving does not erase it.
    void conflict_merges_once()
    {
        MachinesOutboxFixture f;
        f.outbox->add_machine(ID, f.body("Mine"), std::int64_t(3), std::string("me@example.com"));
        const std::string server = Json{{"success", false}, {"error", "conflict"},
                                        {"details", {{"machine_id", ID}, {"revision", 5}, {"name", "Theirs"},
                                                     {"vendor", {{"x", 1}}}, {"apiToken", "s"}}}}.dump();
        f.t->script.push_back(ScriptedTransport::status(412, server));
        f.t->script.push_back(ScriptedTransport::ok(Json{{"machine_id", ID}, {"revision", 6}, {"name", "Mine"}}.dump()));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.t->requests.size(), std::size_t(2));
        QCOMPARE(f.t->header(0, "If-Match"), std::string("3"));
        QCOMPARE(f.t->header(1, "If-Match"), std::string("5"));
        const Json second = f.sent_body(1);
        QCOMPARE(second["name"], Json("Mine"));
        QCOMPARE(second["vendor"], Json({{"x", 1}}));
        // Server fields are not copied blindly into the new body: apiToken is left out, and the
        // revision travels in the If-Match header instead.
        QVERIFY(!second.contains("apiToken"));
        QVERIFY(!second.contains("revision"));
        QCOMPARE(f.outbox->size(), std::size_t(0));
        QCOMPARE(f.outbox->machine_results()->at(ID)["revision"], Json(6));

        // A second 412 after the merge fails the item with the merge recorded.
        f.outbox->add_machine(ID, f.body("Mine"), std::int64_t(6), std::string("me@example.com"));
        f.t->script.push_back(ScriptedTransport::status(412, server));
        f.t->script.push_back(ScriptedTransport::status(412, server));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::FailedItem);
        const Json failed = f.outbox->failed().at(0);
        QCOMPARE(failed["conflict_retried"], Json(true));
        // The item was queued with revision 6 but fails with 5, because the merge took over the
        // revision from the server's record. The merged payload is kept as well, so vendor is
        // still there for a later save.
        QCOMPARE(failed["revision"], Json(5));
        QCOMPARE(failed["payload"]["vendor"], Json({{"x", 1}}));
    }

    // A 412 without a record in details leaves nothing to merge with. The item fails after a
    // single request and is marked server_missing rather than being resent.
    void conflict_without_record_means_deleted_on_server()
    {
        MachinesOutboxFixture f;
        f.outbox->add_machine(ID, f.body(), std::int64_t(3), std::string("me@example.com"));
        f.t->script.push_back(ScriptedTransport::status(412, R"({"success": false, "error": "gone"})"));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::FailedItem);
        QCOMPARE(f.t->requests.size(), std::size_t(1));
        QCOMPARE(f.outbox->failed().at(0)["server_missing"], Json(true));
    }

    // A Retry-After value is used as it stands on every attempt. Without the header the wait
    // doubles: 1, 2, then 4 seconds, which puts the third retry 7 seconds after the start.
    void busy_server_delays_data()
    {
        QTest::addColumn<QString>("retryAfter");
        QTest::addColumn<QList<double>>("delays");
        QTest::newRow("retry-after 30") << "30" << QList<double>{30, 30, 30};
        QTest::newRow("none") << "" << QList<double>{1, 2, 4};
    }
    void busy_server_delays()
    {
        QFETCH(QString, retryAfter);
        QFETCH(QList<double>, delays);
        MachinesOutboxFixture f;
        f.outbox->add_machine(ID, f.body(), {}, std::string("me@example.com"));
        for (double expected : delays) {
            std::map<std::string, std::string> headers;
            if (!retryAfter.isEmpty()) headers["retry-after"] = retryAfter.toStdString();
            f.t->script.push_back(ScriptedTransport::status(503, R"({"success": false, "error": "busy"})", headers));
            QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Waiting);
            const Json item = f.outbox->items().at(0).second;
            QCOMPARE(item["next_try"].get<double>() - f.now, expected);
            // Moves the clock to exactly the time the item is due; otherwise the next process_once
            // would come too early to use the next scripted answer.
            f.now = item["next_try"].get<double>();
        }
    }

    void retire_answered_404_is_done()
    {
        MachinesOutboxFixture f;
        f.outbox->retire_machine(ID, std::string("me@example.com"));
        // A 404 to a delete means the machine is already gone, which is the wanted result, so the
        // item leaves the queue as sent.
        f.t->script.push_back(ScriptedTransport::status(404));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Sent);
        QCOMPARE(f.outbox->size(), std::size_t(0));
    }

    // Covers two separate reasons for holding: the item belongs to an account other than the
    // current one, or the service does not support machines. In the second half the current
    // account has an item of its own, so the account no longer explains the result. The request
    // list must stay empty throughout.
    void machine_items_held_without_service_or_account()
    {
        MachinesOutboxFixture f;
        f.outbox->add_machine(ID, f.body(), {}, std::string("other@example.com"));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Held);
        f.outbox->add_machine("ffffffffffffffffffffffffffffffff", f.body(), {}, std::string("me@example.com"));
        f.client.machines_supported = false;
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::Held);
        QVERIFY(f.t->requests.empty());
    }

    void repair_fixes_known_faults()
    {
        MachinesOutboxFixture f;
        // Two faults in one payload: HEAT listed among the sensors, and a control given as
        // "unavailable". Repair removes the first from the list, turns the second into null, and
        // resets error_status to 0 as the item goes back to pending.
        Json bad = {{"kind", "machine_put"}, {"roast_id", ID}, {"machine_account", "me@example.com"}, {"error_status", 422},
                    {"payload", {{"name", "R"}, {"sensors", {"BT", "HEAT", "ET"}}, {"controls", {{"heat", "unavailable"}, {"air", "app_write"}}}}}};
        f.put_failed("00000001-aaaaaaaa.json", bad);
        Json other = bad;
        // Each planted item gets its own machine id, because a change for the same machine would
        // replace the others.
        other["roast_id"] = "ffffffffffffffffffffffffffffffff";
        other["error_status"] = 409;
        f.put_failed("00000002-aaaaaaaa.json", other);
        Json weak = bad;
        weak["roast_id"] = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
        weak["error_status"] = 400;
        weak["payload"] = {{"name", "W"}};
        // A weak tag, W/ followed by the quoted 12, comes back from the repair as the bare value
        // 12.
        weak["etag"] = "W/" + quoted("12");
        f.put_failed("00000003-aaaaaaaa.json", weak);
        QCOMPARE(f.outbox->repair_machine_requests(), 2);
        const auto items = f.outbox->items();
        QCOMPARE(items.size(), std::size_t(2));
        QCOMPARE(items[0].second["payload"]["sensors"], Json({"BT", "ET"}));
        QVERIFY(items[0].second["payload"]["controls"]["heat"].is_null());
        QCOMPARE(items[0].second["error_status"], Json(0));
        QCOMPARE(items[1].second["etag"], Json("12"));
        QCOMPARE(f.outbox->failed().size(), std::size_t(1)); // the 409 stays failed
        f.outbox->set_machine_account(std::nullopt);
        QCOMPARE(f.outbox->repair_machine_requests(), 0);
    }

    // Each loc path becomes one dotted name without its leading "body", so body, sensors, 0 gives
    // "sensors.0". Entries with an empty loc or none at all add nothing, and must not break the
    // handling of the rest.
    void error_fields_from_a_list()
    {
        MachinesOutboxFixture f;
        f.outbox->add_machine(ID, f.body(), {}, std::string("me@example.com"));
        f.t->script.push_back(ScriptedTransport::status(
            422, R"({"success": false, "error": "bad", "details": [{"loc": ["body", "sensors", 0]}, {"loc": []}, {"msg": "x"}]})"));
        QCOMPARE(f.outbox->process_once(f.client), OutboxStatus::FailedItem);
        QCOMPARE(f.outbox->failed().at(0)["error_fields"], Json({"sensors.0"}));
    }
};
KT_TEST_CLASS(OutboxMachineTest)

#include "tst_outbox_machines.moc"
