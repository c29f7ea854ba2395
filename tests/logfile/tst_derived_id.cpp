#include "support/test_main.h"
#include "support/test_support.h"

#include "core/atomic_file.h"
#include "logfile/logfile.h"

#include <QTemporaryDir>
#include <QTest>
#include <string>

using namespace kt;
using namespace kt::test;

namespace {

// A list of `count` numbers, spelled in turn as JSON and Python writers may: exponents, signs,
// zeros, digits past the shortest form, one item a line as an indenting writer puts them.
std::string odd_number_list(int count, const std::string& separator) {
    static const char* const spellings[] = {"1e2",     "-0.0", "0.1",  "150.12345678901233", "1E-7", "12345678901234567.0",
                                            "-0",      "5e-324", "2.50", "0.30000000000000004", "7",   "-1.5e+3",
                                            "1.0e16", "0.0001", "1e-05", "123.4560"};
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += separator;
        out += spellings[i % std::size(spellings)];
    }
    return out + "]";
}

std::string long_odd_runs(const char* separator, const char* entry_separator) {
    const std::string s = separator;
    std::string times = "[";
    for (int i = 0; i < 3000; ++i) times += (i ? s : "") + std::to_string(i) + ".5";
    times += "]";
    const std::string bt = "[" + std::string("150.25") + [&] {
        std::string rest;
        for (int i = 1; i < 3000; ++i) rest += s + (i % 3 ? "151.0" : "1.5e2");
        return rest;
    }() + "]";
    const std::string e = entry_separator;
    return "{\"timex\": " + times + e + "\"temp2\": " + bt + e + "\"temp1\": " + odd_number_list(3000, s) + e
           + "\"title\": \"\\u00e9\\ud83d\\ude00\"}";
}

} // namespace

// Derived ids are stored in the archive and the cloud: a file without a usable id reads with the id
// it has always had, however oddly its text is spelled and whichever way it is read.
class DerivedIdTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void odd_spellings_keep_their_ids_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("id");
        const auto fixture = [](const char* name, const char* id) {
            QTest::newRow(name) << QByteArray::fromStdString(read_file(source_root() / "tests" / "logfile" / "fixtures" / name))
                                << QString::fromUtf8(id);
        };
        fixture("json-indented-escapes.alog", "a89ecd6f047b5b21bf3618fc9942cebf");
        fixture("json-odd-numbers.alog", "61c66aa2f4b55242bc870794e2c9aea7");
        fixture("json-nested-lists.alog", "e3eb19e225fa58e8a734e99155560983");
        fixture("literal-odd-shapes.alog", "368680246f465f9291898ca0122bda75");
        // One text in three spellings: one id.
        const auto runs = [](const char* name, const char* separator, const char* entry_separator) {
            QTest::newRow(name) << QByteArray::fromStdString(long_odd_runs(separator, entry_separator))
                                << QStringLiteral("f76459c8e0945e52ac3aa43cc0b4f79b");
        };
        runs("long runs, one item a line", ",\n    ", ",\n  ");
        runs("long runs, compact", ",", ",");
        runs("long runs, blanks and tabs", " ,\t", " , ");
    }
    void odd_spellings_keep_their_ids() {
        QFETCH(QByteArray, text);
        QFETCH(QString, id);
        const std::string source = text.toStdString();
        // As the archive and the cloud read them: one reader, reused.
        static LogReader reader;
        QCOMPARE(reader.read_text(source).roast_id, id);
        QCOMPARE(reader.read_listing(source).roast_id, id);
        QTemporaryDir dir;
        const auto path = to_path(dir.path()) / "log.alog";
        write_file_atomic(path, source);
        QCOMPARE(read_log(path).roast_id, id);
        // The mapping alone, its text written again.
        QCOMPARE(from_alog(loads(source)).roast_id, id);
    }
};
KT_TEST_CLASS(DerivedIdTest)

#include "tst_derived_id.moc"
