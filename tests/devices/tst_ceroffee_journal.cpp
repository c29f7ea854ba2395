// The CEROFFEE communication journal with injected limits and clocks: strict JSON lines, payload
// redaction, rotation, pruning by age and size, and the bounded queue.

#include "core/json_text.h"
#include "devices/ceroffee/ceroffee_journal.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace kt;

// The first argument is evaluated twice, once to compare and once to print, so pass expressions
// without side effects. On failure the message shows just the actual value.
#define JSON_EQ(a, b) QVERIFY2(Json(a) == Json(b), Json(a).dump().c_str())

namespace {

// 2026-01-05 08:30:12.345 UTC
constexpr double WALL = 1767601812.345;

// Splitting on the line feed leaves an empty piece after the last line end, which is skipped, so
// the size of the result is the number of entries. A file that cannot be opened gives an empty
// vector.
std::vector<Json> lines_of(const QString& path)
{
    QFile f(path);
    std::vector<Json> out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) out.push_back(json_parse(line.toStdString()));
    return out;
}

// Sorted by name, because the tests compare whole lists. A rotated file comes before the current
// one: in "20260105.1.log" and "20260105.log" the first difference is '1' against 'l'.
QStringList files_in(const QString& dir)
{
    QStringList names = QDir(dir).entryList({QStringLiteral("ceroffee-*.log")}, QDir::Files, QDir::Name);
    return names;
}

// One temporary directory and one settable clock per test. Declare it before the journal: the
// clock callback points back into this object, so it has to be destroyed after the journal.
struct Bench {
    QTemporaryDir dir;
    // Atomic because a test moves the clock while the journal, which has a writer thread, can call
    // the callback that reads it.
    std::atomic<double> wall{WALL};
    JournalOptions options(JournalLimits limits = {})
    {
        JournalOptions o;
        o.limits = limits;
        const std::filesystem::path p = dir.path().toStdString();
        // The path is captured by value, the wall clock by pointer, so later changes of wall are
        // seen by a journal that already exists.
        o.dir = [p] { return p; };
        o.wall = [this] { return wall.load(); };
        o.monotonic = [] { return 12.5; };
        return o;
    }
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

} // namespace

// The product's one-second flush bound is too short for a writer thread on a fully loaded test machine.
constexpr double WRITER_WAIT_S = 10.0;

class CeroffeeJournalTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Six records give five lines, since the NaN entry is skipped without disturbing those after
    // it. That is why "closed" is found at index 4.
    void record_lines()
    {
        Bench b;
        CommunicationJournal j("c0ffee", b.options());
        j.record("tx", QByteArray("\x02O\x03"), Json{{"reason", "status polling"}});
        j.record("rx", QByteArray("\x02X\x1b\x03"));
        j.record("rejected_rx", QByteArray("\x02X\x1b\x03"), Json{{"reason", "nested STX"}, {"ph01_transaction", true}});
        j.record("status", Json{{"warnings", Json::array({"세로피 장치 오류(코드 1) · OVER TEMP"})}});
        j.record("status", Json{{"bad", std::nan("")}});   // no strict JSON form: skipped
        j.record("closed");
        QVERIFY(j.flush(WRITER_WAIT_S));
        QFile raw(b.file("ceroffee-20260105.log"));
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QList<QByteArray> text = raw.readAll().split('\n');
        QCOMPARE(text.size(), 6);   // five lines and the empty tail
        // Compared as text, not as parsed JSON, to pin key order, spacing, the UTC offset and the
        // millisecond digits. The backslashes are doubled because JSON escapes them; after parsing
        // the value reads \x02O\x03.
        QCOMPARE(text[0], QByteArray(R"({"utc": "2026-01-05T08:30:12.345+00:00", "monotonic_s": 12.5, "connection_id": "c0ffee", )"
                                     R"("event": "tx", "reason": "status polling", "hex": "02 4f 03", "ascii": "\\x02O\\x03"})"));
        QVERIFY(text[3].contains("세로피 장치 오류"));   // non-ASCII as such
        const auto lines = lines_of(b.file("ceroffee-20260105.log"));
        JSON_EQ(lines[1]["hex"], Json(CommunicationJournal::REDACTED));
        JSON_EQ(lines[2]["ascii"], Json("\\x02X\\x1b\\x03"));
        JSON_EQ(lines[4]["event"], Json("closed"));
    }

    void record_goes_to_its_own_day()
    {
        Bench b;
        b.wall = 1767657599.999;   // 2026-01-05 23:59:59.999 UTC
        CommunicationJournal j("c", b.options());
        j.record("tx", QByteArray("\x02O\x03"));
        // The clock passes midnight before the flush, so the entry may still be queued when the
        // new day starts. The file name has to follow the time of record(), whenever the writer
        // gets to it.
        b.wall = 1767657600.5;
        QVERIFY(j.flush(WRITER_WAIT_S));
        QCOMPARE(files_in(b.dir.path()), QStringList{QStringLiteral("ceroffee-20260105.log")});
    }

    void rotation()
    {
        Bench b;
        // One line of this journal is 160 bytes long; the limit fits exactly three.
        const std::string line = CommunicationJournal::line_of(
            Json{{"utc", "2026-01-05T08:30:12.345+00:00"}, {"monotonic_s", 12.5}, {"connection_id", "c"}, {"event", "tx"},
                 {"pad", std::string(160 - 92, 'x')}});
        JournalLimits limits;
        // Derived from the measured line rather than a fixed number, so what matters is that
        // write() below uses the same pad length and the same fixed fields. The size check after
        // the first write also shows that line_of() counts the line end.
        limits.max_file_bytes = 3 * line.size();
        CommunicationJournal j("c", b.options(limits));
        // Each call flushes, so the directory is settled before the test lists it. A failing
        // QVERIFY in here leaves the lambda, not the test method.
        auto write = [&](int n) {
            for (int i = 0; i < n; ++i) j.record("tx", Json{{"pad", std::string(160 - 92, 'x')}});
            QVERIFY(j.flush(WRITER_WAIT_S));
        };
        write(3);   // exactly at the limit: appended
        QCOMPARE(files_in(b.dir.path()), QStringList{QStringLiteral("ceroffee-20260105.log")});
        QCOMPARE(QFileInfo(b.file("ceroffee-20260105.log")).size(), qint64(3 * line.size()));
        // A fourth line would pass the limit of three, so the full file is renamed to number 1 and
        // the line starts a new current file.
        write(1);
        QCOMPARE(files_in(b.dir.path()),
                 (QStringList{QStringLiteral("ceroffee-20260105.1.log"), QStringLiteral("ceroffee-20260105.log")}));
        // One line is already in the current file; three more would make four, so a second
        // rotation is due and takes number 2.
        write(3);
        QVERIFY(QFile::exists(b.file("ceroffee-20260105.2.log")));
        QVERIFY(QFile::remove(b.file("ceroffee-20260105.1.log")));
        write(3);
        QVERIFY(QFile::exists(b.file("ceroffee-20260105.1.log")));   // the first free number again
    }

    // Age goes first, then size. The 10-byte file falls to the 14-day limit; the other three hold
    // 1200 bytes against 1000, so the oldest of them goes too, and 800 bytes plus one short new
    // line fit.
    void pruning()
    {
        Bench b;
        auto make = [&](const char* name, qint64 bytes, double age_s) {
            QFile f(b.file(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(bytes, 'x'));
            // Ages count back from WALL, the same instant the injected clock reports, so the
            // result does not depend on the day the test runs.
            f.setFileTime(QDateTime::fromMSecsSinceEpoch(qint64((WALL - age_s) * 1000)), QFileDevice::FileModificationTime);
        };
        make("ceroffee-20251201.log", 10, 15 * 86400.0);   // older than 14 days
        make("ceroffee-20251230.log", 400, 6 * 86400.0);
        make("ceroffee-20251231.log", 400, 5 * 86400.0);
        make("ceroffee-20260101.log", 400, 4 * 86400.0);
        // Too old and too big by either limit, so it survives by its name alone. It must not count
        // towards the total either: its 5000 bytes would otherwise push out the journal files
        // expected to stay.
        make("other.log", 5000, 30 * 86400.0);            // not a journal file
        JournalLimits limits;
        limits.max_total_bytes = 1000;
        CommunicationJournal j("c", b.options(limits));
        j.record("tx", QByteArray("\x02O\x03"));
        QVERIFY(j.flush(WRITER_WAIT_S));
        const QStringList left = files_in(b.dir.path());
        QCOMPARE(left, (QStringList{QStringLiteral("ceroffee-20251231.log"), QStringLiteral("ceroffee-20260101.log"),
                                    QStringLiteral("ceroffee-20260105.log")}));
        QVERIFY(QFile::exists(b.file("other.log")));
    }

    // The directory callback doubles as a brake: it stops the writer on the first entry, so the
    // queue can be filled to an exact count while nothing drains it.
    void full_queue_drops_and_counts()
    {
        Bench b;
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
        JournalOptions o = b.options();
        const std::filesystem::path p = b.dir.path().toStdString();
        // Captures the mutex, condition and flags by reference, so they are declared before the
        // journal and outlive it. Once release is true, later calls pass straight through.
        o.dir = [&, p] {
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
            return p;
        };
        CommunicationJournal j("c", o);
        j.record("first");
        {
            std::unique_lock<std::mutex> l(m);
            // Wait until the writer has taken "first" out of the queue. Without this, that entry
            // could still occupy a place and one of the 2048 below would be dropped as well.
            QVERIFY(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
        }
        for (int i = 0; i < 2048; ++i) j.record("queued");
        j.record("dropped");
        QVERIFY(!j.flush(0.0));   // a full queue takes no barrier either
        {
            std::lock_guard<std::mutex> l(m);
            release = true;
        }
        cv.notify_all();
        // A full queue refuses the barrier at once; it is taken as soon as the writer made room.
        bool flushed = false;
        for (int i = 0; i < 1000000 && !flushed; ++i) flushed = j.flush(10.0);
        QVERIFY(flushed);
        const auto lines = lines_of(b.file("ceroffee-20260105.log"));
        // "first" plus the 2048 queued entries; the refused one leaves no line of its own.
        QCOMPARE(lines.size(), std::size_t(2049));
        QVERIFY(!lines[0].contains("journal_dropped_entries"));
        // The loss happened after this entry was queued, yet this entry reports it, so the count
        // is added when the writer gets to the line and not when record() is called.
        JSON_EQ(lines[1]["journal_dropped_entries"], Json(1));
        for (const Json& l : lines) QVERIFY(l["event"] != "dropped");
    }
};

KT_TEST_CLASS(CeroffeeJournalTest)

#include "tst_ceroffee_journal.moc"
