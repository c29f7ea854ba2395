// Saved log names and the batch number scan.
#include "support/test_main.h"
#include "app/shell/log_naming.h"
#include "app/shell/roasts_tally.h"
#include "logfile/ktlog.h"
#include "logfile/log_fixtures.h"

#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>

using namespace kt;

// Checks how saved log names are built and read back, and how the next batch number is found from
// them. All tests but the last pair a _data method, which Qt Test runs first to fill a table, with
// a test method that runs once per row and fetches the columns by name. The number tests write
// real files into a fresh QTemporaryDir for each row, since the scan works on folders, so no row
// sees the files of another.
class LogNamingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void file_name_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("name");
        QTest::newRow("number") << "" << qint64(7) << "20250314-093012_7.ktlog";
        QTest::newRow("prefix") << "A" << qint64(12) << "20250314-093012_A12.ktlog";
        // Number 0 means unnumbered: the underscore and the prefix go too, so "A" leaves no trace
        // in the name.
        QTest::newRow("no number") << "A" << qint64(0) << "20250314-093012.ktlog";
    }
    void file_name()
    {
        QFETCH(QString, prefix);
        QFETCH(qint64, number);
        QFETCH(QString, name);
        const QDateTime when(QDate(2025, 3, 14), QTime(9, 30, 12), Qt::LocalTime);
        QCOMPARE(log_filename(prefix, number, when), name);
    }

    void next_number_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<qint64>("next");
        QTest::newRow("empty folder") << QStringList{} << "" << qint64(1);
        QTest::newRow("no numbers") << QStringList{"20250314-093012.ktlog", "notes.ktlog"} << "" << qint64(1);
        // One above the largest, whatever the file order: 7, 12 and 3 give 13, and the free
        // numbers between them are not reused.
        QTest::newRow("largest wins") << QStringList{"a_7.ktlog", "b_12.ktlog", "c_3.ktlog"} << "" << qint64(13);
        QTest::newRow("last underscore") << QStringList{"roast_A_5.ktlog"} << "" << qint64(6);
        // Each prefix has its own count. Only A12 matches "A"; the bare 9 and B40 are passed over,
        // so the answer is 13 and not 41.
        QTest::newRow("prefix only") << QStringList{"x_A12.ktlog", "y_9.ktlog", "z_B40.ktlog"} << "A" << qint64(13);
        QTest::newRow("other extension") << QStringList{"x_50.alog", "x_50.ktlog.tmp", "x_4.ktlog"} << "" << qint64(5);
        // A number that does not fit qint64 is skipped, neither clamped nor wrapped, so 8 decides
        // and the next is 9.
        QTest::newRow("huge number") << QStringList{"x_99999999999999999999999999.ktlog", "x_8.ktlog"} << "" << qint64(9);
        QTest::newRow("leading zeros") << QStringList{"x_007.ktlog"} << "" << qint64(8);
    }
    void next_number()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, prefix);
        QFETCH(qint64, next);
        QTemporaryDir dir;
        for (const QString& f : files) std::ofstream(dir.filePath(f).toStdString()) << "{}";
        // The folder is there in each row; if directories counted, the rows with an empty prefix
        // would answer 901.
        QVERIFY(QDir(dir.path()).mkdir("y_900.ktlog")); // a folder is not a log
        QCOMPARE(next_batch_number(dir.path().toStdString(), prefix), next);
        // The tally a listing thread keeps counts the same names.
        const auto tally = tally_folder(dir.path().toStdString(), false);
        // QVERIFY returns from the test on failure, so the tally is dereferenced below only when
        // there is one.
        QVERIFY(tally);
        QCOMPARE(next_batch_number(tally->numbers, prefix), next);
    }

    // The tag at the end of a name: letters and digits of ASCII only, after the last underscore.
    void tag_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tagged");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<qint64>("number");
        QTest::newRow("number") << "20250314-093012_7.ktlog" << true << "" << qint64(7);
        QTest::newRow("prefix") << "20250314-093012_Ab12.ktlog" << true << "Ab" << qint64(12);
        QTest::newRow("line feed after the end") << "x_A12.ktlog\n" << true << "A" << qint64(12);
        QTest::newRow("two line feeds") << "x_A12.ktlog\n\n" << false << "" << qint64(0);
        // The digits must close the tag: trailing letters void it whole, and 12 is not salvaged.
        QTest::newRow("letters after digits") << "x_12A.ktlog" << false << "" << qint64(0);
        QTest::newRow("no digits") << "x_A.ktlog" << false << "" << qint64(0);
        QTest::newRow("no underscore") << "roast-00012.ktlog" << false << "" << qint64(0);
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("x_Ä12.ktlog") << false << "" << qint64(0);
        QTest::newRow("non-ASCII before the tag") << QString::fromUtf8("케냐_B3.ktlog") << true << "B" << qint64(3);
        // U+0663 is a digit to Unicode, so a check by Unicode class would accept it here.
        QTest::newRow("non-ASCII digit") << QString::fromUtf8("x_\u0663.ktlog") << false << "" << qint64(0);
        QTest::newRow("extension in capitals") << "x_12.KTLOG" << false << "" << qint64(0);
        // Just above the qint64 maximum of 9223372036854775807: the name counts as untagged.
        QTest::newRow("too large") << "x_9999999999999999999.ktlog" << false << "" << qint64(0);
    }
    void tag()
    {
        QFETCH(QString, name);
        QFETCH(bool, tagged);
        QFETCH(QString, prefix);
        QFETCH(qint64, number);
        const auto tag = batch_tag(name);
        QCOMPARE(tag.has_value(), tagged);
        // Untagged rows carry fillers for prefix and number, and the empty optional must not be
        // dereferenced.
        if (!tagged) return;
        QCOMPARE(tag->prefix, prefix);
        QCOMPARE(tag->number, number);
    }

    // Snapshots in the recovery folder are named by roast id; the number of each waiting batch is inside it and
    // its restore will be saved under it, so it counts as taken.
    void waiting_batches_count_data()
    {
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QStringList>("waiting");   // "<prefix>:<number>" snapshots, or "damaged"
        QTest::addColumn<qint64>("next");
        QTest::newRow("waiting above saved") << QStringList{"a_7.ktlog"} << QStringList{":9"} << qint64(10);
        QTest::newRow("waiting below saved") << QStringList{"a_7.ktlog"} << QStringList{":3"} << qint64(8);
        QTest::newRow("only waiting") << QStringList{} << QStringList{":4", ":2"} << qint64(5);
        QTest::newRow("other prefix") << QStringList{"a_7.ktlog"} << QStringList{"A:20"} << qint64(8);
        // A waiting batch with number 0 takes no number, so the count still starts at 1.
        QTest::newRow("unnumbered") << QStringList{} << QStringList{":0"} << qint64(1);
        // The damaged snapshot is passed over without ending the scan: the waiting 8 still beats
        // the saved 7, giving 9.
        QTest::newRow("damaged") << QStringList{"a_7.ktlog"} << QStringList{"damaged", ":8"} << qint64(9);
    }
    void waiting_batches_count()
    {
        QFETCH(QStringList, saved);
        QFETCH(QStringList, waiting);
        QFETCH(qint64, next);
        QTemporaryDir dir;
        const std::filesystem::path roasts = dir.filePath("roasts").toStdString();
        const std::filesystem::path recovery = dir.filePath("recovery").toStdString();
        std::filesystem::create_directories(roasts);
        std::filesystem::create_directories(recovery);
        for (const QString& f : saved) std::ofstream(roasts / f.toStdString()) << "{}";
        int n = 0;
        for (const QString& w : waiting) {
            // The counter keeps the names distinct; one digit and the 31 fixed characters make 32,
            // the length of a roast id.
            const std::filesystem::path file = recovery / (std::to_string(n++) + "0123456789abcdef0123456789abcde.ktlog");
            if (w == "damaged") {
                std::ofstream(file) << "{'timex': [1,";
                continue;
            }
            RoastLog log = test::minimal_log();
            // Splits at the first colon: "A:20" gives prefix "A" and number 20, ":9" an empty
            // prefix and 9.
            log.batch_prefix = w.section(':', 0, 0);
            log.batch_number = w.section(':', 1).toLongLong();
            write_log(file, log);
        }
        QCOMPARE(next_batch_number(roasts, {}, recovery), next);
    }

    // A folder that does not exist counts like an empty one: numbering starts at 1 and no error
    // comes out.
    void missing_folder_gives_one()
    {
        QCOMPARE(next_batch_number("/nonexistent/kt-roasts"), qint64(1));
    }
};

KT_TEST_CLASS(LogNamingTest)
#include "tst_log_naming.moc"
