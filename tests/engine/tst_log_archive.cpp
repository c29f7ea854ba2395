// The log archive in temporary folders: scanning with its cache, cancel, adversarial files, filters,
// imports with duplicates and name collisions, deletion, failing writes and a kill mid-import.

#include "core/atomic_file.h"
#include "core/i18n.h"
#include "engine/capped_json.h"
#include "engine/log_archive.h"
#include "engine_iv_fixtures.h"
#include "logfile/alogfmt.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <latch>
#include <limits>
#include <thread>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kt;
using namespace kt::test;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// call can read the file or set its time. An existing file is emptied first. No folders are made
// and no failure is reported: the parent folder has to exist already.
void archive_write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives lower-case hex of the whole SHA-256, 64 characters, the form in which rows and index
// entries hold it, so results compare as plain text. name_collisions cuts its expected names out
// of the front of it.
std::string sha(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// A log text as a dict literal; `edit` may change the mapping first.
std::string log_text(RoastLog log, const std::function<void(Json&)>& edit = {})
{
    // The log becomes a mapping first so that `edit` can make what a RoastLog does not express: a
    // CHARGE index of -1, a roastUUID that is none, a missing roastepoch. The edit works on the
    // mapping in place, and only then is it turned into text.
    Json m = to_alog(log);
    if (edit) edit(m);
    return dumps(m);
}

// One temporary tree for each test, removed with everything in it when the object goes out of
// scope. Members are initialised in the order they are declared, so `tmp` has to stay first:
// `root` is taken from its path and the other paths are built on `root`. Declare it before the
// archives that work in it, so that they are destroyed first.
struct Folders {
    QTemporaryDir tmp;
    fs::path root{tmp.path().toStdString()};
    fs::path roasts = root / "roasts", refs = root / "profiles", imported = root / "imported",
             cache = root / "analysis-cache.json", outside = root / "elsewhere";
    Folders()
    {
        // `imported` and the cache file are left out on purpose: each test starts as a first run
        // does, and one that puts something into `imported` by hand has to create that folder
        // itself.
        for (const auto& d : {roasts, refs, outside}) fs::create_directories(d);
    }
    // Each call gives an archive that has scanned nothing yet, so a second call in a test stands
    // for the next start of the program: what that archive knows can only have come from the files
    // left by the one before.
    LogArchive archive(ArchiveFileOps ops = {}) const { return LogArchive(roasts, refs, imported, cache, std::move(ops)); }
};

// Keeps the order of the rows, so comparing with a list checks the sorting as well as which logs
// are there.
QStringList titles(const std::vector<LogMetadata>& rows)
{
    QStringList out;
    for (const auto& r : rows) out << r.title;
    return out;
}

// Listings run from the newest roast to the oldest, so tests that compare an order give their logs
// different epochs. Logs left at the default 1.7e9 share one time and are then ordered by path.
RoastLog titled(const QString& title, double epoch = 1.7e9)
{
    RoastLog log = linear_roast();
    log.title = title;
    log.roast_epoch = epoch;
    return log;
}

// One "status:reason" for each result, joined by bars. Tests with one file compare the whole text;
// tests with many count how often a status word stands in it.
QString results_text(const std::vector<ImportResult>& results)
{
    QStringList out;
    for (const auto& r : results) out << r.status + QLatin1Char(':') + r.reason;
    return out.join('|');
}

// Overwrites each file with garbage of the same size and time: a row listed for it can then only come
// from the cache, and an index read again is found damaged.
void garble_keeping_stamp(const std::vector<fs::path>& files)
{
    // The order of the three steps matters. The time is read before the write changes it, the size
    // is read before the write empties the file, since the argument is computed before the call
    // starts, and the time is put back last.
    for (const fs::path& file : files) {
        const auto time = fs::last_write_time(file);
        archive_write_text(file, std::string(fs::file_size(file), 'x'));
        fs::last_write_time(file, time);
    }
}

// A cache file in the archive's own layout from its entries, `odd` (a text as it stands) in place of `odd_key`'s.
std::string cache_text(const Json& files, const std::string& odd_key, const std::string& odd)
{
    // Put together as text and not as one Json value, because `odd` may be something Json cannot
    // hold, such as NaN or bytes that are no UTF-8. The separators have to stay exactly those of
    // the archive: cache_in_another_order_is_rewritten compares a file the archive wrote with this
    // text byte for byte.
    std::string text = "{\"version\": 1, \"files\": {";
    bool first = true;
    for (const auto& [key, value] : files.items()) {
        if (!first) text += ", ";
        first = false;
        // The key goes through json_dumps as well, so a path with quotes or backslashes is
        // escaped. If `odd_key` matches no entry, each value is written as it stands.
        text += json_dumps(Json(key)) + ": " + (key == odd_key ? odd : json_dumps(value));
    }
    return text + "}}";
}

// c.ktlog and d.ktlog written and listed once: the cache file they leave, and c's key in it.
std::pair<Json, std::string> cache_of_two_logs(const Folders& f)
{
    const fs::path log = f.roasts / "c.ktlog";
    // c is the newer of the two (1.5e9 against 1.4e9), so it is row 0 of later scans. The tests
    // change c's entry and leave d's alone as the one that must still come from the cache.
    write_log(log, titled(QStringLiteral("c"), 1.5e9));
    write_log(f.roasts / "d.ktlog", titled(QStringLiteral("d"), 1.4e9));
    (void)f.archive().scan();
    // Cache keys are canonical paths, so the key is made the same way; the temporary folder's own
    // path may lead through a link and would then not match.
    return {json_parse(read_file(f.cache)), fs::canonical(log).string()};
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in `_data` fills a table first,
// and its partner then runs once for each row, reading the columns by name with QFETCH. The tests
// that touch files each build their own Folders, so they can run in any order.
class TestArchiveScan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Puts one log in each place a scan looks and one in each place it must not, then checks a
    // single row field by field against values worked out independently of the archive.
    void sources_and_rows()
    {
        Folders f;
        RoastLog own = titled(QStringLiteral("내 로그"), 1714555800.0);   // 2024-05-01 09:30 UTC
        // Nine hours added make it 18:30 of the same day, so the expected date is 2024-05-01 with
        // or without the offset.
        own.tz_offset_s = 9 * 3600;
        own.batch_prefix = QStringLiteral("K");
        own.batch_number = 12;
        own.coffee_label = QStringLiteral("케냐");
        // The text is kept so that the hash and size expected below come from the very bytes
        // written. The upper-case name A.KTLOG also shows that the extension is matched in any
        // letter case.
        const std::string own_text = log_text(own);
        archive_write_text(f.roasts / "A.KTLOG", own_text);
        archive_write_text(f.roasts / "b.alog", log_text(titled(QStringLiteral("아티산"), 1.6e9)));
        fs::create_directories(f.roasts / "sub");
        // A scan reads the folder itself and not what lies below it. With its default epoch of
        // 1.7e9 this log would stand second in the list if it were found.
        write_log(f.roasts / "sub" / "deep.ktlog", titled(QStringLiteral("안 보임")));
        archive_write_text(f.roasts / "notes.txt", "x");
        fs::create_directories(f.imported);
        write_log(f.imported / "i.ktlog", titled(QStringLiteral("불러온"), 1.5e9));
        write_log(f.refs / "r.ktlog", titled(QStringLiteral("기준"), 1.4e9));

        LogArchive a = f.archive();
        const auto rows = a.scan();
        // Newest first: 1714555800, 1.6e9, 1.5e9, 1.4e9. The order comes from the epochs alone and
        // not from the source folders, and neither deep.ktlog nor notes.txt appears.
        QCOMPARE(titles(rows), (QStringList{"내 로그", "아티산", "불러온", "기준"}));
        const LogMetadata& r = rows[0];
        QCOMPARE(r.source, QStringLiteral("own"));
        QCOMPARE(rows[2].source, QStringLiteral("imported"));
        QCOMPARE(rows[3].source, QStringLiteral("reference"));
        QCOMPARE(r.path, QString::fromStdString(fs::canonical(f.roasts / "A.KTLOG").string()));
        QCOMPARE(r.date, QStringLiteral("2024-05-01"));
        QCOMPARE(r.sha256, QString::fromStdString(sha(own_text)));
        // The id is held in lower case without hyphens, so one UUID written in two ways compares
        // equal when an import looks for duplicates.
        QCOMPARE(r.roast_id, own.roast_id.toLower().remove('-'));
        QCOMPARE(r.batch(), QStringLiteral("K12"));
        QCOMPARE(r.size, std::int64_t(own_text.size()));
        QCOMPARE(r.coffee, QStringLiteral("케냐"));
        // from_dict gives an optional, so this fails both when the dictionary is refused and when
        // a field gets lost on the way out or back.
        QCOMPARE(LogMetadata::from_dict(r.to_dict()), std::optional<LogMetadata>(r));
    }

    // Follows one cache file through its life: written, left alone, updated for a changed file,
    // shortened for a removed one, altered by hand and broken. cache_writes() counts for each
    // archive object, so the expected numbers start again from zero with every new archive.
    void cache_is_written_only_when_changed()
    {
        Folders f;
        write_log(f.roasts / "a.ktlog", titled(QStringLiteral("a")));
        // An Artisan file without CHARGE: unusable, remembered with a null summary.
        const fs::path no_charge = f.roasts / "n.alog";
        archive_write_text(no_charge, log_text(titled(QStringLiteral("n")), [](Json& m) {
            m["timeindex"][0] = -1;
            m.erase(TVL_KEY);
        }));
        {
            LogArchive a = f.archive();
            QCOMPARE(titles(a.scan()), QStringList{"a"});
            QCOMPARE(a.cache_writes(), 1);
            const Json cache = json_parse(read_file(f.cache));
            QCOMPARE(cache["version"], Json(1));
            // The null stands for "read and found unusable". Without that entry, each scan would
            // have to parse the file again only to drop it again.
            QVERIFY(cache["files"][fs::canonical(no_charge).string()]["summary"].is_null());
            QCOMPARE(cache["files"].size(), std::size_t(2));
            const std::string text = read_file(f.cache);
            // Pins down the opening bytes of the layout, which cache_text builds by hand for the
            // tests below.
            QVERIFY(text.rfind("{\"version\": 1, \"files\": {\"", 0) == 0);
            QVERIFY(text.back() == '}');
            // A second scan by the same archive finds the same files and has nothing to save.
            a.scan();
            QCOMPARE(a.cache_writes(), 1);
        }
        // The file's own time is compared too: it shows that the new archive left the file alone,
        // independently of the archive's counter.
        const auto before = fs::last_write_time(f.cache);
        LogArchive fresh = f.archive();
        QCOMPARE(titles(fresh.scan()), QStringList{"a"});
        QCOMPARE(fresh.cache_writes(), 0);
        QCOMPARE(fs::last_write_time(f.cache), before);

        // Giving the unusable file a CHARGE (new size) makes the next scan read it again.
        write_log(f.roasts / "n.ktlog.tmp.ktlog", titled(QStringLiteral("n2")));
        // The rename puts a usable log under the very name remembered as unusable, so the null
        // entry is looked up and has to be dropped because the file's stamp no longer fits it.
        fs::rename(f.roasts / "n.ktlog.tmp.ktlog", no_charge);
        // Only the number is checked: both logs have the same epoch, so which comes first depends
        // on their paths.
        QCOMPARE(titles(fresh.scan()).size(), 2);
        QCOMPARE(fresh.cache_writes(), 1);
        // A removed file drops out of the cache.
        fs::remove(no_charge);
        fresh.scan();
        QCOMPARE(json_parse(read_file(f.cache))["files"].size(), std::size_t(1));
        // A cached summary pointing at another file is not trusted: the file is read again.
        {
            Json cache = json_parse(read_file(f.cache));
            const std::string key = fs::canonical(f.roasts / "a.ktlog").string();
            // The file's stamp still fits the entry, so the path inside the summary is the only
            // thing that tells. A cached row must name the file it is stored under; otherwise a
            // cache file could make the listing show, and later open, some other file.
            cache["files"][key]["summary"]["path"] = "/etc/passwd";
            cache["files"][key]["summary"]["title"] = "forged";
            archive_write_text(f.cache, json_dumps(cache));
            LogArchive tampered = f.archive();
            const auto rows = tampered.scan();
            QCOMPARE(titles(rows), QStringList{"a"});
            QCOMPARE(rows[0].path, QString::fromStdString(key));
            // The one write is the correction: the entry now holds the row read from the file.
            QCOMPARE(tampered.cache_writes(), 1);
        }
        // A cache file that is not JSON starts an empty cache; the scan still works and rewrites it.
        archive_write_text(f.cache, "{not json");
        LogArchive broken = f.archive();
        QCOMPARE(titles(broken.scan()), QStringList{"a"});
        QCOMPARE(json_parse(read_file(f.cache))["version"], Json(1));
    }

    // The cache file is trusted in whatever JSON layout it holds: names and texts with quotes, backslashes,
    // braces and Korean, written as the archive writes them or otherwise. The logs are then overwritten with
    // garbage of the same size and time, so a row listed can only have come from the cache.
    void cache_in_any_layout_is_trusted_data()
    {
        QTest::addColumn<int>("indent");
        QTest::addColumn<bool>("sortKeys");
        QTest::addColumn<bool>("ascii");
        // An indent of -1 keeps the whole text on one line.
        QTest::newRow("as the archive writes it") << -1 << false << false;
        QTest::newRow("non-ASCII escaped") << -1 << false << true;
        QTest::newRow("indented") << 2 << false << false;
        // Sorted keys bring "files" ahead of "version", so the version is only met after all the
        // entries have gone by.
        QTest::newRow("files before version") << -1 << true << false;
    }
    void cache_in_any_layout_is_trusted()
    {
        QFETCH(int, indent);
        QFETCH(bool, sortKeys);
        QFETCH(bool, ascii);
        Folders f;
        // The file name becomes a key of the cache, so the quotes, braces, comma and backslash in
        // it test how keys are read, as the titles below test values.
        const std::vector<fs::path> logs{f.roasts / "로그 \"{1}\", \\ 끝.ktlog", f.roasts / "b.ktlog"};
        // These titles hold pieces of the cache's own structure. A reader that looked for braces
        // or for "files" without keeping track of where strings begin and end would lose its place
        // here.
        write_log(logs[0], titled(QStringLiteral("제목 }}, {\"files\": [\\"), 1.7e9));
        write_log(logs[1], titled(QStringLiteral("{\"version\": 1, \"files\": {"), 1.6e9));
        // An unusable log, so that a null summary is among the entries in each of the layouts.
        archive_write_text(f.roasts / "n.alog", log_text(titled(QStringLiteral("n")), [](Json& m) { m["timeindex"][0] = -1; }));
        std::vector<LogMetadata> rows;
        {
            LogArchive a = f.archive();
            rows = a.scan();
        }
        QCOMPARE(titles(rows).size(), 2);
        JsonLayout layout;
        layout.indent = indent;
        layout.sort_keys = sortKeys;
        layout.ensure_ascii = ascii;
        // The same data read and written again: only the layout of the file changes, not what it
        // says.
        archive_write_text(f.cache, json_dumps(json_parse(read_file(f.cache)), layout));
        garble_keeping_stamp(logs);
        LogArchive again = f.archive();
        // Equal rows show that the entries were understood, as the logs themselves are garbage by
        // now. No write follows either: a different layout alone is no reason to save the cache
        // again.
        QVERIFY(again.scan() == rows);
        QCOMPARE(again.cache_writes(), 0);
    }

    // One entry that is not what the archive writes costs that entry only: its file is read again, every
    // other row still comes from the cache, however large the cache file.
    void odd_cache_entry_costs_only_itself_data()
    {
        QTest::addColumn<QString>("odd");
        QTest::addColumn<int>("padMb");   // an entry of a gone file this large, before the odd one
        QTest::newRow("a number") << "5" << 0;
        QTest::newRow("a text") << "\"x\"" << 0;
        QTest::newRow("a list") << "[1, {\"a\": 2}]" << 0;
        QTest::newRow("null") << "null" << 0;
        QTest::newRow("no JSON") << "NaN" << 0;
        // A hundred lists inside each other, more than the 64 levels at which capped_reader shows
        // the JSON reader stopping.
        QTest::newRow("nested too deep") << QString(100, '[') + QString(100, ']') << 0;
        // A proper object with proper fields, except that the summary is a list and not a mapping
        // or null.
        QTest::newRow("a summary of another shape") << "{\"mtime_ns\": 1, \"size\": 1, \"source\": \"own\", \"summary\": [1]}" << 0;
        QTest::newRow("no JSON, cache over 16 MB") << "NaN" << 17;
    }
    void odd_cache_entry_costs_only_itself()
    {
        QFETCH(QString, odd);
        QFETCH(int, padMb);
        Folders f;
        // These two are garbled later and can then only come from the cache. c stays readable,
        // because its entry is the one replaced and its row has to be read from the file.
        const std::vector<fs::path> kept{f.roasts / "a.ktlog", f.roasts / "b.ktlog"};
        write_log(kept[0], titled(QStringLiteral("a"), 1.7e9));
        write_log(kept[1], titled(QStringLiteral("b"), 1.6e9));
        write_log(f.roasts / "c.ktlog", titled(QStringLiteral("c"), 1.5e9));
        std::vector<LogMetadata> rows;
        {
            LogArchive a = f.archive();
            rows = a.scan();
        }
        QCOMPARE(titles(rows), (QStringList{"a", "b", "c"}));
        Json files = json_parse(read_file(f.cache))["files"];
        if (padMb) {
            // The padding is inserted first, so it stands ahead of every real entry and the odd
            // one is only reached after it. 17 shifted left by 20 is 17825792 bytes, which takes
            // the file past 16 MB with a single string.
            Json padded = Json::object();
            padded["/gone/pad.ktlog"] = {{"mtime_ns", 1}, {"size", 1}, {"source", "own"}, {"summary", nullptr},
                                         {"pad", std::string(std::size_t(padMb) << 20, 'p')}};
            for (const auto& [key, value] : files.items()) padded[key] = value;
            files = std::move(padded);
        }
        archive_write_text(f.cache, cache_text(files, fs::canonical(f.roasts / "c.ktlog").string(), odd.toStdString()));
        garble_keeping_stamp(kept);
        LogArchive again = f.archive();
        // Checks both sides at once: a and b equal their old rows only if they came from the
        // cache, c only if it was read again from its file.
        QVERIFY(again.scan() == rows);
        QCOMPARE(again.cache_writes(), 1);   // the odd entry replaced by the file's row
    }

    // An entry in the archive's own layout is read as the general JSON reader reads the same cache indented:
    // the same rows (trusted, or read again from the file) and the same writes, whatever its texts and numbers.
    void own_layout_entry_reads_as_any_layout_data()
    {
        // The name chooses a branch of the long chain in the test. The last column is what both
        // layouts must agree on: true if the edited entry is used as it stands, false if the file
        // is read again.
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("ascii");   // the entry written with non-ASCII and control characters escaped
        QTest::addColumn<bool>("trusted");
        QTest::newRow("as written") << "" << false << true;
        QTest::newRow("texts with quotes, backslashes, slashes, line feeds and tabs") << "texts" << false << true;
        QTest::newRow("texts escaped as \\u") << "texts" << true << true;
        QTest::newRow("a control character") << "control" << false << true;
        QTest::newRow("epoch written whole") << "whole epoch" << false << true;
        QTest::newRow("simulator speed whole") << "speed 2" << false << true;
        QTest::newRow("simulator speed a fraction") << "speed 0.5" << false << true;
        // A key nobody asked for is passed over, whereas in the next rows but two a missing or
        // mistyped one costs the whole entry.
        QTest::newRow("a summary key more") << "key more" << false << true;
        QTest::newRow("no simulator speed") << "no speed" << false << false;
        QTest::newRow("stamp written as a real") << "real stamp" << false << false;
        QTest::newRow("batch number written as a real") << "real batch" << false << false;
        QTest::newRow("summary of another file") << "other path" << false << false;
        QTest::newRow("source a number") << "source number" << false << false;
        QTest::newRow("epoch a text") << "epoch text" << false << false;
        QTest::newRow("batch numbers at the 64-bit bounds") << "batch max" << false << true;
        // The value used is the smallest 64-bit number itself, -9223372036854775808, which still
        // fits, hence true. The next row goes one past the largest and no longer fits.
        QTest::newRow("batch number below 64 bits") << "batch min" << false << true;
        QTest::newRow("batch number past 64 bits") << "batch past" << false << false;
        QTest::newRow("batch number with an exponent") << "batch exponent" << false << false;
        QTest::newRow("escapes and Korean at every place of eight bytes") << "every place" << false << true;
    }
    void own_layout_entry_reads_as_any_layout()
    {
        QFETCH(QString, edit);
        QFETCH(bool, ascii);
        QFETCH(bool, trusted);
        Folders f;
        // `cached` is left unchanged as the record of what the archive wrote; the edits below go
        // into copies.
        const auto [cached, key] = cache_of_two_logs(f);
        QCOMPARE(cached["files"].size(), std::size_t(2));
        Json entry = cached["files"][key];
        // A reference into `entry`: edits to `s` change the summary inside the entry, while edits
        // to the stamp or the source go to `entry` itself.
        Json& s = entry["summary"];
        if (edit == "texts") {
            s["notes"] = "line one\nline \"two\"\t/ \\ 끝";
            s["title"] = "제목 \\\"}";
        } else if (edit == "control") {
            s["notes"] = std::string("bell \x07 here");
        } else if (edit == "whole epoch") {
            // An integer where the archive writes a real. The value is the log's own 1.5e9, so the
            // entry is used and gives the same row.
            s["epoch"] = std::int64_t(1500000000);
        } else if (edit == "speed 2") {
            s["simulator_speed"] = 2;
        } else if (edit == "speed 0.5") {
            s["simulator_speed"] = 0.5;
        } else if (edit == "key more") {
            s["extra"] = "x";
        } else if (edit == "no speed") {
            s.erase("simulator_speed");
        } else if (edit == "real stamp") {
            // Nanosecond stamps need more than the 53 bits a double keeps exactly, so a stamp
            // written as a real may no longer name the same time. It is refused for its kind, even
            // if the value happens to survive.
            entry["mtime_ns"] = double(entry["mtime_ns"].get<std::int64_t>());
        } else if (edit == "real batch") {
            s["batch_number"] = 0.0;
        } else if (edit == "other path") {
            // As with the forged summary earlier: the path in the summary has to be the path the
            // entry is stored under.
            s["path"] = "/elsewhere/c.ktlog";
        } else if (edit == "source number") {
            entry["source"] = 1;
        } else if (edit == "epoch text") {
            s["epoch"] = "1500000000";
        } else if (edit == "batch max") {
            s["batch_number"] = std::numeric_limits<std::int64_t>::max();
        } else if (edit == "batch min") {
            s["batch_number"] = std::numeric_limits<std::int64_t>::min();
        } else if (edit == "batch past") {
            // Computed without sign, because adding one to the signed maximum would overflow. The
            // result is 9223372036854775808, one more than the row can hold.
            s["batch_number"] = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
        } else if (edit == "batch exponent") {
            // This literal is a double. Although it equals 1000, a batch number has to be written
            // as an integer, so the entry is refused.
            s["batch_number"] = 1e3;
        } else if (edit == "every place") {
            // Each text with a quote, a backslash and a Korean letter after 0 to 17 plain bytes.
            std::string notes, title;
            // Plain runs of 0 to 17 bytes cover each remainder of eight at least twice, so a
            // reader that takes eight bytes at a time meets an escape or a multi-byte letter at
            // each place within its step.
            for (int k = 0; k < 18; ++k) {
                notes += std::string(std::size_t(k), 'n') + "\"\\끝,";
                title += std::string(std::size_t(k), 't') + "가";
            }
            s["notes"] = notes;
            s["title"] = title;
            // The escaped quote is the last character of the text, directly before the quote that
            // closes it; a reader must not take the first for the second.
            s["coffee"] = std::string(17, 'c') + "\"";
        }
        JsonLayout own;   // the archive's: one line, ", " and ": "
        own.allow_nan = false;
        own.ensure_ascii = ascii;
        Json files = cached["files"];
        files[key] = entry;
        // Only c's entry is written with `own`, passed as the odd text, so `ascii` changes this
        // entry and leaves d's in the plain layout.
        const std::string own_text = cache_text(files, key, json_dumps(entry, own));
        JsonLayout indented;
        indented.indent = 2;
        indented.ensure_ascii = ascii;
        // The same data with line breaks and indents, which no longer fits the one-line layout.
        // What the archive makes of this text is the yardstick for the other.
        const std::string any_text = json_dumps(Json{{"version", 1}, {"files", files}}, indented);
        // Only d is garbled. c has to stay readable, as in the rows expected false its row comes
        // from the file.
        garble_keeping_stamp({f.roasts / "d.ktlog"});
        std::vector<LogMetadata> rows[2];
        int writes[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            // The cache is written anew in each round, because the first scan may already have
            // replaced it with a corrected one.
            archive_write_text(f.cache, k == 0 ? own_text : any_text);
            LogArchive a = f.archive();
            rows[k] = a.scan();
            writes[k] = a.cache_writes();
        }
        QCOMPARE(rows[0].size(), std::size_t(2));
        QVERIFY(rows[0] == rows[1]);
        QCOMPARE(writes[0], writes[1]);
        // Trusted, the row is the entry's (its edited texts); read again, the file's.
        QCOMPARE(rows[0][0].title == QStringLiteral("c"), !trusted || (edit != "texts" && edit != "every place"));
        // An entry that is used leaves the cache as it is, the unknown key of "key more" included.
        // A refused one is replaced by the file's row, which takes one write.
        QCOMPARE(writes[0], trusted ? 0 : 1);
    }

    // An entry in the archive's layout with a text that is no UTF-8 is not trusted, wherever the bad bytes
    // stand in it and whether it has escapes: its file is read again.
    void own_layout_entry_with_bytes_no_utf8_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("text");   // "@" stands for the bad bytes
        // The rows vary how much good text precedes the bad bytes: none, more than eight, and,
        // further down, a run that ends exactly at the closing quote, multi-byte letters, and an
        // escape.
        QTest::newRow("title, first of eight bytes") << "title" << QByteArray("@title");
        QTest::newRow("title, past eight bytes") << "title" << QByteArray("a longer title @ here");
        QTest::newRow("title, at its end") << "title" << QByteArray("0123456789@");
        QTest::newRow("title after Korean") << "title" << QByteArray("가나다라마바@");
        QTest::newRow("notes with an escape") << "notes" << QByteArray("line\\none @ two");
        QTest::newRow("roast id") << "roast_id" << QByteArray("@");
    }
    void own_layout_entry_with_bytes_no_utf8()
    {
        QFETCH(QString, field);
        QFETCH(QByteArray, text);
        Folders f;
        const auto [cached, key] = cache_of_two_logs(f);
        QCOMPARE(cached["files"].size(), std::size_t(2));
        Json files = cached["files"];
        // A plain placeholder goes through json_dumps in place of the bad bytes; they are put in
        // afterwards, in the finished text, where nothing checks them.
        files[key]["summary"][field.toStdString()] = "MARK";
        std::string entry = json_dumps(files[key]);
        std::string bad = text.toStdString();
        // 0xC3 announces a two-byte letter, but 0x28 is an ordinary opening bracket and not a
        // continuation byte.
        bad.replace(bad.find('@'), 1, "\xc3\x28");   // a lead byte and no continuation
        // The replacement happens in the dumped text, so the backslash and n in the notes row are
        // a JSON escape there and not a line feed.
        entry.replace(entry.find("MARK"), 4, bad);
        archive_write_text(f.cache, cache_text(files, key, entry));
        garble_keeping_stamp({f.roasts / "d.ktlog"});
        LogArchive again = f.archive();
        // d can only come from the cache and c only from its file, so one entry with bad bytes
        // does not cost the other.
        QCOMPARE(titles(again.scan()), (QStringList{"c", "d"}));
        QCOMPARE(again.cache_writes(), 1);
    }

    // A scan asked for the rows' filter keys gives those of each row it returns: read, from the cache, cancelled.
    void scan_gives_each_rows_filter_keys()
    {
        Folders f;
        write_log(f.roasts / "a.ktlog", titled(QStringLiteral("Alpha"), 1.6e9));
        write_log(f.roasts / "b.ktlog", titled(QStringLiteral("베타 Beta"), 1.7e9));
        write_log(f.roasts / "c.ktlog", titled(QStringLiteral("Gamma"), 1.5e9));
        // Gives for each key set the first line of its text, which is the folded title, and 1 if
        // all its fields equal what filter_keys makes of the row at the same place. It runs over
        // the keys and not the rows, so a key set too many shows up as an extra part.
        const auto keys_of = [](const std::vector<LogMetadata>& rows, const std::vector<FilterKeys>& keys) {
            QStringList out;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const FilterKeys want = i < rows.size() ? filter_keys(rows[i]) : FilterKeys{};
                const FilterKeys& k = keys[i];
                out << QStringLiteral("%1:%2").arg(k.text.section(QLatin1Char('\n'), 0, 0)).arg(k.text == want.text && k.coffee == want.coffee && k.roaster == want.roaster &&
                                                                       k.batch == want.batch && k.simulator == want.simulator);
            }
            return out.join('|');
        };
        // The rows' order, newest first (1.7e9, 1.6e9, 1.5e9), with titles in lower case as the
        // filter compares them.
        const QString want = QStringLiteral("베타 beta:1|alpha:1|gamma:1");
        std::vector<FilterKeys> keys;
        LogArchive a = f.archive();
        const auto read = a.scan(nullptr, {}, {}, &keys);
        QCOMPARE(keys_of(read, keys), want);
        // A new archive, so its rows come from the cache file; their keys must be the same as for
        // rows read from the logs.
        LogArchive b = f.archive();
        const auto cached = b.scan(nullptr, {}, {}, &keys);
        QVERIFY(cached == read);
        QCOMPARE(keys_of(cached, keys), want);
        CancelFlag cancel;
        cancel.set();
        // `keys` still holds three entries from the scan before. A cancelled scan returns no rows,
        // so it has to empty the keys too, or they would no longer belong to the rows.
        QVERIFY(b.scan(&cancel, {}, {}, &keys).empty());
        QVERIFY(keys.empty());
    }

    // A cache file naming the same files in another order is written again in the order of the listing.
    void cache_in_another_order_is_rewritten()
    {
        Folders f;
        write_log(f.roasts / "a.ktlog", titled(QStringLiteral("a"), 1.7e9));
        write_log(f.roasts / "b.ktlog", titled(QStringLiteral("b"), 1.6e9));
        {
            LogArchive a = f.archive();
            a.scan();
        }
        const Json files = json_parse(read_file(f.cache))["files"];
        Json reversed = Json::object();
        std::vector<std::string> keys;
        // Json keeps keys in the order they were inserted; the reversal and the comparison of
        // bytes below both rest on that.
        for (const auto& [key, value] : files.items()) keys.push_back(key);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) reversed[*k] = files[*k];
        archive_write_text(f.cache, cache_text(reversed, {}, {}));
        LogArchive again = f.archive();
        QCOMPARE(titles(again.scan()), (QStringList{"a", "b"}));
        // The entries are all still valid and the rows come out the same, yet the changed order
        // alone causes one write.
        QCOMPARE(again.cache_writes(), 1);
        // Compared as text, so that it is the order in the file that is checked, and the
        // separators with it.
        QCOMPARE(read_file(f.cache), cache_text(files, {}, {}));
    }

    // Files that came or went anywhere in the listing leave every other file's entry in use, in a cache just read
    // and in one a scan keeps: the files kept are garbled (same size and time), so their rows can only come from
    // the cache, and only a new file is read. The cache is written once, then stands.
    void entries_are_found_wherever_files_come_or_go_data()
    {
        // Names and titles are the same single letters, so one list serves both to write the files
        // and to check the listing.
        QTest::addColumn<QStringList>("before");   // the logs' names (and titles) at the first scan
        QTest::addColumn<QStringList>("after");    // at the second
        // The new file pushes c and d one place back, so their entries no longer stand at their
        // files' positions.
        QTest::newRow("one added in the middle") << QStringList{"a", "c", "d"} << QStringList{"a", "b", "c", "d"};
        QTest::newRow("one removed from the middle") << QStringList{"a", "b", "c", "d"} << QStringList{"a", "c", "d"};
        QTest::newRow("one added at the end") << QStringList{"a", "b"} << QStringList{"a", "b", "c"};
        QTest::newRow("one removed at the end") << QStringList{"a", "b", "c"} << QStringList{"a", "b"};
        // The number of files stays three while b and c each move one place, so counting alone
        // would not notice that anything changed.
        QTest::newRow("one added first, one removed last") << QStringList{"b", "c", "d"} << QStringList{"a", "b", "c"};
    }
    void entries_are_found_wherever_files_come_or_go()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        Folders f;
        const auto path = [&](const QString& name) { return f.roasts / (name.toStdString() + ".ktlog"); };
        // Newest first is the names' order.
        const auto epoch = [](const QString& name) { return 1.7e9 - name.at(0).unicode(); };
        // The epoch falls with the letter: 'a' is 97 and gives 1699999903, 'b' gives one second
        // less. The alphabet is therefore the listing's order, and each list can be compared as it
        // stands.
        for (const QString& name : before) write_log(path(name), titled(name, epoch(name)));
        // This archive lives on while the files change and keeps its cache in memory; `fresh`
        // below reads the cache from the file. Both must find the entries that moved.
        LogArchive kept = f.archive();
        QCOMPARE(titles(kept.scan()), before);
        std::vector<fs::path> garbled;
        // Files that stay are garbled, the others removed. The new files are written only after
        // the garbling, since they are the ones that have to be read.
        for (const QString& name : before) {
            if (after.contains(name)) garbled.push_back(path(name));
            else fs::remove(path(name));
        }
        garble_keeping_stamp(garbled);
        for (const QString& name : after)
            if (!before.contains(name)) write_log(path(name), titled(name, epoch(name)));
        LogArchive fresh = f.archive();
        QCOMPARE(titles(fresh.scan()), after);
        // `fresh` saves the changed listing once. `kept` has already saved its first scan and now
        // saves its own change too, hence two for it.
        QCOMPARE(fresh.cache_writes(), 1);
        QCOMPARE(titles(kept.scan()), after);
        QCOMPARE(kept.cache_writes(), 2);
        // Nothing has changed since, so another scan by either archive must leave its counter
        // where it was.
        for (LogArchive* a : {&fresh, &kept}) {
            QCOMPARE(titles(a->scan()), after);
            QCOMPARE(a->cache_writes(), a == &fresh ? 1 : 2);
        }
        LogArchive again = f.archive();
        QCOMPARE(titles(again.scan()), after);
        QCOMPARE(again.cache_writes(), 0);
    }

    // A cache that names a file twice (not one the archive wrote) lists the file once, as its first entry has it.
    void file_named_twice_keeps_its_first_entry_data()
    {
        // The forged entry differs from the real one in its title alone, so the title listed tells
        // which of the two was used.
        QTest::addColumn<QString>("where");   // where the other entry stands
        QTest::addColumn<QString>("title");   // the title listed
        QTest::newRow("right after the first") << "after" << "a";
        QTest::newRow("at the end") << "end" << "a";
        QTest::newRow("before the first") << "before" << "forged";
        QTest::newRow("before the first, after a gone file") << "gone" << "forged";
    }
    void file_named_twice_keeps_its_first_entry()
    {
        QFETCH(QString, where);
        QFETCH(QString, title);
        Folders f;
        const std::vector<fs::path> logs{f.roasts / "a.ktlog", f.roasts / "b.ktlog"};
        write_log(logs[0], titled(QStringLiteral("a"), 1.7e9));
        write_log(logs[1], titled(QStringLiteral("b"), 1.6e9));
        {
            LogArchive a = f.archive();
            QCOMPARE(titles(a.scan()), (QStringList{"a", "b"}));
        }
        const Json files = json_parse(read_file(f.cache))["files"];
        const std::string a_key = fs::canonical(logs[0]).string(), b_key = fs::canonical(logs[1]).string();
        // A copy with the same stamp, size and path, so nothing but its place in the file decides
        // between it and the real entry.
        Json forged = files[a_key];
        forged["summary"]["title"] = "forged";
        const auto entry = [](const std::string& key, const Json& value) { return json_dumps(Json(key)) + ": " + json_dumps(value); };
        // The entries are joined as text because a Json object holds a key only once and could not
        // express the repetition.
        std::vector<std::string> parts{entry(a_key, files[a_key]), entry(b_key, files[b_key])};
        const std::string twice = entry(a_key, forged);
        if (where == "after") parts.insert(parts.begin() + 1, twice);
        else if (where == "end") parts.push_back(twice);
        else parts.insert(parts.begin(), twice);   // "before", "gone"
        // Inserted last and at the front, which gives the order gone file, forged a, real a, b:
        // the reader has to get past an entry with no file before it meets the repeated one.
        if (where == "gone") parts.insert(parts.begin(), entry("/gone/x.ktlog", files[b_key]));
        std::string text = "{\"version\": 1, \"files\": {";
        for (std::size_t k = 0; k < parts.size(); ++k) text += (k ? ", " : "") + parts[k];
        archive_write_text(f.cache, text + "}}");
        // Both logs become garbage, so a title can only come from one of the cache's entries.
        garble_keeping_stamp(logs);
        LogArchive again = f.archive();
        QCOMPARE(titles(again.scan()), (QStringList{title, "b"}));
    }

    // The cache is trusted only for a file of the same time and size.
    void changed_files_are_read_again_data()
    {
        // The two rows change one half of the stamp each; either half alone must be enough to have
        // the file read again.
        QTest::addColumn<bool>("sameTime");
        QTest::addColumn<bool>("sameSize");
        QTest::newRow("rewritten with the same time, another size") << true << false;
        QTest::newRow("touched, same size") << false << true;
    }
    void changed_files_are_read_again()
    {
        QFETCH(bool, sameTime);
        QFETCH(bool, sameSize);
        Folders f;
        const fs::path file = f.roasts / "a.ktlog";
        write_log(file, titled(QStringLiteral("before")));
        const auto time = fs::last_write_time(file);
        const auto size = fs::file_size(file);
        LogArchive a = f.archive();
        QCOMPARE(titles(a.scan()), QStringList{"before"});
        // "before" and "after!" both have six letters, so the file keeps its size; the other title
        // makes it longer. The check that follows confirms this before anything is concluded from
        // it.
        write_log(file, titled(sameSize ? QStringLiteral("after!") : QStringLiteral("after, and longer")));
        QCOMPARE(fs::file_size(file) == size, sameSize);
        // The time is set in both cases. Put back exactly, only the size can tell; moved five
        // seconds on, the difference holds even where file times are coarse.
        fs::last_write_time(file, sameTime ? time : time + std::chrono::seconds(5));
        const auto rows = a.scan();
        QCOMPARE(titles(rows), QStringList{sameSize ? "after!" : "after, and longer"});
        // The size in the row belongs to the new content, not to the entry that was dropped.
        QCOMPARE(rows[0].size, std::int64_t(fs::file_size(file)));
    }

    // Rows listed before their hashes: the scan ends with the rows and the cache file a scan that hashed as it
    // listed gives, also for a file changed between its listing and its hashing.
    void listed_rows_are_hashed_before_the_scan_ends_data()
    {
        // What happens to r3 in the gap between being listed and being hashed. The rows cover a
        // change seen by time, one seen by size, a file that is gone and one that no longer
        // parses.
        QTest::addColumn<QString>("between");
        QTest::newRow("nothing changes") << "";
        QTest::newRow("a file rewritten, same size") << "rewritten";
        QTest::newRow("a file rewritten longer, its old time") << "longer";
        QTest::newRow("a file removed") << "removed";
        QTest::newRow("a file no longer a log") << "garbled";
    }
    void listed_rows_are_hashed_before_the_scan_ends()
    {
        QFETCH(QString, between);
        Folders f;
        // r5 has the latest epoch and is listed first, r0 the earliest of the roasts, and the
        // library's log comes last.
        for (int i = 0; i < 6; ++i) write_log(f.roasts / ("r" + std::to_string(i) + ".ktlog"), titled(QString::number(i), 1.7e9 + i));
        write_log(f.refs / "ref.ktlog", titled(QStringLiteral("ref"), 1.6e9));
        const fs::path changed = f.roasts / "r3.ktlog";
        const auto time = fs::last_write_time(changed);
        std::vector<LogMetadata> shown;
        LogArchive a = f.archive();
        std::vector<FilterKeys> shown_keys;
        // This third argument is called once the rows are known and before their hashes are.
        // Changing the file inside it places the change exactly between the two steps, with no
        // timing involved.
        const auto rows = a.scan(nullptr, {}, [&](std::vector<LogMetadata> listed, std::vector<FilterKeys> keys) {
            shown = std::move(listed);
            shown_keys = std::move(keys);
            // Nothing may be saved yet, as rows without a hash would otherwise reach the cache
            // file. In a lambda a failing QCOMPARE only leaves the lambda, while the test is still
            // marked as failed.
            QCOMPARE(a.cache_writes(), 0);
            if (between == "rewritten") {
                // A one-letter title keeps the size. The new epoch of 1.5e9 is older than the
                // library log's 1.6e9, so this row also has to move from the middle of the list to
                // its end.
                write_log(changed, titled(QStringLiteral("x"), 1.5e9));
            } else if (between == "longer") {
                write_log(changed, titled(QStringLiteral("a longer title"), 1.5e9));
                // The old time is put back, so only the size shows that the file is a different
                // one.
                fs::last_write_time(changed, time);
            } else if (between == "removed") {
                fs::remove(changed);
            } else if (between == "garbled") {
                // A mapping that breaks off: the file is still there but gives no row, so a row
                // already shown has to disappear from the result.
                archive_write_text(changed, "{'timex': [1, 2");
            }
        });
        // Six roasts and the library's log.
        QCOMPARE(shown.size(), std::size_t(7));
        for (const LogMetadata& r : shown) QVERIFY(r.sha256.isEmpty());
        // Each listed row comes with its own filter keys.
        QCOMPARE(shown_keys.size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) QCOMPARE(shown_keys[i].text, filter_keys(shown[i]).text);
        // What a scan that hashed as it listed makes of the files as they are now.
        const fs::path other_cache = f.root / "other-cache.json";
        // A second archive over the same folders with a cache of its own, so nothing the first one
        // learned can reach the result it is compared with.
        LogArchive whole(f.roasts, f.refs, f.imported, other_cache);
        const auto expected = whole.scan();
        QCOMPARE(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i].path, expected[i].path);
            QCOMPARE(rows[i].title, expected[i].title);
            QCOMPARE(rows[i].size, expected[i].size);
            // Worked out from the file as it is now: a hash of the content at listing time would
            // fail here for the changed file.
            QCOMPARE(rows[i].sha256, QString::fromStdString(sha(read_file(to_path(rows[i].path)))));
            QVERIFY(rows[i] == expected[i]);
        }
        QCOMPARE(a.cache_writes(), 1);
        // Equal bytes mean that the second path through the scan leaves no trace in the cache: the
        // same entries, the same order and the same stamps.
        QCOMPARE(read_file(f.cache), read_file(other_cache));
        // Listed again from the cache alone.
        garble_keeping_stamp({f.roasts / "r0.ktlog"});
        LogArchive again = f.archive();
        // r0 is garbage by now, so its title proves that the cache was saved with complete
        // entries.
        QCOMPARE(titles(again.scan()), titles(expected));
    }

    // An import right after a first scan that listed its rows before their hashes knows the scanned content,
    // also when that scan was cancelled while it hashed.
    void import_after_a_listed_scan_knows_its_content_data()
    {
        QTest::addColumn<bool>("cancelWhileHashing");
        QTest::newRow("the scan ended") << false;
        QTest::newRow("the scan cancelled while hashing") << true;
    }
    void import_after_a_listed_scan_knows_its_content()
    {
        QFETCH(bool, cancelWhileHashing);
        Folders f;
        for (int i = 0; i < 4; ++i) write_log(f.roasts / ("r" + std::to_string(i) + ".ktlog"), titled(QString::number(i), 1.7e9 + i));
        // A byte-for-byte copy of r2 under another name, which only its hash can give away as
        // known.
        fs::copy_file(f.roasts / "r2.ktlog", f.outside / "copy.ktlog");
        LogArchive a = f.archive();
        CancelFlag cancel;
        std::size_t shown = 0;
        // The flag is set after the rows have been listed and before they are hashed. The scan
        // then returns nothing and saves nothing, but the archive object goes on to the import.
        const auto rows = a.scan(&cancel, {}, [&](std::vector<LogMetadata> listed, std::vector<FilterKeys>) {
            shown = listed.size();
            if (cancelWhileHashing) cancel.set();
        });
        QCOMPARE(shown, std::size_t(4));
        QCOMPARE(rows.size(), cancelWhileHashing ? std::size_t(0) : std::size_t(4));
        QCOMPARE(a.cache_writes(), cancelWhileHashing ? 0 : 1);
        // The import is called without the flag, so it runs to its end and must have r2's hash by
        // then, whether the scan worked it out or was stopped before.
        const auto results = a.import_logs({f.outside / "copy.ktlog"});
        QCOMPARE(results_text(results), QStringLiteral("건너뜀:이미 불러온 로그 (SHA-256 중복)"));
        QVERIFY(!fs::exists(f.imported / "copy.ktlog"));
    }

    // The cache only saves reading files again: a cache file that cannot be written leaves the listing and
    // the import whole, and is told once until a write succeeds again.
    void unwritable_cache_data()
    {
        // Two causes for one outcome: an obstacle in the file system itself, and a write function
        // that throws.
        QTest::addColumn<bool>("folder");
        QTest::newRow("a folder in its place") << true;
        QTest::newRow("writes fail") << false;
    }
    void unwritable_cache()
    {
        QFETCH(bool, folder);
        Folders f;
        write_log(f.roasts / "a.ktlog", titled(QStringLiteral("a")));
        write_log(f.outside / "b.ktlog", titled(QStringLiteral("b"), 1.8e9));
        if (folder) {
            // The folder holds a file, so it cannot simply be replaced by a renamed file, and its
            // content must still be there at the end.
            fs::create_directories(f.cache);
            archive_write_text(f.cache / "mine.txt", "kept");
        }
        bool fail = !folder;
        ArchiveFileOps ops;
        ops.write_atomic = [&](const fs::path& p, std::string_view bytes) {
            // Only the cache's path fails. The copy and the index go through the same function and
            // still succeed, as the import further down needs.
            if (fail && p == f.cache) throw FileError(QStringLiteral("파일을 저장하지 못했습니다"), "read-only file system");
            atomic_bytes(p, bytes);
        };
        LogArchive a = f.archive(ops);
        QCOMPARE(titles(a.scan()), QStringList{"a"});
        auto notices = a.take_notices();
        QCOMPARE(notices.size(), std::size_t(1));
        QCOMPARE(QString::fromUtf8(notices[0].text), QString::fromUtf8(NOTICE_CACHE_UNSAVED));
        QCOMPARE(notices[0].file, QStringLiteral("analysis-cache.json"));
        // The cause is the second argument of the FileError thrown above. With a folder in the way
        // it is the system's own wording, so it is not compared.
        if (!folder) QCOMPARE(notices[0].cause, QStringLiteral("read-only file system"));
        QCOMPARE(a.import_logs({f.outside / "b.ktlog"}).at(0).status, QStringLiteral("불러옴"));
        // b was recorded at 1.8e9 and stands ahead of a. Listing and import both work while each
        // attempt to save the cache fails.
        QCOMPARE(titles(a.scan()), (QStringList{"b", "a"}));
        // The cache could not be saved in these calls either, but that has been told once already.
        // Taking the notices does not start the telling anew; only a write that succeeds does.
        QVERIFY(a.take_notices().empty());
        // Failed attempts are not counted.
        QCOMPARE(a.cache_writes(), 0);
        if (folder) {
            QCOMPARE(read_file(f.cache / "mine.txt"), std::string("kept"));
            return;
        }
        fail = false;
        // No file changed since the last scan, yet this one writes: what could not be saved before
        // is still waiting.
        a.scan();
        QCOMPARE(a.cache_writes(), 1);
        QVERIFY(a.take_notices().empty());
        fail = true;
        // A new log gives the next scan something to save, without which the renewed failure would
        // not be met.
        write_log(f.roasts / "c.ktlog", titled(QStringLiteral("c"), 1.9e9));
        QCOMPARE(titles(a.scan()), (QStringList{"c", "b", "a"}));
        // The write that succeeded in between ended the silence, so this failure is told again.
        QCOMPARE(a.take_notices().size(), std::size_t(1));
    }

    void cancel_and_bounded_progress()
    {
        Folders f;
        const RoastLog base = titled(QStringLiteral("x"));
        for (int i = 0; i < 120; ++i) {
            RoastLog log = base;
            // Each copy gets an id of its own, or all 120 logs would carry that of `base`.
            log.roast_id = new_roast_id();
            write_log(f.roasts / ("l" + std::to_string(i) + ".ktlog"), log);
        }
        LogArchive a = f.archive();
        std::vector<std::array<std::int64_t, 2>> reports;
        const auto rows = a.scan(nullptr, [&](std::int64_t d, std::int64_t t, const QString& s) {
            QCOMPARE(s, QStringLiteral("기록 탐색"));
            reports.push_back({d, t});
        });
        QCOMPARE(rows.size(), std::size_t(120));
        // At most 13 reports for 120 files: progress is thinned out and not sent for each file, so
        // a receiver that redraws a window is not flooded.
        QVERIFY(!reports.empty() && reports.size() <= 13);
        // Counting starts at 1 of 120, and the last report has to reach the total, or a progress
        // bar would stop short of its end.
        QCOMPARE(reports.front(), (std::array<std::int64_t, 2>{1, 120}));
        QCOMPARE(reports.back(), (std::array<std::int64_t, 2>{120, 120}));

        const std::string cache_before = read_file(f.cache);
        // Five files fewer, so a scan that ran to its end would have to change the cache. Only
        // then does the unchanged cache file below prove something about the cancel.
        for (int i = 0; i < 5; ++i) fs::remove(f.roasts / ("l" + std::to_string(i) + ".ktlog"));
        CancelFlag cancel;
        int seen = 0;
        const auto none = a.scan(&cancel, [&](std::int64_t, std::int64_t, const QString&) {
            ++seen;
            cancel.set();
        });
        QVERIFY(none.empty());
        // The flag is set within the first report, and no other report follows it.
        QCOMPARE(seen, 1);
        QCOMPARE(read_file(f.cache), cache_before);
        // The in-memory cache is kept too: the next complete scan writes the change.
        QCOMPARE(a.scan().size(), std::size_t(115));
    }

    // A file reached twice, through a link or a folder named for two sources, is listed once, by its first listing.
    void each_file_is_listed_once_data()
    {
        // The sources expected tell which of the two ways to the file counted, as the row takes
        // its source from the folder through which the file was reached first.
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QStringList>("sources");
        QTest::newRow("an own link to an imported copy") << "own link" << QStringList{"own", "own"};
        QTest::newRow("a link beside its target") << "link beside" << QStringList{"own", "imported"};
        QTest::newRow("the roasts folder as the library") << "same folder" << QStringList{"own", "own"};
    }
    void each_file_is_listed_once()
    {
        QFETCH(QString, layout);
        QFETCH(QStringList, sources);
        Folders f;
        const bool same = layout == "same folder";
        // In the last layout b lies in the roasts folder itself, which is then named as the
        // library as well.
        const fs::path b = (same ? f.roasts : f.imported) / "b.ktlog";
        fs::create_directories(f.imported);
        write_log(f.roasts / "a.ktlog", titled(QStringLiteral("a"), 1.7e9));
        write_log(b, titled(QStringLiteral("b"), 1.6e9));
        if (layout == "own link") fs::create_symlink(b, f.roasts / "link.ktlog");
        if (layout == "link beside") fs::create_symlink(b, f.imported / "c.ktlog");
        // The same folder is passed as roasts and as library. Each file in it comes up twice and
        // must keep the source "own" of its first listing.
        LogArchive a = same ? LogArchive(f.roasts, f.roasts, f.imported, f.cache) : f.archive();
        const auto rows = a.scan();
        QStringList got;
        for (const auto& r : rows) got << r.source;
        // In the layout "own link" b itself lies in the imported folder but counts as own, because
        // the link among the roasts is met first.
        QCOMPARE(got, sources);
        QCOMPARE(titles(rows), (QStringList{"a", "b"}));
        // The row carries the path of the real file, never that of the link, so both ways lead to
        // the same cache key.
        QCOMPARE(rows[1].path, QString::fromStdString(fs::canonical(b).string()));
    }

    // One readable log among files that each break the reading in a different way. The scan must
    // list the good one, warn about others by path and neither throw nor run out of stack or
    // memory.
    void adversarial_files_are_skipped()
    {
        Folders f;
        write_log(f.roasts / "good.ktlog", titled(QStringLiteral("good")));
        std::string deep;
        // Each round opens a mapping and a list, so the text ends 200000 levels deep and closes
        // none. A parser that calls itself for each level without a limit would overflow the
        // stack.
        for (int i = 0; i < 100000; ++i) deep += "{'a': [";
        archive_write_text(f.roasts / "deep.ktlog", deep);
        // 0xE9 is the last letter of the word in Latin-1; followed by a quote it is no UTF-8.
        archive_write_text(f.roasts / "latin1.alog", "{'title': 'caf\xE9'}");
        archive_write_text(f.roasts / "empty.alog", "");
        archive_write_text(f.roasts / "garbage.ktlog", "\x00\x01\x02 not a log");
        // 200 MB without writing 200 MB: a sparse file.
        const fs::path big = f.roasts / "big.ktlog";
        archive_write_text(big, "{");
        // truncate() lengthens the file to 209715200 bytes, and the part after the brace is a hole
        // that reads as zeros. The scan sees the full size while hardly any disk space is used.
        QCOMPARE(::truncate(big.c_str(), off_t(200) << 20), 0);
        // Capturing starts before the scan, since the warnings are given while it runs.
        LogCapture capture;
        LogArchive a = f.archive();
        QCOMPARE(titles(a.scan()), QStringList{"good"});
        for (const char* name : {"deep.ktlog", "latin1.alog", "big.ktlog", "garbage.ktlog"})
            QVERIFY2(capture.contains(LogLevel::WARNING, std::string("기록을 읽지 못해 건너뜁니다: ") +
                                                             fs::canonical(f.roasts / name).string()),
                     name);
        // Each stays remembered as unusable.
        const Json cache = json_parse(read_file(f.cache));
        QVERIFY(cache["files"][fs::canonical(big).string()]["summary"].is_null());
    }

    void dates_fall_back_to_the_file_time()
    {
        Folders f;
        const fs::path p = f.roasts / "tz.ktlog";
        // 90000 seconds are 25 hours, more than a day and so no possible offset. The epoch in the
        // file is valid in itself, but the row takes the file's time all the same.
        archive_write_text(p, log_text(titled(QStringLiteral("tz"), 1714555800.0), [](Json& m) { m["roasttzoffset"] = 90000; }));
        const LogMetadata row = LogMetadata::read(p, QStringLiteral("own"));
        QCOMPARE(row.epoch, double(row.mtime_ns) / 1e9);
        // The file's time is turned into a date in UTC, so the result does not depend on the time
        // zone of the machine running the test.
        QCOMPARE(row.date, QDateTime::fromSecsSinceEpoch(std::int64_t(row.epoch), Qt::UTC).date().toString(Qt::ISODate));
        // No epoch in the file at all: the file time, not the time of reading.
        const fs::path q = f.roasts / "noepoch.ktlog";
        archive_write_text(q, log_text(titled(QStringLiteral("e")), [](Json& m) { m.erase("roastepoch"); }));
        // The first pair is the access time, left alone by UTIME_OMIT; the second sets the time of
        // change to 1000000000 seconds and 500 nanoseconds.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 500}};
        QCOMPARE(::utimensat(AT_FDCWD, q.c_str(), times, 0), 0);
        const LogMetadata old = LogMetadata::read(q, QStringLiteral("own"));
        // 1000000000000000500: the 500 nanoseconds must survive, so the stamp cannot have passed
        // through a double. The second 1000000000 falls on 2001-09-09 in UTC.
        QCOMPARE(old.mtime_ns, std::int64_t(1000000000) * 1000000000 + 500);
        QCOMPARE(old.date, QStringLiteral("2001-09-09"));
    }

    void filters_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("match");
        // An empty field sets no condition.
        QTest::newRow("empty") << "text" << "" << true;
        QTest::newRow("text in notes, case folded") << "text" << "WASHED" << true;
        QTest::newRow("text in title") << "text" << "아침" << true;
        QTest::newRow("text not across fields") << "text" << "배치케냐" << false;
        QTest::newRow("coffee") << "coffee" << "kenya" << true;
        QTest::newRow("roaster") << "roaster" << "rig 5" << true;
        QTest::newRow("roaster miss") << "roaster" << "probat" << false;
        // The batch is matched as it is shown, prefix and number together, and in any letter case:
        // "k12" finds K and 12.
        QTest::newRow("batch") << "batch" << "k12" << true;
        QTest::newRow("source") << "source" << "own" << true;
        QTest::newRow("other source") << "source" << "imported" << false;
        // Both ends of the range belong to it: the day itself matches as start and as end, and one
        // day past it on either side does not.
        QTest::newRow("start on the day") << "start" << "2024-05-01" << true;
        QTest::newRow("start after") << "start" << "2024-05-02" << false;
        QTest::newRow("end on the day") << "end" << "2024-05-01" << true;
        QTest::newRow("end before") << "end" << "2024-04-30" << false;
    }
    void filters()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, match);
        LogMetadata row;
        row.title = QStringLiteral("아침 배치");
        row.coffee = QStringLiteral("Kenya AA");
        row.notes = QStringLiteral("washed");
        row.roaster = QStringLiteral("Test Rig 5");
        row.batch_prefix = QStringLiteral("K");
        row.batch_number = 12;
        row.source = QStringLiteral("own");
        row.date = QStringLiteral("2024-05-01");
        ArchiveFilter q;
        // Points at the one field the table row names, so one test body serves each field. A name
        // not in the chain ends up at `end`, so a new column value needs a branch of its own.
        QString* target = field == "text" ? &q.text : field == "coffee" ? &q.coffee : field == "roaster" ? &q.roaster
                        : field == "batch" ? &q.batch : field == "source" ? &q.source : field == "start" ? &q.start : &q.end;
        *target = value;
        QCOMPARE(q.matches(row), match);
    }

    // The simulator's name was stored in the language of its recording; the listing shows it in the
    // interface language, and the roaster filter matches what is shown, so one word finds every such log.
    void roaster_filter_matches_what_is_shown_data()
    {
        // `stored` is what the log file holds, `typed` what the user enters and `shown` what the
        // listing displays. The match depends on the last two.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("match");
        const QString ko = QString::fromUtf8("시뮬레이터");
        QTest::newRow("en, stored in Korean") << "en" << ko << "Simulator" << "Simulator" << true;
        QTest::newRow("en, stored in English") << "en" << "Simulator" << "simul" << "Simulator" << true;
        // The stored word itself is typed, but the English listing does not show it, so it finds
        // nothing.
        QTest::newRow("en, Korean word typed") << "en" << ko << ko << "Simulator" << false;
        QTest::newRow("ko, stored in English") << "ko" << "Simulator" << ko << ko << true;
        QTest::newRow("ko, stored in Korean") << "ko" << ko << ko << ko << true;
        QTest::newRow("ko, English word typed") << "ko" << "Simulator" << "Simulator" << ko << false;
        // A name other than the simulator's is not translated; it is only stripped of the spaces
        // around it. "rig" matches in any letter case.
        QTest::newRow("en, another roaster as stored") << "en" << " Test Rig 5 " << "rig" << "Test Rig 5" << true;
    }
    void roaster_filter_matches_what_is_shown()
    {
        QFETCH(QString, language);
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(bool, match);
        set_language(language);
        // The language holds for the whole process and a failing QCOMPARE returns early, so the
        // guard sets Korean again on each way out. Without it the Korean messages that other tests
        // compare could come out in English.
        const auto back = qScopeGuard([] { set_language(QStringLiteral("ko")); });
        LogMetadata row;
        row.roaster = stored;
        ArchiveFilter q;
        q.roaster = typed;
        QCOMPARE(row.roaster_shown(), shown);
        QCOMPARE(q.matches(row), match);
    }

    void filter_order_and_empty_range()
    {
        std::vector<LogMetadata> rows(3);
        rows[0].epoch = 10;
        rows[0].path = "a";
        rows[1].epoch = 30;
        rows[1].path = "b";
        rows[2].epoch = 10;
        rows[2].path = "c";
        const auto sorted = filter_logs(rows, {});
        // b has the latest time. a and c share 10, and of equal times the greater path comes
        // first, so c precedes a.
        QCOMPARE(sorted[0].path + sorted[1].path + sorted[2].path, QStringLiteral("bca"));
        ArchiveFilter inverted;
        inverted.start = QStringLiteral("2024-05-02");
        inverted.end = QStringLiteral("2024-05-01");
        // The rows get a date so that the range is what rejects them: 2024-05-01 satisfies the end
        // but lies before the start of 2024-05-02. A range the wrong way round is neither swapped
        // nor an error; it matches nothing.
        for (auto& r : rows) r.date = QStringLiteral("2024-05-01");
        QVERIFY(filter_logs(rows, inverted).empty());
        // The screen's pointer listing keeps the same rows in the same order.
        const auto pointed = matching_logs(rows, {});
        QCOMPARE(pointed.size(), std::size_t(3));
        QCOMPARE(pointed[0]->path + pointed[1]->path + pointed[2]->path, QStringLiteral("bca"));
        // The result points into `rows` and holds no copies, so it is valid only as long as that
        // vector lives and does not grow.
        QVERIFY(pointed[0] == &rows[1]);
        QVERIFY(matching_logs(rows, inverted).empty());
    }

    // Logs of one time (copies, imports of the same roast) are ordered by their paths, newest first, however they
    // come: in path order as a folder lists them, the other way round, or mixed among other times.
    void filter_order_of_logs_of_one_time_data()
    {
        QTest::addColumn<QStringList>("rows");   // "<epoch>:<path>"
        QTest::addColumn<QStringList>("order");  // paths, as listed
        QTest::newRow("in path order") << QStringList{"5:/r/a", "5:/r/b", "5:/r/c"} << QStringList{"/r/c", "/r/b", "/r/a"};
        QTest::newRow("reversed") << QStringList{"5:/r/c", "5:/r/b", "5:/r/a"} << QStringList{"/r/c", "/r/b", "/r/a"};
        // The two logs of time 7 come first, /r/z ahead of /i/q; then time 5 from d down to a,
        // though given as b, d, a, c; then the single one of time 1.
        QTest::newRow("mixed") << QStringList{"5:/r/b", "7:/r/z", "5:/r/d", "5:/r/a", "1:/r/y", "5:/r/c", "7:/i/q"}
                               << QStringList{"/r/z", "/i/q", "/r/d", "/r/c", "/r/b", "/r/a", "/r/y"};
        // Whole paths are compared and not file names: each log in /r stands before any in /i,
        // although d comes after b and c.
        QTest::newRow("two folders") << QStringList{"5:/r/b", "5:/r/c", "5:/i/a", "5:/i/d"} << QStringList{"/r/c", "/r/b", "/i/d", "/i/a"};
    }
    void filter_order_of_logs_of_one_time()
    {
        QFETCH(QStringList, rows);
        QFETCH(QStringList, order);
        std::vector<LogMetadata> logs;
        for (const QString& r : rows) {
            LogMetadata m;
            // Only the part before the first colon is the time; the rest, whatever it contains, is
            // the path.
            m.epoch = r.section(':', 0, 0).toDouble();
            m.path = r.section(':', 1);
            logs.push_back(m);
        }
        QStringList listed;
        for (const LogMetadata& m : filter_logs(logs, {})) listed << m.path;
        QCOMPARE(listed, order);
        listed.clear();
        for (const LogMetadata* m : matching_logs(logs, {})) listed << m->path;
        QCOMPARE(listed, order);
        // Rows held elsewhere (the archive's cache entries) come out in the same order.
        std::vector<const LogMetadata*> held;
        // The pointers refer to elements of `logs`, which must not grow from here on, or they
        // would dangle.
        for (const LogMetadata& m : logs) held.push_back(&m);
        listed.clear();
        for (const LogMetadata& m : newest_first(held)) listed << m.path;
        QCOMPARE(listed, order);
    }

    // Thousands of rows held elsewhere are copied in order on several threads, each with its own row's keys.
    void many_rows_held_elsewhere_come_with_their_keys()
    {
        std::vector<LogMetadata> logs(5000);
        for (std::size_t i = 0; i < logs.size(); ++i) {
            LogMetadata& m = logs[i];
            // 7919 and 1000 have no common factor, so each of the 1000 times occurs exactly five
            // times among the 5000 rows, scattered over the vector. The path then has to decide
            // within each group of five.
            m.epoch = double((i * 7919) % 1000);   // many logs share a time
            m.path = QStringLiteral("/r/%1.ktlog").arg(i);
            m.title = QStringLiteral("Title %1").arg(i);
            m.coffee = QStringLiteral("Coffee %1").arg(i % 13);
            // Each third row is a simulator log under its Korean name and the others have spaces
            // around theirs, so the keys for roaster and simulator differ between neighbours and a
            // swapped set of keys would show.
            m.roaster = i % 3 ? QStringLiteral(" Roaster %1 ").arg(i % 5) : QStringLiteral("시뮬레이터");
            m.batch_prefix = QStringLiteral("B");
            m.batch_number = std::int64_t(i);
        }
        std::vector<const LogMetadata*> held;
        for (const LogMetadata& m : logs) held.push_back(&m);
        // Three leftovers in the vector: if the new keys were appended, its size would be 5003 and
        // each set would stand three places off.
        std::vector<FilterKeys> keys(3);   // replaced, not added to
        const std::vector<LogMetadata> sorted = newest_first(held, &keys);
        // filter_logs with an empty filter keeps each row and sorts it, so it is the yardstick for
        // the order produced here.
        QVERIFY(sorted == filter_logs(logs, {}));
        QCOMPARE(keys.size(), sorted.size());
        // Mismatches are counted and compared once at the end, so the loop always covers all 5000
        // rows.
        int wrong = 0;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            const FilterKeys want = filter_keys(sorted[i]);
            wrong += !(keys[i].text == want.text && keys[i].coffee == want.coffee && keys[i].roaster == want.roaster &&
                       keys[i].batch == want.batch && keys[i].simulator == want.simulator);
        }
        QCOMPARE(wrong, 0);
    }

    // The archive's files are read under a nesting cap of their own, refused with its own message.
    void capped_reader_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("outcome");
        // Three levels, the object and two lists, exactly at the cap: a depth equal to the cap is
        // still accepted.
        QTest::newRow("within the cap") << QByteArray("{\"a\": [[1]]}") << 3 << QStringLiteral("{\"a\":[[1]]}");
        QTest::newRow("past the cap") << QByteArray("{\"a\": [[[1]]]}") << 3 << QStringLiteral("nesting");
        // Four levels deep and also unfinished. The depth is what gets reported, as it is passed
        // before the text breaks off.
        QTest::newRow("past the cap and broken") << QByteArray("{\"a\": [[[1]]") << 3 << QStringLiteral("nesting");
        QTest::newRow("broken within the cap") << QByteArray("{\"a\": [1,]}") << 3 << QStringLiteral("json error");
        // The cap passed in allows 100 levels, but the reader's own limit is 64, so 65 lists fail
        // there and give its error and not the message about nesting.
        QTest::newRow("past the reader's cap of 64") << QByteArray::fromStdString(std::string(65, '[') + std::string(65, ']')) << 100
                                                      << QStringLiteral("json error");
    }
    void capped_reader()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, cap);
        QFETCH(QString, outcome);
        QString got;
        try {
            // dump() writes without spaces, which is why the expected text differs from the input
            // in its spacing.
            got = QString::fromStdString(parse_json_capped(text.toStdString(), cap).dump());
        } catch (const JsonError&) {
            got = QStringLiteral("json error");
        } catch (const FormatError& e) {
            // The message is compared as well, since it is what sets this refusal apart from other
            // FormatErrors.
            QCOMPARE(e.message(), QStringLiteral("JSON 중첩이 너무 깊습니다"));
            got = QStringLiteral("nesting");
        }
        QCOMPARE(got, outcome);
    }
};
KT_TEST_CLASS(TestArchiveScan)

class TestArchiveImport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One import call over ten paths covers each outcome: copied, skipped by content, skipped by
    // roast id, and failed. The order of the paths matters, as a file counts as known as soon as
    // an earlier one in the same call has been imported.
    void duplicates_and_names()
    {
        Folders f;
        // Already own: skipped by hash. Only in the library: imported.
        const RoastLog own = titled(QStringLiteral("own"));
        // The contrast between the next two pairs is the point: the same content among the own
        // roasts makes an import a duplicate, the same content in the library does not.
        write_log(f.roasts / "own.ktlog", own);
        fs::copy_file(f.roasts / "own.ktlog", f.outside / "own-copy.ktlog");
        write_log(f.refs / "ref.ktlog", titled(QStringLiteral("ref")));
        fs::copy_file(f.refs / "ref.ktlog", f.outside / "ref-copy.ktlog");
        // Two different files with one roastUUID; two with an invalid one.
        RoastLog twin = titled(QStringLiteral("twin"));
        // The two texts share the roast id but differ in their notes and so in their hashes. The
        // second can be recognised by its id alone.
        archive_write_text(f.outside / "t1.alog", log_text(twin));
        twin.notes = QStringLiteral("다른 내용");
        archive_write_text(f.outside / "t2.alog", log_text(twin));
        // "nope" is no UUID, so these two logs count as having no id. They must not be taken for
        // each other's duplicate because both ids are empty.
        archive_write_text(f.outside / "bad1.alog", log_text(titled(QStringLiteral("b1")), [](Json& m) { m["roastUUID"] = "nope"; }));
        archive_write_text(f.outside / "bad2.alog", log_text(titled(QStringLiteral("b2")), [](Json& m) { m["roastUUID"] = "nope"; }));
        archive_write_text(f.outside / "x.txt", "text");
        archive_write_text(f.outside / "broken.alog", "{'timex': [1, 2");
        // The same bytes twice without a usable roast id, as an older file and its backup copy.
        fs::copy_file(f.outside / "bad1.alog", f.outside / "bad1-backup.alog");

        LogArchive a = f.archive();
        // gone.alog was never written, and the backup copy comes after the file it repeats.
        const std::vector<fs::path> paths = {f.outside / "own-copy.ktlog", f.outside / "ref-copy.ktlog", f.outside / "t1.alog",
                                             f.outside / "t2.alog",        f.outside / "bad1.alog",      f.outside / "bad2.alog",
                                             f.outside / "x.txt",          f.outside / "broken.alog",    f.outside / "gone.alog",
                                             f.outside / "bad1-backup.alog"};
        const auto results = a.import_logs(paths);
        // Each path gets a result in the order given, failures included, so a caller can match the
        // two lists by position.
        QCOMPARE(results.size(), paths.size());
        QCOMPARE(results[0].status + results[0].reason, QStringLiteral("건너뜀이미 불러온 로그 (SHA-256 중복)"));
        QCOMPARE(results[1].status, QStringLiteral("불러옴"));
        QVERIFY(results[1].reason.startsWith(QStringLiteral("앱 폴더에 원본 그대로 복사")));
        QCOMPARE(results[1].source, QString::fromStdString(paths[1].string()));
        QCOMPARE(results[2].status, QStringLiteral("불러옴"));
        QCOMPARE(results[3].status + results[3].reason, QStringLiteral("건너뜀이미 있는 roast_id (roastUUID 중복)"));
        QCOMPARE(results[4].status, QStringLiteral("불러옴"));
        QCOMPARE(results[5].status, QStringLiteral("불러옴"));
        QCOMPARE(results[6].status + results[6].reason, QStringLiteral("실패.ktlog·.alog 파일만 불러올 수 있습니다"));
        QCOMPARE(results[7].status, QStringLiteral("실패"));
        QCOMPARE(results[8].status, QStringLiteral("실패"));
        // Without a usable id, only the hash identifies the backup, and it equals that of a file
        // imported a moment earlier in the same call.
        QCOMPARE(results[9].status + results[9].reason, QStringLiteral("건너뜀이미 불러온 로그 (SHA-256 중복)"));

        // The copy is the source's bytes unchanged, and the index says where it came from.
        const fs::path copy = results[2].destination.toStdString();
        QCOMPARE(read_file(copy), read_file(f.outside / "t1.alog"));
        const Json index = a.index();
        // The four are ref-copy, t1, bad1 and bad2. Skipped and failed files get no entry.
        QCOMPARE(index.size(), std::size_t(4));
        std::size_t copies = 0;
        // The index lies in the same folder but has no log extension, so only the copies are
        // counted. There must be as many of them as entries: no copy left over from a skipped or
        // failed file.
        for (const auto& e : fs::directory_iterator(f.imported)) copies += is_log_extension(e.path());
        QCOMPARE(copies, index.size());
        const Json& e = index.at("t1.alog");
        // The index keeps the canonical path, while the result above repeats the path just as it
        // was passed in.
        QCOMPARE(e["source"].get<std::string>(), fs::canonical(f.outside / "t1.alog").string());
        QCOMPARE(e["sha256"].get<std::string>(), sha(read_file(copy)));
        QCOMPARE(QString::fromStdString(e["roast_id"].get<std::string>()), twin.roast_id.toLower().remove('-'));
        // An id that is none is stored as an empty text; the key itself is always there.
        QCOMPARE(index.at("bad1.alog")["roast_id"], Json(""));
        // A time in UTC with its offset written out; the six digits of microseconds may be
        // missing.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"))
                    .match(QString::fromStdString(e["imported_at"].get<std::string>())).hasMatch());
        // Importing again skips everything by hash (the imported copies are scanned).
        for (const auto& r : a.import_logs({f.outside / "t1.alog", f.outside / "bad1.alog"}))
            QCOMPARE(r.status, QStringLiteral("건너뜀"));
    }

    // A file that is not UTF-8 is refused by the folder import in the reader's words, at the
    // offset of the first bad byte in the file, the byte-order mark counted.
    void text_that_is_not_utf8_is_named_as_the_reader_names_it_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("offset");
        // The title is written as UTF-8, where the last letter takes the bytes C3 A9, and is then
        // cut to the single byte E9 that Latin-1 uses. The rest of the text stays valid, so there
        // is exactly one bad byte to find.
        const QByteArray latin =
            QByteArray::fromStdString(log_text(titled(QStringLiteral("caf\u00e9")))).replace("caf\xc3\xa9", "caf\xe9");
        // The three letters before it are added to get from the start of the match to the bad byte
        // itself.
        const int at = int(latin.indexOf("caf\xe9")) + 3;
        QTest::newRow("latin-1 title") << latin << at;
        // The mark takes three bytes at the front, so the offset grows by three: it counts bytes
        // of the file and not of the text after the mark.
        QTest::newRow("latin-1 title after a byte-order mark") << QByteArray("\xEF\xBB\xBF") + latin << at + 3;
        QTest::newRow("only a byte-order mark before a bad byte") << QByteArray("\xEF\xBB\xBF\xff{}") << 3;
    }
    void text_that_is_not_utf8_is_named_as_the_reader_names_it()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, offset);
        Folders f;
        const fs::path file = f.outside / "latin.alog";
        archive_write_text(file, bytes.toStdString());
        // If read_log does not throw, this stays empty and the comparison below fails, so the test
        // cannot pass without an error.
        QString reader;
        try {
            read_log(file);
        } catch (const TextDecodeError& e) {
            reader = e.message();
        }
        QCOMPARE(reader, QStringLiteral("로그 파일이 UTF-8 텍스트가 아닙니다: 오프셋 %1").arg(offset));
        LogArchive a = f.archive();
        // The import adds its status and passes the reader's message on word for word, offset
        // included.
        QCOMPARE(results_text(a.import_logs({file})), QStringLiteral("실패:") + reader);
    }

    // Follows the choice of a free name: x.alog is taken, x- with the first 8 digits of the
    // content's hash is taken too, so 12 digits are used. The files in the way are no logs at all;
    // a name counts as taken whatever the file holds.
    void name_collisions()
    {
        Folders f;
        fs::create_directories(f.imported);
        archive_write_text(f.imported / "x.alog", "occupied");
        const std::string text = log_text(titled(QStringLiteral("x")));
        const std::string h = sha(text);
        archive_write_text(f.imported / ("x-" + h.substr(0, 8) + ".alog"), "occupied too");
        archive_write_text(f.outside / "x.alog", text);
        LogArchive a = f.archive();
        const auto r = a.import_logs({f.outside / "x.alog"});
        QCOMPARE(r.at(0).status, QStringLiteral("불러옴"));
        QCOMPARE(QString::fromStdString(fs::path(r[0].destination.toStdString()).filename().string()),
                 QString::fromStdString("x-" + h.substr(0, 12) + ".alog"));
    }

    void folders_are_walked_without_following_links()
    {
        Folders f;
        // The tree holds one log at the top and one two folders down, a file of another kind, and
        // a link to a folder outside the tree.
        const fs::path src = f.outside / "src";
        fs::create_directories(src / "a" / "b");
        write_log(src / "top.ktlog", titled(QStringLiteral("top")));
        write_log(src / "a" / "b" / "deep.ktlog", titled(QStringLiteral("deep")));
        archive_write_text(src / "a" / "skip.csv", "x");
        const fs::path linked = f.root / "linked";
        fs::create_directories(linked);
        write_log(linked / "hidden.ktlog", titled(QStringLiteral("hidden")));
        // Following links could lead out of the folder the user chose, or round in a circle.
        // hidden.ktlog is reachable through this link alone, so it shows whether the walk went
        // there.
        fs::create_directory_symlink(linked, src / "a" / "link");
        LogArchive a = f.archive();
        std::vector<QString> stages;
        const auto r = a.import_logs({src}, true, nullptr,
                                     [&](std::int64_t, std::int64_t, const QString& s) { stages.push_back(s); });
        // skip.csv leaves no result when it is only met during a walk, whereas a file of another
        // kind that is named directly is reported as failed, as in duplicates_and_names.
        QCOMPARE(r.size(), std::size_t(2));
        QCOMPARE(results_text(r).count(QStringLiteral("불러옴")), 2);
        // The search through the folders is a stage of its own and comes before the copying, whose
        // total is only known once the search is done.
        QCOMPARE(stages.front(), QStringLiteral("파일 찾기"));
        QCOMPARE(stages.back(), QStringLiteral("로그 불러오기"));
        QStringList imported = titles(a.scan());
        // Both logs have the same epoch, so the listing follows their paths; sorting keeps the
        // check independent of that.
        imported.sort();
        QCOMPARE(imported, (QStringList{"deep", "top"}));
    }

    void cancelled_import_keeps_what_it_made()
    {
        Folders f;
        for (int i = 0; i < 6; ++i) write_log(f.outside / ("l" + std::to_string(i) + ".ktlog"), titled(QStringLiteral("l")));
        std::vector<fs::path> paths;
        for (int i = 0; i < 6; ++i) paths.push_back(f.outside / ("l" + std::to_string(i) + ".ktlog"));
        LogArchive a = f.archive();
        CancelFlag cancel;
        // The flag is set as soon as the first copy is reported, with the stage checked too
        // because the scan before it reports progress through the same function.
        const auto r = a.import_logs(paths, false, &cancel, [&](std::int64_t done, std::int64_t, const QString& s) {
            if (s == QStringLiteral("로그 불러오기") && done == 1) cancel.set();
        });
        QCOMPARE(r.size(), std::size_t(1));
        // The file already copied stays and is in the index, so the index is written even when the
        // import stops early.
        QCOMPARE(a.index().size(), std::size_t(1));
        QVERIFY(fs::exists(f.imported / "l0.ktlog"));
        QVERIFY(!fs::exists(f.imported / "l1.ktlog"));
        // Cancelled during the scan before the copies: nothing at all.
        CancelFlag early;
        early.set();
        QVERIFY(a.import_logs(paths, false, &early).empty());
    }

    void failed_index_write_undoes_the_copy()
    {
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        write_log(f.outside / "b.ktlog", titled(QStringLiteral("b")));
        // The lambda holds this by reference, so the test can turn the failure on between two
        // calls on the same archive.
        bool fail_index = false;
        ArchiveFileOps ops;
        ops.write_atomic = [&](const fs::path& p, std::string_view bytes) {
            // Only the index fails, after the copy has already been made. That is the moment at
            // which a copy without an entry could be left behind.
            if (fail_index && p.filename() == "index.json") throw FileError(QStringLiteral("디스크가 가득 찼습니다"));
            atomic_bytes(p, bytes);
        };
        LogArchive a = f.archive(ops);
        // A successful import first, so that there is an index whose old content can be compared
        // afterwards.
        QCOMPARE(a.import_logs({f.outside / "a.ktlog"}).at(0).status, QStringLiteral("불러옴"));
        const std::string index_before = read_file(a.index_path());
        fail_index = true;
        const auto r = a.import_logs({f.outside / "b.ktlog"});
        // The error does not leave import_logs here: it becomes the result of the file, with its
        // message as the reason.
        QCOMPARE(r.at(0).status + r[0].reason, QStringLiteral("실패디스크가 가득 찼습니다"));
        QVERIFY(!fs::exists(f.imported / "b.ktlog"));
        QCOMPARE(read_file(a.index_path()), index_before);
    }

    // However many files an import copies, the index is written once, and the scan after it reads no copy again.
    void index_written_once_per_import_data()
    {
        QTest::addColumn<int>("files");
        QTest::newRow("1 file") << 1;
        QTest::newRow("3 files") << 3;
        QTest::newRow("40 files") << 40;
    }
    void index_written_once_per_import()
    {
        QFETCH(int, files);
        Folders f;
        const fs::path src = f.outside / "batch";
        write_log(f.roasts / "own.ktlog", titled(QStringLiteral("own")));
        for (int i = 0; i < files; ++i) {
            RoastLog log = titled(QString::number(i));
            // Each log needs its own id: a repeated one would be skipped as a duplicate, and the
            // number of copies would no longer be `files`.
            log.roast_id = new_roast_id();
            write_log(src / ("l" + std::to_string(i) + ".ktlog"), log);
        }
        int index_writes = 0;
        ArchiveFileOps ops;
        ops.write_atomic = [&](const fs::path& p, std::string_view bytes) {
            // Adds one for a write of the index and nothing for any other file. The cache and the
            // rest pass through uncounted.
            index_writes += p.filename() == "index.json";
            atomic_bytes(p, bytes);
        };
        LogArchive a = f.archive(ops);
        const auto r = a.import_logs({src}, true);
        QCOMPARE(results_text(r).count(QStringLiteral("불러옴")), files);
        QCOMPARE(index_writes, 1);
        QCOMPARE(a.index().size(), std::size_t(files));
        // The copies' rows come from the import's own parse: edit one behind the archive's back without
        // changing its stamp and the scan still shows the imported title.
        const fs::path first = f.imported / "l0.ktlog";
        const auto written = fs::last_write_time(first);
        std::string bytes = read_file(first);
        // The file with the title 0 exists in each row of the table, since the numbering starts
        // there.
        const std::size_t at = bytes.find("'title': '0'");
        QVERIFY(at != std::string::npos);
        // The search text begins with a quote, and its digit is the eleventh character, hence plus
        // 10. One letter is replaced by another, so the size stays the same.
        bytes[at + 10] = 'X';
        archive_write_text(first, bytes);
        fs::last_write_time(first, written);
        const auto rows = a.scan();
        // The imported files and own.ktlog.
        QCOMPARE(rows.size(), std::size_t(files + 1));
        QCOMPARE(titles(rows).count(QStringLiteral("0")), 1);
        // An X would mean that the scan had opened the copy again and not used the row the import
        // had made.
        QCOMPARE(titles(rows).count(QStringLiteral("X")), 0);
        QCOMPARE(index_writes, 1);
        // Nothing to import: no index write at all.
        QCOMPARE(results_text(a.import_logs({src}, true)).count(QStringLiteral("건너뜀")), files);
        QCOMPARE(index_writes, 1);
    }

    // A copy that the index does not name, as an import killed between the copy and the index write leaves it:
    // the next scan or import names it, once, its source unknown. A damaged index is left to the import, which
    // rebuilds it; a scan leaves it as it is.
    void unnamed_copy_is_indexed_once_data()
    {
        // "none" and "without" are the states a killed import can leave, "naming" is an index that
        // is already complete, and "damaged" is no index at all.
        QTest::addColumn<QString>("index");   // what index.json holds beside the copy
        QTest::addColumn<QString>("via");
        QTest::addColumn<bool>("named");
        QTest::addColumn<QString>("source");  // of the copy's entry
        QTest::newRow("no index, scan") << "none" << "scan" << true << "";
        QTest::newRow("no index, import") << "none" << "import" << true << "";
        QTest::newRow("index without it, scan") << "without" << "scan" << true << "";
        QTest::newRow("index without it, import") << "without" << "import" << true << "";
        QTest::newRow("index naming it") << "naming" << "scan" << true << "/elsewhere/k.alog";
        QTest::newRow("damaged index, scan") << "damaged" << "scan" << false << "";
        QTest::newRow("damaged index, import") << "damaged" << "import" << true << "";
    }
    void unnamed_copy_is_indexed_once()
    {
        QFETCH(QString, index);
        QFETCH(QString, via);
        QFETCH(bool, named);
        QFETCH(QString, source);
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        write_log(f.outside / "b.ktlog", titled(QStringLiteral("b")));
        // An archive of its own makes the first import and is gone after this line, as after an
        // earlier run. Its entry for a.ktlog must survive everything that follows.
        if (index != "none") QCOMPARE(f.archive().import_logs({f.outside / "a.ktlog"}).at(0).status, QStringLiteral("불러옴"));
        const RoastLog killed = titled(QStringLiteral("k"));
        const std::string bytes = log_text(killed);
        fs::create_directories(f.imported);
        // Written straight into the folder, past the archive: a whole copy of which the index
        // knows nothing.
        archive_write_text(f.imported / "k.alog", bytes);
        const fs::path index_file = f.imported / "index.json";
        if (index == "naming") {
            Json doc = read_json_file(index_file);
            // A complete entry with a source and time that no import here would produce, so any
            // rewriting of it would be noticed.
            doc["files"]["k.alog"] = {{"source", "/elsewhere/k.alog"}, {"imported_at", "2024-01-01T00:00:00+00:00"},
                                      {"sha256", sha(bytes)}, {"roast_id", ""}};
            archive_write_text(index_file, json_dumps(doc));
        }
        if (index == "damaged") archive_write_text(index_file, "not json");

        LogArchive a = f.archive();   // the next run
        if (via == "scan") QCOMPARE(titles(a.scan()).count(QStringLiteral("k")), 1);
        else QCOMPARE(a.import_logs({f.outside / "b.ktlog"}).at(0).status, QStringLiteral("불러옴"));
        if (!named) {
            // Listing logs must not destroy anything, so the scan leaves the damaged file byte for
            // byte as it found it.
            QCOMPARE(read_file(index_file), std::string("not json"));
            return;
        }
        QVERIFY(fs::exists(index_file));
        const Json files = read_json_file(index_file)["files"];
        QVERIFY2(files.contains("k.alog"), files.dump().c_str());
        const Json& k = files["k.alog"];
        // The copy does not say where it came from, so the source stays empty and is not guessed;
        // an entry that was already there keeps its own.
        QCOMPARE(QString::fromStdString(k["source"].get<std::string>()), source);
        QCOMPARE(k["sha256"].get<std::string>(), sha(bytes));
        if (source.isEmpty()) {
            // Hash, id and time are checked on entries made now. In the row "naming" the id stays
            // the empty text written above.
            QCOMPARE(QString::fromStdString(k["roast_id"].get<std::string>()), killed.roast_id.toLower().remove('-'));
            QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"))
                        .match(QString::fromStdString(k["imported_at"].get<std::string>())).hasMatch());
        }
        if (index == "without" || index == "naming")
            QCOMPARE(files["a.ktlog"]["source"].get<std::string>(), fs::canonical(f.outside / "a.ktlog").string());
        // Once: later scans leave the index alone, and the same bytes from elsewhere are known.
        const std::string after = read_file(index_file);
        a.scan();
        LogArchive later = f.archive();
        later.scan();
        QCOMPARE(read_file(index_file), after);
        archive_write_text(f.outside / "k-again.alog", bytes);
        // The name is new but the hash is in the index, so the file is skipped, and a skipped file
        // causes no write of the index.
        QCOMPARE(later.import_logs({f.outside / "k-again.alog"}).at(0).status, QStringLiteral("건너뜀"));
        QCOMPARE(read_file(index_file), after);
    }

    // After an import the archive knows the names its index holds: the next scan does not read the index
    // again (one read again here would find it damaged and say so).
    void import_remembers_the_index_names()
    {
        // The archive imports, then the index is replaced by garbage with the same size and time.
        // If the next scan opened it, that would lead to a warning; silence shows that the names
        // were remembered.
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        LogArchive a = f.archive();
        QCOMPARE(a.import_logs({f.outside / "a.ktlog"}).at(0).status, QStringLiteral("불러옴"));
        garble_keeping_stamp({a.index_path()});
        const std::string garbled = read_file(a.index_path());
        LogCapture log;
        QCOMPARE(titles(a.scan()), QStringList{"a"});
        QVERIFY(!log.contains(LogLevel::WARNING, "index"));
        // The garbage is still there, so the scan did not quietly replace the index either.
        QCOMPARE(read_file(a.index_path()), garbled);
    }

    // Whatever stands for the index and is none: kept aside as it was, rebuilt from the copies, imports go on.
    void damaged_index_is_kept_and_rebuilt_data()
    {
        // "file" and "unreadable" put these bytes into index.json; "folder" makes a folder of that
        // name and puts them into a file inside.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("other version") << "file" << QByteArray("{\"version\": 2, \"files\": {}}");
        QTest::newRow("not an object") << "file" << QByteArray("[]");
        QTest::newRow("entry with a number") << "file" << QByteArray("{\"version\": 1, \"files\": {\"a\": {\"sha256\": 5}}}");
        QTest::newRow("entry not an object") << "file" << QByteArray("{\"version\": 1, \"files\": {\"a\": 3}}");
        QTest::newRow("truncated") << "file" << QByteArray("{\"version\": 1, \"files\": {\"kept.ktlog\": {\"source\": \"/x");
        // The length is given because the first byte is zero and the text would otherwise end
        // before it began.
        QTest::newRow("garbage") << "file" << QByteArray("\x00\xff\xfe garbage \x01", 13);
        QTest::newRow("nested too deeply") << "file" << QByteArray(200, '[') + QByteArray(200, ']');
        QTest::newRow("empty") << "file" << QByteArray();
        // The content is a valid index; only its permissions keep it from being read.
        QTest::newRow("unreadable") << "unreadable" << QByteArray("{\"version\": 1, \"files\": {}}");
        QTest::newRow("a folder in its place") << "folder" << QByteArray("inside");
    }
    void damaged_index_is_kept_and_rebuilt()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        if (kind == QLatin1String("unreadable") && ::geteuid() == 0) QSKIP("root reads a file without read permission");
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        fs::create_directories(f.imported);
        const RoastLog kept = titled(QStringLiteral("kept"), 1.6e9);
        // A good copy whose entry has to be worked out anew from the file alone.
        write_log(f.imported / "kept.ktlog", kept);
        // It cannot give a roast id, but it is still a copy in the folder and must not drop out of
        // the rebuilt index.
        archive_write_text(f.imported / "odd.alog", "{'timex': [1, 2");   // a copy that no longer parses
        archive_write_text(f.imported / "notes.txt", "not a log");
        const fs::path index = f.imported / "index.json";
        if (kind == QLatin1String("folder")) {
            fs::create_directories(index);
            archive_write_text(index / "inside.txt", bytes.toStdString());
        } else {
            archive_write_text(index, bytes.toStdString());
            if (kind == QLatin1String("unreadable")) fs::permissions(index, fs::perms::none);
        }
        LogArchive a = f.archive();
        // The listing works without a usable index and leaves out the copy that does not parse.
        // The rebuilding is left to the import.
        QCOMPARE(titles(a.scan()), QStringList{"kept"});

        // The import that finds the damage succeeds like any other; the damage is told through a
        // notice and not through the result.
        const auto results = a.import_logs({f.outside / "a.ktlog"});
        QCOMPARE(results_text(results), QStringLiteral("불러옴:앱 폴더에 원본 그대로 복사"));
        // The damaged index is beside the new one, as it was.
        std::vector<fs::path> damaged;
        // The old index is moved to a name with this prefix and not deleted, so whatever can still
        // be read in it is not lost.
        for (const auto& e : fs::directory_iterator(f.imported))
            if (e.path().filename().string().rfind("index.json.damaged-", 0) == 0) damaged.push_back(e.path());
        QCOMPARE(damaged.size(), std::size_t(1));
        if (kind == QLatin1String("folder")) {
            QCOMPARE(read_file(damaged[0] / "inside.txt"), bytes.toStdString());
        } else {
            // A file moved aside keeps its missing read permission, so the test grants it before
            // comparing the bytes.
            fs::permissions(damaged[0], fs::perms::owner_read);
            QCOMPARE(read_file(damaged[0]), bytes.toStdString());
        }
        const std::vector<ArchiveNotice> notices = a.take_notices();
        QCOMPARE(notices.size(), std::size_t(1));
        QCOMPARE(QString::fromUtf8(notices[0].text), QString::fromUtf8(NOTICE_INDEX_REBUILT));
        // The notice names the file set aside, so the user can find it.
        QCOMPARE(notices[0].file, QString::fromStdString(damaged[0].filename().string()));

        // Rebuilt from the copies: what they are is known again, where they came from is not.
        const Json files = a.index();
        // kept.ktlog, odd.alog and the new a.ktlog. notes.txt is no log and gets no entry.
        QCOMPARE(files.size(), std::size_t(3));
        const Json& k = files.at("kept.ktlog");
        QCOMPARE(k["source"], Json(""));
        QCOMPARE(k["sha256"].get<std::string>(), sha(read_file(f.imported / "kept.ktlog")));
        QCOMPARE(QString::fromStdString(k["roast_id"].get<std::string>()), kept.roast_id.toLower().remove('-'));
        QCOMPARE(files.at("odd.alog")["roast_id"], Json(""));
        QCOMPARE(files.at("a.ktlog")["source"].get<std::string>(), fs::canonical(f.outside / "a.ktlog").string());
        // take_notices hands the notices over and empties the list, and reading the rebuilt index
        // raises no new one.
        QVERIFY(a.take_notices().empty());
        // Duplicates are known as before, and a deletion works on the rebuilt index.
        QCOMPARE(a.import_logs({f.outside / "a.ktlog"}).at(0).status, QStringLiteral("건너뜀"));
        a.delete_imported(f.imported / "kept.ktlog");
        QVERIFY(!a.index().contains("kept.ktlog"));
        QCOMPARE(titles(a.scan()), QStringList{"a"});
    }

    void rebuilt_index_that_cannot_be_written_fails_the_import()
    {
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        fs::create_directories(f.imported);
        archive_write_text(f.imported / "index.json", "not json");
        // The index fails from the start here, so the failure hits the rebuilding, before any file
        // has been copied.
        bool fail_index = true;
        ArchiveFileOps ops;
        ops.write_atomic = [&](const fs::path& p, std::string_view bytes) {
            if (fail_index && p.filename() == "index.json") throw FileError(QStringLiteral("디스크가 가득 찼습니다"));
            atomic_bytes(p, bytes);
        };
        LogArchive a = f.archive(ops);
        try {
            a.import_logs({f.outside / "a.ktlog"});
            // Here the error does leave import_logs: without an index no file can be recorded, so
            // there is no single file to blame for it. Compare failed_index_write_undoes_the_copy,
            // where it becomes a file's result.
            QFAIL("import went on");
        } catch (const FileError& e) {
            QCOMPARE(e.message(), QStringLiteral("디스크가 가득 찼습니다"));
        }
        // No copy may be made before the rebuilt index is on disk.
        QVERIFY(!fs::exists(f.imported / "a.ktlog"));
        fail_index = false;
        // The same archive object recovers as soon as writing works again.
        QCOMPARE(a.import_logs({f.outside / "a.ktlog"}).at(0).status, QStringLiteral("불러옴"));
    }
};
KT_TEST_CLASS(TestArchiveImport)

class TestArchiveDelete : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusals()
    {
        Folders f;
        write_log(f.roasts / "own.ktlog", titled(QStringLiteral("own")));
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        LogArchive a = f.archive();
        a.import_logs({f.outside / "a.ktlog"});
        // The link leads to a real copy in the right folder and has a log's name, so only the fact
        // that it is a link can be the reason to refuse it.
        fs::create_symlink(f.imported / "a.ktlog", f.imported / "link.ktlog");
        archive_write_text(f.imported / "note.json", "{}");
        const QString only = QStringLiteral("앱 폴더의 불러온 로그만 지울 수 있습니다");
        // Returns the refusal's text, or a marker if the deletion went through. Only ArchiveError
        // is caught; a FileError would leave the lambda and fail the test.
        auto message = [&](const fs::path& p) {
            try {
                a.delete_imported(p);
            } catch (const ArchiveError& e) {
                return e.message();
            }
            return QStringLiteral("<deleted>");
        };
        QCOMPARE(message(f.roasts / "own.ktlog"), only);
        // Lying in the right folder is not enough, the file also has to be a log. The same rule
        // protects the index in the next line.
        QCOMPARE(message(f.imported / "note.json"), only);
        QCOMPARE(message(f.imported / "index.json"), only);
        // Begins with the imported folder but climbs two levels and ends at the user's own roast.
        // The path must be resolved before it is judged; comparing only its beginning would let it
        // pass.
        QCOMPARE(message(f.imported / "sub" / ".." / ".." / "roasts" / "own.ktlog"), only);
        QCOMPARE(message(f.imported / "link.ktlog"), QStringLiteral("링크 파일은 지울 수 없습니다"));
        // Refusals must not have touched anything, so the files are checked after all of them.
        QVERIFY(fs::exists(f.roasts / "own.ktlog"));
        QVERIFY(fs::exists(f.imported / "a.ktlog"));
        QVERIFY(fs::exists(f.outside / "a.ktlog"));

        QCOMPARE(message(f.imported / "a.ktlog"), QStringLiteral("<deleted>"));
        QVERIFY(!fs::exists(f.imported / "a.ktlog"));
        QVERIFY(fs::exists(f.outside / "a.ktlog"));   // never the source
        // The entry goes together with the copy.
        QVERIFY(a.index().empty());
        // A copy whose index entry is missing still goes; a missing copy is an error.
        write_log(f.imported / "stray.ktlog", titled(QStringLiteral("stray")));
        // The index need not know a file for it to be deleted; what counts is where it lies and
        // what it is.
        a.delete_imported(f.imported / "stray.ktlog");
        QVERIFY(!fs::exists(f.imported / "stray.ktlog"));
        // The file is already gone, which is reported as a FileError and not as one of the
        // refusals above.
        QVERIFY_THROWS_EXCEPTION(FileError, a.delete_imported(f.imported / "stray.ktlog"));
        // A deletion first moves the copy to a name beginning with ".delete-"; none of these may
        // remain, neither after a success nor after an error.
        for (const auto& e : fs::directory_iterator(f.imported))
            QVERIFY2(e.path().filename().string().rfind(".delete-", 0) != 0, e.path().c_str());
    }

    void failed_index_write_keeps_the_copy()
    {
        Folders f;
        write_log(f.outside / "a.ktlog", titled(QStringLiteral("a")));
        // Two switches, as the second failure only matters once the first has happened: the move
        // back is tried when the index could not be written.
        bool fail_index = false, fail_rename_back = false;
        ArchiveFileOps ops;
        ops.write_atomic = [&](const fs::path& p, std::string_view bytes) {
            if (fail_index && p.filename() == "index.json") throw FileError(QStringLiteral("디스크가 가득 찼습니다"));
            atomic_bytes(p, bytes);
        };
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            // Only moves away from a ".delete-" name fail. The first move, from the copy's own
            // name to the temporary one, still works, so the deletion gets as far as the index.
            if (fail_rename_back && from.filename().string().rfind(".delete-", 0) == 0)
                throw FileError(QStringLiteral("옮기지 못했습니다"));
            fs::rename(from, to);
        };
        LogArchive a = f.archive(ops);
        a.import_logs({f.outside / "a.ktlog"});
        const std::string bytes = read_file(f.imported / "a.ktlog");
        fail_index = true;
        QVERIFY_THROWS_EXCEPTION(FileError, a.delete_imported(f.imported / "a.ktlog"));
        // The copy has to have its old name and its old bytes again, as the index still lists it.
        QCOMPARE(read_file(f.imported / "a.ktlog"), bytes);   // moved back
        QVERIFY(a.index().contains("a.ktlog"));

        // Both the index write and the move back fail: the only copy is kept under its temporary name.
        fail_rename_back = true;
        // With the way back closed, deleting the temporary file would destroy the only copy. The
        // error is passed on and the file stays where it is.
        QVERIFY_THROWS_EXCEPTION(FileError, a.delete_imported(f.imported / "a.ktlog"));
        QVERIFY(a.index().contains("a.ktlog"));
        int kept = 0;
        for (const auto& e : fs::directory_iterator(f.imported))
            if (e.path().filename().string().rfind(".delete-", 0) == 0) {
                QCOMPARE(read_file(e.path()), bytes);
                ++kept;
            }
        // Exactly one such file, with the copy's bytes: the attempt before, which could move back,
        // has left none behind.
        QCOMPARE(kept, 1);
    }
};
KT_TEST_CLASS(TestArchiveDelete)

class TestArchiveKill : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs the import in a separate process and kills it without warning, since nothing within
    // this process could show what an abrupt end leaves on disk. The checks then go through what a
    // new start finds and what a second import adds.
    void kill_mid_import_leaves_every_copy_findable()
    {
        Folders f;
        const fs::path src = f.outside / "many";
        fs::create_directories(src);
        const RoastLog base = titled(QStringLiteral("k"));
        // Many more files than the 20 waited for, so that the kill falls in the middle of the
        // import and not after it.
        const int n = 400;
        for (int i = 0; i < n; ++i) {
            RoastLog log = base;
            log.roast_id = new_roast_id();
            archive_write_text(src / ("k" + std::to_string(i) + ".alog"), log_text(log));
        }
        QProcess child;
        // Keeps the child's error output out of the channel from which the progress lines are
        // read.
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QStringLiteral(KT_ARCHIVE_IMPORT_CHILD),
                    {QString::fromStdString(f.roasts.string()), QString::fromStdString(f.refs.string()),
                     QString::fromStdString(f.imported.string()), QString::fromStdString(f.cache.string()),
                     QString::fromStdString(src.string())});
        QVERIFY(child.waitForStarted());
        std::int64_t last = 0;
        while (last < 20) {
            // Complete lines already received are used before waiting. If the child ends or says
            // nothing for 30 seconds, the loop ends, and the check after the kill reports it.
            if (!child.canReadLine() && !child.waitForReadyRead(30000)) break;
            // Takes all the lines that are there, so `last` may jump well past 20.
            while (child.canReadLine()) {
                const QList<QByteArray> parts = child.readLine().trimmed().split(' ');
                // Only lines of three parts that start with "import" count; the second part is the
                // number of files done.
                if (parts.size() == 3 && parts[0] == "import") last = parts[1].toLongLong();
            }
        }
        // On Unix this is SIGKILL, which the child can neither catch nor answer by tidying up.
        child.kill();
        // Waiting makes sure that the child is really gone and writes nothing more while the
        // folder is examined.
        child.waitForFinished();
        // Checked only after the kill: returning earlier would leave the child running.
        QVERIFY2(last >= 20, "the child reported no import progress");

        // Every copy written before the kill is whole, and the next start's scan lists it and names it in the index.
        std::vector<std::string> copies;
        for (const auto& e : fs::directory_iterator(f.imported))
            if (is_log_extension(e.path()) && e.path().filename().string()[0] != '.') copies.push_back(e.path().filename().string());
        // Each file reported as done has its copy on disk already. There may be more than that, as
        // the child went on until the kill.
        QVERIFY(copies.size() >= std::size_t(20));
        LogArchive a = f.archive();
        // The roasts and library folders are empty here, so the rows are exactly the copies. Names
        // beginning with a dot were left out above and must not be listed either.
        QCOMPARE(a.scan().size(), copies.size());
        const Json index = a.index();
        QCOMPARE(index.size(), copies.size());
        for (const std::string& name : copies) {
            QVERIFY2(index.contains(name), name.c_str());
            // The hash of each file equals its entry, so no half-written copy stands under a final
            // name.
            QCOMPARE(index[name]["sha256"].get<std::string>(), sha(read_file(f.imported / name)));
            // Each keeps where it came from: the file of the same name in the folder imported.
            QCOMPARE(index[name]["source"].get<std::string>(), fs::canonical(src / name).string());
        }
        // A new import finishes the job without duplicates.
        const auto r = a.import_logs({src}, true);
        // Each file gets a result, the ones already copied as skipped and the rest as imported,
        // and none as failed.
        QCOMPARE(r.size(), std::size_t(n));
        QCOMPARE(results_text(r).count(QStringLiteral("실패")), 0);
        std::size_t total = 0;
        for (const auto& e : fs::directory_iterator(f.imported))
            total += is_log_extension(e.path()) && e.path().filename().string()[0] != '.';
        // As many copies as sources: a file copied before the kill has not been copied a second
        // time under another name.
        QCOMPARE(total, std::size_t(n));
        const Json after = a.index();
        QCOMPARE(after.size(), std::size_t(n));
        for (const auto& [name, entry] : after.items())
            QCOMPARE(entry["source"].get<std::string>(), fs::canonical(src / name).string());
        // This hidden file must not outlast a finished import.
        QVERIFY(!fs::exists(f.imported / ".import-sources.jsonl"));
    }
};
KT_TEST_CLASS(TestArchiveKill)

class TestArchiveWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void throttle_bounds_the_rate()
    {
        using namespace std::chrono;
        // The throttle asks the lambda below for the time, so the test moves the clock by hand and
        // needs no sleeping; the result is the same on a slow machine.
        steady_clock::time_point now{};
        std::vector<std::int64_t> forwarded;
        ProgressThrottle t([&](std::int64_t d, std::int64_t, const QString&) { forwarded.push_back(d); },
                           milliseconds(50), [&] { return now; });
        // Report 1 goes through as the first. 2 to 500 come at the same instant and are dropped,
        // then the clock moves by the full interval and 501 passes, 502 to 999 are dropped again,
        // and 1000 passes because it reaches the total.
        for (int i = 1; i <= 1000; ++i) {
            t.report(i, 1000, QStringLiteral("기록 탐색"));
            if (i == 500) now += milliseconds(50);
        }
        // The first, one after the interval, and the last.
        QCOMPARE(forwarded, (std::vector<std::int64_t>{1, 501, 1000}));
        // No time has passed since the last report and 0 of 3 is not the end, so only the change
        // of stage lets it through.
        t.report(0, 3, QStringLiteral("로그 불러오기"));   // a new stage always goes through
        QCOMPARE(forwarded.back(), 0);
        // A receiver that throws does not end the job.
        ProgressThrottle throwing([](std::int64_t, std::int64_t, const QString&) { throw std::runtime_error("x"); });
        throwing.report(1, 1, QStringLiteral("x"));
        // The report counts as forwarded although the receiver threw, and the exception did not
        // reach the caller.
        QCOMPARE(throwing.forwarded(), 1);
    }

    // The helpers follow the cores this process may run on, not the machine's: pinned to one, none.
    void helpers_follow_the_cores_allowed()
    {
        cpu_set_t before, one;
        // The present set is read first, both to choose an allowed core from it and to put it back
        // afterwards. The 0 stands for the calling thread.
        QCOMPARE(sched_getaffinity(0, sizeof(before), &before), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                // Takes the first core this process is allowed, not simply core 0: in a container
                // that one may be excluded, and pinning to it would fail.
                CPU_SET(cpu, &one);
                break;
            }
        QCOMPARE(sched_setaffinity(0, sizeof(one), &one), 0);
        // A failing check returns early, and the tests after it would then run on a single core;
        // the guard gives the cores back on each way out.
        const auto restore = qScopeGuard([&] { sched_setaffinity(0, sizeof(before), &before); });
        QCOMPARE(usable_cores(), std::size_t(1));
        std::atomic<int> helpers{0};
        bool own = false;
        // Eight helpers are asked for, but the only core is taken by the caller's own work, so
        // that runs alone and no helper starts.
        with_helpers(8, [&] { ++helpers; }, [&] { own = true; }, false);
        QVERIFY(own);
        QCOMPARE(helpers.load(), 0);
    }

    void cancel_from_another_thread()
    {
        Folders f;
        const RoastLog base = titled(QStringLiteral("w"));
        for (int i = 0; i < 40; ++i) {
            RoastLog log = base;
            log.roast_id = new_roast_id();
            write_log(f.roasts / ("w" + std::to_string(i) + ".ktlog"), log);
        }
        LogArchive a = f.archive();
        QCOMPARE(a.scan().size(), std::size_t(40));
        const std::string before = read_file(f.cache);
        // A new log for the scan to find. A scan that was not cancelled would write the cache for
        // it, so an unchanged cache file shows that the cancel took effect.
        write_log(f.roasts / "new.ktlog", titled(QStringLiteral("new")));

        // The worker reports its first progress, then waits until the main thread has set the flag.
        CancelFlag cancel;
        // Two latches make the order certain: `reported` tells the main thread that the scan is
        // under way, and `flagged` holds the scan until the flag is set.
        std::latch reported(1), flagged(1);
        // Starts with one row, so that an empty list at the end must come from the scan and not
        // from the variable's first value.
        std::vector<LogMetadata> rows{LogMetadata{}};
        std::thread worker([&] {
            rows = a.scan(&cancel, [&](std::int64_t, std::int64_t, const QString&) {
                // The worker is a new thread, so its own copy starts out false. Only its first
                // report uses the latches: they serve once and must not be counted down again.
                static thread_local bool once = false;
                if (once) return;
                once = true;
                reported.count_down();
                flagged.wait();
            });
        });
        // The flag is set between waiting and releasing. If the worker were released first, it
        // might finish the scan before seeing the flag; join() then makes it valid to read `rows`
        // here.
        reported.wait();
        cancel.set();
        flagged.count_down();
        worker.join();
        QVERIFY(rows.empty());
        QCOMPARE(read_file(f.cache), before);
        // The cancelled scan leaves the archive usable: the next one finds the 40 logs and the new
        // one.
        QCOMPARE(a.scan().size(), std::size_t(41));
    }
};
KT_TEST_CLASS(TestArchiveWorker)

#include "tst_log_archive.moc"
