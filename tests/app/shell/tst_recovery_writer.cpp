// The crash-recovery writer with an injected write held on gates: only the newest snapshot is written, a removal
// during a write of the same roast waits (bounded) and the file never comes back, stop writes the pending one.
#include "core/errors.h"
#include "logfile/log_fixtures.h"
#include "support/test_main.h"
#include "app/shell/recovery_writer.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace kt;
namespace fs = std::filesystem;

namespace {

// Holds every write until opened; records what was written, in order.
struct Gate {
    std::mutex mutex;   // guards open, entered, written
    std::condition_variable cv;
    // Stays true once set: after release() the held write and every later one pass without
    // stopping.
    bool open = false;
    // Counts writes that have begun, while the list below holds those that have finished. A write
    // held at the gate appears only here.
    int entered = 0;
    std::vector<QString> written;

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Returns at once if enough writes have already begun. There is no time limit, so a write that
    // never starts would hang the test.
    void wait_entered(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered >= n; });
    }
    // The returned function keeps a pointer to this gate, so the gate must outlive the writer. The
    // tests declare it first for that reason.
    RecoveryWriter::WriteFn write()
    {
        return [this](const fs::path& path, const RoastLog& log) {
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            cv.notify_all();
            // Waiting gives up the mutex, so release() and done() can still take it while a write
            // is held.
            cv.wait(lock, [&] { return open; });
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its title is recorded as written.
            std::ofstream(path) << log.title.toStdString();
            written.push_back(log.title);
        };
    }
    // Returns a copy made under the lock, because the writer's thread may be adding to the list.
    std::vector<QString> done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
};

// The title serves as a label: the gate writes it as the file's content and records it, so a test
// can tell which snapshot was written.
std::unique_ptr<const RoastLog> snapshot(const QString& id, const QString& title)
{
    auto log = std::make_unique<RoastLog>(test::minimal_log());
    log->roast_id = id;
    log->title = title;
    return log;
}

const QString A = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString B = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// A missing file reads as an empty string, so comparing with a title also proves that the file
// exists.
std::string content(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

class RecoveryWriterTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void only_the_newest_pending_snapshot_is_written()
    {
        QTemporaryDir dir;
        const fs::path a = fs::path(dir.path().toStdString()) / "a.ktlog";
        const fs::path b = fs::path(dir.path().toStdString()) / "b.ktlog";
        Gate gate;
        RecoveryWriter writer(nullptr, gate.write());
        QVERIFY(writer.submit(a, snapshot(A, "first")));
        gate.wait_entered(1);   // the thread holds "first" in its write
        QVERIFY(writer.submit(b, snapshot(B, "second")));
        // Takes the place of "second", which was still pending. Both are submitted while the gate
        // is shut, so the thread cannot pick up "second" in between.
        QVERIFY(writer.submit(b, snapshot(B, "third")));
        gate.release();
        QVERIFY(writer.wait_until_idle(10.0));
        QCOMPARE(gate.done(), (std::vector<QString>{"first", "third"}));
        QCOMPARE(content(b), std::string("third"));
    }

    void a_removal_waits_for_the_write_of_its_roast_then_deletes()
    {
        QTemporaryDir dir;
        const fs::path a = fs::path(dir.path().toStdString()) / "a.ktlog";
        Gate gate;
        RecoveryWriter writer(nullptr, gate.write());
        QVERIFY(writer.submit(a, snapshot(A, "one")));
        gate.wait_entered(1);
        // remove() blocks this thread, so another one has to open the gate. It first waits until
        // the removal is really waiting, or the write might end too early and the wait would go
        // untested.
        std::thread opener([&] {
            while (!writer.remove_waiting()) std::this_thread::yield();
            gate.release();
        });
        writer.remove(a, A);   // returns once the write is over, having deleted its file
        // Nothing that can return early may stand between the thread's start and this join, since
        // destroying a thread that is still joinable ends the program.
        opener.join();
        // The write did finish, so the missing file below means it was deleted, not that it was
        // never written.
        QCOMPARE(gate.done().size(), std::size_t(1));
        QVERIFY(!fs::exists(a));
        // Blocked for good: a later snapshot of that roast is refused and nothing brings the file back.
        QVERIFY(!writer.submit(a, snapshot(A.toUpper(), "late")));
        QVERIFY(writer.wait_until_idle(10.0));
        QVERIFY(!fs::exists(a));
    }

    void a_removal_that_times_out_leaves_the_deletion_to_the_writer()
    {
        QTemporaryDir dir;
        const fs::path a = fs::path(dir.path().toStdString()) / "a.ktlog";
        Gate gate;
        // The last argument bounds how long a removal waits. It is kept short because the gate
        // stays shut until after remove() has returned.
        RecoveryWriter writer(nullptr, gate.write(), 0.05);
        QVERIFY(writer.submit(a, snapshot(A, "slow")));
        gate.wait_entered(1);
        writer.remove(a, A);   // the write still holds: the bounded wait ends first
        // Nothing has been written yet, which shows that remove() came back because of its time
        // limit.
        QVERIFY(gate.done().empty());
        gate.release();
        QVERIFY(writer.wait_until_idle(10.0));
        QCOMPARE(gate.done(), (std::vector<QString>{"slow"}));
        QVERIFY2(!fs::exists(a), "the writer deletes a blocked roast's file right after writing it");
    }

    void a_removal_drops_the_pending_snapshot_of_its_roast_only()
    {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        Gate gate;
        RecoveryWriter writer(nullptr, gate.write());
        QVERIFY(writer.submit(root / "b.ktlog", snapshot(B, "busy")));
        // With the thread held in roast B's write, the next snapshot must stay pending, which is
        // the state this test needs.
        gate.wait_entered(1);
        QVERIFY(writer.submit(root / "a.ktlog", snapshot(A, "pending")));
        writer.remove(root / "a.ktlog", A);   // another roast is being written: no wait
        gate.release();
        QVERIFY(writer.wait_until_idle(10.0));
        QCOMPARE(gate.done(), (std::vector<QString>{"busy"}));
        QVERIFY(!fs::exists(root / "a.ktlog"));
        // The removal named only roast A, so the file of the roast being written is kept.
        QVERIFY(fs::exists(root / "b.ktlog"));
    }

    void stop_writes_the_pending_snapshot_first()
    {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        Gate gate;
        RecoveryWriter writer(nullptr, gate.write());
        QVERIFY(writer.submit(root / "a.ktlog", snapshot(A, "running")));
        gate.wait_entered(1);
        QVERIFY(writer.submit(root / "b.ktlog", snapshot(B, "last")));
        // A zero wait cannot outlast the held write, so stop returns false. The request still
        // counts: the later submit is refused though the thread is alive.
        QVERIFY(!writer.stop(0.0));   // still inside the first write
        QVERIFY(writer.is_alive());
        QVERIFY(!writer.submit(root / "b.ktlog", snapshot(B, "after stop")));
        gate.release();
        // Calling stop again is allowed and now waits for the thread to end, which takes both the
        // running write and the pending one.
        QVERIFY(writer.stop(10.0));
        QVERIFY(!writer.is_alive());
        // "after stop" had the same path and roast as "last", so its absence shows that the
        // refused snapshot did not replace the pending one.
        QCOMPARE(gate.done(), (std::vector<QString>{"running", "last"}));
    }

    void a_failed_write_is_signalled_with_the_file_name()
    {
        QTemporaryDir dir;
        // Throws in place of a real write, so the failure happens on any machine without a full
        // disk.
        RecoveryWriter writer(nullptr, [](const fs::path&, const RoastLog&) {
            throw FileError(QStringLiteral("파일을 쓰지 못했습니다"), "disk full", 28);
        });
        QSignalSpy failed(&writer, &RecoveryWriter::saveFailed);
        QVERIFY(writer.submit(fs::path(dir.path().toStdString()) / (A.toStdString() + ".ktlog"), snapshot(A, "x")));
        QVERIFY(failed.wait(10000));
        // The signal carries the bare file name, without the folder the snapshot was submitted
        // with.
        QCOMPARE(failed.front().front().toString(), A + ".ktlog");
    }

    void real_writes_read_back_and_a_missing_file_is_no_error()
    {
        QTemporaryDir dir;
        const fs::path a = fs::path(dir.path().toStdString()) / (A.toStdString() + ".ktlog");
        RecoveryWriter writer;
        // Uses roast B's id on purpose: a removal blocks its roast for good, so naming A here
        // would make the submit below fail.
        writer.remove(a, B);   // nothing there: no error
        QVERIFY(writer.submit(a, snapshot(A, "real")));
        QVERIFY(writer.wait_until_idle(10.0));
        QVERIFY(fs::exists(a));
        // The writer is idle by now, so the file is deleted before the call returns and can be
        // checked straight away.
        writer.remove(a, A);
        QVERIFY(!fs::exists(a));
    }

    void a_deletion_that_fails_raises_a_file_error()
    {
        QTemporaryDir dir;
        // A non-empty folder where the snapshot should be cannot be deleted as a file.
        const fs::path a = fs::path(dir.path().toStdString()) / "a.ktlog";
        fs::create_directories(a / "inside");
        RecoveryWriter writer;
        // No write is involved, so the error reaches the caller of remove() directly and not
        // through the saveFailed signal.
        QVERIFY_THROWS_EXCEPTION(FileError, writer.remove(a, A));
        QVERIFY(fs::exists(a));
    }
};

KT_TEST_CLASS(RecoveryWriterTest)
#include "tst_recovery_writer.moc"
