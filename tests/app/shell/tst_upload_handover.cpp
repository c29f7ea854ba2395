// The upload promise against a worker that has not yet made the queued items durable: logged out, so nothing is
// sent and the queue shows exactly what the hand-over left.
#include "app/shell/upload_handover.h"
#include "cloud/cloud_service.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/settings.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kt;
namespace fs = std::filesystem;

namespace {

struct Run {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    Settings settings{root / "settings.json"};
    std::unique_ptr<CloudService> service;
    std::unique_ptr<UploadHandover> uploads;

    // Without a start the worker never runs: what a kill finds is what the main thread left.
    void open(bool start)
    {
        uploads.reset();
        service.reset();
        CloudServiceDeps deps;
        deps.token_store = std::make_shared<MemoryTokenStore>(std::nullopt);
        service = std::make_unique<CloudService>(settings, root / "outbox", deps);
        uploads = std::make_unique<UploadHandover>(settings, service.get(), root / "roasts");
        if (start) service->start();
    }
    RoastLog save(const fs::path& path, double weight_out)
    {
        RoastLog log = test::golden_log();
        log.weight_out_g = weight_out;
        uploads->promise(path);
        write_log(path, log);
        return log;
    }
    // The batch's items in the queue: kind -> the record's key (empty for the curve).
    std::multimap<std::string, std::string> queued(const RoastLog& log)
    {
        std::multimap<std::string, std::string> out;
        for (const auto& [p, item] : service->outbox().items())
            if (item["roast_id"] == log.roast_id.toStdString())
                out.emplace(item["kind"].get<std::string>(),
                            item["kind"] == "record" ? item["idempotency_key"].get<std::string>() : std::string());
        return out;
    }
    std::string promised_key(const fs::path& path)
    {
        for (const auto& [text, h] : uploads->marks())
            if ((root / text) == path) return h.idempotency_key;
        return {};
    }
};

} // namespace

class UploadHandoverTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A kill before the worker has synced the hand-over's items leaves the batch promised; the next start queues it
    // once, under the promised key, whatever part of it the killed run had written.
    void a_kill_before_the_items_are_synced_leaves_the_batch_promised_data()
    {
        QTest::addColumn<bool>("handed_over");
        QTest::newRow("killed after the promise") << false;
        QTest::newRow("killed after the hand-over") << true;
    }
    void a_kill_before_the_items_are_synced_leaves_the_batch_promised()
    {
        QFETCH(bool, handed_over);
        Run r;
        r.open(false);
        const fs::path path = r.root / "roasts" / "batch.ktlog";
        const RoastLog log = r.save(path, 800.0);
        const std::string key = r.promised_key(path);
        QVERIFY(!key.empty());
        if (handed_over) {
            QVERIFY(r.uploads->hand_over(log, path, QStringLiteral("Bench"), false));
            // Written at once, and still promised: nothing has made them durable yet.
            QCOMPARE(r.queued(log), (std::multimap<std::string, std::string>{{"profile", ""}, {"record", key}}));
            QCOMPARE(r.promised_key(path), key);
        }
        r.open(true);
        QCOMPARE(r.promised_key(path), key);
        r.uploads->requeue_marked();
        QCOMPARE(r.queued(log), (std::multimap<std::string, std::string>{{"profile", ""}, {"record", key}}));
        QTRY_VERIFY_WITH_TIMEOUT(r.uploads->marks().empty(), 10000);
        QCOMPARE(r.queued(log), (std::multimap<std::string, std::string>{{"profile", ""}, {"record", key}}));
    }

    // A hand-over the queue refused, whole or half done, is marked for the next start as far as it got: without a
    // promise it is marked now; with its record queued and its curve refused, the mark says the record is queued.
    void a_refused_hand_over_is_marked_as_far_as_it_got_data()
    {
        QTest::addColumn<bool>("promised");
        QTest::addColumn<int>("refused");   // the item write refused: 1 the record, 2 the curve
        QTest::newRow("no promise, refused whole") << false << 1;
        QTest::newRow("promised, curve refused") << true << 2;
    }
    void a_refused_hand_over_is_marked_as_far_as_it_got()
    {
        QFETCH(bool, promised);
        QFETCH(int, refused);
        Run r;
        r.open(false);
        const fs::path path = r.root / "roasts" / "batch.ktlog";
        RoastLog log = test::golden_log();
        if (promised) r.uploads->promise(path);
        write_log(path, log);
        const fs::path outbox = r.root / "outbox";
        int items = 0;
        set_before_rename_hook([&](const fs::path&, const fs::path& target) {
            if (target.parent_path() == outbox && ++items == refused)
                throw FileError(QStringLiteral("디스크가 가득 찼습니다"), target.string(), ENOSPC);
        });
        const bool taken = r.uploads->hand_over(log, path, QStringLiteral("Bench"), false);
        set_before_rename_hook({});
        QVERIFY(!taken);
        const auto marks = r.uploads->marks();
        QCOMPARE(marks.size(), std::size_t(1));
        QCOMPARE(marks.begin()->second.record_queued, refused == 2);
        QVERIFY(!marks.begin()->second.idempotency_key.empty());
    }

    // A mark whose key a record already carries, here one refused for good: the start recognises the record by its
    // key and queues only the curve, so the batch is not posted a second time beside its failed record.
    void a_record_under_the_marks_key_is_recognised_at_start()
    {
        Run r;
        r.open(false);
        const fs::path path = r.root / "roasts" / "batch.ktlog";
        const RoastLog log = r.save(path, 800.0);
        const std::string key = r.promised_key(path);
        write_file_atomic(r.root / "outbox" / "failed" / "00000001-0badc0de.json",
                          json_dumps(Json{{"kind", "record"}, {"roast_id", log.roast_id.toStdString()},
                                          {"idempotency_key", key}, {"error_status", 422}}));
        r.open(true);
        QTRY_VERIFY_WITH_TIMEOUT(r.service->queue_read(), 10000);
        r.uploads->requeue_marked();
        QCOMPARE(r.queued(log), (std::multimap<std::string, std::string>{{"profile", ""}}));
    }

    // An edit promised while the batch's first hand-over still waits for the disk: that hand-over's sync must not
    // take back the edit's promise, which ends only with the edit's own hand-over.
    void an_earlier_hand_over_synced_late_keeps_the_newer_promise()
    {
        Run r;
        r.open(false);
        const fs::path path = r.root / "roasts" / "batch.ktlog";
        const RoastLog first = r.save(path, 800.0);
        QVERIFY(r.uploads->hand_over(first, path, QStringLiteral("Bench"), false));
        const RoastLog edited = r.save(path, 777.0);
        const std::string edit_key = r.promised_key(path);
        QVERIFY(!edit_key.empty());

        QSignalSpy counts(r.service.get(), &CloudService::outboxChanged);
        r.service->start();
        // The worker's count follows its sync of the first hand-over, whose report is delivered before it.
        QVERIFY(counts.wait(10000));
        QCOMPARE(r.promised_key(path), edit_key);

        QVERIFY(r.uploads->hand_over(edited, path, QStringLiteral("Bench"), true));
        QTRY_VERIFY_WITH_TIMEOUT(r.uploads->marks().empty(), 10000);
        const auto items = r.service->outbox().items();
        QCOMPARE(items.size(), std::size_t(2));
        QCOMPARE(items[0].second["kind"], Json("record"));
        QCOMPARE(items[0].second["idempotency_key"], Json(edit_key));
        QCOMPARE(items[0].second["payload"]["end_weight"].get<double>(), 0.777);
    }
};

KT_TEST_CLASS(UploadHandoverTest)
#include "tst_upload_handover.moc"
