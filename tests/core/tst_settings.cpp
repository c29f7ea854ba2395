/*
 * Drives Settings against real files in temporary folders and checks both what get() returns and
 * the exact bytes on disk. A slot first puts a file (or nothing, or an obstacle) at the path, then
 * constructs Settings, which loads at once, and then calls set(), which saves before it returns,
 * so the file can be read back on the next line. Each slot makes its own QTemporaryDir, so no file
 * is shared between them. Slots whose names end in _data only fill the table for their namesake,
 * which Qt Test runs once per row.
 */
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/settings.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest/QTest>
#include <thread>

using namespace kt;
namespace fs = std::filesystem;

class SettingsFile : public QObject {
    Q_OBJECT
    static fs::path file_in(const QTemporaryDir& dir) { return fs::path(dir.path().toStdString()) / "settings.json"; }

    // Counts records of exactly WARNING level, so a record at another level, even a more severe
    // one, does not change the result.
    static int warnings(const test::LogCapture& log)
    {
        int n = 0;
        for (const auto& r : log.records())
            if (r.level == LogLevel::WARNING) ++n;
        return n;
    }

private Q_SLOTS:
    void damaged_file_loads_empty_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<missing>" leaves the file out
        QTest::addColumn<int>("expectedWarnings");
        // This is valid JSON, but its top level is not an object. It counts as damaged just like
        // the truncated text, and so does the bare string in the "text" row.
        QTest::newRow("list") << QByteArray("[1, 2]") << 1;
        QTest::newRow("not UTF-8") << QByteArray("{\"ui_theme\": \"\xff\xfe\"}") << 1;
        QTest::newRow("truncated") << QByteArray("{\"ui_theme\": \"da") << 1;
        QTest::newRow("text") << QByteArray("\"dark\"") << 1;
        QTest::newRow("missing") << QByteArray("<missing>") << 0;
    }

    void damaged_file_loads_empty()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, expectedWarnings);
        QTemporaryDir dir;
        const auto path = file_in(dir);
        const bool missing = content == "<missing>";
        if (!missing) write_file_atomic(path, content.toStdString());
        // The capture has to exist before Settings is constructed, because the warning is logged
        // during the load.
        test::LogCapture log;
        Settings s(path);
        QCOMPARE(warnings(log), expectedWarnings);
        // A damaged file still counts as having existed; only the "missing" row expects false.
        QCOMPARE(s.existed_on_load(), !missing);
        QCOMPARE((s.get("ui_theme", "fallback")).dump(), (Json("fallback")).dump());
        s.set("ui_theme", "light");
        // The first save after a damaged load replaces the whole file, so nothing of the old
        // content survives beside the new key.
        QCOMPARE(read_file(path), std::string("{\n  \"ui_theme\": \"light\"\n}"));
        QCOMPARE(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    void keeps_order_and_removes_null()
    {
        QTemporaryDir dir;
        const auto path = file_in(dir);
        // The text starts with a UTF-8 byte order mark, which the load must skip. The keys are out
        // of alphabetical order so that a sorting save would show.
        write_file_atomic(path, "\xEF\xBB\xBF{\"b\": 1, \"a\": {\"x\": [1, 2.0]}, \"c\": \"카페\"}");
        Settings s(path);
        QVERIFY(s.existed_on_load());
        QCOMPARE((s.get("a")).dump(), (Json::parse("{\"x\": [1, 2.0]}")).dump());
        // Setting null removes the key instead of storing a null, so "b" is absent from the text
        // expected below.
        s.set("b", nullptr);
        s.set("d", true);
        QCOMPARE(read_file(path), std::string("{\n  \"a\": {\n    \"x\": [\n      1,\n      2.0\n    ]\n  },\n"
                                              "  \"c\": \"카페\",\n  \"d\": true\n}"));
        QCOMPARE((s.get("b")).dump(), (Json(nullptr)).dump());
        // Nothing but the target is left in the folder.
        int files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
        QCOMPARE(files, 1);
        Settings again(path);
        QCOMPARE((again.get("c")).dump(), (Json("카페")).dump());
    }

    void secrets_stay_out_of_the_file()
    {
        QTemporaryDir dir;
        const auto path = file_in(dir);
        Settings s(path);
        s.set("cloud_email", "a@b.c");
        s.set("cloud_token", "tok-7f3a9-secret");
        s.set("password", "pw-9911-secret");
        const std::string text = read_file(path);
        QVERIFY(text.find("tok-7f3a9") == std::string::npos);
        QVERIFY(text.find("pw-9911") == std::string::npos);
        // The key that is not secret must be present, otherwise the two checks above would also
        // pass on an empty file.
        QVERIFY(text.find("cloud_email") != std::string::npos);
        QCOMPARE((s.get("cloud_token")).dump(), (Json("tok-7f3a9-secret")).dump());
        // redact() takes no Settings object, so set() must have made both values known outside the
        // instance.
        QCOMPARE(redact("sent tok-7f3a9-secret and pw-9911-secret"), std::string("sent [가림] and [가림]"));
    }

    void legacy_token_is_dropped_at_load()
    {
        QTemporaryDir dir;
        const auto path = file_in(dir);
        write_file_atomic(path, "{\"ui_theme\": \"dark\", \"cloud_token\": \"legacy-55aa-token\"}");
        Settings s(path);
        // Read before any set(): the load itself has to rewrite the file without the token, while
        // get() still returns it from memory.
        QCOMPARE(read_file(path), std::string("{\n  \"ui_theme\": \"dark\"\n}"));
        QCOMPARE((s.get("cloud_token")).dump(), (Json("legacy-55aa-token")).dump());
        QCOMPARE(redact("x legacy-55aa-token"), std::string("x [가림]"));
        s.set("ui_language", "en");
        QVERIFY(read_file(path).find("legacy") == std::string::npos);
    }

    void failed_save_rolls_back_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("target is a folder") << "folder";
        QTest::newRow("parent is a file") << "parent-file";
    }

    void failed_save_rolls_back()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        fs::path path = file_in(dir);
        std::unique_ptr<Settings> s;
        if (how == QStringLiteral("folder")) {
            s = std::make_unique<Settings>(path);
            s->set("ui_theme", "dark");
            fs::remove(path);
            // A non-empty folder now stands where the file was, so the save cannot put a file
            // there. The earlier successful set() leaves "dark" as the value to roll back to.
            fs::create_directories(path / "inside");
        } else {
            const fs::path blocker = fs::path(dir.path().toStdString()) / "blocker";
            write_file_atomic(blocker, "x");
            path = blocker / "settings.json";
            s = std::make_unique<Settings>(path);
        }
        Settings* raw = s.get();
        // This is "dark" in the folder row and null in the other, where nothing could be loaded.
        const Json before = raw->get("ui_theme");
        QVERIFY_THROWS_EXCEPTION(FileError, raw->set("ui_theme", "light"));
        QCOMPARE((raw->get("ui_theme")).dump(), (before).dump());
        QVERIFY_THROWS_EXCEPTION(FileError, raw->set("new_key", 1));
        QCOMPARE((raw->get("new_key")).dump(), (Json(nullptr)).dump());
    }

    void existed_on_load()
    {
        QTemporaryDir dir;
        const auto path = file_in(dir);
        {
            Settings first(path);
            QVERIFY(!first.existed_on_load());
            first.set("ui_theme", "dark");
            // The flag describes the moment of construction: the set() above created the file, yet
            // the answer stays false.
            QVERIFY(!first.existed_on_load());
        }
        Settings second(path);
        QVERIFY(second.existed_on_load());
        fs::remove(path);
        fs::create_directory(path);
        Settings folder(path);
        QVERIFY(!folder.existed_on_load());
    }

    // The main thread and the cloud worker both change settings; every save holds a whole mapping.
    void two_writers()
    {
        QTemporaryDir dir;
        const auto path = file_in(dir);
        Settings s(path);
        // Each thread writes only its own key, so it must read back exactly what it wrote. The
        // other key is read merely to add contention, and its value is left unchecked.
        auto work = [&](const std::string& key) {
            for (int i = 0; i < 200; ++i) {
                s.set(key, i);
                const Json seen = s.get(key);
                if (seen != Json(i)) throw std::runtime_error("lost own write");
                (void)s.get(key == "a" ? "b" : "a");
            }
        };
        std::exception_ptr failure;
        std::thread other([&] {
            // An exception that leaves a thread function ends the process, so it is stored here
            // and checked after join(), which also makes the read of failure free of a race.
            try {
                work("b");
            } catch (...) {
                failure = std::current_exception();
            }
        });
        work("a");
        other.join();
        QVERIFY(!failure);
        const Json stored = json_parse(read_file(path));
        // The last value of i is 199. A save built from a stale mapping would leave one key with
        // an older number.
        QCOMPARE((stored["a"]).dump(), (Json(199)).dump());
        QCOMPARE((stored["b"]).dump(), (Json(199)).dump());
    }
};
KT_TEST_CLASS(SettingsFile)

#include "tst_settings.moc"
