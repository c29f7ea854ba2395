/*
 * Checks that a file is written whole or not at all, and that reading keeps to its size limit.
 * Each test works in its own temporary folder and looks at the folder listing as well as the
 * content, because a temporary file left behind would show only there. Failures are expected as
 * FileError, with whatever was at the target still in place.
 */
#include "core/atomic_file.h"
#include "core/errors.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>
#include <sys/stat.h>

using namespace kt;
namespace fs = std::filesystem;

// The tests share no state; names() is the one helper, used where leftovers matter.
class AtomicFile : public QObject {
    Q_OBJECT

    static std::vector<std::string> names(const fs::path& dir)
    {
        std::vector<std::string> out;
        // Hidden files are listed too, so a leftover with a prefix such as .settings- would show.
        // The iteration order is unspecified, hence the sort.
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private Q_SLOTS:
    void writes_whole_and_replaces()
    {
        QTemporaryDir dir;
        const fs::path target = fs::path(dir.path().toStdString()) / "sub" / "a.json";
        // The folder sub does not exist yet, so this also checks that missing parents are created.
        write_file_atomic(target, "first");
        QCOMPARE(read_file(target), std::string("first"));
        AtomicWriteOptions synced;
        synced.sync = true;
        // 100000 bytes replace 5, this time with the sync option set.
        write_file_atomic(target, std::string(100000, 'x'), synced);
        QCOMPARE(read_file(target).size(), std::size_t(100000));
        QCOMPARE(names(target.parent_path()), std::vector<std::string>{"a.json"});
    }

    void mode_is_exact()
    {
        QTemporaryDir dir;
        const fs::path target = fs::path(dir.path().toStdString()) / "secret.json";
        AtomicWriteOptions opts;
        opts.mode = 0600u;
        opts.prefix = ".settings-";
        write_file_atomic(target, "{}", opts);
        struct stat st {};
        QCOMPARE(::stat(target.c_str(), &st), 0);
        // st_mode also carries the file type; the mask keeps the nine permission bits.
        QCOMPARE(unsigned(st.st_mode & 0777), 0600u);
    }

    void failure_keeps_old_file_and_no_temporary()
    {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        // The target is a non-empty folder: the rename fails after the temporary file was written.
        fs::create_directories(root / "target" / "inner");
        try {
            write_file_atomic(root / "target", "data");
            QFAIL("expected FileError");
        } catch (const FileError& e) {
            QVERIFY(e.os_error() != 0);
            QVERIFY(!e.message().isEmpty());
        }
        QCOMPARE(names(root), std::vector<std::string>{"target"});
        QVERIFY(fs::exists(root / "target" / "inner"));

        // A parent that is a regular file cannot hold the temporary file.
        { std::ofstream(root / "plain") << "x"; }
        QVERIFY_THROWS_EXCEPTION(FileError, write_file_atomic(root / "plain" / "child.json", "data"));
        QCOMPARE(read_file(root / "plain"), std::string("x"));
    }

    void read_limits()
    {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        write_file_atomic(root / "big", std::string(1000, 'a'));
        // The limit is inclusive: 1000 bytes are refused at 999 and read at 1000.
        QVERIFY_THROWS_EXCEPTION(FileError, read_file(root / "big", 999));
        QCOMPARE(read_file(root / "big", 1000).size(), std::size_t(1000));
        QVERIFY_THROWS_EXCEPTION(FileError, read_file(root / "missing"));
        // A folder is refused with the same exception as a missing file.
        QVERIFY_THROWS_EXCEPTION(FileError, read_file(root));
    }
};
KT_TEST_CLASS(AtomicFile)

#include "tst_atomic_file.moc"
