// The real binary on a data folder whose import index or archive cache is damaged, one fresh folder a row:
// the window comes up, the analysis page tells the operator once, the damaged file is kept as it was, and
// an import through the folder dialog works. A FIFO in place of a stored file (nothing ever writes to it)
// is refused as no file without waiting on it: the start finishes, the scan ends and quitting returns.
#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/text_util.h"
#include "logfile/ktlog.h"
#include "support/test_main.h"
#include "support/ui_driver/ui_driver_client.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using kt::test::req;
using kt::test::wait_ms;
using kt::test::UiDriverSession;
namespace fs = std::filesystem;

namespace {

QProcessEnvironment env_for(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KALVO_TVL_HOME"), home);
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}


kt::RoastLog small_log(const QString& title, double epoch)
{
    kt::RoastLog log;
    for (int i = 0; i <= 120; ++i) {
        log.timex.push_back(double(i * 2));
        log.bt.push_back(90.0 + i);
        log.et.push_back(210.0);
    }
    log.events[kt::RoastEvent::CHARGE] = 5;
    log.events[kt::RoastEvent::DROP] = 115;
    log.roast_epoch = epoch;
    log.title = title;
    return log;
}

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The one entry of `folder` whose name starts with `prefix`, or an empty path.
fs::path only_entry(const fs::path& folder, const std::string& prefix, int& count)
{
    fs::path found;
    count = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            found = e.path();
            ++count;
        }
    return found;
}

} // namespace

class AppDamagedArchiveTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void damaged_archive_files_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("told");     // part of the status line the operator sees
        QTest::addColumn<QString>("summary");  // the import summary after importing one new log
        const QString ko_summary = QStringLiteral("불러옴 1개 · 건너뜀 0개 · 실패 0개");
        QTest::newRow("index truncated") << "truncated" << "ko" << "불러오기 목록(index.json)을 읽지 못해 " << ko_summary;
        QTest::newRow("index garbage, in English") << "garbage" << "en"
                                                   << "The import list (index.json) could not be read; it was kept as "
                                                   << "imported 1 · skipped 0 · failed 0";
        QTest::newRow("index unreadable") << "unreadable" << "ko" << "불러오기 목록(index.json)을 읽지 못해 " << ko_summary;
        QTest::newRow("cache a folder") << "cache-folder" << "ko" << "분석 목록 캐시를 저장할 수 없어 캐시 없이 목록을 만듭니다: "
                                        << ko_summary;
        QTest::newRow("FIFO in place of the index") << "index-fifo" << "ko" << "불러오기 목록(index.json)을 읽지 못해 " << ko_summary;
        QTest::newRow("FIFO in place of the cache") << "cache-fifo" << "ko" << "" << ko_summary;
        QTest::newRow("FIFO in place of settings.json") << "settings-fifo" << "ko" << "" << ko_summary;
        QTest::newRow("FIFO in place of an outbox item") << "outbox-fifo" << "ko" << "" << ko_summary;
    }
    void damaged_archive_files()
    {
        QFETCH(QString, damage);
        QFETCH(QString, lang);
        QFETCH(QString, told);
        QFETCH(QString, summary);
        QTemporaryDir home, outside;
        const fs::path root = kt::to_path(home.path());
        const fs::path imported = root / "imported";
        fs::create_directories(imported);
        kt::write_log(imported / "kept.ktlog", small_log(QStringLiteral("이미 불러온 로그"), 1.6e9));
        kt::write_log(kt::to_path(outside.filePath(QStringLiteral("new.ktlog"))), small_log(QStringLiteral("새 로그"), 1.7e9));
        const fs::path index = imported / "index.json";
        const fs::path cache = root / "analysis-cache.json";
        std::string damaged_bytes;
        if (damage == QLatin1String("truncated")) {
            damaged_bytes = "{\"version\": 1, \"files\": {\"kept.ktlog\": {\"source\": \"/media/usb/kep";
        } else if (damage == QLatin1String("garbage")) {
            damaged_bytes = std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe", 10);
        } else if (damage == QLatin1String("unreadable")) {
            damaged_bytes = "{\"version\": 1, \"files\": {}}";
        }
        const bool in_folder = damage == QLatin1String("cache-folder") || (damage == QLatin1String("unreadable") && ::geteuid() == 0);
        const bool fifo = damage.endsWith(QLatin1String("-fifo"));
        const std::map<QString, fs::path> fifo_at = {{"index-fifo", index}, {"cache-fifo", cache},
                                                     {"settings-fifo", root / "settings.json"},
                                                     {"outbox-fifo", root / "outbox" / "0001-roast.json"}};
        if (fifo) {
            const fs::path at = fifo_at.at(damage);
            fs::create_directories(at.parent_path());
            QCOMPARE(::mkfifo(at.c_str(), 0600), 0);
        } else if (damage == QLatin1String("cache-folder")) {
            fs::create_directories(cache);
            write_bytes(cache / "mine.txt", "kept");
        } else if (in_folder) {
            // Root reads any file: what cannot be read as a file here is a folder in its place.
            fs::create_directories(index);
            write_bytes(index / "mine.txt", damaged_bytes);
        } else {
            write_bytes(index, damaged_bytes);
            if (damage == QLatin1String("unreadable")) fs::permissions(index, fs::perms::none);
        }

        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QDir::rootPath()));   // the folder dialog opens here: see the analysis test
        UiDriverSession s(QStringLiteral(KT_APP_BINARY), {"--lang", lang}, env_for(home.path()));
        const bool started = s.start();
        QVERIFY(QDir::setCurrent(cwd));
        QVERIFY2(started, qPrintable(s.error()));
        QVERIFY2(s.call(req("wait", "analysisButton", {{"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("click", "analysisButton"))["ok"].toBool());
        QVERIFY(s.call(req("wait", "analysis", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(15000));
        // The import opens once the rows are listed, before the scan has ended and told what it met.
        if (!told.isEmpty())
            QVERIFY2(s.call(req("wait", "analysisStatus",
                                {{"pattern", QStringLiteral("^") + QRegularExpression::escape(told)}, {"timeout_ms", wait_ms(15000)}}),
                            wait_ms(20000))["ok"].toBool(),
                     qPrintable(s.call(req("text", "analysisStatus"))["text"].toString()));
        const QString status = s.call(req("text", "analysisStatus"))["text"].toString();
        QVERIFY2(status.startsWith(told), qPrintable(status));
        if (lang == QLatin1String("en")) QVERIFY2(!kt::has_hangul(status), qPrintable(status));
        if (const QByteArray keep = qgetenv("KT_SHOTS_DIR"); !keep.isEmpty()) {
            const QString png = QDir(QString::fromLocal8Bit(keep)).filePath(QStringLiteral("damaged-%1-%2.png").arg(damage, lang));
            QVERIFY(s.call(req("grab", "main_window", {{"path", png}}))["ok"].toBool());
        }

        QVERIFY(s.call(req("click", "analysisImportFolder"))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "fileNameEdit", {{"timeout_ms", wait_ms(10000)}}), wait_ms(15000))["ok"].toBool(), s.output().constData());
        QVERIFY(s.call(req("type", "fileNameEdit", {{"text", outside.path()}, {"replace", true}}))["ok"].toBool());
        QVERIFY2(s.call(req("wait", "analysisImportSummary", {{"text", summary}, {"timeout_ms", wait_ms(20000)}}), wait_ms(25000))["ok"].toBool(),
                 s.output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(s.call(req("find", "analysisImportFolder"))["enabled"].toBool(), wait_ms(15000));
        QVERIFY(s.call(req("close", "main_window"))["ok"].toBool());
        QCOMPARE(s.wait_exit(), 0);

        // The damaged file is kept as it was; the index names both copies.
        int count = 0;
        if (damage == QLatin1String("index-fifo")) {
            QVERIFY(fs::is_fifo(only_entry(imported, "index.json.damaged-", count)));
            QCOMPARE(count, 1);
        } else if (damage == QLatin1String("settings-fifo")) {
            QVERIFY(fs::is_fifo(only_entry(root, "settings.json.damaged-", count)));
            QCOMPARE(count, 1);
        } else if (damage == QLatin1String("cache-fifo")) {
            QVERIFY(fs::is_regular_file(cache));   // the scan wrote its cache in the FIFO's place
        } else if (fifo) {
            // The outbox item: the cloud worker's pass over the queue came by it and the close above returned.
        } else if (damage == QLatin1String("cache-folder")) {
            QCOMPARE(kt::read_file(cache / "mine.txt"), std::string("kept"));
            const std::string log = kt::read_file(root / "logs" / "kalvo-torvela.log");
            int warnings = 0;
            for (std::size_t at = 0; (at = log.find("분석 목록 캐시를 저장하지 못했습니다", at)) != std::string::npos; ++at) ++warnings;
            QCOMPARE(warnings, 1);   // three scans, one warning
            // With no index at all, the copy already in the folder is one whose import was cut short: the
            // first scan names it, once, with its source unknown.
            int named = 0;
            for (std::size_t at = 0; (at = log.find("불러오기가 중단된 사본을 index에 넣습니다: kept.ktlog", at)) != std::string::npos; ++at)
                ++named;
            QCOMPARE(named, 1);
        } else {
            const fs::path kept = only_entry(imported, "index.json.damaged-", count);
            QCOMPARE(count, 1);
            if (in_folder) {
                QCOMPARE(kt::read_file(kept / "mine.txt"), damaged_bytes);
            } else {
                fs::permissions(kept, fs::perms::owner_read);
                QCOMPARE(kt::read_file(kept), damaged_bytes);
            }
        }
        const kt::Json files = kt::json_parse(kt::read_file(index)).at("files");
        // Rebuilt from the copies, or, with no index, named by the scan: either way the source is not known.
        QVERIFY(files.contains("kept.ktlog"));
        QCOMPARE(files.at("kept.ktlog").at("source").get<std::string>(), std::string());
        QVERIFY(files.contains("new.ktlog"));
        QCOMPARE(files.at("new.ktlog").at("source").get<std::string>(),
                 fs::canonical(kt::to_path(outside.filePath(QStringLiteral("new.ktlog")))).string());
    }
};
KT_TEST_CLASS(AppDamagedArchiveTest)

#include "tst_app_damaged_archive.moc"
